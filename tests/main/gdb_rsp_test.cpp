// The GDB server of the real agent: its option, listening ports, clients and
// their numbering of processes, packet framing and the packets that need no
// registers or run control, checked byte by byte over raw sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/main/gdb_wire.h"
#include "tests/services/target_wire.h"

namespace {

using namespace gdb_test;
using target_test::Debuggee;
using target_test::jstr;
using target_test::Message;
using target_test::Wire;

uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// ---- the option ----

TEST(GdbOption, ARepeatedPortIsServedOnceAndAnotherIsaForItEndsTheAgent) {
    {
        GdbAgent agent(GdbAgent::args_with({port_option(), port_option()}));
        ASSERT_GT(agent.port(), 0);
        RspConn c;
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.call("!"), "OK");
    }
    GdbAgent agent({port_option(), port_option() + ":arm"});
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(agent.err_text(), "Cannot create GDB server: Port is used by '2345:amd64' server\n");
}

TEST(GdbOption, APortInUseOrThatDoesNotResolveEndsTheAgent) {
    // A listener of the test's own on the port.
    Fd busy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kGdbPort);
    ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(busy.get(), 1), 0);
    struct Case {
        const char* what;
        std::string option;
    };
    const Case cases[] = {
        {"port in use", port_option()},
        {"a port text that does not resolve", "-gno-such-service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GdbAgent agent({c.option});
        EXPECT_EQ(agent.wait_exit(), 1);
        EXPECT_EQ(agent.err_text().rfind("Cannot create GDB server: ", 0), 0u) << agent.err_text();
        EXPECT_EQ(agent.err_text().find('\n'), agent.err_text().size() - 1) << agent.err_text();
    }
}

TEST(GdbOption, ADaemonServesThePort) {
    GdbAgent launcher({"-d", "-s", "TCP:127.0.0.1:0", port_option()});
    ASSERT_EQ(launcher.wait_exit(), 0) << launcher.err_text();
    const int daemon = listener_pid(kGdbPort);
    ASSERT_GT(daemon, 0);
    {
        RspConn c;
        ASSERT_TRUE(c.connected());
        // Without a process the server starts to serve after its retries.
        EXPECT_EQ(c.call("!"), "OK");
    }
    kill(daemon, SIGKILL);
    EXPECT_TRUE(vyr_test::wait_for([&] { return kill(daemon, 0) != 0; }));
}

// ---- an agent with a stopped, attached debuggee ----

class GdbServe : public ::testing::Test {
protected:
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_LOOPER);
        pattern = dbg->value("pattern");
        ASSERT_NE(pattern, 0u);
        agent.emplace(GdbAgent::args_with({port_option()}));
        ASSERT_GT(agent->port(), 0);
        w.emplace(agent->port());
        ASSERT_TRUE(w->ok);
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
    }
    // A client served and with the debuggee's first thread selected.
    std::unique_ptr<RspConn> selected_client() {
        auto c = std::make_unique<RspConn>();
        EXPECT_EQ(c->call("Hg0"), "OK");
        return c;
    }

    std::optional<Debuggee> dbg;
    std::optional<GdbAgent> agent;
    std::optional<Wire> w;
    uint64_t pattern = 0;
};

