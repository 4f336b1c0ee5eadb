// The evaluator over literals in the test process, without a program's
// types: the lexer's tokens, literal sizes and classes, escapes and error
// columns, every binary, logical and conditional operator, the prefix
// operators, the nesting bound, and modes 1 and 2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "services/expressions/expression_grammar.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/expressions/expression_eval_support.h"

namespace {

using expr_test::double_of;
using expr_test::eval;
using expr_test::uns_of;

// One row: the text and the type class, byte size and value it must yield. The value is the
// result's bytes read as an unsigned number of that size, so a negative result is written at its
// own width: "-5" is one byte and is expected as 0xfb, while "1 - 2" is eight bytes and is
// expected as uint64_t(-1).
struct IntCase {
    const char* text;
    int type_class;
    uint64_t size;
    uint64_t value;
};

// Evaluates each row in mode 0 with no context, so sizes follow from the literal or the operator
// alone. A row that must fail belongs in ErrorTextsAndColumns, since this loop stops at the first
// error.
TEST(ExpressionGrammar, IntegerResults) {
    // A decimal literal takes the smallest signed size that holds it, a hexadecimal, octal or U
    // literal the smallest unsigned one: 200 needs two bytes but 200U only one. Binary arithmetic
    // widens to eight bytes, while a prefix minus keeps its operand's size. Precedence is visible
    // in "1 | 2 ^ 3 & 4": 3 & 4 is 0, 2 ^ 0 is 2 and 1 | 2 is 3. A shift by -1 goes one place the
    // other way, so 8U << -1 is 4. The branch of ||, && or ?: that is not taken may hold 1/0 or an
    // unknown name without failing.
    const IntCase cases[] = {
        // Literal sizes and classes.
        {"127", TYPE_CLASS_INTEGER, 1, 127},
        {"128", TYPE_CLASS_INTEGER, 2, 128},
        {"200", TYPE_CLASS_INTEGER, 2, 200},
        {"200U", TYPE_CLASS_CARDINAL, 1, 200},
        {"255U", TYPE_CLASS_CARDINAL, 1, 255},
        {"0xff", TYPE_CLASS_CARDINAL, 1, 255},
        {"0xFfu", TYPE_CLASS_CARDINAL, 1, 255},
        {"0", TYPE_CLASS_INTEGER, 1, 0},
        {"0x", TYPE_CLASS_CARDINAL, 1, 0},
        {"017", TYPE_CLASS_CARDINAL, 1, 15},
        {"0x80000000", TYPE_CLASS_CARDINAL, 4, 0x80000000},
        {"4294967296", TYPE_CLASS_INTEGER, 8, 4294967296},
        {"2147483647", TYPE_CLASS_INTEGER, 4, 2147483647},
        {"65536lu", TYPE_CLASS_CARDINAL, 4, 65536},
        {"18446744073709551616", TYPE_CLASS_INTEGER, 1, 0}, // accumulation is modulo 2^64
        // Character literals and escapes.
        {"'a'", TYPE_CLASS_INTEGER, 1, 97},
        {"'\\x041'", TYPE_CLASS_INTEGER, 1, 65},
        {"'\\101'", TYPE_CLASS_INTEGER, 1, 65},
        {"'\\8'", TYPE_CLASS_INTEGER, 1, '8'},
        {"'\\q'", TYPE_CLASS_INTEGER, 1, 'q'},
        {"'\\n'", TYPE_CLASS_INTEGER, 1, 10},
        {"'\\377'", TYPE_CLASS_INTEGER, 2, 255},
        {"'''", TYPE_CLASS_INTEGER, 1, 39},
        {"'\\''", TYPE_CLASS_INTEGER, 1, 39},
        {"L'a'", TYPE_CLASS_CARDINAL, 2, 97},
        // Comma lists and parentheses.
        {"1, 2, 3", TYPE_CLASS_INTEGER, 1, 3},
        {"(1, 2)", TYPE_CLASS_INTEGER, 1, 2},
        {" \t\r\n1", TYPE_CLASS_INTEGER, 1, 1},
        // || and && yield an operand, not a boolean.
        {"0 || 0", TYPE_CLASS_INTEGER, 1, 0},
        {"0 || 5", TYPE_CLASS_INTEGER, 1, 5},
        {"3 || 0x1000", TYPE_CLASS_INTEGER, 1, 3},
        {"0 || 0x1000", TYPE_CLASS_CARDINAL, 2, 0x1000},
        {"1 || 1/0", TYPE_CLASS_INTEGER, 1, 1},
        {"1 || nowhere", TYPE_CLASS_INTEGER, 1, 1},
        {"2 && 7", TYPE_CLASS_INTEGER, 1, 7},
        {"0 && 1/0", TYPE_CLASS_INTEGER, 1, 0},
        {"1 ? 2 : 1/0", TYPE_CLASS_INTEGER, 1, 2},
        {"0 ? 1/0 : 300", TYPE_CLASS_INTEGER, 2, 300},
        {"0 ? 1 : 1 ? 2 : 3", TYPE_CLASS_INTEGER, 1, 2},
        {"0.0 ? 1 : 2", TYPE_CLASS_INTEGER, 1, 2},
        // Arithmetic: 8-byte results without a type; cardinal wins.
        {"1 + 2 * 3", TYPE_CLASS_INTEGER, 8, 7},
        {"(1 + 2) * 3", TYPE_CLASS_INTEGER, 8, 9},
        {"10 - 3 - 2", TYPE_CLASS_INTEGER, 8, 5},
        {"1 - 2", TYPE_CLASS_INTEGER, 8, uint64_t(-1)},
        {"1 - 2U", TYPE_CLASS_CARDINAL, 8, uint64_t(-1)},
        {"1 - -2", TYPE_CLASS_INTEGER, 8, 3},
        {"-7 / 2", TYPE_CLASS_INTEGER, 8, uint64_t(-3)},
        {"-7 % 2", TYPE_CLASS_INTEGER, 8, uint64_t(-1)},
        {"7 % -2", TYPE_CLASS_INTEGER, 8, 1},
        {"0xffffffffffffffff / 2", TYPE_CLASS_CARDINAL, 8, 0x7fffffffffffffff},
        {"-9223372036854775808 / -1", TYPE_CLASS_INTEGER, 8, 0x8000000000000000},
        {"-9223372036854775808 % -1", TYPE_CLASS_INTEGER, 8, 0},
        {"9223372036854775807 + 1", TYPE_CLASS_INTEGER, 8, 0x8000000000000000},
        {"4294967296 * 4294967296", TYPE_CLASS_INTEGER, 8, 0},
        {"6 & 3", TYPE_CLASS_INTEGER, 8, 2},
        {"6 | 3", TYPE_CLASS_INTEGER, 8, 7},
        {"6 ^ 3", TYPE_CLASS_INTEGER, 8, 5},
        {"1 | 2 ^ 3 & 4", TYPE_CLASS_INTEGER, 8, 3},
        {"-1 & 0xff", TYPE_CLASS_CARDINAL, 8, 0xff},
        // Shifts: the left operand decides; counts modulo 64, negative ones reverse.
        {"1 << 65", TYPE_CLASS_INTEGER, 8, 2},
        {"8U << -1", TYPE_CLASS_CARDINAL, 8, 4},
        {"1 << 63", TYPE_CLASS_INTEGER, 8, 0x8000000000000000},
        {"-16 >> 2", TYPE_CLASS_INTEGER, 8, uint64_t(-4)},
        {"0xffffffffffffffff >> 60", TYPE_CLASS_CARDINAL, 8, 15},
        {"1 << 2U", TYPE_CLASS_INTEGER, 8, 4},
        {"16 >> -1", TYPE_CLASS_INTEGER, 8, 32},
        {"1 << -9223372036854775808", TYPE_CLASS_INTEGER, 8, 1},
        // Prefix operators.
        {"~0", TYPE_CLASS_INTEGER, 1, 0xff},
        {"~0x0f", TYPE_CLASS_CARDINAL, 1, 0xf0},
        {"-1U", TYPE_CLASS_CARDINAL, 1, 1},
        {"-5", TYPE_CLASS_INTEGER, 1, 0xfb},
        {"- -5", TYPE_CLASS_INTEGER, 1, 5},
        {"+300", TYPE_CLASS_INTEGER, 2, 300},
        {"-'a'", TYPE_CLASS_INTEGER, 1, 0x9f},
        // Booleans without a program: "int" is not found, so class integer of the word size.
        {"!0", TYPE_CLASS_INTEGER, 8, 1},
        {"!5", TYPE_CLASS_INTEGER, 8, 0},
        {"!!5", TYPE_CLASS_INTEGER, 8, 1},
        {"1 == 1", TYPE_CLASS_INTEGER, 8, 1},
        {"1 != 1", TYPE_CLASS_INTEGER, 8, 0},
        {"1 == 1.0", TYPE_CLASS_INTEGER, 8, 1},
        {"3 > 2U", TYPE_CLASS_INTEGER, 8, 1},
        {"-1 < 1U", TYPE_CLASS_INTEGER, 8, 0},
        {"-1 < 0U", TYPE_CLASS_INTEGER, 8, 1}, // a lone 0 stays an integer with U
        {"-1 < 0", TYPE_CLASS_INTEGER, 8, 1},
        {"2 <= 2", TYPE_CLASS_INTEGER, 8, 1},
        {"2 >= 3", TYPE_CLASS_INTEGER, 8, 0},
        {"0.5 < 1", TYPE_CLASS_INTEGER, 8, 1},
        {"\"ab\" == \"ab\"", TYPE_CLASS_INTEGER, 8, 1},
        {"\"ab\" != \"ac\"", TYPE_CLASS_INTEGER, 8, 1},
        {"\"a\" < \"b\"", TYPE_CLASS_INTEGER, 8, 1},
        {"\"ab\" < \"a\"", TYPE_CLASS_INTEGER, 8, 0},
        {"\"a\" < \"ab\"", TYPE_CLASS_INTEGER, 8, 1},
        {"\"\\x0ff\" > \"a\"", TYPE_CLASS_INTEGER, 8, 1}, // bytes compare unsigned
        {"\"ab\" + \"cd\" == \"abcd\"", TYPE_CLASS_INTEGER, 8, 1},
    };
    for (const IntCase& c : cases) {
        // The rows share the checks below, so the trace is what tells which text a failed check
        // belongs to.
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(0, c.text);
        // A failed evaluation leaves no value worth comparing, so this ends the test, whereas the
        // checks below let the later rows run.
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.v.type_class, c.type_class);
        EXPECT_EQ(r.v.size, c.size);
        EXPECT_EQ(uns_of(r.v), c.value);
        // Types come from a program's symbols, and there is no program here; class and size carry
        // all that is known of the result.
        EXPECT_EQ(r.v.type, nullptr);
        // The value is held in the result's own bytes and is not an address to be read from a
        // target.
        EXPECT_FALSE(r.v.in_target);
    }
}

