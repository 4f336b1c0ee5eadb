// Virtual streams and the Streams service: ring buffers between owners in
// the agent and client connections, with the rules for dropping data,
// holding back remote requests and telling the owner of data or room.
#include "services/streams/streamsservice.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

// Passes bytes through one ring per stream and measures positions in bytes ever added, so that a
// connection's unread and lost bytes follow from subtraction. Data added to a remotely readable
// stream first answers the queued client reads, then leaves the ring once the slowest connection
// has it. A client's write goes into the ring, and what does not fit waits in the connection's
// queue until the owner reads. Owners hear of data or room through posted events, not from inside
// the call that caused them. Streams are reference counted and freed by a posted event. The shared
// lists need ini_streams_service first and carry no locks.
struct StreamConnection;

// The oldest byte in the ring has stream position total - buffered(s), and the newest ends at
// `total`; a connection's read_pos is compared with these. The record stays in `streams` after the
// owner deletes it, as long as a connection holds a reference, so walks of that list that look for
// an id must test `deleted`.
struct VirtualByteStream {
    LINK link_all;                // in `streams`, newest first
    uint32_t magic;               // kStreamMagic while the record lives
    char type[256];               // chosen by the owner; subscriptions match on it
    uint32_t id;                  // the number of "VS%u", never reused
    unsigned access;              // VS_ENABLE_REMOTE_READ, VS_ENABLE_REMOTE_WRITE
    StreamOwnerCallBack callback; // the owner's
    void* callback_args;          // passed to `callback`
    unsigned ref_cnt;             // the owner's until deleted, plus one per connection
    bool deleted;                 // the owner let the stream go
    LINK clients;                 // its connections through link_stream, newest first
    uint64_t total;               // bytes ever added
    char* buf;                    // the ring; one slot always stays empty
    size_t buf_len;               // ring size: the asked size plus one
    size_t buf_inp;               // write index
    size_t buf_out;               // read index
    bool eos;                     // the end was added
    bool eos_delivered;           // the owner's read returned the end
    bool space_available_posted;  // notify_space_available is queued
    bool data_available_posted;   // notify_data_available is queued
};

// Sits in three lists at once, and delete_client must take it out of all three before freeing it.
// It holds one reference to its stream, so `stream` stays valid for the life of the connection.
struct StreamConnection {
    LINK link_hash;      // in its bucket of `handle_hash`
    LINK link_stream;    // in the stream's `clients`
    LINK link_all;       // in `clients`, newest first
    LINK read_requests;  // StreamReadRequest, first in first out
    LINK write_requests; // StreamWriteRequest, first in first out
    VirtualByteStream* stream;
    Channel* channel;
    uint64_t read_pos; // stream bytes consumed or skipped by this connection
};

// Makes virtual_stream_create connect the channel to each new stream of the same type. It has no
// effect on streams that already exist, and removing it leaves the connections it made in place.
struct StreamSubscription {
    LINK link_all; // in `subscriptions`, newest first
    char type[256];
    Channel* channel;
};

// Exists only while its connection has read everything and the end has not been added;
// answer_reads or delete_client sends the reply and frees it.
struct StreamReadRequest {
    LINK link; // in the connection's read queue
    StreamConnection* client;
    char* token; // heap copy of the reply token
    size_t size; // bytes asked for
};

// Holds what is left of one client write, or an end-of-stream mark waiting behind such writes. The
// client gets its reply only when offset reaches size, when adding fails, or when the connection
// goes away.
struct StreamWriteRequest {
    LINK link; // in the connection's write queue
    StreamConnection* client;
    char* token;     // heap copy of the reply token
    char* data;      // bytes still to be added (heap); null for none
    size_t offset;   // bytes of `data` already added
    size_t size;     // bytes in `data`
    size_t capacity; // size of the `data` block
    bool eos;        // an end-of-stream request (no data)
};

