// Child waiting through asynchronous waitpid requests.
#include "services/waitpid.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

struct ListenerEntry {
    WaitpidListener listener;
    void* client_data;
};

std::vector<ListenerEntry> listeners;
// Set by detach_waitpid_process; valid only during the listener calls of one result.
bool detach_flag = false;

void waitpid_done(void* arg);

void post_request(AsyncReqInfo* req) { async_req_post(req); }

AsyncReqInfo* new_request(int pid) {
    AsyncReqInfo* req = static_cast<AsyncReqInfo*>(loc_alloc_zero(sizeof(AsyncReqInfo)));
    req->done = waitpid_done;
    req->type = AsyncReqWaitpid;
    req->u.wpid.pid = pid;
    req->u.wpid.options = __WALL;
    return req;
}

struct WaitResult {
    int exited;
    int code;
    int signal;
    int event;
    int syscall;
};

WaitResult decode(const AsyncReqInfo* req) {
    int pid = req->u.wpid.pid;
    int status = req->u.wpid.status;
    if (req->u.wpid.rval < 0) {
        int err = req->error;
        trace(err == ECHILD ? LOG_WAITPID : LOG_ALWAYS, "waitpid error (pid %d): %d %s", pid, err, std::strerror(err));
        // The child is gone for us, but how it ended is not known: an error
        // number is no exit code.
        return {1, WAITPID_EXIT_UNKNOWN, 0, 0, 0};
    }
    if ((status & 0x7f) == 0) {
        int code = (status >> 8) & 0xff;
        trace(LOG_WAITPID, "waitpid: pid %d exited, exit code %d", pid, code);
        return {1, code, 0, 0, 0};
    }
    if ((status & 0x7f) != 0x7f) {
        int sig = status & 0x7f;
        trace(LOG_WAITPID, "waitpid: pid %d terminated, signal %d", pid, sig);
        return {1, 0, sig, 0, 0};
    }
    if ((status & 0xff) == 0x7f) {
        int sig = (status >> 8) & 0x7f;
        int syscall = (status >> 15) & 1;
        int event = (status >> 16) & 0xffff;
        trace(LOG_WAITPID, "waitpid: pid %d suspended, signal %d, event code %d", pid, sig, event);
        return {0, 0, sig, event, syscall};
    }
    trace(LOG_ALWAYS, "unexpected status (0x%x) from waitpid (pid %d)", static_cast<unsigned>(status), pid);
    // Not an exit code 0: nothing says the child succeeded.
    return {1, WAITPID_EXIT_UNKNOWN, 0, 0, 0};
}

void waitpid_done(void* arg) {
    AsyncReqInfo* req = static_cast<AsyncReqInfo*>(arg);
    int pid = req->u.wpid.pid;
    trace(LOG_WAITPID, "waitpid: pid %d status %#x, error %d", pid, static_cast<unsigned>(req->u.wpid.status),
          req->error);
    detach_flag = false;
    WaitResult r = decode(req);
    // A listener may register another one: index, not iterators.
    for (size_t i = 0; i < listeners.size(); i++) {
        ListenerEntry e = listeners[i];
        // This runs from the event loop, which no exception may reach: a
        // listener's error is logged and the others are still told.
        int err = trap_run([&] { e.listener(pid, r.exited, r.code, r.signal, r.event, r.syscall, e.client_data); });
        if (err != 0)
            trace(LOG_ALWAYS, "waitpid listener failed (pid %d): %s", pid, errno_to_str(err));
    }
    bool detached = detach_flag;
    detach_flag = false;
    if (!r.exited && !detached) {
        req->u.wpid.status = 0;
        req->u.wpid.rval = 0;
        req->error = 0;
        post_request(req);
        return;
    }
    if (!r.exited)
        trace(LOG_WAITPID, "waitpid: pid %d detached", pid);
    loc_free(req);
}

// One look without blocking: 1 when the status is in the request, as a
// worker would have left it; 0 when the child has not changed state yet; -1
// when the call failed (left to the worker, which makes it again).
int try_status(AsyncReqInfo* req) {
    auto& w = req->u.wpid;
    int status = 0;
    const pid_t r = waitpid(w.pid, &status, w.options | WNOHANG);
    if (r == w.pid) {
        w.status = status;
        w.rval = r;
        req->error = 0;
        return 1;
    }
    return r == 0 || (r < 0 && errno == EINTR) ? 0 : -1;
}

// A resumed child's stop is looked for once, from an event that runs after
// what was queued with the resume (its reply, other commands): a stop found
// then spares a worker's wake-up. The dispatch thread does not wait for the
// stop, busily or not: the debuggees share the processors with the agent,
// and a look repeated until the child stops would take the time it needs to
// run. A worker blocks in waitpid instead.
void quick_look(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    if (try_status(req) > 0) {
        waitpid_done(req);
        return;
    }
    post_request(req);
}

} // namespace

void add_waitpid_listener(WaitpidListener listener, void* client_data) { listeners.push_back({listener, client_data}); }

void add_waitpid_process(int pid) {
    trace(LOG_WAITPID, "waitpid: add pid %d", pid);
    post_request(new_request(pid));
}

void add_waitpid_process_resumed(int pid) {
    trace(LOG_WAITPID, "waitpid: add pid %d", pid);
    post_event(quick_look, new_request(pid));
}

void detach_waitpid_process() { detach_flag = true; }
