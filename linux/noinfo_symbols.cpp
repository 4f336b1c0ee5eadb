/*
 * Gives fixed answers to symbol and ELF queries: a null ISA over a one-byte range at the address,
 * and zero for the rest.
 */
#include "linux/noinfo_symbols.h"

#include <cerrno>

#include "framework/errors.h"

int get_context_isa(Context*, uint64_t address, const char** isa, uint64_t* range_addr, uint64_t* range_size) {
    *isa = nullptr;
    *range_addr = address;
    *range_size = 1;
    return 0;
}

uint64_t elf_get_debug_structure_address(Context*, ElfFile** file) {
    if (file != nullptr) *file = nullptr;
    return 0;
}

int elf_file_is_64bit(ElfFile*) { return 0; }
