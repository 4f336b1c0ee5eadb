// The proxy symbol reader's slots: each looks its question up in the
// channel's cache, answers from a complete entry, waits on a pending one, or
// sends the Symbols command for a new one and waits.
#include "services/symbols/symbols_proxy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_mux.h"
#include "services/symbols/symbols_proxy_common.h"
#include "services/symbols/symbols_proxy_internal.h"

namespace symbols_proxy {

namespace {

// The first entry of the bucket whose key matches and that fits the query
// once complete; an entry whose reply is still out makes the transaction
// wait on it (for kinds with a range the key is only the context, so any
// outstanding request of that context waits). Null when none matches.
template <class E, class Key, class Fits> E* bucket_lookup(LINK* bucket, Key key, Fits fits) {
    // The bucket is a ring headed by its own link, so the walk ends on coming back to the head and
    // an empty bucket gives null at once.
    for (LINK* l = bucket->next; l != bucket; l = l->next) {
        auto* e = static_cast<E*>(node_entry(l));
        if (!key(e))
            continue;
        // This test has to come before the fit test: ranges such as code_addr and code_size are
        // filled by the reply, so judging a pending entry by them would miss it and send the same
        // question twice.
        if (e->pending != nullptr)
            cache_wait(&e->cache);
        // A completed entry with the right key may still cover another range. The walk then goes
        // on, so one context can have several entries in a bucket, for example one per code range
        // asked about.
        if (fits(e))
            return e;
    }
    return nullptr;
}

// For kinds whose key already holds the whole question, a match needs no further test once the
// entry is complete.
template <class E, class Key> E* bucket_lookup(LINK* bucket, Key key) {
    return bucket_lookup<E>(bucket, key, [](E*) { return true; });
}

// Sends a question about an address of a context (its ID and the address)
// for a new entry and waits for the answer.
[[noreturn]] void ask_about_address(SymbolsCache* s, Entry* e, const char* command, ReplyHandlerCB handler,
                                    Context* ctx, uint64_t addr) {
    Channel* c = s->channel;
    // The entry is both the handler's argument and the place where the answer lands, so it must
    // outlive the request. The arguments follow the command header in the order of the protocol:
    // the ID, then the address.
    e->pending = protocol_send_command(c, kSymbols, command, handler, e);
    arg_string(c, ctx->id);
    arg_u64(c, addr);
    send_and_wait(c, &e->cache);
}

// The symbol's entry with its getContext answer (mode 1: for the size,
// 2: for the length and lower bound, 3: anything else).
SymInfoCache* get_sym_info_cache(Symbol* sym, int mode) {
    SymInfoCache* e = entry_of(sym);
    // Errors are tested after the pending check, because a request still out has no verdict yet. A
    // failed entry keeps raising its stored error instead of asking again.
    if (e->pending != nullptr)
        cache_wait(&e->cache);
    if (e->error != nullptr)
        exception(e->error_errno());
    if (e->context_done) {
        // A stale entry still serves mode 3, and also modes 1 and 2 when its type class is none of
        // the three named here. For example, the size of a stale array is asked for again, while
        // its name is taken from the old answer.
        if (!e->stale || mode == 3 ||
            (e->type_class != TYPE_CLASS_UNKNOWN && e->type_class != TYPE_CLASS_ARRAY &&
             e->type_class != TYPE_CLASS_COMPOSITE))
            return e;
        // A renewed answer is accepted from a stopped context alone; otherwise the stale entry is
        // left as it is and the caller gets the error.
        if (e->ctx == nullptr || !e->ctx->stopped)
            exception(ERR_IS_RUNNING);
        // The old answer is wiped before the new request, so that a reply lacking a field cannot
        // leave the previous value behind. The context lock is given up here and the pointer
        // nulled with it, so it is not released twice. The ID stays, since it is the argument of
        // the next command.
        e->stale = false;
        e->context_done = false;
        e->has_size = e->has_length = e->has_lower_bound = false;
        context_unlock(e->ctx);
        e->ctx = nullptr;
        e->type_id.clear();
        e->base_type_id.clear();
        e->index_type_id.clear();
        e->container_id.clear();
        e->name.clear();
    }
    // Both a new entry and one just wiped arrive here. The caller leaves through the wait and
    // finds the completed entry when it repeats its query.
    Channel* c = symbol_channel();
    e->pending = protocol_send_command(c, kSymbols, "getContext", validate_context, e);
    arg_string(c, e->id.c_str());
    send_and_wait(c, &e->cache);
}

// ---- finds ----

enum class FindKind { Name, Scope, Addr, List };

// The return after the switch covers a value outside the enumerators and gives the same command as
// List.
const char* find_command(FindKind kind) {
    switch (kind) {
    case FindKind::Name:
        return "findByName";
    case FindKind::Scope:
        return "findInScope";
    case FindKind::Addr:
        return "findByAddr";
    case FindKind::List:
        return "list";
    }
    return "list";
}

// A query on the stack of the caller. Its strings are borrowed: scope_id points into the scope
// symbol's own entry, which has to stay alive until the command is written. Fields a kind does not
// use are zero or null.
struct FindQuery {
    FindKind kind;
    Context* ctx;
    int frame;
    uint64_t ip;
    uint64_t addr;
    const char* name;
    const char* scope_id; // null: no scope
};

// The complete entry of a find, or none after sending it (raises).
// The entry of a find, sent for when not cached. When `quiet`, a find that
// cannot be sent answers null instead of raising: the name lookups of every
// expression ask this reader first, and most agents have no client that
// serves symbols.
FindSymCache* find_entry(SymbolsCache* s, FindQuery& q, bool quiet = false) {
    int table = TABLE_FIND_NAME;
    // The sum merely picks a bucket, so it may be coarse. Addresses 0x10 and 0x100000010 both add
    // 16 here, and the full comparison in the lookup keeps them apart.
    uint64_t sum = proxy_ctx_term(q.ctx) + static_cast<uint32_t>(q.ip);
    switch (q.kind) {
    case FindKind::Name:
        sum += proxy_str_sum(q.name);
        break;
    case FindKind::Scope:
        table = TABLE_FIND_SCOPE;
        // The scope is left out of the sum: the same name sought in two scopes lands in one
        // bucket, and the comparison of scope IDs tells the entries apart.
        sum += proxy_str_sum(q.name);
        break;
    case FindKind::Addr:
        table = TABLE_FIND_ADDR;
        break;
    case FindKind::List:
        table = TABLE_LIST;
        break;
    }
    LINK* bucket = &s->tables[table][bucket_of(sum)];
    FindSymCache* hit = bucket_lookup<FindSymCache>(bucket, [&](FindSymCache* e) {
        // Frame and address are part of the identity: the same name can mean different symbols at
        // different places in the code.
        if (e->ctx != q.ctx || e->frame != q.frame || e->ip != q.ip)
            return false;
        if (q.kind == FindKind::Addr && e->addr != q.addr)
            return false;
        // The name is null for the other kinds, so it may be compared for these two only.
        if ((q.kind == FindKind::Name || q.kind == FindKind::Scope) && e->name != q.name)
            return false;
        if (q.kind == FindKind::Scope) {
            // Having no scope is a question of its own, so it must not match an entry made for
            // some scope ID.
            if (e->has_scope != (q.scope_id != nullptr))
                return false;
            if (q.scope_id != nullptr && e->scope_id != q.scope_id)
                return false;
        }
        return true;
    });
    // The hit may hold an error or an empty result; telling these apart is left to the callers.
    if (hit != nullptr)
        return hit;
    // This comes after the lookup, so answers already in the cache are still given when nothing
    // can be sent.
    if (quiet && !can_send(s))
        return nullptr;
    // Checked before the entry is created, so a raise here leaves no entry behind that would wait
    // for a reply to a command that was not sent.
    check_can_send(s);
    auto* e = new FindSymCache();
    e->frame = q.frame;
    e->ip = q.ip;
    e->addr = q.addr;
    if (q.name != nullptr)
        e->name = q.name;
    if (q.scope_id != nullptr) {
        e->has_scope = true;
        e->scope_id = q.scope_id;
    }
    // With a nonzero instruction address the answer depends on where execution stands, so it is
    // tied to execution state changes. The policy also picks the flush list below: nonzero goes to
    // flush_rc, zero to flush_mm.
    if (q.kind == FindKind::Addr && q.ip != 0)
        e->update_policy = UPDATE_ON_EXE_STATE_CHANGES;
    insert_entry(e, kFindMagic, bucket, e->update_policy ? &flush_rc : &flush_mm, q.ctx);
    Channel* c = s->channel;
    e->pending = protocol_send_command(c, kSymbols, find_command(q.kind), validate_find, e);
    arg_string(c, ctx_or_frame_id(q.ctx, q.frame));
    // The order of the arguments is fixed by each command. An address find does not send q.ip:
    // there it serves just the cache key and the policy, and the frame is conveyed by the ID sent
    // first.
    switch (q.kind) {
    case FindKind::Name:
        arg_u64(c, q.ip);
        arg_string(c, q.name);
        break;
    case FindKind::Scope:
        arg_u64(c, q.ip);
        arg_string(c, q.scope_id);
        arg_string(c, q.name);
        break;
    case FindKind::Addr:
        arg_u64(c, q.addr);
        break;
    case FindKind::List:
        break;
    }
    send_and_wait(c, &e->cache);
}

// The first result of a complete find; the others wait for find_next.
Symbol* first_result(SymbolsCache* s, FindSymCache* e, const char* name) {
    // With a name, the stored error code is kept but the text names the symbol, cut to 255
    // characters by the buffer. Without one, the stored error is raised unchanged.
    if (e->error != nullptr) {
        if (name == nullptr)
            exception(e->error_errno());
        char msg[256];
        std::snprintf(msg, sizeof(msg), "Symbol '%s' not found", name);
        str_exception(e->error_code, msg);
    }
    if (e->ids.empty())
        exception(ERR_SYM_NOT_FOUND);
    // The symbol is resolved before the shared position moves, so a raise here leaves an earlier
    // iteration intact.
    Symbol* sym = id2symbol_or_raise(s, e->ids[0].c_str());
    find_next_owner = e;
    // Index 0 has just been handed out. With three IDs, two calls of find_next_symbol give indexes
    // 1 and 2, and the next one fails because 3 >= 3. There is one position for all finds, so a
    // later successful find replaces it.
    find_next_pos = 1;
    return sym;
}

// Shared by the lookups by name and in a scope. The result is stored through res only on success;
// on failure the caller's variable is untouched and errno holds the reason.
int find_by_name(FindKind kind, Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name, Symbol** res) {
    if (cache_channel() == nullptr || name == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    Symbol* sym = nullptr;
    // A plain absence is noted in a flag and reported after the trap, without raising. It covers
    // both a find that could not be sent and a complete answer with no IDs; an entry with an error
    // goes to first_result, which raises.
    bool absent = false;
    if (trap_run([&] {
            FindQuery q{kind, ctx, frame, ip, 0, name, nullptr};
            if (scope != nullptr)
                q.scope_id = entry_of(scope)->id.c_str();
            // The frame is passed by address and can be changed by this call, so it must run
            // before the find: frame and address both belong to the cache key.
            q.ip = get_symbol_ip(ctx, &q.frame, ip);
            SymbolsCache* s = get_symbols_cache();
            FindSymCache* e = find_entry(s, q, true);
            if (e == nullptr || (e->error == nullptr && e->ids.empty()))
                absent = true;
            else
                sym = first_result(s, e, name);
        }) != 0)
        return -1;
    if (absent) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *res = sym;
    return 0;
}

int proxy_reader_find_symbol_by_name(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym) {
    return find_by_name(FindKind::Name, ctx, frame, ip, nullptr, name, sym);
}

int proxy_reader_find_symbol_in_scope(Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name,
                                      Symbol** sym) {
    return find_by_name(FindKind::Scope, ctx, frame, ip, scope, name, sym);
}

int proxy_reader_find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** res) {
    if (cache_channel() == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    Symbol* sym = nullptr;
    if (trap_run([&] {
            FindQuery q{FindKind::Addr, ctx, frame, 0, addr, nullptr, nullptr};
            // Unlike the name lookups, this find is not quiet: if the command cannot be sent, the
            // caller gets that error and not a plain "not found".
            q.ip = get_symbol_ip(ctx, &q.frame, addr);
            SymbolsCache* s = get_symbols_cache();
            sym = first_result(s, find_entry(s, q), nullptr);
        }) != 0)
        return -1;
    *res = sym;
    return 0;
}

int proxy_reader_find_next_symbol(Symbol** res) {
    FindSymCache* e = find_next_owner;
    // Either there is no find to continue, or its results are used up.
    if (e == nullptr || find_next_pos >= e->ids.size()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    Symbol* sym = nullptr;
    if (trap_run([&] { sym = id2symbol_here(e->ids[find_next_pos].c_str()); }) != 0)
        return -1;
    // Advanced only after success, so a call that failed can be repeated and yields the same
    // symbol.
    find_next_pos++;
    *res = sym;
    return 0;
}

int proxy_reader_enumerate_symbols(Context* ctx, int frame, SymbolCallBack callback, void* args) {
    if (cache_channel() == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    return trap_run([&] {
               FindQuery q{FindKind::List, ctx, frame, 0, 0, nullptr, nullptr};
               q.ip = get_symbol_ip(ctx, &q.frame, 0);
               SymbolsCache* s = get_symbols_cache();
               FindSymCache* e = find_entry(s, q);
               if (e->error != nullptr)
                   exception(e->error_errno());
               // The loop runs over a copy, so it does not depend on the entry staying unchanged
               // while the callback runs. If resolving an ID raises midway, the enumeration fails
               // although callbacks for the earlier symbols have already been made.
               std::vector<std::string> ids = e->ids;
               for (const std::string& id : ids) callback(args, id2symbol_or_raise(s, id.c_str()));
           }) != 0
               ? -1
               : 0;
}

// ---- symbol properties ----

const char* proxy_reader_symbol2id(const Symbol* sym) {
    // The magic is checked because the handle alone does not prove that its entry is a symbol
    // entry. A mismatch gives null instead of raising, so no trap is needed. The string returned
    // belongs to the entry.
    auto* e = sym != nullptr ? reinterpret_cast<const ProxySymbol*>(sym)->entry : nullptr;
    if (e == nullptr || e->magic != kSymInfoMagic)
        return nullptr;
    return e->id.c_str();
}

int proxy_reader_id2symbol(const char* id, Symbol** res) {
    Symbol* sym = nullptr;
    if (trap_run([&] { sym = id2symbol_here(id); }) != 0)
        return -1;
    *res = sym;
    return 0;
}

// Runs a property query under a trap: 0, or -1 with errno.
template <class Body> int property(Body&& body) { return trap_run(body) != 0 ? -1 : 0; }

// Mode 3 accepts a stale entry, so a running context does not block this query once the symbol has
// been read.
int proxy_reader_get_symbol_class(Symbol* sym, int* out) {
    return property([&] { *out = get_sym_info_cache(sym, 3)->sym_class; });
}

int proxy_reader_get_symbol_type(Symbol* sym, Symbol** type) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 3);
        // No type ID is a valid answer and gives a null type with success. A symbol that is its
        // own type returns the same handle, without a lookup by ID.
        if (!e->type_id.set)
            *type = nullptr;
        else if (e->type_id.s == e->id)
            *type = sym;
        else
            *type = id2symbol_here(e->type_id.s.c_str());
    });
}

int proxy_reader_get_symbol_type_class(Symbol* sym, int* out) {
    return property([&] { *out = get_sym_info_cache(sym, 3)->type_class; });
}

int proxy_reader_get_symbol_update_policy(Symbol* sym, char** id, int* policy) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 3);
        // The policy is meaningful only together with the context it refers to, so a symbol
        // without one is an error here. The ID handed out is the context's own buffer.
        if (e->ctx == nullptr)
            exception(ERR_INV_CONTEXT);
        *id = e->ctx->id;
        *policy = e->update_policy;
    });
}

