// Internal view of the event loop for its tests, benchmarks and the framework
// modules that hand work to other threads: counters that show where the loop
// locks, waits and allocates, a post with an absolute run time so that equal
// run times can be produced on purpose, deferred wake-ups, and whether work
// waits behind the running event.
#pragma once

#include <cstdint>
#include <ctime>

#include "framework/events.h"

// Running totals since the process started; each field only grows.
struct EventsStats {
    uint64_t lock_count;           // times event_lock was taken, by any thread
    uint64_t heap_nodes_allocated; // event nodes taken from the heap because a free list was empty
    uint64_t heap_nodes_freed;     // heap event nodes freed after dispatch or cancel
    uint64_t idle_waits;           // waits of the dispatch thread with both queues empty
    uint64_t timed_waits;          // waits of the dispatch thread for the first timer
    uint64_t cancel_waits;         // waiting cancels that began blocking for a post
};

// Any thread: copies the counters.
void events_get_stats(EventsStats* stats);

// Any thread: as post_event_with_delay, but the event is due at the given
// monotonic-clock time instead of now plus a delay.
void events_post_at(EventCallBack handler, void* arg, const struct timespec* runtime);

// Another thread, with a lock of its own held: posts like post_event but
// leaves waking the dispatch thread to the caller, who calls
// events_wake_dispatch when this returns true, once it let go of its lock.
// The woken thread then finds no lock of the poster's still taken.
[[nodiscard]] bool events_post_deferring_wake(EventCallBack handler, void* arg);
void events_wake_dispatch();

// A descriptor the dispatch thread waits on itself, in the loop's own wait,
// instead of a worker blocking in it: once armed and readable (or hung up, or
// failed), `handler(arg)` is posted once. Plain data owned by the caller;
// `added` and `armed` belong to the loop.
struct EventFdWatch {
    int fd;
    EventCallBack handler;
    void* arg;
    bool added; // the loop's wait knows the descriptor
    bool armed; // readiness is awaited
};

// Dispatch thread: arms `w` (nothing when armed); false with errno when the
// descriptor cannot be waited on.
bool events_watch_read(EventFdWatch* w);
// Dispatch thread: disarms `w`, drops a posted but not yet run handler, and
// forgets the descriptor (before it is closed).
void events_unwatch(EventFdWatch* w);

// Dispatch thread: true when more work waits than the event now running:
// events queued behind it, or posts of other threads made since the loop
// last took them in (they may be timers not yet due). Timers of the dispatch
// thread's own that are not yet due do not count.
bool events_have_queued();
