#include "services/symbols/symbols_proxy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/loc_machine.h"
#include "services/memorymap.h"
#include "services/stacktrace.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/symbols_mux.h"

namespace {

inline constexpr char kSymbols[] = "Symbols";
inline constexpr char kSymbolsLock[] = "Symbols";

inline constexpr int kBuckets = 127;
inline constexpr int kTables = 9;

enum : int {
    TABLE_SYM_INFO = 0,
    TABLE_FIND_NAME = 1,
    TABLE_FIND_ADDR = 2,
    TABLE_FIND_SCOPE = 3,
    TABLE_LIST = 4,
    TABLE_FILE = 5,
    TABLE_FRAME = 6,
    TABLE_ADDRESS = 7,
    TABLE_LOCATION = 8,
};

inline constexpr uint32_t kSymInfoMagic = 0x38254865;
inline constexpr uint32_t kFindMagic = 0x89058765;
inline constexpr uint32_t kFileInfoMagic = 0x87653487;
inline constexpr uint32_t kFrameInfoMagic = 0x10837608;
inline constexpr uint32_t kAddressInfoMagic = 0x28658765;
inline constexpr uint32_t kLocInfoMagic = 0x09878751;
inline constexpr uint32_t kArrayTypeMagic = 0x92745446;

// Bounds on what a peer's location program may make the agent read: a
// memory read is at most one register wide, a piece at most 64 KiB.
inline constexpr int64_t kMaxReadSize = 8;
inline constexpr uint64_t kMaxPieceBits = uint64_t(64) << 13;

struct Entry;

// A list link that knows its entry (entries are not standard-layout).
struct Node {
    LINK link;
    Entry* entry;
};

inline Entry* node_entry(LINK* l) { return reinterpret_cast<Node*>(l)->entry; }

// The head every cached answer shares.
struct Entry {
    uint32_t magic = 0;
    Node bucket{};     // in its hash bucket (or, for array types, its symbol's list)
    Node flush{};      // in flush_rc or flush_mm
    DataCache cache{}; // transactions waiting for the reply
    ReplyHandlerInfo* pending = nullptr;
    ErrorReport* error = nullptr;
    int error_code = 0;     // the plain code of `error`
    Context* ctx = nullptr; // referenced
    bool disposed = false;

    Entry() {
        bucket.entry = this;
        flush.entry = this;
        list_init(&bucket.link);
        list_init(&flush.link);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    virtual ~Entry() {
        magic = 0;
        cache_dispose(&cache);
        release_error_report(error);
        if (ctx != nullptr)
            context_unlock(ctx);
    }
    virtual bool is_pending() const { return pending != nullptr; }

    void set_error(int err) {
        release_error_report(error);
        error = err != 0 ? get_error_report(err) : nullptr;
        error_code = err != 0 ? get_error_code(err) : 0;
    }
    // A fresh message code for the cached error.
    int error_errno() const { return error != nullptr ? set_error_report_errno(error) : 0; }
};

// Heap blocks of a command list (expression code, implicit values).
struct Blocks {
    std::vector<void*> list;
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        for (void* p : list) loc_free(p);
    }
};

struct ArrayTypeCache : Entry {
    uint64_t length = 0;
    bool has_type = false;
    std::string type_id;
};

struct OptStr {
    bool set = false;
    std::string s;
    const char* c() const { return set ? s.c_str() : nullptr; }
    void clear() {
        set = false;
        s.clear();
    }
};

struct SymInfoCache : Entry {
    std::string id;
    OptStr type_id, base_type_id, index_type_id, container_id, name;
    int update_policy = 0;
    bool stale = false;
    int sym_class = 0;
    int type_class = 0;
    bool has_size = false, has_length = false, has_lower_bound = false;
    int frame = STACK_NO_FRAME;
    uint32_t flags = 0;
    SymbolProperties props{};
    uint64_t size = 0;
    uint64_t length = 0;
    int64_t lower_bound = 0;
    bool size_negative = false;
    std::vector<std::string> children;
    ReplyHandlerInfo* pending_children = nullptr;
    ErrorReport* error_children = nullptr;
    bool context_done = false;
    bool children_done = false;
    LINK arrays; // its ArrayTypeCache entries

