/*
 * Serves the commands of the Symbols service. A handler reads the whole message into a CommandArgs
 * and enters a data-cache transaction, where run_command picks the function that does the queries
 * and then writes the reply. A cache miss raised by a query abandons the run, which is later
 * repeated from the start with the same arguments; so nothing may be written to the channel, and
 * no argument freed, until the queries are done. Searches and listings collect their matches in
 * one shared buffer, emptied at the start of each run. Location expressions are serialized by
 * write_location_commands, which is also open to other code.
 */
#include "services/symbols/symbols.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace {

inline constexpr char kSymbols[] = "Symbols";

// The commands, as the transaction tells them apart.
enum class Command {
    GetContext,
    GetChildren,
    Find,
    FindByName,
    FindByAddr,
    FindInScope,
    List,
    GetArrayType,
    GetLocationInfo,
    FindFrameInfo,
    FindFrameProps,
    GetSymFileInfo,
    GetAddressInfo,
};

// What a command's transaction keeps between its runs.
struct CommandArgs {
    Command cmd;
    char token[256];
    char id[256];    // symbol, context or frame ID
    char scope[256]; // findInScope: scope symbol ID, empty for none
    uint64_t ip;     // the IP of the searches, the address, or the array length
    char* name;      // searches: the name (heap, may be null), freed after the final run
};
// Keeps members such as std::string out of the struct. No destructor will ever free name, so the
// final run of a search has to do it by hand.
static_assert(std::is_trivially_copyable_v<CommandArgs>);
static_assert(std::is_trivially_destructible_v<CommandArgs>);

// Matches of the running search or listing; emptied by each, never shrunk.
Symbol** list_buf = nullptr;
// Number of valid entries in list_buf. Resetting it to 0 empties the list while the allocation,
// counted by list_max, is kept for the next search.
unsigned list_cnt = 0;
unsigned list_max = 0;

void list_add(Symbol* sym) {
    // Grows by doubling from 32: the 33rd match takes the buffer to 64 entries. Pointers into
    // list_buf do not survive a call.
    if (list_cnt >= list_max) {
        list_max = list_max == 0 ? 32 : list_max * 2;
        list_buf = static_cast<Symbol**>(loc_realloc(list_buf, sizeof(Symbol*) * list_max));
    }
    list_buf[list_cnt++] = sym;
}

// Fits list_add to the callback type of enumerate_symbols; the list is global, so the argument
// pointer is not needed.
void list_add_callback(void*, Symbol* sym) { list_add(sym); }

// A returned cache miss abandons the run like a raised one.
void check_miss(int err) {
    // Other errors are left to the caller. This has to run while the transaction is still open,
    // because the exception is what gets the run repeated.
    if (err != 0 && get_error_code(err) == ERR_CACHE_MISS)
        exception(err);
}

// Whether a query succeeded; a cache miss abandons the run.
bool ok(int rc) {
    if (rc == 0)
        return true;
    // errno is read at once, before another call can change it. A false result therefore means a
    // real failure, which callers gathering optional properties treat as the property being
    // absent.
    check_miss(errno);
    return false;
}

// The multiplexed ID of a symbol in temporary memory, or null.
char* id_of(Symbol* sym) {
    const char* id = symbol2id(sym);
    // Copied because callers collect several IDs, or hold one past further queries, before
    // anything is written.
    return id != nullptr ? tmp_strdup(id) : nullptr;
}

// Starts one member of a JSON object: a comma unless it is the first, then the name and a colon.
// The caller writes the value next and keeps one flag per object, so nested objects need flags of
// their own.
void member(OutputStream* out, const char* name, bool* first) {
    if (!*first)
        write_stream(out, ',');
    *first = false;
    json_write_string(out, name);
    write_stream(out, ':');
}

void write_register_id(OutputStream* out, Context* ctx, RegisterDefinition* reg) {
    // The context is null when a symbol's frame could not be determined; its commands are still
    // written, with null in place of the register.
    if (ctx == nullptr || reg == nullptr) {
        write_string(out, "null");
        return;
    }
    json_write_string(out, register2id(ctx, STACK_NO_FRAME, reg));
}

// Describes how to read the raw expression bytes it is written after: register numbering, address
// size and byte order. ABI and FPABI are left out when 0, so a missing member stands for 0.
void write_expression_scheme(OutputStream* out, const StackTracingCommand& c) {
    bool first = true;
    write_stream(out, '{');
    member(out, "Machine", &first);
    json_write_long(out, c.reg_id_scheme.machine);
    if (c.reg_id_scheme.abi != 0) {
        member(out, "ABI", &first);
        json_write_long(out, c.reg_id_scheme.abi);
    }
    if (c.reg_id_scheme.fp_abi != 0) {
        member(out, "FPABI", &first);
        json_write_long(out, c.reg_id_scheme.fp_abi);
    }
    member(out, "ELF64", &first);
    json_write_boolean(out, c.reg_id_scheme.elf64);
    member(out, "RegIdType", &first);
    json_write_long(out, c.reg_id_scheme.id_type);
    member(out, "AddrSize", &first);
    json_write_ulong(out, c.addr_size);
    member(out, "BigEndian", &first);
    json_write_boolean(out, c.reg_id_scheme.big_endian);
    write_stream(out, '}');
}

