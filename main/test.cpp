// The test process. Built without optimisation, with DWARF 4 and frame
// pointers and without sanitizer instrumentation (see main/CMakeLists.txt),
// so that its names, frames and locals look the same in every build of the
// agent; every function is kept out of line and kept in the image.
#include "main/test.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/mdep.h"

#define VYR_TEST_FUNC [[gnu::noinline, gnu::used]]

namespace {

char array[4096];

} // namespace

extern "C" {

[[gnu::used]] char vyr_test_char = 0;
[[gnu::used]] short vyr_test_short = 0;
[[gnu::used]] long vyr_test_long = 0;
[[gnu::used]] int vyr_test_func_call_cnt = 0;
[[gnu::used]] char* vyr_test_array = array;
[[gnu::used]] const char* vyr_test_str = "abc";
[[gnu::used]] char vyr_test_array_field[3][5];

VYR_TEST_FUNC void vyr_test_func3(void) {
    vyr_test_char++;
    usleep(1000);
}

VYR_TEST_FUNC int vyr_test_func2(void) {
    int func2_local1 = 1;
    int func2_local2 = 2;
    struct test_struct {
        int f_int;
        int f_int2;
    } func2_local3 = {3, 153};
    test_struct* func2_local4 = &func2_local3;
    float func2_local5 = 3.14f;
    double func2_local6 = 2.71;
    long func2_local7 = 0;
    struct test_bits {
        int zero;
        unsigned u1 : 1;
        unsigned u2 : 2;
        unsigned u3 : 3;
        unsigned u4 : 4;
        unsigned u7 : 7;
        unsigned u9 : 9;
        unsigned u17 : 17;
        int s1 : 1;
        int s2 : 2;
        int s3 : 3;
        int s4 : 4;
        int s7 : 7;
        int s9 : 9;
        int s17 : 17;
    } func2_local8 = {0, 1, 2, 3, 4, 7, 9, 17, -1, -2, 3, 4, 7, 9, 17};
    const char* func2_local9 = "bcd";
    int* func2_local10 = &errno;
    (void)func2_local4;
    (void)func2_local5;
    (void)func2_local6;
    (void)func2_local7;
    vyr_test_short++;
    errno = vyr_test_short;
    vyr_test_func3();
    func2_local1++;
    func2_local2 = func2_local1;
    return func2_local2 + *func2_local10 + func2_local8.zero + func2_local9[0];
}

VYR_TEST_FUNC int vyr_test_func1(void) {
    vyr_test_long++;
    return vyr_test_func2();
}

VYR_TEST_FUNC int vyr_test_func0(int arg) {
    (void)arg;
    return vyr_test_func1();
}

VYR_TEST_FUNC int vyr_test_func_int(int a, int b) {
    vyr_test_func_call_cnt++;
    return a + b;
}

VYR_TEST_FUNC long vyr_test_func_long(long a, long b) {
    vyr_test_func_call_cnt++;
    return a + b;
}

VYR_TEST_FUNC double vyr_test_func_double(double a, double b) {
    vyr_test_func_call_cnt++;
    return a + b;
}

// The stop flag is written once by the main thread and read here in a loop
// without a lock; volatile keeps every read a load from memory.
VYR_TEST_FUNC void* test_sub(void* arg) {
    volatile int* stop = static_cast<volatile int*>(arg);
    while (*stop == 0) vyr_test_func0(3);
    return nullptr;
}

VYR_TEST_FUNC void test_proc(void) {
    pthread_t threads[4] = {};
    bool started[4] = {};
    volatile int stop = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 5; j++) vyr_test_array_field[i][j] = static_cast<char>(5 * i + j);
    vyr_test_func0(1);
    for (int i = 0; i < 4; i++) {
        if (pthread_create(&threads[i], &pthread_create_attr, test_sub, const_cast<int*>(&stop)) != 0) {
            std::perror("pthread_create");
            break;
        }
        started[i] = true;
    }
    for (int i = 0; i < 9; i++) vyr_test_func0(2);
    stop = 1;
    for (int i = 0; i < 4; i++)
        if (started[i])
            pthread_join(threads[i], nullptr);
}

} // extern "C"