int proxy_reader_get_symbol_name(Symbol* sym, const char** name) {
    // The text belongs to the entry. A later size or length query on a stale entry clears the
    // name, so a caller that needs it longer should copy it.
    return property([&] { *name = get_sym_info_cache(sym, 3)->name.c(); });
}

int proxy_reader_get_symbol_size(Symbol* sym, uint64_t* size) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 1);
        // The flag separates "size not given" from a real size of 0.
        if (!e->has_size)
            str_exception(ERR_OTHER, "Debug info not available");
        *size = e->size;
    });
}

// Common body of the three getters below; the member pointer picks which stored ID is followed. It
// raises on failure, so it has to be called within property().
void related(Symbol* sym, const OptStr SymInfoCache::*field, Symbol** out) {
    SymInfoCache* e = get_sym_info_cache(sym, 3);
    const OptStr& id = e->*field;
    if (id.set)
        *out = id2symbol_here(id.s.c_str());
}

int proxy_reader_get_symbol_base_type(Symbol* sym, Symbol** out) {
    return property([&] { related(sym, &SymInfoCache::base_type_id, out); });
}

int proxy_reader_get_symbol_index_type(Symbol* sym, Symbol** out) {
    return property([&] { related(sym, &SymInfoCache::index_type_id, out); });
}

