// What one peer can do to the real agent's other peers: a peer that pauses or
// trickles in the middle of a message longer than the input buffer, over TCP,
// UNIX sockets and SSL, must not hold the answers to anybody else. The
// figures (the other client's worst round trip) are printed for the record;
// the checks are only that every answer comes while the stall lasts.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/channel_ssl.h"
#include "framework/fd.h"
#include "tests/support/agent_wire.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_framework.h"

namespace {

using vyr_test::kWireGuardMs;
using vyr_test::TempDir;
using vyr_test::WireAgent;

const char kAgentProgram[] = VYR_AGENT_PROGRAM;
const std::string kSslKey = "/etc/vyr/ssl/local.priv";
const std::string kSslCert = "/etc/vyr/ssl/local.cert";

enum class Kind { Tcp, Unix, Ssl };

const char* kind_name(Kind k) { return k == Kind::Tcp ? "TCP" : k == Kind::Unix ? "UNIX" : "SSL"; }

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// /etc is the private overlay of tests/support/isolate.sh: this program may
// write the SSL identity that it and the agent it starts then share.
bool etc_is_private() {
    const char* flag = getenv("VYR_ETC_OVERLAY");
    if (flag == nullptr || std::strcmp(flag, "1") != 0)
        return false;
    std::ifstream in("/proc/self/mountinfo");
    std::string mounts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::regex_search(mounts, std::regex(R"( /etc [^\n]* - overlay [^\n]*vyr-etc-)"));
}

// One connection to the agent, plain or SSL, used by one thread at a time,
// that speaks the framing itself in text mode.
class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
        ERR_clear_error();
    }

    // Connects (for SSL with this program's identity, which the agent shares)
    // and exchanges Hello; false on failure.
    // With `rcvbuf`, the receive buffer is set to it before the connection,
    // so that what this side does not read soon waits in the agent.
    bool open(Kind kind, int port, const std::string& path, int rcvbuf = 0) {
        rcvbuf_ = rcvbuf;
        if (kind == Kind::Unix) {
            fd_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (rcvbuf_ > 0)
                setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof(rcvbuf_));
            sockaddr_un sun{};
            sun.sun_family = AF_UNIX;
            std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
            if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0)
                return false;
        } else {
            if (!connect_tcp(port))
                return false;
        }
        // A broken agent fails the test instead of hanging it.
        timeval tv{kWireGuardMs / 1000, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        if (kind == Kind::Ssl && !start_ssl())
            return false;
        std::vector<std::string> hello;
        return read_message(&hello) && send({"E", "Locator", "Hello", "[]"});
    }

    // Only the TCP connection, no SSL handshake and no Hello.
    bool connect_tcp(int port) {
        fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (rcvbuf_ > 0)
            setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof(rcvbuf_));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    }

    bool start_ssl() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr)
            return false;
        SSL_CTX_use_certificate_file(ctx_, kSslCert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, kSslKey.c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_.get());
        return SSL_connect(ssl_) == 1;
    }

    int fd() const { return fd_.get(); }
    // A pause before each read of the socket: a reader slower than the agent.
    void set_read_pause_us(int us) { read_pause_us_ = us; }

    bool send_raw(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = 0;
            if (ssl_ != nullptr) {
                int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 20));
                n = SSL_write(ssl_, data + done, chunk);
            } else {
                n = ::send(fd_.get(), data + done, size - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_raw(const std::string& s) { return send_raw(s.data(), s.size()); }

    // One message: each field and a zero byte (escape bytes doubled), then the end of message.
    bool send(const std::vector<std::string>& fields) { return send_raw(frame(fields)); }

    static std::string frame(const std::vector<std::string>& fields) {
        std::string wire;
        for (const std::string& f : fields) {
            for (char ch : f) {
                wire += ch;
                if (ch == 3)
                    wire += '\0';
            }
            wire += '\0';
        }
        return wire + "\x03\x01";
    }

    // The next message as fields; false on the end of the stream, a framing
    // error or the guard limit.
    bool read_message(std::vector<std::string>* fields) {
        fields->clear();
        std::string field;
        for (;;) {
            if (pos_ == len_ && !fill())
                return false;
            // Plain bytes are taken in runs.
            size_t run = pos_;
            while (run < len_ && buf_[run] != 0 && buf_[run] != 3) run++;
            field.append(buf_ + pos_, run - pos_);
            pos_ = run;
            if (pos_ == len_)
                continue;
            char ch = buf_[pos_++];
            if (ch == 0) {
                fields->push_back(std::move(field));
                field.clear();
                continue;
            }
            if (pos_ == len_ && !fill())
                return false;
            char code = buf_[pos_++];
            if (code == 0) {
                field += '\x03';
                continue;
            }
            if (code != 1)
                return false;
            if (!field.empty())
                fields->push_back(field);
            return true;
        }
    }

    // Sends a command and reads up to its reply (kind "R" or "N"); the
    // reply's fields, empty when none came.
    std::vector<std::string> command(const std::string& token, const std::string& service, const std::string& name) {
        std::vector<std::string> msg;
        if (!send({"C", token, service, name}))
            return {};
        while (read_message(&msg)) {
            if (msg.size() >= 2 && (msg[0] == "R" || msg[0] == "N") && msg[1] == token)
                return msg;
        }
        return {};
    }

    // Reads raw bytes (plain sockets only) until the end of the stream or
    // the guard limit: each complete message's fields up to its first two
    // go to `heads` (kind and token or service), and `sizes` gets its size.
    // True when the stream ended.
    bool read_to_end(std::vector<std::string>* heads, std::vector<size_t>* sizes) {
        std::string msg;
        const long long end = now_us() + kWireGuardMs * 1000LL;
        std::vector<char> buf(1 << 20);
        bool esc = false;
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (now_us() >= end || poll(&p, 1, kWireGuardMs) <= 0)
                return false;
            ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
            for (ssize_t i = 0; i < n; i++) {
                char ch = buf[static_cast<size_t>(i)];
                if (esc) {
                    esc = false;
                    if (ch == 1) {
                        size_t z1 = msg.find('\0');
                        size_t z2 = z1 == std::string::npos ? z1 : msg.find('\0', z1 + 1);
                        heads->push_back(msg.substr(0, z2));
                        sizes->push_back(msg.size());
                        msg.clear();
                    } else if (msg.size() < 64) {
                        msg += ch == 0 ? '\3' : ch;
                    } else {
                        msg.resize(msg.size() + 1);
                    }
                    continue;
                }
                if (ch == 3) {
                    esc = true;
                } else if (msg.size() < 64) {
                    msg += ch;
                } else {
                    msg.resize(msg.size() + 1);
                }
            }
        }
    }

private:
    bool fill() {
        if (read_pause_us_ > 0)
            usleep(static_cast<useconds_t>(read_pause_us_));
        ssize_t n = 0;
        if (ssl_ != nullptr)
            n = SSL_read(ssl_, buf_, sizeof(buf_));
        else
            n = recv(fd_.get(), buf_, sizeof(buf_), 0);
        if (n <= 0)
            return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }

    Fd fd_;
    int rcvbuf_ = 0;
    int read_pause_us_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    char buf_[65536];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// An agent serving one transport, with what its clients need to reach it.
struct Served {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<WireAgent> agent;
    Kind kind = Kind::Tcp;
    int port = 0;
    std::string path;

    std::unique_ptr<Link> link() {
        auto l = std::make_unique<Link>();
        if (!l->open(kind, port, path))
            return nullptr;
        return l;
    }
};

// Starts the agent on `kind`; false (with a message) when it cannot serve.
bool serve(Kind kind, Served* s, std::vector<std::string> extra = {}) {
    s->kind = kind;
    std::vector<std::string> args = {"-S"};
    if (kind == Kind::Unix) {
        s->dir = std::make_unique<TempDir>();
        s->path = s->dir->path() + "/agent.sock";
        args.push_back("-sUNIX:" + s->path);
    } else {
        args.push_back(std::string("-s") + kind_name(kind) + ":127.0.0.1:0");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    s->agent = std::make_unique<WireAgent>(kAgentProgram, args);
    if (kind == Kind::Unix)
        return !s->agent->properties().empty();
    s->port = s->agent->port();
    return s->port > 0;
}

// Where a test may run the given transport: SSL needs this program's own
// identity under a private /etc, which the agent then shares.
bool transport_ready(Kind kind) {
    if (kind != Kind::Ssl)
        return true;
    if (!etc_is_private())
        return false;
    return access(kSslCert.c_str(), R_OK) == 0 || generate_ssl_certificate() == 0;
}

// Round trips of "Locator getAgentID" on `l` until `stop` holds (at least
// `min_count` of them): false when one is not answered.
template <class Stop> bool round_trips(Link* l, int min_count, Stop stop, long long* worst_us, int* count) {
    for (int i = 0; i < min_count || !stop(); i++) {
        long long t0 = now_us();
        std::vector<std::string> r = l->command("t" + std::to_string(i), "Locator", "getAgentID");
        long long dt = now_us() - t0;
        if (r.size() != 4 || r[0] != "R" || r[2] != "")
            return false;
        if (dt > *worst_us)
            *worst_us = dt;
        (*count)++;
    }
    return true;
}

// Resident memory of a process, in bytes (0 when unknown).
size_t rss_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<size_t>(std::atoll(line.c_str() + 6)) * 1024;
    }
    return 0;
}

