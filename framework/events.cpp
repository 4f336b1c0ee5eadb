// The event loop: a lock-free FIFO of ready events owned by the dispatch
// thread, and a locked, time-sorted queue through which timers and every post
// from another thread pass before the dispatch thread merges them in.
#include "framework/events.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "framework/config.h"
#include "framework/errors.h"
#include "framework/events_internal.h"
#include "framework/myalloc.h"
#include "framework/trace.h"

std::atomic<uint32_t> events_timer_ms{0};

namespace {

struct event_node {
    event_node* next;        // next node of the queue or free list it is in
    struct timespec runtime; // monotonic due time; zero for an immediate post of the dispatch thread
    EventCallBack handler;
    void* arg;
};

constexpr int kEventBufSize = 512;         // pooled nodes
constexpr int kBgStock = 2;                // nodes kept ready for other threads
constexpr unsigned kMaxImmediateRun = 100; // immediate events between two looks at the timers
constexpr uint32_t kTimerCheckMs = 100;    // milliseconds between two looks while immediate events keep coming
constexpr long kNsecPerSec = 1000000000L;

// Dispatch thread only, no lock.
event_node* event_queue = nullptr;
event_node* event_last = nullptr;
event_node* free_queue = nullptr;
int process_events = 0;

// Guarded by event_lock.
event_node* timer_queue = nullptr;
event_node* timer_last = nullptr; // tail of timer_queue: posts of "now" append without a walk
event_node* free_bg_queue = nullptr;
EventCallBack cancel_handler = nullptr; // written by the dispatch thread under the lock, cleared by the poster
void* cancel_arg = nullptr;
event_node* exit_event = nullptr;
bool exit_event_used = false;
bool dispatch_waiting = false; // the dispatch thread waits in epoll: a new head must wake it

// Posts of other threads into timer_queue so far, written under event_lock and
// read without it by events_have_queued.
std::atomic<uint64_t> bg_posts{0};

// bg_posts as the dispatch thread last looked at the timers: posts after it
// may wait in timer_queue. Dispatch thread only.
uint64_t bg_posts_seen = 0;

event_node event_buf[kEventBufSize];

pthread_mutex_t event_lock;
// The dispatch thread sleeps in epoll_wait: on the descriptors watched for it
// (EventFdWatch) and on wake_fd, which other threads write to wake it.
int epoll_fd = -1;
int wake_fd = -1;
int armed_watches = 0; // dispatch thread only
pthread_cond_t cancel_cond;

// Read by every poster to choose its path. It is set at start and again when
// the loop is entered, normally to the same thread, so relaxed order suffices.
std::atomic<pthread_t> event_thread{};

struct AtomicStats {
    std::atomic<uint64_t> lock_count{0};
    std::atomic<uint64_t> heap_nodes_allocated{0};
    std::atomic<uint64_t> heap_nodes_freed{0};
    std::atomic<uint64_t> idle_waits{0};
    std::atomic<uint64_t> timed_waits{0};
    std::atomic<uint64_t> cancel_waits{0};
};
constinit AtomicStats stats;

void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Holds event_lock for one scope; a failing lock call is fatal.
class EventLock {
public:
    EventLock() {
        check_error(pthread_mutex_lock(&event_lock));
        bump(stats.lock_count);
    }
    ~EventLock() { check_error(pthread_mutex_unlock(&event_lock)); }
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;
};

unsigned long as_ulong(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
unsigned long as_ulong(EventCallBack h) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)); }

void monotonic_now(struct timespec* t) {
    if (clock_gettime(CLOCK_MONOTONIC, t) != 0)
        check_error(errno);
}

bool in_event_buf(const event_node* ev) {
    auto p = reinterpret_cast<uintptr_t>(ev);
    return p >= reinterpret_cast<uintptr_t>(event_buf) && p < reinterpret_cast<uintptr_t>(event_buf + kEventBufSize);
}

event_node* heap_node() {
    bump(stats.heap_nodes_allocated);
    return static_cast<event_node*>(loc_alloc(sizeof(event_node)));
}

// Dispatch thread.
event_node* take_local_node() {
    event_node* ev = free_queue;
    if (ev == nullptr)
        return heap_node();
    free_queue = ev->next;
    return ev;
}

