// Line-number programs: rows of every fixture against llvm-dwarfdump's
// after the reader's own rules (a line-1 row where a file starts, address
// order, repeated rows dropped), hand-made programs for the header and
// opcode errors, DWARF 1 tables and the file-name hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_lines.h"
#include "tests/dwarf/dwarf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

// Checks the line-number reader by turning both its result and the reference into lists of Row and
// comparing them in order. For compiled fixtures, llvm_tables() parses the tool's listing,
// expected_rows() puts it through the reader's rules, and unit_rows() copies what
// load_line_numbers() left in the unit. For hand-made input, program() wraps raw opcodes in a
// header and FakeUnit supplies just enough of a unit to load them. Errors raised while loading are
// caught by trap_run() and compared as text.
struct Row {
    uint64_t addr;
    uint32_t file, line;
    uint16_t column;
    uint8_t flags, isa, discriminator;
    bool operator==(const Row& o) const {
        return addr == o.addr && file == o.file && line == o.line && column == o.column && flags == o.flags &&
               isa == o.isa && discriminator == o.discriminator;
    }
};

std::string show(const Row& r) {
    char buf[128];
    snprintf(buf, sizeof buf, "%#" PRIx64 " f%u l%u c%u fl%#x isa%u d%u", r.addr, r.file, r.line, r.column, r.flags,
             r.isa, r.discriminator);
    return buf;
}

// The line tables llvm-dwarfdump prints, by offset in ".debug_line", with
// the number of files each names.
struct Table {
    uint32_t files = 0;
    std::vector<Row> rows;
};

// Tables are keyed by offset because a unit finds its program by line_offset. The pointer t stays
// valid while later headers add tables, since std::map does not move its nodes.
std::map<uint64_t, Table> llvm_tables(const std::string& path) {
    std::map<uint64_t, Table> out;
    std::istringstream in(run("llvm-dwarfdump-14 --debug-line '" + path + "' 2>/dev/null"));
    std::string line;
    Table* t = nullptr;
    while (std::getline(in, line)) {
        if (starts_with(line, "debug_line[")) {
            t = &out[strtoull(line.c_str() + 11, nullptr, 16)];
            continue;
        }
        if (t == nullptr)
            continue;
        if (starts_with(line, "file_names[")) {
            t->files++;
            continue;
        }
        if (!starts_with(line, "0x"))
            continue;
        std::istringstream f(line);
        Row r = {};
        std::string addr;
        unsigned ln, col, file, isa, disc;
        // Follows the column order of the listing, where line and column come before the file. The
        // small fields are read as unsigned first, because extracting into a uint8_t would take
        // one character and not a number.
        f >> addr >> ln >> col >> file >> isa >> disc;
        r.addr = strtoull(addr.c_str(), nullptr, 16);
        r.line = ln;
        r.column = static_cast<uint16_t>(col);
        r.file = file;
        r.isa = static_cast<uint8_t>(isa);
        r.discriminator = static_cast<uint8_t>(disc);
        std::string flag;
        while (f >> flag) {
            if (flag == "is_stmt")
                r.flags |= LINE_IS_STMT;
            else if (flag == "basic_block")
                r.flags |= LINE_BASIC_BLOCK;
            else if (flag == "prologue_end")
                r.flags |= LINE_PROLOGUE_END;
            else if (flag == "epilogue_begin")
                r.flags |= LINE_EPILOGUE_BEGIN;
            else if (flag == "end_sequence")
                r.flags |= LINE_END_SEQUENCE;
        }
        t->rows.push_back(r);
    }
    return out;
}

// The reader's rules applied to rows in program order.
std::vector<Row> expected_rows(const Table& t) {
    std::vector<Row> rows;
    std::vector<bool> seen(t.files + 1, false);
    // File numbers above the count must go before seen is indexed. seen lasts for the whole table
    // and not for one sequence, so a file gets its line-1 row once, at its first row in program
    // order, even when a later sequence lies at lower addresses.
    for (const Row& r : t.rows) {
        if (r.file > t.files)
            continue;
        if (!seen[r.file]) {
            seen[r.file] = true;
            rows.push_back({r.addr, r.file, 1, 0, 0, 0, 0});
        }
        rows.push_back(r);
    }
    // At one address an end of sequence goes first: where one sequence ends at 0x2000 and another
    // starts there, the end row must close the former and not the latter. Rows that still tie keep
    // their program order, as the sort is stable.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.addr != b.addr)
            return a.addr < b.addr;
        bool ae = a.flags & LINE_END_SEQUENCE, be = b.flags & LINE_END_SEQUENCE;
        if (ae != be)
            return ae;
        if (a.file != b.file)
            return a.file < b.file;
        if (a.line != b.line)
            return a.line < b.line;
        return a.column < b.column;
    });
    std::vector<Row> kept;
    for (const Row& r : rows) {
        // The address is left out of the comparison, so a run of equal rows shrinks to its lowest
        // address. This has to follow the sort, which decides which rows are neighbours.
        if (!kept.empty()) {
            const Row& k = kept.back();
            if (k.file == r.file && k.line == r.line && k.column == r.column && k.flags == r.flags && k.isa == r.isa &&
                k.discriminator == r.discriminator)
                continue;
        }
        kept.push_back(r);
    }
    return kept;
}