TEST_F(GdbServe, FramingAcknowledgesEscapesAndResends) {
    RspConn c;
    ASSERT_TRUE(c.connected());
    struct Case {
        const char* what;
        std::string sent;
        int packets;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty packet gets the empty reply", "$#00", 1, "+$#00"},
        {"a wrong checksum is not checked", "$!#ff", 1, "+$OK#9a"},
        {"'+' and bytes before the first '$' are ignored", "++xyz+$!#00", 1, "+$OK#9a"},
        {"an interrupt byte inside a packet is data", "$\x03#00", 1, "+$#00"},
        {"two packets of one send, answered in order", "$!#00$A#00", 2, "+$OK#9a+$E01#a6"},
        {"an escaped payload byte: '}' 0x73 is 'S'", "$Q}startNoAckModeX#00", 1, "+$#00"},
        {"escapes are undone: '}' 0x11 is '1'", "$D;}\x11#00", 1, "+$OK#9a"},
        {"the checksum characters are any bytes", "$!#$$", 1, "+$OK#9a"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send_raw(k.sent));
        EXPECT_EQ(c.read_packets(k.packets), k.expected);
    }
    // '-' resends the last reply, checksum and all; no '+' comes with it.
    ASSERT_TRUE(c.send_raw("$A#00"));
    EXPECT_EQ(c.read_packets(1), "+$E01#a6");
    ASSERT_TRUE(c.send_raw("-"));
    EXPECT_EQ(c.read_packets(1), "$E01#a6");
    ASSERT_TRUE(c.send_raw("--"));
    EXPECT_EQ(c.read_packets(2), "$E01#a6$E01#a6");
    // A packet split over many sends, one byte at a time.
    for (char ch : std::string("$!#21")) {
        ASSERT_TRUE(c.send_raw(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(c.read_packets(1), "+$OK#9a");
    // The escaped 'S' spells StartNoAckMode: from here on no '+' and '-' does nothing.
    ASSERT_TRUE(c.send_raw("$Q}startNoAckMode#00"));
    EXPECT_EQ(c.read_packets(1), "+$OK#9a");
    ASSERT_TRUE(c.send_raw("-$!#21"));
    EXPECT_EQ(c.read_packets(1), "$OK#9a");
    ASSERT_TRUE(c.send_raw("$A#41"));
    EXPECT_EQ(c.read_packets(1), "$E01#a6");
}

TEST_F(GdbServe, PacketsOfNoOtherPartAnswerAsTheirRulesSay) {
    RspConn c;
    ASSERT_TRUE(c.connected());
    struct Case {
        std::string packet;
        std::string reply;
    };
    const Case cases[] = {
        {"!", "OK"},
        {"A", "E01"},
        {"A10,0,2f62696e", "E01"},
        // Packets that other parts of the server answer, and unknown ones.
        {"c", ""},
        {"s", ""},
        {"k", ""},
        {"G00", ""},
        {"X0,0:", ""},
        {"y", ""},
        {"vMustReplyEmpty", ""},
        // Q words.
        {"QFoo", ""},
        {"QStartNoAckModeX", ""},
        {"QNonStop:0", ""},
        // Without a selected thread there is no memory to read.
        {"m0,4", "E01"},
        {"M0,1:00", "E01"},
        // H in every form.
        {"H", "OK"},
        {"Hc0", "OK"},
        {"Hc-1", "OK"},
        {"Hg0", "OK"},
        // T with the thread-id forms: thread 1 of process 1 is the debuggee's.
        {"T1", "OK"},
        {"T0", "OK"},
        {"Tp1.1", "OK"},
        {"Tp1.0", "OK"},
        {"Tp1", "OK"},
        {"Tp0.0", "OK"},
        {"T-1", "E01"},
        {"Tp-1", "E01"},
        {"Tp-1.-1", "E01"},
        {"Tp1.2", "E01"},
        {"T2", "E01"},
        {"Tp9.9", "E01"},
        {"Tp2.1", "E01"},
        // D: only "D;<process>" of a process the client has.
        {"D", "E01"},
        {"D1", "E01"},
        {"D;5", "E01"},
        {"D;", "E01"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.packet);
        EXPECT_EQ(c.call(k.packet), k.reply);
    }
}

TEST_F(GdbServe, HgZeroSelectsTheFirstThreadAndDetachDropsIt) {
    RspConn c;
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",4"), "E01");
    EXPECT_EQ(c.call("Hg0"), "OK");
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",4"), hex_bytes({3, 10, 17, 24}));
    // Another selection that names nothing, then the first thread again.
    EXPECT_EQ(c.call("Hgp9.9"), "OK");
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",4"), "E01");
    EXPECT_EQ(c.call("Hgp1.1"), "OK");
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",1"), "03");
    // Hc changes nothing that m reads.
    EXPECT_EQ(c.call("Hcp9.9"), "OK");
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",1"), "03");
    // D;1 keeps the process but drops its threads and the selection.
    EXPECT_EQ(c.call("D;1"), "OK");
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",4"), "E01");
    EXPECT_EQ(c.call("Tp1.1"), "E01");
    EXPECT_EQ(c.call("D;1"), "OK");
    EXPECT_EQ(c.call("Hg0"), "OK");
    EXPECT_EQ(c.call("m" + hex_num(pattern) + ",4"), "E01");
}

