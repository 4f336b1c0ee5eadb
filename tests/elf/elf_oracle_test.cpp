// The ELF file cache against readelf: the header, section headers and
// program headers the cache reads from every ELF file under
// /usr/lib/x86_64-linux-gnu, as printed by the dump tool, equal what
// `readelf -h -S -l -W` prints for the same files.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Root of the recursive walk in the library test. On a host without this directory the walk finds
// nothing and that test's size assertion fails.
const char kLibDir[] = "/usr/lib/x86_64-linux-gnu";

// Hands the command to the shell through popen and gathers its standard output. A failed popen and
// a command that prints nothing both give an empty string, and the exit status is dropped, so
// callers judge by the text alone.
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

// A file that cannot be opened, or holds fewer than four bytes, counts as not ELF and so stays out
// of the comparison without a message.
bool is_elf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char magic[4] = {};
    // The octal escape ends after three digits; a hex escape would take the E that follows as
    // another digit.
    bool elf = read(fd, magic, 4) == 4 && memcmp(magic, "\177ELF", 4) == 0;
    close(fd);
    return elf;
}

// Appends to `out` without clearing it, so the recursion can share one vector. A directory that
// cannot be opened adds nothing.
void find_elf_files(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // With lstat a symbolic link is neither a directory nor a regular file here. A library
        // reached through several links is compared once, and a link to a parent directory cannot
        // make the recursion endless.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            find_elf_files(path, out);
        else if (S_ISREG(st.st_mode) && is_elf(path))
            out.push_back(path);
    }
    closedir(d);
}

// Nothing is special to the shell inside single quotes except the quote itself, so that one is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Splits at runs of white space. A blank line gives an empty vector, which parse_readelf uses to
// find the end of the program headers.
std::vector<std::string> tokens(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string t;
    while (in >> t) out.push_back(t);
    return out;
}

// strtoull takes base 16 with or without a leading 0x, so this reads both the padded section
// columns and the prefixed segment columns. Text that is no number gives 0.
uint64_t hex(const std::string& s) { return strtoull(s.c_str(), nullptr, 16); }
uint64_t dec(const std::string& s) { return strtoull(s.c_str(), nullptr, 10); }

// readelf's names of types, as numbers; a name it prints as an offset from a
// range start is decoded too.
bool type_number(const std::map<std::string, uint32_t>& names, const std::string& name, uint32_t* out) {
    auto it = names.find(name);
    if (it != names.end()) {
        *out = it->second;
        return true;
    }
    // Tried after the exact names. "LOOS+0x474e554" becomes 0x60000000 + 0x474e554 = 0x6474e554,
    // the number the segment table has under GNU_SFRAME.
    static const std::pair<const char*, uint32_t> ranges[] = {
        {"LOOS+0x", 0x60000000}, {"LOPROC+0x", 0x70000000}, {"LOUSER+0x", 0x80000000}};
    for (auto& [prefix, base] : ranges) {
        if (name.rfind(prefix, 0) == 0) {
            *out = base + static_cast<uint32_t>(hex(name.substr(strlen(prefix))));
            return true;
        }
    }
    // `*out` is left as it was. The callers start it at 0, record a problem and still build the
    // line.
    return false;
}

// The keys are spelled as they appear in readelf's Type column. A name that is neither here nor in
// one of the offset ranges becomes a reported problem, so a new section type needs a new row.
const std::map<std::string, uint32_t> kSectionTypes = {
    {"NULL", 0},
    {"PROGBITS", 1},
    {"SYMTAB", 2},
    {"STRTAB", 3},
    {"RELA", 4},
    {"HASH", 5},
    {"DYNAMIC", 6},
    {"NOTE", 7},
    {"NOBITS", 8},
    {"REL", 9},
    {"SHLIB", 10},
    {"DYNSYM", 11},
    {"INIT_ARRAY", 14},
    {"FINI_ARRAY", 15},
    {"PREINIT_ARRAY", 16},
    {"GROUP", 17},
    {"SYMTAB_SHNDX", 18},
    {"RELR", 19},
    {"GNU_SFRAME", 0x6ffffff4},
    {"GNU_ATTRIBUTES", 0x6ffffff5},
    {"GNU_HASH", 0x6ffffff6},
    {"GNU_LIBLIST", 0x6ffffff7},
    {"CHECKSUM", 0x6ffffff8},
    {"VERDEF", 0x6ffffffd},
    {"VERNEED", 0x6ffffffe},
    {"VERSYM", 0x6fffffff},
    {"X86_64_UNWIND", 0x70000001},
    {"LLVM_ADDRSIG", 0x6fff4c03},
    {"LLVM_DEPENDENT_LIBRARIES", 0x6fff4c04},
};