std::vector<Row> unit_rows(const CompUnit* u) {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < u->state_cnt; i++) {
        const LineState& s = u->states[i];
        rows.push_back({s.addr, s.file, s.line, s.column, s.flags, s.isa, s.discriminator});
    }
    return rows;
}

TEST(DwarfLines, RowsEqualLlvmDwarfdumpForEveryFixture) {
    test_ini_framework();
    for (const char* name :
         {"prog_v2", "prog_v3", "prog_v4", "prog_v4_64", "prog_v4.o", "types", "types_tu", "big", "points", "mixed"}) {
        SCOPED_TRACE(name);
        std::string path = fixture(name);
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        DwarfCache* cache = nullptr;
        ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0);
        std::map<uint64_t, Table> tables = llvm_tables(path);
        ASSERT_FALSE(tables.empty());
        unsigned checked = 0;
        for (uint32_t k = 0; k < cache->all_unit_cnt; k++) {
            CompUnit* u = cache->all_units[k];
            // Tag 0x11 is DW_TAG_compile_unit. Other units and those of version 5 on are passed
            // over, and checked makes sure that a fixture does not pass with nothing compared.
            if (u->object == nullptr || u->object->tag != 0x11 || u->desc.version >= 5)
                continue;
            auto t = tables.find(u->line_offset);
            ASSERT_NE(t, tables.end()) << u->line_offset;
            ASSERT_EQ(trap_run([&] { load_line_numbers(u); }), 0) << errno_to_str(errno);
            ASSERT_TRUE(u->lines_loaded);
            // One more than the listing names, because slot 0 holds the unit's own source and the
            // file numbers of the program start at 1.
            EXPECT_EQ(u->file_cnt, t->second.files + 1);
            std::vector<Row> want = expected_rows(t->second);
            std::vector<Row> got = unit_rows(u);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); i++)
                ASSERT_EQ(got[i], want[i]) << i << ": " << show(got[i]) << " vs " << show(want[i]);
            // The source order holds the same rows, each knowing its place.
            // Rows of equal source position keep their address order.
            for (uint32_t i = 0; i < u->state_cnt; i++) {
                ASSERT_EQ(u->text_index[u->states[i].text_pos], u->states + i);
                if (i > 0) {
                    // The comparator takes the addresses of two elements of text_index, in the
                    // manner of qsort, and not the states themselves.
                    int c = state_text_pos_comparator(u->text_index + i - 1, u->text_index + i);
                    ASSERT_LE(c, 0);
                    if (c == 0) {
                        ASSERT_LT(u->text_index[i - 1], u->text_index[i]);
                    }
                }
            }
            checked++;
        }
        EXPECT_GT(checked, 0u);
        // Every file of the loaded units is in the cache's file-name hash.
        ASSERT_NE(cache->file_hash, nullptr);
        for (uint32_t k = 0; k < cache->all_unit_cnt; k++) {
            CompUnit* u = cache->all_units[k];
            for (uint32_t i = 0; i < u->file_cnt; i++) {
                LineFile* f = u->files + i;
                // The chain is searched for this very LineFile and not for an equal name, since
                // several units can name the same file and each entry must be linked.
                LineFile* p = cache->file_hash[f->name_hash % cache->file_hash_size];
                while (p != nullptr && p != f) p = p->next_in_hash;
                EXPECT_EQ(p, f);
            }
        }
    }
}

// --- Hand-made programs ----------------------------------------------------

// A fake unit over a buffer that holds one line program.
struct FakeUnit {
    // The section points into this buffer, and the file, section, object and unit point at one
    // another. A FakeUnit therefore has to stay where it was built: a copy would still point into
    // the first one.
    std::vector<uint8_t> data;
    ElfFile file = {};
    ElfSection sections[2] = {};
    DwarfObject object = {};
    CompUnit unit = {};

