#include "services/symbols/linenumbers_elf.h"

#include "services/symbols/linenumbers_mux.h"

namespace {

int elf_reader_line_to_address(Context*, const char*, int, int, CodeAreaCallBack, void*) { return 0; }

int elf_reader_address_to_line(Context*, uint64_t, uint64_t, CodeAreaCallBack, void*) { return 0; }

LineNumbersReader line_numbers_reader = {elf_reader_line_to_address, elf_reader_address_to_line, 0};

} // namespace

void elf_reader_ini_line_numbers_lib() { add_line_numbers_reader(&line_numbers_reader); }
