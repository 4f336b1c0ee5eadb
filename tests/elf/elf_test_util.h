// Helpers of the ELF cache tests: a temporary directory, file copies, the
// text of the last error, and a builder of small ELF images whose every
// header field a test can damage.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "services/elf/elf.h"

namespace elf_test {

// A directory under /tmp removed with everything in it when the test ends.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array rather than a pointer to a literal.
        char tmpl[] = "/tmp/vyr-elf-XXXXXX";
        char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d != nullptr ? d : "/tmp";
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing, since
        // an exception leaving a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string fixture(const std::string& name) { return std::string(VYR_ELF_FIXTURES) + "/" + name; }

// The ASSERT compiles only because the function returns void. It leaves this helper alone: the
// calling test goes on after a failed write unless it checks for that itself.
inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void copy_file(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// What elf_open says about a path: "ok", or the text of its error.
inline std::string open_result(const std::string& path) {
    ElfFile* file = elf_open(path.c_str());
    if (file != nullptr)
        return "ok";
    // errno is read straight after the failed open, before another call can replace it.
    return errno_to_str(errno);
}

inline std::string error_text() { return errno_to_str(errno); }

// One section of a built image. Offset and size overrides go into the
// header only; the data is laid out as given.
struct BuildSection {
    std::string name;
    uint32_t type = SHT_PROGBITS;
    uint64_t flags = 0;
    std::string data;
    uint64_t address = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entry_size = 0;
    uint64_t alignment = 1;
    uint64_t nobits_size = 0; // size of a SHT_NOBITS section
    std::optional<uint64_t> offset;
    std::optional<uint64_t> size;
    // When set, this number goes into the header as it stands and the name is left out of the
    // pool, so a test can point a name anywhere, even past the pool's end.
    std::optional<uint32_t> name_offset;
};

// Nothing here is derived from the sections: a test that wants a segment to cover a section gives
// the file offset and address itself.
struct BuildSegment {
    uint32_t type = PT_LOAD;
    uint32_t flags = PF_R;
    uint64_t offset = 0, address = 0, file_size = 0, memory_size = 0, alignment = 0x1000;
};

// A small ELF image: header, program headers, section contents, the
// section-name pool and the section header table, in that order.
struct ElfImage {
    bool elf64 = true;
    bool big_endian = false;
    uint8_t os_abi = 0;
    uint16_t type = ET_EXEC;
    uint16_t machine = EM_X86_64;
    uint32_t version = EV_CURRENT;
    uint32_t flags = 0;
    uint64_t entry = 0x401000;
    std::vector<BuildSection> sections; // after the null section
    std::vector<BuildSegment> segments;
    bool name_pool = true; // append ".shstrtab" and point e_shstrndx at it
    // Unset means the true value worked out in build(); a set value replaces it in the ELF header
    // only, and the layout of the image stays the same.
    std::optional<uint16_t> shstrndx, shentsize, phentsize, shnum, phnum;
    std::optional<uint64_t> shoff, phoff;

    // Stores the low bytes of v at off in the image's byte order and grows the string with zeros
    // if the field lies past its end. For v = 0x1234 and two bytes, a little-endian image gets 34
    // 12 and a big-endian one 12 34. Higher bytes that do not fit the field are dropped.
    void put(std::string& b, size_t off, uint64_t v, int bytes) const {
        if (b.size() < off + bytes)
            b.resize(off + bytes);
        for (int i = 0; i < bytes; i++) {
            int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
            b[off + i] = static_cast<char>((v >> shift) & 0xff);
        }
    }
    // A field of the address class: 8 bytes in 64-bit files, else 4.
    int w() const { return elf64 ? 8 : 4; }

    std::string build() const {
        // Name offsets are filled in on a copy, so the image itself stays unchanged and can be
        // altered and built again.
        std::vector<BuildSection> secs = sections;
        // The pool starts with a zero byte so that offset 0 is the empty name, which the null
        // section uses. With one section ".text", its name gets offset 1, ".shstrtab" gets 7, and
        // the pool ends up 17 bytes long.
        std::string pool(1, '\0');
        for (auto& s : secs) {
            if (!s.name_offset) {
                s.name_offset = static_cast<uint32_t>(pool.size());
                pool += s.name + '\0';
            }
        }
        size_t pool_index = 0;
        if (name_pool) {
            BuildSection p;
            p.name = ".shstrtab";
            p.type = SHT_STRTAB;
            p.name_offset = static_cast<uint32_t>(pool.size());
            pool += p.name + '\0';
            // The data is taken only after the pool's own name was added; taken earlier, the pool
            // would lack the name its header points at.
            p.data = pool;
            secs.push_back(p);
            // The size after the push is the right index because the null section takes index 0:
            // with one section before it, the pool is secs[1] and header number 2.
            pool_index = secs.size();
        }
        size_t ehsize = elf64 ? 64 : 52;
        size_t phsize = elf64 ? 56 : 32;
        size_t shsize = elf64 ? 64 : 40;
        std::string b(ehsize + phsize * segments.size(), '\0');
        std::vector<uint64_t> offsets;
        for (auto& s : secs) {
            while (b.size() % 8 != 0) b += '\0';
            // A SHT_NOBITS section gets an offset too but adds no bytes, so the section after it
            // starts at the same place.
            offsets.push_back(b.size());
            if (s.type != SHT_NOBITS)
                b += s.data;
        }
        while (b.size() % 8 != 0) b += '\0';
        // For a 64-bit image with only text_section(), the code lies at 64 to 79, the pool at 80
        // to 96, and the table starts at 104 after padding. Three headers of 64 bytes make the
        // file 296 bytes long.
        uint64_t table = b.size();
        // Section headers: the null one, then each section.
        b.resize(table + shsize * (secs.size() + 1));
        for (size_t i = 0; i < secs.size(); i++) {
            const BuildSection& s = secs[i];
            size_t o = table + shsize * (i + 1);
            uint64_t off = s.offset.value_or(offsets[i]);
            uint64_t size = s.size.value_or(s.type == SHT_NOBITS ? s.nobits_size : s.data.size());
            put(b, o + 0, *s.name_offset, 4);
            put(b, o + 4, s.type, 4);
            if (elf64) {
                put(b, o + 8, s.flags, 8);
                put(b, o + 16, s.address, 8);
                put(b, o + 24, off, 8);
                put(b, o + 32, size, 8);
                put(b, o + 40, s.link, 4);
                put(b, o + 44, s.info, 4);
                put(b, o + 48, s.alignment, 8);
                put(b, o + 56, s.entry_size, 8);
            } else {
                put(b, o + 8, s.flags, 4);
                put(b, o + 12, s.address, 4);
                put(b, o + 16, off, 4);
                put(b, o + 20, size, 4);
                put(b, o + 24, s.link, 4);
                put(b, o + 28, s.info, 4);
                put(b, o + 32, s.alignment, 4);
                put(b, o + 36, s.entry_size, 4);
            }
        }
        for (size_t i = 0; i < segments.size(); i++) {
            const BuildSegment& p = segments[i];
            size_t o = ehsize + phsize * i;
            if (elf64) {
                put(b, o + 0, p.type, 4);
                // The flags are the second field in 64-bit program headers but the seventh in
                // 32-bit ones, so the two layouts differ in order and not just in width.
                put(b, o + 4, p.flags, 4);
                put(b, o + 8, p.offset, 8);
                put(b, o + 16, p.address, 8);
                // The physical address repeats the virtual one.
                put(b, o + 24, p.address, 8);
                put(b, o + 32, p.file_size, 8);
                put(b, o + 40, p.memory_size, 8);
                put(b, o + 48, p.alignment, 8);
            } else {
                put(b, o + 0, p.type, 4);
                put(b, o + 4, p.offset, 4);
                put(b, o + 8, p.address, 4);
                put(b, o + 12, p.address, 4);
                put(b, o + 16, p.file_size, 4);
                put(b, o + 20, p.memory_size, 4);
                put(b, o + 24, p.flags, 4);
                put(b, o + 28, p.alignment, 4);
            }
        }
        memcpy(&b[0], ELFMAG, SELFMAG);
        b[EI_CLASS] = static_cast<char>(elf64 ? ELFCLASS64 : ELFCLASS32);
        b[EI_DATA] = static_cast<char>(big_endian ? ELFDATA2MSB : ELFDATA2LSB);
        // The version byte of the identification is fixed; the version member changes only the
        // separate four-byte field at offset 20.
        b[EI_VERSION] = EV_CURRENT;
        b[EI_OSABI] = static_cast<char>(os_abi);
        put(b, 16, type, 2);
        put(b, 18, machine, 2);
        put(b, 20, version, 4);
        put(b, 24, entry, w());
        // From here on, offsets depend on the width of the entry field. In 64-bit files the table
        // offsets are at 32 and 40 and the flags at 48; in 32-bit files they are at 28, 32 and 36.
        // The last field then ends at byte 64 or 52, which is ehsize.
        size_t at = 24 + w();
        put(b, at, phoff.value_or(segments.empty() ? 0 : ehsize), w());
        put(b, at + w(), shoff.value_or(table), w());
        at += 2 * w();
        put(b, at, flags, 4);
        put(b, at + 4, ehsize, 2);
        put(b, at + 6, phentsize.value_or(phsize), 2);
        put(b, at + 8, phnum.value_or(segments.size()), 2);
        put(b, at + 10, shentsize.value_or(shsize), 2);
        put(b, at + 12, shnum.value_or(secs.size() + 1), 2);
        put(b, at + 14, shstrndx.value_or(pool_index), 2);
        return b;
    }
};

// A note of the given type, name and descriptor in the image's byte order.
inline std::string make_note(const ElfImage& img, uint32_t type, const std::string& name, const std::string& desc,
                             std::optional<uint32_t> descsz = std::nullopt) {
    std::string n;
    // The stored name size is the length of the string as passed, so a caller who wants the usual
    // terminating zero counted must include it in name. Padding is never counted.
    img.put(n, 0, name.size(), 4);
    // An override changes the stated descriptor size only; the bytes of desc follow as they are.
    img.put(n, 4, descsz.value_or(static_cast<uint32_t>(desc.size())), 4);
    img.put(n, 8, type, 4);
    n += name;
    while (n.size() % 4 != 0) n += '\0';
    n += desc;
    while (n.size() % 4 != 0) n += '\0';
    return n;
}

// A ".text" section so that a built image counts as an ordinary program.
inline BuildSection text_section() {
    BuildSection s;
    s.name = ".text";
    s.flags = SHF_ALLOC | SHF_EXECINSTR;
    s.data = std::string(16, '\x90');
    // Equal to the default entry of ElfImage, so the entry point falls at the start of this
    // section.
    s.address = 0x401000;
    return s;
}

} // namespace elf_test