// event_lock held.
event_node* take_bg_node() {
    event_node* ev = free_bg_queue;
    if (ev == nullptr)
        return heap_node();
    free_bg_queue = ev->next;
    return ev;
}

// Dispatch thread; the caller may or may not hold event_lock.
void release_node(event_node* ev) {
    if (in_event_buf(ev)) {
        ev->next = free_queue;
        free_queue = ev;
        return;
    }
    bump(stats.heap_nodes_freed);
    loc_free(ev);
}

// event_lock held. FIFO among equal run times: the node goes after every node
// that is due earlier or at the same time. Returns true when it became the head.
bool insert_timer(event_node* ev) {
    // Other threads post with a run time of "now", which is never earlier than
    // what is queued before it: the common case is an append.
    if (timer_last != nullptr && time_cmp(&timer_last->runtime, &ev->runtime) <= 0) {
        ev->next = nullptr;
        timer_last->next = ev;
        timer_last = ev;
        return false;
    }
    event_node** p = &timer_queue;
    while (*p != nullptr && time_cmp(&(*p)->runtime, &ev->runtime) <= 0) p = &(*p)->next;
    ev->next = *p;
    *p = ev;
    if (ev->next == nullptr)
        timer_last = ev;
    return p == &timer_queue;
}

void trace_timed_post(const event_node* ev, EventCallBack handler, void* arg, const struct timespec* rt) {
    trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx, arg %#lx, runtime %02ld%02ld.%03ld", as_ulong(ev),
          as_ulong(handler), as_ulong(arg), static_cast<long>(rt->tv_sec / 60 % 60), static_cast<long>(rt->tv_sec % 60),
          static_cast<long>(rt->tv_nsec / 1000000));
}

void wake_dispatch() {
    uint64_t one = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    ssize_t r = write(wake_fd, &one, sizeof(one));
    (void)r;
}

// Dispatch thread: posts the handlers of the ready descriptors among `evs`
// and clears the wake-up counter.
void take_ready(const epoll_event* evs, int n) {
    for (int i = 0; i < n; i++) {
        auto* w = static_cast<EventFdWatch*>(evs[i].data.ptr);
        if (w == nullptr) {
            uint64_t count;
            ssize_t r = read(wake_fd, &count, sizeof(count));
            (void)r;
            continue;
        }
        if (!w->armed)
            continue;
        w->armed = false;
        armed_watches--;
        post_event(w->handler, w->arg);
    }
}

// Dispatch thread, event_lock held, while events keep coming: the ready
// descriptors must not wait until the loop is idle.
void poll_watches() {
    if (armed_watches == 0)
        return;
    epoll_event evs[64];
    int n = epoll_wait(epoll_fd, evs, 64, 0);
    if (n > 0)
        take_ready(evs, n);
}

// The path of other threads, and of the dispatch thread while a waiting cancel
// is in progress: everything goes through timer_queue. Returns true when the
// dispatch thread sleeps and must be woken; the caller signals after it let go
// of event_lock (and of its own locks), so that the woken thread does not
// block at once on a lock the poster still holds.
[[nodiscard]] bool post_locked(EventCallBack handler, void* arg, const struct timespec* runtime) {
    event_node* ev = nullptr;
    bool wake = false;
    {
        EventLock lock;
        if (cancel_handler != nullptr && cancel_handler == handler && cancel_arg == arg) {
            // The waiting cancel swallows this post: it is never queued.
            cancel_handler = nullptr;
            check_error(pthread_cond_signal(&cancel_cond));
            return false;
        }
        ev = take_bg_node();
        ev->runtime = *runtime;
        ev->handler = handler;
        ev->arg = arg;
        wake = insert_timer(ev) && dispatch_waiting;
        bg_posts.fetch_add(1, std::memory_order_release);
    }
    // Only the address is printed: the node may already have run.
    trace_timed_post(ev, handler, arg, runtime);
    return wake;
}

// Dispatch thread: a timer of its own needs no signal, the thread looks at the
// timers itself before it could wait.
void post_local_timer(EventCallBack handler, void* arg, const struct timespec* runtime) {
    event_node* ev = take_local_node();
    ev->runtime = *runtime;
    ev->handler = handler;
    ev->arg = arg;
    {
        EventLock lock;
        insert_timer(ev);
    }
    trace_timed_post(ev, handler, arg, runtime);
}

