#include "x86_64/context_hwbp.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "linux/context_linux.h"
#include "services/breakpoint_planting.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

constexpr int kSlots = 4;

// One record in every context, used in one of two roles: on a process the
// slot set, on a thread what fired and which slot set it carries.
struct HwbpExtension {
    // Process: the breakpoint in DR0 to DR3, or null.
    TargetBreakpoint* slots[kSlots];
    // Process: which of its breakpoint's registers the slot is (0 first, 1 second).
    int slot_part[kSlots];
    // Process: bumped whenever the slot set changes.
    int generation;
    // Thread: the breakpoints that fired at the last stop, null-terminated.
    TargetBreakpoint* hits[kSlots + 1];
    // Thread: the process generation last written into its registers.
    int written_generation;
};
static_assert(context_extension_ok<HwbpExtension>);

long hwbp_ext_offset = -1;

// An ERR_UNSUPPORTED error whose text is the message alone, as the status
// of a breakpoint shows it.
int unsupported(const char* msg) {
    ErrorReport* r = create_error_report();
    r->code = ERR_UNSUPPORTED - 0x20000; // reports count from the framework base
    r->format = loc_strdup(msg);
    int err = set_error_report_errno(r);
    release_error_report(r);
    errno = err;
    return err;
}

HwbpExtension* ext_of(Context* ctx) { return context_ext<HwbpExtension>(ctx, hwbp_ext_offset); }

constexpr unsigned kRead = CTX_BP_ACCESS_DATA_READ | CTX_BP_ACCESS_VIRTUAL;
constexpr unsigned kWrite = CTX_BP_ACCESS_DATA_WRITE | CTX_BP_ACCESS_VIRTUAL;
constexpr unsigned kAccess = CTX_BP_ACCESS_DATA_READ | CTX_BP_ACCESS_DATA_WRITE | CTX_BP_ACCESS_VIRTUAL;
constexpr unsigned kExecute = CTX_BP_ACCESS_INSTRUCTION | CTX_BP_ACCESS_VIRTUAL;

constexpr unsigned long long kDr7LocalExact = 1ull << 8;

// The debug register definitions, found by name in the register table.
struct DebugRegs {
    RegisterDefinition* dr[kSlots];
    RegisterDefinition* dr6;
    RegisterDefinition* dr7;
};

// The table is the same for every context, also for a process, which has no
// registers of its own.
RegisterDefinition* find_reg(const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        if (std::strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

// Null members when the table lacks them.
const DebugRegs& debug_regs() {
    static DebugRegs regs;
    static bool found = false;
    if (!found) {
        static const char* const names[kSlots] = {"dr0", "dr1", "dr2", "dr3"};
        for (int i = 0; i < kSlots; i++) regs.dr[i] = find_reg(names[i]);
        regs.dr6 = find_reg("dr6");
        regs.dr7 = find_reg("dr7");
        found = regs.dr[0] != nullptr;
    }
    return regs;
}

Context* bp_group(Context* ctx) { return context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT); }

bool is_thread_of(Context* ctx, Context* process) {
    return ctx->parent != nullptr && !ctx->exited && context_has_state(ctx) && bp_group(ctx) == process;
}

void release_slots(Context* process, TargetBreakpoint* bp) {
    HwbpExtension* p = ext_of(process);
    for (int i = 0; i < kSlots; i++) {
        if (p->slots[i] != bp)
            continue;
        p->slots[i] = nullptr;
        p->slot_part[i] = 0;
        p->generation++;
    }
}

// A removed breakpoint may be freed by its owner: no thread may keep it in
// the list of what fired at its stop.
void forget_hits(Context* process, TargetBreakpoint* bp) {
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (c->parent == nullptr || bp_group(c) != process)
            continue;
        TargetBreakpoint** hits = ext_of(c)->hits;
        int n = 0;
        for (int i = 0; hits[i] != nullptr; i++) {
            if (hits[i] != bp)
                hits[n++] = hits[i];
        }
        for (int i = n; i <= kSlots; i++) hits[i] = nullptr;
        if (c->hit_hw_breakpoints == hits && hits[0] == nullptr)
            c->hit_hw_breakpoints = nullptr;
    }
}

