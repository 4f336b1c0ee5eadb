// Tests of the orderly shutdown. Each case runs in a process of its own, as
// ctest starts them: a process can shut down only once.
#include "framework/shutdown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/config.h"
#include "framework/events.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

// A component under test: counts its notifications and runs what the case
// asks for when notified.
struct Component {
    ShutdownInfo info{};
    int notified = 0;
    void (*on_notify)(Component* self) = nullptr;
    void* data = nullptr;

    Component() {
        info.notify = notify;
        info.client_data = this;
    }
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    static void notify(ShutdownInfo* info) {
        auto* c = static_cast<Component*>(info->client_data);
        c->notified++;
        if (c->on_notify != nullptr)
            c->on_notify(c);
    }
};

struct Done {
    int calls = 0;
};

void done_handler(void* arg) { static_cast<Done*>(arg)->calls++; }

void set_flag(void* arg) { *static_cast<bool*>(arg) = true; }

// Starts a shutdown that ends in `done` and runs the loop until it stops.
void shut_down(Done* done) {
    EXPECT_EQ(shutdown_start(done_handler, done), 0);
    run_event_loop();
}

// Passes itself along the queue a few times before it stops the loop, so that
// the events queued now and those they queue in turn run first.
void stop_loop_later(void* arg) {
    auto rounds = reinterpret_cast<uintptr_t>(arg);
    if (rounds == 0) {
        cancel_event_loop();
        return;
    }
    post_event(stop_loop_later, reinterpret_cast<void*>(rounds - 1));
}

// Runs the loop once more until the queue has settled: a notification queued
// by mistake runs in it.
void drain_loop() {
    post_event(stop_loop_later, reinterpret_cast<void*>(uintptr_t{8}));
    run_event_loop();
}

TEST(Shutdown, WithNoActiveComponentStopsLoopAndCallsHandler) {
    test_ini_queue();
    Done done;
    static bool after = false; // the event stays queued when the test passes
    EXPECT_EQ(shutdown_start(done_handler, &done), 0);
    EXPECT_EQ(done.calls, 0) << "the handler runs from the notification event";
    post_event(set_flag, &after);
    run_event_loop();
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(after) << "the loop stops right after the notification event";
}

void stop_self_twice(Component* c) {
    shutdown_set_stopped(&c->info);
    shutdown_set_stopped(&c->info);
}

void post_stop(Component* c);

void stop_event(void* arg);

TEST(Shutdown, StoppingTwiceChangesNothing) {
    test_ini_queue();
    Component a, b, c;
    // A record that never started is stopped already.
    ShutdownInfo never_started{};
    shutdown_set_stopped(&never_started);
    EXPECT_EQ(never_started.state, SHUTDOWN_STATE_STOPPED);
    // Before a shutdown: a record stopped twice is out of the list once.
    shutdown_set_normal(&a.info);
    shutdown_set_normal(&b.info);
    shutdown_set_stopped(&a.info);
    shutdown_set_stopped(&a.info);
    EXPECT_EQ(a.info.state, SHUTDOWN_STATE_STOPPED);
    // During one: c stops twice at once when notified, b a little later.
    shutdown_set_normal(&c.info);
    c.on_notify = stop_self_twice;
    b.on_notify = post_stop;

    Done done;
    shut_down(&done);
    EXPECT_EQ(a.notified, 0);
    EXPECT_EQ(b.notified, 1);
    EXPECT_EQ(c.notified, 1);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(b.info.state, SHUTDOWN_STATE_STOPPED);
    EXPECT_EQ(c.info.state, SHUTDOWN_STATE_STOPPED);
    // Once complete: a further stop of a stopped record, or of a component
    // that started again, must not run the completion a second time.
    post_event(stop_event, &b.info);
    drain_loop();
    EXPECT_EQ(done.calls, 1);
    shutdown_set_normal(&a.info);
    post_event(stop_event, &a.info);
    drain_loop();
    EXPECT_EQ(done.calls, 1);
}

TEST(Shutdown, StartTwiceIsRefusedAndFirstHandlerRuns) {
    test_ini_queue();
    Done first, second;
    EXPECT_EQ(shutdown_start(done_handler, &first), 0);
    EXPECT_EQ(shutdown_start(done_handler, &second), 1);
    run_event_loop();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(shutdown_start(done_handler, &second), 1) << "also refused once complete";
    drain_loop();
    EXPECT_EQ(second.calls, 0);
}

