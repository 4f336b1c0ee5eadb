// The run-control engine in-process: the test is the tracer of a real
// multi-threaded spinner. Safe events run in order once every thread is
// stopped, transactions that check for the stops run again after them, and
// the engine resumes what no client holds.
#include "services/runctrl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/protocol.h"
#include "linux/context_linux.h"
#include "linux/context_linux_internal.h"
#include "services/breakpoints.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/runcontrol_service.h"
#include "services/runctrl_internal.h"
#include "tests/linux/debuggee.h"
#include "tests/support/engine.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

using vyr_test::run_until;

// The multi-threaded spinner; its threads exist once its address is announced.
class Spinner : public vyr_test::Debuggee {
public:
    explicit Spinner(int threads) : vyr_test::Debuggee(VYR_DEBUGGEE_SPINNER, {std::to_string(threads)}) { read_line(); }
};

// The services the context layer builds on.
void start_engine() { vyr_test::start_engine_once({.run_control = true}); }

using vyr_test::attach_done;
using vyr_test::AttachResult;
using vyr_test::live_threads;

bool all_intercepted(Context* process, size_t n) {
    std::vector<Context*> t = live_threads(process);
    if (t.size() != n)
        return false;
    for (Context* c : t)
        if (!is_intercepted(c))
            return false;
    return true;
}

bool all_running(Context* process) {
    for (Context* c : live_threads(process))
        if (c->stopped)
            return false;
    return is_run_ctrl_idle() != 0;
}

