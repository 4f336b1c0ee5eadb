// The LineNumbers service of the real agent over TCP on 127.0.0.1 with the
// agent's own line-number reader, on a debuggee built with -g -gdwarf-4:
// mapToSource over each function agrees with the line table as
// llvm-dwarfdump shows it and with addr2line, and mapToMemory at each area's
// position finds that area again.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"

namespace {

using Wire = vyr_test::WireClient;

// Passes the agent's path, a build-time macro, to the wire harness, so that a fixture can hold an
// agent as a default-constructed member.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

// Returns only what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers notice a missing tool by finding no rows or symbols.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    // The buffer is never null-terminated, so the count from fread decides how much is appended; a
    // count of 0 means end of output or a read error and ends the loop.
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Both numbers are parsed from hexadecimal, and addr is a link-time address: add the fixture's
// bias_ to get the address in the running process.
struct NmSymbol {
    uint64_t addr;
    uint64_t size;
};

// Functions and objects of the program with their link-time address and size.
std::map<std::string, NmSymbol> nm_symbols(const char* program) {
    std::map<std::string, NmSymbol> out;
    std::istringstream in(run("nm -S " + std::string(program)));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, size, kind, name;
        // A line must supply all four fields. Undefined symbols and symbols without a size print
        // fewer, so the extraction fails and they are left out. For example "0000000000001149
        // 000000000000002a T inner" stores address 0x1149 and size 42. A name that occurs twice
        // keeps its last entry.
        if (f >> addr >> size >> kind >> name)
            out[name] = {std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return out;
}

// One code area as the service wrote it.
struct Area {
    // Addresses here are those of the running process, unlike the link-time ones in Row and
    // NmSymbol; subtract bias_ before comparing them. The area covers saddr up to but not
    // including eaddr.
    uint64_t saddr = 0;
    uint64_t eaddr = 0;
    uint64_t sline = 0;
    uint64_t scol = 0;
    std::string file;
    bool is_stmt = false;
};

std::vector<Area> areas_of(const std::string& array) {
    std::vector<Area> out;
    // Lives outside the loop because an object without a "File" member takes the file of the
    // object before it. Moving it inside would leave such areas with an empty name.
    std::string file;
    for (const std::string& o : stack_test::objects(array)) {
        Area a;
        stack_test::member(o, "SAddr", &a.saddr);
        stack_test::member(o, "EAddr", &a.eaddr);
        stack_test::member(o, "SLine", &a.sline);
        stack_test::member(o, "SCol", &a.scol);
        std::smatch m;
        if (std::regex_search(o, m, std::regex("\"File\":\"([^\"]*)\"")))
            file = m[1];
        a.file = file;
        // Matches the exact text without spaces; an absent or false member leaves the area marked
        // as not a statement start.
        a.is_stmt = o.find("\"IsStmt\":true") != std::string::npos;
        out.push_back(a);
    }
    return out;
}

// The rows of the program's line table: address, line, column, is_stmt.
struct Row {
    // A link-time address. In a row with end_sequence set it is the first byte after the sequence,
    // so that row describes no code of its own.
    uint64_t addr;
    unsigned line;
    unsigned column;
    bool is_stmt;
    bool end_sequence;
};

std::vector<Row> dwarfdump_rows(const char* program) {
    std::vector<Row> rows;
    std::istringstream in(run("llvm-dwarfdump-14 --debug-line " + std::string(program)));
    const std::regex row(R"(^0x([0-9a-f]{16})\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s*(.*)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        const std::string flags = m[5];
        rows.push_back({std::stoull(m[1], nullptr, 16), unsigned(std::stoul(m[2])), unsigned(std::stoul(m[3])),
                        flags.find("is_stmt") != std::string::npos, flags.find("end_sequence") != std::string::npos});
    }
    return rows;
}

// Attaches the agent to a stopped debuggee before each test and works out the load bias, which
// ties addresses from the service to those the command-line tools read from the file.
class LinesAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("scratch"), 0u);
        ASSERT_TRUE(d_.wait_stopped());
        // The main thread's ID repeats the process number, because on Linux the first thread's ID
        // equals the process ID: process 123 gives "P123" and "P123.123".
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        // A fatal assertion inside the helper returns only from the helper; this wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_.pid(), thread_, &children));
        symbols_ = nm_symbols(VYR_DEBUGGEE_STACKER);
        // Must come before the subscript below, which would insert a zero address for a missing
        // name and yield a wrong bias without any failure.
        ASSERT_NE(symbols_.count("scratch"), 0u);
        // Run-time address minus link-time address of the same object. With scratch at
        // 0x555555558040 in the process and 0x4040 in the file, the bias is 0x555555554000, and it
        // holds for every address of this program.
        bias_ = d_.address("scratch") - symbols_["scratch"].addr;
    }

    // Members are destroyed in reverse order: the connection goes first, then the agent, and the
    // debuggee last.
    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    Agent agent_;
    Wire w_;
    std::string process_;
    std::string thread_;
    std::map<std::string, NmSymbol> symbols_;
    uint64_t bias_ = 0;
};

