// The proxy symbol reader's reply handlers: each reads the peer's answer
// into its entry (members in any order, unknown ones skipped), checks what
// the agent would run of it, caches the error, and re-runs the waiting
// transactions.
#include "services/symbols/symbols_proxy_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/symbols_proxy_common.h"

namespace symbols_proxy {

namespace {

// ---- reading replies ----

// Reads the error argument, the body and the end of the reply; the error of
// the reply, or the code of a failure to read it (the rest of the message is
// then skipped).
template <class Body> int read_reply(Channel* c, Body&& body) {
    // The body runs even when the peer reports an error, because the reply still carries its other
    // arguments and they have to be taken off the stream. An entry can therefore hold data and an
    // error at once.
    int err = 0;
    // Tells a failure inside the arguments from a failure of the last test, when all arguments had
    // been read and just the end marker did not match.
    bool at_end = false;
    const int trap = trap_run([&] {
        err = read_errno(&c->inp);
        body(&c->inp);
        json_test_char(&c->inp, 0);
        at_end = true;
        json_test_char(&c->inp, MARKER_EOM);
    });
    // The channel goes on to carry other messages, so a failed read has to drain this one before
    // returning. If the arguments were complete and the marker is next, one read takes it;
    // otherwise bytes are dropped until a marker comes.
    if (trap != 0) {
        if (!at_end || peek_stream(&c->inp) != MARKER_EOM)
            proxy_skip_message(&c->inp);
        else
            read_stream(&c->inp);
        // The failure to read wins over an error the peer sent, since a reply that broke off
        // cannot be relied on for either.
        return trap;
    }
    return err;
}

// The same for an answer that names registers: a register ID that names
// none of the agent's fails the whole answer.
template <class Body> int read_reply_with_registers(Channel* c, Body&& body) {
    // The code is a global that resolve_register sets while the body runs, so a value left by an
    // earlier answer would fail this one. Reading goes on after an unknown register, which keeps
    // the stream in step; the last failure is the one reported.
    id2register_error = 0;
    const int err = read_reply(c, body);
    return err != 0 ? err : id2register_error;
}

// Re-runs the waiting transactions; frees an entry dropped while its
// command was out.
void reply_done(Entry* e) {
    // Callers store the result and the error in the entry before they come here, because the
    // transactions woken by this call look for them there. They must not touch the entry
    // afterwards, as it may be freed below.
    cache_notify_later(&e->cache);
    // A symbol entry can have two commands out, one for its context and one for its children.
    // Pending is asked again so that the first reply leaves a disposed entry alone and the last
    // one frees it.
    if (e->disposed && !e->is_pending())
        free_entry(e);
}

std::string read_std_string(InputStream* inp, bool* present) {
    char* s = json_read_alloc_string(inp);
    *present = s != nullptr;
    // Null and "" both give an empty string; `present` is what tells them apart. The text is
    // copied so that the heap buffer can be released at once.
    std::string r = s != nullptr ? s : "";
    loc_free(s);
    return r;
}

void read_opt(InputStream* inp, OptStr* out) {
    bool present = false;
    out->s = read_std_string(inp, &present);
    out->set = present;
}

// A list of IDs: an array, a single string, or null.
void read_id_list(InputStream* inp, std::vector<std::string>* ids) {
    // Clearing first makes the list hold just this answer. ["A","B"] gives two IDs, "A" gives one,
    // and null or "" gives an empty list.
    ids->clear();
    const int ch = json_peek(inp);
    if (ch == '[') {
        json_read_array(
            inp,
            [](InputStream* in, void* arg) {
                bool present = false;
                // A null element is kept as an empty string, so the list has as many items as the
                // peer's array, unlike the single-string form below, which drops an empty ID.
                std::string s = read_std_string(in, &present);
                static_cast<std::vector<std::string>*>(arg)->push_back(std::move(s));
            },
            ids);
        return;
    }
    bool present = false;
    std::string s = read_std_string(inp, &present);
    if (present && !s.empty())
        ids->push_back(std::move(s));
}

// A register of the agent named by a peer's ID; null (and the error kept
// for the whole answer) when it names none.
RegisterDefinition* resolve_register(const char* id) {
    // The ID lookup also yields a context and a frame; both are discarded, since a command needs
    // the definition alone.
    Context* ctx = nullptr;
    int frame = 0;
    RegisterDefinition* def = nullptr;
    if (id2register(id, &ctx, &frame, &def) < 0) {
        // Recorded rather than raised: the caller can finish reading the message, and
        // read_reply_with_registers turns the code into the error of the answer.
        id2register_error = errno;
        return nullptr;
    }
    return def;
}

// Passed through the array reader's single void pointer: where commands are appended, and the
// owner of the heap blocks they point to.
struct CommandListState {
    std::vector<StackTracingCommand>* cmds;
    Blocks* blocks;
};

void read_scheme_member(InputStream* inp, const char* name, void* arg) {
    // The numbers are narrowed to the width of their fields. AddrSize is the exception in its
    // target: it belongs to the command itself, not to the register ID scheme.
    auto* cmd = static_cast<StackTracingCommand*>(arg);
    if (std::strcmp(name, "Machine") == 0)
        cmd->reg_id_scheme.machine = static_cast<uint16_t>(json_read_ulong(inp));
    else if (std::strcmp(name, "ABI") == 0)
        cmd->reg_id_scheme.abi = static_cast<uint8_t>(json_read_ulong(inp));
    else if (std::strcmp(name, "FPABI") == 0)
        cmd->reg_id_scheme.fp_abi = static_cast<uint8_t>(json_read_ulong(inp));
    else if (std::strcmp(name, "ELF64") == 0)
        cmd->reg_id_scheme.elf64 = static_cast<uint8_t>(json_read_boolean(inp));
    else if (std::strcmp(name, "BigEndian") == 0)
        cmd->reg_id_scheme.big_endian = static_cast<uint8_t>(json_read_boolean(inp));
    else if (std::strcmp(name, "RegIdType") == 0)
        cmd->reg_id_scheme.id_type = static_cast<uint8_t>(json_read_ulong(inp));
    else if (std::strcmp(name, "AddrSize") == 0)
        cmd->addr_size = json_read_ulong(inp);
    else
        json_skip_object(inp);
}

// One command of a flat command list: its code and its operands. The agent
// runs these programs on read-only queries, so commands that stop, write
// registers or write memory are refused, and so are reads and pieces that
// would make it allocate without bound.
void read_location_command(InputStream* inp, void* arg) {
    auto* st = static_cast<CommandListState*>(arg);
    // Zeroed, so operands that a command does not carry stay 0 or null.
    StackTracingCommand cmd{};
    // Codes and operands are elements of one flat array, so each case must consume exactly its own
    // operands and the commas before them. For NUMBER, 5, FP, ADD the callback runs three times;
    // if the 5 were left unread, it would be taken for the next command code.
    cmd.cmd = static_cast<int>(json_read_long(inp));
    char id[256];
    switch (cmd.cmd) {
    case SFT_CMD_NUMBER:
        json_test_char(inp, ',');
        cmd.num = json_read_int64(inp);
        break;
    case SFT_CMD_REGISTER:
        json_test_char(inp, ',');
        json_read_string(inp, id, sizeof(id));
        // An unknown register leaves a null here and the command still joins the list; the answer
        // as a whole then carries the error.
        cmd.reg = resolve_register(id);
        break;
    case SFT_CMD_RD_MEM:
    case SFT_CMD_RD_PIECES:
        json_test_char(inp, ',');
        // Read as unsigned and then cast, so a size of 2^63 or more turns negative and is caught
        // by the lower bound below. Sizes 0 to 8 pass, 9 is refused.
        cmd.num = static_cast<int64_t>(json_read_uint64(inp));
        json_test_char(inp, ',');
        cmd.big_endian = json_read_boolean(inp);
        if (cmd.num < 0 || cmd.num > kMaxReadSize)
            str_fmt_exception(ERR_INV_DATA_SIZE, "Invalid memory read size %lld in a location command",
                              static_cast<long long>(cmd.num));
        break;
    case SFT_CMD_ARG:
    case SFT_CMD_SET_ARG:
        json_test_char(inp, ',');
        cmd.num = static_cast<uint32_t>(json_read_uint64(inp));
        break;
    case SFT_CMD_LOCATION: {
        json_test_char(inp, ',');
        size_t size = 0;
        char* code = json_read_alloc_binary(inp, &size);
        // Handed to the entry's blocks before anything else is read: the reads that follow can
        // raise, and the block is then still freed with the entry.
        if (code != nullptr)
            st->blocks->list.push_back(code);
        cmd.code = reinterpret_cast<uint8_t*>(code);
        cmd.code_size = size;
        json_test_char(inp, ',');
        json_read_struct(inp, read_scheme_member, &cmd);
        // The peer supplies expression bytes and their register numbering; the function that
        // evaluates them is the agent's own.
        cmd.fn = evaluate_vm_expression;
        break;
    }
    case SFT_CMD_PIECE: {
        json_test_char(inp, ',');
        cmd.bit_offs = static_cast<uint32_t>(json_read_uint64(inp));
        json_test_char(inp, ',');
        cmd.bit_size = static_cast<uint32_t>(json_read_uint64(inp));
        json_test_char(inp, ',');
        json_read_string(inp, id, sizeof(id));
        // An empty ID means that the piece names no register; it is not looked up, which would
        // fail the answer.
        if (id[0] != 0)
            cmd.reg = resolve_register(id);
        json_test_char(inp, ',');
        size_t size = 0;
        char* value = json_read_alloc_binary(inp, &size);
        if (value != nullptr)
            st->blocks->list.push_back(value);
        cmd.value = reinterpret_cast<uint8_t*>(value);
        // The limit is 64 << 13 = 524288 bits, which is 64 KiB. It is tested before the length
        // check below uses the size.
        if (cmd.bit_size > kMaxPieceBits)
            str_fmt_exception(ERR_INV_DATA_SIZE, "Invalid piece size %u bits in a location command", cmd.bit_size);
        // An implicit value must have enough bytes for the piece, rounded up: 12 bits need (12 +
        // 7) / 8 = 2 bytes. A longer value is accepted, and a null one means there is no implicit
        // value.
        if (value != nullptr && size < (size_t(cmd.bit_size) + 7) / 8)
            exception(ERR_JSON_SYNTAX);
        break;
    }
    // These commands have no operands in the list, so the code alone completes them.
    case SFT_CMD_FP:
    case SFT_CMD_ADD:
    case SFT_CMD_SUB:
    case SFT_CMD_MUL:
    case SFT_CMD_DIV:
    case SFT_CMD_AND:
    case SFT_CMD_OR:
    case SFT_CMD_XOR:
    case SFT_CMD_NOT:
    case SFT_CMD_GE:
    case SFT_CMD_GT:
    case SFT_CMD_LE:
    case SFT_CMD_LT:
    case SFT_CMD_SHL:
    case SFT_CMD_SHR:
    case SFT_CMD_RD_REG_LINK:
        break;
    // The switch is a list of what is accepted: a command code added to the agent later is refused
    // here until it gets a case that reads its operands.
    default:
        str_fmt_exception(ERR_UNSUPPORTED, "Location command %d is not accepted from a peer", cmd.cmd);
    }
    // Reached after the checks of its case, so a refused command does not enter the list; those
    // before it stay in.
    st->cmds->push_back(cmd);
}

// A command list; false for null.
bool read_command_list(InputStream* inp, std::vector<StackTracingCommand>* cmds, Blocks* blocks) {
    // A list sent twice replaces the earlier commands. Blocks of the earlier ones stay with the
    // entry until it is freed.
    cmds->clear();
    CommandListState st{cmds, blocks};
    return json_read_array(inp, read_location_command, &st) != 0;
}

} // namespace

// Fills a symbol's entry from the reply about its properties. A non-zero `error` on entry means
// there is no reply to read; it is cached like an error the peer sent.
void validate_context(Channel* c, void* arg, int error) {
    auto* e = static_cast<SymInfoCache*>(arg);
    // Cleared before reply_done, which would otherwise take this command as still out and not free
    // a disposed entry. context_done is set on failure too, because the error is itself the cached
    // answer.
    e->pending = nullptr;
    e->context_done = true;
    // Kept apart from e->ctx while reading, since ~Entry unlocks whatever e->ctx holds: the field
    // may be set just together with taking a reference.
    Context* owner = nullptr;
    if (error == 0) {
        // The member callback has no captures and gets one pointer, so the entry and the owner's
        // slot travel as a pair.
        std::pair<SymInfoCache*, Context**> fields(e, &owner);
        error = read_reply(c, [&](InputStream* inp) {
            json_read_struct(
                inp,
                [](InputStream* in, const char* name, void* a) {
                    auto* r = static_cast<std::pair<SymInfoCache*, Context**>*>(a);
                    SymInfoCache* x = r->first;
                    if (std::strcmp(name, "OwnerID") == 0) {
                        char id[256];
                        // An ID that names no context leaves the owner null, as does a reply
                        // without this member; both are turned into an error after the reading.
                        json_read_string(in, id, sizeof(id));
                        *r->second = id2ctx(id);
                    } else if (std::strcmp(name, "Name") == 0)
                        read_opt(in, &x->name);
                    else if (std::strcmp(name, "UpdatePolicy") == 0)
                        x->update_policy = static_cast<int>(json_read_long(in));
                    else if (std::strcmp(name, "Class") == 0)
                        x->sym_class = static_cast<int>(json_read_long(in));
                    else if (std::strcmp(name, "TypeClass") == 0)
                        x->type_class = static_cast<int>(json_read_long(in));
                    else if (std::strcmp(name, "TypeID") == 0)
                        read_opt(in, &x->type_id);
                    else if (std::strcmp(name, "BaseTypeID") == 0)
                        read_opt(in, &x->base_type_id);
                    else if (std::strcmp(name, "IndexTypeID") == 0)
                        read_opt(in, &x->index_type_id);
                    else if (std::strcmp(name, "ContainerID") == 0)
                        read_opt(in, &x->container_id);
                    else if (std::strcmp(name, "Size") == 0) {
                        // Read as signed so that a negative number can be recognised. It is
                        // flagged, not raised, which lets the remaining members be read; the error
                        // is set below. Length shares the flag.
                        const int64_t n = json_read_int64(in);
                        if (n < 0)
                            x->size_negative = true;
                        x->size = static_cast<uint64_t>(n);
                        x->has_size = true;
                    } else if (std::strcmp(name, "Length") == 0) {
                        const int64_t n = json_read_int64(in);
                        if (n < 0)
                            x->size_negative = true;
                        x->length = static_cast<uint64_t>(n);
                        x->has_length = true;
                    } else if (std::strcmp(name, "LowerBound") == 0) {
                        x->lower_bound = json_read_int64(in);
                        x->has_lower_bound = true;
                    } else if (std::strcmp(name, "BinaryScale") == 0)
                        x->props.binary_scale = static_cast<int32_t>(json_read_long(in));
                    else if (std::strcmp(name, "DecimalScale") == 0)
                        x->props.decimal_scale = static_cast<int32_t>(json_read_long(in));
                    else if (std::strcmp(name, "BitStride") == 0)
                        x->props.bit_stride = static_cast<uint32_t>(json_read_ulong(in));
                    else if (std::strcmp(name, "LocalEntryOffset") == 0)
                        x->props.local_entry_offset = static_cast<uint32_t>(json_read_ulong(in));
                    else if (std::strcmp(name, "Flags") == 0)
                        x->flags = static_cast<uint32_t>(json_read_ulong(in));
                    else if (std::strcmp(name, "Frame") == 0)
                        x->frame = static_cast<int>(json_read_long(in));
                    else
                        json_skip_object(in);
                },
                &fields);
        });
        // A missing or exited owner is reported ahead of a bad size. These tests are made after
        // the whole structure is read, since the members come in any order.
        if (error == 0) {
            if (owner == nullptr)
                error = ERR_INV_CONTEXT;
            else if (owner->exited)
                error = ERR_ALREADY_EXITED;
            else if (e->size_negative)
                error = set_errno(ERR_INV_DATA_SIZE, "Negative symbol size or length");
        }
        // A new symbol entry starts in flush_mm, before its policy is known. Unless the peer says
        // that it depends on the memory map alone, it moves to flush_rc, where starts and stops
        // are examined. A disposed entry has already been unlinked and must not be put back into a
        // list.
        if (!e->disposed && e->update_policy != UPDATE_ON_MEMORY_MAP_CHANGES) {
            list_remove(&e->flush.link);
            list_add_last(&e->flush.link, &flush_rc);
        }
    }
    // Takes the reference that ~Entry gives back. It is taken on an error as well, for instance
    // when the owner has exited.
    if (owner != nullptr) {
        context_lock(owner);
        e->ctx = owner;
    }
    // Stored as a report, from which error_errno makes a new code each time the cached answer is
    // used.
    e->set_error(error);
    reply_done(e);
}

// Works on its own pending pointer, done flag and error, apart from those of validate_context,
// because both commands can be out for one symbol; a failed child query leaves the symbol's
// properties usable.
void validate_children(Channel* c, void* arg, int error) {
    auto* e = static_cast<SymInfoCache*>(arg);
    e->pending_children = nullptr;
    e->children_done = true;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { read_id_list(inp, &e->children); });
    // The earlier report is released before its pointer is overwritten, as set_error does for the
    // main error.
    release_error_report(e->error_children);
    e->error_children = error != 0 ? get_error_report(error) : nullptr;
    reply_done(e);
}

