// JSON writers and readers: exact bytes written, values read, the errors
// raised for malformed text, and that no reader crosses the end of a message.
#include "framework/json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/stream_fixtures.h"
#include "tests/support/test_framework.h"

namespace {

// The text followed by end of message.
std::vector<int> message(const std::string& s) {
    // The marker is appended as an int next to the byte values, which is why inputs are int
    // vectors and not strings.
    std::vector<int> v = values_of(s);
    v.push_back(MARKER_EOM);
    return v;
}

// Window sizes every reader case runs with: none, tiny, and the whole text.
const size_t kWindows[] = {0, 1, 2, 5, 4096};

// Runs a writer against a recording stream and returns the bytes. A marker in the output fails the
// test, since text() is compared as plain JSON and the writers are expected to leave message ends
// to their caller.
std::string written(const std::function<void(OutputStream*)>& fn, size_t window = 64, bool zero_copy = false) {
    RecordOutput rec(window, zero_copy);
    fn(&rec.out);
    EXPECT_FALSE(rec.has_markers());
    return rec.text();
}

// The code raised, with its text (empty for 0).
struct Raised {
    int code;
    std::string text;
};

// Runs fn under a trap and turns the outcome into plain values. A zero result becomes code 0 with
// empty text, so success and failure can be checked with the same comparison.
Raised run(const std::function<void()>& fn) {
    int err = trap_run(fn);
    return {err == 0 ? 0 : get_error_code(err), err == 0 ? "" : errno_to_str(err)};
}

// `r` is `code`, with a text that holds `text`.
void expect_raised(const Raised& r, int code, const std::string& text) {
    EXPECT_EQ(r.code, code);
    // Searching for an empty string succeeds at position 0, so a case with no text checks the code
    // alone.
    EXPECT_NE(r.text.find(text), std::string::npos) << r.text;
}

// `s`, allocated by a reader, holds `text` and its terminator; frees it.
void expect_text_and_free(char* s, const std::string& text) {
    ASSERT_NE(s, nullptr);
    // Compares by length and not as a C string, so decoded text holding a zero byte is checked in
    // full; the terminator is then checked separately.
    EXPECT_EQ(std::string(s, text.size()), text);
    EXPECT_EQ(s[text.size()], '\0');
    loc_free(s);
}

class JsonTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

// ---- Writers ----

TEST_F(JsonTest, StringsAreEscapedExactly) {
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"\t\"\x7f", "\"\\t\\\"\\u007F\""},
        {"\b\f\n\r\\/", "\"\\b\\f\\n\\r\\\\/\""},
        {"\x01\x03\x1f", "\"\\u0001\\u0003\\u001F\""},
        {"\xc3\xa9\xe2\x82\xac\xff", "\"\xc3\xa9\xe2\x82\xac\xff\""}, // bytes >= 128 unchanged
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const Case& c : cases) {
        for (size_t window : {0u, 1u, 3u, 64u}) {
            SCOPED_TRACE(testing::Message() << c.json << " window " << window);
            EXPECT_EQ(written([&](OutputStream* o) { json_write_string_len(o, c.text.data(), c.text.size()); }, window),
                      c.json);
            // json_write_string takes a C string and would stop at the zero byte, so text holding
            // one goes through the length variant alone.
            if (c.text.find('\0') == std::string::npos) {
                EXPECT_EQ(written([&](OutputStream* o) { json_write_string(o, c.text.c_str()); }, window), c.json);
                EXPECT_EQ(written(
                              [&](OutputStream* o) {
                                  // json_write_char escapes one character without adding quotes.
                                  // The expected text is therefore the JSON with its first and
                                  // last characters removed: start at 1, length minus 2.
                                  for (char ch : c.text) json_write_char(o, ch);
                              },
                              window),
                          std::string(c.json).substr(1, std::strlen(c.json) - 2));
            }
        }
    }
    EXPECT_EQ(written([](OutputStream* o) { json_write_string(o, nullptr); }), "null");
    // A null pointer gives null even when the length is not zero.
    EXPECT_EQ(written([](OutputStream* o) { json_write_string_len(o, nullptr, 3); }), "null");
}

TEST_F(JsonTest, NumbersAndBooleansAreWrittenWithoutBlanks) {
    struct Case {
        std::function<void(OutputStream*)> write;
        const char* json;
    };
    // The integer cases sit at the ends of the 64-bit ranges, where a wrong sign or a narrower
    // type would show. Any nonzero boolean counts as true, so 7 gives true. NaN and the infinities
    // have no JSON number form and come out as null.
    const Case cases[] = {
        {[](OutputStream* o) { json_write_ulong(o, 0); }, "0"},
        {[](OutputStream* o) { json_write_ulong(o, ULONG_MAX); }, "18446744073709551615"},
        {[](OutputStream* o) { json_write_uint64(o, UINT64_MAX); }, "18446744073709551615"},
        {[](OutputStream* o) { json_write_uint64(o, 0x7fffffffffffULL); }, "140737488355327"},
        {[](OutputStream* o) { json_write_long(o, -42); }, "-42"},
        {[](OutputStream* o) { json_write_long(o, LONG_MIN); }, "-9223372036854775808"},
        {[](OutputStream* o) { json_write_int64(o, INT64_MAX); }, "9223372036854775807"},
        {[](OutputStream* o) { json_write_int64(o, 0); }, "0"},
        {[](OutputStream* o) { json_write_boolean(o, 1); }, "true"},
        {[](OutputStream* o) { json_write_boolean(o, 7); }, "true"},
        {[](OutputStream* o) { json_write_boolean(o, 0); }, "false"},
        {[](OutputStream* o) { json_write_double(o, NAN); }, "null"},
        {[](OutputStream* o) { json_write_double(o, INFINITY); }, "null"},
        {[](OutputStream* o) { json_write_double(o, -INFINITY); }, "null"},
    };
    for (const Case& c : cases) {
        for (size_t window : {0u, 2u, 64u}) {
            SCOPED_TRACE(testing::Message() << c.json << " window " << window);
            EXPECT_EQ(written(c.write, window), c.json);
        }
    }
}

