// Byte streams: the window fast path, text writers, byte-array and forwarding streams.
#include "framework/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/myalloc.h"
#include "tests/support/stream_fixtures.h"
#include "tests/support/test_framework.h"

namespace {

// Gives each stream test a newly initialised framework. The tests compare values as int rather
// than char, because a stream carries the end-of-message and end-of-stream markers beside its
// bytes.
class StreamsTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

TEST_F(StreamsTest, ByteArrayOutputKeepsExactlyTheBytesWritten) {
    struct Case {
        size_t count;
        bool as_block;
    };
    // The size 300 appears both ways, so single bytes and one block are held to the same result.
    // Zero bytes must also work, without a special case in the caller.
    const Case cases[] = {{0, false},   {1, false},    {256, false}, {257, false},
                          {300, false}, {5000, false}, {300, true},  {100000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << (c.as_block ? " as block" : " by byte"));
        std::string want;
        // The step of 7 is odd, so the low eight bits take all 256 values before they repeat: i =
        // 0 gives 1, i = 1 gives 8, and i = 256 gives 1793, which is 1 again. From 256 bytes on,
        // the data therefore includes zero and the escape byte 3.
        for (size_t i = 0; i < c.count; i++) want.push_back(static_cast<char>(i * 7 + 1));
        ByteArrayOutputStream bao;
        OutputStream* out = create_byte_array_output_stream(&bao);
        EXPECT_EQ(out->cur, nullptr);
        if (c.as_block) {
            write_block_stream(out, want.data(), want.size());
        } else {
            // Where char is signed, a byte of 128 or more would reach the stream as a negative
            // number without this cast.
            for (char ch : want) write_stream(out, static_cast<unsigned char>(ch));
        }
        char* data = nullptr;
        // A start value that no case expects shows that the call stores the size itself, above all
        // when the right answer is 0.
        size_t size = 1234;
        get_byte_array_output_stream_data(&bao, &data, &size);
        // An empty stream must hand out a real block too. The string below is built from this
        // pointer, so the case ends here if it is null.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(size, c.count);
        EXPECT_EQ(std::string(data, size), want);
        // The caller owns the block. It is freed before the stream is written again, so the reused
        // stream must not depend on it.
        loc_free(data);
        // The stream is empty again and can be reused.
        write_stream(out, 'z');
        get_byte_array_output_stream_data(&bao, &data, &size);
        EXPECT_EQ(std::string(data, size), "z");
        loc_free(data);
    }
}

TEST_F(StreamsTest, ByteArrayOutputStoresLowBitsAndMixesBlocksAndBytes) {
    ByteArrayOutputStream bao;
    OutputStream* out = create_byte_array_output_stream(&bao);
    // The marker does not fit in a byte array, so just its low eight bits, 0xff, are expected in
    // the output.
    write_stream(out, MARKER_EOM);
    write_stream(out, 0);
    write_stream(out, 3);
    std::string big(400, 'x');
    write_block_stream(out, big.data(), big.size());
    write_stringz(out, "end");
    size_t size = 0;
    char* data = nullptr;
    get_byte_array_output_stream_data(&bao, &data, &size);
    // The lengths are given by hand because a string built from a plain literal would end at the
    // first zero. The total is 3 + 400 + 4 = 407 bytes, the last being the zero from
    // write_stringz.
    std::string want = std::string("\xff\x00\x03", 3) + big + std::string("end\0", 4);
    EXPECT_EQ(std::string(data, size), want);
    loc_free(data);
    // Both out pointers may be null; the block is then dropped.
    write_string(out, "lost");
    get_byte_array_output_stream_data(&bao, nullptr, nullptr);
    // A size of 0 here proves that the call before it emptied the stream although nobody took the
    // data.
    get_byte_array_output_stream_data(&bao, nullptr, &size);
    EXPECT_EQ(size, 0u);
}

TEST_F(StreamsTest, ByteArrayInputGivesBytesThenEndOfStream) {
    const char data[] = {'\x01', '\xc8'};
    ByteArrayInputStream bai;
    InputStream* inp = create_byte_array_input_stream(&bai, data, sizeof(data));
    EXPECT_EQ(peek_stream(inp), 1);
    EXPECT_EQ(read_stream(inp), 1);
    EXPECT_EQ(read_stream(inp), 200); // bytes above 127 are not negative
    // Reading past the end must be repeatable: neither a peek nor a read may move the stream on
    // from its end.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(peek_stream(inp), MARKER_EOS);
        EXPECT_EQ(read_stream(inp), MARKER_EOS);
    }
    ByteArrayInputStream empty;
    inp = create_byte_array_input_stream(&empty, nullptr, 0);
    EXPECT_EQ(read_stream(inp), MARKER_EOS);
}

