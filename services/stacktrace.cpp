/*
 * Keeps a cached list of stack frames for each context and answers frame queries from it, both for
 * callers in the agent and for the remote "StackTrace" commands. Frames are added on demand from
 * the top down: call-frame information yields the caller's registers, and a crawl is tried where
 * that gives nothing. The list lives in the context's extension area, and the event listeners
 * empty it when registers, memory map or run state change. Command handlers parse the whole
 * message first, then run as cache transactions that gather their results before writing the
 * reply.
 */
#include "services/stacktrace.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/memorymap.h"
#include "services/registers_service.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace {

inline constexpr char kStackTrace[] = "StackTrace";
// Upper bound passed to the walk when a caller wants the whole stack, so a corrupt or endlessly
// recursive stack still ends.
constexpr int kMaxFrames = 1000;
constexpr int kFramesGrowth = 32;
constexpr int kSymbolClassFunction = 3;

static_assert(context_extension_ok<StackTraceCache>);

// Stays -1 until ini_stack_trace_service reserves the area, so trace_of can be used only after
// that.
long cache_offset = -1;

StackTraceCache* trace_of(Context* ctx) { return context_ext<StackTraceCache>(ctx, cache_offset); }

void free_code_area(CodeArea* area) {
    if (area == nullptr)
        return;
    loc_free(area->directory);
    loc_free(area->file);
    loc_free(area);
}

// Frees what a frame owns but not the record, which sits in the cache array or on the caller's
// stack. The pointers are cleared so that a second call on the same record does no harm.
void free_frame_parts(StackFrame* f) {
    free_code_area(f->area);
    loc_free(f->func_id);
    loc_free(f->regs);
    f->area = nullptr;
    f->func_id = nullptr;
    f->regs = nullptr;
}

// Empties the list but keeps the array and frame_max, so the next walk reuses the memory. The
// inlined level is left as it is; flush_stack_trace resets that as well.
void flush_frames(Context* ctx) {
    StackTraceCache* st = trace_of(ctx);
    for (int i = 0; i < st->frame_cnt; i++) free_frame_parts(&st->frames[i]);
    st->frame_cnt = 0;
    st->complete = 0;
}

void flush_stack_trace(Context* ctx, void*) {
    flush_frames(ctx);
    trace_of(ctx)->inlined = 0;
}

// Writing a register can change every unwound value, so the frames go, but the inlined level
// chosen for the top of the stack survives.
void flush_on_register_change(Context* ctx, int, RegisterDefinition*, void*) { flush_frames(ctx); }

void event_map_changed(Context* ctx, void*) {
    // Only a context that has memory access and is its own process group leader is handled here;
    // the loop then reaches every live context of that group.
    if (ctx->memory_access == 0 || context_get_group(ctx, CONTEXT_GROUP_PROCESS) != ctx)
        return;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* x = ctxl2ctxp(l);
        if (x->exited || context_get_group(x, CONTEXT_GROUP_PROCESS) != ctx)
            continue;
        flush_frames(x);
    }
}

void delete_stack_trace(Context* ctx, void*) {
    StackTraceCache* st = trace_of(ctx);
    // The flush must come first: it walks the frames array to free what each record owns, and the
    // array itself is freed next.
    flush_frames(ctx);
    loc_free(st->frames);
    // Leaves frames null and frame_max 0 along with the counters, so no stale pointer or capacity
    // remains in the area.
    std::memset(st, 0, sizeof(*st));
}

ContextEventListener context_listener = {
    nullptr, flush_stack_trace, nullptr, flush_stack_trace, flush_stack_trace, delete_stack_trace,
};
RegistersEventListener registers_listener = {flush_on_register_change, nullptr};
MemoryMapEventListener map_listener = {nullptr, nullptr, nullptr, event_map_changed};

// A frame frees its area in free_frame_parts, so it needs its own strings; sharing those of the
// symbol reader's record would free them twice.
CodeArea* copy_code_area(const CodeArea& a) {
    CodeArea* c = static_cast<CodeArea*>(loc_alloc(sizeof(CodeArea)));
    *c = a;
    c->directory = a.directory != nullptr ? loc_strdup(a.directory) : nullptr;
    c->file = a.file != nullptr ? loc_strdup(a.file) : nullptr;
    return c;
}

