// The object cache and its entry loader on built and compiled files: damaged
// DWARF refused unit by unit, truncated sections, deferred children read on
// demand equal to an eager build, parents, references, supplied types, and
// the forms the readers refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "tests/dwarf/dwarf_build.h"
#include "tests/dwarf/dwarf_test_util.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

// The tests here assemble small DWARF sections, or take compiled fixtures, write or copy them to
// files, and check what the object cache makes of them. A test describes sections in a
// DebugSections; build_image writes them as an ELF file, and build_file opens it, builds the cache
// under trap_run and collects the whole-file error, the errors of refused units and the number of
// readable ones. The tests then look up objects by ID, where an ID is an entry's offset in its
// section, and compare fields, parents and links. Offsets are computed while the bytes are
// appended, so inserting or reordering bytes shifts all later ones.
ElfSection* section_named(ElfFile* file, const char* name) {
    // Section 0 is the reserved null section of ELF, so the search starts at 1.
    for (uint32_t i = 1; i < file->section_count; i++) {
        // A section may have no name, and strcmp must not get the null pointer.
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    }
    return nullptr;
}

// Result of building the cache of a file.
struct Build {
    ElfFile* file = nullptr;
    // Stays null when the file cannot be opened or the whole build fails, so file and error have
    // to be looked at before it is followed.
    DwarfCache* cache = nullptr;
    std::string error;            // whole-file error, "" for none
    std::vector<std::string> bad; // per-unit errors of ".debug_info"
    unsigned units = 0;           // units of ".debug_info"
};

// Gives the three possible outcomes apart: a null file, a whole-file error with no units counted,
// or a cache whose good and refused units are listed. Refused units are no failure here; the
// caller decides which ones it expects.
Build build_file(const std::string& path) {
    Build r;
    r.file = elf_open(path.c_str());
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // Build; hence EXPECT and an explicit return.
    EXPECT_NE(r.file, nullptr) << errno_to_str(errno);
    if (r.file == nullptr)
        return r;
    // The build reports a damaged file by trapping; trap_run turns that into an error number, with
    // 0 for success, and the text is copied into the result.
    int error = trap_run([&] { r.cache = get_dwarf_cache(r.file); });
    if (error != 0) {
        r.error = errno_to_str(error);
        return r;
    }
    ElfSection* info = section_named(r.file, ".debug_info");
    if (info != nullptr) {
        // The cache keeps one DwarfSectionObjects for each ELF section, indexed by section number,
        // so the same index serves both arrays.
        DwarfSectionObjects* so = r.cache->sections + info->index;
        // The format string is taken as it stands, without filling in parameters; the expected
        // texts are matched against that.
        for (uint32_t i = 0; i < so->bad_unit_cnt; i++) r.bad.push_back(so->bad_units[i].error->format);
        for (DwarfObject* u = so->units; u != nullptr; u = u->sibling) r.units++;
    }
    return r;
}

// The name must be new within the directory: the tests do not close the files they open, and a
// repeated name would overwrite one still in use.
Build build_image(elf_test::TempDir& dir, const std::string& name, const DebugSections& d) {
    std::string path = dir / name;
    elf_test::write_bytes(path, image(d));
    return build_file(path);
}

// Substring search, because the cases give only a telling piece of the message, such as "nested
// too deeply".
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A unit with one function holding one variable of a base type.
std::string good_unit() {
    Bytes b = cu_entry();
    // References of form ref4 count from the start of the unit, header included. The 32-bit header
    // takes 4 + 2 + 4 + 1 = 11 bytes, and the unit entry 18, so the base type lies at 11 + 18 =
    // 29.
    size_t int_at = 11 + b.size();
    b.uleb(4).str("int").u8(5).u8(4);
    size_t fn_at = 11 + b.size();
    size_t sib_at = b.size() + 1 + 2 + 0;
    (void)fn_at;
    b.uleb(2).str("f");
    // Position of the sibling field in the body, without the header, since it indexes b.b; the
    // value stored there later does include the header. Here the field is at 28.
    sib_at = b.size();
    b.u32(0); // sibling, patched below
    b.uleb(3).str("v").u32(int_at);
    b.u8(0); // end of f's children
    // The sibling of f is the entry after the null that ends f's children: 40 body bytes are
    // written by now, so the value is 51. It is stored in little-endian order, as Bytes::u32 would
    // do.
    uint32_t after_f = static_cast<uint32_t>(11 + b.size());
    for (int i = 0; i < 4; i++) b.b[sib_at + i] = static_cast<char>((after_f >> (8 * i)) & 0xff);
    b.uleb(5).u32(1); // "hello" from .debug_str
    b.u8(0);          // end of the unit's children
    return unit(b.b);
}