bool posts_locally() { return is_dispatch_thread() && cancel_handler == nullptr; }

void post_at(EventCallBack handler, void* arg, const struct timespec* runtime) {
    if (posts_locally()) {
        post_local_timer(handler, arg, runtime);
        return;
    }
    if (post_locked(handler, arg, runtime))
        wake_dispatch();
}

// Reposts itself until everything queued before it has run, then stops the loop.
void exit_handler(void* arg) {
    if (event_queue != nullptr) {
        post_event(exit_handler, arg);
        return;
    }
    process_events = 0;
}

// event_lock held. Moves free nodes to the list of other threads so that their
// posts need not allocate.
void stock_bg_queue() {
    int stocked = 0;
    for (event_node* ev = free_bg_queue; ev != nullptr && stocked < kBgStock; ev = ev->next) stocked++;
    while (stocked < kBgStock && free_queue != nullptr) {
        event_node* ev = free_queue;
        free_queue = ev->next;
        ev->next = free_bg_queue;
        free_bg_queue = ev;
        stocked++;
    }
}

// Dispatch thread, event_lock held: sleeps until signalled or until `until`
// (none: no time-out).
void wait_for_post(const struct timespec* until) {
    dispatch_waiting = true;
    struct timespec left {};
    if (until == nullptr) {
        bump(stats.idle_waits);
    } else {
        bump(stats.timed_waits);
        struct timespec now;
        monotonic_now(&now);
        long ns = (until->tv_sec - now.tv_sec) * kNsecPerSec + (until->tv_nsec - now.tv_nsec);
        if (ns < 0)
            ns = 0;
        left.tv_sec = ns / kNsecPerSec;
        left.tv_nsec = ns % kNsecPerSec;
    }
    check_error(pthread_mutex_unlock(&event_lock));
    epoll_event evs[64];
    int n = epoll_pwait2(epoll_fd, evs, 64, until == nullptr ? nullptr : &left, nullptr);
    int err = n < 0 ? errno : 0;
    check_error(pthread_mutex_lock(&event_lock));
    bump(stats.lock_count);
    dispatch_waiting = false;
    if (n < 0 && err != EINTR)
        check_error(err);
    if (n > 0)
        take_ready(evs, n);
}

// Dispatch thread: merges every due timer in front of event_queue, waiting
// while there is nothing at all to run.
void look_at_timers(uint32_t* last_tick) {
    EventLock lock;
    stock_bg_queue();
    poll_watches();
    for (;;) {
        *last_tick = events_timer_ms;
        bg_posts_seen = bg_posts.load(std::memory_order_relaxed);
        if (timer_queue == nullptr) {
            if (event_queue != nullptr)
                return;
            wait_for_post(nullptr);
            continue;
        }
        struct timespec now;
        monotonic_now(&now);
        if (time_cmp(&timer_queue->runtime, &now) <= 0) {
            event_node* first = timer_queue;
            event_node* last = first;
            while (last->next != nullptr && time_cmp(&last->next->runtime, &now) <= 0) last = last->next;
            timer_queue = last->next;
            if (timer_queue == nullptr)
                timer_last = nullptr;
            last->next = event_queue;
            if (event_queue == nullptr)
                event_last = last;
            event_queue = first;
            return;
        }
        if (event_queue != nullptr)
            return;
        // Copied: other threads may put a new head in front while this waits.
        struct timespec until = timer_queue->runtime;
        wait_for_post(&until);
    }
}

// A handler must not let an exception out: it would unwind through the loop
// with a node unlinked and never returned. Terminating here names the culprit.
void call_handler(const event_node* ev) noexcept { ev->handler(ev->arg); }

// Removes the first node of *queue matching handler and arg; *last, when
// given, is the queue's tail pointer to keep in step.
event_node* unlink_match(event_node** queue, event_node** last, EventCallBack handler, void* arg) {
    event_node* prev = nullptr;
    for (event_node* ev = *queue; ev != nullptr; prev = ev, ev = ev->next) {
        if (ev->handler != handler || ev->arg != arg)
            continue;
        if (prev == nullptr)
            *queue = ev->next;
        else
            prev->next = ev->next;
        if (last != nullptr && *last == ev)
            *last = prev;
        return ev;
    }
    return nullptr;
}

} // namespace

