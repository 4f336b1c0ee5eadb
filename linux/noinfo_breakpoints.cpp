#include "linux/noinfo_breakpoints.h"

Breakpoint* create_eventpoint(const char*, Context*, EventPointCallBack, void*) { return nullptr; }
int check_breakpoints_on_memory_read(Context*, uint64_t, void*, size_t) { return 0; }
int check_breakpoints_on_memory_write(Context*, uint64_t, void*, size_t) { return 0; }
void unplant_breakpoints(Context*) {}
void clone_breakpoints_on_process_fork(Context*, Context*) {}
void invalidate_breakpoints_on_process_exec(Context*) {}
int is_breakpoint_address(Context*, uint64_t) { return 0; }
int skip_breakpoint(Context*, int) { return 0; }
