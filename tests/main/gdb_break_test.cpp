// Run control of the GDB server over raw sockets: Z and z packets and the
// eventpoints behind them, vCont actions, stop replies with their hit
// reasons and signals, exit replies, vAttach, and a client without
// processes; and the eventpoint attributes each Z type builds.
#include <gtest/gtest.h>

#include <optional>

#include "main/gdb_rsp_bpattr.h"
#include "tests/main/gdb_wire.h"
#include "tests/services/target_wire.h"

namespace {

using namespace gdb_test;
using target_test::Debuggee;
using target_test::jstr;
using target_test::Message;
using target_test::Wire;

// ---- attributes of Z packets ----

TEST(GdbBreakpointAttributes, EachTypeBuildsItsAccessModeSizeAndLocationInOrder) {
    struct Case {
        uint32_t type;
        uint32_t kind;
        uint64_t address;
        const char* mode;
        const char* size;
        const char* location;
    };
    const Case cases[] = {
        {0, 1, 0x401000, "4", "1", "\"0x401000\""},
        {1, 1, 0x401000, "4", "1", "\"0x401000\""},
        {2, 4, 0x1000, "2", "4", "\"0x1000\""},
        {3, 8, 0x1000, "1", "8", "\"0x1000\""},
        {4, 2, 0x1000, "3", "2", "\"0x1000\""},
        {0, 1, 0, "4", "1", "\"0\""},
        {2, 4, 0xffffffffffffffffull, "2", "4", "\"0xffffffffffffffff\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        const GdbAttrList a = gdb_breakpoint_attributes(k.type, k.kind, k.address, "P42");
        const GdbAttrList want = {{"Enabled", "true"},      {"AccessMode", k.mode}, {"ContextIds", "[\"P42\"]"},
                                  {"Location", k.location}, {"Size", k.size},       {"Service", "\"GDB-RSP\""}};
        EXPECT_EQ(a, want);
    }
}

// ---- an agent with the run-control program attached ----

std::string le64(uint64_t v) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return hex_bytes(b);
}

uint64_t from_le_hex(const std::string& hex) {
    uint64_t v = 0;
    for (size_t i = hex.size(); i >= 2; i -= 2) v = v << 8 | std::strtoull(hex.substr(i - 2, 2).c_str(), nullptr, 16);
    return v;
}

class GdbBreak : public ::testing::Test {
protected:
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_GDBRUN_NOPIE);
        g = dbg->value("g");
        f = dbg->value("f");
        mode = dbg->value("mode");
        go = dbg->value("go");
        ASSERT_NE(go, 0u);
        agent.emplace(GdbAgent::args_with({port_option()}));
        ASSERT_GT(agent->port(), 0);
        w.emplace(agent->port());
        ASSERT_TRUE(w->ok);
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
    }
    // A served client with the first thread selected, offering the features.
    std::unique_ptr<RspConn> client(const std::string& features = "") {
        auto c = std::make_unique<RspConn>();
        if (!features.empty()) {
            EXPECT_NE(c->call("qSupported:" + features), "");
        }
        EXPECT_EQ(c->call("Hg0"), "OK");
        return c;
    }
    // Lets the program leave its wait, with an end mode.
    void start(RspConn& c, int end_mode = 0) {
        EXPECT_EQ(c.call("M" + hex_num(mode) + ",4:" + hex_bytes({static_cast<uint8_t>(end_mode), 0, 0, 0})), "OK");
        EXPECT_EQ(c.call("M" + hex_num(go) + ",8:" + le64(1)), "OK");
    }
    // Sends a packet whose reply comes later; that reply's payload.
    std::string resume(RspConn& c, const std::string& packet) {
        if (!c.send_packet(packet))
            return "<not sent>";
        const std::string r = c.read_packets(1);
        if (r.size() < 5 || r.compare(0, 2, "+$") != 0)
            return "<bad reply: " + r + ">";
        return r.substr(2, r.size() - 5);
    }
    uint64_t pc(RspConn& c) { return from_le_hex(c.call("p10")); }

    std::optional<Debuggee> dbg;
    std::optional<GdbAgent> agent;
    std::optional<Wire> w;
    uint64_t g = 0, f = 0, mode = 0, go = 0;
};

TEST_F(GdbBreak, MalformedUnsupportedAndUnmatchedBreakpointPackets) {
    auto c = client();
    const std::string at = hex_num(f);
    struct Case {
        std::string packet;
        std::string reply;
    };
    const Case cases[] = {
        {"Z5," + at + ",1", ""},
        {"Z9,0,0", ""},
        {"Z0", "E01"},
        {"Z0," + at, "E01"},
        {"z0", "E01"},
        {"z0," + at, "E01"},
        {"z0," + at + ",1", "E01"},
        {"z2," + hex_num(g) + ",4", "E01"},
        // Nothing can be planted at address 0: the failure is not an "OK".
        {"Z0,0,1", "E01"},
        {"z0,0,1", "E01"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.packet);
        EXPECT_EQ(c->call(k.packet), k.reply);
    }
    // Another kind is another breakpoint.
    EXPECT_EQ(c->call("Z0," + at + ",1"), "OK");
    EXPECT_EQ(c->call("z0," + at + ",2"), "E01");
    EXPECT_EQ(c->call("z1," + at + ",1"), "E01");
    EXPECT_EQ(c->call("z0," + at + ",1"), "OK");
}