// A null type ID is a valid answer: has_type stays false and no error is set, so it can be told
// from a failed request.
void validate_array_type_id(Channel* c, void* arg, int error) {
    auto* e = static_cast<ArrayTypeCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { e->type_id = read_std_string(inp, &e->has_type); });
    e->set_error(error);
    reply_done(e);
}
void validate_find(Channel* c, void* arg, int error) {
    auto* e = static_cast<FindSymCache*>(arg);
    e->pending = nullptr;
    // One match and several arrive in different forms; read_id_list brings both into the same
    // list.
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { read_id_list(inp, &e->ids); });
    e->set_error(error);
    reply_done(e);
}

namespace {

void read_discriminant_value(InputStream* inp, void* arg) {
    auto* list = static_cast<std::vector<DiscriminantRange>*>(arg);
    DiscriminantRange r{};
    // A single value becomes a range of one: 5 gives x = y = 5, while {"X":1,"Y":3} gives 1 to 3.
    // A bound missing from the structure stays 0.
    if (json_peek(inp) == '{') {
        json_read_struct(
            inp,
            [](InputStream* in, const char* name, void* a) {
                auto* x = static_cast<DiscriminantRange*>(a);
                if (std::strcmp(name, "X") == 0)
                    x->x = json_read_int64(in);
                else if (std::strcmp(name, "Y") == 0)
                    x->y = json_read_int64(in);
                else
                    json_skip_object(in);
            },
            &r);
    } else {
        r.x = r.y = json_read_int64(inp);
    }
    list->push_back(r);
}

void read_location_member(InputStream* inp, const char* name, void* arg) {
    // The lists go into the entry's vectors and `info` is not pointed at them yet: they may still
    // grow or be replaced until the reply ends.
    auto* e = static_cast<LocInfoCache*>(arg);
    if (std::strcmp(name, "ArgCnt") == 0)
        e->info.args_cnt = static_cast<uint32_t>(json_read_uint64(inp));
    else if (std::strcmp(name, "CodeAddr") == 0)
        e->info.code_addr = json_read_uint64(inp);
    else if (std::strcmp(name, "CodeSize") == 0)
        e->info.code_size = json_read_uint64(inp);
    else if (std::strcmp(name, "BigEndian") == 0)
        e->info.big_endian = json_read_boolean(inp);
    else if (std::strcmp(name, "ValueCmds") == 0)
        read_command_list(inp, &e->cmds, &e->blocks);
    else if (std::strcmp(name, "Discriminant") == 0) {
        e->discr.clear();
        json_read_array(inp, read_discriminant_value, &e->discr);
    } else
        json_skip_object(inp);
}

} // namespace

