// Exception traps: deep readers raise an error code that unwinds to the
// innermost trap of the dispatch thread. Raising is a C++ exception; a code
// raised with no trap set ends the process with the code as exit status.
#pragma once

#include <cerrno>

#include "framework/config.h"

// One frame of the trap chain; lives in the stack frame that sets it.
struct Trap {
    Trap* next; // the trap that was innermost before this one
    int error;  // 0 while the protected block runs; the raised code after
};

// What `exception` throws. Only the trap helpers catch it.
struct TrapException {
    int error;
};

// Pushes a zero-filled trap on the chain (dispatch thread).
void set_trap_a(Trap* trap);
// Pops `trap` after an exception reached it; returns 0 with the code in
// trap->error. It must be the head of the chain.
int set_trap_b(Trap* trap);
// Pops `trap` at the normal end of its block; it must be the head of the chain.
void clear_trap(Trap* trap);

// Raise `error` (non-zero) to the innermost trap, also leaving it in errno;
// with none, log "Unhandled exception %d: %s." and exit with the code as
// status (1 when the code's low 8 bits are all zero). Raising 0 is a
// programming error; the agent build raises ERR_OTHER instead.
[[noreturn]] void exception(int error);
// Raise the message code that set_errno makes of the code and the message.
[[noreturn]] void str_exception(int error, const char* msg);
[[noreturn]] [[gnu::format(printf, 2, 3)]] void str_fmt_exception(int error, const char* fmt, ...);

// The protected-block pattern: runs `block` under a trap and returns 0 when it
// finished normally, or the raised code (also left in errno) when it was left
// by an exception. Resources of the skipped frames are released by their
// destructors; the trap is popped either way.
template <class Block> int trap_run(Block&& block) {
    Trap trap;
    set_trap_a(&trap);
    try {
        block();
    } catch (const TrapException& e) {
        set_trap_b(&trap);
        trap.error = e.error;
        errno = e.error;
        return e.error;
    } catch (...) {
        set_trap_b(&trap);
        throw;
    }
    clear_trap(&trap);
    return 0;
}
