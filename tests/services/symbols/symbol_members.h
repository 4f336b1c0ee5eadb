// Members of the symbol objects the agent's Symbols replies carry, read from
// their JSON text by the wire tests.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

namespace symbols_test {

// A string member's text; "" when the object has none.
inline std::string text_member(const std::string& obj, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":\"([^\"]*)\"")))
        return "";
    return m[1];
}

// A number member's value; -1 when the object has none.
inline int64_t num_member(const std::string& obj, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":(-?[0-9]+)")))
        return -1;
    return std::stoll(m[1]);
}

} // namespace symbols_test
