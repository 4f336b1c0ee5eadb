// The ELF/DWARF symbol reader's locations: the commands that compute where
// a symbol's value lives (or the value itself, for constants), the commands
// that take a member from its containing object, and the discriminant
// values that select a variant.
#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

ElfReaderSymbol* esym(Symbol* s) { return reinterpret_cast<ElfReaderSymbol*>(s); }
Symbol* msym(ElfReaderSymbol* s) { return reinterpret_cast<Symbol*>(s); }

// Returns -1 with errno set, so callers can write `return fail(...)`. With a message the errno
// value is the one set_errno makes from code and text; with null the code is stored unchanged,
// which keeps a message already attached to a trapped error.
int fail(int code, const char* msg) {
    errno = msg != nullptr ? set_errno(code, msg) : code;
    return -1;
}

// Appends a zeroed command and returns a pointer into the array. The array grows four slots at a
// time and may move, so the pointer must not be used after the next add_command on the same info.
StackTracingCommand* add_command(LocationInfo* info, int cmd) {
    if (info->value_cmds_cnt >= info->value_cmds_max) {
        info->value_cmds_max += 4;
        info->value_cmds = static_cast<StackTracingCommand*>(
            tmp_realloc(info->value_cmds, sizeof(StackTracingCommand) * info->value_cmds_max));
        std::memset(info->value_cmds + info->value_cmds_cnt, 0,
                    sizeof(StackTracingCommand) * (info->value_cmds_max - info->value_cmds_cnt));
    }
    StackTracingCommand* c = info->value_cmds + info->value_cmds_cnt++;
    // The slot can hold an old command: search_member and add_member_location drop commands by
    // lowering value_cmds_cnt without clearing them. Without this, fields such as bit_offs would
    // leak into the new command.
    std::memset(c, 0, sizeof(*c));
    c->cmd = cmd;
    return c;
}

void add_number(LocationInfo* info, int64_t n) { add_command(info, SFT_CMD_NUMBER)->num = n; }

// Forms whose value is a run of bytes, found through the property's addr and size, instead of a
// number.
bool is_block_form(uint16_t form) {
    return form == 0x03 || form == 0x04 || form == 0x09 || form == 0x0a || form == 0x18;
}

// Tags that the walks in location_of_object step through by `type` to reach the type underneath.
// They stop early when such an entry has no type.
bool is_wrapper_tag(uint16_t tag) {
    return tag == 0x16 || tag == 0x21 || tag == 0x26 || tag == 0x2d || tag == 0x2f || tag == 0x35 || tag == 0x37 ||
           tag == 0x40;
}

// Depth-first search for the member in the type and its bases, emitting the commands of the path
// as it goes. Each level expects the address of its own object in argument 0. `steps` is shared by
// the whole search, so it bounds the number of inheritance entries tried and not just the depth.
bool search_member(LocationInfo* info, DwarfObject* type, DwarfObject* member, int* steps) {
    if (member->parent == type) {
        add_member_location_command(info, member);
        return true;
    }
    for (DwarfObject* c = get_dwarf_children(type); c != nullptr; c = c->sibling) {
        if (c->tag != 0x1c || c->type == nullptr)
            continue;
        // Cyclic or absurdly deep inheritance in damaged data ends the walk.
        elf_check_chain_step(steps);
        // Remembered so that a base that does not contain the member leaves no commands behind
        // when the next one is tried.
        const unsigned saved = info->value_cmds_cnt;
        add_member_location_command(info, c);
        // Makes the base's address the new argument 0 for the commands that follow. For a base at
        // offset 16 and a member at offset 8 the list is ARG 0, NUMBER 16, ADD, SET_ARG 0, ARG 0,
        // NUMBER 8, ADD, giving the object's address plus 24.
        add_command(info, SFT_CMD_SET_ARG)->num = 0;
        // The parent test compares pointers, so the base must be followed to its definition: a
        // mere declaration is a different entry and does not own the members.
        if (search_member(info, find_definition(c->type), member, steps))
            return true;
        info->value_cmds_cnt = saved;
    }
    return false;
}

