// Lookups of the ELF symbol reader over TCP on 127.0.0.1 on the symtypes
// debuggee (two C++ units and two C units, -g -gdwarf-4): the order of the
// matches of a find by name, the built-in names and types, finds by address
// in functions, past sized ELF symbols and in ".plt", checked against nm,
// objdump and llvm-dwarfdump.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/symbols/symbol_members.h"
#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/services/symbols/elf_ids.h"
#include "tests/support/agent_wire.h"

namespace {

using symbols_test::num_member;
using symbols_test::text_member;
using vyr_test::quoted;

class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

class SymbolsElfLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        ASSERT_TRUE(d_.wait_stopped());
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_.pid(), thread_, &children));
        bias_ = d_.address("go") - nm("go");
    }
    // The link-time address of a symbol by nm.
    uint64_t nm(const std::string& name) {
        std::istringstream in(elf_ids::run("nm " + f_.path));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string addr, type, sym;
            if (row >> addr >> type >> sym && sym == name)
                return std::stoull(addr, nullptr, 16);
        }
        return 0;
    }
    std::vector<std::string> ids(const std::string& reply) {
        std::vector<std::string> out;
        const std::regex id("\"(@M[^\"]*)\"");
        for (std::sregex_iterator it(reply.begin(), reply.end(), id), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }
    // The IDs findByName gives at the IP, or none on an error.
    std::vector<std::string> by_name(const std::string& name, uint64_t ip) {
        std::vector<std::string> r = w_.command(
            "Symbols", "findByName", {vyr_test::quoted(process_), std::to_string(ip), vyr_test::quoted(name)});
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2 || !r[0].empty())
            return {};
        return ids(r[1]);
    }
    std::string context(const std::string& sym_id) {
        std::vector<std::string> r = w_.command("Symbols", "getContext", {vyr_test::quoted(sym_id)});
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return "";
        EXPECT_EQ(r[0], "") << sym_id;
        return r[1];
    }
    std::string by_addr(uint64_t addr) {
        std::vector<std::string> r =
            w_.command("Symbols", "findByAddr", {vyr_test::quoted(process_), std::to_string(addr)});
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return "";
        return r[0].empty() ? r[1] : r[0];
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_SYMTYPES};
    elf_ids::File f_{VYR_DEBUGGEE_SYMTYPES};
    Agent agent_;
    vyr_test::WireClient w_;
    std::string process_;
    std::string thread_;
    uint64_t bias_ = 0;
};

TEST_F(SymbolsElfLookup, DefinitionsComeFirst) {
    const uint64_t main_ip = bias_ + nm("main") + 4;
    // Declared in main's unit, defined in the other: the definition first.
    std::vector<std::string> found = by_name("shared_value", main_ip);
    ASSERT_FALSE(found.empty());
    const uint64_t decl = f_.die("DW_TAG_variable", "shared_value", 0);
    const uint64_t def = f_.die("DW_TAG_variable", "shared_value", 1);
    ASSERT_NE(def, 0u);
    EXPECT_NE(found[0].find("%" + f_.entry(def)), std::string::npos) << found[0];
    EXPECT_EQ(found[0].find("%" + f_.entry(decl)), std::string::npos) << found[0];
    // A weak definition and the strong one that overrides it: the strong one first.
    found = by_name("weakling", main_ip);
    ASSERT_GE(found.size(), 2u);
    EXPECT_NE(found[0].find("%" + f_.entry(f_.die("DW_TAG_subprogram", "weakling", 1))), std::string::npos) << found[0];
    // find gives the first match only.
    std::vector<std::string> r = w_.command(
        "Symbols", "find", {vyr_test::quoted(process_), std::to_string(main_ip), vyr_test::quoted("weakling")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], vyr_test::quoted(found[0]));
}

