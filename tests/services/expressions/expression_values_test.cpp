// Values and conversions in the test process: fixed-point scales, real to
// integer edges, sign extension of location pieces, byte-order reversal,
// modes 1 and 2, the public conversions, and literal typing through a
// symbol reader that knows the standard types of a C program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/expressions/expression_values.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/expressions/expression_eval_support.h"

namespace {

using expr_test::double_of;
using expr_test::eval;
using expr_test::uns_of;

// Builds a plain integer value for the tests. `v{}` zeroes the struct, so scales, symbol links and
// `in_target` start out clear and a test sets just the fields it is about. Negative numbers are
// passed in as their 64-bit two's complement pattern.
ExpressionValue int_value(int type_class, uint64_t size, uint64_t n) {
    test_ini_queue();
    ExpressionValue v{};
    v.type_class = type_class;
    set_int_value(&v, size, n);
    return v;
}

// Errors outside an evaluation name the column of the last token read: a
// text whose first character is refused leaves it at 0.
void columns_at_zero() { eval(0, "#"); }

// Runs a conversion under a trap: the error text, or "" when it passed.
template <class F> std::string raised(F f) {
    // `trap_run` gives 0 when `f` ran to its end, otherwise the code of the error raised inside
    // it. The text is copied into a string at once. It begins with a column, so tests that compare
    // whole texts call `columns_at_zero` first.
    const int err = trap_run(f);
    return err == 0 ? std::string() : std::string(errno_to_str(err));
}

// A scaled value stands for n * 2^binary_scale * 10^decimal_scale. The integer conversion
// truncates toward zero and works modulo 2^64, while the double conversion keeps the fraction and
// the full range, so the two expected columns may differ widely.
TEST(ExpressionValues, FixedPointScales) {
    struct Case {
        int type_class;
        uint64_t n;
        int binary_scale;
        int decimal_scale;
        int64_t as_int;
        double as_double;
    };
    // -15 with decimal scale -1 is -1.5, which truncates to -1. For 3 with scales -1 and 1 the
    // integer result is 15: multiplying by 10 comes before halving, as halving first would give 1
    // and then 10.
    const Case cases[] = {
        {TYPE_CLASS_INTEGER, uint64_t(-15), 0, -1, -1, -1.5},
        {TYPE_CLASS_CARDINAL, 0xF0, -4, 0, 0x0F, 15.0},
        {TYPE_CLASS_INTEGER, uint64_t(-16), -2, 0, -4, -4.0},
        {TYPE_CLASS_INTEGER, 3, -1, 1, 15, 15.0},
        {TYPE_CLASS_INTEGER, 5, 2, 0, 20, 20.0},
        {TYPE_CLASS_INTEGER, 7, 0, 2, 700, 700.0},
        {TYPE_CLASS_INTEGER, 1, 64, 0, 1, 18446744073709551616.0}, // shifts modulo 64
        {TYPE_CLASS_INTEGER, 1, 0, 64, 0, 1e64},                   // 10^64 is 0 modulo 2^64
        {TYPE_CLASS_CARDINAL, 12345, 0, -100000, 0, 0.0},
        {TYPE_CLASS_INTEGER, 1, 100000, 0, 4294967296, INFINITY}, // 100000 % 64 is 32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " b" << c.binary_scale << " d" << c.decimal_scale);
        ExpressionValue v = int_value(c.type_class, 8, c.n);
        v.binary_scale = c.binary_scale;
        v.decimal_scale = c.decimal_scale;
        int64_t i = 0;
        double d = 0;
        ASSERT_EQ(value_to_signed(&v, &i), 0);
        EXPECT_EQ(i, c.as_int);
        ASSERT_EQ(value_to_double(&v, &d), 0);
        // This comparison tolerates a few units in the last place, which scaling by powers of ten
        // may cost, and it accepts two infinities of the same sign as equal.
        EXPECT_DOUBLE_EQ(d, c.as_double);
        // The raw integer ignores the scales.
        EXPECT_EQ(static_cast<uint64_t>(to_int_fixed_point(EXPR_MODE_EVALUATE, &v)), c.n);
    }
}

// Reals are truncated toward zero, clamped to the range of the result, and NaN becomes 0. The
// boolean follows the truncated integer, so 0.5 is false here although C would call it true.
TEST(ExpressionValues, RealsToIntegers) {
    struct Case {
        double x;
        int64_t as_int;
        uint64_t as_uns;
        int boolean;
    };
    // Negative reals reach the unsigned result through the signed one: -2.9 becomes -2 and then
    // 2^64 - 2, and -1e30 clamps to INT64_MIN first. 2^63 is one above INT64_MAX, so it clamps as
    // signed but is exact as unsigned. The last row is 2^64 - 2048, the largest double below 2^64.
    const Case cases[] = {
        {2.9, 2, 2, 1},
        {-2.9, -2, uint64_t(-2), 1},
        {-1.0, -1, UINT64_MAX, 1},
        {0.5, 0, 0, 0},
        {-0.7, 0, 0, 0},
        {1.0, 1, 1, 1},
        {NAN, 0, 0, 0},
        {1e30, INT64_MAX, UINT64_MAX, 1},
        {-1e30, INT64_MIN, uint64_t(INT64_MIN), 1},
        {9223372036854775808.0, INT64_MAX, 9223372036854775808u, 1},
        {18446744073709549568.0, INT64_MAX, 18446744073709549568u, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        test_ini_queue();
        ExpressionValue v{};
        v.type_class = TYPE_CLASS_REAL;
        set_fp_value(&v, 8, c.x);
        int64_t i = 0;
        uint64_t u = 0;
        // Neither 0 nor 1, so a conversion that reports success without storing a result is
        // noticed.
        int b = -1;
        ASSERT_EQ(value_to_signed(&v, &i), 0);
        EXPECT_EQ(i, c.as_int);
        ASSERT_EQ(value_to_unsigned(&v, &u), 0);
        EXPECT_EQ(u, c.as_uns);
        ASSERT_EQ(value_to_boolean(&v, &b), 0);
        EXPECT_EQ(b, c.boolean);
    }
}

TEST(ExpressionValues, WhatCannotBeConverted) {
    // Sets the column that the expected texts below start with; without it they would depend on
    // whichever expression was parsed last.
    columns_at_zero();
    const std::string na = "At col 0: Operation is not applicable for the value type. Invalid expression";
    // An integer of 3 bytes: the class is fine, but the size is not one the conversions accept.
    // The 16-byte real below is refused for its size in the same way.
    ExpressionValue three = int_value(TYPE_CLASS_INTEGER, 3, 1);
    ExpressionValue real16{};
    real16.type_class = TYPE_CLASS_REAL;
    set_value(&real16, nullptr, 16, 0);
    ExpressionValue composite{};
    composite.type_class = TYPE_CLASS_COMPOSITE;
    set_value(&composite, nullptr, 4, 0);
    ExpressionValue function{};
    function.type_class = TYPE_CLASS_FUNCTION;
    set_value(&function, nullptr, 1, 0);
    ExpressionValue complex{};
    complex.type_class = TYPE_CLASS_COMPLEX;
    set_complex_value(&complex, 16, 1.0, 2.0);
    // Each of the four values must be refused by each of the four conversions, with the same text.
    for (ExpressionValue* v : {&three, &real16, &composite, &function}) {
        EXPECT_EQ(raised([&] { to_int(0, v); }), na);
        EXPECT_EQ(raised([&] { to_uns(0, v); }), na);
        EXPECT_EQ(raised([&] { to_double(0, v); }), na);
        EXPECT_EQ(raised([&] { to_r_double(0, v); }), na);
    }
    // An arbitrary mark: a failing `value_to_boolean` must leave its output alone. It reports
    // failure by returning -1 and setting `errno`, unlike the `to_` functions, which raise an
    // error and so need the trap.
    int b = 7;
    EXPECT_EQ(value_to_boolean(&complex, &b), -1);
    EXPECT_EQ(get_error_code(errno), 0x20012);
    EXPECT_EQ(b, 7);
    // A complex value has no boolean, yet its two parts can be read separately. An ordinary number
    // counts as a real part alone, hence the imaginary 0 for `one` below.
    EXPECT_EQ(to_r_double(0, &complex), 1.0);
    EXPECT_EQ(to_i_double(0, &complex), 2.0);
    ExpressionValue one = int_value(TYPE_CLASS_INTEGER, 4, 1);
    EXPECT_EQ(to_i_double(0, &one), 0.0);
    // A value of size 0 converts to 0 without a read, also an array in target memory.
    ExpressionValue empty{};
    empty.type_class = TYPE_CLASS_COMPOSITE;
    empty.in_target = 1;
    empty.address = 16;
    EXPECT_EQ(to_int(0, &empty), 0);
    EXPECT_EQ(to_double(0, &empty), 0.0);
    // As an unsigned number an array in target memory is its address, whatever its size. The
    // signed conversion has no such case and refuses it.
    ExpressionValue array{};
    array.type_class = TYPE_CLASS_ARRAY;
    array.in_target = 1;
    array.address = 0x1234;
    array.size = 100000;
    EXPECT_EQ(to_uns(0, &array), 0x1234u);
    EXPECT_EQ(raised([&] { to_int(0, &array); }), na);
}

TEST(ExpressionValues, ErrorsOfOtherCodesEndInTheirText) {
    columns_at_zero();
    // The text is built from the column, the message for this failure and, last, the text of the
    // underlying error code. A request for 2^40 bytes is refused by `set_value` itself.
    EXPECT_EQ(raised([] {
                  ExpressionValue v{};
                  set_value(&v, nullptr, uint64_t(1) << 40, 0);
              }),
              "At col 0: Value is too large. Buffer overflow");
    // Reading a value from a context that cannot be read gives the read's code.
    ExpressionValue v{};
    v.type_class = TYPE_CLASS_INTEGER;
    v.in_target = 1;
    v.size = 1ull << 30;
    EXPECT_EQ(raised([&] { load_value(&v); }), "At col 0: Can't read variable value. Buffer overflow");
}

TEST(ExpressionValues, ModesOneAndTwoReadNothing) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        test_ini_queue();
        // No context is set, so there is no target that a read could be served from.
        set_expression_settings(nullptr, -1, 0);
        ExpressionValue v{};
        v.type_class = TYPE_CLASS_INTEGER;
        v.in_target = 1;
        v.address = 0; // a read there would fail
        v.size = 4;
        // In these modes the conversion also changes the value: it stops being a target value and
        // gets a buffer of zero bytes of its own size, as the next checks show.
        EXPECT_EQ(to_int(mode, &v), 0);
        EXPECT_FALSE(v.in_target);
        ASSERT_NE(v.bytes, nullptr);
        EXPECT_EQ(uns_of(v), 0u);
        // The conversion above made the value local, so it is turned back into an unread target
        // value before the next one.
        v.in_target = 1;
        v.bytes = nullptr;
        EXPECT_EQ(to_double(mode, &v), 0.0);
        ExpressionValue complex{};
        complex.type_class = TYPE_CLASS_COMPLEX;
        complex.size = 16;
        complex.in_target = 1;
        EXPECT_EQ(to_r_double(mode, &complex), 0.0);
        EXPECT_EQ(to_i_double(mode, &complex), 0.0);
    }
    // set_value with null data gives zero bytes.
    ExpressionValue z{};
    set_value(&z, nullptr, 5, 0);
    // Both strings are built with an explicit length, so all five bytes are compared and the
    // comparison does not stop at the first zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z.bytes), 5), std::string(5, '\0'));
}

