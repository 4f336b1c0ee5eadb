// Tests of the message layer. Most cases run over an in-memory channel whose
// input is a scripted run of framed bytes and whose output is recorded and
// framed the way the stream transports frame text, so each case compares
// exact bytes of one message. The last group runs over the test transport,
// whose input buffer, framing and output queue are the real ones.
#include "framework/protocol.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace {

using namespace std::string_literals;

// End of message on the wire.
const std::string EOM = "\x03\x01"s;

// One channel whose transport is this test. `ch` comes first so that the
// stream and transport callbacks find the record from the Channel.
struct FakeChannel {
    Channel ch{};
    std::vector<int> in;               // values still to be read (bytes and markers)
    std::vector<unsigned char> window; // backing bytes of the input window
    size_t pos = 0;                    // next value of `in`
    std::vector<int> out;              // every value written
    int refs = 1;                      // transport references
    int close_error = -1;              // error of the last close, -1 if none
    int connected_calls = 0;           // `connected` callback runs

    // Fills in by hand the callbacks that a transport would supply, so the protocol layer reads
    // from `in` and writes to `out` without any event loop or thread.
    explicit FakeChannel(Protocol* p, ChannelState state = ChannelStateConnected) {
        ch.protocol = p;
        ch.state = state;
        // The name points to a literal, so nothing may free it or write through it.
        ch.peer_name = const_cast<char*>("fake");
        ch.inp.read = [](InputStream* s) { return of(s)->next(true); };
        ch.inp.peek = [](InputStream* s) { return of(s)->next(false); };
        ch.out.write = [](OutputStream* s, int v) { of(s)->out.push_back(v); };
        // Block writes are spread into single values so that `out` has one form. The cast keeps
        // bytes above 127 from turning negative and being taken for markers.
        ch.out.write_block = [](OutputStream* s, const char* b, size_t n) {
            for (size_t i = 0; i < n; i++) of(s)->out.push_back(static_cast<unsigned char>(b[i]));
        };
        // Splicing from a descriptor is reported as failed, so output has to come through the two
        // write callbacks.
        ch.out.splice_block = [](OutputStream*, int, size_t, int64_t*) -> ssize_t { return -1; };
        ch.lock = [](Channel* c) { of(c)->refs++; };
        ch.unlock = [](Channel* c) { of(c)->refs--; };
        ch.is_closed = [](Channel* c) { return c->state == ChannelStateDisconnected; };
        // Only the error is recorded: the state stays as it is and nobody is notified. A test that
        // wants a closed channel calls close() on the record.
        ch.close = [](Channel* c, int error) { of(c)->close_error = error; };
        list_init(&ch.chanlink);
        list_init(&ch.bclink);
        list_init(&ch.susplink);
    }
    FakeChannel(const FakeChannel&) = delete;
    FakeChannel& operator=(const FakeChannel&) = delete;
    // What the protocol layer keeps for a channel goes when it closes,
    // whether it was reported open or not.
    ~FakeChannel() { close(); }

    Channel* c() { return &ch; }

    // The callbacks receive a pointer to a member, and these step back from it to the record that
    // contains it.
    static FakeChannel* of(InputStream* s) { return VYR_CONTAINER_OF(s, FakeChannel, ch.inp); }
    static FakeChannel* of(OutputStream* s) { return VYR_CONTAINER_OF(s, FakeChannel, ch.out); }
    static FakeChannel* of(Channel* c) { return VYR_CONTAINER_OF(c, FakeChannel, ch); }

    // Appends framed bytes: 3,0 is the byte 3, 3,1 the end of a message, 3,2
    // the end of the stream.
    void feed(const std::string& wire) {
        // The read position is saved as an index, because assigning the window below may move its
        // storage and leave the old pointers dangling.
        pos = window.empty() ? 0 : static_cast<size_t>(ch.inp.cur - window.data());
        for (size_t i = 0; i < wire.size(); i++) {
            unsigned char b = static_cast<unsigned char>(wire[i]);
            // A 3 as the very last character has no code after it and is stored as a plain byte.
            if (b != 3 || i + 1 >= wire.size()) {
                in.push_back(b);
                continue;
            }
            unsigned char code = static_cast<unsigned char>(wire[++i]);
            // Markers are stored as single negative values, which is how next() tells them from
            // bytes.
            in.push_back(code == 0 ? 3 : code == 1 ? MARKER_EOM : MARKER_EOS);
        }
        window.assign(in.size(), 0);
        // The window mirrors `in` slot by slot, with 0 in place of a marker, so an offset into one
        // is an index into the other.
        for (size_t i = 0; i < in.size(); i++) window[i] = static_cast<unsigned char>(in[i] < 0 ? 0 : in[i]);
        // An empty window makes the next read go through the callback, which then opens the first
        // run.
        ch.inp.cur = ch.inp.end = window.data() + pos;
    }

    // Plain bytes are handed out in windows, as a ring buffer hands out runs;
    // markers and the escape byte only through the callbacks.
    int next(bool consume) {
        // Bytes taken straight from the window move `cur` without any call here, so the position
        // is worked out from the pointer each time.
        pos = static_cast<size_t>(ch.inp.cur - window.data());
        // Past the scripted input the stream reports its end at each read. This is how a message
        // without an end marker in a table gets cut.
        if (pos >= in.size())
            return MARKER_EOS;
        int v = in[pos];
        // Moving `end` along with `cur` keeps the window empty, so the value after a marker comes
        // through the callback as well. A peek returns the value and leaves the position alone.
        if (v < 0 || v == 3) {
            if (consume)
                ch.inp.cur = ch.inp.end = ch.inp.cur + 1;
            return v;
        }
        size_t e = pos;
        while (e < in.size() && in[e] >= 0 && in[e] != 3) e++;
        // For C, 0, 5, 0 and an end marker the window ends at index 4. This call returns the first
        // byte, and the other three can be read directly before the callback is needed for the
        // marker.
        ch.inp.end = window.data() + e;
        return consume ? *ch.inp.cur++ : *ch.inp.cur;
    }

    // Counts a marker as one value, so 0 means that the end of the message has been consumed too.
    size_t unread() const { return in.size() - static_cast<size_t>(ch.inp.cur - window.data()); }

    // The output so far, framed, and cleared.
    std::string take() {
        // Markers are written back in the form feed() accepts, and a data byte 3 as 3,0. The
        // literals need their suffix, since one of them contains a zero.
        std::string s;
        for (int v : out) {
            if (v == MARKER_EOM)
                s += EOM;
            else if (v == MARKER_EOS)
                s += "\x03\x02"s;
            else if (v == 3)
                s += "\x03\x00"s;
            else
                s += static_cast<char>(v);
        }
        out.clear();
        return s;
    }

    // One message through the protocol layer; returns the plain code it raised.
    int handle() {
        // trap_run turns an exception raised by the layer or by a handler into a return value, and
        // 0 means none. One call takes one message, so input holding three messages needs three
        // calls.
        return get_error_code(trap_run([&] { handle_protocol_message(&ch); }));
    }

    // Reports the channel closed, as a transport does.
    void close() {
        // The state changes before the report, so a reply handler that sends from inside it finds
        // a closed channel and is refused. The destructor calls this again after a test has closed
        // the channel, so a repeated report must do no harm.
        ch.state = ChannelStateDisconnected;
        notify_channel_closed(&ch);
    }
};

// Runs the events already posted (the failures of refused commands).
void run_posted_events() {
    // The cancelling event is queued behind those already posted, so they run first and the loop
    // then ends without waiting for more.
    post_event([](void*) { cancel_event_loop(); }, nullptr);
    run_event_loop();
}

// Each test gets its own protocol, with no handlers and a token counter at 1. Channels are locals
// of the test body and so are destroyed before TearDown gives the protocol up.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        p = protocol_alloc();
    }
    void TearDown() override { protocol_release(p); }

    Protocol* p = nullptr;
};

// A reply handler that records what it got and reads the rest of the reply.
struct ReplyLog {
    int calls = 0;
    // Stays -1 until the handler runs, which keeps "not called" apart from a call with error 0.
    int error = -1;
    int reply_error = 0; // the error field of an "R"
    std::string result;  // the first result, as JSON text
    int progress_calls = 0;
    bool read_reply = true; // read the fields of an "R"

    static void on_reply(Channel* c, void* arg, int error) {
        ReplyLog* log = static_cast<ReplyLog*>(arg);
        log->calls++;
        log->error = error;
        // With an error there are no reply fields to read: the command was not recognized or the
        // channel closed. Reading here would eat into whatever comes next on the channel.
        if (error != 0 || !log->read_reply)
            return;
        log->reply_error = read_errno(&c->inp);
        // A reply may end right after its error field. Otherwise one JSON value and its zero are
        // read, and its heap text is copied and freed.
        if (json_peek(&c->inp) != MARKER_EOM) {
            char* text = json_read_object(&c->inp);
            log->result = text;
            loc_free(text);
            json_test_char(&c->inp, 0);
        }
        json_test_char(&c->inp, MARKER_EOM);
    }
    // Reads the data of one progress message to its end marker; the final reply is a separate
    // message and still to come.
    static void on_progress(Channel* c, void* arg) {
        static_cast<ReplyLog*>(arg)->progress_calls++;
        json_skip_object(&c->inp);
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
    }
};

// Sends a command with one argument, as services do.
ReplyHandlerInfo* send_command(Channel* c, const char* service, const char* name, ReplyLog* log,
                               bool with_progress = false) {
    // The protocol layer writes the kind, the token, the service and the name. The argument and
    // the end marker are the caller's part, giving for example C, 1, Svc, cmd, "arg" with a zero
    // after each.
    ReplyHandlerInfo* rh = with_progress ? protocol_send_command_with_progress(c, service, name, ReplyLog::on_reply,
                                                                               ReplyLog::on_progress, log)
                                         : protocol_send_command(c, service, name, ReplyLog::on_reply, log);
    json_write_string(&c->out, "arg");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    // The handle is needed by a caller that wants to cancel; the reply finds its log through the
    // argument given above.
    return rh;
}

