// The channel proxy: a client's channel (the host) and a channel to another
// peer (the target) joined so that every message read on one is written on
// the other. Command tokens going to the target get an 'R' in front, and
// replies coming back lose it, so the proxy's own commands on the target
// (a forwarded redirect) never collide with the client's.
#include "framework/proxy.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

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
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

inline constexpr char kProxyLock[] = "Proxy lock";
inline constexpr char kLocator[] = "Locator";
inline constexpr char kRedirect[] = "redirect";
inline constexpr char kZeroCopy[] = "ZeroCopy";

constexpr int kMaxRedirectionListeners = 16;
// Below this many bytes at hand a body is copied byte by byte: a block
// write costs more than it saves.
constexpr size_t kBlockCopyMin = 256;
constexpr size_t kTokenSize = 256;
// A peer ID named in "redirect" holds at most this many characters.
constexpr size_t kPeerIdSize = 256;
// The traffic log line: at most kLogLineSize - 2 characters are collected.
constexpr size_t kLogLineSize = 1024;

// One side of a pair; the two records of a pair lie next to each other, the
// host's first, so `this + other` is the partner.
struct Proxy {
    Channel* c;             // this side's channel
    Protocol* proto;        // this side's own registry; its default handler forwards
    int other;              // +1 in the host's record, -1 in the target's
    int instance;           // the pair's number, the same in both records
    VYRBroadcastGroup* bcg; // the pair's own group (one reference, held in the host's record)
};

static_assert(std::is_trivially_copyable_v<Proxy> && std::is_trivially_destructible_v<Proxy>);

// A redirect the client sent through the proxy, waiting for the target's reply.
struct ForwardedRedirect {
    Proxy* host;            // the host's record; the host is held with kProxyLock meanwhile
    char token[kTokenSize]; // the client's token, for the reply
};

static_assert(std::is_trivially_copyable_v<ForwardedRedirect>);

ChannelRedirectionListener redirection_listeners[kMaxRedirectionListeners];
int redirection_listener_cnt = 0;
ProxyLogFilterListener log_filter = nullptr;
ProxyLogFilterListener2 log_filter2 = nullptr;
int instance_cnt = 0;

Proxy* partner(Proxy* p) { return p + p->other; }
Proxy* host_of(Proxy* p) { return p->other > 0 ? p : partner(p); }
Proxy* target_of(Proxy* p) { return p->other < 0 ? p : partner(p); }

bool traffic_log_on() { return log_file != nullptr && (log_mode & LOG_VYRLOG) != 0; }

void proxy_connecting(Channel* c);
void proxy_connected(Channel* c);
void proxy_disconnected(Channel* c);
void proxy_default_message_handler(Channel* c, const char* const* args, int nargs, void* client_data);

Proxy* proxy_of(Channel* c) {
    if (c->connecting != proxy_connecting)
        return nullptr;
    auto* p = static_cast<Proxy*>(c->client_data);
    if (p == nullptr || p->c != c)
        return nullptr;
    return p;
}

void call_redirection_listeners(Proxy* p) {
    Channel* host = host_of(p)->c;
    Channel* target = target_of(p)->c;
    for (int i = 0; i < redirection_listener_cnt; i++) redirection_listeners[i](host, target);
}

// A fresh registry for one side: no services yet, every message to the forwarder.
Protocol* new_side_protocol(Proxy* p) {
    Protocol* proto = protocol_alloc();
    set_default_message_handler2(proto, proxy_default_message_handler, p);
    return proto;
}

void register_services(Protocol* proto, char** list, int cnt) {
    // The registry lists its newest service first, so registering from the
    // end keeps the peer's own order in the Hello.
    for (int i = cnt - 1; i >= 0; i--) {
        if (std::strcmp(list[i], kZeroCopy) == 0)
            continue;
        protocol_get_service(proto, list[i]);
    }
}

void log_services(const char* title, char** list, int cnt) {
    trace(LOG_PROXY, "%s", title);
    for (int i = 0; i < cnt; i++) trace(LOG_PROXY, "    %s", list[i]);
}

// A deep copy of a channel's peer service list (one heap array of heap texts,
// the form the message layer owns and frees).
char** copy_service_list(Channel* c) {
    if (c->peer_service_list == nullptr)
        return nullptr;
    int cnt = c->peer_service_cnt;
    char** list = static_cast<char**>(loc_alloc(sizeof(char*) * (static_cast<size_t>(cnt) + 1)));
    for (int i = 0; i < cnt; i++) list[i] = loc_strdup(c->peer_service_list[i]);
    list[cnt] = nullptr;
    return list;
}

