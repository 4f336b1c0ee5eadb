// The ELF file cache on real files: identity by path, alias, device and
// inode; header and table checks on damaged files; section loading and
// mapping; detection of files rewritten in place; the symbol-name hash.
#include "services/elf/elf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trace.h"
#include "services/elf/elf_internal.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace elf_test;

namespace {

// Shared by all tests in the process and appended to by the close listener, so a test must look at
// it after clearing it, or names from earlier closes count too.
std::vector<std::string> disposed;
void record_close(ElfFile* file) { disposed.push_back(file->name); }

class ElfCache : public ::testing::Test {
protected:
    // The static flag limits registration to once per process although SetUp runs before each
    // test, so one close adds one name, which the invalidation test counts on. The list is cleared
    // last, so names recorded during the set-up itself do not reach the test.
    void SetUp() override {
        test_ini_queue();
        static bool listening = false;
        if (!listening) {
            elf_add_close_listener(record_close);
            listening = true;
        }
        disposed.clear();
    }
    TempDir dir;
};

// Starts at index 1 because entry 0 of an ELF section table is the reserved null section. A
// section may have a null name when the file has no usable name pool, hence the check before
// strcmp. The first match wins, and null means there is none.
ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    return nullptr;
}

// Compares the text exactly, without resolving anything, so the caller must pass the path in the
// same spelling that was given to elf_open.
bool has_alias(const ElfFile* file, const std::string& path) {
    for (uint32_t i = 0; i < file->alias_count; i++)
        if (path == file->aliases[i])
            return true;
    return false;
}

// The temporary directory may itself lie behind a symbolic link, so expected names are resolved
// before comparison. The path must exist, since std::filesystem::canonical throws otherwise.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A 64-bit symbol entry.
std::string sym64(const ElfImage& img, uint32_t name, uint8_t info, uint16_t shndx, uint64_t value) {
    // The entry is 24 bytes: name offset at 0, info at 4, section index at 6, value at 8. The byte
    // at 5 and the size at 16 stay zero from the initial fill.
    std::string s(24, '\0');
    img.put(s, 0, name, 4);
    s[4] = static_cast<char>(info);
    img.put(s, 6, shndx, 2);
    img.put(s, 8, value, 8);
    return s;
}

// An executable with .text, a symbol table over `names` (each a global
// function in .text) and its string table.
ElfImage with_symbols(const std::vector<std::string>& names) {
    // File section indices run one ahead of img.sections, because the null section takes index 0:
    // .text is 1, .symtab 2, .strtab 3. That is why the symbol table's link is 3, while callers
    // reach the symbol table as sections[1] and the string table as sections[2].
    ElfImage img;
    img.sections.push_back(text_section());
    BuildSection symtab, strtab;
    symtab.name = ".symtab";
    symtab.type = SHT_SYMTAB;
    symtab.link = 3;
    symtab.entry_size = 24;
    strtab.name = ".strtab";
    strtab.type = SHT_STRTAB;
    // The leading NUL makes offset 0 the empty name, which the null symbol uses, so the first real
    // name starts at offset 1.
    strtab.data = std::string(1, '\0');
    // Entry 0 is the null symbol, so names[i] becomes symbol i + 1.
    symtab.data = std::string(24, '\0');
    for (size_t i = 0; i < names.size(); i++) {
        // Taken before the name is appended, so it is the name's own start. For "a",
        // "__GOTT_BASE__", "b" the offsets are 1, 3 and 17: the second name takes 13 characters
        // and a NUL.
        uint32_t off = static_cast<uint32_t>(strtab.data.size());
        strtab.data += names[i] + '\0';
        symtab.data += sym64(img, off, (STB_GLOBAL << 4) | STT_FUNC, 1, 0x401000 + i);
    }
    img.sections.push_back(symtab);
    img.sections.push_back(strtab);
    return img;
}

// Walks a symbol section's name hash the way the symbol readers do.
std::vector<int32_t> lookup(ElfSection* sec, const char* name) {
    std::vector<int32_t> found;
    // A section without a hash has no buckets, and the modulo below would divide by zero.
    if (sec->name_hash_size == 0)
        return found;
    // The names are read straight from the linked string table, so its data must already be
    // loaded; opening the file is relied on for that.
    ElfSection* strtab = sec->file->sections + sec->link;
    // A bucket holds the index of the first symbol in its chain, and name_hash_next, indexed by
    // symbol, gives the following one. Index 0 is the null symbol, which has no name to find, so
    // it can serve as the end mark.
    for (int32_t i = sec->name_hash[calc_symbol_name_hash(name) % sec->name_hash_size]; i != 0;
         i = sec->name_hash_next[i]) {
        // The name offset is the first field of a 24-byte entry, so this walk fits 64-bit files.
        // The reader takes the file as argument because byte order depends on it.
        uint32_t off = vyr_elf::elf_u32(sec->file, sec->data + size_t(i) * 24);
        // Different names can share a bucket, so the hash match has to be confirmed by comparing
        // the names.
        if (cmp_symbol_names(reinterpret_cast<const char*>(strtab->data) + off, name) == 0)
            found.push_back(i);
    }
    return found;
}

