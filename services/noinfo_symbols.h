// What the back end asks of the symbol readers and the ELF readers: no symbol
// reader claims any address yet, so there is no ISA information; the
// run-time loader data comes from the ELF readers (services/elf_loader.h).
// The ISA stand-in is replaced when the symbol readers land.
#pragma once

#include <cstdint>

#include "services/elf/elf_loader.h"
#include "services/elf/elf_symbols.h"
#include "services/stacktrace_noinfo.h"

struct Context;
struct ElfFile;

// Sets *isa null, *range_addr the address and *range_size 1; 0 (no reader answers).
int get_context_isa(Context* ctx, uint64_t address, const char** isa, uint64_t* range_addr, uint64_t* range_size);
// Whether a file is a 64-bit ELF file.
int elf_file_is_64bit(ElfFile* file);
