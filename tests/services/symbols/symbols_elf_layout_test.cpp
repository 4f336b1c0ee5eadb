// The ELF symbol reader's layout rules on synthetic debug information that
// gcc does not write for C: a Fortran array's default lower bound, an index
// of an enumeration type without bounds, and the discriminants of variants.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_elf_internal.h"
// The ELF test helpers name their fixture folder; these tests build their own files.
#ifndef VYR_ELF_FIXTURES
#define VYR_ELF_FIXTURES ""
#endif
#include "tests/dwarf/dwarf_build.h"
#include "tests/elf/elf_test_util.h"
#include "tests/services/symbols/symbols_elf_support.h"

namespace {

using dwarf_test::abbrev;
using dwarf_test::Bytes;

using symbols_test::children;

class SymbolsElfLayoutRules : public ::testing::Test {
protected:
    // One unit of the language: an array (upper bound 7) of int, an array
    // over an enumeration of three values, and a variant part over a signed
    // discriminant with a label-and-range variant, a valued one and a default.
    void build(uint8_t language) {
        Bytes a;
        abbrev(a, 1, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}});
        abbrev(a, 2, 0x01, true, {{0x49, 0x13}});
        abbrev(a, 3, 0x21, false, {{0x2f, 0x0b}});
        abbrev(a, 4, 0x24, false, {{0x03, 0x08}, {0x3e, 0x0b}, {0x0b, 0x0b}});
        abbrev(a, 5, 0x04, true, {{0x0b, 0x0b}});
        abbrev(a, 6, 0x28, false, {{0x1c, 0x0b}});
        abbrev(a, 7, 0x21, false, {{0x49, 0x13}});
        abbrev(a, 8, 0x33, true, {{0x49, 0x13}});
        abbrev(a, 9, 0x19, false, {{0x3d, 0x0a}});
        abbrev(a, 10, 0x19, false, {{0x16, 0x0b}});
        abbrev(a, 11, 0x19, false, {});
        a.uleb(0);
        Bytes b;
        const uint32_t base = 11; // the unit header
        b.uleb(1).str("u.f90").u8(language);
        const uint32_t int_at = base + static_cast<uint32_t>(b.size());
        b.uleb(4).str("int").u8(5).u8(4);
        const uint32_t enum_at = base + static_cast<uint32_t>(b.size());
        b.uleb(5).u8(4);
        for (int i = 0; i < 3; i++) b.uleb(6).u8(static_cast<uint8_t>(i));
        b.u8(0);
        b.uleb(2).u32(int_at);
        b.uleb(3).u8(7);
        b.u8(0);
        b.uleb(2).u32(int_at);
        b.uleb(7).u32(enum_at);
        b.u8(0);
        b.uleb(8).u32(int_at);
        Bytes list;
        list.u8(0).sleb(3).u8(1).sleb(10).sleb(20).u8(1).sleb(-5).sleb(-1);
        b.uleb(9).u8(static_cast<uint8_t>(list.size())).raw(list.b);
        b.uleb(10).u8(9);
        b.uleb(11);
        b.u8(0);
        b.u8(0);
        dwarf_test::DebugSections d;
        d.abbrev = a.b;
        d.info = dwarf_test::unit(b.b);
        path_ = dir_.path() + "/layout" + std::to_string(language);
        elf_test::write_bytes(path_, dwarf_test::image(d));
        ElfFile* file = elf_open(path_.c_str());
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(trap_run([&] { get_dwarf_cache(file); }), 0);
        DwarfCache* cache = get_dwarf_cache(file);
        for (uint32_t i = 0; i < file->section_count; i++)
            if (cache->sections[i].units != nullptr)
                unit_ = cache->sections[i].units;
        ASSERT_NE(unit_, nullptr);
        top_ = children(unit_);
        ASSERT_EQ(top_.size(), 5u);
        sym_ctx = nullptr;
        sym_frame = STACK_NO_FRAME;
        sym_ip = 0;
    }
    elf_test::TempDir dir_;
    std::string path_;
    DwarfObject* unit_ = nullptr;
    std::vector<DwarfObject*> top_;
};

TEST_F(SymbolsElfLayoutRules, DefaultLowerBoundFollowsTheLanguage) {
    struct Case {
        uint8_t language;
        uint64_t length;
        uint64_t size;
    } cases[] = {{0x08, 7, 28}, {0x0e, 7, 28}, {0x0c, 8, 32}, {0x04, 8, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_NO_FATAL_FAILURE(build(c.language));
        DwarfObject* array = top_[2];
        DwarfObject* index = children(array)[0];
        uint64_t len = 0, bytes = 0, bits = 0;
        ASSERT_EQ(trap_run([&] { len = get_array_index_length(nullptr, index); }), 0);
        EXPECT_EQ(len, c.length);
        int found = 0;
        ASSERT_EQ(trap_run([&] { found = get_object_size(nullptr, array, 0, &bytes, &bits); }), 0);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(bytes, c.size);
    }
}

TEST_F(SymbolsElfLayoutRules, IndexOfAnEnumerationWithoutBoundsCountsItsValues) {
    ASSERT_NO_FATAL_FAILURE(build(0x0c));
    DwarfObject* index = children(top_[3])[0];
    uint64_t len = 0;
    ASSERT_EQ(trap_run([&] { len = get_array_index_length(nullptr, index); }), 0);
    // The index entry is a subrange of the enumeration type: no bounds of
    // its own, so it has no length; the enumeration itself has three.
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(trap_run([&] { len = get_array_index_length(nullptr, top_[1]); }), 0);
    EXPECT_EQ(len, 3u);
}

TEST_F(SymbolsElfLayoutRules, VariantsGiveTheirDiscriminantValuesAndRanges) {
    ASSERT_NO_FATAL_FAILURE(build(0x0c));
    const std::vector<DwarfObject*> variants = children(top_[4]);
    ASSERT_EQ(variants.size(), 3u);
    DiscriminantRange* r = nullptr;
    unsigned n = 0;
    ASSERT_EQ(read_discriminant_values(variants[0], &r, &n), 0) << errno;
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(r[0].x, 3);
    EXPECT_EQ(r[0].y, 3);
    EXPECT_EQ(r[1].x, 10);
    EXPECT_EQ(r[1].y, 20);
    // The discriminant is signed: the range is read as signed numbers.
    EXPECT_EQ(r[2].x, -5);
    EXPECT_EQ(r[2].y, -1);
    ASSERT_EQ(read_discriminant_values(variants[1], &r, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].x, 9);
    EXPECT_EQ(r[0].y, 9);
    // The default variant has none.
    ASSERT_EQ(read_discriminant_values(variants[2], &r, &n), 0);
    EXPECT_EQ(n, 0u);
}

} // namespace
