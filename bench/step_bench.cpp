// Single instruction steps of one thread over TCP loopback: the agent's
// RunControl "resume" with mode 2 (step into one instruction), complete when
// its reply and the contextSuspended event that ends the step have arrived;
// beside it, in the same run, gdbserver attached to a program of the same
// kind, stepped with "vCont;s" until its stop reply arrives. Both programs run
// the stepper debuggee's call loop, which makes no system calls, so every
// step is one user-mode instruction. The gdbserver benchmark reports the
// agent's time per step over gdbserver's as "agent_vs_gdbserver"; gdbserver
// is skipped with a message when it is not installed. Each side also reports
// its server's CPU time per step beside its wall time ("cpu_us_per_op",
// "wall_us_per_op", counted by the scheduler over all the server's threads)
// and the gdbserver benchmark the ratio of the two CPU times
// ("agent_cpu_vs_gdbserver").
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory (../main/agent); gdbserver through VYR_GDBSERVER_PATH, else
// the PATH. Run it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "bench/support/cpu_usage.h"
#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

double agent_ns_per_step = 0;
double agent_cpu_ns_per_step = 0;

// CPU and wall time per operation beside each other, in microseconds.
void report_cpu(benchmark::State& state, double cpu_ns, double wall_ns, int64_t ops) {
    if (ops <= 0 || cpu_ns < 0)
        return;
    state.counters["cpu_us_per_op"] = cpu_ns / 1e3 / static_cast<double>(ops);
    state.counters["wall_us_per_op"] = wall_ns / 1e3 / static_cast<double>(ops);
}

// Starts the stepper and lets it run its call loop.
bool start_stepper(Child& stepper) {
    const std::string go = stepper.expect(std::regex("go=(0x[0-9a-f]+)\n"));
    if (go.empty())
        return false;
    long one = 1;
    iovec local{&one, sizeof(one)};
    iovec remote{reinterpret_cast<void*>(std::strtoull(go.c_str(), nullptr, 16)), sizeof(one)};
    return process_vm_writev(stepper.pid(), &local, 1, &remote, 1, 0) == sizeof(one);
}

void BM_AgentInstructionStep(benchmark::State& state) {
    Child stepper({VYR_DEBUGGEE_STEPPER}, STDOUT_FILENO);
    if (!start_stepper(stepper)) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    AgentSession agent(stepper.pid());
    if (!agent.ok()) {
        state.SkipWithError("cannot attach through the agent");
        return;
    }
    const int fd = agent.fd();
    Reader& r = agent.reader();
    const std::string step = message({"C", "s", "RunControl", "resume", agent.thread(), "2", "1"});
    timespec t0{};
    timespec t1{};
    const double cpu0 = process_cpu_ns(agent.agent_pid());
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        if (!send_all(fd, step) || !await(r, "s", "contextSuspended")) {
            state.SkipWithError("step failed");
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double cpu = cpu0 < 0 ? -1 : process_cpu_ns(agent.agent_pid()) - cpu0;
    if (state.iterations() > 0) {
        agent_ns_per_step = elapsed_ns(t0, t1) / static_cast<double>(state.iterations());
        agent_cpu_ns_per_step = cpu < 0 ? 0 : cpu / static_cast<double>(state.iterations());
    }
    report_cpu(state, cpu, elapsed_ns(t0, t1), state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_GdbserverInstructionStep(benchmark::State& state) {
    const std::string gdbserver = gdbserver_path();
    if (gdbserver.empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Child stepper({VYR_DEBUGGEE_STEPPER}, STDOUT_FILENO);
    if (!start_stepper(stepper)) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    GdbserverSession server(stepper.pid());
    if (!server.ok()) {
        state.SkipWithError(server.reachable() ? "gdbserver handshake failed" : "cannot reach gdbserver");
        return;
    }
    bool ok = true;
    timespec t0{};
    timespec t1{};
    const double cpu0 = process_cpu_ns(server.server_pid());
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        const std::string reply = server.call("vCont;s", &ok);
        if (!ok || !is_stop(reply)) {
            std::fprintf(stderr, "gdbserver answered: %s\n", reply.c_str());
            state.SkipWithError("step failed");
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double cpu = cpu0 < 0 ? -1 : process_cpu_ns(server.server_pid()) - cpu0;
    state.SetItemsProcessed(state.iterations());
    report_cpu(state, cpu, elapsed_ns(t0, t1), state.iterations());
    if (state.iterations() > 0 && agent_ns_per_step > 0)
        state.counters["agent_vs_gdbserver"] =
            agent_ns_per_step / (elapsed_ns(t0, t1) / static_cast<double>(state.iterations()));
    // The same for CPU: the agent's CPU per step over gdbserver's.
    if (state.iterations() > 0 && agent_cpu_ns_per_step > 0 && cpu > 0)
        state.counters["agent_cpu_vs_gdbserver"] =
            agent_cpu_ns_per_step / (cpu / static_cast<double>(state.iterations()));
    server.call("D", &ok);
}

BENCHMARK(BM_AgentInstructionStep)->UseRealTime();
BENCHMARK(BM_GdbserverInstructionStep)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
