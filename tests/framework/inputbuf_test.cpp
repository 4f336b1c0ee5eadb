// The receiving half of the framing: decoding, message counting, the end of
// the stream, ring growth and wrap-around, and long messages, driven by a
// scripted transport that delivers bytes as reads are posted.
#include "framework/inputbuf.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/streams.h"
#include "tests/support/test_framework.h"

namespace {

constexpr int EOM = MARKER_EOM;

// A transport that holds the bytes still to arrive and hands them over, at
// most `chunk` per read (0: as many as were asked for), when told to deliver
// or when the decoder waits for a long message.
struct Script {
    InputStream inp{};
    InputBuf ib;
    std::string pending;      // bytes still to arrive
    size_t pos = 0;           // of them, delivered
    size_t chunk = 0;         // bytes per read at most; 0: all that fit
    bool close_after = false; // the peer closes once everything is delivered
    bool closed = false;      // the read of 0 bytes was delivered
    bool posted = false;      // a read is pending
    unsigned char* where = nullptr;
    size_t size = 0;            // size of the pending read
    size_t first_read_size = 0; // size of the first read posted
    int triggers = 0;           // trigger_message calls
    int waits = 0;              // wait_read calls
};

Script* script = nullptr;

int s_read(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur++;
    return ibuf_get_more(&script->ib, 0);
}

int s_peek(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur;
    return ibuf_get_more(&script->ib, 1);
}

void s_post_read(InputBuf*, unsigned char* where, size_t size) {
    if (script->posted)
        return;
    script->posted = true;
    script->where = where;
    script->size = size;
    if (script->first_read_size == 0)
        script->first_read_size = size;
}

void s_trigger(InputBuf* ib) {
    script->triggers++;
    if (ib->handling_msg == HandleMsgIdle)
        ib->handling_msg = HandleMsgTriggered;
}

// Completes the pending read if there is anything to deliver.
bool deliver_one() {
    Script* s = script;
    if (!s->posted)
        return false;
    size_t avail = s->pending.size() - s->pos;
    if (avail == 0) {
        if (!s->close_after || s->closed)
            return false;
        s->posted = false;
        s->closed = true;
        ibuf_read_done(&s->ib, 0);
        return true;
    }
    size_t n = s->size;
    if (s->chunk != 0 && n > s->chunk)
        n = s->chunk;
    if (n > avail)
        n = avail;
    std::memcpy(s->where, s->pending.data() + s->pos, n);
    s->pos += n;
    s->posted = false;
    ibuf_read_done(&s->ib, n);
    return true;
}

void s_wait_read(InputBuf*) {
    script->waits++;
    if (!deliver_one()) {
        ADD_FAILURE() << "the decoder waits for bytes that never come";
        script->posted = false;
        ibuf_read_done(&script->ib, 0);
    }
}

void deliver_all() {
    while (deliver_one()) {
    }
}

void start(Script& s) {
    script = &s;
    ibuf_init(&s.ib, &s.inp);
    s.inp.read = s_read;
    s.inp.peek = s_peek;
    s.ib.post_read = s_post_read;
    s.ib.wait_read = s_wait_read;
    s.ib.trigger_message = s_trigger;
    ibuf_trigger_read(&s.ib);
}

// Starts the next message as the transport's handler event does: its result,
// and the values read up to the end of the message or stream.
int read_message(Script& s, std::vector<int>* vals, size_t limit = 1 << 16) {
    if (s.ib.handling_msg != HandleMsgTriggered)
        return 0;
    int r = ibuf_start_message(&s.ib);
    if (r != 1)
        return r;
    for (size_t i = 0; i < limit; i++) {
        int v = read_stream(&s.inp);
        vals->push_back(v);
        if (v < 0)
            break;
    }
    return r;
}

// Every message that can be handled now, then the final start result (0: no
// more messages buffered, -1: the stream ended).
int read_all(Script& s, std::vector<std::vector<int>>* msgs) {
    for (int i = 0; i < 1000; i++) {
        std::vector<int> vals;
        int r = read_message(s, &vals);
        if (r != 1)
            return r;
        msgs->push_back(vals);
    }
    return 2;
}

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

std::vector<int> vals_of(const std::string& s) {
    std::vector<int> v;
    for (unsigned char c : s) v.push_back(c);
    return v;
}

class InputBufTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
    void TearDown() override { script = nullptr; }
};