// Watches a process's resident memory from a thread of its own: the most
// seen since start.
class RssWatch {
public:
    explicit RssWatch(int pid) : pid_(pid), most_(rss_of(pid)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                size_t r = rss_of(pid_);
                if (r > most_)
                    most_ = r;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~RssWatch() { stop(); }
    size_t stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return most_;
    }

private:
    int pid_;
    std::atomic<size_t> most_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr size_t kMiB = size_t{1} << 20;

// The bound on the agent's memory: under AddressSanitizer freed memory is
// held back in its quarantine, so the figure is only reported there.
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kRssBound = ~size_t{0};
#else
constexpr size_t kRssBound = 100 * kMiB;
#endif

// "Breakpoints add" of a disabled breakpoint whose "Location" is `size` bytes long.
std::vector<std::string> add_big_breakpoint(const std::string& id, size_t size) {
    return {"{\"ID\":\"" + id + "\",\"Enabled\":false,\"Location\":\"" + std::string(size, 'L') + "\"}"};
}

// Sends a command with one argument field and reads up to its reply,
// passing over events; true when the reply has an empty error field.
bool command_ok(Link* l, const std::string& token, const std::string& service, const std::string& name,
                const std::string& arg) {
    if (!l->send({"C", token, service, name, arg}))
        return false;
    std::vector<std::string> msg;
    while (l->read_message(&msg)) {
        if (msg.size() >= 2 && msg[0] == "R" && msg[1] == token)
            return msg.size() >= 3 && msg[2].empty();
    }
    return false;
}

// ---- Output to clients that do not read ----

// One client asks for 256 replies of 1 MiB each and reads none for a while:
// its commands wait once its unsent output passes the soft limit, the
// agent's memory stays bounded, another client is answered throughout, and
// when it reads it gets every reply, in order.
TEST(OutputBound, ClientThatDoesNotReadItsRepliesIsPacedAndLosesNone) {
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> owner = s.link();
    std::unique_ptr<Link> other = s.link();
    auto slow = std::make_unique<Link>();
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(slow->open(Kind::Tcp, s.port, "", 64 << 10));
    ASSERT_TRUE(command_ok(owner.get(), "a1", "Breakpoints", "add", add_big_breakpoint("big", kMiB)[0]));
    // The event of the new breakpoint: taken now, so the count below is the replies'.
    std::vector<std::string> ev;
    ASSERT_TRUE(other->read_message(&ev));
    const size_t idle = rss_of(s.agent->pid());
    RssWatch watch(s.agent->pid());
    const int count = 256;
    std::string cmds;
    for (int i = 0; i < count; i++)
        cmds += Link::frame({"C", std::to_string(i), "Breakpoints", "getProperties", "\"big\""});
    ASSERT_TRUE(slow->send_raw(cmds));
    long long worst = 0;
    int trips = 0;
    long long until = now_us() + 1'000'000;
    EXPECT_TRUE(round_trips(
        other.get(), 20, [&] { return now_us() >= until; }, &worst, &trips));
    const size_t most = watch.stop();
    size_t replies = 0;
    bool in_order = true;
    std::vector<std::string> msg;
    while (replies < static_cast<size_t>(count) && slow->read_message(&msg)) {
        if (msg.size() < 2)
            continue;
        if (msg[0] == "R") {
            in_order = in_order && msg[1] == std::to_string(replies) && msg.size() == 4 && msg[3].size() > kMiB;
            replies++;
        }
    }
    EXPECT_EQ(replies, static_cast<size_t>(count));
    EXPECT_TRUE(in_order);
    EXPECT_LT(most - idle, kRssBound);
    std::printf("[ figures  ] 256 unread 1 MiB replies: agent RSS %.1f MiB at idle, at most %.1f MiB above it; the "
                "other client's worst round trip %.2f ms over %d\n",
                idle / 1048576.0, (most - idle) / 1048576.0, worst / 1000.0, trips);
}

// A client that only stays connected while others add and remove 1 MiB
// breakpoints (each an event of 1 MiB to every client) is closed once its
// unsent events pass the hard limit; the agent's memory stays bounded and
// the clients that read lose nothing.
TEST(OutputBound, ClientThatNeverReadsIsClosedWhileOthersCauseEvents) {
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> owner = s.link();
    std::unique_ptr<Link> other = s.link();
    auto idle_client = std::make_unique<Link>();
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(idle_client->open(Kind::Tcp, s.port, "", 64 << 10));
    const size_t idle = rss_of(s.agent->pid());
    RssWatch watch(s.agent->pid());
    long long worst = 0;
    int trips = 0;
    const int rounds = 80; // 80 MiB of events for the client that does not read
    int events_seen = 0;
    bool ok = true;
    for (int i = 0; i < rounds && ok; i++) {
        std::string id = "b" + std::to_string(i);
        ok = command_ok(owner.get(), "a" + std::to_string(i), "Breakpoints", "add", add_big_breakpoint(id, kMiB)[0]) &&
             command_ok(owner.get(), "r" + std::to_string(i), "Breakpoints", "remove", "[\"" + id + "\"]");
        // The other client reads its events and is answered.
        ok = ok && round_trips(
                       other.get(), 1, [] { return true; }, &worst, &trips);
    }
    EXPECT_TRUE(ok);
    const size_t most = watch.stop();
    std::vector<std::string> heads;
    std::vector<size_t> sizes;
    EXPECT_TRUE(idle_client->read_to_end(&heads, &sizes));
    for (const std::string& h : heads) events_seen += h.rfind(std::string("E\0Breakpoints", 13), 0) == 0;
    // What it got before the close is whole events, then the close itself.
    EXPECT_LT(events_seen, 2 * rounds);
    EXPECT_LT(most - idle, kRssBound);
    std::printf("[ figures  ] client that never reads, 80 MiB of events: agent RSS %.1f MiB at idle, at most %.1f MiB "
                "above it; closed after %d events; the other client's worst round trip %.2f ms\n",
                idle / 1048576.0, (most - idle) / 1048576.0, events_seen, worst / 1000.0);
}

// A 16 MB "Breakpoints add" while 20 clients read: its event goes to every
// one of them whole and in order, held once in the agent rather than copied
// into each client's output.
TEST(OutputBound, LargeEventToTwentyReadersIsHeldOnceAndReachesEveryOneWhole) {
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> owner = s.link();
    ASSERT_NE(owner, nullptr);
    std::vector<std::unique_ptr<Link>> readers;
    for (int i = 0; i < 20; i++) {
        readers.push_back(s.link());
        ASSERT_NE(readers.back(), nullptr);
    }
    const size_t size = 16 * 1000 * 1000;
    const size_t idle = rss_of(s.agent->pid());
    RssWatch watch(s.agent->pid());
    std::vector<int> whole(readers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); i++) {
        threads.emplace_back([&, i] {
            std::vector<std::string> msg;
            while (readers[i]->read_message(&msg)) {
                if (msg.size() >= 4 && msg[0] == "E" && msg[1] == "Breakpoints" && msg[2] == "contextAdded") {
                    whole[i] = msg[3].size() > size && msg[3].find(std::string(1000, 'L')) != std::string::npos;
                    break;
                }
            }
            // The channel still answers, after the event.
            std::vector<std::string> r = readers[i]->command("after", "Locator", "getAgentID");
            whole[i] = whole[i] && r.size() == 4 && r[0] == "R";
        });
    }
    EXPECT_TRUE(command_ok(owner.get(), "1", "Breakpoints", "add", add_big_breakpoint("huge", size)[0]));
    for (std::thread& th : threads) th.join();
    const size_t most = watch.stop();
    for (size_t i = 0; i < readers.size(); i++) EXPECT_TRUE(whole[i]) << "reader " << i;
        // The service keeps the breakpoint and reads its command: a few copies of
        // it, but never one for each reader.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(most - idle, 8 * size);
#endif
    std::printf(
        "[ figures  ] 16 MB Breakpoints add, 20 readers: agent RSS %.1f MiB at idle, at most %.1f MiB above it\n",
        idle / 1048576.0, (most - idle) / 1048576.0);
}

