// Asynchronous requests: a pool of worker threads that each perform one
// blocking call for the dispatch thread and post the request back to it.
// Workers touch nothing but their request and the pool below; everything they
// report reaches the rest of the program through post_event.
#include "framework/asyncreq.h"

#include "framework/config.h"
#include "framework/errors.h"
#include "framework/events_internal.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/shutdown.h"
#include "framework/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

static_assert(std::is_trivially_copyable_v<AsyncReqInfo> && std::is_trivially_destructible_v<AsyncReqInfo>,
              "requests live in zero-filled records of their owners");

namespace {

constexpr int32_t kAsyncReqClock = -1;     // type of the permanent clock request
constexpr int kMaxIdleWorkers = 32;        // a worker that finishes while this many idle exits
constexpr long kClockPeriodNs = 50000000L; // the clock rewrites events_timer_ms this often

struct WorkerThread {
    LINK wtlink;         // in wtlist while idle
    LINK alllink;        // in wtall from creation until reaped
    AsyncReqInfo* req;   // request served or handed over; null while idle
    pthread_cond_t cond; // the idle worker waits here for `req`
    pthread_t thread;
    bool sleeping;      // idle and waiting on `cond`: a hand-over must signal it
    AsyncReqInfo* last; // while idle: the request it served last
    LINK wakelink;      // in wakelist while an awake worker is to signal it
    int signals;        // signals of other workers under way (atomic): the record must stay
};
static_assert(std::is_trivially_copyable_v<WorkerThread>, "worker records are zero-filled heap blocks");

} // namespace

static pthread_mutex_t wtlock;    // guards everything below but the clock request
static LINK wtlist;               // idle workers, oldest first
static LINK wtall;                // every worker not yet reaped, for a child made by fork
static int wtlist_size;           // number of idle workers
static int wtrunning_count;       // workers alive, the clock's included
static bool shutdown_pending;     // the pool was told to stop: no worker goes idle
static AsyncReqInfo timer_req;    // the clock request
static AsyncReqInfo shutdown_req; // handed to an idle worker to make it exit
// A sleeping worker handed a request while another idle worker is awake is
// woken by that one, not by the dispatch thread, whose time is the scarcer:
// wakelist holds them, awake_idle counts the idle workers not asleep, and
// wake_pending tells the awake ones that wakelist is not empty.
static LINK wakelist;
static int awake_idle;
static std::atomic<bool> wake_pending{false};

static void trigger_async_shutdown(ShutdownInfo* info);

static ShutdownInfo async_shutdown = {trigger_async_shutdown, nullptr, SHUTDOWN_STATE_STOPPED, {nullptr, nullptr}};

namespace {

// Holds wtlock for a scope; a lock that cannot be taken is a broken program.
class WtLock {
public:
    WtLock() { check_error(pthread_mutex_lock(&wtlock)); }
    ~WtLock() { check_error(pthread_mutex_unlock(&wtlock)); }
    WtLock(const WtLock&) = delete;
    WtLock& operator=(const WtLock&) = delete;
};

// Runs a system call again while a signal interrupts it; for calls that can
// simply be repeated (not close, connect or the waits that count time).
template <class Call> auto retry_eintr(Call call) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// errno of a call that just failed, 0 when it did not.
inline int error_of(bool failed) { return failed ? errno : 0; }

// `req` is written under wtlock but read by a spinning worker without it.
inline AsyncReqInfo* load_req(WorkerThread* wt) {
    return std::atomic_ref<AsyncReqInfo*>(wt->req).load(std::memory_order_acquire);
}

inline void store_req(WorkerThread* wt, AsyncReqInfo* req) {
    std::atomic_ref<AsyncReqInfo*>(wt->req).store(req, std::memory_order_release);
}

inline void cpu_pause() { __builtin_ia32_pause(); }

} // namespace

// Requested poll events and the results that count as ready, as the kernel's
// select reads them.
static constexpr short kPollRead = POLLIN | POLLRDNORM | POLLRDBAND;
static constexpr short kReadyRead = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
static constexpr short kPollWrite = POLLOUT | POLLWRNORM | POLLWRBAND;
static constexpr short kReadyWrite = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
static constexpr short kPollError = POLLPRI;

static bool fd_in(const fd_set* set, int fd) { return set != nullptr && async_req_fd_isset(fd, set); }

