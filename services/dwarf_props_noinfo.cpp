/*
 * Reads one attribute of a DWARF entry straight from its section and turns it into a property
 * value. The entry reader reports attributes to a callback, which leaves its results in a
 * file-wide record; if the attribute is absent, the search moves on to the entry that the current
 * one refers to. Attributes that hold a location or other expression can then be evaluated, and a
 * constant result is read out as a number. Failures are raised as exceptions, which one wrapper
 * here converts to errno.
 */
#include "services/dwarf_props_noinfo.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf_expr.h"
#include "services/dwarf_io.h"
#include "services/elf_map.h"

namespace {

struct Found {
    uint16_t attr;
    uint16_t form;
    uint64_t data;
    uint64_t data_size;
    const uint8_t* data_addr;
    ElfSection* section;
    uint16_t specification_form;
    uint64_t specification;
    uint16_t origin_form;
    uint64_t origin;
};
// Carries results from the callback to the reader, since the callback takes no context argument.
// It is reset before each entry; a form of 0 then means the attribute was not reported.
Found g_found;

// Notes both possible links in the same pass as the wanted attribute. The wanted one is tested
// first, so asking for 0x47 or 0x31 itself returns the link as a value.
void property_callback(uint16_t /*tag*/, uint16_t attr, uint16_t form) {
    if (attr == g_found.attr) {
        g_found.form = form;
        g_found.data = dio_gFormData;
        g_found.data_size = dio_gFormDataSize;
        g_found.data_addr = dio_gFormDataAddr;
        g_found.section = dio_gFormSection;
    } else if (attr == 0x47) {
        g_found.specification_form = form;
        g_found.specification = dio_gFormData;
    } else if (attr == 0x31) {
        g_found.origin_form = form;
        g_found.origin = dio_gFormData;
    }
}

struct SectionExit {
    ~SectionExit() { dio_ExitSection(); }
};

bool is_ref_form(uint16_t form) { return form == FORM_REF || (form >= FORM_REF_ADDR && form <= FORM_REF_UDATA); }

} // namespace

void read_dwarf_object_property(Context* ctx, int frame, DwarfObject* obj, uint16_t attr, ObjectPropertyValue* value) {
    *value = ObjectPropertyValue{};
    value->context = ctx;
    value->frame = frame;
    value->object = obj;
    value->attr = attr;
    if (obj == nullptr || obj->unit == nullptr) exception(ERR_SYM_NOT_FOUND);
    value->big_endian = obj->unit->file->big_endian;
    DwarfObject* cur = obj;
    for (unsigned hops = 0;; hops++) {
        // Bounds the walk, so links that form a cycle end in an error: hops 0 to 16 are read, the
        // 18th entry is refused.
        if (hops > 16 || (cur->tag >= 0x2000 && cur->tag <= 0x20ff)) exception(ERR_SYM_NOT_FOUND);
        CompUnit* unit = cur->unit;
        ElfSection* section = unit->desc.section;
        g_found = Found{};
        g_found.attr = attr;
        {
            SectionExit exit;
            // Ids include the section's address, so subtracting it gives the entry's offset.
            dio_EnterSection(&unit->desc, section, cur->id - section->address);
            dio_ReadEntry(property_callback, attr);
        }
        if (g_found.form != 0) {
            const Found f = g_found;
            value->form = f.form;
            if (is_ref_form(f.form)) {
                value->value = f.data;
                value->section = f.section;
            } else if (f.form == FORM_SDATA || f.form == FORM_UDATA) {
                value->value = f.data;
            } else if (f.form == FORM_ADDR) {
                value->section = f.section;
                // Cleared first because the check below takes any nonzero errno as a failed
                // mapping.
                errno = 0;
                value->value = elf_map_to_run_time_address(ctx, unit->file, f.section, f.data);
                if (errno != 0) str_exception(errno, "Cannot get object run-time address");
            } else if ((f.form >= 0x03 && f.form <= 0x0c) || f.form == FORM_STRP || f.form == FORM_SEC_OFFSET ||
                       f.form == FORM_EXPRLOC || f.form == FORM_REF_SIG8 || f.form == FORM_GNU_STRP_ALT) {
                value->addr = f.data_addr;
                value->size = f.data_size;
                value->value = f.data;
            } else {
                exception(ERR_SYM_NOT_FOUND);
            }
            return;
        }
        // A specification link wins over an origin link; 0 stands for no link.
        uint64_t next = g_found.specification_form != 0 ? g_found.specification
                        : g_found.origin_form != 0      ? g_found.origin
                                                        : 0;
        if (next == 0) exception(ERR_SYM_NOT_FOUND);
        DwarfObject* to = find_object(section, next);
        if (to == nullptr) str_exception(ERR_INV_DWARF, "Invalid AT_abstract_origin attribute");
        cur = to;
    }
}

void read_and_evaluate_dwarf_object_property_with_args(Context* ctx, int frame, DwarfObject* obj, uint16_t attr,
                                                       uint64_t* args, unsigned args_cnt, ObjectPropertyValue* value) {
    read_dwarf_object_property(ctx, frame, obj, attr, value);
    const uint16_t f = value->form;
    const bool block = f == FORM_BLOCK1 || f == FORM_BLOCK2 || f == FORM_BLOCK4 || f == FORM_BLOCK;
    bool eval = f == FORM_EXPRLOC;
    // Before DWARF 4, data4 and data8 could also hold a section offset, so for these attributes
    // they are evaluated rather than taken as constants.
    if (attr == 0x02 || attr == 0x19 || attr == 0x40 || attr == 0x4a)
        eval = eval || block || f == FORM_DATA4 || f == FORM_DATA8 || f == FORM_SEC_OFFSET;
    // Here only blocks are expressions; a data4 stays a plain constant.
    if (attr == 0x0b || attr == 0x22 || attr == 0x2f || attr == 0x37 || attr == 0x38) eval = eval || block;
    if (eval) dwarf_evaluate_expression(value, args, args_cnt);
}

uint64_t get_numeric_property_value(ObjectPropertyValue* value) {
    if (value->pieces != nullptr) str_exception(ERR_INV_DWARF, "Constant DWARF attribute value expected");
    if (value->addr == nullptr) return value->value;
    if (value->size > 8) str_exception(ERR_INV_DWARF, "Invalid size of DWARF attribute value");
    uint64_t v = 0;
    // Goes from the most significant byte down: little-endian 34 12 takes 0x12, then 0x34, giving
    // 0x1234. A size of 0 gives 0.
    for (uint64_t i = 0; i < value->size; i++)
        v = (v << 8) | value->addr[value->big_endian ? i : value->size - 1 - i];
    return v;
}

// Runs the callback under a trap, so an exception raised in it comes back as -1 with the code in
// errno.
int elf_save_symbols_state(void (*callback)(void* args), void* args) {
    int err = trap_run([&] { callback(args); });
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

uint64_t get_tls_address(Context* /*ctx*/, ElfFile* /*file*/) {
    str_exception(ERR_UNSUPPORTED, "Thread-local storage addresses are not available");
}