// A 50 MB "Breakpoints add" while 20 clients read slowly: the agent holds
// the command's attribute text once; the event refers to it rather than
// copying it, the location is decoded from it only where it is evaluated,
// there is no copy per reader nor the scratch buffers they were built in,
// and every reader gets the event whole.
TEST(OutputBound, LargeEventToTwentySlowReadersStaysBounded) {
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> owner = s.link();
    ASSERT_NE(owner, nullptr);
    std::vector<std::unique_ptr<Link>> readers;
    for (int i = 0; i < 20; i++) {
        auto l = std::make_unique<Link>();
        ASSERT_TRUE(l->open(Kind::Tcp, s.port, "", 64 << 10));
        l->set_read_pause_us(200);
        readers.push_back(std::move(l));
    }
    const size_t size = 50 * 1000 * 1000;
    const std::string command = Link::frame({"C", "1", "Breakpoints", "add", add_big_breakpoint("huge", size)[0]});
    const size_t idle = rss_of(s.agent->pid());
    RssWatch watch(s.agent->pid());
    std::vector<int> whole(readers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); i++) {
        threads.emplace_back([&, i] {
            std::vector<std::string> msg;
            while (readers[i]->read_message(&msg)) {
                if (msg.size() >= 4 && msg[0] == "E" && msg[1] == "Breakpoints" && msg[2] == "contextAdded") {
                    whole[i] = msg[3].size() > size && msg[3].find(std::string(1000, 'L')) != std::string::npos;
                    break;
                }
            }
        });
    }
    bool replied = owner->send_raw(command);
    std::vector<std::string> msg;
    while (replied && owner->read_message(&msg) && !(msg.size() >= 2 && msg[0] == "R")) {
    }
    EXPECT_TRUE(replied && msg.size() >= 3 && msg[1] == "1" && msg[2].empty());
    for (std::thread& th : threads) th.join();
    const size_t most = watch.stop();
    for (size_t i = 0; i < readers.size(); i++) EXPECT_TRUE(whole[i]) << "reader " << i;
        // The attribute's text and the input buffer the command came through:
        // nothing for a reader, for the event or for the location.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(most - idle, 2 * size);
