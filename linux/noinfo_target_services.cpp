/*
 * Leaves the sampler off: the query answers 0, the rest do nothing.
 */
#include "linux/noinfo_target_services.h"

void profiler_sst_add(Context*) {}
int profiler_sst_is_enabled(Context*) { return 0; }
void profiler_sst_sample(Context*, uint64_t) {}