// The value of a constant as one piece: the bytes in the target's order,
// cut to the object's size.
void add_constant_piece(LocationInfo* info, ElfReaderSymbol* sym, DwarfObject* obj) {
    ObjectPropertyValue v;
    read_dwarf_object_property(sym_ctx, sym_frame, obj, 0x1c, &v);
    uint64_t z = 0, bits = 0;
    if (!get_object_size(sym->var_object, obj, 0, &z, &bits))
        str_exception(ERR_INV_DWARF, "Unknown object size");
    // The size comes from the debug data, so it is bounded before it is used for an allocation and
    // a copy.
    if (z > kSymbolValueMaxSize)
        str_exception(ERR_INV_DWARF, "Invalid object size");
    const bool block = is_block_form(v.form) && v.addr != nullptr;
    StackTracingCommand* piece = nullptr;
    // A block of exactly the object's size is taken as the target's own bytes and copied without
    // cutting or swapping.
    if (block && v.size == z) {
        auto* buf = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(z) + 1));
        std::memcpy(buf, v.addr, static_cast<size_t>(z));
        piece = add_command(info, SFT_CMD_PIECE);
        piece->bit_size = static_cast<uint32_t>(z * 8);
        piece->value = buf;
        return;
    }
    // From here the value is built low byte first, cut or zero-filled to z bytes, and turned to
    // the target's order at the end. Cutting first works because the low bytes then come first:
    // 0x1234 in two bytes is 34 12, which becomes 12 34 for a big-endian target.
    auto* buf = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(z) + 1));
    const uint8_t* src = nullptr;
    size_t len = 0;
    bool integer = false;
    uint8_t word[8];
    if (block) {
        src = v.addr;
        len = static_cast<size_t>(v.size);
        // A block of another size is reordered just for integer-like types. Other types keep the
        // block's byte order, both here and in the final swap.
        const int tc = elf_object_type_class(obj);
        if (tc == TYPE_CLASS_INTEGER || tc == TYPE_CLASS_CARDINAL || tc == TYPE_CLASS_ENUMERATION) {
            integer = true;
            if (v.big_endian) {
                auto* rev = static_cast<uint8_t*>(tmp_alloc_zero(len + 1));
                for (size_t i = 0; i < len; i++) rev[i] = src[len - 1 - i];
                src = rev;
            }
        }
    } else {
        const uint64_t n = get_numeric_property_value(&v);
        for (int i = 0; i < 8; i++) word[i] = static_cast<uint8_t>(n >> (8 * i));
        src = word;
        len = 8;
        integer = true;
    }
    std::memcpy(buf, src, len < z ? len : static_cast<size_t>(z));
    // Clears the bits above the object's bit size in its last partial byte. With 12 bits in 2
    // bytes, buf[1] is masked with 0x0f.
    if (bits % 8 != 0 && bits / 8 < z)
        buf[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    if (integer && info->big_endian) {
        // Swaps from both ends, j being one past the upper byte. Four bytes take two swaps; with
        // three, the middle byte stays in place.
        for (size_t i = 0, j = static_cast<size_t>(z); i + 1 < j; i++, j--) {
            const uint8_t t = buf[i];
            buf[i] = buf[j - 1];
            buf[j - 1] = t;
        }
    }
    piece = add_command(info, SFT_CMD_PIECE);
    piece->bit_size = static_cast<uint32_t>(bits != 0 ? bits : z * 8);
    piece->value = buf;
}

