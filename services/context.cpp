// The platform-independent context layer.
#include "services/context.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

LINK context_root = {&context_root, &context_root};

namespace {

struct ListenerEntry {
    ContextEventListener* listener;
    void* client_data;
};

std::vector<ListenerEntry> listeners;
size_t extension_size = 0;
bool context_created = false;
std::string full_name_buf;
Context* cpu_group = nullptr;
// Contexts whose disposal is posted and has not run yet: a context whose count
// reaches 0 again meanwhile (a reference taken and dropped in between) must
// not be posted twice, or the second run would touch a freed record.
std::unordered_set<Context*> disposal_posted;

// Calls one slot of every table. The count is read again after every call:
// a table registered during the round is called in the same round, and the
// vector may have moved, so entries are copied out before the call.
template <class Slot> void notify(Context* ctx, Slot slot) {
    for (size_t i = 0; i < listeners.size(); i++) {
        ListenerEntry e = listeners[i];
        auto fn = e.listener->*slot;
        if (fn != nullptr)
            fn(ctx, e.client_data);
    }
}

void dispose_context(void* arg);

void drop_reference(Context* ctx) {
    if (ctx->ref_count <= 0) {
        trace(LOG_ALWAYS, "context: reference count of %s dropped below zero", ctx->id);
        std::abort();
    }
    if (--ctx->ref_count == 0 && disposal_posted.insert(ctx).second)
        post_event(dispose_context, ctx);
}

void dispose_context(void* arg) {
    Context* ctx = static_cast<Context*>(arg);
    disposal_posted.erase(ctx);
    // Referenced again since the count reached 0: the next last drop posts anew.
    if (ctx->ref_count > 0)
        return;
    trace(LOG_CONTEXT, "context: disposing %s", ctx->id);
    if (ctx->parent != nullptr) {
        list_remove(&ctx->sibling_link);
        Context* parent = ctx->parent;
        ctx->parent = nullptr;
        drop_reference(parent);
    }
    if (ctx->creator != nullptr) {
        Context* creator = ctx->creator;
        ctx->creator = nullptr;
        drop_reference(creator);
    }
    ctx->notifying = 1;
    // Disposal runs from the event loop, which no exception may reach; the
    // record is freed whatever a listener did.
    for (size_t i = 0; i < listeners.size(); i++) {
        ListenerEntry e = listeners[i];
        if (e.listener->context_disposed == nullptr)
            continue;
        int err = trap_run([&] { e.listener->context_disposed(ctx, e.client_data); });
        if (err != 0)
            trace(LOG_ALWAYS, "context: disposed listener failed for %s: %s", ctx->id, errno_to_str(err));
    }
    ctx->notifying = 0;
    list_remove(&ctx->list_link);
    sigset_clear(&ctx->signals_pending);
    sigset_clear(&ctx->signals_dont_stop);
    sigset_clear(&ctx->signals_dont_pass);
    loc_free(ctx->name);
    loc_free(ctx->exception_text);
    loc_free(ctx);
}

} // namespace

Context* create_context(const char* id) {
    void* mem = loc_alloc_zero(sizeof(Context) + extension_size);
    Context* ctx = static_cast<Context*>(mem);
    std::snprintf(ctx->id, sizeof(ctx->id), "%s", id);
    list_init(&ctx->children);
    list_init(&ctx->sibling_link);
    list_init(&ctx->list_link);
    context_created = true;
    return ctx;
}

long context_extension(int size) {
    if (context_created) {
        // Every context would have to grow: areas are fixed once one exists.
        trace(LOG_ALWAYS, "context: extension area reserved after the first context");
        std::fprintf(stderr, "Fatal error: context extension area reserved after the first context\n");
        std::exit(1);
    }
    size_t total = sizeof(Context) + extension_size;
    total = (total + 7) & ~static_cast<size_t>(7);
    extension_size = total - sizeof(Context) + static_cast<size_t>(size);
    return static_cast<long>(total);
}

void context_lock(Context* ctx) { ctx->ref_count++; }

void context_unlock(Context* ctx) { drop_reference(ctx); }

void add_context_event_listener(ContextEventListener* listener, void* client_data) {
    if (listeners.size() == listeners.capacity())
        listeners.reserve(listeners.size() + 8);
    listeners.push_back({listener, client_data});
}