    // version is that of the unit and not of the line program: the DWARF 1 test passes 1, while
    // the version 5 program is loaded under a version 4 unit, so its error comes from the
    // program's own header.
    explicit FakeUnit(std::vector<uint8_t> bytes, uint16_t version = 4) : data(std::move(bytes)) {
        file.sections = sections;
        file.section_count = 2;
        file.elf64 = 1;
        sections[1].file = &file;
        sections[1].index = 1;
        sections[1].name = ".debug_line";
        sections[1].data = data.data();
        sections[1].size = data.size();
        object.name = "unit.c";
        object.tag = 0x11;
        unit.object = &object;
        unit.file = &file;
        unit.desc.version = version;
        unit.desc.address_size = 8;
        unit.comp_dir = "/src";
        unit.line_section = sections + 1;
    }
    ~FakeUnit() {
        // The file names hang off the states, so they are freed before the array. comp_dir and the
        // object's name are literals and must not be freed.
        for (uint32_t i = 0; i < unit.state_cnt; i++) loc_free(unit.states[i].file_name);
        loc_free(unit.files);
        loc_free(unit.dirs);
        loc_free(unit.states);
        loc_free(unit.text_index);
    }
    std::string load() {
        int error = trap_run([&] { load_line_numbers(&unit); });
        return error == 0 ? "" : errno_to_str(error);
    }
};

