// Stopping the agent (SIGTERM, SIGINT, the idle exit) lets its debuggees go:
// with a breakpoint planted, a long step under way, a watchpoint armed or the
// process suspended, the real agent leaves the watcher program running,
// untraced, not stopped, with the code bytes of its file, and it goes on
// looping through the places the agent was watching.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/bp_debuggee.h"
#include "tests/services/bp_wire.h"

namespace {

using bp_wire::wait_suspended;
using target_test::jstr;
using target_test::Message;

const Message kOk = {""};

// A line of /proc/<pid>/status after its "Name:" prefix, "" when missing.
std::string status_field(int pid, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(name + ":", 0) != 0)
            continue;
        size_t at = name.size() + 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
        return line.substr(at);
    }
    return "";
}

// The bytes at `addr` of the file mapped there, read from the file itself.
std::vector<uint8_t> file_bytes(int pid, uint64_t addr, size_t size) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode >> path;
        const size_t dash = range.find('-');
        const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (addr < start || addr + size > end || path.empty() || path[0] != '/')
            continue;
        std::ifstream file(path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(std::stoull(offset, nullptr, 16) + (addr - start)));
        std::vector<uint8_t> out(size);
        file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
        if (!file)
            return {};
        return out;
    }
    return {};
}

// What the agent holds in the watcher when it is told to stop.
enum class Hold { Breakpoint, LongStep, Watchpoint, Suspended };

// How the agent is stopped: by a signal, or by its idle exit once the
// client has gone (signal 0).
struct Case {
    const char* name;
    Hold hold;
    const char* arg; // watcher argument: "thread" loops in a second thread
    int signal = SIGTERM;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AgentExit : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_WATCHER, GetParam().arg);
        go = dbg->address("go");
        written = dbg->address("written");
        tick = dbg->address("tick");
        ASSERT_NE(go, 0u);
        ASSERT_NE(written, 0u);
        ASSERT_NE(tick, 0u);
        std::vector<std::string> args = {"-S", "-s", "TCP:127.0.0.1:0"};
        if (GetParam().signal == 0)
            args.push_back("-I1");
        agent.emplace(VYR_AGENT_PROGRAM, args);
        port = agent->port();
        ASSERT_GT(port, 0);
        w.emplace(port);
        ASSERT_TRUE(w->ok);
        process = dbg->id();
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(process)}), kOk);
        ASSERT_TRUE(wait_suspended(*w, process + "." + std::to_string(dbg->pid())));
        ASSERT_TRUE(dbg->poke(go, 1));
    }

    // The thread that runs the loop, once it runs it (the second thread of
    // the threaded program is made after the go).
    std::string loop_thread() {
        if (GetParam().arg == nullptr)
            return process + "." + std::to_string(dbg->pid());
        resume(process + "." + std::to_string(dbg->pid()));
        std::optional<Message> added = w->wait_event([&](const Message& e) {
            return e.size() >= 3 && e[0] == "RunControl" && e[1] == "contextAdded" &&
                   e[2].find("\"ParentID\":" + jstr(process)) != std::string::npos &&
                   e[2].find("\"ID\":" + jstr(process + "." + std::to_string(dbg->pid()))) == std::string::npos;
        });
        if (!added)
            return "";
        const size_t at = (*added)[2].find("\"ID\":\"");
        return (*added)[2].substr(at + 6, (*added)[2].find('"', at + 6) - at - 6);
    }

    void resume(const std::string& thread, int mode = 0, long count = 1) {
        ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(thread), std::to_string(mode), std::to_string(count)}), kOk);
    }

    void add(const std::string& object, const std::string& id, const std::string& type) {
        ASSERT_EQ(w->cmd("Breakpoints", "add", {object}), kOk);
        ASSERT_NE(bp_wire::wait_status(*w, id, "\"BreakpointType\":\"" + type + "\""), "");
    }

    uint32_t read_written() const {
        std::vector<uint8_t> b = dbg->mem(written, 4);
        uint32_t v = 0;
        if (b.size() == 4)
            std::memcpy(&v, b.data(), 4);
        return v;
    }

    std::optional<bp_test::Debuggee> dbg;
    std::optional<vyr_test::WireAgent> agent;
    int port = 0;
    std::optional<target_test::Wire> w;
    std::string process;
    uint64_t go = 0, written = 0, tick = 0;
};