// Growing may move the array, so any StackFrame pointer taken before this call must be fetched
// again by index afterwards. The returned record is zeroed except for its number, which equals its
// position in the array.
StackFrame* append_frame(StackTraceCache* st) {
    if (st->frame_cnt >= st->frame_max) {
        st->frame_max += kFramesGrowth;
        st->frames = static_cast<StackFrame*>(loc_realloc(st->frames, st->frame_max * sizeof(StackFrame)));
        std::memset(st->frames + st->frame_cnt, 0, (st->frame_max - st->frame_cnt) * sizeof(StackFrame));
    }
    // Records are reused after a flush: nothing of an earlier walk may stay.
    StackFrame* f = &st->frames[st->frame_cnt];
    std::memset(f, 0, sizeof(*f));
    f->frame = st->frame_cnt++;
    return f;
}

bool readable(const RegisterDefinition* r) { return r->size > 0 && !r->no_read && !r->read_once && r->bits == nullptr; }

void log_frame(StackFrame* f) {
    if (log_file == nullptr || (log_mode & LOG_STACK) == 0)
        return;
    trace(LOG_STACK, "Frame %d", f->frame);
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        // Values are read into a 64-bit variable, so wider registers are left out of the log.
        if (!readable(r) || r->size > 8)
            continue;
        uint64_t v = 0;
        if (read_reg_value(f, r, &v) == 0)
            trace(LOG_STACK, "  %-8s %16lx", r->name, static_cast<unsigned long>(v));
    }
}

// Whether every register reads the same (or is unknown in both) in two frames.
bool same_registers(StackFrame* a, StackFrame* b) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        // Registers without a size and those wider than the 64-byte buffers do not take part in
        // the comparison.
        if (r->size == 0 || r->size > 64)
            continue;
        uint8_t x[64];
        uint8_t y[64];
        const unsigned n = static_cast<unsigned>(r->size);
        const bool rx = read_reg_bytes(a, r, 0, n, x) == 0;
        const bool ry = read_reg_bytes(b, r, 0, n, y) == 0;
        // A register known in just one of the two frames counts as a difference, so the frames are
        // not treated as equal.
        if (rx != ry)
            return false;
        if (rx && std::memcmp(x, y, n) != 0)
            return false;
    }
    return true;
}

