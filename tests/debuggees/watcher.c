/* Data for watchpoints: once `go` is set, a loop writes `written` (never
   reading it), reads `readonly_value` (never writing it) into `sink`, and
   calls `tick`. With the argument "thread" the loop runs in a new thread;
   with "exec" the program first executes itself with the argument "looping",
   which runs the loop at once. */
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "common.h"

volatile int written __attribute__((aligned(8)));
volatile int readonly_value __attribute__((aligned(8))) = 5;
volatile long sink;
volatile int slots[8] __attribute__((aligned(8)));

__attribute__((noinline)) void tick(void) { __asm__ volatile("" ::: "memory"); }

static void* loop(void* arg) {
    (void)arg;
    for (int i = 1;; i++) {
        written = i;
        sink = readonly_value;
        tick();
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "looping") == 0) loop(NULL);
    announce("go", (const void*)&go);
    announce("written", (const void*)&written);
    announce("readonly_value", (const void*)&readonly_value);
    announce("sink", (const void*)&sink);
    announce("slots", (const void*)slots);
    announce("tick", (const void*)tick);
    wait_for_go();
    if (argc > 1 && strcmp(argv[1], "exec") == 0) execl("/proc/self/exe", argv[0], "looping", (char*)NULL);
    if (argc > 1 && strcmp(argv[1], "thread") == 0) {
        pthread_t t;
        pthread_create(&t, NULL, loop, NULL);
        pthread_join(t, NULL);
    }
    loop(NULL);
    return 0;
}
