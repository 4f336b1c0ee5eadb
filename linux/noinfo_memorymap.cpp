/*
 * Caches the target memory map of a process, or the error from reading it, in an entry keyed by
 * context. memory_map_get_original fills the entry on the first call after creation or
 * invalidation, and memory_map_get then lets the override hook change the result. The three change
 * events drop the cached map, while disposal of the context frees the whole entry.
 */
#include "linux/noinfo_memorymap.h"

#include <cerrno>
#include <map>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "linux/context_linux.h"
#include "services/context.h"

namespace {

struct ProcessMaps {
    bool valid = false;
    ErrorReport* error = nullptr;
    MemoryRegionArray target = {};
    MemoryRegionArray client = {};
    MemoryMapOverride hook = nullptr;
};

// Keyed by the process record; an entry goes with its context.
std::map<Context*, ProcessMaps>& maps() {
    // Never destroyed: maps of processes still alive at exit stay reachable.
    static auto* m = new std::map<Context*, ProcessMaps>;
    return *m;
}

void free_entry(ProcessMaps& e) {
    context_clear_memory_map(&e.target);
    context_clear_memory_map(&e.client);
    loc_free(e.target.regions);
    loc_free(e.client.regions);
    release_error_report(e.error);
}

void event_context_disposed(Context* ctx, void*) {
    auto it = maps().find(ctx);
    if (it == maps().end()) return;
    free_entry(it->second);
    maps().erase(it);
}

ContextEventListener listener = {nullptr, nullptr, nullptr, nullptr, nullptr, event_context_disposed};

// The disposal listener is in place before the first entry is made, so that an entry is freed with
// its context. The returned reference stays good while other entries are added, as map nodes do
// not move.
ProcessMaps& entry(Context* ctx) {
    static bool listening = false;
    if (!listening) {
        add_context_event_listener(&listener, nullptr);
        listening = true;
    }
    return maps()[ctx];
}

void invalidate(Context* ctx) {
    if (ctx == nullptr || ctx->exited) return;
    auto it = maps().find(ctx);
    if (it == maps().end() || !it->second.valid) return;
    // The hook and the client map stay, so an installed override survives a map change.
    context_clear_memory_map(&it->second.target);
    release_error_report(it->second.error);
    it->second.error = nullptr;
    it->second.valid = false;
}

} // namespace

void memory_map_event_module_loaded(Context* ctx) { invalidate(ctx); }
void memory_map_event_module_unloaded(Context* ctx) { invalidate(ctx); }
void memory_map_event_mapping_changed(Context* ctx) { invalidate(ctx); }

int memory_map_get_original(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map) {
    ProcessMaps& e = entry(ctx);
    if (!e.valid) {
        context_clear_memory_map(&e.target);
        release_error_report(e.error);
        e.error = nullptr;
        // A failure is cached like a map: later calls give the same error without reading again
        // until a change is announced.
        if (context_get_memory_map(ctx, &e.target) < 0) e.error = get_error_report(errno);
        e.valid = true;
    }
    if (e.error != nullptr) {
        set_error_report_errno(e.error);
        return -1;
    }
    *client_map = &e.client;
    *target_map = &e.target;
    return 0;
}

int memory_map_get(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map) {
    if (memory_map_get_original(ctx, client_map, target_map) < 0) return -1;
    MemoryMapOverride hook = entry(ctx).hook;
    return hook != nullptr ? hook(ctx, client_map, target_map) : 0;
}

int memory_map_override(Context* ctx, MemoryMapOverride hook) {
    ProcessMaps& e = entry(ctx);
    // A second hook is refused, even the same one; clearing with null first makes room.
    if (hook != nullptr && e.hook != nullptr) {
        errno = set_errno(ERR_OTHER, "Only one memory map extension is allowed per debug context");
        return -1;
    }
    e.hook = hook;
    return 0;
}
