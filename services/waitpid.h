// Child waiting: every watched child (traced threads, processes the agent
// started) has an asynchronous waitpid request running on a worker thread.
// Its result is decoded on the dispatch thread and handed to the registered
// listeners; while the child is only stopped the request is posted again,
// unless a listener detached it.
#pragma once

// Exit code given to listeners when the end of a child is known but its
// status is not (waitpid itself failed, for example with ECHILD because the
// child was reaped elsewhere, or the status could not be decoded). Real exit
// codes are 0 to 255.
inline constexpr int WAITPID_EXIT_UNKNOWN = -1;

// One wait result, on the dispatch thread:
// - exited 1: the child is gone; exit_code is its exit status (0-255), 0 when
//   a signal killed it (then `signal` is that signal), or WAITPID_EXIT_UNKNOWN;
// - exited 0: the child stopped with `signal`; event_code is the ptrace event
//   (bits 16-31 of the status) and syscall is 1 for a syscall stop (the 0x80
//   marker on the stop signal).
typedef void (*WaitpidListener)(int pid, int exited, int exit_code, int signal, int event_code, int syscall,
                                void* client_data);

// Appends a listener; listeners are called in registration order. The
// system registers two; the table grows past its first 8 entries if needed.
void add_waitpid_listener(WaitpidListener listener, void* client_data);
// Starts watching a pid with one more waitpid request.
void add_waitpid_process(int pid);
// As add_waitpid_process, for a child just resumed (a single step, a
// continue), on the dispatch thread, with no other request watching it: its
// next status is looked for once, without blocking, from an event that runs
// after the caller's, and when it has not come by then the request is handed
// to a worker. Either way the result reaches the listeners the same way,
// through an event that runs after the caller's.
void add_waitpid_process_resumed(int pid);
// Called by a listener while it handles a stop: the request that delivered
// the stop is not posted again (the caller posts a new one when it resumes
// the child).
void detach_waitpid_process();
