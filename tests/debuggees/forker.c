/* Forks once `go` is set; the child exits with 7, the parent reaps it and exits 0. */
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"

int main(void) {
    announce("go", (const void*)&go);
    wait_for_go();
    pid_t child = fork();
    if (child == 0) _exit(7);
    int status = 0;
    waitpid(child, &status, 0);
    printf("child=%d status=%d\n", (int)child, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fflush(stdout);
    return 0;
}
