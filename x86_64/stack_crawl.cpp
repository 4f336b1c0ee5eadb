// The fallback unwinder of the x86-64 machine layer: one frame from the code
// at the PC (prologues, epilogues, returns, PLT entries) and the rbp chain.
#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "linux/context_linux.h"
#include "linux/noinfo_symbols.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

constexpr int kMaxWalk = 100;

// x86 register numbers of the ModRM reg field mapped to DWARF numbers.
const int kMap32[8] = {0, 1, 2, 3, 4, 5, 6, 7};
const int kMap64[8] = {0, 2, 1, 3, 7, 6, 4, 5};

RegisterDefinition* pc_def = nullptr;
RegisterDefinition* sp_def = nullptr;
RegisterDefinition* bp_def = nullptr;

RegisterDefinition* by_offset(size_t offset) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (r->offset == offset && r->size > 0) return r;
    return nullptr;
}

struct Crawl {
    Context* ctx;
    unsigned w = 8;
    bool modified[32] = {};

    bool read_word(uint64_t addr, uint64_t* v) {
        *v = 0;
        return context_read_mem(ctx, addr, v, w) == 0;
    }
    bool read_reg(StackFrame* frame, RegisterDefinition* def, uint64_t* v) {
        *v = 0;
        return read_reg_bytes(frame, def, 0, w, reinterpret_cast<uint8_t*>(v)) == 0;
    }
    bool read_byte(uint64_t addr, uint8_t* b) { return context_read_mem(ctx, addr, b, 1) == 0; }

    // Follows jumps and register loads from the PC; the address where the walk stopped.
    uint64_t walk(uint64_t a) {
        for (int i = 0; i < kMaxWalk; i++) {
            uint8_t op = 0;
            if (!read_byte(a, &op)) break;
            uint64_t next = a;
            if (op == 0xeb) {
                int8_t rel = 0;
                if (!read_byte(a + 1, reinterpret_cast<uint8_t*>(&rel))) break;
                next = a + 2 + static_cast<int64_t>(rel);
            } else if (op == 0xe9) {
                int32_t rel = 0;
                if (context_read_mem(ctx, a + 1, &rel, 4) != 0) break;
                next = a + 5 + static_cast<int64_t>(rel);
            } else if (op == 0xff) {
                uint8_t modrm = 0;
                uint64_t ptr = 0;
                if (!read_byte(a + 1, &modrm) || modrm != 0x25) break;
                if (context_read_mem(ctx, a + 2, &ptr, 8) != 0) break;
                if (context_read_mem(ctx, ptr, &next, 8) != 0) break;
            } else if (op == 0x8b) {
                uint8_t modrm = 0;
                if (!read_byte(a + 1, &modrm)) break;
                const int reg = (modrm >> 3) & 7;
                const int mod = modrm >> 6;
                const int rm = modrm & 7;
                if (reg == 4 || reg == 5) break;
                int len = 2;
                if (mod == 0) {
                    if (rm == 5 || rm == 6) break;
                    len = rm == 4 ? 3 : 2;
                } else if (mod == 1) {
                    len = rm == 4 ? 4 : 3;
                } else if (mod == 2) {
                    len = rm == 4 ? 7 : 6;
                }
                modified[(w == 4 ? kMap32 : kMap64)[reg]] = true;
                next = a + static_cast<uint64_t>(len);
            } else {
                break;
            }
            if (next == a) break;
            a = next;
        }
        return a;
    }

    // Copies the registers the code at the PC leaves as the caller had them.
    void copy_registers(StackFrame* frame, StackFrame* down) {
        for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
            if (r->dwarf_id < 0 || r->size == 0 || r->size > 16) continue;
            if (r == pc_def || r == sp_def || r == bp_def) continue;
            if (r->dwarf_id < 32 && modified[r->dwarf_id]) continue;
            uint8_t buf[16];
            if (context_read_reg(frame->ctx, r, 0, static_cast<unsigned>(r->size), buf) == 0)
                write_reg_bytes(down, r, 0, static_cast<unsigned>(r->size), buf);
        }
    }
};

