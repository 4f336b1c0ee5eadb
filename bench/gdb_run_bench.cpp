// GDB run-control round trips over TCP loopback, the agent's GDB server
// beside gdbserver --attach, each attached to a run-control program of its
// own (the same program calling one function for ever), in one run, in
// no-ack mode: a breakpoint hit ("vCont;c" to the "T05" of the next call of
// the function, the server first stepping over its own breakpoint) and an
// instruction step ("vCont;s" to "T05"). The gdbserver benchmarks report
// the agent's wall time per operation over gdbserver's as
// "agent_vs_gdbserver"; every benchmark reports the server's own CPU time
// per operation as "server_cpu_us". gdbserver is skipped with a message when
// it is not installed.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory; gdbserver through VYR_GDBSERVER_PATH, else the PATH. Run
// it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "bench/support/peer_wire.h"
#include "bench/support/rsp_peer.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

enum Op { kBreakpointHit, kStep, kOpCount };

// What the client offers in qSupported.
constexpr char kSupported[] = "multiprocess+;swbreak+;hwbreak+;vContSupported+";

// Wall nanoseconds per operation of the agent's runs, by Op.
double agent_ns[kOpCount] = {};

// The run-control program with the addresses of `f` and of its mode and go
// words.
struct Program {
    Program()
        : child({VYR_DEBUGGEE_GDBRUN_NOPIE}, STDOUT_FILENO), f(address("f")), mode(address("mode")), go(address("go")) {
    }
    uint64_t address(const char* name) {
        return std::strtoull(child.expect(std::regex(std::string("\n") + name + "=(0x[0-9a-f]+)")).c_str(), nullptr,
                             16);
    }
    Child child;
    uint64_t f;
    uint64_t mode;
    uint64_t go;
};

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Lets the program loop calling f, with a breakpoint at f for the hits.
bool prepare(Rsp& rsp, const Program& p, Op op) {
    bool ok = true;
    if (rsp.call("M" + hex(p.mode) + ",4:06000000", &ok) != "OK")
        return false;
    if (rsp.call("M" + hex(p.go) + ",8:0100000000000000", &ok) != "OK")
        return false;
    // The first hit also takes the program out of its wait.
    if (rsp.call("Z0," + hex(p.f) + ",1", &ok) != "OK")
        return false;
    if (!is_stop(rsp.call("vCont;c", &ok)) || !ok)
        return false;
    if (op == kStep && rsp.call("z0," + hex(p.f) + ",1", &ok) != "OK")
        return false;
    return ok;
}

void run_ops(benchmark::State& state, pid_t server, Rsp& rsp, Op op, double baseline) {
    const char* packet = op == kBreakpointHit ? "vCont;c" : "vCont;s";
    const double cpu0 = cpu_us(server);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        bool ok = true;
        const std::string r = rsp.call(packet, &ok);
        if (!ok || r.compare(0, 3, "T05") != 0) {
            state.SkipWithError(("unexpected reply " + r).c_str());
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double iters = static_cast<double>(state.iterations());
    const double ns = elapsed_ns(t0, t1) / iters;
    state.counters["server_cpu_us"] = (cpu_us(server) - cpu0) / iters;
    state.SetItemsProcessed(state.iterations());
    if (baseline == 0)
        agent_ns[op] = ns;
    else
        state.counters["agent_vs_gdbserver"] = baseline / ns;
}

void agent_run(benchmark::State& state, Op op) {
    Program prog;
    GdbAgent agent;
    if (prog.go == 0 || !agent.started()) {
        state.SkipWithError("the agent or the debuggee did not start");
        return;
    }
    if (!agent.attach(prog.child.pid())) {
        state.SkipWithError("attach failed");
        return;
    }
    Rsp rsp(agent.gdb_port());
    if (!rsp.start(kSupported, false) || !prepare(rsp, prog, op)) {
        state.SkipWithError("the GDB server did not answer");
        return;
    }
    run_ops(state, agent.pid(), rsp, op, 0);
}

void gdbserver_run(benchmark::State& state, Op op) {
    if (gdbserver_path().empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Program prog;
    Child server({gdbserver_path(), "--attach", "127.0.0.1:0", std::to_string(prog.child.pid())}, STDERR_FILENO);
    const std::string port = server.expect(std::regex("Listening on port ([0-9]+)"));
    if (prog.go == 0 || port.empty()) {
        state.SkipWithError("gdbserver did not start");
        return;
    }
    Rsp rsp(std::atoi(port.c_str()));
    if (!rsp.start(kSupported, true) || !prepare(rsp, prog, op)) {
        state.SkipWithError("gdbserver did not answer");
        return;
    }
    run_ops(state, server.pid(), rsp, op, agent_ns[op]);
}

void BM_AgentBreakpointHit(benchmark::State& state) { agent_run(state, kBreakpointHit); }
void BM_GdbserverBreakpointHit(benchmark::State& state) { gdbserver_run(state, kBreakpointHit); }
void BM_AgentStep(benchmark::State& state) { agent_run(state, kStep); }
void BM_GdbserverStep(benchmark::State& state) { gdbserver_run(state, kStep); }

BENCHMARK(BM_AgentBreakpointHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdbserverBreakpointHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdbserverStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
