/* A thread three calls deep: main calls outer, outer middle, middle inner,
   and inner stops the process with SIGSTOP by a bare system call, so the
   stop lies in inner's own code. Whoever resumes it finds it stopping again
   at the same place until `go` is set; then it spins in inner. Before that it
   offers a scratch area where the tests lay out code and stacks of their own.
   With an argument it does not stop: it spins in inner at once. */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

volatile unsigned long spins;
unsigned char scratch[65536];

void __attribute__((noinline)) inner(long depth) {
    long pid = getpid();
    while (go == 0) {
        long r;
        __asm__ volatile("syscall" : "=a"(r) : "0"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP) : "rcx", "r11", "memory");
    }
    for (;;) spins += (unsigned long)depth;
}

void __attribute__((noinline)) middle(long depth) {
    inner(depth + 1);
    spins++;
}

void __attribute__((noinline)) outer(long depth) {
    middle(depth + 1);
    spins++;
}

int main(int argc, char** argv) {
    (void)argv;
    announce("scratch", scratch);
    announce("go", (const void*)&go);
    if (argc > 1) go = 1;
    outer(1);
    return 0;
}
