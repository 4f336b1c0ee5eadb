/* Once `go` is set: raises SIGUSR1 (handled, counted and printed as
   "usr1=<count>"), then SIGSEGV (default action), then prints "survived". */
#include <signal.h>
#include <string.h>

#include "common.h"

volatile sig_atomic_t usr1_count;

static void on_usr1(int sig) {
    (void)sig;
    usr1_count++;
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    announce("go", (const void*)&go);
    wait_for_go();
    raise(SIGUSR1);
    printf("usr1=%d\n", (int)usr1_count);
    fflush(stdout);
    raise(SIGSEGV);
    printf("survived\n");
    fflush(stdout);
    return 0;
}
