// The Locator service over real sockets: an in-process server set up the way
// the agent sets up its own (one Protocol, one broadcast group) on 127.0.0.1
// and on a UNIX socket, driven by a small blocking client on another thread
// that speaks the framing byte by byte and compares replies and events exactly.
#include "services/locator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "tests/support/agent_wire.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace {

// A message body as the fields joined with their zero bytes.
std::string msg(std::initializer_list<std::string> fields) {
    std::string s;
    for (const std::string& f : fields) {
        s += f;
        s.push_back('\0');
    }
    return s;
}

using vyr_test::json_str;

// A blocking peer of the agent's channels. Every read has a generous guard
// timeout so that a missing reply fails the test instead of hanging it.
class WireClient {
public:
    bool connect_tcp(int port) {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return finish_connect(reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    bool connect_unix(const std::string& path) {
        fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        return finish_connect(reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    void close_now() { fd_.reset(); }

    // Sends one message: the body escaped, then the end-of-message code.
    void send_body(const std::string& body) {
        std::string wire;
        for (char ch : body) {
            wire.push_back(ch);
            if (ch == 3)
                wire.push_back(0);
        }
        wire += std::string("\3\1", 2);
        send_raw(wire);
    }
    void send_raw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    void send_hello() { send_body(msg({"E", "Locator", "Hello", "[]"})); }
    void send_command(const std::string& token, const std::string& name, std::vector<std::string> args = {}) {
        std::string body = msg({"C", token, "Locator", name});
        for (const std::string& a : args) body += msg({a});
        send_body(body);
    }

    // The next message body, or nullopt at the end of the stream (what follows
    // the end-of-stream code, the close's error field, is kept in `eos_tail`).
    std::optional<std::string> next() {
        std::string body;
        for (;;) {
            int ch = byte();
            if (ch < 0)
                return std::nullopt;
            if (ch != 3) {
                body.push_back(static_cast<char>(ch));
                continue;
            }
            int code = byte();
            if (code == 0) {
                body.push_back(3);
            } else if (code == 1) {
                return body;
            } else if (code == 3) {
                size_t size = 0;
                for (int shift = 0;; shift += 7) {
                    int b = byte();
                    if (b < 0)
                        return std::nullopt;
                    size |= static_cast<size_t>(b & 0x7f) << shift;
                    if ((b & 0x80) == 0)
                        break;
                }
                while (size-- > 0) body.push_back(static_cast<char>(byte()));
            } else {
                eos = true;
                return std::nullopt;
            }
        }
    }
    // The next message that is not a Locator event, or nullopt.
    std::optional<std::string> next_reply() {
        for (;;) {
            std::optional<std::string> m = next();
            if (!m || m->rfind("E", 0) != 0)
                return m;
            events.push_back(*m);
        }
    }
    // The next event whose head (kind, service, name) matches, or nullopt.
    std::optional<std::string> wait_event(const std::string& name) {
        std::string head = msg({"E", "Locator", name});
        for (size_t i = 0; i < events.size(); i++) {
            if (events[i].rfind(head, 0) == 0) {
                std::string e = events[i];
                events.erase(events.begin() + static_cast<long>(i));
                return e;
            }
        }
        for (;;) {
            std::optional<std::string> m = next();
            if (!m)
                return m;
            if (m->rfind(head, 0) == 0)
                return m;
        }
    }

    std::vector<std::string> events; // events met while waiting for replies
    bool eos = false;                // the agent sent its end of stream

private:
    bool finish_connect(sockaddr* a, socklen_t len) {
        if (fd_.get() < 0)
            return false;
        timeval tv{60, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return connect(fd_.get(), a, len) == 0;
    }
    int byte() {
        if (pos_ == len_) {
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n <= 0)
                return -1;
            len_ = static_cast<size_t>(n);
            pos_ = 0;
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    Fd fd_;
    char buf_[4096];
    size_t len_ = 0;
    size_t pos_ = 0;
};

// Runs `fn` on the dispatch thread and waits until it has run.
void on_dispatch(std::function<void()> fn) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    Job job{std::move(fn), {}};
    std::future<void> f = job.done.get_future();
    post_event(
        [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            j->fn();
            j->done.set_value();
        },
        &job);
    f.wait();
}

PeerServer* make_peer(const char* id, std::vector<std::pair<std::string, std::string>> props, unsigned flags) {
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup(PEER_PROP_ID), loc_strdup(id));
    for (const auto& [n, v] : props) peer_server_addprop(ps, loc_strdup(n.c_str()), loc_strdup(v.c_str()));
    ps->flags = flags;
    return ps;
}

// What the Locator writes for a listed peer.
std::string peer_json(const PeerServer* ps) {
    std::string s = "{\"ID\":" + json_str(ps->id);
    for (unsigned i = 0; i < ps->ind; i++) s += "," + json_str(ps->list[i].name) + ":" + json_str(ps->list[i].value);
    return s + "}";
}

void new_connection(ChannelServer* s, Channel* c) {
    protocol_reference(s->protocol);
    c->protocol = s->protocol;
    channel_set_broadcast_group(c, s->bcg);
    channel_start(c);
}

// The agent's one Protocol and broadcast group with the Locator on them; the
// Locator keeps both for the life of the process, as in the agent.
struct LocatorSide {
    Protocol* proto;
    VYRBroadcastGroup* bcg;
};
const LocatorSide& locator_side() {
    static const LocatorSide side = [] {
        LocatorSide s{protocol_alloc(), broadcast_group_alloc()};
        ini_locator_service(s.proto, s.bcg);
        return s;
    }();
    return side;
}
Protocol* locator_protocol() { return locator_side().proto; }
VYRBroadcastGroup* locator_group() { return locator_side().bcg; }

enum class Transport { Tcp, Unix };

void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::Tcp ? "TCP" : "UNIX"); }

// The agent's side: the shared Protocol and group with the Locator on them
// and one listening server, torn down in order at the end.
class LocatorTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        test_ini_framework();
        ini_channel_tcp(); // idempotent; framework start may not reserve it yet
        proto_ = locator_protocol();
        bcg_ = locator_group();
        std::string url;
        if (GetParam() == Transport::Tcp) {
            url = "TCP:127.0.0.1:0";
        } else {
            char dir[] = "/tmp/vyr-locator-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            dir_ = dir;
            path_ = dir_ + "/sock";
            url = "UNIX:" + path_;
        }
        PeerServerPtr ps(channel_peer_from_url(url.c_str()));
        ASSERT_NE(ps, nullptr);
        server_ = channel_server(ps.get());
        ASSERT_NE(server_, nullptr) << errno_text();
        ps.release(); // the server's now
        server_->new_conn = new_connection;
        server_->protocol = proto_;
        server_->bcg = bcg_;
        if (GetParam() == Transport::Tcp) {
            port_ = atoi(peer_server_getprop(server_->ps, PEER_PROP_PORT, "0"));
            server_id_ = "TCP:127.0.0.1:" + std::to_string(port_);
        } else {
            server_id_ = "UNIX:" + path_;
            for (char& ch : server_id_) {
                if (ch == '/')
                    ch = '|';
            }
        }
    }
    void TearDown() override {
        if (server_ != nullptr) {
            server_->close(server_);
            // Its registry peer would outlive it until it goes stale.
            peer_server_remove(server_id_.c_str());
            // The channels and the server go asynchronously; the transport's
            // shutdown record says when the last of them is gone.
            post_event(wait_stopped, nullptr);
            run_event_loop();
        }
        if (!path_.empty())
            unlink(path_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    static std::string errno_text() { return errno_to_str(errno); }
    // Polls every millisecond; gives up (failing) after a generous bound.
    static void wait_stopped(void*) {
        static unsigned polls = 0;
        if (channel_shutdown.state == SHUTDOWN_STATE_STOPPED || ++polls > 60000) {
            EXPECT_EQ(channel_shutdown.state, SHUTDOWN_STATE_STOPPED) << "a channel or the server is still alive";
            polls = 0;
            cancel_event_loop();
            return;
        }
        post_event_with_delay(wait_stopped, nullptr, 1000);
    }

    // Runs `script` on a client thread while this thread runs the event loop.
    void run_client(std::function<void(WireClient&)> script) {
        std::thread t([&] {
            WireClient client;
            bool ok = GetParam() == Transport::Tcp ? client.connect_tcp(port_) : client.connect_unix(path_);
            EXPECT_TRUE(ok) << strerror(errno);
            if (ok)
                script(client);
            client.close_now();
            post_event([](void*) { cancel_event_loop(); }, nullptr);
        });
        run_event_loop();
        t.join();
    }
    // Connects and exchanges Hellos; the agent's comes first.
    static void handshake(WireClient& client) {
        std::optional<std::string> hello = client.next();
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->rfind(msg({"E", "Locator", "Hello"}) + "[", 0), 0u) << *hello;
        EXPECT_NE(hello->find("\"Locator\""), std::string::npos) << *hello;
        client.send_hello();
        // Messages are taken in order, so once this is answered the agent
        // has our Hello and the channel receives events.
        client.send_command("hello", "sync");
        std::optional<std::string> reply = client.next_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, msg({"R", "hello", ""}));
    }

