// The stream transport's listening servers, the registry peers they publish
// (one per interface, refreshed), and outgoing connections; the channels they
// hand on are made by channel_tcp.cpp.
#include "framework/channel_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_tcp_internal.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/ip_ifc.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/shutdown.h"
#include "framework/trace.h"

namespace {

constexpr int kListenBacklog = 16;
constexpr int kConnectSndBuf = 16384;
constexpr int kConnectRcvBuf = 32768;
// sun_path holds 108 bytes with the terminating zero.
constexpr size_t kMaxUnixPath = 107;
constexpr uint64_t kRefreshPeriodUs = 15'000'000;
// A refresh republishes each peer every 15 s, so 120 s spans eight periods: one late or failed
// refresh does not make a peer stale, while one that stops being republished ages out without
// being removed here.
constexpr unsigned kServerPeerStaleSec = 120;
// After an accept failed for want of descriptors, memory or threads, the next
// one waits this long, so that a flood does not spin the dispatch thread.
constexpr uint64_t kAcceptRetryUs = 100'000;
// Long enough for any accepted socket path: "UNIX:" and a path of kMaxUnixPath bytes make 112
// characters, below the 127 that fit.
constexpr size_t kPeerNameSize = 128;
constexpr size_t kUnixPeerIdSize = 64;

int default_port() { return channel_tcp_default_port(); }

// Frees a getaddrinfo list at the end of a scope.
class AddrInfoList {
public:
    AddrInfoList() = default;
    // Not copyable, because two objects holding one list would both free it.
    AddrInfoList(const AddrInfoList&) = delete;
    AddrInfoList& operator=(const AddrInfoList&) = delete;
    ~AddrInfoList() {
        if (list_ != nullptr)
            freeaddrinfo(list_);
    }
    // For getaddrinfo to fill, once per object: a second fill would overwrite the pointer and leak
    // the first list.
    addrinfo** out() { return &list_; }
    addrinfo* get() const { return list_; }

private:
    addrinfo* list_ = nullptr;
};

// Errors that can pass by themselves once descriptors, buffers or memory are released; EAGAIN is
// also how thread creation reports that no more threads can be had. tcp_server_accept_done delays
// the next accept for these and posts it at once after others.
bool is_resource_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

// Records the peer's address and names the channel after it: "UNIX:<path>"
// or "<TCP|SSL>:<address>:<port>".
void set_peer(ChannelTCP* ch, const sockaddr* addr, socklen_t len, const char* unix_path) {
    // accept may report a length larger than the buffer it was given, so the length is cut before
    // it is used for the copy.
    if (len > sizeof(ch->addr_buf))
        len = sizeof(ch->addr_buf);
    std::memcpy(&ch->addr_buf, addr, len);
    ch->addr_len = len;
    char name[kPeerNameSize];
    if (ch->unix_domain) {
        std::snprintf(name, sizeof(name), "UNIX:%s", unix_path != nullptr ? unix_path : "");
    } else {
        char host[INET_ADDRSTRLEN] = "";
        int port = 0;
        // Any other family, or an address too short to be a sockaddr_in, leaves the host empty and
        // the port 0, which names the channel "TCP::0".
        if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, addr, sizeof(sin));
            inet_ntop(AF_INET, &sin.sin_addr, host, sizeof(host));
            port = ntohs(sin.sin_port);
        }
        // Tells SSL from TCP by the channel's connection object, so create_channel must have run
        // with its final ssl choice before this.
        std::snprintf(name, sizeof(name), "%s:%s:%d", ch->ssl != nullptr ? kTransportSsl : kTransportTcp, host, port);
    }
    loc_free(ch->chan->peer_name);
    ch->chan->peer_name = loc_strdup(name);
}

// The comparison is exact and case-sensitive; a peer without the property counts as plain TCP.
bool is_ssl_peer(const PeerServer* ps) {
    const char* name = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, "");
    return std::strcmp(name, kTransportSsl) == 0;
}

