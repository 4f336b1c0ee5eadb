// Planted breakpoint instructions: linking breakpoints to instructions, the
// instruction update at the end of a replant cycle, software planting with
// saved bytes, the memory hooks, and the fork, exec, detach and unmapping
// hooks of the back end.
#include "services/breakpoint_planting.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "services/breakpoints_internal.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/pathmap.h"
#include "services/runctrl.h"

// An empty list from the start: the back end's hooks may walk it in programs
// that never start the Breakpoints service.
LINK instructions = {&instructions, &instructions};
// Number of planted instructions whose virtual_addr is 0. The memory hooks return at once while it
// is 0, so code that changes `planted` on such an instruction must adjust it as well.
int planted_sw_bp_cnt = 0;

namespace {

// The bucket heads are zero until ini_breakpoint_planting links them, so lookups and links need
// that call first.
constexpr unsigned kAddrHashSize = 1023;
LINK addr2instr[kAddrHashSize];
// Set while this module itself reads or writes target memory: the memory
// hooks then pass the raw bytes.
int planting_instruction = 0;

inline BreakpointInstruction* link_adr2bi(LINK* l) { return VYR_CONTAINER_OF(l, BreakpointInstruction, link_adr); }
inline BreakpointInstruction* link_lst2bi(LINK* l) { return VYR_CONTAINER_OF(l, BreakpointInstruction, link_lst); }

// Mixes the low 32 bits of the address, the address shifted by 8 and the low bits of the context
// pointer, wrapping at 32 bits. Address 0x1234 with a pointer part of 0 gives 4660 + 18 = 4678,
// which is bucket 586.
unsigned addr2instr_hash(Context* mem, uint64_t addr) {
    uint32_t h = static_cast<uint32_t>(addr) + static_cast<uint32_t>(addr >> 8) +
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mem));
    return h % kAddrHashSize;
}

// Records without address hash by (breakpoint, context).
unsigned no_addr_hash(Breakpoint* bp, Context* ctx) {
    return addr2instr_hash(ctx, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bp)));
}

// Keeps the counts of a reference in step when it is added or removed.
void ref_added(BreakpointInstructionRef* ref) {
    // The reference holds a context lock, and ref_removed must undo these steps exactly once for
    // it.
    ref->bp->instruction_cnt++;
    bp_ext(ref->ctx)->instruction_cnt++;
    context_lock(ref->ctx);
    ref->bp->status_changed = 1;
}

// The unlock comes last: it may let go of the context whose extension area is updated just before.
void ref_removed(BreakpointInstructionRef* ref) {
    ref->bp->instruction_cnt--;
    bp_ext(ref->ctx)->instruction_cnt--;
    ref->bp->status_changed = 1;
    context_unlock(ref->ctx);
}

// Appends a reference with a count of 1. The array grows from 0 to 8 and then doubles, and growing
// may move it, so the returned pointer holds just until the next add_ref on the same instruction.
BreakpointInstructionRef* add_ref(BreakpointInstruction* bi, Breakpoint* bp, Context* ctx, uint64_t addr) {
    if (bi->ref_cnt >= bi->ref_size) {
        bi->ref_size = bi->ref_size == 0 ? 8 : bi->ref_size * 2;
        bi->refs = static_cast<BreakpointInstructionRef*>(
            loc_realloc(bi->refs, sizeof(BreakpointInstructionRef) * bi->ref_size));
    }
    BreakpointInstructionRef* ref = &bi->refs[bi->ref_cnt++];
    *ref = BreakpointInstructionRef{bp, ctx, addr, 1, 0};
    // Puts the instruction on the work list of the next update_instructions.
    bi->valid = 0;
    ref_added(ref);
    return ref;
}

// Creates an instruction without references, holding a lock on its memory context. `bucket` must
// come from the same hash that later lookups use. New records join the tail of `instructions`,
// which clone_breakpoints_on_process_fork relies on to end its walk.
BreakpointInstruction* alloc_instruction(Context* mem, uint64_t hash_addr, unsigned bucket) {
    auto* bi = static_cast<BreakpointInstruction*>(loc_alloc_zero(sizeof(BreakpointInstruction)));
    // A self-linked link_lst means "not on a work list"; update_instructions and free_instruction
    // test for that.
    list_init(&bi->link_lst);
    list_add_last(&bi->link_all, &instructions);
    list_add_last(&bi->link_adr, &addr2instr[bucket]);
    context_lock(mem);
    bi->cb.ctx = mem;
    bi->cb.address = hash_addr;
    return bi;
}

// Also forgets the canonical place, so plant_software no longer counts this instruction among
// those that map to it until get_isa_info fills it in again.
void clear_isa_info(BreakpointInstruction* bi) {
    loc_free(bi->isa);
    loc_free(bi->def_isa);
    loc_free(bi->break_inst);
    bi->isa = nullptr;
    bi->def_isa = nullptr;
    bi->break_inst = nullptr;
    bi->break_inst_size = 0;
    bi->ph_ctx = nullptr;
    bi->ph_addr = 0;
}

