// Fuzz target for the framing decoder. The first byte picks the size of the
// reads the scripted transport completes and how often the reader peeks; the
// rest is the raw byte stream a peer sends. Every message handled is read to
// its end; the decoded messages are then encoded again, in text and zero-copy
// mode, and must decode to the same values. Crashes, sanitizer reports, reads
// outside the ring, values that are neither bytes nor markers, and a round
// trip that changes a message are findings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/inputbuf.h"
#include "framework/outputbuf.h"
#include "framework/streams.h"
#include "tests/fuzz/fuzz_init.h"

namespace {

// A transport over a fixed byte string; the peer closes after the last byte.
struct Wire {
    InputStream inp{};
    InputBuf ib;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t chunk = 1;
    bool posted = false;
    bool closed = false;
    unsigned char* where = nullptr;
    size_t want = 0;
};

Wire* wire = nullptr;

void check_ring(const Wire* w) {
    const unsigned char* lo = w->ib.buf;
    const unsigned char* hi = w->ib.buf + w->ib.buf_size;
    if (w->inp.cur < lo || w->inp.cur > hi || w->inp.end < w->inp.cur || w->inp.end > hi)
        std::abort();
    if (w->ib.inp < lo || w->ib.inp >= hi)
        std::abort();
}

int w_read(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur++;
    return ibuf_get_more(&wire->ib, 0);
}

int w_peek(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur;
    return ibuf_get_more(&wire->ib, 1);
}

void w_post(InputBuf*, unsigned char* where, size_t size) {
    if (wire->posted)
        return;
    if (size == 0)
        std::abort();
    wire->posted = true;
    wire->where = where;
    wire->want = size;
}

void w_trigger(InputBuf* ib) {
    if (ib->handling_msg == HandleMsgIdle)
        ib->handling_msg = HandleMsgTriggered;
}

bool w_deliver() {
    Wire* w = wire;
    if (!w->posted || w->closed)
        return false;
    w->posted = false;
    if (w->pos == w->size) {
        w->closed = true;
        ibuf_read_done(&w->ib, 0);
        return true;
    }
    size_t n = w->want < w->chunk ? w->want : w->chunk;
    if (n > w->size - w->pos)
        n = w->size - w->pos;
    std::memcpy(w->where, w->data + w->pos, n);
    w->pos += n;
    ibuf_read_done(&w->ib, n);
    check_ring(w);
    return true;
}

void w_wait(InputBuf*) {
    if (!w_deliver())
        std::abort(); // a long message waits with no read pending
}

// Decodes a whole stream; the messages that ended with the end-of-message marker.
std::vector<std::vector<int>> decode(Wire& w, unsigned peek_every) {
    wire = &w;
    ibuf_init(&w.ib, &w.inp);
    w.inp.read = w_read;
    w.inp.peek = w_peek;
    w.ib.post_read = w_post;
    w.ib.wait_read = w_wait;
    w.ib.trigger_message = w_trigger;
    ibuf_trigger_read(&w.ib);
    std::vector<std::vector<int>> msgs;
    unsigned step = 0;
    for (;;) {
        if (w.ib.handling_msg == HandleMsgTriggered) {
            int r = ibuf_start_message(&w.ib);
            if (r < 0)
                break;
            if (r == 1) {
                std::vector<int> msg;
                for (size_t guard = 0;; guard++) {
                    if (guard > w.size + 2)
                        std::abort(); // more values than bytes received
                    if (peek_every != 0 && ++step % peek_every == 0) {
                        int p = peek_stream(&w.inp);
                        if (p < MARKER_EOS || p > 255)
                            std::abort();
                    }
                    int v = read_stream(&w.inp);
                    if (v < MARKER_EOS || v > 255)
                        std::abort();
                    check_ring(&w);
                    msg.push_back(v);
                    if (v < 0)
                        break;
                }
                // A message cut by the end of the stream ends the channel.
                if (msg.back() == MARKER_EOS)
                    break;
                msgs.push_back(msg);
                continue;
            }
        }
        if (!w_deliver())
            break;
    }
    wire = nullptr;
    return msgs;
}

// Encodes messages with the framing writer into one string.
struct Sink {
    OutputStream out{};
    OutputFraming f{};
    unsigned char buf[OUTPUT_BUFFER_SIZE];
    std::string bytes;
};

Sink* sink = nullptr;

void s_flush(OutputFraming*) {
    sink->bytes.append(reinterpret_cast<char*>(sink->buf), static_cast<size_t>(sink->out.cur - sink->buf));
    sink->out.cur = sink->buf;
}
void s_write(OutputStream*, int b) { output_framing_write(&sink->f, b); }
void s_block(OutputStream*, const char* p, size_t n) { output_framing_write_block(&sink->f, p, n); }

std::string encode(const std::vector<std::vector<int>>& msgs, bool zero_copy, bool blocks) {
    Sink s;
    sink = &s;
    s.out.supports_zero_copy = zero_copy ? 1 : 0;
    s.out.cur = s.buf;
    s.out.end = s.buf + sizeof(s.buf);
    s.out.write = s_write;
    s.out.write_block = s_block;
    output_framing_init(&s.f, &s.out, s_flush);
    for (const std::vector<int>& m : msgs) {
        if (blocks) {
            std::string body;
            for (size_t i = 0; i + 1 < m.size(); i++) body += static_cast<char>(m[i]);
            write_block_stream(&s.out, body.data(), body.size());
            write_stream(&s.out, MARKER_EOM);
        } else {
            for (int v : m) write_stream(&s.out, v);
        }
    }
    output_framing_flush(&s.f);
    sink = nullptr;
    return s.bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned sel = data[0];
    size_t chunk = (sel & 0x0f) == 0x0f ? 1u << 20 : (sel & 0x0f) + 1;
    unsigned peek_every = (sel >> 4) & 7;

    Wire w;
    w.data = data + 1;
    w.size = size - 1;
    w.chunk = chunk;
    std::vector<std::vector<int>> msgs = decode(w, peek_every);

    for (int mode = 0; mode < 3; mode++) {
        std::string again = encode(msgs, mode != 0, mode == 2);
        Wire w2;
        w2.data = reinterpret_cast<const uint8_t*>(again.data());
        w2.size = again.size();
        w2.chunk = chunk;
        if (decode(w2, peek_every) != msgs)
            std::abort();
        if (w2.ib.eof_invalid)
            std::abort();
    }
    return 0;
}
