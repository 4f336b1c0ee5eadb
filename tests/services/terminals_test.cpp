// The Terminals service over the wire against the real agent, whose HOME is
// a temporary directory: login shells on pseudo-terminals, their
// environment and working directory, their size, their end by "exit" or by
// the close of the launching channel.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/services/streams/streams_wire.h"
#include "tests/support/temp_dir.h"

using namespace streams_test;
using target_test::unb64;

namespace {

// Pulls one value out of a context's JSON text by pattern, without parsing it: the first "name":
// followed by a quoted string or by digits. In {"Width":80} asking for Width gives 80. A name that
// isn't there gives the same "" as an empty string value, so a check against "" can't tell the two
// apart. The name goes into the pattern unescaped, so it must hold no regex characters.
std::string member(const std::string& obj, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":(\"[^\"]*\"|[0-9]+)")))
        return "";
    return unq(m[1].str());
}

// The kernel shows the block the process was given at exec, as entries that each end in a zero
// byte; later changes made inside the shell need not appear. An unreadable file gives an empty
// list, which then reads as every variable unset.
std::vector<std::string> environ_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> env;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != 0)
            continue;
        env.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return env;
}

// The "=" is part of the prefix compared, so asking for TERM can't match TERMINFO=x. A variable
// set to nothing gives "", which stays distinct from "<unset>".
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& e : env)
        if (e.rfind(name + "=", 0) == 0)
            return e.substr(name.size() + 1);
    return "<unset>";
}

class TerminalsWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home.path().empty());
        // HOME has to be set before the agent is started, since a process takes its environment at
        // its start.
        setenv("HOME", home.path().c_str(), 1);
        agent = std::make_unique<vyr_test::WireAgent>(VYR_AGENT_PROGRAM,
                                                      std::vector<std::string>{"-S", "-s", "TCP:127.0.0.1:0"});
        port = agent->port();
        ASSERT_GT(port, 0);
    }

    // Launches a shell; its context object, or "" on failure.
    static std::string launch(Client& c, const std::string& pty, const std::string& enc, const std::string& env) {
        // The type and the encoding are quoted here, but env is passed as it stands, so the caller
        // supplies finished JSON: an array of "NAME=value" strings or null. A good reply has two
        // fields, an empty error and the context.
        auto r = c.cmd("Terminals", "launch", {q(pty), q(enc), env});
        if (!r || r->size() != 2 || !(*r)[0].empty())
            return "";
        return (*r)[1];
    }

    // Reads the terminal's output until some came.
    static bool read_some(Client& c, const std::string& out) {
        for (int i = 0; i < 1000; i++) {
            auto m = c.cmd("Streams", "read", {q(out), "4096"});
            if (!m || m->size() != 4 || !(*m)[1].empty())
                return false;
            // Data is looked at before the end flag, so a last chunk that arrives together with
            // the end still counts as output. A "null" without the end flag means nothing yet, and
            // the read is repeated, up to 1000 times.
            if ((*m)[0] != "null")
                return true;
            if ((*m)[3] == "true")
                return false;
        }
        return false;
    }

    static std::string exited(Client& c, const std::string& service, const std::string& id) {
        for (;;) {
            auto e = c.event(service, "exited");
            if (!e)
                return "<none>";
            // Exits of other processes or terminals are passed over. The fields are service, event
            // name, quoted ID and status.
            if (e->size() == 4 && (*e)[2] == q(id))
                return (*e)[3];
        }
    }

    // Declared before the agent so that it is destroyed after it: the directory object outlives
    // the process using it as HOME.
    vyr_test::TempDir home{"vyr-terminals"};
    std::unique_ptr<vyr_test::WireAgent> agent;
    int port = 0;
};