// One real operand makes the whole result real, as in "1 + 0.5". A real divided by the integer 0
// gives infinity, where the integer division "5 / 0" is an error. Sizes are checked as well: the f
// suffix gives four bytes, and the minus in "-1.5f" keeps them.
TEST(ExpressionGrammar, RealResults) {
    struct Case {
        const char* text;
        uint64_t size;
        double value;
    };
    // Expected for "5.0 / 0", and negated for "-5.0 / 0".
    const double inf = INFINITY;
    const Case cases[] = {
        {"1e3", 8, 1000.0}, {"0f", 4, 0.0},      {"1.5f", 4, 1.5},      {"2.5L", 8, 2.5},        {"0.25", 8, 0.25},
        {"1.", 8, 1.0},     {"5.0 / 0", 8, inf}, {"-5.0 / 0", 8, -inf}, {"1 + 0.5", 8, 1.5},     {"0.5 * 4", 8, 2.0},
        {"- 2.5", 8, -2.5}, {"-1.5f", 4, -1.5},  {"1.5 - 2U", 8, -0.5}, {"1 ? 2.5 : 3", 8, 2.5}, {"0 || 0.5", 8, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(0, c.text);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.v.type_class, TYPE_CLASS_REAL);
        EXPECT_EQ(r.v.size, c.size);
        // Exact comparison works because the expected values, such as 0.25 and 2.5, have exact
        // binary forms. A new row with a value like 0.1 would compare a rounded number, and at
        // four bytes it would differ from the double written here.
        EXPECT_EQ(double_of(r.v), c.value);
    }
    // Kept out of the table because a NaN is unequal to itself, so the EXPECT_EQ of the loop could
    // not pass for it.
    expr_test::Result r = eval(0, "0.0 / 0");
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_TRUE(std::isnan(double_of(r.v)));
}