#endif
    std::printf("[ figures  ] 50 MB Breakpoints add, 20 slow readers: agent RSS %.1f MiB at idle, at most %.1f MiB "
                "above it\n",
                idle / 1048576.0, (most - idle) / 1048576.0);
}

// The reply to a command with argument fields, passing over events; empty
// when none came.
std::vector<std::string> reply_of(Link* l, const std::string& token, const std::string& service,
                                  const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> fields = {"C", token, service, name};
    fields.insert(fields.end(), args.begin(), args.end());
    std::vector<std::string> msg;
    if (!l->send(fields))
        return {};
    while (l->read_message(&msg)) {
        if (msg.size() >= 2 && msg[0] == "R" && msg[1] == token)
            return msg;
    }
    return {};
}

// The Breakpoints events that carry properties or an ID, as "name argument",
// up to and including the first contextRemoved.
bool read_breakpoint_events(Link* l, std::vector<std::string>* events) {
    std::vector<std::string> msg;
    while (l->read_message(&msg)) {
        if (msg.size() != 4 || msg[0] != "E" || msg[1] != "Breakpoints" || msg[2] == "status")
            continue;
        events->push_back(msg[2] + " " + msg[3]);
        if (msg[2] == "contextRemoved")
            return true;
    }
    return false;
}

