// The protocol layer's reply and event writer puts on the wire exactly the
// heads the framing defines: each case is written once through the writer
// and once field by field, and the two byte strings must be equal.
#include "framework/protocol.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"

namespace {

// Each table row is run twice into a fresh in-memory stream, once with the protocol_* calls and
// once with plain stream calls that spell out the same message. The helper hands the stream to the
// callback and then copies what was written into a string by length, so zero bytes inside the
// message survive. The test compares the two captures whole, then compares the start of the first
// one with a literal. A new message kind needs a row with all three forms.
std::string bytes_of(const std::function<void(OutputStream*)>& write) {
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    write(out);
    char* data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    // The buffer fetched from the stream belongs to the caller, so it is freed here, once the
    // string holds its own copy.
    loc_free(data);
    return s;
}

TEST(ProtocolWriter, HeadsMatchTheirFields) {
    struct Case {
        const char* what;
        // Built with an explicit length, because a plain C string would end at its first zero:
        // "R\0" "12\0" "\0" is 2 + 3 + 1 = 6 bytes. The literals are split after \0 because "\012"
        // would be read as a single octal escape.
        std::string head; // the bytes the message starts with
        std::function<void(OutputStream*)> writer;
        std::function<void(OutputStream*)> fields;
    };
    const Case cases[] = {
        {"result with error field",
         std::string("R\0"
                     "12\0"
                     "\0",
                     6),
         [](OutputStream* o) {
             // An error argument of 0 puts an empty field, one zero byte, after the token. Without
             // that argument, as in the next row, the head stops at the token.
             protocol_begin_reply(o, "12", 0);
             json_write_string(o, "x");
             // Ends the result field; protocol_end_reply() adds only the end-of-message marker.
             write_stream(o, 0);
             protocol_end_reply(o);
         },
         [](OutputStream* o) {
             write_stringz(o, "R");
             write_stringz(o, "12");
             write_errno(o, 0);
             json_write_string(o, "x");
             write_stream(o, 0);
             write_stream(o, MARKER_EOM);
         }},
        {"error field after the results",
         std::string("R\0"
                     "7\0",
                     4),
         [](OutputStream* o) {
             protocol_begin_reply(o, "7");
             write_string(o, "[]");
             write_stream(o, 0);
             write_errno(o, 0);
             protocol_end_reply(o);
         },
         [](OutputStream* o) {
             write_stringz(o, "R");
             write_stringz(o, "7");
             write_string(o, "[]");
             write_stream(o, 0);
             write_errno(o, 0);
             write_stream(o, MARKER_EOM);
         }},
        {"whole reply of the error field",
         std::string("R\0"
                     "3\0"
                     "\0",
                     5),
         [](OutputStream* o) { protocol_send_reply(o, "3", 0); },
         [](OutputStream* o) {
             write_stringz(o, "R");
             write_stringz(o, "3");
             write_errno(o, 0);
             write_stream(o, MARKER_EOM);
         }},
        {"unsupported command",
         std::string("N\0"
                     "9\0",
                     4),
         [](OutputStream* o) {
             protocol_begin_reply(o, "9", ReplyKind::Unsupported);
             protocol_end_reply(o);
         },
         [](OutputStream* o) {
             write_stringz(o, "N");
             write_stringz(o, "9");
             write_stream(o, MARKER_EOM);
         }},
        {"progress",
         std::string("P\0"
                     "4\0",
                     4),
         [](OutputStream* o) {
             protocol_begin_reply(o, "4", ReplyKind::Progress);
             protocol_end_reply(o);
         },
         [](OutputStream* o) {
             write_stringz(o, "P");
             write_stringz(o, "4");
             write_stream(o, MARKER_EOM);
         }},
        {"event",
         std::string("E\0"
                     "RunControl\0"
                     "contextResumed\0",
                     28),
         [](OutputStream* o) {
             // An event carries no token: its head is three terminated fields, 2 + 11 + 15 = 28
             // bytes.
             protocol_begin_event(o, "RunControl", "contextResumed");
             json_write_string(o, "P1");
             write_stream(o, 0);
             protocol_end_event(o);
         },
         [](OutputStream* o) {
             write_stringz(o, "E");
             write_stringz(o, "RunControl");
             write_stringz(o, "contextResumed");
             json_write_string(o, "P1");
             write_stream(o, 0);
             write_stream(o, MARKER_EOM);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = bytes_of(c.writer);
        EXPECT_EQ(got, bytes_of(c.fields));
        // The field-by-field side depends on write_stringz and write_errno itself, so a change in
        // those could alter both captures alike; the literal head would still catch it.
        EXPECT_EQ(got.substr(0, c.head.size()), c.head);
    }
}

} // namespace
