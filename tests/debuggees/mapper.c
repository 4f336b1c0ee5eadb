/* Maps the file named by its argument whole, readable and executable, as a
   loader would map a one-segment program of another machine, prints where,
   and stops itself until `go` is set. */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        return 1;
    void* at = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
        return 1;
    announce("mapped", at);
    announce("go", (const void*)&go);
    while (go == 0) kill(getpid(), SIGSTOP);
    return 0;
}
