// The GDB server's registers, target descriptions, queries and stop replies
// on the real agent: raw packets compared with what the Registers service and
// the kernel say, the descriptions parsed as XML.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <optional>

#include "tests/main/gdb_wire.h"
#include "tests/services/target_wire.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace gdb_test;
using target_test::jstr;
using target_test::Message;
using target_test::Wire;

// A debuggee started with arguments; IDs as the agent writes them.
struct Debuggee : vyr_test::Debuggee {
    Debuggee(const char* path, const std::vector<std::string>& args) : vyr_test::Debuggee(path, args) {}
    std::string id() const { return "P" + std::to_string(pid()); }
    // On Linux the main thread's ID equals the process ID, so process 42 has the main thread
    // "P42.42".
    std::string thread_id() const { return id() + "." + std::to_string(pid()); }
};

// The agent with one debuggee attached through Processes "attach".
struct Attached {
    // The program starts before the agent because members are initialised in the order of their
    // declaration, not of this list. If the agent has no port, w stays empty, so a test must check
    // ok before it uses w or reg.
    explicit Attached(const char* program, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& options = {port_option()})
        : dbg(program, args), agent(GdbAgent::args_with(options)) {
        ok = agent.port() > 0;
        if (!ok)
            return;
        w.emplace(agent.port());
        ok = w->ok && w->cmd("Processes", "attach", {jstr(dbg.id())}) == Message{""};
    }
    // A register's bytes as the Registers service reads them ("R<index>.<thread>").
    std::vector<uint8_t> reg(int index) {
        Message r = w->cmd("Registers", "get", {jstr("R" + std::to_string(index) + "." + dbg.thread_id())});
        // A good reply has two parts, an empty error and the bytes in base64. Any other reply
        // gives no bytes, which then fails the comparison in the test.
        if (r.size() != 2 || !r[0].empty())
            return {};
        return target_test::unb64(r[1]).value_or(std::vector<uint8_t>{});
    }

    // The debuggee goes after the agent: a traced program cannot be reaped
    // before its tracer lets go of it.
    Debuggee dbg;
    GdbAgent agent;
    std::optional<Wire> w;
    bool ok = false;
};

// Indexes of the agent's x86-64 register table.
constexpr int kRegRax = 0;
constexpr int kRegRsp = 7;
constexpr int kRegRip = 16;
constexpr int kRegEflags = 17;
// From here the agent's indexes part from GDB's numbers: fs_base is 24 here but 57 in the
// description, and xmm0 is 44 here but 40 there. For rax, rsp, rip and eflags the two agree.
constexpr int kRegFsBase = 24;
constexpr int kRegXmm0 = 44;

// One register of a description as a parse of the XML sees it.
struct XmlReg {
    std::string name;
    int number;
    int bitsize;
    // The id attribute of the description, or -1 for a register that has none.
    int id;
};

// The description parsed by Python's XML reader: the architecture, the
// feature names and the registers, numbered as GDB numbers them.
struct Parsed {
    bool ok = false;
    std::string architecture;
    std::vector<std::string> features;
    std::vector<XmlReg> regs;
};

// Writes the XML to a temporary file and lets a Python script print one line for each item, which
// is then scanned. ok stays false if the file cannot be written or the script fails, as it does on
// malformed XML or a missing architecture.
Parsed parse_description(const std::string& xml) {
    Parsed out;
    vyr_test::TempDir dir;
    const std::string file = dir.path() + "/target.xml";
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr)
        return out;
    std::fwrite(xml.data(), 1, xml.size(), f);
    std::fclose(f);
    // The script stands in single quotes for the shell, so it may use only double quotes itself. A
    // register without a regnum takes the number after the previous one, also across features:
    // after a regnum of 40 the next is 41.
    const std::string cmd = "python3 -c '\n"
                            "import sys, xml.etree.ElementTree as E\n"
                            "t = E.parse(sys.argv[1]).getroot()\n"
                            "print(\"arch\", t.find(\"architecture\").text)\n"
                            "n = 0\n"
                            "for f in t.findall(\"feature\"):\n"
                            "  print(\"feature\", f.get(\"name\"))\n"
                            "  for r in f.findall(\"reg\"):\n"
                            "    n = int(r.get(\"regnum\", n))\n"
                            "    print(\"reg\", r.get(\"name\"), n, r.get(\"bitsize\"), r.get(\"id\", \"-1\"))\n"
                            "    n += 1\n"
                            "' " +
                            file;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[512];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        char kind[16], a[256];
        int number = 0, bits = 0, id = -1;
        if (std::sscanf(line, "arch %255s", a) == 1)
            out.architecture = a;
        else if (std::sscanf(line, "feature %255s", a) == 1)
            out.features.push_back(a);
        else if (std::sscanf(line, "%15s %255s %d %d %d", kind, a, &number, &bits, &id) == 5)
            out.regs.push_back({a, number, bits, id});
    }
    out.ok = pclose(p) == 0;
    return out;
}