// The location of a record without DWARF object: a symbol-table entry or a
// PLT entry.
int elf_record_location(ElfReaderSymbol* sym, LocationInfo* info) {
    if (sym->sym_section == nullptr)
        return fail(ERR_OTHER, "Object does not have location information");
    ElfFile* file = sym->sym_section->file;
    info->big_endian = file->big_endian;
    // A nonzero selector marks a PLT entry and is its size. The entry lies behind the header of
    // pseudo_size bytes: with the section at 0x1000, a 16-byte header and 16-byte entries, entry 2
    // is at 0x1030.
    if (sym->selector != 0) {
        const uint64_t link = sym->sym_section->address + sym->pseudo_size + uint64_t(sym->selector) * sym->entry_index;
        // The mapping returns an address, so failure is told by errno, which must be cleared
        // beforehand or an old error would be taken for a new one.
        errno = 0;
        const uint64_t run = elf_map_to_run_time_address(sym_ctx, file, sym->sym_section, link);
        if (errno != 0)
            return -1;
        add_number(info, static_cast<int64_t>(run));
        return 0;
    }
    ElfSymbolInfo entry;
    const int err = trap_run([&] { unpack_elf_symbol_info(sym->sym_section, sym->entry_index, &entry); });
    if (err != 0)
        return fail(err, nullptr);
    // For this entry type the value is the word stored in a GOT entry for the name. The first file
    // whose entry is nonzero, maps and can be read decides; files without such an entry are passed
    // over. If none serves, control falls through to the symbol's own address below.
    if (entry.type == 10 && entry.name != nullptr) {
        int rc = 0;
        bool done = false;
        for (ElfFile* f = elf_list_first(sym_ctx, 0, ~uint64_t(0)); f != nullptr && !done; f = elf_list_next(sym_ctx)) {
            uint64_t got = 0;
            if (elf_find_got_entry(f, entry.name, &got) < 0) {
                rc = -1;
                // Leaves by break, not return, so that elf_list_done still ends the file
                // iteration.
                break;
            }
            if (got == 0)
                continue;
            errno = 0;
            const uint64_t addr = elf_map_to_run_time_address(sym_ctx, f, nullptr, got);
            uint64_t word = 0;
            if (addr != 0 && elf_read_memory_word(sym_ctx, f, addr, &word) == 0) {
                add_number(info, static_cast<int64_t>(word));
                done = true;
            }
        }
        // Saved before elf_list_done, which could overwrite the errno of the failed GOT lookup.
        const int list_err = errno;
        elf_list_done(sym_ctx);
        if (rc < 0)
            return fail(list_err, nullptr);
        if (done)
            return 0;
    }
    const bool alloc = entry.section != nullptr && (entry.section->flags & 0x2) != 0;
    // Entries whose value is an address. One of type 0 counts as such if its section has the flag
    // tested above or its section index is the special one; otherwise the raw symbol value becomes
    // the result further down.
    if (entry.type == 1 || entry.type == 2 || entry.type == 10 ||
        (entry.type == 0 && (alloc || entry.section_index == 0xfff1))) {
        uint64_t addr = 0;
        if (elf_symbol_address(sym_ctx, &entry, &addr) < 0)
            return -1;
        add_number(info, static_cast<int64_t>(addr));
        return 0;
    }
    // The bytes are copied from an integer in this process and not from target memory, so the
    // file's byte order set earlier is withdrawn. The 4-byte copy for 32-bit files takes the low
    // half on a little-endian host.
    info->big_endian = 0;
    StackTracingCommand* piece = add_command(info, SFT_CMD_PIECE);
    auto* buf = static_cast<uint8_t*>(tmp_alloc_zero(8));
    std::memcpy(buf, &entry.value, file->elf64 ? 8 : 4);
    piece->bit_size = file->elf64 ? 64 : 32;
    piece->value = buf;
    return 0;
}