    SymInfoCache() { list_init(&arrays); }
    ~SymInfoCache() override;
    bool is_pending() const override { return pending != nullptr || pending_children != nullptr; }
};

struct FindSymCache : Entry {
    int update_policy = 0;
    int frame = STACK_NO_FRAME;
    uint64_t ip = 0;
    uint64_t addr = 0;
    bool has_scope = false;
    std::string scope_id;
    std::string name;
    std::vector<std::string> ids;
    ~FindSymCache() override;
};

struct FileInfoCache : Entry {
    uint64_t addr = 0;
    SymbolFileInfo info{};
    OptStr file_name;
    ErrorReport* file_error = nullptr;
    ~FileInfoCache() override { release_error_report(file_error); }
};

// One command sequence as handed out, with the commands it owns.
struct Sequence {
    StackTracingCommandSequence seq{};
    std::vector<StackTracingCommand> cmds;
};

struct Inlined {
    InlinedFunctionInfo info{};
    ~Inlined() {
        loc_free(info.func_id);
        loc_free(info.area.directory);
        loc_free(info.area.file);
    }
};

struct FrameInfoCache : Entry {
    uint64_t addr = 0;
    StackTracingInfo info{};
    std::unique_ptr<Sequence> fp;
    std::vector<std::unique_ptr<Sequence>> regs;
    std::vector<StackTracingCommandSequence*> reg_ptrs;
    std::vector<std::unique_ptr<Inlined>> subs;
    std::vector<InlinedFunctionInfo*> sub_ptrs;
    Blocks blocks;
    bool props_form = false;
};

struct AddressInfoCache : Entry {
    uint64_t addr = 0;
    OptStr isa;
    uint64_t range_addr = 0;
    uint64_t range_size = 0;
    uint64_t plt = 0;
};

struct LocInfoCache : Entry {
    std::string id;
    uint64_t ip = 0;
    LocationInfo info{};
    std::vector<StackTracingCommand> cmds;
    std::vector<DiscriminantRange> discr;
    Blocks blocks;
};

// One per channel that asked a question.
struct SymbolsCache {
    Channel* channel = nullptr;
    bool service_available = false;
    bool use_frame_info = false;
    bool no_frame_info = false;
    LINK tables[kTables][kBuckets];
};

// The handle this reader makes: the common head, then its entry.
struct ProxySymbol {
    Symbol head;
    SymInfoCache* entry;
};

// Never destroyed: caches of channels still open when the agent ends stay
// reachable, and no destructor runs after the event loop has gone.
std::vector<SymbolsCache*>& root = *new std::vector<SymbolsCache*>; // newest first
LINK flush_rc;
LINK flush_mm;
bool symbols_cleanup_posted = false;
bool symbols_cleanup_delayed = false;
FindSymCache* find_next_owner = nullptr;
size_t find_next_pos = 0;
int id2register_error = 0;

extern SymbolReader proxy_reader_symbol_reader;

void delete_entry(void* e) { delete static_cast<Entry*>(e); }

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

uint32_t str_sum(const char* s) {
    uint32_t sum = 0;
    if (s != nullptr)
        for (; *s; s++) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return sum;
}

uint64_t ctx_term(const Context* ctx) { return reinterpret_cast<uintptr_t>(ctx) / 16; }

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
    if (symbols_cleanup_posted)
        symbols_cleanup_delayed = true;
    else
        symbols_cleanup_posted = true;
    for (SymbolsCache* s : root)
        if (s->channel == c)
            return s;
    auto* s = new SymbolsCache();
    for (auto& table : s->tables)
        for (LINK& b : table) list_init(&b);
    s->channel = c;
    channel_lock_with_msg(c, kSymbolsLock);
    for (int i = 0; i < c->peer_service_cnt && c->peer_service_list != nullptr; i++)
        if (std::strcmp(c->peer_service_list[i], kSymbols) == 0)
            s->service_available = true;
    root.insert(root.begin(), s);
    return s;
}

// The tests before a request goes out.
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

// ---- reading replies ----

