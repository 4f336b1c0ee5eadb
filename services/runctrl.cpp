// The run-control engine: per-context run-control state, suspend, resume,
// terminate and detach requests, the safe-event dispatcher that stops whole
// processes before work that needs them stopped, and the run-state
// synchronisation that resumes, steps and reports contexts in one pass.
// One file: the requests, the safe-event dispatcher and the synchronisation
// read and change the same lock count, safe-event list and posted flags.
#include "services/runctrl.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/breakpoint_hits.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/runctrl_internal.h"
#include "services/stepping.h"

// Stops, resumes and steps debug contexts through one dispatcher event that is posted whenever
// something changes. While the lock count is above zero the dispatcher stops the groups that have
// queued safe events and runs those callbacks in order; at zero it posts the synchronisation pass,
// which resumes, steps or reports contexts. Requests mostly set flags in a context's extension
// record (step_mode, pending_intercept, step_prologue) and post the dispatcher, so their effect
// comes later. Each queued safe event holds the lock once, so no context is resumed by the pass
// until the queue has drained.
long run_ctrl_ext_offset = 0;

namespace {

// The back end calls in before or without the engine (programs and tests
// that run only the context layer): there is no run-control record then.
bool engine_started() { return run_ctrl_ext_offset != 0; }

// One queued callback. A null done is allowed: such an event only forces the stop of the context's
// stop group, as check_all_stopped uses it.
struct SafeEvent {
    Context* ctx;
    SafeEventCallBack done;
    void* arg;
    SafeEvent* next;
};

struct ListenerEntry {
    RunControlEventListener* listener;
    void* data;
};

// First-in, first-out queue; safe_event_last is null exactly when the list is empty, which
// enqueue_safe_event relies on when it appends.
SafeEvent* safe_event_list = nullptr;
SafeEvent* safe_event_last = nullptr;
// Above zero, contexts are held: the synchronisation pass does nothing. Counts callers of
// run_ctrl_lock plus one for each queued safe event.
int run_ctrl_lock_cnt = 0;
// Number of contexts whose safe_event_stop_pending flag is set. The flag and the count must change
// together, or the dispatcher waits for a stop that was already counted.
int safe_event_pid_count = 0;
// Dispatcher events posted but not yet run. Only the run that brings this to zero does any work,
// so a burst of posts collapses into one pass.
int run_safe_events_posted = 0;
// Timer ticks spent waiting for the present stops; stop_all compares it with 2, 10 and 20 to
// decide when to lose patience.
int stop_all_timer_cnt = 0;
int stop_all_timer_posted = 0;
// Set only while a safe event callback runs, so is_safe_event can tell code that it was called
// from one.
int safe_event_active = 0;
DataCache safe_events_cache;
// Synchronisation passes posted and not finished. It drops only after cache_exit, so a pass that
// waits for cached data still counts as outstanding.
int sync_run_state_event_posted = 0;
VYRBroadcastGroup* broadcast_group = nullptr;
std::vector<ListenerEntry> listeners;

struct LockListenerEntry {
    RunControlLockListener* listener;
    void* client_data;
};
std::vector<LockListenerEntry> lock_listeners;

// A listener may register others: the count is read again each time.
void notify_locked() {
    for (size_t i = 0; i < lock_listeners.size(); i++) {
        // The entry is copied because a listener that registers another can make the vector move
        // its storage during the call.
        LockListenerEntry e = lock_listeners[i];
        if (e.listener->locked != nullptr)
            e.listener->locked(e.client_data);
    }
}

void notify_unlocked() {
    for (size_t i = 0; i < lock_listeners.size(); i++) {
        LockListenerEntry e = lock_listeners[i];
        if (e.listener->unlocked != nullptr)
            e.listener->unlocked(e.client_data);
    }
}

// Delay of one stop timer tick. The limits in stop_all are counted in these ticks, so changing it
// stretches or shrinks every one of them.
constexpr uint64_t kStopAllTick = 1000000;

void run_safe_events(void*);
void sync_run_state_event(void*);

// Steps back from the extension record to the context that contains it, the reverse of rc_ext. The
// lists built here link extension records, so each entry needs this to get its context.
Context* ext2ctx(RunControlExtension* ext) {
    return reinterpret_cast<Context*>(reinterpret_cast<char*>(ext) - run_ctrl_ext_offset);
}

Context* stop_group_of(Context* ctx) { return context_get_group(ctx, CONTEXT_GROUP_STOP); }
Context* rc_group_of(Context* ctx) { return context_get_group(ctx, CONTEXT_GROUP_INTERCEPT); }

// Posts the dispatcher unless the lock is held or enough runs are queued.
void post_dispatcher() {
    // With the lock held, the drop to zero posts the dispatcher anyway. The limit of four keeps
    // frequent stops from flooding the event queue; one queued run is enough to see the latest
    // state.
    if (run_ctrl_lock_cnt != 0 || run_safe_events_posted >= 4)
        return;
    run_safe_events_posted++;
    post_event(run_safe_events, nullptr);
}

// Posts the dispatcher unconditionally: a count reached zero.
void post_dispatcher_now() {
    run_safe_events_posted++;
    post_event(run_safe_events, nullptr);
}

void lock_dropped_to_zero() {
    // Listeners hear of the unlock before the dispatcher is posted, and the synchronisation pass
    // can only start from a later event. A listener that takes the lock again therefore still
    // holds off that pass.
    notify_unlocked();
    post_dispatcher_now();
}

// Settles one awaited stop. Calling it for a context that nobody waits for, or twice for the same
// stop, changes nothing, because the flag is tested and cleared first. The last awaited stop wakes
// the dispatcher.
void safe_event_stop_done(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (!ext->safe_event_stop_pending)
        return;
    ext->safe_event_stop_pending = 0;
    if (safe_event_pid_count > 0)
        safe_event_pid_count--;
    if (safe_event_pid_count == 0)
        post_dispatcher_now();
}

// Marks a context as one whose stop the safe events wait for; counted once.
void mark_stop_pending(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (ext->safe_event_stop_pending)
        return;
    ext->safe_event_stop_pending = 1;
    safe_event_pid_count++;
}

// Takes the run-control lock and a lock on the context for the lifetime of the event;
// run_safe_events gives both back after the callback. Only an empty queue needs a post, since a
// queue with entries already has a run, a timer or a stop to wake it. Posting before the entry is
// linked is harmless because the dispatcher runs from a later event.
void enqueue_safe_event(Context* ctx, SafeEventCallBack done, void* arg) {
    SafeEvent* e = new SafeEvent{ctx, done, arg, nullptr};
    run_ctrl_lock();
    context_lock(ctx);
    if (safe_event_list == nullptr) {
        post_dispatcher_now();
        safe_event_list = e;
    } else {
        safe_event_last->next = e;
    }
    safe_event_last = e;
}

// Tells whether a context still has to be waited for. Containers, stopped, exiting and exited
// contexts do not count, nor does one that stop_all has given up on.
bool must_stop(Context* ctx) {
    return context_has_state(ctx) && !ctx->stopped && !ctx->exited && !ctx->exiting && !rc_ext(ctx)->cannot_stop;
}

void stop_all_timer(void*) {
    stop_all_timer_cnt++;
    stop_all_timer_posted = 0;
    post_dispatcher_now();
}

// Takes the context out of the wait: cannot_stop makes must_stop false from here on, so the safe
// events can run although it is still running. The next stop that it reports clears the mark in
// rc_context_stopped.
void give_up_stop(Context* ctx, const char* reason) {
    RunControlExtension* ext = rc_ext(ctx);
    trace(LOG_ALWAYS, "Cannot stop '%s': %s", ctx->name != nullptr ? ctx->name : ctx->id, reason);
    cancel_step_mode(ctx);
    ext->step_in_progress = 0;
    ext->cannot_stop = 1;
}

// Stops every context whose stop group has safe events queued.
void stop_all() {
    // The group flags are rebuilt on each run from the queue as it stands now, and live in the
    // record of the stop group's context. run_safe_events reads them later to see which events
    // this run has covered.
    for (LINK* l = context_root.next; l != &context_root; l = l->next)
        rc_ext(stop_group_of(ctxl2ctxp(l)))->stop_group_has_safe_events = 0;
    for (SafeEvent* e = safe_event_list; e != nullptr; e = e->next)
        rc_ext(stop_group_of(e->ctx))->stop_group_has_safe_events = 1;
    // The count starts again from zero and each flag is cleared in the loop below, so the two
    // agree even when contexts have stopped or exited since the last run.
    safe_event_pid_count = 0;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        RunControlExtension* ext = rc_ext(ctx);
        ext->safe_event_stop_pending = 0;
        if (!must_stop(ctx))
            continue;
        // A context in the middle of a single step is waited for even when its own group has no
        // safe events.
        if (!ext->step_in_progress && !rc_ext(stop_group_of(ctx))->stop_group_has_safe_events)
            continue;
        const char* reason = nullptr;
        // Patience by ticks: at 0 and 1 the stop is simply requested, again on each run. From 2, a
        // context with a state name is given up on, with that name as the reason. One without a
        // name gets a warning at 10 and is given up on as a timeout at 20.
        if (stop_all_timer_cnt >= 20) {
            reason = "timeout";
        } else if (stop_all_timer_cnt >= 2) {
            if (ext->state_name != nullptr)
                reason = ext->state_name;
            if (stop_all_timer_cnt == 10)
                trace(LOG_ALWAYS, "Warning: waiting too long for context %s to %s", ctx->id,
                      ext->step_in_progress ? "finish single step" : "stop");
        }
        if (reason == nullptr) {
            // A single step ends in a stop by itself, so it is given until tick 10 to finish
            // before the context is stopped like the others.
            if (ext->step_in_progress && stop_all_timer_cnt < 10) {
                mark_stop_pending(ctx);
                continue;
            }
            if (context_stop(ctx) == 0) {
                mark_stop_pending(ctx);
                continue;
            }
            reason = errno_to_str(errno);
        }
        // The reason may be the state name that the give-up frees.
        std::string why(reason);
        give_up_stop(ctx, why.c_str());
    }
    // Nobody is left to wait for, so the next wait starts with full patience and a tick still in
    // the queue must not count against it.
    if (safe_event_pid_count == 0) {
        stop_all_timer_cnt = 0;
        if (stop_all_timer_posted) {
            cancel_event(stop_all_timer, nullptr, 0);
            stop_all_timer_posted = 0;
        }
    }
}