// The UNIX socket address of the peer's "Host": 0, or ERR_UNKNOWN_PEER
// without one, E2BIG for a path that does not fit.
int unix_address(const PeerServer* ps, sockaddr_un* addr, socklen_t* len) {
    const char* path = peer_server_getprop(ps, PEER_PROP_HOST, nullptr);
    if (path == nullptr)
        return ERR_UNKNOWN_PEER;
    size_t n = std::strlen(path);
    if (n > kMaxUnixPath) {
        trace(LOG_ALWAYS, "Socket file path is too long (%u > %u)", static_cast<unsigned>(n),
              static_cast<unsigned>(kMaxUnixPath));
        return E2BIG;
    }
    // The zero fill also terminates sun_path, since at most 107 of its 108 bytes are copied. The
    // returned length leaves the terminator out: a 10-byte path gives the offset of sun_path plus
    // 10.
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return 0;
}

// ---- Servers ----

struct ServerTCP {
    ChannelServer serv = {};        // the server as the channel layer sees it
    // Doubles as the closed mark: server_close sets it to -1 while accept_fd still holds the same
    // descriptor, and tcp_server_accept_done reads it to learn that the server is gone.
    int sock = -1;                  // the listening socket; -1 once closed
    int accept_fd = -1;             // the descriptor itself, closed once the pending accept is back
    sockaddr_storage addr_buf = {}; // the accepted peer's address
    socklen_t addr_len = 0;         // its length
    LINK servlink = {};             // in server_list
    AsyncReqInfo accreq = {};       // the accept request
    int retry_pending = 0;          // the next accept waits for a resource shortage to pass
    char* unix_path = nullptr;      // the socket path of a UNIX server (heap)
};

// A ring whose head points to itself when empty. Servers are linked through their own servlink,
// separate from serv.servlink, which is in channel_server_root.
LINK server_list = {&server_list, &server_list}; // every socket server, for the peer refresh
// True while a refresh_all_peer_servers event is queued; it keeps the refresh to a single chain of
// timers however many servers there are.
bool refresh_armed = false;

ServerTCP* server_of_link(LINK* l) { return VYR_CONTAINER_OF(l, ServerTCP, servlink); }

// Allowed only when no accept is out and no retry is queued, as both hold a pointer to the server.
// Of its two callers, tcp_server_accept_done has just got the accept back and server_close has
// just cancelled the retry.
void free_server(ServerTCP* si) {
    if (si->accept_fd >= 0)
        ::close(si->accept_fd);
    loc_free(si->unix_path);
    delete si;
}

int list_interfaces(int sock, int max, ip_ifc_info* list) {
    const ChannelTcpTestHooks& hooks = channel_tcp_hooks();
    if (hooks.ifclist != nullptr)
        return hooks.ifclist(sock, max, list);
    return build_ifclist(sock, max, list);
}

// A registry peer of the server: its properties, then the given ID, "Host" and "Port".
void add_server_peer(const PeerServer* ps, const char* id, const char* host, const char* port) {
    PeerServer* p = peer_server_alloc();
    p->flags = ps->flags | PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE;
    // Names and values are duplicated, so the published peer shares no string with the server's
    // own `ps` and either can go first.
    for (unsigned i = 0; i < ps->ind; i++)
        peer_server_addprop(p, loc_strdup(ps->list[i].name), loc_strdup(ps->list[i].value));
    peer_server_addprop(p, loc_strdup(PEER_PROP_ID), loc_strdup(id));
    if (host != nullptr)
        peer_server_addprop(p, loc_strdup(PEER_PROP_HOST), loc_strdup(host));
    if (port != nullptr)
        peer_server_addprop(p, loc_strdup(PEER_PROP_PORT), loc_strdup(port));
    peer_server_add(p, kServerPeerStaleSec);
}

