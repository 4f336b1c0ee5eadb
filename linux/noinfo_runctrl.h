// The run-control calls the back end and the Processes service make, as they
// behave while the run-control engine is not built: nothing is intercepted,
// state names are not kept, and a detach resumes the process's threads
// itself so that each one detaches at its next continue. Replaced when the
// run-control engine lands.
#pragma once

struct Context;

// 0: no context is intercepted.
int is_intercepted(Context* ctx);
void set_context_state_name(Context* ctx, const char* name);
void suspend_by_breakpoint(Context* ctx, Context* trigger, const char* bp_id, int skip_prologue);
// Detaches from a process (a thread names its process): marks it with
// context_resume's detach mode, then resumes every stopped thread, stops the
// running ones so that they detach at their next continue, and resumes the
// threads whose first stop is still to come when it arrives. 0, or -1 with errno.
int detach_debug_context(Context* ctx);