void validate_location_info(Channel* c, void* arg, int error) {
    auto* e = static_cast<LocInfoCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply_with_registers(c, [&](InputStream* inp) { json_read_struct(inp, read_location_member, e); });
    // Pointers are taken after the last append, since growing a vector moves its data. The vectors
    // belong to the entry, so the pointers hold for as long as it lives and the vectors are left
    // unchanged. The maximum equals the count: there is no room to append.
    if (!e->cmds.empty()) {
        e->info.value_cmds = e->cmds.data();
        e->info.value_cmds_cnt = e->info.value_cmds_max = static_cast<unsigned>(e->cmds.size());
    }
    if (!e->discr.empty()) {
        e->info.discr_lst = e->discr.data();
        e->info.discr_cnt = static_cast<unsigned>(e->discr.size());
    }
    e->set_error(error);
    reply_done(e);
}

namespace {

void read_stack_trace_register(InputStream* inp, const char* name, void* arg) {
    auto* e = static_cast<FrameInfoCache*>(arg);
    auto seq = std::make_unique<Sequence>();
    // The member's name is the register ID and its value the command list. The list is read first
    // because it must leave the stream whether or not the register is kept.
    read_command_list(inp, &seq->cmds, &e->blocks);
    // A register with a null or empty list is dropped before its ID is resolved, so an ID unknown
    // to the agent fails the answer just when it comes with commands.
    if (seq->cmds.empty())
        return;
    RegisterDefinition* reg = resolve_register(name);
    if (reg == nullptr)
        return;
    seq->seq.reg = reg;
    seq->seq.cmds_cnt = static_cast<int>(seq->cmds.size());
    // The sequence is on the heap and is moved by pointer, so this address stays good when `regs`
    // grows.
    seq->seq.cmds = seq->cmds.data();
    e->regs.push_back(std::move(seq));
}

void read_frame_fp(InputStream* inp, FrameInfoCache* e) {
    auto seq = std::make_unique<Sequence>();
    read_command_list(inp, &seq->cmds, &e->blocks);
    // Without commands `fp` is left as it was, and validate_frame hands out null if nothing else
    // set it.
    if (seq->cmds.empty())
        return;
    seq->seq.cmds_cnt = static_cast<int>(seq->cmds.size());
    seq->seq.cmds = seq->cmds.data();
    e->fp = std::move(seq);
}

void read_inlined_member(InputStream* inp, const char* name, void* arg) {
    auto* sub = static_cast<Inlined*>(arg);
    if (std::strcmp(name, "ID") == 0) {
        // Frees the ID of an earlier member of the same name; without this a repeated ID would
        // leak.
        loc_free(sub->info.func_id);
        char* id = json_read_alloc_string(inp);
        // Handed out as a multiplexed ID, as every other reader's.
        char prefix[16];
        // With reader index 2 the peer's ID S7 becomes @M2.S7. The buffer holds the longest int: 2
        // + 11 + 1 characters and the terminator make 15.
        std::snprintf(prefix, sizeof(prefix), "@M%d.", proxy_reader_symbol_reader.index);
        sub->info.func_id = id != nullptr ? loc_strdup2(prefix, id) : nullptr;
        loc_free(id);
    } else if (std::strcmp(name, "Area") == 0) {
        loc_free(sub->info.area.directory);
        loc_free(sub->info.area.file);
        read_code_area(inp, &sub->info.area);
    } else {
        json_skip_object(inp);
    }
}

void read_stack_frame_props(InputStream* inp, const char* name, void* arg) {
    auto* e = static_cast<FrameInfoCache*>(arg);
    if (std::strcmp(name, "CodeAddr") == 0)
        e->info.addr = json_read_uint64(inp);
    else if (std::strcmp(name, "CodeSize") == 0)
        e->info.size = json_read_uint64(inp);
    else if (std::strcmp(name, "FP") == 0)
        read_frame_fp(inp, e);
    else if (std::strcmp(name, "Regs") == 0)
        json_read_struct(inp, read_stack_trace_register, e);
    else if (std::strcmp(name, "Inlined") == 0) {
        json_read_array(
            inp,
            [](InputStream* in, void* a) {
                auto* x = static_cast<FrameInfoCache*>(a);
                auto sub = std::make_unique<Inlined>();
                Inlined* raw = sub.get();
                // The entry owns the record before its members are read, so a failure halfway
                // still frees the strings read so far. The raw pointer stays valid because the
                // vector moves just the owning pointers.
                x->subs.push_back(std::move(sub));
                json_read_struct(in, read_inlined_member, raw);
            },
            e);
    } else
        json_skip_object(inp);
}

} // namespace