int proxy_reader_get_symbol_container(Symbol* sym, Symbol** out) {
    return property([&] { related(sym, &SymInfoCache::container_id, out); });
}

int proxy_reader_get_symbol_length(Symbol* sym, uint64_t* out) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 2);
        // Length and lower bound use mode 2, so a stale array is asked for again before its bounds
        // are trusted. A missing value is an error, not 0.
        if (!e->has_length)
            exception(ERR_INV_CONTEXT);
        *out = e->length;
    });
}

int proxy_reader_get_symbol_lower_bound(Symbol* sym, int64_t* out) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 2);
        // Zero is an ordinary lower bound and the value is signed, so absence can be told by the
        // flag alone.
        if (!e->has_lower_bound)
            exception(ERR_INV_CONTEXT);
        *out = e->lower_bound;
    });
}

int proxy_reader_get_symbol_children(Symbol* sym, Symbol*** children, int* count) {
    *children = nullptr;
    *count = 0;
    return property([&] {
        // Children come in two steps: the getContext answer first, then a getChildren request with
        // its own pending and error fields. Both wait on the same cache, and the query is repeated
        // from the start after each wait.
        SymInfoCache* e = get_sym_info_cache(sym, 3);
        if (e->pending_children != nullptr)
            cache_wait(&e->cache);
        if (e->error_children != nullptr)
            exception(set_error_report_errno(e->error_children));
        // A separate flag is needed because an empty list is a valid answer; testing the list
        // itself would ask again on each call for a symbol without children.
        if (!e->children_done) {
            Channel* c = symbol_channel();
            e->pending_children = protocol_send_command(c, kSymbols, "getChildren", validate_children, e);
            arg_string(c, e->id.c_str());
            send_and_wait(c, &e->cache);
        }
        if (e->children.empty())
            return;
        // The IDs are copied so that resolving them does not depend on the entry's list. The array
        // is temporary memory that the caller must not free or keep, and the outputs are set only
        // when all handles are resolved.
        std::vector<std::string> ids = e->children;
        auto** list = static_cast<Symbol**>(tmp_alloc(sizeof(Symbol*) * ids.size()));
        for (size_t i = 0; i < ids.size(); i++) list[i] = id2symbol_here(ids[i].c_str());
        *children = list;
        *count = static_cast<int>(ids.size());
    });
}

