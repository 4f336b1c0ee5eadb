// Data-cache transactions: a command that needs data not at hand yet runs as a
// client function of one argument block; when data is missing the run aborts
// and waits on a DataCache, and the cache's owner re-runs every waiting client
// from the start with the same arguments once the data has arrived.
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/link.h"

struct Channel;

// One transaction, copied by value between the current slot and wait lists.
struct CacheClient {
    int id;                      // 1, 2, 3, ... in start order; 0 is never given
    void (*client)(void* args);  // the client function
    Channel* channel;            // the channel the transaction works for, or null
    void* args;                  // the argument block
    size_t args_size;            // its size in bytes
    int args_copied;             // `args` is a heap copy that belongs to this record
    void (*release)(void* args); // frees what the argument block owns when the transaction ends, or null
};

// Embedded by its owner in any record that clients can wait on. A zero-filled
// DataCache is a valid empty cache.
struct DataCache {
    LINK link;              // in the list of caches with waiting clients, while wait_list_cnt > 0
    CacheClient* wait_list; // waiting clients in the order they started waiting (heap)
    uint32_t wait_list_cnt; // waiting clients
    uint32_t wait_list_max; // capacity of wait_list; grows by 8
};

// Steps reported to transaction listeners around every run.
enum : int {
    CACHE_TRANSACTION_START = 1,  // a transaction starts its first run
    CACHE_TRANSACTION_RETRY = 2,  // a waiting transaction starts a re-run
    CACHE_TRANSACTION_ABORT = 3,  // a run ended without cache_exit (it waited, or failed)
    CACHE_TRANSACTION_COMMIT = 4, // a run ended after cache_exit
};

typedef void (*CacheTransactionListener)(int step);

// The name of the channel lock a waiting client holds; unlocked with the same pointer.
inline constexpr char kCacheClientLock[] = "Cache client lock";

// Debug builds check that a client writes nothing to its channel before
// cache_exit: a run that waits is run again, so its output would be doubled.
// A violation (a write found at cache_exit or when the run is queued to wait)
// prints a message and aborts. A write means any change of the channel's
// output window, events broadcast to the channel included.
#ifndef VYR_CACHE_CHECK_OUTPUT
#if defined(NDEBUG)
#define VYR_CACHE_CHECK_OUTPUT 0
#else
#define VYR_CACHE_CHECK_OUTPUT 1
#endif
#endif

// Gives the transaction the next ID and runs it for the first time before
// returning. The argument block (null with size 0 for none) is only read
// during that run: the first time the client waits, `args_size` bytes are
// copied to the heap and later runs get the copy, freed when the transaction
// ends. Called while another transaction runs (from a client or a listener),
// the new one does not nest: its arguments are copied and its first run is
// posted to an event of its own. A null client does nothing.
void cache_enter(void (*client)(void* args), Channel* channel, void* args, size_t args_size);
// The same for an argument block that owns heap memory: `release` gets the
// block once the transaction ends, whether it replied, failed or was dropped
// by cache_dispose (a client that frees an owned pointer itself sets it null).
void cache_enter(void (*client)(void* args), void (*release)(void* args), Channel* channel, void* args,
                 size_t args_size);

// Called by a client when it has all its data: raises ERR_CACHE_MISS when this
// run already counted a wait (the client is then queued as if it waited),
// else marks the run as exited. Output may be written only after it.
void cache_exit();

// Counts a wait of the running client and remembers `cache` as the one to
// wait on (the last one waited on in a run wins); outside a run it only
// raises. Always raises ERR_CACHE_MISS.
[[noreturn]] void cache_wait(DataCache* cache);

// Re-runs every waiting client of the cache now, in the order they started
// waiting; clients that wait again are queued anew. Nothing for a cache with
// no waiting client. Called while a transaction runs, it acts as
// cache_notify_later, so that no run starts inside another.
void cache_notify(DataCache* cache);

// Takes the waiting clients off the cache (which is left with no wait list)
// and re-runs them from a posted event. Posts nothing for a cache with no
// waiting client.
void cache_notify_later(DataCache* cache);

// The current client's channel, else (while a client runs) the default
// channel of the run; null outside a run.
Channel* cache_channel();

// Tells the output check that the running client has just sent a command on
// its channel: a reader that forwards a question sends it once and caches the
// answer, so a re-run does not repeat it. Does nothing outside a run.
void cache_output_sent();

// Sets the default channel for the current run (ignored outside a run);
// every run starts and ends with none.
void cache_set_def_channel(Channel* channel);

// The ID of the running transaction, the same in all its runs; 0 outside a run.
int cache_transaction_id();

// Waits counted in the current run.
unsigned cache_miss_count();

// Appends a listener; listeners are called in registration order around every run.
void add_cache_transaction_listener(CacheTransactionListener listener);

// Frees the wait list and leaves the cache zero-filled. Clients still waiting
// on it are dropped without a re-run: the cache leaves the list of caches with
// waiting clients and each dropped client's channel lock and argument copy
// are released. A running client that last waited on this cache is no longer
// queued on it (it ends as failed).
void cache_dispose(DataCache* cache);

// Test hook: the next transaction gets `id` (1 when `id` is 0); the counter
// then goes on from there, wrapping through the negative numbers and skipping 0.
void cache_set_next_transaction_id(int id);

// ---- Typed clients ----

template <class F> struct CacheClientArgs;
template <class A> struct CacheClientArgs<void (*)(A*)> { using type = A; };

// Runs `Client` (a function of a pointer to its argument record) over `args`.
// The record is copied as bytes when the transaction first waits, so it must
// be trivially copyable, and the copy is freed without running a destructor.
template <auto Client> void cache_client_call(void* args) {
    using Args = typename CacheClientArgs<decltype(Client)>::type;
    Client(static_cast<Args*>(args));
}

template <auto Client> void cache_enter(Channel* channel, typename CacheClientArgs<decltype(Client)>::type* args) {
    using Args = typename CacheClientArgs<decltype(Client)>::type;
    static_assert(std::is_trivially_copyable_v<Args>, "cache transaction arguments are copied as bytes");
    static_assert(std::is_trivially_destructible_v<Args>, "cache transaction argument copies are freed as bytes");
    cache_enter(&cache_client_call<Client>, channel, args, sizeof(Args));
}

// With `Release` (a function of a pointer to the same record) for what the
// record owns.
template <auto Client, auto Release>
void cache_enter(Channel* channel, typename CacheClientArgs<decltype(Client)>::type* args) {
    using Args = typename CacheClientArgs<decltype(Client)>::type;
    static_assert(std::is_trivially_copyable_v<Args>, "cache transaction arguments are copied as bytes");
    static_assert(std::is_trivially_destructible_v<Args>, "cache transaction argument copies are freed as bytes");
    static_assert(std::is_same_v<typename CacheClientArgs<decltype(Release)>::type, Args>);
    cache_enter(&cache_client_call<Client>, &cache_client_call<Release>, channel, args, sizeof(Args));
}
