// The ELF symbol reader's values on synthetic debug information that gcc
// does not write for C: constants and bit fields of a big-endian file, array
// bounds computed from the address of the object (DW_OP_push_object_address)
// and string lengths read from the memory of a traced debuggee; the sizes
// and local entry points of PowerPC64 functions in objects the cross
// compiler makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/runcontrol_service.h"
#include "services/elf/elf_symbols.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_elf_internal.h"
#include "tests/services/stack_debuggee.h"
#include "tests/services/symbols/symbols_elf_support.h"
// The ELF test helpers name their fixture folder; these tests build their own files.
#ifndef VYR_ELF_FIXTURES
#define VYR_ELF_FIXTURES ""
#endif
#include "tests/dwarf/dwarf_build.h"
#include "tests/elf/elf_test_util.h"

namespace {

using dwarf_test::abbrev;
using dwarf_test::Bytes;

using symbols_test::children;

// The top-level entries of the one unit of the file at `path`.
std::vector<DwarfObject*> unit_entries(const std::string& path) {
    ElfFile* file = elf_open(path.c_str());
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return {};
    DwarfCache* cache = nullptr;
    EXPECT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0);
    if (cache == nullptr)
        return {};
    for (uint32_t i = 0; i < file->section_count; i++)
        if (cache->sections[i].units != nullptr)
            return children(cache->sections[i].units);
    return {};
}

// The commands of a location as text: "op operands..." joined by "; ".
std::string commands(const LocationInfo* info) {
    std::ostringstream out;
    for (unsigned i = 0; i < info->value_cmds_cnt; i++) {
        const StackTracingCommand& c = info->value_cmds[i];
        if (i > 0)
            out << "; ";
        out << c.cmd;
        if (c.cmd == SFT_CMD_NUMBER || c.cmd == SFT_CMD_ARG)
            out << " " << c.num;
        if (c.cmd == SFT_CMD_PIECE) {
            out << " " << c.bit_offs << " " << c.bit_size;
            if (c.value != nullptr) {
                out << " [";
                for (uint32_t b = 0; b < (c.bit_size + 7) / 8; b++)
                    out << (b > 0 ? " " : "") << static_cast<int>(c.value[b]);
                out << "]";
            }
        }
    }
    return out.str();
}

std::string location(DwarfObject* obj) {
    ElfReaderSymbol* sym = nullptr;
    if (trap_run([&] { object2symbol(nullptr, obj, &sym); }) != 0)
        return "error";
    LocationInfo* info = nullptr;
    if (elf_reader_get_location_info(reinterpret_cast<Symbol*>(sym), &info) < 0)
        return "error " + std::string(errno_to_str(errno));
    return commands(info);
}

