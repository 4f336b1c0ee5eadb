// Streaming JSON writers over output streams. Numbers, literals and plain
// string runs go straight into the stream window when they fit.
#include "framework/json.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "framework/base64.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/mdep.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

// Characters written escaped inside strings: 0..31, '"', '\\' and 127.
constexpr std::array<unsigned char, 256> make_char_escaping() {
    // Value initialisation leaves all other entries 0, so bytes 128 to 255, such as those of UTF-8
    // sequences, pass through strings unchanged.
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 32; i++) t[i] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t[127] = 1;
    return t;
}

constexpr auto char_escaping = make_char_escaping();
// ---- Output helpers ----

// Bytes that are never 0..3 (numbers, literals, plain string runs): straight
// into the window when they fit, else through the stream's block writer.
inline void put_bytes(OutputStream* out, const char* p, size_t n) {
    // The null test comes first because a stream may have no window at all; then everything goes
    // through the block writer.
    if (out->cur != nullptr && static_cast<size_t>(out->end - out->cur) >= n) {
        std::memcpy(out->cur, p, n);
        out->cur += n;
        return;
    }
    write_block_stream(out, p, n);
}

// N counts the terminating zero of the literal, so N - 1 bytes go out: 4 for "null".
template <size_t N> inline void put_literal(OutputStream* out, const char (&text)[N]) { put_bytes(out, text, N - 1); }

void put_uint64(OutputStream* out, uint64_t v) {
    // The largest 64-bit value has 20 digits, so 24 bytes suffice. Digits are produced lowest
    // first and stored backwards from the end: 507 stores 7, 0, 5 and leaves p at the '5'.
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = end;
    // Testing after the first digit makes 0 come out as "0" rather than as nothing.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put_bytes(out, p, static_cast<size_t>(end - p));
}

void put_int64(OutputStream* out, int64_t v) {
    if (v >= 0) {
        put_uint64(out, static_cast<uint64_t>(v));
        return;
    }
    // Holds the worst case of 19 digits plus the sign, which is stored last because the text is
    // built backwards.
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = end;
    // Negating in unsigned arithmetic keeps the most negative value exact.
    uint64_t m = 0 - static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    *--p = '-';
    put_bytes(out, p, static_cast<size_t>(end - p));
}

void put_escape(OutputStream* out, unsigned char ch) {
    static const char hex[] = "0123456789ABCDEF";
    char buf[6] = {'\\', 0, 0, 0, 0, 0};
    switch (ch) {
    case '\b':
        buf[1] = 'b';
        break;
    case '\t':
        buf[1] = 't';
        break;
    case '\n':
        buf[1] = 'n';
        break;
    case '\f':
        buf[1] = 'f';
        break;
    case '\r':
        buf[1] = 'r';
        break;
    case '"':
        buf[1] = '"';
        break;
    case '\\':
        buf[1] = '\\';
        break;
    default:
        buf[1] = 'u';
        buf[2] = '0';
        buf[3] = '0';
        buf[4] = hex[ch >> 4];
        buf[5] = hex[ch & 15];
        put_bytes(out, buf, 6);
        return;
    }
    put_bytes(out, buf, 2);
}

} // namespace

// ---- Writers ----

void json_write_ulong(OutputStream* out, unsigned long n) { put_uint64(out, n); }

void json_write_long(OutputStream* out, long n) { put_int64(out, n); }

void json_write_uint64(OutputStream* out, uint64_t n) { put_uint64(out, n); }

void json_write_int64(OutputStream* out, int64_t n) { put_int64(out, n); }

void json_write_double(OutputStream* out, double n) {
    // JSON has no notation for NaN or infinities, and double_to_str would return texts such as
    // "+NaN" that a JSON reader rejects.
    if (!std::isfinite(n)) {
        put_literal(out, "null");
        return;
    }
    const char* text = double_to_str(n);
    put_bytes(out, text, std::strlen(text));
}

void json_write_boolean(OutputStream* out, int b) {
    if (b) {
        put_literal(out, "true");
    } else {
        put_literal(out, "false");
    }
}