// Writes the registers of every stopped thread of the process. The first
// failure is kept in errno and returned as -1; the others still get theirs.
int write_stopped_threads(Context* process) {
    int error = 0;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (!c->stopped || !is_thread_of(c, process))
            continue;
        if (set_debug_regs(c, 0, nullptr) < 0 && error == 0)
            error = errno;
    }
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

} // namespace

void ini_cpu_bp() {
    if (hwbp_ext_offset < 0)
        hwbp_ext_offset = context_extension_of<HwbpExtension>();
}

int cpu_bp_dr7_bits(unsigned slot, unsigned access_types, unsigned long long length, int second_part,
                    unsigned long long* bits) {
    unsigned long long rw = 0;
    switch (access_types) {
    case kWrite:
        rw = 1;
        break;
    case kAccess:
        rw = 3;
        break;
    // x86 cannot watch reads alone: the first slot takes the writes, the
    // second reads and writes, and only the second firing alone is a read.
    case kRead:
        rw = second_part ? 3 : 1;
        break;
    case kExecute:
        rw = 0;
        break;
    default:
        return unsupported("Invalid hardware breakpoint: unsupported access mode"), -1;
    }
    unsigned long long len = 0;
    switch (length) {
    case 1:
        len = 0;
        break;
    case 2:
        len = 1;
        break;
    case 4:
        len = 3;
        break;
    case 8:
        len = 2;
        break;
    default:
        return unsupported("Invalid hardware breakpoint: unsupported length"), -1;
    }
    // An instruction breakpoint covers one instruction start: its LEN is 00.
    if (access_types == kExecute && len != 0)
        return unsupported("Invalid hardware breakpoint: unsupported length"), -1;
    unsigned long long v = 1ull << (2 * slot);
    if (access_types != kExecute)
        v |= kDr7LocalExact;
    v |= rw << (16 + 4 * slot);
    v |= len << (18 + 4 * slot);
    *bits = v;
    return 0;
}

int set_debug_regs(Context* ctx, int resuming, int* single_step) {
    const DebugRegs& regs = debug_regs();
    if (regs.dr[0] == nullptr || regs.dr7 == nullptr) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    Context* process = bp_group(ctx);
    HwbpExtension* p = ext_of(process);
    HwbpExtension* t = ext_of(ctx);
    uint64_t pc = 0;
    int step = 0;
    if (resuming && get_PC(ctx, &pc) < 0)
        return -1;
    unsigned long long dr7 = 0;
    for (int i = 0; i < kSlots; i++) {
        TargetBreakpoint* bp = p->slots[i];
        if (bp == nullptr)
            continue;
        if (resuming && (bp->access_types & CTX_BP_ACCESS_INSTRUCTION) != 0 && bp->address == pc) {
            // The instruction would fire again at once: stepped over with its slot off.
            step = 1;
            continue;
        }
        if (regs.dr[i] == nullptr) {
            errno = ERR_UNSUPPORTED;
            return -1;
        }
        unsigned long long bits = 0;
        if (cpu_bp_dr7_bits(static_cast<unsigned>(i), bp->access_types, bp->length, p->slot_part[i], &bits) < 0)
            return -1;
        uint64_t addr = bp->address;
        if (context_write_reg(ctx, regs.dr[i], 0, sizeof(addr), &addr) < 0)
            return -1;
        dr7 |= bits;
    }
    uint32_t v = static_cast<uint32_t>(dr7);
    if (context_write_reg(ctx, regs.dr7, 0, sizeof(v), &v) < 0)
        return -1;
    t->written_generation = p->generation;
    if (resuming && step)
        t->written_generation--;
    if (single_step != nullptr)
        *single_step = step;
    return 0;
}

int cpu_bp_get_capabilities(Context* ctx) {
    if (ctx == nullptr || debug_regs().dr[0] == nullptr)
        return 0;
    if (bp_group(ctx) != ctx)
        return 0;
    return static_cast<int>(kAccess);
}