// Attaches and waits until every thread is intercepted.
Context* attach(const Spinner& s, size_t threads) {
    AttachResult r;
    EXPECT_EQ(context_attach(s.pid(), attach_done, &r, 0), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    if (r.ctx == nullptr)
        return nullptr;
    EXPECT_TRUE(run_until([&] { return all_intercepted(r.ctx, threads); }));
    return r.ctx;
}

// Terminates the program through the engine and waits for its end.
void finish(Context* process) {
    ContextRef ref(process);
    EXPECT_EQ(terminate_debug_context(process), 0);
    EXPECT_TRUE(run_until([&] { return ref->exited != 0; }));
}

struct SafeRecord {
    std::vector<std::string>* order;
    const char* name;
    Context* process;
    bool all_stopped;
    bool in_safe_event;
};

void record_safe_event(void* arg) {
    auto* r = static_cast<SafeRecord*>(arg);
    r->order->push_back(r->name);
    r->all_stopped = is_all_stopped(r->process) != 0;
    r->in_safe_event = is_safe_event() != 0;
}

TEST(RunCtrlEngine, SafeEventsRunInOrderOnceEveryThreadStopped) {
    start_engine();
    Spinner s(3);
    Context* process = attach(s, 3);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(continue_debug_context(process, nullptr, 0, 1, 0, 0), 0);
    ASSERT_TRUE(run_until([&] { return all_running(process); }));
    EXPECT_EQ(is_all_stopped(process), 0);

    std::vector<std::string> order;
    Context* thread = live_threads(process).at(1);
    SafeRecord first{&order, "first", process, false, false};
    SafeRecord second{&order, "second", process, false, false};
    post_safe_event(process, record_safe_event, &first);
    post_safe_event(thread, record_safe_event, &second);
    EXPECT_EQ(is_run_ctrl_idle(), 0);
    ASSERT_TRUE(run_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    for (const SafeRecord* r : {&first, &second}) {
        SCOPED_TRACE(r->name);
        EXPECT_TRUE(r->all_stopped);
        EXPECT_TRUE(r->in_safe_event);
    }
    EXPECT_EQ(is_safe_event(), 0);
    // The stops were only for the safe events: nothing is reported and the
    // threads run again.
    EXPECT_TRUE(run_until([&] { return all_running(process); }));
    for (Context* c : live_threads(process)) EXPECT_EQ(is_intercepted(c), 0) << c->id;
    finish(process);
}

struct CheckArgs {
    Context* process;
    int* runs;
    bool* done;
    bool* stopped_at_end;
};

void check_client(CheckArgs* a) {
    (*a->runs)++;
    check_all_stopped(a->process);
    *a->stopped_at_end = is_all_stopped(a->process) != 0;
    cache_exit();
    *a->done = true;
}

TEST(RunCtrlEngine, CheckAllStoppedWaitsForTheStopsOnlyWhenSomethingRuns) {
    start_engine();
    Spinner s(2);
    Context* process = attach(s, 2);
    ASSERT_NE(process, nullptr);
    struct Case {
        const char* what;
        bool running;
        int runs;
    };
    const Case cases[] = {
        {"every thread intercepted", false, 1},
        {"threads running", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.running) {
            ASSERT_EQ(continue_debug_context(process, nullptr, 0, 1, 0, 0), 0);
            ASSERT_TRUE(run_until([&] { return all_running(process); }));
        }
        int runs = 0;
        bool done = false;
        bool stopped = false;
        CheckArgs args{process, &runs, &done, &stopped};
        cache_enter<check_client>(nullptr, &args);
        ASSERT_TRUE(run_until([&] { return done; }));
        EXPECT_EQ(runs, c.runs);
        EXPECT_TRUE(stopped);
    }
    finish(process);
}

TEST(RunCtrlEngine, ContextLocksAndTheRunControlLockHoldResumption) {
    start_engine();
    Spinner s(2);
    Context* process = attach(s, 2);
    ASSERT_NE(process, nullptr);
    std::vector<Context*> threads = live_threads(process);
    ASSERT_EQ(threads.size(), 2u);

    // A held thread stays stopped while the other one runs.
    run_ctrl_ctx_lock(threads[0]);
    ASSERT_EQ(continue_debug_context(process, nullptr, 0, 1, 0, 0), 0);
    ASSERT_TRUE(run_until([&] { return !threads[1]->stopped; }));
    EXPECT_TRUE(threads[0]->stopped);
    EXPECT_EQ(is_run_ctrl_idle(), 0);
    run_ctrl_ctx_unlock(threads[0]);
    EXPECT_TRUE(run_until([&] { return all_running(process); }));

    // While the run-control lock is held a new stop request is not followed
    // by any resume; dropping it lets the engine go on.
    run_ctrl_lock();
    EXPECT_EQ(is_run_ctrl_idle(), 0);
    ASSERT_EQ(suspend_debug_context(process), 0);
    run_ctrl_unlock();
    EXPECT_TRUE(run_until([&] { return all_intercepted(process, 2); }));
    EXPECT_TRUE(run_until([&] { return is_run_ctrl_idle() != 0; }));
    finish(process);
}

// The engine's hold on the command-line interpreter, which this program does
// not have: how often it was suspended and resumed.
int cmdline_suspends = 0;
int cmdline_resumes = 0;

void count_suspend(void*) { cmdline_suspends++; }
void count_resume(void*) { cmdline_resumes++; }
RunControlLockListener counting_lock_listener = {count_suspend, count_resume};

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A thread waiting in the kernel for its vfork child takes no stop signal.
// Safe events wait for it, warn at the tenth one-second tick, give it up at
// the twentieth and then run without it; all that time the run-control lock
// holds the command-line interpreter. The ticks are whole seconds, so this
// test takes about twenty.
TEST(RunCtrlEngine, AThreadThatDoesNotStopIsGivenUpAfterTwentySeconds) {
    start_engine();
    vyr_test::Debuggee d(VYR_DEBUGGEE_VFORKER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    AttachResult a;
    ASSERT_EQ(context_attach(d.pid(), attach_done, &a, 0), 0);
    ASSERT_TRUE(run_until([&] { return a.done; }));
    ASSERT_NE(a.ctx, nullptr);
    ContextRef process(a.ctx);
    ASSERT_TRUE(run_until([&] { return all_intercepted(a.ctx, 2); }));
    Context* vforking = nullptr;
    for (Context* t : live_threads(a.ctx))
        if (linux_ext(t)->pid != d.pid())
            vforking = t;
    ASSERT_NE(vforking, nullptr);
    uint64_t one = 1;
    ASSERT_EQ(context_write_mem(a.ctx, go, &one, sizeof(one)), 0);
    ASSERT_EQ(continue_debug_context(a.ctx, nullptr, 0, 1, 0, 0), 0);
    // Past its vfork event stop, in the wait.
    ASSERT_TRUE(run_until([&] { return !vforking->stopped && get_process_state(linux_ext(vforking)->pid) == 'D'; }));

    static bool counting = false;
    if (!counting)
        add_run_control_lock_listener(&counting_lock_listener, nullptr);
    counting = true;
    CapturedLog log(0);
    ASSERT_TRUE(log.ok());
    const int suspends = cmdline_suspends;
    const int resumes = cmdline_resumes;
    std::vector<std::string> order;
    SafeRecord r{&order, "safe", a.ctx, false, false};
    post_safe_event(a.ctx, record_safe_event, &r);
    EXPECT_EQ(cmdline_suspends, suspends + 1);
    ASSERT_TRUE(test_run_until([&] { return !order.empty(); }, 30000));
    EXPECT_TRUE(r.all_stopped);
    EXPECT_EQ(cmdline_resumes, resumes + 1);
    EXPECT_EQ(rc_ext(vforking)->cannot_stop, 1);
    EXPECT_FALSE(vforking->stopped);
    std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(has_line(lines, std::string("Warning: waiting too long for context ") + vforking->id + " to stop"));
    EXPECT_TRUE(has_line(lines, std::string("Cannot stop '") +
                                    (vforking->name != nullptr ? vforking->name : vforking->id) + "': timeout"));
    // The thread that does stop was held for the safe event only.
    EXPECT_TRUE(run_until([&] { return is_run_ctrl_idle() != 0; }));
    d.kill_now();
    EXPECT_TRUE(run_until([&] { return process->exited != 0; }));
}

TEST(RunCtrlEngine, TerminateAndDetachErrors) {
    start_engine();
    struct Case {
        const char* what;
        int (*call)(Context*);
    };
    const Case cases[] = {{"terminate", terminate_debug_context}, {"detach", detach_debug_context}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(nullptr), -1);
        EXPECT_EQ(errno, 0x20010);
    }
}

} // namespace
