/*
 * Takes a value from wherever it lies to a plain number. Setters build values in temporary memory;
 * a value still in the target or in location pieces goes through load_value and then
 * to_host_endianness. The fixed-point conversions choose signed or unsigned reading by type class,
 * to_int and to_uns add integer scaling on top, and to_double scales in floating point. Once its
 * bytes are present, a value is not read again. Failures are raised as errors, and the value_to_*
 * functions catch them. Loading and default byte order depend on expression_context, so it has to
 * be set first.
 */
#include "services/expressions/expression_values.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expressions_internal.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"

using expr::error;

// Values are copied as bytes and live in temporary memory.
static_assert(std::is_trivially_copyable_v<ExpressionValue> && std::is_trivially_destructible_v<ExpressionValue>);

int expression_host_big_endian = 0;
Context* expression_context = nullptr;

namespace {

// Values are read from the target or assembled only up to this size, so a
// size from debug information (or a cast to a huge array) never reaches the
// allocator unbounded.
constexpr uint64_t kMaxValueBytes = uint64_t(16) << 20;

// Cuts the value off from its former place. A leftover in_target would do harm: load_value tests
// it before it looks at bytes, and would replace newly set bytes with target memory.
void reset_description(ExpressionValue* v, uint64_t size, int big_endian) {
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->location = nullptr;
    v->address = 0;
    v->alternatives = nullptr;
    v->call_handler = nullptr;
    v->field_callback = nullptr;
    v->in_target = 0;
    v->is_function = 0;
    v->binary_scale = 0;
    v->decimal_scale = 0;
    v->bit_stride = 0;
    v->size = size;
    v->big_endian = big_endian;
}

void reverse(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n / 2; i++) {
        uint8_t t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

// Stores the low `size` bytes of n in host order.
void store_uns(uint8_t* p, uint64_t size, uint64_t n) {
    // Shifting yields the low byte first on any host: 0x1234 with size 2 gives 34 12, which the
    // reversal turns into 12 34 for a big-endian host. Beyond 8 bytes the buffer keeps what it
    // held, zeros after set_value.
    for (uint64_t i = 0; i < size && i < 8; i++) p[i] = static_cast<uint8_t>(n >> (8 * i));
    if (expression_host_big_endian)
        reverse(p, static_cast<size_t>(size));
}

[[noreturn]] void not_applicable() { error(ERR_INV_EXPRESSION, "Operation is not applicable for the value type"); }

// A value present in host byte order.
void make_present(ExpressionValue* v) {
    // Loading has to come first: to_host_endianness skips a value without bytes, so in the other
    // order target data would keep the target's byte order.
    load_value(v);
    to_host_endianness(v);
}

// The bytes of a present host-order value as an unsigned number of size 1, 2, 4 or 8.
uint64_t read_uns(const ExpressionValue* v) {
    uint64_t n = 0;
    switch (v->size) {
    case 1:
        return v->bytes[0];
    case 2: {
        uint16_t x;
        std::memcpy(&x, v->bytes, 2);
        return x;
    }
    case 4: {
        uint32_t x;
        std::memcpy(&x, v->bytes, 4);
        return x;
    }
    case 8:
        std::memcpy(&n, v->bytes, 8);
        return n;
    default:
        not_applicable();
    }
}

int64_t read_int(const ExpressionValue* v) {
    const uint64_t n = read_uns(v);
    const unsigned bits = static_cast<unsigned>(v->size * 8);
    if (bits == 64)
        return static_cast<int64_t>(n);
    // read_uns has already refused sizes other than 1, 2, 4 and 8, so the shift is in range.
    // Flipping the sign bit and subtracting it extends the sign: for the byte 0xFE, 0xFE ^ 0x80 is
    // 0x7E, and 0x7E - 0x80 is -2.
    const uint64_t sign = uint64_t(1) << (bits - 1);
    return static_cast<int64_t>((n ^ sign) - sign);
}

double read_real(const ExpressionValue* v) {
    if (v->size == 4) {
        float f;
        std::memcpy(&f, v->bytes, 4);
        return f;
    }
    if (v->size == 8) {
        double d;
        std::memcpy(&d, v->bytes, 8);
        return d;
    }
    not_applicable();
}

// Real to integer: truncation toward zero, NaN gives 0, the range's ends saturate.
int64_t real_to_int(double x) {
    if (std::isnan(x))
        return 0;
    // The bound is 2^63, which a double holds exactly, while INT64_MAX would round up to it. The
    // tests precede the cast because converting a double outside the integer's range is undefined
    // in C++.
    if (x >= 9223372036854775808.0)
        return INT64_MAX;
    if (x <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(x);
}

// Negative values give their two's complement; from 2^63 upward exactly.
uint64_t real_to_uns(double x) {
    if (std::isnan(x))
        return 0;
    // The detour through the signed conversion is needed because casting a negative double such as
    // -1.0 straight to unsigned is undefined. This way -1.0 becomes -1 and then 2^64 - 1.
    if (x < 0)
        return static_cast<uint64_t>(real_to_int(x));
    if (x >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// Mode 1 and 2, and empty values: nothing is read, the value is zeros.
bool no_data(int mode, ExpressionValue* v) {
    expr::size_fixup(v);
    if (v->size != 0 && mode == EXPR_MODE_EVALUATE)
        return false;
    // Zeros stand in for the target data and in_target is cleared, so a later load_value does not
    // read the target. A value above the size limit gets no buffer and stays in the target.
    if (v->in_target && v->size <= kMaxValueBytes) {
        v->bytes = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(v->size)));
        v->in_target = 0;
    }
    return true;
}

} // namespace

void set_value(ExpressionValue* v, const void* data, uint64_t size, int big_endian) {
    if (size > kMaxValueBytes)
        error(ERR_BUFFER_OVERFLOW, "Value is too large");
    reset_description(v, size, big_endian);
    // The buffer is a new one, so data may point into the value's old bytes. The extra byte keeps
    // the request above zero for an empty value and leaves a zero after the data.
    v->bytes = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(size) + 1));
    if (data != nullptr)
        std::memcpy(v->bytes, data, static_cast<size_t>(size));
}

