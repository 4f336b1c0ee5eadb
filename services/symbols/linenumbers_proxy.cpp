/*
 * Answers line-number queries by sending them to the peer on the transaction's channel and keeping
 * the answers in a hash table per channel. A query looks in its bucket for an entry with the same
 * key: an answered entry is delivered or raised as its error, an unanswered one is waited on, and
 * a missing one is created and sent. Waiting abandons the run; the reply handler fills the entry
 * and notifies, and the repeated run finds it. Context, memory-map and channel-close events drop
 * entries, but one with a reply outstanding is only unlinked and is freed when that reply arrives.
 */
#include "services/symbols/linenumbers_proxy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/memorymap.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_proxy_common.h"

namespace {

inline constexpr char kLineNumbers[] = "LineNumbers";
inline constexpr char kLineNumbersLock[] = "LineNumbers";
inline constexpr uint32_t kLineNumbersMagic = 0x19873654;
inline constexpr int kBuckets = 511;
// Areas of one answer the agent keeps; a peer cannot make it hold more.
inline constexpr size_t kMaxAreas = 4096;

// One question and its answer. has_file selects the key: file, line and column when set, start and
// end otherwise. The answer fields mean something only after pending has gone back to null.
struct LineNumbersCacheEntry {
    LINK link{}; // first: the bucket list is of these links
    uint32_t magic = kLineNumbersMagic;
    DataCache cache{};
    Context* ctx = nullptr; // the symbols group, referenced
    bool has_file = false;  // a position query
    std::string file;
    int line = 0;
    int column = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    // Non-null from the sending of the command until validate_cache_entry runs. The handler gets
    // the entry as its argument, so the entry must not be freed while this is set.
    ReplyHandlerInfo* pending = nullptr;
    ErrorReport* error = nullptr;
    int error_code = 0;
    std::vector<CodeArea> areas; // directory and file strings are heap strings of the entry
    // Set once the entry is off its bucket list, so that it is not unlinked twice and the reply
    // handler knows it has to free it.
    bool disposed = false;