TEST_F(TerminalsWire, ShellGetsItsEnvironmentHomeAndTerminal) {
    Client c(port);
    ASSERT_TRUE(c.ok);
    const std::string ctx =
        launch(c, "xterm", "en_US.UTF-8", "[\"PATH=/client/bin:/usr/bin:/bin\",\"TERM=dumb\",\"FOO=1\"]");
    ASSERT_FALSE(ctx.empty());
    const std::string pid_id = member(ctx, "ProcessID");
    // At least one character must follow the prefix letter, or stoi below would throw. The
    // terminal shares the number of its process: P1234 goes with T1234.
    ASSERT_GT(pid_id.size(), 1u) << ctx;
    const int pid = std::stoi(pid_id.substr(1));
    EXPECT_EQ(member(ctx, "ID"), "T" + pid_id.substr(1));
    EXPECT_EQ(member(ctx, "PtyType"), "xterm");
    EXPECT_EQ(member(ctx, "Encoding"), "en_US.UTF-8");
    EXPECT_EQ(member(ctx, "Width"), "80");
    EXPECT_EQ(member(ctx, "Height"), "24");
    EXPECT_FALSE(member(ctx, "StdInID").empty());
    EXPECT_FALSE(member(ctx, "StdOutID").empty());
    EXPECT_EQ(member(ctx, "StdErrID"), "");
    EXPECT_EQ(ctx.rfind("{\"ProcessID\":", 0), 0u) << ctx;

    const std::vector<std::string> env = environ_of(pid);
    EXPECT_EQ(env_value(env, "TERM"), "xterm") << "replaced";
    EXPECT_EQ(env_value(env, "LANG"), "en_US.UTF-8");
    EXPECT_EQ(env_value(env, "PATH"), "/client/bin:/usr/bin:/bin") << "the client's is kept";
    EXPECT_EQ(env_value(env, "FOO"), "1");
    EXPECT_EQ(env_value(env, "HOME"), home.path());
    const std::string shell = env_value(env, "SHELL");
    EXPECT_TRUE(shell == "/bin/bash" || shell == "/usr/local/bin/bash" || shell == "/bin/sh") << shell;
    char cwd[PATH_MAX] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator, which is why one byte of the buffer was held back.
    cwd[n] = 0;
    char real_home[PATH_MAX] = "";
    // The kernel reports the working directory with symbolic links resolved, so the temporary path
    // must be resolved too before comparing.
    ASSERT_NE(realpath(home.path().c_str(), real_home), nullptr);
    EXPECT_STREQ(cwd, real_home);

    auto g = c.cmd("Terminals", "getContext", {q(member(ctx, "ID"))});
    ASSERT_TRUE(g && g->size() == 2);
    EXPECT_EQ((*g)[1], ctx);
    EXPECT_EQ(c.cmd("Terminals", "exit", {q(member(ctx, "ID"))}), (Message{""}));
}

