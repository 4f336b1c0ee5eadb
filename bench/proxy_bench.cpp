// Round trips of the Locator command "getAgentID" through the channel proxy
// (client -> agent A -> agent B) beside the same command sent over plain TCP
// straight to agent B, in the same run. The counter "round_trips" is per
// second; the ratio of the two is the cost of the extra hop.
//
// The agent is found through the environment variable VYR_AGENT_PATH, else
// next to this program's build directory (../main/agent). Run it inside a
// private network namespace, as every program that opens sockets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

const char kHello[] = "E\0"
                      "Locator\0"
                      "Hello\0"
                      "[]\0"
                      "\x03\x01";
const char kCommand[] = "C\0"
                        "1\0"
                        "Locator\0"
                        "getAgentID\0"
                        "\x03\x01";

// The target first, so that it owns the discovery port; the proxying agent next.
AgentServer& target_agent() {
    static AgentServer server;
    return server;
}
AgentServer& proxy_agent() {
    static AgentServer server;
    return server;
}

// A connection past both Hellos, optionally redirected to another agent.
class Client {
public:
    explicit Client(int port) : fd_(connect_loopback(port)) {
        std::string msg;
        if (fd_.get() < 0 || !next_message(&msg) || !send_all(fd_.get(), kHello, sizeof(kHello) - 1))
            fd_.reset();
    }
    bool ok() const { return fd_.get() >= 0; }

    // Locator "redirect" to 127.0.0.1:port; true once the proxy's Hello came.
    bool redirect(int port) {
        std::string arg = "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(port) + "\"}";
        static const char head[] = "C\0"
                                   "r\0"
                                   "Locator\0"
                                   "redirect\0";
        std::string cmd = std::string(head, sizeof(head) - 1) + arg + std::string("\0\x03\x01", 3);
        if (!send_all(fd_.get(), cmd.data(), cmd.size()))
            return false;
        std::string msg;
        bool replied = false;
        while (next_message(&msg)) {
            if (msg.compare(0, 4, std::string("R\0r\0", 4)) == 0) {
                if (msg.size() != 5)
                    return false; // an error field
                replied = true;
            } else if (replied && msg.compare(0, 16, std::string("E\0Locator\0Hello\0", 16)) == 0) {
                return true;
            }
        }
        return false;
    }

    bool round_trip() {
        if (!send_all(fd_.get(), kCommand, sizeof(kCommand) - 1))
            return false;
        std::string msg;
        // Locator events may arrive in between; the reply is the "R" message.
        while (next_message(&msg)) {
            if (msg.compare(0, 4,
                            std::string("R\0"
                                        "1\0",
                                        4)) == 0)
                return true;
        }
        return false;
    }

private:
    // The next message without its end-of-message marker (the agents escape
    // everything for a client that offers no "ZeroCopy").
    bool next_message(std::string* msg) { return next_frame(fd_.get(), &pending_, msg); }

    Fd fd_;
    std::string pending_;
};

void run_round_trips(benchmark::State& state, Client& client) {
    for (auto _ : state) {
        if (!client.round_trip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DirectToTarget(benchmark::State& state) {
    int port = target_agent().port();
    proxy_agent();
    Client client(port);
    if (port == 0 || !client.ok()) {
        state.SkipWithError("cannot reach the target agent");
        return;
    }
    run_round_trips(state, client);
}
BENCHMARK(BM_DirectToTarget)->UseRealTime();

void BM_ThroughProxy(benchmark::State& state) {
    int target = target_agent().port();
    int proxy = proxy_agent().port();
    Client client(proxy);
    if (target == 0 || proxy == 0 || !client.ok() || !client.redirect(target)) {
        state.SkipWithError("cannot redirect through the proxying agent");
        return;
    }
    run_round_trips(state, client);
}
BENCHMARK(BM_ThroughProxy)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
