// The Processes services' listing, signalling and signal-mask commands over
// the wire against the real agent, with real programs it starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/services/streams/streams_wire.h"
#include "tests/support/text_files.h"

using namespace streams_test;

namespace {

std::set<std::string> proc_pids() {
    std::set<std::string> ids;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            ids.insert(std::string("P") + e->d_name);
    closedir(d);
    return ids;
}

std::vector<std::string> ids_in(const std::string& json) {
    std::vector<std::string> ids;
    const std::regex re("\"(P[0-9]+)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) ids.push_back((*it)[1]);
    return ids;
}

std::string member(const std::string& obj, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":\"([^\"]*)\"")))
        return "";
    return m[1].str();
}

class ProcessesWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(agent.port(), 0); }

    // Starts a program; the "P<pid>" of its context object, "" on failure.
    static std::string start(Client& c, const std::string& service, const std::string& args, const std::string& last) {
        auto r = c.cmd(service, "start", {"null", q("/bin/sleep"), args, "null", last});
        if (!r || r->size() != 2 || !(*r)[0].empty())
            return "";
        return member((*r)[1], "ID");
    }

    vyr_test::WireAgent wire_agent{VYR_AGENT_PROGRAM, {"-S", "-s", "TCP:127.0.0.1:0"}};
    struct Port {
        int p;
        int port() const { return p; }
    } agent{wire_agent.port()};
    int agent_pid() const { return wire_agent.pid(); }
};

TEST_F(ProcessesWire, ChildrenAreTheProcessesOfProc) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    const std::set<std::string> before = proc_pids();
    auto r = c.cmd("Processes", "getChildren", {q(""), "false"});
    const std::set<std::string> after = proc_pids();
    ASSERT_TRUE(r && r->size() == 2 && (*r)[0].empty());
    const std::vector<std::string> listed = ids_in((*r)[1]);
    const std::set<std::string> got(listed.begin(), listed.end());
    EXPECT_EQ(got.size(), listed.size()) << "no process twice";
    for (const std::string& id : before)
        if (after.count(id) != 0) {
            EXPECT_EQ(got.count(id), 1u) << id;
        }
    // (Processes of other tests come and go between the listings, so the
    // list may hold some that neither snapshot saw.)
    // Attached only: none yet. Another parent: null without error.
    EXPECT_EQ(c.cmd("Processes", "getChildren", {q(""), "true"}), (Message{"", "[]"}));
    EXPECT_EQ(c.cmd("Processes", "getChildren", {q("P1"), "false"}), (Message{"", "null"}));
}

TEST_F(ProcessesWire, ContextNamesAndErrors) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    const std::string id = start(c, "Processes", "[\"my-sleep\",\"100\"]", "false");
    ASSERT_FALSE(id.empty());
    // "start" answers once the child is forked; while it is inside exec its
    // command line reads empty and its name is "[comm]". Wait for the exec.
    const std::string cmdline = "/proc/" + id.substr(1) + "/cmdline";
    for (int i = 0; i < 3000 && read_file(cmdline).rfind("my-sleep", 0) != 0; i++) usleep(1000);
    auto r = c.cmd("Processes", "getContext", {q(id)});
    ASSERT_TRUE(r && r->size() == 2);
    EXPECT_EQ((*r)[0], "");
    EXPECT_EQ(member((*r)[1], "Name"), "my-sleep") << "the first argument";
    EXPECT_EQ(member((*r)[1], "ID"), id);
    EXPECT_EQ((*r)[1].find("\"Attached\""), std::string::npos);

    if (access("/proc/2/cmdline", R_OK) == 0) {
        r = c.cmd("Processes", "getContext", {q("P2")});
        ASSERT_TRUE(r && r->size() == 2);
        EXPECT_EQ(member((*r)[1], "Name"), "[kthreadd]") << (*r)[1];
    }
    // A thread ID or no ID at all: null without error; a pid without /proc entry: ENOENT.
    EXPECT_EQ(c.cmd("Processes", "getContext", {q(id + "." + id.substr(1))}), (Message{"", "null"}));
    EXPECT_EQ(c.cmd("Processes", "getContext", {q("junk")}), (Message{"", "null"}));
    r = c.cmd("Processes", "getContext", {q("P999999999")});
    ASSERT_TRUE(r && r->size() == 2);
    EXPECT_NE((*r)[0].find("\"AltCode\":2"), std::string::npos) << (*r)[0];
    EXPECT_EQ((*r)[1], "null");
    EXPECT_EQ(c.cmd("Processes", "terminate", {q(id)}), (Message{""}));
}