static void fd_clear_all(fd_set* set, int nfds) {
    if (set == nullptr)
        return;
    auto* words = reinterpret_cast<unsigned long*>(set);
    const size_t bits = 8 * sizeof(unsigned long);
    for (size_t i = 0; i < async_req_fd_words(nfds); i++) {
        // Only the bits below nfds belong to the request; the caller's array may be no longer.
        size_t lo = i * bits;
        size_t n = static_cast<size_t>(nfds) - lo;
        if (n >= bits)
            words[i] = 0;
        else
            words[i] &= ~((1UL << n) - 1);
    }
}

// The select wait, done with poll so that descriptors of any number can be
// waited for. Results are those of select: the three sets keep only the ready
// descriptors, rval counts them, an unopened descriptor fails with EBADF.
static void do_select(AsyncReqInfo* req) {
    auto& s = req->u.select;
    s.rval = -1;
    if (s.nfds < 0 || s.timeout.tv_sec < 0 || s.timeout.tv_nsec < 0 || s.timeout.tv_nsec >= 1000000000L) {
        req->error = EINVAL;
        return;
    }
    std::vector<pollfd> fds;
    try {
        for (int fd = 0; fd < s.nfds; fd++) {
            short events = 0;
            if (fd_in(s.readfds, fd))
                events |= kPollRead;
            if (fd_in(s.writefds, fd))
                events |= kPollWrite;
            if (fd_in(s.errorfds, fd))
                events |= kPollError;
            if (events != 0)
                fds.push_back(pollfd{fd, events, 0});
        }
    } catch (const std::bad_alloc&) {
        req->error = ENOMEM;
        return;
    }

    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec end = now;
    end.tv_sec += s.timeout.tv_sec;
    end.tv_nsec += s.timeout.tv_nsec / 1000 * 1000;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }

    for (;;) {
        timespec left{0, 0};
        if (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec)) {
            left.tv_sec = end.tv_sec - now.tv_sec;
            left.tv_nsec = end.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) {
                left.tv_sec--;
                left.tv_nsec += 1000000000L;
            }
        }
        int r = ppoll(fds.data(), fds.size(), &left, nullptr);
        if (r < 0) {
            req->error = errno;
            return;
        }
        bool any_ready = false;
        bool spurious = false;
        for (auto& p : fds) {
            if (p.revents & POLLNVAL) {
                req->error = EBADF;
                return;
            }
            short ready = 0;
            if ((p.events & kPollRead) && (p.revents & kReadyRead))
                ready |= kPollRead;
            if ((p.events & kPollWrite) && (p.revents & kReadyWrite))
                ready |= kPollWrite;
            if ((p.events & kPollError) && (p.revents & kPollError))
                ready |= kPollError;
            if (ready != 0)
                any_ready = true;
            else if (p.revents != 0)
                spurious = true;
        }
        if (any_ready || r == 0 || !spurious)
            break;
        // Hang-up or error on a descriptor wanted only for other conditions:
        // select would go on waiting, so stop watching it and wait again.
        for (auto& p : fds) {
            if (p.revents != 0 && p.fd >= 0)
                p.fd = ~p.fd;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    }

    fd_clear_all(s.readfds, s.nfds);
    fd_clear_all(s.writefds, s.nfds);
    fd_clear_all(s.errorfds, s.nfds);
    int count = 0;
    for (const auto& p : fds) {
        if (p.fd < 0)
            continue;
        if ((p.events & kPollRead) && (p.revents & kReadyRead)) {
            async_req_fd_set(p.fd, s.readfds);
            count++;
        }
        if ((p.events & kPollWrite) && (p.revents & kReadyWrite)) {
            async_req_fd_set(p.fd, s.writefds);
            count++;
        }
        if ((p.events & kPollError) && (p.revents & kPollError)) {
            async_req_fd_set(p.fd, s.errorfds);
            count++;
        }
    }
    s.rval = count;
}

// Times of a set-status request, whole seconds of the status record.
static int set_file_times(const char* name, const struct stat& st) {
    timespec times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
    return utimensat(AT_FDCWD, name, times, 0);
}

