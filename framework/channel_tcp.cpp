// The stream transport behind "TCP", "SSL" and "UNIX": channels on connected
// sockets whose receives and sends run on worker threads, listening servers
// that publish one registry peer per interface, and outgoing connections.
#include "framework/channel_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <type_traits>
#include <unistd.h>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_tcp_internal.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/events_internal.h"
#include "framework/fd.h"
#include "framework/inputbuf.h"
#include "framework/ip_ifc.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/outputbuf.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

static_assert(std::is_standard_layout_v<ChannelTCP>, "the record is found from the members it embeds");

namespace {

constexpr int kDefaultPort = 1534;
constexpr int kListenBacklog = 16;
constexpr int kConnectSndBuf = 16384;
constexpr int kConnectRcvBuf = 32768;
// sun_path holds 108 bytes with the terminating zero.
constexpr size_t kMaxUnixPath = 107;
constexpr uint64_t kRefreshPeriodUs = 15'000'000;
constexpr unsigned kServerPeerStaleSec = 120;
// Above this level a peer's congestion adds no further delay.
constexpr int kMaxCongestionLevel = 100;
constexpr uint64_t kCongestionStepUs = 2500;
// A flush event that is not the last one still flushes when this many
// messages have piled up in the buffer.
constexpr int kFlushEomThreshold = 4;
constexpr int kMaxFlushEvents = 2;
constexpr uint64_t kReadStallUs = 30'000'000;
constexpr uint64_t kCloseDrainUs = 30'000'000;
// After an accept failed for want of descriptors, memory or threads, the next
// one waits this long, so that a flood does not spin the dispatch thread.
constexpr uint64_t kAcceptRetryUs = 100'000;
constexpr size_t kPeerNameSize = 128;
constexpr size_t kUnixPeerIdSize = 64;
// Longest wait for an SSL connection's socket to become ready; the read or
// write is simply tried again after it.
constexpr long kSslWaitSec = 10;

inline constexpr char kTransportTcp[] = "TCP";
inline constexpr char kTransportSsl[] = "SSL";
inline constexpr char kTransportUnix[] = "UNIX";

ChannelTcpTestHooks hooks = {};
size_t ext_offset = 0;       // where a Channel keeps its ChannelTCP pointer
bool ext_reserved = false;

uint64_t read_stall_us() { return hooks.read_stall_us != 0 ? hooks.read_stall_us : kReadStallUs; }
uint64_t close_drain_us() { return hooks.close_drain_us != 0 ? hooks.close_drain_us : kCloseDrainUs; }
int default_port() { return hooks.default_port != 0 ? hooks.default_port : kDefaultPort; }

unsigned long addr_of(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Frees a getaddrinfo list at the end of a scope.
class AddrInfoList {
  public:
    AddrInfoList() = default;
    AddrInfoList(const AddrInfoList&) = delete;
    AddrInfoList& operator=(const AddrInfoList&) = delete;
    ~AddrInfoList() {
        if (list_ != nullptr) freeaddrinfo(list_);
    }
    addrinfo** out() { return &list_; }
    addrinfo* get() const { return list_; }

  private:
    addrinfo* list_ = nullptr;
};

struct SslConnectionFree {
    void operator()(void* ssl) const { ssl_connection_free(ssl); }
};

bool is_resource_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

// ---- Channel records ----

ChannelTCP*& ext_slot(Channel* c) { return *reinterpret_cast<ChannelTCP**>(reinterpret_cast<char*>(c) + ext_offset); }

ChannelTCP* tcp_of(Channel* c) {
    ChannelTCP* ch = ext_slot(c);
    VYR_ASSERT(ch != nullptr && ch->magic == CHANNEL_TCP_MAGIC);
    return ch;
}

ChannelTCP* tcp_of_inp(InputStream* inp) { return tcp_of(VYR_CONTAINER_OF(inp, Channel, inp)); }
ChannelTCP* tcp_of_out(OutputStream* out) { return tcp_of(VYR_CONTAINER_OF(out, Channel, out)); }
ChannelTCP* tcp_of_ibuf(InputBuf* ibuf) { return VYR_CONTAINER_OF(ibuf, ChannelTCP, ibuf); }
ChannelTCP* tcp_of_framing(OutputFraming* f) { return VYR_CONTAINER_OF(f, ChannelTCP, framing); }
ChannelTCP* tcp_of_queue(OutputQueue* q) { return VYR_CONTAINER_OF(q, ChannelTCP, out_queue); }

bool is_disconnected(const ChannelTCP* ch) { return ch->chan->state == ChannelStateDisconnected; }

void tcp_lock(Channel* c);
void tcp_unlock(Channel* c);
void send_eof_and_close(Channel* c, int error);
void cancel_drain_timer(ChannelTCP* ch);

void lock_record(ChannelTCP* ch) { tcp_lock(ch->chan); }
void unlock_record(ChannelTCP* ch) { tcp_unlock(ch->chan); }

void delete_channel(ChannelTCP* ch) {
    Channel* c = ch->chan;
    trace(LOG_PROTOCOL, "Deleting channel %#lx", addr_of(c));
    channel_clear_broadcast_group(c);
    if (ch->socket >= 0) ::close(ch->socket);
    ch->socket = -1;
    list_remove(&c->chanlink);
    if (list_is_empty(&channel_root) && list_is_empty(&channel_server_root)) shutdown_set_stopped(&channel_shutdown);
    ch->magic = 0;
    output_queue_clear(&ch->out_queue);
    if (ch->ssl != nullptr) ssl_connection_free(ch->ssl);
    ch->ssl = nullptr;
    loc_free(ch->ssl_fd_sets);
    ch->ssl_fd_sets = nullptr;
    for (int& fd : ch->pipefd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (ch->obuf != nullptr) output_queue_free_obuf(ch->obuf);
    ch->obuf = nullptr;
    // The message layer frees the peer's service list when the channel is
    // reported closed; a channel that never opened may still carry one.
    if (c->peer_service_list != nullptr) {
        for (int i = 0; i < c->peer_service_cnt; i++) loc_free(c->peer_service_list[i]);
        loc_free(c->peer_service_list);
        c->peer_service_list = nullptr;
    }
    loc_free(c->peer_name);
    c->peer_name = nullptr;
    ext_slot(c) = nullptr;
    channel_free(c);
    delete ch;
}

void tcp_lock(Channel* c) {
    VYR_ASSERT(is_dispatch_thread());
    ChannelTCP* ch = tcp_of(c);
    VYR_ASSERT(ch->lock_cnt > 0);
    ch->lock_cnt++;
}

void tcp_unlock(Channel* c) {
    VYR_ASSERT(is_dispatch_thread());
    ChannelTCP* ch = tcp_of(c);
    VYR_ASSERT(ch->lock_cnt > 0);
    if (--ch->lock_cnt == 0) delete_channel(ch);
}

bool tcp_is_closed(Channel* c) { return c->state == ChannelStateDisconnected; }

// ---- The long-message stall watch ----
//
// While a long message is read the dispatch thread blocks until the worker's
// receive completes. A thread of its own watches that wait: when no byte
// comes for too long it shuts the socket's receiving side, which ends the
// receive (and with it the message) instead of freezing the whole program.

struct StallWatch {
    pthread_mutex_t lock;
    pthread_cond_t cond;      // on the monotonic clock
    int fd;                   // the socket watched while armed
    bool armed;               // a wait is watched
    bool fired;               // the wait outlasted its deadline and the socket was shut
    struct timespec deadline; // monotonic
};

StallWatch* stall_watch = nullptr;
pid_t stall_watch_pid = 0;    // the process whose thread serves stall_watch

void* stall_watch_main(void* arg) {
    StallWatch* w = static_cast<StallWatch*>(arg);
    pthread_mutex_lock(&w->lock);
    for (;;) {
        if (!w->armed) {
            pthread_cond_wait(&w->cond, &w->lock);
            continue;
        }
        pthread_cond_timedwait(&w->cond, &w->lock, &w->deadline);
        if (!w->armed) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (time_cmp(&now, &w->deadline) < 0) continue;
        // The socket stays open: the dispatch thread is blocked in the wait
        // and closes nothing until it is disarmed.
        shutdown(w->fd, SHUT_RD);
        w->fired = true;
        w->armed = false;
    }
    return nullptr;
}

// The watch of this process, started on first use; null when no thread can
// be started (the wait is then unbounded, as it would be without the watch).
StallWatch* get_stall_watch() {
    // A daemon's fork leaves the thread behind in the parent.
    if (stall_watch != nullptr && stall_watch_pid == getpid()) return stall_watch;
    auto* w = static_cast<StallWatch*>(loc_alloc_zero(sizeof(StallWatch)));
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&w->lock, nullptr) == 0 && pthread_cond_init(&w->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    pthread_t thread;
    if (ok && pthread_create(&thread, &pthread_create_attr, stall_watch_main, w) == 0) {
        pthread_detach(thread);
        stall_watch = w;
        stall_watch_pid = getpid();
        return w;
    }
    trace(LOG_ALWAYS, "Cannot start the watch of long messages: waits for them are not bounded");
    loc_free(w);
    return nullptr;
}

void stall_watch_arm(StallWatch* w, int fd, uint64_t us) {
    pthread_mutex_lock(&w->lock);
    w->fd = fd;
    w->fired = false;
    clock_gettime(CLOCK_MONOTONIC, &w->deadline);
    time_add_usec(&w->deadline, us);
    w->armed = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

// True when the watched wait outlasted its deadline.
bool stall_watch_disarm(StallWatch* w) {
    pthread_mutex_lock(&w->lock);
    w->armed = false;
    bool fired = w->fired;
    w->fired = false;
    pthread_mutex_unlock(&w->lock);
    return fired;
}

// ---- SSL waits ----
//
// An SSL connection is read and written on the dispatch thread, on its
// non-blocking socket; only the wait for the socket to become ready goes to a
// worker, as a select request, after which the same read or write is tried
// again.

// Posts `req` as a wait for the channel's socket: readable or, with
// `writable`, writable, and always exceptional conditions.
void post_ssl_wait(ChannelTCP* ch, AsyncReqInfo* req, unsigned long* sets, bool writable, EventCallBack done) {
    const size_t words = ch->ssl_fd_words;
    std::memset(sets, 0, 2 * words * sizeof(unsigned long));
    fd_set* want = reinterpret_cast<fd_set*>(sets);
    fd_set* exceptional = reinterpret_cast<fd_set*>(sets + words);
    async_req_fd_set(ch->socket, want);
    async_req_fd_set(ch->socket, exceptional);
    req->done = done;
    req->type = AsyncReqSelect;
    req->u.select.nfds = ch->socket + 1;
    req->u.select.readfds = writable ? nullptr : want;
    req->u.select.writefds = writable ? want : nullptr;
    req->u.select.errorfds = exceptional;
    req->u.select.timeout.tv_sec = kSslWaitSec;
    req->u.select.timeout.tv_nsec = 0;
    async_req_post(req);
}

unsigned long* ssl_read_sets(ChannelTCP* ch) { return ch->ssl_fd_sets; }
unsigned long* ssl_write_sets(ChannelTCP* ch) { return ch->ssl_fd_sets + 2 * ch->ssl_fd_words; }

// Our end of the stream: the SSL session's close first, then the socket's.
void shutdown_output(ChannelTCP* ch) {
    if (ch->ssl != nullptr) ssl_connection_shutdown(ch->ssl);
    shutdown(ch->socket, SHUT_WR);
}

// ---- Reading ----

void tcp_channel_read_done(void* arg);
void ssl_read_wait_done(void* arg);
void ssl_try_write(ChannelTCP* ch);

// Reads the SSL connection into the pending read's place now; the outcome
// goes to the read completion as a posted event, unless the socket must be
// waited for first.
void ssl_try_read(ChannelTCP* ch) {
    size_t n = 0;
    int error = 0;
    SslIoResult r = ssl_connection_read(ch->ssl, ch->read_buf, ch->read_buf_size, &n, &error);
    // A write that needs the peer's bytes was left to this side's wake-up:
    // this read may just have taken them from the socket, so that a wait of
    // its own would not see them.
    if (ch->ssl_wr_after_read) {
        ch->ssl_wr_after_read = 0;
        ssl_try_write(ch);
    }
    if (r == SslIoWantRead || r == SslIoWantWrite) {
        ch->ssl_rd_waiting = 1;
        post_ssl_wait(ch, &ch->rd_req, ssl_read_sets(ch), r == SslIoWantWrite, ssl_read_wait_done);
        return;
    }
    if (r == SslIoFailed && !is_disconnected(ch)) {
        trace(LOG_ALWAYS, "Can't SSL_read() on channel %#lx: %s", addr_of(ch->chan), errno_to_str(error));
    }
    ch->read_done = r == SslIoDone ? static_cast<int>(n) : 0;
    ch->rd_req.done = tcp_channel_read_done;
    ch->rd_req.error = 0;
    ch->rd_req.u.sio.rval = ch->read_done;
    post_event(tcp_channel_read_done, &ch->rd_req);
}

void ssl_read_wait_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* ch = static_cast<ChannelTCP*>(req->client_data);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->read_pending);
    ch->ssl_rd_waiting = 0;
    ssl_try_read(ch);
}

void tcp_post_read(InputBuf* ibuf, unsigned char* buf, size_t size) {
    ChannelTCP* ch = tcp_of_ibuf(ibuf);
    if (ch->read_pending) return;
    ch->read_pending = 1;
    ch->read_buf = buf;
    ch->read_buf_size = size;
    if (ch->ssl != nullptr) {
        ssl_try_read(ch);
        return;
    }
    ch->rd_req.u.sio.bufp = buf;
    ch->rd_req.u.sio.bufsz = size;
    async_req_post(&ch->rd_req);
}

void tcp_channel_read_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* ch = static_cast<ChannelTCP*>(req->client_data);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->read_pending);
    ch->read_pending = 0;
    size_t len = 0;
    if (req->error != 0) {
        if (!is_disconnected(ch)) trace(LOG_ALWAYS, "Can't read from socket: %s", errno_to_str(req->error));
    } else if (req->u.sio.rval > 0) {
        len = static_cast<size_t>(req->u.sio.rval);
    }
    if (!is_disconnected(ch)) {
        ibuf_read_done(&ch->ibuf, len);
        return;
    }
    if (len > 0) {
        // Draining after our close: the bytes are dropped.
        tcp_post_read(&ch->ibuf, ch->ibuf.buf, ch->ibuf.buf_size);
        return;
    }
    // The peer closed its side: the reading reference goes, and with it the
    // drain deadline's unless our output still waits for the peer to read it
    // (the last write's completion cancels it then).
    ch->read_closed = 1;
    if (list_is_empty(&ch->out_queue.queue)) cancel_drain_timer(ch);
    unlock_record(ch);
}

