#include "services/symbols/symbols_proxy.h"

#include <cerrno>

#include "framework/errors.h"
#include "services/cache.h"
#include "services/symbols/symbols_mux.h"

namespace {

// What a search gets from a peer that has no Symbols service.
int not_available() {
    if (cache_channel() == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    set_errno(ERR_SYM_NOT_FOUND, "Symbols service not available");
    return -1;
}

// No handle of this reader exists, so no question about one can come.
int no_symbol() {
    errno = ERR_INV_CONTEXT;
    return -1;
}

int proxy_reader_find_symbol_by_name(Context*, int, uint64_t, const char*, Symbol**) { return not_available(); }
int proxy_reader_find_symbol_in_scope(Context*, int, uint64_t, Symbol*, const char*, Symbol**) {
    return not_available();
}
int proxy_reader_find_symbol_by_addr(Context*, int, uint64_t, Symbol**) { return not_available(); }
int proxy_reader_find_next_symbol(Symbol**) {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}
int proxy_reader_enumerate_symbols(Context*, int, SymbolCallBack, void*) { return not_available(); }
const char* proxy_reader_symbol2id(const Symbol*) { return nullptr; }
int proxy_reader_id2symbol(const char*, Symbol**) { return no_symbol(); }
int proxy_reader_get_symbol_class(Symbol*, int*) { return no_symbol(); }
int proxy_reader_get_symbol_type(Symbol*, Symbol**) { return no_symbol(); }
int proxy_reader_get_symbol_type_class(Symbol*, int*) { return no_symbol(); }
int proxy_reader_get_symbol_update_policy(Symbol*, char**, int*) { return no_symbol(); }
int proxy_reader_get_symbol_name(Symbol*, const char**) { return no_symbol(); }
int proxy_reader_get_symbol_size(Symbol*, uint64_t*) { return no_symbol(); }
int proxy_reader_get_symbol_base_type(Symbol*, Symbol**) { return no_symbol(); }
int proxy_reader_get_symbol_index_type(Symbol*, Symbol**) { return no_symbol(); }
int proxy_reader_get_symbol_container(Symbol*, Symbol**) { return no_symbol(); }
int proxy_reader_get_symbol_length(Symbol*, uint64_t*) { return no_symbol(); }
int proxy_reader_get_symbol_lower_bound(Symbol*, int64_t*) { return no_symbol(); }
int proxy_reader_get_symbol_children(Symbol*, Symbol***, int*) { return no_symbol(); }
int proxy_reader_get_symbol_flags(Symbol*, uint32_t*) { return no_symbol(); }
int proxy_reader_get_symbol_props(Symbol*, SymbolProperties*) { return no_symbol(); }
int proxy_reader_get_symbol_frame(Symbol*, Context**, int*) { return no_symbol(); }
int proxy_reader_get_array_symbol(Symbol*, uint64_t, Symbol**) { return no_symbol(); }
uint64_t proxy_reader_is_plt_section(Context*, uint64_t) { return 0; }
int proxy_reader_get_location_info(Symbol*, LocationInfo**) { return no_symbol(); }
int proxy_reader_get_funccall_info(Symbol*, Symbol**, unsigned, FunctionCallInfo**) { return no_symbol(); }

int proxy_reader_get_stack_tracing_info(Context*, uint64_t, StackTracingInfo** info) {
    *info = nullptr;
    return 0;
}

int proxy_reader_get_symbol_file_info(Context*, uint64_t, SymbolFileInfo** info) {
    *info = nullptr;
    errno = 0;
    return 0;
}

int proxy_reader_get_context_isa(Context*, uint64_t addr, const char** isa, uint64_t* range_addr,
                                 uint64_t* range_size) {
    *isa = nullptr;
    *range_addr = addr;
    *range_size = 1;
    return 0;
}

int reader_is_valid(Context*, uint64_t) { return 0; }

SymbolReader proxy_reader_symbol_reader = {
    proxy_reader_find_symbol_by_name,
    proxy_reader_find_symbol_in_scope,
    proxy_reader_find_symbol_by_addr,
    proxy_reader_find_next_symbol,
    proxy_reader_enumerate_symbols,
    proxy_reader_symbol2id,
    proxy_reader_id2symbol,
    proxy_reader_get_symbol_class,
    proxy_reader_get_symbol_type,
    proxy_reader_get_symbol_type_class,
    proxy_reader_get_symbol_update_policy,
    proxy_reader_get_symbol_name,
    proxy_reader_get_symbol_size,
    proxy_reader_get_symbol_base_type,
    proxy_reader_get_symbol_index_type,
    proxy_reader_get_symbol_container,
    proxy_reader_get_symbol_length,
    proxy_reader_get_symbol_lower_bound,
    proxy_reader_get_symbol_children,
    proxy_reader_get_symbol_flags,
    proxy_reader_get_symbol_props,
    proxy_reader_get_symbol_frame,
    proxy_reader_get_array_symbol,
    proxy_reader_is_plt_section,
    proxy_reader_get_location_info,
    proxy_reader_get_funccall_info,
    proxy_reader_get_stack_tracing_info,
    proxy_reader_get_symbol_file_info,
    proxy_reader_get_context_isa,
    reader_is_valid,
    0,
};

} // namespace

void proxy_reader_ini_symbols_lib() { add_symbols_reader(&proxy_reader_symbol_reader); }
