// The channel proxy at the byte level: a host channel whose far end is the
// test playing the client, and a target channel whose far end is the test
// playing the peer, joined the way the Locator joins them after a redirect.
#include "framework/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

using namespace std::string_literals;

// Drives a proxied pair of channels by writing raw bytes at one far end and reading what comes out
// at the other. Message bodies go through frame() on the way in and decode() on the way out, so
// the expectations are plain field lists ended by "<eom>". The fixture builds both channels, and
// join() takes them through the Hello exchange until both are Connected. Reading a far end also
// empties it, so a test must take the bytes it does not care about before it checks the next ones.
const std::string EOM = "\x03\x01"s;

// One message in text-mode framing: each field and its zero byte, then the end.
std::string frame(const std::string& body) {
    // A data byte equal to the escape gets a zero after it, so that the reader does not take it
    // for the start of a marker: a, 3, b travels as a, 3, 0, b.
    std::string s;
    for (char ch : body) {
        s += ch;
        if (ch == STREAM_ESC)
            s += '\0';
    }
    return s + EOM;
}

// The message bodies of raw framed bytes (binary blocks unpacked), each
// ended by "<eom>", and "<eos>" for an end of stream.
std::string decode(const std::string& wire) {
    std::string out;
    for (size_t i = 0; i < wire.size(); i++) {
        unsigned char b = static_cast<unsigned char>(wire[i]);
        if (b != STREAM_ESC) {
            out += static_cast<char>(b);
            continue;
        }
        // An escape as the very last byte has no code to go with it, so decoding ends there.
        if (++i >= wire.size())
            break;
        unsigned char code = static_cast<unsigned char>(wire[i]);
        if (code == 0) {
            out += '\3';
        } else if (code == 1) {
            out += "<eom>";
        } else if (code == 2) {
            out += "<eos>";
        } else if (code == 3) {
            // The block length comes in groups of 7 bits, lowest first, and the top bit of a byte
            // says that another follows. B8 17 gives 0x38 + (0x17 << 7) = 56 + 2944 = 3000.
            size_t size = 0;
            for (int shift = 0; ++i < wire.size(); shift += 7) {
                unsigned char g = static_cast<unsigned char>(wire[i]);
                size |= static_cast<size_t>(g & 0x7f) << shift;
                if ((g & 0x80) == 0)
                    break;
            }
            out += wire.substr(i + 1, size);
            // i stood on the last length byte, so this moves it to the last byte of the block and
            // the loop's own increment steps past it.
            i += size;
        }
    }
    return out;
}

// A body as decode() shows it.
std::string shown(const std::string& body) { return body + "<eom>"; }

// Host and target records of the redirection listener calls.
std::vector<std::pair<Channel*, Channel*>> redirections;
// Has no way to tell which event it was called for; the tests judge by the number and content of
// the recorded pairs.
void record_redirection(Channel* host, Channel* target) { redirections.emplace_back(host, target); }

