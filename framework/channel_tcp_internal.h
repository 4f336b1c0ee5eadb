// The socket transport's record behind each channel, shared by the transport's
// sources (plain sockets, and the SSL connections of channel_ssl.cpp) and by
// its tests, with the few timing hooks the tests need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/events_internal.h"
#include "framework/inputbuf.h"
#include "framework/ip_ifc.h"
#include "framework/outputbuf.h"

// Output waiting behind shared bytes: either a filled buffer, or shared bytes
// still to be framed (from `pos`). Heap nodes of a singly-linked list.
struct PendingOutput {
    PendingOutput* next;
    OutputBuffer* obuf; // a filled buffer, or null
    SharedBytes* bytes; // else: shared data, one reference held
    size_t pos;         // of it, bytes already framed into the queue
};

// ChannelTCP::magic while the record lives.
inline constexpr int CHANNEL_TCP_MAGIC = 0x27208956;

// One socket channel. Standard layout: the transport finds it from the
// InputBuf, OutputFraming and OutputQueue it embeds. Dispatch thread only;
// the two requests are owned by a worker between posting and completion.
struct ChannelTCP {
    Channel* chan = nullptr;           // the channel it carries
    int magic = 0;                     // CHANNEL_TCP_MAGIC while alive, 0 once deleted
    int socket = -1;                   // the connected socket, -1 once closed
    sockaddr_storage addr_buf = {};    // the peer's address
    socklen_t addr_len = 0;            // its length
    void* ssl = nullptr;               // the SSL connection object; null for plain sockets
    int unix_domain = 0;               // 1 for a UNIX-domain socket
    int lock_cnt = 0;                  // references; the first belongs to the reading side
    int read_pending = 0;              // a read request is out
    unsigned char* read_buf = nullptr; // where the pending read puts its bytes
    size_t read_buf_size = 0;          // and how many it may put there
    int read_done = 0;                 // result of an SSL read
    int pipefd[2] = {-1, -1};          // pipe through which file data is spliced into the socket
    InputBuf ibuf;                     // received bytes and their framing
    OutputFraming framing = {};        // framing writer of the channel's output (holds the open binary block)
    OutputBuffer* obuf = nullptr;      // the buffer being filled; out.cur/out.end run over it
    int out_errno = 0;                 // the first output error; once set, output is discarded
    int out_flush_cnt = 0;             // flush events posted and not yet run (0 to 2)
    int out_eom_cnt = 0;               // messages ended in the current buffer
    OutputQueue out_queue;             // filled buffers waiting to be sent
    AsyncReqInfo wr_req = {};          // the send of the queue's head
    AsyncReqInfo rd_req = {};          // the receive into the input buffer (its result; SSL: the socket wait)
    EventFdWatch rd_watch = {};        // plain sockets: the dispatch thread's wait for bytes to read
    int flush_delayed = 0;             // the pending last flush was put off for the peer's congestion
    int drain_timer = 0;               // the deadline of the drain after close is queued
    int read_closed = 0;               // after our close, the reading side saw the peer's end
    int start_timer = 0;               // the deadline of an accepted channel's start is queued
    size_t out_unsent = 0;             // bytes queued and not yet written
    int input_paused = 0;              // message handling waits for the output to drain (holds a reference)
    int overflow_close = 0;            // the close for output over the hard limit is posted (holds a reference)
    // Once shared bytes (a large broadcast event) are queued, they and all
    // output after them wait here, in order, and are framed into the queue
    // as it drains, so each channel holds only a window of them.
    PendingOutput* pending_head = nullptr;
    PendingOutput* pending_tail = nullptr;
    size_t pending_bytes = 0; // of out_unsent, the bytes still waiting here
    // SSL channels only: a write that had to wait is retried with the very
    // same bytes, and the waits for the socket need descriptor sets sized
    // for it (four of `ssl_fd_words` words: read wait, its exceptional set,
    // write wait, its exceptional set).
    const unsigned char* ssl_wr_buf = nullptr;
    size_t ssl_wr_size = 0;
    unsigned long* ssl_fd_sets = nullptr; // heap (loc_alloc)
    size_t ssl_fd_words = 0;
    int ssl_rd_waiting = 0;    // the read's wait for the socket is out
    int ssl_wr_after_read = 0; // the write waits for the read side's next wake-up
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
    uint64_t read_stall_us;  // longest wait for more bytes of a long message (30 s)
    uint64_t close_drain_us; // longest wait for the peer to close after our end of stream (30 s)
    uint64_t start_limit_us; // longest time an accepted channel may take for its SSL handshake and Hello (30 s)
    size_t out_soft_limit;   // unsent output above which the channel's messages wait (4 MiB)
    size_t out_hard_limit;   // unsent output above which the channel is closed (64 MiB)
    int default_port;        // port of servers and connections without "Port" (1534)
    // Interface list of the registry peers (build_ifclist), or null.
    int (*ifclist)(int sock, int max, ip_ifc_info* list);
};

