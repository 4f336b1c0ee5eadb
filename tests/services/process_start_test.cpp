// Programs started through Processes "start" over the wire against the real
// agent: their standard streams on virtual streams, their exit, the state
// they start in (signals, descriptors), pseudo-terminals and their size.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/services/streams/streams_wire.h"

using namespace streams_test;
using target_test::b64;
using target_test::unb64;

namespace {

// Filled in by start(). When the reply is missing or is not two fields, everything keeps its
// default: the error is empty then too, and a pid of 0 is what tells that case from a real start.
struct Started {
    std::string error;
    std::string ctx; // the context object, or "null"
    std::string id;  // "P<pid>"
    int pid = 0;
};

// Takes the first string value under that name by a text match, not by parsing. The quote before
// the name keeps "ID" from matching inside "StdInID". A name that is absent, or whose value is no
// string (null, true), gives "". The name goes into the pattern unescaped, so it must hold no
// regex characters.
std::string member(const std::string& obj, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":\"([^\"]*)\"")))
        return "";
    return m[1].str();
}

class ProcessStart : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test talks to an agent without
    // a port.
    void SetUp() override { ASSERT_GT(agent.port(), 0); }

    // The file and the arguments are plain text and get quoted here; env and last must already be
    // JSON, as they are sent unchanged. The arguments begin with the program's own name, as argv
    // does.
    static Started start(Client& c, const std::string& file, const std::vector<std::string>& args,
                         const std::string& env = "null", const std::string& last = "false",
                         const std::string& service = "Processes") {
        std::string arr = "[";
        for (size_t i = 0; i < args.size(); i++) arr += (i > 0 ? "," : "") + q(args[i]);
        arr += "]";
        Started s;
        auto r = c.cmd(service, "start", {"null", q(file), arr, env, last});
        if (!r || r->size() != 2)
            return s;
        s.error = (*r)[0];
        s.ctx = (*r)[1];
        s.id = member(s.ctx, "ID");
        // Skips an empty ID, which std::stoi would throw on, and a bare "P". "P123" gives 123.
        if (s.id.size() > 1)
            s.pid = std::stoi(s.id.substr(1));
        return s;
    }

    // Reads a stream to its end (the client is connected already).
    static std::string read_all(Client& c, const std::string& id) {
        std::string got;
        // The bound turns a stream that never ends into a failed comparison instead of an endless
        // loop. The markers are appended to what was read, so the failure message still shows the
        // data received until then.
        for (int i = 0; i < 100000; i++) {
            auto m = c.cmd("Streams", "read", {q(id), "4096"});
            if (!m || m->size() != 4 || !(*m)[1].empty())
                return got + "<bad read>";
            // A reply without data is not the end by itself; only the last field says so.
            if ((*m)[0] != "null") {
                auto b = unb64((*m)[0]);
                if (!b)
                    return got + "<bad data>";
                got.append(b->begin(), b->end());
            }
            // Looked at after the data is appended, so bytes that come in the same reply as the
            // end are kept.
            if ((*m)[3] == "true")
                return got;
        }
        return got + "<no end>";
    }

    // The "exited" code of the pid under one service name.
    static std::string exited(Client& c, const std::string& service, const std::string& id) {
        // Passes over exits of other processes and gives up only when no further event is
        // delivered. The ID is compared in its quoted wire form, while the code is returned as the
        // bare number text.
        for (;;) {
            auto e = c.event(service, "exited");
            if (!e)
                return "<none>";
            if (e->size() == 4 && (*e)[2] == q(id))
                return (*e)[3];
        }
    }

    // The test framework makes a new fixture for each test, so each has an agent of its own. A
    // client made in the test body is gone before the agent is destroyed.
    target_test::Agent agent;
};

