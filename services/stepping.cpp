/*
 * Decides, for a context that is being stepped, whether the step has ended or how the machine is
 * to resume to carry it on. update_step_machine_state first compares the current stack frame with
 * the one recorded at the start of the step, so that a call can be run through to a breakpoint at
 * its return address, and then tests the PC against an address range. The answer is left in the
 * context's RunControlExtension as step_done or step_continue_mode, while -1 with errno reports a
 * failure. A step_stops of zero marks the start of a step and makes the frame record be taken
 * anew. cancel_step_mode drops the whole step state.
 */
#include "services/stepping.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/runctrl_internal.h"
#include "services/stacktrace.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace {

// Resume modes the machine tells apart.
enum : int {
    kResume = 0,
    kOverInstr = 1,
    kIntoInstr = 2,
    kOverLine = 3,
    kIntoLine = 4,
    kOut = 5,
    kReverseResume = 6,
    kReverseOverInstr = 7,
    kReverseIntoInstr = 8,
    kReverseOverLine = 9,
    kReverseIntoLine = 10,
    kReverseOut = 11,
    kOverRange = 12,
    kIntoRange = 13,
    kReverseOverRange = 14,
    kReverseIntoRange = 15,
    kUntilActive = 16,
    kReverseUntilActive = 17,
    kDetach = 18,
    kTerminate = 19,
    kSkipPrologue = 20,
};

// A pass through the outer frames of a step gives up after this many.
constexpr int kMaxFrameWalk = 10000;
// A prologue skip that has not left the entry line after this many stops ends.
constexpr int kMaxPrologueStops = 49;

// kReverseResume is not counted here, because the callers ask about the mode of a step, and a
// plain resume has its own case in update_step_machine_state.
bool is_reverse_mode(int m) {
    return m == kReverseOverInstr || m == kReverseIntoInstr || m == kReverseOverLine || m == kReverseIntoLine ||
           m == kReverseOut || m == kReverseOverRange || m == kReverseIntoRange || m == kReverseUntilActive;
}
// Skipping a prologue counts as stepping over, so a call made from the entry line is run through
// instead of being followed.
bool is_over_mode(int m) {
    return m == kOverInstr || m == kOverLine || m == kReverseOverInstr || m == kReverseOverLine || m == kOverRange ||
           m == kReverseOverRange || m == kSkipPrologue;
}
bool is_out_mode(int m) { return m == kOut || m == kReverseOut; }
bool is_into_line_mode(int m) { return m == kIntoLine || m == kReverseIntoLine; }

char* dup_or_null(const char* s) { return s != nullptr ? loc_strdup(s) : nullptr; }

