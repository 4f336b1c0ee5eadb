// The event loop: one dispatch thread runs every handler, timer and completion
// of the program; other threads only post events to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

typedef void (*EventCallBack)(void* arg);

// Wall-clock milliseconds, rewritten every 50 ms by the clock request of the
// asynchronous requests; only unsigned differences of it are meaningful.
extern std::atomic<uint32_t> events_timer_ms;

// Once, on the thread that will run the loop, before any other thread exists.
void ini_events_queue();

// Any thread: queue handler(arg) to run as soon as possible.
void post_event(EventCallBack handler, void* arg);
// Any thread: queue handler(arg) to run no earlier than `delay` microseconds from now.
void post_event_with_delay(EventCallBack handler, void* arg, uint64_t delay);
// Dispatch thread: remove the first queued event with this handler and argument.
// With `wait`, an event not queued yet is expected from another thread: block
// until it is posted and swallow it. Returns 1 when an event was removed.
int cancel_event(EventCallBack handler, void* arg, int wait);
// Non-zero on the dispatch thread.
int is_dispatch_thread();

// Makes the caller the dispatch thread and runs events until the loop is stopped.
// A handler must not let an exception out: the process terminates if one does.
void run_event_loop();
// Dispatch thread: stop the loop after the event now running.
void cancel_event_loop();
// Any thread: finish the events already queued, then stop the loop (once per process).
void exit_event_loop();

// -1, 0 or 1 comparing two times.
int time_cmp(const struct timespec* a, const struct timespec* b);
// Adds microseconds to a time, carrying nanoseconds.
void time_add_usec(struct timespec* t, uint64_t usec);
