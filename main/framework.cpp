// Framework start: brings the framework's modules up in their fixed order.
#include "main/framework.h"

#include "framework/asyncreq.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"

// Extension point for an embedding program; both programs leave it empty.
static void ini_ext_framework() {}

void ini_framework() {
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    // The asynchronous requests and the built-in transports join here as they land.
    ini_ext_framework();
}
