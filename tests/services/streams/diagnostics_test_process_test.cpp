// The Diagnostics test process over the wire against the real agent:
// "runTest" starts the agent's own program traced by the agent, "getSymbol"
// answers its symbols at their addresses in that process (nm plus its load
// bias), its data is what the test program made, and "cancelTest" or the
// closing of the channel that started it ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linux/debuggee.h"
#include "tests/services/bp_wire.h"
#include "tests/services/target_wire.h"
#include "tests/support/agent_wire.h"
#include "tests/support/command_output.h"

namespace {

using target_test::jstr;
using target_test::Message;

const Message kOk = {""};

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? buf : "";
}

// The link-time value of a symbol of the agent, 0 when nm has none.
uint64_t nm_value(const std::string& name) {
    std::istringstream in(vyr_test::command_output(std::string("nm ") + VYR_AGENT_PROGRAM));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string value, type, sym;
        if (f >> value >> type >> sym && sym == name)
            return std::stoull(value, nullptr, 16);
    }
    return 0;
}

// The load bias of the agent's image in a process: the start of its mapping
// at file offset 0 (the image's first segment is linked at 0).
uint64_t load_bias(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string exe = real_path(VYR_AGENT_PROGRAM);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream f(line);
        std::string range, perms, offset, dev, inode, path;
        if (!(f >> range >> perms >> offset >> dev >> inode >> path) || path != exe)
            continue;
        if (std::stoull(offset, nullptr, 16) != 0)
            continue;
        return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    }
    return 0;
}

std::string status_field(int pid, const std::string& name) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1 + line.substr(name.size() + 1).find_first_not_of(" \t"));
    return "";
}