// Records the ISA names and the canonical address of a virtual code instruction. plant_software
// uses them to find the virtual instructions that share one place in memory.
void get_isa_info(BreakpointInstruction* bi) {
    if (bi->no_addr || !bi->virtual_addr || (bi->cb.access_types & CTX_BP_ACCESS_INSTRUCTION) == 0)
        return;
    IsaInfo isa;
    Context* ph_ctx = nullptr;
    uint64_t ph_addr = 0;
    // Both lookups come before the old data is cleared, so a failure leaves the record as it was.
    if (context_get_isa(bi->cb.ctx, bi->cb.address, &isa) < 0)
        return;
    if (context_get_canonical_addr(bi->cb.ctx, bi->cb.address, &ph_ctx, &ph_addr, nullptr, nullptr) < 0)
        return;
    clear_isa_info(bi);
    // The back end's ISA record carries no break-instruction bytes: the
    // machine's own break instruction is used when planting.
    if (isa.isa != nullptr)
        bi->isa = loc_strdup(isa.isa);
    if (isa.def != nullptr)
        bi->def_isa = loc_strdup(isa.def);
    bi->ph_ctx = ph_ctx;
    bi->ph_addr = ph_addr;
}

// A stored report for the current errno, or null for 0.
ErrorReport* errno_report(int err) { return err == 0 ? nullptr : get_error_report(err); }

void set_bp_status_changed(BreakpointInstruction* bi) {
    for (unsigned i = 0; i < bi->ref_cnt; i++) bi->refs[i].bp->status_changed = 1;
}

// Drops references with a zero count or a dying context and closes the gaps. Counts 1, 0, 2 leave
// the first and third references at indexes 0 and 1 with ref_cnt 2. Run it after linking has
// raised the counts again, or references still in use are lost.
void validate_bi_refs(BreakpointInstruction* bi) {
    unsigned j = 0;
    for (unsigned i = 0; i < bi->ref_cnt; i++) {
        BreakpointInstructionRef* ref = &bi->refs[i];
        if (ref->cnt == 0 || ref->ctx->exiting || ref->ctx->exited) {
            // A planted instruction that loses a reference is marked dirty, so the removal step of
            // update_instructions can take it out before it is planted for the remaining ones.
            ref_removed(ref);
            if (bi->planted)
                bi->dirty = 1;
            continue;
        }
        // Changed attributes may call for another way of planting, so the instruction is marked
        // dirty here too.
        if (ref->bp->attrs_changed && bi->planted)
            bi->dirty = 1;
        if (j != i)
            bi->refs[j] = *ref;
        j++;
    }
    bi->ref_cnt = j;
    bi->valid = 1;
}

// Puts `bytes` at [address, address + size) of the memory space, the bytes
// that were there going to `old`; with `expect` given, only when `old`
// equals it. The whole words that hold the range are read once and written
// back once: a read of the range and a write of part of a word would each
// read the word, which for every planting and removal costs the target one
// more stop of the tracer's thread. Bytes of those words outside the range
// are written back as read; with planting_instruction set, the memory hooks
// leave other planted instructions in them alone, as a partial-word write
// does. 0, or -1 with errno.
int exchange_code(Context* mem, uint64_t address, size_t size, uint8_t* old, const uint8_t* expect, uint8_t* bytes) {
    constexpr uint64_t kWordMask = 7;
    // Rounds outwards to 8-byte words. Address 0x1006 with size 4 gives 0x1000 to 0x1010, so 16
    // bytes are moved and the range begins at offset 6. Near the top the sum wraps:
    // 0xfffffffffffffff8 with size 1 gives an end of 0, which the test below catches.
    const uint64_t start = address & ~kWordMask;
    const uint64_t end = (address + size + kWordMask) & ~kWordMask;
    uint8_t words[2 * sizeof(BreakpointInstruction::planted_code)];
    if (size > sizeof(BreakpointInstruction::planted_code) || end <= address) {
        // The last word of the address space: the plain read and write.
        if (context_read_mem(mem, address, old, size) < 0)
            return -1;
        if (expect != nullptr && std::memcmp(old, expect, size) != 0)
            return 0;
        return context_write_mem(mem, address, bytes, size);
    }
    const size_t span = static_cast<size_t>(end - start);
    const size_t at = static_cast<size_t>(address - start);
    if (context_read_mem(mem, start, words, span) < 0)
        return -1;
    std::memcpy(old, words + at, size);
    // A mismatch also returns 0, with nothing written; `old` then shows what was found.
    if (expect != nullptr && std::memcmp(old, expect, size) != 0)
        return 0;
    std::memcpy(words + at, bytes, size);
    return context_write_mem(mem, start, words, span);
}

