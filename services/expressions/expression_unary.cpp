// The lower half of the parser: prefix operators, the postfix level and
// primary expressions (parentheses, literals with their typing, names).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/expressions/expression_grammar.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/expressions/expressions_internal.h"
#include "services/symbols/symbols_mux.h"

namespace expr {

namespace {

// The largest number a type of `size` bytes holds.
uint64_t max_of(uint64_t size, bool is_signed) {
    // Widths of eight bytes and more are answered from constants, because shifting a 64-bit one by
    // 64 places is undefined.
    if (size >= 8)
        return is_signed ? uint64_t(INT64_MAX) : UINT64_MAX;
    const uint64_t bits = size * 8;
    // One byte gives 127 signed and 255 unsigned; two bytes give 32767 and 65535.
    return is_signed ? (uint64_t(1) << (bits - 1)) - 1 : (uint64_t(1) << bits) - 1;
}

// Gives an integer literal the type `name` when it exists and holds the value.
bool take_int_type(ExpressionValue* v, const char* name, int type_class, bool is_signed, uint64_t n) {
    // Returning false leaves the literal untouched, so type_literal can simply try the next
    // candidate.
    Symbol* type = nullptr;
    uint64_t size = 0;
    if (!get_std_type(name, type_class, &type, &size) || n > max_of(size, is_signed))
        return false;
    // A class of 0 means the caller does not know it in advance, as with char and wchar_t, so it
    // is looked up from the symbol found.
    int tc = type_class;
    if (tc == 0) {
        if (get_symbol_type_class(type, &tc) < 0) {
            // A cache miss only says the answer is not there yet. It is raised instead of
            // returning false, which would let the literal settle on a later candidate type.
            if (get_error_code(errno) == ERR_CACHE_MISS)
                exception(errno);
            return false;
        }
    }
    // Retyping must not change whether the literal counts as constant, so the flag is put back
    // once the value has been rewritten.
    const int c = v->is_constant;
    if (size != v->size)
        set_int_value(v, size, n);
    v->type = type;
    v->type_class = tc;
    v->is_constant = c;
    return true;
}

// Turns the literal into an array of the program's char or wchar_t. Where that type or the array
// type cannot be had, the value stays as the lexer made it.
void type_string_literal(ExpressionValue* v, int flags) {
    const unsigned unit = (flags & LIT_LONG) ? 4 : 1;
    Symbol* type = nullptr;
    uint64_t c_size = 0;
    if (!get_std_type(unit == 4 ? "wchar_t" : "char", 0, &type, &c_size))
        return;
    // Wide literals are held in units of four bytes, so 12 held bytes are 3 elements.
    const uint64_t count = v->size / unit;
    Symbol* array = nullptr;
    // A count of zero must not reach get_array_symbol: a length of 0 is how pointer_to asks for a
    // pointer type.
    if (count == 0 || c_size > 8)
        return;
    if (get_array_symbol(type, count, &array) < 0) {
        if (get_error_code(errno) == ERR_CACHE_MISS)
            exception(errno);
        return;
    }
    // The program's character may have another width than the held unit. With a 2-byte wchar_t,
    // three units in 12 bytes become 6 bytes, two copied from each unit; with a wider type the
    // rest of each element stays zero.
    if (c_size != unit) {
        std::vector<uint8_t> out(static_cast<size_t>(c_size * count), 0);
        const uint64_t keep = c_size < unit ? c_size : unit;
        for (uint64_t i = 0; i < count; i++) std::memcpy(&out[i * c_size], v->bytes + i * unit, keep);
        const int c = v->is_constant;
        set_value(v, out.data(), out.size(), 0);
        v->type_class = TYPE_CLASS_ARRAY;
        v->is_constant = c;
    }
    // Set last, because set_value above rebuilds the value from raw bytes.
    v->type = array;
}

// Literal typing: a literal gets the program's own type where it has one.
void type_literal(ExpressionValue* v, int flags) {
    if (v->type_class == TYPE_CLASS_REAL) {
        Symbol* type = nullptr;
        uint64_t size = 0;
        if (!get_std_type((flags & LIT_FLOAT) ? "float" : "double", TYPE_CLASS_REAL, &type, &size))
            return;
        // The literal is re-encoded only for widths of 4 and 8 bytes. With another size the type
        // below is not assigned, so type and stored bytes cannot disagree on length.
        if (size != v->size && (size == 4 || size == 8)) {
            const double x = to_double(EXPR_MODE_EVALUATE, v);
            const int c = v->is_constant;
            set_fp_value(v, size, x);
            v->is_constant = c;
        }
        if (size == v->size)
            v->type = type;
        return;
    }
    if (flags & LIT_STRING)
        return type_string_literal(v, flags);
    if (v->type_class != TYPE_CLASS_INTEGER && v->type_class != TYPE_CLASS_CARDINAL)
        return;
    // Taken once as unsigned, since each candidate is tested by comparing this number with its
    // largest value.
    const uint64_t n = to_uns(EXPR_MODE_EVALUATE, v);
    if (flags & LIT_CHAR) {
        take_int_type(v, (flags & LIT_LONG) ? "wchar_t" : "char", 0, true, n);
        return;
    }
    const bool u = flags & LIT_UNSIGNED;
    const bool l = flags & LIT_LONG;
    const bool hex = flags & LIT_HEX_OCT;
    // Candidates run from narrow to wide, and the first that holds the number wins. With a 4-byte
    // int and an 8-byte long, 3000000000 becomes long int, but the same number written 0xB2D05E00
    // becomes unsigned int, because a plain decimal skips the unsigned step. A U suffix rules out
    // the signed types and an L suffix the two int types.
    if (!u && !l && take_int_type(v, "int", TYPE_CLASS_INTEGER, true, n))
        return;
    if (!l && (hex || u) && take_int_type(v, "unsigned int", TYPE_CLASS_CARDINAL, false, n))
        return;
    if (!u && take_int_type(v, "long int", TYPE_CLASS_INTEGER, true, n))
        return;
    // The result is ignored on purpose: a number that fits nowhere keeps the type the lexer gave
    // it.
    take_int_type(v, "long unsigned int", TYPE_CLASS_CARDINAL, false, n);
}

// The unary operand of a prefix operator.
void operand(int mode, ExpressionValue* v) {
    // Steps over the operator itself. The operand is again a unary expression, so chains such as
    // !!x or -*p apply from right to left.
    next_sy();
    NestingGuard guard;
    lazy_unary_expression(mode, v);
}

// The operand is parsed in every mode, because the tokens must be consumed; in parse mode there is
// no value to work on, so the function stops there. The other prefix operators follow the same
// pattern.
void op_not(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    if (!is_integral(v))
        error(ERR_INV_EXPRESSION, "Integral types expected");
    // A negated constant is still a constant, so the flag is carried over from the operand to the
    // new result.
    const int c = v->is_constant;
    set_bool_result(v, to_int(mode, v) == 0);
    v->is_constant = c;
}

void op_complement(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    if (!is_integral(v))
        error(ERR_INV_EXPRESSION, "Integral types expected");
    // The bits are flipped in 64 bits and stored back at the operand's own size, without promotion
    // to int: a one-byte 0x05 gives 0xFA.
    const uint64_t n = ~static_cast<uint64_t>(to_int(mode, v));
    const int c = v->is_constant;
    set_int_value(v, v->size, n);
    v->is_constant = c;
}

void op_negate(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE)
        return;
    size_fixup(v);
    if (!is_numeric(v))
        error(ERR_INV_EXPRESSION, "Numeric types expected");
    const int c = v->is_constant;
    // An integer with a binary or decimal scale stands for a scaled number, not for its raw bits,
    // so it is negated as a real and the result is a real.
    const bool fixed = (v->type_class == TYPE_CLASS_CARDINAL || v->type_class == TYPE_CLASS_INTEGER) &&
                       (v->binary_scale != 0 || v->decimal_scale != 0);
    if (fixed) {
        set_real_result(v, -to_double(mode, v));
    } else {
        switch (v->type_class) {
        case TYPE_CLASS_REAL:
            set_fp_value(v, v->size, -to_double(mode, v));
            break;
        case TYPE_CLASS_COMPLEX: {
            // Both parts are read before set_complex_value overwrites the value they come from.
            const double re = to_r_double(mode, v);
            const double im = to_i_double(mode, v);
            if (v->size == 8 || v->size == 16)
                set_complex_value(v, v->size, -re, -im);
            break;
        }
        case TYPE_CLASS_INTEGER:
            // Subtracting in unsigned arithmetic keeps the lowest 64-bit integer defined: it wraps
            // to itself, where a signed negation would overflow.
            set_int_value(v, v->size, 0 - static_cast<uint64_t>(to_int(mode, v)));
            break;
        case TYPE_CLASS_ENUMERATION: {
            // The negative need not be one of the enumerators, so the result drops the enumeration
            // type and becomes a plain integer of word size. The number is read first, while the
            // value still has its old class and size.
            const uint64_t n = 0 - static_cast<uint64_t>(to_int(mode, v));
            v->type = nullptr;
            v->type_class = TYPE_CLASS_INTEGER;
            set_int_value(v, word_size(), n);
            break;
        }
        default:
            break; // a cardinal stays as it is: -1U is 1U
        }
    }
    v->is_constant = c;
}

} // namespace

