// The entry loader: the callback of the section reader that turns each
// debug-information entry into a DwarfObject of the cache being built, links
// it into the tree, creates the units, makes DWARF 1 type descriptions into
// pseudo objects and defers the children of large entries.
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_internal.h"

namespace vyr_dwarf {

namespace {

// State of the entry being read; children overwrite it, so the end of an
// entry keeps what it needs in locals before reading them.
DwarfObject* Info = nullptr;
// Offset of the entry within the section, not an address; Sibling below uses the same base, so the
// two can be compared directly.
uint64_t EntryPos = 0;
// Meaningful only while HasSibling is true; entry_start clears both for each entry.
uint64_t Sibling = 0;
bool HasSibling = false;
bool HasChildren = false;
// True when the entry's object already had a tag as the entry began, so it was filled in by an
// earlier read. Its fields are then left alone and of its attributes only the sibling is looked
// at.
bool Skip = false;
// Set when the high pc came in a data form and so is a length. entry_end turns it into an address,
// because the low pc may follow the high pc in the entry.
bool high_pc_offs = false;
// The name is a string of the string table that was not measured: whether
// it is empty is seen once its first byte has been fetched (below).
bool NameUnchecked = false;

// An unmeasured name is checked for emptiness some entries after its first
// byte was fetched rather than at the end of its own entry, which would wait
// for that byte: the checks run up to kNamesBehind objects late, and every
// reader of entries catches up before it returns (check_pending_names).
constexpr unsigned kNamesBehind = 16;
// A ring: sPendingNext is the slot to fill next, and once sPendingFull is set that slot also holds
// the oldest name still unchecked.
DwarfObject* sPendingNames[kNamesBehind];
unsigned sPendingNext = 0;
bool sPendingFull = false;

// Makes an empty name null, so that users of an object have just one form of "no name" to test
// for.
void check_name(DwarfObject* obj) {
    if (obj->name != nullptr && obj->name[0] == 0)
        obj->name = nullptr;
}

// Queues the object and, once the ring is full, first checks the one it displaces. The 16th call
// wraps sPendingNext to 0 and sets sPendingFull; the 17th checks the object of the first call and
// takes over its slot.
void pend_name_check(DwarfObject* obj) {
    if (sPendingFull)
        check_name(sPendingNames[sPendingNext]);
    sPendingNames[sPendingNext] = obj;
    if (++sPendingNext == kNamesBehind) {
        sPendingNext = 0;
        sPendingFull = true;
    }
}

// Children are deferred only in sections larger than this, so from 0x40000 bytes on; smaller ones
// are read in full.
constexpr uint64_t kLazySectionSize = 0x3ffff;

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }

// These forms carry an offset to a location list. Lists select by program counter, which is why
// the callers then mark the object as needing a frame.
bool is_location_list_form(uint16_t form) {
    return form == FORM_DATA4 || form == FORM_DATA8 || form == FORM_SEC_OFFSET;
}

bool is_v1_unit() { return sUnitDesc.version < 2; }

// Offset in the section being read of a pointer into its data.
uint64_t data_offset(const uint8_t* p) { return static_cast<uint64_t>(p - sDebugSection->data); }

// Gives the object for an entry that may not have been read yet. Such an object has tag 0 until
// entry_start reaches the entry and fills in the same object, so a pointer to it can be stored at
// once.
DwarfObject* referenced(uint64_t id) {
    DwarfObject* obj = add_object_info(id);
    return obj;
}

void reference_from(DwarfObject* from, uint64_t id) {
    DwarfObject* to = referenced(id);
    add_obj_ref(from, to);
}

// A pseudo object of the unit: its "void" (index 0) or "char" (index 1) type.
DwarfObject* supplied_type(int index) {
    CompUnit* unit = sCompUnit;
    // The ids count down from the complement of the unit's base: for a base of 0x10, index 0 gives
    // 0xffffffffffffffef and index 1 gives 0xffffffffffffffee. Asking again yields the same id,
    // and the tag test below keeps the object from being set up twice.
    uint64_t id = ~unit->pseudo_id_base - static_cast<uint64_t>(index);
    DwarfObject* obj = add_object_info(id);
    if (obj->tag == 0) {
        obj->tag = TAG_fund_type;
        obj->unit = unit;
        obj->fund_type = index == 0 ? FT_void : FT_char;
        uint16_t lang = unit->language;
        // Units in other languages get the same object without a name. The unit's language must be
        // known by now, as the name is decided only when the object is first set up.
        if (lang == 1 || lang == 2 || lang == 4 || lang == 12)
            obj->name = index == 0 ? "void" : "char";
    }
    return obj;
}

// The object's id is the address of the type code itself in the section. Reading the same
// attribute again therefore finds the same object, while the same code at another place gets an
// object of its own.
DwarfObject* fund_type_object(uint64_t offset, uint16_t code) {
    DwarfObject* obj = add_object_info(sDebugSection->address + offset);
    if (obj->tag == 0) {
        obj->tag = TAG_fund_type;
        obj->unit = sCompUnit;
        obj->fund_type = code;
    }
    return obj;
}

// Assembles up to 8 bytes in the file's byte order, one at a time, so p needs no alignment. In a
// little-endian file the bytes 34 12 are taken from the last: 0x12, then 0x1234. In a big-endian
// file 12 34 gives the same value.
uint64_t block_value(const uint8_t* p, int size) {
    uint64_t v = 0;
    bool big = sDebugSection->file->big_endian != 0;
    for (int i = 0; i < size; i++) {
        int k = big ? i : size - 1 - i;
        v = (v << 8) | p[k];
    }
    return v;
}

// Walks the modifier bytes of a DWARF 1 modified type from the last to the
// first, each wrapping the chain built so far.
DwarfObject* apply_modifiers(const uint8_t* mods, uint64_t count, DwarfObject* type) {
    // The modifier next to the base type is applied first and the first byte ends up outermost.
    // For the bytes 1, 2 and a base B, the 2 makes a reference to B, then the 1 makes a pointer to
    // that reference, which is returned.
    for (uint64_t i = count; i > 0; i--) {
        uint8_t m = mods[i - 1];
        uint16_t tag = 0;
        switch (m) {
        case 1:
            tag = TAG_mod_pointer;
            break;
        case 2:
            tag = TAG_mod_reference;
            break;
        // These two codes are accepted but add no object, so the chain passes through them
        // unchanged.
        case 3:
        case 4:
            continue;
        default:
            dwarf_error("Invalid type modifier code");
        }
        // Each modifier byte has its own address and so its own id. On a second read the objects
        // are found with their tags set and their type links are kept.
        DwarfObject* obj = add_object_info(sDebugSection->address + data_offset(mods + i - 1));
        if (obj->tag == 0) {
            obj->tag = tag;
            obj->unit = sCompUnit;
            obj->type = type;
        }
        type = obj;
    }
    return type;
}

void read_mod_fund_type(uint16_t form, DwarfObject** type) {
    const uint8_t* p = nullptr;
    uint64_t size = 0;
    dio_ChkBlock(form, &p, &size);
    if (p == nullptr || size < 2)
        dwarf_error("Invalid type modifier code");
    // The last two bytes are the type code and all before them are modifiers: in a block of 4
    // bytes, p[0] and p[1] modify the code at p + 2. A size of 2 is a plain type without
    // modifiers.
    uint16_t code = static_cast<uint16_t>(block_value(p + size - 2, 2));
    DwarfObject* base = fund_type_object(data_offset(p + size - 2), code);
    *type = apply_modifiers(p, size - 2, base);
}

void read_mod_user_def_type(uint16_t form, DwarfObject** type) {
    const uint8_t* p = nullptr;
    uint64_t size = 0;
    dio_ChkBlock(form, &p, &size);
    if (p == nullptr || size < 4)
        dwarf_error("Invalid type modifier code");
    // The reference takes the last four bytes, whatever the ELF class, and counts from the start
    // of the section; adding the section's address makes it an object id.
    uint64_t ref = block_value(p + size - 4, 4);
    DwarfObject* base = referenced(sDebugSection->address + ref);
    if (base->tag == 0)
        add_obj_ref(nullptr, base);
    *type = apply_modifiers(p, size - 4, base);
}

// DWARF 1 array subscripts: a block of formatted subscript descriptions and
// the element type, read with the cursor and the position restored after.
void read_subscr_data(uint16_t form, DwarfObject* array) {
    const uint8_t* p = nullptr;
    uint64_t size = 0;
    dio_ChkBlock(form, &p, &size);
    uint64_t saved = dio_GetPos();
    uint64_t start = data_offset(p);
    uint64_t end = start + size;
    dio_SetPos(start);
    DwarfObject* last = nullptr;
    // Constant bounds are as wide as an address of the file, unlike the type codes and block
    // lengths, which are always two bytes.
    int const_size = sDebugSection->file->elf64 ? 8 : 4;
    while (dio_GetPos() < end) {
        uint8_t f = dio_ReadU1();
        // The format code is a set of bits: 4 means that the index type is a reference rather than
        // a fundamental type code, 2 that the low bound is a block, 1 that the high bound is a
        // block. Code 5 thus reads a four-byte reference, a constant low bound and a block for the
        // high one.
        if (f <= 7) {
            DwarfObject* index_type;
            if (f <= 3) {
                // Taken before the code is read, because the position of the code is what
                // identifies its type object.
                uint64_t at = dio_GetPos();
                uint16_t code = dio_ReadU2();
                index_type = fund_type_object(at, code);
            } else {
                uint32_t ref = dio_ReadU4();
                index_type = referenced(sDebugSection->address + ref);
                if (index_type->tag == 0)
                    add_obj_ref(nullptr, index_type);
            }
            // The id is the address just behind the index type, where the low bound starts. It
            // cannot clash with the index type's own object, whose id is the address of the code
            // two bytes earlier.
            DwarfObject* sub = add_object_info(sDebugSection->address + dio_GetPos());
            // On a repeated read the subscript exists already. Its fields and links are kept, but
            // the bounds must still be read or skipped to move the cursor on to the next
            // description.
            bool fresh = sub->tag == 0;
            if (fresh) {
                sub->tag = TAG_index_range;
                sub->unit = sCompUnit;
                sub->type = index_type;
                // Keeps the format code, without which the bounds stored below could not be told
                // apart as constants or block pointers.
                sub->fund_type = f;
                sub->parent = array;
            }
            if (f == 2 || f == 3 || f == 6 || f == 7) {
                uint16_t n = dio_ReadU2();
                const uint8_t* b = dio_GetDataPtr();
                dio_Skip(n);
                if (fresh) {
                    // A block bound is stored as a pointer into the section data with its length
                    // in high_pc, so it is valid only as long as that data is. A constant bound
                    // goes into low_pc itself.
                    sub->low_pc = reinterpret_cast<uintptr_t>(b);
                    sub->high_pc = n;
                }
            } else {
                uint64_t v = const_size == 8 ? dio_ReadU8() : dio_ReadU4();
                if (fresh)
                    sub->low_pc = v;
            }
            if (f & 1) {
                uint16_t n = dio_ReadU2();
                const uint8_t* b = dio_GetDataPtr();
                dio_Skip(n);
                if (fresh) {
                    // The same scheme for the high bound: a pointer in bound_hi with the length in
                    // bound_hi_size, or the constant in bound_hi alone.
                    sub->bound_hi = reinterpret_cast<uintptr_t>(b);
                    sub->bound_hi_size = n;
                }
            } else {
                uint64_t v = const_size == 8 ? dio_ReadU8() : dio_ReadU4();
                if (fresh)
                    sub->bound_hi = v;
            }
            // Subscripts are chained in the order of the block, the first one as the array's first
            // child.
            if (fresh) {
                if (last == nullptr)
                    array->children = sub;
                else
                    last->sibling = sub;
            }
            last = sub;
        } else if (f == 8) {
            // Attribute and form are packed into one word, the form in the low four bits: 0x0123
            // is attribute 0x12 with form 3.
            uint16_t w = dio_ReadU2();
            uint16_t attr = static_cast<uint16_t>(w >> 4);
            uint16_t aform = static_cast<uint16_t>(w & 0xf);
            dio_ReadAttribute(attr, aform);
            switch (attr) {
            case AT_fund_type:
                dio_ChkData(aform);
                array->type =
                    fund_type_object(data_offset(dio_gFormDataAddr != nullptr ? dio_gFormDataAddr : dio_GetDataPtr()),
                                     static_cast<uint16_t>(dio_gFormData));
                break;
            case AT_mod_fund_type:
                read_mod_fund_type(aform, &array->type);
                break;
            case AT_user_def_type:
                dio_ChkRef(aform);
                array->type = referenced(dio_gFormData);
                if (array->type->tag == 0)
                    add_obj_ref(nullptr, array->type);
                break;
            case AT_mod_u_d_type:
                read_mod_user_def_type(aform, &array->type);
                break;
            default:
                dwarf_error("Invalid array element type format");
            }
        } else {
            dwarf_error("Invalid array subscription format");
        }
    }
    // The loop stops at or past the end. Being past it means that the last description ran out of
    // the block, so its values came from foreign bytes.
    if (dio_GetPos() != end)
        dwarf_error("Invalid array subscription format");
    dio_SetPos(saved);
}

// Finds the type entry that a signature stands for. It relies on read_type_unit_header having
// entered the type units in the table and created the objects of their type entries.
DwarfObject* type_unit_entry(uint64_t signature) {
    DwarfCache* cache = sCache;
    if (cache->type_units != nullptr) {
        for (CompUnit* u = cache->type_units[signature % cache->type_units_size]; u != nullptr; u = u->type_unit_next) {
            if (u->desc.type_signature != signature)
                continue;
            // The object is looked up in the cache of the file that owns the type unit's section.
            // Its id adds up three parts: a section at 0x1000 with the unit at 0x200 and a type
            // offset of 0x1d gives 0x121d.
            ElfSection* s = u->desc.section;
            DwarfObject* obj =
                find_object_in_hash(s->file->dwarf_cache, s, u->desc.unit_offset + s->address + u->desc.type_offset);
            if (obj != nullptr)
                return obj;
        }
    }
    dwarf_error("Invalid type unit reference");
}

void read_stmt_list(uint16_t form) {
    CompUnit* unit = sCompUnit;
    if (form == FORM_SEC_OFFSET || form == FORM_ADDR) {
        // A section supplied with the value makes it an address in that section, which is reduced
        // to an offset.
        if (dio_gFormSection != nullptr) {
            unit->line_section = dio_gFormSection;
            unit->line_offset = dio_gFormData - dio_gFormSection->address;
            return;
        }
        ElfFile* file = sCache->file;
        const char* want = unit->desc.version < 2 ? ".line" : ".debug_line";
        // Section 0 of an ELF file is the reserved null entry, so the search starts at 1. Sections
        // of the same name are told apart by whether they contain the address.
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            if (s->size == 0 || s->name == nullptr || s->type == 8 /* SHT_NOBITS */ || strcmp(s->name, want) != 0)
                continue;
            // Comparing the difference with the size, after the first test has ruled out a
            // negative one, avoids the overflow that address plus size could have.
            if (dio_gFormData >= s->address && dio_gFormData - s->address < s->size) {
                unit->line_section = s;
                unit->line_offset = dio_gFormData - s->address;
                return;
            }
        }
        // No section contains the value, so it is kept as the offset and line_section stays as it
        // was.
        unit->line_offset = dio_gFormData;
        return;
    }
    dio_ChkData(form);
    unit->line_offset = dio_gFormData;
}