void put4(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put2(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// A DWARF 2-4 program: header with one file "a.c", opcodes as given.
std::vector<uint8_t> program(const std::vector<uint8_t>& ops, uint16_t version = 4, uint8_t opcode_base = 13) {
    // h collects what the header length field counts, from the minimum instruction length to the
    // end of the file list, so it is built first and then measured. With the defaults it has 27
    // bytes, and the unit length is 2 + 4 + 27 = 33 plus the opcodes.
    std::vector<uint8_t> h;
    h.push_back(1); // minimum instruction length
    if (version >= 4)
        h.push_back(1); // maximum operations per instruction
    h.push_back(1);     // default_is_stmt
    h.push_back(static_cast<uint8_t>(-5));
    h.push_back(14);
    h.push_back(opcode_base);
    // One operand count for each opcode from 1 to opcode_base - 1. A base of 14 thus makes 13 a
    // standard opcode, although the DWARF 2 to 4 standards define none of that number.
    for (int i = 1; i < opcode_base; i++) h.push_back(0);
    h.push_back(0); // no include directories
    for (char c : std::string("a.c")) h.push_back(static_cast<uint8_t>(c));
    // The end of the name, then directory index, time and size as one-byte zeros. Directory 0 is
    // the compilation directory, which is why the tests expect "/src" for this file.
    h.insert(h.end(), {0, 0, 0, 0});
    h.push_back(0); // end of files
    std::vector<uint8_t> body;
    put2(body, version);
    put4(body, static_cast<uint32_t>(h.size()));
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), ops.begin(), ops.end());
    std::vector<uint8_t> out;
    put4(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> set_address(uint64_t a, uint8_t len = 9) {
    // len counts the sub-opcode 2 and the operand, so 9 means an 8-byte address. A larger len is
    // matched with zero bytes, so the operand is too long but the opcodes after it stay in step.
    std::vector<uint8_t> v = {0, len, 2};
    for (int i = 0; i < 8; i++) v.push_back(static_cast<uint8_t>(a >> (8 * i)));
    for (int i = 9; i < len; i++) v.push_back(0);
    return v;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

std::vector<uint8_t> truncated(std::vector<uint8_t> v, size_t n) {
    // The lengths in the header are not adjusted, so they promise n bytes more than the section
    // holds. n must not exceed the size, or the subtraction wraps.
    v.resize(v.size() - n);
    return v;
}

const std::vector<uint8_t> kEndSeq = {0, 1, 1};

TEST(DwarfLines, HandMadePrograms) {
    test_ini_framework();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
        std::vector<Row> rows;
    };
    // Opcode 1 is copy, 2 advance_pc, 3 advance_line and 4 set_file. In the first case the line
    // goes from 1 to 1 + 4 = 5, copy adds the row at 0x1000, and advance_pc puts the end row at
    // 0x1020. Its flags 0x11 are the statement bit 1 and the end bit 0x10. In the third case the
    // operand 0x80, 0x20 is ULEB128 for 0x1000, so the second sequence ends exactly where the
    // first one starts, at 0x2000.
    const Case cases[] = {
        {"first row of a file is preceded by its line 1",
         program(cat({set_address(0x1000), {3, 4, 1}, {2, 0x20}, kEndSeq})),
         "",
         {{0x1000, 1, 1, 0, 0, 0, 0}, {0x1000, 1, 5, 0, 1, 0, 0}, {0x1020, 1, 5, 0, 0x11, 0, 0}}},
        {"a repeated row is dropped, the first address kept",
         program(cat({set_address(0x1000), {3, 4, 1}, {2, 8, 1}, {2, 8}, kEndSeq})),
         "",
         {{0x1000, 1, 1, 0, 0, 0, 0}, {0x1000, 1, 5, 0, 1, 0, 0}, {0x1010, 1, 5, 0, 0x11, 0, 0}}},
        {"an end of sequence sorts before a new sequence at its address",
         program(cat(
             {set_address(0x2000), {3, 9, 1}, {2, 0x10}, kEndSeq, set_address(0x1000), {1}, {2, 0x80, 0x20}, kEndSeq})),
         "",
         {{0x1000, 1, 1, 0, 1, 0, 0},
          {0x2000, 1, 1, 0, 0x11, 0, 0},
          {0x2000, 1, 1, 0, 0, 0, 0},
          {0x2000, 1, 10, 0, 1, 0, 0},
          {0x2010, 1, 10, 0, 0x11, 0, 0}}},
        {"a sequence inside another's addresses is merged row by row",
         program(cat({set_address(0x1000),
                      {3, 4, 1},
                      {2, 0x40},
                      {3, 1, 1},
                      {2, 0x40},
                      kEndSeq,
                      set_address(0x1020),
                      {3, 19, 1},
                      {2, 0x10},
                      kEndSeq})),
         "",
         {{0x1000, 1, 1, 0, 0, 0, 0},
          {0x1000, 1, 5, 0, 1, 0, 0},
          {0x1020, 1, 20, 0, 1, 0, 0},
          {0x1030, 1, 20, 0, 0x11, 0, 0},
          {0x1040, 1, 6, 0, 1, 0, 0},
          {0x1080, 1, 6, 0, 0x11, 0, 0}}},
        {"version 5", program({}, 5), "Invalid line number info version", {}},
        {"unknown standard opcode", program({13}, 4, 14), "Invalid line info op code", {}},
        {"opcode 10 is special below a base of 10",
         program(cat({set_address(0x1000), {3, 9, 10}, {2, 4}, kEndSeq}), 4, 10),
         "",
         {{0x1000, 1, 1, 0, 0, 0, 0}, {0x1000, 1, 5, 0, 1, 0, 0}, {0x1004, 1, 5, 0, 0x11, 0, 0}}},
        {"set_address one byte too long",
         program(cat({set_address(0x1000, 10), kEndSeq})),
         "Invalid line info op size",
         {}},
        {"extended opcode of length 0", program({0, 0, 1}), "Invalid line info op size", {}},
        {"rows of a file that does not exist are dropped",
         program(cat({set_address(0x1000), {4, 7}, {1}, {4, 1}, {1}, {2, 2}, kEndSeq})),
         "",
         {{0x1000, 1, 1, 0, 0, 0, 0}, {0x1000, 1, 1, 0, 1, 0, 0}, {0x1002, 1, 1, 0, 0x11, 0, 0}}},
        {"program cut short", truncated(program({2}), 1), "End of file", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUnit f(c.bytes);
        std::string error = f.load();
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // A failed load must leave no partial result behind: no rows, no files, and the loaded
            // flag clear.
            EXPECT_FALSE(f.unit.lines_loaded);
            EXPECT_EQ(f.unit.state_cnt, 0u);
            EXPECT_EQ(f.unit.files, nullptr);
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(f.unit.file_cnt, 2u);
        EXPECT_STREQ(f.unit.files[0].name, "unit.c");
        EXPECT_STREQ(f.unit.files[1].dir, "/src");
        std::vector<Row> got = unit_rows(&f.unit);
        ASSERT_EQ(got.size(), c.rows.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], c.rows[i]) << i << ": " << show(got[i]) << " vs " << show(c.rows[i]);
    }
}

TEST(DwarfLines, SourceOrderOfLargeLinesAndColumns) {
    test_ini_framework();
    // Rows at 0x1000 on, 0x10 apart: lines and columns past 2047 and 65535,
    // two rows at the same place of the source.
    struct At {
        int32_t line;
        uint32_t column;
    };
    const At at[] = {{70000, 0}, {5, 3000}, {3000, 1}, {5, 3000}, {70000, 0}, {2, 70}};
    std::vector<uint8_t> ops = set_address(0x1000);
    // advance_line takes a difference, so the line register is mirrored here from its starting
    // value of 1.
    int32_t line = 1;
    for (const At& a : at) {
        ops.push_back(3); // advance_line
        int64_t d = a.line - line;
        // Signed LEB128: 7 bits at a time, lowest first, until the rest is nothing but the sign
        // held in bit 6. The first difference, 70000 - 1 = 69999, becomes 0xef, 0xa2, 0x04. A
        // difference of 64 would take two bytes, since 0x40 alone reads as negative.
        for (;;) {
            uint8_t c = d & 0x7f;
            d >>= 7;
            bool done = (d == 0 && !(c & 0x40)) || (d == -1 && (c & 0x40));
            ops.push_back(static_cast<uint8_t>(c | (done ? 0 : 0x80)));
            if (done)
                break;
        }
        line = a.line;
        ops.push_back(5); // set_column
        // Unsigned LEB128: column 3000 becomes 0xb8, 0x17.
        for (uint32_t v = a.column;; v >>= 7) {
            ops.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80)
                break;
        }
        ops.insert(ops.end(), {1, 2, 0x10}); // copy, advance_pc
    }
    ops.insert(ops.end(), kEndSeq.begin(), kEndSeq.end());
    FakeUnit f(program(ops));
    ASSERT_EQ(f.load(), "");
    const CompUnit& u = f.unit;
    std::vector<LineState*> want;
    for (uint32_t i = 0; i < u.state_cnt; i++) want.push_back(u.states + i);
    // Starting from address order, a stable sort leaves one right answer for ties. The comparator
    // is the reader's own, so this checks the sorting and text_pos, while the fixed values at the
    // end check the order itself.
    std::stable_sort(want.begin(), want.end(),
                     [](LineState* a, LineState* b) { return state_text_pos_comparator(&a, &b) < 0; });
    // The line-1 row, six copied rows and the end row.
    ASSERT_EQ(want.size(), 8u);
    for (uint32_t i = 0; i < u.state_cnt; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u.text_index[i], want[i]);
        EXPECT_EQ(u.text_index[i]->text_pos, i);
    }
    // After the unit's line 1 and the two rows of line 2 (the last one ends
    // the sequence): the two rows of line 5, column 3000, in address order.
    EXPECT_EQ(u.text_index[3]->line, 5u);
    EXPECT_EQ(u.text_index[3]->addr, 0x1010u);
    EXPECT_EQ(u.text_index[4]->addr, 0x1030u);
}

