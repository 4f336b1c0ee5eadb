// The rewriting of DWARF location expressions into self-contained code for
// the location-expression machine: run-time addresses, frame bases, calls,
// implicit pointers, thread-local storage, typed operations, parameter
// references and location lists are resolved for one context and frame.
// Statics of a rewriting are saved and restored around it, so a rewriting
// may run inside another.
// One file: every operation's rewriting works on those statics (input cursor,
// output buffer, jump records), and they stay private to it.

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_reloc.h"
#include "services/stacktrace.h"

namespace {

// A size change or a jump of one copied operation.
struct FixUp {
    uint8_t op;
    int32_t size_change; // output bytes minus input bytes
    // 0 in records that only note a size change; fix_jumps passes over those as jumps but counts
    // their size_change.
    int16_t offset;      // jump offset (jumps only)
    // Both positions are those of the opcode byte, one in the input expression and one in the
    // output buffer.
    uint64_t in_pos;
    uint64_t out_pos;
};

// Rewritings, calls and implicit pointers inside each other; a reference
// cycle in the debug information must end.
constexpr unsigned kMaxDepth = 32;

// Output in temporary memory, buf_pos bytes used of buf_max. Growth may move it, so places to be
// patched later are remembered as offsets, not pointers.
uint8_t* buf;
size_t buf_pos;
size_t buf_max;
// The expression being read and the position of its next unread byte. add_expression swaps both
// for a nested expression and puts them back, while the output buffer goes on being filled.
DwarfExpressionEntry* expr;
uint64_t expr_pos;
Context* expr_ctx;
int expr_frame;
int expr_big_endian;
// Run-time code range for which the output holds so far. Size 0 means no limit yet;
// add_expression_list narrows it as it picks entries.
uint64_t expr_code_addr;
uint64_t expr_code_size;
// Points to the record vector local to the running add_expression, so each expression corrects
// only its own jumps.
std::vector<FixUp>* jumps;
// Not among the statics that dwarf_transform_expression saves, so a rewriting started inside
// another goes on counting from the outer one's level.
unsigned depth;

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }
[[noreturn]] void raise_errno() {
    int err = errno;
    exception(err != 0 ? err : ERR_OTHER);
}

// One guard is one level, and a call operation takes three: its own, the list's and the
// expression's. With two levels for the outermost list and expression, ten calls inside each other
// reach 32 and the eleventh raises. The raise comes before the increment, so a refused level is
// not counted.
struct DepthGuard {
    DepthGuard() {
        if (depth >= kMaxDepth)
            dwarf_error("Location expression nested too deeply");
        depth++;
    }
    ~DepthGuard() { depth--; }
};

// Doubling keeps the number of reallocations small; a full buffer of 8 bytes becomes 16.
void add(uint8_t b) {
    if (buf_pos >= buf_max) {
        size_t n = buf_max == 0 ? 1 : buf_max * 2;
        buf = static_cast<uint8_t*>(tmp_realloc(buf, n));
        buf_max = n;
    }
    buf[buf_pos++] = b;
}

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 gives 0xac 0x02.
// The do loop makes 0 one byte, not none.
void add_uleb128(uint64_t v) {
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        if (v != 0)
            b |= 0x80;
        add(b);
    } while (v != 0);
}

void add_sleb128(int64_t v) {
    for (;;) {
        uint8_t b = v & 0x7f;
        v >>= 7;
        // Stops only when bit 6 of the last byte agrees with the sign, because the reader extends
        // from that bit. So 64 needs two bytes, 0xc0 0x00, while -2 fits in one, 0x7e.
        bool done = (v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0);
        if (!done)
            b |= 0x80;
        add(b);
        if (done)
            return;
    }
}