TEST(DwarfCache, DamagedDwarfIsRefusedUnitByUnit) {
    test_ini_framework();
    elf_test::TempDir dir;
    struct Case {
        const char* what;
        // Gets sections already filled with the usual abbreviations and string table, so a case
        // sets only the entries and whatever it damages.
        std::function<void(DebugSections&)> make;
        const char* file_error; // expected whole-file error, or null
        const char* unit_error; // expected error of the first bad unit, or null
        unsigned units;         // readable units of .debug_info
    };
    // Puts the bad unit between two good ones. A count of 2 then shows both that the damage stayed
    // within its unit and that the reader found the start of the next one.
    auto two = [](const std::string& bad) { return good_unit() + bad + good_unit(); };
    const Case cases[] = {
        {"good", [](DebugSections& d) { d.info = good_unit(); }, nullptr, nullptr, 1},
        {"undeclared abbreviation code", [&](DebugSections& d) { d.info = two(unit(cu_entry().b + "\x09")); }, nullptr,
         "Invalid abbreviation code", 2},
        {"unit without entries", [&](DebugSections& d) { d.info = two(unit("")); }, nullptr, nullptr, 2},
        {"abbreviation code above 0xffffff",
         [](DebugSections& d) {
             // Codes up to 0xffffff are accepted, as the sparse table test shows; this is the
             // first one above. A broken table fails the whole file, so the good unit is not
             // counted either.
             Bytes a;
             abbrev(a, 0x1000000, 0x11, false, {});
             a.uleb(0);
             d.abbrev = a.b;
             d.info = good_unit();
         },
         "Invalid abbreviation table", nullptr, 0},
        {"a declared code twice",
         [](DebugSections& d) {
             Bytes a;
             abbrev(a, 1, 0x11, false, {});
             abbrev(a, 1, 0x2e, false, {});
             a.uleb(0);
             d.abbrev = a.b;
             d.info = good_unit();
         },
         "Invalid abbreviation table", nullptr, 0},
        {"last table without its terminating code",
         [](DebugSections& d) {
             // Removes the zero code that ends the table, so the reader runs into the end of the
             // section while looking for another declaration.
             d.abbrev.pop_back();
             d.info = good_unit();
         },
         "End of file", nullptr, 0},
        {"attribute above 0xffff",
         [](DebugSections& d) {
             Bytes a;
             abbrev(a, 1, 0x11, false, {{0x10000, 0x08}});
             a.uleb(0);
             d.abbrev = a.b;
             d.info = good_unit();
         },
         "Invalid abbreviation table", nullptr, 0},
        {"unit length below the header",
         [&](DebugSections& d) {
             Bytes u;
             // A length of 3 covers only three of the seven header bytes that follow the length
             // field. Cutting the unit to 4 + 3 = 7 bytes puts the next good unit exactly where
             // this length says it starts.
             u.u32(3).u16(4).u32(0).u8(8);
             d.info = good_unit() + u.b.substr(0, 7) + good_unit();
         },
         nullptr, "Invalid unit length", 2},
        {"unit length past the section",
         [&](DebugSections& d) {
             Bytes u;
             // With a length beyond the section there is no place to go on from, so the bad unit
             // comes last and only the one before it is read.
             u.u32(0x1000).u16(4).u32(0).u8(8);
             d.info = good_unit() + u.b;
         },
         nullptr, "End of file", 1},
        {"DWARF 5 unit between two readable ones",
         [&](DebugSections& d) { d.info = two(unit(cu_entry().b + '\0', 5)); }, nullptr, "Unsupported DWARF version 5",
         2},
        {"DWARF 1 version number in .debug_info", [&](DebugSections& d) { d.info = two(unit(cu_entry().b + '\0', 1)); },
         nullptr, "Unsupported DWARF version 1", 2},
        {"abbreviation offset of no table", [&](DebugSections& d) { d.info = two(unit(cu_entry().b + '\0', 4, 3)); },
         nullptr, "Invalid abbreviation table offset", 2},
        {"address size 3", [&](DebugSections& d) { d.info = two(unit(cu_entry().b + '\0', 4, 0, 3)); }, nullptr,
         "Invalid data size", 2},
        {"reference into the unit header",
         [&](DebugSections& d) {
             Bytes b = cu_entry();
             // Offset 5 lies within the 11 header bytes, where no entry can start.
             b.uleb(3).str("v").u32(5).u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "Invalid REF attribute value", 2},
        {"reference past the unit",
         [&](DebugSections& d) {
             Bytes b = cu_entry();
             b.uleb(3).str("v").u32(0x400).u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "Invalid REF attribute value", 2},
        {"sibling pointing back at its entry",
         [&](DebugSections& d) {
             Bytes b = cu_entry();
             uint32_t at = static_cast<uint32_t>(11 + b.size());
             // The entry names its own offset, 29, as its sibling. Following such a link would
             // never advance.
             b.uleb(2).str("f").u32(at).u8(0).u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "Invalid sibling reference", 2},
        {"sibling before the children's end",
         [&](DebugSections& d) {
             Bytes b = cu_entry();
             uint32_t at = static_cast<uint32_t>(11 + b.size());
             // Entry f starts at 29 and its child at 36; the child takes 7 bytes and the null one
             // more, so the true sibling is at 44. The value given, 37, falls inside the child.
             // The child's type, 11, is the unit entry, so that reference is within bounds.
             b.uleb(2).str("f").u32(at + 8).uleb(3).str("v").u32(11).u8(0).u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "Invalid sibling reference", 2},
        {"LEB128 of eleven bytes", [&](DebugSections& d) { d.info = two(unit(std::string(10, '\x81') + '\x01')); },
         nullptr, "Invalid LEB128 number", 2},
        {"strp past .debug_str",
         [&](DebugSections& d) {
             Bytes b = cu_entry();
             b.uleb(5).u32(0x100).u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "Invalid FORM_STRP attribute", 2},
        {"strp of a string without its zero",
         [&](DebugSections& d) {
             // The last string, "abc" at offset 7, runs to the end of the section with no zero.
             // The good units use offset 1, which still reads "hello", so they stay readable.
             d.str = std::string("\0hello\0abc", 10);
             Bytes b = cu_entry();
             b.uleb(5).u32(7).u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "Invalid FORM_STRP attribute", 2},
        {"strp without .debug_str",
         [&](DebugSections& d) {
             d.has_str = false;
             Bytes b = cu_entry();
             b.uleb(5).u32(1).u8(0);
             d.info = unit(b.b);
         },
         nullptr, "Section .debug_str not found", 0},
        {"a DWARF 5 form",
         [&](DebugSections& d) {
             Bytes a;
             abbrev(a, 1, 0x11, false, {{0x03, 0x1e}});
             a.uleb(0);
             d.abbrev = a.b;
             Bytes b;
             // Form 0x1e is data16; its 16 bytes are really there, so the form itself is what gets
             // refused and not a lack of data.
             b.uleb(1).raw(std::string(16, 'x'));
             d.info = unit(b.b);
         },
         nullptr, "Invalid FORM code 0x001e", 0},
        {"indirect form naming indirect",
         [&](DebugSections& d) {
             Bytes a;
             abbrev(a, 1, 0x11, false, {{0x03, 0x16}});
             a.uleb(0);
             d.abbrev = a.b;
             Bytes b;
             // The attribute has form indirect, so its real form is read from the entry. That is
             // indirect again (0x16), and is refused although a usable string form (0x08) follows.
             b.uleb(1).uleb(0x16).uleb(0x08).str("x");
             d.info = unit(b.b);
         },
         nullptr, "Invalid FORM code 0x0016", 0},
        {"entries past the unit's end",
         [&](DebugSections& d) {
             // The 18-byte body gives a length of 7 + 18 = 25. Lowered by 4 to 21, it ends the
             // unit just before the four bytes of high_pc.
             Bytes b = cu_entry();
             std::string u = unit(b.b);
             // The unit claims fewer bytes than its entry takes.
             u[0] = static_cast<char>(u[0] - 4);
             d.info = u + std::string(4, '\0');
         },
         nullptr, "Invalid", 0},
        {"reference past the end of the section",
         [&](DebugSections& d) {
             Bytes a;
             abbrev(a, 1, 0x11, true, {});
             abbrev(a, 2, 0x34, false, {{0x49, 0x10}});
             a.uleb(0);
             d.abbrev = a.b;
             Bytes b;
             // Form ref_addr (0x10) is an offset in the section rather than in the unit, and takes
             // 4 bytes in 32-bit DWARF. 0x10000 is far past this small section.
             b.uleb(1).uleb(2).u32(0x10000).u8(0);
             d.info = unit(b.b);
         },
         nullptr, "Invalid entry reference", 0},
        {"a unit entry inside a unit",
         [&](DebugSections& d) { d.info = two(unit(cu_entry().b + cu_entry().b + '\0' + '\0')); }, nullptr,
         "Invalid compilation unit entry", 2},
        {"children up to the unit's end without null entries",
         [&](DebugSections& d) {
             // Neither g, h nor the unit entry has its children closed by a null. The unit's end
             // closes them all, so this unit is good and the count is 3.
             Bytes b = cu_entry();
             b.uleb(8).str("g").uleb(8).str("h");
             d.info = two(unit(b.b));
         },
         nullptr, nullptr, 3},
        {"entries nested beyond the bound",
         [&](DebugSections& d) {
             Bytes b = cu_entry();
             for (unsigned i = 0; i < kDioMaxDepth + 8; i++) b.uleb(6);
             // One null more than there are blocks: the last one closes the unit entry. The
             // nesting is thus well formed, and its depth is the only thing to refuse.
             for (unsigned i = 0; i < kDioMaxDepth + 9; i++) b.u8(0);
             d.info = two(unit(b.b));
         },
         nullptr, "nested too deeply", 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugSections d;
        c.make(d);
        // The counter gives each case a file of its own.
        Build r = build_image(dir, "case" + std::to_string(n++), d);
        if (c.file_error != nullptr) {
            EXPECT_TRUE(has(r.error, c.file_error)) << r.error;
            // The error stays with the file.
            int again = trap_run([&] { get_dwarf_cache(r.file); });
            EXPECT_TRUE(has(errno_to_str(again), c.file_error));
            continue;
        }
        ASSERT_EQ(r.error, "");
        // Checked for cases with and without a bad unit: a refused unit must not be counted as
        // readable.
        EXPECT_EQ(r.units, c.units);
        if (c.unit_error == nullptr) {
            // The message is evaluated only when the expectation fails, that is when the list has
            // a first element.
            EXPECT_TRUE(r.bad.empty()) << r.bad[0];
        } else {
            ASSERT_FALSE(r.bad.empty());
            EXPECT_TRUE(has(r.bad[0], c.unit_error)) << r.bad[0];
        }
        // What was read is consistent: every unit's tree can be walked.
        if (r.cache != nullptr) {
            std::vector<Entry> entries;
            EXPECT_EQ(trap_run([&] { entries = dump_cache(r.file); }), 0);
        }
    }
}

TEST(DwarfCache, SparseAbbreviationCodesCostWhatTheyDeclare) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes a;
    // The largest code allowed next to a small one: a table indexed directly by code would need
    // over sixteen million slots for two declarations.
    abbrev(a, 0xffffff, 0x11, true, {{0x03, 0x08}});
    abbrev(a, 7, 0x34, false, {{0x03, 0x08}});
    a.uleb(0);
    d.abbrev = a.b;
    Bytes b;
    b.uleb(0xffffff).str("big.c").uleb(7).str("x").u8(0);
    d.info = unit(b.b);
    Build r = build_image(dir, "sparse", d);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.bad.empty());
    ASSERT_EQ(r.units, 1u);
    ElfSection* info = section_named(r.file, ".debug_info");
    DwarfObject* cu = r.cache->sections[info->index].units;
    EXPECT_STREQ(cu->name, "big.c");
    // Two declarations give a size of 2, whatever their codes are.
    EXPECT_EQ(cu->unit->desc.abbrev_table_size, 2u);
    ASSERT_NE(cu->children, nullptr);
    EXPECT_STREQ(cu->children->name, "x");
}

TEST(DwarfCache, LoaderFieldsFlagsAndSuppliedTypes) {
    test_ini_framework();
    elf_test::TempDir dir;
    struct Case {
        const char* what;
        uint8_t language;
        bool with_ranges;
        // Without ranges this is the end address: the data4 value 0x20 is a length, so 0x1000 +
        // 0x20 = 0x1020. With ranges the same field holds the offset of the ranges list, 0x40, and
        // the length is dropped.
        uint64_t high_pc;
        const char* void_name;
    };
    const Case cases[] = {
        {"C unit", 0x0c, false, 0x1020, "void"},
        {"C unit with ranges", 0x01, true, 0x40, "void"},
        {"Ada unit", 0x03, false, 0x1020, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugSections d;
        Bytes b = cu_entry("u.c", c.language);
        uint64_t fn_offset = 11 + b.size();
        if (c.with_ranges) {
            b.uleb(7).str("g").u64(0x1000).u32(0x20).u32(0x40);
        } else {
            // The same function without ranges but external.
            Bytes a;
            // This table replaces the usual one, so it must declare code 1 again for cu_entry.
            // Code 7 gets external in form flag (0x0c), which takes one byte in the entry, unlike
            // flag_present.
            abbrev(a, 1, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}, {0x11, 0x01}, {0x12, 0x06}});
            abbrev(a, 7, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x3f, 0x0c}});
            a.uleb(0);
            d.abbrev = a.b;
            b.uleb(7).str("g").u64(0x1000).u32(0x20).u8(1);
        }
        b.u8(0);
        d.info = unit(b.b);
        Build r = build_image(dir, "fields" + std::to_string(n++), d);
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.bad.empty());
        ElfSection* info = section_named(r.file, ".debug_info");
        DwarfObject* g = find_object(info, info->address + fn_offset);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->tag, 0x2e);
        EXPECT_STREQ(g->name, "g");
        EXPECT_EQ(g->low_pc, 0x1000u);
        EXPECT_EQ(g->high_pc, c.high_pc);
        EXPECT_NE(g->flags & OBJ_LOW_PC, 0u);
        EXPECT_EQ((g->flags & OBJ_RANGES) != 0, c.with_ranges);
        EXPECT_EQ((g->flags & OBJ_EXTERNAL) != 0, !c.with_ranges);
        // The function has no type attribute; the loader supplies a type object instead of leaving
        // the pointer null. Its name depends on the unit's language and is null for Ada.
        ASSERT_NE(g->type, nullptr);
        EXPECT_EQ(g->type->tag, TAG_fund_type);
        EXPECT_EQ(g->type->fund_type, 20);
        if (c.void_name == nullptr)
            EXPECT_EQ(g->type->name, nullptr);
        else
            EXPECT_STREQ(g->type->name, c.void_name);
        // A supplied type has no entry in the file, so its ID is made from the unit's
        // pseudo_id_base and not from an offset.
        EXPECT_EQ(g->type->id, ~g->unit->pseudo_id_base);
        EXPECT_EQ(get_dwarf_parent(g), r.cache->sections[info->index].units);
        EXPECT_EQ(get_dwarf_parent(r.cache->sections[info->index].units), nullptr);
        // An ID between entries names no object.
        EXPECT_EQ(find_object(info, info->address + fn_offset + 1), nullptr);
    }
}

