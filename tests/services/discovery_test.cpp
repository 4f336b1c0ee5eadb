// UDP discovery: the packets it sends (exact bytes, destinations per
// interface), what it takes from received datagrams and what it ignores, the
// slave bookkeeping, the refresh, the stop, and a real socket on loopback that
// keeps serving while random datagrams arrive; last, two real agents on one
// host that find each other.
//
// Every case runs in a process of its own (discovery starts once per process).
// In-process cases give discovery its interface list, so nothing is ever sent
// beyond loopback, and most take every outgoing packet in memory. The agents
// run in a network namespace of their own that has only loopback.
#include "services/discovery_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/ip_ifc.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"

namespace {

using namespace std::string_literals;

// Starting point of the fake clock, in Unix seconds; the time expectations are written as offsets
// from it. It has to stay far above 3,600,000, because smaller numbers in a slave entry are read
// as a time to live and not as an absolute time.
constexpr time_t kT0 = 1'700'000'000;
// The type numbers are the fifth byte of a packet, right after the four magic bytes. They are
// spelled out here and not taken from the service's header, so a changed number on the wire makes
// the tests fail.
constexpr uint8_t kReqInfo = 1;
constexpr uint8_t kAckInfo = 2;
constexpr uint8_t kReqSlaves = 3;
constexpr uint8_t kAckSlaves = 4;
constexpr uint8_t kPeersRemoved = 5;
// Has no meaning in the protocol as tested here. A datagram of this type makes its sender known as
// a slave without asking for anything, which is how many cases add a slave quietly.
constexpr uint8_t kUnknownType = 7;

// Moves only when a test assigns it. The same clock is given to discovery and to the peer
// registry, so slave times and peer expiry shift together.
time_t fake_now = kT0;
time_t fake_clock() { return fake_now; }

// ---- packets -------------------------------------------------------------

std::string packet(uint8_t type, const std::vector<std::string>& texts = {}) {
    // Header of 8 bytes: magic, type and three zero bytes. The s suffix matters, since a plain
    // literal would end at its first zero. With one text "ID=x" the result is 8 + 4 + 1 = 13
    // bytes.
    std::string s = "VYR2"s + static_cast<char>(type) + "\0\0\0"s;
    for (const std::string& t : texts) {
        // Each text gets its ending zero, the last one included; cases that need an unended tail
        // write their bytes by hand.
        s += t;
        s += '\0';
    }
    return s;
}

// The zero-ended texts of a packet's payload (an unended tail is kept too).
std::vector<std::string> texts_of(const std::string& p) {
    std::vector<std::string> out;
    // The payload starts after the 8 header bytes, so a packet of 8 bytes or fewer gives an empty
    // list.
    size_t pos = 8;
    while (pos < p.size()) {
        // Two zeros in a row give an empty text. Without a further zero the rest is taken up to
        // the end, and pos then lies beyond the size and ends the loop. So "a\0b" and "a\0b\0"
        // give the same list, and a test that cares about the last zero has to look at the bytes.
        size_t end = p.find('\0', pos);
        if (end == std::string::npos)
            end = p.size();
        out.push_back(p.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// ---- outgoing packets taken in memory ------------------------------------

struct Sent {
    std::string bytes;
    std::string to; // "address:port"
    // Packets too short to hold a type count as type 0. The cast keeps byte values above 127 from
    // turning negative.
    uint8_t type() const { return bytes.size() > 4 ? static_cast<uint8_t>(bytes[4]) : 0; }
};

// Filled by capture_send in sending order. Tests clear it just before the step they look at, so
// that packets of the setup do not count.
std::vector<Sent> sent;

void capture_send(const void* buf, size_t size, const char* addr, int port, void*) {
    // The bytes are copied with their size, as the buffer belongs to the caller and the packets
    // contain zeros.
    sent.push_back(
        Sent{std::string(static_cast<const char*>(buf), size), std::string(addr) + ":" + std::to_string(port)});
}

// Keeps the sending order, so index 0 is the first packet of that type.
std::vector<Sent> sent_of_type(uint8_t type) {
    std::vector<Sent> out;
    for (const Sent& s : sent) {
        if (s.type() == type)
            out.push_back(s);
    }
    return out;
}

// Order and repeats are kept, so comparing with an expected list also catches a packet sent twice
// or in the wrong order.
std::vector<std::string> destinations(const std::vector<Sent>& list) {
    std::vector<std::string> out;
    for (const Sent& s : list) out.push_back(s.to);
    return out;
}

// "TYPE->address:port" for each packet, for comparing whole sequences.
std::vector<std::string> summary() {
    // Indexed by the type number; slot 0 is a filler because the types start at 1. The check for
    // at most 5 comes before the lookup, so other types give "?" and do not read past the table.
    static const char* const names[] = {"?", "REQ_INFO", "ACK_INFO", "REQ_SLAVES", "ACK_SLAVES", "PEERS_REMOVED"};
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(std::string(s.type() <= 5 ? names[s.type()] : "?") + "->" + s.to);
    return out;
}

// ---- interfaces, peers, slaves -------------------------------------------

ip_ifc_info ifc(const char* addr, const char* mask) {
    // Value-initialised, so fields other than address and mask are zero. inet_pton stores both in
    // network byte order.
    ip_ifc_info i{};
    inet_pton(AF_INET, addr, &i.addr);
    inet_pton(AF_INET, mask, &i.mask);
    return i;
}

const ip_ifc_info kLo = ifc("127.0.0.1", "255.0.0.0");
const ip_ifc_info kNetA = ifc("10.1.0.1", "255.255.0.0");
const ip_ifc_info kNetB = ifc("192.168.0.1", "255.255.255.0");

using Props = std::vector<std::pair<std::string, std::string>>;

// Builds a peer but does not list it; add_peer does that. The ID is added first, and the
// announcement tests rely on it being the first text of an ACK_INFO, followed by the properties in
// the order given.
PeerServer* make_peer(const std::string& id, const Props& props, unsigned flags) {
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup("ID"), loc_strdup(id.c_str()));
    for (const auto& [n, v] : props) peer_server_addprop(ps, loc_strdup(n.c_str()), loc_strdup(v.c_str()));
    ps->flags = flags;
    return ps;
}

// Listing a peer is what triggers an announcement once discovery runs, so tests clear the captured
// packets before this call and look at them right after it. Adding the same ID again updates the
// listed peer.
void add_peer(const std::string& id, const Props& props, unsigned flags, unsigned stale = 120) {
    peer_server_add(make_peer(id, props, flags), stale);
}

// TransportName and Host are the properties that decide where a peer is announced, so those two
// can be chosen while the port stays fixed.
Props tcp_props(const std::string& host, const char* transport = "TCP") {
    return {{"TransportName", transport}, {"Host", host}, {"Port", "1534"}};
}

// The two sets differ only in PS_FLAG_LOCAL: a peer of this process has it, a peer learned from a
// datagram does not.
constexpr unsigned kLocal = PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE;
constexpr unsigned kRemote = PS_FLAG_DISCOVERABLE;

// Counts peers without the local flag; args points to the int that remote_peer_count keeps on its
// stack. The return value of 0 is the same for each peer, so that the walk is not ended early.
int count_remote_cb(PeerServer* ps, void* args) {
    if ((ps->flags & PS_FLAG_LOCAL) == 0)
        ++*static_cast<int*>(args);
    return 0;
}
int remote_peer_count() {
    int n = 0;
    peer_server_iter(count_remote_cb, &n);
    return n;
}

// Takes a copy of the slave list as it is now. The size is limited to 1024 in case the call
// reports more slaves than the buffer holds. If DISCOVERY_MAX_SLAVES ever exceeds 1024, this
// buffer has to grow with it, because TheSlaveListIsCapped compares the size with that bound.
std::vector<DiscoveryUdpSlave> slaves() {
    std::vector<DiscoveryUdpSlave> list(1024);
    int n = discovery_udp_test_slaves(list.data(), static_cast<int>(list.size()));
    list.resize(static_cast<size_t>(std::min(n, 1024)));
    return list;
}

// A slave is identified by address and port together, as several processes share one address.
std::optional<DiscoveryUdpSlave> find_slave(const std::string& addr, int port) {
    for (const DiscoveryUdpSlave& s : slaves()) {
        if (addr == s.addr && s.port == port)
            return s;
    }
    return std::nullopt;
}

// Hands the bytes to discovery as if they had come from the given sender, with no socket between.
// The effects can be checked as soon as it returns, and the sender may be an address that this
// host does not have.
void receive(const std::string& bytes, const char* addr, int port) {
    discovery_udp_test_receive(bytes.data(), bytes.size(), addr, port);
}

// ---- real sockets on loopback --------------------------------------------

class UdpSocket {
public:
    // Bound to 127.0.0.1:port (0: a free port); port() is -1 when binding failed.
    explicit UdpSocket(int port = 0) {
        // No address reuse is asked for, so binding a port that is held fails. The tests build on
        // this in both directions: a held port forces discovery into the slave role, and a
        // successful bind shows that a port was given back.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // On failure port_ stays -1, and the destructor still closes the descriptor if there is
        // one.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
            return;
        socklen_t len = sizeof(a);
        // With port 0 the system picks the port during bind, so it has to be read back.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int port() const { return port_; }
    // UDP gives no notice of a lost datagram: one that meets a full receive buffer just
    // disappears. Callers that must get through repeat their request, as the probes further down
    // do.
    void send_to(int port, const std::string& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The next datagram and its sender's port; none when nothing came within
    // `wait_ms` (a bound against hanging, not a timing requirement).
    std::optional<std::pair<std::string, int>> recv(int wait_ms = 10000) const {
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500,000 us. Do
        // not pass 0, which the socket option takes as waiting without a limit.
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Larger than the biggest UDP payload, so a datagram is never cut on reading.
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only a negative result means that nothing came; 0 is an empty datagram and is returned
        // as such.
        if (n < 0)
            return std::nullopt;
        return std::make_pair(std::string(buf, static_cast<size_t>(n)), static_cast<int>(ntohs(from.sin_port)));
    }
    // Takes every datagram already queued; returns how many there were.
    size_t drain() const {
        // MSG_DONTWAIT makes the read fail once the queue is empty, which ends the loop. The
        // global recv has to be named with ::, since the member of the same name hides it.
        size_t n = 0;
        char buf[65536];
        while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) n++;
        return n;
    }
    // Datagrams until one of `type` arrives; none when the stream dries up.
    std::optional<std::string> recv_type(uint8_t type) const {
        // Datagrams of other types are read and dropped, so they cannot be looked at later. The
        // time limit applies to each datagram anew, not to the whole search.
        while (auto d = recv()) {
            if (d->first.size() > 4 && static_cast<uint8_t>(d->first[4]) == type)
                return d->first;
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    int port_ = -1;
};

int free_udp_port() {
    // The socket closes on return, which leaves the number free for the test to bind. The result
    // is -1 when binding failed, and SetUp checks for that.
    UdpSocket s;
    return s.port();
}

// Runs the event loop on this thread while `body` runs on a helper thread;
// the loop stops when the body returns.
void run_with_loop(const std::function<void()>& body) {
    // A failing ASSERT inside the body only returns from the body. The cancelling event is still
    // posted after it, so a failed test does not leave the loop running.
    std::thread t([&] {
        body();
        post_event([](void*) { cancel_event_loop(); }, nullptr);
    });
    run_event_loop();
    // The join comes after the loop, because the body may still be waiting for events that only
    // the loop can run.
    t.join();
}

// From the helper thread: runs `fn` on the dispatch thread and waits for it.
void on_loop(const std::function<void()>& fn) {
    // Lives on the caller's stack. That works because the caller does not leave before done is
    // set, so the event never sees a job that is gone.
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    } job{fn, {}};
    // Must not be called from the dispatch thread: it would wait for an event that only that same
    // thread can run.
    post_event(
        [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            j->fn();
            j->done.set_value();
        },
        &job);
    job.done.get_future().wait();
}

// A file that cannot be opened gives an empty string, so a search for a log line fails as an
// ordinary expectation.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Common ground of the in-process cases. SetUp puts the clock and the captured packets back to
// their start and picks a port; the case then calls start(), usually once its holder socket, its
// log file or its first peers are in place, since starting already binds, logs and announces.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        fake_now = kT0;
        // The registry runs on the same clock as discovery, so the expiry of learned peers can be
        // computed from kT0.
        peer_server_set_test_timing(fake_clock, 0);
        sent.clear();
        // A port of its own for each case stands in for the master's port, so an agent already
        // running on the host does not disturb the test.
        port_ = free_udp_port();
        ASSERT_GT(port_, 0);
    }

    // Starts discovery on the given interfaces; with `capture` every packet is
    // taken in memory instead of being sent.
    void start(const std::vector<ip_ifc_info>& ifcs, bool capture = true) {
        // Value-initialised, so hooks that are not named here, such as the refresh period, stay
        // zero.
        DiscoveryUdpTestHooks h{};
        h.clock = fake_clock;
        h.port = port_;
        h.ifc_list = ifcs.data();
        h.ifc_cnt = static_cast<int>(ifcs.size());
        h.send = capture ? capture_send : nullptr;
        // The hooks have to be in place before the start, which already binds the port and sends
        // the first packets.
        discovery_udp_set_test_hooks(&h);
        // A failing ASSERT in a helper returns only from the helper; the test goes on and reports
        // its own failures after it.
        ASSERT_EQ(discovery_start_udp(), 0);
    }

    std::string master(const char* addr) const { return std::string(addr) + ":" + std::to_string(port_); }

    // Logs the discovery mode to a file of this test.
    std::string log_to_file() {
        // The process id keeps cases that run side by side apart. The unlink removes a file left
        // by an earlier process with the same id, whose lines could otherwise satisfy a search.
        std::string path = testing::TempDir() + "discovery_test_" + std::to_string(getpid()) + ".log";
        unlink(path.c_str());
        // Call this before start() when the test looks for lines written while starting.
        open_log_file(path.c_str());
        log_mode |= LOG_DISCOVERY;
        return path;
    }

    int port_ = 0; // the master's port in this test
};

// ---- starting --------------------------------------------------------------

TEST_F(DiscoveryTest, FirstProcessBindsTheMasterPortAndAsksEveryoneForPeers) {
    // Listed before the start, so that the start itself has a peer to announce.
    add_peer("TCP:10.1.0.1:1534", tcp_props("10.1.0.1"), kLocal);
    start({kLo, kNetA});
    EXPECT_EQ(discovery_udp_test_port(), port_);
    // On loopback the master's address is our own socket: only network A is told.
    std::vector<std::string> expected = {"REQ_INFO->" + master("10.1.255.255"), "ACK_INFO->" + master("10.1.255.255")};
    EXPECT_EQ(summary(), expected);
    ASSERT_EQ(sent.size(), 2u);
    // The bytes are written out and not built with packet(), so a mistake in that helper cannot
    // hide a mistake in the service.
    EXPECT_EQ(sent[0].bytes, "VYR2\x01\0\0\0"s);
    EXPECT_EQ(sent[1].bytes, "VYR2\x02\0\0\0ID=TCP:10.1.0.1:1534\0TransportName=TCP\0Host=10.1.0.1\0Port=1534\0"s);
}

TEST_F(DiscoveryTest, SecondProcessBindsAFreePortAndTellsTheMaster) {
    // Holding the port makes discovery's own bind fail, which is how a case puts it into the slave
    // role.
    UdpSocket holder(port_); // this host's master
    ASSERT_EQ(holder.port(), port_);
    std::string log = log_to_file();
    start({kLo});
    int own = discovery_udp_test_port();
    // Port 0 is what the hook reports when there is no open socket, so it is ruled out separately.
    EXPECT_NE(own, 0);
    EXPECT_NE(own, port_);
    std::vector<std::string> expected = {"REQ_INFO->" + master("127.0.0.1")};
    EXPECT_EQ(summary(), expected);
    EXPECT_NE(read_file(log).find("Cannot bind to default UDP port " + std::to_string(port_)), std::string::npos);
    EXPECT_NE(read_file(log).find("UDP discovery server created at port " + std::to_string(own)), std::string::npos);
}

TEST_F(DiscoveryTest, StartTwiceAndStartAfterStopFail) {
    start({kLo});
    // The two failures have different codes: running already, and stopped for good. A repeated
    // stop is no error, but a start after a stop is refused, which is why no two cases can share a
    // process.
    EXPECT_EQ(discovery_start_udp(), ERR_ALREADY_RUNNING);
    EXPECT_EQ(discovery_stop_udp(), 0);
    EXPECT_EQ(discovery_stop_udp(), 0);
    EXPECT_EQ(discovery_start_udp(), ERR_ALREADY_STOPPED);
}

// ---- announcing ------------------------------------------------------------

TEST_F(DiscoveryTest, PeersAreAnnouncedOnTheInterfacesTheirAddressAllows) {
    start({kLo, kNetA, kNetB});
    // This process is the master, so on loopback it has no one to tell but slaves. Without this
    // one the loopback announcements of the cases below would leave no packet to check.
    receive(packet(kUnknownType), "127.0.0.1", 5000); // a slave on loopback
    const std::string lo_slave = "127.0.0.1:5000";
    const std::string net_a = master("10.1.255.255");
    const std::string net_b = master("192.168.0.255");
    struct Case {
        const char* name;
        Props props;
        unsigned flags;
        std::vector<std::string> expected; // destinations of the ACK_INFO
    };
    const Case cases[] = {
        {"local TCP peer in network A", tcp_props("10.1.2.3"), kLocal, {lo_slave, net_a}},
        {"local SSL peer in network B", tcp_props("192.168.0.7", "SSL"), kLocal, {lo_slave, net_b}},
        {"local WS peer outside every network", tcp_props("172.16.0.1", "WS"), kLocal, {lo_slave}},
        {"local UNIX peer: loopback only", {{"TransportName", "UNIX"}, {"Host", "/tmp/sock"}}, kLocal, {lo_slave}},
        {"local peer without transport: loopback only", {{"Name", "x"}}, kLocal, {lo_slave}},
        {"local TCP peer whose Host is a name", tcp_props("localhost"), kLocal, {}},
        {"local TCP peer without Host", {{"TransportName", "TCP"}}, kLocal, {}},
        {"private peer", tcp_props("10.1.2.3"), kLocal | PS_FLAG_PRIVATE, {}},
        {"peer not discoverable", tcp_props("10.1.2.3"), PS_FLAG_LOCAL, {}},
        {"learned peer elsewhere in network A: loopback only", tcp_props("10.1.2.3"), kRemote, {lo_slave}},
        {"learned peer at interface A's address", tcp_props("10.1.0.1"), kRemote, {lo_slave, net_a}},
        {"learned UNIX peer is never relayed", {{"TransportName", "UNIX"}, {"Host", "/tmp/s"}}, kRemote, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Adding the peer announces it at once, so the captured packets are cleared first.
        sent.clear();
        // A new ID for each case, because the same ID with the same properties would count as a
        // heart beat and be announced to no one.
        std::string id = "P" + std::to_string(n++);
        add_peer(id, c.props, c.flags);
        std::vector<Sent> acks = sent_of_type(kAckInfo);
        EXPECT_EQ(destinations(acks), c.expected);
        for (const Sent& s : acks) {
            std::vector<std::string> t = texts_of(s.bytes);
            ASSERT_FALSE(t.empty());
            EXPECT_EQ(t[0], "ID=" + id);
            // One text for the ID and one for each property, with nothing added or left out; the
            // loop after it checks their order as well.
            ASSERT_EQ(t.size(), c.props.size() + 1);
            for (size_t i = 0; i < c.props.size(); i++) EXPECT_EQ(t[i + 1], c.props[i].first + "=" + c.props[i].second);
        }
    }
}

TEST_F(DiscoveryTest, ASlaveDoesNotRelayLearnedPeers) {
    // With the master's port held, discovery starts as a slave.
    UdpSocket holder(port_);
    start({kLo, kNetA});
    sent.clear();
    // Host is interface A's own address, the one case in which a master would relay a learned peer
    // to network A. That nothing is sent for it therefore comes from the slave role and not from
    // the address.
    add_peer("learned", tcp_props("10.1.0.1"), kRemote);
    add_peer("own", tcp_props("10.1.0.1"), kLocal);
    std::vector<std::string> expected = {"127.0.0.1:" + std::to_string(port_), master("10.1.255.255")};
    EXPECT_EQ(destinations(sent_of_type(kAckInfo)), expected);
    // Looks at packets of any type, so the learned peer may not slip out in another kind of
    // message either.
    for (const Sent& s : sent) EXPECT_EQ(texts_of(s.bytes)[0], "ID=own");
}

TEST_F(DiscoveryTest, RegistryChangesAreAnnouncedButHeartBeatsAreNot) {
    start({kNetA});
    struct Case {
        const char* name;
        Props props;
        size_t expected_acks;
    };
    // The order counts: each case meets the peer X as the one before it left it. Only the first
    // addition and the change of Port from 1534 to 99 are news.
    const Case cases[] = {
        {"added", tcp_props("10.1.0.5"), 1},
        {"same properties again: heart beat", tcp_props("10.1.0.5"), 0},
        {"other properties: changed", {{"TransportName", "TCP"}, {"Host", "10.1.0.5"}, {"Port", "99"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        add_peer("X", c.props, kLocal);
        EXPECT_EQ(sent_of_type(kAckInfo).size(), c.expected_acks);
    }
}

TEST_F(DiscoveryTest, AnAckInfoLongerThanAPacketIsCut) {
    start({kNetA});
    sent.clear();
    // The blob of 10,000 bytes alone is longer than the packet may be, so the cut falls inside its
    // text.
    add_peer("big", {{"TransportName", "TCP"}, {"Host", "10.1.0.5"}, {"Blob", std::string(10000, 'x')}}, kLocal);
    std::vector<Sent> acks = sent_of_type(kAckInfo);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].bytes.size(), 8952u);
    // The last byte is part of the blob, so the text has no ending zero. A receiver drops an
    // ACK_INFO whose last text is not ended, as the receiving cases below show, so a cut property
    // is not taken for a whole one.
    EXPECT_NE(acks[0].bytes.back(), '\0');
}

// ---- receiving -------------------------------------------------------------

TEST_F(DiscoveryTest, ReceivedDatagramsAreTakenOrIgnored) {
    start({kLo, kNetA});
    add_peer("mine", tcp_props("10.1.0.1"), kLocal);
    // Has no ending zero of its own; the cases that use it append one, so that only the magic is
    // wrong with them.
    const std::string good = "TransportName=TCP\0Host=10.1.0.9\0Port=1534"s;
    struct Case {
        const char* name;
        std::string bytes;
        const char* id;       // the ID the datagram names, if any
        bool listed;          // whether that ID is listed afterwards as a learned peer
        bool sender_is_slave; // whether the sender is a known slave afterwards
    };
    // Size and magic come first: a datagram that fails there leaves no trace. Past that point the
    // sender counts as a slave even when its ACK_INFO is refused, since the datagram still shows a
    // living process. Being a slave and having the peer listed are therefore expected separately.
    const Case cases[] = {
        {"shorter than the header", "VYR2\x02\0\0"s, nullptr, false, false},
        {"empty", "", nullptr, false, false},
        {"foreign magic", "XYZ2\x02\0\0\0ID=f1\0"s + good + "\0"s, "f1", false, false},
        {"older magic", "VYR1\x02\0\0\0ID=f2\0"s + good + "\0"s, "f2", false, false},
        {"ACK_INFO without ID", packet(kAckInfo, {"TransportName=TCP", "Host=10.1.0.9"}), nullptr, false, true},
        {"ACK_INFO with an empty ID", packet(kAckInfo, {"ID=", "TransportName=TCP", "Host=10.1.0.9"}), nullptr, false,
         true},
        {"ACK_INFO over UNIX", packet(kAckInfo, {"ID=u1", "TransportName=UNIX", "Host=10.1.0.9"}), "u1", false, true},
        {"ACK_INFO without transport", packet(kAckInfo, {"ID=u2", "Host=10.1.0.9"}), "u2", false, true},
        {"ACK_INFO with a host name", packet(kAckInfo, {"ID=h1", "TransportName=TCP", "Host=somehost"}), "h1", false,
         true},
        {"ACK_INFO outside our networks", packet(kAckInfo, {"ID=h2", "TransportName=TCP", "Host=8.8.8.8"}), "h2", false,
         true},
        {"ACK_INFO with a text without '='", packet(kAckInfo, {"ID=t1", "TransportName=TCP", "Host=10.1.0.9", "junk"}),
         "t1", false, true},
        {"ACK_INFO with an empty text", packet(kAckInfo, {"ID=t2", "", "TransportName=TCP", "Host=10.1.0.9"}), "t2",
         false, true},
        {"ACK_INFO whose last text is not ended", "VYR2\x02\0\0\0ID=t3\0TransportName=TCP\0Host=10.1.0.9\0Port=1"s,
         "t3", false, true},
        {"ACK_INFO from our own socket", packet(kAckInfo, {"ID=own", "TransportName=TCP", "Host=10.1.0.9"}), "own",
         false, false},
        {"ACK_INFO over TCP", packet(kAckInfo, {"ID=ok1", "TransportName=TCP", "Host=10.1.0.9"}), "ok1", true, true},
        {"ACK_INFO over WSS on loopback", packet(kAckInfo, {"ID=ok2", "TransportName=WSS", "Host=127.0.0.5"}), "ok2",
         true, true},
    };
    // Each case gets a sender port of its own, so a slave recorded by an earlier case cannot
    // satisfy the check of a later one.
    int port = 6000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is recognised by the words in its name; renaming it would give it an ordinary
        // sender and change what it tests.
        bool own = std::string(c.name).find("own socket") != std::string::npos;
        int from_port = own ? discovery_udp_test_port() : port++;
        const char* from_addr = own ? "10.1.0.1" : "10.1.0.9";
        sent.clear();
        receive(c.bytes, from_addr, from_port);
        if (c.id != nullptr) {
            PeerServer* ps = peer_server_find(c.id);
            EXPECT_EQ(ps != nullptr, c.listed);
            if (ps != nullptr) {
                EXPECT_EQ(ps->flags, static_cast<unsigned>(PS_FLAG_DISCOVERABLE));
                // A learned peer lives for 60 s after its announcement, counted from the fake
                // clock.
                EXPECT_EQ(ps->expiration_time, kT0 + 60);
            }
        }
        EXPECT_EQ(find_slave(from_addr, from_port).has_value(), c.sender_is_slave);
        // Ignoring a datagram includes staying silent: no greeting and no answer may go out.
        if (!c.sender_is_slave) {
            EXPECT_TRUE(sent.empty());
        }
    }
    // Only ok1 and ok2 were well formed, and the peer added by the test itself is not counted.
    EXPECT_EQ(remote_peer_count(), 2);
    ASSERT_NE(peer_server_find("mine"), nullptr);
    EXPECT_EQ(peer_server_find("mine")->flags, kLocal);
}

TEST_F(DiscoveryTest, MalformedAckInfoIsLogged) {
    std::string log = log_to_file();
    start({kLo});
    // Two different sender ports, so each log line can be tied to the datagram that caused it.
    receive(packet(kAckInfo, {"ID=u1", "TransportName=UNIX", "Host=127.0.0.1"}), "127.0.0.1", 6001);
    receive(packet(kAckInfo, {"ID=ok", "TransportName=TCP", "Host=127.0.0.1"}), "127.0.0.1", 6002);
    std::string text = read_file(log);
    EXPECT_NE(text.find("Received malformed ACK_INFO from 127.0.0.1:6001"), std::string::npos);
    EXPECT_NE(text.find("ACK_INFO from 127.0.0.1:6002, ID=ok"), std::string::npos);
}

TEST_F(DiscoveryTest, AnnouncementWithTheIdOfALocalPeerOnlyRefreshesIt) {
    start({kLo});
    add_peer("TCP:127.0.0.1:1534", tcp_props("127.0.0.1"), kLocal);
    // The datagram uses the ID of a peer this process owns and brings a changed Name.
    receive(packet(kAckInfo, {"ID=TCP:127.0.0.1:1534", "TransportName=TCP", "Host=127.0.0.1", "Name=fake"}),
            "127.0.0.1", 6000);
    PeerServer* ps = peer_server_find("TCP:127.0.0.1:1534");
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->flags, kLocal);
    // The default comes back, so the Name from the datagram was not taken over; an announcement
    // cannot rewrite a local peer.
    EXPECT_STREQ(peer_server_getprop(ps, "Name", "none"), "none");
}

TEST_F(DiscoveryTest, PeersRemovedRemovesNamedLearnedPeersOnly) {
    start({kLo});
    add_peer("L", tcp_props("127.0.0.1"), kLocal);
    add_peer("R1", tcp_props("127.0.0.2"), kRemote, 60);
    add_peer("R2", tcp_props("127.0.0.3"), kRemote, 60);
    add_peer("R3", tcp_props("127.0.0.4"), kRemote, 60);
    // The datagram below holds the IDs R1, L, unknown and R3, with empty texts between them, and
    // ends in R2 without a zero. R1 and R3 go. L stays because it is local, R2 because its ID is
    // not complete, and the unknown ID does not stop the ones after it.
    sent.clear();
    // Extra zero bytes are passed over; an ID not ended inside the datagram is no ID.
    receive("VYR2\x05\0\0\0\0\0R1\0\0L\0unknown\0R3\0R2"s, "127.0.0.1", 6000);
    EXPECT_EQ(peer_server_find("R1"), nullptr);
    EXPECT_EQ(peer_server_find("R3"), nullptr);
    EXPECT_NE(peer_server_find("R2"), nullptr);
    EXPECT_NE(peer_server_find("L"), nullptr);
    // A process that takes back its peers is about to leave, so this type does not make its sender
    // a slave, unlike the other types used in these tests.
    EXPECT_FALSE(find_slave("127.0.0.1", 6000).has_value());
    EXPECT_TRUE(sent.empty());
}

TEST_F(DiscoveryTest, AckSlavesEntriesAreCheckedAndTheirTimesConverted) {
    start({kLo, kNetA});
    struct Case {
        const char* name;
        // Three fields parted by colons: time, port, address.
        std::string entry;
        int port;                   // the slave's port, at 10.0.0.7
        std::optional<time_t> time; // its recorded time; none: the entry is ignored
    };
    const std::string p = std::to_string(port_);
    // Below 3,600,000 the time is a time to live in milliseconds out of a full minute: 30000 gives
    // kT0 - 60 + 30 = kT0 - 30. Larger numbers are absolute, in seconds or milliseconds, and count
    // only within 600 s of now. A time that is out of range does not void the entry; it becomes
    // kT0 - 30. So 3599999, which would mean kT0 + 3539, ends there too.
    const Case cases[] = {
        {"used-up time to live", "0:999:10.0.0.7", 999, kT0 - 60},
        {"half a minute to live", "30000:1001:10.0.0.7", 1001, kT0 - 30},
        {"full minute to live", "60000:1002:10.0.0.7", 1002, kT0},
        {"longest time to live is too far ahead", "3599999:1003:10.0.0.7", 1003, kT0 - 30},
        {"absolute seconds", std::to_string(kT0 + 10) + ":1004:10.0.0.7", 1004, kT0 + 10},
        {"absolute milliseconds", std::to_string((kT0 - 20) * 1000 + 999) + ":1005:10.0.0.7", 1005, kT0 - 20},
        {"absolute seconds too old", std::to_string(kT0 - 601) + ":1006:10.0.0.7", 1006, kT0 - 30},
        {"absolute seconds at the edge", std::to_string(kT0 + 600) + ":1007:10.0.0.7", 1007, kT0 + 600},
        {"smallest absolute time", "3600000:1008:10.0.0.7", 1008, kT0 - 30},
        {"largest number", "18446744073709551615:1009:10.0.0.7", 1009, kT0 - 30},
        {"number beyond 64 bits", "18446744073709551616:1010:10.0.0.7", 1010, std::nullopt},
        {"the master's port", "60000:" + p + ":10.0.0.7", port_, std::nullopt},
        {"port zero", "60000:0:10.0.0.7", 0, std::nullopt},
        {"port beyond 16 bits", "60000:65536:10.0.0.7", 0, std::nullopt},
        {"bad address", "60000:1011:10.0.0.300", 1011, std::nullopt},
        {"address with a name", "60000:1012:localhost", 1012, std::nullopt},
        {"address with trailing text", "60000:1013:10.0.0.7x", 1013, std::nullopt},
        {"time not a number", "soon:1014:10.0.0.7", 1014, std::nullopt},
        {"negative time", "-5:1015:10.0.0.7", 1015, std::nullopt},
        {"no port", "60000:10.0.0.7", 0, std::nullopt},
        {"empty fields", "::", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = slaves().size();
        // The sender uses the master's port and so is not listed itself; the list can grow only by
        // the slave that the entry names.
        receive(packet(kAckSlaves, {c.entry}), "10.1.0.9", port_);
        if (!c.time) {
            // An unusable entry is skipped without a trace, which the unchanged size shows even
            // where there is no port to look up.
            EXPECT_EQ(slaves().size(), before);
            continue;
        }
        EXPECT_EQ(slaves().size(), before + 1);
        std::optional<DiscoveryUdpSlave> s = find_slave("10.0.0.7", c.port);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->last_packet_time, *c.time);
        // The slave was only reported by someone else and has not asked this process for the list
        // yet, so it does not count as one that follows it.
        EXPECT_EQ(s->last_req_slaves_time, 0);
    }
    // The datagrams came from another master, which is no slave.
    EXPECT_FALSE(find_slave("10.1.0.9", port_).has_value());
}

TEST_F(DiscoveryTest, AckSlavesTakesEveryEntryOfAPacket) {
    start({kNetA});
    // The literal is split after a zero that is followed by a digit: written together, "\060"
    // would be read as one octal escape, the character '0'. Neither the empty texts nor "bad" keep
    // the later entries from being taken.
    receive("VYR2\x04\0\0\0"s + "\0"
                                "60000:4001:10.1.0.7\0"
                                "\0"
                                "bad\0"
                                "60000:4002:10.1.0.7\0"
                                "60000:4003:10.1.0.7"s,
            "10.1.0.9", port_);
    EXPECT_TRUE(find_slave("10.1.0.7", 4001).has_value());
    EXPECT_TRUE(find_slave("10.1.0.7", 4002).has_value());
    // Not ended inside the datagram.
    EXPECT_FALSE(find_slave("10.1.0.7", 4003).has_value());
}

TEST_F(DiscoveryTest, AKnownSlaveKeepsTheNewerOfItsTimes) {
    start({kNetA});
    struct Case {
        const char* name;
        std::string entry;
        time_t expected;
    };
    // The three reports build on one another. The second one means kT0 - 60, which is older than
    // the recorded kT0 - 30 and changes nothing; the third means kT0 and moves the time forward. A
    // late report can therefore not make a slave look silent.
    const Case cases[] = {
        {"first report", "30000:4000:10.1.0.7", kT0 - 30},
        {"older report", "0:4000:10.1.0.7", kT0 - 30},
        {"newer report", "60000:4000:10.1.0.7", kT0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receive(packet(kAckSlaves, {c.entry}), "10.1.0.9", port_);
        std::optional<DiscoveryUdpSlave> s = find_slave("10.1.0.7", 4000);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->last_packet_time, c.expected);
    }
}

TEST_F(DiscoveryTest, ANewSlaveIsGreetedAndAnnouncedToSlavesThatFollowTheList) {
    start({kLo});
    add_peer("TCP:127.0.0.1:1534", tcp_props("127.0.0.1"), kLocal);
    // Asking for the list once makes 5001 a follower, to be told of new slaves for a while.
    receive(packet(kReqSlaves), "127.0.0.1", 5001);
    // Drops the packets that greeted 5001, so the sequence below belongs to 5002 alone.
    sent.clear();
    receive(packet(kReqInfo), "127.0.0.1", 5002);
    std::vector<std::string> expected = {
        "REQ_INFO->127.0.0.1:5002",   // the new slave is asked for its peers
        "ACK_INFO->127.0.0.1:5002",   // and told ours
        "ACK_SLAVES->127.0.0.1:5001", // the slave that follows the list learns of it
        "ACK_INFO->127.0.0.1:5002",   // the answer to its REQ_INFO
    };
    EXPECT_EQ(summary(), expected);
    ASSERT_EQ(sent.size(), 4u);
    // The new slave was heard at this very moment, so it has the full minute, 60000 ms, to live.
    EXPECT_EQ(sent[2].bytes, packet(kAckSlaves, {"60000:5002:127.0.0.1"}));
    std::optional<DiscoveryUdpSlave> s = find_slave("127.0.0.1", 5001);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->last_req_slaves_time, kT0);

    // Slaves reported with no time left are greeted but not passed on: their
    // time to live cannot be written as one.
    for (const char* entry : {"0:5009:127.0.0.9", "1699999500:5010:127.0.0.9"}) {
        SCOPED_TRACE(entry);
        sent.clear();
        // The second entry is the absolute time kT0 - 500. It lies within the accepted 600 s and
        // is kept as it is, but it is far past the minute a slave lives, just like the entry with
        // 0.
        receive(packet(kAckSlaves, {entry}), "127.0.0.5", port_);
        EXPECT_FALSE(sent_of_type(kReqInfo).empty());
        // Other destinations may still get an ACK_SLAVES; only the follower must not hear of a
        // slave that has no time left.
        for (const Sent& p : sent_of_type(kAckSlaves)) EXPECT_NE(p.to, "127.0.0.1:5001");
    }
}

TEST_F(DiscoveryTest, ReqInfoIsAnsweredWithEverything) {
    start({kLo, kNetA, kNetB});
    add_peer("A", tcp_props("10.1.0.1"), kLocal);
    // Recorded at kT0. It is the moment from which the 59 s and 60 s of the cases below are
    // counted.
    receive(packet(kReqSlaves), "10.1.0.7", 5001);
    receive(packet(kUnknownType), "10.1.0.8", 5002);
    receive(packet(kUnknownType), "192.168.0.9", 5003);
    struct Case {
        const char* name;
        time_t at;
        const char* addr;
        int port;
        std::vector<std::string> expected; // leaving REQ_SLAVES aside
    };
    // A request for the list counts for less than 60 s: at 59 s the answer still includes it, at
    // 60 s no more. The slave on network B gets no ACK_INFO because the only peer has its address
    // in network A.
    const Case cases[] = {
        {"slave that asked for the list",
         kT0 + 59,
         "10.1.0.7",
         5001,
         {"ACK_INFO->10.1.0.7:5001", "ACK_SLAVES->10.1.0.7:5001"}},
        {"slave that asked a minute ago", kT0 + 60, "10.1.0.7", 5001, {"ACK_INFO->10.1.0.7:5001"}},
        {"slave that never asked", kT0 + 60, "10.1.0.8", 5002, {"ACK_INFO->10.1.0.8:5002"}},
        // Nothing is announced on network B: an empty ACK_SLAVES is the sign of life.
        {"slave in a network without our peers", kT0 + 60, "192.168.0.9", 5003, {"ACK_SLAVES->192.168.0.9:5003"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_now = c.at;
        sent.clear();
        receive(packet(kReqInfo), c.addr, c.port);
        std::vector<std::string> got;
        for (const std::string& s : summary()) {
            // REQ_SLAVES goes out at intervals of its own, tested separately, and would only blur
            // the answers here. The rfind at position 0 tests for a prefix.
            if (s.rfind("REQ_SLAVES", 0) != 0)
                got.push_back(s);
        }
        EXPECT_EQ(got, c.expected);
    }
    // What is left in the captured list belongs to the last case, whose ACK_SLAVES has to be a
    // bare header.
    EXPECT_EQ(sent_of_type(kAckSlaves).at(0).bytes, packet(kAckSlaves));
}

TEST_F(DiscoveryTest, TheSlaveListIsSplitIntoPacketsOfAtMost1452Bytes) {
    start({kNetA});
    // Entries of 21 and 22 bytes, so that the first packet ends exactly where
    // one more byte would have let the next entry in.
    std::vector<std::string> entries;
    // An entry with a four-digit port takes 21 bytes with its zero, one with a five-digit port 22.
    // The first packet holds 8 + 7 * 21 + 58 * 22 = 1431 bytes, and one more entry would make
    // 1453. A limit that is off by one would thus show here.
    for (int i = 0; i < 100; i++)
        entries.push_back("60000:" + std::to_string(i < 7 ? 1000 + i : 20000 + i) + ":10.1.1.50");
    // The whole list arrives in a single datagram of more than 1452 bytes; that limit applies to
    // what is sent, not to what is taken.
    receive(packet(kAckSlaves, entries), "10.1.0.9", port_);
    ASSERT_EQ(slaves().size(), 100u);
    // The sender is known first, so that only the lists answer its REQ_SLAVES.
    receive(packet(kUnknownType), "10.1.0.50", 3000);
    sent.clear();
    receive(packet(kReqSlaves), "10.1.0.50", 3000);
    std::vector<Sent> lists = sent_of_type(kAckSlaves);
    ASSERT_GE(lists.size(), 2u);
    std::vector<std::string> listed;
    for (size_t i = 0; i < lists.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lists[i].to, "10.1.0.50:3000");
        EXPECT_LE(lists[i].bytes.size(), 1452u);
        std::vector<std::string> t = texts_of(lists[i].bytes);
        ASSERT_FALSE(t.empty());
        listed.insert(listed.end(), t.begin(), t.end());
        // Every packet but the last is as full as the next entry allows.
        if (i + 1 < lists.size()) {
            // The added 1 is the ending zero that texts_of leaves off.
            EXPECT_GT(lists[i].bytes.size() + texts_of(lists[i + 1].bytes)[0].size() + 1, 1452u);
        }
    }
    // Joined together, the packets give back the list in its order, with no entry lost or repeated
    // at a packet border and without the asking slave itself.
    EXPECT_EQ(listed, entries);
}

TEST_F(DiscoveryTest, SlaveListEntriesFollowTheirTimeAndNetwork) {
    start({kLo, kNetA});
    // At kT0 the entry with 1000 has one second left and the one with 0 has none. The addresses
    // are spread over loopback, network A and a network this host is not part of, so that time and
    // address can each rule an entry out.
    receive(packet(kAckSlaves, {"60000:4001:10.1.0.7", "1000:4002:10.1.0.7", "30000:4003:127.0.0.9",
                                "60000:4004:192.168.5.5", "60000:4006:10.1.0.20", "0:4007:10.1.0.21"}),
            "10.1.0.9", port_);
    using Lists = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        time_t at;
        const char* addr;
        int port;
        Lists expected; // the ACK_SLAVES packets sent to the sender, with their entries
    };
    // The loopback sender misses only itself and 4007, whose time is used up. Twenty seconds later
    // 4006 has 60000 - 20000 = 40000 ms left, while 4002 has run out; 4003 and 4004 are not in
    // network A, and 4001 is the sender. A sender on no known network gets no packet at all, not
    // even an empty one.
    const Case cases[] = {
        // On loopback every slave qualifies, the sender itself excepted.
        {"loopback sender",
         kT0,
         "127.0.0.9",
         4003,
         {{"60000:4001:10.1.0.7", "1000:4002:10.1.0.7", "60000:4004:192.168.5.5", "60000:4006:10.1.0.20"}}},
        // In network A only its own slaves, and only while they have time to live.
        {"network A sender 20 s later", kT0 + 20, "10.1.0.7", 4001, {{"40000:4006:10.1.0.20"}}},
        {"sender outside every network", kT0, "172.16.0.1", 4005, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_now = c.at;
        sent.clear();
        receive(packet(kReqSlaves), c.addr, c.port);
        Lists got;
        for (const Sent& s : sent_of_type(kAckSlaves)) {
            EXPECT_EQ(s.to, std::string(c.addr) + ":" + std::to_string(c.port));
            got.push_back(texts_of(s.bytes));
        }
        EXPECT_EQ(got, c.expected);
    }
}

// ---- REQ_SLAVES now and then, and the master's signs of life --------------

TEST_F(DiscoveryTest, ReqSlavesGoesToSendersAtTheirIntervals) {
    UdpSocket holder(port_); // this host's master, so that we are a slave
    start({kLo, kNetA});
    struct Case {
        const char* name;
        const char* addr;
        int port; // 0: the master's port
        time_t elapsed;
        bool expected;
    };
    // Each pair sits on both sides of one interval: 20 s for this host's master, 30 s for a master
    // elsewhere, 40 s for a slave.
    const Case cases[] = {
        {"this host's master after 19 s", "127.0.0.1", 0, 19, false},
        {"this host's master after 20 s", "127.0.0.1", 0, 20, true},
        {"another master after 29 s", "10.1.0.9", 0, 29, false},
        {"another master after 30 s", "10.1.0.9", 0, 30, true},
        {"a slave after 39 s", "10.1.0.9", 4000, 39, false},
        {"a slave after 40 s", "10.1.0.9", 4000, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = c.port != 0 ? c.port : port_;
        std::string to = std::string(c.addr) + ":" + std::to_string(port);
        // After a long quiet time the sender is asked at once.
        fake_now += 1000;
        sent.clear();
        receive(packet(kUnknownType), c.addr, port);
        // This first request starts the interval that the second datagram is then measured
        // against.
        EXPECT_EQ(destinations(sent_of_type(kReqSlaves)), std::vector<std::string>{to});
        fake_now += c.elapsed;
        sent.clear();
        receive(packet(kUnknownType), c.addr, port);
        std::vector<Sent> reqs = sent_of_type(kReqSlaves);
        EXPECT_EQ(reqs.size(), c.expected ? 1u : 0u);
        for (const Sent& s : reqs) {
            EXPECT_EQ(s.to, to);
            EXPECT_EQ(s.bytes, packet(kReqSlaves));
        }
    }
}

TEST_F(DiscoveryTest, ASlaveTakesTheMasterRoleAfterTheMasterFallsSilent) {
    // The optional makes it possible to close the socket in the middle of the test. It is built in
    // place because the class can be neither copied nor moved.
    std::optional<UdpSocket> holder(std::in_place, port_);
    start({kLo});
    int slave_port = discovery_udp_test_port();
    ASSERT_NE(slave_port, port_);
    receive(packet(kUnknownType), "127.0.0.1", port_); // a sign of life of this host's master
    // Frees the master's port, so that discovery is able to bind it when it tries.
    holder.reset();
    struct Case {
        const char* name;
        time_t at;
        bool master;
    };
    // The sign of life came at kT0. The port is free from the start, so keeping the slave port at
    // 29 s shows that only the silence of 30 s sets off the change.
    const Case cases[] = {
        {"master heard 29 s ago", kT0 + 29, false},
        {"master silent for 30 s", kT0 + 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_now = c.at;
        // The role is checked in the refresh; moving the clock alone changes nothing.
        discovery_udp_test_refresh();
        EXPECT_EQ(discovery_udp_test_port(), c.master ? port_ : slave_port);
    }
}

TEST_F(DiscoveryTest, ASlaveThatCannotBecomeMasterMovesToAnotherPort) {
    UdpSocket holder(port_);
    start({kLo});
    int first = discovery_udp_test_port();
    // The master has been silent long enough, but its port is still held, so taking over the role
    // cannot succeed.
    fake_now = kT0 + 30;
    discovery_udp_test_refresh();
    int second = discovery_udp_test_port();
    // The slave does not keep its old socket: the attempt ends on a new free port that is neither
    // the old one nor the master's.
    EXPECT_NE(second, first);
    EXPECT_NE(second, port_);
    EXPECT_NE(second, 0);
}

// ---- refresh ---------------------------------------------------------------

TEST_F(DiscoveryTest, RefreshDropsSilentSlavesAndSendsEverythingToEveryone) {
    start({kLo, kNetA});
    add_peer("A", tcp_props("10.1.0.1"), kLocal);
    receive(packet(kUnknownType), "10.1.0.7", 4001);
    fake_now = kT0 + 30;
    receive(packet(kUnknownType), "10.1.0.8", 4002);
    // The first slave has now been silent for 61 s and the second for 31 s; the limit lies at 60
    // s.
    fake_now = kT0 + 61;
    sent.clear();
    discovery_udp_test_refresh();
    EXPECT_FALSE(find_slave("10.1.0.7", 4001).has_value());
    EXPECT_TRUE(find_slave("10.1.0.8", 4002).has_value());
    EXPECT_EQ(slaves().size(), 1u);
    // A master does not list itself. ACK_INFO goes out on network A only, so
    // loopback gets the sign of life, which has no one to reach there.
    std::vector<std::string> expected = {"ACK_INFO->10.1.0.8:4002", "ACK_INFO->" + master("10.1.255.255")};
    EXPECT_EQ(summary(), expected);
}

TEST_F(DiscoveryTest, RefreshOfASlaveListsItsOwnAddresses) {
    UdpSocket holder(port_);
    start({kLo, kNetA});
    receive(packet(kUnknownType), "127.0.0.1", port_);
    sent.clear();
    // Only 15 s after the master's sign of life, so the process remains a slave and keeps its
    // port.
    fake_now = kT0 + 15;
    discovery_udp_test_refresh();
    int own = discovery_udp_test_port();
    // A slave enters itself once for each interface, under that interface's address and its own
    // port, so that the lists it passes on name it too.
    std::optional<DiscoveryUdpSlave> lo = find_slave("127.0.0.1", own);
    std::optional<DiscoveryUdpSlave> a = find_slave("10.1.0.1", own);
    ASSERT_TRUE(lo.has_value());
    ASSERT_TRUE(a.has_value());
    // The entry carries the time of the refresh, so a running slave renews itself each time.
    EXPECT_EQ(lo->last_packet_time, kT0 + 15);
    // Nothing goes to our own socket; this host's master and network A hear the sign of life.
    std::vector<std::string> expected = {"ACK_SLAVES->" + master("127.0.0.1"), "ACK_SLAVES->" + master("10.1.255.255")};
    EXPECT_EQ(summary(), expected);
}

// Counted by the send hook and read by the test after the loop has ended.
int timer_refreshes = 0;

// No peer is listed in this test, so the sign of life is a bare header of 8 bytes. The size is
// checked before the type byte is read, and the counter moves only for packets that match both.
// The third one ends the loop.
void count_refreshes(const void* buf, size_t size, const char*, int, void*) {
    // Each refresh ends with the sign of life on the only interface.
    if (size == 8 && static_cast<const uint8_t*>(buf)[4] == kAckSlaves && ++timer_refreshes == 3)
        cancel_event_loop();
}

void stop_loop_event(void*) { cancel_event_loop(); }

TEST_F(DiscoveryTest, TheRefreshTimerRunsUntilTheStop) {
    std::vector<ip_ifc_info> ifcs = {kNetA};
    DiscoveryUdpTestHooks h{};
    h.clock = fake_clock;
    h.port = port_;
    h.ifc_list = ifcs.data();
    h.ifc_cnt = 1;
    h.send = count_refreshes;
    // One millisecond between refreshes, to have several of them in a short test.
    h.refresh_period_us = 1000;
    discovery_udp_set_test_hooks(&h);
    ASSERT_EQ(discovery_start_udp(), 0);
    // Returns once the hook has seen the third refresh.
    run_event_loop();
    EXPECT_EQ(timer_refreshes, 3);
    EXPECT_EQ(discovery_stop_udp(), 0);
    // Many periods pass; no refresh may run.
    post_event_with_delay(stop_loop_event, nullptr, 50'000);
    // The delayed event ends this second run after 50 ms, which would be about fifty periods; a
    // timer still running would have raised the count by then.
    run_event_loop();
    EXPECT_EQ(timer_refreshes, 3);
}

// ---- stopping --------------------------------------------------------------

TEST_F(DiscoveryTest, StopSendsPeersRemovedPerInterfaceThenNothing) {
    start({kLo, kNetA, kNetB});
    // Six of the seven added peers differ from a plain announced one or have another address:
    // learned, private, not discoverable, without a usable address, not on IP, and two ordinary
    // ones with different Hosts. Only what could have been announced on an interface may be taken
    // back there.
    add_peer("R", tcp_props("10.1.0.9"), kRemote, 60);
    add_peer("X", tcp_props("10.1.2.3"), kLocal | PS_FLAG_PRIVATE);
    add_peer("N", tcp_props("10.1.2.3"), PS_FLAG_LOCAL);
    add_peer("bad", tcp_props("nohost"), kLocal);
    add_peer("U", {{"TransportName", "UNIX"}, {"Host", "/tmp/u"}}, kLocal);
    add_peer("T2", tcp_props("10.1.2.3"), kLocal);
    add_peer("T1", tcp_props("127.0.0.1"), kLocal);
    receive(packet(kUnknownType), "127.0.0.1", 5000);
    sent.clear();
    EXPECT_EQ(discovery_stop_udp(), 0);
    struct Expected {
        std::string to;
        std::vector<std::string> ids;
    };
    // The registry lists the newest peer first.
    const Expected expected[] = {
        {"127.0.0.1:5000", {"T1", "T2", "U"}},
        {master("10.1.255.255"), {"T2"}},
        {master("192.168.0.255"), {}},
    };
    // Asserted before the loop, so that expected[i] stays within the table.
    ASSERT_EQ(sent.size(), std::size(expected));
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].type(), kPeersRemoved);
        EXPECT_EQ(sent[i].to, expected[i].to);
        EXPECT_EQ(texts_of(sent[i].bytes), expected[i].ids);
    }
    EXPECT_TRUE(slaves().empty());
    sent.clear();
    // From here on a request, a new peer and a second stop must all remain without a packet: the
    // stop holds for whatever follows.
    receive(packet(kReqInfo), "127.0.0.1", 5001);
    add_peer("late", tcp_props("10.1.0.1"), kLocal);
    EXPECT_EQ(discovery_stop_udp(), 0);
    EXPECT_TRUE(sent.empty());
}

// ---- bounds on what datagrams can make us keep -----------------------------

TEST_F(DiscoveryTest, TheSlaveListIsCapped) {
    std::string log = log_to_file();
    start({kNetA});
    std::vector<std::string> entries;
    // Ten slaves more than the list may hold, all at one address and told apart by their ports.
    for (int i = 0; i < DISCOVERY_MAX_SLAVES + 10; i++) {
        entries.push_back("60000:" + std::to_string(10000 + i) + ":10.1.2.3");
    }
    // In packets of the usual size.
    for (size_t i = 0; i < entries.size(); i += 50) {
        // Fifty entries of 21 bytes and the header make 1058 bytes, well under the 1452 that
        // discovery itself keeps to. The min shortens the last part when the count is no multiple
        // of fifty.
        std::vector<std::string> part(entries.begin() + static_cast<long>(i),
                                      entries.begin() + static_cast<long>(std::min(entries.size(), i + 50)));
        receive(packet(kAckSlaves, part), "10.1.0.9", port_);
    }
    EXPECT_EQ(slaves().size(), static_cast<size_t>(DISCOVERY_MAX_SLAVES));
    // The first slave over the bound is the one refused: a full list keeps those it has.
    EXPECT_FALSE(find_slave("10.1.2.3", 10000 + DISCOVERY_MAX_SLAVES).has_value());
    // A datagram from a new sender is still answered, but it is not kept.
    sent.clear();
    receive(packet(kReqInfo), "10.1.0.77", 7000);
    EXPECT_FALSE(find_slave("10.1.0.77", 7000).has_value());
    EXPECT_FALSE(sent_of_type(kAckSlaves).empty());
    EXPECT_NE(read_file(log).find("dropped slave 10.1.2.3:" + std::to_string(10000 + DISCOVERY_MAX_SLAVES)),
              std::string::npos);
    // Room again once slaves go quiet.
    fake_now = kT0 + 61;
    discovery_udp_test_refresh();
    receive(packet(kUnknownType), "10.1.0.77", 7000);
    EXPECT_TRUE(find_slave("10.1.0.77", 7000).has_value());
}

TEST_F(DiscoveryTest, LearnedPeersAreCapped) {
    std::string log = log_to_file();
    start({kNetA});
    add_peer("mine", tcp_props("10.1.0.1"), kLocal);
    auto ack = [](const std::string& id, const char* port) {
        return packet(kAckInfo, {"ID=" + id, "TransportName=TCP", "Host=10.1.0.9", std::string("Port=") + port});
    };
    // The clock stands still while these arrive, so the peers share one announcement time. Which
    // of them is the oldest is decided by their order alone, and that is why p0 to p4 go first.
    for (int i = 0; i < DISCOVERY_MAX_REMOTE_PEERS + 5; i++)
        receive(ack("p" + std::to_string(i), "1"), "10.1.0.9", port_);
    EXPECT_EQ(remote_peer_count(), DISCOVERY_MAX_REMOTE_PEERS);
    // Past the bound a new peer takes the place of the one announced longest
    // ago, so that made-up peers cannot keep a real one out for long.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(peer_server_find(("p" + std::to_string(i)).c_str()), nullptr) << i;
        EXPECT_NE(peer_server_find(("p" + std::to_string(DISCOVERY_MAX_REMOTE_PEERS + i)).c_str()), nullptr) << i;
    }
    // The next one in line is still there, so no more were replaced than needed.
    EXPECT_NE(peer_server_find("p5"), nullptr);
    EXPECT_NE(read_file(log).find("p0 replaced by ACK_INFO from 10.1.0.9:" + std::to_string(port_) + ", ID=p" +
                                  std::to_string(DISCOVERY_MAX_REMOTE_PEERS)),
              std::string::npos);
    // Peers already listed are still refreshed and changed.
    receive(ack("p10", "2"), "10.1.0.9", port_);
    // The second announcement differs only in its Port. Being listed already, p10 is changed in
    // place and pushes out no one, although the bound has been reached.
    ASSERT_NE(peer_server_find("p10"), nullptr);
    EXPECT_STREQ(peer_server_getprop(peer_server_find("p10"), "Port", ""), "2");
    EXPECT_EQ(remote_peer_count(), DISCOVERY_MAX_REMOTE_PEERS);
    EXPECT_NE(peer_server_find("mine"), nullptr);
    // A removal makes room for one more, which then replaces nothing.
    receive(packet(kPeersRemoved, {"p20"}), "10.1.0.9", port_);
    receive(ack("late", "1"), "10.1.0.9", port_);
    EXPECT_NE(peer_server_find("late"), nullptr);
    // p5 would have been the next to go, so its presence shows that the newcomer used the place
    // p20 left.
    EXPECT_NE(peer_server_find("p5"), nullptr);
    EXPECT_EQ(remote_peer_count(), DISCOVERY_MAX_REMOTE_PEERS);
}

TEST_F(DiscoveryTest, ADatagramMakesABoundedNumberOfPackets) {
    start({kLo});
    add_peer("TCP:127.0.0.1:1534", tcp_props("127.0.0.1"), kLocal);
    // A hundred slaves that follow the slave list.
    for (int i = 0; i < 100; i++) receive(packet(kReqSlaves), "127.0.0.1", 6000 + i);
    for (int i = 0; i < 100; i++)
        receive(packet(kAckInfo, {"ID=learned" + std::to_string(i), "TransportName=TCP", "Host=127.0.0.1"}),
                "127.0.0.1", 6000 + i);
    struct Case {
        const char* name;
        std::string bytes;
        int port;
    };
    // Eighty entries with different ports and addresses make a packet of 1760 bytes, under the
    // 1800 that the test allows itself.
    std::vector<std::string> entries;
    for (int e = 0; e < 80; e++)
        entries.push_back("60000:" + std::to_string(7000 + e) + ":127.0.0." + std::to_string(2 + e));
    const Case cases[] = {
        // Each of the 80 slaves it names is new; each would be greeted and
        // announced to the hundred slaves that follow the list.
        {"a slave list of 1,800 bytes", packet(kAckSlaves, entries), 6000},
        // Everything: the own peer and a hundred learned ones.
        {"a request for everything", packet(kReqInfo), 6001},
        {"a request for the slave list", packet(kReqSlaves), 6002},
        {"a new slave", packet(kUnknownType), 8000},
    };
    // Without a bound the first case alone could set off 80 * 100 = 8,000 announcements to the
    // followers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.bytes.size(), 1800u);
        sent.clear();
        receive(c.bytes, "127.0.0.1", c.port);
        size_t to_sender = 0;
        // The comparison counts as 0 or 1, so this adds up the packets that went back to the
        // sender.
        for (const Sent& p : sent) to_sender += p.to == "127.0.0.1:" + std::to_string(c.port);
        // A few packets to the sender, and to others no more than the budget
        // that refills with time holds.
        EXPECT_LE(to_sender, 6u);
        EXPECT_LE(sent.size() - to_sender, 40u);
    }
    // The sender of a request for everything hears of this process's own peer first.
    sent.clear();
    receive(packet(kReqInfo), "127.0.0.1", 6003);
    ASSERT_FALSE(sent.empty());
    // An answer has a limited size, so the order matters: the peer that only this process can
    // vouch for must not be crowded out by learned ones.
    EXPECT_EQ(texts_of(sent[0].bytes).at(0), "ID=TCP:127.0.0.1:1534");
}

// ---- learned peers go stale --------------------------------------------------

int removed_events = 0;

// Ends the loop when the peer named "stale" is removed; other peers and events are passed over.
// The ID is checked for null before the comparison, since strcmp needs a real string. The loop has
// no other end in this test, so without the removal it would go on running.
void removal_listener(PeerServer* ps, PeerServerEvent type, void*) {
    if (type == PS_EVENT_REMOVED && ps->id != nullptr && strcmp(ps->id, "stale") == 0) {
        removed_events++;
        cancel_event_loop();
    }
}

TEST_F(DiscoveryTest, ALearnedPeerNotAnnouncedAgainGoesStaleAfterAMinute) {
    start({kLo});
    peer_server_add_listener(removal_listener, nullptr);
    // Sets the registry's timing anew, this time with a period, so that it looks for stale peers
    // while the loop runs.
    peer_server_set_test_timing(fake_clock, 1000);
    receive(packet(kAckInfo, {"ID=stale", "TransportName=TCP", "Host=127.0.0.1"}), "127.0.0.1", 6000);
    ASSERT_NE(peer_server_find("stale"), nullptr);
    EXPECT_EQ(peer_server_find("stale")->expiration_time, kT0 + 60);
    // Exactly the expiration time; reaching it is enough for the peer to go.
    fake_now = kT0 + 60;
    run_event_loop();
    EXPECT_EQ(removed_events, 1);
    EXPECT_EQ(peer_server_find("stale"), nullptr);
}

// ---- a real socket on loopback ---------------------------------------------

TEST_F(DiscoveryTest, ASecondProcessIsListedAsSlaveAfterItsFirstBroadcast) {
    // Without capture the packets go through the real socket, so the loop has to run for anything
    // to be received.
    start({kLo}, false);
    ASSERT_EQ(discovery_udp_test_port(), port_);
    run_with_loop([&] {
        UdpSocket second;
        second.send_to(port_, packet(kReqInfo));
        // A new slave is asked for its peers at once.
        std::optional<std::pair<std::string, int>> first = second.recv();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->first, packet(kReqInfo));
        EXPECT_EQ(first->second, port_);
        // Discovery's state belongs to the dispatch thread, so the lookup runs there and not on
        // the helper thread.
        on_loop([&] {
            std::optional<DiscoveryUdpSlave> s = find_slave("127.0.0.1", second.port());
            ASSERT_TRUE(s.has_value());
            EXPECT_EQ(s->last_packet_time, kT0);
        });
        // Another one asks for the list and finds the first in it.
        UdpSocket third;
        third.send_to(port_, packet(kReqSlaves));
        // The first ACK_SLAVES may be a bare sign of life with no entries; those are skipped until
        // one with a text arrives.
        std::optional<std::string> list = third.recv_type(kAckSlaves);
        while (list && texts_of(*list).empty()) list = third.recv_type(kAckSlaves);
        ASSERT_TRUE(list.has_value());
        // The clock stands still, so the other socket still has its full minute. The asking socket
        // is not in its own list.
        EXPECT_EQ(*list, packet(kAckSlaves, {"60000:" + std::to_string(second.port()) + ":127.0.0.1"}));
    });
}