// Owns one host and one target channel with their far ends. Tests that loop over cases call
// TearDown() and SetUp() themselves at the top of each round, which replaces the pair the
// framework made and leaves the last one for the framework's own TearDown().
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        agent_proto_ = protocol_alloc();
        host_ = raw_channel_create(agent_proto_);
        // The target starts without a protocol, unlike the host; the test that hands over an open
        // channel has to set one itself.
        target_ = raw_channel_create(nullptr);
    }

    void TearDown() override {
        // Both channels are gone once a test has waited for the pair to go.
        if (pair_channels_alive() > 0) {
            // A test or the proxy may have closed one side already, and closing one side also
            // closes the other, so the state is looked at again before each call.
            if (!is_channel_closed(host_.c))
                channel_close(host_.c);
            if (!is_channel_closed(target_.c))
                channel_close(target_.c);
        }
        raw_peer_close(host_.peer);
        raw_peer_close(target_.peer);
        // The channels go away only while events are being run, so the peers and the protocol are
        // released after this wait.
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        raw_peer_free(host_.peer);
        raw_peer_free(target_.peer);
        protocol_release(agent_proto_);
        set_proxy_log_filter_listener(nullptr);
        set_proxy_log_filter_listener2(nullptr);
    }

    // Named after the channel that receives: the client's far end writes the message, and events
    // run until nothing is left to do, so the effects can be checked on return.
    void to_host(const std::string& body) {
        raw_peer_send(host_.peer, frame(body));
        pair_run_idle();
    }
    void to_target(const std::string& body) {
        raw_peer_send(target_.peer, frame(body));
        pair_run_idle();
    }
    // Takes the bytes that have arrived since the last call, so two calls in a row do not return
    // the same message twice.
    std::string client_got() { return decode(raw_peer_take(host_.peer)); }
    std::string target_got() { return decode(raw_peer_take(target_.peer)); }

    // The client connects with its Hello list, asks for a redirect (the
    // Locator's role is played here), and the target answers its Hello.
    // Returns what the target was told in the proxy's Hello.
    std::string join(const std::string& client_list, const std::string& target_list) {
        channel_start(host_.c);
        pair_run_idle();
        // Drops what the host channel sent on starting, so that the next read shows only what the
        // proxy sends.
        client_got();
        to_host("E\0Locator\0Hello\0"s + client_list + "\0"s);
        EXPECT_EQ(host_.c->state, ChannelStateConnected);
        // Before the proxy exists the lookup finds nothing; once joined, the same call returns the
        // host itself.
        EXPECT_EQ(proxy_get_host_channel(host_.c), nullptr);
        // Set by hand because no redirect command is sent here; this is the state in which the
        // host is handed to the proxy.
        host_.c->state = ChannelStateRedirectReceived;
        proxy_create(host_.c, target_.c);
        pair_run_idle();
        // Read before the target answers, so the returned text holds the proxy's Hello and nothing
        // later. The Hello that the answer causes on the client side stays unread, which is why
        // most callers follow with client_got().
        std::string hello = target_got();
        to_target("E\0Locator\0Hello\0"s + target_list + "\0"s);
        return hello;
    }

    Protocol* agent_proto_ = nullptr;
    RawChannel host_{};
    RawChannel target_{};
};

