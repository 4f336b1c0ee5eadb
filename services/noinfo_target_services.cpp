/*
 * Each function ignores its arguments: samples and added disassemblers are discarded, and the
 * queries answer 0 or null at once.
 */
#include "services/noinfo_target_services.h"

void profiler_sst_add(Context*) {}
int profiler_sst_is_enabled(Context*) { return 0; }
void profiler_sst_sample(Context*, uint64_t) {}

void add_disassembler(Context*, const char*, Disassembler) {}
const char* disassemble_x86_32(const uint8_t*, uint64_t, size_t, const void*) { return nullptr; }
const char* disassemble_x86_64(const uint8_t*, uint64_t, size_t, const void*) { return nullptr; }
