// What stepping asks of the line-number readers and of the symbol-file
// lookup while they are not built: no reader holds line information or
// knows which file covers an address, so every query answers "none". Tests
// may put a line table and a file lookup of their own in the readers' place.
// Replaced when the readers land. Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/stacktrace_noinfo.h"

struct Context;

// Called with each code area that covers part of a queried range; the area
// is valid only during the call.
typedef void (*LineNumbersCallBack)(CodeArea* area, void* args);

// Calls `callback` with every code area of the context's line information
// that covers part of [start, end). 0, or -1 with errno (ERR_CACHE_MISS: the
// transaction runs again).
int address_to_line(Context* ctx, uint64_t start, uint64_t end, LineNumbersCallBack callback, void* args);
typedef int (*LineNumbersSource)(Context* ctx, uint64_t start, uint64_t end, LineNumbersCallBack callback,
                                 void* args);
// Puts a line table in the readers' place; null takes it away.
void noinfo_set_line_source(LineNumbersSource source);

// The symbol file that covers an address.
struct SymbolFileInfo {
    uint64_t addr;  // run-time start of the file's region
    uint64_t size;  // bytes of the region
    int dyn_loader; // the region belongs to the dynamic loader's file
};

// 0 with *info set to the file's record (valid until the transaction ends),
// 0 with *info null when no reader knows the address, or -1 with errno.
int get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** info);
typedef int (*SymbolFileSource)(Context* ctx, uint64_t addr, SymbolFileInfo** info);
void noinfo_set_symbol_file_source(SymbolFileSource source);