int proxy_reader_get_symbol_flags(Symbol* sym, uint32_t* flags) {
    return property([&] { *flags = get_sym_info_cache(sym, 3)->flags; });
}

int proxy_reader_get_symbol_props(Symbol* sym, SymbolProperties* props) {
    *props = SymbolProperties{};
    return property([&] { *props = get_sym_info_cache(sym, 3)->props; });
}

int proxy_reader_get_symbol_frame(Symbol* sym, Context** ctx, int* frame) {
    return property([&] {
        // The context pointer is the one the entry holds; no extra lock is taken for the caller.
        SymInfoCache* e = get_sym_info_cache(sym, 3);
        *ctx = e->ctx;
        *frame = e->frame;
    });
}

int proxy_reader_get_array_symbol(Symbol* sym, uint64_t length, Symbol** out) {
    return property([&] {
        // The entry is taken directly, without waiting for getContext: the command below needs
        // nothing but the symbol's ID.
        SymInfoCache* e = entry_of(sym);
        for (LINK* l = e->arrays.next; l != &e->arrays; l = l->next) {
            auto* a = static_cast<ArrayTypeCache*>(node_entry(l));
            // One list entry per length: asking for 10 and then 20 makes two entries, and a second
            // request for 10 uses the first again.
            if (a->length != length)
                continue;
            if (a->pending != nullptr)
                cache_wait(&a->cache);
            if (a->error != nullptr)
                exception(a->error_errno());
            // A reply that came without error but names no type is reported as not found.
            if (!a->has_type || a->type_id.empty())
                exception(ERR_SYM_NOT_FOUND);
            *out = id2symbol_here(a->type_id.c_str());
            return;
        }
        Channel* c = symbol_channel();
        // This entry hangs on the list of its element symbol and not in a hash table, so its magic
        // and link are set here instead of by insert_entry.
        auto* a = new ArrayTypeCache();
        a->magic = kArrayTypeMagic;
        a->length = length;
        list_add_last(&a->bucket.link, &e->arrays);
        a->pending = protocol_send_command(c, kSymbols, "getArrayType", validate_array_type_id, a);
        arg_string(c, e->id.c_str());
        arg_u64(c, length);
        send_and_wait(c, &a->cache);
    });
}