// A string result is an array whose size counts the terminating zero: "ab" + "cd" is four
// characters and one zero, five bytes. A wide string uses four bytes a character, so L"ab" is 3 *
// 4 = 12 bytes.
TEST(ExpressionGrammar, StringResults) {
    struct Case {
        const char* text;
        uint64_t size;
        // Built with an explicit length in the rows, because the expected bytes contain zeros and
        // a std::string made from a plain literal would end at the first one.
        std::string bytes;
    };
    const Case cases[] = {
        {"\"\"", 1, std::string(1, '\0')},
        {"\"a\\\"b\"", 4, std::string("a\"b\0", 4)},
        {"\"ab\" + \"cd\"", 5, std::string("abcd\0", 5)},
        {"\"ab\\000x\" + \"cd\"", 5, std::string("abcd\0", 5)}, // each text ends at its first zero
        {"L\"ab\"", 12, std::string("a\0\0\0b\0\0\0\0\0\0\0", 12)},
        {"\"\\x041\\102\"", 3, std::string("AB\0", 3)},
        {"(\"x\")", 2, std::string("x\0", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(0, c.text);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.v.type_class, TYPE_CLASS_ARRAY);
        // Must stop the test on a mismatch: the next check reads c.size bytes from the result,
        // which would run past the end of a shorter value.
        ASSERT_EQ(r.v.size, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.v.bytes), c.size), c.bytes);
        EXPECT_EQ(r.v.type, nullptr);
    }
}

