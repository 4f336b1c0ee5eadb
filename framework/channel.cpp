// Channels independent of their transport: states, extension areas, named
// locks, the transport registry and peer URLs, listeners, client connections
// and broadcast groups.
#include "framework/channel.h"

#include <cctype>
#include <cstring>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "framework/channel_tcp.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/outputbuf.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"

namespace {

void channel_shutdown_notify(ShutdownInfo* info);

} // namespace

LINK channel_root = {&channel_root, &channel_root};
LINK channel_server_root = {&channel_server_root, &channel_server_root};
LINK client_connection_root = {&client_connection_root, &client_connection_root};
ShutdownInfo channel_shutdown = {channel_shutdown_notify, nullptr, SHUTDOWN_STATE_STOPPED, {nullptr, nullptr}};

static_assert(std::is_trivially_copyable_v<ChannelTransport>);

namespace {

inline constexpr char kTransportTcp[] = "TCP";
inline constexpr char kTransportSsl[] = "SSL";
inline constexpr char kTransportUnix[] = "UNIX";
inline constexpr char kTransportPipe[] = "PIPE";
inline constexpr char kDefaultPeerName[] = "VYR Agent";

// A transport prefix of a URL has at most this many letters.
constexpr size_t kMaxTransportLetters = 15;
// Listener tables grow by this many entries at a time.
constexpr size_t kListenerGrowth = 8;
// Period of the named-lock timer.
constexpr uint64_t kLockTimerPeriodUs = 2'000'000;
// A named lock still held this many ticks after its channel closed is reported.
constexpr unsigned kLockReportTicks = 2;

struct ClientListener {
    ClientConnectionListener* listener; // kept by pointer
    void* args;                         // passed back to it
};

size_t extension_size = 0;      // bytes reserved behind every Channel
bool channel_allocated = false; // channel_extension may no longer be called
// The added transports, in the order they were added; each owns its name.
class TransportTable {
public:
    TransportTable() = default;
    TransportTable(const TransportTable&) = delete;
    TransportTable& operator=(const TransportTable&) = delete;
    ~TransportTable() {
        for (ChannelTransport& t : list) loc_free(t.transportname);
    }
    std::vector<ChannelTransport> list;
};

TransportTable transports;
std::vector<ChannelCreateListener> create_listeners;
std::vector<ChannelOpenListener> open_listeners;
std::vector<ChannelCloseListener> close_listeners;
std::vector<ClientListener> client_listeners;
#if VYR_ENABLE_ASSERTS
bool lock_timer_armed = false;
#endif
uint64_t lock_timer_period_us = kLockTimerPeriodUs;

template <class T> void add_listener(std::vector<T>& v, T item) {
    if (v.size() == v.capacity())
        v.reserve(v.size() + kListenerGrowth);
    v.push_back(item);
}

Channel* chan_from_link(LINK* l) { return VYR_CONTAINER_OF(l, Channel, chanlink); }
Channel* chan_from_bclink(LINK* l) { return VYR_CONTAINER_OF(l, Channel, bclink); }
ChannelServer* server_from_link(LINK* l) { return VYR_CONTAINER_OF(l, ChannelServer, servlink); }
ChannelLock* lock_from_link(LINK* l) { return VYR_CONTAINER_OF(l, ChannelLock, link); }
VYRBroadcastGroup* bcg_from_out(OutputStream* out) { return VYR_CONTAINER_OF(out, VYRBroadcastGroup, out); }

unsigned long addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
const char* peer_text(const Channel* c) { return c->peer_name != nullptr ? c->peer_name : ""; }

void channel_shutdown_notify(ShutdownInfo*) {
    // Closing may unlink channels, so the list is copied first; every channel
    // is held meanwhile.
    std::vector<Channel*> open;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        Channel* c = chan_from_link(l);
        if (is_channel_closed(c))
            continue;
        channel_lock(c);
        open.push_back(c);
    }
    for (Channel* c : open) {
        if (!is_channel_closed(c))
            channel_close(c);
        channel_unlock(c);
    }
    std::vector<ChannelServer*> servers;
    for (LINK* l = channel_server_root.next; l != &channel_server_root; l = l->next)
        servers.push_back(server_from_link(l));
    for (ChannelServer* s : servers) s->close(s);
}

