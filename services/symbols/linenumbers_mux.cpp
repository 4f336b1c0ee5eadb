/*
 * Passes each query to the registered readers in turn, so one callback can receive areas from
 * several of them. The first reader that fails ends the query with -1, and areas already delivered
 * stay with the callback. Readers are kept by pointer and never removed, so they must outlive all
 * queries.
 */
#include "services/symbols/linenumbers_mux.h"

#include "framework/myalloc.h"
#include "services/symbols/linenumbers_elf.h"
#include "services/symbols/linenumbers_proxy.h"

namespace {

// Registered readers in registration order; grows by 2.
LineNumbersReader** readers = nullptr;
int reader_count = 0;
int max_reader_count = 0;

} // namespace

int line_to_address(Context* ctx, const char* file, int line, int column, CodeAreaCallBack callback, void* args) {
    for (int i = 0; i < reader_count; i++)
        if (readers[i]->line_to_address(ctx, file, line, column, callback, args) < 0)
            return -1;
    return 0;
}

int address_to_line(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) {
    for (int i = 0; i < reader_count; i++)
        if (readers[i]->address_to_line(ctx, start, end, callback, args) < 0)
            return -1;
    return 0;
}

void add_line_numbers_reader(LineNumbersReader* reader) {
    if (reader_count >= max_reader_count) {
        max_reader_count += 2;
        readers = static_cast<LineNumbersReader**>(loc_realloc(readers, sizeof(LineNumbersReader*) * max_reader_count));
    }
    reader->index = reader_count;
    readers[reader_count++] = reader;
}

void ini_line_numbers_lib() {
    // The order counts: areas from the ELF reader reach the callback before those of the proxy
    // reader.
    elf_reader_ini_line_numbers_lib();
    proxy_reader_ini_line_numbers_lib();
}
