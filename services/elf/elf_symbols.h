// ELF symbol tables: decoded entries, lookups by address through a sorted
// index per code section, GOT slots and PLT entries of dynamic symbols, the
// PLT layout per machine, and target words in a file's byte order. Names are
// found through the per-section name hash the cache builds when a file is
// opened (calc_symbol_name_hash, cmp_symbol_names in services/elf.h).
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "services/elf/elf.h"

struct Context;

// One decoded symbol, filled by value; a zeroed record means no symbol.
struct ElfSymbolInfo {
    ElfSection* sym_section; // symbol table the entry comes from
    uint32_t symbol_index;   // index of the entry in that table
    uint32_t index_position; // position in the address index of its code section (address lookups)
    ElfSection* section;     // section the symbol is defined in, or null
    uint32_t section_index;  // st_shndx as stored (0xfff1 absolute, 0xfff2 common, ...)
    const char* name;        // into the loaded string table, or null
    uint8_t bind;            // st_info >> 4
    uint8_t type;            // st_info & 15
    uint64_t value;          // st_value, adjusted for ARM Thumb
    uint64_t size;           // st_size
    uint64_t other;          // st_other
};
static_assert(std::is_trivially_copyable_v<ElfSymbolInfo> && std::is_trivially_destructible_v<ElfSymbolInfo>);

// Decodes entry `index` of a symbol table section; raises 0x20013 on a bad
// index, string table or name, or the errno of a failed load.
void unpack_elf_symbol_info(ElfSection* sym_section, uint32_t index, ElfSymbolInfo* info);

// The symbol covering link-time `address` in code section `section`, or a
// zeroed record. Builds the section's address index on first use; raises.
void elf_find_symbol_by_address(ElfSection* section, uint64_t address, ElfSymbolInfo* info);
// Step to the neighbouring entry of the address index of info->section; a
// zeroed record when there is none.
void elf_prev_symbol_by_address(ElfSymbolInfo* info);
void elf_next_symbol_by_address(ElfSymbolInfo* info);

// The GOT slot of dynamic symbol `name`: the offset of the first RELA record
// against it, 0 when there is none. 0, or -1 with errno.
int elf_find_got_entry(ElfFile* file, const char* name, uint64_t* address);
// The dynamic symbol behind PLT entry `entry` of the file of `section`, and
// the record's addend; a zeroed record when there is no such entry. 0, or -1
// with errno.
int elf_find_plt_dynsym(ElfSection* section, uint32_t entry, ElfSymbolInfo* info, int64_t* addend);
// Header and entry sizes of the file's PLT; 0, or -1 with errno.
int elf_get_plt_entry_size(ElfFile* file, unsigned* header_size, unsigned* entry_size);

// A target word (8 bytes in 64-bit files, else 4) at `address` in the memory
// of the context's process, in the file's byte order; 0, or -1 with errno.
int elf_read_memory_word(Context* ctx, ElfFile* file, uint64_t address, uint64_t* value);

// What the symbol tables need of the debug engine and the symbols service.
// Until they are set, memory reads and run-time symbol addresses fail with
// ERR_UNSUPPORTED.
struct ElfSymbolHooks {
    // Reads `size` bytes of the memory of the context's process (the context
    // itself when it has memory access); 0, or -1 with errno.
    int (*read_memory)(Context* ctx, uint64_t address, void* buffer, unsigned size);
    // The run-time address of a symbol-table entry; 0, or -1 with errno.
    int (*symbol_address)(Context* ctx, const ElfSymbolInfo* sym, uint64_t* address);
};
// Replaces the hooks; a null member keeps its default.
void elf_set_symbol_hooks(const ElfSymbolHooks* hooks);
const ElfSymbolHooks& elf_symbol_hooks();
