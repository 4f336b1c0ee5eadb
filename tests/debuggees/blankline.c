/* A function whose body begins with a line without code: the blank and
   comment lines below leaf's opening line. The loop calls it with 0, 1, 2,
   ... and counts the calls in `leaf_calls`. The tests plant breakpoints on
   lines of this file: keep its layout. */
#include "common.h"

volatile unsigned long leaf_calls;

int __attribute__((noinline)) leaf(int n) {

    /* line 11: a comment, no code */
    leaf_calls++; /* line 12: the first line with code in leaf */
    return n + 1;
}

int main(void) {
    announce("go", (const void*)&go);
    announce("leaf_calls", (const void*)&leaf_calls);
    announce("leaf", (const void*)leaf);
    wait_for_go();
    long sum = 0;
    for (int i = 0;; i++) sum += leaf(i);
    return (int)sum;
}