TEST_F(JsonTest, DoublesReadBackExactly) {
    // Includes the smallest denormal and the largest finite double, which lose their value if too
    // few digits are written. The comparison below is exact, with no tolerance.
    const double values[] = {
        0.0, 1.0, -2.5, 0.1, 1e300, -1e-300, 4.9406564584124654e-324, 1.7976931348623157e308, 123456789.125};
    for (double v : values) {
        SCOPED_TRACE(v);
        std::string text = written([&](OutputStream* o) { json_write_double(o, v); });
        ValueInput in(message(text), 4096);
        double back = 0;
        EXPECT_EQ(run([&] { back = json_read_double(&in.inp); }).code, 0) << text;
        EXPECT_EQ(back, v) << text;
        // Reaching the marker shows that the reader consumed the whole number text and left no
        // digits behind.
        EXPECT_EQ(read_stream(&in.inp), MARKER_EOM);
    }
}

TEST_F(JsonTest, BinaryIsARawBlockOnZeroCopyStreamsElseBase64) {
    // The literal is split because "\xffab" would be read as one long hex escape, and the length
    // is given because the first byte is zero.
    const std::string five("\x00\x03\xff"
                           "ab",
                           5);
    struct Case {
        std::string bytes;
        bool zero_copy;
        std::string json;
    };
    // In base64 the bytes 00 03 FF give "AAP/" and the remaining "ab" gives "YWI=". On a zero-copy
    // stream the same value is the length in parentheses followed by the five raw bytes. An empty
    // value uses the quoted form on both kinds of stream.
    const Case cases[] = {
        {five, false, "\"AAP/YWI=\""}, {five, true, "(5)" + five},
        {"", false, "\"\""},           {"", true, "\"\""}, // an empty value has no block
        {"abc", false, "\"YWJj\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(
            written([&](OutputStream* o) { json_write_binary(o, c.bytes.data(), c.bytes.size()); }, 64, c.zero_copy),
            c.json);
    }
    EXPECT_EQ(written([](OutputStream* o) { json_write_binary(o, nullptr, 4); }), "null");
}

TEST_F(JsonTest, BinaryWrittenInPiecesEqualsOneShot) {
    std::string bytes;
    for (int i = 0; i < 100; i++) bytes.push_back(static_cast<char>(i * 37));
    struct Case {
        std::vector<size_t> pieces;
    };
    // The pieces of each case add up to 100. Base64 encodes groups of three bytes, so the state
    // must carry a remainder between calls: with {1, 1, 98} the first two calls do not fill a
    // group. The zero-sized pieces must leave that remainder alone.
    const Case cases[] = {{{100}}, {{1, 1, 98}}, {{2, 2, 2, 94}}, {{0, 50, 0, 50}}, {{1, 2, 3, 4, 90}}};
    for (bool zero_copy : {false, true}) {
        std::string one =
            written([&](OutputStream* o) { json_write_binary(o, bytes.data(), bytes.size()); }, 64, zero_copy);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.pieces.size() << " pieces, zero copy " << zero_copy);
            std::string got = written(
                [&](OutputStream* o) {
                    JsonWriteBinaryState st;
                    // The total size is passed before any data because the raw form writes it in
                    // front, here as "(100)".
                    json_write_binary_start(&st, o, bytes.size());
                    size_t pos = 0;
                    for (size_t n : c.pieces) {
                        json_write_binary_data(&st, bytes.data() + pos, n);
                        pos += n;
                    }
                    // 100 bytes are 33 groups of three and one byte over, so the base64 text can
                    // be completed with its "==" padding just when no more data will follow.
                    json_write_binary_end(&st);
                },
                64, zero_copy);
            EXPECT_EQ(got, one);
        }
    }
}

// A temporary file holding `data`, removed at the end of the scope.
struct TempFile {
    int fd = -1;
    explicit TempFile(const std::string& data) {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/vyr-json-test-XXXXXX";
        fd = mkstemp(name);
        // The name is removed at once while the open descriptor keeps the file alive, so nothing
        // is left in /tmp even when a test stops early.
        unlink(name);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Writing left the position at the end; without the seek, a splice from the current
        // position would find no data.
        lseek(fd, 0, SEEK_SET);
    }
    ~TempFile() { close(fd); }
};

TEST_F(JsonTest, SplicedBinaryComesFromTheFile) {
    std::string data;
    for (int i = 0; i < 10000; i++) data.push_back(static_cast<char>(i * 13));
    for (bool zero_copy : {false, true}) {
        for (bool with_offset : {false, true}) {
            SCOPED_TRACE(testing::Message() << "zero copy " << zero_copy << " offset " << with_offset);
            // A new file for each combination, because splicing without an offset moves the file
            // position and would shift the next round.
            TempFile f(data);
            // 100 + 9000 stays within the 10000 bytes of the file, so this test does not meet the
            // end of the file.
            int64_t offset = 100;
            size_t size = 9000;
            // The expected bytes come from json_write_binary over the same range in memory, so
            // splicing has to match it in both the base64 and the raw form.
            std::string want =
                written([&](OutputStream* o) { json_write_binary(o, data.data() + (with_offset ? 100 : 0), size); }, 64,
                        zero_copy);
            std::string got;
            Raised r = run([&] {
                got = written(
                    [&](OutputStream* o) {
                        if (with_offset) {
                            json_splice_binary_offset(o, f.fd, size, &offset);
                        } else {
                            json_splice_binary(o, f.fd, size);
                        }
                    },
                    64, zero_copy);
            });
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(got, want);
            // With an offset the caller's variable is advanced to 100 + 9000 = 9100. Without one
            // the data comes from the descriptor's own position, which ends at 9000.
            if (with_offset) {
                EXPECT_EQ(offset, 9100);
            } else {
                EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 9000);
            }
        }
    }
}

TEST_F(JsonTest, SplicingFailuresRaise) {
    for (bool zero_copy : {false, true}) {
        SCOPED_TRACE(zero_copy);
        TempFile f("short");
        RecordOutput rec(64, zero_copy);
        // The file holds 5 bytes but 100 are announced, so the data runs out and ERR_EOF is raised
        // instead of a short value passing as complete. A bad descriptor reports the system's own
        // error.
        EXPECT_EQ(run([&] { json_splice_binary(&rec.out, f.fd, 100); }).code, ERR_EOF);
        EXPECT_EQ(run([&] { json_splice_binary(&rec.out, -1, 10); }).code, EBADF);
    }
}

// ---- Readers: numbers and literals ----

