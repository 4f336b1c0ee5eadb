// The Symbols and LineNumbers services of the real agent over TCP on
// 127.0.0.1, on a debuggee built with -g -gdwarf-4: the services are
// announced, unknown and running contexts are refused, searches and
// listings answer through the agent's readers, and the call-frame
// information of an address is the debuggee's own, as readelf shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"

using namespace std::string_literals;

namespace {

using Wire = vyr_test::WireClient;

// Default-constructible, so the fixture can hold an agent as a plain member and the running-thread
// test can start one of its own.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

// Returns the command's standard output; error output is captured only if the command redirects
// it. A pipe that cannot be opened and a command that prints nothing both give "", and the exit
// status is dropped, so callers must check what they parse out of the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The link-time address of a symbol of the debuggee, from nm.
uint64_t nm_address(const std::string& name) {
    std::istringstream in(run("nm " + std::string(VYR_DEBUGGEE_STACKER)));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, kind, sym;
        // An undefined symbol's line has no address, so only two words are there, the third
        // extraction fails and the line is skipped. A symbol that is not found yields 0, which
        // callers must assert against.
        if (f >> addr >> kind >> sym && sym == name)
            return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

// One row of readelf's interpreted frame table.
struct FrameRow {
    uint64_t loc = 0;
    uint64_t end = 0; // the next row's location, or the end of the FDE
    std::string cfa;
    std::map<std::string, std::string> regs; // column name -> rule
};

// The rows of the FDE that covers a link-time address.
std::vector<FrameRow> readelf_rows(uint64_t addr) {
    std::istringstream in(run("readelf --debug-dump=frames-interp " + std::string(VYR_DEBUGGEE_STACKER)));
    // The header line of an FDE carries its code range as two hexadecimal link-time addresses,
    // low..high.
    const std::regex fde(R"(FDE cie=\S+ pc=([0-9a-f]+)\.\.([0-9a-f]+))");
    std::string line;
    std::vector<FrameRow> rows;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, fde))
            continue;
        const uint64_t lo = std::stoull(m[1], nullptr, 16);
        const uint64_t hi = std::stoull(m[2], nullptr, 16);
        // The high end is exclusive: an address equal to it belongs to another FDE.
        if (addr < lo || addr >= hi)
            continue;
        std::vector<std::string> columns;
        // The line after the header names the columns: the location, the CFA, then one column for
        // each register with a rule in this FDE. The register set differs between FDEs, so it is
        // read each time.
        std::getline(in, line);
        std::istringstream head(line);
        std::string col;
        while (head >> col) columns.push_back(col);
        // An empty line ends the table of this FDE.
        while (std::getline(in, line) && !line.empty()) {
            std::istringstream f(line);
            FrameRow r;
            std::string loc;
            f >> loc >> r.cfa;
            r.loc = std::stoull(loc, nullptr, 16);
            // Columns 0 and 1 are the location and the CFA, already read above; register rules
            // start at 2.
            for (size_t i = 2; i < columns.size(); i++) {
                std::string rule;
                f >> rule;
                r.regs[columns[i]] = rule;
            }
            // A row's end is known only once the next row is read. The last row has no successor
            // and is closed with the end of the FDE after the loop.
            if (!rows.empty())
                rows.back().end = r.loc;
            rows.push_back(r);
        }
        if (!rows.empty())
            rows.back().end = hi;
        return rows;
    }
    return rows;
}

class SymbolsAgent : public ::testing::Test {
protected:
    // The debuggee must have stopped before the attach. Its main thread has the process's number
    // as its own on Linux, so process 1234 gives the IDs P1234 and P1234.1234.
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        ASSERT_NE(d_.address("scratch"), 0u);
        ASSERT_TRUE(d_.wait_stopped());
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        // A fatal assertion inside a helper returns only from the helper; the macro makes SetUp
        // stop as well, so no test body runs on a half-made attachment.
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_.pid(), thread_, &children));
    }
    // The reply's first element is the error, "" on success, and the results follow it.
    std::vector<std::string> command(const char* service, const char* name, std::vector<std::string> args) {
        return w_.command(service, name, args);
    }

    // Members are destroyed in reverse order, so the client goes before the agent and the agent
    // before the debuggee it is attached to.
    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    Agent agent_;
    Wire w_;
    std::string process_;
    std::string thread_;
};

TEST_F(SymbolsAgent, ServicesAreAnnouncedInOrder) {
    // A connection of its own, because the Hello is part of the handshake and has to be captured
    // there.
    Wire w = Wire::tcp(agent_.port());
    std::vector<std::string> hello;
    ASSERT_TRUE(w.handshake(&hello));
    ASSERT_GE(hello.size(), 4u);
    const std::string& list = hello.back();
    // Checked apart from the order, so that a missing service is told from a misplaced one.
    const size_t st = list.find("\"StackTrace\"");
    ASSERT_NE(st, std::string::npos) << list;
    // The Hello lists the services last registered first.
    EXPECT_NE(list.find("\"LineNumbers\",\"SymbolsProxyV2\",\"SymbolsProxyV1\",\"Symbols\",\"StackTrace\""),
              std::string::npos)
        << list;
}

