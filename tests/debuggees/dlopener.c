/* A library opened while the program runs: once `go` is set, the program
   opens the library named by its argument, announces the library's function
   `lib_work` and its counter `lib_calls`, and calls the function in a loop.
   Before that it announces the run-time loader's debug structure, as the
   loader published it in the program's dynamic section, and the loader
   function that structure names. (The program's own `_r_debug` would be a
   copy made at start-up.) */
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>

#include "common.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct r_debug* r = NULL;
    for (ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; d++)
        if (d->d_tag == DT_DEBUG) r = (struct r_debug*)d->d_un.d_ptr;
    if (r == NULL) return 3;
    announce("r_debug", (const void*)r);
    announce("r_brk", (const void*)r->r_brk);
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
