// Orderly shutdown: components that own threads or connections keep a record
// here; a shutdown notifies every running one, waits until all have stopped,
// then stops the event loop and calls the completion handler.
#pragma once

#include "framework/link.h"

enum ShutdownState {
    SHUTDOWN_STATE_STOPPED = 0,
    SHUTDOWN_STATE_NORMAL = 1,
    SHUTDOWN_STATE_PENDING = 2,
};

struct ShutdownInfo {
    void (*notify)(ShutdownInfo* info); // called when a shutdown reaches the component
    void* client_data;
    ShutdownState state;
    LINK link_active; // in the list of active components
};

// All three run on the dispatch thread; a record is static in its component
// and starts zero-filled (STOPPED).

// The component has started work: a stopped record joins the tail of the
// active list, a pending one (it started again after being notified) becomes
// NORMAL and is notified again by the next notification.
void shutdown_set_normal(ShutdownInfo* info);
// The component has stopped: the record leaves the active list. During a
// shutdown this queues the next notification, which completes the shutdown
// once the list is empty. A stopped record is left as it is.
void shutdown_set_stopped(ShutdownInfo* info);
// Starts the shutdown: an event notifies every NORMAL component (it becomes
// PENDING); when none is left, the loop stops after that event and
// done(arg) is called. Returns 1 without effect when a shutdown was already
// started, else 0. `done` is required.
int shutdown_start(void (*done)(void* arg), void* arg);
