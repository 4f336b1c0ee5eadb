// Round trips of the Locator command "getAgentID" to a real agent over TCP
// loopback, with one and with sixteen concurrent clients, beside a plain TCP
// ping-pong that moves messages of the same sizes in the same run. Each
// benchmark also reports what the server spent per round trip: CPU time of
// all its threads, CPU time of the thread that serves every connection (the
// agent's dispatch thread, the ping-pong server's loop), which bounds the
// round trips of many clients, and context switches.
//
// The agent is found through the environment variable VYR_AGENT_PATH, else
// next to this program's build directory (../main/agent). Run it inside a
// private network namespace, as every program that opens sockets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

// The command as it goes on the wire: kind, token, service, command name,
// each ended by a zero byte, then the end-of-message marker.
const char kCommand[] = "C\0"
                        "1\0"
                        "Locator\0"
                        "getAgentID\0"
                        "\x03\x01";
constexpr size_t kCommandSize = sizeof(kCommand) - 1;
// The reply: "R", the token, an empty error field, the 36-character ID as a
// JSON string, the end-of-message marker.
constexpr size_t kReplySize = 2 + 2 + 1 + (36 + 2 + 1) + 2;

// What a server has used so far: CPU seconds (user and system) and context
// switches (voluntary and not), of all its threads.
struct Usage {
    double cpu = -1;      // negative when /proc could not tell
    double loop_cpu = -1; // CPU seconds of the serving thread alone; negative when unknown
    double switches = 0;
};

std::string read_small_file(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    char buf[4096];
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// CPU seconds a task has run, from its scheduler statistics (nanoseconds);
// negative when they cannot be read.
double task_cpu(const std::string& task_dir) {
    std::string text = read_small_file(task_dir + "/schedstat");
    if (text.empty())
        return -1;
    return std::atof(text.c_str()) * 1e-9;
}

// Both context switch counts of one task's status file.
double task_switches(const std::string& task_dir) {
    std::string text = read_small_file(task_dir + "/status");
    double total = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        size_t pos = text.find(key);
        if (pos != std::string::npos)
            total += std::atof(text.c_str() + pos + std::strlen(key));
    }
    return total;
}

Usage process_usage(pid_t pid) {
    Usage u;
    std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = read_small_file(proc + "/stat");
    // Fields after the command name, which may itself hold spaces: utime is
    // field 14 and stime 15.
    size_t paren = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (paren == std::string::npos ||
        std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
            2) {
        return u;
    }
    u.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // The agent's dispatch thread and the ping-pong server's loop are the
    // first threads of their processes.
    u.loop_cpu = task_cpu(proc + "/task/" + std::to_string(pid));
    if (DIR* dir = opendir((proc + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.')
                u.switches += task_switches(proc + "/task/" + e->d_name);
        }
        closedir(dir);
    }
    return u;
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The server's usage over one benchmark run, seen from its first thread:
// "server_cpu" is the share of one core it kept busy, "server_cpu_us" its CPU
// microseconds, "loop_cpu_us" the CPU microseconds of its serving thread and
// "server_cs" its context switches per round trip.
class ServerUsage {
public:
    template <class Sample> ServerUsage(benchmark::State& state, Sample sample) : state_(state) {
        if (state.thread_index() == 0) {
            start_ = sample();
            wall_ = wall_seconds();
        }
    }
    template <class Sample> void finish(Sample sample) {
        if (state_.thread_index() != 0 || start_.cpu < 0)
            return;
        Usage end = sample();
        double cpu = end.cpu - start_.cpu;
        double wall = wall_seconds() - wall_;
        double trips = static_cast<double>(state_.iterations()) * state_.threads();
        if (end.cpu < 0 || cpu < 0 || wall <= 0 || trips <= 0)
            return;
        // Counters are summed over threads; only this thread sets them.
        state_.counters["server_cpu"] = cpu / wall;
        state_.counters["server_cpu_us"] = cpu * 1e6 / trips;
        if (end.loop_cpu >= 0 && start_.loop_cpu >= 0) {
            state_.counters["loop_cpu_us"] = (end.loop_cpu - start_.loop_cpu) * 1e6 / trips;
        }
        state_.counters["server_cs"] = (end.switches - start_.switches) / trips;
    }

private:
    benchmark::State& state_;
    Usage start_;
    double wall_ = 0;
};

AgentServer& agent_server() {
    static AgentServer server;
    return server;
}

// A connection to the agent past both Hellos.
class AgentClient {
public:
    explicit AgentClient(int port) : fd_(connect_loopback(port)) {
        static const char hello[] = "E\0"
                                    "Locator\0"
                                    "Hello\0"
                                    "[]\0"
                                    "\x03\x01";
        std::string msg;
        if (fd_.get() < 0 || !next_message(&msg) || !send_all(fd_.get(), hello, sizeof(hello) - 1))
            fd_.reset();
    }
    bool ok() const { return fd_.get() >= 0; }

    bool round_trip() {
        if (!send_all(fd_.get(), kCommand, kCommandSize))
            return false;
        std::string msg;
        // Locator events may arrive in between; the reply is the "R" message.
        while (next_message(&msg)) {
            if (msg.compare(0, 2, std::string("R\0", 2)) == 0)
                return msg.size() + 2 == kReplySize;
        }
        return false;
    }

private:
    // The next message without its end-of-message marker.
    bool next_message(std::string* msg) { return next_frame(fd_.get(), &pending_, msg); }

    Fd fd_;
    std::string pending_;
};

// Each request of the command's size is answered with a reply of the agent's reply size.
PingPongServer& ping_pong_server() {
    static PingPongServer server(kCommandSize, std::string(kReplySize, 'x'));
    return server;
}

void BM_AgentGetAgentID(benchmark::State& state) {
    int port = agent_server().port();
    if (port == 0) {
        state.SkipWithError("the agent did not start");
        return;
    }
    AgentClient client(port);
    if (!client.ok()) {
        state.SkipWithError("no connection to the agent");
        return;
    }
    auto sample = [] { return process_usage(agent_server().pid()); };
    ServerUsage usage(state, sample);
    for (auto _ : state) {
        if (!client.round_trip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    usage.finish(sample);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainPingPong(benchmark::State& state) {
    int port = ping_pong_server().port();
    if (port == 0) {
        state.SkipWithError("the ping-pong server did not start");
        return;
    }
    Fd fd = connect_loopback(port);
    if (fd.get() < 0) {
        state.SkipWithError("no connection to the ping-pong server");
        return;
    }
    char reply[kReplySize];
    auto sample = [] { return process_usage(ping_pong_server().pid()); };
    ServerUsage usage(state, sample);
    for (auto _ : state) {
        if (!send_all(fd.get(), kCommand, kCommandSize) || !recv_exact(fd.get(), reply, sizeof(reply))) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    usage.finish(sample);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_AgentGetAgentID)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PlainPingPong)->Threads(1)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
