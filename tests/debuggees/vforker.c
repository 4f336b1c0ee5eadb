/* A thread that cannot be stopped: once `go` is set, the second thread calls
   vfork and then waits in the kernel until its child lets go of the memory
   they share, which the child never does; a stop signal does not end that
   wait. The child only waits, and is killed when that thread ends. */
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "common.h"

static void* vforking(void* arg) {
    (void)arg;
    wait_for_go();
    if (vfork() == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    return NULL;
}

int main(void) {
    pthread_t t;
    pthread_create(&t, NULL, vforking, NULL);
    announce("go", (const void*)&go);
    struct timespec ts = {0, 1000000};
    for (;;) nanosleep(&ts, NULL);
    return 0;
}
