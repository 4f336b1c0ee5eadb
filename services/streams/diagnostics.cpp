// The Diagnostics service: echo commands that give back what they read, and
// test-stream pairs whose owner moves what clients write into one stream
// over to the other stream, which clients read.
#include "services/streams/diagnostics.h"

#include <cerrno>
#include <cstdint>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/streams/streamsservice.h"

namespace {

inline constexpr char kDiagnostics[] = "Diagnostics";
// The longest string "echo" gives back.
inline constexpr size_t kEchoMax = 4095;
// A pair moves at most this many bytes at a time from its input to its output.
inline constexpr size_t kPairMove = 111;
// The largest buffer a client may ask of a test stream: the size reaches
// the allocator, so it is bounded.
inline constexpr long kTestStreamMaxSize = 0x100000;

// The owner of one pair of test streams. It lives until both streams are
// deleted, so a notification or a dispose never meets a freed pair, and it
// moves nothing once either stream is gone.
struct TestStreamPair {
    LINK link;                 // in `pairs`
    VirtualByteStream* inp;    // clients write into it
    VirtualByteStream* out;    // clients read from it
    char buf[kPairMove + 1];   // bytes taken from the input, not yet added to the output
    uint64_t buf_pos;          // next byte of `buf` to add
    uint64_t buf_end;          // end of the bytes in `buf`
    int inp_eos;               // the input's end was taken
    int eos_sent;              // the end was added to the output
    bool inp_deleted;          // "disposeTestStream" let the input go
    bool out_deleted;          // ... and the output
};

LINK pairs = {&pairs, &pairs};

TestStreamPair* link2pair(LINK* l) { return VYR_CONTAINER_OF(l, TestStreamPair, link); }

void write_reply_head(Channel* c, const char* token) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
}

void streams_test_callback(VirtualByteStream* stream, int event, void* args) {
    auto* p = static_cast<TestStreamPair*>(args);
    if (event == VS_EVENT_SPACE_AVAILABLE && stream != p->out) return;
    if (event == VS_EVENT_DATA_AVAILABLE && stream != p->inp) return;
    if (p->inp_deleted || p->out_deleted) return;
    if (p->buf_pos == p->buf_end && !p->inp_eos) {
        size_t got = 0;
        virtual_stream_get_data(p->inp, p->buf, kPairMove, &got, &p->inp_eos);
        p->buf_pos = 0;
        p->buf_end = got;
    }
    if (p->buf_pos < p->buf_end || (p->inp_eos && !p->eos_sent)) {
        const size_t n = static_cast<size_t>(p->buf_end - p->buf_pos);
        size_t added = 0;
        virtual_stream_add_data(p->out, p->buf + p->buf_pos, n, &added, p->inp_eos);
        p->buf_pos += added;
        if (added == n && p->inp_eos) p->eos_sent = 1;
    }
}

TestStreamPair* find_pair(const VirtualByteStream* s) {
    for (LINK* l = pairs.next; l != &pairs; l = l->next) {
        TestStreamPair* p = link2pair(l);
        if ((p->inp == s && !p->inp_deleted) || (p->out == s && !p->out_deleted)) return p;
    }
    return nullptr;
}

void command_echo(const char* token, Channel* c) {
    char str[kEchoMax + 1];
    const int len = json_read_string(&c->inp, str, sizeof(str));
    if (len > static_cast<int>(kEchoMax)) exception(ERR_JSON_SYNTAX);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    if (len < 0) write_string(&c->out, "null");
    else json_write_string_len(&c->out, str, static_cast<size_t>(len));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_echo_fp(const char* token, Channel* c) {
    const double x = json_read_double(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    json_write_double(&c->out, x);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_echo_int(const char* token, Channel* c) {
    const long kind = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    OutputStream* out = &c->out;
    // The value is read before the reply starts: a malformed one must not
    // leave half a reply behind.
    long l = 0;
    unsigned long ul = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    switch (kind) {
    case 0: l = json_read_long(&c->inp); break;
    case 1: ul = json_read_ulong(&c->inp); break;
    case 2: i64 = json_read_int64(&c->inp); break;
    case 3: u64 = json_read_uint64(&c->inp); break;
    default: break;
    }
    if (kind >= 0 && kind <= 3) json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    switch (kind) {
    case 0: json_write_long(out, l); break;
    case 1: json_write_ulong(out, ul); break;
    case 2: json_write_int64(out, i64); break;
    case 3: json_write_uint64(out, u64); break;
    default: break;
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_echo_err(const char* token, Channel* c) {
    int error = 0;
    while (json_peek(&c->inp) != MARKER_EOM) error = read_errno(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    write_errno(&c->out, error);
    json_write_string(&c->out, errno_to_str(error));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_test_list(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    write_reply_head(c, token);
    write_errno(&c->out, 0);
    write_string(&c->out, "[\"RCBP1\"]");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_create_test_streams(const char* token, Channel* c) {
    const long inp_size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    const long out_size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    char inp_id[32] = "";
    char out_id[32] = "";
    if (inp_size <= 0 || out_size <= 0 || inp_size > kTestStreamMaxSize || out_size > kTestStreamMaxSize) {
        error = ERR_INV_NUMBER;
    } else {
        auto* p = static_cast<TestStreamPair*>(loc_alloc_zero(sizeof(TestStreamPair)));
        list_add_last(&p->link, &pairs);
        virtual_stream_create(kDiagnostics, nullptr, static_cast<size_t>(inp_size), VS_ENABLE_REMOTE_WRITE,
                              streams_test_callback, p, &p->inp);
        virtual_stream_create(kDiagnostics, nullptr, static_cast<size_t>(out_size), VS_ENABLE_REMOTE_READ,
                              streams_test_callback, p, &p->out);
        virtual_stream_get_id(p->inp, inp_id, sizeof(inp_id));
        virtual_stream_get_id(p->out, out_id, sizeof(out_id));
    }
    write_reply_head(c, token);
    write_errno(&c->out, error);
    for (const char* id : {inp_id, out_id}) {
        if (error != 0) write_string(&c->out, "null");
        else json_write_string(&c->out, id);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

void command_dispose_test_stream(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    VirtualByteStream* s = virtual_stream_find(id);
    // Only the streams of a test pair: another owner's stream is not the
    // client's to end.
    TestStreamPair* p = s != nullptr ? find_pair(s) : nullptr;
    if (p == nullptr) {
        error = ERR_INV_CONTEXT;
    } else {
        if (s == p->inp) p->inp_deleted = true;
        else p->out_deleted = true;
        virtual_stream_delete(s);
        if (p->inp_deleted && p->out_deleted) {
            list_remove(&p->link);
            loc_free(p);
        }
    }
    write_reply_head(c, token);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
}

} // namespace

void ini_diagnostics_service(Protocol* proto) {
    add_command_handler(proto, kDiagnostics, "echo", command_echo);
    add_command_handler(proto, kDiagnostics, "echoFP", command_echo_fp);
    add_command_handler(proto, kDiagnostics, "echoINT", command_echo_int);
    add_command_handler(proto, kDiagnostics, "echoERR", command_echo_err);
    add_command_handler(proto, kDiagnostics, "getTestList", command_get_test_list);
    add_command_handler(proto, kDiagnostics, "createTestStreams", command_create_test_streams);
    add_command_handler(proto, kDiagnostics, "disposeTestStream", command_dispose_test_stream);
}
