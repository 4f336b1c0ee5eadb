// A stock gdb against the agent's GDB server: it connects to a process the
// agent debugs, finds the program by itself, and shows registers, threads,
// memory and monitor output that agree with the Registers service and the
// kernel.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "tests/main/gdb_wire.h"
#include "tests/services/target_wire.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace gdb_test;
using target_test::Debuggee;
using target_test::jstr;
using target_test::Message;
using target_test::Wire;

// Runs gdb in batch mode with the commands after connecting; its output.
std::string run_gdb(const std::vector<std::string>& commands) {
    // Each command sits in single quotes for the shell, so it may hold $ and spaces but no single
    // quote itself. The timeout ends a gdb that hangs, -nx keeps the user's init files out, and
    // the connection is made before any command of the caller runs.
    std::string cmd = "timeout 120 gdb -batch -nx -ex 'set remotetimeout 10' -ex 'set confirm off' "
                      "-ex 'target extended-remote 127.0.0.1:" +
                      std::to_string(kGdbPort) + "'";
    for (const std::string& c : commands) cmd += " -ex '" + c + "'";
    // Error text joins the output, so the caller can search gdb's complaints as well.
    cmd += " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The exit status is dropped; callers judge a run by its text alone.
    pclose(p);
    return out;
}

// The value of the first "<what> = <value>" or register line that matches.
std::string find(const std::string& text, const std::string& re) {
    std::smatch m;
    // The pattern needs a capture group, since only the first group is returned. No match gives an
    // empty string, which strtoull turns into 0.
    if (!std::regex_search(text, m, std::regex(re)))
        return "";
    return m[1];
}

uint64_t le_value(const std::vector<uint8_t>& bytes) {
    uint64_t v = 0;
    // Goes from the last byte down, so the first byte ends up lowest: {0x10, 0x20} gives 0x2010.
    // Empty input gives 0, and of more than eight bytes only the first eight count.
    for (size_t i = bytes.size(); i > 0; i--) v = v << 8 | bytes[i - 1];
    return v;
}

class GdbClient : public ::testing::Test {
protected:
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_LOOPER_NOPIE);
        pattern = dbg->value("pattern");
        ASSERT_NE(pattern, 0u);
        agent.emplace(GdbAgent::args_with({port_option()}));
        ASSERT_GT(agent->port(), 0);
        w.emplace(agent->port());
        ASSERT_TRUE(w->ok);
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
    }
    std::vector<uint8_t> reg(int index) {
        Message r = w->cmd("Registers", "get", {jstr("R" + std::to_string(index) + "." + dbg->thread_id())});
        // A good reply is an empty error text followed by the value in base64; anything else
        // becomes an empty vector, which le_value reads as 0.
        if (r.size() != 2 || !r[0].empty())
            return {};
        return target_test::unb64(r[1]).value_or(std::vector<uint8_t>{});
    }

    // Members are destroyed in reverse order, so the connection closes and the agent ends before
    // the debuggee goes.
    std::optional<Debuggee> dbg;
    std::optional<GdbAgent> agent;
    std::optional<Wire> w;
    uint64_t pattern = 0;
};

TEST_F(GdbClient, GdbFindsTheProgramAndReadsRegistersThreadsMemoryAndMonitorOutput) {
    vyr_test::TempDir dir;
    const std::string dump = dir.path() + "/pattern.bin";
    // Each p adds one entry to gdb's value history and set adds none, so eflags, rsp, xmm0 and
    // calls come back as $1 to $4. Reordering these commands changes the patterns below.
    const std::string out = run_gdb({
        "info registers rip",
        "p/x $eflags",
        "p/x $rsp",
        "p $xmm0",
        "p/x calls",
        "set $rax = 5",
        "info threads",
        "monitor ps",
        "x/8xb " + std::to_string(pattern),
        "dump binary memory " + dump + " " + std::to_string(pattern) + " " + std::to_string(pattern + (1 << 20)),
        "detach",
    });
    SCOPED_TRACE(out);
    // Without a file gdb reads the program named by the server.
    EXPECT_NE(out.find(std::string("Reading symbols from ") + VYR_DEBUGGEE_LOOPER_NOPIE), std::string::npos);
    // The service is asked only after gdb has detached, so the values agree only while the process
    // stays stopped.
    EXPECT_EQ(std::strtoull(find(out, "rip +0x([0-9a-f]+)").c_str(), nullptr, 16), le_value(reg(16)));
    EXPECT_EQ(std::strtoull(find(out, "\\$1 = 0x([0-9a-f]+)").c_str(), nullptr, 16), le_value(reg(17)));
    EXPECT_EQ(std::strtoull(find(out, "\\$2 = 0x([0-9a-f]+)").c_str(), nullptr, 16), le_value(reg(7)));
    EXPECT_NE(find(out, "\\$3 = (\\{v4_float = )"), "");
    // A global of the program, read through its symbol.
    EXPECT_NE(find(out, "\\$4 = (0x[0-9a-f]+)"), "");
    EXPECT_NE(out.find("(" + dbg->thread_id() + ": "), std::string::npos);
    EXPECT_NE(out.find("1: " + dbg->id() + "\n"), std::string::npos);
    EXPECT_NE(out.find(":\t0x03\t0x0a\t0x11\t0x18\t0x1f\t0x26\t0x2d\t0x34"), std::string::npos);
    std::ifstream f(dump, std::ios::binary);
    const std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dumped, dbg->mem(pattern, 1 << 20));
    // Index 0 is rax: the value set in gdb reached the thread and outlasted the detach.
    EXPECT_EQ(le_value(reg(0)), 5u);
    EXPECT_EQ(out.find("Remote connection closed"), std::string::npos);
}

} // namespace

namespace {

TEST(GdbClientBulk, GdbDumpsSixteenMebibytesAsTheKernelHoldsThem) {
    target_test::Debuggee dbg(VYR_DEBUGGEE_BUFFER);
    const uint64_t buffer = dbg.value("buffer");
    ASSERT_NE(buffer, 0u);
    GdbAgent agent(GdbAgent::args_with({port_option()}));
    ASSERT_GT(agent.port(), 0);
    Wire w(agent.port());
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.cmd("Processes", "attach", {jstr(dbg.id())}), Message{""});
    vyr_test::TempDir dir;
    const std::string dump = dir.path() + "/buffer.bin";
    const size_t size = 16 << 20;
    const std::string out =
        run_gdb({"dump binary memory " + dump + " " + std::to_string(buffer) + " " + std::to_string(buffer + size),
                 "disconnect"});
    std::ifstream f(dump, std::ios::binary);
    const std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Must stop the test on a short dump, because the last check indexes the final byte.
    ASSERT_EQ(dumped.size(), size) << out;
    // Compared as a bool, so a mismatch doesn't print the buffers.
    EXPECT_TRUE(dumped == dbg.mem(buffer, size));
    // With size 16777216 the last index is 255 modulo 256, so the byte is 255 * 13 + 5 = 3320, cut
    // to 0xf8.
    EXPECT_EQ(dumped[size - 1], static_cast<uint8_t>((size - 1) * 13 + 5));
}

} // namespace
