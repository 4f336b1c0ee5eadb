// The location-expression machine: runs rewritten DWARF expressions on a
// stack of unsigned 64-bit values. Working state lives in module statics for
// one run at a time; nested runs (entry values, extension operations) park the
// position in the state, clear the statics and take them back afterwards.

#include "services/dwarf/dwarf_expr.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_io.h"
#include "services/stacktrace.h"

namespace {

// Per-run statics.
LocationExpressionState* state;
// The current run's commands: `code_pos` is the next unread byte, and `code_len` ends the run.
// While a location table entry runs, `code_len` is narrowed to that entry's end.
uint8_t* code;
size_t code_pos;
size_t code_len;
RegisterDefinition* reg_def;
uint8_t* value_addr;
size_t value_size;
int implicit_pointer;

// Bounds shared by a run and everything nested in it.
unsigned steps;
// Counts the live NestGuards. Zero marks the outermost run, the only one that resets `steps`.
unsigned nesting;

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }
[[noreturn]] void invalid_command() { dwarf_error("Invalid command"); }
// Turns the failure of a call that reports through errno into an exception. An errno of 0 becomes
// ERR_OTHER, so a failure is never raised with code 0.
[[noreturn]] void raise_errno() {
    int err = errno;
    exception(err != 0 ? err : ERR_OTHER);
}

bool big_endian() { return state->reg_id_scheme.big_endian != 0; }

// Builds the value from its most significant byte down, whichever end that byte is stored at. With
// little-endian bytes 34 12 and n = 2, the loop takes 0x12 first, then 0x34, giving 0x1234.
uint64_t read_n(unsigned n) {
    if (code_pos + n > code_len)
        invalid_command();
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | code[code_pos + (big_endian() ? i : n - 1 - i)];
    code_pos += n;
    return v;
}

uint8_t read_u1() { return static_cast<uint8_t>(read_n(1)); }
uint16_t read_u2() { return static_cast<uint16_t>(read_n(2)); }
uint32_t read_u4() { return static_cast<uint32_t>(read_n(4)); }
uint64_t read_u8() { return read_n(8); }

uint64_t read_ua() {
    switch (state->addr_size) {
    case 1:
    case 2:
    case 4:
    case 8:
        return read_n(static_cast<unsigned>(state->addr_size));
    default:
        dwarf_error("Invalid address size");
    }
}

// A number runs on to the end of the commands at the most.
DioLeb128 read_leb128() {
    DioLeb128 n;
    if (code_pos >= code_len || dio_DecodeLEB128(code + code_pos, code_len - code_pos, SIZE_MAX, &n) != 0)
        invalid_command();
    code_pos += n.size;
    return n;
}

uint64_t read_uleb128() { return read_leb128().value; }

int64_t read_sleb128() { return static_cast<int64_t>(dio_SignExtendLEB128(read_leb128(), 64)); }

// Flips the sign bit and subtracts it again, which fills the upper bits with it. For 0xFE and 1
// byte, m is 0x80: 0xFE ^ 0x80 = 0x7E, and 0x7E - 0x80 = -2. `bytes` must be at least 1.
uint64_t sign_extend(uint64_t v, unsigned bytes) {
    if (bytes >= 8)
        return v;
    unsigned bits = bytes * 8;
    uint64_t m = uint64_t{1} << (bits - 1);
    v &= (m << 1) - 1;
    return (v ^ m) - m;
}

// Must come before top() or any direct look into the stack, since those check nothing themselves;
// pop() calls it on its own.
void need(unsigned n) {
    if (state->stk_pos < n)
        dwarf_error("Invalid location expression stack");
}

// A reference into the stack, so operations can change the value in place. It goes stale when
// ensure_stack() moves the array, which the loop does only between operations.
uint64_t& top() { return state->stk[state->stk_pos - 1]; }

uint64_t pop() {
    need(1);
    return state->stk[--state->stk_pos];
}