// One unit in a big-endian file. Every field the entries use is one byte
// (ref1, data1, block1), so only the unit header has a byte order.
class SymbolsElfBigEndian : public ::testing::Test {
protected:
    void SetUp() override {
        Bytes a;
        abbrev(a, 1, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}});
        abbrev(a, 2, 0x24, false, {{0x03, 0x08}, {0x3e, 0x0b}, {0x0b, 0x0b}});
        abbrev(a, 3, 0x34, false, {{0x03, 0x08}, {0x49, 0x11}, {0x1c, 0x0b}});
        abbrev(a, 4, 0x34, false, {{0x03, 0x08}, {0x49, 0x11}, {0x1c, 0x0a}});
        abbrev(a, 5, 0x34, false, {{0x03, 0x08}, {0x49, 0x11}, {0x0d, 0x0b}, {0x1c, 0x0b}});
        abbrev(a, 6, 0x13, true, {{0x03, 0x08}, {0x0b, 0x0b}});
        abbrev(a, 7, 0x0d, false, {{0x03, 0x08}, {0x49, 0x11}, {0x0b, 0x0b}, {0x0d, 0x0b}, {0x0c, 0x0b}, {0x38, 0x0b}});
        a.uleb(0);
        Bytes b;
        const uint32_t header = 11;
        b.uleb(1).str("be.c").u8(0x0c);
        const uint32_t int_at = static_cast<uint32_t>(b.size()) + header;
        b.uleb(2).str("int").u8(5).u8(4);
        // const_value 5 of a 4-byte int.
        b.uleb(3).str("five").u8(int_at).u8(5);
        // A block of two bytes stored big-endian for a 4-byte int.
        b.uleb(4).str("pair").u8(int_at).u8(2).u8(0x12).u8(0x34);
        // 0xff in an object of 3 bits.
        b.uleb(5).str("three_bits").u8(int_at).u8(3).u8(0xff);
        b.uleb(6).str("S").u8(4);
        b.uleb(7).str("field").u8(int_at).u8(4).u8(3).u8(5).u8(0);
        b.u8(0);
        b.u8(0);
        std::string info;
        const uint32_t length = static_cast<uint32_t>(2 + 4 + 1 + b.size());
        for (int i = 3; i >= 0; i--) info += static_cast<char>((length >> (8 * i)) & 0xff);
        info += std::string("\0\x04", 2);   // version 4
        info += std::string("\0\0\0\0", 4); // abbreviations at 0
        info += '\x08';                     // address size
        info += b.b;
        elf_test::ElfImage img;
        img.big_endian = true;
        img.sections.push_back(elf_test::text_section());
        elf_test::BuildSection ab;
        ab.name = ".debug_abbrev";
        ab.data = a.b;
        img.sections.push_back(ab);
        elf_test::BuildSection in;
        in.name = ".debug_info";
        in.data = info;
        img.sections.push_back(in);
        path_ = dir_.path() + "/big";
        elf_test::write_bytes(path_, img.build());
        top_ = unit_entries(path_);
        ASSERT_EQ(top_.size(), 5u);
        sym_ctx = nullptr;
        sym_frame = STACK_NO_FRAME;
        sym_ip = 0;
    }
    elf_test::TempDir dir_;
    std::string path_;
    std::vector<DwarfObject*> top_;
};

TEST_F(SymbolsElfBigEndian, ConstantsArePiecesInTheTargetsByteOrder) {
    ASSERT_EQ(std::string(top_[1]->name), "five");
    // One piece of 32 bits holding 00 00 00 05.
    EXPECT_EQ(location(top_[1]), "24 0 32 [0 0 0 5]");
    // The two stored bytes are the low bytes of the number 0x1234.
    EXPECT_EQ(location(top_[2]), "24 0 32 [0 0 18 52]");
    // Only the object's 3 bits are kept.
    EXPECT_EQ(location(top_[3]), "24 0 3 [7]");
}

TEST_F(SymbolsElfBigEndian, BitFieldPieceTakesTheBitOffsetAsItIs) {
    const std::vector<DwarfObject*> members = children(top_[4]);
    ASSERT_EQ(members.size(), 1u);
    LocationInfo info{};
    ASSERT_EQ(trap_run([&] { add_member_location_command(&info, members[0]); }), 0);
    // From the containing object: + 0, then 3 bits at bit 5 (a
    // little-endian file would give bit 32 - 5 - 3 = 24).
    EXPECT_EQ(commands(&info), "19 0; 1 0; 5; 24 5 3");
}