// The smallest image the tests expect to open: .text as section 1 and one segment of 0x100 bytes.
// The builder adds a name pool after the listed sections, so the file has three section headers
// counting the null one.
ElfImage plain() {
    ElfImage img;
    img.sections.push_back(text_section());
    BuildSegment seg;
    seg.file_size = seg.memory_size = 0x100;
    img.segments.push_back(seg);
    return img;
}

// Takes the bytes by value, so the change stays in the copy. The position must lie inside the
// string, as operator[] does not check it.
std::string patched(std::string bytes, size_t at, uint8_t value) {
    bytes[at] = static_cast<char>(value);
    return bytes;
}

// The added section becomes file section 2, between .text and the name pool.
ElfImage with_section(BuildSection s) {
    ElfImage img = plain();
    img.sections.push_back(std::move(s));
    return img;
}

// The default of 32 data bytes matters to cases that give a false offset or flag: the section is
// not empty, so loading it has something to read.
BuildSection named(const char* name, uint32_t type, std::string data = std::string(32, 'd')) {
    BuildSection s;
    s.name = name;
    s.type = type;
    s.data = std::move(data);
    return s;
}

// The link is opened first on purpose: the cache must name the entry by the resolved target, keep
// the link path as an alias, and then find the same entry when asked for the target directly.
TEST_F(ElfCache, SymbolicLinkThenTargetIsOneFileNamedByTarget) {
    std::string target = dir / "prog";
    copy_file(fixture("prog_nopie"), target);
    std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ElfFile* by_link = elf_open(link.c_str());
    ASSERT_NE(by_link, nullptr) << error_text();
    EXPECT_EQ(std::string(by_link->name), canonical(target));
    EXPECT_TRUE(has_alias(by_link, link));
    EXPECT_EQ(elf_open(canonical(target).c_str()), by_link);
}

// Two hard links are both canonical paths, so resolving them cannot show that they are one file.
// The match has to come from device and inode, which are checked against stat at the end.
TEST_F(ElfCache, HardLinkIsTheCachedFileWithAnAlias) {
    std::string a = canonical(dir.path()) + "/a";
    std::string b = canonical(dir.path()) + "/b";
    copy_file(fixture("prog_nopie"), a);
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    ElfFile* fa = elf_open(a.c_str());
    ASSERT_NE(fa, nullptr) << error_text();
    ElfFile* fb = elf_open(b.c_str());
    EXPECT_EQ(fb, fa);
    EXPECT_TRUE(has_alias(fa, b));
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(fa->dev, st.st_dev);
    EXPECT_EQ(fa->ino, st.st_ino);
}

TEST_F(ElfCache, MissingFileKeepsItsErrorOnEveryLookup) {
    std::string path = dir / "missing";
    // The first round creates the failed record and the later ones are answered from it. errno
    // must carry the same code in all three.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elf_open(path.c_str()), nullptr);
        EXPECT_EQ(get_error_code(errno), ENOENT);
    }
    // The record stays even when the file appears: it keeps its error until it ages out.
    copy_file(fixture("prog_nopie"), path);
    EXPECT_EQ(elf_open(path.c_str()), nullptr);
    EXPECT_EQ(get_error_code(errno), ENOENT);
}

TEST_F(ElfCache, ReadsHeadersOfEveryLayout) {
    struct Case {
        const char* name;
        bool elf64;
        bool big_endian;
        uint16_t type;
        uint16_t machine;
    } cases[] = {
        {"64-bit little-endian executable", true, false, ET_EXEC, EM_X86_64},
        {"64-bit big-endian shared object", true, true, ET_DYN, EM_S390},
        {"32-bit little-endian relocatable", false, false, ET_REL, EM_386},
        {"32-bit big-endian executable", false, true, ET_EXEC, EM_PPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage img;
        img.elf64 = c.elf64;
        img.big_endian = c.big_endian;
        img.type = c.type;
        img.machine = c.machine;
        // The four bytes differ, so a value read in the wrong byte order cannot pass as correct.
        img.flags = 0x12345678;
        // Small enough for a 32-bit address field, since the same value is used for both classes.
        img.entry = 0x8048000;
        img.os_abi = 3;
        img.sections.push_back(text_section());
        BuildSegment seg;
        seg.offset = 0;
        seg.address = 0x8048000;
        seg.file_size = 0x100;
        // Differs from the file size, so mixing up the two fields would show in the check on
        // memory_size.
        seg.memory_size = 0x200;
        seg.flags = PF_R | PF_X;
        img.segments.push_back(seg);
        std::string path = dir / c.name;
        write_bytes(path, img.build());
        ElfFile* f = elf_open(path.c_str());
        ASSERT_NE(f, nullptr) << error_text();
        EXPECT_EQ(f->elf64, c.elf64);
        EXPECT_EQ(f->big_endian, c.big_endian);
        // Swapping is expected exactly for big-endian files, which holds on a little-endian host.
        EXPECT_EQ(f->byte_swap, c.big_endian);
        EXPECT_EQ(f->type, c.type);
        EXPECT_EQ(f->machine, c.machine);
        EXPECT_EQ(f->flags, 0x12345678u);
        EXPECT_EQ(f->entry_address, 0x8048000u);
        EXPECT_EQ(f->os_abi, 3);
        // The null section, .text and the name pool that the builder adds.
        ASSERT_EQ(f->section_count, 3u);
        EXPECT_STREQ(f->sections[1].name, ".text");
        EXPECT_EQ(f->sections[1].address, 0x401000u);
        EXPECT_EQ(f->sections[1].size, 16u);
        EXPECT_EQ(f->sections[1].flags, uint32_t(SHF_ALLOC | SHF_EXECINSTR));
        ASSERT_EQ(f->pheader_count, 1u);
        EXPECT_EQ(f->pheaders[0].memory_size, 0x200u);
        EXPECT_EQ(f->pheaders[0].flags, uint32_t(PF_R | PF_X));
        // Opening reads the headers; the section's bytes are requested separately here, and must
        // be the 16 filler bytes in each layout.
        ASSERT_EQ(elf_load(f->sections + 1), 0) << error_text();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->sections[1].data), 16), std::string(16, '\x90'));
    }
}