void run_safe_events(void*) {
    run_safe_events_posted--;
    if (run_safe_events_posted > 0)
        return;
    // No lock means no safe events either, since each holds the lock. The dispatcher then hands
    // over to the synchronisation pass as an event of its own.
    if (run_ctrl_lock_cnt == 0) {
        sync_run_state_event_posted++;
        post_event(sync_run_state_event, nullptr);
        return;
    }
    if (safe_event_list == nullptr)
        return;
    stop_all();
    bool ran = false;
    while (safe_event_list != nullptr) {
        SafeEvent* e = safe_event_list;
        // An earlier callback in this loop may have queued this event for a stop group that
        // stop_all did not cover. It needs a new run, which stops that group first; running it now
        // would break the promise that its contexts are stopped.
        if (!rc_ext(stop_group_of(e->ctx))->stop_group_has_safe_events) {
            if (run_safe_events_posted == 0)
                post_dispatcher_now();
            break;
        }
        // Some contexts have not stopped yet. The last of them to stop posts the dispatcher; the
        // timer covers those that never do.
        if (safe_event_pid_count > 0) {
            if (!stop_all_timer_posted) {
                stop_all_timer_posted = 1;
                post_event_with_delay(stop_all_timer, nullptr, kStopAllTick);
            }
            break;
        }
        // The event is unlinked before its callback runs, so a callback that queues another event
        // finds a consistent list and, when it is empty, starts a new one.
        safe_event_list = e->next;
        if (safe_event_list == nullptr)
            safe_event_last = nullptr;
        ran = true;
        if (e->done != nullptr) {
            safe_event_active = 1;
            // An error raised in the callback is trapped and traced. Otherwise it would skip the
            // lines below, the lock count would stay up and no context could be resumed again.
            int error = trap_run([&] { e->done(e->arg); });
            safe_event_active = 0;
            if (error != 0)
                trace(LOG_ALWAYS, "Unhandled exception in \"safe\" event dispatch: %d %s", error, errno_to_str(error));
        }
        // Gives back the lock taken by enqueue_safe_event. The context lock goes last, after the
        // callback and the unlock listeners have run.
        run_ctrl_lock_cnt--;
        if (run_ctrl_lock_cnt == 0)
            lock_dropped_to_zero();
        context_unlock(e->ctx);
        delete e;
    }
    // Waiting transactions run again once safe events have run; a pass that
    // only asked for stops would run them for nothing, and each such run
    // queues one more wait.
    if (ran)
        cache_notify(&safe_events_cache);
}

