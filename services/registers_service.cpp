// The Registers service. Every command but "search" runs as a data-cache
// transaction: register values need the thread stopped, and a command that
// finds it running waits for the stop and runs again from the start.
#include "services/registers_service.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/runctrl.h"

namespace {

// Describes, lists, reads and writes registers for clients, and announces changes. A command
// handler parses the whole request into an argument block and passes it to cache_enter; the
// matching client function then does its work inside run_checked, calls cache_exit, and only after
// that frees heap arguments, sends events and replies. This order matters because the part up to
// cache_exit can run more than once, so it must leave the arguments usable and write nothing to
// the channel. Shared state is the listener list and the broadcast group, which
// ini_registers_service sets.
inline constexpr char kRegisters[] = "Registers";

// Null until ini_registers_service runs; the event functions then still call the listeners but
// send nothing to clients.
VYRBroadcastGroup* broadcast_group = nullptr;

struct ListenerEntry {
    RegistersEventListener* listener;
    void* client_data;
};
std::vector<ListenerEntry> listeners;

// The frame a register ID or frame ID names. Frame numbers below 1 are the
// top frame, whose registers are the thread's own. Older frames come from the
// stack walker; until one is registered they are not known.
int get_frame_info(Context* ctx, int frame, StackFrame* info) {
    *info = StackFrame{};
    // Fails in the errno style, so callers follow a negative result with raise_errno, which
    // carries this message's error into the reply.
    if (frame > 0) {
        set_fmt_errno(ERR_INV_CONTEXT, "Stack frame %d is not known", frame);
        return -1;
    }
    info->frame = 0;
    info->is_top_frame = 1;
    info->has_reg_data = 1;
    info->ctx = ctx;
    return 0;
}

// The frame number registerChanged events and frame lookups treat as the top.
constexpr int kTopFrameNumber = 0;

// Turns a failed call that left its code in errno into a raised error. An errno of 0 becomes
// ERR_OTHER, because the client functions take 0 as success.
[[noreturn]] void raise_errno() {
    int err = errno;
    exception(err != 0 ? err : ERR_OTHER);
}

// Runs `body` under a trap; a cache miss goes on to the transaction, any
// other error is returned.
template <class Body> int run_checked(Body&& body) {
    int error = trap_run(body);
    // A miss must leave the client function at once: returned as a plain error, it would be sent
    // to the client instead of making the transaction run again. Code after run_checked therefore
    // sees either 0 or a final error.
    if (error != 0 && get_error_code(error) == ERR_CACHE_MISS)
        exception(error);
    return error;
}

// The parsed register ID, or the raised error of the parser.
struct RegisterRef {
    Context* ctx;
    int frame;
    RegisterDefinition* def;
};

// On return `ctx` is not exited and `def` is not null, so callers use both unchecked. The frame
// number is not checked here; a caller that reads from an older frame must pass it to
// get_frame_info.
RegisterRef parse_register(const char* id) {
    RegisterRef r{};
    if (id2register(id, &r.ctx, &r.frame, &r.def) < 0)
        raise_errno();
    if (r.ctx->exited)
        exception(ERR_ALREADY_EXITED);
    if (r.def == nullptr)
        exception(ERR_INV_CONTEXT);
    return r;
}

// Registers that hold the hardware-breakpoint bookkeeping, and groups, have no
// value a client may write: writing them would change the machine behind the
// agent's back.
void check_writable(const RegisterDefinition* def) {
    if (def->no_write)
        str_fmt_exception(ERR_OTHER, "Register %s cannot be written", def->name);
}

// ---- register objects ----

void write_register_object(OutputStream* out, const char* id, Context* ctx, int frame, RegisterDefinition* def) {
    write_string(out, "{\"ID\":");
    json_write_string(out, id);
    write_string(out, ",\"ParentID\":");
    // The parent is the enclosing register if there is one, else the frame for a frame number
    // above 0, else the context. A top-level register of frame 2 thus hangs under frame 2, one of
    // the top frame under the thread.
    if (def->parent != nullptr)
        json_write_string(out, register2id(ctx, frame, def->parent));
    else if (frame > 0)
        json_write_string(out, frame2id(ctx, frame));
    else
        json_write_string(out, ctx->id);
    if (Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS); process != nullptr) {
        write_string(out, ",\"ProcessID\":");
        json_write_string(out, process->id);
    }
    write_string(out, ",\"Name\":");
    json_write_string(out, def->name);
    // Optional members are left out when they have no value: a size of 0, a negative DWARF or EH
    // frame number, a null pointer. Flags are written only when true, so a client must read a
    // missing flag as false.
    if (def->size != 0) {
        write_string(out, ",\"Size\":");
        json_write_ulong(out, def->size);
    }
    if (def->dwarf_id >= 0) {
        write_string(out, ",\"DwarfID\":");
        json_write_long(out, def->dwarf_id);
    }
    if (def->eh_frame_id >= 0) {
        write_string(out, ",\"EhFrameID\":");
        json_write_long(out, def->eh_frame_id);
    }
    if (def->big_endian)
        write_string(out, ",\"BigEndian\":true");
    if (def->fp_value)
        write_string(out, ",\"Float\":true");
    // The definition stores the opposite sense, so Readable and Writeable appear when the no_read
    // and no_write flags are clear.
    if (!def->no_read)
        write_string(out, ",\"Readable\":true");
    if (!def->no_write)
        write_string(out, ",\"Writeable\":true");
    if (def->read_once)
        write_string(out, ",\"ReadOnce\":true");
    if (def->write_once)
        write_string(out, ",\"WriteOnce\":true");
    if (def->volatile_value)
        write_string(out, ",\"Volatile\":true");
    if (def->side_effects)
        write_string(out, ",\"SideEffects\":true");
    if (def->left_to_right)
        write_string(out, ",\"LeftToRight\":true");
    if (def->first_bit > 0) {
        write_string(out, ",\"FirstBit\":");
        json_write_long(out, def->first_bit);
    }
    if (def->bits != nullptr) {
        write_string(out, ",\"Bits\":[");
        // The bit list ends at the first negative number: {3, 5, -1} is written as [3,5].
        for (int i = 0; def->bits[i] >= 0; i++) {
            if (i > 0)
                write_stream(out, ',');
            json_write_long(out, def->bits[i]);
        }
        write_stream(out, ']');
    }
    if (def->values != nullptr) {
        write_string(out, ",\"Values\":[");
        // The value list ends with a null pointer. Each value is written with the register's own
        // size, so `value` must point to at least `size` bytes.
        for (int i = 0; def->values[i] != nullptr; i++) {
            const NamedRegisterValue* v = def->values[i];
            if (i > 0)
                write_stream(out, ',');
            write_string(out, "{\"Value\":");
            json_write_binary(out, v->value, def->size);
            if (v->name != nullptr) {
                write_string(out, ",\"Name\":");
                json_write_string(out, v->name);
            }
            if (v->description != nullptr) {
                write_string(out, ",\"Description\":");
                json_write_string(out, v->description);
            }
            write_stream(out, '}');
        }
        write_stream(out, ']');
    }
    if (def->memory_address != 0) {
        write_string(out, ",\"MemoryAddress\":");
        json_write_uint64(out, def->memory_address);
    }
    if (def->memory_context != nullptr) {
        write_string(out, ",\"MemoryContext\":");
        json_write_string(out, def->memory_context);
    }
    // A role in the definition wins; otherwise the register that get_PC_definition returns is
    // marked as the program counter.
    if (def->role != nullptr) {
        write_string(out, ",\"Role\":");
        json_write_string(out, def->role);
    } else if (def == get_PC_definition(ctx)) {
        write_string(out, ",\"Role\":\"PC\"");
    }
    if (def->description != nullptr) {
        write_string(out, ",\"Description\":");
        json_write_string(out, def->description);
    }
    // Offsets in the definitions share one base, so the client gets the distance from the nearest
    // ancestor that has a size; groups of size 0 are skipped. With an ancestor at offset 16, size
    // 8, a register at 20, size 4, fits since 24 <= 24, and Offset is 4. At 24 it would end at 28,
    // outside the ancestor, and Offset is left out.
    const RegisterDefinition* anc = def->parent;
    while (anc != nullptr && anc->size == 0) anc = anc->parent;
    if (anc != nullptr && def->offset >= anc->offset && def->offset + def->size <= anc->offset + anc->size) {
        write_string(out, ",\"Offset\":");
        json_write_ulong(out, def->offset - anc->offset);
    }
    write_stream(out, '}');
}