// ---- Named locks (client build) ----

#if VYR_ENABLE_ASSERTS
void lock_timer_event(void*) {
    bool held = false;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        Channel* c = chan_from_link(l);
        if (!is_channel_closed(c) || c->locks.next == nullptr)
            continue;
        for (LINK* k = c->locks.next; k != &c->locks; k = k->next) {
            ChannelLock* lk = lock_from_link(k);
            held = true;
            if (lk->timer >= kLockReportTicks)
                trace(LOG_ALWAYS, "Invalid channel lock: %s, count %d", lk->msg, lk->cnt);
            lk->timer++;
        }
    }
    if (!held) {
        lock_timer_armed = false;
        return;
    }
    post_event_with_delay(lock_timer_event, nullptr, lock_timer_period_us);
}

void arm_lock_timer() {
    if (lock_timer_armed)
        return;
    lock_timer_armed = true;
    post_event_with_delay(lock_timer_event, nullptr, lock_timer_period_us);
}

ChannelLock* find_lock(Channel* c, const char* msg) {
    if (c->locks.next == nullptr)
        return nullptr;
    for (LINK* k = c->locks.next; k != &c->locks; k = k->next) {
        ChannelLock* lk = lock_from_link(k);
        if (lk->msg == msg)
            return lk;
    }
    return nullptr;
}
#endif

// The named locks a channel still holds go with it.
void free_locks(Channel* c) {
    if (c->locks.next == nullptr)
        return;
    while (!list_is_empty(&c->locks)) {
        LINK* k = c->locks.next;
        list_remove(k);
        loc_free(lock_from_link(k));
    }
}

// ---- Peer URLs ----

void add_prop(PeerServer* ps, const char* name, const char* value) {
    peer_server_addprop(ps, loc_strdup(name), loc_strdup(value));
}

void add_prop_len(PeerServer* ps, const char* name, size_t name_len, const char* value, size_t value_len) {
    peer_server_addprop(ps, loc_strndup(name, name_len), loc_strndup(value, value_len));
}

// ---- Client connections bound to channels ----

void cc_channel_lock(ClientConnection* cc) { channel_lock(VYR_CONTAINER_OF(cc, Channel, client)); }
void cc_channel_unlock(ClientConnection* cc) { channel_unlock(VYR_CONTAINER_OF(cc, Channel, client)); }

// ---- Broadcast groups ----

bool receives_events(const Channel* c) {
    return c->state == ChannelStateConnected || c->state == ChannelStateRedirectSent ||
           c->state == ChannelStateRedirectReceived;
}

// Debug builds check that an event never starts inside a message a handler
// has half written on a member: its bytes would corrupt that message.
#if VYR_ENABLE_ASSERTS || !defined(NDEBUG)
void check_member_idle(VYRBroadcastGroup* bcg, Channel* c) {
    if (bcg->msg_open || c->out_framing == nullptr)
        return;
    if (!output_framing_is_message_open(c->out_framing))
        return;
    std::fprintf(stderr, "Broadcast event written into a message half written on channel %s\n", peer_text(c));
    std::abort();
}
#else
void check_member_idle(VYRBroadcastGroup*, Channel*) {}
#endif

// Calls `fn` for every member that receives events; a member may not leave
// the group from inside.
template <class Fn> void for_receivers(VYRBroadcastGroup* bcg, Fn fn) {
    for (LINK* l = bcg->channels.next; l != &bcg->channels; l = l->next) {
        Channel* c = chan_from_bclink(l);
        if (!receives_events(c))
            continue;
        check_member_idle(bcg, c);
        fn(c);
    }
}

// Events are collected whole and handed to the members at their end, so that
// a large one (BROADCAST_SHARE_MIN bytes or more) is held once, shared by
// every member's output, rather than copied into each.