TEST_F(ElfCache, NamesNeedAPool) {
    struct Case {
        const char* name;
        // An empty optional leaves the value to the image builder, so the last case, with both
        // empty, is the control in which the name resolves.
        std::optional<uint16_t> shstrndx;
        std::optional<uint32_t> name_offset;
        bool text_named;
    } cases[] = {
        {"pool index 0", 0, std::nullopt, false},
        {"pool index out of range", 99, std::nullopt, false},
        {"name offset outside the pool", std::nullopt, 5000, false},
        {"name offset inside the pool", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage img;
        img.sections.push_back(text_section());
        img.sections[0].name_offset = c.name_offset;
        img.shstrndx = c.shstrndx;
        std::string path = dir / c.name;
        write_bytes(path, img.build());
        ElfFile* f = elf_open(path.c_str());
        // An unusable pool index or name offset costs the section its name but does not fail the
        // open, unlike a pool whose own offset or size is wrong.
        ASSERT_NE(f, nullptr) << error_text();
        ASSERT_EQ(f->section_count, 3u);
        if (c.text_named) {
            EXPECT_STREQ(f->sections[1].name, ".text");
        } else {
            EXPECT_EQ(f->sections[1].name, nullptr);
        }
    }
}

TEST_F(ElfCache, SectionsFromOneMebibyteAreMapped) {
    struct Case {
        uint64_t size;
        bool mapped;
    } cases[] = {{0x100000, true}, {0xfffff, false}, {0x100001, true}, {16, false}};
    // The sizes sit on both sides of the limit: 0x100000 is mapped, 0xfffff is read into memory,
    // and 0x100001 shows that a length that is not a whole number of pages still maps.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ElfImage img;
        BuildSection big;
        big.name = ".debug_info";
        big.data = std::string(c.size, '\0');
        // Stamps the first byte of each 4096-byte block with its block number plus one, modulo
        // 256, so data taken from a wrong offset would not compare equal. The byte at 8192, for
        // example, becomes 3.
        for (size_t i = 0; i < big.data.size(); i += 4096) big.data[i] = static_cast<char>(i / 4096 + 1);
        // Marks the very end, so losing the last byte is noticed. In the 0x100001 case this is
        // also the first byte of the last block, and 'z' replaces its stamp.
        big.data.back() = 'z';
        img.sections.push_back(big);
        std::string path = dir / std::to_string(c.size);
        write_bytes(path, img.build());
        ElfFile* f = elf_open(path.c_str());
        ASSERT_NE(f, nullptr) << error_text();
        ElfSection* s = section_named(f, ".debug_info");
        ASSERT_EQ(elf_load(s), 0) << error_text();
        EXPECT_EQ(s->mmap_address != nullptr, c.mapped);
        ASSERT_NE(s->data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->data), s->size), big.data);
        // Kept to show that a second load succeeds and leaves the pointer as it was; callers may
        // hold on to it.
        const uint8_t* data = s->data;
        EXPECT_EQ(elf_load(s), 0);
        EXPECT_EQ(s->data, data) << "loaded once";
    }
}

// The counts come from the file header, so the tables still have three and one entries, but with
// an entry size of zero nothing is copied into them and the fields stay zero. The indices are set
// regardless.
TEST_F(ElfCache, ZeroEntrySizesLeaveHeadersZero) {
    ElfImage img = plain();
    img.shentsize = 0;
    img.phentsize = 0;
    // With no header contents the pool's header would read as offset 0, which an open refuses, so
    // the image must declare that it has no pool.
    img.shstrndx = 0;
    std::string path = dir / "zero";
    write_bytes(path, img.build());
    ElfFile* f = elf_open(path.c_str());
    ASSERT_NE(f, nullptr) << error_text();
    ASSERT_EQ(f->section_count, 3u);
    for (uint32_t i = 0; i < f->section_count; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f->sections[i].index, i);
        EXPECT_EQ(f->sections[i].type, 0u);
        EXPECT_EQ(f->sections[i].size, 0u);
    }
    ASSERT_EQ(f->pheader_count, 1u);
    EXPECT_EQ(f->pheaders[0].type, 0u);
}

