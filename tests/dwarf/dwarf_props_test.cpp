// Object properties: sizes and member offsets of a compiled program against
// gdb's ptype/o, the sizes DWARF leaves implicit, links through abstract
// origins and specifications (cycles included), member locations with and
// without the containing object's address, DWARF 1 pseudo objects and
// numbers of raw values.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_props.h"
#include "tests/dwarf/dwarf_build.h"
#include "tests/dwarf/dwarf_test_util.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

// Checks how object properties are read, on three kinds of input. The points fixture is compared
// with the layout gdb prints for the same types. A small ELF image assembled from Entries supplies
// links, cycles and members chosen entry by entry, and structs filled in by hand cover raw values
// and DWARF 1 objects without a file. Property reads go through read(), which turns a raised error
// into text, and number() converts constants. Tags and attributes appear as their DWARF numbers,
// such as 0x0b for byte size and 0x38 for member location.
ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    return nullptr;
}

// The error text of reading, "" on success.
std::string read(DwarfObject* obj, uint16_t attr, ObjectPropertyValue* v, bool evaluate = false,
                 uint64_t* args = nullptr, unsigned args_cnt = 0) {
    // evaluate chooses between the value as stored, such as a location of 8, and the value
    // computed with args, here the address of the containing object.
    int error = trap_run([&] {
        if (!evaluate)
            read_dwarf_object_property(nullptr, 0, obj, attr, v);
        else
            read_and_evaluate_dwarf_object_property_with_args(nullptr, 0, obj, attr, args, args_cnt, v);
    });
    return error == 0 ? "" : errno_to_str(error);
}

uint64_t number(ObjectPropertyValue* v) {
    uint64_t n = 0;
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
    // goes on with 0.
    EXPECT_EQ(trap_run([&] { n = get_numeric_property_value(v); }), 0);
    return n;
}

// Top-level structures of the file's first unit tree, by qualified name.
void collect(DwarfObject* scope, const std::string& prefix, std::map<std::string, DwarfObject*>& out) {
    // Descends into namespaces (0x39) and structures (0x13), which yields names such as a::point
    // and holder::nested. Unnamed entries are skipped together with their contents, and the first
    // structure found under a name is kept.
    for (DwarfObject* c = get_dwarf_children(scope); c != nullptr; c = c->sibling) {
        if (c->name == nullptr)
            continue;
        if (c->tag == 0x13 && out.count(prefix + c->name) == 0)
            out[prefix + c->name] = c;
        if (c->tag == 0x39 || c->tag == 0x13)
            collect(c, prefix + c->name + "::", out);
    }
}

