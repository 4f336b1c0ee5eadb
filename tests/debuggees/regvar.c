/* Built with -O2: a counter that lives in a register across the call that
   stops the program, until `go` is set. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

volatile long go;
volatile long sink;

int main(void) {
    printf("go=%p\n", (void*)&go);
    fflush(stdout);
    long acc = sink + 0x1234;
    while (go == 0) {
        kill(getpid(), SIGSTOP);
        acc = acc * 3 + 1;
    }
    sink = acc;
    return 0;
}

/* A function whose unlikely path the optimiser moves to a cold part of its
   own: its debug information gives its code as a ranges list only. */
__attribute__((cold, noinline)) void report_bad(long v) { fprintf(stderr, "bad %ld\n", v); }
__attribute__((noinline)) long checked(long v) {
    if (__builtin_expect(v < 0, 0)) {
        report_bad(v);
        report_bad(v + 1);
        return -1;
    }
    return v * 2;
}