// The pending read of an SSL channel, completed at once: each wait for the
// socket is taken from its worker and the read tried again, until it ends.
void ssl_wait_read(ChannelTCP* ch) {
    while (ch->read_pending) {
        if (cancel_event(tcp_channel_read_done, &ch->rd_req, 0) != 0) {
            tcp_channel_read_done(&ch->rd_req);
            return;
        }
        StallWatch* w = get_stall_watch();
        if (w != nullptr) stall_watch_arm(w, ch->socket, read_stall_us());
        cancel_event(ssl_read_wait_done, &ch->rd_req, 1);
        if (w != nullptr && stall_watch_disarm(w)) {
            trace(LOG_ALWAYS, "Long message stalled on channel %#lx %s: input shut", addr_of(ch->chan),
                  ch->chan->peer_name != nullptr ? ch->chan->peer_name : "");
        }
        ch->ssl_rd_waiting = 0;
        ssl_try_read(ch);
    }
}

void tcp_wait_read(InputBuf* ibuf) {
    ChannelTCP* ch = tcp_of_ibuf(ibuf);
    if (!ch->read_pending) return;
    if (ch->ssl != nullptr) {
        ssl_wait_read(ch);
        return;
    }
    if (cancel_event(tcp_channel_read_done, &ch->rd_req, 0) == 0) {
        StallWatch* w = get_stall_watch();
        if (w != nullptr) stall_watch_arm(w, ch->socket, read_stall_us());
        cancel_event(tcp_channel_read_done, &ch->rd_req, 1);
        if (w != nullptr && stall_watch_disarm(w)) {
            trace(LOG_ALWAYS, "Long message stalled on channel %#lx %s: input shut", addr_of(ch->chan),
                  ch->chan->peer_name != nullptr ? ch->chan->peer_name : "");
        }
    }
    tcp_channel_read_done(&ch->rd_req);
}