// ---- interception and release ----

void free_bp_ids(RunControlExtension* ext) {
    if (ext->bp_ids != nullptr) {
        for (unsigned i = 0; i < ext->bp_cnt; i++) loc_free(ext->bp_ids[i]);
        loc_free(ext->bp_ids);
    }
    ext->bp_ids = nullptr;
    ext->bp_cnt = 0;
    ext->bp_max = 0;
}

void add_bp_id(RunControlExtension* ext, const char* id) {
    // The same breakpoint can be reported more than once for one stop; its ID is kept once.
    for (unsigned i = 0; i < ext->bp_cnt; i++)
        if (std::strcmp(ext->bp_ids[i], id) == 0)
            return;
    // Room is needed for the new ID and for the closing null. With bp_max at 8, the seventh ID
    // fits (6 + 2 is not above 8) and the eighth grows the array to 16.
    if (ext->bp_cnt + 2 > ext->bp_max) {
        ext->bp_max += 8;
        ext->bp_ids = static_cast<char**>(loc_realloc(ext->bp_ids, ext->bp_max * sizeof(char*)));
    }
    ext->bp_ids[ext->bp_cnt++] = loc_strdup(id);
    ext->bp_ids[ext->bp_cnt] = nullptr;
}

void drop_step_error(RunControlExtension* ext) {
    release_error_report(ext->step_error);
    ext->step_error = nullptr;
}

// Ends the interception: flags, breakpoint IDs and the released listeners.
void release_context(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    ext->intercepted = 0;
    ext->step_prologue = 0;
    free_bp_ids(ext);
    for (size_t i = 0; i < listeners.size(); i++) {
        ListenerEntry l = listeners[i];
        if (l.listener->context_released != nullptr)
            l.listener->context_released(ctx, l.data);
    }
}

// Releases whole run-control groups, not single threads: resuming one intercepted thread clears
// the interception of every live intercepted member of its group. For a container it walks down
// the children, and a sibling whose group was already released returns at once. Nothing is started
// here; the dispatcher posted at the end leads to the pass that does it.
void resume_context_tree(Context* ctx) {
    if (!context_has_state(ctx)) {
        for (LINK* l = ctx->children.next; l != &ctx->children; l = l->next) {
            Context* c = cldl2ctxp(l);
            if (!c->exited)
                resume_context_tree(c);
        }
        return;
    }
    if (!rc_ext(ctx)->intercepted)
        return;
    Context* grp = rc_group_of(ctx);
    LINK released;
    list_init(&released);
    int cnt = 0;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (c->exited || !rc_ext(c)->intercepted || rc_group_of(c) != grp)
            continue;
        release_context(c);
        // The context is linked only after its listeners were called, since link is one shared
        // field that a nested release would also use.
        list_add_last(&rc_ext(c)->link, &released);
        cnt++;
    }
    if (cnt == 1)
        send_event_context_resumed(ext2ctx(VYR_CONTAINER_OF(released.next, RunControlExtension, link)));
    else if (cnt > 1)
        send_event_container_resumed(&released);
    while (!list_is_empty(&released)) list_remove(released.next);
    post_dispatcher();
}

// ---- the step machine ----

bool step_mode_is_plain(int mode) {
    return mode == RM_RESUME || mode == RM_REVERSE_RESUME || mode == RM_DETACH || mode == RM_TERMINATE;
}

const char kSymbols[] = "Symbols";

bool channel_offers(Channel* c, const char* service) {
    for (int i = 0; i < c->peer_service_cnt; i++)
        if (c->peer_service_list != nullptr && std::strcmp(c->peer_service_list[i], service) == 0)
            return true;
    return false;
}

// The channel an internal step reports to: the first with a symbol reader,
// else the last open one.
Channel* internal_step_channel() {
    Channel* last = nullptr;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        Channel* c = VYR_CONTAINER_OF(l, Channel, chanlink);
        // Channels that are still connecting or already closing cannot serve a step.
        if (is_channel_closed(c) || c->state != ChannelStateConnected)
            continue;
        if (channel_offers(c, kSymbols))
            return c;
        last = c;
    }
    return last;
}

void set_step_channel(RunControlExtension* ext, Channel* c) {
    if (c == nullptr)
        return;
    // The channel is locked before the step keeps a pointer to it. That does not keep it open, so
    // users of step_channel still check for closure.
    channel_lock_with_msg(c, kRunControlLock);
    ext->step_channel = c;
}