// The channel leaves its old owner: it is reported closed (the services forget
// it as a client) and its old registry goes.
void detach_from_owner(Channel* c) {
    c->state = ChannelStateHelloReceived;
    notify_channel_closed(c);
    if (c->protocol != nullptr)
        protocol_release(c->protocol);
    c->protocol = nullptr;
    c->client_data = nullptr;
}

void attach_to_pair(Proxy* p) {
    Channel* c = p->c;
    c->connecting = proxy_connecting;
    c->connected = proxy_connected;
    c->disconnected = proxy_disconnected;
    c->client_data = p;
    c->protocol = p->proto;
    channel_set_broadcast_group(c, host_of(p)->bcg);
}

// ---- Traffic log ----

class TrafficLog {
public:
    // Starts the line for a message from `src` with the fields already read;
    // nothing is collected while the traffic log is off.
    void start(Proxy* src, const char* const* args, int nargs) {
        len_ = 0;
        line_[0] = 0;
        active_ = traffic_log_on();
        filtered_ = false;
        limited_ = false;
        limit_ = 0;
        shown_ = 0;
        cut_ = false;
        if (!active_)
            return;
        Channel* from = src->c;
        Channel* to = partner(src)->c;
        if (log_filter != nullptr) {
            filtered_ = log_filter(from, to, nargs, args) != 0;
        } else if (log_filter2 != nullptr) {
            unsigned limit = 0;
            int r = log_filter2(from, to, nargs, args, &limit);
            if (r == 1) {
                filtered_ = true;
            } else if (r == 2) {
                limited_ = true;
                limit_ = limit;
            }
        }
        add(src->other > 0 ? "---> " : "<--- ");
        for (int i = 0; i < nargs; i++) {
            add(args[i]);
            add(" ");
        }
    }

    bool active() const { return active_; }

    // One value copied from the body: a byte or a marker.
    void add_value(int ch) {
        if (!active_ || filtered_)
            return;
        if (limited_ && shown_ >= limit_) {
            if (!cut_)
                add("...");
            cut_ = true;
            return;
        }
        shown_++;
        if (ch >= 32 && ch <= 126) {
            char s[2] = {static_cast<char>(ch), 0};
            add(s);
        } else if (ch == 0) {
            add(" ");
        } else if (ch == MARKER_EOM || ch == MARKER_EOS) {
            add("<eom>");
        } else if (ch < 0) {
            add("<?>");
        } else {
            char s[16];
            std::snprintf(s, sizeof(s), "\\x%02x", static_cast<unsigned>(ch) & 0xffu);
            add(s);
        }
    }

    void finish(int instance) {
        if (!active_ || filtered_)
            return;
        trace(LOG_VYRLOG, "%d: %s", instance, line_);
    }

private:
    // The rest of a long message is not shown.
    void add(const char* s) {
        while (*s != 0 && len_ < kLogLineSize - 2) line_[len_++] = *s++;
        line_[len_] = 0;
    }

    char line_[kLogLineSize];
    size_t len_ = 0;
    bool active_ = false;
    bool filtered_ = false;
    bool limited_ = false;
    unsigned limit_ = 0;
    unsigned shown_ = 0;
    bool cut_ = false;
};

// ---- Forwarding ----