TEST(DwarfCache, TypeUnitsWithOneSignatureAreRefused) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes a;
    abbrev(a, 1, 0x41, true, {});
    abbrev(a, 2, 0x13, false, {{0x03, 0x08}});
    abbrev(a, 3, 0x11, true, {});
    // Form 0x20 is ref_sig8: the variable names its type by the 8-byte signature of a type unit,
    // not by an offset.
    abbrev(a, 4, 0x34, false, {{0x03, 0x08}, {0x49, 0x20}});
    a.uleb(0);
    d.abbrev = a.b;
    auto type_unit = [](uint64_t sig, const char* name) {
        Bytes body;
        body.uleb(1).uleb(2).str(name).u8(0);
        Bytes u;
        // A type unit's header adds the signature and the offset of the type to the usual 11
        // bytes, 23 in all. The one-byte unit entry is at 23, so the structure it describes is at
        // 24. The length leaves out its own four bytes.
        u.u32(2 + 4 + 1 + 8 + 4 + body.size()).u16(4).u32(0).u8(8).u64(sig).u32(24).raw(body.b);
        return u.b;
    };
    d.types = type_unit(0x1234, "first") + type_unit(0x1234, "second") + type_unit(0x99, "other");
    Bytes b;
    b.uleb(3).uleb(4).str("x").u64(0x1234).uleb(4).str("y").u64(0x99).u8(0);
    d.info = unit(b.b);
    Build r = build_image(dir, "types", d);
    ASSERT_EQ(r.error, "");
    ElfSection* types = section_named(r.file, ".debug_types");
    DwarfSectionObjects* so = r.cache->sections + types->index;
    // The first unit with a signature keeps it and the second is refused; the third, with another
    // signature, shows that reading goes on after the refusal.
    ASSERT_EQ(so->bad_unit_cnt, 1u);
    EXPECT_TRUE(has(so->bad_units[0].error->format, "Invalid .debug_types section"));
    EXPECT_EQ(so->unit_cnt, 2u);
    ElfSection* info = section_named(r.file, ".debug_info");
    DwarfObject* x = r.cache->sections[info->index].units->children;
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->type, nullptr);
    EXPECT_STREQ(x->type->name, "first");
    ASSERT_NE(x->sibling, nullptr);
    EXPECT_STREQ(x->sibling->type->name, "other");
}

