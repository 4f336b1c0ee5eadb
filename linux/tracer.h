// The one path to ptrace and tkill. The kernel accepts ptrace requests only
// from the thread that attached, and the agent attaches from its dispatch
// thread: a request from another thread would fail with ESRCH and look like
// "thread gone", so each call checks the thread it runs on and ends the
// process on a call from any other.
#pragma once

#include <sys/types.h>

// ptrace (request, pid, addr, data); the result and errno as ptrace gives them.
// errno is cleared first, so a PEEK result of -1 with errno 0 is data.
long tracer_ptrace(int request, pid_t pid, void* addr, void* data);
// tkill (tid, sig); 0, or -1 with errno.
int tracer_tkill(pid_t tid, int sig);
// For the child side of a fork whose child will trace itself: checks that the
// fork happens on the dispatch thread, so that the child's tracer is the
// thread that issues every later request.
void tracer_check_fork();
