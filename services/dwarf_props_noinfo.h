// Stand-ins until the object-property reader, the symbol reader and the
// loader-data reader land: just enough of each for the location-expression
// machine and its rewriting. They read an object's attribute straight from
// its debug-information entry (following DW_AT_specification and
// DW_AT_abstract_origin), run a callback under a trap in place of saving the
// symbol reader's state, and report that no thread-local storage block is
// known. Replace with the real modules when they merge.
#pragma once

#include <cstdint>

#include "services/dwarf.h"
#include "services/loc_machine.h"

struct Context;

// One attribute of an object as read (or evaluated); owned by the caller.
struct ObjectPropertyValue {
    Context* context;
    int frame;
    DwarfObject* object;
    uint16_t attr;
    uint16_t form;        // 0 when supplied rather than read; 255 once evaluated
    uint64_t value;
    const uint8_t* addr;  // raw bytes in the section data, or null
    uint64_t size;
    int big_endian;
    ElfSection* section;
    LocationPiece* pieces;
    uint32_t piece_cnt;
};

// Fills the record; raises ERR_SYM_NOT_FOUND when the attribute is absent.
void read_dwarf_object_property(Context* ctx, int frame, DwarfObject* obj, uint16_t attr, ObjectPropertyValue* value);
// As above, then evaluates location-like attributes with the arguments.
void read_and_evaluate_dwarf_object_property_with_args(Context* ctx, int frame, DwarfObject* obj, uint16_t attr,
                                                       uint64_t* args, unsigned args_cnt, ObjectPropertyValue* value);
// The value as a number; raises for pieces and values wider than 8 bytes.
uint64_t get_numeric_property_value(ObjectPropertyValue* value);

// Runs the callback under a trap; 0, or -1 with the raised code in errno.
int elf_save_symbols_state(void (*callback)(void* args), void* args);

// The thread's TLS block address of the file; raises (no loader data yet).
uint64_t get_tls_address(Context* ctx, ElfFile* file);