TEST_F(JsonTest, IntegersReadAsTheirFormsSay) {
    struct Case {
        const char* text;
        int code;       // raised
        uint64_t value; // as read by json_read_uint64
        int next;       // left unread
    };
    // A minus sign negates modulo 2^64, so "-18446744073709551615" reads as 1 and "-1" as the
    // largest value; one more than that largest value raises. Reading stops at the first character
    // that is not a digit, leaving '.' of "7.5" unread. Blanks may precede the number but not
    // follow the sign. Byte 0xC8 must be seen as 200 and not as a negative value.
    const Case cases[] = {
        {"-42", 0, static_cast<uint64_t>(-42), MARKER_EOM},
        {"7.5", 0, 7, '.'},
        {" \t\r\n\v\f12,", 0, 12, ','},
        {"0042", 0, 42, MARKER_EOM},
        {"18446744073709551615", 0, UINT64_MAX, MARKER_EOM},
        {"-1", 0, UINT64_MAX, MARKER_EOM},
        {"-18446744073709551615", 0, 1, MARKER_EOM},
        {"9223372036854775808", 0, 9223372036854775808ULL, MARKER_EOM},
        {"18446744073709551616", ERR_JSON_SYNTAX, 0, 0},
        {"99999999999999999999999999", ERR_JSON_SYNTAX, 0, 0},
        {"+5", ERR_JSON_SYNTAX, 0, '+'},
        {"-", ERR_JSON_SYNTAX, 0, MARKER_EOM},
        {"- 1", ERR_JSON_SYNTAX, 0, ' '},
        {"", ERR_JSON_SYNTAX, 0, MARKER_EOM},
        {"null", ERR_JSON_SYNTAX, 0, 'n'},
        {"\"1\"", ERR_JSON_SYNTAX, 0, '"'},
        {"\xc8", ERR_JSON_SYNTAX, 0, 200},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << '"' << c.text << "\" window " << window);
            ValueInput in(message(c.text), window);
            uint64_t v = 0;
            EXPECT_EQ(run([&] { v = json_read_uint64(&in.inp); }).code, c.code);
            if (c.code != 0) {
                // A next of 0 means that the stopping place is not checked, as for the numbers
                // that are too large.
                if (c.next != 0) {
                    EXPECT_EQ(peek_stream(&in.inp), c.next);
                }
                continue;
            }
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(peek_stream(&in.inp), c.next);
            // The other integer reads see the same bits.
            ValueInput again(message(c.text), window);
            // The signed readers return the same 64 bits in another type: 18446744073709551615 is
            // -1 here, and 9223372036854775808 is the smallest int64_t.
            EXPECT_EQ(run([&] { EXPECT_EQ(json_read_long(&again.inp), static_cast<long>(c.value)); }).code, 0);
            ValueInput third(message(c.text), window);
            EXPECT_EQ(run([&] { EXPECT_EQ(json_read_int64(&third.inp), static_cast<int64_t>(c.value)); }).code, 0);
            ValueInput fourth(message(c.text), window);
            EXPECT_EQ(run([&] { EXPECT_EQ(json_read_ulong(&fourth.inp), c.value); }).code, 0);
        }
    }
}

TEST_F(JsonTest, DoublesNeedAFullyReadableNumberText) {
    struct Case {
        std::string text;
        int code;
        double value;
        int next;
    };
    // Number characters are gathered first and must then parse as a whole. "1..2" is thus read up
    // to the marker and rejected, not accepted as "1.", while "1e5x" ends at the x, which cannot
    // belong to a number. A text of 255 characters is the longest accepted; 256 raise
    // ERR_BUFFER_OVERFLOW instead of being cut to another value.
    const Case cases[] = {
        {"1E3", 0, 1000, MARKER_EOM},
        {" -0.5e-2]", 0, -0.005, ']'},
        {"42", 0, 42, MARKER_EOM},
        {"1e5x", 0, 1e5, 'x'},
        {"null", ERR_JSON_SYNTAX, 0, 'n'},
        {"", ERR_JSON_SYNTAX, 0, MARKER_EOM},
        {"1..2", ERR_JSON_SYNTAX, 0, MARKER_EOM},
        {"+", ERR_JSON_SYNTAX, 0, MARKER_EOM},
        {"-.e", ERR_JSON_SYNTAX, 0, MARKER_EOM},
        {std::string(255, '1'), 0, 1.1111111111111111e254, MARKER_EOM},
        {std::string(256, '1'), ERR_BUFFER_OVERFLOW, 0, 0},
        {std::string(100000, '9'), ERR_BUFFER_OVERFLOW, 0, 0},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << '"' << c.text.substr(0, 20) << "\" window " << window);
            ValueInput in(message(c.text), window);
            double v = 0;
            EXPECT_EQ(run([&] { v = json_read_double(&in.inp); }).code, c.code);
            if (c.code == 0) {
                EXPECT_DOUBLE_EQ(v, c.value);
            }
            if (c.next != 0) {
                EXPECT_EQ(peek_stream(&in.inp), c.next);
            }
        }
    }
}

TEST_F(JsonTest, BooleansAreTheTwoLiterals) {
    struct Case {
        std::vector<int> input;
        int code;
        int value;
    };
    // Blanks are skipped before the literal but not inside it, and case matters. The last case
    // ends the stream in the middle of the word, which must raise like any other wrong character.
    const Case cases[] = {
        {message(" true"), 0, 1},
        {message("false"), 0, 0},
        {message("tru"), ERR_JSON_SYNTAX, 0},
        {message("TRUE"), ERR_JSON_SYNTAX, 0},
        {message("t rue"), ERR_JSON_SYNTAX, 0},
        {message("1"), ERR_JSON_SYNTAX, 0},
        {{'f', 'a', MARKER_EOS}, ERR_JSON_SYNTAX, 0},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " window " << window);
            ValueInput in(c.input, window);
            // Starts at a value that is neither true nor false, so a reader that returned nothing
            // useful would be noticed.
            int v = -1;
            EXPECT_EQ(run([&] { v = json_read_boolean(&in.inp); }).code, c.code);
            if (c.code == 0) {
                EXPECT_EQ(v, c.value);
            }
        }
    }
}

// ---- Readers: strings ----

