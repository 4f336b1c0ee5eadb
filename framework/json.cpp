// Streaming JSON writers and pull readers over byte streams. Hot paths work on
// the stream window directly and call the stream only at the window's end.
#include "framework/json.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/base64.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

// Characters written escaped inside strings: 0..31, '"', '\\' and 127.
constexpr std::array<unsigned char, 256> make_char_escaping() {
    // The table starts zeroed, so bytes 128..255 stay unmarked and UTF-8 sequences go out as they
    // are.
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 32; i++) t[i] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t[127] = 1;
    return t;
}

constexpr auto char_escaping = make_char_escaping();

// Bytes that end a run of plain string content when reading.
constexpr std::array<unsigned char, 256> make_string_stop() {
    // Control characters do not stop a run, so a raw newline or tab inside a string is taken as
    // ordinary content.
    std::array<unsigned char, 256> t{};
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}

constexpr auto string_stop = make_string_stop();

// The first quote or backslash in [p, e), or e. Plain runs are scanned 16
// bytes at a time; loads never go past `e`.
inline const unsigned char* find_string_stop(const unsigned char* p, const unsigned char* e) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (e - p >= 16) {
        // An unaligned load, because a run may start at any address in the window.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bit i of the mask stands for byte i of the block, so the lowest set bit is the first
        // stop. With a quote at offset 5 and a backslash at 9 the mask is 0x220 and the result is
        // p + 5.
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && !string_stop[*p]) p++;
    // The byte loop above finishes the last 15 bytes or fewer, or does the whole scan without
    // SSE2. An empty window returns `e` at once.
    return p;
}

