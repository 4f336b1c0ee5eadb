// Helpers of the symbol tests that run the ELF reader in the test process:
// a traced debuggee's main thread attached with the services the reader
// needs, the children of a DWARF entry, and a symbol-table entry of an
// object file found by name.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <vector>

#include "framework/channel.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/elf/elf_symbols.h"
#include "services/runcontrol_service.h"
#include "services/symbols/symbols_elf_internal.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/test_framework.h"

namespace symbols_test {

// Starts run control once, before the others as in the agent (the
// breakpoint planting of the attach runs its passes, which need its context
// areas), then the memory-map services, and attaches the main thread of
// `pid`; null when the attach failed.
inline Context* attach_main_thread(pid_t pid) {
    static bool run_control = [] {
        test_ini_framework();
        ini_run_ctrl_service(protocol_alloc(), broadcast_group_alloc());
        return true;
    }();
    (void)run_control;
    stack_test::ini_map_services();
    return stack_test::attach_main_thread(pid);
}

// The children of an object, in order.
inline std::vector<DwarfObject*> children(DwarfObject* obj) {
    std::vector<DwarfObject*> out;
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) out.push_back(c);
    return out;
}

// The reader's symbol of the first symbol-table entry named `name` in
// `file`; null when there is none.
inline Symbol* elf_symbol_named(ElfFile* file, const char* name) {
    for (uint32_t n = 1; n < file->section_count; n++) {
        ElfSection* sec = file->sections + n;
        if (sec->type != 2 || sec->entry_size == 0)
            continue;
        for (uint32_t i = 1; i < sec->size / sec->entry_size; i++) {
            ElfSymbolInfo info{};
            if (trap_run([&] { unpack_elf_symbol_info(sec, i, &info); }) != 0 || info.name == nullptr ||
                std::strcmp(info.name, name) != 0)
                continue;
            Symbol* sym = nullptr;
            elf_vyr_symbol(nullptr, &info, &sym);
            return sym;
        }
    }
    return nullptr;
}

} // namespace symbols_test