// Lays a rule's value out in the register's size and byte order.
void value_bytes(RegisterDefinition* reg, uint64_t v, uint8_t* buf) {
    const size_t n = reg->size;
    std::memset(buf, 0, n);
    // Byte i of the value goes to position i, or counts from the end for big-endian. With size 4
    // and 0x11223344 the buffer holds 44 33 22 11, or 11 22 33 44 for big-endian. In a register
    // wider than 8 bytes the high-order bytes stay zero.
    for (size_t i = 0; i < n && i < 8; i++) buf[reg->big_endian ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}

// The caller of the frame `index` from call-frame information into `down`.
// 0 with the frame not marked walked when there is none.
int get_next_stack_frame(StackTraceCache* st, int index, StackFrame* down) {
    // The frame must be the last one in the list, since inlined levels are appended directly after
    // it.
    StackFrame* frame = &st->frames[index];
    Context* ctx = frame->ctx;
    std::memset(down, 0, sizeof(*down));
    down->ctx = ctx;
    RegisterDefinition* pc_def = get_PC_definition(ctx);
    uint64_t pc = 0;
    // Without a PC there is nothing to look up. For the top frame that is an error; for a caller
    // frame it just means no information, and create_stack_trace goes on to the crawl.
    if (read_reg_value(frame, pc_def, &pc) < 0)
        return frame->is_top_frame ? -1 : 0;
    uint64_t addr = pc;
    // A caller's PC is a return address, which may already belong to the next function. If a
    // 5-byte call at 0x1000 ends its function, the return address is 0x1005, and looking up 0x1004
    // keeps the search inside the calling function. The top frame's PC is the current instruction
    // and is used unchanged.
    if (!frame->is_top_frame) {
        if (index > 0 && st->frames[index - 1].is_walked) {
            addr = pc - 1;
        } else {
            // A call as the last instruction of a function returns past its end.
            Symbol* sym = nullptr;
            int sym_class = 0;
            uint64_t sym_addr = 0;
            uint64_t sym_size = 0;
            // The frame above was not unwound with call-frame information, so the PC is moved back
            // only on proof: a function symbol covers pc - 1 and ends at or before pc. For a
            // function at 0x1000 of size 5 and a PC of 0x1005 the test holds and 0x1004 is looked
            // up.
            if (find_symbol_by_addr(ctx, index, pc - 1, &sym) == 0 && get_symbol_class(sym, &sym_class) == 0 &&
                sym_class == kSymbolClassFunction && get_symbol_size(sym, &sym_size) == 0 && sym_size != 0 &&
                get_symbol_address(sym, &sym_addr) == 0 && sym_addr + sym_size <= pc)
                addr = pc - 1;
        }
    }
    StackTracingInfo* info = nullptr;
    if (get_stack_tracing_info(ctx, addr, &info) < 0)
        return -1;
    // No rules for this address is not an error: is_walked stays 0 and create_stack_trace tries
    // the crawl.
    if (info == nullptr)
        return 0;
    if (info->fp == nullptr) {
        set_errno(ERR_OTHER, "Invalid stack trace expression");
        return -1;
    }

    // Evaluation reports failure by raising an exception; trap_run turns it into an error code, so
    // that down can be released before returning.
    int error = trap_run([&] {
        LocationExpressionState* s =
            evaluate_location_expression(ctx, frame, info->fp->cmds, info->fp->cmds_cnt, nullptr, 0);
        if (s->stk_pos != 1)
            str_exception(ERR_OTHER, "Invalid stack trace expression");
        // Has to be stored before the inlined levels are built, because they copy it, and before
        // the register rules are evaluated against this frame.
        frame->fp = s->stk[0];
    });
    if (error != 0) {
        free_frame_parts(down);
        errno = error;
        return -1;
    }
    // One physical frame stands for sub_cnt + 1 logical ones. With two inlined calls the frame at
    // index gets inlined 2, and two records with inlined 1 and 0 are appended. The first takes the
    // area of subs[1] while the frame at index takes its func_id; the second takes the area of
    // subs[0] while the first takes that func_id. The record with inlined 0 gets no func_id here.
    if (info->sub_cnt > 0) {
        const int k = info->sub_cnt;
        frame->inlined = k;
        for (int level = k - 1; level >= 0; level--) {
            StackFrame* last = &st->frames[st->frame_cnt - 1];
            // Taken by value because append_frame may move the array and leave the pointer
            // dangling; last is fetched again right after it.
            StackFrame copy = *last;
            StackFrame* f = append_frame(st);
            last = &st->frames[st->frame_cnt - 2];
            f->ctx = ctx;
            f->fp = copy.fp;
            // Marks the level as done by call-frame information, so the next physical frame, which
            // follows it in the list, takes the pc - 1 path.
            f->is_walked = 1;
            f->has_reg_data = 1;
            f->inlined = level;
            for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
                if (r->dwarf_id < 0 || r->size == 0 || r->size > 64)
                    continue;
                uint8_t buf[64];
                // All levels share one physical frame, so known register values are handed down
                // unchanged; a register that cannot be read stays unknown in the new level too.
                if (read_reg_bytes(last, r, 0, static_cast<unsigned>(r->size), buf) == 0)
                    write_reg_bytes(f, r, 0, static_cast<unsigned>(r->size), buf);
            }
            InlinedFunctionInfo* sub = info->subs[level];
            f->area = copy_code_area(sub->area);
            loc_free(last->func_id);
            last->func_id = sub->func_id != nullptr ? loc_strdup(sub->func_id) : nullptr;
        }
        // The array may have moved.
        frame = &st->frames[index];
    }
    // Two nested traps with different reach: a rule that fails inside the inner one leaves that
    // single register unknown, while a failed write to down is raised outside it and abandons the
    // whole caller frame.
    error = trap_run([&] {
        for (int i = 0; i < info->reg_cnt; i++) {
            StackTracingCommandSequence* seq = info->regs[i];
            RegisterDefinition* reg = seq->reg;
            if (reg == nullptr || reg->size == 0)
                continue;
            uint8_t buf[64] = {};
            size_t known = 0;
            trap_run([&] {
                LocationExpressionState* s =
                    evaluate_location_expression(ctx, frame, seq->cmds, seq->cmds_cnt, nullptr, 0);
                // A rule ends in one of two forms: a single stack entry is the register's value
                // itself, while an empty stack with pieces describes where the value is stored.
                if (s->stk_pos == 1) {
                    value_bytes(reg, s->stk[0], buf);
                    known = reg->size;
                } else if (s->stk_pos == 0 && s->pieces_cnt > 0) {
                    void* value = nullptr;
                    size_t size = 0;
                    read_location_pieces(ctx, frame, s->pieces, s->pieces_cnt, reg->big_endian, &value, &size);
                    // The smallest of the piece size, the register size and the buffer size wins:
                    // 8 bytes read for a 16-byte register make only its first 8 bytes known.
                    known = size < reg->size ? size : reg->size;
                    if (known > sizeof(buf))
                        known = sizeof(buf);
                    std::memcpy(buf, value, known);
                }
            });
            if (known == 0)
                continue;
            if (write_reg_bytes(down, reg, 0, static_cast<unsigned>(known), buf) < 0)
                exception(errno);
            // This flag tells create_stack_trace that a caller exists; if no rule yields a value,
            // the walk ends here.
            down->has_reg_data = 1;
        }
    });
    if (error != 0) {
        free_frame_parts(down);
        errno = error;
        return -1;
    }
    // Set only once every rule has been handled. Every earlier return leaves the flag as it was,
    // and create_stack_trace picks the crawl by it.
    frame->is_walked = 1;
    return 0;
}