// ---- getContext ----

// What getContext says of a symbol, gathered before the reply.
struct SymbolInfo {
    int sym_class;
    // Here and below, a null pointer means that the member is left out of the reply.
    char* owner_id;
    int policy;
    const char* name;
    int type_class;
    char* type_id;
    char* base_type_id;
    char* index_type_id;
    char* container_id;
    bool has_size;
    uint64_t size;
    bool has_length;
    uint64_t length;
    bool has_lower_bound;
    int64_t lower_bound;
    // Offset 0 is an ordinary value, that of a structure's first member for instance, so presence
    // needs its own flag. The same holds for the other has_ fields.
    bool has_offset;
    uint64_t offset;
    bool has_address;
    uint64_t address;
    const char* register_id;
    uint32_t flags;
    SymbolProperties props;
    void* value;
    size_t value_size;
    int big_endian;
    Context* ctx;
    int frame;
    // True once get_symbol_frame has succeeded, even if it gave STACK_NO_FRAME, as the location
    // can then still be evaluated in ctx.
    bool has_frame;
};

// Recognizes exactly "argument, constant, add", the address of an object plus a fixed distance.
// With 16 as the constant, the symbol is reported with Offset 16; any other expression that needs
// an argument is not described.
bool is_member_offset(const LocationInfo* loc) {
    return loc->args_cnt == 1 && loc->value_cmds_cnt == 3 && loc->value_cmds[0].cmd == SFT_CMD_ARG &&
           loc->value_cmds[1].cmd == SFT_CMD_NUMBER && loc->value_cmds[2].cmd == SFT_CMD_ADD;
}

// "Address", "Register" and "Value" from the evaluated location.
void describe_location(SymbolInfo* s, LocationInfo* loc) {
    // Failures here other than cache misses just leave the fields unset, so the symbol is still
    // reported without its location.
    StackFrame* frame = nullptr;
    if (s->frame != STACK_NO_FRAME && !ok(get_frame_info(s->ctx, s->frame, &frame)))
        return;
    LocationExpressionState* state = nullptr;
    // The evaluation reports errors by raising them. The trap turns them into a code, so that a
    // miss can be raised again while any other error only drops the location.
    const int err = trap_run(
        [&] { state = evaluate_location_expression(s->ctx, frame, loc->value_cmds, loc->value_cmds_cnt, nullptr, 0); });
    check_miss(err);
    if (err != 0)
        return;
    // Register and Address are given only for an object in one piece; one in several pieces has
    // just a Value.
    if (state->pieces_cnt == 1) {
        const LocationPiece& p = state->pieces[0];
        if (p.implicit_pointer)
            return;
        if (p.reg != nullptr) {
            // The register is named only if the object fills it: a 4-byte variable in an 8-byte
            // register gets a Value but no Register.
            if (p.reg->size == p.size && s->ctx != nullptr)
                s->register_id = tmp_strdup(register2id(s->ctx, s->frame, p.reg));
        } else if (!p.optimized_away && p.value == nullptr && p.bit_offs == 0) {
            // Only plain memory gets here. A piece that starts at a bit offset is excluded because
            // a byte address could not express it.
            s->has_address = true;
            s->address = p.addr;
        }
    } else if (state->pieces_cnt == 0) {
        // Without pieces, a single value left on the stack is the object's address; any other
        // depth says nothing. Either way no bytes are read, so the reply has an Address but no
        // Value.
        if (state->stk_pos == 1) {
            s->has_address = true;
            s->address = state->stk[0];
        }
        return;
    }
    // Trapped apart from the evaluation, so that an unreadable object still keeps the Address or
    // Register found above.
    const int read_err = trap_run([&] {
        if (!symbol_pieces_size_is_valid(state))
            str_exception(ERR_INV_DWARF, "Invalid object size");
        void* bytes = nullptr;
        size_t size = 0;
        read_location_pieces(state->ctx, state->stack_frame, state->pieces, state->pieces_cnt, loc->big_endian, &bytes,
                             &size);
        s->value = bytes;
        s->value_size = size;
        s->big_endian = loc->big_endian;
    });
    check_miss(read_err);
}