void skip_message(InputStream* inp) {
    for (;;) {
        int ch = read_stream(inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

// The rest of the message, up to and including its end marker.
void copy_body(Channel* src, Channel* dst, TrafficLog& log) {
    InputStream* inp = &src->inp;
    OutputStream* out = &dst->out;
    bool bytewise = !out->supports_zero_copy || log.active();
    for (;;) {
        if (!bytewise) {
            size_t at_hand = static_cast<size_t>(inp->end - inp->cur);
            if (at_hand >= kBlockCopyMin) {
                write_block_stream(out, reinterpret_cast<const char*>(inp->cur), at_hand);
                inp->cur += at_hand;
                continue;
            }
        }
        int ch = read_stream(inp);
        log.add_value(ch);
        write_stream(out, ch);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

void proxy_default_message_handler(Channel* c, const char* const* args, int nargs, void* client_data) {
    auto* src = static_cast<Proxy*>(client_data);
    Proxy* dst_px = partner(src);
    Channel* dst = dst_px->c;
    VYR_ASSERT(src->c == c && nargs >= 1);
    if (is_channel_closed(dst)) {
        skip_message(&c->inp);
        return;
    }
    OutputStream* out = &dst->out;
    char kind = args[0][0];
    int first = 0;
    if (kind == 'C' && nargs >= 2) {
        write_stringz(out, args[0]);
        write_stream(out, 'R');
        write_stringz(out, args[1]);
        first = 2;
    } else if ((kind == 'R' || kind == 'P' || kind == 'N') && nargs >= 2) {
        if (args[1][0] != 'R') {
            trace(LOG_ALWAYS, "Reply with unexpected token: %s", args[1]);
            exception(ERR_PROTOCOL);
        }
        write_stringz(out, args[0]);
        write_stringz(out, args[1] + 1);
        first = 2;
    }
    for (int i = first; i < nargs; i++) write_stringz(out, args[i]);
    TrafficLog log;
    log.start(src, args, nargs);
    copy_body(c, dst, log);
    log.finish(src->instance);
}

// ---- Redirect sent by the client through the proxy ----

void forwarded_redirect_done(Channel*, void* client_data, int error) {
    LocPtr<ForwardedRedirect> fr(static_cast<ForwardedRedirect*>(client_data));
    Proxy* host_px = fr->host;
    Channel* host = host_px->c;
    if (!is_channel_closed(host)) {
        if (error == 0) {
            // The host serves nothing until the next peer's services are known.
            Protocol* old = host->protocol;
            host_px->proto = new_side_protocol(host_px);
            host->protocol = host_px->proto;
            host->state = ChannelStateHelloReceived;
            notify_channel_closed(host);
            if (old != nullptr)
                protocol_release(old);
        }
        protocol_send_reply(&host->out, fr->token, error);
        if (traffic_log_on())
            trace(LOG_VYRLOG, "%d: R %s %s", host_px->instance, fr->token, errno_to_str(error));
    }
    channel_unlock_with_msg(host, kProxyLock);
}

void read_peer_member(InputStream* inp, const char* name, void* args) {
    auto* ps = static_cast<PeerServer*>(args);
    char* value = json_read_alloc_string(inp);
    // A null member names nothing.
    if (value == nullptr)
        return;
    peer_server_addprop(ps, loc_strdup(name), value);
}

// The host's "Locator" "redirect" while the target is Connected: the target
// is asked to redirect itself, and the client learns the outcome.
void command_forwarded_redirect(const char* token, Channel* c, void* client_data) {
    auto* host_px = static_cast<Proxy*>(client_data);
    Proxy* target_px = partner(host_px);
    Channel* target = target_px->c;
    InputStream* inp = &c->inp;
    PeerServerPtr ps;
    char id[kPeerIdSize] = "";
    bool id_ok = true;
    if (json_peek(inp) == '{') {
        ps.reset(peer_server_alloc());
        json_read_struct(inp, read_peer_member, ps.get());
    } else {
        int len = json_read_string(inp, id, sizeof(id));
        // A longer ID, or one with a zero byte inside, was cut on reading and
        // could name some other peer on the target: it names none.
        id_ok = len >= 0 && static_cast<size_t>(len) < sizeof(id) && std::strlen(id) == static_cast<size_t>(len);
    }
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);

    if (traffic_log_on()) {
        if (ps) {
            char* text = channel_peer_to_json(ps.get());
            trace(LOG_VYRLOG, "%d: C %s Locator redirect %s", host_px->instance, token, text);
            loc_free(text);
        } else {
            trace(LOG_VYRLOG, "%d: C %s Locator redirect %s", host_px->instance, token, id);
        }
    }

    if (!id_ok) {
        protocol_send_reply(&c->out, token, ERR_UNKNOWN_PEER);
        return;
    }
    if (target->state != ChannelStateConnected) {
        // Only a Connected target can be redirected (a redirect is still on
        // its way, or the target closed): the client learns it at once.
        int error = is_channel_closed(target) ? ERR_CHANNEL_CLOSED
                                              : set_errno(ERR_OTHER, "The proxied channel is being redirected");
        protocol_send_reply(&c->out, token, error);
        return;
    }

    auto* fr = static_cast<ForwardedRedirect*>(loc_alloc_zero(sizeof(ForwardedRedirect)));
    fr->host = host_px;
    strlcpy(fr->token, token, sizeof(fr->token));
    channel_lock_with_msg(c, kProxyLock);
    if (ps) {
        send_redirect_command_by_props(target, ps.get(), forwarded_redirect_done, fr);
    } else {
        send_redirect_command_by_id(target, id, forwarded_redirect_done, fr);
    }
}

// ---- Channel callbacks ----

// A new target has started: it is told the client's services.
void proxy_connecting(Channel* c) {
    Proxy* p = proxy_of(c);
    if (p == nullptr)
        return;
    Channel* host = host_of(p)->c;
    call_redirection_listeners(p);
    // "ZeroCopy" is offered to the target only if the client offered it.
    if (!host->out.supports_zero_copy)
        c->disable_zero_copy = 1;
    send_hello_message(c);
    trace(LOG_PROXY, "Proxy waiting Hello from target");
}

// The target's Hello arrived: the client is told the target's services.
void proxy_connected(Channel* c) {
    Proxy* p = proxy_of(c);
    if (p == nullptr || p->other > 0)
        return;
    Proxy* host_px = host_of(p);
    Channel* host = host_px->c;
    if (c->peer_service_list == nullptr || c->state != ChannelStateConnected)
        return;
    if (host->state != ChannelStateHelloReceived)
        return;
    if (!c->out.supports_zero_copy)
        host->disable_zero_copy = 1;
    log_services("Proxy connected, target services:", c->peer_service_list, c->peer_service_cnt);
    register_services(host_px->proto, c->peer_service_list, c->peer_service_cnt);
    add_command_handler2(host_px->proto, kLocator, kRedirect, command_forwarded_redirect, host_px);
    call_redirection_listeners(p);
    send_hello_message(host);
}

// Either side closed: the other is closed too, and the pair goes once both are.
void proxy_disconnected(Channel* c) {
    Proxy* p = proxy_of(c);
    if (p == nullptr)
        return;
    Proxy* other = partner(p);
    if (!is_channel_closed(other->c)) {
        // Its own disconnection finishes the work; `p` may be gone after this.
        channel_close(other->c);
        return;
    }
    trace(LOG_PROXY, "Proxy disconnected");
    Proxy* pair = host_of(p);
    broadcast_group_unlock(pair[0].bcg);
    for (int i = 0; i < 2; i++) {
        Channel* ch = pair[i].c;
        ch->client_data = nullptr;
        if (ch->protocol == pair[i].proto)
            ch->protocol = nullptr;
        protocol_release(pair[i].proto);
        pair[i].proto = nullptr;
    }
    Channel* host = pair[0].c;
    Channel* target = pair[1].c;
    loc_free(pair);
    channel_unlock_with_msg(host, kProxyLock);
    channel_unlock_with_msg(target, kProxyLock);
}

} // namespace

void proxy_create(Channel* host, Channel* target) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(host->state == ChannelStateRedirectReceived);
    VYR_ASSERT(target->state == ChannelStateStartWait || target->state == ChannelStateRedirectReceived);
    bool open_target = target->state == ChannelStateRedirectReceived;

    auto* pair = static_cast<Proxy*>(loc_alloc_zero(2 * sizeof(Proxy)));
    int instance = instance_cnt++;
    pair[0].c = host;
    pair[0].other = +1;
    pair[0].instance = instance;
    pair[0].bcg = broadcast_group_alloc();
    pair[0].proto = new_side_protocol(&pair[0]);
    pair[1].c = target;
    pair[1].other = -1;
    pair[1].instance = instance;
    pair[1].proto = new_side_protocol(&pair[1]);
    channel_lock_with_msg(host, kProxyLock);
    channel_lock_with_msg(target, kProxyLock);

    // The client's services are what the target is told of.
    char** host_services = host->peer_service_list;
    int host_cnt = host->peer_service_list != nullptr ? host->peer_service_cnt : 0;
    log_services("Proxy created, host services:", host_services, host_cnt);
    register_services(pair[1].proto, host_services, host_cnt);

    char** target_services = nullptr;
    int target_cnt = 0;
    if (open_target) {
        target_services = copy_service_list(target);
        target_cnt = target_services != nullptr ? target->peer_service_cnt : 0;
        register_services(pair[0].proto, target_services, target_cnt);
    }

    detach_from_owner(host);
    if (open_target)
        detach_from_owner(target);

    attach_to_pair(&pair[0]);
    attach_to_pair(&pair[1]);

    if (!open_target) {
        channel_start(target);
        return;
    }
    // The message layer dropped the list when the target was reported
    // closed; the copy becomes the target's again.
    target->peer_service_list = target_services;
    target->peer_service_cnt = target_cnt;
    call_redirection_listeners(&pair[1]);
    if (!host->out.supports_zero_copy)
        target->disable_zero_copy = 1;
    send_hello_message(target);
}

Channel* proxy_get_host_channel(Channel* c) {
    Proxy* p = proxy_of(c);
    return p != nullptr ? host_of(p)->c : nullptr;
}

Channel* proxy_get_target_channel(Channel* c) {
    Proxy* p = proxy_of(c);
    return p != nullptr ? target_of(p)->c : nullptr;
}

void add_channel_redirection_listener(ChannelRedirectionListener listener) {
    VYR_ASSERT(redirection_listener_cnt < kMaxRedirectionListeners);
    if (redirection_listener_cnt >= kMaxRedirectionListeners)
        return;
    redirection_listeners[redirection_listener_cnt++] = listener;
}

ProxyLogFilterListener set_proxy_log_filter_listener(ProxyLogFilterListener listener) {
    ProxyLogFilterListener old = log_filter;
    log_filter = listener;
    return old;
}

ProxyLogFilterListener2 set_proxy_log_filter_listener2(ProxyLogFilterListener2 listener) {
    ProxyLogFilterListener2 old = log_filter2;
    log_filter2 = listener;
    return old;
}