// A long value goes into the broadcast events by reference to the stored
// attribute, and every client gets exactly the text the owner sent (raw
// control bytes, the framing's escape byte, JSON escapes and UTF-8 inside):
// in contextAdded, in contextChanged after another attribute changed and
// after "enable", in the getProperties reply and in what "set" sends one
// client alone. Two clients read nothing until the value has been replaced
// and the breakpoint removed, so their queued events outlive the attribute
// they came from; they get the same bytes, one of them slowly.
TEST(OutputBound, LongAttributeValuesReachEveryClientByteForByte) {
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> owner = s.link();
    std::unique_ptr<Link> asker = s.link();
    std::unique_ptr<Link> late = s.link();
    std::unique_ptr<Link> reader = s.link();
    auto slow = std::make_unique<Link>();
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(asker, nullptr);
    ASSERT_NE(late, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(slow->open(Kind::Tcp, s.port, "", 64 << 10));
    slow->set_read_pause_us(200);
    const std::string chunk = "abc\x01\x02\x03 \\\" \\\\ \\u0041 \\n \xc3\xa9 x";
    std::string text1 = "\"";
    std::string text2 = "\"";
    while (text1.size() < 300 * 1000) {
        text1 += chunk;
        text2 += chunk + "2";
    }
    text1 += "\"";
    text2 += "\"";
    auto object = [](const char* enabled, const std::string& location, const char* data) {
        return std::string("{\"ID\":\"long\",\"Enabled\":") + enabled + ",\"Location\":" + location +
               ",\"ClientData\":" + data + "}";
    };
    const std::string obj1 = object("false", text1, "1");
    const std::string obj2 = object("false", text1, "2");
    const std::string obj3 = object("true", text1, "2");
    const std::string obj4 = object("false", text2, "3");

    ASSERT_TRUE(command_ok(owner.get(), "1", "Breakpoints", "add", obj1));
    ASSERT_TRUE(command_ok(owner.get(), "2", "Breakpoints", "change", obj2));
    std::vector<std::string> r = reply_of(asker.get(), "p", "Breakpoints", "getProperties", {"\"long\""});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2], "");
    EXPECT_TRUE(r[3] == obj2) << "getProperties differs, " << r[3].size() << " bytes";
    ASSERT_TRUE(command_ok(owner.get(), "3", "Breakpoints", "enable", "[\"long\"]"));
    // "set" tells the setting client alone of the breakpoints of others.
    ASSERT_TRUE(late->send({"C", "s", "Breakpoints", "set", "[]"}));
    std::vector<std::string> msg;
    std::string told;
    while (late->read_message(&msg) && !(msg.size() >= 2 && msg[0] == "R" && msg[1] == "s")) {
        if (msg.size() == 4 && msg[0] == "E" && msg[1] == "Breakpoints" && msg[2] == "contextAdded")
            told = msg[3];
    }
    EXPECT_TRUE(told == "[" + obj3 + "]") << "set's contextAdded differs, " << told.size() << " bytes";
    ASSERT_TRUE(command_ok(owner.get(), "4", "Breakpoints", "change", obj4));
    ASSERT_TRUE(command_ok(owner.get(), "5", "Breakpoints", "remove", "[\"long\"]"));

    const std::vector<std::string> expected = {
        "contextAdded [" + obj1 + "]",   "contextChanged [" + obj2 + "]", "contextChanged [" + obj3 + "]",
        "contextChanged [" + obj4 + "]", "contextRemoved [\"long\"]",
    };
    for (Link* l : {reader.get(), slow.get()}) {
        std::vector<std::string> events;
        EXPECT_TRUE(read_breakpoint_events(l, &events));
        ASSERT_EQ(events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_TRUE(events[i] == expected[i]) << "event " << i << " differs: " << events[i].substr(0, 40);
    }
}

