// A stock gdb runs, stops, steps and watches a process the agent debugs,
// through the GDB server's run control: breakpoints, watchpoints, continue,
// stepi, next, finish, the interrupt, attach, detach and the program's end.
#include <gtest/gtest.h>
#include <pty.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>

#include "tests/main/gdb_wire.h"
#include "tests/services/target_wire.h"

namespace {

using namespace gdb_test;
using target_test::Debuggee;
using target_test::jstr;
using target_test::Message;
using target_test::Wire;

// Each command is wrapped in single quotes for the shell, so a command must not contain a single
// quote itself. The two settings come before the connect, so that the remote timeout already holds
// while gdb talks to the server for the first time. The outer timeout ends a gdb that hangs, which
// also ends the read in run_gdb.
std::string gdb_command_line(const std::vector<std::string>& commands) {
    std::string cmd = "timeout 120 gdb -batch -nx -ex 'set remotetimeout 10' -ex 'set confirm off' "
                      "-ex 'target extended-remote 127.0.0.1:" +
                      std::to_string(kGdbPort) + "'";
    for (const std::string& c : commands) cmd += " -ex '" + c + "'";
    return cmd;
}

// Runs gdb in batch mode with the commands after connecting; its output.
std::string run_gdb(const std::vector<std::string>& commands) {
    std::string out;
    // gdb's errors are merged into its output, so the tests can search one text in the order in
    // which gdb printed it.
    FILE* p = popen((gdb_command_line(commands) + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    if (std::getenv("VYR_SHOW_GDB") != nullptr)
        std::fprintf(stderr, "%s\n", out.c_str());
    return out;
}

// Counts literal text, so parentheses need no escaping here, unlike in has. The search goes on one
// character after each hit, so overlapping hits count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The pattern may match anywhere in the text. Parentheses, plus signs and dots that are meant
// literally need a backslash, which a C++ literal writes as two.
bool has(const std::string& text, const std::string& re) { return std::regex_search(text, std::regex(re)); }

// The agent with the GDB server and the run-control program attached
// through Processes.
class GdbRun : public ::testing::Test {
protected:
    // The order matters: the program must exist before the attach can name it, and the wire needs
    // the port of a started agent. A failed ASSERT here makes gtest skip the test body, so the
    // tests use the three members without checking them.
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_GDBRUN_NOPIE);
        ASSERT_NE(dbg->value("go"), 0u);
        agent.emplace(GdbAgent::args_with({port_option()}));
        ASSERT_GT(agent->port(), 0);
        w.emplace(agent->port());
        ASSERT_TRUE(w->ok);
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
    }

    // Members are destroyed in reverse order: the wire first, then the agent, and the debuggee
    // last, once its tracer is gone.
    std::optional<Debuggee> dbg;
    std::optional<GdbAgent> agent;
    std::optional<Wire> w;
};

// The first two continues stop in f with x=0 and x=1. finish then leaves the second call, whose
// return value 2 becomes $1, so the two "p $pc" around stepi print $2 and $3.
TEST_F(GdbRun, BreakpointsFinishNextStepiAndWatchpointUpToTheNormalEnd) {
    const std::string out = run_gdb({
        "set var go = 1",
        "break f",
        "continue",
        "bt",
        "continue",
        "finish",
        "next",
        "p $pc",
        "stepi",
        "p $pc",
        "delete",
        "watch g",
        "continue",
        "delete",
        "continue",
    });
    SCOPED_TRACE(out);
    // An exact count of 1 also catches a stop that is reported twice, which a plain search would
    // miss.
    EXPECT_EQ(count(out, "Breakpoint 1, f (x=0)"), 1u);
    EXPECT_EQ(count(out, "Breakpoint 1, f (x=1)"), 1u);
    EXPECT_TRUE(has(out, "#1 +0x[0-9a-f]+ in caller \\(i=0\\)"));
    EXPECT_TRUE(has(out, "#2 +0x[0-9a-f]+ in main \\(\\)"));
    EXPECT_TRUE(has(out, "Value returned is \\$1 = 2"));
    // next ran over the rest of caller's line and stopped at its return.
    EXPECT_TRUE(has(out, "return r \\+ 1;"));
    std::smatch m;
    const std::string text = out;
    const std::regex pc_re("\\$[23] = \\(void \\(\\*\\)\\(\\)\\) (0x[0-9a-f]+)");
    std::vector<uint64_t> pcs;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pc_re); it != std::sregex_iterator(); ++it)
        pcs.push_back(std::strtoull((*it)[1].str().c_str(), nullptr, 16));
    ASSERT_EQ(pcs.size(), 2u);
    EXPECT_GT(pcs[1], pcs[0]);
    // An x86 instruction is at most 15 bytes long, so one stepi that takes no jump moves the pc
    // forward by 1 to 15.
    EXPECT_LE(pcs[1] - pcs[0], 15u);
    // gdb does not reuse the number of a deleted breakpoint, so the watchpoint that follows
    // breakpoint 1 is number 2.
    EXPECT_NE(out.find("Hardware watchpoint 2: g"), std::string::npos);
    EXPECT_TRUE(has(out, "Old value = 1\nNew value = 3"));
    EXPECT_NE(out.find("[Inferior 1 (process 1) exited normally]"), std::string::npos);
    // gdb prints this for a stop that carries no signal and that it cannot tie to a breakpoint or
    // a step. The interrupt test expects this text, but here it would mean that a stop reached gdb
    // without its cause.
    EXPECT_EQ(out.find("Program stopped."), std::string::npos);
}

} // namespace