    Protocol* proto_ = nullptr;
    VYRBroadcastGroup* bcg_ = nullptr;
    ChannelServer* server_ = nullptr;
    int port_ = 0;
    std::string dir_, path_, server_id_;
};

TEST_P(LocatorTest, CommandsWithoutArgumentsAnswerExactly) {
    std::string agent_id = get_agent_id();
    std::string first_peer;
    run_client([&](WireClient& client) {
        handshake(client);
        on_dispatch([&] {
            PeerServer* ps = peer_server_find(server_id_.c_str());
            if (ps != nullptr)
                first_peer = peer_json(ps);
        });
        struct Case {
            const char* command;
            std::string token;
            std::string reply;
        };
        const Case cases[] = {
            {"sync", "1", msg({"R", "1", ""})},
            {"getAgentID", "2", msg({"R", "2", "", json_str(agent_id)})},
            {"getPeers", "3", msg({"R", "3", "", "[" + first_peer + "]"})},
            {"sync", "a-token-of-text", msg({"R", "a-token-of-text", ""})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            client.send_command(c.token, c.command);
            std::optional<std::string> reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, c.reply);
        }
    });
    EXPECT_FALSE(first_peer.empty()) << "the server is listed as " << server_id_;
    if (GetParam() == Transport::Tcp) {
        std::string port = std::to_string(port_);
        EXPECT_NE(first_peer.find("\"TransportName\":\"TCP\""), std::string::npos) << first_peer;
        EXPECT_NE(first_peer.find("\"Host\":\"127.0.0.1\""), std::string::npos) << first_peer;
        EXPECT_NE(first_peer.find("\"Port\":\"" + port + "\""), std::string::npos) << first_peer;
    }
}

