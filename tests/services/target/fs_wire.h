// What the FileSystem and SysMonitor wire tests share: the real agent with a
// client that sends and reads whole messages (so a test can queue several
// commands before reading their replies), and Python as the oracle of what the
// system says about files and processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/target_wire.h"
#include "tests/support/agent_wire.h"

namespace fs_test {

using Fields = std::vector<std::string>;

// The output of a Python program (the text is passed through the
// environment, so it needs no quoting); "<python failed>" when it failed.
inline std::string py(const std::string& code) {
    setenv("VYR_PY_CODE", code.c_str(), 1);
    FILE* p = popen("python3 -c \"$VYR_PY_CODE\"", "r");
    if (p == nullptr)
        return "<python failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (status != 0)
        return "<python failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The "Code" of an error field, 0 for an empty field.
inline long code_of(const std::string& error) {
    std::smatch m;
    static const std::regex re("\"Code\":([0-9]+)");
    if (!std::regex_search(error, m, re))
        return 0;
    return std::stol(m[1].str());
}

// True when the error field is a FileSystem service error with that code.
inline bool is_fs_error(const std::string& error, long code) {
    return error.rfind("{\"Service\":\"FileSystem\",\"Code\":" + std::to_string(code) + ",", 0) == 0;
}

// The agent on 127.0.0.1 and one connected client.
class AgentSession {
public:
    AgentSession() : agent_(VYR_AGENT_PROGRAM, {"-S", "-s", "TCP:127.0.0.1:0"}), port_(agent_.port()) {
        ok_ = port_ > 0 && client_.connect_to(port_);
    }
    bool ok() const { return ok_; }
    int agent_pid() const { return agent_.pid(); }
    int port() const { return port_; }
    vyr_test::WireClient& client() { return client_; }

    // Sends a command and returns its token without waiting.
    std::string send(const std::string& service, const std::string& name, const Fields& args) {
        const std::string token = std::to_string(++token_);
        Fields msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        client_.send(msg);
        return token;
    }
    // The fields after the token of the next reply (events skipped), with
    // the token it carried; empty when none came.
    Fields next_reply(std::string* token = nullptr) {
        Fields f;
        while (client_.read_message(&f)) {
            if (f.size() >= 2 && f[0] == "R") {
                if (token != nullptr)
                    *token = f[1];
                return Fields(f.begin() + 2, f.end());
            }
        }
        return {};
    }
    // A command and its reply (replies of earlier commands must all be read).
    Fields call(const std::string& service, const std::string& name, const Fields& args) {
        const std::string token = send(service, name, args);
        std::string got;
        Fields reply = next_reply(&got);
        EXPECT_EQ(got, token) << name;
        return reply;
    }

private:
    vyr_test::WireAgent agent_;
    int port_;
    vyr_test::WireClient client_;
    unsigned token_ = 0;
    bool ok_ = false;
};

} // namespace fs_test
