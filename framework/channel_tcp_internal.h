// The socket transport's record behind each channel, shared by the transport's
// sources (plain sockets here, the SSL half later) and by its tests, with the
// few timing hooks the tests need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/inputbuf.h"
#include "framework/ip_ifc.h"
#include "framework/outputbuf.h"

// ChannelTCP::magic while the record lives.
inline constexpr int CHANNEL_TCP_MAGIC = 0x27208956;

// One socket channel. Standard layout: the transport finds it from the
// InputBuf, OutputFraming and OutputQueue it embeds. Dispatch thread only;
// the two requests are owned by a worker between posting and completion.
struct ChannelTCP {
    Channel* chan = nullptr;             // the channel it carries
    int magic = 0;                       // CHANNEL_TCP_MAGIC while alive, 0 once deleted
    int socket = -1;                     // the connected socket, -1 once closed
    sockaddr_storage addr_buf = {};      // the peer's address
    socklen_t addr_len = 0;              // its length
    void* ssl = nullptr;                 // the SSL connection object; null for plain sockets
    int unix_domain = 0;                 // 1 for a UNIX-domain socket
    int lock_cnt = 0;                    // references; the first belongs to the reading side
    int read_pending = 0;                // a read request is out
    unsigned char* read_buf = nullptr;   // where the pending read puts its bytes
    size_t read_buf_size = 0;            // and how many it may put there
    int read_done = 0;                   // result of an SSL read
    int pipefd[2] = {-1, -1};            // pipe through which file data is spliced into the socket
    InputBuf ibuf;                       // received bytes and their framing
    OutputFraming framing = {};          // framing writer of the channel's output (holds the open binary block)
    OutputBuffer* obuf = nullptr;        // the buffer being filled; out.cur/out.end run over it
    int out_errno = 0;                   // the first output error; once set, output is discarded
    int out_flush_cnt = 0;               // flush events posted and not yet run (0 to 2)
    int out_eom_cnt = 0;                 // messages ended in the current buffer
    OutputQueue out_queue;               // filled buffers waiting to be sent
    AsyncReqInfo wr_req = {};            // the send of the queue's head
    AsyncReqInfo rd_req = {};            // the receive into the input buffer
    int flush_delayed = 0;               // the pending last flush was put off for the peer's congestion
    int drain_timer = 0;                 // the deadline of the drain after close is queued
    int read_closed = 0;                 // after our close, the reading side saw the peer's end
};

// The record of a socket channel; null for a channel of another transport.
ChannelTCP* channel_tcp_of(Channel* c);

// How long the last flush of a dispatch step is put off for a peer that
// reports the congestion `level`: 2500 us per level above 0, levels above 100
// taken as 100.
uint64_t tcp_congestion_delay_us(int level);

// Timing and environment of the transport; tests shorten the waits and
// supply interface lists. A zero field keeps the built-in value.
struct ChannelTcpTestHooks {
    uint64_t read_stall_us;   // longest wait for more bytes of a long message (30 s)
    uint64_t close_drain_us;  // longest wait for the peer to close after our end of stream (30 s)
    int default_port;         // port of servers and connections without "Port" (1534)
    // Interface list of the registry peers (build_ifclist), or null.
    int (*ifclist)(int sock, int max, ip_ifc_info* list);
};

// Installs `hooks` (copied); null restores the built-in values.
void channel_tcp_set_test_hooks(const ChannelTcpTestHooks* hooks);
