/*
 * Answers the Expressions commands: it keeps the expressions clients create, evaluates them in a
 * context and frame, and writes values back. A handler reads a whole message into CommandArgs;
 * getContext and getChildren then start a cache transaction at once, while the other commands wait
 * in cmd_queue and run one after another. A transaction may run several times until its data is
 * cached, so lasting effects and replies come after cache_exit. command_done frees the front entry
 * and posts the start of the next. The list of expressions and its index by ID have to change
 * together.
 */
#include "services/expressions/expressions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/expressions/expression_funccall.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expression_values.h"
#include "services/expressions/expressions_ids.h"
#include "services/loc_machine.h"
#include "services/memory_service.h"
#include "services/registers_service.h"
#include "services/runctrl.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_mux.h"

namespace {

inline constexpr char kExpressions[] = "Expressions";

// Values in target memory are sent only up to this size.
constexpr uint64_t kMaxValueData = 65536;

struct Expression {
    std::string id;         // "EXPR" and a number, or a symbol-based ID
    std::string symbol_id;  // for a symbol-based ID, the symbol's ID; else empty
    std::string parent_id;  // the context or frame ID
    bool use_frame;         // a thread parent means its top frame
    uint64_t scope_address; // the code address that selects the symbols in scope; 0 for none
    std::string language;   // stored, not used
    Channel* owner;         // the channel that created it
    std::string script;
    bool can_assign;
    bool has_func_call;
    uint64_t value_size;
    int value_class;
    std::string value_type_id; // empty for none
};

// Every expression in creation order, and by ID.
std::list<Expression> expressions;
// List iterators stay valid while other expressions come and go, so they can be kept here. An
// entry has to be erased together with its list element, or it would point to freed memory.
std::unordered_map<std::string, std::list<Expression>::iterator> id2exp;
// The next number for "EXPR" IDs; never reset.
uint32_t expr_id_cnt = 0;
// The symbols getChildren collects; reused.
std::vector<Symbol*> sym_buf;

// The first five run from the queue through run_queued; GetContext and GetChildren start their own
// transactions and do not enter it.
enum class Command { Create, CreateInScope, Evaluate, Assign, Dispose, GetContext, GetChildren };

// A command's arguments, copied by its transaction between runs.
struct CommandArgs {
    Command cmd;
    char token[256];
    char id[256]; // the expression ID, or the parent ID of create and createInScope
    char language[256];
    uint64_t scope_address; // createInScope's "Address"
    char* script;           // create and createInScope: the text (heap), owned by the queue entry
    char* data;             // assign: the client's bytes (heap), owned by the queue entry
    size_t data_size;
};
// The arguments are copied as plain bytes, so a member with a destructor, such as std::string,
// must not be added. Copies share the script and data pointers, and none of them frees the memory
// by going away.
static_assert(std::is_trivially_copyable_v<CommandArgs>);
static_assert(std::is_trivially_destructible_v<CommandArgs>);

// The channel is locked from enqueue until command_done, which keeps it usable while the command
// waits, even if the client disconnects.
struct QueuedCommand {
    Channel* channel;
    CommandArgs args;
};

// Waiting commands of all channels; the front one runs.
std::deque<QueuedCommand> cmd_queue;

void copy_text(char* buf, size_t size, const char* s) {
    // strncpy writes no terminator when the text fills the buffer, so the last byte is set by
    // hand. Longer text is cut to size - 1 characters.
    std::strncpy(buf, s, size - 1);
    buf[size - 1] = 0;
}

// A cache miss abandons the run; it runs again from the start.
void check_miss(int err) {
    if (err != 0 && get_error_code(err) == ERR_CACHE_MISS)
        exception(err);
}

// Null means that there is nobody to answer; the command still finishes its other work. The
// callers ask after cache_exit, just before they write the reply.
Channel* reply_channel() {
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return nullptr;
    return c;
}

void reply_start(Channel* c, const char* token) { protocol_begin_reply(&c->out, token); }

// Writes the name and colon of a member, with a comma before it unless it is the first. The
// caller's flag carries over between calls, so optional members can be left out without stray
// commas.
void member(OutputStream* out, const char* name, bool* first) {
    if (!*first)
        write_stream(out, ',');
    *first = false;
    json_write_string(out, name);
    write_stream(out, ':');
}

// ID, ParentID, Expression and Size are written for every expression; the other members appear
// only when they hold something, so a client has to read a missing CanAssign as false.
void write_context(OutputStream* out, const Expression& e) {
    bool first = true;
    write_stream(out, '{');
    member(out, "ID", &first);
    json_write_string(out, e.id.c_str());
    member(out, "ParentID", &first);
    json_write_string(out, e.parent_id.c_str());
    if (!e.symbol_id.empty()) {
        member(out, "SymbolID", &first);
        json_write_string(out, e.symbol_id.c_str());
    }
    member(out, "Expression", &first);
    json_write_string(out, e.script.c_str());
    if (e.can_assign) {
        member(out, "CanAssign", &first);
        json_write_boolean(out, 1);
    }
    if (e.has_func_call) {
        member(out, "HasFuncCall", &first);
        json_write_boolean(out, 1);
    }
    if (e.value_class != 0) {
        member(out, "Class", &first);
        json_write_long(out, e.value_class);
    }
    if (!e.value_type_id.empty()) {
        member(out, "Type", &first);
        json_write_string(out, e.value_type_id.c_str());
    }
    member(out, "Size", &first);
    json_write_uint64(out, e.value_size);
    write_stream(out, '}');
}

// The context and frame of a parent ID; 0, or -1 with errno.
int parent_context(const char* parent, bool use_frame, Context** ctx, int* frame) {
    // The ID is tried as a context before it is tried as a frame. A context that has no state,
    // such as one without registers of its own, gets no frame even when use_frame is set.
    if (Context* c = id2ctx(parent)) {
        *ctx = c;
        *frame = use_frame && context_has_state(c) ? STACK_TOP_FRAME : STACK_NO_FRAME;
        return 0;
    }
    if (id2frame(parent, ctx, frame) < 0) {
        // A failure that left errno at 0 would look like success in the reply, so it gets a code
        // here.
        if (errno == 0)
            errno = ERR_INV_CONTEXT;
        return -1;
    }
    return 0;
}

// The stored expression of an "EXPR" ID; null with errno ERR_INV_CONTEXT.
Expression* find_expression(const char* id) {
    uint32_t number = 0;
    // The parser just checks the form of the ID; the lookup uses the whole text. The pointer
    // returned leads into the list and holds until that expression is disposed or its channel
    // closes.
    auto it = expressions_parse_expr_id(id, &number) ? id2exp.find(id) : id2exp.end();
    if (it == id2exp.end()) {
        errno = ERR_INV_CONTEXT;
        return nullptr;
    }
    return &*it->second;
}

const char* symbol_id_of(Symbol* sym) {
    // The ID is copied to temporary memory, so that two IDs can be held at once whatever symbol2id
    // does with its own text.
    const char* id = sym != nullptr ? symbol2id(sym) : nullptr;
    return id != nullptr ? tmp_strdup(id) : nullptr;
}

// Fills `e` for a symbol-based ID from its symbol. 0, or -1 with errno.
int symbol_expression(const char* id, Expression* e) {
    std::string parent;
    std::string sym_id;
    if (!expressions_parse_symbol_id(id, &parent, &sym_id)) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    e->id = id;
    e->symbol_id = sym_id;
    e->parent_id = parent;
    e->use_frame = true;
    // The symbol is evaluated through the same path as a client's text: a symbol ID X gives the
    // script ${X}. The scope address stays 0, since the ID already names the symbol.
    e->script = "${" + sym_id + "}";
    Symbol* sym = nullptr;
    Symbol* type = nullptr;
    int type_class = 0;
    int sym_class = 0;
    uint64_t size = 0;
    if (id2symbol(sym_id.c_str(), &sym) < 0 || get_symbol_type_class(sym, &type_class) < 0 ||
        get_symbol_size(sym, &size) < 0 || get_symbol_class(sym, &sym_class) < 0 || get_symbol_type(sym, &type) < 0)
        return -1;
    e->can_assign = sym_class == SYM_CLASS_REFERENCE;
    e->value_class = type_class;
    e->value_size = size;
    // A type without an ID is no failure; the reply then simply has no Type member.
    if (const char* tid = symbol_id_of(type))
        e->value_type_id = tid;
    return 0;
}

// Resolves an expression ID into its expression (the stored one, or `tmp`
// made for a symbol-based ID), context and frame. 0, or -1 with errno; a
// cache miss raises, so that the transaction runs again.
int resolve_id(const char* id, Expression* tmp, Expression** out, Context** ctx, int* frame) {
    Expression* e = nullptr;
    int rc = 0;
    // The prefix decides how the ID is resolved. For a symbol-based ID *out points to the caller's
    // tmp, so tmp has to live as long as the expression is used.
    if (std::strncmp(id, "EXPR", 4) == 0) {
        e = find_expression(id);
        rc = e != nullptr ? 0 : -1;
    } else if (id[0] == 'S') {
        e = tmp;
        rc = symbol_expression(id, tmp);
    } else {
        errno = ERR_INV_CONTEXT;
        rc = -1;
    }
    if (rc == 0)
        rc = parent_context(e->parent_id.c_str(), e->use_frame, ctx, frame);
    if (rc < 0) {
        // errno is saved around the check, since the calls made there may change it and the caller
        // reads it for the reply.
        const int err = errno;
        check_miss(err);
        errno = err;
        return -1;
    }
    *out = e;
    return 0;
}

bool value_has_pieces(const ExpressionValue& v) { return v.location != nullptr && v.location->pieces_cnt > 0; }

bool has_implicit_pointer(const ExpressionValue& v) {
    if (!value_has_pieces(v))
        return false;
    for (uint32_t i = 0; i < v.location->pieces_cnt; i++)
        if (v.location->pieces[i].implicit_pointer)
            return true;
    return false;
}

// Value properties; "ImplicitPointer" ends the object when `implicit` holds.
void write_properties(OutputStream* out, ExpressionValue& v, Context* ctx, int frame, bool implicit) {
    bool first = true;
    write_stream(out, '{');
    if (v.type_class != 0) {
        member(out, "Class", &first);
        json_write_long(out, v.type_class);
    }
    if (const char* id = symbol_id_of(v.type)) {
        member(out, "Type", &first);
        json_write_string(out, id);
    }
    if (const char* id = symbol_id_of(v.symbol)) {
        member(out, "Symbol", &first);
        json_write_string(out, id);
    }
    if (v.bit_stride != 0) {
        member(out, "BitStride", &first);
        json_write_ulong(out, v.bit_stride);
    }
    if (v.binary_scale != 0) {
        member(out, "BinaryScale", &first);
        json_write_long(out, v.binary_scale);
    }
    if (v.decimal_scale != 0) {
        member(out, "DecimalScale", &first);
        json_write_long(out, v.decimal_scale);
    }
    if (implicit && has_implicit_pointer(v)) {
        member(out, "ImplicitPointer", &first);
        json_write_boolean(out, 1);
        write_stream(out, '}');
        return;
    }
    if (v.register_def != nullptr) {
        // The frame number belongs to ctx. If the location names another context, the register is
        // identified there without a frame, because the number would mean nothing in it.
        Context* reg_ctx = v.location != nullptr ? v.location->ctx : ctx;
        member(out, "Register", &first);
        json_write_string(out, register2id(reg_ctx, reg_ctx == ctx ? frame : STACK_NO_FRAME, v.register_def));
        if (v.in_target) {
            member(out, "Address", &first);
            json_write_uint64(out, v.address);
        }
    } else if (v.in_target) {
        member(out, "Address", &first);
        json_write_uint64(out, v.address);
    }
    // A value held whole in one register has been described by Register above; pieces are listed
    // for the remaining located values.
    if (v.register_def == nullptr && value_has_pieces(v)) {
        LocationExpressionState* loc = v.location;
        const int loc_frame = loc->stack_frame != nullptr ? loc->stack_frame->frame : STACK_NO_FRAME;
        member(out, "Pieces", &first);
        write_stream(out, '[');
        for (uint32_t i = 0; i < loc->pieces_cnt; i++) {
            const LocationPiece& p = loc->pieces[i];
            bool f = true;
            if (i > 0)
                write_stream(out, ',');
            write_stream(out, '{');
            // A piece is measured either in bytes or, when size is 0, in bits.
            if (p.size != 0) {
                member(out, "Size", &f);
                json_write_uint64(out, p.size);
            } else {
                member(out, "BitSize", &f);
                json_write_ulong(out, p.bit_size);
            }
            if (p.bit_offs != 0) {
                member(out, "BitOffs", &f);
                json_write_ulong(out, p.bit_offs);
            }
            // A piece that was optimized away shows its size but no place, so the client can tell
            // which part of the value is missing. The others give a register, constant bytes or an
            // address, tried in that order.
            if (!p.optimized_away) {
                if (p.reg != nullptr) {
                    member(out, "Register", &f);
                    json_write_string(out, register2id(loc->ctx, loc_frame, p.reg));
                } else if (p.value != nullptr) {
                    member(out, "Value", &f);
                    // The byte count is rounded up for a piece measured in bits: 12 bits give (12
                    // + 7) / 8 = 2 bytes.
                    json_write_binary(out, p.value, static_cast<size_t>(p.size != 0 ? p.size : (p.bit_size + 7) / 8));
                } else {
                    member(out, "Address", &f);
                    json_write_uint64(out, p.addr);
                }
            }
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    if (v.big_endian) {
        member(out, "BigEndian", &first);
        json_write_boolean(out, 1);
    }
    write_stream(out, '}');
}

// ---- queued commands ----

// create and createInScope: the first uses the top frame of a thread parent,
// the second no frame and the scope address.
void create_client(CommandArgs* a) {
    Channel* c = cache_channel();
    const bool in_scope = a->cmd == Command::CreateInScope;
    int error = 0;
    Expression e{};
    ExpressionValue v{};
    // The close listener removes expressions by owner and has already run for a closed channel, so
    // one created now would be left behind with a dead owner.
    if (c == nullptr || is_channel_closed(c)) {
        error = ERR_CHANNEL_CLOSED;
    } else {
        // A number is taken on every run, so a run after a cache miss uses a later one.
        e.id = expressions_next_expr_id(&expr_id_cnt, [](const std::string& id) { return id2exp.count(id) != 0; });
        e.parent_id = a->id;
        e.use_frame = !in_scope;
        e.scope_address = in_scope ? a->scope_address : 0;
        e.language = a->language;
        e.script = a->script != nullptr ? a->script : "";
        e.owner = c;
        Context* ctx = nullptr;
        int frame = STACK_NO_FRAME;
        if (e.id.empty()) {
            error = ERR_OTHER;
        } else if (parent_context(a->id, e.use_frame, &ctx, &frame) < 0) {
            error = errno;
        } else {
            check_all_stopped(ctx);
            set_expression_settings(ctx, frame, e.scope_address);
            // Types mode finds the class, size and type without reading the value itself, so
            // creating an expression does not depend on its data being readable.
            if (evaluate_script(EXPR_MODE_TYPES, a->script, 0, &v) < 0) {
                error = errno;
                check_miss(error);
            } else {
                // A value can be assigned when it has a place: target memory or location pieces,
                // the two cases that store_value handles.
                e.can_assign = v.in_target || value_has_pieces(v);
                e.has_func_call = expression_had_func_call() != 0;
                e.value_class = v.type_class;
                e.value_size = v.size;
                if (const char* tid = symbol_id_of(v.type))
                    e.value_type_id = tid;
            }
        }
    }
    // From here the transaction does not run again, so one reply is sent and one expression is
    // stored. Storing any earlier would add another one on each run after a cache miss.
    cache_exit();
    if (Channel* r = reply_channel()) {
        reply_start(r, a->token);
        write_errno(&r->out, error);
        if (error != 0) {
            write_stringz(&r->out, "null");
        } else {
            write_context(&r->out, e);
            write_stream(&r->out, 0);
        }
        write_stream(&r->out, MARKER_EOM);
    }
    if (error == 0) {
        expressions.push_back(e);
        // The map entry takes the iterator of the element just appended, so nothing may be added
        // to the list between these two steps.
        id2exp[e.id] = std::prev(expressions.end());
    }
}

// Resolves the ID and evaluates its expression in its context and frame,
// which must be stopped; a cache miss of the evaluation aborts the
// transaction. Whether it was evaluated; else `error` is errno of the failure.
bool evaluate_id(const char* id, Expression* tmp, Expression** e, Context** ctx, int* frame, ExpressionValue* v,
                 int* error) {
    // After success *e may point to tmp, so the caller provides both and keeps them together. The
    // settings are made before the script is evaluated, since names in it are looked up in that
    // context, frame and scope.
    if (resolve_id(id, tmp, e, ctx, frame) < 0) {
        *error = errno;
        return false;
    }
    check_all_stopped(*ctx);
    set_expression_settings(*ctx, *frame, (*e)->scope_address);
    if (evaluate_script(EXPR_MODE_EVALUATE, (*e)->script.c_str(), 0, v) < 0) {
        *error = errno;
        check_miss(*error);
        return false;
    }
    return true;
}

// Evaluates and sends the value's bytes along with its properties. Bytes come from target memory,
// from a computed value, or from load_value for registers and pieces. The properties go out even
// when the bytes could not be read, so the client still learns the type and place.
void evaluate_client(CommandArgs* a) {
    ExpressionValue v{};
    Expression tmp{};
    Expression* e = nullptr;
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    const void* data = nullptr;
    size_t data_size = 0;
    bool implicit = true;
    int error = 0;
    const bool evaluated = evaluate_id(a->id, &tmp, &e, &ctx, &frame, &v, &error);
    if (evaluated) {
        if (v.in_target) {
            // A larger value is not an error: with 70000 bytes data stays null, and the reply
            // carries null for the value while the properties still give its address and type.
            if (v.size <= kMaxValueData) {
                auto* buf = static_cast<uint8_t*>(tmp_alloc(static_cast<size_t>(v.size) + 1));
                if (v.size > 0 && context_read_mem(ctx, v.address, buf, static_cast<size_t>(v.size)) < 0) {
                    error = set_errno(errno, "Cannot read target memory");
                } else {
                    data = buf;
                    data_size = static_cast<size_t>(v.size);
                }
            }
        } else if (v.bytes != nullptr || has_implicit_pointer(v)) {
            // A value with an implicit pointer is not loaded. If it has no bytes, the client gets
            // null and the ImplicitPointer property.
            data = v.bytes;
            data_size = v.bytes != nullptr ? static_cast<size_t>(v.size) : 0;
        } else {
            // load_value raises its failures, and the trap turns them into a code so that a reply
            // can still be sent. A cache miss has to be raised again, or the transaction would end
            // with an error instead of running once more.
            const int err = trap_run([&] { load_value(&v); });
            check_miss(err);
            if (err != 0) {
                error = err;
                implicit = false;
            } else {
                data = v.bytes;
                data_size = static_cast<size_t>(v.size);
            }
        }
    }
    cache_exit();
    if (Channel* r = reply_channel()) {
        OutputStream* out = &r->out;
        reply_start(r, a->token);
        // An empty value still has a buffer, so it is sent as empty data, while null means that no
        // data is given.
        if (data != nullptr) {
            json_write_binary(out, data, data_size);
            write_stream(out, 0);
        } else {
            write_stringz(out, "null");
        }
        // In this reply the error follows the value; the replies of the other commands begin with
        // it.
        write_errno(out, error);
        if (evaluated) {
            write_properties(out, v, ctx, frame, implicit);
            write_stream(out, 0);
        } else {
            write_stringz(out, "null");
        }
        write_stream(out, MARKER_EOM);
    }
}

// Writes the client's bytes where the value lives and announces what
// changed. 0, or the error code.
int store_value(Context* ctx, ExpressionValue& v, char* data, size_t size) {
    if (v.in_target) {
        // All the bytes, whatever the value's size: a client may fill memory
        // through a typed expression, as Memory "set" can.
        if (context_write_mem(ctx, v.address, data, size) < 0)
            return errno;
        // The event follows a successful write and covers the number of bytes written, not the
        // size of the value's type.
        send_event_memory_changed(ctx, v.address, static_cast<unsigned long>(size));
        return 0;
    }
    if (!value_has_pieces(v))
        return ERR_INV_EXPRESSION;
    LocationExpressionState* loc = v.location;
    // Writing the pieces raises on failure, so it runs under a trap: the transaction is over by
    // now, and the code has to come back for the reply.
    const int err = trap_run([&] {
        write_location_pieces(loc->ctx, loc->stack_frame, loc->pieces, loc->pieces_cnt, v.big_endian, data, size);
    });
    if (err != 0)
        return err;
    const int loc_frame = loc->stack_frame != nullptr ? loc->stack_frame->frame : STACK_NO_FRAME;
    for (uint32_t i = 0; i < loc->pieces_cnt; i++) {
        // Each piece is announced by where it lives. A piece with constant bytes has no place in
        // the target and sends no event. For memory the range is rounded up to whole bytes with
        // the bit offset counted in: offset 6 and 4 bits touch (6 + 4 + 7) / 8 = 2 bytes.
        const LocationPiece& p = loc->pieces[i];
        if (p.optimized_away)
            continue;
        if (p.reg != nullptr)
            send_event_register_changed(register2id(loc->ctx, loc_frame, p.reg));
        else if (p.value == nullptr)
            send_event_memory_changed(
                loc->ctx, p.addr, static_cast<unsigned long>(p.size != 0 ? p.size : (p.bit_offs + p.bit_size + 7) / 8));
    }
    return 0;
}

void assign_client(CommandArgs* a) {
    ExpressionValue v{};
    Expression tmp{};
    Expression* e = nullptr;
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    int error = 0;
    // The return value is not needed, since error carries the failure code and stays 0 after
    // success.
    evaluate_id(a->id, &tmp, &e, &ctx, &frame, &v, &error);
    cache_exit();
    // Written once the transaction has all it needs, so that no run repeats it.
    if (error == 0)
        error = store_value(ctx, v, a->data, a->data_size);
    if (Channel* r = reply_channel()) {
        reply_start(r, a->token);
        write_errno(&r->out, error);
        write_stream(&r->out, MARKER_EOM);
    }
}

void dispose_client(CommandArgs* a) {
    int error = 0;
    uint32_t number = 0;
    auto it = expressions_parse_expr_id(a->id, &number) ? id2exp.find(a->id) : id2exp.end();
    // Symbol-based IDs end here too: their expressions are made anew for each command and are not
    // in the map, so there is nothing to dispose.
    if (it == id2exp.end())
        error = ERR_INV_CONTEXT;
    cache_exit();
    if (error == 0) {
        // The list element goes first because its iterator is stored in the map entry; erasing the
        // entry first would lose it.
        expressions.erase(it->second);
        id2exp.erase(it);
    }
    if (Channel* r = reply_channel()) {
        reply_start(r, a->token);
        write_errno(&r->out, error);
        write_stream(&r->out, MARKER_EOM);
    }
}

void run_queued(CommandArgs* a) {
    switch (a->cmd) {
    case Command::Create:
    case Command::CreateInScope:
        create_client(a);
        return;
    case Command::Evaluate:
        evaluate_client(a);
        return;
    case Command::Assign:
        assign_client(a);
        return;
    case Command::Dispose:
        dispose_client(a);
        return;
    // These two are not queued; the cases keep the switch complete over the enumeration.
    case Command::GetContext:
    case Command::GetChildren:
        return;
    }
}

void command_done(CommandArgs* a);

void start_front() {
    // Adding to the back of a deque leaves references to its elements valid, so the entry stays in
    // place while further commands arrive.
    QueuedCommand& q = cmd_queue.front();
    cache_enter<run_queued, command_done>(q.channel, &q.args);
}

void start_next_event(void*) {
    if (!cmd_queue.empty())
        start_front();
}

// The front command's transaction has ended (replied, failed or dropped):
// it leaves the queue and the next one starts from a posted event.
void command_done(CommandArgs*) {
    // The entry is copied before it is popped, since its pointers and channel are still needed.
    // This is where the heap memory taken over from the handlers is freed, once for each command
    // however often it ran.
    QueuedCommand q = cmd_queue.front();
    cmd_queue.pop_front();
    loc_free(q.args.script);
    loc_free(q.args.data);
    channel_unlock_with_msg(q.channel, kExpressions);
    // Posting an event lets this transaction finish before the next one begins, and keeps a long
    // queue from nesting calls.
    if (!cmd_queue.empty())
        post_event(start_next_event, nullptr);
}

void enqueue(Channel* c, const CommandArgs& args) {
    channel_lock_with_msg(c, kExpressions);
    cmd_queue.push_back(QueuedCommand{c, args});
    // A size of 1 means that nothing was running or waiting. Otherwise command_done starts this
    // command in its turn; that also holds between its pop and the posted event, when the queue is
    // not empty although no command runs.
    if (cmd_queue.size() == 1)
        start_front();
}

// ---- getContext and getChildren: at once, transactions of their own ----

void get_context_client(CommandArgs* a) {
    Expression tmp{};
    Expression* e = nullptr;
    Context* ctx = nullptr;
    int frame = STACK_NO_FRAME;
    // The parent has to resolve as well, so an expression whose context or frame is gone gives an
    // error instead of stale properties.
    const int error = resolve_id(a->id, &tmp, &e, &ctx, &frame) < 0 ? errno : 0;
    cache_exit();
    Channel* r = reply_channel();
    if (r == nullptr)
        return;
    reply_start(r, a->token);
    write_errno(&r->out, error);
    if (error != 0) {
        write_stringz(&r->out, "null");
    } else {
        write_context(&r->out, *e);
        write_stream(&r->out, 0);
    }
    write_stream(&r->out, MARKER_EOM);
}

void collect_symbol(void*, Symbol* sym) { sym_buf.push_back(sym); }

void get_children_client(CommandArgs* a) {
    // The buffer is shared and an abandoned run may have left symbols in it, so each run starts by
    // emptying it.
    sym_buf.clear();
    int error = 0;
    std::string parent;
    Context* ctx = id2ctx(a->id);
    int frame = STACK_NO_FRAME;
    bool listed = false;
    if (ctx != nullptr && context_has_state(ctx)) {
        frame = get_top_frame(ctx);
        if (frame < 0) {
            error = errno;
        } else {
            // For a thread the children are named after its top frame, not the thread, so their
            // IDs refer to the frame whose symbols were listed.
            parent = frame2id(ctx, frame);
            listed = true;
        }
    } else if (id2frame(a->id, &ctx, &frame) == 0) {
        parent = a->id;
        listed = true;
    }
    // An ID that is neither a context with state nor a frame skips this step and gives an empty
    // list without an error.
    if (listed && enumerate_symbols(ctx, frame, collect_symbol, nullptr) < 0) {
        error = errno;
        check_miss(error);
    }
    std::vector<std::string> ids;
    for (Symbol* sym : sym_buf) {
        // A symbol without an ID is left out, since a client could not refer to it. The texts are
        // built before cache_exit, while the symbols are still in use by this transaction.
        if (const char* sid = symbol2id(sym))
            ids.push_back(expressions_make_symbol_id(parent, sid));
    }
    cache_exit();
    Channel* r = reply_channel();
    if (r == nullptr)
        return;
    reply_start(r, a->token);
    write_errno(&r->out, error);
    write_stream(&r->out, '[');
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0)
            write_stream(&r->out, ',');
        json_write_string(&r->out, ids[i].c_str());
    }
    write_stream(&r->out, ']');
    write_stream(&r->out, 0);
    write_stream(&r->out, MARKER_EOM);
}

// ---- argument reading ----

void read_string_arg(Channel* c, char* buf, size_t size) {
    json_read_string(&c->inp, buf, size);
    json_test_char(&c->inp, 0);
}

using HeapText = std::unique_ptr<char, void (*)(char*)>;

// Owns text from the JSON reader until it is handed to the queue. The deleter is loc_free, the
// same function command_done uses on it afterwards.
HeapText heap_text(char* p) {
    return HeapText(p, [](char* q) { loc_free(q); });
}

void command_with_id_now(Command cmd, const char* token, Channel* c) {
    // A local is enough here because the transaction copies its arguments. The message is read to
    // its end before the transaction starts, since a later run could not read it again.
    CommandArgs args{};
    args.cmd = cmd;
    read_string_arg(c, args.id, sizeof(args.id));
    json_test_char(&c->inp, MARKER_EOM);
    copy_text(args.token, sizeof(args.token), token);
    if (cmd == Command::GetContext)
        cache_enter<get_context_client>(c, &args);
    else
        cache_enter<get_children_client>(c, &args);
}

void command_get_context(const char* token, Channel* c) { command_with_id_now(Command::GetContext, token, c); }
void command_get_children(const char* token, Channel* c) { command_with_id_now(Command::GetChildren, token, c); }

// The expression text ends the arguments of create and createInScope.
void read_script_and_enqueue(const char* token, Channel* c, CommandArgs* args) {
    // A malformed rest of the message must not leak the text.
    HeapText script = heap_text(json_read_alloc_string(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_text(args->token, sizeof(args->token), token);
    // Ownership moves to the queue entry once the message has proved complete; the tests above may
    // raise, and until then the guard frees the text.
    args->script = script.release();
    enqueue(c, *args);
}

void command_create(const char* token, Channel* c) {
    CommandArgs args{};
    args.cmd = Command::Create;
    read_string_arg(c, args.id, sizeof(args.id));
    read_string_arg(c, args.language, sizeof(args.language));
    read_script_and_enqueue(token, c, &args);
}

void read_scope_member(InputStream* inp, const char* name, void* arg) {
    auto* args = static_cast<CommandArgs*>(arg);
    // Members may come in any order. One with another name is skipped with its value, so the
    // reader stays in step with the input.
    if (std::strcmp(name, "ContextID") == 0)
        json_read_string(inp, args->id, sizeof(args->id));
    else if (std::strcmp(name, "Address") == 0)
        args->scope_address = json_read_uint64(inp);
    else if (std::strcmp(name, "Language") == 0)
        json_read_string(inp, args->language, sizeof(args->language));
    else
        json_skip_object(inp);
}

void command_create_in_scope(const char* token, Channel* c) {
    // Zeroed arguments serve as defaults: a member the client leaves out gives an empty ID or
    // language, or scope address 0, which means no scope.
    CommandArgs args{};
    args.cmd = Command::CreateInScope;
    json_read_struct(&c->inp, read_scope_member, &args);
    json_test_char(&c->inp, 0);
    read_script_and_enqueue(token, c, &args);
}

void command_with_id(Command cmd, const char* token, Channel* c) {
    CommandArgs args{};
    args.cmd = cmd;
    read_string_arg(c, args.id, sizeof(args.id));
    json_test_char(&c->inp, MARKER_EOM);
    copy_text(args.token, sizeof(args.token), token);
    enqueue(c, args);
}

void command_evaluate(const char* token, Channel* c) { command_with_id(Command::Evaluate, token, c); }
void command_dispose(const char* token, Channel* c) { command_with_id(Command::Dispose, token, c); }

void command_assign(const char* token, Channel* c) {
    CommandArgs args{};
    args.cmd = Command::Assign;
    read_string_arg(c, args.id, sizeof(args.id));
    // The guard works as for the script: the data is freed if the rest of the message is
    // malformed, and otherwise goes to the queue entry together with its size.
    HeapText data = heap_text(json_read_alloc_binary(&c->inp, &args.data_size));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_text(args.token, sizeof(args.token), token);
    args.data = data.release();
    enqueue(c, args);
}

// Drops the expressions the closed channel created. Its queued commands stay in the queue: they
// still run in turn, find no channel to reply to, and are released by command_done.
void on_channel_close(Channel* c) {
    for (auto it = expressions.begin(); it != expressions.end();) {
        if (it->owner != c) {
            ++it;
            continue;
        }
        // The map entry goes first because its key is read from the list element, which the next
        // line destroys.
        id2exp.erase(it->id);
        it = expressions.erase(it);
    }
}

} // namespace

void ini_expressions_service(Protocol* proto) {
    // The tables, the close listener and the function call support are shared by all protocols and
    // set up once; a second listener would only repeat the work. The handlers below are added for
    // each protocol passed in.
    static bool ready = false;
    if (!ready) {
        ready = true;
        cmd_queue.clear();
        id2exp.clear();
        add_channel_close_listener(on_channel_close);
        ini_funccall();
        expression_host_big_endian = 0;
    }
    add_command_handler(proto, kExpressions, "getContext", command_get_context);
    add_command_handler(proto, kExpressions, "getChildren", command_get_children);
    add_command_handler(proto, kExpressions, "create", command_create);
    add_command_handler(proto, kExpressions, "createInScope", command_create_in_scope);
    add_command_handler(proto, kExpressions, "evaluate", command_evaluate);
    add_command_handler(proto, kExpressions, "assign", command_assign);
    add_command_handler(proto, kExpressions, "dispose", command_dispose);
}
