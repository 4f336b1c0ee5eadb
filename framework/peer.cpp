// The peer registry: a list of known peers, newest first, with the listeners
// that learn of every change and the sweep that forgets stale peers.
#include "framework/peer.h"

#include <cstring>
#include <vector>

#include "framework/config.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

// One registered listener.
struct PeersListener {
    peer_server_listener func; // called for every event
    void* args;                // passed back to it
};

constexpr unsigned kFirstPropCapacity = 8;
constexpr uint64_t kSweepPeriodUs = 15'000'000;

PeerServer* root = nullptr;                // listed peers, newest first
std::vector<PeersListener> listeners;      // registration order
bool sweep_armed = false;                  // a sweep event is queued
time_t (*registry_clock)() = nullptr;      // test clock; null reads time()
uint64_t sweep_period_us = kSweepPeriodUs; // test period

time_t now() { return registry_clock != nullptr ? registry_clock() : time(nullptr); }

const char* id_text(const PeerServer* ps) { return ps->id != nullptr ? ps->id : "<none>"; }

// Peers without an ID never match one another: nothing can name them.
bool same_id(const PeerServer* ps, const char* id) {
    return ps->id != nullptr && id != nullptr && strcmp(ps->id, id) == 0;
}

// The link that points at the listed peer with that ID, or null.
PeerServer** find_link(const char* id) {
    for (PeerServer** pp = &root; *pp != nullptr; pp = &(*pp)->next) {
        if (same_id(*pp, id))
            return pp;
    }
    return nullptr;
}

PeerServerList* find_prop(const PeerServer* ps, const char* name) {
    for (unsigned i = 0; i < ps->ind; i++) {
        if (strcmp(ps->list[i].name, name) == 0)
            return &ps->list[i];
    }
    return nullptr;
}

// The same number of properties, and every one of `listed` present in `ps`
// with the same value; flags are not compared.
bool same_props(const PeerServer* listed, const PeerServer* ps) {
    if (listed->ind != ps->ind)
        return false;
    for (unsigned i = 0; i < listed->ind; i++) {
        const PeerServerList* p = find_prop(ps, listed->list[i].name);
        if (p == nullptr || strcmp(p->value, listed->list[i].value) != 0)
            return false;
    }
    return true;
}

void notify(PeerServer* ps, PeerServerEvent type) {
    trace(LOG_DISCOVERY, "Peer server change, id=%s, type=%d", id_text(ps), static_cast<int>(type));
    // Index, not iterator: a listener may register another one.
    for (size_t i = 0; i < listeners.size(); i++) {
        PeersListener l = listeners[i];
        l.func(ps, type, l.args);
    }
}

void unlist(PeerServer** pp) {
    PeerServer* ps = *pp;
    *pp = ps->next;
    ps->next = nullptr;
    ps->listed = 0;
}

void sweep_event(void*);

void arm_sweep() {
    if (sweep_armed)
        return;
    sweep_armed = true;
    post_event_with_delay(sweep_event, nullptr, sweep_period_us);
}

// Stale peers are all unlisted first and reported afterwards, so listeners
// see a registry that no longer holds any of them and cannot disturb the walk.
void sweep_stale() {
    time_t t = now();
    std::vector<PeerServerPtr> stale;
    for (PeerServer** pp = &root; *pp != nullptr;) {
        if ((*pp)->expiration_time > t) {
            pp = &(*pp)->next;
            continue;
        }
        PeerServer* ps = *pp;
        unlist(pp);
        stale.emplace_back(ps);
    }
    for (PeerServerPtr& ps : stale) {
        notify(ps.get(), PS_EVENT_REMOVED);
        ps.reset();
    }
}

void sweep_event(void*) {
    sweep_armed = false;
    // This runs straight from the event loop, which no exception may reach.
    int error = trap_run([] { sweep_stale(); });
    if (error != 0)
        trace(LOG_ALWAYS, "Exception in peer registry sweep: %d %s", error, errno_to_str(error));
    if (root != nullptr)
        arm_sweep();
}

void list_peer(PeerServer* ps, unsigned stale_delta, PeerServerEvent type) {
    time_t t = now();
    ps->listed = 1;
    ps->creation_time = t;
    ps->expiration_time = t + static_cast<time_t>(stale_delta);
    ps->next = root;
    root = ps;
    notify(ps, type);
    arm_sweep();
}

} // namespace

