/* Optimised code with inlined calls: outer (not inlined) calls mid, mid
   calls leaf, both forced inline, and leaf stops the process with SIGSTOP by
   a bare system call, so the stop lies in code inlined twice. With the
   argument "block" it stops instead in a nested block of an unoptimised
   function with parameters and locals, one of them shadowing a global. Whoever resumes it finds it stopping
   again at the same place until `go` is set. */
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

volatile long sink;
/* A global that a local of blocky shadows. */
int inside = 9;
/* gcc names its type "short unsigned int". */
volatile unsigned short half = 3;

static void stop_here(void) {
    long pid = getpid();
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "0"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP) : "rcx", "r11", "memory");
}

static inline __attribute__((always_inline)) void leaf(long v) {
    while (go == 0) {
        sink = v;
        long pid = getpid();
        long r;
        __asm__ volatile("syscall" : "=a"(r) : "0"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP) : "rcx", "r11", "memory");
        sink = v + 1;
    }
}

static inline __attribute__((always_inline)) void mid(long v) {
    sink = v * 3;
    leaf(v + 1);
    sink = v * 5;
}

void __attribute__((noinline)) outer(long v) {
    sink = v;
    mid(v + 1);
    sink = v - 1;
}

int __attribute__((noinline, optimize("O0"))) blocky(int first, int second) {
    int before = first + second;
    if (first > 0) {
        int inside = before * 2;
        long wide = inside + 1;
        while (go == 0) stop_here();
        before += (int)wide;
    }
    int after = before - 1;
    return after;
}

int main(int argc, char** argv) {
    announce("go", (const void*)&go);
    if (argc > 1 && strcmp(argv[1], "block") == 0) return blocky(3, 4) > 0 ? 0 : 1;
    outer(sink + half);
    return 0;
}
