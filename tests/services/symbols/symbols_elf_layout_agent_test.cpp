// The ELF symbol reader's layout of values and locations over the wire of
// the real agent, on the symtypes debuggee (-g -gdwarf-4): sizes, lengths
// and bounds against gdb, member offsets against ptype/o, bit-field pieces,
// children in declaration order, constants as value pieces and addresses of
// globals against the program's own symbol table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/services/symbols/symbol_members.h"
#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/services/symbols/elf_ids.h"
#include "tests/support/agent_wire.h"

namespace {

using symbols_test::num_member;
using vyr_test::quoted;

class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

class SymbolsElfLayout : public ::testing::Test {
protected:
    void SetUp() override {
        go_ = d_.address("go");
        ASSERT_NE(go_, 0u);
        ASSERT_TRUE(d_.wait_stopped());
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_.pid(), thread_, &children));
        ASSERT_NE(f_.info, 0u);
    }
    std::string id(int cls, const std::string& tag, const std::string& name, const std::string& parts) {
        const uint64_t off = f_.die(tag, name);
        EXPECT_NE(off, 0u) << tag << " " << name;
        return "@M0.@S" + std::to_string(cls) + "%" + f_.entry(off) + parts + "." + process_;
    }
    std::string var_part(const std::string& name) { return "*" + f_.entry(f_.die("DW_TAG_variable", name)); }
    // The second field of a reply to a command on one ID; the error field must be empty.
    std::string result(const std::string& command, const std::vector<std::string>& args) {
        std::vector<std::string> r = w_.command("Symbols", command, args);
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return "";
        EXPECT_EQ(r[0], "") << command << " " << args[0];
        return r[1];
    }
    std::string context(const std::string& sym_id) { return result("getContext", {quoted(sym_id)}); }
    static std::vector<std::string> ids(const std::string& array) {
        std::vector<std::string> out;
        const std::regex s("\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(array.begin(), array.end(), s); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    }
    std::string name_of(const std::string& sym_id) {
        std::smatch m;
        const std::string o = context(sym_id);
        if (!std::regex_search(o, m, std::regex("\"Name\":\"([^\"]*)\"")))
            return "";
        return m[1];
    }
    std::string gdb(const std::string& cmds) {
        return elf_ids::run("gdb -batch -nx " + cmds + " " + f_.path + " 2>&1");
    }
    std::string llvm_dump() { return elf_ids::run("llvm-dwarfdump-14 --debug-info " + f_.path); }
    uint64_t nm(const std::string& name) {
        std::smatch m;
        const std::string out = elf_ids::run("nm " + f_.path);
        if (!std::regex_search(out, m, std::regex("([0-9a-f]+) [A-Za-z] " + name + "\n")))
            return 0;
        return std::stoull(m[1], nullptr, 16);
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_SYMTYPES};
    elf_ids::File f_{VYR_DEBUGGEE_SYMTYPES};
    Agent agent_;
    vyr_test::WireClient w_;
    uint64_t go_ = 0;
    std::string process_;
    std::string thread_;
};

TEST_F(SymbolsElfLayout, StructureSizeChildrenAndMemberOffsets) {
    const std::string point = id(4, "DW_TAG_structure_type", "Point", "+2");
    const std::string o = context(point);
    std::smatch m;
    const std::string sizeof_point = gdb("-ex 'print sizeof(Point)'");
    ASSERT_TRUE(std::regex_search(sizeof_point, m, std::regex(R"(\$1 = ([0-9]+))"))) << sizeof_point;
    EXPECT_EQ(num_member(o, "Size"), std::stoll(m[1]));
    // Children in declaration order, member functions included.
    const std::vector<std::string> children = ids(result("getChildren", {quoted(point)}));
    std::vector<std::string> names;
    for (const std::string& c : children) names.push_back(name_of(c));
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "sum"}));
    ASSERT_GE(children.size(), 2u);
    // Offsets as ptype/o tells them.
    const std::string layout = gdb("-ex 'ptype/o struct Point'");
    for (size_t i = 0; i < 2; i++) {
        ASSERT_TRUE(
            std::regex_search(layout, m, std::regex(R"(/\*\s+([0-9]+)\s+\|\s+([0-9]+) \*/\s+int )" + names[i] + ";")))
            << layout;
        const std::string c = context(children[i]);
        EXPECT_EQ(num_member(c, "Offset"), std::stoll(m[1])) << names[i];
        EXPECT_EQ(num_member(c, "Size"), std::stoll(m[2])) << names[i];
    }
}

