// The channel proxy between real agents: a client connected to one agent
// asks it to redirect the channel to a second agent and then talks to the
// second through the first. Both agents are real processes on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "framework/fd.h"
#include "tests/support/agent_wire.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"

namespace {

using namespace std::string_literals;

const char kAgent[] = VYR_AGENT_PROGRAM;

// Bounds every wait, so that a broken proxy fails a test instead of hanging
// the suite; nothing relies on how long anything takes.
constexpr int kWaitLimitMs = vyr_test::kWireGuardMs;

using vyr_test::wire_now_ms;

using vyr_test::TempDir;

// The value of a string member of a one-level JSON object; "" when absent.
std::string json_member(const std::string& json, const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = json.find('"', at);
    return end == std::string::npos ? "" : json.substr(at, end - at);
}

// A started agent serving `url` and logging to `log` in the given modes;
// killed and reaped when the record goes, whatever the test did.
class AgentProcess : public vyr_test::WireAgent {
public:
    AgentProcess(const std::string& url, const std::string& log, const std::string& modes)
        : WireAgent(kAgent, {"-S", "-s", url, "-L", log, "-l", modes}), props_(properties()) {}

    // The server's properties as the agent printed them; "" when it did not start.
    const std::string& props() const { return props_; }
    int port() const { return std::atoi(json_member(props_, "Port").c_str()); }
    std::string agent_id() const { return json_member(props_, "AgentID"); }

private:
    std::string props_;
};

// Waits until the log file holds `text`; false when the limit passed first.
bool wait_for_log(const std::string& path, const std::string& text) {
    const long long end = wire_now_ms() + kWaitLimitMs;
    while (read_file(path).find(text) == std::string::npos) {
        if (wire_now_ms() >= end)
            return false;
        usleep(2000);
    }
    return true;
}

// A client that keeps the events it meets while waiting for a reply, so
// that a later wait_event finds them.
class WireClient : public vyr_test::WireClient {
public:
    explicit WireClient(int port) : vyr_test::WireClient(tcp(port)) {}

    // The next message whose first two fields are these, keeping the events
    // met on the way; false when none came.
    bool read_until(const std::string& kind, const std::string& second, std::vector<std::string>* fields) {
        return vyr_test::WireClient::read_until(
            [&](const std::vector<std::string>& f) {
                if (is_message(f, kind, second))
                    return true;
                if (!f.empty() && f[0] == "E")
                    events.push_back(f);
                return false;
            },
            fields);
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
        return vyr_test::WireClient::read_until(matches, fields);
    }

    // "Locator getAgentID"; the ID, or "" on failure. The events met are kept.
    std::string get_agent_id(const std::string& token) {
        if (!send_message({"C", token, "Locator", "getAgentID"}))
            return "";
        std::vector<std::string> reply;
        if (!read_until("R", token, &reply))
            return "";
        reply.erase(reply.begin(), reply.begin() + 2);
        return agent_id_of(reply);
    }

    std::vector<std::vector<std::string>> events;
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
    if (!client.send_message({"E", "Locator", "Hello", "[]"}))
        return ::testing::AssertionFailure() << "send";
    if (!client.send_message({"C", "2", "Locator", "redirect", target}))
        return ::testing::AssertionFailure() << "send";
    if (!client.read_until("R", "2", &msg))
        return ::testing::AssertionFailure() << "no reply to the redirect";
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
    TempDir dir("vyr-proxy-test");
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
        EXPECT_TRUE(wait_for_log(log_b, "channel server connected, remote services:")) << read_file(log_b);
        EXPECT_EQ(read_file(log_b).find("  ZeroCopy"), std::string::npos) << read_file(log_b);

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
        EXPECT_TRUE(wait_for_log(log_b, "Socket is shutdown by remote peer")) << read_file(log_b);
        EXPECT_TRUE(wait_for_log(log_a, "Proxy disconnected")) << read_file(log_a);
    }
}

TEST(ProxyAgents, TrafficThroughTheProxyIsLoggedMessageByMessage) {
    TempDir dir("vyr-proxy-test");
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
    EXPECT_TRUE(wait_for_log(log_a, ": 0: ---> C 3 Locator getAgentID <eom>\n")) << read_file(log_a);
    EXPECT_TRUE(wait_for_log(log_a, ": 0: <--- R R3  \"" + b.agent_id() + "\" <eom>\n")) << read_file(log_a);
    std::string text = read_file(log_a);
    EXPECT_NE(text.find("Proxy created, host services:"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy connected, target services:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Locator\n"), std::string::npos) << text;
}

TEST(ProxyAgents, ARedirectThroughTheProxyIsFollowedToTheNextAgent) {
    TempDir dir("vyr-proxy-test");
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
