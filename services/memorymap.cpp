// The MemoryMap service. A process's target map is read from /proc by the
// back end on first use and kept until a notification drops it; its client
// map is assembled from the region lists of every "set" whose ID names the
// process (or is empty), and rebuilt only when the assembled regions differ.
#include "services/memorymap.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/contextquery.h"
#include "services/pathmap.h"

namespace {

inline constexpr char kMemoryMap[] = "MemoryMap";
// A channel with regions is kept under this lock until its regions go.
inline constexpr char kMemoryMapLock[] = "MemoryMap";

// One per context, reached through mm_ext. With valid 0 the next lookup reads the target map
// again; with valid 1 and error null, target can be used; with valid 1 and error set, the failure
// itself is remembered and handed out again without a new read. The client map does not depend on
// valid and is maintained separately.
struct MemoryMapExtension {
    int valid;                // the target map was read
    ErrorReport* error;       // the failure of that read, or null
    MemoryRegionArray target; // from the system
    MemoryRegionArray client; // assembled from the clients' regions
    MemoryMapOverride hook;   // or null
};

// Negative until ini_memory_map_service reserves the extension. mm_ext must not be called before
// that, which is why the public lookups, memory_map_override and invalidate test it first.
long ext_offset = -1;

MemoryMapExtension* mm_ext(Context* ctx) { return context_ext<MemoryMapExtension>(ctx, ext_offset); }

// A process is the context that is its own process group. Threads and other members yield a
// different context here, so the map code passes over them.
bool is_process(Context* ctx) { return context_get_group(ctx, CONTEXT_GROUP_PROCESS) == ctx; }

// ---- regions ----

char* dup_or_null(const char* s) { return s != nullptr ? loc_strdup(s) : nullptr; }

// A deep copy for a client map: strings and attributes copied, the file
// size, device and inode left out.
void copy_region(MemoryRegion* dst, const MemoryRegion* src, Channel* channel) {
    *dst = MemoryRegion{};
    dst->addr = src->addr;
    dst->size = src->size;
    dst->file_offs = src->file_offs;
    dst->bss = src->bss;
    dst->flags = src->flags;
    dst->valid = src->valid;
    dst->file_name = dup_or_null(src->file_name);
    dst->sect_name = dup_or_null(src->sect_name);
    dst->query = dup_or_null(src->query);
    dst->id = dup_or_null(src->id);
    // Appending through a tail pointer keeps the source order. same_region compares attributes
    // pairwise, so a copy in reverse order would look different on every check and cause endless
    // rebuilds.
    MemoryRegionAttribute** tail = &dst->attrs;
    for (const MemoryRegionAttribute* a = src->attrs; a != nullptr; a = a->next) {
        auto* n = static_cast<MemoryRegionAttribute*>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        n->name = loc_strdup(a->name);
        n->value = loc_strdup(a->value);
        *tail = n;
        tail = &n->next;
    }
    dst->channel = channel;
}

// The new slots of the grown array hold indeterminate bytes; that does no harm here because
// copy_region overwrites the whole slot before anything reads it.
void append_region(MemoryRegionArray* map, const MemoryRegion* src, Channel* channel) {
    if (map->region_cnt == map->region_max) {
        map->region_max += 8;
        map->regions = static_cast<MemoryRegion*>(loc_realloc(map->regions, sizeof(MemoryRegion) * map->region_max));
    }
    copy_region(&map->regions[map->region_cnt++], src, channel);
}

// Releases what the regions own and then the array itself, and leaves an empty map that can be
// filled or freed again. Code that will refill the map calls context_clear_memory_map alone
// instead.
void free_map(MemoryRegionArray* map) {
    context_clear_memory_map(map);
    loc_free(map->regions);
    *map = MemoryRegionArray{};
}

// Two null strings are equal, but null and an empty string are not: an absent file name differs
// from one sent as "".
bool str_eq(const char* x, const char* y) {
    if (x == nullptr || y == nullptr)
        return x == y;
    return std::strcmp(x, y) == 0;
}

// Tells whether x, a region of an assembled client map, still matches y, a region as the client
// sent it. The channel of y comes as an argument because regions in a ClientMemoryMap do not carry
// one; copy_region fills it in only for the assembled copy.
bool same_region(const MemoryRegion* x, const MemoryRegion* y, Channel* y_channel) {
    if (x->addr != y->addr || x->size != y->size || x->file_offs != y->file_offs || x->bss != y->bss ||
        x->flags != y->flags || x->valid != y->valid || x->channel != y_channel)
        return false;
    if (!str_eq(x->file_name, y->file_name) || !str_eq(x->sect_name, y->sect_name) || !str_eq(x->query, y->query))
        return false;
    const MemoryRegionAttribute* a = x->attrs;
    const MemoryRegionAttribute* b = y->attrs;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (std::strcmp(a->name, b->name) != 0 || std::strcmp(a->value, b->value) != 0)
            return false;
    }
    // Both lists must end together, otherwise one region has attributes the other lacks.
    return a == nullptr && b == nullptr;
}