TEST(DwarfProps, SizesAndMemberOffsetsEqualGdb) {
    test_ini_framework();
    std::string path = fixture("points");
    ElfFile* file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    DwarfCache* cache = nullptr;
    ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0);
    ElfSection* info = section_named(file, ".debug_info");
    std::map<std::string, DwarfObject*> types;
    collect(cache->sections[info->index].units, "", types);
    const char* names[] = {"point", "a::point", "mixed", "holder", "holder::nested"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(types.count(name), 1u);
        DwarfObject* type = types[name];
        std::string out = run(std::string("gdb -batch -nx -ex 'ptype/o struct ") + name + "' '" + path + "' 2>&1");
        // Members at the top level of the type: "/* offset | size */ ... name;".
        std::map<std::string, uint64_t> offsets;
        uint64_t total = 0;
        int depth = 0;
        std::istringstream in(out);
        std::string line;
        std::regex member(R"(^/\*\s+(\d+)(?::\s*\d+)?\s+\|\s+\d+\s+\*/\s+.*?(\w+)(\[\d+\])*;)");
        std::regex opener(R"(^/\*\s+(\d+)\s+\|\s+\d+\s+\*/\s+(union|struct) \{)");
        std::regex closer(R"(^\s*\} (\w+);)");
        // A member whose type is written out in braces has its offset on the opening line and its
        // name on the closing one, so the offset waits here in between.
        uint64_t pending = 0;
        std::regex size(R"(total size \(bytes\):\s+(\d+))");
        while (std::getline(in, line)) {
            // The patterns are tried at the depth before this line's braces are counted: an
            // opening line is seen at depth 1, its closing line at depth 2. The inner type's own
            // members and total size also sit at depth 2 or more and are left out.
            std::smatch m;
            if (depth == 1 && std::regex_search(line, m, opener))
                pending = std::stoull(m[1]);
            else if (depth == 1 && std::regex_search(line, m, member))
                offsets[m[2]] = std::stoull(m[1]);
            if (depth == 2 && std::regex_search(line, m, closer))
                offsets[m[1]] = pending;
            if (depth == 1 && std::regex_search(line, m, size))
                total = std::stoull(m[1]);
            for (char ch : line) depth += ch == '{' ? 1 : ch == '}' ? -1 : 0;
        }
        ASSERT_NE(total, 0u) << out;
        ObjectPropertyValue v;
        ASSERT_EQ(read(type, 0x0b, &v), "");
        EXPECT_EQ(number(&v), total);
        unsigned seen = 0;
        for (DwarfObject* m = get_dwarf_children(type); m != nullptr; m = m->sibling) {
            // Tag 0x0d is a member. Static members (OBJ_EXTERNAL) have no offset within the
            // object, and unnamed ones cannot be looked up in offsets.
            if (m->tag != 0x0d || m->name == nullptr || (m->flags & OBJ_EXTERNAL) != 0)
                continue;
            SCOPED_TRACE(m->name);
            ASSERT_EQ(offsets.count(m->name), 1u);
            // The location is evaluated for an object at 0x10000, so a member at offset 8 must
            // give 0x10008.
            uint64_t base = 0x10000;
            ASSERT_EQ(read(m, 0x38, &v, true, &base, 1), "");
            EXPECT_EQ(v.value, base + offsets[m->name]);
            EXPECT_EQ(v.form, FORM_UDATA);
            seen++;
        }
        // Covers the other direction, a member that gdb lists and the cache lacks.
        EXPECT_EQ(seen, offsets.size());
    }
}

// --- Hand-made entries -----------------------------------------------------

enum : unsigned {
    // These codes share one table with those of standard_abbrevs(), so the two sets must not
    // overlap. They also have to stay below 128, where a code takes a single ULEB128 byte, because
    // patch() relies on that.
    A_STRUCT = 10,  // structure_type (children): name
    A_STRUCT_LEAF,  // structure_type: name
    A_MEMBER_LOC,   // member: name, data_member_location data1
    A_MEMBER,       // member: name
    A_STATIC,       // member: name, external, declaration
    A_UNION,        // union_type (children): name
    A_TYPEDEF,      // typedef: name
    A_ABSTRACT,     // subprogram: name, type ref4, inline data1
    A_CONCRETE,     // subprogram: abstract_origin ref4
    A_SPEC,         // variable: DW_AT_specification ref4
    A_IMPORT,       // imported_declaration: import ref4
    A_MEMBER_BLOCK, // member: name, const_value block1
};

std::string prop_abbrevs() {
    // The standard table's terminator would hide the codes added behind it, so it is removed and a
    // new one is written at the end.
    std::string a = standard_abbrevs();
    a.pop_back(); // the table's terminator
    Bytes b;
    b.raw(a);
    // Each pair is an attribute and its form, and entries must write their values in this order.
    // Form 0x08 is a string in place, and 0x13 is a 4-byte offset from the start of the unit.
    abbrev(b, A_STRUCT, 0x13, true, {{0x03, 0x08}});
    abbrev(b, A_STRUCT_LEAF, 0x13, false, {{0x03, 0x08}});
    abbrev(b, A_MEMBER_LOC, 0x0d, false, {{0x03, 0x08}, {0x38, 0x0b}});
    abbrev(b, A_MEMBER, 0x0d, false, {{0x03, 0x08}});
    // Form 0x19 (flag_present) takes no bytes in the entry, so a static member is written as its
    // code and name alone.
    abbrev(b, A_STATIC, 0x0d, false, {{0x03, 0x08}, {0x3f, 0x19}, {0x3c, 0x19}});
    abbrev(b, A_UNION, 0x17, true, {{0x03, 0x08}});
    abbrev(b, A_TYPEDEF, 0x16, false, {{0x03, 0x08}});
    abbrev(b, A_ABSTRACT, 0x2e, false, {{0x03, 0x08}, {0x49, 0x13}, {0x20, 0x0b}});
    abbrev(b, A_CONCRETE, 0x2e, false, {{0x31, 0x13}});
    abbrev(b, A_SPEC, 0x34, false, {{0x47, 0x13}});
    abbrev(b, A_IMPORT, 0x08, false, {{0x18, 0x13}});
    abbrev(b, A_MEMBER_BLOCK, 0x0d, false, {{0x03, 0x08}, {0x1c, 0x0a}});
    b.uleb(0);
    return b.b;
}

