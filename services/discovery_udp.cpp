// UDP discovery: one datagram socket per process, the slave bookkeeping that
// lets a host's master relay to the processes that could not bind its port,
// and the rules that decide which peer is announced on which interface.
// One file: all three work on one state record and send through one set of
// limits, which bound what any received datagram can make this process send.
#include "services/discovery_udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/ip_ifc.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

constexpr uint8_t kMagic[4] = {'V', 'Y', 'R', '2'};
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxPacketSize = 8952;
// ACK_SLAVES packets stay within one Ethernet frame.
constexpr size_t kMaxSlavesPacketSize = 1452;

// Packet types; the byte on the wire may hold anything, so these are plain numbers.
constexpr uint8_t kReqInfo = 1;
constexpr uint8_t kAckInfo = 2;
constexpr uint8_t kReqSlaves = 3;
constexpr uint8_t kAckSlaves = 4;
constexpr uint8_t kPeersRemoved = 5;

constexpr uint64_t kRefreshPeriodUs = 15'000'000;
constexpr unsigned kRemotePeerStaleSec = 60;
constexpr time_t kSlaveLifeSec = 60;       // a slave not heard of for longer is dropped
constexpr time_t kReqSlavesWindowSec = 60; // a slave that asked this recently follows the slave list
constexpr time_t kMasterSilenceSec = 30;   // a slave retries for the master role after this
constexpr time_t kReqSlavesOwnMasterSec = 20;
constexpr time_t kReqSlavesOtherMasterSec = 30;
constexpr time_t kReqSlavesSlaveSec = 40;
constexpr int kMaxRecvErrors = 7; // receive errors in a row before receiving slows down
constexpr uint64_t kRecvRetryDelayUs = 1'000'000;
constexpr size_t kFirstSlaveCapacity = 16;
// Datagrams come from anyone, with any sender address: what one of them
// makes this process send is bounded, so that it cannot be turned into an
// amplifier. Packets to the sender of a datagram are limited per datagram;
// packets to others (greetings of slaves named in a slave list, news of a
// new slave for the slaves that follow the list) come from a budget that
// refills with time. The refresh, start, stop and registry announcements are
// this process's own; of them only the refresh is bounded, as its size
// grows with what datagrams made this process learn (slaves times peers).
constexpr int kRepliesPerDatagram = 6;
constexpr int kRefreshPacketsMax = 512;
constexpr double kOthersPerSecond = 20;
constexpr double kOthersBurst = 40;
// An ACK_SLAVES time of at least kAbsoluteTimeMin is a point in time rather
// than a time to live: in seconds below now + kSecondsSpan, else in
// milliseconds. A time more than kSlaveTimeTolerance from now is not believed
// and becomes kInvalidSlaveTimeAge seconds ago.
constexpr uint64_t kAbsoluteTimeMin = 3'600'000;
constexpr int64_t kSecondsSpan = 50'000'000;
constexpr time_t kSlaveTimeTolerance = 600;
constexpr time_t kInvalidSlaveTimeAge = 30;

// An IPv4 address (network byte order) and a UDP port (host byte order).
struct Endpoint {
    uint32_t addr;
    int port;
};

bool same_endpoint(const Endpoint& a, const Endpoint& b) { return a.addr == b.addr && a.port == b.port; }

// One interface with the bookkeeping of the sending passes.
struct Interface {
    ip_ifc_info info;            // address and netmask
    time_t last_req_slaves_time; // when REQ_SLAVES was last sent on it
    bool sent;                   // something was sent on it in the current pass
};

// A known slave.
struct SlaveInfo {
    Endpoint addr;               // its socket
    time_t last_packet_time;     // newest time a packet of it was seen, here or reported by others
    time_t last_req_slaves_time; // when it last asked for the slave list, 0 for never
};

// The whole module state; dispatch thread only.
struct Discovery {
    Fd sock;                 // the current socket
    int port = 0;            // its port: the master's port makes this process the master
    unsigned generation = 0; // changes with every new socket
    Fd retired;              // a replaced socket that the pending receive still reads
    AsyncReqInfo recv_req{}; // the one receive request
    uint8_t recv_buf[kMaxPacketSize]{};
    sockaddr_in recv_addr{};      // sender of the received datagram
    bool recv_busy = false;       // recv_req is with a worker
    bool recv_delayed = false;    // the next receive waits for its retry delay
    unsigned recv_generation = 0; // generation of the socket recv_req reads
    int recv_error_cnt = 0;       // receive errors in a row
    int recv_last_error = 0;      // the last of them
    Interface ifcs[IP_IFC_MAX]{};
    int ifc_cnt = 0;
    std::vector<SlaveInfo> slaves;
    time_t last_master_packet_time = 0; // last packet from this host's master
    bool started = false;
    bool stopped = false;
    bool listener_added = false;
    bool in_datagram = false;            // a received datagram is being taken: its sends are limited
    Endpoint datagram_from{};            // its sender
    int replies_left = 0;                // packets it may still get
    int refresh_left = -1;               // packets the running refresh may still send; -1: none runs
    double others_budget = kOthersBurst; // packets to other addresses that may be sent now
    double others_budget_time = 0;       // monotonic seconds of its last refill
    unsigned long long limited_cnt = 0;  // packets not sent for the limits
    bool slaves_full_reported = false;   // the full slave list was logged at LOG_ALWAYS
    bool peers_full_reported = false;    // the same for the learned peers
};

