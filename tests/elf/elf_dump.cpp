// Test-only tool: prints what the ELF file cache sees in each file named on
// the command line (header, sections, program headers, the debug-info and DWZ
// files it chose), one line per item, so that tests can compare it with
// readelf. "--map FROM=TO" redirects paths that start with FROM, as a client's
// path map would.
//   elf_dump [--map FROM=TO]... FILE...
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "services/elf/elf.h"

namespace {

// FROM and TO pairs in command-line order; the first pair that matches a path is the one used.
std::vector<std::pair<std::string, std::string>> maps;

// Swaps a matching FROM for TO and keeps the rest: with /usr/lib/debug=/tmp/r, "/usr/lib/debug/a"
// becomes "/tmp/r/a". The result is not matched against later pairs.
const char* map_path(const char* path) {
    for (auto& [from, to] : maps) {
        if (strncmp(path, from.c_str(), from.size()) == 0)
            return tmp_strdup2(to.c_str(), path + from.size());
    }
    return path;
}

// printf must not be given a null pointer for %s.
const char* or_none(const char* s) { return s != nullptr ? s : "none"; }

void dump(const char* path) {
    printf("File: %s\n", path);
    ElfFile* file = elf_open(path);
    // The error goes to standard output in the place of the file's description, and the run
    // continues with the next file.
    if (file == nullptr) {
        printf("error: %s\n", errno_to_str(errno));
        return;
    }
    printf("header class=%s data=%s osabi=%u type=%u machine=%u flags=%#" PRIx32 " entry=%#" PRIx64
           " phnum=%u shnum=%u\n",
           file->elf64 ? "ELF64" : "ELF32", file->big_endian ? "BE" : "LE", file->os_abi, file->type, file->machine,
           file->flags, file->entry_address, file->pheader_count, file->section_count);
    for (uint32_t i = 0; i < file->section_count; i++) {
        const ElfSection* s = file->sections + i;
        // A section without a name prints an empty one, so that the line keeps all its fields for
        // whoever parses it.
        printf("section %u name=%s type=%#" PRIx32 " addr=%#" PRIx64 " off=%#" PRIx64 " size=%#" PRIx64 " es=%#" PRIx32
               " flags=%#" PRIx32 " link=%u info=%u align=%u\n",
               i, s->name != nullptr ? s->name : "", s->type, s->address, s->offset, s->size, s->entry_size, s->flags,
               s->link, s->info, s->alignment);
    }
    for (uint32_t i = 0; i < file->pheader_count; i++) {
        const ElfProgramHeader* p = file->pheaders + i;
        printf("phdr type=%#" PRIx32 " off=%#" PRIx64 " vaddr=%#" PRIx64 " paddr=%#" PRIx64 " filesz=%#" PRIx64
               " memsz=%#" PRIx64 " flags=%#" PRIx32 " align=%#" PRIx32 "\n",
               p->type, p->offset, p->address, p->physical_address, p->file_size, p->memory_size, p->flags,
               p->alignment);
    }
    printf("is-debug-info-file: %d\n", file->is_debug_info_file);
    printf("debug-info-file: %s\n", or_none(file->debug_info_file_name));
    printf("dwz-file: %s\n", or_none(file->dwz_file_name));
    // Yields the file itself when no separate debug file is usable, so this line always has a
    // name.
    ElfFile* dwarf = get_dwarf_file(file);
    printf("dwarf-file: %s\n", dwarf->name);
}

} // namespace

// Arguments are handled strictly from left to right, so a --map affects only the files named after
// it. The exit status is 0 even when a file could not be opened; callers have to look for its
// error line.
int main(int argc, char** argv) {
    ini_trace();
    ini_events_queue();
    ElfEngineHooks hooks = {};
    hooks.apply_path_map = map_path;
    // Installed before any file is opened. Pairs added later still count, because map_path reads
    // the list on every call.
    elf_set_engine_hooks(&hooks);
    for (int i = 1; i < argc; i++) {
        // A --map with nothing after it fails this test and is treated as a file name.
        if (strcmp(argv[i], "--map") == 0 && i + 1 < argc) {
            std::string m = argv[++i];
            // Splits at the first '=', so TO may contain that character but FROM cannot.
            size_t eq = m.find('=');
            if (eq == std::string::npos) {
                fprintf(stderr, "elf_dump: --map needs FROM=TO\n");
                return 2;
            }
            maps.emplace_back(m.substr(0, eq), m.substr(eq + 1));
            continue;
        }
        dump(argv[i]);
    }
    return 0;
}