// ---- location information ----

// The PC of the symbol's frame, 0 when it is bound to none.
uint64_t symbol_frame_ip(SymInfoCache* e) {
    // Zero also stands for "no frame" in the location lookup, where it still fits entries that are
    // not limited to a code range. Failures are raised, so the caller must be inside a trap.
    if (e->frame == STACK_NO_FRAME || e->ctx == nullptr)
        return 0;
    StackFrame* info = nullptr;
    if (get_frame_info(e->ctx, e->frame, &info) < 0)
        exception(errno);
    uint64_t pc = 0;
    if (read_reg_value(info, get_PC_definition(e->ctx), &pc) < 0)
        exception(errno);
    return pc;
}

int proxy_reader_get_location_info(Symbol* sym, LocationInfo** out) {
    if (cache_channel() == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    return property([&] {
        SymInfoCache* se = get_sym_info_cache(sym, 3);
        // Computed before the lookup, since a location may hold for part of the code only and the
        // right entry cannot be chosen without it.
        const uint64_t ip = symbol_frame_ip(se);
        SymbolsCache* s = get_symbols_cache();
        LINK* bucket = &s->tables[TABLE_LOCATION][bucket_of(proxy_str_sum(se->id.c_str()))];
        LocInfoCache* hit = bucket_lookup<LocInfoCache>(
            bucket, [&](LocInfoCache* e) { return e->ctx == se->ctx && e->id == se->id; },
            [&](LocInfoCache* e) {
                // A code_size of 0 means the location is not limited to a range. Otherwise, with
                // code_addr 0x1000 and code_size 0x20, address 0x101f fits (0x1f < 0x20) and
                // 0x1020 does not. Comparing the difference avoids an overflow of code_addr +
                // code_size near the top of the address space.
                return e->info.code_size == 0 ||
                       (ip >= e->info.code_addr && ip - e->info.code_addr < e->info.code_size);
            });
        if (hit != nullptr) {
            // On success the result points into the cached entry, so it lasts no longer than the
            // entry does.
            if (hit->error != nullptr)
                exception(hit->error_errno());
            *out = &hit->info;
            return;
        }
        check_can_send(s);
        auto* e = new LocInfoCache();
        e->id = se->id;
        // The address is kept on the entry but not sent; the command takes just the symbol ID.
        e->ip = ip;
        insert_entry(e, kLocInfoMagic, bucket, &flush_mm, se->ctx);
        Channel* c = s->channel;
        e->pending = protocol_send_command(c, kSymbols, "getLocationInfo", validate_location_info, e);
        arg_string(c, se->id.c_str());
        send_and_wait(c, &e->cache);
    });
}

int proxy_reader_get_funccall_info(Symbol*, Symbol**, unsigned, FunctionCallInfo**) {
    // Fails at once, without a request or a wait.
    set_errno(ERR_OTHER, "get_funccall_info() is not supported yet by VYR server");
    return -1;
}

// ---- stack-tracing information ----

bool in_range(uint64_t a, uint64_t start, uint64_t size) {
    // For start 0x1000 and size 0x100, 0x10ff is inside and 0x1100 is not; a size of 0 matches
    // nothing. The second test covers a range whose end wraps: 0xfffffffffffff000 plus 0x2000
    // gives 0x1000, below the start, so every address from the start upward counts as inside.
    return start <= a && (a - start < size || start + size < start);
}

int proxy_reader_get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** out) {
    *out = nullptr;
    if (cache_channel() == nullptr || ctx == nullptr)
        return 0;
    return property([&] {
        SymbolsCache* s = get_symbols_cache();
        LINK* bucket = &s->tables[TABLE_FRAME][bucket_of(proxy_ctx_term(ctx))];
        // The loop repeats only after an entry for a refused command is removed. First
        // findFrameProps is tried; if refused, the next pass sends findFrameInfo; if that is
        // refused too, both flags are set and the answer is null with success.
        for (;;) {
            FrameInfoCache* hit = bucket_lookup<FrameInfoCache>(
                bucket, [&](FrameInfoCache* e) { return e->ctx == ctx; },
                [&](FrameInfoCache* e) { return in_range(addr, e->info.addr, e->info.size); });
            if (hit == nullptr)
                break;
            // A peer that does not know the command: the other form, or none.
            if (hit->error_code == ERR_INV_COMMAND) {
                // The entry's own form decides which flag to set, because the channel's flag may
                // have changed since the request went out.
                if (hit->props_form)
                    s->use_frame_info = true;
                else
                    s->no_frame_info = true;
                // Without this the next pass would find the same refused entry again and the loop
                // would not end.
                dispose_entry(hit);
                continue;
            }
            if (hit->error != nullptr)
                exception(hit->error_errno());
            // A complete reply without a frame pointer rule leaves the output null, which is
            // success: nothing is known for this address.
            if (hit->info.fp != nullptr)
                *out = &hit->info;
            return;
        }
        if (!s->service_available)
            return;
        if (s->use_frame_info && s->no_frame_info)
            return;
        check_can_send(s);
        auto* e = new FrameInfoCache();
        e->addr = addr;
        // The form is recorded so that a refusal can be matched to the command that was actually
        // sent.
        e->props_form = !s->use_frame_info;
        insert_entry(e, kFrameInfoMagic, bucket, &flush_mm, ctx);
        ask_about_address(s, e, e->props_form ? "findFrameProps" : "findFrameInfo", validate_frame, ctx, addr);
    });
}