// Installs `hooks` (copied); null restores the built-in values.
void channel_tcp_set_test_hooks(const ChannelTcpTestHooks* hooks);
// The hooks in force (all zero unless a test installed some).
const ChannelTcpTestHooks& channel_tcp_hooks();
// The port of servers and connections that name none.
int channel_tcp_default_port();

// The transport names of the peers' "TransportName".
inline constexpr char kTransportTcp[] = "TCP";
inline constexpr char kTransportSsl[] = "SSL";
inline constexpr char kTransportUnix[] = "UNIX";

// The channel's close (its `close` operation): end of stream with `error`,
// then Disconnected; nothing when it already is.
void send_eof_and_close(Channel* c, int error);

// ---- Output waiting behind shared bytes (channel_tcp_pending.cpp) ----

// Nothing queued and nothing waiting.
bool output_idle(const ChannelTCP* ch);
// Appends to what waits.
void push_pending(ChannelTCP* ch, PendingOutput* p);
// Drops what waits; the count of its bytes.
size_t drop_pending(ChannelTCP* ch);
// Frames what waits into the queue while the queue holds less than a window.
void feed_output(ChannelTCP* ch);

// ---- The long-message stall watch (channel_tcp_stall.cpp) ----

struct StallWatch;
// The watch of this process, started on first use; null when no thread can
// be started (the wait is then unbounded, as it would be without the watch).
StallWatch* get_stall_watch();
// Watches a wait for `fd` to deliver bytes: after `us` without the disarm,
// the socket's receiving side is shut, which ends the wait.
void stall_watch_arm(StallWatch* w, int fd, uint64_t us);
// True when the watched wait outlasted its deadline.
bool stall_watch_disarm(StallWatch* w);

// ---- SSL connections (channel_ssl.cpp), dispatch thread only ----

// Outcome of one read or write on an SSL connection.
enum SslIoResult {
    SslIoDone,      // bytes moved (`*count` of them)
    SslIoWantRead,  // try again once the socket is readable
    SslIoWantWrite, // try again once the socket is writable
    SslIoEnd,       // the peer ended the SSL session in order
    SslIoFailed,    // anything else; `*error` is a code with OpenSSL's text
};

// The SSL connection object of a channel on `sock` (made non-blocking), in
// the accepting (`server`) or connecting role, with the process's context
// and local identity (both made on first use). Null with errno set:
// "Cannot create SSL context", "Cannot read SSL certificate", or the socket
// flags' system error.
void* ssl_connection_create(int sock, bool server);
void ssl_connection_free(void* ssl);
SslIoResult ssl_connection_read(void* ssl, void* buf, size_t size, size_t* count, int* error);
SslIoResult ssl_connection_write(void* ssl, const void* buf, size_t size, size_t* count, int* error);
// Sends our end of the SSL session (close_notify) as far as the socket takes
// it now; the socket's own shutdown follows.
void ssl_connection_shutdown(void* ssl);
