/*
 * Answers ISA queries for one address at a time and reports the ELF class.
 */
#include "services/noinfo_symbols.h"

#include <cerrno>

#include "framework/errors.h"
#include "services/elf/elf.h"

int get_context_isa(Context*, uint64_t address, const char** isa, uint64_t* range_addr, uint64_t* range_size) {
    *isa = nullptr;
    *range_addr = address;
    *range_size = 1;
    return 0;
}

// A null file counts as not 64-bit.
int elf_file_is_64bit(ElfFile* file) { return file != nullptr && file->elf64; }
