// The entry loader: the callback of the section reader that turns each
// debug-information entry into a DwarfObject of the cache being built, links
// it into the tree, creates the units, makes DWARF 1 type descriptions into
// pseudo objects and defers the children of large entries.
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf_internal.h"

namespace vyr_dwarf {

namespace {

// State of the entry being read; children overwrite it, so the end of an
// entry keeps what it needs in locals before reading them.
DwarfObject* Info = nullptr;
uint64_t EntryPos = 0;
// Relative to the section, like EntryPos, and meaningful only while HasSibling is true.
uint64_t Sibling = 0;
bool HasSibling = false;
// Taken from the start call of the entry. DWARF 1 entries do not say it, so entry_end also goes by
// the sibling for those.
bool HasChildren = false;
// The object had a tag before this entry started, so it was filled earlier; its attributes are
// passed over, apart from the sibling, and its fields stay as they are.
bool Skip = false;
// The high_pc just read is a length, not an address. The low_pc may come later in the same entry,
// so the sum is left to entry_end.
bool high_pc_offs = false;
// The name is a string of the string table that was not measured: whether
// it is empty is seen once its first byte has been fetched (below).
bool NameUnchecked = false;

// An unmeasured name is checked for emptiness some entries after its first
// byte was fetched rather than at the end of its own entry, which would wait
// for that byte: the checks run up to kNamesBehind objects late, and every
// reader of entries catches up before it returns (check_pending_names).
constexpr unsigned kNamesBehind = 16;
// A ring: sPendingNext is the slot to write next, and once the ring is full also the slot with the
// oldest name.
DwarfObject* sPendingNames[kNamesBehind];
unsigned sPendingNext = 0;
bool sPendingFull = false;

// Turns an empty name into null, so that readers of the tree have one case for an unnamed object.
// Checking an object twice does no harm.
void check_name(DwarfObject* obj) {
    if (obj->name != nullptr && obj->name[0] == 0)
        obj->name = nullptr;
}

void pend_name_check(DwarfObject* obj) {
    // The slot is about to be overwritten, so its name is checked now or not at all: the 17th name
    // put in checks the first.
    if (sPendingFull)
        check_name(sPendingNames[sPendingNext]);
    sPendingNames[sPendingNext] = obj;
    if (++sPendingNext == kNamesBehind) {
        sPendingNext = 0;
        sPendingFull = true;
    }
}

// Children are deferred only in sections larger than this, 262143 bytes; smaller ones are read
// whole.
constexpr uint64_t kLazySectionSize = 0x3ffff;

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }

// Forms that carry a number instead of an expression block. An attribute that may hold an
// expression is taken for a location list when it has one of them, and its object is marked
// OBJ_NEED_FRAME.
bool is_location_list_form(uint16_t form) {
    return form == FORM_DATA4 || form == FORM_DATA8 || form == FORM_SEC_OFFSET;
}

// Goes by the unit whose header was read last, so it holds only while entries of that unit are
// read.
bool is_v1_unit() { return sUnitDesc.version < 2; }

// Offset in the section being read of a pointer into its data.
uint64_t data_offset(const uint8_t* p) { return static_cast<uint64_t>(p - sDebugSection->data); }

// The object may be one whose entry has not been read yet; its tag is 0 until entry_start meets
// the same id and fills it in place, so pointers taken now stay good.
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
    // These ids count down from the top of the 64-bit range, away from the ids made of section
    // addresses: a base of 0x10 gives 0xffffffffffffffef for index 0 and 0xffffffffffffffee for
    // index 1.
    uint64_t id = ~unit->pseudo_id_base - static_cast<uint64_t>(index);
    DwarfObject* obj = add_object_info(id);
    // The first request in a unit fills the object, and later ones get the same object back.
    if (obj->tag == 0) {
        obj->tag = TAG_fund_type;
        obj->unit = unit;
        obj->fund_type = index == 0 ? 20 : 1;
        uint16_t lang = unit->language;
        if (lang == 1 || lang == 2 || lang == 4 || lang == 12)
            obj->name = index == 0 ? "void" : "char";
    }
    return obj;
}

