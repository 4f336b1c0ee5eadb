// The dynamic-printf formatter in the test process: each case's text
// against the C library's snprintf of the same directive with C-typed
// arguments, the rules of its own (literal percent signs, "*" widths,
// consumed arguments, copied directives), the 255-byte piece limit,
// "???" for strings that cannot be read, and errors of values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/expressions/expression_values.h"
#include "services/streams/dprintf_internal.h"
#include "services/symbols/symbols_mux.h"
#include "tests/support/test_framework.h"

namespace {

// The C library's text of a format and C-typed arguments, whole.
template <class... A> std::string cf(const char* fmt, A... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n < 0)
        return "<snprintf failed>";
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), fmt, args...);
    s.resize(static_cast<size_t>(n));
    return s;
}

ExpressionValue num(int type_class, uint64_t size, uint64_t n) {
    ExpressionValue v{};
    v.type_class = type_class;
    set_int_value(&v, size, n);
    return v;
}
ExpressionValue I(int64_t n, uint64_t size = 4) { return num(TYPE_CLASS_INTEGER, size, static_cast<uint64_t>(n)); }
ExpressionValue U(uint64_t n, uint64_t size = 4) { return num(TYPE_CLASS_CARDINAL, size, n); }
ExpressionValue E(int64_t n) { return num(TYPE_CLASS_ENUMERATION, 4, static_cast<uint64_t>(n)); }
ExpressionValue P(uint64_t addr) { return num(TYPE_CLASS_POINTER, 8, addr); }
ExpressionValue D(double x) {
    ExpressionValue v{};
    v.type_class = TYPE_CLASS_REAL;
    set_fp_value(&v, 8, x);
    return v;
}
// A character array: the bytes as given (a zero is not added).
ExpressionValue A(const std::string& bytes) {
    ExpressionValue v{};
    v.type_class = TYPE_CLASS_ARRAY;
    set_value(&v, bytes.data(), bytes.size(), 0);
    return v;
}
// A string literal: the text and its zero.
ExpressionValue S(const std::string& s) { return A(s + std::string(1, '\0')); }

struct Formatted {
    int error = 0; // the raised code, 0 when none
    std::string text;
};

Formatted format(const char* fmt, std::vector<ExpressionValue> args, Context* ctx = nullptr) {
    DPrintfBuffer buf{};
    Formatted f;
    f.error = trap_run([&] { dprintf_format(&buf, ctx, fmt, args.data(), static_cast<unsigned>(args.size())); });
    f.text.assign(buf.data != nullptr ? buf.data : "", buf.used);
    dprintf_buffer_free(&buf);
    return f;
}

class DPrintfFormat : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

struct Case {
    const char* fmt;
    std::vector<ExpressionValue> args;
    std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        const Formatted f = format(c.fmt, c.args);
        EXPECT_EQ(f.error, 0) << errno_to_str(f.error);
        EXPECT_EQ(f.text, c.expected);
    }
}