// Each side is told the other side's list, whatever its own says: in the first case ZeroCopy
// reaches a client that did not list it. The one addition is Locator, put into the client's list
// when the target did not name it, so ["Y"] becomes ["Locator","Y"].
TEST_F(ProxyTest, HellosCarryEachSidesServicesAndZeroCopyOnlyWhenBothOffer) {
    struct Case {
        const char* name;
        std::string client_list;
        std::string target_list;
        std::string target_hello; // the list the proxy sends the target
        std::string client_hello; // the list the proxy sends the client
    };
    const Case cases[] = {
        // The client is offered what the target offers: the proxy reads blocks
        // from either side and writes to each only what that side accepts.
        {"client without ZeroCopy", "[\"A\",\"B\"]", "[\"ZeroCopy\",\"Locator\",\"X\"]", "[\"A\",\"B\"]",
         "[\"ZeroCopy\",\"Locator\",\"X\"]"},
        {"both offer ZeroCopy", "[\"ZeroCopy\",\"A\"]", "[\"ZeroCopy\",\"Locator\"]", "[\"ZeroCopy\",\"A\"]",
         "[\"ZeroCopy\",\"Locator\"]"},
        {"target without ZeroCopy", "[\"ZeroCopy\"]", "[\"Y\"]", "[\"ZeroCopy\"]", "[\"Locator\",\"Y\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        EXPECT_EQ(join(c.client_list, c.target_list), shown("E\0Locator\0Hello\0"s + c.target_hello + "\0"s));
        EXPECT_EQ(client_got(), shown("E\0Locator\0Hello\0"s + c.client_hello + "\0"s));
        EXPECT_EQ(host_.c->state, ChannelStateConnected);
        EXPECT_EQ(target_.c->state, ChannelStateConnected);
        EXPECT_EQ(proxy_get_host_channel(target_.c), host_.c);
        EXPECT_EQ(proxy_get_target_channel(host_.c), target_.c);
        EXPECT_EQ(proxy_get_host_channel(host_.c), host_.c);
    }
}

TEST_F(ProxyTest, AnOpenChannelHandedOverIsJoinedAtOnce) {
    // The target is already Connected to its peer, which said Hello with "T".
    protocol_reference(agent_proto_);
    // The reference taken above goes with this pointer; TearDown() gives back only the fixture's
    // own.
    target_.c->protocol = agent_proto_;
    channel_start(target_.c);
    pair_run_idle();
    target_got();
    to_target("E\0Locator\0Hello\0[\"ZeroCopy\",\"T\"]\0"s);
    ASSERT_EQ(target_.c->state, ChannelStateConnected);
    channel_start(host_.c);
    pair_run_idle();
    client_got();
    to_host("E\0Locator\0Hello\0[\"C\"]\0"s);
    host_.c->state = ChannelStateRedirectReceived;
    // Unlike in join(), the target has already said its Hello, so both channels are handed over in
    // the redirect state and no further Hello from the peer is needed to reach Connected.
    target_.c->state = ChannelStateRedirectReceived;
    proxy_create(host_.c, target_.c);
    pair_run_idle();
    // Each side hears the other's services at once.
    EXPECT_EQ(target_got(), shown("E\0Locator\0Hello\0[\"C\"]\0"s));
    EXPECT_EQ(client_got(), shown("E\0Locator\0Hello\0[\"ZeroCopy\",\"Locator\",\"T\"]\0"s));
    EXPECT_EQ(host_.c->state, ChannelStateConnected);
    EXPECT_EQ(target_.c->state, ChannelStateConnected);
    ASSERT_NE(target_.c->peer_service_list, nullptr);
    // The target channel counts two services although the client has just been told three names,
    // so the list sent to the client is not simply this one.
    EXPECT_EQ(target_.c->peer_service_cnt, 2);
    to_host("C\0"
            "4\0T\0x\0"s);
    EXPECT_EQ(target_got(), shown("C\0R4\0T\0x\0"s));
}

// A command crossing the proxy in either direction gets an R before its token, and a reply must
// carry that R, which is taken off again: 7 goes out as R7 and comes back as 7. Commands the proxy
// issues itself use plain tokens, so the mark tells the two apart.
TEST_F(ProxyTest, MessagesPassBothWaysWithMarkedCommandTokens) {
    join("[]", "[\"Svc\"]");
    client_got();
    struct Case {
        const char* name;
        bool from_client;
        std::string sent;
        std::string arrives;
    };
    // The rows share one joined pair, so each must leave both far ends empty. R8 is passed on
    // although no command 8 was sent: the mark alone decides.
    const Case cases[] = {
        {"client command 7 gets R7", true,
         "C\0"
         "7\0Svc\0cmd\0\"arg\"\0"s,
         "C\0R7\0Svc\0cmd\0\"arg\"\0"s},
        {"target reply R7 reaches the client as 7", false, "R\0R7\0\0\"res\"\0"s,
         "R\0"
         "7\0\0\"res\"\0"s},
        {"progress reply", false, "P\0R7\0data\0"s,
         "P\0"
         "7\0data\0"s},
        {"not recognised", false, "N\0R8\0"s,
         "N\0"
         "8\0"s},
        {"target command 3 reaches the client as R3", false,
         "C\0"
         "3\0Cli\0ask\0"s,
         "C\0R3\0Cli\0ask\0"s},
        {"client reply R3 reaches the target as 3", true, "R\0R3\0\0"s,
         "R\0"
         "3\0\0"s},
        {"event from the target unchanged", false, "E\0Svc\0changed\0{\"a\":1}\0"s, "E\0Svc\0changed\0{\"a\":1}\0"s},
        {"event from the client unchanged", true, "E\0Cli\0note\0\0"s, "E\0Cli\0note\0\0"s},
        {"a byte 3 in a body", true,
         "C\0"
         "9\0Svc\0raw\0\3\0"s,
         "C\0R9\0Svc\0raw\0\3\0"s},
        {"an unknown kind", false, "X\0what\0"s, "X\0what\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from_client) {
            to_host(c.sent);
            EXPECT_EQ(target_got(), shown(c.arrives));
            EXPECT_EQ(client_got(), "");
        } else {
            to_target(c.sent);
            EXPECT_EQ(client_got(), shown(c.arrives));
            EXPECT_EQ(target_got(), "");
        }
    }
    EXPECT_FALSE(is_channel_closed(host_.c));
    EXPECT_FALSE(is_channel_closed(target_.c));
}

// The number in an F message becomes the congestion level of the channel it arrived on, sign
// included, and neither far end sees anything.
TEST_F(ProxyTest, FlowControlIsTakenByEachSideAndNeverForwarded) {
    join("[]", "[]");
    client_got();
    to_host("F\0"
            "5\0"s);
    to_target("F\0-3\0"s);
    EXPECT_EQ(target_got(), "");
    EXPECT_EQ(client_got(), "");
    EXPECT_EQ(host_.c->congestion_level, 5);
    EXPECT_EQ(target_.c->congestion_level, -3);
}

TEST_F(ProxyTest, AReplyWithoutTheMarkClosesBothChannels) {
    join("[]", "[]");
    client_got();
    // Created outside the loop, so it gathers the lines of both cases; the check at the end needs
    // the message to appear at least once.
    CapturedLog log(LOG_ALWAYS);
    struct Case {
        const char* name;
        bool from_client;
        std::string sent;
    };
    const Case cases[] = {
        {"from the target", false,
         "R\0"
         "42\0\0"s},
        {"from the client", true,
         "N\0"
         "42\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        join("[]", "[]");
        client_got();
        if (c.from_client)
            to_host(c.sent);
        else
            to_target(c.sent);
        EXPECT_TRUE(is_channel_closed(host_.c));
        EXPECT_TRUE(is_channel_closed(target_.c));
        // Nothing was forwarded; each far end learns of the close.
        EXPECT_NE(client_got().find("<eos>"), std::string::npos);
        EXPECT_NE(target_got().find("<eos>"), std::string::npos);
    }
    bool logged = false;
    for (const std::string& line : log.lines()) logged |= log_message(line) == "Reply with unexpected token: 42";
    EXPECT_TRUE(logged);
}

TEST_F(ProxyTest, ClosingEitherSideClosesTheOtherAndFreesThePair) {
    struct Case {
        const char* name;
        bool client_closes;
    };
    const Case cases[] = {{"client closes", true}, {"target closes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        join("[]", "[]");
        client_got();
        EXPECT_EQ(pair_channels_alive(), 2);
        // The two roles swap with the case, so the same steps cover both directions of closing.
        RawPeer* closer = c.client_closes ? host_.peer : target_.peer;
        RawPeer* other = c.client_closes ? target_.peer : host_.peer;
        raw_peer_close(closer);
        EXPECT_TRUE(pair_run_until([&] { return raw_peer_is_shut(other); }));
        // Checked while the other far end is still open, because the channel objects are gone once
        // that one closes too. TearDown() then sees no channels alive and leaves both pointers
        // alone.
        EXPECT_TRUE(is_channel_closed(host_.c));
        EXPECT_TRUE(is_channel_closed(target_.c));
        // The side that did not close was told so by an end of stream.
        std::string seen = c.client_closes ? target_got() : client_got();
        EXPECT_NE(seen.find("<eos>"), std::string::npos) << seen;
        // Once that side has closed too, both channels and the pair are gone.
        raw_peer_close(other);
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    }
}

TEST_F(ProxyTest, LargeBodiesPassIntactInBlocksAndBytes) {
    struct Case {
        const char* name;
        std::string client_list;
        std::string target_list;
    };
    const Case cases[] = {
        {"zero copy both ways: blocks", "[\"ZeroCopy\"]", "[\"ZeroCopy\"]"},
        {"text mode: bytes", "[]", "[]"},
    };
    std::string body;
    // Runs through the values 1 to 251, so there is no zero to end the field early, while the
    // escape value 3 turns up 12 times and exercises the escaping in text mode.
    for (int i = 0; i < 3000; i++) body += static_cast<char>(i % 251 + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        join(c.client_list, c.target_list);
        client_got();
        // The client writes the body as one binary block when it may.
        std::string wire = "C\0"
                           "5\0Svc\0put\0"s;
        if (c.client_list.find("ZeroCopy") != std::string::npos) {
            size_t n = body.size();
            // The escape and block code, then the length in two 7-bit groups: 3000 is 56 + 23 *
            // 128, sent as B8 17. Two groups suffice for sizes from 128 to 16383.
            wire += "\3\3"s + static_cast<char>((n & 0x7f) | 0x80) + static_cast<char>(n >> 7) + body;
            wire += '\0' + EOM;
        } else {
            wire = frame(wire + body + '\0');
        }
        raw_peer_send(host_.peer, wire);
        pair_run_idle();
        // decode() unpacks blocks and escapes to the same text, so this checks that the content is
        // intact, not in which form it travelled.
        EXPECT_EQ(target_got(), shown("C\0R5\0Svc\0put\0"s + body + '\0'));
    }
}

// The log shows the sender's token 7, not the marked R7, puts a space for each field end and
// writes unprintable bytes as \x and two digits. The capture starts before join(), yet the Hello
// messages do not appear in it.
TEST_F(ProxyTest, TrafficLogShowsEachMessageOnOneLine) {
    CapturedLog log(LOG_VYRLOG);
    join("[]", "[]");
    client_got();
    to_host("C\0"
            "7\0Svc\0cmd\0a\x09"s +
            "\0"s);
    to_target("E\0Svc\0ev\0\xff\0"s);
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) lines.push_back(log_message(line));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0: ---> C 7 Svc cmd a\\x09 <eom>",
                         "0: <--- E Svc ev \\xff <eom>",
                     }));
}

