// Unit address ranges: the tables of the fixtures against readelf's
// ".debug_aranges" dump, address-to-unit lookups against llvm-dwarfdump
// --lookup, and the adding, merging and lookup rules on hand-made tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_ranges.h"
#include "tests/dwarf/dwarf_build.h"
#include "tests/dwarf/dwarf_test_util.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

// One row of a range table in a form that readelf's text, a live cache and hand-written
// expectations can all be turned into. The unit is held as a header offset instead of a pointer,
// so rows from different sources compare by value.
struct Range {
    uint64_t addr, size, unit; // unit: offset of its header in ".debug_info"
    bool operator==(const Range& o) const { return addr == o.addr && size == o.size && unit == o.unit; }
};

std::string show(const Range& r) {
    // The longest text is 65 characters, three numbers of 18 ("0x" and 16 digits) plus 11 of
    // punctuation and words, so 96 bytes always hold it.
    char buf[96];
    snprintf(buf, sizeof buf, "[%#" PRIx64 ", +%#" PRIx64 ") unit %#" PRIx64, r.addr, r.size, r.unit);
    return buf;
}

// readelf's sets, merged as the table merges ranges of one unit.
std::vector<Range> readelf_ranges(const std::string& path) {
    std::vector<Range> out;
    std::istringstream in(run("readelf --debug-dump=aranges '" + path + "' 2>/dev/null"));
    std::string line;
    uint64_t unit = 0;
    while (std::getline(in, line)) {
        size_t at = line.find("Offset into .debug_info:");
        if (at != std::string::npos) {
            // The searched text is 24 characters long, so parsing starts right after its colon.
            // The unit offset then holds for each row that follows, until the next set header
            // replaces it.
            unit = strtoull(line.c_str() + at + 24, nullptr, 16);
            continue;
        }
        std::istringstream f(line);
        std::string a, s;
        // Only rows that begin with two 16-character fields are taken as address and length.
        // Column titles and the other header lines fail this test.
        if (!(f >> a >> s) || a.size() != 16 || s.size() != 16)
            continue;
        Range r = {strtoull(a.c_str(), nullptr, 16), strtoull(s.c_str(), nullptr, 16), unit};
        // Zero lengths are dropped because the table takes no empty ranges either; this also
        // removes the (0, 0) row that ends a set.
        if (r.size != 0)
            out.push_back(r);
    }
    // The merge below looks only at the last merged row, so the rows must be in address order
    // first. Equal addresses are ordered by unit offset, which gives ranges shared by several
    // units one fixed order to compare against.
    std::stable_sort(out.begin(), out.end(), [](const Range& x, const Range& y) {
        return x.addr != y.addr ? x.addr < y.addr : x.unit < y.unit;
    });
    std::vector<Range> merged;
    for (const Range& r : out) {
        // With >= touching ranges join as well: 0x1000 +0x10 and 0x1010 +0x10 give 0x1000 +0x20. A
        // row of another unit in between becomes the last one and stops the join.
        if (!merged.empty() && merged.back().unit == r.unit && merged.back().addr + merged.back().size >= r.addr) {
            Range& m = merged.back();
            // The later of the two ends wins, so a range that lies inside the previous one cannot
            // shorten it: 0x1000 +0x40 followed by 0x1010 +0x10 stays +0x40.
            m.size = std::max(m.addr + m.size, r.addr + r.size) - m.addr;
            continue;
        }
        merged.push_back(r);
    }
    return merged;
}

// Opens the file and builds its cache under trap_run, so a raised error shows up as a nonzero
// result. The checks are EXPECT because gtest's ASSERT macros need a void function; callers must
// therefore test the result for null themselves.
DwarfCache* open_cache(const std::string& path) {
    ElfFile* file = elf_open(path.c_str());
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr)
        return nullptr;
    DwarfCache* cache = nullptr;
    EXPECT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0) << errno_to_str(errno);
    return cache;
}

