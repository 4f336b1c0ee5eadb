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
    LINK link_active;                   // in the list of active components
};

void shutdown_set_normal(ShutdownInfo* info);
void shutdown_set_stopped(ShutdownInfo* info);
// Returns 1 without effect when a shutdown was already started, else 0.
int shutdown_start(void (*done)(void* arg), void* arg);
