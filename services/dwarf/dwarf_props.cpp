// Attributes of DWARF objects read on demand.

#include "services/dwarf/dwarf_props.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf_map.h"

namespace {

// Looks up one attribute of a DWARF object by rereading its entry on demand, and can evaluate what
// it finds. find_dwarf_object_property answers pseudo objects from their records; for others the
// entry reader reports attributes to get_object_property_callback, which leaves the wanted value
// and any links to other entries in the gop_ variables. The lookup returns that value or follows a
// link and reads again, and supply has the last word when nothing usable was read. Nested lookups
// share the gop_ variables, so whatever is needed from them must be copied out before another
// lookup starts.
uint16_t gop_gAttr = 0;
uint16_t gop_gForm = 0;
uint64_t gop_gFormData = 0;
uint64_t gop_gFormDataSize = 0;
const uint8_t* gop_gFormDataAddr = nullptr;
ElfSection* gop_gFormSection = nullptr;
// The links seen in the entry just read. A form of 0 means the entry has no such link, so the
// form, not the value, tells whether to follow it.
uint16_t gop_gSpecificationForm = 0;
uint64_t gop_gSpecification = 0;
uint16_t gop_gAbstractOriginForm = 0;
uint64_t gop_gAbstractOrigin = 0;
uint16_t gop_gExtensionForm = 0;
uint64_t gop_gExtension = 0;

// Longest chain of DW_AT_specification, DW_AT_abstract_origin, DW_AT_extension or DW_AT_import links
// followed; real chains are a few links long, and a cycle must end.
constexpr unsigned kMaxLinks = 256;

void clear_statics() {
    gop_gAttr = 0;
    gop_gForm = 0;
    gop_gFormData = 0;
    gop_gFormDataSize = 0;
    gop_gFormDataAddr = nullptr;
    gop_gFormSection = nullptr;
    gop_gSpecificationForm = 0;
    gop_gSpecification = 0;
    gop_gAbstractOriginForm = 0;
    gop_gAbstractOrigin = 0;
    gop_gExtensionForm = 0;
    gop_gExtension = 0;
}

// Clears the gop_ variables on every way out of a lookup, a raised error included, so that no
// value or section pointer outlives it.
struct ClearStatics {
    ~ClearStatics() { clear_statics(); }
};

// The attribute lookups below answer false for an absent attribute rather
// than raising: conditions and expressions probe for absent attributes on
// every evaluation, and unwinding costs far more than the lookup itself.
bool pseudo_property(DwarfObject* obj, uint16_t attr, ObjectPropertyValue* v) {
    CompUnit* unit = obj->unit;
    switch (obj->tag) {
    case TAG_fund_type: {
        // The byte size is the only property a fundamental type has here; it follows from the type
        // code alone, except for the long types and the pointer.
        if (attr != AT_byte_size)
            return false;
        uint64_t size;
        switch (obj->fund_type) {
        case FT_char:
        case FT_signed_char:
        case FT_unsigned_char:
            size = 1;
            break;
        case FT_short:
        case FT_signed_short:
        case FT_unsigned_short:
            size = 2;
            break;
        case FT_integer:
        case FT_signed_integer:
        case FT_unsigned_integer:
        case FT_float:
        case FT_boolean:
            size = 4;
            break;
        case FT_long:
        case FT_signed_long:
        case FT_unsigned_long:
            // A long follows the class of the ELF file, while a pointer follows the address size
            // of its unit; the two are separate inputs and may differ.
            size = unit->file->elf64 ? 8 : 4;
            break;
        case FT_pointer:
            size = unit->desc.address_size;
            break;
        case FT_dbl_prec_float:
        case FT_complex:
            size = 8;
            break;
        case FT_dbl_prec_complex:
            size = 16;
            break;
        case FT_void:
            size = 0;
            break;
        default:
            str_exception(ERR_INV_DWARF, "Invalid fundamental type code");
        }
        v->form = FORM_UDATA;
        v->value = size;
        return true;
    }
    case TAG_index_range: {
        // The loader keeps a block bound as its bytes and length, a constant
        // bound as its value; the format code tells which.
        uint16_t fmt = obj->fund_type;
        // The pc fields are reused for the lower bound: low_pc holds the constant or the address
        // of the block, and high_pc the length of the block.
        if (attr == AT_lower_bound) {
            // These four codes have bit 1 set, which marks a block for the lower bound; bit 0 does
            // so for the upper one. Code 2 thus gives a block below and a constant above, code 5 a
            // constant below and a block above.
            if (fmt == 2 || fmt == 3 || fmt == 6 || fmt == 7) {
                v->form = FORM_BLOCK2;
                v->addr = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(obj->low_pc));
                v->size = obj->high_pc;
            } else {
                v->form = FORM_UDATA;
                v->value = obj->low_pc;
            }
            return true;
        }
        if (attr == AT_upper_bound) {
            if (fmt & 1) {
                // Labelled as a block form so that the evaluating lookup runs the bytes as an
                // expression; FORM_UDATA makes it take the bound as it is.
                v->form = FORM_BLOCK2;
                v->addr = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(obj->bound_hi));
                v->size = obj->bound_hi_size;
            } else {
                v->form = FORM_UDATA;
                v->value = obj->bound_hi;
            }
            return true;
        }
        return false;
    }
    case TAG_mod_pointer:
    case TAG_mod_reference:
        if (attr != AT_byte_size)
            return false;
        v->form = FORM_UDATA;
        v->value = unit->desc.address_size;
        return true;
    default:
        return false;
    }
}