// Turns a failed resume into a stop that clients can see. The context is marked stopped by an
// exception whose text is the error, and pending_intercept makes the next pass stop its group and
// report it. The breakpoint marks are cleared because this stop was not caused by a breakpoint.
void resume_error(Context* ctx, int error) {
    trace(LOG_ALWAYS, "Cannot resume context %s: %s", ctx->id, errno_to_str(error));
    if (!context_has_state(ctx))
        return;
    RunControlExtension* ext = rc_ext(ctx);
    const int code = set_errno(error, ext->step_bp_info != nullptr ? "Cannot continue stepping" : "Cannot resume");
    ctx->signal = 0;
    ctx->stopped = 1;
    ctx->stopped_at_breakpoint = 0;
    ctx->hit_hw_breakpoints = nullptr;
    ctx->pending_intercept = 1;
    ctx->stopped_by_exception = 1;
    loc_free(ctx->exception_text);
    ctx->exception_text = loc_strdup(errno_to_str(code));
}

// The channel of a step has closed. A prologue skip serves the breakpoint
// stop it was started for, not the client that happened to own that
// channel: its thread is intercepted where it is, with the breakpoint still
// recorded, instead of running on past a stop no client would see.
void step_channel_lost(Context* ctx) {
    // The mode is read before the cancel, which ends the step it describes.
    const bool skip = rc_ext(ctx)->step_mode == RM_SKIP_PROLOGUE;
    cancel_step_mode(ctx);
    if (!skip || ctx->exited)
        return;
    ctx->pending_intercept = 1;
    // A stopped thread only needs another pass to be reported. A running one is asked to stop,
    // unless a single step is under way, which ends in a stop by itself.
    if (ctx->stopped) {
        post_dispatcher();
    } else if (!ctx->exiting && !rc_ext(ctx)->step_in_progress && context_stop(ctx) < 0) {
        trace(LOG_ALWAYS, "Cannot stop context %s: %s", ctx->id, errno_to_str(errno));
    }
}

// Pass 2 for one stopped context: what it is to do next.
void plan_stopped_context(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    // A breakpoint stop that asked for a prologue skip becomes an internal step of count 1. It is
    // not yet an interception, so clients see the thread stop only once the step is done.
    if (ext->step_mode == RM_RESUME && ext->step_prologue) {
        Channel* c = internal_step_channel();
        cancel_step_mode(ctx);
        drop_step_error(ext);
        set_step_channel(ext, c);
        ext->step_mode = RM_SKIP_PROLOGUE;
        ext->step_done = nullptr;
        ext->step_range_start = 0;
        ext->step_range_end = 0;
        ext->step_cnt = 1;
        ext->step_into_hidden = 0;
    }
    // Plain modes need no stepping decisions: the mode itself is what pass 3 hands to
    // context_resume.
    if (step_mode_is_plain(ext->step_mode)) {
        ext->step_continue_mode = ext->step_mode;
        return;
    }
    if (ext->step_channel != nullptr && is_channel_closed(ext->step_channel)) {
        step_channel_lost(ctx);
        return;
    }
    get_current_pc(ctx);
    cache_set_def_channel(ext->step_channel);
    // Runs the step machine until the thread has to run again or is to be intercepted. With
    // step_cnt 3, the first finished step leaves 2 and the second leaves 1, each starting the next
    // step from the same stop; the third leaves 0 and the thread is intercepted.
    for (;;) {
        int error = 0;
        if (update_step_machine_state(ctx) < 0) {
            // No end reason and no interception asked for: the step goes on, and pass 3 resumes
            // the thread in step_continue_mode.
            error = errno;
        } else if (ext->step_done == nullptr && !ctx->pending_intercept) {
            break;
        } else if (ext->step_done != nullptr && --ext->step_cnt > 0) {
            ext->step_stops = 0;
            ext->step_line_cnt = 0;
            ext->step_done = nullptr;
            continue;
        } else {
            ctx->pending_intercept = 1;
            if (update_step_inlined_frame_level(ctx) == 0) {
                rc_ext(rc_group_of(ctx))->group_intercept = 1;
                break;
            }
            error = errno;
        }
        // A cache miss is no failure. The default channel is reset first, because the raised error
        // leaves this function without reaching its last line, and the pass starts again when the
        // data has arrived.
        if (get_error_code(error) == ERR_CACHE_MISS) {
            cache_set_def_channel(nullptr);
            exception(error);
        }
        drop_step_error(ext);
        // The error is kept as the suspend reason, and the group flag makes pass 3 intercept the
        // thread together with its group.
        ext->step_error = get_error_report(error);
        cancel_step_mode(ctx);
        rc_ext(rc_group_of(ctx))->group_intercept = 1;
        break;
    }
    cache_set_def_channel(nullptr);
}