// Publishes one peer for a UNIX server, or one per matching interface for a TCP server. Needs
// serv.ps and an open socket, so the server must leave server_list before server_close gives these
// up.
void refresh_peer_server(ServerTCP* si) {
    const PeerServer* ps = si->serv.ps;
    if (si->unix_path != nullptr) {
        const char* transport = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, kTransportUnix);
        char id[kUnixPeerIdSize];
        std::snprintf(id, sizeof(id), "%s:%s", transport, si->unix_path);
        // The ID carries the path with its slashes replaced: "/tmp/a" gives "UNIX:|tmp|a". "Host"
        // keeps the real path, copied with the properties of `ps`.
        for (char* p = id; *p != 0; p++) {
            if (*p == '/')
                *p = '|';
        }
        add_server_peer(ps, id, nullptr, nullptr);
        return;
    }
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    // The port is read back from the socket because the system may have picked it, when the
    // default port was taken. On failure nothing is published this time, and the next refresh
    // tries again.
    if (getsockname(si->sock, reinterpret_cast<sockaddr*>(&sin), &len) < 0) {
        trace(LOG_ALWAYS, "refresh_peer_server: getsockname error: %s", errno_to_str(errno));
        return;
    }
    const char* transport = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, kTransportTcp);
    char port[16];
    std::snprintf(port, sizeof(port), "%d", ntohs(sin.sin_port));
    ip_ifc_info ifcs[IP_IFC_MAX];
    int cnt = list_interfaces(si->sock, IP_IFC_MAX, ifcs);
    for (int i = cnt - 1; i >= 0; i--) {
        const ip_ifc_info& ifc = ifcs[i];
        // A server bound to every address is published on each interface. One bound to a single
        // address is published only on interfaces in the same network: both addresses are masked
        // with the interface's mask and compared, all in network byte order, so no conversion is
        // needed.
        if (sin.sin_addr.s_addr != htonl(INADDR_ANY) && (ifc.addr & ifc.mask) != (sin.sin_addr.s_addr & ifc.mask))
            continue;
        char host[INET_ADDRSTRLEN];
        in_addr a;
        a.s_addr = ifc.addr;
        inet_ntop(AF_INET, &a, host, sizeof(host));
        char id[kPeerNameSize];
        std::snprintf(id, sizeof(id), "%s:%s:%s", transport, host, port);
        add_server_peer(ps, id, host, port);
    }
}

void refresh_all_peer_servers(void*) {
    // This event has just left the queue, or was cancelled by channel_tcp_network_changed. With no
    // server left the flag stays false and the chain ends; channel_server_create starts a new one
    // with the next server.
    refresh_armed = false;
    if (list_is_empty(&server_list))
        return;
    for (LINK* l = server_list.next; l != &server_list; l = l->next) refresh_peer_server(server_of_link(l));
    refresh_armed = true;
    post_event_with_delay(refresh_all_peer_servers, nullptr, kRefreshPeriodUs);
}

// Posts the server's one accept request. The request and the address buffer are reused for each
// connection, so this may run only when the previous accept is back. The address length is set
// anew each time, as the last accept may have left a shorter one in the request.
void post_accept(ServerTCP* si) {
    si->addr_len = sizeof(si->addr_buf);
    si->accreq.u.acc.sock = si->sock;
    si->accreq.u.acc.addr = reinterpret_cast<sockaddr*>(&si->addr_buf);
    si->accreq.u.acc.addrlen = si->addr_len;
    async_req_post(&si->accreq);
}

void retry_accept(void* arg) {
    auto* si = static_cast<ServerTCP*>(arg);
    // Cleared before the accept goes out: from here server_close must leave the freeing to the
    // accept's completion, not to a cancelled retry.
    si->retry_pending = 0;
    post_accept(si);
}