TEST_F(DiscoveryTest, ASlaveTalksToTheMasterOverLoopback) {
    UdpSocket master_sock(port_);
    ASSERT_EQ(master_sock.port(), port_);
    // Added before the start so that it is part of the first packets. As a UNIX peer it is
    // announced on loopback only, and that is the one interface here.
    add_peer("UNIX:|tmp|s", {{"TransportName", "UNIX"}, {"Host", "/tmp/s"}}, kLocal);
    start({kLo}, false);
    int own = discovery_udp_test_port();
    ASSERT_NE(own, port_);
    run_with_loop([&] {
        // The socket was bound before discovery started, so the first packets wait in its queue
        // and come out in the order they were sent.
        std::optional<std::pair<std::string, int>> d1 = master_sock.recv();
        std::optional<std::pair<std::string, int>> d2 = master_sock.recv();
        ASSERT_TRUE(d1 && d2);
        EXPECT_EQ(d1->first, packet(kReqInfo));
        EXPECT_EQ(d1->second, own);
        EXPECT_EQ(d2->first, packet(kAckInfo, {"ID=UNIX:|tmp|s", "TransportName=UNIX", "Host=/tmp/s"}));
        // The master announces a peer; the slave lists it and asks the master for its slaves.
        master_sock.send_to(
            own, packet(kAckInfo, {"ID=TCP:127.0.0.1:1534", "TransportName=TCP", "Host=127.0.0.1", "Port=1534"}));
        std::optional<std::string> req = master_sock.recv_type(kReqSlaves);
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(*req, packet(kReqSlaves));
        on_loop([] {
            PeerServer* ps = peer_server_find("TCP:127.0.0.1:1534");
            ASSERT_NE(ps, nullptr);
            EXPECT_EQ(ps->flags, static_cast<unsigned>(PS_FLAG_DISCOVERABLE));
            EXPECT_STREQ(peer_server_getprop(ps, "Port", ""), "1534");
            // The master is no slave.
            EXPECT_TRUE(slaves().empty());
        });
    });
}