// One synchronisation pass, run as a cache transaction: until cache_exit it can be abandoned on a
// cache miss and started again from the top. Work before that point must therefore bear
// repetition, and events to clients are sent only after it.
void sync_run_state_cache_client(void*) {
    // Somebody took the lock after the pass was posted. Dropping it to zero posts the dispatcher
    // again, so no request is lost.
    if (run_ctrl_lock_cnt != 0) {
        cache_exit();
        sync_run_state_event_posted--;
        return;
    }
    stop_all_timer_cnt = 0;
    safe_event_pid_count = 0;
    // Pass 1: fresh PCs, group flags; containers detach or terminate now.
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        RunControlExtension* ext = rc_ext(ctx);
        ext->pc = 0;
        // Marks the PC as not yet read in this pass; pass 3 uses the mark to fetch it for contexts
        // about to be reported.
        ext->pc_error = ERR_OTHER;
        ext->safe_event_stop_pending = 0;
        if (context_has_state(ctx)) {
            rc_ext(rc_group_of(ctx))->group_intercept = 0;
        } else if (ext->step_mode == RM_DETACH || ext->step_mode == RM_TERMINATE) {
            const int mode = ext->step_mode;
            // The mode is cleared first so that the request is carried out once. On a cache miss
            // it is put back, or the repeated pass would forget the request.
            ext->step_mode = 0;
            if (context_resume(ctx, mode, 1, 0, 0) < 0) {
                const int error = errno;
                if (get_error_code(error) == ERR_CACHE_MISS) {
                    ext->step_mode = mode;
                    exception(error);
                }
                trace(LOG_ALWAYS, "Cannot resume context %s: %s", ctx->id, errno_to_str(error));
            }
        }
    }
    // Pass 2: which run-control groups are intercepted, and what stopped contexts do next.
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (ctx->exited)
            continue;
        RunControlExtension* ext = rc_ext(ctx);
        // One intercepted member is enough to hold the whole run-control group. This is settled
        // for all contexts before pass 3 resumes any, since the member that forces it can come
        // later in the list.
        if (ctx->pending_intercept || ext->intercepted) {
            rc_ext(rc_group_of(ctx))->group_intercept = 1;
        } else if (ctx->stopped) {
            plan_stopped_context(ctx);
        }
    }
    // Pass 3: stop what is to be intercepted, resume the rest.
    bool failed = false;
    LINK to_resume;
    list_init(&to_resume);
    // The loop ends as soon as the lock is taken or a resume fails, since what pass 2 planned may
    // no longer hold.
    for (LINK* l = context_root.next; l != &context_root && run_ctrl_lock_cnt == 0 && !failed; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (!context_has_state(ctx) || ctx->exited)
            continue;
        RunControlExtension* ext = rc_ext(ctx);
        if (ext->intercepted)
            continue;
        if (rc_ext(rc_group_of(ctx))->group_intercept) {
            ctx->pending_intercept = 1;
            if (!ctx->stopped && !ctx->exiting) {
                // A thread in a single step is not asked to stop but is still counted, so its stop
                // brings the dispatcher back.
                if (!ext->step_in_progress && context_stop(ctx) < 0) {
                    trace(LOG_ALWAYS, "Cannot stop context %s: %s", ctx->id, errno_to_str(errno));
                } else {
                    mark_stop_pending(ctx);
                }
            }
        } else if (ctx->stopped && !ctx->pending_intercept && ext->ctx_lock_cnt == 0) {
            // A context lock keeps just this context from being resumed here; run_ctrl_ctx_unlock
            // posts a new pass when it is gone.
            if (check_step_breakpoint_status(ctx) < 0) {
                resume_error(ctx, errno);
                failed = true;
            } else if (ext->step_continue_mode == RM_RESUME) {
                // Threads that run along with a reverse request must go backwards too, so the
                // group's reverse_run flag turns a plain resume into a reverse one.
                const int mode = rc_ext(rc_group_of(ctx))->reverse_run ? static_cast<int>(RM_REVERSE_RESUME)
                                                                       : static_cast<int>(RM_RESUME);
                if (context_resume(ctx, mode, 1, 0, 0) < 0) {
                    resume_error(ctx, errno);
                    failed = true;
                }
            } else {
                // Steps and other modes wait until the whole list has been walked, so a failure or
                // a new lock found on the way keeps them from starting.
                list_add_last(&ext->link, &to_resume);
            }
        }
        if (ctx->stopped && ctx->pending_intercept && ext->pc_error == ERR_OTHER)
            get_current_pc(ctx);
    }
    while (!list_is_empty(&to_resume)) {
        RunControlExtension* ext = VYR_CONTAINER_OF(to_resume.next, RunControlExtension, link);
        // Entries are unlinked even when they will not be resumed, because link is needed again
        // for the reports below.
        list_remove(&ext->link);
        if (failed || run_ctrl_lock_cnt != 0)
            continue;
        Context* ctx = ext2ctx(ext);
        if (context_resume(ctx, ext->step_continue_mode, 1, ext->step_range_start, ext->step_range_end) < 0) {
            resume_error(ctx, errno);
            failed = true;
        }
    }
    // The failed context is now marked for interception, and a new pass will stop its group. If
    // stops are already awaited, the last of them posts that pass instead.
    if (failed && safe_event_pid_count == 0 && run_ctrl_lock_cnt == 0)
        post_dispatcher_now();
    cache_exit();
    sync_run_state_event_posted--;
    // Reports go out only when no further pass is due and the lock is free; pending_intercept
    // stays set, so a later pass sends them.
    if (run_safe_events_posted > 0 || sync_run_state_event_posted > 0 || run_ctrl_lock_cnt > 0)
        return;

    // Reporting.
    LINK user;
    LINK other;
    list_init(&user);
    list_init(&other);
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (ctx->exited || !ctx->stopped || !ctx->pending_intercept || !context_has_state(ctx))
            continue;
        RunControlExtension* ext = rc_ext(ctx);
        // Whatever step was under way ends with the interception, before the reason is worked out.
        cancel_step_mode(ctx);
        ext->intercepted = 1;
        ctx->pending_intercept = 0;
        const char* reason = get_suspend_reason(ctx);
        // Threads stopped for a reason of their own are reported one by one. Those stopped by user
        // request share one container event, with the first in the list as its main context.
        list_add_last(&ext->link, std::strcmp(reason, REASON_USER_REQUEST) == 0 ? &user : &other);
    }
    // Listeners get a plain copy of the contexts, since one that resumes a thread reuses the link
    // fields the two lists are made of.
    std::vector<Context*> reported;
    for (LINK* l = other.next; l != &other; l = l->next) {
        Context* ctx = ext2ctx(VYR_CONTAINER_OF(l, RunControlExtension, link));
        send_event_context_suspended(ctx);
        reported.push_back(ctx);
    }
    if (!list_is_empty(&user)) {
        if (user.next->next == &user) {
            send_event_context_suspended(ext2ctx(VYR_CONTAINER_OF(user.next, RunControlExtension, link)));
        } else {
            send_event_container_suspended(ext2ctx(VYR_CONTAINER_OF(user.next, RunControlExtension, link)), &user);
        }
        for (LINK* l = user.next; l != &user; l = l->next)
            reported.push_back(ext2ctx(VYR_CONTAINER_OF(l, RunControlExtension, link)));
    }
    // The lists are taken apart before the listeners may start new passes.
    while (!list_is_empty(&other)) list_remove(other.next);
    while (!list_is_empty(&user)) list_remove(user.next);
    for (Context* ctx : reported) {
        for (size_t i = 0; i < listeners.size(); i++) {
            ListenerEntry e = listeners[i];
            if (e.listener->context_intercepted != nullptr)
                e.listener->context_intercepted(ctx, e.data);
        }
    }
}