// Completion of the accept, on the dispatch thread. It ends in exactly one of three ways: the
// server is freed because it was closed meanwhile, a retry is queued after a shortage, or the next
// accept is posted.
void tcp_server_accept_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* si = static_cast<ServerTCP*>(req->client_data);
    if (si->sock < 0) {
        // Closed while the accept was out: a connection it still took goes too.
        if (req->error == 0 && req->u.acc.rval >= 0)
            ::close(req->u.acc.rval);
        free_server(si);
        return;
    }
    int shortage = 0;
    // An error that is no shortage, such as a connection aborted before it was taken, concerns
    // that connection alone, so accepting goes on without delay.
    if (req->error != 0) {
        trace(LOG_ALWAYS, "Socket accept failed: %s", errno_to_str(req->error));
        if (is_resource_error(req->error))
            shortage = req->error;
    } else {
        // Owns the accepted descriptor until a channel exists for it. If create_channel fails, the
        // scope's end closes it; once it succeeds, release() hands it over so that it is not
        // closed twice.
        Fd sock(req->u.acc.rval);
        bool unix_domain = si->addr_buf.ss_family == AF_UNIX || si->unix_path != nullptr;
        ChannelTCP* ch = create_channel(sock.get(), is_ssl_peer(si->serv.ps), true, unix_domain);
        if (ch == nullptr) {
            // Saved first, since trace and what it calls may change errno.
            int error = errno;
            trace(LOG_ALWAYS, "Cannot create channel for accepted connection: %s", errno_to_str(error));
            if (is_resource_error(error))
                shortage = error;
        } else {
            sock.release();
            // The channel gets its address and name before new_conn sees it. A UNIX connection is
            // named after the server's path, because a connecting client usually has no path of
            // its own.
            set_peer(ch, reinterpret_cast<sockaddr*>(&si->addr_buf), req->u.acc.addrlen, si->unix_path);
            if (si->serv.new_conn != nullptr)
                si->serv.new_conn(&si->serv, ch->chan);
            else
                send_eof_and_close(ch->chan, 0);
        }
    }
    if (shortage != 0) {
        // No accept is out while this is set, which is how server_close knows that it must free
        // the server itself.
        si->retry_pending = 1;
        post_event_with_delay(retry_accept, si, kAcceptRetryUs);
        return;
    }
    // new_conn may have closed this server. It is still allocated then, as server_close frees only
    // with a retry pending; the accept posted on socket -1 fails, and its completion frees the
    // server in the branch above.
    post_accept(si);
}

void server_close(ChannelServer* s) {
    ServerTCP* si = VYR_CONTAINER_OF(s, ServerTCP, serv);
    VYR_ASSERT(si->sock >= 0);
    if (si->sock < 0)
        return;
    list_remove(&s->servlink);
    list_remove(&si->servlink);
    // The channel layer counts as stopped only when neither a channel nor a server is left, so
    // this server must be off its list before the test.
    if (list_is_empty(&channel_root) && list_is_empty(&channel_server_root))
        shutdown_set_stopped(&channel_shutdown);
    // The server has owned its PeerServer since channel_server_create. Nothing may refresh this
    // server's peers afterwards, which leaving server_list above ensures.
    peer_server_free(s->ps);
    s->ps = nullptr;
    // Shutting the socket ends the accept a worker waits in; the descriptor
    // itself is closed only when that accept is back, so that its number
    // cannot be reused under the worker.
    shutdown(si->sock, SHUT_RDWR);
    si->sock = -1;
    // With a retry queued no accept is out, so no completion would ever free the server:
    // cancelling the event makes this the last user. Otherwise tcp_server_accept_done frees it
    // when the accept comes back.
    if (si->retry_pending && cancel_event(retry_accept, si, 0) != 0)
        free_server(si);
}

// Takes over `ps` and the listening socket `sock`, and copies `unix_path`. The fields are set
// first, because the refresh and the accept posted below already use them.
ChannelServer* channel_server_create(PeerServer* ps, int sock, const char* unix_path) {
    auto* si = new ServerTCP();
    si->serv.ps = ps;
    si->serv.close = server_close;
    si->sock = sock;
    si->accept_fd = sock;
    if (unix_path != nullptr)
        si->unix_path = loc_strdup(unix_path);
    list_add_last(&si->serv.servlink, &channel_server_root);
    list_add_last(&si->servlink, &server_list);
    shutdown_set_normal(&channel_shutdown);
    if (!refresh_armed) {
        refresh_armed = true;
        post_event_with_delay(refresh_all_peer_servers, nullptr, kRefreshPeriodUs);
    }
    // Publishes the peers at once; the timer alone would leave the new server unlisted for up to
    // 15 s.
    refresh_peer_server(si);
    // These three stay the same for the server's life; post_accept fills in what each accept
    // needs.
    si->accreq.done = tcp_server_accept_done;
    si->accreq.client_data = si;
    si->accreq.type = AsyncReqAccept;
    post_accept(si);
    return &si->serv;
}

