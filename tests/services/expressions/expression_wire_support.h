// Helpers of the Expressions wire tests: members of the JSON objects in the
// replies, read as text.
#pragma once

#include <string>
#include <vector>

namespace expr_wire {

// A string member of an object, or "" when there is none.
inline std::string member(const std::string& object, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = object.find(key);
    if (at == std::string::npos)
        return "";
    const size_t end = object.find('"', at + key.size());
    return object.substr(at + key.size(), end - at - key.size());
}

// The Format member of an error object, or "" when there is none.
inline std::string format_of(const std::string& error) { return member(error, "Format"); }

// Whether an error object has the code.
inline bool has_code(const std::string& error, int code) {
    return error.find("\"Code\":" + std::to_string(code) + ",") != std::string::npos;
}

// The ID in a create reply (no error, then the context object), or "".
inline std::string id_of(const std::vector<std::string>& r) {
    return r.size() == 2 && r[0].empty() ? member(r[1], "ID") : "";
}

} // namespace expr_wire
