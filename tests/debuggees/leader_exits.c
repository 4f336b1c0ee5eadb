/* The main thread ends first once `go` is set; a second thread keeps the
   process alive, spinning, and exits the process with 5 when `go` reaches 2. */
#include <pthread.h>
#include <stdlib.h>

#include "common.h"

volatile unsigned long spins;

static void* worker(void* arg) {
    (void)arg;
    while (go != 2) spins++;
    exit(5);
}

int main(void) {
    pthread_t t;
    pthread_create(&t, NULL, worker, NULL);
    announce("go", (const void*)&go);
    wait_for_go();
    pthread_exit(NULL);
}
