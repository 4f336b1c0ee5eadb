// Byte streams: text writers over the stream window, and the byte-array and
// forwarding streams.
#include "framework/streams.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "framework/myalloc.h"

// Copies a text into the window in runs; the escape byte and the byte that
// meets a full window go through `write`, after which the window may be new.
static void write_text_windowed(OutputStream* out, const char* str, size_t len) {
    const char* p = str;
    const char* e = str + len;
    while (p < e) {
        size_t room = static_cast<size_t>(out->end - out->cur);
        size_t n = static_cast<size_t>(e - p);
        if (n > room)
            n = room;
        // The search covers only the bytes that fit the window. With a full window n is 0, no
        // search is made, and control falls through to `write` below.
        const void* esc = n > 0 ? std::memchr(p, STREAM_ESC, n) : nullptr;
        if (esc != nullptr)
            n = static_cast<size_t>(static_cast<const char*>(esc) - p);
        if (n > 0) {
            std::memcpy(out->cur, p, n);
            out->cur += n;
            p += n;
            if (p == e)
                break;
        }
        // Either the window is full or *p is the escape byte. The cast keeps bytes from 128 up
        // positive; a signed char 0xFF would otherwise arrive as -1, which is MARKER_EOM.
        out->write(out, static_cast<unsigned char>(*p++));
    }
}

void write_string(OutputStream* out, const char* str) {
    size_t len = std::strlen(str);
    // Without a window the run copier would find no room and call `write` once per byte, so the
    // text goes out as a single block.
    if (out->cur == nullptr) {
        out->write_block(out, str, len);
        return;
    }
    write_text_windowed(out, str, len);
}

void write_stringz(OutputStream* out, const char* str) {
    // The extra byte makes the terminating zero part of the copied run.
    size_t len = std::strlen(str) + 1;
    if (out->cur == nullptr) {
        out->write_block(out, str, len);
        return;
    }
    write_text_windowed(out, str, len);
}

// ---- Byte-array output ----

static ByteArrayOutputStream* bao_of(OutputStream* out) { return reinterpret_cast<ByteArrayOutputStream*>(out); }

// Makes room for `need` more bytes: the inline bytes move to a heap block of
// twice their count at the 257th byte, and the heap block doubles when full.
static void bao_reserve(ByteArrayOutputStream* b, size_t need) {
    size_t want = b->pos + need;
    if (b->mem == nullptr) {
        if (want <= sizeof(b->buf))
            return;
        // Inline, pos is at most 256, so the starting size is always 512. With pos 10 and need
        // 2000, want is 2010 and max grows 512, 1024, 2048.
        size_t max = b->pos * 2;
        if (max < sizeof(b->buf) * 2)
            max = sizeof(b->buf) * 2;
        while (max < want) max *= 2;
        b->mem = static_cast<char*>(loc_alloc(max));
        std::memcpy(b->mem, b->buf, b->pos);
        b->max = max;
        return;
    }
    if (want <= b->max)
        return;
    size_t max = b->max;
    while (max < want) max *= 2;
    // The block may move here, so writers must choose their data pointer after reserving, not
    // before.
    b->mem = static_cast<char*>(loc_realloc(b->mem, max));
    b->max = max;
}

static void bao_write(OutputStream* out, int byte) {
    ByteArrayOutputStream* b = bao_of(out);
    bao_reserve(b, 1);
    char* data = b->mem != nullptr ? b->mem : b->buf;
    // Only the low eight bits are stored, so a marker becomes an ordinary byte: MARKER_EOM (-1) is
    // kept as 255.
    data[b->pos++] = static_cast<char>(byte & 0xff);
}

static void bao_write_block(OutputStream* out, const char* bytes, size_t size) {
    if (size == 0)
        return;
    ByteArrayOutputStream* b = bao_of(out);
    bao_reserve(b, size);
    char* data = b->mem != nullptr ? b->mem : b->buf;
    std::memcpy(data + b->pos, bytes, size);
    b->pos += size;
}