// A fork copies the queues as they stand; holding event_lock across it keeps
// another thread's post from leaving the child's copy half linked and its lock
// taken. Other modules' fork handlers take their own locks first, which is the
// lock order of posting (their lock, then event_lock).
static void events_fork_prepare() { check_error(pthread_mutex_lock(&event_lock)); }
static void events_fork_release() { check_error(pthread_mutex_unlock(&event_lock)); }

// The wait descriptors of the loop; a child of fork gets its own, so that its
// watches and wake-ups never reach its parent's loop (its watches are gone).
static void open_wait_fds() {
    if (epoll_fd >= 0)
        close(epoll_fd);
    if (wake_fd >= 0)
        close(wake_fd);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        check_error(errno);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0)
        check_error(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0)
        check_error(errno);
    armed_watches = 0;
}

static void events_fork_child() {
    open_wait_fds();
    check_error(pthread_mutex_unlock(&event_lock));
}

void ini_events_queue() {
    VYR_ASSERT(free_queue == nullptr && free_bg_queue == nullptr);
    event_thread.store(pthread_self(), std::memory_order_relaxed);

    {
        pthread_mutexattr_t mattr;
        check_error(pthread_mutexattr_init(&mattr));
        check_error(pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ADAPTIVE_NP));
        check_error(pthread_mutex_init(&event_lock, &mattr));
        check_error(pthread_mutexattr_destroy(&mattr));
    }
    check_error(pthread_atfork(events_fork_prepare, events_fork_release, events_fork_child));
    open_wait_fds();
    // Timed waits are relative times worked out on the monotonic clock, so
    // setting the wall clock moves no timer.
    check_error(pthread_cond_init(&cancel_cond, nullptr));

    for (event_node& ev : event_buf) {
        ev.next = free_queue;
        free_queue = &ev;
    }
    exit_event = static_cast<event_node*>(loc_alloc_zero(sizeof(event_node)));
    bump(stats.heap_nodes_allocated);
}

void post_event(EventCallBack handler, void* arg) {
    if (!posts_locally()) {
        struct timespec now;
        monotonic_now(&now);
        if (post_locked(handler, arg, &now))
            wake_dispatch();
        return;
    }
    event_node* ev = take_local_node();
    ev->next = nullptr;
    ev->runtime.tv_sec = 0;
    ev->runtime.tv_nsec = 0;
    ev->handler = handler;
    ev->arg = arg;
    if (event_queue == nullptr) {
        VYR_ASSERT(event_last == nullptr);
        event_queue = ev;
    } else {
        VYR_ASSERT(event_last != nullptr && event_last->next == nullptr);
        event_last->next = ev;
    }
    event_last = ev;
    trace(LOG_EVENTCORE, "post_event: event %#lx, handler %#lx, arg %#lx", as_ulong(ev), as_ulong(handler),
          as_ulong(arg));
}

void post_event_with_delay(EventCallBack handler, void* arg, uint64_t delay) {
    struct timespec runtime;
    monotonic_now(&runtime);
    time_add_usec(&runtime, delay);
    post_at(handler, arg, &runtime);
}

void events_post_at(EventCallBack handler, void* arg, const struct timespec* runtime) {
    VYR_ASSERT(runtime->tv_nsec >= 0 && runtime->tv_nsec < kNsecPerSec);
    post_at(handler, arg, runtime);
}

int cancel_event(EventCallBack handler, void* arg, int wait) {
    trace(LOG_EVENTCORE, "cancel_event: handler %#lx, arg %#lx, wait %d", as_ulong(handler), as_ulong(arg), wait);
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(handler != nullptr);
    VYR_ASSERT(cancel_handler == nullptr);

    if (event_node* ev = unlink_match(&event_queue, &event_last, handler, arg)) {
        VYR_ASSERT((event_queue == nullptr) == (event_last == nullptr));
        release_node(ev);
        return 1;
    }

    EventLock lock;
    if (event_node* ev = unlink_match(&timer_queue, &timer_last, handler, arg)) {
        release_node(ev);
        return 1;
    }
    if (!wait)
        return 0;

    cancel_handler = handler;
    cancel_arg = arg;
    bump(stats.cancel_waits);
    while (cancel_handler != nullptr) check_error(pthread_cond_wait(&cancel_cond, &event_lock));
    return 1;
}