constinit Discovery d;

// Test hooks, with their own copy of the interface list.
constinit DiscoveryUdpTestHooks hooks{};
ip_ifc_info hook_ifcs[IP_IFC_MAX];

time_t now() { return hooks.clock != nullptr ? hooks.clock() : time(nullptr); }
int master_port() { return hooks.port != 0 ? hooks.port : DISCOVERY_UDP_PORT; }
bool is_master() { return d.port == master_port(); }
uint64_t refresh_period() { return hooks.refresh_period_us != 0 ? hooks.refresh_period_us : kRefreshPeriodUs; }
bool discovery_log_on() { return log_file != nullptr && (log_mode & LOG_DISCOVERY) != 0; }

bool in_subnet(uint32_t addr, const ip_ifc_info& ifc) { return ((addr ^ ifc.addr) & ifc.mask) == 0; }
bool is_loopback_ifc(const ip_ifc_info& ifc) { return ifc.addr == htonl(INADDR_LOOPBACK); }
bool in_127_net(uint32_t addr) { return (ntohl(addr) >> 24) == 127; }

struct AddrText {
    char s[INET_ADDRSTRLEN];
};
AddrText addr_text(uint32_t addr) {
    AddrText t;
    struct in_addr a;
    a.s_addr = addr;
    if (inet_ntop(AF_INET, &a, t.s, sizeof(t.s)) == nullptr)
        strcpy(t.s, "?");
    return t;
}

bool parse_ipv4(const char* text, uint32_t* addr) {
    struct in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addr = a.s_addr;
    return true;
}

bool is_ip_transport(const char* name) {
    static const char* const kIpTransports[] = {"TCP", "SSL", "WS", "WSS"};
    if (name == nullptr)
        return false;
    for (const char* t : kIpTransports) {
        if (strcmp(name, t) == 0)
            return true;
    }
    return false;
}

// The address an IP peer is announced with; false for peers that are not IP
// peers (*is_ip false) and for IP peers without a usable "Host" (*is_ip true).
bool peer_ip_addr(const PeerServer* ps, bool* is_ip, uint32_t* addr) {
    *is_ip = is_ip_transport(peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, nullptr));
    if (!*is_ip)
        return false;
    return parse_ipv4(peer_server_getprop(ps, PEER_PROP_HOST, nullptr), addr);
}

// One datagram being built: the header, then zero-ended texts; what does not
// fit in the largest packet is cut.
class Packet {
public:
    explicit Packet(uint8_t type) { reset(type); }
    void reset(uint8_t type) {
        memcpy(buf_, kMagic, sizeof(kMagic));
        buf_[4] = type;
        buf_[5] = buf_[6] = buf_[7] = 0;
        size_ = kHeaderSize;
    }
    void add_text(std::initializer_list<const char*> pieces) {
        for (const char* p : pieces) {
            size_t n = std::min(strlen(p), kMaxPacketSize - size_);
            memcpy(buf_ + size_, p, n);
            size_ += n;
        }
        if (size_ < kMaxPacketSize)
            buf_[size_++] = 0;
    }
    uint8_t type() const { return buf_[4]; }
    const uint8_t* data() const { return buf_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == kHeaderSize; }

private:
    uint8_t buf_[kMaxPacketSize];
    size_t size_;
};

// Calls fn(text, length) for each zero-ended text of the payload, passing over
// empty ones when skip_empty; returns false when a text runs past the end.
template <class Fn> bool for_each_text(const uint8_t* buf, size_t size, bool skip_empty, Fn&& fn) {
    for (size_t pos = kHeaderSize; pos < size;) {
        const char* text = reinterpret_cast<const char*>(buf + pos);
        const void* end = memchr(text, 0, size - pos);
        if (end == nullptr)
            return false;
        size_t n = static_cast<size_t>(static_cast<const char*>(end) - text);
        pos += n + 1;
        if (n == 0 && skip_empty)
            continue;
        fn(text, n);
    }
    return true;
}