// Runs after read_attribute has seen the same attribute and stores what belongs to the unit rather
// than to its entry's object.
void read_unit_attribute(uint16_t attr, uint16_t form) {
    switch (attr) {
    case AT_stmt_list:
        read_stmt_list(form);
        break;
    case AT_language:
        dio_ChkData(form);
        sCompUnit->language = static_cast<uint16_t>(dio_gFormData);
        break;
    case AT_comp_dir:
        dio_ChkString(form);
        sCompUnit->comp_dir = reinterpret_cast<const char*>(dio_gFormDataAddr);
        break;
    case AT_base_types: {
        dio_ChkRef(form);
        DwarfObject* obj = referenced(dio_gFormData);
        // The unit referred to may lie further on and be unread. Creating it now gives a pointer
        // to keep; entry_start later finds obj->unit set and uses this unit instead of making a
        // second one.
        if (obj->unit == nullptr)
            create_comp_unit(obj);
        sCompUnit->base_types = obj->unit;
        break;
    }
    // A split DWARF skeleton: its entries live in a separate object whose
    // forms these readers do not read. Taking the skeleton alone would look
    // like a unit without entries, so it is refused instead.
    case AT_GNU_dwo_name:
        dio_ChkString(form);
        str_fmt_exception(ERR_INV_DWARF, "Unsupported split DWARF unit: its entries are in %s",
                          dio_gFormDataAddr != nullptr ? reinterpret_cast<const char*>(dio_gFormDataAddr) : "");
    case AT_GNU_dwo_id:
        str_exception(ERR_INV_DWARF, "Unsupported split DWARF unit");
    default:
        break;
    }
}

} // namespace