namespace {

TEST_F(GdbRun, NextRunsOverACallAndAnExitCodeReachesGdb) {
    const std::string out = run_gdb({
        "set var go = 1",
        "set var mode = 3",
        "break caller",
        "continue",
        "next",
        "p g",
        "delete",
        "continue",
    });
    SCOPED_TRACE(out);
    EXPECT_TRUE(has(out, "Breakpoint 1, caller \\(i=0\\)"));
    EXPECT_TRUE(has(out, "\n23\t    return r \\+ 1;"));
    // A frame line for f would contain this text, so its absence shows that next did not stop
    // inside the call.
    EXPECT_EQ(out.find(" f (x="), std::string::npos);
    // gdb prints exit codes in octal with at least two digits, so an exit code of 3 appears as 03.
    EXPECT_NE(out.find("[Inferior 1 (process 1) exited with code 03]"), std::string::npos);
}

TEST_F(GdbRun, ASegfaultIsSeenAndThenEndsTheProgram) {
    // The first continue ends when the signal is intercepted, before the program gets it. The
    // second continue passes the signal on, and that kills the program.
    const std::string out =
        run_gdb({"set var go = 1", "set var mode = 11", "continue", "p $_siginfo.si_signo", "continue"});
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("Program received signal SIGSEGV, Segmentation fault."), std::string::npos);
    EXPECT_TRUE(has(out, "in main \\(\\) at .*gdbrun.c"));
    EXPECT_NE(out.find("Program terminated with signal SIGSEGV, Segmentation fault."), std::string::npos);
    // The signal must be reported as received once only; after the second continue it has to show
    // up as the end of the program, not as another stop.
    EXPECT_EQ(count(out, "Program received signal"), 1u);
}

TEST_F(GdbRun, AHitInTheSecondThreadStopsInThatThread) {
    const std::string out = run_gdb({"set var go = 1", "set var mode = 2", "break in_thread", "continue",
                                     "info threads", "bt", "delete", "continue"});
    SCOPED_TRACE(out);
    EXPECT_TRUE(has(out, "Breakpoint 1, in_thread \\(\\)"));
    // The star marks gdb's current thread, so this checks that the stop was credited to thread 2
    // and not just that the thread is listed.
    EXPECT_TRUE(has(out, "\\* 2 +Thread [0-9]+\\.[0-9]+ .*in_thread \\(\\)"));
    EXPECT_TRUE(has(out, "#1 +0x[0-9a-f]+ in thread_main"));
    EXPECT_NE(out.find("[Inferior 1 (process 1) exited normally]"), std::string::npos);
}