TEST_F(SymbolsElfLayout, BitFieldHasNoOffsetAndEndsWithAPieceAtItsBitPosition) {
    const std::string flags = id(4, "DW_TAG_structure_type", "Flags", "+2");
    const std::vector<std::string> children = ids(result("getChildren", {quoted(flags)}));
    ASSERT_EQ(children.size(), 3u);
    const std::string layout = gdb("-ex 'ptype/o struct Flags'");
    const char* names[] = {"low", "mid"};
    for (int i = 0; i < 2; i++) {
        const std::string& c = children[static_cast<size_t>(i) + 1];
        EXPECT_EQ(name_of(c), names[i]);
        EXPECT_EQ(context(c).find("\"Offset\""), std::string::npos) << context(c);
        // ptype/o writes "byte: bit" for a bit field.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(layout, m,
                                      std::regex(R"(/\*\s+([0-9]+):\s*([0-9]+)\s+\|\s+[0-9]+ \*/\s+unsigned int )" +
                                                 std::string(names[i]) + " : ([0-9]+);")))
            << layout;
        const int bit = std::stoi(m[1]) * 8 + std::stoi(m[2]);
        const std::string loc = result("getLocationInfo", {quoted(c)});
        // The commands start from argument 0 and end with the piece.
        EXPECT_NE(loc.find("\"ArgCnt\":1"), std::string::npos) << loc;
        // The piece is relative to the 4-byte storage unit at offset 4.
        const std::string cmds = "[19,0,1,4,5,24," + std::to_string(bit - 32) + "," + std::string(m[3]) + ",null,null]";
        EXPECT_NE(loc.find("\"ValueCmds\":" + cmds), std::string::npos) << loc << " want " << cmds;
    }
}

TEST_F(SymbolsElfLayout, ArrayLengthsBoundsAndSynthesizedArrays) {
    const std::string ten = id(2, "DW_TAG_variable", "ten", "&+2");
    const std::string type = [&] {
        std::smatch m;
        const std::string o = context(ten);
        EXPECT_EQ(num_member(o, "Size"), 40);
        std::regex_search(o, m, std::regex("\"TypeID\":\"([^\"]*)\""));
        return std::string(m[1]);
    }();
    const std::string t = context(type);
    EXPECT_EQ(num_member(t, "Length"), 10);
    EXPECT_EQ(num_member(t, "LowerBound"), 0);
    EXPECT_EQ(num_member(t, "UpperBound"), 9);
    EXPECT_EQ(num_member(t, "Size"), 40);
    // The two dimensions of grid[3][5].
    const std::string grid = context(id(2, "DW_TAG_variable", "grid", "&+2"));
    EXPECT_EQ(num_member(grid, "Size"), 60);
    const std::string integer = id(4, "DW_TAG_base_type", "int", "+2");
    const std::string a = result("getArrayType", {quoted(integer), "10"});
    EXPECT_EQ(num_member(context(a.substr(1, a.size() - 2)), "Size"), 40);
    const std::string p = result("getArrayType", {quoted(integer), "0"});
    const std::string pc = context(p.substr(1, p.size() - 2));
    EXPECT_EQ(num_member(pc, "TypeClass"), 4);
    EXPECT_EQ(num_member(pc, "Size"), 8);
}

