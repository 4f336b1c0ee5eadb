// The debug engine started in-process, once per process, as the agent starts
// it: the framework, a protocol and a broadcast group, the services a test
// asks for (in the agent's start order), then the context layer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "framework/channel.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/memorymap.h"
#include "services/runcontrol_service.h"
#include "services/stacktrace.h"
#include "tests/support/test_framework.h"

namespace vyr_test {

// Which services run under the context layer. Some tests leave run control
// out on purpose, to see the layer work without it.
struct EngineOptions {
    bool run_control = false;
    bool breakpoints = true;
    // The back end tells it of every exec and memory map change.
    bool memory_map = false;
    // Frames for the code that walks stacks (stepping).
    bool stack_trace = false;
    // VYR_TEST_LOG=<modes> shows the agent's log on standard error.
    bool env_log = false;
};

inline void start_services(const EngineOptions& opts) {
    test_ini_framework();
    if (opts.env_log) {
        if (const char* modes = std::getenv("VYR_TEST_LOG")) {
            open_log_file("-");
            parse_trace_mode(modes, &log_mode);
        }
    }
    Protocol* proto = protocol_alloc();
    VYRBroadcastGroup* bcg = broadcast_group_alloc();
    if (opts.run_control)
        ini_run_ctrl_service(proto, bcg);
    if (opts.breakpoints)
        ini_breakpoints_service(proto, bcg);
    if (opts.memory_map)
        ini_memory_map_service(proto, bcg);
    if (opts.stack_trace)
        ini_stack_trace_service(proto, bcg);
    ini_contexts();
}

// The same once per process; `then` runs once after it, for what a test
// adds to the engine (listeners, hooks).
template <class Then> void start_engine_once(const EngineOptions& opts, Then then) {
    static std::once_flag once;
    std::call_once(once, [&] {
        start_services(opts);
        then();
    });
}
inline void start_engine_once(const EngineOptions& opts) {
    start_engine_once(opts, [] {});
}

// What context_attach calls back with.
struct AttachResult {
    bool done = false;
    int error = -1;
    Context* ctx = nullptr;
};

inline void attach_done(int error, Context* ctx, void* data) {
    auto* r = static_cast<AttachResult*>(data);
    r->done = true;
    r->error = error;
    r->ctx = ctx;
}

// The threads of a process context that have not exited.
inline std::vector<Context*> live_threads(Context* process) {
    std::vector<Context*> res;
    for (LINK* l = process->children.next; l != &process->children; l = l->next) {
        Context* t = cldl2ctxp(l);
        if (!t->exited)
            res.push_back(t);
    }
    return res;
}

} // namespace vyr_test
