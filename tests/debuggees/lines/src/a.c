/* One unit of the "lines" debuggee, compiled as ./src/a.c. */
#include "../shared.h"

int a_func(int x) {
    int y = twice(x);

    return y + 1;
}