// Reads one of two reply forms, then builds the arrays of pointers that StackTracingInfo needs.
// props_form has to match the command that was sent, since the reply itself is not examined to
// tell the forms apart.
void validate_frame(Channel* c, void* arg, int error) {
    auto* e = static_cast<FrameInfoCache*>(arg);
    e->pending = nullptr;
    if (error == 0) {
        error = read_reply_with_registers(c, [&](InputStream* inp) {
            if (e->props_form) {
                json_read_struct(inp, read_stack_frame_props, e);
                return;
            }
            // The plain form is positional: address, size, frame pointer commands, registers, with
            // a zero byte between them. The zero after the last one is tested by read_reply.
            e->info.addr = json_read_uint64(inp);
            json_test_char(inp, 0);
            e->info.size = json_read_uint64(inp);
            json_test_char(inp, 0);
            read_frame_fp(inp, e);
            json_test_char(inp, 0);
            json_read_struct(inp, read_stack_trace_register, e);
        });
    }
    // A failed or empty answer is made to cover the one address that was asked about, so the
    // cached range is never empty: for 0x1000 it is 0x1000 with size 1. On an error this also
    // replaces a range that had been read.
    if (error != 0 || e->info.size == 0) {
        e->info.addr = e->addr;
        e->info.size = 1;
    }
    // Done after reading, when the vectors no longer grow. The pointer arrays refer to records on
    // the heap that the entry owns, and an empty array is handed out as null with a count of 0.
    e->info.fp = e->fp ? &e->fp->seq : nullptr;
    for (auto& r : e->regs) e->reg_ptrs.push_back(&r->seq);
    for (auto& sub : e->subs) e->sub_ptrs.push_back(&sub->info);
    e->info.regs = e->reg_ptrs.empty() ? nullptr : e->reg_ptrs.data();
    e->info.reg_cnt = static_cast<int>(e->reg_ptrs.size());
    e->info.subs = e->sub_ptrs.empty() ? nullptr : e->sub_ptrs.data();
    e->info.sub_cnt = static_cast<int>(e->sub_ptrs.size());
    e->set_error(error);
    reply_done(e);
}

