// Relocation of debug-section values: object files compiled for each machine
// whose compiler is installed, read attribute by attribute and relocated,
// against what llvm-dwarfdump prints for them; then the rules, the runs of
// unordered records and the malformed records on small built images.
#include "services/elf/elf_reloc.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_symbols.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace elf_test;

namespace {

// An empty result doubles as the sign that a program is not installed when the command is `command
// -v`. Standard error is not captured.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Begins at 1 because ELF reserves section 0, and passes over sections without a name. The result
// points into the file's own array, so it must not be used after the file is gone.
ElfSection* section_named(ElfFile* file, const std::string& name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && name == file->sections[i].name)
            return file->sections + i;
    return nullptr;
}

// Building a std::string from a null pointer is undefined, so null becomes an empty string.
std::string str(const char* s) { return s != nullptr ? s : ""; }

// Keeps the text before the first ". ", which is why the expected errors in the tables below are
// single sentences. A message without that mark is kept whole.
std::string message(int error) {
    std::string text = errno_to_str(error);
    return text.substr(0, text.find(". "));
}

// --- object files against llvm-dwarfdump -------------------------------------------

// One relocatable value of .debug_info: the unit's abbreviation offset
// (attribute "abbr_offset" of the unit), or an attribute by its position in
// its entry.
struct Key {
    // Offset of the entry in .debug_info, or of the unit header when the attribute is -1. Both
    // readers must use the same numbering for their values to meet.
    uint64_t die;
    int attribute; // -1: the unit header's abbreviation offset
    // Orders by entry and then by attribute, so a map of these is walked in section order.
    bool operator<(const Key& o) const { return die != o.die ? die < o.die : attribute < o.attribute; }
};

// Used for both sides of the comparison: llvm-dwarfdump's text fills one map and InfoReader the
// other.
struct Value {
    std::string form;
    uint64_t value;
    std::string section; // the section llvm-dwarfdump names for an address, if any
    uint64_t offset = 0; // where the value is in .debug_info (test reader only)
};

// The records of .rel(a).debug_info as readelf prints them: offset to symbol
// value and, for RELA, the addend.
struct ReadelfReloc {
    // For a REL record `has_addend` is false and the caller takes the stored operand in place of
    // `addend`.
    uint64_t sym_value;
    bool has_addend;
    int64_t addend;
};

std::map<uint64_t, ReadelfReloc> readelf_debug_info_relocs(const std::string& text) {
    std::map<uint64_t, ReadelfReloc> relocs;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Each section heading switches the state anew, so records that apply to other sections
        // are left out.
        if (line.rfind("Relocation section '", 0) == 0) {
            inside = line.find("'.rela.debug_info'") != std::string::npos ||
                     line.find("'.rel.debug_info'") != std::string::npos;
            continue;
        }
        std::istringstream w(line);
        std::vector<std::string> t;
        std::string s;
        while (w >> s) t.push_back(s);
        // A record line has offset, info, type, symbol value and name, then for RELA a sign and
        // the addend. Testing the third token for "R_" drops titles and blank lines.
        if (!inside || t.size() < 5 || t[2].rfind("R_", 0) != 0)
            continue;
        ReadelfReloc r = {strtoull(t[3].c_str(), nullptr, 16), t.size() >= 7, 0};
        if (r.has_addend) {
            // The addend is printed as a magnitude with the sign as a token of its own: "- 4" has
            // to become -4.
            r.addend = static_cast<int64_t>(strtoull(t[6].c_str(), nullptr, 16));
            if (t[5] == "-")
                r.addend = -r.addend;
        }
        relocs[strtoull(t[0].c_str(), nullptr, 16)] = r;
    }
    return relocs;
}

// Returns all ones when the marker is missing, so that text in an unexpected format does not pass
// for a zero. Reading stops at the first character that is no hex digit.
uint64_t hex_after(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? ~uint64_t(0) : strtoull(text.c_str() + at + marker.size(), nullptr, 16);
}

// Walks the verbose listing line by line, remembering the current entry and how many of its
// attributes have gone by. The keys it builds are the ones InfoReader builds from the bytes.
std::map<Key, Value> parse_dwarfdump(const std::string& text) {
    std::map<Key, Value> values;
    std::istringstream in(text);
    std::string line;
    uint64_t die = 0;
    int attribute = 0;
    while (std::getline(in, line)) {
        if (line.rfind("0x", 0) == 0 && line.find(": Compile Unit:") != std::string::npos) {
            uint64_t unit = strtoull(line.c_str(), nullptr, 16);
            // The unit's line carries the abbreviation offset, which has no attribute of its own
            // and so is stored under -1.
            values[{unit, -1}] = {"abbr_offset", hex_after(line, "abbr_offset = 0x"), ""};
            continue;
        }
        // An entry line begins with 0x and eight digits, which puts the colon at position 10.
        if (line.rfind("0x", 0) == 0 && line.find(": ") == 10 && line.find("DW_TAG_") != std::string::npos) {
            die = strtoull(line.c_str(), nullptr, 16);
            attribute = 0;
            continue;
        }
        size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || line.compare(at, 6, "DW_AT_") != 0)
            continue;
        // The form is the first bracketed word after the attribute's name; what follows it holds
        // the value.
        size_t lb = line.find(" [", at), rb = line.find("]", at);
        if (lb == std::string::npos || rb == std::string::npos)
            continue;
        std::string form = line.substr(lb + 2, rb - lb - 2);
        std::string rest = line.substr(rb + 1);
        // Counts before the form is looked at, so an attribute that is skipped below still uses up
        // a position. InfoReader counts in the same way, and the keys would drift apart otherwise.
        int index = attribute++;
        Value v = {form, 0, ""};
        if (form == "DW_FORM_addr") {
            v.value = hex_after(rest, "(0x");
            // An address may be followed by its section's name in quotes, which is later compared
            // with the target the relocation reports.
            size_t q = rest.find('"');
            if (q != std::string::npos)
                v.section = rest.substr(q + 1, rest.find('"', q + 1) - q - 1);
        } else if (form == "DW_FORM_strp") {
            // The relocated number is the offset into .debug_str, not the string printed after it.
            v.value = hex_after(rest, ".debug_str[0x");
        } else if (form == "DW_FORM_sec_offset") {
            v.value = hex_after(rest, "(0x");
        } else if (form == "DW_FORM_exprloc" && rest.find("(DW_OP_addr 0x") != std::string::npos) {
            // Expressions that do not start with this operation, such as frame offsets, fall to
            // the last branch and are left out.
            v.value = hex_after(rest, "(DW_OP_addr 0x");
        } else {
            continue;
        }
        values[{die, index}] = v;
    }
    return values;
}

