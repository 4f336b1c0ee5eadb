// Separate debug-info and DWZ files on the fixture programs: which files are
// debug-info files themselves, the order of the build-ID, debug-link and
// name candidates, the file get_dwarf_file chooses, the DWZ file names, and
// libc's debug file against gdb's choice.
#include "services/elf/elf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace elf_test;

namespace {

// The path map the tests install: /usr/lib/debug moves to `debug_root`
// (unless empty), and every path asked for is remembered.
std::string debug_root;
// Paths are kept in the order asked for and before any rewriting, so a test can read the front as
// the first candidate tried and the back as the last.
std::vector<std::string> mapped;

// Remembers the path first, then rewrites it, so expectations on `mapped` use the unmapped name.
// With `debug_root` "/t/sys", "/usr/lib/debug/x" becomes "/t/sys/x"; a path outside the prefix
// comes back as the same pointer. The rewritten name is a temporary copy because the string it is
// built from dies on return.
const char* test_path_map(const char* path) {
    mapped.push_back(path);
    static const std::string prefix = "/usr/lib/debug";
    std::string p = path;
    if (!debug_root.empty() && p.rfind(prefix, 0) == 0)
        return tmp_strdup((debug_root + p.substr(prefix.size())).c_str());
    return path;
}

// Gives each test a temporary directory of its own and the path map above. Expected names are
// built from `root`, and the system debug tree is moved inside it, so what is installed on the
// machine does not decide the outcome.
class ElfDebugInfo : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_queue();
        ElfEngineHooks hooks = {};
        hooks.apply_path_map = test_path_map;
        elf_set_engine_hooks(&hooks);
        // ElfFile names are canonical paths. Without this, a temporary directory reached through a
        // symbolic link would make the string comparisons fail.
        root = std::filesystem::canonical(dir.path()).string();
        debug_root = root + "/sys";
        // `mapped` and `debug_root` outlive a test, so both are set again here; leftovers would
        // spoil checks on the first path asked for.
        mapped.clear();
    }
    std::string at(const std::string& rel) const { return root + "/" + rel; }
    TempDir dir;
    std::string root;
};

std::string name_or_none(const char* s) { return s != nullptr ? s : "none"; }

// Lays out the section as name, zero byte, padding to a multiple of four, then four checksum
// bytes. "app.dbg" takes 7 + 1 = 8 bytes, needs no padding and ends at 12; "none.dbg" takes 9, is
// padded to 12 and ends at 16.
std::string debuglink_section_data(const std::string& link) {
    std::string d = link + '\0';
    while (d.size() % 4 != 0) d += '\0';
    return d + std::string(4, '\0'); // the checksum, which the cache does not read
}

// The data goes in unchanged, so callers can also pass a malformed link, such as one without its
// terminating zero.
ElfImage with_debuglink(const std::string& data) {
    ElfImage img;
    img.sections.push_back(text_section());
    BuildSection link;
    link.name = ".gnu_debuglink";
    link.data = data;
    img.sections.push_back(link);
    return img;
}

