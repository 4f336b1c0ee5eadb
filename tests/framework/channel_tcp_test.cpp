// Socket channels, servers and connections over 127.0.0.1 and UNIX sockets,
// driven by the real event loop and worker threads: the Hello and command
// exchange, exact wire bytes, the close sequence and its drain, flow control
// and flush batching, port fall-back, the UNIX path rules, registry peers,
// malformed input, long messages that stall, and many connections at once.
#include "framework/channel_tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/channel.h"
#include "framework/channel_tcp_internal.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

inline constexpr char kTest[] = "Test";
inline constexpr char kEcho[] = "echo";
inline constexpr char kFail[] = "fail";
inline constexpr char kBye[] = "bye";
inline constexpr char kTick[] = "tick";
inline constexpr char kHeld[] = "test holds the channel";

// ---- Small owners ----

// A directory under /tmp, removed with the files the test made in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vyr-tcp-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
    }
    ~TempDir() {
        for (const std::string& f : files_) unlink(f.c_str());
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    // A path in the directory, removed at the end.
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// ---- Running the loop ----

// Runs the event loop until `done` holds; the bound only keeps a broken test
// from hanging.
bool run_until(const std::function<bool()>& done) { return test_run_until(done, 60'000); }

// Runs one event on the dispatch thread from inside the loop.
void run_in_loop(const std::function<void()>& fn) {
    struct Job {
        const std::function<void()>* fn;
        bool ran;
    } job{&fn, false};
    post_event(
        [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            (*j->fn)();
            j->ran = true;
        },
        &job);
    ASSERT_TRUE(run_until([&] { return job.ran; }));
}

int count_channels() {
    int n = 0;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) n++;
    return n;
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
        ssize_t n = pread(fd, buf, sizeof(buf), off);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
}

int count_servers() {
    int n = 0;
    for (LINK* l = channel_server_root.next; l != &channel_server_root; l = l->next) n++;
    return n;
}

// ---- Wire texts ----

std::string bytes(const char* s, size_t n) { return std::string(s, n); }
#define WIRE(lit) bytes(lit, sizeof(lit) - 1)

const std::string kEom = WIRE("\3\1");
const std::string kEos = WIRE("\3\2");

// One framed message (text mode): each field and a zero byte, then the end of message.
std::string frame(std::initializer_list<std::string> fields) {
    std::string out;
    for (const std::string& f : fields) {
        for (char ch : f) {
            out += ch;
            if (ch == 3)
                out += '\0';
        }
        out += '\0';
    }
    out.append(kEom);
    return out;
}

const std::string kPeerHello = frame({"E", "Locator", "Hello", "[]"});
const std::string kZeroCopyHello = frame({"E", "Locator", "Hello", "[\"ZeroCopy\"]"});
const std::string kServerHello = frame({"E", "Locator", "Hello", "[\"ZeroCopy\",\"Test\"]"});

std::string echo_command(const std::string& token, const std::string& text) {
    return frame({"C", token, kTest, kEcho, "\"" + text + "\""});
}

std::string echo_reply(const std::string& token, const std::string& text) {
    return frame({"R", token, "", "\"" + text + "\""});
}

// ---- A raw peer: a plain socket driven by the test ----

class RawPeer {
public:
    // With `rcvbuf`, the socket's receive buffer is set to it before the
    // connection, so that what the peer does not read soon waits on the
    // sending side.
    static RawPeer tcp(int port, int rcvbuf = 0) {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (rcvbuf > 0)
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0)
            fd.reset();
        return RawPeer(std::move(fd));
    }
    static RawPeer unix_socket(const std::string& path) {
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, path.data(), path.size());
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) < 0)
            fd.reset();
        return RawPeer(std::move(fd));
    }

    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }

    void send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd_.get(), s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Takes whatever has arrived, without waiting.
    void pump() {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                data_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                eof_ = true;
            return;
        }
    }
    bool wait_for(const std::string& s) {
        return run_until([&] {
            pump();
            return data_.find(s) != std::string::npos;
        });
    }
    bool wait_eof() {
        return run_until([&] {
            pump();
            return eof_;
        });
    }
    // The bytes received so far, which are then forgotten.
    std::string take() {
        std::string s;
        s.swap(data_);
        return s;
    }
    const std::string& data() const { return data_; }
    bool eof() const { return eof_; }
    void close_now() { fd_.reset(); }

private:
    explicit RawPeer(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    std::string data_;
    bool eof_ = false;
};

// ---- The server side's services ----

struct LocFree {
    void operator()(void* p) const { loc_free(p); }
};

void write_reply_head(Channel* c, const char* token) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
}