TEST_F(SymbolsElfLayout, ConstantsAreValuePiecesAndGlobalsHaveAddresses) {
    const std::string five = id(1, "DW_TAG_enumerator", "SHADE_FIVE", "+2");
    const std::string loc = result("getLocationInfo", {quoted(five)});
    EXPECT_NE(loc.find("\"ValueCmds\":[24,0,32,null,\"BQAAAA==\"]"), std::string::npos) << loc;
    EXPECT_NE(context(five).find("\"Value\":\"BQAAAA==\""), std::string::npos) << context(five);
    // A global's address is where the symbol table puts it, moved as the
    // program was loaded (the gap to `go` tells the load bias).
    const uint64_t bias = go_ - nm("go");
    const std::string counter = context(id(2, "DW_TAG_variable", "counter", "&+2"));
    EXPECT_EQ(static_cast<uint64_t>(num_member(counter, "Address")), nm("counter") + bias);
    EXPECT_EQ(counter.find("\"Value\""), std::string::npos) << counter;
    EXPECT_EQ(num_member(counter, "Size"), 8);
    // A function without DW_AT_location: its low pc.
    const std::string twice = id(3, "DW_TAG_subprogram", "twice", "+2");
    const std::string tl = result("getLocationInfo", {quoted(twice)});
    EXPECT_NE(tl.find("\"ValueCmds\":[1," + std::to_string(nm("_Z5twicel") + bias) + "]"), std::string::npos) << tl;
}

TEST_F(SymbolsElfLayout, BooleanHasFalseAndTrueAsChildren) {
    const std::string ready = id(2, "DW_TAG_variable", "ready", "&+2");
    const std::vector<std::string> children = ids(result("getChildren", {quoted(ready)}));
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(name_of(children[0]), "false");
    EXPECT_EQ(name_of(children[1]), "true");
    const std::string loc = result("getLocationInfo", {quoted(children[1])});
    EXPECT_NE(loc.find("\"ValueCmds\":[24,0,8,null,\"AQ==\"]"), std::string::npos) << loc;
}

} // namespace

namespace {

TEST_F(SymbolsElfLayout, PointerToMemberTakesTheObjectAndTheOffsetAsArguments) {
    const std::string type = id(4, "DW_TAG_ptr_to_member_type", "", var_part("member_ptr") + "+2");
    const std::string loc = result("getLocationInfo", {quoted(type)});
    // gcc writes DW_AT_use_location DW_OP_plus: the expression adds them.
    EXPECT_NE(llvm_dump().find("DW_AT_use_location\t(DW_OP_plus)"), std::string::npos);
    EXPECT_NE(loc.find("\"ValueCmds\":[19,1,19,0,20,\"Ig==\","), std::string::npos) << loc;
    EXPECT_NE(loc.find("\"ArgCnt\":2"), std::string::npos) << loc;
}

TEST_F(SymbolsElfLayout, VariadicFunctionTypeHasAnExtraChild) {
    const std::string func = id(3, "DW_TAG_subprogram", "count_args", "+2");
    std::smatch m;
    const std::string o = context(func);
    ASSERT_TRUE(std::regex_search(o, m, std::regex("\"TypeID\":\"([^\"]*)\""))) << o;
    const std::vector<std::string> children = ids(result("getChildren", {quoted(m[1])}));
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(name_of(children[0]), "int");
    EXPECT_EQ(num_member(context(children[1]), "Flags") & 0x10000, 0x10000) << context(children[1]);
    // A function's code is its size, as the symbol table has it.
    const std::string sized = elf_ids::run("nm -S " + f_.path);
    ASSERT_TRUE(std::regex_search(sized, m, std::regex("[0-9a-f]+ ([0-9a-f]+) T count_args\n"))) << sized;
    EXPECT_EQ(num_member(o, "Size"), std::stoll(m[1], nullptr, 16)) << o;
}

} // namespace