namespace {

// The pointer type to `type`.
Symbol* pointer_to(Symbol* type) {
    Symbol* ptr = nullptr;
    // An array of length 0 is this symbol interface's way to ask for a pointer to the type.
    if (get_array_symbol(type, 0, &ptr) < 0)
        sym_error("Cannot get pointer type");
    return ptr;
}

// Tries the places a value can live in turn: target memory, a register mapped into some context's
// memory, then a location made of one plain memory piece. Whatever matches none of these has no
// address. A function already stands for its address, so & leaves it as it is.
void op_address(int mode, ExpressionValue* v) {
    operand(mode, v);
    if (mode == EXPR_MODE_PARSE || v->is_function)
        return;
    if (v->in_target) {
        // The pointer type and the address are worked out from the old value, since
        // set_ctx_word_value replaces it.
        Symbol* type = v->type != nullptr ? pointer_to(v->type) : nullptr;
        const uint64_t addr = v->address;
        set_ctx_word_value(v, addr);
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        v->is_constant = 0;
        return;
    }
    RegisterDefinition* reg = v->register_def;
    if (reg != nullptr && reg->memory_context != nullptr) {
        Context* mem = id2ctx(reg->memory_context);
        // Size and bytes are saved here because the value is about to become the address; the
        // location built below still needs the register's contents.
        const uint64_t size = v->size;
        const uint8_t* bytes = v->bytes;
        const int big_endian = v->big_endian;
        set_ctx_word_value(v, reg->memory_address);
        v->type = nullptr;
        v->type_class = TYPE_CLASS_POINTER;
        v->is_constant = 1;
        // The address means something only in the register's memory context. When that differs
        // from the context of the expression, the value carries a location that records the
        // context and a copy of the register's bytes.
        if (mem != expression_context) {
            auto* loc = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
            loc->ctx = mem;
            loc->pieces = static_cast<LocationPiece*>(tmp_alloc_zero(sizeof(LocationPiece)));
            loc->pieces_cnt = loc->pieces_max = 1;
            loc->pieces[0].size = size;
            // The extra byte keeps the request above zero when the register has size 0.
            loc->pieces[0].value = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(size) + 1));
            if (bytes != nullptr)
                std::memcpy(loc->pieces[0].value, bytes, static_cast<size_t>(size));
            v->location = loc;
            (void)big_endian;
        }
        return;
    }
    if (v->location != nullptr && v->location->pieces_cnt == 1) {
        const LocationPiece& p = v->location->pieces[0];
        // A piece that is optimized away, held in a register, given as a literal value, shifted by
        // bits or an implicit pointer has no byte address to return.
        if (!p.optimized_away && p.reg == nullptr && p.value == nullptr && p.bit_offs == 0 && p.implicit_pointer == 0) {
            const uint64_t addr = p.addr;
            set_ctx_word_value(v, addr);
            v->type = nullptr;
            v->type_class = TYPE_CLASS_POINTER;
            v->is_constant = 0;
            return;
        }
    }
    error(ERR_INV_EXPRESSION, "Invalid '&': the value has no address");
}