// The whole target.xml, read in windows of `chunk` bytes as GDB reads it.
std::string read_target_xml(RspConn& c, unsigned chunk) {
    // The bytes collected so far give the next offset: with a chunk of 7 the requests are "0,7",
    // "7,7" and "e,7". An 'm' reply means that another request must follow, an 'l' reply ends the
    // document. An unexpected reply comes back as a marker text that cannot equal a description.
    std::string doc;
    for (;;) {
        const std::string r = c.call("qXfer:features:read:target.xml:" + hex_num(doc.size()) + "," + hex_num(chunk));
        if (r.empty() || (r[0] != 'm' && r[0] != 'l'))
            return "<bad window reply: " + r + ">";
        doc += r.substr(1);
        if (r[0] == 'l')
            return doc;
    }
}

std::string hex_of(const std::string& text) { return hex_bytes(std::vector<uint8_t>(text.begin(), text.end())); }

TEST(GdbTarget, TheX86DescriptionNumbersFiftyNineRegisters) {
    Attached a(VYR_DEBUGGEE_LOOPER);
    ASSERT_TRUE(a.ok);
    RspConn c;
    // Without a window the whole description comes in one 'l' reply. It serves as the reference
    // for the two windowed reads below, where the leading letter is cut off.
    const std::string whole = c.call("qXfer:features:read:target.xml");
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole[0], 'l');
    EXPECT_EQ(whole.rfind("l<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target "
                          "version=\"1.0\">\n<architecture>",
                          0),
              0u);
    EXPECT_EQ(read_target_xml(c, 0xffb), whole.substr(1));
    EXPECT_EQ(read_target_xml(c, 7), whole.substr(1));
    Parsed d = parse_description(whole.substr(1));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.architecture, "i386:x86-64");
    EXPECT_EQ(d.features,
              (std::vector<std::string>{"org.gnu.gdb.i386.core", "org.gnu.gdb.i386.sse", "org.gnu.gdb.i386.segments"}));
    ASSERT_EQ(d.regs.size(), 59u);
    const std::vector<std::string> names = {
        "rax",   "rbx",   "rcx",   "rdx",   "rsi",   "rdi",    "rbp",   "rsp",   "r8",    "r9",      "r10",    "r11",
        "r12",   "r13",   "r14",   "r15",   "rip",   "eflags", "cs",    "ss",    "ds",    "es",      "fs",     "gs",
        "st0",   "st1",   "st2",   "st3",   "st4",   "st5",    "st6",   "st7",   "fctrl", "fstat",   "ftag",   "fiseg",
        "fioff", "foseg", "fooff", "fop",   "xmm0",  "xmm1",   "xmm2",  "xmm3",  "xmm4",  "xmm5",    "xmm6",   "xmm7",
        "xmm8",  "xmm9",  "xmm10", "xmm11", "xmm12", "xmm13",  "xmm14", "xmm15", "mxcsr", "fs_base", "gs_base"};
    for (size_t i = 0; i < d.regs.size(); i++) {
        SCOPED_TRACE(d.regs[i].name);
        EXPECT_EQ(d.regs[i].name, names[i]);
        EXPECT_EQ(d.regs[i].number, static_cast<int>(i));
        // The widths in runs of registers: 17 of 64 bits, 7 of 32, 8 of 80, 8 of 32, 16 of 128,
        // one of 32 and 2 of 64. Together they are 4416 bits or 552 bytes, hence the 1104 hex
        // digits of a g reply.
        const int bits = i < 17 ? 64 : i < 24 ? 32 : i < 32 ? 80 : i < 40 ? 32 : i < 56 ? 128 : i < 57 ? 32 : 64;
        EXPECT_EQ(d.regs[i].bitsize, bits);
        EXPECT_EQ(d.regs[i].id, names[i] == "fctrl" ? 65 : names[i] == "fstat" ? 66 : -1);
    }
}