// Checks each function three ways: table rows against areas, areas against addr2line, and each
// area's position back through mapToMemory.
TEST_F(LinesAgent, FunctionsMapToTheirLineTableRowsAndBack) {
    const std::vector<Row> rows = dwarfdump_rows(VYR_DEBUGGEE_STACKER);
    ASSERT_FALSE(rows.empty());
    for (const char* fn : {"inner", "middle", "outer", "main"}) {
        SCOPED_TRACE(fn);
        const NmSymbol s = symbols_.at(fn);
        // The service works with run-time addresses, so the link-time start is shifted by the
        // bias; the end passed below is the first byte after the function.
        const uint64_t from = bias_ + s.addr;
        std::vector<std::string> r =
            w_.command("LineNumbers", "mapToSource",
                       {vyr_test::quoted(thread_), std::to_string(from), std::to_string(from + s.size)});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], "");
        const std::vector<Area> areas = areas_of(r[1]);
        ASSERT_FALSE(areas.empty()) << r[1];
        // Every row start inside the function begins an area with its line and column.
        std::map<uint64_t, const Area*> by_start;
        // Keys are link-time addresses so that rows can be looked up directly. The pointers refer
        // into areas, which stays unchanged while the map is in use.
        for (const Area& a : areas) by_start[a.saddr - bias_] = &a;
        for (const Row& row : rows) {
            // The function's range is half-open: a row exactly at its end belongs to whatever
            // follows.
            if (row.end_sequence || row.addr < s.addr || row.addr >= s.addr + s.size)
                continue;
            auto it = by_start.find(row.addr);
            if (it == by_start.end()) {
                // Merged into the area before it: the same position.
                auto before = by_start.upper_bound(row.addr);
                // upper_bound finds the first area that starts after the row, so the one before it
                // is the area covering the row. With areas at 0x1149 and 0x1155, a row at 0x1150
                // finds 0x1155 and steps back to 0x1149. If nothing starts earlier, the decrement
                // would be invalid, hence the fatal check.
                ASSERT_NE(before, by_start.begin()) << std::hex << row.addr;
                --before;
                EXPECT_EQ(before->second->sline, row.line) << std::hex << row.addr;
                continue;
            }
            EXPECT_EQ(it->second->sline, row.line) << std::hex << row.addr;
            EXPECT_EQ(it->second->scol, row.column) << std::hex << row.addr;
            EXPECT_EQ(it->second->is_stmt, row.is_stmt) << std::hex << row.addr;
        }
        // Areas follow each other; addr2line agrees on each area's line.
        std::string addrs;
        for (size_t i = 0; i < areas.size(); i++) {
            // The last area has no successor to compare with; between the others there may be
            // neither a gap nor an overlap.
            if (i + 1 < areas.size()) {
                EXPECT_EQ(areas[i].eaddr, areas[i + 1].saddr);
            }
            EXPECT_EQ(areas[i].file, "stacker.c");
            char hex[32];
            // The leading space separates the arguments, so one addr2line run resolves all
            // addresses and prints one line for each in the same order.
            std::snprintf(hex, sizeof(hex), " 0x%llx", static_cast<unsigned long long>(areas[i].saddr - bias_));
            addrs += hex;
        }
        std::istringstream lines(run("addr2line -e " + std::string(VYR_DEBUGGEE_STACKER) + addrs));
        for (const Area& a : areas) {
            std::string line;
            // Output lines are paired with areas by position alone, so a missing line has to end
            // the test.
            ASSERT_TRUE(std::getline(lines, line));
            // A substring search, since addr2line can print a directory before the file name and a
            // discriminator after the line number.
            EXPECT_NE(line.find("stacker.c:" + std::to_string(a.sline)), std::string::npos) << line;
        }
        // Each area's position maps back to it.
        for (const Area& a : areas) {
            // Reusing r is fine here, because areas holds its own parsed copies of the first
            // reply.
            r = w_.command("LineNumbers", "mapToMemory",
                           {vyr_test::quoted(process_), vyr_test::quoted("stacker.c"), std::to_string(a.sline),
                            std::to_string(a.scol)});
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r[0], "");
            bool found = false;
            // One line and column can have code at several addresses, so the reply may hold more
            // areas than the one looked for. Both sides are run-time addresses and need no bias.
            for (const Area& b : areas_of(r[1])) found = found || b.saddr == a.saddr;
            EXPECT_TRUE(found) << a.sline << ":" << a.scol << " " << r[1];
        }
    }
}