// Synthetic debug information evaluated against a traced debuggee, whose
// ELF header in memory gives known bytes at a known address.
class SymbolsElfTargetValues : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        ASSERT_TRUE(d_.wait_stopped());
        thread_ = symbols_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        // The first mapping of the program is its ELF header.
        std::ifstream maps("/proc/" + std::to_string(d_.pid()) + "/maps");
        std::string line;
        ASSERT_TRUE(std::getline(maps, line));
        header_ = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        const int fd = open(("/proc/" + std::to_string(d_.pid()) + "/mem").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, &word_, 8, static_cast<off_t>(header_)), 8);
        close(fd);
        ASSERT_EQ(word_ & 0xffffffff, 0x464c457fu); // "\x7f" "ELF"
        build();
        ASSERT_EQ(get_sym_context(thread_, STACK_NO_FRAME, 0), 0);
    }
    // An expression block: DW_FORM_exprloc length and bytes.
    static std::string expr(const Bytes& e) {
        Bytes b;
        b.uleb(e.size()).raw(e.b);
        return b.b;
    }
    // push_object_address; const8u K; minus; plus_uconst 9: the bound 9
    // exactly when the object's address is K.
    static std::string bound_at(uint64_t k) {
        Bytes e;
        e.u8(0x97).u8(0x0e).u64(k).u8(0x1c).u8(0x23).uleb(9);
        return expr(e);
    }
    static std::string address_expr(uint64_t k) {
        Bytes e;
        e.u8(0x0e).u64(k);
        return expr(e);
    }
    void build() {
        Bytes a;
        abbrev(a, 1, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}});
        abbrev(a, 2, 0x24, false, {{0x03, 0x08}, {0x3e, 0x0b}, {0x0b, 0x0b}});
        abbrev(a, 3, 0x01, true, {{0x49, 0x13}});
        abbrev(a, 4, 0x21, false, {{0x2f, 0x18}});
        abbrev(a, 5, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x02, 0x18}});
        abbrev(a, 6, 0x0f, false, {{0x0b, 0x0b}, {0x49, 0x13}});
        abbrev(a, 7, 0x12, false, {{0x03, 0x08}, {0x19, 0x18}, {0x0b, 0x0b}});
        a.uleb(0);
        const uint64_t somewhere = 0x5000;
        Bytes b;
        const uint32_t header = 11;
        auto at = [&] { return static_cast<uint32_t>(b.size()) + header; };
        b.uleb(1).str("dyn.f90").u8(0x0e);
        const uint32_t int_at = at();
        b.uleb(2).str("int").u8(5).u8(4);
        // An array whose bound holds at the variable's own address.
        const uint32_t array_at = at();
        b.uleb(3).u32(int_at);
        b.uleb(4).raw(bound_at(somewhere));
        b.u8(0);
        b.uleb(5).str("dyn").u32(array_at).raw(address_expr(somewhere));
        // An array whose bound holds at the address a pointer holds: the
        // pointer variable lies at the ELF header, so its value is the
        // header's first word.
        const uint32_t target_at = at();
        b.uleb(3).u32(int_at);
        b.uleb(4).raw(bound_at(word_));
        b.u8(0);
        const uint32_t pointer_at = at();
        b.uleb(6).u8(8).u32(target_at);
        b.uleb(5).str("pdyn").u32(pointer_at).raw(address_expr(header_));
        // Strings whose length lies in memory at the ELF header, in fields
        // of 1 and of 4 bytes.
        b.uleb(7).str("str1").raw(address_expr(header_)).u8(1);
        b.uleb(7).str("str4").raw(address_expr(header_)).u8(4);
        b.u8(0);
        dwarf_test::DebugSections d;
        d.abbrev = a.b;
        d.info = dwarf_test::unit(b.b);
        path_ = dir_.path() + "/dyn";
        elf_test::write_bytes(path_, dwarf_test::image(d));
        top_ = unit_entries(path_);
        ASSERT_EQ(top_.size(), 8u);
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_SYMTYPES};
    Context* thread_ = nullptr;
    uint64_t header_ = 0;
    uint64_t word_ = 0;
    elf_test::TempDir dir_;
    std::string path_;
    std::vector<DwarfObject*> top_;
};

