// The agent's own symbol reader over the ELF and DWARF information of the
// files mapped in a process: symbols made from debug-information entries,
// symbol-table entries, PLT entries and built-in types, written as IDs that
// name their file by device, inode and modification time and their entry by
// section and offset, so that an ID parses back to the same symbol in a
// later event. Dispatch thread only.
#pragma once

#include <cstdint>

struct Context;
struct DwarfObject;
struct ElfSymbolInfo;
struct Symbol;

// Registers the reader with the symbol multiplexer, and its run-time
// address of symbol-table entries with the ELF readers.
void elf_reader_ini_symbols_lib();

// Runs a reader of debug information under a trap with the reader's search
// state (context, frame, address, pending matches) kept for it, so that
// lookups it makes do not disturb a search in progress. 0, or -1 with errno
// the code the callback raised.
int elf_save_symbols_state(void (*callback)(void* args), void* args);

// The run-time address of a symbol-table entry in the context's process; 0,
// or -1 with errno (ERR_OTHER "Cannot get address of ELF symbol: ..." for
// undefined, common, indirect and other entries that have none).
int elf_symbol_address(Context* ctx, const ElfSymbolInfo* sym, uint64_t* address);

// The debug-information entry of one of this reader's symbols, or null.
DwarfObject* get_symbol_object(Symbol* sym);