TEST_F(JsonTest, StringsAreDecoded) {
    struct Case {
        std::string json;
        std::string text;
        int next;
    };
    const Case cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9", MARKER_EOM},
        {"\"\\u20AC\"", "\xe2\x82\xac", MARKER_EOM},
        {"\"\\u0041\\u007f\\u0080\\u07FF\\u0800\\uFFFF\"", "A\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", MARKER_EOM},
        {"\"\\uD83D\\uDE00\"", "\xed\xa0\xbd\xed\xb8\x80", MARKER_EOM}, // surrogates are not combined
        {"\"\\u0000\"", std::string(1, '\0'), MARKER_EOM},
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t", MARKER_EOM},
        {"  \"raw \xc3\xa9\xff\t\"x", "raw \xc3\xa9\xff\t", 'x'},
        {"\"\"", "", MARKER_EOM},
        {"\"" + std::string(10000, 'q') + "\"", std::string(10000, 'q'), MARKER_EOM},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << c.json.substr(0, 40) << " window " << window);
            ValueInput in(message(c.json), window);
            char* s = nullptr;
            EXPECT_EQ(run([&] { s = json_read_alloc_string(&in.inp); }).code, 0);
            expect_text_and_free(s, c.text);
            EXPECT_EQ(peek_stream(&in.inp), c.next);

            ValueInput again(message(c.json), window);
            // The buffer has exactly the room needed for the text and its terminator. The X fill
            // proves that the reader stored the zero byte itself.
            std::vector<char> buf(c.text.size() + 1, 'X');
            // -1 is a valid result meaning null, so the starting value has to be something else.
            int len = -2;
            EXPECT_EQ(run([&] { len = json_read_string(&again.inp, buf.data(), buf.size()); }).code, 0);
            EXPECT_EQ(len, static_cast<int>(c.text.size()));
            EXPECT_EQ(std::string(buf.data(), c.text.size()), c.text);
            EXPECT_EQ(buf[c.text.size()], '\0');
        }
    }
}

TEST_F(JsonTest, StringReadIntoASmallBufferKeepsTheFullLength) {
    struct Case {
        size_t size;
        const char* stored;
    };
    // The size counts the terminator: 4 stores "abc" and 10 loses the last character, while 11 is
    // the first size that holds the whole text. The result is 10 each time, so a caller detects
    // truncation by comparing it with the size.
    const Case cases[] = {{4, "abc"}, {1, ""}, {10, "abcdefghi"}, {11, "abcdefghij"}, {100, "abcdefghij"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ValueInput in(message("\"abcdefghij\""), 3);
        // One byte more than the reader is told about serves as a guard against writing past the
        // end.
        std::vector<char> buf(c.size + 1, 'X');
        int len = 0;
        EXPECT_EQ(run([&] { len = json_read_string(&in.inp, buf.data(), c.size); }).code, 0);
        EXPECT_EQ(len, 10);
        EXPECT_STREQ(buf.data(), c.stored);
        EXPECT_EQ(buf[c.size], 'X'); // nothing past the buffer
    }
    ValueInput in(message("\"abc\""), 3);
    // With no buffer at all the string is still consumed and its length returned, so the reader
    // must not store even a terminator when the size is 0.
    EXPECT_EQ(run([&] { EXPECT_EQ(json_read_string(&in.inp, nullptr, 0), 3); }).code, 0);
}

TEST_F(JsonTest, NullStringReadsAsMinusOneOrNullPointer) {
    for (size_t window : kWindows) {
        SCOPED_TRACE(window);
        ValueInput in(message(" null,"), window);
        char buf[8] = "XXXXXXX";
        // null stores an empty string and returns -1, which is how a caller tells it from "",
        // whose length is 0.
        EXPECT_EQ(run([&] { EXPECT_EQ(json_read_string(&in.inp, buf, sizeof(buf)), -1); }).code, 0);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(peek_stream(&in.inp), ',');
        ValueInput again(message("null"), window);
        EXPECT_EQ(run([&] { EXPECT_EQ(json_read_alloc_string(&again.inp), nullptr); }).code, 0);
    }
}

TEST_F(JsonTest, MalformedStringsRaise) {
    struct Case {
        std::vector<int> input;
        int code;
        int next; // left unread after the error, 0: not checked
    };
    // The first character decides the kind of error. Input that starts neither as a string nor as
    // null raises ERR_PROTOCOL; once a string or null has begun, a fault in it is ERR_JSON_SYNTAX.
    // A marker that cuts the value short has to stay unread, so the caller can still find the end
    // of the message.
    const Case cases[] = {
        {message("\"\\x\""), ERR_JSON_SYNTAX, 0},
        {message("\"\\u12G4\""), ERR_JSON_SYNTAX, 0},
        {message("\"\\u12\""), ERR_JSON_SYNTAX, 0},
        {message("\"\\U0041\""), ERR_JSON_SYNTAX, 0},
        {message("\"abc"), ERR_JSON_SYNTAX, MARKER_EOM}, // end of message inside the string
        {message("\"abc\\"), ERR_JSON_SYNTAX, MARKER_EOM},
        {message("\"\\u00"), ERR_JSON_SYNTAX, MARKER_EOM},
        {{'"', 'a', MARKER_EOS}, ERR_JSON_SYNTAX, MARKER_EOS},
        {{'"', 'a', MARKER_EOM, '"', 'b', '"'}, ERR_JSON_SYNTAX, MARKER_EOM}, // never reads on into the next message
        {message("nul"), ERR_JSON_SYNTAX, MARKER_EOM},
        {message("nulL"), ERR_JSON_SYNTAX, 0},
        {message("42"), ERR_PROTOCOL, 0},
        {message("{}"), ERR_PROTOCOL, 0},
        {message("'a'"), ERR_PROTOCOL, 0},
        {message(""), ERR_PROTOCOL, MARKER_EOM},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " window " << window);
            ValueInput in(c.input, window);
            char buf[16];
            EXPECT_EQ(run([&] { json_read_string(&in.inp, buf, sizeof(buf)); }).code, c.code);
            if (c.next != 0) {
                EXPECT_EQ(peek_stream(&in.inp), c.next);
            }
            ValueInput again(c.input, window);
            // On an error the read raises before loc_free gets a pointer, so the reader has to
            // release its partly filled buffer on its own.
            EXPECT_EQ(run([&] { loc_free(json_read_alloc_string(&again.inp)); }).code, c.code);
        }
    }
}

// ---- Readers: objects and arrays ----

struct Members {
    // Shared by both callbacks. read_member fills the two vectors in step, so names[i] belongs to
    // values[i]; read_element leaves names empty.
    std::vector<std::string> names;
    std::vector<long> values;
};

// The callback must consume exactly the member's value, because json_read_struct goes on with the
// comma or brace right after it. The name is copied into the vector and does not rely on the
// reader's buffer after returning. arg is the pointer given to json_read_struct.
void read_member(InputStream* inp, const char* name, void* arg) {
    auto* m = static_cast<Members*>(arg);
    m->names.push_back(name);
    m->values.push_back(json_read_long(inp));
}