// The bytes of the event being collected: pieces held by reference (bytes
// written as shared bytes, each after the plain bytes collected before it),
// then the plain bytes collected since the last piece. The plain buffer grows
// by reallocation, which for large sizes remaps pages instead of copying
// them, so a large event is not held twice while it grows.
struct BcgEvent {
    unsigned char* data = nullptr;    // plain bytes after the last piece (loc_alloc)
    size_t size = 0;                  // bytes in `data`
    size_t cap = 0;                   // room of `data`
    std::vector<SharedBytes*> pieces; // in order; each holds one reference
    BcgEvent() = default;
    BcgEvent(const BcgEvent&) = delete;
    BcgEvent& operator=(const BcgEvent&) = delete;
    ~BcgEvent() {
        loc_free(data);
        drop_pieces();
    }
    void append(const void* bytes, size_t n) {
        if (n > cap - size) {
            size_t want = cap < 4096 ? 4096 : cap * 2;
            if (want - size < n)
                want = size + n;
            data = static_cast<unsigned char*>(loc_realloc(data, want));
            cap = want;
        }
        std::memcpy(data + size, bytes, n);
        size += n;
    }
    // Hands the plain bytes over as shared bytes with one reference; there
    // must be some.
    SharedBytes* share() {
        VYR_ASSERT(size > 0);
        SharedBytes* b = shared_bytes_take(loc_realloc(data, size), size);
        data = nullptr;
        size = cap = 0;
        return b;
    }
    // `b` follows the bytes collected so far, which become a piece of their own.
    void add_piece(SharedBytes* b) {
        if (size > 0)
            pieces.push_back(share());
        shared_bytes_ref(b);
        pieces.push_back(b);
    }
    void drop_pieces() {
        std::vector<SharedBytes*> list;
        list.swap(pieces);
        for (SharedBytes* b : list) shared_bytes_unref(b);
    }
};

BcgEvent& bcg_event(VYRBroadcastGroup* bcg) {
    if (bcg->event == nullptr)
        bcg->event = new BcgEvent();
    return *static_cast<BcgEvent*>(bcg->event);
}

// Moves the bytes of the window to the event being collected.
void bcg_flush(VYRBroadcastGroup* bcg) {
    size_t n = static_cast<size_t>(bcg->out.cur - reinterpret_cast<unsigned char*>(bcg->buf));
    bcg->out.cur = reinterpret_cast<unsigned char*>(bcg->buf);
    if (n == 0)
        return;
    bcg_event(bcg).append(bcg->buf, n);
}

// Hands an event made of pieces to every receiving member, piece by piece in
// order, then `marker`: a member sends the same bytes as for the event
// written in one run.
void bcg_deliver_pieces(VYRBroadcastGroup* bcg, BcgEvent& ev, int marker) {
    if (ev.size > 0)
        ev.pieces.push_back(ev.share());
    size_t total = 0;
    for (const SharedBytes* b : ev.pieces) total += b->size;
    const bool share = total >= BROADCAST_SHARE_MIN;
    for_receivers(bcg, [&](Channel* c) {
        for (SharedBytes* b : ev.pieces) {
            if (share && c->write_shared != nullptr)
                c->write_shared(c, b);
            else
                write_block_stream(&c->out, reinterpret_cast<const char*>(b->data), b->size);
        }
        write_stream(&c->out, marker);
    });
    ev.drop_pieces();
}

// Hands the collected event to every receiving member, then `marker`. A
// large one is handed over as shared bytes: the collected bytes themselves.
void bcg_deliver(VYRBroadcastGroup* bcg, int marker) {
    bcg_flush(bcg);
    BcgEvent& ev = bcg_event(bcg);
    if (!ev.pieces.empty()) {
        bcg_deliver_pieces(bcg, ev, marker);
        return;
    }
    SharedBytes* shared = ev.size >= BROADCAST_SHARE_MIN ? ev.share() : nullptr;
    const char* text = reinterpret_cast<const char*>(shared != nullptr ? shared->data : ev.data);
    const size_t size = shared != nullptr ? shared->size : ev.size;
    for_receivers(bcg, [&](Channel* c) {
        if (shared != nullptr && c->write_shared != nullptr)
            c->write_shared(c, shared);
        else if (size > 0)
            write_block_stream(&c->out, text, size);
        write_stream(&c->out, marker);
    });
    if (shared != nullptr)
        shared_bytes_unref(shared);
    else
        ev.size = 0;
}

