// The ELF/DWARF symbol reader's layout of values: sizes of types and
// objects, array lengths and lower bounds, string lengths, numeric
// attributes that depend on a variable (dynamic bounds), the children of a
// symbol and its extra type properties.
#include <cerrno>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

ElfReaderSymbol* esym(Symbol* s) { return reinterpret_cast<ElfReaderSymbol*>(s); }
Symbol* msym(ElfReaderSymbol* s) { return reinterpret_cast<Symbol*>(s); }

// Reports failure in the errno style of the entry points below: the code goes to errno, with the
// text attached through set_errno when there is one, and the result is -1 so callers can return it
// directly.
int fail(int code, const char* msg) {
    errno = msg != nullptr ? set_errno(code, msg) : code;
    return -1;
}

// Bridges two error styles: the block may raise an exception, and the caller sees -1 with errno
// set instead. The block's own return value is not passed on, so blocks hand results out through
// captured variables.
template <class Block> int guarded(Block&& block) {
    const int err = trap_run(block);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// For these forms the attribute's value names another DWARF object rather than being the number
// itself, so get_variable_num_prop has to evaluate that object.
bool is_reference_form(uint16_t form) { return form == 2 || (form >= 0x10 && form <= 0x15); }

// Counts from zero and gives null when there are n children or fewer. The selector of an array
// symbol is used as n, so it picks the dimension at which the symbol starts.
DwarfObject* nth_child(DwarfObject* obj, uint32_t n) {
    DwarfObject* c = get_dwarf_children(obj);
    while (c != nullptr && n > 0) {
        c = c->sibling;
        n--;
    }
    return c;
}

// Builds the number from its most significant byte down, so little-endian input is read from the
// end: bytes 34 12 give 0x12, then 0x1234. The loop stops after eight bytes, hence n should not
// exceed 8. With n of 0 the result is 0.
uint64_t bytes_to_number(const uint8_t* p, size_t n, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && i < 8; i++) {
        const uint8_t b = big_endian ? p[i] : p[n - 1 - i];
        v = v << 8 | b;
    }
    return v;
}

// The record of a dynamic evaluation.
struct NumPropArgs {
    Context* ctx;
    int frame;
    uint16_t attr;
    // The variable whose type is being measured. It supplies the object address and may be null
    // when a type is examined by itself.
    DwarfObject* var;
    DwarfObject* obj;
    // Filled in for a reference form alone. The evaluation relative to a variable starts with it
    // empty and reads the attribute again.
    ObjectPropertyValue value;
    // Written as the last step of a callback, so it has meaning only when elf_save_symbols_state
    // reported success.
    uint64_t result;
};

// The address of the object an attribute of the variable's type is relative
// to: the pointer's value when the variable is reached through a pointer,
// else the variable's own address.
uint64_t object_address_of(DwarfObject* var) {
    ElfReaderSymbol* v = nullptr;
    object2symbol(nullptr, var, &v);
    // w walks down the chain of types while v stays on the variable, because the value or address
    // wanted at the end is that of the variable.
    ElfReaderSymbol* w = v;
    for (int steps = 0;; elf_check_chain_step(&steps)) {
        int tc = TYPE_CLASS_UNKNOWN;
        if (w->is_asm_function)
            tc = TYPE_CLASS_FUNCTION;
        else if (elf_reader_get_symbol_type_class(msym(w), &tc) < 0)
            exception(errno);
        // Modifiers or type names may lie between the variable and its pointer type, which is why
        // the class is tested at each step, yet the pointer's value is read from v.
        if (tc == TYPE_CLASS_POINTER) {
            void* value = nullptr;
            uint64_t size = 0;
            int big_endian = 0;
            if (get_symbol_value(msym(v), &value, &size, &big_endian) < 0)
                exception(errno);
            return bytes_to_number(static_cast<const uint8_t*>(value), size, big_endian != 0);
        }
        Symbol* next = nullptr;
        // A chain that simply ends (no type, a label, an assembly function)
        // stops with the variable's address, as a type of its own does.
        if (w->is_asm_function || elf_reader_get_symbol_type(msym(w), &next) < 0 || next == nullptr ||
            next == msym(w) || (esym(next)->object != nullptr && esym(next)->object == w->object))
            break;
        w = esym(next);
        // A type with neither a DWARF object nor a base has nothing further to follow, so the
        // variable's own address is used.
        if (w->object == nullptr && w->symbol_class == SYM_CLASS_TYPE && w->base == nullptr)
            break;
        if (elf_set_symbol_state(w) < 0)
            exception(errno);
    }
    uint64_t addr = 0;
    if (get_symbol_address(msym(v), &addr) < 0)
        exception(errno);
    return addr;
}