// IDs that do not name a process never reach kill: the agent's own group
// would get the signal for pid 0.
TEST_F(ProcessesWire, TerminateAndSignalNeedAProcess) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    for (const char* id : {"Pfoo", "P0", "P", "", "P-1", "P1.0"}) {
        EXPECT_EQ(error_code(c.cmd("Processes", "terminate", {q(id)}).value_or(Message{""})[0]), kCodeInvContext) << id;
        if (std::string(id) == "P1.0")
            continue;
        EXPECT_EQ(error_code(c.cmd("Processes", "signal", {q(id), "0"}).value_or(Message{""})[0]), kCodeInvContext)
            << id;
    }
    auto r = c.cmd("Diagnostics", "echo", {q("alive")});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Message{q("alive")}));
    EXPECT_EQ(kill(agent_pid(), 0), 0);

    // A thread of another process is not signalled through the wrong pid.
    const std::string a = start(c, "Processes", "[\"sleep\",\"100\"]", "false");
    const std::string b = start(c, "Processes", "[\"sleep\",\"100\"]", "false");
    ASSERT_FALSE(a.empty() || b.empty());
    std::string err = c.cmd("Processes", "signal", {q(a + "." + b.substr(1)), "9"}).value_or(Message{""})[0];
    EXPECT_EQ(error_code(err), 1);
    EXPECT_NE(err.find("\"AltCode\":3"), std::string::npos) << "ESRCH: " << err;
    EXPECT_EQ(c.cmd("Processes", "signal", {q(a + "." + a.substr(1)), "0"}), (Message{""}));
    EXPECT_EQ(c.cmd("Processes", "terminate", {q(a)}), (Message{""}));
    EXPECT_EQ(c.cmd("Processes", "terminate", {q(b)}), (Message{""}));
}

// A program started under the debugger gets the sets of the start, or
// the default don't-stop set; the sets go back and forth as numbers, or
// as an array once a member is 64 or more.
TEST_F(ProcessesWire, SignalMasksRoundTrip) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    const std::string id = start(c, "ProcessesV1", "[\"sleep\",\"100\"]", "{\"Attach\":true,\"SigDontPass\":[10]}");
    ASSERT_FALSE(id.empty());
    const std::string deflt = std::to_string((1ull << SIGCHLD) | (1ull << SIGPIPE) | (1ull << SIGWINCH));
    auto r = c.cmd("Processes", "getSignalMask", {q(id)});
    ASSERT_TRUE(r && r->size() == 4);
    EXPECT_EQ((*r)[0], "");
    EXPECT_EQ((*r)[1], deflt);
    EXPECT_EQ((*r)[2], std::to_string(1u << 10));
    r = c.cmd("Processes", "getSignalMask", {q(id + "." + id.substr(1))});
    ASSERT_TRUE(r && r->size() == 4);
    EXPECT_EQ((*r)[1], deflt) << "the thread too";

    struct Case {
        std::string dont_stop, dont_pass;
        std::string want_stop, want_pass;
    };
    const Case cases[] = {
        {"[1,64]", "5", "[1,64]", "5"},
        {"[2,3]", "[63]", std::to_string(12), std::to_string(1ull << 63)},
        {"null", "null", deflt, "0"},
        {"0", "[70,65]", "0", "[65,70]"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.cmd("Processes", "setSignalMask", {q(id), k.dont_stop, k.dont_pass}), (Message{""}));
        r = c.cmd("Processes", "getSignalMask", {q(id)});
        ASSERT_TRUE(r && r->size() == 4);
        EXPECT_EQ((*r)[1], k.want_stop) << k.dont_stop;
        EXPECT_EQ((*r)[2], k.want_pass) << k.dont_pass;
    }
    r = c.cmd("Processes", "getSignalMask", {q("P999999999")});
    ASSERT_TRUE(r && r->size() == 4);
    EXPECT_EQ(error_code((*r)[0]), kCodeInvContext);
    EXPECT_EQ(Message(r->begin() + 1, r->end()), (Message{"null", "null", "null"}));
    EXPECT_EQ(error_code(c.cmd("Processes", "setSignalMask", {q("P0"), "0", "0"}).value_or(Message{""})[0]),
              kCodeInvContext);
    auto ch = c.cmd("Processes", "getChildren", {q(""), "true"});
    ASSERT_TRUE(ch);
    EXPECT_EQ((*ch)[1], "[" + q(id) + "]");
    EXPECT_EQ(c.cmd("Processes", "terminate", {q(id)}), (Message{""}));
}

TEST_F(ProcessesWire, SignalListAndEnvironment) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    auto r = c.cmd("Processes", "getSignalList", {q("")});
    ASSERT_TRUE(r && r->size() == 2);
    EXPECT_EQ((*r)[0], "");
    EXPECT_NE((*r)[1].find("{\"Index\":9,\"Name\":\"SIGKILL\""), std::string::npos) << (*r)[1];
    r = c.cmd("ProcessesV1", "getEnvironment", {});
    ASSERT_TRUE(r && r->size() == 2);
    EXPECT_EQ((*r)[0], "");
    EXPECT_EQ((*r)[1].front(), '[');
    if (const char* path = std::getenv("PATH")) {
        EXPECT_NE((*r)[1].find(q(std::string("PATH=") + path)), std::string::npos);
    }
}

} // namespace
