/* Code for the disassembler: integer arithmetic, branches, calls, shifts,
   byte and word operations and 64-bit constants, built at -O0 and -O2 so
   that the listings can be compared with objdump's. As a debuggee it
   announces its functions and a page of code whose first half-page lies
   behind an unmapped page, then waits for `go` and spins. */
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common.h"

struct point {
    int x;
    short y;
    char tag;
    long z;
};

volatile uint64_t sink;

__attribute__((noinline)) long mix(long a, long b) {
    long r = a * 3 + b;
    r ^= a >> 3;
    r |= (unsigned long)b << 5;
    r &= 0x7fffffffffffLL;
    if (r < 0) r = -r;
    return r - 17;
}

__attribute__((noinline)) int bytes(const unsigned char* p, int n) {
    int sum = 0;
    for (int i = 0; i < n; i++) {
        signed char c = (signed char)p[i];
        sum += c;
        if (p[i] == 0x80) sum -= 2;
    }
    return sum;
}

__attribute__((noinline)) short words(short* w, unsigned short u) {
    w[1] = (short)(w[0] + u);
    w[2] = (short)(w[1] << 2);
    return (short)(w[2] - (short)u);
}

__attribute__((noinline)) uint64_t constants(uint64_t v) {
    v += 0x1122334455667788ULL;
    v ^= 0xfffffffffffffff0ULL;
    v = v * 0x9e3779b97f4a7c15ULL;
    return v >> 7;
}

__attribute__((noinline)) long points(struct point* p, int n) {
    long t = 0;
    for (int i = 0; i < n; i++) {
        p[i].x += i;
        p[i].y = (short)(p[i].y - 1);
        p[i].tag = (char)(p[i].tag | 1);
        t += p[i].z + p[i].x + p[i].y + p[i].tag;
    }
    return t;
}

__attribute__((noinline)) int choose(int k) {
    switch (k) {
    case 0: return 11;
    case 1: return 23;
    case 2: return mix(k, 3);
    case 3: return 47;
    case 4: return bytes((const unsigned char*)"abc", 3);
    case 5: return 91;
    default: return -1;
    }
}

typedef long (*binop)(long, long);

__attribute__((noinline)) long apply(binop f, long a, long b) { return f(a, b) + f(b, a); }

__attribute__((noinline)) unsigned shifts(unsigned a, int n) {
    unsigned r = a << (n & 31);
    r |= a >> 1;
    r ^= (unsigned)((int)a >> 3);
    r += (a << 7) | (a >> 25);
    return r;
}

__attribute__((noinline)) long recurse(long n) { return n <= 1 ? 1 : n * recurse(n - 1) % 1000003; }

int main(int argc, char** argv) {
    (void)argv;
    struct point pts[4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    short w[3] = {1, 2, 3};
    unsigned char buf[8] = {1, 0x80, 3, 0xff, 5, 6, 7, 8};
    sink = (uint64_t)mix(argc, 2) + (uint64_t)bytes(buf, 8) + (uint64_t)words(w, 9) + constants(3) +
           (uint64_t)points(pts, 4) + (uint64_t)choose(argc) + (uint64_t)apply(mix, 4, 5) + shifts(7, argc) +
           (uint64_t)recurse(10);

    /* Three pages: the first is unmapped again, the second starts with
       48 89 e5 c3 and goes on with nops, the third holds nops ending in a ret. */
    const long page = sysconf(_SC_PAGESIZE);
    unsigned char* code = mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(code, 0x90, 3 * page);
    code[page] = 0x48;
    code[page + 1] = 0x89;
    code[page + 2] = 0xe5;
    code[page + 3] = 0xc3;
    code[3 * page - 1] = 0xc3;
    munmap(code, page);
    mprotect(code + page, 2 * page, PROT_READ | PROT_EXEC);

    announce("go", (const void*)&go);
    announce("mix", (const void*)mix);
    announce("bytes", (const void*)bytes);
    announce("choose", (const void*)choose);
    announce("main", (const void*)main);
    announce("code_page", (const void*)(code + page));
    wait_for_go();
    for (;;) sink += (uint64_t)recurse(5);
    return 0;
}
