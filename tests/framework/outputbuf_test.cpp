// The sending half of the framing: the bytes the writer emits in text and
// zero-copy mode, its buffer boundaries, the output queue with its tail
// merging, write completion and errors, the buffer pool, and a round trip
// through the receiving half.
#include "framework/outputbuf.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/errors.h"
#include "framework/inputbuf.h"
#include "framework/streams.h"
#include "tests/support/test_framework.h"

namespace {

// Markers travel through write_stream and read_stream as ints beside the data bytes; the round
// trip at the end relies on EOM being negative to tell it from bytes 0 to 255.
constexpr int EOM = MARKER_EOM;
constexpr int EOS = MARKER_EOS;

// A stream whose window runs over one buffer; every flush appends the
// buffer's bytes to `wire` and records them as one buffer.
struct Writer {
    OutputStream out{};
    OutputFraming f{};
    unsigned char buf[OUTPUT_BUFFER_SIZE];
    std::string wire;
    std::vector<std::string> buffers;
};

// The stream and flush callbacks carry no user pointer, so they find their Writer here. It points
// at a local of the running test, so it must be set before the first write and cleared before that
// local dies.
Writer* writer = nullptr;

// Takes the bytes between buf and out.cur, then puts the cursor back to the start. Without that
// reset the next flush would send the same bytes again. An empty flush adds nothing to `buffers`,
// so their count covers non-empty buffers only.
void w_flush(OutputFraming*) {
    Writer* w = writer;
    std::string b(reinterpret_cast<char*>(w->buf), static_cast<size_t>(w->out.cur - w->buf));
    if (!b.empty())
        w->buffers.push_back(b);
    w->wire += b;
    w->out.cur = w->buf;
}

void w_write(OutputStream*, int byte) { output_framing_write(&writer->f, byte); }
void w_write_block(OutputStream*, const char* bytes, size_t size) {
    output_framing_write_block(&writer->f, bytes, size);
}

// Keeps the address of w and points the window into w.buf, so w must stay in place until the case
// ends. Window and hooks are set up before output_framing_init receives the stream.
void start(Writer& w, bool zero_copy) {
    writer = &w;
    w.out.supports_zero_copy = zero_copy ? 1 : 0;
    w.out.cur = w.buf;
    w.out.end = w.buf + sizeof(w.buf);
    w.out.write = w_write;
    w.out.write_block = w_write_block;
    output_framing_init(&w.f, &w.out, w_flush);
}

// The last, partly filled buffer reaches `wire` only through this flush; the result holds
// everything since start, not just that buffer.
std::string finish(Writer& w) {
    output_framing_flush(&w.f);
    return w.wire;
}

// Appends one char at a time, so zero bytes are kept, where a C string literal would end at the
// first one.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// Fills the window with plain bytes until exactly `free` bytes are left.
void fill_until_free(Writer& w, size_t free) {
    while (static_cast<size_t>(w.out.end - w.out.cur) > free) write_stream(&w.out, 'x');
}

class OutputFramingTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
    // An ASSERT that fails returns from the test at once and skips the reset at the end of the
    // loop body; this clears the pointer in that case too.
    void TearDown() override { writer = nullptr; }
};