// Every step runs even when an earlier one failed; the last failure is kept.
static void do_fsetstat(AsyncReqInfo* req) {
    auto& f = req->u.fio;
    const int flags = f.set_stat_flags;
    if (flags & AsyncReqSetSize) {
        if (retry_eintr([&] { return ftruncate(f.fd, f.statbuf.st_size); }) < 0)
            req->error = errno;
    }
    if (flags & AsyncReqSetOwner) {
        if (fchown(f.fd, f.statbuf.st_uid, f.statbuf.st_gid) < 0)
            req->error = errno;
    }
    if (flags & AsyncReqSetMode) {
        if (fchmod(f.fd, f.statbuf.st_mode) < 0)
            req->error = errno;
    }
    if (flags & AsyncReqSetTimes) {
        if (set_file_times(f.file_name, f.statbuf) < 0)
            req->error = errno;
    }
}

static void do_setstat(AsyncReqInfo* req) {
    auto& f = req->u.fio;
    const int flags = f.set_stat_flags;
    if (flags & AsyncReqSetSize) {
        if (retry_eintr([&] { return truncate(f.file_name, f.statbuf.st_size); }) < 0)
            req->error = errno;
    }
    if (flags & AsyncReqSetMode) {
        if (chmod(f.file_name, f.statbuf.st_mode) < 0)
            req->error = errno;
    }
    if (flags & AsyncReqSetOwner) {
        if (chown(f.file_name, f.statbuf.st_uid, f.statbuf.st_gid) < 0)
            req->error = errno;
    }
    if (flags & AsyncReqSetTimes) {
        if (set_file_times(f.file_name, f.statbuf) < 0)
            req->error = errno;
    }
}

static struct stat* stat_copy(const struct stat& st) {
    auto* copy = static_cast<struct stat*>(loc_alloc(sizeof(struct stat)));
    *copy = st;
    return copy;
}

