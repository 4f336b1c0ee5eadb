// The Disassembly service: per-context tables of disassemblers known by ISA
// name, and the "getCapabilities" and "disassemble" commands, which list the
// instructions of a memory range of a stopped process as text, from the start
// of the function or source line around the requested address. Bytes that no
// disassembler decodes are listed as data pseudo-instructions. Dispatch
// thread only.
#pragma once

#include <cstdint>

struct Context;
struct Protocol;

// What a disassembler is told of a request.
struct DisassemblyOptions {
    Context* ctx;   // the context the code belongs to (symbol annotation), or null
    int big_endian; // that context's byte order
    int simplified; // the request's "Simplified" flag
    int pseudo;     // the request's "Pseudo" flag
};

// One decoded instruction.
struct DisassembledInstruction {
    const char* text; // zero-terminated instruction text
    uint64_t size;    // bytes the instruction occupies, at least 1
};

// Decodes one instruction from `size` bytes at `code`, which sit at target
// address `addr`. Null when no instruction can be decoded there; otherwise a
// result that stays valid until the next call of the same function.
typedef DisassembledInstruction* (*DisassemblerFunction)(const uint8_t* code, uint64_t addr, uint64_t size,
                                                         const DisassemblyOptions* options);

// In the context's table: replaces the function of the entry named `isa`
// (exact comparison), or appends an entry with a heap copy of the name.
// `isa` must not be null. Without the service's context extension (the
// service was never initialised) nothing is recorded.
void add_disassembler(Context* ctx, const char* isa, DisassemblerFunction disassembler);

// The function registered under `isa` in the context's table, or null.
DisassemblerFunction find_disassembler(Context* ctx, const char* isa);

// The number of entries of the context's table and the name of entry `i`.
unsigned disassembler_count(Context* ctx);
const char* disassembler_isa(Context* ctx, unsigned i);

// Registers the commands of "Disassembly"; the first call also reserves the
// context extension and listens for disposed contexts. Start-up only, before
// the first context is created.
void ini_disassembly_service(Protocol* proto);