// A nonzero result keeps the message out of the log, so only events are dropped; argv[0] is the
// message kind.
int filter_events(Channel*, Channel*, int, const char* const* argv) { return argv[0][0] == 'E'; }
// Zero means the message is logged in full, and the second hook is then not asked.
int filter_none(Channel*, Channel*, int, const char* const*) { return 0; }

unsigned limit_value = 10;
// Returns 1 to leave an event out, or 2 to log the message with its argument cut to *limit bytes.
// The kind, token, service and command names are not counted, and "..." stands where the rest and
// "<eom>" would be.
int limit_commands(Channel*, Channel*, int, const char* const* argv, unsigned* limit) {
    if (argv[0][0] == 'E')
        return 1;
    *limit = limit_value;
    return 2;
}

TEST_F(ProxyTest, LogFiltersLeaveMessagesOutOrShortenThem) {
    struct Case {
        const char* name;
        ProxyLogFilterListener filter;
        ProxyLogFilterListener2 filter2;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"first hook leaves events out", filter_events, nullptr, {"0: ---> C 7 Svc cmd 0123456789abcdef <eom>"}},
        {"second hook limits to 10 bytes", nullptr, limit_commands, {"0: ---> C 7 Svc cmd 0123456789..."}},
        {"the first hook wins over the second",
         filter_none,
         limit_commands,
         {"0: ---> C 7 Svc cmd 0123456789abcdef <eom>", "0: <--- E Svc ev x <eom>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CapturedLog log(LOG_VYRLOG);
        // Each setter returns the hook it replaces. TearDown() has just cleared both, so anything
        // but null would be a leftover; for the same reason the hooks are set after the reset.
        EXPECT_EQ(set_proxy_log_filter_listener(c.filter), nullptr);
        EXPECT_EQ(set_proxy_log_filter_listener2(c.filter2), nullptr);
        join("[]", "[]");
        client_got();
        to_host("C\0"
                "7\0Svc\0cmd\0"
                "0123456789abcdef\0"s);
        to_target("E\0Svc\0ev\0x\0"s);
        // Filtered or not, the messages pass.
        EXPECT_EQ(target_got(), shown("C\0R7\0Svc\0cmd\0"
                                      "0123456789abcdef\0"s));
        EXPECT_EQ(client_got(), shown("E\0Svc\0ev\0x\0"s));
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) lines.push_back(log_message(line));
        // Instance numbers count pairs across the process.
        for (std::string& line : lines) line = "0" + line.substr(line.find(':'));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(set_proxy_log_filter_listener(nullptr), c.filter);
        EXPECT_EQ(set_proxy_log_filter_listener2(nullptr), c.filter2);
    }
}

