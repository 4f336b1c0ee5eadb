/* A thread that spins in one known function called from another, for the
   sampling profiler: it announces both functions, then spins for ever. */
#include "common.h"

volatile unsigned long spins;

__attribute__((noinline)) void spin_here(void) {
    for (;;) spins++;
}

__attribute__((noinline)) void spin_caller(void) {
    spin_here();
    spins = 0;
}

int main(void) {
    announce("spin_here", (const void*)&spin_here);
    announce("spin_caller", (const void*)&spin_caller);
    spin_caller();
    return 0;
}