int tcp_read_stream(InputStream* inp) {
    if (inp->cur < inp->end) return *inp->cur++;
    return ibuf_get_more(&tcp_of_inp(inp)->ibuf, 0);
}

int tcp_peek_stream(InputStream* inp) {
    if (inp->cur < inp->end) return *inp->cur;
    return ibuf_get_more(&tcp_of_inp(inp)->ibuf, 1);
}

// ---- Handling messages ----

void handle_channel_msg(void* arg);

void tcp_trigger_message(InputBuf* ibuf) {
    ChannelTCP* ch = tcp_of_ibuf(ibuf);
    if (ibuf->handling_msg != HandleMsgIdle || is_disconnected(ch)) return;
    ibuf->handling_msg = HandleMsgTriggered;
    lock_record(ch);
    post_event(handle_channel_msg, ch);
}

void handle_channel_msg(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    Channel* c = ch->chan;
    if (ch->ibuf.handling_msg == HandleMsgTriggered) {
        int r = ibuf_start_message(&ch->ibuf);
        if (r < 0) {
            if (!is_disconnected(ch)) {
                trace(LOG_PROTOCOL, "Socket is shutdown by remote peer, channel %#lx %s", addr_of(c),
                      c->peer_name != nullptr ? c->peer_name : "");
                channel_close(c);
            }
        } else if (r > 0) {
            int error = trap_run([&] {
                if (c->receive != nullptr) c->receive(c);
                else handle_protocol_message(c);
            });
            if (error != 0) {
                trace(LOG_ALWAYS, "Exception in message handler: %s", errno_to_str(error));
                send_eof_and_close(c, error);
            }
        }
    }
    unlock_record(ch);
}