bool is_mov_rbp_rsp(const uint8_t* c) {
    if (c[0] == 0x48) c++;
    return (c[0] == 0x89 && c[1] == 0xe5) || (c[0] == 0x8b && c[1] == 0xec);
}

} // namespace

int crawl_stack_frame(StackFrame* frame, StackFrame* down) {
    if (pc_def == nullptr) {
        pc_def = by_offset(128);
        sp_def = by_offset(152);
        bp_def = by_offset(32);
    }
    Crawl cr{frame->ctx};
    uint64_t pc = 0;
    if (!cr.read_reg(frame, pc_def, &pc)) return 0;
    IsaInfo isa;
    if (context_get_isa(frame->ctx, pc, &isa) == 0 && isa.isa != nullptr && std::strcmp(isa.isa, "386") == 0) cr.w = 4;
    const uint64_t w = cr.w;
    uint64_t bp = 0;
    if (!cr.read_reg(frame, bp_def, &bp)) return 0;
    uint64_t cfa = 0;
    uint64_t caller_bp = 0;
    bool copy = false;
    if (!frame->is_top_frame) {
        if (bp == 0) {
            errno = ERR_INV_ADDRESS;
        } else if (cr.read_word(bp, &caller_bp)) {
            cfa = bp + 2 * w;
        }
    } else {
        const uint64_t a = cr.walk(pc);
        uint64_t sp = 0;
        cr.read_reg(frame, sp_def, &sp);
        copy = true;
        const uint64_t plt = is_plt_section(frame->ctx, a);
        if (plt != 0) {
            caller_bp = bp;
            if (a == plt)
                cfa = sp + 2 * w;
            else if (a < plt + 16)
                cfa = sp + 3 * w;
            else
                cfa = (a - plt) % 16 <= 10 ? sp + w : sp + 2 * w;
        } else {
            uint8_t code[5];
            if (context_read_mem(frame->ctx, a - 1, code, sizeof(code)) != 0) return -1;
            const uint8_t p = code[0];
            const uint8_t* c = code + 1;
            cfa = sp + w;
            if (c[0] == 0xc3 || c[0] == 0xc2) {
                caller_bp = bp;
                std::memset(cr.modified, 0, sizeof(cr.modified));
            } else if (c[0] == 0x55 && is_mov_rbp_rsp(c + 1)) {
                caller_bp = bp;
            } else if (c[0] == 0xc8) {
                caller_bp = bp;
            } else if (p == 0x55 && is_mov_rbp_rsp(c)) {
                caller_bp = bp;
                cfa = sp + 2 * w;
            } else if (bp == 0) {
                cfa = 0;
                copy = false;
            } else {
                if (!cr.read_word(bp, &caller_bp)) caller_bp = 0;
                cfa = bp + 2 * w;
                const bool epilogue = (c[0] == 0x5d && (c[1] == 0xc3 || c[1] == 0xc2)) ||
                                      (c[0] == 0x8b && c[1] == 0xe5 && c[2] == 0x5d && (c[3] == 0xc3 || c[3] == 0xc2));
                if (epilogue)
                    std::memset(cr.modified, 0, sizeof(cr.modified));
                else
                    copy = false;
            }
        }
    }
    uint64_t ret = 0;
    if (cfa == w) {
        errno = ERR_INV_ADDRESS;
    } else if (cfa != 0 && !cr.read_word(cfa - w, &ret)) {
        ret = 0;
    }
    if (caller_bp < bp) caller_bp = 0;
    // Without a return address the frame is the bottom: nothing is written.
    if (ret == 0) return 0;
    if (copy) cr.copy_registers(frame, down);
    if (write_reg_value(down, pc_def, ret) < 0) return -1;
    if (cfa != 0 && write_reg_value(down, sp_def, cfa) < 0) return -1;
    if (caller_bp != 0 && write_reg_value(down, bp_def, caller_bp) < 0) return -1;
    frame->fp = cfa;
    return 0;
}