TEST(DwarfRanges, TablesEqualReadelf) {
    test_ini_framework();
    for (const char* name : {"prog_v2", "prog_v3", "prog_v4", "prog_v4_64", "types", "types_tu", "big", "points"}) {
        SCOPED_TRACE(name);
        DwarfCache* cache = open_cache(fixture(name));
        ASSERT_NE(cache, nullptr);
        std::vector<Range> want = readelf_ranges(fixture(name));
        // readelf's error output is discarded, so a failed run would look like a file without
        // ranges. This stops the test before two empty tables could compare equal.
        ASSERT_FALSE(want.empty());
        std::vector<Range> got;
        // The largest size is worked out again from the finished entries, so the cached value has
        // to describe the merged ranges and not the ones that were first added.
        uint64_t max = 0;
        for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) {
            const UnitAddressRange& r = cache->addr_ranges[i];
            got.push_back({r.addr, r.size, r.unit->desc.unit_offset});
            max = std::max(max, r.size);
        }
        EXPECT_EQ(cache->addr_ranges_max_size, max);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << show(got[i]) << " vs " << show(want[i]);
    }
}

// llvm-dwarfdump's unit for each address ("" for none), looked up in parallel.
std::map<uint64_t, std::string> llvm_lookups(const std::string& path, const std::vector<uint64_t>& addrs) {
    std::string list;
    for (uint64_t a : addrs) {
        char buf[32];
        snprintf(buf, sizeof buf, "%#" PRIx64 "\n", a);
        list += buf;
    }
    // A name of this run's own: suites of other builds may run at the same time.
    std::string tmp = testing::TempDir() + "vyr-lookups-XXXXXX";
    // mkstemp writes the chosen name over the X characters of tmp, so tmp is the real path from
    // here on, for the shell redirect and for unlink.
    int fd = mkstemp(tmp.data());
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    EXPECT_EQ(write(fd, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    close(fd);
    // Up to eight shells run at once and finish in any order, so each prints its address together
    // with the answer on one line that starts with "@ ". The second line of the tool's output is
    // the one kept, as it names the compile unit.
    std::string out = run("xargs -P8 -I{} sh -c 'echo \"@ {} $(llvm-dwarfdump-14 --lookup={} \"" + path +
                          "\" | sed -n 2p)\"' < " + tmp);
    unlink(tmp.c_str());
    std::map<uint64_t, std::string> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (!starts_with(line, "@ "))
            continue;
        char* end = nullptr;
        uint64_t a = strtoull(line.c_str() + 2, &end, 16);
        // strtoull stops at the blank after the address, so rest begins with that blank. Skipping
        // it and taking 10 characters yields the unit offset as "0x" and eight digits, the same
        // form the caller prints.
        std::string rest = end;
        size_t c = rest.find("Compile Unit");
        r[a] = c == std::string::npos ? "" : rest.substr(1, 10);
    }
    return r;
}

TEST(DwarfRanges, LookupsEqualLlvmDwarfdump) {
    test_ini_framework();
    struct Case {
        const char* name;
        unsigned count;
    };
    const Case cases[] = {{"types", 300}, {"types_tu", 200}, {"points", 250}, {"big", 250}};
    // The fixed seed gives the same addresses in every run. The generator is shared by the cases,
    // so changing one count also changes the addresses of the cases after it.
    std::mt19937_64 rng(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DwarfCache* cache = open_cache(fixture(c.name));
        ASSERT_NE(cache, nullptr);
        ASSERT_GT(cache->addr_ranges_cnt, 0u);
        // The table is sorted by address, so entry 0 has the lowest start. The margin of 0x40 on
        // both sides makes some probes fall outside all ranges, where both tools should find
        // nothing.
        uint64_t lo = cache->addr_ranges[0].addr - 0x40;
        uint64_t hi = 0;
        // Every entry is examined because the last one need not end last: a long earlier range can
        // reach beyond it.
        for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++)
            hi = std::max(hi, cache->addr_ranges[i].addr + cache->addr_ranges[i].size + 0x40);
        std::vector<uint64_t> addrs;
        for (unsigned i = 0; i < c.count; i++) addrs.push_back(lo + rng() % (hi - lo));
        std::map<uint64_t, std::string> want = llvm_lookups(fixture(c.name), addrs);
        // The map holds one answer per distinct address, so random repeats are counted once. A
        // lookup whose output got lost makes the sizes differ here.
        ASSERT_EQ(want.size(), std::set<uint64_t>(addrs.begin(), addrs.end()).size());
        for (uint64_t a : addrs) {
            UnitAddressRange* r = find_comp_unit_addr_range(cache, nullptr, a, a);
            // The text stays empty when no unit is found, which equals the empty string
            // llvm_lookups stores for such an address.
            char got[16] = "";
            if (r != nullptr)
                snprintf(got, sizeof got, "0x%08" PRIx64, r->unit->desc.unit_offset);
            EXPECT_EQ(got, want[a]) << std::hex << a;
        }
    }
}