// ---- getContext, getChildren ----

struct IdArgs {
    // Holds copies, not pointers into the request, so that a run made after a wait still has the
    // token and the ID.
    char token[256];
    char id[256];
};

void get_context_client(IdArgs* args) {
    RegisterRef r{};
    // `r` is filled only when the error is 0; the reply below uses it in that case alone.
    int error = run_checked([&] { r = parse_register(args->id); });
    // Must come before the first byte of the reply: a run that is given up after writing would
    // leave a partial reply that the next run repeats.
    cache_exit();
    Channel* c = cache_channel();
    // The client may have disconnected while the transaction waited, so there may be nobody to
    // answer.
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, args->token, error);
    if (error == 0)
        write_register_object(out, args->id, r.ctx, r.frame, r.def);
    else
        write_string(out, "null");
    write_stream(out, 0);
    protocol_end_reply(out);
}

void get_children_client(IdArgs* args) {
    std::vector<const char*> ids;
    int error = run_checked([&] {
        Context* ctx = nullptr;
        int frame = STACK_TOP_FRAME;
        RegisterDefinition* parent = nullptr;
        bool found = false;
        // The ID is tried as a register, then as a frame, then as a context. The last two leave
        // `parent` null, which selects the top-level registers in the loop below.
        if (id2register(args->id, &ctx, &frame, &parent) == 0 && parent != nullptr) {
            found = true;
        } else if (id2frame(args->id, &ctx, &frame) == 0) {
            found = true;
        } else {
            ctx = id2ctx(args->id);
            frame = STACK_TOP_FRAME;
            found = ctx != nullptr && !ctx->exited;
        }
        // An unknown ID or an exited context is not an error here: the reply is an empty list with
        // error 0.
        if (!found)
            return;
        RegisterDefinition* defs = get_reg_definitions(ctx);
        if (defs == nullptr)
            return;
        StackFrame info{};
        const bool with_frame = frame != STACK_TOP_FRAME;
        // A frame that cannot be found fails the whole command, unlike an unknown ID, which gives
        // an empty list.
        if (with_frame && get_frame_info(ctx, frame, &info) < 0)
            raise_errno();
        // The definitions form one flat array that ends at a null name; children are found by
        // comparing parent pointers, so only direct children are listed and a client asks again
        // for the next level.
        for (RegisterDefinition* r = defs; r->name != nullptr; r++) {
            if (r->parent != parent)
                continue;
            uint64_t v = 0;
            if (with_frame && !info.is_top_frame && r->size != 0 && read_reg_value(&info, r, &v) < 0)
                continue;
            // Copied, so that the list does not depend on how long register2id's result stays
            // valid when it is called for the next register.
            ids.push_back(tmp_strdup(register2id(ctx, with_frame ? frame : STACK_TOP_FRAME, r)));
        }
    });
    // Drops IDs gathered before the failure, so an error comes with an empty list and not a
    // partial one.
    if (error != 0)
        ids.clear();
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, args->token, error);
    write_stream(out, '[');
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ids[i]);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_reply(out);
}

