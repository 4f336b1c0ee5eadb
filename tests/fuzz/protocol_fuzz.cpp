// Fuzz target for the message layer: the fuzzer's bytes are one message that
// handle_protocol_message reads from a channel which has completed its
// opening and has a command pending. The first byte picks the channel state,
// whether a default handler is set and the input window size. Raised
// protocol and JSON errors are expected outcomes; crashes, sanitizer reports,
// leaks, other error codes, reads past the end of the message, a successful
// message not read to its end, and any change to a second channel are findings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

inline constexpr char kSvc[] = "Svc";
inline constexpr char kCmd[] = "cmd";
inline constexpr char kEv[] = "ev";

// A channel whose transport is this harness: the input is a list of values
// (bytes and markers) served in windows of plain bytes, the output is counted.
struct FuzzChannel {
    Channel ch{};                     // first: the callbacks cast back
    std::vector<int> vals;            // the values to read
    std::vector<unsigned char> bytes; // backing bytes of the windows
    size_t window = 0;                // largest window, 0 for none
    size_t messages_written = 0;      // end-of-message markers written
    size_t out_bytes = 0;             // bytes written

    FuzzChannel(Protocol* p) {
        ch.protocol = p;
        ch.state = ChannelStateHelloSent;
        ch.peer_name = const_cast<char*>("fuzz");
        ch.inp.read = [](InputStream* s) { return of(s)->next(true); };
        ch.inp.peek = [](InputStream* s) { return of(s)->next(false); };
        ch.out.write = [](OutputStream* s, int v) {
            if (v == MARKER_EOM)
                of(s)->messages_written++;
            else
                of(s)->out_bytes++;
        };
        ch.out.write_block = [](OutputStream* s, const char*, size_t n) { of(s)->out_bytes += n; };
        ch.out.splice_block = [](OutputStream*, int, size_t, int64_t*) -> ssize_t { return -1; };
        ch.lock = [](Channel*) {};
        ch.unlock = [](Channel*) {};
        ch.is_closed = [](Channel* c) { return c->state == ChannelStateDisconnected; };
        ch.close = [](Channel*, int) {};
        list_init(&ch.chanlink);
        list_init(&ch.bclink);
        list_init(&ch.susplink);
    }

    static FuzzChannel* of(InputStream* s) { return reinterpret_cast<FuzzChannel*>(s); }
    static FuzzChannel* of(OutputStream* s) {
        return reinterpret_cast<FuzzChannel*>(reinterpret_cast<char*>(s) - offsetof(Channel, out));
    }

    // One message: its bytes then the end-of-message marker.
    void load(const uint8_t* data, size_t size) {
        vals.assign(data, data + size);
        vals.push_back(MARKER_EOM);
        bytes.assign(vals.size(), 0);
        for (size_t i = 0; i < size; i++) bytes[i] = data[i];
        ch.inp.cur = ch.inp.end = bytes.data();
    }

    size_t consumed() const { return static_cast<size_t>(ch.inp.cur - bytes.data()); }

    int next(bool consume) {
        size_t pos = consumed();
        // Nothing follows the message: a reader that goes on is a finding.
        if (pos >= vals.size())
            std::abort();
        int v = vals[pos];
        if (v < 0 || window == 0) {
            if (consume)
                ch.inp.cur = ch.inp.end = ch.inp.cur + 1;
            return v;
        }
        size_t e = pos;
        while (e < vals.size() && vals[e] >= 0 && e - pos < window) e++;
        ch.inp.end = bytes.data() + e;
        return consume ? *ch.inp.cur++ : *ch.inp.cur;
    }

    int handle() {
        return trap_run([&] { handle_protocol_message(&ch); });
    }
};