std::string describe(const Packet& p) {
    std::string s;
    bool first_only = false;
    switch (p.type()) {
    case kReqInfo:
        return "REQ_INFO";
    case kReqSlaves:
        return "REQ_SLAVES";
    case kAckInfo:
        s = "ACK_INFO";
        first_only = true;
        break;
    case kAckSlaves:
        s = "ACK_SLAVES";
        break;
    case kPeersRemoved:
        s = "PEERS_REMOVED";
        break;
    default:
        return "???";
    }
    bool done = false;
    for_each_text(p.data(), p.size(), true, [&](const char* text, size_t n) {
        if (done)
            return;
        s += ' ';
        s.append(text, n);
        done = first_only;
    });
    return s;
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Whether a packet caused by the datagram being taken may go to `dest`; it
// is counted when it may.
bool within_send_limits(const Endpoint& dest) {
    if (d.refresh_left >= 0 && !d.in_datagram) {
        if (d.refresh_left == 0)
            return false;
        d.refresh_left--;
        return true;
    }
    if (!d.in_datagram)
        return true;
    if (same_endpoint(dest, d.datagram_from)) {
        if (d.replies_left <= 0)
            return false;
        d.replies_left--;
        return true;
    }
    const double t = monotonic_seconds();
    d.others_budget = std::min(kOthersBurst, d.others_budget + (t - d.others_budget_time) * kOthersPerSecond);
    d.others_budget_time = t;
    if (d.others_budget < 1)
        return false;
    d.others_budget -= 1;
    return true;
}

void send_to(const Interface& ifc, const Endpoint& dest, const Packet& p) {
    if (!in_subnet(dest.addr, ifc.info))
        return;
    // Our own socket.
    if (dest.addr == ifc.info.addr && dest.port == d.port)
        return;
    AddrText to = addr_text(dest.addr);
    if (!within_send_limits(dest)) {
        d.limited_cnt++;
        return;
    }
    if (discovery_log_on())
        trace(LOG_DISCOVERY, "%s to %s:%d", describe(p).c_str(), to.s, dest.port);
    if (hooks.send != nullptr) {
        hooks.send(p.data(), p.size(), to.s, dest.port, hooks.send_arg);
        return;
    }
    if (!d.sock)
        return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dest.addr;
    sa.sin_port = htons(static_cast<uint16_t>(dest.port));
    // The dispatch thread must not wait for room in the send buffer.
    if (sendto(d.sock.get(), p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
        int error = errno;
        trace(LOG_ALWAYS, "Can't send UDP discovery packet to %s:%d %s", to.s, dest.port, errno_to_str(error));
    }
}

// One packet on one interface, to one address or (dest null) to everyone:
// the known slaves, then the masters of the interface's network.
void send_packet(const Interface& ifc, const Endpoint* dest, const Packet& p) {
    if (dest != nullptr) {
        send_to(ifc, *dest, p);
        return;
    }
    for (const SlaveInfo& s : d.slaves) send_to(ifc, s.addr, p);
    uint32_t bcast = in_127_net(ifc.info.addr) ? ifc.info.addr : (ifc.info.addr | ~ifc.info.mask);
    send_to(ifc, Endpoint{bcast, master_port()}, p);
}

void send_on_every_ifc(const Endpoint* dest, const Packet& p) {
    for (int i = 0; i < d.ifc_cnt; i++) send_packet(d.ifcs[i], dest, p);
}

void clear_pass() {
    for (int i = 0; i < d.ifc_cnt; i++) d.ifcs[i].sent = false;
}

bool within_req_window(const SlaveInfo& s, time_t t) {
    return s.last_req_slaves_time != 0 && t - s.last_req_slaves_time < kReqSlavesWindowSec;
}

SlaveInfo* find_slave(const Endpoint& e) {
    for (SlaveInfo& s : d.slaves) {
        if (same_endpoint(s.addr, e))
            return &s;
    }
    return nullptr;
}

// Time to live of a slave entry in milliseconds.
long long slave_ttl(time_t last_packet_time, time_t t) {
    return static_cast<long long>(last_packet_time - t) * 1000 + kSlaveLifeSec * 1000;
}

void format_slave_entry(char* buf, size_t size, long long ttl, const Endpoint& e) {
    snprintf(buf, size, "%lld:%d:%s", ttl, e.port, addr_text(e.addr).s);
}

void announce_peer(const PeerServer* ps, const Endpoint* dest) {
    if ((ps->flags & PS_FLAG_PRIVATE) != 0 || (ps->flags & PS_FLAG_DISCOVERABLE) == 0)
        return;
    // An ACK_INFO without an ID is malformed for every receiver.
    if (ps->id == nullptr)
        return;
    bool is_ip = false;
    uint32_t host = 0;
    if (!peer_ip_addr(ps, &is_ip, &host) && is_ip)
        return;
    bool local = (ps->flags & PS_FLAG_LOCAL) != 0;
    std::optional<Packet> packet;
    for (int i = 0; i < d.ifc_cnt; i++) {
        Interface& ifc = d.ifcs[i];
        bool lo = is_loopback_ifc(ifc.info);
        if (!local) {
            // Only a master relays what it learned, and only where the peer itself sits.
            if (!is_master() || !is_ip)
                return;
            if (!lo && ifc.info.addr != host)
                continue;
        }
        if (!lo && (!is_ip || !in_subnet(host, ifc.info)))
            continue;
        if (!packet) {
            packet.emplace(kAckInfo);
            packet->add_text({"ID=", ps->id});
            for (unsigned j = 0; j < ps->ind; j++) packet->add_text({ps->list[j].name, "=", ps->list[j].value});
        }
        send_packet(ifc, dest, *packet);
        ifc.sent = true;
    }
}

int announce_cb(PeerServer* ps, void* args) {
    announce_peer(ps, static_cast<const Endpoint*>(args));
    return 0;
}

// This process's own peers go first: when the limits cut an answer short, it
// still names the servers of this process.
int announce_local_cb(PeerServer* ps, void* args) {
    if ((ps->flags & PS_FLAG_LOCAL) != 0)
        announce_peer(ps, static_cast<const Endpoint*>(args));
    return 0;
}

int announce_remote_cb(PeerServer* ps, void* args) {
    if ((ps->flags & PS_FLAG_LOCAL) == 0)
        announce_peer(ps, static_cast<const Endpoint*>(args));
    return 0;
}

void announce_all(const Endpoint* dest) {
    peer_server_iter(announce_local_cb, const_cast<Endpoint*>(dest));
    peer_server_iter(announce_remote_cb, const_cast<Endpoint*>(dest));
}

void send_slaves_list(const Endpoint& dest) {
    time_t t = now();
    auto packet = std::make_unique<Packet>(kAckSlaves);
    for (int i = 0; i < d.ifc_cnt; i++) {
        Interface& ifc = d.ifcs[i];
        if (!in_subnet(dest.addr, ifc.info))
            continue;
        packet->reset(kAckSlaves);
        for (const SlaveInfo& s : d.slaves) {
            long long ttl = slave_ttl(s.last_packet_time, t);
            if (ttl <= 0 || same_endpoint(s.addr, dest))
                continue;
            if (!is_loopback_ifc(ifc.info) && !in_subnet(s.addr.addr, ifc.info))
                continue;
            char entry[64];
            format_slave_entry(entry, sizeof(entry), ttl, s.addr);
            if (!packet->empty() && packet->size() + strlen(entry) + 1 > kMaxSlavesPacketSize) {
                send_packet(ifc, &dest, *packet);
                packet->reset(kAckSlaves);
            }
            packet->add_text({entry});
        }
        send_packet(ifc, &dest, *packet);
        ifc.sent = true;
    }
}

// Everything this process has to say, to one address or (dest null) to everyone.
void send_all(const Endpoint* dest) {
    clear_pass();
    announce_all(dest);
    if (dest != nullptr) {
        const SlaveInfo* s = find_slave(*dest);
        if (s != nullptr && within_req_window(*s, now()))
            send_slaves_list(*dest);
    }
    Packet sign_of_life(kAckSlaves);
    for (int i = 0; i < d.ifc_cnt; i++) {
        if (!d.ifcs[i].sent)
            send_packet(d.ifcs[i], dest, sign_of_life);
    }
}

// The slaves that follow the slave list learn of a new one.
void announce_new_slave(const SlaveInfo& slave) {
    time_t t = now();
    long long ttl = slave_ttl(slave.last_packet_time, t);
    // A time to live that is used up cannot be written as one.
    if (ttl <= 0)
        return;
    char entry[64];
    format_slave_entry(entry, sizeof(entry), ttl, slave.addr);
    Packet p(kAckSlaves);
    p.add_text({entry});
    for (int i = 0; i < d.ifc_cnt; i++) {
        if (!in_subnet(slave.addr.addr, d.ifcs[i].info))
            continue;
        for (const SlaveInfo& s : d.slaves) {
            if (within_req_window(s, t))
                send_packet(d.ifcs[i], &s.addr, p);
        }
    }
}

void add_slave(const Endpoint& e, time_t t) {
    if (SlaveInfo* s = find_slave(e)) {
        if (t > s->last_packet_time)
            s->last_packet_time = t;
        return;
    }
    if (d.slaves.size() >= static_cast<size_t>(DISCOVERY_MAX_SLAVES)) {
        trace(d.slaves_full_reported ? LOG_DISCOVERY : LOG_ALWAYS,
              "Discovery: slave list is full (%d slaves), dropped slave %s:%d", DISCOVERY_MAX_SLAVES,
              addr_text(e.addr).s, e.port);
        d.slaves_full_reported = true;
        return;
    }
    if (d.slaves.capacity() == 0)
        d.slaves.reserve(kFirstSlaveCapacity);
    d.slaves.push_back(SlaveInfo{e, t, 0});
    // A copy: the list does not change below, but a copy cannot dangle.
    SlaveInfo slave = d.slaves.back();
    Packet req(kReqInfo);
    send_on_every_ifc(&slave.addr, req);
    send_all(&slave.addr);
    announce_new_slave(slave);
}

void build_ifc_list() {
    ip_ifc_info list[IP_IFC_MAX];
    int cnt = 0;
    if (hooks.ifc_list != nullptr) {
        cnt = std::min(hooks.ifc_cnt, IP_IFC_MAX);
        std::copy(hook_ifcs, hook_ifcs + cnt, list);
    } else if (d.sock) {
        cnt = build_ifclist(d.sock.get(), IP_IFC_MAX, list);
    }
    // An interface that is listed again keeps its REQ_SLAVES time.
    Interface next[IP_IFC_MAX]{};
    for (int i = 0; i < cnt; i++) {
        next[i].info = list[i];
        for (int j = 0; j < d.ifc_cnt; j++) {
            if (d.ifcs[j].info.addr == list[i].addr && d.ifcs[j].info.mask == list[i].mask) {
                next[i].last_req_slaves_time = d.ifcs[j].last_req_slaves_time;
                next[i].sent = d.ifcs[j].sent;
            }
        }
    }
    std::copy(next, next + IP_IFC_MAX, d.ifcs);
    d.ifc_cnt = cnt;
}

// The learned peers: how many, and the one whose announcement is oldest
// (of equal ones the first listed, as the registry lists the newest first).
struct OldestRemotePeer {
    PeerServer* ps = nullptr;
    int count = 0;
};

int find_oldest_remote_peer(PeerServer* ps, void* args) {
    auto* o = static_cast<OldestRemotePeer*>(args);
    if ((ps->flags & PS_FLAG_LOCAL) != 0)
        return 0;
    o->count++;
    if (o->ps == nullptr || ps->expiration_time <= o->ps->expiration_time)
        o->ps = ps;
    return 0;
}

void take_peers_removed(const uint8_t* buf, size_t size) {
    for_each_text(buf, size, true, [](const char* id, size_t) {
        const PeerServer* ps = peer_server_find(id);
        if (ps != nullptr && (ps->flags & PS_FLAG_LOCAL) == 0)
            peer_server_remove(id);
    });
}

bool host_in_our_subnets(const PeerServer* ps) {
    bool is_ip = false;
    uint32_t host = 0;
    if (!peer_ip_addr(ps, &is_ip, &host))
        return false;
    for (int i = 0; i < d.ifc_cnt; i++) {
        if (in_subnet(host, d.ifcs[i].info))
            return true;
    }
    return false;
}

void take_ack_info(const uint8_t* buf, size_t size, const Endpoint& from) {
    AddrText sender = addr_text(from.addr);
    PeerServerPtr ps(peer_server_alloc());
    bool well_formed = true;
    bool complete = for_each_text(buf, size, false, [&](const char* text, size_t n) {
        const char* eq = static_cast<const char*>(memchr(text, '=', n));
        if (eq == nullptr) {
            well_formed = false;
            return;
        }
        size_t name_len = static_cast<size_t>(eq - text);
        peer_server_addprop(ps.get(), loc_strndup(text, name_len), loc_strndup(eq + 1, n - name_len - 1));
    });
    if (!complete || !well_formed || ps->id == nullptr || ps->id[0] == 0 || !host_in_our_subnets(ps.get())) {
        trace(LOG_DISCOVERY, "Received malformed ACK_INFO from %s:%d", sender.s, from.port);
        return;
    }
    if (peer_server_find(ps->id) == nullptr) {
        OldestRemotePeer oldest;
        peer_server_iter(find_oldest_remote_peer, &oldest);
        if (oldest.count >= DISCOVERY_MAX_REMOTE_PEERS) {
            // The peer announced longest ago makes room: a real peer announces
            // itself again at every refresh, so a flood of made-up peers
            // cannot keep it out for longer than the flood lasts.
            std::string victim = oldest.ps->id != nullptr ? oldest.ps->id : "";
            trace(d.peers_full_reported ? LOG_DISCOVERY : LOG_ALWAYS,
                  "Discovery: too many peers (%d), %s replaced by ACK_INFO from %s:%d, ID=%s",
                  DISCOVERY_MAX_REMOTE_PEERS, victim.c_str(), sender.s, from.port, ps->id);
            d.peers_full_reported = true;
            peer_server_remove(victim.c_str());
        } else {
            d.peers_full_reported = false;
        }
    }
    ps->flags = PS_FLAG_DISCOVERABLE;
    trace(LOG_DISCOVERY, "ACK_INFO from %s:%d, ID=%s", sender.s, from.port, ps->id);
    peer_server_add(ps.release(), kRemotePeerStaleSec);
}

// Digits only, at least one, no overflow.
bool parse_decimal(const char* s, size_t n, uint64_t* value) {
    if (n == 0)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// An ACK_SLAVES entry "time:port:address"; false when it is not one.
bool parse_slave_entry(const char* text, size_t n, uint64_t* time_value, Endpoint* e) {
    const char* c1 = static_cast<const char*>(memchr(text, ':', n));
    if (c1 == nullptr)
        return false;
    const char* port_text = c1 + 1;
    const char* c2 = static_cast<const char*>(memchr(port_text, ':', n - static_cast<size_t>(port_text - text)));
    if (c2 == nullptr)
        return false;
    uint64_t port = 0;
    if (!parse_decimal(text, static_cast<size_t>(c1 - text), time_value))
        return false;
    if (!parse_decimal(port_text, static_cast<size_t>(c2 - port_text), &port))
        return false;
    if (port == 0 || port > 65535)
        return false;
    // The text is zero-ended inside the datagram, so the address is a C string.
    if (!parse_ipv4(c2 + 1, &e->addr))
        return false;
    e->port = static_cast<int>(port);
    return true;
}

// The entry's time in seconds since the epoch.
time_t slave_entry_time(uint64_t value, time_t t, const Endpoint& from) {
    int64_t s;
    if (value >= kAbsoluteTimeMin) {
        bool in_seconds = static_cast<int64_t>(value) >= 0 && static_cast<int64_t>(value) < t + kSecondsSpan;
        s = in_seconds ? static_cast<int64_t>(value) : static_cast<int64_t>(value / 1000);
    } else {
        s = t + static_cast<int64_t>(value / 1000) - kSlaveLifeSec;
    }
    if (s < t - kSlaveTimeTolerance || s > t + kSlaveTimeTolerance) {
        trace(LOG_DISCOVERY, "Discovery: invalid slave info timestamp %ld from %s:%d", static_cast<long>(s),
              addr_text(from.addr).s, from.port);
        s = t - kInvalidSlaveTimeAge;
    }
    return static_cast<time_t>(s);
}

void take_ack_slaves(const uint8_t* buf, size_t size, const Endpoint& from) {
    AddrText sender = addr_text(from.addr);
    time_t t = now();
    for_each_text(buf, size, true, [&](const char* text, size_t n) {
        uint64_t value = 0;
        Endpoint e{};
        if (!parse_slave_entry(text, n, &value, &e) || e.port == master_port()) {
            trace(LOG_DISCOVERY, "Received malformed ACK_SLAVES entry from %s:%d", sender.s, from.port);
            return;
        }
        time_t st = slave_entry_time(value, t, from);
        trace(LOG_DISCOVERY, "ACK_SLAVES %ld:%d:%s from %s", static_cast<long>(st), e.port, addr_text(e.addr).s,
              sender.s);
        add_slave(e, st);
    });
}

// Asks the sender for its slaves now and then, and notes that this host's
// master is alive.
void request_slaves_from(const Endpoint& from) {
    time_t t = now();
    Packet req(kReqSlaves);
    for (int i = 0; i < d.ifc_cnt; i++) {
        Interface& ifc = d.ifcs[i];
        if (!in_subnet(from.addr, ifc.info))
            continue;
        bool from_master = from.port == master_port();
        bool own_master = from_master && from.addr == ifc.info.addr;
        time_t wait = own_master ? kReqSlavesOwnMasterSec : from_master ? kReqSlavesOtherMasterSec : kReqSlavesSlaveSec;
        if (t - ifc.last_req_slaves_time >= wait) {
            send_packet(ifc, &from, req);
            ifc.last_req_slaves_time = t;
        }
        if (own_master)
            d.last_master_packet_time = t;
    }
}

bool is_own_socket(const Endpoint& e) {
    if (e.port != d.port)
        return false;
    for (int i = 0; i < d.ifc_cnt; i++) {
        if (d.ifcs[i].info.addr == e.addr)
            return true;
    }
    return false;
}

void take_datagram_body(const uint8_t* buf, size_t size, const Endpoint& from);

// The limits hold while one datagram is taken, also when taking it raises.
struct DatagramScope {
    explicit DatagramScope(const Endpoint& from) {
        d.in_datagram = true;
        d.datagram_from = from;
        d.replies_left = kRepliesPerDatagram;
    }
    ~DatagramScope() { d.in_datagram = false; }
    DatagramScope(const DatagramScope&) = delete;
    DatagramScope& operator=(const DatagramScope&) = delete;
};

void take_datagram(const uint8_t* buf, size_t size, const Endpoint& from) {
    if (size < kHeaderSize || memcmp(buf, kMagic, sizeof(kMagic)) != 0)
        return;
    if (is_own_socket(from))
        return;
    const unsigned long long limited = d.limited_cnt;
    {
        DatagramScope scope(from);
        take_datagram_body(buf, size, from);
    }
    if (d.limited_cnt != limited)
        trace(LOG_DISCOVERY, "%llu packets for the datagram from %s:%d not sent: over the limits",
              d.limited_cnt - limited, addr_text(from.addr).s, from.port);
}

void take_datagram_body(const uint8_t* buf, size_t size, const Endpoint& from) {
    uint8_t type = buf[4];
    if (type == kPeersRemoved) {
        take_peers_removed(buf, size);
        return;
    }
    if (from.port != master_port())
        add_slave(from, now());
    AddrText sender = addr_text(from.addr);
    switch (type) {
    case kReqInfo:
        trace(LOG_DISCOVERY, "REQ_INFO from %s:%d", sender.s, from.port);
        send_all(&from);
        break;
    case kAckInfo:
        take_ack_info(buf, size, from);
        break;
    case kReqSlaves:
        trace(LOG_DISCOVERY, "REQ_SLAVES from %s:%d", sender.s, from.port);
        if (SlaveInfo* s = find_slave(from))
            s->last_req_slaves_time = now();
        send_slaves_list(from);
        break;
    case kAckSlaves:
        take_ack_slaves(buf, size, from);
        break;
    default:
        break;
    }
    request_slaves_from(from);
}

// Runs a step that may raise on the event loop, which no exception may reach.
template <class Fn> void run_guarded(const char* what, Fn&& fn) {
    int error = trap_run(std::forward<Fn>(fn));
    if (error != 0)
        trace(LOG_ALWAYS, "Exception in UDP discovery %s: %d %s", what, error, errno_to_str(error));
}

void start_receive();

void receive_done(void*) {
    d.recv_busy = false;
    bool current = d.recv_generation == d.generation;
    // The replaced socket has served its last receive.
    if (!current)
        d.retired.reset();
    if (d.stopped) {
        d.sock.reset();
        return;
    }
    int error = d.recv_req.error;
    if (error != 0) {
        if (current) {
            d.recv_error_cnt++;
            d.recv_last_error = error;
            trace(LOG_ALWAYS, "UDP socket receive failed: %s", errno_to_str(error));
        } else {
            d.recv_error_cnt = 0;
        }
    } else {
        d.recv_error_cnt = 0;
        size_t size = static_cast<size_t>(d.recv_req.u.sio.rval);
        if (d.recv_addr.sin_family == AF_INET) {
            Endpoint from{d.recv_addr.sin_addr.s_addr, ntohs(d.recv_addr.sin_port)};
            run_guarded("receive", [&] { take_datagram(d.recv_buf, size, from); });
        }
    }
    start_receive();
}

void post_receive() {
    d.recv_req = AsyncReqInfo{};
    d.recv_req.done = receive_done;
    d.recv_req.type = AsyncReqRecvFrom;
    d.recv_req.u.sio.sock = d.sock.get();
    d.recv_req.u.sio.bufp = d.recv_buf;
    d.recv_req.u.sio.bufsz = sizeof(d.recv_buf);
    d.recv_req.u.sio.addr = reinterpret_cast<sockaddr*>(&d.recv_addr);
    d.recv_req.u.sio.addrlen = sizeof(d.recv_addr);
    d.recv_addr = sockaddr_in{};
    d.recv_generation = d.generation;
    d.recv_busy = true;
    async_req_post(&d.recv_req);
}

void delayed_receive(void*) {
    d.recv_delayed = false;
    if (d.stopped) {
        d.sock.reset();
        return;
    }
    // The socket may have been replaced meanwhile: the request goes to the current one.
    if (d.sock)
        post_receive();
}

void start_receive() {
    if (d.recv_busy || d.recv_delayed || d.stopped || !d.sock)
        return;
    if (d.recv_error_cnt > kMaxRecvErrors) {
        trace(LOG_ALWAYS, "delayed_server_recv error occured: %d", d.recv_last_error);
        d.recv_delayed = true;
        post_event_with_delay(delayed_receive, nullptr, kRecvRetryDelayUs);
        return;
    }
    post_receive();
}

// The old socket goes now, unless the pending receive still reads it: then it
// is shut down, which ends that receive at once, and closed when it returns.
void retire_socket() {
    if (!d.sock)
        return;
    if (d.recv_busy && d.recv_generation == d.generation) {
        shutdown(d.sock.get(), SHUT_RDWR);
        d.retired = std::move(d.sock);
        return;
    }
    d.sock.reset();
}

// A socket on the master's port, else on a free port. 0 on success; else the
// error code, with *reason naming the step (null for a resolver error).
int open_socket(Fd* out, int* out_port, const char** reason) {
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", master_port());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(nullptr, port_text, &hints, &res);
    if (gai != 0) {
        trace(LOG_ALWAYS, "getaddrinfo error: %s", gai_strerror(gai));
        *reason = nullptr;
        return set_gai_errno(gai);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
    if (res == nullptr || res->ai_addrlen > sizeof(sockaddr_in)) {
        *reason = "create";
        return ENOENT;
    }
    Fd sock(socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
    if (!sock) {
        *reason = "create";
        return errno;
    }
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        *reason = "setsockopt(SO_BROADCAST)";
        return errno;
    }
    sockaddr_in addr{};
    memcpy(&addr, res->ai_addr, res->ai_addrlen);
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        int error = errno;
        trace(LOG_DISCOVERY, "Cannot bind to default UDP port %d: %s", master_port(), errno_to_str(error));
        addr.sin_port = 0;
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
            *reason = "bind";
            return errno;
        }
    }
    socklen_t len = sizeof(addr);
    if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        *reason = "getsockname";
        return errno;
    }
    *out_port = ntohs(addr.sin_port);
    *out = std::move(sock);
    return 0;
}

// Makes the discovery socket anew; 0 also when the old one stays in use.
int create_server_socket() {
    Fd sock;
    int port = 0;
    const char* reason = nullptr;
    int error = open_socket(&sock, &port, &reason);
    if (error != 0) {
        if (d.sock && d.recv_error_cnt <= kMaxRecvErrors)
            return 0;
        if (reason == nullptr)
            return error;
        trace(LOG_ALWAYS, "Discovery service socket %s error: %s", reason, errno_to_str(error));
        return set_fmt_errno(error, "Socket %s error", reason);
    }
    retire_socket();
    d.sock = std::move(sock);
    d.port = port;
    d.generation++;
    trace(LOG_DISCOVERY, "UDP discovery server created at port %d", port);
    start_receive();
    return 0;
}

// The refresh pass is bounded while it runs, also when it raises.
struct RefreshScope {
    RefreshScope() { d.refresh_left = kRefreshPacketsMax; }
    ~RefreshScope() { d.refresh_left = -1; }
    RefreshScope(const RefreshScope&) = delete;
    RefreshScope& operator=(const RefreshScope&) = delete;
};

void refresh() {
    RefreshScope scope;
    const unsigned long long limited = d.limited_cnt;
    time_t t = now();
    std::erase_if(d.slaves, [t](const SlaveInfo& s) { return t - s.last_packet_time > kSlaveLifeSec; });
    if (d.slaves.size() < static_cast<size_t>(DISCOVERY_MAX_SLAVES))
        d.slaves_full_reported = false;
    if (!is_master() && t - d.last_master_packet_time >= kMasterSilenceSec)
        create_server_socket();
    build_ifc_list();
    if (!is_master()) {
        for (int i = 0; i < d.ifc_cnt; i++) add_slave(Endpoint{d.ifcs[i].info.addr, d.port}, t);
    }
    send_all(nullptr);
    if (d.limited_cnt != limited)
        trace(LOG_DISCOVERY, "%llu packets of the refresh not sent: over its limit", d.limited_cnt - limited);
}

void refresh_event(void*) {
    if (d.stopped)
        return;
    run_guarded("refresh", [] { refresh(); });
    post_event_with_delay(refresh_event, nullptr, refresh_period());
}

void peer_listener(PeerServer* ps, PeerServerEvent type, void*) {
    trace(LOG_DISCOVERY, "Peer changed: ps=%#lx, type=%d", reinterpret_cast<unsigned long>(ps), static_cast<int>(type));
    if (!d.started || d.stopped)
        return;
    if (type != PS_EVENT_ADDED && type != PS_EVENT_CHANGED)
        return;
    if ((ps->flags & PS_FLAG_LOCAL) != 0)
        build_ifc_list();
    announce_peer(ps, nullptr);
}

// Collects the IDs of the local peers that were announced on one interface.
struct RemovedIds {
    const Interface* ifc;
    Packet* packet;
};

int add_removed_id(PeerServer* ps, void* args) {
    auto* r = static_cast<RemovedIds*>(args);
    if ((ps->flags & PS_FLAG_LOCAL) == 0 || (ps->flags & PS_FLAG_DISCOVERABLE) == 0)
        return 0;
    if ((ps->flags & PS_FLAG_PRIVATE) != 0 || ps->id == nullptr)
        return 0;
    bool is_ip = false;
    uint32_t host = 0;
    bool has_addr = peer_ip_addr(ps, &is_ip, &host);
    if (is_ip && !has_addr)
        return 0;
    if (!is_loopback_ifc(r->ifc->info) && (!is_ip || !in_subnet(host, r->ifc->info)))
        return 0;
    r->packet->add_text({ps->id});
    return 0;
}

} // namespace

