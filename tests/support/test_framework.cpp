/*
 * Sets up framework parts once per process and runs the event loop until a condition holds.
 * test_run_until keeps a LoopWait on its stack and posts loop_check with its address; the check
 * posts itself again until `done` holds or the deadline passes, then cancels the loop. Nothing
 * queued may keep that address after the return.
 */
#include "tests/support/test_framework.h"

#include <chrono>
#include <mutex>

#include "framework/events.h"
#include "framework/trace.h"
#include "main/framework.h"

void test_ini_framework() {
    static std::once_flag once;
    std::call_once(once, [] { ini_framework(); });
}

void test_ini_queue() {
    static std::once_flag once;
    std::call_once(once, [] {
        ini_trace();
        ini_events_queue();
    });
}

namespace {

long long steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LoopWait {
    const std::function<bool()>* done;
    long long end;
};

void loop_check(void* arg) {
    auto* w = static_cast<LoopWait*>(arg);
    if ((*w->done)() || steady_ms() >= w->end) {
        cancel_event_loop();
        return;
    }
    post_event_with_delay(loop_check, w, 1000);
}

} // namespace

bool test_run_until(const std::function<bool()>& done, int limit_ms) {
    if (done())
        return true;
    LoopWait w{&done, steady_ms() + limit_ms};
    post_event(loop_check, &w);
    run_event_loop();
    // The check may still be queued; it must not outlive `w`.
    cancel_event(loop_check, &w, 0);
    // Asked afresh, because the loop also ends at the deadline.
    return done();
}