TEST_F(GdbBreak, TwoEqualBreakpointsNeedTwoRemovalsAndMemoryShowsTheOriginalByte) {
    auto c = client();
    const std::vector<uint8_t> original = dbg->mem(f, 4);
    ASSERT_EQ(original.size(), 4u);
    ASSERT_NE(original[0], 0xcc);
    const std::string z = "0," + hex_num(f) + ",1";
    // Z answers once the planting was tried, so the byte is in memory now.
    EXPECT_EQ(c->call("Z" + z), "OK");
    EXPECT_EQ(dbg->mem(f, 1), std::vector<uint8_t>{0xcc});
    EXPECT_EQ(c->call("Z" + z), "OK");
    EXPECT_EQ(c->call("m" + hex_num(f) + ",4"), hex_bytes(original));
    EXPECT_EQ(c->call("z" + z), "OK");
    // Another Z waits for a replant cycle, which also took the removal.
    const std::string barrier = "1," + hex_num(f + 1) + ",1";
    EXPECT_EQ(c->call("Z" + barrier), "OK");
    EXPECT_EQ(dbg->mem(f, 1), std::vector<uint8_t>{0xcc});
    EXPECT_EQ(c->call("z" + z), "OK");
    EXPECT_EQ(c->call("z" + barrier), "OK");
    EXPECT_EQ(c->call("Z" + barrier), "OK");
    EXPECT_EQ(dbg->mem(f, 1), std::vector<uint8_t>{original[0]});
    EXPECT_EQ(c->call("z" + z), "E01");
}

