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

#include "framework/fd.h"

namespace {

const char kHello[] = "E\0" "Locator\0" "Hello\0" "[]\0" "\x03\x01";
const char kCommand[] = "C\0" "1\0" "Locator\0" "getAgentID\0" "\x03\x01";

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Fd connect_loopback(int port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Fd();
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

std::string agent_path() {
    if (const char* env = std::getenv("VYR_AGENT_PATH")) return env;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "agent";
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    return dir + "/../main/agent";
}

// An agent on a port of the system's choosing; stopped with SIGTERM and
// reaped when the program ends.
class AgentServer {
public:
    AgentServer() {
        std::string path = agent_path();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(path.c_str(), path.c_str(), "-S", "-s", "TCP:127.0.0.1:0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        Fd rd(out[0]);
        std::string text;
        char buf[1024];
        while (text.find('\n') == std::string::npos) {
            ssize_t n = read(rd.get(), buf, sizeof(buf));
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        size_t pos = text.find("\"Port\":\"");
        if (pos != std::string::npos) port_ = std::atoi(text.c_str() + pos + 8);
    }
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;
    ~AgentServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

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
        if (fd_.get() < 0 || !next_message(&msg) || !send_all(fd_.get(), kHello, sizeof(kHello) - 1)) fd_.reset();
    }
    bool ok() const { return fd_.get() >= 0; }

    // Locator "redirect" to 127.0.0.1:port; true once the proxy's Hello came.
    bool redirect(int port) {
        std::string arg = "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(port) + "\"}";
        static const char head[] = "C\0" "r\0" "Locator\0" "redirect\0";
        std::string cmd = std::string(head, sizeof(head) - 1) + arg + std::string("\0\x03\x01", 3);
        if (!send_all(fd_.get(), cmd.data(), cmd.size())) return false;
        std::string msg;
        bool replied = false;
        while (next_message(&msg)) {
            if (msg.compare(0, 4, std::string("R\0r\0", 4)) == 0) {
                if (msg.size() != 5) return false; // an error field
                replied = true;
            } else if (replied && msg.compare(0, 16, std::string("E\0Locator\0Hello\0", 16)) == 0) {
                return true;
            }
        }
        return false;
    }

    bool round_trip() {
        if (!send_all(fd_.get(), kCommand, sizeof(kCommand) - 1)) return false;
        std::string msg;
        // Locator events may arrive in between; the reply is the "R" message.
        while (next_message(&msg)) {
            if (msg.compare(0, 4, std::string("R\0" "1\0", 4)) == 0) return true;
        }
        return false;
    }

private:
    // The next message without its end-of-message marker (the agents escape
    // everything for a client that offers no "ZeroCopy").
    bool next_message(std::string* msg) {
        for (;;) {
            size_t end = pending_.find("\x03\x01");
            if (end != std::string::npos) {
                msg->assign(pending_, 0, end);
                pending_.erase(0, end + 2);
                return true;
            }
            char buf[4096];
            ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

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
    state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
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