// A conversion of a value in the other byte order reverses the bytes in place and clears
// `big_endian`. The expected bytes assume a little-endian host.
TEST(ExpressionValues, ByteOrderIsReversedForConversions) {
    test_ini_queue();
    Symbol dummy{};
    // The test never looks inside this object as a register; the pointer just has to be non-null
    // so that its clearing can be seen.
    RegisterDefinition* reg = reinterpret_cast<RegisterDefinition*>(&dummy);
    Symbol* alts[] = {&dummy, nullptr};
    const uint8_t be[4] = {0x12, 0x34, 0x56, 0x78};
    ExpressionValue v{};
    v.type_class = TYPE_CLASS_CARDINAL;
    set_value(&v, be, 4, 1);
    v.symbol = &dummy;
    v.register_def = reg;
    v.alternatives = alts;
    // 12 34 56 78 becomes 78 56 34 12 in the buffer, which reads as 0x12345678. The value's links
    // to its symbol, register and alternatives are dropped along with the old order, so code that
    // needs them must take them before converting.
    EXPECT_EQ(to_uns(0, &v), 0x12345678u);
    EXPECT_EQ(v.big_endian, 0);
    EXPECT_EQ(v.symbol, nullptr);
    EXPECT_EQ(v.register_def, nullptr);
    EXPECT_EQ(v.alternatives, nullptr);
    EXPECT_EQ(v.bytes[0], 0x78);
    // Same order: nothing is dropped.
    ExpressionValue w = int_value(TYPE_CLASS_INTEGER, 2, 0x0102);
    w.symbol = &dummy;
    EXPECT_EQ(to_int(0, &w), 0x0102);
    EXPECT_EQ(w.symbol, &dummy);
    // A complex value is reversed part by part: the real part stays first.
    double parts[2] = {1.5, -2.5};
    uint8_t raw[16];
    std::memcpy(raw, parts, 16);
    // Reverses each 8-byte half by itself: byte 0 swaps with 7 and byte 8 with 15. Reversing all
    // 16 bytes at once would also exchange the real and imaginary parts.
    for (int i = 0; i < 4; i++) std::swap(raw[i], raw[7 - i]), std::swap(raw[8 + i], raw[15 - i]);
    ExpressionValue c{};
    c.type_class = TYPE_CLASS_COMPLEX;
    set_value(&c, raw, 16, 1);
    EXPECT_EQ(to_r_double(0, &c), 1.5);
    EXPECT_EQ(to_i_double(0, &c), -2.5);
    // A big-endian double.
    double x = 6.25;
    uint8_t xb[8];
    std::memcpy(xb, &x, 8);
    std::reverse(xb, xb + 8);
    ExpressionValue r{};
    r.type_class = TYPE_CLASS_REAL;
    set_value(&r, xb, 8, 1);
    EXPECT_EQ(to_double(0, &r), 6.25);
}

