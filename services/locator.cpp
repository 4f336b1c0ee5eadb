// The Locator service: answers the peer registry's commands on the agent's
// channels and broadcasts the registry's changes as Locator events.
#include "services/locator.h"

#include <cstring>
#include <memory>

#include "framework/channel.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/proxy.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

inline constexpr char kLocator[] = "Locator";
// The lock that keeps a redirecting channel while its new connection is made.
inline constexpr char kLocatorLock[] = "Locator";

constexpr size_t kTokenSize = 256;
// A peer ID named in "redirect" holds at most this many characters.
constexpr size_t kPeerIdSize = 256;

// A Locator redirect in progress.
struct RedirectInfo {
    ChannelRef channel;     // the requesting channel, held under kLocatorLock
    char token[kTokenSize]; // the command's token, for the late reply
};

// {"ID":id,"name":"value",...} in property order.
void write_peer_object(OutputStream* out, const PeerServer* ps) {
    write_stream(out, '{');
    json_write_string(out, PEER_PROP_ID);
    write_stream(out, ':');
    json_write_string(out, ps->id);
    for (unsigned i = 0; i < ps->ind; i++) {
        write_stream(out, ',');
        json_write_string(out, ps->list[i].name);
        write_stream(out, ':');
        json_write_string(out, ps->list[i].value);
    }
    write_stream(out, '}');
}

void command_sync(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    protocol_send_reply(&c->out, token, 0);
}

int write_listed_peer(PeerServer* ps, void* args) {
    auto* st = static_cast<std::pair<OutputStream*, bool>*>(args);
    if (st->second)
        write_stream(st->first, ',');
    st->second = true;
    write_peer_object(st->first, ps);
    return 0;
}

void command_get_peers(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token, 0);
    std::pair<OutputStream*, bool> st{&c->out, false};
    write_stream(&c->out, '[');
    peer_server_iter(write_listed_peer, &st);
    write_stream(&c->out, ']');
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void command_get_agent_id(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token, 0);
    json_write_string(&c->out, get_agent_id());
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void read_peer_member(InputStream* inp, const char* name, void* args) {
    auto* ps = static_cast<PeerServer*>(args);
    char* value = json_read_alloc_string(inp);
    // A null member names nothing.
    if (value == nullptr)
        return;
    peer_server_addprop(ps, loc_strdup(name), value);
}

// A new channel nobody will use: started only so that it closes the ordinary
// way (the transport then releases the Protocol and frees the channel).
void discard_channel(Channel* target) {
    target->protocol = protocol_alloc();
    channel_start(target);
    channel_close(target);
}

void finish_redirect(RedirectInfo* ri, int error, Channel* target) {
    Channel* c = ri->channel.get();
    if (is_channel_closed(c)) {
        if (target != nullptr)
            discard_channel(target);
        return;
    }
    if (error == 0 && c->state == ChannelStateRedirectReceived) {
        // From here on the channel leads to the peer: the proxy forwards
        // everything, and the reply below is the last word of this side.
        proxy_create(c, target);
    } else {
        if (target != nullptr)
            discard_channel(target);
        if (error == 0)
            error = ERR_CHANNEL_CLOSED;
        if (c->state == ChannelStateRedirectReceived)
            c->state = ChannelStateConnected;
    }
    protocol_send_reply(&c->out, ri->token, error);
}

void redirect_done(void* args, int error, Channel* target) {
    std::unique_ptr<RedirectInfo> ri(static_cast<RedirectInfo*>(args));
    // A connection completes from the event loop, which no exception may reach.
    int rc = trap_run([&] { finish_redirect(ri.get(), error, target); });
    if (rc != 0)
        trace(LOG_ALWAYS, "Exception in Locator redirect: %d %s", rc, errno_to_str(rc));
}

void command_redirect(const char* token, Channel* c) {
    InputStream* inp = &c->inp;
    PeerServerPtr tmp;
    PeerServer* ps = nullptr;
    if (json_peek(inp) == '{') {
        tmp.reset(peer_server_alloc());
        json_read_struct(inp, read_peer_member, tmp.get());
        ps = tmp.get();
    } else {
        char id[kPeerIdSize];
        int len = json_read_string(inp, id, sizeof(id));
        // A longer ID, or one with a zero byte inside, was cut on reading and
        // could name some other peer: it names none.
        if (len >= 0 && static_cast<size_t>(len) < sizeof(id) && strlen(id) == static_cast<size_t>(len)) {
            ps = peer_server_find(id);
        }
    }
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);

    if (ps == nullptr) {
        protocol_send_reply(&c->out, token, ERR_UNKNOWN_PEER);
        return;
    }
    auto ri = std::make_unique<RedirectInfo>();
    ri->channel = ChannelRef(c, kLocatorLock);
    strlcpy(ri->token, token, sizeof(ri->token));
    c->state = ChannelStateRedirectReceived;
    // The callback may run before this returns; it owns the record from here.
    channel_connect(ps, redirect_done, ri.release());
}

const char* event_name(PeerServerEvent type) {
    switch (type) {
    case PS_EVENT_ADDED:
        return "peerAdded";
    case PS_EVENT_CHANGED:
        return "peerChanged";
    case PS_EVENT_HEART_BEAT:
        return "peerHeartBeat";
    case PS_EVENT_REMOVED:
        return "peerRemoved";
    }
    return nullptr;
}

void peer_listener(PeerServer* ps, PeerServerEvent type, void* args) {
    if ((ps->flags & PS_FLAG_DISCOVERABLE) == 0)
        return;
    const char* name = event_name(type);
    if (name == nullptr)
        return;
    auto* bcg = static_cast<VYRBroadcastGroup*>(args);
    OutputStream* out = &bcg->out;
    protocol_begin_event(out, kLocator, name);
    if (type == PS_EVENT_ADDED || type == PS_EVENT_CHANGED) {
        write_peer_object(out, ps);
    } else {
        json_write_string(out, ps->id);
    }
    write_stream(out, 0);
    protocol_end_event(out);
}

} // namespace

void ini_locator_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    VYR_ASSERT(is_dispatch_thread());
    peer_server_add_listener(peer_listener, bcg);
    add_command_handler(proto, kLocator, "sync", command_sync);
    add_command_handler(proto, kLocator, "redirect", command_redirect);
    add_command_handler(proto, kLocator, "getPeers", command_get_peers);
    add_command_handler(proto, kLocator, "getAgentID", command_get_agent_id);
}