// Tries the sources of a location in a fixed order, the first that applies deciding: discriminant
// values, a member through the object pointer, a pointer-to-member type, a constant, a member
// relative to its container, a location attribute, a code entry address, and last the ELF symbol
// table. Helpers outside the inner traps may raise, so the caller runs this under trap_run.
int location_of_object(ElfReaderSymbol* sym, LocationInfo* info) {
    DwarfObject* obj = sym->object;
    // Such an entry gives discriminant ranges in discr_lst and no value commands.
    if (obj->tag == 0x19) {
        return read_discriminant_values(obj, &info->discr_lst, &info->discr_cnt);
    }
    // The entry referred to takes this one's place for the rest of the method; `sym` itself is
    // unchanged.
    if (obj->tag == 0x33) {
        obj = get_object_ref_prop(obj, 0x15);
        if (obj == nullptr)
            return fail(ERR_OTHER, "Discriminant value not available");
    }
    DwarfObject* def = find_definition(obj);
    // `def` is the entry whose location is wanted. `t` is the same entry with wrapping types
    // removed and serves just to recognise a pointer-to-member type.
    DwarfObject* t = def;
    int steps = 0;
    while (is_wrapper_tag(t->tag) && t->type != nullptr) {
        if (++steps > kElfMaxChainSteps)
            return fail(ERR_INV_DWARF, nullptr);
        t = t->type;
    }
    // Must be set before add_constant_piece, which orders the bytes of the value by it.
    info->big_endian = def->unit->file->big_endian;

    // With an object pointer at hand the member gets a complete address: locate the pointer, read
    // its value, make that argument 0, then add the path to the member. args_cnt stays 0, since
    // the caller has no argument to supply.
    if ((def->flags & OBJ_EXTERNAL) == 0 && sym->this_object != nullptr) {
        DwarfObject* self = sym->this_object;
        const int err = trap_run([&] {
            DwarfObject* ptr = get_original_type(self);
            if (ptr == nullptr || (ptr->tag != 0x0f && ptr->tag != TAG_mod_pointer) || ptr->type == nullptr)
                exception(ERR_INV_CONTEXT);
            ObjectPropertyValue pv;
            read_dwarf_object_property(sym_ctx, sym_frame, self, 0x02, &pv);
            add_dwarf_location_command(info, &pv);
            StackTracingCommand* rd = add_command(info, SFT_CMD_RD_PIECES);
            rd->num = def->unit->desc.address_size;
            rd->big_endian = def->unit->file->big_endian;
            add_command(info, SFT_CMD_SET_ARG)->num = 0;
            // The pointed-to class may be wrapped, and search_member needs the definition that
            // owns the members, so wrappers are removed first and the definition looked up after.
            DwarfObject* cls = ptr->type;
            int n = 0;
            while (is_wrapper_tag(cls->tag) && cls->type != nullptr) {
                elf_check_chain_step(&n);
                cls = cls->type;
            }
            if (!add_member_location(info, find_definition(cls), def))
                exception(ERR_INV_CONTEXT);
        });
        if (err == 0)
            return 0;
        int e = err;
        // A missing attribute is reported as a general error, so that the caller does not read it
        // as the symbol itself not being found.
        if (get_error_code(e) == ERR_SYM_NOT_FOUND)
            e = set_errno(ERR_OTHER, "Location attribute not found");
        return fail(e, "Cannot evaluate location of 'this' pointer");
    }

    // The caller supplies two arguments. Argument 1 is pushed first, leaving argument 0 on top of
    // the stack for the type's expression.
    if (t->tag == 0x1f) {
        add_command(info, SFT_CMD_ARG)->num = 1;
        add_command(info, SFT_CMD_ARG)->num = 0;
        info->args_cnt = 2;
        const int err = trap_run([&] {
            ObjectPropertyValue pv;
            read_dwarf_object_property(sym_ctx, sym_frame, t, 0x4a, &pv);
            add_dwarf_location_command(info, &pv);
        });
        if (err == 0)
            return 0;
        // Without an expression the two pushed arguments are simply added: 0x2000 and 8 give
        // 0x2008.
        if (err == ERR_SYM_NOT_FOUND) {
            add_command(info, SFT_CMD_ADD);
            return 0;
        }
        return fail(err, "Cannot read member location expression");
    }

    if (def->tag != 0x1d) {
        // Tested before the location attributes, so an entry that has both a constant value and a
        // location yields the bytes and not an address.
        if ((def->flags & OBJ_CONST_VALUE) != 0) {
            const int err = trap_run([&] { add_constant_piece(info, sym, def); });
            return err == 0 ? 0 : fail(err, nullptr);
        }
        if (def->tag == 0x0d || def->tag == 0x1c) {
            const int err = trap_run([&] { add_member_location_command(info, def); });
            if (err == 0) {
                // Tells the caller to pass the address of the containing object as argument 0,
                // which the member commands start from.
                info->args_cnt = 1;
                return 0;
            }
            if (err == ERR_SYM_NOT_FOUND)
                return fail(ERR_OTHER, "Member location info not available");
            return fail(err, "Cannot read member location expression");
        }
        if (def->tag == 0x36)
            return fail(ERR_OTHER, "No object location info found in DWARF data");
    }

    if ((def->flags & (OBJ_LOCATION | OBJ_DATA_LOCATION)) != 0) {
        // The plain location wins when both flags are set.
        const uint16_t attr = (def->flags & OBJ_LOCATION) != 0 ? 0x02 : 0x50;
        const int err = trap_run([&] {
            ObjectPropertyValue pv;
            read_dwarf_object_property(sym_ctx, sym_frame, def, attr, &pv);
            add_dwarf_location_command(info, &pv);
        });
        return err == 0 ? 0 : fail(err, nullptr);
    }
    const int cls = sym->symbol_class;
    // For code, the explicit entry address comes first, then the low address.
    if (cls == SYM_CLASS_FUNCTION || cls == SYM_CLASS_COMP_UNIT || cls == SYM_CLASS_BLOCK) {
        uint64_t entry = 0;
        if (get_num_prop(def, 0x52, &entry)) {
            add_number(info, static_cast<int64_t>(entry));
            return 0;
        }
        // A missing attribute or an invalid address lets the search go on to the low address and
        // the symbol table; other errors end it.
        if (errno != ERR_SYM_NOT_FOUND && errno != ERR_INV_ADDRESS)
            return -1;
        // In DWARF an entry with ranges can use its low address merely as the base of the range
        // list, so it is not taken as the entry point in that case.
        if ((def->flags & OBJ_LOW_PC) != 0 && (def->flags & OBJ_RANGES) == 0) {
            errno = 0;
            const uint64_t run = elf_map_to_run_time_address(sym_ctx, def->unit->file, def->code_section, def->low_pc);
            if (errno != 0)
                return -1;
            add_number(info, static_cast<int64_t>(run));
            return 0;
        }
    }
    // Without a location in DWARF (a declaration of storage defined
    // elsewhere, code described only by its ranges) the ELF symbol-table
    // entry of the linkage name tells where the object is.
    Symbol* elf = nullptr;
    if (map_to_sym_table(def, &elf)) {
        LocationInfo* from_elf = nullptr;
        // The slot stores its result before the first step that can fail, so from_elf is set even
        // when rc is -1. The content is copied because the outer caller already holds the pointer
        // to `info`; commands gathered so far are replaced.
        const int rc = elf_reader_get_location_info(elf, &from_elf);
        *info = *from_elf;
        return rc;
    }
    return fail(ERR_OTHER, "No object location info found in DWARF data");
}

} // namespace

