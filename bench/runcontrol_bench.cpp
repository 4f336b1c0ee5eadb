// Suspend and resume round trips of one thread over TCP loopback: the agent's
// RunControl "resume" then "suspend", each complete when the reply and the
// contextResumed / contextSuspended event have arrived; beside it, in the same
// run, gdbserver attached to a program of the same kind, continued with "c"
// and stopped with an interrupt until its stop reply arrives. The agent runs
// twice: /0 waits for each reply before the next command, /1 sends both
// commands at once. The last benchmark reports the agent's time per round
// trip over gdbserver's as "agent_vs_gdbserver" and "pipelined_vs_gdbserver". gdbserver is skipped with a message when
// it is not installed.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory (../main/agent); gdbserver through VYR_GDBSERVER_PATH, else
// the PATH. Run it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

// Time per round trip of the two agent benchmarks: waiting for each reply,
// and sending resume and suspend together (one network round trip, as the
// RSP client does with "c" and the interrupt).
double agent_ns_per_round[2] = {0, 0};

void BM_AgentSuspendResume(benchmark::State& state) {
    const bool pipelined = state.range(0) != 0;
    Child spinner({VYR_DEBUGGEE_SPINNER, "1"}, STDOUT_FILENO);
    if (spinner.expect(std::regex("go=(0x[0-9a-f]+)\n")).empty()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    AgentSession agent(spinner.pid());
    if (!agent.ok()) {
        state.SkipWithError("cannot attach through the agent");
        return;
    }
    const int fd = agent.fd();
    Reader& r = agent.reader();
    const std::string& thread = agent.thread();
    const std::string resume = message({"C", "r", "RunControl", "resume", thread, "0", "1"});
    const std::string suspend = message({"C", "s", "RunControl", "suspend", thread});
    timespec t0{};
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const std::string both = resume + suspend;
    for (auto _ : state) {
        bool ok = false;
        if (pipelined) {
            ok = send_all(fd, both) && await(r, "r", "contextResumed") && await(r, "s", "contextSuspended");
        } else {
            ok = send_all(fd, resume) && await(r, "r", "contextResumed") && send_all(fd, suspend) &&
                 await(r, "s", "contextSuspended");
        }
        if (!ok) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double ns = elapsed_ns(t0, t1);
    if (state.iterations() > 0)
        agent_ns_per_round[pipelined ? 1 : 0] = ns / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

// ---- gdbserver ----

void BM_GdbserverSuspendResume(benchmark::State& state) {
    const std::string gdbserver = gdbserver_path();
    if (gdbserver.empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Child spinner({VYR_DEBUGGEE_SPINNER, "1"}, STDOUT_FILENO);
    if (spinner.expect(std::regex("go=(0x[0-9a-f]+)\n")).empty()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    GdbserverSession server(spinner.pid());
    if (!server.ok()) {
        state.SkipWithError(server.reachable() ? "gdbserver handshake failed" : "cannot reach gdbserver");
        return;
    }
    const int fd = server.fd();
    Reader& r = server.reader();
    const bool acks = server.acks();
    bool ok = true;
    const std::string cont = rsp_packet("c");
    timespec t0{};
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        // "c" has no answer until the thread stops; the interrupt stops it.
        if (!send_all(fd, cont) || !send_all(fd, "\x03"))
            ok = false;
        std::string reply = rsp_read(r, &ok);
        if (acks)
            send_all(fd, "+");
        if (!ok || !is_stop(reply)) {
            std::fprintf(stderr, "gdbserver answered: %s\n", reply.c_str());
            state.SkipWithError("round trip failed");
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double ns = elapsed_ns(t0, t1);
    state.SetItemsProcessed(state.iterations());
    if (state.iterations() > 0) {
        const double gdb_ns = ns / static_cast<double>(state.iterations());
        if (agent_ns_per_round[0] > 0)
            state.counters["agent_vs_gdbserver"] = agent_ns_per_round[0] / gdb_ns;
        if (agent_ns_per_round[1] > 0)
            state.counters["pipelined_vs_gdbserver"] = agent_ns_per_round[1] / gdb_ns;
    }
    server.call("D", &ok);
}

BENCHMARK(BM_AgentSuspendResume)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_GdbserverSuspendResume)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