// Software planting of plant_instruction; 0, or -1 with errno.
int plant_software(BreakpointInstruction* bi) {
    const char* isa_name = nullptr;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    Context* replaced_mem = nullptr;
    bool have_isa = false;
    // Looks at the virtual instructions that map to this canonical place. One break instruction
    // has to serve them all, so they must agree on ISA name and break bytes; the first match sets
    // the terms and a later one that differs is an error.
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* x = link_all2bi(l);
        if (x->ph_ctx != bi->cb.ctx || x->ph_addr != bi->cb.address || x->ph_ctx == nullptr)
            continue;
        // Remembered as a source for the break instruction in case this instruction has no
        // references of its own.
        if (x->replaced && replaced_mem == nullptr)
            replaced_mem = x->cb.ctx;
        const char* name = x->isa != nullptr ? x->isa : x->def_isa;
        if (have_isa) {
            bool same_name = (name == nullptr && isa_name == nullptr) ||
                             (name != nullptr && isa_name != nullptr && std::strcmp(name, isa_name) == 0);
            bool same_bytes = x->break_inst_size == size && (size == 0 || std::memcmp(x->break_inst, bytes, size) == 0);
            if (!same_name || !same_bytes) {
                set_errno(ERR_OTHER, "Conflicting software breakpoint in shared memory");
                return -1;
            }
        } else {
            have_isa = true;
            isa_name = name;
            bytes = x->break_inst;
            size = x->break_inst_size;
        }
    }
    // No matching record supplied bytes, so the machine's break instruction is taken from a
    // context.
    if (bytes == nullptr || size == 0) {
        Context* ctx = bi->ref_cnt > 0 ? bi->refs[0].ctx : replaced_mem;
        bytes = ctx != nullptr ? get_break_instruction(ctx, &size) : nullptr;
    }
    if (bytes == nullptr || size == 0 || size > sizeof(bi->planted_code)) {
        set_errno(ERR_OTHER, "The context does not support software breakpoints");
        return -1;
    }
    // Keeps the memory hooks from hiding or altering the bytes during the exchange. It must be
    // cleared on failure too, and errno is carried past the reset.
    planting_instruction = 1;
    std::memcpy(bi->planted_code, bytes, size);
    // The program's own bytes land in saved_code, from which remove_instruction and the memory
    // hooks restore them.
    int rc = exchange_code(bi->cb.ctx, bi->cb.address, size, bi->saved_code, nullptr, bi->planted_code);
    int err = errno;
    planting_instruction = 0;
    if (rc < 0) {
        errno = err;
        return -1;
    }
    // Set after the write has succeeded: a nonzero saved_size is what marks an instruction as
    // planted in software.
    bi->saved_size = size;
    return 0;
}

bool is_stopped_space(Context* mem) { return is_all_stopped(mem) != 0; }

bool has_refs(BreakpointInstruction* bi) { return bi->ref_cnt > 0; }

// Unlinks the record and releases what it owns, including the memory context lock from
// alloc_instruction. References must be gone already, because their counts and context locks are
// not given back here.
void free_instruction(BreakpointInstruction* bi) {
    list_remove(&bi->link_all);
    list_remove(&bi->link_adr);
    if (!list_is_empty(&bi->link_lst))
        list_remove(&bi->link_lst);
    context_unlock(bi->cb.ctx);
    release_error_report(bi->planting_error);
    release_error_report(bi->address_error);
    release_error_report(bi->condition_error);
    clear_isa_info(bi);
    loc_free(bi->refs);
    loc_free(bi);
}

// Gives back the counts and locks of the references, as free_instruction needs.
void drop_all_refs(BreakpointInstruction* bi) {
    for (unsigned i = 0; i < bi->ref_cnt; i++) ref_removed(&bi->refs[i]);
    bi->ref_cnt = 0;
}

// Visits every planted software instruction of the canonical memory space of
// each piece of [address, address + size): fn(instruction, piece offset in
// the range, piece canonical start, piece length). -1 with errno when an
// address cannot be canonicalised.
template <class Fn> int for_each_piece(Context* ctx, uint64_t address, size_t size, Fn&& fn) {
    size_t done = 0;
    while (done < size) {
        Context* mem = nullptr;
        uint64_t caddr = 0, block_addr = 0, block_size = 0;
        if (context_get_canonical_addr(ctx, address + done, &mem, &caddr, &block_addr, &block_size) < 0)
            return -1;
        // A piece ends at the block boundary, since the next block may map elsewhere. For 0x20
        // bytes at 0x1ff0 in a block from 0x1000 to 0x2000, the first piece is 0x10 bytes and the
        // second starts at 0x2000. A block size of 0 leaves the rest as one piece.
        uint64_t piece = size - done;
        if (block_size > 0) {
            uint64_t block_end = block_addr + block_size;
            uint64_t room = block_end - (address + done);
            if (room > 0 && room < piece)
                piece = room;
        }
        for (LINK* l = instructions.next; l != &instructions; l = l->next) {
            BreakpointInstruction* bi = link_all2bi(l);
            // saved_size 0 means a debug register or the like, which leaves no changed bytes in
            // memory. The instruction's address is not compared with the piece here; the callbacks
            // do that.
            if (!bi->planted || bi->saved_size == 0 || bi->cb.ctx != mem)
                continue;
            fn(bi, done, caddr, piece);
        }
        done += piece;
    }
    return 0;
}

} // namespace

// Must run before the first breakpoint is linked, as it empties the lists without freeing records.
void ini_breakpoint_planting() {
    list_init(&instructions);
    for (LINK& l : addr2instr) list_init(&l);
}