TEST_F(ElfCache, FileTruncatedAfterOpeningIsNotRead) {
    struct Case {
        uint64_t size;
    } cases[] = {{0x200000}, {64}};
    // One size is above the mapping limit and one below, so both ways of loading must notice the
    // change before touching the data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir / std::to_string(c.size);
        write_bytes(path, with_section(named(".debug_info", SHT_PROGBITS, std::string(c.size, 'x'))).build());
        ElfFile* f = elf_open(path.c_str());
        ASSERT_NE(f, nullptr) << error_text();
        // Cuts the file behind the cache's back. The headers are already in memory, so the section
        // still looks valid, and only a fresh look at the file can tell that it has changed.
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        ElfSection* s = section_named(f, ".debug_info");
        EXPECT_EQ(elf_load(s), -1) << "a mapping past the new end would fault on access";
        EXPECT_EQ(error_text(), "Invalid file mtime");
        EXPECT_EQ(s->data, nullptr);
    }
}

// Null data goes together with a successful return here, so a caller must judge a load by its
// result and not by the pointer.
TEST_F(ElfCache, EmptySectionLoadsToNothing) {
    ElfImage img;
    BuildSection empty;
    empty.name = ".empty";
    img.sections.push_back(empty);
    std::string path = dir / "empty";
    write_bytes(path, img.build());
    ElfFile* f = elf_open(path.c_str());
    ASSERT_NE(f, nullptr) << error_text();
    EXPECT_EQ(elf_load(section_named(f, ".empty")), 0);
    EXPECT_EQ(section_named(f, ".empty")->data, nullptr);
}

// One damaged file: how it is made, and where and how it must fail.
struct Damage {
    // Also the name of the file written for the case. It must be unique, because a failed open is
    // remembered by path, and it must not contain a slash.
    const char* name;
    // Called when the case's turn comes, so the images are built one at a time.
    std::function<std::string()> make;
    const char* load;    // section whose load must fail, or null: the open must fail
    const char* message; // the error's text begins with this
};

const char kEof[] = "Unexpected end of file";

