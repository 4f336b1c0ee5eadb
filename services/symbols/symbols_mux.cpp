/*
 * Routes symbol queries to the registered readers by three paths. A query on an address selects
 * one reader, with a validity test once several are registered. A query on a symbol handle goes
 * straight to the reader stored in its head. A search by name visits the readers in order and
 * parks one match per reader in a shared pending list, which find_next_symbol then drains. A new
 * find, a cache commit or abort, or a newly added reader empties that list, so find_next_symbol
 * must follow its find within the same transaction.
 */
#include "services/symbols/symbols_mux.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_proxy.h"

namespace {

// Registered readers in registration order; both arrays grow by 2.
SymbolReader** readers = nullptr;
// Slots from reader_cnt up to max_reader_cnt are allocated but not set, so loops must stop at
// reader_cnt.
int reader_cnt = 0;
int max_reader_cnt = 0;
// One pending match per reader, not yet handed out.
Symbol** find_symbol_list = nullptr;
// The context of the last successful find, while a find is in progress.
Context* find_symbol_ctx = nullptr;
// A find is in progress (its context may be null).
bool find_active = false;

// Leaves errno alone, which lets find_by_name call it on an error path. With no readers yet the
// loop does not run, so the null array is not touched.
void clear_pending() {
    for (int i = 0; i < reader_cnt; i++) find_symbol_list[i] = nullptr;
    find_symbol_ctx = nullptr;
    find_active = false;
}

// Pending matches are temporary handles of the run that found them: a later
// run must never hand them out.
void transaction_step(int step) {
    // A commit ends the run just as an abort does; on any other step the pending matches stay.
    if (step == CACHE_TRANSACTION_ABORT || step == CACHE_TRANSACTION_COMMIT)
        clear_pending();
}

void set_not_found() { errno = ERR_SYM_NOT_FOUND; }

// Refills the reader's pending slot with its next match, or clears it.
void advance(int index) {
    // The reader's find_next_symbol takes no search argument: the reader itself remembers where
    // its last find stopped. So this must run before that reader is asked to start another search.
    // A failure of any kind counts as the end of its matches.
    Symbol* next = nullptr;
    SymbolReader* r = readers[index];
    if (r->find_next_symbol == nullptr || r->find_next_symbol(&next) < 0)
        next = nullptr;
    find_symbol_list[index] = next;
}

// The first reader that serves the address, or null. -1 with ERR_CACHE_MISS
// when a validity test had to wait for data.
int ask_readers(Context* ctx, uint64_t addr, SymbolReader** out) {
    *out = nullptr;
    // Registration order is precedence: when two readers claim the same address, the one added
    // first gets it.
    for (int i = 0; i < reader_cnt; i++) {
        SymbolReader* r = readers[i];
        const int valid = r->reader_is_valid != nullptr ? r->reader_is_valid(ctx, addr) : 0;
        // Tested before the answer is used, because a validity test that ran into missing data may
        // have answered wrongly either way. Trying the next reader instead could pick the wrong
        // one.
        if (cache_miss_count() > 0) {
            errno = ERR_CACHE_MISS;
            return -1;
        }
        if (valid) {
            *out = r;
            return 0;
        }
    }
    return 0;
}

// The reader for an address alone; null when none.
int reader_at(Context* ctx, uint64_t addr, SymbolReader** out) {
    *out = nullptr;
    // A sole reader is taken without a validity test, so this path cannot report a cache miss and
    // the reader must cope with addresses it does not cover.
    if (reader_cnt == 1) {
        *out = readers[0];
        return 0;
    }
    return ask_readers(ctx, addr, out);
}

// The reader for a frame and an address; null when none.
int reader_for_frame(Context* ctx, int frame, uint64_t addr, SymbolReader** out) {
    *out = nullptr;
    if (reader_cnt == 0)
        return 0;
    // With one reader neither the frame nor the thread's state is looked at; the stopped and
    // exited checks below apply only when there is a choice to make.
    if (reader_cnt == 1) {
        *out = readers[0];
        return 0;
    }
    uint64_t ip = 0;
    // Only here does addr decide the choice. For a real frame the program counter of that frame
    // selects the reader, and addr is left to the reader's own lookup.
    if (frame == STACK_NO_FRAME) {
        ip = addr;
    } else if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    } else if (frame == 0 || frame == STACK_TOP_FRAME) {
        if (!ctx->stopped) {
            errno = ERR_IS_RUNNING;
            return -1;
        }
        if (ctx->exited) {
            errno = ERR_ALREADY_EXITED;
            return -1;
        }
        if (get_PC(ctx, &ip) < 0)
            return -1;
    } else {
        StackFrame* info = nullptr;
        if (get_frame_info(ctx, frame, &info) < 0)
            return -1;
        if (read_reg_value(info, get_PC_definition(ctx), &ip) < 0)
            return -1;
        // A caller's PC is a return address, behind the call.
        if (ip > 0)
            ip--;
    }
    return ask_readers(ctx, ip, out);
}

