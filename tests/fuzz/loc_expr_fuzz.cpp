// Fuzz target for the location-expression machine: random expression bytes
// with a random address size, byte order and argument count, run over a small
// simulated thread (registers, 256 bytes of memory, a short chain of caller
// frames) that this harness supplies in place of the back end. A run must end
// (within its step, stack and nesting bounds) with 0 or -1, never read
// outside its code or memory, and leave a consistent state.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/stacktrace.h"
#include "tests/fuzz/fuzz_init.h"

namespace {

constexpr uint64_t kMemBase = 0x1000;
uint8_t memory[256];
RegisterDefinition regs[17];
StackFrame frames[4];
Context* const kThread = reinterpret_cast<Context*>(&frames); // never dereferenced

void stop_loop(void*) { cancel_event_loop(); }

} // namespace

// The back end as the machine sees it.
int context_read_mem(Context*, uint64_t address, void* buf, size_t size) {
    if (address < kMemBase || address - kMemBase > sizeof memory || size > sizeof memory - (address - kMemBase)) {
        errno = ERR_INV_ADDRESS;
        return -1;
    }
    memcpy(buf, memory + (address - kMemBase), size);
    return 0;
}

RegisterDefinition* get_reg_by_id(Context*, unsigned id, const RegisterIdScheme*) {
    if (id >= 17) {
        set_errno(ERR_OTHER, "Invalid register ID");
        return nullptr;
    }
    return regs + id;
}

int read_reg_value(StackFrame* frame, RegisterDefinition* def, uint64_t* value) {
    if (frame == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    *value = static_cast<uint64_t>(def - regs) * 0x101 + static_cast<uint64_t>(frame->frame) * 0x10;
    return 0;
}

int get_prev_frame(Context*, int frame) {
    if (frame < 0 || frame + 1 >= 4) {
        set_errno(ERR_OTHER, "No previous stack frame");
        return -1;
    }
    return frame + 1;
}

int get_frame_info(Context*, int frame, StackFrame** info) {
    if (frame < 0 || frame >= 4) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    *info = frames + frame;
    return 0;
}

int get_cached_frame_info(Context* ctx, int frame, StackFrame** info) { return get_frame_info(ctx, frame, info); }

void read_location_pieces(Context*, StackFrame*, LocationPiece* pieces, unsigned pieces_cnt, int, void** value,
                          size_t* size) {
    uint64_t bits = 0;
    for (unsigned i = 0; i < pieces_cnt; i++) bits += pieces[i].bit_size != 0 ? pieces[i].bit_size : pieces[i].size * 8;
    if (bits > 8 * 64)
        exception(ERR_INV_DATA_SIZE);
    *size = static_cast<size_t>((bits + 7) / 8);
    *value = tmp_alloc_zero(*size + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static bool once = [] {
        for (unsigned i = 0; i < 17; i++) {
            regs[i].name = "r";
            regs[i].size = 8;
        }
        for (int i = 0; i < 4; i++) {
            frames[i].frame = i;
            frames[i].fp = 0x7000 + 0x100 * static_cast<uint64_t>(i);
        }
        for (unsigned i = 0; i < sizeof memory; i++) memory[i] = static_cast<uint8_t>(i * 7);
        return true;
    }();
    (void)once;
    const uint8_t flags = data[0];
    static const size_t kAddrSizes[] = {8, 4, 2, 1, 8, 8, 3, 16};
    auto* s = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->ctx = kThread;
    s->stack_frame = (flags & 0x08) ? nullptr : frames;
    s->addr_size = kAddrSizes[flags & 7];
    s->reg_id_scheme.big_endian = (flags & 0x10) != 0;
    s->reg_id_scheme.id_type = REGNUM_DWARF;
    uint64_t args[2] = {kMemBase + 0x10, kMemBase + 0x20};
    s->args = args;
    s->args_cnt = (flags >> 5) % 3;
    // The code in a block of its own, so that any read past it is caught.
    const size_t len = size - 1;
    uint8_t* code = static_cast<uint8_t*>(malloc(len));
    memcpy(code, data + 1, len);
    s->code = code;
    s->code_len = len;
    if (flags & 0x80) {
        s->stk_max = 8;
        s->stk = static_cast<uint64_t*>(tmp_alloc(8 * sizeof(uint64_t)));
    }
    int rc = evaluate_vm_expression(s);
    if (rc != 0 && rc != -1)
        abort();
    if (s->code_pos > s->code_len && rc == 0)
        abort();
    if (s->stk_pos > s->stk_max || s->pieces_cnt > s->pieces_max)
        abort();
    if (s->code_len != len)
        abort(); // location tables put the code size back
    for (uint32_t i = 0; i < s->pieces_cnt; i++) {
        const LocationPiece& p = s->pieces[i];
        if (p.value != nullptr && p.size > 0) {
            volatile uint8_t sink = p.value[p.size - 1];
            (void)sink;
        }
    }
    free(code);
    // Recycle temporary memory as the dispatch loop would.
    post_event(stop_loop, nullptr);
    run_event_loop();
    return 0;
}