TEST_F(DiscoveryTest, StopClosesTheSocketOnceItsReceiveReturns) {
    start({kLo}, false);
    run_with_loop([&] {
        // The stop has to run on the dispatch thread, like the other calls into discovery.
        on_loop([] { EXPECT_EQ(discovery_stop_udp(), 0); });
        // The port is free again once the pending receive has come back.
        bool closed = false;
        // Up to 10,000 rounds with a millisecond between them, so at least ten seconds before the
        // test gives up. Going through on_loop each time lets the loop handle the returning
        // receive in between.
        for (int i = 0; i < 10000 && !closed; i++) {
            on_loop([&] { closed = discovery_udp_test_port() == 0; });
            if (!closed)
                usleep(1000);
        }
        EXPECT_TRUE(closed);
        // Binding the port is the real proof: it would fail if the socket were still open behind a
        // reported port of 0.
        UdpSocket again(port_);
        EXPECT_EQ(again.port(), port_);
    });
}

TEST_F(DiscoveryTest, AReplacedSocketIsClosedOnceItsReceiveReturns) {
    std::optional<UdpSocket> holder(std::in_place, port_);
    start({kLo}, false);
    int old_port = discovery_udp_test_port();
    run_with_loop([&] {
        on_loop([&] {
            // Thirty seconds of silence with the master's port still held: the refresh gives up
            // the old socket and opens another one.
            fake_now = kT0 + 30;
            discovery_udp_test_refresh();
            EXPECT_NE(discovery_udp_test_port(), old_port);
        });
        // The old port is free again once its pending receive has come back.
        bool free = false;
        for (int i = 0; i < 10000 && !free; i++) {
            // The probe closes at the end of each round, so it does not hold the port against its
            // own next attempt. When the port is still taken, port() is -1 and cannot match.
            UdpSocket probe(old_port);
            free = probe.port() == old_port;
            if (!free)
                usleep(1000);
        }
        EXPECT_TRUE(free);
        // The new socket serves.
        UdpSocket peer;
        int now_port = 0;
        // The port is read on the dispatch thread and kept in a local variable for the helper
        // thread.
        on_loop([&] { now_port = discovery_udp_test_port(); });
        peer.send_to(now_port, packet(kReqInfo));
        std::optional<std::pair<std::string, int>> answer = peer.recv();
        ASSERT_TRUE(answer.has_value());
        // The answer comes from the new port, so sending uses the new socket as well as receiving.
        EXPECT_EQ(answer->second, now_port);
    });
}