TEST(DwarfCache, SpecificationsAndAbstractOriginsResolve) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes a;
    abbrev(a, 1, 0x11, true, {{0x13, 0x0b}});
    abbrev(a, 2, 0x13, true, {{0x03, 0x08}});
    abbrev(a, 3, 0x2e, false, {{0x03, 0x08}, {0x3c, 0x19}, {0x3f, 0x19}}); // declaration
    abbrev(a, 4, 0x2e, false, {{0x47, 0x13}, {0x11, 0x01}});               // definition
    abbrev(a, 5, 0x2e, false, {{0x31, 0x13}});                             // concrete instance
    a.uleb(0);
    d.abbrev = a.b;
    Bytes b;
    // Every entry's offset is noted just before it is written: S at 13, its member m at 16, the
    // definition at 20 and the instance at 33. As this is the section's only unit, these offsets
    // within the unit are also the object IDs.
    b.uleb(1).u8(4);
    uint32_t s_at = static_cast<uint32_t>(11 + b.size());
    b.uleb(2).str("S");
    uint32_t decl_at = static_cast<uint32_t>(11 + b.size());
    b.uleb(3).str("m").u8(0);
    uint32_t def_at = static_cast<uint32_t>(11 + b.size());
    b.uleb(4).u32(decl_at).u64(0x2000);
    uint32_t inst_at = static_cast<uint32_t>(11 + b.size());
    b.uleb(5).u32(def_at).u8(0);
    d.info = unit(b.b);
    Build r = build_image(dir, "refs", d);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.bad.empty()) << r.bad[0];
    ElfSection* info = section_named(r.file, ".debug_info");
    DwarfObject* s = find_object(info, s_at);
    DwarfObject* decl = find_object(info, decl_at);
    DwarfObject* def = find_object(info, def_at);
    DwarfObject* inst = find_object(info, inst_at);
    ASSERT_TRUE(s && decl && def && inst);
    EXPECT_STREQ(def->name, "m");
    // References are also linked backwards: the object referred to points at the one that
    // completes it, here declaration to definition, and further down definition to instance.
    EXPECT_EQ(decl->definition, def);
    EXPECT_EQ(def->flags & OBJ_DECLARATION, 0u); // it has a low PC
    EXPECT_NE(def->flags & OBJ_SPECIFICATION, 0u);
    // The definition has no external attribute of its own; it takes the flag from the declaration,
    // as it takes the name.
    EXPECT_NE(def->flags & OBJ_EXTERNAL, 0u);
    EXPECT_NE(s->flags & OBJ_EXTERNAL, 0u); // the enclosing structure of an external member
    EXPECT_EQ(def->flags & OBJ_REFS_PENDING, 0u);
    // The instance waits for the definition to be complete, then takes its name.
    EXPECT_STREQ(inst->name, "m");
    EXPECT_EQ(def->definition, inst);
    EXPECT_EQ(inst->flags & OBJ_REFS_PENDING, 0u);
}

