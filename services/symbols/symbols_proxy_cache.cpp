// The proxy symbol reader's per-channel caches: the entries, their keys and
// hashes, disposing and freeing them, the handles made from them, and the
// helpers that send a request for one.
#include "services/symbols/symbols_proxy_internal.h"

#include <cerrno>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_proxy_common.h"

namespace symbols_proxy {

Entry::Entry() {
    bucket.entry = this;
    flush.entry = this;
    list_init(&bucket.link);
    list_init(&flush.link);
}

Entry::~Entry() {
    magic = 0;
    cache_dispose(&cache);
    release_error_report(error);
    if (ctx != nullptr)
        context_unlock(ctx);
}

void Entry::set_error(int err) {
    release_error_report(error);
    error = err != 0 ? get_error_report(err) : nullptr;
    error_code = err != 0 ? get_error_code(err) : 0;
}

int Entry::error_errno() const { return error != nullptr ? set_error_report_errno(error) : 0; }

Blocks::~Blocks() {
    for (void* p : list) loc_free(p);
}

FileInfoCache::~FileInfoCache() { release_error_report(file_error); }

Inlined::~Inlined() {
    loc_free(info.func_id);
    loc_free(info.area.directory);
    loc_free(info.area.file);
}

// Never destroyed: caches of channels still open when the agent ends stay
// reachable, and no destructor runs after the event loop has gone.
std::vector<SymbolsCache*>& root = *new std::vector<SymbolsCache*>; // newest first
LINK flush_rc = {&flush_rc, &flush_rc};
LINK flush_mm = {&flush_mm, &flush_mm};
bool symbols_cleanup_posted = false;
bool symbols_cleanup_delayed = false;
FindSymCache* find_next_owner = nullptr;
size_t find_next_pos = 0;
int id2register_error = 0;

namespace {

void delete_entry(void* e) { delete static_cast<Entry*>(e); }

} // namespace

// Symbol handles of the current event may still point at a symbol's entry
// (a listener can flush inside a command): such an entry is marked dead at
// once and freed in an event of its own.
void free_entry(Entry* e) {
    if (e->magic == kSymInfoMagic) {
        e->magic = 0;
        post_event(delete_entry, e);
        return;
    }
    delete e;
}

// Unlinks the entry and frees it unless a reply is still to come; the reply
// handler frees it then.
void dispose_entry(Entry* e) {
    if (!e->disposed) {
        list_remove(&e->bucket.link);
        list_remove(&e->flush.link);
        e->disposed = true;
    }
    if (!e->is_pending())
        free_entry(e);
}

SymInfoCache::~SymInfoCache() {
    release_error_report(error_children);
    while (!list_is_empty(&arrays)) {
        Entry* a = node_entry(arrays.next);
        dispose_entry(a);
    }
}

FindSymCache::~FindSymCache() {
    if (find_next_owner == this) {
        find_next_owner = nullptr;
        find_next_pos = 0;
    }
}

// ---- hashing ----

unsigned bucket_of(uint64_t sum) { return static_cast<unsigned>(sum % kBuckets); }

// ---- the channel's cache ----

// The cache of the running transaction's channel, created on first use;
// null when the transaction has no channel.
SymbolsCache* get_symbols_cache() {
    Channel* c = cache_channel();
    if (c == nullptr)
        return nullptr;
    if (is_channel_closed(c))
        exception(ERR_CHANNEL_CLOSED);
    if (symbols_cleanup_posted) {
        symbols_cleanup_delayed = true;
    } else {
        symbols_cleanup_posted = true;
        symbols_cleanup_post(symbols_cleanup_event, nullptr, kCleanupDelay);
    }
    for (SymbolsCache* s : root)
        if (s->channel == c)
            return s;
    auto* s = new SymbolsCache();
    for (auto& table : s->tables)
        for (LINK& b : table) list_init(&b);
    s->channel = c;
    channel_lock_with_msg(c, kSymbolsLock);
    s->service_available = proxy_peer_offers(c, kSymbols);
    root.insert(root.begin(), s);
    return s;
}

// The tests before a request goes out.
bool can_send(SymbolsCache* s) { return !is_channel_closed(s->channel) && s->service_available; }

void check_can_send(SymbolsCache* s) {
    if (is_channel_closed(s->channel))
        str_exception(ERR_SYM_NOT_FOUND, "Channel is closed");
    if (!s->service_available)
        str_exception(ERR_SYM_NOT_FOUND, "Symbols service not available");
}

// The transaction's channel for the requests about one symbol.
Channel* symbol_channel() {
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        exception(ERR_SYM_NOT_FOUND);
    return c;
}

void insert_entry(Entry* e, uint32_t magic, LINK* bucket, LINK* flush, Context* ctx) {
    e->magic = magic;
    list_add_first(&e->bucket.link, bucket);
    if (flush != nullptr)
        list_add_last(&e->flush.link, flush);
    if (ctx != nullptr) {
        context_lock(ctx);
        e->ctx = ctx;
    }
}

// ---- requests ----

void arg_string(Channel* c, const char* s) {
    if (s != nullptr)
        json_write_string(&c->out, s);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
}

void arg_u64(Channel* c, uint64_t n) {
    json_write_uint64(&c->out, n);
    write_stream(&c->out, 0);
}

// Ends the command and waits for its reply.
[[noreturn]] void send_and_wait(Channel* c, DataCache* cache) {
    write_stream(&c->out, MARKER_EOM);
    cache_output_sent();
    cache_wait(cache);
}

// ---- the IP of a query ----

// The frame (changed for the top frame and callers) and the IP.
uint64_t get_symbol_ip(Context* ctx, int* frame, uint64_t addr) {
    if (*frame == STACK_NO_FRAME)
        return addr;
    if (*frame == STACK_TOP_FRAME || *frame == 0) {
        if (!ctx->stopped)
            exception(ERR_IS_RUNNING);
        if (ctx->exited)
            exception(ERR_ALREADY_EXITED);
        *frame = get_top_frame(ctx);
        uint64_t pc = 0;
        if (get_PC(ctx, &pc) < 0)
            exception(errno);
        return pc;
    }
    StackFrame* info = nullptr;
    if (get_frame_info(ctx, *frame, &info) < 0)
        exception(errno);
    uint64_t pc = 0;
    if (read_reg_value(info, get_PC_definition(ctx), &pc) < 0)
        exception(errno);
    *frame = info->frame;
    return pc > 0 ? pc - 1 : 0;
}

const char* ctx_or_frame_id(Context* ctx, int frame) {
    return frame == STACK_NO_FRAME ? ctx->id : frame2id(ctx, frame);
}

// ---- symbols ----

namespace {

Symbol* make_symbol(SymInfoCache* e) {
    auto* sym = static_cast<ProxySymbol*>(tmp_alloc_zero(sizeof(ProxySymbol)));
    sym->head.reader = &proxy_reader_symbol_reader;
    sym->head.magic = kSymbolMagic;
    sym->entry = e;
    return &sym->head;
}

void move_to_flush_list(SymInfoCache* e) {
    list_remove(&e->flush.link);
    list_add_last(&e->flush.link, e->update_policy == UPDATE_ON_EXE_STATE_CHANGES ? &flush_rc : &flush_mm);
}

} // namespace

Symbol* id2symbol_or_raise(SymbolsCache* s, const char* id) {
    LINK* bucket = &s->tables[TABLE_SYM_INFO][bucket_of(proxy_str_sum(id))];
    for (LINK* l = bucket->next; l != bucket; l = l->next) {
        auto* e = static_cast<SymInfoCache*>(node_entry(l));
        if (e->id == id) {
            move_to_flush_list(e);
            return make_symbol(e);
        }
    }
    auto* e = new SymInfoCache();
    e->id = id;
    insert_entry(e, kSymInfoMagic, bucket, &flush_mm, nullptr);
    return make_symbol(e);
}

Symbol* id2symbol_here(const char* id) {
    SymbolsCache* s = get_symbols_cache();
    if (s == nullptr)
        exception(ERR_SYM_NOT_FOUND);
    return id2symbol_or_raise(s, id);
}

SymInfoCache* entry_of(Symbol* sym) {
    auto* e = sym != nullptr ? reinterpret_cast<ProxySymbol*>(sym)->entry : nullptr;
    if (e == nullptr || e->magic != kSymInfoMagic)
        exception(ERR_INV_CONTEXT);
    return e;
}

} // namespace symbols_proxy