TEST_F(StreamsTest, WriteStreamPutsOnlyPlainBytesInTheWindow) {
    struct Case {
        int value;
        bool through_write;
    };
    // The border lies between 3 and 4: values up to 3 and both markers must go through write,
    // while larger byte values are stored in the window directly.
    const Case cases[] = {{MARKER_EOS, true}, {MARKER_EOM, true}, {0, true},    {1, true},   {2, true},
                          {3, true},          {4, false},         {'a', false}, {255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // With 16 free places and one value written, a call of write can come only from the value
        // and not from a full window.
        RecordOutput rec(16);
        write_stream(&rec.out, c.value);
        EXPECT_EQ(rec.write_calls.size(), c.through_write ? 1u : 0u);
        EXPECT_EQ(rec.all(), std::vector<int>{c.value});
    }
    // A plain byte that finds the window full goes through write too.
    RecordOutput rec(2);
    // Two bytes fill the window of two, so 'c' is the first that needs write although its value is
    // plain.
    write_stream(&rec.out, 'a');
    write_stream(&rec.out, 'b');
    EXPECT_TRUE(rec.write_calls.empty());
    write_stream(&rec.out, 'c');
    EXPECT_EQ(rec.write_calls, std::vector<int>{'c'});
    EXPECT_EQ(rec.all(), values_of("abc"));
}

TEST_F(StreamsTest, TextWritersKeepEveryByteAndRouteTheEscapeByte) {
    struct Case {
        const char* text;
        size_t window; // 0: a stream without a window
    };
    // The escape byte is spelled in octal because an octal escape ends after three digits. In hex,
    // the 'b' after it would be read as one more digit of the same number.
    const Case cases[] = {
        {"", 0},
        {"hello", 0},
        {"a\003b", 0},
        {"", 4},
        {"hello", 64},
        {"a\003b\003", 64},
        {"abcdef", 1},
        {"abcdef", 3},
        {"\003\003\003", 2},
        {"\xc3\xa9\xff", 8},
    };
    for (const Case& c : cases) {
        // Both writers get the same texts; the expected values differ by just the final zero.
        for (bool with_zero : {false, true}) {
            SCOPED_TRACE(testing::Message() << '"' << c.text << "\" window " << c.window << " zero " << with_zero);
            RecordOutput rec(c.window);
            if (with_zero) {
                write_stringz(&rec.out, c.text);
            } else {
                write_string(&rec.out, c.text);
            }
            std::vector<int> want = values_of(c.text);
            if (with_zero)
                want.push_back(0);
            EXPECT_EQ(rec.all(), want);
            if (c.window == 0) {
                // Without a window the whole text, zero included, is one block.
                EXPECT_EQ(rec.block_calls, 1);
                EXPECT_TRUE(rec.write_calls.empty());
                continue;
            }
            // Every escape byte reached `write`; the window never held one.
            size_t escapes = 0;
            for (const char* p = c.text; *p != 0; p++) escapes += *p == 3;
            size_t escapes_written = 0;
            // Plain bytes may be in write_calls too, since "abcdef" overflows a window of 1 or 3.
            // For that reason the escapes are counted instead of comparing the number of calls.
            for (int v : rec.write_calls) escapes_written += v == 3;
            EXPECT_EQ(escapes_written, escapes);
            EXPECT_EQ(rec.block_calls, 0);
        }
    }
}

TEST_F(StreamsTest, ForwardingStreamCopiesEndOfMessageButNotEndOfStream) {
    struct Case {
        size_t window;
    };
    const Case cases[] = {{0}, {1}, {3}, {64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        // The source holds a zero, an escape byte and an end of message in its middle, and 'c'
        // after them shows that none of these ends the copying.
        ValueInput src({'a', 'b', 0, 3, MARKER_EOM, 'c'}, c.window);
        RecordOutput copy(c.window);
        ForwardingInputStream fwd;
        InputStream* inp = create_forwarding_input_stream(&fwd, &src.inp, &copy.out);
        // An empty window forces each read through the stream's own functions, which is where a
        // value can be copied.
        EXPECT_EQ(inp->cur, inp->end);
        EXPECT_EQ(peek_stream(inp), 'a');
        EXPECT_TRUE(copy.all().empty()); // peeking copies nothing
        std::vector<int> got;
        // Eight reads of six values: the last two return the end-of-stream marker, which must not
        // appear in the copy.
        for (int i = 0; i < 8; i++) got.push_back(read_stream(inp));
        EXPECT_EQ(got, (std::vector<int>{'a', 'b', 0, 3, MARKER_EOM, 'c', MARKER_EOS, MARKER_EOS}));
        EXPECT_EQ(copy.all(), (std::vector<int>{'a', 'b', 0, 3, MARKER_EOM, 'c'}));
        EXPECT_EQ(inp->cur, inp->end); // the forwarding stream never opens a window
    }
}

} // namespace