// What the two switches below act on; the reader steps over the rest.
const uint16_t kLoaderAttributes[] = {AT_sibling,
                                      AT_location,
                                      AT_name,
                                      AT_fund_type,
                                      AT_mod_fund_type,
                                      AT_user_def_type,
                                      AT_mod_u_d_type,
                                      AT_subscr_data,
                                      AT_stmt_list,
                                      AT_low_pc,
                                      AT_high_pc,
                                      AT_language,
                                      AT_string_length,
                                      AT_comp_dir,
                                      AT_const_value,
                                      AT_is_optional,
                                      AT_lower_bound,
                                      AT_private,
                                      AT_protected,
                                      AT_public,
                                      AT_return_addr,
                                      AT_upper_bound,
                                      AT_abstract_origin,
                                      AT_accessibility,
                                      AT_artificial,
                                      AT_base_types,
                                      AT_data_member_location,
                                      AT_declaration,
                                      AT_encoding,
                                      AT_external,
                                      AT_frame_base,
                                      AT_segment,
                                      AT_specification,
                                      AT_static_link,
                                      AT_type,
                                      AT_use_location,
                                      AT_vtable_elem_location,
                                      AT_data_location,
                                      AT_extension,
                                      AT_ranges,
                                      AT_linkage_name};
const unsigned kLoaderAttributeCount = sizeof kLoaderAttributes / sizeof kLoaderAttributes[0];