namespace {

void read_file_info_props(InputStream* inp, const char* name, void* arg) {
    auto* e = static_cast<FileInfoCache*>(arg);
    if (std::strcmp(name, "Addr") == 0)
        e->info.addr = json_read_uint64(inp);
    else if (std::strcmp(name, "Size") == 0)
        e->info.size = json_read_uint64(inp);
    else if (std::strcmp(name, "FileName") == 0)
        read_opt(inp, &e->file_name);
    else if (std::strcmp(name, "FileError") == 0) {
        // The object is always read, to take it off the stream, but just the first error is kept:
        // a second report would overwrite the pointer and lose the first. It is separate from the
        // reply's error, so a successful answer can still carry a problem with the file.
        const int err = read_error_object(inp);
        if (e->file_error == nullptr && err != 0)
            e->file_error = get_error_report(err);
    } else if (std::strcmp(name, "DynLoader") == 0)
        e->info.dyn_loader = json_read_boolean(inp);
    else
        json_skip_object(inp);
}

} // namespace

void validate_file(Channel* c, void* arg, int error) {
    auto* e = static_cast<FileInfoCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { json_read_struct(inp, read_file_info_props, e); });
    // A peer that does not know the command serves no address.
    if (get_error_code(error) == ERR_INV_COMMAND) {
        // Turned into a successful answer without a file name, which is then cached, so the peer
        // is not asked the same again while the entry lives.
        error = 0;
        e->file_name.clear();
    }
    // Points into the entry's own string and is set after the last change to it; null when the
    // peer sent no name.
    e->info.file_name = e->file_name.c();
    e->set_error(error);
    reply_done(e);
}

namespace {

void read_address_attrs(InputStream* inp, const char* name, void* arg) {
    // The range goes into range_addr and range_size, leaving `addr`, the address of the question,
    // untouched. Members that are absent leave the ISA unset and the numbers at 0.
    auto* e = static_cast<AddressInfoCache*>(arg);
    if (std::strcmp(name, "Addr") == 0)
        e->range_addr = json_read_uint64(inp);
    else if (std::strcmp(name, "Size") == 0)
        e->range_size = json_read_uint64(inp);
    else if (std::strcmp(name, "ISA") == 0)
        read_opt(inp, &e->isa);
    else if (std::strcmp(name, "PLT") == 0)
        e->plt = json_read_uint64(inp);
    else
        json_skip_object(inp);
}

} // namespace

// Unlike validate_frame, this gives a failed answer no substitute range: the error alone tells
// that the members hold no result.
void validate_address_info(Channel* c, void* arg, int error) {
    auto* e = static_cast<AddressInfoCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { json_read_struct(inp, read_address_attrs, e); });
    e->set_error(error);
    reply_done(e);
}

} // namespace symbols_proxy