// Detach lets run what gdb ran; a process gdb found suspended by another
// client stays so (see the GdbClient tests, which read its registers after).
TEST_F(GdbRun, AfterDetachTheProgramRunsOn) {
    const std::string out = run_gdb({"set var go = 1", "set var mode = 5", "break f", "continue", "delete", "detach"});
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("[Inferior 1 (process 1) detached]"), std::string::npos);
    std::string line;
    // Other lines may come before the first tick, so up to three are read. rfind with position 0
    // tests only the start of the line. The ticks are read after gdb has exited, so they do not
    // depend on a connected gdb.
    for (int i = 0; i < 3 && line.rfind("tick ", 0) != 0; i++) line = dbg->line();
    EXPECT_EQ(line.rfind("tick ", 0), 0u) << line;
}

TEST_F(GdbRun, AttachAfterDetachStopsTheProcessAgainForBreakpoints) {
    // The first detach undoes the attachment that came with the connection. "attach 1" takes the
    // server's own process number, not the system's pid. go is set only after the breakpoint is in
    // place, so that the first call of f, with x=0, is still caught.
    const std::string out =
        run_gdb({"detach", "attach 1", "info threads", "break f", "set var go = 1", "continue", "delete", "continue"});
    SCOPED_TRACE(out);
    // The thread got the next number of its process.
    EXPECT_TRUE(has(out, "\\* 1 +Thread 1\\.2 \\("));
    EXPECT_TRUE(has(out, "Breakpoint 1, f \\(x=0\\)"));
    EXPECT_NE(out.find("[Inferior 1 (process 1) exited normally]"), std::string::npos);
}

// Whether a process is running on a CPU now (its endless loop).
bool running(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain spaces or parentheses, so the last one is looked for. In "42 (a) b) R 1" it is the
    // one before " R". A process that is gone gives an empty line and so false.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R';
}

// gdb on a pseudo-terminal, where Ctrl-C interrupts a continue.
TEST_F(GdbRun, CtrlCDuringContinueStopsTheProgram) {
    std::vector<std::string> args = {"gdb",
                                     "-batch",
                                     "-nx",
                                     "-ex",
                                     "set remotetimeout 10",
                                     "-ex",
                                     "set confirm off",
                                     "-ex",
                                     "target extended-remote 127.0.0.1:" + std::to_string(kGdbPort),
                                     "-ex",
                                     "set var go = 1",
                                     "-ex",
                                     "set var mode = 4",
                                     "-ex",
                                     "continue",
                                     "-ex",
                                     "p mode",
                                     "-ex",
                                     "kill"};
    int master = -1;
    // The child gets the pseudo-terminal as its controlling terminal. That is what turns a byte 3
    // written to the master into SIGINT for gdb; through a pipe it would be plain input.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must stay unchanged until execvp; the
        // list has to end with a null pointer.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("gdb", argv.data());
        // Reached only when execvp fails. _exit leaves out the exit handlers and stdio flushing
        // that the child inherited from the test process.
        _exit(127);
    }
    Fd m(master);
    std::string out;
    bool interrupted = false;
    const long long end = wire_now_ms() + 60000;
    while (wire_now_ms() < end) {
        pollfd p{m.get(), POLLIN, 0};
        // The short timeout brings the loop round to the check below even while gdb prints
        // nothing, as it does during the continue.
        if (poll(&p, 1, 200) < 0)
            break;
        if (p.revents & POLLIN) {
            char buf[4096];
            ssize_t n = read(m.get(), buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        } else if (p.revents != 0) {
            break;
        }
        // Ctrl-C is sent once, and only when the program is seen running, that is after the
        // continue took effect. Sent earlier, it would interrupt gdb while it connects or sets
        // variables.
        if (!interrupted && running(dbg->pid())) {
            ASSERT_EQ(write(m.get(), "\x03", 1), 1);
            interrupted = true;
        }
    }
    // If gdb has already ended, it is still unreaped, so its pid cannot belong to another process
    // yet and the kill does no harm.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SCOPED_TRACE(out);
    EXPECT_TRUE(interrupted);
    EXPECT_NE(out.find("Program stopped."), std::string::npos);
    // This value comes from the command after continue, so it shows that the script went on and
    // could read memory after the interrupt.
    EXPECT_TRUE(has(out, "\\$1 = 4"));
}

} // namespace
