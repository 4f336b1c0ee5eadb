// Breakpoints named by the program's own symbols over the wire: the real
// agent plants a "Location" that names a function at the address `nm`
// gives, every static function of one name in its own instance, a data
// breakpoint on "&variable" with the variable's size, decides conditions
// with the top frame's parameters, and stops a program it starts at main.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/bp_debuggee.h"
#include "tests/services/bp_wire.h"
#include "tests/support/command_output.h"

namespace {

using bp_wire::wait_suspended;
using target_test::jstr;
using target_test::Message;

const Message kOk = {""};

// The link-time addresses `nm` lists for each name of a program (a static
// name of several units has several).
std::map<std::string, std::vector<uint64_t>> nm_addresses(const char* program) {
    std::map<std::string, std::vector<uint64_t>> out;
    std::istringstream in(vyr_test::command_output(std::string("nm ") + program));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, kind, name;
        if (f >> addr >> kind >> name)
            out[name].push_back(std::stoull(addr, nullptr, 16));
    }
    return out;
}

// The size `nm -S` gives main.
uint64_t main_size(const char* program) {
    std::istringstream in(vyr_test::command_output(std::string("nm -S ") + program));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, size, kind, name;
        if (f >> addr >> size >> kind >> name && name == "main")
            return std::stoull(size, nullptr, 16);
    }
    return 0;
}

// Where the kernel mapped the start of the program file in the process:
// the run-time address of its link-time address 0.
uint64_t load_base(int pid, const char* program) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    char real[4096];
    if (realpath(program, real) == nullptr)
        return 0;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, path;
        if (!(f >> range >> perms >> offset >> dev >> inode >> path) || path != real ||
            std::stoull(offset, nullptr, 16) != 0)
            continue;
        return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    }
    return 0;
}

// The agent attached to a debuggee whose thread starts suspended; `go` is
// set, so the thread runs the program's loop once resumed.
class BreakpointNames : public ::testing::Test {
protected:
    void start(const char* program, const char* arg = nullptr) {
        program_ = program;
        dbg.emplace(program, arg);
        const uint64_t go = dbg->address("go");
        ASSERT_NE(go, 0u);
        ASSERT_NO_FATAL_FAILURE(bp_wire::attach_suspended(agent, w, *dbg, go, &process, &thread));
        base = load_base(dbg->pid(), program);
        ASSERT_NE(base, 0u);
        nm = nm_addresses(program);
    }
    // The run-time address of the only symbol `name` nm lists.
    uint64_t address_of(const std::string& name) {
        EXPECT_EQ(nm[name].size(), 1u) << name;
        return nm[name].empty() ? 0 : base + nm[name][0];
    }
    void add(const std::string& props) { ASSERT_EQ(w->cmd("Breakpoints", "add", {props}), kOk); }
    void resume() { ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(thread), "0", "1"}), kOk); }
    // The thread's next suspension, which must be for breakpoint `id`.
    void expect_stop(const std::string& id) {
        std::optional<Message> m = wait_suspended(*w, thread);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)[4], "\"Breakpoint\"");
        EXPECT_NE((*m)[5].find("\"BPs\":[\"" + id + "\"]"), std::string::npos) << (*m)[5];
    }
    std::optional<uint64_t> evaluate(const std::string& text) { return bp_wire::evaluate_number(*w, thread, text); }

    // The debuggee goes after the agent: a traced program killed while the
    // agent holds it could not be reaped before the agent lets go.
    std::optional<bp_test::Debuggee> dbg;
    target_test::Agent agent;
    std::optional<target_test::Wire> w;
    const char* program_ = nullptr;
    std::string process, thread;
    uint64_t base = 0;
    std::map<std::string, std::vector<uint64_t>> nm;
};

TEST_F(BreakpointNames, AFunctionNamePlantsAtItsNmAddress) {
    start(VYR_DEBUGGEE_LOOPER);
    const uint64_t work = address_of("work");
    add("{\"ID\":\"f\",\"Enabled\":true,\"Location\":\"work\"}");
    const std::string st = bp_wire::wait_status(*w, "f", "\"BreakpointType\":\"Software\"");
    EXPECT_EQ(bp_wire::addresses_of(st), std::vector<uint64_t>{work}) << st;
    EXPECT_EQ(dbg->mem(work, 1), std::vector<uint8_t>{0xcc});
    resume();
    expect_stop("f");
    // An address expression over the name: the same function, further in.
    add("{\"ID\":\"g\",\"Enabled\":true,\"Location\":\"(char *)work + 4\"}");
    const std::string st2 = bp_wire::wait_status(*w, "g", "\"Address\":");
    EXPECT_EQ(bp_wire::addresses_of(st2), std::vector<uint64_t>{work + 4}) << st2;
    // A name the program does not have is an instance with the evaluator's error.
    add("{\"ID\":\"none\",\"Enabled\":true,\"Location\":\"no_such_function\"}");
    const std::string st3 = bp_wire::wait_status(*w, "none", "\"Error\":");
    EXPECT_NE(st3.find("no_such_function"), std::string::npos) << st3;
    EXPECT_EQ(st3.find("\"Address\""), std::string::npos) << st3;
}