void read_element(InputStream* inp, void* arg) { static_cast<Members*>(arg)->values.push_back(json_read_long(inp)); }

TEST_F(JsonTest, ObjectsCallBackPerMember) {
    const std::string long_name(300, 'n');
    struct Case {
        std::string json;
        int code;
        int result;
        std::vector<std::string> names;
        std::vector<long> values;
        std::string text; // part of the error text
    };
    // A name of 300 characters is cut to 255 without an error. After a comma another name is
    // required, so "{\"a\":1,}" fails like a missing string, with ERR_PROTOCOL. The value true
    // fails inside the callback, whose error comes out through json_read_struct. Unprintable bytes
    // are named in octal padded with blanks to three places: 200 is 310, and 1 is two blanks and a
    // 1.
    const Case cases[] = {
        {"{}", 0, 1, {}, {}, ""},
        {" { \t} ", 0, 1, {}, {}, ""},
        {"null", 0, 0, {}, {}, ""},
        {"{\"a\":1,\"b\":-2}", 0, 1, {"a", "b"}, {1, -2}, ""},
        {"{ \"a\" : 1 , \"b\" :2 }", 0, 1, {"a", "b"}, {1, 2}, ""},
        {"{\"" + long_name + "\":5}", 0, 1, {long_name.substr(0, 255)}, {5}, ""},
        {"{\"a\":1;\"b\":2}", ERR_JSON_SYNTAX, 0, {}, {}, "Expected '}', got ';'"},
        {"{\"a\" 1}", ERR_JSON_SYNTAX, 0, {}, {}, "Expected ':', got '1'"},
        {"{\"a\":1", ERR_JSON_SYNTAX, 0, {}, {}, "Expected '}', got <eom>"},
        {"{\"a\":1,}", ERR_PROTOCOL, 0, {}, {}, ""},
        {"{1:1}", ERR_PROTOCOL, 0, {}, {}, ""},
        {"[1]", ERR_PROTOCOL, 0, {}, {}, ""},
        {"\"x\"", ERR_PROTOCOL, 0, {}, {}, ""},
        {"", ERR_PROTOCOL, 0, {}, {}, ""},
        {"{\"a\":true}", ERR_JSON_SYNTAX, 0, {}, {}, ""},
        {"{\"a\":1\x01}", ERR_JSON_SYNTAX, 0, {}, {}, "Expected '}', got '\\  1'"},
        {"{\"a\":1\xc8}", ERR_JSON_SYNTAX, 0, {}, {}, "Expected '}', got '\\310'"},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << c.json.substr(0, 30) << " window " << window);
            ValueInput in(message(c.json), window);
            Members m;
            int res = -1;
            expect_raised(run([&] { res = json_read_struct(&in.inp, read_member, &m); }), c.code, c.text);
            // After an error the result and the members collected so far are not compared; members
            // before the fault may already have been delivered.
            if (c.code != 0)
                continue;
            EXPECT_EQ(res, c.result);
            EXPECT_EQ(m.names, c.names);
            EXPECT_EQ(m.values, c.values);
        }
    }
}

TEST_F(JsonTest, ArraysCallBackPerElement) {
    struct Case {
        std::string json;
        int code;
        int result;
        std::vector<long> values;
        std::string text;
    };
    // The result tells an empty array (1) from null (0), though neither calls the callback. In "[1
    // 2]" the blank is skipped before the check, so the message names '2'. A missing element, as
    // in "[,1]", fails in the callback's integer read.
    const Case cases[] = {
        {"[]", 0, 1, {}, ""},
        {"[ ]", 0, 1, {}, ""},
        {"null", 0, 0, {}, ""},
        {"[1,2,3]", 0, 1, {1, 2, 3}, ""},
        {" [ 1 ,\n2 ] ", 0, 1, {1, 2}, ""},
        {"[1 2]", ERR_JSON_SYNTAX, 0, {}, "Expected ']', got '2'"},
        {"[1,", ERR_JSON_SYNTAX, 0, {}, ""},
        {"[1", ERR_JSON_SYNTAX, 0, {}, "Expected ']', got <eom>"},
        {"[,1]", ERR_JSON_SYNTAX, 0, {}, ""},
        {"{}", ERR_PROTOCOL, 0, {}, ""},
        {"nul", ERR_JSON_SYNTAX, 0, {}, ""},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << c.json << " window " << window);
            ValueInput in(message(c.json), window);
            Members m;
            int res = -1;
            expect_raised(run([&] { res = json_read_array(&in.inp, read_element, &m); }), c.code, c.text);
            if (c.code != 0)
                continue;
            EXPECT_EQ(res, c.result);
            EXPECT_EQ(m.values, c.values);
        }
    }
}

TEST_F(JsonTest, StringArraysComeAsOneBlock) {
    struct Case {
        std::string json;
        int code;
        bool is_null;
        std::vector<std::string> strings;
    };
    std::string many = "[";
    std::vector<std::string> many_strings;
    // 700 strings make the result much larger than the other cases, so the array and its text have
    // to grow while they are read. The comma goes before each string except the first.
    for (int i = 0; i < 700; i++) {
        many_strings.push_back("s" + std::to_string(i));
        many += (i ? "," : "") + std::string("\"") + many_strings.back() + "\"";
    }
    many += "]";
    // A null element comes back as an empty string and not as a null pointer. The literal of the
    // third string is split because a hex escape would take the following c as another digit.
    const Case cases[] = {
        {"[\"a\",null,\"b\\u00e9c\"]",
         0,
         false,
         {"a", "",
          "b\xc3\xa9"
          "c"}},
        {"[]", 0, false, {}},
        {"null", 0, true, {}},
        {many, 0, false, many_strings},
        {"[1]", ERR_PROTOCOL, false, {}},
        {"[\"a\" \"b\"]", ERR_JSON_SYNTAX, false, {}},
        {"[\"a\"", ERR_JSON_SYNTAX, false, {}},
        {"\"a\"", ERR_PROTOCOL, false, {}},
    };
    for (const Case& c : cases) {
        for (size_t window : {0u, 3u, 4096u}) {
            SCOPED_TRACE(testing::Message() << c.json.substr(0, 30) << " window " << window);
            ValueInput in(message(c.json), window);
            char** arr = nullptr;
            int cnt = -1;
            EXPECT_EQ(run([&] { arr = json_read_alloc_string_array(&in.inp, &cnt); }).code, c.code);
            if (c.code != 0)
                continue;
            if (c.is_null) {
                // null gives no array and sets the count to 0, whereas "[]" gives an array that
                // holds just the terminating null pointer.
                EXPECT_EQ(arr, nullptr);
                EXPECT_EQ(cnt, 0);
                continue;
            }
            ASSERT_NE(arr, nullptr);
            ASSERT_EQ(cnt, static_cast<int>(c.strings.size()));
            for (int i = 0; i < cnt; i++) EXPECT_EQ(arr[i], c.strings[i]);
            EXPECT_EQ(arr[cnt], nullptr);
            // The pointers and the strings share one allocation, so this single call frees
            // everything; the elements must not be freed one by one.
            loc_free(arr);
        }
    }
}