// Finds or creates the record that shows why a breakpoint has no address in a context. It takes
// over `address_error`: the report is released when an equal one is already stored, otherwise the
// new record keeps it.
BreakpointInstruction* link_breakpoint_instruction_no_addr(Breakpoint* bp, Context* ctx, ErrorReport* address_error) {
    const unsigned bucket = no_addr_hash(bp, ctx);
    for (LINK* l = addr2instr[bucket].next; l != &addr2instr[bucket]; l = l->next) {
        BreakpointInstruction* bi = link_adr2bi(l);
        if (!bi->no_addr || bi->cb.ctx != ctx || bi->ref_cnt != 1)
            continue;
        BreakpointInstructionRef* ref = &bi->refs[0];
        if (ref->bp != bp || ref->ctx != ctx)
            continue;
        bool same = (bi->address_error == nullptr && address_error == nullptr) ||
                    (bi->address_error != nullptr && address_error != nullptr &&
                     compare_error_reports(bi->address_error, address_error));
        if (!same)
            continue;
        release_error_report(address_error);
        // After clear_instruction_refs this brings the count from 0 back to 1, so validate_bi_refs
        // keeps the reference.
        ref->cnt++;
        return bi;
    }
    // The breakpoint pointer served to choose the bucket; the record itself carries address 0 and
    // the no_addr mark, which address lookups skip.
    BreakpointInstruction* bi = alloc_instruction(ctx, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bp)), bucket);
    bi->cb.address = 0;
    bi->no_addr = 1;
    bi->cb.access_types = CTX_BP_ACCESS_NO_ADDRESS;
    bi->address_error = address_error;
    add_ref(bi, bp, ctx, 0);
    get_isa_info(bi);
    return bi;
}

// Finds or creates the instruction for one place and adds or renews the reference of (`bp`,
// `ctx`). Breakpoints with the same memory, address, size, access and kind of address share a
// record. It takes over `address_error`, and without a memory context passes it to the no-address
// variant.
BreakpointInstruction* link_breakpoint_instruction(Breakpoint* bp, Context* ctx, uint64_t ctx_addr, uint64_t size,
                                                   Context* mem, int va, uint64_t mem_addr,
                                                   ErrorReport* address_error) {
    if (mem == nullptr)
        return link_breakpoint_instruction_no_addr(bp, ctx, address_error);
    uint32_t access = static_cast<uint32_t>(bp->access_mode);
    // A breakpoint given by file or location attribute without an access mode means execution; one
    // with neither keeps access 0.
    if (access == 0 && (bp->file != nullptr || bp->location_attr != nullptr))
        access = CTX_BP_ACCESS_INSTRUCTION;
    // Both flags belong to virtual records. A "Software" breakpoint therefore gets its own virtual
    // record, while at the canonical address it can share one with the others.
    if (va) {
        access |= CTX_BP_ACCESS_VIRTUAL;
        if (bp->type != nullptr && std::strcmp(bp->type, "Software") == 0)
            access |= CTX_BP_ACCESS_SOFTWARE;
    }
    const unsigned bucket = addr2instr_hash(mem, mem_addr);
    BreakpointInstruction* bi = nullptr;
    for (LINK* l = addr2instr[bucket].next; l != &addr2instr[bucket]; l = l->next) {
        BreakpointInstruction* x = link_adr2bi(l);
        // Size and access are part of the key: a one-byte code breakpoint and a four-byte data
        // watch at the same address stay separate records.
        if (x->no_addr || x->cb.ctx != mem || x->cb.address != mem_addr || x->cb.length != size ||
            x->cb.access_types != access || x->virtual_addr != (va ? 1 : 0))
            continue;
        bi = x;
        break;
    }
    BreakpointInstructionRef* ref = nullptr;
    if (bi != nullptr) {
        for (unsigned i = 0; i < bi->ref_cnt; i++) {
            if (bi->refs[i].bp == bp && bi->refs[i].ctx == ctx) {
                ref = &bi->refs[i];
                break;
            }
        }
        if (ref != nullptr) {
            // A renewed reference does not clear `valid`; clear_instruction_refs has done so if
            // this is a relinking. The address is taken anew, as the same place may now be reached
            // through another one.
            ref->cnt++;
            ref->addr = ctx_addr;
            ref->no_code = 0;
        }
    } else {
        bi = alloc_instruction(mem, mem_addr, bucket);
        bi->cb.length = size;
        bi->cb.access_types = access;
        bi->virtual_addr = va ? 1 : 0;
    }
    if (ref == nullptr)
        ref = add_ref(bi, bp, ctx, ctx_addr);
    // Source-line tolerance checks need line-number information, which the
    // agent does not read yet: no area can match, so nothing is flagged here.
    release_error_report(address_error);
    // Filled in for reused records as well, because clear_instruction_refs has dropped the data.
    get_isa_info(bi);
    return bi;
}

