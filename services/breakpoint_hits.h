// What a stop at a planted breakpoint means: which breakpoints were hit,
// whether their conditions hold and their ignore counts are used up, and
// then either suspending contexts for clients or calling the hit callback
// of an eventpoint. Dispatch thread only.
#pragma once

struct Context;

// Called by the run-control engine when a thread reports a stop at a planted
// breakpoint or with debug-register hits. Hits that need no condition,
// stop group or removal are decided at once; the others wait for the next
// replant cycle, which evaluates their conditions with the process stopped.
void evaluate_breakpoint(Context* ctx);
