/* Waits for `go`, then with the argument "fork" forks, or with "exec"
   executes itself with the argument "held"; afterwards every process it
   made waits until it is killed, so that a test can look at it. */
#include <string.h>
#include <unistd.h>

#include "common.h"

static void hold(void) {
    struct timespec ts = {0, 1000000};
    for (;;) nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "held") == 0) hold();
    announce("go", (const void*)&go);
    wait_for_go();
    if (argc > 1 && strcmp(argv[1], "exec") == 0) execl("/proc/self/exe", argv[0], "held", (char*)NULL);
    if (argc > 1 && strcmp(argv[1], "fork") == 0) fork();
    hold();
    return 0;
}
