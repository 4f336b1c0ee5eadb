/*
 * Runs lists of commands on a growing stack of 64-bit values, and packs location pieces into bytes
 * and back. evaluate_location_expression allocates the state, a Machine executes the commands in
 * order, and the outcome stays in that state: a value on the stack, a list of pieces, or the
 * command that stopped the run. The piece functions copy bit by bit through one span buffer per
 * piece, and a run may itself call the reader to turn its pieces into a stack value. Failures
 * leave as exceptions, and the state, stack, pieces and value buffers are temporary memory, so
 * nothing here frees them.
 */
#include "services/loc_machine.h"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/context_backend.h"

namespace {

// The state starts as zero-filled raw memory, and pieces are moved by tmp_realloc and cleared with
// memset. No constructor or destructor runs, so both must stay plain data.
static_assert(std::is_trivially_copyable_v<LocationExpressionState>);
static_assert(std::is_trivially_copyable_v<LocationPiece>);

// Falls back to ERR_OTHER when errno is 0, so that a failed call cannot raise the code that means
// success.
[[noreturn]] void raise_errno() {
    int err = errno;
    exception(err != 0 ? err : ERR_OTHER);
}

// Takes the most significant byte first: the bytes 34 12 give 0x1234 in little-endian order and
// 0x3412 in big-endian. Zero bytes give 0.
uint64_t assemble(const uint8_t* b, size_t n, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | b[big_endian ? i : n - 1 - i];
    return v;
}

// The inverse of assemble: the low n bytes of v, so 0x1234 in two bytes becomes 34 12, or 12 34
// for big-endian. The i < 8 test avoids a shift by 64 or more, which is undefined.
void lay_out(uint64_t v, uint8_t* b, size_t n, bool big_endian) {
    for (size_t i = 0; i < n; i++) b[big_endian ? n - 1 - i : i] = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
}

// One run of the machine: the state and the command being executed.
class Machine {
public:
    explicit Machine(LocationExpressionState* s) : s_(s) {}

    // False when the run ends after this command.
    bool execute(StackTracingCommand* cmd, bool last);

private:
    // top() and pop() check nothing, so a command that consumes values must call this first;
    // otherwise stk_pos would wrap below zero.
    void need(uint32_t n) {
        if (s_->stk_pos < n)
            location_expression_error();
    }
    uint64_t& top() { return s_->stk[s_->stk_pos - 1]; }
    uint64_t pop() { return s_->stk[--s_->stk_pos]; }
    void push(uint64_t v) {
        if (s_->stk_pos >= s_->stk_max)
            grow_stack();
        s_->stk[s_->stk_pos++] = v;
    }
    // The stack starts null with capacity 0, so the first push comes through here. The block may
    // move, so a reference from top() must not be kept across a push.
    void grow_stack() {
        s_->stk_max += 4;
        s_->stk = static_cast<uint64_t*>(tmp_realloc(s_->stk, s_->stk_max * sizeof(uint64_t)));
    }
    // second = f(second, top), pop.
    template <class F> void binary(F f) {
        need(2);
        // Popped first, so that top() then names the left operand: 10 pushed before 3 makes SUB
        // give 7.
        uint64_t t = pop();
        top() = f(top(), t);
    }
    uint64_t read_register(RegisterDefinition* reg);
    uint64_t read_memory(uint64_t addr, int64_t size, int big_endian);
    bool memory_piece_at_end(const StackTracingCommand* cmd, bool last);
    void add_piece(StackTracingCommand* cmd);