PeerServer* peer_server_alloc() {
    auto* ps = static_cast<PeerServer*>(loc_alloc_zero(sizeof(PeerServer)));
    ps->max = kFirstPropCapacity;
    ps->list = static_cast<PeerServerList*>(loc_alloc(sizeof(PeerServerList) * ps->max));
    return ps;
}

void peer_server_addprop(PeerServer* ps, char* name, char* value) {
    VYR_ASSERT(name != nullptr && value != nullptr);
    VYR_ASSERT(!ps->listed);
    if (ps->listed) {
        // A listed peer is shared with every listener: changing it in place
        // would slip past them, so the texts are dropped instead.
        loc_free(name);
        loc_free(value);
        return;
    }
    if (strcmp(name, PEER_PROP_ID) == 0) {
        loc_free(name);
        loc_free(ps->id);
        ps->id = value;
        return;
    }
    if (PeerServerList* p = find_prop(ps, name)) {
        loc_free(name);
        loc_free(p->value);
        p->value = value;
        return;
    }
    if (ps->ind == ps->max) {
        ps->max *= 2;
        ps->list = static_cast<PeerServerList*>(loc_realloc(ps->list, sizeof(PeerServerList) * ps->max));
    }
    ps->list[ps->ind].name = name;
    ps->list[ps->ind].value = value;
    ps->ind++;
}

const char* peer_server_getprop(const PeerServer* ps, const char* name, const char* default_value) {
    const PeerServerList* p = find_prop(ps, name);
    return p != nullptr ? p->value : default_value;
}

void peer_server_free(PeerServer* ps) {
    if (ps == nullptr)
        return;
    VYR_ASSERT(!ps->listed);
    // Freeing a listed peer would leave the registry pointing at freed memory.
    if (ps->listed)
        return;
    for (unsigned i = 0; i < ps->ind; i++) {
        loc_free(ps->list[i].name);
        loc_free(ps->list[i].value);
    }
    loc_free(ps->list);
    loc_free(ps->id);
    loc_free(ps);
}

PeerServer* peer_server_add(PeerServer* n, unsigned stale_delta) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(!n->listed);
    if (n->listed)
        return n;
    PeerServer** pp = find_link(n->id);
    if (pp == nullptr) {
        list_peer(n, stale_delta, PS_EVENT_ADDED);
        return n;
    }
    PeerServer* s = *pp;
    bool keep_local = (s->flags & PS_FLAG_LOCAL) != 0 && (n->flags & PS_FLAG_LOCAL) == 0;
    if (keep_local || same_props(s, n)) {
        s->expiration_time = now() + static_cast<time_t>(stale_delta);
        if ((s->flags & PS_FLAG_LOCAL) == 0)
            s->flags = n->flags;
        peer_server_free(n);
        notify(s, PS_EVENT_HEART_BEAT);
        return s;
    }
    unlist(pp);
    peer_server_free(s);
    list_peer(n, stale_delta, PS_EVENT_CHANGED);
    return n;
}

PeerServer* peer_server_find(const char* id) {
    VYR_ASSERT(is_dispatch_thread());
    PeerServer** pp = find_link(id);
    return pp != nullptr ? *pp : nullptr;
}

void peer_server_remove(const char* id) {
    VYR_ASSERT(is_dispatch_thread());
    PeerServer** pp = find_link(id);
    if (pp == nullptr)
        return;
    PeerServer* ps = *pp;
    unlist(pp);
    // `id` may be the peer's own text: it is not used after the free.
    PeerServerPtr owner(ps);
    notify(ps, PS_EVENT_REMOVED);
}

int peer_server_iter(int (*func)(PeerServer* ps, void* args), void* args) {
    VYR_ASSERT(is_dispatch_thread());
    for (PeerServer* ps = root; ps != nullptr;) {
        PeerServer* next = ps->next;
        if (int r = func(ps, args))
            return r;
        ps = next;
    }
    return 0;
}

void peer_server_add_listener(peer_server_listener listener, void* args) {
    VYR_ASSERT(listener != nullptr);
    listeners.push_back(PeersListener{listener, args});
}

void peer_server_set_test_timing(time_t (*clock)(), uint64_t period_us) {
    registry_clock = clock;
    sweep_period_us = period_us != 0 ? period_us : kSweepPeriodUs;
}
