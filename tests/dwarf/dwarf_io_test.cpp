// The section reader on built sections: numbers in both byte orders, LEB128
// bounds, strings, positions, form checks, unit headers of 64-bit DWARF,
// attribute filters, relocation through the installed relocator, and
// DWARF 1 entries with their modified types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "tests/dwarf/dwarf_build.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

// Returns the first section whose name matches, or null if there is none. The scan starts at index
// 1 because entry 0 of an ELF section table is the reserved null section, and it passes over
// sections without a name before strcmp could see them.
ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    }
    return nullptr;
}

// An ELF file holding one section ".data1" with the bytes; null on error.
ElfFile* open_bytes(elf_test::TempDir& dir, const std::string& name, const std::string& bytes, bool big_endian = false,
                    bool elf64 = true) {
    // The bytes go in unchanged: big_endian sets the byte order of the file, which is what the
    // section reader goes by, while the caller's bytes stay as they are. The same bytes can
    // therefore be read in both orders.
    elf_test::ElfImage img;
    img.big_endian = big_endian;
    img.elf64 = elf64;
    img.sections.push_back(elf_test::text_section());
    elf_test::BuildSection s;
    s.name = ".data1";
    s.data = bytes;
    img.sections.push_back(s);
    std::string path = dir / name;
    elf_test::write_bytes(path, img.build());
    return elf_open(path.c_str());
}

// Turns the result of trap_run into text, with "ok" for zero, so that one string comparison covers
// both success and the exact message of a failure.
std::string text(int error) { return error == 0 ? "ok" : errno_to_str(error); }

// The debug sections written as a file and opened; null on error.
ElfFile* open_image(elf_test::TempDir& dir, const std::string& name, const DebugSections& d) {
    std::string path = dir / name;
    elf_test::write_bytes(path, image(d));
    return elf_open(path.c_str());
}

// Reads the header of the unit at the start of `info` into `desc` and
// leaves the reader at the entry after the unit's own one-byte entry.
void enter_second_entry(ElfFile* f, ElfSection* info, DioUnitDescriptor* desc) {
    // Position 12 is the 11-byte header of a 32-bit unit (4 length, 2 version, 4 abbreviation
    // offset, 1 address size) plus the one-byte abbreviation code of a unit entry without
    // attributes. It holds only for a unit at offset 0 built that way. The section is first
    // entered without a descriptor because dio_ReadUnit has yet to fill it, then again with it for
    // reading entries. The calls can trap, so callers run this inside trap_run.
    dio_LoadAbbrevTable(f);
    dio_EnterSection(nullptr, info, 0);
    dio_ReadUnit(desc, nullptr);
    dio_EnterSection(desc, info, 12);
}