TEST_F(ProcessStart, EchoGivesItsOutputThenTheEndAndExitsZero) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    // Subscribed before the start, as the "created" events checked below belong to streams made
    // during it.
    ASSERT_EQ(c.cmd("Streams", "subscribe", {q("Processes")}), (Message{""}));
    Started s = start(c, "/bin/echo", {"echo", "hi"});
    ASSERT_EQ(s.error, "") << s.ctx;
    ASSERT_GT(s.pid, 0) << s.ctx;
    const std::string in = member(s.ctx, "StdInID");
    const std::string out = member(s.ctx, "StdOutID");
    const std::string err = member(s.ctx, "StdErrID");
    ASSERT_FALSE(in.empty() || out.empty() || err.empty()) << s.ctx;
    EXPECT_NE(s.ctx.find("\"CanTerminate\":true"), std::string::npos);
    // Input, output, error, in that order, each with the process as context.
    std::vector<Message> created;
    // Looks only at events already collected and waits for none, so all three must have arrived by
    // the time "start" is answered.
    for (const Message& e : c.events)
        if (e.size() >= 2 && e[1] == "created")
            created.push_back(e);
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0], (Message{"Streams", "created", q("Processes"), q(in), q(s.id)}));
    EXPECT_EQ(created[1], (Message{"Streams", "created", q("Processes"), q(out), q(s.id)}));
    EXPECT_EQ(created[2], (Message{"Streams", "created", q("Processes"), q(err), q(s.id)}));
    EXPECT_EQ(read_all(c, out), "hi\n");
    EXPECT_EQ(read_all(c, err), "");
    // The exit is announced under both service names, whichever one started the program.
    EXPECT_EQ(exited(c, "Processes", s.id), "0");
    EXPECT_EQ(exited(c, "ProcessesV1", s.id), "0");
}

// The client's end of the input closes the pipe, so cat finishes.
TEST_F(ProcessStart, CatEchoesItsInputAndEndsAfterTheEnd) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.cmd("Streams", "subscribe", {q("Processes")}), (Message{""}));
    Started s = start(c, "cat", {"cat"}, "[\"PATH=/usr/bin:/bin\"]");
    ASSERT_EQ(s.error, "") << s.ctx;
    const std::string in = member(s.ctx, "StdInID");
    const std::string out = member(s.ctx, "StdOutID");
    // More than one read of 4096 bytes can return, so the output has to be joined from at least
    // two replies.
    const std::string data = pattern(5000, 1);
    EXPECT_EQ(c.cmd("Streams", "write", {q(in), std::to_string(data.size()), b64(bytes_of(data))}), (Message{""}));
    // Must come before reading to the end: cat keeps its output open until its input ends.
    EXPECT_EQ(c.cmd("Streams", "eos", {q(in)}), (Message{""}));
    EXPECT_EQ(read_all(c, out), data);
    EXPECT_EQ(exited(c, "Processes", s.id), "0");
}

TEST_F(ProcessStart, KilledProgramExitsWithTheNegatedSignal) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Started s = start(c, "/bin/sleep", {"sleep", "100"});
    ASSERT_EQ(s.error, "") << s.ctx;
    EXPECT_EQ(c.cmd("Processes", "signal", {q(s.id), "9"}), (Message{""}));
    EXPECT_EQ(exited(c, "Processes", s.id), "-9");
    EXPECT_EQ(exited(c, "ProcessesV1", s.id), "-9");
}

// A missing file: the exec's own error and no context; the forked child's
// exit is reported all the same. A file without a slash is looked up in
// the PATH of the given environment.
TEST_F(ProcessStart, ExecErrorsAndThePathOfTheEnvironment) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Started s = start(c, "/no/such/program", {"x"});
    EXPECT_EQ(error_code(s.error), 1) << s.error;
    EXPECT_NE(s.error.find("\"AltCode\":2"), std::string::npos) << s.error;
    EXPECT_EQ(s.ctx, "null");
    // Takes the first exit without comparing IDs, since a failed start returns no context to take
    // one from.
    auto e = c.event("Processes", "exited");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], "1");

    Started found = start(c, "true", {"true"}, "[\"PATH=/nonexistent:/bin\"]");
    EXPECT_EQ(found.error, "") << found.ctx;
    EXPECT_EQ(exited(c, "Processes", found.id), "0");
    Started missing = start(c, "true", {"true"}, "[\"PATH=/nonexistent\"]");
    EXPECT_NE(missing.error.find("\"AltCode\":2"), std::string::npos) << missing.error;
}