// A region list read from a client, freed unless taken over.
class RegionList {
public:
    RegionList() = default;
    RegionList(const RegionList&) = delete;
    RegionList& operator=(const RegionList&) = delete;
    ~RegionList() { free_map(&map); }
    // Hands the array to the caller, who must free it with free_map. The member is emptied so that
    // the destructor does not free the same regions a second time.
    MemoryRegionArray release() {
        MemoryRegionArray m = map;
        map = MemoryRegionArray{};
        return m;
    }
    MemoryRegionArray map{};
};

// Writes one region as a JSON object. A zero number is left out unless its MM_VALID bit says the
// zero is real: a region at address 0 gets "Addr" only with MM_VALID_ADDR set. "Flags" is written
// even when zero, while section name, offset, file size and BSS appear only along with a file
// name.
void write_map_region(OutputStream* out, const MemoryRegion* r) {
    write_stream(out, '{');
    bool first = true;
    auto name = [&](const char* n) {
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, n);
        write_stream(out, ':');
    };
    if (r->addr != 0 || (r->valid & MM_VALID_ADDR)) {
        name("Addr");
        json_write_uint64(out, r->addr);
    }
    if (r->size != 0 || (r->valid & MM_VALID_SIZE)) {
        name("Size");
        json_write_uint64(out, r->size);
    }
    name("Flags");
    json_write_ulong(out, r->flags);
    if (r->file_name != nullptr) {
        name("FileName");
        json_write_string(out, r->file_name);
        if (r->sect_name != nullptr) {
            name("SectionName");
            json_write_string(out, r->sect_name);
        }
        if (r->file_offs != 0 || (r->valid & MM_VALID_FILE_OFFS)) {
            name("Offs");
            json_write_uint64(out, r->file_offs);
        }
        if (r->file_size != 0 || (r->valid & MM_VALID_FILE_SIZE)) {
            name("FileSize");
            json_write_uint64(out, r->file_size);
        }
        if (r->bss) {
            name("BSS");
            write_string(out, "true");
        }
    }
    if (r->query != nullptr) {
        name("ContextQuery");
        json_write_string(out, r->query);
    }
    if (r->id != nullptr) {
        name("ID");
        json_write_string(out, r->id);
    }
    for (const MemoryRegionAttribute* a = r->attrs; a != nullptr; a = a->next) {
        name(a->name);
        // The value is JSON text kept exactly as json_read_object returned it, so it goes out
        // without quoting or escaping.
        write_string(out, a->value);
    }
    write_stream(out, '}');
}