TEST(DwarfIo, NumbersInTheFilesByteOrder) {
    test_ini_framework();
    elf_test::TempDir dir;
    // Fifteen bytes are exactly one number of each width: 1 + 2 + 4 + 8. Each byte equals its
    // offset plus one, so a value shows which bytes it was read from.
    const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 15);
    struct Case {
        const char* what;
        bool big;
        uint16_t u2;
        uint32_t u4;
        uint64_t u8;
    };
    // The two-byte number is read at offset 1, from the bytes 02 03: 0x0302 in little-endian order
    // and 0x0203 in big-endian order. The four-byte number then starts at offset 3 and the
    // eight-byte one at offset 7.
    const Case cases[] = {
        {"little-endian", false, 0x0302, 0x07060504, 0x0f0e0d0c0b0a0908},
        {"big-endian", true, 0x0203, 0x04050607, 0x08090a0b0c0d0e0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfFile* f = open_bytes(dir, c.what, bytes, c.big);
        ASSERT_NE(f, nullptr);
        ElfSection* s = section_named(f, ".data1");
        uint8_t u1 = 0;
        uint16_t u2 = 0;
        uint32_t u4 = 0;
        uint64_t u8 = 0;
        // The reader reports errors by trapping, so its calls run inside trap_run, which gives 0
        // when none occurred. The values are compared outside, since a gtest ASSERT inside the
        // lambda would leave only the lambda.
        ASSERT_EQ(trap_run([&] {
                      dio_EnterSection(nullptr, s, 0);
                      u1 = dio_ReadU1();
                      u2 = dio_ReadU2();
                      u4 = dio_ReadU4();
                      u8 = dio_ReadU8();
                  }),
                  0);
        EXPECT_EQ(u1, 1);
        EXPECT_EQ(u2, c.u2);
        EXPECT_EQ(u4, c.u4);
        EXPECT_EQ(u8, c.u8);
        EXPECT_EQ(dio_GetPos(), 15u);
        // The end itself is a valid position; one byte more is not.
        EXPECT_EQ(text(trap_run([&] { dio_SetPos(15); })), "ok");
        // These three calls rely on the position still being 15 from the SetPos before them; a
        // failed call must not move it back to where a one-byte skip would fit.
        EXPECT_EQ(text(trap_run([&] { dio_ReadU1(); })), "End of file");
        EXPECT_EQ(text(trap_run([&] { dio_SetPos(16); })), "End of file");
        EXPECT_EQ(text(trap_run([&] { dio_Skip(1); })), "End of file");
        // Only two bytes remain at position 13, so a four-byte read must fail even though it
        // starts inside the section.
        EXPECT_EQ(text(trap_run([&] {
                      dio_SetPos(13);
                      dio_ReadU4();
                  })),
                  "End of file");
        // A skip may land exactly on the end, just as SetPos may: 0 + 15 is accepted.
        EXPECT_EQ(text(trap_run([&] {
                      dio_SetPos(0);
                      dio_Skip(15);
                  })),
                  "ok");
        dio_ExitSection();
        // Entering has its own bounds check, whose message names the section instead of saying
        // "End of file". Offset 16 is one past the valid end position 15.
        EXPECT_TRUE(strstr(text(trap_run([&] { dio_EnterSection(nullptr, s, 16); })).c_str(),
                           "Invalid offset in '.data1' section") != nullptr);
    }
}