void command_echo(const char* token, Channel* c) {
    std::unique_ptr<char, LocFree> text(json_read_alloc_string(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    json_write_string(&c->out, text.get());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

int fail_code = ERR_INV_NUMBER;

void command_fail(const char*, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    exception(fail_code);
}

void command_bye(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    write_stream(&c->out, MARKER_EOM);
    channel_close(c);
}

// The test's hold on the channels its servers accepted.
std::vector<ChannelRef>* accepted = nullptr;
Protocol* server_protocol = nullptr;

void on_new_conn(ChannelServer*, Channel* c) {
    protocol_reference(server_protocol);
    c->protocol = server_protocol;
    accepted->emplace_back(c, kHeld);
    channel_start(c);
}

void close_all_servers() {
    while (!list_is_empty(&channel_server_root)) {
        ChannelServer* s = VYR_CONTAINER_OF(channel_server_root.next, ChannelServer, servlink);
        s->close(s);
    }
}

// A peer for a server or a connection: "TransportName" and the given properties.
PeerServerPtr make_peer(const char* transport, std::initializer_list<std::pair<const char*, std::string>> props) {
    PeerServerPtr ps(peer_server_alloc());
    if (transport != nullptr)
        peer_server_addprop(ps.get(), loc_strdup(PEER_PROP_TRANSPORT_NAME), loc_strdup(transport));
    for (const auto& [name, value] : props) peer_server_addprop(ps.get(), loc_strdup(name), loc_strdup(value.c_str()));
    return ps;
}

// The channel's record, checked to be a socket channel.
ChannelTCP* record(Channel* c) {
    ChannelTCP* ch = channel_tcp_of(c);
    EXPECT_NE(ch, nullptr);
    return ch;
}

// A socket that listens on 127.0.0.1 at a port the system picked (or `port`).
Fd listen_on(int port, int* real_port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0 || listen(fd.get(), 16) < 0)
        return Fd();
    socklen_t len = sizeof(sin);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    if (real_port != nullptr)
        *real_port = ntohs(sin.sin_port);
    return fd;
}

// Where a transport's server is and how a raw peer reaches it.
enum class Transport { Tcp, Unix };

struct Endpoint {
    Transport transport;
    int port;         // TCP
    std::string path; // UNIX
};

RawPeer connect_raw(const Endpoint& ep) {
    return ep.transport == Transport::Tcp ? RawPeer::tcp(ep.port) : RawPeer::unix_socket(ep.path);
}

class ChannelTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        ini_channel_tcp();
        // A channel whose ends both closed must go at once: were it left to
        // the drain deadline, the test would fail rather than merely wait.
        ChannelTcpTestHooks h{};
        h.close_drain_us = 3600'000'000;
        channel_tcp_set_test_hooks(&h);
        accepted = &accepted_;
        server_protocol = protocol_alloc();
        add_command_handler(server_protocol, kTest, kEcho, command_echo);
        add_command_handler(server_protocol, kTest, kFail, command_fail);
        add_command_handler(server_protocol, kTest, kBye, command_bye);
        fail_code = ERR_INV_NUMBER;
    }

    void TearDown() override {
        close_all_servers();
        for (ChannelRef& r : accepted_) {
            if (r && !is_channel_closed(r.get()))
                channel_close(r.get());
        }
        accepted_.clear();
        for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
            Channel* c = VYR_CONTAINER_OF(l, Channel, chanlink);
            if (!is_channel_closed(c))
                channel_close(c);
        }
        // Every channel must go once both ends closed: none may be held by a
        // leaked reference.
        EXPECT_TRUE(run_until([] { return count_channels() == 0; })) << count_channels() << " channels left";
        protocol_release(server_protocol);
        server_protocol = nullptr;
        channel_tcp_set_test_hooks(nullptr);
    }

    // A listening server of the transport with the accepting callback.
    Endpoint start_server(Transport t) {
        Endpoint ep{t, 0, ""};
        PeerServerPtr ps;
        if (t == Transport::Tcp) {
            ps = make_peer("TCP", {{PEER_PROP_HOST, "127.0.0.1"}, {PEER_PROP_PORT, "0"}});
        } else {
            ep.path = dir_.file("sock");
            ps = make_peer("UNIX", {{PEER_PROP_HOST, ep.path}});
        }
        PeerServer* raw = ps.get();
        ChannelServer* s = channel_server(raw);
        EXPECT_NE(s, nullptr) << errno_to_str(errno);
        if (s == nullptr)
            return ep;
        ps.release();
        s->new_conn = on_new_conn;
        if (t == Transport::Tcp)
            ep.port = std::atoi(peer_server_getprop(s->ps, PEER_PROP_PORT, "0"));
        return ep;
    }

    // A raw peer whose Hello has been exchanged with a server channel.
    RawPeer connect_and_hello(const Endpoint& ep) {
        RawPeer peer = connect_raw(ep);
        EXPECT_TRUE(peer.ok());
        EXPECT_TRUE(peer.wait_for(kServerHello));
        peer.take();
        peer.send(kPeerHello);
        return peer;
    }

    // The server channel accepted last, once it is Connected.
    Channel* last_accepted_connected() {
        EXPECT_TRUE(run_until([&] { return !accepted_.empty() && accepted_.back()->state == ChannelStateConnected; }));
        return accepted_.empty() ? nullptr : accepted_.back().get();
    }

    std::vector<ChannelRef> accepted_;
    TempDir dir_;
};

struct TransportCase {
    const char* name;
    Transport transport;
};

const TransportCase kTransports[] = {
    {"TCP", Transport::Tcp},
    {"UNIX", Transport::Unix},
};

// ---- The exchange on the wire ----

TEST_F(ChannelTcpTest, WireExchangeOfHelloCommandsAndRefusals) {
    for (const TransportCase& tc : kTransports) {
        SCOPED_TRACE(tc.name);
        Endpoint ep = start_server(tc.transport);
        RawPeer peer = connect_raw(ep);
        ASSERT_TRUE(peer.ok());
        // The server speaks first, with its Hello and nothing else.
        ASSERT_TRUE(peer.wait_for(kServerHello));
        EXPECT_EQ(peer.take(), kServerHello);

        // A command before our Hello is refused.
        peer.send(echo_command("1", "early"));
        ASSERT_TRUE(peer.wait_for(kEom));
        EXPECT_EQ(peer.take(), frame({"N", "1"}));

        peer.send(kPeerHello);
        // Two commands in one write: each gets its own reply, in order. The
        // byte 3 in a token travels escaped both ways.
        peer.send(echo_command("2", "hi") + echo_command("t\3", "x"));
        std::string expected = echo_reply("2", "hi") + echo_reply("t\3", "x");
        ASSERT_TRUE(peer.wait_for(expected));
        EXPECT_EQ(peer.take(), expected);

        // An unknown command is answered "N" with its token.
        peer.send(frame({"C", "4", kTest, "nosuch"}));
        ASSERT_TRUE(peer.wait_for(kEom));
        EXPECT_EQ(peer.take(), frame({"N", "4"}));

        Channel* c = accepted_.back().get();
        EXPECT_EQ(c->incoming, 1);
        if (tc.transport == Transport::Unix) {
            EXPECT_STREQ(c->peer_name, ("UNIX:" + ep.path).c_str());
        } else {
            EXPECT_EQ(std::string(c->peer_name).rfind("TCP:127.0.0.1:", 0), 0u) << c->peer_name;
        }
        peer.close_now();
        accepted_.clear();
        ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
        close_all_servers();
    }
}

// ---- Channels in both roles inside one process ----

struct ClientState {
    Protocol* protocol = nullptr;
    Channel* c = nullptr;
    int connect_error = -1;
    bool connected = false;
    int reply_error = -1;
    std::string reply;
};