// Kept apart from the section types because the same name has another number there: DYNAMIC is 2
// here and 6 for sections, NOTE is 4 here and 7 for sections.
const std::map<std::string, uint32_t> kSegmentTypes = {
    {"NULL", 0},
    {"LOAD", 1},
    {"DYNAMIC", 2},
    {"INTERP", 3},
    {"NOTE", 4},
    {"SHLIB", 5},
    {"PHDR", 6},
    {"TLS", 7},
    {"GNU_EH_FRAME", 0x6474e550},
    {"GNU_STACK", 0x6474e551},
    {"GNU_RELRO", 0x6474e552},
    {"GNU_PROPERTY", 0x6474e553},
    {"GNU_SFRAME", 0x6474e554},
};

// 'o' stands for some bit of the OS-specific range (0x0ff00000) that
// readelf does not name for the file's ABI.
constexpr uint32_t kOsFlags = 0x0ff00000;

// Adds up one bit per letter: "AX" gives 0x2 + 0x4 = 0x6, and an empty string gives 0. At an
// unknown letter it returns false with the bits found so far in `*out`.
bool section_flags(const std::string& letters, uint32_t* out, bool* os_specific) {
    static const std::map<char, uint32_t> bits = {
        {'W', 0x1},   {'A', 0x2},      {'X', 0x4},       {'M', 0x10},       {'S', 0x20},
        {'I', 0x40},  {'L', 0x80},     {'O', 0x100},     {'G', 0x200},      {'T', 0x400},
        {'C', 0x800}, {'R', 0x200000}, {'D', 0x1000000}, {'l', 0x10000000}, {'E', 0x80000000},
    };
    *out = 0;
    *os_specific = false;
    for (char c : letters) {
        // This letter does not say which bit is set, so it raises the marker and adds nothing to
        // the number.
        if (c == 'o') {
            *os_specific = true;
            continue;
        }
        auto it = bits.find(c);
        if (it == bits.end())
            return false;
        *out |= it->second;
    }
    return true;
}

// Declared apart from the definition because GCC does not accept an attribute in this place on a
// definition. It lets the compiler check the arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // vsnprintf cuts longer text to 1023 characters plus the terminator.
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Collects header fields that readelf spreads over many lines, until they can be printed as one.
// `seen` stays false for an input without an "ELF Header:" line, and such an input gets no entry.
struct Header {
    std::string cls, data;
    uint64_t osabi = 0, type = 0, machine = 0, flags = 0, entry = 0, phnum = 0, shnum = 0;
    bool seen = false;
};

// Splits at the first colon, so later colons stay in the value; "  Class:   ELF64" gives "ELF64".
// A line without a colon, or with blanks after it, gives an empty string.
std::string value_after_colon(const std::string& line) {
    size_t c = line.find(':');
    std::string v = c == std::string::npos ? "" : line.substr(c + 1);
    size_t b = v.find_first_not_of(' ');
    return b == std::string::npos ? "" : v.substr(b);
}