void sync_run_state_event(void*) { cache_enter(sync_run_state_cache_client, nullptr, nullptr, 0); }

// ---- terminate and detach ----

void terminate_context_tree(Context* ctx) {
    if (ctx->exited)
        return;
    RunControlExtension* ext = rc_ext(ctx);
    if (context_can_resume(ctx, RM_TERMINATE)) {
        cancel_step_mode(ctx);
        ctx->pending_intercept = 0;
        ext->step_mode = RM_TERMINATE;
        resume_context_tree(ctx);
    } else if (ext->intercepted) {
        cancel_step_mode(ctx);
        ctx->pending_intercept = 0;
        ext->step_mode = RM_RESUME;
        resume_context_tree(ctx);
    } else {
        for (LINK* l = ctx->children.next; l != &ctx->children; l = l->next) {
            Context* c = cldl2ctxp(l);
            if (!c->exited)
                terminate_context_tree(c);
        }
    }
}

// Same descent as for termination, but an intercepted context that cannot be detached is left as
// it is.
void detach_context_tree(Context* ctx) {
    if (ctx->exited)
        return;
    if (context_can_resume(ctx, RM_DETACH)) {
        cancel_step_mode(ctx);
        ctx->pending_intercept = 0;
        rc_ext(ctx)->step_mode = RM_DETACH;
        resume_context_tree(ctx);
    } else {
        for (LINK* l = ctx->children.next; l != &ctx->children; l = l->next) {
            Context* c = cldl2ctxp(l);
            if (!c->exited)
                detach_context_tree(c);
        }
    }
}

void event_terminate(void* arg) {
    Context* ctx = static_cast<Context*>(arg);
    terminate_context_tree(ctx);
    context_unlock(ctx);
}

void event_detach(void* arg) {
    Context* ctx = static_cast<Context*>(arg);
    detach_context_tree(ctx);
    context_unlock(ctx);
}

int queue_tree_event(Context* ctx, SafeEventCallBack done) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    // This lock belongs to the callback, which gives it back when it is done. The queue takes and
    // releases one of its own.
    context_lock(ctx);
    enqueue_safe_event(ctx, done, ctx);
    return 0;
}

// ---- context listener ----

// While the lock is held every running context is brought to a stop.
void stop_while_locked(Context* ctx) {
    if (run_ctrl_lock_cnt == 0 || !context_has_state(ctx) || ctx->stopped || ctx->exiting || ctx->exited)
        return;
    RunControlExtension* ext = rc_ext(ctx);
    if (!ext->step_in_progress && context_stop(ctx) < 0)
        return;
    mark_stop_pending(ctx);
}

void rc_context_created(Context* ctx, void*) {
    send_event_context_added(ctx);
    stop_while_locked(ctx);
}

void rc_context_changed(Context* ctx, void*) {
    send_event_context_changed(ctx);
    stop_while_locked(ctx);
}

// A context can start without a request from this engine. If clients were told it is suspended,
// its group is released so that they see it resumed.
void rc_context_started(Context* ctx, void*) {
    if (rc_ext(ctx)->intercepted)
        resume_context_tree(ctx);
    stop_while_locked(ctx);
}

// Bookkeeping for each stop, in an order that matters: the step flag is cleared first, breakpoints
// are evaluated before the stop is counted, and the dispatcher is posted last, so the pass it
// leads to sees the result.
void rc_context_stopped(Context* ctx, void*) {
    RunControlExtension* ext = rc_ext(ctx);
    ext->step_in_progress = 0;
    ext->cannot_stop = 0;
    // A plain resume leaves no step to account for, so its old end reason and error go. In any
    // other mode the stop counts towards the step.
    if (ext->step_mode == RM_RESUME) {
        drop_step_error(ext);
        ext->step_done = nullptr;
    } else {
        ext->step_stops++;
    }
    send_context_proxy_clear(ctx);
    if (ctx->stopped_at_breakpoint || ctx->hit_hw_breakpoints != nullptr)
        evaluate_breakpoint(ctx);
    safe_event_stop_done(ctx);
    if (ctx->stopped_by_exception)
        send_event_context_exception(ctx);
    post_dispatcher();
}

void rc_context_exited(Context* ctx, void*) {
    RunControlExtension* ext = rc_ext(ctx);
    ext->step_in_progress = 0;
    cancel_step_mode(ctx);
    if (ext->intercepted)
        release_context(ctx);
    send_event_context_removed(ctx);
    // An exited context will never report a stop; without this the safe events would wait for it
    // until the timer ran out.
    safe_event_stop_done(ctx);
}

// Frees what the extension record owns. The record is part of the context's memory, so only its
// pointers need care.
void rc_context_disposed(Context* ctx, void*) {
    RunControlExtension* ext = rc_ext(ctx);
    cancel_step_mode(ctx);
    drop_step_error(ext);
    loc_free(ext->state_name);
    ext->state_name = nullptr;
    free_bp_ids(ext);
}

// The entries are matched by position: created, exited, stopped, started, changed, disposed.
ContextEventListener rc_listener = {rc_context_created, rc_context_exited,  rc_context_stopped,
                                    rc_context_started, rc_context_changed, rc_context_disposed};

void rc_channel_closed(Channel* c) {
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (rc_ext(ctx)->step_channel == c)
            step_channel_lost(ctx);
    }
}

} // namespace

// ---- safe events and locks ----