void skip_to_end(InputStream* inp) {
    for (;;) {
        const int ch = read_stream(inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

// Reads the error argument, the body and the end of the reply; the error of
// the reply, or the code of a failure to read it (the rest of the message is
// then skipped).
template <class Body> int read_reply(Channel* c, Body&& body) {
    int err = 0;
    bool at_end = false;
    const int trap = trap_run([&] {
        err = read_errno(&c->inp);
        body(&c->inp);
        json_test_char(&c->inp, 0);
        at_end = true;
        json_test_char(&c->inp, MARKER_EOM);
    });
    if (trap != 0) {
        if (!at_end || peek_stream(&c->inp) != MARKER_EOM)
            skip_to_end(&c->inp);
        else
            read_stream(&c->inp);
        return trap;
    }
    return err;
}

// Re-runs the waiting transactions; frees an entry dropped while its
// command was out.
void reply_done(Entry* e) {
    cache_notify_later(&e->cache);
    if (e->disposed && !e->is_pending())
        free_entry(e);
}

std::string read_std_string(InputStream* inp, bool* present) {
    char* s = json_read_alloc_string(inp);
    *present = s != nullptr;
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
    ids->clear();
    const int ch = json_peek(inp);
    if (ch == '[') {
        json_read_array(
            inp,
            [](InputStream* in, void* arg) {
                bool present = false;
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
    Context* ctx = nullptr;
    int frame = 0;
    RegisterDefinition* def = nullptr;
    if (id2register(id, &ctx, &frame, &def) < 0) {
        id2register_error = errno;
        return nullptr;
    }
    return def;
}

struct CommandListState {
    std::vector<StackTracingCommand>* cmds;
    Blocks* blocks;
};

void read_scheme_member(InputStream* inp, const char* name, void* arg) {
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
    StackTracingCommand cmd{};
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
        cmd.reg = resolve_register(id);
        break;
    case SFT_CMD_RD_MEM:
    case SFT_CMD_RD_PIECES:
        json_test_char(inp, ',');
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
        if (code != nullptr)
            st->blocks->list.push_back(code);
        cmd.code = reinterpret_cast<uint8_t*>(code);
        cmd.code_size = size;
        json_test_char(inp, ',');
        json_read_struct(inp, read_scheme_member, &cmd);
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
        if (id[0] != 0)
            cmd.reg = resolve_register(id);
        json_test_char(inp, ',');
        size_t size = 0;
        char* value = json_read_alloc_binary(inp, &size);
        if (value != nullptr)
            st->blocks->list.push_back(value);
        cmd.value = reinterpret_cast<uint8_t*>(value);
        if (cmd.bit_size > kMaxPieceBits)
            str_fmt_exception(ERR_INV_DATA_SIZE, "Invalid piece size %u bits in a location command", cmd.bit_size);
        if (value != nullptr && size < (size_t(cmd.bit_size) + 7) / 8)
            exception(ERR_JSON_SYNTAX);
        break;
    }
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
    default:
        str_fmt_exception(ERR_UNSUPPORTED, "Location command %d is not accepted from a peer", cmd.cmd);
    }
    st->cmds->push_back(cmd);
}

// A command list; false for null.
bool read_command_list(InputStream* inp, std::vector<StackTracingCommand>* cmds, Blocks* blocks) {
    cmds->clear();
    CommandListState st{cmds, blocks};
    return json_read_array(inp, read_location_command, &st) != 0;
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

Symbol* id2symbol_or_raise(SymbolsCache* s, const char* id) {
    LINK* bucket = &s->tables[TABLE_SYM_INFO][bucket_of(str_sum(id))];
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

void validate_context(Channel* c, void* arg, int error) {
    auto* e = static_cast<SymInfoCache*>(arg);
    e->pending = nullptr;
    e->context_done = true;
    Context* owner = nullptr;
    if (error == 0) {
        std::pair<SymInfoCache*, Context**> fields(e, &owner);
        error = read_reply(c, [&](InputStream* inp) {
            json_read_struct(
                inp,
                [](InputStream* in, const char* name, void* a) {
                    auto* r = static_cast<std::pair<SymInfoCache*, Context**>*>(a);
                    SymInfoCache* x = r->first;
                    if (std::strcmp(name, "OwnerID") == 0) {
                        char id[256];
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
        if (error == 0) {
            if (owner == nullptr)
                error = ERR_INV_CONTEXT;
            else if (owner->exited)
                error = ERR_ALREADY_EXITED;
            else if (e->size_negative)
                error = set_errno(ERR_INV_DATA_SIZE, "Negative symbol size or length");
        }
        if (!e->disposed && e->update_policy != UPDATE_ON_MEMORY_MAP_CHANGES) {
            list_remove(&e->flush.link);
            list_add_last(&e->flush.link, &flush_rc);
        }
    }
    if (owner != nullptr) {
        context_lock(owner);
        e->ctx = owner;
    }
    e->set_error(error);
    reply_done(e);
}

void validate_children(Channel* c, void* arg, int error) {
    auto* e = static_cast<SymInfoCache*>(arg);
    e->pending_children = nullptr;
    e->children_done = true;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { read_id_list(inp, &e->children); });
    release_error_report(e->error_children);
    e->error_children = error != 0 ? get_error_report(error) : nullptr;
    reply_done(e);
}

void validate_array_type_id(Channel* c, void* arg, int error) {
    auto* e = static_cast<ArrayTypeCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { e->type_id = read_std_string(inp, &e->has_type); });
    e->set_error(error);
    reply_done(e);
}

// The symbol's entry with its getContext answer (mode 1: for the size,
// 2: for the length and lower bound, 3: anything else).
SymInfoCache* get_sym_info_cache(Symbol* sym, int mode) {
    SymInfoCache* e = entry_of(sym);
    if (e->pending != nullptr)
        cache_wait(&e->cache);
    if (e->error != nullptr)
        exception(e->error_errno());
    if (e->context_done) {
        if (!e->stale || mode == 3 ||
            (e->type_class != TYPE_CLASS_UNKNOWN && e->type_class != TYPE_CLASS_ARRAY &&
             e->type_class != TYPE_CLASS_COMPOSITE))
            return e;
        if (e->ctx == nullptr || !e->ctx->stopped)
            exception(ERR_IS_RUNNING);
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
    Channel* c = symbol_channel();
    e->pending = protocol_send_command(c, kSymbols, "getContext", validate_context, e);
    arg_string(c, e->id.c_str());
    send_and_wait(c, &e->cache);
}

// ---- finds ----

enum class FindKind { Name, Scope, Addr, List };

void validate_find(Channel* c, void* arg, int error) {
    auto* e = static_cast<FindSymCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { read_id_list(inp, &e->ids); });
    e->set_error(error);
    reply_done(e);
}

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
FindSymCache* find_entry(SymbolsCache* s, FindQuery& q) {
    int table = TABLE_FIND_NAME;
    uint64_t sum = ctx_term(q.ctx) + static_cast<uint32_t>(q.ip);
    switch (q.kind) {
    case FindKind::Name:
        sum += str_sum(q.name);
        break;
    case FindKind::Scope:
        table = TABLE_FIND_SCOPE;
        sum += str_sum(q.name);
        break;
    case FindKind::Addr:
        table = TABLE_FIND_ADDR;
        break;
    case FindKind::List:
        table = TABLE_LIST;
        break;
    }
    LINK* bucket = &s->tables[table][bucket_of(sum)];
    for (LINK* l = bucket->next; l != bucket; l = l->next) {
        auto* e = static_cast<FindSymCache*>(node_entry(l));
        if (e->ctx != q.ctx || e->frame != q.frame || e->ip != q.ip)
            continue;
        if (q.kind == FindKind::Addr && e->addr != q.addr)
            continue;
        if ((q.kind == FindKind::Name || q.kind == FindKind::Scope) && e->name != q.name)
            continue;
        if (q.kind == FindKind::Scope) {
            if (e->has_scope != (q.scope_id != nullptr))
                continue;
            if (q.scope_id != nullptr && e->scope_id != q.scope_id)
                continue;
        }
        if (e->pending != nullptr)
            cache_wait(&e->cache);
        return e;
    }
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
    if (q.kind == FindKind::Addr && q.ip != 0)
        e->update_policy = UPDATE_ON_EXE_STATE_CHANGES;
    insert_entry(e, kFindMagic, bucket, e->update_policy ? &flush_rc : &flush_mm, q.ctx);
    Channel* c = s->channel;
    const char* where = ctx_or_frame_id(q.ctx, q.frame);
    switch (q.kind) {
    case FindKind::Name:
        e->pending = protocol_send_command(c, kSymbols, "findByName", validate_find, e);
        arg_string(c, where);
        arg_u64(c, q.ip);
        arg_string(c, q.name);
        break;
    case FindKind::Scope:
        e->pending = protocol_send_command(c, kSymbols, "findInScope", validate_find, e);
        arg_string(c, where);
        arg_u64(c, q.ip);
        arg_string(c, q.scope_id);
        arg_string(c, q.name);
        break;
    case FindKind::Addr:
        e->pending = protocol_send_command(c, kSymbols, "findByAddr", validate_find, e);
        arg_string(c, where);
        arg_u64(c, q.addr);
        break;
    case FindKind::List:
        e->pending = protocol_send_command(c, kSymbols, "list", validate_find, e);
        arg_string(c, where);
        break;
    }
    send_and_wait(c, &e->cache);
}

// The first result of a complete find; the others wait for find_next.
Symbol* first_result(SymbolsCache* s, FindSymCache* e, const char* name) {
    if (e->error != nullptr) {
        if (name == nullptr)
            exception(e->error_errno());
        char msg[256];
        std::snprintf(msg, sizeof(msg), "Symbol '%s' not found", name);
        str_exception(e->error_code, msg);
    }
    if (e->ids.empty())
        exception(ERR_SYM_NOT_FOUND);
    Symbol* sym = id2symbol_or_raise(s, e->ids[0].c_str());
    find_next_owner = e;
    find_next_pos = 1;
    return sym;
}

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
    if (trap_run([&] {
            FindQuery q{kind, ctx, frame, ip, 0, name, nullptr};
            if (scope != nullptr)
                q.scope_id = entry_of(scope)->id.c_str();
            q.ip = get_symbol_ip(ctx, &q.frame, ip);
            SymbolsCache* s = get_symbols_cache();
            sym = first_result(s, find_entry(s, q), name);
        }) != 0)
        return -1;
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
    if (e == nullptr || find_next_pos >= e->ids.size()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    Symbol* sym = nullptr;
    if (trap_run([&] { sym = id2symbol_here(e->ids[find_next_pos].c_str()); }) != 0)
        return -1;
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
               std::vector<std::string> ids = e->ids;
               for (const std::string& id : ids) callback(args, id2symbol_or_raise(s, id.c_str()));
           }) != 0
               ? -1
               : 0;
}

// ---- symbol properties ----

const char* proxy_reader_symbol2id(const Symbol* sym) {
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

int proxy_reader_get_symbol_class(Symbol* sym, int* out) {
    return property([&] { *out = get_sym_info_cache(sym, 3)->sym_class; });
}

int proxy_reader_get_symbol_type(Symbol* sym, Symbol** type) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 3);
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
        if (e->ctx == nullptr)
            exception(ERR_INV_CONTEXT);
        *id = e->ctx->id;
        *policy = e->update_policy;
    });
}

int proxy_reader_get_symbol_name(Symbol* sym, const char** name) {
    return property([&] { *name = get_sym_info_cache(sym, 3)->name.c(); });
}

int proxy_reader_get_symbol_size(Symbol* sym, uint64_t* size) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 1);
        if (!e->has_size)
            str_exception(ERR_OTHER, "Debug info not available");
        *size = e->size;
    });
}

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
        if (!e->has_length)
            exception(ERR_INV_CONTEXT);
        *out = e->length;
    });
}