int cpu_bp_plant(TargetBreakpoint* bp) {
    const unsigned access = bp->access_types;
    const uint64_t len = bp->length;
    // Only ranges the registers cover exactly: another length or an
    // unaligned address would make the CPU watch a different range.
    const bool length_ok = len == 1 || len == 2 || len == 4 || len == 8;
    const bool access_ok = access == kRead || access == kWrite || access == kAccess || (access == kExecute && len == 1);
    if (!length_ok || !access_ok || (bp->address & (len - 1)) != 0) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    Context* process = bp->ctx;
    if (process == nullptr || debug_regs().dr[0] == nullptr) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    HwbpExtension* p = ext_of(process);
    const int needed = access == kRead ? 2 : 1;
    int taken = 0;
    for (int i = 0; i < kSlots && taken < needed; i++) {
        if (p->slots[i] != nullptr)
            continue;
        p->slots[i] = bp;
        p->slot_part[i] = taken++;
        bp->id = i;
    }
    if (taken < needed) {
        for (int i = 0; i < kSlots; i++) {
            if (p->slots[i] != bp)
                continue;
            p->slots[i] = nullptr;
            p->slot_part[i] = 0;
        }
        unsupported("All hardware breakpoints are already in use");
        return -1;
    }
    p->generation++;
    if (write_stopped_threads(process) < 0) {
        int err = errno;
        // Threads already written catch up at their next resume.
        release_slots(process, bp);
        errno = err;
        return -1;
    }
    return 0;
}

int cpu_bp_remove(TargetBreakpoint* bp) {
    Context* process = bp->ctx;
    if (process == nullptr)
        return 0;
    release_slots(process, bp);
    forget_hits(process, bp);
    return write_stopped_threads(process);
}

int cpu_bp_on_resume(Context* ctx, int* single_step) {
    Context* process = bp_group(ctx);
    if (process == nullptr || process == ctx)
        return 0;
    HwbpExtension* t = ext_of(ctx);
    if (t->hits[0] == nullptr && t->written_generation == ext_of(process)->generation)
        return 0;
    return set_debug_regs(ctx, 1, single_step);
}

int cpu_bp_on_suspend(Context* ctx, int* triggered) {
    *triggered = 0;
    HwbpExtension* t = ext_of(ctx);
    std::memset(t->hits, 0, sizeof(t->hits));
    if (ctx->exiting)
        return 0;
    Context* process = bp_group(ctx);
    // A process that never had a slot taken has nothing in DR6 to look at.
    if (process == nullptr || process == ctx || ext_of(process)->generation == 0)
        return 0;
    const DebugRegs& regs = debug_regs();
    if (regs.dr6 == nullptr)
        return 0;
    uint8_t dr6 = 0;
    if (context_read_reg(ctx, regs.dr6, 0, 1, &dr6) < 0)
        return -1;
    if ((dr6 & 0xf) == 0)
        return 0;
    HwbpExtension* p = ext_of(process);
    int n = 0;
    for (int j = 0; j < kSlots; j++) {
        TargetBreakpoint* bp = p->slots[j];
        if ((dr6 & (1u << j)) == 0 || bp == nullptr)
            continue;
        if (bp->access_types == kRead) {
            // A write fires both slots of a read watchpoint; a read only the second.
            bool first = false;
            bool second = false;
            for (int k = 0; k < kSlots; k++) {
                if (p->slots[k] != bp || (dr6 & (1u << k)) == 0)
                    continue;
                (p->slot_part[k] == 0 ? first : second) = true;
            }
            if (!second || first)
                continue;
        }
        bool dup = false;
        for (int k = 0; k < n; k++) dup = dup || t->hits[k] == bp;
        if (!dup)
            t->hits[n++] = bp;
    }
    uint8_t zero = 0;
    if (context_write_reg(ctx, regs.dr6, 0, 1, &zero) < 0)
        return -1;
    if (n > 0) {
        ctx->hit_hw_breakpoints = t->hits;
        *triggered = 1;
    }
    return 0;
}