void push(uint64_t v) {
    // The loop keeps 4 free slots; an operation pushes at most one value.
    state->stk[state->stk_pos++] = v;
}

// Grows the stack by 8 slots whenever fewer than 4 are free. With 8 slots and 5 in use, 5 + 4
// exceeds 8, so it grows to 16.
void ensure_stack() {
    if (state->stk_pos + 4 <= state->stk_max)
        return;
    if (state->stk_max + 8 > kExprMaxStack)
        dwarf_error("Location expression stack overflow");
    state->stk = static_cast<uint64_t*>(tmp_realloc(state->stk, sizeof(uint64_t) * (state->stk_max + 8)));
    state->stk_max += 8;
}

// `size` must not exceed 8, the size of the buffer; callers check this through address_size() or
// deref_size_operand(). A size of 0 gives 0 without touching memory.
uint64_t read_memory(uint64_t addr, size_t size) {
    if (size == 0)
        return 0;
    uint8_t buf[8];
    if (context_read_mem(state->ctx, addr, buf, size) < 0)
        raise_errno();
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++) v = (v << 8) | buf[big_endian() ? i : size - 1 - i];
    return v;
}

size_t deref_size_operand() {
    uint8_t size = read_u1();
    // The value is 64 bits wide: a larger read would not fit it.
    if (size > 8)
        dwarf_error("Invalid size of memory read in location expression");
    return size;
}

size_t address_size() {
    switch (state->addr_size) {
    case 1:
    case 2:
    case 4:
    case 8:
        return state->addr_size;
    default:
        dwarf_error("Invalid address size");
    }
}

// Never returns null: an ID that names no register raises. IDs wider than 32 bits are refused
// before the cast, which would otherwise cut them down to the number of some other register.
RegisterDefinition* register_of(uint64_t id) {
    RegisterDefinition* def =
        id > 0xffffffffu ? nullptr : get_reg_by_id(state->ctx, static_cast<unsigned>(id), &state->reg_id_scheme);
    if (def == nullptr) {
        if (id > 0xffffffffu)
            set_errno(ERR_OTHER, "Invalid register ID");
        raise_errno();
    }
    return def;
}

uint64_t register_value(uint64_t id) {
    RegisterDefinition* def = register_of(id);
    uint64_t v = 0;
    if (read_reg_value(state->stack_frame, def, &v) < 0)
        raise_errno();
    return v;
}

// A register or an implicit value describes a whole location, so only the end of the commands or
// an operation that closes or adjusts a piece may follow. Inside a location table entry the end is
// that of the entry.
void check_last(const char* msg) {
    if (code_pos >= code_len)
        return;
    uint8_t next = code[code_pos];
    if (next == OP_piece || next == OP_bit_piece || next == OP_IMPLICIT_PTR_OFS)
        return;
    dwarf_error(msg);
}

// The offset counts from the byte after the operand, where `code_pos` already stands. With the
// opcode at 10 and its operand at 11 and 12, an offset of -13 leads to 0. Landing exactly on
// `code_len` is allowed and ends the run.
void jump(int16_t offset) {
    int64_t dest = static_cast<int64_t>(code_pos) + offset;
    if (dest < 0 || static_cast<uint64_t>(dest) > code_len)
        invalid_command();
    code_pos = static_cast<size_t>(dest);
}

// Returns a zeroed piece. The pointer holds only until the next call, which may move the array.
LocationPiece* append_piece() {
    if (state->pieces_cnt >= kExprMaxPieces)
        dwarf_error("Location expression has too many pieces");
    if (state->pieces_cnt >= state->pieces_max) {
        state->pieces_max += 4;
        state->pieces =
            static_cast<LocationPiece*>(tmp_realloc(state->pieces, sizeof(LocationPiece) * state->pieces_max));
    }
    LocationPiece* p = state->pieces + state->pieces_cnt++;
    *p = LocationPiece{};
    return p;
}

// Bytes of implicit value behind the piece closed last.
size_t closed_value_size;