void read_map_attribute(InputStream* inp, const char* name, void* arg) {
    auto* r = static_cast<MemoryRegion*>(arg);
    if (std::strcmp(name, "Addr") == 0) {
        r->addr = json_read_uint64(inp);
    } else if (std::strcmp(name, "Size") == 0) {
        r->size = json_read_uint64(inp);
    } else if (std::strcmp(name, "Offs") == 0) {
        r->file_offs = json_read_uint64(inp);
    } else if (std::strcmp(name, "BSS") == 0) {
        r->bss = json_read_boolean(inp);
    } else if (std::strcmp(name, "Flags") == 0) {
        r->flags = static_cast<uint32_t>(json_read_ulong(inp));
    } else if (std::strcmp(name, "FileName") == 0) {
        loc_free(r->file_name);
        r->file_name = json_read_alloc_string(inp);
    } else if (std::strcmp(name, "SectionName") == 0) {
        loc_free(r->sect_name);
        r->sect_name = json_read_alloc_string(inp);
    } else if (std::strcmp(name, "ContextQuery") == 0) {
        loc_free(r->query);
        r->query = json_read_alloc_string(inp);
    } else if (std::strcmp(name, "ID") == 0) {
        loc_free(r->id);
        r->id = json_read_alloc_string(inp);
    } else {
        // A member without a branch above is kept as an attribute and echoed by write_map_region.
        // This includes "FileSize" from a client: it never reaches file_size, so it is not written
        // twice.
        auto* a = static_cast<MemoryRegionAttribute*>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
        // The node is linked before its value is read, so a read that fails midway leaves it in
        // the region for RegionList to free. Prepending reverses the order: members sent as A, B
        // are stored as B, A.
        a->next = r->attrs;
        r->attrs = a;
        a->name = loc_strdup(name);
        a->value = json_read_object(inp);
    }
}

void read_map_item(InputStream* inp, void* arg) {
    auto* map = static_cast<MemoryRegionArray*>(arg);
    if (map->region_cnt == map->region_max) {
        map->region_max += 8;
        map->regions = static_cast<MemoryRegion*>(loc_realloc(map->regions, sizeof(MemoryRegion) * map->region_max));
        // The reallocated tail is not cleared by itself, and read_map_attribute frees the old
        // strings of a region before storing new ones. With 8 regions in a full array, slots 8 to
        // 15 are reset here before slot 8 is read.
        for (unsigned i = map->region_cnt; i < map->region_max; i++) map->regions[i] = MemoryRegion{};
    }
    // Counted before it is read, so that a malformed member still frees it.
    MemoryRegion* r = &map->regions[map->region_cnt++];
    json_read_struct(inp, read_map_attribute, r);
}

// ---- module state ----

// One "set" of one channel for one ID.
struct ClientMemoryMap {
    std::string id;            // a context ID, name or full name; empty for every process
    MemoryRegionArray regions; // owned
    ChannelRef channel;

    // Takes ownership of the regions, which the destructor frees. The ChannelRef holds the channel
    // for as long as the entry exists, so the raw pointer taken from it remains usable in
    // comparisons.
    ClientMemoryMap(const char* map_id, Channel* c, MemoryRegionArray r)
        : id(map_id), regions(r), channel(c, kMemoryMapLock) {}
    ClientMemoryMap(const ClientMemoryMap&) = delete;
    ClientMemoryMap& operator=(const ClientMemoryMap&) = delete;
    ~ClientMemoryMap() { free_map(&regions); }
};

struct ListenerEntry {
    MemoryMapEventListener* listener;
    void* client_data;
};

struct State {
    // This order decides the order of regions in every assembled client map.
    std::list<std::unique_ptr<ClientMemoryMap>> client_map_list; // in creation order
    VYRBroadcastGroup* broadcast_group = nullptr;
    std::vector<ListenerEntry> listeners;
};

State st;

void send_changed_event(Context* ctx) {
    if (st.broadcast_group == nullptr)
        return;
    OutputStream* out = &st.broadcast_group->out;
    protocol_begin_event(out, kMemoryMap, "changed");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    protocol_end_event(out);
}