bool is_ref_form(uint16_t form) { return form == FORM_REF || (form >= FORM_REF_ADDR && form <= FORM_REF_UDATA); }

// Forms whose data is handed back as address and size within the section, not as a number;
// get_numeric_property_value turns them into one when they are short enough.
bool is_bytes_form(uint16_t form) {
    return (form >= FORM_BLOCK2 && form <= FORM_FLAG) || form == FORM_STRP || form == FORM_SEC_OFFSET ||
           form == FORM_EXPRLOC || form == FORM_REF_SIG8 || form == FORM_GNU_STRP_ALT;
}

// The object a redirecting reference leads to, with its unit; raises `msg`
// when it cannot be followed.
DwarfObject* follow(DwarfObject* cur, uint16_t form, uint64_t id, const char* msg) {
    // The target lies outside the current section, so the same-section test below does not apply.
    // The lookup takes unit and section anew from the object returned.
    if (form == FORM_GNU_REF_ALT) {
        DwarfObject* alt = find_alt_object_info(id);
        if (alt == nullptr || alt->unit == nullptr)
            str_exception(ERR_INV_DWARF, msg);
        return alt;
    }
    dio_ChkRef(form);
    ElfSection* section = cur->unit->desc.section;
    DwarfObject* next = find_object(section, id);
    // The entry is read next through its own unit, so an object without one, or of another
    // section, cannot be used.
    if (next == nullptr || next->unit == nullptr || next->unit->desc.section != section)
        str_exception(ERR_INV_DWARF, msg);
    return next;
}