int discovery_start_udp() {
    if (d.stopped)
        return errno = ERR_ALREADY_STOPPED;
    if (d.started)
        return errno = ERR_ALREADY_RUNNING;
    int error = create_server_socket();
    if (error != 0)
        return errno = error;
    d.started = true;
    if (!d.listener_added) {
        d.listener_added = true;
        peer_server_add_listener(peer_listener, nullptr);
    }
    post_event_with_delay(refresh_event, nullptr, refresh_period());
    build_ifc_list();
    Packet req(kReqInfo);
    send_on_every_ifc(nullptr, req);
    clear_pass();
    peer_server_iter(announce_cb, nullptr);
    return 0;
}

int discovery_stop_udp() {
    if (d.stopped)
        return 0;
    if (d.started) {
        auto packet = std::make_unique<Packet>(kPeersRemoved);
        for (int i = 0; i < d.ifc_cnt; i++) {
            packet->reset(kPeersRemoved);
            RemovedIds r{&d.ifcs[i], packet.get()};
            peer_server_iter(add_removed_id, &r);
            send_packet(d.ifcs[i], nullptr, *packet);
        }
    }
    d.stopped = true;
    d.slaves.clear();
    if (d.recv_busy && d.recv_generation == d.generation) {
        // The receive comes back at once and closes the socket.
        shutdown(d.sock.get(), SHUT_RDWR);
    } else if (!d.recv_delayed) {
        d.sock.reset();
    }
    return 0;
}

