// The start-up of every fuzz target; include it in one source of the target.
// The readers need platform set-up, the log and the event queue (the error
// ring and the scratch buffer's timer use it). No transport or worker thread
// is started.
#pragma once

#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ini_mdep();
    ini_trace();
    ini_events_queue();
    return 0;
}
