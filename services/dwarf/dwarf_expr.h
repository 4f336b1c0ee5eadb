// The location-expression machine and the rewriting of DWARF location
// expressions: where a variable lives (memory, register, implicit value or
// pieces of these) or what a value is, for one context, one stack frame and
// optional arguments. Expressions from the debug information are first
// rewritten into a self-contained form (run-time addresses, frame bases,
// calls, thread-local storage and location lists resolved) that the machine
// runs. Dispatch thread only; a run nests only through entry values, location
// tables and extension operations.
#pragma once

#include <cstdint>

#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_props.h"
#include "services/elf/elf_loader.h"
#include "services/symbols/symbols_elf.h"
#include "services/loc_machine.h"

// One code range of a location list with its expression; made in temporary
// memory, rewritten in place by the transformation.
struct DwarfExpressionEntry {
    uint64_t addr;       // run-time start address of the code range
    uint64_t size;       // size of the code range; 0: valid at every address
    DwarfObject* object; // the object whose attribute this is
    ElfSection* section; // section holding the expression bytes
    uint8_t* expr;       // the expression bytes
    uint64_t expr_size;
    uint16_t attr; // DWARF attribute code
    uint16_t form; // DWARF form code
    DwarfExpressionEntry* next;
};

// Private operations that only the rewriting emits.
inline constexpr uint8_t OP_LOC_TABLE = 0xfe;        // location table selected by a popped program counter
inline constexpr uint8_t OP_IMPLICIT_PTR_OFS = 0xff; // implicit-pointer offset

// Bounds of one run, so that hostile or broken debug information cannot make
// the machine loop, eat memory or recurse without end.
inline constexpr unsigned kExprMaxSteps = 1u << 20; // operations per outermost run
inline constexpr unsigned kExprMaxStack = 1024;     // values on the stack
inline constexpr unsigned kExprMaxPieces = 1024;    // pieces of one value: a loop over pieces must not exhaust memory
inline constexpr unsigned kExprMaxNesting = 16;     // entry values, tables and extensions inside each other

// Runs the state's code from its position to its end. 0, or -1 with errno;
// the position is left where the run stopped, pieces are appended to the
// state's array and values left on its stack.
int evaluate_vm_expression(LocationExpressionState* state);

// The expression list of a read attribute in temporary memory; raises.
void dwarf_get_expression_list(ObjectPropertyValue* value, DwarfExpressionEntry** list);

// Evaluates the attribute's expression into the same record; raises.
void dwarf_evaluate_expression(ObjectPropertyValue* value, uint64_t* args, unsigned args_cnt);

// Rewrites the list into its head for the context and frame (-1: none);
// afterwards the head holds the output and the code range it is valid for.
void dwarf_transform_expression(Context* ctx, int frame, DwarfExpressionEntry* entry);

// Whether the link-time address lies in the object's code ranges.
int dwarf_check_in_range(DwarfObject* obj, ElfSection* section, uint64_t addr);
