// The sending half of the stream framing: the escape-framing writer and the
// queue of output buffers with its pool.
#include "framework/outputbuf.h"

#include <cstring>
#include <type_traits>

#include "framework/config.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"

static_assert(std::is_trivially_copyable_v<OutputFraming>);

namespace {

constexpr unsigned char kEsc = STREAM_ESC;
constexpr unsigned char kCodeData = 0;
constexpr unsigned char kCodeEom = 1;
constexpr unsigned char kCodeEos = 2;
constexpr unsigned char kCodeBlock = 3;

// A byte 0..3 opens (or joins) a binary block only while more than this many
// bytes are free, so a block is never opened just before the buffer ends.
constexpr size_t kBlockMinRoom = 32;
// 3, 3 and the two size bytes of a block opened by the writer.
constexpr size_t kBlockHeaderSize = 4;
// 3, 3 and at most ten 7-bit groups for a 64-bit size.
constexpr size_t kLongHeaderMax = 12;

constexpr unsigned kPoolMax = 32;

LINK pool = {&pool, &pool}; // free buffers for reuse
unsigned pool_cnt = 0;      // buffers in `pool`

OutputBuffer* link_to_obuf(LINK* l) { return VYR_CONTAINER_OF(l, OutputBuffer, link); }

size_t room(const OutputStream* out) { return static_cast<size_t>(out->end - out->cur); }

// Makes room for `n` bytes (at most a whole buffer) by flushing when needed.
void ensure_room(OutputFraming* f, size_t n) {
    if (room(f->out) >= n)
        return;
    output_framing_flush(f);
    VYR_ASSERT(room(f->out) >= n);
}

void put_escape(OutputFraming* f, unsigned char code) {
    ensure_room(f, 2);
    OutputStream* out = f->out;
    *out->cur++ = kEsc;
    *out->cur++ = code;
}

// With two or more buffers queued the head is being written and the tail is
// not, so the tail may still take bytes.
bool tail_is_open(const OutputQueue* q) { return !list_is_empty(&q->queue) && q->queue.next != q->queue.prev; }

OutputBuffer* queue_head(OutputQueue* q) { return link_to_obuf(q->queue.next); }
OutputBuffer* queue_tail(OutputQueue* q) { return link_to_obuf(q->queue.prev); }

void append_buffer(OutputQueue* q, OutputBuffer* bf) {
    bf->queue = q;
    bool was_empty = list_is_empty(&q->queue);
    list_add_last(&bf->link, &q->queue);
    if (was_empty)
        q->post_io_request(bf);
}

} // namespace

// ---- Framing writer ----

void output_framing_init(OutputFraming* f, OutputStream* out, void (*flush)(OutputFraming* f)) {
    f->out = out;
    f->bin_block = nullptr;
    f->msg_end = out->cur;
    f->msg_continued = 0;
    f->flush = flush;
}

void output_framing_close_block(OutputFraming* f) {
    unsigned char* hdr = f->bin_block;
    if (hdr == nullptr)
        return;
    f->bin_block = nullptr;
    OutputStream* out = f->out;
    size_t size = static_cast<size_t>(out->cur - (hdr + kBlockHeaderSize));
    if (size == 0) {
        out->cur = hdr;
        return;
    }
    // A block lies within one buffer, so two groups always hold its size.
    VYR_ASSERT(size < 128 * 128);
    hdr[2] = static_cast<unsigned char>(size % 128 + 128);
    hdr[3] = static_cast<unsigned char>(size / 128);
}

void output_framing_flush(OutputFraming* f) {
    output_framing_close_block(f);
    if (output_framing_is_message_open(f))
        f->msg_continued = 1;
    f->flush(f);
    f->msg_end = f->out->cur;
}

bool output_framing_is_message_open(const OutputFraming* f) {
    return f->msg_continued != 0 || f->out->cur != f->msg_end;
}

void output_framing_write(OutputFraming* f, int byte) {
    OutputStream* out = f->out;
    if (byte == MARKER_EOM || byte == MARKER_EOS) {
        output_framing_close_block(f);
        put_escape(f, byte == MARKER_EOM ? kCodeEom : kCodeEos);
        f->msg_end = out->cur;
        f->msg_continued = 0;
        return;
    }
    VYR_ASSERT(byte >= 0 && byte <= 255);
    if (byte < 0 || byte > 255)
        return;
    unsigned char b = static_cast<unsigned char>(byte);
    if (b > kEsc) {
        // Normally only a full window sends such a byte here; inside an open
        // block it is raw like any other.
        ensure_room(f, 1);
        *out->cur++ = b;
        return;
    }
    if (out->supports_zero_copy) {
        if (room(out) > kBlockMinRoom) {
            if (f->bin_block == nullptr) {
                f->bin_block = out->cur;
                out->cur[0] = kEsc;
                out->cur[1] = kCodeBlock;
                out->cur[2] = 0;
                out->cur[3] = 0;
                out->cur += kBlockHeaderSize;
            }
            *out->cur++ = b;
            return;
        }
        output_framing_close_block(f);
    }
    if (b == kEsc) {
        put_escape(f, kCodeData);
        return;
    }
    ensure_room(f, 1);
    *out->cur++ = b;
}