TEST(DwarfIo, Leb128NumbersAreBounded) {
    test_ini_framework();
    elf_test::TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t u64;
        int64_t s64;
        uint32_t u32;
        int32_t s32;
        size_t length;
        const char* error; // of every reader, or null
    };
    // Each byte carries seven bits, lowest group first. E5 8E 26 gives 0x65 + (0x0e << 7) + (0x26
    // << 14) = 101 + 1792 + 622592 = 624485. A signed read extends bit 6 of the last byte: C0 BB
    // 78 is 1973696 unsigned, and minus 2^21 that is -123456. The tenth byte starts at bit 63, so
    // only its lowest bit fits, and 7F there leaves just 1 << 63. The 32-bit readers return the
    // low half of the 64-bit value, which is 0 in that case.
    const Case cases[] = {
        {"zero", std::string(1, '\0'), 0, 0, 0, 0, 1, nullptr},
        {"one byte, sign bit set", "\x7f", 0x7f, -1, 0x7f, -1, 1, nullptr},
        {"two bytes", "\xe5\x8e\x26", 624485, 624485, 624485, 624485, 3, nullptr},
        {"negative", "\xc0\xbb\x78", 0x1e1dc0, -123456, 0x1e1dc0, -123456, 3, nullptr},
        {"all 64 bits", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", ~uint64_t{0}, -1, 0xffffffff, -1, 10, nullptr},
        {"bits past 64 dropped", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f", uint64_t{1} << 63,
         static_cast<int64_t>(uint64_t{1} << 63), 0, 0, 10, nullptr},
        {"eleven bytes", std::string(10, '\x80') + '\x01', 0, 0, 0, 0, 0, "Invalid LEB128 number"},
        {"unterminated at the end", "\x80\x80", 0, 0, 0, 0, 0, "End of file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfFile* f = open_bytes(dir, "leb" + std::to_string(n++), c.bytes);
        ASSERT_NE(f, nullptr);
        ElfSection* s = section_named(f, ".data1");
        uint64_t u64 = 0;
        int64_t s64 = 0;
        uint32_t u32 = 0;
        int32_t s32 = 0;
        size_t length = 0;
        int error = trap_run([&] {
            dio_EnterSection(nullptr, s, 0);
            u64 = dio_ReadU8LEB128();
            // The position after the unsigned read is the number of bytes consumed, as reading
            // began at 0. Each later reader starts again from 0, so all four decode the same
            // bytes.
            length = dio_GetPos();
            dio_SetPos(0);
            s64 = dio_ReadS8LEB128();
            dio_SetPos(0);
            u32 = dio_ReadULEB128();
            dio_SetPos(0);
            s32 = dio_ReadSLEB128();
        });
        // Stands outside the trapped code so that the section is also left after a read that
        // failed, before the next case enters its own.
        dio_ExitSection();
        if (c.error != nullptr) {
            EXPECT_TRUE(strstr(errno_to_str(error), c.error) != nullptr) << errno_to_str(error);
            continue;
        }
        ASSERT_EQ(error, 0) << errno_to_str(error);
        EXPECT_EQ(u64, c.u64);
        EXPECT_EQ(s64, c.s64);
        EXPECT_EQ(u32, c.u32);
        EXPECT_EQ(s32, c.s32);
        EXPECT_EQ(length, c.length);
    }
}

TEST(DwarfIo, StringsAndFormChecks) {
    test_ini_framework();
    elf_test::TempDir dir;
    // The length of 6 is given because the bytes contain NULs, at which a plain C string would
    // stop. They hold an empty string, "ab", and "cd" without a terminator.
    ElfFile* f = open_bytes(dir, "strings", std::string("\0ab\0cd", 6));
    ASSERT_NE(f, nullptr);
    ElfSection* s = section_named(f, ".data1");
    // Starts as a non-null value that is never dereferenced, so the null checked below must have
    // come from dio_ReadString, which returns null for an empty string.
    const char* first = reinterpret_cast<const char*>(1);
    const char* second = nullptr;
    ASSERT_EQ(trap_run([&] {
                  dio_EnterSection(nullptr, s, 0);
                  first = dio_ReadString();
                  second = dio_ReadString();
              }),
              0);
    EXPECT_EQ(first, nullptr);
    EXPECT_STREQ(second, "ab");
    // The position is now at "cd", where the section ends before any NUL; the reader must stop at
    // the section's end instead of running past it.
    EXPECT_EQ(text(trap_run([&] { dio_ReadString(); })), "End of file");
    dio_ExitSection();

    struct Case {
        void (*check)(uint16_t);
        uint16_t form;
        bool ok;
    };
    // Each check returns for a form that suits its kind of attribute and traps for others. A flag
    // may be stored as one data byte but not as two. References into another file or by signature
    // are refused by dio_ChkRef, while strings in the alternate file are accepted by
    // dio_ChkString.
    const Case cases[] = {
        {dio_ChkFlag, FORM_FLAG, true},        {dio_ChkFlag, FORM_FLAG_PRESENT, true},
        {dio_ChkFlag, FORM_DATA1, true},       {dio_ChkFlag, FORM_DATA2, false},
        {dio_ChkRef, FORM_REF_ADDR, true},     {dio_ChkRef, FORM_REF_UDATA, true},
        {dio_ChkRef, FORM_GNU_REF_ALT, false}, {dio_ChkRef, FORM_REF_SIG8, false},
        {dio_ChkAddr, FORM_ADDR, true},        {dio_ChkAddr, FORM_DATA8, false},
        {dio_ChkData, FORM_SEC_OFFSET, true},  {dio_ChkData, FORM_SDATA, true},
        {dio_ChkData, FORM_FLAG, false},       {dio_ChkString, FORM_GNU_STRP_ALT, true},
        {dio_ChkString, FORM_STRP, true},      {dio_ChkString, FORM_BLOCK1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        int error = trap_run([&] { c.check(c.form); });
        EXPECT_EQ(error == 0, c.ok);
        if (error != 0) {
            EXPECT_TRUE(strstr(errno_to_str(error), "expected") != nullptr);
        }
    }
    const uint8_t* addr = nullptr;
    uint64_t size = 0;
    // Only acceptance is tested here: no entry has been read, so the address and size handed back
    // are not looked at.
    EXPECT_NE(trap_run([&] { dio_ChkBlock(FORM_STRING, &addr, &size); }), 0);
    EXPECT_EQ(trap_run([&] { dio_ChkBlock(FORM_EXPRLOC, &addr, &size); }), 0);
}

// One unit of each header format, its forms read through a callback.
TEST(DwarfIo, UnitHeadersAndFormsOfEachFormat) {
    test_ini_framework();
    elf_test::TempDir dir;
    struct Case {
        const char* what;
        bool dwarf64;
        uint16_t version;
        uint64_t ref_addr_size;
    };
    // The last column is the size of a FORM_REF_ADDR value. DWARF 2 gives it the size of an
    // address, 8 here; from version 3 on it has the size of an offset, 4 in 32-bit and 8 in 64-bit
    // DWARF. Version 2 and version 3 of the 32-bit format therefore differ in layout.
    const Case cases[] = {
        {"32-bit DWARF 2", false, 2, 8},
        {"32-bit DWARF 3", false, 3, 4},
        {"64-bit DWARF 2", true, 2, 8},
        {"64-bit DWARF 4", true, 4, 8},
    };
    // Static so that the callback can append to it without capturing anything.
    static std::string seen;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugSections d;
        Bytes a;
        // The unit entry mixes forms whose size depends on the format (0x0e, 0x17, 0x10) with ones
        // that do not. Form 0x16 is indirect, so the real form is stored in the entry's data, and
        // 0x19 is a flag that takes no bytes at all.
        abbrev(a, 1, 0x11, true, {{0x03, 0x0e}, {0x10, 0x17}, {0x01, 0x13}, {0x1b, 0x16}, {0x49, 0x10}, {0x3f, 0x19}});
        abbrev(a, 2, 0x34, false, {{0x03, 0x08}});
        a.uleb(0);
        d.abbrev = a.b;
        // Offsets take 8 bytes in 64-bit DWARF and 4 otherwise. The header is 4 + 2 + 4 + 1 = 11
        // bytes, or 12 + 2 + 8 + 1 = 23 with the escape word and the 64-bit length.
        int off = c.dwarf64 ? 8 : 4;
        uint32_t header = c.dwarf64 ? 23 : 11;
        Bytes body;
        body.uleb(1).put(1, off).put(0x20, off);
        // Remembers where the sibling reference goes; it is written as zero and filled in once the
        // size of the unit is known.
        size_t body_sibling = body.size();
        // The 0x08 is the real form of the indirect attribute, an inline string, followed by
        // "dir". The last value refers to the unit's own entry, which starts right after the
        // header.
        body.u32(0).uleb(0x08).str("dir").put(header + 0, static_cast<int>(c.ref_addr_size));
        uint32_t var_at = static_cast<uint32_t>(header + body.size());
        body.uleb(2).str("v").u8(0);
        // For 32-bit DWARF 2 the body has 30 bytes, so end is 11 + 30 = 41. The unit starts at
        // offset 0, which makes offsets within the unit and within the section the same.
        uint32_t end = static_cast<uint32_t>(header + body.size());
        for (int i = 0; i < 4; i++)
            body.b[body_sibling + i] = static_cast<char>((end >> (8 * i)) & 0xff); // sibling = unit size
        (void)var_at;
        Bytes u;
        // A first word of 0xffffffff announces a 64-bit length. The length counts what follows it,
        // not itself: version, abbreviation offset, address size and body. The unit_size checked
        // below does include the length field, so it equals the size of all the bytes.
        if (c.dwarf64)
            u.u32(0xffffffff).u64(2 + 8 + 1 + body.size()).u16(c.version).u64(0).u8(8);
        else
            u.u32(2 + 4 + 1 + body.size()).u16(c.version).u32(0).u8(8);
        u.raw(body.b);
        d.info = u.b;
        ElfFile* f = open_image(dir, "fmt" + std::to_string(n++), d);
        ASSERT_NE(f, nullptr);
        ElfSection* info = section_named(f, ".debug_info");
        DioUnitDescriptor desc;
        seen.clear();
        int error = trap_run([&] {
            dio_LoadAbbrevTable(f);
            dio_EnterSection(nullptr, info, 0);
            dio_ReadUnit(&desc, [](uint16_t, uint16_t attr, uint16_t form) {
                char buf[128];
                snprintf(buf, sizeof buf, "%x/%x=%llx,%llu;", attr, form,
                         static_cast<unsigned long long>(dio_gFormData),
                         static_cast<unsigned long long>(dio_gFormDataSize));
                // Attribute 0 is not data but a marker. At the start of an entry its form is 3 for
                // the unit, which has children, and 2 for the variable, which has none; at the end
                // of the attributes it is 0. String values are found through dio_gFormDataAddr, so
                // they are printed as text.
                if (attr == 0)
                    snprintf(buf, sizeof buf, "0/%x;", form);
                else if (attr == 3 || attr == 0x1b)
                    snprintf(buf, sizeof buf, "%x/%x=%s;", attr, form, dio_gFormDataAddr);
                seen += buf;
            });
        });
        dio_ExitSection();
        ASSERT_EQ(error, 0) << errno_to_str(error);
        EXPECT_EQ(desc.is_64bit, c.dwarf64 ? 1 : 0);
        EXPECT_EQ(desc.unit_size, u.size());
        EXPECT_EQ(desc.version, c.version);
        char want[512];
        // The indirect attribute arrives under its resolved form 8, not 0x16. The four-byte
        // sibling reference is reported with size 8, while the section offset and form 0x10 are
        // reported with their size in the file. The null entry closing the children produces no
        // call.
        snprintf(want, sizeof want,
                 "0/3;3/e=hello;10/17=20,%d;1/13=%x,8;1b/8=dir;49/10=%x,%llu;3f/19=1,0;0/0;0/2;3/8=v;0/0;", off, end,
                 header, static_cast<unsigned long long>(c.ref_addr_size));
        EXPECT_EQ(seen, want);
    }
}

TEST(DwarfIo, AttributeFilterReadsRedirectingAttributes) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes a;
    abbrev(a, 1, 0x11, true, {});
    abbrev(a, 2, 0x2e, false, {{0x03, 0x08}, {0x47, 0x13}, {0x3a, 0x0b}, {0x31, 0x13}, {0x54, 0x13}, {0x49, 0x13}});
    a.uleb(0);
    d.abbrev = a.b;
    Bytes b;
    // Every reference is 11, the offset of the unit's own entry just behind the header, so each
    // passes as a target within the unit.
    b.uleb(1).uleb(2).str("f").u32(11).u8(1).u32(11).u32(11).u32(11).u8(0);
    d.info = unit(b.b);
    ElfFile* f = open_image(dir, "filter", d);
    ASSERT_NE(f, nullptr);
    ElfSection* info = section_named(f, ".debug_info");
    static std::string seen;
    seen.clear();
    DioUnitDescriptor desc;
    int error = trap_run([&] {
        enter_second_entry(f, info, &desc);
        // Asks for attribute 0x49 alone, yet the links 0x47, 0x31 and 0x54 are reported too; the
        // name, the file number and the start and end markers are not. The list is in decimal, so
        // its 49 is 0x31 and the attribute asked for is 73.
        dio_ReadEntry([](uint16_t, uint16_t attr, uint16_t) { seen += std::to_string(attr) + ","; }, 0x49);
    });
    dio_ExitSection();
    ASSERT_EQ(error, 0) << errno_to_str(error);
    EXPECT_EQ(seen, "71,49,84,73,");
}