void post_safe_event(Context* ctx, SafeEventCallBack done, void* arg) { enqueue_safe_event(ctx, done, arg); }

int is_safe_event() { return safe_event_active; }

// For use in a cache transaction. The first running member of the stop group leads to a safe event
// without a callback, which stops the group, and the transaction waits on the cache that
// run_safe_events notifies. When it runs again and finds nothing to stop, it gets past this call.
void check_all_stopped(Context* ctx) {
    Context* grp = stop_group_of(ctx);
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (stop_group_of(c) != grp || !must_stop(c))
            continue;
        enqueue_safe_event(ctx, nullptr, nullptr);
        cache_wait(&safe_events_cache);
    }
}

void wait_safe_events_done() {
    if (safe_event_list != nullptr)
        cache_wait(&safe_events_cache);
}

// Contexts that are exiting or that could not be stopped count as stopped here, as they do for the
// safe events.
int is_all_stopped(Context* ctx) {
    Context* grp = stop_group_of(ctx);
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (stop_group_of(c) == grp && must_stop(c))
            return 0;
    }
    return 1;
}

// The flag is set before the resume so that stop requests let the step finish. The stop or exit
// that ends the step clears it; a failed resume has neither, so it is cleared here.
int safe_context_single_step(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    ext->step_in_progress = 1;
    const int r = context_resume(ctx, RM_STEP_INTO, 1, 0, 0);
    if (r < 0)
        ext->step_in_progress = 0;
    return r;
}

void run_ctrl_lock() {
    if (run_ctrl_lock_cnt++ == 0)
        notify_locked();
}

// An unlock without a matching lock is ignored, so the count cannot go negative.
void run_ctrl_unlock() {
    if (run_ctrl_lock_cnt <= 0)
        return;
    if (--run_ctrl_lock_cnt == 0)
        lock_dropped_to_zero();
}

void run_ctrl_ctx_lock(Context* ctx) { rc_ext(ctx)->ctx_lock_cnt++; }

void run_ctrl_ctx_unlock(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (ext->ctx_lock_cnt <= 0)
        return;
    if (--ext->ctx_lock_cnt == 0)
        post_dispatcher_now();
}

// Idle means no work queued, no event on its way and no lock held, including the locks on single
// contexts.
int is_run_ctrl_idle() {
    if (safe_event_list != nullptr || run_ctrl_lock_cnt != 0 || run_safe_events_posted != 0 ||
        sync_run_state_event_posted != 0)
        return 0;
    for (LINK* l = context_root.next; l != &context_root; l = l->next)
        if (rc_ext(ctxl2ctxp(l))->ctx_lock_cnt != 0)
            return 0;
    return 1;
}

// ---- the engine ----

void add_run_control_event_listener(RunControlEventListener* listener, void* client_data) {
    listeners.push_back({listener, client_data});
}

void add_run_control_lock_listener(RunControlLockListener* listener, void* client_data) {
    lock_listeners.push_back({listener, client_data});
}

void rem_run_control_event_listener(RunControlEventListener* listener) {
    for (size_t i = 0; i < listeners.size(); i++) {
        // Removes the first matching entry only; a listener registered twice needs two calls.
        if (listeners[i].listener == listener) {
            listeners.erase(listeners.begin() + static_cast<long>(i));
            return;
        }
    }
}

namespace {

// Asks for interception; the event to clients comes from a later pass. For a container each live
// child is tried even after one fails, and the result is -1 if any did.
int suspend_tree(Context* ctx, Context* trigger, const char* bp_id, int skip_prologue) {
    if (ctx->exited)
        return 0;
    if (!context_has_state(ctx)) {
        int result = 0;
        for (LINK* l = ctx->children.next; l != &ctx->children; l = l->next) {
            Context* c = cldl2ctxp(l);
            if (c->exited)
                continue;
            if (suspend_tree(c, trigger, bp_id, skip_prologue) < 0)
                result = -1;
        }
        return result;
    }
    RunControlExtension* ext = rc_ext(ctx);
    // The ID goes only to the thread that hit the breakpoint. Others stopped along with it get a
    // different suspend reason, since any recorded ID makes get_suspend_reason answer with the
    // breakpoint reason.
    if (!ext->intercepted && bp_id != nullptr && ctx == trigger)
        add_bp_id(ext, bp_id);
    if (ctx->stopped) {
        if (ext->intercepted)
            return 0;
        // With a prologue skip the thread is not marked for interception yet; plan_stopped_context
        // starts the step, and its end does that.
        if (skip_prologue)
            ext->step_prologue = 1;
        else
            ctx->pending_intercept = 1;
        post_dispatcher();
        return 0;
    }
    if (ctx->exiting)
        return 0;
    if (skip_prologue)
        ext->step_prologue = 1;
    else
        ctx->pending_intercept = 1;
    // The single step ends in a stop, and the flags set above are then acted on.
    if (ext->step_in_progress)
        return 0;
    return context_stop(ctx);
}

} // namespace

int suspend_debug_context(Context* ctx) { return engine_started() ? suspend_tree(ctx, nullptr, nullptr, 0) : 0; }

int suspend_by_breakpoint(Context* ctx, Context* trigger, const char* bp_id, int skip_prologue) {
    if (!engine_started())
        return 0;
    return suspend_tree(ctx, trigger, bp_id, skip_prologue);
}

