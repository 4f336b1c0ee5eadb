/*
 * Answers questions about a symbol's location: its address, member offset, register and value
 * bytes. The offset is read straight from the shape of the location commands; the other three
 * queries first run those commands on the location machine for the symbol's context and frame.
 * They then look at what the run left behind, either a list of pieces or a single number on the
 * stack. Each run also stores its location record in a file-wide pointer, from which the value
 * query takes the byte order, so the record must be used before another evaluation replaces it.
 */
#include "services/symbols/symbols_common.h"

#include <cerrno>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_mux.h"

namespace {

// The location record of the last evaluation, for its byte order.
LocationInfo* loc_info = nullptr;

int fail(const char* msg) {
    errno = set_errno(ERR_OTHER, msg);
    return -1;
}

// The state of the symbol's location, or null with errno.
LocationExpressionState* evaluate_symbol_location(Symbol* sym) {
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    if (get_symbol_frame(sym, &ctx, &frame) < 0)
        return nullptr;
    if (get_location_info(sym, &loc_info) < 0)
        return nullptr;
    // The machine is started below with no arguments, so commands that expect the owner's address
    // are turned away here. get_symbol_offset handles the simple member case instead.
    if (loc_info->args_cnt != 0) {
        fail("Object location is relative to owner address");
        return nullptr;
    }
    StackFrame* info = nullptr;
    // Without a frame, info stays null and the commands run with the context alone.
    if (frame != STACK_NO_FRAME && get_frame_info(ctx, frame, &info) < 0)
        return nullptr;
    LocationExpressionState* state = nullptr;
    // The machine reports errors by exception; the trap turns them into a code, so callers need
    // only test for null.
    const int err = trap_run([&] {
        state = evaluate_location_expression(ctx, info, loc_info->value_cmds, loc_info->value_cmds_cnt, nullptr, 0);
    });
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    return state;
}

bool is_plain_memory(const LocationPiece& p) {
    return !p.optimized_away && !p.implicit_pointer && p.reg == nullptr && p.value == nullptr && p.bit_offs == 0;
}

// Why a piece gives no address.
const char* piece_reason(const LocationPiece& p) {
    if (p.optimized_away)
        return "is optimized away";
    if (p.reg != nullptr)
        return "is located in a register";
    if (p.value != nullptr)
        return "is a constant value";
    return "is a bit field";
}

int no_address(const LocationPiece& p) {
    errno = set_fmt_errno(ERR_OTHER, "Cannot get object address: the object %s", piece_reason(p));
    return -1;
}

} // namespace

bool symbol_pieces_size_is_valid(const LocationExpressionState* state) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < state->pieces_cnt; i++) {
        const LocationPiece& p = state->pieces[i];
        // Each piece is bounded before it is added, so the 64-bit total cannot wrap round and slip
        // under the limit.
        if (p.size > kSymbolValueMaxSize || p.bit_size / 8 > kSymbolValueMaxSize)
            return false;
        // Odd bits take a whole byte: a bit_size of 12 adds (12 + 7) / 8 = 2 bytes.
        total += p.size + (uint64_t(p.bit_size) + 7) / 8;
        if (total > kSymbolValueMaxSize)
            return false;
    }
    return true;
}

int get_symbol_address(Symbol* sym, uint64_t* address) {
    LocationExpressionState* state = evaluate_symbol_location(sym);
    if (state == nullptr)
        return -1;
    if (state->pieces_cnt == 1) {
        const LocationPiece& p = state->pieces[0];
        if (!is_plain_memory(p))
            return no_address(p);
        *address = p.addr;
        return 0;
    }
    // An object split into several pieces has no single address, even if every piece lies in
    // memory.
    if (state->pieces_cnt > 1)
        return no_address(state->pieces[0]);
    // With no pieces, the one number left on the stack is the address itself.
    if (state->stk_pos == 1) {
        *address = state->stk[0];
        return 0;
    }
    return fail("Object does not have memory address");
}

int get_symbol_offset(Symbol* sym, uint64_t* offset) {
    LocationInfo* info = nullptr;
    if (get_location_info(sym, &info) < 0)
        return -1;
    // The commands are matched, not run, so no owner object or frame is needed. Argument, number
    // 8, add gives offset 8.
    if (info->args_cnt == 1 && info->value_cmds_cnt == 3 && info->value_cmds[0].cmd == SFT_CMD_ARG &&
        info->value_cmds[1].cmd == SFT_CMD_NUMBER && info->value_cmds[2].cmd == SFT_CMD_ADD) {
        *offset = static_cast<uint64_t>(info->value_cmds[1].num);
        return 0;
    }
    return fail("Object does not have member offset");
}

int get_symbol_register(Symbol* sym, Context** ctx, int* frame, RegisterDefinition** reg) {
    LocationExpressionState* state = evaluate_symbol_location(sym);
    if (state == nullptr)
        return -1;
    // The sizes must agree: a 4-byte piece in an 8-byte register is refused.
    if (state->pieces_cnt == 1 && state->pieces[0].reg != nullptr &&
        state->pieces[0].reg->size == state->pieces[0].size) {
        if (get_symbol_frame(sym, ctx, frame) < 0)
            return -1;
        *reg = state->pieces[0].reg;
        return 0;
    }
    return fail("Symbol is not located in a register");
}

int get_symbol_value(Symbol* sym, void** value, uint64_t* size, int* big_endian) {
    LocationExpressionState* state = evaluate_symbol_location(sym);
    if (state == nullptr)
        return -1;
    const int err = trap_run([&] {
        if (state->pieces_cnt > 0) {
            if (!symbol_pieces_size_is_valid(state))
                str_exception(ERR_INV_DWARF, "Invalid object size");
            void* bytes = nullptr;
            size_t n = 0;
            read_location_pieces(state->ctx, state->stack_frame, state->pieces, state->pieces_cnt, loc_info->big_endian,
                                 &bytes, &n);
            *value = bytes;
            *size = n;
            return;
        }
        // With no pieces, the stack must hold exactly the address to read from, and the length
        // comes from the symbol's size.
        if (state->stk_pos != 1)
            str_exception(ERR_OTHER, "Invalid location expression");
        uint64_t n = 0;
        if (get_symbol_size(sym, &n) < 0)
            exception(errno);
        if (n > kSymbolValueMaxSize)
            str_exception(ERR_INV_DWARF, "Invalid object size");
        void* bytes = tmp_alloc(static_cast<size_t>(n));
        // An object of size zero succeeds without touching target memory.
        if (n > 0 && context_read_mem(state->ctx, state->stk[0], bytes, static_cast<size_t>(n)) < 0)
            exception(errno);
        *value = bytes;
        *size = n;
    });
    if (err != 0) {
        errno = err;
        return -1;
    }
    *big_endian = loc_info->big_endian;
    return 0;
}