// Each case spoils one thing in an image that would otherwise open, so the expected message shows
// which check caught it. Indices into the image's sections are one less than the section numbers
// in the file.
std::vector<Damage> damages() {
    std::vector<Damage> d;
    // A 32-bit ELF header has 52 bytes, so 51 is one too few for either class.
    d.push_back({"shorter than a 32-bit header", [] { return plain().build().substr(0, 51); }, nullptr, kEof});
    // 60 bytes are enough for the 52-byte header but not for the 64 bytes that the class of this
    // image requires.
    d.push_back({"64-bit header cut short", [] { return plain().build().substr(0, 60); }, nullptr, kEof});
    // 200 bytes are long enough for either header, so the failure comes from the identification
    // and not from the length.
    d.push_back({"no ELF magic", [] { return std::string(200, 'x'); }, nullptr, "Unsupported ELF identification code"});
    d.push_back({"bad data encoding", [] { return patched(plain().build(), EI_DATA, 3); }, nullptr,
                 "Invalid ELF data encoding ID"});
    d.push_back({"bad class", [] { return patched(plain().build(), EI_CLASS, 7); }, nullptr, "Invalid ELF class ID"});
    d.push_back({"core file",
                 [] {
                     ElfImage i = plain();
                     i.type = ET_CORE;
                     return i.build();
                 },
                 nullptr, "Invalid ELF type ID"});
    d.push_back({"version 2",
                 [] {
                     ElfImage i = plain();
                     i.version = 2;
                     return i.build();
                 },
                 nullptr, "Unsupported ELF version"});
    d.push_back({"no section header table",
                 [] {
                     ElfImage i = plain();
                     i.shoff = 0;
                     return i.build();
                 },
                 nullptr, "Invalid section header table's file offset"});
    d.push_back({"section header table past the end",
                 [] {
                     ElfImage i = plain();
                     i.shoff = 1u << 30;
                     return i.build();
                 },
                 nullptr, kEof});
    // The offset is 2^64 - 9. Adding the table's 3 * 64 = 192 bytes wraps round to 183, which lies
    // inside the file, so a bounds check that simply adds offset and size would accept it.
    d.push_back({"section header table offset near 2^64",
                 [] {
                     ElfImage i = plain();
                     i.shoff = ~uint64_t(0) - 8;
                     return i.build();
                 },
                 nullptr, kEof});
    // 65535 entries of 64 bytes need 4194240 bytes. The table starts inside the file, so checking
    // its offset alone is not enough.
    d.push_back({"section count running past the end",
                 [] {
                     ElfImage i = plain();
                     i.shnum = 0xffff;
                     return i.build();
                 },
                 nullptr, kEof});
    // One byte more than a 64-bit section header. The 41-byte case below does the same for the
    // 40-byte 32-bit header, and the 57-byte case for the 56-byte 64-bit program header.
    d.push_back({"section header entry of 65 bytes",
                 [] {
                     ElfImage i = plain();
                     i.shentsize = 65;
                     return i.build();
                 },
                 nullptr, "Format is not supported"});
    d.push_back({"32-bit section header entry of 41 bytes",
                 [] {
                     ElfImage i = plain();
                     i.elf64 = false;
                     i.shentsize = 41;
                     return i.build();
                 },
                 nullptr, "Format is not supported"});
    d.push_back({"program header table past the end",
                 [] {
                     ElfImage i = plain();
                     i.phoff = 1u << 30;
                     return i.build();
                 },
                 nullptr, kEof});
    d.push_back({"program header entry of 57 bytes",
                 [] {
                     ElfImage i = plain();
                     i.phentsize = 57;
                     return i.build();
                 },
                 nullptr, "Format is not supported"});
    // The builder's own pool is turned off, so the hand-made one becomes section 2 and shstrndx
    // must name it.
    d.push_back({"name pool at offset 0",
                 [] {
                     ElfImage i = plain();
                     i.name_pool = false;
                     // The length is passed explicitly because the text begins with a NUL; without
                     // it the string would be empty. It counts two NULs and the five characters of
                     // .text.
                     BuildSection p = named(".shstrtab", SHT_STRTAB, std::string("\0.text\0", 7));
                     p.offset = 0;
                     i.sections.push_back(p);
                     i.shstrndx = 2;
                     return i.build();
                 },
                 nullptr, "Invalid ELF string pool offset or size"});
    d.push_back({"name pool past the end",
                 [] {
                     ElfImage i = plain();
                     i.name_pool = false;
                     BuildSection p = named(".shstrtab", SHT_STRTAB, std::string("\0.text\0", 7));
                     p.size = uint64_t(1) << 40;
                     i.sections.push_back(p);
                     i.shstrndx = 2;
                     return i.build();
                 },
                 nullptr, kEof});
    // From here the open succeeds, since this section is not needed for it, and the error appears
    // when the section is loaded.
    d.push_back({"section past the end",
                 [] {
                     BuildSection s = named(".debug_info", SHT_PROGBITS);
                     s.offset = 1u << 30;
                     return with_section(s).build();
                 },
                 ".debug_info", kEof});
    d.push_back({"section of a huge size",
                 [] {
                     BuildSection s = named(".debug_info", SHT_PROGBITS);
                     s.size = uint64_t(1) << 62;
                     return with_section(s).build();
                 },
                 ".debug_info", kEof});
    // The offset is 2^64 - 5, and adding the 32 data bytes wraps round to 27, a small and
    // plausible end. The check has to avoid that sum.
    d.push_back({"section whose end wraps around",
                 [] {
                     BuildSection s = named(".debug_info", SHT_PROGBITS);
                     s.offset = ~uint64_t(0) - 4;
                     return with_section(s).build();
                 },
                 ".debug_info", kEof});
    // 0x200000 is above the mapping limit. Mapping beyond the end of a file can succeed and then
    // fault on access, so the range must be refused first.
    d.push_back({"large section past the end (would be mapped)",
                 [] {
                     BuildSection s = named(".debug_info", SHT_PROGBITS);
                     s.size = 0x200000;
                     return with_section(s).build();
                 },
                 ".debug_info", kEof});
    d.push_back({"NOBITS section",
                 [] {
                     BuildSection s = named(".bss", SHT_NOBITS);
                     s.nobits_size = 0x1000;
                     return with_section(s).build();
                 },
                 ".bss", "Section .bss has no data in the file"});
    d.push_back({"compressed section",
                 [] {
                     BuildSection s = named(".debug_info", SHT_PROGBITS);
                     s.flags = SHF_COMPRESSED;
                     return with_section(s).build();
                 },
                 ".debug_info", "compressed debug sections are not supported"});
    // Symbol sections are read while the file is opened, so this case and the symbol cases below
    // fail the open and need no explicit load.
    d.push_back({"symbol table without a string table in a shared object",
                 [] {
                     ElfImage i = with_symbols({"f"});
                     i.type = ET_DYN;
                     i.sections[1].link = 0;
                     return i.build();
                 },
                 nullptr, "Invalid symbol section"});
    d.push_back({"symbol name past its string table",
                 [] {
                     ElfImage i = with_symbols({"f"});
                     // Byte 24 is the start of symbol 1, whose first field is the name offset.
                     i.put(i.sections[1].data, 24, 5000, 4);
                     return i.build();
                 },
                 nullptr, "Invalid ELF string pool index"});
    d.push_back({"symbol name not terminated in its string table",
                 [] {
                     ElfImage i = with_symbols({"function"});
                     // Removes the NUL of the last name. Its offset is still inside the table, but
                     // reading the name would run past the end.
                     i.sections[2].data.pop_back();
                     return i.build();
                 },
                 nullptr, "ELF symbol name is not terminated in its string pool"});
    d.push_back({"symbol table past the end",
                 [] {
                     ElfImage i = with_symbols({"f"});
                     i.sections[1].offset = 1u << 30;
                     return i.build();
                 },
                 nullptr, kEof});
    d.push_back({"symbol table with a huge count",
                 [] {
                     ElfImage i = with_symbols({"f"});
                     // A multiple of the 24-byte entry size, giving 2^40 entries, so the size is
                     // refused for its extent and not for being uneven.
                     i.sections[1].size = uint64_t(24) << 40;
                     return i.build();
                 },
                 nullptr, kEof});
    d.push_back({"symbol string table past the end",
                 [] {
                     ElfImage i = with_symbols({"f"});
                     i.sections[2].offset = 1u << 30;
                     return i.build();
                 },
                 nullptr, kEof});
    d.push_back({"symbol string table of type NOBITS",
                 [] {
                     ElfImage i = with_symbols({"f"});
                     i.sections[2].type = SHT_NOBITS;
                     i.sections[2].nobits_size = 16;
                     return i.build();
                 },
                 nullptr, "Section .strtab has no data in the file"});
    // The debug links and the build-ID note are also read during the open, so damage to them fails
    // the whole file, whereas the same damage to .debug_info waits for its load.
    d.push_back({"compressed debug link",
                 [] {
                     BuildSection s = named(".gnu_debuglink", SHT_PROGBITS);
                     s.flags = SHF_COMPRESSED;
                     return with_section(s).build();
                 },
                 nullptr, "compressed debug sections are not supported"});
    d.push_back({"debug link past the end",
                 [] {
                     BuildSection s = named(".gnu_debuglink", SHT_PROGBITS);
                     s.offset = 1u << 30;
                     return with_section(s).build();
                 },
                 nullptr, kEof});
    d.push_back({"alternate link past the end",
                 [] {
                     BuildSection s = named(".gnu_debugaltlink", SHT_PROGBITS);
                     s.offset = 1u << 30;
                     return with_section(s).build();
                 },
                 nullptr, kEof});
    d.push_back({"build-ID note past the end",
                 [] {
                     BuildSection s = named(".note.gnu.build-id", SHT_NOTE);
                     s.flags = SHF_ALLOC;
                     s.offset = 1u << 30;
                     return with_section(s).build();
                 },
                 nullptr, kEof});
    // For PPC64 the flags value selects the ABI: with 1 the .opd section is required, and with 2,
    // in the next case, it is refused.
    d.push_back({"PPC64 ELFv1 without an OPD section",
                 [] {
                     ElfImage i = plain();
                     i.machine = EM_PPC64;
                     i.flags = 1;
                     return i.build();
                 },
                 nullptr, "PPC64 ELFv1 file must contain an OPD section"});
    d.push_back({"PPC64 ELFv2 with an OPD section",
                 [] {
                     ElfImage i = plain();
                     i.machine = EM_PPC64;
                     i.flags = 2;
                     i.sections.push_back(named(".opd", SHT_PROGBITS));
                     return i.build();
                 },
                 nullptr, "PPC64 ELFv2 file should not contain an OPD section"});
    return d;
}

