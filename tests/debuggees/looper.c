/* A loop calling a function. Before it loops it offers memory for the tests:
   a 1 MiB pattern (byte i holds i * 7 + 3) followed by an unmapped page, and
   a stop at an int3 after which it prints the rax value the tracer left:
   "rax=<hex>". */
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common.h"

#define PATTERN_SIZE (1 << 20)

volatile unsigned long calls;

unsigned long work(unsigned long i) {
    calls++;
    return i * 3 + 1;
}

int main(void) {
    long page = sysconf(_SC_PAGESIZE);
    /* The pattern ends where an unmapped page begins. */
    unsigned char* area = mmap(NULL, PATTERN_SIZE + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 1;
    munmap(area + PATTERN_SIZE, page);
    for (long i = 0; i < PATTERN_SIZE; i++) area[i] = (unsigned char)(i * 7 + 3);
    announce("pattern", area);
    announce("hole", area + PATTERN_SIZE);
    announce("calls", (const void*)&calls);
    announce("go", (const void*)&go);
    wait_for_go();
    uint64_t rax;
    __asm__ volatile("xor %%eax, %%eax\n\tint3\n\tmov %%rax, %0" : "=r"(rax) : : "rax");
    printf("rax=%llx\n", (unsigned long long)rax);
    fflush(stdout);
    unsigned long sum = 0;
    for (unsigned long i = 0;; i++) sum += work(i);
    return (int)sum;
}