TEST_F(GdbServe, MemoryPacketsReadAndWriteTheProcess) {
    auto c = selected_client();
    // Reads equal what the kernel holds.
    struct Read {
        const char* what;
        uint64_t offset;
        uint32_t size;
    };
    const Read reads[] = {
        {"8 bytes", 0, 8},
        {"odd address and size", 4093, 7},
        {"across pages", 4090, 100},
        {"4 KiB", 100, 4096},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(c->call("m" + hex_num(pattern + r.offset) + "," + hex_num(r.size)),
                  hex_bytes(dbg->mem(pattern + r.offset, r.size)));
    }
    // Upper-case digits, a missing ',' (length 0), a read of nothing.
    EXPECT_EQ(c->call("m" + hex_num(pattern) + ",A"), hex_bytes(dbg->mem(pattern, 10)));
    EXPECT_EQ(c->call("m" + hex_num(pattern)), "");
    EXPECT_EQ(c->call("m" + hex_num(pattern) + ",0"), "");
    // Unmapped memory.
    EXPECT_EQ(c->call("m0,4"), "E01");
    EXPECT_EQ(c->call("m" + hex_num(pattern + (1 << 20)) + ",1"), "E01");

    // Writes: data pairs, a short last pair, no data at all (zeros).
    EXPECT_EQ(c->call("M" + hex_num(pattern + 16) + ",4:a1b2c3d4"), "OK");
    EXPECT_EQ(dbg->mem(pattern + 16, 4), (std::vector<uint8_t>{0xa1, 0xb2, 0xc3, 0xd4}));
    EXPECT_EQ(c->call("M" + hex_num(pattern + 16) + ",3:E5F"), "OK");
    EXPECT_EQ(dbg->mem(pattern + 16, 4), (std::vector<uint8_t>{0xe5, 0x0f, 0x00, 0xd4}));
    EXPECT_EQ(c->call("M" + hex_num(pattern + 16) + ",2:x1"), "OK");
    EXPECT_EQ(dbg->mem(pattern + 16, 2), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(c->call("M" + hex_num(pattern + 32) + ",4"), "OK");
    EXPECT_EQ(dbg->mem(pattern + 32, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(dbg->mem(pattern + 36, 1), std::vector<uint8_t>{pattern_byte(36)});
    // What M wrote, m reads back.
    EXPECT_EQ(c->call("m" + hex_num(pattern + 30) + ",8"), hex_bytes(dbg->mem(pattern + 30, 8)));
    EXPECT_EQ(c->call("M0,1:00"), "E01");
    // Past the 64 KiB bound: M is refused whole, m answers its first 64 KiB.
    EXPECT_EQ(c->call("M" + hex_num(pattern) + ",10001:00"), "E01");
    EXPECT_EQ(dbg->mem(pattern, 1), std::vector<uint8_t>{pattern_byte(0)});
    EXPECT_EQ(c->call("M" + hex_num(pattern) + ",10000"), "OK");
    const std::string big = c->call("m" + hex_num(pattern + 0x10000) + ",100000");
    EXPECT_EQ(big, hex_bytes(dbg->mem(pattern + 0x10000, 0x10000)));
}

TEST_F(GdbServe, APlantedBreakpointReadsAsTheOriginalByte) {
    auto c = selected_client();
    const uint64_t at = pattern + 5;
    ASSERT_EQ(
        w->cmd("Breakpoints", "add", {"{\"ID\":\"g1\",\"Enabled\":true,\"Location\":\"" + std::to_string(at) + "\"}"}),
        Message{""});
    ASSERT_TRUE(vyr_test::wait_for([&] { return dbg->mem(at, 1) == std::vector<uint8_t>{0xcc}; }));
    EXPECT_EQ(c->call("m" + hex_num(at - 1) + ",3"), hex_bytes({pattern_byte(4), pattern_byte(5), pattern_byte(6)}));
}

TEST_F(GdbServe, ClientsNumberProcessesOnTheirOwnAndPrintEachProcessConsidered) {
    RspConn a;
    RspConn b;
    EXPECT_EQ(a.call("Tp1.1"), "OK");
    EXPECT_EQ(b.call("Tp1.1"), "OK");
    EXPECT_TRUE(agent->wait_out(dbg->id() + " X86_64\n"));
    // A second process, attached after both clients connected, is number 2 of each.
    Debuggee second(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(second.value("pattern"), 0u);
    ASSERT_EQ(w->cmd("Processes", "attach", {jstr(second.id())}), Message{""});
    EXPECT_TRUE(agent->wait_out(second.id() + " X86_64\n"));
    for (RspConn* c : {&a, &b}) {
        EXPECT_EQ(c->call("D;2"), "OK");
        EXPECT_EQ(c->call("D;3"), "E01");
        // It is not attached: its threads are not the client's.
        EXPECT_EQ(c->call("Tp2.1"), "E01");
    }
    // A third client sees both from the start, in the agent's order.
    RspConn third;
    EXPECT_EQ(third.call("Tp1.1"), "OK");
    EXPECT_EQ(third.call("D;2"), "OK");
    EXPECT_EQ(third.call("D;3"), "E01");
    agent->wait_out("\n");
    EXPECT_GE(agent->count_out(second.id() + " X86_64\n"), 3u);
    w->cmd("Processes", "detach", {jstr(second.id())});
}

TEST_F(GdbServe, AClientWithAStoppedProcessIsServedAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    RspConn c;
    EXPECT_EQ(c.call("!"), "OK");
    // About a second at most; the bound is generous.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(GdbStart, AClientThatSeesNoProcessIsServedAfterTheRetries) {
    // No process at all; a process the server's ISA does not show.
    Debuggee dbg(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(dbg.value("pattern"), 0u);
    GdbAgent agent(
        GdbAgent::args_with({port_option(), port_option(kGdbPort + 1) + ":arm", port_option(kGdbPort + 2) + ":foo"}));
    ASSERT_GT(agent.port(), 0);
    {
        const auto start = std::chrono::steady_clock::now();
        RspConn c;
        EXPECT_EQ(c.call("!"), "OK");
        // Eleven pauses of 500 ms come first.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    }
    Wire w(agent.port());
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.cmd("Processes", "attach", {jstr(dbg.id())}), Message{""});
    for (int port : {kGdbPort + 1, kGdbPort + 2}) {
        SCOPED_TRACE(port);
        const auto start = std::chrono::steady_clock::now();
        RspConn c(port);
        EXPECT_EQ(c.call("Tp1.1"), "E01");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    }
    // The arm server considered the process (its line), the foo server did not.
    EXPECT_TRUE(agent.wait_out(dbg.id() + " X86_64\n"));
    EXPECT_EQ(agent.count_out(dbg.id() + " X86_64\n"), 1u);
}

TEST_F(GdbServe, ClientsThatMisbehaveEndAloneAndTheAgentServesTheOthers) {
    RspConn good;
    EXPECT_EQ(good.call("Hg0"), "OK");
    // A packet past 1 MiB.
    {
        RspConn c;
        EXPECT_EQ(c.call("!"), "OK");
        std::string huge = "$m";
        huge.append(2 << 20, '0');
        huge += "#00";
        c.send_raw(huge);
        EXPECT_TRUE(c.wait_closed());
        EXPECT_TRUE(agent->wait_err("GDB Server connection terminated: Buffer overflow"));
    }
    EXPECT_EQ(good.call("m" + hex_num(pattern) + ",2"), "030a");
    // An m of 1 MiB gets its first 64 KiB.
    {
        RspConn c;
        EXPECT_EQ(c.call("Hg0"), "OK");
        EXPECT_EQ(c.call("m" + hex_num(pattern) + ",100000").size(), 2u * 0x10000);
    }
    // A client that asks and never reads: its replies stop the agent only
    // until the send times out.
    {
        RspConn c;
        EXPECT_EQ(c.call("Hg0"), "OK");
        c.set_no_ack();
        const std::string ask = rsp_frame("m" + hex_num(pattern) + ",10000");
        std::string many;
        for (int i = 0; i < 64; i++) many += ask;
        for (int i = 0; i < 16 && c.send_raw(many); i++) {
        }
        RspConn late;
        EXPECT_EQ(late.call("!"), "OK");
        EXPECT_EQ(good.call("m" + hex_num(pattern) + ",2"), "030a");
        EXPECT_TRUE(agent->wait_err("GDB Server connection terminated: "));
    }
    EXPECT_EQ(good.call("!"), "OK");
}

} // namespace

namespace {

TEST_F(GdbServe, AThreadBornInAProcessTheClientHasNotAttachedIsNotShown) {
    RspConn c;
    ASSERT_EQ(c.call("Tp1.1"), "OK");
    // A second process, attached after the client connected: number 2, unattached.
    Debuggee spinner(VYR_DEBUGGEE_SPINNER);
    const uint64_t go = spinner.value("go");
    ASSERT_NE(go, 0u);
    ASSERT_EQ(w->cmd("Processes", "attach", {jstr(spinner.id())}), Message{""});
    ASSERT_TRUE(agent->wait_out(spinner.id() + " X86_64\n"));
    const size_t lines = agent->count_out(spinner.id() + " X86_64\n");
    // Let it start one more thread.
    ASSERT_EQ(
        w->cmd("Memory", "set",
               {jstr(spinner.id()), std::to_string(go), "1", "8", "0", target_test::b64({1, 0, 0, 0, 0, 0, 0, 0})}),
        (Message{"", "null"}));
    ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(spinner.thread_id()), "0", "1"}), Message{""});
    // Each new thread is considered (its line) but not added.
    ASSERT_TRUE(vyr_test::wait_for([&] { return agent->count_out(spinner.id() + " X86_64\n") > lines; }));
    EXPECT_EQ(c.call("qfThreadInfo"), "m1");
    EXPECT_EQ(c.call("Tp2.1"), "E01");
    EXPECT_EQ(c.call("qRcmd,7073"), hex_bytes(std::vector<uint8_t>([&] {
                  const std::string s = "1: " + dbg->id() + "\n2: " + spinner.id() + "\n";
                  return std::vector<uint8_t>(s.begin(), s.end());
              }())));
    w->cmd("Processes", "detach", {jstr(spinner.id())});
}

TEST_F(GdbServe, GarbageNeverStopsTheServer) {
    // Every packet letter with arguments cut at every length, then random
    // bytes; the server answers or drops the connection, and serves on.
    const std::string packets[] = {
        "D;ffffffffffffffffff",
        "Hgp-1.-1",
        "Hcpffffffff.ffffffff",
        "Tp",
        "Tp.",
        "Tp-",
        "m",
        "m,",
        "m0,",
        "mffffffffffffffffffff,8",
        "M1,ffffffff:00",
        "Mffffffffffffffff,8:0102030405060708",
        "Q",
        "qXfer:features:read:target.xml:ffffffff,ffffffff",
        "qXfer:exec-file:read:ffffffff:0,1",
        "qThreadExtraInfo,p-1.-1",
        "qRcmd,7",
        "qSupported:+;-;=;;",
        "P",
        "Pffffffff=00",
        "p",
        "pffffffff",
        "g",
        "?",
        "vCont;c",
        "Z0,0,1",
        "z0,0,1",
        "}",
        "$",
        "#",
    };
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345; };
    for (int round = 0; round < 4; round++) {
        RspConn c;
        ASSERT_TRUE(c.connected());
        for (const std::string& p : packets) {
            for (size_t len = 0; len <= p.size(); len++) c.send_packet(p.substr(0, len));
        }
        std::string noise;
        for (int i = 0; i < 20000; i++) noise.push_back(static_cast<char>(next() >> 16));
        c.send_raw(noise);
        c.send_raw("#00$!#21");
    }
    RspConn fresh;
    EXPECT_EQ(fresh.call("!"), "OK");
    EXPECT_EQ(fresh.call("Hg0"), "OK");
    EXPECT_EQ(fresh.call("m" + hex_num(pattern) + ",2"), "030a");
}

} // namespace
