// Helpers shared by the test programs.
#pragma once

#include <functional>

// Brings the framework up once per process (each test case normally runs in a
// process of its own, but a test binary run by hand runs them all in one).
void test_ini_framework();

// Brings up only the log lock and the event queue, once per process: no clock
// request and no worker runs, so the millisecond counter moves only when a
// test moves it and nothing else takes temporary memory or joins a shutdown.
void test_ini_queue();

// Runs the event loop on the calling thread (the dispatch thread) until
// `done` holds or `limit_ms` passes, checking every millisecond; returns
// `done`'s value. The limit only keeps a broken test from hanging.
bool test_run_until(const std::function<bool()>& done, int limit_ms);