void send_context_created_event(Context* ctx) {
    ctx->notifying = 1;
    notify(ctx, &ContextEventListener::context_created);
    ctx->notifying = 0;
}

void send_context_changed_event(Context* ctx) {
    ctx->notifying = 1;
    notify(ctx, &ContextEventListener::context_changed);
    ctx->notifying = 0;
}

void send_context_stopped_event(Context* ctx) {
    ctx->notifying = 1;
    notify(ctx, &ContextEventListener::context_stopped);
    ctx->notifying = 0;
}

void send_context_started_event(Context* ctx) {
    ctx->stopped = 0;
    ctx->stopped_at_breakpoint = 0;
    ctx->hit_hw_breakpoints = nullptr;
    ctx->stopped_by_exception = 0;
    ctx->stopped_at_call_return = 0;
    loc_free(ctx->exception_text);
    ctx->exception_text = nullptr;
    ctx->notifying++;
    notify(ctx, &ContextEventListener::context_started);
    ctx->notifying--;
}

void send_context_exited_event(Context* ctx) {
    ctx->exiting = 0;
    ctx->exited = 1;
    ctx->notifying = 1;
    ctx->pending_intercept = 0;
    notify(ctx, &ContextEventListener::context_exited);
    // The count drops now, but the record outlives this call: a count of
    // zero only posts the disposal.
    drop_reference(ctx);
    ctx->notifying = 0;
}

const char* context_state_name(const Context* ctx) {
    if (ctx->exited)
        return "exited";
    if (ctx->stopped)
        return "stopped";
    return "running";
}

const char* context_full_name(const Context* ctx) {
    std::vector<const Context*> path;
    for (const Context* c = ctx; c != nullptr; c = c->parent) path.push_back(c);
    std::string s;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const char* name = (*it)->name;
        s += '/';
        if (name == nullptr)
            continue;
        if (std::strchr(name, '/') != nullptr) {
            s += '"';
            s += name;
            s += '"';
        } else {
            s += name;
        }
    }
    full_name_buf = std::move(s);
    return full_name_buf.c_str();
}

char* pid2id(int pid, int parent_pid) {
    static char buf[64];
    if (parent_pid == 0) {
        std::snprintf(buf, sizeof(buf), "P%d", pid);
    } else {
        std::snprintf(buf, sizeof(buf), "P%d.%d", parent_pid, pid);
    }
    return buf;
}

namespace {

// The decimal number at *s, moved past; false when there is no digit or the
// number does not fit a positive int (no process has such an ID, and
// wrapping it would name another process).
bool read_pid_number(const char*& s, int* out) {
    if (*s < '0' || *s > '9')
        return false;
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        if (v > INT_MAX)
            return false;
    }
    *out = static_cast<int>(v);
    return true;
}

} // namespace

int id2pid(const char* id, int* parent_pid) {
    int pid = 0;
    if (parent_pid != nullptr)
        *parent_pid = 0;
    if (id == nullptr || *id != 'P')
        return 0;
    const char* s = id + 1;
    if (!read_pid_number(s, &pid))
        return 0;
    if (*s == '.') {
        if (pid == 0)
            return 0;
        if (parent_pid != nullptr)
            *parent_pid = pid;
        s++;
        if (!read_pid_number(s, &pid))
            return 0;
    }
    if (*s != 0)
        return 0;
    return pid;
}

Context* context_cpu_group() {
    if (cpu_group == nullptr) {
        cpu_group = create_context("CPU");
        // The layer's own reference: the CPU group lives for the whole run.
        cpu_group->ref_count = 1;
    }
    return cpu_group;
}

void context_clear_memory_map(MemoryRegionArray* map) {
    for (unsigned i = 0; i < map->region_cnt; i++) {
        MemoryRegion* r = map->regions + i;
        loc_free(r->file_name);
        loc_free(r->sect_name);
        loc_free(r->query);
        loc_free(r->id);
        while (r->attrs != nullptr) {
            MemoryRegionAttribute* a = r->attrs;
            r->attrs = a->next;
            loc_free(a->name);
            loc_free(a->value);
            loc_free(a);
        }
    }
    if (map->regions != nullptr)
        std::memset(map->regions, 0, sizeof(MemoryRegion) * map->region_max);
    map->region_cnt = 0;
}