void evaluate_variable_num_prop(void* arg) {
    auto* r = static_cast<NumPropArgs*>(arg);
    sym_ctx = r->ctx;
    sym_frame = r->frame;
    uint64_t addr = object_address_of(r->var);
    // object_address_of sets the state of the symbols it visits, which can leave the shared
    // context and frame pointing elsewhere. They are set again so that the attribute is evaluated
    // in the requested frame.
    sym_ctx = r->ctx;
    sym_frame = r->frame;
    ObjectPropertyValue pv;
    // The address is passed as the one argument of the expression, which is what the first attempt
    // in get_variable_num_prop lacked.
    read_and_evaluate_dwarf_object_property_with_args(r->ctx, r->frame, r->obj, r->attr, &addr, 1, &pv);
    r->result = get_numeric_property_value(&pv);
}

// Handles a bound stored in another object, such as a hidden variable holding an array's length.
// It finds that object, evaluates its location, then reads the bytes found there as a number.
void evaluate_reference_num_prop(void* arg) {
    auto* r = static_cast<NumPropArgs*>(arg);
    sym_ctx = r->ctx;
    sym_frame = r->frame;
    // The value is an offset within a section. The section recorded with the value takes
    // precedence, and the unit's own section serves when none was recorded.
    ElfSection* section = r->value.section != nullptr ? r->value.section : r->obj->unit->desc.section;
    DwarfObject* ref = find_object(section, r->value.value);
    if (ref == nullptr)
        exception(ERR_INV_DWARF);
    ElfReaderSymbol* x = nullptr;
    object2symbol(r->var, ref, &x);
    LocationInfo* loc = nullptr;
    if (elf_reader_get_location_info(msym(x), &loc) < 0)
        exception(errno);
    // The single argument that can be supplied here is the address of the containing object, so an
    // expression wanting more cannot be evaluated.
    if (loc->args_cnt > 1)
        str_exception(ERR_OTHER, "Invalid location expression");
    uint64_t addr = 0;
    if (loc->args_cnt == 1) {
        if (r->var == nullptr)
            exception(ERR_INV_CONT_OBJ);
        addr = object_address_of(r->var);
    }
    StackFrame* frame = nullptr;
    // Without a frame the pointer stays null, which leaves the evaluation to expressions that need
    // no registers of a frame.
    if (r->frame != STACK_NO_FRAME && get_frame_info(r->ctx, r->frame, &frame) < 0)
        exception(errno);
    LocationExpressionState* st =
        evaluate_location_expression(r->ctx, frame, loc->value_cmds, loc->value_cmds_cnt, &addr, 1);
    void* bytes = nullptr;
    size_t size = 0;
    // A location made of pieces is gathered into one buffer. Otherwise the expression must leave
    // exactly one stack entry, taken as the memory address of the value.
    if (st->pieces_cnt > 0) {
        if (!symbol_pieces_size_is_valid(st))
            str_exception(ERR_INV_DWARF, "Invalid object size");
        read_location_pieces(r->ctx, frame, st->pieces, st->pieces_cnt, loc->big_endian, &bytes, &size);
    } else {
        if (st->stk_pos != 1)
            str_exception(ERR_OTHER, "Invalid location expression");
        uint64_t sz = 0;
        if (elf_reader_get_symbol_size(msym(x), &sz) < 0)
            exception(errno);
        // The result is a 64-bit number, so an object of more than eight bytes cannot be a bound.
        // The check also comes before the size is used for the allocation and the read.
        if (sz > 8)
            str_exception(ERR_INV_DWARF, "Invalid object size");
        size = static_cast<size_t>(sz);
        bytes = tmp_alloc_zero(size + 1);
        if (context_read_mem(r->ctx, st->stk[0], bytes, size) < 0)
            exception(errno);
    }
    r->result = bytes_to_number(static_cast<const uint8_t*>(bytes), size, loc->big_endian != 0);
}

// The lower bound an array has when its debug information gives none: 1 for the listed DWARF
// language codes, 0 for the others and for a missing unit.
int default_lower_bound(const CompUnit* unit) {
    if (unit == nullptr)
        return 0;
    switch (unit->language) {
    case 0x0003:
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0008:
    case 0x0009:
    case 0x000a:
    case 0x000d:
    case 0x000e:
    case 0x000f:
        return 1;
    default:
        return 0;
    }
}

// Raises the error of a numeric attribute unless it is simply absent.
bool num_prop_or_absent(DwarfObject* var, DwarfObject* obj, uint16_t attr, uint64_t* value) {
    if (get_variable_num_prop(var, obj, attr, value))
        return true;
    // Absence is an ordinary answer that lets the caller try another attribute, whereas a failed
    // evaluation must not be mistaken for it and is raised.
    if (errno != ERR_SYM_NOT_FOUND)
        exception(errno);
    return false;
}

} // namespace

