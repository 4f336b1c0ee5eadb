// Round trips of a small command ("Locator getAgentID") over an SSL channel
// beside the same over a plain TCP channel, in one run: an in-process agent
// side serves both on its own dispatch thread, and each benchmark thread is
// a client that sends the command and reads the whole reply, blocking.
//
// The program puts a private overlay over /etc before anything else (it must
// run as root, inside a private network namespace:
// `../shared/tools/isolated build/bench/ssl_bench`), so the key and
// certificate it generates under /etc/vyr never reach the real /etc.
#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench/support/agent_id_server.h"
#include "framework/channel.h"
#include "framework/channel_ssl.h"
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

// ---- /etc made private ----

// A mount namespace of our own in which /etc is an overlay whose changes
// live in a detached tmpfs. False (with a message) when that cannot be done.
bool private_etc() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace");
        return false;
    }
    char dir[] = "/tmp/vyr-etc-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return false;
    std::string d = dir;
    std::string opts = "lowerdir=/etc,upperdir=" + d + "/upper,workdir=" + d + "/work";
    bool ok = mount("tmpfs", dir, "tmpfs", 0, "mode=0700") == 0 && mkdir((d + "/upper").c_str(), 0755) == 0 &&
              mkdir((d + "/work").c_str(), 0755) == 0 && mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
    if (!ok)
        std::perror("overlay over /etc");
    umount2(dir, MNT_DETACH);
    rmdir(dir);
    return ok;
}

// ---- The agent side, on its own dispatch thread ----

struct Servers {
    int tcp_port;
    int ssl_port;
    std::string reply; // what a getAgentID reply looks like on the wire
};

Servers start_servers() {
    vyr_bench::AgentIdServers s = vyr_bench::start_agent_id_servers({"TCP", "SSL"});
    return {s.ports.at(0), s.ports.at(1), s.reply};
}

const Servers& servers() {
    static Servers s = start_servers();
    return s;
}

// ---- Clients ----

bool ends_message(const std::string& s) { return s.size() >= 2 && s[s.size() - 2] == 3 && s[s.size() - 1] == 1; }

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

// A blocking client connection, plain or SSL.
class Conn {
public:
    Conn(int port, SSL_CTX* ctx) : fd_(connect_loopback(port)) {
        if (fd_ < 0 || ctx == nullptr)
            return;
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            ERR_print_errors_fp(stderr);
            close(fd_);
            fd_ = -1;
        }
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send_all(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done))
                                        : send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0 && ssl_ == nullptr && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the bytes received end a message; false when the peer is gone.
    bool read_message(std::string* buf) {
        buf->clear();
        char tmp[4096];
        while (!ends_message(*buf)) {
            ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof(tmp)) : recv(fd_, tmp, sizeof(tmp), 0);
            if (n < 0 && ssl_ == nullptr && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buf->append(tmp, static_cast<size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

// The client context: this host's own key and certificate, which the agent
// side trusts as one of the certificate files of its SSL directory.
SSL_CTX* client_context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr || SSL_CTX_use_certificate_file(c, "/etc/vyr/ssl/local.cert", SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(c, "/etc/vyr/ssl/local.priv", SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            std::abort();
        }
        return c;
    }();
    return ctx;
}

void round_trips(benchmark::State& state, int port, SSL_CTX* ctx) {
    const Servers& s = servers();
    Conn conn(port, ctx);
    std::string buf;
    if (!conn.ok() || !conn.read_message(&buf) || !conn.send_all(kHello)) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        if (!conn.send_all(kCommand) || !conn.read_message(&buf)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    if (buf != s.reply && !state.error_occurred())
        state.SkipWithError("unexpected reply");
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpChannelRoundTrip(benchmark::State& state) { round_trips(state, servers().tcp_port, nullptr); }
void BM_SslChannelRoundTrip(benchmark::State& state) { round_trips(state, servers().ssl_port, client_context()); }

} // namespace

BENCHMARK(BM_TcpChannelRoundTrip)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SslChannelRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

int main(int argc, char** argv) {
    // Before any thread exists: a mount namespace is per process.
    if (!private_etc())
        return 1;
    if (generate_ssl_certificate() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
