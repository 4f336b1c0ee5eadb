/*
 * Detaches a process by marking it and then bringing its live threads to a continue, which is
 * where they detach. Stopped threads get a posted resume at once and running ones are stopped
 * first; detach_listener posts the resume when their stop arrives. The other run-control calls do
 * nothing.
 */
#include "linux/noinfo_runctrl.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/events.h"
#include "linux/context_linux_internal.h"

namespace {

bool listener_added = false;

// Posted with a reference on the thread: a stopped listener must not resume
// the thread while the stop is still being told to the other listeners.
void resume_detaching_thread(void* arg) {
    Context* thread = static_cast<Context*>(arg);
    // Checked again because the state may have changed between the post and this call; the
    // reference is dropped either way.
    if (!thread->exited && thread->stopped && linux_ext(thread)->detach_requested) context_continue(thread);
    context_unlock(thread);
}

void post_resume(Context* thread) {
    context_lock(thread);
    post_event(resume_detaching_thread, thread);
}

void detaching_thread_stopped(Context* ctx, void*) {
    if (context_has_state(ctx) && linux_ext(ctx)->detach_requested) post_resume(ctx);
}

ContextEventListener detach_listener = {nullptr, nullptr, detaching_thread_stopped, nullptr, nullptr, nullptr};

} // namespace

int is_intercepted(Context*) { return 0; }

void set_context_state_name(Context*, const char*) {}

void suspend_by_breakpoint(Context*, Context*, const char*, int) {}

int detach_debug_context(Context* ctx) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    Context* process = ctx->parent != nullptr ? ctx->parent : ctx;
    if (!listener_added) {
        add_context_event_listener(&detach_listener, nullptr);
        listener_added = true;
    }
    if (context_resume(process, RM_DETACH, 0, 0, 0) < 0) return -1;
    // A thread with a SIGSTOP on its way is left alone, since the listener resumes it when that
    // stop is reported.
    for (LINK* l = process->children.next; l != &process->children; l = l->next) {
        Context* thread = cldl2ctxp(l);
        if (thread->exited) continue;
        if (thread->stopped)
            post_resume(thread);
        else if (!linux_ext(thread)->sigstop_posted)
            context_stop(thread);
    }
    return 0;
}