TEST_F(InputBufTest, DecodesFramingInAnyReadSplit) {
    struct Case {
        const char* name;
        std::string input;
        bool close_after;                   // the peer closes after the bytes (a read of 0)
        std::vector<std::vector<int>> msgs; // messages handled, each ending with its marker
        int last;                           // start result after them: 0 none buffered, -1 stream ended
        int invalid;                        // eof_invalid afterwards
    };
    std::string ten_groups = bytes({3, 3}) + std::string(9, '\x80') + bytes({1});
    std::string eleven_groups = bytes({3, 3}) + std::string(10, '\x80') + bytes({1});
    std::string overflow_10th = bytes({3, 3}) + std::string(9, '\x80') + bytes({2});
    const Case cases[] = {
        {"escaped data byte", bytes({'a', 3, 0, 'b', 3, 1}), false, {{'a', 3, 'b', EOM}}, 0, 0},
        {"two-byte block size", bytes({3, 3, 133, 0, 1, 3, 3, 0, 9, 3, 1}), false, {{1, 3, 3, 0, 9, EOM}}, 0, 0},
        {"one-group block size", bytes({3, 3, 5, 1, 3, 3, 0, 9, 3, 1}), false, {{1, 3, 3, 0, 9, EOM}}, 0, 0},
        {"block holding marker bytes", bytes({'x', 3, 3, 2, 3, 1, 'y', 3, 1}), false, {{'x', 3, 1, 'y', EOM}}, 0, 0},
        {"empty blocks", bytes({'a', 3, 3, 0, 'b', 3, 3, 128, 0, 'c', 3, 1}), false, {{'a', 'b', 'c', EOM}}, 0, 0},
        {"block of 200 bytes",
         bytes({3, 3, 200, 1}) + std::string(200, '\3') + bytes({3, 1}),
         false,
         {[] {
             std::vector<int> v(200, 3);
             v.push_back(EOM);
             return v;
         }()},
         0,
         0},
        {"two messages", bytes({'a', 3, 1, 'b', 'c', 3, 1}), false, {{'a', EOM}, {'b', 'c', EOM}}, 0, 0},
        {"empty message", bytes({3, 1}), false, {{EOM}}, 0, 0},
        {"incomplete message waits", bytes({'a', 3, 1, 'b'}), false, {{'a', EOM}}, 0, 0},
        {"message then end of stream", bytes({'a', 3, 1, 3, 2}), false, {{'a', EOM}}, -1, 0},
        {"partial message before end of stream", bytes({'a', 3, 1, 'b', 3, 2, 'c', 3, 1}), false, {{'a', EOM}}, -1, 0},
        {"messages then the peer closes", bytes({'a', 3, 1, 'b', 3, 1}), true, {{'a', EOM}, {'b', EOM}}, -1, 0},
        {"partial message then the peer closes", bytes({'a', 3, 1, 'b'}), true, {{'a', EOM}}, -1, 0},
        {"invalid escape drops buffered messages", bytes({'a', 3, 1, 3, 9}), false, {}, -1, 1},
        {"invalid escape after a partial message", bytes({'a', 3, 9, 3, 1}), false, {}, -1, 1},
        {"block size of ten groups fits", bytes({'a', 3, 1}) + ten_groups, false, {{'a', EOM}}, 0, 0},
        {"block size of eleven groups", bytes({'a', 3, 1}) + eleven_groups, false, {}, -1, 1},
        {"block size beyond 64 bits", bytes({'a', 3, 1}) + overflow_10th, false, {}, -1, 1},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            Script s;
            s.pending = c.input;
            s.chunk = chunk;
            s.close_after = c.close_after;
            start(s);
            deliver_all();
            std::vector<std::vector<int>> msgs;
            EXPECT_EQ(read_all(s, &msgs), c.last);
            EXPECT_EQ(msgs, c.msgs);
            EXPECT_EQ(s.ib.eof_invalid, c.invalid);
            script = nullptr;
        }
    }
}

