// The object cache and the section reader against llvm-dwarfdump: every
// entry of every unit, with its tag, parent, children flag, attributes, forms
// and values, in the DWARF versions and formats the readers take.
#include <gtest/gtest.h>

#include "tests/dwarf/dwarf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

struct Case {
    const char* what;
    std::string path;
};

TEST(DwarfOracle, EntriesAttributesAndFormsEqualLlvmDwarfdump) {
    test_ini_framework();
    const Case cases[] = {
        {"DWARF 2", fixture("prog_v2")},
        {"DWARF 3", fixture("prog_v3")},
        {"DWARF 4", fixture("prog_v4")},
        {"64-bit DWARF 4", fixture("prog_v4_64")},
        {"C++", fixture("types")},
        {"type units", fixture("types_tu")},
        {"DWZ user", elf_fixture("dwz/bin/dwz_a")},
        {"DWZ file", elf_fixture("dwz/.dwz/shared.debug")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfFile* file = elf_open(c.path.c_str());
        ASSERT_NE(file, nullptr) << errno_to_str(errno);
        std::vector<Entry> ours;
        int error = trap_run([&] { ours = dump_cache(file); });
        ASSERT_EQ(error, 0) << errno_to_str(error);
        std::vector<Entry> theirs = dump_llvm(c.path);
        ASSERT_FALSE(theirs.empty());
        blank_symbolic(ours, theirs);
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); i++) {
            ASSERT_EQ(to_text(ours[i]), to_text(theirs[i])) << "entry " << i;
        }
    }
}

} // namespace