// Stream markers are negative and so not blank: loops that skip blanks stop at them instead of
// reading past the end of a message.
inline bool is_blank(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

inline bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

// Characters that may continue a number text.
inline bool is_number_char(int ch) {
    // Any order of these characters passes. json_read_double leaves the order to str_to_double,
    // while ValueScanner uses the set just to find where a number ends.
    return is_digit(ch) || ch == '+' || ch == '-' || ch == '.' || ch == 'E' || ch == 'e';
}

inline int hex_value(int ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// ---- Output helpers ----

// Bytes that are never 0..3 (numbers, literals, plain string runs): straight
// into the window when they fit, else through the stream's block writer.
inline void put_bytes(OutputStream* out, const char* p, size_t n) {
    // The copy goes around the stream's own byte handling, which is why framing bytes such as 3
    // must not come this way. Text writers meet this because every byte below 32 is escaped first.
    // A stream without a window has a null `cur` and takes the block writer.
    if (out->cur != nullptr && static_cast<size_t>(out->end - out->cur) >= n) {
        std::memcpy(out->cur, p, n);
        out->cur += n;
        return;
    }
    write_block_stream(out, p, n);
}

// N counts the terminating zero of the literal, hence N - 1.
template <size_t N> inline void put_literal(OutputStream* out, const char (&text)[N]) { put_bytes(out, text, N - 1); }

void put_uint64(OutputStream* out, uint64_t v) {
    // The largest value has 20 digits. They are produced last digit first, so the buffer fills
    // from its end backwards: 120 stores '0', '2', '1' and `p` ends at "120". The do-while makes 0
    // print as one digit.
    char buf[24];
    char* end = buf + sizeof(buf);
    char* p = end;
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
    // The longest text is the most negative value: 19 digits and the sign, 20 characters.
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

// ---- Input helpers ----

// Skips blanks and returns the next value without consuming it.
inline int peek_nonblank(InputStream* inp) {
    // The inner loop uses up blanks in the window without a call. At the window's end the stream's
    // peek supplies the next value, and `read` consumes it only if it was blank, so a non-blank
    // byte or a marker is still unread on return.
    for (;;) {
        while (inp->cur < inp->end) {
            int ch = *inp->cur;
            if (!is_blank(ch))
                return ch;
            inp->cur++;
        }
        int ch = inp->peek(inp);
        if (!is_blank(ch))
            return ch;
        inp->read(inp);
    }
}

// Consumes the value `peek_nonblank` just returned.
inline void consume(InputStream* inp) { read_stream(inp); }

// The next byte, which must not be a marker: a marker raises `error` and is
// left unread, so that no reader crosses the end of a message.
inline int take_byte(InputStream* inp, int error) {
    if (inp->cur < inp->end)
        return *inp->cur++;
    // Peeking comes before reading so that a marker can be reported without being consumed.
    int ch = inp->peek(inp);
    if (ch < 0)
        exception(error);
    inp->read(inp);
    return ch;
}

// How "Expected %s, got %s" names a value.
void char_name(char* buf, size_t size, int ch) {
    switch (ch) {
    case 0:
        std::snprintf(buf, size, "<eoa>");
        return;
    case MARKER_EOM:
        std::snprintf(buf, size, "<eom>");
        return;
    case MARKER_EOS:
        std::snprintf(buf, size, "<eos>");
        return;
    }
    // Printable characters appear as themselves; other bytes appear in octal, so 200 is shown as
    // '\310'.
    if (ch >= ' ' && ch <= '~') {
        std::snprintf(buf, size, "'%c'", ch);
        return;
    }
    std::snprintf(buf, size, "'\\%3o'", static_cast<unsigned>(ch));
}

[[noreturn]] void raise_expected(int expected, int got) {
    // Sixteen bytes hold the longest name char_name produces, with its terminator.
    char e[16];
    char g[16];
    char_name(e, sizeof(e), expected);
    char_name(g, sizeof(g), got);
    str_fmt_exception(ERR_JSON_SYNTAX, "Expected %s, got %s", e, g);
}

// The next value must be `expected`; a marker that is not expected is left
// unread so that no reader crosses the end of a message.
inline void expect_char(InputStream* inp, int expected) {
    // Blanks are not skipped here: callers that allow them before the expected character skip them
    // first.
    int ch = peek_stream(inp);
    // `expected` may itself be a marker, as when json_test_char is given MARKER_EOM; a match then
    // consumes the marker and so ends the message.
    if (ch == expected) {
        read_stream(inp);
        return;
    }
    if (ch >= 0)
        read_stream(inp);
    raise_expected(expected, ch);
}

// The rest of a literal whose first letter was consumed.
void expect_letters(InputStream* inp, const char* rest) {
    // The letters must follow each other directly: "n ull" fails at the blank with "Expected 'u',
    // got ' '".
    for (const char* p = rest; *p != 0; p++) expect_char(inp, static_cast<unsigned char>(*p));
}

// ---- Scratch buffer ----

char* tmp_buf = nullptr;
// Capacity and fill position of the scratch buffer that the allocating readers share.
// `tmp_buf_pos` stays at or below `tmp_buf_size`, and size 0 goes with a null buffer. Nothing here
// takes a lock, and each reader that uses it starts by setting the position to 0, so two such
// reads must not overlap.
size_t tmp_buf_size = 0;
size_t tmp_buf_pos = 0;
int tmp_buf_timer = 0;        // ticks left before a grown buffer is released
bool tmp_buf_ticking = false; // a release tick is queued

constexpr size_t kTmpBufFirst = 4080;
constexpr uint64_t kTmpBufTick = 1000000; // one second, in microseconds

// Counts down once a second and releases the buffer on reaching 0. It posts itself again until
// then, so one chain of ticks serves however many growths happen meanwhile.
void tmp_buf_tick(void*) {
    if (--tmp_buf_timer > 0) {
        post_event_with_delay(tmp_buf_tick, nullptr, kTmpBufTick);
        return;
    }
    tmp_buf_ticking = false;
    // The buffer may have been handed out by tmp_buf_copy since the countdown began, in which case
    // the pointer is null or belongs to a newer buffer.
    loc_free(tmp_buf);
    tmp_buf = nullptr;
    tmp_buf_size = 0;
    tmp_buf_pos = 0;
}

// Makes room for `need` more bytes after `tmp_buf_pos`.
void tmp_buf_reserve(size_t need) {
    // The subtraction cannot wrap, since the position does not exceed the size.
    if (tmp_buf_size - tmp_buf_pos >= need)
        return;
    // The first block starts no countdown: a buffer that does not outgrow 4080 bytes is kept for
    // the next reader.
    if (tmp_buf == nullptr) {
        tmp_buf = static_cast<char*>(loc_alloc(kTmpBufFirst));
        tmp_buf_size = kTmpBufFirst;
        if (tmp_buf_size - tmp_buf_pos >= need)
            return;
    }
    // Doubling keeps the number of reallocations small for long values. For 10000 bytes at
    // position 0 the size goes from 4080 to 8176 and then to 16368.
    size_t size = tmp_buf_size;
    while (size - tmp_buf_pos < need) size = size * 2 + 16;
    tmp_buf = static_cast<char*>(loc_realloc(tmp_buf, size));
    tmp_buf_size = size;
    // A grown buffer is given back after ten seconds without further growth.
    tmp_buf_timer = 10;
    // A second tick chain would count the timer down twice as fast, so a growth during a countdown
    // merely sets it back to 10.
    if (!tmp_buf_ticking) {
        tmp_buf_ticking = true;
        post_event_with_delay(tmp_buf_tick, nullptr, kTmpBufTick);
    }
}

inline void tmp_buf_add(char ch) {
    // This test also covers the null buffer, where both values are 0.
    if (tmp_buf_pos >= tmp_buf_size)
        tmp_buf_reserve(1);
    tmp_buf[tmp_buf_pos++] = ch;
}

inline void tmp_buf_add_run(const char* p, size_t n) {
    // `p` must not point into the scratch buffer, since growing may move it. Callers pass a
    // non-zero `n`, so the buffer exists when memcpy runs.
    tmp_buf_reserve(n);
    std::memcpy(tmp_buf + tmp_buf_pos, p, n);
    tmp_buf_pos += n;
}

// Results at least this long take the scratch buffer itself instead of a
// copy of it: a value of many megabytes is then held once, not twice.
constexpr size_t kTmpBufAdoptMin = size_t{1} << 20;

// A heap copy of the scratch bytes from `start`, zero-terminated.
char* tmp_buf_copy(size_t start) {
    size_t n = tmp_buf_pos - start;
    // Only a result that begins at the start of the buffer can take over the block, because the
    // returned pointer must be one the allocator gave out.
    if (start == 0 && n >= kTmpBufAdoptMin) {
        // The terminator goes in before the handover and may itself grow the buffer, which is why
        // `tmp_buf` is read again afterwards.
        tmp_buf_add(0);
        // Shrinking a block this large moves no bytes: the allocator maps it.
        char* res = static_cast<char*>(loc_realloc(tmp_buf, n + 1));
        // The block now belongs to the caller. Clearing the three variables makes the next reader
        // allocate a new one rather than write into the caller's string.
        tmp_buf = nullptr;
        tmp_buf_size = 0;
        tmp_buf_pos = 0;
        return res;
    }
    // The copy leaves the scratch buffer in place for reuse. With n = 0 the result is an empty
    // string, not null, which keeps "" apart from a JSON null.
    char* res = static_cast<char*>(loc_alloc(n + 1));
    if (n > 0)
        std::memcpy(res, tmp_buf + start, n);
    res[n] = 0;
    return res;
}

// ---- String decoding ----

// Collects decoded bytes into a caller's buffer, dropping what does not fit.
struct FixedSink {
    char* buf;
    size_t room; // bytes that may still be stored (size - 1 at first)
    // Keeps counting after the buffer is full, so the reader can report the length the string
    // really had.
    size_t len;  // full decoded length
    void add(char ch) {
        if (len < room)
            buf[len] = ch;
        len++;
    }
    void add_run(const char* p, size_t n) {
        if (len < room) {
            // Stores the part of the run that still fits: with room 9, len 7 and a run of 5, two
            // bytes are copied and len becomes 12. Later calls then store nothing.
            size_t k = room - len < n ? room - len : n;
            std::memcpy(buf + len, p, k);
        }
        len += n;
    }
};

// Gives the scratch buffer the same interface as FixedSink, so that one decode_string serves both.
// It holds no state: bytes go to `tmp_buf_pos`, which the caller sets beforehand.
struct ScratchSink {
    void add(char ch) { tmp_buf_add(ch); }
    void add_run(const char* p, size_t n) { tmp_buf_add_run(p, n); }
};

template <class Sink> void add_utf8(Sink& sink, unsigned v) {
    if (v <= 0x7f) {
        sink.add(static_cast<char>(v));
    } else if (v <= 0x7ff) {
        sink.add(static_cast<char>(0xc0 | (v >> 6)));
        sink.add(static_cast<char>(0x80 | (v & 0x3f)));
    } else {
        sink.add(static_cast<char>(0xe0 | (v >> 12)));
        sink.add(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
        sink.add(static_cast<char>(0x80 | (v & 0x3f)));
    }
}

// Decodes string content after the opening quote, up to and including the
// closing quote.
template <class Sink> void decode_string(InputStream* inp, Sink& sink) {
    // Each round takes a plain run in one piece and then a single byte through take_byte. That
    // byte is a quote, a backslash, or, when the run reached the window's end, whatever comes next
    // in the stream.
    for (;;) {
        // Plain bytes straight from the window.
        const unsigned char* p = inp->cur;
        const unsigned char* e = inp->end;
        const unsigned char* q = find_string_stop(p, e);
        if (q > p)
            sink.add_run(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
        // The position must be stored before take_byte, which continues from `cur`; otherwise the
        // run would be decoded twice.
        inp->cur = q;
        int ch = take_byte(inp, ERR_JSON_SYNTAX);
        if (ch == '"')
            return;
        // A plain byte arrives here when the stream had to supply it after the window ran out. The
        // next round goes back to scanning whole runs.
        if (ch != '\\') {
            sink.add(static_cast<char>(ch));
            continue;
        }
        // The rest of an escape may lie beyond the window, so its bytes are taken one at a time. A
        // marker here raises the error and stays unread.
        ch = take_byte(inp, ERR_JSON_SYNTAX);
        switch (ch) {
        case '"':
        case '/':
        case '\\':
            sink.add(static_cast<char>(ch));
            break;
        case 'b':
            sink.add('\b');
            break;
        case 'f':
            sink.add('\f');
            break;
        case 'n':
            sink.add('\n');
            break;
        case 'r':
            sink.add('\r');
            break;
        case 't':
            sink.add('\t');
            break;
        case 'u': {
            unsigned v = 0;
            for (int i = 0; i < 4; i++) {
                // Both letter cases are accepted, and a character that is no hex digit ends the
                // read with an error. The first digit ends up in the highest four bits: 0, 0, E, 9
                // gives 0xE9.
                int d = hex_value(take_byte(inp, ERR_JSON_SYNTAX));
                if (d < 0)
                    exception(ERR_JSON_SYNTAX);
                v = (v << 4) | static_cast<unsigned>(d);
            }
            add_utf8(sink, v);
            break;
        }
        // An unknown escape such as \x is an error rather than being passed through.
        default:
            exception(ERR_JSON_SYNTAX);
        }
    }
}

// Positions at a string or null: true after the opening quote, false after
// null; anything else raises ERR_PROTOCOL.
bool start_string_or_null(InputStream* inp) {
    // The common case, a quote already in the window, avoids both the blank skipping and the
    // stream calls.
    if (inp->cur < inp->end && *inp->cur == '"') {
        inp->cur++;
        return true;
    }
    int ch = peek_nonblank(inp);
    if (ch == '"') {
        consume(inp);
        return true;
    }
    if (ch == 'n') {
        consume(inp);
        expect_letters(inp, "ull");
        return false;
    }
    exception(ERR_PROTOCOL);
}

// ---- Numbers ----

// Optional "-" and at least one digit; the magnitude must fit in 64 bits.
uint64_t read_integer(InputStream* inp) {
    int ch = peek_nonblank(inp);
    bool neg = false;
    if (ch == '-') {
        neg = true;
        consume(inp);
        // Peeks without skipping blanks, so "- 5" is refused.
        ch = peek_stream(inp);
    }
    if (!is_digit(ch))
        exception(ERR_JSON_SYNTAX);
    uint64_t v = 0;
    // One round handles the digits left in the window, then one digit obtained from the stream, so
    // a number may be split across windows anywhere.
    for (;;) {
        // Digits straight from the window; the stream is called only at its end.
        const unsigned char* p = inp->cur;
        const unsigned char* e = inp->end;
        // Nineteen digits never overflow; only longer runs need the check.
        if (v == 0) {
            // The shortcut applies while `v` is 0, since 19 digits added to an earlier value could
            // overflow. The largest such number, 9999999999999999999, is below 2^64.
            const unsigned char* safe = e - p > 19 ? p + 19 : e;
            while (p < safe && is_digit(*p)) v = v * 10 + static_cast<unsigned>(*p++ - '0');
        }
        while (p < e && is_digit(*p)) {
            unsigned d = static_cast<unsigned>(*p - '0');
            // Tests v * 10 + d against the limit without computing it. For v =
            // 1844674407370955161, d = 5 passes and gives exactly UINT64_MAX, while d = 6 lowers
            // the bound to ...160 and raises.
            if (v > (UINT64_MAX - d) / 10)
                exception(ERR_JSON_SYNTAX);
            v = v * 10 + d;
            p++;
        }
        inp->cur = p;
        // Stopping inside the window means a non-digit was found, which is left for the caller. At
        // the window's end the number may still go on, so the stream is asked.
        if (p < e)
            break;
        ch = inp->peek(inp);
        if (!is_digit(ch))
            break;
        unsigned d = static_cast<unsigned>(ch - '0');
        if (v > (UINT64_MAX - d) / 10)
            exception(ERR_JSON_SYNTAX);
        v = v * 10 + d;
        inp->read(inp);
    }
    // Negates modulo 2^64: "-5" gives 2^64 - 5, which the signed readers' casts turn back into -5.
    return neg ? 0 - v : v;
}

// The decimal size of a raw block after "(", and its ")".
uint64_t read_block_size(InputStream* inp) {
    int ch = peek_stream(inp);
    // At least one digit is required, so "()" is an error and not a block of size 0.
    if (!is_digit(ch))
        exception(ERR_JSON_SYNTAX);
    uint64_t v = 0;
    while (is_digit(ch = peek_stream(inp))) {
        unsigned d = static_cast<unsigned>(ch - '0');
        if (v > (UINT64_MAX - d) / 10)
            exception(ERR_JSON_SYNTAX);
        v = v * 10 + d;
        read_stream(inp);
    }
    // Nothing after the parenthesis may be skipped: the next byte is already block data, even if
    // it looks like a blank.
    expect_char(inp, ')');
    return v;
}

// ---- Skipping and copying values ----

// Walks one value of any kind without recursion, so that nesting depth is
// bounded by memory only. With `copy` every character consumed after the
// value's first is appended to the scratch buffer.
class ValueScanner {
public:
    // With `copy` set the caller empties the scratch buffer first and collects the text with
    // tmp_buf_copy once `run` returns.
    ValueScanner(InputStream* inp, bool copy) : inp_(inp), copy_(copy) {}

    void run() {
        // Nesting: 'k' object before ':', 'v' object after a member value, 'a' array.
        std::string nest;
        blanks_ = false;
        // Each round opens one value, and the inner loop then closes whatever that value
        // completes. For {"a":[1]} `nest` goes "k", "v" after the colon, "va" at the bracket, back
        // to "v" at "]", and is empty at "}".
        for (;;) {
            if (open_value()) {
                nest.push_back(last_open_ == '{' ? 'k' : 'a');
            } else {
                // A value is complete; continue the containers it closes.
                for (;;) {
                    // Returns before looking any further, so blanks and bytes after the outermost
                    // value remain unread.
                    if (nest.empty())
                        return;
                    char& top = nest.back();
                    // Blanks before a colon, comma or closing bracket are skipped here, or copied
                    // when copying, before the separator is checked.
                    int ch = peek_blanks();
                    if (top == 'k') {
                        take_expected(':', ch);
                        top = 'v';
                        break;
                    }
                    int close = top == 'a' ? ']' : '}';
                    if (ch == ',') {
                        take();
                        // After a comma an object expects a key again, whereas an array stays in
                        // state 'a'.
                        if (top == 'v')
                            top = 'k';
                        break;
                    }
                    // Anything but a comma must close the container: "[1 2" raises "Expected ']',
                    // got '2'".
                    take_expected(close, ch);
                    // The closed container is itself a finished value of the one around it, so the
                    // loop goes on instead of opening a new value.
                    nest.pop_back();
                }
            }
        }
    }

private:
    InputStream* inp_;
    bool copy_;
    bool blanks_; // blanks are copied once the value has begun
    // Valid right after open_value returned true; it tells `run` which kind of container to push.
    int last_open_ = 0;

    int take() {
        // Callers have peeked first and know that no marker is next, so the narrowing to char
        // below loses nothing.
        int ch = read_stream(inp_);
        if (copy_)
            tmp_buf_add(static_cast<char>(ch));
        return ch;
    }

    void take_expected(int expected, int ch) {
        // Same treatment of wrong bytes and markers as in expect_char, except that the expected
        // character goes through `take` and so reaches the copy.
        if (ch != expected) {
            if (ch >= 0)
                read_stream(inp_);
            raise_expected(expected, ch);
        }
        take();
    }

    // Skips (and copies) blanks; returns the next value unconsumed.
    int peek_blanks() {
        for (;;) {
            int ch = peek_stream(inp_);
            if (!is_blank(ch))
                return ch;
            // Blanks ahead of the value are dropped, while those inside it are kept, so a copied
            // object has the spacing it was sent with.
            if (blanks_) {
                take();
            } else {
                read_stream(inp_);
            }
        }
    }

    void take_string() {
        for (;;) {
            const unsigned char* p = inp_->cur;
            const unsigned char* q = find_string_stop(p, inp_->end);
            // The text is copied in its encoded form, with quotes and escapes, because the result
            // must again be valid JSON.
            if (copy_ && q > p)
                tmp_buf_add_run(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
            inp_->cur = q;
            int ch = take_byte(inp_, ERR_JSON_SYNTAX);
            if (copy_)
                tmp_buf_add(static_cast<char>(ch));
            if (ch == '"')
                return;
            if (ch == '\\') {
                ch = take_byte(inp_, ERR_JSON_SYNTAX);
                if (copy_)
                    tmp_buf_add(static_cast<char>(ch));
            }
        }
    }

    void take_block() {
        int ch = peek_stream(inp_);
        if (!is_digit(ch))
            exception(ERR_JSON_SYNTAX);
        uint64_t size = 0;
        while (is_digit(ch = peek_stream(inp_))) {
            unsigned d = static_cast<unsigned>(ch - '0');
            if (size > (UINT64_MAX - d) / 10)
                exception(ERR_JSON_SYNTAX);
            size = size * 10 + d;
            // The digits are copied too, since the copied text needs the whole "(size)" header in
            // front of the raw bytes.
            take();
        }
        if (ch != ')')
            raise_expected(')', ch);
        take();
        // Block data may hold quotes, brackets or any other byte, so it is passed by count and not
        // examined.
        while (size > 0) {
            if (inp_->cur < inp_->end) {
                size_t n = static_cast<size_t>(inp_->end - inp_->cur);
                // Limited to the block, since the window may already hold what follows it.
                if (n > size)
                    n = static_cast<size_t>(size);
                if (copy_)
                    tmp_buf_add_run(reinterpret_cast<const char*>(inp_->cur), n);
                inp_->cur += n;
                size -= n;
                continue;
            }
            // A marker inside the block means it was cut short.
            if (peek_stream(inp_) < 0)
                exception(ERR_JSON_SYNTAX);
            // Takes one byte through the stream, after which the window may have been refilled and
            // the faster path above applies again.
            take();
            size--;
        }
    }

    void take_letters(const char* rest) {
        for (const char* p = rest; *p != 0; p++) {
            int ch = peek_stream(inp_);
            if (ch != static_cast<unsigned char>(*p))
                exception(ERR_JSON_SYNTAX);
            take();
        }
    }

    // Consumes the start of a value. Returns true after the opening bracket
    // of a non-empty container (its contents follow), false when the whole
    // value has been consumed.
    bool open_value() {
        int ch = peek_blanks();
        if (ch < 0)
            exception(ERR_JSON_SYNTAX);
        take();
        // Set after the first character has been taken, so the copied text starts with the value
        // itself.
        blanks_ = true;
        switch (ch) {
        case '"':
            take_string();
            return false;
        case '(':
            take_block();
            return false;
        case '[':
        case '{': {
            int close = ch == '[' ? ']' : '}';
            // An empty container is finished here. Elsewhere a closing bracket cannot stand for a
            // value, so "[1,]" fails when the value after the comma is opened.
            if (peek_blanks() == close) {
                take();
                return false;
            }
            last_open_ = ch;
            return true;
        }
        case 't':
            take_letters("rue");
            return false;
        case 'f':
            take_letters("alse");
            return false;
        case 'n':
            take_letters("ull");
            return false;
        }
        // A number is delimited but not evaluated; the first other character, or a marker, ends it
        // and stays unread.
        if (ch == '-' || is_digit(ch)) {
            while (is_number_char(peek_stream(inp_))) take();
            return false;
        }
        exception(ERR_JSON_SYNTAX);
    }
};

// Container reading shared by objects, arrays and string arrays: after the
// opening bracket, `element` is called per element; the separators and the
// closing bracket are checked here.
template <class Element> void read_elements(InputStream* inp, int close, Element&& element) {
    if (peek_nonblank(inp) == close) {
        consume(inp);
        return;
    }
    for (;;) {
        // `element` must consume exactly one value, since a comma or the closing bracket is looked
        // for immediately afterwards.
        element();
        int ch = peek_nonblank(inp);
        // After a comma another element is read without testing for `close`, so a trailing comma
        // hands the closing bracket to `element`.
        if (ch == ',') {
            consume(inp);
            continue;
        }
        expect_char(inp, close);
        return;
    }
}

} // namespace

// ---- Writers ----

void json_write_ulong(OutputStream* out, unsigned long n) { put_uint64(out, n); }

void json_write_long(OutputStream* out, long n) { put_int64(out, n); }

void json_write_uint64(OutputStream* out, uint64_t n) { put_uint64(out, n); }

void json_write_int64(OutputStream* out, int64_t n) { put_int64(out, n); }

void json_write_double(OutputStream* out, double n) {
    // JSON has no notation for infinities and NaN, so they are written as null.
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
    while (p < e) {
        const unsigned char* q = p;
        while (q < e && !char_escaping[*q]) q++;
        if (q > p)
            put_bytes(out, reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
        if (q == e)
            break;
        put_escape(out, *q);
        p = q + 1;
    }
    write_stream(out, '"');
}

void json_write_string(OutputStream* out, const char* str) {
    // Tested here as well because strlen needs a valid pointer.
    if (str == nullptr) {
        put_literal(out, "null");
        return;
    }
    json_write_string_len(out, str, std::strlen(str));
}

// Writes one character of string content without quotes, so the caller can build a string piece by
// piece and writes the quotes itself.
void json_write_char(OutputStream* out, int ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (char_escaping[c]) {
        put_escape(out, c);
        return;
    }
    write_stream(out, c);
}

void json_write_binary_start(JsonWriteBinaryState* state, OutputStream* out, size_t size) {
    // Zeroing also sets `rem` and `size_done`, which json_write_binary_data relies on from its
    // first call.
    std::memset(state, 0, sizeof(*state));
    state->out = out;
    state->size_start = size;
    // Encoding 0 is a raw block, "(5)" followed by five bytes; encoding 1 is a base64 string. Size
    // 0 takes the string form on every stream, giving "".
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

void json_write_binary_data(JsonWriteBinaryState* state, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    state->size_done += len;
    if (state->encoding == 0) {
        // Raw data may contain any byte, including the framing escape, so it goes to the block
        // writer and not through put_bytes.
        if (len > 0)
            write_block_stream(state->out, p, len);
        return;
    }
    // Base64 turns 3 bytes into 4 characters, and a short group may stand only at the end. Bytes
    // left from the previous call are therefore completed first: after chunks of 4 and 5 bytes,
    // one left-over and two new bytes form a group, then the last three another.
    if (state->rem > 0) {
        while (state->rem < 3 && len > 0) {
            state->buf[state->rem++] = *p++;
            len--;
        }
        // The chunk ran out before the group was full; the bytes wait for the next call or for the
        // end.
        if (state->rem < 3)
            return;
        write_base64(state->out, state->buf, 3);
        state->rem = 0;
    }
    size_t whole = len / 3 * 3;
    if (whole > 0)
        write_base64(state->out, p, whole);
    // Keeps the one or two bytes that do not fill a group. `rem` is 0 here, so they start at the
    // front of the buffer.
    for (size_t i = whole; i < len; i++) state->buf[state->rem++] = p[i];
}

void json_write_binary_end(JsonWriteBinaryState* state) {
    if (state->encoding == 0) {
        // A raw block of another size than announced would desynchronise the peer's reader.
        VYR_ASSERT(state->size_done == state->size_start);
        return;
    }
    // The one place where a group of fewer than three bytes is written, which is why no data may
    // follow the end call.
    if (state->rem > 0)
        write_base64(state->out, state->buf, state->rem);
    state->rem = 0;
    write_stream(state->out, '"');
}

void json_write_binary(OutputStream* out, const void* data, size_t size) {
    // A null pointer gives null, while a valid pointer with size 0 gives an empty string;
    // json_read_alloc_binary keeps the two apart as well.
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
        while (size > 0) {
            // One call may move fewer bytes than asked, so the loop runs until the announced size
            // is reached.
            ssize_t n = splice_block_stream(out, fd, size, offset);
            if (n < 0)
                exception(errno);
            // The size has already been sent, so a file that ends early cannot be covered up by a
            // shorter block and must raise an error.
            if (n == 0)
                exception(ERR_EOF);
            size -= static_cast<size_t>(n);
        }
        return;
    }
    JsonWriteBinaryState state;
    // Picks base64 here: this point is reached without zero copy or with size 0.
    json_write_binary_start(&state, out, size);
    char buf[4096];
    while (size > 0) {
        // 4096 is not a multiple of 3; the left-over byte of a full buffer is carried to the next
        // round in `state`.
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

// ---- Readers ----

long json_read_long(InputStream* inp) { return static_cast<long>(read_integer(inp)); }

unsigned long json_read_ulong(InputStream* inp) { return read_integer(inp); }

int64_t json_read_int64(InputStream* inp) { return static_cast<int64_t>(read_integer(inp)); }

uint64_t json_read_uint64(InputStream* inp) { return read_integer(inp); }

double json_read_double(InputStream* inp) {
    char buf[256];
    size_t len = 0;
    bool digits = false;
    peek_nonblank(inp);
    for (;;) {
        int ch = peek_stream(inp);
        if (!is_number_char(ch))
            break;
        // Leaves one byte for the terminator, so a number text may have at most 255 characters.
        if (len >= sizeof(buf) - 1)
            exception(ERR_BUFFER_OVERFLOW);
        // Texts without any digit, such as "-" or ".", are refused before conversion.
        digits |= is_digit(ch);
        buf[len++] = static_cast<char>(ch);
        read_stream(inp);
    }
    if (!digits)
        exception(ERR_JSON_SYNTAX);
    buf[len] = 0;
    char* end = nullptr;
    double v = str_to_double(buf, &end);
    // The conversion must use up the whole text; a number followed by stray number characters, as
    // in "1-2", is an error.
    if (end != buf + len)
        exception(ERR_JSON_SYNTAX);
    return v;
}

int json_read_boolean(InputStream* inp) {
    int ch = peek_nonblank(inp);
    if (ch == 't') {
        consume(inp);
        expect_letters(inp, "rue");
        return 1;
    }
    if (ch == 'f') {
        consume(inp);
        expect_letters(inp, "alse");
        return 0;
    }
    exception(ERR_JSON_SYNTAX);
}

// Returns the full decoded length even if the buffer was too small, so a result of `size` or more
// means the text was cut; -1 stands for null. With size 8 and ten bytes, seven are stored, buf[7]
// is 0 and the result is 10.
int json_read_string(InputStream* inp, char* buf, size_t size) {
    if (!start_string_or_null(inp)) {
        if (size > 0)
            buf[0] = 0;
        return -1;
    }
    // With size 0 the room is 0 as well, so nothing is written and `buf` is not touched.
    FixedSink sink{buf, size > 0 ? size - 1 : 0, 0};
    decode_string(inp, sink);
    if (size > 0)
        buf[sink.len < sink.room ? sink.len : sink.room] = 0;
    return sink.len > INT_MAX ? INT_MAX : static_cast<int>(sink.len);
}

char* json_read_alloc_string(InputStream* inp) {
    if (!start_string_or_null(inp))
        return nullptr;
    // Also discards what an earlier read left behind when an error interrupted it.
    tmp_buf_pos = 0;
    ScratchSink sink;
    decode_string(inp, sink);
    return tmp_buf_copy(0);
}

// Returns 0 for null, without any callback, and 1 for an object.
int json_read_struct(InputStream* inp, JsonStructCallBack call_back, void* arg) {
    int ch = peek_nonblank(inp);
    if (ch == 'n') {
        consume(inp);
        expect_letters(inp, "ull");
        return 0;
    }
    if (ch != '{')
        exception(ERR_PROTOCOL);
    consume(inp);
    read_elements(inp, '}', [&] {
        // A local buffer per member, because the callback may read a nested object. Names over 255
        // bytes are cut, and the pointer is valid only during the callback.
        char name[256];
        // Checked here because json_read_string would accept null as a name.
        if (peek_nonblank(inp) != '"')
            exception(ERR_PROTOCOL);
        json_read_string(inp, name, sizeof(name));
        if (inp->cur < inp->end && *inp->cur == ':') {
            inp->cur++;
        } else {
            json_test_char(inp, ':');
        }
        // The callback must consume the member's value completely, using json_skip_object for
        // names it does not know; otherwise the separator check that follows fails.
        call_back(inp, name, arg);
    });
    return 1;
}

int json_read_array(InputStream* inp, JsonArrayCallBack call_back, void* arg) {
    int ch = peek_nonblank(inp);
    if (ch == 'n') {
        consume(inp);
        expect_letters(inp, "ull");
        return 0;
    }
    if (ch != '[')
        exception(ERR_PROTOCOL);
    consume(inp);
    read_elements(inp, ']', [&] { call_back(inp, arg); });
    return 1;
}

// Returns one block holding the pointers, a closing null pointer and then the texts, so a single
// loc_free releases it. For ["ab",null] the text part is "ab" with its zero and one more zero, the
// lengths are 3 and 1, and the second pointer is text + 3.
char** json_read_alloc_string_array(InputStream* inp, int* cnt) {
    if (cnt != nullptr)
        *cnt = 0;
    int ch = peek_nonblank(inp);
    if (ch == 'n') {
        consume(inp);
        expect_letters(inp, "ull");
        return nullptr;
    }
    if (ch != '[')
        exception(ERR_PROTOCOL);
    consume(inp);
    tmp_buf_pos = 0;
    // Lengths are collected instead of pointers because the scratch buffer may move as it grows.
    std::vector<size_t> lens;
    lens.reserve(256);
    read_elements(inp, ']', [&] {
        size_t start = tmp_buf_pos;
        // A null element adds no bytes, so it comes out as an empty string.
        if (start_string_or_null(inp)) {
            ScratchSink sink;
            decode_string(inp, sink);
        }
        tmp_buf_add(0);
        lens.push_back(tmp_buf_pos - start);
    });
    size_t n = lens.size();
    size_t ptrs = (n + 1) * sizeof(char*);
    char** res = static_cast<char**>(loc_alloc(ptrs + tmp_buf_pos));
    char* text = reinterpret_cast<char*>(res) + ptrs;
    // An empty array may find no scratch buffer allocated, so the copy is skipped.
    if (tmp_buf_pos > 0)
        std::memcpy(text, tmp_buf, tmp_buf_pos);
    size_t off = 0;
    for (size_t i = 0; i < n; i++) {
        res[i] = text + off;
        off += lens[i];
    }
    res[n] = nullptr;
    if (cnt != nullptr)
        *cnt = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return res;
}

void json_read_binary_start(JsonReadBinaryState* state, InputStream* inp) {
    std::memset(state, 0, sizeof(*state));
    state->inp = inp;
    int ch = peek_nonblank(inp);
    if (ch == '(') {
        consume(inp);
        state->encoding = 0;
        state->size_start = read_block_size(inp);
        return;
    }
    if (ch == '"') {
        consume(inp);
        state->encoding = 1;
        return;
    }
    // Null leaves encoding 0 with size 0: the first data call returns 0 and the end check passes,
    // so it reads like an empty block.
    if (ch == 'n') {
        consume(inp);
        expect_letters(inp, "ull");
        state->encoding = 0;
        return;
    }
    if (ch >= 0)
        consume(inp);
    exception(ERR_JSON_SYNTAX);
}

// Returns 0 once the data is used up. In base64 form a smaller count than asked does not mean the
// end, as left-over bytes are handed out alone; callers must go on until they get 0.
size_t json_read_binary_data(JsonReadBinaryState* state, void* buf, size_t len) {
    InputStream* inp = state->inp;
    char* dst = static_cast<char*>(buf);
    size_t done = 0;
    if (state->encoding == 0) {
        // Bounds the read to the block, so bytes after it stay in the stream for the next reader.
        size_t want = state->size_start - state->size_done;
        if (want > len)
            want = len;
        while (done < want) {
            if (inp->cur < inp->end) {
                size_t n = static_cast<size_t>(inp->end - inp->cur);
                if (n > want - done)
                    n = want - done;
                std::memcpy(dst + done, inp->cur, n);
                inp->cur += n;
                done += n;
                continue;
            }
            // A marker inside the block means it was cut short.
            if (peek_stream(inp) < 0)
                exception(ERR_JSON_SYNTAX);
            dst[done++] = static_cast<char>(read_stream(inp));
        }
        state->size_done += done;
        return done;
    }
    // With no left-over and room for a whole group, base64 is decoded directly into the caller's
    // buffer.
    if (state->rem == 0 && len >= 3) {
        done = read_base64(inp, dst, len);
    } else {
        if (state->rem == 0 && len > 0)
            state->rem = read_base64(inp, state->buf, sizeof(state->buf));
        // A buffer too small for a group is served from `state->buf`: with rem 3 and len 2, two
        // bytes go out, the third moves to the front and rem becomes 1.
        done = state->rem < len ? state->rem : len;
        std::memcpy(dst, state->buf, done);
        std::memmove(state->buf, state->buf + done, state->rem - done);
        state->rem -= done;
    }
    state->size_done += done;
    return done;
}

void json_read_binary_end(JsonReadBinaryState* state) {
    // Decoded bytes not yet fetched mean the caller stopped early. Data still in the stream is
    // caught below, by the missing quote or the size comparison.
    if (state->rem > 0)
        exception(ERR_JSON_SYNTAX);
    if (state->encoding == 1) {
        expect_char(state->inp, '"');
        return;
    }
    if (state->size_done != state->size_start)
        exception(ERR_JSON_SYNTAX);
}

char* json_read_alloc_binary(InputStream* inp, size_t* size) {
    if (size != nullptr)
        *size = 0;
    // Null must be handled before json_read_binary_start, which would turn it into an empty value.
    if (peek_nonblank(inp) == 'n') {
        consume(inp);
        expect_letters(inp, "ull");
        return nullptr;
    }
    JsonReadBinaryState state;
    json_read_binary_start(&state, inp);
    tmp_buf_pos = 0;
    for (;;) {
        // Never sized by the announced length: a peer may announce more than it sends.
        tmp_buf_reserve(64);
        // Offers all free space, at least 64 bytes, so base64 data takes the direct path and a
        // larger buffer means fewer calls.
        size_t n = json_read_binary_data(&state, tmp_buf + tmp_buf_pos, tmp_buf_size - tmp_buf_pos);
        if (n == 0)
            break;
        tmp_buf_pos += n;
    }
    json_read_binary_end(&state);
    // The result is binary and has no terminator; its length is reported only through `size`.
    char* res = static_cast<char*>(loc_alloc(tmp_buf_pos));
    if (tmp_buf_pos > 0)
        std::memcpy(res, tmp_buf, tmp_buf_pos);
    if (size != nullptr)
        *size = tmp_buf_pos;
    return res;
}

// Returns the value's source text, escapes and inner blanks included, for parsing or forwarding
// later; the caller owns it.
char* json_read_object(InputStream* inp) {
    tmp_buf_pos = 0;
    ValueScanner(inp, true).run();
    return tmp_buf_copy(0);
}

// Leaves the scratch buffer alone, so it does not disturb text another reader is collecting.
void json_skip_object(InputStream* inp) { ValueScanner(inp, false).run(); }

// Blanks may precede the listed separators and brackets, and 0. Any other character, or a marker
// such as MARKER_EOM, must come next exactly.
void json_test_char(InputStream* inp, int ch) {
    switch (ch) {
    case 0:
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
        peek_nonblank(inp);
        break;
    default:
        break;
    }
    expect_char(inp, ch);
}

// Leading blanks are consumed, but the value returned is not, so a caller can choose a reader by
// its first character.
int json_peek(InputStream* inp) { return peek_nonblank(inp); }