void set_int_value(ExpressionValue* v, uint64_t size, uint64_t n) {
    set_value(v, nullptr, size, expression_host_big_endian);
    store_uns(v->bytes, size, n);
}

void set_fp_value(ExpressionValue* v, uint64_t size, double x) {
    set_value(v, nullptr, size, expression_host_big_endian);
    if (size == 4) {
        float f = static_cast<float>(x);
        std::memcpy(v->bytes, &f, 4);
    } else if (size == 8) {
        std::memcpy(v->bytes, &x, 8);
    }
    if (expression_host_big_endian)
        reverse(v->bytes, static_cast<size_t>(size));
}

// The real part fills the first half and the imaginary part the second, the order in which
// complex_part indexes them. A size other than 8 or 16 stores neither number and leaves zeros.
void set_complex_value(ExpressionValue* v, uint64_t size, double re, double im) {
    set_value(v, nullptr, size, expression_host_big_endian);
    const size_t half = static_cast<size_t>(size / 2);
    if (size == 8) {
        float f[2] = {static_cast<float>(re), static_cast<float>(im)};
        std::memcpy(v->bytes, f, 8);
    } else if (size == 16) {
        double d[2] = {re, im};
        std::memcpy(v->bytes, d, 16);
    }
    if (expression_host_big_endian) {
        reverse(v->bytes, half);
        reverse(v->bytes + half, half);
    }
}

void set_ctx_word_value(ExpressionValue* v, uint64_t n) { set_int_value(v, expr::word_size(), n); }