TEST_P(LocatorTest, GetPeersListsEveryPeerNewestFirst) {
    std::string expected;
    run_client([&](WireClient& client) {
        handshake(client);
        on_dispatch([&] {
            peer_server_add(make_peer("private", {{"Name", "p"}}, PS_FLAG_PRIVATE), 60);
            peer_server_add(make_peer("quoted", {{"Name", "a \"b\"\\c"}, {"Host", "h"}}, PS_FLAG_DISCOVERABLE), 60);
            expected = "[";
            peer_server_iter(
                [](PeerServer* ps, void* args) {
                    auto* s = static_cast<std::string*>(args);
                    if (s->size() > 1)
                        *s += ",";
                    *s += peer_json(ps);
                    return 0;
                },
                &expected);
            expected += "]";
        });
        client.send_command("7", "getPeers");
        std::optional<std::string> reply = client.next_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, msg({"R", "7", "", expected}));
        EXPECT_EQ(expected.rfind("[{\"ID\":\"quoted\",\"Name\":\"a \\\"b\\\"\\\\c\",\"Host\":\"h\"},"
                                 "{\"ID\":\"private\",\"Name\":\"p\"},{\"ID\":\"" +
                                     server_id_ + "\"",
                                 0),
                  0u)
            << expected;
        on_dispatch([] {
            peer_server_remove("private");
            peer_server_remove("quoted");
        });
    });
}

// The error field of an "Unknown peer" reply.
const std::regex kUnknownPeer(R"(\{"Code":7,"Time":[0-9]+,"Format":"Unknown peer"\})");