int proxy_reader_get_symbol_lower_bound(Symbol* sym, int64_t* out) {
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 2);
        if (!e->has_lower_bound)
            exception(ERR_INV_CONTEXT);
        *out = e->lower_bound;
    });
}

int proxy_reader_get_symbol_children(Symbol* sym, Symbol*** children, int* count) {
    *children = nullptr;
    *count = 0;
    return property([&] {
        SymInfoCache* e = get_sym_info_cache(sym, 3);
        if (e->pending_children != nullptr)
            cache_wait(&e->cache);
        if (e->error_children != nullptr)
            exception(set_error_report_errno(e->error_children));
        if (!e->children_done) {
            Channel* c = symbol_channel();
            e->pending_children = protocol_send_command(c, kSymbols, "getChildren", validate_children, e);
            arg_string(c, e->id.c_str());
            send_and_wait(c, &e->cache);
        }
        if (e->children.empty())
            return;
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
        SymInfoCache* e = get_sym_info_cache(sym, 3);
        *ctx = e->ctx;
        *frame = e->frame;
    });
}

int proxy_reader_get_array_symbol(Symbol* sym, uint64_t length, Symbol** out) {
    return property([&] {
        SymInfoCache* e = entry_of(sym);
        for (LINK* l = e->arrays.next; l != &e->arrays; l = l->next) {
            auto* a = static_cast<ArrayTypeCache*>(node_entry(l));
            if (a->length != length)
                continue;
            if (a->pending != nullptr)
                cache_wait(&a->cache);
            if (a->error != nullptr)
                exception(a->error_errno());
            if (!a->has_type || a->type_id.empty())
                exception(ERR_SYM_NOT_FOUND);
            *out = id2symbol_here(a->type_id.c_str());
            return;
        }
        Channel* c = symbol_channel();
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

void read_discriminant_value(InputStream* inp, void* arg) {
    auto* list = static_cast<std::vector<DiscriminantRange>*>(arg);
    DiscriminantRange r{};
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

void validate_location_info(Channel* c, void* arg, int error) {
    auto* e = static_cast<LocInfoCache*>(arg);
    e->pending = nullptr;
    id2register_error = 0;
    if (error == 0) {
        error = read_reply(c, [&](InputStream* inp) { json_read_struct(inp, read_location_member, e); });
        if (error == 0)
            error = id2register_error;
    }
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

// The PC of the symbol's frame, 0 when it is bound to none.
uint64_t symbol_frame_ip(SymInfoCache* e) {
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
        const uint64_t ip = symbol_frame_ip(se);
        SymbolsCache* s = get_symbols_cache();
        LINK* bucket = &s->tables[TABLE_LOCATION][bucket_of(str_sum(se->id.c_str()))];
        for (LINK* l = bucket->next; l != bucket; l = l->next) {
            auto* e = static_cast<LocInfoCache*>(node_entry(l));
            if (e->ctx != se->ctx || e->id != se->id)
                continue;
            if (e->pending != nullptr)
                cache_wait(&e->cache);
            if (e->info.code_size != 0 && (ip < e->info.code_addr || ip - e->info.code_addr >= e->info.code_size))
                continue;
            if (e->error != nullptr)
                exception(e->error_errno());
            *out = &e->info;
            return;
        }
        check_can_send(s);
        auto* e = new LocInfoCache();
        e->id = se->id;
        e->ip = ip;
        insert_entry(e, kLocInfoMagic, bucket, &flush_mm, se->ctx);
        Channel* c = s->channel;
        e->pending = protocol_send_command(c, kSymbols, "getLocationInfo", validate_location_info, e);
        arg_string(c, se->id.c_str());
        send_and_wait(c, &e->cache);
    });
}

int proxy_reader_get_funccall_info(Symbol*, Symbol**, unsigned, FunctionCallInfo**) {
    set_errno(ERR_OTHER, "get_funccall_info() is not supported yet by VYR server");
    return -1;
}

// ---- stack-tracing information ----

void read_stack_trace_register(InputStream* inp, const char* name, void* arg) {
    auto* e = static_cast<FrameInfoCache*>(arg);
    auto seq = std::make_unique<Sequence>();
    read_command_list(inp, &seq->cmds, &e->blocks);
    if (seq->cmds.empty())
        return;
    RegisterDefinition* reg = resolve_register(name);
    if (reg == nullptr)
        return;
    seq->seq.reg = reg;
    seq->seq.cmds_cnt = static_cast<int>(seq->cmds.size());
    seq->seq.cmds = seq->cmds.data();
    e->regs.push_back(std::move(seq));
}

void read_frame_fp(InputStream* inp, FrameInfoCache* e) {
    auto seq = std::make_unique<Sequence>();
    read_command_list(inp, &seq->cmds, &e->blocks);
    if (seq->cmds.empty())
        return;
    seq->seq.cmds_cnt = static_cast<int>(seq->cmds.size());
    seq->seq.cmds = seq->cmds.data();
    e->fp = std::move(seq);
}

void read_inlined_member(InputStream* inp, const char* name, void* arg) {
    auto* sub = static_cast<Inlined*>(arg);
    if (std::strcmp(name, "ID") == 0) {
        loc_free(sub->info.func_id);
        char* id = json_read_alloc_string(inp);
        // Handed out as a multiplexed ID, as every other reader's.
        char prefix[16];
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
                x->subs.push_back(std::move(sub));
                json_read_struct(in, read_inlined_member, raw);
            },
            e);
    } else
        json_skip_object(inp);
}

void validate_frame(Channel* c, void* arg, int error) {
    auto* e = static_cast<FrameInfoCache*>(arg);
    e->pending = nullptr;
    id2register_error = 0;
    if (error == 0) {
        error = read_reply(c, [&](InputStream* inp) {
            if (e->props_form) {
                json_read_struct(inp, read_stack_frame_props, e);
                return;
            }
            e->info.addr = json_read_uint64(inp);
            json_test_char(inp, 0);
            e->info.size = json_read_uint64(inp);
            json_test_char(inp, 0);
            read_frame_fp(inp, e);
            json_test_char(inp, 0);
            json_read_struct(inp, read_stack_trace_register, e);
        });
        if (error == 0)
            error = id2register_error;
    }
    if (error != 0 || e->info.size == 0) {
        e->info.addr = e->addr;
        e->info.size = 1;
    }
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

bool in_range(uint64_t a, uint64_t start, uint64_t size) {
    return start <= a && (a - start < size || start + size < start);
}

int proxy_reader_get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** out) {
    *out = nullptr;
    if (cache_channel() == nullptr || ctx == nullptr)
        return 0;
    return property([&] {
        SymbolsCache* s = get_symbols_cache();
        LINK* bucket = &s->tables[TABLE_FRAME][bucket_of(ctx_term(ctx))];
        for (LINK* l = bucket->next; l != bucket;) {
            auto* e = static_cast<FrameInfoCache*>(node_entry(l));
            l = l->next;
            if (e->ctx != ctx)
                continue;
            if (e->pending != nullptr)
                cache_wait(&e->cache);
            if (!in_range(addr, e->info.addr, e->info.size))
                continue;
            if (e->error_code == ERR_INV_COMMAND) {
                if (e->props_form)
                    s->use_frame_info = true;
                else
                    s->no_frame_info = true;
                dispose_entry(e);
                continue;
            }
            if (e->error != nullptr)
                exception(e->error_errno());
            if (e->info.fp != nullptr)
                *out = &e->info;
            return;
        }
        if (!s->service_available)
            return;
        if (s->use_frame_info && s->no_frame_info)
            return;
        check_can_send(s);
        auto* e = new FrameInfoCache();
        e->addr = addr;
        e->props_form = !s->use_frame_info;
        insert_entry(e, kFrameInfoMagic, bucket, &flush_mm, ctx);
        Channel* c = s->channel;
        e->pending =
            protocol_send_command(c, kSymbols, e->props_form ? "findFrameProps" : "findFrameInfo", validate_frame, e);
        arg_string(c, ctx->id);
        arg_u64(c, addr);
        send_and_wait(c, &e->cache);
    });
}

// ---- symbol file and address information ----

void read_file_info_props(InputStream* inp, const char* name, void* arg) {
    auto* e = static_cast<FileInfoCache*>(arg);
    if (std::strcmp(name, "Addr") == 0)
        e->info.addr = json_read_uint64(inp);
    else if (std::strcmp(name, "Size") == 0)
        e->info.size = json_read_uint64(inp);
    else if (std::strcmp(name, "FileName") == 0)
        read_opt(inp, &e->file_name);
    else if (std::strcmp(name, "FileError") == 0) {
        const int err = read_error_object(inp);
        if (e->file_error == nullptr && err != 0)
            e->file_error = get_error_report(err);
    } else if (std::strcmp(name, "DynLoader") == 0)
        e->info.dyn_loader = json_read_boolean(inp);
    else
        json_skip_object(inp);
}

void validate_file(Channel* c, void* arg, int error) {
    auto* e = static_cast<FileInfoCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { json_read_struct(inp, read_file_info_props, e); });
    // A peer that does not know the command serves no address.
    if (get_error_code(error) == ERR_INV_COMMAND) {
        error = 0;
        e->file_name.clear();
    }
    e->info.file_name = e->file_name.c();
    e->set_error(error);
    reply_done(e);
}