// Columns count from 0. An error inside a token names the token's start, so a bad escape in a
// character literal is at column 0. An error about an operand is raised once the operand has been
// read, so "5 / 0" reports 5, the end of the text, and "5 % 00" reports 6. For leftovers the
// column is where the first unused token starts: in "08" the octal literal ends before the 8,
// which leaves column 1.
TEST(ExpressionGrammar, ErrorTextsAndColumns) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "Empty expression. Invalid expression"},
        {"   ", "At col 3: Syntax error. Invalid expression"},
        {"1 +", "At col 3: Syntax error. Invalid expression"},
        {"5 / 0", "At col 5: Dividing by zero. Invalid expression"},
        {"5 % 00", "At col 6: Dividing by zero. Invalid expression"},
        {"5.0 % 2", "At col 7: Invalid type. Invalid expression"},
        {"1 2", "At col 2: Illegal characters at the end of expression. Invalid expression"},
        {"1--2", "At col 1: Illegal characters at the end of expression. Invalid expression"},
        {"1 = 2", "At col 2: Illegal characters at the end of expression. Invalid expression"},
        {"08", "At col 1: Illegal characters at the end of expression. Invalid expression"},
        {"0X1F", "At col 1: Illegal characters at the end of expression. Invalid expression"},
        {".5", "At col 0: Syntax error. Invalid expression"},
        {"{1}", "At col 0: Syntax error. Invalid expression"},
        {"1 ? : 2", "At col 4: Syntax error. Invalid expression"},
        {"1 ? 2", "At col 5: Missing ':'. Invalid expression"},
        {"(1", "At col 2: Missing ')'. Invalid expression"},
        {"#", "At col 0: Illegal character. Invalid expression"},
        {"1 + `", "At col 4: Illegal character. Invalid expression"},
        {"'\\x41'", "At col 0: Invalid hexadecimal number. Invalid expression"},
        {"'\\18'", "At col 0: Invalid octal number. Invalid expression"},
        {"'ab'", "At col 0: Missing 'single quote'. Invalid expression"},
        {"''", "At col 0: Missing 'single quote'. Invalid expression"},
        {"'", "At col 0: Unexpected end of expression. Invalid expression"},
        {"L'", "At col 0: Unexpected end of expression. Invalid expression"},
        {"\"abc", "At col 0: Unexpected end of expression. Invalid expression"},
        {"${ab", "At col 0: Unexpected end of expression. Invalid expression"},
        {"$\"a b", "At col 0: Unexpected end of expression. Invalid expression"},
        {"sizeof", "At col 6: Syntax error. Invalid expression"},
        {"!1.5", "At col 4: Integral types expected. Invalid expression"},
        {"~\"a\"", "At col 4: Integral types expected. Invalid expression"},
        {"-\"a\"", "At col 4: Numeric types expected. Invalid expression"},
        {"1 & 1.0", "At col 7: Integral types expected. Invalid expression"},
        {"1.0 << 1", "At col 8: Integral types expected. Invalid expression"},
        {"\"a\" * 2", "At col 7: Numeric types expected. Invalid expression"},
        {"1 - \"a\"", "At col 7: Numeric types expected. Invalid expression"},
        {"\"a\" + 1", "At col 7: Unknown pointer base type size. Invalid expression"},
        {"\"a\" || 1", "At col 4: Operation is not applicable for the value type. Invalid expression"},
        {"\"a\" ? 1 : 2", "At col 4: Operation is not applicable for the value type. Invalid expression"},
        {"1 .* 2", "At col 6: Invalid type: pointer to member expected. Invalid expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(0, c.text);
        ASSERT_EQ(r.rc, -1);
        // The rows of this table and of the names table share this code, so the text is what tells
        // these errors apart.
        EXPECT_EQ(r.code, 0x20012);
        EXPECT_EQ(r.error, c.error);
    }
    // Names are looked up in a context: one without registers or symbols
    // knows none of them.
    const Case names[] = {
        {"sizeofx", "At col 7: Undefined identifier 'sizeofx'. Invalid expression"},
        {"$pc", "At col 3: Undefined identifier '$pc'. Invalid expression"},
        {"@x + 1", "At col 3: Undefined identifier '@x'. Invalid expression"},
        {"$\"a b\"", "At col 6: Undefined identifier 'a b'. Invalid expression"},
        {"${@M0.X}", "At col 8: Symbol not found: @M0.X. Invalid expression"},
    };
    // Passing a context makes the lookup reach the "Undefined identifier" error; without one the
    // same names end in "Invalid context", as the loop further down shows. The column is that of
    // the next token: in "@x + 1" it is 3, where the plus sign stands.
    for (const Case& c : names) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(0, c.text, expr_test::settings_context());
        ASSERT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0x20012);
        EXPECT_EQ(r.error, c.error);
    }
    // Without a context a name that no callback takes is the bare "Invalid context".
    for (const char* text : {"x", "$pc", "1 + y"}) {
        SCOPED_TRACE(text);
        expr_test::Result r = eval(0, text);
        ASSERT_EQ(r.rc, -1);
        // A different code from the one for a malformed expression: the text parses, but there is
        // nowhere to look the name up.
        EXPECT_EQ(r.code, 0x20010);
        EXPECT_EQ(r.error, "Invalid context");
    }
    // A null text is an empty expression too.
    ExpressionValue v;
    // The evaluator is called directly here, so the settings are put in place first, with a null
    // context. The result then does not rest on the context that the rows above passed.
    set_expression_settings(nullptr, -1, 0);
    EXPECT_EQ(evaluate_script(0, nullptr, 0, &v), -1);
    // The failed call leaves its error in errno, so it must be turned into text before another
    // call can change errno.
    EXPECT_EQ(std::string(errno_to_str(errno)), "Empty expression. Invalid expression");
    // The message is cut to 255 characters.
    const std::string name(300, 'n');
    expr_test::Result r = eval(0, name, expr_test::settings_context());
    ASSERT_EQ(r.rc, -1);
    // The wanted text is cut at the same place as the message. The part before the name is 34
    // characters, so 221 of the 300 letters remain and the closing quote is lost.
    EXPECT_EQ(r.error.substr(0, 255), ("At col 300: Undefined identifier '" + name).substr(0, 255));
    // The ending is added after the cut and so is still whole: 255 + 20 = 275 characters.
    EXPECT_EQ(r.error.size(), 255 + std::string(". Invalid expression").size());
}

