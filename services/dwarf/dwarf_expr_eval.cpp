// Expression lists of DWARF attributes and their evaluation in one step:
// the attribute's expression or location list is fetched, rewritten for the
// context and frame, and run on the location-expression machine.

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf_map.h"
#include "services/stacktrace.h"

namespace {

// Turns one attribute value into a result in place. dwarf_evaluate_expression runs evaluate under
// elf_save_symbols_state; evaluate prepares a machine state, has dwarf_get_expression_list build
// the entries and dwarf_transform_expression fold them into the list head, then runs that head.
// The outcome replaces the input in the same ObjectPropertyValue, as pieces or as one number.
// Errors are raised, not returned, and memory is temporary.
[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }
// An errno of 0 still raises ERR_OTHER, so a failure reported without a code is not lost.
[[noreturn]] void raise_errno() {
    int err = errno;
    exception(err != 0 ? err : ERR_OTHER);
}

struct SectionExit {
    ~SectionExit() { dio_ExitSection(); }
};

// The record is zeroed, so a caller that sets no address range gets size 0, which means valid at
// every address, and a list that ends here.
DwarfExpressionEntry* new_entry(ObjectPropertyValue* value) {
    auto* e = static_cast<DwarfExpressionEntry*>(tmp_alloc_zero(sizeof(DwarfExpressionEntry)));
    e->object = value->object;
    e->attr = value->attr;
    e->form = value->form;
    return e;
}

// Appends one entry for each range that maps into the context, in section order. Expression bytes
// are not copied: entries point into the section's data.
void read_location_list(ObjectPropertyValue* value, DwarfExpressionEntry** list) {
    DwarfObject* obj = value->object;
    CompUnit* unit = obj->unit;
    DwarfCache* cache = unit->file->dwarf_cache;
    ElfSection* loc = cache != nullptr ? cache->loc_section : nullptr;
    if (loc == nullptr)
        dwarf_error("Missing .debug_loc section");
    // The offset is the attribute's value, relocated where the file needs it.
    ElfSection* info = unit->desc.section;
    uint64_t offset;
    {
        // This scope closes the visit to the attribute's own section before the location section
        // is entered below.
        SectionExit exit;
        dio_EnterSection(&unit->desc, info, static_cast<uint64_t>(value->addr - info->data));
        offset = dio_ReadAddressX(nullptr, static_cast<int>(value->size));
    }
    DwarfExpressionEntry** tail = list;
    // List addresses count from the unit's low_pc until the reader, which gets base by pointer,
    // changes it.
    uint64_t base = unit->object->low_pc;
    SectionExit exit;
    dio_EnterSection(&unit->desc, loc, offset);
    DioAddressListEntry r;
    while (dio_ReadAddressListEntry(unit->desc.address_size, &base, &r)) {
        if (r.end < r.start)
            dwarf_error("Invalid .debug_loc section");
        // Each range is followed by a two-byte length and that many expression bytes; skipping
        // them puts the cursor on the next range.
        uint16_t size = dio_ReadU2();
        uint8_t* bytes = const_cast<uint8_t*>(dio_GetDataPtr());
        dio_Skip(size);
        errno = 0;
        ElfSection* code = r.start_section != nullptr ? r.start_section : unit->text_section;
        uint64_t addr = elf_map_to_run_time_address(value->context, unit->file, code, base + r.start);
        // A range that has no run-time address in this context is dropped, and the rest of the
        // list still counts.
        if (errno != 0)
            continue;
        DwarfExpressionEntry* e = new_entry(value);
        e->addr = addr;
        e->size = r.end - r.start;
        e->section = loc;
        e->expr = bytes;
        e->expr_size = size;
        *tail = e;
        tail = &e->next;
    }
    if (*list == nullptr)
        str_exception(ERR_OTHER, "Object is not available at this location in the code");
}

struct EvalArgs {
    ObjectPropertyValue* value;
    uint64_t* args;
    unsigned args_cnt;
};

// Runs as a callback, hence the untyped argument. The stack starts with eight slots, enough for
// the two values at most that are pushed here before the machine runs.
void evaluate(void* p) {
    EvalArgs* a = static_cast<EvalArgs*>(p);
    ObjectPropertyValue* value = a->value;
    auto* s = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->stk_max = 8;
    s->stk = static_cast<uint64_t*>(tmp_alloc(sizeof(uint64_t) * s->stk_max));
    s->ctx = value->context;
    if (value->frame != STACK_NO_FRAME) {
        // Walked first: its frame address is known then, and walking later would move the record.
        const int saved = errno;
        if (get_prev_frame(value->context, value->frame) < 0 && errno == ERR_CACHE_MISS)
            exception(ERR_CACHE_MISS);
        errno = saved;
        if (get_frame_info(value->context, value->frame, &s->stack_frame) < 0)
            raise_errno();
    }
    CompUnit* unit = value->object->unit;
    s->addr_size = unit->desc.address_size;
    s->reg_id_scheme = unit->reg_id_scheme;
    s->args = a->args;
    s->args_cnt = a->args_cnt;
    // These attributes expect operands on the stack before their first operation: the member
    // location takes args[0], the use location args[1] with args[0] on top.
    if (value->attr == AT_data_member_location) {
        if (a->args_cnt < 1)
            exception(ERR_INV_CONT_OBJ);
        s->stk[s->stk_pos++] = a->args[0];
    } else if (value->attr == AT_use_location) {
        if (a->args_cnt < 2)
            exception(ERR_INV_CONT_OBJ);
        s->stk[s->stk_pos++] = a->args[1];
        s->stk[s->stk_pos++] = a->args[0];
    }
    if (value->pieces != nullptr || value->addr == nullptr || value->size == 0)
        dwarf_error("Invalid DWARF expression reference");
    DwarfExpressionEntry* list = nullptr;
    dwarf_get_expression_list(value, &list);
    // The rewriting leaves its output in the list head, so only the head is run.
    dwarf_transform_expression(value->context, value->frame, list);
    s->code = list->expr;
    s->code_len = static_cast<size_t>(list->expr_size);
    if (evaluate_vm_expression(s) < 0)
        raise_errno();
    // The input is read by now; the record is reset to carry a computed result instead of
    // attribute bytes.
    value->form = 255;
    value->addr = nullptr;
    value->size = 0;
    value->value = 0;
    value->big_endian = s->reg_id_scheme.big_endian;
    if (s->pieces_cnt > 0) {
        value->pieces = s->pieces;
        value->piece_cnt = s->pieces_cnt;
    } else {
        if (s->stk_pos == 0)
            dwarf_error("Invalid DWARF expression stack");
        value->value = s->stk[--s->stk_pos];
    }
    // Nothing may remain: with pieces the stack must be empty, without them it must have held
    // exactly one value.
    if (s->stk_pos != 0)
        dwarf_error("Invalid DWARF expression stack");
}

} // namespace

void dwarf_get_expression_list(ObjectPropertyValue* value, DwarfExpressionEntry** list) {
    *list = nullptr;
    if (value->addr == nullptr || value->size == 0)
        dwarf_error("Invalid format of location expression");
    // These forms hold an offset into the location section; other forms carry the expression bytes
    // themselves and give a single entry without a range.
    if (value->form == FORM_DATA4 || value->form == FORM_DATA8 || value->form == FORM_SEC_OFFSET) {
        read_location_list(value, list);
        return;
    }
    DwarfExpressionEntry* e = new_entry(value);
    e->section = value->object->unit->desc.section;
    e->expr = const_cast<uint8_t*>(value->addr);
    e->expr_size = value->size;
    *list = e;
}

void dwarf_evaluate_expression(ObjectPropertyValue* value, uint64_t* args, unsigned args_cnt) {
    EvalArgs a{value, args, args_cnt};
    // A negative result means that evaluate raised an error, which is raised again here for the
    // caller.
    if (elf_save_symbols_state(evaluate, &a) < 0)
        raise_errno();
}
