// Fuzz target for the DWARF section reader and object cache: a random
// ".debug_abbrev" and ".debug_info" (and optionally ".debug_types") of a
// file held in memory. Building the cache must succeed or fail with an
// error, never read outside the sections, and what was built must be walkable
// (children, parents, lookups) and freed without leaks. One flag pads
// ".debug_info" with zeros to the size from which the cache defers the
// children of functions and types, so that deferred subtrees, the entries
// read from them one by one and their on-demand reads are fuzzed too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"
#include "tests/fuzz/fuzz_init.h"

namespace {

const char* const kNames[] = {"", ".debug_abbrev", ".debug_info", ".debug_str", ".debug_types"};
const char kStrings[] = "\0hello\0world";
// Sections above 0x3ffff bytes defer children.
constexpr size_t kLazySize = 0x40000;

unsigned walked = 0;

void walk(DwarfObject* obj, unsigned depth) {
    if (depth > 2 * kDioMaxDepth || walked > 100000)
        std::abort(); // deeper than the loader allows, or a cycle
    walked++;
    get_dwarf_parent(obj);
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        if (c->sibling != nullptr && c->sibling->id <= c->id && c->tag < 0x2000)
            std::abort(); // siblings always move forward
        walk(c, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    uint8_t flags = data[0];
    size_t abbrev_size = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (size - 2);
    const uint8_t* abbrev = data + 3;
    if (abbrev_size > size - 3)
        abbrev_size = size - 3;
    const uint8_t* info = abbrev + abbrev_size;
    size_t info_size = size - 3 - abbrev_size;

    ElfFile file{};
    ElfSection sections[5]{};
    file.name = const_cast<char*>("fuzz");
    file.elf64 = (flags & 1) ? 0 : 1;
    file.big_endian = (flags & 2) ? 1 : 0;
    file.lock_count = (flags & 4) ? 1 : 0;
    file.machine = 62;
    file.section_count = (flags & 8) ? 5 : 4;
    file.sections = sections;
    file.fd = -1;
    // Exact-size copies, so that any read past a section is caught.
    const uint8_t* src[5] = {nullptr, abbrev, info, reinterpret_cast<const uint8_t*>(kStrings), info};
    size_t len[5] = {0, abbrev_size, info_size, sizeof kStrings, info_size};
    size_t padded[5] = {0, abbrev_size, info_size, sizeof kStrings, info_size};
    if ((flags & 16) && info_size < kLazySize)
        padded[2] = kLazySize;
    uint8_t* copies[5] = {};
    for (uint32_t i = 1; i < file.section_count; i++) {
        ElfSection* s = sections + i;
        s->file = &file;
        s->index = i;
        s->name = kNames[i];
        s->type = 1;
        s->size = padded[i];
        if (padded[i] != 0) {
            copies[i] = static_cast<uint8_t*>(calloc(padded[i], 1));
            memcpy(copies[i], src[i], len[i]);
            s->data = copies[i];
        }
    }

    DwarfCache* cache = nullptr;
    int error = trap_run([&] { cache = get_dwarf_cache(&file); });
    if (error == 0) {
        walked = 0;
        trap_run([&] {
            for (uint32_t i = 1; i < file.section_count; i++) {
                for (DwarfObject* u = cache->sections[i].units; u != nullptr; u = u->sibling) walk(u, 0);
            }
        });
        for (uint64_t off = 0; off < info_size && off < 64; off++) trap_run([&] { find_object(sections + 2, off); });
    } else if (trap_run([&] { get_dwarf_cache(&file); }) == 0) {
        std::abort(); // a failed build must keep failing
    }
    free_dwarf_cache(&file);
    dio_CloseELF(&file);
    for (uint8_t* c : copies) free(c);
    return 0;
}