// Completes the opening with the peer's Hello: the channel is Connected.
void receive_hello(FakeChannel& f, const std::string& list = "[]") {
    // The state is forced, since a Hello completes the exchange only when this side has already
    // sent its own. A channel created as Connected can be passed in too.
    f.ch.state = ChannelStateHelloSent;
    f.feed("E\0Locator\0Hello\0"s + list + "\0"s + EOM);
    // A failing ASSERT returns from this helper but not from the test that called it.
    ASSERT_EQ(f.handle(), 0);
    ASSERT_EQ(f.ch.state, ChannelStateConnected);
}

// ---- Commands ----

int echo_calls;

// Reads one JSON string argument and answers with it.
void command_echo(const char* token, Channel* c, void* client_data) {
    // Counted before anything is read, so the count shows that the handler was reached even if the
    // argument is bad.
    echo_calls++;
    char buf[64];
    json_read_string(&c->inp, buf, sizeof(buf));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // The answer starts after the whole command has been read to its marker. The token is sent
    // back as the text it came in.
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    // Client data, when given, replaces the argument in the answer. The tests use this to see
    // which registration was called.
    json_write_string(&c->out, client_data != nullptr ? static_cast<const char*>(client_data) : buf);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// The older signature has no client data, so a fixed "old" in the answer shows that this path was
// taken.
void command_echo_old(const char* token, Channel* c) { command_echo(token, c, const_cast<char*>("old")); }

// Raises before reading or writing anything, so the expected output of its case is empty.
void command_raise(const char*, Channel*, void*) { exception(ERR_INV_CONTEXT); }

std::vector<std::string> default_fields;

// Receives the fields already split off the message and has to read the rest itself. Stopping at
// the end of stream too keeps a cut message from looping forever.
void default_handler(Channel* c, const char* const* args, int nargs, void*) {
    default_fields.assign(args, args + nargs);
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            break;
    }
}

void default_handler_old(Channel* c, const char* const* args, int nargs) { default_handler(c, args, nargs, nullptr); }

TEST_F(ProtocolTest, CommandsAreDispatchedOrAnsweredNotRecognized) {
    static const char kSvc[] = "Svc";
    static const char kEcho[] = "echo";
    static const char kOld[] = "old";
    static const char kRaise[] = "raise";
    add_command_handler2(p, kSvc, kEcho, command_echo, nullptr);
    add_command_handler(p, kSvc, kOld, command_echo_old);
    add_command_handler2(p, kSvc, kRaise, command_raise, nullptr);
    // Longer than the 255 characters a token may keep. The case below expects the refusal to carry
    // just the first 255 of the 300.
    const std::string long_token(300, '7');

    // Literals are split wherever a digit follows a zero byte, because "C\05" would hold one octal
    // escape and lose the digit. The pieces are joined before the suffix applies, so the string
    // keeps its embedded zeros.
    struct Case {
        const char* name;
        ChannelState state;
        std::string input;
        std::string output;
        int error;
        int echo_calls;
    } cases[] = {
        {"registered", ChannelStateConnected,
         "C\0"
         "5\0Svc\0echo\0\"hi\"\0"s +
             EOM,
         "R\0"
         "5\0\0\"hi\"\0"s +
             EOM,
         0, 1},
        {"old form", ChannelStateConnected,
         "C\0"
         "6\0Svc\0old\0\"x\"\0"s +
             EOM,
         "R\0"
         "6\0\0\"old\"\0"s +
             EOM,
         0, 1},
        {"unknown name", ChannelStateConnected,
         "C\0"
         "7\0Svc\0nope\0\"x\"\0"s +
             EOM,
         "N\0"
         "7\0"s +
             EOM,
         0, 0},
        {"unknown service", ChannelStateConnected,
         "C\0"
         "8\0Other\0echo\0"s +
             EOM,
         "N\0"
         "8\0"s +
             EOM,
         0, 0},
        {"proxy token", ChannelStateConnected, "C\0R12\0Svc\0echo\0\"t\"\0"s + EOM, "R\0R12\0\0\"t\"\0"s + EOM, 0, 1},
        {"token cut to 255", ChannelStateConnected, "C\0"s + long_token + "\0Svc\0nope\0"s + EOM,
         "N\0"s + long_token.substr(0, 255) + "\0"s + EOM, 0, 0},
        {"started", ChannelStateStarted,
         "C\0"
         "9\0Svc\0echo\0\"x\"\0"s +
             EOM,
         "N\0"
         "9\0"s +
             EOM,
         0, 0},
        {"hello sent", ChannelStateHelloSent,
         "C\0"
         "9\0Svc\0echo\0\"x\"\0"s +
             EOM,
         "N\0"
         "9\0"s +
             EOM,
         0, 0},
        {"hello received", ChannelStateHelloReceived,
         "C\0"
         "9\0Svc\0echo\0\"x\"\0"s +
             EOM,
         "N\0"
         "9\0"s +
             EOM,
         0, 0},
        {"redirect sent", ChannelStateRedirectSent,
         "C\0"
         "9\0Svc\0echo\0\"x\"\0"s +
             EOM,
         "N\0"
         "9\0"s +
             EOM,
         0, 0},
        {"handler raises", ChannelStateConnected,
         "C\0"
         "3\0Svc\0raise\0"s +
             EOM,
         "", ERR_INV_CONTEXT, 0},
    };
    // The four opening states refuse a command that is registered: the answer is N with the same
    // token and the handler does not run. A proxy token such as R12 is passed back unchanged.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p, tc.state);
        f.feed(tc.input);
        echo_calls = 0;
        EXPECT_EQ(f.handle(), tc.error);
        EXPECT_EQ(f.take(), tc.output);
        EXPECT_EQ(echo_calls, tc.echo_calls);
        // After an exception the rest of the message may be unread, so the check covers the cases
        // that end normally.
        if (tc.error == 0) {
            EXPECT_EQ(f.unread(), 0u) << "the message is read to its end";
        }
    }
}

// Both registrations use the same handler and differ in their client data, so the answer "second"
// tells that the later one was used.
TEST_F(ProtocolTest, NewerRegistrationOfACommandIsFoundFirst) {
    static const char kSvc[] = "Svc";
    static const char kCmd[] = "cmd";
    add_command_handler2(p, kSvc, kCmd, command_echo, const_cast<char*>("first"));
    add_command_handler2(p, kSvc, kCmd, command_echo, const_cast<char*>("second"));
    FakeChannel f(p);
    f.feed("C\0"
           "1\0Svc\0cmd\0\"x\"\0"s +
           EOM);
    EXPECT_EQ(f.handle(), 0);
    EXPECT_EQ(f.take(), "R\0"
                        "1\0\0\"second\"\0"s +
                            EOM);
}

// The fields passed on depend on the kind: a command brings four, an event three, a reply or
// progress message its kind and token, and an unknown kind itself alone. What follows them is
// still unread when the handler starts.
TEST_F(ProtocolTest, DefaultHandlerTakesWhatNoHandlerTakes) {
    set_default_message_handler2(p, default_handler, nullptr);
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> fields;
    } cases[] = {
        {"command",
         "C\0"
         "4\0Svc\0cmd\0\"a\"\0"s +
             EOM,
         {"C", "4", "Svc", "cmd"}},
        {"reply with unknown token",
         "R\0"
         "77\0\0"s +
             EOM,
         {"R", "77"}},
        {"reply with proxy token", "N\0R5\0"s + EOM, {"N", "R5"}},
        {"progress with bad token", "P\0x\0{}\0"s + EOM, {"P", "x"}},
        {"event",
         "E\0Svc\0ev\0"
         "1\0"s +
             EOM,
         {"E", "Svc", "ev"}},
        {"unknown kind", "Z\0more\0"s + EOM, {"Z"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p);
        f.feed(tc.input);
        default_fields.clear();
        EXPECT_EQ(f.handle(), 0);
        EXPECT_EQ(default_fields, tc.fields);
        // With a default handler in place an unknown command is not answered with N; replying is
        // left to that handler.
        EXPECT_EQ(f.take(), "");
    }
    // The old form goes through its adapter.
    set_default_message_handler(p, default_handler_old);
    // A lone unknown kind is enough here: the adapter has to pass on one field and let the old
    // handler read to the end.
    FakeChannel f(p);
    f.feed("Q\0"s + EOM);
    default_fields.clear();
    EXPECT_EQ(f.handle(), 0);
    EXPECT_EQ(default_fields, std::vector<std::string>{"Q"});
}

// ---- Malformed input ----