TEST(GdbTarget, WindowsCutTheDescription) {
    Attached a(VYR_DEBUGGEE_LOOPER);
    ASSERT_TRUE(a.ok);
    RspConn c;
    const std::string doc = c.call("qXfer:features:read:target.xml").substr(1);
    // The cases below cut at offset ffb, so the document must be longer than that for a rest to
    // remain.
    ASSERT_GT(doc.size(), 0x1000u);
    struct Case {
        const char* what;
        std::string range;
        std::string reply;
    };
    const std::string size = hex_num(doc.size());
    // Offsets and lengths are hex. A window that asks for more than is left, or starts at or after
    // the end, gets 'l'. One that stops exactly at the end still gets 'm', and the client learns
    // of the end from the empty 'l' reply to its next request.
    const Case cases[] = {
        {"the start", "0,ffb", "m" + doc.substr(0, 0xffb)},
        {"one byte", "0,1", "m" + doc.substr(0, 1)},
        {"the middle", "10,20", "m" + doc.substr(0x10, 0x20)},
        {"the rest", "ffb,ffff", "l" + doc.substr(0xffb)},
        {"exactly to the end", "ffb," + hex_num(doc.size() - 0xffb), "m" + doc.substr(0xffb)},
        {"the last byte", hex_num(doc.size() - 1) + ",10", "l" + doc.substr(doc.size() - 1)},
        {"at the end", size + ",10", "l"},
        {"past the end", hex_num(doc.size() + 100) + ",10", "l"},
        {"an offset that would wrap", "fffffffe,10", "l"},
        {"a length that would wrap", "10,ffffffff", "l" + doc.substr(0x10)},
        {"a length of 0 at offset 0", "0,0", "l" + doc},
        // A window of no bytes inside the data.
        {"an offset without a length", "20", "m"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.call("qXfer:features:read:target.xml:" + k.range), k.reply);
    }
    // An empty reply is the protocol's way to say that a request is not supported: here another
    // file, a write, another object and a request without any object.
    EXPECT_EQ(c.call("qXfer:features:read:other.xml:0,ffb"), "");
    EXPECT_EQ(c.call("qXfer:features:write:target.xml:0,ffb"), "");
    EXPECT_EQ(c.call("qXfer:libraries:read::0,ffb"), "");
    EXPECT_EQ(c.call("qXfer"), "");
}