// Returns 1 with the value, or 0 with errno set and the output untouched; ERR_SYM_NOT_FOUND means
// the attribute is absent. It first evaluates without an object address, then follows a reference
// if that is what it got, or retries relative to var if an address was needed. The current sym_ctx
// and sym_frame select where to evaluate, so callers set the symbol state beforehand.
int get_variable_num_prop(DwarfObject* var, DwarfObject* obj, uint16_t attr, uint64_t* value) {
    ObjectPropertyValue pv;
    uint64_t v = 0;
    bool reference = false;
    bool found = false;
    int err = trap_run([&] {
        found = find_and_evaluate_dwarf_object_property_with_args(sym_ctx, sym_frame, obj, attr, nullptr, 0, &pv);
        if (!found)
            return;
        // The reference is noted here and followed after the trap ends, since following it changes
        // the shared symbol state and has to run under elf_save_symbols_state.
        if (is_reference_form(pv.form))
            reference = true;
        else
            v = get_numeric_property_value(&pv);
    });
    if (err == 0 && !found) {
        errno = ERR_SYM_NOT_FOUND;
        return 0;
    }
    if (err == 0 && reference) {
        NumPropArgs r{sym_ctx, sym_frame, attr, var, obj, pv, 0};
        if (elf_save_symbols_state(evaluate_reference_num_prop, &r) < 0)
            return 0;
        *value = r.result;
        return 1;
    }
    if (err != 0) {
        // ERR_INV_CONT_OBJ is taken to mean that the expression wants the address of its
        // containing object. A variable can supply one, so this error alone earns a second
        // attempt; the others are reported as they are.
        if (var == nullptr || get_error_code(err) != ERR_INV_CONT_OBJ) {
            errno = err;
            return 0;
        }
        NumPropArgs r{sym_ctx, sym_frame, attr, var, obj, {}, 0};
        if (elf_save_symbols_state(evaluate_variable_num_prop, &r) < 0)
            return 0;
        *value = r.result;
        return 1;
    }
    *value = v;
    return 1;
}

// Prefers an explicit count, then the bounds, then the number of enumerators when the index is an
// enumeration. Bounds are inclusive: 2 to 5 gives 5 - 2 + 1 = 4. Unsigned wraparound makes an
// upper bound of -1 with lower bound 0 a length of 0.
uint64_t get_array_index_length(DwarfObject* var, DwarfObject* index) {
    uint64_t count = 0;
    if (num_prop_or_absent(var, index, 0x37, &count))
        return count;
    uint64_t upper = 0;
    if (!get_variable_num_prop(var, index, 0x2f, &upper)) {
        if (errno != ERR_SYM_NOT_FOUND)
            exception(set_errno(errno, "Cannot get array upper bound"));
        // An index with neither count nor upper bound, as in an array declared without a size, has
        // length 0.
        if (index->tag != 0x04)
            return 0;
        uint64_t n = 0;
        for (DwarfObject* c = get_dwarf_children(index); c != nullptr; c = c->sibling) n++;
        return n;
    }
    uint64_t lower = 0;
    if (num_prop_or_absent(var, index, 0x22, &lower))
        return upper - lower + 1;
    // With no lower bound recorded, an upper bound of 9 means ten elements when the language
    // counts from 0 and nine when it counts from 1.
    return default_lower_bound(index->unit) == 0 ? upper + 1 : upper;
}

