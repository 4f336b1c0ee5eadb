// Test helpers for the ELF symbol reader's IDs: the identity of a file as
// stat gives it, section indexes from readelf, entry offsets from
// llvm-dwarfdump, and the ID texts composed from them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace elf_ids {

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llX", static_cast<unsigned long long>(v));
    return buf;
}

// One entry of llvm-dwarfdump's listing.
struct Die {
    uint64_t offset = 0;
    int depth = 0;
    std::string tag;
    std::string name;
    uint64_t completes = 0; // offset of the entry it completes, or 0
};

inline std::vector<Die> dies(const std::string& path) {
    std::vector<Die> out;
    std::istringstream in(run("llvm-dwarfdump-14 --debug-info " + path));
    const std::regex entry(R"(^0x([0-9a-f]+):( +)(DW_TAG_\w+))");
    const std::regex name(R"re(^\s+DW_AT_name\s+\("(.*)"\))re");
    const std::regex spec(R"(^\s+DW_AT_specification\s+\(0x([0-9a-f]+))");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) {
            Die d;
            d.offset = std::stoull(m[1], nullptr, 16);
            d.depth = static_cast<int>(m[2].length() - 1) / 2;
            d.tag = m[3];
            out.push_back(d);
        } else if (!out.empty() && out.back().name.empty() && std::regex_search(line, m, name)) {
            out.back().name = m[1];
        } else if (!out.empty() && std::regex_search(line, m, spec)) {
            out.back().completes = std::stoull(m[1], nullptr, 16);
        }
    }
    return out;
}

// The offset of the nth (0-based) entry with the tag and name; 0 when none.
inline uint64_t die(const std::vector<Die>& all, const std::string& tag, const std::string& name, int nth = 0) {
    for (const Die& d : all)
        if (d.tag == tag && d.name == name && nth-- == 0)
            return d.offset;
    return 0;
}

// The offset of the entry that completes the one at `offset`; 0 when none.
inline uint64_t completing(const std::vector<Die>& all, uint64_t offset) {
    for (const Die& d : all)
        if (d.completes == offset)
            return d.offset;
    return 0;
}

// The index of the named section, from readelf -SW; 0 when none.
inline unsigned section_index(const std::string& path, const std::string& section) {
    std::istringstream in(run("readelf -SW " + path));
    const std::regex row(R"(^\s*\[\s*([0-9]+)\]\s+(\S+))");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, row) && m[2] == section)
            return static_cast<unsigned>(std::stoul(m[1]));
    }
    return 0;
}

// The five numbers of an entry as IDs write them: device, inode, mtime in
// whole seconds, section index and the entry's offset.
struct File {
    std::string path;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t mtime = 0;
    unsigned info = 0; // index of .debug_info
    std::vector<Die> all;

    explicit File(const std::string& p) : path(p) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) {
            dev = st.st_dev;
            ino = st.st_ino;
            mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
        }
        info = section_index(p, ".debug_info");
        all = dies(p);
    }
    std::string entry(uint64_t offset) const {
        return hex(dev) + "." + hex(ino) + "." + hex(mtime) + "." + hex(info) + "." + hex(offset);
    }
    uint64_t die(const std::string& tag, const std::string& name, int nth = 0) const {
        return elf_ids::die(all, tag, name, nth);
    }
};

} // namespace elf_ids