void bcg_write(OutputStream* out, int byte) {
    VYR_ASSERT(is_dispatch_thread());
    VYRBroadcastGroup* bcg = bcg_from_out(out);
    if (byte == MARKER_EOM || byte == MARKER_EOS) {
        bcg_deliver(bcg, byte);
        bcg->msg_open = 0;
        return;
    }
    bcg_flush(bcg);
    const unsigned char ch = static_cast<unsigned char>(byte);
    bcg_event(bcg).append(&ch, 1);
}

void bcg_write_block(OutputStream* out, const char* bytes, size_t size) {
    VYR_ASSERT(is_dispatch_thread());
    VYRBroadcastGroup* bcg = bcg_from_out(out);
    bcg_flush(bcg);
    if (size == 0)
        return;
    bcg_event(bcg).append(bytes, size);
}

ssize_t bcg_splice_block(OutputStream* out, int fd, size_t size, int64_t* offset) {
    VYR_ASSERT(is_dispatch_thread());
    char buf[1024];
    return splice_block_by_copy(out, fd, size, offset, buf, sizeof(buf));
}

void bcg_dispose(VYRBroadcastGroup* bcg) {
    while (!list_is_empty(&bcg->channels)) {
        LINK* l = bcg->channels.next;
        list_remove(l);
        chan_from_bclink(l)->bcg = nullptr;
    }
    bcg->magic = 0;
    delete static_cast<BcgEvent*>(bcg->event);
    loc_free(bcg);
}

} // namespace

// ---- Shared bytes ----

