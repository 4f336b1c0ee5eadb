/* Functions for calls that a debugger makes in this program's thread: integer
   and pointer arguments, a seventh argument on the stack, a variadic callee,
   strings and arrays, a callee that reports the alignment of its frame, and
   the kinds of arguments and results that cannot be passed in one register.
   It announces its addresses, then waits for `go` in a sleep (a system call
   the kernel restarts when the thread goes on); after `go` it calls `pause_here`
   over and over, so that a breakpoint there stops it at a function's first
   instruction, and counts its rounds in `rounds`. `bump` counts its calls in
   `touched`. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common.h"

struct pair {
    long a;
    long b;
};

volatile long rounds;
volatile long touched;
int values[4] = {7, 8, 9, 10};
const char* greeting = "hello, world";
char small = 'A';
struct pair origin = {1, 2};

int add(int a, int b) { return a + b; }
long lmul(long a, long b) { return a * b; }
long sum7(long a, long b, long c, long d, long e, long f, long g) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g;
}
int sum9(int a, int b, int c, int d, int e, int f, int g, int h, int i) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i;
}
unsigned long slen(const char* s) { return strlen(s); }
int first(const int* p) { return p[0]; }
int third(const int* p) { return p[2]; }
long vsum(int n, ...) {
    va_list ap;
    long total = 0;
    va_start(ap, n);
    for (int i = 0; i < n; i++) total += va_arg(ap, long);
    va_end(ap);
    return total;
}
int char_arg(char c, int x) { return c * 1000 + x; }
void touch(void) { touched++; }
long bump(void) { return ++touched; }
long frame_mod16(void) { return (long)(unsigned long)__builtin_frame_address(0) % 16; }
int bumped(int x) { return x + 1; }
int never_returns(void) {
    for (;;) pause();
    return 0;
}
int die(int code) { exit(code); }
double half(double x) { return x / 2; }
struct pair make_pair(long a, long b) {
    struct pair p = {a, b};
    return p;
}
long pair_sum(struct pair p) { return p.a + p.b; }
long wide_arg(__int128 x) { return (long)x; }
__int128 wide_result(void) { return 1; }

void __attribute__((noinline)) pause_here(void) { rounds++; }
long calls_pause(void) {
    pause_here();
    pause_here();
    return rounds;
}

int main(void) {
    announce("go", (const void*)&go);
    announce("rounds", (const void*)&rounds);
    announce("touched", (const void*)&touched);
    announce("bumped", (const void*)bumped);
    announce("pause_here", (const void*)pause_here);
    wait_for_go();
    for (;;) {
        pause_here();
        usleep(1000);
    }
    return 0;
}