// The id is the address of the type code's own bytes inside the attribute. Reading the same bytes
// again therefore finds the same object, and no entry can have that id.
DwarfObject* fund_type_object(uint64_t offset, uint16_t code) {
    DwarfObject* obj = add_object_info(sDebugSection->address + offset);
    if (obj->tag == 0) {
        obj->tag = TAG_fund_type;
        obj->unit = sCompUnit;
        obj->fund_type = code;
    }
    return obj;
}

uint64_t block_value(const uint8_t* p, int size) {
    uint64_t v = 0;
    bool big = sDebugSection->file->big_endian != 0;
    for (int i = 0; i < size; i++) {
        // Takes the most significant byte first in either byte order: for the bytes 34 12 in a
        // little-endian file, k is 1 and then 0, giving 0x12 and then 0x1234.
        int k = big ? i : size - 1 - i;
        v = (v << 8) | p[k];
    }
    return v;
}

// Walks the modifier bytes of a DWARF 1 modified type from the last to the
// first, each wrapping the chain built so far.
DwarfObject* apply_modifiers(const uint8_t* mods, uint64_t count, DwarfObject* type) {
    // With the bytes 1, 2 before a type T, the 2 is handled first and makes a reference to T; the
    // 1 then makes a pointer to that reference, which is returned.
    for (uint64_t i = count; i > 0; i--) {
        uint8_t m = mods[i - 1];
        uint16_t tag = 0;
        switch (m) {
        case 1: tag = TAG_mod_pointer; break;
        case 2: tag = TAG_mod_reference; break;
        // These two modifiers make no object, so the chain passes through them unchanged.
        case 3:
        case 4: continue;
        default: dwarf_error("Invalid type modifier code");
        }
        // Each modifier object is known by the address of its own byte; a second reading finds it
        // filled and keeps the type it has.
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
    // The last two bytes are the type code and all before them are modifiers, so a block of
    // exactly two bytes is a plain type.
    if (p == nullptr || size < 2)
        dwarf_error("Invalid type modifier code");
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
    // The last four bytes are an offset in the section; adding the section's address makes it an
    // id. The bytes before them are modifiers.
    uint64_t ref = block_value(p + size - 4, 4);
    DwarfObject* base = referenced(sDebugSection->address + ref);
    // A target with tag 0 has not been read yet; it is noted with no referring object.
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
    // Constant bounds are as wide as an address of the file's ELF class: 8 bytes or 4.
    int const_size = sDebugSection->file->elf64 ? 8 : 4;
    while (dio_GetPos() < end) {
        uint8_t f = dio_ReadU1();
        // Formats 0 to 7 are made of bits: 4 set means the index type is a reference rather than a
        // type code, 2 that the low bound is a block, 1 that the high bound is one. Format 5 is
        // thus a referenced type, a constant low bound and a block as high bound.
        if (f <= 7) {
            DwarfObject* index_type;
            if (f <= 3) {
                // Taken before the read moves the cursor, because the place of the code becomes
                // the id of its type object.
                uint64_t at = dio_GetPos();
                uint16_t code = dio_ReadU2();
                index_type = fund_type_object(at, code);
            } else {
                uint32_t ref = dio_ReadU4();
                index_type = referenced(sDebugSection->address + ref);
                if (index_type->tag == 0)
                    add_obj_ref(nullptr, index_type);
            }
            // The subscript has no entry of its own, so the address where its low bound starts
            // serves as its id.
            DwarfObject* sub = add_object_info(sDebugSection->address + dio_GetPos());
            // When the array is read again the subscript exists already. Its bytes must still be
            // read to move the cursor, but its fields and links are left alone.
            bool fresh = sub->tag == 0;
            if (fresh) {
                sub->tag = TAG_index_range;
                sub->unit = sCompUnit;
                sub->type = index_type;
                sub->fund_type = f;
                sub->parent = array;
            }
            if (f == 2 || f == 3 || f == 6 || f == 7) {
                uint16_t n = dio_ReadU2();
                const uint8_t* b = dio_GetDataPtr();
                dio_Skip(n);
                if (fresh) {
                    // For a block, low_pc holds a pointer into the section data and high_pc the
                    // block's length; for a constant, low_pc is the bound itself. The format kept
                    // in fund_type tells the two apart.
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
                    // The high bound follows the same scheme, with its length in bound_hi_size.
                    sub->bound_hi = reinterpret_cast<uintptr_t>(b);
                    sub->bound_hi_size = n;
                }
            } else {
                uint64_t v = const_size == 8 ? dio_ReadU8() : dio_ReadU4();
                if (fresh)
                    sub->bound_hi = v;
            }
            if (fresh) {
                if (last == nullptr)
                    array->children = sub;
                else
                    last->sibling = sub;
            }
            last = sub;
        } else if (f == 8) {
            // One word packs both: the upper twelve bits are the attribute and the lower four the
            // form, so 0x0072 is attribute 7 in form 2.
            uint16_t w = dio_ReadU2();
            uint16_t attr = static_cast<uint16_t>(w >> 4);
            uint16_t aform = static_cast<uint16_t>(w & 0xf);
            dio_ReadAttribute(attr, aform);
            switch (attr) {
            case 5:
                dio_ChkData(aform);
                array->type = fund_type_object(data_offset(dio_gFormDataAddr != nullptr ? dio_gFormDataAddr
                                                                                         : dio_GetDataPtr()),
                                               static_cast<uint16_t>(dio_gFormData));
                break;
            case 6: read_mod_fund_type(aform, &array->type); break;
            case 7:
                dio_ChkRef(aform);
                array->type = referenced(dio_gFormData);
                if (array->type->tag == 0)
                    add_obj_ref(nullptr, array->type);
                break;
            case 8: read_mod_user_def_type(aform, &array->type); break;
            default: dwarf_error("Invalid array element type format");
            }
        } else {
            dwarf_error("Invalid array subscription format");
        }
    }
    // The descriptions must fill the block exactly; a cursor beyond the end means that a length
    // inside contradicts the block's size.
    if (dio_GetPos() != end)
        dwarf_error("Invalid array subscription format");
    dio_SetPos(saved);
}

// Finds the type a signature stands for. The units must have been entered in the hash by
// read_type_unit_header before; an unknown signature raises an error, so the result is never null.
DwarfObject* type_unit_entry(uint64_t signature) {
    DwarfCache* cache = sCache;
    if (cache->type_units != nullptr) {
        for (CompUnit* u = cache->type_units[signature % cache->type_units_size]; u != nullptr;
             u = u->type_unit_next) {
            if (u->desc.type_signature != signature)
                continue;
            ElfSection* s = u->desc.section;
            // The same sum as the id under which read_type_unit_header made the object, so it is
            // found even when its entry has not been read.
            DwarfObject* obj =
                find_object_in_hash(s->file->dwarf_cache, s, u->desc.unit_offset + s->address + u->desc.type_offset);
            if (obj != nullptr)
                return obj;
        }
    }
    dwarf_error("Invalid type unit reference");
}

// Finds where the unit's line program starts. The value may be an address in a section or a plain
// offset; line_section is set only in the first case.
void read_stmt_list(uint16_t form) {
    CompUnit* unit = sCompUnit;
    if (form == FORM_SEC_OFFSET || form == FORM_ADDR) {
        // The form data came with its section, so no search is needed: the offset is the distance
        // from that section's start.
        if (dio_gFormSection != nullptr) {
            unit->line_section = dio_gFormSection;
            unit->line_offset = dio_gFormData - dio_gFormSection->address;
            return;
        }
        ElfFile* file = sCache->file;
        const char* want = unit->desc.version < 2 ? ".line" : ".debug_line";
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            if (s->size == 0 || s->name == nullptr || s->type == 8 /* SHT_NOBITS */ || strcmp(s->name, want) != 0)
                continue;
            // The difference is compared with the size, rather than the value with address plus
            // size, so that a section at the top of the address space cannot overflow the sum.
            if (dio_gFormData >= s->address && dio_gFormData - s->address < s->size) {
                unit->line_section = s;
                unit->line_offset = dio_gFormData - s->address;
                return;
            }
        }
        // No section holds the value as an address, so it is taken as an offset.
        unit->line_offset = dio_gFormData;
        return;
    }
    dio_ChkData(form);
    unit->line_offset = dio_gFormData;
}