// Asks for each property on its own; one that fails is left out and does not fail the command. Any
// cache miss leaves through ok, and the next run gathers everything again.
void gather_symbol(Symbol* sym, SymbolInfo* s) {
    std::memset(s, 0, sizeof(*s));
    // The memset left 0 here, which would pass for a real frame if get_symbol_frame failed.
    s->frame = STACK_NO_FRAME;
    Symbol* rel = nullptr;
    // The result is dropped on purpose: the field stays 0 on failure, and the call to ok is still
    // needed to raise a cache miss.
    ok(get_symbol_class(sym, &s->sym_class));
    char* owner = nullptr;
    if (ok(get_symbol_update_policy(sym, &owner, &s->policy)) && owner != nullptr)
        s->owner_id = tmp_strdup(owner);
    ok(get_symbol_name(sym, &s->name));
    ok(get_symbol_type_class(sym, &s->type_class));
    if (ok(get_symbol_type(sym, &rel)) && rel != nullptr)
        s->type_id = id_of(rel);
    // Cleared before each query, so that a query which succeeds without setting it cannot report
    // the symbol of the one before.
    rel = nullptr;
    if (ok(get_symbol_base_type(sym, &rel)) && rel != nullptr)
        s->base_type_id = id_of(rel);
    rel = nullptr;
    if (ok(get_symbol_index_type(sym, &rel)) && rel != nullptr)
        s->index_type_id = id_of(rel);
    rel = nullptr;
    if (ok(get_symbol_container(sym, &rel)) && rel != nullptr)
        s->container_id = id_of(rel);
    s->has_frame = ok(get_symbol_frame(sym, &s->ctx, &s->frame));
    s->has_size = ok(get_symbol_size(sym, &s->size));
    if (s->type_class == TYPE_CLASS_ARRAY) {
        s->has_length = ok(get_symbol_length(sym, &s->length));
        // The lower bound is written only along with a length, so it is not asked for without one.
        if (s->has_length)
            s->has_lower_bound = ok(get_symbol_lower_bound(sym, &s->lower_bound));
    }
    const int c = s->sym_class;
    // The range test depends on the numeric order of the SYM_CLASS constants: a class numbered
    // between VALUE and TYPE is included without being named here.
    const bool locatable = (c >= SYM_CLASS_VALUE && c <= SYM_CLASS_TYPE) || c == SYM_CLASS_VARIANT_PART;
    LocationInfo* loc = nullptr;
    if (locatable && s->has_frame && ok(get_location_info(sym, &loc)) && loc != nullptr) {
        // Without arguments the expression can be evaluated as it stands. With arguments it needs
        // an object that is not known here, so only a constant offset can be reported.
        if (loc->args_cnt == 0) {
            describe_location(s, loc);
        } else if (is_member_offset(loc)) {
            s->has_offset = true;
            s->offset = static_cast<uint64_t>(loc->value_cmds[1].num);
        }
    }
    ok(get_symbol_flags(sym, &s->flags));
    ok(get_symbol_props(sym, &s->props));
}

// Writes what gather_symbol found, leaving out what is absent or zero. ID and Class are written
// for every symbol, Class even when its query failed and left 0.
void write_symbol(OutputStream* out, const char* id, const SymbolInfo& s) {
    bool first = true;
    write_stream(out, '{');
    member(out, "ID", &first);
    json_write_string(out, id);
    if (s.owner_id != nullptr) {
        member(out, "OwnerID", &first);
        json_write_string(out, s.owner_id);
        member(out, "UpdatePolicy", &first);
        json_write_long(out, s.policy);
    }
    if (s.name != nullptr) {
        member(out, "Name", &first);
        json_write_string(out, s.name);
    }
    if (s.type_class != 0) {
        member(out, "TypeClass", &first);
        json_write_long(out, s.type_class);
    }
    // The four related symbols differ only in member name, so a table keeps their order and null
    // test in one place.
    const struct {
        const char* name;
        const char* id;
    } related[] = {{"TypeID", s.type_id},
                   {"BaseTypeID", s.base_type_id},
                   {"IndexTypeID", s.index_type_id},
                   {"ContainerID", s.container_id}};
    for (const auto& r : related) {
        if (r.id == nullptr)
            continue;
        member(out, r.name, &first);
        json_write_string(out, r.id);
    }
    if (s.has_size) {
        member(out, "Size", &first);
        json_write_uint64(out, s.size);
    }
    if (s.has_length) {
        member(out, "Length", &first);
        json_write_uint64(out, s.length);
        if (s.has_lower_bound) {
            member(out, "LowerBound", &first);
            json_write_int64(out, s.lower_bound);
            member(out, "UpperBound", &first);
            // Computed in unsigned arithmetic, where overflow wraps instead of being undefined.
            // Lower bound 1 and length 10 give 10; lower bound 0 and length 0 give -1, one below
            // the lower bound, which marks an empty array.
            json_write_int64(out, static_cast<int64_t>(static_cast<uint64_t>(s.lower_bound) + s.length - 1));
        }
    }
    if (s.has_offset) {
        member(out, "Offset", &first);
        json_write_uint64(out, s.offset);
    }
    if (s.has_address) {
        member(out, "Address", &first);
        json_write_uint64(out, s.address);
    }
    if (s.register_id != nullptr) {
        member(out, "Register", &first);
        json_write_string(out, s.register_id);
    }
    if (s.flags != 0) {
        member(out, "Flags", &first);
        json_write_ulong(out, s.flags);
    }
    const struct {
        const char* name;
        int64_t value;
    } props[] = {{"BinaryScale", s.props.binary_scale},
                 {"DecimalScale", s.props.decimal_scale},
                 {"BitStride", s.props.bit_stride},
                 {"LocalEntryOffset", s.props.local_entry_offset}};
    // Properties equal to 0 are left out, so a client reads a missing one as 0.
    for (const auto& p : props) {
        if (p.value == 0)
            continue;
        member(out, p.name, &first);
        json_write_int64(out, p.value);
    }
    if (s.value != nullptr) {
        member(out, "Value", &first);
        json_write_binary(out, s.value, s.value_size);
        // Sent only for big-endian bytes; a Value without this member is little-endian.
        if (s.big_endian) {
            member(out, "BigEndian", &first);
            json_write_boolean(out, 1);
        }
    }
    if (s.has_frame && s.frame != STACK_NO_FRAME) {
        member(out, "Frame", &first);
        json_write_long(out, s.frame);
    }
    member(out, "Class", &first);
    json_write_long(out, s.sym_class);
    write_stream(out, '}');
}

