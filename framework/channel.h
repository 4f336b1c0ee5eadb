// Channels: one message connection to a peer, whatever transport carries it;
// the transport registry and peer URLs, channel servers, channel and client
// connection listeners, named channel locks, extension areas and broadcast
// groups that copy one written event to every member channel.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "framework/link.h"
#include "framework/ref.h"
#include "framework/shutdown.h"
#include "framework/streams.h"

struct Channel;
struct OutputFraming;
struct PeerServer;
struct Protocol;
struct VYRBroadcastGroup;

// Channel states; the message layer drives most changes between them.
enum ChannelState : int {
    ChannelStateStartWait = 0,        // created, not started
    ChannelStateStarted = 1,          // started; no Hello sent or received
    ChannelStateHelloSent = 2,        // own Hello sent, waiting for the peer's
    ChannelStateHelloReceived = 3,    // peer's Hello received, own not sent
    ChannelStateConnected = 4,        // both Hellos exchanged; commands are served
    ChannelStateRedirectSent = 5,     // a Locator redirect was sent, reply pending
    ChannelStateRedirectReceived = 6, // a Locator redirect was accepted, the new connection is being made
    ChannelStateDisconnected = 7,     // closed
};

// A connected client as the services see it. Embedded in every Channel (with
// lock and unlock bound to the channel's reference count); other servers, such
// as the GDB remote server, embed their own with only a count and a dispose.
struct ClientConnection {
    LINK link_all;                         // in client_connection_root while connected
    unsigned lock_cnt;                     // references, used when lock/unlock are null
    void (*lock)(ClientConnection* cc);    // optional
    void (*unlock)(ClientConnection* cc);  // optional
    void (*dispose)(ClientConnection* cc); // optional; called when lock_cnt drops to zero
};

// Learns of client connections; either operation may be null.
struct ClientConnectionListener {
    void (*connected)(ClientConnection* cc, void* args);    // after it joined client_connection_root
    void (*disconnected)(ClientConnection* cc, void* args); // after it left, before its reference is dropped
};

// A named lock held on a channel (client build): the element of Channel::locks.
struct ChannelLock {
    LINK link;       // in the channel's `locks` list
    const char* msg; // the lock name, compared by pointer, not by text
    unsigned cnt;    // how many times held
    unsigned timer;  // lock-timer ticks seen while the channel was closed
};

// Bytes that several channels send alike (a broadcast event): one copy, held
// by reference count. Dispatch thread only.
struct SharedBytes {
    unsigned refs;       // references; freed at zero
    size_t size;         // bytes in `data`
    unsigned char* data; // the bytes (heap, or in `owner`)
    void* owner;         // the heap std::string that holds `data`, or null
};

// One message connection. Created zeroed by channel_alloc and filled by a
// transport; reference counted through the transport's lock/unlock. The
// extension areas reserved with channel_extension follow the record.
struct Channel {
    InputStream inp;          // input, read by the message layer and command handlers
    OutputStream out;         // output; supports_zero_copy follows the peer's Hello
    VYRBroadcastGroup* bcg;   // the group the channel belongs to, or null
    void* client_data;        // the owner's data (a proxy record, the client's data)
    Protocol* protocol;       // handler registry; must be set before the channel starts
    char* peer_name;          // printable peer name (heap, owned by the transport)
    int peer_service_cnt;     // number of services in the peer's Hello
    char** peer_service_list; // their names; null until the peer's Hello arrived
    LINK chanlink;            // in channel_root from creation until freed
    LINK bclink;              // in the broadcast group's member list
    LINK susplink;            // free for other subsystems; the framework does not use it
    LINK locks;               // ChannelLock records (client build); zero until first used
    int congestion_level;     // the peer's congestion level from "F" messages (peer-chosen: bound it before use)
    ChannelState state;       // current state
    int disable_zero_copy;    // the Hello sent here does not list "ZeroCopy"
    int incoming;             // 1 accepted by a server, 0 made by this side
    ClientConnection client;  // the channel seen as a client connection
    int notified_open;        // 1 while the channel is reported open to listeners

    // Transport operations, filled by the transport.
    void (*start_comm)(Channel* c);       // start the I/O of a started channel
    void (*check_pending)(Channel* c);    // post handling of buffered complete messages
    int (*message_count)(Channel* c);     // buffered messages while handling is triggered, else 0
    void (*lock)(Channel* c);             // add a reference
    void (*unlock)(Channel* c);           // drop a reference; the transport frees at zero
    bool (*is_closed)(Channel* c);        // true once Disconnected
    void (*close)(Channel* c, int error); // close, sending `error` to the peer (0: none)
    // Optional: queues `b` as data of the message being written (framed as
    // written with write_block), taking a reference instead of a copy.
    void (*write_shared)(Channel* c, SharedBytes* b);
    // Optional: how many more bytes of output may be queued now before the
    // transport closes the channel for output its peer does not read.
    size_t (*output_room)(Channel* c);

