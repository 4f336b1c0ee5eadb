// The Memory service: memory contexts, and "get", "set" and "fill" of target
// memory through the back end, which hides planted breakpoints. Transfers go
// through one buffer of at most 16384 bytes: "get" streams its reply chunk by
// chunk, "set" reads its data argument chunk by chunk while it writes.
#include "services/memory_service.h"

#include <climits>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/runctrl.h"

namespace {

inline constexpr char kMemory[] = "Memory";
inline constexpr size_t kChunk = 16384;

// Status bits of an error range.
enum : int {
    RANGE_STAT_ERROR = 2,
    RANGE_STAT_READ = 4,
    RANGE_STAT_WRITE = 8,
};

VYRBroadcastGroup* broadcast_group = nullptr;

// What a failed access leaves for the reply's error ranges.
struct MemoryFailure {
    int error;            // 0: nothing failed
    size_t good;          // bytes done before the failing access
    int has_info;         // the back end gave details
    MemoryErrorInfo info; // its details
};

// Records the failure of an access that started `good` bytes into the command.
void record_failure(MemoryFailure* f, int error, size_t good) {
    f->error = error;
    f->good = good;
    f->has_info = context_get_mem_error_info(&f->info) == 0;
}

// The error ranges of a command at `addr`: null when nothing failed, else the
// good part and the failed part that are not empty.
void write_ranges(OutputStream* out, uint64_t addr, const MemoryFailure& f, int stat) {
    if (f.error == 0) {
        write_string(out, "null");
        return;
    }
    size_t good = f.good;
    size_t bad = 0;
    if (f.has_info) {
        good += f.info.size_valid;
        bad = f.info.size_error;
    }
    write_stream(out, '[');
    if (good > 0) {
        write_string(out, "{\"addr\":");
        json_write_uint64(out, addr);
        write_string(out, ",\"size\":");
        json_write_uint64(out, good);
        write_string(out, ",\"stat\":0}");
    }
    if (bad > 0) {
        if (good > 0)
            write_stream(out, ',');
        write_string(out, "{\"addr\":");
        json_write_uint64(out, addr + good);
        write_string(out, ",\"size\":");
        json_write_uint64(out, bad);
        write_string(out, ",\"stat\":");
        json_write_long(out, RANGE_STAT_ERROR | stat);
        write_string(out, ",\"msg\":");
        write_error_object(out, f.error);
        write_stream(out, '}');
    }
    write_stream(out, ']');
}

// 0 for a live context with memory, else the error of its ID.
int memory_context_error(Context* ctx) {
    if (ctx == nullptr)
        return ERR_INV_CONTEXT;
    if (ctx->exited)
        return ERR_ALREADY_EXITED;
    return 0;
}

void write_context(OutputStream* out, Context* ctx) {
    write_string(out, "{\"ID\":");
    json_write_string(out, ctx->id);
    if (ctx->parent != nullptr) {
        write_string(out, ",\"ParentID\":");
        json_write_string(out, ctx->parent->id);
    }
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    if (process != nullptr) {
        write_string(out, ",\"ProcessID\":");
        json_write_string(out, process->id);
    }
    if (ctx->name != nullptr) {
        write_string(out, ",\"Name\":");
        json_write_string(out, ctx->name);
    }
    write_string(out, ",\"BigEndian\":");
    json_write_boolean(out, ctx->big_endian);
    if (ctx->memory_access != 0) {
        static const char* const kNames[] = {"instruction", "data",    "io",       "user",  "supervisor",
                                             "hypervisor",  "virtual", "physical", "cache", "tlb"};
        write_string(out, ",\"AddressSize\":");
        json_write_ulong(out, context_word_size(ctx));
        write_string(out, ",\"AccessTypes\":[");
        bool first = true;
        for (int i = 0; i < 10; i++) {
            if ((ctx->memory_access & (1 << i)) == 0)
                continue;
            if (!first)
                write_stream(out, ',');
            first = false;
            json_write_string(out, kNames[i]);
        }
        write_stream(out, ']');
    }
    write_stream(out, '}');
}

// "contextAdded" and "contextChanged" carry the memory context objects.
void send_context_event(const char* name, Context* ctx) {
    if (ctx->memory_access == 0 || broadcast_group == nullptr)
        return;
    protocol_begin_event(&broadcast_group->out, kMemory, name);
    write_stream(&broadcast_group->out, '[');
    write_context(&broadcast_group->out, ctx);
    write_stream(&broadcast_group->out, ']');
    write_stream(&broadcast_group->out, 0);
    protocol_end_event(&broadcast_group->out);
}

void event_context_created(Context* ctx, void*) { send_context_event("contextAdded", ctx); }

void event_context_changed(Context* ctx, void*) { send_context_event("contextChanged", ctx); }

void event_context_exited(Context* ctx, void*) {
    if (ctx->memory_access == 0 || broadcast_group == nullptr)
        return;
    protocol_begin_event(&broadcast_group->out, kMemory, "contextRemoved");
    write_stream(&broadcast_group->out, '[');
    json_write_string(&broadcast_group->out, ctx->id);
    write_stream(&broadcast_group->out, ']');
    write_stream(&broadcast_group->out, 0);
    protocol_end_event(&broadcast_group->out);
}

ContextEventListener context_listener = {
    event_context_created, event_context_exited, nullptr, nullptr, event_context_changed, nullptr};

void read_string_arg(Channel* c, char* buf, size_t size) {
    json_read_string(&c->inp, buf, size);
    json_test_char(&c->inp, 0);
}

// ---- getContext, getChildren ----

void command_get_context(const char* token, Channel* c) {
    char id[256];
    read_string_arg(c, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    Context* ctx = id2ctx(id);
    int error = memory_context_error(ctx);
    if (error == 0 && ctx->memory_access == 0)
        error = ERR_INV_CONTEXT;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token, error);
    if (error == 0)
        write_context(out, ctx);
    else
        write_string(out, "null");
    write_stream(out, 0);
    protocol_end_reply(out);
}

bool is_listed(Context* ctx) {
    return !ctx->exited && (ctx->memory_access != 0 || ctx->children.next != &ctx->children);
}

void command_get_children(const char* token, Channel* c) {
    char id[256];
    read_string_arg(c, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token, 0);
    write_stream(out, '[');
    bool first = true;
    auto add = [&](Context* ctx) {
        if (!is_listed(ctx))
            return;
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, ctx->id);
    };
    if (id[0] == 0) {
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* ctx = ctxl2ctxp(l);
            if (ctx->parent == nullptr)
                add(ctx);
        }
    } else if (Context* parent = id2ctx(id); parent != nullptr) {
        for (LINK* l = parent->children.next; l != &parent->children; l = l->next) add(cldl2ctxp(l));
    }
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_reply(out);
}

