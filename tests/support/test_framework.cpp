#include "tests/support/test_framework.h"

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
