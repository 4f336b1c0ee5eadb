// Test helpers for the stack code: the agent's register table, StackTrace
// service and Linux back end brought up in the test process, a debuggee
// started by the test and traced by it (killed and reaped when its record
// goes), and its announced addresses.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/protocol.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/breakpoints.h"
#include "services/memorymap.h"
#include "services/stacktrace.h"
#include "tests/linux/debuggee.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace stack_test {

using vyr_test::kGuardMs;
using vyr_test::now_ms;
using vyr_test::wait_for;

// The framework, the StackTrace service on a protocol of its own, and the
// context layer, once per process.
inline Protocol* ini() {
    static Protocol* proto = [] {
        test_ini_framework();
        Protocol* p = protocol_alloc();
        ini_stack_trace_service(p, nullptr);
        ini_contexts();
        return p;
    }();
    return proto;
}

// For readers that map addresses through the memory maps: the Breakpoints and
// MemoryMap services, started before the context layer as the agent does.
inline void ini_map_services() {
    static bool done = [] {
        test_ini_framework();
        Protocol* p = protocol_alloc();
        ini_breakpoints_service(p, nullptr);
        ini_memory_map_service(p, nullptr);
        return true;
    }();
    (void)done;
}

// The state letter of a process from /proc, 0 when it is gone.
inline char process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size())
        return 0;
    return text[paren + 2];
}

// A debuggee started by the test, its standard output on a pipe; with no
// argument or one.
class Debuggee : public vyr_test::Debuggee {
public:
    explicit Debuggee(const char* path, const char* arg = nullptr)
        : vyr_test::Debuggee(path, arg != nullptr ? std::vector<std::string>{arg} : std::vector<std::string>{}) {}

    // Waits until the program has stopped itself.
    bool wait_stopped() {
        return wait_for([&] { return process_state(pid()) == 'T'; });
    }
};

struct AttachResult {
    bool done;
    int error;
};

inline void attach_done(int error, Context*, void* arg) {
    auto* r = static_cast<AttachResult*>(arg);
    r->done = true;
    r->error = error;
}

// Attaches the test process to the debuggee and waits until its main thread
// has stopped; the thread context, or null.
inline Context* attach_main_thread(int pid) {
    ini();
    AttachResult r{};
    if (context_attach(pid, attach_done, &r, 0) < 0)
        return nullptr;
    if (!pair_run_until([&] { return r.done; }) || r.error != 0)
        return nullptr;
    Context* thread = nullptr;
    pair_run_until([&] {
        thread = context_find_from_pid(pid, 1);
        return thread != nullptr && thread->stopped;
    });
    return thread != nullptr && thread->stopped ? thread : nullptr;
}

} // namespace stack_test