TEST_F(ElfCache, DamagedFilesFailWithTheirOwnError) {
    for (const Damage& c : damages()) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        write_bytes(path, c.make());
        ElfFile* f = elf_open(path.c_str());
        // A null load name means that the open itself must fail. The second open must repeat both
        // the null result and the message.
        if (c.load == nullptr) {
            ASSERT_EQ(f, nullptr);
            EXPECT_EQ(get_error_code(errno), ERR_INV_FORMAT);
            EXPECT_NE(error_text().find(c.message), std::string::npos) << error_text();
            // The error is sticky.
            EXPECT_EQ(elf_open(path.c_str()), nullptr);
            EXPECT_NE(error_text().find(c.message), std::string::npos) << error_text();
            continue;
        }
        ASSERT_NE(f, nullptr) << error_text();
        ElfSection* s = section_named(f, c.load);
        ASSERT_NE(s, nullptr);
        // The second attempt shows that a failed load leaves no half-filled section behind that
        // would then count as loaded.
        for (int attempt = 0; attempt < 2; attempt++) {
            EXPECT_EQ(elf_load(s), -1);
            EXPECT_EQ(get_error_code(errno), ERR_INV_FORMAT);
            EXPECT_NE(error_text().find(c.message), std::string::npos) << error_text();
            EXPECT_EQ(s->data, nullptr);
        }
    }
}

// The same missing string table fails the open of a shared object in the damaged-file cases. For
// an executable's .dynsym the file opens and the section is merely left without a name hash.
TEST_F(ElfCache, BrokenDynamicSymbolsOfAnExecutableAreIgnored) {
    ElfImage img = with_symbols({"f"});
    img.sections[1].type = SHT_DYNSYM;
    img.sections[1].name = ".dynsym";
    img.sections[1].link = 0;
    std::string path = dir / "exec";
    write_bytes(path, img.build());
    ElfFile* f = elf_open(path.c_str());
    ASSERT_NE(f, nullptr) << error_text();
    EXPECT_EQ(section_named(f, ".dynsym")->name_hash_size, 0u);
    EXPECT_EQ(section_named(f, ".dynsym")->name_hash, nullptr);
}

// Opening a FIFO for reading normally blocks until a writer appears, so the file type must be
// checked without waiting, or this test would hang.
TEST_F(ElfCache, FifoIsNotOpened) {
    std::string path = dir / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(elf_open(path.c_str()), nullptr);
    EXPECT_EQ(error_text().rfind("Not a regular file", 0), 0u) << error_text();
}

