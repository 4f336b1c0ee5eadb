// The x86-64 machine layer: the register table of a Linux x86-64 thread, the
// i386 register numbering mapped onto it, and the program counter.
#pragma once

#include <cstddef>

struct Context;
struct RegisterDefinition;
struct StackFrame;

// Room in the register table; the x86-64 table fills 628 entries and ends
// with an entry whose name is null.
inline constexpr size_t kRegsIndexMax = 2000;

// The register table; a register's index here is its number in register IDs.
extern RegisterDefinition regs_index[kRegsIndexMax];
// Entries in use in regs_index.
extern size_t regs_cnt;

// Builds regs_index: the base registers, the bit fields of eflags, then the
// sub-views of the vector registers. Once, at start-up.
void ini_cpudefs_mdep();

// The program counter definition (rip) of a thread; null for a context without state.
RegisterDefinition* get_PC_definition(Context* ctx);

// The x86-64 register of the same role as an i386 DWARF or EH-frame number;
// null with errno ("Invalid register ID") for a number without one.
RegisterDefinition* get_386_reg_by_id(Context* ctx, unsigned id_type, unsigned id);

// Registers the "386" and "X86_64" disassemblers with a context.
void add_cpudefs_disassembler(Context* cpu);