TEST_P(LocatorTest, RedirectToAnUnknownPeerAnswersUnknownPeerAndKeepsTheChannel) {
    run_client([&](WireClient& client) {
        handshake(client);
        // A peer whose ID is the first 255 characters of a longer one.
        std::string long_id(300, 'x');
        on_dispatch([&] { peer_server_add(make_peer(long_id.substr(0, 255).c_str(), {}, 0), 60); });
        struct Case {
            const char* name;
            std::string arg;
        };
        const Case cases[] = {
            {"unknown ID", json_str("no-such-peer")},
            {"null", "null"},
            {"ID cut at 255 characters names no peer", json_str(long_id)},
            {"ID with a zero byte inside", json_str(long_id.substr(0, 10) + "\\u0000" + "x")},
        };
        int token = 10;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string tok = std::to_string(token++);
            client.send_command(tok, "redirect", {c.arg});
            std::optional<std::string> reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            std::string head = msg({"R", tok});
            ASSERT_EQ(reply->rfind(head, 0), 0u) << *reply;
            std::string rest = reply->substr(head.size());
            ASSERT_FALSE(rest.empty());
            EXPECT_EQ(rest.back(), '\0');
            rest.pop_back();
            EXPECT_TRUE(std::regex_match(rest, kUnknownPeer)) << rest;
            // Still Connected: commands are served.
            client.send_command("s" + tok, "sync");
            reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, msg({"R", "s" + tok, ""}));
        }
        on_dispatch([&] { peer_server_remove(long_id.substr(0, 255).c_str()); });
    });
}

// What an accepted connection `c` brings until the other side closes, the
// end-of-stream code arrives (the agent sends its Hello, then that code) or
// the guard runs out; "" when the accept failed.
std::string drain_connection(Fd c) {
    if (c.get() < 0)
        return "";
    timeval tv{30, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    char buf[1024];
    for (;;) {
        ssize_t n = recv(c.get(), buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find(std::string("\3\2", 2)) != std::string::npos)
            break;
    }
    return got;
}

// A listening socket of the test that plays the peer a redirect leads to.
class Listener {
public:
    Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_.get(), 4) != 0)
            return;
        // accept gives up after this too, so a connection that never comes fails the test.
        timeval tv{30, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    // Accepts one connection, reads what arrives until the other side closes
    // or the guard runs out, and returns it.
    std::string accept_and_drain() { return drain_connection(Fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC))); }

private:
    Fd fd_;
    int port_ = 0;
};

int closed_port() {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s.get(), reinterpret_cast<sockaddr*>(&a), len);
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port); // nobody listens there once `s` is closed
}

TEST_P(LocatorTest, RedirectThatFailsAnswersTheErrorAndKeepsServing) {
    int refused_port = closed_port();
    run_client([&](WireClient& client) {
        handshake(client);
        struct Case {
            const char* name;
            std::string arg;
            std::string error_part; // a piece of the expected error field
        };
        const Case cases[] = {
            {"nobody listening", "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(refused_port) + "\"}",
             "\"AltCode\":" + std::to_string(ECONNREFUSED)},
            {"unknown transport", "{\"TransportName\":\"BOGUS\",\"ID\":\"x\"}", "\"Code\":26"},
        };
        int token = 20;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string tok = std::to_string(token++);
            client.send_command(tok, "redirect", {c.arg});
            std::optional<std::string> reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            std::string head = msg({"R", tok});
            ASSERT_EQ(reply->rfind(head, 0), 0u) << *reply;
            EXPECT_NE(reply->find(c.error_part), std::string::npos) << *reply;
            EXPECT_EQ(reply->back(), '\0');
            // Still Connected: commands are served.
            client.send_command("s" + tok, "sync");
            reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, msg({"R", "s" + tok, ""}));
        }
    });
}