// Suppose reader 0 matches a and b, and reader 1 matches c. The loop gives a to the caller,
// refills slot 0 with b and parks c in slot 1; find_next_symbol then yields b, c and the not-found
// error.
int find_by_name(Context* ctx, int frame, uint64_t ip, bool in_scope, Symbol* scope, const char* name, Symbol** res) {
    clear_pending();
    if (reader_cnt == 0) {
        set_not_found();
        return -1;
    }
    for (int i = 0; i < reader_cnt; i++) {
        SymbolReader* r = readers[i];
        // What follows the head of a handle is private to its maker, so another reader could not
        // interpret this scope. A null scope excludes no reader.
        if (in_scope && scope != nullptr && scope->reader != r)
            continue;
        Symbol* sym = nullptr;
        int rc = -1;
        // Set beforehand so that a reader lacking the operation, where rc stays -1, counts as
        // having no match rather than leaving a stale errno to be taken for an error.
        errno = ERR_SYM_NOT_FOUND;
        if (in_scope) {
            if (r->find_symbol_in_scope != nullptr)
                rc = r->find_symbol_in_scope(ctx, frame, ip, scope, name, &sym);
        } else if (r->find_symbol_by_name != nullptr) {
            rc = r->find_symbol_by_name(ctx, frame, ip, name, &sym);
        }
        if (rc < 0) {
            const int err = errno;
            if (get_error_code(err) == ERR_SYM_NOT_FOUND)
                continue;
            // Matches already parked by earlier readers are dropped too, so a caller that retries
            // starts afresh instead of continuing a partial search. *res may have been written by
            // then and means nothing after -1.
            clear_pending();
            errno = err;
            return -1;
        }
        find_symbol_list[i] = sym;
        // Only the first match is handed out, so only its slot needs refilling; a later reader's
        // first match stays parked as it is.
        if (!find_active) {
            *res = sym;
            advance(i);
            find_symbol_ctx = ctx;
            find_active = true;
        }
    }
    if (find_active)
        return 0;
    set_not_found();
    return -1;
}

// Calls a slot of the reader that made the symbol.
template <class Slot, class... Args> int forward(Symbol* sym, Slot SymbolReader::*slot, Args... args) {
    // Null handles are rejected here, so the one-line getters below need no checks of their own.
    // Slot is deduced from the member pointer, and the symbol is passed as the first argument.
    if (sym == nullptr || sym->reader == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    Slot fn = sym->reader->*slot;
    if (fn == nullptr) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    return fn(sym, args...);
}

// Rank of a symbol-file error: the higher, the more it tells.
int file_error_rank(int err) {
    // Both ERR_INV_FORMAT and ENOENT yield to any other error; 0 ranks lowest, so any real error
    // replaces it.
    if (err == 0)
        return 0;
    const int code = get_error_code(err);
    if (code == ERR_INV_FORMAT)
        return 1;
    if (code == ENOENT)
        return 2;
    return 3;
}

} // namespace

int find_symbol_by_name(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym) {
    return find_by_name(ctx, frame, ip, false, nullptr, name, sym);
}

int find_symbol_in_scope(Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name, Symbol** sym) {
    return find_by_name(ctx, frame, ip, true, scope, name, sym);
}

int find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym) {
    clear_pending();
    SymbolReader* r = nullptr;
    if (reader_for_frame(ctx, frame, addr, &r) < 0)
        return -1;
    if (r == nullptr || r->find_symbol_by_addr == nullptr) {
        set_not_found();
        return -1;
    }
    Symbol* found = nullptr;
    if (r->find_symbol_by_addr(ctx, frame, addr, &found) < 0)
        return -1;
    *sym = found;
    // A reader's index equals its position in both arrays, as add_symbols_reader sets it. Since
    // the list was cleared on entry, a failed lookup leaves no search active.
    advance(r->index);
    find_symbol_ctx = ctx;
    find_active = true;
    return 0;
}

