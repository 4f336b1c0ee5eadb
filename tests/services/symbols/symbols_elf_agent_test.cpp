// The ELF symbol reader of the real agent over TCP on 127.0.0.1, on a C++
// debuggee of two units built with -g -gdwarf-4: symbol IDs composed from
// stat, readelf and llvm-dwarfdump give the names, classes, type classes,
// flags, owners and related IDs of variables, typedefs, functions with
// their synthesized types, members with their containers, and pointers to
// structures declared in one unit and defined in the other.
#include <gtest/gtest.h>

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

class SymbolsElfAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        ASSERT_TRUE(d_.wait_stopped());
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_.pid(), thread_, &children));
        ASSERT_NE(f_.info, 0u);
    }
    // An ID of an entry of the debuggee: class, entry, the parts after it, owner.
    std::string id(int cls, const std::string& tag, const std::string& name, const std::string& parts,
                   const std::string& owner) {
        const uint64_t off = f_.die(tag, name);
        EXPECT_NE(off, 0u) << tag << " " << name;
        return "@S" + std::to_string(cls) + "%" + f_.entry(off) + parts + "." + owner;
    }
    std::string var_part(const std::string& name) { return "*" + f_.entry(f_.die("DW_TAG_variable", name)); }
    // The symbol object of getContext; fails the test on an error reply.
    std::string context(const std::string& sym_id) {
        std::vector<std::string> r = w_.command("Symbols", "getContext", {quoted(sym_id)});
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return "";
        EXPECT_EQ(r[0], "") << sym_id;
        return r[1];
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_SYMTYPES};
    elf_ids::File f_{VYR_DEBUGGEE_SYMTYPES};
    Agent agent_;
    vyr_test::WireClient w_;
    std::string process_;
    std::string thread_;
};

TEST_F(SymbolsElfAgent, GlobalVariableAndItsTypedef) {
    const std::string counter = id(2, "DW_TAG_variable", "counter", "&+2", process_);
    const std::string o = context("@M0." + counter);
    EXPECT_EQ(text_member(o, "ID"), "@M0." + counter);
    EXPECT_EQ(text_member(o, "Name"), "counter");
    EXPECT_EQ(num_member(o, "Class"), 2);
    EXPECT_EQ(num_member(o, "TypeClass"), 1);
    // External, little-endian.
    EXPECT_EQ(num_member(o, "Flags"), 0xA000);
    EXPECT_EQ(text_member(o, "OwnerID"), process_);
    EXPECT_EQ(num_member(o, "UpdatePolicy"), 0);
    // The typedef, reached from the variable.
    const std::string type = text_member(o, "TypeID");
    EXPECT_EQ(type, "@M0." + id(4, "DW_TAG_typedef", "counter_t", var_part("counter") + "+2", process_));
    const std::string t = context(type);
    EXPECT_EQ(text_member(t, "Name"), "counter_t");
    EXPECT_EQ(num_member(t, "Class"), 4);
    EXPECT_EQ(num_member(t, "TypeClass"), 1);
    EXPECT_EQ(num_member(t, "Flags"), 0x2 | 0x2000);
    // The type a typedef names is its type; an integer has no base type.
    const std::string ulong =
        "@M0." + id(4, "DW_TAG_base_type", "long unsigned int", var_part("counter") + "+2", process_);
    EXPECT_EQ(text_member(t, "TypeID"), ulong);
    EXPECT_EQ(t.find("BaseTypeID"), std::string::npos) << t;
    const std::string b = context(ulong);
    EXPECT_EQ(text_member(b, "Name"), "long unsigned int");
    EXPECT_EQ(num_member(b, "Flags"), 0x2000);
    // gdb agrees on the variable's type.
    EXPECT_NE(elf_ids::run("gdb -batch -nx -ex 'whatis counter' " + f_.path).find("type = counter_t"),
              std::string::npos);
}

TEST_F(SymbolsElfAgent, BooleanAndFrameBoundVariable) {
    const std::string ready = id(2, "DW_TAG_variable", "ready", "&+2", process_);
    std::string o = context("@M0." + ready);
    EXPECT_EQ(num_member(o, "TypeClass"), 7);
    const std::string bool_type = text_member(o, "TypeID");
    EXPECT_EQ(num_member(context(bool_type), "Flags"), 0x4000000 | 0x2000);
    // The same variable bound to the top frame of the stopped thread.
    const std::string bound = id(2, "DW_TAG_variable", "ready", "&+3", thread_);
    o = context("@M0." + bound);
    EXPECT_EQ(text_member(o, "OwnerID"), thread_);
    EXPECT_EQ(num_member(o, "UpdatePolicy"), 1);
    EXPECT_EQ(num_member(o, "Frame"), 0);
}