TEST_F(ElfCache, PrefixTruncationSweepFindsNothing) {
    std::string whole = read_bytes(fixture("prog.o"));
    ASSERT_GT(whole.size(), 1000u);
    unsigned opened = 0;
    for (size_t len = 0; len <= whole.size(); len++) {
        // A new path for each length, because a failed open is remembered by path and would hide
        // the results of the later ones.
        std::string path = dir / ("p" + std::to_string(len));
        write_bytes(path, whole.substr(0, len));
        ElfFile* f = elf_open(path.c_str());
        if (f == nullptr) {
            // At any cut the failure must be reported as a format error; another code, such as a
            // failed system call's, stops the sweep and shows the length.
            ASSERT_EQ(get_error_code(errno), ERR_INV_FORMAT) << len << ": " << error_text();
            continue;
        }
        opened++;
        for (uint32_t i = 1; i < f->section_count; i++) {
            if (elf_load(f->sections + i) < 0) {
                ASSERT_EQ(get_error_code(errno), ERR_INV_FORMAT) << len << ": " << error_text();
            }
        }
        EXPECT_EQ(get_dwarf_file(f), f);
        unlink(path.c_str());
    }
    // The section header table ends the object file, so only the whole file opens.
    EXPECT_EQ(opened, 1u);
}

// Sets access and modification time alike, to the nanosecond. A failed ASSERT here leaves this
// helper but not the calling test.
void set_mtime(const std::string& path, const struct timespec& t) {
    struct timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ElfCache, FileRewrittenInPlaceWithinTheSameSecondIsInvalidated) {
    struct Case {
        const char* name;
        long nsec_delta; // change of the nanoseconds, same second
        size_t extra;    // bytes appended
    } cases[] = {
        {"same size, other nanoseconds", 1, 0},
        {"same time, other size", 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        ElfImage a = plain();
        write_bytes(path, a.build());
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        struct timespec t = st.st_mtim;
        // A fixed middle of the second leaves room to add a nanosecond without moving into the
        // next one.
        t.tv_nsec = 500000000;
        set_mtime(path, t);
        ElfFile* first = elf_open(path.c_str());
        ASSERT_NE(first, nullptr) << error_text();
        EXPECT_EQ(first->entry_address, 0x401000u);

        ElfImage b = plain();
        // The new entry address has the same width, so the file size stays equal unless the case
        // appends bytes; it also tells the new contents from the old.
        b.entry = 0x402000;
        write_bytes(path, b.build() + std::string(c.extra, '\0'));
        t.tv_nsec += c.nsec_delta;
        // Writing has set the modification time to now, so it is put back: one nanosecond later in
        // the first case, exactly as before in the second, where the size alone gives the change
        // away.
        set_mtime(path, t);

        // Cleared right before the call, so the count covers this invalidation and not the closes
        // of earlier rounds.
        disposed.clear();
        elf_invalidate();
        EXPECT_EQ(std::count(disposed.begin(), disposed.end(), canonical(path)), 1);
        ElfFile* second = elf_open(path.c_str());
        ASSERT_NE(second, nullptr) << error_text();
        EXPECT_EQ(second->entry_address, 0x402000u);
    }
}

// The counterpart of the rewriting test: nothing is closed, and the same pointer comes back, so
// callers may keep using a file that has not changed.
TEST_F(ElfCache, UnchangedFilesSurviveInvalidation) {
    std::string path = dir / "prog";
    copy_file(fixture("prog_nopie"), path);
    ElfFile* f = elf_open(path.c_str());
    ASSERT_NE(f, nullptr) << error_text();
    elf_invalidate();
    EXPECT_TRUE(disposed.empty());
    EXPECT_EQ(elf_open(path.c_str()), f);
}

TEST_F(ElfCache, ReopenRefusesAFileRewrittenMeanwhile) {
    struct Case {
        const char* name;
        bool rewrite;
    } cases[] = {{"unchanged", false}, {"rewritten within the second", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        ElfImage img = with_section(named(".debug_info", SHT_PROGBITS));
        write_bytes(path, img.build());
        ElfFile* f = elf_open(path.c_str());
        ASSERT_NE(f, nullptr) << error_text();
        // Puts the file in the state of a cached entry whose descriptor has been closed, so the
        // load below has to open it again and compare it with what was recorded.
        close(f->fd);
        f->fd = -1;
        if (c.rewrite) {
            // Stays in the same second with other nanoseconds. The modulo turns 999999999 + 1 into
            // 0, which is still a valid and different value.
            struct timespec t = {static_cast<time_t>(f->mtime), static_cast<long>(f->mtime_nsec + 1) % 1000000000};
            set_mtime(path, t);
        }
        ElfSection* s = section_named(f, ".debug_info");
        if (!c.rewrite) {
            EXPECT_EQ(elf_load(s), 0) << error_text();
            // The load has opened the file again and kept the descriptor.
            EXPECT_GE(f->fd, 0);
            continue;
        }
        EXPECT_EQ(elf_load(s), -1);
        EXPECT_EQ(error_text().rfind("Invalid file mtime", 0), 0u) << error_text();
        EXPECT_NE(f->error, nullptr) << "the failure is sticky";
    }
}

// A name ends at "@@", so the default version is ignored, while a single "@" stays part of the
// name. A space counts for nothing before "(", "[" or "{" but matters elsewhere, as "f x" and "fx"
// show.
TEST(ElfSymbolNames, HashAndComparisonFollowTheSameRules) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"malloc@@GLIBC_2.2.5", "malloc", true},
        {"malloc", "malloc@@GLIBC_2.2.5", true},
        {"malloc@GLIBC_2.2.5", "malloc", false},
        {"f (int)", "f(int)", true},
        {"a [3]", "a[3]", true},
        {"s {x}", "s{x}", true},
        {"f x", "fx", false},
        {"main", "main", true},
        {"main", "mai", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(cmp_symbol_names(c.a, c.b) == 0, c.equal);
        EXPECT_EQ(cmp_symbol_names(c.b, c.a) == 0, c.equal);
        // Names that compare equal must hash equal, or a lookup would search the wrong chain and
        // miss the symbol.
        if (c.equal) {
            EXPECT_EQ(calc_symbol_name_hash(c.a), calc_symbol_name_hash(c.b));
        }
    }
    EXPECT_EQ(calc_symbol_name_hash(""), 0u);
    // The SysV ELF hash itself.
    EXPECT_EQ(calc_symbol_name_hash("printf"), 0x077905a6u);
    // Each step shifts the hash left by four bits and adds the next byte: 0x65, 0x6c8, 0x6ce9,
    // 0x6cf04. Four letters are too short to reach the folding of the top bits, which "printf"
    // does.
    EXPECT_EQ(calc_symbol_name_hash("exit"), 0x0006cf04u);
    EXPECT_LT(cmp_symbol_names("abc", "abd"), 0);
    EXPECT_GT(cmp_symbol_names("abcd", "abc"), 0);
    // The byte 0x80 is compared as -128 with the terminating 0, so the longer name sorts first.
    EXPECT_LT(cmp_symbol_names("abc\x80", "abc"), 0) << "a byte of 0x80 or more is negative";
}