namespace {

// Applies one attribute to the object, taking its value from the dio_gFormData globals, which hold
// only the current one. Attributes may come in any order, so whatever depends on two of them is
// settled either by flags or in entry_end.
void read_attribute(DwarfObject* obj, uint16_t tag, uint16_t attr, uint16_t form) {
    switch (attr) {
    case AT_sibling:
        dio_ChkRef(form);
        // The reference arrives as an address; taking off the section's address gives an offset
        // comparable with EntryPos and usable with dio_SetPos. The end of the unit itself is a
        // valid sibling, that of a last entry.
        Sibling = dio_gFormData - sDebugSection->address;
        // A sibling must lie after its entry and inside its unit: a link
        // backwards or to the entry itself would loop or rewind the tree.
        if (Sibling <= EntryPos || (sUnitDesc.unit_size != 0 && Sibling > sUnitDesc.unit_offset + sUnitDesc.unit_size))
            dwarf_error("Invalid sibling reference");
        HasSibling = true;
        // Reading goes on there when the children are deferred: its data is
        // fetched while the rest of the entry is read.
        if (sDebugSection->data != nullptr && Sibling < sDebugSection->size)
            __builtin_prefetch(sDebugSection->data + Sibling);
        break;
    case AT_location:
        obj->flags |= OBJ_LOCATION;
        // A parameter is taken to need a frame even when its location is a single expression.
        // entry_start passes the flag on to all children.
        if (is_location_list_form(form) || tag == TAG_formal_parameter)
            obj->flags |= OBJ_NEED_FRAME;
        break;
    case AT_name:
        dio_ChkString(form);
        // The size counts the terminating zero: more than 1 is a name known to have text, exactly
        // 1 is an empty string, which leaves the name null, and 0 means that the length is
        // unknown.
        if (dio_gFormDataSize > 1) {
            obj->name = reinterpret_cast<const char*>(dio_gFormDataAddr);
        } else if (dio_gFormDataSize == 0) {
            // Unmeasured: its first byte tells whether it is empty.
            __builtin_prefetch(dio_gFormDataAddr);
            obj->name = reinterpret_cast<const char*>(dio_gFormDataAddr);
            NameUnchecked = true;
        }
        break;
    case AT_fund_type:
        dio_ChkData(form);
        obj->type = fund_type_object(data_offset(dio_gFormDataAddr), static_cast<uint16_t>(dio_gFormData));
        break;
    case AT_mod_fund_type:
        read_mod_fund_type(form, &obj->type);
        break;
    case AT_user_def_type:
        dio_ChkRef(form);
        obj->type = referenced(dio_gFormData);
        if (obj->type->tag == 0)
            add_obj_ref(nullptr, obj->type);
        break;
    case AT_mod_u_d_type:
        read_mod_user_def_type(form, &obj->type);
        break;
    case AT_subscr_data:
        read_subscr_data(form, obj);
        break;
    case AT_low_pc:
        dio_ChkAddr(form);
        obj->low_pc = dio_gFormData;
        if (dio_gFormSection != nullptr)
            obj->code_section = dio_gFormSection;
        // Recorded as a flag because 0 is a possible address, so low_pc alone cannot show whether
        // the attribute was present.
        obj->flags |= OBJ_LOW_PC;
        break;
    case AT_high_pc:
        // With ranges, high_pc holds the offset of the range list. A high pc that follows the
        // ranges is ignored here, and one that precedes them is overwritten by the AT_ranges case,
        // so both orders end the same.
        if (obj->flags & OBJ_RANGES)
            break;
        if (form == FORM_ADDR) {
            if (dio_gFormSection != nullptr)
                obj->code_section = dio_gFormSection;
        } else {
            dio_ChkData(form);
            high_pc_offs = true;
        }
        obj->high_pc = dio_gFormData;
        break;
    // Of these attributes only the need for a frame is noted; their values are not kept in the
    // object.
    case AT_string_length:
    case AT_lower_bound:
    case AT_return_addr:
    case AT_upper_bound:
    case AT_data_member_location:
    case AT_frame_base:
    case AT_segment:
    case AT_static_link:
    case AT_use_location:
    case AT_vtable_elem_location:
        if (is_location_list_form(form))
            obj->flags |= OBJ_NEED_FRAME;
        break;
    case AT_const_value:
        obj->flags |= OBJ_CONST_VALUE;
        break;
    case AT_is_optional:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_OPTIONAL;
        break;
    case AT_private:
    case AT_protected:
    case AT_public: {
        // In string form the presence of the attribute is what counts, whatever the text; in the
        // other forms the flag's value decides.
        bool set = form == FORM_STRING;
        if (!set) {
            dio_ChkFlag(form);
            set = dio_gFormData != 0;
        }
        if (set)
            obj->flags |= attr == AT_private ? OBJ_PRIVATE : attr == AT_protected ? OBJ_PROTECTED : OBJ_PUBLIC;
        break;
    }
    case AT_abstract_origin:
    case AT_specification:
        // This form refers to an entry of the alternate debug file, so the id must be resolved
        // there and not among the objects of this section.
        if (form == FORM_GNU_REF_ALT) {
            add_obj_ref(obj, find_alt_object_info(dio_gFormData));
        } else {
            dio_ChkRef(form);
            reference_from(obj, dio_gFormData);
        }
        obj->flags |= attr == AT_abstract_origin ? OBJ_ABSTRACT_ORIGIN : OBJ_SPECIFICATION;
        break;
    case AT_accessibility:
        dio_ChkData(form);
        // Any other value sets no flag, which leaves the accessibility undecided instead of
        // raising an error.
        if (dio_gFormData == 1)
            obj->flags |= OBJ_PUBLIC;
        else if (dio_gFormData == 2)
            obj->flags |= OBJ_PROTECTED;
        else if (dio_gFormData == 3)
            obj->flags |= OBJ_PRIVATE;
        break;
    case AT_artificial:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_ARTIFICIAL;
        break;
    case AT_declaration:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_DECLARATION;
        break;
    case AT_encoding:
        // The field fund_type also holds type codes and, for subscripts, the format code, so the
        // object's tag must be consulted before it is interpreted.
        if (tag == TAG_base_type)
            obj->fund_type = static_cast<uint16_t>(dio_gFormData);
        break;
    case AT_external:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_EXTERNAL;
        break;
    case AT_type: {
        DwarfObject* type;
        if (form == FORM_GNU_REF_ALT) {
            type = find_alt_object_info(dio_gFormData);
        } else if (form == FORM_REF_SIG8) {
            type = type_unit_entry(dio_gFormData);
        } else {
            dio_ChkRef(form);
            type = referenced(dio_gFormData);
        }
        obj->type = type;
        // Tag 0 means that the type's entry has not been read yet, as with a reference to a later
        // entry.
        if (type->tag == 0)
            add_obj_ref(nullptr, type);
        break;
    }
    case AT_data_location:
        // The meaning of this attribute number depends on the unit's version: below 2 it marks a
        // linkage name, from 2 on a data location.
        if (is_v1_unit()) {
            obj->flags |= OBJ_V1_LINKAGE_NAME;
        } else {
            obj->flags |= OBJ_DATA_LOCATION;
            if (is_location_list_form(form))
                obj->flags |= OBJ_NEED_FRAME;
        }
        break;
    case AT_extension:
        dio_ChkRef(form);
        reference_from(obj, dio_gFormData);
        obj->flags |= OBJ_EXTENSION;
        break;
    case AT_ranges:
        dio_ChkData(form);
        // Besides showing that there are ranges, the flag tells that high_pc is now an offset and
        // keeps entry_end from adding low_pc to it.
        obj->flags |= OBJ_RANGES;
        obj->high_pc = dio_gFormData;
        break;
    case AT_linkage_name:
        obj->flags |= OBJ_LINKAGE_NAME;
        break;
    case AT_MIPS_linkage_name:
        obj->flags |= OBJ_MIPS_LINKAGE_NAME;
        break;
    default:
        break;
    }
}

// For these tags a missing type attribute stands for "void", and entry_end supplies that object.
// For other tags a null type is left as it is.
bool needs_void_type(uint16_t tag) {
    switch (tag) {
    case TAG_entry_point:
    case TAG_global_subroutine:
    case TAG_pointer_type:
    case TAG_subroutine:
    case TAG_subroutine_type:
    case TAG_inlined_subroutine:
    case TAG_const_type:
    case TAG_subprogram:
    case TAG_volatile_type:
    case TAG_mod_pointer:
        return true;
    default:
        return false;
    }
}

// Tags whose subtree may be left unread until needed; the children of the others are read along
// with their entry.
bool is_deferrable(uint16_t tag) {
    switch (tag) {
    case TAG_array_type:
    case TAG_class_type:
    case TAG_global_subroutine:
    case TAG_structure_type:
    case TAG_subroutine:
    case TAG_subroutine_type:
    case TAG_union_type:
    case TAG_subprogram:
        return true;
    default:
        return false;
    }
}

// Reads the entries below obj by recursion: dio_ReadEntry calls read_object_info, whose entry_end
// comes back here for grandchildren. The depth limit bounds the stack. The position must be at the
// first child; afterwards it is at the sibling, if there is one, or behind the last entry read.
void read_children(DwarfObject* obj, bool has_sibling, uint64_t sibling) {
    if (sDepth >= kDioMaxDepth)
        dwarf_error("Debug information entries nested too deeply");
    DwarfObject* parent = sParentObject;
    sParentObject = obj;
    // With no previous sibling, the first child read is linked as the children of obj.
    sPrevSibling = nullptr;
    sDepth++;
    // No entry lies past the end of its unit, whatever the null entries say.
    uint64_t limit = sUnitDesc.unit_size != 0 ? sUnitDesc.unit_offset + sUnitDesc.unit_size : sDebugSection->size;
    for (;;) {
        // Needed where no null entry closes the list, as in DWARF 1, so that the next sibling is
        // not taken for a child.
        if (has_sibling && dio_GetPos() >= sibling)
            break;
        if (dio_GetPos() >= limit)
            break;
        if (!dio_ReadEntry(read_object_info, 0))
            break;
    }
    sDepth--;
    if (has_sibling) {
        // Children that run past the sibling contradict it; reading on from
        // the sibling would read some entries twice.
        if (dio_GetPos() > sibling)
            dwarf_error("Invalid sibling reference");
        // The list may have ended before the sibling; moving there skips what lies between.
        dio_SetPos(sibling);
    }
    sParentObject = parent;
    // The children have left sPrevSibling at the last of them. Back on the level of obj, the next
    // entry must be chained to obj itself.
    sPrevSibling = obj;
}

void entry_start(uint16_t tag, uint16_t form) {
    high_pc_offs = false;
    EntryPos = dio_gEntryPos;
    uint64_t id = EntryPos + sDebugSection->address;
    // A unit entry starts its unit; one nested in another entry would make
    // a second unit in the middle of the first.
    if (is_unit_tag(tag) && sParentObject != nullptr)
        dwarf_error("Invalid compilation unit entry");
    // May return an object that an earlier reference created. As long as its tag is 0 it is filled
    // in here like a new one.
    DwarfObject* obj = add_object_info(id);
    if (is_unit_tag(tag)) {
        if (obj->unit == nullptr)
            create_comp_unit(obj);
        sCompUnit = obj->unit;
    }
    Info = obj;
    if (sParentObject != nullptr) {
        obj->parent = sParentObject;
        // The parent's attributes have all been read before its children start, so its flag is
        // final by now.
        obj->flags |= sParentObject->flags & OBJ_NEED_FRAME;
    }
    HasSibling = false;
    Sibling = 0;
    NameUnchecked = false;
    HasChildren = form == 3;
    // Must be tested before the tag is set below, since the tag is what marks an object as read.
    Skip = obj->tag != 0;
    if (!Skip) {
        obj->tag = tag;
        obj->unit = sCompUnit;
    }
}

// Completes the object once all its attributes are known, links it into the tree, then decides
// whether its children are read now, deferred or passed over.
void entry_end() {
    DwarfObject* obj = Info;
    bool skip = Skip;
    if (NameUnchecked) {
        NameUnchecked = false;
        pend_name_check(obj);
    }
    bool unit_entry = is_unit_tag(obj->tag);
    if (!skip) {
        // A length becomes an end address: low pc 0x400 and high pc 0x20 give 0x420. Without a low
        // pc there is nothing to add it to.
        if (high_pc_offs && (obj->flags & OBJ_LOW_PC) && !(obj->flags & OBJ_RANGES))
            obj->high_pc += obj->low_pc;
        if (obj->type == nullptr && sCompUnit != nullptr) {
            if (needs_void_type(obj->tag))
                obj->type = supplied_type(0);
            else if (obj->tag == TAG_string_type)
                obj->type = supplied_type(1);
        }
    }
    if (unit_entry) {
        // A unit entry without a sibling attribute gets the end of its unit: offset 0x100 and size
        // 0x80 make it 0x180. This bounds the reading of its children and places the cursor at the
        // next unit.
        if (!HasSibling) {
            Sibling = sUnitDesc.unit_offset + sUnitDesc.unit_size;
            HasSibling = true;
        }
        if (!skip && obj->unit != nullptr) {
            obj->unit->desc = sUnitDesc;
            if (obj->flags & OBJ_LOW_PC)
                obj->unit->text_section = obj->code_section;
        }
    }
    // Entries read before are linked as well, so the chain has no gaps. This must precede the
    // reading of children, which changes both sPrevSibling and sParentObject.
    if (sPrevSibling != nullptr)
        sPrevSibling->sibling = obj;
    else if (sParentObject != nullptr)
        sParentObject->children = obj;
    else if (unit_entry)
        sCache->sections[sDebugSection->index].units = obj;
    sPrevSibling = obj;

    bool has_sibling = HasSibling;
    uint64_t sibling = Sibling;
    // The subtree of a known entry is jumped over. Without a sibling its end is unknown, so the
    // code goes on to walk the children, each of which is again judged by its own tag.
    if (skip && has_sibling) {
        // Covers the sibling computed above from the unit's size, which read_attribute has not
        // checked; a jump that does not advance would read the same entry for ever.
        if (sibling <= EntryPos)
            dwarf_error("Invalid sibling reference");
        dio_SetPos(sibling);
        return;
    }
    // DWARF 1 entries have no children flag: what lies before the sibling
    // are the children.
    bool kids = HasChildren || (is_v1_unit() && has_sibling);
    // An enumerator without a type of its own takes the entry that encloses it, the enumeration.
    if (!skip && obj->tag == TAG_enumerator && obj->type == nullptr)
        obj->type = obj->parent;

    // Whatever follows a unit entry up to the unit's end belongs to it; read
    // as its siblings it would end up in the section's chain of units.
    if (unit_entry || sCache->file->lock_count != 0) {
        obj->flags |= OBJ_CHILDREN_LOADED;
        if (unit_entry || kids)
            read_children(obj, has_sibling, sibling);
        return;
    }
    if (has_sibling) {
        // Deferring needs a sibling, as only that tells where to go on. The entry is noted with
        // the end of its children and OBJ_CHILDREN_LOADED stays unset, which marks them as still
        // to be read.
        if (sDebugSection->size > kLazySectionSize && is_deferrable(obj->tag) && kids) {
            sCache->lazy_children = 1;
            note_deferred(obj, sibling);
            dio_SetPos(sibling);
            return;
        }
        obj->flags |= OBJ_CHILDREN_LOADED;
        if (kids)
            read_children(obj, true, sibling);
        return;
    }
    // Set for entries without children too: it says that nothing is left to load.
    obj->flags |= OBJ_CHILDREN_LOADED;
    if (HasChildren)
        read_children(obj, false, 0);
}

} // namespace