// Turns what the commands so far have described into a piece: a pending register first, then value
// bytes, then an address popped from the stack. With none of these the piece is marked optimized
// away. The pending state is cleared so that the next piece starts empty.
LocationPiece* close_piece() {
    LocationPiece* p = append_piece();
    closed_value_size = 0;
    if (reg_def != nullptr) {
        p->reg = reg_def;
        p->size = reg_def->size;
    } else if (value_addr != nullptr) {
        p->value = value_addr;
        p->size = value_size;
        closed_value_size = value_size;
    } else if (state->stk_pos > 0) {
        p->addr = state->stk[--state->stk_pos];
    } else {
        p->optimized_away = 1;
    }
    p->implicit_pointer = implicit_pointer;
    reg_def = nullptr;
    value_addr = nullptr;
    value_size = 0;
    implicit_pointer = 0;
    return p;
}

// A piece of an implicit value may be wider than the value: readers take the
// piece's size from its value bytes, so they are zero-extended to it.
void fit_value(LocationPiece* p, uint64_t bytes) {
    // Works only right after close_piece(), while `closed_value_size` still belongs to this piece.
    // Pieces without value bytes, or no wider than their value, stay as they are.
    if (p->value == nullptr || bytes <= closed_value_size)
        return;
    if (bytes > 0x10000)
        dwarf_error("Invalid size of implicit value");
    // A 4-byte value in an 8-byte piece gets 8 zeroed bytes, the first 4 of which are then copied
    // from the value.
    uint8_t* v = static_cast<uint8_t*>(tmp_alloc_zero(static_cast<size_t>(bytes)));
    memcpy(v, p->value, closed_value_size);
    p->value = v;
}

// Tells whether the end of the run must still close a piece. A plain value on the stack does not
// count: it stays there as the result.
bool pending() { return reg_def != nullptr || value_addr != nullptr || implicit_pointer != 0; }

void clear_statics() {
    state = nullptr;
    code = nullptr;
    code_pos = 0;
    code_len = 0;
    reg_def = nullptr;
    value_addr = nullptr;
    value_size = 0;
    implicit_pointer = 0;
}

// Nested runs see clean statics; the position travels through the state.
struct Parked {
    // Holds the statics that have no place in the state; the code pointer, position and length are
    // reloaded from the state itself.
    LocationExpressionState* s;
    RegisterDefinition* reg;
    uint8_t* val;
    size_t val_size;
    int ip;
};

Parked park() {
    Parked p{state, reg_def, value_addr, value_size, implicit_pointer};
    state->code_pos = code_pos;
    clear_statics();
    return p;
}

// Takes position and length from the state, not from the parked copy. A position changed in the
// state meanwhile is therefore taken up, and a narrowed length must have been stored there too.
void unpark(const Parked& p) {
    state = p.s;
    code = state->code;
    code_pos = state->code_pos;
    code_len = state->code_len;
    reg_def = p.reg;
    value_addr = p.val;
    value_size = p.val_size;
    implicit_pointer = p.ip;
}

struct NestGuard {
    // The limit is tested before the count goes up, so a refused level leaves `nesting` unchanged.
    NestGuard() {
        if (nesting >= kExprMaxNesting)
            dwarf_error("Location expression nested too deeply");
        nesting++;
    }
    ~NestGuard() { nesting--; }
};

void run_loop();

// The frame address of a frame is known once the frame has been walked, and
// walking may move the frame records: the state's frame is looked up again.
void walk_frame() {
    StackFrame* f = state->stack_frame;
    if (f == nullptr || f->is_walked || f->ctx == nullptr)
        return;
    Context* ctx = f->ctx;
    const int n = f->frame;
    // Failures of the walk other than a cache miss are ignored, so errno is put back on the ways
    // out that do not raise.
    const int saved = errno;
    StackFrame* cached = nullptr;
    // A frame record of the caller's own is used as it is.
    if (get_cached_frame_info(ctx, n, &cached) < 0 || cached != f) {
        errno = saved;
        return;
    }
    // A walk that waits for data must run the whole transaction again.
    if (get_prev_frame(ctx, n) < 0 && errno == ERR_CACHE_MISS)
        exception(ERR_CACHE_MISS);
    // Looks the frame up by number, since `f` may no longer point to its record after the walk.
    StackFrame* again = nullptr;
    if (get_cached_frame_info(ctx, n, &again) == 0 && again != nullptr)
        state->stack_frame = again;
    errno = saved;
}

