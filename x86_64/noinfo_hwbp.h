// The hardware breakpoint hooks of the machine layer as they behave while
// hardware breakpoints are not built: no debug register is ever used, so no
// stop is caused by one and no resume needs a step over a watchpoint.
// Replaced when hardware breakpoints land.
#pragma once

struct Context;
struct TargetBreakpoint;

// 0 with *single_step 0: nothing to do before a resume.
int cpu_bp_on_resume(Context* ctx, int* single_step);
// 0 with *triggered 0: no hardware breakpoint fired.
int cpu_bp_on_suspend(Context* ctx, int* triggered);
// No access types: 0.
int cpu_bp_get_capabilities(Context* ctx);
// -1 with ERR_UNSUPPORTED.
int cpu_bp_plant(TargetBreakpoint* bp);
int cpu_bp_remove(TargetBreakpoint* bp);
