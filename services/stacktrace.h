// The StackTrace service and the frame API of the agent: for every stopped
// thread a lazily walked list of stack frames, unwound with call-frame
// information where the symbol readers have it and by the x86-64 crawl
// elsewhere; flushed when the thread runs, changes, has a register written or
// its memory map changes. Dispatch thread only.
#pragma once

#include "services/cpudefs.h"

struct Context;
struct Protocol;
struct VYRBroadcastGroup;

// The service's extension area of every context.
struct StackTraceCache {
    int inlined;  // inlined levels of the top hidden from clients (set by stepping)
    int complete; // the bottom of the stack has been reached
    int frame_cnt;
    int frame_max; // grows by 32
    StackFrame* frames;
};

// Walks until the cache holds `frames` frames or is complete. The cache, or
// null with errno (ERR_CACHE_MISS: the transaction runs again).
StackTraceCache* create_stack_trace(Context* ctx, int frames);

// Frame n (0 the top; STACK_TOP_FRAME, STACK_BOTTOM_FRAME), walking as far as
// needed. 0, or -1 with errno.
int get_frame_info(Context* ctx, int frame, StackFrame** info);
// The same without walking.
int get_cached_frame_info(Context* ctx, int frame, StackFrame** info);

// 0 for a stopped context, else STACK_TOP_FRAME with errno ERR_IS_RUNNING.
int get_top_frame(Context* ctx);
// The number of the bottom frame (walking up to 1000), or STACK_BOTTOM_FRAME with errno.
int get_bottom_frame(Context* ctx);
// The number of the caller of frame n, or -1 with errno ("No previous stack frame").
int get_prev_frame(Context* ctx, int frame);
// The number of the callee of frame n, or -1 with errno ("No next stack frame").
int get_next_frame(Context* ctx, int frame);

void set_inlined_frame_level(Context* ctx, int level);
int get_inlined_frame_level(Context* ctx);

// Registers the listeners and the commands of "StackTrace" and reserves the
// extension area. Once, at start-up.
void ini_stack_trace_service(Protocol* proto, VYRBroadcastGroup* bcg);