// Drops the target map of a live process that had read it, telling clients.
void invalidate(Context* ctx) {
    // Programs that run the back end without the service keep no maps.
    if (ext_offset < 0 || ctx->exited)
        return;
    MemoryMapExtension* e = mm_ext(ctx);
    // Nothing is sent when the map has not been read since the last drop, so a burst of
    // notifications gives clients one "changed" event until somebody reads the map again. An
    // exited context has already returned above and keeps its maps until event_context_disposed.
    if (e->valid && is_process(ctx)) {
        context_clear_memory_map(&e->target);
        release_error_report(e->error);
        e->error = nullptr;
        e->valid = 0;
        send_changed_event(ctx);
    }
}

// The size is tested again on each turn, so a listener added by a callback is called for the same
// event too. Adding one may also move the vector, so the entry reference must not be used after
// the callback has been invoked.
template <class Call> void notify(Call&& call) {
    // A listener may register another one: walk by index.
    for (size_t i = 0; i < st.listeners.size(); i++) call(st.listeners[i]);
}

// Matching is done against the symbols context of a process, not the process itself, so processes
// that share one symbols context receive the same maps.
bool map_applies(const ClientMemoryMap& m, Context* symbols) {
    if (m.id.empty())
        return true;
    if (m.id == symbols->id)
        return true;
    if (symbols->name != nullptr && m.id == symbols->name)
        return true;
    return m.id == context_full_name(symbols);
}

// Rebuilds the client map of one process in two passes: first gather the regions that apply, then
// compare them with the current map and copy only on a difference. Without the comparison, every
// context change would drop the target map and notify all listeners.
void update_context_client_map(Context* process) {
    Context* symbols = context_get_group(process, CONTEXT_GROUP_SYMBOLS);
    if (symbols == nullptr)
        return;
    // Borrowed pointers into client_map_list. They hold only while that list is untouched, so the
    // copies are made before any listener is notified.
    struct Kept {
        const MemoryRegion* region;
        Channel* channel;
    };
    std::vector<Kept> kept;
    for (const auto& m : st.client_map_list) {
        if (!map_applies(*m, symbols))
            continue;
        for (unsigned i = 0; i < m->regions.region_cnt; i++) {
            const MemoryRegion* r = &m->regions.regions[i];
            // The ID was matched against the symbols context, but the query is evaluated for the
            // process. Its result can change with the context, which is one reason why
            // event_context_changed comes back here.
            if (r->query != nullptr && !context_query(process, r->query))
                continue;
            kept.push_back(Kept{r, m->channel.get()});
        }
    }
    MemoryMapExtension* e = mm_ext(process);
    // Position matters as well as content. If two entries supply 2 and 1 regions, the current map
    // must hold exactly those 3 in that order; a count of 2 is already enough to rebuild.
    bool same = kept.size() == e->client.region_cnt;
    for (size_t i = 0; same && i < kept.size(); i++)
        same = same_region(&e->client.regions[i], kept[i].region, kept[i].channel);
    if (same)
        return;
    context_clear_memory_map(&e->client);
    for (const Kept& k : kept) append_region(&e->client, k.region, k.channel);
    // Comes last, since listeners may fetch the map at once and must find the new client regions.
    // It also drops the target map, though only client regions changed.
    memory_map_event_mapping_changed(process);
}

void update_all_processes() {
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (!ctx->exited && is_process(ctx))
            update_context_client_map(ctx);
    }
}

// ---- listeners ----

void event_context_changed(Context* ctx, void*) {
    if (!ctx->exited && is_process(ctx))
        update_context_client_map(ctx);
}

// Unlike invalidate, this frees the arrays too and sends no event, because the context is going
// away. It runs for contexts that are not processes as well; their maps are simply empty.
void event_context_disposed(Context* ctx, void*) {
    MemoryMapExtension* e = mm_ext(ctx);
    free_map(&e->target);
    free_map(&e->client);
    release_error_report(e->error);
    e->error = nullptr;
    e->valid = 0;
}

