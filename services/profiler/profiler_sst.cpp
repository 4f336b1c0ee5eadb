// The stack-trace sampler: one sampler per context and configuration in the
// context's list; program counters counted at the back end's sampling stop,
// stacks walked in a cache transaction while the run-control lock keeps the
// thread stopped.
#include "services/profiler/profiler_sst.h"

#include <cstring>
#include <vector>

#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/profiler/profiler.h"
#include "services/profiler/profiler_sst_internal.h"
#include "services/runctrl.h"
#include "services/stacktrace.h"

// ---- the histogram ----

unsigned SampleTable::stack_bucket(const uint64_t* stack, size_t len) {
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++) h = (h + static_cast<uint32_t>(stack[i] >> 4)) % kSampleBuckets;
    return h % kSampleBuckets;
}

SampleStack* SampleTable::find_stack(const uint64_t* stack, size_t len) {
    const unsigned b = stack_bucket(stack, len);
    for (SampleStack* s = stacks_[b]; s != nullptr; s = s->next) {
        if (s->addrs.size() == len && std::memcmp(s->addrs.data(), stack, len * sizeof(uint64_t)) == 0)
            return s;
    }
    auto* s = new SampleStack{stacks_[b], std::vector<uint64_t>(stack, stack + len)};
    stacks_[b] = s;
    return s;
}

void SampleTable::count(uint64_t pc, const uint64_t* stack, size_t len) {
    SampleStack* st = len > 0 ? find_stack(stack, len) : nullptr;
    std::vector<SampleEntry>& bucket = pcs_[pc_bucket(pc)];
    for (SampleEntry& e : bucket) {
        if (e.pc == pc && e.stack == st) {
            e.count++;
            return;
        }
    }
    if (bucket.size() == bucket.capacity())
        bucket.reserve(bucket.capacity() + 64);
    bucket.push_back({pc, st, 1});
    data_size_ += 3 + len;
}

void SampleTable::clear() {
    for (auto& bucket : pcs_) std::vector<SampleEntry>().swap(bucket);
    data_size_ = 0;
    for (SampleStack*& head : stacks_) {
        while (head != nullptr) {
            SampleStack* next = head->next;
            delete head;
            head = next;
        }
    }
}

unsigned SampleTable::stack_count() const {
    unsigned n = 0;
    for (const SampleStack* head : stacks_)
        for (const SampleStack* s = head; s != nullptr; s = s->next) n++;
    return n;
}

std::vector<uint8_t> SampleTable::records(unsigned addr_size) const {
    std::vector<uint8_t> out;
    out.reserve(data_size_ * addr_size);
    auto put = [&](uint64_t v) {
        for (unsigned i = 0; i < addr_size; i++) out.push_back(static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0));
    };
    for (const auto& bucket : pcs_) {
        for (const SampleEntry& e : bucket) {
            const size_t len = e.stack != nullptr ? e.stack->addrs.size() : 0;
            put(e.count);
            put(1 + len);
            put(e.pc);
            for (size_t i = 0; i < len; i++) put(e.stack->addrs[i]);
        }
    }
    return out;
}

// ---- samplers ----

ProfilerClass profiler_class;

