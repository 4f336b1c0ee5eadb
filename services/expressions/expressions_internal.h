// What the evaluator's lexer, grammar and value modules share: the lexer
// state, the token codes, the column-prefixed error routine and the
// evaluation settings. One evaluation runs at a time, on the dispatch thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/expressions/expression_values.h"

struct Context;
struct Symbol;
struct RegisterDefinition;
struct LocationExpressionState;

namespace expr {

// Token codes beyond the single characters, which stand for themselves.
enum : int {
    SY_END = 0,
    SY_LEQ = 256,
    SY_GEQ = 257,
    SY_EQU = 258,
    SY_NEQ = 259,
    SY_AND = 260,
    SY_OR = 261,
    SY_SHL = 262,
    SY_SHR = 263,
    SY_VAL = 264,
    SY_ID = 265,
    SY_REF = 266,
    SY_DEC = 267,
    SY_INC = 268,
    SY_A_SUB = 269,
    SY_A_ADD = 270,
    SY_A_SHL = 271,
    SY_A_SHR = 272,
    SY_A_OR = 273,
    SY_A_XOR = 274,
    SY_A_AND = 275,
    SY_A_MUL = 276,
    SY_A_DIV = 277,
    SY_A_MOD = 278,
    SY_SIZEOF = 279,
    SY_NAME = 280,
    SY_SCOPE = 281,
    SY_PM_D = 282,
    SY_PM_R = 283,
};

// How the current literal was written.
enum : int {
    LIT_HEX_OCT = 0x1,
    LIT_UNSIGNED = 0x2,
    LIT_LONG = 0x4,
    LIT_FLOAT = 0x8,
    LIT_CHAR = 0x10,
    LIT_STRING = 0x20,
};

// The lexer's state, reset by every evaluation.
struct Lexer {
    const char* text;         // the text being read
    int text_len;             // its length plus one (the terminating zero counts)
    int text_pos;             // index of the next character to read
    int text_ch;              // the current character, 0..255; 0 at the end
    int text_sy;              // code of the current token
    int sy_pos;               // 0-based index of the current token's first character
    ExpressionValue text_val; // value of a literal, name, sizeof or ${...} token
    int text_val_flags;       // LIT_* of the current literal
};

extern Lexer lex;

// Evaluation settings of the evaluation in progress (expression_context is public).
extern int expression_frame;
extern uint64_t expression_addr;
extern int expression_has_func_call;

// Starts reading `text` (not null).
void lexer_start(const char* text);
// Reads the next token; raises on a lexical error.
void next_sy();
// Reads the token that starts at text index `pos` again.
void rewind_to(int pos);

// Raises `code` with "At col N: " and the formatted message, cut to 255 characters.
[[noreturn]] [[gnu::format(printf, 2, 3)]] void error(int code, const char* fmt, ...);

// A zeroed value of the evaluation context.
void init_value(ExpressionValue* v);

// 1 when a type symbol `name` with the type class (0: any) and a non-zero
// size is visible at the evaluation's context, frame and address; the type
// and its size are stored then. 0 leaves the outputs alone.
int get_std_type(const char* name, int type_class, Symbol** type, uint64_t* size);
// Standard types found are remembered from `remember_std_types(true)` to
// `remember_std_types(false)`, which drops them: only within one evaluation,
// as the handles found belong to the run that found them.
void remember_std_types(bool on);

// Target word size of the evaluation context (8 without one).
unsigned word_size();

// Values are read from the target or assembled only up to this size, so a
// size from debug information (or a cast to a huge array) never reaches the
// allocator unbounded.
inline constexpr uint64_t kMaxValueBytes = uint64_t(16) << 20;

// Walks of type chains, reference chains and nameless members stop after
// this many steps: a cycle in damaged debug information must not hang.
inline constexpr int kMaxWalkSteps = 64;
// Counts one step of a walk; past the limit raises ERR_INV_DWARF with `msg`.
void walk_step(int* steps, const char* msg);
// Raises `msg` with the code in errno (a cache miss keeps its bare code).
[[noreturn]] void sym_error(const char* msg);

// Resolves `name` (in `scope` when not null) into `v`, preferring among
// several symbols of the name the one whose flags are nearest to
// `preferred`. The symbol class found, 0 for a register, -1 when nothing
// has the name (errno from the lookup).
int identifier(int mode, ExpressionValue* scope, const char* name, uint32_t preferred, ExpressionValue* v);
// The index of the symbol chosen among `count` by their combined flags and classes.
int choose_symbol(uint32_t preferred, const uint32_t* flags, const int* classes, size_t count);
// The value of a symbol; returns its class.
int sym2value(int mode, Symbol* sym, ExpressionValue* v);
// The value of a register of `ctx` in `frame`.
void reg2value(int mode, Context* ctx, int frame, RegisterDefinition* def, ExpressionValue* v);
// Finds a member of a composite type by name or symbol ID, at `base`;
// the outputs are untouched when it returns false.
bool find_field(int mode, Symbol* type, uint64_t base, const char* name, const char* id, Symbol** out,
                LocationExpressionState** loc, int* big_endian);
// The symbol's location commands run with two arguments.
LocationExpressionState* evaluate_symbol_location(Symbol* sym, uint64_t a0, uint64_t a1);
// Type-level location redirection of a value in target memory.
void check_hidden_redirection(ExpressionValue* v);
// Scales and bit stride of the value's type chain.
void set_value_props(ExpressionValue* v);
// The symbol's flags, for a type with those of its whole chain and 0xF0000000.
uint32_t get_all_symbol_flags(Symbol* sym);

} // namespace expr