// A child that waits to be debugged, killed and reaped at the end.
class Sleeper {
public:
    Sleeper() {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;) pause();
        }
    }
    ~Sleeper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// One "Memory get" of 1 GiB from a client that reads nothing: its reply
// could not be queued without the channel being closed for unread output, so
// it is refused with an error that says how much can be read at once; the
// agent reads nothing more for it, its memory stays bounded, another client
// is answered, and the channel goes on serving its client.
TEST(OutputBound, MemoryGetOf1GiBIsRefusedWithoutClosingTheChannel) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> owner = s.link();
    std::unique_ptr<Link> other = s.link();
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(other, nullptr);
    const std::string ctx = "\"P" + std::to_string(child.pid()) + "\"";
    ASSERT_TRUE(command_ok(owner.get(), "1", "Processes", "attach", ctx));
    auto slow = std::make_unique<Link>();
    ASSERT_TRUE(slow->open(Kind::Tcp, s.port, "", 64 << 10));
    const size_t idle = rss_of(s.agent->pid());
    RssWatch watch(s.agent->pid());
    ASSERT_TRUE(slow->send({"C", "9", "Memory", "get", ctx, "0", "1", std::to_string(1u << 30), "0"}));
    long long worst = 0;
    int trips = 0;
    long long until = now_us() + 1'500'000;
    EXPECT_TRUE(round_trips(
        other.get(), 20, [&] { return now_us() >= until; }, &worst, &trips));
    const size_t most = watch.stop();
    std::vector<std::string> msg;
    ASSERT_TRUE(slow->read_message(&msg));
    ASSERT_EQ(msg.size(), 5u);
    EXPECT_EQ(msg[0], "R");
    EXPECT_EQ(msg[1], "9");
    EXPECT_EQ(msg[2], "\"\"");
    EXPECT_NE(msg[3].find("\"Code\":4,"), std::string::npos) << msg[3];
    EXPECT_NE(msg[3].find("Reply of 1073741824 bytes is more than the channel can take now"), std::string::npos)
        << msg[3];
    EXPECT_EQ(msg[4], "[]");
    std::vector<std::string> r = slow->command("after", "Locator", "getAgentID");
    EXPECT_TRUE(r.size() == 4 && r[0] == "R" && r[2].empty());
    EXPECT_LT(most - idle, kRssBound);
    std::printf("[ figures  ] 1 GiB Memory get, not read: agent RSS %.1f MiB at idle, at most %.1f MiB above it; the "
                "other client's worst round trip %.2f ms over %d\n",
                idle / 1048576.0, (most - idle) / 1048576.0, worst / 1000.0, trips);
}

