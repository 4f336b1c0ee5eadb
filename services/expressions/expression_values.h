// Typed values of the expression evaluator: the record every operand and
// result is, the setters that give a value a number or bytes, the operations
// that make a value's bytes present (target memory, location pieces), and
// the conversions to integers and doubles with fixed-point scales and byte
// order applied. The five value_to_* functions are the entry for other
// modules (breakpoint conditions and addresses). Dispatch thread only.
#pragma once

#include <cstdint>

struct Context;
struct Symbol;
struct RegisterDefinition;
struct LocationExpressionState;
struct ExpressionValue;

// Computes a call of `value` with the argument values; replaces `value` by the result.
typedef void (*ExpressionCallCallback)(int mode, ExpressionValue* value, ExpressionValue* args, unsigned args_cnt);
// Replaces `value` by its field named `name`.
typedef void (*ExpressionFieldCallback)(int mode, ExpressionValue* value, const char* name);

// Evaluation modes.
enum : int {
    EXPR_MODE_EVALUATE = 0, // read target data, compute values
    EXPR_MODE_TYPES = 1,    // types and locations only: nothing is read
    EXPR_MODE_PARSE = 2,    // parse only: no checks, no computation
};

// One value. Everything it points to lives in temporary memory of the
// current dispatch event, so a value lives no longer than that event.
struct ExpressionValue {
    Symbol* symbol;                         // the symbol the value was made from, or null
    Symbol* type;                           // the value's type, or null
    int type_class;                         // TYPE_CLASS_* of the symbol interface
    uint8_t* bytes;                         // present bytes, or null (in target or located)
    RegisterDefinition* register_def;       // the register holding the whole value, or null
    LocationExpressionState* location;      // the evaluated location whose pieces hold the value, or null
    uint64_t address;                       // where the value lies while in_target is set
    uint64_t size;                          // bytes
    int in_target;                          // lies at `address` in target memory, not read yet
    int is_constant;                        // a literal, a constant symbol or a result of constants
    int big_endian;                         // byte order of `bytes` and of the target data
    int is_function;                        // the address of a function
    int binary_scale;                       // fixed point: times 2 to this power
    int decimal_scale;                      // fixed point: times 10 to this power
    uint32_t bit_stride;                    // element stride in bits of a packed array; 0 none
    Symbol** alternatives;                  // null-terminated: every symbol an ambiguous name found, or null
    Context* context;                       // the context of the evaluation that made the value
    ExpressionCallCallback call_handler;    // computes a call of this value, or null
    ExpressionFieldCallback field_callback; // resolves a member selection, or null
};

// The byte order of the agent itself (0: little-endian).
extern int expression_host_big_endian;
// The context of the evaluation in progress.
extern Context* expression_context;

// Setters: each resets the value's description (symbol, register, location,
// address, alternatives, callbacks, in_target, is_function, scales, stride),
// sets size and byte order and points `bytes` at new temporary memory. type,
// type_class, is_constant and context stay as they are.
void set_value(ExpressionValue* v, const void* data, uint64_t size, int big_endian); // null data: zero bytes
void set_int_value(ExpressionValue* v, uint64_t size, uint64_t n);                   // n cut to size bytes, host order
void set_fp_value(ExpressionValue* v, uint64_t size, double x);                      // size 4 (float) or 8 (double)
void set_complex_value(ExpressionValue* v, uint64_t size, double re, double im);     // size 8 or 16
void set_ctx_word_value(ExpressionValue* v, uint64_t n); // a target word of expression_context

// Presence and byte order; all raise on failure.
void load_value(ExpressionValue* v);
// Refuses (ERR_BUFFER_OVERFLOW) pieces that would make a value larger than a value may be.
void check_pieces_size(const struct LocationPiece* pieces, unsigned count);
void to_host_endianness(ExpressionValue* v);
void sign_extend(ExpressionValue* v, const struct LocationPiece* pieces, unsigned count);
void bit_sign_extend(ExpressionValue* v, unsigned n);
void set_value_endianness(int* result, Symbol* symbol, Symbol* type);

// Conversions; each raises what it cannot convert. Outside mode 0 nothing is
// read and the result is 0.
int64_t to_int_fixed_point(int mode, ExpressionValue* v);
uint64_t to_uns_fixed_point(int mode, ExpressionValue* v);
int64_t to_int(int mode, ExpressionValue* v);
uint64_t to_uns(int mode, ExpressionValue* v);
double to_double(int mode, ExpressionValue* v);
double to_r_double(int mode, ExpressionValue* v);
double to_i_double(int mode, ExpressionValue* v);

// Public conversions in mode 0: 0 with the result stored, or -1 with errno
// (the value may have been loaded and turned to host byte order meanwhile).
int value_to_boolean(ExpressionValue* v, int* result);
int value_to_address(ExpressionValue* v, uint64_t* result);
int value_to_signed(ExpressionValue* v, int64_t* result);
int value_to_unsigned(ExpressionValue* v, uint64_t* result);
int value_to_double(ExpressionValue* v, double* result);
