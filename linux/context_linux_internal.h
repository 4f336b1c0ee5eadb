// State shared by the two halves of the Linux back end: the per-context
// extension record, the register cache layout and the helpers both halves use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "linux/context_linux.h"
#include "services/context.h"

// Register cache layout of a thread: struct user (general registers first,
// debug registers at 848), then struct user_fpregs_struct.
inline constexpr size_t kRegsSize = 1424;
inline constexpr size_t kRegsGeneralSize = 216;
inline constexpr size_t kRegsUserSize = 912;
inline constexpr size_t kRegsFpOffset = 912;
inline constexpr size_t kRegsFpSize = 512;
inline constexpr size_t kRegsDebugOffset = 848;
inline constexpr size_t kRegsEflagsOffset = 144;
static_assert(kRegsFpOffset + kRegsFpSize == kRegsSize);

struct LinuxContextExtension {
    int pid;                               // process ID (process) or thread ID (thread); 0 otherwise
    ContextAttachCallBack attach_callback; // called once when the attach completes or fails, or null
    void* attach_data;                     // client data of attach_callback
    int attach_mode;                       // CONTEXT_ATTACH_* bits
    int ptrace_options;                    // 0 until PTRACE_SETOPTIONS succeeded, then the options
    int ptrace_event;                      // ptrace event of the last stop, 0 none
    uint64_t loader_state;                 // run-time loader state last seen (process)
    int end_of_step;                       // the last stop ends a single step
    uint8_t* regs;                         // register values, kRegsSize bytes (heap), thread only
    uint8_t* regs_valid;                   // 0xff: the value byte is loaded
    uint8_t* regs_dirty;                   // 0xff: the value byte must be written back
    int pending_step;                      // resumed with a single step
    int stop_tries;                        // context_stop calls since the last stop
    int sigstop_posted;                    // a SIGSTOP is on its way and not yet seen
    int sigkill_posted;                    // SIGKILL was delivered on resume
    int detach_requested;                  // being detached
    int sample_timer_armed;                // the profiler tick is posted
    int sample_at_stop;                    // the coming stop takes a profiler sample
};
static_assert(context_extension_ok<LinuxContextExtension>);

extern long linux_ext_offset;

inline LinuxContextExtension* linux_ext(Context* ctx) {
    return context_ext<LinuxContextExtension>(ctx, linux_ext_offset);
}

// Frees a thread's register cache.
void linux_free_regs(Context* thread);
// Reports a thread exited, and its process too when it was the last thread.
void linux_thread_exited(Context* thread);
// Cancels a posted profiler tick of a thread.
void linux_cancel_sample_timer(Context* thread);
// Posts the profiler tick of a running thread after `delay` microseconds.
void linux_arm_sample_timer(Context* thread, uint64_t delay);
// Runs the stop handling for a pid as if waitpid had reported the stop.
void linux_pid_stopped(int pid, int signal, int event);

// Parses the lines of a /proc maps file into regions appended to `map`.
void linux_read_maps(FILE* file, MemoryRegionArray* map);
