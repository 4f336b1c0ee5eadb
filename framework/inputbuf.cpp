// The receiving half of the stream framing: the ring that a transport reads
// into, the arrival scan that counts complete messages, and the decoder that
// hands decoded bytes to the channel's input stream straight from the ring.
#include "framework/inputbuf.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "framework/config.h"
#include "framework/streams.h"
#include "framework/trace.h"

namespace {

constexpr size_t kInitialSize = 4096;
// A full ring of at most this size doubles; 4096 doubled up to this gives 16 MiB.
constexpr size_t kMaxGrowSize = 0xffffff;

// Reads of a spooling buffer take at most this much at a time, and spooled
// bytes move back into the ring in pieces of at least this size (or what is
// left), so that a reader taking a few bytes at a time costs no system call
// each.
constexpr size_t kSpoolChunk = 256 * 1024;

constexpr unsigned char kEsc = STREAM_ESC;
constexpr unsigned char kCodeData = 0;
constexpr unsigned char kCodeEom = 1;
constexpr unsigned char kCodeEos = 2;
constexpr unsigned char kCodeBlock = 3;

unsigned char* ring_end(InputBuf* ib) { return ib->buf + ib->buf_size; }

// The read position: the start of the stream's run.
unsigned char* read_pos(InputBuf* ib) { return const_cast<unsigned char*>(ib->stream->cur); }

void set_run(InputBuf* ib, unsigned char* from, unsigned char* to) {
    ib->stream->cur = from;
    ib->stream->end = to;
}

// Contiguous free space at `inp`. One byte always stays empty, so that a full
// ring differs from an empty one and every read is one contiguous piece.
size_t ring_room(InputBuf* ib);

size_t free_space(InputBuf* ib) {
    if (ib->eof)
        return 0;
    return ring_room(ib);
}

// The same, also after the end of the stream (spooled bytes still move back).
size_t ring_room(InputBuf* ib) {
    InputStream* s = ib->stream;
    if (s->cur == s->end && s->cur == ring_end(ib))
        set_run(ib, ib->buf, ib->buf);
    unsigned char* rd = read_pos(ib);
    if (ib->inp < rd)
        return static_cast<size_t>(rd - ib->inp) - 1;
    size_t n = static_cast<size_t>(ring_end(ib) - ib->inp);
    if (rd == ib->buf)
        n--;
    return n;
}

// Bytes received and not yet read.
size_t unread(InputBuf* ib) {
    unsigned char* rd = read_pos(ib);
    if (rd == ring_end(ib))
        rd = ib->buf;
    if (ib->inp >= rd)
        return static_cast<size_t>(ib->inp - rd);
    return static_cast<size_t>(ring_end(ib) - rd) + static_cast<size_t>(ib->inp - ib->buf);
}

// Adds one 7-bit group of a block size. False for a size that does not fit
// in 64 bits: a peer may send any number of groups.
bool add_size_group(int* mode, size_t* size, unsigned char b) {
    static_assert(sizeof(size_t) == sizeof(uint64_t));
    unsigned shift = 7u * static_cast<unsigned>(*mode - 1);
    uint64_t bits = b & 0x7fu;
    if (shift >= 64)
        return false;
    if (shift > 0 && (bits >> (64 - shift)) != 0)
        return false;
    *size |= static_cast<size_t>(bits << shift);
    if ((b & 0x80) != 0)
        (*mode)++;
    else
        *mode = 0;
    return true;
}

void count_message(InputBuf* ib) {
    ib->message_count++;
    ib->trigger_message(ib);
}

// The end of the stream is counted like a message, so that the channel learns of it.
void record_eof(InputBuf* ib) {
    if (ib->eof)
        return;
    ib->eof = 1;
    count_message(ib);
}

void invalid_escape(InputBuf* ib) {
    trace(LOG_ALWAYS, "Protocol: Invalid escape sequence");
    ib->eof_invalid = 1;
    record_eof(ib);
}

// Scans `len` newly received bytes at `p` (contiguous: reads never wrap).
void scan(InputBuf* ib, const unsigned char* p, size_t len) {
    const unsigned char* end = p + len;
    while (p < end && !ib->eof) {
        if (ib->inp_size_mode != 0) {
            if (!add_size_group(&ib->inp_size_mode, &ib->inp_data_size, *p)) {
                invalid_escape(ib);
                return;
            }
            p++;
            continue;
        }
        if (ib->inp_data_size > 0) {
            // Block data is raw; a block may span several reads.
            size_t n = static_cast<size_t>(end - p);
            if (n > ib->inp_data_size)
                n = ib->inp_data_size;
            ib->inp_data_size -= n;
            p += n;
            continue;
        }
        unsigned char b = *p++;
        if (!ib->inp_esc) {
            if (b == kEsc)
                ib->inp_esc = 1;
            continue;
        }
        ib->inp_esc = 0;
        switch (b) {
        case kCodeData:
            break;
        case kCodeEom:
            if (ib->long_msg) {
                // The long message was counted when it outgrew the ring.
                ib->long_msg = 0;
                VYR_ASSERT(ib->message_count == 1);
            } else {
                count_message(ib);
            }
            break;
        case kCodeEos:
            record_eof(ib);
            break;
        case kCodeBlock:
            ib->inp_size_mode = 1;
            ib->inp_data_size = 0;
            break;
        default:
            invalid_escape(ib);
            break;
        }
    }
}

// Doubles a full ring: the unread bytes move, in order, to the start of the new one.
void grow(InputBuf* ib) {
    size_t n = unread(ib);
    unsigned char* rd = read_pos(ib);
    if (rd == ring_end(ib))
        rd = ib->buf;
    size_t run = static_cast<size_t>(ib->stream->end - ib->stream->cur);
    size_t size = ib->buf_size * 2;
    unsigned char* nb = static_cast<unsigned char*>(loc_alloc(size));
    size_t first = static_cast<size_t>(ring_end(ib) - rd);
    if (first >= n) {
        std::memcpy(nb, rd, n);
    } else {
        std::memcpy(nb, rd, first);
        std::memcpy(nb + first, ib->buf, n - first);
    }
    loc_free(ib->buf);
    ib->buf = nb;
    ib->buf_size = size;
    ib->inp = nb + n;
    set_run(ib, nb, nb + run);
}

bool spooling(const InputBuf* ib) { return ib->spool_fd >= 0; }

void end_spool(InputBuf* ib) {
    if (ib->spool_fd >= 0)
        ::close(ib->spool_fd);
    ib->spool_fd = -1;
    ib->spool_size = 0;
    ib->spool_pos = 0;
}

// An unlinked file for the spool, or -1: in the temporary directory, else in
// memory outside the process's own pages.
int open_spool_file() {
    int fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = memfd_create("vyr-input-spool", MFD_CLOEXEC);
    return fd;
}

// A failure of the spool file ends the stream: its bytes cannot be had again.
void spool_failed(InputBuf* ib, const char* what, int error) {
    trace(LOG_ALWAYS, "Protocol: Cannot %s input spool: %s", what, std::strerror(error));
    ib->eof_invalid = 1;
    record_eof(ib);
}

// Moves spooled bytes back into the ring as far as there is room, then either
// leaves spooling (nothing spooled, room in the ring) or, while no complete
// message waits, posts the next read into the spool buffer.
void spool_pump(InputBuf* ib, bool ring_empty) {
    // Spooled bytes arrived before any end of the stream: the messages among
    // them are still read after a clean end.
    while (!ib->eof_invalid && ib->spool_pos < ib->spool_size) {
        size_t room = ring_room(ib);
        size_t left = ib->spool_size - ib->spool_pos;
        size_t want = left < room ? left : room;
        if (want == 0 || (!ring_empty && want < kSpoolChunk && want < left))
            break;
        ssize_t r = pread(ib->spool_fd, ib->inp, want, static_cast<off_t>(ib->spool_pos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            spool_failed(ib, "read", r < 0 ? errno : EIO);
            return;
        }
        ib->spool_pos += static_cast<size_t>(r);
        ib->inp += r;
        if (ib->inp == ring_end(ib))
            ib->inp = ib->buf;
        ring_empty = false;
    }
    if (ib->eof || ib->spool_reading)
        return;
    if (ib->spool_pos == ib->spool_size && free_space(ib) > 0) {
        end_spool(ib);
        ib->post_read(ib, ib->inp, free_space(ib));
        return;
    }
    if (ib->message_count > 0)
        return;
    ib->spool_reading = 1;
    ib->post_read(ib, ib->spool_buf, kSpoolChunk);
}

// Bytes read into the spool buffer: scanned, then appended to the spool.
void spool_read_done(InputBuf* ib, size_t len) {
    ib->spool_reading = 0;
    if (len == 0) {
        record_eof(ib);
        return;
    }
    scan(ib, ib->spool_buf, len);
    const unsigned char* p = ib->spool_buf;
    size_t left = len;
    while (left > 0) {
        ssize_t w = pwrite(ib->spool_fd, p, left, static_cast<off_t>(ib->spool_size));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (!ib->eof)
                spool_failed(ib, "write", w < 0 ? errno : ENOSPC);
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
        ib->spool_size += static_cast<size_t>(w);
    }
    if (!ib->eof && ib->spool_size - ib->spool_pos > IBUF_MAX_SPOOL) {
        trace(LOG_ALWAYS, "Protocol: Message too long");
        ib->eof_invalid = 1;
        record_eof(ib);
        return;
    }
    spool_pump(ib, false);
}

} // namespace

InputBuf::~InputBuf() {
    loc_free(buf);
    loc_free(spool_buf);
    if (spool_fd >= 0)
        ::close(spool_fd);
}

void ibuf_init(InputBuf* ib, InputStream* stream) {
    loc_free(ib->buf);
    ib->buf_size = kInitialSize;
    ib->buf = static_cast<unsigned char*>(loc_alloc(kInitialSize));
    ib->inp = ib->buf;
    ib->stream = stream;
    ibuf_flush(ib);
    ib->eof = 0;
    ib->eof_invalid = 0;
    ib->handling_msg = HandleMsgIdle;
}

void ibuf_trigger_read(InputBuf* ib) {
    if (spooling(ib)) {
        spool_pump(ib, false);
        return;
    }
    size_t n = free_space(ib);
    if (n > 0)
        ib->post_read(ib, ib->inp, n);
}

void ibuf_read_done(InputBuf* ib, size_t len) {
    VYR_ASSERT(!ib->eof);
    if (ib->eof)
        return;
    if (ib->spool_reading) {
        spool_read_done(ib, len);
        return;
    }
    if (len == 0) {
        record_eof(ib);
        return;
    }
    VYR_ASSERT(len <= free_space(ib));
    scan(ib, ib->inp, len);
    ib->inp += len;
    if (ib->inp == ring_end(ib))
        ib->inp = ib->buf;

    if (!ib->eof && free_space(ib) == 0 && ib->buf_size <= kMaxGrowSize)
        grow(ib);
    if (free_space(ib) > 0) {
        ib->post_read(ib, ib->inp, free_space(ib));
        return;
    }
    // Complete messages (or the end of the stream) wait: reading resumes as
    // the reader frees space.
    if (ib->message_count > 0)
        return;
    // Full at the largest size with no complete message. Spooling keeps the
    // reader free until the message is complete.
    if (ib->spool_enabled && !ib->eof) {
        int fd = open_spool_file();
        if (fd >= 0) {
            if (ib->spool_buf == nullptr)
                ib->spool_buf = static_cast<unsigned char*>(loc_alloc(kSpoolChunk));
            ib->spool_fd = fd;
            ib->spool_size = 0;
            ib->spool_pos = 0;
            spool_pump(ib, false);
            return;
        }
        trace(LOG_ALWAYS, "Protocol: Cannot open input spool: %s", std::strerror(errno));
    }
    // The message is handled while the rest of it arrives.
    ib->long_msg = 1;
    count_message(ib);
}

int ibuf_get_more(InputBuf* ib, int peeking) {
    // Reading outside a message (a handler that closed its channel reads on)
    // would take bytes of a message not yet counted.
    if (ib->handling_msg != HandleMsgActive || ib->message_count <= 0)
        return MARKER_EOS;

    unsigned char* p = read_pos(ib);
    for (;;) {
        if (p == ring_end(ib))
            p = ib->buf;
        if (p == ib->inp) {
            set_run(ib, p, p);
            // A counted message that is not all in the ring has the rest
            // of it in the spool.
            if (spooling(ib) && ib->spool_pos < ib->spool_size && !ib->eof_invalid) {
                spool_pump(ib, true);
                if (read_pos(ib) != ib->inp || ib->eof_invalid) {
                    p = read_pos(ib);
                    continue;
                }
                return MARKER_EOS;
            }
            // Only a long message can run out of received bytes.
            if (ib->eof || !ib->long_msg)
                return MARKER_EOS;
            ibuf_trigger_read(ib);
            ib->wait_read(ib);
            p = read_pos(ib);
            continue;
        }
        unsigned char b = *p;
        if (ib->out_size_mode != 0) {
            if (!add_size_group(&ib->out_size_mode, &ib->out_data_size, b)) {
                // Left in place, so that every further read ends here too.
                set_run(ib, p, p);
                ibuf_trigger_read(ib);
                return MARKER_EOS;
            }
            p++;
            continue;
        }
        if (ib->out_data_size > 0) {
            unsigned char* limit = ib->inp > p ? ib->inp : ring_end(ib);
            size_t n = static_cast<size_t>(limit - p);
            if (n > ib->out_data_size)
                n = ib->out_data_size;
            ib->out_data_size -= n;
            set_run(ib, peeking ? p : p + 1, p + n);
            ibuf_trigger_read(ib);
            return b;
        }
        if (ib->out_esc) {
            switch (b) {
            case kCodeEom:
                if (peeking) {
                    set_run(ib, p, p);
                    ibuf_trigger_read(ib);
                    return MARKER_EOM;
                }
                ib->out_esc = 0;
                set_run(ib, p + 1, p + 1);
                ib->message_count--;
                ib->handling_msg = HandleMsgIdle;
                ibuf_trigger_read(ib);
                if (ib->message_count > 0)
                    ib->trigger_message(ib);
                return MARKER_EOM;
            case kCodeData:
                if (!peeking) {
                    ib->out_esc = 0;
                    p++;
                }
                set_run(ib, p, p);
                ibuf_trigger_read(ib);
                return kEsc;
            case kCodeBlock:
                ib->out_esc = 0;
                ib->out_size_mode = 1;
                ib->out_data_size = 0;
                p++;
                continue;
            case kCodeEos:
            default:
                // The end of the stream (or an invalid code, taken as one)
                // stays in place: every further read ends there too.
                set_run(ib, p, p);
                ibuf_trigger_read(ib);
                return MARKER_EOS;
            }
        }
        if (b == kEsc) {
            ib->out_esc = 1;
            p++;
            continue;
        }
        // The plain bytes after this one are read straight from the ring.
        unsigned char* limit = ib->inp > p ? ib->inp : ring_end(ib);
        const void* esc = std::memchr(p + 1, kEsc, static_cast<size_t>(limit - (p + 1)));
        unsigned char* run_end = esc != nullptr ? static_cast<unsigned char*>(const_cast<void*>(esc)) : limit;
        set_run(ib, peeking ? p : p + 1, run_end);
        ibuf_trigger_read(ib);
        return b;
    }
}

int ibuf_start_message(InputBuf* ib) {
    VYR_ASSERT(ib->handling_msg == HandleMsgTriggered);
    // After a clean end of the stream the messages that arrived complete
    // before it are still handled; the end itself counts as the last one.
    if (ib->eof_invalid || (ib->eof && ib->message_count <= 1)) {
        ib->handling_msg = HandleMsgIdle;
        return -1;
    }
    if (ib->message_count <= 0) {
        ib->handling_msg = HandleMsgIdle;
        return 0;
    }
    ib->handling_msg = HandleMsgActive;
    return 1;
}

void ibuf_flush(InputBuf* ib) {
    end_spool(ib);
    set_run(ib, ib->inp, ib->inp);
    ib->message_count = 0;
    ib->long_msg = 0;
    ib->inp_esc = 0;
    ib->out_esc = 0;
    ib->out_size_mode = 0;
    ib->out_data_size = 0;
    ib->inp_size_mode = 0;
    ib->inp_data_size = 0;
}
