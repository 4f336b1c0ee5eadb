// What the back end asks of the stack-trace sampler, as it behaves while the
// sampler is not built: no sampler is ever enabled. Replaced when it lands.
#pragma once

#include <cstddef>
#include <cstdint>

struct Context;

void profiler_sst_add(Context* ctx);
// 0: no sampler is configured.
int profiler_sst_is_enabled(Context* ctx);
void profiler_sst_sample(Context* ctx, uint64_t pc);
