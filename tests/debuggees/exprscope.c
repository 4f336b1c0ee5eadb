/* Variables for the Expressions service: frames with parameters and locals,
   static locals, a global, bit fields, arrays of 65536 and 100000 bytes,
   and a loop that calls a function with a parameter. main calls outer, outer
   middle, middle inner, and inner stops the process with SIGSTOP by a bare
   system call until `go` is set, so gdb and then the agent see one stack.
   Then inner calls `leaf` `rounds` times and `done` once, for ever. The
   tests plant breakpoints on lines of this file: keep its layout. */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

struct bits {
    unsigned lo : 3;
    unsigned mid : 6;
    int neg : 5;
    unsigned hi : 10;
};

struct point {
    int x;
    int y;
};

struct shape {
    int id;
    struct point pts[4];
    struct bits flags;
    char name[8];
};

struct shape shapes[3] = {{1, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, {5, 33, -7, 700}, "first"},
                          {2, {{10, 20}, {30, 40}, {50, 60}, {70, 80}}, {2, 60, 3, 1000}, "second"},
                          {3, {{0}}, {0}, "third"}};
long counter = 42;
unsigned char block64k[65536];
unsigned char block100k[100000];
volatile long rounds = 1000;
volatile unsigned long leaf_calls;
volatile unsigned long done_calls;

int __attribute__((noinline)) leaf(int n) {
    leaf_calls++; /* line 44: the first line of leaf */
    return n + 1;
}

void __attribute__((noinline)) done(void) {
    done_calls++; /* line 49: the first line of done */
    counter--;
}

int __attribute__((noinline)) scoped(int k) {
    static int scoped_calls = 5;
    static const char scoped_tag[] = "scope";
    scoped_calls++;
    return k + scoped_calls + scoped_tag[0];
}

void __attribute__((noinline)) inner(long depth, struct shape* s) {
    long pid = getpid();
    int inner_local = (int)depth * 3 + s->id;
    while (go == 0) {
        long r;
        __asm__ volatile("syscall"
                         : "=a"(r)
                         : "0"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP)
                         : "rcx", "r11", "memory");
    }
    for (;;) {
        for (long i = 0; i < rounds; i++) leaf((int)i);
        done();
        counter += inner_local + 1;
    }
}

void __attribute__((noinline)) middle(int count, char letter, double scale) {
    int middle_local = count + 40;
    struct point here = {count, -count};
    short row[3] = {(short)count, (short)(count * 2), (short)(count * 3)};
    unsigned char flag = (unsigned char)letter;
    inner(middle_local, &shapes[1]);
    counter += row[1] + here.x + flag + (long)scale;
}

void __attribute__((noinline)) outer(int level) {
    long outer_local = level * 1000L;
    middle(level + 1, 'm', outer_local / 8.0);
}

int main(int argc, char** argv) {
    (void)argv;
    announce("go", (const void*)&go);
    announce("counter", (const void*)&counter);
    announce("shapes", (const void*)shapes);
    announce("leaf_calls", (const void*)&leaf_calls);
    announce("done_calls", (const void*)&done_calls);
    announce("rounds", (const void*)&rounds);
    announce("scoped", (const void*)scoped);
    announce("done", (const void*)done);
    if (argc > 1)
        go = 1;
    scoped(argc);
    outer(3);
    return 0;
}