TEST_F(OutputFramingTest, EmitsTheFramingByteByByte) {
    struct Case {
        const char* name;
        bool zero_copy;
        std::vector<int> writes; // values through write_stream
        std::string wire;
    };
    // Trace of {'a', 0, 'b', EOM}: 'a' goes out raw, 0 opens a block with 3, 3, and the block ends
    // up holding 0 and 'b'. Its size 2 is sent as 130, 0: the low seven bits plus 128 for "more
    // follows", then the upper bits. The marker ends the block and adds 3, 1.
    const Case cases[] = {
        {"text: data byte 3 escaped", false, {'a', 3, 'b', EOM}, bytes({'a', 3, 0, 'b', 3, 1})},
        {"text: bytes 0 to 2 stand for themselves", false, {0, 1, 2, EOS}, bytes({0, 1, 2, 3, 2})},
        {"text: empty message", false, {EOM}, bytes({3, 1})},
        {"text: plain bytes", false, {'a', 'b', EOM}, bytes({'a', 'b', 3, 1})},
        {"zero-copy: a zero byte opens a block", true, {'a', 0, 'b', EOM}, bytes({'a', 3, 3, 130, 0, 0, 'b', 3, 1})},
        {"zero-copy: five-byte block has size bytes 133, 0",
         true,
         {1, 2, 3, 4, 5, EOM},
         bytes({3, 3, 133, 0, 1, 2, 3, 4, 5, 3, 1})},
        {"zero-copy: the marker closes the block",
         true,
         {0, 'x', EOM, 0, EOS},
         bytes({3, 3, 130, 0, 0, 'x', 3, 1, 3, 3, 129, 0, 0, 3, 2})},
        {"zero-copy: plain bytes only", true, {'a', 'b', EOM}, bytes({'a', 'b', 3, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        start(w, c.zero_copy);
        for (int v : c.writes) write_stream(&w.out, v);
        EXPECT_EQ(finish(w), c.wire);
        writer = nullptr;
    }
}

TEST_F(OutputFramingTest, OpensBlocksOnlyWithMoreThan32BytesFree) {
    struct Case {
        const char* name;
        size_t free; // bytes free before the writes
        std::vector<int> writes;
        std::string tail; // what the writes add after the filler
    };
    // In the last case 40 bytes are free. The header takes 4, the zero 1 and the three 'y' 3,
    // which leaves 32. The next byte, 3, therefore closes the block at size 4 (132, 0) and goes
    // out as the text escape 3, 0.
    const Case cases[] = {
        {"33 free: block", 33, {0, EOM}, bytes({3, 3, 129, 0, 0, 3, 1})},
        {"32 free: byte as text", 32, {0, EOM}, bytes({0, 3, 1})},
        {"32 free: escape as text", 32, {3, EOM}, bytes({3, 0, 3, 1})},
        {"open block meets 32 free",
         40,
         {0, 'y', 'y', 'y', 3, EOM},
         bytes({3, 3, 132, 0, 0, 'y', 'y', 'y', 3, 0, 3, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        start(w, true);
        // No block is open yet, so each 'x' takes exactly one byte and the free count is exact
        // when the case's writes begin.
        fill_until_free(w, c.free);
        size_t filler = OUTPUT_BUFFER_SIZE - c.free;
        for (int v : c.writes) write_stream(&w.out, v);
        std::string wire = finish(w);
        // substr throws when its start lies past the end, so a wire that is too short has to stop
        // the test here.
        ASSERT_GE(wire.size(), filler);
        EXPECT_EQ(wire.substr(0, filler), std::string(filler, 'x'));
        EXPECT_EQ(wire.substr(filler), c.tail);
        writer = nullptr;
    }
}

TEST_F(OutputFramingTest, EmptyBlockIsTakenBack) {
    Writer w;
    start(w, true);
    write_stream(&w.out, 'a');
    // A block whose header is written but that received nothing.
    w.f.bin_block = w.out.cur;
    // Builds the four header bytes by hand: the pair 3, 3 and two size bytes still at zero.
    // bin_block was taken before the cursor moved, so it marks where the header starts.
    for (int b : {3, 3, 0, 0}) *w.out.cur++ = static_cast<unsigned char>(b);
    // The marker closes the block. Nothing follows its header, so the header is dropped and the
    // marker comes right after 'a'.
    write_stream(&w.out, EOM);
    EXPECT_EQ(finish(w), bytes({'a', 3, 1}));
}

// A check of one flushed buffer: every block lies wholly inside it.
void expect_blocks_inside(const std::string& b) {
    // Walks the buffer as a decoder would, from one raw byte, escape pair or block to the next. A
    // failing ASSERT leaves only this helper, so the caller still goes on to its next buffer.
    size_t i = 0;
    while (i < b.size()) {
        if (b[i] != 3) {
            i++;
            continue;
        }
        ASSERT_LT(i + 1, b.size()) << "escape cut at the buffer's end";
        // A 3 followed by anything but 3 is a two-byte sequence: an escaped byte 3 or a marker.
        if (b[i + 1] != 3) {
            i += 2;
            continue;
        }
        // Rebuilds the size from seven-bit groups, lowest first, until one has its high bit clear.
        // Example: 172, 2 gives 44 + (2 << 7) = 300.
        size_t size = 0;
        size_t j = i + 2;
        unsigned shift = 0;
        for (;;) {
            ASSERT_LT(j, b.size()) << "block size cut at the buffer's end";
            unsigned char g = static_cast<unsigned char>(b[j++]);
            size |= static_cast<size_t>(g & 0x7f) << shift;
            shift += 7;
            if ((g & 0x80) == 0)
                break;
        }
        // Equality is allowed: a block may end exactly with the buffer.
        ASSERT_LE(j + size, b.size()) << "block spans two buffers";
        // The payload is skipped whole, since a 3 inside a block is plain data and not an escape.
        i = j + size;
    }
}

TEST_F(OutputFramingTest, BlocksNeverSpanTwoBuffers) {
    struct Case {
        const char* name;
        std::vector<int> pattern; // repeated
        size_t count;
    };
    const Case cases[] = {
        {"zeros", {0}, 10000},
        {"escape bytes", {3}, 9000},
        {"mixed", {0, 'a', 3, 'b', 1, 2}, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        start(w, true);
        for (size_t i = 0; i < c.count; i++) write_stream(&w.out, c.pattern[i % c.pattern.size()]);
        write_stream(&w.out, EOM);
        finish(w);
        // Makes sure the pattern really crossed a buffer boundary; with a single buffer the checks
        // below would prove nothing.
        EXPECT_GT(w.buffers.size(), 1u);
        for (const std::string& b : w.buffers) {
            EXPECT_LE(b.size(), OUTPUT_BUFFER_SIZE);
            expect_blocks_inside(b);
        }
        writer = nullptr;
    }
}

TEST_F(OutputFramingTest, WritesBlocksOfBytes) {
    struct Case {
        const char* name;
        bool zero_copy;
        std::string data;
        std::string wire; // after the data, with an end of message
    };
    // A block write opens a block only at a byte 3: in the third case 'a', 'b' go out raw and the
    // remaining three bytes form a block of size 3 (131, 0). Bytes 0 to 2 stay raw here, while a
    // single zero given to write_stream opens a block.
    const Case cases[] = {
        {"text: escape inside", false, bytes({'a', 'b', 3, 'c', 'd'}), bytes({'a', 'b', 3, 0, 'c', 'd', 3, 1})},
        {"text: low bytes raw", false, bytes({0, 1, 2}), bytes({0, 1, 2, 3, 1})},
        {"zero-copy: the escape opens a block", true, bytes({'a', 'b', 3, 'c', 'd'}),
         bytes({'a', 'b', 3, 3, 131, 0, 3, 'c', 'd', 3, 1})},
        {"zero-copy: low bytes outside a block stay raw", true, bytes({0, 1, 2}), bytes({0, 1, 2, 3, 1})},
        {"empty", true, "", bytes({3, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        start(w, c.zero_copy);
        // The length is passed explicitly because the data may contain zero bytes.
        write_block_stream(&w.out, c.data.data(), c.data.size());
        write_stream(&w.out, EOM);
        EXPECT_EQ(finish(w), c.wire);
        writer = nullptr;
    }
}

TEST_F(OutputFramingTest, LongBlockOfBytesFillsBuffersInOrder) {
    Writer w;
    start(w, false);
    std::string data;
    // Only letters, so nothing needs an escape and the wire must equal the data plus the two
    // marker bytes.
    for (int i = 0; i < 10000; i++) data += static_cast<char>('a' + i % 26);
    write_block_stream(&w.out, data.data(), data.size());
    write_stream(&w.out, EOM);
    EXPECT_EQ(finish(w), data + bytes({3, 1}));
    // 10002 bytes make two full buffers and a remainder, so the copy has to fill each buffer to
    // its last byte before it flushes.
    ASSERT_EQ(w.buffers.size(), 3u);
    EXPECT_EQ(w.buffers[0].size(), OUTPUT_BUFFER_SIZE);
    EXPECT_EQ(w.buffers[1].size(), OUTPUT_BUFFER_SIZE);
}

TEST_F(OutputFramingTest, BlockHeaderUsesTheShortestGroups) {
    struct Case {
        uint64_t size;
        std::string header;
    };
    // Unlike the two size bytes of a block opened by write_stream, these sizes take as many groups
    // as they need. 1 << 35 has five empty low groups, each sent as 128, then a 1. The largest
    // 64-bit value takes nine full groups and one last bit, ten size bytes in all.
    const Case cases[] = {
        {0, bytes({3, 3, 0})},
        {5, bytes({3, 3, 5})},
        {127, bytes({3, 3, 127})},
        {128, bytes({3, 3, 128, 1})},
        {300, bytes({3, 3, 172, 2})},
        {1ull << 35, bytes({3, 3, 128, 128, 128, 128, 128, 1})},
        {~0ull, bytes({3, 3, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Writer w;
        start(w, true);
        write_stream(&w.out, 0); // an open block is closed first
        output_framing_write_block_header(&w.f, c.size);
        // The zero written first comes out as a finished block of size 1 (129, 0), ahead of the
        // new header.
        EXPECT_EQ(finish(w), bytes({3, 3, 129, 0, 0}) + c.header);
        writer = nullptr;
    }
    // Too little room left: the header starts the next buffer.
    Writer w;
    start(w, false);
    fill_until_free(w, 5);
    // This header takes 8 bytes and only 5 are free. It is not split: the first buffer goes out 5
    // bytes short and the whole header opens the second.
    output_framing_write_block_header(&w.f, 1ull << 35);
    finish(w);
    ASSERT_EQ(w.buffers.size(), 2u);
    EXPECT_EQ(w.buffers[0], std::string(OUTPUT_BUFFER_SIZE - 5, 'x'));
    EXPECT_EQ(w.buffers[1], bytes({3, 3, 128, 128, 128, 128, 128, 1}));
}

TEST_F(OutputFramingTest, KnowsWhenAMessageIsHalfWritten) {
    Writer w;
    start(w, true);
    EXPECT_FALSE(output_framing_is_message_open(&w.f));
    // This byte does not pass through w_write, so the open state cannot depend on the write hook
    // alone.
    write_stream(&w.out, 'R'); // straight into the window
    EXPECT_TRUE(output_framing_is_message_open(&w.f));
    write_stream(&w.out, 0);
    write_stream(&w.out, EOM);
    EXPECT_FALSE(output_framing_is_message_open(&w.f));
    // A message cut by a flush is still open in the next buffer.
    write_stream(&w.out, 'E');
    // The flush empties the window, so the open state has to be kept elsewhere to survive it.
    output_framing_flush(&w.f);
    EXPECT_TRUE(output_framing_is_message_open(&w.f));
    write_stream(&w.out, EOM);
    EXPECT_FALSE(output_framing_is_message_open(&w.f));
    // The opposite case: flushing a finished message must not make it look open again.
    output_framing_flush(&w.f);
    EXPECT_FALSE(output_framing_is_message_open(&w.f));
}

// ---- Output queue ----

struct QueueLog {
    std::vector<OutputBuffer*> posted; // buffers handed to the transport, in order
    // Copied at the time of posting, because buf_pos moves on as parts of a buffer are written.
    std::vector<size_t> positions;     // their buf_pos when handed over
};

QueueLog* qlog = nullptr;

// Only records the buffer. No write takes place, so a test plays the transport itself by calling
// output_queue_done.
void q_post(OutputBuffer* bf) {
    qlog->posted.push_back(bf);
    qlog->positions.push_back(bf->buf_pos);
}

// len must not exceed the buffer's capacity, as memset does not check it. The tests hand the
// result to a queue and do not free it afterwards; the pool test is the exception.
OutputBuffer* filled(size_t len, char ch) {
    OutputBuffer* bf = output_queue_alloc_obuf();
    std::memset(bf->buf, ch, len);
    bf->buf_len = len;
    return bf;
}

size_t queued(OutputQueue* q) {
    size_t n = 0;
    // The list is circular with q->queue as its head, which belongs to no buffer; arriving back at
    // it ends the count.
    for (LINK* l = q->queue.next; l != &q->queue; l = l->next) n++;
    return n;
}

// i must be below queued(q). Otherwise the walk reaches the list head, and the conversion below
// would turn that into a pointer to a buffer that does not exist. The tests check the count first.
OutputBuffer* nth(OutputQueue* q, size_t i) {
    LINK* l = q->queue.next;
    while (i-- > 0) l = l->next;
    return VYR_CONTAINER_OF(l, OutputBuffer, link);
}

class OutputQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        qlog = &log;
        // Must be set before the first add, since adding to an empty queue posts at once.
        q.post_io_request = q_post;
    }
    void TearDown() override { qlog = nullptr; }
    QueueLog log;
    OutputQueue q;
};

TEST_F(OutputQueueTest, FirstBufferIsPostedOthersWait) {
    OutputBuffer* a = filled(1000, 'a');
    output_queue_add_obuf(&q, a);
    ASSERT_EQ(log.posted.size(), 1u);
    EXPECT_EQ(log.posted[0], a);
    EXPECT_EQ(a->queue, &q);
    // With only the head queued a new buffer is not merged into it.
    output_queue_add_obuf(&q, filled(100, 'b'));
    // Room is not what keeps them apart, as 1000 + 100 bytes would fit. The head has already been
    // handed to the transport, so its contents have to stay as posted.
    EXPECT_EQ(queued(&q), 2u);
    EXPECT_EQ(log.posted.size(), 1u);
}

TEST_F(OutputQueueTest, TailWithRoomAbsorbsNewBuffers) {
    struct Case {
        const char* name;
        size_t tail; // bytes in the tail before
        size_t add;  // bytes of the new buffer
        bool merged;
    };
    // A buffer holds 4096 bytes, so 3096 + 1000 just fits and 3097 + 1000 is one too many. A
    // buffer that does not fit is queued whole; no part of it goes into the tail.
    const Case cases[] = {
        {"100 bytes into a tail with room", 1000, 100, true},
        {"exactly the room left", 3096, 1000, true},
        {"one byte too many", 3097, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputQueue queue;
        queue.post_io_request = q_post;
        // The head is posted and takes no merges, so a second buffer is needed to serve as the
        // tail.
        output_queue_add_obuf(&queue, filled(4096, 'h'));
        output_queue_add_obuf(&queue, filled(c.tail, 't'));
        output_queue_add_obuf(&queue, filled(c.add, 'n'));
        if (c.merged) {
            ASSERT_EQ(queued(&queue), 2u);
            OutputBuffer* tail = nth(&queue, 1);
            EXPECT_EQ(tail->buf_len, c.tail + c.add);
            // Checks both sides of the seam: the old bytes are untouched and the new ones start
            // directly behind them.
            EXPECT_EQ(tail->buf[c.tail - 1], 't');
            EXPECT_EQ(tail->buf[c.tail], 'n');
        } else {
            ASSERT_EQ(queued(&queue), 3u);
            EXPECT_EQ(nth(&queue, 2)->buf_len, c.add);
        }
    }
}

TEST_F(OutputQueueTest, AddCopiesIntoTailThenNewBuffers) {
    struct Case {
        const char* name;
        size_t before;            // buffers already queued (each 4096 bytes but the last: 4000)
        size_t size;              // bytes added
        std::vector<size_t> lens; // buffer lengths afterwards
        size_t posts;             // buffers posted in all
    };
    // Unlike output_queue_add_obuf, output_queue_add splits its data. In the last case the tail of
    // 4000 bytes takes 96 and the other 104 go into a new buffer. In the case before it the head
    // also has 96 bytes free but is left alone. Only the head is ever posted, hence one post in
    // each case.
    const Case cases[] = {
        {"empty queue, small", 0, 10, {10}, 1},
        {"empty queue, three buffers' worth", 0, 9000, {4096, 4096, 808}, 1},
        {"head only: no merge", 1, 50, {4000, 50}, 1},
        {"tail filled up first", 2, 200, {4096, 4096, 104}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a log of its own so that posts count from zero.
        QueueLog l;
        qlog = &l;
        OutputQueue queue;
        queue.post_io_request = q_post;
        for (size_t i = 0; i < c.before; i++)
            output_queue_add_obuf(&queue, filled(i + 1 == c.before ? 4000 : 4096, 'o'));
        std::string data(c.size, 'd');
        output_queue_add(&queue, data.data(), data.size());
        ASSERT_EQ(queued(&queue), c.lens.size());
        for (size_t i = 0; i < c.lens.size(); i++) EXPECT_EQ(nth(&queue, i)->buf_len, c.lens[i]) << "buffer " << i;
        EXPECT_EQ(l.posted.size(), c.posts);
    }
    // The last case's log is gone by now, so the pointer goes back to the fixture's.
    qlog = &log;
}

TEST_F(OutputQueueTest, DonePostsTheRestThenTheNext) {
    OutputBuffer* a = filled(1000, 'a');
    OutputBuffer* b = filled(500, 'b');
    output_queue_add_obuf(&q, a);
    output_queue_add_obuf(&q, b);
    // The arguments are the error and the bytes written. After 300 of 1000 bytes the same buffer
    // is posted again from position 300; the other 700 complete it, and only then does b go out,
    // from position 0.
    output_queue_done(&q, 0, 300);
    ASSERT_EQ(log.posted.size(), 2u);
    EXPECT_EQ(log.posted[1], a);
    EXPECT_EQ(log.positions[1], 300u);
    output_queue_done(&q, 0, 700);
    ASSERT_EQ(log.posted.size(), 3u);
    EXPECT_EQ(log.posted[2], b);
    EXPECT_EQ(log.positions[2], 0u);
    output_queue_done(&q, 0, 500);
    EXPECT_TRUE(list_is_empty(&q.queue));
    EXPECT_EQ(log.posted.size(), 3u);
}

TEST_F(OutputQueueTest, WriteErrorStopsTheQueueForGood) {
    output_queue_add_obuf(&q, filled(1000, 'a'));
    output_queue_add_obuf(&q, filled(1000, 'b'));
    // An error drops the queued buffers, the head included, and stays in q.error. Later adds are
    // then swallowed without queueing or posting, so the post count remains at the one from the
    // first add.
    output_queue_done(&q, EPIPE, 0);
    EXPECT_EQ(q.error, EPIPE);
    EXPECT_TRUE(list_is_empty(&q.queue));
    std::string more(5000, 'm');
    output_queue_add(&q, more.data(), more.size());
    output_queue_add_obuf(&q, filled(10, 'c'));
    EXPECT_TRUE(list_is_empty(&q.queue));
    EXPECT_EQ(log.posted.size(), 1u);
}

TEST_F(OutputQueueTest, PoolRecyclesBuffersReset) {
    OutputBuffer* a = filled(1234, 'a');
    // Dirties the fields by hand, although the buffer was never queued, so that a missing reset
    // would show after reuse.
    a->buf_pos = 99;
    a->queue = &q;
    output_queue_free_obuf(a);
    OutputBuffer* b = output_queue_alloc_obuf();
    // Holds because nothing else uses the pool in between: the buffer freed last is the first one
    // given out again.
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->buf_len, 0u);
    EXPECT_EQ(b->buf_pos, 0u);
    EXPECT_EQ(b->queue, nullptr);
    output_queue_free_obuf(b);
}

// ---- Round trip ----

struct Reader {
    InputStream inp{};
    InputBuf ib;
    std::string wire;
    size_t pos = 0;
    // True from r_post until the read is completed; `where` and `size` describe a usable target
    // only during that time.
    bool posted = false;
    unsigned char* where = nullptr;
    size_t size = 0;
    std::mt19937* rng = nullptr;
};

Reader* reader = nullptr;

// Takes a byte from the window while there is one. Otherwise ibuf_get_more refills or decodes; its
// second argument is 0 to consume the value and 1 to leave it for the next read, as r_peek does.
int r_read(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur++;
    return ibuf_get_more(&reader->ib, 0);
}
int r_peek(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur;
    return ibuf_get_more(&reader->ib, 1);
}
// Only notes the request. The bytes come later from r_deliver, so ibuf_read_done is not called
// from inside the call that posts the read.
void r_post(InputBuf*, unsigned char* where, size_t size) {
    reader->posted = true;
    reader->where = where;
    reader->size = size;
}
void r_trigger(InputBuf* ib) {
    // Moves on from idle only, so that input arriving while a message is being handled does not
    // disturb that state.
    if (ib->handling_msg == HandleMsgIdle)
        ib->handling_msg = HandleMsgTriggered;
}
// Completes the pending read with the next piece of the wire. Returns false if no read is pending
// or the wire is used up.
bool r_deliver() {
    Reader* r = reader;
    if (!r->posted || r->pos == r->wire.size())
        return false;
    // Pieces of 1 to 64 bytes cut escapes, size bytes and blocks at arbitrary places, so the
    // decoder has to resume from the middle of each.
    size_t n = std::uniform_int_distribution<size_t>(1, 64)(*r->rng);
    if (n > r->size)
        n = r->size;
    if (n > r->wire.size() - r->pos)
        n = r->wire.size() - r->pos;
    std::memcpy(r->where, r->wire.data() + r->pos, n);
    r->pos += n;
    // Cleared before the completion call, which may post the next read through r_post; clearing it
    // afterwards would lose that request.
    r->posted = false;
    ibuf_read_done(&r->ib, n);
    return true;
}
// Called when the decoder cannot go on without more bytes. If none can be delivered, the read
// completes with zero bytes, as at end of input, instead of waiting for data that will not come.
void r_wait(InputBuf*) {
    if (!r_deliver()) {
        reader->posted = false;
        ibuf_read_done(&reader->ib, 0);
    }
}

TEST_F(OutputFramingTest, RandomMessagesSurviveEncodeAndDecode) {
    // The fixed seed makes a failing round repeatable, at least with the same standard library, as
    // the distributions may give other values in another one. The reader draws its piece sizes
    // from the same generator.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool zero_copy = round % 2 == 1;
        std::vector<std::vector<int>> sent;
        Writer w;
        start(w, zero_copy);
        int messages = std::uniform_int_distribution<int>(1, 30)(rng);
        for (int m = 0; m < messages; m++) {
            std::vector<int> msg;
            int len = std::uniform_int_distribution<int>(0, 3000)(rng);
            // len is a lower bound: a block write may take the message past it by up to 199 bytes,
            // and a length of 0 leaves just the marker.
            while (static_cast<int>(msg.size()) < len) {
                if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) {
                    // A block write of some bytes.
                    std::string blk;
                    int n = std::uniform_int_distribution<int>(0, 200)(rng);
                    // Values 0 to 5 keep the escape byte and its neighbours frequent, so the block
                    // path meets them all the time.
                    for (int i = 0; i < n; i++) blk += static_cast<char>(std::uniform_int_distribution<int>(0, 5)(rng));
                    write_block_stream(&w.out, blk.data(), blk.size());
                    for (unsigned char ch : blk) msg.push_back(ch);
                    continue;
                }
                // One byte in four is drawn from 0 to 3 alone, the values with special handling;
                // the rest cover the whole byte range.
                int b = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                            ? std::uniform_int_distribution<int>(0, 3)(rng)
                            : std::uniform_int_distribution<int>(0, 255)(rng);
                write_stream(&w.out, b);
                msg.push_back(b);
            }
            write_stream(&w.out, EOM);
            // The marker is stored as well, because the reading loop below also keeps the value
            // that ends a message.
            msg.push_back(EOM);
            sent.push_back(msg);
        }
        Reader r;
        r.wire = finish(w);
        r.rng = &rng;
        reader = &r;
        ibuf_init(&r.ib, &r.inp);
        r.inp.read = r_read;
        r.inp.peek = r_peek;
        r.ib.post_read = r_post;
        r.ib.wait_read = r_wait;
        r.ib.trigger_message = r_trigger;
        // Asks for the first read, so the hooks and `reader` must be in place by now.
        ibuf_trigger_read(&r.ib);
        std::vector<std::vector<int>> got;
        // The bound turns a decoder that makes no progress into a failed comparison instead of a
        // hang.
        for (int guard = 0; guard < 1000000 && got.size() < sent.size(); guard++) {
            if (r.ib.handling_msg == HandleMsgTriggered && ibuf_start_message(&r.ib) == 1) {
                std::vector<int> msg;
                // About a third of the messages are read with a peek before every value, which
                // must not change what the read then returns.
                bool peek = guard % 3 == 0;
                for (;;) {
                    if (peek)
                        peek_stream(&r.inp);
                    int v = read_stream(&r.inp);
                    msg.push_back(v);
                    if (v < 0)
                        break;
                }
                got.push_back(msg);
                // Checks for another message before delivering more, since the bytes already
                // received may hold one.
                continue;
            }
            if (!r_deliver())
                break;
        }
        EXPECT_EQ(got, sent);
        // Confirms that the input never ended in the middle of a message.
        EXPECT_EQ(r.ib.eof_invalid, 0);
        reader = nullptr;
        writer = nullptr;
    }
}

} // namespace
