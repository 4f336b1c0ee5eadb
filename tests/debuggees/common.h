/* What every debuggee shares: it prints the addresses a test needs on its
   standard output, one "name=value" line each, then waits until the test
   sets `go` in its memory. */
#include <stdio.h>
#include <time.h>

volatile long go;

static void announce(const char* name, const void* addr) {
    printf("%s=%p\n", name, addr);
    fflush(stdout);
}

static void wait_for_go(void) {
    struct timespec ts = {0, 1000000};
    while (go == 0) nanosleep(&ts, NULL);
}
