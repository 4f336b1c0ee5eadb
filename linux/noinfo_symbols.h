// What the back end asks of the symbol readers and the ELF readers, as they
// answer while those readers are not built: no reader claims any address, so
// there is no ISA information and no run-time loader data. Replaced when the
// readers land.
#pragma once

#include <cstdint>

#include "services/elf_symbols.h"
#include "services/stacktrace_noinfo.h"

struct Context;
struct ElfFile;

// Sets *isa null, *range_addr the address and *range_size 1; 0 (no reader answers).
int get_context_isa(Context* ctx, uint64_t address, const char** isa, uint64_t* range_addr, uint64_t* range_size);
// The address of the run-time loader's debug structure: 0 (none known).
uint64_t elf_get_debug_structure_address(Context* ctx, ElfFile** file);
// The ELF class of a file: 0 (unknown) here.
int elf_file_is_64bit(ElfFile* file);