TEST_F(ProtocolTest, MalformedMessagesRaiseAndTouchNothing) {
    // No default handler is set, so unmatched tokens and unknown kinds are errors here.
    // 18446744073709551617 is 2 to the 64th plus 1 and would wrap to 1 in 64 bits. Faults inside a
    // Hello list raise ERR_JSON_SYNTAX, while a Hello that does not start with a list raises
    // ERR_PROTOCOL.
    struct Case {
        const char* name;
        ChannelState state;
        std::string input;
        int error;
    } cases[] = {
        {"kind of two characters", ChannelStateConnected,
         "CC\0"
         "1\0Svc\0cmd\0"s +
             EOM,
         ERR_PROTOCOL},
        {"kind longer than its buffer", ChannelStateConnected, "CCCCCCCCCCCC\0"s + EOM, ERR_PROTOCOL},
        {"empty kind", ChannelStateConnected, "\0"s + EOM, ERR_PROTOCOL},
        {"kind cut by end of message", ChannelStateConnected, "C"s + EOM, ERR_PROTOCOL},
        {"empty message", ChannelStateConnected, EOM, ERR_PROTOCOL},
        {"end of stream", ChannelStateConnected, "\x03\x02"s, ERR_PROTOCOL},
        {"token cut", ChannelStateConnected,
         "C\0"
         "12"s +
             EOM,
         ERR_PROTOCOL},
        {"service cut", ChannelStateConnected,
         "C\0"
         "1\0Svc"s +
             EOM,
         ERR_PROTOCOL},
        {"name cut by end of stream", ChannelStateConnected,
         "C\0"
         "1\0Svc\0cm"s,
         ERR_PROTOCOL},
        {"event name cut", ChannelStateConnected, "E\0Svc\0ev"s + EOM, ERR_PROTOCOL},
        {"reply token not a number", ChannelStateConnected, "R\0abc\0\0"s + EOM, ERR_PROTOCOL},
        {"reply token with text after it", ChannelStateConnected,
         "R\0"
         "1x\0\0"s +
             EOM,
         ERR_PROTOCOL},
        {"reply token signed", ChannelStateConnected, "R\0-1\0\0"s + EOM, ERR_PROTOCOL},
        {"reply token empty", ChannelStateConnected, "R\0\0\0"s + EOM, ERR_PROTOCOL},
        {"reply token too large", ChannelStateConnected,
         "R\0"
         "18446744073709551617\0\0"s +
             EOM,
         ERR_PROTOCOL},
        {"reply token not pending", ChannelStateConnected,
         "R\0"
         "99\0\0"s +
             EOM,
         ERR_PROTOCOL},
        {"not-recognized token not pending", ChannelStateConnected,
         "N\0"
         "5\0"s +
             EOM,
         ERR_PROTOCOL},
        {"progress token not pending", ChannelStateConnected,
         "P\0"
         "5\0"s +
             EOM,
         ERR_PROTOCOL},
        {"unknown kind", ChannelStateConnected, "Z\0"s + EOM, ERR_PROTOCOL},
        {"F with a letter", ChannelStateConnected,
         "F\0"
         "1a\0"s +
             EOM,
         ERR_PROTOCOL},
        {"F with more after the zero", ChannelStateConnected,
         "F\0"
         "3\0x"s +
             EOM,
         ERR_PROTOCOL},
        {"F with a second field", ChannelStateConnected,
         "F\0"
         "3\0"
         "4\0"s +
             EOM,
         ERR_PROTOCOL},
        {"F cut by end of stream", ChannelStateConnected,
         "F\0"
         "3"s,
         ERR_PROTOCOL},
        {"F with a zero and no end", ChannelStateConnected,
         "F\0"
         "3\0"s,
         ERR_PROTOCOL},
        {"Hello not a list", ChannelStateStarted, "E\0Locator\0Hello\0{}\0"s + EOM, ERR_PROTOCOL},
        {"Hello empty", ChannelStateStarted, "E\0Locator\0Hello\0\0"s + EOM, ERR_PROTOCOL},
        {"Hello with a number", ChannelStateStarted, "E\0Locator\0Hello\0[1]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello with null", ChannelStateHelloSent, "E\0Locator\0Hello\0[null]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello with a trailing comma", ChannelStateStarted, "E\0Locator\0Hello\0[\"A\",]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello without separator", ChannelStateStarted, "E\0Locator\0Hello\0[\"A\" \"B\"]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello unterminated list", ChannelStateStarted, "E\0Locator\0Hello\0[\"A\"\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello unterminated string", ChannelStateStarted, "E\0Locator\0Hello\0[\"A]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello bad escape", ChannelStateStarted, "E\0Locator\0Hello\0[\"\\q\"]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello without zero", ChannelStateStarted, "E\0Locator\0Hello\0[\"A\"]"s + EOM, ERR_JSON_SYNTAX},
        {"Hello with more after it", ChannelStateStarted, "E\0Locator\0Hello\0[\"A\"]\0x"s + EOM, ERR_JSON_SYNTAX},
        {"Hello with a second list", ChannelStateHelloSent, "E\0Locator\0Hello\0[]\0[]\0"s + EOM, ERR_JSON_SYNTAX},
        {"Hello cut by end of stream", ChannelStateHelloSent, "E\0Locator\0Hello\0[\"A\","s, ERR_JSON_SYNTAX},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p, tc.state);
        // A value that no case sends. An F message with 3 followed by junk must leave 7 in place,
        // so the number may be stored only after the message has been checked to its end.
        f.ch.congestion_level = 7;
        f.feed(tc.input);
        EXPECT_EQ(f.handle(), tc.error);
        EXPECT_EQ(f.take(), "") << "nothing is written to the peer";
        EXPECT_EQ(f.ch.state, tc.state);
        // Names already parsed from a bad Hello, such as "A" before a missing bracket, must not be
        // left on the channel.
        EXPECT_EQ(f.ch.peer_service_list, nullptr);
        EXPECT_EQ(f.ch.congestion_level, 7);
        EXPECT_EQ(f.close_error, -1) << "closing is the transport's business";
    }
}

// Both channels share one protocol and so one token sequence: the first command gets 1 and the
// second 2. A token is still looked up together with the channel it arrived on.
TEST_F(ProtocolTest, MalformedMessageLeavesOtherChannelsAlone) {
    FakeChannel good(p);
    FakeChannel bad(p);
    receive_hello(good);
    receive_hello(bad);
    ReplyLog log_good, log_bad;
    send_command(good.c(), "Svc", "cmd", &log_good);
    send_command(bad.c(), "Svc", "cmd", &log_bad);
    EXPECT_EQ(good.take(), "C\0"
                           "1\0Svc\0cmd\0\"arg\"\0"s +
                               EOM);
    EXPECT_EQ(bad.take(), "C\0"
                          "2\0Svc\0cmd\0\"arg\"\0"s +
                              EOM);

    // The reply to the other channel's command does not match on this one.
    bad.feed("R\0"
             "1\0\0"s +
             EOM);
    // Token 1 is pending, but on the other channel, so here it counts as unknown and neither
    // handler runs.
    EXPECT_EQ(bad.handle(), ERR_PROTOCOL);
    EXPECT_EQ(log_good.calls, 0);
    EXPECT_EQ(log_bad.calls, 0);

    good.feed("R\0"
              "1\0\0\"done\"\0"s +
              EOM);
    // The misdirected reply did not use up the entry, so the proper one still finds it.
    EXPECT_EQ(good.handle(), 0);
    EXPECT_EQ(log_good.calls, 1);
    EXPECT_EQ(log_good.error, 0);
    EXPECT_EQ(log_good.result, "\"done\"");

    bad.close();
    EXPECT_EQ(log_bad.calls, 1);
    EXPECT_EQ(log_bad.error, ERR_CHANNEL_CLOSED);
}

// ---- Flow control ----

TEST_F(ProtocolTest, FlowControlSetsTheCongestionLevel) {
    // Missing digits and a lone minus sign read as 0, and the closing zero may be left out before
    // the end marker. The bound applies to the value and not to its length: 101 becomes 100, while
    // 25 digits of leading zeros and 12 stay 12.
    struct Case {
        const char* name;
        std::string input;
        int level;
    } cases[] = {
        {"negative", "F\0-3\0"s + EOM, -3},
        {"positive",
         "F\0"
         "4\0"s +
             EOM,
         4},
        {"zero",
         "F\0"
         "0\0"s +
             EOM,
         0},
        {"no digits", "F\0\0"s + EOM, 0},
        {"sign only", "F\0-\0"s + EOM, 0},
        {"no zero termination",
         "F\0"
         "5"s +
             EOM,
         5},
        {"leading zeros",
         "F\0"
         "0000000000000000000000012\0"s +
             EOM,
         12},
        // The sender's flow control works from -100 to 100; a peer's larger
        // figure would stall the dispatch thread, so it is bounded.
        {"upper bound",
         "F\0"
         "100\0"s +
             EOM,
         100},
        {"above the bound",
         "F\0"
         "101\0"s +
             EOM,
         100},
        {"beyond int",
         "F\0"
         "2147483648\0"s +
             EOM,
         100},
        {"many digits", "F\0"s + std::string(400, '9') + "\0"s + EOM, 100},
        {"far below", "F\0-"s + std::string(40, '9') + "\0"s + EOM, -100},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p);
        // Starts at a level that no case expects, so the cases that give 0 show a value really
        // written.
        f.ch.congestion_level = 77;
        f.feed(tc.input);
        EXPECT_EQ(f.handle(), 0);
        EXPECT_EQ(f.ch.congestion_level, tc.level);
        EXPECT_EQ(f.unread(), 0u);
        EXPECT_EQ(f.take(), "");
    }
}

// ---- Tokens and replies ----