TEST(GdbTarget, GReadsEveryRegisterAsTheRegistersServiceDoes) {
    Attached a(VYR_DEBUGGEE_LOOPER);
    ASSERT_TRUE(a.ok);
    RspConn c;
    // No thread is selected yet, so each digit is 'x' for unavailable, but the reply already has
    // its full length.
    const std::string none = c.call("g");
    EXPECT_EQ(none, std::string(1104, 'x'));
    ASSERT_EQ(c.call("Hg0"), "OK");
    const std::string g = c.call("g");
    ASSERT_EQ(g.size(), 1104u);
    EXPECT_EQ(g.substr(0, 16), hex_bytes(a.reg(kRegRax)));
    // Positions count hex digits, two for each byte: rsp is register 7 after seven of 16 digits,
    // and rip follows sixteen of them at 256.
    EXPECT_EQ(g.substr(7 * 16, 16), hex_bytes(a.reg(kRegRsp)));
    EXPECT_EQ(g.substr(256, 16), hex_bytes(a.reg(kRegRip)));
    EXPECT_EQ(g.substr(272, 8), hex_bytes(a.reg(kRegEflags)));
    // The six segment registers start at 280 with 8 digits each. Values are little-endian, so the
    // last four digits are the upper half, which must be zero because a selector has only 16 bits.
    for (int seg = 0; seg < 6; seg++) EXPECT_EQ(g.substr(280 + 8 * seg + 4, 4), "0000") << seg;
    EXPECT_NE(g.substr(280, 4), "0000"); // cs
    // fctrl and fstat by DWARF number, fop by name; the five between have none.
    EXPECT_EQ(g.substr(488, 8).find('x'), std::string::npos);
    // ftag, fiseg, fioff, foseg and fooff take 8 digits each, from 504 up to fop at 544.
    EXPECT_EQ(g.substr(504, 40), std::string(40, 'x'));
    EXPECT_EQ(g.substr(544, 8).find('x'), std::string::npos);
    EXPECT_EQ(g.substr(552, 32), hex_bytes(a.reg(kRegXmm0)));
    EXPECT_EQ(g.substr(1072, 16), hex_bytes(a.reg(kRegFsBase)));
    // With the next check this confines the unavailable digits to those five registers: none
    // before 504 and none from 544 on.
    EXPECT_EQ(g.find('x'), 504u);
    EXPECT_EQ(g.substr(544).find('x'), std::string::npos);

    // The packet gives the register number in hex: 28 is 40 or xmm0, 27 is 39 or fop, and 10 is 16
    // or rip.
    EXPECT_EQ(c.call("p28"), g.substr(552, 32));
    EXPECT_EQ(c.call("p27"), g.substr(544, 8));
    EXPECT_EQ(c.call("p10"), g.substr(256, 16));
    // 3b is 59, one past the last register, and is an error. 22 is ftag, which exists in the
    // description but has no value, so it reads as 'x' digits instead.
    EXPECT_EQ(c.call("p3b"), "E01");
    EXPECT_EQ(c.call("p22"), std::string(8, 'x'));
    // P writes through the context layer: eflags with the carry flag flipped.
    std::vector<uint8_t> fl = a.reg(kRegEflags);
    ASSERT_EQ(fl.size(), 4u);
    fl[0] ^= 1;
    // Register 11 in hex is 17, eflags. The new value is read back both through the service and
    // through GDB's own packet, so a write that reached only one of the two views would show.
    EXPECT_EQ(c.call("P11=" + hex_bytes(fl)), "OK");
    EXPECT_EQ(a.reg(kRegEflags), fl);
    EXPECT_EQ(c.call("p11"), hex_bytes(fl));
    EXPECT_EQ(c.call("P0=0500000000000000"), "OK");
    EXPECT_EQ(a.reg(kRegRax), (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
    // Without a value the register becomes 0.
    EXPECT_EQ(c.call("P0"), "OK");
    EXPECT_EQ(a.reg(kRegRax), std::vector<uint8_t>(8, 0));
    // A register without a value can be read as unavailable but not written, so this fails just
    // like the number past the end.
    EXPECT_EQ(c.call("P22=00000000"), "E01");
    EXPECT_EQ(c.call("P3b=00000000"), "E01");
    // Selecting a thread that does not exist is accepted; only its use shows it, as an error on
    // the write and as 'x' digits on the read.
    EXPECT_EQ(c.call("Hgp9.9"), "OK");
    EXPECT_EQ(c.call("P0=00"), "E01");
    EXPECT_EQ(c.call("p0"), std::string(16, 'x'));
}

TEST(GdbTarget, EveryFamilyHasADescriptionAndAnUnknownIsaEndsTheConnection) {
    struct Case {
        std::string isa;
        std::string architecture;
        size_t regs;
        size_t g_size;
    };
    // g_size counts hex digits, two for each byte. For mb it is 57 registers times 8 digits, which
    // makes 456.
    const Case cases[] = {
        {"i386", "i386", 41, 616},
        {"arm", "arm", 50, 656},
        {"aarch64", "aarch64", 68, 1576},
        {"ppc", "powerpc:common", 38, 304},
        {"ppc64", "powerpc:common64", 38, 592},
        {"mb", "microblaze", 57, 456},
    };
    std::vector<std::string> options;
    // Each family gets a server of its own on consecutive ports, with the ISA after a colon. The
    // unknown one is put at offset 10, clear of the six before it.
    for (size_t i = 0; i < std::size(cases); i++)
        options.push_back(port_option(kGdbPort + static_cast<int>(i)) + ":" + cases[i].isa);
    options.push_back(port_option(kGdbPort + 10) + ":foo");
    GdbAgent agent(GdbAgent::args_with(options));
    ASSERT_GT(agent.port(), 0);
    // Connected together, so that their start retries run at the same time.
    std::vector<std::unique_ptr<RspConn>> conns;
    // The loop runs one step past the table; that last step connects to the unknown ISA, which is
    // why conns.back() is the bad one below.
    for (size_t i = 0; i <= std::size(cases); i++)
        conns.push_back(
            std::make_unique<RspConn>(i < std::size(cases) ? kGdbPort + static_cast<int>(i) : kGdbPort + 10));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.isa);
        RspConn& c = *conns[i];
        const std::string xml = c.call("qXfer:features:read:target.xml");
        ASSERT_FALSE(xml.empty());
        Parsed d = parse_description(xml.substr(1));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.architecture, k.architecture);
        EXPECT_EQ(d.regs.size(), k.regs);
        // No process is attached, so there is nothing to read, yet the reply has the length that
        // the family's registers need.
        EXPECT_EQ(c.call("g"), std::string(k.g_size, 'x'));
    }
    RspConn& bad = *conns.back();
    // The connection works until something needs the register table. The g packet is acknowledged
    // with "+", but instead of a reply the server closes the connection.
    EXPECT_EQ(bad.call("!"), "OK");
    ASSERT_TRUE(bad.send_packet("g"));
    EXPECT_EQ(bad.read_n(1), "+");
    EXPECT_TRUE(bad.wait_closed());
    EXPECT_TRUE(agent.wait_err("GDB Server connection terminated: Unsupported ISA foo"));
}