int is_dispatch_thread() { return pthread_equal(pthread_self(), event_thread.load(std::memory_order_relaxed)); }

void run_event_loop() {
    event_thread.store(pthread_self(), std::memory_order_relaxed);
    process_events = 1;
    unsigned count = 0;
    uint32_t last_tick = events_timer_ms;

    while (process_events) {
        if (event_queue == nullptr || count >= kMaxImmediateRun ||
            (count >= 1 && static_cast<uint32_t>(events_timer_ms - last_tick) >= kTimerCheckMs)) {
            count = 0;
            look_at_timers(&last_tick);
        }

        event_node* ev = event_queue;
        event_queue = ev->next;
        if (event_queue == nullptr)
            event_last = nullptr;

        trace(LOG_EVENTCORE, "run_event_loop: event %#lx, handler %#lx, arg %#lx", as_ulong(ev), as_ulong(ev->handler),
              as_ulong(ev->arg));
        if (ev->runtime.tv_sec == 0 && ev->runtime.tv_nsec == 0)
            count++;

        call_handler(ev);
        VYR_ASSERT(is_dispatch_thread());
        release_node(ev);
    }
}

void cancel_event_loop() {
    VYR_ASSERT(is_dispatch_thread());
    process_events = 0;
}

void exit_event_loop() {
    EventLock lock;
    if (exit_event_used)
        return;
    exit_event_used = true;
    // Its run time is zero, so it is due at once and stays ahead of every timer.
    exit_event->handler = exit_handler;
    exit_event->next = timer_queue;
    timer_queue = exit_event;
    if (timer_last == nullptr)
        timer_last = exit_event;
    bg_posts.fetch_add(1, std::memory_order_release);
    wake_dispatch();
}

int time_cmp(const struct timespec* a, const struct timespec* b) {
    VYR_ASSERT(a->tv_nsec >= 0 && a->tv_nsec < kNsecPerSec);
    VYR_ASSERT(b->tv_nsec >= 0 && b->tv_nsec < kNsecPerSec);
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec)
        return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

void time_add_usec(struct timespec* t, uint64_t usec) {
    VYR_ASSERT(t->tv_nsec >= 0 && t->tv_nsec < kNsecPerSec);
    t->tv_sec += static_cast<time_t>(usec / 1000000);
    t->tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    if (t->tv_nsec >= kNsecPerSec) {
        t->tv_sec++;
        t->tv_nsec -= kNsecPerSec;
    }
}

bool events_post_deferring_wake(EventCallBack handler, void* arg) {
    VYR_ASSERT(!is_dispatch_thread());
    struct timespec now;
    monotonic_now(&now);
    return post_locked(handler, arg, &now);
}

void events_wake_dispatch() { wake_dispatch(); }

bool events_watch_read(EventFdWatch* w) {
    VYR_ASSERT(is_dispatch_thread());
    if (w->armed)
        return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = w;
    int r = epoll_ctl(epoll_fd, w->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w->fd, &ev);
    if (r != 0 && w->added && errno == ENOENT)
        r = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, w->fd, &ev);
    if (r != 0)
        return false;
    w->added = true;
    w->armed = true;
    armed_watches++;
    return true;
}

void events_unwatch(EventFdWatch* w) {
    VYR_ASSERT(is_dispatch_thread());
    if (w->armed)
        armed_watches--;
    w->armed = false;
    if (w->added)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, w->fd, nullptr);
    w->added = false;
    cancel_event(w->handler, w->arg, 0);
}

bool events_have_queued() {
    VYR_ASSERT(is_dispatch_thread());
    if (event_queue != nullptr)
        return true;
    return bg_posts.load(std::memory_order_relaxed) != bg_posts_seen;
}

void events_get_stats(EventsStats* out) {
    out->lock_count = stats.lock_count.load(std::memory_order_relaxed);
    out->heap_nodes_allocated = stats.heap_nodes_allocated.load(std::memory_order_relaxed);
    out->heap_nodes_freed = stats.heap_nodes_freed.load(std::memory_order_relaxed);
    out->idle_waits = stats.idle_waits.load(std::memory_order_relaxed);
    out->timed_waits = stats.timed_waits.load(std::memory_order_relaxed);
    out->cancel_waits = stats.cancel_waits.load(std::memory_order_relaxed);
}
