/* Executes itself with the argument "done" once `go` is set; that run exits with 3. */
#include <string.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "done") == 0) return 3;
    announce("go", (const void*)&go);
    wait_for_go();
    execl("/proc/self/exe", argv[0], "done", (char*)NULL);
    return 1;
}