namespace {

inline constexpr char kStreams[] = "Streams";
inline constexpr uint32_t kStreamMagic = 0x29465398;
inline constexpr unsigned kHashSize = 127;
// Remote writes go into the ring in chunks of this size, so that only the
// part that does not fit needs a block of its own.
inline constexpr size_t kWriteChunk = 256;

LINK streams;
LINK clients;
LINK subscriptions;
// Keyed by stream id and channel together, because one stream can have connections from several
// channels and one channel can be connected to several streams.
LINK handle_hash[kHashSize];
uint32_t id_cnt = 0;
bool initialized = false;

// How deep the dispatch thread is inside this module's list walks. A
// channel that closes meanwhile (a transport may close one while a reply is
// written) is cleaned up in a posted event instead, so no walk meets a
// connection freed under it.
int walk_depth = 0;

// A counter rather than a flag, as walks nest: virtual_stream_get_data holds a guard while
// move_queued_writes calls virtual_stream_add_data, which takes its own. Copying is forbidden
// because a copy would decrement without having incremented.
class WalkGuard {
public:
    WalkGuard() { walk_depth++; }
    ~WalkGuard() { walk_depth--; }
    WalkGuard(const WalkGuard&) = delete;
    WalkGuard& operator=(const WalkGuard&) = delete;
};

// Each converter fits only the list its link belongs to. The three for StreamConnection subtract
// different offsets, so using the wrong one yields a wrong pointer without any compile error.
VirtualByteStream* all2stream(LINK* l) { return VYR_CONTAINER_OF(l, VirtualByteStream, link_all); }
StreamConnection* hash2client(LINK* l) { return VYR_CONTAINER_OF(l, StreamConnection, link_hash); }
StreamConnection* stream2client(LINK* l) { return VYR_CONTAINER_OF(l, StreamConnection, link_stream); }
StreamConnection* all2client(LINK* l) { return VYR_CONTAINER_OF(l, StreamConnection, link_all); }
StreamSubscription* all2subscription(LINK* l) { return VYR_CONTAINER_OF(l, StreamSubscription, link_all); }
StreamReadRequest* link2read(LINK* l) { return VYR_CONTAINER_OF(l, StreamReadRequest, link); }
StreamWriteRequest* link2write(LINK* l) { return VYR_CONTAINER_OF(l, StreamWriteRequest, link); }

// Adds the low 32 bits of the channel's address to the id, wrapping on overflow. Id 5 with address
// 4096 gives 4101, and 4101 % 127 is bucket 37. Insertion and lookup must both use this function.
unsigned hash_bucket(uint32_t id, const Channel* c) {
    const uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c));
    return static_cast<uint32_t>(id + addr) % kHashSize;
}

// "VS" and a decimal number that fits 32 bits, with nothing after it.
bool parse_stream_id(const char* id, uint32_t* res) {
    // The tests run left to right and stop at the first mismatch, so a string shorter than two
    // characters is not read past its terminator. "VS" with no digits is refused.
    if (id[0] != 'V' || id[1] != 'S' || id[2] == 0)
        return false;
    uint64_t n = 0;
    for (const char* p = id + 2; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // Testing the range after every digit keeps `n` within 32 bits before the next
        // multiplication, so the 64-bit value cannot wrap. Leading zeros pass: "VS007" names
        // stream 7.
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > UINT32_MAX)
            return false;
    }
    *res = static_cast<uint32_t>(n);
    return true;
}

// Adding buf_len before subtracting keeps the unsigned value from going below zero when the write
// index has wrapped. With buf_len 5, buf_inp 1 and buf_out 3 the result is (1 + 5 - 3) % 5 = 3.
// Equal indexes mean empty, which is why at most buf_len - 1 bytes may be held.
size_t buffered(const VirtualByteStream* s) { return (s->buf_inp + s->buf_len - s->buf_out) % s->buf_len; }

void format_id(const VirtualByteStream* s, char* buf, size_t size) {
    std::snprintf(buf, size, "VS%u", static_cast<unsigned>(s->id));
}

// ---- Writing to channels ----

void write_reply_head(Channel* c, const char* token) { protocol_begin_reply(&c->out, token); }

void write_event_head(Channel* c, const char* name) { protocol_begin_event(&c->out, kStreams, name); }

// Also the success reply: callers pass error 0 when the command worked.
void write_error_reply(Channel* c, const char* token, int error) {
    write_reply_head(c, token);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
}