void json_write_string_len(OutputStream* out, const char* str, size_t len) {
    if (str == nullptr) {
        put_literal(out, "null");
        return;
    }
    write_stream(out, '"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(str);
    const unsigned char* e = p + len;
    // Each pass writes the longest run needing no escape, then the one escaped character that
    // ended it. For a"b the first pass writes a and \", the second writes b and stops. Zero bytes
    // within len are escaped too, not taken as the end.
    while (p < e) {
        const unsigned char* q = p;
        while (q < e && !char_escaping[*q]) q++;
        if (q > p)
            put_bytes(out, reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
        // The run reached the end of the text, so there is no character at q to escape; reading it
        // would go past len.
        if (q == e)
            break;
        put_escape(out, *q);
        p = q + 1;
    }
    write_stream(out, '"');
}

void json_write_string(OutputStream* out, const char* str) {
    if (str == nullptr) {
        put_literal(out, "null");
        return;
    }
    json_write_string_len(out, str, std::strlen(str));
}

void json_write_char(OutputStream* out, int ch) {
    // Only the low 8 bits of ch are used. No quotes are written here, so the caller has to supply
    // those around the string.
    unsigned char c = static_cast<unsigned char>(ch);
    if (char_escaping[c]) {
        put_escape(out, c);
        return;
    }
    write_stream(out, c);
}

void json_write_binary_start(JsonWriteBinaryState* state, OutputStream* out, size_t size) {
    std::memset(state, 0, sizeof(*state));
    state->out = out;
    state->size_start = size;
    // The raw form is "(size)" followed by exactly that many bytes. An empty block takes the
    // base64 form even on a zero-copy stream and ends up as "".
    if (out->supports_zero_copy && size > 0) {
        state->encoding = 0;
        write_stream(out, '(');
        put_uint64(out, size);
        write_stream(out, ')');
        return;
    }
    state->encoding = 1;
    write_stream(out, '"');
}

// Base64 turns 3 bytes into 4 characters, so data arriving in arbitrary pieces is regrouped by
// threes, with 0 to 2 bytes waiting in buf between calls. Pieces of 4 and 5 bytes: the first
// writes 3 and keeps 1; the second completes that group with 2 and writes its other 3 directly.
void json_write_binary_data(JsonWriteBinaryState* state, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    state->size_done += len;
    if (state->encoding == 0) {
        if (len > 0)
            write_block_stream(state->out, p, len);
        return;
    }
    if (state->rem > 0) {
        while (state->rem < 3 && len > 0) {
            state->buf[state->rem++] = *p++;
            len--;
        }
        // The piece ran out before the group was full; its bytes stay in buf for the next call or
        // for json_write_binary_end.
        if (state->rem < 3)
            return;
        write_base64(state->out, state->buf, 3);
        state->rem = 0;
    }
    // rem is 0 here, so the tail of at most 2 bytes always fits: len 8 gives whole 6 and leaves 2.
    size_t whole = len / 3 * 3;
    if (whole > 0)
        write_base64(state->out, p, whole);
    for (size_t i = whole; i < len; i++) state->buf[state->rem++] = p[i];
}

void json_write_binary_end(JsonWriteBinaryState* state) {
    if (state->encoding == 0) {
        // A raw block of another size than announced would desynchronise the peer's reader.
        VYR_ASSERT(state->size_done == state->size_start);
        return;
    }
    // Only the final group may be shorter than 3 bytes; encoding a short group earlier would break
    // the base64 text in the middle.
    if (state->rem > 0)
        write_base64(state->out, state->buf, state->rem);
    state->rem = 0;
    write_stream(state->out, '"');
}

void json_write_binary(OutputStream* out, const void* data, size_t size) {
    if (data == nullptr) {
        put_literal(out, "null");
        return;
    }
    JsonWriteBinaryState state;
    json_write_binary_start(&state, out, size);
    json_write_binary_data(&state, data, size);
    json_write_binary_end(&state);
}

void json_splice_binary(OutputStream* out, int fd, size_t size) { json_splice_binary_offset(out, fd, size, nullptr); }

void json_splice_binary_offset(OutputStream* out, int fd, size_t size, int64_t* offset) {
    if (out->supports_zero_copy && size > 0) {
        write_stream(out, '(');
        put_uint64(out, size);
        write_stream(out, ')');
        // One splice may move fewer bytes than asked, so the loop runs until the announced size is
        // met. Input ending early is an error, since the size is already in the stream.
        while (size > 0) {
            ssize_t n = splice_block_stream(out, fd, size, offset);
            if (n < 0)
                exception(errno);
            if (n == 0)
                exception(ERR_EOF);
            size -= static_cast<size_t>(n);
        }
        return;
    }
    JsonWriteBinaryState state;
    // Reached only without zero copy or with size 0, so this call always picks the base64 form.
    json_write_binary_start(&state, out, size);
    char buf[4096];
    while (size > 0) {
        // Never reads beyond the requested size: with full reads, 5000 bytes arrive as 4096 and
        // 904. Since 4096 is not a multiple of 3, state carries the odd byte into the next block.
        size_t want = size < sizeof(buf) ? size : sizeof(buf);
        ssize_t n = read_file_block(fd, buf, want, offset);
        if (n < 0)
            exception(errno);
        if (n == 0)
            exception(ERR_EOF);
        json_write_binary_data(&state, buf, static_cast<size_t>(n));
        size -= static_cast<size_t>(n);
    }
    json_write_binary_end(&state);
}