// The length may be held in pieces, in bytes already at hand, at a memory address or directly in
// the attribute. Whichever applies is brought into at most eight bytes and converted once at the
// end. A string without a length attribute falls back on its fixed size. Other errors are raised.
uint64_t read_string_length(DwarfObject* str) {
    uint64_t len = 0;
    const int err = trap_run([&] {
        ObjectPropertyValue pv;
        read_and_evaluate_dwarf_object_property_with_args(sym_ctx, sym_frame, str, 0x19, nullptr, 0, &pv);
        const uint8_t* bytes = nullptr;
        size_t size = 0;
        bool big_endian = pv.big_endian != 0;
        uint8_t buf[8] = {};
        uint64_t bit_size = 0;
        if (pv.pieces != nullptr && pv.piece_cnt > 0) {
            StackFrame* frame = nullptr;
            if (pv.frame != STACK_NO_FRAME && get_frame_info(pv.context, pv.frame, &frame) < 0)
                exception(errno);
            uint64_t total = 0;
            // A piece measured in bits takes whole bytes, so 12 bits count as (12 + 7) / 8 = 2.
            // The total is checked before the pieces are read.
            for (uint32_t i = 0; i < pv.piece_cnt; i++)
                total += pv.pieces[i].bit_size != 0 ? (pv.pieces[i].bit_size + 7) / 8 : pv.pieces[i].size;
            if (total > 8)
                str_exception(ERR_INV_DWARF, "Invalid object size");
            void* v = nullptr;
            read_location_pieces(pv.context, frame, pv.pieces, pv.piece_cnt, pv.big_endian, &v, &size);
            bytes = static_cast<const uint8_t*>(v);
        } else if (pv.addr != nullptr) {
            if (pv.size > 8)
                str_exception(ERR_INV_DWARF, "Invalid object size");
            bytes = pv.addr;
            size = static_cast<size_t>(pv.size);
        } else {
            uint64_t z = 0;
            // Here the size of the length field itself is needed, not that of the string. It comes
            // from the object holding the length, else from the string's size attribute, else it
            // is the unit's address size.
            if (pv.object != nullptr && pv.object != str) {
                uint64_t bits = 0;
                if (!get_object_size(nullptr, pv.object, 0, &z, &bits))
                    str_exception(ERR_INV_DWARF, "Unknown object size");
                bit_size = bits;
            } else if (!get_num_prop(str, 0x0b, &z)) {
                z = str->unit->desc.address_size;
            }
            if (z > 8)
                str_exception(ERR_INV_DWARF, "Invalid object size");
            size = static_cast<size_t>(z);
            const uint16_t f = pv.form;
            // An address a location expression computed (form 255 once
            // evaluated): the length is there.
            if (f == 0 || f == 0x03 || f == 0x04 || f == 0x09 || f == 0x0a || f == 0x17 || f == 0x18 || f == 255) {
                if (context_read_mem(sym_ctx, pv.value, buf, size) < 0)
                    exception(errno);
            } else {
                // The value is the length itself. It is laid out with its low byte first, whatever
                // the target's byte order, and so big_endian is cleared to make the conversion
                // below read it back unchanged.
                for (size_t i = 0; i < size; i++) buf[i] = static_cast<uint8_t>(pv.value >> (8 * i));
                big_endian = false;
            }
            // A length field may end inside a byte. With bit_size 12, buf[1] is masked with 0x0f,
            // which drops the four bits that are not part of the field.
            if (bit_size % 8 != 0 && bit_size / 8 < size)
                buf[bit_size / 8] &= static_cast<uint8_t>((1u << (bit_size % 8)) - 1);
            bytes = buf;
        }
        if (size > 8)
            str_exception(ERR_INV_DWARF, "Invalid object size");
        len = bytes_to_number(bytes, size, big_endian);
    });
    if (err == 0)
        return len;
    // Only a missing attribute allows the fixed size to stand in for the length. After a failed
    // read, that size could be wrong without notice.
    if (err != ERR_SYM_NOT_FOUND)
        exception(err);
    if (!get_num_prop(str, 0x0b, &len))
        str_exception(ERR_INV_DWARF, "Unknown length of a string type");
    return len;
}