bool is_implicit_pointer(const ExpressionValue* v) {
    return v->location != nullptr && v->location->pieces_cnt == 1 && v->location->pieces[0].implicit_pointer != 0;
}

// A pointer value becomes the lvalue it points to (elements of type `base`).
void pointer_to_lvalue(int mode, ExpressionValue* v, Symbol* base) {
    if (is_implicit_pointer(v)) {
        // Each dereference uses up one level of the implicit pointer. No address is read, as such
        // a pointer has no value in the target; the location goes on describing the object.
        v->location->pieces[0].implicit_pointer--;
        v->alternatives = nullptr;
        v->symbol = nullptr;
        v->register_def = nullptr;
        return;
    }
    size_fixup(v);
    // The pointer's number must be fetched before the bytes and the location that hold it are
    // cleared below.
    const uint64_t addr = to_uns(mode, v);
    v->address = addr;
    v->in_target = 1;
    v->location = nullptr;
    v->bytes = nullptr;
    v->is_constant = 0;
    v->alternatives = nullptr;
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->is_function = 0;
    // A byte order fixed by the pointed-to type wins; otherwise the expression's context decides,
    // and with no context the host's order is used.
    uint32_t flags = 0;
    if (get_symbol_flags(base, &flags) < 0)
        sym_error("Cannot retrieve symbol flags");
    if (flags & 0x1000)
        v->big_endian = 1;
    else if (flags & 0x2000)
        v->big_endian = 0;
    else
        v->big_endian = expression_context != nullptr ? expression_context->big_endian : expression_host_big_endian;
}