// Called after read_attribute for the same attribute of a unit entry; both look at the same form
// data, and this one fills the CompUnit instead of the object.
void read_unit_attribute(uint16_t attr, uint16_t form) {
    switch (attr) {
    case 0x10: read_stmt_list(form); break;
    case 0x13:
        dio_ChkData(form);
        sCompUnit->language = static_cast<uint16_t>(dio_gFormData);
        break;
    case 0x1b:
        dio_ChkString(form);
        sCompUnit->comp_dir = reinterpret_cast<const char*>(dio_gFormDataAddr);
        break;
    case 0x35: {
        dio_ChkRef(form);
        DwarfObject* obj = referenced(dio_gFormData);
        // The unit referred to may come later in the section. Its CompUnit is made now, and
        // entry_start will find it there and not make a second one.
        if (obj->unit == nullptr)
            create_comp_unit(obj);
        sCompUnit->base_types = obj->unit;
        break;
    }
    // A split DWARF skeleton: its entries live in a separate object whose
    // forms these readers do not read. Taking the skeleton alone would look
    // like a unit without entries, so it is refused instead.
    case 0x2130: // DW_AT_GNU_dwo_name
        dio_ChkString(form);
        str_fmt_exception(ERR_INV_DWARF, "Unsupported split DWARF unit: its entries are in %s",
                          dio_gFormDataAddr != nullptr ? reinterpret_cast<const char*>(dio_gFormDataAddr) : "");
    case 0x2131: // DW_AT_GNU_dwo_id
        str_exception(ERR_INV_DWARF, "Unsupported split DWARF unit");
    default: break;
    }
}

} // namespace