// The lines the dump tool would print for each file, rebuilt from readelf.
std::map<std::string, std::vector<std::string>> parse_readelf(const std::string& text,
                                                              std::vector<std::string>& problems) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line, file;
    Header h;
    std::vector<std::string> sections, phdrs;
    enum { kNone, kSections, kSegments } mode = kNone;
    // Files the collected lines under the current name as header, sections, then program headers.
    // The vectors are later compared by position, so this order and the formats must equal those
    // of the dump tool.
    auto flush = [&] {
        if (!file.empty() && h.seen) {
            std::vector<std::string>& v = out[file];
            // The text must match character for character. Note that %# prints a zero as plain 0,
            // without 0x.
            v.push_back(fmt("header class=%s data=%s osabi=%" PRIu64 " type=%" PRIu64 " machine=%" PRIu64
                            " flags=%#" PRIx64 " entry=%#" PRIx64 " phnum=%" PRIu64 " shnum=%" PRIu64,
                            h.cls.c_str(), h.data.c_str(), h.osabi, h.type, h.machine, h.flags, h.entry, h.phnum,
                            h.shnum));
            v.insert(v.end(), sections.begin(), sections.end());
            v.insert(v.end(), phdrs.begin(), phdrs.end());
        }
        // The reset also runs when nothing was stored, so no state of one file reaches the next.
        h = Header();
        sections.clear();
        phdrs.clear();
        mode = kNone;
    };
    while (std::getline(in, line)) {
        if (line.rfind("File: ", 0) == 0) {
            // Must come before `file` changes, since the lines collected so far belong to the old
            // name.
            flush();
            file = line.substr(6);
            continue;
        }
        std::vector<std::string> t = tokens(line);
        if (line.rfind("ELF Header:", 0) == 0) {
            h.seen = true;
            continue;
        }
        if (line.rfind("Section Headers:", 0) == 0) {
            mode = kSections;
            continue;
        }
        if (line.rfind("Program Headers:", 0) == 0) {
            mode = kSegments;
            continue;
        }
        if (mode == kSections) {
            // Table rows start with two blanks and a bracket. The first line of another shape ends
            // the table and is itself dropped.
            size_t close = line.find(']');
            if (line.rfind("  [", 0) != 0 || close == std::string::npos) {
                mode = kNone;
                continue;
            }
            // For "  [ 7]" the bracket closes at position 5, so the two characters from position
            // 3, " 7", are read; the leading blank is skipped by strtoull.
            unsigned index = static_cast<unsigned>(dec(line.substr(3, close - 3)));
            // The title row has the shape of a table row too, so it is passed over here instead of
            // being parsed.
            if (line.find("[Nr]") != std::string::npos)
                continue;
            std::vector<std::string> f = tokens(line.substr(close + 1));
            // Section 0 has neither a name nor flags, so it shows eight of the ten columns. This
            // puts back the name, and the next step then sees nine and puts back the flags.
            if (index == 0 && f.size() == 8)
                f.insert(f.begin(), "");
            // A section without flags leaves column 6 blank, and splitting at white space loses
            // it. An empty string there keeps link, info and alignment in their places.
            if (f.size() == 9)
                f.insert(f.begin() + 6, "");
            if (f.size() != 10) {
                problems.push_back(file + ": cannot parse " + line);
                continue;
            }
            uint32_t type = 0, flags = 0;
            bool os_specific = false;
            if (!type_number(kSectionTypes, f[1], &type))
                problems.push_back(file + ": unknown section type " + f[1]);
            if (!section_flags(f[6], &flags, &os_specific))
                problems.push_back(file + ": unknown section flags " + f[6]);
            // Address, offset, size and entry size are printed in hex, while link, info and
            // alignment are decimal.
            sections.push_back(fmt("section %u name=%s type=%#" PRIx32 " addr=%#" PRIx64 " off=%#" PRIx64
                                   " size=%#" PRIx64 " es=%#" PRIx64 " flags=%s%#" PRIx32 " link=%" PRIu64
                                   " info=%" PRIu64 " align=%" PRIu64,
                                   index, f[0].c_str(), type, hex(f[2]), hex(f[3]), hex(f[4]), hex(f[5]),
                                   os_specific ? "os+" : "", flags, dec(f[7]), dec(f[8]), dec(f[9])));
            continue;
        }
        if (mode == kSegments) {
            // The blank line after the table ends it, so the section to segment mapping is not
            // read as rows.
            if (t.empty()) {
                mode = kNone;
                continue;
            }
            // Passes over the title row and the bracketed line naming the program interpreter.
            if (t[0] == "Type" || t[0].rfind("[", 0) == 0)
                continue;
            if (t.size() < 8 || t[1].rfind("0x", 0) != 0) {
                problems.push_back(file + ": cannot parse " + line);
                continue;
            }
            uint32_t type = 0, flags = 0;
            if (!type_number(kSegmentTypes, t[0], &type))
                problems.push_back(file + ": unknown segment type " + t[0]);
            // The flags keep fixed places, so "R E" splits into two tokens. Everything between the
            // five numbers and the alignment is therefore read as flags: R E gives 4 | 1 = 5.
            for (size_t i = 6; i + 1 < t.size(); i++) {
                for (char c : t[i]) flags |= c == 'R' ? 4 : c == 'W' ? 2 : c == 'E' ? 1 : 0;
            }
            phdrs.push_back(fmt("phdr type=%#" PRIx32 " off=%#" PRIx64 " vaddr=%#" PRIx64 " paddr=%#" PRIx64
                                " filesz=%#" PRIx64 " memsz=%#" PRIx64 " flags=%#" PRIx32 " align=%#" PRIx64,
                                type, hex(t[1]), hex(t[2]), hex(t[3]), hex(t[4]), hex(t[5]), flags,
                                hex(t.back()) & 0xffffffffu));
            continue;
        }
        std::string v = value_after_colon(line);
        std::vector<std::string> vt = tokens(v);
        std::string key = t.empty() ? "" : line.substr(0, line.find(':'));
        size_t b = key.find_first_not_of(' ');
        key = b == std::string::npos ? "" : key.substr(b);
        // Keeps lines before a header, and titles without a value, from setting fields.
        if (!h.seen || vt.empty())
            continue;
        // The first token is enough where readelf adds a description: "DYN (Shared object file)"
        // gives type 3. Keys not named in this chain are ignored.
        if (key == "Class")
            h.cls = vt[0];
        else if (key == "Data")
            h.data = v.find("little endian") != std::string::npos ? "LE" : "BE";
        else if (key == "OS/ABI")
            h.osabi = v == "UNIX - System V" ? 0 : v == "UNIX - GNU" ? 3 : 255;
        else if (key == "Type")
            h.type = vt[0] == "REL" ? 1 : vt[0] == "EXEC" ? 2 : vt[0] == "DYN" ? 3 : 0;
        else if (key == "Machine")
            h.machine = v == "Advanced Micro Devices X86-64" ? 62 : v == "Intel 80386" ? 3 : 0;
        else if (key == "Flags")
            h.flags = hex(vt[0]);
        else if (key == "Entry point address")
            h.entry = hex(vt[0]);
        else if (key == "Number of program headers")
            h.phnum = dec(vt[0]);
        else if (key == "Number of section headers")
            h.shnum = dec(vt[0]);
    }
    // The last file has no "File: " line after it to trigger this.
    flush();
    return out;
}