// The element type takes over the value.
void retype(ExpressionValue* v, Symbol* type) {
    // Only type, class and size change here. The address or bytes stay, so the value is seen as
    // the new type at the same place.
    v->type = type;
    if (get_symbol_type_class(type, &v->type_class) < 0)
        sym_error("Cannot retrieve symbol type class");
    uint64_t size = 0;
    if (get_symbol_size(type, &size) < 0)
        sym_error("Cannot retrieve symbol size");
    v->size = size;
    set_value_props(v);
}

void op_deref_operand(int mode, ExpressionValue* v) {
    operand(mode, v);
    op_deref(mode, v);
}

} // namespace

void op_deref(int mode, ExpressionValue* v) {
    // Expects the pointer or array already in v and reads no tokens, so the * and -> operators and
    // the following of references can all share it.
    if (mode == EXPR_MODE_PARSE)
        return;
    if (v->type_class != TYPE_CLASS_POINTER && v->type_class != TYPE_CLASS_ARRAY)
        error(ERR_INV_EXPRESSION, "Array or pointer type expected");
    if (v->type == nullptr)
        error(ERR_OTHER, "Array or pointer base type is unknown");
    Symbol* base = nullptr;
    if (get_symbol_base_type(v->type, &base) < 0)
        sym_error("Cannot retrieve symbol type");
    if (base == nullptr)
        error(ERR_OTHER, "Array or pointer base type is unknown");
    // A pointer has to be read to find its target, but an array value already denotes its storage.
    // For an array only the type narrows, so *a is the element at the array's own start.
    if (v->type_class == TYPE_CLASS_POINTER)
        pointer_to_lvalue(mode, v, base);
    retype(v, base);
}

