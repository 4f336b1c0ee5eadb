/*
 * Finds a caller's frame from the frame pointer and, for the top frame, from the instructions at
 * the PC, without unwind tables. crawl_stack_frame works out the caller's stack pointer (cfa) and
 * frame pointer, reads the return address from the word below the cfa, and writes all three into
 * the down frame. For the top frame, follow_code must run before copy_registers, because it marks
 * the registers that are not to be copied. The three register definitions are looked up on first
 * use and shared by later calls.
 */
#include "x86_64/stack_crawl.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/symbols/symbols_mux.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

// Matched against the offsets in the register table; they agree with rip, rsp and rbp in Linux's
// x86-64 user_regs_struct.
constexpr size_t kPcOffset = 128;
constexpr size_t kSpOffset = 152;
constexpr size_t kBpOffset = 32;
// Bounds follow_code, which could otherwise circle forever in a loop of jumps.
constexpr int kMaxInstructions = 100;

RegisterDefinition* pc_def = nullptr;
RegisterDefinition* sp_def = nullptr;
RegisterDefinition* bp_def = nullptr;

RegisterDefinition* find_by_offset(size_t offset) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (r->offset == offset && r->size > 0)
            return r;
    return nullptr;
}

// ModRM register field to DWARF number.
const int kMap32[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// ModRM counts ax, cx, dx, bx, sp, bp, si, di, while 64-bit DWARF numbering has rdx as 1 and rcx
// as 2, so field 1 maps to 2.
const int kMap64[8] = {0, 2, 1, 3, 7, 6, 4, 5};

struct Crawl {
    Context* ctx;
    unsigned w;        // word size
    bool modified[32]; // DWARF numbers of registers the code at PC changes before it returns

    bool read_word(uint64_t addr, uint64_t* v) {
        uint8_t b[8] = {};
        // Reads w bytes, 4 or 8; on failure *v keeps its old value.
        if (context_read_mem(ctx, addr, b, w) < 0)
            return false;
        uint64_t x = 0;
        for (unsigned i = 0; i < w; i++) x |= static_cast<uint64_t>(b[i]) << (8 * i);
        *v = x;
        return true;
    }
    bool read_reg(StackFrame* frame, RegisterDefinition* def, uint64_t* v) {
        uint8_t b[8] = {};
        if (read_reg_bytes(frame, def, 0, w, b) < 0)
            return false;
        uint64_t x = 0;
        for (unsigned i = 0; i < w; i++) x |= static_cast<uint64_t>(b[i]) << (8 * i);
        *v = x;
        return true;
    }

    // Follows jumps and skips register loads from the PC; the address of the
    // first instruction that says how the frame stands.
    uint64_t follow_code(uint64_t a) {
        // The steps followed leave the stack pointer alone, so the thread's SP still fits the
        // address returned. Any failure or unknown opcode ends the walk at the last address
        // reached.
        for (int n = 0; n < kMaxInstructions; n++) {
            uint8_t op[2];
            if (context_read_mem(ctx, a, op, 2) < 0)
                break;
            uint64_t next = a;
            if (op[0] == 0xEB) {
                // The signed byte counts from the end of the 2-byte jump: EB 10 at 0x1000 leads to
                // 0x1012.
                next = a + 2 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(op[1])));
            } else if (op[0] == 0xE9) {
                int32_t rel = 0;
                if (context_read_mem(ctx, a + 1, &rel, 4) < 0)
                    break;
                next = a + 5 + static_cast<uint64_t>(static_cast<int64_t>(rel));
            } else if (op[0] == 0xFF && op[1] == 0x25) {
                // jmp [disp32]: in 64-bit code the slot is relative to the
                // next instruction (6 bytes on), in 32-bit code absolute.
                int32_t disp = 0;
                if (context_read_mem(ctx, a + 2, &disp, 4) < 0)
                    break;
                uint64_t slot = w == 8 ? a + 6 + static_cast<uint64_t>(static_cast<int64_t>(disp))
                                       : static_cast<uint64_t>(static_cast<uint32_t>(disp));
                if (!read_word(slot, &next))
                    break;
            } else if (op[0] == 0x8B) {
                const unsigned mod = op[1] >> 6;
                const unsigned reg = (op[1] >> 3) & 7;
                const unsigned rm = op[1] & 7;
                // Loads of the stack or frame pointer tell how the frame stands, so the walk stops
                // there for the caller to inspect them.
                if (reg == 4 || reg == 5)
                    break;
                uint64_t len = 2;
                if (mod == 0) {
                    if (rm == 5 || rm == 6)
                        break;
                    len = rm == 4 ? 3 : 2;
                } else if (mod == 1) {
                    len = rm == 4 ? 4 : 3;
                } else if (mod == 2) {
                    len = rm == 4 ? 7 : 6;
                }
                modified[(w == 4 ? kMap32 : kMap64)[reg]] = true;
                next = a + len;
            } else {
                break;
            }
            // A jump to itself makes no progress.
            if (next == a)
                break;
            a = next;
        }
        return a;
    }

    // The thread's registers that the code leaves alone are the caller's too.
    int copy_registers(StackFrame* down) {
        for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
            // The size limit matches buf below.
            if (r->dwarf_id < 0 || r->size == 0 || r->size > 16)
                continue;
            // These three are worked out by crawl_stack_frame and written there.
            if (r == pc_def || r == sp_def || r == bp_def)
                continue;
            if (r->dwarf_id < 32 && modified[r->dwarf_id])
                continue;
            uint8_t buf[16];
            // An unreadable register is simply left out of the caller's frame; only a failed write
            // is an error.
            if (context_read_reg(ctx, r, 0, static_cast<unsigned>(r->size), buf) < 0)
                continue;
            if (write_reg_bytes(down, r, 0, static_cast<unsigned>(r->size), buf) < 0)
                return -1;
        }
        return 0;
    }
};