void check_pending_names() {
    // Before the ring has wrapped, only the slots below sPendingNext are filled: after 5 names, n
    // is 5. Once it has wrapped, all 16 are in use.
    unsigned n = sPendingFull ? kNamesBehind : sPendingNext;
    for (unsigned i = 0; i < n; i++) check_name(sPendingNames[i]);
    sPendingNext = 0;
    sPendingFull = false;
}

// Clears the state of the current entry only; the queue of pending names is emptied by
// check_pending_names.
void reset_loader() {
    Info = nullptr;
    EntryPos = 0;
    Sibling = 0;
    HasSibling = false;
    HasChildren = false;
    Skip = false;
    high_pc_offs = false;
    NameUnchecked = false;
}

// The reader calls this several times per entry: first with attribute 0 and a nonzero form, then
// once for each attribute, last with attribute and form both 0. The calls share the state at the
// top, so they must not be mixed with those for another entry except from within the last one.
void read_object_info(uint16_t tag, uint16_t attr, uint16_t form) {
    if (attr == 0) {
        if (form != 0)
            entry_start(tag, form);
        else
            entry_end();
        return;
    }
    DwarfObject* obj = Info;
    if (Skip) {
        // The sibling is all that entry_end needs to jump over an entry read before.
        if (attr == AT_sibling)
            read_attribute(obj, tag, attr, form);
        return;
    }
    read_attribute(obj, tag, attr, form);
    if (is_unit_tag(tag))
        read_unit_attribute(attr, form);
}