TEST_F(ProtocolTest, TokensFollowOneSequencePerProtocol) {
    Protocol* other = protocol_alloc();
    FakeChannel a(p), b(p), c(other);
    receive_hello(a);
    receive_hello(b);
    receive_hello(c);
    // Sized up front, because each command keeps a pointer to its element and growing the vector
    // would move them.
    std::vector<ReplyLog> logs(8);

    struct Case {
        const char* name;
        FakeChannel* f;
        unsigned long preset; // tokenid to set first (0: leave it)
        const char* token;
    } cases[] = {
        {"first", &a, 0, "1"},
        {"second on the same channel", &a, 0, "2"},
        {"shared protocol, other channel", &b, 0, "3"},
        {"other protocol starts at 1", &c, 0, "1"},
        // After a wrap of the counter the values still pending on the
        // channel in use are passed over; another channel may reuse them.
        {"pending values are skipped", &a, 1, "3"},
        {"free on another channel", &b, 1, "1"},
        {"sequence goes on", &a, 0, "4"},
    };
    size_t i = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Trace: `a` holds 1 and 2, `b` holds 3. With the counter set to 1, `a` skips its own two
        // and takes 3, although 3 is pending on `b`. Set to 1 again, `b` takes 1 and leaves 2.
        // Then `a` skips 2 and 3 and takes 4.
        Protocol* q = tc.f->ch.protocol;
        if (tc.preset != 0)
            q->tokenid = tc.preset;
        send_command(tc.f->c(), "Svc", "cmd", &logs[i++]);
        EXPECT_EQ(tc.f->take(), "C\0"s + tc.token + "\0Svc\0cmd\0\"arg\"\0"s + EOM);
    }

    // Each reply reaches the command of its own channel and token.
    b.feed("R\0"
           "1\0\0\"b1\"\0"s +
           EOM);
    EXPECT_EQ(b.handle(), 0);
    // Three channels have held a token 1. The reply came in on `b`, so it belongs to the sixth
    // command, and the one on the other protocol stays pending.
    EXPECT_EQ(logs[5].calls, 1);
    EXPECT_EQ(logs[5].result, "\"b1\"");
    EXPECT_EQ(logs[3].calls, 0);
    // The logs are declared after the channels and so destroyed before them. Closing here fails
    // the commands still pending while their logs exist.
    a.close();
    b.close();
    c.close();
    protocol_release(other);
}

// A final R or N completes a command and removes its entry, while P leaves it pending however
// often it comes. Without a progress handler the P message is read to its end and dropped.
TEST_F(ProtocolTest, RepliesReachTheirPendingCommand) {
    struct Case {
        const char* name;
        bool progress_handler;
        std::vector<std::string> replies; // messages for token 1, in order
        int calls;
        int error;
        int progress_calls;
        std::string result;
        bool pending_after;
    } cases[] = {
        {"R",
         false,
         {"R\0"
          "1\0\0\"ok\"\0"s +
          EOM},
         1,
         0,
         0,
         "\"ok\"",
         false},
        {"N",
         false,
         {"N\0"
          "1\0"s +
          EOM},
         1,
         ERR_INV_COMMAND,
         0,
         "",
         false},
        {"P then R",
         true,
         {"P\0"
          "1\0"
          "50\0"s +
              EOM,
          "R\0"
          "1\0\0\"ok\"\0"s +
              EOM},
         1,
         0,
         1,
         "\"ok\"",
         false},
        {"P twice",
         true,
         {"P\0"
          "1\0"
          "1\0"s +
              EOM,
          "P\0"
          "1\0"
          "2\0"s +
              EOM},
         0,
         -1,
         2,
         "",
         true},
        {"P without progress handler",
         false,
         {"P\0"
          "1\0"
          "50\0"s +
          EOM},
         0,
         -1,
         0,
         "",
         true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p);
        receive_hello(f);
        ReplyLog log;
        // Each case has a fresh channel with nothing pending, so the counter set back to 1 yields
        // token 1, the one spelled out in the replies.
        p->tokenid = 1;
        send_command(f.c(), "Svc", "cmd", &log, tc.progress_handler);
        EXPECT_EQ(f.take(), "C\0"
                            "1\0Svc\0cmd\0\"arg\"\0"s +
                                EOM);
        for (const std::string& reply : tc.replies) {
            f.feed(reply);
            EXPECT_EQ(f.handle(), 0);
            EXPECT_EQ(f.unread(), 0u);
        }
        EXPECT_EQ(log.calls, tc.calls);
        // An N has no error field of its own; the handler is told ERR_INV_COMMAND. Where no final
        // reply came, the initial -1 is still there.
        EXPECT_EQ(log.error, tc.error);
        EXPECT_EQ(log.progress_calls, tc.progress_calls);
        EXPECT_EQ(log.result, tc.result);
        // A further final reply completes a pending command, or finds nothing.
        f.feed("R\0"
               "1\0\0"s +
               EOM);
        // The extra reply is there to test the lookup, so the handler leaves its fields unread.
        log.read_reply = false;
        EXPECT_EQ(f.handle(), tc.pending_after ? 0 : ERR_PROTOCOL);
        // `log` goes out of scope before the channel, so the channel is closed first.
        f.close();
    }
}

// Two errors are kept apart: the one passed to the handler says whether a reply came at all and is
// 0 here, and the one inside the reply is read by read_errno.
TEST_F(ProtocolTest, ReplyCarriesTheErrorObject) {
    FakeChannel f(p);
    receive_hello(f);
    ReplyLog log;
    send_command(f.c(), "Svc", "cmd", &log);
    f.take();
    f.feed("R\0"
           "1\0{\"Code\":16,\"Format\":\"gone\"}\0"s +
           EOM);
    EXPECT_EQ(f.handle(), 0);
    EXPECT_EQ(log.error, 0);
    // The object's code 16 becomes the framework's own error. get_error_code reduces the value to
    // the plain code for the comparison.
    EXPECT_EQ(get_error_code(log.reply_error), ERR_INV_CONTEXT);
}

void reply_raise(Channel*, void* arg, int) {
    (*static_cast<int*>(arg))++;
    // Raised with the reply's fields still unread, which leaves the protocol layer to deal with
    // the rest of the message.
    exception(ERR_INV_NUMBER);
}

TEST_F(ProtocolTest, ExceptionOutOfAReplyHandlerIsRaisedAfterTheMessage) {
    FakeChannel f(p);
    receive_hello(f);
    int calls = 0;
    protocol_send_command(f.c(), "Svc", "cmd", reply_raise, &calls);
    // The command has no arguments, so the end marker follows its head directly.
    write_stream(&f.ch.out, MARKER_EOM);
    f.take();
    f.feed("R\0"
           "1\0\0"s +
           EOM);
    EXPECT_EQ(f.handle(), ERR_INV_NUMBER);
    // The handler ran once, and its exception reached the caller of the layer instead of being
    // swallowed.
    EXPECT_EQ(calls, 1);
    // The entry went with the reply.
    f.feed("R\0"
           "1\0\0"s +
           EOM);
    EXPECT_EQ(f.handle(), ERR_PROTOCOL);
}

TEST_F(ProtocolTest, CancelledCommandStillGetsItsReply) {
    FakeChannel f(p);
    receive_hello(f);
    ReplyLog log;
    ReplyHandlerInfo* rh = send_command(f.c(), "Svc", "cmd", &log);
    // The result 0 goes with an entry that stays: the command was already written, the peer will
    // answer, and that answer needs a handler to read it.
    EXPECT_EQ(protocol_cancel_command(rh), 0);
    f.take();
    f.feed("R\0"
           "1\0\0\"late\"\0"s +
           EOM);
    EXPECT_EQ(f.handle(), 0);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.result, "\"late\"");
}

// ---- Events ----

int event_calls;

std::string event_arg;
void event_string(Channel* c, void*) {
    // Counted before the argument is read, so a call shows even when reading then raises.
    event_calls++;
    char buf[64];
    json_read_string(&c->inp, buf, sizeof(buf));
    event_arg = buf;
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}
void event_string_old(Channel* c) { event_string(c, nullptr); }
void event_raise(Channel*, void*) { exception(ERR_INV_ADDRESS); }