bool is_cache_miss(int err) { return get_error_code(err) == ERR_CACHE_MISS; }

} // namespace

StackTraceCache* create_stack_trace(Context* ctx, int frames) {
    StackTraceCache* st = trace_of(ctx);
    // Frames already cached are reused, and a walk continues from the last of them, so asking for
    // more frames costs only the difference.
    if (st->complete || st->frame_cnt >= frames)
        return st;
    if (st->frame_cnt == 0) {
        StackFrame* top = append_frame(st);
        top->is_top_frame = 1;
        top->ctx = ctx;
    }
    trace(LOG_STACK, "Stack trace, ctx %s", ctx->id);
    bool miss = false;
    // The list may end up longer than asked for, since a single step can add several inlined
    // levels plus the caller.
    while (st->frame_cnt < frames) {
        const int index = st->frame_cnt - 1;
        log_frame(&st->frames[index]);
        StackFrame down;
        if (get_next_stack_frame(st, index, &down) < 0) {
            // Saved at once, because the trace calls that follow may change errno.
            int err = errno;
            if (is_cache_miss(err)) {
                miss = true;
                break;
            }
            trace(LOG_ALWAYS, "Stack trace error: %s", errno_to_str(err));
        }
        // Inlined levels may have been appended and the array moved.
        StackFrame* frame = &st->frames[index];
        // Reached when there were no rules, when the caller's PC was unreadable, or when unwinding
        // failed with something other than a cache miss.
        if (!frame->is_walked) {
            trace(LOG_STACK, "  *** frame info not available ***");
            free_frame_parts(&down);
            std::memset(&down, 0, sizeof(down));
            down.ctx = ctx;
            if (crawl_stack_frame(frame, &down) < 0) {
                int err = errno;
                free_frame_parts(&down);
                if (is_cache_miss(err))
                    miss = true;
                else
                    trace(LOG_ALWAYS, "  crawl error: %s", errno_to_str(err));
                // Any other crawl failure is taken as the end of the stack, so later calls do not
                // try again. After a cache miss the trace stays incomplete, and the next call
                // resumes.
                if (!miss)
                    st->complete = 1;
                break;
            }
            if (down.regs != nullptr)
                down.has_reg_data = 1;
        }
        trace(LOG_STACK, "  cfa      %16lx", static_cast<unsigned long>(frame->fp));
        // No register of a caller could be recovered, so this frame is the bottom one.
        if (!down.has_reg_data) {
            st->complete = 1;
            free_frame_parts(&down);
            break;
        }
        // Stops a walk that makes no progress: the frame address equals that of the frame above,
        // and the caller's registers match this frame's. Without this, such a stack would repeat
        // the same frame up to the requested count.
        if (index >= 1 && frame->fp == st->frames[index - 1].fp && same_registers(frame, &down)) {
            st->complete = 1;
            free_frame_parts(&down);
            break;
        }
        StackFrame* f = append_frame(st);
        // Copying down over the record would reset its number, so it is saved and put back. The
        // copy also hands the registers owned by down to the cache, which is why down is not freed
        // on this path.
        const int number = f->frame;
        *f = down;
        f->frame = number;
    }
    if (miss) {
        // Set again here because calls made since the miss may have changed errno. Frames found so
        // far stay cached.
        errno = ERR_CACHE_MISS;
        return nullptr;
    }
    return st;
}