void channel_check_pending(Channel* c) {
    ChannelTCP* ch = tcp_of(c);
    if (ch->ibuf.message_count > 0) tcp_trigger_message(&ch->ibuf);
}

int channel_get_message_count(Channel* c) {
    ChannelTCP* ch = tcp_of(c);
    if (ch->ibuf.handling_msg != HandleMsgTriggered) return 0;
    return ch->ibuf.message_count;
}

// ---- Writing ----

void tcp_write_done(void* arg);

// The framing writer's flush: queue the window's bytes, or drop them once the
// channel is closed or its output failed, and start a fresh window.
void tcp_framing_flush(OutputFraming* f) {
    ChannelTCP* ch = tcp_of_framing(f);
    Channel* c = ch->chan;
    size_t n = static_cast<size_t>(c->out.cur - ch->obuf->buf);
    if (n > 0 && !is_disconnected(ch) && ch->out_errno == 0) {
        ch->obuf->buf_len = n;
        OutputBuffer* full = ch->obuf;
        ch->obuf = output_queue_alloc_obuf();
        output_queue_add_obuf(&ch->out_queue, full);
    }
    c->out.cur = ch->obuf->buf;
    c->out.end = ch->obuf->buf + OUTPUT_BUFFER_SIZE;
}

void tcp_flush(ChannelTCP* ch) {
    output_framing_flush(&ch->framing);
    ch->out_eom_cnt = 0;
}

void tcp_flush_event(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->out_flush_cnt > 0);
    ch->out_flush_cnt--;
    if (ch->out_flush_cnt > 0) {
        if (ch->out_eom_cnt >= kFlushEomThreshold) tcp_flush(ch);
        return;
    }
    // The last flush of a dispatch step waits for a congested peer. It is put
    // off by a timed event rather than by sleeping, so that one peer's level
    // never stalls the other channels; messages written meanwhile join it.
    uint64_t delay = tcp_congestion_delay_us(ch->chan->congestion_level);
    if (delay > 0 && !ch->flush_delayed && !is_disconnected(ch)) {
        ch->flush_delayed = 1;
        ch->out_flush_cnt++;
        post_event_with_delay(tcp_flush_event, ch, delay);
        return;
    }
    ch->flush_delayed = 0;
    tcp_flush(ch);
    unlock_record(ch);
}

void end_of_message(ChannelTCP* ch) {
    ch->out_eom_cnt++;
    if (ch->out_flush_cnt >= kMaxFlushEvents) return;
    if (ch->out_flush_cnt == 0) lock_record(ch);
    ch->out_flush_cnt++;
    post_event(tcp_flush_event, ch);
}

void tcp_write_stream(OutputStream* out, int byte) {
    ChannelTCP* ch = tcp_of_out(out);
    VYR_ASSERT(byte >= MARKER_EOS && byte <= 255);
    output_framing_write(&ch->framing, byte);
    if (byte == MARKER_EOM) end_of_message(ch);
}

void tcp_write_block_stream(OutputStream* out, const char* bytes, size_t size) {
    output_framing_write_block(&tcp_of_out(out)->framing, bytes, size);
}

void ssl_write_wait_done(void* arg);

// Writes the pending buffer's bytes to the SSL connection now; the outcome
// goes to the write completion as a posted event, unless the socket must be
// waited for first (the same bytes are written again after the wait).
void ssl_try_write(ChannelTCP* ch) {
    size_t n = 0;
    int error = 0;
    SslIoResult r = ssl_connection_write(ch->ssl, ch->ssl_wr_buf, ch->ssl_wr_size, &n, &error);
    if (r == SslIoWantRead && ch->ssl_rd_waiting) {
        // The read side already waits for the socket to become readable and
        // reads first when it does; a second wait could miss bytes it takes.
        ch->ssl_wr_after_read = 1;
        return;
    }
    if (r == SslIoWantRead || r == SslIoWantWrite) {
        post_ssl_wait(ch, &ch->wr_req, ssl_write_sets(ch), r == SslIoWantWrite, ssl_write_wait_done);
        return;
    }
    AsyncReqInfo& req = ch->wr_req;
    req.done = tcp_write_done;
    if (r == SslIoDone) {
        req.error = 0;
        req.u.sio.rval = static_cast<ssize_t>(n);
    } else {
        if (r == SslIoEnd) error = EPIPE;
        trace(LOG_PROTOCOL, "Can't SSL_write() on channel %#lx: %s", addr_of(ch->chan), errno_to_str(error));
        req.error = error;
        req.u.sio.rval = -1;
    }
    post_event(tcp_write_done, &req);
}

void ssl_write_wait_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* ch = static_cast<ChannelTCP*>(req->client_data);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC);
    ssl_try_write(ch);
}

void post_write_request(OutputBuffer* bf) {
    ChannelTCP* ch = tcp_of_queue(bf->queue);
    AsyncReqInfo& req = ch->wr_req;
    req.u.sio.bufp = bf->buf + bf->buf_pos;
    req.u.sio.bufsz = bf->buf_len - bf->buf_pos;
    // Another buffer behind this one: let the kernel fill whole segments.
    bool more = bf->link.next != &ch->out_queue.queue;
    req.u.sio.flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    lock_record(ch);
    if (ch->ssl != nullptr) {
        ch->ssl_wr_buf = static_cast<const unsigned char*>(req.u.sio.bufp);
        ch->ssl_wr_size = req.u.sio.bufsz;
        ssl_try_write(ch);
        return;
    }
    // On loopback a send carries the whole delivery to the peer, its wake-up
    // included, and costs the sending thread more than all else a reply
    // needs. While other events wait, a worker that is awake and idle takes
    // it, so that the sends of many channels run beside the dispatch thread
    // rather than on it; waking a sleeping worker would cost about as much as
    // the send itself. Otherwise the send is made here: one that finds room
    // in the socket cannot block, and only one that would wait goes to a
    // worker. Either way the completion runs as a posted event.
    if (events_have_queued() && async_req_post_to_awake(&req)) return;
    ssize_t n = 0;
    do {
        n = send(ch->socket, req.u.sio.bufp, req.u.sio.bufsz, req.u.sio.flags | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        req.error = n < 0 ? errno : 0;
        req.u.sio.rval = n;
        post_event(req.done, &req);
        return;
    }
    async_req_post(&req);
}

void tcp_write_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* ch = static_cast<ChannelTCP*>(req->client_data);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC);
    int error = req->error;
    if (error == 0 && req->u.sio.rval < 0) error = EIO;
    size_t written = error == 0 ? static_cast<size_t>(req->u.sio.rval) : 0;
    if (error != 0 && ch->out_errno == 0) ch->out_errno = error;
    output_queue_done(&ch->out_queue, error, written);
    if (list_is_empty(&ch->out_queue.queue) && is_disconnected(ch)) {
        shutdown_output(ch);
        if (ch->read_closed) cancel_drain_timer(ch);
    }
    unlock_record(ch);
}

