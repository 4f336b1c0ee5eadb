/* A library opened while the program runs: once `go` is set, the program
   opens the library named by its argument, announces the library's function
   `lib_work` and its counter `lib_calls`, and calls the function in a loop. */
#include <dlfcn.h>
#include <stdio.h>

#include "common.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    announce("go", (const void*)&go);
    wait_for_go();
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (lib == NULL) {
        printf("error=%s\n", dlerror());
        fflush(stdout);
        return 1;
    }
    unsigned long (*lib_work)(unsigned long) = (unsigned long (*)(unsigned long))dlsym(lib, "lib_work");
    announce("lib_work", (const void*)lib_work);
    announce("lib_calls", dlsym(lib, "lib_calls"));
    unsigned long sum = 0;
    for (unsigned long i = 0;; i++) sum += lib_work(i);
    return (int)sum;
}
