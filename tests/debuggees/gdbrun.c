/* A program for a debugger's run control: `caller` calls `f`, which changes
   the global `g`; after five rounds it ends as `mode` says (set by the
   debugger): 0 returns 0, 3 exits with 3, 11 writes through a null pointer,
   4 loops for ever, 5 prints "tick <n>" lines for ever, 2 runs `in_thread`
   in a second thread once and returns 0, 6 calls `caller` for ever. It waits for `go` first. */
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "common.h"

volatile int g;
volatile int mode;
volatile int thread_calls;

int f(int x) {
    g = g + x;
    return x * 2;
}

int caller(int i) {
    int r = f(i);
    return r + 1;
}

int in_thread(void) {
    thread_calls++;
    return thread_calls;
}

static void* thread_main(void* arg) {
    (void)arg;
    struct timespec ts = {0, 20000000};
    nanosleep(&ts, NULL);
    in_thread();
    return NULL;
}

int main(void) {
    announce("g", (const void*)&g);
    announce("f", (const void*)f);
    announce("in_thread", (const void*)in_thread);
    announce("mode", (const void*)&mode);
    announce("go", (const void*)&go);
    wait_for_go();
    int sum = 0;
    for (int i = 0; i < 5; i++) sum += caller(i);
    if (mode == 3) exit(3);
    if (mode == 11) *(volatile int*)0 = sum;
    if (mode == 2) {
        pthread_t t;
        pthread_create(&t, NULL, thread_main, NULL);
        pthread_join(t, NULL);
    }
    if (mode == 4)
        for (;;) g++;
    if (mode == 6)
        for (int i = 0;; i++) caller(i);
    if (mode == 5) {
        struct timespec ts = {0, 10000000};
        for (int n = 0;; n++) {
            printf("tick %d\n", n);
            fflush(stdout);
            nanosleep(&ts, NULL);
        }
    }
    return 0;
}