// Runs every queued write to its end on the dispatch thread.
void drain_output_queue(ChannelTCP* ch) {
    while (!list_is_empty(&ch->out_queue.queue)) {
        cancel_event(tcp_write_done, &ch->wr_req, 1);
        tcp_write_done(&ch->wr_req);
    }
}

// Reads and drops `size` bytes left in the splice pipe, so that they never
// reach the socket ahead of later data.
void discard_pipe(ChannelTCP* ch, size_t size) {
    char buf[4096];
    while (size > 0) {
        ssize_t r = read(ch->pipefd[0], buf, size < sizeof(buf) ? size : sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        size -= static_cast<size_t>(r);
    }
}

ssize_t tcp_splice_block_stream(OutputStream* out, int fd, size_t size, int64_t* offset) {
    if (size == 0) return 0;
    ChannelTCP* ch = tcp_of_out(out);
    if (ch->ssl != nullptr || !out->supports_zero_copy) {
        char buf[OUTPUT_BUFFER_SIZE];
        return splice_block_by_copy(out, fd, size, offset, buf, sizeof(buf));
    }

    loff_t off = offset != nullptr ? static_cast<loff_t>(*offset) : 0;
    ssize_t n = 0;
    do {
        n = splice(fd, offset != nullptr ? &off : nullptr, ch->pipefd[1], nullptr, size, SPLICE_F_MOVE);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    if (offset != nullptr) *offset = off;

    // Completing the queued writes may drop the last other reference.
    lock_record(ch);
    output_framing_write_block_header(&ch->framing, static_cast<size_t>(n));
    tcp_flush(ch);
    drain_output_queue(ch);
    size_t left = static_cast<size_t>(n);
    while (left > 0 && !is_disconnected(ch) && ch->out_errno == 0) {
        ssize_t r = splice(ch->pipefd[0], nullptr, ch->socket, nullptr, left, SPLICE_F_MORE);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int error = r < 0 ? errno : EPIPE;
            ch->out_errno = error;
            trace(LOG_PROTOCOL, "Error in socket splice: %s", errno_to_str(error));
            break;
        }
        left -= static_cast<size_t>(r);
    }
    if (left > 0) discard_pipe(ch, left);
    unlock_record(ch);
    return n;
}

// ---- Starting and closing ----

void start_channel(Channel* c) {
    ChannelTCP* ch = tcp_of(c);
    notify_channel_created(c);
    if (c->connecting != nullptr) {
        c->connecting(c);
    } else {
        trace(LOG_PROTOCOL, "channel server connecting");
        send_hello_message(c);
    }
    if (!is_disconnected(ch)) ibuf_trigger_read(&ch->ibuf);
}

// The drain deadline after our close: a peer that does not close, or does not
// read what we still send, must not hold the channel, its socket and workers
// for ever. Shutting both directions ends the pending receive and any blocked
// send; their references then go as if the peer had closed.
void tcp_drain_expired(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->drain_timer);
    ch->drain_timer = 0;
    if (ch->read_pending || !list_is_empty(&ch->out_queue.queue)) {
        trace(LOG_PROTOCOL, "Peer did not close channel %#lx %s: socket shut", addr_of(ch->chan),
              ch->chan->peer_name != nullptr ? ch->chan->peer_name : "");
        shutdown(ch->socket, SHUT_RDWR);
    }
    unlock_record(ch);
}

void cancel_drain_timer(ChannelTCP* ch) {
    if (!ch->drain_timer) return;
    if (cancel_event(tcp_drain_expired, ch, 0) == 0) return;
    ch->drain_timer = 0;
    // Never the last reference: the caller holds one of its own.
    ch->lock_cnt--;
}

void send_eof_and_close(Channel* c, int error) {
    ChannelTCP* ch = tcp_of(c);
    if (is_disconnected(ch)) return;
    // Held so that the callbacks below cannot free the record under us.
    lock_record(ch);
    ibuf_flush(&ch->ibuf);
    if (ch->ibuf.handling_msg == HandleMsgTriggered && cancel_event(handle_channel_msg, ch, 0) != 0) ch->lock_cnt--;
    ch->ibuf.handling_msg = HandleMsgIdle;

    write_stream(&c->out, MARKER_EOS);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
    tcp_flush(ch);
    if (list_is_empty(&ch->out_queue.queue)) shutdown_output(ch);

    c->state = ChannelStateDisconnected;
    tcp_post_read(&ch->ibuf, ch->ibuf.buf, ch->ibuf.buf_size);
    lock_record(ch);
    ch->drain_timer = 1;
    post_event_with_delay(tcp_drain_expired, ch, close_drain_us());

    notify_channel_closed(c);
    if (c->disconnected != nullptr) {
        c->disconnected(c);
    } else {
        trace(LOG_PROTOCOL, "channel %#lx disconnected", addr_of(c));
        if (c->protocol != nullptr) protocol_release(c->protocol);
    }
    c->protocol = nullptr;
    unlock_record(ch);
}

}  // namespace

// ---- Channels on connected sockets ----