// What the two switches below act on; the reader steps over the rest.
const uint16_t kLoaderAttributes[] = {0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0a, 0x10, 0x11, 0x12,
                                      0x13, 0x19, 0x1b, 0x1c, 0x21, 0x22, 0x24, 0x26, 0x28, 0x2a, 0x2f,
                                      0x31, 0x32, 0x34, 0x35, 0x38, 0x3c, 0x3e, 0x3f, 0x40, 0x46, 0x47,
                                      0x48, 0x49, 0x4a, 0x4d, 0x50, 0x54, 0x55, 0x6e};
const unsigned kLoaderAttributeCount = sizeof kLoaderAttributes / sizeof kLoaderAttributes[0];

namespace {

// Stores one attribute in the object. The reader has already left the value in the dio_gForm
// variables, and the dio_Chk calls check that the form suits the attribute. Attributes come in any
// order, so whatever depends on two of them waits for entry_end.
void read_attribute(DwarfObject* obj, uint16_t tag, uint16_t attr, uint16_t form) {
    switch (attr) {
    case 0x01:
        dio_ChkRef(form);
        // The value is an id, with the section's address in it; without the address it can be
        // compared with EntryPos and the cursor.
        Sibling = dio_gFormData - sDebugSection->address;
        // A sibling must lie after its entry and inside its unit: a link
        // backwards or to the entry itself would loop or rewind the tree.
        if (Sibling <= EntryPos ||
            (sUnitDesc.unit_size != 0 && Sibling > sUnitDesc.unit_offset + sUnitDesc.unit_size))
            dwarf_error("Invalid sibling reference");
        HasSibling = true;
        // Reading goes on there when the children are deferred: its data is
        // fetched while the rest of the entry is read.
        if (sDebugSection->data != nullptr && Sibling < sDebugSection->size)
            __builtin_prefetch(sDebugSection->data + Sibling);
        break;
    case 0x02:
        obj->flags |= OBJ_LOCATION;
        // Entries with tag 0x05 are marked whatever the form of their location.
        if (is_location_list_form(form) || tag == 0x05)
            obj->flags |= OBJ_NEED_FRAME;
        break;
    case 0x03:
        dio_ChkString(form);
        // The size counts the terminating zero: above 1 there is a name, 1 is an empty string and
        // leaves the name null, and 0 means nobody has measured it.
        if (dio_gFormDataSize > 1) {
            obj->name = reinterpret_cast<const char*>(dio_gFormDataAddr);
        } else if (dio_gFormDataSize == 0) {
            // Unmeasured: its first byte tells whether it is empty.
            __builtin_prefetch(dio_gFormDataAddr);
            obj->name = reinterpret_cast<const char*>(dio_gFormDataAddr);
            NameUnchecked = true;
        }
        break;
    case 0x05:
        dio_ChkData(form);
        obj->type = fund_type_object(data_offset(dio_gFormDataAddr), static_cast<uint16_t>(dio_gFormData));
        break;
    case 0x06: read_mod_fund_type(form, &obj->type); break;
    case 0x07:
        dio_ChkRef(form);
        obj->type = referenced(dio_gFormData);
        if (obj->type->tag == 0)
            add_obj_ref(nullptr, obj->type);
        break;
    case 0x08: read_mod_user_def_type(form, &obj->type); break;
    case 0x0a: read_subscr_data(form, obj); break;
    case 0x11:
        dio_ChkAddr(form);
        obj->low_pc = dio_gFormData;
        if (dio_gFormSection != nullptr)
            obj->code_section = dio_gFormSection;
        obj->flags |= OBJ_LOW_PC;
        break;
    case 0x12:
        // For an object with OBJ_RANGES, high_pc is the offset of its range list and must not be
        // overwritten by an end address.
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
    case 0x19:
    case 0x22:
    case 0x2a:
    case 0x2f:
    case 0x38:
    case 0x40:
    case 0x46:
    case 0x48:
    case 0x4a:
    case 0x4d:
        // Only the list forms matter here; a value given in another form leaves the object
        // unchanged.
        if (is_location_list_form(form))
            obj->flags |= OBJ_NEED_FRAME;
        break;
    case 0x1c: obj->flags |= OBJ_CONST_VALUE; break;
    case 0x21:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_OPTIONAL;
        break;
    case 0x24:
    case 0x26:
    case 0x28: {
        // In the string form the mere presence of the attribute counts as set; otherwise the
        // flag's value decides.
        bool set = form == FORM_STRING;
        if (!set) {
            dio_ChkFlag(form);
            set = dio_gFormData != 0;
        }
        if (set)
            obj->flags |= attr == 0x24 ? OBJ_PRIVATE : attr == 0x26 ? OBJ_PROTECTED : OBJ_PUBLIC;
        break;
    }
    case 0x31:
    case 0x47:
        // This form refers to an entry in the alternate debug file, so the id is looked up there
        // and not in the section being read.
        if (form == FORM_GNU_REF_ALT) {
            add_obj_ref(obj, find_alt_object_info(dio_gFormData));
        } else {
            dio_ChkRef(form);
            reference_from(obj, dio_gFormData);
        }
        obj->flags |= attr == 0x31 ? OBJ_ABSTRACT_ORIGIN : OBJ_SPECIFICATION;
        break;
    case 0x32:
        dio_ChkData(form);
        if (dio_gFormData == 1)
            obj->flags |= OBJ_PUBLIC;
        else if (dio_gFormData == 2)
            obj->flags |= OBJ_PROTECTED;
        else if (dio_gFormData == 3)
            obj->flags |= OBJ_PRIVATE;
        break;
    case 0x34:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_ARTIFICIAL;
        break;
    case 0x3c:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_DECLARATION;
        break;
    case 0x3e:
        if (tag == 0x24)
            obj->fund_type = static_cast<uint16_t>(dio_gFormData);
        break;
    case 0x3f:
        dio_ChkFlag(form);
        if (dio_gFormData != 0)
            obj->flags |= OBJ_EXTERNAL;
        break;
    case 0x49: {
        DwarfObject* type;
        if (form == FORM_GNU_REF_ALT) {
            type = find_alt_object_info(dio_gFormData);
        } else if (form == FORM_REF_SIG8) {
            // Raises an error when no unit with this signature has been entered.
            type = type_unit_entry(dio_gFormData);
        } else {
            dio_ChkRef(form);
            type = referenced(dio_gFormData);
        }
        obj->type = type;
        if (type->tag == 0)
            add_obj_ref(nullptr, type);
        break;
    }
    case 0x50:
        // The same attribute code has two meanings: a linkage name in version 1 units and a data
        // location in later ones.
        if (is_v1_unit()) {
            obj->flags |= OBJ_V1_LINKAGE_NAME;
        } else {
            obj->flags |= OBJ_DATA_LOCATION;
            if (is_location_list_form(form))
                obj->flags |= OBJ_NEED_FRAME;
        }
        break;
    case 0x54:
        dio_ChkRef(form);
        reference_from(obj, dio_gFormData);
        obj->flags |= OBJ_EXTENSION;
        break;
    case 0x55:
        dio_ChkData(form);
        obj->flags |= OBJ_RANGES;
        // Replaces an end address read earlier in the entry; add_object_addr_ranges later starts
        // reading the range list at this offset.
        obj->high_pc = dio_gFormData;
        break;
    case 0x6e: obj->flags |= OBJ_LINKAGE_NAME; break;
    case 0x2007: obj->flags |= OBJ_MIPS_LINKAGE_NAME; break;
    default: break;
    }
}

// Tags for which a missing type means "void": entry_end gives such objects the unit's pseudo type,
// so their type is not left null.
bool needs_void_type(uint16_t tag) {
    switch (tag) {
    case 0x03:
    case 0x06:
    case 0x0f:
    case 0x14:
    case 0x15:
    case 0x1d:
    case 0x26:
    case 0x2e:
    case 0x35:
    case TAG_mod_pointer: return true;
    default: return false;
    }
}

bool is_deferrable(uint16_t tag) {
    switch (tag) {
    case 0x01:
    case 0x02:
    case 0x06:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x17:
    case 0x2e: return true;
    default: return false;
    }
}

// Reads the entries below obj. Each dio_ReadEntry comes back through read_object_info, whose
// entry_end calls this function again for the next level, so the parent is kept in a local and put
// back at the end.
void read_children(DwarfObject* obj, bool has_sibling, uint64_t sibling) {
    if (sDepth >= kDioMaxDepth)
        dwarf_error("Debug information entries nested too deeply");
    DwarfObject* parent = sParentObject;
    sParentObject = obj;
    // With no previous sibling, the first entry read is linked as the first child of obj.
    sPrevSibling = nullptr;
    sDepth++;
    // No entry lies past the end of its unit, whatever the null entries say.
    uint64_t limit = sUnitDesc.unit_size != 0 ? sUnitDesc.unit_offset + sUnitDesc.unit_size : sDebugSection->size;
    for (;;) {
        // The list ends at the sibling, at the end of the unit, or when dio_ReadEntry returns
        // false, whichever comes first.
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
        // Children may end before the sibling; the bytes between are stepped over.
        dio_SetPos(sibling);
    }
    sParentObject = parent;
    // The next entry at the outer level is chained after obj, not after its last child.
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
    // The object may exist already because another entry referred to it; it is then filled in
    // place.
    DwarfObject* obj = add_object_info(id);
    if (is_unit_tag(tag)) {
        // The unit may have been made earlier, by a reference from another unit or by
        // read_type_unit_header.
        if (obj->unit == nullptr)
            create_comp_unit(obj);
        sCompUnit = obj->unit;
    }
    Info = obj;
    if (sParentObject != nullptr) {
        obj->parent = sParentObject;
        // The parent's attributes are complete by now, so its mark passes down the whole tree
        // below it, level by level.
        obj->flags |= sParentObject->flags & OBJ_NEED_FRAME;
    }
    HasSibling = false;
    Sibling = 0;
    NameUnchecked = false;
    HasChildren = form == 3;
    Skip = obj->tag != 0;
    if (!Skip) {
        obj->tag = tag;
        obj->unit = sCompUnit;
    }
}

// Completes the object, links it into the tree and only then reads, defers or skips its children,
// since reading them overwrites the shared state and needs obj in place as their parent.
void entry_end() {
    DwarfObject* obj = Info;
    bool skip = Skip;
    if (NameUnchecked) {
        NameUnchecked = false;
        pend_name_check(obj);
    }
    bool unit_entry = is_unit_tag(obj->tag);
    if (!skip) {
        // With a low_pc of 0x1000 and a length of 0x40, high_pc becomes 0x1040. With ranges it is
        // a list offset and stays as read.
        if (high_pc_offs && (obj->flags & OBJ_LOW_PC) && !(obj->flags & OBJ_RANGES))
            obj->high_pc += obj->low_pc;
        if (obj->type == nullptr && sCompUnit != nullptr) {
            if (needs_void_type(obj->tag))
                obj->type = supplied_type(0);
            else if (obj->tag == 0x12)
                obj->type = supplied_type(1);
        }
    }
    if (unit_entry) {
        // A unit entry without a sibling gets the end of its unit as one, so that its children are
        // read up to exactly there.
        if (!HasSibling) {
            Sibling = sUnitDesc.unit_offset + sUnitDesc.unit_size;
            HasSibling = true;
        }
        if (!skip && obj->unit != nullptr) {
            // sUnitDesc is shared and describes only the current unit, so the unit keeps a copy.
            obj->unit->desc = sUnitDesc;
            if (obj->flags & OBJ_LOW_PC)
                obj->unit->text_section = obj->code_section;
        }
    }
    if (sPrevSibling != nullptr)
        sPrevSibling->sibling = obj;
    else if (sParentObject != nullptr)
        sParentObject->children = obj;
    else if (unit_entry)
        sCache->sections[sDebugSection->index].units = obj;
    sPrevSibling = obj;

    bool has_sibling = HasSibling;
    uint64_t sibling = Sibling;
    // An entry read before is jumped over together with its children. One without a sibling goes
    // on below, because only walking its children finds where it ends.
    if (skip && has_sibling) {
        if (sibling <= EntryPos)
            dwarf_error("Invalid sibling reference");
        dio_SetPos(sibling);
        return;
    }
    // DWARF 1 entries have no children flag: what lies before the sibling
    // are the children.
    bool kids = HasChildren || (is_v1_unit() && has_sibling);
    if (!skip && obj->tag == 0x28 && obj->type == nullptr)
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
        // Deferring needs a known sibling to jump to. OBJ_CHILDREN_LOADED stays unset on such an
        // object, which tells it from one that has no children.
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
    obj->flags |= OBJ_CHILDREN_LOADED;
    // Without a sibling the end of the children is found only by reading them, so these are not
    // deferred, however large the section.
    if (HasChildren)
        read_children(obj, false, 0);
}

} // namespace