TEST_F(ProxyTest, ALongMessageIsLoggedUpToTheLineBuffer) {
    CapturedLog log(LOG_VYRLOG);
    join("[]", "[]");
    client_got();
    to_host("E\0Svc\0big\0"s + std::string(2000, 'x') + "\0"s);
    // The capture reads the file in pieces; the log wrote one line.
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    std::string line = log_message(lines[0]);
    // Only the first piece has the log's prefix to strip; the others continue the same line and
    // are appended as they are.
    for (size_t i = 1; i < lines.size(); i++) line += lines[i];
    std::string text = "---> E Svc big " + std::string(2000, 'x');
    // The limit covers the text after the instance number: the 15 characters of "---> E Svc big "
    // leave room for 1007 of the 2000 x's, and no "<eom>" is shown.
    EXPECT_EQ(line, "0: " + text.substr(0, 1022));
}

TEST_F(ProxyTest, ProxyStateIsLogged) {
    CapturedLog log(LOG_PROXY);
    join("[\"ZeroCopy\",\"A\"]", "[\"B\"]");
    channel_close(host_.c);
    pair_run_idle();
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) lines.push_back(log_message(line));
    // The target's list is logged as received, without an added Locator, and closing the pair
    // gives one line, not one for each channel.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Proxy created, host services:",
                         "    ZeroCopy",
                         "    A",
                         "Proxy waiting Hello from target",
                         "Proxy connected, target services:",
                         "    B",
                         "Proxy disconnected",
                     }));
}

