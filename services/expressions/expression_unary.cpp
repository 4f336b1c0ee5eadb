// The lower half of the parser: prefix operators, the postfix level and
// primary expressions (parentheses, literals with their typing, names).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expressions_internal.h"
#include "services/symbols/symbols_mux.h"

namespace expr {

namespace {

// The largest number a type of `size` bytes holds.
uint64_t max_of(uint64_t size, bool is_signed) {
    if (size >= 8)
        return is_signed ? uint64_t(INT64_MAX) : UINT64_MAX;
    const uint64_t bits = size * 8;
    return is_signed ? (uint64_t(1) << (bits - 1)) - 1 : (uint64_t(1) << bits) - 1;
}

// Gives an integer literal the type `name` when it exists and holds the value.
bool take_int_type(ExpressionValue* v, const char* name, int type_class, bool is_signed, uint64_t n) {
    Symbol* type = nullptr;
    uint64_t size = 0;
    if (!get_std_type(name, type_class, &type, &size) || n > max_of(size, is_signed))
        return false;
    int tc = type_class;
    if (tc == 0) {
        if (get_symbol_type_class(type, &tc) < 0) {
            if (get_error_code(errno) == ERR_CACHE_MISS)
                exception(errno);
            return false;
        }
    }
    const int c = v->is_constant;
    if (size != v->size)
        set_int_value(v, size, n);
    v->type = type;
    v->type_class = tc;
    v->is_constant = c;
    return true;
}

void type_string_literal(ExpressionValue* v, int flags) {
    const unsigned unit = (flags & LIT_LONG) ? 4 : 1;
    Symbol* type = nullptr;
    uint64_t c_size = 0;
    if (!get_std_type(unit == 4 ? "wchar_t" : "char", 0, &type, &c_size))
        return;
    const uint64_t count = v->size / unit;
    Symbol* array = nullptr;
    if (count == 0 || c_size > 8)
        return;
    if (get_array_symbol(type, count, &array) < 0) {
        if (get_error_code(errno) == ERR_CACHE_MISS)
            exception(errno);
        return;
    }
    if (c_size != unit) {
        std::vector<uint8_t> out(static_cast<size_t>(c_size * count), 0);
        const uint64_t keep = c_size < unit ? c_size : unit;
        for (uint64_t i = 0; i < count; i++) std::memcpy(&out[i * c_size], v->bytes + i * unit, keep);
        const int c = v->is_constant;
        set_value(v, out.data(), out.size(), 0);
        v->type_class = TYPE_CLASS_ARRAY;
        v->is_constant = c;
    }
    v->type = array;
}

// Literal typing: a literal gets the program's own type where it has one.
void type_literal(ExpressionValue* v, int flags) {
    if (v->type_class == TYPE_CLASS_REAL) {
        Symbol* type = nullptr;
        uint64_t size = 0;
        if (!get_std_type((flags & LIT_FLOAT) ? "float" : "double", TYPE_CLASS_REAL, &type, &size))
            return;
        if (size != v->size && (size == 4 || size == 8)) {
            const double x = to_double(EXPR_MODE_EVALUATE, v);
            const int c = v->is_constant;
            set_fp_value(v, size, x);
            v->is_constant = c;
        }
        if (size == v->size)
            v->type = type;
        return;
    }
    if (flags & LIT_STRING)
        return type_string_literal(v, flags);
    if (v->type_class != TYPE_CLASS_INTEGER && v->type_class != TYPE_CLASS_CARDINAL)
        return;
    const uint64_t n = to_uns(EXPR_MODE_EVALUATE, v);
    if (flags & LIT_CHAR) {
        take_int_type(v, (flags & LIT_LONG) ? "wchar_t" : "char", 0, true, n);
        return;
    }
    const bool u = flags & LIT_UNSIGNED;
    const bool l = flags & LIT_LONG;
    const bool hex = flags & LIT_HEX_OCT;
    if (!u && !l && take_int_type(v, "int", TYPE_CLASS_INTEGER, true, n))
        return;
    if (!l && (hex || u) && take_int_type(v, "unsigned int", TYPE_CLASS_CARDINAL, false, n))
        return;
    if (!u && take_int_type(v, "long int", TYPE_CLASS_INTEGER, true, n))
        return;
    take_int_type(v, "long unsigned int", TYPE_CLASS_CARDINAL, false, n);
}

// The unary operand of a prefix operator.
void operand(int mode, ExpressionValue* v) {
    next_sy();
    NestingGuard guard;
    lazy_unary_expression(mode, v);
}

void op_not(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    if (!is_integral(v))
        error(ERR_INV_EXPRESSION, "Integral types expected");
    const int c = v->is_constant;
    set_bool_result(v, to_int(mode, v) == 0);
    v->is_constant = c;
}

void op_complement(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    if (!is_integral(v))
        error(ERR_INV_EXPRESSION, "Integral types expected");
    const uint64_t n = ~static_cast<uint64_t>(to_int(mode, v));
    const int c = v->is_constant;
    set_int_value(v, v->size, n);
    v->is_constant = c;
}

void op_negate(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    if (!is_numeric(v))
        error(ERR_INV_EXPRESSION, "Numeric types expected");
    const int c = v->is_constant;
    const bool fixed = (v->type_class == TYPE_CLASS_CARDINAL || v->type_class == TYPE_CLASS_INTEGER) &&
                       (v->binary_scale != 0 || v->decimal_scale != 0);
    if (fixed) {
        set_real_result(v, -to_double(mode, v));
    } else {
        switch (v->type_class) {
        case TYPE_CLASS_REAL:
            set_fp_value(v, v->size, -to_double(mode, v));
            break;
        case TYPE_CLASS_COMPLEX: {
            const double re = to_r_double(mode, v);
            const double im = to_i_double(mode, v);
            if (v->size == 8 || v->size == 16)
                set_complex_value(v, v->size, -re, -im);
            break;
        }
        case TYPE_CLASS_INTEGER:
            set_int_value(v, v->size, 0 - static_cast<uint64_t>(to_int(mode, v)));
            break;
        case TYPE_CLASS_ENUMERATION: {
            const uint64_t n = 0 - static_cast<uint64_t>(to_int(mode, v));
            v->type = nullptr;
            v->type_class = TYPE_CLASS_INTEGER;
            set_int_value(v, word_size(), n);
            break;
        }
        default:
            break; // a cardinal stays as it is: -1U is 1U
        }
    }
    v->is_constant = c;
}

} // namespace

void lazy_unary_expression(int mode, ExpressionValue* v) {
    switch (lex.text_sy) {
    case '!':
        return op_not(mode, v);
    case '~':
        return op_complement(mode, v);
    case '-':
        return op_negate(mode, v);
    case '+':
        return operand(mode, v);
    default:
        return postfix_expression(mode, v);
    }
}

void postfix_expression(int mode, ExpressionValue* v) { primary_expression(mode, v); }

void primary_expression(int mode, ExpressionValue* v) {
    switch (lex.text_sy) {
    case '(': {
        next_sy();
        NestingGuard guard;
        conditional_expression(mode, v);
        while (lex.text_sy == ',') {
            next_sy();
            init_value(v);
            conditional_expression(mode, v);
        }
        if (lex.text_sy != ')')
            error(ERR_INV_EXPRESSION, "Missing ')'");
        next_sy();
        return;
    }
    case SY_VAL: {
        *v = lex.text_val;
        const int flags = lex.text_val_flags;
        next_sy();
        if ((flags & LIT_STRING) && lex.text_sy == SY_SCOPE)
            error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", reinterpret_cast<const char*>(v->bytes));
        if (mode != EXPR_MODE_PARSE)
            type_literal(v, flags);
        return;
    }
    case SY_NAME:
    case SY_ID:
        if (qualified_name(mode, nullptr, 0, v) == SYM_CLASS_TYPE)
            error(ERR_INV_EXPRESSION, "Illegal usage of a type in expression");
        return;
    case SY_SCOPE: {
        next_sy();
        ExpressionValue global;
        init_value(&global);
        if (qualified_name(mode, &global, 0, v) == SYM_CLASS_TYPE)
            error(ERR_INV_EXPRESSION, "Illegal usage of a type in expression");
        return;
    }
    default:
        error(ERR_INV_EXPRESSION, "Syntax error");
    }
}

} // namespace expr