// Fails a server set-up step: logs it and sets errno to "Socket <reason> error".
ChannelServer* server_step_failed(const char* reason, int error, const char* unix_path) {
    if (unix_path != nullptr)
        trace(LOG_ALWAYS, "Socket %s error on %s: %s", reason, unix_path, errno_to_str(error));
    else
        trace(LOG_ALWAYS, "Socket %s error: %s", reason, errno_to_str(error));
    // Set after the trace, which could overwrite errno. Returning null lets callers return this
    // call's result directly: "bind" sets "Socket bind error".
    errno = set_fmt_errno(error, "Socket %s error", reason);
    return nullptr;
}

// A socket file left at the path by a server that is gone answers no
// connection; one that answers belongs to a live server and is kept.
bool is_live_socket(const sockaddr_un* addr, socklen_t len) {
    // Non-blocking, so that a live server with a full backlog cannot hold up the calling thread.
    Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() < 0)
        return false;
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(addr), len) == 0)
        return true;
    // A UNIX connect that would block reports EAGAIN: something is listening but its backlog is
    // full, so the socket is live. A file without a listener gives ECONNREFUSED and counts as
    // dead.
    return errno == EAGAIN || errno == EINPROGRESS;
}

// ---- Connections ----

struct ChannelConnectInfo {
    ChannelConnectCallBack callback = nullptr; // told the outcome
    void* callback_args = nullptr;             // its argument
    int ssl = 0;                               // an SSL channel is wanted
    int unix_domain = 0;                       // a UNIX socket
    sockaddr_storage addr_buf = {};            // the address connected to
    socklen_t addr_len = 0;                    // its length
    // A bare descriptor that free_connect_info does not close; channel_connect_done puts it into
    // an Fd as soon as the connect is back.
    int sock = -1;                             // the socket being connected
    AsyncReqInfo req = {};                     // the connect request
    char* unix_path = nullptr;                 // the socket path of a UNIX connection (heap)
};

void free_connect_info(ChannelConnectInfo* info) {
    loc_free(info->unix_path);
    delete info;
}

// Called before the connect, because TCP settles its window scaling from the receive buffer during
// the handshake. A failure is only logged: the connection works with the system's sizes too.
void set_buffer_sizes(int sock) {
    int snd = kConnectSndBuf;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd)) < 0) {
        trace(LOG_ALWAYS, "setsockopt(SOL_SOCKET,SO_SNDBUF,%d) error: %s", snd, errno_to_str(errno));
    }
    int rcv = kConnectRcvBuf;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) < 0) {
        trace(LOG_ALWAYS, "setsockopt(SOL_SOCKET,SO_RCVBUF,%d) error: %s", rcv, errno_to_str(errno));
    }
}

void channel_connect_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* info = static_cast<ChannelConnectInfo*>(req->client_data);
    // Copied out because `info`, with the request inside it, is freed before the callback runs on
    // every path below. The error is copied for the same reason.
    ChannelConnectCallBack callback = info->callback;
    void* args = info->callback_args;
    Fd sock(info->sock);
    if (req->error != 0) {
        int error = req->error;
        free_connect_info(info);
        // Closes the socket before the callback, which may start another connection right away.
        sock.reset();
        callback(args, error, nullptr);
        return;
    }
    ChannelTCP* ch = create_channel(sock.get(), info->ssl != 0, false, info->unix_domain != 0);
    if (ch == nullptr) {
        int error = errno;
        free_connect_info(info);
        sock.reset();
        callback(args, error, nullptr);
        return;
    }
    sock.release();
    set_peer(ch, reinterpret_cast<sockaddr*>(&info->addr_buf), info->addr_len, info->unix_path);
    free_connect_info(info);
    // Last, when `info` is gone and the channel already has its name, so the callback is free to
    // use or close the channel.
    callback(args, 0, ch->chan);
}