int get_frame_info(Context* ctx, int frame, StackFrame** info) {
    if (ctx == nullptr || !context_has_state(ctx)) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (!ctx->stopped) {
        errno = ERR_IS_RUNNING;
        return -1;
    }
    StackTraceCache* st = nullptr;
    if (frame >= 0) {
        // Frame n needs n + 1 frames in the list. A stack that ends earlier is not a walk error;
        // it falls through to "No such stack frame".
        if ((st = create_stack_trace(ctx, frame + 1)) == nullptr)
            return -1;
        if (frame < st->frame_cnt) {
            *info = &st->frames[frame];
            return 0;
        }
    } else if (frame == STACK_TOP_FRAME) {
        if ((st = create_stack_trace(ctx, 1)) == nullptr)
            return -1;
        *info = &st->frames[0];
        return 0;
    } else if (frame == STACK_BOTTOM_FRAME) {
        if ((st = create_stack_trace(ctx, kMaxFrames)) == nullptr)
            return -1;
        // A stack still incomplete at the limit has no known bottom, so the request fails instead
        // of handing out a middle frame.
        if (st->complete) {
            *info = &st->frames[st->frame_cnt - 1];
            return 0;
        }
    }
    set_errno(ERR_INV_CONTEXT, "No such stack frame");
    return -1;
}

int get_cached_frame_info(Context* ctx, int frame, StackFrame** info) {
    if (ctx == nullptr || !context_has_state(ctx)) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (!ctx->stopped) {
        errno = ERR_IS_RUNNING;
        return -1;
    }
    StackTraceCache* st = trace_of(ctx);
    // An empty cache has no top frame to hand out either.
    int n = -1;
    if (frame == STACK_TOP_FRAME && st->frame_cnt > 0)
        n = 0;
    // The last cached frame counts as the bottom only when the walk has finished; before that it
    // is merely the deepest one seen.
    if (frame == STACK_BOTTOM_FRAME && st->complete && st->frame_cnt > 0)
        n = st->frame_cnt - 1;
    if (frame >= 0 && frame < st->frame_cnt)
        n = frame;
    if (n < 0) {
        set_errno(ERR_INV_CONTEXT, "No such stack frame");
        return -1;
    }
    *info = &st->frames[n];
    return 0;
}

int get_top_frame(Context* ctx) {
    if (ctx == nullptr || !ctx->stopped) {
        errno = ERR_IS_RUNNING;
        return STACK_TOP_FRAME;
    }
    return 0;
}

int get_bottom_frame(Context* ctx) {
    if (ctx == nullptr || !ctx->stopped) {
        errno = ERR_IS_RUNNING;
        return STACK_BOTTOM_FRAME;
    }
    StackTraceCache* st = create_stack_trace(ctx, kMaxFrames);
    if (st == nullptr)
        return STACK_BOTTOM_FRAME;
    // Unlike get_frame_info with STACK_BOTTOM_FRAME, this does not test complete: on a deeper
    // stack it gives the last frame walked.
    return st->frame_cnt - 1;
}

