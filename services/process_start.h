// Starting programs on the target with their standard input, output and
// error on virtual streams: pipes or a pseudo-terminal, fork and exec (the
// child optionally traced by the agent), pumps between the descriptors and
// the streams, and the "exited" event of the Processes services.
#pragma once

#include <cstdint>

#include "services/sigsets.h"

struct Channel;
struct StartedProcess;

// Called once after the program exited, before its record goes.
typedef void (*ProcessExitCallBack)(void* args);

// What to start; the caller owns every string and set in it.
struct ProcessStartOptions {
    char** envp;             // name=value strings ended by null, or null for the agent's environment
    const char* dir;         // working directory, or null for the agent's
    const char* exe;         // file to run; looked up in the PATH of the environment without a slash
    char** args;             // argument vector ended by null; element 0 is the program's name
    int attach;              // start it traced by the agent
    int attach_mode;         // context_attach mode bits 2, 4, 8
    int use_terminal;        // a new pseudo-terminal instead of three pipes
    SignalSet sig_dont_stop; // read by the Processes service when it attaches
    int set_dont_stop;       // sig_dont_stop was given
    SignalSet sig_dont_pass;
    int set_dont_pass;
    const char* service;         // type of the program's streams ("Processes", "ProcessesV1", "Terminals")
    ProcessExitCallBack exit_cb; // called for a successful start only
    void* exit_args;
};

// Starts the program for the channel (whose broadcast group hears its
// "exited"). 0, or -1 with errno: the error of a failing call, or of the
// child's exec as the child reported it. `*selfattach` becomes 1 once the
// error pipe exists; after a start with `attach` it tells that the child
// made itself traced. `*prs` is set whenever a child was forked, also when
// the start then failed (its exit is still reported).
int start_process(Channel* c, ProcessStartOptions* opts, int* selfattach, StartedProcess** prs);

// The running started program of a pid, or null.
StartedProcess* find_process(int pid);

// The stream ID of 0 input, 1 output, 2 error; null when absent.
const char* get_process_stream_id(StartedProcess* prs, int which);
// The pseudo-terminal master, -1 with pipes.
int get_process_tty(StartedProcess* prs);
int get_process_pid(StartedProcess* prs);
// Non-zero once a read of the program's output or error returned data.
int get_process_out_state(StartedProcess* prs);
// The exit status, or the negated number of the signal that ended it.
int64_t get_process_exit_code(StartedProcess* prs);
// The terminal size (columns, rows); always 0.
int get_process_tty_win_size(StartedProcess* prs, unsigned* width, unsigned* height);
// Sets the terminal size; `*changed` tells whether it changed. The stored
// size gives 0 at once; without a terminal -1 with ERR_OTHER "Process is
// not connected to sudo-terminal"; a failing ioctl -1 with its errno.
int set_process_tty_win_size(StartedProcess* prs, unsigned width, unsigned height, int* changed);

// Registers the exit listener with the waitpid service; once only.
void ini_process_start();