namespace {

// A reference reads as the object it refers to.
void follow_references(int mode, ExpressionValue* v) {
    // The one counter covers both loops, so links in the type chain and dereferences are counted
    // together.
    int steps = 0;
    while (v->type != nullptr && v->type_class == TYPE_CLASS_POINTER) {
        bool is_reference = false;
        Symbol* type = v->type;
        // The reference flag may sit on any link of the type chain, for instance below an alias,
        // so the walk goes on until the chain ends or points to itself.
        for (;;) {
            uint32_t flags = 0;
            if (get_symbol_flags(type, &flags) < 0)
                sym_error("Cannot retrieve symbol flags");
            if (flags & 0x800)
                is_reference = true;
            Symbol* next = nullptr;
            if (get_symbol_type(type, &next) < 0)
                sym_error("Cannot retrieve symbol type");
            if (next == nullptr || next == type)
                break;
            walk_step(&steps, "Cannot retrieve symbol type");
            type = next;
        }
        // An ordinary pointer stays a pointer; only references are read through without being
        // asked. The outer loop then handles an object that is itself a reference.
        if (!is_reference)
            return;
        walk_step(&steps, "Cannot retrieve symbol type");
        op_deref(mode, v);
    }
}

// The value of a register's child register named `name`, or given by ID.
void register_field(int mode, ExpressionValue* v, const char* name, const char* id) {
    // An ID identifies the register by itself, so the register on the left of the dot is not
    // consulted. A top-frame ID is read in the frame the expression is evaluated in.
    if (id != nullptr) {
        Context* ctx = nullptr;
        int frame = STACK_NO_FRAME;
        RegisterDefinition* def = nullptr;
        if (id2register(id, &ctx, &frame, &def) < 0)
            exception(errno);
        reg2value(mode, ctx, frame == STACK_TOP_FRAME ? expression_frame : frame, def, v);
        return;
    }
    RegisterDefinition* parent = v->register_def;
    // A value that carries its own context is searched there, so its fields come from the register
    // set it belongs to.
    Context* ctx = v->location != nullptr && v->location->ctx != nullptr ? v->location->ctx : expression_context;
    RegisterDefinition* defs = ctx != nullptr ? get_reg_definitions(ctx) : nullptr;
    for (RegisterDefinition* def = defs; def != nullptr && def->name != nullptr; def++) {
        // Matches direct children of this register only, so equal names under another parent are
        // passed over. The table ends at an entry without a name.
        if (def->parent == parent && std::strcmp(def->name, name) == 0) {
            // expression_frame belongs to expression_context, so a register of another context is
            // read without a frame.
            reg2value(mode, ctx, ctx == expression_context ? expression_frame : STACK_NO_FRAME, def, v);
            return;
        }
    }
    error(ERR_INV_EXPRESSION, "Unknown register: %s", name);
}

void member_value(int mode, ExpressionValue* v, const char* name, const char* id) {
    // For an object in target memory the base is its address, and field locations come out as
    // addresses. For held bytes it stays 0, and they come out as offsets into those bytes.
    uint64_t base = 0;
    const bool in_target = v->in_target != 0;
    if (mode == EXPR_MODE_EVALUATE) {
        if (in_target) {
            base = v->address;
        } else {
            load_value(v);
        }
    }
    Symbol* field = nullptr;
    LocationExpressionState* loc = nullptr;
    int big_endian = v->big_endian;
    if (!find_field(mode, v->type, base, name, id, &field, &loc, &big_endian))
        error(ERR_SYM_NOT_FOUND, "Invalid field name or ID");
    int field_class = 0;
    Symbol* field_type = nullptr;
    if (get_symbol_class(field, &field_class) < 0)
        sym_error("Cannot retrieve symbol class");
    if (get_symbol_type(field, &field_type) < 0)
        sym_error("Cannot retrieve symbol type");
    // These described the whole object and would be wrong for the member.
    v->register_def = nullptr;
    v->symbol = nullptr;
    v->alternatives = nullptr;
    // A member function yields its address as a pointer value marked is_function, which op_address
    // later leaves alone.
    if (field_class == SYM_CLASS_FUNCTION) {
        uint64_t addr = 0;
        if (mode == EXPR_MODE_EVALUATE) {
            if (loc == nullptr || loc->stk_pos != 1 || loc->pieces_cnt != 0)
                error(ERR_INV_EXPRESSION, "Invalid symbol location expression");
            addr = loc->stk[0];
        }
        Symbol* type = field_type != nullptr ? pointer_to(field_type) : nullptr;
        set_ctx_word_value(v, addr);
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        v->is_function = 1;
        v->symbol = field;
        v->location = loc;
        set_value_props(v);
        return;
    }
    v->type = field_type;
    if (get_symbol_type_class(field, &v->type_class) < 0)
        sym_error("Cannot retrieve symbol type class");
    uint64_t size = 0;
    if (get_symbol_size(field, &size) < 0)
        sym_error("Cannot retrieve field size");
    // Without evaluation only type and size are needed, so no location is resolved and no target
    // memory is read.
    if (mode != EXPR_MODE_EVALUATE) {
        v->size = size;
        v->location = loc;
        set_value_props(v);
        return;
    }
    if (!in_target) {
        if (loc == nullptr || loc->stk_pos != 1 || loc->pieces_cnt != 0)
            error(ERR_OTHER, "Invalid location expression");
        // In an 8-byte object a 4-byte member at offset 4 just fits; at offset 6 only 2 bytes
        // remain and it is refused. The test needs the object's size, so v->size is replaced only
        // afterwards.
        const uint64_t offset = loc->stk[0];
        // Overflow-safe: the member must lie inside the object's bytes.
        if (offset > v->size || size > v->size - offset)
            error(ERR_OTHER, "Invalid location expression");
        v->bytes += offset;
        v->size = size;
    } else if (loc != nullptr && loc->pieces_cnt > 0) {
        StackFrame* frame = nullptr;
        if (expression_frame != STACK_NO_FRAME && get_frame_info(expression_context, expression_frame, &frame) < 0)
            sym_error("Cannot get stack frame info");
        void* data = nullptr;
        size_t data_size = 0;
        read_location_pieces(expression_context, frame, loc->pieces, loc->pieces_cnt, big_endian, &data, &data_size);
        // set_value resets type and class, so the member's own are saved and put back. If the
        // pieces deliver fewer bytes than the declared size, the shorter length is used.
        Symbol* type = v->type;
        const int tc = v->type_class;
        set_value(v, data, data_size < size ? data_size : size, big_endian);
        v->type = type;
        v->type_class = tc;
        sign_extend(v, loc->pieces, loc->pieces_cnt);
    } else {
        if (loc == nullptr || loc->stk_pos != 1)
            error(ERR_OTHER, "Invalid location expression");
        // The base went into find_field, so the result is already the member's full address and
        // nothing is added here.
        v->address = loc->stk[0];
        v->in_target = 1;
        v->size = size;
    }
    set_value_endianness(&v->big_endian, field, field_type);
    v->location = loc;
    if (field_class == SYM_CLASS_REFERENCE)
        check_hidden_redirection(v);
    set_value_props(v);
}

void index_value(int mode, ExpressionValue* v) {
    next_sy();
    // The index is built in a value of its own, leaving v intact until both are known. The closing
    // bracket is left to postfix_expression.
    ExpressionValue index;
    init_value(&index);
    {
        NestingGuard guard;
        conditional_expression(mode, &index);
    }
    if (mode == EXPR_MODE_PARSE)
        return;
    if (v->type_class != TYPE_CLASS_POINTER && v->type_class != TYPE_CLASS_ARRAY)
        error(ERR_INV_EXPRESSION, "Array or pointer expected");
    if (v->type == nullptr)
        error(ERR_INV_EXPRESSION, "Value type is unknown");
    Symbol* elem = nullptr;
    if (get_symbol_base_type(v->type, &elem) < 0)
        sym_error("Cannot get array element type");
    if (elem == nullptr)
        error(ERR_INV_EXPRESSION, "Array element type is unknown");
    int elem_class = 0;
    if (get_symbol_type_class(elem, &elem_class) < 0)
        sym_error("Cannot get type class of the array element");
    const bool is_pointer = v->type_class == TYPE_CLASS_POINTER;
    // The array type is kept for the lower bound lookup. A pointer is first turned into the
    // element it points at, and the offset is then added to that address.
    Symbol* array_type = v->type;
    if (is_pointer)
        pointer_to_lvalue(mode, v, elem);
    uint64_t elem_size = 0;
    if (get_symbol_size(elem, &elem_size) < 0)
        sym_error("Cannot get array element size");
    if (mode == EXPR_MODE_EVALUATE) {
        const int64_t i = to_int(mode, &index);
        // Arrays may start at a bound other than 0: with lower bound 1, index 3 is element 2.
        // Pointers count from 0 and accept negative indexes.
        int64_t lower = 0;
        if (!is_pointer && get_symbol_lower_bound(array_type, &lower) < 0)
            sym_error("Cannot get array lower bound");
        if (!is_pointer && i < lower)
            error(ERR_INV_EXPRESSION, "Invalid index");
        // Unsigned arithmetic lets a negative pointer index wrap as intended: index -1 with 4-byte
        // elements gives an offset of 2^64 - 4, and adding it moves the address back by 4.
        const uint64_t n = static_cast<uint64_t>(i) - static_cast<uint64_t>(lower);
        if (v->bit_stride == 0) {
            const uint64_t offset = n * elem_size;
            if (v->in_target) {
                v->address += offset;
            } else {
                load_value(v);
                // Overflow-safe: the element must lie inside the held bytes.
                if ((elem_size != 0 && n > UINT64_MAX / elem_size) || offset > v->size || elem_size > v->size - offset)
                    error(ERR_INV_EXPRESSION, "Invalid index");
                v->bytes += offset;
            }
        } else {
            // Packed elements need not start on a byte, so the bits are copied one by one into a
            // fresh buffer of the element's full size.
            const uint64_t stride = v->bit_stride;
            load_value(v);
            const uint64_t total_bits = v->size > UINT64_MAX / 8 ? UINT64_MAX : v->size * 8;
            // The division comes first, so the products after it cannot wrap. A stride wider than
            // the element is refused too, as its bits would not fit the output buffer.
            if (n > UINT64_MAX / stride || n * stride > total_bits || stride > total_bits - n * stride ||
                stride > elem_size * 8)
                error(ERR_INV_EXPRESSION, "Invalid index");
            // With stride 3 and n = 2 the element covers bits 6 to 8 and crosses into the second
            // byte. In little-endian order they land in bits 0 to 2 of the output; in a big-endian
            // one-byte element they fill positions 5 to 7, its low end.
            const uint64_t first = n * stride;
            auto* out = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(elem_size) + 1));
            const bool be = v->big_endian != 0;
            for (uint64_t k = 0; k < stride; k++) {
                const uint64_t src = first + k;
                const uint8_t byte = v->bytes[src / 8];
                const unsigned bit = be ? 7 - src % 8 : src % 8;
                if ((byte >> bit) & 1) {
                    // Low-order bits of the element: at the low end of a
                    // little-endian buffer, right-aligned in a big-endian one.
                    const uint64_t dst = be ? (elem_size * 8 - stride) + k : k;
                    const unsigned dbit = be ? 7 - dst % 8 : dst % 8;
                    out[dst / 8] |= static_cast<uint8_t>(1u << dbit);
                }
            }
            v->bytes = out;
            v->size = elem_size;
            v->in_target = 0;
            // The copy leaves the upper bits zero, so a negative packed integer needs its sign bit
            // spread.
            if (elem_class == TYPE_CLASS_INTEGER)
                bit_sign_extend(v, static_cast<unsigned>(stride));
        }
    }
    // Shared by all modes past parsing: whatever path was taken, v now describes one element and
    // no longer the symbol or register it came from.
    v->size = elem_size;
    v->alternatives = nullptr;
    v->symbol = nullptr;
    v->register_def = nullptr;
    v->location = nullptr;
    v->type = elem;
    v->type_class = elem_class;
    set_value_props(v);
}