// Large gets from a client that reads: what the channel's output can hold is
// answered whole, a larger one is refused with an error, and the channel
// serves on either way.
TEST(OutputBound, LargeMemoryGetsAreAnsweredWholeOrRefusedCleanly) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    Served s;
    ASSERT_TRUE(serve(Kind::Tcp, &s));
    std::unique_ptr<Link> l = s.link();
    ASSERT_NE(l, nullptr);
    const std::string ctx = "\"P" + std::to_string(child.pid()) + "\"";
    ASSERT_TRUE(command_ok(l.get(), "1", "Processes", "attach", ctx));
    struct Case {
        size_t size;
        bool answered;
    };
    const Case cases[] = {{size_t{40} << 20, true}, {size_t{80} << 20, false}, {size_t{1} << 30, false}};
    int token = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string t = std::to_string(token++);
        // Address 0 is not mapped: the data are zeros, with the read error.
        ASSERT_TRUE(l->send({"C", t, "Memory", "get", ctx, "0", "1", std::to_string(c.size), "0"}));
        std::vector<std::string> msg;
        while (l->read_message(&msg) && !(msg.size() >= 2 && msg[0] == "R" && msg[1] == t)) {
        }
        ASSERT_EQ(msg.size(), 5u);
        if (c.answered) {
            EXPECT_EQ(msg[2].size(), (c.size + 2) / 3 * 4 + 2);
            // Zeros only, then the padding.
            EXPECT_EQ(msg[2].find_first_not_of('A', 1), msg[2].find_first_of("=\"", 1));
            EXPECT_EQ(msg[3].find("more than the channel can take"), std::string::npos) << msg[3];
        } else {
            EXPECT_EQ(msg[2], "\"\"");
            EXPECT_NE(msg[3].find("more than the channel can take now; at most"), std::string::npos) << msg[3];
            EXPECT_EQ(msg[4], "[]");
        }
        std::vector<std::string> r = l->command("a" + t, "Locator", "getAgentID");
        EXPECT_TRUE(r.size() == 4 && r[0] == "R" && r[2].empty());
    }
}