// Returns 1 when the size is known and 0 when the object has none; evaluation errors are raised.
// bit_size is written just where a size in bits is known, so callers set it to 0 first. skip
// leaves out that many leading array dimensions: for int a[3][4], a skip of 1 gives 4 * 4 = 16
// bytes.
int get_object_size(DwarfObject* var, DwarfObject* obj, uint32_t skip, uint64_t* byte_size, uint64_t* bit_size) {
    DwarfObject* t = find_definition(obj);
    if (t->tag == 0x12) {
        *byte_size = read_string_length(t);
        return 1;
    }
    uint64_t n = 0;
    // A size attribute describes the whole object, so it cannot answer for an array with some
    // dimensions skipped; that case goes on to be computed.
    if (skip == 0) {
        if (num_prop_or_absent(var, t, 0x0b, &n)) {
            *byte_size = n;
            return 1;
        }
        if (num_prop_or_absent(var, t, 0x0d, &n)) {
            *bit_size = n;
            *byte_size = (n + 7) / 8;
            return 1;
        }
    }
    switch (t->tag) {
    case 0x01: {
        // Starting from 1 makes the result the size of a single element once every dimension has
        // been skipped. A dimension of unknown length counts as 0 and makes the whole size 0.
        uint64_t cnt = 1;
        DwarfObject* c = nth_child(t, skip);
        for (; c != nullptr; c = c->sibling) cnt *= get_array_index_length(var, c);
        uint64_t stride = 0;
        // An explicit stride, in bits, overrides the size of the element type. Ten elements with a
        // stride of 3 take 30 bits, rounded up to 4 bytes.
        if (get_num_prop(t, 0x2e, &stride)) {
            *bit_size = cnt * stride;
            *byte_size = (cnt * stride + 7) / 8;
            return 1;
        }
        if (t->type == nullptr)
            return 0;
        uint64_t e = 0, eb = 0;
        if (!get_object_size(var, t->type, 0, &e, &eb))
            return 0;
        *byte_size = cnt * e;
        // The byte size is already rounded for each element while the bit size is exact: three
        // 12-bit elements give 6 bytes and 36 bits.
        if (eb != 0)
            *bit_size = cnt * eb;
        return 1;
    }
    case 0x05:
    case 0x07:
    case 0x0c:
    case 0x0d:
    case 0x16:
    case 0x18:
    case 0x1c:
    case 0x21:
    case 0x26:
    case 0x27:
    case 0x28:
    case 0x2f:
    case 0x34:
    case 0x35:
    case 0x37:
    case 0x40: {
        if (t->type == nullptr)
            return 0;
        // Counts the nested steps from an object to its type on this thread, so that a type chain
        // that loops back on itself ends in an error instead of exhausting the stack.
        static thread_local int depth = 0;
        if (depth >= kElfMaxChainSteps)
            exception(ERR_INV_DWARF);
        depth++;
        int rc = 0;
        // The trap is needed so that depth is decremented when the nested call raises an error.
        // Without it the count would stay too high and later lookups on this thread would fail.
        const int err = trap_run([&] { rc = get_object_size(var, t->type, 0, byte_size, bit_size); });
        depth--;
        if (err != 0)
            exception(err);
        return rc;
    }
    case 0x06:
    case 0x0b:
    case 0x11:
    case 0x14:
    case 0x1d:
    case 0x1e:
    case 0x22:
    case 0x25:
    case 0x2e:
    case 0x32:
    case 0x3c:
        // Code has a size only when it is one contiguous block. With a list of ranges, the
        // distance between the two addresses could include code of other functions.
        if ((t->flags & OBJ_LOW_PC) != 0 && (t->flags & OBJ_RANGES) == 0 && t->high_pc >= t->low_pc) {
            *byte_size = t->high_pc - t->low_pc;
            return 1;
        }
        return 0;
    case 0x13: {
        DwarfObject* ref = get_object_ref_prop(t, 0x2302);
        // An object that refers to itself would recurse here without end, as this path does not
        // pass through the depth count.
        if (ref == nullptr || ref == t)
            return 0;
        return get_object_size(var, ref, 0, byte_size, bit_size);
    }
    default:
        return 0;
    }
}

