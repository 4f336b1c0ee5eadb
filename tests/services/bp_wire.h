// What breakpoint tests over the wire share on top of the target-access
// client: waits for a breakpoint's status and for a thread's suspension,
// and the attach of a debuggee whose thread starts suspended.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/services/target_wire.h"

namespace bp_wire {

using target_test::jstr;
using target_test::Message;

// An address as the text of a "Location".
inline std::string location(uint64_t address) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(address));
    return buf;
}

// The text of the breakpoint's next status event that contains `text`; ""
// when none came.
inline std::string wait_status(target_test::Wire& w, const std::string& id, const std::string& text) {
    std::optional<Message> e = w.wait_event([&](const Message& m) {
        return m.size() >= 4 && m[0] == "Breakpoints" && m[1] == "status" && m[2] == jstr(id) &&
               m[3].find(text) != std::string::npos;
    });
    return e ? (*e)[3] : "";
}

// The thread's next "contextSuspended" event: ID, PC, reason and parameters
// after the service and event names. `also` sees every event on the way.
template <class Also>
std::optional<Message> wait_suspended(target_test::Wire& w, const std::string& thread, Also&& also) {
    return w.wait_event([&](const Message& e) {
        also(e);
        return e.size() >= 6 && e[0] == "RunControl" && e[1] == "contextSuspended" && e[2] == jstr(thread);
    });
}
inline std::optional<Message> wait_suspended(target_test::Wire& w, const std::string& thread) {
    return wait_suspended(w, thread, [](const Message&) {});
}

// Connects `w` to the agent and attaches it to `dbg`, whose thread starts
// suspended, giving the process and thread IDs; then sets the program's
// `go` flag, so that the thread runs the program's loop once resumed. A
// step that fails fails the test (ASSERT_NO_FATAL_FAILURE tells the caller).
template <class Debuggee>
void attach_suspended(target_test::Agent& agent, std::optional<target_test::Wire>& w, const Debuggee& dbg, uint64_t go,
                      std::string* process, std::string* thread) {
    ASSERT_GT(agent.port(), 0);
    w.emplace(agent.port());
    ASSERT_TRUE(w->ok);
    *process = dbg.id();
    *thread = *process + "." + std::to_string(dbg.pid());
    ASSERT_EQ(w->cmd("Processes", "attach", {jstr(*process)}), Message{""});
    ASSERT_TRUE(wait_suspended(*w, *thread));
    ASSERT_TRUE(dbg.poke(go, 1));
}

} // namespace bp_wire
