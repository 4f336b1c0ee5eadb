// Base64 coder over streams (standard alphabet, "=" padding).
#include "framework/base64.h"

#include <array>

#include "framework/errors.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Values of the alphabet's characters, -1 for every other code up to 'z'.
constexpr std::array<signed char, 'z' + 1> make_decode_table() {
    std::array<signed char, 'z' + 1> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
}

constexpr auto kDecode = make_decode_table();

// The value of a stream value as a Base64 digit, -1 for anything else
// (markers included).
inline int digit_value(int ch) {
    if (ch < 0 || ch > 'z')
        return -1;
    return kDecode[static_cast<size_t>(ch)];
}

// The value of the next character of a group, which must be a Base64 digit
// (or "=" where `pad_ok`: then -1). A wrong character raises ERR_BASE64; a
// marker is left unread so that decoding never crosses the end of a message.
inline int next_digit(InputStream* inp, bool pad_ok) {
    int ch = peek_stream(inp);
    if (ch < 0)
        exception(ERR_BASE64);
    read_stream(inp);
    if (pad_ok && ch == '=')
        return -1;
    int v = digit_value(ch);
    if (v < 0)
        exception(ERR_BASE64);
    return v;
}

} // namespace

size_t write_base64(OutputStream* out, const char* buf, size_t len) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
    char text[256 + 4];
    size_t n = 0;
    size_t total = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        text[n++] = kAlphabet[v >> 18];
        text[n++] = kAlphabet[(v >> 12) & 63];
        text[n++] = kAlphabet[(v >> 6) & 63];
        text[n++] = kAlphabet[v & 63];
        if (n >= 256) {
            write_block_stream(out, text, n);
            total += n;
            n = 0;
        }
    }
    if (i < len) {
        unsigned v = unsigned(p[i]) << 16;
        if (i + 1 < len)
            v |= unsigned(p[i + 1]) << 8;
        text[n++] = kAlphabet[v >> 18];
        text[n++] = kAlphabet[(v >> 12) & 63];
        text[n++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        text[n++] = '=';
    }
    if (n > 0) {
        write_block_stream(out, text, n);
        total += n;
    }
    return total;
}

size_t read_base64(InputStream* inp, char* buf, size_t size) {
    VYR_ASSERT(size >= 3);
    size_t pos = 0;
    while (pos + 3 <= size) {
        int v1 = digit_value(peek_stream(inp));
        if (v1 < 0)
            break;
        read_stream(inp);
        int v2 = next_digit(inp, false);
        buf[pos++] = static_cast<char>((v1 << 2) | (v2 >> 4));
        int v3 = next_digit(inp, true);
        if (v3 < 0) {
            // The padding completes the group; the fourth character carries
            // nothing and is taken unchecked, except that a marker is left
            // for the caller.
            if (peek_stream(inp) >= 0)
                read_stream(inp);
            break;
        }
        buf[pos++] = static_cast<char>(((v2 & 15) << 4) | (v3 >> 2));
        int v4 = next_digit(inp, true);
        if (v4 < 0)
            break;
        buf[pos++] = static_cast<char>(((v3 & 3) << 6) | v4);
    }
    return pos;
}