TEST_F(SymbolsAgent, ContextsSearchesAndAddressQuestions) {
    // An unknown context names the ID.
    std::vector<std::string> r =
        command("Symbols", "findByName", {vyr_test::quoted("P999999"), vyr_test::quoted("main")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":16,"), std::string::npos) << r[0];
    EXPECT_NE(r[0].find("\"Format\":\"P999999"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
    // The program's symbols are found with and without the IP; a null name finds nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{vyr_test::quoted(process_), vyr_test::quoted("main")},
          std::vector<std::string>{vyr_test::quoted(process_), "4096", vyr_test::quoted("main")}}) {
        r = command("Symbols", "find", args);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], "");
        // rfind with position 0 tests for a prefix. The result is still JSON text, so its opening
        // quote is part of the prefix.
        EXPECT_EQ(r[1].rfind("\"@M0.@S3", 0), 0u) << r[1];
    }
    r = command("Symbols", "find", {vyr_test::quoted(thread_), "null"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22,"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
    // A variable of the program by its address: its ELF symbol, class reference.
    r = command("Symbols", "findByAddr", {vyr_test::quoted(thread_), std::to_string(d_.address("go"))});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1].rfind("\"@M0.@S2", 0), 0u) << r[1];
    EXPECT_EQ(command("Symbols", "list", {vyr_test::quoted(process_)}), (std::vector<std::string>{"", "[]"}));
    // Only the result is compared here; the error text is left open.
    EXPECT_EQ(command("Symbols", "getContext", {vyr_test::quoted("@M0.@S1")})[1], "null");
    // Nothing is mapped at 16.
    EXPECT_EQ(command("Symbols", "findFrameProps", {vyr_test::quoted(process_), "16"}),
              (std::vector<std::string>{"", "{}"}));
    EXPECT_EQ(command("Symbols", "findFrameInfo", {vyr_test::quoted(process_), "16"}),
              (std::vector<std::string>{"", "0", "0", "null", "null"}));
    EXPECT_EQ(command("Symbols", "getAddressInfo", {vyr_test::quoted(process_), "16"}),
              (std::vector<std::string>{"", "{\"Addr\":16,\"Size\":1}"}));
    EXPECT_EQ(command("Symbols", "getSymFileInfo", {vyr_test::quoted(process_), "16"}),
              (std::vector<std::string>{"", "null"}));
    r = command("Symbols", "findFrameInfo", {vyr_test::quoted("P999999"), "16"});
    // A refused request keeps all five elements of a findFrameInfo reply, with the error in the
    // first.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_NE(r[0].find("\"Code\":16,"), std::string::npos) << r[0];
    // The data of the program has no call-frame information.
    EXPECT_EQ(command("Symbols", "findFrameProps", {vyr_test::quoted(process_), std::to_string(d_.address("scratch"))}),
              (std::vector<std::string>{"", "{}"}));
    // The range ends below its start, so it covers nothing: the answer is null and not an error.
    EXPECT_EQ(command("LineNumbers", "mapToSource", {vyr_test::quoted(process_), "4096", "0"}),
              (std::vector<std::string>{"", "null"}));
    r = command("LineNumbers", "mapToSource", {vyr_test::quoted("P999999"), "0", "16"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":16,"), std::string::npos) << r[0];
    EXPECT_EQ(
        command("LineNumbers", "mapToMemory", {vyr_test::quoted(thread_), vyr_test::quoted("nowhere.c"), "20", "0"}),
        (std::vector<std::string>{"", "null"}));
}