namespace {

struct StackTraceSampler {
    LINK link; // in the context's samplers
    Context* ctx;
    Channel* channel;   // sample transactions run on it
    uint32_t frame_cnt; // 0 off, 1 the program counter only, N: and up to N - 1 return addresses
    SampleTable table;
    int stop_requested; // a transaction found the thread running and asked it to stop
    int disposed;       // the configuration let it go; freed by the last pending sample
    int pending;        // sample transactions scheduled and not ended
    uint64_t sampled_pc;
};

// The context's samplers; a zero-filled head is a list not yet initialised.
struct SamplerExtension {
    LINK samplers;
};
static_assert(sizeof(SamplerExtension) == 16);

long ext_offset = -1;

// The return addresses of the sample being taken. Grown frame by frame, never
// sized from the client's FrameCnt.
std::vector<uint64_t> stk_buf;
// The walk stops here whatever FrameCnt says: a damaged frame chain must not
// make a sample unbounded. As deep as the stack service walks for the bottom.
inline constexpr size_t kMaxReturnAddresses = 1000;

struct SampleArgs {
    StackTraceSampler* s;
};

LINK* sampler_list(Context* ctx) {
    LINK* l = &context_ext<SamplerExtension>(ctx, ext_offset)->samplers;
    if (l->next == nullptr)
        list_init(l);
    return l;
}

StackTraceSampler* link2sampler(LINK* l) { return VYR_CONTAINER_OF(l, StackTraceSampler, link); }

void dispose_sampler(StackTraceSampler* s) {
    list_remove(&s->link);
    s->table.clear();
    s->disposed = 1;
    if (s->pending == 0)
        delete s;
}

// Ends one scheduled sample: counts it unless it was abandoned, and gives back
// the run-control lock and the context reference taken when it was scheduled.
void end_sample(StackTraceSampler* s, bool take) {
    Context* ctx = s->ctx;
    s->pending--;
    if (s->disposed) {
        if (s->pending == 0)
            delete s;
    } else if (!s->stop_requested && take) {
        s->table.count(s->sampled_pc, stk_buf.data(), stk_buf.size());
    }
    stk_buf.clear();
    run_ctrl_unlock();
    context_unlock(ctx);
}

// The callers of the top frame, up to FrameCnt - 1 of them; stops at the first
// frame that cannot be found or read.
void walk_callers(StackTraceSampler* s) {
    Context* ctx = s->ctx;
    RegisterDefinition* pc_def = get_PC_definition(ctx);
    int n = get_prev_frame(ctx, STACK_TOP_FRAME);
    while (n >= 0 && stk_buf.size() + 1 < s->frame_cnt && stk_buf.size() < kMaxReturnAddresses) {
        StackFrame* frame = nullptr;
        uint64_t pc = 0;
        if (get_frame_info(ctx, n, &frame) < 0)
            break;
        if (pc_def == nullptr || read_reg_value(frame, pc_def, &pc) < 0)
            break;
        stk_buf.push_back(pc);
        n = get_prev_frame(ctx, n);
    }
}

void sample_transaction(SampleArgs* args) {
    StackTraceSampler* s = args->s;
    stk_buf.clear();
    bool take = true;
    if (!s->disposed && s->frame_cnt > 1) {
        Context* ctx = s->ctx;
        if (ctx->exited || ctx->exiting) {
            take = false;
        } else if (!ctx->stopped) {
            s->stop_requested = 1;
            context_stop(ctx);
        } else if (get_PC(ctx, &s->sampled_pc) < 0) {
            take = false;
        } else {
            // A frame that needs data not at hand counts a wait: cache_exit
            // then abandons this run and the sample is taken by the next one.
            if (trap_run([&] { walk_callers(s); }) != 0 && cache_miss_count() == 0)
                take = false;
        }
    }
    cache_exit();
    end_sample(s, take);
}

void sample_event(void* arg) {
    auto* s = static_cast<StackTraceSampler*>(arg);
    if (s->disposed) {
        end_sample(s, false);
        return;
    }
    SampleArgs args{s};
    cache_enter<sample_transaction>(s->channel, &args);
}

void schedule_sample(StackTraceSampler* s) {
    s->pending++;
    run_ctrl_lock();
    context_lock(s->ctx);
    post_event(sample_event, s);
}

// ---- the class ----

char* profiler_capabilities(Context*) { return loc_strdup("\"StackTraces\":{}"); }

void* profiler_configure(void* instance, Context* ctx, const ProfilerParams* params) {
    auto* s = static_cast<StackTraceSampler*>(instance);
    const uint32_t f = params->frame_cnt;
    if (f == 0) {
        if (s != nullptr)
            dispose_sampler(s);
        return nullptr;
    }
    if (s != nullptr) {
        s->table.clear();
        s->frame_cnt = f;
        return s;
    }
    s = new StackTraceSampler();
    list_add_last(&s->link, sampler_list(ctx));
    s->ctx = ctx;
    s->channel = params->channel;
    s->frame_cnt = f;
    return s;
}

void profiler_read(void* instance, OutputStream* out) {
    auto* s = static_cast<StackTraceSampler*>(instance);
    write_string(out, "{\"Format\":\"StackTraces\"");
    RegisterDefinition* pc_def = context_has_state(s->ctx) ? get_PC_definition(s->ctx) : nullptr;
    if (s->table.data_size() != 0 && pc_def != nullptr && pc_def->size > 0) {
        const unsigned addr_size = static_cast<unsigned>(pc_def->size);
        write_string(out, ",\"AddrSize\":");
        json_write_ulong(out, addr_size);
        write_string(out, ",\"Data\":");
        const std::vector<uint8_t> data = s->table.records(addr_size);
        json_write_binary(out, data.data(), data.size());
    }
    write_stream(out, '}');
    s->table.clear();
}

void profiler_dispose(void* instance) { dispose_sampler(static_cast<StackTraceSampler*>(instance)); }

void event_context_created(Context* ctx, void*) { sampler_list(ctx); }

void event_context_stopped(Context* ctx, void*) {
    LINK* head = sampler_list(ctx);
    for (LINK* l = head->next; l != head; l = l->next) {
        StackTraceSampler* s = link2sampler(l);
        if (!s->stop_requested)
            continue;
        s->stop_requested = 0;
        schedule_sample(s);
    }
}

ContextEventListener context_listener = {
    event_context_created, nullptr, event_context_stopped, nullptr, nullptr, nullptr};

} // namespace

void profiler_sst_add(Context* ctx) {
    if (ext_offset < 0)
        return;
    add_profiler(ctx, &profiler_class);
}

bool profiler_sst_is_enabled(Context* ctx) {
    if (ext_offset < 0)
        return false;
    return !list_is_empty(sampler_list(ctx));
}

void profiler_sst_sample(Context* ctx, uint64_t pc) {
    if (ext_offset < 0)
        return;
    LINK* head = sampler_list(ctx);
    for (LINK* l = head->next; l != head; l = l->next) {
        StackTraceSampler* s = link2sampler(l);
        if (s->frame_cnt == 0)
            continue;
        if (s->frame_cnt == 1) {
            s->table.count(pc, nullptr, 0);
            continue;
        }
        s->sampled_pc = pc;
        schedule_sample(s);
    }
}

void profiler_sst_reset(Context* ctx) {
    if (ext_offset < 0)
        return;
    LINK* head = sampler_list(ctx);
    for (LINK* l = head->next; l != head; l = l->next) link2sampler(l)->table.clear();
}

void ini_profiler_sst() {
    add_context_event_listener(&context_listener, nullptr);
    ext_offset = context_extension_of<SamplerExtension>();
    profiler_class = {profiler_capabilities, profiler_configure, profiler_read, profiler_dispose};
}