struct Entries {
    std::map<std::string, uint64_t> at; // entry offsets by label
    Bytes b = cu_entry();
    // Offset of the next entry from the start of the unit. The 11 bytes are the unit header:
    // length 4, version 2, abbreviation offset 4 and address size 1. The buffer b does not contain
    // them.
    uint64_t here() const { return 11 + b.size(); }
    // The offset is noted before anything is written, so this call has to come directly before the
    // entry's code.
    Bytes& mark(const std::string& label) {
        at[label] = here();
        return b;
    }
};

TEST(DwarfProps, HandMadeEntries) {
    test_ini_framework();
    Entries e;
    e.mark("int").uleb(4).str("int").u8(5).u8(4);
    // A structure of nested types, a static member and an import of a type.
    e.mark("types_only").uleb(A_STRUCT).str("types_only");
    e.b.uleb(A_STRUCT_LEAF).str("inner");
    e.b.uleb(A_TYPEDEF).str("alias");
    e.b.uleb(A_STATIC).str("count");
    // The target is not written yet, so its offset is unknown: the place is noted and zeros are
    // written until patch() fills them in.
    size_t import_at = e.here();
    e.b.uleb(A_IMPORT).u32(0); // patched: imports "int"'s neighbour struct below
    e.b.uleb(0);
    e.mark("one_member").uleb(A_STRUCT).str("one_member");
    e.b.uleb(A_MEMBER).str("m");
    e.b.uleb(0);
    e.mark("empty").uleb(A_STRUCT_LEAF).str("empty");
    e.mark("self_import").uleb(A_STRUCT).str("self_import");
    e.mark("loop_import").uleb(A_IMPORT).u32(0); // patched: imports itself
    e.b.uleb(0);
    e.mark("holder").uleb(A_STRUCT).str("holder");
    e.mark("at8").uleb(A_MEMBER_LOC).str("at8").u8(8);
    e.mark("block").uleb(A_MEMBER_BLOCK).str("block").u8(9).raw(std::string(9, '\1'));
    e.b.uleb(0);
    e.mark("u").uleb(A_UNION).str("u");
    e.mark("u_member").uleb(A_MEMBER).str("um");
    e.b.uleb(0);
    e.mark("abstract").uleb(A_ABSTRACT).str("inlined").u32(static_cast<uint32_t>(e.at["int"])).u8(3);
    e.mark("concrete").uleb(A_CONCRETE).u32(static_cast<uint32_t>(e.at["abstract"]));
    // spec_a and spec_b refer to each other, so following the specifications never arrives at a
    // name.
    size_t spec_a = e.here();
    e.mark("spec_a").uleb(A_SPEC).u32(0); // patched: to spec_b
    e.mark("spec_b").uleb(A_SPEC).u32(static_cast<uint32_t>(spec_a));
    e.b.uleb(0);
    // Subtracting the 11 header bytes turns an offset into an index of the buffer. This fits
    // entries whose first attribute is a 4-byte reference, as with A_IMPORT and A_SPEC.
    auto patch = [&](size_t entry, uint64_t target) {
        // The reference follows the one-byte abbreviation code.
        size_t at = entry - 11 + 1;
        for (int i = 0; i < 4; i++) e.b.b[at + i] = static_cast<char>(target >> (8 * i));
    };
    // The import leads to a structure without members, so types_only still holds no data of its
    // own.
    patch(import_at, e.at["empty"]);
    patch(e.at["loop_import"], e.at["loop_import"]);
    patch(spec_a, e.at["spec_b"]);

    elf_test::TempDir dir;
    DebugSections d;
    d.abbrev = prop_abbrevs();
    d.info = unit(e.b.b);
    std::string path = dir / "props";
    elf_test::write_bytes(path, image(d));
    ElfFile* file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    DwarfCache* cache = nullptr;
    ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0) << errno_to_str(errno);
    ElfSection* info = section_named(file, ".debug_info");
    DwarfSectionObjects* so = cache->sections + info->index;
    ASSERT_EQ(so->bad_unit_cnt, 0u) << so->bad_units[0].error->format;
    auto obj = [&](const char* label) {
        // find_object() is given an address, so the entry's offset is added to that of the
        // section.
        DwarfObject* o = find_object(info, info->address + e.at[label]);
        EXPECT_NE(o, nullptr) << label;
        return o;
    };

    struct Case {
        const char* what;
        const char* object;
        uint16_t attr;
        std::vector<uint64_t> args;
        bool evaluate;
        std::string error; // part of the error text, "" for success
        uint16_t form;
        uint64_t value;
    };
    const std::string not_found = errno_to_str(ERR_SYM_NOT_FOUND);
    // Nothing in types_only takes room in an object, so its missing size can be given as 0, while
    // one_member holds data of unknown extent and must report not found. Evaluating at8 for an
    // object at 0x1000 gives 0x1000 + 8 = 0x1008 as udata, but a plain read returns the stored 8
    // as data1.
    const Case cases[] = {
        {"nested types, a static member and an import only: size 0", "types_only", 0x0b, {}, false, "", FORM_UDATA, 0},
        {"a data member without a size: not found", "one_member", 0x0b, {}, false, not_found, 0, 0},
        {"no children: size 0", "empty", 0x0b, {}, false, "", FORM_UDATA, 0},
        {"an import of itself ends as unknown", "self_import", 0x0b, {}, false, not_found, 0, 0},
        {"member location plus the object's address", "at8", 0x38, {0x1000}, true, "", FORM_UDATA, 0x1008},
        {"member location without the object's address", "at8", 0x38, {}, true, "Invalid address of containing", 0, 0},
        {"member location as read", "at8", 0x38, {}, false, "", FORM_DATA1, 8},
        {"union member without a location is at 0", "u_member", 0x38, {}, false, "", FORM_UDATA, 0},
        {"a member elsewhere without a location", "at8", 0x2f, {}, false, not_found, 0, 0},
        {"the type of an out-of-line instance is its abstract one's", "concrete", 0x49, {}, false, "", FORM_REF4, 0},
        {"the inline attribute through the abstract origin", "concrete", 0x20, {}, false, "", FORM_DATA1, 3},
        {"a DW_AT_specification cycle ends", "spec_a", 0x03, {}, false, "Too many", 0, 0},
        {"a label-less missing attribute", "holder", 0x02, {}, false, not_found, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DwarfObject* o = obj(c.object);
        ASSERT_NE(o, nullptr);
        ObjectPropertyValue v;
        std::vector<uint64_t> args = c.args;
        std::string error = c.evaluate ? read(o, c.attr, &v, true, args.data(), static_cast<unsigned>(args.size()))
                                       : read(o, c.attr, &v);
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(v.form, c.form);
        // The value names the object that was asked, even where the attribute came from its
        // abstract origin.
        EXPECT_EQ(v.object, o);
        EXPECT_EQ(v.attr, c.attr);
        // A reference is stored relative to the unit but returned as the target's address, so it
        // is compared with the place of "int" and not with the number in the case.
        if (c.attr == 0x49)
            EXPECT_EQ(v.value, info->address + e.at["int"]);
        else
            EXPECT_EQ(number(&v), c.value);
    }
    // The name of the out-of-line instance is read through its origin.
    ObjectPropertyValue v;
    ASSERT_EQ(read(obj("concrete"), 0x03, &v), "");
    ASSERT_NE(v.addr, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(v.addr), "inlined");
    // A nine-byte constant has no number.
    ASSERT_EQ(read(obj("block"), 0x1c, &v), "");
    EXPECT_EQ(v.size, 9u);
    // Reading the block succeeds; the conversion is what fails, since nine bytes do not fit in 64
    // bits.
    int error = trap_run([&] { get_numeric_property_value(&v); });
    EXPECT_NE(std::string(errno_to_str(error)).find("Invalid size of DWARF attribute value"), std::string::npos);
}