TEST_P(LocatorTest, RedirectThatConnectsLeadsTheChannelThroughAProxy) {
    Listener target;
    ASSERT_NE(target.port(), 0);
    std::string port = std::to_string(target.port());
    struct Case {
        const char* name;
        std::string arg;
    };
    const Case cases[] = {
        {"Host and Port only: TCP to that address", "{\"Host\":\"127.0.0.1\",\"Port\":\"" + port + "\"}"},
        {"listed peer by ID", json_str("listener")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen_by_target;
        run_client([&](WireClient& client) {
            handshake(client);
            on_dispatch([&] {
                peer_server_add(
                    make_peer("listener", {{"TransportName", "TCP"}, {"Host", "127.0.0.1"}, {"Port", port}}, 0), 60);
            });
            std::future<std::string> seen = std::async(std::launch::async, [&] { return target.accept_and_drain(); });
            client.send_command("30", "redirect", {c.arg});
            std::optional<std::string> reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, msg({"R", "30", ""}));
            // The channel now leads to the target: closing it closes the proxied one.
            client.close_now();
            seen_by_target = seen.get();
            on_dispatch([] { peer_server_remove("listener"); });
        });
        // The proxy greeted the target with the client's services (none, and
        // no "ZeroCopy" since the client did not offer it), then closed it.
        EXPECT_EQ(seen_by_target.rfind(msg({"E", "Locator", "Hello", "[]"}) + "\3\1", 0), 0u) << seen_by_target;
        EXPECT_NE(seen_by_target.find(std::string("\3\2", 2)), std::string::npos) << seen_by_target;
    }
}

// A UNIX socket whose backlog is full, so that a connection to it waits in
// connect until the test accepts.
class FullUnixListener {
public:
    explicit FullUnixListener(const std::string& path) : path_(path) {
        fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a = address();
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_.get(), 0) != 0)
            return;
        timeval tv{30, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        filler_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ok_ = connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~FullUnixListener() { unlink(path_.c_str()); }
    bool ok() const { return ok_; }
    // Takes the filler, then the waiting connection, and reads it until its end of stream.
    std::string accept_waiting() {
        Fd first(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return drain_connection(Fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }

private:
    sockaddr_un address() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        return a;
    }
    std::string path_;
    Fd fd_, filler_;
    bool ok_ = false;
};

// The number of channels in the Disconnected state that are still alive.
int disconnected_channels() {
    int n = 0;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        if (VYR_CONTAINER_OF(l, Channel, chanlink)->state == ChannelStateDisconnected)
            n++;
    }
    return n;
}

TEST_P(LocatorTest, RequesterThatClosesDuringARedirectIsKeptUntilTheConnectionEnds) {
    char dir[] = "/tmp/vyr-redirect-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/full";
    std::string seen;
    {
        FullUnixListener target(path);
        ASSERT_TRUE(target.ok());
        run_client([&](WireClient& client) {
            handshake(client);
            client.send_command("40", "redirect", {"{\"TransportName\":\"UNIX\",\"Host\":\"" + path + "\"}"});
            // While the connection is made, commands are not served.
            client.send_command("41", "sync");
            std::optional<std::string> reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, msg({"N", "41"}));

            client.close_now();
            // The closed channel stays alive, held by the pending redirect.
            bool closed = false;
            for (int i = 0; i < 30000 && !closed; i++) {
                on_dispatch([&] { closed = disconnected_channels() > 0; });
                if (!closed)
                    usleep(1000);
            }
            EXPECT_TRUE(closed);
            seen = target.accept_waiting();
        });
    }
    rmdir(dir);
    // The new channel was not used: it said Hello and closed.
    EXPECT_EQ(seen.rfind(msg({"E", "Locator", "Hello"}), 0), 0u) << seen;
    EXPECT_NE(seen.find(std::string("\3\2", 2)), std::string::npos) << seen;
}

TEST_P(LocatorTest, MalformedArgumentsCloseTheChannelOnly) {
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> args;
        std::string raw; // sent as it is when not empty
    };
    const Case cases[] = {
        {"number for an ID", "redirect", {"42"}, ""},
        {"non-string member", "redirect", {"{\"Host\":1}"}, ""},
        {"unterminated object", "redirect", {"{\"Host\":\"h\""}, ""},
        {"argument to sync", "sync", {"1"}, ""},
        {"second argument", "getPeers", {"1", "2"}, ""},
        {"redirect without argument", "redirect", {}, ""},
        {"redirect without the zero byte", "", {}, msg({"C", "9", "Locator", "redirect"}) + "\"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_client([&](WireClient& client) {
            handshake(client);
            if (c.raw.empty()) {
                client.send_command("9", c.command, c.args);
            } else {
                client.send_body(c.raw);
            }
            std::optional<std::string> m;
            while ((m = client.next_reply())) ADD_FAILURE() << "unexpected message " << *m;
            EXPECT_TRUE(client.eos);
        });
    }
    // The server still serves.
    run_client([&](WireClient& client) {
        handshake(client);
        client.send_command("1", "sync");
        std::optional<std::string> reply = client.next_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, msg({"R", "1", ""}));
    });
}

