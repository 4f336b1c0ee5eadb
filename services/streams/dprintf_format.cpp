// The formatter of dynamic printf: walks a printf format, hands each
// conversion with one argument of the C type its directive reads to the
// C library, and copies every directive the library could misread
// (positional arguments, cut texts, irregular forms, huge fields) as it is.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/expressions/expression_values.h"
#include "services/streams/dprintf_internal.h"
#include "services/symbols/symbols_mux.h"

namespace {

// A conversion directive holds at most this many characters, "%" included.
inline constexpr size_t kSpecMax = 255;
// A formatted conversion gives at most kPieceSize - 1 bytes.
inline constexpr size_t kPieceSize = 256;
// A target string ends here when no zero byte came before.
inline constexpr size_t kStringMax = 64 * 1024;
// Widths and precisions above this are not formatted: the C library would
// spend seconds and gigabytes on text of which 255 bytes are kept.
inline constexpr uint64_t kFieldMax = 100000;
// Growth of the buffer beyond what is appended.
inline constexpr uint64_t kGrowth = 256;

void grow(DPrintfBuffer* b, uint64_t by) {
    const uint64_t cap = uint64_t(b->capacity) + by;
    if (cap > UINT32_MAX)
        exception(ERR_BUFFER_OVERFLOW);
    b->data = static_cast<char*>(loc_realloc(b->data, static_cast<size_t>(cap)));
    b->capacity = static_cast<uint32_t>(cap);
}

void append_char(DPrintfBuffer* b, char ch) {
    if (b->used == b->capacity)
        grow(b, kGrowth);
    b->data[b->used++] = ch;
}

void append(DPrintfBuffer* b, const char* s, size_t k) {
    if (k == 0)
        return;
    if (uint64_t(b->used) + k >= b->capacity)
        grow(b, k + kGrowth);
    std::memcpy(b->data + b->used, s, k);
    b->used += static_cast<uint32_t>(k);
}

// A cache miss must restart the transaction, whatever the caller does with
// other failures.
void pass_cache_miss(int error) {
    if (get_error_code(error) == ERR_CACHE_MISS)
        exception(error);
}

// One conversion directive as scanned.
struct Spec {
    char text[kSpecMax + 1] = "%"; // "%", flags, width, precision, modifiers, conversion
    size_t len = 1;
    bool cut = false; // characters beyond kSpecMax were dropped
    unsigned L = 0, h = 0, j = 0, l = 0, t = 0, z = 0;

