// Data-cache transactions: one current run at a time, wait lists on the
// caches, and the list of caches that have waiting clients.
#include "services/cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

static_assert(std::is_trivially_copyable_v<CacheClient> && std::is_trivially_destructible_v<CacheClient>);
static_assert(std::is_trivially_copyable_v<DataCache> && std::is_trivially_destructible_v<DataCache>);

namespace {

// Where the channel's output window stood when the run started.
struct OutputMark {
    Channel* c;
    const unsigned char* cur;
    const unsigned char* end;
};

struct CacheState {
    CacheClient current;      // the running client; all zero outside a run
    DataCache* current_cache; // the cache last waited on in this run
    unsigned miss_cnt;        // waits counted in this run
    int exited;               // cache_exit was called in this run
    Channel* def_channel;     // default channel of this run
    unsigned id_cnt;          // the last ID given, unsigned so that it wraps
    LINK wait_caches;         // caches with waiting clients; zero until first used
    std::vector<CacheTransactionListener> listeners;
#if VYR_CACHE_CHECK_OUTPUT
    OutputMark mark; // the current client's channel output at run start
#endif
};

constinit CacheState st{};

LINK* waiting_caches() {
    if (st.wait_caches.next == nullptr)
        list_init(&st.wait_caches);
    return &st.wait_caches;
}

bool in_run() { return st.current.client != nullptr; }

void clear_run_state() {
    st.current_cache = nullptr;
    st.miss_cnt = 0;
    st.exited = 0;
    st.def_channel = nullptr;
}

// Runs `fn` under a trap; an exception outside the trap chain counts as
// ERR_OTHER. Returns the code, 0 when `fn` returned.
template <class Fn> int run_trapped(Fn&& fn) {
    try {
        return trap_run(fn);
    } catch (...) {
        return ERR_OTHER;
    }
}

void notify_listeners(int step) {
    // By index: a listener may add another, which is then called too.
    for (size_t i = 0; i < st.listeners.size(); i++) {
        CacheTransactionListener listener = st.listeners[i];
        // A raise here would leave the module inside a run for good, or
        // unwind into the event loop from a posted notification.
        int error = run_trapped([&] { listener(step); });
        if (error != 0)
            trace(LOG_ALWAYS, "Unhandled exception in data cache transaction listener: %d %s", error,
                  errno_to_str(error));
    }
}

#if VYR_CACHE_CHECK_OUTPUT
void mark_output() {
    Channel* c = st.current.channel;
    st.mark = c != nullptr ? OutputMark{c, c->out.cur, c->out.end} : OutputMark{};
}

// A closed channel's transport may reset its stream, so only open ones are checked.
void check_no_output(const char* when) {
    Channel* c = st.mark.c;
    if (c == nullptr || is_channel_closed(c))
        return;
    if (c->out.cur == st.mark.cur && c->out.end == st.mark.end)
        return;
    trace(LOG_ALWAYS, "Data cache client %d wrote to its channel before cache_exit (%s)", st.current.id, when);
    std::fprintf(stderr, "Data cache client %d wrote to its channel before cache_exit (%s)\n", st.current.id, when);
    std::abort();
}
#else
void mark_output() {}
void check_no_output(const char*) {}
#endif

void copy_args(CacheClient* rec) {
    if (rec->args == nullptr || rec->args_copied)
        return;
    void* mem = loc_alloc(rec->args_size);
    std::memcpy(mem, rec->args, rec->args_size);
    rec->args = mem;
    rec->args_copied = 1;
}

void free_args(CacheClient* rec) {
    if (!rec->args_copied)
        return;
    loc_free(rec->args);
    rec->args = nullptr;
    rec->args_copied = 0;
}

// What the block owns; the release runs once, when the transaction ends.
void release_args(CacheClient* rec) {
    void (*release)(void*) = rec->release;
    rec->release = nullptr;
    if (release != nullptr && rec->args != nullptr)
        run_trapped([&] { release(rec->args); });
}

void queue_client(DataCache* cache, CacheClient* rec) {
    if (cache->wait_list_cnt == cache->wait_list_max) {
        cache->wait_list_max += 8;
        cache->wait_list =
            static_cast<CacheClient*>(loc_realloc(cache->wait_list, cache->wait_list_max * sizeof(CacheClient)));
    }
    copy_args(rec);
    if (cache->wait_list_cnt == 0)
        list_add_last(&cache->link, waiting_caches());
    if (rec->channel != nullptr)
        channel_lock_with_msg(rec->channel, kCacheClientLock);
    cache->wait_list[cache->wait_list_cnt++] = *rec;
}

// One run of a transaction whose record is `rec`.
void run_client(const CacheClient& rec, int step) {
    st.current = rec;
    clear_run_state();
    mark_output();
    notify_listeners(step);

    // A C++ exception outside the trap chain must not reach the event loop either.
    int error = run_trapped([] { st.current.client(st.current.args); });

    bool queued = false;
    if (error != 0) {
        if (get_error_code(error) == ERR_CACHE_MISS && !st.exited && st.miss_cnt > 0 && st.current_cache != nullptr) {
            check_no_output("waiting");
            queue_client(st.current_cache, &st.current);
            queued = true;
        } else {
            trace(LOG_ALWAYS, "Unhandled exception in data cache client: %d %s", error, errno_to_str(error));
        }
    }

    notify_listeners(st.exited ? CACHE_TRANSACTION_COMMIT : CACHE_TRANSACTION_ABORT);
    if (!queued) {
        release_args(&st.current);
        free_args(&st.current);
    }
    st.current = CacheClient{};
    clear_run_state();
#if VYR_CACHE_CHECK_OUTPUT
    st.mark = OutputMark{};
#endif
}

// Re-runs the records in order; each held its channel locked while it waited.
void rerun_clients(const CacheClient* recs, size_t cnt) {
    for (size_t i = 0; i < cnt; i++) {
        run_client(recs[i], CACHE_TRANSACTION_RETRY);
        if (recs[i].channel != nullptr)
            channel_unlock_with_msg(recs[i].channel, kCacheClientLock);
    }
}

// The array taken off a cache by cache_notify_later, ended by a zero record.
void notify_later_event(void* arg) {
    CacheClient* recs = static_cast<CacheClient*>(arg);
    size_t cnt = 0;
    while (recs[cnt].client != nullptr) cnt++;
    rerun_clients(recs, cnt);
    loc_free(recs);
}

// The first run of a transaction entered while another one ran.
void deferred_enter_event(void* arg) {
    CacheClient* rec = static_cast<CacheClient*>(arg);
    run_client(*rec, CACHE_TRANSACTION_START);
    if (rec->channel != nullptr)
        channel_unlock_with_msg(rec->channel, kCacheClientLock);
    loc_free(rec);
}

} // namespace