TEST_F(ProxyTest, RedirectionListenersHearOfTheTargetStartingAndConnecting) {
    // The vector is global and the listener stays registered after this test, so pairs may be left
    // over from earlier joins.
    redirections.clear();
    add_channel_redirection_listener(record_redirection);
    join("[]", "[]");
    // One call when the target starts and one when it connects, both with the same pair in the
    // order host, target.
    std::vector<std::pair<Channel*, Channel*>> expected(2, {host_.c, target_.c});
    EXPECT_EQ(redirections, expected);
#if !VYR_ENABLE_ASSERTS
    // Sixteen in all; a further one is refused.
    for (int i = 0; i < 16; i++) add_channel_redirection_listener(record_redirection);
    redirections.clear();
    TearDown();
    SetUp();
    join("[]", "[]");
    // One listener was registered before the loop, so it makes 15 more fit and the 16th is
    // refused; 16 listeners called twice each give 32 records.
    EXPECT_EQ(redirections.size(), 32u);
#endif
}

// The proxy answers the client's redirect itself: it sends its own command to the target and turns
// the result into the reply to the client. The refusal comes first because it leaves the pair
// Connected for the next row, while a success leaves it waiting for a new Hello.
TEST_F(ProxyTest, RedirectThroughTheProxyMovesTheTargetOn) {
    join("[]", "[\"Locator\",\"Old\"]");
    client_got();
    struct Case {
        const char* name;
        std::string arg;
        std::string target_error; // the target's error field
        std::string forwarded;    // the argument the target receives
    };
    const Case cases[] = {
        {"the target refuses", "\"nobody\"", "{\"Code\":7}", "\"nobody\""},
        {"by ID", "\"next\"", "", "\"next\""},
    };
    // Counts along with the proxy's own tokens on this pair: the refused redirect uses 1 and the
    // next one 2, whatever token the client chose.
    int proxy_token = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        to_host("C\0"
                "9\0Locator\0redirect\0"s +
                c.arg + "\0"s);
        // The proxy's own command, with its own plain token.
        std::string tok = std::to_string(proxy_token++);
        EXPECT_EQ(target_got(), shown("C\0"s + tok + "\0Locator\0redirect\0"s + c.forwarded + "\0"s));
        EXPECT_EQ(target_.c->state, ChannelStateRedirectSent);
        to_target("R\0"s + tok + "\0"s + c.target_error + "\0"s);
        std::string reply = client_got();
        // rfind() from position 0 can match only at the start, so this is a prefix test; the
        // assertion stops the test before the fields behind it are looked at.
        ASSERT_EQ(reply.rfind("R\0"
                              "9\0"s,
                              0),
                  0u)
            << reply;
        if (c.target_error.empty()) {
            EXPECT_EQ(reply, shown("R\0"
                                   "9\0\0"s));
            // The old target has let go, and both channels are back in the middle of the Hello
            // exchange until the next peer speaks.
            EXPECT_EQ(host_.c->state, ChannelStateHelloReceived);
            EXPECT_EQ(target_.c->state, ChannelStateHelloSent);
        } else {
            EXPECT_NE(reply.find("\"Code\":7"), std::string::npos) << reply;
            EXPECT_EQ(host_.c->state, ChannelStateConnected);
            EXPECT_EQ(target_.c->state, ChannelStateConnected);
        }
    }
    // The next peer's Hello: the client learns its services.
    to_target("E\0Locator\0Hello\0[\"New\"]\0"s);
    EXPECT_EQ(client_got(), shown("E\0Locator\0Hello\0[\"Locator\",\"New\"]\0"s));
    EXPECT_EQ(host_.c->state, ChannelStateConnected);
    EXPECT_EQ(target_.c->state, ChannelStateConnected);
    // Traffic passes to the new peer with marked tokens as before.
    to_host("C\0"
            "10\0New\0go\0"s);
    EXPECT_EQ(target_got(), shown("C\0R10\0New\0go\0"s));
}