// ---- shared reply pieces ----

// The channel to reply on after cache_exit, or null when it is gone.
Channel* reply_channel() {
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return nullptr;
    return c;
}

// Ends the transaction of a run whose queries are done and begins its reply
// with the error field; null when the channel is gone. A cache miss in
// `error` abandons the run instead.
Channel* begin_final_reply(const CommandArgs* a, int error) {
    // Has to come before cache_exit: once the transaction has ended, a miss can no longer cause
    // another run.
    check_miss(error);
    cache_exit();
    Channel* c = reply_channel();
    if (c == nullptr)
        return nullptr;
    // The reply opens with the request's token and the error. The caller adds its result fields
    // and the end-of-message marker, on failure too, so that the client finds the fields it
    // expects.
    protocol_begin_reply(&c->out, a->token);
    write_errno(&c->out, error);
    return c;
}

// Null, one ID, or an array of IDs, ended by the separator.
void write_id_list(OutputStream* out, const std::vector<char*>& ids, bool single_as_string) {
    // With single_as_string, no IDs give null, one gives a bare string, and two or more give an
    // array. Without it the result is an array at any count, and an empty one is [].
    if (single_as_string && ids.empty()) {
        write_stringz(out, "null");
        return;
    }
    if (single_as_string && ids.size() == 1) {
        json_write_string(out, ids[0]);
        write_stream(out, 0);
        return;
    }
    write_stream(out, '[');
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ids[i]);
    }
    write_stream(out, ']');
    write_stream(out, 0);
}

// Turns the shared match buffer into IDs owned by the run. Called before the transaction ends,
// since making an ID may itself need the symbol readers.
std::vector<char*> list_ids() {
    std::vector<char*> ids;
    for (unsigned i = 0; i < list_cnt; i++) ids.push_back(id_of(list_buf[i]));
    return ids;
}