SharedBytes* shared_bytes_alloc(const void* data, size_t size) {
    auto* b = static_cast<SharedBytes*>(loc_alloc_zero(sizeof(SharedBytes)));
    b->refs = 1;
    b->size = size;
    b->data = static_cast<unsigned char*>(loc_alloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(b->data, data, size);
    return b;
}

SharedBytes* shared_bytes_take(void* data, size_t size) {
    auto* b = static_cast<SharedBytes*>(loc_alloc_zero(sizeof(SharedBytes)));
    b->refs = 1;
    b->size = size;
    b->data = static_cast<unsigned char*>(data);
    return b;
}

SharedBytes* shared_bytes_adopt(void* text) {
    auto* s = static_cast<std::string*>(text);
    auto* b = static_cast<SharedBytes*>(loc_alloc_zero(sizeof(SharedBytes)));
    b->refs = 1;
    b->size = s->size();
    b->data = reinterpret_cast<unsigned char*>(s->data());
    b->owner = s;
    return b;
}

void shared_bytes_ref(SharedBytes* b) {
    VYR_ASSERT(b->refs > 0);
    b->refs++;
}

void shared_bytes_unref(SharedBytes* b) {
    VYR_ASSERT(b->refs > 0);
    if (--b->refs > 0)
        return;
    if (b->owner != nullptr)
        delete static_cast<std::string*>(b->owner);
    else
        loc_free(b->data);
    loc_free(b);
}

// ---- Channels ----

Channel* channel_alloc() {
    channel_allocated = true;
    return static_cast<Channel*>(loc_alloc_zero(sizeof(Channel) + extension_size));
}

void channel_free(Channel* c) {
    if (c == nullptr)
        return;
    free_locks(c);
    loc_free(c);
}

size_t channel_extension(size_t size) {
    VYR_ASSERT(!channel_allocated);
    static_assert(sizeof(Channel) % 8 == 0);
    extension_size = (extension_size + 7) & ~static_cast<size_t>(7);
    size_t offset = sizeof(Channel) + extension_size;
    extension_size += size;
    return offset;
}

void channel_start(Channel* c) {
    trace(LOG_PROTOCOL, "Starting channel %#lx %s", addr(c), peer_text(c));
    VYR_ASSERT(c->protocol != nullptr);
    VYR_ASSERT(c->state == ChannelStateStartWait);
    c->state = ChannelStateStarted;
    c->start_comm(c);
}

void channel_close(Channel* c) {
    trace(LOG_PROTOCOL, "Closing channel %#lx %s", addr(c), peer_text(c));
    c->close(c, 0);
}

bool is_channel_closed(Channel* c) { return c->is_closed(c); }

size_t channel_output_room(Channel* c) { return c->output_room != nullptr ? c->output_room(c) : SIZE_MAX; }

void channel_lock(Channel* c) { c->lock(c); }

void channel_unlock(Channel* c) { c->unlock(c); }

void channel_lock_with_msg(Channel* c, const char* msg) {
#if VYR_ENABLE_ASSERTS
    if (msg != nullptr) {
        if (c->locks.next == nullptr)
            list_init(&c->locks);
        if (ChannelLock* lk = find_lock(c, msg)) {
            lk->cnt++;
        } else {
            lk = static_cast<ChannelLock*>(loc_alloc_zero(sizeof(ChannelLock)));
            lk->msg = msg;
            lk->cnt = 1;
            list_add_first(&lk->link, &c->locks);
        }
        arm_lock_timer();
    }
#else
    (void)msg;
#endif
    channel_lock(c);
}

void channel_unlock_with_msg(Channel* c, const char* msg) {
#if VYR_ENABLE_ASSERTS
    if (msg != nullptr) {
        if (ChannelLock* lk = find_lock(c, msg)) {
            if (--lk->cnt == 0) {
                list_remove(&lk->link);
                loc_free(lk);
            }
        } else {
            trace(LOG_ALWAYS, "Invalid channel unlock: %s", msg);
        }
    }
#else
    (void)msg;
#endif
    channel_unlock(c);
}

void channel_set_lock_timer_period(uint64_t period_us) {
    lock_timer_period_us = period_us != 0 ? period_us : kLockTimerPeriodUs;
}

// ---- Transports and servers ----

void add_channel_transport(const char* transportname, ChannelServerCreate create, ChannelConnect connect) {
    VYR_ASSERT(transportname != nullptr && create != nullptr && connect != nullptr);
    if (transportname == nullptr || create == nullptr || connect == nullptr)
        return;
    ChannelTransport t;
    t.transportname = loc_strdup(transportname);
    t.create = create;
    t.connect = connect;
    transports.list.push_back(t);
}

namespace {

const ChannelTransport* find_transport(const char* name) {
    for (const ChannelTransport& t : transports.list) {
        if (std::strcmp(t.transportname, name) == 0)
            return &t;
    }
    return nullptr;
}

ChannelServer* channel_pipe_server(PeerServer*) {
    errno = ERR_UNSUPPORTED;
    return nullptr;
}

void channel_pipe_connect(PeerServer*, ChannelConnectCallBack callback, void* callback_args) {
    callback(callback_args, ERR_UNSUPPORTED, nullptr);
}

// The names of the socket transport, which registers itself at framework
// start; a program without it (a unit test) gets ERR_UNSUPPORTED for them.
bool is_socket_transport(const char* name) {
    return std::strcmp(name, kTransportTcp) == 0 || std::strcmp(name, kTransportSsl) == 0 ||
           std::strcmp(name, kTransportUnix) == 0;
}

ChannelServer* unsupported_server() {
    errno = ERR_UNSUPPORTED;
    return nullptr;
}

} // namespace

ChannelServer* channel_server(PeerServer* ps) {
    const char* name = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, nullptr);
    if (name == nullptr) {
        add_prop(ps, PEER_PROP_TRANSPORT_NAME, kTransportTcp);
        name = kTransportTcp;
    }
    if (std::strcmp(name, kTransportPipe) == 0)
        return channel_pipe_server(ps);
    if (const ChannelTransport* t = find_transport(name))
        return t->create(ps);
    if (is_socket_transport(name))
        return unsupported_server();
    errno = ERR_INV_TRANSPORT;
    return nullptr;
}