    void add(char c) {
        if (len < kSpecMax) {
            text[len++] = c;
            text[len] = 0;
        } else {
            cut = true;
        }
    }
    bool wide_int() const { return l != 0 || j != 0 || z != 0 || t != 0 || L != 0; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of digits no larger than kFieldMax; `p` moves past the run.
bool small_number(const char*& p, const char* end) {
    uint64_t n = 0;
    for (; p < end && is_digit(*p); p++) {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > kFieldMax)
            return false;
    }
    return true;
}

// Whether the directive is "%", flags, an optional width, an optional
// precision, one of the C length modifiers and the conversion, with fields
// of reasonable size: only such a text is handed to the C library. `mods`
// gets where the modifiers start.
bool spec_is_regular(const Spec& s, size_t* mods) {
    const char* p = s.text + 1;
    const char* end = s.text + s.len - 1; // the conversion character
    while (p < end && std::strchr("-+ #0'", *p) != nullptr) p++;
    if (!small_number(p, end))
        return false;
    if (p < end && *p == '.') {
        p++;
        if (!small_number(p, end))
            return false;
    }
    *mods = static_cast<size_t>(p - s.text);
    const std::string m(p, end);
    static const char* const kModifiers[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
    for (const char* k : kModifiers)
        if (m == k)
            return true;
    return false;
}

// The memory context of a target string: the context, else its process.
Context* memory_context(Context* ctx) {
    if (ctx == nullptr)
        return nullptr;
    if (ctx->memory_access != 0)
        return ctx;
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    if (process != nullptr && process->memory_access != 0)
        return process;
    return nullptr;
}

// The zero-terminated string at the address of `v`, read page by page (a
// read inside one page either succeeds or fails as a whole, so bytes are
// read one at a time only in a page that failed). False when unreadable.
bool read_target_string(Context* ctx, ExpressionValue* v, std::string* out) {
    Context* mem = memory_context(ctx);
    if (mem == nullptr)
        return false;
    uint64_t addr = 0;
    if (value_to_address(v, &addr) < 0) {
        pass_cache_miss(errno);
        return false;
    }
    long page_size = sysconf(_SC_PAGESIZE);
    const size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
    std::vector<char> buf(page);
    out->clear();
    while (out->size() < kStringMax) {
        size_t chunk = page - static_cast<size_t>(addr % page);
        if (chunk > kStringMax - out->size())
            chunk = kStringMax - out->size();
        if (context_read_mem(mem, addr, buf.data(), chunk) < 0) {
            pass_cache_miss(errno);
            for (size_t k = 0; k < chunk; k++) {
                char c = 0;
                if (context_read_mem(mem, addr + k, &c, 1) < 0) {
                    pass_cache_miss(errno);
                    return false;
                }
                if (c == 0)
                    return true;
                out->push_back(c);
            }
        } else {
            const void* zero = std::memchr(buf.data(), 0, chunk);
            const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - buf.data()) : chunk;
            out->append(buf.data(), n);
            if (zero != nullptr)
                return true;
        }
        addr += chunk;
    }
    return true;
}

// The value's own bytes up to the first zero byte or their end.
std::string value_string(ExpressionValue* v) {
    if (v->bytes == nullptr && v->size > 0)
        load_value(v);
    if (v->bytes == nullptr)
        return std::string();
    const char* p = reinterpret_cast<const char*>(v->bytes);
    const void* zero = std::memchr(p, 0, static_cast<size_t>(v->size));
    return std::string(p, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p)
                                          : static_cast<size_t>(v->size));
}

void raise_errno() { exception(errno != 0 ? errno : ERR_OTHER); }

// The number of a conversion of `v` under d i o u x X: signed for the signed
// classes, else unsigned; with h or hh and no wider modifier, cut to 16 or 8
// bits and extended by the conversion's signedness.
uint64_t integer_argument(ExpressionValue* v, const Spec& s, bool signed_conv) {
    uint64_t x = 0;
    if (v->type_class == TYPE_CLASS_INTEGER || v->type_class == TYPE_CLASS_ENUMERATION) {
        int64_t n = 0;
        if (value_to_signed(v, &n) < 0)
            raise_errno();
        x = static_cast<uint64_t>(n);
    } else if (value_to_unsigned(v, &x) < 0) {
        raise_errno();
    }
    if (s.wide_int())
        return x;
    if (s.h >= 2)
        return signed_conv ? static_cast<uint64_t>(int64_t(int8_t(x))) : uint64_t(uint8_t(x));
    if (s.h == 1)
        return signed_conv ? static_cast<uint64_t>(int64_t(int16_t(x))) : uint64_t(uint16_t(x));
    return x;
}

// The directive is checked to hold one conversion of one argument of
// exactly the type passed, and no positional argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// Formats one conversion with the value `v` (consumed) into the buffer.
void format_conversion(DPrintfBuffer* b, Context* ctx, Spec& s, char conv, ExpressionValue* v) {
    if (conv == '%') {
        append_char(b, '%');
        return;
    }
    size_t mods = 0;
    const bool known = std::strchr("aefgAEFGcCdioxXus", conv) != nullptr;
    if (conv == 0 || !known || s.cut || !spec_is_regular(s, &mods)) {
        append(b, s.text, s.len);
        return;
    }
    char piece[kPieceSize];
    int r = -1;
    switch (conv) {
    case 'a':
    case 'e':
    case 'f':
    case 'g':
    case 'A':
    case 'E':
    case 'F':
    case 'G': {
        double d = 0;
        if (value_to_double(v, &d) < 0)
            raise_errno();
        // The library reads a long double for "L" and for "ll".
        if (s.L != 0 || s.l >= 2)
            r = std::snprintf(piece, sizeof(piece), s.text, static_cast<long double>(d));
        else
            r = std::snprintf(piece, sizeof(piece), s.text, d);
        break;
    }
    case 'c':
    case 'C': {
        int64_t n = 0;
        if (value_to_signed(v, &n) < 0)
            raise_errno();
        r = std::snprintf(piece, sizeof(piece), s.text, static_cast<int>(n));
        break;
    }
    case 'd':
    case 'i': {
        const uint64_t x = integer_argument(v, s, true);
        if (s.wide_int())
            r = std::snprintf(piece, sizeof(piece), s.text, static_cast<long>(x));
        else
            r = std::snprintf(piece, sizeof(piece), s.text, static_cast<int>(x));
        break;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
        const uint64_t x = integer_argument(v, s, false);
        if (s.wide_int())
            r = std::snprintf(piece, sizeof(piece), s.text, static_cast<unsigned long>(x));
        else
            r = std::snprintf(piece, sizeof(piece), s.text, static_cast<unsigned>(x));
        break;
    }
    case 's': {
        std::string str;
        if (v->type_class == TYPE_CLASS_POINTER) {
            if (!read_target_string(ctx, v, &str))
                str = "???";
        } else {
            str = value_string(v);
        }
        // Always a narrow string: every length modifier goes, as the library
        // takes l, ll, L, j, z and t to mean a wide one.
        s.text[mods] = 's';
        s.text[mods + 1] = 0;
        s.len = mods + 1;
        r = std::snprintf(piece, sizeof(piece), s.text, str.c_str());
        break;
    }
    default:
        break;
    }
    if (r < 0)
        return;
    append(b, piece, static_cast<size_t>(r) < kPieceSize ? static_cast<size_t>(r) : kPieceSize - 1);
}

#pragma GCC diagnostic pop

bool is_modifier(char c) { return c == 'L' || c == 'h' || c == 'j' || c == 'l' || c == 't' || c == 'z'; }

void count_modifier(Spec& s, char c) {
    switch (c) {
    case 'L':
        s.L++;
        break;
    case 'h':
        s.h++;
        break;
    case 'j':
        s.j++;
        break;
    case 'l':
        s.l++;
        break;
    case 't':
        s.t++;
        break;
    default:
        s.z++;
        break;
    }
}

} // namespace