// ---- get, set, fill ----

// The arguments every access command starts with. The four mode bits and the
// word size are kept as sent; they do not change what the commands do.
struct AccessArgs {
    char token[256];
    char id[256];
    int word_size;
    int mode_flags[4];
    uint64_t addr;
    long size;
};

void read_access_args(Channel* c, const char* token, AccessArgs* a) {
    strlcpy(a->token, token, sizeof(a->token));
    read_string_arg(c, a->id, sizeof(a->id));
    a->addr = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    a->word_size = static_cast<int>(json_read_long(&c->inp));
    json_test_char(&c->inp, 0);
    a->size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    const long mode = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    for (int i = 0; i < 4; i++) a->mode_flags[i] = (mode & (1L << i)) != 0;
}

// A size the int of the wire protocol can hold and that is not negative.
bool size_ok(long size) { return size >= 0 && size <= INT_MAX; }

struct GetArgs {
    AccessArgs a;
    size_t buf_size; // bytes of the chunk buffer in use: min(size, 16384)
    uint8_t buf[kChunk];
    MemoryFailure failure;
};

void reply_refused(Channel* c, const char* token, int error, bool with_data);

// Room for the head, the error object and the range list of a reply.
constexpr size_t kReplySlack = 4096;

// The most bytes a "get" reply of `size` data bytes takes in the channel's
// output: Base64 text, or binary blocks with a header per buffer.
size_t reply_bound(const OutputStream* out, size_t size) {
    if (out->supports_zero_copy)
        return size + size / 64 + kReplySlack;
    return (size + 2) / 3 * 4 + kReplySlack;
}

// The largest size whose reply fits in `room` bytes.
size_t largest_get(const OutputStream* out, size_t room) {
    if (room <= kReplySlack)
        return 0;
    const size_t data = room - kReplySlack;
    if (out->supports_zero_copy)
        return data / 65 * 64;
    return data / 4 * 3;
}

