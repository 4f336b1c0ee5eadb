// Tests of the event loop: orderings of the two queues, posts from other
// threads, cancelling with and without waiting, the exit event, the node pool
// and the loop's log lines.
#include "framework/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/config.h"
#include "framework/events_internal.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

void* id(intptr_t n) { return reinterpret_cast<void*>(n); }

std::vector<intptr_t> ran;                    // ids of the recorded events, in the order they ran
size_t stop_after = 0;                        // the loop is stopped once this many recorded events ran (0: never)
uint32_t clock_step = 0;                      // what bump_and_record adds to the millisecond counter
std::atomic<bool> off_dispatch_thread{false}; // a recorded event ran on another thread

void record(void* arg) {
    if (!is_dispatch_thread())
        off_dispatch_thread = true;
    ran.push_back(reinterpret_cast<intptr_t>(arg));
    if (stop_after != 0 && ran.size() == stop_after)
        cancel_event_loop();
}

// Stands in for the clock request: the counter moves while this event runs.
void bump_and_record(void* arg) {
    events_timer_ms = events_timer_ms + clock_step;
    record(arg);
}

void other_handler(void*) { ADD_FAILURE() << "a cancelled or foreign event ran"; }

// Runs the loop until `n` recorded events have run.
void run_until(size_t n) {
    stop_after = n;
    run_event_loop();
    stop_after = 0;
}

void run_scenario(void (*scenario)()) {
    post_event([](void* arg) { reinterpret_cast<void (*)()>(arg)(); }, reinterpret_cast<void*>(scenario));
}

EventsStats stats_now() {
    EventsStats s;
    events_get_stats(&s);
    return s;
}

struct timespec mono_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

struct timespec seconds_ago(time_t s) {
    struct timespec t = mono_now();
    t.tv_sec -= s;
    return t;
}

std::vector<intptr_t> seq(intptr_t from, intptr_t to) {
    std::vector<intptr_t> v;
    for (intptr_t i = from; i <= to; i++) v.push_back(i);
    return v;
}

std::vector<intptr_t> join(std::vector<intptr_t> a, const std::vector<intptr_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs `body` on a thread of its own and waits for it.
template <class Body> void on_other_thread(Body body) {
    std::thread t(body);
    t.join();
}

// Spins (yielding) until the counter selected by `field` has moved past `before`.
void await_counter(uint64_t EventsStats::*field, uint64_t before) {
    while (stats_now().*field == before) std::this_thread::yield();
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No clock request runs: the 100 ms rule is under the test's control.
        test_ini_queue();
        ran.clear();
        off_dispatch_thread = false;
    }
    void TearDown() override { EXPECT_FALSE(off_dispatch_thread) << "an event ran off the dispatch thread"; }
};

TEST_F(EventsTest, TimeHelpers) {
    struct CmpCase {
        struct timespec a, b;
        int expected;
    };
    const CmpCase cmp_cases[] = {
        {{5, 0}, {5, 0}, 0},          {{5, 1}, {5, 0}, 1},         {{5, 0}, {5, 1}, -1},
        {{4, 999999999}, {5, 0}, -1}, {{6, 0}, {5, 999999999}, 1}, {{-1, 500}, {0, 0}, -1},
    };
    for (const CmpCase& c : cmp_cases) {
        SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_nsec) + " vs " +
                     std::to_string(c.b.tv_sec) + "." + std::to_string(c.b.tv_nsec));
        EXPECT_EQ(time_cmp(&c.a, &c.b), c.expected);
    }

    struct AddCase {
        const char* name;
        struct timespec start;
        uint64_t usec;
        struct timespec expected;
    };
    const AddCase add_cases[] = {
        {"zero", {7, 5}, 0, {7, 5}},
        {"below a second", {7, 0}, 250000, {7, 250000000}},
        {"carry into seconds", {7, 999999000}, 1, {8, 0}},
        {"carry with remainder", {7, 900000000}, 200000, {8, 100000000}},
        {"whole seconds", {7, 123}, 3000000, {10, 123}},
        {"seconds and carry", {1, 999999999}, 2000001, {4, 999}},
        {"an hour", {0, 0}, 3600ull * 1000000, {3600, 0}},
    };
    for (const AddCase& c : add_cases) {
        SCOPED_TRACE(c.name);
        struct timespec t = c.start;
        time_add_usec(&t, c.usec);
        EXPECT_EQ(t.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(t.tv_nsec, c.expected.tv_nsec);
    }
}