namespace expr {

// Level functions of the parser, lowest priority first. Each parses its
// level from the current token into `v` and leaves the lexer on the first
// token it does not use.
void conditional_expression(int mode, ExpressionValue* v);
void logical_and_expression(int mode, ExpressionValue* v);
void inclusive_or_expression(int mode, ExpressionValue* v);
void exclusive_or_expression(int mode, ExpressionValue* v);
void and_expression(int mode, ExpressionValue* v);
void equality_expression(int mode, ExpressionValue* v);
void relational_expression(int mode, ExpressionValue* v);
void shift_expression(int mode, ExpressionValue* v);
void additive_expression(int mode, ExpressionValue* v);
void multiplicative_expression(int mode, ExpressionValue* v);
void pm_expression(int mode, ExpressionValue* v);
void lazy_unary_expression(int mode, ExpressionValue* v);
void postfix_expression(int mode, ExpressionValue* v);
void primary_expression(int mode, ExpressionValue* v);

// name { :: name } from the current token, in `scope` when not null (an
// all-zero value: the global scope); the resolution result of the last name
// (its symbol class, 4 a type, 0 a register).
int qualified_name(int mode, ExpressionValue* scope, uint32_t flags, ExpressionValue* v);
// A type name at the current token: 1 with the type and the lexer after it,
// 0 when the tokens are no type name (the caller rewinds).
int type_name(int mode, Symbol** type);
// `(type)` has been read up to the type: the `)` and the operand follow.
void op_cast(int mode, Symbol* type, ExpressionValue* v);
// At `sizeof`.
void op_sizeof(int mode, ExpressionValue* v);
// A pointer or array value becomes the object it points to.
void op_deref(int mode, ExpressionValue* v);
// At a field name or ${ID} after `.`: the value becomes that member.
void op_field(int mode, ExpressionValue* v);
// The call of a function of the target: the value is the function, the
// current token the `(` of the arguments; the result replaces the value.
void target_function_call(int mode, ExpressionValue* v);

// Bounds the recursion of one evaluation (parentheses, prefix operators,
// branches of ?:): past the limit it raises "Expression is too deeply nested".
class NestingGuard {
public:
    NestingGuard();
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// Value classes of the operator rules.
bool is_numeric(const ExpressionValue* v);
bool is_integral(const ExpressionValue* v);
bool is_real_like(const ExpressionValue* v);
// A symbol value without a size gets the symbol's size.
void size_fixup(ExpressionValue* v);

// Result forms of the operators.
void set_integer_result(ExpressionValue* v, int type_class, uint64_t n);
void set_real_result(ExpressionValue* v, double x);
void set_complex_result(ExpressionValue* v, double re, double im);
void set_bool_result(ExpressionValue* v, int b);

} // namespace expr