// Every case has its own directory named after it, so files placed for one case cannot satisfy the
// next.
TEST_F(ElfDebugInfo, DebugLinkCandidatesInOrder) {
    // Where the debug file app.dbg of <case>/app is put; a FIFO or a
    // directory in a candidate's place never counts.
    struct Case {
        const char* name;
        std::vector<std::string> files; // relative to the case directory; "sys:" in the system tree
        const char* fifo;               // a FIFO in this place, or null
        const char* directory;          // a directory in this place, or null
        const char* expected;           // relative to the case directory, "sys:" in the system tree, or "none"
    } cases[] = {
        {"all three", {"app.dbg", ".debug/app.dbg", "sys:app.dbg"}, nullptr, nullptr, "app.dbg"},
        {"beside and .debug", {".debug/app.dbg", "sys:app.dbg"}, nullptr, nullptr, ".debug/app.dbg"},
        {"system only", {"sys:app.dbg"}, nullptr, nullptr, "sys:app.dbg"},
        {"none", {}, nullptr, nullptr, "none"},
        {"a FIFO beside", {".debug/app.dbg"}, "app.dbg", nullptr, ".debug/app.dbg"},
        {"a FIFO alone", {}, "app.dbg", nullptr, "none"},
        {"a directory beside", {"sys:app.dbg"}, nullptr, "app.dbg", "sys:app.dbg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = at(c.name);
        // A system candidate repeats the program's whole directory under the debug root. With root
        // "/t" and the case "none", "sys:app.dbg" becomes "/t/sys/t/none/app.dbg"; other names are
        // simply relative to the case directory.
        auto place = [&](const std::string& rel) {
            return rel.rfind("sys:", 0) == 0 ? debug_root + d + "/" + rel.substr(4) : d + "/" + rel;
        };
        copy_file(fixture("app"), d + "/app");
        for (auto& f : c.files) copy_file(fixture("app.dbg"), place(f));
        // mkfifo does not create parent directories, so the copy of app into the case directory
        // has to come first.
        if (c.fifo != nullptr) {
            ASSERT_EQ(mkfifo(place(c.fifo).c_str(), 0600), 0);
        }
        if (c.directory != nullptr)
            std::filesystem::create_directories(place(c.directory));
        ElfFile* f = elf_open((d + "/app").c_str());
        ASSERT_NE(f, nullptr) << error_text();
        EXPECT_EQ(f->is_debug_info_file, 0);
        // "none" is kept apart from real names here, as `place` would turn it into a path.
        std::string want = std::string(c.expected) == "none" ? "none" : place(c.expected);
        EXPECT_EQ(name_or_none(f->debug_info_file_name), want);
        ElfFile* dwarf = get_dwarf_file(f);
        ASSERT_NE(dwarf, nullptr);
        // With no debug file found, get_dwarf_file hands back the program itself, so the expected
        // name falls back to the app.
        EXPECT_EQ(std::string(dwarf->name), want == "none" ? d + "/app" : want);
        if (want != "none") {
            EXPECT_EQ(dwarf->is_debug_info_file, 1);
        }
    }
}

// The first place to look, beside the program, holds the program itself under the linked name.
// Accepting it would make the file its own debug file, so the copy in .debug must win.
TEST_F(ElfDebugInfo, LinkEqualToOwnNameSkipsTheFileItself) {
    copy_file(fixture("app_same"), at("app_same"));
    copy_file(fixture("same/app_same"), at(".debug/app_same"));
    ElfFile* f = elf_open(at("app_same").c_str());
    ASSERT_NE(f, nullptr) << error_text();
    EXPECT_EQ(name_or_none(f->debug_info_file_name), at(".debug/app_same"));
    EXPECT_EQ(std::string(get_dwarf_file(f)->name), at(".debug/app_same"));
}

TEST_F(ElfDebugInfo, BuildIdTree) {
    // Replaces the temporary system tree with the one among the fixtures, which holds files stored
    // by build ID. It must happen before elf_open, which looks for the candidates.
    debug_root = fixture("debugroot");
    copy_file(fixture("app_bid"), at("app_bid"));
    std::string id = read_bytes(fixture("app_bid.build-id"));
    // The file holds the ID as text; only its first line is wanted, as a newline would end up in
    // the path.
    id = id.substr(0, id.find('\n'));
    ElfFile* f = elf_open(at("app_bid").c_str());
    ASSERT_NE(f, nullptr) << error_text();
    // The first two hex digits name the directory and the rest the file: "abcdef" would give
    // ".build-id/ab/cdef.debug".
    std::string system = "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    EXPECT_EQ(mapped.at(0), system) << "the build ID is the first candidate, through the path map";
    std::string want = debug_root + system.substr(strlen("/usr/lib/debug"));
    EXPECT_EQ(name_or_none(f->debug_info_file_name), want);
    ElfFile* dwarf = get_dwarf_file(f);
    // The candidate keeps the name it was found under, while an opened file is named by its
    // canonical path. The two differ when the tree's entry is a symbolic link, so only this check
    // resolves it.
    EXPECT_EQ(std::string(dwarf->name), std::filesystem::canonical(want).string());
    EXPECT_EQ(dwarf->is_debug_info_file, 1);
}

// Builds notes by hand to check how descriptor bytes turn into a path. The first byte gives the
// directory and the others the file name, so the single byte 01 leaves only ".debug" as the name.
TEST_F(ElfDebugInfo, BuildIdBytesBecomeTheCandidateName) {
    struct Case {
        const char* name;
        std::string desc;
        // Overrides the size the note states; 4096 for a three-byte descriptor reaches beyond the
        // section, and the note must then be ignored.
        std::optional<uint32_t> descsz;
        const char* candidate; // the path asked for, or null: none
    } cases[] = {
        {"three bytes", "\xab\xcd\xef", std::nullopt, "/usr/lib/debug/.build-id/ab/cdef.debug"},
        {"one byte", "\x01", std::nullopt, "/usr/lib/debug/.build-id/01/.debug"},
        {"descriptor past the section", "\xab\xcd\xef", 4096, nullptr},
        {"empty descriptor", "", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture object, so paths from the previous case have to go before
        // mapped[0] means anything.
        mapped.clear();
        ElfImage img;
        img.sections.push_back(text_section());
        BuildSection note;
        note.name = ".note.gnu.build-id";
        note.type = SHT_NOTE;
        note.flags = SHF_ALLOC;
        // Type 3 is NT_GNU_BUILD_ID. The explicit length 4 keeps the zero byte that belongs to the
        // note's name; a plain literal would lose it.
        note.data = make_note(img, 3, std::string("GNU\0", 4), c.desc, c.descsz);
        img.sections.push_back(note);
        std::string path = at(c.name);
        write_bytes(path, img.build());
        if (c.candidate != nullptr)
            copy_file(fixture("app.dbg"), debug_root + (c.candidate + strlen("/usr/lib/debug")));
        ElfFile* f = elf_open(path.c_str());
        ASSERT_NE(f, nullptr) << error_text();
        // Other candidates may still be asked for without a usable ID, so the check is only that
        // no path contains ".build-id".
        if (c.candidate == nullptr) {
            EXPECT_EQ(f->debug_info_file_name, nullptr);
            for (auto& m : mapped) {
                EXPECT_EQ(m.find(".build-id"), std::string::npos) << m;
            }
            continue;
        }
        ASSERT_FALSE(mapped.empty());
        EXPECT_EQ(mapped[0], c.candidate);
        EXPECT_EQ(name_or_none(f->debug_info_file_name), debug_root + (c.candidate + strlen("/usr/lib/debug")));
    }
}

// Covers the ways a file is classed: by its name, by a .text without contents, and by a debug
// link, which overrules the name.
TEST_F(ElfDebugInfo, WhichFilesAreDebugInfoFiles) {
    struct Case {
        const char* name;
        const char* source;
        bool is_debug_info;
    } cases[] = {
        {"x.debug", "prog_nopie", true}, // by name, without a debug link
        {"kept.dbg", "app.dbg", true},   // .text is NOBITS
        {"plain", "prog_nopie", false},
        {"linked.debug", "app", false}, // a debug link makes it ordinary whatever its name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        copy_file(fixture(c.source), at(c.name));
        ElfFile* f = elf_open(at(c.name).c_str());
        ASSERT_NE(f, nullptr) << error_text();
        EXPECT_EQ(f->is_debug_info_file, c.is_debug_info ? 1 : 0);
        // A debug-info file looks for no further debug file and serves as its own DWARF file.
        if (c.is_debug_info) {
            EXPECT_EQ(f->debug_info_file_name, nullptr);
            EXPECT_EQ(get_dwarf_file(f), f);
        }
    }
    // The rule reads the file's name, its canonical path: a relative ".debug"
    // opened from its directory counts as well.
    ASSERT_EQ(chdir(root.c_str()), 0);
    copy_file(fixture("prog_nopie"), at(".debug"));
    // The base name is nothing but ".debug", and prog_nopie was an ordinary file under the name
    // "plain" above, so it is the name that decides here.
    ElfFile* f = elf_open(".debug");
    ASSERT_NE(f, nullptr) << error_text();
    EXPECT_EQ(f->is_debug_info_file, 1) << "named by its canonical path " << f->name;
}

// Sections are judged in file order and the first one that decides settles it. A NOBITS .text of
// 0x100 bytes ahead of the link makes a debug-info file; an empty one is passed over, so the link
// behind it makes the file ordinary.
TEST_F(ElfDebugInfo, FirstDecidingSectionWins) {
    struct Case {
        const char* name;
        bool nobits_text_first; // NOBITS ".text" before the debug link, else after it
        bool empty_text;        // the NOBITS ".text" has size 0 and so does not count
        bool is_debug_info;
    } cases[] = {
        {"NOBITS text before the link", true, false, true},
        {"link before NOBITS text", false, false, false},
        {"empty NOBITS text before the link", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage img;
        BuildSection text = text_section();
        text.type = SHT_NOBITS;
        text.nobits_size = c.empty_text ? 0 : 0x100;
        BuildSection link;
        link.name = ".gnu_debuglink";
        // The test creates no none.dbg, and no case name ends in ".debug", so the section order
        // alone is under test.
        link.data = debuglink_section_data("none.dbg");
        if (c.nobits_text_first) {
            img.sections.push_back(text);
            img.sections.push_back(link);
        } else {
            img.sections.push_back(link);
            img.sections.push_back(text);
        }
        write_bytes(at(c.name), img.build());
        ElfFile* f = elf_open(at(c.name).c_str());
        ASSERT_NE(f, nullptr) << error_text();
        EXPECT_EQ(f->is_debug_info_file, c.is_debug_info ? 1 : 0);
    }
}

// The image has neither a build ID nor a debug link, which leaves the program's own name with
// ".debug" appended.
TEST_F(ElfDebugInfo, NameBesideTheFileIsTheLastCandidate) {
    ElfImage img;
    img.sections.push_back(text_section());
    write_bytes(at("plain"), img.build());
    copy_file(fixture("app.dbg"), at("plain.debug"));
    ElfFile* f = elf_open(at("plain").c_str());
    ASSERT_NE(f, nullptr) << error_text();
    EXPECT_EQ(name_or_none(f->debug_info_file_name), at("plain.debug"));
    // Read before get_dwarf_file runs, since opening another file could add paths to the record.
    EXPECT_EQ(mapped.back(), at("plain.debug"));
    EXPECT_EQ(std::string(get_dwarf_file(f)->name), at("plain.debug"));
}

// The unterminated link is exactly the seven letters, so the section ends where the zero byte
// should be. Reading on would pick up bytes that are not part of the section.
TEST_F(ElfDebugInfo, DebugLinksAreBoundedToTheirSection) {
    struct Case {
        const char* name;
        std::string data;
        const char* expected; // relative to the case directory, or "none"
    } cases[] = {
        {"terminated", debuglink_section_data("app.dbg"), "app.dbg"},
        {"unterminated", "app.dbg", "none"},
        {"empty", std::string(8, '\0'), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = at(c.name);
        write_bytes(d + "/prog", with_debuglink(c.data).build());
        // The linked file exists in every case, so "none" can only come from the link's data, not
        // from a missing file.
        copy_file(fixture("app.dbg"), d + "/app.dbg");
        ElfFile* f = elf_open((d + "/prog").c_str());
        ASSERT_NE(f, nullptr) << error_text();
        std::string want = std::string(c.expected) == "none" ? "none" : d + "/" + c.expected;
        EXPECT_EQ(name_or_none(f->debug_info_file_name), want);
    }
}

// Starts from a, which links b.dbg, and varies what b.dbg is. An ordinary b.dbg with its own link
// leads on to c.dbg; if no debug-info file is reached, the answer is a itself.
TEST_F(ElfDebugInfo, DwarfFileFollowsAtMostTwoLevels) {
    struct Case {
        const char* name;
        const char* second; // what b.dbg is: "link" (ordinary, links c.dbg), "plain", "garbage", "debug"
        const char* expected;
    } cases[] = {
        {"two levels", "link", "c.dbg"},
        {"not a debug-info file", "plain", "a"},
        {"broken debug file", "garbage", "a"},
        {"one level", "debug", "b.dbg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = at(c.name);
        write_bytes(d + "/a", with_debuglink(debuglink_section_data("b.dbg")).build());
        // A std::string, so that the comparisons below look at the text and not at pointers.
        std::string second = c.second;
        if (second == "link")
            write_bytes(d + "/b.dbg", with_debuglink(debuglink_section_data("c.dbg")).build());
        else if (second == "plain")
            copy_file(fixture("prog_nopie"), d + "/b.dbg");
        else if (second == "garbage")
            write_bytes(d + "/b.dbg", std::string(100, 'g'));
        else
            copy_file(fixture("app.dbg"), d + "/b.dbg");
        // Present in every case, so reaching c.dbg or not depends only on b.dbg.
        copy_file(fixture("app.dbg"), d + "/c.dbg");
        ElfFile* a = elf_open((d + "/a").c_str());
        ASSERT_NE(a, nullptr) << error_text();
        // Cleared so that the error text checked below stems from get_dwarf_file and not from an
        // earlier call.
        errno = 0;
        ElfFile* dwarf = get_dwarf_file(a);
        EXPECT_EQ(std::string(dwarf->name), d + "/" + c.expected);
        // Falling back to a does not hide the failure: the error from the broken b.dbg is still
        // there for the caller to read.
        if (second == "garbage") {
            EXPECT_EQ(error_text().rfind("Unsupported ELF identification code", 0), 0u) << error_text();
        }
    }
    EXPECT_EQ(get_dwarf_file(nullptr), nullptr);
}

// The order depends on the kind of link. A relative link is followed before the base name beside
// the program is tried, while for a system path the file beside the program wins; the two cases
// that place both files show this.
TEST_F(ElfDebugInfo, DwzFileNames) {
    debug_root = root + "/root";
    struct Case {
        const char* name;
        const char* program;            // fixture; its link is relative (bin) or a system path (sys)
        std::vector<std::string> files; // where shared.debug is put, relative to the case directory
        const char* expected;           // relative to the case directory, or "none"
    } cases[] = {
        {"relative link", "dwz/bin/dwz_a", {".dwz/shared.debug", "bin/shared.debug"}, "bin/../.dwz/shared.debug"},
        {"base name beside", "dwz/bin/dwz_a", {"bin/shared.debug"}, "bin/shared.debug"},
        {"relative link missing", "dwz/bin/dwz_b", {}, "none"},
        {"system link", "dwz/sys/dwz_c", {"root/.dwz/shared.debug"}, "root/.dwz/shared.debug"},
        {"system link, base name beside",
         "dwz/sys/dwz_d",
         {"root/.dwz/shared.debug", "bin/shared.debug"},
         "bin/shared.debug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = at(c.name);
        // Each case gets its own system tree, so a shared.debug placed for one is not found by
        // another.
        debug_root = d + "/root";
        // The program always goes into bin, from where a relative link climbs one level to .dwz.
        // The resulting name is compared with its "bin/.." left in, as the cache does not shorten
        // it.
        std::string program = d + "/bin/" + std::filesystem::path(c.program).filename().string();
        copy_file(fixture(c.program), program);
        for (auto& f : c.files) copy_file(fixture("dwz/.dwz/shared.debug"), d + "/" + f);
        ElfFile* f = elf_open(program.c_str());
        ASSERT_NE(f, nullptr) << error_text();
        std::string want = std::string(c.expected) == "none" ? "none" : d + "/" + c.expected;
        EXPECT_EQ(name_or_none(f->dwz_file_name), want);
        if (want == "none")
            continue;
        ElfFile* dwz = elf_open(f->dwz_file_name);
        ASSERT_NE(dwz, nullptr) << error_text();
        EXPECT_EQ(dwz->is_debug_info_file, 1);
        // A DWZ file is the end of the chain: it counts as debug info and names no DWZ file
        // itself.
        EXPECT_EQ(dwz->dwz_file_name, nullptr);
    }
}

// gdb names the separate debug file it reads in a "Reading symbols from"
// line, which it prints only when not in batch mode.
std::string gdb_debug_file(const std::string& program) {
    // -nx keeps the user's gdb start-up files out, and the empty standard input keeps gdb from
    // waiting for an answer. Error output is merged in so that the line is found on either stream.
    std::string command = "gdb -nx -ex 'file " + program + "' -ex quit </dev/null 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    const std::string marker = "Reading symbols from ";
    // gdb prints this line for the program as well as for its debug file, so the search goes on
    // until a path differs from the program. Each path is cut at the line end and loses its
    // trailing dots: "/x/y.debug..." gives "/x/y.debug". If gdb is missing, nothing matches and
    // the result is empty.
    for (size_t pos = out.find(marker); pos != std::string::npos; pos = out.find(marker, pos + 1)) {
        std::string path = out.substr(pos + marker.size());
        path = path.substr(0, path.find_first_of("\n"));
        while (!path.empty() && path.back() == '.') path.pop_back();
        if (path != program)
            return path;
    }
    return "";
}

// Takes gdb's answer as the expected value, and skips when gdb names no file in the build-ID tree,
// since the test then has nothing to compare with.
TEST(ElfSystemDebugInfo, LibcFindsItsDebugFileAsGdbDoes) {
    test_ini_queue();
    const std::string libc = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    std::string want = gdb_debug_file(libc);
    if (want.empty() || want.find("/usr/lib/debug/.build-id/") != 0)
        GTEST_SKIP() << "no debug file for libc under /usr/lib/debug/.build-id";
    ElfFile* f = elf_open(libc.c_str());
    ASSERT_NE(f, nullptr) << error_text();
    EXPECT_EQ(name_or_none(f->debug_info_file_name), want);
    ElfFile* dwarf = get_dwarf_file(f);
    EXPECT_EQ(std::string(dwarf->name), std::filesystem::canonical(want).string());
    EXPECT_EQ(dwarf->is_debug_info_file, 1);
}

} // namespace
