// Symbol and line lookups of the disassembly code through the multiplexers.
#include "services/disassembly/disassembly_symbols.h"

#include <cerrno>

#include "framework/errors.h"
#include "services/cpudefs.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace {

// State carried through one address_to_line call; start and end mean nothing until found is set.
struct LineAreaSearch {
    bool found;
    uint64_t start;
    uint64_t end;
};

void keep_latest_area(CodeArea* area, void* args) {
    auto* s = static_cast<LineAreaSearch*>(args);
    // Without the found test, an area starting at address 0 would lose to the zeroed initial
    // start. Areas starting at 0x100, 0x120 and 0x120 leave the second one.
    if (s->found && area->start_address <= s->start)
        return;
    s->found = true;
    s->start = area->start_address;
    s->end = area->end_address;
}

} // namespace

int disassembly_find_symbol(Context* ctx, uint64_t addr, DisassemblySymbol* sym) {
    *sym = DisassemblySymbol{};
    Symbol* s = nullptr;
    if (find_symbol_by_addr(ctx, STACK_NO_FRAME, addr, &s) < 0)
        return -1;
    const char* name = nullptr;
    // From here on a failed query doesn't fail the lookup: it only leaves its part of the cleared
    // result unset.
    if (get_symbol_name(s, &name) == 0)
        sym->name = name;
    if (get_symbol_address(s, &sym->address) == 0)
        sym->has_address = 1;
    // An extent of 0 bytes tells nothing of where the code ends.
    if (get_symbol_size(s, &sym->size) == 0 && sym->size != 0)
        sym->has_size = 1;
    return 0;
}

int disassembly_find_line_area(Context* ctx, uint64_t addr, uint64_t* start, uint64_t* end) {
    LineAreaSearch s{};
    // At the highest address addr + 1 wraps to 0, so the range becomes empty instead of reversed.
    const uint64_t next = addr + 1 < addr ? addr : addr + 1;
    if (address_to_line(ctx, addr, next, keep_latest_area, &s) < 0)
        return -1;
    // The lookup can succeed without reporting an area, so errno is set here.
    if (!s.found) {
        errno = ERR_OTHER;
        return -1;
    }
    *start = s.start;
    *end = s.end;
    return 0;
}
