// Round trips of a small command over a socket channel on TCP loopback (the
// transport alone: an in-process server answers "Locator getAgentID" on the
// event loop), beside a plain TCP ping-pong of the same message sizes served
// by one epoll loop in a process of its own, with one and with sixteen
// concurrent clients.
// Run it inside a private network namespace, as every program that opens sockets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/support/agent_id_server.h"
#include "bench/support/peer_wire.h"
#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "main/framework.h"

namespace {

using vyr_bench::kHello;

// What a round trip sends.
const std::string& kCommand = vyr_bench::kGetAgentIdCommand;

struct ChannelServerInfo {
    int port;
    std::string reply; // what a getAgentID reply looks like on the wire
};

ChannelServerInfo start_channel_server() {
    vyr_bench::AgentIdServers s = vyr_bench::start_agent_id_servers({"TCP"});
    return {s.ports.at(0), s.reply};
}

const ChannelServerInfo& channel_server_info() {
    static ChannelServerInfo info = start_channel_server();
    return info;
}

// ---- The plain server ----

bool ends_message(const std::string& s) { return s.size() >= 2 && s[s.size() - 2] == 3 && s[s.size() - 1] == 1; }

// Reads until the bytes received end a message; false when the peer is gone.
bool read_message(int fd, std::string* buf) {
    buf->clear();
    char tmp[4096];
    while (!ends_message(*buf)) {
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf->append(tmp, static_cast<size_t>(n));
    }
    return true;
}

bool send_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One loop for all connections, as the channel server has one dispatch
// thread; each command is answered with the channel server's reply.
int plain_server_port() {
    static vyr_bench::PingPongServer server(kCommand.size(), channel_server_info().reply);
    return server.port();
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// One client's round trips: the command out, the whole reply back.
void round_trips(benchmark::State& state, int fd, const std::string& reply) {
    std::string buf;
    for (auto _ : state) {
        if (!send_all(fd, kCommand) || !read_message(fd, &buf)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    if (buf != reply && state.error_occurred() == false)
        state.SkipWithError("unexpected reply");
    state.SetItemsProcessed(state.iterations());
}

void BM_ChannelRoundTrip(benchmark::State& state) {
    const ChannelServerInfo& info = channel_server_info();
    int fd = connect_loopback(info.port);
    std::string hello;
    if (fd < 0 || !read_message(fd, &hello) || !send_all(fd, kHello)) {
        state.SkipWithError("cannot connect");
        return;
    }
    round_trips(state, fd, info.reply);
    close(fd);
}

void BM_PlainPingPong(benchmark::State& state) {
    int fd = connect_loopback(plain_server_port());
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    round_trips(state, fd, channel_server_info().reply);
    close(fd);
}

} // namespace

BENCHMARK(BM_ChannelRoundTrip)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PlainPingPong)->Threads(1)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