    // Owner callbacks, all optional.
    void (*connecting)(Channel* c);   // replaces the Hello the transport sends at start
    void (*connected)(Channel* c);    // the channel became Connected
    void (*receive)(Channel* c);      // takes every complete message instead of handle_protocol_message
    void (*disconnected)(Channel* c); // the channel closed; without it the transport releases `protocol`

    // The transport's framing writer of `out`, or null. Broadcasting checks
    // through it that no event starts inside a message half written on `out`.
    const OutputFraming* out_framing;
};

// A listener for incoming connections.
struct ChannelServer {
    PeerServer* ps;                                 // the peer it serves; owned, freed when the server closes
    LINK servlink;                                  // in channel_server_root
    void* client_data;                              // the owner's data
    void (*new_conn)(ChannelServer* s, Channel* c); // set by the creator; gets every accepted channel (StartWait)
    void (*close)(ChannelServer* s);                // set by the transport
    Protocol* protocol;                             // for the owner's use when it starts new channels
    VYRBroadcastGroup* bcg;                         // the same
};

// Result of an outgoing connection: `c` is a new channel in StartWait on
// success (error 0), null with the error code otherwise.
typedef void (*ChannelConnectCallBack)(void* args, int error, Channel* c);
// A transport's server creation: null with errno set on failure.
typedef ChannelServer* (*ChannelServerCreate)(PeerServer* ps);
// A transport's connection: the callback runs exactly once, possibly before
// this returns. `ps` is only borrowed for the call.
typedef void (*ChannelConnect)(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args);

// A transport added with add_channel_transport.
struct ChannelTransport {
    char* transportname;        // own heap copy
    ChannelServerCreate create; // makes a server
    ChannelConnect connect;     // makes a connection
};

// The set of channels that receive the same events. Write events to `out`
// with the usual stream and JSON writers; only members in the Connected,
// RedirectSent and RedirectReceived states receive them.
struct VYRBroadcastGroup {
    int magic;          // VYR_BCG_MAGIC while the group exists, 0 after it is freed
    char buf[256];      // collects what is written to the group
    OutputStream out;   // the group's output; window over `buf`, never zero-copy
    LINK channels;      // member channels through their `bclink`
    unsigned ref_count; // references, 1 at creation
    int msg_open;       // bytes of an event went out and its end-of-message marker not yet
    void* event;        // the bytes of the event being written (heap), handed to the members at its end
};

// Events at least this long are held once, shared by every member's output;
// shorter ones are copied into each member's output.
inline constexpr size_t BROADCAST_SHARE_MIN = 64 * 1024;

// A new block holding a copy of `size` bytes, with one reference.
SharedBytes* shared_bytes_alloc(const void* data, size_t size);
// A new block that takes over the heap block `data` (made with loc_alloc) of
// `size` bytes, with one reference; the block is freed with the last one.
SharedBytes* shared_bytes_take(void* data, size_t size);
// A new block that takes over the heap string `text` (a std::string made with
// new), with one reference.
SharedBytes* shared_bytes_adopt(void* text);
void shared_bytes_ref(SharedBytes* b);
void shared_bytes_unref(SharedBytes* b);

inline constexpr int VYR_BCG_MAGIC = 0x1463e328;

typedef void (*ChannelCreateListener)(Channel* c);
typedef void (*ChannelOpenListener)(Channel* c);
typedef void (*ChannelCloseListener)(Channel* c);

// Every channel, from creation until freed, through `chanlink`.
extern LINK channel_root;
// Every channel server through `servlink`.
extern LINK channel_server_root;
// Every connected client connection through `link_all`.
extern LINK client_connection_root;
// The channel subsystem's shutdown record: running while any channel or server
// exists; its notification closes every open channel, then every server.
extern ShutdownInfo channel_shutdown;

// ---- Channels (dispatch thread) ----

// A zeroed channel with room for every extension area; from then on
// channel_extension may no longer be called. Transports only.
Channel* channel_alloc();
// Frees a channel made by channel_alloc. Transports only.
void channel_free(Channel* c);
// Reserves `size` bytes in every channel; returns their offset from the start
// of the Channel (the running size is first rounded up to a multiple of 8).
// Must be called before the first channel exists.
size_t channel_extension(size_t size);

// StartWait -> Started, then the transport starts I/O. The channel must have
// a Protocol.
void channel_start(Channel* c);
// Closes the channel with no error.
void channel_close(Channel* c);
// True once the channel is closed.
bool is_channel_closed(Channel* c);
// Bytes of output the channel takes now before it is closed for output its
// peer does not read; SIZE_MAX for a transport without such a bound. A reply
// larger than this is refused rather than written.
size_t channel_output_room(Channel* c);