TEST_P(AgentExit, StoppingTheAgentLeavesTheDebuggeeRunningUntracedWithItsOwnCode) {
    const std::vector<uint8_t> code = file_bytes(dbg->pid(), tick, 16);
    ASSERT_EQ(code.size(), 16u);
    const std::string thread = loop_thread();
    ASSERT_FALSE(thread.empty());
    switch (GetParam().hold) {
    case Hold::Breakpoint:
        add("{\"ID\":\"b\",\"Enabled\":true,\"Location\":\"" + bp_wire::location(tick) + "\"}", "b", "Software");
        ASSERT_EQ(dbg->mem(tick, 1), std::vector<uint8_t>{0xcc});
        if (GetParam().arg == nullptr)
            resume(thread);
        // Stopped at the breakpoint: its PC is just past the break instruction.
        ASSERT_TRUE(wait_suspended(*w, thread));
        break;
    case Hold::LongStep:
        if (GetParam().arg == nullptr) {
            resume(thread, 2, 1000000);
        } else {
            ASSERT_EQ(w->cmd("RunControl", "suspend", {jstr(thread)}), kOk);
            ASSERT_TRUE(wait_suspended(*w, thread));
            resume(thread, 2, 1000000);
        }
        break;
    case Hold::Watchpoint:
        add("{\"ID\":\"w\",\"Enabled\":true,\"Location\":\"" + bp_wire::location(written) +
                "\",\"AccessMode\":2,\"Size\":4}",
            "w", "Hardware");
        if (GetParam().arg == nullptr)
            resume(thread);
        ASSERT_TRUE(wait_suspended(*w, thread));
        resume(thread);
        break;
    case Hold::Suspended:
        if (GetParam().arg != nullptr) {
            ASSERT_EQ(w->cmd("RunControl", "suspend", {jstr(process)}), kOk);
            // Threads that stop in one pass are reported together.
            ASSERT_TRUE(w->wait_event([&](const Message& e) {
                return e.size() >= 6 && e[0] == "RunControl" &&
                       ((e[1] == "contextSuspended" && e[2] == jstr(thread)) ||
                        (e[1] == "containerSuspended" && e.size() >= 7 &&
                         e[6].find(jstr(thread)) != std::string::npos));
            }));
        }
        break;
    }
    w->sync();

    int status = -1;
    if (GetParam().signal != 0) {
        status = agent->stop(GetParam().signal);
    } else {
        w->close_now();
        status = agent->wait_end();
    }
    ASSERT_NE(status, -1) << "the agent did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(status_field(dbg->pid(), "TracerPid"), "0");
    EXPECT_EQ(dbg->mem(tick, 16), code);
    // It runs: the loop goes on writing and calling through the places the
    // agent watched, which would kill it by SIGTRAP if anything was left.
    const uint32_t before = read_written();
    EXPECT_TRUE(vyr_test::wait_for([&] { return read_written() > before + 100000; })) << read_written();
    const std::string state = status_field(dbg->pid(), "State");
    EXPECT_TRUE(state.rfind("R", 0) == 0 || state.rfind("S", 0) == 0) << state;
    // No stop signal was left pending to stop it later.
    EXPECT_EQ(status_field(dbg->pid(), "ShdPnd"), "0000000000000000");
    EXPECT_EQ(status_field(dbg->pid(), "SigPnd"), "0000000000000000");
}

const Case kCases[] = {
    {"Breakpoint", Hold::Breakpoint, nullptr},
    {"BreakpointInSecondThread", Hold::Breakpoint, "thread"},
    {"LongStep", Hold::LongStep, nullptr},
    {"LongStepInSecondThread", Hold::LongStep, "thread"},
    {"Watchpoint", Hold::Watchpoint, nullptr},
    {"WatchpointInSecondThread", Hold::Watchpoint, "thread"},
    {"Suspended", Hold::Suspended, nullptr},
    {"SuspendedWithTwoThreads", Hold::Suspended, "thread"},
    {"BreakpointAtSigint", Hold::Breakpoint, nullptr, SIGINT},
    {"WatchpointAtSigint", Hold::Watchpoint, "thread", SIGINT},
    {"BreakpointAtIdleExit", Hold::Breakpoint, nullptr, 0},
    {"LongStepAtIdleExit", Hold::LongStep, nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Holds, AgentExit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
