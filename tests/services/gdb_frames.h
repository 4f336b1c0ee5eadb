// What the stack tests compare the agent's frames with: gdb attached in batch
// mode describes each frame with "info frame"; and the few pieces of the
// agent's StackTrace replies the comparison reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/agent_wire.h"
#include "tests/support/command_output.h"

namespace stack_test {

// One frame as gdb's "info frame" gives it.
struct GdbFrame {
    uint64_t cfa;
    uint64_t ip;
    uint64_t rp;
};

// gdb attached in batch mode describes up to `levels` frames, by level, and
// detaches; a frame without a saved return address (the outermost) is left out.
inline std::map<int, GdbFrame> gdb_frames(int pid, int levels) {
    std::string cmd = "timeout 60 gdb -batch -nx -p " + std::to_string(pid);
    for (int i = 0; i < levels; i++) cmd += " -ex 'info frame' -ex up";
    cmd += " 2>/dev/null";
    const std::string text = vyr_test::command_output(cmd);
    std::map<int, GdbFrame> frames;
    const std::regex re("Stack level ([0-9]+), frame at (0x[0-9a-f]+):\\s*\\n\\s*rip = (0x[0-9a-f]+)[^\\n]*saved rip = "
                        "(0x[0-9a-f]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        frames[std::stoi((*it)[1])] = {std::stoull((*it)[2], nullptr, 16), std::stoull((*it)[3], nullptr, 16),
                                       std::stoull((*it)[4], nullptr, 16)};
    return frames;
}

inline std::string frame_id(int n, const std::string& thread) { return "FP" + std::to_string(n) + "." + thread; }

// The strings of a JSON array of strings.
inline std::vector<std::string> string_array(const std::string& json) {
    std::vector<std::string> items;
    const std::regex re("\"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) items.push_back((*it)[1]);
    return items;
}

// The objects of a getContext array, null elements as "null".
inline std::vector<std::string> objects(const std::string& json) {
    std::vector<std::string> items;
    size_t i = 1;
    while (i < json.size() && json[i] != ']') {
        if (json.compare(i, 4, "null") == 0) {
            items.push_back("null");
            i += 4;
        } else {
            size_t end = json.find('}', i);
            if (end == std::string::npos)
                break;
            items.push_back(json.substr(i, end + 1 - i));
            i = end + 1;
        }
        if (i < json.size() && json[i] == ',')
            i++;
    }
    return items;
}

// A numeric member of a frame object.
inline bool member(const std::string& obj, const std::string& name, uint64_t* value) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":([0-9]+)")))
        return false;
    *value = std::stoull(m[1]);
    return true;
}

// Connects `w` to the agent, attaches it to the program and asks for the
// frames of its main thread `thread`: `children` gets the list of the
// getChildren reply. Run under ASSERT_NO_FATAL_FAILURE.
inline void attach_and_get_children(vyr_test::WireAgent& agent, vyr_test::WireClient& w, int pid,
                                    const std::string& thread, std::string* children) {
    const int port = agent.port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(w.connect_to(port));
    const std::string process = "P" + std::to_string(pid);
    std::vector<std::string> reply = w.command("Processes", "attach", {vyr_test::quoted(process)});
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_EQ(reply[0], "");

    reply = w.command("StackTrace", "getChildren", {vyr_test::quoted(thread)});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "");
    *children = reply[1];
}

} // namespace stack_test