// Tells whether a child adds nothing to the size of the type around it, as nested types, functions
// and static members do. Anything unknown or unresolved answers false, which leaves the size
// unknown instead of wrongly zero.
bool child_size_free(DwarfObject* child) {
    DwarfObject* c = child;
    for (unsigned links = 0; c->tag == TAG_imported_declaration; links++) {
        // An imported declaration stands for what it imports.
        if (links >= kMaxLinks)
            return false;
        ObjectPropertyValue imp = {};
        bool found = false;
        // No context is needed, as only a reference is wanted. The trap keeps a broken import from
        // failing the size query of the enclosing type: the child then merely counts as taking
        // space.
        if (trap_run([&] { found = find_dwarf_object_property(nullptr, 0, c, AT_import, &imp); }) != 0 || !found ||
            !is_ref_form(imp.form))
            return false;
        DwarfObject* target = find_object(c->unit->desc.section, imp.value);
        if (target == nullptr)
            return false;
        // The target may itself be an imported declaration, so the loop tests it again, up to
        // kMaxLinks times.
        c = target;
    }
    switch (c->tag) {
    case TAG_class_type:
    case TAG_enumeration_type:
    case TAG_structure_type:
    case TAG_typedef:
    case TAG_union_type:
    case TAG_subprogram:
    case TAG_template_type_param:
        return true;
    case TAG_member:
        // An external member is a static one, stored outside the instances; an ordinary member
        // takes space.
        return (c->flags & OBJ_EXTERNAL) != 0;
    default:
        return false;
    }
}