void channel_connect(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args) {
    const char* name = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, nullptr);
    if (name == nullptr)
        name = kTransportTcp;
    if (std::strcmp(name, kTransportPipe) == 0) {
        channel_pipe_connect(ps, callback, callback_args);
        return;
    }
    if (const ChannelTransport* t = find_transport(name)) {
        t->connect(ps, callback, callback_args);
        return;
    }
    callback(callback_args, is_socket_transport(name) ? ERR_UNSUPPORTED : ERR_INV_TRANSPORT, nullptr);
}

void ini_channel_pipe() {}

// ---- Peers as URLs ----

PeerServer* channel_peer_from_url(const char* url) {
    PeerServerPtr ps(peer_server_alloc());
    add_prop(ps.get(), PEER_PROP_NAME, kDefaultPeerName);
    add_prop(ps.get(), PEER_PROP_OS_NAME, get_os_name());
    if (const char* user = get_user_name())
        add_prop(ps.get(), PEER_PROP_USER_NAME, user);
    add_prop(ps.get(), PEER_PROP_AGENT_ID, get_agent_id());

    const char* s = url;
    size_t letters = 0;
    while (std::isalpha(static_cast<unsigned char>(s[letters]))) letters++;
    if (letters <= kMaxTransportLetters && s[letters] == ':') {
        char name[kMaxTransportLetters + 1];
        for (size_t i = 0; i < letters; i++)
            name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
        name[letters] = 0;
        add_prop(ps.get(), PEER_PROP_TRANSPORT_NAME, name);
        s += letters + 1;
    }

    size_t n = std::strcspn(s, ":;");
    if (n > 0)
        add_prop_len(ps.get(), PEER_PROP_HOST, std::strlen(PEER_PROP_HOST), s, n);
    s += n;
    if (*s == ':') {
        s++;
        n = std::strcspn(s, ";");
        if (n > 0)
            add_prop_len(ps.get(), PEER_PROP_PORT, std::strlen(PEER_PROP_PORT), s, n);
        s += n;
    }
    while (*s == ';') {
        s++;
        const char* name = s;
        n = std::strcspn(s, "=");
        if (s[n] != '=' || n == 0)
            return nullptr;
        s += n + 1;
        size_t v = std::strcspn(s, ";");
        add_prop_len(ps.get(), name, n, s, v);
        s += v;
    }
    return ps.release();
}

char* channel_peer_to_json(const PeerServer* ps) {
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    write_stream(out, '{');
    for (unsigned i = 0; i < ps->ind; i++) {
        if (i > 0)
            write_stream(out, ',');
        json_write_string(out, ps->list[i].name);
        write_stream(out, ':');
        json_write_string(out, ps->list[i].value);
    }
    write_stream(out, '}');
    write_stream(out, 0);
    char* data = nullptr;
    get_byte_array_output_stream_data(&buf, &data, nullptr);
    return data;
}

// ---- Listeners ----

void add_channel_create_listener(ChannelCreateListener listener) { add_listener(create_listeners, listener); }
void add_channel_open_listener(ChannelOpenListener listener) { add_listener(open_listeners, listener); }
void add_channel_close_listener(ChannelCloseListener listener) { add_listener(close_listeners, listener); }

void notify_channel_created(Channel* c) {
    c->client.lock = cc_channel_lock;
    c->client.unlock = cc_channel_unlock;
    // Index, not iterator: a listener may add another one.
    for (size_t i = 0; i < create_listeners.size(); i++) create_listeners[i](c);
}

void notify_channel_opened(Channel* c) {
    VYR_ASSERT(!is_channel_closed(c) && c->state == ChannelStateConnected);
    if (c->notified_open)
        return;
    c->notified_open = 1;
    for (size_t i = 0; i < open_listeners.size(); i++) open_listeners[i](c);
    notify_client_connected(&c->client);
}

