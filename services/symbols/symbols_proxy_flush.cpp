// When the proxy symbol reader's cached answers are dropped: the contexts
// they depend on are created, exit, change or see their memory map change
// (all of them), start or stop (those bound to the run state), a second
// passes in which the cache was not used (the oldest, a few at a time), or
// their channel closes.
#include "services/symbols/symbols_proxy_internal.h"

#include "framework/channel.h"
#include "framework/events.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/memorymap.h"

namespace symbols_proxy {

namespace {

// ---- flushing ----

Context* symbols_group(Context* ctx) {
    return ctx != nullptr ? context_get_group(ctx, CONTEXT_GROUP_SYMBOLS) : nullptr;
}

// Whether an entry's context is X or shares X's symbols group.
bool depends_on(Context* ctx, Context* x, Context* group) {
    return ctx != nullptr && (ctx == x || (group != nullptr && symbols_group(ctx) == group));
}

bool info_unusable(const SymInfoCache* e) {
    return !e->context_done || e->error != nullptr || e->ctx == nullptr || e->ctx->exited;
}

// Drops what depends on X, its process and its other threads: the next
// question is asked again.
void flush_all(Context* x) {
    Context* group = symbols_group(x);
    for (LINK* list : {&flush_rc, &flush_mm}) {
        for (LINK* l = list->next; l != list;) {
            Entry* e = node_entry(l);
            l = l->next;
            if (e->magic == kSymInfoMagic) {
                auto* se = static_cast<SymInfoCache*>(e);
                if (info_unusable(se) || depends_on(se->ctx, x, group))
                    dispose_entry(e);
            } else if (depends_on(e->ctx, x, group)) {
                dispose_entry(e);
            }
        }
    }
}

// A start or stop of X: what depends on its run state.
void flush_run_state(Context* x) {
    for (LINK* l = flush_rc.next; l != &flush_rc;) {
        Entry* e = node_entry(l);
        l = l->next;
        if (e->magic == kSymInfoMagic) {
            auto* se = static_cast<SymInfoCache*>(e);
            if (info_unusable(se))
                dispose_entry(e);
            else if (se->update_policy == UPDATE_ON_EXE_STATE_CHANGES && se->ctx == x)
                se->stale = true;
        } else if (e->magic == kFindMagic) {
            auto* fe = static_cast<FindSymCache*>(e);
            if (fe->update_policy == UPDATE_ON_EXE_STATE_CHANGES && fe->ctx == x)
                dispose_entry(e);
        }
    }
}

void event_context_created(Context* ctx, void*) { flush_all(ctx); }
void event_context_exited(Context* ctx, void*) { flush_all(ctx); }
void event_context_stopped(Context* ctx, void*) { flush_run_state(ctx); }
void event_context_started(Context* ctx, void*) { flush_run_state(ctx); }
// Also a module loaded or unloaded, and a mapping changed.
void event_context_changed(Context* ctx, void*) { flush_all(ctx); }
// The address range does not narrow the flush.
void event_code_unmapped(Context* ctx, uint64_t, uint64_t, void*) { flush_all(ctx); }

ContextEventListener context_listener = {event_context_created, event_context_exited,  event_context_stopped,
                                         event_context_started, event_context_changed, nullptr};
MemoryMapEventListener map_listener = {event_context_changed, event_code_unmapped, event_context_changed,
                                       event_context_changed};

// ---- channel close ----

void channel_close_listener(Channel* c) {
    for (size_t i = 0; i < root.size();) {
        SymbolsCache* s = root[i];
        if (s->channel != c) {
            i++;
            continue;
        }
        for (auto& table : s->tables)
            for (LINK& bucket : table)
                while (!list_is_empty(&bucket)) dispose_entry(node_entry(bucket.next));
        channel_unlock_with_msg(c, kSymbolsLock);
        root.erase(root.begin() + static_cast<long>(i));
        delete s;
    }
}

} // namespace

// ---- idle cleanup ----

void (*symbols_cleanup_post)(EventCallBack, void*, uint64_t) = post_event_with_delay;

size_t clean_flush_list(LINK* list) {
    size_t count = 0;
    for (LINK* l = list->next; l != list; l = l->next) count++;
    const size_t n = count <= kCleanupListMax ? 1 : (count - kCleanupListMax) / 2 + 1;
    size_t examined = 0;
    for (LINK* l = list->next; l != list && examined < n; examined++) {
        Entry* e = node_entry(l);
        // Freeing an entry unlinks no other entry of the flush lists.
        l = l->next;
        if (e->cache.wait_list_cnt > 0)
            continue;
        dispose_entry(e);
    }
    return examined;
}

void symbols_cleanup_event(void*) {
    if (symbols_cleanup_delayed) {
        symbols_cleanup_delayed = false;
        symbols_cleanup_post(symbols_cleanup_event, nullptr, kCleanupDelay);
        return;
    }
    clean_flush_list(&flush_rc);
    clean_flush_list(&flush_mm);
    if (list_is_empty(&flush_rc) && list_is_empty(&flush_mm))
        symbols_cleanup_posted = false;
    else
        symbols_cleanup_post(symbols_cleanup_event, nullptr, kCleanupDelay);
}

void ini_flushing() {
    add_context_event_listener(&context_listener, nullptr);
    add_memory_map_event_listener(&map_listener, nullptr);
    add_channel_close_listener(channel_close_listener);
}

} // namespace symbols_proxy