TEST(DwarfIo, EntryAttributesStepOverUnlistedConstantsOnly) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes a;
    abbrev(a, 1, 0x11, true, {});
    // name, decl_file (data1), decl_line (data2), containing_type (ref4),
    // type (ref4), decl_column (indirect: udata)
    abbrev(a, 2, 0x13, false, {{0x03, 0x08}, {0x3a, 0x0b}, {0x3b, 0x05}, {0x1d, 0x13}, {0x49, 0x13}, {0x39, 0x16}});
    a.uleb(0);
    d.abbrev = a.b;
    Bytes b;
    // Both references hold 12, the offset of this entry itself. The indirect column is stored as
    // its form code 0x0f and then 300, which takes two LEB128 bytes.
    b.uleb(1).uleb(2).str("s").u8(1).u16(7).u32(12).u32(12).uleb(0x0f).uleb(300).u8(0);
    d.info = unit(b.b);
    ElfFile* f = open_image(dir, "listed", d);
    ASSERT_NE(f, nullptr);
    ElfSection* info = section_named(f, ".debug_info");
    static std::string seen;
    // Two functions with the same effect but different addresses: the attribute list is set for
    // one callback, and the last case shows that reading with another one ignores it. Start and
    // end markers are left out of the text.
    struct Note {
        static void attr(uint16_t, uint16_t a, uint16_t) {
            if (a != 0)
                seen += std::to_string(a) + ",";
        }
        static void other(uint16_t tag, uint16_t a, uint16_t form) { attr(tag, a, form); }
    };
    struct Case {
        const char* what;
        std::vector<uint16_t> listed;
        DioEntryCallback reader; // the callback entries are read with
        const char* seen;
    };
    // Only the constants 58, 59 and 57 can be stepped over. With just the column listed, the name
    // is still reported along with both references. An empty list filters nothing.
    const Case cases[] = {
        // References are read and checked whether listed or not.
        {"listed name and type", {0x03, 0x49}, Note::attr, "3,29,73,"},
        {"nothing listed", {}, Note::attr, "3,58,59,29,73,57,"},
        {"listed column", {0x39}, Note::attr, "3,29,73,57,"},
        {"listed for another callback", {0x03, 0x49}, Note::other, "3,58,59,29,73,57,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        uint64_t end = 0;
        DioUnitDescriptor desc;
        dio_SetEntryAttributes(Note::attr, c.listed.data(), static_cast<unsigned>(c.listed.size()));
        int error = trap_run([&] {
            enter_second_entry(f, info, &desc);
            dio_ReadEntry(c.reader, 0);
            end = dio_GetPos();
        });
        // The list is state of the reader that outlasts the call, so it is cleared before the
        // assertions, one of which may leave the test early.
        dio_SetEntryAttributes(nullptr, nullptr, 0);
        dio_ExitSection();
        ASSERT_EQ(error, 0) << errno_to_str(error);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(end, 12u + 1 + 2 + 1 + 2 + 4 + 4 + 1 + 2);
    }
}