// Runs the block in its operand as an expression of its own in the calling frame, then pushes its
// one result. The nested run is trapped so that this run's statics are restored before an error
// goes on.
void op_entry_value() {
    uint64_t len = read_uleb128();
    // Compared by subtraction, since adding a huge length to the position could wrap around.
    if (len > code_len - code_pos)
        invalid_command();
    const size_t block = code_pos;
    int frame_no = state->stack_frame != nullptr ? state->stack_frame->frame : -1;
    Context* ctx = state->ctx;
    StackFrame* own = state->stack_frame;
    StackFrame* cached = nullptr;
    // Records before the walk whether the frame came from the cache. Only then is it looked up
    // again afterwards; a record of the caller's own stays in use.
    const bool own_cached = own != nullptr && own->ctx != nullptr &&
                            get_cached_frame_info(own->ctx, frame_no, &cached) == 0 && cached == own;
    Context* own_ctx = own_cached ? own->ctx : nullptr;
    NestGuard guard;
    Parked parked = park();
    LocationExpressionState* outer = parked.s;
    uint64_t result = 0;
    int err = trap_run([&] {
        int prev = get_prev_frame(ctx, frame_no);
        if (prev < 0)
            raise_errno();
        // The walk may have moved the frame records.
        StackFrame* again = nullptr;
        if (own_ctx != nullptr && get_cached_frame_info(own_ctx, frame_no, &again) == 0 && again != nullptr)
            outer->stack_frame = again;
        StackFrame* info = nullptr;
        if (get_frame_info(ctx, prev, &info) < 0)
            raise_errno();
        // The new state takes over the register scheme, address size and client operation, but no
        // arguments: OP_push_object_address inside the block raises.
        auto* s = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
        s->ctx = ctx;
        s->stack_frame = info;
        s->reg_id_scheme = outer->reg_id_scheme;
        s->addr_size = outer->addr_size;
        s->client_op = outer->client_op;
        // The block is a slice of the outer code, and positions in the nested run count from its
        // start.
        s->code = outer->code + block;
        s->code_len = static_cast<size_t>(len);
        s->stk_max = 8;
        s->stk = static_cast<uint64_t*>(tmp_alloc(sizeof(uint64_t) * s->stk_max));
        if (evaluate_vm_expression(s) < 0)
            raise_errno();
        if (s->pieces_cnt > 0) {
            void* value = nullptr;
            size_t size = 0;
            read_location_pieces(ctx, info, s->pieces, s->pieces_cnt, 0, &value, &size);
            if (size > 8)
                dwarf_error("Invalid OP_entry_value expression");
            const uint8_t* b = static_cast<const uint8_t*>(value);
            // Takes the last byte first, so b[0] ends up least significant: 78 56 34 12 gives
            // 0x12345678.
            for (size_t i = size; i > 0; i--) result = (result << 8) | b[i - 1];
        } else {
            if (s->stk_pos != 1)
                dwarf_error("Invalid OP_entry_value expression");
            result = s->stk[0];
        }
    });
    unpark(parked);
    // The restored position is still the start of the block, so it is moved past the block here.
    code_pos = block + static_cast<size_t>(len);
    if (err != 0)
        exception(err);
    ensure_stack();
    push(result);
}