TEST_F(EventsTest, DispatchThreadIdentity) {
    EXPECT_TRUE(is_dispatch_thread());
    bool other = true;
    on_other_thread([&] { other = is_dispatch_thread() != 0; });
    EXPECT_FALSE(other);
}

// Each scenario runs as the first event of a loop run (it counts as one
// immediate event) and the loop stops once the expected events have run.
TEST_F(EventsTest, Ordering) {
    constexpr intptr_t T = 1000; // ids of timers and other threads' posts
    struct Case {
        const char* name;
        uint32_t clock_start; // millisecond counter when the loop starts
        uint32_t step;        // counter advance made by event 1 where it is bump_and_record
        void (*scenario)();
        std::vector<intptr_t> expected;
    };
    const Case cases[] = {
        {"immediate events run in posting order",
         0,
         0,
         [] {
             post_event(record, id(1));
             post_event(record, id(2));
             post_event(record, id(3));
         },
         {1, 2, 3}},
        {"a delay of 0 waits until the queue is empty",
         0,
         0,
         [] {
             post_event(record, id(1));
             post_event_with_delay(record, id(T), 0);
             post_event(record, id(2));
             post_event(record, id(3));
         },
         {1, 2, 3, T}},
        {"after 100 ms a due timer goes in front of the waiting events",
         5000,
         100,
         [] {
             post_event(bump_and_record, id(1));
             post_event(record, id(2));
             post_event(record, id(3));
             post_event_with_delay(record, id(T), 0);
         },
         {1, T, 2, 3}},
        {"99 ms are not enough",
         5000,
         99,
         [] {
             post_event(bump_and_record, id(1));
             post_event(record, id(2));
             post_event_with_delay(record, id(T), 0);
         },
         {1, 2, T}},
        {"the 100 ms rule holds across the counter's wrap",
         0xFFFFFFC0u,
         100,
         [] {
             post_event(bump_and_record, id(1));
             post_event(record, id(2));
             post_event_with_delay(record, id(T), 0);
         },
         {1, T, 2}},
        {"after 100 immediate events the timers are merged", 0, 0,
         [] {
             for (intptr_t i = 1; i <= 150; i++) post_event(record, id(i));
             post_event_with_delay(record, id(T), 0);
         },
         // The scenario itself is the first of the hundred.
         join(join(seq(1, 99), {T}), seq(100, 150))},
        {"due timers are merged in due order",
         0,
         100,
         [] {
             post_event(bump_and_record, id(1));
             post_event(record, id(2));
             struct timespec a = seconds_ago(3), b = seconds_ago(5), c = seconds_ago(1);
             events_post_at(record, id(T + 1), &a);
             events_post_at(record, id(T + 0), &b);
             events_post_at(record, id(T + 2), &c);
         },
         {1, T, T + 1, T + 2, 2}},
        {"equal run times run in posting order",
         0,
         0,
         [] {
             struct timespec t = seconds_ago(1), earlier = seconds_ago(2);
             events_post_at(record, id(T + 1), &t);
             events_post_at(record, id(T + 2), &t);
             events_post_at(record, id(T + 3), &t);
             events_post_at(record, id(T + 0), &earlier);
             events_post_at(record, id(T + 4), &t);
         },
         {T, T + 1, T + 2, T + 3, T + 4}},
        {"equal run times from another thread run in posting order",
         0,
         0,
         [] {
             on_other_thread([] {
                 struct timespec t = seconds_ago(1);
                 for (intptr_t i = 0; i < 4; i++) events_post_at(record, id(T + i), &t);
             });
         },
         {T, T + 1, T + 2, T + 3}},
        {"another thread's posts wait for the next look at the timers",
         0,
         0,
         [] {
             on_other_thread([] {
                 post_event(record, id(T));
                 post_event(record, id(T + 1));
             });
             post_event(record, id(1));
             post_event(record, id(2));
         },
         {1, 2, T, T + 1}},
        {"another thread's posts go in front once 100 ms have passed",
         0,
         100,
         [] {
             on_other_thread([] { post_event(record, id(T)); });
             post_event(bump_and_record, id(1));
             post_event(record, id(2));
         },
         {1, T, 2}},
        {"a timer due later stays behind a timer due now",
         0,
         0,
         [] {
             struct timespec late = mono_now();
             late.tv_sec += 3600;
             events_post_at(record, id(T + 9), &late);
             post_event_with_delay(record, id(T), 0);
             post_event(record, id(1));
         },
         {1, T}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        events_timer_ms = c.clock_start;
        clock_step = c.step;
        run_scenario(c.scenario);
        run_until(c.expected.size());
        EXPECT_EQ(ran, c.expected);
    }
    // The hour-long timer of the last case is still queued, exactly once.
    EXPECT_EQ(cancel_event(record, id(T + 9), 0), 1);
    EXPECT_EQ(cancel_event(record, id(T + 9), 0), 0);
}

TEST_F(EventsTest, OtherThreadWakesIdleLoop) {
    struct Case {
        const char* name;
        bool far_timer; // a timer due in an hour is queued, so the loop waits with a time-out
    };
    const Case cases[] = {
        {"waiting without a timer", false},
        {"waiting for a timer due in an hour", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        if (c.far_timer)
            post_event_with_delay(record, id(99), 3600ull * 1000000);
        uint64_t EventsStats::*wait = c.far_timer ? &EventsStats::timed_waits : &EventsStats::idle_waits;
        uint64_t before = stats_now().*wait;
        // The post is made only once the loop is blocked, so it must wake it.
        std::thread poster([&] {
            await_counter(wait, before);
            post_event(record, id(1));
        });
        run_until(1);
        poster.join();
        EXPECT_EQ(ran, std::vector<intptr_t>{1});
        if (c.far_timer) {
            EXPECT_EQ(cancel_event(record, id(99), 0), 1);
        }
    }
}

TEST_F(EventsTest, CancelWithoutWait) {
    constexpr intptr_t kEnd = 999; // posted after the cancel; ends the run
    struct Case {
        const char* name;
        void (*before)(); // posts made before the cancel
        EventCallBack handler;
        intptr_t arg;
        int expected_result;
        void (*after)(); // posts made after the cancel
        std::vector<intptr_t> expected_ran;
    };
    const Case cases[] = {
        {"first of two immediate events",
         [] {
             post_event(record, id(1));
             post_event(record, id(2));
         },
         record,
         1,
         1,
         nullptr,
         {2, kEnd}},
        {"last immediate event keeps the queue tail in step",
         [] {
             post_event(record, id(1));
             post_event(record, id(2));
         },
         record,
         2,
         1,
         [] { post_event(record, id(3)); },
         {1, 3, kEnd}},
        {"the only immediate event empties the queue",
         [] { post_event(record, id(1)); },
         record,
         1,
         1,
         [] { post_event(record, id(2)); },
         {2, kEnd}},
        {"a delayed event",
         [] {
             post_event_with_delay(record, id(1), 3600ull * 1000000);
             post_event(record, id(2));
         },
         record,
         1,
         1,
         nullptr,
         {2, kEnd}},
        {"an event posted by another thread",
         [] {
             on_other_thread([] { post_event(record, id(1)); });
             post_event(record, id(2));
         },
         record,
         1,
         1,
         nullptr,
         {2, kEnd}},
        {"only the first of two identical events",
         [] {
             post_event(record, id(1));
             post_event(record, id(1));
             post_event(record, id(2));
         },
         record,
         1,
         1,
         nullptr,
         {1, 2, kEnd}},
        {"only the first of two identical timers",
         [] {
             post_event_with_delay(record, id(1), 0);
             post_event_with_delay(record, id(1), 0);
         },
         record,
         1,
         1,
         nullptr,
         {kEnd, 1}},
        {"the last timer keeps the timer queue's tail in step",
         [] {
             struct timespec a = seconds_ago(3), b = seconds_ago(2);
             events_post_at(record, id(1), &a);
             events_post_at(record, id(2), &b);
         },
         record,
         2,
         1,
         [] {
             struct timespec c = seconds_ago(1);
             events_post_at(record, id(3), &c);
         },
         {kEnd, 1, 3}},
        {"the only timer empties the timer queue",
         [] { on_other_thread([] { post_event(record, id(1)); }); },
         record,
         1,
         1,
         [] { on_other_thread([] { post_event(record, id(2)); }); },
         {kEnd, 2}},
        {"the argument must match", [] { post_event(record, id(1)); }, record, 7, 0, nullptr, {1, kEnd}},
        {"the handler must match", [] { post_event(record, id(1)); }, other_handler, 1, 0, nullptr, {1, kEnd}},
        {"nothing queued", nullptr, record, 1, 0, nullptr, {kEnd}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        if (c.before)
            c.before();
        EXPECT_EQ(cancel_event(c.handler, id(c.arg), 0), c.expected_result);
        if (c.after)
            c.after();
        post_event(record, id(kEnd));
        run_until(c.expected_ran.size());
        EXPECT_EQ(ran, c.expected_ran);
    }
}

TEST_F(EventsTest, CancelWithWait) {
    struct Case {
        const char* name;
        bool post_first; // the other thread posts before the cancel begins
        bool delayed;    // the other thread's post carries a delay of an hour
    };
    const Case cases[] = {
        {"the post comes while the dispatch thread waits", false, false},
        {"a delayed post is swallowed as well", false, true},
        {"the post was already queued", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        std::atomic<bool> posted{false};
        auto post = [&posted, delayed = c.delayed] {
            posted = true;
            if (delayed)
                post_event_with_delay(record, id(5), 3600ull * 1000000);
            else
                post_event(record, id(5));
        };
        std::thread poster;
        if (c.post_first) {
            on_other_thread(post);
        } else {
            // The post is made only once the dispatch thread blocks in the cancel.
            uint64_t before = stats_now().cancel_waits;
            poster = std::thread([before, post] {
                await_counter(&EventsStats::cancel_waits, before);
                post();
            });
        }
        EXPECT_EQ(cancel_event(record, id(5), 1), 1);
        EXPECT_TRUE(posted) << "cancel_event returned before the post was made";
        if (poster.joinable())
            poster.join();
        // The swallowed post is in neither queue and never runs.
        EXPECT_EQ(cancel_event(record, id(5), 0), 0);
        post_event(record, id(6));
        run_until(1);
        EXPECT_EQ(ran, std::vector<intptr_t>{6});
    }
}

// Posts event 3 and moves the clock past the 100 ms mark, so that the exit
// event is merged while events are still waiting and must go behind them.
void exit_first(void* arg) {
    post_event(
        [](void* a) {
            record(a);
            post_event(record, id(4));
        },
        id(3));
    bump_and_record(arg);
}

TEST_F(EventsTest, ExitEventLoop) {
    clock_step = 100;
    run_scenario([] {
        post_event(exit_first, id(1));
        post_event(record, id(2));
        post_event_with_delay(record, id(99), 3600ull * 1000000);
        on_other_thread([] { exit_event_loop(); });
        exit_event_loop();
    });
    run_event_loop();
    EXPECT_EQ(ran, (std::vector<intptr_t>{1, 2, 3, 4}));
    // The timer due in an hour did not run and is still queued.
    EXPECT_EQ(cancel_event(record, id(99), 0), 1);

    // The second call left nothing behind: entered again, the loop waits for
    // work instead of finding a second exit event.
    ran.clear();
    uint64_t before = stats_now().idle_waits;
    std::atomic<bool> give_up{false};
    std::thread poster([&] {
        while (stats_now().idle_waits == before && !give_up) std::this_thread::yield();
        if (!give_up)
            post_event(record, id(7));
    });
    run_until(1);
    give_up = true;
    poster.join();
    EXPECT_EQ(ran, std::vector<intptr_t>{7});
}

TEST_F(EventsTest, PoolOverflowUsesHeap) {
    constexpr intptr_t kPosts = 600; // more than the 512 pooled nodes, all outstanding at once
    struct Case {
        const char* name;
        bool other_thread;
    };
    const Case cases[] = {
        {"posts of the dispatch thread", false},
        {"posts of another thread", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        EventsStats before = stats_now();
        auto post_all = [] {
            for (intptr_t i = 1; i <= kPosts; i++) post_event(record, id(i));
        };
        if (c.other_thread)
            on_other_thread(post_all);
        else
            post_all();
        EventsStats posted = stats_now();
        EXPECT_GT(posted.heap_nodes_allocated, before.heap_nodes_allocated);
        run_until(kPosts);
        EXPECT_EQ(ran, seq(1, kPosts));
        EventsStats after = stats_now();
        // Every node taken from the heap was freed after its dispatch.
        EXPECT_EQ(after.heap_nodes_allocated - before.heap_nodes_allocated,
                  after.heap_nodes_freed - before.heap_nodes_freed);
    }
}

TEST_F(EventsTest, DispatchThreadPostsTakeNoLockAndNoHeap) {
    constexpr intptr_t kPosts = 500;
    EventsStats before = stats_now();
    for (intptr_t i = 1; i <= kPosts; i++) post_event(record, id(i));
    EventsStats posted = stats_now();
    EXPECT_EQ(posted.lock_count, before.lock_count);
    EXPECT_EQ(posted.heap_nodes_allocated, before.heap_nodes_allocated);

    run_until(kPosts);
    EXPECT_EQ(ran, seq(1, kPosts));
    EventsStats after = stats_now();
    // The loop looks at the timers at the 100-event marks, not once per event.
    EXPECT_LE(after.lock_count - posted.lock_count, static_cast<uint64_t>(kPosts / 100));
    EXPECT_EQ(after.heap_nodes_allocated, before.heap_nodes_allocated);
}

std::string hex(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}
std::string hex(EventCallBack h) { return hex(reinterpret_cast<const void*>(h)); }

TEST_F(EventsTest, EventcoreLogLines) {
    CapturedLog log(LOG_EVENTCORE);
    ASSERT_TRUE(log.ok());
    post_event(record, id(0x11));
    post_event_with_delay(record, id(0x22), 0);
    on_other_thread([] { post_event(record, id(0x44)); });
    EXPECT_EQ(cancel_event(record, id(0x33), 0), 0);
    run_until(3);
    std::vector<std::string> lines = log.lines();

    const std::string prefix = "VYR [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: ";
    const std::string h = hex(record);
    const std::string node = "(0x[0-9a-f]+)";
    const std::string runtime = ", runtime [0-5][0-9][0-5][0-9]\\.[0-9]{3}";
    struct Case {
        const char* name;
        std::string pattern;
    };
    const Case cases[] = {
        {"immediate post", "post_event: event " + node + ", handler " + h + ", arg 0x11"},
        {"timed post", "post_event: event " + node + ", handler " + h + ", arg 0x22" + runtime},
        {"post from another thread", "post_event: event " + node + ", handler " + h + ", arg 0x44" + runtime},
        {"cancel", "cancel_event: handler " + h + ", arg 0x33, wait 0"},
        {"dispatch of the immediate post", "run_event_loop: event " + node + ", handler " + h + ", arg 0x11"},
        {"dispatch of the timed post", "run_event_loop: event " + node + ", handler " + h + ", arg 0x22"},
        {"dispatch of the other thread's post", "run_event_loop: event " + node + ", handler " + h + ", arg 0x44"},
    };
    ASSERT_EQ(lines.size(), std::size(cases));
    std::string nodes[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(lines[i], m, std::regex(prefix + cases[i].pattern))) << lines[i];
        if (m.size() > 1)
            nodes[i] = m[1];
    }
    // A dispatch names the node its post named. The timer and the other
    // thread's post are merged when the queue has run empty, after 0x11.
    EXPECT_EQ(nodes[4], nodes[0]);
    EXPECT_EQ(nodes[5], nodes[1]);
    EXPECT_EQ(nodes[6], nodes[2]);
}

TEST_F(EventsTest, NoLogLinesWithoutEventcore) {
    CapturedLog log(LOG_PROTOCOL);
    ASSERT_TRUE(log.ok());
    post_event(record, id(1));
    post_event_with_delay(record, id(2), 0);
    cancel_event(record, id(3), 0);
    run_until(2);
    std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(lines.empty());
}

TEST_F(EventsTest, DeferredWakeOfAnIdleLoop) {
    struct Case {
        const char* name;
        bool loop_waits; // the post is made once the loop is blocked
    };
    const Case cases[] = {
        {"loop waiting for work", true},
        {"loop not running", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        if (!c.loop_waits) {
            bool wake = true;
            on_other_thread([&] { wake = events_post_deferring_wake(record, id(1)); });
            // Nobody waits, so nobody needs waking; the event still runs.
            EXPECT_FALSE(wake);
            run_until(1);
        } else {
            uint64_t before = stats_now().idle_waits;
            std::atomic<bool> wake{false};
            std::thread poster([&] {
                await_counter(&EventsStats::idle_waits, before);
                wake = events_post_deferring_wake(record, id(1));
                // The caller's own lock would be let go here.
                if (wake)
                    events_wake_dispatch();
            });
            run_until(1);
            poster.join();
            EXPECT_TRUE(wake);
        }
        EXPECT_EQ(ran, std::vector<intptr_t>{1});
    }
}

// What the running event sees waiting behind it: its own posts and posts of
// other threads count, a timer of its own that is not due does not.
TEST_F(EventsTest, RunningEventSeesTheWorkQueuedBehindIt) {
    struct Case {
        const char* name;
        void (*before)(); // run by the probe event before it looks
        bool queued;
        size_t events; // recorded events of the run, the probe's included
    };
    static const Case cases[] = {
        {"nothing else", [] {}, false, 1},
        {"an event of its own", [] { post_event(record, id(2)); }, true, 2},
        {"a timer of its own due in an hour", [] { post_event_with_delay(other_handler, nullptr, 3600ull * 1000000); },
         false, 1},
        {"a post of another thread", [] { on_other_thread([] { post_event(record, id(2)); }); }, true, 2},
    };
    static const Case* current = nullptr;
    static bool seen = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        current = &c;
        // A timer, so that the loop has looked at the other threads' posts
        // just before the probe runs.
        post_event_with_delay(
            [](void*) {
                current->before();
                seen = events_have_queued();
                record(id(1));
            },
            nullptr, 0);
        run_until(c.events);
        EXPECT_EQ(seen, c.queued);
        cancel_event(other_handler, nullptr, 0);
    }
}

// Posts of several threads in bursts with pauses between them, so that the
// loop keeps passing between running, watching for posts and sleeping: none is
// lost and each thread's posts run in the order it made them.
TEST_F(EventsTest, BurstsOfOtherThreadsAreNeitherLostNorReordered) {
    constexpr int kThreads = 4;
    constexpr intptr_t kPosts = 400; // per thread
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++) {
        posters.emplace_back([t] {
            for (intptr_t i = 0; i < kPosts; i++) {
                post_event(record, id((t + 1) * 100000 + i));
                if (i % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(10 * (i % 13)));
            }
        });
    }
    run_until(kThreads * kPosts);
    for (auto& p : posters) p.join();
    std::vector<std::vector<intptr_t>> per_thread(kThreads);
    for (intptr_t v : ran) per_thread[static_cast<size_t>(v / 100000 - 1)].push_back(v % 100000);
    for (int t = 0; t < kThreads; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(per_thread[static_cast<size_t>(t)], seq(0, kPosts - 1));
    }
}

#if VYR_ENABLE_ASSERTS
TEST_F(EventsTest, ProgrammingErrorsStopTheClient) {
    struct Case {
        const char* name;
        void (*fn)();
    };
    const Case cases[] = {
        {"cancel off the dispatch thread", [] { on_other_thread([] { cancel_event(record, id(1), 0); }); }},
        {"cancel with a null handler", [] { cancel_event(nullptr, id(1), 0); }},
        {"comparing a time with a full second of nanoseconds",
         [] {
             struct timespec a = {1, 1000000000}, b = {1, 0};
             time_cmp(&a, &b);
         }},
        {"adding to a time with a full second of nanoseconds",
         [] {
             struct timespec a = {1, 1000000000};
             time_add_usec(&a, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.fn(), "Assertion failed");
    }
}
#endif

} // namespace