TEST_F(LinesAgent, EmptyAndUnknownRangesAndNames) {
    // The end lies before the start. This range, the unmapped low addresses and the unknown file
    // below all count as success with no result: an empty error and "null".
    EXPECT_EQ(w_.command("LineNumbers", "mapToSource", {vyr_test::quoted(process_), "4096", "0"}),
              (std::vector<std::string>{"", "null"}));
    EXPECT_EQ(w_.command("LineNumbers", "mapToSource", {vyr_test::quoted(process_), "16", "32"}),
              (std::vector<std::string>{"", "null"}));
    EXPECT_EQ(w_.command("LineNumbers", "mapToMemory",
                         {vyr_test::quoted(process_), vyr_test::quoted("no_such_file.c"), "1", "0"}),
              (std::vector<std::string>{"", "null"}));
    // The whole address space: every unit of the program, libraries refused
    // by the readers (DWARF 5) or without debug information give nothing.
    std::vector<std::string> r =
        w_.command("LineNumbers", "mapToSource", {vyr_test::quoted(process_), "0", "18446744073709551615"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_FALSE(areas_of(r[1]).empty());
}

// The link-time address gdb plants `break stacker.c:LINE` at.
uint64_t gdb_break_address(int line) {
    // -nx keeps personal gdb settings out, and -batch exits after the command without running the
    // program, so the address printed is a link-time one. Standard error is merged because run
    // reads only standard output. Without a "Breakpoint 1 at" message the result is 0.
    const std::string out = run("gdb -batch -nx -ex 'break stacker.c:" + std::to_string(line) + "' " +
                                std::string(VYR_DEBUGGEE_STACKER) + " 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Breakpoint 1 at 0x([0-9a-f]+)")))
        return 0;
    return std::stoull(m[1], nullptr, 16);
}

