// Calls of a small target function from expressions over TCP loopback: the
// agent attached to the caller program evaluates "add(1, 2)" again and again
// (each evaluation injects one call: registers saved, the thread resumed in
// the function, the return breakpoint hit, the registers restored, the
// result read); beside it, in the same run, gdb prints the same call through
// gdbserver attached to another copy of the program. Both check every
// result. The gdb benchmark reports the agent's time per call over gdb's as
// "agent_vs_gdb" and the ratio of the servers' CPU times per call as
// "agent_cpu_vs_gdbserver"; each side reports its server's CPU time per call
// beside the wall time ("cpu_us_per_op", "wall_us_per_op"), and the gdb side
// also gdb's own ("gdb_cpu_us_per_op"). gdb or gdbserver missing skips the
// baseline with a message.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory (../main/agent); gdbserver through VYR_GDBSERVER_PATH, else
// the PATH; gdb through the PATH. Run it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "bench/support/cpu_report.h"
#include "bench/support/cpu_usage.h"
#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

// The program, started and waiting for `go` in a sleep loop.
struct Caller {
    Child child{{VYR_DEBUGGEE_CALLER}, STDOUT_FILENO};
    bool start() { return !child.expect(std::regex("go=(0x[0-9a-f]+)\n")).empty(); }
};

double agent_ns_per_call = 0;
double agent_cpu_ns_per_call = 0;

void BM_AgentFunctionCall(benchmark::State& state) {
    Caller prog;
    if (!prog.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    AgentSession agent(prog.child.pid());
    if (!agent.ok()) {
        state.SkipWithError("attach failed");
        return;
    }
    const int fd = agent.fd();
    Reader& r = agent.reader();
    send_all(fd, message({"C", "c", "Expressions", "create", agent.thread(), "\"C\"", "\"add(1, 2)\""}));
    std::vector<std::string> created = reply_of(r, "c");
    const std::regex id_re("\"ID\":\"(EXPR[0-9]+)\"");
    std::smatch m;
    if (created.size() < 4 || !created[2].empty() || !std::regex_search(created[3], m, id_re)) {
        state.SkipWithError("create failed");
        return;
    }
    const std::string evaluate = message({"C", "e", "Expressions", "evaluate", "\"" + m[1].str() + "\""});
    Meter meter(agent.agent_pid());
    uint64_t calls = 0;
    for (auto _ : state) {
        if (!send_all(fd, evaluate)) {
            state.SkipWithError("send failed");
            return;
        }
        std::vector<std::string> rep = reply_of(r, "e");
        // The value 3 as 4 little-endian bytes, no error.
        if (rep.size() < 4 || rep[2] != "\"AwAAAA==\"" || !rep[3].empty()) {
            state.SkipWithError("wrong result");
            return;
        }
        calls++;
    }
    meter.stop();
    const double cpu = meter.cpu_ns();
    if (calls > 0) {
        agent_ns_per_call = meter.wall_ns() / static_cast<double>(calls);
        agent_cpu_ns_per_call = cpu < 0 ? 0 : cpu / static_cast<double>(calls);
    }
    report_cpu(state, cpu, meter.wall_ns(), calls);
    state.SetItemsProcessed(static_cast<int64_t>(calls));
}

void BM_GdbFunctionCall(benchmark::State& state) {
    if (gdbserver_path().empty() || gdb_path().empty()) {
        state.SkipWithError("gdb or gdbserver is not installed: skipped");
        return;
    }
    Caller prog;
    if (!prog.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    GdbserverProcess server(prog.child.pid());
    const std::string& port = server.port();
    if (port.empty()) {
        state.SkipWithError("gdbserver did not start");
        return;
    }
    // gdb on pipes: commands in, printed values (and its messages) out.
    Child gdb({"gdb", "-nx", "-q", "-ex", "set confirm off", "-ex", "set pagination off", "-ex",
               "set debuginfod enabled off", "-ex", "set remotetimeout 10", "-ex", "target remote 127.0.0.1:" + port,
               "-ex", "echo ready\\n", VYR_DEBUGGEE_CALLER},
              STDOUT_FILENO, {ChildStreams::In::pipe, -1, ChildStreams::Other::pipe});
    if (!gdb.expect_line(std::regex("ready"))) {
        state.SkipWithError("gdb did not connect");
        return;
    }
    const std::regex three("\\$[0-9]+ = 3$");
    // The first call reads what gdb needs of the program; it is not counted.
    if (!gdb.send_line("print add(1, 2)") || !gdb.expect_line(three)) {
        state.SkipWithError("gdb could not call");
        return;
    }
    Meter meter(server.pid(), gdb.pid());
    uint64_t calls = 0;
    for (auto _ : state) {
        if (!gdb.send_line("print add(1, 2)") || !gdb.expect_line(three)) {
            state.SkipWithError("wrong result");
            return;
        }
        calls++;
    }
    meter.stop();
    const double cpu = meter.cpu_ns();
    const double gdb_cpu = meter.other_cpu_ns();
    const double wall = meter.wall_ns();
    report_cpu(state, cpu, wall, calls);
    report_cpu(state, gdb_cpu, wall, calls, "gdb_cpu_us_per_op");
    if (calls > 0 && agent_ns_per_call > 0) {
        state.counters["agent_vs_gdb"] = agent_ns_per_call / (wall / static_cast<double>(calls));
        if (cpu > 0 && agent_cpu_ns_per_call > 0)
            state.counters["agent_cpu_vs_gdbserver"] = agent_cpu_ns_per_call / (cpu / static_cast<double>(calls));
    }
    state.SetItemsProcessed(static_cast<int64_t>(calls));
}

BENCHMARK(BM_AgentFunctionCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdbFunctionCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
