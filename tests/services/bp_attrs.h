// Breakpoints made in-process, as a client's attributes would make them, and
// their status text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/myalloc.h"
#include "services/breakpoints.h"
#include "tests/services/bp_debuggee.h"

namespace bp_test {

// One attribute, in front of `next`; the breakpoint takes the list.
inline BreakpointAttribute* attr(const char* name, const std::string& value, BreakpointAttribute* next = nullptr) {
    auto* a = static_cast<BreakpointAttribute*>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = loc_strdup(value.c_str());
    a->next = next;
    return a;
}

// An address as a JSON string of hexadecimal.
inline std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "\"0x%llx\"", static_cast<unsigned long long>(v));
    return buf;
}

inline std::string status(Breakpoint* bp) {
    char* s = get_breakpoint_status(bp);
    std::string res = s;
    loc_free(s);
    return res;
}

// The status once it holds `text` (after the replant cycle that makes it).
inline bool wait_status(Breakpoint* bp, const std::string& text) {
    return run_until([&] { return status(bp).find(text) != std::string::npos; });
}

} // namespace bp_test