static void do_readdir(AsyncReqInfo* req) {
    auto& d = req->u.dio;
    d.eof = 0;
    if (d.dir == nullptr) {
        req->error = EBADF;
        return;
    }
    int cnt = 0;
    while (cnt < d.max_files) {
        errno = 0;
        dirent* e = readdir(d.dir);
        if (e == nullptr) {
            if (errno != 0)
                req->error = errno;
            else
                d.eof = 1;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        DirFileNode& node = d.files[cnt++];
        node = DirFileNode{};
        node.path = loc_strdup(e->d_name);
        // Through the stream's own directory: "<path>/<name>" may not fit a
        // path buffer, and a cut path would name another file.
        struct stat st {};
        if (fstatat(dirfd(d.dir), e->d_name, &st, 0) == 0)
            node.statbuf = stat_copy(st);
    }
}

static void do_roots(AsyncReqInfo* req) {
    auto* root = static_cast<RootDevNode*>(loc_alloc_zero(sizeof(RootDevNode)));
    root->devname = loc_strdup("/");
    struct stat st {};
    if (stat("/", &st) == 0)
        root->statbuf = stat_copy(st);
    req->u.root.lst = root;
}

static void do_user(AsyncReqInfo* req) {
    auto& u = req->u.user;
    errno = 0;
    u.rval = u.func(u.data);
    if (u.rval != -1)
        return;
    // A function that fails without saying why must not look successful.
    req->error = errno != 0 ? errno : ERR_OTHER;
}

// Performs one request; reports only through the request's own fields.
static void async_req_perform(AsyncReqInfo* req) {
    switch (req->type) {
    case AsyncReqRead: {
        auto& f = req->u.fio;
        f.rval = retry_eintr([&] { return read(f.fd, f.bufp, f.bufsz); });
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqWrite: {
        auto& f = req->u.fio;
        f.rval = retry_eintr([&] { return write(f.fd, f.bufp, f.bufsz); });
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqSeekRead: {
        auto& f = req->u.fio;
        f.rval = retry_eintr([&] { return pread(f.fd, f.bufp, f.bufsz, static_cast<off_t>(f.offset)); });
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqSeekWrite: {
        auto& f = req->u.fio;
        f.rval = retry_eintr([&] { return pwrite(f.fd, f.bufp, f.bufsz, static_cast<off_t>(f.offset)); });
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqRecv: {
        // The worker blocks in the kernel until bytes come: looking for them
        // in a loop first would cost a processor that the dispatch thread
        // and the debuggees need more.
        auto& s = req->u.sio;
        s.rval = retry_eintr([&] { return recv(s.sock, s.bufp, s.bufsz, s.flags); });
        req->error = error_of(s.rval < 0);
        break;
    }
    case AsyncReqSend: {
        auto& s = req->u.sio;
        s.rval = retry_eintr([&] { return send(s.sock, s.bufp, s.bufsz, s.flags); });
        req->error = error_of(s.rval < 0);
        break;
    }
    case AsyncReqRecvFrom: {
        auto& s = req->u.sio;
        s.rval = retry_eintr([&] {
            return recvfrom(s.sock, s.bufp, s.bufsz, s.flags, s.addr, s.addr != nullptr ? &s.addrlen : nullptr);
        });
        req->error = error_of(s.rval < 0);
        if (req->error != 0) {
            trace(LOG_ASYNCREQ, "AsyncReqRecvFrom: req %p, type %d, error %d", static_cast<void*>(req), req->type,
                  req->error);
        }
        break;
    }
    case AsyncReqSendTo: {
        auto& s = req->u.sio;
        s.rval = retry_eintr([&] { return sendto(s.sock, s.bufp, s.bufsz, s.flags, s.addr, s.addrlen); });
        req->error = error_of(s.rval < 0);
        break;
    }
    case AsyncReqAccept: {
        auto& a = req->u.acc;
        a.rval = retry_eintr(
            [&] { return accept4(a.sock, a.addr, a.addr != nullptr ? &a.addrlen : nullptr, SOCK_CLOEXEC); });
        req->error = error_of(a.rval < 0);
        if (req->error != 0) {
            trace(LOG_ASYNCREQ, "AsyncReqAccept: req %p, type %d, error %d", static_cast<void*>(req), req->type,
                  req->error);
        }
        break;
    }
    case AsyncReqConnect: {
        auto& c = req->u.con;
        // Not repeated on EINTR: the connection goes on and a second call fails.
        c.rval = connect(c.sock, c.addr, c.addrlen);
        req->error = error_of(c.rval < 0);
        if (req->error != 0) {
            trace(LOG_ASYNCREQ, "AsyncReqConnect: req %p, type %d, error %d", static_cast<void*>(req), req->type,
                  req->error);
        }
        break;
    }
    case AsyncReqWaitpid: {
        auto& w = req->u.wpid;
        w.rval = retry_eintr([&] { return waitpid(w.pid, &w.status, w.options); });
        req->error = error_of(w.rval < 0);
        break;
    }
    case AsyncReqSelect:
        do_select(req);
        break;
    case AsyncReqClose: {
        auto& f = req->u.fio;
        // Never repeated: the descriptor is gone even when close reports EINTR.
        f.rval = close(f.fd);
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqOpen: {
        auto& f = req->u.fio;
        f.rval = retry_eintr([&] { return open(f.file_name, f.flags | O_CLOEXEC, f.permission); });
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqStat: {
        auto& f = req->u.fio;
        std::memset(&f.statbuf, 0, sizeof(f.statbuf));
        f.rval = stat(f.file_name, &f.statbuf);
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqLstat: {
        auto& f = req->u.fio;
        std::memset(&f.statbuf, 0, sizeof(f.statbuf));
        f.rval = lstat(f.file_name, &f.statbuf);
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqFstat: {
        auto& f = req->u.fio;
        std::memset(&f.statbuf, 0, sizeof(f.statbuf));
        f.rval = fstat(f.fd, &f.statbuf);
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqFSetStat:
        do_fsetstat(req);
        break;
    case AsyncReqSetStat:
        do_setstat(req);
        break;
    case AsyncReqRemove: {
        auto& f = req->u.fio;
        f.rval = std::remove(f.file_name);
        req->error = error_of(f.rval < 0);
        break;
    }
    case AsyncReqOpenDir: {
        auto& d = req->u.dio;
        d.dir = opendir(d.path);
        req->error = error_of(d.dir == nullptr);
        break;
    }
    case AsyncReqReadDir:
        do_readdir(req);
        break;
    case AsyncReqCloseDir: {
        auto& d = req->u.dio;
        if (d.dir == nullptr) {
            d.rval = -1;
            req->error = EBADF;
            break;
        }
        d.rval = closedir(d.dir);
        req->error = error_of(d.rval < 0);
        break;
    }
    case AsyncReqRoots:
        do_roots(req);
        break;
    case AsyncReqUser:
        do_user(req);
        break;
    default:
        // AsyncReqConnectPipe and any unknown type.
        req->error = ENOSYS;
        break;
    }
}

// The clock: every 50 ms the loop's millisecond counter gets the wall-clock
// time, until the pool is told to stop.
static void run_clock() {
    for (;;) {
        timespec delay{0, kClockPeriodNs};
        while (nanosleep(&delay, &delay) < 0 && errno == EINTR) {
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        events_timer_ms.store(static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                                    static_cast<uint64_t>(now.tv_nsec) / 1000000u),
                              std::memory_order_relaxed);
        WtLock lock;
        if (shutdown_pending)
            return;
    }
}

// wtlock held: takes up to `max` delegated wake-ups for the caller to give.
static int take_wakes(WorkerThread** out, int max) {
    int n = 0;
    while (n < max && !list_is_empty(&wakelist)) {
        WorkerThread* wt = VYR_CONTAINER_OF(wakelist.next, WorkerThread, wakelink);
        list_remove(&wt->wakelink);
        std::atomic_ref<int>(wt->signals).fetch_add(1, std::memory_order_relaxed);
        out[n++] = wt;
    }
    if (list_is_empty(&wakelist))
        wake_pending.store(false, std::memory_order_relaxed);
    return n;
}

// wtlock not held: signals workers taken by take_wakes.
static void give_wakes(WorkerThread** wts, int n) {
    for (int i = 0; i < n; i++) {
        check_error(pthread_cond_signal(&wts[i]->cond));
        std::atomic_ref<int>(wts[i]->signals).fetch_sub(1, std::memory_order_release);
    }
}

// An awake worker's share of the wake-ups: every one delegated so far.
static void run_wakes() {
    constexpr int kBatch = 16;
    WorkerThread* wts[kBatch];
    int n = 0;
    do {
        {
            WtLock lock;
            n = take_wakes(wts, kBatch);
        }
        give_wakes(wts, n);
    } while (n == kBatch);
}

// Looks once for a request handed over while the worker went idle, and gives
// the wake-ups delegated meanwhile. It does not watch for one: a worker that
// waits does so asleep, costing no processor. Every awake idle worker looks
// at wake_pending once more after this, so no delegated wake-up is left
// behind.
static bool spin_for_request(WorkerThread* wt) {
    if (wake_pending.load(std::memory_order_acquire))
        run_wakes();
    return load_req(wt) != nullptr;
}

static void worker_thread_exit(void* arg);

static void* worker_thread_handler(void* arg) noexcept {
    auto* wt = static_cast<WorkerThread*>(arg);
    for (;;) {
        AsyncReqInfo* req = load_req(wt);
        req->error = 0;
        if (req->type == kAsyncReqClock) {
            run_clock();
            break;
        }
        async_req_perform(req);
        trace(LOG_ASYNCREQ, "async_req_complete: req %p, type %d, error %d", static_cast<void*>(req), req->type,
              req->error);
        bool leave = false;
        bool wake = false;
        {
            WtLock lock;
            // Posted under wtlock, so that the request is never both posted and
            // still recorded as this worker's (a fork in between would complete
            // it twice); the dispatch thread is woken once the lock is free.
            wake = events_post_deferring_wake(req->done, req);
            store_req(wt, nullptr);
            leave = wtlist_size >= kMaxIdleWorkers || shutdown_pending;
            if (!leave) {
                list_add_last(&wt->wtlink, &wtlist);
                wtlist_size++;
                awake_idle++;
                wt->sleeping = false;
                wt->last = req;
            }
        }
        if (wake)
            events_wake_dispatch();
        if (leave)
            break;
        if (!spin_for_request(wt)) {
            WtLock lock;
            constexpr int kBatch = 16;
            WorkerThread* wts[kBatch];
            for (int n; (n = take_wakes(wts, kBatch)) > 0;) {
                check_error(pthread_mutex_unlock(&wtlock));
                give_wakes(wts, n);
                check_error(pthread_mutex_lock(&wtlock));
            }
            if (wt->req == nullptr) {
                // Still in wtlist: from now on a hand-over must signal it.
                awake_idle--;
                wt->sleeping = true;
                while (wt->req == nullptr) check_error(pthread_cond_wait(&wt->cond, &wtlock));
                wt->sleeping = false;
                // Woken before the worker that was to signal it came by.
                if (!list_is_empty(&wt->wakelink))
                    list_remove(&wt->wakelink);
            }
        }
        if (load_req(wt) == &shutdown_req)
            break;
    }
    // Another worker may still be signalling this one: wait until it is done.
    for (unsigned spins = 0; std::atomic_ref<int>(wt->signals).load(std::memory_order_acquire) != 0; spins++) {
        if (spins < 1000)
            cpu_pause();
        else
            sched_yield(); // the signalling thread lost its processor
    }
    // The record belongs to the dispatch thread from here on.
    post_event(worker_thread_exit, wt);
    return nullptr;
}

// Dispatch thread, wtlock held: a new worker for the request. A thread that
// cannot be had for lack of resources fails the request instead; the clock
// cannot be done without, and any other failure is a broken program.
static void worker_thread_add(AsyncReqInfo* req) {
    LocPtr<WorkerThread> wt = loc_alloc_record<WorkerThread>();
    list_init(&wt->wtlink);
    list_init(&wt->wakelink);
    wt->req = req;
    check_error(pthread_cond_init(&wt->cond, nullptr));
    int err = pthread_create(&wt->thread, &pthread_create_attr, worker_thread_handler, wt.get());
    if (err != 0) {
        pthread_cond_destroy(&wt->cond);
        if ((err == EAGAIN || err == ENOMEM) && req->done != nullptr) {
            trace(LOG_ALWAYS, "Cannot create worker thread for req %p, type %d: %s", static_cast<void*>(req), req->type,
                  std::strerror(err));
            req->error = err;
            post_event(req->done, req);
            return;
        }
        check_error(err);
    }
    WorkerThread* started = wt.release();
    list_add_last(&started->alllink, &wtall);
    if (wtrunning_count++ == 0) {
        shutdown_pending = false;
        shutdown_set_normal(&async_shutdown);
    }
    trace(LOG_ASYNCREQ, "worker_thread_add %p running threads %d", static_cast<void*>(started), wtrunning_count);
}

static void worker_thread_add_deferred(void* arg) {
    WtLock lock;
    worker_thread_add(static_cast<AsyncReqInfo*>(arg));
}

static void worker_thread_exit(void* arg) {
    auto* wt = static_cast<WorkerThread*>(arg);
    check_error(pthread_join(wt->thread, nullptr));
    pthread_cond_destroy(&wt->cond);
    int running = 0;
    {
        WtLock lock;
        list_remove(&wt->alllink);
        running = --wtrunning_count;
        trace(LOG_ASYNCREQ, "worker_thread_exit %p running threads %d", static_cast<void*>(wt), running);
    }
    // Only the dispatch thread adds workers, so the count cannot rise before this.
    if (running == 0)
        shutdown_set_stopped(&async_shutdown);
    loc_free(wt);
}

// wtlock held: gives an idle worker, just taken out of wtlist, its request.
// A sleeping one is left to an awake idle worker to signal when there is one
// and the caller allows it.
static void hand_over(WorkerThread* wt, AsyncReqInfo* req, bool delegate) {
    store_req(wt, req);
    if (!wt->sleeping) {
        awake_idle--;
        return;
    }
    if (delegate && awake_idle > 0 && list_is_empty(&wt->wakelink)) {
        list_add_last(&wt->wakelink, &wakelist);
        wake_pending.store(true, std::memory_order_release);
        return;
    }
    check_error(pthread_cond_signal(&wt->cond));
}

static void trigger_async_shutdown(ShutdownInfo* info) {
    (void)info;
    WtLock lock;
    shutdown_pending = true;
    while (!list_is_empty(&wtlist)) {
        WorkerThread* wt = VYR_CONTAINER_OF(wtlist.next, WorkerThread, wtlink);
        list_remove(&wt->wtlink);
        wtlist_size--;
        hand_over(wt, &shutdown_req, false);
    }
}

static void start_timer(void* arg) {
    (void)arg;
    async_req_post(&timer_req);
}

// A fork copies the pool as it stands; holding its lock across the fork keeps
// a worker from leaving the copy half updated (and the child's lock taken).
static void fork_prepare() { check_error(pthread_mutex_lock(&wtlock)); }

static void fork_release() { check_error(pthread_mutex_unlock(&wtlock)); }

void ini_asyncreq() {
    {
        pthread_mutexattr_t mattr;
        check_error(pthread_mutexattr_init(&mattr));
        check_error(pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_ADAPTIVE_NP));
        check_error(pthread_mutex_init(&wtlock, &mattr));
        check_error(pthread_mutexattr_destroy(&mattr));
    }
    list_init(&wtlist);
    list_init(&wtall);
    list_init(&wakelist);
    static bool fork_handlers_set = false;
    if (!fork_handlers_set) {
        // Registered twice, the prepare step would take the lock twice.
        check_error(pthread_atfork(fork_prepare, fork_release, fork_release));
        fork_handlers_set = true;
    }
    timer_req.type = kAsyncReqClock;
    post_event(start_timer, nullptr);
}

// wtlock held: the awake idle worker that served this request last, if any.
// Awake workers are the most recently idle, at the tail of wtlist.
static WorkerThread* awake_worker_of(const AsyncReqInfo* req) {
    for (LINK* l = wtlist.prev; l != &wtlist; l = l->prev) {
        WorkerThread* wt = VYR_CONTAINER_OF(l, WorkerThread, wtlink);
        if (wt->sleeping)
            break;
        if (wt->last == req)
            return wt;
    }
    return nullptr;
}

void async_req_post(AsyncReqInfo* req) {
    trace(LOG_ASYNCREQ, "async_req_post: req %p, type %d", static_cast<void*>(req), req->type);
    VYR_ASSERT(req->done != nullptr || req == &timer_req);
    WtLock lock;
    if (!list_is_empty(&wtlist)) {
        // Idle workers serve oldest first, except that a request posted again
        // (a channel's next read) goes back to the worker that has just served
        // it while that one still watches for work: it needs no wake-up.
        WorkerThread* wt = awake_worker_of(req);
        if (wt == nullptr)
            wt = VYR_CONTAINER_OF(wtlist.next, WorkerThread, wtlink);
        list_remove(&wt->wtlink);
        wtlist_size--;
        hand_over(wt, req, is_dispatch_thread());
        return;
    }
    if (is_dispatch_thread())
        worker_thread_add(req);
    else
        post_event(worker_thread_add_deferred, req);
}

bool async_req_post_to_awake(AsyncReqInfo* req) {
    VYR_ASSERT(req->done != nullptr);
    WtLock lock;
    if (list_is_empty(&wtlist))
        return false;
    WorkerThread* wt = awake_worker_of(req);
    if (wt == nullptr) {
        // The most recently idle worker is the likeliest to be awake still.
        wt = VYR_CONTAINER_OF(wtlist.prev, WorkerThread, wtlink);
        if (wt->sleeping)
            return false;
    }
    trace(LOG_ASYNCREQ, "async_req_post: req %p, type %d", static_cast<void*>(req), req->type);
    list_remove(&wt->wtlink);
    wtlist_size--;
    hand_over(wt, req, false);
    return true;
}

void async_req_after_fork() {
    bool clock_lost = false;
    LINK lost;
    list_init(&lost);
    {
        WtLock lock;
        while (!list_is_empty(&wtall)) {
            WorkerThread* wt = VYR_CONTAINER_OF(wtall.next, WorkerThread, alllink);
            list_remove(&wt->alllink);
            AsyncReqInfo* req = wt->req;
            if (req == &timer_req) {
                clock_lost = true;
            } else if (req != nullptr && req != &shutdown_req) {
                // Its call ran, or was to run, in a thread this process does not
                // have: its owner learns that it never completed.
                req->error = ECANCELED;
                post_event(req->done, req);
            }
            // The condition variable is not destroyed: its copy may still count
            // the parent's waiter, and destroying it would wait for that one.
            loc_free(wt);
        }
        list_init(&wtlist);
        list_init(&wakelist);
        wake_pending.store(false, std::memory_order_relaxed);
        awake_idle = 0;
        wtlist_size = 0;
        wtrunning_count = 0;
    }
    trace(LOG_ASYNCREQ, "async_req_after_fork: workers forgotten, clock %s", clock_lost ? "restarted" : "not running");
    if (clock_lost) {
        async_req_post(&timer_req);
        return;
    }
    shutdown_set_stopped(&async_shutdown);
}