// Appends a command that evaluates the property's DWARF expression and narrows the code range of
// `info` to where this expression holds too. Raises when there is no expression.
void add_dwarf_location_command(LocationInfo* info, ObjectPropertyValue* value) {
    DwarfExpressionEntry* list = nullptr;
    dwarf_get_expression_list(value, &list);
    if (list == nullptr)
        str_exception(ERR_OTHER, "Invalid location expression");
    dwarf_transform_expression(sym_ctx, value->frame, list);
    // Size 0 means no range has been recorded yet, so the first expression sets it. Later ones are
    // intersected: 0x1000-0x1100 with 0x1080-0x1200 leaves address 0x1080 and size 0x80. An
    // expression of range size 0 changes nothing.
    if (info->code_size == 0) {
        info->code_addr = list->addr;
        info->code_size = list->size;
    } else if (list->size != 0) {
        uint64_t lo = info->code_addr, hi = info->code_addr + info->code_size;
        if (lo < list->addr)
            lo = list->addr;
        if (hi > list->addr + list->size)
            hi = list->addr + list->size;
        info->code_addr = lo;
        info->code_size = hi > lo ? hi - lo : 0;
    }
    CompUnit* unit = value->object->unit;
    StackTracingCommand* c = add_command(info, SFT_CMD_LOCATION);
    c->fn = evaluate_vm_expression;
    // The command points at the expression's bytes and does not copy them, so they must live as
    // long as `info`.
    c->code = list->expr;
    c->code_size = static_cast<size_t>(list->expr_size);
    c->reg_id_scheme = unit->reg_id_scheme;
    c->addr_size = unit->desc.address_size;
}