// Only code breakpoints asked for as "Hardware" take a debug register; the
// others are written as break instructions, which leaves the four registers
// to watchpoints.
int plant_in_context(BreakpointInstruction* bi) {
    const uint32_t kind = bi->cb.access_types & ~(CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_SOFTWARE);
    if (kind == CTX_BP_ACCESS_INSTRUCTION && !bi->hardware) {
        // This refusal steers the planting: plant_instruction turns to plant_software for a
        // canonical address, and update_instructions makes canonical instructions for a virtual
        // one.
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    return context_plant_breakpoint(&bi->cb);
}

// Tries the context layer first, then a break instruction where that is allowed. The outcome is
// left in `planted`, `unsupported` and `planting_error` instead of being returned.
void plant_instruction(BreakpointInstruction* bi) {
    // Kept for the comparison below. Replanting a one-byte break instruction goes from 1 to 1 and,
    // with equal errors, is no status change; a first software planting goes from 0 to 1 and is
    // one.
    const uint64_t saved_size = bi->saved_size;
    bi->unsupported = 0;
    bi->saved_size = 0;
    int err = 0;
    // Applies to virtual code instructions. One counted reference without the no_code flag is
    // enough to go on and plant.
    bool no_code = bi->virtual_addr && (bi->cb.access_types & CTX_BP_ACCESS_INSTRUCTION) != 0;
    for (unsigned i = 0; no_code && i < bi->ref_cnt; i++) {
        if (bi->refs[i].cnt > 0 && !bi->refs[i].no_code)
            no_code = false;
    }
    if (no_code) {
        err = set_errno(ERR_OTHER, "No code at requested breakpoint position");
    } else if (plant_in_context(bi) < 0) {
        err = errno;
        // `unsupported` survives for virtual instructions, where step 4 of update_instructions
        // reads it. The error text stored for such a record is not shown to clients once it is
        // marked replaced.
        bi->unsupported = get_error_code(err) == ERR_UNSUPPORTED;
        if (bi->unsupported && !bi->virtual_addr && !bi->hardware) {
            err = plant_software(bi) < 0 ? errno : 0;
        } else if (err == ERR_UNSUPPORTED) {
            err = set_errno(ERR_OTHER, "Unsupported set of breakpoint attributes");
        }
    }
    ErrorReport* rep = errno_report(err);
    if (saved_size == bi->saved_size &&
        ((rep == nullptr && bi->planting_error == nullptr) ||
         (rep != nullptr && bi->planting_error != nullptr && compare_error_reports(rep, bi->planting_error)))) {
        // The instruction owns its stored report, so an equal new one is released here; otherwise
        // the old one is released and the new one takes its place.
        release_error_report(rep);
    } else {
        release_error_report(bi->planting_error);
        bi->planting_error = rep;
        set_bp_status_changed(bi);
    }
    bi->planted = err == 0;
    if (bi->planted && !bi->virtual_addr)
        planted_sw_bp_cnt++;
}

// Takes a planted instruction out of the target. 0, or -1 with errno, in which case it still
// counts as planted and the caller must keep the record.
int remove_instruction(BreakpointInstruction* bi) {
    if (bi->saved_size > 0) {
        // An exited context has no memory to restore; just the bookkeeping below is done.
        if (!bi->cb.ctx->exited) {
            uint8_t now[16];
            planting_instruction = 1;
            // Bytes the program itself has overwritten since are left alone.
            int rc = exchange_code(bi->cb.ctx, bi->cb.address, bi->saved_size, now, bi->planted_code, bi->saved_code);
            int err = errno;
            planting_instruction = 0;
            if (rc < 0) {
                errno = err;
                return -1;
            }
        }
    } else {
        if (context_unplant_breakpoint(&bi->cb) < 0)
            return -1;
        Context* mem = bi->cb.ctx;
        // The hit list points into this instruction, which may be freed soon, so its entry has to
        // go.
        if (TargetBreakpoint** hits = mem->hit_hw_breakpoints) {
            int n = 0;
            while (hits[n] != nullptr) n++;
            for (int i = 0; i < n; i++) {
                if (hits[i] != &bi->cb)
                    continue;
                // Moves the terminating null as well. With three entries and i = 1, two pointers
                // move: the third entry and the null.
                std::memmove(hits + i, hits + i + 1, sizeof(*hits) * static_cast<size_t>(n - i));
                break;
            }
        }
    }
    if (!bi->virtual_addr)
        planted_sw_bp_cnt--;
    bi->planted = 0;
    bi->dirty = 0;
    return 0;
}

// Finds the one-byte code instruction at the canonical place of `address`, or null. Virtual and
// no-address records do not qualify, and the result may be unplanted, so callers must check
// `planted`.
BreakpointInstruction* find_instruction(Context* ctx, uint64_t address) {
    Context* mem = nullptr;
    uint64_t caddr = 0;
    if (context_get_canonical_addr(ctx, address, &mem, &caddr, nullptr, nullptr) < 0)
        return nullptr;
    const unsigned bucket = addr2instr_hash(mem, caddr);
    for (LINK* l = addr2instr[bucket].next; l != &addr2instr[bucket]; l = l->next) {
        BreakpointInstruction* bi = link_adr2bi(l);
        if (bi->cb.ctx == mem && bi->cb.address == caddr && bi->cb.length == 1 &&
            bi->cb.access_types == CTX_BP_ACCESS_INSTRUCTION && !bi->virtual_addr && !bi->no_addr)
            return bi;
    }
    return nullptr;
}

// First half of relinking: counts go to 0 but the references and their locks stay. Linking then
// raises the counts of those still wanted, and validate_bi_refs drops the rest. A null `bp` takes
// in the breakpoints of the whole group.
void clear_instruction_refs(Context* group, Breakpoint* bp) {
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* bi = link_all2bi(l);
        bool touched = false;
        for (unsigned i = 0; i < bi->ref_cnt; i++) {
            BreakpointInstructionRef* ref = &bi->refs[i];
            if (ref->ctx != group || (bp != nullptr && ref->bp != bp))
                continue;
            ref->cnt = 0;
            touched = true;
        }
        if (!touched)
            continue;
        bi->valid = 0;
        clear_isa_info(bi);
    }
}