// Rewrites the flags of a dump line the way readelf showed them when it
// marked them only as OS-specific.
std::string as_readelf_shows(const std::string& want, const std::string& got) {
    // Applies when readelf's line carries the "os+" marker. A dumped " flags=0x100003" then
    // becomes " flags=os+0x3", so the test asks that some bit of the range is set, not which one.
    size_t w = want.find(" flags=os+");
    size_t g = got.find(" flags=");
    if (w == std::string::npos || g == std::string::npos)
        return got;
    size_t end = got.find(' ', g + 1);
    uint32_t flags = static_cast<uint32_t>(strtoul(got.c_str() + g + 7, nullptr, 16));
    // Without a bit in that range the line stays unmarked and so differs from readelf's, as it
    // should.
    if ((flags & kOsFlags) == 0)
        return got;
    return got.substr(0, g) + fmt(" flags=os+%#" PRIx32, flags & ~kOsFlags) + got.substr(end);
}

std::map<std::string, std::vector<std::string>> parse_dump(const std::string& text) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line, file;
    while (std::getline(in, line)) {
        if (line.rfind("File: ", 0) == 0) {
            file = line.substr(6);
            // Creates the entry even if no lines follow for this file.
            out[file];
        } else if (line.rfind("header ", 0) == 0 || line.rfind("section ", 0) == 0 || line.rfind("phdr ", 0) == 0 ||
                   line.rfind("error: ", 0) == 0) {
            // Error lines are kept so that they take part in the comparison and appear in the
            // failure text. Other output of the tool is ignored.
            out[file].push_back(line);
        }
    }
    return out;
}

