// The part of the expression evaluator that the back end uses, as it stands
// while the evaluator is not built: identifier callbacks are kept, but no
// evaluation ever asks them. Replaced when the evaluator lands.
#pragma once

#include <cstdint>

struct Context;

// The fields of an expression value that an identifier callback fills.
struct ExpressionValue {
    int type_class;   // 4: pointer
    int big_endian;   // byte order of the value
    uint64_t address; // address of the value in target memory
    unsigned size;    // size in bytes
    int remote;       // the value lives in target memory
};

// Resolves a name used without scope; non-zero when it did.
typedef int (*ExpressionIdentifierCallback)(Context* ctx, int frame, char* name, ExpressionValue* value);

void add_identifier_callback(ExpressionIdentifierCallback callback);
