// What the Disassembly service and the disassemblers ask of the symbol and
// line-number readers, in one place: the symbol that covers an address and
// the source line area around it. Dispatch thread only; a lookup may raise
// the cache-miss error, which makes the running transaction wait.
#pragma once

#include <cstdint>

struct Context;

// A symbol covering an address, as far as the readers know it.
struct DisassemblySymbol {
    const char* name; // or null; valid until the current dispatch event ends
    int has_address;  // `address` is known
    uint64_t address; // run-time address of the symbol
    int has_size;     // `size` is known (and not 0)
    uint64_t size;    // bytes of the symbol
};

// The symbol that covers `addr` (no frame). 0, or -1 with errno when no
// reader knows one.
int disassembly_find_symbol(Context* ctx, uint64_t addr, DisassemblySymbol* sym);

// The source area of [addr, addr + 1) with the greatest start address (the
// first of equal ones): 0 with its start and end address, or -1 with errno
// when there is none.
int disassembly_find_line_area(Context* ctx, uint64_t addr, uint64_t* start, uint64_t* end);
