// Memory reads over the GDB Remote Serial Protocol in no-ack mode, TCP
// loopback: an 8-byte "m" round trip, and 1 MiB read in "m" packets of half
// the packet size, from the agent's GDB server and from gdbserver --attach,
// each attached to a looper debuggee of its own (the same program), in one
// run. The gdbserver benchmarks report the agent's wall time per operation
// over gdbserver's as "agent_vs_gdbserver"; every benchmark reports the
// server's own CPU time per operation as "server_cpu_us". gdbserver is
// skipped with a message when it is not installed.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory; gdbserver through VYR_GDBSERVER_PATH, else the PATH. Run
// it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

constexpr size_t kBulkSize = 1 << 20;
// The packet size the agent's server announces.
constexpr size_t kAgentPacketSize = 0x4000;

// Wall nanoseconds per operation of the agent's runs: 8-byte read, bulk read.
double agent_ns[2] = {0, 0};

// User and system CPU time of a process so far, in microseconds.
double cpu_us(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state is 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A port free on loopback just now.
int free_port() {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// The looper debuggee and the address of its 1 MiB pattern.
struct Looper {
    Child child{{VYR_DEBUGGEE_LOOPER}, STDOUT_FILENO};
    uint64_t pattern = std::strtoull(child.expect(std::regex("pattern=(0x[0-9a-f]+)")).c_str(), nullptr, 16);
};

// A no-ack RSP connection with the thread of the debuggee selected.
class Rsp {
public:
    explicit Rsp(int port) : fd_(connect_loopback(port)), r_(fd_.get()) {}
    bool start(bool ask_stop) {
        if (fd_.get() < 0) return false;
        bool ok = true;
        const std::string sup = rsp_call(fd_.get(), r_, "qSupported:multiprocess+;swbreak+;hwbreak+", true, &ok);
        const size_t at = sup.find("PacketSize=");
        packet_size_ = at == std::string::npos ? kAgentPacketSize : std::strtoull(sup.c_str() + at + 11, nullptr, 16);
        acks_ = rsp_call(fd_.get(), r_, "QStartNoAckMode", true, &ok) != "OK";
        if (ask_stop) ok = is_stop(rsp_call(fd_.get(), r_, "?", acks_, &ok)) && ok;
        return rsp_call(fd_.get(), r_, "Hg0", acks_, &ok) == "OK" && ok && !acks_;
    }
    std::string call(const std::string& body, bool* ok) { return rsp_call(fd_.get(), r_, body, acks_, ok); }
    size_t packet_size() const { return packet_size_; }

private:
    Fd fd_;
    Reader r_;
    bool acks_ = true;
    size_t packet_size_ = 0;
};

// One peer under test: its process (for its CPU time) and the connection.
struct Peer {
    pid_t server_pid = 0;
    std::unique_ptr<Rsp> rsp;
};

void run_reads(benchmark::State& state, Peer& peer, uint64_t addr, bool bulk, double* agent_ns_out,
               double agent_baseline) {
    const size_t chunk = peer.rsp->packet_size() / 2 - 8;
    char cmd[64];
    bool ok = true;
    const double cpu0 = cpu_us(peer.server_pid);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        if (!bulk) {
            std::snprintf(cmd, sizeof(cmd), "m%llx,8", static_cast<unsigned long long>(addr));
            if (peer.rsp->call(cmd, &ok).size() != 16 || !ok) {
                state.SkipWithError("8-byte read failed");
                return;
            }
            continue;
        }
        for (size_t done = 0; done < kBulkSize;) {
            const size_t n = kBulkSize - done < chunk ? kBulkSize - done : chunk;
            std::snprintf(cmd, sizeof(cmd), "m%llx,%zx", static_cast<unsigned long long>(addr + done), n);
            const std::string r = peer.rsp->call(cmd, &ok);
            if (!ok || r.empty() || r[0] == 'E' || r.size() % 2 != 0) {
                state.SkipWithError("bulk read failed");
                return;
            }
            done += r.size() / 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (state.iterations() == 0) return;
    const double iters = static_cast<double>(state.iterations());
    const double ns = elapsed_ns(t0, t1) / iters;
    state.counters["server_cpu_us"] = (cpu_us(peer.server_pid) - cpu0) / iters;
    if (bulk) {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulkSize));
        state.SetLabel("packets of " + std::to_string(chunk) + " bytes");
    } else {
        state.SetItemsProcessed(state.iterations());
    }
    if (agent_ns_out != nullptr) *agent_ns_out = ns;
    if (agent_baseline > 0) state.counters["agent_vs_gdbserver"] = agent_baseline / ns;
}

void agent_reads(benchmark::State& state, bool bulk) {
    Looper looper;
    const int gdb_port = free_port();
    Child agent({agent_path(), "-S", "-s", "TCP:127.0.0.1:0", "-g" + std::to_string(gdb_port)}, STDOUT_FILENO);
    const std::string port = agent.expect(std::regex("\"Port\":\"([0-9]+)\""));
    if (looper.pattern == 0 || port.empty()) {
        state.SkipWithError("the agent or the debuggee did not start");
        return;
    }
    // The GDB server shows only what the agent debugs.
    Fd ch = connect_loopback(std::atoi(port.c_str()));
    Reader r(ch.get());
    read_message(r);
    send_all(ch.get(), message({"E", "Locator", "Hello", "[]"}));
    send_all(ch.get(), message({"C", "a", "Processes", "attach", "\"P" + std::to_string(looper.child.pid()) + "\""}));
    if (!await(r, "a", "contextSuspended")) {
        state.SkipWithError("attach failed");
        return;
    }
    Peer peer{agent.pid(), std::make_unique<Rsp>(gdb_port)};
    if (!peer.rsp->start(false)) {
        state.SkipWithError("the GDB server did not answer");
        return;
    }
    run_reads(state, peer, looper.pattern, bulk, &agent_ns[bulk ? 1 : 0], 0);
}

void gdbserver_reads(benchmark::State& state, bool bulk) {
    if (gdbserver_path().empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Looper looper;
    Child server({gdbserver_path(), "--attach", "127.0.0.1:0", std::to_string(looper.child.pid())}, STDERR_FILENO);
    const std::string port = server.expect(std::regex("Listening on port ([0-9]+)"));
    Peer peer{server.pid(), std::make_unique<Rsp>(std::atoi(port.c_str()))};
    if (looper.pattern == 0 || port.empty() || !peer.rsp->start(true)) {
        state.SkipWithError("gdbserver did not start");
        return;
    }
    run_reads(state, peer, looper.pattern, bulk, nullptr, agent_ns[bulk ? 1 : 0]);
}

void BM_AgentRead8(benchmark::State& state) { agent_reads(state, false); }
void BM_GdbserverRead8(benchmark::State& state) { gdbserver_reads(state, false); }
void BM_AgentReadBulk(benchmark::State& state) { agent_reads(state, true); }
void BM_GdbserverReadBulk(benchmark::State& state) { gdbserver_reads(state, true); }

BENCHMARK(BM_AgentRead8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GdbserverRead8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentReadBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GdbserverReadBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
