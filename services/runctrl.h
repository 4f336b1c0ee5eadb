// The run-control engine and its safe events. The engine decides when each
// debug context runs and when it is reported to clients as suspended: client
// requests (suspend, resume, terminate, detach) become back-end stops and
// resumes, and after every change one pass, the run-state synchronisation,
// brings all contexts into the state clients asked for. Work that needs every
// thread of a process stopped is queued as a safe event and runs once they
// all are; while safe events are queued, or another holder keeps the
// run-control lock, no context is resumed. Dispatch thread only.
#pragma once

#include <cstdint>

struct Channel;
struct Context;

// ---- safe events and run-control locks ----

typedef void (*SafeEventCallBack)(void* arg);

// Queues `done(arg)` to run once every context with state in the stop group
// of `ctx` (its process) has reported a stop. Holds a run-control lock and a
// reference on `ctx` until it has run. Events run in the order queued; a null
// `done` only waits for the stops.
void post_safe_event(Context* ctx, SafeEventCallBack done, void* arg);
// 1 while a safe-event callback runs.
int is_safe_event();
// Inside a cache transaction: when some thread of the stop group of `ctx` is
// still running, queues a wait for the stops and raises the cache miss (the
// transaction runs again after them); else returns at once.
void check_all_stopped(Context* ctx);
// Inside a cache transaction: waits (cache miss) while safe events are queued.
void wait_safe_events_done();
// 1 unless some thread of the stop group of `ctx` is running and can be stopped.
int is_all_stopped(Context* ctx);
// Single-steps a thread with the back end, marking the step in progress so
// that safe events wait for it instead of stopping the thread. The result of
// context_resume.
int safe_context_single_step(Context* ctx);
// One count of the run-control lock: while any is held no context is resumed
// and the command-line interpreter holds its input.
void run_ctrl_lock();
void run_ctrl_unlock();
// One hold on a context: while held the synchronisation leaves it stopped.
void run_ctrl_ctx_lock(Context* ctx);
void run_ctrl_ctx_unlock(Context* ctx);
// 1 when nothing is queued, locked or about to run in run control.
int is_run_ctrl_idle();

// ---- run-control engine ----

// Told of interceptions and releases. Both slots may be null.
struct RunControlEventListener {
    void (*context_intercepted)(Context* ctx, void* client_data);
    void (*context_released)(Context* ctx, void* client_data);
};

void add_run_control_event_listener(RunControlEventListener* listener, void* client_data);
void rem_run_control_event_listener(RunControlEventListener* listener);

// Told when run control takes its first lock (contexts are to stay stopped)
// and when its last lock goes; the agent's command-line interpreter holds its
// input meanwhile. Registered by the program at start-up, in that order
// called. Both slots may be null.
struct RunControlLockListener {
    void (*locked)(void* client_data);
    void (*unlocked)(void* client_data);
};

void add_run_control_lock_listener(RunControlLockListener* listener, void* client_data);

// Asks for a context (a process: each of its threads) to be intercepted.
// 0 (also for an exited context), or -1 with errno.
int suspend_debug_context(Context* ctx);
// As suspend_debug_context for a breakpoint hit: records `bp_id` (when given)
// on the triggering thread; with `skip_prologue` the thread first steps over
// the function prologue and is intercepted after that.
int suspend_by_breakpoint(Context* ctx, Context* trigger, const char* bp_id, int skip_prologue);
// Sets up a resume or a step of `mode` repeated `count` times, for the
// requesting channel (may be null), and releases the interception.
// 0, or -1 with errno.
int continue_debug_context(Context* ctx, Channel* channel, int mode, int count, uint64_t range_start,
                           uint64_t range_end);
// Queue the kill or the detach of a context tree as a safe event.
// 0, or -1 with errno (ERR_INV_CONTEXT for null, ERR_ALREADY_EXITED).
int terminate_debug_context(Context* ctx);
int detach_debug_context(Context* ctx);
// 1 when the context is reported suspended to clients.
int is_intercepted(Context* ctx);
// The null-terminated IDs of the breakpoints that caused the interception, or
// null when not intercepted or none.
char** get_context_breakpoint_ids(Context* ctx);
// The resume mode the client asked for (0 when not stepping).
int get_stepping_mode(Context* ctx);
// Back-end state text of a running context ("Zombie", ...); null clears it.
void set_context_state_name(Context* ctx, const char* name);
// The suspend reason of an intercepted context, else the state name, else "Running".
const char* get_context_state_name(Context* ctx);