// A value put together from location pieces may be narrower than its type. `sign_extend` widens it
// to the size of the type, and `bit_sign_extend` fills the unused high bits within the present
// size.
TEST(ExpressionValues, PiecesAreWidenedAndSignExtended) {
    expr_test::register_fake_types(false);
    set_expression_settings(expr_test::settings_context(), -1, 0);
    Symbol* long_type = &expr_test::fake_types().types[2].head; // "long int", 8 bytes
    // The type is picked by position, so a change in the order of the fake types stops the test
    // here rather than giving puzzling sizes later.
    ASSERT_STREQ(expr_test::fake_types().types[2].name, "long int");
    LocationPiece piece{};
    piece.size = 5;
    struct Case {
        int type_class;
        int big_endian;
        uint8_t bytes[5];
        uint64_t expect;
    };
    // All rows hold five bytes. With 0x80 as the most significant byte an integer is filled with
    // ones, giving 0xffffff8004030201; a cardinal, or an integer topped by 0x7f, is filled with
    // zeros. The big-endian rows are the same numbers with their bytes listed in reverse.
    const Case cases[] = {
        {TYPE_CLASS_INTEGER, 0, {0x01, 0x02, 0x03, 0x04, 0x80}, 0xffffff8004030201},
        {TYPE_CLASS_INTEGER, 0, {0x01, 0x02, 0x03, 0x04, 0x7f}, 0x0000007f04030201},
        {TYPE_CLASS_CARDINAL, 0, {0x01, 0x02, 0x03, 0x04, 0x80}, 0x0000008004030201},
        {TYPE_CLASS_INTEGER, 1, {0x80, 0x04, 0x03, 0x02, 0x01}, 0xffffff8004030201},
        {TYPE_CLASS_CARDINAL, 1, {0x80, 0x04, 0x03, 0x02, 0x01}, 0x0000008004030201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type_class << " be" << c.big_endian);
        ExpressionValue v{};
        v.type = long_type;
        v.type_class = c.type_class;
        set_value(&v, c.bytes, 5, c.big_endian);
        // Set again after `set_value`, so that `sign_extend` finds the 8-byte type whatever the
        // call did to this field.
        v.type = long_type;
        ASSERT_EQ(raised([&] { sign_extend(&v, &piece, 1); }), "");
        ASSERT_EQ(v.size, 8u);
        EXPECT_EQ(to_uns(0, &v), c.expect);
    }
    // Bit-sized pieces: a 4-bit field of 0b1010 is -6.
    ExpressionValue bits = int_value(TYPE_CLASS_INTEGER, 2, 0x000a);
    bit_sign_extend(&bits, 4);
    EXPECT_EQ(to_int(0, &bits), -6);
    // The same field in big-endian order. The low byte is the last one, so 00 0a becomes ff fa,
    // and the bytes stay in their order.
    ExpressionValue bits_be{};
    bits_be.type_class = TYPE_CLASS_INTEGER;
    const uint8_t be[2] = {0x00, 0x0a};
    set_value(&bits_be, be, 2, 1);
    bit_sign_extend(&bits_be, 4);
    EXPECT_EQ(bits_be.bytes[0], 0xff);
    EXPECT_EQ(bits_be.bytes[1], 0xfa);
    ExpressionValue wide = int_value(TYPE_CLASS_INTEGER, 1, 0x80);
    bit_sign_extend(&wide, 8); // the whole size: nothing to do
    EXPECT_EQ(uns_of(wide), 0x80u);
}

