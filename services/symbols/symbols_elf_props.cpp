// The ELF/DWARF symbol reader's sizes, bounds, children, type properties and
// locations. None is computed yet: each fails, so that users leave the
// member out and symbols whose size decides their frame binding stay bound
// to their frame.
#include <cerrno>

#include "framework/errors.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

int not_available() {
    errno = ERR_UNSUPPORTED;
    return -1;
}

} // namespace

int elf_reader_get_symbol_size(Symbol*, uint64_t*) { return not_available(); }
int elf_reader_get_symbol_length(Symbol*, uint64_t*) { return not_available(); }
int elf_reader_get_symbol_lower_bound(Symbol*, int64_t*) { return not_available(); }
int elf_reader_get_symbol_children(Symbol*, Symbol***, int*) { return not_available(); }
int elf_reader_get_symbol_props(Symbol*, SymbolProperties*) { return not_available(); }
int elf_reader_get_location_info(Symbol*, LocationInfo**) { return not_available(); }