// An image of one unit with the sections given.
std::string unit_image(const std::string& abbrevs, const std::string& info,
                       std::vector<std::pair<const char*, std::string>> more) {
    elf_test::ElfImage img;
    img.sections.push_back(elf_test::text_section());
    auto add = [&](const char* name, const std::string& data) {
        elf_test::BuildSection sec;
        sec.name = name;
        sec.data = data;
        img.sections.push_back(sec);
    };
    add(".debug_abbrev", abbrevs);
    add(".debug_info", info);
    for (auto& m : more) add(m.first, m.second);
    return img.build();
}

// Copies the entries in table order and replaces each unit pointer by its header offset, so
// expected tables can be written before any cache exists.
std::vector<Range> table_of(DwarfCache* cache) {
    std::vector<Range> v;
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++)
        v.push_back(
            {cache->addr_ranges[i].addr, cache->addr_ranges[i].size, cache->addr_ranges[i].unit->desc.unit_offset});
    return v;
}

TEST(DwarfRanges, SourcesOfRanges) {
    test_ini_framework();
    // .debug_aranges: a (0, 0) pair inside the set is skipped, a zero length
    // adds nothing, the final (0, 0) ends the set.
    Bytes ar;
    Bytes set;
    // The length field of 4 bytes, these 8 bytes of header and 4 of padding make 16, a multiple of
    // the 16-byte address and length pairs that follow. The first u32 names the unit at offset 0.
    set.u16(2).u32(0).u8(8).u8(0).u32(0); // header, padded to 16 bytes
    // The pair at 0x7000 comes after a (0, 0) pair, so it reaches the table only if the reader
    // goes on to the end given by the set's length.
    set.u64(0x5000).u64(0x10).u64(0).u64(0).u64(0x6000).u64(0).u64(0x7000).u64(0x20).u64(0).u64(0);
    ar.u32(static_cast<uint32_t>(set.size())).raw(set.b);
    // A unit with a low PC, a line program and no high PC.
    Bytes abbrevs;
    abbrev(abbrevs, 1, 0x11, false, {{0x03, 0x08}, {0x11, 0x01}, {0x10, 0x17}});
    abbrevs.uleb(0);
    Bytes cu;
    // The values must follow the order of the abbreviation above: name, low PC, then the offset of
    // the line program in .debug_line.
    cu.uleb(1).str("lines.c").u64(0x2000).u32(0);
    Bytes lp; // header: one file, standard opcode lengths of base 13
    Bytes hdr;
    hdr.u8(1).u8(1).u8(1).u8(static_cast<uint8_t>(-5)).u8(14).u8(13);
    // An opcode base of 13 means opcodes 1 to 12 have a length entry, hence twelve bytes.
    for (int i = 1; i < 13; i++) hdr.u8(0);
    hdr.u8(0).str("lines.c").u8(0).u8(0).u8(0).u8(0);
    Bytes prog;
    // The rows are at 0x2000 and 0x2010, and the sequence ends at 0x2020, which gives the expected
    // range 0x2000 +0x20. The 9 counts the opcode byte and the 8 address bytes.
    prog.u8(0).u8(9).u8(2).u64(0x2000).u8(1); // set_address, copy
    prog.u8(2).u8(0x10).u8(3).u8(1).u8(1);    // advance_pc, advance_line, copy
    prog.u8(2).u8(0x10).u8(0).u8(1).u8(1);    // advance_pc, end_sequence
    Bytes body;
    // The header size counts the bytes after its own field, so it must be exactly hdr's size for
    // the program to start at prog.
    body.u16(4).u32(static_cast<uint32_t>(hdr.size())).raw(hdr.b).raw(prog.b);
    lp.u32(static_cast<uint32_t>(body.size())).raw(body.b);

    // Two units of the same code, as units of one inline function are;
    // .debug_aranges lists the first unit's range again and one more range
    // of it, and nothing of the second unit.
    std::string first = unit(cu_entry().b);
    // The second unit's header starts where the first unit ends, so the expected table names it by
    // first.size().
    std::string twice = first + unit(cu_entry().b);
    Bytes ar2;
    {
        Bytes s2;
        s2.u16(2).u32(0).u8(8).u8(0).u32(0);
        s2.u64(0x1000).u64(0x100).u64(0x3000).u64(0x8).u64(0).u64(0);
        ar2.u32(static_cast<uint32_t>(s2.size())).raw(s2.b);
    }

    struct Case {
        const char* what;
        std::string image;
        std::vector<Range> table;
        // Whether building the table should have loaded the line rows of the first unit.
        bool lines_read;
    };
    // Expected rows are in table order, by address and then by unit offset. In the last case the
    // six bytes of "broken" are too short for a line program header.
    const Case cases[] = {
        {"a range listed again is one entry of its unit, and stays one of each unit",
         unit_image(standard_abbrevs(), twice, {{".debug_aranges", ar2.b}}),
         {{0x1000, 0x100, 0}, {0x1000, 0x100, first.size()}, {0x3000, 0x8, 0}},
         false},
        {"aranges and the unit's own range",
         unit_image(standard_abbrevs(), unit(cu_entry().b), {{".debug_aranges", ar.b}}),
         {{0x1000, 0x100, 0}, {0x5000, 0x10, 0}, {0x7000, 0x20, 0}},
         false},
        {"a unit with a low PC only takes its line rows",
         unit_image(abbrevs.b, unit(cu.b), {{".debug_line", lp.b}}),
         {{0x2000, 0x20, 0}},
         true},
        {"a unit with a high PC does not read its line program",
         unit_image(standard_abbrevs(), unit(cu_entry().b), {{".debug_line", "broken"}}),
         {{0x1000, 0x100, 0}},
         false},
    };
    elf_test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / ("r" + std::to_string(n++));
        elf_test::write_bytes(path, c.image);
        DwarfCache* cache = open_cache(path);
        ASSERT_NE(cache, nullptr);
        std::vector<Range> got = table_of(cache);
        ASSERT_GT(cache->all_unit_cnt, 0u);
        EXPECT_EQ(cache->all_units[0]->lines_loaded != 0, c.lines_read);
        ASSERT_EQ(got.size(), c.table.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], c.table[i]) << show(got[i]);
    }
}