// ---- Readers: binary ----

TEST_F(JsonTest, BinaryValuesReadInBothForms) {
    const std::string raw("\x00\x03\xff", 3);
    struct Case {
        std::vector<int> input;
        int code;
        bool is_null;
        std::string bytes;
    };
    std::vector<int> block = values_of("(3)");
    // Going through unsigned char keeps 0xFF at 255. A signed char would add -1, which is no
    // longer a byte value.
    for (unsigned char ch : raw) block.push_back(ch);
    block.push_back(MARKER_EOM);
    std::string big;
    // 20000 bytes are more than the largest window of 4096, so the block has to be put together
    // from several refills.
    for (int i = 0; i < 20000; i++) big.push_back(static_cast<char>(i));
    std::vector<int> big_block = values_of("(" + std::to_string(big.size()) + ")" + big);
    big_block.push_back(MARKER_EOM);
    // A size in parentheses must be backed by that many bytes: "(5)ab" and the huge
    // "(999999999999)ab" both raise when the message ends. A size that is negative, absent or too
    // large for 64 bits is a syntax error as well. Base64 text with an incomplete group, \"YW\",
    // has its own code, ERR_BASE64, while a character outside the alphabet is a syntax error.
    const Case cases[] = {
        {block, 0, false, raw},
        {big_block, 0, false, big},
        {message(" \"YWJj\""), 0, false, "abc"},
        {message("\"AAP/\""), 0, false, raw},
        {message("\"YQ==\""), 0, false, "a"},
        {message("\"\""), 0, false, ""},
        {message("null"), 0, true, ""},
        {message("(0)"), 0, false, ""},
        {message("(5)ab"), ERR_JSON_SYNTAX, false, ""}, // the block ends early
        {message("(999999999999)ab"), ERR_JSON_SYNTAX, false, ""},
        {message("(99999999999999999999)"), ERR_JSON_SYNTAX, false, ""},
        {message("(-1)"), ERR_JSON_SYNTAX, false, ""},
        {message("()"), ERR_JSON_SYNTAX, false, ""},
        {message("(3"), ERR_JSON_SYNTAX, false, ""},
        {message("\"YW\""), ERR_BASE64, false, ""},
        {message("\"YWJj"), ERR_JSON_SYNTAX, false, ""},
        {message("\"YWJj!\""), ERR_JSON_SYNTAX, false, ""},
        {message("x"), ERR_JSON_SYNTAX, false, ""},
        {message("[]"), ERR_JSON_SYNTAX, false, ""},
        {message(""), ERR_JSON_SYNTAX, false, ""},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " window " << window);
            ValueInput in(c.input, window);
            char* data = nullptr;
            // The odd starting value shows that the reader sets the size to 0 for null and does
            // not leave it untouched.
            size_t size = 99;
            EXPECT_EQ(run([&] { data = json_read_alloc_binary(&in.inp, &size); }).code, c.code);
            if (c.code != 0)
                continue;
            if (c.is_null) {
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(size, 0u);
            } else {
                // An empty value still returns a pointer, with size 0; a null pointer is reserved
                // for null.
                ASSERT_NE(data, nullptr);
                EXPECT_EQ(std::string(data, size), c.bytes);
            }
            loc_free(data);
            EXPECT_EQ(read_stream(&in.inp), MARKER_EOM);
        }
    }
}

TEST_F(JsonTest, BinaryReadInPiecesOfAnySize) {
    std::string bytes;
    for (int i = 0; i < 50; i++) bytes.push_back(static_cast<char>(i * 11 + 3));
    for (bool zero_copy : {false, true}) {
        std::string json =
            written([&](OutputStream* o) { json_write_binary(o, bytes.data(), bytes.size()); }, 64, zero_copy);
        // Pieces smaller than a decoded group of three bytes force the state to keep the rest:
        // with a piece of 1, one group is handed out over three calls. The input window of 5 also
        // cuts across the four-character base64 groups.
        for (size_t piece : {1u, 2u, 3u, 4u, 7u, 64u}) {
            SCOPED_TRACE(testing::Message() << "zero copy " << zero_copy << " piece " << piece);
            ValueInput in(message(json), 5);
            std::string back;
            Raised r = run([&] {
                JsonReadBinaryState st;
                json_read_binary_start(&st, &in.inp);
                std::vector<char> buf(piece);
                for (;;) {
                    size_t n = json_read_binary_data(&st, buf.data(), buf.size());
                    // Zero bytes mean the end of the value, so the buffer passed in must not be
                    // empty, or the loop would stop too early.
                    if (n == 0)
                        break;
                    ASSERT_LE(n, piece);
                    back.append(buf.data(), n);
                }
                json_read_binary_end(&st);
            });
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(back, bytes);
            EXPECT_EQ(read_stream(&in.inp), MARKER_EOM);
        }
    }
}