// Brings the planted state in line with the references, once linking is done. Removals precede
// planting so that debug registers they free can be reused, and virtual instructions precede
// canonical ones because they may add references to them.
void update_instructions() {
    LINK lst;
    list_init(&lst);
    // 1: what this cycle changed goes on the planting list.
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* bi = link_all2bi(l);
        list_init(&bi->link_lst);
        // Nothing can be planted without an address, so such a record is just validated and stays
        // off the list.
        if (bi->address_error != nullptr) {
            if (!bi->valid) {
                validate_bi_refs(bi);
                bi->replaced = 0;
                bi->hardware = 0;
            }
        } else if (!bi->valid) {
            bi->replaced = 0;
            // Hardware is the default because data watches and longer ranges have no
            // break-instruction form. A one-byte code instruction needs it just when a counted
            // reference asks for "Hardware".
            bi->hardware = 1;
            const uint32_t kind = bi->cb.access_types & ~(CTX_BP_ACCESS_VIRTUAL | CTX_BP_ACCESS_SOFTWARE);
            if (!bi->no_addr && kind == CTX_BP_ACCESS_INSTRUCTION && bi->cb.length == 1) {
                bi->hardware = 0;
                for (unsigned i = 0; i < bi->ref_cnt; i++) {
                    Breakpoint* bp = bi->refs[i].bp;
                    if (bi->refs[i].cnt > 0 && bp->type != nullptr && std::strcmp(bp->type, "Hardware") == 0)
                        bi->hardware = 1;
                }
            }
            // Software records at canonical addresses wait until step 5. Step 4 may still raise
            // their reference counts; validating now would drop those references and mark a
            // planted instruction dirty.
            if (bi->virtual_addr || bi->hardware)
                validate_bi_refs(bi);
            list_add_last(&bi->link_lst, &lst);
        } else if (bi->hardware && !bi->planted && is_stopped_space(bi->cb.ctx)) {
            list_add_last(&bi->link_lst, &lst);
        }
    }
    auto leave = [](BreakpointInstruction* bi) {
        // Self-linking after the removal matters: step 4 and free_instruction read it as "not
        // listed".
        list_remove(&bi->link_lst);
        list_init(&bi->link_lst);
    };
    // 2: removals.
    for (LINK* l = lst.next; l != &lst;) {
        BreakpointInstruction* bi = link_lst2bi(l);
        // The cursor moves on first, since leave() unlinks the current entry. Step 3 and step 5 do
        // the same.
        l = l->next;
        // A thread is stepping over the instruction, or its references are not settled until step
        // 5.
        if (bi->stepping_over_bp > 0 || !bi->valid)
            continue;
        if (bi->planted) {
            // Removes what is dirty, a virtual instruction that lost its last reference, and one
            // the context layer planted that no longer counts as hardware.
            bool remove = bi->dirty || (!has_refs(bi) && bi->virtual_addr) || (bi->saved_size == 0 && !bi->hardware);
            if (!remove)
                continue;
            // It is still in the target, so it leaves the list to keep the later steps from
            // handling it as removed.
            if (remove_instruction(bi) < 0) {
                leave(bi);
                continue;
            }
        }
        // Nothing left to plant for; step 6 frees records without references.
        if (!has_refs(bi) || bi->cb.ctx->exiting || bi->cb.ctx->exited)
            leave(bi);
    }
    // 3: hardware-only instructions.
    for (LINK* l = lst.next; l != &lst;) {
        BreakpointInstruction* bi = link_lst2bi(l);
        l = l->next;
        if (!bi->hardware)
            continue;
        if (!bi->planted)
            plant_instruction(bi);
        leave(bi);
    }
    // 4: virtual instructions; a single-byte one the context layer cannot
    // plant becomes instructions at the canonical address.
    for (LINK* l = lst.next; l != &lst;) {
        BreakpointInstruction* bi = link_lst2bi(l);
        // Restarting from the head still ends: each virtual entry leaves the list when handled,
        // and the records added below are not virtual.
        if (!bi->virtual_addr) {
            l = l->next;
            continue;
        }
        if (!bi->planted)
            plant_instruction(bi);
        leave(bi);
        // The context layer refused this single-byte instruction, so each of its references moves
        // to an instruction at the canonical address. Longer ranges keep their error.
        if (!bi->planted && bi->unsupported && bi->cb.length == 1) {
            Context* mem = nullptr;
            uint64_t caddr = 0;
            int err =
                context_get_canonical_addr(bi->cb.ctx, bi->cb.address, &mem, &caddr, nullptr, nullptr) < 0 ? errno : 0;
            for (unsigned i = 0; i < bi->ref_cnt; i++) {
                BreakpointInstructionRef ref = bi->refs[i];
                BreakpointInstruction* ci = nullptr;
                // An unresolvable address gives a record that shows the error, with a report made
                // per reference because the call takes it over. On a cache miss nothing is linked.
                if (err == 0)
                    ci = link_breakpoint_instruction(ref.bp, bi->cb.ctx, bi->cb.address, 1, mem, 0, caddr, nullptr);
                else if (get_error_code(err) != ERR_CACHE_MISS)
                    ci = link_breakpoint_instruction_no_addr(ref.bp, bi->cb.ctx, errno_report(err));
                // A record already listed will be met by step 5 anyway; linking it twice would
                // corrupt the list.
                if (ci != nullptr && list_is_empty(&ci->link_lst))
                    list_add_last(&ci->link_lst, &lst);
            }
            // From now on write_breakpoint_instances shows the canonical records instead, and
            // plant_software may use this record's context to find the break instruction.
            bi->replaced = 1;
        }
        // The list may have changed behind the cursor: start again from the head.
        l = lst.next;
    }
    // 5: everything else.
    for (LINK* l = lst.next; l != &lst;) {
        BreakpointInstruction* bi = link_lst2bi(l);
        l = l->next;
        // Step 4 has added its references, so the counts are final and leftovers can be dropped.
        if (!bi->valid)
            validate_bi_refs(bi);
        if (bi->address_error == nullptr && bi->stepping_over_bp == 0 && has_refs(bi) && !bi->planted)
            plant_instruction(bi);
        leave(bi);
    }
    // 6: instructions nobody references any more go.
    for (LINK* l = instructions.next; l != &instructions;) {
        BreakpointInstruction* bi = link_all2bi(l);
        l = l->next;
        // A record in use by a thread that steps over it stays, even without references.
        if (has_refs(bi) || bi->stepping_over_bp > 0)
            continue;
        if (bi->planted) {
            // Target code is changed just while the space is stopped. Otherwise, or if the removal
            // fails, the record stays for a later update, so the saved bytes are not lost.
            if (!is_stopped_space(bi->cb.ctx) || remove_instruction(bi) < 0)
                continue;
        }
        free_instruction(bi);
    }
}