TEST_F(SymbolsElfTargetValues, BoundComputedFromTheObjectAddress) {
    DwarfObject* dyn = top_[2];
    ASSERT_EQ(std::string(dyn->name), "dyn");
    DwarfObject* index = children(top_[1])[0];
    uint64_t len = 0;
    // Without a variable the expression has no object address.
    const int err = trap_run([&] { len = get_array_index_length(nullptr, index); });
    EXPECT_EQ(get_error_code(err), ERR_INV_CONT_OBJ) << errno_to_str(err);
    // With it: upper bound 9, Fortran's lower bound 1.
    ASSERT_EQ(trap_run([&] { len = get_array_index_length(dyn, index); }), 0) << errno_to_str(errno);
    EXPECT_EQ(len, 9u);
    uint64_t bytes = 0, bits = 0;
    int found = 0;
    ASSERT_EQ(trap_run([&] { found = get_object_size(dyn, dyn, 0, &bytes, &bits); }), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(bytes, 36u);
}

TEST_F(SymbolsElfTargetValues, BoundOfAPointerTargetUsesThePointersValue) {
    DwarfObject* pdyn = top_[5];
    ASSERT_EQ(std::string(pdyn->name), "pdyn");
    DwarfObject* index = children(top_[3])[0];
    uint64_t len = 0;
    ASSERT_EQ(trap_run([&] { len = get_array_index_length(pdyn, index); }), 0) << errno_to_str(errno);
    EXPECT_EQ(len, 9u);
}

TEST_F(SymbolsElfTargetValues, StringLengthsAreReadFromMemory) {
    ASSERT_EQ(std::string(top_[6]->name), "str1");
    uint64_t len = 0;
    ASSERT_EQ(trap_run([&] { len = read_string_length(top_[6]); }), 0) << errno_to_str(errno);
    EXPECT_EQ(len, 0x7fu);
    ASSERT_EQ(trap_run([&] { len = read_string_length(top_[7]); }), 0) << errno_to_str(errno);
    EXPECT_EQ(len, 0x464c457fu);
}

// PowerPC64 ELF v1 function symbols name descriptors in ".opd": the
// function's size is its dot symbol's, where the file has one.
TEST(SymbolsElfOpd, DescriptorTakesTheSizeOfItsDotSymbol) {
    elf_test::TempDir dir;
    const std::string src = dir.path() + "/opd.s";
    const std::string obj = dir.path() + "/opd.o";
    {
        std::ofstream out(src);
        out << ".section \".opd\",\"aw\"\n.align 3\n"
               ".globl twice\n.type twice, @function\ntwice:\n.quad .twice, .TOC.@tocbase, 0\n.size twice, 24\n"
               ".globl plain\n.type plain, @function\nplain:\n.quad .Lplain, .TOC.@tocbase, 0\n.size plain, 24\n"
               ".text\n.globl .twice\n.type .twice, @function\n.twice:\nadd 3,3,3\nblr\n.size .twice, 8\n"
               ".Lplain:\nblr\n";
    }
    if (std::system(("powerpc-linux-gnu-gcc -m64 -c -o " + obj + " " + src + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no PowerPC cross assembler";
    ElfFile* file = elf_open(obj.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->machine, 21);
    ASSERT_NE(file->opd_section, 0u);
    sym_ctx = nullptr;
    sym_frame = STACK_NO_FRAME;
    auto size_of = [&](const char* name) -> int64_t {
        Symbol* sym = symbols_test::elf_symbol_named(file, name);
        if (sym == nullptr)
            return -2;
        uint64_t size = 0;
        if (elf_reader_get_symbol_size(sym, &size) < 0)
            return -1;
        return static_cast<int64_t>(size);
    };
    EXPECT_EQ(size_of("twice"), 8);
    // Without a dot symbol: the descriptor's own size.
    EXPECT_EQ(size_of("plain"), 24);
    EXPECT_EQ(size_of(".twice"), 8);
}

// PowerPC64 ELF v2 functions that set up their TOC pointer have a local
// entry point past the global one, as readelf's "<localentry>" tells.
TEST(SymbolsElfOpd, LocalEntryOffsetOfElfV2Functions) {
    elf_test::TempDir dir;
    const std::string src = dir.path() + "/v2.c";
    const std::string obj = dir.path() + "/v2.o";
    {
        std::ofstream out(src);
        out << "int g;\nint uses_toc(void) { return g + 1; }\nint leaf(int x) { return x + 1; }\n";
    }
    if (std::system(("powerpc-linux-gnu-gcc -m64 -mabi=elfv2 -O1 -c -o " + obj + " " + src + " 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "no PowerPC cross compiler";
    FILE* p = popen(("readelf -sW " + obj).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string table;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) table.append(buf, n);
    pclose(p);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(table, m, std::regex(R"(<localentry>: ([0-9]+)\]\s+[0-9]+ uses_toc)"))) << table;
    const uint32_t expected = static_cast<uint32_t>(std::stoul(m[1]));
    ElfFile* file = elf_open(obj.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->flags & 3, 2u);
    sym_ctx = nullptr;
    sym_frame = STACK_NO_FRAME;
    auto offset_of = [&](const char* name) -> int64_t {
        Symbol* sym = symbols_test::elf_symbol_named(file, name);
        if (sym == nullptr)
            return -2;
        SymbolProperties props{};
        if (elf_reader_get_symbol_props(sym, &props) < 0)
            return -1;
        return props.local_entry_offset;
    };
    EXPECT_EQ(offset_of("uses_toc"), expected);
    EXPECT_EQ(offset_of("leaf"), 0);
}

} // namespace
