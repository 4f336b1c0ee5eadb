// The channel proxy between real agents: a client connected to one agent
// asks it to redirect the channel to a second agent and then talks to the
// second through the first. Both agents are real processes on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "framework/fd.h"

namespace {

using namespace std::string_literals;

const char kAgent[] = VYR_AGENT_PROGRAM;

// Bounds every wait, so that a broken proxy fails a test instead of hanging
// the suite; nothing relies on how long anything takes.
constexpr int kWaitLimitMs = 30000;

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string read_text_file(const std::string& path) {
    std::string text;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// A fresh directory under /tmp, removed with what the test left in it.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vyr-proxy-test-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (path_.empty()) return;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlink((path_ + "/" + e->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The value of a string member of a one-level JSON object; "" when absent.
std::string json_member(const std::string& json, const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    size_t at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = json.find('"', at);
    return end == std::string::npos ? "" : json.substr(at, end - at);
}

// A started agent serving `url` and logging to `log` in the given modes;
// killed and reaped when the record goes, whatever the test did.
class AgentProcess {
public:
    AgentProcess(const std::string& url, const std::string& log, const std::string& modes) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(kAgent, kAgent, "-S", "-s", url.c_str(), "-L", log.c_str(), "-l", modes.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
        props_ = read_properties();
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The server's properties as the agent printed them; "" when it did not start.
    const std::string& props() const { return props_; }
    int port() const { return std::atoi(json_member(props_, "Port").c_str()); }
    std::string agent_id() const { return json_member(props_, "AgentID"); }

private:
    std::string read_properties() {
        const std::string prefix = "Server-Properties: ";
        std::string text;
        const long long end = now_ms() + kWaitLimitMs;
        for (;;) {
            size_t nl = text.find('\n');
            if (nl != std::string::npos)
                return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size(), nl - prefix.size()) : "";
            pollfd p{out_.get(), POLLIN, 0};
            if (now_ms() >= end || poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) return "";
            char buf[256];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0) return "";
            text.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    Fd out_;
    std::string props_;
};

// Waits until the log file holds `text`; false when the limit passed first.
bool wait_for_log(const std::string& path, const std::string& text) {
    const long long end = now_ms() + kWaitLimitMs;
    while (read_text_file(path).find(text) == std::string::npos) {
        if (now_ms() >= end) return false;
        usleep(2000);
    }
    return true;
}

// A message client in text mode (its Hello offers no "ZeroCopy").
class WireClient {
public:
    explicit WireClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fd_.reset();
    }
    bool connected() const { return fd_.get() >= 0; }
    void close_now() { fd_.reset(); }

    bool send_message(const std::vector<std::string>& fields) {
        std::string wire;
        for (const std::string& f : fields) {
            for (char ch : f) {
                wire += ch;
                if (ch == 3) wire += '\0';
            }
            wire += '\0';
        }
        wire += "\3\1";
        size_t done = 0;
        while (done < wire.size()) {
            ssize_t n = send(fd_.get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The fields of the next message; false at the end of the stream or when
    // the limit passed.
    bool read_message(std::vector<std::string>* fields) {
        fields->clear();
        std::string field;
        for (;;) {
            int ch = next_byte();
            if (ch < 0) return false;
            if (ch == 3) {
                int code = next_byte();
                if (code == 0) {
                    field += '\3';
                    continue;
                }
                if (code == 1) {
                    if (!field.empty()) fields->push_back(field);
                    return true;
                }
                return false;
            }
            if (ch == 0) {
                fields->push_back(field);
                field.clear();
                continue;
            }
            field += static_cast<char>(ch);
        }
    }

    // The next message whose first two fields are these, keeping the events
    // met on the way; false when none came.
    bool read_until(const std::string& kind, const std::string& second, std::vector<std::string>* fields) {
        while (read_message(fields)) {
            if (fields->size() >= 2 && (*fields)[0] == kind && (*fields)[1] == second) return true;
            if (!fields->empty() && (*fields)[0] == "E") events.push_back(*fields);
        }
        return false;
    }

    // An event of that service and name whose last field holds `part`, from
    // those met or the next ones (others are passed over).
    bool wait_event(const std::string& service, const std::string& name, const std::string& part,
                    std::vector<std::string>* fields) {
        auto matches = [&](const std::vector<std::string>& f) {
            return f.size() >= 4 && f[0] == "E" && f[1] == service && f[2] == name &&
                   f.back().find(part) != std::string::npos;
        };
        for (size_t i = 0; i < events.size(); i++) {
            if (matches(events[i])) {
                *fields = events[i];
                events.erase(events.begin() + static_cast<long>(i));
                return true;
            }
        }
        while (read_message(fields)) {
            if (matches(*fields)) return true;
        }
        return false;
    }

    // "Locator getAgentID"; the ID, or "" on failure.
    std::string get_agent_id(const std::string& token) {
        if (!send_message({"C", token, "Locator", "getAgentID"})) return "";
        std::vector<std::string> reply;
        if (!read_until("R", token, &reply)) return "";
        if (reply.size() != 4 || !reply[2].empty()) return "";
        const std::string& id = reply[3];
        if (id.size() < 2 || id.front() != '"' || id.back() != '"') return "";
        return id.substr(1, id.size() - 2);
    }

    std::vector<std::vector<std::string>> events;

private:
    int next_byte() {
        if (pos_ == len_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, kWaitLimitMs) <= 0) return -1;
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n <= 0) return -1;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    Fd fd_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// A discovery announcement of a peer, sent to the UDP port of the agent that
// owns the discovery port: that agent lists the peer and tells its channels.
bool announce_peer(const std::string& id) {
    std::string packet = "VYR2\2\0\0\0"s;
    for (const std::string& t : {"ID=" + id, "TransportName="s + "TCP", "Host="s + "127.0.0.1", "Port="s + "1"}) {
        packet += t;
        packet += '\0';
    }
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1534);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(s.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(packet.size());
}

// The client's side of the handshake with the first agent, then the
// redirect to the second: true when the proxy announced the second's services.
::testing::AssertionResult redirect(WireClient& client, const std::string& target) {
    std::vector<std::string> msg;
    if (!client.read_message(&msg) || msg.size() != 4 || msg[2] != "Hello")
        return ::testing::AssertionFailure() << "no Hello from the first agent";
    if (!client.send_message({"E", "Locator", "Hello", "[]"})) return ::testing::AssertionFailure() << "send";
    if (!client.send_message({"C", "2", "Locator", "redirect", target}))
        return ::testing::AssertionFailure() << "send";
    if (!client.read_until("R", "2", &msg)) return ::testing::AssertionFailure() << "no reply to the redirect";
    if (msg.size() != 3 || !msg[2].empty())
        return ::testing::AssertionFailure() << "the redirect failed: " << (msg.size() > 2 ? msg[2] : "");
    // The proxy's Hello with the second agent's services follows.
    if (!client.read_message(&msg) || msg.size() != 4 || msg[1] != "Locator" || msg[2] != "Hello")
        return ::testing::AssertionFailure() << "no Hello through the proxy";
    if (msg[3].find("\"Locator\"") == std::string::npos)
        return ::testing::AssertionFailure() << "services: " << msg[3];
    return ::testing::AssertionSuccess();
}

TEST(ProxyAgents, ARedirectedClientTalksToTheSecondAgentUntilItCloses) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* name;
        bool unix_target; // the second agent listens on a UNIX socket
    };
    const Case cases[] = {{"second agent over TCP", false}, {"second agent over a UNIX socket", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::to_string(n++);
        std::string log_a = dir.path() + "/a" + tag + ".log";
        std::string log_b = dir.path() + "/b" + tag + ".log";
        std::string sock = dir.path() + "/b" + tag + ".sock";
        // The second agent starts first, so that it owns the discovery port.
        AgentProcess b(c.unix_target ? "UNIX:" + sock : "TCP:127.0.0.1:0", log_b, "protocol");
        ASSERT_FALSE(b.props().empty());
        AgentProcess a("TCP:127.0.0.1:0", log_a, "proxy");
        ASSERT_FALSE(a.props().empty());
        ASSERT_NE(a.agent_id(), b.agent_id());

        WireClient client(a.port());
        ASSERT_TRUE(client.connected());
        std::string target = c.unix_target ? "{\"TransportName\":\"UNIX\",\"Host\":\"" + sock + "\"}"
                                           : "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(b.port()) + "\"}";
        ASSERT_TRUE(redirect(client, target));

        // The second agent was greeted with the client's services: none, and
        // no "ZeroCopy", which the client did not offer.
        EXPECT_TRUE(wait_for_log(log_b, "channel server connected, remote services:")) << read_text_file(log_b);
        EXPECT_EQ(read_text_file(log_b).find("  ZeroCopy"), std::string::npos) << read_text_file(log_b);

        // Commands reach the second agent.
        EXPECT_EQ(client.get_agent_id("3"), b.agent_id());
        EXPECT_EQ(client.get_agent_id("4"), b.agent_id());

        // An event of the second agent reaches the client.
        std::string peer_id = "proxy-probe-" + tag;
        ASSERT_TRUE(announce_peer(peer_id));
        std::vector<std::string> event;
        // (The second agent may tell of other peers first, such as the first
        // agent's server, which its discovery learns meanwhile.)
        ASSERT_TRUE(client.wait_event("Locator", "peerAdded", "\"ID\":\"" + peer_id + "\"", &event));
        EXPECT_EQ(event.size(), 4u);

        // Closing the client closes the proxied channel: the second agent
        // sees its channel shut, and the pair goes.
        client.close_now();
        EXPECT_TRUE(wait_for_log(log_b, "Socket is shutdown by remote peer")) << read_text_file(log_b);
        EXPECT_TRUE(wait_for_log(log_a, "Proxy disconnected")) << read_text_file(log_a);
    }
}

TEST(ProxyAgents, TrafficThroughTheProxyIsLoggedMessageByMessage) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string log_a = dir.path() + "/a.log";
    AgentProcess b("TCP:127.0.0.1:0", dir.path() + "/b.log", "protocol");
    ASSERT_FALSE(b.props().empty());
    AgentProcess a("TCP:127.0.0.1:0", log_a, "proxy,vyrlog");
    ASSERT_FALSE(a.props().empty());
    WireClient client(a.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(redirect(client, "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(b.port()) + "\"}"));
    ASSERT_EQ(client.get_agent_id("3"), b.agent_id());
    // One line per message, fields then body bytes: the first pair of the agent is 0.
    EXPECT_TRUE(wait_for_log(log_a, ": 0: ---> C 3 Locator getAgentID <eom>\n")) << read_text_file(log_a);
    EXPECT_TRUE(wait_for_log(log_a, ": 0: <--- R R3  \"" + b.agent_id() + "\" <eom>\n")) << read_text_file(log_a);
    std::string text = read_text_file(log_a);
    EXPECT_NE(text.find("Proxy created, host services:"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy connected, target services:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Locator\n"), std::string::npos) << text;
}

TEST(ProxyAgents, ARedirectThroughTheProxyIsFollowedToTheNextAgent) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    AgentProcess c("TCP:127.0.0.1:0", dir.path() + "/c.log", "protocol");
    ASSERT_FALSE(c.props().empty());
    AgentProcess b("TCP:127.0.0.1:0", dir.path() + "/b.log", "protocol");
    ASSERT_FALSE(b.props().empty());
    AgentProcess a("TCP:127.0.0.1:0", dir.path() + "/a.log", "proxy");
    ASSERT_FALSE(a.props().empty());
    WireClient client(a.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(redirect(client, "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(b.port()) + "\"}"));
    ASSERT_EQ(client.get_agent_id("3"), b.agent_id());

    struct Case {
        const char* name;
        std::string target;
        bool ok;
    };
    const Case cases[] = {
        {"unknown peer: the proxy stays as it was", "\"no-such-peer\"", false},
        {"to the third agent", "{\"Host\":\"127.0.0.1\",\"Port\":\"" + std::to_string(c.port()) + "\"}", true},
    };
    int token = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string tok = std::to_string(token++);
        ASSERT_TRUE(client.send_message({"C", tok, "Locator", "redirect", k.target}));
        std::vector<std::string> reply;
        ASSERT_TRUE(client.read_until("R", tok, &reply));
        ASSERT_EQ(reply.size(), 3u);
        if (!k.ok) {
            EXPECT_NE(reply[2].find("\"Code\":7"), std::string::npos) << reply[2];
            EXPECT_EQ(client.get_agent_id(tok + "a"), b.agent_id());
            continue;
        }
        EXPECT_EQ(reply[2], "");
        std::vector<std::string> hello;
        ASSERT_TRUE(client.read_message(&hello));
        ASSERT_EQ(hello.size(), 4u);
        EXPECT_EQ(hello[2], "Hello");
        EXPECT_EQ(client.get_agent_id(tok + "a"), c.agent_id());
    }
}

} // namespace