// The size changes once: "winSizeChanged" before the reply, none for the
// same size; "exit" after output was seen hangs the shell up.
TEST_F(TerminalsWire, SizeChangesAndExit) {
    Client c(port);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.cmd("Streams", "subscribe", {q("Terminals")}), (Message{""}));
    const std::string ctx = launch(c, "", "", "null");
    ASSERT_FALSE(ctx.empty());
    EXPECT_EQ(ctx.find("PtyType"), std::string::npos);
    EXPECT_EQ(ctx.find("Encoding"), std::string::npos);
    const std::string id = member(ctx, "ID");
    const std::string pid_id = member(ctx, "ProcessID");
    const std::vector<std::string> env = environ_of(std::stoi(pid_id.substr(1)));
    EXPECT_EQ(env_value(env, "TERM"), "<unset>");
    EXPECT_EQ(env_value(env, "LANG"), "<unset>");
    if (const char* path = std::getenv("PATH")) {
        EXPECT_EQ(env_value(env, "PATH"), path) << "the agent's own";
    }

    c.events.clear();
    EXPECT_EQ(c.cmd("Terminals", "setWinSize", {q(id), "100", "30"}), (Message{""}));
    // Counted without a sync: only messages read up to the reply can be here, which proves the
    // order.
    ASSERT_EQ(c.count_events("Terminals", "winSizeChanged"), 1u) << "before the reply";
    auto e = c.event("Terminals", "winSizeChanged");
    EXPECT_EQ(*e, (Message{"Terminals", "winSizeChanged", q(id), "100", "30"}));
    EXPECT_EQ(c.cmd("Terminals", "setWinSize", {q(id), "100", "30"}), (Message{""}));
    // One more round trip, so that an event sent late, after the reply, would be counted too.
    c.sync();
    EXPECT_EQ(c.count_events("Terminals", "winSizeChanged"), 0u);
    auto g = c.cmd("Terminals", "getContext", {q(id)});
    ASSERT_TRUE(g && g->size() == 2);
    EXPECT_EQ(member((*g)[1], "Width"), "100");
    EXPECT_EQ(member((*g)[1], "Height"), "30");

    ASSERT_TRUE(read_some(c, member(ctx, "StdOutID"))) << "the prompt";
    EXPECT_EQ(c.cmd("Terminals", "exit", {q(id)}), (Message{""}));
    EXPECT_EQ(exited(c, "Processes", pid_id), "-1");
    EXPECT_EQ(exited(c, "ProcessesV1", pid_id), "-1");
    // The same -1 written as an unsigned 64-bit number, 2^64 - 1.
    EXPECT_EQ(exited(c, "Terminals", id), "18446744073709551615");
    // The fallback message has one empty field, so that [0] is valid even when no reply came.
    EXPECT_EQ(error_code(c.cmd("Terminals", "getContext", {q(id)}).value_or(Message{""})[0]), kCodeInvContext);
}

TEST_F(TerminalsWire, BadTerminalIDs) {
    Client c(port);
    ASSERT_TRUE(c.ok);
    const std::string ctx = launch(c, "", "", "null");
    ASSERT_FALSE(ctx.empty());
    // In turn: a number with no terminal, the live shell's number under the process prefix, no
    // digits, a non-digit, a valid ID with a trailing character, and a number too large for 32
    // bits.
    for (const std::string& id : {std::string("T0"), member(ctx, "ProcessID"), std::string("T"), std::string("Tx"),
                                  member(ctx, "ID") + "x", std::string("T99999999999")}) {
        auto r = c.cmd("Terminals", "getContext", {q(id)});
        ASSERT_TRUE(r && r->size() == 2) << id;
        EXPECT_EQ(error_code((*r)[0]), kCodeInvContext) << id;
        EXPECT_EQ((*r)[1], "null");
        EXPECT_EQ(error_code(c.cmd("Terminals", "exit", {q(id)}).value_or(Message{""})[0]), kCodeInvContext) << id;
        EXPECT_EQ(error_code(c.cmd("Terminals", "setWinSize", {q(id), "1", "1"}).value_or(Message{""})[0]),
                  kCodeInvContext)
            << id;
    }
    // The real terminal still answers, so none of the refused exits reached it.
    EXPECT_EQ(c.cmd("Terminals", "exit", {q(member(ctx, "ID"))}), (Message{""}));
}

// The launching channel's close ends its shells; another channel hears it.
TEST_F(TerminalsWire, ClosingTheChannelEndsItsShells) {
    // Connected before the launch, so the exit event can't be sent before this channel is there to
    // hear it.
    Client watcher(port);
    ASSERT_TRUE(watcher.ok);
    std::string id;
    {
        Client c(port);
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(c.cmd("Streams", "subscribe", {q("Terminals")}), (Message{""}));
        const std::string ctx = launch(c, "", "", "null");
        ASSERT_FALSE(ctx.empty());
        id = member(ctx, "ID");
        ASSERT_TRUE(read_some(c, member(ctx, "StdOutID")));
        c.close_now();
    }
    EXPECT_EQ(exited(watcher, "Terminals", id), "18446744073709551615");
}

} // namespace