// Pops a selector and runs the commands of the first entry whose range holds it. Each entry is a
// 2-byte length, then a start and a size as LEB128 numbers, then commands.
void op_location_table() {
    uint64_t selector = pop();
    uint16_t table_len = read_u2();
    const size_t table_end = code_pos + table_len;
    if (table_end > code_len)
        invalid_command();
    for (;;) {
        // read_u2() checks only against the end of the code, so the end of the table is checked
        // here.
        if (code_pos + 2 > table_end)
            invalid_command();
        uint16_t entry_len = read_u2();
        // An entry of length 0 closes the table: no range held the selector.
        if (entry_len == 0)
            str_exception(ERR_OTHER, "Object is not available at this location in the code");
        const size_t entry_end = code_pos + entry_len;
        if (entry_end > table_end)
            invalid_command();
        uint64_t start = read_uleb128();
        uint64_t size = read_uleb128();
        if (code_pos > entry_end)
            invalid_command();
        // A size of 0 matches every selector. Otherwise start 0x100 and size 0x20 accept 0x11F
        // (0x1F < 0x20) but not 0x120. Subtracting avoids the overflow that start + size could
        // have.
        if (size == 0 || (start <= selector && selector - start < size)) {
            const size_t saved_len = code_len;
            const size_t saved_state_len = state->code_len;
            LocationExpressionState* s = state;
            NestGuard guard;
            code_len = entry_end;
            // The state's length is narrowed along with the static one, because unpark() reloads
            // it from the state when an operation in the entry parks the run.
            s->code_len = entry_end;
            int err = trap_run([] { run_loop(); });
            s->code_len = saved_state_len;
            code_len = saved_len;
            if (err != 0)
                exception(err);
            // Goes on behind the table, skipping the entries left. Whatever the chosen entry left
            // on the stack or pending stays for the commands that follow, such as OP_piece.
            code_pos = table_end;
            return;
        }
        code_pos = entry_end;
    }
}

// Moves the described location on by `offset` bytes and raises its implicit pointer count. A lone
// address just has the offset added; pieces are rebuilt without their first `offset` bytes.
void op_implicit_pointer_offset() {
    uint64_t offset = read_uleb128();
    if (reg_def != nullptr || value_addr != nullptr)
        close_piece();
    if (state->pieces_cnt == 0) {
        need(1);
        top() += offset;
        implicit_pointer++;
        return;
    }
    LocationPiece* old = state->pieces;
    uint32_t old_cnt = state->pieces_cnt;
    // Detaching the old array makes append_piece() start a new one, so the old pieces can be read
    // while the new ones are written.
    state->pieces = nullptr;
    state->pieces_cnt = 0;
    state->pieces_max = 0;
    // Counted in bits, as pieces may be. With offset 6 and two 4-byte pieces, the cut is at 48:
    // the first piece (0 to 32) is dropped, and the second (32 to 64) loses 16 bits and becomes 16
    // bits at bit offset 16.
    const uint64_t cut = offset * 8;
    uint64_t bit_pos = 0;
    for (uint32_t i = 0; i < old_cnt; i++) {
        LocationPiece p = old[i];
        // A bit size of 0 means the piece is measured in bytes. The limit keeps its size in bits
        // within 32 bits.
        if (p.bit_size == 0) {
            if (p.size > 0xffffffffu / 8)
                dwarf_error("Invalid size of implicit value");
            p.bit_size = static_cast<uint32_t>(p.size * 8);
        }
        const uint64_t start = bit_pos;
        const uint64_t end = bit_pos + p.bit_size;
        bit_pos = end;
        if (end <= cut)
            continue;
        if (start < cut) {
            const uint64_t d = cut - start;
            p.bit_offs += static_cast<uint32_t>(d);
            p.bit_size -= static_cast<uint32_t>(d);
        }
        // Whole bytes from the start of the piece go back to the byte form.
        if (p.bit_offs == 0 && p.bit_size % 8 == 0) {
            p.size = p.bit_size / 8;
            p.bit_size = 0;
        }
        p.implicit_pointer++;
        LocationPiece* n = append_piece();
        *n = p;
    }
    // No piece is left when the offset reaches or passes the end of them all.
    if (state->pieces_cnt == 0)
        dwarf_error("Invalid size of implicit value");
}

