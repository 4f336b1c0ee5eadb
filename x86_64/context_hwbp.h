// x86-64 hardware breakpoints: data watchpoints (and hardware code
// breakpoints) in the debug registers DR0 to DR3, controlled by DR7, with DR6
// telling which of them fired. Slots belong to a process (the breakpoint
// group); every thread of the process carries the same registers, written
// into stopped threads at once and into running threads before they resume.
// Dispatch thread only.
#pragma once

struct Context;
struct TargetBreakpoint;

// Reserves the machine layer's context extension. Start-up, before any
// context exists.
void ini_cpu_bp();

// Called before every continue of a thread: brings its debug registers up to
// date. *single_step becomes 1 when a code breakpoint sits at the PC and the
// thread must step over it with that slot disabled; it is left alone when
// nothing needs writing. 0, or -1 with errno.
int cpu_bp_on_resume(Context* ctx, int* single_step);
// Called at every stop: reads DR6 and records the breakpoints that fired in
// the thread's hit_hw_breakpoints; *triggered is 1 when any did. 0, or -1.
int cpu_bp_on_suspend(Context* ctx, int* triggered);
// The access types a context can plant: 0x13 (data read, data write,
// virtual) for a process whose register table has the debug registers, 0
// for anything else.
int cpu_bp_get_capabilities(Context* ctx);
// Takes slots for the breakpoint and writes every stopped thread of its
// process. 0, or -1 with errno (ERR_UNSUPPORTED when the registers cannot
// cover the request exactly, with "All hardware breakpoints are already in
// use" when no slot is left).
int cpu_bp_plant(TargetBreakpoint* bp);
// Releases the breakpoint's slots and rewrites every stopped thread. 0, or -1.
int cpu_bp_remove(TargetBreakpoint* bp);

// Writes the debug registers of one thread into its register cache (they
// reach the thread when it resumes). `resuming`: the thread is about to
// continue, so a code breakpoint at its PC stays disabled and *single_step
// (when not null) becomes 1. 0, or -1 with errno.
int set_debug_regs(Context* ctx, int resuming, int* single_step);

// The DR7 bits of one slot: enable, exact (for data), RW and LEN. -1 with
// errno (ERR_UNSUPPORTED and a message) for an access type or a length the
// register cannot encode. `second_part`: the slot is the second of a
// read-only watchpoint.
int cpu_bp_dr7_bits(unsigned slot, unsigned access_types, unsigned long long length, int second_part,
                    unsigned long long* bits);