// Event handlers are registered on a channel, unlike command handlers, which belong to the
// protocol. The second channel shares the protocol and still skips the same event.
TEST_F(ProtocolTest, EventsGoToTheChannelsHandlers) {
    static const char kSvc[] = "Svc";
    static const char kEv[] = "ev";
    static const char kOld[] = "old";
    static const char kRaise[] = "raise";
    FakeChannel f(p), other(p);
    add_event_handler2(f.c(), kSvc, kEv, event_string, nullptr);
    add_event_handler(f.c(), kSvc, kOld, event_string_old);
    add_event_handler2(f.c(), kSvc, kRaise, event_raise, nullptr);

    struct Case {
        const char* name;
        FakeChannel* f;
        std::string input;
        int error;
        int calls;
        const char* arg;
    } cases[] = {
        {"registered", &f, "E\0Svc\0ev\0\"a\"\0"s + EOM, 0, 1, "a"},
        {"old form", &f, "E\0Svc\0old\0\"b\"\0"s + EOM, 0, 1, "b"},
        {"unknown event is skipped", &f,
         "E\0Svc\0nope\0\"c\"\0"
         "1\0"s +
             EOM,
         0, 0, ""},
        {"handlers belong to one channel", &other, "E\0Svc\0ev\0\"d\"\0"s + EOM, 0, 0, ""},
        {"handler raises", &f, "E\0Svc\0raise\0"s + EOM, ERR_INV_ADDRESS, 0, ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        event_calls = 0;
        event_arg.clear();
        tc.f->feed(tc.input);
        EXPECT_EQ(tc.f->handle(), tc.error);
        EXPECT_EQ(event_calls, tc.calls);
        EXPECT_EQ(event_arg, tc.arg);
        // An event without a handler must be read to its marker all the same, or the next message
        // would start in the middle of it.
        if (tc.error == 0) {
            EXPECT_EQ(tc.f->unread(), 0u);
        }
    }
}

// ---- Hello ----

std::vector<Channel*> opened_channels;
void on_channel_open(Channel* c) { opened_channels.push_back(c); }

// Listeners stay for the life of the process, which may run several cases.
void watch_channel_open() {
    // The static flag keeps a second test in the same process from adding the listener twice,
    // which would count each opening double.
    static bool added;
    if (!added)
        add_channel_open_listener(on_channel_open);
    added = true;
}

// Reaches the counter through the record around the channel, since the callback gets no argument
// of its own.
void on_connected(Channel* c) { FakeChannel::of(c)->connected_calls++; }

// From Started a Hello leads to HelloReceived and opens nothing, because this side has yet to send
// its own. From HelloSent it completes the exchange: the state becomes Connected and the open
// listeners run.
TEST_F(ProtocolTest, HelloFromThePeer) {
    watch_channel_open();
    struct Case {
        const char* name;
        ChannelState state;
        std::string list;
        ChannelState state_after;
        std::vector<std::string> services;
        int zero_copy;
        bool opened;
    } cases[] = {
        {"zero copy and a service",
         ChannelStateStarted,
         "[\"ZeroCopy\",\"RunControl\"]",
         ChannelStateHelloReceived,
         {"ZeroCopy", "RunControl"},
         1,
         false},
        {"completes the exchange", ChannelStateHelloSent, "[\"A\",\"B\"]", ChannelStateConnected, {"A", "B"}, 0, true},
        {"empty list", ChannelStateHelloSent, "[]", ChannelStateConnected, {}, 0, true},
        {"blanks", ChannelStateStarted, " [ \"A\" , \"B\" ] ", ChannelStateHelloReceived, {"A", "B"}, 0, false},
        {"escapes",
         ChannelStateStarted,
         "[\"A\\u0042\",\"\\\"q\\\"\"]",
         ChannelStateHelloReceived,
         {"AB", "\"q\""},
         0,
         false},
        {"more than four names",
         ChannelStateStarted,
         "[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"ZeroCopy\"]",
         ChannelStateHelloReceived,
         {"1", "2", "3", "4", "5", "6", "ZeroCopy"},
         1,
         false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        opened_channels.clear();
        FakeChannel f(p, tc.state);
        // Set to 1 beforehand, so a list without "ZeroCopy" has to turn it off. The name counts at
        // any position, as the seventh entry of the last case shows.
        f.ch.out.supports_zero_copy = 1;
        f.feed("E\0Locator\0Hello\0"s + tc.list + "\0"s + EOM);
        EXPECT_EQ(f.handle(), 0);
        EXPECT_EQ(f.ch.state, tc.state_after);
        EXPECT_EQ(f.ch.out.supports_zero_copy, tc.zero_copy);
        // An empty list still gives a list that is not null, with a count of 0. Null is what a
        // channel has before a Hello or after its close.
        ASSERT_NE(f.ch.peer_service_list, nullptr);
        std::vector<std::string> got(f.ch.peer_service_list, f.ch.peer_service_list + f.ch.peer_service_cnt);
        EXPECT_EQ(got, tc.services);
        EXPECT_EQ(opened_channels.size(), tc.opened ? 1u : 0u);
        EXPECT_EQ(f.ch.notified_open, tc.opened ? 1 : 0);
        EXPECT_EQ(f.take(), "");
    }
}

// A Hello is special in the Started and HelloSent states alone. In these states it goes to a
// registered handler or is skipped, and the services of the first Hello stay.
TEST_F(ProtocolTest, HelloOutsideTheOpeningIsAnOrdinaryEvent) {
    static const char kLocator[] = "Locator";
    static const char kHello[] = "Hello";
    struct Case {
        const char* name;
        ChannelState state;
        bool handler;
    } cases[] = {
        {"connected, handler", ChannelStateConnected, true},
        {"connected, no handler", ChannelStateConnected, false},
        {"hello received", ChannelStateHelloReceived, false},
        {"redirect sent", ChannelStateRedirectSent, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p, ChannelStateHelloSent);
        // The first Hello goes through the normal opening to leave "Old" on the channel; after
        // that the state under test is set by hand.
        receive_hello(f, "[\"Old\"]");
        f.ch.state = tc.state;
        f.ch.out.supports_zero_copy = 1;
        if (tc.handler)
            add_event_handler2(f.c(), kLocator, kHello, event_string, nullptr);
        event_calls = 0;
        f.feed("E\0Locator\0Hello\0[\"New\",\"ZeroCopy\"]\0"s + EOM);
        if (tc.handler) {
            // The handler reads a string where the list is: its own business.
            EXPECT_NE(f.handle(), 0);
            // The handler raises because it expects a string, which proves that the event was
            // delivered to it and not taken by the opening code.
            EXPECT_EQ(event_calls, 1);
        } else {
            EXPECT_EQ(f.handle(), 0);
        }
        EXPECT_EQ(f.ch.state, tc.state);
        EXPECT_EQ(f.ch.out.supports_zero_copy, 1);
        ASSERT_EQ(f.ch.peer_service_cnt, 1);
        EXPECT_STREQ(f.ch.peer_service_list[0], "Old");
    }
}

// Each service appears once, whatever its number of commands. A has two registrations and is
// listed at the place of the older one, so with the newest first the order is B, A. The other
// protocol's C must not show up.
TEST_F(ProtocolTest, HelloSentListsTheProtocolsServices) {
    static const char kA[] = "A";
    static const char kB[] = "B";
    static const char kC[] = "C";
    static const char kX[] = "x";
    static const char kY[] = "y";
    Protocol* other = protocol_alloc();
    add_command_handler2(p, kA, kX, command_echo, nullptr);
    add_command_handler2(p, kB, kX, command_echo, nullptr);
    add_command_handler2(p, kA, kY, command_echo, nullptr);
    add_command_handler2(other, kC, kX, command_echo, nullptr);
    watch_channel_open();

    struct Case {
        const char* name;
        Protocol* q;
        ChannelState state;
        int disable_zero_copy;
        bool with_connected;
        std::string hello;
        ChannelState state_after;
        int connected_calls;
        bool opened;
    } cases[] = {
        {"first", p, ChannelStateStarted, 0, false, "[\"ZeroCopy\",\"B\",\"A\"]", ChannelStateHelloSent, 0, false},
        {"no zero copy", p, ChannelStateStarted, 1, false, "[\"B\",\"A\"]", ChannelStateHelloSent, 0, false},
        {"after the peer's", p, ChannelStateHelloReceived, 0, true, "[\"ZeroCopy\",\"B\",\"A\"]", ChannelStateConnected,
         1, true},
        {"after the peer's, no callback", p, ChannelStateHelloReceived, 0, false, "[\"ZeroCopy\",\"B\",\"A\"]",
         ChannelStateConnected, 0, true},
        {"other protocol", other, ChannelStateStarted, 0, false, "[\"ZeroCopy\",\"C\"]", ChannelStateHelloSent, 0,
         false},
        {"no services", nullptr, ChannelStateStarted, 1, false, "[]", ChannelStateHelloSent, 0, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The case without services gets a protocol of its own with nothing registered, since both
        // shared ones have commands.
        Protocol* empty = tc.q != nullptr ? nullptr : protocol_alloc();
        opened_channels.clear();
        {
            // The inner scope destroys the channel before its protocol may be released below.
            FakeChannel f(tc.q != nullptr ? tc.q : empty, tc.state);
            f.ch.disable_zero_copy = tc.disable_zero_copy;
            if (tc.with_connected)
                f.ch.connected = on_connected;
            if (tc.state == ChannelStateHelloReceived) {
                // HelloReceived is reached through a real message and not just set, so the channel
                // also has what the layer keeps from the peer's Hello.
                f.ch.state = ChannelStateStarted;
                f.feed("E\0Locator\0Hello\0[]\0"s + EOM);
                ASSERT_EQ(f.handle(), 0);
                ASSERT_EQ(f.ch.state, ChannelStateHelloReceived);
            }
            // The state decides what sending does: from Started the channel waits in HelloSent,
            // and after the peer's Hello it becomes Connected, runs `connected` if there is one,
            // and is reported open.
            send_hello_message(f.c());
            EXPECT_EQ(f.take(), "E\0Locator\0Hello\0"s + tc.hello + "\0"s + EOM);
            EXPECT_EQ(f.ch.state, tc.state_after);
            EXPECT_EQ(f.connected_calls, tc.connected_calls);
            EXPECT_EQ(opened_channels.size(), tc.opened ? 1u : 0u);
        }
        if (empty != nullptr)
            protocol_release(empty);
    }
    protocol_release(other);
}

// ---- Refused commands ----

TEST_F(ProtocolTest, CommandBeforeHelloOrOnClosedChannelIsRefused) {
    // A refusal depends on the current state and not on history: a channel that had its Hello and
    // then closed is refused like one that never got there.
    struct Case {
        const char* name;
        ChannelState state;
        bool hello;
    } cases[] = {
        {"open, no Hello yet", ChannelStateHelloSent, false},
        {"started", ChannelStateStarted, false},
        {"closed", ChannelStateDisconnected, false},
        {"closed after Hello", ChannelStateDisconnected, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p, tc.state);
        if (tc.hello) {
            f.ch.state = ChannelStateHelloSent;
            receive_hello(f);
            f.ch.state = tc.state;
        }
        ReplyLog log;
        ReplyHandlerInfo* rh = protocol_send_command(f.c(), "Svc", "cmd", ReplyLog::on_reply, &log);
        // A refused command still returns a handle, so a caller need not treat it differently and
        // learns of the failure from its reply handler.
        EXPECT_NE(rh, nullptr);
        // The caller's arguments and marker are dropped with the head.
        json_write_string(&f.ch.out, "arg");
        // Dropping lasts until the end marker, so a caller must finish a refused command with one
        // just like any other.
        write_stream(&f.ch.out, 0);
        json_write_binary(&f.ch.out, "\x00\x01\x02\x03", 4);
        write_stream(&f.ch.out, MARKER_EOM);
        EXPECT_EQ(f.take(), "");
        EXPECT_EQ(log.calls, 0) << "the failure comes from a posted event";
        EXPECT_EQ(f.refs, 2) << "the posted event holds the channel";
        run_posted_events();
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.error, ERR_CHANNEL_CLOSED);
        // The posted event has run and given its reference back, which leaves the one the record
        // starts with.
        EXPECT_EQ(f.refs, 1);
        // The transport's own stream is back for what follows the marker.
        write_stringz(&f.ch.out, "F");
        EXPECT_EQ(f.take(), "F\0"s);
    }
}

// The refusal is tied to the moment of sending: opening the channel afterwards does not revive the
// first command. Its failure is still delivered once the posted events run.
TEST_F(ProtocolTest, RefusedCommandThenHelloThenCommand) {
    FakeChannel f(p, ChannelStateHelloSent);
    ReplyLog refused, accepted;
    send_command(f.c(), "Svc", "cmd", &refused);
    EXPECT_EQ(f.take(), "");
    f.feed("E\0Locator\0Hello\0[\"Svc\"]\0"s + EOM);
    EXPECT_EQ(f.handle(), 0);
    EXPECT_EQ(f.ch.state, ChannelStateConnected);
    send_command(f.c(), "Svc", "cmd", &accepted);
    EXPECT_EQ(f.take(), "C\0"
                        "1\0Svc\0cmd\0\"arg\"\0"s +
                            EOM)
        << "a refused command takes no token";
    run_posted_events();
    EXPECT_EQ(refused.error, ERR_CHANNEL_CLOSED);
    // The second command was really sent, so it waits for a reply and the posted failure does not
    // touch it.
    EXPECT_EQ(accepted.calls, 0);
}

// ---- Close ----

TEST_F(ProtocolTest, CloseFailsPendingCommandsAndDropsEventHandlers) {
    static const char kSvc[] = "Svc";
    static const char kEv[] = "ev";
    // A close report fails the pending commands at once, whatever the state. What differs is a
    // late answer: on a disconnected channel its token is unknown, while on a redirected one the
    // entry stays to absorb it.
    struct Case {
        const char* name;
        ChannelState state_at_close;
        const char* late_reply_error; // outcome of a late reply, as text
    } cases[] = {
        {"disconnected", ChannelStateDisconnected, "unexpected"},
        // A redirected channel stays open: the late reply is matched and ignored.
        {"redirected", ChannelStateHelloSent, "ignored"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeChannel f(p, ChannelStateHelloSent);
        receive_hello(f, "[\"X\"]");
        // Makes the two commands below take tokens 1 and 2, which the late messages name.
        p->tokenid = 1;
        add_event_handler2(f.c(), kSvc, kEv, event_string, nullptr);
        ReplyLog first, second;
        send_command(f.c(), "Svc", "a", &first);
        send_command(f.c(), "Svc", "b", &second, true);
        f.take();

        f.ch.state = tc.state_at_close;
        // Reported directly and not through close(), which would force the state to Disconnected
        // and make both cases the same.
        notify_channel_closed(f.c());
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(first.error, ERR_CHANNEL_CLOSED);
        EXPECT_EQ(second.calls, 1);
        EXPECT_EQ(second.error, ERR_CHANNEL_CLOSED);
        EXPECT_EQ(f.ch.peer_service_list, nullptr);
        EXPECT_EQ(f.ch.peer_service_cnt, 0);

        if (tc.state_at_close != ChannelStateDisconnected) {
            // Three messages in one run: the final reply to token 1, progress for token 2 and an
            // event. Each needs its own call of handle().
            f.feed("R\0"
                   "1\0\0\"x\"\0"s +
                   EOM +
                   "P\0"
                   "2\0{}\0"s +
                   EOM + "E\0Svc\0ev\0\"x\"\0"s + EOM);
            event_calls = 0;
            EXPECT_EQ(f.handle(), 0);
            EXPECT_EQ(f.handle(), 0);
            EXPECT_EQ(f.handle(), 0) << "the event has no handler left";
            EXPECT_EQ(event_calls, 0);
            EXPECT_EQ(f.unread(), 0u);
            EXPECT_EQ(first.calls, 1);
            // Progress for a failed command is read and dropped without a call to its handler.
            EXPECT_EQ(second.progress_calls, 0);
            // The entry of token 2 stays for the final reply.
            f.feed("R\0"
                   "2\0\0"s +
                   EOM);
            EXPECT_EQ(f.handle(), 0);
            f.feed("R\0"
                   "2\0\0"s +
                   EOM);
            // The first late reply to token 2 used the entry up, so a second one is unknown.
            EXPECT_EQ(f.handle(), ERR_PROTOCOL);
            f.ch.state = ChannelStateDisconnected;
        } else {
            f.feed("R\0"
                   "1\0\0"s +
                   EOM);
            EXPECT_EQ(f.handle(), ERR_PROTOCOL);
        }
        EXPECT_EQ(first.calls, 1);
    }
}

// A reply handler that sends another command from inside the close.
void reply_resend(Channel* c, void* arg, int error) {
    ReplyLog* log = static_cast<ReplyLog*>(arg);
    log->calls++;
    log->error = error;
    // Sends once only. The new command reports to ReplyLog::on_reply with the same log, so its
    // refusal brings the count to 2 without sending again.
    if (log->calls == 1)
        send_command(c, "Svc", "again", log);
}

TEST_F(ProtocolTest, ReplyHandlerMaySendDuringClose) {
    FakeChannel f(p);
    receive_hello(f);
    ReplyLog log;
    protocol_send_command(f.c(), "Svc", "cmd", reply_resend, &log);
    write_stream(&f.ch.out, MARKER_EOM);
    f.take();
    f.close();
    // The handler's own send does not call back during the close; that failure waits as a posted
    // event.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(f.take(), "") << "the channel is closed: the new command is refused";
    run_posted_events();
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.error, ERR_CHANNEL_CLOSED);
}

// ---- Redirect ----

struct RedirectLog {
    int calls = 0;
    int error = -1;
    // Starts with a state that no case expects, so a handler that did not run cannot pass for one
    // that did.
    ChannelState state_in_handler = ChannelStateStartWait;
    static void on_reply(Channel* c, void* arg, int error) {
        RedirectLog* log = static_cast<RedirectLog*>(arg);
        log->calls++;
        log->error = error;
        // Records the state as the handler sees it, because the channel's move to its next state
        // has to be done before the handler is called.
        log->state_in_handler = c->state;
    }
};

std::vector<Channel*> closed_channels;
void on_channel_close(Channel* c) { closed_channels.push_back(c); }

TEST_F(ProtocolTest, RedirectByIdAndItsReplies) {
    static bool added;
    if (!added)
        add_channel_close_listener(on_channel_close);
    added = true;
    struct Case {
        const char* name;
        std::string reply;
        int error; // plain code of the handler's error
        ChannelState state_after;
        bool reported_closed;
        // Separate from the handler's error: a refusal reaches just the handler, while a malformed
        // reply is passed to the handler and raised to the caller as well.
        int raised;
    } cases[] = {
        {"accepted",
         "R\0"
         "1\0\0"s +
             EOM,
         0, ChannelStateHelloSent, true, 0},
        {"accepted with null",
         "R\0"
         "1\0null\0"s +
             EOM,
         0, ChannelStateHelloSent, true, 0},
        {"refused",
         "R\0"
         "1\0{\"Code\":7,\"Format\":\"no such peer\"}\0"s +
             EOM,
         ERR_UNKNOWN_PEER, ChannelStateConnected, false, 0},
        {"not recognized",
         "N\0"
         "1\0"s +
             EOM,
         ERR_INV_COMMAND, ChannelStateConnected, false, 0},
        {"malformed reply",
         "R\0"
         "1\0{\"Code\":x}\0"s +
             EOM,
         ERR_JSON_SYNTAX, ChannelStateConnected, false, ERR_JSON_SYNTAX},
    };
    // An accepted redirect drops the old peer: the channel is reported closed, loses its service
    // list and returns to HelloSent to await the next Hello. With any error it goes back to
    // Connected and keeps its services.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        closed_channels.clear();
        FakeChannel f(p, ChannelStateHelloSent);
        receive_hello(f, "[\"Locator\"]");
        p->tokenid = 1;
        RedirectLog log;
        send_redirect_command_by_id(f.c(), "peer-1", RedirectLog::on_reply, &log);
        EXPECT_EQ(f.take(), "C\0"
                            "1\0Locator\0redirect\0\"peer-1\"\0"s +
                                EOM);
        EXPECT_EQ(f.ch.state, ChannelStateRedirectSent);
        f.feed(tc.reply);
        EXPECT_EQ(f.handle(), tc.raised);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(get_error_code(log.error), tc.error);
        EXPECT_EQ(f.ch.state, tc.state_after);
        EXPECT_EQ(log.state_in_handler, tc.state_after);
        EXPECT_EQ(closed_channels.size(), tc.reported_closed ? 1u : 0u);
        // The service list must be gone exactly when the close was reported.
        EXPECT_EQ(f.ch.peer_service_list == nullptr, tc.reported_closed);
        if (tc.reported_closed)
            receive_hello(f);
    }
}

// A redirect is a pending command like others, so the close fails it once. The channel ends as
// Disconnected and does not fall back to Connected, as it does after a refusal.
TEST_F(ProtocolTest, RedirectPendingWhenTheChannelCloses) {
    FakeChannel f(p, ChannelStateHelloSent);
    receive_hello(f);
    RedirectLog log;
    send_redirect_command_by_id(f.c(), "peer-1", RedirectLog::on_reply, &log);
    f.take();
    f.close();
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.error, ERR_CHANNEL_CLOSED);
    EXPECT_EQ(f.ch.state, ChannelStateDisconnected);
}