// 89 E5 and 8B EC are two encodings of the same move.
bool is_mov_rbp_rsp(uint8_t b0, uint8_t b1) { return (b0 == 0x89 && b1 == 0xE5) || (b0 == 0x8B && b1 == 0xEC); }

// mov rbp, rsp with an optional REX.W prefix.
bool starts_mov_rbp_rsp(const uint8_t* b) {
    return is_mov_rbp_rsp(b[0], b[1]) || (b[0] == 0x48 && is_mov_rbp_rsp(b[1], b[2]));
}

} // namespace

int crawl_stack_frame(StackFrame* frame, StackFrame* down) {
    if (pc_def == nullptr) {
        pc_def = find_by_offset(kPcOffset);
        sp_def = find_by_offset(kSpOffset);
        bp_def = find_by_offset(kBpOffset);
    }
    Crawl cr{};
    cr.ctx = frame->ctx;
    cr.w = 8;
    uint64_t pc = 0;
    if (!cr.read_reg(frame, pc_def, &pc))
        return 0;
    IsaInfo isa;
    // 32-bit code has 4-byte words, so the PC is read again at the new width.
    if (context_get_isa(cr.ctx, pc, &isa) == 0 && isa.isa != nullptr && std::strcmp(isa.isa, "386") == 0) {
        cr.w = 4;
        if (!cr.read_reg(frame, pc_def, &pc))
            return 0;
    }
    const uint64_t w = cr.w;
    uint64_t bp = 0;
    if (!cr.read_reg(frame, bp_def, &bp))
        return 0;

    uint64_t cfa = 0;
    uint64_t caller_bp = 0;
    if (!frame->is_top_frame) {
        if (bp == 0) {
            errno = ERR_INV_ADDRESS;
        } else if (cr.read_word(bp, &caller_bp)) {
            // In a finished frame the saved frame pointer is at bp and the return address one word
            // above. With bp 0x7000 and w 8, the return address is at 0x7008 and the cfa is
            // 0x7010.
            cfa = bp + 2 * w;
        } else {
            caller_bp = 0;
        }
    } else {
        const uint64_t a = cr.follow_code(pc);
        uint64_t sp = 0;
        if (!cr.read_reg(frame, sp_def, &sp))
            return 0;
        bool copy = true;
        if (uint64_t plt = is_plt_section(cr.ctx, a)) {
            caller_bp = bp;
            // In the PLT the cfa depends on how many words were pushed above the return address.
            // Ordinary entries are 16 bytes: up to offset 10 their push has not run, after it one
            // word is on the stack. The first entry starts with that word pushed and adds another.
            if (a == plt)
                cfa = sp + 2 * w;
            else if (a - plt < 16)
                cfa = sp + 3 * w;
            else if ((a - plt) % 16 <= 10)
                cfa = sp + w;
            else
                cfa = sp + 2 * w;
        } else {
            // One byte before the address and four from it on: the byte before shows whether a
            // push of the frame pointer has just run.
            uint8_t b[5];
            if (context_read_mem(cr.ctx, a - 1, b, sizeof(b)) < 0)
                return -1;
            const uint8_t p = b[0];
            const uint8_t* c = b + 1;
            // Holds while the return address is still on top of the stack, as at function entry or
            // at a ret.
            cfa = sp + w;
            if (c[0] == 0xC3 || c[0] == 0xC2) {
                caller_bp = bp;
                std::memset(cr.modified, 0, sizeof(cr.modified));
            } else if (c[0] == 0x55 && starts_mov_rbp_rsp(c + 1)) {
                caller_bp = bp;
            } else if (c[0] == 0xC8) {
                caller_bp = bp;
            } else if (p == 0x55 && starts_mov_rbp_rsp(c)) {
                caller_bp = bp;
                // The push has run but the move has not: bp is still the caller's, and the return
                // address lies one word deeper.
                cfa = sp + 2 * w;
            } else if (bp == 0) {
                // Without a frame pointer there is nothing to follow; a zero cfa ends the crawl
                // below.
                cfa = 0;
                copy = false;
            } else {
                if (!cr.read_word(bp, &caller_bp))
                    caller_bp = 0;
                cfa = bp + 2 * w;
                // Just before the frame is torn down, registers are copied; elsewhere in a
                // function body they may hold its own values, so copy is cleared.
                const bool ret_after_pop = c[0] == 0x5D && (c[1] == 0xC3 || c[1] == 0xC2);
                const bool ret_after_leave =
                    c[0] == 0x8B && c[1] == 0xE5 && c[2] == 0x5D && (c[3] == 0xC3 || c[3] == 0xC2);
                if (ret_after_pop || ret_after_leave)
                    std::memset(cr.modified, 0, sizeof(cr.modified));
                else
                    copy = false;
            }
        }
        if (copy && cr.copy_registers(down) < 0)
            return -1;
    }

    uint64_t ra = 0;
    // Also keeps cfa - w from wrapping or reaching address 0.
    if (cfa <= w) {
        errno = ERR_INV_ADDRESS;
    } else if (!cr.read_word(cfa - w, &ra)) {
        ra = 0;
    }
    // The stack grows downward, so a caller's frame pointer cannot lie below this one; such a
    // value is dropped.
    if (caller_bp < bp)
        caller_bp = 0;
    // No return address means no caller: the call succeeds, but PC, SP and BP are not written to
    // the down frame.
    if (ra == 0)
        return 0;
    if (write_reg_value(down, pc_def, ra) < 0)
        return -1;
    if (cfa != 0 && write_reg_value(down, sp_def, cfa) < 0)
        return -1;
    if (caller_bp != 0 && write_reg_value(down, bp_def, caller_bp) < 0)
        return -1;
    frame->fp = cfa;
    return 0;
}