// ---- symbol file and address information ----

// The file information entry, or null with errno 0 when the peer has none to give.
FileInfoCache* get_file_info_cache(Context* ctx, uint64_t addr) {
    // The result is just a pointer, so errno is what tells "none" from "failed": callers read it
    // after a null. That is also why the value of trap_run below is not used.
    errno = 0;
    if (cache_channel() == nullptr || ctx == nullptr)
        return nullptr;
    FileInfoCache* res = nullptr;
    trap_run([&] {
        SymbolsCache* s = get_symbols_cache();
        LINK* bucket = &s->tables[TABLE_FILE][bucket_of(proxy_ctx_term(ctx))];
        FileInfoCache* hit = bucket_lookup<FileInfoCache>(
            bucket, [&](FileInfoCache* e) { return e->ctx == ctx; },
            [&](FileInfoCache* e) {
                // The address asked about matches even if the returned range does not cover it.
                // With a reply of size 0 for 0x5000, a repeated query for 0x5000 is a hit instead
                // of a new request, while 0x5001 is asked separately.
                return addr == e->addr || (addr >= e->info.addr && addr - e->info.addr < e->info.size);
            });
        if (hit != nullptr) {
            if (hit->error != nullptr)
                exception(hit->error_errno());
            // The lookup may have left a value in errno, which callers would take for a failure.
            errno = 0;
            res = hit;
            return;
        }
        if (!s->service_available) {
            errno = 0;
            return;
        }
        check_can_send(s);
        auto* e = new FileInfoCache();
        e->addr = addr;
        insert_entry(e, kFileInfoMagic, bucket, &flush_mm, ctx);
        ask_about_address(s, e, "getSymFileInfo", validate_file, ctx, addr);
    });
    return res;
}