// Gives values that DWARF lets producers leave out. It runs only after the lookup found no usable
// value, and answers false when nothing can be inferred.
bool supply(DwarfObject* obj, uint16_t attr, ObjectPropertyValue* v) {
    uint16_t tag = obj->tag;
    if (attr == AT_data_member_location) {
        // Members of a union all start at its beginning, so a missing offset means 0.
        if (tag == TAG_member && obj->parent != nullptr && obj->parent->tag == TAG_union_type) {
            v->form = FORM_UDATA;
            v->value = 0;
            return true;
        }
        return false;
    }
    if (attr == AT_byte_size) {
        switch (tag) {
        case TAG_pointer_type:
        case TAG_reference_type:
        case TAG_ptr_to_member_type:
        case TAG_rvalue_reference_type:
        case TAG_mod_pointer:
        case TAG_mod_reference:
            v->form = FORM_UDATA;
            v->value = obj->unit->desc.address_size;
            return true;
        case TAG_structure_type:
        case TAG_union_type:
        case TAG_class_type:
            // A declaration is an incomplete type: its size is unknown,
            // not that of an empty one.
            if ((obj->flags & OBJ_DECLARATION) != 0)
                return false;
            // A size of 0 is given only if no child takes space. A structure holding a typedef and
            // a static member gets 0; with one ordinary member added, the missing size is reported
            // as absent.
            for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling)
                if (!child_size_free(c))
                    return false;
            v->form = FORM_UDATA;
            v->value = 0;
            return true;
        case TAG_label:
            v->form = FORM_UDATA;
            v->value = 0;
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace

// Runs once for each attribute reported by the reader. The dio_ variables describe the attribute
// at hand, so what matters is copied at once.
void get_object_property_callback(uint16_t, uint16_t attr, uint16_t form) {
    switch (attr) {
    case AT_specification:
        gop_gSpecificationForm = form;
        gop_gSpecification = dio_gFormData;
        break;
    case AT_abstract_origin:
        gop_gAbstractOriginForm = form;
        gop_gAbstractOrigin = dio_gFormData;
        break;
    case AT_extension:
        gop_gExtensionForm = form;
        gop_gExtension = dio_gFormData;
        break;
    default:
        break;
    }
    // Separate from the switch, because a link attribute can itself be the one asked for. It is
    // then recorded both ways, and the lookup returns the reference instead of following it.
    if (attr == gop_gAttr && attr != 0) {
        gop_gForm = form;
        gop_gFormData = dio_gFormData;
        gop_gFormDataSize = dio_gFormDataSize;
        gop_gFormDataAddr = dio_gFormDataAddr;
        gop_gFormSection = dio_gFormSection;
    }
}

bool find_dwarf_object_property(Context* ctx, int frame, DwarfObject* obj, uint16_t attr, ObjectPropertyValue* v) {
    *v = {};
    v->context = ctx;
    v->frame = frame;
    v->object = obj;
    v->attr = attr;
    if (obj->unit != nullptr)
        v->big_endian = obj->unit->file->big_endian;
    // Pseudo objects are answered from their records before any reading, since their properties
    // are not fetched from an entry.
    if (is_pseudo_tag(obj->tag))
        return pseudo_property(obj, attr, v);
    if (obj->unit == nullptr)
        return false;
    ClearStatics clear;
    DwarfObject* cur = obj;
    for (unsigned links = 0;; links++) {
        if (links > kMaxLinks)
            str_exception(ERR_INV_DWARF,
                          "Too many DW_AT_specification, DW_AT_abstract_origin or DW_AT_extension links");
        CompUnit* unit = cur->unit;
        ElfSection* section = unit->desc.section;
        // Needed on every pass: a link left from the previous entry would otherwise be followed
        // again when the new entry has none.
        clear_statics();
        // DWARF 1 units give the place of a member in AT_location, so that is what is searched for
        // there; v->attr keeps the attribute the caller named.
        gop_gAttr =
            unit->desc.version < 2 && attr == AT_data_member_location ? static_cast<uint16_t>(AT_location) : attr;
        // The error is trapped so that the reader leaves the section before the error is raised
        // again. The position is relative to the section: an ID of 0x1040 in a section at 0x1000
        // is read at 0x40.
        int error = trap_run([&] {
            dio_EnterSection(&unit->desc, section, cur->id - section->address);
            dio_ReadEntry(get_object_property_callback, gop_gAttr);
        });
        dio_ExitSection();
        if (error != 0)
            exception(error);
        // A value in the entry itself wins over one reached through a link, so a definition can
        // override its declaration.
        if (gop_gForm != 0) {
            uint16_t form = gop_gForm;
            v->form = form;
            if (is_ref_form(form)) {
                v->value = gop_gFormData;
                v->section = gop_gFormSection;
                return true;
            }
            // The reader has already decoded these into a number, so addr stays null and value
            // holds the result.
            if (form == FORM_SDATA || form == FORM_UDATA) {
                v->value = gop_gFormData;
                return true;
            }
            if (form == FORM_ADDR) {
                v->section = gop_gFormSection;
                // Mapping needs a process; without a context there is no
                // run-time address to give.
                if (ctx == nullptr)
                    str_exception(ERR_INV_CONTEXT, "Cannot get object run-time address");
                v->value = elf_map_to_run_time_address(ctx, unit->file, gop_gFormSection, gop_gFormData);
                // Failure is told by errno, not by the address returned.
                if (errno != 0)
                    str_exception(errno, "Cannot get object run-time address");
                return true;
            }
            if (is_bytes_form(form)) {
                v->addr = gop_gFormDataAddr;
                v->size = gop_gFormDataSize;
                return true;
            }
            break; // a form that carries no value: as if absent
        }
        // One link is followed per entry, in this order of preference; if an entry has both a
        // specification and an abstract origin, the latter is not tried.
        if (gop_gSpecificationForm != 0) {
            cur = follow(cur, gop_gSpecificationForm, gop_gSpecification, "Invalid AT_specification attribute");
        } else if (gop_gAbstractOriginForm != 0) {
            cur = follow(cur, gop_gAbstractOriginForm, gop_gAbstractOrigin, "Invalid AT_abstract_origin attribute");
        } else if (gop_gExtensionForm != 0) {
            dio_ChkRef(gop_gExtensionForm);
            DwarfObject* next = find_object(section, gop_gExtension);
            if (next == nullptr || next->unit == nullptr)
                str_exception(ERR_INV_DWARF, "Invalid AT_extension attribute");
            cur = next;
        } else {
            v->form = 0;
            break;
        }
    }
    // Asked about the object the caller gave, not the last one of the chain. It may start nested
    // lookups for imported children, which overwrite the gop_ variables; nothing here reads them
    // afterwards.
    return supply(obj, attr, v);
}

void read_dwarf_object_property(Context* ctx, int frame, DwarfObject* obj, uint16_t attr, ObjectPropertyValue* v) {
    if (!find_dwarf_object_property(ctx, frame, obj, attr, v))
        exception(ERR_SYM_NOT_FOUND);
}

// Answers false only for an absent attribute. A true answer does not mean that something was
// evaluated: constants and forms not meant for evaluation come back as read.
bool find_and_evaluate_dwarf_object_property_with_args(Context* ctx, int frame, DwarfObject* obj, uint16_t attr,
                                                       uint64_t* args, unsigned args_cnt, ObjectPropertyValue* v) {
    if (!find_dwarf_object_property(ctx, frame, obj, attr, v))
        return false;
    uint16_t form = v->form;
    bool block = form == FORM_BLOCK2 || form == FORM_BLOCK4 || form == FORM_BLOCK || form == FORM_BLOCK1;
    // This form always holds an expression, so it is evaluated whatever the attribute.
    if (form == FORM_EXPRLOC) {
        dwarf_evaluate_expression(v, args, args_cnt);
        return true;
    }
    switch (attr) {
    case AT_location:
    case AT_string_length:
    case AT_frame_base:
    case AT_use_location:
        // Besides blocks, these attributes may hold an offset to a location list, which older
        // DWARF writes as a 4- or 8-byte constant. For the sizes and bounds below, the same forms
        // are plain numbers and stay unevaluated.
        if (block || form == FORM_DATA4 || form == FORM_DATA8 || form == FORM_SEC_OFFSET)
            dwarf_evaluate_expression(v, args, args_cnt);
        return true;
    case AT_byte_size:
    case AT_lower_bound:
    case AT_upper_bound:
    case AT_count:
        if (block)
            dwarf_evaluate_expression(v, args, args_cnt);
        return true;
    case AT_data_member_location:
        if (form == FORM_DATA1 || form == FORM_DATA2 || form == FORM_DATA4 || form == FORM_DATA8 ||
            form == FORM_SDATA || form == FORM_UDATA) {
            // A constant offset has meaning only relative to the containing object, whose address
            // is the first argument: base 0x2000 and offset 8 give 0x2008.
            if (args_cnt < 1)
                exception(ERR_INV_CONT_OBJ);
            uint64_t c = v->addr != nullptr ? get_numeric_property_value(v) : v->value;
            v->value = args[0] + c;
            // Without this, get_numeric_property_value would read the old offset bytes and ignore
            // the sum in value.
            v->addr = nullptr;
            v->size = 0;
            v->form = FORM_UDATA;
        } else if (block) {
            dwarf_evaluate_expression(v, args, args_cnt);
        }
        return true;
    default:
        return true;
    }
}

void read_and_evaluate_dwarf_object_property_with_args(Context* ctx, int frame, DwarfObject* obj, uint16_t attr,
                                                       uint64_t* args, unsigned args_cnt, ObjectPropertyValue* v) {
    if (!find_and_evaluate_dwarf_object_property_with_args(ctx, frame, obj, attr, args, args_cnt, v))
        exception(ERR_SYM_NOT_FOUND);
}

// Takes the number from value when addr is null, else builds it from up to 8 bytes. A result in
// pieces has no single number and is refused.
uint64_t get_numeric_property_value(ObjectPropertyValue* v) {
    if (v->pieces != nullptr)
        str_exception(ERR_INV_DWARF, "Constant DWARF attribute value expected");
    if (v->addr == nullptr)
        return v->value;
    if (v->size > 8)
        str_exception(ERR_INV_DWARF, "Invalid size of DWARF attribute value");
    uint64_t n = 0;
    for (uint64_t i = 0; i < v->size; i++) {
        // Goes from the most significant byte down. Little-endian bytes 34 12 are taken as 12,
        // then 34, giving 0x1234; big-endian gives 0x3412. There is no sign extension: a single
        // byte ff yields 255, and a size of 0 yields 0.
        uint8_t b = v->big_endian ? v->addr[i] : v->addr[v->size - 1 - i];
        n = (n << 8) | b;
    }
    return n;
}
