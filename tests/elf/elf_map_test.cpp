// ELF files of memory maps and address mapping on live programs: the test
// attaches to a fixture program that printed the addresses of its own and
// its library's function, global and constant, and checks link-to-run
// addresses against the printed ones and run-to-link addresses against gdb
// on the same file. Client-map regions (file only, address, section, kernel
// module) come through the memory map's override hook.
#include "services/elf/elf_map.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/memorymap.h"
#include "framework/channel.h"
#include "framework/protocol.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "tests/elf/elf_test_util.h"
#include "tests/linux/debuggee.h"
#include "tests/support/command_output.h"
#include "tests/support/engine.h"
#include "tests/support/test_framework.h"

using namespace elf_test;
using vyr_test::Debuggee;
using vyr_test::run_until;

namespace {

// The engine as the agent starts it: the memory maps come from the MemoryMap
// service, the loader's eventpoint from the Breakpoints service (no run control).
void start_back_end() { vyr_test::start_engine_once({.memory_map = true}); }

using vyr_test::attach_done;
using vyr_test::AttachResult;
// The process context of a started program, attached and stopped.
ContextRef attach(int pid) {
    // context_attach only starts the attach; attach_done fills r later, while run_until waits for
    // it. r lives on this stack frame, so the wait has to come before the return.
    AttachResult r;
    EXPECT_EQ(context_attach(pid, attach_done, &r, 0), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    // A failed attach gives an empty reference, which start() turns into a test failure instead of
    // a null dereference.
    return r.ctx != nullptr ? ContextRef(r.ctx) : ContextRef();
}

std::string run(const std::string& command) { return vyr_test::command_output(command); }

// system() returns 0 only when the shell found gdb and gdb exited with success, so a missing gdb
// gives false.
bool have_gdb() { return system("gdb --version >/dev/null 2>&1") == 0; }

// gdb in batch mode on a file: one output line per command.
std::vector<std::string> gdb_lines(const std::string& file, const std::vector<std::string>& commands) {
    // -nx keeps gdb's init files out, since their output would add lines and upset callers that
    // count them. Each command goes to the shell in single quotes, so a command must not contain
    // one itself; double quotes and backslashes reach gdb unchanged.
    std::string cmd = "gdb -batch -nx";
    for (const std::string& c : commands) cmd += " -ex '" + c + "'";
    cmd += " '" + file + "' 2>/dev/null";
    std::vector<std::string> lines;
    std::istringstream s(run(cmd));
    std::string line;
    while (std::getline(s, line)) lines.push_back(line);
    return lines;
}

// The # flag adds "0x" to nonzero values only, so zero comes out as plain "0". Expected lines
// written by hand, such as "0x5000 0x1000 0 0 1 0 -", rely on this.
std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
    return b;
}

// The client map the override hook hands out, and whether it also empties
// the target map.
MemoryRegionArray client_regions = {};
// Stays empty; handing it out as the target map makes the process look as if it mapped nothing.
MemoryRegionArray no_regions = {};
bool hide_target = false;

// Hands out pointers to the arrays above rather than copies, so they must outlive the override.
// When hide_target is false, *target is left alone and the process's real regions stay in the map.
int test_override(Context*, MemoryRegionArray** client, MemoryRegionArray** target) {
    *client = &client_regions;
    if (hide_target)
        *target = &no_regions;
    return 0;
}

// What a test wants in one client region. Tests fill it with designated initializers, which C++
// accepts only in declaration order, so moving a field breaks the case tables below. Fields left
// out are zero or empty.
struct ClientRegion {
    uint64_t addr = 0, size = 0, offs = 0, file_size = 0;
    std::string file{}, section{}, kernel_module{}, id{};
    uint32_t flags = 0;
    int bss = 0;
};

// Replaces the whole client map with the wanted regions and installs the override again. With
// `only` set the process's own regions are hidden too, so results depend on the wanted regions
// alone. The ASSERT at the end leaves just this helper, not the calling test.
void set_client_map(Context* p, const std::vector<ClientRegion>& wanted, bool only) {
    // The loop below appends at region_cnt, so the array has to be emptied first. The buffer
    // itself is reused and grows only when region_max is too small.
    context_clear_memory_map(&client_regions);
    if (client_regions.region_max < wanted.size()) {
        client_regions.regions =
            static_cast<MemoryRegion*>(loc_realloc(client_regions.regions, sizeof(MemoryRegion) * wanted.size()));
        client_regions.region_max = static_cast<unsigned>(wanted.size());
    }
    for (const ClientRegion& s : wanted) {
        MemoryRegion* r = client_regions.regions + client_regions.region_cnt++;
        // The slot may hold fresh heap bytes or an earlier region. Zeroing it leaves the optional
        // pointers null, which stands for "not given"; describe() prints a null section name as
        // "-".
        memset(r, 0, sizeof *r);
        r->addr = s.addr;
        r->size = s.size;
        r->file_offs = s.offs;
        r->file_size = s.file_size;
        r->flags = s.flags;
        r->bss = s.bss;
        // The strings are heap copies, so the regions stay valid after the caller's temporary
        // vector is gone.
        r->file_name = loc_strdup(s.file.c_str());
        if (!s.section.empty())
            r->sect_name = loc_strdup(s.section.c_str());
        if (!s.id.empty())
            r->id = loc_strdup(s.id.c_str());
        // The module layout travels as the text value of a region attribute, and the region's
        // attribute list holds just this one entry.
        if (!s.kernel_module.empty()) {
            auto* a = static_cast<MemoryRegionAttribute*>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
            a->name = loc_strdup("KernelModule");
            a->value = loc_strdup(s.kernel_module.c_str());
            r->attrs = a;
        }
    }
    // Set before the override is installed, because test_override reads it whenever it is called.
    hide_target = only;
    memory_map_override(p, nullptr);
    ASSERT_EQ(memory_map_override(p, test_override), 0);
}

// One region as a line: "addr size offs file_size flags bss section".
std::string describe(const MemoryRegion& r) {
    // File name and ID are left out, so comparing these lines says nothing about either of them.
    std::ostringstream s;
    s << hex(r.addr) << " " << hex(r.size) << " " << hex(r.file_offs) << " " << hex(r.file_size) << " " << r.flags
      << " " << r.bss << " " << (r.sect_name != nullptr ? r.sect_name : "-");
    return s.str();
}

// Builds an expected line by way of describe(), so expected and actual text cannot differ in
// format. bss stays 0. The const_cast just fits the field's type; describe() reads the name and
// does not change it.
std::string line(uint64_t addr, uint64_t size, uint64_t offs, uint64_t file_size, uint32_t flags,
                 const char* section = nullptr) {
    MemoryRegion r = {};
    r.addr = addr;
    r.size = size;
    r.file_offs = offs;
    r.file_size = file_size;
    r.flags = flags;
    r.sect_name = const_cast<char*>(section);
    return describe(r);
}

// Asks for the map over the range first to last and copies it out of elf_map as text, because the
// next call fills the same array again. The lines keep the map's order, so a test that doesn't
// sort them checks the order as well.
std::vector<std::string> map_lines(Context* p, uint64_t first, uint64_t last) {
    std::vector<std::string> lines;
    EXPECT_EQ(elf_get_map(p, first, last, &elf_map), 0);
    for (unsigned i = 0; i < elf_map.region_cnt; i++) lines.push_back(describe(elf_map.regions[i]));
    return lines;
}

// Fixture that owns one debuggee and the context attached to it. A test calls start() before
// process() or printed(); tests that go through several programs reset both members and call
// start() again.
class ElfMap : public ::testing::Test {
protected:
    void SetUp() override { start_back_end(); }
    // Starts the PIE program (or `path`) and attaches.
    void start(const std::string& path = fixture("addr_pie")) {
        // The address check runs while the program is still free to run, before the attach stops
        // it. A failed ASSERT here returns from start() only, and the test body goes on.
        program_ = std::make_unique<Debuggee>(path.c_str());
        ASSERT_NE(program_->address("lib_const"), 0u);
        process_ = attach(program_->pid());
        ASSERT_NE(process_.get(), nullptr);
    }
    Context* process() { return process_.get(); }
    uint64_t printed(const std::string& name) { return program_->address(name); }