// Reads the request to its end before the transaction starts, so a repeated run does not touch the
// channel's input.
void read_id_command(const char* token, Channel* c, IdArgs* args) {
    strlcpy(args->token, token, sizeof(args->token));
    json_read_string(&c->inp, args->id, sizeof(args->id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void command_get_context(const char* token, Channel* c) {
    IdArgs args{};
    read_id_command(token, c, &args);
    cache_enter<get_context_client>(c, &args);
}

void command_get_children(const char* token, Channel* c) {
    IdArgs args{};
    read_id_command(token, c, &args);
    cache_enter<get_children_client>(c, &args);
}

// ---- get, set ----

void get_client(IdArgs* args) {
    uint8_t* buf = nullptr;
    size_t size = 0;
    int error = run_checked([&] {
        RegisterRef r = parse_register(args->id);
        // The access flags decide how strict the read is. REG_ACCESS_RD_STOP adds
        // check_all_stopped; without REG_ACCESS_RD_RUNNING a context that has state must itself be
        // stopped, or the command fails with ERR_IS_RUNNING.
        if (r.ctx->register_access & REG_ACCESS_RD_STOP)
            check_all_stopped(r.ctx);
        if (!(r.ctx->register_access & REG_ACCESS_RD_RUNNING) && context_has_state(r.ctx) && !r.ctx->stopped)
            str_exception(ERR_IS_RUNNING, "Cannot read register if not stopped");
        size = r.def->size;
        // Temporary memory, still needed after the trap for the reply, and not freed by hand.
        buf = static_cast<uint8_t*>(tmp_alloc_zero(size));
        // Registers of older frames are read through the frame description, those of the top frame
        // straight from the context.
        if (r.frame > 0) {
            StackFrame info{};
            if (get_frame_info(r.ctx, r.frame, &info) < 0 || read_reg_bytes(&info, r.def, 0, size, buf) < 0)
                raise_errno();
        } else if (context_read_reg(r.ctx, r.def, 0, size, buf) < 0) {
            raise_errno();
        }
    });
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, args->token, error);
    // If the ID was refused, `size` is still 0 and the value is empty. If the read itself failed,
    // the buffer goes out beside the error, so the value counts only when the error is 0.
    json_write_binary(out, buf != nullptr ? buf : reinterpret_cast<const uint8_t*>(""), size);
    write_stream(out, 0);
    protocol_end_reply(out);
}

void command_get(const char* token, Channel* c) {
    IdArgs args{};
    read_id_command(token, c, &args);
    cache_enter<get_client>(c, &args);
}

// Ownership of `data` passes from command_set to the transaction. set_client and release_set_args
// both null the pointer after freeing it, so the block is not freed twice.
struct SetArgs {
    char token[256];
    char id[256];
    uint8_t* data; // heap; freed by the run that replies
    size_t size;
};

void set_client(SetArgs* args) {
    bool written = false;
    int error = run_checked([&] {
        RegisterRef r = parse_register(args->id);
        // Only registers of the top frame can be set.
        if (r.frame > 0)
            exception(ERR_INV_CONTEXT);
        if (r.ctx->register_access & REG_ACCESS_WR_STOP)
            check_all_stopped(r.ctx);
        if (!(r.ctx->register_access & REG_ACCESS_WR_RUNNING) && context_has_state(r.ctx) && !r.ctx->stopped)
            str_exception(ERR_IS_RUNNING, "Cannot write register if not stopped");
        check_writable(r.def);
        // Longer data is refused, shorter data is accepted and written from offset 0: 2 bytes for
        // an 8-byte register go to its bytes 0 and 1.
        if (args->size > r.def->size)
            exception(ERR_INV_DATA_SIZE);
        // Empty data succeeds without a write or a change event, but only after the access checks
        // above have passed.
        if (args->size == 0)
            return;
        if (context_write_reg(r.ctx, r.def, 0, static_cast<unsigned>(args->size), args->data) < 0)
            raise_errno();
        written = true;
    });
    cache_exit();
    // Freed only after cache_exit, because a repeated run needs the data again.
    loc_free(args->data);
    args->data = nullptr;
    // Sent before the channel is checked: the register has changed, and the others must hear of it
    // even if the client that asked is gone.
    if (written)
        send_event_register_changed(args->id);
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    protocol_send_reply(&c->out, args->token, error);
}

// The clean-up function handed to cache_enter beside set_client; it frees the same block that
// set_client frees on reaching its end.
void release_set_args(SetArgs* args) {
    loc_free(args->data);
    args->data = nullptr;
}

void command_set(const char* token, Channel* c) {
    SetArgs args{};
    strlcpy(args.token, token, sizeof(args.token));
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    args.data = reinterpret_cast<uint8_t*>(json_read_alloc_binary(&c->inp, &args.size));
    // Frees the data if one of the two checks below raises an error.
    LocPtr<uint8_t> owner(args.data);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // Given up before cache_enter, since set_client frees the data; keeping it would free the
    // block twice.
    owner.release();
    cache_enter<set_client, release_set_args>(c, &args);
}

// ---- getm, setm ----

// One element of a getm or setm list: [register ID, offset, size].
struct Location {
    char id[256];
    unsigned offset;
    unsigned size;
    // Used twice: while parsing it counts the elements read, and in setm_client it is the flag
    // that this location was written.
    int written;
};

struct LocationReader {
    std::vector<Location> locs;
};

// Called once per element, with `written` as the element's index. ["R1",4,2,9] sets the ID, offset
// 4 and size 2; the 9 is skipped, and the count ends at 4.
void read_location_item(InputStream* inp, void* arg) {
    auto* loc = static_cast<Location*>(arg);
    switch (loc->written++) {
    case 0:
        json_read_string(inp, loc->id, sizeof(loc->id));
        break;
    case 1:
        loc->offset = static_cast<unsigned>(json_read_ulong(inp));
        break;
    case 2:
        loc->size = static_cast<unsigned>(json_read_ulong(inp));
        break;
    default:
        json_skip_object(inp);
        break;
    }
}

void read_location(InputStream* inp, void* arg) {
    auto* rd = static_cast<LocationReader*>(arg);
    Location loc{};
    json_read_array(inp, read_location_item, &loc);
    if (loc.written < 3)
        exception(ERR_JSON_SYNTAX);
    // Back to 0 before setm_client uses it as a flag; a leftover 3 would announce changes for
    // registers that were not written.
    loc.written = 0;
    rd->locs.push_back(loc);
}

// The list of a getm or setm command as a heap array the transaction owns.
struct LocationsArgs {
    char token[256];
    Location* locs; // heap; freed by the run that replies
    size_t cnt;
    uint8_t* data; // setm: heap; freed by the run that replies
    size_t data_size;
};

// `frame` is filled only when a register of an older frame is read; for the top frame it stays
// zeroed and unused.
struct CheckedLocation {
    RegisterRef ref;
    StackFrame frame;
};

// The checks every location passes before anything is read or written.
std::vector<CheckedLocation> check_locations(LocationsArgs* args, bool for_write) {
    std::vector<CheckedLocation> out(args->cnt);
    size_t total = 0;
    for (size_t i = 0; i < args->cnt; i++) {
        const Location& loc = args->locs[i];
        CheckedLocation& cl = out[i];
        cl.ref = parse_register(loc.id);
        // Done whatever the access flags say, which is stricter than get and set.
        check_all_stopped(cl.ref.ctx);
        // Added in 64 bits: offset 4294967295 with size 2 would wrap to 1 in 32 bits and pass the
        // check.
        if (static_cast<uint64_t>(loc.offset) + loc.size > cl.ref.def->size)
            exception(ERR_INV_DATA_SIZE);
        if (cl.ref.frame > 0) {
            if (for_write)
                exception(ERR_INV_CONTEXT);
            if (get_frame_info(cl.ref.ctx, cl.ref.frame, &cl.frame) < 0)
                raise_errno();
        }
        // A location of size 0 writes nothing, so it may name a register that cannot be written.
        if (for_write && loc.size != 0)
            check_writable(cl.ref.def);
        // For setm the sizes must be covered by the data: sizes 4 and 2 need 6 bytes, so 5 are
        // refused, while with 8 the last 2 are ignored.
        total += loc.size;
    }
    // Shorter data would leave later locations half written.
    if (for_write && args->data_size < total)
        exception(ERR_INV_DATA_SIZE);
    return out;
}

void getm_client(LocationsArgs* args) {
    std::vector<uint8_t> data;
    int error = run_checked([&] {
        std::vector<CheckedLocation> cls = check_locations(args, false);
        for (size_t i = 0; i < args->cnt; i++) {
            const Location& loc = args->locs[i];
            const CheckedLocation& cl = cls[i];
            // The position is taken as an index before the resize, which may move the buffer.
            // Sizes 4 and 2 land at 0 and 4 and give 6 bytes in request order.
            const size_t at = data.size();
            data.resize(at + loc.size);
            int r = cl.ref.frame > 0 ? read_reg_bytes(const_cast<StackFrame*>(&cl.frame), cl.ref.def, loc.offset,
                                                      loc.size, data.data() + at)
                                     : context_read_reg(cl.ref.ctx, cl.ref.def, loc.offset, loc.size, data.data() + at);
            if (r < 0)
                raise_errno();
        }
    });
    // One failed read voids the whole reply value, so that a client cannot mistake a shorter block
    // for complete data.
    if (error != 0)
        data.clear();
    cache_exit();
    loc_free(args->locs);
    args->locs = nullptr;
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, args->token, error);
    // data() of an empty vector may be null, so a valid pointer is passed with size 0.
    json_write_binary(out, data.empty() ? reinterpret_cast<const uint8_t*>("") : data.data(), data.size());
    write_stream(out, 0);
    protocol_end_reply(out);
}

void setm_client(LocationsArgs* args) {
    int error = run_checked([&] {
        std::vector<CheckedLocation> cls = check_locations(args, true);
        size_t pos = 0;
        for (size_t i = 0; i < args->cnt; i++) {
            Location& loc = args->locs[i];
            if (loc.size == 0)
                continue;
            // A failure here stops the loop, but registers written earlier keep their new values;
            // there is no rollback.
            if (context_write_reg(cls[i].ref.ctx, cls[i].ref.def, loc.offset, loc.size, args->data + pos) < 0)
                raise_errno();
            // Advances only past locations that take data, so `pos` is the sum of the sizes
            // written so far.
            pos += loc.size;
            loc.written = 1;
        }
    });
    cache_exit();
    // Goes by the flags and not by `error`: after a failure at the third location the first two
    // are still announced. A register named twice is announced twice.
    for (size_t i = 0; i < args->cnt; i++) {
        if (args->locs[i].written)
            send_event_register_changed(args->locs[i].id);
    }
    loc_free(args->locs);
    loc_free(args->data);
    args->locs = nullptr;
    args->data = nullptr;
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    protocol_send_reply(&c->out, args->token, error);
}

// Reads the location list into a heap array.
void read_locations(Channel* c, LocationsArgs* args) {
    LocationReader rd;
    json_read_array(&c->inp, read_location, &rd);
    json_test_char(&c->inp, 0);
    args->cnt = rd.locs.size();
    // The array is allocated after the last parsing step, so a syntax error leaves nothing to
    // free. An empty list still gets room for one element, which avoids a request for 0 bytes.
    args->locs = static_cast<Location*>(loc_alloc(sizeof(Location) * (args->cnt > 0 ? args->cnt : 1)));
    if (args->cnt > 0)
        std::memcpy(args->locs, rd.locs.data(), sizeof(Location) * args->cnt);
}

// Serves both getm and setm; for getm `data` is still null from the initialisation.
void release_locations_args(LocationsArgs* args) {
    loc_free(args->locs);
    loc_free(args->data);
    args->locs = nullptr;
    args->data = nullptr;
}

void command_getm(const char* token, Channel* c) {
    LocationsArgs args{};
    strlcpy(args.token, token, sizeof(args.token));
    read_locations(c, &args);
    // Frees the locations if the end-of-message check raises; it is disarmed just before
    // cache_enter, when the transaction takes them over.
    struct Owner {
        LocationsArgs* a;
        ~Owner() {
            if (a != nullptr)
                loc_free(a->locs);
        }
    } owner{&args};
    json_test_char(&c->inp, MARKER_EOM);
    owner.a = nullptr;
    cache_enter<getm_client, release_locations_args>(c, &args);
}

void command_setm(const char* token, Channel* c) {
    LocationsArgs args{};
    strlcpy(args.token, token, sizeof(args.token));
    read_locations(c, &args);
    // Holds a pointer to the arguments rather than to the blocks, so it also covers `data`, which
    // is read only after the guard is set up.
    struct Owner {
        LocationsArgs* a;
        ~Owner() {
            if (a == nullptr)
                return;
            loc_free(a->locs);
            loc_free(a->data);
        }
    } owner{&args};
    args.data = reinterpret_cast<uint8_t*>(json_read_alloc_binary(&c->inp, &args.data_size));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    owner.a = nullptr;
    cache_enter<setm_client, release_locations_args>(c, &args);
}

// ---- search ----

void command_search(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    // The filter is parsed only to consume it: the request must be read to its end before the
    // reply says that searching is unsupported.
    json_skip_object(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token, ERR_UNSUPPORTED);
    write_string(&c->out, "null");
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

} // namespace

// The listener is kept by pointer and there is no removal, so it must live as long as the service.
// Adding it twice means that it is called twice.
void add_registers_event_listener(RegistersEventListener* listener, void* client_data) {
    listeners.push_back(ListenerEntry{listener, client_data});
}

void send_event_register_changed(const char* id) {
    Context* ctx = nullptr;
    int frame = STACK_TOP_FRAME;
    RegisterDefinition* def = nullptr;
    // An ID that no longer names a register context is dropped silently; the function has no
    // result to report it with.
    if (id2register(id, &ctx, &frame, &def) < 0 || ctx == nullptr)
        return;
    // Walks by index and copies the entry, so a callback may add a listener although that can move
    // the vector's storage; the new listener is then called in this same loop.
    for (size_t i = 0; i < listeners.size(); i++) {
        ListenerEntry e = listeners[i];
        if (e.listener->register_changed != nullptr)
            e.listener->register_changed(ctx, frame, def, e.client_data);
    }
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRegisters, "registerChanged");
    // An ID that names frame 0 is rewritten in the STACK_TOP_FRAME form, so clients see one ID for
    // a thread's own register. Others are sent as given.
    if (frame == kTopFrameNumber && def != nullptr)
        json_write_string(out, register2id(ctx, STACK_TOP_FRAME, def));
    else
        json_write_string(out, id);
    write_stream(out, 0);
    protocol_end_event(out);
}

// Tells that the set of registers changed, not a value. The event has no arguments, so it does not
// say which context is meant; listeners are called before clients are told.
void send_event_register_definitions_changed() {
    for (size_t i = 0; i < listeners.size(); i++) {
        ListenerEntry e = listeners[i];
        if (e.listener->register_definitions_changed != nullptr)
            e.listener->register_definitions_changed(e.client_data);
    }
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRegisters, "contextChanged");
    protocol_end_event(out);
}

// `bcg` is kept by pointer for later events and must stay valid; with null, changes reach only the
// listeners.
void ini_registers_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    broadcast_group = bcg;
    add_command_handler(proto, kRegisters, "getContext", command_get_context);
    add_command_handler(proto, kRegisters, "getChildren", command_get_children);
    add_command_handler(proto, kRegisters, "get", command_get);
    add_command_handler(proto, kRegisters, "set", command_set);
    add_command_handler(proto, kRegisters, "getm", command_getm);
    add_command_handler(proto, kRegisters, "setm", command_setm);
    add_command_handler(proto, kRegisters, "search", command_search);
}