void skip_rest(Channel* c) {
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

// Reads every argument as JSON, then answers.
void command_cmd(const char* token, Channel* c, void*) {
    while (json_peek(&c->inp) != MARKER_EOM) {
        json_skip_object(&c->inp);
        json_test_char(&c->inp, 0);
    }
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void event_ev(Channel* c, void*) {
    char buf[16];
    json_read_string(&c->inp, buf, sizeof(buf));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void on_reply(Channel* c, void*, int error) {
    if (error != 0)
        return;
    int err = read_errno(&c->inp);
    if (err != 0)
        (void)strlen(errno_to_str(err));
    while (json_peek(&c->inp) != MARKER_EOM) {
        json_skip_object(&c->inp);
        json_test_char(&c->inp, 0);
    }
    json_test_char(&c->inp, MARKER_EOM);
}

void on_progress(Channel* c, void*) { skip_rest(c); }

void default_handler(Channel* c, const char* const* args, int nargs, void*) {
    if (nargs < 1 || nargs > 4)
        std::abort();
    for (int i = 0; i < nargs; i++) {
        if (strlen(args[i]) > 255)
            std::abort();
    }
    skip_rest(c);
}

bool is_expected_error(int err) {
    int code = get_error_code(err);
    return code == ERR_PROTOCOL || code == ERR_JSON_SYNTAX || code == ERR_BASE64 || code == ERR_BUFFER_OVERFLOW;
}

Protocol* protocol;

// Completes the opening with a fixed Hello, as a peer would.
void open_channel(FuzzChannel& f) {
    static const char hello[] = "E\0Locator\0Hello\0[\"ZeroCopy\",\"Svc\"]";
    f.load(reinterpret_cast<const uint8_t*>(hello), sizeof(hello));
    if (f.handle() != 0 || f.ch.state != ChannelStateConnected)
        std::abort();
}

void close_channel(FuzzChannel& f) {
    f.ch.state = ChannelStateDisconnected;
    notify_channel_closed(&f.ch);
    if (f.ch.peer_service_list != nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No transport or worker thread: the harness is the transport.
    ini_mdep();
    ini_trace();
    ini_events_queue();
    protocol = protocol_alloc();
    add_command_handler2(protocol, kSvc, kCmd, command_cmd, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const ChannelState states[] = {ChannelStateConnected, ChannelStateStarted, ChannelStateHelloSent,
                                          ChannelStateHelloReceived, ChannelStateRedirectSent};
    unsigned sel = data[0];
    ChannelState state = states[sel % 5];
    bool with_default = (sel >> 3) & 1;
    size_t window = (sel >> 4) % 8 == 7 ? 4096 : (sel >> 4) % 8;

    FuzzChannel f(protocol), other(protocol);
    open_channel(f);
    open_channel(other);
    add_event_handler2(&f.ch, kSvc, kEv, event_ev, nullptr);
    protocol->tokenid = 1;
    protocol_send_command_with_progress(&f.ch, kSvc, kCmd, on_reply, on_progress, nullptr);
    write_stream(&f.ch.out, MARKER_EOM);
    protocol_send_command(&other.ch, kSvc, kCmd, on_reply, nullptr);
    write_stream(&other.ch.out, MARKER_EOM);
    set_default_message_handler2(protocol, with_default ? default_handler : nullptr, nullptr);

    f.ch.state = state;
    f.window = window;
    f.load(data + 1, size - 1);
    size_t written_before = f.messages_written;
    int err = f.handle();
    if (err != 0 && !is_expected_error(err))
        std::abort();
    // A message handled without error was read exactly to its end.
    if (err == 0 && f.consumed() != f.vals.size())
        std::abort();
    // Whatever was written is whole messages (an "N" or a reply).
    if (f.messages_written > written_before + 1)
        std::abort();

    // The other channel saw nothing.
    if (other.ch.state != ChannelStateConnected || other.messages_written != 1 || other.ch.congestion_level != 0 ||
        other.ch.peer_service_cnt != 2) {
        std::abort();
    }
    // Both pending commands end here, the other one with the channel-closed error.
    close_channel(f);
    close_channel(other);
    set_default_message_handler2(protocol, nullptr, nullptr);
    return 0;
}
