// Channels: peer URLs, the transport registry, extension areas, listeners,
// client connections, broadcast groups, named locks, and whole channels over
// the test transport: the Hello exchange, closing, the end of the stream,
// hostile input and long messages.
#include "framework/channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/inputbuf.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace {

inline constexpr char kTest[] = "Test";
inline constexpr char kEcho[] = "echo";
inline constexpr char kHold[] = "hold";

// Builds the string from numbers so that zeros and framing bytes can be embedded: bytes({3, 2, 0,
// 3, 1}) is five bytes long, where a plain string literal would end at the zero.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// The list goes into the message as raw text, not encoded here, so a test can also send a broken
// list such as "[1]".
std::string hello(const char* list = "[]") { return pair_frame_message({"E", "Locator", "Hello", list}); }

// The log written to a temporary file for the scope.
class LogFile {
public:
    LogFile() {
        char name[] = "/tmp/vyr-channel-test-XXXXXX";
        // mkstemp creates the file and so reserves a unique name. Its descriptor is closed at once
        // because the log opens the file again by path.
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path_ = name;
        // The mode is saved before it is overwritten below, and the destructor puts it back, so
        // tests that run later keep their own log mode.
        saved_mode_ = log_mode;
        open_log_file(path_.c_str());
        log_mode = LOG_PROTOCOL;
    }
    ~LogFile() {
        open_log_file(nullptr);
        log_mode = saved_mode_;
        unlink(path_.c_str());
    }
    std::string text() const {
        // The log is written through a buffered stdio stream but read here through a separate one,
        // so lines still in the buffer would be missed without the flush.
        fflush(log_file);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int count(const std::string& what) const {
        std::string t = text();
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) n++;
        return n;
    }

private:
    std::string path_;
    uint32_t saved_mode_;
};

// ---- Commands the tests serve ----

int echo_calls = 0;

// Echoes its one string argument.
void command_echo(const char* token, Channel* c) {
    // Counted before the argument is read, so a command whose argument turns out to be malformed
    // still counts as a handler run. The malformed-input test relies on this for its one case with
    // a count of 1.
    echo_calls++;
    char* arg = json_read_alloc_string(&c->inp);
    // The argument must be closed by a zero byte and the message by its end marker. Both are
    // consumed before the reply is started.
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    // Error 0 is sent as an empty field, so the reply to token 1 with argument "a" is framed as
    // the fields R, 1, an empty one, and "a" in quotes.
    write_errno(&c->out, 0);
    json_write_string(&c->out, arg);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    loc_free(arg);
}

