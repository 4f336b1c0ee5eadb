/*
 * Evaluates an expression made of one unsigned literal, decimal or 0x hexadecimal with optional
 * white space around it, into an 8-byte value that value_to_address can hand on as an address.
 */
#include "linux/noinfo_expressions.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"

namespace {
std::vector<ExpressionIdentifierCallback> identifier_callbacks;

// Reads an unsigned literal in `base` from *p; false on no digits or overflow.
bool read_literal(const char*& p, unsigned base, uint64_t* out) {
    uint64_t v = 0;
    const char* start = p;
    for (;; p++) {
        int ch = static_cast<unsigned char>(*p);
        unsigned d;
        if (ch >= '0' && ch <= '9')
            d = static_cast<unsigned>(ch - '0');
        else if (base == 16 && ch >= 'a' && ch <= 'f')
            d = static_cast<unsigned>(ch - 'a' + 10);
        else if (base == 16 && ch >= 'A' && ch <= 'F')
            d = static_cast<unsigned>(ch - 'A' + 10);
        else
            break;
        // Tested before multiplying, so that v * base + d cannot wrap: in base 10 with v at
        // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 is
        // refused.
        if (d >= base || v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    // Without a digit p has not moved, so a bare 0x fails.
    return p > start;
}
} // namespace

void add_identifier_callback(ExpressionIdentifierCallback callback) { identifier_callbacks.push_back(callback); }

int evaluate_expression(Context*, int, uint64_t, const char* expression, int, ExpressionValue* value) {
    // A failed evaluation leaves size 0, which value_to_address refuses.
    std::memset(value, 0, sizeof(*value));
    const char* p = expression != nullptr ? expression : "";
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    bool ok = read_literal(p, base, &v);
    while (ok && std::isspace(static_cast<unsigned char>(*p))) p++;
    // Text left after the literal fails the whole expression: 12 + 3 is refused, not read as 12.
    if (!ok || *p != 0) {
        set_fmt_errno(ERR_INV_EXPRESSION, "Cannot evaluate '%s'", expression != nullptr ? expression : "");
        return -1;
    }
    value->value = v;
    value->size = 8;
    return 0;
}

int value_to_address(ExpressionValue* value, uint64_t* address) {
    if (value->size == 0 || value->remote) {
        errno = ERR_INV_DATA_TYPE;
        return -1;
    }
    *address = value->value;
    return 0;
}