void dprintf_format(DPrintfBuffer* buf, Context* ctx, const char* format, ExpressionValue* args, unsigned args_cnt) {
    size_t i = 0;
    unsigned a = 0;
    while (format[i] != 0) {
        const char ch = format[i];
        if (ch != '%') {
            append_char(buf, ch);
            i++;
            continue;
        }
        if (format[i + 1] == '%') {
            append_char(buf, '%');
            i += 2;
            continue;
        }
        if (a == args_cnt) {
            append_char(buf, '%');
            i++;
            continue;
        }
        ExpressionValue* v = &args[a++];
        Spec s;
        char conv = 0;
        i++;
        while (format[i] != 0) {
            const char c = format[i++];
            if (is_modifier(c)) {
                count_modifier(s, c);
                s.add(c);
                continue;
            }
            if (c == '*') {
                if (a < args_cnt) {
                    uint64_t width = 0;
                    if (value_to_unsigned(v, &width) < 0) {
                        pass_cache_miss(errno);
                        width = 0;
                    }
                    char num[16];
                    std::snprintf(num, sizeof(num), "%u", static_cast<uint32_t>(width));
                    for (const char* p = num; *p != 0; p++) s.add(*p);
                    v = &args[a++];
                }
                continue;
            }
            const unsigned char u = static_cast<unsigned char>(c);
            if ((u > 0x40 && u < 0x80) || c == '%') {
                conv = c;
                s.add(c);
                break;
            }
            s.add(c);
        }
        format_conversion(buf, ctx, s, conv, v);
    }
}

void dprintf_buffer_free(DPrintfBuffer* buf) {
    loc_free(buf->data);
    *buf = DPrintfBuffer{};
}