// Reads its argument and never answers.
void command_hold(const char*, Channel* c) {
    // The whole message has to be consumed even though nothing is answered, so that the input
    // stands at the next message. The sender's command stays pending until its channel closes.
    json_skip_object(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

// What a reply callback saw. An error of -1 means that no callback has run yet, so a reply that
// was lost can't pass for a success.
struct Reply {
    int calls = 0;
    int error = -1;
    std::string result;
};

// The error passed in tells whether a reply arrived at all. If it is set, as with
// ERR_CHANNEL_CLOSED, there is no message to parse and the input must not be touched.
void on_reply(Channel* c, void* arg, int error) {
    Reply* r = static_cast<Reply*>(arg);
    r->calls++;
    r->error = error;
    if (error != 0)
        return;
    // A reply did arrive. The error the far side reported in it replaces the transport result of
    // 0.
    r->error = read_errno(&c->inp);
    char* s = json_read_alloc_string(&c->inp);
    r->result = s;
    loc_free(s);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

// Sends a command that takes one string. The callback keeps the bare pointer r, so the Reply must
// stay at the same address until the answer arrives or the channel closes.
void send_echo(Channel* c, const std::string& arg, Reply* r, const char* name = kEcho) {
    protocol_send_command(c, kTest, name, on_reply, r);
    json_write_string(&c->out, arg.c_str());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Two protocols play the two ends. The command handlers are registered on the agent alone; the
// client protocol is for the side that sends commands.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        echo_calls = 0;
        agent = protocol_alloc();
        client = protocol_alloc();
        add_command_handler(agent, kTest, kEcho, command_echo);
        add_command_handler(agent, kTest, kHold, command_hold);
    }
    void TearDown() override {
        protocol_release(agent);
        protocol_release(client);
    }

    // Both channels started and Connected.
    PairChannels connected_pair() {
        PairChannels pc = pair_channels_create(client, agent);
        channel_start(pc.a);
        channel_start(pc.b);
        // Starting a channel just begins the exchange of Hellos. The event loop has to run before
        // both ends reach Connected.
        EXPECT_TRUE(pair_run_until(
            [&] { return pc.a->state == ChannelStateConnected && pc.b->state == ChannelStateConnected; }));
        return pc;
    }

    // A started raw channel that has seen the test's Hello (Connected); its
    // own Hello is taken from the peer's bytes.
    RawChannel connected_raw() {
        RawChannel rc = raw_channel_create(agent);
        channel_start(rc.c);
        raw_peer_send(rc.peer, hello());
        EXPECT_TRUE(pair_run_until([&] { return rc.c->state == ChannelStateConnected; }));
        pair_run_idle();
        // The length 16 is given because the literal holds zero bytes: 2 for E, 8 for Locator and
        // 6 for Hello, each with its zero. rfind at position 0 is a prefix test. Taking the bytes
        // here also means that later reads from the peer start after the channel's Hello.
        EXPECT_EQ(raw_peer_take(rc.peer).rfind(std::string("E\0Locator\0Hello\0", 16), 0), 0u);
        return rc;
    }

    // Closes what is still open and waits until every channel is gone.
    void finish(std::initializer_list<Channel*> open, std::initializer_list<RawPeer*> peers = {}) {
        // Tests may pass channels that have already closed by themselves; those are skipped so
        // that channel_close runs once per channel.
        for (Channel* c : open) {
            if (!is_channel_closed(c))
                channel_close(c);
        }
        // A closed channel is not freed until its peer closes too, so the peers are closed before
        // the wait. They are freed after it, when no channel is left to talk to them. The wait
        // covers all channels alive, so one left out of the list and still open makes it fail.
        for (RawPeer* p : peers) raw_peer_close(p);
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        for (RawPeer* p : peers) raw_peer_free(p);
    }

    Protocol* agent = nullptr;
    Protocol* client = nullptr;
};

// ---- Peer URLs ----

struct Prop {
    std::string name;
    std::string value;
    // Lets gtest compare whole vectors of properties, which checks their order as well as their
    // content.
    bool operator==(const Prop&) const = default;
};

// gtest finds this by argument-dependent lookup when it prints a mismatch, so it has to live in
// the same namespace as Prop.
std::ostream& operator<<(std::ostream& os, const Prop& p) { return os << p.name << "=" << p.value; }

// Builds the list a parsed peer should hold, in order. A property that overrides a default keeps
// the default's place: Name=Test changes the first entry instead of adding one at the end.
std::vector<Prop> defaults_then(std::vector<Prop> more) {
    std::vector<Prop> v = {{"Name", "VYR Agent"}, {"OSName", get_os_name()}};
    // Without a known user name the property is left out, not added empty, so the expected list is
    // one entry shorter.
    if (get_user_name() != nullptr)
        v.push_back({"UserName", get_user_name()});
    v.push_back({"AgentID", get_agent_id()});
    for (Prop& p : more) {
        bool replaced = false;
        for (Prop& d : v) {
            if (d.name == p.name) {
                d.value = p.value;
                replaced = true;
            }
        }
        if (!replaced)
            v.push_back(p);
    }
    return v;
}

TEST_F(ChannelTest, PeerFromUrl) {
    struct Case {
        const char* url;
        bool ok;
        std::vector<Prop> props; // after the defaults (a name already there replaces in place)
        const char* id;          // the peer's ID, or null
    };
    // The text before the first colon is a transport name if it has letters only and at most 15 of
    // them, and is then upper-cased. With 16 letters, or a digit as in tcp1, it is the host and
    // the rest is the port. An empty prefix still counts as a transport name. Empty hosts and
    // ports add no property, but an empty value after "=" is kept. A property name runs up to the
    // "=", so ";a;b=c" names "a;b". A part without "=" or with an empty name fails the whole URL.
    const Case cases[] = {
        {"TCP:localhost:1534", true, {{"TransportName", "TCP"}, {"Host", "localhost"}, {"Port", "1534"}}, nullptr},
        {"localhost", true, {{"Host", "localhost"}}, nullptr},
        {"ssl:h", true, {{"TransportName", "SSL"}, {"Host", "h"}}, nullptr},
        {"h;Name=Test;ID=P1", true, {{"Host", "h"}, {"Name", "Test"}}, "P1"},
        {"h;=x", false, {}, nullptr},
        {"h;novalue", false, {}, nullptr},
        {"h;A=", true, {{"Host", "h"}, {"A", ""}}, nullptr},
        {"h;A=1;A=2", true, {{"Host", "h"}, {"A", "2"}}, nullptr},
        {"h;a;b=c", true, {{"Host", "h"}, {"a;b", "c"}}, nullptr},
        {"abcdefghijklmno:h", true, {{"TransportName", "ABCDEFGHIJKLMNO"}, {"Host", "h"}}, nullptr},
        {"abcdefghijklmnop:h", true, {{"Host", "abcdefghijklmnop"}, {"Port", "h"}}, nullptr},
        {":1534", true, {{"TransportName", ""}, {"Host", "1534"}}, nullptr},
        {"::1534", true, {{"TransportName", ""}, {"Port", "1534"}}, nullptr},
        {"UNIX:/tmp/agent.sock", true, {{"TransportName", "UNIX"}, {"Host", "/tmp/agent.sock"}}, nullptr},
        {"TCP:", true, {{"TransportName", "TCP"}}, nullptr},
        {"TCP:h:", true, {{"TransportName", "TCP"}, {"Host", "h"}}, nullptr},
        {"TCP::;X=1", true, {{"TransportName", "TCP"}, {"X", "1"}}, nullptr},
        {"tcp1:h", true, {{"Host", "tcp1"}, {"Port", "h"}}, nullptr},
        {"", true, {}, nullptr},
        {"h:1;", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The smart pointer owns the peer, so it is released at the end of each round, also when
        // an assertion leaves the test early.
        PeerServerPtr ps(channel_peer_from_url(c.url));
        if (!c.ok) {
            EXPECT_EQ(ps, nullptr);
            continue;
        }
        ASSERT_NE(ps, nullptr);
        std::vector<Prop> got;
        for (unsigned i = 0; i < ps->ind; i++) got.push_back({ps->list[i].name, ps->list[i].value});
        EXPECT_EQ(got, defaults_then(c.props));
        // The ID is held apart from the property list: ID=P1 shows up here and not among the
        // properties compared above.
        if (c.id == nullptr)
            EXPECT_EQ(ps->id, nullptr);
        else
            EXPECT_STREQ(ps->id, c.id);
    }
}

TEST_F(ChannelTest, PeerToJson) {
    struct Case {
        std::vector<Prop> props;
        const char* id;
        const char* json;
    };
    // Properties are written in the order they were added, quotes inside a value are escaped, and
    // the ID does not appear in the object.
    const Case cases[] = {
        {{}, nullptr, "{}"},
        {{{"Host", "h"}}, "P1", "{\"Host\":\"h\"}"},
        {{{"Name", "a\"b"}, {"Port", "1"}}, nullptr, "{\"Name\":\"a\\\"b\",\"Port\":\"1\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Names and values are handed over as heap copies that the test doesn't free itself. The
        // JSON text, on the other hand, belongs to the caller and is freed below.
        PeerServerPtr ps(peer_server_alloc());
        for (const Prop& p : c.props)
            peer_server_addprop(ps.get(), loc_strdup(p.name.c_str()), loc_strdup(p.value.c_str()));
        if (c.id != nullptr)
            peer_server_addprop(ps.get(), loc_strdup("ID"), loc_strdup(c.id));
        char* json = channel_peer_to_json(ps.get());
        EXPECT_STREQ(json, c.json);
        loc_free(json);
    }
}

// ---- Transports ----

struct TransportCalls {
    std::string created;   // "name" of the added transport whose create ran
    std::string connected; // the same for connect
    int error = -1;        // the connect callback's error
    int callbacks = 0;
};

// Global because the create functions receive nothing but the peer and have no argument through
// which to reach a test's own record.
TransportCalls tcalls;
// Stands for a server that was made. Just its address is used, to give the create functions a
// non-null result.
ChannelServer fake_server;

// The first and second functions differ only in the name they record, which shows which
// registration was chosen.
ChannelServer* first_create(PeerServer*) {
    tcalls.created = "first";
    return &fake_server;
}
ChannelServer* second_create(PeerServer*) {
    tcalls.created = "second";
    return &fake_server;
}
// Calls back at once with error 0 and no channel, so the test can check the result as soon as
// channel_connect returns.
void first_connect(PeerServer*, ChannelConnectCallBack cb, void* args) {
    tcalls.connected = "first";
    cb(args, 0, nullptr);
}
void second_connect(PeerServer*, ChannelConnectCallBack cb, void* args) {
    tcalls.connected = "second";
    cb(args, 0, nullptr);
}
void connect_done(void* args, int error, Channel*) {
    TransportCalls* t = static_cast<TransportCalls*>(args);
    t->callbacks++;
    t->error = error;
}

// LOOP is added twice to show that the first registration wins. PIPE is added with working
// functions and is refused all the same.
TEST_F(ChannelTest, TransportsAreChosenByName) {
    add_channel_transport("LOOP", first_create, first_connect);
    add_channel_transport("LOOP", second_create, second_connect);
    add_channel_transport("PIPE", second_create, second_connect);
    struct Case {
        const char* name;
        bool server_made;
        int server_errno;
        const char* used; // added transport used, or ""
        int connect_error;
    };
    // Names are matched with their case, so "loop" is as unknown as "NOPE" and gives
    // ERR_INV_TRANSPORT. PIPE gives ERR_UNSUPPORTED, and the empty "used" shows that its functions
    // were not called.
    const Case cases[] = {
        {"LOOP", true, 0, "first", 0},
        {"loop", false, ERR_INV_TRANSPORT, "", ERR_INV_TRANSPORT},
        {"NOPE", false, ERR_INV_TRANSPORT, "", ERR_INV_TRANSPORT},
        {"PIPE", false, ERR_UNSUPPORTED, "", ERR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcalls = TransportCalls{};
        PeerServerPtr ps(peer_server_alloc());
        peer_server_addprop(ps.get(), loc_strdup(PEER_PROP_TRANSPORT_NAME), loc_strdup(c.name));
        // errno is cleared before the call and copied right after it, because the assertions that
        // follow could change it. It is checked only where no server was made, as a successful
        // call may leave any value there.
        errno = 0;
        ChannelServer* s = channel_server(ps.get());
        int err = errno;
        EXPECT_EQ(s != nullptr, c.server_made);
        if (!c.server_made) {
            EXPECT_EQ(err, c.server_errno);
        }
        EXPECT_EQ(tcalls.created, c.used);
        // A failed lookup is reported through the callback too, so exactly one callback is
        // expected in each case, whether or not a transport was found.
        channel_connect(ps.get(), connect_done, &tcalls);
        EXPECT_EQ(tcalls.callbacks, 1);
        EXPECT_EQ(tcalls.error, c.connect_error);
        EXPECT_EQ(tcalls.connected, c.used);
    }
}

TEST_F(ChannelTest, ServerDefaultsToTcp) {
    // In a child: a real server may come up, on the loopback address only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The peer has no transport name, and the child checks that channel_server filled in TCP. The
    // result of the call is ignored, so the test doesn't depend on being able to listen. Port 0
    // lets the system pick a free port. _exit ends the child without running exit handlers.
    EXPECT_EXIT(
        {
            PeerServer* ps = peer_server_alloc();
            peer_server_addprop(ps, loc_strdup(PEER_PROP_HOST), loc_strdup("127.0.0.1"));
            peer_server_addprop(ps, loc_strdup(PEER_PROP_PORT), loc_strdup("0"));
            channel_server(ps);
            const char* name = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, nullptr);
            _exit(name != nullptr && std::strcmp(name, "TCP") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ChannelExtension, AreasFollowTheRecordInOrder) {
    // The threadsafe style starts the test binary anew for the child instead of going on from a
    // fork of this process, where earlier tests may already have created channels. The sizes 3, 16
    // and 1 show the rounding to 8 bytes: if the first area starts at offset 800, the second
    // starts at 808 and the third at 824.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: no channel may exist before the areas are reserved.
    EXPECT_EXIT(
        {
            test_ini_framework();
            size_t a = channel_extension(3);
            size_t b = channel_extension(16);
            size_t c = channel_extension(1);
            bool ok = a >= sizeof(Channel) && a % 8 == 0 && b == a + 8 && c == b + 16;
            Protocol* p = protocol_alloc();
            PairChannels pc = pair_channels_create(p, p);
            char* base = reinterpret_cast<char*>(pc.a);
            for (size_t i = 0; i < 3; i++) ok = ok && base[a + i] == 0;
            for (size_t i = 0; i < 16; i++) ok = ok && base[b + i] == 0;
            ok = ok && base[c] == 0;
            std::memset(base + c, 0x5a, 1); // the last byte reserved is inside the record
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Listeners and client connections ----

std::vector<std::string> events;
// The listeners hear of other channels as well, such as the far end of the pair, so they record
// events for this one alone. Null means that nothing is recorded.
Channel* watched = nullptr;

void on_created(Channel* c) {
    if (c == watched)
        events.push_back("created");
}
void on_opened(Channel* c) {
    if (c == watched)
        events.push_back("opened");
}
void on_closed(Channel* c) {
    if (c == watched)
        events.push_back("closed");
}
// A channel's client connection is embedded in its record, so the channel is recognised by the
// address of that member. The argument given at registration is added to the event to show that it
// is passed back.
void on_cc_connected(ClientConnection* cc, void* arg) {
    if (watched != nullptr && cc == &watched->client)
        events.push_back(std::string("cc connected ") + static_cast<const char*>(arg));
}
void on_cc_disconnected(ClientConnection* cc, void* arg) {
    if (watched != nullptr && cc == &watched->client)
        events.push_back(std::string("cc disconnected ") + static_cast<const char*>(arg));
}
ClientConnectionListener cc_listener = {on_cc_connected, on_cc_disconnected};

// The list is circular with the root as its end mark, so an empty list has the root as its own
// next and the loop body doesn't run.
bool in_client_root(ClientConnection* cc) {
    for (LINK* l = client_connection_root.next; l != &client_connection_root; l = l->next) {
        if (l == &cc->link_all)
            return true;
    }
    return false;
}

TEST_F(ChannelTest, ListenersLearnOfEveryStep) {
    add_channel_create_listener(on_created);
    add_channel_open_listener(on_opened);
    add_channel_close_listener(on_closed);
    // A writable array because the listener argument is a plain void pointer, to which a const
    // string literal would not convert.
    static char tag[] = "x";
    add_client_connection_listener(&cc_listener, tag);
    events.clear();
    PairChannels pc = pair_channels_create(client, agent);
    // Set after the pair exists, yet "created" is expected below. The create listeners therefore
    // run later than pair_channels_create, and pc.b can be watched before its first event.
    watched = pc.b;
    EXPECT_EQ(pc.b->state, ChannelStateStartWait);
    channel_start(pc.b);
    EXPECT_NE(pc.b->state, ChannelStateStartWait);
    channel_start(pc.a);
    ASSERT_TRUE(pair_run_until([&] { return pc.b->state == ChannelStateConnected; }));
    EXPECT_TRUE(in_client_root(&pc.b->client));

    // The client connection's references are the channel's.
    int refs = pair_channel_ref_count(pc.b);
    client_connection_lock(&pc.b->client);
    EXPECT_EQ(pair_channel_ref_count(pc.b), refs + 1);
    client_connection_unlock(&pc.b->client);
    EXPECT_EQ(pair_channel_ref_count(pc.b), refs);

    // Only the first report of an open channel counts.
    notify_channel_opened(pc.b);
    finish({pc.a, pc.b});
    // The order matters: the client connection is reported gone before the channel is reported
    // closed. A single "opened" shows that the extra report above was ignored.
    EXPECT_EQ(events, (std::vector<std::string>{"created", "opened", "cc connected x", "cc disconnected x", "closed"}));
    // The channel is freed by now and its address may be used again, so a stale pointer could
    // record the events of an unrelated channel.
    watched = nullptr;
}

TEST_F(ChannelTest, ChannelNeverOpenedIsNotReportedClosed) {
    add_channel_close_listener(on_closed);
    events.clear();
    RawChannel rc = raw_channel_create(agent);
    watched = rc.c;
    channel_start(rc.c);
    // The Hello has gone out but none came back, so the channel was not reported open and its
    // close must stay unreported too.
    ASSERT_EQ(rc.c->state, ChannelStateHelloSent);
    finish({rc.c}, {rc.peer});
    for (const std::string& e : events) EXPECT_NE(e, "closed");
    watched = nullptr;
}

int disposed = 0;
// Just counts, because the test's connection lives on the stack and there is nothing to free.
void dispose_cc(ClientConnection*) { disposed++; }

// A connection that belongs to no channel. Connecting links it in and takes the first reference,
// the lock makes two, and disconnecting unlinks it and drops one. The last unlock brings the count
// to zero and disposes of it, so it can outlive its disconnect while someone still holds it.
TEST_F(ChannelTest, PlainClientConnectionCountsAndDisposes) {
    ClientConnection cc{};
    cc.dispose = dispose_cc;
    disposed = 0;
    notify_client_connected(&cc);
    EXPECT_EQ(cc.lock_cnt, 1u);
    EXPECT_TRUE(in_client_root(&cc));
    client_connection_lock(&cc);
    notify_client_disconnected(&cc);
    EXPECT_FALSE(in_client_root(&cc));
    EXPECT_EQ(disposed, 0);
    client_connection_unlock(&cc);
    EXPECT_EQ(disposed, 1);
}

// ---- Broadcast groups ----

void write_event(VYRBroadcastGroup* bcg, const std::string& arg) {
    // Writes a complete event to the group's stream: three fields each ended by a zero, the
    // argument as raw text, a zero and the end of the message. The end marker is needed, because
    // members must be between messages when the next event starts.
    OutputStream* out = &bcg->out;
    write_stringz(out, "E");
    write_stringz(out, kTest);
    write_stringz(out, "evt");
    // Taken as unsigned char so that bytes from 0x80 up stay positive when widened to int, instead
    // of turning into negative values where char is signed.
    for (unsigned char ch : arg) write_stream(out, ch);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

TEST_F(ChannelTest, EventsReachOnlyMembersThatServe) {
    struct Case {
        ChannelState state;
        bool receives;
    };
    // One member for each state. The three that serve peers, Connected and the two redirect
    // states, get the event; the states before the Hello is complete and the closed one do not.
    const Case cases[] = {
        {ChannelStateStartWait, false},       {ChannelStateStarted, false},      {ChannelStateHelloSent, false},
        {ChannelStateHelloReceived, false},   {ChannelStateConnected, true},     {ChannelStateRedirectSent, true},
        {ChannelStateRedirectReceived, true}, {ChannelStateDisconnected, false},
    };
    VYRBroadcastGroup* bcg = broadcast_group_alloc();
    EXPECT_EQ(bcg->magic, VYR_BCG_MAGIC);
    std::vector<RawChannel> members;
    for (const Case& c : cases) {
        RawChannel rc = raw_channel_create(agent);
        // The closed member is closed for real, while the other states are simply assigned without
        // a handshake. It joins the group after its close, which must neither fail nor bring it
        // any event.
        if (c.state == ChannelStateDisconnected)
            channel_close(rc.c);
        else
            rc.c->state = c.state;
        channel_set_broadcast_group(rc.c, bcg);
        EXPECT_EQ(rc.c->bcg, bcg);
        members.push_back(rc);
    }
    pair_run_idle();
    // Throws away what was sent before the event, such as the end of stream of the member that was
    // closed, so that the comparison below sees nothing but the event.
    for (RawChannel& rc : members) raw_peer_take(rc.peer);

    write_event(bcg, "\"a\"");
    pair_run_idle();
    std::string want = pair_frame_message({"E", kTest, "evt", "\"a\""});
    for (size_t i = 0; i < members.size(); i++) {
        SCOPED_TRACE("state " + std::to_string(cases[i].state));
        EXPECT_EQ(raw_peer_take(members[i].peer), cases[i].receives ? want : "");
    }
    broadcast_group_unlock(bcg);
    for (RawChannel& rc : members) {
        // Dropping the last reference to the group detaches its members, so no channel is left
        // with a pointer to a freed group.
        EXPECT_EQ(rc.c->bcg, nullptr);
        // The assigned states were not reached through a Hello, so the channel is put back to
        // Started before the ordinary close.
        if (rc.c->state != ChannelStateDisconnected)
            rc.c->state = ChannelStateStarted;
        if (!is_channel_closed(rc.c))
            channel_close(rc.c);
        raw_peer_close(rc.peer);
    }
    EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    for (RawChannel& rc : members) raw_peer_free(rc.peer);
}

TEST_F(ChannelTest, GroupWritesGoThroughEachMembersFraming) {
    VYRBroadcastGroup* bcg = broadcast_group_alloc();
    RawChannel text = raw_channel_create(agent);
    RawChannel zero = raw_channel_create(agent);
    for (RawChannel* rc : {&text, &zero}) {
        rc->c->state = ChannelStateConnected;
        channel_set_broadcast_group(rc->c, bcg);
    }
    // Set by hand here; in a whole channel it is the peer's Hello that turns it on. The group's
    // own stream stays without zero copy even with such a member, as the next check shows.
    zero.c->out.supports_zero_copy = 1;
    EXPECT_EQ(bcg->out.supports_zero_copy, 0);

    std::string big(600, 'p'); // more than the group's buffer
    char path[] = "/tmp/vyr-bcg-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string file(1500, 'f');
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    int64_t offset = 100;

    OutputStream* out = &bcg->out;
    write_stringz(out, "E");
    write_stringz(out, kTest);
    write_stringz(out, "evt");
    write_string(out, big.c_str());
    // The value 3 introduces the framing's escape sequences (3, 1 ends a message and 3, 2 the
    // stream), so as data it needs care in each member's framing. It is written here as a single
    // byte and below inside a block.
    write_stream(out, 3);
    write_block_stream(out, "xy\3z", 4);
    // One call moves at most 1024 bytes. From offset 100 the file still has 1400 bytes and 5000
    // are asked for, so the limit is the call's and not the end of the file. The offset moves on
    // by what was taken: 100 + 1024 = 1124.
    EXPECT_EQ(splice_block_stream(out, fd, 5000, &offset), 1024);
    EXPECT_EQ(offset, 1124);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
    close(fd);
    unlink(path);
    pair_run_idle();

    std::string payload = big + "\3" + "xy\3z" + file.substr(100, 1024);
    EXPECT_EQ(raw_peer_take(text.peer), pair_frame_message({"E", kTest, "evt", payload}));
    // The zero-copy member got blocks; its bytes decode to the same message.
    std::string z = raw_peer_take(zero.peer);
    // The pair 3, 3 opens a block, which the plain text form of this message doesn't use.
    EXPECT_NE(z.find(bytes({3, 3})), std::string::npos);
    EXPECT_NE(z, pair_frame_message({"E", kTest, "evt", payload}));

    // Decoding through a third channel proves the zero-copy form.
    RawChannel check = raw_channel_create(agent);
    std::string decoded;
    // The receive hook is a plain function pointer, so its lambda can't capture anything. A static
    // pointer can be used inside it without a capture.
    static std::string* sink;
    sink = &decoded;
    // Replaces the protocol's own handling of messages, so the bytes need not start with a Hello.
    // The hook reads one message to its end and collects the decoded bytes without the end marker.
    check.c->receive = [](Channel* c) {
        for (int v = read_stream(&c->inp); v != MARKER_EOM && v != MARKER_EOS; v = read_stream(&c->inp))
            *sink += static_cast<char>(v);
    };
    channel_start(check.c);
    raw_peer_send(check.peer, z);
    ASSERT_TRUE(pair_run_until([&] { return !decoded.empty(); }));
    EXPECT_EQ(decoded, std::string("E\0", 2) + kTest + std::string("\0", 1) + "evt" + std::string("\0", 1) + payload +
                           std::string("\0", 1));

    broadcast_group_unlock(bcg);
    text.c->state = zero.c->state = ChannelStateStarted;
    finish({text.c, zero.c, check.c}, {text.peer, zero.peer, check.peer});
}

// Bytes written into an event by reference leave every member exactly as
// the same event written in one run: a small event (copied into each
// member's output) and a large one (held once for all of them), to a text
// member and a zero-copy member. Once sent, the event holds no reference on
// them.
TEST_F(ChannelTest, SharedBytesInAnEventLeaveAsTheSameBytesWrittenInOneRun) {
    VYRBroadcastGroup* bcg = broadcast_group_alloc();
    RawChannel text = raw_channel_create(agent);
    RawChannel zero = raw_channel_create(agent);
    for (RawChannel* rc : {&text, &zero}) {
        rc->c->state = ChannelStateConnected;
        channel_set_broadcast_group(rc->c, bcg);
    }
    zero.c->out.supports_zero_copy = 1;
    // One size on either side of the sharing limit, so that both the copied and the shared path
    // run.
    for (size_t size : {size_t{100}, BROADCAST_SHARE_MIN + 100}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The pattern mixes letters with 0, 1, 2 and 3, the bytes that field ends and escape
        // sequences are made of. Its 7 bytes repeat, so they fall at changing places within the
        // output buffers.
        const char pattern[] = {'a', 'b', 1, 2, 3, 0, 'c'};
        std::string value;
        for (size_t i = 0; i < size; i++) value += pattern[i % sizeof(pattern)];
        SharedBytes* b = shared_bytes_alloc(value.data(), value.size());
        // Writes the same event in both modes, so the two outputs can differ only through the way
        // the value in the middle is passed.
        auto event = [&](bool shared) {
            OutputStream* out = &bcg->out;
            write_stringz(out, "E");
            write_stringz(out, kTest);
            write_stringz(out, "evt");
            write_string(out, "[\"");
            if (shared)
                broadcast_group_write_shared(out, b);
            else
                write_block_stream(out, value.data(), value.size());
            write_string(out, "\"]");
            write_stream(out, 0);
            write_stream(out, MARKER_EOM);
        };
        event(false);
        pair_run_idle();
        const std::string text_once = raw_peer_take(text.peer);
        const std::string zero_once = raw_peer_take(zero.peer);
        // Guards the comparison below: two captures that were both empty would also be equal.
        EXPECT_GT(text_once.size(), size);
        EXPECT_GT(zero_once.size(), size);
        event(true);
        pair_run_idle();
        EXPECT_TRUE(raw_peer_take(text.peer) == text_once);
        EXPECT_TRUE(raw_peer_take(zero.peer) == zero_once);
        // The one reference left is the test's own from the allocation, so nothing in the output
        // queues still points to the bytes. The unref after it gives that one up.
        EXPECT_EQ(b->refs, 1u);
        shared_bytes_unref(b);
    }
    broadcast_group_unlock(bcg);
    text.c->state = zero.c->state = ChannelStateStarted;
    finish({text.c, zero.c}, {text.peer, zero.peer});
}

TEST_F(ChannelTest, ChannelMovesBetweenGroups) {
    VYRBroadcastGroup* g1 = broadcast_group_alloc();
    VYRBroadcastGroup* g2 = broadcast_group_alloc();
    RawChannel rc = raw_channel_create(agent);
    rc.c->state = ChannelStateConnected;
    channel_set_broadcast_group(rc.c, g1);
    // Joining a second group without leaving the first must take the channel out of the first.
    // Otherwise it would sit in two lists and get events from both.
    channel_set_broadcast_group(rc.c, g2);
    EXPECT_TRUE(list_is_empty(&g1->channels));
    EXPECT_EQ(rc.c->bcg, g2);
    write_event(g1, "1");
    pair_run_idle();
    EXPECT_EQ(raw_peer_take(rc.peer), "");
    write_event(g2, "2");
    pair_run_idle();
    EXPECT_EQ(raw_peer_take(rc.peer), pair_frame_message({"E", kTest, "evt", "2"}));
    channel_clear_broadcast_group(rc.c);
    EXPECT_EQ(rc.c->bcg, nullptr);
    EXPECT_TRUE(list_is_empty(&g2->channels));
    // The allocation holds one reference. An extra lock and unlock must leave the group alive,
    // which the magic value confirms; the unlock after that is the one that ends it.
    broadcast_group_lock(g1);
    broadcast_group_unlock(g1);
    EXPECT_EQ(g1->magic, VYR_BCG_MAGIC);
    broadcast_group_unlock(g1);
    broadcast_group_unlock(g2);
    rc.c->state = ChannelStateStarted;
    finish({rc.c}, {rc.peer});
}

TEST_F(ChannelTest, EventIntoAHalfWrittenReplyIsCaught) {
#if VYR_ENABLE_ASSERTS || !defined(NDEBUG)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reply's first two fields are in the channel's output without an end of message, so the
    // event would land in the middle of the reply and the peer could read neither. The check stops
    // the process, which is why this runs in a child.
    EXPECT_DEATH(
        {
            VYRBroadcastGroup* bcg = broadcast_group_alloc();
            RawChannel rc = raw_channel_create(agent);
            rc.c->state = ChannelStateConnected;
            channel_set_broadcast_group(rc.c, bcg);
            write_stringz(&rc.c->out, "R");
            write_stringz(&rc.c->out, "7");
            write_event(bcg, "1");
        },
        "Broadcast event written into a message half written");
#else
    GTEST_SKIP() << "checked in debug builds";
#endif
}

TEST_F(ChannelTest, EventBetweenMessagesIsFine) {
    VYRBroadcastGroup* bcg = broadcast_group_alloc();
    RawChannel rc = raw_channel_create(agent);
    rc.c->state = ChannelStateConnected;
    channel_set_broadcast_group(rc.c, bcg);
    write_stringz(&rc.c->out, "F");
    write_stringz(&rc.c->out, "1");
    // The end of message is what makes the following event legal: the output is between messages
    // again, and the event follows as a message of its own.
    write_stream(&rc.c->out, MARKER_EOM);
    write_event(bcg, "1");
    pair_run_idle();
    EXPECT_EQ(raw_peer_take(rc.peer), pair_frame_message({"F", "1"}) + pair_frame_message({"E", kTest, "evt", "1"}));
    broadcast_group_unlock(bcg);
    rc.c->state = ChannelStateStarted;
    finish({rc.c}, {rc.peer});
}

// ---- Named locks ----

#if VYR_ENABLE_ASSERTS
ChannelLock* find_lock(Channel* c, const char* msg) {
    // The list head is still zero until the first named lock is taken, so a null next means that
    // there are no locks and must not be followed.
    if (c->locks.next == nullptr)
        return nullptr;
    for (LINK* l = c->locks.next; l != &c->locks; l = l->next) {
        ChannelLock* lk = VYR_CONTAINER_OF(l, ChannelLock, link);
        // Compares the addresses of the names, not their text. A lock has to be taken and released
        // with the same pointer.
        if (lk->msg == msg)
            return lk;
    }
    return nullptr;
}
#endif

inline constexpr char kLockA[] = "lock A";
inline constexpr char kLockB[] = "lock B";
inline constexpr char kLockNone[] = "lock never taken";

TEST_F(ChannelTest, NamedLocksCountByNamePointer) {
    LogFile log;
    RawChannel rc = raw_channel_create(agent);
    int refs = pair_channel_ref_count(rc.c);
    channel_lock_with_msg(rc.c, kLockA);
    channel_lock_with_msg(rc.c, kLockA);
    channel_lock_with_msg(rc.c, kLockB);
    channel_lock_with_msg(rc.c, nullptr);
    // The lock without a name counts as a reference like the others: two for lock A, one for lock
    // B and one unnamed make four.
    EXPECT_EQ(pair_channel_ref_count(rc.c), refs + 4);
#if VYR_ENABLE_ASSERTS
    ASSERT_NE(find_lock(rc.c, kLockA), nullptr);
    EXPECT_EQ(find_lock(rc.c, kLockA)->cnt, 2u);
    EXPECT_EQ(find_lock(rc.c, kLockB)->cnt, 1u);
    // Newest name first.
    EXPECT_EQ(VYR_CONTAINER_OF(rc.c->locks.next, ChannelLock, link)->msg, kLockB);
    // The same text under another pointer is another lock.
    static const char copy[] = "lock A";
    EXPECT_EQ(find_lock(rc.c, copy), nullptr);
#else
    EXPECT_EQ(rc.c->locks.next, nullptr);
#endif
    channel_unlock_with_msg(rc.c, kLockA);
    channel_unlock_with_msg(rc.c, kLockNone); // unbalanced: logged, unlocked all the same
    // Two of the four references are gone, although just one of the unlocks matched a name that
    // was held.
    EXPECT_EQ(pair_channel_ref_count(rc.c), refs + 2);
#if VYR_ENABLE_ASSERTS
    EXPECT_EQ(find_lock(rc.c, kLockA)->cnt, 1u);
    EXPECT_EQ(log.count("Invalid channel unlock: lock never taken"), 1);
#else
    // Without asserts names are not recorded, so the unbalanced unlock can't be noticed and
    // nothing is logged.
    EXPECT_EQ(log.count("Invalid channel unlock"), 0);
#endif
    channel_unlock_with_msg(rc.c, kLockB);
    channel_unlock_with_msg(rc.c, nullptr);
    // The count is back where it began, but lock A is still listed once: the unlock under the
    // unknown name used up its reference.
    EXPECT_EQ(pair_channel_ref_count(rc.c), refs);
#if VYR_ENABLE_ASSERTS
    EXPECT_EQ(find_lock(rc.c, kLockB), nullptr);
#endif
    finish({rc.c}, {rc.peer});
}

TEST_F(ChannelTest, LockStillHeldOnAClosedChannelIsReported) {
    LogFile log;
    channel_set_lock_timer_period(1000);
    RawChannel rc = raw_channel_create(agent);
    channel_lock_with_msg(rc.c, kLockA);
    channel_close(rc.c);
    raw_peer_close(rc.peer);
#if VYR_ENABLE_ASSERTS
    ChannelLock* lk = find_lock(rc.c, kLockA);
    ASSERT_NE(lk, nullptr);
    // The timer counts the ticks since the close. With reports from the third tick on, a timer of
    // 5 means three of them, for ticks 3, 4 and 5. Waiting for at least 5 makes sure that the
    // report repeats.
    ASSERT_TRUE(pair_run_until([&] { return lk->timer >= 5; }));
    // Reported from the third tick after the close on, once per tick.
    EXPECT_EQ(log.count("Invalid channel lock: lock A, count 1"), static_cast<int>(lk->timer) - 2);
#else
    pair_run_idle();
    EXPECT_EQ(log.count("Invalid channel lock"), 0);
#endif
    // Both ends are closed, yet the record stays because of the held lock. The unlock below drops
    // the last reference and frees the channel on the spot, without a run of the event loop.
    EXPECT_EQ(pair_channels_alive(), 1);
    channel_unlock_with_msg(rc.c, kLockA);
    EXPECT_EQ(pair_channels_alive(), 0);
    raw_peer_free(rc.peer);
    channel_set_lock_timer_period(0);
}

// ---- Whole channels ----

TEST_F(ChannelTest, HelloExchangeConnectsBothSides) {
    RawChannel rc = raw_channel_create(agent);
    EXPECT_EQ(rc.c->state, ChannelStateStartWait);
    channel_start(rc.c);
    // The Hello is written within channel_start itself, before the event loop has run.
    EXPECT_EQ(rc.c->state, ChannelStateHelloSent);
    pair_run_idle();
    std::string sent = raw_peer_take(rc.peer);
    // The length 27 covers the 16 bytes of the three header fields and the 11 of the list's start,
    // up to the quote that closes ZeroCopy. Further services may follow, so just the prefix is
    // compared.
    EXPECT_EQ(sent.rfind(std::string("E\0Locator\0Hello\0[\"ZeroCopy\"", 27), 0), 0u) << sent;
    raw_peer_send(rc.peer, hello("[\"ZeroCopy\",\"Other\"]"));
    ASSERT_TRUE(pair_run_until([&] { return rc.c->state == ChannelStateConnected; }));
    // The peer named ZeroCopy among its services, and that alone turned on block output towards
    // it.
    EXPECT_EQ(rc.c->out.supports_zero_copy, 1);
    // An ASSERT, because the next line reads the second entry of the list.
    ASSERT_EQ(rc.c->peer_service_cnt, 2);
    EXPECT_STREQ(rc.c->peer_service_list[1], "Other");
    finish({rc.c}, {rc.peer});
}

TEST_F(ChannelTest, CommandsRoundTripInBothTransportModes) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socketpair" : "in memory");
        PairChannels pc = socket ? pair_channels_create_socketpair(client, agent) : pair_channels_create(client, agent);
        channel_start(pc.a);
        channel_start(pc.b);
        ASSERT_TRUE(pair_run_until([&] { return pc.a->state == ChannelStateConnected; }));
        // Sized once and not grown afterwards, because each pending command keeps a pointer to its
        // element. Arguments grow by 40 bytes of value 3 per message, from none to 1960, so
        // messages of many lengths follow one another.
        std::vector<Reply> replies(50);
        for (size_t i = 0; i < replies.size(); i++)
            send_echo(pc.a, "m" + std::to_string(i) + std::string(i * 40, '\3'), &replies[i]);
        // Waiting for the last reply is enough, as commands are answered in order. The loop below
        // would still catch a missing one by its error of -1.
        ASSERT_TRUE(pair_run_until([&] { return replies.back().calls == 1; }));
        for (size_t i = 0; i < replies.size(); i++) {
            EXPECT_EQ(replies[i].error, 0);
            EXPECT_EQ(replies[i].result, "m" + std::to_string(i) + std::string(i * 40, '\3'));
        }
        finish({pc.a, pc.b});
    }
}

TEST_F(ChannelTest, CloseSendsEndOfStreamAndFreesAfterThePeerCloses) {
    RawChannel rc = connected_raw();
    channel_close(rc.c);
    // The state changes and the protocol is dropped within channel_close. Sending the rest and
    // freeing the record happen later, in the event loop.
    EXPECT_EQ(rc.c->state, ChannelStateDisconnected);
    EXPECT_TRUE(is_channel_closed(rc.c));
    EXPECT_EQ(rc.c->protocol, nullptr);
    pair_run_idle();
    // The end of stream (3, 2), an empty error field ended by its zero, and the end of message (3,
    // 1). An empty field means a close without an error.
    EXPECT_EQ(raw_peer_take(rc.peer), bytes({3, 2, 0, 3, 1}));
    EXPECT_TRUE(raw_peer_is_shut(rc.peer));
    // Bytes the peer still sends are read and dropped until it closes too.
    raw_peer_send(rc.peer, pair_frame_message({"C", "5", kTest, kEcho, "\"x\""}));
    pair_run_idle();
    EXPECT_EQ(echo_calls, 0);
    // The channel is closed but still allocated, because it goes on reading until the peer closes
    // its side.
    EXPECT_EQ(pair_channels_alive(), 1);
    raw_peer_close(rc.peer);
    ASSERT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    raw_peer_free(rc.peer);
}

TEST_F(ChannelTest, PendingCommandsFailWhenTheChannelCloses) {
    PairChannels pc = connected_pair();
    Reply held;
    Reply answered;
    send_echo(pc.a, "1", &answered);
    protocol_send_command(pc.a, kTest, kHold, on_reply, &held);
    write_string(&pc.a->out, "{}");
    write_stream(&pc.a->out, 0);
    write_stream(&pc.a->out, MARKER_EOM);
    // The echo was sent ahead of the held command, so its answer shows that the agent is serving
    // this channel. The idle run after it gives the held command time to arrive and stay
    // unanswered.
    ASSERT_TRUE(pair_run_until([&] { return answered.calls == 1; }));
    pair_run_idle();
    EXPECT_EQ(held.calls, 0);
    // The far side goes away: this side sees the end of the stream and closes.
    channel_close(pc.b);
    ASSERT_TRUE(pair_run_until([&] { return held.calls == 1; }));
    // The pending callback runs once with this error instead of a reply, so a caller can release
    // what it keeps for the command.
    EXPECT_EQ(held.error, ERR_CHANNEL_CLOSED);
    EXPECT_TRUE(is_channel_closed(pc.a));
    // Both channels are closed already, so this just waits until they are freed.
    finish({});
}

TEST_F(ChannelTest, LastCommandBeforeACleanEndIsServed) {
    struct Case {
        const char* name;
        std::string ending; // after the command
        bool close;         // the peer closes its side right after
        bool served;
    };
    // A clean end, by end of stream bytes or by the peer closing, still lets complete commands
    // ahead of it run. An invalid escape discards them, although both arrived whole before it.
    const Case cases[] = {
        {"end of stream bytes", bytes({3, 2}), false, true},        {"peer closes", "", true, true},
        {"end of stream, then close", bytes({3, 2}), true, true},   {"invalid escape", bytes({3, 9}), false, false},
        {"invalid escape, then close", bytes({3, 9}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        echo_calls = 0;
        RawChannel rc = raw_channel_create(agent);
        channel_start(rc.c);
        // The Hello, both commands and the ending go out in one piece, so the ending can already
        // be in the input while the commands still wait to be handled.
        raw_peer_send(rc.peer, hello() + pair_frame_message({"C", "1", kTest, kEcho, "\"a\""}) +
                                   pair_frame_message({"C", "2", kTest, kEcho, "\"b\""}) + c.ending);
        // The peer can still be read after this; the replies are taken from it further down.
        if (c.close)
            raw_peer_close(rc.peer);
        ASSERT_TRUE(pair_run_until([&] { return is_channel_closed(rc.c); }));
        pair_run_idle();
        std::string out = raw_peer_take(rc.peer);
        std::string r1 = pair_frame_message({"R", "1", "", "\"a\""});
        std::string r2 = pair_frame_message({"R", "2", "", "\"b\""});
        std::string eos = bytes({3, 2, 0, 3, 1});
        EXPECT_EQ(echo_calls, c.served ? 2 : 0);
        // An ASSERT, because the subtraction in the next line would wrap around for a shorter
        // output. The output starts with the channel's own Hello, so the replies are searched for
        // instead of compared from the beginning.
        ASSERT_GE(out.size(), eos.size());
        EXPECT_EQ(out.substr(out.size() - eos.size()), eos);
        size_t p1 = out.find(r1);
        size_t p2 = out.find(r2);
        if (c.served) {
            EXPECT_NE(p1, std::string::npos);
            EXPECT_NE(p2, std::string::npos);
            EXPECT_LT(p1, p2);
        } else {
            EXPECT_EQ(p1, std::string::npos);
        }
        // The channel is not freed before the peer closes, so the cases that left the peer open
        // close it now.
        if (!c.close)
            raw_peer_close(rc.peer);
        ASSERT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        raw_peer_free(rc.peer);
    }
}

TEST_F(ChannelTest, MalformedInputClosesOnlyThatChannel) {
    struct Case {
        const char* name;
        std::string input; // after the Hello
        int code;          // framework code in the closing error object, 0: empty error field
        int handled = 0;   // command handler runs
    };
    // After the block opener 3, 3 come ten bytes with all bits set and a final 1, a size that
    // doesn't fit in 64 bits. It must be rejected and not wrap to a small length.
    std::string huge_size = bytes({'C', 0, 3, 3}) + std::string(10, '\xff') + bytes({1});
    // Errors in the content of a message are reported with a code in the closing error object.
    // Errors in the framing itself, and a plain end of stream, close with an empty error field.
    // The bad argument is the one case where the handler starts before the fault is found.
    const Case cases[] = {
        {"kind of two characters", pair_frame_message({"CC", "1", kTest, kEcho}), ERR_PROTOCOL},
        {"empty kind", pair_frame_message({""}), ERR_PROTOCOL},
        {"field cut by the end of message", bytes({'C', 0, '1', 3, 1}), ERR_PROTOCOL},
        {"reply to no command", pair_frame_message({"R", "77", ""}), ERR_PROTOCOL},
        {"reply with a token that is no number", pair_frame_message({"R", "x7", ""}), ERR_PROTOCOL},
        {"flow control with junk", pair_frame_message({"F", "12x"}), ERR_PROTOCOL},
        {"unknown kind", pair_frame_message({"Z"}), ERR_PROTOCOL},
        {"bad argument of a command", pair_frame_message({"C", "1", kTest, kEcho, "nope"}), ERR_JSON_SYNTAX, 1},
        {"invalid escape", bytes({'C', 0, 3, 7, 3, 1}), 0},
        {"block size beyond 64 bits", huge_size, 0},
        {"only end of stream", bytes({3, 2}), 0},
    };
    // Stays open through all the cases, which is why two channels are left alive at the end of
    // each round.
    PairChannels other = connected_pair();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawChannel rc = connected_raw();
        raw_peer_send(rc.peer, c.input);
        ASSERT_TRUE(pair_run_until([&] { return is_channel_closed(rc.c); }));
        pair_run_idle();
        std::string out = raw_peer_take(rc.peer);
        if (c.code == 0) {
            EXPECT_EQ(out, bytes({3, 2, 0, 3, 1}));
        } else {
            // The closing error object carries the framework code relative to 0x20000, so the
            // offset is taken off before comparing. The output begins with the end of stream here
            // because connected_raw already took the Hello.
            std::string head = bytes({3, 2}) + "{\"Code\":" + std::to_string(c.code - 0x20000) + ",";
            EXPECT_EQ(out.rfind(head, 0), 0u) << out;
            EXPECT_EQ(out.substr(out.size() - 3), bytes({0, 3, 1}));
        }
        EXPECT_EQ(echo_calls, c.handled);
        raw_peer_close(rc.peer);
        ASSERT_TRUE(pair_run_until([] { return pair_channels_alive() == 2; }));
        raw_peer_free(rc.peer);
        // The other channel is untouched.
        Reply r;
        send_echo(other.a, "still here", &r);
        ASSERT_TRUE(pair_run_until([&] { return r.calls == 1; }));
        EXPECT_EQ(r.result, "still here");
        // The check on the other channel ran the echo handler too, so the counter is cleared for
        // the next case.
        echo_calls = 0;
    }
    finish({other.a, other.b});
}

TEST_F(ChannelTest, BadHelloClosesTheChannel) {
    struct Case {
        const char* list;
        int code;
    };
    // Text that is no list at all is a protocol error. A list that holds something other than a
    // string, or that is not closed, is a JSON syntax error.
    const Case cases[] = {{"x", ERR_PROTOCOL}, {"[1]", ERR_JSON_SYNTAX}, {"[\"a\"", ERR_JSON_SYNTAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        RawChannel rc = raw_channel_create(agent);
        channel_start(rc.c);
        raw_peer_send(rc.peer, hello(c.list));
        ASSERT_TRUE(pair_run_until([&] { return is_channel_closed(rc.c); }));
        pair_run_idle();
        std::string out = raw_peer_take(rc.peer);
        std::string head = bytes({3, 2}) + "{\"Code\":" + std::to_string(c.code - 0x20000) + ",";
        // Searched for and not compared as a prefix, because the channel's own Hello comes first
        // in this output.
        EXPECT_NE(out.find(head), std::string::npos) << out;
        finish({}, {rc.peer});
    }
}

// Filled in by command_big on the agent's side and read by the test once the replies are in.
size_t big_length = 0;
int big_long_msg = 0;
size_t big_ring = 0;

void command_big(const char* token, Channel* c) {
    InputBuf* ib = pair_channel_ibuf(c);
    // Read before the argument is consumed, so the values describe the input while the long
    // message is still being read.
    big_long_msg = ib->long_msg;
    big_ring = ib->buf_size;
    char* arg = json_read_alloc_string(&c->inp);
    big_length = std::strlen(arg);
    bool pattern = true;
    // Compares against the same repeating alphabet the test sends and stops at the first
    // difference. A piece lost, doubled or moved would break the sequence unless it were a
    // multiple of 26 bytes long, and the length is checked separately.
    for (size_t i = 0; i < big_length && pattern; i++) pattern = arg[i] == static_cast<char>('a' + i % 26);
    loc_free(arg);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    // The verdict goes back as text instead of the 20 MB argument, so just one direction carries a
    // long message.
    json_write_string(&c->out, pattern ? "pattern" : "garbled");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

TEST_F(ChannelTest, MessageOf20MBIsHandledAsALongMessage) {
    add_command_handler(agent, kTest, "big", command_big);
    PairChannels pc = connected_pair();
    // Larger than the 16777216 bytes the input ring is expected to have, so the message can't fit
    // in it whole and has to be passed on while it is still arriving.
    const size_t size = 20 * 1000 * 1000;
    std::string arg(size, ' ');
    for (size_t i = 0; i < size; i++) arg[i] = static_cast<char>('a' + i % 26);
    Reply r;
    send_echo(pc.a, arg, &r, "big");
    Reply after;
    // A short command right behind the long one shows that the input finds the next message and
    // goes back to normal.
    send_echo(pc.a, "after", &after);
    ASSERT_TRUE(pair_run_until([&] { return after.calls == 1; }));
    EXPECT_EQ(r.result, "pattern");
    EXPECT_EQ(big_length, size);
    EXPECT_EQ(big_long_msg, 1);
    EXPECT_EQ(big_ring, 16777216u);
    EXPECT_EQ(after.result, "after");
    finish({pc.a, pc.b});
}

TEST_F(ChannelTest, ShutdownClosesEveryChannel) {
    PairChannels pc = connected_pair();
    EXPECT_EQ(channel_shutdown.state, SHUTDOWN_STATE_NORMAL);
    // The call closes both ends before it returns. The state becomes stopped later, when the last
    // channel has been freed, so the loop has to run before the final check.
    channel_shutdown.notify(&channel_shutdown);
    EXPECT_TRUE(is_channel_closed(pc.a));
    EXPECT_TRUE(is_channel_closed(pc.b));
    ASSERT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    EXPECT_EQ(channel_shutdown.state, SHUTDOWN_STATE_STOPPED);
}

} // namespace