void client_reply(Channel* c, void* arg, int error) {
    auto* st = static_cast<ClientState*>(arg);
    st->reply_error = error;
    if (error != 0)
        return;
    st->reply_error = read_errno(&c->inp);
    std::unique_ptr<char, LocFree> text(json_read_alloc_string(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    st->reply = text.get();
}

void client_connected(Channel* c) {
    auto* st = static_cast<ClientState*>(c->client_data);
    st->connected = true;
    protocol_send_command(c, kTest, kEcho, client_reply, st);
    json_write_string(&c->out, "ping");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void client_connect_done(void* arg, int error, Channel* c) {
    auto* st = static_cast<ClientState*>(arg);
    st->connect_error = error;
    if (c == nullptr)
        return;
    st->c = c;
    c->client_data = st;
    protocol_reference(st->protocol);
    c->protocol = st->protocol;
    c->connected = client_connected;
    channel_start(c);
}

TEST_F(ChannelTcpTest, ServerAndClientChannelsExchangeAndCloseTogether) {
    for (const TransportCase& tc : kTransports) {
        SCOPED_TRACE(tc.name);
        Endpoint ep = start_server(tc.transport);
        ClientState st;
        st.protocol = protocol_alloc();
        PeerServerPtr ps =
            tc.transport == Transport::Tcp
                ? make_peer("TCP", {{PEER_PROP_HOST, "127.0.0.1"}, {PEER_PROP_PORT, std::to_string(ep.port)}})
                : make_peer("UNIX", {{PEER_PROP_HOST, ep.path}});
        channel_connect(ps.get(), client_connect_done, &st);
        ASSERT_TRUE(run_until([&] { return st.reply_error >= 0 || st.connect_error > 0; }));
        ASSERT_EQ(st.connect_error, 0) << errno_to_str(st.connect_error);
        EXPECT_TRUE(st.connected);
        EXPECT_EQ(st.reply_error, 0);
        EXPECT_EQ(st.reply, "ping");
        EXPECT_EQ(st.c->incoming, 0);
        std::string expected_name =
            tc.transport == Transport::Tcp ? "TCP:127.0.0.1:" + std::to_string(ep.port) : "UNIX:" + ep.path;
        EXPECT_EQ(std::string(st.c->peer_name), expected_name);
        EXPECT_EQ(count_channels(), 2);

        // Our close reaches the server channel as the end of the stream; it
        // closes too, and both go once each has seen the other's end.
        channel_close(st.c);
        accepted_.clear();
        EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
        protocol_release(st.protocol);
        close_all_servers();
    }
}

// ---- Closing ----

TEST_F(ChannelTcpTest, CloseSendsEndOfStreamAndWaitsForThePeer) {
    for (const TransportCase& tc : kTransports) {
        SCOPED_TRACE(tc.name);
        Endpoint ep = start_server(tc.transport);
        RawPeer peer = connect_and_hello(ep);
        peer.send(frame({"C", "7", kTest, kBye}));
        // The reply, then end of stream, an empty error field, end of message,
        // and the sending side shut.
        std::string expected = frame({"R", "7", ""}) + kEos + std::string(1, '\0') + kEom;
        ASSERT_TRUE(peer.wait_eof());
        EXPECT_EQ(peer.take(), expected);

        // The channel lives on while the peer keeps its side open, and what
        // the peer still sends is read and dropped.
        Channel* c = accepted_.back().get();
        EXPECT_TRUE(is_channel_closed(c));
        accepted_.clear();
        peer.send(echo_command("8", "late") + std::string(100000, 'x'));
        run_in_loop([] {});
        EXPECT_EQ(count_channels(), 1);
        peer.close_now();
        EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
        close_all_servers();
    }
}

TEST_F(ChannelTcpTest, PeerThatKeepsSendingAfterOurCloseIsDrained) {
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer peer = connect_and_hello(ep);
    Channel* c = last_accepted_connected();
    ASSERT_NE(c, nullptr);
    channel_close(c);
    accepted_.clear();
    ASSERT_TRUE(peer.wait_eof());
    // Far more than the socket buffers hold: the send finishes only because
    // the closed channel goes on reading.
    std::atomic<bool> sent{false};
    std::string junk(8 << 20, 'j');
    std::thread sender([&] {
        peer.send(junk);
        sent = true;
    });
    bool finished = run_until([&] { return sent.load(); });
    if (!finished)
        shutdown(peer.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(count_channels(), 1);
    peer.close_now();
    EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
}

struct DrainCase {
    const char* name;
    size_t unread_output; // bytes we send that the peer never reads
    bool half_close;      // the peer shuts its sending side
};

TEST_F(ChannelTcpTest, PeerThatNeverClosesOrReadsDoesNotHoldTheChannel) {
    const DrainCase cases[] = {
        {"peer stays open and silent", 0, false},
        {"peer neither reads nor closes", 32 << 20, false},
        {"peer half-closes and does not read", 32 << 20, true},
    };
    ChannelTcpTestHooks h{};
    h.close_drain_us = 100'000;
    channel_tcp_set_test_hooks(&h);
    Endpoint ep = start_server(Transport::Tcp);
    for (const DrainCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawPeer peer = connect_and_hello(ep);
        Channel* c = last_accepted_connected();
        ASSERT_NE(c, nullptr);
        if (tc.unread_output > 0) {
            // Far more than the socket buffers hold.
            std::string chunk(65536, 'o');
            write_stringz(&c->out, "E");
            write_stringz(&c->out, kTest);
            write_stringz(&c->out, "big");
            for (size_t n = 0; n < tc.unread_output; n += chunk.size())
                write_block_stream(&c->out, chunk.data(), chunk.size());
            write_stream(&c->out, 0);
            write_stream(&c->out, MARKER_EOM);
        }
        channel_close(c);
        accepted_.clear();
        if (tc.half_close)
            shutdown(peer.fd(), SHUT_WR);
        // The peer keeps its socket: the channel goes all the same.
        EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
    }
}

struct ErrorCase {
    const char* name;
    std::function<void()> raise;
    const char* expect_in_object;
};

TEST_F(ChannelTcpTest, HandlerExceptionClosesTheChannelWithItsError) {
    const ErrorCase cases[] = {
        {"framework code", [] { fail_code = ERR_INV_NUMBER; }, "\"Code\":20"},
        {"system code", [] { fail_code = EPERM; }, "\"AltCode\":1"},
    };
    Endpoint ep = start_server(Transport::Tcp);
    for (const ErrorCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.raise();
        RawPeer peer = connect_and_hello(ep);
        peer.send(frame({"C", "9", kTest, kFail}));
        ASSERT_TRUE(peer.wait_eof());
        std::string got = peer.take();
        ASSERT_EQ(got.rfind(kEos + "{", 0), 0u) << got;
        EXPECT_NE(got.find(tc.expect_in_object), std::string::npos) << got;
        EXPECT_EQ(got.substr(got.size() - 3), std::string(1, '\0') + kEom);
        peer.close_now();
        accepted_.clear();
        ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
    }
}

// ---- Malformed input closes that channel only ----

std::string random_then_invalid_escape() {
    std::mt19937 gen(1534);
    std::string s;
    for (int i = 0; i < 3000; i++) s += static_cast<char>(gen() & 0xff);
    return s + WIRE("\3\x07");
}

struct BadInput {
    const char* name;
    std::string bytes;
    bool with_hello;
};

TEST_F(ChannelTcpTest, MalformedInputClosesOnlyItsChannel) {
    const BadInput cases[] = {
        {"random bytes", random_then_invalid_escape(), false},
        {"invalid escape",
         WIRE("C\0"
              "1\0"
              "\3\x09"),
         true},
        {"kind of two characters", frame({"XY", "1"}), true},
        {"unknown kind", frame({"Q"}), true},
        {"field cut by the end of message",
         WIRE("C\0"
              "1\0"
              "Te\3\1"),
         true},
        {"hello that is no list", frame({"E", "Locator", "Hello", "{}"}), false},
        {"hello with a bad string", frame({"E", "Locator", "Hello", "[\"a\\q\"]"}), false},
        {"reply with a token never sent", frame({"R", "77", ""}), true},
        {"bad flow control", frame({"F", "1x"}), true},
        {"block size that overflows", WIRE("\3\3\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), true},
    };
    for (Transport t : {Transport::Tcp, Transport::Unix}) {
        Endpoint ep = start_server(t);
        RawPeer good = connect_and_hello(ep);
        for (const BadInput& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (t == Transport::Tcp ? " over TCP" : " over UNIX"));
            RawPeer bad = connect_raw(ep);
            ASSERT_TRUE(bad.wait_for(kServerHello));
            bad.take();
            bad.send((tc.with_hello ? kPeerHello : std::string()) + tc.bytes);
            // The bad channel ends its stream and shuts its side.
            ASSERT_TRUE(bad.wait_eof());
            EXPECT_NE(bad.data().find(kEos), std::string::npos);
            // The other channel is still served.
            good.send(echo_command("5", "still here"));
            ASSERT_TRUE(good.wait_for(echo_reply("5", "still here")));
            good.take();
        }
        good.close_now();
        accepted_.clear();
        ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
        close_all_servers();
    }
}

// ---- Long messages ----

// A message longer than the largest input buffer waits, spooled, until it is
// complete: its sender pausing in the middle holds no other channel, and the
// message is then handled whole.
TEST_F(ChannelTcpTest, LongMessageThatStallsHalfwayHoldsNoOtherChannel) {
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer good = connect_and_hello(ep);
    RawPeer slow = connect_and_hello(ep);
    std::string text(17 << 20, 'a');
    for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('b' + i % 20);
    std::string cmd = echo_command("1", text);
    const size_t first = 16 << 20 | 12345;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        slow.send(cmd.substr(0, first));
        sent = true;
    });
    bool in = run_until([&] { return sent.load(); });
    if (!in)
        shutdown(slow.fd(), SHUT_RDWR);
    ASSERT_TRUE(in);
    // The first part is in and the rest does not come: the good channel is
    // served meanwhile, every time.
    for (int i = 0; i < 5; i++) {
        std::string token = "g" + std::to_string(i);
        good.send(echo_command(token, "alive"));
        EXPECT_TRUE(good.wait_for(echo_reply(token, "alive")));
        good.take();
    }
    sender.join();
    EXPECT_FALSE(slow.eof());
    std::thread rest([&] { slow.send(cmd.substr(first)); });
    bool got = run_until([&] {
        slow.pump();
        return slow.data().find(kEom) != std::string::npos;
    });
    if (!got)
        shutdown(slow.fd(), SHUT_RDWR);
    rest.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(slow.data() == echo_reply("1", text));
}

TEST_F(ChannelTcpTest, LongMessageThatArrivesWholeIsHandled) {
    Endpoint ep = start_server(Transport::Unix);
    RawPeer peer = connect_and_hello(ep);
    std::string text(17 << 20, 'b');
    std::string cmd = echo_command("3", text);
    std::thread sender([&] { peer.send(cmd); });
    bool got = run_until([&] {
        peer.pump();
        return peer.data().size() >= text.size() + 8;
    });
    if (!got)
        shutdown(peer.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(got);
    ASSERT_TRUE(peer.wait_for(kEom));
    // The peer listed no ZeroCopy: the reply comes back as text.
    EXPECT_TRUE(peer.data() == echo_reply("3", text));
}

// ---- Bounded output ----

// A peer that sends many commands and reads none of the replies is paced:
// past the soft limit its commands wait, so the queue stays near the limit;
// once it reads, every reply comes, in order, none lost.
TEST_F(ChannelTcpTest, PeerThatDoesNotReadItsRepliesIsPacedAndLosesNone) {
    ChannelTcpTestHooks h{};
    h.out_soft_limit = 64 << 10;
    h.out_hard_limit = 4 << 20;
    channel_tcp_set_test_hooks(&h);
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer good = connect_and_hello(ep);
    RawPeer slow = RawPeer::tcp(ep.port, 64 << 10);
    ASSERT_TRUE(slow.wait_for(kServerHello));
    slow.take();
    slow.send(kPeerHello);
    Channel* c = last_accepted_connected();
    const std::string text(16 << 10, 'r');
    // 10 MB of replies: more than the sockets hold, far over the soft limit.
    const int count = 600;
    std::string expected;
    std::string commands;
    for (int i = 0; i < count; i++) {
        commands += echo_command(std::to_string(i), text);
        expected += echo_reply(std::to_string(i), text);
    }
    std::thread sender([&] { slow.send(commands); });
    size_t most = 0;
    int paused_seen = 0;
    // A while of not reading, until the commands have waited a few times:
    // the queue never grows past the soft limit by more than a reply or two,
    // and the other peer is served meanwhile.
    for (int i = 0; i < 5000 && paused_seen < 20; i++) {
        paused_seen += record(c)->input_paused;
        std::string token = "g" + std::to_string(i);
        good.send(echo_command(token, "alive"));
        EXPECT_TRUE(good.wait_for(echo_reply(token, "alive")));
        good.take();
        most = std::max(most, record(c)->out_unsent);
    }
    EXPECT_EQ(paused_seen, 20);
    EXPECT_LE(most, h.out_soft_limit + 2 * (text.size() + 64) + 2 * OUTPUT_BUFFER_SIZE);
    bool got = run_until([&] {
        slow.pump();
        return slow.data().size() >= expected.size();
    });
    if (!got)
        shutdown(slow.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(slow.data() == expected);
    EXPECT_FALSE(slow.eof());
}

// Output that others cause (events) on a peer that never reads is cut at
// the hard limit: the channel is closed with a log line naming the peer, and
// the other peer keeps everything.
TEST_F(ChannelTcpTest, PeerThatNeverReadsIsClosedAtTheHardLimit) {
    ChannelTcpTestHooks h{};
    h.out_soft_limit = 64 << 10;
    h.out_hard_limit = 1 << 20;
    channel_tcp_set_test_hooks(&h);
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer reader = connect_and_hello(ep);
    Channel* rc = last_accepted_connected();
    RawPeer idle = RawPeer::tcp(ep.port, 64 << 10);
    ASSERT_TRUE(idle.wait_for(kServerHello));
    idle.take();
    idle.send(kPeerHello);
    Channel* ic = last_accepted_connected();
    std::string peer_name = ic->peer_name;
    CapturedLog log(LOG_ALWAYS);
    const std::string pad(16000, 'e');
    std::string expected;
    int sent = 0;
    // Events in steps, each to both channels, until the idle one is closed;
    // the reader takes each step's before the next.
    while (sent < 1000 && !is_channel_closed(ic)) {
        run_in_loop([&] {
            for (int i = 0; i < 10; i++, sent++) {
                for (Channel* c : {rc, ic}) {
                    if (is_channel_closed(c))
                        continue;
                    write_stringz(&c->out, "E");
                    write_stringz(&c->out, kTest);
                    write_stringz(&c->out, kTick);
                    json_write_string(&c->out, (std::to_string(sent) + pad).c_str());
                    write_stream(&c->out, 0);
                    write_stream(&c->out, MARKER_EOM);
                }
                expected += frame({"E", kTest, kTick, "\"" + std::to_string(sent) + pad + "\""});
            }
        });
        ASSERT_TRUE(run_until([&] {
            reader.pump();
            return reader.data().size() >= expected.size();
        }));
    }
    EXPECT_TRUE(is_channel_closed(ic));
    EXPECT_LT(sent, 1000);
    EXPECT_FALSE(is_channel_closed(rc));
    EXPECT_TRUE(reader.take() == expected);
    EXPECT_TRUE(idle.wait_eof());
    bool named = false;
    for (const std::string& line : log.lines())
        named = named || line.find("Peer " + peer_name + " does not read") != std::string::npos;
    EXPECT_TRUE(named) << peer_name;
}

// ---- Connections that never finish their start ----

// Accepted connections that have not exchanged Hello within the start limit
// are cut, whatever they sent meanwhile; one that finished its start stays.
TEST_F(ChannelTcpTest, AcceptedConnectionsThatDoNotFinishTheirStartAreCut) {
    ChannelTcpTestHooks h{};
    h.start_limit_us = 300'000;
    channel_tcp_set_test_hooks(&h);
    for (Transport t : {Transport::Tcp, Transport::Unix}) {
        SCOPED_TRACE(t == Transport::Tcp ? "TCP" : "UNIX");
        Endpoint ep = start_server(t);
        RawPeer good = connect_and_hello(ep);
        struct Case {
            const char* name;
            std::string sends;
        };
        const Case cases[] = {
            {"sends nothing", ""},
            {"sends half a Hello", kPeerHello.substr(0, 10)},
            {"sends a command but no Hello", echo_command("1", "early")},
        };
        std::vector<RawPeer> idle;
        for (const Case& c : cases) {
            idle.push_back(connect_raw(ep));
            ASSERT_TRUE(idle.back().ok());
            idle.back().send(c.sends);
        }
        for (size_t i = 0; i < idle.size(); i++) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_TRUE(idle[i].wait_eof());
        }
        // The started channel is served after the limit has passed.
        good.send(echo_command("2", "still here"));
        EXPECT_TRUE(good.wait_for(echo_reply("2", "still here")));
        EXPECT_FALSE(good.eof());
        good.close_now();
        idle.clear();
        accepted_.clear();
        ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
        close_all_servers();
    }
}

// ---- Flow control and flushing ----

struct DelayCase {
    int level;
    uint64_t us;
};

TEST(ChannelTcpCongestion, DelayGrowsWithTheLevelAndIsBounded) {
    const DelayCase cases[] = {
        {INT32_MIN, 0}, {-3, 0}, {0, 0}, {1, 2500}, {4, 10000}, {100, 250000}, {101, 250000}, {INT32_MAX, 250000},
    };
    for (const DelayCase& tc : cases) {
        SCOPED_TRACE(tc.level);
        EXPECT_EQ(tcp_congestion_delay_us(tc.level), tc.us);
    }
}

int sends_posted = 0;
void (*real_post_io_request)(OutputBuffer* bf) = nullptr;

void counting_post_io_request(OutputBuffer* bf) {
    sends_posted++;
    real_post_io_request(bf);
}

void count_sends_of(Channel* c) {
    ChannelTCP* ch = record(c);
    sends_posted = 0;
    real_post_io_request = ch->out_queue.post_io_request;
    ch->out_queue.post_io_request = counting_post_io_request;
}

void write_tick(Channel* c, int i) {
    write_stringz(&c->out, "E");
    write_stringz(&c->out, kTest);
    write_stringz(&c->out, kTick);
    json_write_long(&c->out, i);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

std::string tick_frame(int i) { return frame({"E", kTest, kTick, std::to_string(i)}); }

struct BatchCase {
    int messages;
    int sends_after_first_flush; // sends posted by the first flush event
    int sends_in_all;
};

TEST_F(ChannelTcpTest, MessagesOfOneDispatchStepLeaveTogether) {
    const BatchCase cases[] = {
        {1, 1, 1}, {2, 0, 1}, {3, 0, 1}, {4, 1, 1}, {5, 1, 1}, {40, 1, 1},
    };
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer peer = connect_and_hello(ep);
    Channel* c = last_accepted_connected();
    ASSERT_NE(c, nullptr);
    count_sends_of(c);
    for (const BatchCase& tc : cases) {
        SCOPED_TRACE(tc.messages);
        sends_posted = 0;
        int after_first = -1;
        std::string expected;
        run_in_loop([&] {
            for (int i = 0; i < tc.messages; i++) {
                write_tick(c, i);
                expected += tick_frame(i);
                // Queued between the first flush event and the second.
                if (i == 0) {
                    post_event([](void* arg) { *static_cast<int*>(arg) = sends_posted; }, &after_first);
                }
            }
        });
        ASSERT_TRUE(peer.wait_for(expected));
        EXPECT_EQ(peer.take(), expected);
        EXPECT_EQ(after_first, tc.sends_after_first_flush);
        EXPECT_EQ(sends_posted, tc.sends_in_all);
    }
}

struct CongestionCase {
    const char* level_text;
    int level;
    bool delayed;
};

TEST_F(ChannelTcpTest, CongestedPeerDefersTheFlushWithoutBlocking) {
    const CongestionCase cases[] = {
        {"0", 0, false}, {"-3", -3, false}, {"4", 4, true}, {"100", 100, true}, {"99999999999", 100, true},
    };
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer peer = connect_and_hello(ep);
    Channel* c = last_accepted_connected();
    ASSERT_NE(c, nullptr);
    count_sends_of(c);
    ChannelTCP* ch = record(c);
    int n = 0;
    for (const CongestionCase& tc : cases) {
        SCOPED_TRACE(tc.level_text);
        peer.send(frame({"F", tc.level_text}));
        ASSERT_TRUE(run_until([&] { return c->congestion_level == tc.level; }));
        sends_posted = 0;
        struct Seen {
            int sends = -1;
            int delayed = -1;
            ChannelTCP* ch;
        } seen;
        seen.ch = ch;
        run_in_loop([&] {
            write_tick(c, n);
            // Runs after the flush event, while a deferred flush still waits.
            post_event(
                [](void* arg) {
                    auto* s = static_cast<Seen*>(arg);
                    s->sends = sends_posted;
                    s->delayed = s->ch->flush_delayed;
                },
                &seen);
        });
        ASSERT_TRUE(run_until([&] { return seen.sends >= 0; }));
        EXPECT_EQ(seen.delayed != 0, tc.delayed);
        EXPECT_EQ(seen.sends, tc.delayed ? 0 : 1);
        // The message still leaves.
        ASSERT_TRUE(peer.wait_for(tick_frame(n)));
        peer.take();
        n++;
    }
}

// ---- Splicing file data ----

struct SpliceCase {
    const char* name;
    bool zero_copy;
    size_t size;
    std::string header; // expected bytes before the data
};

TEST_F(ChannelTcpTest, FileDataIsSplicedAsARawBlockOrWrittenAsText) {
    const SpliceCase cases[] = {
        {"raw, one size group", true, 5, WIRE("\3\3\x05")},
        {"raw, two size groups", true, 300, WIRE("\3\3\xac\x02")},
        {"text", false, 5, ""},
    };
    Endpoint ep = start_server(Transport::Tcp);
    for (const SpliceCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawPeer peer = connect_raw(ep);
        ASSERT_TRUE(peer.wait_for(kServerHello));
        peer.take();
        peer.send(tc.zero_copy ? kZeroCopyHello : kPeerHello);
        Channel* c = last_accepted_connected();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->out.supports_zero_copy != 0, tc.zero_copy);

        std::string file = dir_.file("data");
        std::string content;
        for (size_t i = 0; i < tc.size + 10; i++) content += static_cast<char>(i % 7); // holds bytes 3
        {
            Fd f(open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
            ASSERT_EQ(write(f.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
        }
        Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        int64_t offset = 10;
        ssize_t moved = -1;
        run_in_loop([&] {
            moved = splice_block_stream(&c->out, f.get(), tc.size, &offset);
            write_stream(&c->out, MARKER_EOM);
        });
        ASSERT_EQ(moved, static_cast<ssize_t>(tc.size));
        EXPECT_EQ(offset, static_cast<int64_t>(10 + tc.size));
        std::string data = content.substr(10, tc.size);
        std::string expected = tc.header;
        if (tc.zero_copy) {
            expected += data;
        } else {
            for (char ch : data) {
                expected += ch;
                if (ch == 3)
                    expected += '\0';
            }
        }
        expected += kEom;
        ASSERT_TRUE(peer.wait_for(kEom));
        EXPECT_EQ(peer.take(), expected);
        peer.close_now();
        accepted_.clear();
        ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
    }
}

// File data spliced for a peer that reads nothing: the socket takes what it
// can at once, the rest waits in the channel's output, so the dispatch thread
// never waits for the peer; once it reads, every byte arrives in order, the
// block's header first, and a message written after the block follows it.
TEST_F(ChannelTcpTest, FileDataForAPeerThatDoesNotReadDoesNotHoldTheDispatchThread) {
    Endpoint ep = start_server(Transport::Tcp);
    RawPeer peer = RawPeer::tcp(ep.port, 16 << 10);
    ASSERT_TRUE(peer.wait_for(kServerHello));
    peer.take();
    peer.send(kZeroCopyHello);
    Channel* c = last_accepted_connected();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->out.supports_zero_copy, 0);
    const size_t size = size_t{8} << 20; // far more than both socket buffers hold
    std::string content(size, 0);
    for (size_t i = 0; i < size; i++) content[i] = static_cast<char>((i * 13) % 251);
    std::string file = dir_.file("big");
    {
        Fd f(open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_EQ(write(f.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int64_t offset = 0;
    std::vector<size_t> blocks;
    run_in_loop([&] {
        while (offset < static_cast<int64_t>(size)) {
            ssize_t n = splice_block_stream(&c->out, f.get(), size - static_cast<size_t>(offset), &offset);
            if (n <= 0)
                break;
            blocks.push_back(static_cast<size_t>(n));
        }
        write_stream(&c->out, MARKER_EOM);
        write_stringz(&c->out, "after");
        write_stream(&c->out, MARKER_EOM);
    });
    ASSERT_EQ(offset, static_cast<int64_t>(size));
    std::string expected;
    size_t at = 0;
    for (size_t n : blocks) {
        // The block header: 3,3 and the size in 7-bit groups.
        expected += "\3\3";
        size_t v = n;
        do {
            unsigned char g = static_cast<unsigned char>(v & 0x7f);
            v >>= 7;
            if (v != 0)
                g |= 0x80;
            expected += static_cast<char>(g);
        } while (v != 0);
        expected += content.substr(at, n);
        at += n;
    }
    expected += kEom + std::string("after") + '\0' + kEom;
    ASSERT_TRUE(run_until([&] {
        peer.pump();
        return peer.data().size() >= expected.size();
    }));
    EXPECT_TRUE(peer.take() == expected);
    peer.close_now();
    accepted_.clear();
    ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
}

// ---- Ports ----

TEST_F(ChannelTcpTest, DefaultPortFallsBackToAFreePortExplicitPortDoesNot) {
    int held_port = 0;
    Fd held = listen_on(0, &held_port);
    ASSERT_GE(held.get(), 0);
    ChannelTcpTestHooks h{};
    h.default_port = held_port;
    channel_tcp_set_test_hooks(&h);

    struct PortCase {
        const char* name;
        bool explicit_port;
    };
    const PortCase cases[] = {{"default port taken", false}, {"explicit port taken", true}};
    for (const PortCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        PeerServerPtr ps =
            tc.explicit_port
                ? make_peer("TCP", {{PEER_PROP_HOST, "127.0.0.1"}, {PEER_PROP_PORT, std::to_string(held_port)}})
                : make_peer("TCP", {{PEER_PROP_HOST, "127.0.0.1"}});
        ChannelServer* s = channel_server(ps.get());
        if (tc.explicit_port) {
            int error = errno;
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(get_error_code(error), EADDRINUSE);
            EXPECT_EQ(std::string(errno_to_str(error)).rfind("Socket bind error", 0), 0u) << errno_to_str(error);
            continue;
        }
        ASSERT_NE(s, nullptr) << errno_to_str(errno);
        ps.release();
        s->new_conn = on_new_conn;
        int port = std::atoi(peer_server_getprop(s->ps, PEER_PROP_PORT, "0"));
        EXPECT_NE(port, held_port);
        EXPECT_GT(port, 0);
        // The port in the peer is the one really listening.
        RawPeer peer = RawPeer::tcp(port);
        ASSERT_TRUE(peer.ok());
        EXPECT_TRUE(peer.wait_for(kServerHello));
        s->close(s);
    }
}

TEST_F(ChannelTcpTest, PortDefaultsTo1534) {
    // Another test of the suite may hold the port for a moment: then this
    // one cannot know what a server would get, and says so.
    Fd held;
    for (int i = 0; i < 100 && held.get() < 0; i++) {
        held = listen_on(1534, nullptr);
        if (held.get() < 0)
            usleep(10000);
    }
    if (held.get() < 0)
        GTEST_SKIP() << "port 1534 is in use";
    held.reset();
    PeerServerPtr ps = make_peer("TCP", {{PEER_PROP_HOST, "127.0.0.1"}});
    ChannelServer* s = channel_server(ps.get());
    if (s == nullptr && get_error_code(errno) == EADDRINUSE)
        GTEST_SKIP() << "port 1534 taken meanwhile";
    ASSERT_NE(s, nullptr) << errno_to_str(errno);
    ps.release();
    s->new_conn = on_new_conn;
    const char* port = peer_server_getprop(s->ps, PEER_PROP_PORT, "");
    if (std::strcmp(port, "1534") != 0) {
        // Someone took 1534 between our probe and the bind: the fall-back worked.
        s->close(s);
        GTEST_SKIP() << "port 1534 taken meanwhile";
    }

    // A connection without "Host" and "Port" reaches it.
    ClientState st;
    st.protocol = protocol_alloc();
    PeerServerPtr to = make_peer(nullptr, {});
    channel_tcp_connect(to.get(), client_connect_done, &st);
    ASSERT_TRUE(run_until([&] { return st.reply_error >= 0 || st.connect_error > 0; }));
    EXPECT_EQ(st.connect_error, 0) << errno_to_str(st.connect_error);
    EXPECT_EQ(st.reply, "ping");
    if (st.c != nullptr)
        channel_close(st.c);
    protocol_release(st.protocol);
}

// ---- UNIX socket paths ----

TEST_F(ChannelTcpTest, UnixServerPathRules) {
    struct PathCase {
        const char* name;
        std::function<std::string(TempDir&)> prepare; // makes the path and what lies there
        int error;                                    // 0: the server listens
        const char* message;                          // start of the error text
    };
    auto fill_to = [](TempDir& d, size_t len) {
        std::string base = d.path() + "/";
        return d.file(std::string(len - base.size(), 'p'));
    };
    auto stale_socket = [](TempDir& d) {
        std::string path = d.file("stale");
        Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, path.data(), path.size());
        bind(s.get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
        return path; // the socket closes: its file stays behind
    };
    auto regular_file = [](TempDir& d) {
        std::string path = d.file("plain");
        Fd f(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        return path;
    };
    const PathCase cases[] = {
        {"fresh path", [](TempDir& d) { return d.file("fresh"); }, 0, nullptr},
        {"stale socket file is removed", stale_socket, 0, nullptr},
        {"107 bytes", [&](TempDir& d) { return fill_to(d, 107); }, 0, nullptr},
        {"108 bytes", [&](TempDir& d) { return fill_to(d, 108); }, E2BIG, "Socket address setup error"},
        {"no host", [](TempDir&) { return std::string(); }, ERR_UNKNOWN_PEER, "Socket address setup error"},
        {"a file that is no socket", regular_file, EADDRINUSE, "Socket bind error"},
        {"directory missing", [](TempDir& d) { return d.path() + "/none/sock"; }, ENOENT, "Socket bind error"},
    };
    for (const PathCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = tc.prepare(dir_);
        PeerServerPtr ps = path.empty() ? make_peer("UNIX", {}) : make_peer("UNIX", {{PEER_PROP_HOST, path}});
        ChannelServer* s = channel_server(ps.get());
        if (tc.error != 0) {
            int error = errno;
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(get_error_code(error), tc.error) << errno_to_str(error);
            EXPECT_EQ(std::string(errno_to_str(error)).rfind(tc.message, 0), 0u) << errno_to_str(error);
            continue;
        }
        ASSERT_NE(s, nullptr) << errno_to_str(errno);
        ps.release();
        s->new_conn = on_new_conn;
        RawPeer peer = RawPeer::unix_socket(path);
        ASSERT_TRUE(peer.ok());
        EXPECT_TRUE(peer.wait_for(kServerHello));
        peer.close_now();
        s->close(s);
        accepted_.clear();
        ASSERT_TRUE(run_until([] { return count_channels() == 0; }));
    }
}

TEST_F(ChannelTcpTest, UnixServerKeepsTheSocketOfALiveServer) {
    Endpoint ep = start_server(Transport::Unix);
    PeerServerPtr ps = make_peer("UNIX", {{PEER_PROP_HOST, ep.path}});
    ChannelServer* s = channel_server(ps.get());
    int error = errno;
    EXPECT_EQ(s, nullptr);
    if (s != nullptr)
        ps.release();
    EXPECT_EQ(get_error_code(error), EADDRINUSE) << errno_to_str(error);
    // The first server still answers.
    RawPeer peer = RawPeer::unix_socket(ep.path);
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(peer.wait_for(kServerHello));
}

struct ConnectCase {
    const char* name;
    std::function<PeerServerPtr(TempDir&, int refused_port)> peer;
    int error;
    bool at_once; // reported before channel_connect returns
};

TEST_F(ChannelTcpTest, ConnectFailuresReachTheCallbackOnce) {
    int refused_port = 0;
    {
        Fd probe = listen_on(0, &refused_port); // closed again: nobody listens there
    }
    const ConnectCase cases[] = {
        {"TCP port nobody listens on",
         [](TempDir&, int port) {
             return make_peer("TCP", {{PEER_PROP_HOST, "127.0.0.1"}, {PEER_PROP_PORT, std::to_string(port)}});
         },
         ECONNREFUSED, false},
        {"UNIX without host", [](TempDir&, int) { return make_peer("UNIX", {}); }, ERR_UNKNOWN_PEER, true},
        {"UNIX path of 108 bytes",
         [](TempDir&, int) {
             return make_peer("UNIX", {{PEER_PROP_HOST, "/tmp/" + std::string(103, 'q')}});
         },
         E2BIG, true},
        {"UNIX path without socket",
         [](TempDir& d, int) {
             return make_peer("UNIX", {{PEER_PROP_HOST, d.path() + "/no"}});
         },
         ENOENT, false},
        {"unknown transport", [](TempDir&, int) { return make_peer("XYZ", {}); }, ERR_INV_TRANSPORT, true},
    };
    struct Outcome {
        int calls = 0;
        int error = -1;
        Channel* c = nullptr;
    };
    for (const ConnectCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome out;
        PeerServerPtr ps = tc.peer(dir_, refused_port);
        channel_connect(
            ps.get(),
            [](void* arg, int error, Channel* c) {
                auto* o = static_cast<Outcome*>(arg);
                o->calls++;
                o->error = error;
                o->c = c;
            },
            &out);
        EXPECT_EQ(out.calls > 0, tc.at_once);
        ASSERT_TRUE(run_until([&] { return out.calls > 0; }));
        run_in_loop([] {});
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(get_error_code(out.error), tc.error) << errno_to_str(out.error);
        EXPECT_EQ(out.c, nullptr);
    }
}

TEST_F(ChannelTcpTest, ConnectionWithoutPortUsesTheDefaultPort) {
    int port = 0;
    Fd listener = listen_on(0, &port);
    ASSERT_GE(listener.get(), 0);
    ChannelTcpTestHooks h{};
    h.default_port = port;
    channel_tcp_set_test_hooks(&h);
    struct Outcome {
        int error = -1;
        Channel* c = nullptr;
    } out;
    PeerServerPtr ps = make_peer("TCP", {});
    channel_connect(
        ps.get(),
        [](void* arg, int error, Channel* c) {
            auto* o = static_cast<Outcome*>(arg);
            o->error = error;
            o->c = c;
        },
        &out);
    ASSERT_TRUE(run_until([&] { return out.error >= 0; }));
    ASSERT_EQ(out.error, 0) << errno_to_str(out.error);
    ASSERT_NE(out.c, nullptr);
    EXPECT_EQ(out.c->state, ChannelStateStartWait);
    EXPECT_EQ(std::string(out.c->peer_name), "TCP:127.0.0.1:" + std::to_string(port));
    Fd accepted_sock(accept(listener.get(), nullptr, nullptr));
    EXPECT_GE(accepted_sock.get(), 0);
    // Never started: closing it still ends its stream for the peer.
    channel_close(out.c);
    accepted_sock.reset();
}

// ---- Registry peers ----

int two_interfaces(int, int max, ip_ifc_info* list) {
    const ip_ifc_info ifcs[] = {
        {htonl(0x7f000001), htonl(0xff000000)}, // 127.0.0.1/8
        {htonl(0x0a000005), htonl(0xffffff00)}, // 10.0.0.5/24
    };
    int n = 0;
    for (const ip_ifc_info& i : ifcs) {
        if (n < max)
            list[n++] = i;
    }
    return n;
}

struct RegistryCase {
    const char* name;
    const char* host;               // server's "Host", or null for all addresses
    std::vector<std::string> hosts; // interfaces expected in the registry
};

TEST_F(ChannelTcpTest, TcpServerIsListedOncePerInterface) {
    ChannelTcpTestHooks h{};
    h.ifclist = two_interfaces;
    channel_tcp_set_test_hooks(&h);
    const RegistryCase cases[] = {
        {"all addresses", nullptr, {"127.0.0.1", "10.0.0.5"}},
        {"bound to loopback", "127.0.0.1", {"127.0.0.1"}},
    };
    for (const RegistryCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        PeerServerPtr ps = make_peer("TCP", {{PEER_PROP_NAME, "Test"}, {PEER_PROP_PORT, "0"}});
        if (tc.host != nullptr)
            peer_server_addprop(ps.get(), loc_strdup(PEER_PROP_HOST), loc_strdup(tc.host));
        ChannelServer* s = channel_server(ps.get());
        ASSERT_NE(s, nullptr) << errno_to_str(errno);
        ps.release();
        std::string port = peer_server_getprop(s->ps, PEER_PROP_PORT, "");
        for (const char* other : {"127.0.0.1", "10.0.0.5"}) {
            std::string id = std::string("TCP:") + other + ":" + port;
            PeerServer* p = peer_server_find(id.c_str());
            bool wanted = std::find(tc.hosts.begin(), tc.hosts.end(), other) != tc.hosts.end();
            EXPECT_EQ(p != nullptr, wanted) << id;
            if (p == nullptr)
                continue;
            EXPECT_EQ(p->flags & (PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE), PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE);
            EXPECT_STREQ(peer_server_getprop(p, PEER_PROP_NAME, ""), "Test");
            EXPECT_STREQ(peer_server_getprop(p, PEER_PROP_HOST, ""), other);
            EXPECT_STREQ(peer_server_getprop(p, PEER_PROP_PORT, ""), port.c_str());
            EXPECT_STREQ(peer_server_getprop(p, PEER_PROP_TRANSPORT_NAME, ""), "TCP");
        }
        // A refresh finds the same peers again.
        channel_tcp_network_changed();
        for (const std::string& host : tc.hosts) {
            EXPECT_NE(peer_server_find(("TCP:" + host + ":" + port).c_str()), nullptr) << host;
        }
        s->close(s);
        for (const std::string& host : tc.hosts) peer_server_remove(("TCP:" + host + ":" + port).c_str());
    }
}

TEST_F(ChannelTcpTest, UnixServerIsListedUnderItsPath) {
    std::string path = dir_.file("reg");
    PeerServerPtr ps = make_peer("UNIX", {{PEER_PROP_HOST, path}});
    ChannelServer* s = channel_server(ps.get());
    ASSERT_NE(s, nullptr) << errno_to_str(errno);
    ps.release();
    std::string id = "UNIX:" + path;
    for (char& ch : id) {
        if (ch == '/')
            ch = '|';
    }
    PeerServer* p = peer_server_find(id.substr(0, 63).c_str());
    ASSERT_NE(p, nullptr) << id;
    EXPECT_STREQ(peer_server_getprop(p, PEER_PROP_HOST, ""), path.c_str());
    EXPECT_EQ(p->flags & (PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE), PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE);
}

TEST_F(ChannelTcpTest, ClosedServerRefusesConnections) {
    for (const TransportCase& tc : kTransports) {
        SCOPED_TRACE(tc.name);
        // The listening socket takes the lowest free descriptor.
        int listen_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(listen_fd);
        Endpoint ep = start_server(tc.transport);
        ASSERT_GE(fcntl(listen_fd, F_GETFD), 0);
        ASSERT_EQ(count_servers(), 1);
        close_all_servers();
        EXPECT_EQ(count_servers(), 0);
        RawPeer peer = connect_raw(ep);
        EXPECT_FALSE(peer.ok());
        peer.close_now();
        // The accept a worker waited in comes back, and the listening
        // descriptor goes with the record.
        EXPECT_TRUE(run_until([&] { return fcntl(listen_fd, F_GETFD) < 0; }));
        EXPECT_EQ(count_channels(), 0);
    }
}

// ---- Many connections ----

// A crowd of non-blocking clients that each send a Hello and one echo and
// wait for the replies. Their sockets are made up front (they count against
// the same descriptor limit as the server's); connects start as the server
// accepts, at most kPending ahead of it, so that no burst overflows the
// listen backlog: every client is still connected at the same time. A client
// whose connection the server drops connects again, as a real one would.
class Crowd {
public:
    static constexpr int kPending = 8;

    Crowd(int port, int n) : port_(port) {
        for (int i = 0; i < n; i++) clients_.push_back(Client{new_socket(), "", false, false, false});
    }
    bool all_made() const {
        for (const Client& c : clients_) {
            if (c.fd.get() < 0)
                return false;
        }
        return true;
    }
    // Drives every client one step; true once each has its replies.
    bool step() {
        while (started_ < static_cast<int>(clients_.size()) && started_ - count_channels() < kPending) {
            start(clients_[static_cast<size_t>(started_++)]);
        }
        bool all = true;
        for (size_t i = 0; i < clients_.size(); i++) {
            Client& c = clients_[i];
            if (!c.connecting || c.done) {
                all = all && c.done;
                continue;
            }
            std::string token = std::to_string(i + 1);
            std::string text = "n" + std::to_string(i);
            if (!c.sent) {
                std::string msg = kPeerHello + echo_command(token, text);
                if (::send(c.fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size()))
                    c.sent = true;
            }
            char buf[4096];
            bool dropped = false;
            for (;;) {
                ssize_t n = recv(c.fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    c.data.append(buf, static_cast<size_t>(n));
                    continue;
                }
                dropped = n == 0 || (errno != EAGAIN && errno != ENOTCONN);
                break;
            }
            if (c.data.rfind(kServerHello, 0) == 0 && c.data.find(echo_reply(token, text)) != std::string::npos) {
                c.done = true;
            } else if (dropped) {
                reconnects_++;
                c = Client{new_socket(), "", false, false, false};
                start(c);
            }
            all = all && c.done;
        }
        return all;
    }
    int reconnects() const { return reconnects_; }
    void close_all() { clients_.clear(); }

private:
    struct Client {
        Fd fd;
        std::string data;
        bool connecting;
        bool sent;
        bool done;
    };

    static Fd new_socket() { return Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

    void start(Client& c) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port_));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c.fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        c.connecting = true;
    }

    int port_;
    int started_ = 0;
    int reconnects_ = 0;
    std::vector<Client> clients_;
};

TEST_F(ChannelTcpTest, TwoHundredClientsAtOnceAreAllServed) {
    Endpoint ep = start_server(Transport::Tcp);
    Crowd crowd(ep.port, 200);
    ASSERT_TRUE(crowd.all_made());
    EXPECT_TRUE(run_until([&] { return crowd.step(); }));
    EXPECT_EQ(crowd.reconnects(), 0);
    EXPECT_EQ(count_channels(), 200);
    crowd.close_all();
    accepted_.clear();
    EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
}

// Lowers the descriptor limit for a scope.
class FdLimit {
public:
    explicit FdLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &l);
    }
    ~FdLimit() { restore(); }
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

TEST_F(ChannelTcpTest, ConnectionFloodBeyondTheDescriptorLimitDoesNotEndTheProcess) {
    TempDir logdir;
    std::string log = logdir.file("log");
    open_log_file(log.c_str());
    Endpoint ep = start_server(Transport::Tcp);
    Crowd crowd(ep.port, 60);
    ASSERT_TRUE(crowd.all_made());
    // Opened now: below the limit no descriptor may be left for reading it.
    Fd log_reader(open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(log_reader.get(), 0);
    {
        // Room for a few channels only (three descriptors each).
        FdLimit limit(static_cast<rlim_t>(lowest_free_fd() + 8));
        EXPECT_TRUE(run_until([&] {
            crowd.step();
            std::string text = read_all(log_reader.get());
            return text.find("Socket accept failed") != std::string::npos ||
                   text.find("Cannot create channel") != std::string::npos;
        }));
        // Let the accept loop meet the limit a few times.
        for (int i = 0; i < 3; i++) run_in_loop([] {});
    }
    // With descriptors to spare again, every client is served.
    EXPECT_TRUE(run_until([&] { return crowd.step(); }));
    open_log_file(nullptr);
    crowd.close_all();
    accepted_.clear();
    EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
}

} // namespace