// Creation and change share one handler, so a new process picks up the regions that clients set
// before it existed.
ContextEventListener context_listener = {event_context_changed, nullptr, nullptr, nullptr, event_context_changed,
                                         event_context_disposed};

void event_path_map_changed(Channel*, void*) {
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (ctx->exited || !is_process(ctx))
            continue;
        MemoryMapExtension* e = mm_ext(ctx);
        // Target regions count only after a successful read. A process with no client regions and
        // 12 target regions is notified if those were read, and skipped if the target map was
        // never read or its read failed.
        const bool has = e->valid && e->error == nullptr ? e->client.region_cnt > 0 || e->target.region_cnt > 0
                                                         : e->client.region_cnt > 0;
        if (has)
            memory_map_event_mapping_changed(ctx);
    }
}

PathMapEventListener path_map_listener = {event_path_map_changed};

void channel_close_listener(Channel* c) {
    bool removed = false;
    for (auto it = st.client_map_list.begin(); it != st.client_map_list.end();) {
        if ((*it)->channel.get() == c) {
            it = st.client_map_list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // Rebuilding after the loop does the work once, however many entries the channel had, and
    // takes its regions out of the assembled maps.
    if (removed)
        update_all_processes();
}

// ---- commands ----

void command_get(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int error = 0;
    MemoryRegionArray* client = nullptr;
    MemoryRegionArray* target = nullptr;
    Context* ctx = id2ctx(id);
    if (ctx == nullptr)
        error = ERR_INV_CONTEXT;
    else if (memory_map_get(context_get_group(ctx, CONTEXT_GROUP_PROCESS), &client, &target) < 0)
        error = errno;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token, error);
    if (error != 0) {
        write_string(out, "null");
    } else {
        write_stream(out, '[');
        bool first = true;
        // Client regions are listed before target regions. The null test covers an override hook
        // that clears one of the two pointers.
        for (MemoryRegionArray* m : {client, target}) {
            if (m == nullptr)
                continue;
            for (unsigned i = 0; i < m->region_cnt; i++) {
                if (!first)
                    write_stream(out, ',');
                first = false;
                write_map_region(out, &m->regions[i]);
            }
        }
        write_stream(out, ']');
    }
    write_stream(out, 0);
    protocol_end_reply(out);
}

// An entry is identified by channel and ID together, so two clients can set regions for the same
// process without replacing each other's. The whole message is parsed before the list is touched,
// so malformed input leaves the earlier regions in force.
void command_set(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    RegionList regions;
    json_read_array(&c->inp, read_map_item, &regions.map);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    auto it = st.client_map_list.begin();
    for (; it != st.client_map_list.end(); ++it) {
        if ((*it)->channel.get() == c && (*it)->id == id)
            break;
    }
    bool update = false;
    if (it != st.client_map_list.end()) {
        // An empty list withdraws the earlier "set". With no earlier entry it changes nothing, and
        // the processes are not checked again.
        if (regions.map.region_cnt == 0) {
            st.client_map_list.erase(it);
        } else {
            // Replacing the regions inside the existing entry keeps its place in the list, and
            // with it the region order in the assembled maps.
            free_map(&(*it)->regions);
            (*it)->regions = regions.release();
        }
        update = true;
    } else if (regions.map.region_cnt > 0) {
        st.client_map_list.push_back(std::make_unique<ClientMemoryMap>(id, c, regions.release()));
        update = true;
    }
    // Runs before the reply, so the maps are already up to date when the client learns that its
    // command succeeded.
    if (update)
        update_all_processes();
    protocol_send_reply(&c->out, token, 0);
}

} // namespace