// ---- Long messages that pause ----

class LongMessageStall : public ::testing::TestWithParam<Kind> {};

// The slow client sends most of a 20 MB command (more than the 16 MiB input
// buffer), pauses, then trickles a byte every 10 ms; throughout, the other
// client's round trips are all answered. Then it finishes and gets its
// answer, and the other client is still served.
TEST_P(LongMessageStall, OtherClientsAreAnsweredWhileOneStallsInAMessageLongerThanTheBuffer) {
    const Kind kind = GetParam();
    if (!transport_ready(kind))
        GTEST_SKIP() << "SSL needs /etc as a private overlay";
    Served s;
    ASSERT_TRUE(serve(kind, &s));
    std::unique_ptr<Link> slow = s.link();
    std::unique_ptr<Link> other = s.link();
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(other, nullptr);

    const size_t total = 20 * 1000 * 1000;
    static const char kHead[] = "C\0"
                                "1\0"
                                "NoSuchService\0"
                                "cmd\0"
                                "\"";
    const std::string head(kHead, sizeof(kHead) - 1);
    std::string body(total - head.size(), 'x');
    const size_t first = 18 * 1000 * 1000;
    std::atomic<int> phase{0}; // 1: paused after `first` bytes, 2: trickling, 3: sent all
    std::atomic<bool> trickle{false};
    std::atomic<bool> send_ok{true};
    std::thread sender([&] {
        bool ok = slow->send_raw(head) && slow->send_raw(body.data(), first);
        phase = 1;
        while (ok && !trickle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        phase = 2;
        for (size_t i = first; ok && i < first + 60; i++) {
            ok = slow->send_raw(body.data() + i, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ok = ok && slow->send_raw(body.data() + first + 60, body.size() - first - 60) &&
             slow->send_raw(std::string("\"\0\3\1", 4));
        send_ok = ok;
        phase = 3;
    });

    while (phase < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long long worst_pause = 0;
    int n_pause = 0;
    // The agent has the first 18 MB and waits for the rest: a pause of 500 ms.
    long long pause_end = now_us() + 500'000;
    bool ok = round_trips(
        other.get(), 20, [&] { return now_us() >= pause_end; }, &worst_pause, &n_pause);
    EXPECT_TRUE(ok) << "a round trip went unanswered while the other client paused";
    trickle = true;
    long long worst_trickle = 0;
    int n_trickle = 0;
    ok = round_trips(
        other.get(), 20, [&] { return phase >= 3; }, &worst_trickle, &n_trickle);
    EXPECT_TRUE(ok) << "a round trip went unanswered while the other client trickled";
    sender.join();
    ASSERT_TRUE(send_ok);

    std::vector<std::string> reply;
    ASSERT_TRUE(slow->read_message(&reply));
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], "N");
    EXPECT_EQ(reply[1], "1");
    long long worst_after = 0;
    int n_after = 0;
    EXPECT_TRUE(round_trips(
        other.get(), 5, [] { return true; }, &worst_after, &n_after));
    std::printf("[ figures  ] %s: worst getAgentID round trip %.2f ms over %d while paused, %.2f ms over %d while "
                "trickling\n",
                kind_name(kind), worst_pause / 1000.0, n_pause, worst_trickle / 1000.0, n_trickle);
}

INSTANTIATE_TEST_SUITE_P(Transports, LongMessageStall, ::testing::Values(Kind::Tcp, Kind::Unix, Kind::Ssl),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(kind_name(info.param)); });

} // namespace