TEST(DwarfIo, EntriesSteppedOverForTheirSiblingCheckTheirReferences) {
    test_ini_framework();
    elf_test::TempDir dir;
    struct Case {
        const char* what;
        bool dwarf64;
        bool bad_link; // the link to the declaration (0x47) points past the unit
        const char* want;
    };
    const Case cases[] = {
        {"32-bit DWARF", false, false, "ok 1,71,"},
        {"64-bit DWARF", true, false, "ok 1,71,"},
        {"a bad reference", false, true, "Invalid REF attribute value. Error reading DWARF data"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugSections d;
        Bytes a;
        abbrev(a, 1, 0x11, true, {});
        // name (strp), decl_file (data1), sibling (ref4), location
        // (exprloc), decl_column (indirect: udata), the declaration it
        // completes (0x47, ref4), a string, a section offset: all but the
        // two links are stepped over, some as one run.
        abbrev(a, 2, 0x2e, false,
               {{0x03, 0x0e},
                {0x3a, 0x0b},
                {0x01, 0x13},
                {0x02, 0x18},
                {0x39, 0x16},
                {0x47, 0x13},
                {0x1b, 0x08},
                {0x10, 0x17}});
        a.uleb(0);
        d.abbrev = a.b;
        int off = c.dwarf64 ? 8 : 4;
        uint32_t header = c.dwarf64 ? 23 : 11;
        Bytes body;
        body.uleb(1);
        uint32_t entry = static_cast<uint32_t>(header + body.size());
        // The string offset ahead of the sibling reference grows with the format, so a
        // stepped-over run has to use the offset size of the unit and not a fixed one.
        body.uleb(2).put(0, off).u8(1);
        size_t sibling_at = body.size();
        body.u32(0).uleb(3).u8(0x91).u8(0x10).u8(0x06).uleb(0x0f).uleb(300);
        // The good link points at the unit's own entry; 0x7fffff lies far beyond the unit. The
        // filter asks only for the sibling, so the error shows that the link is checked all the
        // same.
        body.u32(c.bad_link ? 0x7fffff : header).str("ab").put(0, off);
        // Taken before the terminator of the children is added, so the sibling reference points at
        // that null byte. In 32-bit DWARF the body has 29 bytes by then, giving 11 + 29 = 40; the
        // two longer offsets and the longer header make it 23 + 37 = 60 in 64-bit DWARF.
        uint32_t entry_end = static_cast<uint32_t>(header + body.size());
        body.u8(0);
        for (int i = 0; i < 4; i++) body.b[sibling_at + i] = static_cast<char>((entry_end >> (8 * i)) & 0xff);
        Bytes u;
        if (c.dwarf64)
            u.u32(0xffffffff).u64(2 + 8 + 1 + body.size()).u16(4).u64(0).u8(8);
        else
            u.u32(2 + 4 + 1 + body.size()).u16(4).u32(0).u8(8);
        u.raw(body.b);
        d.info = u.b;
        ElfFile* f = open_image(dir, "sibling" + std::to_string(n++), d);
        ASSERT_NE(f, nullptr);
        ElfSection* info = section_named(f, ".debug_info");
        static std::string seen;
        seen.clear();
        uint64_t end = 0;
        DioUnitDescriptor desc;
        int error = trap_run([&] {
            dio_LoadAbbrevTable(f);
            dio_EnterSection(nullptr, info, 0);
            // Without a callback this serves to fill the descriptor, which the next call passes on
            // so that entries are read with the unit's offset size.
            dio_ReadUnit(&desc, nullptr);
            dio_EnterSection(&desc, info, entry);
            // Twice: the second read goes by what the first one planned.
            for (int k = 0; k < 2; k++) {
                // Cleared on each pass, so on success the text checked below is that of the second
                // read alone.
                seen.clear();
                dio_SetPos(entry);
                dio_ReadEntry([](uint16_t, uint16_t attr, uint16_t) { seen += std::to_string(attr) + ","; }, 0x01);
                end = dio_GetPos();
            }
        });
        dio_ExitSection();
        // Success and failure are folded into one string: attributes gathered before a trap do not
        // count, only the message does.
        EXPECT_EQ(error == 0 ? "ok " + seen : text(error), c.want);
        if (error == 0) {
            EXPECT_EQ(end, entry_end);
        }
    }
}

// The relocator has no context parameter, so the shift and the section to report reach it through
// these globals.
uint64_t sShift = 0;
ElfSection* sTarget = nullptr;
// Shifts eight-byte values and leaves other sizes unchanged, so the addresses of the unit move
// while its four-byte offsets still point where they did. The value is copied with memcpy because
// buf need not be aligned. The target is optional; when asked for, it is reported for eight-byte
// values and set to null for the rest.
void test_relocator(ElfSection*, uint64_t, void* buf, size_t size, ElfSection** target) {
    if (size == 8) {
        uint64_t v;
        memcpy(&v, buf, 8);
        v += sShift;
        memcpy(buf, &v, 8);
    }
    if (target != nullptr)
        *target = size == 8 ? sTarget : nullptr;
}

TEST(DwarfIo, AddressesPassThroughTheRelocator) {
    test_ini_framework();
    elf_test::TempDir dir;
    DebugSections d;
    Bytes b = cu_entry();
    b.u8(0);
    d.info = unit(b.b);
    ElfFile* f = open_image(dir, "reloc", d);
    ASSERT_NE(f, nullptr);
    sShift = 0x400000;
    sTarget = section_named(f, ".text");
    // Must be installed before get_dwarf_cache, which reads the units and relocates their
    // addresses as it goes. It is removed once the cache exists, as the setting outlasts this
    // file.
    dio_set_relocator(test_relocator);
    DwarfCache* cache = nullptr;
    ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(f); }), 0);
    dio_set_relocator(nullptr);
    // The cache holds one record per ELF section, found by the section's index in the file.
    DwarfObject* cu = cache->sections[section_named(f, ".debug_info")->index].units;
    ASSERT_NE(cu, nullptr);
    // With the shift of 0x400000 the stored low address is 0x1000. The code section below can only
    // come from the target the relocator reported for an address.
    EXPECT_EQ(cu->low_pc, 0x401000u);
    EXPECT_EQ(cu->high_pc, 0x401100u);
    EXPECT_EQ(cu->code_section, sTarget);
    EXPECT_EQ(cu->unit->text_section, sTarget);
}