// The properties are sent as one JSON object in the order they were added. The ID is missing from
// it because it is kept outside the list, and the quotes in the name are escaped.
TEST_F(ProtocolTest, RedirectByPropertiesWritesThemInOrder) {
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup("TransportName"), loc_strdup("TCP"));
    peer_server_addprop(ps, loc_strdup("Host"), loc_strdup("127.0.0.1"));
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup("not-a-property"));
    peer_server_addprop(ps, loc_strdup("Name"), loc_strdup("a \"b\""));
    FakeChannel f(p, ChannelStateHelloSent);
    receive_hello(f);
    RedirectLog log;
    send_redirect_command_by_props(f.c(), ps, RedirectLog::on_reply, &log);
    EXPECT_EQ(f.take(), "C\0"
                        "1\0Locator\0redirect\0"
                        "{\"TransportName\":\"TCP\",\"Host\":\"127.0.0.1\",\"Name\":\"a \\\"b\\\"\"}\0"s +
                            EOM);
    EXPECT_EQ(f.ch.state, ChannelStateRedirectSent);
    f.close();
    EXPECT_EQ(log.error, ERR_CHANNEL_CLOSED);
    // The peer was not added to the registry, so the test still owns it and has to free it.
    peer_server_free(ps);
}

// ---- Identity and lifetime ----