// Checks the limit from both sides: 256 levels evaluate and 257 are refused. Each opener in the
// list nests by a different construct, and each has to count towards the bound. The space in "- "
// matters, since two minus signs side by side form another token, as the "1--2" row above shows.
TEST(ExpressionGrammar, NestingIsBounded) {
    for (const char* open : {"(", "!", "- ", "~", "+ ", "1 ? "}) {
        SCOPED_TRACE(open);
        const bool cond = std::string(open) == "1 ? ";
        // Builds a text nested to the given depth around a single 1. For depth 2 that is "((1))",
        // "!!1" or "1 ? 1 ? 1 : 0 : 0": the parenthesis and the conditional need one closing part
        // per level, the prefix operators need none.
        auto text_of = [&](int depth) {
            std::string s;
            for (int i = 0; i < depth; i++) s += open;
            s += "1";
            for (int i = 0; i < depth; i++) s += std::string(open) == "(" ? ")" : cond ? " : 0" : "";
            return s;
        };
        expr_test::Result ok = eval(0, text_of(256));
        EXPECT_EQ(ok.rc, 0) << ok.error;
        expr_test::Result deep = eval(0, text_of(257));
        ASSERT_EQ(deep.rc, -1);
        // Only the end of the message is compared, because the column depends on the length of the
        // opener.
        EXPECT_NE(deep.error.find("Expression is too deeply nested. Invalid expression"), std::string::npos)
            << deep.error;
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with a column.
        EXPECT_EQ(deep.error.rfind("At col ", 0), 0u) << deep.error;
        // Far deeper texts fail the same way instead of exhausting the stack.
        EXPECT_EQ(eval(0, text_of(100000)).rc, -1);
        // Mode 1 goes through the same nested text, so the bound has to hold there as well as in
        // mode 0.
        EXPECT_EQ(eval(1, text_of(100000)).rc, -1);
    }
}

