// What a shell command prints on its standard output, for tests that compare
// with system tools (gdb, readelf).
#pragma once

#include <cstdio>
#include <string>

namespace vyr_test {

// The whole standard output of `command` run by the shell; "" when it cannot start.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace vyr_test
