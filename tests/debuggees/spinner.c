/* Threads that spin: argv[1] threads in all (5 by default), the main thread
   among them. Once `go` is set the main thread starts one more thread. */
#include <pthread.h>
#include <stdlib.h>

#include "common.h"

volatile unsigned long counters[64];

static void* spin(void* arg) {
    volatile unsigned long* c = arg;
    for (;;) (*c)++;
    return NULL;
}

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 5;
    if (n < 1 || n > 60) n = 5;
    for (int i = 1; i < n; i++) {
        pthread_t t;
        pthread_create(&t, NULL, spin, (void*)&counters[i]);
    }
    announce("go", (const void*)&go);
    wait_for_go();
    pthread_t extra;
    pthread_create(&extra, NULL, spin, (void*)&counters[63]);
    for (;;) counters[0]++;
}
