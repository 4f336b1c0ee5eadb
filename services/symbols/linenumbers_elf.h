// The agent's own line-number reader: source positions to code and back
// from the DWARF 2-4 line tables of the ELF files mapped in a process
// (executables, libraries, their separate debug files). A file or unit the
// DWARF readers refuse gives no areas; the search goes on with the others.
#pragma once

// Registers the reader with the line-number multiplexer.
void elf_reader_ini_line_numbers_lib();