TEST_F(ProtocolTest, AgentAndServiceManagerIds) {
    // Copied into a string first, so the second call is compared with the earlier text and not
    // with its own buffer.
    const std::string agent = get_agent_id();
    EXPECT_EQ(agent.size(), 36u);
    EXPECT_EQ(std::string(get_agent_id()), agent) << "made once";
    Protocol* next = protocol_alloc();
    // Ids go up by one with each protocol allocated, and the manager id is the agent id, a dash
    // and this number.
    EXPECT_EQ(next->id, p->id + 1);
    EXPECT_EQ(next->lock_cnt, 1);
    EXPECT_EQ(next->tokenid, 1ul);
    EXPECT_EQ(get_service_manager_id(p), agent + "-" + std::to_string(p->id));
    EXPECT_EQ(get_service_manager_id(next), agent + "-" + std::to_string(next->id));
    protocol_release(next);
}

TEST_F(ProtocolTest, FirstProtocolOfTheProcessHasIdZero) {
    // ctest runs each case in a fresh process, where the fixture's is the first.
    if (p->id != 0)
        GTEST_SKIP() << "not the first protocol of this process";
    EXPECT_EQ(get_service_manager_id(p), std::string(get_agent_id()) + "-0");
}

// The count goes from 1 to 2 with the reference and back to 1 with the release, so the registered
// command must still answer. The channel is declared after the reference and is therefore
// destroyed before the last count goes.
TEST_F(ProtocolTest, ReferencesKeepTheRegistryAlive) {
    static const char kSvc[] = "Svc";
    static const char kEcho[] = "echo";
    Protocol* q = protocol_alloc();
    add_command_handler2(q, kSvc, kEcho, command_echo, nullptr);
    {
        ProtocolRef ref(q);
        protocol_release(q);
        EXPECT_EQ(q->lock_cnt, 1);
        FakeChannel f(q);
        f.feed("C\0"
               "1\0Svc\0echo\0\"x\"\0"s +
               EOM);
        EXPECT_EQ(f.handle(), 0);
        EXPECT_EQ(f.take(), "R\0"
                            "1\0\0\"x\"\0"s +
                                EOM);
    }
}

// ---- Over the test transport ----

// A channel whose far end is the test, sending and taking framed bytes.
class RawPeerChannel {
public:
    explicit RawPeerChannel(Protocol* p) : rc_(raw_channel_create(p)) {}
    RawPeerChannel(const RawPeerChannel&) = delete;
    RawPeerChannel& operator=(const RawPeerChannel&) = delete;
    // The living channels are counted before anything closes, and the loop then runs until there
    // is one less. Only after that is the far end freed, since the channel may use it until it is
    // gone.
    ~RawPeerChannel() {
        int alive = pair_channels_alive();
        if (!is_channel_closed(rc_.c))
            channel_close(rc_.c);
        raw_peer_close(rc_.peer);
        EXPECT_TRUE(pair_run_until([&] { return pair_channels_alive() == alive - 1; }));
        raw_peer_free(rc_.peer);
    }

    Channel* c() const { return rc_.c; }
    void start() {
        channel_start(rc_.c);
        // Runs the loop until nothing is left to do, so the Hello is already waiting at the far
        // end when this returns.
        pair_run_idle();
    }
    void send(const std::string& wire) {
        raw_peer_send(rc_.peer, wire);
        pair_run_idle();
    }
    std::string take() { return raw_peer_take(rc_.peer); }
    // Starts the channel and answers its Hello with `list`.
    void connect(const std::string& list = "[]") {
        start();
        // Discards this side's own Hello, so the next take() returns just what the test itself
        // caused.
        take();
        send("E\0Locator\0Hello\0"s + list + "\0"s + EOM);
        ASSERT_EQ(rc_.c->state, ChannelStateConnected);
    }

private:
    RawChannel rc_;
};

// One command is registered, so the Hello this side sends lists "ZeroCopy" and "Svc". Tests that
// start the channel by hand compare it.
class ProtocolWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        p = protocol_alloc();
        add_command_handler2(p, kSvc, kEcho, command_echo, nullptr);
    }
    void TearDown() override { protocol_release(p); }

    static constexpr char kSvc[] = "Svc";
    static constexpr char kEcho[] = "echo";
    Protocol* p = nullptr;
};

TEST_F(ProtocolWireTest, HelloExchangeWithZeroCopy) {
    RawPeerChannel rp(p);
    rp.start();
    EXPECT_EQ(rp.take(), "E\0Locator\0Hello\0[\"ZeroCopy\",\"Svc\"]\0"s + EOM);
    EXPECT_EQ(rp.c()->state, ChannelStateHelloSent);
    rp.send("E\0Locator\0Hello\0[\"ZeroCopy\",\"RunControl\"]\0"s + EOM);
    // Both Hellos have now crossed: this side was in HelloSent, so the peer's one completes the
    // opening.
    EXPECT_EQ(rp.c()->state, ChannelStateConnected);
    EXPECT_EQ(rp.c()->out.supports_zero_copy, 1);
    ASSERT_EQ(rp.c()->peer_service_cnt, 2);
    EXPECT_STREQ(rp.c()->peer_service_list[0], "ZeroCopy");
    EXPECT_STREQ(rp.c()->peer_service_list[1], "RunControl");
    // A second Hello is an ordinary event now: nothing changes.
    rp.send("E\0Locator\0Hello\0[\"Other\"]\0"s + EOM);
    EXPECT_EQ(rp.c()->state, ChannelStateConnected);
    ASSERT_EQ(rp.c()->peer_service_cnt, 2);
    EXPECT_EQ(rp.take(), "");
}

TEST_F(ProtocolWireTest, CommandsAnsweredOnTheWire) {
    // The token with an escape byte is a, 3, b, and the 3 travels as 3,0 both ways. Its literal is
    // split before the b, because "\x00b" would be read as one hex escape.
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"registered",
         "C\0"
         "5\0Svc\0echo\0\"hi\"\0"s +
             EOM,
         "R\0"
         "5\0\0\"hi\"\0"s +
             EOM},
        {"unknown",
         "C\0"
         "6\0Svc\0nope\0\"x\"\0"s +
             EOM,
         "N\0"
         "6\0"s +
             EOM},
        {"escape byte in the token",
         "C\0a\x03\x00"
         "b\0Svc\0nope\0"s +
             EOM,
         "N\0a\x03\x00"
         "b\0"s +
             EOM},
        {"two in one read",
         "C\0"
         "1\0Svc\0echo\0\"a\"\0"s +
             EOM +
             "C\0"
             "2\0Svc\0x\0"s +
             EOM,
         "R\0"
         "1\0\0\"a\"\0"s +
             EOM +
             "N\0"
             "2\0"s +
             EOM},
    };
    RawPeerChannel rp(p);
    rp.connect();
    // All cases use one channel, so each has to leave it connected and at a message boundary for
    // the next.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        rp.send(tc.input);
        EXPECT_EQ(rp.take(), tc.output);
        EXPECT_EQ(rp.c()->state, ChannelStateConnected);
    }
}

TEST_F(ProtocolWireTest, MalformedMessageClosesOnlyItsChannel) {
    struct Case {
        const char* name;
        std::string input;
        int code; // framework number in the error object sent
    } cases[] = {
        {"kind of two characters",
         "CC\0"
         "1\0Svc\0echo\0"s +
             EOM,
         3},
        {"field cut by the end of message",
         "C\0"
         "1\0Svc"s +
             EOM,
         3},
        {"unknown reply token",
         "R\0"
         "42\0\0"s +
             EOM,
         3},
        {"bad F",
         "F\0"
         "12x\0"s +
             EOM,
         3},
        {"bad Hello", "E\0Locator\0Hello\0[\"A\",7]\0"s + EOM, 2},
    };
    // Stays open through all the cases on the same protocol, to show that closing one channel does
    // not disturb another.
    RawPeerChannel other(p);
    other.connect();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawPeerChannel rp(p);
        // A bad Hello has to arrive while the channel still waits for one, so this case skips
        // connect(). The choice hangs on the word "Hello" in the case name, which must stay if the
        // case is renamed.
        if (std::strstr(tc.name, "Hello") != nullptr) {
            rp.start();
            rp.take();
        } else {
            rp.connect();
        }
        rp.send(tc.input);
        EXPECT_TRUE(is_channel_closed(rp.c()));
        // The end of stream, then the error object and the end of message.
        std::string out = rp.take();
        // Only the start of the error object is compared: the end of stream and the code are fixed
        // by the case, and the remaining fields are not checked here.
        std::string head = "\x03\x02{\"Code\":"s + std::to_string(tc.code) + ",";
        EXPECT_EQ(out.substr(0, head.size()), head) << out;
        // The length test keeps substr from being given a start position below zero when too
        // little was written.
        EXPECT_EQ(out.substr(out.size() < 3 ? 0 : out.size() - 3), "\0"s + EOM);
        // The other channel goes on.
        other.send("C\0"
                   "9\0Svc\0echo\0\"still\"\0"s +
                   EOM);
        EXPECT_EQ(other.take(), "R\0"
                                "9\0\0\"still\"\0"s +
                                    EOM);
    }
}