// Each pass over the pending references completes one link of a chain of
// specifications; the tenth link stays pending.
TEST(DwarfCache, SpecificationChainsResolveOneLinkPerPass) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes a;
    abbrev(a, 1, 0x11, true, {});
    abbrev(a, 2, 0x2e, false, {{0x47, 0x13}});
    abbrev(a, 3, 0x2e, false, {{0x03, 0x08}});
    a.uleb(0);
    d.abbrev = a.b;
    Bytes b;
    b.uleb(1);
    std::vector<uint32_t> at;
    for (int i = 0; i < 10; i++) {
        uint32_t here = static_cast<uint32_t>(11 + b.size());
        at.push_back(here);
        b.uleb(2);
        // Each link takes 5 bytes, one for the code and four for the reference, so it points at
        // the entry right after it. The first is at 12, the tenth at 57 and the named entry at 62.
        b.u32(here + 5); // the next entry
    }
    at.push_back(static_cast<uint32_t>(11 + b.size()));
    b.uleb(3).str("last").u8(0);
    d.info = unit(b.b);
    Build r = build_image(dir, "chain", d);
    ASSERT_EQ(r.error, "");
    // A reference still pending at the end is no error: the unit counts as read.
    ASSERT_TRUE(r.bad.empty()) << r.bad[0];
    ElfSection* info = section_named(r.file, ".debug_info");
    for (int i = 0; i < 11; i++) {
        SCOPED_TRACE(i);
        DwarfObject* o = find_object(info, at[i]);
        ASSERT_NE(o, nullptr);
        // Names travel from the end towards the front: the first pass completes at[9], the ninth
        // at[1], and at[0] is left without a name and with its flag set.
        if (i == 0) {
            EXPECT_EQ(o->name, nullptr);
            EXPECT_NE(o->flags & OBJ_REFS_PENDING, 0u);
        } else {
            EXPECT_STREQ(o->name, "last");
            EXPECT_EQ(o->flags & OBJ_REFS_PENDING, 0u);
        }
    }
}

