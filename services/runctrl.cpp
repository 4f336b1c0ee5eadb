// Stand-in bodies while the run-control engine is being written.
#include "services/runctrl.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/events.h"
#include "linux/context_linux.h"
#include "services/context.h"

namespace {

struct StubEvent {
    Context* ctx;
    SafeEventCallBack done;
    void* arg;
};

int lock_cnt = 0;
int stub_active = 0;

void run_stub_event(void* p) {
    StubEvent* e = static_cast<StubEvent*>(p);
    stub_active = 1;
    if (e->done != nullptr) e->done(e->arg);
    stub_active = 0;
    context_unlock(e->ctx);
    delete e;
    lock_cnt--;
}

} // namespace

void post_safe_event(Context* ctx, SafeEventCallBack done, void* arg) {
    context_lock(ctx);
    lock_cnt++;
    post_event(run_stub_event, new StubEvent{ctx, done, arg});
}

int is_safe_event() { return stub_active; }
void check_all_stopped(Context*) {}
void wait_safe_events_done() {}
int is_all_stopped(Context*) { return 1; }
int safe_context_single_step(Context* ctx) { return context_resume(ctx, RM_STEP_INTO, 1, 0, 0); }
void run_ctrl_lock() { lock_cnt++; }
void run_ctrl_unlock() { lock_cnt--; }
void run_ctrl_ctx_lock(Context*) {}
void run_ctrl_ctx_unlock(Context*) {}
int is_run_ctrl_idle() { return lock_cnt == 0; }
void add_run_control_event_listener(RunControlEventListener*, void*) {}
void rem_run_control_event_listener(RunControlEventListener*) {}
int suspend_debug_context(Context*) { return 0; }
int continue_debug_context(Context*, Channel*, int, int, uint64_t, uint64_t) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
int terminate_debug_context(Context*) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
char** get_context_breakpoint_ids(Context*) { return nullptr; }
int get_stepping_mode(Context*) { return 0; }
const char* get_context_state_name(Context*) { return "Running"; }
