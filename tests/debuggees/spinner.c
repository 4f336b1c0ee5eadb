/* Threads that spin: argv[1] threads in all (5 by default), the main thread
   among them. Once `go` is set the main thread starts one more thread.
   With argv[2] "hop" each of the other threads instead starts its successor
   and ends, without pause: the number of threads stays the same while new
   threads keep appearing. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"

volatile unsigned long counters[64];

static void* spin(void* arg) {
    volatile unsigned long* c = arg;
    for (;;) (*c)++;
    return NULL;
}

static void* hop(void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    while (pthread_create(&t, &attr, hop, arg) != 0) {
    }
    return NULL;
}

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 5;
    if (n < 1 || n > 60) n = 5;
    const int hopping = argc > 2 && strcmp(argv[2], "hop") == 0;
    for (int i = 1; i < n; i++) {
        pthread_t t;
        pthread_create(&t, NULL, hopping ? hop : spin, (void*)&counters[i]);
        if (hopping) pthread_detach(t);
    }
    announce("go", (const void*)&go);
    wait_for_go();
    pthread_t extra;
    pthread_create(&extra, NULL, spin, (void*)&counters[63]);
    for (;;) counters[0]++;
}
