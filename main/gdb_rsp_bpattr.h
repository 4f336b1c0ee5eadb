// The eventpoint attributes of a `Z` packet, as (name, JSON text) pairs in
// the order they are built. Kept apart so that tests can check them without
// a running server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using GdbAttrList = std::vector<std::pair<std::string, std::string>>;

// A JSON string of a plain text (IDs and numbers: no byte needs more than a
// backslash, control bytes become \u escapes).
inline std::string gdb_json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", ch);
            out += buf;
        } else {
            out.push_back(static_cast<char>(ch));
        }
    }
    out.push_back('"');
    return out;
}

// Types 0 to 4 only: software and hardware breakpoints (execute, size 1)
// and write, read and access watchpoints of `kind` bytes.
inline GdbAttrList gdb_breakpoint_attributes(uint32_t type, uint32_t kind, uint64_t address,
                                             const std::string& process_id) {
    int mode = 4;
    uint32_t size = 1;
    if (type == 2)
        mode = 2;
    if (type == 3)
        mode = 1;
    if (type == 4)
        mode = 3;
    if (type >= 2)
        size = kind;
    char location[32];
    if (address == 0)
        std::snprintf(location, sizeof(location), "0");
    else
        std::snprintf(location, sizeof(location), "%#llx", static_cast<unsigned long long>(address));
    return {
        {"Enabled", "true"},
        {"AccessMode", std::to_string(mode)},
        {"ContextIds", "[" + gdb_json_string(process_id) + "]"},
        {"Location", gdb_json_string(location)},
        {"Size", std::to_string(size)},
        {"Service", gdb_json_string("GDB-RSP")},
    };
}