// Uses the first source that applies: target memory, bytes already held, zeros for a value with no
// place, or location pieces. A repeated call finds the bytes and returns, so each conversion can
// call it without knowing whether the value was loaded.
void load_value(ExpressionValue* v) {
    expr::size_fixup(v);
    if (v->in_target) {
        if (v->size > kMaxValueBytes)
            error(ERR_BUFFER_OVERFLOW, "Can't read variable value");
        auto* buf = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(v->size) + 1));
        if (v->size > 0 && context_read_mem(expression_context, v->address, buf, static_cast<size_t>(v->size)) < 0)
            error(errno, "Can't read variable value");
        v->bytes = buf;
        v->in_target = 0;
        return;
    }
    if (v->bytes != nullptr)
        return;
    if (v->location == nullptr) {
        // A name without a value, such as a type without a location.
        v->bytes =
            static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(v->size <= kMaxValueBytes ? v->size : 0) + 1));
        if (v->size > kMaxValueBytes)
            v->size = 0;
        return;
    }
    LocationExpressionState* loc = v->location;
    void* data = nullptr;
    size_t size = 0;
    read_location_pieces(loc->ctx, loc->stack_frame, loc->pieces, loc->pieces_cnt, v->big_endian, &data, &size);
    v->bytes = static_cast<uint8_t*>(data);
    v->size = size;
    sign_extend(v, loc->pieces, loc->pieces_cnt);
}

void to_host_endianness(ExpressionValue* v) {
    if (v->big_endian == expression_host_big_endian || v->bytes == nullptr)
        return;
    const size_t n = static_cast<size_t>(v->size);
    // The swap works on a copy because copied values share the bytes pointer. Reversing in place
    // would also turn the data under such a copy, whose big_endian would still tell the old order.
    auto* p = static_cast<uint8_t*>(tmp_alloc(n + 1));
    std::memcpy(p, v->bytes, n);
    // Each half of a complex value is a number of its own; reversing the whole would also exchange
    // the real and imaginary parts.
    if (v->type_class == TYPE_CLASS_COMPLEX) {
        reverse(p, n / 2);
        reverse(p + n / 2, n / 2);
    } else {
        reverse(p, n);
    }
    v->bytes = p;
    // The turned bytes stand apart from the place they came from, so the links to it are dropped.
    // Code that needs the location, such as an assignment, has to use it before converting the
    // value.
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->location = nullptr;
    v->alternatives = nullptr;
    v->big_endian = expression_host_big_endian;
}

void sign_extend(ExpressionValue* v, const LocationPiece* pieces, unsigned count) {
    if (v->type == nullptr)
        return;
    uint64_t type_size = 0;
    if (get_symbol_size(v->type, &type_size) < 0)
        error(errno, "Cannot retrieve value type size");
    // A value shorter than its type is widened with zeros at its high end. One byte in a 4-byte
    // type therefore goes to offset 0 in little-endian order and to offset 3 in big-endian order.
    if (v->size < type_size && type_size <= kMaxValueBytes) {
        auto* p = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(type_size) + 1));
        const size_t old = static_cast<size_t>(v->size);
        std::memcpy(v->big_endian ? p + (type_size - old) : p, v->bytes, old);
        v->bytes = p;
        v->size = type_size;
    }
    if (v->type_class != TYPE_CLASS_INTEGER)
        return;
    // The sign lies in the last bit the pieces supplied, not in the top bit of the widened value,
    // so their widths are added: one byte and a piece of 4 bits give 12, and bit 11 is the sign.
    uint64_t bits = 0;
    for (unsigned i = 0; i < count; i++) bits += pieces[i].bit_size != 0 ? pieces[i].bit_size : pieces[i].size * 8;
    if (bits != 0 && bits < (uint64_t(1) << 32))
        bit_sign_extend(v, static_cast<unsigned>(bits));
}

// Bits count from the value's low end in either byte order; byte_of finds the byte that holds one.
// With n = 5 and the byte 0x16, bit 4 is set, so bits 5 to 7 are set as well and the result 0xF6
// reads as -10. The bytes are changed in place.
void bit_sign_extend(ExpressionValue* v, unsigned n) {
    if (n == 0 || n >= v->size * 8)
        return;
    const uint64_t size = v->size;
    auto byte_of = [&](uint64_t k) -> uint8_t& { return v->big_endian ? v->bytes[size - 1 - k / 8] : v->bytes[k / 8]; };
    const uint64_t top = n - 1;
    if ((byte_of(top) & (1u << (top % 8))) == 0)
        return;
    for (uint64_t k = n; k < size * 8; k++) byte_of(k) |= static_cast<uint8_t>(1u << (k % 8));
}