int proxy_reader_get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** out) {
    *out = nullptr;
    FileInfoCache* e = get_file_info_cache(ctx, addr);
    if (e != nullptr) {
        // A problem with the symbol file is part of the answer, not a failed query: it is turned
        // into an error number, stored in the info and also left in errno.
        e->info.file_error = e->file_error != nullptr ? set_error_report_errno(e->file_error) : 0;
        errno = e->info.file_error;
        *out = &e->info;
        // With a file name the call succeeds even when errno holds a file error. Without one,
        // errno decides: a file error gives -1, though the output is set, and no error gives 0.
        if (e->file_name.set)
            return 0;
    }
    return errno != 0 ? -1 : 0;
}

int reader_is_valid(Context* ctx, uint64_t addr) {
    // A failure or a wait also yields 0 here; errno, left as the lookup set it, tells them from a
    // plain "no".
    FileInfoCache* e = get_file_info_cache(ctx, addr);
    return e != nullptr && e->file_name.set ? 1 : 0;
}

// The address information entry; null (success) when the peer has none.
int get_address_info(Context* ctx, uint64_t addr, AddressInfoCache** out) {
    *out = nullptr;
    if (cache_channel() == nullptr || ctx == nullptr)
        return 0;
    return property([&] {
        SymbolsCache* s = get_symbols_cache();
        // Tested before the lookup, so without the service even cached entries are not consulted.
        if (!s->service_available)
            return;
        LINK* bucket = &s->tables[TABLE_ADDRESS][bucket_of(proxy_ctx_term(ctx))];
        AddressInfoCache* hit = bucket_lookup<AddressInfoCache>(
            bucket, [&](AddressInfoCache* e) { return e->ctx == ctx; },
            [&](AddressInfoCache* e) { return in_range(addr, e->range_addr, e->range_size); });
        if (hit != nullptr) {
            if (hit->error != nullptr)
                exception(hit->error_errno());
            *out = hit;
            return;
        }
        check_can_send(s);
        auto* e = new AddressInfoCache();
        e->addr = addr;
        insert_entry(e, kAddressInfoMagic, bucket, &flush_mm, ctx);
        ask_about_address(s, e, "getAddressInfo", validate_address_info, ctx, addr);
    });
}