// Runs readelf and the dump tool over the same files and reports every file
// whose lines differ, with its first differing line.
void compare_with_readelf(const std::vector<std::string>& paths) {
    std::string args;
    for (auto& p : paths) args += " " + quote(p);
    // A single file makes readelf leave out its "File:" line.
    args += " /dev/null";

    std::vector<std::string> problems;
    auto expected = parse_readelf(run("readelf -h -S -l -W" + args + " 2>/dev/null"), problems);
    // Both tools get the same quoted paths, and the names they print after "File: " are the map
    // keys, so they must echo a path unchanged.
    auto actual = parse_dump(run(std::string(VYR_ELF_DUMP) + args + " 2>&1"));

    unsigned compared = 0, mismatched = 0;
    for (auto& path : paths) {
        auto e = expected.find(path);
        // Such a file is not counted as compared, so the count check at the end fails as well.
        if (e == expected.end()) {
            problems.push_back(path + ": readelf printed no header");
            continue;
        }
        const std::vector<std::string>& want = e->second;
        std::vector<std::string> got = actual[path];
        for (size_t i = 0; i < got.size() && i < want.size(); i++) got[i] = as_readelf_shows(want[i], got[i]);
        compared++;
        if (want == got)
            continue;
        mismatched++;
        // Runs to the longer length so that a missing or an extra line at the end is found too.
        for (size_t i = 0; i < std::max(want.size(), got.size()); i++) {
            std::string w = i < want.size() ? want[i] : "<none>";
            std::string g = i < got.size() ? got[i] : "<none>";
            if (w != g) {
                ADD_FAILURE() << path << "\n  readelf: " << w << "\n  cache:   " << g;
                break;
            }
        }
    }
    for (auto& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(mismatched, 0u);
    EXPECT_EQ(compared, paths.size());
    printf("compared %u ELF files with readelf\n", compared);
}

TEST(ElfOracle, EveryLibraryMatchesReadelf) {
    std::vector<std::string> paths;
    find_elf_files(kLibDir, paths);
    // Keeps the test from passing on an empty or nearly empty list.
    ASSERT_GT(paths.size(), 10u) << "no libraries under " << kLibDir;
    compare_with_readelf(paths);
}

TEST(ElfOracle, EveryFixtureMatchesReadelf) {
    std::vector<std::string> paths;
    find_elf_files(VYR_ELF_FIXTURES, paths);
    ASSERT_GT(paths.size(), 10u) << "no fixtures under " << VYR_ELF_FIXTURES;
    compare_with_readelf(paths);
}

// The debug files the dump tool reports for the fixtures, with the system
// debug directory moved to the fixtures' own tree.
TEST(ElfDump, PrintsTheChosenDebugFiles) {
    const std::string fx = VYR_ELF_FIXTURES;
    std::string id = run("cat " + quote(fx + "/app_bid.build-id"));
    id = id.substr(0, id.find('\n'));
    // The first two digits of the build ID name a directory and the rest the file: abcdef is
    // looked up as .build-id/ab/cdef.debug.
    std::string by_id = fx + "/debugroot/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    // Lists the lines that must appear in a file's block. Further lines are allowed, so the last
    // two cases check nothing but the dwz file.
    struct Case {
        std::string file;
        std::vector<std::string> lines;
    } cases[] = {
        {fx + "/app",
         {"is-debug-info-file: 0", "debug-info-file: " + fx + "/app.dbg", "dwz-file: none",
          "dwarf-file: " + fx + "/app.dbg"}},
        {fx + "/app.dbg", {"is-debug-info-file: 1", "debug-info-file: none", "dwarf-file: " + fx + "/app.dbg"}},
        {fx + "/app_bid", {"is-debug-info-file: 0", "debug-info-file: " + by_id, "dwarf-file: " + by_id}},
        {fx + "/prog_static", {"is-debug-info-file: 0", "debug-info-file: none", "dwarf-file: " + fx + "/prog_static"}},
        {fx + "/dwz/bin/dwz_a", {"dwz-file: " + fx + "/dwz/bin/../.dwz/shared.debug"}},
        {fx + "/dwz/sys/dwz_c", {"dwz-file: " + fx + "/debugroot/.dwz/shared.debug"}},
    };
    std::string args = " --map /usr/lib/debug=" + quote(fx + "/debugroot");
    for (const Case& c : cases) args += " " + quote(c.file);
    std::string out = run(std::string(VYR_ELF_DUMP) + args + " 2>&1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The newline ends the name, so that looking for app does not stop at app.dbg or app_bid.
        size_t at = out.find("File: " + c.file + "\n");
        ASSERT_NE(at, std::string::npos) << out;
        // Starts one past the block's own heading. The match is case-sensitive, so the lower-case
        // "file: " of the result lines does not end the block.
        size_t next = out.find("File: ", at + 1);
        std::string block = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        // A newline on both sides makes each expected text match a whole line, not part of a
        // longer path.
        for (const std::string& line : c.lines)
            EXPECT_NE(block.find("\n" + line + "\n"), std::string::npos) << line << "\n" << block;
    }
}

} // namespace
