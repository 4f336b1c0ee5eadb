/*
 * Passes ptrace and tkill requests to the kernel once check_thread has confirmed the dispatch
 * thread; elsewhere it prints the request and aborts before the call.
 */
#include "linux/tracer.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "framework/events.h"

namespace {

void check_thread(const char* what, long arg) {
    if (is_dispatch_thread())
        return;
    std::fprintf(stderr, "%s (%ld) called off the dispatch thread\n", what, arg);
    std::abort();
}

} // namespace

long tracer_ptrace(int request, pid_t pid, void* addr, void* data) {
    check_thread("ptrace", request);
    errno = 0;
    return ptrace(static_cast<__ptrace_request>(request), pid, addr, data);
}

int tracer_tkill(pid_t tid, int sig) {
    check_thread("tkill", sig);
    // Called by number, as the C library offers no tkill wrapper.
    return static_cast<int>(syscall(SYS_tkill, tid, sig));
}