TEST(GdbQuery, FeaturesCurrentThreadAndSimpleQueries) {
    Attached a(VYR_DEBUGGEE_LOOPER);
    ASSERT_TRUE(a.ok);
    RspConn c;
    const std::string fixed = "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:exec-file:read+";
    struct Case {
        std::string packet;
        std::string reply;
    };
    // The cases share one connection and depend on their order. Features that the client offers
    // are added to the reply and stay on, so the later bare qSupported still lists them. From then
    // on thread IDs carry the process, "p1.1" instead of "1", and the Hg packets change what qC
    // answers.
    const Case cases[] = {
        {"qSupported", fixed},
        {"qC", "QC0"},
        {"qAttached", "1"},
        {"qAttached:1", "1"},
        {"qTStatus", "T0"},
        {"qsThreadInfo", "l"},
        {"qfThreadInfo", "m1"},
        {"qXfer:exec-file:read:0:0,ffb", "E01"},
        {"qXfer:exec-file:read:2:0,ffb", "E01"},
        {"qUnknown", ""},
        {"qThreadExtraInfo", hex_of("Invalid ID")},
        {"qThreadExtraInfo,p1.9", hex_of("Invalid ID")},
        {"qSupported:xmlRegisters=i386;multiprocess-;qRelocInsn+", fixed},
        {"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386", fixed + ";multiprocess+;swbreak+;hwbreak+"},
        {"qSupported", fixed + ";multiprocess+;swbreak+;hwbreak+"},
        {"qC", "QCp0.0"},
        {"qfThreadInfo", "mp1.1"},
        {"Hg0", "OK"},
        {"qC", "QCp1.1"},
        {"Hg-1", "OK"},
        {"qC", "QCp1.ffffffff"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.packet);
        EXPECT_EQ(c.call(k.packet), k.reply);
    }
    const std::string extra = c.call("qThreadExtraInfo,p1.1");
    // The text starts with the agent's thread ID and a colon; the next check asks that something
    // follows them.
    EXPECT_EQ(extra.rfind(hex_of(a.dbg.thread_id() + ": "), 0), 0u) << extra;
    EXPECT_GT(extra.size(), hex_of(a.dbg.thread_id() + ": ").size());
}

TEST(GdbQuery, MonitorCommands) {
    Attached a(VYR_DEBUGGEE_LOOPER);
    ASSERT_TRUE(a.ok);
    RspConn c;
    const std::string ps = hex_of("1: " + a.dbg.id() + "\n");
    struct Case {
        std::string packet;
        std::string reply;
    };
    // The command comes as hex text, so 7073 is "ps". From these cases, a non-empty beginning of
    // "ps" is enough, and what follows a space after it is ignored, while another letter there
    // makes the command invalid.
    const Case cases[] = {
        {"qRcmd,7073", ps},                                // ps
        {"qRcmd,70", ps},                                  // p
        {"qRcmd,7073202d61", ps},                          // ps -a
        {"qRcmd,7073782d61", hex_of("Invalid command\n")}, // psx-a
        {"qRcmd,78", hex_of("Invalid command\n")},
        {"qRcmd,", hex_of("Invalid command\n")},
        // The first difference is a space: that counts as a match.
        {"qRcmd,20", ps},
        {"qRcmd,7000", ps}, // a zero byte ends the command
        {"qRcmd,707", ps},  // a half pair is not decoded
        {"qRcmd", "E02"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.packet);
        EXPECT_EQ(c.call(k.packet), k.reply);
    }
}

TEST(GdbQuery, AServerWithoutProcessesSaysSo) {
    GdbAgent agent(GdbAgent::args_with({port_option()}));
    ASSERT_GT(agent.port(), 0);
    RspConn c;
    EXPECT_EQ(c.call("qRcmd,7073"), hex_of("No processes\n"));
    EXPECT_EQ(c.call("qfThreadInfo"), "l");
    // With no process to report on, the status query answers as if a program had exited with code
    // 0.
    EXPECT_EQ(c.call("?"), "W00");
}

