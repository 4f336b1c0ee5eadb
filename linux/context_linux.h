// The Linux back end of the context layer: processes and threads of the host
// as contexts through ptrace (attach, threads, fork, clone, exec, signals and
// exit from waitpid stops), their execution control (stop, continue, single
// step, detach, terminate) and target access (memory by 8-byte ptrace words,
// the per-thread register cache, the memory map from /proc, the ISA). It
// implements services/context_backend.h; this header adds only what is
// Linux's own: the traced child's side, the /proc readers.
// Dispatch thread only: the kernel accepts ptrace requests only from the
// tracing thread.
#pragma once

#include "services/context_backend.h"

// ---- processes, threads and debug events ----

// In a child forked by the agent: become traced by the parent. 0, or -1 with errno.
int context_attach_self();
// Start of the back end; called by ini_contexts.
void init_contexts_sys_dep();

// Readers of /proc.
// The state character of a process or thread, or -1 (EOF) when unknown.
int get_process_state(int pid);
// The thread group (process) of a task; the pid itself when unknown.
int get_thread_group_id(int pid);
// The task IDs of a process in directory order, in temporary memory; *cnt 0 when none.
int* get_thread_ids(int pid, int* cnt);
// A task of the process without a live thread context, or 0.
int get_child_pid(int pid);