TEST_F(ElfCache, SymbolSectionsGetANameHash) {
    test_ini_queue();
    ElfFile* f = elf_open(fixture("prog_nopie").c_str());
    ASSERT_NE(f, nullptr) << error_text();
    ElfSection* symtab = section_named(f, ".symtab");
    ASSERT_NE(symtab, nullptr);
    // There are as many buckets as symbols, which also keeps the modulo in the lookup away from
    // zero for a table that has entries.
    EXPECT_EQ(symtab->name_hash_size, symtab->symbol_count);
    for (const char* name : {"main", "prog_counter", "prog_square"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lookup(symtab, name).size(), 1u);
    }
    EXPECT_TRUE(lookup(symtab, "no_such_symbol").empty());
    ElfSection* dynsym = section_named(f, ".dynsym");
    ASSERT_NE(dynsym, nullptr);
    EXPECT_TRUE(lookup(dynsym, "printf").empty()) << "undefined symbols are not entered";
    EXPECT_EQ(f->gott_symbols, 0);

    ElfImage img = with_symbols({"a", "__GOTT_BASE__", "b"});
    std::string path = dir / "gott";
    write_bytes(path, img.build());
    ElfFile* g = elf_open(path.c_str());
    ASSERT_NE(g, nullptr) << error_text();
    // One symbol bears the special name. The value is not its index, which is 2.
    EXPECT_EQ(g->gott_symbols, 1);
    // Symbol 0 is the null entry, so the third name has index 3.
    EXPECT_EQ(lookup(section_named(g, ".symtab"), "b"), std::vector<int32_t>{3});
}

TEST_F(ElfCache, LogsUnderTheElfMode) {
    std::string log = dir / "log";
    open_log_file(log.c_str());
    log_mode = LOG_ELF;
    std::string path = dir / "prog";
    copy_file(fixture("app"), path);
    ElfImage img = plain();
    // Exactly 0x100000 bytes, the smallest size that is mapped, so that the log gets its mapping
    // line.
    img.sections.push_back(named(".data", SHT_PROGBITS, std::string(0x100000, 'd')));
    write_bytes(dir / "big", img.build());
    ElfFile* f = elf_open(path.c_str());
    ASSERT_NE(f, nullptr) << error_text();
    ElfFile* big = elf_open((dir / "big").c_str());
    ASSERT_NE(big, nullptr) << error_text();
    ASSERT_EQ(elf_load(section_named(big, ".data")), 0) << error_text();
    EXPECT_EQ(elf_open((dir / "missing").c_str()), nullptr);
    // Removing the file makes its cache entry stale, so the invalidation below disposes of it and
    // logs that.
    unlink(path.c_str());
    elf_invalidate();
    open_log_file(nullptr);
    std::string text = read_bytes(log);
    // The creation line carries the path as it was passed in, while the later lines use the
    // resolved name. The mapping address differs between runs, so that text stops at 0x; the 2 in
    // the error line is ENOENT.
    for (const std::string& line : {
             "Create ELF file cache " + path,
             std::string("Found GNU build ID "),
             "Section .gnu_debuglink in ELF file " + canonical(dir.path()) + "/prog is loaded",
             "Section .data in ELF file " + canonical(dir.path()) + "/big is mapped to 0x",
             std::string("Error opening ELF file: 2 "),
             "Dispose ELF file cache " + canonical(dir.path()) + "/prog",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

} // namespace