TEST(GdbQuery, TwoThreadsAreListed) {
    Attached a(VYR_DEBUGGEE_SPINNER, {"2"});
    ASSERT_TRUE(a.ok);
    RspConn c;
    ASSERT_EQ(c.call("qSupported:multiprocess+"), "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;"
                                                  "qXfer:exec-file:read+;multiprocess+");
    EXPECT_EQ(c.call("qfThreadInfo"), "mp1.1,p1.2");
    EXPECT_EQ(c.call("qsThreadInfo"), "l");
    // T asks whether the thread is alive, and Hg then selects it. After that both the stop reply
    // and qC must name thread 2 rather than the first one.
    EXPECT_EQ(c.call("Tp1.2"), "OK");
    EXPECT_EQ(c.call("Hgp1.2"), "OK");
    EXPECT_EQ(c.call("?"), "T00thread:p1.2;");
    EXPECT_EQ(c.call("qC"), "QCp1.2");
}

TEST(GdbQuery, TheProgramFileComesEscapedFromTheMemoryMap) {
    vyr_test::TempDir dir;
    // The name contains the four characters that have a meaning in the packet format, so each must
    // arrive escaped.
    const std::string path = dir.path() + "/lo$op#er*x}y";
    // The single quotes keep the shell from expanding the dollar sign and the star in the path.
    ASSERT_EQ(std::system(("cp " + std::string(VYR_DEBUGGEE_LOOPER) + " '" + path + "'").c_str()), 0);
    std::optional<Attached> a;
    a.emplace(path.c_str());
    ASSERT_TRUE(a->ok);
    RspConn c;
    ASSERT_EQ(c.call("Hg0"), "OK");
    std::string escaped;
    for (char ch : path) {
        // An escaped character is sent as '}' followed by the character with bit 0x20 flipped, so
        // '}' itself (7d) becomes "}]" (5d).
        if (ch == '$' || ch == '#' || ch == '*' || ch == '}') {
            escaped += '}';
            escaped += static_cast<char>(ch ^ 0x20);
        } else {
            escaped += ch;
        }
    }
    // Process 0 stands for the current one, which exists here because Hg0 has selected a thread;
    // process 1 names the same program directly.
    EXPECT_EQ(c.call("qXfer:exec-file:read:0:0,ffb"), "l" + escaped);
    EXPECT_EQ(c.call("qXfer:exec-file:read:1:0,ffb"), "l" + escaped);
    EXPECT_EQ(c.call("qXfer:exec-file:read:1"), "l" + escaped);
    // Offsets count the escaped bytes.
    EXPECT_EQ(c.call("qXfer:exec-file:read:1:0,3"), "m" + escaped.substr(0, 3));
    // The path ends in "}y", which is escaped as "}]y". The last two bytes are therefore "]y", and
    // the window starts in the middle of an escaped pair.
    EXPECT_EQ(c.call("qXfer:exec-file:read:1:" + hex_num(escaped.size() - 2) + ",100"),
              "l" + escaped.substr(escaped.size() - 2));
}

TEST(GdbStop, AStopReplyOwedForAResumedThreadComesOnceItIsInterceptedAgain) {
    Attached a(VYR_DEBUGGEE_LOOPER);
    ASSERT_TRUE(a.ok);
    RspConn c;
    ASSERT_EQ(c.call("Hg0"), "OK");
    EXPECT_EQ(c.call("?"), "T00thread:1;");
    // A client of the message protocol resumes the thread that GDB holds.
    ASSERT_EQ(a.w->cmd("RunControl", "resume", {jstr(a.dbg.thread_id()), "0", "1"}), Message{""});
    // Waiting for this event makes sure that the next packet finds the thread running; otherwise
    // the old stop could answer it.
    ASSERT_TRUE(a.w->wait_event("RunControl", "contextResumed"));
    // The packet is sent raw because the acknowledgement and the reply are checked together: one
    // "+" and one stop reply, with nothing in between.
    ASSERT_TRUE(c.send_packet("?"));
    EXPECT_EQ(c.read_packets(1), "+" + rsp_frame("T00thread:1;"));
    // The other client also sees the thread suspended, so the reply rests on a new stop and not on
    // a remembered one.
    EXPECT_TRUE(a.w->wait_event("RunControl", "contextSuspended"));
}

} // namespace