// The file information entry, or null with errno 0 when the peer has none to give.
FileInfoCache* get_file_info_cache(Context* ctx, uint64_t addr) {
    errno = 0;
    if (cache_channel() == nullptr || ctx == nullptr)
        return nullptr;
    FileInfoCache* res = nullptr;
    trap_run([&] {
        SymbolsCache* s = get_symbols_cache();
        LINK* bucket = &s->tables[TABLE_FILE][bucket_of(ctx_term(ctx))];
        for (LINK* l = bucket->next; l != bucket; l = l->next) {
            auto* e = static_cast<FileInfoCache*>(node_entry(l));
            if (e->ctx != ctx)
                continue;
            if (e->pending != nullptr)
                cache_wait(&e->cache);
            if (addr != e->addr && (addr < e->info.addr || addr - e->info.addr >= e->info.size))
                continue;
            if (e->error != nullptr)
                exception(e->error_errno());
            errno = 0;
            res = e;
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
        Channel* c = s->channel;
        e->pending = protocol_send_command(c, kSymbols, "getSymFileInfo", validate_file, e);
        arg_string(c, ctx->id);
        arg_u64(c, addr);
        send_and_wait(c, &e->cache);
    });
    return res;
}

int proxy_reader_get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** out) {
    *out = nullptr;
    FileInfoCache* e = get_file_info_cache(ctx, addr);
    if (e != nullptr) {
        e->info.file_error = e->file_error != nullptr ? set_error_report_errno(e->file_error) : 0;
        errno = e->info.file_error;
        *out = &e->info;
        if (e->file_name.set)
            return 0;
    }
    return errno != 0 ? -1 : 0;
}