TEST_F(InputBufTest, PeekingNeverConsumes) {
    struct Step {
        bool peek;
        int expect;
    };
    Script s;
    s.pending = bytes({'a', 'b', 3, 0, 3, 3, 2, 7, 8, 3, 1, 'z', 3, 1});
    start(s);
    deliver_all();
    ASSERT_EQ(s.ib.message_count, 2);
    ASSERT_EQ(ibuf_start_message(&s.ib), 1);
    const Step steps[] = {
        {true, 'a'}, {true, 'a'}, {false, 'a'}, {true, 'b'}, {false, 'b'}, {true, 3},   {true, 3},    {false, 3},
        {true, 7},   {false, 7},  {true, 8},    {false, 8},  {true, EOM},  {true, EOM}, {false, EOM},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        int v = steps[i].peek ? peek_stream(&s.inp) : read_stream(&s.inp);
        EXPECT_EQ(v, steps[i].expect);
        if (steps[i].expect == EOM && steps[i].peek) {
            // Peeking at the end of the message does not end it.
            EXPECT_EQ(s.ib.handling_msg, HandleMsgActive);
            EXPECT_EQ(s.ib.message_count, 2);
        }
    }
    EXPECT_EQ(s.ib.message_count, 1);
    // The next message is triggered at once.
    EXPECT_EQ(s.ib.handling_msg, HandleMsgTriggered);
    std::vector<int> vals;
    EXPECT_EQ(read_message(s, &vals), 1);
    EXPECT_EQ(vals, (std::vector<int>{'z', EOM}));
}

TEST_F(InputBufTest, OneByteOfTheRingStaysFree) {
    Script s;
    start(s);
    EXPECT_EQ(s.ib.buf_size, 4096u);
    EXPECT_EQ(s.first_read_size, 4095u);
    // After the end of the stream nothing more is read.
    s.close_after = true;
    deliver_all();
    EXPECT_EQ(s.ib.eof, 1);
    s.posted = false;
    ibuf_trigger_read(&s.ib);
    EXPECT_FALSE(s.posted);
}

TEST_F(InputBufTest, FullRingDoublesAndKeepsItsBytes) {
    struct Case {
        size_t message; // payload bytes of the one message
        size_t ring;    // ring size once it has arrived
    };
    const Case cases[] = {{100, 4096}, {4092, 4096}, {4093, 8192}, {10000, 16384}, {70000, 131072}};
    for (const Case& c : cases) {
        SCOPED_TRACE("message of " + std::to_string(c.message));
        Script s;
        std::string payload;
        for (size_t i = 0; i < c.message; i++) payload += static_cast<char>('a' + i % 26);
        s.pending = payload + bytes({3, 1});
        start(s);
        deliver_all();
        EXPECT_EQ(s.ib.buf_size, c.ring);
        EXPECT_EQ(s.ib.long_msg, 0);
        std::vector<int> vals;
        ASSERT_EQ(read_message(s, &vals, c.message + 10), 1);
        std::vector<int> want = vals_of(payload);
        want.push_back(EOM);
        EXPECT_EQ(vals, want);
        script = nullptr;
    }
}