// A cache of no sections whose table is filled by hand and then sorted and
// merged by the builder.
struct FakeTable {
    ElfFile file = {};
    ElfSection sections[3] = {};
    DwarfSectionObjects objects[3] = {};
    DwarfCache cache = {};
    DwarfObject obj[2] = {};
    CompUnit unit[2] = {};
    // Ties the embedded parts together with pointers into this same object, so a FakeTable must
    // stay where it was built: a copy would point into the old one and free its arrays a second
    // time.
    FakeTable() {
        file.sections = sections;
        file.section_count = 1; // the builder walks no section
        sections[1].file = sections[2].file = &file;
        sections[1].index = 1;
        sections[2].index = 2;
        sections[1].name = ".text";
        sections[2].name = ".init";
        cache.file = &file;
        cache.sections = objects;
        // add_addr_range is given no cache, only a section and a unit. These links connect both to
        // this cache; for a range without a section only the unit's link is left.
        file.dwarf_cache = &cache;
        for (int i = 0; i < 2; i++) {
            obj[i].id = 0x10 + i * 0x100;
            obj[i].unit = unit + i;
            unit[i].object = obj + i;
            unit[i].file = &file;
            // The units get offsets 0 and 0x100, the values by which the expected tables tell them
            // apart.
            unit[i].desc.unit_offset = i * 0x100;
        }
    }
    ~FakeTable() {
        loc_free(cache.addr_ranges);
        loc_free(cache.addr_ranges_reach);
    }
    // To be called after all ranges are added and before the table is read, since order, merging,
    // the largest size and the reach index are settled here.
    void build() { load_addr_ranges(&cache, nullptr); }
    std::vector<Range> table() const {
        std::vector<Range> v;
        for (uint32_t i = 0; i < cache.addr_ranges_cnt; i++)
            v.push_back(
                {cache.addr_ranges[i].addr, cache.addr_ranges[i].size, cache.addr_ranges[i].unit->desc.unit_offset});
        return v;
    }
};