int reader_is_valid(Context* ctx, uint64_t addr) {
    FileInfoCache* e = get_file_info_cache(ctx, addr);
    return e != nullptr && e->file_name.set ? 1 : 0;
}

void read_address_attrs(InputStream* inp, const char* name, void* arg) {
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

void validate_address_info(Channel* c, void* arg, int error) {
    auto* e = static_cast<AddressInfoCache*>(arg);
    e->pending = nullptr;
    if (error == 0)
        error = read_reply(c, [&](InputStream* inp) { json_read_struct(inp, read_address_attrs, e); });
    e->set_error(error);
    reply_done(e);
}

// The address information entry; null (success) when the peer has none.
int get_address_info(Context* ctx, uint64_t addr, AddressInfoCache** out) {
    *out = nullptr;
    if (cache_channel() == nullptr || ctx == nullptr)
        return 0;
    return property([&] {
        SymbolsCache* s = get_symbols_cache();
        if (!s->service_available)
            return;
        LINK* bucket = &s->tables[TABLE_ADDRESS][bucket_of(ctx_term(ctx))];
        for (LINK* l = bucket->next; l != bucket; l = l->next) {
            auto* e = static_cast<AddressInfoCache*>(node_entry(l));
            if (e->ctx != ctx)
                continue;
            if (e->pending != nullptr)
                cache_wait(&e->cache);
            if (!in_range(addr, e->range_addr, e->range_size))
                continue;
            if (e->error != nullptr)
                exception(e->error_errno());
            *out = e;
            return;
        }
        check_can_send(s);
        auto* e = new AddressInfoCache();
        e->addr = addr;
        insert_entry(e, kAddressInfoMagic, bucket, &flush_mm, ctx);
        Channel* c = s->channel;
        e->pending = protocol_send_command(c, kSymbols, "getAddressInfo", validate_address_info, e);
        arg_string(c, ctx->id);
        arg_u64(c, addr);
        send_and_wait(c, &e->cache);
    });
}

uint64_t proxy_reader_is_plt_section(Context* ctx, uint64_t addr) {
    AddressInfoCache* e = nullptr;
    const int rc = get_address_info(ctx, addr, &e);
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

// ---- flushing ----

Context* symbols_group(Context* ctx) {
    return ctx != nullptr ? context_get_group(ctx, CONTEXT_GROUP_SYMBOLS) : nullptr;
}

// Whether an entry's context is X or shares X's symbols group.
bool depends_on(Context* ctx, Context* x, Context* group) {
    return ctx != nullptr && (ctx == x || (group != nullptr && symbols_group(ctx) == group));
}

bool info_unusable(const SymInfoCache* e) {
    return !e->context_done || e->error != nullptr || e->ctx == nullptr || e->ctx->exited;
}

// Drops what depends on X, its process and its other threads: the next
// question is asked again.
void flush_all(Context* x) {
    Context* group = symbols_group(x);
    for (LINK* list : {&flush_rc, &flush_mm}) {
        for (LINK* l = list->next; l != list;) {
            Entry* e = node_entry(l);
            l = l->next;
            if (e->magic == kSymInfoMagic) {
                auto* se = static_cast<SymInfoCache*>(e);
                if (info_unusable(se) || depends_on(se->ctx, x, group))
                    dispose_entry(e);
            } else if (depends_on(e->ctx, x, group)) {
                dispose_entry(e);
            }
        }
    }
}

// A start or stop of X: what depends on its run state.
void flush_run_state(Context* x) {
    for (LINK* l = flush_rc.next; l != &flush_rc;) {
        Entry* e = node_entry(l);
        l = l->next;
        if (e->magic == kSymInfoMagic) {
            auto* se = static_cast<SymInfoCache*>(e);
            if (info_unusable(se))
                dispose_entry(e);
            else if (se->update_policy == UPDATE_ON_EXE_STATE_CHANGES && se->ctx == x)
                se->stale = true;
        } else if (e->magic == kFindMagic) {
            auto* fe = static_cast<FindSymCache*>(e);
            if (fe->update_policy == UPDATE_ON_EXE_STATE_CHANGES && fe->ctx == x)
                dispose_entry(e);
        }
    }
}

void event_context_changed(Context* ctx, void*) { flush_all(ctx); }
void event_context_run_state(Context* ctx, void*) { flush_run_state(ctx); }
void event_code_unmapped(Context* ctx, uint64_t, uint64_t, void*) { flush_all(ctx); }

ContextEventListener context_listener = {event_context_changed,   event_context_changed, event_context_run_state,
                                         event_context_run_state, event_context_changed, nullptr};
MemoryMapEventListener map_listener = {event_context_changed, event_code_unmapped, event_context_changed,
                                       event_context_changed};

// ---- channel close ----

void channel_close_listener(Channel* c) {
    for (size_t i = 0; i < root.size();) {
        SymbolsCache* s = root[i];
        if (s->channel != c) {
            i++;
            continue;
        }
        for (auto& table : s->tables)
            for (LINK& bucket : table)
                while (!list_is_empty(&bucket)) dispose_entry(node_entry(bucket.next));
        channel_unlock_with_msg(c, kSymbolsLock);
        root.erase(root.begin() + static_cast<long>(i));
        delete s;
    }
}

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

} // namespace

void proxy_reader_ini_symbols_lib() {
    add_context_event_listener(&context_listener, nullptr);
    add_memory_map_event_listener(&map_listener, nullptr);
    add_channel_close_listener(channel_close_listener);
    list_init(&flush_rc);
    list_init(&flush_mm);
    add_symbols_reader(&proxy_reader_symbol_reader);
}