// Mode 1 works out class and size but leaves computed values 0, so "5 / 0" succeeds as an
// eight-byte integer. Operators that test an operand see that 0: "!5" gives 1 and "7 || 300" goes
// on to 300. Even "5.0 % 2", an error in mode 0, passes as a real. In mode 2 a binary operator
// hands back its left operand untouched, so "5 / 0" is a one-byte 5 and an unknown name has class
// 0 and size 0.
TEST(ExpressionGrammar, ModesOneAndTwoComputeNothing) {
    struct Case {
        const char* text;
        int mode;
        int type_class;
        uint64_t size;
        uint64_t value;
    };
    const Case cases[] = {
        {"5 / 0", 1, TYPE_CLASS_INTEGER, 8, 0},
        {"5 % 1U", 1, TYPE_CLASS_CARDINAL, 8, 0},
        {"6 + 1", 1, TYPE_CLASS_INTEGER, 8, 0},
        {"1 << 3", 1, TYPE_CLASS_INTEGER, 8, 0},
        {"1 == 1", 1, TYPE_CLASS_INTEGER, 8, 0},
        {"!5", 1, TYPE_CLASS_INTEGER, 8, 1},
        {"1 ? 2 : 300", 1, TYPE_CLASS_INTEGER, 2, 300}, // the condition is 0 in mode 1
        {"7 || 300", 1, TYPE_CLASS_INTEGER, 2, 300},
        {"\"ab\" + \"cd\"", 1, TYPE_CLASS_ARRAY, 0, 0},
        {"5.0 % 2", 1, TYPE_CLASS_REAL, 8, 0},
        {"42", 1, TYPE_CLASS_INTEGER, 1, 42}, // literals keep their value
        // Mode 2 only parses: operands stay as they are, no error is found.
        {"5 / 0", 2, TYPE_CLASS_INTEGER, 1, 5},
        {"nowhere + 1", 2, 0, 0, 0},
        {"\"a\" * 2", 2, TYPE_CLASS_ARRAY, 2, 'a'},
        {"${@M0.X}", 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = eval(c.mode, c.text);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.v.type_class, c.type_class);
        EXPECT_EQ(r.v.size, c.size);
        // The number helper yields 64 bits, so a larger value could not be compared this way. The
        // two bytes of "a" in mode 2 read as the code of 'a', because the second byte is zero.
        if (c.size <= 8) {
            EXPECT_EQ(uns_of(r.v), c.value);
        }
    }
    // Syntax errors are found in every mode.
    for (int mode : {1, 2}) {
        // Comparing the text is enough here: the result of a successful evaluation would not carry
        // this message.
        EXPECT_EQ(eval(mode, "1 +").error, "At col 3: Syntax error. Invalid expression");
        EXPECT_EQ(eval(mode, "(1").error, "At col 2: Missing ')'. Invalid expression");
    }
}

// A result built only from literals stays marked constant through addition, string joining,
// comparison, negation and parentheses.
TEST(ExpressionGrammar, ConstantsAreTracked) {
    EXPECT_TRUE(eval(0, "1 + 2").v.is_constant);
    EXPECT_TRUE(eval(0, "\"ab\" + \"c\"").v.is_constant);
    EXPECT_TRUE(eval(0, "!(1 < 2)").v.is_constant);
    EXPECT_TRUE(eval(0, "-1.5").v.is_constant);
}

} // namespace
