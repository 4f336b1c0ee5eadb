// Orderly shutdown: notifies every running component once a shutdown starts
// and stops the event loop when the last of them has reported that it stopped.
#include "framework/shutdown.h"

#include <vector>

#include "framework/config.h"
#include "framework/events.h"
#include "framework/trace.h"

// Components in state NORMAL or PENDING, in the order they started.
static LINK shutdown_active = {&shutdown_active, &shutdown_active};
// Completion handler and its argument; a null handler: no shutdown started.
static void (*shutdown_done)(void* arg) = nullptr;
static void* shutdown_done_arg = nullptr;
// Non-zero while the notification event is queued.
static int shutdown_posted = 0;
// Non-zero once the completion handler has been called; later stops of
// components that started again must not complete the shutdown a second time.
static int shutdown_complete = 0;

static ShutdownInfo* shutdown_info(LINK* link) { return VYR_CONTAINER_OF(link, ShutdownInfo, link_active); }

static void shutdown_notify_event(void*) {
    shutdown_posted = 0;
    if (list_is_empty(&shutdown_active)) {
        trace(LOG_SHUTDOWN, "shutdown complete");
        shutdown_complete = 1;
        cancel_event_loop();
        shutdown_done(shutdown_done_arg);
        return;
    }
    // A notify operation may stop its own or another component, or start one,
    // so the records to visit are taken before any of them is called.
    std::vector<ShutdownInfo*> records;
    for (LINK* l = shutdown_active.next; l != &shutdown_active; l = l->next) records.push_back(shutdown_info(l));
    for (ShutdownInfo* info : records) {
        // Stopped by an earlier notify of this round: no longer in the list.
        if (info->state == SHUTDOWN_STATE_STOPPED)
            continue;
        trace(LOG_SHUTDOWN, "shutdown notify %p %d", static_cast<void*>(info), static_cast<int>(info->state));
        if (info->state != SHUTDOWN_STATE_NORMAL)
            continue;
        info->state = SHUTDOWN_STATE_PENDING;
        info->notify(info);
    }
}

static void shutdown_post_notification() {
    if (shutdown_posted)
        return;
    shutdown_posted = 1;
    post_event(shutdown_notify_event, nullptr);
}

void shutdown_set_normal(ShutdownInfo* info) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(info != nullptr);
    trace(LOG_SHUTDOWN, "shutdown_set_normal %p", static_cast<void*>(info));
    if (info->state == SHUTDOWN_STATE_STOPPED)
        list_add_last(&info->link_active, &shutdown_active);
    info->state = SHUTDOWN_STATE_NORMAL;
}

void shutdown_set_stopped(ShutdownInfo* info) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(info != nullptr);
    trace(LOG_SHUTDOWN, "shutdown_set_stopped %p", static_cast<void*>(info));
    if (info->state == SHUTDOWN_STATE_STOPPED)
        return;
    list_remove(&info->link_active);
    info->state = SHUTDOWN_STATE_STOPPED;
    if (shutdown_done != nullptr && !shutdown_complete)
        shutdown_post_notification();
}

int shutdown_start(void (*done)(void* arg), void* arg) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(done != nullptr);
    trace(LOG_SHUTDOWN, "shutdown start");
    if (shutdown_done != nullptr)
        return 1;
    VYR_ASSERT(!shutdown_posted);
    shutdown_done = done;
    shutdown_done_arg = arg;
    shutdown_post_notification();
    return 0;
}