    LocationExpressionState* s_;
};

// Narrow registers are zero-extended, never sign-extended, and one of size 0 reads as 0. Without a
// frame this raises; it does not fall back to the context's registers as the piece functions do.
uint64_t Machine::read_register(RegisterDefinition* reg) {
    if (s_->stack_frame == nullptr)
        str_exception(ERR_INV_CONTEXT, "Invalid stack frame");
    if (reg == nullptr)
        str_exception(ERR_INV_CONTEXT, "Invalid register");
    if (reg->size > 8)
        exception(ERR_INV_DATA_SIZE);
    uint8_t buf[8] = {};
    if (reg->size > 0 && read_reg_bytes(s_->stack_frame, reg, 0, static_cast<unsigned>(reg->size), buf) < 0)
        raise_errno();
    return assemble(buf, reg->size, reg->big_endian != 0);
}

uint64_t Machine::read_memory(uint64_t addr, int64_t size, int big_endian) {
    uint8_t buf[8] = {};
    // Must come before the cast: a negative size would turn into a huge one, and more than 8 bytes
    // would overrun buf.
    if (size < 0 || size > 8)
        exception(ERR_INV_DATA_SIZE);
    if (context_read_mem(s_->ctx, addr, buf, static_cast<size_t>(size)) < 0)
        raise_errno();
    return assemble(buf, static_cast<size_t>(size), big_endian != 0);
}

// A read of more than 8 bytes cannot give a stack value: as the last command
// over a lone address it names the whole value in memory instead.
bool Machine::memory_piece_at_end(const StackTracingCommand* cmd, bool last) {
    if (cmd->num <= 8)
        return false;
    // With a command still to come, a second stack value or earlier pieces, the wide value could
    // not be the whole result, so the read is an error.
    if (!last || s_->stk_pos != 1 || s_->pieces_cnt != 0)
        exception(ERR_INV_DATA_SIZE);
    s_->pieces_max = 4;
    s_->pieces = static_cast<LocationPiece*>(tmp_alloc_zero(s_->pieces_max * sizeof(LocationPiece)));
    // Leaves the stack empty, so the result is one piece and no value: a 16-byte read at 0x1000
    // becomes a piece with addr 0x1000 and size 16.
    s_->pieces[0].addr = pop();
    s_->pieces[0].size = static_cast<uint64_t>(cmd->num);
    s_->pieces_cnt = 1;
    return true;
}

void Machine::add_piece(StackTracingCommand* cmd) {
    // Only a memory piece takes its address from the stack; register and value pieces leave the
    // stack alone.
    if (cmd->reg == nullptr && cmd->value == nullptr)
        need(1);
    if (s_->pieces_cnt >= s_->pieces_max) {
        s_->pieces_max += 4;
        s_->pieces = static_cast<LocationPiece*>(tmp_realloc(s_->pieces, s_->pieces_max * sizeof(LocationPiece)));
    }
    LocationPiece* p = &s_->pieces[s_->pieces_cnt++];
    // The slot may hold an earlier piece, because SFT_CMD_RD_PIECES resets only the count. Stale
    // fields such as optimized_away would otherwise carry over.
    std::memset(p, 0, sizeof(*p));
    // Whole bytes at offset 0 go into size, the rest into bits: 32 bits become size 4, while 12
    // bits keep bit_size 12 and size 0. piece_bits and piece_span depend on size and bit_size not
    // both being set.
    if (cmd->bit_offs != 0 || cmd->bit_size % 8 != 0) {
        p->bit_offs = cmd->bit_offs;
        p->bit_size = cmd->bit_size;
    } else {
        p->size = cmd->bit_size / 8;
    }
    if (cmd->reg != nullptr) {
        p->reg = cmd->reg;
        p->value = cmd->value;
    } else if (cmd->value != nullptr) {
        p->value = cmd->value;
    } else {
        p->addr = pop();
    }
}

bool Machine::execute(StackTracingCommand* cmd, bool last) {
    // Values are unsigned: sums, products and shifts wrap, nothing traps.
    switch (cmd->cmd) {
    case SFT_CMD_NUMBER:
        push(static_cast<uint64_t>(cmd->num));
        break;
    case SFT_CMD_REGISTER:
        push(read_register(cmd->reg));
        break;
    case SFT_CMD_RD_REG_LINK: {
        uint64_t v = read_register(cmd->reg);
        // Bits 16 to 19 move to bits 28 to 31 and the low 16 bits to bits 6 to 21; the others are
        // dropped. A register holding 0x12345 gives 0x1008D140.
        push(((v & 0xF0000) << 12) | ((v & 0xFFFF) << 6));
        break;
    }
    case SFT_CMD_FP:
        if (s_->stack_frame == nullptr)
            str_exception(ERR_INV_CONTEXT, "Invalid stack frame");
        push(s_->stack_frame->fp);
        break;
    case SFT_CMD_RD_PIECES:
        if (s_->pieces_cnt > 0) {
            void* value = nullptr;
            size_t size = 0;
            read_location_pieces(s_->ctx, s_->stack_frame, s_->pieces, s_->pieces_cnt, cmd->big_endian, &value, &size);
            // The pieces are used up by this value, so later piece commands start a new list in
            // the same array.
            s_->pieces_cnt = 0;
            // More than 8 bytes: the first ones are shifted out.
            const uint8_t* b = static_cast<const uint8_t*>(value);
            uint64_t v = 0;
            for (size_t i = 0; i < size; i++) v = (v << 8) | b[cmd->big_endian ? i : size - 1 - i];
            push(v);
            break;
        }
        [[fallthrough]];
    case SFT_CMD_RD_MEM:
        need(1);
        if (memory_piece_at_end(cmd, last))
            return false;
        top() = read_memory(top(), cmd->num, cmd->big_endian);
        break;
    case SFT_CMD_ADD:
        binary([](uint64_t a, uint64_t b) { return a + b; });
        break;
    case SFT_CMD_SUB:
        binary([](uint64_t a, uint64_t b) { return a - b; });
        break;
    case SFT_CMD_MUL:
        binary([](uint64_t a, uint64_t b) { return a * b; });
        break;
    case SFT_CMD_DIV:
        need(2);
        // need(2) has to run before this look at top(), and the test before the division, which is
        // undefined for a zero divisor.
        if (top() == 0)
            str_exception(ERR_OTHER, "Division by zero in location expression");
        binary([](uint64_t a, uint64_t b) { return a / b; });
        break;
    case SFT_CMD_AND:
        binary([](uint64_t a, uint64_t b) { return a & b; });
        break;
    case SFT_CMD_OR:
        binary([](uint64_t a, uint64_t b) { return a | b; });
        break;
    case SFT_CMD_XOR:
        binary([](uint64_t a, uint64_t b) { return a ^ b; });
        break;
    case SFT_CMD_NOT:
        need(1);
        top() = ~top();
        break;
    case SFT_CMD_GE:
        binary([](uint64_t a, uint64_t b) -> uint64_t { return a >= b; });
        break;
    case SFT_CMD_GT:
        binary([](uint64_t a, uint64_t b) -> uint64_t { return a > b; });
        break;
    case SFT_CMD_LE:
        binary([](uint64_t a, uint64_t b) -> uint64_t { return a <= b; });
        break;
    case SFT_CMD_LT:
        binary([](uint64_t a, uint64_t b) -> uint64_t { return a < b; });
        break;
    case SFT_CMD_SHL:
        // The count is taken modulo 64, as a shift by the full width is undefined: a count of 65
        // shifts by 1.
        binary([](uint64_t a, uint64_t b) { return a << (b & 63); });
        break;
    case SFT_CMD_SHR:
        binary([](uint64_t a, uint64_t b) { return a >> (b & 63); });
        break;
    case SFT_CMD_ARG:
        if (cmd->num < 0 || static_cast<uint64_t>(cmd->num) >= s_->args_cnt)
            location_expression_error();
        push(s_->args[cmd->num]);
        break;
    case SFT_CMD_SET_ARG: {
        need(1);
        // Bounds the array one command can ask for to 65536 arguments.
        if (cmd->num < 0 || cmd->num > 0xffff)
            location_expression_error();
        const uint32_t index = static_cast<uint32_t>(cmd->num);
        if (index >= s_->args_cnt) {
            // The caller's array is not grown: the rest of this run works on a copy.
            uint64_t* copy = static_cast<uint64_t*>(tmp_alloc_zero((index + 1) * sizeof(uint64_t)));
            if (s_->args_cnt > 0)
                std::memcpy(copy, s_->args, s_->args_cnt * sizeof(uint64_t));
            s_->args = copy;
            // With 2 arguments, setting number 5 leaves 6 of them, where 2 to 4 read as 0.
            s_->args_cnt = index + 1;
        }
        // While no copy was needed, this writes into the caller's own array, and the change
        // outlasts the run.
        s_->args[index] = pop();
        break;
    }
    case SFT_CMD_LOCATION: {
        if (cmd->fn == nullptr)
            location_expression_error();
        // fn receives the whole state, so it shares the stack and the pieces with the commands
        // around it.
        s_->code = cmd->code;
        s_->code_pos = 0;
        s_->code_len = cmd->code_size;
        s_->reg_id_scheme = cmd->reg_id_scheme;
        s_->addr_size = cmd->addr_size;
        s_->client_op = nullptr;
        int r = cmd->fn(s_);
        // Saved before the cleanup below can disturb it. The expression fields are reset on
        // success and on failure alike, before the result is looked at.
        int err = errno;
        s_->code = nullptr;
        s_->code_pos = 0;
        s_->code_len = 0;
        s_->reg_id_scheme = RegisterIdScheme{};
        s_->addr_size = 0;
        s_->client_op = nullptr;
        if (r < 0)
            exception(err != 0 ? err : ERR_OTHER);
        break;
    }
    case SFT_CMD_FCALL:
        s_->stop_cmd = cmd;
        return false;
    case SFT_CMD_WR_REG:
        need(1);
        if (write_reg_value(s_->stack_frame, cmd->reg, top()) < 0)
            raise_errno();
        pop();
        break;
    case SFT_CMD_WR_MEM: {
        need(2);
        // The value is at most 8 bytes: a larger size would read past it.
        if (cmd->num < 0 || cmd->num > 8)
            exception(ERR_INV_DATA_SIZE);
        uint8_t buf[8] = {};
        const size_t size = static_cast<size_t>(cmd->num);
        lay_out(top(), buf, size, cmd->big_endian != 0);
        uint64_t addr = s_->stk[s_->stk_pos - 2];
        if (context_write_mem(s_->ctx, addr, buf, size) < 0)
            raise_errno();
        s_->stk_pos -= 2;
        break;
    }
    case SFT_CMD_PIECE:
        add_piece(cmd);
        break;
    default:
        location_expression_error();
    }
    return true;
}

// ---- pieces ----

uint64_t piece_bits(const LocationPiece& p) { return p.bit_size != 0 ? p.bit_size : p.size * 8; }

// Bytes needed to cover the piece, skipped leading bits included: 12 bits at offset 6 take (12 + 6
// + 7) / 8 = 3 bytes.
size_t piece_span(const LocationPiece& p) {
    return p.size != 0 ? static_cast<size_t>(p.size) : (static_cast<size_t>(p.bit_size) + p.bit_offs + 7) / 8;
}

// Bit k of a buffer: counted from the most significant bit of each byte for a
// big-endian value, from the least significant otherwise.
bool get_bit(const uint8_t* b, uint64_t k, bool big_endian) {
    // Either way consecutive k run through a byte and into the next without a gap, so a field can
    // be copied bit by bit. In the byte 0x80 the set bit is k = 0 for big-endian and k = 7 for
    // little-endian.
    const unsigned shift = big_endian ? 7 - k % 8 : k % 8;
    return (b[k / 8] >> shift) & 1;
}

void set_bit(uint8_t* b, uint64_t k, bool big_endian, bool v) {
    const unsigned shift = big_endian ? 7 - k % 8 : k % 8;
    if (v)
        b[k / 8] = static_cast<uint8_t>(b[k / 8] | (1u << shift));
    else
        b[k / 8] = static_cast<uint8_t>(b[k / 8] & ~(1u << shift));
}

// Where the register's bytes sit in the piece's span buffer.
size_t reg_bytes_in_span(const RegisterDefinition* reg, size_t span, bool big_endian, size_t* at) {
    // A register shorter than the span sits at its least significant end: 4 bytes in a big-endian
    // span of 8 get *at = 4, and the leading bytes stay zero. A longer register takes part with
    // its first span bytes only.
    const size_t n = reg->size < span ? reg->size : span;
    *at = big_endian && n < span ? span - n : 0;
    return n;
}

void reverse(uint8_t* b, size_t n) {
    for (size_t i = 0; i < n / 2; i++) std::swap(b[i], b[n - 1 - i]);
}

// The piece's span: the register, value or memory bytes as they stand.
void read_piece_span(Context* ctx, StackFrame* frame, const LocationPiece& p, bool big_endian, uint8_t* buf,
                     size_t span) {
    if (p.reg != nullptr) {
        size_t at = 0;
        const size_t n = reg_bytes_in_span(p.reg, span, big_endian, &at);
        int r = frame != nullptr ? read_reg_bytes(frame, p.reg, 0, static_cast<unsigned>(n), buf + at)
                                 : context_read_reg(ctx, p.reg, 0, static_cast<unsigned>(n), buf + at);
        if (r < 0)
            raise_errno();
        // Bits are numbered in the value's byte order, so register bytes kept in the other order
        // are turned round. Only the n register bytes move, not the padding.
        if ((p.reg->big_endian != 0) != big_endian)
            reverse(buf + at, n);
    } else if (p.value != nullptr) {
        // The value must hold at least span bytes; the piece carries no separate length for it.
        std::memcpy(buf, p.value, span);
    } else if (context_read_mem(ctx, p.addr, buf, span) < 0) {
        raise_errno();
    }
}

// For the top frame, or without a frame, the write goes to the context's register. For any other
// frame it changes only the register copy kept in that frame.
void write_piece_register(Context* ctx, StackFrame* frame, const LocationPiece& p, uint8_t* bytes, size_t n) {
    if (frame == nullptr || frame->is_top_frame) {
        if (context_write_reg(frame != nullptr ? frame->ctx : ctx, p.reg, 0, static_cast<unsigned>(n), bytes) < 0)
            raise_errno();
        return;
    }
    if (frame->regs == nullptr) {
        if (!context_has_state(frame->ctx))
            exception(ERR_INV_CONTEXT);
        frame->regs = static_cast<FrameRegisters*>(loc_alloc_zero(sizeof(FrameRegisters)));
    }
    if (p.reg->offset + n > kRegisterBufferSize)
        exception(ERR_INV_DATA_SIZE);
    std::memcpy(frame->regs->data + p.reg->offset, bytes, n);
    // The mask marks which bytes of data are valid, so it is set for exactly the bytes just
    // copied.
    std::memset(frame->regs->mask + p.reg->offset, 0xff, n);
    frame->has_reg_data = 1;
}

} // namespace

