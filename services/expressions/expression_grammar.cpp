// The upper half of the parser: the entry points, the comma list, and the
// conditional, logical, bitwise, equality, relational, shift, additive,
// multiplicative and pointer-to-member levels with their type rules.
#include "services/expressions/expression_grammar.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/expressions/expression_funccall.h"
#include "services/expressions/expressions_internal.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"

namespace expr {

// Parses an expression by recursive descent and computes its value in the same pass.
// evaluate_script starts the lexer and calls conditional_expression; each level has the next
// tighter one read its left operand into v, then loops while lex.text_sy is one of its operators,
// so operators of one level group from the left. The mode passes down unchanged except into
// operands that are to be skipped, which are read in EXPR_MODE_PARSE. Errors leave by raising and
// are caught by the trap in evaluate_script. The three settings below and the nesting count are
// shared state, so one evaluation must end before another starts.
int expression_frame = -1;
uint64_t expression_addr = 0;
// Cleared at the start of each evaluate_script and reported by expression_had_func_call, so the
// answer is about the latest run only.
int expression_has_func_call = 0;

namespace {

// Bounds the recursion so that a long run of nested operands raises an error instead of exhausting
// the host stack. Depth 256 is accepted, 257 raises.
constexpr int kMaxNesting = 256;
int nesting = 0;

bool is_array(const ExpressionValue* v) { return v->type_class == TYPE_CLASS_ARRAY; }
bool is_complex(const ExpressionValue* v) { return v->type_class == TYPE_CLASS_COMPLEX; }
bool is_cardinal(const ExpressionValue* v) { return v->type_class == TYPE_CLASS_CARDINAL; }
bool is_pointer_or_array(const ExpressionValue* v) {
    return v->type_class == TYPE_CLASS_POINTER || v->type_class == TYPE_CLASS_ARRAY;
}

// The text of a loaded array: up to its first zero byte or its size.
std::string array_text(ExpressionValue* v) {
    // The bytes must be present before they are scanned. The scan is bounded by the size, so a
    // 4-byte array holding "abcd" without a terminator gives four characters, and an 8-byte one
    // holding "ab" and zeros gives two.
    load_value(v);
    const char* p = reinterpret_cast<const char*>(v->bytes);
    const size_t n = static_cast<size_t>(v->size);
    return std::string(p, strnlen(p, n));
}

bool constant_of(const ExpressionValue* a, const ExpressionValue* b) { return a->is_constant && b->is_constant; }

// The right operand of a binary operator, parsed by `level` into a fresh value.
template <void (*Level)(int, ExpressionValue*)> void right_operand(int mode, ExpressionValue* b) {
    // Steps past the operator first, so a caller that needs to know which operator it was must
    // copy lex.text_sy before calling.
    next_sy();
    init_value(b);
    Level(mode, b);
}

// Scaled integers fail this test as well as reals and pointers, because is_integral wants both
// scales to be zero.
void require_integral(const ExpressionValue* a, const ExpressionValue* b) {
    if (!is_integral(a) || !is_integral(b))
        error(ERR_INV_EXPRESSION, "Integral types expected");
}

void require_numeric(const ExpressionValue* a, const ExpressionValue* b) {
    if (!is_numeric(a) || !is_numeric(b))
        error(ERR_INV_EXPRESSION, "Numeric types expected");
}

// `&`, `^`, `|` on 64 bits.
void bitwise(int mode, int op, ExpressionValue* v, ExpressionValue* b) {
    // One cardinal operand is enough to make the whole operation and its result cardinal;
    // otherwise both sides go through the signed conversion. The bits are combined as unsigned
    // 64-bit numbers either way.
    require_integral(v, b);
    const bool cardinal = is_cardinal(v) || is_cardinal(b);
    uint64_t x, y;
    if (cardinal) {
        x = to_uns(mode, v);
        y = to_uns(mode, b);
    } else {
        x = static_cast<uint64_t>(to_int(mode, v));
        y = static_cast<uint64_t>(to_int(mode, b));
    }
    uint64_t r = op == '&' ? x & y : op == '^' ? x ^ y : x | y;
    if (mode == EXPR_MODE_TYPES)
        r = 0;
    // Taken while v still holds the left operand, since the result is written over it. The same
    // order is kept in the other operators.
    const int c = constant_of(v, b);
    set_integer_result(v, cardinal ? TYPE_CLASS_CARDINAL : TYPE_CLASS_INTEGER, r);
    v->is_constant = c;
}

// A binary level of the bitwise group: operands only parsed in mode 2.
template <void (*Next)(int, ExpressionValue*), int Op> void bitwise_level(int mode, ExpressionValue* v) {
    // Serves three precedence levels: Next is the tighter level and Op the operator's token. For
    // `a | b | c` the loop runs twice, the second time with the result of `a | b` in v.
    Next(mode, v);
    while (lex.text_sy == Op) {
        ExpressionValue b;
        right_operand<Next>(mode, &b);
        if (mode != EXPR_MODE_PARSE)
            bitwise(mode, Op, v, &b);
    }
}

int compare_texts(ExpressionValue* a, ExpressionValue* b) {
    const std::string x = array_text(a);
    const std::string y = array_text(b);
    // Compares the common length first, bytes taken as unsigned. Only when that part is equal does
    // the length decide, so "ab" sorts before "abc" and "b" sorts after "abc".
    const int r = std::memcmp(x.data(), y.data(), x.size() < y.size() ? x.size() : y.size());
    if (r != 0)
        return r;
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

bool equal(int mode, ExpressionValue* a, ExpressionValue* b) {
    // The order of the tests is the type rule: two arrays compare as text, then complex wins over
    // real, and real over integer. Text is loaded only in mode 0, so type checking does not read
    // it.
    if (is_array(a) && is_array(b))
        return mode == EXPR_MODE_EVALUATE ? compare_texts(a, b) == 0 : false;
    if (is_complex(a) || is_complex(b))
        return to_r_double(mode, a) == to_r_double(mode, b) && to_i_double(mode, a) == to_i_double(mode, b);
    if (is_real_like(a) || is_real_like(b))
        return to_double(mode, a) == to_double(mode, b);
    return to_int(mode, a) == to_int(mode, b);
}

bool relation(int mode, int op, ExpressionValue* a, ExpressionValue* b) {
    int r;
    // Reals are compared directly instead of through the three-way r used below. With a NaN every
    // one of these comparisons is false, whereas a three-way result would come out as 0 and make
    // `<=` and `>=` true.
    if (is_real_like(a) || is_real_like(b)) {
        const double x = to_double(mode, a);
        const double y = to_double(mode, b);
        switch (op) {
        case '<':
            return x < y;
        case '>':
            return x > y;
        case SY_LEQ:
            return x <= y;
        default:
            return x >= y;
        }
    }
    if (is_array(a) && is_array(b)) {
        r = mode == EXPR_MODE_EVALUATE ? compare_texts(a, b) : 0;
    } else if (is_cardinal(a) || is_cardinal(b)) {
        const uint64_t x = to_uns(mode, a);
        const uint64_t y = to_uns(mode, b);
        r = x < y ? -1 : x > y ? 1 : 0;
    } else {
        const int64_t x = to_int(mode, a);
        const int64_t y = to_int(mode, b);
        r = x < y ? -1 : x > y ? 1 : 0;
    }
    switch (op) {
    case '<':
        return r < 0;
    case '>':
        return r > 0;
    case SY_LEQ:
        return r <= 0;
    default:
        return r >= 0;
    }
}

void shift(int mode, int op, ExpressionValue* v, ExpressionValue* b) {
    require_integral(v, b);
    // A negative signed count reverses the direction: `x << -3` becomes `x >> 3`. The magnitude is
    // formed by unsigned subtraction, so even the smallest int64_t has no signed overflow.
    bool left = op == SY_SHL;
    uint64_t count;
    if (is_cardinal(b)) {
        count = to_uns(mode, b);
    } else {
        const int64_t n = to_int(mode, b);
        if (n < 0) {
            left = !left;
            count = 0 - static_cast<uint64_t>(n);
        } else {
            count = static_cast<uint64_t>(n);
        }
    }
    // C++ leaves shifts by 64 or more undefined for a 64-bit operand, so the count is reduced: a
    // shift by 65 acts as a shift by 1, and one by 64 changes nothing.
    count %= 64;
    // The left operand alone decides the result class; the count's class plays no part. A cardinal
    // shifts right filling with zeros, a signed integer keeps its sign, so -8 >> 1 is -4.
    const bool cardinal = is_cardinal(v);
    uint64_t r;
    if (cardinal) {
        const uint64_t x = to_uns(mode, v);
        r = left ? x << count : x >> count;
    } else {
        const int64_t x = to_int(mode, v);
        r = left ? static_cast<uint64_t>(x) << count : static_cast<uint64_t>(x >> count);
    }
    if (mode == EXPR_MODE_TYPES)
        r = 0;
    const int c = constant_of(v, b);
    set_integer_result(v, cardinal ? TYPE_CLASS_CARDINAL : TYPE_CLASS_INTEGER, r);
    v->is_constant = c;
}

// The element size of a pointer or array operand's type.
uint64_t element_size(ExpressionValue* p) {
    // A pointer can only be stepped when the size of what it points to is known and not zero, so a
    // base type of size 0 raises instead of giving a step of nothing.
    Symbol* base = nullptr;
    uint64_t size = 0;
    if (p->type == nullptr || get_symbol_base_type(p->type, &base) < 0 || base == nullptr ||
        get_symbol_size(base, &size) < 0 || size == 0) {
        // A cache miss must leave with its own code, because evaluate_script recognises it by that
        // code and keeps the calls for the next run.
        if (errno == ERR_CACHE_MISS)
            exception(errno);
        error(ERR_INV_EXPRESSION, "Unknown pointer base type size");
    }
    return size;
}

// `p + n`, `p - n` and `n + p`; the result replaces `v`.
void pointer_arithmetic(int mode, int op, ExpressionValue* v, ExpressionValue* ptr, ExpressionValue* num) {
    // With an element size of 4, `p + 3` for p at 0x1000 gives 0x100C. ptr may be the same object
    // as v, so its type, size, address and constness are all read before v is written.
    const uint64_t elem = element_size(ptr);
    Symbol* type = ptr->type;
    uint64_t size = ptr->size;
    // An array operand turns into a pointer to its element type. For an array of ten 4-byte
    // elements the result therefore has the size of a pointer, not 40.
    if (is_array(ptr)) {
        Symbol* elem_type = nullptr;
        Symbol* pointer = nullptr;
        if (get_symbol_base_type(ptr->type, &elem_type) < 0 || get_array_symbol(elem_type, 0, &pointer) < 0 ||
            get_symbol_size(pointer, &size) < 0)
            error(errno, "Cannot cast to pointer");
        type = pointer;
    }
    const uint64_t base = to_uns(mode, ptr);
    const uint64_t n = to_uns(mode, num) * elem;
    const uint64_t addr = op == '+' ? base + n : base - n;
    const int c = constant_of(ptr, num);
    v->type = type;
    v->type_class = TYPE_CLASS_POINTER;
    // set_int_value is given only 1, 2, 4 or 8 here; a pointer type of another size falls back to
    // the word size of the context.
    if (size != 1 && size != 2 && size != 4 && size != 8)
        size = word_size();
    set_int_value(v, size, addr);
    v->is_constant = c;
}

void additive(int mode, int op, ExpressionValue* v, ExpressionValue* b) {
    // A function value has the pointer class, which would scale the other operand by the size of a
    // function type. As a cardinal it moves by single bytes: a function at 0x4000 plus 4 gives
    // 0x4004.
    for (ExpressionValue* x : {v, b}) {
        if (x->is_function) {
            x->type_class = TYPE_CLASS_CARDINAL;
            x->type = nullptr;
        }
    }
    // Two arrays are joined as text, not as addresses. "ab" + "cd" gives "abcd" with size 5, the
    // terminator included. The joined string is built separately because both operands must be
    // read before v is replaced.
    if (op == '+' && is_array(v) && is_array(b)) {
        const int c = constant_of(v, b);
        std::string text;
        if (mode == EXPR_MODE_EVALUATE) {
            text = array_text(v) + array_text(b);
            set_value(v, text.c_str(), text.size() + 1, expression_host_big_endian);
        } else {
            set_value(v, nullptr, 0, expression_host_big_endian);
        }
        v->type = nullptr;
        v->type_class = TYPE_CLASS_ARRAY;
        v->is_constant = c;
        return;
    }
    if (is_pointer_or_array(v) && is_numeric(b))
        return pointer_arithmetic(mode, op, v, v, b);
    if (op == '+' && is_numeric(v) && is_pointer_or_array(b)) {
        // v is the number here but also the place for the result, so the number is handed over as
        // a copy.
        ExpressionValue num = *v;
        return pointer_arithmetic(mode, op, v, b, &num);
    }
    // Whatever is left must be a plain number. This rejects pointer minus pointer and array minus
    // array, which none of the cases above accepts.
    require_numeric(v, b);
    const int c = constant_of(v, b);
    if (is_complex(v) || is_complex(b)) {
        const double re =
            op == '+' ? to_r_double(mode, v) + to_r_double(mode, b) : to_r_double(mode, v) - to_r_double(mode, b);
        const double im =
            op == '+' ? to_i_double(mode, v) + to_i_double(mode, b) : to_i_double(mode, v) - to_i_double(mode, b);
        set_complex_result(v, re, im);
    } else if (is_real_like(v) || is_real_like(b)) {
        const double x = to_double(mode, v);
        const double y = to_double(mode, b);
        set_real_result(v, op == '+' ? x + y : x - y);
    } else {
        const bool cardinal = is_cardinal(v) || is_cardinal(b);
        // Both classes are added as uint64_t, so overflow wraps around instead of being undefined
        // signed arithmetic.
        const uint64_t x = cardinal ? to_uns(mode, v) : static_cast<uint64_t>(to_int(mode, v));
        const uint64_t y = cardinal ? to_uns(mode, b) : static_cast<uint64_t>(to_int(mode, b));
        set_integer_result(v, cardinal ? TYPE_CLASS_CARDINAL : TYPE_CLASS_INTEGER, op == '+' ? x + y : x - y);
    }
    v->is_constant = c;
}

void multiplicative(int mode, int op, ExpressionValue* v, ExpressionValue* b) {
    require_numeric(v, b);
    const int c = constant_of(v, b);
    if (is_complex(v) || is_complex(b)) {
        if (mode == EXPR_MODE_TYPES) {
            set_complex_result(v, 0, 0);
        } else {
            if (op == '%')
                error(ERR_INV_EXPRESSION, "Invalid type");
            const double ar = to_r_double(mode, v), ai = to_i_double(mode, v);
            const double br = to_r_double(mode, b), bi = to_i_double(mode, b);
            if (op == '*') {
                set_complex_result(v, ar * br - ai * bi, ar * bi + ai * br);
            } else {
                // Division multiplies by the conjugate of the divisor and divides by its squared
                // magnitude. For (1+2i) / (3+4i), d is 25, the real part is (3+8)/25 = 0.44 and
                // the imaginary part (6-4)/25 = 0.08.
                const double d = br * br + bi * bi;
                set_complex_result(v, (ar * br + ai * bi) / d, (ai * br - ar * bi) / d);
            }
        }
    } else if (is_real_like(v) || is_real_like(b)) {
        // `%` on reals is refused only when evaluating; a types run gets a real zero from the
        // expression below.
        if (op == '%' && mode == EXPR_MODE_EVALUATE)
            error(ERR_INV_EXPRESSION, "Invalid type");
        const double x = to_double(mode, v);
        const double y = to_double(mode, b);
        set_real_result(v, op == '*' ? x * y : op == '/' ? x / y : 0.0);
    } else {
        const bool cardinal = is_cardinal(v) || is_cardinal(b);
        uint64_t r = 0;
        // Integers are computed only in mode 0. In a types run the divisor's value means nothing,
        // so testing it for zero could refuse a valid expression; the result stays 0 and only its
        // class counts.
        if (mode == EXPR_MODE_EVALUATE) {
            if (cardinal) {
                const uint64_t x = to_uns(mode, v);
                const uint64_t y = to_uns(mode, b);
                if (op != '*' && y == 0)
                    error(ERR_INV_EXPRESSION, "Dividing by zero");
                r = op == '*' ? x * y : op == '/' ? x / y : x % y;
            } else {
                const int64_t x = to_int(mode, v);
                const int64_t y = to_int(mode, b);
                if (op != '*' && y == 0)
                    error(ERR_INV_EXPRESSION, "Dividing by zero");
                if (op == '*') {
                    // Multiplying as unsigned gives the same low 64 bits as a signed product but
                    // makes overflow wrap instead of being undefined.
                    r = static_cast<uint64_t>(x) * static_cast<uint64_t>(y);
                } else if (y == -1) {
                    // The hardware divide traps on INT64_MIN / -1.
                    r = op == '/' ? 0 - static_cast<uint64_t>(x) : 0;
                } else {
                    r = static_cast<uint64_t>(op == '/' ? x / y : x % y);
                }
            }
        }
        set_integer_result(v, cardinal ? TYPE_CLASS_CARDINAL : TYPE_CLASS_INTEGER, r);
    }
    v->is_constant = c;
}

} // namespace

NestingGuard::NestingGuard() {
    // The count is taken back before raising because the destructor does not run for a guard whose
    // constructor did not finish.
    if (++nesting > kMaxNesting) {
        nesting--;
        error(ERR_INV_EXPRESSION, "Expression is too deeply nested");
    }
}
NestingGuard::~NestingGuard() { nesting--; }

// Pointers, arrays and functions are not numeric, which is why additive tries its pointer and text
// cases before asking for numbers.
bool is_numeric(const ExpressionValue* v) {
    switch (v->type_class) {
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_REAL:
    case TYPE_CLASS_ENUMERATION:
    case TYPE_CLASS_COMPLEX:
        return true;
    default:
        return false;
    }
}

bool is_integral(const ExpressionValue* v) {
    if (v->type_class == TYPE_CLASS_ENUMERATION)
        return true;
    return (v->type_class == TYPE_CLASS_CARDINAL || v->type_class == TYPE_CLASS_INTEGER) && v->binary_scale == 0 &&
           v->decimal_scale == 0;
}

// An integer type with a scale stands for a fractional quantity, so it takes the floating-point
// paths together with true reals. is_integral excludes the same values, so no scaled integer
// passes both tests.
bool is_real_like(const ExpressionValue* v) {
    if (v->type_class == TYPE_CLASS_REAL)
        return true;
    return (v->type_class == TYPE_CLASS_CARDINAL || v->type_class == TYPE_CLASS_INTEGER) &&
           (v->binary_scale != 0 || v->decimal_scale != 0);
}

void size_fixup(ExpressionValue* v) {
    // Only a value made from a symbol can be completed this way, and a size that is already known
    // is kept.
    if (v->symbol == nullptr || v->size != 0)
        return;
    uint64_t size = 0;
    if (get_symbol_size(v->symbol, &size) < 0)
        sym_error("Cannot retrieve symbol size");
    v->size = size;
}

void set_integer_result(ExpressionValue* v, int type_class, uint64_t n) {
    // The result has no type symbol: its class and the 8-byte size are all that describe it.
    v->type = nullptr;
    v->type_class = type_class;
    set_int_value(v, 8, n);
}

void set_real_result(ExpressionValue* v, double x) {
    Symbol* type = nullptr;
    uint64_t size = 0;
    v->type = nullptr;
    // The type is looked up by size, not by name alone: "float" is taken only if it is 8 bytes
    // wide on the target, otherwise "double" is tried under the same condition. If neither fits,
    // the type stays null and the class still says real.
    if ((get_std_type("float", TYPE_CLASS_REAL, &type, &size) && size == 8) ||
        (get_std_type("double", TYPE_CLASS_REAL, &type, &size) && size == 8))
        v->type = type;
    v->type_class = TYPE_CLASS_REAL;
    set_fp_value(v, 8, x);
}

void set_complex_result(ExpressionValue* v, double re, double im) {
    Symbol* type = nullptr;
    uint64_t size = 0;
    v->type = nullptr;
    if ((get_std_type("complex float", TYPE_CLASS_COMPLEX, &type, &size) && size == 16) ||
        (get_std_type("complex double", TYPE_CLASS_COMPLEX, &type, &size) && size == 16))
        v->type = type;
    v->type_class = TYPE_CLASS_COMPLEX;
    set_complex_value(v, 16, re, im);
}

void set_bool_result(ExpressionValue* v, int b) {
    Symbol* type = nullptr;
    uint64_t size = 0;
    // Prefers the program's own "bool", then its "int". With neither, the result is an untyped
    // integer of the context's word size, still holding 0 or 1.
    if (get_std_type("bool", TYPE_CLASS_ENUMERATION, &type, &size)) {
        v->type_class = TYPE_CLASS_ENUMERATION;
    } else {
        v->type_class = TYPE_CLASS_INTEGER;
        type = nullptr;
        if (!get_std_type("int", TYPE_CLASS_INTEGER, &type, &size))
            type = nullptr;
    }
    if (type == nullptr || (size != 1 && size != 2 && size != 4 && size != 8))
        size = word_size();
    v->type = type;
    set_int_value(v, size, b ? 1 : 0);
}

void conditional_expression(int mode, ExpressionValue* v) {
    logical_and_expression(mode, v);
    while (lex.text_sy == SY_OR) {
        // Converted before the operator is passed, so that an error names its column.
        const bool taken = to_int(mode, v) != 0;
        next_sy();
        const int left_constant = v->is_constant;
        // The right side must still be read so that the lexer moves past it, but it goes into a
        // scratch value in parse mode, so v keeps the left operand.
        if (taken) {
            ExpressionValue skipped;
            init_value(&skipped);
            logical_and_expression(EXPR_MODE_PARSE, &skipped);
        } else {
            init_value(v);
            logical_and_expression(mode, v);
            // The result depends on the left operand too, so it is constant only if that one was,
            // even when the right operand is a literal.
            if (!left_constant)
                v->is_constant = 0;
        }
    }
    if (lex.text_sy != '?')
        return;
    const bool c = to_int(mode, v) != 0;
    next_sy();
    const int cond_constant = v->is_constant;
    // Each arm gets its own value because both are always read, and only one may end up in v.
    ExpressionValue middle;
    ExpressionValue last;
    init_value(&middle);
    init_value(&last);
    {
        NestingGuard guard;
        // Only the chosen arm runs in the caller's mode; the other is just parsed, so `p ? *p : 0`
        // does not read through a null p. Since the last arm is a conditional expression again, `a
        // ? b : c ? d : e` groups as `a ? b : (c ? d : e)`.
        conditional_expression(c ? mode : EXPR_MODE_PARSE, &middle);
        if (lex.text_sy != ':')
            error(ERR_INV_EXPRESSION, "Missing ':'");
        next_sy();
        conditional_expression(c ? EXPR_MODE_PARSE : mode, &last);
    }
    *v = c ? middle : last;
    if (!cond_constant)
        v->is_constant = 0;
}

void logical_and_expression(int mode, ExpressionValue* v) {
    inclusive_or_expression(mode, v);
    while (lex.text_sy == SY_AND) {
        // The mirror of `||`: a zero left operand is itself the result and the right side is only
        // parsed, while a non-zero one is replaced by the right operand. `3 && 4` gives 4.
        const bool skip = to_int(mode, v) == 0;
        next_sy();
        const int left_constant = v->is_constant;
        if (skip) {
            ExpressionValue skipped;
            init_value(&skipped);
            inclusive_or_expression(EXPR_MODE_PARSE, &skipped);
        } else {
            init_value(v);
            inclusive_or_expression(mode, v);
            if (!left_constant)
                v->is_constant = 0;
        }
    }
}

void inclusive_or_expression(int mode, ExpressionValue* v) { bitwise_level<exclusive_or_expression, '|'>(mode, v); }
void exclusive_or_expression(int mode, ExpressionValue* v) { bitwise_level<and_expression, '^'>(mode, v); }
void and_expression(int mode, ExpressionValue* v) { bitwise_level<equality_expression, '&'>(mode, v); }

void equality_expression(int mode, ExpressionValue* v) {
    relational_expression(mode, v);
    while (lex.text_sy == SY_EQU || lex.text_sy == SY_NEQ) {
        const int op = lex.text_sy;
        ExpressionValue b;
        right_operand<relational_expression>(mode, &b);
        if (mode == EXPR_MODE_PARSE)
            continue;
        const bool eq = equal(mode, v, &b);
        const int c = constant_of(v, &b);
        // Comparing the two truth values inverts the answer for the unequal operator: with unequal
        // operands eq is false, the operator test is false as well, and the result is 1.
        set_bool_result(v, mode == EXPR_MODE_TYPES ? 0 : (op == SY_EQU) == eq);
        v->is_constant = c;
    }
}

void relational_expression(int mode, ExpressionValue* v) {
    shift_expression(mode, v);
    while (lex.text_sy == '<' || lex.text_sy == '>' || lex.text_sy == SY_LEQ || lex.text_sy == SY_GEQ) {
        // Kept aside because reading the right operand moves the lexer on. A chain compares the
        // earlier result: `3 > 2 > 1` is `1 > 1`, which is 0.
        const int op = lex.text_sy;
        ExpressionValue b;
        right_operand<shift_expression>(mode, &b);
        if (mode == EXPR_MODE_PARSE)
            continue;
        const bool r = relation(mode, op, v, &b);
        const int c = constant_of(v, &b);
        set_bool_result(v, mode == EXPR_MODE_TYPES ? 0 : r);
        v->is_constant = c;
    }
}

void shift_expression(int mode, ExpressionValue* v) {
    additive_expression(mode, v);
    while (lex.text_sy == SY_SHL || lex.text_sy == SY_SHR) {
        const int op = lex.text_sy;
        ExpressionValue b;
        right_operand<additive_expression>(mode, &b);
        if (mode != EXPR_MODE_PARSE)
            shift(mode, op, v, &b);
    }
}

void additive_expression(int mode, ExpressionValue* v) {
    multiplicative_expression(mode, v);
    while (lex.text_sy == '+' || lex.text_sy == '-') {
        const int op = lex.text_sy;
        ExpressionValue b;
        right_operand<multiplicative_expression>(mode, &b);
        if (mode != EXPR_MODE_PARSE)
            additive(mode, op, v, &b);
    }
}

void multiplicative_expression(int mode, ExpressionValue* v) {
    pm_expression(mode, v);
    while (lex.text_sy == '*' || lex.text_sy == '/' || lex.text_sy == '%') {
        const int op = lex.text_sy;
        ExpressionValue b;
        right_operand<pm_expression>(mode, &b);
        if (mode != EXPR_MODE_PARSE)
            multiplicative(mode, op, v, &b);
    }
}

void pm_expression(int mode, ExpressionValue* v) {
    lazy_unary_expression(mode, v);
    while (lex.text_sy == SY_PM_D || lex.text_sy == SY_PM_R) {
        const int op = lex.text_sy;
        ExpressionValue b;
        right_operand<lazy_unary_expression>(mode, &b);
        if (mode != EXPR_MODE_PARSE) {
            size_fixup(v);
            size_fixup(&b);
        }
        if (b.type == nullptr || b.type_class != TYPE_CLASS_MEMBER_PTR)
            error(ERR_INV_EXPRESSION, "Invalid type: pointer to member expected");
        if (mode == EXPR_MODE_PARSE)
            continue;
        uint64_t addr = 0;
        if (mode == EXPR_MODE_EVALUATE) {
            uint64_t object = 0;
            // The two operators differ only in where the object address comes from: SY_PM_D takes
            // the address of the left operand, which must lie in target memory, and SY_PM_R takes
            // its value as the address.
            if (op == SY_PM_D) {
                if (!v->in_target)
                    error(ERR_INV_EXPRESSION, "L-value expected");
                object = v->address;
            } else {
                object = to_uns(mode, v);
            }
            const uint64_t offset = to_uns(mode, &b);
            // The member's address is computed by the location expression of the pointer-to-member
            // type from the object address and the stored offset. Only a single address is
            // accepted; a result made of pieces has no address to give to v.
            LocationExpressionState* state = evaluate_symbol_location(b.type, object, offset);
            if (state->stk_pos != 1 || state->pieces_cnt != 0)
                error(ERR_INV_EXPRESSION, "Cannot evaluate symbol address");
            addr = state->stk[0];
        }
        Symbol* base = nullptr;
        if (get_symbol_base_type(b.type, &base) < 0 || base == nullptr)
            sym_error("Cannot get pointed type");
        // v still describes the left operand, so what ties it to that symbol, register, location
        // or loaded bytes is cleared before it becomes the member. In a types run addr is 0.
        v->alternatives = nullptr;
        v->symbol = nullptr;
        v->register_def = nullptr;
        v->location = nullptr;
        v->in_target = 1;
        v->address = addr;
        v->is_function = 0;
        v->bytes = nullptr;
        v->is_constant = 0;
        v->call_handler = nullptr;
        v->field_callback = nullptr;
        v->type = base;
        if (get_symbol_type_class(base, &v->type_class) < 0)
            sym_error("Cannot get pointed type class");
        if (get_symbol_size(base, &v->size) < 0)
            sym_error("Cannot retrieve field size");
        set_value_endianness(&v->big_endian, nullptr, base);
        // Comes last because it reads the type and class set above to find scales and bit stride.
        set_value_props(v);
    }
}

void init_value(ExpressionValue* v) {
    // Clears every field without releasing anything, so whatever v pointed to before is simply
    // forgotten.
    std::memset(v, 0, sizeof(*v));
    v->context = expression_context;
}

unsigned word_size() { return expression_context != nullptr ? context_word_size(expression_context) : 8; }

} // namespace expr

using namespace expr;

int expression_had_func_call() { return expression_has_func_call; }

void set_expression_settings(Context* ctx, int frame, uint64_t addr) {
    expression_context = ctx;
    expression_frame = frame;
    expression_addr = addr;
}

int evaluate_script(int mode, const char* text, int load, ExpressionValue* value) {
    expression_has_func_call = 0;
    // Starts from zero whatever state the previous evaluation ended in.
    nesting = 0;
    remember_std_types(true);
    // Done outside the trap, so the caller's value is initialised even if the very first step
    // raises.
    init_value(value);
    const int err = trap_run([&] {
        if (text == nullptr || text[0] == 0)
            str_exception(ERR_INV_EXPRESSION, "Empty expression");
        lexer_start(text);
        next_sy();
        conditional_expression(mode, value);
        while (lex.text_sy == ',') {
            next_sy();
            // Each operand after a comma starts from a cleared value and is evaluated in full, but
            // only the last one is returned: `1, 2` gives 2.
            init_value(value);
            conditional_expression(mode, value);
        }
        if (lex.text_sy != SY_END)
            error(ERR_INV_EXPRESSION, "Illegal characters at the end of expression");
        // A value made from a symbol learns its size here at the latest, so
        // that every user of the result (replies, breakpoints) sees it.
        if (mode != EXPR_MODE_PARSE)
            size_fixup(value);
        if (load)
            load_value(value);
    });
    // Placed after the trap so that it is reached on success and on error alike, pairing with the
    // call before it.
    remember_std_types(false);
    // A run abandoned for missing data comes again and meets its calls again.
    if (err == 0 || get_error_code(err) != ERR_CACHE_MISS)
        funccall_evaluation_end();
    if (err != 0) {
        // Set after the clean-up calls, which could otherwise change errno before the caller sees
        // it.
        errno = err;
        return -1;
    }
    return 0;
}

int evaluate_expression(Context* ctx, int frame, uint64_t addr, const char* text, int load, ExpressionValue* value) {
    // The settings are not put back afterwards, so a later evaluate_script uses this context,
    // frame and address until they are set again.
    set_expression_settings(ctx, frame, addr);
    return evaluate_script(EXPR_MODE_EVALUATE, text, load, value);
}