// A section of many broken units: each is given up on its own, and the
// unit after them is read (giving up a unit once walked the whole object
// hash, and looking up the units given up was a scan: quadratic in all).
TEST(DwarfCache, ManyBrokenUnitsAreGivenUpOneByOne) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    const size_t kBroken = 1 << 18; // units of a zero length field: 4 bytes each
    // A zero length puts the next unit 4 bytes further on, so the 262144 broken units fill exactly
    // 1 MiB and the last good unit starts where they end.
    d.info = good_unit() + std::string(4 * kBroken, '\0') + good_unit();
    Build r = build_image(dir, "broken", d);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.units, 2u);
    ASSERT_EQ(r.bad.size(), kBroken);
    EXPECT_TRUE(has(r.bad.front(), "unit length")) << r.bad.front();
    ElfSection* info = section_named(r.file, ".debug_info");
    // Start of the last unit plus its 11 header bytes, which is the ID of its unit entry.
    DwarfObject* last = find_object(info, info->size - good_unit().size() + 11);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->tag, 0x11);
}

TEST(DwarfCache, NamesFromTheStringTableAreKeptUnlessEmpty) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d; // .debug_str: "", "hello", ""
    Bytes b = cu_entry();
    std::vector<uint32_t> at;
    // Enough entries that the emptiness checks of some names are made while
    // later entries are read, and of the last ones when the unit ends.
    const int kRounds = 12;
    for (int round = 0; round < kRounds; round++) {
        // In "\0hello\0" offset 1 gives "hello", 0 the empty string, 6 the zero that ends "hello",
        // so empty too, and 3 the tail "llo". The order must match that of the expected names
        // below.
        for (uint32_t offset : {1u, 0u, 6u, 3u}) {
            at.push_back(static_cast<uint32_t>(11 + b.size()));
            b.uleb(5).u32(offset);
        }
    }
    b.u8(0);
    d.info = unit(b.b);
    Build r = build_image(dir, "names", d);
    ASSERT_EQ(r.error, "");
    ElfSection* info = section_named(r.file, ".debug_info");
    const char* want[] = {"hello", nullptr, nullptr, "llo"};
    // 12 rounds of 4 entries make 48; the remainder by 4 picks the expected name. An empty name
    // has to come out as a null pointer, not as "".
    for (size_t i = 0; i < at.size(); i++) {
        SCOPED_TRACE(i);
        DwarfObject* o = find_object(info, at[i]);
        ASSERT_NE(o, nullptr);
        if (want[i % 4] == nullptr)
            EXPECT_EQ(o->name, nullptr);
        else
            EXPECT_STREQ(o->name, want[i % 4]);
    }
}