int find_next_symbol(Symbol** sym) {
    if (!find_active || reader_cnt == 0) {
        set_not_found();
        return -1;
    }
    for (int i = 0; i < reader_cnt; i++) {
        if (find_symbol_list[i] == nullptr)
            continue;
        *sym = find_symbol_list[i];
        // The slot is refilled at once, so one reader's matches run out before the next reader's
        // begin. At the end the search stays active with empty slots, and further calls keep
        // reporting not found.
        advance(i);
        return 0;
    }
    set_not_found();
    return -1;
}

int enumerate_symbols(Context* ctx, int frame, SymbolCallBack callback, void* args) {
    SymbolReader* r = nullptr;
    if (reader_for_frame(ctx, frame, 0, &r) < 0)
        return -1;
    if (r == nullptr || r->enumerate_symbols == nullptr)
        return 0;
    return r->enumerate_symbols(ctx, frame, callback, args);
}

const char* symbols_mux_symbol2id(const Symbol* sym) {
    static char buf[256];
    if (sym == nullptr || sym->reader == nullptr || sym->reader->symbol2id == nullptr)
        return nullptr;
    const char* id = sym->reader->symbol2id(sym);
    if (id == nullptr)
        return nullptr;
    buf[0] = '@';
    buf[1] = 'M';
    buf[2] = static_cast<char>('0' + sym->reader->index);
    buf[3] = '.';
    // The 4-byte prefix, at most 251 characters and the terminator fill the 256 bytes exactly. An
    // ID "X12" from reader 1 becomes "@M1.X12".
    const size_t n = strnlen(id, 251);
    std::memcpy(buf + 4, id, n);
    buf[4 + n] = 0;
    return buf;
}