int continue_debug_context(Context* ctx, Channel* channel, int mode, int count, uint64_t range_start,
                           uint64_t range_end) {
    // The direction is kept for the whole group, since its other threads run along when one is
    // resumed. The listed modes set it and any other mode clears it.
    Context* grp = rc_group_of(ctx);
    switch (mode) {
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 17:
        rc_ext(grp)->reverse_run = 1;
        break;
    default:
        rc_ext(grp)->reverse_run = 0;
        break;
    }
    RunControlExtension* ext = rc_ext(ctx);
    if (context_has_state(ctx)) {
        // The old step is cancelled before the new channel is recorded, so it is the old channel
        // that the cancel deals with.
        cancel_step_mode(ctx);
        drop_step_error(ext);
        if (!step_mode_is_plain(mode) && channel != nullptr)
            set_step_channel(ext, channel);
        ext->step_done = nullptr;
        ext->step_mode = mode;
        ext->step_cnt = count;
        ext->step_into_hidden = 0;
        ext->step_range_start = range_start;
        ext->step_range_end = range_end;
    }
    // The step has been recorded by now, so a refusal must cancel it again, or a later pass would
    // act on it. An exited context is refused first, then a running thread, then a count below 1;
    // a container is not checked for running.
    int error = 0;
    if (ctx->exited)
        error = ERR_ALREADY_EXITED;
    else if (context_has_state(ctx) && !ext->intercepted)
        error = ERR_ALREADY_RUNNING;
    else if (count < 1)
        error = EINVAL;
    if (error != 0) {
        cancel_step_mode(ctx);
        errno = error;
        return -1;
    }
    resume_context_tree(ctx);
    return 0;
}

int terminate_debug_context(Context* ctx) { return queue_tree_event(ctx, event_terminate); }

int detach_debug_context(Context* ctx) {
    // A thread cannot leave the debugger on its own; saying yes and doing
    // nothing would leave the client believing it was detached.
    if (ctx != nullptr && !ctx->exited && context_has_state(ctx)) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    return queue_tree_event(ctx, event_detach);
}

int is_intercepted(Context* ctx) { return engine_started() ? rc_ext(ctx)->intercepted : 0; }

// The array stays owned by the context and ends with a null. It is valid only until the context is
// released or another ID is added.
char** get_context_breakpoint_ids(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (!ext->intercepted || ext->bp_cnt == 0)
        return nullptr;
    return ext->bp_ids;
}

int get_stepping_mode(Context* ctx) { return rc_ext(ctx)->step_mode; }

void set_context_state_name(Context* ctx, const char* name) {
    if (!engine_started())
        return;
    RunControlExtension* ext = rc_ext(ctx);
    if (name == nullptr && ext->state_name == nullptr)
        return;
    if (name != nullptr && ext->state_name != nullptr && std::strcmp(name, ext->state_name) == 0)
        return;
    loc_free(ext->state_name);
    ext->state_name = name != nullptr ? loc_strdup(name) : nullptr;
    // While the context is intercepted clients see the suspend reason as its state, so a new name
    // changes nothing for them.
    if (!ext->intercepted)
        send_event_context_state_changed(ctx);
}

const char* get_context_state_name(Context* ctx) {
    if (!engine_started())
        return "Running";
    RunControlExtension* ext = rc_ext(ctx);
    if (ext->intercepted)
        return get_suspend_reason(ctx);
    if (ext->state_name != nullptr)
        return ext->state_name;
    return "Running";
}

// ---- shared with the service ----

const char* get_suspend_reason(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (ext->bp_cnt > 0)
        return REASON_BREAKPOINT;
    if (ctx->exception_text != nullptr)
        return ctx->exception_text;
    if (ext->step_error != nullptr) {
        ErrorReport* r = ext->step_error;
        return format_error_report_message(r->format, r->params, r->param_cnt);
    }
    if (ext->step_done != nullptr)
        return ext->step_done;
    const char* r = context_suspend_reason(ctx);
    return r != nullptr ? r : REASON_USER_REQUEST;
}

void get_current_pc(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    ext->pc = 0;
    ext->pc_error = 0;
    RegisterDefinition* def = get_PC_definition(ctx);
    if (def == nullptr) {
        ext->pc_error = set_errno(ERR_OTHER, "Program counter register not found");
        return;
    }
    // Registers of a running thread are read only where the context declares that this is
    // possible.
    if (context_has_state(ctx) && !ctx->stopped && (ctx->register_access & REG_ACCESS_RD_RUNNING) == 0) {
        ext->pc_error = ERR_IS_RUNNING;
        return;
    }
    uint8_t buf[16] = {};
    const size_t size = def->size < sizeof(buf) ? def->size : sizeof(buf);
    if (context_read_reg(ctx, def, 0, static_cast<unsigned>(size), buf) < 0) {
        ext->pc_error = errno;
        return;
    }
    uint64_t pc = 0;
    // Builds the value from the least significant byte up, using at most eight bytes. For a
    // four-byte big-endian register holding 12 34 56 78, i = 0 takes byte 3 (78) and i = 3 takes
    // byte 0 (12), which gives 0x12345678.
    for (size_t i = 0; i < size && i < 8; i++) {
        const size_t byte = def->big_endian ? size - 1 - i : i;
        pc |= static_cast<uint64_t>(buf[byte]) << (8 * i);
    }
    ext->pc = pc;
}

// Bit n of the result stands for mode n. For a thread, modes the engine builds on others are
// added: bit 2 brings in bits 1, 3, 4, 5, 12 and 13, and bit 8 brings in 7, 9, 10, 11, 14 and 15.
// A container keeps bits 0 and 6 at most.
unsigned get_can_resume_mask(Context* ctx) {
    unsigned mask = 0;
    for (int mode = 0; mode <= RM_UNTIL_ACTIVE_REVERSE; mode++)
        if (context_can_resume(ctx, mode))
            mask |= 1u << mode;
    if (context_has_state(ctx)) {
        if (mask & (1u << 2))
            mask |= 0x303a;
        if (mask & (1u << 8))
            mask |= 0xce80;
    } else {
        mask &= 0x41;
    }
    return mask;
}

void ini_run_ctrl_engine(VYRBroadcastGroup* bcg) {
    broadcast_group = bcg;
    add_context_event_listener(&rc_listener, nullptr);
    add_channel_close_listener(rc_channel_closed);
    // From here on engine_started answers yes and rc_ext can find the records, so this must be
    // done before contexts are created.
    run_ctrl_ext_offset = context_extension_of<RunControlExtension>();
}