void location_expression_error() { str_exception(ERR_OTHER, "Invalid location expression"); }

LocationExpressionState* evaluate_location_expression(Context* ctx, StackFrame* frame, StackTracingCommand* cmds,
                                                      unsigned cmd_cnt, uint64_t* args, unsigned args_cnt) {
    // The zero fill matters: null arrays with zero capacity are what the growth code starts from,
    // and a null stop_cmd means no SFT_CMD_FCALL was met.
    auto* state = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    state->ctx = ctx;
    state->stack_frame = frame;
    state->args = args;
    state->args_cnt = args_cnt;
    if (cmd_cnt == 0)
        return state;
    Machine m(state);
    for (unsigned i = 0; i < cmd_cnt; i++) {
        if (!m.execute(&cmds[i], i + 1 == cmd_cnt))
            break;
    }
    // Frame-address rules leave a base and an offset.
    if (state->stk_pos == 2) {
        // Any run that ends with exactly two values is folded, so a program cannot hand back two
        // separate ones. The sum wraps, which makes negative offsets work: 0x7000 and -16 leave
        // 0x6FF0.
        state->stk[0] += state->stk[1];
        state->stk_pos = 1;
    }
    return state;
}

// Lays the pieces end to end in list order, with no gap between them even when one ends inside a
// byte. An empty list gives size 0 and still a non-null buffer.
void read_location_pieces(Context* ctx, StackFrame* frame, LocationPiece* pieces, unsigned pieces_cnt, int big_endian,
                          void** value, size_t* size) {
    const bool be = big_endian != 0;
    uint64_t total = 0;
    for (unsigned i = 0; i < pieces_cnt; i++) total += piece_bits(pieces[i]);
    const size_t bytes = static_cast<size_t>((total + 7) / 8);
    uint8_t* out = static_cast<uint8_t*>(tmp_alloc_zero(bytes > 0 ? bytes : 1));
    // Big-endian values are aligned to the end of the buffer: 12 bits in 2 bytes start at bit 4,
    // leaving the top four bits zero. Little-endian ones start at 0, with the padding in the last
    // byte's high bits.
    uint64_t dst = be ? bytes * 8 - total : 0;
    for (unsigned i = 0; i < pieces_cnt; i++) {
        const LocationPiece& p = pieces[i];
        if (p.optimized_away)
            str_exception(ERR_OTHER, "Cannot get symbol value: optimized away");
        if (p.implicit_pointer)
            str_exception(ERR_OTHER, "Cannot get symbol value: implicit pointer");
        const size_t span = piece_span(p);
        uint8_t* buf = static_cast<uint8_t*>(tmp_alloc_zero(span > 0 ? span : 1));
        read_piece_span(ctx, frame, p, be, buf, span);
        const uint64_t bits = piece_bits(p);
        for (uint64_t k = 0; k < bits; k++) set_bit(out, dst + k, be, get_bit(buf, p.bit_offs + k, be));
        dst += bits;
    }
    *value = out;
    *size = bytes;
}