// DWARF 1: entries with lengths, attributes with the form in their low bits.
struct V1 {
    Bytes b;
    size_t start = 0;
    // Begins an entry with a zero length that end() fills in. Only one start is remembered, so
    // end() has to be called before the next entry begins; attribute values are written straight
    // to b in between.
    V1& entry(uint16_t tag) {
        start = b.size();
        b.u32(0).u16(tag);
        return *this;
    }
    V1& attr(uint16_t attr, uint16_t form) {
        // The attribute takes the upper bits and the form the low four: attribute 3 with the
        // string form 8 becomes 0x38.
        b.u16(static_cast<uint16_t>(attr << 4 | form));
        return *this;
    }
    V1& end() {
        // The length counts its own four bytes and the tag as well as the attributes.
        uint32_t len = static_cast<uint32_t>(b.size() - start);
        for (int i = 0; i < 4; i++) b.b[start + i] = static_cast<char>((len >> (8 * i)) & 0xff);
        return *this;
    }
};

TEST(DwarfIo, Dwarf1EntriesAndModifiedTypes) {
    test_ini_framework();
    elf_test::TempDir dir;
    struct Case {
        const char* what;
        bool sibling;
        uint8_t modifier;
        const char* error;
    };
    const Case cases[] = {
        {"pointer to a fundamental type", true, 1, nullptr},
        {"missing unit sibling", false, 1, "Missing compilation unit sibling attribute"},
        {"modifier byte 5", true, 5, "Invalid type modifier code"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V1 v;
        v.entry(0x11);
        size_t sib_at = 0;
        // DWARF 1 has no unit header, so the end of the unit is known only from the sibling
        // attribute of its first entry. Leaving it out produces the second case.
        if (c.sibling) {
            v.attr(0x01, FORM_REF);
            sib_at = v.b.size();
            v.b.u32(0);
        }
        v.attr(0x03, FORM_STRING).b.str("old.c");
        v.end();
        // With the sibling present the unit entry takes 6 + 6 + 8 = 20 bytes, so the variable
        // starts at 20. This offset is what its id must equal.
        size_t var_at = v.b.size();
        v.entry(0x34).attr(0x03, FORM_STRING).b.str("p");
        // A block of three bytes: one modifier, then the two-byte code of the fundamental type it
        // applies to.
        v.attr(0x06, FORM_BLOCK2).b.u16(3).u8(c.modifier).u16(7);
        v.end();
        v.b.u32(4); // null entry
        // Includes the four-byte null entry: 20 for the unit entry, 17 for the variable and 4 make
        // 41.
        uint32_t end = static_cast<uint32_t>(v.b.size());
        if (c.sibling)
            for (int i = 0; i < 4; i++) v.b.b[sib_at + i] = static_cast<char>((end >> (8 * i)) & 0xff);

        elf_test::ElfImage img;
        img.sections.push_back(elf_test::text_section());
        elf_test::BuildSection s;
        s.name = ".debug";
        s.data = v.b.b;
        img.sections.push_back(s);
        std::string path = dir / ("v1_" + std::to_string(n++));
        elf_test::write_bytes(path, img.build());
        ElfFile* f = elf_open(path.c_str());
        ASSERT_NE(f, nullptr);
        DwarfCache* cache = nullptr;
        // Succeeds for the broken units too. An error inside a unit does not stop the cache from
        // being built; it is recorded in bad_units of its section.
        ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(f); }), 0);
        ElfSection* sec = section_named(f, ".debug");
        DwarfSectionObjects* so = cache->sections + sec->index;
        if (c.error != nullptr) {
            ASSERT_EQ(so->bad_unit_cnt, 1u);
            EXPECT_TRUE(strstr(so->bad_units[0].error->format, c.error) != nullptr) << so->bad_units[0].error->format;
            continue;
        }
        // The message is evaluated only when the check fails, so bad_units[0] is read only if
        // there is an entry.
        ASSERT_EQ(so->bad_unit_cnt, 0u) << so->bad_units[0].error->format;
        DwarfObject* cu = so->units;
        ASSERT_NE(cu, nullptr);
        EXPECT_STREQ(cu->name, "old.c");
        EXPECT_EQ(cu->unit->desc.version, 1);
        EXPECT_EQ(cu->unit->desc.unit_size, end);
        DwarfObject* p = cu->children;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->id, var_at);
        EXPECT_STREQ(p->name, "p");
        ASSERT_NE(p->type, nullptr);
        // The modifier block becomes a chain of type objects: the variable's type is a pointer,
        // whose own type is the fundamental type with code 7.
        EXPECT_EQ(p->type->tag, TAG_mod_pointer);
        ASSERT_NE(p->type->type, nullptr);
        EXPECT_EQ(p->type->type->tag, TAG_fund_type);
        EXPECT_EQ(p->type->type->fund_type, 7);
    }
}

} // namespace