TEST_F(SymbolsElfAgent, FunctionTypeAndResultType) {
    const std::string twice = id(3, "DW_TAG_subprogram", "twice", "+2", process_);
    const std::string o = context("@M0." + twice);
    EXPECT_EQ(text_member(o, "Name"), "twice");
    EXPECT_EQ(num_member(o, "Class"), 3);
    EXPECT_EQ(num_member(o, "TypeClass"), 8);
    const std::string type = text_member(o, "TypeID");
    EXPECT_EQ(type, "@M0.@P4+2.0.0." + twice);
    const std::string t = context(type);
    EXPECT_EQ(num_member(t, "Class"), 4);
    EXPECT_EQ(num_member(t, "TypeClass"), 8);
    EXPECT_EQ(t.find("\"Name\""), std::string::npos) << t;
    EXPECT_EQ(text_member(t, "BaseTypeID"), "@M0." + id(4, "DW_TAG_base_type", "long int", "+2", process_));
    EXPECT_NE(elf_ids::run("gdb -batch -nx -ex 'ptype twice' " + f_.path).find("type = long (long)"),
              std::string::npos);
}

TEST_F(SymbolsElfAgent, MemberContainerIsItsStructure) {
    const std::string x = id(2, "DW_TAG_member", "x", "+2", process_);
    const std::string o = context("@M0." + x);
    EXPECT_EQ(text_member(o, "Name"), "x");
    EXPECT_EQ(num_member(o, "Class"), 2);
    EXPECT_EQ(num_member(o, "TypeClass"), 2);
    const std::string point = "@M0." + id(4, "DW_TAG_structure_type", "Point", "+2", process_);
    EXPECT_EQ(text_member(o, "ContainerID"), point);
    const std::string p = context(point);
    EXPECT_EQ(text_member(p, "Name"), "Point");
    EXPECT_EQ(num_member(p, "TypeClass"), 6);
    // External: its method is defined outside it.
    EXPECT_EQ(num_member(p, "Flags"), 0x800000 | 0x8000 | 0x2000);
}

TEST_F(SymbolsElfAgent, ByteOrderOfScalarsStoredBigEndian) {
    // The C unit's big-endian structure: its int member is of a base type
    // with DW_AT_endianity big, which decides the byte-order bit alone.
    const std::string hi = id(2, "DW_TAG_member", "hi", "+2", process_);
    const std::string o = context("@M0." + hi);
    EXPECT_EQ(num_member(o, "TypeClass"), 2);
    const std::string t = context(text_member(o, "TypeID"));
    EXPECT_EQ(text_member(t, "Name"), "int");
    EXPECT_EQ(num_member(t, "Flags"), 0x1000);
    // A structure of a C unit is owned by the process like any type.
    const std::string cpoint = id(4, "DW_TAG_structure_type", "CPoint", "+2", process_);
    EXPECT_EQ(text_member(context("@M0." + cpoint), "OwnerID"), process_);
}

TEST_F(SymbolsElfAgent, MethodDefinedOutsideItsClassIsContainedByTheClass) {
    const uint64_t decl = f_.die("DW_TAG_subprogram", "sum");
    ASSERT_NE(decl, 0u);
    const uint64_t def = elf_ids::completing(f_.all, decl);
    ASSERT_NE(def, 0u);
    const std::string sum = "@S3%" + f_.entry(def) + "+2." + process_;
    const std::string o = context("@M0." + sum);
    EXPECT_EQ(text_member(o, "Name"), "sum");
    EXPECT_EQ(num_member(o, "Class"), 3);
    EXPECT_EQ(text_member(o, "ContainerID"), "@M0." + id(4, "DW_TAG_structure_type", "Point", "+2", process_));
    // The declaration's container is the class too.
    const std::string d = context("@M0.@S3%" + f_.entry(decl) + "+2." + process_);
    EXPECT_EQ(text_member(d, "ContainerID"), text_member(o, "ContainerID"));
}

