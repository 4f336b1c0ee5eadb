/* Source lines to step through with the program's own line table: once `go`
   is set, main calls `work` for ever; `work` calls `helper` on one line and
   adds one on the next. The tests name the lines by their numbers. */
#include "common.h"

volatile long total;

int __attribute__((noinline)) helper(int k) {
    return k * 2;
}

void __attribute__((noinline)) work(int k) {
    total += helper(k);
    total += 1;
}

int main(void) {
    announce("go", (const void*)&go);
    wait_for_go();
    for (int k = 0;; k++) work(k);
}