int symbols_mux_id2symbol(const char* id, Symbol** sym) {
    // The tests run left to right and stop at the first mismatch, so a string shorter than the
    // prefix is not read past its terminator.
    if (id == nullptr || id[0] != '@' || id[1] != 'M' || id[2] == 0 || id[3] != '.') {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    const int index = id[2] - '0';
    if (index < 0 || index >= reader_cnt || readers[index]->id2symbol == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    return readers[index]->id2symbol(id + 4, sym);
}

const char* symbol2id(const Symbol* sym) { return symbols_mux_symbol2id(sym); }

int id2symbol(const char* id, Symbol** sym) { return symbols_mux_id2symbol(id, sym); }

int get_symbol_class(Symbol* sym, int* symbol_class) {
    return forward(sym, &SymbolReader::get_symbol_class, symbol_class);
}
int get_symbol_type(Symbol* sym, Symbol** type) { return forward(sym, &SymbolReader::get_symbol_type, type); }
int get_symbol_type_class(Symbol* sym, int* type_class) {
    return forward(sym, &SymbolReader::get_symbol_type_class, type_class);
}
int get_symbol_update_policy(Symbol* sym, char** id, int* policy) {
    return forward(sym, &SymbolReader::get_symbol_update_policy, id, policy);
}
int get_symbol_name(Symbol* sym, const char** name) { return forward(sym, &SymbolReader::get_symbol_name, name); }
int get_symbol_size(Symbol* sym, uint64_t* size) { return forward(sym, &SymbolReader::get_symbol_size, size); }
int get_symbol_base_type(Symbol* sym, Symbol** base_type) {
    return forward(sym, &SymbolReader::get_symbol_base_type, base_type);
}
int get_symbol_index_type(Symbol* sym, Symbol** index_type) {
    return forward(sym, &SymbolReader::get_symbol_index_type, index_type);
}
int get_symbol_container(Symbol* sym, Symbol** container) {
    return forward(sym, &SymbolReader::get_symbol_container, container);
}
int get_symbol_length(Symbol* sym, uint64_t* length) { return forward(sym, &SymbolReader::get_symbol_length, length); }
int get_symbol_lower_bound(Symbol* sym, int64_t* value) {
    return forward(sym, &SymbolReader::get_symbol_lower_bound, value);
}
int get_symbol_children(Symbol* sym, Symbol*** children, int* count) {
    return forward(sym, &SymbolReader::get_symbol_children, children, count);
}
int get_symbol_flags(Symbol* sym, uint32_t* flags) { return forward(sym, &SymbolReader::get_symbol_flags, flags); }
int get_symbol_props(Symbol* sym, SymbolProperties* props) {
    return forward(sym, &SymbolReader::get_symbol_props, props);
}
int get_symbol_frame(Symbol* sym, Context** ctx, int* frame) {
    return forward(sym, &SymbolReader::get_symbol_frame, ctx, frame);
}
int get_array_symbol(Symbol* sym, uint64_t length, Symbol** ptr) {
    return forward(sym, &SymbolReader::get_array_symbol, length, ptr);
}
int get_location_info(Symbol* sym, LocationInfo** info) { return forward(sym, &SymbolReader::get_location_info, info); }
// The reader is chosen by func alone; the argument types are passed on without checking who made
// them.
int get_funccall_info(Symbol* func, Symbol** args, unsigned args_cnt, FunctionCallInfo** info) {
    return forward(func, &SymbolReader::get_funccall_info, args, args_cnt, info);
}

uint64_t is_plt_section(Context* ctx, uint64_t addr) {
    SymbolReader* r = nullptr;
    if (reader_at(ctx, addr, &r) < 0) {
        errno = ERR_CACHE_MISS;
        return 0;
    }
    if (r == nullptr || r->is_plt_section == nullptr)
        return 0;
    return r->is_plt_section(ctx, addr);
}

// Cleared first, so a caller can tell "no information" (0 with null) from a record.
int get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    *info = nullptr;
    SymbolReader* r = nullptr;
    if (reader_at(ctx, addr, &r) < 0)
        return -1;
    if (r == nullptr || r->get_stack_tracing_info == nullptr)
        return 0;
    return r->get_stack_tracing_info(ctx, addr, info);
}

int get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** info) {
    *info = nullptr;
    int stored = 0;
    for (int i = 0; i < reader_cnt; i++) {
        SymbolReader* r = readers[i];
        if (r->get_symbol_file_info == nullptr)
            continue;
        SymbolFileInfo* found = nullptr;
        // Reset so that a reader failing without setting errno is ranked 0 and ignored, rather
        // than credited with an older error.
        errno = 0;
        const int rc = r->get_symbol_file_info(ctx, addr, &found);
        if (rc == 0 && found != nullptr) {
            *info = found;
            return 0;
        }
        const int err = rc < 0 ? errno : 0;
        // The strict comparison keeps the earlier of two equally ranked errors. ERR_INV_FORMAT,
        // then ENOENT, then ERR_INV_FORMAT leaves ENOENT.
        if (file_error_rank(err) > file_error_rank(stored))
            stored = err;
    }
    *info = nullptr;
    if (stored != 0) {
        errno = stored;
        return -1;
    }
    return 0;
}

int get_context_isa(Context* ctx, uint64_t addr, const char** isa, uint64_t* range_addr, uint64_t* range_size) {
    *isa = nullptr;
    *range_addr = addr;
    *range_size = 1;
    SymbolReader* r = nullptr;
    if (reader_at(ctx, addr, &r) < 0)
        return -1;
    if (r == nullptr || r->get_context_isa == nullptr)
        return 0;
    return r->get_context_isa(ctx, addr, isa, range_addr, range_size);
}

void add_symbols_reader(SymbolReader* reader) {
    // True only for the first reader, since the capacity never returns to 0; the listener is thus
    // added once.
    if (reader_cnt == 0 && max_reader_cnt == 0)
        add_cache_transaction_listener(transaction_step);
    // Both arrays grow together, so one index is valid in both. Three readers take the capacity
    // from 0 to 2 and then to 4.
    if (reader_cnt >= max_reader_cnt) {
        max_reader_cnt += 2;
        readers = static_cast<SymbolReader**>(loc_realloc(readers, sizeof(SymbolReader*) * max_reader_cnt));
        find_symbol_list = static_cast<Symbol**>(loc_realloc(find_symbol_list, sizeof(Symbol*) * max_reader_cnt));
    }
    reader->index = reader_cnt;
    readers[reader_cnt] = reader;
    find_symbol_list[reader_cnt] = nullptr;
    reader_cnt++;
    clear_pending();
}

// The order matters: it sets both the precedence in ask_readers and the digit written into
// multiplexed IDs.
void ini_symbols_lib() {
    elf_reader_ini_symbols_lib();
    proxy_reader_ini_symbols_lib();
}