// The request and the address it points to live inside `info`, which must therefore stay on the
// heap, unmoved, until channel_connect_done frees it.
void post_connect(ChannelConnectInfo* info) {
    info->req.done = channel_connect_done;
    info->req.client_data = info;
    info->req.type = AsyncReqConnect;
    info->req.u.con.sock = info->sock;
    info->req.u.con.addr = reinterpret_cast<sockaddr*>(&info->addr_buf);
    info->req.u.con.addrlen = info->addr_len;
    async_req_post(&info->req);
}

// getaddrinfo for the Host and Port properties of `ps` (the default port
// when it names none), IPv4 TCP only, with the extra `flags`; its result.
int resolve_tcp_peer(PeerServer* ps, int flags, AddrInfoList* res) {
    const char* host = peer_server_getprop(ps, PEER_PROP_HOST, nullptr);
    const char* port = peer_server_getprop(ps, PEER_PROP_PORT, nullptr);
    // Declared outside the `if`, since `port` may point to it until getaddrinfo returns.
    char def_port_text[16];
    if (port == nullptr) {
        std::snprintf(def_port_text, sizeof(def_port_text), "%d", default_port());
        port = def_port_text;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // IPv4 only: the sockaddr_in that the server code passes to getsockname relies on it. Naming
    // the socket type also keeps getaddrinfo from listing an address once per type. Without a
    // host, AI_PASSIVE gives the wildcard address and no flag gives loopback.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return getaddrinfo(host, port, &hints, res->out());
}

} // namespace

// Resolves, binds and listens, then hands over to channel_server_create. On success the server
// owns `ps`; on failure the result is null with errno set, and `ps` is not freed here.
ChannelServer* channel_tcp_server(PeerServer* ps) {
    bool def_port = peer_server_getprop(ps, PEER_PROP_PORT, nullptr) == nullptr;
    AddrInfoList res;
    int gai = resolve_tcp_peer(ps, AI_PASSIVE, &res);
    if (gai != 0) {
        trace(LOG_ALWAYS, "getaddrinfo error: %s", gai_strerror(gai));
        errno = set_gai_errno(gai);
        return nullptr;
    }

    const char* reason = nullptr;
    int error = 0;
    Fd sock;
    // The first address that gets as far as listening wins. `reason` and `error` keep the latest
    // failure, which is reported only if no address works.
    for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
        sock.reset(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (sock.get() < 0) {
            reason = "create";
            error = errno;
            continue;
        }
        int on = 1;
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            reason = "setsockopt";
            error = errno;
            sock.reset();
            continue;
        }
        if (bind(sock.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
            error = errno;
            bool bound = false;
            // Only a port that nobody asked for is replaced. If 1534 is taken, the same address is
            // bound with port 0 and the system picks a free one; a port named in `ps` fails
            // instead, because clients expect the server there.
            if (def_port && ai->ai_family == AF_INET) {
                trace(LOG_ALWAYS, "Cannot bind to default TCP port %d: %s", default_port(), errno_to_str(error));
                sockaddr_in any_port;
                std::memcpy(&any_port, ai->ai_addr, sizeof(any_port));
                any_port.sin_port = 0;
                bound = bind(sock.get(), reinterpret_cast<sockaddr*>(&any_port), sizeof(any_port)) == 0;
                if (!bound)
                    error = errno;
            }
            if (!bound) {
                reason = "bind";
                sock.reset();
                continue;
            }
        }
        if (listen(sock.get(), kListenBacklog) < 0) {
            reason = "listen on";
            error = errno;
            sock.reset();
            continue;
        }
        // Forgets the failures of addresses tried earlier.
        reason = nullptr;
        break;
    }
    if (sock.get() < 0) {
        // Each failed step sets `reason`, so null here means that the address list was empty.
        if (reason == nullptr) {
            reason = "create";
            error = ENOENT;
        }
        return server_step_failed(reason, error, nullptr);
    }

    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&sin), &len) < 0) {
        error = errno;
        trace(LOG_ALWAYS, "getsockname error: %s", errno_to_str(error));
        errno = error;
        return nullptr;
    }
    char real_port[16];
    std::snprintf(real_port, sizeof(real_port), "%d", ntohs(sin.sin_port));
    // Records the port really bound, which differs from the default after the fallback above; the
    // published peers copy the properties of `ps`.
    peer_server_addprop(ps, loc_strdup(PEER_PROP_PORT), loc_strdup(real_port));
    return channel_server_create(ps, sock.release(), nullptr);
}