// Hands an operation unknown to this machine to the state's client function, or raises when there
// is none.
void op_client(uint8_t op) {
    if (state->client_op == nullptr)
        str_fmt_exception(ERR_UNSUPPORTED, "Unsupported location expression op 0x%02x", op);
    NestGuard guard;
    Parked parked = park();
    // Read from the parked copy, since park() has set `state` to null.
    int (*fn)(uint8_t) = parked.s->client_op;
    int err = trap_run([&] {
        if (fn(op) < 0)
            raise_errno();
    });
    unpark(parked);
    if (err != 0)
        exception(err);
}

// Runs one operation. The opcode has been consumed, and at least 4 stack slots are free. Register
// and implicit value operations push nothing: they set the pending statics that close_piece()
// takes up.
void execute(uint8_t op) {
    switch (op) {
    case OP_reg:
        reg_def = register_of(read_ua());
        check_last("OP_reg must be last instruction");
        break;
    case OP_basereg:
        push(register_value(read_ua()));
        break;
    case OP_const:
        push(sign_extend(read_ua(), static_cast<unsigned>(state->addr_size)));
        break;
    case OP_deref2:
        need(1);
        top() = sign_extend(read_memory(top(), 2), 2);
        break;
    case OP_deref:
        need(1);
        top() = read_memory(top(), address_size());
        break;
    case OP_add:
    case OP_plus: {
        need(2);
        uint64_t b = pop();
        top() += b;
        break;
    }
    case OP_const1u:
        push(read_u1());
        break;
    case OP_const1s:
        push(sign_extend(read_u1(), 1));
        break;
    case OP_const2u:
        push(read_u2());
        break;
    case OP_const2s:
        push(sign_extend(read_u2(), 2));
        break;
    case OP_const4u:
        push(read_u4());
        break;
    case OP_const4s:
        push(sign_extend(read_u4(), 4));
        break;
    case OP_const8u:
        push(read_u8());
        break;
    case OP_const8s:
        // Eight bytes fill the whole slot, so no sign extension is needed.
        push(read_u8());
        break;
    case OP_constu:
        push(read_uleb128());
        break;
    case OP_consts:
        push(static_cast<uint64_t>(read_sleb128()));
        break;
    case OP_dup:
        need(1);
        push(top());
        break;
    case OP_drop:
        pop();
        break;
    case OP_over:
        need(2);
        push(state->stk[state->stk_pos - 2]);
        break;
    case OP_pick: {
        uint8_t n = read_u1();
        // The operand counts down from the top, which is 0, so n + 1 values must be there.
        need(n + 1u);
        push(state->stk[state->stk_pos - 1 - n]);
        break;
    }
    case OP_swap: {
        need(2);
        uint64_t* s = state->stk + state->stk_pos;
        std::swap(s[-1], s[-2]);
        break;
    }
    case OP_rot: {
        need(3);
        uint64_t* s = state->stk + state->stk_pos;
        // The top value goes below the two others: a b c, with c on top, becomes c a b.
        uint64_t t = s[-1];
        s[-1] = s[-2];
        s[-2] = s[-3];
        s[-3] = t;
        break;
    }
    case OP_xderef: {
        need(2);
        // The top is the address. The value below it is not used and is overwritten with the
        // result.
        uint64_t addr = pop();
        top() = read_memory(addr, address_size());
        break;
    }
    case OP_abs:
        need(1);
        // Negating as unsigned avoids signed overflow; the most negative value stays as it is.
        if (static_cast<int64_t>(top()) < 0)
            top() = 0 - top();
        break;
    case OP_neg:
        need(1);
        top() = 0 - top();
        break;
    case OP_not:
        need(1);
        top() = ~top();
        break;
    case OP_and:
    case OP_div:
    case OP_minus:
    case OP_mod:
    case OP_mul:
    case OP_or:
    case OP_shl:
    case OP_shr:
    case OP_shra:
    case OP_xor:
    case OP_eq:
    case OP_ge:
    case OP_gt:
    case OP_le:
    case OP_lt:
    case OP_ne: {
        need(2);
        // The top is the right operand, and the result replaces the left one: 7, then 3, with
        // OP_minus leaves 4.
        uint64_t b = pop();
        uint64_t& a = top();
        switch (op) {
        case OP_and:
            a &= b;
            break;
        case OP_div:
        case OP_mod:
            if (b == 0)
                dwarf_error("Division by zero in location expression");
            a = op == OP_div ? a / b : a % b;
            break;
        case OP_minus:
            a -= b;
            break;
        case OP_mul:
            a *= b;
            break;
        case OP_or:
            a |= b;
            break;
        case OP_xor:
            a ^= b;
            break;
        // Counts of 64 or more shift every bit out.
        case OP_shl:
            a = b >= 64 ? 0 : a << b;
            break;
        case OP_shr:
            a = b >= 64 ? 0 : a >> b;
            break;
        case OP_shra:
            // A count above 63 is held at 63, which leaves only copies of the sign bit: 0 or all
            // ones.
            a = static_cast<uint64_t>(static_cast<int64_t>(a) >> (b > 63 ? 63 : b));
            break;
        case OP_eq:
            a = a == b;
            break;
        case OP_ge:
            a = a >= b;
            break;
        case OP_gt:
            a = a > b;
            break;
        case OP_le:
            a = a <= b;
            break;
        case OP_lt:
            a = a < b;
            break;
        case OP_ne:
            a = a != b;
            break;
        }
        break;
    }
    case OP_plus_uconst:
        need(1);
        top() += read_uleb128();
        break;
    case OP_bra: {
        // The operand is read even when the branch is not taken, so that the position moves past
        // it.
        int16_t offset = static_cast<int16_t>(read_u2());
        if (pop() != 0)
            jump(offset);
        break;
    }
    case OP_skip:
        jump(static_cast<int16_t>(read_u2()));
        break;
    case OP_regx:
        reg_def = register_of(read_uleb128());
        check_last("OP_regx must be last instruction");
        break;
    case OP_bregx: {
        uint64_t id = read_uleb128();
        int64_t offset = read_sleb128();
        push(register_value(id) + static_cast<uint64_t>(offset));
        break;
    }
    case OP_piece: {
        uint64_t size = read_uleb128();
        if (size > 0xffffffffu)
            dwarf_error("Invalid size of location piece");
        // The order matters: close_piece() sets the natural size and records the value's length,
        // fit_value() widens the value by that length, and only then does the stated size replace
        // the natural one.
        LocationPiece* p = close_piece();
        fit_value(p, size);
        p->size = size;
        break;
    }
    case OP_deref_size:
    case OP_xderef_size: {
        size_t size = deref_size_operand();
        if (op == OP_deref_size) {
            need(1);
        } else {
            need(2);
            // Drops the value below the address, so that both operations go on with the address on
            // top.
            uint64_t addr = pop();
            top() = addr;
        }
        top() = read_memory(top(), size);
        break;
    }
    case OP_nop:
        break;
    case OP_push_object_address:
        if (state->args_cnt == 0)
            exception(ERR_INV_CONT_OBJ);
        push(state->args[0]);
        break;
    case OP_call_frame_cfa:
        if (state->stack_frame == nullptr)
            str_exception(ERR_INV_ADDRESS, "Stack frame address not available");
        // Must come before `fp` is read: the walk may fill it in, and may replace the state's
        // frame.
        walk_frame();
        push(state->stack_frame->fp);
        break;
    case OP_bit_piece: {
        uint64_t bits = read_uleb128();
        uint64_t offs = read_uleb128();
        // Each number is checked before the sum, so the sum cannot wrap in 64 bits.
        if (bits > 0xffffffffu || offs > 0xffffffffu || bits + offs > 0xffffffffu)
            dwarf_error("Invalid size of location piece");
        LocationPiece* p = close_piece();
        // The value must cover the skipped bits too, rounded up to bytes: 12 bits at offset 3 need
        // (12 + 3 + 7) / 8 = 2 bytes.
        fit_value(p, (bits + offs + 7) / 8);
        p->bit_size = static_cast<uint32_t>(bits);
        p->bit_offs = static_cast<uint32_t>(offs);
        break;
    }
    case OP_implicit_value: {
        uint64_t len = read_uleb128();
        if (len > code_len - code_pos)
            invalid_command();
        // A null `value_addr` means that no value is pending, so even an empty value asks for one
        // byte.
        value_addr = static_cast<uint8_t*>(tmp_alloc(len > 0 ? static_cast<size_t>(len) : 1));
        memcpy(value_addr, code + code_pos, static_cast<size_t>(len));
        value_size = static_cast<size_t>(len);
        code_pos += static_cast<size_t>(len);
        check_last("OP_implicit_value must be last instruction");
        break;
    }
    case OP_stack_value: {
        uint64_t v = pop();
        size_t n = address_size();
        value_addr = static_cast<uint8_t*>(tmp_alloc(n));
        // Stores the value in the target's byte order: 0x1234 in 2 bytes becomes 34 12, or 12 34
        // when big-endian.
        for (size_t i = 0; i < n; i++) value_addr[big_endian() ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
        value_size = n;
        check_last("OP_stack_value must be last instruction");
        break;
    }
    case OP_GNU_entry_value:
        op_entry_value();
        break;
    case OP_GNU_const_type:
        dwarf_error("Unsupported type in OP_GNU_const_type");
    case OP_GNU_regval_type:
        dwarf_error("Unsupported type in OP_GNU_regval_type");
    case OP_GNU_deref_type:
        dwarf_error("Unsupported type in OP_GNU_deref_type");
    case OP_GNU_convert:
        dwarf_error("Unsupported type in OP_GNU_convert");
    case OP_LOC_TABLE:
        op_location_table();
        break;
    case OP_IMPLICIT_PTR_OFS:
        op_implicit_pointer_offset();
        break;
    default:
        if (op >= OP_lit0 && op <= OP_lit31) {
            push(op - OP_lit0);
        } else if (op >= OP_reg0 && op <= OP_reg31) {
            reg_def = register_of(op - OP_reg0);
            check_last("OP_reg* must be last instruction");
        } else if (op >= OP_breg0 && op <= OP_breg31) {
            int64_t offset = read_sleb128();
            push(register_value(op - OP_breg0) + static_cast<uint64_t>(offset));
        } else {
            op_client(op);
        }
        break;
    }
}

void run_loop() {
    while (code_pos < code_len) {
        // A backward jump must not keep the dispatch thread forever.
        if (++steps > kExprMaxSteps)
            dwarf_error("Location expression runs too long");
        // The position passes the opcode before the operation runs; operands and jumps count from
        // there.
        uint8_t op = code[code_pos++];
        ensure_stack();
        execute(op);
    }
}

} // namespace

// Runs the state's expression and returns 0, or -1 with errno set. The result is in the pieces if
// there are any, otherwise on the stack. It overwrites the statics, so an operation that calls it
// from within a run must park first.
int evaluate_vm_expression(LocationExpressionState* s) {
    const bool outermost = nesting == 0;
    // Nested runs go on counting the outer run's steps, so nesting cannot get around the limit.
    if (outermost)
        steps = 0;
    state = s;
    code = s->code;
    code_pos = s->code_pos;
    code_len = s->code_len;
    reg_def = nullptr;
    value_addr = nullptr;
    value_size = 0;
    implicit_pointer = 0;
    int err = trap_run([] {
        if (code_len == 0)
            dwarf_error("location expression size = 0");
        run_loop();
        // Without a closing OP_piece, a lone register or value becomes one piece of its full size
        // here.
        if (pending())
            close_piece();
    });
    // The position is stored after a failure too, and the statics are cleared on both ways out.
    s->code_pos = code_pos;
    clear_statics();
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