TEST(DwarfProps, NumbersOfRawValues) {
    test_ini_framework();
    static const uint8_t bytes[] = {0x01, 0x02};
    struct Case {
        int big_endian;
        uint64_t size;
        uint64_t want;
    };
    // The same two bytes make 0x0102 with the high byte first and 0x0201 with the low byte first.
    // Size 0 gives 0, and size 1 leaves the second byte out.
    const Case cases[] = {{1, 2, 0x0102}, {0, 2, 0x0201}, {0, 0, 0}, {1, 1, 0x01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.big_endian);
        ObjectPropertyValue v = {};
        v.addr = bytes;
        v.size = c.size;
        v.big_endian = c.big_endian;
        EXPECT_EQ(get_numeric_property_value(&v), c.want);
    }
    ObjectPropertyValue v = {};
    v.value = 42;
    EXPECT_EQ(get_numeric_property_value(&v), 42u);
    // A value described by location pieces is not a constant, so it is refused even though value
    // still holds 42.
    LocationPiece piece = {};
    v.pieces = &piece;
    v.piece_cnt = 1;
    int error = trap_run([&] { get_numeric_property_value(&v); });
    EXPECT_NE(std::string(errno_to_str(error)).find("Constant DWARF attribute value expected"), std::string::npos);
}