int get_prev_frame(Context* ctx, int frame) {
    if (frame == STACK_TOP_FRAME) {
        if (ctx == nullptr || !ctx->stopped) {
            errno = ERR_IS_RUNNING;
            return STACK_TOP_FRAME;
        }
        frame = 0;
    }
    if (frame < 0) {
        set_errno(ERR_OTHER, "No previous stack frame");
        return -1;
    }
    // The caller of frame 3 is frame 4, which needs five frames in the list, hence the + 2.
    StackTraceCache* st = create_stack_trace(ctx, frame + 2);
    if (st == nullptr)
        return -1;
    if (frame + 1 < st->frame_cnt)
        return frame + 1;
    set_errno(ERR_OTHER, "No previous stack frame");
    return -1;
}

int get_next_frame(Context* ctx, int frame) {
    if (frame == STACK_BOTTOM_FRAME) {
        if (ctx == nullptr || !ctx->stopped) {
            errno = ERR_IS_RUNNING;
            return STACK_BOTTOM_FRAME;
        }
        frame = get_bottom_frame(ctx);
    }
    // Callees have lower numbers, so no walk is needed: frame 3 gives 2, and frame 0 has nothing
    // above it.
    if (frame > 0)
        return frame - 1;
    set_errno(ERR_OTHER, "No next stack frame");
    return -1;
}

// Moves the first frame listed by getChildren and getChildrenRange. It holds until
// flush_stack_trace or delete_stack_trace clears it.
void set_inlined_frame_level(Context* ctx, int level) { trace_of(ctx)->inlined = level; }

int get_inlined_frame_level(Context* ctx) { return trace_of(ctx)->inlined; }

// ---- commands ----

namespace {

// What getContext says of one frame, gathered before the reply is written.
struct FrameReply {
    // Borrowed from the command's ID array, so the reply must be written before
    // release_get_context_args runs.
    const char* id;
    Context* ctx;
    StackFrame* frame;
    int level; // -1: the trace is not complete
    // A separate flag is needed because 0 is a possible register value and cannot mean "unknown".
    int has_ip;
    uint64_t ip;
    int has_rp;
    uint64_t rp;
};

struct GetContextArgs {
    char token[256];
    char** ids;
    int id_cnt;
};

struct GetChildrenArgs {
    char token[256];
    char id[256];
    int range; // getChildrenRange
    long start;
    long end;
};

// The arguments travel through cache_enter as plain data, so strings are fixed arrays or raw
// pointers here; a member with its own destructor would not pass these checks.
static_assert(std::is_trivially_copyable_v<GetContextArgs>);
static_assert(std::is_trivially_copyable_v<GetChildrenArgs>);

void write_frame(OutputStream* out, const FrameReply& r) {
    StackFrame* f = r.frame;
    write_stream(out, '{');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, r.id);
    write_stream(out, ',');
    json_write_string(out, "ParentID");
    write_stream(out, ':');
    json_write_string(out, r.ctx->id);
    write_stream(out, ',');
    json_write_string(out, "ProcessID");
    write_stream(out, ':');
    json_write_string(out, context_get_group(r.ctx, CONTEXT_GROUP_PROCESS)->id);
    write_stream(out, ',');
    json_write_string(out, "Index");
    write_stream(out, ':');
    json_write_long(out, f->frame);
    // Writes the separating comma first, which works because ID, ParentID, ProcessID and Index are
    // written unconditionally before it. Optional members are simply left out when they are zero
    // or absent.
    auto member = [out](const char* name) {
        write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
    };
    if (r.level >= 0) {
        member("Level");
        json_write_long(out, r.level);
    }
    if (f->is_top_frame) {
        member("TopFrame");
        json_write_boolean(out, 1);
    }
    if (f->is_walked) {
        member("Walk");
        json_write_boolean(out, 1);
    }
    if (f->fp != 0) {
        member("FP");
        json_write_uint64(out, f->fp);
    }
    if (f->inlined != 0) {
        member("Inlined");
        json_write_long(out, f->inlined);
    }
    if (f->func_id != nullptr) {
        member("FuncID");
        json_write_string(out, f->func_id);
    }
    if (f->area != nullptr) {
        member("CodeArea");
        write_code_area(out, f->area, nullptr);
    }
    if (r.has_ip) {
        member("IP");
        json_write_uint64(out, r.ip);
    }
    if (r.has_rp) {
        member("RP");
        json_write_uint64(out, r.rp);
    }
    write_stream(out, '}');
}