void output_framing_write_block(OutputFraming* f, const char* bytes, size_t size) {
    OutputStream* out = f->out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    while (size > 0) {
        size_t n = room(out);
        if (n > size)
            n = size;
        if (f->bin_block == nullptr) {
            // Outside a block every byte but the escape byte stands for itself.
            const void* esc = n > 0 ? std::memchr(p, kEsc, n) : nullptr;
            if (esc != nullptr)
                n = static_cast<size_t>(static_cast<const unsigned char*>(esc) - p);
        }
        if (n > 0) {
            std::memcpy(out->cur, p, n);
            out->cur += n;
            p += n;
            size -= n;
            continue;
        }
        // An escape byte, or a byte that meets a full window.
        output_framing_write(f, *p++);
        size--;
    }
}

void output_framing_write_block_header(OutputFraming* f, size_t size) {
    output_framing_close_block(f);
    ensure_room(f, kLongHeaderMax);
    OutputStream* out = f->out;
    *out->cur++ = kEsc;
    *out->cur++ = kCodeBlock;
    do {
        unsigned char g = static_cast<unsigned char>(size & 0x7f);
        size >>= 7;
        if (size != 0)
            g |= 0x80;
        *out->cur++ = g;
    } while (size != 0);
}

// ---- Output queue ----

void output_queue_ini(OutputQueue* q) {
    q->error = 0;
    list_init(&q->queue);
}

OutputBuffer* output_queue_alloc_obuf() {
    VYR_ASSERT(is_dispatch_thread());
    if (list_is_empty(&pool))
        return static_cast<OutputBuffer*>(loc_alloc_zero(sizeof(OutputBuffer)));
    LINK* l = pool.next;
    list_remove(l);
    pool_cnt--;
    OutputBuffer* bf = link_to_obuf(l);
    bf->queue = nullptr;
    bf->buf_len = 0;
    bf->buf_pos = 0;
    return bf;
}

void output_queue_free_obuf(OutputBuffer* bf) {
    VYR_ASSERT(is_dispatch_thread());
    if (pool_cnt >= kPoolMax) {
        loc_free(bf);
        return;
    }
    bf->queue = nullptr;
    // Last in, first out: the buffer most recently used is the warmest.
    list_add_first(&bf->link, &pool);
    pool_cnt++;
}

void output_queue_add_obuf(OutputQueue* q, OutputBuffer* bf) {
    VYR_ASSERT(bf->buf_pos <= bf->buf_len && bf->buf_len <= OUTPUT_BUFFER_SIZE);
    if (q->error != 0) {
        output_queue_free_obuf(bf);
        return;
    }
    size_t len = bf->buf_len - bf->buf_pos;
    if (tail_is_open(q)) {
        OutputBuffer* tail = queue_tail(q);
        if (OUTPUT_BUFFER_SIZE - tail->buf_len >= len) {
            std::memcpy(tail->buf + tail->buf_len, bf->buf + bf->buf_pos, len);
            tail->buf_len += len;
            output_queue_free_obuf(bf);
            return;
        }
    }
    append_buffer(q, bf);
}

void output_queue_add(OutputQueue* q, const void* buf, size_t size) {
    if (q->error != 0)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    if (size > 0 && tail_is_open(q)) {
        OutputBuffer* tail = queue_tail(q);
        size_t n = OUTPUT_BUFFER_SIZE - tail->buf_len;
        if (n > size)
            n = size;
        std::memcpy(tail->buf + tail->buf_len, p, n);
        tail->buf_len += n;
        p += n;
        size -= n;
    }
    while (size > 0) {
        OutputBuffer* bf = output_queue_alloc_obuf();
        size_t n = size < OUTPUT_BUFFER_SIZE ? size : OUTPUT_BUFFER_SIZE;
        std::memcpy(bf->buf, p, n);
        bf->buf_len = n;
        p += n;
        size -= n;
        append_buffer(q, bf);
    }
}

void output_queue_done(OutputQueue* q, int error, size_t size) {
    VYR_ASSERT(!list_is_empty(&q->queue));
    if (list_is_empty(&q->queue))
        return;
    if (error != 0) {
        q->error = error;
        trace(LOG_PROTOCOL, "Can't write() on output queue %#lx: %s",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(q)), errno_to_str(error));
        output_queue_clear(q);
        return;
    }
    OutputBuffer* head = queue_head(q);
    size_t left = head->buf_len - head->buf_pos;
    VYR_ASSERT(size <= left);
    head->buf_pos += size < left ? size : left;
    if (head->buf_pos >= head->buf_len) {
        list_remove(&head->link);
        output_queue_free_obuf(head);
    }
    if (!list_is_empty(&q->queue))
        q->post_io_request(queue_head(q));
}

size_t output_queue_drop_waiting(OutputQueue* q) {
    size_t dropped = 0;
    while (!list_is_empty(&q->queue) && q->queue.prev != q->queue.next) {
        LINK* l = q->queue.prev;
        OutputBuffer* bf = link_to_obuf(l);
        dropped += bf->buf_len - bf->buf_pos;
        list_remove(l);
        output_queue_free_obuf(bf);
    }
    return dropped;
}

void output_queue_clear(OutputQueue* q) {
    while (!list_is_empty(&q->queue)) {
        LINK* l = q->queue.next;
        list_remove(l);
        output_queue_free_obuf(link_to_obuf(l));
    }
}