TEST_F(SymbolsAgent, FramePropertiesMatchReadelf) {
    const uint64_t inner = nm_address("inner");
    const uint64_t scratch = nm_address("scratch");
    ASSERT_NE(inner, 0u);
    ASSERT_NE(scratch, 0u);
    // Run-time minus link-time address of one symbol gives the shift of the whole executable.
    // Linked at 0x4010 and found at 0x555555558010, the bias is 0x555555554000; it turns readelf's
    // locations into run-time ones.
    const uint64_t bias = d_.address("scratch") - scratch;
    const std::vector<FrameRow> rows = readelf_rows(inner);
    ASSERT_FALSE(rows.empty());
    // The row after the prologue: the frame address is rbp + 16.
    const FrameRow& row = rows.back();
    // The expected expressions below are written for this rule, so any other last row has to stop
    // the test here.
    ASSERT_EQ(row.cfa, "rbp+16");
    // One byte into the row, so the agent has to find the row that contains the address and not
    // just one that starts there. The reported start may then lie anywhere from the row's location
    // up to this address.
    const uint64_t at = bias + row.loc + 1;
    std::vector<std::string> r = command("Symbols", "findFrameProps", {vyr_test::quoted(thread_), std::to_string(at)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::string o = r[1];
    uint64_t v = 0;
    ASSERT_TRUE(stack_test::member(o, "CodeAddr", &v)) << o;
    EXPECT_LE(v, at);
    EXPECT_GE(v, bias + row.loc);
    ASSERT_TRUE(stack_test::member(o, "CodeSize", &v)) << o;
    EXPECT_GT(v, 0u);
    // Register IDs name the registers of the requested context.
    const std::regex reg_id("\"(R[0-9]+\\." + thread_ + ")\"");
    std::map<std::string, std::string> names;
    for (std::sregex_iterator it(o.begin(), o.end(), reg_id), end; it != end; ++it) {
        const std::string id = (*it)[1];
        // An ID can occur several times in the object; its name is asked for once.
        if (names.count(id) != 0)
            continue;
        std::vector<std::string> reg = command("Registers", "getContext", {vyr_test::quoted(id)});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(reg.back(), m, std::regex("\"Name\":\"([a-z0-9]+)\""))) << reg.back();
        names[id] = m[1];
    }
    // Looks a register ID up by name. A register the reply never mentioned gives text such as
    // "?rbp", which matches nothing, so the check fails with the name in its message.
    auto id_of = [&](const std::string& name) {
        for (const auto& [id, n] : names)
            if (n == name)
                return id;
        return std::string("?") + name;
    };
    // CFA: rbp + 16.
    EXPECT_NE(o.find("\"FP\":[2,\"" + id_of("rbp") + "\",1,16,5]"), std::string::npos) << o;
    // Saved registers: "c-N" is the value in memory N bytes below the frame address.
    for (const auto& [column, rule] : row.regs) {
        SCOPED_TRACE(column);
        // readelf calls the return address column "ra"; on x86-64 its value is the caller's rip.
        const std::string reg = column == "ra" ? "rip" : column;
        ASSERT_EQ(rule.substr(0, 2), "c-");
        // Dropping "c-" leaves the distance: the rule c-16 in column rbp expects rbp's ID followed
        // by [3,1,-16,5,4,8,false].
        const std::string want = "\"" + id_of(reg) + "\":[3,1,-" + rule.substr(2) + ",5,4,8,false]";
        EXPECT_NE(o.find(want), std::string::npos) << want << " in " << o;
    }
    // The same through findFrameInfo.
    r = command("Symbols", "findFrameInfo", {vyr_test::quoted(thread_), std::to_string(at)});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[3], "[2,\"" + id_of("rbp") + "\",1,16,5]");
    // The register rules must be the same text that findFrameProps put under "Regs".
    EXPECT_EQ(o.find("\"Regs\":" + r[4]) != std::string::npos, true) << r[4];
    // getAddressInfo of mapped code: the machine's ISA over the part of the
    // address's 64 KiB block that no region boundary crosses.
    r = command("Symbols", "getAddressInfo", {vyr_test::quoted(thread_), std::to_string(at)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[1].find("\"ISA\":\"X86_64\""), std::string::npos) << r[1];
    ASSERT_TRUE(stack_test::member(r[1], "Addr", &v)) << r[1];
    uint64_t size = 0;
    ASSERT_TRUE(stack_test::member(r[1], "Size", &size)) << r[1];
    EXPECT_LE(v, at);
    EXPECT_GT(v + size, at);
    // Clearing the low 16 bits gives the start of the block: 0x401156 lies in 0x400000 to
    // 0x410000. The range must contain the address and stay inside these bounds, but it may be
    // shorter than the block.
    EXPECT_GE(v, at & ~uint64_t(0xffff));
    EXPECT_LE(v + size, (at & ~uint64_t(0xffff)) + 0x10000);
}

// Does without the fixture, which needs a stopped debuggee: here the thread is resumed after the
// attach and must be running when the question comes.
TEST(SymbolsAgentRunning, TopFrameOfARunningThreadIsRefused) {
    stack_test::Debuggee d(VYR_DEBUGGEE_STACKER, "spin");
    ASSERT_NE(d.address("go"), 0u);
    Agent agent;
    Wire w;
    ASSERT_TRUE(w.connect_to(agent.port()));
    const std::string process = "P" + std::to_string(d.pid());
    const std::string thread = process + "." + std::to_string(d.pid());
    std::vector<std::string> r = w.command("Processes", "attach", {vyr_test::quoted(process)});
    ASSERT_EQ(r, (std::vector<std::string>{""}));
    r = w.command("RunControl", "resume", {vyr_test::quoted(thread), "0", "1"});
    ASSERT_EQ(r, (std::vector<std::string>{""}));
    // The ID names frame 0 of the thread, in contrast to the thread and process IDs that the other
    // tests ask with.
    r = w.command("Symbols", "findByAddr", {vyr_test::quoted("FP0." + thread), "4096"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":14,"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
}

} // namespace
