// UDP discovery on port 1534: announces the registry's discoverable peers to
// the networks of this machine, enters what others announce, and keeps the
// master/slave bookkeeping that lets several processes on one host take part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct ip_ifc_info;

// The UDP port of a host's master.
inline constexpr int DISCOVERY_UDP_PORT = 1534;
// Bounds on what unauthenticated datagrams can make this process keep: known
// slaves, and listed peers that are not this process's own (the ones
// discovery learns). A datagram that would go beyond them is dropped and logged.
inline constexpr int DISCOVERY_MAX_SLAVES = 256;
inline constexpr int DISCOVERY_MAX_REMOTE_PEERS = 256;

// Makes the discovery socket (the master's port 1534, else a free port),
// registers the registry listener, arms the 15 s refresh, lists the interfaces
// and asks everyone for their peers while announcing ours. 0, or the error
// code (a resolver code, or a message code "Socket %s error") with nothing
// started; ERR_ALREADY_RUNNING when it runs already, ERR_ALREADY_STOPPED after
// discovery_stop_udp. Dispatch thread.
int discovery_start_udp();
// Once only: sends PEERS_REMOVED for the local peers and stops; nothing is
// sent any more and the socket is closed when its pending receive returns
// (the receive is woken at once). Returns 0. Dispatch thread.
int discovery_stop_udp();

// Test hooks. Every field left zero keeps the real behaviour.
struct DiscoveryUdpTestHooks {
    time_t (*clock)();           // seconds since the epoch; null: time()
    int port;                    // the master's port; 0: 1534
    const ip_ifc_info* ifc_list; // interfaces used in place of the machine's (copied)
    int ifc_cnt;                 // entries of ifc_list; ifc_list null: the machine's
    // Takes every outgoing packet in place of the socket: the bytes and the
    // destination (dotted IPv4 address, UDP port).
    void (*send)(const void* buf, size_t size, const char* addr, int port, void* arg);
    void* send_arg;             // passed to send
    uint64_t refresh_period_us; // 0: 15 s
};
// Installs the hooks (null: none); call before discovery_start_udp.
void discovery_udp_set_test_hooks(const DiscoveryUdpTestHooks* hooks);

// A known slave as the tests see it.
struct DiscoveryUdpSlave {
    char addr[16];               // dotted IPv4 address
    int port;                    // UDP port
    time_t last_packet_time;     // newest time a packet of it was seen or reported
    time_t last_req_slaves_time; // when it last asked for the slave list, 0 for never
};
// Copies up to `max` known slaves in list order; returns how many are known.
int discovery_udp_test_slaves(DiscoveryUdpSlave* list, int max);
// The port the discovery socket is bound to, 0 without a socket.
int discovery_udp_test_port();
// Takes a datagram as if the socket had received it from addr:port (dotted
// IPv4 address). Dispatch thread.
void discovery_udp_test_receive(const void* buf, size_t size, const char* addr, int port);
// Runs one refresh step now (the timer keeps its own schedule). Dispatch thread.
void discovery_udp_test_refresh();