ChannelServer* channel_unix_server(PeerServer* ps) {
    const char* path = peer_server_getprop(ps, PEER_PROP_HOST, nullptr);
    sockaddr_un addr;
    socklen_t len = 0;
    int error = unix_address(ps, &addr, &len);
    if (error != 0)
        return server_step_failed("address setup", error, path != nullptr ? path : "");

    struct stat st;
    // Only a socket file that nobody answers on is removed, as bind fails with EADDRINUSE while
    // the path exists. A regular file is left alone, and so is a live server's socket; bind then
    // reports the error.
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode) && !is_live_socket(&addr, len)) {
        // ENOENT means that someone else removed the file first, which serves as well.
        if (unlink(path) < 0 && errno != ENOENT)
            return server_step_failed("remove", errno, path);
    }
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return server_step_failed("create", errno, path);
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0)
        return server_step_failed("bind", errno, path);
    if (listen(sock.get(), kListenBacklog) < 0)
        return server_step_failed("listen", errno, path);
    return channel_server_create(ps, sock.release(), path);
}

// Name resolution runs in the calling thread. The callback is called once: before this returns if
// resolving or creating the socket fails, otherwise from channel_connect_done. `ps` is not kept
// after the call.
void channel_tcp_connect(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args) {
    bool ssl = is_ssl_peer(ps);
    AddrInfoList res;
    int gai = resolve_tcp_peer(ps, 0, &res);
    if (gai != 0) {
        callback(callback_args, set_gai_errno(gai), nullptr);
        return;
    }
    auto* info = new ChannelConnectInfo();
    info->callback = callback;
    info->callback_args = callback_args;
    info->ssl = ssl ? 1 : 0;
    // Reported when the address list is empty; otherwise the last socket() failure replaces it.
    int error = ENOENT;
    for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
        socklen_t n = ai->ai_addrlen <= sizeof(info->addr_buf) ? ai->ai_addrlen : sizeof(info->addr_buf);
        std::memcpy(&info->addr_buf, ai->ai_addr, n);
        info->addr_len = n;
        info->sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (info->sock >= 0)
            break;
        error = errno;
    }
    if (info->sock < 0) {
        free_connect_info(info);
        callback(callback_args, error, nullptr);
        return;
    }
    set_buffer_sizes(info->sock);
    post_connect(info);
}

// Like channel_tcp_connect, but with one fixed address and nothing to resolve. Early failures
// reach the callback before this returns, and nothing has been allocated by then.
void channel_unix_connect(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args) {
    sockaddr_un addr;
    socklen_t len = 0;
    int error = unix_address(ps, &addr, &len);
    if (error != 0) {
        callback(callback_args, error, nullptr);
        return;
    }
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        callback(callback_args, errno, nullptr);
        return;
    }
    set_buffer_sizes(sock);
    auto* info = new ChannelConnectInfo();
    info->callback = callback;
    info->callback_args = callback_args;
    info->unix_domain = 1;
    std::memcpy(&info->addr_buf, &addr, sizeof(addr));
    info->addr_len = len;
    info->sock = sock;
    // A copy, because set_peer needs the path for the channel's name after the connect, when `ps`
    // may be gone.
    info->unix_path = loc_strdup(peer_server_getprop(ps, PEER_PROP_HOST, ""));
    post_connect(info);
}

void channel_tcp_network_changed() {
    if (list_is_empty(&server_list))
        return;
    // The refresh below queues the next event itself, so the one still waiting must go first;
    // otherwise two chains of timers would run side by side.
    if (refresh_armed)
        cancel_event(refresh_all_peer_servers, nullptr, 0);
    refresh_all_peer_servers(nullptr);
}