// Appends the commands that turn the container's address in argument 0 into the member's, and for
// a bit field a piece that selects its bits. Raises if the location attribute is absent or has
// another form; location_of_object tells the absent case apart by ERR_SYM_NOT_FOUND.
void add_member_location_command(LocationInfo* info, DwarfObject* member) {
    ObjectPropertyValue pv;
    read_dwarf_object_property(sym_ctx, sym_frame, member, 0x38, &pv);
    switch (pv.form) {
    case 0x0b:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0d:
    case 0x0f:
        add_command(info, SFT_CMD_ARG)->num = 0;
        add_number(info, static_cast<int64_t>(get_numeric_property_value(&pv)));
        add_command(info, SFT_CMD_ADD);
        break;
    // The expression starts with the container's address on the stack and computes the member's
    // address itself, so no ADD follows.
    case 0x0a:
    case 0x03:
    case 0x04:
    case 0x09:
    case 0x17:
    case 0x18:
        add_command(info, SFT_CMD_ARG)->num = 0;
        add_dwarf_location_command(info, &pv);
        break;
    default: {
        char msg[64];
        std::snprintf(msg, sizeof(msg), "Invalid AT_data_member_location form 0x%04x", pv.form);
        str_exception(ERR_OTHER, msg);
    }
    }
    uint64_t bit_size = 0;
    // Without a bit size the member is an ordinary one and the address is the whole answer.
    if (!get_num_prop(member, 0x0d, &bit_size))
        return;
    StackTracingCommand* piece = add_command(info, SFT_CMD_PIECE);
    piece->bit_size = static_cast<uint32_t>(bit_size);
    uint64_t bit_offset = 0;
    if (!get_num_prop(member, 0x0c, &bit_offset))
        return;
    // The attribute counts from the most significant bit of the storage unit, which is what a
    // big-endian piece needs. For little-endian it is turned round below: a 3-bit field at offset
    // 24 of a 4-byte unit starts at bit 32 - 24 - 3 = 5.
    if (member->unit->file->big_endian) {
        piece->bit_offs = static_cast<uint32_t>(bit_offset);
        return;
    }
    uint64_t bytes = 0;
    // The storage unit's size comes from the member's own attribute or, failing that, from its
    // type. Without either the offset cannot be converted.
    if (!get_num_prop(member, 0x0b, &bytes)) {
        uint64_t bits = 0;
        if (member->type == nullptr || !get_object_size(nullptr, member->type, 0, &bytes, &bits))
            str_exception(ERR_INV_DWARF, "Unknown field size");
    }
    piece = info->value_cmds + info->value_cmds_cnt - 1;
    piece->bit_offs = static_cast<uint32_t>(8 * bytes - bit_offset - bit_size);
}

// Returns 1 with the path's commands appended, or 0 with the command count as it was. `type` must
// be the definition that owns the members, and errors in the data are raised, not returned.
int add_member_location(LocationInfo* info, DwarfObject* type, DwarfObject* member) {
    int steps = 0;
    const unsigned saved = info->value_cmds_cnt;
    if (search_member(info, type, member, &steps))
        return 1;
    info->value_cmds_cnt = saved;
    return 0;
}