void get_client(GetArgs* args) {
    const AccessArgs& a = args->a;
    const size_t size = static_cast<size_t>(a.size);
    Context* ctx = id2ctx(a.id);
    args->failure = MemoryFailure{};
    args->failure.error = memory_context_error(ctx);
    const size_t first = size < args->buf_size ? size : args->buf_size;
    std::memset(args->buf, 0, first);
    if (args->failure.error == 0) {
        check_all_stopped(ctx);
        if (context_read_mem(ctx, a.addr, args->buf, first) < 0)
            record_failure(&args->failure, errno, 0);
    }
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    // The reply is written whole now: one the channel cannot take without
    // being closed for unread output is refused instead, and nothing more
    // of the target is read for it.
    const size_t need = reply_bound(out, size);
    const size_t room = channel_output_room(c);
    if (need > room) {
        const size_t most = largest_get(out, room);
        reply_refused(c, a.token,
                      set_fmt_errno(ERR_BUFFER_OVERFLOW,
                                    "Reply of %zu bytes is more than the channel can take now; at most %zu bytes "
                                    "can be read at once",
                                    size, most),
                      true);
        return;
    }
    protocol_begin_reply(out, a.token);
    JsonWriteBinaryState st;
    json_write_binary_start(&st, out, size);
    json_write_binary_data(&st, args->buf, first);
    // Once a chunk has failed the rest is sent as zeros and not read.
    for (size_t pos = first; pos < size;) {
        // A channel closed meanwhile (cut for output it does not read) is
        // sent nothing more: the message is only ended.
        if (is_channel_closed(c)) {
            write_stream(out, MARKER_EOM);
            return;
        }
        const size_t n = size - pos < args->buf_size ? size - pos : args->buf_size;
        std::memset(args->buf, 0, n);
        if (args->failure.error == 0 && context_read_mem(ctx, a.addr + pos, args->buf, n) < 0)
            record_failure(&args->failure, errno, pos);
        json_write_binary_data(&st, args->buf, n);
        pos += n;
    }
    json_write_binary_end(&st);
    write_stream(out, 0);
    write_errno(out, args->failure.error);
    write_ranges(out, a.addr, args->failure, RANGE_STAT_READ);
    write_stream(out, 0);
    protocol_end_reply(out);
}

// A refused command: the error and an empty range list, after `data_size`
// zero bytes for "get".
void reply_refused(Channel* c, const char* token, int error, bool with_data) {
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token);
    if (with_data) {
        json_write_binary(out, "", 0);
        write_stream(out, 0);
    }
    write_errno(out, error);
    write_string(out, "[]");
    write_stream(out, 0);
    protocol_end_reply(out);
}

void command_get(const char* token, Channel* c) {
    AccessArgs a{};
    read_access_args(c, token, &a);
    json_test_char(&c->inp, MARKER_EOM);
    // Refused before any buffer is set up: a negative size would turn into an
    // enormous allocation and reply.
    if (!size_ok(a.size)) {
        reply_refused(c, token, ERR_INV_DATA_SIZE, true);
        return;
    }
    // The argument records hold a 16 KiB chunk, too much for the stack.
    LocPtr<GetArgs> args = loc_alloc_record<GetArgs>();
    args->a = a;
    args->buf_size = static_cast<size_t>(a.size) < kChunk ? static_cast<size_t>(a.size) : kChunk;
    cache_enter<get_client>(c, args.get());
}

struct SetArgs {
    AccessArgs a;
    JsonReadBinaryState bin; // the data argument, read up to the first chunk by the handler
    size_t buf_len;          // bytes of the first chunk
    uint8_t buf[kChunk];
    MemoryFailure failure;
};

void set_client(SetArgs* args) {
    const AccessArgs& a = args->a;
    Context* ctx = id2ctx(a.id);
    args->failure = MemoryFailure{};
    args->failure.error = memory_context_error(ctx);
    // The write hook may change the buffer: a re-run must start from the data
    // as received, so the chunk is written from a copy.
    uint8_t* tmp = static_cast<uint8_t*>(tmp_alloc(kChunk));
    if (args->failure.error == 0) {
        check_all_stopped(ctx);
        std::memcpy(tmp, args->buf, args->buf_len);
        if (context_write_mem(ctx, a.addr, tmp, args->buf_len) < 0)
            record_failure(&args->failure, errno, 0);
    }
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    size_t total = args->buf_len;
    // The data length decides, not the size argument: later chunks are
    // written while nothing failed, and read and dropped after a failure.
    for (;;) {
        const size_t n = json_read_binary_data(&args->bin, tmp, kChunk);
        if (n == 0)
            break;
        if (args->failure.error == 0 && context_write_mem(ctx, a.addr + total, tmp, n) < 0)
            record_failure(&args->failure, errno, total);
        total += n;
    }
    json_read_binary_end(&args->bin);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (ctx != nullptr)
        send_event_memory_changed(ctx, a.addr, total);
    OutputStream* out = &c->out;
    protocol_begin_reply(out, a.token, args->failure.error);
    write_ranges(out, a.addr, args->failure, RANGE_STAT_WRITE);
    write_stream(out, 0);
    protocol_end_reply(out);
}