// Conversions the C library formats: the same text as snprintf of the
// directive with the argument of the C type the directive reads.
TEST_F(DPrintfFormat, ConversionsEqualTheCLibrary) {
    run_cases({
        {"x=%d\n", {I(5)}, cf("x=%d\n", 5)},
        {"%d %i", {I(-7), I(123456)}, cf("%d %i", -7, 123456)},
        {"[%5d|%-5d|%05d|%+d|% d|%-+6d]",
         {I(42), I(42), I(-42), I(42), I(42), I(42)},
         cf("[%5d|%-5d|%05d|%+d|% d|%-+6d]", 42, 42, -42, 42, 42, 42)},
        {"%.3d %8.5d %.0d", {I(7), I(-33), I(0)}, cf("%.3d %8.5d %.0d", 7, -33, 0)},
        {"%'d", {I(1234567)}, cf("%'d", 1234567)},
        {"%u %o %x %X", {U(4000000000u), U(8), U(255), U(48879)}, cf("%u %o %x %X", 4000000000u, 8u, 255u, 48879u)},
        {"%#x %#X %#o %#10x %0#10x",
         {U(255), U(255), U(8), U(1), U(42)},
         cf("%#x %#X %#o %#10x %0#10x", 255u, 255u, 8u, 1u, 42u)},
        {"%hhx", {I(0x1234)}, cf("%hhx", static_cast<unsigned>(0x34))},
        {"%hd", {I(0x18000)}, cf("%hd", -32768)},
        {"%hhd %hhu %hu %hx", {I(200), I(300), I(-1), U(0x12345)}, cf("%hhd %hhu %hu %hx", -56, 44u, 65535u, 0x2345u)},
        {"%ld %li %lu %lx",
         {I(-5), I(int64_t(1) << 40, 8), U(UINT64_MAX, 8), I(-1, 8)},
         cf("%ld %li %lu %lx", -5L, 1L << 40, UINT64_MAX, static_cast<unsigned long>(-1L))},
        {"%lld %llu %jd %zu %td %Ld",
         {I(-9, 8), U(10, 8), I(-11, 8), U(12, 8), I(-13, 8), I(int64_t(1) << 50, 8)},
         cf("%lld %llu %jd %zu %td %Ld", -9LL, 10ULL, intmax_t(-11), size_t(12), ptrdiff_t(-13), 1LL << 50)},
        // Without a wide modifier an integer is cut to int: the C library
        // would read 32 bits.
        {"%d %x", {I(0x100000005, 8), U(0x1ffffffff, 8)}, cf("%d %x", 5, 0xffffffffu)},
        // Cardinals are converted unsigned, integers and enumerations signed.
        {"%d %d %lu %ld",
         {U(0xffffffff), E(-3), I(-1), E(-4)},
         cf("%d %d %lu %ld", -1, -3, static_cast<unsigned long>(-1L), -4L)},
        {"%f %.2f %10.3f %-10.1f| %+f %08.3f",
         {D(3.25), D(2.675), D(-1.5), D(9.99), D(1), D(-3.14159)},
         cf("%f %.2f %10.3f %-10.1f| %+f %08.3f", 3.25, 2.675, -1.5, 9.99, 1.0, -3.14159)},
        {"%e %E %.3e %g %G %g %#g %a %A %F",
         {D(12345.678), D(0.00012), D(1e300), D(0.0001), D(1e-20), D(100000), D(1.5), D(1.0), D(-0.5), D(2.5)},
         cf("%e %E %.3e %g %G %g %#g %a %A %F", 12345.678, 0.00012, 1e300, 0.0001, 1e-20, 100000.0, 1.5, 1.0, -0.5,
            2.5)},
        {"%f %e", {I(3), U(7)}, cf("%f %e", 3.0, 7.0)},
        {"%Lf %Le %10.3Lg", {D(1.5), D(-2.25), D(1e10)}, cf("%Lf %Le %10.3Lg", 1.5L, -2.25L, 1e10L)},
        // "ll" makes the C library read a long double as well.
        {"%llf", {D(0.125)}, cf("%Lf", 0.125L)},
        {"%c%c%c %3c %-3c|",
         {I('a'), I('b'), U('c', 1), I('x'), I('y')},
         cf("%c%c%c %3c %-3c|", 'a', 'b', 'c', 'x', 'y')},
        {"%lc %C", {I('A'), I('B')}, cf("%lc %C", wint_t('A'), wint_t('B'))},
        {"[%s] [%10s] [%-10s] [%.2s] [%5.1s]",
         {S("abc"), S("abc"), S("abc"), S("abc"), S("abc")},
         cf("[%s] [%10s] [%-10s] [%.2s] [%5.1s]", "abc", "abc", "abc", "abc", "abc")},
        // The string of an array ends at its first zero or its last byte.
        {"%s|%s|%s", {A("ab\0cd"), A("xyz"), A("")}, cf("%s|%s|%s", "ab", "xyz", "")},
        // Every length modifier of %s is dropped: the text is narrow.
        {"%ls %Ls %zs %hs",
         {S("one"), S("two"), S("three"), S("four")},
         cf("%s %s %s %s", "one", "two", "three", "four")},
        {"%*d|%-*d|%.*f|%*.*f",
         {I(6), I(42), I(4), I(7), I(2), D(3.14159), I(8), I(3), D(2.5)},
         cf("%*d|%-*d|%.*f|%*.*f", 6, 42, 4, 7, 2, 3.14159, 8, 3, 2.5)},
    });
}

