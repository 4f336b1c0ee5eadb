// The watch of the dispatch thread's waits for the rest of a long message
// (read while it arrives only where the input spool cannot be had):
// a thread of its own that shuts the socket's receiving side when no byte
// comes for too long, which ends the wait instead of freezing the program.
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "framework/channel_tcp_internal.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

// ---- The long-message stall watch ----
//
// While a long message is read the dispatch thread blocks until the worker's
// receive completes. A thread of its own watches that wait: when no byte
// comes for too long it shuts the socket's receiving side, which ends the
// receive (and with it the message) instead of freezing the whole program.

struct StallWatch {
    pthread_mutex_t lock;
    pthread_cond_t cond;      // on the monotonic clock
    int fd;                   // the socket watched while armed
    bool armed;               // a wait is watched
    bool fired;               // the wait outlasted its deadline and the socket was shut
    struct timespec deadline; // monotonic
};

namespace {

StallWatch* stall_watch = nullptr;
pid_t stall_watch_pid = 0; // the process whose thread serves stall_watch

void* stall_watch_main(void* arg) {
    StallWatch* w = static_cast<StallWatch*>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        if (!w->armed) {
            pthread_cond_wait(&w->cond, &w->lock);
            continue;
        }
        pthread_cond_timedwait(&w->cond, &w->lock, &w->deadline);
        if (!w->armed)
            continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (time_cmp(&now, &w->deadline) < 0)
            continue;
        // The socket stays open: the dispatch thread is blocked in the wait
        // and closes nothing until it is disarmed.
        shutdown(w->fd, SHUT_RD);
        w->fired = true;
        w->armed = false;
    }
    return nullptr;
}

} // namespace

// The watch of this process, started on first use; null when no thread can
// be started (the wait is then unbounded, as it would be without the watch).
StallWatch* get_stall_watch() {
    // A daemon's fork leaves the thread behind in the parent.
    if (stall_watch != nullptr && stall_watch_pid == getpid())
        return stall_watch;
    auto* w = static_cast<StallWatch*>(loc_alloc_zero(sizeof(StallWatch)));
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&w->lock, nullptr) == 0 && pthread_cond_init(&w->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    pthread_t thread;
    if (ok && pthread_create(&thread, &pthread_create_attr, stall_watch_main, w) == 0) {
        pthread_detach(thread);
        stall_watch = w;
        stall_watch_pid = getpid();
        return w;
    }
    trace(LOG_ALWAYS, "Cannot start the watch of long messages: waits for them are not bounded");
    loc_free(w);
    return nullptr;
}

void stall_watch_arm(StallWatch* w, int fd, uint64_t us) {
    pthread_mutex_lock(&w->lock);
    w->fd = fd;
    w->fired = false;
    clock_gettime(CLOCK_MONOTONIC, &w->deadline);
    time_add_usec(&w->deadline, us);
    w->armed = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

// True when the watched wait outlasted its deadline.
bool stall_watch_disarm(StallWatch* w) {
    pthread_mutex_lock(&w->lock);
    w->armed = false;
    bool fired = w->fired;
    w->fired = false;
    pthread_mutex_unlock(&w->lock);
    return fired;
}