TEST(ExpressionValues, LiteralTyping) {
    struct Case {
        const char* text;
        const char* type; // null: no type
        int type_class;
        uint64_t size;
    };
    // A literal takes the first type that holds it. 0x80000000 does not fit `int`, but a
    // hexadecimal literal may become `unsigned int`; decimal 2147483648 without a suffix goes on
    // to `long int`. String sizes count the terminator: "ab" is 3 bytes, and L"ab" is 3 * 4 = 12.
    // Integer arithmetic gives an 8-byte result with no type.
    const Case with_types[] = {
        {"127", "int", TYPE_CLASS_INTEGER, 4},
        {"128", "int", TYPE_CLASS_INTEGER, 4},
        {"0xff", "int", TYPE_CLASS_INTEGER, 4},
        {"0", "int", TYPE_CLASS_INTEGER, 4},
        {"255U", "unsigned int", TYPE_CLASS_CARDINAL, 4},
        {"0x80000000", "unsigned int", TYPE_CLASS_CARDINAL, 4},
        {"2147483648", "long int", TYPE_CLASS_INTEGER, 8},
        {"1L", "long int", TYPE_CLASS_INTEGER, 8},
        {"1UL", "long unsigned int", TYPE_CLASS_CARDINAL, 8},
        {"0x8000000000000000", "long unsigned int", TYPE_CLASS_CARDINAL, 8},
        {"4294967296U", "long unsigned int", TYPE_CLASS_CARDINAL, 8},
        {"'a'", "char", TYPE_CLASS_INTEGER, 1},
        {"'\\377'", nullptr, TYPE_CLASS_INTEGER, 2}, // above what a 1-byte char holds
        {"L'a'", "wchar_t", TYPE_CLASS_INTEGER, 4},
        {"1.5", "double", TYPE_CLASS_REAL, 8},
        {"1.5f", "float", TYPE_CLASS_REAL, 4},
        {"\"ab\"", "array", TYPE_CLASS_ARRAY, 3},
        {"L\"ab\"", "array", TYPE_CLASS_ARRAY, 12},
        {"1 == 1", "bool", TYPE_CLASS_ENUMERATION, 1},
        {"!0", "bool", TYPE_CLASS_ENUMERATION, 1},
        {"1 + 1", nullptr, TYPE_CLASS_INTEGER, 8},
        {"1.5 + 1", "double", TYPE_CLASS_REAL, 8},
    };
    // The argument decides whether "bool" is among the known types, which the comparison and
    // negation rows rely on.
    expr_test::register_fake_types(true);
    for (const Case& c : with_types) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(0, c.text, expr_test::settings_context());
        ASSERT_EQ(r.rc, 0) << r.error;
        if (c.type == nullptr) {
            EXPECT_EQ(r.v.type, nullptr);
        } else {
            ASSERT_NE(r.v.type, nullptr);
            // A type's ID here is "@M", the index of the fake symbol table, a dot and the type's
            // name, so the index is read at run time.
            EXPECT_STREQ(symbol2id(r.v.type),
                         ("@M" + std::to_string(expr_test::fake_types().table.index) + "." + c.type).c_str());
        }
        EXPECT_EQ(r.v.type_class, c.type_class);
        EXPECT_EQ(r.v.size, c.size);
    }
    // The values survive the new sizes.
    EXPECT_EQ(uns_of(eval(0, "200", expr_test::settings_context()).v), 200u);
    // 1.5 has an exact 4-byte form, so narrowing the literal to `float` loses nothing and plain
    // equality holds.
    EXPECT_EQ(double_of(eval(0, "1.5f", expr_test::settings_context()).v), 1.5);
    // Without "bool" a comparison takes "int".
    expr_test::register_fake_types(false);
    expr_test::Result r = eval(0, "2 > 1", expr_test::settings_context());
    ASSERT_EQ(r.rc, 0) << r.error;
    ASSERT_NE(r.v.type, nullptr);
    EXPECT_STREQ(expr_test::fake_of(r.v.type)->name, "int");
    EXPECT_EQ(r.v.type_class, TYPE_CLASS_INTEGER);
    EXPECT_EQ(r.v.size, 4u);
    EXPECT_EQ(uns_of(r.v), 1u);
    // Mode 1 types literals too.
    r = eval(1, "127", expr_test::settings_context());
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.v.size, 4u);
}

} // namespace