    LineNumbersCacheEntry() { list_init(&link); }
    // Not copyable: neighbours in the bucket list point into the object, and the destructor frees
    // strings that a copy would share.
    LineNumbersCacheEntry(const LineNumbersCacheEntry&) = delete;
    LineNumbersCacheEntry& operator=(const LineNumbersCacheEntry&) = delete;
    ~LineNumbersCacheEntry() {
        magic = 0;
        cache_dispose(&cache);
        release_error_report(error);
        // Pairs with the context_lock in send_and_wait, the place where ctx is set.
        if (ctx != nullptr)
            context_unlock(ctx);
        for (CodeArea& a : areas) {
            loc_free(a.directory);
            loc_free(a.file);
        }
    }
};

// The cast holds only while link is at offset 0, which the assertion below checks at compile time.
inline LineNumbersCacheEntry* entry_of(LINK* l) { return reinterpret_cast<LineNumbersCacheEntry*>(l); }
static_assert(offsetof(LineNumbersCacheEntry, link) == 0);

// The answers got through one channel. service_available is read once, when the cache is created,
// and is not refreshed afterwards.
struct LineNumbersCache {
    uint32_t magic = kLineNumbersMagic;
    Channel* channel = nullptr;
    bool service_available = false;
    LINK buckets[kBuckets];
};

// Never destroyed: caches of channels still open when the agent ends stay
// reachable, and no destructor runs after the event loop has gone.
std::vector<LineNumbersCache*>& root = *new std::vector<LineNumbersCache*>; // newest first

// Unlinks the entry; frees it unless its reply is still to come (the reply
// handler frees it then).
void dispose_entry(LineNumbersCacheEntry* e) {
    if (!e->disposed) {
        list_remove(&e->link);
        e->disposed = true;
    }
    if (e->pending == nullptr)
        delete e;
}

// The cache of the transaction's channel; null when it has none.
LineNumbersCache* get_line_numbers_cache() {
    Channel* c = cache_channel();
    if (c == nullptr)
        return nullptr;
    // Raised rather than returned, so the query fails with -1 through the caller's trap_run; a
    // transaction without a channel merely finds no areas.
    if (is_channel_closed(c))
        exception(ERR_CHANNEL_CLOSED);
    for (LineNumbersCache* s : root)
        if (s->channel == c)
            return s;
    auto* s = new LineNumbersCache();
    // An empty bucket has to link to itself, because the walks end when they come back to the
    // head.
    for (LINK& b : s->buckets) list_init(&b);
    s->channel = c;
    // Released under the same name in channel_close_listener, so the channel stays referenced as
    // long as the cache exists.
    channel_lock_with_msg(c, kLineNumbersLock);
    s->service_available = proxy_peer_offers(c, kLineNumbers);
    root.insert(root.begin(), s);
    return s;
}

void read_area(InputStream* inp, void* arg) {
    auto* areas = static_cast<std::vector<CodeArea>*>(arg);
    CodeArea a{};
    const int present = read_code_area(inp, &a);
    if (!present)
        return;
    // The area just read is not in the vector yet, so nothing else would free its strings. The
    // exception ends the parse, and the whole answer becomes an error instead of a shortened list.
    if (areas->size() >= kMaxAreas) {
        loc_free(a.directory);
        loc_free(a.file);
        exception(ERR_BUFFER_OVERFLOW);
    }
    areas->push_back(a);
}

// Reply handler of both commands. With a nonzero error on entry there is no answer to parse and
// the input is left alone; otherwise the entry gets its areas, or the error found in or while
// reading the message.
void validate_cache_entry(Channel* c, void* arg, int error) {
    auto* e = static_cast<LineNumbersCacheEntry*>(arg);
    e->pending = nullptr;
    if (error == 0) {
        // Declared outside the trap: if parsing stops part way, the areas read so far still move
        // into the entry, whose destructor frees their strings.
        std::vector<CodeArea> areas;
        const int trap = trap_run([&] {
            error = read_errno(&c->inp);
            json_read_array(&c->inp, read_area, &areas);
            json_test_char(&c->inp, 0);
            json_test_char(&c->inp, MARKER_EOM);
        });
        if (trap != 0) {
            error = trap;
            // The parse stopped somewhere inside the message, and the rest has to be consumed
            // before the next message can be read from this channel.
            proxy_skip_message(&c->inp);
        }
        // Areas of one answer leave out the file and directory that equal
        // those of the area before: each area here carries its own.
        for (size_t i = 1; i < areas.size(); i++) {
            // Going forwards carries a text over several areas: for a.c, null, null the second
            // area copies a.c and the third copies the second. Each gets its own heap string
            // because the destructor frees them one by one.
            if (areas[i].file == nullptr && areas[i - 1].file != nullptr)
                areas[i].file = loc_strdup(areas[i - 1].file);
            if (areas[i].directory == nullptr && areas[i - 1].directory != nullptr)
                areas[i].directory = loc_strdup(areas[i - 1].directory);
        }
        e->areas = std::move(areas);
    }
    e->error = error != 0 ? get_error_report(error) : nullptr;
    e->error_code = error != 0 ? get_error_code(error) : 0;
    // Comes after error and areas are set, since the waiting transactions read both when they run
    // again.
    cache_notify_later(&e->cache);
    if (e->disposed)
        delete e;
}

// Sends the query of a new entry and waits for its answer.
[[noreturn]] void send_and_wait(LineNumbersCache* s, LineNumbersCacheEntry* e, LINK* bucket, Context* group) {
    // Never returns normally: cache_wait abandons the run, and the next run reaches the entry
    // through lookup.
    if (is_channel_closed(s->channel))
        exception(ERR_CHANNEL_CLOSED);
    // Linked before the wait, so that the repeated run and other transactions with the same
    // question find this entry and do not send the command again.
    list_add_first(&e->link, bucket);
    context_lock(group);
    e->ctx = group;
    Channel* c = s->channel;
    OutputStream* out = &c->out;
    if (e->has_file) {
        e->pending = protocol_send_command(c, kLineNumbers, "mapToMemory", validate_cache_entry, e);
        json_write_string(out, group->id);
        write_stream(out, 0);
        json_write_string(out, e->file.c_str());
        write_stream(out, 0);
        json_write_long(out, e->line);
        write_stream(out, 0);
        json_write_long(out, e->column);
        write_stream(out, 0);
    } else {
        e->pending = protocol_send_command(c, kLineNumbers, "mapToSource", validate_cache_entry, e);
        json_write_string(out, group->id);
        write_stream(out, 0);
        json_write_uint64(out, e->start);
        write_stream(out, 0);
        json_write_uint64(out, e->end);
        write_stream(out, 0);
    }
    write_stream(out, MARKER_EOM);
    cache_output_sent();
    cache_wait(&e->cache);
}

// The entry of the bucket that matches the question; one whose answer is
// still out makes the transaction wait on it.
template <class Match> LineNumbersCacheEntry* lookup(LINK* bucket, Match match) {
    for (LINK* l = bucket->next; l != bucket; l = l->next) {
        LineNumbersCacheEntry* e = entry_of(l);
        if (!match(e))
            continue;
        // Leaves the run, so an entry that is returned has its answer. Pending entries with other
        // keys in the same bucket are passed over first and hold nobody up.
        if (e->pending != nullptr)
            cache_wait(&e->cache);
        return e;
    }
    return nullptr;
}

void deliver(LineNumbersCacheEntry* e, CodeAreaCallBack callback, void* args) {
    // The callback may run a nested query: walk a copy of the records.
    std::vector<CodeArea> areas = e->areas;
    // The records are copies but their texts are still the entry's strings, so a callback must not
    // free them.
    for (CodeArea& a : areas) callback(&a, args);
}

int proxy_reader_line_to_address(Context* ctx, const char* file, int line, int column, CodeAreaCallBack callback,
                                 void* args) {
    // Without a channel (internal work) there is no peer to ask.
    if (cache_channel() == nullptr || ctx == nullptr || file == nullptr)
        return 0;
    return trap_run([&] {
               Context* group = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
               if (group == nullptr)
                   return;
               LINK* bucket = nullptr;
               LineNumbersCache* s = get_line_numbers_cache();
               const uint64_t sum = proxy_ctx_term(group) + proxy_str_sum(file) + static_cast<uint32_t>(line) +
                                    static_cast<uint32_t>(column);
               bucket = &s->buckets[sum % kBuckets];
               // A peer without the service counts as having no areas: the result is 0 and the
               // multiplexer goes on.
               if (!s->service_available)
                   return;
               if (LineNumbersCacheEntry* e = lookup(bucket, [&](LineNumbersCacheEntry* x) {
                       return x->ctx == group && x->has_file && x->line == line && x->column == column &&
                              x->file == file;
                   })) {
                   // A cached failure is raised anew for each query, with the stored code and this
                   // query's text, without asking the peer again.
                   if (e->error != nullptr)
                       str_fmt_exception(e->error_code, "Text position '%s:%d' not found", file, line);
                   deliver(e, callback, args);
                   return;
               }
               // The key has to be complete before send_and_wait, which writes the command from
               // it; later lookups compare the same fields.
               auto* e = new LineNumbersCacheEntry();
               e->has_file = true;
               e->file = file;
               e->line = line;
               e->column = column;
               send_and_wait(s, e, bucket, group);
           }) != 0
               ? -1
               : 0;
}

int proxy_reader_address_to_line(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) {
    if (cache_channel() == nullptr || ctx == nullptr)
        return 0;
    return trap_run([&] {
               Context* group = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
               if (group == nullptr)
                   return;
               LineNumbersCache* s = get_line_numbers_cache();
               // Only the low 32 bits of start count here and end is left out: 0x10 and
               // 0x100000010 share a bucket. The match below compares both addresses in full.
               LINK* bucket = &s->buckets[(proxy_ctx_term(group) + static_cast<uint32_t>(start)) % kBuckets];
               if (!s->service_available)
                   return;
               if (LineNumbersCacheEntry* e = lookup(bucket, [&](LineNumbersCacheEntry* x) {
                       return x->ctx == group && !x->has_file && x->start == start && x->end == end;
                   })) {
                   if (e->error != nullptr)
                       str_fmt_exception(e->error_code, "Text position not found for address %#lx..%#lx",
                                         static_cast<unsigned long>(start), static_cast<unsigned long>(end));
                   deliver(e, callback, args);
                   return;
               }
               auto* e = new LineNumbersCacheEntry();
               e->start = start;
               e->end = end;
               send_and_wait(s, e, bucket, group);
           }) != 0
               ? -1
               : 0;
}

// ---- flushing ----

void flush_cache(Context* group) {
    for (LineNumbersCache* s : root) {
        for (LINK& bucket : s->buckets) {
            for (LINK* l = bucket.next; l != &bucket;) {
                LineNumbersCacheEntry* e = entry_of(l);
                // Step on before disposing, because dispose_entry unlinks the entry and may free
                // it.
                l = l->next;
                if (e->ctx == group)
                    dispose_entry(e);
            }
        }
    }
}

// Entries are keyed by symbols group, so a change reported for any member context has to be mapped
// to its group first.
void flush_group_of(Context* ctx) {
    Context* group = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
    if (group != nullptr)
        flush_cache(group);
}

// A process's creation and exit: a thread's keep the entries.
void event_context_created(Context* ctx, void*) {
    if (context_get_group(ctx, CONTEXT_GROUP_SYMBOLS) == ctx)
        flush_cache(ctx);
}

void event_context_exited(Context* ctx, void*) {
    if (context_get_group(ctx, CONTEXT_GROUP_SYMBOLS) == ctx)
        flush_cache(ctx);
}

void event_context_changed(Context* ctx, void*) { flush_group_of(ctx); }

void event_code_unmapped(Context* ctx, uint64_t, uint64_t, void*) { flush_group_of(ctx); }

void channel_close_listener(Channel* c) {
    for (size_t i = 0; i < root.size();) {
        LineNumbersCache* s = root[i];
        if (s->channel != c) {
            // The index moves only past caches that stay; erasing shifts the next one into place
            // i.
            i++;
            continue;
        }
        s->magic = 0;
        // Ends even when replies are outstanding, because dispose_entry unlinks in either case.
        // Such entries outlive the cache, which is possible because the reply handler uses just
        // the entry and the channel passed to it.
        for (LINK& bucket : s->buckets)
            while (!list_is_empty(&bucket)) dispose_entry(entry_of(bucket.next));
        channel_unlock_with_msg(c, kLineNumbersLock);
        root.erase(root.begin() + static_cast<long>(i));
        delete s;
    }
}

ContextEventListener context_listener = {
    event_context_created, event_context_exited, nullptr, nullptr, event_context_changed, nullptr};
MemoryMapEventListener map_listener = {event_context_changed, event_code_unmapped, event_context_changed,
                                       event_context_changed};

LineNumbersReader line_numbers_reader = {proxy_reader_line_to_address, proxy_reader_address_to_line, 0};

} // namespace

void proxy_reader_ini_line_numbers_lib() {
    // The listeners go in before the reader, so no answer can be cached before the events that
    // drop it are being watched.
    add_context_event_listener(&context_listener, nullptr);
    add_memory_map_event_listener(&map_listener, nullptr);
    add_channel_close_listener(channel_close_listener);
    add_line_numbers_reader(&line_numbers_reader);
}