void notify_channel_closed(Channel* c) {
    VYR_ASSERT(c->state != ChannelStateConnected);
    if (!c->notified_open) {
        // No close listener hears of a channel that was never reported open,
        // yet the message layer may hold state for it (the peer's Hello,
        // commands sent after it, event handlers): it must go all the same.
        if (c->state == ChannelStateDisconnected)
            protocol_channel_closed(c);
        return;
    }
    c->notified_open = 0;
    notify_client_disconnected(&c->client);
    for (size_t i = 0; i < close_listeners.size(); i++) close_listeners[i](c);
}

// ---- Client connections ----

void client_connection_lock(ClientConnection* cc) {
    if (cc->lock != nullptr) {
        cc->lock(cc);
        return;
    }
    cc->lock_cnt++;
}

void client_connection_unlock(ClientConnection* cc) {
    if (cc->unlock != nullptr) {
        cc->unlock(cc);
        return;
    }
    VYR_ASSERT(cc->lock_cnt > 0);
    if (cc->lock_cnt == 0)
        return;
    if (--cc->lock_cnt == 0 && cc->dispose != nullptr)
        cc->dispose(cc);
}

void notify_client_connected(ClientConnection* cc) {
    client_connection_lock(cc);
    list_add_last(&cc->link_all, &client_connection_root);
    for (size_t i = 0; i < client_listeners.size(); i++) {
        ClientListener l = client_listeners[i];
        if (l.listener->connected != nullptr)
            l.listener->connected(cc, l.args);
    }
}

void notify_client_disconnected(ClientConnection* cc) {
    list_remove(&cc->link_all);
    for (size_t i = 0; i < client_listeners.size(); i++) {
        ClientListener l = client_listeners[i];
        if (l.listener->disconnected != nullptr)
            l.listener->disconnected(cc, l.args);
    }
    client_connection_unlock(cc);
}

void add_client_connection_listener(ClientConnectionListener* listener, void* args) {
    add_listener(client_listeners, ClientListener{listener, args});
}

// ---- Broadcast groups ----

VYRBroadcastGroup* broadcast_group_alloc() {
    VYRBroadcastGroup* bcg = static_cast<VYRBroadcastGroup*>(loc_alloc_zero(sizeof(VYRBroadcastGroup)));
    bcg->magic = VYR_BCG_MAGIC;
    bcg->ref_count = 1;
    list_init(&bcg->channels);
    bcg->out.supports_zero_copy = 0;
    bcg->out.cur = reinterpret_cast<unsigned char*>(bcg->buf);
    bcg->out.end = reinterpret_cast<unsigned char*>(bcg->buf) + sizeof(bcg->buf);
    bcg->out.write = bcg_write;
    bcg->out.write_block = bcg_write_block;
    bcg->out.splice_block = bcg_splice_block;
    return bcg;
}

void broadcast_group_lock(VYRBroadcastGroup* bcg) {
    VYR_ASSERT(bcg->magic == VYR_BCG_MAGIC && bcg->ref_count > 0);
    bcg->ref_count++;
}

void broadcast_group_unlock(VYRBroadcastGroup* bcg) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(bcg->magic == VYR_BCG_MAGIC && bcg->ref_count > 0);
    if (bcg->ref_count == 0)
        return;
    if (--bcg->ref_count == 0)
        bcg_dispose(bcg);
}

void channel_set_broadcast_group(Channel* c, VYRBroadcastGroup* bcg) {
    channel_clear_broadcast_group(c);
    VYR_ASSERT(bcg->magic == VYR_BCG_MAGIC);
    list_add_last(&c->bclink, &bcg->channels);
    c->bcg = bcg;
}

void channel_clear_broadcast_group(Channel* c) {
    if (c->bcg == nullptr)
        return;
    list_remove(&c->bclink);
    c->bcg = nullptr;
}

bool is_broadcast_group_output(const OutputStream* out) { return out->write == bcg_write; }

void broadcast_group_write_shared(OutputStream* out, SharedBytes* b) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(is_broadcast_group_output(out));
    VYRBroadcastGroup* bcg = bcg_from_out(out);
    bcg_flush(bcg);
    if (b->size == 0)
        return;
    bcg_event(bcg).add_piece(b);
}