// Answers for synthetic symbols first, as they have no DWARF object to ask, then from the debug
// information, and last from the ELF symbol table.
int elf_reader_get_symbol_size(Symbol* s, uint64_t* size) {
    ElfReaderSymbol* sym = esym(s);
    if (sym->is_asm_function) {
        *size = sym->asm_size;
        return 0;
    }
    // A constant such as those made for a boolean type in elf_reader_get_symbol_children has the
    // size of its base type.
    if (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr)
        return elf_reader_get_symbol_size(msym(sym->base), size);
    if (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr) {
        if (sym->base == nullptr) {
            *size = sym->pseudo_size;
            return 0;
        }
        // A synthetic array type: ten elements of a 4-byte base take 40 bytes.
        if (sym->length != 0) {
            uint64_t e = 0;
            if (elf_reader_get_symbol_size(msym(sym->base), &e) < 0)
                return -1;
            *size = e * sym->length;
            return 0;
        }
        // With length 0 the synthetic type is as large as an address. The first DWARF object down
        // the chain tells the address size of its unit; failing that, the owner's word size is
        // used, or 8 without an owner. The step limit ends a circular chain.
        int steps = 0;
        for (ElfReaderSymbol* b = sym->base; b != nullptr; b = b->base) {
            if (++steps > kElfMaxChainSteps)
                return fail(ERR_INV_DWARF, nullptr);
            if (b->object != nullptr) {
                *size = b->object->unit->desc.address_size;
                return 0;
            }
        }
        *size = sym->owner != nullptr ? context_word_size(sym->owner) : 8;
        return 0;
    }
    // This has to precede the size lookup, because dynamic bounds and string lengths are evaluated
    // in the context and frame that it sets.
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    *size = 0;
    if (sym->object != nullptr) {
        DwarfObject* obj = sym->object;
        uint64_t bytes = 0, bits = 0;
        int found = 0;
        if (guarded([&] { found = get_object_size(sym->var_object, obj, sym->selector, &bytes, &bits); }) < 0)
            return -1;
        if (found) {
            *size = bytes;
            return 0;
        }
        if (sym->symbol_class == SYM_CLASS_REFERENCE && (obj->flags & OBJ_LOCATION) != 0) {
            uint64_t total = 0;
            bool have = false;
            // The result of the trap is dropped on purpose of flow: an unreadable location leaves
            // have false, and the lookup goes on to the symbol table.
            trap_run([&] {
                ObjectPropertyValue pv;
                read_and_evaluate_dwarf_object_property_with_args(sym_ctx, sym_frame, obj, 0x02, nullptr, 0, &pv);
                if (pv.pieces == nullptr || pv.piece_cnt == 0)
                    return;
                for (uint32_t i = 0; i < pv.piece_cnt; i++)
                    total += pv.pieces[i].bit_size != 0 ? (pv.pieces[i].bit_size + 7) / 8 : pv.pieces[i].size;
                have = true;
            });
            if (have) {
                *size = total;
                return 0;
            }
        }
        // A variable the compiler described without size (an assembler
        // symbol, a declaration of storage defined elsewhere) takes the size
        // of its ELF symbol-table entry.
        Symbol* elf = nullptr;
        if (sym->symbol_class == SYM_CLASS_REFERENCE && map_to_sym_table(obj, &elf))
            return elf_reader_get_symbol_size(elf, size);
        return fail(ERR_INV_DWARF, "Object has no size attribute");
    }
    if (sym->sym_section == nullptr)
        return fail(ERR_OTHER, "Debug info not available");
    // For a symbol without a DWARF object, a nonzero selector is the size itself and takes the
    // place of the table entry's.
    if (sym->selector != 0) {
        *size = sym->selector;
        return 0;
    }
    ElfSymbolInfo info;
    if (guarded([&] { unpack_elf_symbol_info(sym->sym_section, sym->entry_index, &info); }) < 0)
        return -1;
    ElfFile* file = sym->sym_section->file;
    if (file->machine == 21 && (file->flags & 2) == 0 && (info.type == 0 || info.type == 2) && info.name != nullptr &&
        info.section != nullptr && file->opd_section != 0 && info.section->index == file->opd_section) {
        // A function descriptor of the PowerPC64 ELF v1 ABI: the function's
        // code is sized by its dot symbol, where the file has one.
        ElfReaderSymbol* saved = find_symbol_list;
        ElfReaderSymbol* code = nullptr;
        find_symbol_list = nullptr;
        const std::string dot = std::string(".") + info.name;
        const int err = trap_run([&] { elf_find_in_sym_table(file, dot.c_str(), true); });
        code = find_symbol_list;
        find_symbol_list = saved;
        if (err != 0)
            return fail(err, nullptr);
        // For a descriptor named foo this is the size of .foo. When there is no such symbol, the
        // size in the descriptor's own entry is used.
        if (code != nullptr)
            return elf_reader_get_symbol_size(msym(code), size);
    }
    return guarded([&] {
        switch (info.type) {
        case 0:
        case 1:
        case 2:
            *size = info.size;
            break;
        case 10:
            str_exception(ERR_OTHER, "Size not available: indirect symbol");
        default:
            *size = sym->sym_section->file->elf64 ? 8 : 4;
            break;
        }
    });
}

namespace {

// The class checks the length and the lower bound share: 1 when the answer
// is given already, 0 to go on with the object, -1 on failure.
int bound_kind_checks(ElfReaderSymbol* sym, bool lower, uint64_t* out) {
    if (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr) {
        // A synthetic type built on another type: length 0 marks a pointer, which is treated as an
        // array of one element, and the lower bound is 0 in both cases.
        if (sym->base != nullptr && sym->base->symbol_class == SYM_CLASS_TYPE) {
            *out = lower ? 0 : (sym->length == 0 ? 1 : sym->length);
            return 1;
        }
        return fail(ERR_OTHER, "Wrong object kind");
    }
    if (sym->symbol_class == SYM_CLASS_FUNCTION ||
        (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr))
        return fail(ERR_OTHER, "Wrong object kind");
    // The symbol state is set here for both callers, whose bounds may depend on the current
    // context and frame.
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    return 0;
}

} // namespace