void ini_channel_tcp() {
    // Framework start may run more than once in a test program.
    if (ext_reserved) return;
    ext_offset = channel_extension(sizeof(ChannelTCP*));
    ext_reserved = true;
    // The channel layer reaches this transport only through these entries.
    static const struct {
        const char* name;
        ChannelServerCreate create;
        ChannelConnect connect;
    } kSocketTransports[] = {
        {kTransportTcp, channel_tcp_server, channel_tcp_connect},
        {kTransportSsl, channel_tcp_server, channel_tcp_connect},
        {kTransportUnix, channel_unix_server, channel_unix_connect},
    };
    for (const auto& t : kSocketTransports) add_channel_transport(t.name, t.create, t.connect);
}

ChannelTCP* create_channel(int sock, bool en_ssl, bool server, bool unix_domain) {
    VYR_ASSERT(ext_reserved);
    if (!unix_domain) {
        int on = 1;
        if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
            int error = errno;
            trace(LOG_ALWAYS, "Can't set TCP_NODELAY option on a socket: %s", errno_to_str(error));
            errno = error;
            return nullptr;
        }
        if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
            int error = errno;
            trace(LOG_ALWAYS, "Can't set SO_KEEPALIVE option on a socket: %s", errno_to_str(error));
            errno = error;
            return nullptr;
        }
    }
    std::unique_ptr<void, SslConnectionFree> ssl;
    if (en_ssl) {
        ssl.reset(ssl_connection_create(sock, server));
        if (ssl == nullptr) return nullptr;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        int error = errno;
        trace(LOG_ALWAYS, "Cannot create channel pipe : %s", errno_to_str(error));
        errno = error;
        return nullptr;
    }

    auto* ch = new ChannelTCP();
    Channel* c = channel_alloc();
    ext_slot(c) = ch;
    ch->chan = c;
    ch->magic = CHANNEL_TCP_MAGIC;
    ch->ssl = ssl.release();
    ch->unix_domain = unix_domain ? 1 : 0;
    c->inp.read = tcp_read_stream;
    c->inp.peek = tcp_peek_stream;
    c->out.write = tcp_write_stream;
    c->out.write_block = tcp_write_block_stream;
    c->out.splice_block = tcp_splice_block_stream;
    ch->obuf = output_queue_alloc_obuf();
    c->out.cur = ch->obuf->buf;
    c->out.end = ch->obuf->buf + OUTPUT_BUFFER_SIZE;
    output_framing_init(&ch->framing, &c->out, tcp_framing_flush);
    c->out_framing = &ch->framing;
    list_add_last(&c->chanlink, &channel_root);
    shutdown_set_normal(&channel_shutdown);
    c->state = ChannelStateStartWait;
    c->incoming = server ? 1 : 0;
    c->start_comm = start_channel;
    c->check_pending = channel_check_pending;
    c->message_count = channel_get_message_count;
    c->lock = tcp_lock;
    c->unlock = tcp_unlock;
    c->is_closed = tcp_is_closed;
    c->close = send_eof_and_close;
    ibuf_init(&ch->ibuf, &c->inp);
    ch->ibuf.post_read = tcp_post_read;
    ch->ibuf.wait_read = tcp_wait_read;
    ch->ibuf.trigger_message = tcp_trigger_message;
    ch->socket = sock;
    ch->lock_cnt = 1;
    ch->rd_req.done = tcp_channel_read_done;
    ch->rd_req.client_data = ch;
    ch->rd_req.type = AsyncReqRecv;
    ch->rd_req.u.sio.sock = sock;
    ch->rd_req.u.sio.flags = 0;
    if (ch->ssl != nullptr) {
        // The read request of an SSL channel is a wait for its socket.
        ch->rd_req.type = AsyncReqSelect;
        ch->ssl_fd_words = async_req_fd_words(sock + 1);
        ch->ssl_fd_sets = static_cast<unsigned long*>(loc_alloc_zero(4 * ch->ssl_fd_words * sizeof(unsigned long)));
    }
    ch->wr_req.done = tcp_write_done;
    ch->wr_req.client_data = ch;
    ch->wr_req.type = AsyncReqSend;
    ch->wr_req.u.sio.sock = sock;
    output_queue_ini(&ch->out_queue);
    ch->out_queue.post_io_request = post_write_request;
    ch->pipefd[0] = pipefd[0];
    ch->pipefd[1] = pipefd[1];
    return ch;
}

ChannelTCP* channel_tcp_of(Channel* c) {
    if (c == nullptr || c->lock != tcp_lock) return nullptr;
    return ext_slot(c);
}

uint64_t tcp_congestion_delay_us(int level) {
    if (level <= 0) return 0;
    if (level > kMaxCongestionLevel) level = kMaxCongestionLevel;
    return static_cast<uint64_t>(level) * kCongestionStepUs;
}

void channel_tcp_set_test_hooks(const ChannelTcpTestHooks* h) {
    hooks = h != nullptr ? *h : ChannelTcpTestHooks{};
}

namespace {

// Records the peer's address and names the channel after it: "UNIX:<path>"
// or "<TCP|SSL>:<address>:<port>".
void set_peer(ChannelTCP* ch, const sockaddr* addr, socklen_t len, const char* unix_path) {
    if (len > sizeof(ch->addr_buf)) len = sizeof(ch->addr_buf);
    std::memcpy(&ch->addr_buf, addr, len);
    ch->addr_len = len;
    char name[kPeerNameSize];
    if (ch->unix_domain) {
        std::snprintf(name, sizeof(name), "UNIX:%s", unix_path != nullptr ? unix_path : "");
    } else {
        char host[INET_ADDRSTRLEN] = "";
        int port = 0;
        if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
            sockaddr_in sin;
            std::memcpy(&sin, addr, sizeof(sin));
            inet_ntop(AF_INET, &sin.sin_addr, host, sizeof(host));
            port = ntohs(sin.sin_port);
        }
        std::snprintf(name, sizeof(name), "%s:%s:%d", ch->ssl != nullptr ? kTransportSsl : kTransportTcp, host, port);
    }
    loc_free(ch->chan->peer_name);
    ch->chan->peer_name = loc_strdup(name);
}