ssize_t read_file_block(int fd, void* buf, size_t size, int64_t* offset) {
    ssize_t rd;
    do {
        // pread leaves the descriptor's own position alone, so with an offset the caller's
        // variable is the only record of progress.
        rd = offset != nullptr ? pread(fd, buf, size, static_cast<off_t>(*offset)) : read(fd, buf, size);
    } while (rd < 0 && errno == EINTR);
    // Advances by the count actually read, which may be less than `size`; end of file and errors
    // leave the offset unchanged.
    if (rd > 0 && offset != nullptr)
        *offset += rd;
    return rd;
}

ssize_t splice_block_by_copy(OutputStream* out, int fd, size_t size, int64_t* offset, char* buf, size_t buf_size) {
    if (size == 0)
        return 0;
    // One call moves at most one buffer, so a caller with more to move must call again: 10000
    // bytes through a 4096-byte buffer take at least three calls.
    ssize_t rd = read_file_block(fd, buf, size < buf_size ? size : buf_size, offset);
    if (rd > 0)
        out->write_block(out, buf, static_cast<size_t>(rd));
    return rd;
}

// Memory has no kernel path for file data: the bytes are read and stored,
// at most 4096 per call, as a transport without splicing does.
static ssize_t bao_splice_block(OutputStream* out, int fd, size_t size, int64_t* offset) {
    char tmp[4096];
    return splice_block_by_copy(out, fd, size, offset, tmp, sizeof(tmp));
}

OutputStream* create_byte_array_output_stream(ByteArrayOutputStream* buf) {
    // Null cur and end keep write_stream off its inline path. A heap buffer still held by the
    // record would be lost here, so take its data first.
    std::memset(buf, 0, sizeof(*buf));
    buf->out.write = bao_write;
    buf->out.write_block = bao_write_block;
    buf->out.splice_block = bao_splice_block;
    return &buf->out;
}

void get_byte_array_output_stream_data(ByteArrayOutputStream* buf, char** data, size_t* size) {
    char* mem = buf->mem;
    // Inline bytes are copied to the heap so that the caller can free the result the same way in
    // both cases.
    if (mem == nullptr) {
        mem = static_cast<char*>(loc_alloc(buf->pos));
        std::memcpy(mem, buf->buf, buf->pos);
    }
    if (size != nullptr)
        *size = buf->pos;
    if (data != nullptr) {
        *data = mem;
    } else {
        loc_free(mem);
    }
    // The block now belongs to the caller or is already freed; clearing the pointer sends the next
    // writes back to the inline bytes.
    buf->mem = nullptr;
    buf->max = 0;
    buf->pos = 0;
}

// ---- Byte-array input ----

static int bai_eos(InputStream*) { return MARKER_EOS; }

InputStream* create_byte_array_input_stream(ByteArrayInputStream* buf, const char* data, size_t size) {
    buf->buf = data;
    buf->inp.cur = reinterpret_cast<const unsigned char*>(data);
    buf->inp.end = buf->inp.cur + size;
    // One function serves both operations because they are reached only once the window is used
    // up, and it changes nothing, so the end can be read repeatedly.
    buf->inp.read = bai_eos;
    buf->inp.peek = bai_eos;
    return &buf->inp;
}

// ---- Forwarding input ----

static ForwardingInputStream* fwd_of(InputStream* inp) { return reinterpret_cast<ForwardingInputStream*>(inp); }

static int fwd_read(InputStream* inp) {
    ForwardingInputStream* f = fwd_of(inp);
    int ch = read_stream(f->inp);
    // End of stream is held back, so `out` stays open for whatever its owner writes next.
    if (ch != MARKER_EOS)
        write_stream(f->out, ch);
    return ch;
}

// Peeking copies nothing; the value reaches `out` once, when it is read.
static int fwd_peek(InputStream* inp) { return peek_stream(fwd_of(inp)->inp); }

InputStream* create_forwarding_input_stream(ForwardingInputStream* buf, InputStream* inp, OutputStream* out) {
    std::memset(&buf->fwd, 0, sizeof(buf->fwd));
    buf->fwd.read = fwd_read;
    buf->fwd.peek = fwd_peek;
    // Both streams are borrowed and must outlive this record.
    buf->inp = inp;
    buf->out = out;
    return &buf->fwd;
}