void write_location_pieces(Context* ctx, StackFrame* frame, LocationPiece* pieces, unsigned pieces_cnt, int big_endian,
                           void* data, size_t size) {
    const bool be = big_endian != 0;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint64_t total = 0;
    for (unsigned i = 0; i < pieces_cnt; i++) total += piece_bits(pieces[i]);
    // Data wider than the pieces loses its most significant part: for big-endian, 4 bytes going
    // into 12 bits start at bit 20. Little-endian data starts at 0 and drops its tail.
    uint64_t pos = be && size * 8 >= total ? size * 8 - total : 0;
    // Each piece is stored before the next is examined, so an error at a later piece leaves the
    // earlier ones already written.
    for (unsigned i = 0; i < pieces_cnt; i++) {
        const LocationPiece& p = pieces[i];
        if (p.optimized_away)
            str_exception(ERR_OTHER, "Cannot set symbol value: optimized away");
        if (p.implicit_pointer)
            str_exception(ERR_OTHER, "Cannot set symbol value: implicit pointer");
        if (p.reg == nullptr && p.value != nullptr)
            str_exception(ERR_OTHER, "Cannot write to a constant value");
        const size_t span = piece_span(p);
        uint8_t* buf = static_cast<uint8_t*>(tmp_alloc_zero(span > 0 ? span : 1));
        // The current contents are fetched first because whole bytes are written back;
        // neighbouring bits outside the piece would otherwise be lost.
        read_piece_span(ctx, frame, p, be, buf, span);
        const uint64_t bits = piece_bits(p);
        for (uint64_t k = 0; k < bits; k++) {
            // Bits whose source byte lies beyond the data stay as they were.
            if ((pos + k) / 8 >= size)
                continue;
            set_bit(buf, p.bit_offs + k, be, get_bit(src, pos + k, be));
        }
        pos += bits;
        if (p.reg != nullptr) {
            size_t at = 0;
            const size_t n = reg_bytes_in_span(p.reg, span, be, &at);
            // read_piece_span brought these bytes into the value's order, so they are turned back
            // into the register's own before storing.
            if ((p.reg->big_endian != 0) != be)
                reverse(buf + at, n);
            write_piece_register(ctx, frame, p, buf + at, n);
        } else if (context_write_mem(ctx, p.addr, buf, span) < 0) {
            raise_errno();
        }
    }
}
