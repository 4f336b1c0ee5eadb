/*
 * Passes each query to a source function held in a file-wide pointer. While none is set, the query
 * returns 0 without a callback or with a null record: success with nothing found.
 */
#include "services/linenumbers_noinfo.h"

namespace {

LineNumbersSource line_source = nullptr;
SymbolFileSource file_source = nullptr;

} // namespace

int address_to_line(Context* ctx, uint64_t start, uint64_t end, LineNumbersCallBack callback, void* args) {
    if (line_source == nullptr) return 0;
    return line_source(ctx, start, end, callback, args);
}

void noinfo_set_line_source(LineNumbersSource source) { line_source = source; }

int get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** info) {
    *info = nullptr;
    if (file_source == nullptr) return 0;
    return file_source(ctx, addr, info);
}

void noinfo_set_symbol_file_source(SymbolFileSource source) { file_source = source; }