TEST(DwarfRanges, AddingAndMerging) {
    test_ini_framework();
    struct Add {
        int unit;
        uint64_t addr, size;
    };
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::vector<Range> table;
        uint64_t max_size;
    };
    // From top - 0xf there are just 0x10 bytes left, so a size of 0x100 is cut to 0x10. Such a
    // range ends at 2^64, where address plus size wraps to 0; a merge comparing that plain sum
    // would miss the overlap with top - 0x7.
    const uint64_t top = ~static_cast<uint64_t>(0);
    const Case cases[] = {
        {"adjacent ranges of one unit merge", {{0, 0x1010, 0x10}, {0, 0x1000, 0x10}}, {{0x1000, 0x20, 0}}, 0x20},
        {"adjacent ranges of two units stay apart",
         {{0, 0x1000, 0x10}, {1, 0x1010, 0x10}},
         {{0x1000, 0x10, 0}, {0x1010, 0x10, 0x100}},
         0x10},
        {"overlapping ranges merge to the later end",
         {{0, 0x1000, 0x40}, {0, 0x1010, 0x10}},
         {{0x1000, 0x40, 0}},
         0x40},
        {"a zero size adds nothing", {{0, 0x1000, 0}}, {}, 0},
        {"a wrapping range ends at the top", {{0, top - 0xf, 0x100}}, {{top - 0xf, 0x10, 0}}, 0x10},
        {"a range at the top merges with a later one",
         {{0, top - 0xf, 0x10}, {0, top - 0x7, 0x4}},
         {{top - 0xf, 0x10, 0}},
         0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTable t;
        for (const Add& a : c.adds) add_addr_range(t.sections + 1, t.unit + a.unit, a.addr, a.size);
        t.build();
        std::vector<Range> got = t.table();
        ASSERT_EQ(got.size(), c.table.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], c.table[i]) << show(got[i]);
        // The size is that of the merged range: two adjacent ranges of 0x10 give 0x20.
        EXPECT_EQ(t.cache.addr_ranges_max_size, c.max_size);
    }
}

TEST(DwarfRanges, Lookup) {
    test_ini_framework();
    FakeTable t;
    // The ranges are added in address order and none of them merge, so the order of these calls is
    // also the index that the cases expect.
    add_addr_range(t.sections + 1, t.unit + 0, 0x1000, 0x100); // long range of unit 0
    add_addr_range(t.sections + 1, t.unit + 1, 0x1010, 0x10);
    add_addr_range(t.sections + 2, t.unit + 1, 0x2000, 0x10);
    add_addr_range(nullptr, t.unit + 1, 0x3000, 0x10);
    t.build();
    // This section shares neither file nor index with the table's .init, so only the name can make
    // the filter accept it.
    ElfFile other = {};
    ElfSection other_init = {};
    other_init.file = &other;
    other_init.index = 7;
    other_init.name = ".init";
    struct Case {
        const char* what;
        ElfSection* section;
        // Both bounds are inclusive: 0x0f00 to 0x1000 touches the range that starts at 0x1000,
        // while 0x0f00 to 0x0fff touches none.
        uint64_t low, high;
        int64_t want; // index in the table, -1 for none
    };
    // At 0x1050 the entry with the nearest start, 0x1010 +0x10, has already ended at 0x1020, yet
    // entry 0 runs to 0x1100. The lookup has to go back past the short range to find it.
    const Case cases[] = {
        {"the earliest of two that hold the address", nullptr, 0x1010, 0x1010, 0},
        {"inside a long range, past a short one after it", nullptr, 0x1050, 0x1050, 0},
        {"a span from a short range into a later one", nullptr, 0x1018, 0x2000, 0},
        {"a span that starts before a range", nullptr, 0x0f00, 0x1000, 0},
        {"nothing before the first range", nullptr, 0x0f00, 0x0fff, -1},
        {"the end is not part of a range", nullptr, 0x2010, 0x2010, -1},
        {"a range seen from far past a long one", nullptr, 0x2008, 0x2008, 2},
        {"section filter rejects another section", t.sections + 1, 0x2000, 0x2000, -1},
        {"section filter by name for another file", &other_init, 0x2000, 0x2000, 2},
        {"a range of no section matches any filter", t.sections + 1, 0x3004, 0x3004, 3},
        {"past the last range", nullptr, 0x4000, ~0ull, -1},
    };
    // With the index of how far ranges reach, and by the scan alone (a
    // table changed after it was built).
    ASSERT_NE(t.cache.addr_ranges_reach, nullptr);
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "scanned");
        // Only the count is changed. The array stays in place, so the destructor can still free it
        // after the scanning pass.
        t.cache.addr_ranges_reach_cnt = indexed ? t.cache.addr_ranges_cnt : 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            UnitAddressRange* r = find_comp_unit_addr_range(&t.cache, c.section, c.low, c.high);
            if (c.want < 0)
                EXPECT_EQ(r, nullptr);
            else
                EXPECT_EQ(r, t.cache.addr_ranges + c.want);
        }
    }
}

} // namespace
