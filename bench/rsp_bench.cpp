// The GDB Remote Serial Protocol over TCP loopback, the agent's GDB server
// beside gdbserver --attach, each attached to a debuggee of its own (the same
// program), in one run: in no-ack mode an 8-byte "m" round trip, 1 MiB read
// in "m" packets of half the packet size, a "g" and a "p" round trip; and a
// stock gdb that connects and dumps 16 MiB of memory to a file. The gdbserver
// benchmarks report the agent's wall time per operation over gdbserver's as
// "agent_vs_gdbserver"; every benchmark reports the server's own CPU time per
// operation as "server_cpu_us". gdbserver is skipped with a message when it
// is not installed.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory; gdbserver through VYR_GDBSERVER_PATH, else the PATH. Run
// it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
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

constexpr size_t kBulkSize = 1 << 20;
// The packet size the agent's server announces.
constexpr size_t kAgentPacketSize = 0x4000;
// What the client offers in qSupported.
constexpr char kSupported[] = "multiprocess+;swbreak+;hwbreak+";

// What a benchmark does per iteration.
enum Op { kRead8, kReadBulk, kRegsG, kRegP, kGdbDump, kOpCount };

// Wall nanoseconds per operation of the agent's runs, by Op.
double agent_ns[kOpCount] = {};

constexpr uint64_t kDumpSize = 16 << 20;

// The looper debuggee and the address of its 1 MiB pattern, or the buffer
// debuggee and its 16 MiB.
struct Looper {
    explicit Looper(bool big)
        : child({big ? VYR_DEBUGGEE_BUFFER : VYR_DEBUGGEE_LOOPER}, STDOUT_FILENO),
          pattern(std::strtoull(
              child.expect(std::regex(big ? "buffer=(0x[0-9a-f]+)" : "pattern=(0x[0-9a-f]+)")).c_str(), nullptr, 16)) {}
    Child child;
    uint64_t pattern;
};

// One peer under test: its process (for its CPU time) and the connection.
struct Peer {
    pid_t server_pid = 0;
    std::unique_ptr<Rsp> rsp;
};

// The packet size the server announced, the agent's when it announced none.
size_t packet_size(const Peer& peer) {
    const size_t n = peer.rsp->packet_size();
    return n != 0 ? n : kAgentPacketSize;
}

// One iteration of a packet benchmark; false when the reply is wrong.
bool one_op(Peer& peer, Op op, uint64_t addr, size_t chunk) {
    char cmd[64];
    bool ok = true;
    switch (op) {
    case kRead8:
        std::snprintf(cmd, sizeof(cmd), "m%llx,8", static_cast<unsigned long long>(addr));
        return peer.rsp->call(cmd, &ok).size() == 16 && ok;
    case kReadBulk:
        for (size_t done = 0; done < kBulkSize;) {
            const size_t n = kBulkSize - done < chunk ? kBulkSize - done : chunk;
            std::snprintf(cmd, sizeof(cmd), "m%llx,%zx", static_cast<unsigned long long>(addr + done), n);
            const std::string r = peer.rsp->call(cmd, &ok);
            if (!ok || r.empty() || r[0] == 'E' || r.size() % 2 != 0)
                return false;
            done += r.size() / 2;
        }
        return true;
    case kRegsG: {
        // gdbserver shortens runs of equal digits ('*'), so only the agent's
        // size is fixed: 59 registers of its x86-64 description.
        const std::string r = peer.rsp->call("g", &ok);
        return ok && !r.empty() && r[0] != 'E' && (packet_size(peer) != kAgentPacketSize || r.size() == 1104);
    }
    case kRegP: {
        // rip.
        const std::string r = peer.rsp->call("p10", &ok);
        return ok && !r.empty() && r[0] != 'E';
    }
    case kGdbDump:
    case kOpCount:
        break;
    }
    return false;
}

const char* op_name(Op op) {
    switch (op) {
    case kRead8:
        return "8-byte read";
    case kReadBulk:
        return "bulk read";
    case kRegsG:
        return "g";
    case kRegP:
        return "p";
    case kGdbDump:
        return "gdb dump";
    case kOpCount:
        break;
    }
    return "";
}

// Reports wall and server CPU time per operation; `baseline` is the agent's
// time for the same operation (0 for the agent's own run).
void report(benchmark::State& state, double ns, double cpu, Op op, double baseline) {
    if (state.iterations() == 0)
        return;
    const double iters = static_cast<double>(state.iterations());
    state.counters["server_cpu_us"] = cpu / iters;
    if (op == kReadBulk)
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkSize));
    else if (op == kGdbDump)
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
    else
        state.SetItemsProcessed(state.iterations());
    if (baseline == 0)
        agent_ns[op] = ns / iters;
    else
        state.counters["agent_vs_gdbserver"] = baseline / (ns / iters);
}