bool is_ssl_peer(const PeerServer* ps) {
    const char* name = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, "");
    return std::strcmp(name, kTransportSsl) == 0;
}

// The UNIX socket address of the peer's "Host": 0, or ERR_UNKNOWN_PEER
// without one, E2BIG for a path that does not fit.
int unix_address(const PeerServer* ps, sockaddr_un* addr, socklen_t* len) {
    const char* path = peer_server_getprop(ps, PEER_PROP_HOST, nullptr);
    if (path == nullptr) return ERR_UNKNOWN_PEER;
    size_t n = std::strlen(path);
    if (n > kMaxUnixPath) {
        trace(LOG_ALWAYS, "Socket file path is too long (%u > %u)", static_cast<unsigned>(n),
              static_cast<unsigned>(kMaxUnixPath));
        return E2BIG;
    }
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return 0;
}

// ---- Servers ----

struct ServerTCP {
    ChannelServer serv = {};         // the server as the channel layer sees it
    int sock = -1;                   // the listening socket; -1 once closed
    int accept_fd = -1;              // the descriptor itself, closed once the pending accept is back
    sockaddr_storage addr_buf = {};  // the accepted peer's address
    socklen_t addr_len = 0;          // its length
    LINK servlink = {};              // in server_list
    AsyncReqInfo accreq = {};        // the accept request
    int retry_pending = 0;           // the next accept waits for a resource shortage to pass
    char* unix_path = nullptr;       // the socket path of a UNIX server (heap)
};

LINK server_list = {&server_list, &server_list};  // every socket server, for the peer refresh
bool refresh_armed = false;

ServerTCP* server_of_link(LINK* l) { return VYR_CONTAINER_OF(l, ServerTCP, servlink); }

void free_server(ServerTCP* si) {
    if (si->accept_fd >= 0) ::close(si->accept_fd);
    loc_free(si->unix_path);
    delete si;
}

int list_interfaces(int sock, int max, ip_ifc_info* list) {
    if (hooks.ifclist != nullptr) return hooks.ifclist(sock, max, list);
    return build_ifclist(sock, max, list);
}

// A registry peer of the server: its properties, then the given ID, "Host" and "Port".
void add_server_peer(const PeerServer* ps, const char* id, const char* host, const char* port) {
    PeerServer* p = peer_server_alloc();
    p->flags = ps->flags | PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE;
    for (unsigned i = 0; i < ps->ind; i++) peer_server_addprop(p, loc_strdup(ps->list[i].name), loc_strdup(ps->list[i].value));
    peer_server_addprop(p, loc_strdup(PEER_PROP_ID), loc_strdup(id));
    if (host != nullptr) peer_server_addprop(p, loc_strdup(PEER_PROP_HOST), loc_strdup(host));
    if (port != nullptr) peer_server_addprop(p, loc_strdup(PEER_PROP_PORT), loc_strdup(port));
    peer_server_add(p, kServerPeerStaleSec);
}

void refresh_peer_server(ServerTCP* si) {
    const PeerServer* ps = si->serv.ps;
    if (si->unix_path != nullptr) {
        const char* transport = peer_server_getprop(ps, PEER_PROP_TRANSPORT_NAME, kTransportUnix);
        char id[kUnixPeerIdSize];
        std::snprintf(id, sizeof(id), "%s:%s", transport, si->unix_path);
        for (char* p = id; *p != 0; p++) {
            if (*p == '/') *p = '|';
        }
        add_server_peer(ps, id, nullptr, nullptr);
        return;
    }
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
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
        if (sin.sin_addr.s_addr != htonl(INADDR_ANY) && (ifc.addr & ifc.mask) != (sin.sin_addr.s_addr & ifc.mask)) continue;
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
    refresh_armed = false;
    if (list_is_empty(&server_list)) return;
    for (LINK* l = server_list.next; l != &server_list; l = l->next) refresh_peer_server(server_of_link(l));
    refresh_armed = true;
    post_event_with_delay(refresh_all_peer_servers, nullptr, kRefreshPeriodUs);
}

void post_accept(ServerTCP* si) {
    si->addr_len = sizeof(si->addr_buf);
    si->accreq.u.acc.sock = si->sock;
    si->accreq.u.acc.addr = reinterpret_cast<sockaddr*>(&si->addr_buf);
    si->accreq.u.acc.addrlen = si->addr_len;
    async_req_post(&si->accreq);
}

void retry_accept(void* arg) {
    auto* si = static_cast<ServerTCP*>(arg);
    si->retry_pending = 0;
    post_accept(si);
}

void tcp_server_accept_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* si = static_cast<ServerTCP*>(req->client_data);
    if (si->sock < 0) {
        // Closed while the accept was out: a connection it still took goes too.
        if (req->error == 0 && req->u.acc.rval >= 0) ::close(req->u.acc.rval);
        free_server(si);
        return;
    }
    int shortage = 0;
    if (req->error != 0) {
        trace(LOG_ALWAYS, "Socket accept failed: %s", errno_to_str(req->error));
        if (is_resource_error(req->error)) shortage = req->error;
    } else {
        Fd sock(req->u.acc.rval);
        bool unix_domain = si->addr_buf.ss_family == AF_UNIX || si->unix_path != nullptr;
        ChannelTCP* ch = create_channel(sock.get(), is_ssl_peer(si->serv.ps), true, unix_domain);
        if (ch == nullptr) {
            int error = errno;
            trace(LOG_ALWAYS, "Cannot create channel for accepted connection: %s", errno_to_str(error));
            if (is_resource_error(error)) shortage = error;
        } else {
            sock.release();
            set_peer(ch, reinterpret_cast<sockaddr*>(&si->addr_buf), req->u.acc.addrlen, si->unix_path);
            if (si->serv.new_conn != nullptr) si->serv.new_conn(&si->serv, ch->chan);
            else send_eof_and_close(ch->chan, 0);
        }
    }
    if (shortage != 0) {
        si->retry_pending = 1;
        post_event_with_delay(retry_accept, si, kAcceptRetryUs);
        return;
    }
    post_accept(si);
}