void stop_event(void* arg) { shutdown_set_stopped(static_cast<ShutdownInfo*>(arg)); }

void post_stop(Component* c) { post_event(stop_event, &c->info); }

// The first notification of `a`: it starts work again while `b` stops.
void restart_event(void* arg) {
    auto* pair = static_cast<Component**>(arg);
    shutdown_set_normal(&pair[0]->info);
    EXPECT_EQ(pair[0]->info.state, SHUTDOWN_STATE_NORMAL);
    shutdown_set_stopped(&pair[1]->info);
}

void restart_on_first_notify(Component* c) {
    if (c->notified == 1) {
        post_event(restart_event, c->data);
    } else {
        post_stop(c);
    }
}

TEST(Shutdown, PendingComponentThatRestartsIsNotifiedAgain) {
    test_ini_queue();
    Component a, b;
    Component* pair[2] = {&a, &b};
    a.data = pair;
    a.on_notify = restart_on_first_notify;
    shutdown_set_normal(&a.info);
    shutdown_set_normal(&b.info);

    Done done;
    shut_down(&done);
    EXPECT_EQ(a.notified, 2);
    EXPECT_EQ(b.notified, 1);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(a.info.state, SHUTDOWN_STATE_STOPPED);
}

// A notify that stops its own record and one later in the list.
void stop_self_and_data(Component* c) {
    shutdown_set_stopped(&c->info);
    shutdown_set_stopped(static_cast<ShutdownInfo*>(c->data));
}

std::vector<std::string> log_messages(const TempLog& log) {
    std::vector<std::string> res;
    for (const std::string& line : log.lines()) res.push_back(log_message(line));
    return res;
}

std::string ptr_text(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

TEST(Shutdown, NotifiesInStartOrderAndLogsUnderShutdownMode) {
    test_ini_queue();
    TempLog log;
    ASSERT_TRUE(log.ok());
    open_log_file(log.path());
    log_mode = LOG_SHUTDOWN;

    Component a, b, c;
    a.on_notify = stop_self_and_data;
    a.data = &c.info;
    b.on_notify = post_stop;
    shutdown_set_normal(&a.info);
    shutdown_set_normal(&b.info);
    shutdown_set_normal(&c.info);
    Done done;
    shut_down(&done);
    open_log_file(nullptr);
    std::vector<std::string> lines = log_messages(log);

    EXPECT_EQ(a.notified, 1);
    EXPECT_EQ(b.notified, 1);
    EXPECT_EQ(c.notified, 0) << "stopped before its turn";
    EXPECT_EQ(done.calls, 1);
    std::string pa = ptr_text(&a.info), pb = ptr_text(&b.info), pc = ptr_text(&c.info);
    std::vector<std::string> expected = {
        "shutdown_set_normal " + pa,
        "shutdown_set_normal " + pb,
        "shutdown_set_normal " + pc,
        "shutdown start",
        "shutdown notify " + pa + " 1",
        "shutdown_set_stopped " + pa,
        "shutdown_set_stopped " + pc,
        "shutdown notify " + pb + " 1",
        // The stops inside a's notify queued a notification that finds b pending.
        "shutdown notify " + pb + " 2",
        "shutdown_set_stopped " + pb,
        "shutdown complete",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ShutdownDeathTest, ProgrammingErrorsAreCaughtInClientBuild) {
#if VYR_ENABLE_ASSERTS
    test_ini_queue();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static ShutdownInfo record;
    struct Case {
        const char* name;
        void (*call)();
    } const cases[] = {
        {"null handler", [] { shutdown_start(nullptr, nullptr); }},
        {"null record to normal", [] { shutdown_set_normal(nullptr); }},
        {"null record to stopped", [] { shutdown_set_stopped(nullptr); }},
        {"off the dispatch thread", [] { std::thread([] { shutdown_set_normal(&record); }).join(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.call(), "Assertion failed");
    }
#else
    GTEST_SKIP() << "the agent build does not check programming errors";
#endif
}

} // namespace