TEST_P(LocatorTest, RegistryChangesOfDiscoverablePeersBecomeEvents) {
    run_client([&](WireClient& client) {
        handshake(client);
        struct Case {
            const char* name;
            std::function<void()> action;
            std::optional<std::string> event; // none: no event before the next reply
        };
        const Case cases[] = {
            {"added",
             [] {
                 peer_server_add(make_peer("D", {{"Host", "h"}}, PS_FLAG_DISCOVERABLE), 60);
             },
             msg({"E", "Locator", "peerAdded", "{\"ID\":\"D\",\"Host\":\"h\"}"})},
            {"heart beat",
             [] {
                 peer_server_add(make_peer("D", {{"Host", "h"}}, PS_FLAG_DISCOVERABLE), 60);
             },
             msg({"E", "Locator", "peerHeartBeat", "\"D\""})},
            {"changed",
             [] {
                 peer_server_add(make_peer("D", {{"Host", "g"}}, PS_FLAG_DISCOVERABLE), 60);
             },
             msg({"E", "Locator", "peerChanged", "{\"ID\":\"D\",\"Host\":\"g\"}"})},
            {"removed", [] { peer_server_remove("D"); }, msg({"E", "Locator", "peerRemoved", "\"D\""})},
            {"not discoverable: added", [] { peer_server_add(make_peer("H", {}, PS_FLAG_LOCAL), 60); }, {}},
            {"not discoverable: heart beat", [] { peer_server_add(make_peer("H", {}, PS_FLAG_LOCAL), 60); }, {}},
            {"not discoverable: removed", [] { peer_server_remove("H"); }, {}},
        };
        int token = 30;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            on_dispatch(c.action);
            // Events are written when the registry changes, so the reply to a
            // later command comes after any event the change made.
            std::string tok = std::to_string(token++);
            client.send_command(tok, "sync");
            client.events.clear();
            std::optional<std::string> reply = client.next_reply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, msg({"R", tok, ""}));
            std::vector<std::string> mine;
            for (const std::string& e : client.events) {
                // The server's own refresh may beat at any time.
                if (e != msg({"E", "Locator", "peerHeartBeat", json_str(server_id_)}))
                    mine.push_back(e);
            }
            if (c.event) {
                EXPECT_EQ(mine, std::vector<std::string>{*c.event});
            } else {
                EXPECT_TRUE(mine.empty()) << mine.front();
            }
        }
    });
}

TEST_P(LocatorTest, ServerPeerBeatsWithinTheRefreshTime) {
    run_client([&](WireClient& client) {
        handshake(client);
        // Waits for the transport's own 15 s refresh of its registry peer.
        std::optional<std::string> e = client.wait_event("peerHeartBeat");
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(*e, msg({"E", "Locator", "peerHeartBeat", json_str(server_id_)}));
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, LocatorTest, ::testing::Values(Transport::Tcp, Transport::Unix),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::Tcp ? "Tcp" : "Unix";
                         });

// Without any server the registry can be empty; over the in-memory transport.
TEST(LocatorRegistryTest, GetPeersOfAnEmptyRegistryIsAnEmptyArray) {
    test_ini_framework();
    std::vector<std::string> ids;
    peer_server_iter(
        [](PeerServer* ps, void* args) {
            static_cast<std::vector<std::string>*>(args)->push_back(ps->id);
            return 0;
        },
        &ids);
    for (const std::string& id : ids) peer_server_remove(id.c_str());

    RawChannel rc = raw_channel_create(locator_protocol());
    channel_set_broadcast_group(rc.c, locator_group());
    channel_start(rc.c);
    raw_peer_send(rc.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
    raw_peer_send(rc.peer, pair_frame_message({"C", "1", "Locator", "getPeers"}));
    std::string got;
    std::string expected = pair_frame_message({"E", "Locator", "Hello", "[\"ZeroCopy\",\"Locator\"]"}) +
                           pair_frame_message({"R", "1", "", "[]"});
    EXPECT_TRUE(pair_run_until([&] {
        got += raw_peer_take(rc.peer);
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);

    channel_close(rc.c);
    raw_peer_close(rc.peer);
    EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    raw_peer_free(rc.peer);
}

} // namespace