TEST_F(SymbolsElfAgent, DeclaredStructureResolvesToItsDefinitionInItsNamespaceOnly) {
    // Widget is declared in the first unit and defined in the second.
    const std::string wp = id(2, "DW_TAG_variable", "widget_ptr", "&+2", process_);
    std::string o = context("@M0." + wp);
    EXPECT_EQ(num_member(o, "TypeClass"), 4);
    std::string p = context(text_member(o, "TypeID"));
    const uint64_t def = f_.die("DW_TAG_structure_type", "Widget", 1);
    ASSERT_NE(def, 0u);
    EXPECT_EQ(text_member(p, "BaseTypeID"), "@M0.@S4%" + f_.entry(def) + var_part("widget_ptr") + "+2." + process_);
    // a::b::Gadget is declared; only a::c::Gadget is defined.
    const std::string gp = id(2, "DW_TAG_variable", "gadget_ptr", "&+2", process_);
    o = context("@M0." + gp);
    p = context(text_member(o, "TypeID"));
    EXPECT_EQ(text_member(p, "BaseTypeID"),
              "@M0." + id(4, "DW_TAG_structure_type", "Gadget", var_part("gadget_ptr") + "+2", process_));
}

TEST_F(SymbolsElfAgent, ArrayDimensionsAndIndexTypes) {
    const std::string grid = id(2, "DW_TAG_variable", "grid", "&+2", process_);
    std::string o = context("@M0." + grid);
    EXPECT_EQ(num_member(o, "TypeClass"), 5);
    const std::string type = text_member(o, "TypeID");
    const std::string t = context(type);
    EXPECT_EQ(num_member(t, "TypeClass"), 5);
    // The outer dimension's element is the same array from dimension 1.
    const std::string inner = text_member(t, "BaseTypeID");
    EXPECT_NE(inner.find("!1"), std::string::npos) << inner;
    const std::string i = context(inner);
    EXPECT_EQ(num_member(i, "TypeClass"), 5);
    EXPECT_EQ(text_member(i, "BaseTypeID"),
              "@M0." + id(4, "DW_TAG_base_type", "int", var_part("grid") + "+2", process_));
    // Each dimension's index type is its subrange entry.
    EXPECT_NE(text_member(t, "IndexTypeID"), "");
    EXPECT_NE(text_member(t, "IndexTypeID"), text_member(i, "IndexTypeID"));
    // An array type over the structure, asked for by the client.
    const std::string point = "@M0." + id(4, "DW_TAG_structure_type", "Point", "+2", process_);
    std::vector<std::string> r = w_.command("Symbols", "getArrayType", {quoted(point), "10"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], quoted("@M0.@P4+2.0.A." + point.substr(4)));
    const std::string a = context(r[1].substr(1, r[1].size() - 2));
    EXPECT_EQ(num_member(a, "TypeClass"), 5);
    EXPECT_EQ(text_member(a, "BaseTypeID"), point);
}

TEST_F(SymbolsElfAgent, MalformedAndStaleIdsAreRefused) {
    const std::string counter = id(2, "DW_TAG_variable", "counter", "&+2", process_);
    const uint64_t off = f_.die("DW_TAG_variable", "counter");
    struct Case {
        std::string id;
        int code;
    } cases[] = {
        // Not the start of an entry.
        {"@S2%" + f_.entry(off + 1) + "+2." + process_, 0x20010},
        // An owner that does not exist.
        {"@S2%" + f_.entry(off) + "+2.P999999", 0x20010},
        // A number of 17 digits.
        {"@S2%" + f_.entry(off) + "+2=11111111111111111." + process_, 0x20010},
        // Another modification time: no such file.
        {"@S2%" + elf_ids::hex(f_.dev) + "." + elf_ids::hex(f_.ino) + "." + elf_ids::hex(f_.mtime + 1) + "." +
             elf_ids::hex(f_.info) + "." + elf_ids::hex(off) + "+2." + process_,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<std::string> r = w_.command("Symbols", "getContext", {quoted("@M0." + c.id)});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_NE(r[0], "");
        if (c.code > 0) {
            EXPECT_NE(r[0].find("\"Code\":" + std::to_string(c.code - 0x20000) + ","), std::string::npos) << r[0];
        }
        EXPECT_EQ(r[1], "null");
    }
    EXPECT_EQ(text_member(context("@M0." + counter), "Name"), "counter");
}

} // namespace