TEST(DwarfCache, LazyBuildEqualsEagerOne) {
    test_ini_framework();
    elf_test::TempDir dir;
    // Two copies under different names give two files with separate caches, while equal bytes give
    // every entry the same ID in both.
    elf_test::copy_file(fixture("big"), dir / "lazy");
    elf_test::copy_file(fixture("big"), dir / "eager");
    ElfFile* lazy = elf_open((dir / "lazy").c_str());
    ElfFile* eager = elf_open((dir / "eager").c_str());
    ASSERT_TRUE(lazy && eager);
    ElfSection* info = section_named(lazy, ".debug_info");
    // Makes sure the fixture is a large one, at least 262144 bytes of entries, before the test
    // relies on children being deferred.
    ASSERT_GE(info->size, 0x40000u);
    // A locked file (as a DWZ file is) reads every entry at once.
    eager->lock_count++;
    DwarfCache* lc = nullptr;
    DwarfCache* ec = nullptr;
    ASSERT_EQ(trap_run([&] { lc = get_dwarf_cache(lazy); }), 0);
    ASSERT_EQ(trap_run([&] { ec = get_dwarf_cache(eager); }), 0);
    eager->lock_count--;
    EXPECT_EQ(lc->lazy_children, 1);
    EXPECT_EQ(ec->lazy_children, 0);

    // Some function waits for its children; the eager build knows them.
    DwarfObject* deferred = nullptr;
    // The fields are read directly, since get_dwarf_children would load what the search wants to
    // find unloaded. The eager twin must have children, otherwise a function with nothing to load
    // could be picked and the checks below would prove nothing.
    for (DwarfObject* u = lc->sections[info->index].units; u != nullptr && deferred == nullptr; u = u->sibling) {
        for (DwarfObject* o = u->children; o != nullptr; o = o->sibling) {
            if (o->tag == 0x2e && !(o->flags & OBJ_CHILDREN_LOADED)) {
                DwarfObject* twin = find_object(section_named(eager, ".debug_info"), o->id);
                if (twin != nullptr && twin->children != nullptr) {
                    deferred = o;
                    break;
                }
            }
        }
    }
    ASSERT_NE(deferred, nullptr);
    ElfSection* einfo = section_named(eager, ".debug_info");
    DwarfObject* child = find_object(einfo, deferred->id)->children;
    // Found on demand, with its parent; only that entry is read.
    DwarfObject* found = find_object(info, child->id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tag, child->tag);
    EXPECT_EQ(get_dwarf_parent(found), deferred);
    // Looking up one child must not mark the whole list as loaded, or a later walk would miss its
    // siblings.
    EXPECT_EQ(deferred->flags & OBJ_CHILDREN_LOADED, 0u);
    // Between two entries there is nothing to read.
    if (find_object(einfo, child->id + 1) == nullptr) {
        EXPECT_EQ(find_object(info, child->id + 1), nullptr);
    }

    // Whole trees: the same objects with the same fields.
    std::function<void(DwarfObject*, std::string&)> walk = [&](DwarfObject* o, std::string& out) {
        char buf[512];
        snprintf(buf, sizeof buf, "%llx %x %x %s t%llx p%llx d%llx %llx %llx\n", static_cast<unsigned long long>(o->id),
                 o->tag, o->flags & ~OBJ_CHILDREN_LOADED, o->name ? o->name : "-",
                 static_cast<unsigned long long>(o->type ? o->type->id : 0),
                 static_cast<unsigned long long>(o->parent ? o->parent->id : 0),
                 static_cast<unsigned long long>(o->definition ? o->definition->id : 0),
                 static_cast<unsigned long long>(o->low_pc), static_cast<unsigned long long>(o->high_pc));
        out += buf;
        for (DwarfObject* c = get_dwarf_children(o); c != nullptr; c = c->sibling) walk(c, out);
    };
    // Links to entries read later (definitions) appear once those are read:
    // read every deferred subtree first, then compare.
    std::string a, b;
    // Walking loads entries and may trap, so all the walks run under trap_run. The text of the
    // first walk is thrown away, as its lines may lack links that later loads add.
    ASSERT_EQ(trap_run([&] {
                  for (DwarfObject* u = lc->sections[info->index].units; u != nullptr; u = u->sibling) walk(u, a);
                  a.clear();
                  for (DwarfObject* u = lc->sections[info->index].units; u != nullptr; u = u->sibling) walk(u, a);
                  for (DwarfObject* u = ec->sections[einfo->index].units; u != nullptr; u = u->sibling) walk(u, b);
              }),
              0);
    // Two empty or very short dumps would compare equal; this makes sure that real trees were
    // walked.
    EXPECT_GT(a.size(), 100000u);
    if (a != b) {
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
        // Goes back to the last newline at or before the first difference, so that the report
        // starts with a full line.
        size_t from = a.rfind('\n', i);
        from = from == std::string::npos ? 0 : from + 1;
        ADD_FAILURE() << "lazy and eager trees differ:\n"
                      << a.substr(from, 300) << "\n--- eager:\n"
                      << b.substr(from, 300);
    }
}