TEST_F(InputBufTest, RingWrapsWhileMessagesAreHandledAsTheyArrive) {
    Script s;
    std::vector<std::vector<int>> want;
    for (int m = 0; m < 60; m++) {
        std::string body;
        for (int i = 0; i < 700; i++) body += static_cast<char>((m * 7 + i) % 251);
        std::string framed;
        for (char ch : body) {
            framed += ch;
            if (ch == 3)
                framed += '\0';
        }
        s.pending += framed + bytes({3, 1});
        std::vector<int> v = vals_of(body);
        v.push_back(EOM);
        want.push_back(v);
    }
    s.chunk = 333;
    start(s);
    std::vector<std::vector<int>> got;
    while (deliver_one()) {
        std::vector<std::vector<int>> msgs;
        ASSERT_EQ(read_all(s, &msgs), 0);
        got.insert(got.end(), msgs.begin(), msgs.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.ib.buf_size, 4096u);
}

// With spooling, a message longer than the largest ring is not handled
// while it arrives: the bytes behind the full ring wait in the spool, the
// message is counted once complete and read whole without any wait, and the
// complete message after it is still read after the peer's clean close.
TEST_F(InputBufTest, SpooledMessageOf20MBIsHandledOnceComplete) {
    const size_t size = 20 * 1000 * 1000;
    Script s;
    s.pending.reserve(size + size / 100 + 16);
    for (size_t i = 0; i < size; i++) {
        char ch = static_cast<char>(i * 131 % 253);
        s.pending += ch;
        if (ch == 3)
            s.pending += '\0';
    }
    const size_t half = s.pending.size() - 1000;
    const std::string rest = s.pending.substr(half) + bytes({3, 1, 'n', 3, 1});
    s.pending.resize(half);
    s.chunk = 65536;
    start(s);
    s.ib.spool_enabled = 1;
    deliver_all();
    // All but the end is in: nothing is counted and nobody waits.
    EXPECT_EQ(s.ib.buf_size, 16777216u);
    EXPECT_GE(s.ib.spool_fd, 0);
    EXPECT_EQ(s.ib.message_count, 0);
    EXPECT_EQ(s.ib.long_msg, 0);
    s.pending += rest;
    s.close_after = true;
    deliver_all();
    ASSERT_EQ(s.ib.handling_msg, HandleMsgTriggered);
    ASSERT_EQ(ibuf_start_message(&s.ib), 1);
    size_t bad = 0;
    for (size_t i = 0; i < size; i++) {
        int v = read_stream(&s.inp);
        if (v != static_cast<int>(i * 131 % 253) && bad++ == 0)
            ADD_FAILURE() << "byte " << i << " is " << v;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(read_stream(&s.inp), EOM);
    EXPECT_EQ(s.waits, 0);
    deliver_all();
    EXPECT_TRUE(s.closed);
    std::vector<int> vals;
    EXPECT_EQ(read_message(s, &vals), 1);
    EXPECT_EQ(vals, (std::vector<int>{'n', EOM}));
    // Then only the end of the stream is left.
    vals.clear();
    EXPECT_EQ(read_message(s, &vals), -1);
}

TEST_F(InputBufTest, MessageOf20MBIsReadWhileItArrives) {
    const size_t size = 20 * 1000 * 1000;
    Script s;
    s.pending.reserve(size + size / 100 + 16);
    for (size_t i = 0; i < size; i++) {
        char ch = static_cast<char>(i * 131 % 253);
        s.pending += ch;
        if (ch == 3)
            s.pending += '\0';
    }
    s.pending += bytes({3, 1, 'n', 3, 1});
    s.chunk = 65536;
    start(s);
    deliver_all();
    // Reading paused once the largest ring was full with no complete message.
    EXPECT_EQ(s.ib.buf_size, 16777216u);
    EXPECT_EQ(s.ib.long_msg, 1);
    EXPECT_EQ(s.ib.message_count, 1);
    ASSERT_EQ(s.ib.handling_msg, HandleMsgTriggered);
    ASSERT_EQ(ibuf_start_message(&s.ib), 1);
    size_t bad = 0;
    for (size_t i = 0; i < size; i++) {
        int v = read_stream(&s.inp);
        if (v != static_cast<int>(i * 131 % 253) && bad++ == 0)
            ADD_FAILURE() << "byte " << i << " is " << v;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(read_stream(&s.inp), EOM);
    EXPECT_GT(s.waits, 0);
    EXPECT_EQ(s.ib.long_msg, 0);
    // The message after it is an ordinary one.
    deliver_all();
    std::vector<int> vals;
    EXPECT_EQ(read_message(s, &vals), 1);
    EXPECT_EQ(vals, (std::vector<int>{'n', EOM}));
    EXPECT_EQ(s.ib.buf_size, 16777216u);
}

TEST_F(InputBufTest, FlushDropsWhatWasNotRead) {
    Script s;
    s.pending = bytes({'a', 3, 1, 'b', 3});
    start(s);
    deliver_all();
    EXPECT_EQ(s.ib.message_count, 1);
    ibuf_flush(&s.ib);
    EXPECT_EQ(s.ib.message_count, 0);
    EXPECT_EQ(s.inp.cur, s.inp.end);
    EXPECT_EQ(s.inp.cur, s.ib.inp);
    // What arrives afterwards starts afresh, with no escape carried over.
    s.pending += bytes({'c', 3, 1});
    ibuf_trigger_read(&s.ib);
    deliver_all();
    std::vector<int> vals;
    s.ib.handling_msg = HandleMsgTriggered;
    EXPECT_EQ(read_message(s, &vals), 1);
    EXPECT_EQ(vals, (std::vector<int>{'c', EOM}));
}

} // namespace