TEST_F(GdbBreak, StopRepliesNameTheHitAsTheClientOffered) {
    auto c = client("multiprocess+;swbreak+;hwbreak+");
    start(*c);
    EXPECT_EQ(c->call("Z0," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c:p1.-1"), "T05thread:p1.1;swbreak:;");
    EXPECT_EQ(pc(*c), f);
    EXPECT_EQ(c->call("z0," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(c->call("Z1," + hex_num(f) + ",1"), "OK");
    // The server steps over its own breakpoint and stops at the next call.
    EXPECT_EQ(resume(*c, "vCont;c:p1.-1"), "T05thread:p1.1;hwbreak:;");
    EXPECT_EQ(pc(*c), f);
    EXPECT_EQ(c->call("z1," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(c->call("Z2," + hex_num(g) + ",4"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c"), "T05thread:p1.1;watch:" + hex_num(g) + ";");
    EXPECT_EQ(c->call("z2," + hex_num(g) + ",4"), "OK");
    // A process that ends while the reply is owed.
    EXPECT_EQ(resume(*c, "vCont;c"), "W00;process:1");
}

TEST_F(GdbBreak, AHitInASecondThreadIsReportedForThatThread) {
    const uint64_t in_thread = dbg->value("in_thread");
    ASSERT_NE(in_thread, 0u);
    auto c = client("multiprocess+;swbreak+");
    start(*c, 2);
    EXPECT_EQ(c->call("Z0," + hex_num(in_thread) + ",1"), "OK");
    // Only thread 1 is resumed; the thread it starts is not held by anyone.
    EXPECT_EQ(resume(*c, "vCont;c:p1.1"), "T05thread:p1.2;swbreak:;");
    EXPECT_EQ(c->call("qC"), "QCp1.2");
    EXPECT_EQ(pc(*c), in_thread);
    EXPECT_EQ(c->call("z0," + hex_num(in_thread) + ",1"), "OK");
    // Both threads run to the end.
    EXPECT_EQ(resume(*c, "vCont;c:p1.-1"), "W00;process:1");
}

TEST_F(GdbBreak, ClosingTheConnectionLetsTheProgramRunOn) {
    auto c = client();
    // Found suspended by the attach of another client, it stays so.
    start(*c, 5);
    EXPECT_EQ(c->call("?"), "T00thread:1;");
    const uint64_t stopped_at = pc(*c);
    c.reset();
    c = client();
    EXPECT_EQ(c->call("?"), "T00thread:1;");
    EXPECT_EQ(pc(*c), stopped_at);
    // What the client ran runs on.
    EXPECT_EQ(c->call("Z0," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c"), "T05thread:1;");
    c.reset();
    std::string line;
    for (int i = 0; i < 6 && line.rfind("tick ", 0) != 0; i++) line = dbg->line();
    EXPECT_EQ(line.rfind("tick ", 0), 0u) << line;
}

TEST_F(GdbBreak, WithoutFeaturesAHitIsAPlainT05AndTheExitStillNamesTheProcess) {
    auto c = client();
    start(*c, 3);
    EXPECT_EQ(c->call("Z0," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c"), "T05thread:1;");
    EXPECT_EQ(c->call("Z1," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c"), "T05thread:1;");
    EXPECT_EQ(c->call("z0," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(c->call("z1," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c"), "W03;process:1");
}

TEST_F(GdbBreak, ANormalExitWithoutMultiprocessStillNamesTheProcess) {
    auto c = client();
    start(*c, 0);
    EXPECT_EQ(resume(*c, "vCont;c"), "W00;process:1");
    EXPECT_EQ(c->call("?"), "W00");
}

TEST_F(GdbBreak, ASegfaultStopsWithItsSignalAndCWithItEndsTheProgram) {
    auto c = client();
    start(*c, 11);
    EXPECT_EQ(resume(*c, "vCont;c"), "T0bthread:1;");
    EXPECT_EQ(resume(*c, "vCont;C0b:1"), "X0b;process:1");
}

TEST_F(GdbBreak, StepsMoveOneInstructionAndEndWithT05) {
    auto c = client("multiprocess+");
    start(*c);
    EXPECT_EQ(c->call("Z0," + hex_num(f) + ",1"), "OK");
    EXPECT_EQ(resume(*c, "vCont;c"), "T05thread:p1.1;");
    EXPECT_EQ(c->call("z0," + hex_num(f) + ",1"), "OK");
    // How GDB without multiprocess steps, and how it does with it.
    const char* steps[] = {"vCont;s:1;c", "vCont;s:p1.1;c:p1.-1", "vCont;s"};
    uint64_t before = pc(*c);
    for (const char* s : steps) {
        SCOPED_TRACE(s);
        EXPECT_EQ(resume(*c, s), "T05thread:p1.1;");
        const uint64_t after = pc(*c);
        EXPECT_GT(after, before);
        EXPECT_LE(after - before, 15u);
        before = after;
    }
}

TEST_F(GdbBreak, SuspensionsAndTheInterruptGiveT00) {
    auto c = client();
    start(*c, 4);
    EXPECT_EQ(resume(*c, "vCont;c;t:p1.-1"), "T00thread:1;");
    ASSERT_TRUE(c->send_packet("vCont;c"));
    EXPECT_EQ(c->read_n(1), "+");
    ASSERT_TRUE(c->send_raw("\x03"));
    EXPECT_EQ(c->read_packets(1), rsp_frame("T00thread:1;"));
    // For a process the client does not have nothing happens and the reply
    // is owed; the next packet cancels it.
    ASSERT_TRUE(c->send_packet("vCont;c:p7.-1"));
    ASSERT_TRUE(c->send_packet("!"));
    EXPECT_EQ(c->read_packets(1), "++" + rsp_frame("OK"));
    EXPECT_EQ(c->call("vCont?"), "vCont;c;C;s;S;t;r");
    EXPECT_EQ(c->call("vKill;1"), "");
}

TEST_F(GdbBreak, VAttachTakesASecondProcessAttachedThroughProcesses) {
    Debuggee second(VYR_DEBUGGEE_GDBRUN_NOPIE);
    ASSERT_NE(second.value("go"), 0u);
    ASSERT_EQ(w->cmd("Processes", "attach", {jstr(second.id())}), Message{""});
    auto c = client("multiprocess+");
    EXPECT_EQ(c->call("Tp2.1"), "E01");
    EXPECT_EQ(c->call("vAttach"), "E01");
    EXPECT_EQ(c->call("vAttach;9"), "E01");
    EXPECT_EQ(c->call("vAttach;2"), "T00thread:p2.1;");
    EXPECT_EQ(c->call("Tp2.1"), "OK");
    EXPECT_EQ(c->call("qC"), "QCp2.1");
    // Detached and attached again, its thread gets the next number.
    EXPECT_EQ(c->call("D;2"), "OK");
    EXPECT_EQ(c->call("vAttach;2"), "T00thread:p2.2;");
    // The agent goes before the second program, which it keeps suspended.
    c.reset();
    w.reset();
    agent.reset();
}

TEST(GdbNoProcess, RunControlPacketsOfAClientWithoutProcesses) {
    GdbAgent agent(GdbAgent::args_with({port_option()}));
    ASSERT_GT(agent.port(), 0);
    RspConn c;
    EXPECT_EQ(c.call("?"), "W00");
    EXPECT_EQ(c.call("vCont;c"), "N");
    EXPECT_EQ(c.call("vCont;s:1"), "N");
    EXPECT_EQ(c.call("Z0,1000,1"), "E01");
    EXPECT_EQ(c.call("z0,1000,1"), "E01");
    EXPECT_EQ(c.call("Z5,1000,1"), "");
    EXPECT_EQ(c.call("vAttach;1"), "E01");
}

} // namespace