// Add or drop a reference (the transport frees the channel at zero).
void channel_lock(Channel* c);
void channel_unlock(Channel* c);
// The same with a named reason; every service that keeps a channel beyond the
// current message uses these with a constant name, unlocking with the same
// pointer. The client build tracks the names and logs locks still held on a
// closed channel and unbalanced unlocks (the channel is unlocked all the same);
// a null name only locks or unlocks.
void channel_lock_with_msg(Channel* c, const char* msg);
void channel_unlock_with_msg(Channel* c, const char* msg);
// Test hook: the period of the named-lock timer in microseconds (0: 2 s); a
// new period takes effect when the timer is next armed.
void channel_set_lock_timer_period(uint64_t period_us);

// ---- Transports and servers ----

// Adds a transport; all three must be given; the name is copied. The first
// transport added under a name is the one used. "PIPE" is built in and
// matched first; the socket transport adds "TCP", "SSL" and "UNIX" when the
// framework starts (ini_channel_tcp), before any other, so a transport added
// later under one of those names is never used.
void add_channel_transport(const char* transportname, ChannelServerCreate create, ChannelConnect connect);
// A listening server for the peer's "TransportName" ("TCP" is added to a peer
// without one; `ps` must be unlisted). On success the server owns `ps`; on
// failure null with errno set (ERR_INV_TRANSPORT for an unknown name,
// ERR_UNSUPPORTED for "PIPE", the transport's error otherwise) and the caller
// still owns `ps`.
ChannelServer* channel_server(PeerServer* ps);
// Connects to the peer by its "TransportName" (none: TCP). The callback runs
// exactly once with the new channel or an error (ERR_INV_TRANSPORT,
// ERR_UNSUPPORTED for "PIPE", the transport's error); the caller keeps `ps`.
void channel_connect(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args);
// The pipe transport's initialiser: it has nothing to set up.
void ini_channel_pipe();

// ---- Peers as URLs ----

// [TRANSPORT:][HOST][:PORT][;NAME=VALUE]... as a new unlisted peer with the
// default properties first; the caller owns it (peer_server_free). Null for a
// malformed URL.
PeerServer* channel_peer_from_url(const char* url);
// {"name":"value",...} of the peer's properties in order (the ID is not one);
// a heap text the caller frees with loc_free.
char* channel_peer_to_json(const PeerServer* ps);

// ---- Listeners (called in registration order) ----

void add_channel_create_listener(ChannelCreateListener listener);
void add_channel_open_listener(ChannelOpenListener listener);
// Called with every channel that closes, or leaves Connected for a redirect or
// a proxy, after it was reported open.
void add_channel_close_listener(ChannelCloseListener listener);

// Called by the transport when a channel starts: binds the client
// connection's lock/unlock to the channel's, then the create listeners.
void notify_channel_created(Channel* c);
// The channel must be open and Connected; only the first call does anything:
// notified_open set, open listeners, then notify_client_connected.
void notify_channel_opened(Channel* c);
// The channel must not be Connected; only while notified_open is set:
// cleared, notify_client_disconnected, then the close listeners. A closed
// (Disconnected) channel that was not reported open gets the message layer's
// cleanup instead (protocol_channel_closed).
void notify_channel_closed(Channel* c);

// ---- Client connections ----

// Its lock if set, else lock_cnt + 1.
void client_connection_lock(ClientConnection* cc);
// Its unlock if set, else lock_cnt - 1 (must be above 0) and dispose at zero.
void client_connection_unlock(ClientConnection* cc);
// Locks it, appends it to client_connection_root, calls every listener's connected.
void notify_client_connected(ClientConnection* cc);
// Unlinks it, calls every listener's disconnected, then unlocks it (so dispose
// runs there when nobody else holds a reference).
void notify_client_disconnected(ClientConnection* cc);
// The listener table is kept by pointer and must outlive the program's use of it.
void add_client_connection_listener(ClientConnectionListener* listener, void* args);

// ---- Broadcast groups (dispatch thread) ----

// An empty group with ref_count 1.
VYRBroadcastGroup* broadcast_group_alloc();
void broadcast_group_lock(VYRBroadcastGroup* bcg);
// At zero every member is detached (its bcg cleared), magic cleared, the group freed.
void broadcast_group_unlock(VYRBroadcastGroup* bcg);
// Leaves the current group, if any, and joins `bcg` at the end of its list.
void channel_set_broadcast_group(Channel* c, VYRBroadcastGroup* bcg);
// Leaves the current group, if any.
void channel_clear_broadcast_group(Channel* c);
// True when `out` is a broadcast group's output.
bool is_broadcast_group_output(const OutputStream* out);
// Writes the bytes of `b` into the event being written to the broadcast
// group whose output is `out`, by reference: the event holds `b` until every
// member has sent it, instead of a copy. Each member receives the same bytes
// as if they had been written with write_block_stream.
void broadcast_group_write_shared(OutputStream* out, SharedBytes* b);

// Channels are counted by channel_lock_with_msg; a Ref<Channel> holds one
// reference under its name.
template <> struct RefTraits<Channel> {
    static void acquire(Channel* c, const char* msg) { channel_lock_with_msg(c, msg); }
    static void release(Channel* c, const char* msg) { channel_unlock_with_msg(c, msg); }
};
using ChannelRef = Ref<Channel>;