// One frame of getContext; 0, or -1 with errno.
int describe_frame(const char* id, FrameReply* r) {
    Context* ctx = nullptr;
    int n = 0;
    if (id2frame(id, &ctx, &n) < 0)
        return -1;
    if (!ctx->stopped) {
        errno = ERR_IS_RUNNING;
        return -1;
    }
    // No stack is walked past its first 1000 frames.
    if (n >= kMaxFrames) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    // The caller is walked too: its PC is this frame's return address.
    StackTraceCache* st = create_stack_trace(ctx, n + 2);
    if (st == nullptr)
        return -1;
    if (n >= st->frame_cnt) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    r->id = id;
    r->ctx = ctx;
    r->frame = &st->frames[n];
    // Counted from the bottom: with 5 frames in a complete trace, frame 1 has level 3 and the
    // bottom frame has level 0.
    r->level = st->complete ? st->frame_cnt - n - 1 : -1;
    RegisterDefinition* pc_def = get_PC_definition(ctx);
    if (pc_def != nullptr) {
        r->has_ip = read_reg_value(r->frame, pc_def, &r->ip) == 0;
        // The bottom frame has no caller in the list, so has_rp stays 0 and the reply carries no
        // RP.
        if (n + 1 < st->frame_cnt)
            r->has_rp = read_reg_value(&st->frames[n + 1], pc_def, &r->rp) == 0;
    }
    return 0;
}

void get_context_client(GetContextArgs* args) {
    std::vector<FrameReply> replies(static_cast<size_t>(args->id_cnt));
    int error = 0;
    int served = 0;
    // Stops at the first ID that fails; served then counts the entries that can be written in
    // full.
    for (int i = 0; i < args->id_cnt && error == 0; i++) {
        FrameReply r{};
        if (describe_frame(args->ids[i], &r) < 0) {
            error = errno;
            break;
        }
        replies[static_cast<size_t>(i)] = r;
        served++;
    }
    // Raised before anything is written, so the transaction can run again without leaving half a
    // reply in the stream.
    if (error != 0 && is_cache_miss(error))
        exception(error);
    cache_exit();
    Channel* c = cache_channel();
    if (c != nullptr && !is_channel_closed(c)) {
        protocol_begin_reply(&c->out, args->token);
        if (args->ids == nullptr) {
            write_stringz(&c->out, "null");
        } else {
            write_stream(&c->out, '[');
            for (int i = 0; i < args->id_cnt; i++) {
                if (i > 0)
                    write_stream(&c->out, ',');
                // The array keeps one entry per requested ID, so clients can match by position;
                // entries from the failing ID onwards are written from a null string.
                if (i < served)
                    write_frame(&c->out, replies[static_cast<size_t>(i)]);
                else
                    json_write_string(&c->out, nullptr);
            }
            write_stream(&c->out, ']');
            write_stream(&c->out, 0);
        }
        // Here the error follows the data, whereas the two children commands send it first.
        write_errno(&c->out, error);
        protocol_end_reply(&c->out);
    }
}

void release_get_context_args(GetContextArgs* args) {
    loc_free(args->ids);
    args->ids = nullptr;
}

