// A File/Line breakpoint on a line without code of its own, over the wire:
// the real agent plants it where the line maps, at the code that follows
// the line above (as gdb does), and decides its condition on the
// function's parameter at each call without holding the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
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

// Lines of blankline.c: a blank line and a comment line below leaf's
// opening line, the first line with code in its body and its return.
constexpr int kBlank = 10;
constexpr int kComment = 11;
constexpr int kFirstCode = 12;
constexpr int kReturn = 13;

// The run-time address of the first code of a line as gdb finds it on the
// running program ("info line" names the address of the line's code, or of
// the code that follows for a line without code).
std::optional<uint64_t> gdb_line_address(int pid, int line) {
    const std::string out =
        vyr_test::command_output("timeout 60 gdb -batch -nx -p " + std::to_string(pid) +
                                 " -ex 'break blankline.c:" + std::to_string(line) + "' 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Breakpoint 1 at 0x([0-9a-f]+)")))
        return std::nullopt;
    return std::stoull(m[1].str(), nullptr, 16);
}

class BreakpointBlankLine : public ::testing::Test {
protected:
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_BLANKLINE);
        go = dbg->address("go");
        leaf_calls = dbg->address("leaf_calls");
        ASSERT_NE(go, 0u);
        ASSERT_NE(leaf_calls, 0u);
        ASSERT_GT(agent.port(), 0);
    }
    // The agent attaches and holds the program, which then runs its loop
    // once resumed.
    void attach() {
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
        process = dbg->id();
        thread = process + "." + std::to_string(dbg->pid());
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(process)}), kOk);
        ASSERT_TRUE(wait_suspended(*w, thread));
        ASSERT_TRUE(dbg->poke(go, 1));
    }
    void add(const std::string& props) { ASSERT_EQ(w->cmd("Breakpoints", "add", {props}), kOk); }
    void resume() { ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(thread), "0", "1"}), kOk); }
    std::optional<uint64_t> evaluate(const std::string& text) { return bp_wire::evaluate_number(*w, thread, text); }

    // The debuggee goes after the agent, which holds it traced.
    std::optional<bp_test::Debuggee> dbg;
    target_test::Agent agent;
    std::optional<target_test::Wire> w;
    std::string process, thread;
    uint64_t go = 0, leaf_calls = 0;
};

TEST_F(BreakpointBlankLine, ALineWithoutCodePlantsWhereGdbDoesAndItsConditionStops) {
    // gdb, before the agent holds the program, names the address of the
    // first line with code for each line without code above it.
    const std::optional<uint64_t> first = gdb_line_address(dbg->pid(), kFirstCode);
    ASSERT_TRUE(first);
    for (int line : {kBlank, kComment}) EXPECT_EQ(gdb_line_address(dbg->pid(), line), first) << line;
    attach();
    int n = 0;
    for (int line : {kBlank, kComment}) {
        SCOPED_TRACE(line);
        const std::string id = "b" + std::to_string(line);
        // Calls 0, 1, 2, ...: the condition holds at the stop wanted only.
        const int wanted = 5 + 10 * n++;
        add("{\"ID\":\"" + id + "\",\"Enabled\":true,\"File\":\"blankline.c\",\"Line\":" + std::to_string(line) +
            ",\"Condition\":\"n == " + std::to_string(wanted) + "\"}");
        const std::string st = bp_wire::wait_status(*w, id, "\"BreakpointType\":\"Software\"");
        EXPECT_EQ(bp_wire::addresses_of(st), std::vector<uint64_t>{*first}) << st;
        resume();
        std::optional<Message> m = wait_suspended(*w, thread);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)[4], "\"Breakpoint\"");
        EXPECT_NE((*m)[5].find("\"BPs\":[\"" + id + "\"]"), std::string::npos) << (*m)[5];
        EXPECT_EQ((*m)[3], std::to_string(*first));
        EXPECT_EQ(evaluate("n"), std::optional<uint64_t>(wanted));
        EXPECT_EQ(evaluate("leaf_calls"), std::optional<uint64_t>(wanted));
        ASSERT_EQ(w->cmd("Breakpoints", "remove", {"[" + jstr(id) + "]"}), kOk);
    }
}

TEST_F(BreakpointBlankLine, FalseConditionHitsOnALineWithoutCodeLetTheLoopRun) {
    const std::optional<uint64_t> first = gdb_line_address(dbg->pid(), kFirstCode);
    const std::optional<uint64_t> ret = gdb_line_address(dbg->pid(), kReturn);
    ASSERT_TRUE(first && ret);
    attach();
    // Never true: every call hits it, and the thread must go on each time.
    add("{\"ID\":\"never\",\"Enabled\":true,\"File\":\"blankline.c\",\"Line\":" + std::to_string(kComment) +
        ",\"Condition\":\"n == -1\"}");
    std::string st = bp_wire::wait_status(*w, "never", "\"BreakpointType\":\"Software\"");
    EXPECT_EQ(bp_wire::addresses_of(st), std::vector<uint64_t>{*first}) << st;
    // Reached only once thousands of false hits above it have passed.
    constexpr int kCalls = 3000;
    add("{\"ID\":\"late\",\"Enabled\":true,\"File\":\"blankline.c\",\"Line\":" + std::to_string(kReturn) +
        ",\"Condition\":\"n == " + std::to_string(kCalls) + "\"}");
    st = bp_wire::wait_status(*w, "late", "\"BreakpointType\":\"Software\"");
    EXPECT_EQ(bp_wire::addresses_of(st), std::vector<uint64_t>{*ret}) << st;
    resume();
    std::optional<Message> m = wait_suspended(*w, thread);
    ASSERT_TRUE(m);
    EXPECT_NE((*m)[5].find("\"BPs\":[\"late\"]"), std::string::npos) << (*m)[5];
    EXPECT_EQ((*m)[3], std::to_string(*ret));
    EXPECT_EQ(evaluate("n"), std::optional<uint64_t>(kCalls));
    EXPECT_EQ(evaluate("leaf_calls"), std::optional<uint64_t>(kCalls + 1));
    Message never = w->cmd("Breakpoints", "getStatus", {jstr("never")});
    ASSERT_EQ(never.size(), 2u);
    EXPECT_EQ(never[1].find("ConditionError"), std::string::npos) << never[1];
    // False hits are not counted.
    EXPECT_NE(never[1].find("\"HitCount\":0,"), std::string::npos) << never[1];
}

} // namespace