// A context or frame ID: frame IDs give their frame, context IDs frame -1.
int resolve_context(const char* id, Context** ctx, int* frame) {
    // The frame form is tried first, and anything it rejects is looked up as a context ID. On
    // failure the result is -1 with errno set, and *ctx may be null or an exited context, so it
    // must not be used.
    if (id2frame(id, ctx, frame) < 0) {
        *frame = STACK_NO_FRAME;
        *ctx = id2ctx(id);
    }
    if (*ctx == nullptr) {
        errno = set_errno(ERR_INV_CONTEXT, id);
        return -1;
    }
    if ((*ctx)->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    return 0;
}

// The error of a query about the context of the run's ID: ERR_INV_CONTEXT
// when there is no such context, errno when `query` fails, else 0.
template <class Query> int query_context(const CommandArgs* a, Context** ctx, Query&& query) {
    *ctx = id2ctx(a->id);
    // Unlike resolve_context this takes no frame IDs and does not turn away exited contexts; that
    // is left to the query.
    if (*ctx == nullptr)
        return ERR_INV_CONTEXT;
    return query(*ctx) < 0 ? errno : 0;
}

// ---- transactions ----

void get_context_client(CommandArgs* a) {
    Symbol* sym = nullptr;
    int error = 0;
    // Filled only when the ID resolves, which is why the reply below tests sym before using it.
    SymbolInfo s;
    if (id2symbol(a->id, &sym) < 0)
        error = errno;
    else
        gather_symbol(sym, &s);
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    if (sym == nullptr) {
        write_stringz(&c->out, "null");
    } else {
        write_symbol(&c->out, a->id, s);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

void get_children_client(CommandArgs* a) {
    Symbol* sym = nullptr;
    Symbol** children = nullptr;
    int count = 0;
    int error = 0;
    // Tells failure from a symbol without children: the first is answered with null, the second
    // with an empty array.
    bool have = false;
    std::vector<char*> ids;
    if (id2symbol(a->id, &sym) < 0) {
        error = errno;
    } else if (get_symbol_children(sym, &children, &count) < 0) {
        error = errno;
    } else {
        have = true;
        for (int i = 0; i < count; i++) ids.push_back(id_of(children[i]));
    }
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    if (have)
        write_id_list(&c->out, ids, false);
    else
        write_stringz(&c->out, "null");
    write_stream(&c->out, MARKER_EOM);
}

// The search of find, findByName, findByAddr and findInScope; 0, or the error.
int run_search(CommandArgs* a) {
    // Leaves the matches in the shared list, which the caller must have emptied. Cache misses come
    // back as ordinary codes, and the caller has to raise them.
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    if (resolve_context(a->id, &ctx, &frame) < 0)
        return errno;
    Symbol* scope = nullptr;
    if (a->cmd == Command::FindInScope) {
        // An empty scope ID skips the lookup and leaves scope null, meaning that no scope was
        // given.
        if (a->scope[0] != 0 && id2symbol(a->scope, &scope) < 0)
            return errno;
        // Only findInScope refuses a null name here; find and findByName pass it on to the search.
        if (a->name == nullptr)
            return set_errno(EINVAL, "Symbol name must not be null");
    }
    Symbol* sym = nullptr;
    int rc = 0;
    if (a->cmd == Command::FindByAddr)
        rc = find_symbol_by_addr(ctx, frame, a->ip, &sym);
    else if (a->cmd == Command::FindInScope)
        rc = find_symbol_in_scope(ctx, frame, a->ip, scope, a->name, &sym);
    else
        rc = find_symbol_by_name(ctx, frame, a->ip, a->name, &sym);
    if (rc < 0)
        return errno;
    list_add(sym);
    // find reports just the first match, while the other searches go on to collect all that
    // follow.
    if (a->cmd == Command::Find)
        return 0;
    while (find_next_symbol(&sym) == 0) list_add(sym);
    // The loop can only end by a failure. Running out of matches is the normal one and becomes 0;
    // any other error is returned although matches were already collected.
    const int err = errno;
    return get_error_code(err) == ERR_SYM_NOT_FOUND ? 0 : err;
}

void find_client(CommandArgs* a) {
    // Reset on every run: an abandoned one may have left some of its matches behind, and they
    // would be reported twice.
    list_cnt = 0;
    const int error = run_search(a);
    // Raised before any IDs are built, because the list of an interrupted search is incomplete.
    check_miss(error);
    std::vector<char*> ids = list_ids();
    Channel* c = begin_final_reply(a, error);
    if (c != nullptr) {
        // If the search failed after its first match, the matches found so far are sent along with
        // the error.
        write_id_list(&c->out, ids, true);
        write_stream(&c->out, MARKER_EOM);
    }
    // Reached only by the final run, and also when the channel is gone. Freeing the name any
    // earlier would leave a repeated run with a dangling pointer.
    loc_free(a->name);
}

void list_client(CommandArgs* a) {
    list_cnt = 0;
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    int error = 0;
    // The listing is not started if the ID does not resolve, so errno belongs to whichever of the
    // two calls failed.
    if (resolve_context(a->id, &ctx, &frame) < 0 || enumerate_symbols(ctx, frame, list_add_callback, nullptr) < 0)
        error = errno;
    check_miss(error);
    std::vector<char*> ids = list_ids();
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    // Unlike the searches, a failed listing sends null even if some symbols were already
    // collected.
    if (error != 0)
        write_stringz(&c->out, "null");
    else
        write_id_list(&c->out, ids, false);
    write_stream(&c->out, MARKER_EOM);
}

void get_array_type_client(CommandArgs* a) {
    Symbol* sym = nullptr;
    Symbol* array = nullptr;
    int error = 0;
    char* id = nullptr;
    // For this command ip holds the requested array length, not an address.
    if (id2symbol(a->id, &sym) < 0 || get_array_symbol(sym, a->ip, &array) < 0)
        error = errno;
    else
        id = id_of(array);
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    if (error != 0 || id == nullptr)
        write_stringz(&c->out, "null");
    else {
        json_write_string(&c->out, id);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

void write_location_info(OutputStream* out, Context* ctx, const LocationInfo* loc) {
    bool first = true;
    write_stream(out, '{');
    member(out, "BigEndian", &first);
    json_write_boolean(out, loc->big_endian);
    member(out, "ValueCmds", &first);
    write_location_commands(out, ctx, loc->value_cmds, loc->value_cmds_cnt);
    if (loc->args_cnt != 0) {
        member(out, "ArgCnt", &first);
        json_write_ulong(out, loc->args_cnt);
    }
    // A size of 0 means that no code range was given, so both members are left out together.
    if (loc->code_size != 0) {
        member(out, "CodeAddr", &first);
        json_write_uint64(out, loc->code_addr);
        member(out, "CodeSize", &first);
        json_write_uint64(out, loc->code_size);
    }
    if (loc->discr_cnt > 0 && loc->discr_lst != nullptr) {
        member(out, "Discriminant", &first);
        write_stream(out, '[');
        for (unsigned i = 0; i < loc->discr_cnt; i++) {
            const DiscriminantRange& d = loc->discr_lst[i];
            if (i > 0)
                write_stream(out, ',');
            // A range of one value is written as a bare number and a wider one as an object: 3..3
            // becomes 3, and 5..9 becomes an object with X 5 and Y 9.
            if (d.x == d.y) {
                json_write_int64(out, d.x);
                continue;
            }
            bool f = true;
            write_stream(out, '{');
            member(out, "X", &f);
            json_write_int64(out, d.x);
            member(out, "Y", &f);
            json_write_int64(out, d.y);
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    write_stream(out, '}');
}

void get_location_info_client(CommandArgs* a) {
    Symbol* sym = nullptr;
    LocationInfo* loc = nullptr;
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    int error = 0;
    if (id2symbol(a->id, &sym) < 0 || get_location_info(sym, &loc) < 0) {
        error = errno;
        // Without a location the reply is null. If only the frame query below fails, the location
        // is kept and sent together with the error, with null for its registers.
        loc = nullptr;
    } else if (get_symbol_frame(sym, &ctx, &frame) < 0) {
        error = errno;
        ctx = nullptr;
    }
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    if (loc == nullptr) {
        write_stringz(&c->out, "null");
    } else {
        write_location_info(&c->out, ctx, loc);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

void write_frame_regs(OutputStream* out, Context* ctx, const StackTracingInfo* info) {
    bool first = true;
    write_stream(out, '{');
    for (int i = 0; i < info->reg_cnt; i++) {
        const StackTracingCommandSequence* seq = info->regs[i];
        // The table may have gaps: registers without a rule are skipped, which is why commas
        // follow the first flag and not the index.
        if (seq == nullptr || seq->reg == nullptr)
            continue;
        member(out, register2id(ctx, STACK_NO_FRAME, seq->reg), &first);
        write_location_commands(out, ctx, seq->cmds, static_cast<unsigned>(seq->cmds_cnt));
    }
    write_stream(out, '}');
}

void write_frame_props(OutputStream* out, Context* ctx, const StackTracingInfo* info) {
    bool first = true;
    write_stream(out, '{');
    // With nothing found, or after an error, the reply is still an object, just an empty one.
    if (info != nullptr) {
        if (info->size != 0) {
            member(out, "CodeAddr", &first);
            json_write_uint64(out, info->addr);
            member(out, "CodeSize", &first);
            json_write_uint64(out, info->size);
        }
        if (info->fp != nullptr) {
            member(out, "FP", &first);
            write_location_commands(out, ctx, info->fp->cmds, static_cast<unsigned>(info->fp->cmds_cnt));
        }
        if (info->regs != nullptr) {
            member(out, "Regs", &first);
            write_frame_regs(out, ctx, info);
        }
        if (info->subs != nullptr) {
            member(out, "Inlined", &first);
            write_stream(out, '[');
            for (int i = 0; i < info->sub_cnt; i++) {
                const InlinedFunctionInfo* f = info->subs[i];
                if (i > 0)
                    write_stream(out, ',');
                bool g = true;
                write_stream(out, '{');
                if (f->func_id != nullptr) {
                    member(out, "ID", &g);
                    json_write_string(out, f->func_id);
                }
                member(out, "Area", &g);
                write_code_area(out, &f->area, nullptr);
                write_stream(out, '}');
            }
            write_stream(out, ']');
        }
    }
    write_stream(out, '}');
}

void frame_info_client(CommandArgs* a) {
    Context* ctx = nullptr;
    StackTracingInfo* info = nullptr;
    // Both commands ask the same question and differ only in the form of the reply. info stays
    // null if the query fails or finds nothing.
    const int error = query_context(a, &ctx, [&](Context* x) { return get_stack_tracing_info(x, a->ip, &info); });
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    OutputStream* out = &c->out;
    if (a->cmd == Command::FindFrameProps) {
        write_frame_props(out, ctx, info);
        write_stream(out, 0);
    } else {
        // Four separate fields, each ended by a zero: address, size, frame pointer commands and
        // registers. Without info they are 0, 0, null and null, so the number of fields never
        // changes.
        json_write_uint64(out, info != nullptr ? info->addr : 0);
        write_stream(out, 0);
        json_write_uint64(out, info != nullptr ? info->size : 0);
        write_stream(out, 0);
        if (info != nullptr && info->fp != nullptr)
            write_location_commands(out, ctx, info->fp->cmds, static_cast<unsigned>(info->fp->cmds_cnt));
        else
            write_string(out, "null");
        write_stream(out, 0);
        if (info != nullptr && info->regs != nullptr)
            write_frame_regs(out, ctx, info);
        else
            write_string(out, "null");
        write_stream(out, 0);
    }
    write_stream(out, MARKER_EOM);
}

void sym_file_info_client(CommandArgs* a) {
    Context* ctx = nullptr;
    SymbolFileInfo* info = nullptr;
    const int error = query_context(a, &ctx, [&](Context* x) { return get_symbol_file_info(x, a->ip, &info); });
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    OutputStream* out = &c->out;
    // Null is sent both for an error and for an address where no file was found; the error field
    // before it tells them apart.
    if (info == nullptr) {
        write_stringz(out, "null");
    } else {
        bool first = true;
        write_stream(out, '{');
        member(out, "Addr", &first);
        json_write_uint64(out, info->addr);
        member(out, "Size", &first);
        json_write_uint64(out, info->size);
        if (info->file_name != nullptr) {
            member(out, "FileName", &first);
            json_write_string(out, info->file_name);
        }
        // A problem with the symbol file itself is part of the answer. The error field of the
        // reply covers only the query.
        if (info->file_error != 0) {
            member(out, "FileError", &first);
            write_error_object(out, info->file_error);
        }
        if (info->dyn_loader) {
            member(out, "DynLoader", &first);
            json_write_boolean(out, 1);
        }
        write_stream(out, '}');
        write_stream(out, 0);
    }
    write_stream(out, MARKER_EOM);
}

void address_info_client(CommandArgs* a) {
    Context* ctx = nullptr;
    const char* isa = nullptr;
    uint64_t range_addr = 0;
    uint64_t range_size = 0;
    uint64_t plt = 0;
    const int error = query_context(a, &ctx, [&](Context* x) {
        if (get_context_isa(x, a->ip, &isa, &range_addr, &range_size) < 0)
            return -1;
        // is_plt_section returns 0 for an address outside such a section and also on failure, so
        // only errno can reveal a cache miss. It is cleared first so that an older error is not
        // mistaken for one; other failures just leave PLT out.
        errno = 0;
        plt = is_plt_section(x, a->ip);
        check_miss(errno);
        return 0;
    });
    Channel* c = begin_final_reply(a, error);
    if (c == nullptr)
        return;
    OutputStream* out = &c->out;
    if (error != 0) {
        write_stringz(out, "null");
    } else {
        bool first = true;
        write_stream(out, '{');
        member(out, "Addr", &first);
        json_write_uint64(out, range_addr);
        member(out, "Size", &first);
        json_write_uint64(out, range_size);
        if (isa != nullptr) {
            member(out, "ISA", &first);
            json_write_string(out, isa);
        }
        if (plt != 0) {
            member(out, "PLT", &first);
            json_write_uint64(out, plt);
        }
        write_stream(out, '}');
        write_stream(out, 0);
    }
    write_stream(out, MARKER_EOM);
}

// Body of every transaction here, entered again after each cache miss, so the functions it calls
// must start from scratch each time. The switch has no default, which lets a compiler warn when a
// new Command is not handled.
void run_command(CommandArgs* a) {
    switch (a->cmd) {
    case Command::GetContext:
        get_context_client(a);
        return;
    case Command::GetChildren:
        get_children_client(a);
        return;
    case Command::Find:
    case Command::FindByName:
    case Command::FindByAddr:
    case Command::FindInScope:
        find_client(a);
        return;
    case Command::List:
        list_client(a);
        return;
    case Command::GetArrayType:
        get_array_type_client(a);
        return;
    case Command::GetLocationInfo:
        get_location_info_client(a);
        return;
    case Command::FindFrameInfo:
    case Command::FindFrameProps:
        frame_info_client(a);
        return;
    case Command::GetSymFileInfo:
        sym_file_info_client(a);
        return;
    case Command::GetAddressInfo:
        address_info_client(a);
        return;
    }
}

// ---- argument reading ----

void start(Command cmd, const char* token, Channel* c, CommandArgs* args) {
    args->cmd = cmd;
    // strncpy adds no terminator when the source fills the space, hence the explicit zero. A token
    // of more than 255 characters is cut to 255.
    std::strncpy(args->token, token, sizeof(args->token) - 1);
    args->token[sizeof(args->token) - 1] = 0;
    cache_enter<run_command>(c, args);
}

void read_id(Channel* c, char* buf, size_t size) {
    json_read_string(&c->inp, buf, size);
    json_test_char(&c->inp, 0);
}

uint64_t read_number(Channel* c) {
    const uint64_t n = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    return n;
}

// Called before the transaction starts, so a message with surplus arguments is refused before any
// work is done.
void read_end(Channel* c) { json_test_char(&c->inp, MARKER_EOM); }

// One ID argument: getContext, getChildren, list, getLocationInfo.
void command_with_id(Command cmd, const char* token, Channel* c) {
    // The message is consumed here once and for all; repeated runs have only args to work from.
    // The braces zero the unused fields, so name is null and ip is 0.
    CommandArgs args{};
    read_id(c, args.id, sizeof(args.id));
    read_end(c);
    start(cmd, token, c, &args);
}

// An ID and a number: getArrayType, findByAddr and the address questions.
void command_with_id_and_number(Command cmd, const char* token, Channel* c) {
    CommandArgs args{};
    read_id(c, args.id, sizeof(args.id));
    args.ip = read_number(c);
    read_end(c);
    start(cmd, token, c, &args);
}

// find, findByName and findInScope: the name last, freed by the transaction.
void command_search(Command cmd, const char* token, Channel* c) {
    CommandArgs args{};
    read_id(c, args.id, sizeof(args.id));
    // findInScope always has the address and the scope ID between the first ID and the name; the
    // other two commands may have an address there or nothing.
    if (cmd == Command::FindInScope) {
        args.ip = read_number(c);
        read_id(c, args.scope, sizeof(args.scope));
    } else {
        // The address is optional, so the next character decides: a quote begins the name and n
        // begins null, while anything else is read as a number. A message with P1 and then "main"
        // leaves ip at 0; one with P1, 4096 and "main" sets it to 4096.
        const int next = json_peek(&c->inp);
        if (next != '"' && next != 'n')
            args.ip = read_number(c);
    }
    // A malformed rest of the message must not leak the name.
    std::unique_ptr<char, void (*)(char*)> name(json_read_alloc_string(&c->inp), [](char* p) { loc_free(p); });
    json_test_char(&c->inp, 0);
    read_end(c);
    // Released only after the whole message has been read. From here on the name belongs to the
    // transaction, and find_client frees it.
    args.name = name.release();
    start(cmd, token, c, &args);
}

// The handlers from here on only bind a Command value to one of the three argument readers,
// because a registered handler receives nothing but the token and the channel.
void command_get_context(const char* token, Channel* c) { command_with_id(Command::GetContext, token, c); }
void command_get_children(const char* token, Channel* c) { command_with_id(Command::GetChildren, token, c); }
void command_find(const char* token, Channel* c) { command_search(Command::Find, token, c); }
void command_find_by_name(const char* token, Channel* c) { command_search(Command::FindByName, token, c); }
void command_find_by_addr(const char* token, Channel* c) { command_with_id_and_number(Command::FindByAddr, token, c); }
void command_find_in_scope(const char* token, Channel* c) { command_search(Command::FindInScope, token, c); }
void command_list(const char* token, Channel* c) { command_with_id(Command::List, token, c); }
void command_get_array_type(const char* token, Channel* c) {
    command_with_id_and_number(Command::GetArrayType, token, c);
}
void command_get_location_info(const char* token, Channel* c) { command_with_id(Command::GetLocationInfo, token, c); }
void command_find_frame_info(const char* token, Channel* c) {
    command_with_id_and_number(Command::FindFrameInfo, token, c);
}
void command_find_frame_props(const char* token, Channel* c) {
    command_with_id_and_number(Command::FindFrameProps, token, c);
}
void command_get_sym_file_info(const char* token, Channel* c) {
    command_with_id_and_number(Command::GetSymFileInfo, token, c);
}
void command_get_address_info(const char* token, Channel* c) {
    command_with_id_and_number(Command::GetAddressInfo, token, c);
}

} // namespace

// Writes a flat array: each command's code followed directly by its operands, with no nesting. A
// constant 16 and an add become three elements: code, 16, code. A reader must therefore know the
// operand count of each code, and changing one here breaks it.
void write_location_commands(OutputStream* out, Context* ctx, const StackTracingCommand* cmds, unsigned cnt) {
    if (cmds == nullptr) {
        write_string(out, "null");
        return;
    }
    write_stream(out, '[');
    for (unsigned i = 0; i < cnt; i++) {
        const StackTracingCommand& c = cmds[i];
        if (i > 0)
            write_stream(out, ',');
        json_write_long(out, c.cmd);
        switch (c.cmd) {
        case SFT_CMD_NUMBER:
            write_stream(out, ',');
            json_write_int64(out, c.num);
            break;
        case SFT_CMD_REGISTER:
        case SFT_CMD_WR_REG:
            write_stream(out, ',');
            write_register_id(out, ctx, c.reg);
            break;
        case SFT_CMD_RD_MEM:
        case SFT_CMD_WR_MEM:
        case SFT_CMD_RD_PIECES:
            write_stream(out, ',');
            json_write_int64(out, c.num);
            write_stream(out, ',');
            json_write_boolean(out, c.big_endian);
            break;
        case SFT_CMD_ARG:
        case SFT_CMD_SET_ARG:
            write_stream(out, ',');
            json_write_int64(out, c.num);
            break;
        case SFT_CMD_LOCATION:
            write_stream(out, ',');
            // The expression goes out undecoded, so the scheme with the details needed to evaluate
            // it follows at once.
            json_write_binary(out, c.code, c.code_size);
            write_stream(out, ',');
            write_expression_scheme(out, c);
            break;
        case SFT_CMD_PIECE:
            write_stream(out, ',');
            // A piece has four operands in every case: bit offset, bit size, register and value.
            // Null fills the place of a missing register or value.
            json_write_ulong(out, c.bit_offs);
            write_stream(out, ',');
            json_write_ulong(out, c.bit_size);
            write_stream(out, ',');
            write_register_id(out, ctx, c.reg);
            write_stream(out, ',');
            // The length is the bit size rounded up to bytes: 12 bits give (12 + 7) / 8 = 2.
            // Widening to size_t first keeps the addition from wrapping for very large sizes where
            // size_t has 64 bits.
            if (c.value != nullptr)
                json_write_binary(out, c.value, (size_t(c.bit_size) + 7) / 8);
            else
                write_string(out, "null");
            break;
        // Commands such as SFT_CMD_ADD consist of the code alone. A new command with operands
        // needs its own case, or they are silently left out.
        default:
            break;
        }
    }
    write_stream(out, ']');
}

void ini_symbols_service(Protocol* proto) {
    // The readers are shared by the whole agent and must be registered once, while the handlers
    // below are added for each protocol passed in.
    static bool readers_ready = false;
    if (!readers_ready) {
        readers_ready = true;
        ini_symbols_lib();
    }
    add_command_handler(proto, kSymbols, "getContext", command_get_context);
    add_command_handler(proto, kSymbols, "getChildren", command_get_children);
    add_command_handler(proto, kSymbols, "find", command_find);
    add_command_handler(proto, kSymbols, "findByName", command_find_by_name);
    add_command_handler(proto, kSymbols, "findByAddr", command_find_by_addr);
    add_command_handler(proto, kSymbols, "findInScope", command_find_in_scope);
    add_command_handler(proto, kSymbols, "list", command_list);
    add_command_handler(proto, kSymbols, "getArrayType", command_get_array_type);
    add_command_handler(proto, kSymbols, "getLocationInfo", command_get_location_info);
    add_command_handler(proto, kSymbols, "findFrameInfo", command_find_frame_info);
    add_command_handler(proto, kSymbols, "findFrameProps", command_find_frame_props);
    add_command_handler(proto, kSymbols, "getSymFileInfo", command_get_sym_file_info);
    add_command_handler(proto, kSymbols, "getAddressInfo", command_get_address_info);
}
