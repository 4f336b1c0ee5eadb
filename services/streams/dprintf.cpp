// The DPrintf service: one client per channel with its virtual stream, the
// output of the transaction run in progress, and the queue of text the
// stream could not take yet, which holds the run-control lock.
#include "services/streams/dprintf.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expression_values.h"
#include "services/runctrl.h"
#include "services/streams/dprintf_internal.h"
#include "services/streams/streamsservice.h"
#include "services/symbols/symbols_mux.h"

namespace {

inline constexpr char kDPrintf[] = "DPrintf";
inline constexpr char kPrintfName[] = "$printf";
// What the stream holds before the client must read.
inline constexpr size_t kStreamSize = 4096;

// Text the stream could not take yet.
struct DPrintfChunk {
    LINK link;        // in the client's queue
    char* data;       // heap copy of the text
    uint64_t written; // bytes of it added to the stream
    uint64_t size;    // its size
};

// One channel that opened the service.
struct DPrintfClient {
    LINK link;                 // in `clients`
    LINK queue;                // DPrintfChunk records, oldest first
    Channel* channel;          // the owner
    VirtualByteStream* stream; // of type "DPrintf"
    DPrintfBuffer buf;         // output of the transaction run in progress
    int run_locked;            // this run's output may not fit: it holds one run-control count
};

LINK clients = {&clients, &clients};

DPrintfClient* link2client(LINK* l) { return VYR_CONTAINER_OF(l, DPrintfClient, link); }
DPrintfChunk* link2chunk(LINK* l) { return VYR_CONTAINER_OF(l, DPrintfChunk, link); }

DPrintfClient* find_client(Channel* c) {
    if (c == nullptr)
        return nullptr;
    for (LINK* l = clients.next; l != &clients; l = l->next) {
        DPrintfClient* client = link2client(l);
        if (client->channel == c)
            return client;
    }
    return nullptr;
}

void free_chunk(DPrintfChunk* chunk) {
    list_remove(&chunk->link);
    loc_free(chunk->data);
    loc_free(chunk);
}

// The count a run took for output that may not fit; the run's decisions
// to resume contexts, made before it completes, see it.
void drop_run_lock(DPrintfClient* client) {
    if (client->run_locked == 0)
        return;
    client->run_locked = 0;
    run_ctrl_unlock();
}

void release_client(DPrintfClient* client) {
    drop_run_lock(client);
    virtual_stream_delete(client->stream);
    list_remove(&client->link);
    const bool queued = !list_is_empty(&client->queue);
    while (!list_is_empty(&client->queue)) free_chunk(link2chunk(client->queue.next));
    if (queued)
        run_ctrl_unlock();
    dprintf_buffer_free(&client->buf);
    loc_free(client);
}

void queue_text(DPrintfClient* client, const char* data, uint64_t size) {
    auto* chunk = static_cast<DPrintfChunk*>(loc_alloc_zero(sizeof(DPrintfChunk)));
    chunk->data = static_cast<char*>(loc_alloc(static_cast<size_t>(size)));
    std::memcpy(chunk->data, data, static_cast<size_t>(size));
    chunk->size = size;
    const bool was_empty = list_is_empty(&client->queue);
    list_add_last(&chunk->link, &client->queue);
    if (was_empty)
        run_ctrl_lock();
}

// A transaction completed: its output goes to the stream. Behind text that
// waits already it waits too, so the stream keeps the order of printing.
void commit_output(DPrintfClient* client) {
    const DPrintfBuffer& b = client->buf;
    size_t added = 0;
    if (list_is_empty(&client->queue))
        virtual_stream_add_data(client->stream, b.data, b.used, &added, 0);
    if (added < b.used)
        queue_text(client, b.data + added, b.used - added);
    client->buf.used = 0;
}

void streams_callback(VirtualByteStream* stream, int event_code, void* args) {
    if (event_code != VS_EVENT_SPACE_AVAILABLE)
        return;
    auto* client = static_cast<DPrintfClient*>(args);
    if (list_is_empty(&client->queue))
        return;
    DPrintfChunk* chunk = link2chunk(client->queue.next);
    size_t added = 0;
    virtual_stream_add_data(stream, chunk->data + chunk->written, static_cast<size_t>(chunk->size - chunk->written),
                            &added, 0);
    chunk->written += added;
    if (chunk->written < chunk->size)
        return;
    free_chunk(chunk);
    if (list_is_empty(&client->queue))
        run_ctrl_unlock();
}

void cache_transaction_listener(int step) {
    switch (step) {
    case CACHE_TRANSACTION_START:
    case CACHE_TRANSACTION_RETRY:
    case CACHE_TRANSACTION_ABORT:
        for (LINK* l = clients.next; l != &clients; l = l->next) {
            DPrintfClient* client = link2client(l);
            if (step != CACHE_TRANSACTION_ABORT)
                client->buf.used = 0;
            drop_run_lock(client);
        }
        break;
    case CACHE_TRANSACTION_COMMIT:
        for (LINK* l = clients.next; l != &clients; l = l->next) {
            DPrintfClient* client = link2client(l);
            // The queue takes its own count before the run's goes.
            if (client->buf.used > 0)
                commit_output(client);
            drop_run_lock(client);
        }
        break;
    default:
        break;
    }
}

void channel_close_listener(Channel* c) {
    if (DPrintfClient* client = find_client(c))
        release_client(client);
}

void skip_member(InputStream* inp, const char*, void*) { json_skip_object(inp); }

void command_open(const char* token, Channel* c) {
    json_read_struct(&c->inp, skip_member, nullptr);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    DPrintfClient* client = find_client(c);
    if (client == nullptr) {
        client = static_cast<DPrintfClient*>(loc_alloc_zero(sizeof(DPrintfClient)));
        list_init(&client->queue);
        client->channel = c;
        virtual_stream_create(kDPrintf, nullptr, kStreamSize, VS_ENABLE_REMOTE_READ, streams_callback, client,
                              &client->stream);
        list_add_first(&client->link, &clients);
    }
    char id[256];
    virtual_stream_get_id(client->stream, id, sizeof(id));
    protocol_begin_reply(&c->out, token, 0);
    json_write_string(&c->out, id);
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void command_close(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    if (DPrintfClient* client = find_client(c))
        release_client(client);
    protocol_send_reply(&c->out, token, 0);
}

void function_callback(int mode, ExpressionValue* v, ExpressionValue* args, unsigned args_cnt) {
    if (args_cnt == 0)
        str_exception(ERR_INV_EXPRESSION, "$printf mush have at least one argument");
    if (mode != EXPR_MODE_PARSE) {
        ExpressionValue* f = &args[0];
        if (f->type_class != TYPE_CLASS_ARRAY)
            str_exception(ERR_INV_EXPRESSION, "$printf first argument must be a string");
        if (mode == EXPR_MODE_EVALUATE) {
            if (f->bytes == nullptr && f->size > 0)
                load_value(f);
            std::string format;
            if (f->bytes != nullptr) {
                const char* p = reinterpret_cast<const char*>(f->bytes);
                format.assign(p, strnlen(p, static_cast<size_t>(f->size)));
            }
            dprintf_expression_ctx(v->context, format.c_str(), args + 1, args_cnt - 1);
        }
    }
    set_value(v, nullptr, 0, 0);
}

int identifier_callback(Context*, int, char* name, ExpressionValue* v) {
    if (std::strcmp(name, kPrintfName) != 0)
        return 0;
    v->type_class = TYPE_CLASS_FUNCTION;
    v->call_handler = function_callback;
    return 1;
}

} // namespace

void dprintf_expression_ctx(Context* ctx, const char* format, ExpressionValue* args, unsigned args_cnt) {
    DPrintfClient* client = find_client(cache_channel());
    if (client == nullptr)
        return;
    // Whatever happens to the formatting, what it appended counts.
    struct Check {
        DPrintfClient* client;
        ~Check() {
            if (client->run_locked == 0 && list_is_empty(&client->queue) &&
                uint64_t(client->buf.used) + virtual_stream_data_size(client->stream) > kStreamSize) {
                client->run_locked = 1;
                run_ctrl_lock();
            }
        }
    } check{client};
    dprintf_format(&client->buf, ctx, format, args, args_cnt);
}

void ini_dprintf_service(Protocol* proto) {
    list_init(&clients);
    add_command_handler(proto, kDPrintf, "open", command_open);
    add_command_handler(proto, kDPrintf, "close", command_close);
    add_cache_transaction_listener(cache_transaction_listener);
    add_channel_close_listener(channel_close_listener);
    add_identifier_callback(identifier_callback);
}