namespace {

TEST_F(SymbolsElfLayout, LocalVariableInACallerFrameHasItsStackAddress) {
    // The thread stopped itself in kill(), called by main: main is frame 1.
    const uint64_t off = f_.die("DW_TAG_variable", "local_mark");
    ASSERT_NE(off, 0u);
    const std::string local = "@M0.@S2%" + f_.entry(off) + "&+4." + thread_;
    const std::string o = context(local);
    const int64_t addr = num_member(o, "Address");
    ASSERT_GT(addr, 0) << o;
    // The debuggee's own memory holds the value there.
    std::vector<uint8_t> bytes(4);
    const int fd = open(("/proc/" + std::to_string(d_.pid()) + "/mem").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), 4, static_cast<off_t>(addr)), 4);
    close(fd);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{42, 0, 0, 0}));
    EXPECT_EQ(num_member(o, "Size"), 4);
    const std::string loc = result("getLocationInfo", {quoted(local)});
    EXPECT_NE(loc.find("\"ValueCmds\":[20,"), std::string::npos) << loc;
}

} // namespace

namespace {

TEST_F(SymbolsElfLayout, MemberNamedBareInAMethodIsReachedThroughThis) {
    // The member y of Point found through the object pointer of Point::sum,
    // bound to a frame (the commands do not depend on which).
    const uint64_t y = f_.die("DW_TAG_member", "y");
    const uint64_t self = f_.die("DW_TAG_formal_parameter", "this");
    ASSERT_NE(y, 0u);
    ASSERT_NE(self, 0u);
    const std::string member = "@M0.@S2%" + f_.entry(y) + "^" + f_.entry(self) + "+4." + thread_;
    const std::string loc = result("getLocationInfo", {quoted(member)});
    // DW_OP_fbreg -24 is 0x91 0x68; the frame base is resolved by the rewriting.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(loc, m, std::regex(R"re("ValueCmds":\[20,"[^"]*",\{[^}]*\},(.*)\])re"))) << loc;
    EXPECT_EQ(std::string(m[1]), "25,8,false,27,0,19,0,1,4,5") << loc;
    EXPECT_EQ(loc.find("\"ArgCnt\""), std::string::npos) << loc;
}

} // namespace

namespace {

std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size())
            n |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            n |= static_cast<uint8_t>(in[i + 2]);
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        out += i + 1 < in.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return out;
}

// A program built with -O2 whose counter lives in RBX across the call to kill().
TEST(SymbolsElfRegister, OptimisedLocalInARegisterHasRegisterAndValue) {
    stack_test::Debuggee d{VYR_DEBUGGEE_REGVAR};
    elf_ids::File f{VYR_DEBUGGEE_REGVAR};
    ASSERT_NE(d.address("go"), 0u);
    ASSERT_TRUE(d.wait_stopped());
    Agent agent;
    vyr_test::WireClient w;
    const std::string thread = "P" + std::to_string(d.pid()) + "." + std::to_string(d.pid());
    std::string children;
    ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent, w, d.pid(), thread, &children));
    const uint64_t off = f.die("DW_TAG_variable", "acc");
    ASSERT_NE(off, 0u);
    // main, the caller of kill(), is frame 1.
    const std::string acc = "@M0.@S2%" + f.entry(off) + "&+4." + thread;
    std::vector<std::string> r = w.command("Symbols", "getContext", {quoted(acc)});
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0], "");
    const std::string& o = r[1];
    // RBX is DWARF register 3, read in frame 1.
    EXPECT_NE(o.find("\"Register\":\"R3@1." + thread + "\""), std::string::npos) << o;
    // The counter has run 0x1234, then 3x + 1 for each pass the stops took
    // (8 bytes, little-endian, as base64).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o, m, std::regex("\"Value\":\"([^\"]*)\""))) << o;
    std::vector<std::string> seen;
    bool found = false;
    for (uint64_t v = 0x1234, i = 0; i < 16 && !found; i++, v = v * 3 + 1) {
        std::string bytes;
        for (int b = 0; b < 8; b++) bytes += static_cast<char>((v >> (8 * b)) & 0xff);
        found = base64(bytes) == std::string(m[1]);
    }
    EXPECT_TRUE(found) << o;
    EXPECT_EQ(o.find("\"Address\""), std::string::npos) << o;
}

} // namespace

