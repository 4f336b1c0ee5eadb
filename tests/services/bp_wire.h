// What breakpoint tests over the wire share on top of the target-access
// client: waits for a breakpoint's status and for a thread's suspension,
// and the attach of a debuggee whose thread starts suspended.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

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

// The "Address" members of a status text, in order.
inline std::vector<uint64_t> addresses_of(const std::string& status) {
    std::vector<uint64_t> out;
    const std::regex re("\"Address\":([0-9]+)");
    for (std::sregex_iterator it(status.begin(), status.end(), re), end; it != end; ++it)
        out.push_back(std::stoull((*it)[1].str()));
    return out;
}

// The bytes of an evaluated value as a number: the Base64 text of a
// little-endian integer of at most 8 bytes.
inline std::optional<uint64_t> number_of(const std::string& b64) {
    std::optional<std::vector<uint8_t>> bytes = target_test::unb64(b64);
    if (!bytes || bytes->empty() || bytes->size() > 8)
        return std::nullopt;
    uint64_t n = 0;
    std::memcpy(&n, bytes->data(), bytes->size());
    return n;
}

// The value of `text` evaluated in the thread's top frame, as a number.
inline std::optional<uint64_t> evaluate_number(target_test::Wire& w, const std::string& thread,
                                               const std::string& text) {
    Message c = w.cmd("Expressions", "create", {jstr(thread), jstr("C"), jstr(text)});
    if (c.size() != 2 || !c[0].empty())
        return std::nullopt;
    std::smatch m;
    if (!std::regex_search(c[1], m, std::regex("\"ID\":\"([^\"]+)\"")))
        return std::nullopt;
    const std::string id = m[1].str();
    Message e = w.cmd("Expressions", "evaluate", {jstr(id)});
    w.cmd("Expressions", "dispose", {jstr(id)});
    if (e.size() != 3 || !e[1].empty())
        return std::nullopt;
    return number_of(e[0]);
}

} // namespace bp_wire