void run_ops(benchmark::State& state, Peer& peer, uint64_t addr, Op op, double baseline) {
    const size_t chunk = packet_size(peer) / 2 - 8;
    const double cpu0 = cpu_us(peer.server_pid);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        if (!one_op(peer, op, addr, chunk)) {
            state.SkipWithError((std::string(op_name(op)) + " failed").c_str());
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (op == kReadBulk)
        state.SetLabel("packets of " + std::to_string(chunk) + " bytes");
    report(state, elapsed_ns(t0, t1), cpu_us(peer.server_pid) - cpu0, op, baseline);
}

// gdb connects to the server on `port`, dumps 16 MiB at `addr` and disconnects.
bool gdb_dump(int port, uint64_t addr, const std::string& file) {
    const std::string cmd =
        "gdb -batch -nx -ex 'set remotetimeout 10' -ex 'target extended-remote 127.0.0.1:" + std::to_string(port) +
        "' -ex 'dump binary memory " + file + " " + std::to_string(addr) + " " + std::to_string(addr + kDumpSize) +
        "' -ex disconnect > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return false;
    struct stat st;
    return stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kDumpSize;
}

void run_gdb_dumps(benchmark::State& state, pid_t server, int port, uint64_t addr, double baseline) {
    char dir[] = "/tmp/rsp-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string file = std::string(dir) + "/dump.bin";
    const double cpu0 = cpu_us(server);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bool ok = true;
    for (auto _ : state) {
        if (!gdb_dump(port, addr, file)) {
            ok = false;
            break;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    unlink(file.c_str());
    rmdir(dir);
    if (!ok) {
        state.SkipWithError("gdb could not dump the buffer");
        return;
    }
    report(state, elapsed_ns(t0, t1), cpu_us(server) - cpu0, kGdbDump, baseline);
}

void agent_reads(benchmark::State& state, Op op) {
    Looper looper(op == kGdbDump);
    GdbAgent agent;
    if (looper.pattern == 0 || !agent.started()) {
        state.SkipWithError("the agent or the debuggee did not start");
        return;
    }
    if (!agent.attach(looper.child.pid())) {
        state.SkipWithError("attach failed");
        return;
    }
    const int gdb_port = agent.gdb_port();
    if (op == kGdbDump) {
        run_gdb_dumps(state, agent.pid(), gdb_port, looper.pattern, 0);
        return;
    }
    Peer peer{agent.pid(), std::make_unique<Rsp>(gdb_port)};
    if (!peer.rsp->start(kSupported, false)) {
        state.SkipWithError("the GDB server did not answer");
        return;
    }
    run_ops(state, peer, looper.pattern, op, 0);
}

void gdbserver_reads(benchmark::State& state, Op op) {
    if (gdbserver_path().empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Looper looper(op == kGdbDump);
    Child server({gdbserver_path(), "--attach", "127.0.0.1:0", std::to_string(looper.child.pid())}, STDERR_FILENO);
    const std::string port = server.expect(std::regex("Listening on port ([0-9]+)"));
    if (op == kGdbDump) {
        if (looper.pattern == 0 || port.empty()) {
            state.SkipWithError("gdbserver did not start");
            return;
        }
        run_gdb_dumps(state, server.pid(), std::atoi(port.c_str()), looper.pattern, agent_ns[op]);
        return;
    }
    Peer peer{server.pid(), std::make_unique<Rsp>(std::atoi(port.c_str()))};
    if (looper.pattern == 0 || port.empty() || !peer.rsp->start(kSupported, true)) {
        state.SkipWithError("gdbserver did not start");
        return;
    }
    bool ok = true;
    if (op == kRegP && peer.rsp->call("p10", &ok).empty()) {
        // gdbserver 13 answers 'p' with the empty reply on x86-64: it reads
        // registers with 'g' only.
        state.SkipWithError("gdbserver does not answer p: skipped");
        return;
    }
    run_ops(state, peer, looper.pattern, op, agent_ns[op]);
}

void BM_AgentRead8(benchmark::State& state) { agent_reads(state, kRead8); }
void BM_GdbserverRead8(benchmark::State& state) { gdbserver_reads(state, kRead8); }
void BM_AgentReadBulk(benchmark::State& state) { agent_reads(state, kReadBulk); }
void BM_GdbserverReadBulk(benchmark::State& state) { gdbserver_reads(state, kReadBulk); }
void BM_AgentRegsG(benchmark::State& state) { agent_reads(state, kRegsG); }
void BM_GdbserverRegsG(benchmark::State& state) { gdbserver_reads(state, kRegsG); }
void BM_AgentRegP(benchmark::State& state) { agent_reads(state, kRegP); }
void BM_GdbserverRegP(benchmark::State& state) { gdbserver_reads(state, kRegP); }
void BM_AgentGdbDump16M(benchmark::State& state) { agent_reads(state, kGdbDump); }
void BM_GdbserverGdbDump16M(benchmark::State& state) { gdbserver_reads(state, kGdbDump); }

BENCHMARK(BM_AgentRead8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdbserverRead8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentReadBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GdbserverReadBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentRegsG)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdbserverRegsG)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentRegP)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdbserverRegP)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentGdbDump16M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GdbserverGdbDump16M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