void set_value_endianness(int* result, Symbol* symbol, Symbol* type) {
    // The symbol is asked before its type, and the first flag found decides. Without one the
    // context's byte order applies, and without a context the host's.
    for (Symbol* s : {symbol, type}) {
        if (s == nullptr)
            continue;
        uint32_t flags = 0;
        if (get_symbol_flags(s, &flags) < 0)
            error(errno, "Cannot retrieve symbol flags");
        if (flags & 0x1000) {
            *result = 1;
            return;
        }
        if (flags & 0x2000) {
            *result = 0;
            return;
        }
    }
    *result = expression_context != nullptr ? expression_context->big_endian : expression_host_big_endian;
}

int64_t to_int_fixed_point(int mode, ExpressionValue* v) {
    if (no_data(mode, v))
        return 0;
    switch (v->type_class) {
    case TYPE_CLASS_POINTER:
        make_present(v);
        return static_cast<int64_t>(read_uns(v));
    case TYPE_CLASS_REAL:
        make_present(v);
        return real_to_int(read_real(v));
    case TYPE_CLASS_CARDINAL:
        make_present(v);
        return static_cast<int64_t>(read_uns(v));
    // Signed classes extend the sign from their own size, unlike the cardinals above: the byte
    // 0xFF gives -1 here and 255 there.
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_ENUMERATION:
        make_present(v);
        return read_int(v);
    default:
        not_applicable();
    }
}

uint64_t to_uns_fixed_point(int mode, ExpressionValue* v) {
    if (no_data(mode, v))
        return 0;
    switch (v->type_class) {
    case TYPE_CLASS_POINTER:
    case TYPE_CLASS_MEMBER_PTR:
        make_present(v);
        return read_uns(v);
    case TYPE_CLASS_ARRAY:
        // An array converts to its address, as in C, and its elements are not read. Once loaded it
        // is no longer in_target and is refused.
        if (v->in_target)
            return v->address;
        not_applicable();
    case TYPE_CLASS_REAL:
        make_present(v);
        return real_to_uns(read_real(v));
    case TYPE_CLASS_CARDINAL:
        make_present(v);
        return read_uns(v);
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_ENUMERATION:
        make_present(v);
        return static_cast<uint64_t>(read_int(v));
    default:
        not_applicable();
    }
}

namespace {

// Applies the scales of a cardinal (unsigned arithmetic) or integer value.
uint64_t apply_scales(const ExpressionValue* v, uint64_t n, bool is_signed) {
    // Decimal scaling comes before binary scaling, in whole numbers: 5 with decimal scale 2 gives
    // 500, and 25 with -1 gives 2. Multiplication wraps modulo 2^64.
    const int d = v->decimal_scale;
    // 10^64 is a multiple of 2^64, and 20 divisions empty any 64-bit number.
    for (int i = 0; i < d && i < 64; i++) n *= 10;
    for (int i = 0; i > d && i > -20; i--) {
        if (is_signed)
            n = static_cast<uint64_t>(static_cast<int64_t>(n) / 10);
        else
            n /= 10;
    }
    const int b = v->binary_scale;
    const unsigned count = static_cast<unsigned>(b < 0 ? -static_cast<int64_t>(b) : b) % 64;
    if (b > 0) {
        n <<= count;
    } else if (b < 0) {
        // The signed shift rounds down, so -5 with binary scale -1 gives -3, while the signed
        // division above drops the fraction toward zero.
        if (is_signed)
            n = static_cast<uint64_t>(static_cast<int64_t>(n) >> count);
        else
            n >>= count;
    }
    return n;
}

} // namespace

