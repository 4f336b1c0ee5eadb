// The ELF/DWARF symbol reader's questions about addresses and names: which
// addresses it serves (those of mapped ELF files), their call-frame
// information, the symbol file and instruction set at an address, and the
// searches by name, scope and address with enumeration, which find nothing
// yet.
#include <cerrno>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/elf/elf_map.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

int not_found() {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

} // namespace

int elf_reader_find_symbol_by_name(Context*, int, uint64_t, const char*, Symbol**) { return not_found(); }
int elf_reader_find_symbol_in_scope(Context*, int, uint64_t, Symbol*, const char*, Symbol**) { return not_found(); }
int elf_reader_find_symbol_by_addr(Context*, int, uint64_t, Symbol**) { return not_found(); }
int elf_reader_find_next_symbol(Symbol**) { return not_found(); }
int elf_reader_enumerate_symbols(Context*, int, SymbolCallBack, void*) { return 0; }
uint64_t elf_reader_is_plt_section(Context*, uint64_t) { return 0; }

int elf_reader_get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    return get_dwarf_stack_tracing_info(ctx, addr, info);
}

int elf_reader_get_symbol_file_info(Context*, uint64_t, SymbolFileInfo** info) {
    *info = nullptr;
    errno = 0;
    return 0;
}

int elf_reader_get_context_isa(Context*, uint64_t addr, const char** isa, uint64_t* range_addr,
                               uint64_t* range_size) {
    *isa = nullptr;
    *range_addr = addr;
    *range_size = 1;
    return 0;
}

// Serves the address when a region mapped there has an ELF file this reader opens.
int elf_reader_is_valid(Context* ctx, uint64_t addr) {
    static ElfRegionVector map;
    if (ctx == nullptr) return 0;
    int valid = 0;
    trap_run([&] {
        if (elf_get_map(ctx, addr, addr, &map) < 0) return;
        for (unsigned i = 0; i < map.region_cnt; i++) {
            if (elf_open_memory_region_file(&map.regions[i], nullptr) != nullptr) {
                valid = 1;
                return;
            }
        }
    });
    return valid;
}