// Random datagrams built from pieces that reach every parser.
std::string random_datagram(std::mt19937& rng) {
    // Whole properties, broken ones, and numbers at the edges of the slave entry checks. Strung
    // together at random they often come close to valid texts, which pure noise would hardly ever
    // do.
    static const char* const pieces[] = {
        "ID=",
        "ID=fz",
        "TransportName=TCP",
        "TransportName=UNIX",
        "Host=127.0.0.1",
        "Host=127.0.0.",
        "Host=10.9.9.9",
        "Port=1",
        "=",
        ":",
        "0:",
        "60000:",
        "4000:",
        "127.0.0.1",
        "65536",
        "18446744073709551616",
        "3600000:",
        "Name=",
        "\xff\xfe",
        "VYR2",
    };
    // Gives 0 to n - 1, so pick(4) == 0 is true about one time in four. n must not be 0.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::string s;
    if (pick(4) == 0) {
        // One datagram in four is plain noise. Most of those stay under 24 bytes; one in five may
        // reach 9,099, more than the 8,952 bytes of the longest packet that discovery sends.
        size_t n = pick(5) == 0 ? pick(9100) : pick(24);
        for (size_t i = 0; i < n; i++) s += static_cast<char>(rng());
        return s;
    }
    // Types 0 to 7, so the five known ones are mixed with some that do not exist.
    s = "VYR2"s + static_cast<char>(pick(8));
    // Each of the remaining header bytes is zero seven times out of eight, as in a proper packet.
    for (int i = 0; i < 3; i++) s += pick(8) == 0 ? static_cast<char>(rng()) : '\0';
    size_t texts = pick(12);
    for (size_t t = 0; t < texts; t++) {
        size_t parts = 1 + pick(3);
        for (size_t p = 0; p < parts; p++) {
            if (pick(6) == 0) {
                s += static_cast<char>(rng());
            } else {
                s += pieces[pick(std::size(pieces))];
            }
        }
        // Texts between others are always ended; the last one is left open about one time in
        // three, to reach the checks for an unended tail.
        if (t + 1 < texts || pick(3) != 0)
            s += '\0';
    }
    return s;
}