// Returns both maps without the override hook, reading the target map if needed. The results point
// into the context's extension: they are not the caller's to free, and their contents last only
// until the next invalidation or client map rebuild.
int memory_map_get_original(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map) {
    if (ext_offset < 0) {
        set_errno(ERR_UNSUPPORTED, "The memory map service is not started");
        return -1;
    }
    MemoryMapExtension* e = mm_ext(ctx);
    if (!e->valid) {
        // Leftovers of a read that was not marked valid are removed first, or the new regions
        // would join the old ones and the earlier error report would leak.
        context_clear_memory_map(&e->target);
        release_error_report(e->error);
        e->error = nullptr;
        if (context_get_memory_map(ctx, &e->target) < 0)
            e->error = get_error_report(errno);
        // A read inside a transaction that missed data is done again.
        if (cache_miss_count() == 0)
            e->valid = 1;
    }
    if (e->error != nullptr) {
        // The same error until the map is dropped: the code takes a reference of its own.
        errno = set_error_report_errno(e->error);
        return -1;
    }
    *client_map = &e->client;
    *target_map = &e->target;
    return 0;
}

int memory_map_get(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map) {
    if (memory_map_get_original(ctx, client_map, target_map) < 0)
        return -1;
    MemoryMapExtension* e = mm_ext(ctx);
    // The hook runs only after a successful lookup. It receives the caller's pointers already set,
    // may redirect them, and its return value becomes the result.
    if (e->hook != nullptr)
        return e->hook(ctx, client_map, target_map);
    return 0;
}

int memory_map_override(Context* ctx, MemoryMapOverride hook) {
    if (ext_offset < 0) {
        set_errno(ERR_UNSUPPORTED, "The memory map service is not started");
        return -1;
    }
    MemoryMapExtension* e = mm_ext(ctx);
    // A null hook removes the current one. A second non-null hook is refused even if it is the
    // same function, so remove the first before installing another.
    if (hook != nullptr && e->hook != nullptr) {
        set_errno(ERR_OTHER, "Only one memory map extension is allowed per debug context");
        return -1;
    }
    // No event is sent and no map is dropped; the hook simply takes part from the next
    // memory_map_get on.
    e->hook = hook;
    return 0;
}

void memory_map_event_module_loaded(Context* ctx) {
    // The map is dropped before the listeners run, so one that asks for it gets a fresh read. The
    // other three notifications rely on the same order. For a context that is not a process
    // nothing is dropped, but the listeners are still called.
    invalidate(ctx);
    notify([&](const ListenerEntry& l) {
        if (l.listener->module_loaded != nullptr)
            l.listener->module_loaded(ctx, l.client_data);
    });
}

void memory_map_event_code_section_ummapped(Context* ctx, uint64_t addr, uint64_t size) {
    invalidate(ctx);
    notify([&](const ListenerEntry& l) {
        if (l.listener->code_section_ummapped != nullptr)
            l.listener->code_section_ummapped(ctx, addr, size, l.client_data);
    });
}

void memory_map_event_module_unloaded(Context* ctx) {
    invalidate(ctx);
    notify([&](const ListenerEntry& l) {
        if (l.listener->module_unloaded != nullptr)
            l.listener->module_unloaded(ctx, l.client_data);
    });
}

void memory_map_event_mapping_changed(Context* ctx) {
    invalidate(ctx);
    notify([&](const ListenerEntry& l) {
        if (l.listener->mapping_changed != nullptr)
            l.listener->mapping_changed(ctx, l.client_data);
    });
}

// Both pointers are stored as given and there is no way to unregister, so the listener and its
// data must outlive all later notifications.
void add_memory_map_event_listener(MemoryMapEventListener* listener, void* client_data) {
    st.listeners.push_back(ListenerEntry{listener, client_data});
}

void ini_memory_map_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    add_context_event_listener(&context_listener, nullptr);
    add_path_map_event_listener(&path_map_listener, nullptr);
    st.broadcast_group = bcg;
    add_channel_close_listener(channel_close_listener);
    add_command_handler(proto, kMemoryMap, "get", command_get);
    add_command_handler(proto, kMemoryMap, "set", command_set);
    ext_offset = context_extension_of<MemoryMapExtension>();
}
