// Calls of target functions from expressions: the thread being evaluated runs
// the function with its arguments placed by the symbol reader's call program,
// the evaluation waits on a cache until the thread is back at the return
// address, and its re-run takes the result. The thread gets its registers
// back afterwards. Dispatch thread only.
#pragma once

struct ExpressionValue;

namespace expr {

// A call of the function value `v` whose "(" has been read: the current token
// is the first one after it. Reads the arguments and leaves the lexer on the
// token after them, which the caller checks to be ")". Mode 1 gives zero
// bytes of the result type and calls nothing; mode 0 starts the call in the
// first run (registers saved, thread resumed in the function, the run
// abandoned with ERR_CACHE_MISS) and takes the result in the run after the
// call ended. Raises "Cannot inject a function call. <reason>" (ERR_OTHER),
// "Invalid '()': not a function", the errors of the symbol, register, memory
// and run-control operations, or the error the call ended with.
void funccall_call(int mode, ExpressionValue* v);

// The end of an evaluation (one not abandoned by a cache miss): the calls it
// made are released; a call whose thread has not come back yet is released
// when it does, after its registers are restored.
void funccall_evaluation_end();

} // namespace expr

// Registers the run-control and context listeners that end calls when their
// thread is intercepted or exits. Once, at the start of the Expressions service.
void ini_funccall();