bool process_gone(int pid) {
    const std::string state = status_field(pid, "State");
    return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

class DiagnosticsTestProcess : public ::testing::Test {
protected:
    void SetUp() override {
        port = agent.port();
        ASSERT_GT(port, 0);
        w.emplace(port);
        ASSERT_TRUE(w->ok);
    }
    // The process ID of a new test process, "" when runTest failed.
    std::string run_test(target_test::Wire& on) {
        Message r = on.cmd("Diagnostics", "runTest", {jstr("RCBP1")});
        if (r.size() != 2 || !r[0].empty() || r[1].size() < 3) {
            ADD_FAILURE() << "runTest failed";
            return "";
        }
        return r[1].substr(1, r[1].size() - 2);
    }
    Message get_symbol(const std::string& ctx, const std::string& name) {
        return w->cmd("Diagnostics", "getSymbol", {jstr(ctx), jstr(name)});
    }
    std::optional<std::vector<uint8_t>> mem(const std::string& ctx, uint64_t addr, size_t size) {
        Message r = w->cmd("Memory", "get", {jstr(ctx), std::to_string(addr), "1", std::to_string(size), "0"});
        if (r.size() < 2 || !r[1].empty())
            return std::nullopt;
        return target_test::unb64(r[0]);
    }
    void wait_removed(const std::string& id, target_test::Wire& on) {
        ASSERT_TRUE(on.wait_event([&](const Message& e) {
            return e.size() >= 3 && e[0] == "RunControl" && e[1] == "contextRemoved" &&
                   e[2].find(jstr(id)) != std::string::npos;
        })) << id;
    }

    // A debuggee goes after the agent, which reaps it first.
    std::optional<target_test::Debuggee> dbg;
    vyr_test::WireAgent agent{VYR_AGENT_PROGRAM, {"-S", "-s", "TCP:127.0.0.1:0"}};
    int port = 0;
    std::optional<target_test::Wire> w;
};

TEST_F(DiagnosticsTestProcess, RunTestStartsTheAgentTracedByTheAgent) {
    const std::string id = run_test(*w);
    ASSERT_FALSE(id.empty());
    const int pid = std::atoi(id.c_str() + 1);
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(std::string(exe), real_path(VYR_AGENT_PROGRAM));
    EXPECT_EQ(status_field(pid, "TracerPid"), std::to_string(agent.pid()));
    // RunControl shows the test flag after the groups.
    Message ctx = w->cmd("RunControl", "getContext", {jstr(id)});
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_NE(ctx[1].find("\"CPUGroup\":\"CPU\",\"DiagnosticTestProcess\":true"), std::string::npos) << ctx[1];
    ASSERT_EQ(w->cmd("Diagnostics", "cancelTest", {jstr(id)}), kOk);
    wait_removed(id, *w);
}

TEST_F(DiagnosticsTestProcess, GetSymbolAnswersAddressesInTheTestProcess) {
    const std::string id = run_test(*w);
    ASSERT_FALSE(id.empty());
    const int pid = std::atoi(id.c_str() + 1);
    const uint64_t bias = load_bias(pid);
    ASSERT_NE(bias, 0u);
    for (const char* name : {"vyr_test_char", "vyr_test_array", "vyr_test_func0", "vyr_test_func3"}) {
        const uint64_t v = nm_value(name);
        ASSERT_NE(v, 0u) << name;
        EXPECT_EQ(get_symbol(id, name), (Message{"", "{\"Abs\":true,\"Value\":" + std::to_string(bias + v) + "}"}))
            << name;
    }
    // A thread of the test process is in it too.
    EXPECT_EQ(get_symbol(id + "." + std::to_string(pid), "vyr_test_char"),
              (Message{"", "{\"Abs\":true,\"Value\":" + std::to_string(bias + nm_value("vyr_test_char")) + "}"}));
    // The symbol readers come first and find any symbol of the agent's own
    // image, also those the test table does not list.
    for (const char* name : {"vyr_test_short", "vyr_test_func1", "main"}) {
        const uint64_t v = nm_value(name);
        ASSERT_NE(v, 0u) << name;
        EXPECT_EQ(get_symbol(id, name), (Message{"", "{\"Abs\":true,\"Value\":" + std::to_string(bias + v) + "}"}))
            << name;
    }
    // Names that exist nowhere are refused.
    for (const char* name : {"vyr_test_nothing", "vyr_test_", "no_such_symbol_anywhere", ""}) {
        ASSERT_EQ(nm_value(name), 0u) << name;
        Message r = get_symbol(id, name);
        ASSERT_EQ(r.size(), 2u) << name;
        EXPECT_NE(r[0].find("\"Code\":22"), std::string::npos) << name << ": " << r[0];
        EXPECT_EQ(r[1], "null") << name;
    }
    Message r = get_symbol("P999999999", "vyr_test_char");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":16"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
    ASSERT_EQ(w->cmd("Diagnostics", "cancelTest", {jstr(id)}), kOk);
    wait_removed(id, *w);
}

// Any other process, however like the agent, has no test symbols.
TEST_F(DiagnosticsTestProcess, GetSymbolOnAnotherProcessFindsNothing) {
    dbg.emplace(VYR_DEBUGGEE_PROFILED);
    ASSERT_NE(dbg->address("spin_here"), 0u);
    ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), kOk);
    Message r = get_symbol(dbg->id(), "vyr_test_char");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
}

TEST_F(DiagnosticsTestProcess, BreakpointInFunc3SeesTheTestData) {
    const std::string id = run_test(*w);
    ASSERT_FALSE(id.empty());
    const int pid = std::atoi(id.c_str() + 1);
    const std::string thread = id + "." + std::to_string(pid);
    Message f3 = get_symbol(id, "vyr_test_func3");
    std::smatch m;
    ASSERT_EQ(f3.size(), 2u);
    ASSERT_TRUE(std::regex_search(f3[1], m, std::regex("\"Value\":([0-9]+)")));
    const uint64_t func3 = std::stoull(m[1].str());
    ASSERT_EQ(w->cmd("Breakpoints", "add",
                     {"{\"ID\":\"f3\",\"Enabled\":true,\"Location\":\"" + bp_wire::location(func3) + "\"}"}),
              kOk);
    ASSERT_NE(bp_wire::wait_status(*w, "f3", "\"Instances\""), "");
    // Resumed from every stop until a thread reaches the breakpoint.
    std::string hit;
    for (int i = 0; i < 20 && hit.empty(); i++) {
        w->cmd("RunControl", "resume", {jstr(id), "0", "1"});
        std::optional<Message> e = w->wait_event(
            [&](const Message& e) { return e.size() >= 6 && e[0] == "RunControl" && e[1] == "contextSuspended"; });
        ASSERT_TRUE(e);
        if ((*e)[5].find("\"BPs\":[\"f3\"]") != std::string::npos)
            hit = (*e)[2];
    }
    ASSERT_FALSE(hit.empty());
    EXPECT_EQ(std::to_string(func3), w->cmd("RunControl", "getState", {hit}).at(2));
    const uint64_t bias = load_bias(pid);
    std::optional<std::vector<uint8_t>> field = mem(id, bias + nm_value("vyr_test_array_field"), 15);
    ASSERT_TRUE(field);
    std::vector<uint8_t> expect;
    for (int i = 0; i < 15; i++) expect.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(*field, expect);
    std::optional<std::vector<uint8_t>> ptr = mem(id, bias + nm_value("vyr_test_str"), 8);
    ASSERT_TRUE(ptr);
    ASSERT_EQ(ptr->size(), 8u);
    uint64_t str = 0;
    std::memcpy(&str, ptr->data(), 8);
    std::optional<std::vector<uint8_t>> text = mem(id, str, 4);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, (std::vector<uint8_t>{'a', 'b', 'c', 0}));
    ASSERT_EQ(w->cmd("Diagnostics", "cancelTest", {jstr(id)}), kOk);
    wait_removed(id, *w);
}