TEST_F(SymbolsElfLookup, BuiltInNamesAndTypes) {
    const uint64_t main_ip = bias_ + nm("main") + 4;
    struct Case {
        const char* name;
        const char* want; // Name of the first match
    };
    for (const Case& c : {Case{"unsigned long", "long unsigned int"}, Case{"long", "long int"}, Case{"int", "int"},
                          Case{"char", "char"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found = by_name(c.name, main_ip);
        ASSERT_FALSE(found.empty());
        const std::string o = context(found[0]);
        EXPECT_EQ(num_member(o, "Class"), 4) << o;
        if (std::string(c.name) != "char") {
            EXPECT_EQ(text_member(o, "Name"), c.want) << o;
        }
    }
    // "true" in C++: a value over "bool".
    std::vector<std::string> found = by_name("true", main_ip);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("@M0.@P1", 0), 0u) << found[0];
    // A name nothing defines: the built-in type.
    found = by_name("uint32_t", main_ip);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "@M0.@S4+2=4!1/4." + process_);
    // A library function without an IP: the C library's definition, of its ELF class.
    std::vector<std::string> r =
        w_.command("Symbols", "findByName", {vyr_test::quoted(process_), vyr_test::quoted("getpid")});
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0], "");
    found = ids(r[1]);
    ASSERT_FALSE(found.empty());
    const std::string lib = context(found[0]);
    EXPECT_EQ(text_member(lib, "Name"), "getpid") << lib;
    EXPECT_EQ(num_member(lib, "Class"), 3) << lib;
    // Nothing at all.
    r = w_.command("Symbols", "findByName",
                   {vyr_test::quoted(process_), std::to_string(main_ip), vyr_test::quoted("no_such_name")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22,"), std::string::npos) << r[0];
}

TEST_F(SymbolsElfLookup, ByAddress) {
    // Inside a function: that function.
    ASSERT_EQ(ids("[" + by_addr(bias_ + nm("_Z5twicel") + 1) + "]").size(), 1u) << by_addr(bias_ + nm("_Z5twicel") + 1);
    std::string o = context(ids("[" + by_addr(bias_ + nm("_Z5twicel") + 1) + "]").at(0));
    EXPECT_EQ(text_member(o, "Name"), "twice");
    EXPECT_EQ(num_member(o, "Class"), 3);
    // A ".plt" entry: the function of class 3 objdump names.
    std::istringstream in(elf_ids::run("objdump -d " + f_.path));
    std::string line;
    uint64_t plt = 0;
    const std::regex entry("^([0-9a-f]+) <printf@plt>:");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, entry))
            plt = std::stoull(m[1], nullptr, 16);
    }
    ASSERT_NE(plt, 0u);
    const std::string reply = by_addr(bias_ + plt + 4);
    ASSERT_EQ(ids("[" + reply + "]").size(), 1u) << reply;
    o = context(ids("[" + reply + "]")[0]);
    EXPECT_EQ(text_member(o, "Name"), "printf@plt") << o;
    EXPECT_EQ(num_member(o, "Class"), 3) << o;
    // The address is in ".plt": getAddressInfo names the section's start.
    std::istringstream sections(elf_ids::run("readelf -SW " + f_.path));
    uint64_t plt_start = 0;
    const std::regex plt_row("\\] \\.plt\\s+PROGBITS\\s+([0-9a-f]+)");
    while (std::getline(sections, line)) {
        std::smatch m;
        if (std::regex_search(line, m, plt_row))
            plt_start = std::stoull(m[1], nullptr, 16);
    }
    ASSERT_NE(plt_start, 0u);
    std::vector<std::string> info =
        w_.command("Symbols", "getAddressInfo", {vyr_test::quoted(process_), std::to_string(bias_ + plt + 4)});
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(num_member(info[1], "PLT"), static_cast<int64_t>(bias_ + plt_start)) << info[1];
    EXPECT_EQ(text_member(info[1], "ISA"), "X86_64") << info[1];
    // The ELF symbol of a variable, and just past its size: not it.
    o = context(ids("[" + by_addr(d_.address("go")) + "]").at(0));
    EXPECT_EQ(text_member(o, "Name"), "go");
    const std::string past = by_addr(d_.address("go") + 8);
    if (past.find("@M") != std::string::npos) {
        EXPECT_NE(text_member(context(ids("[" + past + "]")[0]), "Name"), "go");
    }
}

} // namespace

