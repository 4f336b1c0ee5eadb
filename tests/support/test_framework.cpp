#include "tests/support/test_framework.h"

#include <mutex>

#include "main/framework.h"

void test_ini_framework() {
    static std::once_flag once;
    std::call_once(once, [] { ini_framework(); });
}