TEST(DwarfProps, PseudoObjects) {
    test_ini_framework();
    ElfFile file = {};
    file.elf64 = 1;
    CompUnit unit = {};
    unit.file = &file;
    unit.desc.address_size = 8;
    unit.desc.version = 1;
    struct Case {
        uint16_t tag;
        uint16_t code;
        uint16_t attr;
        std::string error;
        uint64_t value;
    };
    // With elf64 set, code 7 gives 4 bytes and code 10 gives 8, while code 20 is accepted with
    // size 0 and 16 and 22 are refused. Asking a fundamental type for its name ends in not found,
    // not in an invalid code. Pointers and references take the unit's address size.
    const Case cases[] = {
        {TAG_fund_type, 1, 0x0b, "", 1},
        {TAG_fund_type, 5, 0x0b, "", 2},
        {TAG_fund_type, 7, 0x0b, "", 4},
        {TAG_fund_type, 10, 0x0b, "", 8},
        {TAG_fund_type, 13, 0x0b, "", 8},
        {TAG_fund_type, 18, 0x0b, "", 16},
        {TAG_fund_type, 20, 0x0b, "", 0},
        {TAG_fund_type, 16, 0x0b, "Invalid fundamental type code", 0},
        {TAG_fund_type, 22, 0x0b, "Invalid fundamental type code", 0},
        {TAG_fund_type, 1, 0x03, errno_to_str(ERR_SYM_NOT_FOUND), 0},
        {TAG_mod_pointer, 0, 0x0b, "", 8},
        {TAG_mod_reference, 0, 0x0b, "", 8},
        {TAG_index_range, 0, 0x22, "", 3},
        {TAG_index_range, 0, 0x2f, "", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.code));
        // The same fields are filled in for each case. low_pc and bound_hi carry the bounds of an
        // index range, and as 3 and 9 differ, a mix-up of the two would show.
        DwarfObject o = {};
        o.tag = c.tag;
        o.unit = &unit;
        o.fund_type = c.code;
        o.low_pc = 3;
        o.bound_hi = 9;
        ObjectPropertyValue v;
        std::string error = read(&o, c.attr, &v);
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(v.value, c.value);
    }
    // In a 32-bit file a long is 4 bytes.
    file.elf64 = 0;
    DwarfObject o = {};
    o.tag = TAG_fund_type;
    o.unit = &unit;
    // address_size is still 8 at this point, so the expected 4 bytes follow from elf64 being 0.
    o.fund_type = 11;
    ObjectPropertyValue v;
    ASSERT_EQ(read(&o, 0x0b, &v), "");
    EXPECT_EQ(v.value, 4u);
}

} // namespace
