// Exception traps: the chain of active traps of the dispatch thread and the
// raising of error codes along it.
#include "framework/trap.h"

#include <cstdlib>
#include <string>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trace.h"

namespace {

// Innermost active trap, or null.
Trap* chain;

// Traps live in nested stack frames, so every trap above the one being popped
// belongs to a frame that is already gone: popping always resumes the chain
// at the popped trap's predecessor.
void pop_trap(Trap* trap) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(chain == trap);
    chain = trap->next;
}

// Exit status of an uncaught code. The system keeps only the low 8 bits, and
// a code whose low bits are all zero must not end the process as a success.
int exit_status_of(int error) { return (error & 0xff) != 0 ? error : 1; }

} // namespace

void set_trap_a(Trap* trap) {
    VYR_ASSERT(is_dispatch_thread());
    trap->error = 0;
    trap->next = chain;
    chain = trap;
}

int set_trap_b(Trap* trap) {
    pop_trap(trap);
    return 0;
}

void clear_trap(Trap* trap) { pop_trap(trap); }

void exception(int error) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(error != 0);
    // A raised 0 would read as success at the trap.
    if (error == 0)
        error = ERR_OTHER;
    if (chain == nullptr) {
        print_trace(LOG_ALWAYS, "Unhandled exception %d: %s.", error, errno_to_str(error));
        exit(exit_status_of(error));
    }
    chain->error = error;
    errno = error;
    throw TrapException{error};
}

void str_exception(int error, const char* msg) { exception(set_errno(error, msg)); }

void str_fmt_exception(int error, const char* fmt, ...) {
    std::string msg;
    va_list ap;
    va_start(ap, fmt);
    bool ok = errors_vformat(msg, fmt, ap);
    va_end(ap);
    exception(set_errno(error, ok ? msg.c_str() : nullptr));
}