void command_set(const char* token, Channel* c) {
    // The argument records hold a 16 KiB chunk, too much for the stack.
    LocPtr<SetArgs> args = loc_alloc_record<SetArgs>();
    read_access_args(c, token, &args->a);
    json_read_binary_start(&args->bin, &c->inp);
    args->buf_len = json_read_binary_data(&args->bin, args->buf, kChunk);
    cache_enter<set_client>(c, args.get());
}

struct FillArgs {
    AccessArgs a;
    uint8_t* pattern; // heap, `cap` bytes; freed by the run that replies
    size_t len;       // pattern bytes, widened
    size_t cap;
    MemoryFailure failure;
};

struct PatternReader {
    uint8_t* buf;
    size_t len;
    size_t cap;
};

void read_fill_value(InputStream* inp, void* arg) {
    auto* p = static_cast<PatternReader*>(arg);
    const long v = json_read_long(inp);
    if (p->len == p->cap) {
        p->cap = p->cap == 0 ? kChunk : p->cap * 2;
        p->buf = static_cast<uint8_t*>(loc_realloc(p->buf, p->cap));
    }
    p->buf[p->len++] = static_cast<uint8_t>(v);
}

void fill_client(FillArgs* args) {
    const AccessArgs& a = args->a;
    const size_t size = static_cast<size_t>(a.size);
    Context* ctx = id2ctx(a.id);
    args->failure = MemoryFailure{};
    args->failure.error = memory_context_error(ctx);
    if (args->failure.error == 0) {
        check_all_stopped(ctx);
        uint8_t* tmp = static_cast<uint8_t*>(tmp_alloc(args->len));
        for (size_t pos = 0; pos < size;) {
            const size_t n = size - pos < args->len ? size - pos : args->len;
            std::memcpy(tmp, args->pattern, n);
            if (context_write_mem(ctx, a.addr + pos, tmp, n) < 0) {
                record_failure(&args->failure, errno, pos);
                break;
            }
            pos += n;
        }
    }
    cache_exit();
    loc_free(args->pattern);
    args->pattern = nullptr;
    if (ctx != nullptr)
        send_event_memory_changed(ctx, a.addr, size);
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, a.token, args->failure.error);
    write_ranges(out, a.addr, args->failure, RANGE_STAT_WRITE);
    write_stream(out, 0);
    protocol_end_reply(out);
}

void release_fill_args(FillArgs* args) {
    loc_free(args->pattern);
    args->pattern = nullptr;
}

void command_fill(const char* token, Channel* c) {
    AccessArgs a{};
    read_access_args(c, token, &a);
    if (!size_ok(a.size)) {
        json_skip_object(&c->inp);
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
        reply_refused(c, token, ERR_INV_DATA_SIZE, false);
        return;
    }
    PatternReader p{};
    // The pattern is freed here if reading the rest of the message fails.
    struct PatternOwner {
        PatternReader* p;
        ~PatternOwner() {
            if (p != nullptr)
                loc_free(p->buf);
        }
    } owner{&p};
    json_read_array(&c->inp, read_fill_value, &p);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    owner.p = nullptr;
    if (p.len == 0) {
        if (p.cap == 0) {
            p.cap = kChunk;
            p.buf = static_cast<uint8_t*>(loc_alloc(p.cap));
        }
        p.buf[0] = 0;
        p.len = 1;
    }
    // Fewer, longer writes: the pattern is repeated in place while that fits.
    while (p.len < static_cast<size_t>(a.size) && p.len * 2 <= p.cap) {
        std::memcpy(p.buf + p.len, p.buf, p.len);
        p.len *= 2;
    }
    FillArgs args{};
    args.a = a;
    args.pattern = p.buf;
    args.len = p.len;
    args.cap = p.cap;
    cache_enter<fill_client, release_fill_args>(c, &args);
}

} // namespace

void send_event_memory_changed(Context* ctx, uint64_t addr, unsigned long size) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(&broadcast_group->out, kMemory, "memoryChanged");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    write_string(out, "[{\"addr\":");
    json_write_uint64(out, addr);
    write_string(out, ",\"size\":");
    json_write_ulong(out, size);
    write_string(out, "}]");
    write_stream(out, 0);
    protocol_end_event(&broadcast_group->out);
}

void ini_memory_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    broadcast_group = bcg;
    add_context_event_listener(&context_listener, nullptr);
    add_command_handler(proto, kMemory, "getContext", command_get_context);
    add_command_handler(proto, kMemory, "getChildren", command_get_children);
    add_command_handler(proto, kMemory, "set", command_set);
    add_command_handler(proto, kMemory, "get", command_get);
    add_command_handler(proto, kMemory, "fill", command_fill);
}
