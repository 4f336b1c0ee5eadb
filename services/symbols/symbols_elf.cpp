#include "services/symbols/symbols_elf.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf_frame.h"
#include "services/elf_map.h"
#include "services/symbols/symbols_mux.h"

namespace {

int not_found() {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

// No handle of this reader exists, so no question about one can come.
int no_symbol() {
    errno = ERR_INV_CONTEXT;
    return -1;
}

int elf_reader_find_symbol_by_name(Context*, int, uint64_t, const char*, Symbol**) { return not_found(); }
int elf_reader_find_symbol_in_scope(Context*, int, uint64_t, Symbol*, const char*, Symbol**) { return not_found(); }
int elf_reader_find_symbol_by_addr(Context*, int, uint64_t, Symbol**) { return not_found(); }
int elf_reader_find_next_symbol(Symbol**) { return not_found(); }
int elf_reader_enumerate_symbols(Context*, int, SymbolCallBack, void*) { return 0; }
const char* elf_reader_symbol2id(const Symbol*) { return nullptr; }
int elf_reader_id2symbol(const char*, Symbol**) { return no_symbol(); }
int elf_reader_get_symbol_class(Symbol*, int*) { return no_symbol(); }
int elf_reader_get_symbol_type(Symbol*, Symbol**) { return no_symbol(); }
int elf_reader_get_symbol_type_class(Symbol*, int*) { return no_symbol(); }
int elf_reader_get_symbol_update_policy(Symbol*, char**, int*) { return no_symbol(); }
int elf_reader_get_symbol_name(Symbol*, const char**) { return no_symbol(); }
int elf_reader_get_symbol_size(Symbol*, uint64_t*) { return no_symbol(); }
int elf_reader_get_symbol_base_type(Symbol*, Symbol**) { return no_symbol(); }
int elf_reader_get_symbol_index_type(Symbol*, Symbol**) { return no_symbol(); }
int elf_reader_get_symbol_container(Symbol*, Symbol**) { return no_symbol(); }
int elf_reader_get_symbol_length(Symbol*, uint64_t*) { return no_symbol(); }
int elf_reader_get_symbol_lower_bound(Symbol*, int64_t*) { return no_symbol(); }
int elf_reader_get_symbol_children(Symbol*, Symbol***, int*) { return no_symbol(); }
int elf_reader_get_symbol_flags(Symbol*, uint32_t*) { return no_symbol(); }
int elf_reader_get_symbol_props(Symbol*, SymbolProperties*) { return no_symbol(); }
int elf_reader_get_symbol_frame(Symbol*, Context**, int*) { return no_symbol(); }
int elf_reader_get_array_symbol(Symbol*, uint64_t, Symbol**) { return no_symbol(); }
uint64_t elf_reader_is_plt_section(Context*, uint64_t) { return 0; }
int elf_reader_get_location_info(Symbol*, LocationInfo**) { return no_symbol(); }
int elf_reader_get_funccall_info(Symbol*, Symbol**, unsigned, FunctionCallInfo**) { return no_symbol(); }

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
int reader_is_valid(Context* ctx, uint64_t addr) {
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

SymbolReader elf_reader_symbol_reader = {
    elf_reader_find_symbol_by_name,
    elf_reader_find_symbol_in_scope,
    elf_reader_find_symbol_by_addr,
    elf_reader_find_next_symbol,
    elf_reader_enumerate_symbols,
    elf_reader_symbol2id,
    elf_reader_id2symbol,
    elf_reader_get_symbol_class,
    elf_reader_get_symbol_type,
    elf_reader_get_symbol_type_class,
    elf_reader_get_symbol_update_policy,
    elf_reader_get_symbol_name,
    elf_reader_get_symbol_size,
    elf_reader_get_symbol_base_type,
    elf_reader_get_symbol_index_type,
    elf_reader_get_symbol_container,
    elf_reader_get_symbol_length,
    elf_reader_get_symbol_lower_bound,
    elf_reader_get_symbol_children,
    elf_reader_get_symbol_flags,
    elf_reader_get_symbol_props,
    elf_reader_get_symbol_frame,
    elf_reader_get_array_symbol,
    elf_reader_is_plt_section,
    elf_reader_get_location_info,
    elf_reader_get_funccall_info,
    elf_reader_get_stack_tracing_info,
    elf_reader_get_symbol_file_info,
    elf_reader_get_context_isa,
    reader_is_valid,
    0,
};

} // namespace

void elf_reader_ini_symbols_lib() { add_symbols_reader(&elf_reader_symbol_reader); }

int elf_save_symbols_state(void (*callback)(void* args), void* args) {
    const int err = trap_run([&] { callback(args); });
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