void check_pending_names() {
    // Once the ring has wrapped, all 16 slots are in use; before that, only those below
    // sPendingNext.
    unsigned n = sPendingFull ? kNamesBehind : sPendingNext;
    for (unsigned i = 0; i < n; i++)
        check_name(sPendingNames[i]);
    sPendingNext = 0;
    sPendingFull = false;
}

// Clears the state of the current entry only; the names still waiting are left to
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

// The reader calls this several times for one entry: with attribute 0 and a form other than 0 at
// its start, once for each attribute it passes on, and with both 0 at its end.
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
        // The sibling is still wanted, as entry_end uses it to jump over the entry.
        if (attr == 0x01)
            read_attribute(obj, tag, attr, form);
        return;
    }
    read_attribute(obj, tag, attr, form);
    if (is_unit_tag(tag))
        read_unit_attribute(attr, form);
}

// A callback with the same calls as read_object_info, but it only enters the type unit in the hash
// by its signature, so that type_unit_entry can resolve references before the unit's entries are
// read.
void read_type_unit_header(uint16_t tag, uint16_t attr, uint16_t form) {
    if (attr != 0)
        return;
    if (form != 0) {
        if (tag != 0x41)
            dwarf_error("Invalid .debug_types section");
        DwarfObject* obj = add_object_info(dio_gEntryPos + sDebugSection->address);
        if (obj->unit == nullptr)
            create_comp_unit(obj);
        sCompUnit = obj->unit;
        return;
    }
    CompUnit* unit = sCompUnit;
    uint64_t signature = sUnitDesc.type_signature;
    CompUnit** bucket = sCache->type_units + signature % sCache->type_units_size;
    // Signatures must be unique within the cache, or a reference could resolve to either unit.
    for (CompUnit* u = *bucket; u != nullptr; u = u->type_unit_next) {
        if (u->desc.type_signature == signature)
            dwarf_error("Invalid .debug_types section");
    }
    // type_unit_entry computes the id of the type from this copy, so it must be set once the unit
    // is in the hash.
    unit->desc = sUnitDesc;
    unit->type_unit_next = *bucket;
    *bucket = unit;
    // Makes the type's object now, with tag 0, so that a lookup finds it; its entry fills it
    // later.
    add_object_info(sUnitDesc.unit_offset + sDebugSection->address + sUnitDesc.type_offset);
    sCompUnit = nullptr;
    // Goes straight to the next unit; the entries of this one are not read here.
    dio_SetPos(sUnitDesc.unit_offset + sUnitDesc.unit_size);
}

} // namespace vyr_dwarf