void call_value(int mode, ExpressionValue* v) {
    // A parse pass has no handler to look at, so it must still walk the argument list. In other
    // modes a value without a handler goes to target_function_call with the opening parenthesis
    // still the current token.
    if (v->call_handler == nullptr && mode != EXPR_MODE_PARSE)
        return target_function_call(mode, v);
    next_sy();
    std::vector<ExpressionValue> args;
    if (lex.text_sy != ')') {
        for (;;) {
            ExpressionValue a;
            init_value(&a);
            {
                NestingGuard guard;
                // Arguments are conditional expressions, which leaves the comma free to separate
                // them.
                conditional_expression(mode, &a);
            }
            args.push_back(a);
            if (lex.text_sy != ',')
                break;
            next_sy();
        }
    }
    if (lex.text_sy != ')')
        error(ERR_INV_EXPRESSION, "')' expected");
    if (mode == EXPR_MODE_PARSE) {
        init_value(v);
    } else {
        // Argument values are loaded only when evaluating, so the handler finds their bytes at
        // hand; in other modes it gets them unloaded.
        if (mode == EXPR_MODE_EVALUATE)
            for (ExpressionValue& a : args) load_value(&a);
        v->call_handler(mode, v, args.data(), static_cast<unsigned>(args.size()));
    }
    next_sy();
}

} // namespace