bool same_text(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// A heap copy of a code area, its file and directory names duplicated.
CodeArea* copy_code_area(const CodeArea* a) {
    // The struct assignment copies the name pointers as well, so both are replaced by duplicates
    // at once. The copy then owns its names, and free_code_area can release it without touching
    // the source area.
    auto* c = static_cast<CodeArea*>(loc_alloc(sizeof(CodeArea)));
    *c = *a;
    c->directory = dup_or_null(a->directory);
    c->file = dup_or_null(a->file);
    return c;
}

void free_code_area(CodeArea* area) {
    if (area == nullptr)
        return;
    loc_free(area->directory);
    loc_free(area->file);
    loc_free(area);
}

// Keeps the first area reported while the step has none.
void update_step_machine_code_area(CodeArea* area, void* args) {
    auto* ext = static_cast<RunControlExtension*>(args);
    // address_to_line may report several areas for one address range. The caller must clear
    // step_code_area first when it wants a new answer, as next_line_range does.
    if (ext->step_code_area != nullptr)
        return;
    ext->step_code_area = copy_code_area(area);
}

// Keeps a temporary copy of the last area reported.
void get_machine_code_area(CodeArea* area, void* args) {
    auto** res = static_cast<CodeArea**>(args);
    // The area and its names are temporary memory, so the result must not be given to
    // free_code_area or kept beyond the current decision.
    auto* c = static_cast<CodeArea*>(tmp_alloc(sizeof(CodeArea)));
    *c = *area;
    c->directory = area->directory != nullptr ? tmp_strdup(area->directory) : nullptr;
    c->file = area->file != nullptr ? tmp_strdup(area->file) : nullptr;
    *res = c;
}

bool same_line(const CodeArea* a, const CodeArea* b) {
    return a->start_line == b->start_line && same_text(a->file, b->file) && same_text(a->directory, b->directory);
}

// The line [start, end) holds the entry of the function the PC lies in.
bool is_function_prologue(Context* ctx, uint64_t pc, uint64_t start, uint64_t end) {
    Symbol* sym = nullptr;
    int sym_class = 0;
    uint64_t size = 0;
    uint64_t addr = 0;
    // A failed lookup and a plain "no" both return false. A caller that must tell them apart
    // clears errno beforehand and inspects it afterwards, as the prologue skip does.
    if (find_symbol_by_addr(ctx, STACK_NO_FRAME, pc, &sym) < 0)
        return false;
    if (get_symbol_class(sym, &sym_class) < 0 || sym_class != SYM_CLASS_FUNCTION)
        return false;
    if (get_symbol_size(sym, &size) < 0 || size == 0)
        return false;
    if (get_symbol_address(sym, &addr) < 0)
        return false;
    // The test is on the function's entry address and not on the PC. For a function at 0x1000
    // whose first line covers [0x1000, 0x100c), a PC of 0x1008 gives true, and once the PC is in
    // the next line the answer is false.
    return addr >= start && addr < end;
}

// The end is exclusive, so a range of [pc, pc + 1) is left by a move to any other address.
bool pc_in_range(RunControlExtension* ext, uint64_t pc) {
    return pc >= ext->step_range_start && pc < ext->step_range_end;
}

void set_range(RunControlExtension* ext, uint64_t start, uint64_t end) {
    ext->step_range_start = start;
    ext->step_range_end = end;
}

// Returns 0 so that callers can end the step and report success in one return statement. In
// next_line_range the same 0 tells its caller that the step is over.
int step_done(RunControlExtension* ext, const char* reason) {
    ext->step_done = reason;
    return 0;
}

int choose(RunControlExtension* ext, int mode) {
    ext->step_continue_mode = mode;
    return 0;
}

// Clearing the pointer makes a second call harmless, and clearing the address keeps
// plant_step_breakpoint from comparing against a breakpoint that is gone.
void destroy_step_breakpoint(RunControlExtension* ext) {
    if (ext->step_bp_info == nullptr)
        return;
    destroy_eventpoint(ext->step_bp_info);
    ext->step_bp_info = nullptr;
    ext->step_bp_addr = 0;
}

// The stop at the return address is what brings the machine back.
void step_machine_breakpoint(Context*, void*) {}

BreakpointAttribute* new_attribute(const char* name, const char* value, BreakpointAttribute* next) {
    auto* a = static_cast<BreakpointAttribute*>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = loc_strdup(value);
    a->next = next;
    return a;
}

Breakpoint* create_step_breakpoint(Context* ctx, uint64_t addr) {
    char location[48];
    // The attribute values are JSON text, hence the inner quotes: address 0x401000 becomes the
    // string "0x401000" with its quotes, while the value of Enabled is a bare true.
    std::snprintf(location, sizeof(location), "\"%#lx\"", static_cast<unsigned long>(addr));
    BreakpointAttribute* attrs = new_attribute(
        "Enabled", "true", new_attribute("Location", location, new_attribute("Service", "\"RunControl\"", nullptr)));
    return create_eventpoint_ext(attrs, ctx, step_machine_breakpoint, nullptr);
}

// Frame n with its frame address known: the address is found while the
// frame's caller is unwound, so the walk goes one frame further than frame n.
int get_step_frame(Context* ctx, int frame, StackFrame** info) {
    // Frame 0 therefore asks for a trace of two frames. A negative frame number skips the trace
    // and goes straight to get_frame_info.
    if (frame >= 0 && create_stack_trace(ctx, frame + 2) == nullptr)
        return -1;
    return get_frame_info(ctx, frame, info);
}

// The PC a frame returns to (its own PC register), 0 when unknown.
uint64_t frame_pc(Context* ctx, StackFrame* frame) {
    RegisterDefinition* def = get_PC_definition(ctx);
    uint64_t pc = 0;
    if (def == nullptr || read_reg_value(frame, def, &pc) < 0)
        return 0;
    return pc;
}

// Plants (or keeps) the step-out eventpoint at the return address of
// `frame` into the stepping frame and runs to it. 1 when it did, 0 when the
// frame has no return address, -1 with errno.
int plant_step_breakpoint(Context* ctx, RunControlExtension* ext, int frame) {
    StackFrame* info = nullptr;
    if (get_step_frame(ctx, frame, &info) < 0)
        return -1;
    const uint64_t ra = frame_pc(ctx, info);
    if (ra == 0)
        return 0;
    uint64_t addr = ra;
    int mode = kResume;
    // A reverse step runs backwards to the byte before the return address, so 0x401005 gives
    // 0x401004. Once step_line_cnt has reached 2 the reverse step is moving forwards again, and
    // the return address itself is used with a normal resume.
    if (is_reverse_mode(ext->step_mode) && ext->step_line_cnt < 2) {
        addr = ra - 1;
        mode = kReverseResume;
    }
    // A breakpoint already at the wanted address is kept across stops. One left at another address
    // has to go first, since the extension holds only one.
    if (ext->step_bp_info != nullptr && ext->step_bp_addr != addr)
        destroy_step_breakpoint(ext);
    if (ext->step_bp_info == nullptr) {
        ext->step_bp_info = create_step_breakpoint(ctx, addr);
        ext->step_bp_addr = addr;
    }
    choose(ext, mode);
    return 1;
}

// The address of the symbol at `addr`; false when it has none.
bool symbol_address_at(Context* ctx, uint64_t addr, uint64_t* res) {
    Symbol* sym = nullptr;
    return find_symbol_by_addr(ctx, STACK_NO_FRAME, addr, &sym) == 0 && get_symbol_address(sym, res) == 0;
}

// The PC lies strictly inside the line of the last byte of its function.
bool in_last_line_of_function(Context* ctx, uint64_t pc) {
    Symbol* sym = nullptr;
    uint64_t addr = 0;
    uint64_t size = 0;
    if (find_symbol_by_addr(ctx, STACK_NO_FRAME, pc, &sym) < 0)
        return false;
    // A symbol of size zero is refused because the address of its last byte, addr + size - 1,
    // would lie before its start.
    if (get_symbol_address(sym, &addr) < 0 || get_symbol_size(sym, &size) < 0 || size == 0)
        return false;
    CodeArea* area = nullptr;
    // Looks up only the last byte: a function at 0x1000 of size 0x40 is queried as [0x103f,
    // 0x1040).
    if (address_to_line(ctx, addr + size - 1, addr + size, get_machine_code_area, &area) < 0 || area == nullptr)
        return false;
    return pc > area->start_address && pc < area->end_address;
}

// What the frame checks before the decision by mode came to.
enum class Prepared { GoOn, Decided, Failed };

Prepared chosen(RunControlExtension* ext, int mode) {
    choose(ext, mode);
    return Prepared::Decided;
}

Prepared ended(RunControlExtension* ext) {
    step_done(ext, REASON_STEP);
    return Prepared::Decided;
}

// Frame preparation, planting and the inlined-level checks: everything
// before the decision by mode. Failed leaves errno set.
Prepared prepare_frames(Context* ctx, RunControlExtension* ext, int top) {
    const int mode = ext->step_mode;
    const uint64_t pc = ext->pc;
    const bool first = ext->step_stops == 0;
    int plant_frame = -1;
    bool check_top = false;

    // Stepping over and into a line start by recording the frame the user is looking at, which may
    // be an inlined level further out than the top frame. The frame address, inlined level and
    // function name together identify it at later stops.
    if (first && (is_over_mode(mode) || is_into_line_mode(mode))) {
        StackFrame* info = nullptr;
        if (get_step_frame(ctx, top + get_inlined_frame_level(ctx), &info) < 0)
            return Prepared::Failed;
        loc_free(ext->step_func_id);
        ext->step_func_id = dup_or_null(info->func_id);
        // For an inlined frame the line comes from the frame itself. Setting it here keeps
        // update_step_machine_state from looking up the line by PC, which knows nothing of the
        // chosen level.
        if (info->inlined && ext->step_code_area == nullptr && info->area != nullptr)
            ext->step_code_area = copy_code_area(info->area);
        ext->step_inlined = info->inlined;
        ext->step_frame_addr = info->fp;
        ext->step_frame_recorded = 1;
    } else if (first && is_out_mode(mode)) {
        // Stepping out records the caller as the frame to reach, and keeps the name of the
        // function being left in step_func_id_out so that the inlined checks can recognise it.
        const int n = top + get_inlined_frame_level(ctx);
        StackFrame* info = nullptr;
        StackFrame* caller_info = nullptr;
        const int caller = get_prev_frame(ctx, n);
        if (caller < 0 || get_step_frame(ctx, caller, &caller_info) < 0) {
            errno = set_errno(errno, "Cannot step out");
            return Prepared::Failed;
        }
        // Fetched last: walking further may move the frame records.
        if (get_step_frame(ctx, n, &info) < 0)
            return Prepared::Failed;
        ext->step_func_id_out = dup_or_null(info->func_id);
        ext->step_func_id = dup_or_null(caller_info->func_id);
        ext->step_inlined = caller_info->inlined;
        ext->step_frame_addr = caller_info->fp;
        ext->step_frame_recorded = 1;
        // A caller that is not inlined can be reached through a breakpoint. An inlined caller goes
        // through the top frame check and the level checks below instead.
        if (!caller_info->inlined) {
            plant_frame = caller;
        } else {
            if (ext->step_code_area == nullptr && caller_info->area != nullptr)
                ext->step_code_area = copy_code_area(caller_info->area);
            check_top = true;
        }
    } else if ((is_over_mode(mode) && !first && !pc_in_range(ext, pc)) || (is_out_mode(mode) && !first)) {
        check_top = true;
    }

    if (check_top) {
        StackFrame* info = nullptr;
        if (get_step_frame(ctx, top, &info) < 0)
            return Prepared::Failed;
        // An equal frame address normally means that the step is back in its own frame. A reverse
        // step over can still have landed in another function with the same frame address, which
        // shows when the symbols at the PC and at the range start differ, and it then goes back
        // one instruction at a time.
        if (info->fp == ext->step_frame_addr) {
            if (is_reverse_mode(mode) && is_over_mode(mode)) {
                uint64_t at_pc = 0;
                uint64_t at_start = 0;
                if (symbol_address_at(ctx, pc, &at_pc) && symbol_address_at(ctx, ext->step_range_start, &at_start) &&
                    at_pc != at_start)
                    return chosen(ext, kReverseIntoInstr);
            }
        } else {
            // The machine stopped in some other frame before it reached the planted return
            // address, for example in a deeper recursion of the same function. The breakpoint is
            // still right, so the machine just runs on in the same direction.
            if (ext->step_bp_info != nullptr)
                return chosen(ext, is_reverse_mode(mode) && ext->step_line_cnt < 2 ? kReverseResume : kResume);
            // Going backwards over a call enters the callee at its end. Single steps are taken
            // until the PC is no longer past the start of that last line, and only then is the
            // stepping frame searched for.
            if (is_reverse_mode(mode) && is_over_mode(mode) && in_last_line_of_function(ctx, pc))
                return chosen(ext, kReverseIntoInstr);
            // Walks outwards for the frame recorded at the start. If none matches, plant_frame
            // stays -1 and the decision falls to the checks by mode. A cache miss is a failure and
            // not the end of the stack, because taking it as the end could finish the step inside
            // a callee.
            int n = top;
            for (int i = 0; i < kMaxFrameWalk; i++) {
                n = get_prev_frame(ctx, n);
                if (n < 0) {
                    if (get_error_code(errno) == ERR_CACHE_MISS)
                        return Prepared::Failed;
                    break;
                }
                StackFrame* outer = nullptr;
                if (get_step_frame(ctx, n, &outer) < 0) {
                    if (get_error_code(errno) == ERR_CACHE_MISS)
                        return Prepared::Failed;
                    break;
                }
                if (outer->fp == ext->step_frame_addr) {
                    plant_frame = n;
                    break;
                }
            }
        }
    }

    if (plant_frame >= 0) {
        const int r = plant_step_breakpoint(ctx, ext, plant_frame);
        if (r < 0)
            return Prepared::Failed;
        // With no return address known, r is 0 and the code goes on as if no outer frame had been
        // found.
        if (r > 0)
            return Prepared::Decided;
    }

    // From here on the step no longer waits for a return, so a breakpoint left in place would only
    // cause needless stops.
    destroy_step_breakpoint(ext);
    if (!ext->step_frame_recorded)
        return Prepared::GoOn;
    StackFrame* info = nullptr;
    StackFrame* at_level = nullptr;
    if (get_step_frame(ctx, top, &info) < 0)
        return Prepared::Failed;
    // The inlined checks make sense only within the recorded frame, and only at its level or
    // deeper. Otherwise the PC tests by mode decide.
    if (info->fp != ext->step_frame_addr || info->inlined < ext->step_inlined)
        return Prepared::GoOn;
    // The top frame is fetched again: walking further may move the records.
    if (get_step_frame(ctx, top + info->inlined - ext->step_inlined, &at_level) < 0 ||
        get_step_frame(ctx, top, &info) < 0)
        return Prepared::Failed;
    const bool same_area =
        (info->area == nullptr && at_level->area == nullptr) ||
        (info->area != nullptr && at_level->area != nullptr && info->area->start_line == at_level->area->start_line);
    const bool same_func = same_text(ext->step_func_id, at_level->func_id);
    const bool deeper = ext->step_inlined < info->inlined;

    if (is_out_mode(mode)) {
        if (deeper) {
            // Exactly one level below the target but in a different function means that the
            // function left has ended and another inlined call has begun, so the step out is
            // complete.
            if (ext->step_inlined == info->inlined - 1 && ext->step_func_id_out != nullptr &&
                (info->func_id == nullptr || std::strcmp(info->func_id, ext->step_func_id_out) != 0))
                return ended(ext);
            if (same_func && same_area) {
                // The target level still stands on the same line as the top frame, so the step
                // continues by single instructions. Stepping over calls is preferred, and stepping
                // into them is the fallback when the back end cannot do that.
                int m = is_reverse_mode(mode) && ext->step_line_cnt < 2 ? kReverseOverInstr : kOverInstr;
                if (!context_can_resume(ctx, m))
                    m = m == kReverseOverInstr ? kReverseIntoInstr : kIntoInstr;
                return chosen(ext, m);
            }
            return ended(ext);
        }
        if (same_func)
            return Prepared::GoOn;
        // The function at the recorded level has changed, so the inlined call that the step
        // belonged to is over. Lowering the level makes update_step_inlined_frame_level show one
        // frame further out: with a count of 2 and a level of 2 it shows level 0, and after the
        // decrement level 1.
        if (ext->step_inlined > 0)
            ext->step_inlined--;
        return ended(ext);
    }
    if (mode == kOverLine || mode == kReverseOverLine) {
        if (!same_func) {
            if (ext->step_inlined > 0)
                ext->step_inlined--;
            return ended(ext);
        }
        if (deeper && !same_area)
            return ended(ext);
        return Prepared::GoOn;
    }
    if (is_into_line_mode(mode)) {
        if (deeper) {
            // Enters an inlined call by moving the recorded level inwards by one, without running
            // the machine. With a count of 2 and a level of 0, the level shown changes from 2 to
            // 1, so nested inlined calls at one address are entered one step at a time.
            if (same_area)
                ext->step_inlined++;
            return ended(ext);
        }
        if (!same_func) {
            if (ext->step_inlined > 0)
                ext->step_inlined--;
            return ended(ext);
        }
    }
    return Prepared::GoOn;
}

// Line modes after the PC left the range: the next range, or the end.
// 1 to go on stepping, 0 when the step ended, -1 with errno.
int next_line_range(Context* ctx, RunControlExtension* ext) {
    const uint64_t pc = ext->pc;
    const bool backward = is_reverse_mode(ext->step_mode);
    // No line was known at the start, so the range was a single byte and leaving it ends the step.
    // A line step then acts as an instruction step.
    if (ext->step_code_area == nullptr)
        return step_done(ext, REASON_STEP);
    // Unless hidden code is wanted, the PC thunks and the dynamic loader are stepped through: the
    // range is set to the whole symbol or file, so the step goes on until the PC leaves it. The
    // recorded line stays untouched, and the comparison with it is made after that.
    if (!ext->step_into_hidden) {
        Symbol* sym = nullptr;
        const char* name = nullptr;
        if (find_symbol_by_addr(ctx, STACK_NO_FRAME, pc, &sym) == 0 && get_symbol_name(sym, &name) == 0 &&
            name != nullptr &&
            (std::strcmp(name, "__i686.get_pc_thunk.bx") == 0 || std::strcmp(name, "__x86.get_pc_thunk.bx") == 0)) {
            uint64_t addr = 0;
            uint64_t size = 0;
            if (get_symbol_address(sym, &addr) == 0 && get_symbol_size(sym, &size) == 0 && size != 0)
                set_range(ext, addr, addr + size);
            else
                set_range(ext, pc, pc + 1);
            return 1;
        }
        // A cache miss must not pass for an address without a symbol, or the step could stop in
        // code it is meant to hide.
        if (sym == nullptr && get_error_code(errno) == ERR_CACHE_MISS)
            return -1;
        SymbolFileInfo* file = nullptr;
        if (get_symbol_file_info(ctx, pc, &file) < 0) {
            if (get_error_code(errno) == ERR_CACHE_MISS)
                return -1;
        } else if (file != nullptr && file->dyn_loader) {
            set_range(ext, file->addr, file->addr + file->size);
            return 1;
        }
    }
    // The old line is set aside because the callback stores an area only while the field is null.
    // It is put back on failure, so that a repeated call compares against the same line and the
    // memory keeps one owner.
    CodeArea* old = ext->step_code_area;
    ext->step_code_area = nullptr;
    if (address_to_line(ctx, pc, pc + 1, update_step_machine_code_area, ext) < 0) {
        const int error = errno;
        free_code_area(ext->step_code_area);
        ext->step_code_area = old;
        errno = error;
        return -1;
    }
    CodeArea* area = ext->step_code_area;
    if (area == nullptr) {
        ext->step_code_area = old;
        // is_plt_section returns 0 for an address outside a PLT, so only an errno cleared
        // beforehand can reveal a failure. Inside a PLT the step advances with one-byte ranges
        // until a line is found or the PLT is left.
        errno = 0;
        if (is_plt_section(ctx, pc) == 0) {
            if (errno != 0)
                return -1;
            return step_done(ext, REASON_STEP);
        }
        set_range(ext, pc, pc + 1);
        return 1;
    }
    const bool same = same_line(area, old);
    free_code_area(old);
    if (same) {
        if (backward && ext->step_line_cnt > 0 && pc == area->start_address)
            return step_done(ext, REASON_STEP);
        // The step has entered a function at its entry line. That line becomes the recorded one
        // and is run through, so a forward step ends on the first different line after it.
        set_range(ext, area->start_address, area->end_address);
    } else if (is_function_prologue(ctx, pc, area->start_address, area->end_address)) {
        set_range(ext, area->start_address, area->end_address);
    } else if (!backward) {
        return step_done(ext, REASON_STEP);
    } else if (ext->step_line_cnt == 0 && pc == area->start_address) {
        return step_done(ext, REASON_STEP);
    } else if (ext->step_line_cnt > 1) {
        return step_done(ext, REASON_STEP);
    } else {
        // A reverse step should end at the start of the previous line, but it enters that line
        // near its end. From 0x110 back to 0x10c in a line covering [0x100, 0x110), the count
        // becomes 1 and the stepping continues. If the PC then jumps past the start into yet
        // another line, the count becomes 2 and the step turns forwards to come back.
        ext->step_line_cnt++;
        set_range(ext, area->start_address, area->end_address);
    }
    // Shortening the range by one byte makes the first address of the line count as outside. In
    // the range [0x101, 0x110), reaching 0x100 brings the step back here, where the test for the
    // same line ends it.
    if (backward && ext->step_line_cnt > 0)
        ext->step_range_start++;
    return 1;
}

// The back-end resume mode for going on with the step; -1 with
// ERR_UNSUPPORTED when the back end offers none.
int choose_resume_mode(Context* ctx, RunControlExtension* ext) {
    int m = ext->step_mode;
    // A back end that handles the step's own mode gets it unchanged, but only while no line has
    // been crossed backwards, since after that the range set here has to be obeyed.
    if (ext->step_line_cnt == 0 && context_can_resume(ctx, m))
        return choose(ext, m);
    // After two crossed lines the reverse step is on its way forwards, so the forward range modes
    // replace the reverse ones.
    if (ext->step_line_cnt >= 2) {
        if (m == kReverseOverLine)
            m = kOverRange;
        if (m == kReverseIntoLine)
            m = kIntoRange;
    }
    switch (m) {
    case kOverLine:
        m = kOverRange;
        break;
    case kIntoLine:
        m = kIntoRange;
        break;
    case kReverseOverLine:
        m = kReverseOverRange;
        break;
    case kReverseIntoLine:
        m = kReverseIntoRange;
        break;
    default:
        break;
    }
    // Falls back to simpler modes until the back end accepts one, as in kOverRange, kIntoRange,
    // kIntoInstr. This loses nothing but speed: each extra stop comes back through the frame and
    // range checks, which run through a call that was entered. The loop ends because no chain
    // leads back to an earlier mode.
    while (!context_can_resume(ctx, m)) {
        switch (m) {
        case kOverInstr:
        case kSkipPrologue:
        case kIntoRange:
            m = kIntoInstr;
            break;
        case kReverseOverInstr:
        case kReverseIntoRange:
            m = kReverseIntoInstr;
            break;
        case kOverRange:
            m = kIntoRange;
            break;
        case kReverseOverRange:
            m = kReverseIntoRange;
            break;
        default:
            errno = ERR_UNSUPPORTED;
            return -1;
        }
    }
    return choose(ext, m);
}

// The heap copies a step keeps of its line and of the functions it started in.
void free_step_copies(RunControlExtension* ext) {
    free_code_area(ext->step_code_area);
    loc_free(ext->step_func_id);
    loc_free(ext->step_func_id_out);
    ext->step_code_area = nullptr;
    ext->step_func_id = nullptr;
    ext->step_func_id_out = nullptr;
}

} // namespace