// Forwards packets only to the test's own sockets: random slave entries must
// not reach whatever else listens on loopback.
std::set<int>* forward_ports = nullptr;
// The hook has no other way to the test's socket, so it is kept here, like the set of ports. That
// set is changed on the dispatch thread, where the packets are sent from as well.
int forward_fd = -1;

void forward_to_test_sockets(const void* buf, size_t size, const char* addr, int port, void*) {
    // The checks run from the address to the port set, and a packet that fails one of them is
    // dropped without an error, so discovery carries on as if it had been sent.
    if (strcmp(addr, "127.0.0.1") != 0 || forward_ports == nullptr || forward_ports->count(port) == 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sendto(forward_fd, buf, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

TEST_F(DiscoveryTest, KeepsServingWhileRandomDatagramsArrive) {
    std::set<int> ports;
    forward_ports = &ports;
    forward_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<ip_ifc_info> ifcs = {kLo};
    DiscoveryUdpTestHooks h{};
    h.clock = fake_clock;
    h.port = port_;
    h.ifc_list = ifcs.data();
    h.ifc_cnt = 1;
    h.send = forward_to_test_sockets;
    discovery_udp_set_test_hooks(&h);
    // With a peer of its own discovery has something to answer each probe with.
    add_peer("TCP:127.0.0.1:1534", tcp_props("127.0.0.1"), kLocal);
    ASSERT_EQ(discovery_start_udp(), 0);
    ASSERT_EQ(discovery_udp_test_port(), port_);

    run_with_loop([&] {
        // A fixed seed, so a failing batch comes up again in the next run.
        std::mt19937 rng(12345);
        UdpSocket fuzzer;
        // A fresh probe after every batch proves the datagrams before it were
        // taken: it gets an answer only after them. It asks again if its
        // datagram was dropped by a full receive buffer.
        auto probe = [&](const std::string& bytes) {
            auto s = std::make_unique<UdpSocket>();
            // The port is entered before the request goes out; otherwise the hook would drop the
            // answer. It is done on the loop because the hook reads the set there.
            on_loop([&] { ports.insert(s->port()); });
            for (int attempt = 0; attempt < 5; attempt++) {
                s->send_to(port_, bytes);
                // Any datagram will do as a sign of life, the greeting of a new slave included.
                if (s->recv(2000))
                    return true;
            }
            return false;
        };
        // 150 batches of 16 make 2,400 random datagrams. The small batches with a probe after each
        // one keep the receive buffer from filling up, and they narrow a failure down to a few
        // datagrams.
        for (int batch = 0; batch < 150; batch++) {
            for (int i = 0; i < 16; i++) fuzzer.send_to(port_, random_datagram(rng));
            ASSERT_TRUE(probe(packet(kReqInfo))) << "batch " << batch;
        }
        // Still taking what is well formed.
        UdpSocket last;
        last.send_to(port_, packet(kAckInfo, {"ID=after", "TransportName=TCP", "Host=127.0.0.1"}));
        // Handled after the announcement sent just before it, so once the probe is answered the
        // new peer must be listed.
        ASSERT_TRUE(probe(packet(kReqInfo)));
        on_loop([] {
            EXPECT_NE(peer_server_find("after"), nullptr);
            EXPECT_LE(slaves().size(), static_cast<size_t>(DISCOVERY_MAX_SLAVES));
            EXPECT_LE(remote_peer_count(), DISCOVERY_MAX_REMOTE_PEERS);
            // The random datagrams may well have named peers to remove, but the local one has to
            // outlast them.
            EXPECT_NE(peer_server_find("TCP:127.0.0.1:1534"), nullptr);
        });
    });
    close(forward_fd);
    forward_ports = nullptr;
}

// ---- two agents on one host ------------------------------------------------

// A started agent; stopped and reaped whatever happens to the test.
class AgentProcess {
public:
    AgentProcess(const std::string& program, const std::string& log) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the agents. The copy that dup2 makes as
        // standard output does not carry the flag and stays open in the agent.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // Returns only when the program could not be started. _exit is used then because the
            // child must not flush output buffers copied from the test or run its exit handlers.
            execl(program.c_str(), program.c_str(), "-S", "-L", log.c_str(), "-l", "discovery", nullptr);
            _exit(127);
        }
        // The parent gives up its writing end; otherwise a read would never see the end of the
        // stream when the agent dies early.
        close(out[1]);
        out_ = out[0];
    }
    ~AgentProcess() {
        // The check is needed: after a failed fork or a completed stop() the value is -1, and kill
        // with -1 would signal every process it may reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the child, so that no zombie is left and its ports are free before the test
            // goes on.
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The "Server-Properties:" line the agent prints once discovery runs.
    std::string server_properties() {
        std::string line;
        char c;
        // Read byte by byte, so nothing after the line end is taken from the pipe. A timeout of 30
        // s for a byte, or an agent that ends, gives "".
        while (line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || read(out_, &c, 1) != 1)
                return "";
            line += c;
        }
        // Only the first line is looked at; if it is a different one the result is also "", which
        // the callers check for.
        return line.rfind("Server-Properties: ", 0) == 0 ? line : "";
    }
    // The server port from those properties.
    static int port_of(const std::string& props) {
        // The search text is 8 characters long, so at + 8 is the first digit; atoi stops at the
        // closing quote. 0 stands for a missing port.
        size_t at = props.find("\"Port\":\"");
        return at == std::string::npos ? 0 : atoi(props.c_str() + at + 8);
    }
    // SIGTERM is the orderly stop that announces PEERS_REMOVED; true when it
    // ended by itself.
    bool stop() {
        if (pid_ <= 0)
            return false;
        kill(pid_, SIGTERM);
        // Looks once a millisecond, for at least 30 s in all.
        for (int i = 0; i < 30000; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The child has been reaped, so its id may be given to another process; clearing
                // it keeps the destructor from sending a signal there.
                pid_ = -1;
                return true;
            }
            usleep(1000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A message connection spoken by hand: escape framing in text mode, the
// Hello, and commands whose replies are picked out by token.
class RawChannel {
public:
    explicit RawChannel(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Set before the Hello, because send_message writes only while ok_ is true.
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        // The Hello goes out at once, without waiting for the one from the other side;
        // next_message hands that one out later like any other message.
        if (ok_)
            send_message("E\0Locator\0Hello\0[]\0"s);
    }
    ~RawChannel() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawChannel(const RawChannel&) = delete;
    RawChannel& operator=(const RawChannel&) = delete;
    bool ok() const { return ok_; }

    // The result text of Locator getPeers, "" when no reply came.
    std::string get_peers() {
        // A new token for each request, so a late reply to an earlier one is not taken for the
        // current answer.
        std::string token = std::to_string(++token_);
        send_message("C\0"s + token + "\0Locator\0getPeers\0"s);
        // The zero after the token belongs to the prefix: without it, token 1 would also match the
        // reply to token 12.
        std::string head = "R\0"s + token + "\0"s;
        while (std::optional<std::string> m = next_message()) {
            // Messages that do not start this way, such as the other side's Hello or events, are
            // read and dropped.
            if (m->rfind(head, 0) == 0)
                return m->substr(head.size());
        }
        return "";
    }

private:
    // Byte 3 is the escape. Inside a message it is sent as 3 0, and 3 1 ends the message, so
    // "a\3b" travels as a 3 0 b 3 1.
    void send_message(const std::string& msg) {
        std::string wire;
        for (char ch : msg) {
            wire += ch;
            if (ch == '\3')
                wire += '\0';
        }
        wire += "\3\1";
        // Once a write has failed or was short, ok_ stays false and nothing more is written, as
        // the other side could no longer find the message borders.
        ok_ = ok_ && write(fd_, wire.data(), wire.size()) == static_cast<ssize_t>(wire.size());
    }
    std::optional<std::string> next_message() {
        for (;;) {
            // One read may bring several messages, so finished ones wait here and are handed out
            // in order before the socket is read again.
            if (!complete_.empty()) {
                std::string m = complete_.front();
                complete_.erase(complete_.begin());
                return m;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            ssize_t n = poll(&p, 1, 30000) > 0 ? read(fd_, buf, sizeof(buf)) : -1;
            // Covers a closed connection, an error and 30 s of silence in the same way.
            if (n <= 0)
                return std::nullopt;
            for (ssize_t i = 0; i < n; i++) decode(static_cast<uint8_t>(buf[i]));
        }
    }
    // Takes the stream one byte at a time and keeps its state between calls, so a message, or even
    // an escape pair, may be split over two reads. After byte 3, a 0 stands for a literal 3 and a
    // 1 ends the message; any other byte is dropped.
    void decode(uint8_t b) {
        if (!esc_) {
            if (b == 3) {
                esc_ = true;
            } else {
                current_ += static_cast<char>(b);
            }
            return;
        }
        esc_ = false;
        if (b == 0)
            current_ += '\3';
        if (b == 1) {
            complete_.push_back(current_);
            current_.clear();
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    unsigned token_ = 0;
    bool esc_ = false;
    std::string current_;
    std::vector<std::string> complete_;
};

// Polls getPeers until `id` is listed (want true) or no longer listed.
bool wait_for_peer(RawChannel& ch, const std::string& id, bool want) {
    // The quotes around the ID are part of the search, so port 1534 does not match a peer at port
    // 15341.
    const std::string needle = "\"ID\":\"" + id + "\"";
    // 300 rounds with a tenth of a second between them, so at least 30 s.
    for (int i = 0; i < 300; i++) {
        bool listed = ch.get_peers().find(needle) != std::string::npos;
        if (listed == want)
            return true;
        usleep(100'000);
    }
    return false;
}

TEST(DiscoveryAgents, TwoAgentsOnOneHostListEachOther) {
    // The test runs in a network namespace of its own, so these agents own UDP port 1534.
    std::string program = VYR_AGENT_PROGRAM;
    std::string dir = testing::TempDir();
    std::string log1 = dir + "discovery_agent1_" + std::to_string(getpid()) + ".log";
    std::string log2 = dir + "discovery_agent2_" + std::to_string(getpid()) + ".log";
    unlink(log1.c_str());
    unlink(log2.c_str());

    AgentProcess first(program, log1);
    // Also waits until the first agent's discovery is running. The second one is started only
    // after that, which settles who becomes the master.
    std::string props1 = first.server_properties();
    ASSERT_NE(props1, "");
    {
        // The first agent is the master: UDP 1534 is taken.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(DISCOVERY_UDP_PORT);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zero address means any local address, so the bind fails whichever address the agent
        // has taken the port on.
        EXPECT_NE(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        close(s);
    }
    AgentProcess second(program, log2);
    std::string props2 = second.server_properties();
    ASSERT_NE(props2, "");
    int port1 = AgentProcess::port_of(props1);
    int port2 = AgentProcess::port_of(props2);
    ASSERT_GT(port1, 0);
    ASSERT_GT(port2, 0);
    // The namespace has no interface but loopback, so that is the address in the IDs of both
    // agents.
    const std::string id1 = "TCP:127.0.0.1:" + std::to_string(port1);
    const std::string id2 = "TCP:127.0.0.1:" + std::to_string(port2);

    {
        RawChannel to_first(port1);
        RawChannel to_second(port2);
        ASSERT_TRUE(to_first.ok());
        ASSERT_TRUE(to_second.ok());
        // Both learn of each other when the second starts, long before the
        // first refresh; the bound of the wait only keeps a failure from hanging.
        EXPECT_TRUE(wait_for_peer(to_first, id2, true));
        EXPECT_TRUE(wait_for_peer(to_second, id1, true));
        // The second stops: its PEERS_REMOVED takes its peer out of the first's list at once.
        EXPECT_TRUE(second.stop());
        EXPECT_TRUE(wait_for_peer(to_first, id2, false));
    }
    // Stopped before the logs are read, so that both agents have finished writing.
    EXPECT_TRUE(first.stop());

    std::string text1 = read_file(log1);
    std::string text2 = read_file(log2);
    EXPECT_NE(text1.find("UDP discovery server created at port 1534"), std::string::npos) << text1;
    EXPECT_NE(text2.find("Cannot bind to default UDP port 1534"), std::string::npos) << text2;
    size_t at = text2.find("UDP discovery server created at port ");
    ASSERT_NE(at, std::string::npos) << text2;
    // atoi reads the number right after the phrase; the second agent must have ended up on a
    // different port from the first.
    EXPECT_NE(atoi(text2.c_str() + at + strlen("UDP discovery server created at port ")), DISCOVERY_UDP_PORT);
    // Found in the second agent's own log: it took back its peer itself while stopping, so the
    // peer did not merely go stale at the first.
    EXPECT_NE(text2.find("PEERS_REMOVED " + id2), std::string::npos) << text2;
}

// The UDP datagram counters of this network namespace.
struct UdpCounters {
    long long in = 0;
    long long out = 0;
};

UdpCounters udp_counters() {
    std::ifstream f("/proc/net/snmp");
    std::string head, values;
    UdpCounters c;
    // The file comes in pairs of lines, first the names and then the values, so two lines are read
    // at a time. If the file cannot be read, both counters stay 0.
    while (std::getline(f, head) && std::getline(f, values)) {
        // The colon and the space keep the UdpLite lines from matching.
        if (head.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream names(head), nums(values);
        std::string name, num;
        // Names and values are matched by position. Both lines begin with the word "Udp:", which
        // is read as the first pair and keeps the two in step.
        while (names >> name && nums >> num) {
            if (name == "InDatagrams")
                c.in = std::stoll(num);
            if (name == "OutDatagrams")
                c.out = std::stoll(num);
        }
        break;
    }
    return c;
}

TEST(DiscoveryAgents, AFloodOfCraftedDatagramsIsNotAmplified) {
    // The test has a network namespace of its own: the agents and this
    // process are all the UDP traffic the namespace's counters see.
    std::string program = VYR_AGENT_PROGRAM;
    std::string dir = testing::TempDir();
    std::string log1 = dir + "discovery_flood1_" + std::to_string(getpid()) + ".log";
    std::string log2 = dir + "discovery_flood2_" + std::to_string(getpid()) + ".log";
    unlink(log1.c_str());
    unlink(log2.c_str());
    AgentProcess first(program, log1);
    std::string props1 = first.server_properties();
    ASSERT_NE(props1, "");
    const int port1 = AgentProcess::port_of(props1);

    // Taken once the first agent is up, so its starting packets are not part of the sum. From here
    // on each datagram sent or read by this process has to be counted, or it would be put down to
    // the agent.
    const UdpCounters before = udp_counters();
    size_t ours_sent = 0;
    size_t ours_received = 0;
    // A hundred fake peers follow the slave list, as a real slave would.
    std::vector<std::unique_ptr<UdpSocket>> fakes;
    for (int i = 0; i < 100; i++) {
        fakes.push_back(std::make_unique<UdpSocket>());
        fakes.back()->send_to(DISCOVERY_UDP_PORT, packet(kReqSlaves));
        ours_sent++;
    }
    UdpSocket probe_socket;
    // Waits until the agent has taken everything sent before: it answers in order.
    auto probe = [&] {
        for (int attempt = 0; attempt < 10; attempt++) {
            probe_socket.send_to(DISCOVERY_UDP_PORT, packet(kReqInfo));
            ours_sent++;
            // Other types are read and counted too. The agent has a peer of its own, so a REQ_INFO
            // brings an ACK_INFO sooner or later; when none comes within 3 s the request is sent
            // again.
            while (auto d = probe_socket.recv(3000)) {
                ours_received++;
                if (d->first.size() > 4 && static_cast<uint8_t>(d->first[4]) == kAckInfo)
                    return true;
            }
        }
        return false;
    };
    // Empties the queues of the test's sockets, so that what the agent sends keeps fitting in, and
    // adds what was read to this process's share.
    auto drain = [&] {
        for (const auto& f : fakes) ours_received += f->drain();
        ours_received += probe_socket.drain();
    };
    // Settles the answers to the hundred first requests before the flood begins.
    ASSERT_TRUE(probe());
    drain();

    // 10,000 crafted datagrams: slave lists full of new slaves, peers to
    // learn and relay, requests for everything and for the slave list.
    int next_slave = 0;
    for (int i = 0; i < 10000; i++) {
        // There are 100 senders, and 100 is a multiple of 4, so each socket always sends the same
        // one of the four kinds, a hundred times in all.
        const UdpSocket& from = *fakes[static_cast<size_t>(i) % fakes.size()];
        std::string p;
        switch (i % 4) {
        case 0: {
            std::vector<std::string> entries;
            // Gives no slave twice: the port runs from 20000 to 59999, and after 40,000 slaves the
            // third number of the address goes up by one. With 2,500 packets of 80 entries this
            // makes 200,000 slaves, so the third number goes from 1 to 5.
            for (int e = 0; e < 80; e++, next_slave++)
                entries.push_back("60000:" + std::to_string(20000 + next_slave % 40000) + ":127.0." +
                                  std::to_string(1 + next_slave / 40000 % 250) + "." + std::to_string(2 + e));
            p = packet(kAckSlaves, entries);
            break;
        }
        case 1:
            p = packet(kAckInfo, {"ID=fake" + std::to_string(i), "TransportName=TCP", "Host=127.0.0.1",
                                  "Port=" + std::to_string(1000 + i % 60000)});
            break;
        case 2:
            p = packet(kReqInfo);
            break;
        default:
            p = packet(kReqSlaves);
            break;
        }
        from.send_to(DISCOVERY_UDP_PORT, p);
        ours_sent++;
        // Every fifty datagrams the test waits for the agent to catch up. Without that, most of
        // the flood might be lost in a full receive buffer and the agent would have little to
        // answer.
        if (i % 50 == 49) {
            ASSERT_TRUE(probe()) << "datagram " << i;
            drain();
        }
    }
    ASSERT_TRUE(probe());
    drain();
    const UdpCounters after = udp_counters();
    // The counters cover the whole namespace, so taking off this process's own datagrams leaves
    // those of the agent.
    const long long agent_sent = after.out - before.out - static_cast<long long>(ours_sent);
    const long long agent_received = after.in - before.in - static_cast<long long>(ours_received);
    // Also guards the division below against zero.
    ASSERT_GT(agent_received, 0);
    const double ratio = static_cast<double>(agent_sent) / static_cast<double>(agent_received);
    std::printf("discovery flood: %lld datagrams received by the agent, %lld sent: %.2f sent per received\n",
                agent_received, agent_sent, ratio);
    RecordProperty("sent_per_received", std::to_string(ratio));
    // Compared as whole numbers, so no rounding of the ratio can decide the result. The bound is
    // six datagrams sent for one received.
    EXPECT_LE(agent_sent, 6 * agent_received);

    // A real agent still finds the flooded one, and the other way round.
    AgentProcess second(program, log2);
    std::string props2 = second.server_properties();
    ASSERT_NE(props2, "");
    const int port2 = AgentProcess::port_of(props2);
    RawChannel to_first(port1);
    RawChannel to_second(port2);
    ASSERT_TRUE(to_first.ok());
    ASSERT_TRUE(to_second.ok());
    // The flood has filled the first agent with made-up peers and slaves; the real newcomer still
    // has to find a place in its list.
    EXPECT_TRUE(wait_for_peer(to_first, "TCP:127.0.0.1:" + std::to_string(port2), true));
    EXPECT_TRUE(wait_for_peer(to_second, "TCP:127.0.0.1:" + std::to_string(port1), true));
}

} // namespace