// A callback with the same calling pattern as read_object_info, but it only registers each type
// unit under its signature and passes over its contents. The tag of the unit's object stays 0, so
// a later full read does not skip it.
void read_type_unit_header(uint16_t tag, uint16_t attr, uint16_t form) {
    if (attr != 0)
        return;
    if (form != 0) {
        if (tag != TAG_type_unit)
            dwarf_error("Invalid .debug_types section");
        DwarfObject* obj = add_object_info(dio_gEntryPos + sDebugSection->address);
        if (obj->unit == nullptr)
            create_comp_unit(obj);
        // Carries the unit from the start call to the end call, which clears it again.
        sCompUnit = obj->unit;
        return;
    }
    CompUnit* unit = sCompUnit;
    uint64_t signature = sUnitDesc.type_signature;
    CompUnit** bucket = sCache->type_units + signature % sCache->type_units_size;
    for (CompUnit* u = *bucket; u != nullptr; u = u->type_unit_next) {
        // Signatures must be unique, since type_unit_entry goes by the signature alone and could
        // not choose between two units.
        if (u->desc.type_signature == signature)
            dwarf_error("Invalid .debug_types section");
    }
    unit->desc = sUnitDesc;
    unit->type_unit_next = *bucket;
    *bucket = unit;
    // Creates the object of the type entry in advance, so that type_unit_entry can find it by its
    // address before the unit's entries have been read.
    add_object_info(sUnitDesc.unit_offset + sDebugSection->address + sUnitDesc.type_offset);
    sCompUnit = nullptr;
    // Goes straight to the next unit, leaving the entries of this one unread.
    dio_SetPos(sUnitDesc.unit_offset + sUnitDesc.unit_size);
}

} // namespace vyr_dwarf
