/*
 * Evaluates text in two attempts: something shaped like a single name goes to the registered
 * callbacks, and whatever they leave unanswered is parsed as an unsigned literal. The callback
 * list is shared by all contexts and only grows, so registration order sets priority. Errors
 * raised inside a callback are trapped and come back as -1 with errno.
 */
#include "services/noinfo_expressions.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/context_backend.h"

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
        // Tests before multiplying, so v never wraps: in base 10 with v = 1844674407370955161,
        // digit 5 still fits (UINT64_MAX) but 6 is refused.
        if (d >= base || v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return p > start;
}

// Asks the identifier callbacks, in registration order, for `name`. 1 when
// one resolved it, 0 when none did, -1 with errno when one raised an error.
int resolve_identifier(Context* ctx, int frame, const std::string& name, ExpressionValue* value) {
    // Callbacks take a mutable char*, so they get a terminated copy; all of them share this one
    // buffer.
    std::vector<char> text(name.begin(), name.end());
    text.push_back(0);
    for (ExpressionIdentifierCallback cb : identifier_callbacks) {
        int found = 0;
        if (trap_run([&] { found = cb(ctx, frame, text.data(), value); }) != 0) return -1;
        if (found) return 1;
    }
    return 0;
}

// Replaces a value that lives in target memory by the bytes read there. 0, or -1 with errno.
int load_value(Context* ctx, ExpressionValue* value) {
    uint8_t buf[8];
    // The result is zero-extended into 64 bits, so 1 to 8 bytes fit, odd sizes included.
    if (value->size == 0 || value->size > sizeof(buf)) {
        set_errno(ERR_INV_DATA_SIZE, "Cannot load a value of that size");
        return -1;
    }
    if (context_read_mem(ctx, value->address, buf, value->size) < 0) return -1;
    uint64_t v = 0;
    for (unsigned i = 0; i < value->size; i++) {
        // Picks the most significant byte first: little-endian bytes 34 12 are taken as 12, then
        // 34, giving 0x1234.
        const unsigned at = value->big_endian ? i : value->size - 1 - i;
        v = (v << 8) | buf[at];
    }
    value->value = v;
    value->remote = 0;
    return 0;
}
} // namespace

void add_identifier_callback(ExpressionIdentifierCallback callback) { identifier_callbacks.push_back(callback); }

int evaluate_expression(Context* ctx, int frame, uint64_t, const char* expression, int load, ExpressionValue* value) {
    std::memset(value, 0, sizeof(*value));
    const char* p = expression != nullptr ? expression : "";
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    // A name alone, as the back end's loader identifiers are used.
    const char* end = p;
    while (*end == '$' || *end == '_' || std::isalnum(static_cast<unsigned char>(*end))) end++;
    const char* rest = end;
    while (std::isspace(static_cast<unsigned char>(*rest))) rest++;
    if (end > p && !std::isdigit(static_cast<unsigned char>(*p)) && *rest == 0) {
        int found = resolve_identifier(ctx, frame, std::string(p, end), value);
        if (found < 0) return -1;
        if (found > 0) {
            if (load && value->remote && load_value(ctx, value) < 0) return -1;
            return 0;
        }
        // A callback that declined may still have filled in fields. The literal parse then fails
        // at once, since the text does not start with a digit, and reports the error.
        std::memset(value, 0, sizeof(*value));
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    bool ok = read_literal(p, base, &v);
    while (ok && std::isspace(static_cast<unsigned char>(*p))) p++;
    // Rejects "0x" for having no digits and "12ab" for the text left after 12.
    if (!ok || *p != 0) {
        set_fmt_errno(ERR_INV_EXPRESSION, "Cannot evaluate '%s'", expression != nullptr ? expression : "");
        return -1;
    }
    value->value = v;
    value->size = 8;
    return 0;
}

int value_to_address(ExpressionValue* value, uint64_t* address) {
    // A remote value is refused rather than loaded here, so callers need to evaluate with `load`
    // set to get an address from it.
    if (value->size == 0 || value->remote) {
        errno = ERR_INV_DATA_TYPE;
        return -1;
    }
    *address = value->value;
    return 0;
}
