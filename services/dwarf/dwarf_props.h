// Attributes of DWARF objects read on demand: the reader follows
// DW_AT_specification, DW_AT_abstract_origin and DW_AT_extension to the
// entry that carries an attribute, answers the fixed properties of DWARF 1
// pseudo objects, supplies the byte sizes DWARF leaves implicit, and can
// evaluate location expressions and lists. Dispatch thread only; not to be
// entered from an entry callback.
#pragma once

#include <cstdint>

#include "services/context.h"
#include "services/dwarf/dwarf.h"
#include "services/loc_machine.h"

// One read attribute; the caller owns it (usually on its stack) and every
// read clears it first.
struct ObjectPropertyValue {
    Context* context;
    int32_t frame;
    DwarfObject* object;
    uint16_t attr;
    uint16_t form;       // 0 when the value was supplied rather than read
    uint64_t value;      // constant, run-time address, or reference as an object ID
    const uint8_t* addr; // block, string or fixed-size constant bytes in the section; null when in `value`
    uint64_t size;       // bytes at `addr`
    int32_t big_endian;  // byte order of the bytes at `addr`
    ElfSection* section; // section an address or reference refers to, when relocation named one
    LocationPiece* pieces;
    uint32_t piece_cnt;
};

// Fills `value`; raises the bare ERR_SYM_NOT_FOUND when the object has no
// such attribute and none can be supplied, ERR_INV_DWARF otherwise.
void read_dwarf_object_property(Context* ctx, int frame, DwarfObject* obj, uint16_t attr, ObjectPropertyValue* value);
// The same, answering false (errno untouched) where those raise the bare
// ERR_SYM_NOT_FOUND; other errors are raised as there.
bool find_dwarf_object_property(Context* ctx, int frame, DwarfObject* obj, uint16_t attr, ObjectPropertyValue* value);
bool find_and_evaluate_dwarf_object_property_with_args(Context* ctx, int frame, DwarfObject* obj, uint16_t attr,
                                                       uint64_t* args, unsigned args_cnt, ObjectPropertyValue* value);
void read_and_evaluate_dwarf_object_property_with_args(Context* ctx, int frame, DwarfObject* obj, uint16_t attr,
                                                       uint64_t* args, unsigned args_cnt, ObjectPropertyValue* value);
uint64_t get_numeric_property_value(ObjectPropertyValue* value);
void get_object_property_callback(uint16_t tag, uint16_t attr, uint16_t form);

// The location-expression evaluator: reads the expression or location list
// named by the record and leaves the result in `value` or `pieces`.
void dwarf_evaluate_expression(ObjectPropertyValue* value, uint64_t* args, unsigned args_cnt);
