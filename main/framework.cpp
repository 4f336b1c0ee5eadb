// Framework start: brings the framework's modules up in their fixed order.
#include "main/framework.h"

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_tcp.h"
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
    ini_channel_tcp();
    ini_channel_pipe();
    ini_ext_framework();
}