// Writes one JSON object per reference of `bp`, separated by commas and without enclosing
// brackets. Replaced virtual records are left out, as their canonical ones stand for them.
void write_breakpoint_instances(OutputStream* out, Breakpoint* bp) {
    bool first = true;
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* bi = link_all2bi(l);
        if (bi->replaced)
            continue;
        for (unsigned i = 0; i < bi->ref_cnt; i++) {
            BreakpointInstructionRef* ref = &bi->refs[i];
            if (ref->bp != bp)
                continue;
            if (!first)
                write_stream(out, ',');
            first = false;
            write_stream(out, '{');
            json_write_string(out, "LocationContext");
            write_stream(out, ':');
            json_write_string(out, ref->ctx->id);
            // Without a usable address the object ends after LocationContext and Error.
            if (bi->address_error != nullptr) {
                write_stream(out, ',');
                json_write_string(out, "Error");
                write_stream(out, ':');
                json_write_string(out, errno_to_str(set_error_report_errno(bi->address_error)));
                write_stream(out, '}');
                continue;
            }
            uint64_t hits = 0;
            // The null test lets a zeroed list head pass as an empty list.
            for (LINK* h = bp->link_hit_count.next; h != nullptr && h != &bp->link_hit_count; h = h->next) {
                BreakpointHitCounter* c = VYR_CONTAINER_OF(h, BreakpointHitCounter, link_bp);
                // Counters are kept per breakpoint group, so the sum takes those whose group is
                // the reference's own context.
                if (c->ctx == ref->ctx)
                    hits += c->count;
            }
            write_stream(out, ',');
            json_write_string(out, "HitCount");
            write_stream(out, ':');
            json_write_uint64(out, hits);
            if (!bi->no_addr) {
                write_stream(out, ',');
                json_write_string(out, "Address");
                write_stream(out, ':');
                json_write_uint64(out, ref->addr);
            }
            if (bi->cb.length != 0) {
                write_stream(out, ',');
                json_write_string(out, "Size");
                write_stream(out, ':');
                json_write_uint64(out, bi->cb.length);
            }
            // An object carries either the planting error or the type it was planted as. A
            // condition error is added just for planted instructions.
            if (bi->planting_error != nullptr) {
                write_stream(out, ',');
                json_write_string(out, "Error");
                write_stream(out, ':');
                json_write_string(out, errno_to_str(set_error_report_errno(bi->planting_error)));
            } else if (bi->planted) {
                write_stream(out, ',');
                json_write_string(out, "BreakpointType");
                write_stream(out, ':');
                json_write_string(out, bi->saved_size > 0 ? "Software" : "Hardware");
                if (bi->condition_error != nullptr) {
                    write_stream(out, ',');
                    json_write_string(out, "ConditionError");
                    write_stream(out, ':');
                    json_write_string(out, errno_to_str(set_error_report_errno(bi->condition_error)));
                }
            }
            write_stream(out, '}');
        }
    }
}

// Puts the program's own bytes over the break instructions in a buffer already read from memory,
// so readers do not see planted code. For a one-byte instruction at 0x1005 and a read of 16 bytes
// at 0x1000, data[5] is replaced. 0, or -1 with errno.
int check_breakpoints_on_memory_read(Context* ctx, uint64_t address, void* buf, size_t size) {
    if (planting_instruction || planted_sw_bp_cnt == 0)
        return 0;
    uint8_t* data = static_cast<uint8_t*>(buf);
    return for_each_piece(ctx, address, size,
                          [&](BreakpointInstruction* bi, size_t offs, uint64_t start, uint64_t len) {
                              for (uint64_t i = 0; i < bi->saved_size; i++) {
                                  uint64_t a = bi->cb.address + i;
                                  // Tested byte by byte, as an instruction may lie partly outside
                                  // the piece.
                                  if (a < start || a >= start + len)
                                      continue;
                                  data[offs + (a - start)] = bi->saved_code[i];
                              }
                          });
}