// A failed or cancelled read: no data, no loss.
void write_read_failure(Channel* c, const char* token, int error, bool eos) {
    write_reply_head(c, token);
    // The fields must keep the order send_read_reply uses: data, error, lost count, end flag.
    // Clients parse both replies as the same command result.
    write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_errno(&c->out, error);
    json_write_uint64(&c->out, 0);
    write_stream(&c->out, 0);
    json_write_boolean(&c->out, eos);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Writes under a trap; an exception is logged with `what` and dropped, so a
// deferred reply or an event never leaves a list half updated.
template <class Write> void write_logged(const char* what, Write&& write) {
    int error = trap_run(write);
    if (error != 0)
        trace(LOG_ALWAYS, "%s: %d %s", what, error, errno_to_str(error));
}

// ---- Owner notifications ----

void notify_space_available(void* arg) {
    auto* s = static_cast<VirtualByteStream*>(arg);
    assert(s->magic == kStreamMagic && "notification of a freed stream");
    // Cleared before the callback runs, so that whatever the owner does in it can queue the next
    // notification.
    s->space_available_posted = false;
    // After the end no more bytes can be added, so room is of no interest to the owner.
    if (s->deleted || s->eos)
        return;
    // Nothing may follow that relies on the stream still being wanted: the callback may delete it.
    // The record itself survives the call, as delete_stream runs from a later event.
    s->callback(s, VS_EVENT_SPACE_AVAILABLE, s->callback_args);
}

void notify_data_available(void* arg) {
    auto* s = static_cast<VirtualByteStream*>(arg);
    assert(s->magic == kStreamMagic && "notification of a freed stream");
    s->data_available_posted = false;
    // Tests eos_delivered and not eos: after the end is added the owner still has to be called to
    // fetch the remaining bytes and the end itself.
    if (s->deleted || s->eos_delivered)
        return;
    s->callback(s, VS_EVENT_DATA_AVAILABLE, s->callback_args);
}

// At most one such event is pending per stream, however often room appears. That merges bursts
// into one callback and lets delete_stream clear it with a single cancel_event.
void post_space_available(VirtualByteStream* s) {
    if (s->space_available_posted)
        return;
    s->space_available_posted = true;
    post_event(notify_space_available, s);
}

void post_data_available(VirtualByteStream* s) {
    if (s->data_available_posted)
        return;
    s->data_available_posted = true;
    post_event(notify_data_available, s);
}

// Runs as an event once the last reference is gone. Pending notifications carry the stream's
// address, so they are cancelled before the record is freed.
void delete_stream(void* arg) {
    auto* s = static_cast<VirtualByteStream*>(arg);
    assert(s->magic == kStreamMagic && s->ref_cnt == 0 && "stream freed twice or while held");
    if (s->space_available_posted)
        cancel_event(notify_space_available, s, 0);
    if (s->data_available_posted)
        cancel_event(notify_data_available, s, 0);
    list_remove(&s->link_all);
    s->magic = 0;
    loc_free(s->buf);
    loc_free(s);
}

// Posts the deletion instead of doing it, so callers further up the stack, such as delete_client,
// can still use the stream after giving up their reference. The count cannot rise again from zero:
// the owner's reference goes only with `deleted` set, and virtual_stream_connect skips deleted
// streams.
void release_stream(VirtualByteStream* s) {
    assert(s->ref_cnt > 0 && "stream released too often");
    if (--s->ref_cnt == 0)
        post_event(delete_stream, s);
}

// ---- The ring ----

void ring_put(VirtualByteStream* s, const char* bytes, size_t n) {
    if (n == 0)
        return;
    // The copy is split where the ring ends. With buf_len 8, buf_inp 6 and n 5, two bytes go to
    // slots 6 and 7, three to slots 0 to 2, and buf_inp becomes 11 % 8 = 3. The caller must have
    // checked that n bytes fit, or unread data is overwritten.
    size_t first = s->buf_len - s->buf_inp;
    if (first > n)
        first = n;
    std::memcpy(s->buf + s->buf_inp, bytes, first);
    std::memcpy(s->buf, bytes + first, n - first);
    s->buf_inp = (s->buf_inp + n) % s->buf_len;
}

// Copies without consuming; moving buf_out is the caller's business. `n` must not exceed the bytes
// held from `pos` on.
void ring_get(const VirtualByteStream* s, size_t pos, char* dst, size_t n) {
    if (n == 0)
        return;
    size_t first = s->buf_len - pos;
    if (first > n)
        first = n;
    std::memcpy(dst, s->buf + pos, first);
    std::memcpy(dst + first, s->buf, n - first);
}

// Lets the ring go of what every connection has consumed (everything when
// none is connected), and tells the owner of the room.
void trim_stream(VirtualByteStream* s) {
    const size_t before = buffered(s);
    if (list_is_empty(&s->clients)) {
        s->buf_out = s->buf_inp;
    } else {
        // Finds the position of the slowest connection. With total 100 and 10 bytes held, the
        // oldest byte is at 90; connections at 95 and 98 give m = 95, so buf_out moves by 5 and 5
        // bytes stay for the slower one.
        uint64_t m = UINT64_MAX;
        for (LINK* l = s->clients.next; l != &s->clients; l = l->next) {
            const StreamConnection* conn = stream2client(l);
            if (conn->read_pos < m)
                m = conn->read_pos;
        }
        const uint64_t oldest = s->total - before;
        // A connection can be behind the oldest byte when the owner dropped data it had not read.
        // Nothing is released then, and the subtraction, which would wrap, is not reached.
        if (oldest < m)
            s->buf_out = static_cast<size_t>((s->buf_out + (m - oldest)) % s->buf_len);
    }
    if (buffered(s) != before)
        post_space_available(s);
}

// ---- Requests ----

void free_read_request(StreamReadRequest* r) {
    // Expects the request to be in a queue, since its link is initialized only by being added to
    // one.
    list_remove(&r->link);
    loc_free(r->token);
    loc_free(r);
}

void free_write_request(StreamWriteRequest* r) {
    list_remove(&r->link);
    loc_free(r->token);
    loc_free(r->data);
    loc_free(r);
}

// A write request not queued yet is freed on every path out of the command.
struct WriteRequestDeleter {
    void operator()(StreamWriteRequest* r) const { free_write_request(r); }
};

// The link is initialized here so that free_write_request can unlink the request even when it was
// never queued. The token is copied because the reply may be sent long after the command has
// returned.
StreamWriteRequest* alloc_write_request(StreamConnection* conn, const char* token) {
    auto* r = static_cast<StreamWriteRequest*>(loc_alloc_zero(sizeof(StreamWriteRequest)));
    list_init(&r->link);
    r->client = conn;
    r->token = loc_strdup(token);
    return r;
}

// The block grows with the bytes that really come, never by a size the
// client only declared.
void append_write_data(StreamWriteRequest* r, const char* bytes, size_t n) {
    if (n == 0)
        return;
    // Doubles until the new bytes fit. A first 100 bytes get a block of 256; another 256 do not
    // fit in the remaining 156, so the block grows to 512. `size` never exceeds `capacity`, which
    // keeps the subtraction from wrapping.
    if (r->capacity - r->size < n) {
        size_t cap = r->capacity < kWriteChunk ? kWriteChunk : r->capacity;
        while (cap - r->size < n) cap *= 2;
        r->data = static_cast<char*>(loc_realloc(r->data, cap));
        r->capacity = cap;
    }
    std::memcpy(r->data + r->size, bytes, n);
    r->size += n;
}

// "R", token, the bytes this connection has not read (up to `size`), no
// error, the count it lost, whether it is at the end.
void send_read_reply(StreamConnection* conn, const char* token, size_t size) {
    VirtualByteStream* s = conn->stream;
    const uint64_t unread = s->total - conn->read_pos;
    const size_t held = buffered(s);
    uint64_t lost = 0;
    size_t available = 0;
    // Fewer bytes held than unread means the owner dropped some with virtual_stream_drop_data.
    // With total 100, read_pos 80 and 12 bytes held, 20 are unread, so 8 are reported lost and 12
    // can be sent.
    if (held < unread) {
        lost = unread - held;
        available = held;
    } else {
        available = static_cast<size_t>(unread);
    }
    // Counted back from the write index, since the unread bytes are always the newest ones in the
    // ring. For a connection that is ahead of the slowest one this lies beyond buf_out.
    const size_t pos = (s->buf_inp + s->buf_len - available) % s->buf_len;
    const size_t n = size < available ? size : available;
    // Lost bytes count as consumed, so each loss is reported once. In the case above a read of 5
    // moves read_pos to 80 + 8 + 5 = 93.
    conn->read_pos += lost + n;
    // Computed after the position has moved, so the reply that carries the last bytes already
    // tells the client of the end.
    const bool eos = conn->read_pos == s->total && s->eos;

    OutputStream* out = &conn->channel->out;
    write_reply_head(conn->channel, token);
    if (n == 0) {
        write_string(out, "null");
    } else {
        JsonWriteBinaryState state;
        json_write_binary_start(&state, out, n);
        // Bytes that wrap around the end of the ring are handed to the encoder in two parts but
        // form one binary value.
        size_t first = s->buf_len - pos;
        if (first > n)
            first = n;
        json_write_binary_data(&state, s->buf + pos, first);
        if (n > first)
            json_write_binary_data(&state, s->buf, n - first);
        json_write_binary_end(&state);
    }
    write_stream(out, 0);
    write_errno(out, 0);
    json_write_uint64(out, lost);
    write_stream(out, 0);
    json_write_boolean(out, eos);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Answers the queued reads that data or the end can answer now, in order.
void answer_reads(StreamConnection* conn) {
    VirtualByteStream* s = conn->stream;
    // Once the end is added, all remaining reads are answered, those past the last byte with no
    // data and the end flag. The request is freed even if writing its reply failed, so the loop
    // always makes progress.
    while (!list_is_empty(&conn->read_requests) && (conn->read_pos < s->total || s->eos)) {
        StreamReadRequest* r = link2read(conn->read_requests.next);
        write_logged("Exception handling pending stream read command",
                     [&] { send_read_reply(conn, r->token, r->size); });
        free_read_request(r);
    }
}

// Moves the first queued write of each connection into the ring as far as
// it fits; answers those that are done, and on a failure that one with its
// error and the rest of its connection as cancelled.
void move_queued_writes(VirtualByteStream* s) {
    // No connection leaves the list during this walk, even if a reply closes its channel, because
    // the caller's WalkGuard postpones that cleanup.
    for (LINK* l = s->clients.next; l != &s->clients; l = l->next) {
        StreamConnection* conn = stream2client(l);
        if (list_is_empty(&conn->write_requests))
            continue;
        StreamWriteRequest* r = link2write(conn->write_requests.next);
        size_t added = 0;
        int error = 0;
        // An end request has no data, so it adds zero bytes and sets the end. A failure means that
        // the end was already added.
        if (virtual_stream_add_data(s, r->data + r->offset, r->size - r->offset, &added, r->eos) < 0)
            error = errno;
        r->offset += added;
        // A write that fits only in part stays at the head of the queue. With 700 bytes waiting
        // and room for 300, offset becomes 300 and the other 400 wait for a later call.
        if (error == 0 && r->offset < r->size)
            continue;
        Channel* c = conn->channel;
        write_logged("Exception handling pending stream write command", [&] { write_error_reply(c, r->token, error); });
        free_write_request(r);
        if (error == 0)
            continue;
        // Later writes cannot succeed either once the stream has ended, so they are answered now
        // instead of being tried one per call.
        while (!list_is_empty(&conn->write_requests)) {
            StreamWriteRequest* w = link2write(conn->write_requests.next);
            write_logged("Exception handling pending stream write command",
                         [&] { write_error_reply(c, w->token, ERR_COMMAND_CANCELLED); });
            free_write_request(w);
        }
    }
}

// ---- Connections ----

StreamConnection* find_connection(Channel* c, uint32_t id) {
    LINK* head = &handle_hash[hash_bucket(id, c)];
    for (LINK* l = head->next; l != head; l = l->next) {
        StreamConnection* conn = hash2client(l);
        // Both parts must match, as different pairs can share a bucket.
        if (conn->stream->id == id && conn->channel == c)
            return conn;
    }
    return nullptr;
}

// The channel's connection to the stream a client names, or null with
// "No such stream: <id>".
StreamConnection* find_client(Channel* c, const char* id) {
    uint32_t n = 0;
    StreamConnection* conn = parse_stream_id(id, &n) ? find_connection(c, n) : nullptr;
    // The same error covers a malformed id, an unknown stream and an existing stream this channel
    // is not connected to.
    if (conn == nullptr)
        set_fmt_errno(ERR_OTHER, "No such stream: %s", id);
    return conn;
}

StreamConnection* create_connection(VirtualByteStream* s, Channel* c) {
    auto* conn = static_cast<StreamConnection*>(loc_alloc_zero(sizeof(StreamConnection)));
    list_init(&conn->read_requests);
    list_init(&conn->write_requests);
    conn->stream = s;
    conn->channel = c;
    // A new connection starts at the oldest byte still held: with total 100 and 12 bytes in the
    // ring, at 88. Bytes gone before it connected are therefore not reported to it as lost.
    conn->read_pos = s->total - buffered(s);
    // Duplicates are not checked here. virtual_stream_connect looks for an existing connection
    // first, and virtual_stream_subscribe refuses a second equal subscription, so
    // virtual_stream_create connects a channel once.
    list_add_first(&conn->link_hash, &handle_hash[hash_bucket(s->id, c)]);
    list_add_first(&conn->link_stream, &s->clients);
    list_add_first(&conn->link_all, &clients);
    s->ref_cnt++;
    return conn;
}

void delete_client(StreamConnection* conn) {
    VirtualByteStream* s = conn->stream;
    Channel* c = conn->channel;
    // The event goes out before the cancelled replies below, and a failure to write it does not
    // stop the cleanup.
    write_logged("Exception sending stream deleted event", [&] {
        char id[32];
        format_id(s, id, sizeof(id));
        write_event_head(c, "disposed");
        json_write_string(&c->out, s->type);
        write_stream(&c->out, 0);
        json_write_string(&c->out, id);
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    });
    list_remove(&conn->link_hash);
    list_remove(&conn->link_stream);
    list_remove(&conn->link_all);
    while (!list_is_empty(&conn->read_requests)) {
        StreamReadRequest* r = link2read(conn->read_requests.next);
        write_logged("Exception handling pending stream read command",
                     [&] { write_read_failure(c, r->token, ERR_COMMAND_CANCELLED, true); });
        free_read_request(r);
    }
    while (!list_is_empty(&conn->write_requests)) {
        StreamWriteRequest* w = link2write(conn->write_requests.next);
        write_logged("Exception handling pending stream write command",
                     [&] { write_error_reply(c, w->token, ERR_COMMAND_CANCELLED); });
        free_write_request(w);
    }
    loc_free(conn);
    release_stream(s);
    // The connection that left may have been the slowest reader, so its unread bytes can now be
    // released; this works only because it was unlinked above. The stream is still valid even if
    // the count reached zero, as its deletion is posted.
    if (s->ref_cnt > 0 && (s->access & VS_ENABLE_REMOTE_READ) != 0)
        trim_stream(s);
}

void close_channel_now(Channel* c) {
    WalkGuard guard;
    for (LINK* l = clients.next; l != &clients;) {
        StreamConnection* conn = all2client(l);
        // The next link is taken first because delete_client frees the connection that holds the
        // current one.
        l = l->next;
        if (conn->channel != c)
            continue;
        trace(LOG_ALWAYS, "Stream is left connected by client: VS%u", static_cast<unsigned>(conn->stream->id));
        delete_client(conn);
    }
    for (LINK* l = subscriptions.next; l != &subscriptions;) {
        StreamSubscription* sub = all2subscription(l);
        l = l->next;
        if (sub->channel != c)
            continue;
        list_remove(&sub->link_all);
        loc_free(sub);
    }
}

void close_channel_later(void* arg) {
    auto* c = static_cast<Channel*>(arg);
    close_channel_now(c);
    channel_unlock_with_msg(c, kStreams);
}

void channel_close_listener(Channel* c) {
    if (walk_depth > 0) {
        // The lock keeps the channel valid until close_channel_later has cleaned up and released
        // it. Until then its connections and subscriptions stay in the lists.
        channel_lock_with_msg(c, kStreams);
        post_event(close_channel_later, c);
        return;
    }
    close_channel_now(c);
}

// ---- Commands ----

void read_string_argument(Channel* c, char* buf, size_t size) {
    json_read_string(&c->inp, buf, size);
    json_test_char(&c->inp, 0);
}

void command_subscribe(const char* token, Channel* c) {
    char type[256];
    read_string_argument(c, type, sizeof(type));
    json_test_char(&c->inp, MARKER_EOM);
    write_error_reply(c, token, virtual_stream_subscribe(c, type) < 0 ? errno : 0);
}

void command_unsubscribe(const char* token, Channel* c) {
    char type[256];
    read_string_argument(c, type, sizeof(type));
    json_test_char(&c->inp, MARKER_EOM);
    write_error_reply(c, token, virtual_stream_unsubscribe(c, type) < 0 ? errno : 0);
}

void command_read(const char* token, Channel* c) {
    char id[256];
    read_string_argument(c, id, sizeof(id));
    const uint64_t size = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    // On success the reply has been sent or the read is queued, so only a failure is answered
    // here. Replying in both cases would answer one token twice.
    if (virtual_stream_read(c, token, id, static_cast<size_t>(size)) < 0)
        write_read_failure(c, token, errno, false);
}

void command_write(const char* token, Channel* c) {
    char id[256];
    read_string_argument(c, id, sizeof(id));
    const int64_t size = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    // The call has to consume the whole binary argument even when it fails, as the zero that ends
    // the argument is expected next. It returns a failure only when it has sent and queued
    // nothing, which leaves that reply to this function.
    const int error = virtual_stream_write(c, token, id, static_cast<size_t>(size), &c->inp) < 0 ? errno : 0;
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (error != 0)
        write_error_reply(c, token, error);
}

void command_eos(const char* token, Channel* c) {
    char id[256];
    read_string_argument(c, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    if (virtual_stream_eos(c, token, id) < 0)
        write_error_reply(c, token, errno);
}

void command_connect(const char* token, Channel* c) {
    char id[256];
    read_string_argument(c, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    write_error_reply(c, token, virtual_stream_connect(c, token, id) < 0 ? errno : 0);
}

void command_disconnect(const char* token, Channel* c) {
    char id[256];
    read_string_argument(c, id, sizeof(id));
    json_test_char(&c->inp, MARKER_EOM);
    write_error_reply(c, token, virtual_stream_disconnect(c, token, id) < 0 ? errno : 0);
}

} // namespace

// ---- Programming interface ----

int virtual_stream_create(const char* type, const char* context_id, size_t buf_size, unsigned access,
                          StreamOwnerCallBack callback, void* callback_args, VirtualByteStream** res) {
    assert(initialized && "virtual streams used before ini_streams_service");
    WalkGuard guard;
    auto* s = static_cast<VirtualByteStream*>(loc_alloc_zero(sizeof(VirtualByteStream)));
    strlcpy(s->type, type, sizeof(s->type));
    s->magic = kStreamMagic;
    s->access = access;
    s->callback = callback;
    s->callback_args = callback_args;
    s->ref_cnt = 1;
    s->id = id_cnt++;
    list_init(&s->clients);
    // The extra slot lets the ring hold all buf_size bytes while a full ring still differs from an
    // empty one.
    s->buf_len = buf_size + 1;
    s->buf = static_cast<char*>(loc_alloc(s->buf_len));

    char id[32];
    format_id(s, id, sizeof(id));
    for (LINK* l = subscriptions.next; l != &subscriptions; l = l->next) {
        StreamSubscription* sub = all2subscription(l);
        if (std::strcmp(sub->type, s->type) != 0)
            continue;
        Channel* c = sub->channel;
        // Connected before the event is written, so a client that reacts to "created" with a read
        // finds its connection.
        create_connection(s, c);
        write_logged("Exception sending stream created event", [&] {
            write_event_head(c, "created");
            json_write_string(&c->out, s->type);
            write_stream(&c->out, 0);
            json_write_string(&c->out, id);
            write_stream(&c->out, 0);
            if (context_id != nullptr)
                json_write_string(&c->out, context_id);
            else
                write_string(&c->out, "null");
            write_stream(&c->out, 0);
            write_stream(&c->out, MARKER_EOM);
        });
    }
    list_add_first(&s->link_all, &streams);
    *res = s;
    return 0;
}

int virtual_stream_get_id(VirtualByteStream* stream, char* buf, size_t buf_size) {
    return std::snprintf(buf, buf_size, "VS%u", static_cast<unsigned>(stream->id));
}

VirtualByteStream* virtual_stream_find(const char* id) {
    uint32_t n = 0;
    if (parse_stream_id(id, &n)) {
        for (LINK* l = streams.next; l != &streams; l = l->next) {
            VirtualByteStream* s = all2stream(l);
            // A deleted stream may still serve connections it already has, but it can no longer be
            // found by id.
            if (s->id == n && !s->deleted)
                return s;
        }
    }
    errno = ERR_INV_CONTEXT;
    return nullptr;
}

int virtual_stream_add_data(VirtualByteStream* s, const char* bytes, size_t size, size_t* added, int eos) {
    assert(s->magic == kStreamMagic && "add to a freed stream");
    WalkGuard guard;
    *added = 0;
    const bool remote_read = (s->access & VS_ENABLE_REMOTE_READ) != 0;
    if (s->eos) {
        // Reminds the owner that an end is waiting to be read.
        if (!remote_read)
            post_data_available(s);
        errno = ERR_EOF;
        return -1;
    }
    // One slot is left out so that a full ring does not look empty.
    const size_t room = s->buf_len - 1 - buffered(s);
    const size_t n = size < room ? size : room;
    ring_put(s, bytes, n);
    s->total += n;
    *added = n;
    // The end is set only when all bytes went in. After a partial add the caller must offer the
    // rest again, with `eos` again.
    if (n == size && eos)
        s->eos = true;
    if (!remote_read) {
        post_data_available(s);
        return 0;
    }
    if (!s->eos && n == 0)
        return 0;
    if (!list_is_empty(&s->clients)) {
        // Waiting reads are answered before the ring is trimmed, so connections that were up to
        // date take the new bytes at once and free the space.
        for (LINK* l = s->clients.next; l != &s->clients; l = l->next) answer_reads(stream2client(l));
    }
    // With no connection this discards everything just added, so an owner writing to a stream
    // nobody listens to is not blocked. `total` still counts those bytes.
    trim_stream(s);
    return 0;
}

int virtual_stream_get_data(VirtualByteStream* s, char* buf, size_t size, size_t* got, int* eos) {
    assert(s->magic == kStreamMagic && "read from a freed stream");
    WalkGuard guard;
    const size_t held = buffered(s);
    size_t n = held;
    *eos = 0;
    // The end is reported only along with the last bytes. With 10 bytes held, the end added and a
    // buffer of 4, calls on a stream without remote read return 4, 4 and 2 bytes, and only the
    // third sets *eos.
    if (held > size) {
        n = size;
    } else if (s->eos) {
        *eos = 1;
        s->eos_delivered = true;
    }
    ring_get(s, s->buf_out, buf, n);
    *got = n;
    if ((s->access & VS_ENABLE_REMOTE_WRITE) != 0)
        move_queued_writes(s);
    // Without remote read the owner is the only reader, so its read consumes the bytes. Otherwise
    // they stay until the connections have read them and trim_stream lets them go.
    if ((s->access & VS_ENABLE_REMOTE_READ) == 0 && n > 0) {
        s->buf_out = (s->buf_out + n) % s->buf_len;
        post_space_available(s);
    }
    return 0;
}

int virtual_stream_is_empty(VirtualByteStream* stream) { return buffered(stream) == 0; }

// Drops the oldest bytes, at most what is held. Connections that had not read them see the gap as
// the lost count of their next read. No notification is posted, as the owner makes the room
// itself.
void virtual_stream_drop_data(VirtualByteStream* stream, size_t size) {
    const size_t held = buffered(stream);
    if (size > held)
        size = held;
    stream->buf_out = (stream->buf_out + size) % stream->buf_len;
}

size_t virtual_stream_data_size(VirtualByteStream* stream) { return buffered(stream); }

void virtual_stream_delete(VirtualByteStream* stream) {
    assert(stream->magic == kStreamMagic && !stream->deleted && "stream deleted twice");
    // Set before the release so that pending notifications no longer reach the owner. Connected
    // clients can go on reading what is left until they disconnect.
    stream->deleted = true;
    release_stream(stream);
}

int virtual_stream_subscribe(Channel* c, const char* type) {
    for (LINK* l = subscriptions.next; l != &subscriptions; l = l->next) {
        StreamSubscription* sub = all2subscription(l);
        if (sub->channel == c && std::strcmp(sub->type, type) == 0) {
            set_errno(ERR_OTHER, "Already subscribed");
            return -1;
        }
    }
    auto* sub = static_cast<StreamSubscription*>(loc_alloc_zero(sizeof(StreamSubscription)));
    strlcpy(sub->type, type, sizeof(sub->type));
    sub->channel = c;
    list_add_first(&sub->link_all, &subscriptions);
    return 0;
}

int virtual_stream_unsubscribe(Channel* c, const char* type) {
    for (LINK* l = subscriptions.next; l != &subscriptions; l = l->next) {
        StreamSubscription* sub = all2subscription(l);
        if (sub->channel == c && std::strcmp(sub->type, type) == 0) {
            list_remove(&sub->link_all);
            loc_free(sub);
            return 0;
        }
    }
    errno = ERR_INV_CONTEXT;
    return -1;
}

int virtual_stream_read(Channel* c, const char* token, const char* id, size_t size) {
    WalkGuard guard;
    StreamConnection* conn = find_client(c, id);
    if (conn == nullptr)
        return -1;
    VirtualByteStream* s = conn->stream;
    if ((s->access & VS_ENABLE_REMOTE_READ) == 0) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    // Reads are queued only in this state, and new data or the end goes through answer_reads
    // before anything else. A read answered directly below therefore cannot overtake a queued one.
    if (conn->read_pos == s->total && !s->eos) {
        auto* r = static_cast<StreamReadRequest*>(loc_alloc_zero(sizeof(StreamReadRequest)));
        r->client = conn;
        r->token = loc_strdup(token);
        r->size = size;
        list_add_last(&r->link, &conn->read_requests);
        return 0;
    }
    send_read_reply(conn, token, size);
    trim_stream(s);
    return 0;
}

int virtual_stream_write(Channel* c, const char* token, const char* id, size_t size, InputStream* inp) {
    (void)size;
    WalkGuard guard;
    JsonReadBinaryState state;
    json_read_binary_start(&state, inp);
    char chunk[kWriteChunk];
    StreamConnection* conn = find_client(c, id);
    int error = conn == nullptr ? errno : 0;
    if (conn != nullptr && (conn->stream->access & VS_ENABLE_REMOTE_WRITE) == 0)
        error = ERR_UNSUPPORTED;
    // The binary argument is read to its end and thrown away to keep the channel's input in step.
    // errno is set afterwards because reading may change it.
    if (error != 0) {
        while (json_read_binary_data(&state, chunk, sizeof(chunk)) > 0) {
        }
        json_read_binary_end(&state);
        errno = error;
        return -1;
    }
    VirtualByteStream* s = conn->stream;
    std::unique_ptr<StreamWriteRequest, WriteRequestDeleter> queued;
    // Writes behind a queued one wait whole, even when room exists.
    if (!list_is_empty(&conn->write_requests))
        queued.reset(alloc_write_request(conn, token));
    // The loop runs to the end of the input even after an error. For 1000 bytes in full chunks, an
    // owner-read ring with room for 300 takes 256 and then 44; the other 212 bytes of the second
    // chunk are queued, and 256 and 232 follow, 700 in all.
    for (;;) {
        const size_t n = json_read_binary_data(&state, chunk, sizeof(chunk));
        if (n == 0)
            break;
        if (error != 0)
            continue;
        // Once part of this write is queued, the rest must go behind it even if room appears
        // meanwhile, or the bytes would be out of order.
        if (queued) {
            append_write_data(queued.get(), chunk, n);
            continue;
        }
        size_t added = 0;
        if (virtual_stream_add_data(s, chunk, n, &added, 0) < 0) {
            error = errno;
            continue;
        }
        if (added < n) {
            queued.reset(alloc_write_request(conn, token));
            append_write_data(queued.get(), chunk + added, n - added);
        }
    }
    json_read_binary_end(&state);
    if (queued) {
        // Ownership passes to the connection's queue, and the reply comes from move_queued_writes
        // or delete_client.
        list_add_last(&queued.release()->link, &conn->write_requests);
        return 0;
    }
    // Reports success or the error of the first chunk that failed; chunks before it are already in
    // the ring.
    write_error_reply(c, token, error);
    return 0;
}

int virtual_stream_eos(Channel* c, const char* token, const char* id) {
    WalkGuard guard;
    StreamConnection* conn = find_client(c, id);
    if (conn == nullptr)
        return -1;
    VirtualByteStream* s = conn->stream;
    if ((s->access & VS_ENABLE_REMOTE_WRITE) == 0) {
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    // The end must come after every byte written before it, so it queues behind unfinished writes.
    if (!list_is_empty(&conn->write_requests)) {
        StreamWriteRequest* r = alloc_write_request(conn, token);
        r->eos = true;
        list_add_last(&r->link, &conn->write_requests);
        return 0;
    }
    size_t added = 0;
    const int error = virtual_stream_add_data(s, nullptr, 0, &added, 1) < 0 ? errno : 0;
    write_error_reply(c, token, error);
    return 0;
}

int virtual_stream_connect(Channel* c, const char* token, const char* id) {
    (void)token;
    uint32_t n = 0;
    if (parse_stream_id(id, &n)) {
        // Connecting twice succeeds without a second connection, which also covers clients already
        // connected through a subscription.
        if (find_connection(c, n) != nullptr)
            return 0;
        for (LINK* l = streams.next; l != &streams; l = l->next) {
            VirtualByteStream* s = all2stream(l);
            if (s->id != n || s->deleted)
                continue;
            create_connection(s, c);
            return 0;
        }
    }
    errno = ERR_INV_CONTEXT;
    return -1;
}

int virtual_stream_disconnect(Channel* c, const char* token, const char* id) {
    (void)token;
    WalkGuard guard;
    StreamConnection* conn = find_client(c, id);
    if (conn == nullptr)
        return -1;
    delete_client(conn);
    return 0;
}

void ini_streams_service(Protocol* proto) {
    // May be called for several protocols: the lists and the close listener are set up once, as a
    // second list_init would lose live entries, while the command handlers are registered for each
    // protocol.
    if (!initialized) {
        initialized = true;
        list_init(&streams);
        list_init(&clients);
        list_init(&subscriptions);
        for (LINK& bucket : handle_hash) list_init(&bucket);
        add_channel_close_listener(channel_close_listener);
    }
    add_command_handler(proto, kStreams, "subscribe", command_subscribe);
    add_command_handler(proto, kStreams, "unsubscribe", command_unsubscribe);
    add_command_handler(proto, kStreams, "read", command_read);
    add_command_handler(proto, kStreams, "write", command_write);
    add_command_handler(proto, kStreams, "eos", command_eos);
    add_command_handler(proto, kStreams, "connect", command_connect);
    add_command_handler(proto, kStreams, "disconnect", command_disconnect);
}