void target_function_call(int mode, ExpressionValue* v) {
    (void)mode;
    (void)v;
    error(ERR_UNSUPPORTED, "Calls of target functions are not supported");
}

void op_field(int mode, ExpressionValue* v) {
    if (lex.text_sy != SY_NAME && lex.text_sy != SY_ID)
        error(ERR_INV_EXPRESSION, "Field name expected");
    const bool by_id = lex.text_sy == SY_ID;
    // The name is copied before next_sy() replaces the token that holds it; name and id below
    // point into this copy.
    const std::string text(reinterpret_cast<const char*>(lex.text_val.bytes));
    next_sy();
    if (mode == EXPR_MODE_PARSE)
        return;
    const char* name = by_id ? nullptr : text.c_str();
    const char* id = by_id ? text.c_str() : nullptr;
    // A callback takes precedence over the type's own members, but only for names; a field given
    // by ID goes on to the checks below.
    if (v->field_callback != nullptr && name != nullptr)
        return v->field_callback(mode, v, name);
    if (v->type_class == TYPE_CLASS_COMPOSITE && v->type != nullptr)
        return member_value(mode, v, name, id);
    if (v->register_def == nullptr)
        error(ERR_INV_EXPRESSION, "Composite type expected");
    register_field(mode, v, name, id);
}

