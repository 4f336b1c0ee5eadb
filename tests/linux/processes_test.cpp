// The Processes service's "attach" and "detach" over the wire: the real agent
// on 127.0.0.1 attaches to a real multi-threaded debuggee, the contexts show
// in ContextQuery, and a detach leaves the program running untraced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/support/agent_wire.h"
#include "tests/linux/debuggee.h"

namespace {

using vyr_test::Debuggee;
using vyr_test::wait_for;

// The agent on a free loopback port, killed and reaped when the record goes.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

using Wire = vyr_test::WireClient;
using vyr_test::quoted;

// The context IDs the agent has for a process, from ContextQuery.
std::vector<std::string> contexts_of(Wire& w, int pid, int* token) {
    std::vector<std::string> reply = w.command(std::to_string((*token)++), "ContextQuery", "query", {quoted("")});
    std::vector<std::string> ids;
    if (reply.size() < 2)
        return ids;
    const std::regex re("\"(P" + std::to_string(pid) + "(\\.[0-9]+)?)\"");
    for (std::sregex_iterator it(reply[1].begin(), reply[1].end(), re), end; it != end; ++it) ids.push_back((*it)[1]);
    return ids;
}

int tracer_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10);
    return -1;
}

// The states of every task of a process.
std::string task_states(int pid) {
    std::string states;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return states;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size())
            states += text[paren + 2];
    }
    closedir(d);
    return states;
}

TEST(ProcessesService, AttachAndDetachOverTheWire) {
    struct Case {
        const char* service;
    };
    const Case cases[] = {{"Processes"}, {"ProcessesV1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        Debuggee d(VYR_DEBUGGEE_SPINNER, {"5"});
        ASSERT_NE(d.address("go"), 0u);
        // Declared after the debuggee: the agent ends first, so the debuggee
        // is no longer traced when it is killed.
        Agent agent;
        const int port = agent.port();
        ASSERT_NE(port, 0);
        Wire w;
        ASSERT_TRUE(w.connect_to(port));
        int token = 1;
        const std::string id = "P" + std::to_string(d.pid());

        // The reply comes after the first stop: the process context exists then.
        std::vector<std::string> reply = w.command(std::to_string(token++), c.service, "attach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "");
        EXPECT_NE(tracer_of(d.pid()), 0);
        std::vector<std::string> ids;
        ASSERT_TRUE(wait_for([&] {
            ids = contexts_of(w, d.pid(), &token);
            return ids.size() == 6;
        }));
        EXPECT_EQ(ids.front(), id);

        reply = w.command(std::to_string(token++), c.service, "attach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find("Already attached"), std::string::npos) << reply[0];

        reply = w.command(std::to_string(token++), c.service, "detach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "");
        EXPECT_TRUE(wait_for([&] { return tracer_of(d.pid()) == 0; }));
        EXPECT_TRUE(wait_for([&] {
            std::string s = task_states(d.pid());
            return s.size() == 5 && s.find_first_of("tT") == std::string::npos;
        })) << task_states(d.pid());
        EXPECT_TRUE(wait_for([&] { return contexts_of(w, d.pid(), &token).empty(); }));

        reply = w.command(std::to_string(token++), c.service, "detach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find("Invalid context"), std::string::npos) << reply[0];

        // Once detached the process can be attached again.
        reply = w.command(std::to_string(token++), c.service, "attach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "");
        EXPECT_TRUE(wait_for([&] { return contexts_of(w, d.pid(), &token).size() == 6; }));
    }
}

TEST(ProcessesService, AttachErrors) {
    Agent agent;
    const int port = agent.port();
    ASSERT_NE(port, 0);
    Wire w;
    ASSERT_TRUE(w.connect_to(port));
    struct Case {
        const char* name;
        std::string id;
        const char* error;
    };
    const Case cases[] = {
        {"a thread ID", "P1.2", "Invalid context"},
        {"not an ID", "X12", "Invalid context"},
        {"no such process", "P1073741808", "No such process"},
    };
    int token = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reply = w.command(std::to_string(token++), "Processes", "attach", {quoted(c.id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find(c.error), std::string::npos) << reply[0];
    }
}

} // namespace