int elf_reader_get_symbol_length(Symbol* s, uint64_t* length) {
    ElfReaderSymbol* sym = esym(s);
    const int rc = bound_kind_checks(sym, false, length);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    DwarfObject* t = nullptr;
    if (guarded([&] { t = get_original_type(sym->object); }) < 0)
        return -1;
    if (t == nullptr)
        return fail(ERR_OTHER, "Debug info not available");
    if (t->tag == 0x01) {
        // The length is that of the first dimension not yet selected. For int a[3][4], selector 0
        // gives 3 and selector 1 gives 4.
        DwarfObject* c = nth_child(t, sym->selector);
        if (c == nullptr)
            return fail(ERR_OTHER, "Wrong object kind");
        return guarded([&] { *length = get_array_index_length(sym->var_object, c); });
    }
    if (t->tag != 0x12)
        return fail(ERR_OTHER, "Wrong object kind");
    return guarded([&] { *length = read_string_length(t); });
}

int elf_reader_get_symbol_lower_bound(Symbol* s, int64_t* value) {
    ElfReaderSymbol* sym = esym(s);
    uint64_t v = 0;
    const int rc = bound_kind_checks(sym, true, &v);
    if (rc < 0)
        return -1;
    if (rc > 0) {
        *value = static_cast<int64_t>(v);
        return 0;
    }
    DwarfObject* t = nullptr;
    if (guarded([&] { t = get_original_type(sym->object); }) < 0)
        return -1;
    if (t == nullptr)
        return fail(ERR_OTHER, "Debug info not available");
    // Strings are indexed from 0 here whatever the language, unlike arrays, which follow the
    // language default.
    if (t->tag == 0x12) {
        *value = 0;
        return 0;
    }
    if (t->tag != 0x01)
        return fail(ERR_OTHER, "Wrong object kind");
    DwarfObject* c = nth_child(t, sym->selector);
    if (c == nullptr)
        return fail(ERR_OTHER, "Wrong object kind");
    // Bounds travel as unsigned numbers, and the cast restores the sign, so an array may start at
    // a negative index such as -2.
    if (get_variable_num_prop(sym->var_object, c, 0x22, &v)) {
        *value = static_cast<int64_t>(v);
        return 0;
    }
    // The language default applies just when no lower bound was recorded. A failed evaluation is
    // returned with the errno already set.
    if (errno != ERR_SYM_NOT_FOUND)
        return -1;
    *value = default_lower_bound(t->unit);
    return 0;
}

namespace {

// A children array grown 16 entries at a time.
struct ChildList {
    Symbol** buf = nullptr;
    int cnt = 0;
    int max = 0;
    void add(ElfReaderSymbol* s) {
        // Both counters start at 0, so the first add allocates 16 entries and the 17th grows the
        // array to 32. The buffer is temporary memory, and an empty list keeps it null.
        if (cnt == max) {
            max += 16;
            buf = static_cast<Symbol**>(tmp_realloc(buf, sizeof(Symbol*) * static_cast<size_t>(max)));
        }
        buf[cnt++] = msym(s);
    }
};

void object_children(ElfReaderSymbol* sym, DwarfObject* obj, ChildList* out) {
    // Parent and children are both taken through find_definition, so that a mere declaration is
    // replaced by the object holding the details.
    for (DwarfObject* c = get_dwarf_children(find_definition(obj)); c != nullptr; c = c->sibling) {
        ElfReaderSymbol* r = nullptr;
        object2symbol(sym->var_object, find_definition(c), &r);
        out->add(r);
    }
}

} // namespace

