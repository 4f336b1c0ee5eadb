// The agent's own line-number reader over the DWARF line tables of the ELF
// files mapped in a process. For now a stand-in that knows no line
// information: both questions succeed without any area.
#pragma once

// Registers the reader with the line-number multiplexer.
void elf_reader_ini_line_numbers_lib();