void discovery_udp_set_test_hooks(const DiscoveryUdpTestHooks* h) {
    hooks = h != nullptr ? *h : DiscoveryUdpTestHooks{};
    if (hooks.ifc_list != nullptr) {
        hooks.ifc_cnt = std::clamp(hooks.ifc_cnt, 0, IP_IFC_MAX);
        std::copy(hooks.ifc_list, hooks.ifc_list + hooks.ifc_cnt, hook_ifcs);
        hooks.ifc_list = hook_ifcs;
    }
}

int discovery_udp_test_slaves(DiscoveryUdpSlave* list, int max) {
    int cnt = static_cast<int>(d.slaves.size());
    for (int i = 0; i < cnt && i < max; i++) {
        const SlaveInfo& s = d.slaves[static_cast<size_t>(i)];
        snprintf(list[i].addr, sizeof(list[i].addr), "%s", addr_text(s.addr.addr).s);
        list[i].port = s.addr.port;
        list[i].last_packet_time = s.last_packet_time;
        list[i].last_req_slaves_time = s.last_req_slaves_time;
    }
    return cnt;
}

int discovery_udp_test_port() { return d.sock ? d.port : 0; }

void discovery_udp_test_receive(const void* buf, size_t size, const char* addr, int port) {
    if (!d.started || d.stopped)
        return;
    Endpoint from{};
    if (!parse_ipv4(addr, &from.addr))
        return;
    from.port = port;
    take_datagram(static_cast<const uint8_t*>(buf), std::min(size, kMaxPacketSize), from);
}

void discovery_udp_test_refresh() {
    if (!d.started || d.stopped)
        return;
    refresh();
}