    // Members are destroyed in reverse order, so the context reference is dropped before the
    // program it refers to. Tests that reset by hand keep the same order.
    std::unique_ptr<Debuggee> program_;
    ContextRef process_;
};

// Link-to-run and run-to-link of every printed address, each program layout.
TEST_F(ElfMap, LiveAddressesBothWaysAgreeWithTheProgramAndGdb) {
    // gdb supplies the link-time addresses here, so without it there is nothing to compare with.
    if (!have_gdb())
        GTEST_SKIP() << "no gdb";
    struct Case {
        const char* name;
        const char* program; // the program started
        const char* file;    // the file whose symbols are looked at
        const char* prefix;  // symbol prefix, printed-name prefix
        const char* printed;
        bool debug_file; // translate with the file's debug-info file
    };
    const Case cases[] = {
        {"PIE", "addr_pie", "addr_pie", "addr_", "", false},
        {"fixed-address program", "addr_nopie", "addr_nopie", "addr_", "", false},
        {"shared library", "addr_pie", "libaddr.so", "addr_lib_", "lib_", false},
        {"library of the fixed-address program", "addr_nopie", "libaddr.so", "addr_lib_", "lib_", false},
        {"stripped PIE", "addr_stripped", "addr_stripped", "addr_", "", false},
        {"stripped PIE through its debug file", "addr_stripped", "addr_stripped", "addr_", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(fixture(c.program));
        ElfFile* mapped = elf_open(fixture(c.file).c_str());
        ASSERT_NE(mapped, nullptr);
        // For the stripped program, link addresses are looked up in the separate debug-info file,
        // although the process maps the stripped one. The checks below make sure these are two
        // different ElfFile objects.
        ElfFile* file = c.debug_file ? get_dwarf_file(mapped) : mapped;
        ASSERT_NE(file, nullptr);
        if (c.debug_file) {
            ASSERT_TRUE(file->is_debug_info_file);
            ASSERT_NE(file, mapped);
        }
        for (const char* what : {"function", "global", "const"}) {
            SCOPED_TRACE(what);
            std::string symbol = std::string(c.prefix) + what;
            // gdb reads the file without running it, so the address of the symbol is its link-time
            // address. The name joins prefix and kind: "addr_lib_" and "global" give
            // addr_lib_global, whose run-time address the program printed as lib_global.
            std::vector<std::string> link_text = gdb_lines(fixture(c.file), {"printf \"%#lx\\n\", &" + symbol});
            ASSERT_EQ(link_text.size(), 1u);
            uint64_t link = std::stoull(link_text[0], nullptr, 16);
            uint64_t run_addr = printed(std::string(c.printed) + what);

            // A value no success leaves behind: the check for 0 afterwards then proves that the
            // call itself set errno, not some earlier one.
            errno = -1;
            EXPECT_EQ(elf_map_to_run_time_address(process(), file, nullptr, link), run_addr);
            EXPECT_EQ(errno, 0) << error_text();

            ElfFile* found = nullptr;
            ElfSection* section = nullptr;
            // The third argument asks for the debug-info file in place of the mapped one, so
            // `found` must be the same object the forward translation started from.
            uint64_t back = elf_map_to_link_time_address(process(), run_addr, c.debug_file, &found, &section);
            EXPECT_EQ(errno, 0);
            EXPECT_EQ(found, file);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(back, link);
            std::vector<std::string> gdb = gdb_lines(fixture(c.file), {"info symbol " + hex(back)});
            ASSERT_EQ(gdb.size(), 1u);
            EXPECT_EQ(gdb[0].substr(0, gdb[0].find(" of ")), symbol + " in section " + section->name);
        }
        // The context goes first, then the program, before the next case starts its own pair.
        process_.reset();
        program_.reset();
    }
}

// The page after a small program's constants is mapped a second time as
// its RELRO data; no symbol of the file is there.
TEST_F(ElfMap, SharedPageMirrorHasNoLinkTimeAddress) {
    struct Case {
        const char* name;
        const char* program;
        const char* printed;
    };
    const Case cases[] = {{"PIE", "addr_pie", "const"}, {"fixed-address", "addr_nopie", "const"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(fixture(c.program));
        // The same offset one page further on: with 4096-byte pages a constant at 0x2010 gives
        // 0x3010.
        uint64_t mirror = printed(c.printed) + static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        ElfFile* found = nullptr;
        ElfSection* section = nullptr;
        // The return value is ignored. An address that belongs to no section is not an error, so
        // the checks want errno 0 along with a null file and section.
        elf_map_to_link_time_address(process(), mirror, 0, &found, &section);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(section, nullptr);
        process_.reset();
        program_.reset();
    }
}

// Every ELF file the process maps, once, in map order.
TEST_F(ElfMap, ListingNamesEveryMappedFileOnce) {
    start();
    std::vector<std::string> expected;
    std::ifstream maps("/proc/" + std::to_string(program_->pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // In a maps line the path holds the first slash. Anonymous memory, [heap] and [stack] have
        // none and are skipped.
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        // A file has one maps line for each mapped part, so repeats are dropped here.
        if (std::find(expected.begin(), expected.end(), path) == expected.end())
            expected.push_back(path);
    }
    // The library a second time, laid out by the client map.
    set_client_map(process(), {{.file = fixture("libaddr.so")}}, false);
    std::vector<std::string> listed;
    // The end of the listing and a failure both return null; errno, checked after the loop, tells
    // them apart.
    for (ElfFile* f = elf_list_first(process(), 0, ~0ull); f != nullptr; f = elf_list_next(process())) {
        listed.push_back(f->name);
        ASSERT_NE(elf_list_region(process()), nullptr);
        // Listings nest.
        ElfFile* inner = elf_list_first(process(), elf_list_region(process())->addr, elf_list_region(process())->addr);
        EXPECT_NE(inner, nullptr);
        // Closes the inner listing only. The next check shows that elf_list_region is back at the
        // outer listing's region, still that of f.
        elf_list_done(process());
        EXPECT_EQ(std::string(elf_list_region(process())->file_name), f->name);
    }
    EXPECT_EQ(errno, 0);
    elf_list_done(process());
    // Both sides are sorted, so this compares which files are listed and how often, not their
    // order. The library is in the client map as well and must still appear once.
    std::vector<std::string> sorted_listed = listed, sorted_expected = expected;
    std::sort(sorted_listed.begin(), sorted_listed.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted_listed, sorted_expected);
    std::set<std::string> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size());
}

// Files that cannot be opened: listings skip missing files, files that are
// not ELF and any failing file of a client region with an ID, and stop on
// other errors; opening the file of a region reports only the last kind.
TEST_F(ElfMap, FilesThatCannotBeOpened) {
    start();
    TempDir dir;
    std::string text = dir / "notes.txt";
    write_bytes(text, "not an ELF file\n");
    struct Case {
        const char* name;
        std::string file;
        std::string id;
        int stops;      // errno that ends the listing early, 0: none
        int open_error; // what elf_open_memory_region_file reports, 0: nothing
    };
    // A missing file does not stop the listing, yet opening it through its region still reports
    // ENOENT. With an ID the ENOTDIR failure no longer stops the listing, but the region's open
    // reports it all the same. The text file gives a null file and no error in both.
    const Case cases[] = {
        {"missing file", "/nonexistent/lib.so", "", 0, ENOENT},
        {"not an ELF file", text, "", 0, 0},
        {"path through a regular file", "/etc/passwd/lib.so", "", ENOTDIR, ENOTDIR},
        {"the same in a client region with an ID", "/etc/passwd/lib.so", "mine", 0, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The process's own regions stay in the map, so a listing that skips the bad file still
        // has the real ones to return. One that stops is expected to do so at this low region,
        // before it has listed anything.
        set_client_map(process(), {{.addr = 0x1000, .size = 0x1000, .file = c.file, .id = c.id, .flags = 1}}, false);
        std::vector<std::string> listed;
        ElfFile* f = elf_list_first(process(), 0, ~0ull);
        for (; f != nullptr; f = elf_list_next(process())) listed.push_back(f->name);
        // Saved before elf_list_done, which could change errno.
        int end = errno;
        elf_list_done(process());
        if (c.stops != 0) {
            EXPECT_EQ(get_error_code(end), c.stops);
            EXPECT_TRUE(listed.empty());
        } else {
            EXPECT_EQ(end, 0);
            EXPECT_GE(listed.size(), 4u); // program, library, libc, loader
        }
        int error = 0;
        EXPECT_EQ(elf_open_memory_region_file(client_regions.regions, &error), nullptr);
        // Success is kept as a plain 0; get_error_code is used only on a real error.
        EXPECT_EQ(error != 0 ? get_error_code(error) : 0, c.open_error);
    }
}

// Looks files up by device and inode, first one that is already open and then each case with its
// modification time. A debug file counts as found although the process maps only the program it
// belongs to.
TEST_F(ElfMap, OpenByInodeFindsMappedFilesAndTheirDebugFiles) {
    start(fixture("addr_stripped"));
    struct Case {
        const char* name;
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {"library", fixture("libaddr.so"), true},
        {"debug file of the program", fixture("addr_stripped.dbg"), true},
        {"file not mapped", fixture("prog_pie"), false},
    };
    // Cached already: found by device and inode alone.
    struct stat lib;
    ASSERT_EQ(stat(fixture("libaddr.so").c_str(), &lib), 0);
    ASSERT_NE(elf_open(fixture("libaddr.so").c_str()), nullptr);
    // The 0 stands in place of the modification time, so the match has to come from device and
    // inode.
    ElfFile* cached = elf_open_inode(process(), lib.st_dev, lib.st_ino, 0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->ino, lib.st_ino);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        ElfFile* f = elf_open_inode(process(), st.st_dev, st.st_ino, st.st_mtim.tv_sec);
        if (c.found) {
            ASSERT_NE(f, nullptr) << error_text();
            EXPECT_EQ(f->ino, st.st_ino);
        } else {
            EXPECT_EQ(f, nullptr);
            // The file exists on disk, as the stat above shows; ENOENT here means that the process
            // does not use it.
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

// Client regions that name a file, completed from the file.
TEST_F(ElfMap, ClientRegionsAreCompletedFromTheirFiles) {
    start();
    ElfFile* nopie = elf_open(fixture("prog_nopie").c_str());
    ElfFile* lib = elf_open(fixture("libprog.so").c_str());
    ASSERT_NE(nopie, nullptr);
    ASSERT_NE(lib, nullptr);
    // Builds the expected lines from the file's own program headers: one for each loadable segment
    // that takes up memory, moved by bias. ELF numbers the permission bits the other way round
    // from memory regions, so read and execute (4 + 1) become 1 + 4, and read and write (4 + 2)
    // become 1 + 2. With own_flags false every line gets 7, all three permissions.
    auto segments = [](ElfFile* f, uint64_t bias, bool own_flags) {
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < f->pheader_count; i++) {
            const ElfProgramHeader& p = f->pheaders[i];
            if (p.type != PT_LOAD || p.memory_size == 0)
                continue;
            MemoryRegion r = {};
            r.addr = p.address + bias;
            r.size = p.memory_size;
            r.file_offs = p.offset;
            r.file_size = p.file_size;
            r.flags = own_flags ? ((p.flags & PF_R ? 1 : 0) | (p.flags & PF_W ? 2 : 0) | (p.flags & PF_X ? 4 : 0)) : 7;
            lines.push_back(describe(r));
        }
        return lines;
    };
    const ElfSection* text = nullptr;
    // Section 0 is the reserved null entry in ELF, so the search starts at 1.
    for (uint32_t i = 1; i < lib->section_count; i++)
        if (lib->sections[i].name != nullptr && strcmp(lib->sections[i].name, ".text") == 0)
            text = lib->sections + i;
    ASSERT_NE(text, nullptr);
    struct Case {
        const char* name;
        ClientRegion region;
        uint64_t first, last;
        std::vector<std::string> expected;
    };
    // The range cases turn on single bytes. A region at 0x5000 of size 0x1000 has its last byte at
    // 0x5fff, so a range from 0x5fff keeps it. One at 0x4000 ends at 0x4fff and misses a range
    // from 0x5000. One at 0x6001 starts a byte past the range end 0x6000.
    const Case cases[] = {
        {"file only: every segment at its link address",
         {.file = fixture("prog_nopie")},
         0,
         ~0ull,
         segments(nopie, 0, true)},
        {"address and file: placed by the segment at offset 0",
         {.addr = 0x7000000, .file = fixture("libprog.so")},
         0,
         ~0ull,
         segments(lib, 0x7000000, false)},
        {"address, file and section: the section's size",
         {.addr = 0x9000000, .file = fixture("libprog.so"), .section = ".text"},
         0,
         ~0ull,
         {line(0x9000000, text->size, 0, 0, 7, ".text")}},
        {"address, file and offset: nothing",
         {.addr = 0x7000000, .offs = 0x1000, .file = fixture("libprog.so")},
         0,
         ~0ull,
         {}},
        {"region ending at the range start stays",
         {.addr = 0x5000, .size = 0x1000, .file = fixture("libprog.so"), .flags = 1},
         0x5fff,
         0x6000,
         {"0x5000 0x1000 0 0 1 0 -"}},
        {"region above the range end goes",
         {.addr = 0x6001, .size = 0x1000, .file = fixture("libprog.so"), .flags = 1},
         0x5fff,
         0x6000,
         {}},
        {"region ending before the range goes",
         {.addr = 0x4000, .size = 0x1000, .file = fixture("libprog.so"), .flags = 1},
         0x5000,
         0x6000,
         {}},
        {"file that does not exist", {.file = "/nonexistent/lib.so"}, 0, ~0ull, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The process's regions are hidden; otherwise its own files would show up in every
        // full-range result.
        set_client_map(process(), {c.region}, true);
        EXPECT_EQ(map_lines(process(), c.first, c.last), c.expected);
    }
}

// Two mappings of one file where the first runs over the start of the next
// segment: the first ends at its segment, the next starts after it.
TEST_F(ElfMap, OverlappingMappingsAreTrimmedToTheSegment) {
    start();
    ElfFile* f = elf_open(fixture("prog_pie").c_str());
    ASSERT_NE(f, nullptr);
    const ElfProgramHeader* first = nullptr;
    for (uint32_t i = 0; i < f->pheader_count && first == nullptr; i++)
        if (f->pheaders[i].type == PT_LOAD)
            first = f->pheaders + i;
    ASSERT_NE(first, nullptr);
    // These checks hold the numbers below together: the segment starts at file offset 0 like the
    // first region, has no zero-filled tail, ends inside that region's 0x2000 bytes, and reaches
    // past 0x100, where the second region begins.
    ASSERT_EQ(first->offset, 0u);
    ASSERT_EQ(first->file_size, first->memory_size);
    ASSERT_LT(first->memory_size, 0x2000u);
    ASSERT_GT(first->memory_size, 0x100u);
    uint64_t base = 0x50000000;
    set_client_map(
        process(),
        {{.addr = base, .size = 0x2000, .offs = 0, .file_size = 0x2000, .file = fixture("prog_pie"), .flags = 5},
         {.addr = base + 0x100,
          .size = 0x1000,
          .offs = 0x100,
          .file_size = 0x1000,
          .file = fixture("prog_pie"),
          .flags = 5}},
        true);
    // m is where the segment ends and d is how much of the second region lies before that. With m
    // = 0x600, d is 0x500: the first region shrinks to 0x600 bytes, and the second moves from base
    // + 0x100 to base + 0x600 with offset 0x600 and size 0xb00. They then meet without overlap.
    uint64_t m = first->memory_size, d = m - 0x100;
    EXPECT_EQ(map_lines(process(), 0, ~0ull),
              (std::vector<std::string>{line(base, m, 0, m, 5),
                                        line(base + 0x100 + d, 0x1000 - d, 0x100 + d, 0x1000 - d, 5)}));
}

// A relocatable file laid out as a kernel module by its "KernelModule"
// attribute.
TEST_F(ElfMap, KernelModuleLayout) {
    start();
    TempDir dir;
    ElfImage img;
    img.type = ET_REL;
    // A SHT_NOBITS section has a size but no bytes in the file, so its size is given separately
    // instead of through data.
    auto section = [](const char* name, uint64_t flags, uint64_t size, uint64_t align, uint32_t type = SHT_PROGBITS) {
        BuildSection s;
        s.name = name;
        s.type = type;
        s.flags = flags;
        s.alignment = align;
        if (type == SHT_NOBITS)
            s.nobits_size = size;
        else
            s.data = std::string(size, '\1');
        return s;
    };
    img.sections = {
        section(".text", SHF_ALLOC | SHF_EXECINSTR, 0x30, 16),
        section(".init.text", SHF_ALLOC | SHF_EXECINSTR, 0x10, 16),
        section(".exit.text", SHF_ALLOC | SHF_EXECINSTR, 0x12, 16),
        section(".rodata", SHF_ALLOC, 0x21, 8),
        section(".rodata.str", SHF_ALLOC, 0x5, 1),
        section(".modinfo", SHF_ALLOC, 0x40, 1),
        section(".data", SHF_ALLOC | SHF_WRITE, 0x18, 8),
        section(".data..percpu", SHF_ALLOC | SHF_WRITE, 0x40, 8),
        section(".init.data", SHF_ALLOC | SHF_WRITE, 0x8, 8),
        section(".bss", SHF_ALLOC | SHF_WRITE, 0x40, 32, SHT_NOBITS),
        section(".comment", 0, 0x10, 1),
    };
    std::string path = dir / "mod.ko";
    write_bytes(path, img.build());
    // The numbers in hex: Core 0x10000 with text up to 0x1000, read-only data up to 0x2000 and
    // 0x3000 in all; Init 0x20000 with text up to 0x100, read-only data up to 0x200 and 0x1000 in
    // all. Extra is a nested value that the expected layout does not depend on, so the reader has
    // to get past it.
    const std::string layout =
        R"({"Core":65536,"CoreSize":12288,"CoreTextSize":4096,"CoreROSize":8192,"Name":"mod",)"
        R"("Init":131072,"InitSize":4096,"InitTextSize":256,"InitROSize":512,"Extra":[1,{"a":2}]})";
    set_client_map(process(), {{.file = path, .kernel_module = layout}}, true);
    struct Case {
        const char* section;
        uint64_t addr, size;
        uint32_t flags;
    };
    // Sections follow each other within their part, rounded up to their alignment. .exit.text
    // comes after .text at 0x10030; .rodata starts at Core + 0x1000 and ends at 0x11021, where
    // .rodata.str follows unaligned; .data ends at 0x12018, so .bss with alignment 32 goes to
    // 0x12020. .modinfo and .data..percpu get no region although they are allocated, and neither
    // does the unallocated .comment.
    const Case cases[] = {
        {".text", 0x10000, 0x30, 5},     {".init.text", 0x20000, 0x10, 5}, {".exit.text", 0x10030, 0x12, 5},
        {".rodata", 0x11000, 0x21, 1},   {".rodata.str", 0x11021, 0x5, 1}, {".data", 0x12000, 0x18, 3},
        {".init.data", 0x20200, 0x8, 3}, {".bss", 0x12020, 0x40, 3},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(line(c.addr, c.size, 0, 0, c.flags, c.section));
    std::vector<std::string> got = map_lines(process(), 0, ~0ull);
    // Sorted as text on both sides, so the order of the regions is not part of this check.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);

    // Section-relative addresses both ways.
    ElfFile* mod = elf_open(path.c_str());
    ASSERT_NE(mod, nullptr);
    ElfSection* data = nullptr;
    for (uint32_t i = 1; i < mod->section_count; i++)
        if (strcmp(mod->sections[i].name, ".data") == 0)
            data = mod->sections + i;
    ASSERT_NE(data, nullptr);
    // With a section given, the address counts from the start of that section: .data lies at
    // 0x12000, so 0x10 becomes 0x12010, and the way back returns 0x10 together with the section.
    EXPECT_EQ(elf_map_to_run_time_address(process(), mod, data, 0x10), 0x12010u);
    EXPECT_EQ(errno, 0);
    ElfFile* found = nullptr;
    ElfSection* sec = nullptr;
    EXPECT_EQ(elf_map_to_link_time_address(process(), 0x12010, 0, &found, &sec), 0x10u);
    EXPECT_EQ(found, mod);
    EXPECT_EQ(sec, data);

    // Only part of the module over a range.
    EXPECT_EQ(map_lines(process(), 0x20000, 0x200ff),
              (std::vector<std::string>{line(0x20000, 0x10, 0, 0, 5, ".init.text")}));

    // A layout that is not JSON raises the reader's error.
    set_client_map(process(), {{.file = path, .kernel_module = "{\"Core\":"}}, true);
    // The error arrives as an exception through the trap mechanism rather than as a return value,
    // so the call has to run inside trap_run, which returns the error code.
    EXPECT_NE(trap_run([&] { elf_get_map(process(), 0, ~0ull, &elf_map); }), 0);
}

// Files no region maps, regions that map a file twice, BSS regions and
// region permissions.
TEST_F(ElfMap, RunTimeAddressesOfClientRegions) {
    start();
    TempDir dir;
    // A shared object whose single segment covers 0x1000 to 0x3fff in memory but has just 0x100
    // bytes in the file; the rest is zero-filled. The 0x1200 bytes of section data make the file
    // long enough to hold that part at offset 0x1000.
    ElfImage img;
    img.type = ET_DYN;
    BuildSection data;
    data.name = ".data";
    data.flags = SHF_ALLOC | SHF_WRITE;
    data.data = std::string(0x1200, '\2');
    img.sections = {data};
    img.segments = {{.type = PT_LOAD,
                     .flags = PF_R | PF_W,
                     .offset = 0x1000,
                     .address = 0x1000,
                     .file_size = 0x100,
                     .memory_size = 0x3000}};
    std::string path = dir / "bss.so";
    write_bytes(path, img.build());
    ElfFile* bss = elf_open(path.c_str());
    ASSERT_NE(bss, nullptr) << error_text();
    ElfFile* nopie = elf_open(fixture("prog_nopie").c_str());
    ElfFile* lib = elf_open(fixture("libprog.so").c_str());
    ASSERT_NE(nopie, nullptr);
    ASSERT_NE(lib, nullptr);
    const std::string invalid = "Invalid memory map, cannot compute run-time address";
    struct Case {
        const char* name;
        std::vector<ClientRegion> regions;
        bool only;
        ElfFile* file;
        uint64_t link;
        uint64_t run;  // expected, 0: fails
        uint64_t back; // link-time address of `run` when it succeeds
    };
    const uint64_t base = 0x10000000;
    // In the BSS case, link address 0x2500 has file offset 0x2500, since the segment's offset and
    // address are equal; the second region starts at offset 0x2000, which gives base + 0x2000 +
    // 0x500. A library placed twice has two possible answers, so it fails. The read-only region
    // has flag 1 but lacks 2, which the writable segment needs.
    const Case cases[] = {
        {"unmapped executable: itself", {}, true, nopie, 0x401000, 0x401000, 0},
        {"unmapped shared object: fails", {}, true, lib, 0x1000, 0, 0},
        {"shared object placed twice: fails",
         {{.addr = 0x7000000, .file = fixture("libprog.so")}, {.addr = 0x8000000, .file = fixture("libprog.so")}},
         true,
         lib,
         0x1100,
         0,
         0},
        {"BSS region maps the segment's tail",
         {{.addr = base + 0x1000, .size = 0x1000, .offs = 0x1000, .file_size = 0x1000, .file = path, .flags = 3},
          {.addr = base + 0x2000, .size = 0x2000, .offs = 0x2000, .file = path, .flags = 3, .bss = 1}},
         true,
         bss,
         0x2500,
         base + 0x2500,
         0x2500},
        {"file-backed part of the same segment",
         {{.addr = base + 0x1000, .size = 0x1000, .offs = 0x1000, .file_size = 0x1000, .file = path, .flags = 3},
          {.addr = base + 0x2000, .size = 0x2000, .offs = 0x2000, .file = path, .flags = 3, .bss = 1}},
         true,
         bss,
         0x1010,
         base + 0x1010,
         0x1010},
        {"read-only region does not serve a writable segment",
         {{.addr = base + 0x1000, .size = 0x1000, .offs = 0x1000, .file_size = 0x1000, .file = path, .flags = 1}},
         true,
         bss,
         0x1010,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_client_map(process(), c.regions, c.only);
        errno = -1;
        uint64_t run = elf_map_to_run_time_address(process(), c.file, nullptr, c.link);
        EXPECT_EQ(run, c.run);
        if (c.run == 0) {
            EXPECT_EQ(get_error_code(errno), ERR_INV_ADDRESS);
            // A substring search, because the full error text may hold more than this message.
            EXPECT_NE(std::string(errno_to_str(errno)).find(invalid), std::string::npos) << error_text();
            continue;
        }
        EXPECT_EQ(errno, 0);
        // The unmapped executable has no region to translate back through, so its way back is not
        // tried.
        if (c.back == 0)
            continue;
        ElfFile* found = nullptr;
        EXPECT_EQ(elf_map_to_link_time_address(process(), run, 0, &found, nullptr), c.back);
        EXPECT_EQ(found, c.file);
    }
}

// A region that covers two segments and the gap between them.
TEST_F(ElfMap, GapBetweenSegmentsHasNoLinkTimeAddress) {
    start();
    ElfFile* f = elf_open(fixture("addr_pie").c_str());
    ASSERT_NE(f, nullptr);
    uint64_t function = printed("function");
    ElfFile* found = nullptr;
    uint64_t link = elf_map_to_link_time_address(process(), function, 0, &found, nullptr);
    ASSERT_EQ(found, f);
    // The distance the program was moved at load time, taken from one address known both ways. It
    // turns the link addresses in the program headers into run-time ones.
    uint64_t bias = function - link;
    // The first segment (headers) ends well before the code page.
    const ElfProgramHeader* first = nullptr;
    for (uint32_t i = 0; i < f->pheader_count && first == nullptr; i++)
        if (f->pheaders[i].type == PT_LOAD)
            first = f->pheaders + i;
    ASSERT_NE(first, nullptr);
    // 0x10 bytes past the end of the first segment. Memory is mapped in whole pages, so the rest
    // of the segment's last page is mapped though no segment covers it. If the headers take 0x600
    // bytes from address 0, the gap address is bias + 0x610; the next check makes sure it is still
    // in the page where the segment starts.
    uint64_t gap = bias + first->address + first->memory_size + 0x10;
    ASSERT_EQ(gap & ~0xfffull, (bias + first->address) & ~0xfffull);
    // Set to a real file first, so that the null afterwards shows the call cleared it.
    found = f;
    EXPECT_EQ(elf_map_to_link_time_address(process(), gap, 0, &found, nullptr), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(errno, 0);
}

} // namespace
