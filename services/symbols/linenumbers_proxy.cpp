#include "services/symbols/linenumbers_proxy.h"

#include "services/symbols/linenumbers_mux.h"

namespace {

int proxy_reader_line_to_address(Context*, const char*, int, int, CodeAreaCallBack, void*) { return 0; }

int proxy_reader_address_to_line(Context*, uint64_t, uint64_t, CodeAreaCallBack, void*) { return 0; }

LineNumbersReader line_numbers_reader = {proxy_reader_line_to_address, proxy_reader_address_to_line, 0};

} // namespace

void proxy_reader_ini_line_numbers_lib() { add_line_numbers_reader(&line_numbers_reader); }