TEST_F(ProxyTest, ARedirectToAnIdThatCannotBeForwardedWhole) {
    join("[]", "[\"Locator\"]");
    client_got();
    struct Case {
        const char* name;
        std::string arg;
    };
    // The zero byte is written as a JSON escape, so it does not split the field on the wire and
    // appears only when the string is decoded.
    const Case cases[] = {
        {"an ID of 300 characters", "\"" + std::string(300, 'p') + "\""},
        {"an ID with a zero byte", "\"a\\u0000b\""},
        {"null", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        to_host("C\0"
                "6\0Locator\0redirect\0"s +
                c.arg + "\0"s);
        std::string reply = client_got();
        // The opening brace right after the token shows that the error field is filled in; a
        // success would have a zero byte there.
        EXPECT_EQ(reply.rfind("R\0"
                              "6\0{"s,
                              0),
                  0u)
            << reply;
        EXPECT_NE(reply.find("\"Code\":7"), std::string::npos) << reply;
        // The refusal comes from the proxy alone: the target hears nothing and the client can go
        // on using the connection.
        EXPECT_EQ(target_got(), "");
        EXPECT_EQ(host_.c->state, ChannelStateConnected);
    }
}

// The test leaves the first redirect unanswered, so it is still pending when the second arrives.
// The token 1 seen by the target is the proxy's own first token, which here happens to equal the
// client's.
TEST_F(ProxyTest, ASecondRedirectWhileOneIsPendingIsRefused) {
    join("[]", "[\"Locator\"]");
    client_got();
    to_host("C\0"
            "1\0Locator\0redirect\0{\"Host\":\"h\",\"Port\":\"1\"}\0"s);
    EXPECT_EQ(target_got(), shown("C\0"
                                  "1\0Locator\0redirect\0{\"Host\":\"h\",\"Port\":\"1\"}\0"s));
    to_host("C\0"
            "2\0Locator\0redirect\0\"x\"\0"s);
    std::string reply = client_got();
    EXPECT_EQ(reply.rfind("R\0"
                          "2\0{"s,
                          0),
              0u)
        << reply;
    EXPECT_NE(reply.find("being redirected"), std::string::npos) << reply;
    EXPECT_EQ(target_got(), "");
}

} // namespace