// Scales apply to cardinals and integers; other classes return their plain value. Cardinals take
// the unsigned path so that numbers from 2^63 upward are divided as positive ones before the final
// cast.
int64_t to_int(int mode, ExpressionValue* v) {
    if (v->type_class == TYPE_CLASS_CARDINAL)
        return static_cast<int64_t>(apply_scales(v, to_uns_fixed_point(mode, v), false));
    if (v->type_class == TYPE_CLASS_INTEGER)
        return static_cast<int64_t>(apply_scales(v, static_cast<uint64_t>(to_int_fixed_point(mode, v)), true));
    return to_int_fixed_point(mode, v);
}

uint64_t to_uns(int mode, ExpressionValue* v) {
    if (v->type_class == TYPE_CLASS_CARDINAL)
        return apply_scales(v, to_uns_fixed_point(mode, v), false);
    if (v->type_class == TYPE_CLASS_INTEGER)
        return apply_scales(v, static_cast<uint64_t>(to_int_fixed_point(mode, v)), true);
    return to_uns_fixed_point(mode, v);
}

// Unlike to_int, this scales reals and enumerations too and keeps fractions: a cardinal 3 with
// binary scale -2 gives 3 / 2 / 2 = 0.75.
double to_double(int mode, ExpressionValue* v) {
    if (no_data(mode, v))
        return 0.0;
    double x = 0;
    switch (v->type_class) {
    case TYPE_CLASS_REAL:
        make_present(v);
        x = read_real(v);
        break;
    case TYPE_CLASS_CARDINAL:
        make_present(v);
        x = static_cast<double>(read_uns(v));
        break;
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_ENUMERATION:
        make_present(v);
        x = static_cast<double>(read_int(v));
        break;
    default:
        not_applicable();
    }
    // Step by step as the scale says, stopping once nothing can change.
    for (int i = 0; i < v->binary_scale && std::isfinite(x) && x != 0; i++) x *= 2;
    for (int i = 0; i > v->binary_scale && x != 0 && std::isfinite(x); i--) x /= 2;
    for (int i = 0; i < v->decimal_scale && std::isfinite(x) && x != 0; i++) x *= 10.0;
    for (int i = 0; i > v->decimal_scale && x != 0 && std::isfinite(x); i--) x /= 10.0;
    return x;
}

namespace {

double complex_part(int mode, ExpressionValue* v, int part) {
    if (no_data(mode, v))
        return 0.0;
    switch (v->type_class) {
    case TYPE_CLASS_COMPLEX: {
        make_present(v);
        if (v->size == 8) {
            float f[2];
            std::memcpy(f, v->bytes, 8);
            return f[part];
        }
        if (v->size == 16) {
            double d[2];
            std::memcpy(d, v->bytes, 16);
            return d[part];
        }
        not_applicable();
    }
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_REAL:
    case TYPE_CLASS_ENUMERATION:
        return part == 0 ? to_double(EXPR_MODE_EVALUATE, v) : 0.0;
    default:
        not_applicable();
    }
}

// Runs f under a trap, so an error raised inside comes back as -1 instead of passing through the
// caller. *result is written after success alone and otherwise keeps its old value.
template <class T, class F> int convert(T* result, F f) {
    T r{};
    if (trap_run([&] { r = f(); }) != 0)
        return -1;
    *result = r;
    return 0;
}

} // namespace

double to_r_double(int mode, ExpressionValue* v) { return complex_part(mode, v, 0); }
double to_i_double(int mode, ExpressionValue* v) { return complex_part(mode, v, 1); }

int value_to_boolean(ExpressionValue* v, int* result) {
    return convert(result, [&] { return to_int(EXPR_MODE_EVALUATE, v) != 0 ? 1 : 0; });
}
int value_to_address(ExpressionValue* v, uint64_t* result) {
    return convert(result, [&] { return to_uns(EXPR_MODE_EVALUATE, v); });
}
int value_to_signed(ExpressionValue* v, int64_t* result) {
    return convert(result, [&] { return to_int(EXPR_MODE_EVALUATE, v); });
}
int value_to_unsigned(ExpressionValue* v, uint64_t* result) {
    return convert(result, [&] { return to_uns(EXPR_MODE_EVALUATE, v); });
}
int value_to_double(ExpressionValue* v, double* result) {
    return convert(result, [&] { return to_double(EXPR_MODE_EVALUATE, v); });
}