// A synthetic function type yields the types of its parameters, a boolean type its constants, and
// other objects the DWARF children of their type. Having no children is a success with a null
// array and a count of 0. The outputs are filled after the whole list is built, so a failure does
// not expose part of it.
int elf_reader_get_symbol_children(Symbol* s, Symbol*** children, int* count) {
    ElfReaderSymbol* sym = esym(s);
    *children = nullptr;
    *count = 0;
    ChildList list;
    if (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr) {
        ElfReaderSymbol* func = sym->base;
        // Synthetic pointers and arrays end here without children, since only a function as base
        // has parameters to list.
        if (func == nullptr || func->symbol_class != SYM_CLASS_FUNCTION)
            return 0;
        if (func->object == nullptr)
            return fail(ERR_SYM_NOT_FOUND, nullptr);
        if (get_sym_context(func->owner, func->frame, 0) < 0)
            return -1;
        const int rc = guarded([&] {
            for (DwarfObject* c = get_dwarf_children(func->object); c != nullptr; c = c->sibling) {
                if (c->tag != 0x05 && c->tag != 0x18)
                    continue;
                ElfReaderSymbol* p = nullptr;
                object2symbol(sym->var_object, c, &p);
                Symbol* type = nullptr;
                if (elf_reader_get_symbol_type(msym(p), &type) < 0)
                    exception(errno);
                if (type == nullptr) {
                    // An ordinary parameter must have a type. The other accepted tag may lack one,
                    // and a synthetic type based on the parameter's symbol then keeps its place in
                    // the list.
                    if (c->tag == 0x05)
                        str_exception(ERR_INV_DWARF, "Invalid function arguments info");
                    ElfReaderSymbol* t = elf_alloc_symbol();
                    t->symbol_class = SYM_CLASS_TYPE;
                    t->owner = sym->owner;
                    t->frame = STACK_NO_FRAME;
                    t->base = p;
                    type = msym(t);
                }
                list.add(esym(type));
            }
        });
        if (rc < 0)
            return -1;
        *children = list.buf;
        *count = list.cnt;
        return 0;
    }
    if (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr)
        return 0;
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    if (sym->object == nullptr)
        return 0;
    const int rc = guarded([&] {
        DwarfObject* obj = sym->object;
        // These objects hold their children directly. Others are first resolved to their type,
        // which is how a variable of a structure type lists the fields.
        if (obj->tag == 0x33 || obj->tag == 0x11 || obj->tag == 0x19) {
            object_children(sym, obj, &list);
            return;
        }
        obj = get_original_type(obj);
        if (obj == nullptr)
            return;
        if (obj->tag == 0x24 || obj->tag == TAG_fund_type) {
            uint64_t enc = 0;
            const bool boolean =
                obj->tag == 0x24 ? get_num_prop(obj, 0x3e, &enc) && enc == ATE_boolean : obj->fund_type == FT_boolean;
            if (!boolean)
                return;
            ElfReaderSymbol* base = nullptr;
            object2symbol(sym->var_object, obj, &base);
            // The table of pseudo constants is searched for rows of type bool, and the search
            // stops after two.
            for (uint32_t row = 0; row < constant_pseudo_symbol_count() && list.cnt < 2; row++) {
                if (std::strcmp(constant_pseudo_symbols[row].type, "bool") != 0)
                    continue;
                ElfReaderSymbol* c = elf_alloc_symbol();
                c->symbol_class = SYM_CLASS_VALUE;
                c->entry_index = row;
                // The base ties the constant to this particular boolean type, from which
                // elf_reader_get_symbol_size takes its size. The entry index identifies its row in
                // the table.
                c->base = base;
                c->owner = sym_ctx;
                c->frame = STACK_NO_FRAME;
                list.add(c);
            }
            return;
        }
        object_children(sym, obj, &list);
    });
    if (rc < 0)
        return -1;
    *children = list.buf;
    *count = list.cnt;
    return 0;
}

// The properties are cleared first, so a zero also stands for one that does not apply, and
// returning early with success is valid.
int elf_reader_get_symbol_props(Symbol* s, SymbolProperties* props) {
    ElfReaderSymbol* sym = esym(s);
    std::memset(props, 0, sizeof(*props));
    if (sym->base != nullptr || (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr))
        return 0;
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    DwarfObject* obj = sym->object;
    uint64_t v = 0;
    if (obj != nullptr && obj->tag == 0x24) {
        if (get_num_prop(obj, 0x5b, &v))
            props->binary_scale = static_cast<int32_t>(v);
        if (get_num_prop(obj, 0x5c, &v))
            props->decimal_scale = static_cast<int32_t>(v);
    }
    if (obj != nullptr && obj->tag == 0x01 && get_num_prop(obj, 0x2e, &v))
        props->bit_stride = static_cast<uint32_t>(v);
    // Functions of the PowerPC64 ELF v2 ABI may have a local entry point
    // past their global one; st_other tells how far.
    ElfFile* file = sym->sym_section != nullptr ? sym->sym_section->file : obj != nullptr ? obj->unit->file : nullptr;
    if (file == nullptr || file->machine != 21 || (file->flags & 3) != 2)
        return 0;
    // The offset lives in the ELF symbol table, so a symbol known from debug information must
    // first be matched to its entry. Without a match the offset stays 0.
    const ElfReaderSymbol* entry = sym;
    if (sym->sym_section == nullptr) {
        Symbol* elf = nullptr;
        if (obj == nullptr || !map_to_sym_table(obj, &elf))
            return 0;
        entry = esym(elf);
    }
    if (entry->sym_section == nullptr || entry->selector != 0)
        return 0;
    ElfSymbolInfo info;
    if (guarded([&] { unpack_elf_symbol_info(entry->sym_section, entry->entry_index, &info); }) < 0)
        return -1;
    // The top three bits of st_other hold a power of two in bytes. For 0x60 the shift is 3 and the
    // offset 8. Shifts of 0 and 1 give 1 and 2, which the mask turns into 0, meaning that both
    // entry points coincide.
    const unsigned shift = static_cast<unsigned>(info.other >> 5) & 7;
    props->local_entry_offset = static_cast<uint32_t>((1u << shift) & ~3u);
    return 0;
}
