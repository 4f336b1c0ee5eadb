// The x86 disassembler: one instruction at a time as Intel-syntax text, for
// 32-bit and 64-bit code. It knows the common integer instructions; anything
// else (and anything cut off by the end of the bytes given) is one ".byte"
// line of the first byte, so a listing always advances. Branch targets are
// written as absolute addresses and, when the symbol readers know them, as
// symbol plus offset. Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/disassembly/disassembly.h"

// The DisassemblerFunction entries for 32-bit ("386") and 64-bit ("X86_64")
// code. Null only when `size` is 0; the result is overwritten by the next
// call of either.
DisassembledInstruction* disassemble_x86_32(const uint8_t* code, uint64_t addr, uint64_t size,
                                            const DisassemblyOptions* options);
DisassembledInstruction* disassemble_x86_64(const uint8_t* code, uint64_t addr, uint64_t size,
                                            const DisassemblyOptions* options);

// The decoder behind both, `x64` selecting 64-bit mode. Reads never pass
// `size` bytes. `options` may be null (no symbol annotation). Never null for
// a `size` above 0.
DisassembledInstruction* disassemble_x86(const uint8_t* code, uint64_t addr, uint64_t size, int x64,
                                         const DisassemblyOptions* options);
