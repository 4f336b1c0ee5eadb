// Compilation units by run-time address on live programs: the unit range
// that covers an address of the PIE program, of its shared library and of
// the stripped PIE (whose units are in its debug file), with the run-time
// start of the range; unmapped addresses find nothing.
#include <gtest/gtest.h>

#include "framework/channel.h"
#include "framework/protocol.h"
#include "services/breakpoints.h"
#include "services/memorymap.h"

#include <memory>
#include <mutex>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/dwarf/dwarf.h"
#include "services/elf/elf_map.h"
#include "tests/elf/elf_test_util.h"
#include "tests/linux/debuggee.h"
#include "tests/support/engine.h"
#include "tests/support/test_framework.h"

using namespace elf_test;
using vyr_test::Debuggee;
using vyr_test::run_until;

namespace {

using vyr_test::attach_done;
using vyr_test::AttachResult;
TEST(ElfFindUnit, UnitsOfLiveAddresses) {
    // The engine as the agent starts it: the memory maps come from the
    // MemoryMap service, which the back end tells of every change.
    vyr_test::start_services({.memory_map = true});
    struct Case {
        const char* what;
        const char* program;
        const char* printed;   // printed run-time address
        const char* unit_file; // file the unit's cache belongs to
        bool debug_file;       // that file is the program's debug file
        const char* unit_name; // ends the unit's name
    };
    const Case cases[] = {
        {"PIE program", "addr_pie", "function", "addr_pie", false, "addr_main.c"},
        {"its shared library", "addr_pie", "lib_function", "libaddr.so", false, "addr_lib.c"},
        {"fixed-address program", "addr_nopie", "function", "addr_nopie", false, "addr_main.c"},
        {"stripped PIE through its debug file", "addr_stripped", "function", "addr_stripped", true, "addr_main.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Debuggee program(fixture(c.program).c_str());
        uint64_t run_addr = program.address(c.printed);
        ASSERT_NE(run_addr, 0u);
        AttachResult r;
        ASSERT_EQ(context_attach(program.pid(), attach_done, &r, 0), 0);
        ASSERT_TRUE(run_until([&] { return r.done; }));
        ASSERT_EQ(r.error, 0);
        ContextRef process(r.ctx);

        uint64_t start = 0;
        UnitAddressRange* range = nullptr;
        ASSERT_EQ(trap_run([&] { range = elf_find_unit(process.get(), run_addr, run_addr, &start); }), 0)
            << errno_to_str(errno);
        ASSERT_NE(range, nullptr);
        ElfFile* mapped = elf_open(fixture(c.unit_file).c_str());
        ASSERT_NE(mapped, nullptr);
        ElfFile* want = c.debug_file ? get_dwarf_file(mapped) : mapped;
        EXPECT_EQ(range->unit->file, want);
        EXPECT_EQ(want->is_debug_info_file != 0, c.debug_file);
        ASSERT_NE(range->unit->object->name, nullptr);
        std::string name = range->unit->object->name;
        EXPECT_EQ(name.substr(name.size() - strlen(c.unit_name)), c.unit_name);
        // The range holds the address, and its start maps to the run-time start.
        ElfFile* link_file = nullptr;
        uint64_t link = elf_map_to_link_time_address(process.get(), run_addr, 1, &link_file, nullptr);
        EXPECT_EQ(link_file, want);
        EXPECT_LE(range->addr, link);
        EXPECT_LT(link - range->addr, range->size);
        EXPECT_EQ(run_addr - start, link - range->addr);

        // Nothing maps the first page.
        errno = -1;
        ASSERT_EQ(trap_run([&] { range = elf_find_unit(process.get(), 0x10, 0x20, nullptr); }), 0);
        EXPECT_EQ(range, nullptr);
        EXPECT_EQ(errno, 0);
    }
}

} // namespace
