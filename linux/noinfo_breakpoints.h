// The hooks of the breakpoint engine that the back end calls, as they behave
// while no breakpoint engine is built: no breakpoint is ever planted, so
// memory passes unchanged, nothing is cloned, removed or stepped over, and
// eventpoints are remembered but never planted. Replaced when the breakpoint engine lands.
#pragma once

#include <cstddef>
#include <cstdint>

struct Context;
struct Breakpoint;

typedef void (*EventPointCallBack)(Context* ctx, void* args);

// No eventpoint is planted: null. The location and callback are kept so
// that tests can run what a hit would run.
Breakpoint* create_eventpoint(const char* location, Context* ctx, EventPointCallBack callback, void* args);
// The callback and argument of the eventpoint made at `location` (a constant
// name); 0, or -1 when none was made.
int noinfo_find_eventpoint(const char* location, EventPointCallBack* callback, void** args);
// Memory as read or written holds no planted instruction: 0, buffer unchanged.
int check_breakpoints_on_memory_read(Context* ctx, uint64_t address, void* buf, size_t size);
int check_breakpoints_on_memory_write(Context* ctx, uint64_t address, void* buf, size_t size);
void unplant_breakpoints(Context* ctx);
void clone_breakpoints_on_process_fork(Context* parent, Context* child);
void invalidate_breakpoints_on_process_exec(Context* ctx);
// No address holds a planted breakpoint: 0.
int is_breakpoint_address(Context* ctx, uint64_t address);
// Nothing to step over: 0, the caller resumes the thread itself.
int skip_breakpoint(Context* ctx, int single_step);