TEST(DwarfLines, Dwarf1TableContinuesLineZero) {
    test_ini_framework();
    std::vector<uint8_t> t;
    std::vector<uint8_t> rows;
    auto row = [&](uint32_t line, uint16_t col, uint32_t delta) {
        put4(rows, line);
        put2(rows, col);
        put4(rows, delta);
    };
    // Column 0xffff stands for no column and is expected as 0.
    row(10, 0xffff, 0);
    row(0, 3, 4);
    // The delta counts from the base address and not from the row before, so this row lies at
    // 0x4000 + 8 = 0x4008 and not at 0x400c.
    row(20, 2, 8);
    // Unlike the unit length in program(), this length includes its own four bytes: 4 + 8 + 30 =
    // 42.
    put4(t, static_cast<uint32_t>(4 + 8 + rows.size()));
    for (int i = 0; i < 8; i++) t.push_back(i == 1 ? 0x40 : 0); // base address 0x4000
    t.insert(t.end(), rows.begin(), rows.end());
    FakeUnit f(t, 1);
    ASSERT_EQ(f.load(), "");
    std::vector<Row> want = {{0x4000, 0, 1, 0, 0, 0, 0},
                             {0x4000, 0, 10, 0, 0, 0, 0},
                             {0x4004, 0, 11, 0, 0, 0, 0},
                             {0x4008, 0, 20, 2, 0, 0, 0}};
    std::vector<Row> got = unit_rows(&f.unit);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << i << ": " << show(got[i]);
}

TEST(DwarfLines, FileNameHash) {
    struct Case {
        const char* name;
        uint32_t hash;
    };
    // Must differ from 0, the result for names without a file part, or the equal hashes below
    // would prove nothing.
    uint32_t h = calc_file_name_hash("a.c");
    EXPECT_NE(h, 0u);
    // Slash and backslash both end the directory part, and what follows the last one is hashed. A
    // name ending in a separator, an empty name and null give 0.
    const Case cases[] = {
        {"/usr/src/a.c", h}, {"a.c", h}, {"dir\\a.c", h}, {"dir/", 0}, {"", 0}, {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "null");
        EXPECT_EQ(calc_file_name_hash(c.name), c.hash);
    }
    // The System V hash of the characters taken last to first.
    EXPECT_EQ(calc_file_name_hash("ab"), (static_cast<uint32_t>('b') << 4) + 'a');
}

} // namespace