namespace {

TEST_F(SymbolsElfLookup, ByAddressInAMethodOfAFunctionLocalClass) {
    // The method's code lies outside the function whose debug information
    // holds the class: the answer is the method's own entry, named as
    // llvm-symbolizer names it, not its ELF symbol.
    const uint64_t method = nm("_ZZ12local_shapesiENK6Corner7doubledEv");
    ASSERT_NE(method, 0u);
    std::ostringstream at;
    at << "0x" << std::hex << method + 1;
    const std::string reference =
        elf_ids::run("echo " + at.str() + " | llvm-symbolizer-14 --obj=" + f_.path + " --functions=short --no-inlines");
    EXPECT_EQ(reference.substr(0, reference.find('\n')), "doubled") << reference;
    const std::vector<std::string> found = ids("[" + by_addr(bias_ + method + 1) + "]");
    ASSERT_EQ(found.size(), 1u);
    const std::string o = context(found[0]);
    EXPECT_EQ(text_member(o, "Name"), "doubled") << o;
    EXPECT_EQ(num_member(o, "Class"), 3) << o;
    // A DWARF record: its ID names a debug-information entry.
    EXPECT_EQ(found[0].rfind("@M0.@S3%", 0), 0u) << found[0];
}

} // namespace

namespace {

#ifdef VYR_DEBUGGEE_ARMISA
// A 32-bit ARM program mapped into a debuggee: the instruction set at an
// address and its range are those of the mapping symbol before it, as nm
// lists them, up to the next one or the end of ".text".
TEST(SymbolsElfIsa, ArmMappingSymbolsNameTheInstructionSet) {
    stack_test::Debuggee d{VYR_DEBUGGEE_MAPPER, VYR_DEBUGGEE_ARMISA};
    const uint64_t mapped = d.address("mapped");
    ASSERT_NE(mapped, 0u);
    ASSERT_TRUE(d.wait_stopped());
    Agent agent;
    vyr_test::WireClient w;
    const std::string process = "P" + std::to_string(d.pid());
    std::string children;
    ASSERT_NO_FATAL_FAILURE(
        stack_test::attach_and_get_children(agent, w, d.pid(), process + "." + std::to_string(d.pid()), &children));
    const std::string path = VYR_DEBUGGEE_ARMISA;
    // The file is mapped from offset 0: its first segment's address is at `mapped`.
    std::smatch m;
    const std::string segments = elf_ids::run("readelf -lW " + path);
    ASSERT_TRUE(std::regex_search(segments, m, std::regex(R"(LOAD\s+0x0+\s+0x([0-9a-f]+))"))) << segments;
    const uint64_t bias = mapped - std::stoull(m[1], nullptr, 16);
    const std::string sections = elf_ids::run("readelf -SW " + path);
    ASSERT_TRUE(std::regex_search(sections, m, std::regex(R"(\.text\s+PROGBITS\s+([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+))")))
        << sections;
    const uint64_t text_end = std::stoull(m[1], nullptr, 16) + std::stoull(m[2], nullptr, 16);
    std::vector<std::pair<uint64_t, std::string>> marks;
    std::istringstream in(elf_ids::run("nm -n " + path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string addr, type, name;
        if (row >> addr >> type >> name && name[0] == '$')
            marks.push_back({std::stoull(addr, nullptr, 16), name});
    }
    ASSERT_EQ(marks.size(), 4u) << elf_ids::run("nm -n " + path);
    const std::map<std::string, std::string> isa = {{"$a", "ARM"}, {"$t", "Thumb"}, {"$d", "Data"}};
    for (size_t i = 0; i < marks.size(); i++) {
        const uint64_t start = marks[i].first;
        const uint64_t end = i + 1 < marks.size() ? marks[i + 1].first : text_end;
        for (uint64_t at : {start, end - 1}) {
            SCOPED_TRACE(marks[i].second + " at " + std::to_string(at));
            std::vector<std::string> r =
                w.command("Symbols", "getAddressInfo", {vyr_test::quoted(process), std::to_string(bias + at)});
            ASSERT_EQ(r.size(), 2u);
            ASSERT_EQ(r[0], "");
            EXPECT_NE(r[1].find("\"Addr\":" + std::to_string(bias + start) + ",\"Size\":" +
                                std::to_string(end - start) + ",\"ISA\":\"" + isa.at(marks[i].second) + "\""),
                      std::string::npos)
                << r[1];
        }
    }
}
#endif

} // namespace