uint64_t proxy_reader_is_plt_section(Context* ctx, uint64_t addr) {
    AddressInfoCache* e = nullptr;
    const int rc = get_address_info(ctx, addr, &e);
    // Zero is returned both for "not in such a section" and for a failure, so errno is saved and
    // cleared, and put back only for a cache miss. Other errors are dropped on purpose and look
    // like a plain 0.
    const int err = errno;
    errno = 0;
    // A wait must stay visible to the multiplexer.
    if (rc < 0 && get_error_code(err) == ERR_CACHE_MISS)
        errno = err;
    return rc == 0 && e != nullptr ? e->plt : 0;
}

int proxy_reader_get_context_isa(Context* ctx, uint64_t addr, const char** isa, uint64_t* range_addr,
                                 uint64_t* range_size) {
    *isa = nullptr;
    *range_addr = 0;
    *range_size = 0;
    // The outputs were cleared first, so when the peer has nothing to tell the caller gets a null
    // name and an empty range with success. A failure or a wait gives -1.
    AddressInfoCache* e = nullptr;
    if (get_address_info(ctx, addr, &e) < 0)
        return -1;
    if (e != nullptr) {
        *isa = e->isa.c();
        *range_addr = e->range_addr;
        *range_size = e->range_size;
    }
    return 0;
}

} // namespace

// The slots are filled by position and must follow the field order of SymbolReader. Several
// neighbours share a signature, such as base type, index type and container, so swapping them
// would still compile and answer the wrong question.
SymbolReader proxy_reader_symbol_reader = {
    proxy_reader_find_symbol_by_name,
    proxy_reader_find_symbol_in_scope,
    proxy_reader_find_symbol_by_addr,
    proxy_reader_find_next_symbol,
    proxy_reader_enumerate_symbols,
    proxy_reader_symbol2id,
    proxy_reader_id2symbol,
    proxy_reader_get_symbol_class,
    proxy_reader_get_symbol_type,
    proxy_reader_get_symbol_type_class,
    proxy_reader_get_symbol_update_policy,
    proxy_reader_get_symbol_name,
    proxy_reader_get_symbol_size,
    proxy_reader_get_symbol_base_type,
    proxy_reader_get_symbol_index_type,
    proxy_reader_get_symbol_container,
    proxy_reader_get_symbol_length,
    proxy_reader_get_symbol_lower_bound,
    proxy_reader_get_symbol_children,
    proxy_reader_get_symbol_flags,
    proxy_reader_get_symbol_props,
    proxy_reader_get_symbol_frame,
    proxy_reader_get_array_symbol,
    proxy_reader_is_plt_section,
    proxy_reader_get_location_info,
    proxy_reader_get_funccall_info,
    proxy_reader_get_stack_tracing_info,
    proxy_reader_get_symbol_file_info,
    proxy_reader_get_context_isa,
    reader_is_valid,
    0,
};

} // namespace symbols_proxy

void proxy_reader_ini_symbols_lib() {
    using namespace symbols_proxy;
    ini_flushing();
    // Both lists must be initialized before the reader is registered, because a query through it
    // can insert an entry into either of them.
    list_init(&flush_rc);
    list_init(&flush_mm);
    add_symbols_reader(&proxy_reader_symbol_reader);
}
