// Standard types of the evaluator: types looked up by name among the
// program's own symbols at the evaluation's context, frame and address.
#include <cerrno>
#include <cstring>
#include <vector>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expressions_internal.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"

namespace expr {

namespace {

// A missing datum makes the whole evaluation wait; other failures mean "not this one".
void check_miss(int rc) {
    // errno is read here, so this must directly follow the failed call, before another one can
    // change it.
    if (rc < 0 && get_error_code(errno) == ERR_CACHE_MISS)
        exception(errno);
}

// Accepts a type of the wanted class with a known, nonzero size; a class of 0 takes any type.
// `type` and `size` are written on success alone. Each check_miss stands before the test of rc,
// because otherwise data that is still awaited would count as a firm no.
bool is_std_type(Symbol* sym, int type_class, Symbol** type, uint64_t* size) {
    int sym_class = 0;
    int tc = 0;
    uint64_t sz = 0;
    int rc = get_symbol_class(sym, &sym_class);
    check_miss(rc);
    if (rc < 0 || sym_class != SYM_CLASS_TYPE)
        return false;
    rc = get_symbol_type_class(sym, &tc);
    check_miss(rc);
    if (rc < 0 || (type_class != 0 && tc != type_class))
        return false;
    rc = get_symbol_size(sym, &sz);
    check_miss(rc);
    if (rc < 0 || sz == 0)
        return false;
    *type = sym;
    *size = sz;
    return true;
}

// The standard types one evaluation has looked up, found or not: a
// condition such as "n == -1" asks for "int" twice and for "bool" once,
// and a name that is not there is searched for through every file. The
// answers hold for one context, frame and address.
struct StdTypeMemo {
    // Names of up to 31 characters fit with their terminator; get_std_type searches for longer
    // ones afresh each time.
    char name[32];
    int type_class;
    int found;
    Symbol* type;
    uint64_t size;
};
std::vector<StdTypeMemo> std_type_memo;
// The place the remembered answers belong to. A null context matches no request that gets as far
// as the memo, so the next one starts it anew.
Context* memo_context = nullptr;
int memo_frame = 0;
uint64_t memo_addr = 0;
bool memo_on = false;

// Walks the symbols of that name until one passes is_std_type, so a variable or a type of size 0
// with the same name does not hide a usable one. After the loop a cache miss raises, and other
// failures mean there is no such type.
int look_up_std_type(const char* name, int type_class, Symbol** type, uint64_t* size) {
    Symbol* sym = nullptr;
    int rc = find_symbol_by_name(expression_context, expression_frame, expression_addr, name, &sym);
    while (rc == 0) {
        if (is_std_type(sym, type_class, type, size))
            return 1;
        rc = find_next_symbol(&sym);
    }
    check_miss(rc);
    return 0;
}

} // namespace

// Switching on and switching off both empty the memo, so Symbol pointers found before the call are
// not handed out after it.
void remember_std_types(bool on) {
    std_type_memo.clear();
    memo_context = nullptr;
    memo_on = on;
}

// Returns 1 and fills `type` and `size`, or returns 0 and leaves them alone, so a caller can try
// several names in turn, as op_cast does with float and double.
int get_std_type(const char* name, int type_class, Symbol** type, uint64_t* size) {
    // Without a context no reader can have the type: the callers fall back
    // to untyped values.
    if (expression_context == nullptr)
        return 0;
    if (!memo_on)
        return look_up_std_type(name, type_class, type, size);
    // The same name may mean another type elsewhere, so a change in one of the three drops the
    // answers.
    if (memo_context != expression_context || memo_frame != expression_frame || memo_addr != expression_addr) {
        std_type_memo.clear();
        memo_context = expression_context;
        memo_frame = expression_frame;
        memo_addr = expression_addr;
    }
    const size_t len = std::strlen(name);
    for (const StdTypeMemo& m : std_type_memo) {
        // The class is part of the key: a name refused for one class may be accepted for another.
        if (m.type_class != type_class || std::strcmp(m.name, name) != 0)
            continue;
        if (m.found) {
            *type = m.type;
            *size = m.size;
        }
        return m.found;
    }
    Symbol* t = nullptr;
    uint64_t sz = 0;
    // A lookup that must wait for data raises and is not remembered.
    const int found = look_up_std_type(name, type_class, &t, &sz);
    if (len < sizeof(StdTypeMemo::name)) {
        StdTypeMemo m{{}, type_class, found, t, sz};
        std::memcpy(m.name, name, len + 1);
        std_type_memo.push_back(m);
    }
    if (found) {
        *type = t;
        *size = sz;
    }
    return found;
}

// Resolves the parts of a name from left to right and returns the result of the last lookup. In
// A::B::c, A and B are looked up as types, each becoming the scope of the next part, and c is
// looked up in the caller's mode. Parse mode consumes the tokens without a lookup and returns -1.
// The current token is the first part on entry and the one after the name on return.
int qualified_name(int mode, ExpressionValue* scope, uint32_t flags, ExpressionValue* v) {
    // Declared outside the loop because `scope` points to it in later rounds.
    ExpressionValue outer;
    for (;;) {
        init_value(v);
        int result = -1;
        // A ~ is accepted inside a scope, so A::~A looks up "~A", while a ~ with no scope before
        // it is rejected.
        if (lex.text_sy == SY_NAME || (scope != nullptr && lex.text_sy == '~')) {
            std::string name;
            if (lex.text_sy == '~') {
                next_sy();
                if (lex.text_sy != SY_NAME)
                    error(ERR_INV_EXPRESSION, "Identifier expected");
                name = "~";
            }
            // Copied before next_sy, which may replace the lexer's value.
            name += reinterpret_cast<const char*>(lex.text_val.bytes);
            next_sy();
            if (mode != EXPR_MODE_PARSE) {
                const bool more = lex.text_sy == SY_SCOPE;
                result = identifier(more ? EXPR_MODE_TYPES : mode, scope, name.c_str(),
                                    more ? flags | 0xF0000000u : flags, v);
                if (result < 0)
                    error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", name.c_str());
            }
        } else if (lex.text_sy == SY_ID) {
            const std::string id(reinterpret_cast<const char*>(lex.text_val.bytes));
            next_sy();
            if (mode != EXPR_MODE_PARSE) {
                Context* ctx = nullptr;
                int frame = STACK_NO_FRAME;
                RegisterDefinition* def = nullptr;
                Symbol* sym = nullptr;
                // Registers are tried before symbols. A register reported for STACK_TOP_FRAME is
                // read in the frame of the evaluation.
                if (id2register(id.c_str(), &ctx, &frame, &def) == 0) {
                    reg2value(mode, ctx, frame == STACK_TOP_FRAME ? expression_frame : frame, def, v);
                    result = 0;
                } else if (id2symbol(id.c_str(), &sym) == 0) {
                    result = sym2value(lex.text_sy == SY_SCOPE ? EXPR_MODE_TYPES : mode, sym, v);
                } else {
                    // A miss is raised unchanged so that the evaluation can wait; other failures
                    // become a message.
                    if (get_error_code(errno) == ERR_CACHE_MISS)
                        exception(errno);
                    error(ERR_INV_EXPRESSION, "Symbol not found: %s", id.c_str());
                }
            }
        } else {
            error(ERR_INV_EXPRESSION, "Identifier expected");
        }
        if (lex.text_sy != SY_SCOPE)
            return result;
        next_sy();
        // v is reset at the top of the loop, so the scope needs its own copy.
        outer = *v;
        scope = &outer;
    }
}

namespace {

// Bounds the length of a derivation list and also the depth of parentheses, and with it the
// recursion.
constexpr int kMaxDerivations = 64;

// One derivation of a type: a pointer (0) or an array of that many elements.
struct Derivation {
    bool pointer;
    uint64_t length;
};

void add_derivation(std::vector<Derivation>& list, Derivation d) {
    if (list.size() >= kMaxDerivations)
        error(ERR_BUFFER_OVERFLOW, "Type expression is too long");
    list.push_back(d);
}

// Reads the *, [n] and parentheses after a base type and appends the steps to `list` in the order
// they apply to that type. `int *(*)[3]` gives pointer, array of 3, pointer: a pointer to an array
// of 3 pointers to int. With none of these present, `list` stays as it is.
void type_expression(int mode, std::vector<Derivation>& list, int depth) {
    std::vector<Derivation> pointers;
    std::vector<Derivation> inner;
    std::vector<Derivation> arrays;
    while (lex.text_sy == '*') {
        add_derivation(pointers, {true, 0});
        next_sy();
    }
    if (lex.text_sy == '(') {
        if (depth >= kMaxDerivations)
            error(ERR_BUFFER_OVERFLOW, "Type expression is too long");
        next_sy();
        type_expression(mode, inner, depth + 1);
        if (lex.text_sy != ')')
            error(ERR_INV_EXPRESSION, "')' expected");
        next_sy();
    }
    while (lex.text_sy == '[') {
        next_sy();
        // The length is a single literal: [2+1] fails at the +, where ] is expected.
        if (lex.text_sy != SY_VAL)
            error(ERR_INV_EXPRESSION, "Number expected");
        ExpressionValue n = lex.text_val;
        const int64_t count = to_int(mode, &n);
        if (mode == EXPR_MODE_EVALUATE && count < 1)
            error(ERR_INV_EXPRESSION, "Positive number expected");
        next_sy();
        if (lex.text_sy != ']')
            error(ERR_INV_EXPRESSION, "']' expected");
        next_sy();
        add_derivation(arrays, {false, static_cast<uint64_t>(count)});
    }
    for (const Derivation& d : pointers) add_derivation(list, d);
    // The last dimension is nearest to the element type: [2][3] first makes an array of 3, then an
    // array of 2 of those.
    for (auto it = arrays.rbegin(); it != arrays.rend(); ++it) add_derivation(list, *it);
    // The parenthesised part applies last, to the type already built by the * and [n] outside it.
    for (const Derivation& d : inner) add_derivation(list, d);
}

// A token inside template brackets as it is written into the type's name.
bool template_token(std::string& text, int prev) {
    switch (lex.text_sy) {
    case '&':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
        text += static_cast<char>(lex.text_sy);
        return true;
    case '>':
        if (prev == '>')
            text += ' ';
        text += '>';
        return true;
    case ',':
        text += ", ";
        return true;
    case SY_SCOPE:
        text += "::";
        return true;
    case SY_VAL: {
        ExpressionValue n = lex.text_val;
        if (n.type_class != TYPE_CLASS_CARDINAL && n.type_class != TYPE_CLASS_INTEGER)
            return false;
        // Numbers are written in decimal whatever their spelling: 0x10 becomes 16.
        text += std::to_string(to_uns(EXPR_MODE_EVALUATE, &n));
        return true;
    }
    case SY_NAME:
        // A space goes between two words and after * or &: `char *const` becomes `char* const`.
        if (prev == '&' || prev == '*' || prev == SY_NAME)
            text += ' ';
        text += reinterpret_cast<const char*>(lex.text_val.bytes);
        return true;
    default:
        return false;
    }
}

} // namespace

// Tries to read a type at the current token. Returns 1 with the type in `out`, or 0 when the text
// is no type. Tokens may be consumed by then, so the caller must rewind to a position it saved, as
// op_sizeof does. Plain names are looked up even in parse mode, since op_sizeof has to know
// whether it met a type before it can read on.
int type_name(int mode, Symbol** out) {
    uint32_t flags = 0;
    // After const, struct or a similar word the text has to be a type, so a name that is not found
    // raises an error instead of returning 0.
    bool keyword = false;
    for (;;) {
        if (lex.text_sy != SY_NAME)
            break;
        const char* w = reinterpret_cast<const char*>(lex.text_val.bytes);
        if (std::strcmp(w, "const") == 0) {
            flags |= 0x4;
        } else if (std::strcmp(w, "volatile") == 0) {
            flags |= 0x20;
        } else {
            break;
        }
        keyword = true;
        next_sy();
    }
    if (lex.text_sy == SY_NAME) {
        const char* w = reinterpret_cast<const char*>(lex.text_val.bytes);
        uint32_t f = 0;
        if (std::strcmp(w, "struct") == 0)
            f = 0x800000;
        else if (std::strcmp(w, "class") == 0)
            f = 0x100;
        else if (std::strcmp(w, "union") == 0)
            f = 0x80;
        else if (std::strcmp(w, "enum") == 0)
            f = 0x400000;
        if (f != 0) {
            flags |= f;
            keyword = true;
            next_sy();
            if (lex.text_sy != SY_NAME && lex.text_sy != SY_ID)
                error(ERR_INV_EXPRESSION, "Identifier expected");
        }
    }
    ExpressionValue v;
    init_value(&v);
    std::string name;
    int result = -1;
    if (lex.text_sy == SY_ID) {
        name = reinterpret_cast<const char*>(lex.text_val.bytes);
        Symbol* sym = nullptr;
        if (id2symbol(name.c_str(), &sym) < 0) {
            if (get_error_code(errno) == ERR_CACHE_MISS)
                exception(errno);
            return 0;
        }
        next_sy();
        result = sym2value(mode, sym, &v);
    } else if (lex.text_sy == SY_NAME) {
        // Several words make one name joined by single spaces, as in "unsigned int".
        while (lex.text_sy == SY_NAME) {
            if (!name.empty())
                name += ' ';
            name += reinterpret_cast<const char*>(lex.text_val.bytes);
            next_sy();
        }
        if (lex.text_sy == '<') {
            int level = 0;
            int prev = 0;
            // Copies tokens until the bracket level is back at 0; in A<B<int> > it goes 1, 2, 1,
            // 0. The end of the text stops the loop as well, because template_token refuses it.
            do {
                if (lex.text_sy == '<')
                    level++;
                else if (lex.text_sy == '>')
                    level--;
                else if (lex.text_sy == SY_SHR)
                    return 0; // `>>` is one token: not a closing pair
                if (!template_token(name, prev))
                    return 0;
                prev = lex.text_sy;
                next_sy();
            } while (level > 0);
        }
        // Without a context no type can be found.
        if (expression_context == nullptr && !keyword)
            return 0;
        // With a keyword but no context, result stays -1 and leads to the "not found" error below.
        if (expression_context != nullptr)
            result = identifier(mode == EXPR_MODE_PARSE ? EXPR_MODE_TYPES : mode, nullptr, name.c_str(),
                                flags | 0xF0000000u, &v);
    } else {
        if (keyword)
            error(ERR_INV_EXPRESSION, "Identifier expected");
        return 0;
    }
    if (result < 0) {
        if (keyword)
            error(ERR_INV_EXPRESSION, "Type '%s' not found", name.c_str());
        return 0;
    }
    if (lex.text_sy == SY_SCOPE) {
        next_sy();
        // A copy, because qualified_name resets v before it uses the scope.
        ExpressionValue scope = v;
        result = qualified_name(mode == EXPR_MODE_PARSE ? EXPR_MODE_TYPES : mode, &scope, flags | 0xF0000000u, &v);
    }
    // A name that belongs to something else, such as a variable, is left for the caller to read as
    // an expression.
    if (result != SYM_CLASS_TYPE) {
        if (keyword)
            error(ERR_INV_EXPRESSION, "Type '%s' not found", name.c_str());
        return 0;
    }
    Symbol* type = v.type;
    std::vector<Derivation> list;
    type_expression(mode, list, 0);
    // In parse mode no derived types are created and `out` receives the base type.
    if (mode != EXPR_MODE_PARSE) {
        for (const Derivation& d : list) {
            Symbol* next = nullptr;
            // Each step wraps the type made by the one before; a length of 0 asks for a pointer.
            if (get_array_symbol(type, d.pointer ? 0 : d.length, &next) < 0)
                sym_error(d.pointer ? "Cannot create pointer type" : "Cannot create array type");
            type = next;
        }
    }
    *out = type;
    return 1;
}

// The current token must be the ) after the type. The operand is a unary expression, so (int)a + b
// casts a alone. v is changed in place: relabelled, converted or, for arrays, made to cover memory
// of the new type.
void op_cast(int mode, Symbol* type, ExpressionValue* v) {
    if (lex.text_sy != ')')
        error(ERR_INV_EXPRESSION, "')' expected");
    next_sy();
    {
        NestingGuard guard;
        lazy_unary_expression(mode, v);
    }
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    int tc = 0;
    uint64_t size = 0;
    if (get_symbol_type_class(type, &tc) < 0)
        sym_error("Cannot retrieve symbol type class");
    if (get_symbol_size(type, &size) < 0)
        sym_error("Cannot retrieve symbol size");
    auto scalar = [](int c) {
        return c == TYPE_CLASS_CARDINAL || c == TYPE_CLASS_INTEGER || c == TYPE_CLASS_POINTER ||
               c == TYPE_CLASS_COMPOSITE || c == TYPE_CLASS_ENUMERATION;
    };
    // A value in target memory of the same size takes the new type and keeps its address, so it
    // still denotes that memory. A 4-byte integer cast to a 4-byte enumeration goes this way; a
    // cast from integer to real does not, because the number has to be converted.
    if (v->in_target && v->size == size &&
        ((scalar(tc) && (v->type_class == TYPE_CLASS_UNKNOWN || scalar(v->type_class))) ||
         (tc == TYPE_CLASS_REAL && v->type_class == TYPE_CLASS_REAL))) {
        v->type = type;
        v->type_class = tc;
        return;
    }
    // The conversion builds a new value, so this flag is taken from the operand and put back at
    // the end: (char)65 stays constant.
    const int c = v->is_constant;
    Symbol* result_type = type;
    switch (tc) {
    case TYPE_CLASS_UNKNOWN:
        error(ERR_INV_EXPRESSION, "Unknown type class");
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_POINTER:
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_ENUMERATION: {
        const bool sign = tc == TYPE_CLASS_INTEGER || tc == TYPE_CLASS_ENUMERATION;
        // Enumerations are converted as signed, like integers; cardinals and pointers as unsigned.
        const uint64_t n = sign ? static_cast<uint64_t>(to_int(mode, v)) : to_uns(mode, v);
        if (size == 0 || size > 8)
            error(ERR_INV_EXPRESSION, "Invalid type cast: illegal destination type");
        set_int_value(v, size, n);
        break;
    }
    case TYPE_CLASS_REAL: {
        const double x = to_double(mode, v);
        if (size != 4 && size != 8)
            error(ERR_INV_EXPRESSION, "Invalid type cast: illegal destination type");
        set_fp_value(v, size, x);
        Symbol* std = nullptr;
        uint64_t std_size = 0;
        // The program's own float or double replaces the requested type when the size matches;
        // otherwise the requested type stays.
        if ((get_std_type("float", TYPE_CLASS_REAL, &std, &std_size) && std_size == size) ||
            (get_std_type("double", TYPE_CLASS_REAL, &std, &std_size) && std_size == size))
            result_type = std;
        break;
    }
    case TYPE_CLASS_ARRAY:
        if (v->type_class == TYPE_CLASS_POINTER) {
            // An implicit pointer stands for an object without giving its address, so one level of
            // indirection is taken off instead of reading a pointer value.
            if (v->location != nullptr && v->location->pieces_cnt == 1 && v->location->pieces[0].implicit_pointer) {
                v->location->pieces[0].implicit_pointer--;
            } else {
                // The pointer's value becomes the address of the array, as in (char[16])p. It must
                // be read before the fields below are cleared, since they describe the pointer
                // itself.
                const uint64_t addr = to_uns(mode, v);
                v->address = addr;
                v->in_target = 1;
                v->alternatives = nullptr;
                v->symbol = nullptr;
                v->register_def = nullptr;
                v->location = nullptr;
                v->bytes = nullptr;
                v->is_function = 0;
                v->is_constant = 0;
                v->big_endian = expression_context != nullptr ? expression_context->big_endian : 0;
            }
            v->size = size;
        } else if (v->in_target) {
            // The address stays and the new size is laid over it; the old symbol no longer
            // describes the value.
            v->alternatives = nullptr;
            v->symbol = nullptr;
            v->size = size;
        } else {
            error(ERR_INV_EXPRESSION, "Invalid type cast: illegal source type");
        }
        v->type = type;
        v->type_class = tc;
        return;
    default:
        error(ERR_INV_EXPRESSION, "Invalid type cast: illegal destination type");
    }
    v->type = result_type;
    v->type_class = tc;
    v->is_constant = c;
}

// A type is tried first. If type_name fails, or a type in parentheses is not followed by ), the
// lexer goes back and the same text is read as a unary expression.
void op_sizeof(int mode, ExpressionValue* v) {
    next_sy();
    uint64_t size = 0;
    bool found = false;
    // Types mode, because the operand's size is needed and not its value.
    const int operand_mode = mode == EXPR_MODE_EVALUATE ? EXPR_MODE_TYPES : mode;
    Symbol* type = nullptr;
    if (lex.text_sy == '(') {
        next_sy();
        // Taken after the (, so a second reading starts inside the parentheses and the closing one
        // is consumed once for both cases.
        const int pos = lex.sy_pos;
        if (type_name(mode, &type) && lex.text_sy == ')') {
            found = true;
        } else {
            rewind_to(pos);
            NestingGuard guard;
            lazy_unary_expression(operand_mode, v);
            if (lex.text_sy != ')')
                error(ERR_INV_EXPRESSION, "')' expected");
        }
        next_sy();
    } else {
        const int pos = lex.sy_pos;
        if (type_name(mode, &type)) {
            found = true;
        } else {
            rewind_to(pos);
            NestingGuard guard;
            lazy_unary_expression(operand_mode, v);
        }
    }
    if (mode == EXPR_MODE_PARSE)
        return;
    if (found) {
        if (get_symbol_size(type, &size) < 0)
            sym_error("Cannot retrieve symbol size");
    } else {
        size_fixup(v);
        size = v->size;
    }
    // `size` has already been taken, so v can be reused for the result.
    init_value(v);
    Symbol* size_type = nullptr;
    uint64_t type_size = 0;
    // The result has the program's size_t type if one is found that fits 8 bytes; otherwise it is
    // a cardinal of word_size() bytes without a type symbol.
    if (!get_std_type("size_t", TYPE_CLASS_CARDINAL, &size_type, &type_size) || type_size > 8) {
        size_type = nullptr;
        type_size = word_size();
    }
    v->type = size_type;
    v->type_class = TYPE_CLASS_CARDINAL;
    set_int_value(v, type_size, size);
    v->is_constant = 1;
}

} // namespace expr