// A reader of .debug_info just deep enough to find every value the DWARF
// reader relocates, as it would: through drl_relocate at the value's offset.
class InfoReader {
public:
    // The file is borrowed and has to outlive the reader.
    InfoReader(ElfFile* file) : file_(file) {}

    // Goes through the units in order: header, abbreviation table, then the entries, whose forms
    // tell how far to step. Values that need relocation are recorded on the way, and the result
    // covers all units read.
    std::map<Key, Value> read() {
        info_ = section_named(file_, ".debug_info");
        abbrev_ = section_named(file_, ".debug_abbrev");
        EXPECT_NE(info_, nullptr);
        EXPECT_NE(abbrev_, nullptr);
        if (info_ == nullptr || abbrev_ == nullptr)
            return {};
        EXPECT_EQ(elf_load(info_), 0) << errno_to_str(errno);
        EXPECT_EQ(elf_load(abbrev_), 0) << errno_to_str(errno);
        EXPECT_NE(info_->reloc_section, nullptr);
        uint64_t pos = 0;
        // 11 bytes is the unit header in 32-bit DWARF 4: length 4, version 2, abbreviation offset
        // 4, address size 1.
        while (pos + 11 <= info_->size) {
            uint64_t unit = pos;
            uint64_t length = fixed(pos, 4);
            // This length is the mark of the 64-bit format, whose header has a different layout.
            EXPECT_NE(length, 0xffffffffu) << "64-bit DWARF";
            uint64_t end = pos + 4 + length;
            EXPECT_EQ(fixed(pos + 4, 2), 4u) << "DWARF version";
            // The relocated offset picks the table read next, so an error here would also spoil
            // the entries that follow.
            uint64_t abbrev_offset = relocated(pos + 6, 4, "abbr_offset", {unit, -1});
            // Has to be set before any attribute is read, as address forms and address expressions
            // take their width from it.
            addr_size_ = static_cast<unsigned>(fixed(pos + 10, 1));
            read_abbrevs(abbrev_offset);
            pos += 11;
            while (pos < end) {
                uint64_t die = pos;
                uint64_t code = uleb(pos);
                // A zero code closes a list of sibling entries and has no attributes to step over.
                if (code == 0)
                    continue;
                auto it = abbrevs_.find(code);
                if (it == abbrevs_.end()) {
                    ADD_FAILURE() << "unknown abbreviation " << code << " at " << die;
                    // Without the list of forms the entry's length is unknown, so nothing after it
                    // could be read.
                    return values_;
                }
                int index = 0;
                // The position advances for each attribute, recorded or not, to stay level with
                // parse_dwarfdump.
                for (auto [attr, form] : it->second) attribute(pos, form, {die, index++});
            }
            // The unit's own length decides where the next one starts, wherever the entries ended.
            pos = end;
        }
        return values_;
    }

private:
    // Builds the number from its most significant byte down. Little-endian bytes 34 12 are taken
    // from the far end: 0x12 first, then 0x1234.
    uint64_t fixed(uint64_t pos, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; i++) {
            unsigned j = file_->big_endian ? i : width - 1 - i;
            v = (v << 8) | info_->data[pos + j];
        }
        return v;
    }
    uint64_t uleb(uint64_t& pos) const { return leb(info_->data, pos); }
    // Takes seven bits from each byte, lowest first, while the top bit is set: 81 01 gives 1 + (1
    // << 7) = 129. `pos` ends just past the number.
    static uint64_t leb(const uint8_t* data, uint64_t& pos) {
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t b;
        do {
            b = data[pos++];
            v |= uint64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        return v;
    }

    // The value at `pos`, read as the DWARF reader reads it (host byte order)
    // and relocated; recorded under `key`.
    uint64_t relocated(uint64_t pos, unsigned width, const char* form, Key key) {
        uint64_t raw = fixed(pos, width);
        uint8_t buf[8] = {};
        // drl_relocate works on a host integer of exactly `width` bytes, so a narrower value is
        // copied through a 32-bit variable, not from the 64-bit one.
        if (width == 8) {
            memcpy(buf, &raw, 8);
        } else {
            uint32_t v = static_cast<uint32_t>(raw);
            memcpy(buf, &v, 4);
        }
        ElfSection* target = nullptr;
        // trap_run returns the error raised inside the call, or 0, so a failed relocation is
        // reported with its position and the walk goes on.
        int error = trap_run([&] { drl_relocate(info_, pos, buf, width, &target); });
        EXPECT_EQ(error, 0) << "at " << pos << ": " << errno_to_str(error);
        uint64_t value = 0;
        if (width == 8) {
            memcpy(&value, buf, 8);
        } else {
            uint32_t v;
            memcpy(&v, buf, 4);
            value = v;
        }
        // The position is kept so that the test can look up readelf's record for the same place.
        values_[key] = {form, value, target != nullptr ? str(target->name) : "", pos};
        return value;
    }

    void read_abbrevs(uint64_t offset) {
        // Codes are numbered per table, so the same code can mean something else in the next unit.
        abbrevs_.clear();
        uint64_t pos = offset;
        for (;;) {
            uint64_t code = leb(abbrev_->data, pos);
            // A zero code ends the table; within an entry, a zero attribute and form together end
            // the list.
            if (code == 0)
                break;
            leb(abbrev_->data, pos); // tag
            pos++;                   // children
            // Creates the entry even if no attribute follows, so that such a code is not reported
            // as unknown.
            auto& attrs = abbrevs_[code];
            for (;;) {
                uint64_t attr = leb(abbrev_->data, pos);
                uint64_t form = leb(abbrev_->data, pos);
                if (attr == 0 && form == 0)
                    break;
                attrs.emplace_back(attr, form);
            }
        }
    }

    // Moves `pos` past one attribute, relocating it first if its form holds an address or a
    // section offset. A wrong size for one form would misread everything behind it in the unit.
    void attribute(uint64_t& pos, uint64_t form, Key key) {
        switch (form) {
        case DW_FORM_addr:
            relocated(pos, addr_size_, "DW_FORM_addr", key);
            pos += addr_size_;
            return;
        case DW_FORM_strp:
            relocated(pos, 4, "DW_FORM_strp", key);
            pos += 4;
            return;
        case DW_FORM_sec_offset:
            relocated(pos, 4, "DW_FORM_sec_offset", key);
            pos += 4;
            return;
        case DW_FORM_exprloc: {
            uint64_t len = uleb(pos);
            // Takes expressions that consist of one address and nothing else. The operand starts
            // one byte in, after the operation, and that is where its record applies.
            if (len == 1 + addr_size_ && info_->data[pos] == DW_OP_addr)
                relocated(pos + 1, addr_size_, "DW_FORM_exprloc", key);
            pos += len;
            return;
        }
        // The attribute's presence is its value, so it takes no bytes in the entry.
        case DW_FORM_flag_present:
            return;
        case DW_FORM_data1:
        case DW_FORM_ref1:
        case DW_FORM_flag:
            pos += 1;
            return;
        case DW_FORM_data2:
        case DW_FORM_ref2:
            pos += 2;
            return;
        case DW_FORM_data4:
        case DW_FORM_ref4:
        case DW_FORM_ref_addr:
            pos += 4;
            return;
        case DW_FORM_data8:
        case DW_FORM_ref8:
        case DW_FORM_ref_sig8:
            pos += 8;
            return;
        case DW_FORM_sdata:
        case DW_FORM_udata:
        case DW_FORM_ref_udata:
            // Signed and unsigned numbers end at the same byte, so one reader can step over both.
            uleb(pos);
            return;
        case DW_FORM_string:
            // The string is stored in place; the extra byte is its terminator.
            pos += strlen(reinterpret_cast<const char*>(info_->data) + pos) + 1;
            return;
        case DW_FORM_block1:
            // One length byte, then that many bytes of contents.
            pos += 1 + info_->data[pos];
            return;
        case DW_FORM_block:
            // C++17 evaluates the right side first, so the length is added to the position uleb
            // left, just past the length bytes.
            pos += uleb(pos);
            return;
        }
        ADD_FAILURE() << "form " << form << " not read by the test";
        pos = info_->size;
    }

    // DWARF constants the reader needs.
    enum : uint64_t {
        DW_FORM_addr = 0x01,
        DW_FORM_block2 = 0x03,
        DW_FORM_block4 = 0x04,
        DW_FORM_data2 = 0x05,
        DW_FORM_data4 = 0x06,
        DW_FORM_data8 = 0x07,
        DW_FORM_string = 0x08,
        DW_FORM_block = 0x09,
        DW_FORM_block1 = 0x0a,
        DW_FORM_data1 = 0x0b,
        DW_FORM_flag = 0x0c,
        DW_FORM_sdata = 0x0d,
        DW_FORM_strp = 0x0e,
        DW_FORM_udata = 0x0f,
        DW_FORM_ref_addr = 0x10,
        DW_FORM_ref1 = 0x11,
        DW_FORM_ref2 = 0x12,
        DW_FORM_ref4 = 0x13,
        DW_FORM_ref8 = 0x14,
        DW_FORM_ref_udata = 0x15,
        DW_FORM_sec_offset = 0x17,
        DW_FORM_exprloc = 0x18,
        DW_FORM_flag_present = 0x19,
        DW_FORM_ref_sig8 = 0x20,
        DW_OP_addr = 0x03,
    };

    ElfFile* file_;
    ElfSection* info_ = nullptr;
    ElfSection* abbrev_ = nullptr;
    unsigned addr_size_ = 8;
    // From abbreviation code to attribute and form pairs. Their order is that of the values in an
    // entry, so it must be kept.
    std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> abbrevs_;
    std::map<Key, Value> values_;
};

