// The peer registry: every peer one can open a channel to (this process's
// servers, agents found by discovery), with name/value properties, listeners
// for changes and a sweep that forgets peers not refreshed in time.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

// Property names used across the system.
inline constexpr char PEER_PROP_ID[] = "ID";
inline constexpr char PEER_PROP_NAME[] = "Name";
inline constexpr char PEER_PROP_OS_NAME[] = "OSName";
inline constexpr char PEER_PROP_USER_NAME[] = "UserName";
inline constexpr char PEER_PROP_AGENT_ID[] = "AgentID";
inline constexpr char PEER_PROP_TRANSPORT_NAME[] = "TransportName";
inline constexpr char PEER_PROP_HOST[] = "Host";
inline constexpr char PEER_PROP_PORT[] = "Port";
inline constexpr char PEER_PROP_SERVICE_MANAGER_ID[] = "ServiceManagerID";

// Peer flags.
inline constexpr unsigned PS_FLAG_LOCAL = 1;        // a peer of this process
inline constexpr unsigned PS_FLAG_PRIVATE = 2;      // never announced by discovery
inline constexpr unsigned PS_FLAG_DISCOVERABLE = 4; // announced by discovery and by Locator events

// Registry events.
enum PeerServerEvent : int {
    PS_EVENT_ADDED = 0,
    PS_EVENT_CHANGED = 1,
    PS_EVENT_HEART_BEAT = 2,
    PS_EVENT_REMOVED = 3,
};

// One property; both texts are heap texts owned by the peer.
struct PeerServerList {
    char* name;  // property name
    char* value; // its value
};

// A known peer. While `listed` its properties may not change and it may not
// be freed directly.
struct PeerServer {
    char* id;               // the peer's ID (heap), set through the property name "ID"; may be null
    unsigned max;           // capacity of `list`: 8 at first, doubling
    unsigned ind;           // properties in `list`
    PeerServerList* list;   // properties in the order they were added
    unsigned flags;         // PS_FLAG_* bits
    time_t creation_time;   // when it was listed (seconds since the epoch)
    time_t expiration_time; // when it becomes stale
    PeerServer* next;       // next peer of the registry
    int listed;             // 1 while in the registry
};

// A registry listener: called for every event, after it is logged.
typedef void (*peer_server_listener)(PeerServer* ps, PeerServerEvent type, void* args);

// An empty unlisted peer; the caller owns it.
PeerServer* peer_server_alloc();
// Adds a property to an unlisted peer, which takes over both heap texts (from
// loc_strdup). "ID" sets the ID instead (the name text is freed); a name
// already present gets the new value in place (old value and new name freed).
// A listed peer is never changed: the texts are freed (a programming error,
// asserted in the client build).
void peer_server_addprop(PeerServer* ps, char* name, char* value);
// The value of the property, or `default_value`.
const char* peer_server_getprop(const PeerServer* ps, const char* name, const char* default_value);
// Frees an unlisted peer with all its texts; null is ignored. A listed peer
// is left alone (a programming error, asserted in the client build).
void peer_server_free(PeerServer* ps);

// Lists a new unlisted peer for `stale_delta` seconds and returns the peer
// that is listed afterwards; the caller no longer owns `ps` (it may have been
// freed). A listed peer of the same ID stays (heart beat, `ps` freed) when it
// is local and `ps` is not or both have the same properties; otherwise `ps`
// replaces it (changed event, no removal event). Peers without an ID never
// match. Listeners must not remove the peer they are told of here, since it
// is returned. Dispatch thread.
PeerServer* peer_server_add(PeerServer* ps, unsigned stale_delta);
// The listed peer with that ID, or null.
PeerServer* peer_server_find(const char* id);
// Unlists the peer with that ID (if any), reports it removed and frees it.
// `id` may be that peer's own ID text.
void peer_server_remove(const char* id);
// Calls `func` for every listed peer in registry order; stops at and returns
// the first non-zero result, else 0. `func` must not add or remove peers.
int peer_server_iter(int (*func)(PeerServer* ps, void* args), void* args);
// Listeners are called in registration order.
void peer_server_add_listener(peer_server_listener listener, void* args);

// Owns an unlisted peer for a scope (peer_server_free at the end); release()
// it when it passes to peer_server_add or to another owner.
struct PeerServerDeleter {
    void operator()(PeerServer* ps) const { peer_server_free(ps); }
};
using PeerServerPtr = std::unique_ptr<PeerServer, PeerServerDeleter>;

// Test hooks: the registry reads the time through `clock` (null: time()) and
// runs its stale sweep every `sweep_period_us` microseconds (0: every 15 s).
// A new period takes effect when the sweep is next armed.
void peer_server_set_test_timing(time_t (*clock)(), uint64_t sweep_period_us);
