// The expression evaluator's entry: evaluation in a context and frame, the
// identifier callbacks through which other modules add names, and the
// parser that evaluates while it reads. Dispatch thread only; evaluations
// never nest.
#pragma once

#include <cstdint>

#include "services/expressions/expression_values.h"

struct Context;

// Resolves a name used without a scope into `value`; non-zero when it did.
// May raise.
typedef int (*ExpressionIdentifierCallback)(Context* ctx, int frame, char* name, ExpressionValue* value);

// Appends a callback; callbacks are asked in registration order.
void add_identifier_callback(ExpressionIdentifierCallback callback);

// Evaluates `text` in mode 0 for the context, frame (-1: none, -2: the top
// frame) and scope address (0: none); with `load` the result's bytes are
// made present. 0, or -1 with errno (the message is kept by the error module).
int evaluate_expression(Context* ctx, int frame, uint64_t addr, const char* text, int load, ExpressionValue* value);

// Evaluates `text` in `mode` with the current evaluation settings. 0, or -1
// with errno; ERR_CACHE_MISS means the transaction runs again.
int evaluate_script(int mode, const char* text, int load, ExpressionValue* value);

// Sets the evaluation settings that evaluate_script uses.
void set_expression_settings(Context* ctx, int frame, uint64_t addr);
// Whether the last evaluation called a function of the target.
int expression_had_func_call();
