// Base64 over streams: known vectors, group errors, window boundaries.
#include "framework/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/stream_fixtures.h"
#include "tests/support/test_framework.h"

namespace {

std::string encode(const std::string& bytes, size_t* count = nullptr) {
    return byte_array_text([&](OutputStream* out) {
        size_t n = write_base64(out, bytes.data(), bytes.size());
        if (count != nullptr)
            *count = n;
    });
}

class Base64Test : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

TEST_F(Base64Test, WritesStandardTextWithPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x03", 4), "AP/+Aw=="},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t n = 99;
        EXPECT_EQ(encode(c.bytes, &n), c.text);
        EXPECT_EQ(n, c.text.size());
    }
}

TEST_F(Base64Test, LongInputIsWrittenInFullAcrossLocalBufferFlushes) {
    for (size_t len : {191u, 192u, 193u, 1000u, 4099u}) {
        SCOPED_TRACE(len);
        std::string bytes;
        for (size_t i = 0; i < len; i++) bytes.push_back(static_cast<char>(i * 31));
        size_t n = 0;
        std::string text = encode(bytes, &n);
        EXPECT_EQ(n, (len + 2) / 3 * 4);
        EXPECT_EQ(text.size(), n);
        ValueInput in(values_of(text), 7);
        std::string back(len + 3, '\0');
        EXPECT_EQ(read_base64(&in.inp, back.data(), back.size()), len);
        back.resize(len);
        EXPECT_EQ(back, bytes);
    }
}

TEST_F(Base64Test, ReadsGroupsAndStopsBeforeWhatEndsTheText) {
    struct Case {
        std::vector<int> input;
        size_t room;
        std::string bytes; // decoded
        int next;          // next value left on the stream
    };
    const Case cases[] = {
        {values_of("YWI=\""), 16, "ab", '"'},
        {values_of("YQ==\""), 16, "a", '"'},
        {values_of("YWJj\""), 16, "abc", '"'},
        {values_of("Zm9vYmFy"), 16, "foobar", MARKER_EOS},
        {values_of("Zm9vYmFy"), 3, "foo", 'Y'}, // room for one group only
        {values_of("Zm9vYmFy"), 5, "foo", 'Y'}, // fewer than 3 bytes of room left
        {values_of("\""), 16, "", '"'},
        {values_of("=YQ"), 16, "", '='}, // padding cannot start a group
        {values_of("{YQ"), 16, "", '{'}, // above 'z'
        {values_of("\xc8YQ"), 16, "", 200},
        {{'Y', 'Q', '=', MARKER_EOM}, 16, "a", MARKER_EOM}, // the marker after padding stays
        {{'Y', 'W', 'J', 'j', MARKER_EOM}, 16, "abc", MARKER_EOM},
        {values_of("YQ==YWI=\""), 16, "a", 'Y'}, // padding ends the call
    };
    for (const Case& c : cases) {
        for (size_t window : {0u, 1u, 2u, 64u}) {
            SCOPED_TRACE(testing::Message() << c.bytes << " room " << c.room << " window " << window);
            ValueInput in(c.input, window);
            std::string buf(c.room, '\0');
            size_t n = 0;
            int err = trap_run([&] { n = read_base64(&in.inp, buf.data(), buf.size()); });
            EXPECT_EQ(err, 0);
            EXPECT_EQ(buf.substr(0, n), c.bytes);
            EXPECT_EQ(peek_stream(&in.inp), c.next);
        }
    }
}

TEST_F(Base64Test, BrokenGroupsRaiseInvalidBase64) {
    struct Case {
        std::vector<int> input;
        int next; // what is left unread
    };
    const Case cases[] = {
        {values_of("YW\""), MARKER_EOS}, // the group is incomplete
        {values_of("Y=\""), '"'},        // padding in second place
        {values_of("Y!xx"), 'x'},
        {values_of("YW!x"), 'x'},
        {values_of("YWJ!"), MARKER_EOS},
        {values_of("YW\xc8x"), 'x'},
        {{'Y', MARKER_EOM}, MARKER_EOM}, // never reads past the end of a message
        {{'Y', 'W', MARKER_EOM}, MARKER_EOM},
        {{'Y', 'W', 'J', MARKER_EOM}, MARKER_EOM},
        {{'Y', 'W', 'J', MARKER_EOS}, MARKER_EOS},
    };
    for (const Case& c : cases) {
        for (size_t window : {0u, 1u, 64u}) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " window " << window);
            ValueInput in(c.input, window);
            char buf[16];
            int err = trap_run([&] { read_base64(&in.inp, buf, sizeof(buf)); });
            EXPECT_EQ(err, ERR_BASE64);
            EXPECT_EQ(get_error_code(err), ERR_BASE64);
            EXPECT_EQ(peek_stream(&in.inp), c.next);
        }
    }
}

TEST_F(Base64Test, RandomBytesRoundTrip) {
    std::mt19937 rng(12345);
    for (size_t len = 0; len < 200; len++) {
        SCOPED_TRACE(len);
        std::string bytes;
        for (size_t i = 0; i < len; i++) bytes.push_back(static_cast<char>(rng()));
        std::string text = encode(bytes) + "\"";
        ValueInput in(values_of(text), 1 + len % 5);
        std::string back;
        char buf[10];
        int err = trap_run([&] {
            for (;;) {
                size_t n = read_base64(&in.inp, buf, 3 + len % 8);
                if (n == 0)
                    break;
                back.append(buf, n);
            }
        });
        EXPECT_EQ(err, 0);
        EXPECT_EQ(back, bytes);
        EXPECT_EQ(read_stream(&in.inp), '"');
    }
}

} // namespace