void cache_enter(void (*client)(void* args), Channel* channel, void* args, size_t args_size) {
    cache_enter(client, nullptr, channel, args, args_size);
}

void cache_enter(void (*client)(void* args), void (*release)(void* args), Channel* channel, void* args,
                 size_t args_size) {
    if (client == nullptr) {
        if (release != nullptr && args != nullptr)
            release(args);
        return;
    }
    CacheClient rec{};
    rec.release = release;
    if (++st.id_cnt == 0)
        ++st.id_cnt;
    rec.id = static_cast<int>(st.id_cnt);
    rec.client = client;
    rec.channel = channel;
    rec.args = args;
    rec.args_size = args_size;
    if (!in_run()) {
        run_client(rec, CACHE_TRANSACTION_START);
        return;
    }
    // A run started here would replace the current record, so the new
    // transaction waits for an event of its own; the caller's block may be
    // gone by then.
    copy_args(&rec);
    if (rec.channel != nullptr)
        channel_lock_with_msg(rec.channel, kCacheClientLock);
    CacheClient* held = static_cast<CacheClient*>(loc_alloc(sizeof(CacheClient)));
    *held = rec;
    post_event(deferred_enter_event, held);
}

void cache_exit() {
    if (!in_run())
        return;
    if (st.miss_cnt > 0)
        exception(ERR_CACHE_MISS);
    check_no_output("cache_exit");
    st.exited = 1;
}

void cache_wait(DataCache* cache) {
    if (in_run()) {
        st.miss_cnt++;
        st.current_cache = cache;
    }
    exception(ERR_CACHE_MISS);
}

void cache_notify(DataCache* cache) {
    if (cache->wait_list_cnt == 0)
        return;
    if (in_run()) {
        cache_notify_later(cache);
        return;
    }
    list_remove(&cache->link);
    // The re-runs may queue clients on this cache again or notify it.
    std::vector<CacheClient> recs(cache->wait_list, cache->wait_list + cache->wait_list_cnt);
    cache->wait_list_cnt = 0;
    rerun_clients(recs.data(), recs.size());
}

void cache_notify_later(DataCache* cache) {
    if (cache->wait_list_cnt == 0)
        return;
    list_remove(&cache->link);
    CacheClient* recs = cache->wait_list;
    uint32_t cnt = cache->wait_list_cnt;
    if (cnt == cache->wait_list_max)
        recs = static_cast<CacheClient*>(loc_realloc(recs, (cnt + 1) * sizeof(CacheClient)));
    recs[cnt] = CacheClient{};
    cache->wait_list = nullptr;
    cache->wait_list_cnt = 0;
    cache->wait_list_max = 0;
    post_event(notify_later_event, recs);
}

Channel* cache_channel() {
    if (!in_run())
        return nullptr;
    return st.current.channel != nullptr ? st.current.channel : st.def_channel;
}

void cache_output_sent() {
    if (st.current.client == nullptr)
        return;
    mark_output();
}

void cache_set_def_channel(Channel* channel) {
    if (in_run())
        st.def_channel = channel;
}

int cache_transaction_id() { return st.current.id; }

unsigned cache_miss_count() { return st.miss_cnt; }

void add_cache_transaction_listener(CacheTransactionListener listener) { st.listeners.push_back(listener); }

void cache_dispose(DataCache* cache) {
    if (st.current_cache == cache)
        st.current_cache = nullptr;
    CacheClient* recs = cache->wait_list;
    uint32_t cnt = cache->wait_list_cnt;
    if (cnt > 0)
        list_remove(&cache->link);
    *cache = DataCache{};
    // Released after the cache is left consistent: dropping the last lock on
    // a channel runs its transport's and listeners' code.
    for (uint32_t i = 0; i < cnt; i++) {
        release_args(&recs[i]);
        free_args(&recs[i]);
        if (recs[i].channel != nullptr)
            channel_unlock_with_msg(recs[i].channel, kCacheClientLock);
    }
    loc_free(recs);
}

void cache_set_next_transaction_id(int id) { st.id_cnt = static_cast<unsigned>(id) - 1; }