void server_close(ChannelServer* s) {
    ServerTCP* si = VYR_CONTAINER_OF(s, ServerTCP, serv);
    VYR_ASSERT(si->sock >= 0);
    if (si->sock < 0) return;
    list_remove(&s->servlink);
    list_remove(&si->servlink);
    if (list_is_empty(&channel_root) && list_is_empty(&channel_server_root)) shutdown_set_stopped(&channel_shutdown);
    peer_server_free(s->ps);
    s->ps = nullptr;
    // Shutting the socket ends the accept a worker waits in; the descriptor
    // itself is closed only when that accept is back, so that its number
    // cannot be reused under the worker.
    shutdown(si->sock, SHUT_RDWR);
    si->sock = -1;
    if (si->retry_pending && cancel_event(retry_accept, si, 0) != 0) free_server(si);
}

ChannelServer* channel_server_create(PeerServer* ps, int sock, const char* unix_path) {
    auto* si = new ServerTCP();
    si->serv.ps = ps;
    si->serv.close = server_close;
    si->sock = sock;
    si->accept_fd = sock;
    if (unix_path != nullptr) si->unix_path = loc_strdup(unix_path);
    list_add_last(&si->serv.servlink, &channel_server_root);
    list_add_last(&si->servlink, &server_list);
    shutdown_set_normal(&channel_shutdown);
    if (!refresh_armed) {
        refresh_armed = true;
        post_event_with_delay(refresh_all_peer_servers, nullptr, kRefreshPeriodUs);
    }
    refresh_peer_server(si);
    si->accreq.done = tcp_server_accept_done;
    si->accreq.client_data = si;
    si->accreq.type = AsyncReqAccept;
    post_accept(si);
    return &si->serv;
}

// Fails a server set-up step: logs it and sets errno to "Socket <reason> error".
ChannelServer* server_step_failed(const char* reason, int error, const char* unix_path) {
    if (unix_path != nullptr) trace(LOG_ALWAYS, "Socket %s error on %s: %s", reason, unix_path, errno_to_str(error));
    else trace(LOG_ALWAYS, "Socket %s error: %s", reason, errno_to_str(error));
    errno = set_fmt_errno(error, "Socket %s error", reason);
    return nullptr;
}

// A socket file left at the path by a server that is gone answers no
// connection; one that answers belongs to a live server and is kept.
bool is_live_socket(const sockaddr_un* addr, socklen_t len) {
    Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() < 0) return false;
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(addr), len) == 0) return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

// ---- Connections ----

struct ChannelConnectInfo {
    ChannelConnectCallBack callback = nullptr;  // told the outcome
    void* callback_args = nullptr;              // its argument
    int ssl = 0;                                // an SSL channel is wanted
    int unix_domain = 0;                        // a UNIX socket
    sockaddr_storage addr_buf = {};             // the address connected to
    socklen_t addr_len = 0;                     // its length
    int sock = -1;                              // the socket being connected
    AsyncReqInfo req = {};                      // the connect request
    char* unix_path = nullptr;                  // the socket path of a UNIX connection (heap)
};

void free_connect_info(ChannelConnectInfo* info) {
    loc_free(info->unix_path);
    delete info;
}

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
    ChannelConnectCallBack callback = info->callback;
    void* args = info->callback_args;
    Fd sock(info->sock);
    if (req->error != 0) {
        int error = req->error;
        free_connect_info(info);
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
    callback(args, 0, ch->chan);
}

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
    char def_port_text[16];
    if (port == nullptr) {
        std::snprintf(def_port_text, sizeof(def_port_text), "%d", default_port());
        port = def_port_text;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return getaddrinfo(host, port, &hints, res->out());
}

}  // namespace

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
    for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
        sock.reset(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (sock.get() < 0) {
            reason = "create";
            error = errno;
            continue;
        }
        int on = 1;
        if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            reason = "setsockopt";
            error = errno;
            sock.reset();
            continue;
        }
        if (bind(sock.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
            error = errno;
            bool bound = false;
            if (def_port && ai->ai_family == AF_INET) {
                trace(LOG_ALWAYS, "Cannot bind to default TCP port %d: %s", default_port(), errno_to_str(error));
                sockaddr_in any_port;
                std::memcpy(&any_port, ai->ai_addr, sizeof(any_port));
                any_port.sin_port = 0;
                bound = bind(sock.get(), reinterpret_cast<sockaddr*>(&any_port), sizeof(any_port)) == 0;
                if (!bound) error = errno;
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
        reason = nullptr;
        break;
    }
    if (sock.get() < 0) {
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
    peer_server_addprop(ps, loc_strdup(PEER_PROP_PORT), loc_strdup(real_port));
    return channel_server_create(ps, sock.release(), nullptr);
}

ChannelServer* channel_unix_server(PeerServer* ps) {
    const char* path = peer_server_getprop(ps, PEER_PROP_HOST, nullptr);
    sockaddr_un addr;
    socklen_t len = 0;
    int error = unix_address(ps, &addr, &len);
    if (error != 0) return server_step_failed("address setup", error, path != nullptr ? path : "");

    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode) && !is_live_socket(&addr, len)) {
        if (unlink(path) < 0 && errno != ENOENT) return server_step_failed("remove", errno, path);
    }
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return server_step_failed("create", errno, path);
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0) return server_step_failed("bind", errno, path);
    if (listen(sock.get(), kListenBacklog) < 0) return server_step_failed("listen", errno, path);
    return channel_server_create(ps, sock.release(), path);
}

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
    int error = ENOENT;
    for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
        socklen_t n = ai->ai_addrlen <= sizeof(info->addr_buf) ? ai->ai_addrlen : sizeof(info->addr_buf);
        std::memcpy(&info->addr_buf, ai->ai_addr, n);
        info->addr_len = n;
        info->sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (info->sock >= 0) break;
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
    info->unix_path = loc_strdup(peer_server_getprop(ps, PEER_PROP_HOST, ""));
    post_connect(info);
}

void channel_tcp_network_changed() {
    if (list_is_empty(&server_list)) return;
    if (refresh_armed) cancel_event(refresh_all_peer_servers, nullptr, 0);
    refresh_all_peer_servers(nullptr);
}