// A started program has no signal blocked or ignored (the agent ignores
// SIGPIPE), and no descriptor beyond its standard three. The shell says
// when its start (with the loader's own opens) is over, then waits.
TEST_F(ProcessStart, ProgramStartsWithCleanSignalsAndDescriptors) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.cmd("Streams", "subscribe", {q("ProcessesV1")}), (Message{""}));
    for (const char* last : {"false", "{\"UseTerminal\":true}"}) {
        SCOPED_TRACE(last);
        Started s = start(c, "/bin/sh", {"sh", "-c", "echo ready; read x"}, "null", last, "ProcessesV1");
        ASSERT_EQ(s.error, "") << s.ctx;
        std::string got;
        // The word may arrive split over several replies, so they are gathered until it is
        // complete.
        while (got.find("ready") == std::string::npos) {
            auto m = c.cmd("Streams", "read", {q(member(s.ctx, "StdOutID")), "4096"});
            ASSERT_TRUE(m && m->size() == 4 && (*m)[3] == "false") << got;
            if ((*m)[0] != "null") {
                auto b = unb64((*m)[0]);
                got.append(b->begin(), b->end());
            }
        }
        std::ifstream status("/proc/" + std::to_string(s.pid) + "/status");
        std::string line;
        std::vector<std::string> masks;
        while (std::getline(status, line))
            if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
                masks.push_back(line);
        // Each mask is hexadecimal with signal n at bit n-1: an inherited ignored SIGPIPE (13)
        // would show as 0000000000001000. The kernel lists SigBlk before SigIgn, and the lines are
        // kept in that order.
        EXPECT_EQ(masks, (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
        std::vector<std::string> fds;
        DIR* d = opendir(("/proc/" + std::to_string(s.pid) + "/fd").c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                fds.push_back(e->d_name);
        closedir(d);
        // readdir promises no order, so the names are sorted before they are compared.
        std::sort(fds.begin(), fds.end());
        EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
        // The shell still waits in its read, so it is killed, and its exit is awaited before the
        // next round.
        EXPECT_EQ(c.cmd("Processes", "signal", {q(s.id), "9"}), (Message{""}));
        EXPECT_EQ(exited(c, "Processes", s.id), "-9");
    }
}

// On a pseudo-terminal: no error stream, 80 by 24 at first, the size a
// "setWinSize" gives later; "setWinSize" is no command of "Processes", and
// a program on pipes has no terminal to size.
TEST_F(ProcessStart, TerminalProgramAndItsSize) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.cmd("Streams", "subscribe", {q("ProcessesV1")}), (Message{""}));
    Started s = start(c, "/bin/sh", {"sh", "-c", "stty size; read x; stty size"}, "null", "{\"UseTerminal\":true}",
                      "ProcessesV1");
    ASSERT_EQ(s.error, "") << s.ctx;
    EXPECT_EQ(member(s.ctx, "StdErrID"), "");
    const std::string in = member(s.ctx, "StdInID");
    const std::string out = member(s.ctx, "StdOutID");
    ASSERT_FALSE(in.empty() || out.empty());
    std::string got;
    // stty prints rows before columns, so 80 by 24 reads "24 80".
    while (got.find("24 80") == std::string::npos) {
        auto m = c.cmd("Streams", "read", {q(out), "4096"});
        ASSERT_TRUE(m && m->size() == 4 && (*m)[3] == "false") << got;
        if ((*m)[0] != "null") {
            auto b = unb64((*m)[0]);
            got.append(b->begin(), b->end());
        }
    }
    // Here columns come before rows: 100 and 30 are printed by stty as "30 100".
    EXPECT_EQ(c.cmd("ProcessesV1", "setWinSize", {q(s.id), "100", "30"}), (Message{""}));
    EXPECT_EQ(c.cmd("ProcessesV1", "setWinSize", {q(s.id), "100", "30"}), (Message{""})) << "unchanged";
    EXPECT_EQ(c.cmd("Processes", "setWinSize", {q(s.id), "100", "30"}), (Message{kNoHandler}));
    // The newline ends the shell's read and lets the second stty run, so it is sent only after the
    // size is set.
    EXPECT_EQ(c.cmd("Streams", "write", {q(in), "1", b64(bytes_of("\n"))}), (Message{""}));
    got = read_all(c, out);
    EXPECT_NE(got.find("30 100"), std::string::npos) << got;
    EXPECT_EQ(exited(c, "ProcessesV1", s.id), "0");

    Started piped = start(c, "/bin/sleep", {"sleep", "100"}, "null", "false", "ProcessesV1");
    ASSERT_EQ(piped.error, "");
    // A missing reply becomes an empty string, which fails the checks below instead of
    // dereferencing an empty optional.
    std::string err = c.cmd("ProcessesV1", "setWinSize", {q(piped.id), "100", "30"}).value_or(Message{""})[0];
    EXPECT_EQ(error_format(err), "Process is not connected to sudo-terminal");
    EXPECT_EQ(error_code(c.cmd("ProcessesV1", "setWinSize", {q("P0"), "1", "1"}).value_or(Message{""})[0]),
              kCodeInvContext);
    EXPECT_EQ(c.cmd("Processes", "terminate", {q(piped.id)}), (Message{""}));
}

} // namespace
