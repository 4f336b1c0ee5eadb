/* A thread asleep in the C library: main calls outer, outer nap, and nap
   sleeps in nanosleep for a long time, again and again, so that whoever
   attaches finds it inside the library's system call. */
#include <time.h>

#include "common.h"

volatile unsigned long naps;

void __attribute__((noinline)) nap(void) {
    struct timespec ts = {1000, 0};
    for (;;) {
        nanosleep(&ts, NULL);
        naps++;
    }
}

void __attribute__((noinline)) outer(void) {
    nap();
    naps++;
}

int main(void) {
    announce("naps", (const void*)&naps);
    outer();
    return 0;
}
