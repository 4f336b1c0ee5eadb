/* A loop for dynamic printf: pass n sets "counter" to n and then reaches
   "here" (announced), where n is a local of main and the frame is set up;
   "text" points to a string and "nothing" is a null pointer; "edge" is a
   string that ends right before an unmapped page and "open_end" one that
   runs into it without a zero. The loop runs once the test sets "go". */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common.h"

volatile unsigned long counter;
const char* text = "hello";
const char* nothing;
const char* edge;
const char* open_end;
char word[8] = "word";

static void sink(unsigned long n) { (void)n; }

int main(void) {
    long page = sysconf(_SC_PAGESIZE);
    char* area = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return 1;
    /* Two readable pages, each followed by a hole. */
    munmap(area + page, page);
    munmap(area + 3 * page, page);
    memset(area, 'x', page);
    memcpy(area + page - 5, "tail", 5);
    edge = area + page - 5;
    memset(area + 2 * page, 'y', page);
    open_end = area + 3 * page - 3000;
    announce("counter", (const void*)&counter);
    announce("here", &&here);
    announce("go", (const void*)&go);
    wait_for_go();
    for (unsigned long n = 0;; n++) {
        counter = n;
    here:
        sink(n);
    }
    return 0;
}