void get_children_client(GetChildrenArgs* args) {
    Context* ctx = id2ctx(args->id);
    int error = 0;
    std::vector<int> list;
    bool have_list = false;
    // An unknown ID, or a context without state, is not an error: the reply is null with error 0.
    if (ctx != nullptr && context_has_state(ctx)) {
        if (!ctx->stopped) {
            error = ERR_IS_RUNNING;
        } else {
            StackTraceCache* st = trace_of(ctx);
            // The end is the client's: past the frame limit it asks for every
            // frame, and it is compared before any sum can overflow.
            int frames = kMaxFrames;
            if (args->range && args->end < kMaxFrames) {
                // Positions are counted from the first visible frame. With inlined 2 and end 3 the
                // walk needs 6 frames, and positions 0 to 3 are frames 2 to 5. A negative end
                // selects nothing, so one frame is enough.
                const long want = args->end < 0 ? 1 : st->inlined + args->end + 1;
                frames = want > kMaxFrames ? kMaxFrames : want < 1 ? 1 : static_cast<int>(want);
            }
            st = create_stack_trace(ctx, frames);
            if (st == nullptr) {
                error = errno;
            } else if (args->range) {
                have_list = true;
                // A range is listed from the top frame towards the bottom; an end beyond the stack
                // just yields fewer entries.
                for (int n = st->inlined; n < st->frame_cnt; n++) {
                    const long k = n - st->inlined;
                    if (k >= args->start && k <= args->end)
                        list.push_back(n);
                }
            } else {
                have_list = true;
                // The full list runs the other way, bottom frame first, and leaves out the hidden
                // inlined levels at the top.
                for (int n = st->frame_cnt - 1; n >= st->inlined; n--) list.push_back(n);
            }
        }
    }
    // As in get_context_client, a miss must leave before cache_exit and before the first byte of
    // the reply.
    if (error != 0 && is_cache_miss(error))
        exception(error);
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    protocol_begin_reply(&c->out, args->token);
    write_errno(&c->out, error);
    if (!have_list) {
        write_stringz(&c->out, "null");
    } else {
        write_stream(&c->out, '[');
        for (size_t i = 0; i < list.size(); i++) {
            if (i > 0)
                write_stream(&c->out, ',');
            json_write_string(&c->out, frame2id(ctx, list[i]));
        }
        write_stream(&c->out, ']');
        write_stream(&c->out, 0);
    }
    protocol_end_reply(&c->out);
}

void copy_token(char* dst, const char* token) {
    std::strncpy(dst, token, 255);
    // strncpy adds no terminator when the token has 255 characters or more, so the last byte is
    // set by hand.
    dst[255] = 0;
}

void command_get_context(const char* token, Channel* c) {
    GetContextArgs args{};
    // A malformed rest of the message must not leak the IDs read so far.
    LocPtr<char*> ids(json_read_alloc_string_array(&c->inp, &args.id_cnt));
    // The message is consumed up to its end marker before the transaction starts, so a rerun does
    // not depend on the input stream.
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_token(args.token, token);
    // From here the transaction frees them when it has replied.
    args.ids = ids.release();
    cache_enter<get_context_client, release_get_context_args>(c, &args);
}

void command_get_children(const char* token, Channel* c) {
    // Zeroed arguments leave range at 0, which makes get_children_client list every visible frame
    // and ignore start and end.
    GetChildrenArgs args{};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_token(args.token, token);
    cache_enter<get_children_client>(c, &args);
}

void command_get_children_range(const char* token, Channel* c) {
    GetChildrenArgs args{};
    // Selects the range branch of the shared client. The message carries the ID, the start and the
    // end, each closed by a zero byte, and both bounds are inclusive.
    args.range = 1;
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    args.start = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    args.end = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_token(args.token, token);
    cache_enter<get_children_client>(c, &args);
}

} // namespace

void ini_stack_trace_service(Protocol* proto, VYRBroadcastGroup*) {
    add_context_event_listener(&context_listener, nullptr);
    add_registers_event_listener(&registers_listener, nullptr);
    add_memory_map_event_listener(&map_listener, nullptr);
    add_command_handler(proto, kStackTrace, "getContext", command_get_context);
    add_command_handler(proto, kStackTrace, "getChildren", command_get_children);
    add_command_handler(proto, kStackTrace, "getChildrenRange", command_get_children_range);
    // The listeners and commands registered above reach their data through this offset when they
    // are called, so it must be set before the first event or command arrives.
    cache_offset = context_extension_of<StackTraceCache>();
}