// Overwrites two bytes already in the output, in the byte order of the debug information, as in_n
// reads them: 0x0102 is stored as 02 01 for little endian.
void put_u2(size_t pos, uint16_t v) {
    buf[pos + (expr_big_endian ? 1 : 0)] = static_cast<uint8_t>(v);
    buf[pos + (expr_big_endian ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
}

// Input.
void need_input(uint64_t n) {
    // Comparing with the bytes left, not adding n to the position, keeps a huge length from
    // wrapping round and passing.
    if (n > expr->expr_size - expr_pos)
        exception(ERR_INV_DWARF);
}

uint8_t in_u1() {
    need_input(1);
    return expr->expr[expr_pos++];
}

uint64_t in_n(unsigned n) {
    need_input(n);
    uint64_t v = 0;
    // Takes the most significant byte first in either order: the little-endian bytes 34 12 are
    // visited as 12, 34 and give 0x1234.
    for (unsigned i = 0; i < n; i++) v = (v << 8) | expr->expr[expr_pos + (expr_big_endian ? i : n - 1 - i)];
    expr_pos += n;
    return v;
}

// A number runs on to the end of the expression at the most.
DioLeb128 in_leb128() {
    DioLeb128 n;
    if (dio_DecodeLEB128(expr->expr + expr_pos, expr->expr_size - expr_pos, SIZE_MAX, &n) != 0)
        exception(ERR_INV_DWARF);
    expr_pos += n.size;
    return n;
}

uint64_t in_uleb128() { return in_leb128().value; }

int64_t in_sleb128() { return static_cast<int64_t>(dio_SignExtendLEB128(in_leb128(), 64)); }

void copy_n(uint64_t n) {
    need_input(n);
    for (uint64_t i = 0; i < n; i++) add(expr->expr[expr_pos++]);
}

// Decoding serves only to check the number and find its end. The raw bytes are copied, so this
// works for signed and unsigned numbers alike and keeps padded encodings at their length.
void copy_leb128() {
    const size_t start = expr_pos;
    in_leb128();
    for (size_t i = start; i < expr_pos; i++) add(expr->expr[i]);
}

CompUnit* unit() { return expr->object->unit; }

void need_frame() {
    if (expr_frame == STACK_NO_FRAME)
        str_exception(ERR_OTHER, "Object location is relative to a stack frame");
}

// A relocated value of `size` bytes at the input position of a debug section.
uint64_t in_relocated(unsigned size, ElfSection** target, int* run_time) {
    need_input(size);
    // Only bytes inside the section's data have relocations to apply.
    ElfSection* sec = expr->section;
    const uint8_t* p = expr->expr + expr_pos;
    const bool in_section =
        sec != nullptr && sec->data != nullptr && p >= sec->data && p + size <= sec->data + sec->size;
    const uint64_t at = in_section ? static_cast<uint64_t>(p - sec->data) : 0;
    uint64_t v = in_n(size);
    // The relocation works on a value in host byte order and of the field's own width, hence the
    // copies through integers of 2, 4 or 8 bytes on the way in and out.
    uint8_t raw[8] = {};
    if (size == 2) {
        uint16_t x = static_cast<uint16_t>(v);
        memcpy(raw, &x, 2);
    } else if (size == 4) {
        uint32_t x = static_cast<uint32_t>(v);
        memcpy(raw, &x, 4);
    } else {
        memcpy(raw, &v, 8);
    }
    if (in_section)
        drl_relocate_in_context(expr_ctx, sec, at, raw, size, target, run_time);
    if (size == 2) {
        uint16_t x;
        memcpy(&x, raw, 2);
        return x;
    }
    if (size == 4) {
        uint32_t x;
        memcpy(&x, raw, 4);
        return x;
    }
    memcpy(&v, raw, 8);
    return v;
}

// Width of a reference to another debug entry: 8 bytes in 64-bit DWARF, else 4, but the address
// size for version 2 units when the caller asks for the GNU rule.
unsigned ref_size(bool gnu) {
    const DioUnitDescriptor& d = unit()->desc;
    if (d.is_64bit)
        return 8;
    if (gnu && d.version == 2)
        return d.address_size;
    return 4;
}

void add_expression(DwarfExpressionEntry* entry);
void add_expression_list(DwarfExpressionEntry* list, bool frame_base, int64_t offset);

// Reads the raw attribute, which needs no frame, and splits it into entries. Raises when the
// attribute cannot be read; callers that can do without it wrap the call in trap_run.
DwarfExpressionEntry* read_list(DwarfObject* obj, uint16_t attr) {
    ObjectPropertyValue v;
    read_dwarf_object_property(expr_ctx, STACK_NO_FRAME, obj, attr, &v);
    DwarfExpressionEntry* list = nullptr;
    dwarf_get_expression_list(&v, &list);
    return list;
}

// Replaces the address operand with a constant holding the run-time address, so the output no
// longer depends on section or load address.
void op_addr() {
    const unsigned size = unit()->desc.address_size;
    if (size != 2 && size != 4 && size != 8)
        dwarf_error("Invalid data size");
    ElfSection* target = nullptr;
    int run_time = 0;
    uint64_t v = in_relocated(size, &target, &run_time);
    // An operand that the thread-local operation consumes next is an offset into thread storage,
    // not a code or data address, and must not be mapped. A value the relocation already made a
    // run-time one is not mapped a second time.
    const bool tls_next = expr_pos < expr->expr_size && expr->expr[expr_pos] == OP_GNU_push_tls_address;
    if (!tls_next && !run_time) {
        errno = 0;
        v = elf_map_to_run_time_address(expr_ctx, unit()->file, target, v);
        if (errno != 0)
            str_exception(errno, "Cannot get object run-time address");
    }
    add(OP_constu);
    add_uleb128(v);
}

// A frame base that is just a register means the register's content is the base, so it is turned
// into a based-register operation that takes the offset along. Other frame bases are copied as
// they are and the offset is added behind them.
void add_fbreg_expression(DwarfExpressionEntry* fb, int64_t offset) {
    if (fb->expr_size > 0) {
        const uint8_t op = fb->expr[0];
        const unsigned as = fb->object->unit->desc.address_size;
        if (op == OP_reg && fb->expr_size == 1u + as) {
            add(OP_basereg);
            for (unsigned i = 0; i < as; i++) add(fb->expr[1 + i]);
            if (offset != 0) {
                add(OP_consts);
                add_sleb128(offset);
                add(OP_add);
            }
            return;
        }
        // The one-byte register operations 0x50 to 0x6f have based counterparts 0x20 higher: a
        // frame base of 0x56 with offset -20 becomes 0x76 followed by -20 as SLEB128. The offset
        // is written even when it is 0, since the operation needs its operand.
        if (op >= 0x50 && op <= 0x6f && fb->expr_size == 1) {
            add(static_cast<uint8_t>(op + 0x20));
            add_sleb128(offset);
            return;
        }
        if (op == OP_regx) {
            uint64_t n = 0;
            unsigned shift = 0;
            size_t i = 1;
            bool done = false;
            while (i < fb->expr_size) {
                uint8_t b = fb->expr[i++];
                // Bits beyond 64 are dropped, which also keeps the shift count below the width of
                // the type.
                if (shift < 64)
                    n |= static_cast<uint64_t>(b & 0x7f) << shift;
                shift += 7;
                if ((b & 0x80) == 0) {
                    done = true;
                    break;
                }
            }
            // Only a register operation that fills the whole expression can be folded; with more
            // operations behind it the plain copy below applies.
            if (done && i == fb->expr_size) {
                add(OP_bregx);
                add_uleb128(n);
                add_sleb128(offset);
                return;
            }
        }
    }
    add_expression(fb);
    if (offset != 0) {
        add(OP_consts);
        add_sleb128(offset);
        add(OP_add);
    }
}

bool is_function_tag(uint16_t tag) {
    return tag == TAG_entry_point || tag == TAG_global_subroutine || tag == TAG_subroutine ||
           tag == TAG_inlined_subroutine || tag == TAG_subprogram;
}

// Finds the enclosing function by walking up the parents, then puts its frame base with the offset
// in place of the operation. A function without a frame base leads to a second search, by the
// frame's program counter.
void op_fbreg() {
    need_frame();
    const int64_t offset = in_sleb128();
    DwarfObject* obj = expr->object;
    DwarfObject* fn = obj;
    unsigned hops = 0;
    while (fn != nullptr && !is_function_tag(fn->tag) && hops++ < kDioMaxDepth) fn = get_dwarf_parent(fn);
    if (fn != nullptr && !is_function_tag(fn->tag))
        fn = nullptr;
    // A subrange, such as the bound of an array type, may lie outside the function that uses it.
    // The top-level subprograms are then searched for a direct child whose type is the subrange's
    // parent, and the first one found supplies the frame base.
    if (fn == nullptr && obj->tag == TAG_subrange_type && get_dwarf_parent(obj) != nullptr) {
        DwarfObject* parent = get_dwarf_parent(obj);
        for (DwarfObject* s = get_dwarf_children(unit()->object); s != nullptr && fn == nullptr; s = s->sibling) {
            if (s->tag != TAG_subprogram)
                continue;
            for (DwarfObject* c = get_dwarf_children(s); c != nullptr; c = c->sibling) {
                if (c->type == parent) {
                    fn = s;
                    break;
                }
            }
        }
    }
    if (fn == nullptr)
        dwarf_error("OP_fbreg: no parent function");
    ObjectPropertyValue v;
    int err = trap_run([&] { read_dwarf_object_property(expr_ctx, STACK_NO_FRAME, fn, AT_frame_base, &v); });
    if (err == 0) {
        DwarfExpressionEntry* list = nullptr;
        dwarf_get_expression_list(&v, &list);
        add_expression_list(list, true, offset);
        return;
    }
    // Only a missing attribute leads on to the search by address; other errors are passed to the
    // caller.
    if (get_error_code(err) != ERR_SYM_NOT_FOUND)
        str_exception(err, "OP_fbreg: cannot read AT_frame_base");
    // No frame base of its own (an inlined instance): the function that holds the frame's code does.
    if (expr_frame == STACK_NO_FRAME)
        str_exception(ERR_INV_CONTEXT, "Need stack frame");
    StackFrame* frame = nullptr;
    if (get_frame_info(expr_ctx, expr_frame, &frame) < 0)
        raise_errno();
    uint64_t pc = 0;
    if (read_reg_value(frame, get_PC_definition(expr_ctx), &pc) < 0)
        raise_errno();
    ElfFile* file = nullptr;
    ElfSection* section = nullptr;
    // The objects' code ranges are link-time addresses while the register holds a run-time one, so
    // the counter is mapped back before the comparison.
    uint64_t lt = elf_map_to_link_time_address(expr_ctx, pc, 1, &file, &section);
    if (file == nullptr)
        str_exception(ERR_INV_CONTEXT, "Cannot get link-time address of the stack frame");
    for (DwarfObject* s = get_dwarf_children(unit()->object); s != nullptr; s = s->sibling) {
        if (s->tag != TAG_global_subroutine && s->tag != TAG_subroutine && s->tag != TAG_subprogram)
            continue;
        if (!dwarf_check_in_range(s, section, lt))
            continue;
        DwarfExpressionEntry* list = nullptr;
        int rerr = trap_run([&] { list = read_list(s, AT_frame_base); });
        if (rerr != 0)
            str_exception(rerr, "OP_fbreg: cannot read AT_frame_base");
        for (DwarfExpressionEntry* e = list; e != nullptr; e = e->next) {
            // Here the entry's range and pc are both run-time addresses. The end is exclusive:
            // address 0x1000 with size 0x10 covers 0x1000 to 0x100f. Subtracting after the first
            // test avoids overflow in address plus size.
            if (e->size == 0 || (e->addr <= pc && pc - e->addr < e->size)) {
                add_fbreg_expression(e, offset);
                return;
            }
        }
        str_exception(ERR_OTHER, "Object is not available at this location in the code");
    }
    dwarf_error("OP_fbreg: no parent function");
}

// Copies the location of the referenced object in place of the call, so the output contains no
// calls.
void op_call(uint8_t op) {
    ElfSection* section = unit()->desc.section;
    uint64_t id;
    if (op == OP_call_ref) {
        ElfSection* target = nullptr;
        // This reference counts from the start of the section, the two- and four-byte ones from
        // the start of the unit. Both are turned into the section-based id that find_object looks
        // up.
        id = section->address + in_relocated(ref_size(true), &target, nullptr);
    } else {
        id = section->address + unit()->desc.unit_offset + in_n(op == OP_call2 ? 2 : 4);
    }
    DwarfObject* obj = find_object(section, id);
    if (obj == nullptr)
        dwarf_error("Invalid reference in OP_call");
    DepthGuard guard;
    add_expression_list(read_list(obj, AT_location), false, 0);
}

void op_tls() {
    // When the operation stands first, with its constant operand after it, the constant is moved
    // ahead in the output. The addition below needs it on the stack first: the operation followed
    // by constu 16 becomes constu 16, constu address, add.
    if (expr_pos == 1 && expr_pos < expr->expr_size) {
        const uint8_t next = expr->expr[expr_pos];
        if (next == OP_const8u || next == OP_constu || next == OP_const4u) {
            expr_pos++;
            add(next);
            if (next == OP_constu)
                copy_leb128();
            else
                copy_n(next == OP_const8u ? 8 : 4);
        }
    }
    if (!context_has_state(expr_ctx))
        str_exception(ERR_INV_CONTEXT, "Thread local variable, but context is not a thread");
    // The address belongs to this context's thread, so the rewritten code holds for that thread
    // only.
    uint64_t addr = get_tls_address(expr_ctx, unit()->file);
    if (addr != 0) {
        add(OP_constu);
        add_uleb128(addr);
        add(OP_add);
    }
}

// The pointer has no storage, but the object it refers to can be described: its location is
// copied, or its constant value is written out as an implicit value. The offset follows as a
// private operation, so it applies to whichever was emitted.
void op_implicit_pointer(uint8_t op) {
    ElfSection* section = unit()->desc.section;
    ElfSection* target = nullptr;
    uint64_t id = section->address + in_relocated(ref_size(op == OP_GNU_implicit_pointer), &target, nullptr);
    uint64_t offset = in_uleb128();
    DwarfObject* obj = find_object(section, id);
    if (obj == nullptr)
        dwarf_error("OP_implicit_pointer: invalid object reference");
    DepthGuard guard;
    if (obj->flags & OBJ_LOCATION) {
        add_expression_list(read_list(obj, AT_location), false, 0);
    } else if (obj->flags & OBJ_CONST_VALUE) {
        ObjectPropertyValue v;
        read_dwarf_object_property(expr_ctx, STACK_NO_FRAME, obj, AT_const_value, &v);
        uint8_t num[8];
        const uint8_t* bytes = v.addr;
        uint64_t size = v.size;
        // These forms deliver a number, not bytes in the section. It is laid out in the file's
        // byte order at the ELF class's width: 5 in a big-endian 32-bit file becomes 00 00 00 05.
        if (v.form == FORM_SDATA || v.form == FORM_UDATA) {
            const bool be = obj->unit->file->big_endian != 0;
            size = obj->unit->file->elf64 ? 8 : 4;
            for (uint64_t i = 0; i < size; i++) num[be ? size - 1 - i : i] = static_cast<uint8_t>(v.value >> (8 * i));
            bytes = num;
        }
        if (bytes == nullptr || size == 0)
            dwarf_error("Invalid implicit pointer");
        add(OP_implicit_value);
        add_uleb128(size);
        for (uint64_t i = 0; i < size; i++) add(bytes[i]);
    } else {
        dwarf_error("Invalid implicit pointer");
    }
    add(OP_IMPLICIT_PTR_OFS);
    add_uleb128(offset);
}

// An entry-value block runs in the caller's frame, at the caller's program
// counter: the code range of the callee's entry says nothing about it, and
// must neither skip nor narrow the tables inside the block.
struct CallerRange {
    uint64_t addr = expr_code_addr;
    uint64_t size = expr_code_size;
    CallerRange() { expr_code_addr = expr_code_size = 0; }
    ~CallerRange() {
        expr_code_addr = addr;
        expr_code_size = size;
    }
};

// Patches three placeholder bytes at `pos` with the length of what follows them.
void patch_block_length(size_t pos) {
    const size_t len = buf_pos - pos - 3;
    // Three bytes of seven bits hold at most 2097151.
    if (len >= (size_t{1} << 21))
        dwarf_error("Location expression is too large");
    // The first two bytes carry the continuation bit even when the rest is zero, so the length
    // fills exactly the reserved space: 300 becomes 0xac 0x82 0x00.
    buf[pos] = static_cast<uint8_t>((len & 0x7f) | 0x80);
    buf[pos + 1] = static_cast<uint8_t>(((len >> 7) & 0x7f) | 0x80);
    buf[pos + 2] = static_cast<uint8_t>((len >> 14) & 0x7f);
}

// Emits the operation, a length and the rewritten block. The length is known only after the
// rewriting, so three bytes are reserved and filled in later without moving what follows.
void op_entry_value() {
    need_frame();
    add(OP_GNU_entry_value);
    const size_t pos = buf_pos;
    add(0);
    add(0);
    add(0);
    const uint64_t len = in_uleb128();
    need_input(len);
    // The copy keeps the object, section and attribute, which the nested rewriting needs for units
    // and relocations; only the byte range differs.
    DwarfExpressionEntry block = *expr;
    block.expr = expr->expr + expr_pos;
    block.expr_size = len;
    block.next = nullptr;
    {
        DepthGuard guard;
        CallerRange range;
        add_expression(&block);
    }
    patch_block_length(pos);
    // add_expression has put the cursor back to the start of the block, so the block is stepped
    // over here.
    expr_pos += len;
}

struct BaseType {
    uint64_t size;
    uint64_t encoding;
    bool is_unsigned;
    bool is_signed;
};

// Returns false both when the property is missing and when reading it raises, so the caller
// decides whether that is fatal. out is written only when a value was found.
bool get_num_prop(DwarfObject* type, uint16_t attr, uint64_t* out) {
    bool found = false;
    const int err = trap_run([&] {
        ObjectPropertyValue v;
        found = find_and_evaluate_dwarf_object_property_with_args(expr_ctx, STACK_NO_FRAME, type, attr, nullptr, 0, &v);
        if (found)
            *out = get_numeric_property_value(&v);
    });
    if (err == 0 && !found)
        errno = ERR_SYM_NOT_FOUND;
    return err == 0 && found;
}

// Resolves a unit-relative type reference to its size and encoding, so that the machine needs no
// access to the debug entries. The size is required; without an encoding, 0 is used and the type
// counts as neither signed nor unsigned.
BaseType base_type(uint64_t offset) {
    ElfSection* section = unit()->desc.section;
    DwarfObject* type = find_object(section, section->address + unit()->desc.unit_offset + offset);
    if (type == nullptr)
        dwarf_error("Invalid type reference in DWARF expression");
    if (type->tag != TAG_base_type)
        dwarf_error("Invalid type object tag in DWARF expression");
    BaseType t{};
    if (!get_num_prop(type, AT_byte_size, &t.size))
        dwarf_error("Invalid type size in DWARF expression");
    if (!get_num_prop(type, AT_encoding, &t.encoding))
        t.encoding = 0;
    const uint64_t e = t.encoding;
    t.is_unsigned =
        e == ATE_address || e == ATE_unsigned || e == ATE_unsigned_char || e == ATE_unsigned_fixed || e == ATE_UTF;
    t.is_signed = e == ATE_signed || e == ATE_signed_char || e == ATE_signed_fixed;
    return t;
}

void op_const_type() {
    BaseType t = base_type(in_uleb128());
    const uint8_t size = in_u1();
    need_input(size);
    if ((t.is_unsigned || t.is_signed) && (size == 1 || size == 2 || size == 4 || size == 8)) {
        // The plain constant operations come in pairs, unsigned then signed, from 0x08 up for
        // sizes 1, 2, 4 and 8. A signed two-byte constant gives 0x0a + 1 = 0x0b. Other types or
        // sizes keep the typed form, with encoding and size in place of the type reference.
        uint8_t op = size == 1 ? 0x08 : size == 2 ? 0x0a : size == 4 ? 0x0c : 0x0e;
        add(static_cast<uint8_t>(op + (t.is_signed ? 1 : 0)));
    } else {
        add(OP_GNU_const_type);
        add_uleb128(t.encoding);
        add_uleb128(t.size);
        add_uleb128(size);
    }
    copy_n(size);
}

void op_regval_type() {
    const uint64_t reg = in_uleb128();
    BaseType t = base_type(in_uleb128());
    // An unsigned register value that ends the expression can be given as a register piece of the
    // type's size. If more operations follow, they need the value on the stack, so the typed form
    // is kept.
    if (expr_pos == expr->expr_size && t.is_unsigned) {
        add(OP_regx);
        add_uleb128(reg);
        add(OP_piece);
        add_uleb128(t.size);
    } else {
        add(OP_GNU_regval_type);
        add_uleb128(reg);
        add_uleb128(t.encoding);
        add_uleb128(t.size);
    }
}

void op_deref_type() {
    const uint8_t size = in_u1();
    BaseType t = base_type(in_uleb128());
    // An unsigned value needs no type of its own: zero extension by the plain sized read is
    // enough.
    if (t.is_unsigned) {
        add(OP_deref_size);
        add(size);
    } else {
        add(OP_GNU_deref_type);
        add_uleb128(size);
        add_uleb128(t.encoding);
        add_uleb128(t.size);
    }
}

void op_convert() {
    const uint64_t offset = in_uleb128();
    // Reference 0 names no type entry but the generic type, so nothing is looked up; it is passed
    // on as encoding 0 and size 0.
    if (offset == 0) {
        add(OP_GNU_convert);
        add(0);
        add(0);
        return;
    }
    BaseType t = base_type(offset);
    // Conversion to a narrower unsigned type is just a mask: size 2 gives constu 0xffff and an
    // and. At 8 bytes the shift would be by 64, which is undefined, so that size takes the typed
    // form.
    if (t.encoding == ATE_unsigned && t.size < 8) {
        add(OP_constu);
        add_uleb128((uint64_t{1} << (8 * t.size)) - 1);
        add(OP_and);
    } else {
        add(OP_GNU_convert);
        add_uleb128(t.encoding);
        add_uleb128(t.size);
    }
}

// A call site's address is a link-time one, the code ranges of the entries
// being copied are run-time ones: sites are compared and given by their
// run-time address, so that position-independent programs find them too.
struct CallSite {
    DwarfObject* obj;
    uint64_t addr; // run-time
};

// Every call site of the unit is a candidate: the calls that pass the
// parameter are in the callers, outside the code range of the entry being
// copied, and the parameter records' origin picks the right ones.
void add_call_sites(DwarfObject* first, std::vector<CallSite>& sites, unsigned level) {
    // The limit ends the descent on a damaged tree; sites found so far are kept.
    if (level >= kDioMaxDepth)
        return;
    for (DwarfObject* c = first; c != nullptr; c = c->sibling) {
        if (c->tag == TAG_GNU_call_site) {
            if ((c->flags & OBJ_LOW_PC) == 0)
                continue;
            errno = 0;
            ElfSection* sec = c->code_section != nullptr ? c->code_section : c->unit->text_section;
            uint64_t addr = elf_map_to_run_time_address(expr_ctx, c->unit->file, sec, c->low_pc);
            if (errno != 0)
                continue;
            sites.push_back(CallSite{c, addr});
        } else if (c->tag == TAG_lexical_block || c->tag == TAG_subroutine || c->tag == TAG_inlined_subroutine ||
                   c->tag == TAG_subprogram) {
            add_call_sites(get_dwarf_children(c), sites, level + 1);
        }
    }
}

// The value of a parameter at entry is found in the callers. The steps are: collect the unit's
// call sites, keep the value expressions recorded there for this parameter, and wrap them as a
// list inside an entry-value block, so that the caller's program counter selects the right one.
void op_parameter_ref() {
    need_frame();
    ElfSection* section = unit()->desc.section;
    const uint64_t param = section->address + unit()->desc.unit_offset + in_n(4);
    add(OP_GNU_entry_value);
    const size_t pos = buf_pos;
    add(0);
    add(0);
    add(0);
    std::vector<CallSite> sites;
    for (DwarfObject* s = get_dwarf_children(unit()->object); s != nullptr; s = s->sibling) {
        if (s->tag == TAG_subprogram)
            add_call_sites(get_dwarf_children(s), sites, 0);
    }
    DwarfExpressionEntry* head = nullptr;
    DwarfExpressionEntry** tail = &head;
    for (const CallSite& site : sites) {
        for (DwarfObject* p = get_dwarf_children(site.obj); p != nullptr; p = p->sibling) {
            if (p->tag != TAG_GNU_call_site_parameter || !(p->flags & OBJ_ABSTRACT_ORIGIN))
                continue;
            ObjectPropertyValue origin;
            auto read_origin = [&] {
                read_dwarf_object_property(expr_ctx, STACK_NO_FRAME, p, AT_abstract_origin, &origin);
            };
            if (trap_run(read_origin) != 0)
                continue;
            // Both are section-based ids, so equality means that the record at the call site
            // describes this very parameter.
            if (origin.value != param)
                continue;
            DwarfExpressionEntry* list = nullptr;
            int err = trap_run([&] { list = read_list(p, AT_GNU_call_site_value); });
            if (err != 0) {
                // A site that records no value for the parameter is passed over; another site may
                // still have one.
                if (get_error_code(err) == ERR_SYM_NOT_FOUND)
                    continue;
                str_exception(err, "Cannot read value of call site parameter");
            }
            for (DwarfExpressionEntry* e = list; e != nullptr;) {
                // Taken before the entry is relinked, because appending it to the result clears
                // its next pointer.
                DwarfExpressionEntry* next = e->next;
                if (e->size == 0 || (site.addr >= e->addr && site.addr - e->addr < e->size)) {
                    // The entry is narrowed to the single address of its call site. A site at
                    // 0x2000 gives the range 0x2000 with size 1, so values from different callers
                    // stay apart in the table.
                    e->addr = site.addr;
                    e->size = 1;
                    e->next = nullptr;
                    *tail = e;
                    tail = &e->next;
                }
                e = next;
            }
        }
    }
    if (head == nullptr)
        str_exception(ERR_OTHER, "Object is not available at this location in the code");
    {
        DepthGuard guard;
        CallerRange range;
        add_expression_list(head, false, 0);
    }
    patch_block_length(pos);
}

// Reads the operands of one operation whose opcode has been both consumed and written to the
// output. Simple operands are copied; operations that depend on the debug information or context
// are replaced.
void copy_operation(uint8_t op, uint64_t in_start) {
    switch (op) {
    case OP_reg:
    case OP_const:
        copy_n(unit()->desc.address_size);
        break;
    case OP_basereg:
        need_frame();
        copy_n(unit()->desc.address_size);
        break;
    case OP_addr:
        // Takes back the opcode already written, since the replacement emits its own. The other
        // cases that start this way do so for the same reason.
        buf_pos--;
        op_addr();
        break;
    case OP_const1u:
    case OP_const1s:
    case OP_pick:
    case OP_deref_size:
    case OP_xderef_size:
        copy_n(1);
        break;
    case OP_const2u:
    case OP_const2s:
        copy_n(2);
        break;
    case OP_const4u:
    case OP_const4s:
        copy_n(4);
        break;
    case OP_const8u:
    case OP_const8s:
        copy_n(8);
        break;
    case OP_constu:
        copy_leb128();
        // A member location that is only a constant is an offset from the containing object, whose
        // address the evaluation pushes first. Adding the two gives the member's address: constu 8
        // becomes constu 8, add. With more operations present, the expression does its own
        // arithmetic.
        if (in_start == 0 && expr_pos == expr->expr_size && expr->attr == AT_data_member_location)
            add(OP_add);
        break;
    case OP_consts:
    case OP_plus_uconst:
    case OP_regx:
    case OP_piece:
        copy_leb128();
        break;
    case OP_bra:
    case OP_skip: {
        const uint64_t at = expr_pos;
        int16_t d = static_cast<int16_t>(in_n(2));
        // The operand is read once to learn the distance, then the cursor goes back so that the
        // same bytes are copied. They may be corrected later by fix_jumps.
        expr_pos = at;
        copy_n(2);
        // After copying, the output position is three bytes past the opcode, hence the
        // subtraction. A jump of 0 goes to the next operation whatever changes in size, so it
        // needs no record.
        if (d != 0)
            jumps->push_back(FixUp{op, 0, d, in_start, buf_pos - 3});
        break;
    }
    case OP_fbreg:
        buf_pos--;
        op_fbreg();
        break;
    case OP_bregx:
        need_frame();
        copy_leb128();
        copy_leb128();
        break;
    case OP_call2:
    case OP_call4:
    case OP_call_ref:
        buf_pos--;
        op_call(op);
        break;
    case OP_form_tls_address:
    case OP_GNU_push_tls_address:
        buf_pos--;
        op_tls();
        break;
    case OP_bit_piece:
        copy_leb128();
        copy_leb128();
        break;
    case OP_implicit_value: {
        const uint64_t at = expr_pos;
        uint64_t len = in_uleb128();
        // The length is read to know how many data bytes follow; going back lets the length itself
        // be copied in its original encoding.
        expr_pos = at;
        copy_leb128();
        copy_n(len);
    } break;
    case OP_implicit_pointer:
    case OP_GNU_implicit_pointer:
        buf_pos--;
        op_implicit_pointer(op);
        break;
    case OP_GNU_entry_value:
        buf_pos--;
        op_entry_value();
        break;
    case OP_GNU_const_type:
        buf_pos--;
        op_const_type();
        break;
    case OP_GNU_regval_type:
        buf_pos--;
        op_regval_type();
        break;
    case OP_GNU_deref_type:
        buf_pos--;
        op_deref_type();
        break;
    case OP_GNU_convert:
        buf_pos--;
        op_convert();
        break;
    case OP_GNU_parameter_ref:
        buf_pos--;
        op_parameter_ref();
        break;
    default:
        // Based-register operations for registers 0 to 31, each with one signed offset; they read
        // a register, so a frame is required.
        if (op >= 0x70 && op <= 0x8f) {
            need_frame();
            copy_leb128();
        } else if (op > 0xdf || (op >= 0xa1 && op <= 0xa9)) {
            // Operations with operands this rewriting does not read (DWARF 5
            // forms among them) would be copied without them and misread.
            str_fmt_exception(ERR_OTHER, "Unsupported DWARF expression op 0x%02x", op);
        }
        break;
    }
}

// Runs once the whole expression is copied, because a forward jump depends on size changes that
// come after it. Distances are measured in input positions, and only output bytes are changed.
void fix_jumps(const std::vector<FixUp>& records) {
    for (const FixUp& j : records) {
        if (j.offset == 0 || (j.op != OP_bra && j.op != OP_skip))
            continue;
        // Distances count from the end of the jump, which is one opcode byte and two operand bytes
        // long.
        const int64_t from = static_cast<int64_t>(j.in_pos) + 3;
        const int64_t to = from + j.offset;
        int64_t sum = 0;
        for (const FixUp& r : records) {
            if (r.size_change == 0)
                continue;
            const int64_t p = static_cast<int64_t>(r.in_pos);
            // Growth between the jump and its target lengthens the distance. A forward jump of 5
            // over an operation that grew by 4 becomes 9; a backward jump of -10 over the same
            // growth becomes -14, which is why that case subtracts.
            if (j.offset > 0 && p >= from && p < to)
                sum += r.size_change;
            if (j.offset < 0 && p >= to && p < from)
                sum -= r.size_change;
        }
        if (sum == 0)
            continue;
        const int64_t d = j.offset + sum;
        if (d < INT16_MIN || d > INT16_MAX)
            dwarf_error("Location expression is too large");
        put_u2(j.out_pos + 1, static_cast<uint16_t>(static_cast<int16_t>(d)));
    }
}

// Appends the rewritten form of one expression to the shared output. It is re-entered through
// frame bases, calls, implicit pointers and entry values, with a separate input cursor and jump
// list each time.
void add_expression(DwarfExpressionEntry* entry) {
    DepthGuard guard;
    DwarfExpressionEntry* saved_expr = expr;
    const uint64_t saved_pos = expr_pos;
    std::vector<FixUp>* saved_jumps = jumps;
    std::vector<FixUp> records;
    // Restores the outer expression's cursor and jump list when this call ends, so the outer loop
    // goes on behind the operation that led here.
    struct Restore {
        DwarfExpressionEntry* e;
        uint64_t p;
        std::vector<FixUp>* j;
        ~Restore() {
            expr = e;
            expr_pos = p;
            jumps = j;
        }
    } restore{saved_expr, saved_pos, saved_jumps};
    expr = entry;
    expr_pos = 0;
    jumps = &records;
    // Expressions can come from another object than the outermost one. One byte order governs both
    // in_n and put_u2, so a mix would misread operands.
    if ((entry->object->unit->file->big_endian != 0) != (expr_big_endian != 0))
        str_exception(ERR_OTHER, "Invalid endianness of location expression");
    while (expr_pos < entry->expr_size) {
        const uint64_t in_start = expr_pos;
        const size_t out_start = buf_pos;
        const uint8_t op = in_u1();
        add(op);
        copy_operation(op, in_start);
        // Output length minus input length of this operation, including what nested expressions
        // added. A five-byte call replaced by two bytes gives -3.
        const int64_t change = static_cast<int64_t>(buf_pos - out_start) - static_cast<int64_t>(expr_pos - in_start);
        if (change != 0) {
            if (change < INT32_MIN || change > INT32_MAX)
                dwarf_error("Location expression is too large");
            // Jumps keep their size, so they do not get here and have just the record made in
            // copy_operation.
            records.push_back(FixUp{op, static_cast<int32_t>(change), 0, in_start, out_start});
        }
    }
    fix_jumps(records);
}

void emit(DwarfExpressionEntry* e, bool frame_base, int64_t offset) {
    if (frame_base)
        add_fbreg_expression(e, offset);
    else
        add_expression(e);
}

// Decides whether a location list is kept as a table for the machine to search, or reduced now to
// the entry for the current frame. A table is used without a channel or when the peer offers
// SymbolsProxyV1.
bool table_mode() {
    Channel* c = cache_channel();
    if (c == nullptr)
        return true;
    for (int i = 0; i < c->peer_service_cnt && c->peer_service_list != nullptr; i++) {
        if (strcmp(c->peer_service_list[i], "SymbolsProxyV1") == 0)
            return true;
    }
    return false;
}

// Intersection of two half-open ranges. 100 with size 50 and 120 with size 100 give 120 with size
// 30; ranges that merely touch share nothing and return false, leaving the outputs unset.
bool overlap(uint64_t a, uint64_t as, uint64_t b, uint64_t bs, uint64_t* start, uint64_t* size) {
    const uint64_t lo = a > b ? a : b;
    const uint64_t ae = a + as, be = b + bs;
    const uint64_t hi = ae < be ? ae : be;
    if (lo >= hi)
        return false;
    *start = lo;
    *size = hi - lo;
    return true;
}

// Emits a location list in one of three ways: a head without a range is copied directly, a table
// holds all entries that can apply, and otherwise the entry covering the frame's program counter
// is chosen now. The list must not be empty, as its head is read at once.
void add_expression_list(DwarfExpressionEntry* list, bool frame_base, int64_t offset) {
    DepthGuard guard;
    if (list->size == 0) {
        emit(list, frame_base, offset);
        return;
    }
    RegisterDefinition* pc = table_mode() ? get_PC_definition(expr_ctx) : nullptr;
    if (pc != nullptr && pc->dwarf_id >= 0) {
        // Pushes the program counter, register content plus offset 0, which the table operation
        // pops to select an entry.
        add(OP_bregx);
        add_uleb128(static_cast<uint64_t>(pc->dwarf_id));
        add(0x00);
        add(OP_LOC_TABLE);
        // Layout of the table: two bytes of length, then the entries, then an empty entry as end
        // mark. An entry has two bytes of length, address and size as ULEB128, and its expression.
        // Neither length counts its own two bytes.
        const size_t table_pos = buf_pos;
        add(0);
        add(0);
        for (DwarfExpressionEntry* e = list; e != nullptr; e = e->next) {
            const uint64_t saved_addr = expr_code_addr, saved_size = expr_code_size;
            if (e->size != 0) {
                // Inside an outer range only the shared part matters: an entry that does not meet
                // it could not be selected there and is left out. The narrowed range holds while
                // this entry is emitted, so tables nested in it are trimmed too.
                if (expr_code_size != 0) {
                    uint64_t s, n;
                    if (!overlap(expr_code_addr, expr_code_size, e->addr, e->size, &s, &n))
                        continue;
                    expr_code_addr = s;
                    expr_code_size = n;
                } else {
                    expr_code_addr = e->addr;
                    expr_code_size = e->size;
                }
            }
            const size_t entry_pos = buf_pos;
            add(0);
            add(0);
            add_uleb128(e->addr);
            add_uleb128(e->size);
            emit(e, frame_base, offset);
            // Back to the outer range before the next entry. The table itself covers all its
            // ranges, so it puts no limit on the validity of the whole output.
            expr_code_addr = saved_addr;
            expr_code_size = saved_size;
            const size_t entry_len = buf_pos - entry_pos - 2;
            if (entry_len > 0xffff)
                dwarf_error("Location expression is too large");
            put_u2(entry_pos, static_cast<uint16_t>(entry_len));
            // An entry without a range applies at every address, so later ones could add nothing.
            if (e->size == 0)
                break;
        }
        // A zero entry length marks the end and is counted in the table's length.
        add(0);
        add(0);
        const size_t table_len = buf_pos - table_pos - 2;
        if (table_len > 0xffff)
            dwarf_error("Location expression is too large");
        put_u2(table_pos, static_cast<uint16_t>(table_len));
        return;
    }
    if (expr_frame == STACK_NO_FRAME)
        str_exception(ERR_INV_CONTEXT, "Need stack frame");
    StackFrame* frame = nullptr;
    if (get_frame_info(expr_ctx, expr_frame, &frame) < 0)
        raise_errno();
    uint64_t ip = 0;
    if (read_reg_value(frame, get_PC_definition(expr_ctx), &ip) < 0)
        raise_errno();
    for (DwarfExpressionEntry* e = list; e != nullptr; e = e->next) {
        if (e->size != 0 && !(e->addr <= ip && ip - e->addr < e->size))
            continue;
        emit(e, frame_base, offset);
        if (e->size != 0) {
            uint64_t s = e->addr, n = e->size;
            // The output depends on this choice, so its validity shrinks to the part shared with
            // what is known already, including limits set by lists nested in the entry. If the
            // ranges do not meet, only the current address is certain: one byte at ip.
            if (expr_code_size != 0 && !overlap(expr_code_addr, expr_code_size, e->addr, e->size, &s, &n)) {
                s = ip;
                n = 1;
            }
            expr_code_addr = s;
            expr_code_size = n;
        }
        return;
    }
    str_exception(ERR_OTHER, "Object is not available at this location in the code");
}

struct TransformArgs {
    DwarfExpressionEntry* head;
};

// Gives the rewriting the signature that elf_save_symbols_state calls; the outermost list is a
// plain location, not a frame base.
void transform_expression(void* args) { add_expression_list(static_cast<TransformArgs*>(args)->head, false, 0); }

} // namespace

void dwarf_transform_expression(Context* ctx, int frame, DwarfExpressionEntry* entry) {
    struct Saved {
        uint8_t* buf;
        size_t buf_pos, buf_max;
        DwarfExpressionEntry* expr;
        uint64_t expr_pos;
        Context* expr_ctx;
        int expr_frame, expr_big_endian;
        uint64_t expr_code_addr, expr_code_size;
        std::vector<FixUp>* jumps;
    };
    // Taken before anything is reset, because a rewriting may already be under way further up the
    // stack; its buffer, cursor and range must come back unchanged.
    const Saved saved{buf,        buf_pos,         buf_max,        expr,           expr_pos, expr_ctx,
                      expr_frame, expr_big_endian, expr_code_addr, expr_code_size, jumps};
    // A first guess from the head's size alone; add enlarges the buffer when rewritten operands or
    // further entries need more.
    buf_max = entry->expr_size > 0 ? static_cast<size_t>(entry->expr_size) * 2 : 1;
    buf = static_cast<uint8_t*>(tmp_alloc(buf_max));
    buf_pos = 0;
    expr = nullptr;
    expr_pos = 0;
    expr_code_addr = 0;
    expr_code_size = 0;
    expr_ctx = ctx;
    expr_frame = frame;
    expr_big_endian = entry->object->unit->file->big_endian;
    jumps = nullptr;
    TransformArgs args{entry};
    int err = 0;
    // The error is kept in err and raised only at the end. Raising it here would skip the
    // restoring below and leave an outer rewriting with the wrong statics.
    if (elf_save_symbols_state(transform_expression, &args) < 0)
        err = errno != 0 ? errno : ERR_OTHER;
    *entry = DwarfExpressionEntry{};
    // Size 0 here means that the output is valid at every address, as for a plain expression or a
    // table. The other fields were cleared, so the entry no longer refers to the object or to the
    // rest of the list.
    entry->addr = expr_code_addr;
    entry->size = expr_code_size;
    entry->expr = buf;
    entry->expr_size = buf_pos;
    buf = saved.buf;
    buf_pos = saved.buf_pos;
    buf_max = saved.buf_max;
    expr = saved.expr;
    expr_pos = saved.expr_pos;
    expr_ctx = saved.expr_ctx;
    expr_frame = saved.expr_frame;
    expr_big_endian = saved.expr_big_endian;
    expr_code_addr = saved.expr_code_addr;
    expr_code_size = saved.expr_code_size;
    jumps = saved.jumps;
    if (err != 0)
        exception(err);
}

int dwarf_check_in_range(DwarfObject* obj, ElfSection* section, uint64_t addr) {
    CompUnit* u = obj->unit;
    // Without a range list, the object's code is one block from low_pc up to but not including
    // high_pc; an empty or reversed block contains no address.
    if ((obj->flags & OBJ_RANGES) == 0) {
        if (!(obj->low_pc < obj->high_pc))
            return 0;
        const bool pseudo = is_pseudo_tag(obj->tag);
        ElfSection* code = !pseudo && obj->code_section != nullptr ? obj->code_section : u->text_section;
        // Link-time addresses in different sections may coincide, so the sections must agree as
        // well. If either is unknown, the address alone decides.
        if (section != nullptr && code != nullptr && code != section)
            return 0;
        return obj->low_pc <= addr && addr < obj->high_pc;
    }
    int in = 0;
    // An error while reading the ranges is not passed on; the result then stays 0, as if the
    // address were outside.
    trap_run([&] {
        DwarfCache* cache = u->file->dwarf_cache;
        if (cache == nullptr || cache->ranges_section == nullptr)
            return;
        struct Exit {
            ~Exit() { dio_ExitSection(); }
        } exit;
        // For an object with the range flag, high_pc holds the offset of its list in the ranges
        // section, not an address.
        dio_EnterSection(&u->desc, cache->ranges_section, obj->high_pc);
        uint64_t base = u->object->low_pc;
        DioAddressListEntry r;
        while (dio_ReadAddressListEntry(u->desc.address_size, &base, &r)) {
            if (section != nullptr) {
                // A range without a section of its own belongs to the unit's text section. Both
                // its ends must lie in the wanted section, or the entry is skipped.
                if ((r.start_section != nullptr ? r.start_section : u->text_section) != section)
                    continue;
                if ((r.end_section != nullptr ? r.end_section : u->text_section) != section)
                    continue;
            }
            if (base + r.start <= addr && addr < base + r.end) {
                in = 1;
                return;
            }
        }
    });
    return in;
}