TEST_F(DiagnosticsTestProcess, OtherTestNamesGiveEINVAL) {
    for (const char* name : {"RCBP", "RCBP1 ", "rcbp1", ""}) {
        Message r = w->cmd("Diagnostics", "runTest", {jstr(name)});
        ASSERT_EQ(r.size(), 2u) << name;
        EXPECT_NE(r[0].find("\"Code\":1,"), std::string::npos) << r[0];
        EXPECT_NE(r[0].find("\"AltCode\":22"), std::string::npos) << r[0];
        EXPECT_EQ(r[1], "null");
    }
    // Nothing was started.
    EXPECT_EQ(vyr_test::command_output("pgrep -P " + std::to_string(agent.pid())), "");
}

TEST_F(DiagnosticsTestProcess, CancelTestOfUnknownContextFails) {
    Message r = w->cmd("Diagnostics", "cancelTest", {jstr("P999999999")});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("\"Code\":16"), std::string::npos) << r[0];
}

TEST_F(DiagnosticsTestProcess, ClosingTheChannelEndsItsTestProcesses) {
    std::string id;
    {
        target_test::Wire starter(port);
        ASSERT_TRUE(starter.ok);
        id = run_test(starter);
        ASSERT_FALSE(id.empty());
        ASSERT_FALSE(process_gone(std::atoi(id.c_str() + 1)));
    }
    wait_removed(id, *w);
    EXPECT_TRUE(vyr_test::wait_for([&] { return process_gone(std::atoi(id.c_str() + 1)); }));
}

// Closed while the attach is still under way: the process is ended once
// attached, and no reply is sent.
TEST_F(DiagnosticsTestProcess, ClosingBeforeTheAttachCompletesEndsTheProcess) {
    {
        // The agent's Hello is read first: closing with unread data would
        // reset the connection and could lose the command.
        vyr_test::WireClient c;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send({"C", "1", "Diagnostics", "runTest", jstr("RCBP1")}));
        c.close_now();
    }
    const std::regex process_id("\"(P[0-9]+)\"");
    std::smatch m;
    std::optional<Message> removed = w->wait_event([&](const Message& e) {
        return e.size() >= 3 && e[0] == "RunControl" && e[1] == "contextRemoved" && std::regex_search(e[2], process_id);
    });
    ASSERT_TRUE(removed);
    ASSERT_TRUE(std::regex_search((*removed)[2], m, process_id));
    const int pid = std::atoi(m[1].str().c_str() + 1);
    EXPECT_TRUE(vyr_test::wait_for([&] { return process_gone(pid); }));
}

// Run on its own, traced the way the agent traces it, the test program
// finishes and the process ends with status 0.
TEST(DiagnosticsTestProgram, EndsWithStatusZeroUnderPtrace) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(VYR_AGENT_PROGRAM, VYR_AGENT_PROGRAM, "-t", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        const int sig = WSTOPSIG(status);
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