// Has to run before the write, and changes the caller's buffer. The new bytes go to saved_code and
// the buffer gets the planted ones, so the breakpoint stays in memory and a later removal restores
// what was written here.
int check_breakpoints_on_memory_write(Context* ctx, uint64_t address, void* buf, size_t size) {
    if (planting_instruction || planted_sw_bp_cnt == 0)
        return 0;
    uint8_t* data = static_cast<uint8_t*>(buf);
    return for_each_piece(ctx, address, size,
                          [&](BreakpointInstruction* bi, size_t offs, uint64_t start, uint64_t len) {
                              for (uint64_t i = 0; i < bi->saved_size; i++) {
                                  uint64_t a = bi->cb.address + i;
                                  if (a < start || a >= start + len)
                                      continue;
                                  // Saved before the next line overwrites it in the buffer.
                                  bi->saved_code[i] = data[offs + (a - start)];
                                  data[offs + (a - start)] = bi->planted_code[i];
                              }
                          });
}

// A forked child starts with a copy of the parent's memory, break instructions included. These
// records let the agent hide and remove them there; no target memory is touched.
void clone_breakpoints_on_process_fork(Context* parent, Context* child) {
    Context* mem = context_get_group(parent, CONTEXT_GROUP_PROCESS);
    // The new instructions go at the tail: the walk stops at the old tail.
    LINK* last = instructions.prev;
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* bi = link_all2bi(l);
        // Hardware plantings have no bytes in the copied memory and get no record.
        if (bi->planted && bi->saved_size > 0 && bi->cb.ctx == mem) {
            BreakpointInstruction* ci =
                alloc_instruction(child, bi->cb.address, addr2instr_hash(child, bi->cb.address));
            ci->virtual_addr = bi->virtual_addr;
            ci->cb.length = bi->cb.length;
            ci->cb.access_types = bi->cb.access_types;
            std::memcpy(ci->saved_code, bi->saved_code, sizeof(ci->saved_code));
            std::memcpy(ci->planted_code, bi->planted_code, sizeof(ci->planted_code));
            ci->saved_size = bi->saved_size;
            for (unsigned i = 0; i < bi->ref_cnt; i++) {
                BreakpointInstructionRef* ref = add_ref(ci, bi->refs[i].bp, child, bi->refs[i].addr);
                ref->cnt = bi->refs[i].cnt;
                ref->no_code = bi->refs[i].no_code;
            }
            // After the references, because add_ref clears it. The instruction is already in the
            // child's memory, so it needs no planting.
            ci->valid = 1;
            ci->planted = 1;
            if (!ci->virtual_addr)
                planted_sw_bp_cnt++;
        }
        // Tested after the body, so the old tail is handled too and the new records are not cloned
        // again.
        if (l == last)
            break;
    }
}

// Exec replaces the process's memory, so the break instructions are gone and the saved bytes
// belong to the old program. Plantings are marked as gone without writing anything back.
void invalidate_breakpoints_on_process_exec(Context* ctx) {
    Context* mem = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* bi = link_all2bi(l);
        if (!bi->planted || bi->no_addr || bi->cb.ctx != mem)
            continue;
        // The kernel clears the debug registers at exec: what the context
        // layer planted lets go of its registers and is planted again too.
        if (bi->saved_size == 0 && context_unplant_breakpoint(&bi->cb) < 0) {
            int err = errno;
            trace(LOG_ALWAYS, "Cannot release a hardware breakpoint after exec: %s", errno_to_str(err));
        }
        bi->planted = 0;
        if (!bi->virtual_addr)
            planted_sw_bp_cnt--;
    }
}

// Takes the instructions of `ctx` out of the target and frees their records. A failure does not
// stop the walk; the first error is returned at the end.
int unplant_breakpoints(Context* ctx) {
    int error = 0;
    for (LINK* l = instructions.next; l != &instructions;) {
        BreakpointInstruction* bi = link_all2bi(l);
        l = l->next;
        if (bi->cb.ctx != ctx)
            continue;
        // On failure the record and its references stay, since it still holds the bytes needed to
        // restore the code.
        if (bi->planted && remove_instruction(bi) < 0) {
            if (error == 0)
                error = errno;
            continue;
        }
        drop_all_refs(bi);
        free_instruction(bi);
    }
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

// The memory is gone, so software plantings that begin in the range are marked unplanted without
// restoring bytes. This also keeps a later removal from writing old code to whatever is mapped
// there next.
void event_code_unmapped(Context* ctx, uint64_t address, uint64_t size) {
    bool affected = false;
    for_each_piece(ctx, address, static_cast<size_t>(size),
                   [&](BreakpointInstruction* bi, size_t, uint64_t start, uint64_t len) {
                       if (bi->cb.address < start || bi->cb.address >= start + len)
                           return;
                       bi->planted = 0;
                       set_bp_status_changed(bi);
                       if (!bi->virtual_addr)
                           planted_sw_bp_cnt--;
                       if (bi->ref_cnt > 0)
                           affected = true;
                   });
    // With a replant pending the status is left to that cycle. Instructions without references do
    // not call for a notification.
    if (affected && !is_replant_pending())
        notify_all_breakpoint_status();
}