int update_step_machine_state(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    // Without a readable state, or with an intercept already pending, there is nothing left to
    // step, so the step is dropped and success is reported.
    if (!context_has_state(ctx) || ctx->exited || ctx->pending_intercept) {
        cancel_step_mode(ctx);
        return 0;
    }
    const int mode = ext->step_mode;
    if (ext->pc_error != 0) {
        // The PC cannot be read because the context is not active. If the back end can, it runs
        // until the context becomes active, and in all other cases the PC error is returned.
        if (ctx->stopped && get_error_code(ext->pc_error) == ERR_NOT_ACTIVE) {
            const int m = is_reverse_mode(mode) ? kReverseUntilActive : kUntilActive;
            if (context_can_resume(ctx, m))
                return choose(ext, m);
        }
        errno = ext->pc_error;
        return -1;
    }
    const bool first = ext->step_stops == 0;
    if (first) {
        // Drops what an earlier step left behind before anything is recorded. The address range is
        // not reset, because the range modes rely on one that was set before this call.
        free_step_copies(ext);
        ext->step_inlined = 0;
        ext->step_frame_addr = 0;
        ext->step_frame_recorded = 0;
    }
    const int top = get_top_frame(ctx);
    if (top < 0)
        return -1;
    // The frames must be judged before the PC. Inside a called function the PC is outside the
    // range too, and the tests below would take that for the end of the step.
    const Prepared prepared = prepare_frames(ctx, ext, top);
    if (prepared == Prepared::Failed)
        return -1;
    if (prepared == Prepared::Decided)
        return 0;

    const uint64_t pc = ext->pc;
    switch (mode) {
    case kResume:
    case kReverseResume:
        // Cancelling zeroes both step_mode and step_continue_mode, so the mode is taken from the
        // local copy and chosen only afterwards.
        cancel_step_mode(ctx);
        return choose(ext, mode);
    case kOverInstr:
    case kIntoInstr:
    case kReverseOverInstr:
    case kReverseIntoInstr:
        if (first)
            set_range(ext, pc, pc + 1);
        else if (!pc_in_range(ext, pc))
            return step_done(ext, REASON_STEP);
        break;
    case kOverLine:
    case kIntoLine:
    case kReverseOverLine:
    case kReverseIntoLine:
        if (first) {
            if (ext->step_code_area == nullptr &&
                address_to_line(ctx, pc, pc + 1, update_step_machine_code_area, ext) < 0)
                return -1;
            if (CodeArea* area = ext->step_code_area)
                set_range(ext, area->start_address, area->end_address);
            else
                set_range(ext, pc, pc + 1);
        } else if (!pc_in_range(ext, pc)) {
            const int r = next_line_range(ctx, ext);
            if (r <= 0)
                return r;
        }
        break;
    case kOut:
    case kReverseOut:
        // Getting past prepare_frames means that it found nothing more to run, so the step out is
        // complete.
        return step_done(ext, REASON_STEP);
    case kOverRange:
    case kIntoRange:
    case kReverseOverRange:
    case kReverseIntoRange:
        if (!first && !pc_in_range(ext, pc))
            return step_done(ext, REASON_STEP);
        break;
    case kUntilActive:
    case kReverseUntilActive:
        return step_done(ext, REASON_ACTIVE);
    case kSkipPrologue: {
        if (ext->step_stops > kMaxPrologueStops)
            return step_done(ext, REASON_USER_REQUEST);
        CodeArea* area = nullptr;
        if (address_to_line(ctx, pc, pc + 1, get_machine_code_area, &area) < 0)
            return -1;
        // The prologue test hides its failures behind false, so errno is cleared to tell a cache
        // miss, which is returned, from a PC that has left the entry line, which ends the skip.
        errno = 0;
        if (area == nullptr || !is_function_prologue(ctx, pc, area->start_address, area->end_address)) {
            if (get_error_code(errno) == ERR_CACHE_MISS)
                return -1;
            return step_done(ext, REASON_USER_REQUEST);
        }
        break;
    }
    default:
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    return choose_resume_mode(ctx, ext);
}

// Can be called again without harm, since the channel, the breakpoint and the heap copies are
// released and their pointers cleared. step_done is left alone, so the reason for the end remains
// readable.
void cancel_step_mode(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (ext->step_channel != nullptr) {
        channel_unlock_with_msg(ext->step_channel, kRunControlLock);
        ext->step_channel = nullptr;
    }
    destroy_step_breakpoint(ext);
    free_step_copies(ext);
    ext->step_stops = 0;
    ext->step_line_cnt = 0;
    ext->step_cnt = 0;
    ext->step_into_hidden = 0;
    ext->step_range_start = 0;
    ext->step_range_end = 0;
    ext->step_frame_addr = 0;
    ext->step_bp_addr = 0;
    ext->step_inlined = 0;
    ext->step_frame_recorded = 0;
    ext->step_continue_mode = 0;
    ext->step_mode = 0;
}

int update_step_inlined_frame_level(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (!ext->step_frame_recorded)
        return 0;
    StackFrame* info = nullptr;
    if (get_step_frame(ctx, 0, &info) < 0)
        return -1;
    // In the recorded frame the level shown is the distance from the top frame to the recorded
    // one: a count of 3 and a recorded level of 1 give 2. In another frame the whole count is
    // used, which selects the function that encloses all the inlined calls.
    if (info->fp == ext->step_frame_addr) {
        if (info->inlined >= ext->step_inlined)
            set_inlined_frame_level(ctx, info->inlined - ext->step_inlined);
    } else {
        set_inlined_frame_level(ctx, info->inlined);
    }
    return 0;
}

namespace {

struct StatusScan {
    char* error; // heap: the first "Error" text found
};

void check_step_breakpoint_instances(InputStream* inp, void* args);

void check_step_breakpoint_member(InputStream* inp, const char* name, void* args) {
    auto* scan = static_cast<StatusScan*>(args);
    if (std::strcmp(name, "Error") == 0) {
        char* text = json_read_alloc_string(inp);
        // Only the first error text is kept. Later ones are freed at once, because each string
        // read is a heap block of its own.
        if (scan->error == nullptr)
            scan->error = text;
        else
            loc_free(text);
    } else if (std::strcmp(name, "Instances") == 0) {
        json_read_array(inp, check_step_breakpoint_instances, scan);
    } else {
        // An unused value still has to be consumed, or the reader would not be at the next member.
        json_skip_object(inp);
    }
}

void check_step_breakpoint_instances(InputStream* inp, void* args) {
    json_read_struct(inp, check_step_breakpoint_member, args);
}

} // namespace

int check_step_breakpoint_status(Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    if (ext->step_bp_info == nullptr)
        return 0;
    char* status = get_breakpoint_status(ext->step_bp_info);
    if (status == nullptr)
        return 0;
    StatusScan scan{nullptr};
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, status, std::strlen(status));
    // The trap turns a failure while reading into an error code. The text may already have been
    // stored by then, so the branch below frees it, and an unreadable status counts as having no
    // error.
    const int error = trap_run([&] { json_read_struct(inp, check_step_breakpoint_member, &scan); });
    loc_free(status);
    if (error != 0 || scan.error == nullptr) {
        loc_free(scan.error);
        return 0;
    }
    errno = set_errno(ERR_OTHER, scan.error);
    loc_free(scan.error);
    return -1;
}