TEST_F(BreakpointNames, TwoStaticFunctionsOfOneNameGiveTwoInstances) {
    start(VYR_DEBUGGEE_LINES);
    ASSERT_EQ(nm["twice"].size(), 2u);
    std::vector<uint64_t> expected = {base + nm["twice"][0], base + nm["twice"][1]};
    add("{\"ID\":\"t\",\"Enabled\":true,\"Location\":\"twice\"}");
    std::string st = bp_wire::wait_status(*w, "t", "\"BreakpointType\":\"Software\"");
    // Both instances planted: wait for the status that shows the second.
    while (!st.empty() && bp_wire::addresses_of(st).size() < 2) st = bp_wire::wait_status(*w, "t", "\"Address\":");
    std::vector<uint64_t> got = bp_wire::addresses_of(st);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << st;
    for (uint64_t a : expected) EXPECT_EQ(dbg->mem(a, 1), std::vector<uint8_t>{0xcc}) << a;
    // The loop calls both copies: each stops the thread in its turn.
    std::vector<uint64_t> stops;
    for (int i = 0; i < 2; i++) {
        resume();
        std::optional<Message> m = wait_suspended(*w, thread);
        ASSERT_TRUE(m);
        EXPECT_NE((*m)[5].find("\"BPs\":[\"t\"]"), std::string::npos) << (*m)[5];
        stops.push_back(std::stoull((*m)[3]));
    }
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, expected);
}

TEST_F(BreakpointNames, DataBreakpointOnAVariableWatchesTheVariablesSize) {
    start(VYR_DEBUGGEE_WATCHER);
    const uint64_t written = address_of("written");
    add("{\"ID\":\"w\",\"Enabled\":true,\"Location\":\"&written\",\"AccessMode\":2}");
    const std::string st = bp_wire::wait_status(*w, "w", "\"BreakpointType\":\"Hardware\"");
    EXPECT_NE(st.find("\"Address\":" + std::to_string(written) + ",\"Size\":4,"), std::string::npos) << st;
    resume();
    expect_stop("w");
    EXPECT_EQ(evaluate("written"), std::optional<uint64_t>(1));
    // "Size" given wins; a pointer to a larger type watches all of it.
    add("{\"ID\":\"w2\",\"Enabled\":true,\"Location\":\"&written\",\"AccessMode\":2,\"Size\":1}");
    const std::string st2 = bp_wire::wait_status(*w, "w2", "\"BreakpointType\":\"Hardware\"");
    EXPECT_NE(st2.find("\"Size\":1,"), std::string::npos) << st2;
    add("{\"ID\":\"w3\",\"Enabled\":true,\"Location\":\"&sink\",\"AccessMode\":2}");
    const std::string st3 = bp_wire::wait_status(*w, "w3", "\"BreakpointType\":\"Hardware\"");
    EXPECT_NE(st3.find("\"Address\":" + std::to_string(address_of("sink")) + ",\"Size\":8,"), std::string::npos) << st3;
}

TEST_F(BreakpointNames, AConditionOnAParameterStopsOnlyWhereItHolds) {
    start(VYR_DEBUGGEE_LOOPER);
    // The body's first line: the parameter is in its home by then.
    add("{\"ID\":\"c\",\"Enabled\":true,\"File\":\"looper.c\",\"Line\":18,\"Condition\":\"i % 3 == 1\"}");
    ASSERT_NE(bp_wire::wait_status(*w, "c", "\"BreakpointType\":\"Software\""), "");
    for (uint64_t expected : {1u, 4u, 7u}) {
        SCOPED_TRACE(expected);
        resume();
        expect_stop("c");
        EXPECT_EQ(evaluate("i"), std::optional<uint64_t>(expected));
        // Every call before this one ran: the false hits did not stop.
        EXPECT_EQ(evaluate("calls"), std::optional<uint64_t>(expected));
    }
    Message st = w->cmd("Breakpoints", "getStatus", {jstr("c")});
    ASSERT_EQ(st.size(), 2u);
    EXPECT_NE(st[1].find("\"HitCount\":3,"), std::string::npos) << st[1];
    EXPECT_EQ(st[1].find("ConditionError"), std::string::npos) << st[1];
}

// A program the agent starts stops in its main, where the back end's
// eventpoint is planted, once past the function's prologue.
TEST(BreakpointNamesStart, AStartedProgramStopsAtMain) {
    target_test::Agent agent;
    ASSERT_GT(agent.port(), 0);
    target_test::Wire w(agent.port());
    ASSERT_TRUE(w.ok);
    Message r = w.cmd("Processes", "start", {"null", jstr(VYR_DEBUGGEE_LOOPER), "[]", "null", "true"});
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0], "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r[1], m, std::regex("\"ID\":\"P([0-9]+)\"")));
    const int pid = std::stoi(m[1].str());
    // The agent's child: killed here also when the test fails, reaped by the agent.
    struct Kill {
        int pid;
        ~Kill() { kill(pid, SIGKILL); }
    } kill_at_end{pid};
    const std::string thread = "P" + std::to_string(pid) + "." + std::to_string(pid);
    // The first stop is at the program's entry.
    ASSERT_TRUE(wait_suspended(w, thread));
    const uint64_t main_at = load_base(pid, VYR_DEBUGGEE_LOOPER) + nm_addresses(VYR_DEBUGGEE_LOOPER)["main"].at(0);
    ASSERT_EQ(w.cmd("RunControl", "resume", {jstr(thread), "0", "1"}), kOk);
    std::optional<Message> s = wait_suspended(w, thread);
    ASSERT_TRUE(s);
    // The stop skips main's prologue: the thread is inside main, past its entry.
    const uint64_t pc = std::stoull((*s)[3]);
    EXPECT_GT(pc, main_at);
    EXPECT_LT(pc, main_at + main_size(VYR_DEBUGGEE_LOOPER));
}

} // namespace
