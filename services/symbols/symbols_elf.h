// The agent's own symbol reader over the ELF and DWARF information of the
// files mapped in a process. For now a stand-in that finds no symbols: it
// serves the addresses at which an ELF file is mapped, gives their
// call-frame information (without inlined calls), and refuses every symbol
// ID.
#pragma once

// Registers the reader with the symbol multiplexer.
void elf_reader_ini_symbols_lib();

// Runs a reader of debug information under a trap with the reader's search
// state (context, frame, address, pending matches) kept for it, so that
// lookups it makes do not disturb a search in progress. 0, or -1 with errno
// the code the callback raised.
int elf_save_symbols_state(void (*callback)(void* args), void* args);