// Gives the values that select a variant as inclusive ranges, a single value having x equal to y.
// A variant with neither attribute yields 0 with an empty list, which in DWARF denotes the default
// variant.
int read_discriminant_values(DwarfObject* variant, DiscriminantRange** values, unsigned* count) {
    *values = nullptr;
    *count = 0;
    uint64_t v = 0;
    if (get_num_prop(variant, 0x16, &v)) {
        auto* p = static_cast<DiscriminantRange*>(tmp_alloc_zero(sizeof(DiscriminantRange)));
        p->x = p->y = static_cast<int64_t>(v);
        *values = p;
        *count = 1;
        return 0;
    }
    // Just an absent single value leads on to the list; another failure is reported.
    if (errno != ERR_SYM_NOT_FOUND) {
        errno = set_errno(errno, "Cannot read discriminant value");
        return -1;
    }
    DiscriminantRange* list = nullptr;
    unsigned cnt = 0, max = 0;
    const int err = trap_run([&] {
        DwarfObject* part = get_dwarf_parent(variant);
        // The variant part's type decides how the numbers are read: the byte 0x7f is -1 for a
        // signed discriminant and 127 otherwise. Without a parent they count as unsigned.
        const bool is_signed = part != nullptr && elf_object_type_class(get_original_type(part)) == TYPE_CLASS_INTEGER;
        ObjectPropertyValue pv;
        read_dwarf_object_property(sym_ctx, sym_frame, variant, 0x3d, &pv);
        if (pv.addr == nullptr)
            str_exception(ERR_INV_DWARF, "Invalid discriminant list");
        const uint8_t* p = pv.addr;
        const uint8_t* end = pv.addr + pv.size;
        // Reads a LEB128 number, seven bits per byte with the low group first: 0x80 0x01 gives
        // 128. The end is checked before each byte, so a cut-off number raises instead of reading
        // past the block.
        auto leb = [&](bool sgn) -> int64_t {
            uint64_t r = 0;
            unsigned shift = 0;
            uint8_t b = 0;
            do {
                if (p >= end)
                    str_exception(ERR_INV_DWARF, "Invalid discriminant list");
                b = *p++;
                // Shifting a 64-bit value by 64 or more is undefined in C++, so the bits of
                // overlong numbers are dropped while their bytes are still consumed.
                if (shift < 64)
                    r |= uint64_t(b & 0x7f) << shift;
                shift += 7;
            } while ((b & 0x80) != 0);
            if (sgn && shift < 64 && (b & 0x40) != 0)
                r |= ~uint64_t(0) << shift;
            return static_cast<int64_t>(r);
        };
        while (p < end) {
            const uint8_t d = *p++;
            DiscriminantRange r{};
            // The leading byte tells how many numbers follow: one for 0, a low and a high bound
            // for 1. The length of another kind is unknown, so it cannot be skipped and raises.
            if (d == 0) {
                r.x = r.y = leb(is_signed);
            } else if (d == 1) {
                r.x = leb(is_signed);
                r.y = leb(is_signed);
            } else {
                str_exception(ERR_UNSUPPORTED, "Unsupported discriminant type");
            }
            if (cnt == max) {
                max = max == 0 ? 4 : max * 2;
                list = static_cast<DiscriminantRange*>(tmp_realloc(list, sizeof(DiscriminantRange) * max));
            }
            list[cnt++] = r;
        }
    });
    // The results are stored only after the whole block has been parsed, so on failure the caller
    // sees null and 0, not a partial list.
    if (err == ERR_SYM_NOT_FOUND)
        return 0;
    if (err != 0) {
        errno = set_errno(err, "Cannot read discriminant list");
        return -1;
    }
    *values = list;
    *count = cnt;
    return 0;
}

// Builds the location in temporary memory, going from the cases that need no debug data to those
// that do. `*res` is set at once and so is non-null even when -1 is returned; the return value
// must be checked before the content is used.
int elf_reader_get_location_info(Symbol* s, LocationInfo** res) {
    ElfReaderSymbol* sym = esym(s);
    auto* info = static_cast<LocationInfo*>(tmp_alloc_zero(sizeof(LocationInfo)));
    *res = info;
    // A known run-time address needs neither frame nor debug data, so it is answered before the
    // module state is touched.
    if (sym->address_valid) {
        add_number(info, static_cast<int64_t>(sym->address));
        return 0;
    }
    // A built-in constant: entry_index is its row in constant_pseudo_symbols, and its base type
    // gives the size.
    if (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr) {
        uint64_t n = 0;
        if (elf_reader_get_symbol_size(msym(sym->base), &n) < 0)
            return -1;
        // The value is an int64_t and the buffer holds 8 bytes, so a larger size would overrun
        // both. The row is checked before the table is indexed.
        if (n > 8 || sym->entry_index >= constant_pseudo_symbol_count())
            return fail(ERR_INV_DWARF, "Invalid object size");
        auto* buf = static_cast<uint8_t*>(tmp_alloc_zero(8));
        const int64_t value = constant_pseudo_symbols[sym->entry_index].value;
        std::memcpy(buf, &value, static_cast<size_t>(n));
        StackTracingCommand* piece = add_command(info, SFT_CMD_PIECE);
        piece->bit_size = static_cast<uint32_t>(n * 8);
        piece->value = buf;
        return 0;
    }
    if (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr)
        return fail(ERR_OTHER, "Wrong object kind");
    // Sets sym_ctx and sym_frame, which the helpers below read instead of taking them as
    // parameters, so it must come before both branches.
    if (get_sym_context(sym->owner, sym->frame, 0) < 0)
        return -1;
    if (sym->object == nullptr)
        return elf_record_location(sym, info);
    int rc = 0;
    // Two kinds of failure meet here: a raised error arrives as `err`, while a returned one is -1
    // in `rc` with errno already set.
    const int err = trap_run([&] { rc = location_of_object(sym, info); });
    if (err != 0)
        return fail(err, nullptr);
    return rc;
}
