// The stepping state machine of the run-control engine. A client step is
// carried out as a series of back-end resumes, mostly single instruction
// steps, and an eventpoint at a return address when a call is to be stepped
// over or a function left. After every stop of a stepping thread the
// run-state synchronisation asks the machine either to end the step or to
// choose the next resume. Dispatch thread only.
#pragma once

struct Context;

// Decides what a stepping context does after a stop: either the step is
// done (the step-done reason of its run-control record is set) or the
// record's resume mode and step range say how to resume it. 0, or -1 with
// errno (ERR_CACHE_MISS when symbol or frame data must be waited for: the
// caller's transaction runs again; "Cannot step out" when the stepping frame
// has no caller; ERR_UNSUPPORTED when no usable resume mode exists).
int update_step_machine_state(Context* ctx);

// Ends any step of the context: unlocks its step channel, destroys its
// step-out eventpoint, frees its line and function IDs and zeroes the step
// fields of its run-control record.
void cancel_step_mode(Context* ctx);

// For a step that ends or is intercepted inside inlined code: hides the
// inlined levels below the one the step was recorded at from clients. 0, or
// -1 with errno when the top frame cannot be read.
int update_step_inlined_frame_level(Context* ctx);

// Inside a transaction, before a stepping context is resumed: -1 with errno
// (a message over ERR_OTHER) when the status of its step-out eventpoint
// reports an error, at the top or in any instance; else 0.
int check_step_breakpoint_status(Context* ctx);