TEST(DwarfCache, UnreadableFormsGiveErrorsAndNoCrash) {
    test_ini_framework();
    struct Case {
        const char* what;
        std::string path;
        const char* file_error; // whole-file error, or null
        unsigned units;         // readable units
        unsigned bad;           // units refused
        const char* unit_error; // text of the refused units
    };
    const Case cases[] = {
        {"DWARF 5", fixture("prog_v5"), nullptr, 0, 1, "Unsupported DWARF version 5"},
        {"DWARF 5 unit among DWARF 4 ones", fixture("mixed"), nullptr, 2, 1, "Unsupported DWARF version 5"},
        {"split DWARF skeleton", fixture("prog_split"), nullptr, 0, 1,
         "Unsupported split DWARF unit: its entries are in prog_split-prog.dwo"},
        {"split DWARF object", fixture("prog_split-prog.dwo"), nullptr, 0, 0, nullptr},
        {"compressed sections", fixture("prog_gz"), "compressed debug sections are not supported", 0, 0, nullptr},
        {"DWZ file missing", elf_fixture("dwz/sys/dwz_d"), nullptr, 0, 1, "Cannot open DWZ file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build r = build_file(c.path);
        if (c.file_error != nullptr) {
            EXPECT_TRUE(has(r.error, c.file_error)) << r.error;
            continue;
        }
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.units, c.units);
        // Has to be an ASSERT and come before the loop: cases without refused units have a null
        // unit_error, which must not reach has().
        ASSERT_EQ(r.bad.size(), c.bad);
        for (const std::string& e : r.bad) EXPECT_TRUE(has(e, c.unit_error)) << e;
    }
    // The readable units of the mixed program are whole.
    Build r = build_file(fixture("mixed"));
    std::vector<Entry> ours = dump_cache(r.file);
    bool found = false;
    for (const Entry& e : ours) {
        // The dump shows string values with their quotes, so the name searched for includes them.
        for (const Attr& a : e.attrs) found = found || (a.name == "DW_AT_name" && a.value == "\"unit_c_get\"");
    }
    EXPECT_TRUE(found);
    // The split skeleton is refused, not taken as a unit without entries.
    Build s = build_file(fixture("prog_split"));
    ElfSection* info = section_named(s.file, ".debug_info");
    EXPECT_EQ(s.cache->sections[info->index].units, nullptr);
}

// Every prefix of a real program's ".debug_info" and ".debug_abbrev": no
// crash, no sanitizer report, and a unit is either read or refused.
TEST(DwarfCache, TruncationSweep) {
    test_ini_framework();
    elf_test::TempDir dir;
    ElfFile* prog = elf_open(fixture("prog_v4").c_str());
    ASSERT_NE(prog, nullptr);
    // Copies the section out of the loaded file, since the sweep changes its own strings and
    // builds new files from them.
    auto contents = [&](const char* name) {
        ElfSection* s = section_named(prog, name);
        EXPECT_EQ(elf_load(s), 0);
        return std::string(reinterpret_cast<const char*>(s->data), s->size);
    };
    DebugSections full;
    full.abbrev = contents(".debug_abbrev");
    full.info = contents(".debug_info");
    // The string table stays whole throughout, so that string references in the entries before a
    // cut still resolve.
    full.str = contents(".debug_str");
    int n = 0;
    for (const char* which : {".debug_info", ".debug_abbrev"}) {
        // A reference into full, so that assigning to part changes what build_image writes; the
        // untouched contents are kept in whole.
        std::string& part = strcmp(which, ".debug_info") == 0 ? full.info : full.abbrev;
        std::string whole = part;
        for (size_t len = 0; len < whole.size(); len++) {
            SCOPED_TRACE(std::string(which) + " cut at " + std::to_string(len));
            part = whole.substr(0, len);
            Build r = build_image(dir, "cut" + std::to_string(n++), full);
            // A cut abbreviation table may fail the whole file; then there is no cache to walk.
            // Otherwise the trees that were read must be walkable without an error.
            if (r.error.empty()) {
                std::vector<Entry> entries;
                EXPECT_EQ(trap_run([&] { entries = dump_cache(r.file); }), 0);
                // A cut in .debug_info must leave exactly one refused unit, the one the cut falls
                // in, even when less than its length field is left. A cut at 0 leaves an empty
                // section, with no unit to refuse.
                if (strcmp(which, ".debug_info") == 0 && len != 0) {
                    EXPECT_EQ(r.bad.size(), 1u);
                }
            }
        }
        // Restores the section before the other one is cut, so that only one is damaged at a time.
        part = whole;
    }
}

} // namespace