// Adds one breakpoint per line through the agent and compares the address in its status event with
// the place gdb picks for the same line.
TEST_F(LinesAgent, SourceLineBreakpointsLandWhereGdbPutsThem) {
    struct Case {
        int line;
        const char* what;
    };
    const Case cases[] = {
        {17, "the first line of a function body"},
        {19, "a declaration without code"},
        {20, "a statement inside a loop"},
        {26, "a call"},
        {27, "the statement after a call"},
        {28, "the closing brace"},
        {38, "a call in main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t want = gdb_break_address(c.line);
        const std::string id = "L" + std::to_string(c.line);
        const std::string bp =
            "{\"ID\":\"" + id + "\",\"Enabled\":true,\"File\":\"stacker.c\",\"Line\":" + std::to_string(c.line) + "}";
        ASSERT_TRUE(w_.send({"C", "bp" + id, "Breakpoints", "add", bp}));
        std::vector<std::string> status;
        ASSERT_TRUE(w_.read_until(
            [&](const std::vector<std::string>& f) {
                // The size test comes first so that the indexing after it stays in range. A status
                // with neither an address nor an error is passed over; accepting an error too ends
                // the wait, and the check after it then shows the error text.
                return f.size() >= 5 && f[0] == "E" && f[1] == "Breakpoints" && f[2] == "status" &&
                       f[3] == "\"" + id + "\"" &&
                       (f[4].find("\"Address\"") != std::string::npos || f[4].find("Error") != std::string::npos);
            },
            &status));
        uint64_t at = 0;
        ASSERT_TRUE(stack_test::member(status[4], "Address", &at)) << status[3] << status[4];
        EXPECT_EQ(at - bias_, want) << std::hex << at - bias_ << " " << status[4];
    }
    // A line past the end of the file has no code.
    const std::string bp = "{\"ID\":\"none\",\"Enabled\":true,\"File\":\"stacker.c\",\"Line\":1000}";
    ASSERT_TRUE(w_.send({"C", "bpnone", "Breakpoints", "add", bp}));
    std::vector<std::string> status;
    // Here the error is the expected outcome, so a status without one does not end the wait.
    ASSERT_TRUE(w_.read_until(
        [&](const std::vector<std::string>& f) {
            return f.size() >= 5 && f[0] == "E" && f[1] == "Breakpoints" && f[2] == "status" && f[3] == "\"none\"" &&
                   f[4].find("Error") != std::string::npos;
        },
        &status));
    EXPECT_NE(status[4].find("Unresolved source line information"), std::string::npos) << status[4];
}

TEST_F(LinesAgent, PathMapRulesOfTheClientNameTheFiles) {
    const NmSymbol s = symbols_.at("inner");
    // One byte of inner is enough to obtain an area, and with it the directory recorded for the
    // source file.
    std::vector<std::string> r =
        w_.command("LineNumbers", "mapToSource",
                   {vyr_test::quoted(process_), std::to_string(bias_ + s.addr), std::to_string(bias_ + s.addr + 1)});
    ASSERT_EQ(r.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r[1], m, std::regex("\"Dir\":\"([^\"]+)\""))) << r[1];
    const std::string dir = m[1];
    const std::string mapped = "/client/src/stacker.c";
    // Asked before any rule is set: the client's path must find nothing, which shows that the
    // later match comes from the rule.
    EXPECT_EQ(
        w_.command("LineNumbers", "mapToMemory", {vyr_test::quoted(process_), vyr_test::quoted(mapped), "20", "9"}),
        (std::vector<std::string>{"", "null"}));
    // The rule ties the recorded directory to /client/src, so the file stacker.c in it is known to
    // the client as /client/src/stacker.c.
    ASSERT_EQ(w_.command("PathMap", "set", {"[{\"Source\":\"" + dir + "\",\"Destination\":\"/client/src\"}]"}),
              std::vector<std::string>{""});
    r = w_.command("LineNumbers", "mapToMemory", {vyr_test::quoted(process_), vyr_test::quoted(mapped), "20", "9"});
    ASSERT_EQ(r.size(), 2u);
    const std::vector<Area> areas = areas_of(r[1]);
    ASSERT_EQ(areas.size(), 1u) << r[1];
    EXPECT_EQ(areas[0].saddr - bias_, gdb_break_address(20));
    // A breakpoint names the file by its mapped path too.
    const std::string bp = "{\"ID\":\"m\",\"Enabled\":true,\"File\":\"" + mapped + "\",\"Line\":20}";
    ASSERT_TRUE(w_.send({"C", "bpm", "Breakpoints", "add", bp}));
    std::vector<std::string> status;
    ASSERT_TRUE(w_.read_until(
        [&](const std::vector<std::string>& f) {
            return f.size() >= 5 && f[0] == "E" && f[1] == "Breakpoints" && f[2] == "status" && f[3] == "\"m\"" &&
                   (f[4].find("\"Address\"") != std::string::npos || f[4].find("Error") != std::string::npos);
        },
        &status));
    uint64_t at = 0;
    ASSERT_TRUE(stack_test::member(status[4], "Address", &at)) << status[4];
    EXPECT_EQ(at - bias_, gdb_break_address(20));
}

// ---- a program of two units built from its own folder ----

class LinesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        std::string children;
        thread_ = "P" + std::to_string(d_.pid()) + "." + std::to_string(d_.pid());
        process_ = "P" + std::to_string(d_.pid());
        ASSERT_TRUE(w_.connect_to(agent_.port()));
        // A reply of one empty string means that the attach reported no error.
        ASSERT_EQ(w_.command("Processes", "attach", {vyr_test::quoted(process_)}), std::vector<std::string>{""});
        symbols_ = nm_symbols(VYR_DEBUGGEE_LINES);
        bias_ = d_.address("go") - symbols_.at("go").addr;
    }
    std::vector<Area> to_memory(const std::string& ctx, const std::string& file, int line, int column) {
        std::vector<std::string> r =
            w_.command("LineNumbers", "mapToMemory",
                       {vyr_test::quoted(ctx), vyr_test::quoted(file), std::to_string(line), std::to_string(column)});
        EXPECT_EQ(r.size(), 2u);
        // The expectation above does not stop the function, and a fatal assertion cannot be used
        // where a value is returned, so this check guards the indexing.
        if (r.size() != 2)
            return {};
        EXPECT_EQ(r[0], "");
        return areas_of(r[1]);
    }
    // The link-time address of the first row of a line of a unit at a column, from llvm-dwarfdump.
    uint64_t row(unsigned line, unsigned column, uint64_t from, uint64_t to) {
        // Rows carry no file, so the same line and column may turn up in another unit; the
        // half-open address range picks the unit. The first match in table order wins, and 0 means
        // none, which callers check.
        for (const Row& r : rows_)
            if (r.line == line && r.column == column && r.addr >= from && r.addr < to && !r.end_sequence)
                return r.addr;
        return 0;
    }

    vyr_test::Debuggee d_{VYR_DEBUGGEE_LINES};
    Agent agent_;
    Wire w_;
    std::string process_;
    std::string thread_;
    std::map<std::string, NmSymbol> symbols_;
    // Read from the program file while the fixture is constructed, so it depends on neither the
    // agent nor the bias set in SetUp.
    std::vector<Row> rows_ = dwarfdump_rows(VYR_DEBUGGEE_LINES);
    uint64_t bias_ = 0;
};

TEST_F(LinesFixture, SourcePositionsOfTwoUnits) {
    const NmSymbol a = symbols_.at("a_func");
    const NmSymbol b = symbols_.at("b_func");
    // A header line gives one area per unit.
    std::set<uint64_t> got;
    for (const Area& x : to_memory(process_, "shared.h", 3, 14)) got.insert(x.saddr - bias_);
    std::set<uint64_t> want;
    for (const Row& r : rows_)
        if (r.line == 3 && r.column == 14)
            want.insert(r.addr);
    // Ensures that the comparison below is not satisfied by two empty sets.
    EXPECT_EQ(want.size(), 2u);
    EXPECT_EQ(got, want);
    // ./src/a.c names the entry a.c of directory ./src; so do src/a.c and a.c.
    const uint64_t line5 = row(5, 13, a.addr, a.addr + a.size);
    ASSERT_NE(line5, 0u);
    for (const char* name : {"./src/a.c", "src/a.c", "a.c", "../lines/src/a.c"}) {
        SCOPED_TRACE(name);
        std::vector<Area> areas = to_memory(process_, name, 5, 13);
        ASSERT_EQ(areas.size(), 1u);
        EXPECT_EQ(areas[0].saddr - bias_, line5);
    }
    // The file name and its last directory match, but the extra leading directory b does not, so
    // the shared ending must not be enough.
    EXPECT_TRUE(to_memory(process_, "b/src/a.c", 5, 13).empty());
    // A line without code maps to the line above.
    std::vector<Area> areas = to_memory(process_, "a.c", 6, 0);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].sline, 5u);
    EXPECT_EQ(areas[0].saddr - bias_, line5);
    // Column 0 lies before a line whose code starts at a column: the position before it.
    areas = to_memory(process_, "b.c", 9, 0);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].sline, 8u);
    // A line with two runs of code at two columns.
    const uint64_t second = row(9, 23, b.addr, b.addr + b.size);
    ASSERT_NE(second, 0u);
    // Uses the thread's ID where the calls above use the process's; both must be accepted as the
    // context.
    areas = to_memory(thread_, "b.c", 9, 23);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].saddr - bias_, second);
    EXPECT_EQ(areas[0].scol, 23u);
    // A range across the end of one unit and the start of the next (whose
    // first code is common.h's); relative entry directories are kept.
    const uint64_t a_end = a.addr + a.size;
    // Four bytes: the last two of a_func and the first two after it, so the reply has to combine
    // areas from both units.
    std::vector<std::string> r =
        w_.command("LineNumbers", "mapToSource",
                   {vyr_test::quoted(process_), std::to_string(bias_ + a_end - 2), std::to_string(bias_ + a_end + 2)});
    ASSERT_EQ(r.size(), 2u);
    std::set<std::string> files;
    for (const Area& x : areas_of(r[1])) files.insert(x.file);
    EXPECT_EQ(files, (std::set<std::string>{"./src/a.c", "../common.h"})) << r[1];
}

} // namespace
