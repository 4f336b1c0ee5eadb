/* The other unit of the "lines" debuggee and its main: b_func's return line
   has two runs of code at two columns, and a_func lies in the unit before. */
#include "../common.h"
#include "shared.h"

int a_func(int x);

int __attribute__((noinline)) b_func(int x) {
    return twice(x) + a_func(x);
}

int main(void) {
    announce("go", (const void*)&go);
    wait_for_go();
    for (;;) b_func(1);
}