void lazy_unary_expression(int mode, ExpressionValue* v) {
    switch (lex.text_sy) {
    case '!':
        return op_not(mode, v);
    case '~':
        return op_complement(mode, v);
    case '-':
        return op_negate(mode, v);
    case '+':
        return operand(mode, v);
    case '*':
        return op_deref_operand(mode, v);
    case '&':
        return op_address(mode, v);
    case SY_SIZEOF:
        return op_sizeof(mode, v);
    case '(': {
        // An opening parenthesis may begin a cast, as in (int)x, or a grouped expression, as in
        // (x)+1. The position is saved, a type name is tried, and on failure the lexer returns to
        // the parenthesis so that postfix_expression sees it again.
        const int pos = lex.sy_pos;
        next_sy();
        Symbol* type = nullptr;
        if (type_name(mode, &type))
            return op_cast(mode, type, v);
        rewind_to(pos);
        return postfix_expression(mode, v);
    }
    default:
        return postfix_expression(mode, v);
    }
}

void postfix_expression(int mode, ExpressionValue* v) {
    primary_expression(mode, v);
    for (;;) {
        // References are followed before each operator and once more before the return, so
        // operators and callers see the object and not the reference.
        if (mode != EXPR_MODE_PARSE)
            follow_references(mode, v);
        switch (lex.text_sy) {
        case '.':
            next_sy();
            op_field(mode, v);
            break;
        case SY_REF:
            next_sy();
            // The pointer's target may itself be a reference, so it is followed again before the
            // field is looked up.
            op_deref(mode, v);
            if (mode != EXPR_MODE_PARSE)
                follow_references(mode, v);
            op_field(mode, v);
            break;
        case '[':
            index_value(mode, v);
            if (lex.text_sy != ']')
                error(ERR_INV_EXPRESSION, "']' expected");
            next_sy();
            break;
        case '(':
            call_value(mode, v);
            break;
        default:
            // A value with a call handler has no use except being called, so it may not end the
            // expression uncalled.
            if (v->call_handler != nullptr && mode != EXPR_MODE_PARSE)
                error(ERR_INV_EXPRESSION, "'(' expected");
            return;
        }
    }
}

void primary_expression(int mode, ExpressionValue* v) {
    switch (lex.text_sy) {
    case '(': {
        next_sy();
        NestingGuard guard;
        conditional_expression(mode, v);
        while (lex.text_sy == ',') {
            next_sy();
            // Comma operator: the earlier result is dropped and the last one stays, so (1, 2)
            // yields 2.
            init_value(v);
            conditional_expression(mode, v);
        }
        if (lex.text_sy != ')')
            error(ERR_INV_EXPRESSION, "Missing ')'");
        next_sy();
        return;
    }
    case SY_VAL: {
        *v = lex.text_val;
        // The flags are saved along with the value, since next_sy() moves the lexer on to the next
        // token.
        const int flags = lex.text_val_flags;
        next_sy();
        // A string literal before a scope operator is being used as a scope name, so it is
        // reported as an unknown identifier.
        if ((flags & LIT_STRING) && lex.text_sy == SY_SCOPE)
            error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", reinterpret_cast<const char*>(v->bytes));
        // Typing looks up the program's symbols, which a pure parse has no need of.
        if (mode != EXPR_MODE_PARSE)
            type_literal(v, flags);
        return;
    }
    case SY_NAME:
    case SY_ID:
        if (qualified_name(mode, nullptr, 0, v) == SYM_CLASS_TYPE)
            error(ERR_INV_EXPRESSION, "Illegal usage of a type in expression");
        return;
    case SY_SCOPE: {
        next_sy();
        // A leading scope operator passes an empty value as the enclosing scope, where a plain
        // name passes none.
        ExpressionValue global;
        init_value(&global);
        if (qualified_name(mode, &global, 0, v) == SYM_CLASS_TYPE)
            error(ERR_INV_EXPRESSION, "Illegal usage of a type in expression");
        return;
    }
    default:
        error(ERR_INV_EXPRESSION, "Syntax error");
    }
}

} // namespace expr
