// Byte streams: small tables of operations with an inline buffer window, so a
// byte inside the window costs no call. Besides bytes 0..255 a stream carries
// two markers, end of message and end of stream. Memory-backed and forwarding
// streams live here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Marker values next to the bytes 0..255.
#define MARKER_EOM (-1) // end of message
#define MARKER_EOS (-2) // end of stream: nothing follows on this stream
// The framing's escape byte; a window never holds it raw.
#define STREAM_ESC 3

struct InputStream {
    const unsigned char* cur;      // next byte available without a call
    const unsigned char* end;      // end of that window
    int (*read)(InputStream* inp); // next value, consuming it; called with an empty window
    int (*peek)(InputStream* inp); // next value, not consumed; called with an empty window
};

struct OutputStream {
    int supports_zero_copy; // non-zero: raw binary blocks may be written (JSON binary as "(N)" + block)
    unsigned char* cur;     // free buffer space; null for streams without a window
    unsigned char* end;     // end of that space
    void (*write)(OutputStream* out, int byte);                             // one byte or a marker
    void (*write_block)(OutputStream* out, const char* bytes, size_t size); // a block of bytes
    // Moves up to `size` bytes from `fd` (at *offset, advanced, or the file
    // position when null); returns the count moved, 0 at end of file, -1 with errno.
    ssize_t (*splice_block)(OutputStream* out, int fd, size_t size, int64_t* offset);
};

// Next value: the byte at `cur` when the window is not empty, else the stream's `read`.
inline int read_stream(InputStream* inp) {
    if (inp->cur < inp->end)
        return *inp->cur++;
    return inp->read(inp);
}

// Next value without consuming it.
inline int peek_stream(InputStream* inp) {
    if (inp->cur < inp->end)
        return *inp->cur;
    return inp->peek(inp);
}

// A byte 4..255 goes straight into the window when there is room; the bytes
// 0..3 (which the framing treats specially), markers, and a byte that finds
// the window full go through `write`.
inline void write_stream(OutputStream* out, int byte) {
    if (static_cast<unsigned>(byte - (STREAM_ESC + 1)) < 256u - (STREAM_ESC + 1) && out->cur < out->end) {
        *out->cur++ = static_cast<unsigned char>(byte);
        return;
    }
    out->write(out, byte);
}

inline void write_block_stream(OutputStream* out, const char* bytes, size_t size) {
    out->write_block(out, bytes, size);
}

inline ssize_t splice_block_stream(OutputStream* out, int fd, size_t size, int64_t* offset) {
    return out->splice_block(out, fd, size, offset);
}

// Reads up to `size` bytes of a file into `buf`: at *offset (which then
// advances) or, for a null offset, at the file's own position; interrupted
// reads are retried. Returns the count, 0 at the end of the file, or -1 with errno.
ssize_t read_file_block(int fd, void* buf, size_t size, int64_t* offset);

// The splice operation of a stream without a kernel path for file data: reads
// at most `buf_size` bytes through `buf` and writes them with write_block.
// Returns what read_file_block returned.
ssize_t splice_block_by_copy(OutputStream* out, int fd, size_t size, int64_t* offset, char* buf, size_t buf_size);

// The characters of a text, without its terminating zero.
void write_string(OutputStream* out, const char* str);
// The characters of a text and its terminating zero (the field/argument separator).
void write_stringz(OutputStream* out, const char* str);

// Memory-backed output without a window: every byte goes through `write`.
struct ByteArrayOutputStream {
    OutputStream out; // the stream handed out
    char buf[256];    // inline bytes, used until the 257th byte
    char* mem;        // heap buffer once the inline bytes are outgrown, else null
    size_t pos;       // bytes written
    size_t max;       // capacity of `mem`
};

// Zero-fills the record and installs its operations; returns its stream.
OutputStream* create_byte_array_output_stream(ByteArrayOutputStream* buf);
// Hands the bytes written to the caller as one heap block (loc_free it; never
// null, at least 1 byte even when empty) and empties the stream for reuse.
// Either out pointer may be null; with `data` null the block is freed.
void get_byte_array_output_stream_data(ByteArrayOutputStream* buf, char** data, size_t* size);

// Memory-backed input whose window is the whole buffer; past the end every
// read and peek gives MARKER_EOS. The caller keeps the bytes alive.
struct ByteArrayInputStream {
    InputStream inp; // the stream handed out
    const char* buf; // start of the bytes
};

InputStream* create_byte_array_input_stream(ByteArrayInputStream* buf, const char* data, size_t size);

// An input stream that reads `inp` and writes a copy of every value it reads
// (end of message included, end of stream not) to `out`. Its own window
// stays empty so that no value escapes the copy.
struct ForwardingInputStream {
    InputStream fwd;   // the stream handed out
    InputStream* inp;  // the stream read
    OutputStream* out; // receives the copy
};

InputStream* create_forwarding_input_stream(ForwardingInputStream* buf, InputStream* inp, OutputStream* out);
