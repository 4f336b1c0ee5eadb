// The part of the expression evaluator that the back end and the breakpoint
// engine use, as it stands while the evaluator is not built: identifier
// callbacks are kept and answer names, and otherwise an evaluation
// understands integer literals only (decimal, or hexadecimal after "0x").
// Replaced when the evaluator lands.
#pragma once

#include <cstdint>

struct Context;
struct Symbol;

// The fields of an expression value that an identifier callback fills, and
// those the breakpoint engine reads.
struct ExpressionValue {
    int type_class;   // 4: pointer
    int big_endian;   // byte order of the value
    uint64_t address; // address of the value in target memory
    unsigned size;    // size in bytes; 0: the expression has no value
    int remote;       // the value lives in target memory
    Symbol* sym;      // the symbol the value names, or null
    Symbol* type;     // its type, or null
    Symbol** sym_list; // further symbols the expression names (null-terminated), or null
    uint64_t value;   // the value itself when it does not live in target memory
};

// Resolves a name used without scope; non-zero when it did.
typedef int (*ExpressionIdentifierCallback)(Context* ctx, int frame, char* name, ExpressionValue* value);

void add_identifier_callback(ExpressionIdentifierCallback callback);

// Evaluates `expression` (frame -1: none, -2: the top frame; scope address 0:
// none). A name alone, with blanks around it, is what the first identifier
// callback that knows it makes of it; with `load` a value it places in target
// memory is read from there, so that it is the value itself. An integer
// literal is a 64-bit unsigned value of size 8. Anything else fails with
// ERR_INV_EXPRESSION and a message naming the text. 0, or -1 with errno (an
// error a callback raised is returned, not raised).
int evaluate_expression(Context* ctx, int frame, uint64_t scope_addr, const char* expression, int load,
                        ExpressionValue* value);
// The value as an address: 0, or -1 with errno when it has none.
int value_to_address(ExpressionValue* value, uint64_t* address);
