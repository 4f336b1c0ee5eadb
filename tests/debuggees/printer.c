/* A loop for dynamic printf: pass n sets "counter" to n and then reaches
   "here" (announced), where n is a local of main and the frame is set up;
   "text" points to a string and "nothing" is a null pointer. The loop runs
   once the test sets "go". */
#include "common.h"

volatile unsigned long counter;
const char* text = "hello";
const char* nothing;
char word[8] = "word";

static void sink(unsigned long n) { (void)n; }

int main(void) {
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