TEST_F(JsonTest, BinaryEndRaisesWhenTheValueWasNotReadCompletely) {
    struct Case {
        std::string json;
        size_t take; // bytes read before the end
    };
    // "YWJjZA==" decodes to abcd. Taking 3 leaves a whole group unread in the input, while taking
    // 1 leaves b and c already decoded but not handed out. With "YWJj" and 2 the single c is left
    // over. The end call has to notice both kinds of remainder.
    const Case cases[] = {{"(4)abcd", 2}, {"\"YWJjZA==\"", 3}, {"\"YWJjZA==\"", 1}, {"\"YWJj\"", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ValueInput in(message(c.json), 4096);
        Raised r = run([&] {
            JsonReadBinaryState st;
            json_read_binary_start(&st, &in.inp);
            char buf[8];
            EXPECT_EQ(json_read_binary_data(&st, buf, c.take), c.take);
            json_read_binary_end(&st);
        });
        EXPECT_EQ(r.code, ERR_JSON_SYNTAX);
    }
}

// ---- Readers: any value ----

TEST_F(JsonTest, ObjectTextIsCopiedAsReadAndSkippedToTheSamePlace) {
    struct Case {
        std::vector<int> input;
        std::string text;
        int next;
    };
    // The block is followed by a comma, which must stay unread: the three data bytes are counted
    // and not searched for a delimiter.
    std::vector<int> block = values_of("(3)");
    block.insert(block.end(), {0, 3, 255, ','});
    // 5000 levels of nesting check that depth alone is no reason to reject a value that is
    // properly closed.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // The copy is the source text: blanks inside and escapes stay as they are, while blanks before
    // the value are dropped. Nothing after the value is consumed, so "12 34" gives "12" and leaves
    // the blank.
    const Case cases[] = {
        {message("{\"a\" : [1, 2]}"), "{\"a\" : [1, 2]}", MARKER_EOM},
        {message("  {\"a\":{\"b\":[]},\"c\":null} ,"), "{\"a\":{\"b\":[]},\"c\":null}", ' '},
        {message("\"a\\\"b\\u00e9\"x"), "\"a\\\"b\\u00e9\"", 'x'},
        {message("-1.5e+3,"), "-1.5e+3", ','},
        {message("true]"), "true", ']'},
        {message("false"), "false", MARKER_EOM},
        {message("null}"), "null", '}'},
        {message("[]"), "[]", MARKER_EOM},
        {message("{ }"), "{ }", MARKER_EOM},
        {message("[ 1 , [ 2 ] ]"), "[ 1 , [ 2 ] ]", MARKER_EOM},
        {block, std::string("(3)\x00\x03\xff", 6), ','},
        {message(deep), deep, MARKER_EOM},
        {message("12 34"), "12", ' '},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << c.text.substr(0, 30) << " window " << window);
            ValueInput in(c.input, window);
            char* text = nullptr;
            EXPECT_EQ(run([&] { text = json_read_object(&in.inp); }).code, 0);
            expect_text_and_free(text, c.text);
            EXPECT_EQ(peek_stream(&in.inp), c.next);

            ValueInput again(c.input, window);
            // Skipping must accept the same text and stop at the same character as copying, so a
            // caller can use either and continue in the same way.
            EXPECT_EQ(run([&] { json_skip_object(&again.inp); }).code, 0);
            EXPECT_EQ(peek_stream(&again.inp), c.next);
        }
    }
}

TEST_F(JsonTest, MalformedValuesRaiseWhenSkipped) {
    struct Case {
        std::vector<int> input;
        int next; // left unread, 0: not checked
    };
    // Every fault here is ERR_JSON_SYNTAX, even where the typed readers raise ERR_PROTOCOL, as for
    // a trailing comma in an object. The 100000 open brackets must end in that error when the
    // marker comes, not in an exhausted call stack. With open braces the second one already fails,
    // because a member name has to follow the first.
    const Case cases[] = {
        {message(""), MARKER_EOM},
        {{MARKER_EOS}, MARKER_EOS},
        {message("\"abc"), MARKER_EOM},
        {message("\"abc\\"), MARKER_EOM},
        {message("[1,]"), 0},
        {message("[1 2]"), 0},
        {message("{\"a\" 1}"), 0},
        {message("{\"a\":}"), 0},
        {message("{\"a\":1,}"), 0},
        {message("[1"), MARKER_EOM},
        {message(std::string(100000, '[')), MARKER_EOM}, // deep and never closed
        {message(std::string(100000, '{')), 0},
        {message("tru"), MARKER_EOM},
        {message("nulx"), 'x'},
        {message("\xc8"), 0},
        {message("'a'"), 0},
        {message("}"), 0},
        {message("(3)ab"), MARKER_EOM},
        {message("(x)"), 0},
        {message("(3]abc"), 0},
        {{'[', '1', MARKER_EOM, ']'}, MARKER_EOM},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " window " << window);
            ValueInput in(c.input, window);
            EXPECT_EQ(run([&] { loc_free(json_read_object(&in.inp)); }).code, ERR_JSON_SYNTAX);
            if (c.next != 0) {
                EXPECT_EQ(peek_stream(&in.inp), c.next);
            }
            ValueInput again(c.input, window);
            EXPECT_EQ(run([&] { json_skip_object(&again.inp); }).code, ERR_JSON_SYNTAX);
        }
    }
}

TEST_F(JsonTest, TestCharSkipsBlanksOnlyForPunctuationAndNamesWhatItGot) {
    struct Case {
        std::vector<int> input;
        int expected;
        int code;
        std::string text;
    };
    // Blanks are skipped before the brackets, comma and colon, and also before an expected 0, but
    // not before a letter: " r" fails on the blank. The messages name 0 and the markers in angle
    // brackets and unprintable characters in octal, so 10 appears as 12 after one blank and 127 as
    // 177.
    const Case cases[] = {
        {values_of(" \t:"), ':', 0, ""},
        {values_of("\n,"), ',', 0, ""},
        {values_of(" ["), '[', 0, ""},
        {values_of(" ]"), ']', 0, ""},
        {values_of(" {"), '{', 0, ""},
        {values_of(" }"), '}', 0, ""},
        {{' ', 0}, 0, 0, ""},
        {values_of("r"), 'r', 0, ""},
        {values_of(" r"), 'r', ERR_JSON_SYNTAX, "Expected 'r', got ' '"},
        {values_of("x"), 0, ERR_JSON_SYNTAX, "Expected <eoa>, got 'x'"},
        {{MARKER_EOM}, 0, ERR_JSON_SYNTAX, "Expected <eoa>, got <eom>"},
        {{MARKER_EOM}, MARKER_EOM, 0, ""},
        {{0}, MARKER_EOM, ERR_JSON_SYNTAX, "Expected <eom>, got <eoa>"},
        {{}, ':', ERR_JSON_SYNTAX, "Expected ':', got <eos>"},
        {{'\n'}, 'a', ERR_JSON_SYNTAX, "Expected 'a', got '\\ 12'"},
        {{127}, 'a', ERR_JSON_SYNTAX, "Expected 'a', got '\\177'"},
    };
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " window " << window);
            ValueInput in(c.input, window);
            expect_raised(run([&] { json_test_char(&in.inp, c.expected); }), c.code, c.text);
            if (c.code == 0) {
                // On success the expected character or marker has been consumed, which leaves just
                // the end of the stream.
                EXPECT_EQ(peek_stream(&in.inp), MARKER_EOS);
            }
        }
    }
}

