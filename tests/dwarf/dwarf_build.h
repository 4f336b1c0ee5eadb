// A small DWARF assembler for the tests: byte strings of abbreviation tables
// and units, put into ELF images next to a ".text" section.
#pragma once

#include <cstdint>
#include <string>

#include "tests/elf/elf_test_util.h"

namespace dwarf_test {

struct Bytes {
    std::string b;
    Bytes& u8(uint64_t v) { return put(v, 1); }
    Bytes& u16(uint64_t v) { return put(v, 2); }
    Bytes& u32(uint64_t v) { return put(v, 4); }
    Bytes& u64(uint64_t v) { return put(v, 8); }
    Bytes& put(uint64_t v, int n) {
        for (int i = 0; i < n; i++) b += static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
    Bytes& uleb(uint64_t v) {
        do {
            uint8_t c = v & 0x7f;
            v >>= 7;
            b += static_cast<char>(c | (v != 0 ? 0x80 : 0));
        } while (v != 0);
        return *this;
    }
    Bytes& sleb(int64_t v) {
        for (;;) {
            uint8_t c = v & 0x7f;
            v >>= 7;
            bool done = (v == 0 && !(c & 0x40)) || (v == -1 && (c & 0x40));
            b += static_cast<char>(c | (done ? 0 : 0x80));
            if (done)
                return *this;
        }
    }
    Bytes& str(const std::string& s) {
        b += s;
        b += '\0';
        return *this;
    }
    Bytes& raw(const std::string& s) {
        b += s;
        return *this;
    }
    size_t size() const { return b.size(); }
};

// One abbreviation declaration: code, tag, children, then attribute/form pairs.
inline Bytes& abbrev(Bytes& out, uint64_t code, uint64_t tag, bool children,
                     std::initializer_list<std::pair<uint64_t, uint64_t>> attrs) {
    out.uleb(code).uleb(tag).u8(children ? 1 : 0);
    for (auto& a : attrs) out.uleb(a.first).uleb(a.second);
    return out.uleb(0).uleb(0);
}

// A 32-bit unit of `version` with its body; the length is filled in.
inline std::string unit(const std::string& body, uint16_t version = 4, uint32_t abbrev_offset = 0,
                        uint8_t address_size = 8) {
    Bytes u;
    u.u32(2 + 4 + 1 + body.size()).u16(version).u32(abbrev_offset).u8(address_size).raw(body);
    return u.b;
}

// The usual abbreviations of the tests.
//   1 compile_unit (children): name string, language data1, low_pc addr, high_pc data4
//   2 subprogram (children): name string, sibling ref4, external flag_present
//   3 variable: name string, type ref4
//   4 base_type: name string, encoding data1, byte_size data1
//   5 subprogram: name strp
//   6 lexical_block (children)
//   7 subprogram: name string, low_pc addr, high_pc data4, ranges sec_offset
//   8 subprogram (children): name string
inline std::string standard_abbrevs() {
    Bytes a;
    abbrev(a, 1, 0x11, true, {{0x03, 0x08}, {0x13, 0x0b}, {0x11, 0x01}, {0x12, 0x06}});
    abbrev(a, 2, 0x2e, true, {{0x03, 0x08}, {0x01, 0x13}, {0x3f, 0x19}});
    abbrev(a, 3, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}});
    abbrev(a, 4, 0x24, false, {{0x03, 0x08}, {0x3e, 0x0b}, {0x0b, 0x0b}});
    abbrev(a, 5, 0x2e, false, {{0x03, 0x0e}});
    abbrev(a, 6, 0x0b, true, {});
    abbrev(a, 7, 0x2e, false, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x55, 0x17}});
    abbrev(a, 8, 0x2e, true, {{0x03, 0x08}});
    a.uleb(0);
    return a.b;
}

// The compile-unit entry of the usual abbreviations.
inline Bytes cu_entry(const std::string& name = "u.c", uint8_t language = 0x0c) {
    Bytes b;
    b.uleb(1).str(name).u8(language).u64(0x1000).u32(0x100);
    return b;
}

struct DebugSections {
    std::string abbrev = standard_abbrevs();
    std::string info;
    std::string str = std::string("\0hello\0", 7);
    std::string types;
    bool has_str = true;
};

inline std::string image(const DebugSections& d) {
    elf_test::ElfImage img;
    img.sections.push_back(elf_test::text_section());
    auto add = [&](const char* name, const std::string& data) {
        elf_test::BuildSection s;
        s.name = name;
        s.data = data;
        img.sections.push_back(s);
    };
    add(".debug_abbrev", d.abbrev);
    add(".debug_info", d.info);
    if (d.has_str)
        add(".debug_str", d.str);
    if (!d.types.empty())
        add(".debug_types", d.types);
    return img.build();
}

} // namespace dwarf_test