// One compiler setup to test. `name` becomes both the object's file name and the end of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct Machine {
    const char* name;
    const char* compiler;
    const char* flags;
    uint16_t machine;
};

const Machine kMachines[] = {
    {"x86_64", "gcc", "", EM_X86_64},
    {"i386", "gcc", "-m32", EM_386},
    {"aarch64", "aarch64-linux-gnu-gcc", "", EM_AARCH64},
    {"arm", "arm-linux-gnueabihf-gcc", "", EM_ARM},
    {"arm_thumb", "arm-linux-gnueabihf-gcc", "-mthumb", EM_ARM},
    {"powerpc", "powerpc-linux-gnu-gcc", "", EM_PPC},
};

// GoogleTest finds this by argument type; without it a failing parameter would be printed as raw
// bytes.
void PrintTo(const Machine& m, std::ostream* os) { *os << m.name; }

class ElfRelocObjects : public ::testing::TestWithParam<Machine> {
protected:
    void SetUp() override { test_ini_queue(); }
    TempDir dir;
};

TEST_P(ElfRelocObjects, RelocatedValuesMatchLlvmDwarfdump) {
    const Machine& m = GetParam();
    // A missing compiler skips the test instead of failing it, so hosts with few cross compilers
    // can still run the suite.
    if (run(std::string("command -v ") + m.compiler).empty())
        GTEST_SKIP() << m.compiler << " is not installed";
    if (run("command -v llvm-dwarfdump-14").empty())
        GTEST_SKIP() << "llvm-dwarfdump-14 is not installed";
    // Found from this source file's path at compile time, so the source tree must still be there
    // when the test runs.
    std::string source = (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "reloc.c").string();
    std::string object = dir / (std::string(m.name) + ".o");
    // InfoReader expects DWARF version 4, and -c stops before linking so that the relocations are
    // still to be applied.
    std::string command = std::string(m.compiler) + " " + m.flags + " -gdwarf-4 -O0 -c -o " + object + " " + source;
    int status = system(command.c_str());
    // The native compiler builds 32-bit objects only where its 32-bit support is installed.
    if (status != 0 && std::string(m.flags) == "-m32")
        GTEST_SKIP() << m.compiler << " cannot build 32-bit objects here";
    ASSERT_EQ(status, 0) << command;
    ElfFile* file = elf_open(object.c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ASSERT_EQ(file->type, ET_REL);
    ASSERT_EQ(file->machine, m.machine);
    std::map<Key, Value> want = parse_dwarfdump(run("llvm-dwarfdump-14 -v --debug-info " + object));
    std::map<Key, Value> got = InfoReader(file).read();
    std::map<uint64_t, ReadelfReloc> relocs = readelf_debug_info_relocs(run("readelf -rW " + object));
    // Catches a listing that could not be parsed: with an empty map the loop below would check
    // nothing.
    ASSERT_GT(want.size(), 20u);
    unsigned sections = 0, operands = 0;
    for (auto& [key, w] : want) {
        SCOPED_TRACE("entry " + std::to_string(key.die) + " attribute " + std::to_string(key.attribute));
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << w.form;
        EXPECT_EQ(it->second.form, w.form);
        uint64_t expected = w.value;
        if (w.form == "DW_FORM_exprloc") {
            // llvm-dwarfdump prints an expression's DW_OP_addr operand as
            // stored, unrelocated: the relocated value is the symbol's value
            // from readelf plus the addend (RELA) or the stored operand (REL).
            auto r = relocs.find(it->second.offset);
            ASSERT_NE(r, relocs.end()) << "no record at " << it->second.offset;
            // A symbol value of 0x10 and an addend of 4 give 0x14. Under REL the number
            // llvm-dwarfdump printed is itself the addend.
            expected = r->second.sym_value + (r->second.has_addend ? r->second.addend : w.value);
            // The sum is made in 64 bits, so a negative result has to be cut: 0 - 4 becomes
            // 0xfffffffc.
            if (file->elf64 == 0)
                expected &= 0xffffffffu;
            operands++;
        }
        EXPECT_EQ(it->second.value, expected) << w.form;
        if (!w.section.empty()) {
            EXPECT_EQ(it->second.section, w.section);
            sections++;
        }
    }
    // Each wanted key was found above, so equal sizes mean the reader recorded nothing beyond
    // them.
    EXPECT_EQ(got.size(), want.size());
    printf("compared %zu relocatable values of %s with llvm-dwarfdump\n", want.size(), m.name);
    // The functions are in two code sections, so several addresses name one.
    EXPECT_GE(sections, 3u);
    // Tied to the contents of reloc.c: adding or removing a variable with a fixed address changes
    // this number.
    EXPECT_EQ(operands, 4u);
}

// The name function makes the tests end in a machine's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Machines, ElfRelocObjects, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<Machine>& info) { return std::string(info.param.name); });

// --- built images ---------------------------------------------------------------------

class ElfReloc : public ::testing::Test {
protected:
    void SetUp() override { test_ini_queue(); }
    TempDir dir;
};

// One record before encoding. For a REL section the addend is not written, and a case must put it
// into the section bytes instead.
struct Rec {
    uint64_t offset;
    uint32_t type;
    uint32_t symbol;
    int64_t addend;
};

// A relocatable (or other) file: .text (1), .data (2), .debug_info (3) with
// `info` as contents, .symtab (4), .strtab (5), and the relocation section
// (6) of `records` applying to .debug_info.
struct RelocImage {
    ElfImage img;
    // 64 zero bytes, so a record's implicit addend is 0 unless a case changes them, and offsets
    // from 0x40 on lie outside.
    std::string info = std::string(0x40, '\0');
    std::vector<Rec> records;
    bool rela = true;
    uint64_t entry_size = 0; // 0: the record size
    // Left at 0 for relocatable files. The cases for linked files set them, because there the
    // symbol values and record offsets are addresses.
    uint64_t text_address = 0, info_address = 0;
    // Symbols after symbol 0: 1 the section symbol of .text, 2 an absolute
    // symbol, 3 an undefined one, 4 a common one, 5 "var" in .data at 0x8.
    std::string build() {
        // Works on a copy, so the sections added below do not pile up in `img`.
        ElfImage i = img;
        BuildSection text = text_section();
        text.address = text_address;
        text.data = std::string(0x100, '\0');
        BuildSection data;
        data.name = ".data";
        data.flags = SHF_ALLOC | SHF_WRITE;
        data.data = std::string(0x20, '\0');
        data.address = i.type == ET_REL ? 0 : text_address + 0x1000;
        BuildSection debug;
        debug.name = ".debug_info";
        debug.data = info;
        debug.address = info_address;
        // This order gives the sections numbers 1 to 3, which the symbols and the relocation
        // section refer to by number.
        i.sections = {text, data, debug};
        size_t sym_size = i.elf64 ? 24 : 16;
        // The length is passed because the text contains zero bytes. The names start at 1 (abs), 5
        // (undef), 11 (common) and 18 (var), as the table below uses them.
        std::string pool("\0abs\0undef\0common\0var\0", 23);
        struct S {
            uint32_t name;
            uint8_t info;
            uint16_t shndx;
            uint64_t value;
        };
        // Each row is name offset, info, section index and value. Info holds the binding in its
        // upper four bits and the type in the lower four.
        const S syms[] = {{0, 0, 0, 0},
                          {0, STT_SECTION, 1, text_address},
                          {1, (STB_GLOBAL << 4) | STT_OBJECT, SHN_ABS, 0x12345678},
                          {5, (STB_GLOBAL << 4) | STT_NOTYPE, 0, 0},
                          {11, (STB_GLOBAL << 4) | STT_OBJECT, SHN_COMMON, 4},
                          {18, (STB_GLOBAL << 4) | STT_OBJECT, 2, data.address + 8}};
        std::string table;
        for (const S& s : syms) {
            std::string e(sym_size, '\0');
            i.put(e, 0, s.name, 4);
            // The two classes order the fields differently: 64-bit has info and section index
            // before the value, 32-bit has the value first. The size field stays zero.
            if (i.elf64) {
                e[4] = static_cast<char>(s.info);
                i.put(e, 6, s.shndx, 2);
                i.put(e, 8, s.value, 8);
            } else {
                i.put(e, 4, s.value, 4);
                e[12] = static_cast<char>(s.info);
                i.put(e, 14, s.shndx, 2);
            }
            table += e;
        }
        BuildSection symtab;
        symtab.name = ".symtab";
        symtab.type = SHT_SYMTAB;
        symtab.data = table;
        symtab.entry_size = sym_size;
        symtab.link = 5;
        BuildSection strtab;
        strtab.name = ".strtab";
        strtab.type = SHT_STRTAB;
        strtab.data = pool;
        BuildSection rel;
        rel.name = rela ? ".rela.debug_info" : ".rel.debug_info";
        rel.type = rela ? SHT_RELA : SHT_REL;
        // `link` names the symbol table, section 4, and `info` the section the records apply to,
        // 3.
        rel.link = 4;
        rel.info = 3;
        // A 64-bit record takes 24 bytes with an addend and 16 without; a 32-bit one takes 12 and
        // 8.
        size_t rec_size = i.elf64 ? (rela ? 24 : 16) : (rela ? 12 : 8);
        // An override changes the declared size alone; the records are still written at their real
        // size, which lets a case build an inconsistent section.
        rel.entry_size = entry_size != 0 ? entry_size : rec_size;
        for (const Rec& r : records) {
            std::string e(rec_size, '\0');
            if (i.elf64) {
                i.put(e, 0, r.offset, 8);
                // The 64-bit info word has the symbol in its upper half. The 32-bit one below has
                // it above an 8-bit type.
                i.put(e, 8, (uint64_t(r.symbol) << 32) | r.type, 8);
                if (rela)
                    i.put(e, 16, static_cast<uint64_t>(r.addend), 8);
            } else {
                i.put(e, 0, r.offset, 4);
                i.put(e, 4, (r.symbol << 8) | (r.type & 0xff), 4);
                if (rela)
                    i.put(e, 8, static_cast<uint64_t>(r.addend), 4);
            }
            rel.data += e;
        }
        // Appended in this order to become sections 4, 5 and 6.
        i.sections.push_back(symtab);
        i.sections.push_back(strtab);
        i.sections.push_back(rel);
        return i.build();
    }
};

// A 32-bit relocatable object of `machine` whose records are REL (addends in
// the section bytes).
void rel32_object(RelocImage& r, uint16_t machine) {
    r.img.type = ET_REL;
    r.img.elf64 = false;
    r.img.machine = machine;
    r.rela = false;
}

// What one relocation left behind. An empty `target` means that no section, or one without a name,
// was reported.
struct Outcome {
    std::string error; // message, empty when none
    uint64_t value = 0;
    std::string target;
    int run_time = 0;
};

// Loads .debug_info and relocates one value through the context variant. Errors become text, so a
// case can compare the whole result field by field.
Outcome relocate(ElfFile* file, uint64_t offset, uint64_t value, size_t size, Context* ctx = nullptr) {
    ElfSection* info = section_named(file, ".debug_info");
    Outcome o;
    if (elf_load(info) < 0) {
        o.error = message(errno);
        return o;
    }
    uint8_t buf[8] = {};
    // The buffer always holds eight bytes, while `size` tells the relocation how many belong to
    // the value. On a little-endian host a narrow write changes the low end.
    memcpy(buf, &value, 8);
    ElfSection* target = nullptr;
    int error = trap_run([&] { drl_relocate_in_context(ctx, info, offset, buf, size, &target, &o.run_time); });
    if (error != 0)
        o.error = message(error);
    // Read back after an error too, so the cases can check that a failed relocation left the value
    // alone.
    memcpy(&o.value, buf, 8);
    o.target = target != nullptr ? str(target->name) : "";
    return o;
}

// Stands in for the lookup of a common symbol at run time. Symbol 4 has the value 4, and with an
// addend of 1 the case expects 0x7f0000000005.
int common_address(Context*, const ElfSymbolInfo* sym, uint64_t* address) {
    *address = 0x7f0000000000 + sym->value;
    return 0;
}

TEST_F(ElfReloc, Rules) {
    ElfSymbolHooks hooks = {nullptr, common_address};
    elf_set_symbol_hooks(&hooks);
    auto context = reinterpret_cast<Context*>(&hooks); // any non-null context
    struct Case {
        const char* what;
        // Fills a fresh RelocImage before it is built; what it does not set keeps the defaults.
        std::function<void(RelocImage&)> setup;
        uint64_t offset;
        uint64_t value; // as read, host order
        size_t size;
        bool with_context;
        Outcome want;
    };
    auto x64 = [](std::vector<Rec> recs) {
        // The records are captured by value because the returned function runs long after the
        // argument is gone.
        return [recs](RelocImage& r) {
            r.img.type = ET_REL;
            r.records = recs;
        };
    };
    // The pattern shows which bytes were written: a 4-byte result of 0x24 must leave
    // 0x1111111100000024.
    const uint64_t kUntouched = 0x1111111111111111;
    // The result is symbol + addend, less the offset for PC-relative types: 0x24 - 0x10 = 0x14.
    // Failing cases pass in 9 and expect 9 back. Some still name a section, because the symbol is
    // resolved before the check that fails.
    const Case cases[] = {
        {"32-bit against .text",
         x64({{0x10, R_X86_64_32, 1, 0x24}}),
         0x10,
         kUntouched,
         4,
         false,
         {"", 0x1111111100000024, ".text"}},
        {"64-bit against .text", x64({{0x10, R_X86_64_64, 1, 0x24}}), 0x10, kUntouched, 8, false, {"", 0x24, ".text"}},
        {"PC-relative",
         x64({{0x10, R_X86_64_PC32, 1, 0x24}}),
         0x10,
         kUntouched,
         4,
         false,
         {"", 0x1111111100000014, ".text"}},
        {"against a variable", x64({{0x8, R_X86_64_64, 5, 2}}), 0x8, 0, 8, false, {"", 10, ".data"}},
        {"no record at the offset", x64({{0x10, R_X86_64_32, 1, 0x24}}), 0x14, 7, 4, false, {"", 7, ""}},
        {"absolute symbol", x64({{0x10, R_X86_64_64, 2, 1}}), 0x10, 0, 8, false, {"", 0x12345679, ""}},
        {"symbol 0", x64({{0x10, R_X86_64_64, 0, 5}}), 0x10, 0, 8, false, {"", 5, ""}},
        {"value narrower than the record",
         x64({{0x10, R_X86_64_32, 1, 0x24}}),
         0x10,
         9,
         2,
         false,
         {"Invalid relocation record", 9, ".text"}},
        {"undefined symbol", x64({{0x10, R_X86_64_64, 3, 0}}), 0x10, 9, 8, false, {"Invalid relocation record", 9, ""}},
        {"common symbol without a context",
         x64({{0x10, R_X86_64_64, 4, 0}}),
         0x10,
         9,
         8,
         false,
         {"Common relocation record unsupported", 9, ""}},
        {"common symbol in a context", x64({{0x10, R_X86_64_64, 4, 1}}), 0x10, 0, 8, true, {"", 0x7f0000000005, "", 1}},
        {"symbol past the table",
         x64({{0x10, R_X86_64_64, 9, 0}}),
         0x10,
         9,
         8,
         false,
         {"Invalid ELF symbol index", 9, ""}},
        {"unsupported type",
         x64({{0x10, R_X86_64_GOTPCREL, 1, 0}}),
         0x10,
         9,
         8,
         false,
         {"Unsupported relocation type", 9, ".text"}},
        {"type 0 writes nothing and reports no section",
         x64({{0x10, R_X86_64_NONE, 1, 0}}),
         0x10,
         9,
         8,
         false,
         {"", 9, ""}},
        {"value past the section",
         x64({{0x3c, R_X86_64_64, 1, 0}}),
         0x3c,
         9,
         8,
         false,
         {"Invalid relocation offset", 9, ""}},
        {"unsupported machine",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.machine = EM_S390;
             r.records = {{0x10, 1, 1, 0}};
         },
         0x10,
         9,
         8,
         false,
         {"Unsupported ELF machine code", 9, ".text"}},
        {"entry size not dividing the section",
         [](RelocImage& r) {
             // Two records of 24 bytes make 48, which 32 does not divide.
             r.img.type = ET_REL;
             r.records = {{0x10, R_X86_64_64, 1, 0}, {0x18, R_X86_64_64, 1, 0}};
             r.entry_size = 32;
         },
         0x10,
         9,
         8,
         false,
         {"Invalid sh_entsize", 9, ""}},
        {"entry size below the record",
         [](RelocImage& r) {
             // Three records make 72 bytes, which 8 does divide, so it is the size of a single
             // entry that has to be refused here.
             r.img.type = ET_REL;
             r.records = {{0x10, R_X86_64_64, 1, 0}, {0x18, R_X86_64_64, 1, 0}, {0x20, R_X86_64_64, 1, 0}};
             r.entry_size = 8;
         },
         0x10,
         9,
         8,
         false,
         {"Invalid sh_entsize", 9, ""}},
        {"executable: located, unchanged",
         [](RelocImage& r) {
             // In a linked file the value is already final. The record still serves to find the
             // section, here through "var" at 0x401000 + 0x1000 + 8, while the 9 stays.
             r.img.type = ET_EXEC;
             r.text_address = 0x401000;
             r.info_address = 0;
             r.records = {{0x10, R_X86_64_64, 5, 0}};
         },
         0x10,
         9,
         8,
         false,
         {"", 9, ".data"}},
        {"shared object: record offsets are addresses",
         [](RelocImage& r) {
             // The section begins at 0x2000, so the record at 0x2010 belongs to the value at
             // offset 0x10.
             r.img.type = ET_DYN;
             r.info_address = 0x2000;
             r.records = {{0x2010, R_X86_64_64, 1, 0}};
         },
         0x10,
         9,
         8,
         false,
         {"", 9, ".text"}},
        {"i386 implicit addend",
         [](RelocImage& r) {
             rel32_object(r, EM_386);
             // REL keeps the addend in the section: 0x30 plus the symbol's 8 gives 0x38.
             r.info.replace(0x10, 4, std::string("\x30\x00\x00\x00", 4));
             r.records = {{0x10, R_386_32, 5, 0}};
         },
         0x10,
         0x30,
         4,
         false,
         {"", 0x38, ".data"}},
        {"i386 PC-relative implicit addend",
         [](RelocImage& r) {
             rel32_object(r, EM_386);
             // 0 + 0x30 - 0x10 = 0x20: symbol, stored addend, then the place.
             r.info.replace(0x10, 4, std::string("\x30\x00\x00\x00", 4));
             r.records = {{0x10, R_386_PC32, 1, 0}};
         },
         0x10,
         0x30,
         4,
         false,
         {"", 0x20, ".text"}},
        {"implicit addend past the section",
         [](RelocImage& r) {
             rel32_object(r, EM_386);
             // Two bytes at 0x10 still fit in the shortened section, but a 4-byte addend does not.
             r.info.resize(0x12);
             r.records = {{0x10, R_386_32, 1, 0}};
         },
         0x10,
         9,
         2,
         false,
         {"Invalid relocation record", 9, ".text"}},
        {"ARM 16-bit implicit addend, big-endian",
         [](RelocImage& r) {
             rel32_object(r, EM_ARM);
             r.img.big_endian = true;
             // In big-endian order these bytes are 0x0102, and the symbol's 8 makes 0x010a.
             r.info.replace(0x10, 2, std::string("\x01\x02", 2));
             r.records = {{0x10, R_ARM_ABS16, 5, 0}};
         },
         0x10,
         0x0102,
         2,
         false,
         {"", 0x010a, ".data"}},
        {"ARM unsupported type before the addend",
         [](RelocImage& r) {
             rel32_object(r, EM_ARM);
             // One byte is left at 0x10, so the addend could not be read either. Expecting the
             // type error fixes the order of the two checks.
             r.info.resize(0x11);
             r.records = {{0x10, R_ARM_CALL, 1, 0}};
         },
         0x10,
         9,
         1,
         false,
         {"Unsupported relocation type", 9, ".text"}},
        {"AArch64 PC-relative 16-bit",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.machine = EM_AARCH64;
             // 8 + 0x20 - 0x10 = 0x18, written to the low two bytes while the other six keep the
             // pattern.
             r.records = {{0x10, R_AARCH64_PREL16, 5, 0x20}};
         },
         0x10,
         kUntouched,
         2,
         false,
         {"", 0x1111111111110018, ".data"}},
        {"PowerPC 32-bit",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.elf64 = false;
             r.img.big_endian = true;
             r.img.machine = EM_PPC;
             // 8 + 4 = 12. The file is big-endian, but the value goes in and comes out in host
             // order.
             r.records = {{0x10, R_PPC_UADDR32, 5, 4}};
         },
         0x10,
         0,
         4,
         false,
         {"", 12, ".data"}},
        {"PPC64 32-bit with an 8-byte implicit addend",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.big_endian = true;
             r.img.machine = EM_PPC64;
             r.img.flags = 2;
             r.rela = false;
             // The relocated field has four bytes, yet the addend is read from eight: 0x40 + 8 =
             // 0x48. A 4-byte read would find zeros and give 8.
             r.info.replace(0x10, 8, std::string("\0\0\0\0\0\0\0\x40", 8));
             r.records = {{0x10, R_PPC64_ADDR32, 5, 0}};
         },
         0x10,
         0,
         4,
         false,
         {"", 0x48, ".data"}},
        {"PPC64 8-byte implicit addend past the section",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.big_endian = true;
             r.img.machine = EM_PPC64;
             r.img.flags = 2;
             r.rela = false;
             // The section ends at 0x14, so the 4-byte value fits while its 8-byte addend runs
             // past the end.
             r.info.resize(0x14);
             r.records = {{0x10, R_PPC64_ADDR32, 5, 0}};
         },
         0x10,
         9,
         4,
         false,
         {"Invalid relocation record", 9, ".data"}},
        {"MicroBlaze type 9 writes nothing",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.elf64 = false;
             r.img.big_endian = true;
             r.img.machine = 189;
             // The record is accepted without any effect: the 9 stays and no section is reported.
             r.records = {{0x10, 9, 1, 0}};
         },
         0x10,
         9,
         8,
         false,
         {"", 9, ""}},
        {"MicroBlaze type 9 needs 8 bytes",
         [](RelocImage& r) {
             r.img.type = ET_REL;
             r.img.elf64 = false;
             r.img.big_endian = true;
             r.img.machine = 189;
             // The same record as in the case before, now with a 4-byte value. The width is
             // checked although nothing would be written.
             r.records = {{0x10, 9, 1, 0}};
         },
         0x10,
         9,
         4,
         false,
         {"Invalid relocation record", 9, ".text"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelocImage image;
        c.setup(image);
        // A path of its own for each case, so that none opens an image written for another.
        std::string path = dir / std::to_string(n++);
        write_bytes(path, image.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        Outcome got = relocate(file, c.offset, c.value, c.size, c.with_context ? context : nullptr);
        EXPECT_EQ(got.error, c.want.error);
        EXPECT_EQ(got.value, c.want.value) << std::hex << got.value;
        EXPECT_EQ(got.target, c.want.target);
        EXPECT_EQ(got.run_time, c.want.run_time);
    }
}

TEST_F(ElfReloc, WithoutRelocationSectionTheValueIsUnchanged) {
    // A non-null start value, never followed, and a non-zero `run_time` show that the call clears
    // both results even when there is nothing to relocate.
    ElfSection* target = reinterpret_cast<ElfSection*>(this);
    int run_time = 5;
    ElfFile* file = elf_open(fixture("prog_nopie").c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSection* info = section_named(file, ".debug_info");
    ASSERT_EQ(elf_load(info), 0);
    ASSERT_EQ(info->reloc_section, nullptr);
    uint64_t value = 0x1234;
    drl_relocate_in_context(nullptr, info, 0, &value, sizeof(value), &target, &run_time);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(run_time, 0);
}

TEST_F(ElfReloc, UnorderedRecordsMakeRunsAndAreAllFound) {
    std::string log = dir / "log";
    // Logging has to be on before the first relocation, as the message about unordered records
    // comes from handling them.
    open_log_file(log.c_str());
    log_mode = LOG_ELF;
    RelocImage image;
    image.img.type = ET_REL;
    // Offsets 0x20 0x28 | 0x00 0x08 0x30 | 0x10 0x18 0x38: two breaks.
    const uint64_t offsets[] = {0x20, 0x28, 0x00, 0x08, 0x30, 0x10, 0x18, 0x38};
    // The addend differs for each record, so picking the wrong one gives a wrong value.
    for (uint64_t o : offsets) image.records.push_back({o, R_X86_64_64, 1, static_cast<int64_t>(0x100 + o)});
    write_bytes(dir / "unordered", image.build());
    ElfFile* file = elf_open((dir / "unordered").c_str());
    ASSERT_NE(file, nullptr) << error_text();
    for (uint64_t o : offsets) {
        SCOPED_TRACE(o);
        Outcome got = relocate(file, o, 0, 8);
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.value, 0x100 + o);
        EXPECT_EQ(got.target, ".text");
    }
    // No record starts at 0x4, so the value passes through; the neighbours at 0x00 and 0x08 must
    // not be taken for it.
    EXPECT_EQ(relocate(file, 0x4, 3, 4).value, 3u);
    ElfSection* rel = section_named(file, ".rela.debug_info");
    ASSERT_EQ(rel->reloc_run_count, 3u);
    // Each run reaches from its entry up to the next one: records 0 to 1, 2 to 4 and 5 to 7. Three
    // runs therefore need four bounds, the last being the record count.
    const uint32_t runs[] = {0, 2, 5, 8};
    for (int i = 0; i <= 3; i++) EXPECT_EQ(rel->reloc_runs[i], runs[i]) << i;
    // Ends logging to the file before it is read back.
    open_log_file(nullptr);
    std::string text = read_bytes(log);
    EXPECT_NE(text.find("ELF relocations are not ordered; the performances may be degraded."), std::string::npos)
        << text;
}

TEST_F(ElfReloc, OrderedRecordsMakeOneRun) {
    RelocImage image;
    image.img.type = ET_REL;
    // Eight records with rising offsets from 0 to 0x38, each with its own offset as addend.
    for (uint64_t o = 0; o < 0x40; o += 8) image.records.push_back({o, R_X86_64_64, 1, static_cast<int64_t>(o)});
    write_bytes(dir / "ordered", image.build());
    ElfFile* file = elf_open((dir / "ordered").c_str());
    ASSERT_NE(file, nullptr) << error_text();
    EXPECT_EQ(relocate(file, 0x38, 0, 8).value, 0x38u);
    ElfSection* rel = section_named(file, ".rela.debug_info");
    EXPECT_EQ(rel->reloc_run_count, 1u);
    // The closing bound of the single run equals the number of records.
    EXPECT_EQ(rel->reloc_runs[1], 8u);
}

} // namespace