TEST_F(ProtocolWireTest, TokensAndRepliesOnTheWire) {
    // Declared before the channel so that they outlive it: the first command is still pending at
    // the end, and its failure is written to its log when the channel closes.
    ReplyLog first, second, third, progress;
    RawPeerChannel rp(p);
    rp.connect();
    send_command(rp.c(), "Svc", "a", &first);
    send_command(rp.c(), "Svc", "b", &second);
    pair_run_idle();
    EXPECT_EQ(rp.take(), "C\0"
                         "1\0Svc\0a\0\"arg\"\0"s +
                             EOM +
                             "C\0"
                             "2\0Svc\0b\0\"arg\"\0"s +
                             EOM);
    // Token 1 is still pending on this channel: the counter passes it over.
    p->tokenid = 1;
    send_command(rp.c(), "Svc", "c", &third);
    pair_run_idle();
    EXPECT_EQ(rp.take(), "C\0"
                         "3\0Svc\0c\0\"arg\"\0"s +
                             EOM);

    rp.send("R\0"
            "2\0\0\"two\"\0"s +
            EOM);
    // Replies may come in any order: token 2 is answered while 1 is still open.
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.result, "\"two\"");
    rp.send("N\0"
            "3\0"s +
            EOM);
    EXPECT_EQ(third.error, ERR_INV_COMMAND);

    send_command(rp.c(), "Svc", "d", &progress, true);
    pair_run_idle();
    // The counter went on from 3, so the next command gets 4 although 2 and 3 are free again.
    EXPECT_EQ(rp.take(), "C\0"
                         "4\0Svc\0d\0\"arg\"\0"s +
                             EOM);
    rp.send("P\0"
            "4\0"
            "50\0"s +
            EOM +
            "P\0"
            "4\0"
            "90\0"s +
            EOM);
    // Both progress messages came in one send, and neither ended the command.
    EXPECT_EQ(progress.progress_calls, 2);
    EXPECT_EQ(progress.calls, 0);
    rp.send("R\0"
            "4\0\0\"done\"\0"s +
            EOM);
    EXPECT_EQ(progress.calls, 1);
    EXPECT_EQ(progress.result, "\"done\"");
    EXPECT_EQ(first.calls, 0) << "still pending";
}

TEST_F(ProtocolWireTest, FlowControlOnTheWire) {
    struct Case {
        const char* name;
        std::string input;
        int level;
    } cases[] = {
        {"minus three", "F\0-3\0"s + EOM, -3},
        {"four",
         "F\0"
         "4\0"s +
             EOM,
         4},
        {"many digits", "F\0"s + std::string(300, '9') + "\0"s + EOM, 100},
    };
    // One channel serves all the cases, so each level has to replace the one before it.
    RawPeerChannel rp(p);
    rp.connect();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        rp.send(tc.input);
        EXPECT_EQ(rp.c()->congestion_level, tc.level);
        EXPECT_FALSE(is_channel_closed(rp.c()));
        EXPECT_EQ(rp.take(), "");
    }
}

TEST_F(ProtocolWireTest, CommandBeforeThePeersHelloWritesNothing) {
    ReplyLog refused, accepted;
    RawPeerChannel rp(p);
    rp.start();
    EXPECT_EQ(rp.take(), "E\0Locator\0Hello\0[\"ZeroCopy\",\"Svc\"]\0"s + EOM);
    send_command(rp.c(), "Svc", "early", &refused);
    // Running the loop delivers the posted failure of the refused command, so both the silence on
    // the wire and the error can be checked next.
    pair_run_idle();
    EXPECT_EQ(rp.take(), "");
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.error, ERR_CHANNEL_CLOSED);
    // The error says that the channel is closed, yet the channel itself stays open and goes on to
    // complete its opening.
    EXPECT_FALSE(is_channel_closed(rp.c()));

    rp.send("E\0Locator\0Hello\0[]\0"s + EOM);
    send_command(rp.c(), "Svc", "late", &accepted);
    pair_run_idle();
    EXPECT_EQ(rp.take(), "C\0"
                         "1\0Svc\0late\0\"arg\"\0"s +
                             EOM);
}

TEST_F(ProtocolWireTest, PendingCommandsFailWhenThePeerGoes) {
    ReplyLog a, b;
    // Held by pointer so that the channel can be brought to its end in the middle of the test,
    // with the logs still there to be checked.
    std::unique_ptr<RawPeerChannel> rp = std::make_unique<RawPeerChannel>(p);
    rp->connect();
    send_command(rp->c(), "Svc", "a", &a);
    send_command(rp->c(), "Svc", "b", &b, true);
    pair_run_idle();
    rp->take();
    // The peer closes its side: the channel reads the end of the stream and closes.
    rp.reset();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.error, ERR_CHANNEL_CLOSED);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.error, ERR_CHANNEL_CLOSED);
}

// A channel that closes before it was reported open still drops everything
// the message layer kept for it (the leak checker sees what is left) and
// fails its pending commands exactly once.
TEST_F(ProtocolWireTest, ChannelClosedBeforeItWasReportedOpen) {
    // The two ways there differ in the command's fate: with the Hello held back it is still
    // pending at the close, while a redirect has already failed it, so the close must not fail it
    // again.
    struct Case {
        const char* name;
        bool redirect;         // redirected away, closed before the new peer's Hello
        ChannelState at_close; // state just before the close
        int fails_before;      // failures of the command before the close
    } cases[] = {
        {"hello received, own hello held back by the owner", false, ChannelStateHelloReceived, 0},
        {"redirected, closed before the new hello", true, ChannelStateHelloSent, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        p->tokenid = 1;
        ReplyLog cmd;
        RedirectLog redirect;
        auto rp = std::make_unique<RawPeerChannel>(p);
        Channel* c = rp->c();
        if (tc.redirect) {
            rp->connect("[\"Locator\"]");
        } else {
            // The callback does nothing, so no Hello is sent from this side and the peer's Hello
            // takes the channel no further than HelloReceived.
            c->connecting = [](Channel*) {};
            rp->start();
            rp->send("E\0Locator\0Hello\0[\"Svc\"]\0"s + EOM);
        }
        add_event_handler2(c, "Svc", "ev", event_string, nullptr);
        // Both states take a command: the peer's Hello has arrived, even where this side's own is
        // still to be sent.
        send_command(c, "Svc", "a", &cmd);
        pair_run_idle();
        EXPECT_EQ(rp->take(), "C\0"
                              "1\0Svc\0a\0\"arg\"\0"s +
                                  EOM);
        if (tc.redirect) {
            send_redirect_command_by_id(c, "peer-1", RedirectLog::on_reply, &redirect);
            rp->send("R\0"
                     "2\0\0"s +
                     EOM);
            EXPECT_EQ(redirect.calls, 1);
            EXPECT_EQ(redirect.error, 0);
            // Accepting the redirect dropped the first handler, so a new one is added to give the
            // close something to clean up.
            add_event_handler2(c, "Svc", "ev2", event_string, nullptr);
        }
        ASSERT_EQ(c->state, tc.at_close);
        EXPECT_EQ(c->notified_open, 0);
        EXPECT_EQ(cmd.calls, tc.fails_before);

        channel_close(c);
        // One failure in total: it comes from this close in the first case and from the redirect
        // in the second.
        EXPECT_EQ(cmd.calls, 1);
        EXPECT_EQ(cmd.error, ERR_CHANNEL_CLOSED);
        EXPECT_EQ(c->peer_service_list, nullptr);
        rp.reset();
        // Checked again after the channel is destroyed, because a repeated report would show up as
        // a second call.
        EXPECT_EQ(cmd.calls, 1);
        EXPECT_EQ(redirect.calls, tc.redirect ? 1 : 0);
    }
}

// Two channels of the test transport talking to each other.
TEST_F(ProtocolWireTest, PairEndToEnd) {
    // This protocol has no commands and serves as the client side. Channel `a` uses it and sends,
    // while `b` uses the fixture's protocol and answers.
    Protocol* q = protocol_alloc();
    ReplyLog known, unknown;
    PairChannels pc = pair_channels_create(q, p);
    channel_start(pc.a);
    channel_start(pc.b);
    ASSERT_TRUE(
        pair_run_until([&] { return pc.a->state == ChannelStateConnected && pc.b->state == ChannelStateConnected; }));
    ASSERT_EQ(pc.a->peer_service_cnt, 2);
    EXPECT_STREQ(pc.a->peer_service_list[1], "Svc");
    EXPECT_EQ(pc.b->peer_service_cnt, 1) << "only ZeroCopy: the client side has no services";

    send_command(pc.a, "Svc", "echo", &known);
    send_command(pc.a, "Svc", "nope", &unknown);
    // One command is answered with R and the other with N, and both count as a completed call.
    ASSERT_TRUE(pair_run_until([&] { return known.calls == 1 && unknown.calls == 1; }));
    EXPECT_EQ(known.error, 0);
    EXPECT_EQ(known.result, "\"arg\"");
    EXPECT_EQ(unknown.error, ERR_INV_COMMAND);

    channel_close(pc.a);
    // Closing one end is enough: the other reads the end of the stream and closes too. The client
    // protocol is released after both are gone.
    ASSERT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    protocol_release(q);
}

} // namespace
