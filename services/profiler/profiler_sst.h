// The stack-trace sampling profiler: the agent's one profiler class. At the
// back end's sampling stops it counts a thread's program counter and, when
// asked for more than one frame, the return addresses above it; equal samples
// are merged, and a read gives the histogram in the "StackTraces" format and
// clears it. Dispatch thread only.
#pragma once

#include <cstdint>

struct Context;

// Attaches the class to a context the back end creates, before its created
// event. Nothing before ini_profiler_sst (programs without the Profiler).
void profiler_sst_add(Context* ctx);
// True when the thread has at least one sampler.
bool profiler_sst_is_enabled(Context* ctx);
// The back end's sampling stop of a thread, after the stopped event.
void profiler_sst_sample(Context* ctx, uint64_t pc);
// Clears the data of every sampler of the context.
void profiler_sst_reset(Context* ctx);

// Registers the listeners and the context extension; after ini_profiler_service.
void ini_profiler_sst();