namespace {

TEST_F(SymbolsElfLayout, StorageDefinedInAssemblyTakesSizeAndAddressFromItsElfSymbol) {
    // The C unit declares asm_blob of a structure it never completes; the
    // assembler's symbol has the size and the address.
    const std::string blob = id(2, "DW_TAG_variable", "asm_blob", "&+2");
    const std::string o = context(blob);
    const std::string sized = elf_ids::run("nm -S " + f_.path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sized, m, std::regex("([0-9a-f]+) ([0-9a-f]+) D asm_blob\n"))) << sized;
    EXPECT_EQ(num_member(o, "Size"), std::stoll(m[2], nullptr, 16)) << o;
    const uint64_t bias = go_ - nm("go");
    EXPECT_EQ(static_cast<uint64_t>(num_member(o, "Address")), std::stoull(m[1], nullptr, 16) + bias) << o;
    const std::string loc = result("getLocationInfo", {quoted(blob)});
    EXPECT_NE(loc.find("\"ValueCmds\":[1," + std::to_string(std::stoull(m[1], nullptr, 16) + bias) + "]"),
              std::string::npos)
        << loc;
    // gdb agrees on the address of the storage.
    const std::string gdb_addr = gdb("-ex 'info address asm_blob'");
    EXPECT_NE(gdb_addr.find("0x" + std::string(m[1]).erase(0, std::string(m[1]).find_first_not_of('0'))),
              std::string::npos)
        << gdb_addr;
}

} // namespace

namespace {

// A function of the -O2 program whose debug information gives its code as a
// ranges list (a hot and a cold part) and no entry pc: its location is its
// ELF symbol's address.
TEST(SymbolsElfRegister, FunctionOfRangesOnlyIsWhereItsElfSymbolIs) {
    stack_test::Debuggee d{VYR_DEBUGGEE_REGVAR};
    elf_ids::File f{VYR_DEBUGGEE_REGVAR};
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ASSERT_TRUE(d.wait_stopped());
    Agent agent;
    vyr_test::WireClient w;
    const std::string process = "P" + std::to_string(d.pid());
    std::string children;
    ASSERT_NO_FATAL_FAILURE(
        stack_test::attach_and_get_children(agent, w, d.pid(), process + "." + std::to_string(d.pid()), &children));
    const uint64_t off = f.die("DW_TAG_subprogram", "checked");
    ASSERT_NE(off, 0u);
    const std::string dump = elf_ids::run("llvm-dwarfdump-14 --debug-info " + f.path);
    const size_t at = dump.find("DW_AT_name\t(\"checked\")");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(dump.substr(at, 400).find("DW_AT_ranges"), std::string::npos) << dump.substr(at, 400);
    auto nm = [&](const std::string& name) -> uint64_t {
        std::smatch m;
        const std::string out = elf_ids::run("nm " + f.path);
        if (!std::regex_search(out, m, std::regex("([0-9a-f]+) [A-Za-z] " + name + "\n")))
            return 0;
        return std::stoull(m[1], nullptr, 16);
    };
    const uint64_t bias = go - nm("go");
    const std::string func = "@M0.@S3%" + f.entry(off) + "+2." + process;
    std::vector<std::string> r = w.command("Symbols", "getLocationInfo", {quoted(func)});
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0], "");
    EXPECT_NE(r[1].find("\"ValueCmds\":[1," + std::to_string(nm("checked") + bias) + "]"), std::string::npos) << r[1];
}

} // namespace