// Rules of the formatter's own, where no C library call decides.
TEST_F(DPrintfFormat, PercentSignsArgumentsAndCopiedDirectives) {
    const std::string cut_spec = "%" + std::string(254, '0');
    run_cases({
        {"100%% sure", {}, "100% sure"},
        {"%%d", {I(1)}, "%d"},
        // More conversions than arguments: from the first without one on,
        // each percent sign is printed and the text after it is ordinary.
        {"a=%d b=%d c=%s", {I(1)}, "a=1 b=%d c=%s"},
        {"x=%d", {}, "x=%d"},
        {"%", {}, "%"},
        // A percent sign as the conversion prints one and uses an argument.
        {"%5%|%d", {I(7), I(8)}, "%|8"},
        // The end of the format inside a directive: the text is copied.
        {"abc%-5", {I(1)}, "abc%-5"},
        // Unknown conversions are copied and use their argument.
        {"%n|%p|%m|%q|%d", {I(1), P(0x1234), I(2), I(3), I(4)}, "%n|%p|%m|%q|4"},
        // Positional arguments are never handed to the C library.
        {"%2$s|%1$d|%d", {P(0), I(5), I(6)}, "%2$s|%1$d|6"},
        // Irregular directives are copied as written.
        {"%l5d|%hhhd|%lhd|%5.5.3f|%-l-d", {I(1), I(2), I(3), D(4), I(5)}, "%l5d|%hhhd|%lhd|%5.5.3f|%-l-d"},
        // A directive beyond 255 characters is cut and copied.
        {("%" + std::string(300, '0') + "d|%d").c_str(), {I(1), I(2)}, cut_spec + "|2"},
        // Widths and precisions too large to format are copied.
        {"%200000d|%.200000f|%d", {I(1), D(1), I(3)}, "%200000d|%.200000f|3"},
        // "*" with no further argument inserts nothing and keeps its value.
        {"%*d", {I(6)}, "6"},
        // A "*" value that does not convert gives width 0.
        {"%*d", {A("zz"), I(9)}, cf("%0d", 9)},
    });
}

// A conversion gives at most 255 bytes; bytes such as a zero character are
// kept as they are.
TEST_F(DPrintfFormat, PiecesAndBuffer) {
    run_cases({
        {"%300d|", {I(5)}, std::string(255, ' ') + "|"},
        {"%.300f|", {D(1)}, cf("%.300f", 1.0).substr(0, 255) + "|"},
        {"%-300s|", {S("ab")}, ("ab" + std::string(253, ' ')) + "|"},
        {"a%cb", {I(0)}, std::string("a\0b", 3)},
    });
    // Long text grows the buffer past many steps of growth.
    std::string long_text(5000, 'q');
    long_text += "%d";
    std::string expected(5000, 'q');
    expected += "77";
    run_cases({{long_text.c_str(), {I(77)}, expected}});
}

// A string behind a pointer without memory to read it from, or at an
// address that cannot be read, prints "???".
TEST_F(DPrintfFormat, UnreadableStrings) {
    run_cases({
        {"[%s]", {P(0)}, "[???]"},
        {"[%5s] [%-6s] [%.1s]", {P(0x1000), P(0), P(8)}, cf("[%5s] [%-6s] [%.1s]", "???", "???", "???")},
    });
}

// A value that does not convert fails the formatting with its error; what
// came before it stays.
TEST_F(DPrintfFormat, ValueErrors) {
    ExpressionValue composite{};
    composite.type_class = TYPE_CLASS_COMPOSITE;
    set_value(&composite, "abcdefgh", 8, 0);
    for (const char* fmt : {"ok %d", "ok %x", "ok %f", "ok %c"}) {
        SCOPED_TRACE(fmt);
        const Formatted f = format(fmt, {composite});
        EXPECT_EQ(get_error_code(f.error), ERR_INV_EXPRESSION);
        EXPECT_NE(std::string(errno_to_str(f.error)).find("Operation is not applicable for the value type"),
                  std::string::npos)
            << errno_to_str(f.error);
        EXPECT_EQ(f.text, "ok ");
    }
    // Complex values have no double.
    ExpressionValue complex{};
    complex.type_class = TYPE_CLASS_COMPLEX;
    set_complex_value(&complex, 16, 1, 2);
    EXPECT_EQ(get_error_code(format("%f", {complex}).error), ERR_INV_EXPRESSION);
}

} // namespace
