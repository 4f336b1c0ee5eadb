// Helpers shared by the test programs.
#pragma once

// Brings the framework up once per process (each test case normally runs in a
// process of its own, but a test binary run by hand runs them all in one).
void test_ini_framework();
