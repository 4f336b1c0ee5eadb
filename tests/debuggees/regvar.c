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