TEST_F(JsonTest, PeekSkipsBlanksOnly) {
    struct Case {
        std::vector<int> input;
        int next;
    };
    const Case cases[] = {
        {values_of(" \t\r\n\v\fx"), 'x'}, {{' ', 0}, 0}, {{' ', MARKER_EOM}, MARKER_EOM}, {{}, MARKER_EOS}};
    for (const Case& c : cases) {
        for (size_t window : kWindows) {
            ValueInput in(c.input, window);
            EXPECT_EQ(json_peek(&in.inp), c.next);
            // Peeking consumes the blanks but leaves the character found, so the following read
            // returns the same one. Zero and the markers are not blanks and stop the skipping.
            EXPECT_EQ(read_stream(&in.inp), c.next);
        }
    }
}

// ---- Round trips and hostile input ----

TEST_F(JsonTest, RandomStringsAndBinaryRoundTrip) {
    // The fixed seed gives the same sequence on each run, so the iteration number in the trace is
    // enough to repeat a failure.
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 300; iter++) {
        size_t len = rng() % 300;
        std::string s;
        // Takes the low byte of each random number, so zero bytes, quotes, control characters and
        // invalid UTF-8 all may occur.
        for (size_t i = 0; i < len; i++) s.push_back(static_cast<char>(rng()));
        // About a quarter of the rounds use no window and the others one of 1 to 40, chosen
        // separately for writing and reading so that the two sides split the text at different
        // places.
        size_t out_window = rng() % 4 == 0 ? 0 : 1 + rng() % 40;
        size_t in_window = rng() % 4 == 0 ? 0 : 1 + rng() % 40;
        bool zero_copy = rng() % 2;
        SCOPED_TRACE(testing::Message() << "iteration " << iter);
        std::string json = written(
            [&](OutputStream* o) {
                json_write_string_len(o, s.data(), s.size());
                write_stream(o, ',');
                // The same bytes follow as a binary value, so a round checks both encodings in one
                // message and also that the string reader stops exactly at the comma.
                json_write_binary(o, s.data(), s.size());
            },
            out_window, zero_copy);
        ValueInput in(message(json), in_window);
        Raised r = run([&] {
            std::vector<char> buf(len + 1);
            EXPECT_EQ(json_read_string(&in.inp, buf.data(), buf.size()), static_cast<int>(len));
            EXPECT_EQ(std::string(buf.data(), len), s);
            json_test_char(&in.inp, ',');
            size_t size = 0;
            char* bin = json_read_alloc_binary(&in.inp, &size);
            EXPECT_EQ(std::string(bin, size), s);
            loc_free(bin);
            // The marker must come right after the binary value; leftover padding or a quote would
            // raise here.
            json_test_char(&in.inp, MARKER_EOM);
        });
        EXPECT_EQ(r.code, 0) << r.text;
    }
}

// Every reader over random and mutated text: only the listed errors, and no
// reader moves past the end of the message.
TEST_F(JsonTest, HostileInputOnlyRaises) {
    // Valid texts of the kinds the eight readers accept. A reader is often given a text meant for
    // another one, which also has to end in an orderly error.
    const char* seeds[] = {"{\"a\":[1,2,{\"b\":null}],\"c\":\"x\\u00e9\"}",
                           "[true,false,null,-1.5e3]",
                           "\"YWJj\"",
                           "(3)abc",
                           "[\"s\",null]",
                           "{\"Code\":1}"};
    const char alphabet[] = "{}[]:,\"\\u0123456789abcdefnulltrue+-.eE() \t\x01\x80\xff";
    std::mt19937 rng(777);
    for (int iter = 0; iter < 4000; iter++) {
        std::string text = seeds[rng() % (sizeof(seeds) / sizeof(seeds[0]))];
        int edits = 1 + rng() % 4;
        for (int e = 0; e < edits; e++) {
            // An empty text would make the modulo divide by zero, so the position is then 0;
            // inserting there works, and the other two edits are skipped.
            size_t pos = text.empty() ? 0 : rng() % text.size();
            switch (rng() % 3) {
            case 0:
                // The - 1 keeps the array's terminating zero out of the choice.
                text.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]);
                break;
            case 1:
                if (!text.empty())
                    text.erase(pos, 1);
                break;
            case 2:
                if (!text.empty())
                    text[pos] = alphabet[rng() % (sizeof(alphabet) - 1)];
                break;
            }
        }
        std::vector<int> input = message(text);
        input.insert(input.end(), {'"', 'X', '"'}); // the next message must never be reached
        size_t window = rng() % 3 == 0 ? 0 : 1 + rng() % 8;
        // The readers take turns, so each of the eight gets 500 of the 4000 rounds.
        int reader = iter % 8;
        SCOPED_TRACE(testing::Message() << "reader " << reader << " text " << text);
        ValueInput in(input, window);
        Members m;
        int err = trap_run([&] {
            switch (reader) {
            case 0:
                loc_free(json_read_object(&in.inp));
                break;
            case 1:
                json_skip_object(&in.inp);
                break;
            case 2:
                loc_free(json_read_alloc_string(&in.inp));
                break;
            case 3: {
                size_t n;
                loc_free(json_read_alloc_binary(&in.inp, &n));
                break;
            }
            case 4:
                // The count is optional; passing null checks that the reader does not store
                // through it.
                loc_free(json_read_alloc_string_array(&in.inp, nullptr));
                break;
            case 5:
                json_read_struct(&in.inp, read_member, &m);
                break;
            case 6:
                json_read_array(&in.inp, read_element, &m);
                break;
            case 7:
                json_read_double(&in.inp);
                break;
            }
        });
        // Success is accepted too, since an edited text may still be valid for the chosen reader.
        if (err != 0) {
            int code = get_error_code(err);
            EXPECT_TRUE(code == ERR_JSON_SYNTAX || code == ERR_PROTOCOL || code == ERR_BASE64 ||
                        code == ERR_BUFFER_OVERFLOW)
                << code;
        }
        // The reader stopped inside this message: what is left ends with its marker.
        size_t pos = static_cast<size_t>(in.inp.cur - in.bytes.data());
        // The text starts at index 0, which puts the marker at index text.size(). Stopping at or
        // before that index means the marker itself was not consumed; going past it would lead
        // into the "X" string of the next message.
        EXPECT_LE(pos, text.size());
    }
}

} // namespace
