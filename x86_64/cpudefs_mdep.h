// The x86-64 machine layer: the register table of a Linux x86-64 thread, the
// i386 register numbering mapped onto it, and the program counter. It
// implements the machine part of services/cpudefs.h; this header adds only
// the table's room.
#pragma once

#include <cstddef>

#include "services/cpudefs.h"

// Room in the register table; the x86-64 table fills 628 entries and ends
// with an entry whose name is null.
inline constexpr size_t kRegsIndexMax = 2000;

// The register table, sized.
extern RegisterDefinition regs_index[kRegsIndexMax];
