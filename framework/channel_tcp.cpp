// The stream transport's channels on connected sockets ("TCP", "SSL",
// "UNIX"): the record behind each channel, receives and sends on worker
// threads, the handling of complete messages, flushing, splicing and the
// orderly close. Servers and outgoing connections are in
// channel_tcp_server.cpp, the watch of long-message waits in
// channel_tcp_stall.cpp.
// What stays here shares the record behind each channel and its lock.
#include "framework/channel_tcp.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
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
#include "framework/inputbuf.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/outputbuf.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

static_assert(std::is_standard_layout_v<ChannelTCP>, "the record is found from the members it embeds");

namespace {

constexpr int kDefaultPort = 1534;
// Above this level a peer's congestion adds no further delay.
constexpr int kMaxCongestionLevel = 100;
constexpr uint64_t kCongestionStepUs = 2500;
// A flush event that is not the last one still flushes when this many
// messages have piled up in the buffer.
constexpr int kFlushEomThreshold = 4;
constexpr int kMaxFlushEvents = 2;
constexpr uint64_t kReadStallUs = 30'000'000;
constexpr uint64_t kCloseDrainUs = 30'000'000;
// An accepted connection that has not finished its SSL handshake and its
// Hello in this time is cut: half-open connections must not pile up.
constexpr uint64_t kStartLimitUs = 30'000'000;
// Output queued for a peer that does not read is bounded. Above the soft
// limit the channel's next messages wait until it drains, so a client cannot
// outrun its own replies; above the hard limit (reached by what others cause,
// broadcast events, or one reply too large to queue) the channel is closed.
constexpr size_t kOutSoftLimit = size_t{4} << 20;
constexpr size_t kOutHardLimit = size_t{64} << 20;
// Longest wait for an SSL connection's socket to become ready; the read or
// write is simply tried again after it.
constexpr long kSslWaitSec = 10;

ChannelTcpTestHooks hooks = {};
size_t ext_offset = 0; // where a Channel keeps its ChannelTCP pointer
bool ext_reserved = false;

uint64_t read_stall_us() { return hooks.read_stall_us != 0 ? hooks.read_stall_us : kReadStallUs; }
uint64_t close_drain_us() { return hooks.close_drain_us != 0 ? hooks.close_drain_us : kCloseDrainUs; }
uint64_t start_limit_us() { return hooks.start_limit_us != 0 ? hooks.start_limit_us : kStartLimitUs; }
size_t out_soft_limit() { return hooks.out_soft_limit != 0 ? hooks.out_soft_limit : kOutSoftLimit; }
size_t out_hard_limit() { return hooks.out_hard_limit != 0 ? hooks.out_hard_limit : kOutHardLimit; }

unsigned long addr_of(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

struct SslConnectionFree {
    void operator()(void* ssl) const { ssl_connection_free(ssl); }
};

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
void cancel_drain_timer(ChannelTCP* ch);
void output_overflow(ChannelTCP* ch);

void lock_record(ChannelTCP* ch) { tcp_lock(ch->chan); }
void unlock_record(ChannelTCP* ch) { tcp_unlock(ch->chan); }

void delete_channel(ChannelTCP* ch) {
    Channel* c = ch->chan;
    trace(LOG_PROTOCOL, "Deleting channel %#lx", addr_of(c));
    channel_clear_broadcast_group(c);
    if (ch->ssl == nullptr && ch->socket >= 0)
        events_unwatch(&ch->rd_watch);
    if (ch->socket >= 0)
        ::close(ch->socket);
    ch->socket = -1;
    list_remove(&c->chanlink);
    if (list_is_empty(&channel_root) && list_is_empty(&channel_server_root))
        shutdown_set_stopped(&channel_shutdown);
    ch->magic = 0;
    drop_pending(ch);
    output_queue_clear(&ch->out_queue);
    if (ch->ssl != nullptr)
        ssl_connection_free(ch->ssl);
    ch->ssl = nullptr;
    loc_free(ch->ssl_fd_sets);
    ch->ssl_fd_sets = nullptr;
    for (int& fd : ch->pipefd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (ch->obuf != nullptr)
        output_queue_free_obuf(ch->obuf);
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
    if (--ch->lock_cnt == 0)
        delete_channel(ch);
}

// Closed, or about to be for output its peer does not read: writers of long
// replies stop producing what would only be dropped.
bool tcp_is_closed(Channel* c) { return c->state == ChannelStateDisconnected || tcp_of(c)->overflow_close; }

// What may still be queued before the hard limit, counting the window being filled.
size_t tcp_output_room(Channel* c) {
    ChannelTCP* ch = tcp_of(c);
    const size_t filling = ch->obuf != nullptr ? static_cast<size_t>(c->out.cur - ch->obuf->buf) : 0;
    const size_t used = ch->out_unsent + filling;
    return used < out_hard_limit() ? out_hard_limit() - used : 0;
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
    if (ch->ssl != nullptr)
        ssl_connection_shutdown(ch->ssl);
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
    if (ch->read_pending)
        return;
    ch->read_pending = 1;
    ch->read_buf = buf;
    ch->read_buf_size = size;
    if (ch->ssl != nullptr) {
        ssl_try_read(ch);
        return;
    }
    ch->rd_req.u.sio.bufp = buf;
    ch->rd_req.u.sio.bufsz = size;
    // The dispatch thread waits for the bytes in its own wait and reads them
    // itself: a worker blocked in the receive would cost two thread wake-ups
    // for every message.
    if (!events_watch_read(&ch->rd_watch)) {
        ch->rd_req.error = errno;
        ch->rd_req.u.sio.rval = -1;
        post_event(tcp_channel_read_done, &ch->rd_req);
    }
}

// The receive of a plain socket, now; false when no byte is there yet.
bool tcp_recv_now(ChannelTCP* ch) {
    AsyncReqInfo& req = ch->rd_req;
    ssize_t n = 0;
    do {
        n = recv(ch->socket, req.u.sio.bufp, req.u.sio.bufsz, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    req.error = n < 0 ? errno : 0;
    req.u.sio.rval = n;
    return true;
}

void tcp_read_ready(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->read_pending);
    if (!tcp_recv_now(ch)) {
        if (!events_watch_read(&ch->rd_watch)) {
            ch->rd_req.error = errno;
            ch->rd_req.u.sio.rval = -1;
            tcp_channel_read_done(&ch->rd_req);
        }
        return;
    }
    tcp_channel_read_done(&ch->rd_req);
}

void tcp_channel_read_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* ch = static_cast<ChannelTCP*>(req->client_data);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->read_pending);
    ch->read_pending = 0;
    size_t len = 0;
    if (req->error != 0) {
        if (!is_disconnected(ch))
            trace(LOG_ALWAYS, "Can't read from socket: %s", errno_to_str(req->error));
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
    if (output_idle(ch))
        cancel_drain_timer(ch);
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
        if (w != nullptr)
            stall_watch_arm(w, ch->socket, read_stall_us());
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
    if (!ch->read_pending)
        return;
    if (ch->ssl != nullptr) {
        ssl_wait_read(ch);
        return;
    }
    if (cancel_event(tcp_channel_read_done, &ch->rd_req, 0) == 0) {
        // Waited for here, on the dispatch thread, for a bounded time.
        events_unwatch(&ch->rd_watch);
        while (!tcp_recv_now(ch)) {
            pollfd p{ch->socket, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(read_stall_us() / 1000));
            if (r == 0) {
                trace(LOG_ALWAYS, "Long message stalled on channel %#lx %s: input shut", addr_of(ch->chan),
                      ch->chan->peer_name != nullptr ? ch->chan->peer_name : "");
                shutdown(ch->socket, SHUT_RD);
            }
        }
    }
    tcp_channel_read_done(&ch->rd_req);
}

int tcp_read_stream(InputStream* inp) {
    if (inp->cur < inp->end)
        return *inp->cur++;
    return ibuf_get_more(&tcp_of_inp(inp)->ibuf, 0);
}

int tcp_peek_stream(InputStream* inp) {
    if (inp->cur < inp->end)
        return *inp->cur;
    return ibuf_get_more(&tcp_of_inp(inp)->ibuf, 1);
}

// ---- Handling messages ----

void handle_channel_msg(void* arg);

void tcp_trigger_message(InputBuf* ibuf) {
    ChannelTCP* ch = tcp_of_ibuf(ibuf);
    if (ibuf->handling_msg != HandleMsgIdle || is_disconnected(ch))
        return;
    ibuf->handling_msg = HandleMsgTriggered;
    lock_record(ch);
    post_event(handle_channel_msg, ch);
}

void handle_channel_msg(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    Channel* c = ch->chan;
    if (ch->ibuf.handling_msg == HandleMsgTriggered && !is_disconnected(ch) && ch->out_unsent > out_soft_limit()) {
        // The peer has not read its earlier replies: this message waits, with
        // the reference of its handling, until the output drains.
        ch->input_paused = 1;
        return;
    }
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
                if (c->receive != nullptr)
                    c->receive(c);
                else
                    handle_protocol_message(c);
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
    if (ch->ibuf.message_count > 0)
        tcp_trigger_message(&ch->ibuf);
}

int channel_get_message_count(Channel* c) {
    ChannelTCP* ch = tcp_of(c);
    if (ch->ibuf.handling_msg != HandleMsgTriggered)
        return 0;
    return ch->ibuf.message_count;
}

// ---- Writing ----

void tcp_write_done(void* arg);

// The channel's write_shared: the bytes wait, by reference, behind what was
// written before them.
void tcp_write_shared(Channel* c, SharedBytes* b) {
    ChannelTCP* ch = tcp_of(c);
    if (is_disconnected(ch) || ch->out_errno != 0 || b->size == 0)
        return;
    output_framing_flush(&ch->framing);
    auto* p = new PendingOutput{};
    p->bytes = b;
    shared_bytes_ref(b);
    push_pending(ch, p);
    ch->pending_bytes += b->size;
    ch->out_unsent += b->size;
    if (ch->out_unsent > out_hard_limit()) {
        output_overflow(ch);
        return;
    }
    feed_output(ch);
}

void tcp_overflow_close(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->overflow_close);
    ch->overflow_close = 0;
    send_eof_and_close(ch->chan, ENOBUFS);
    // The peer reads nothing: no drain is owed to it.
    shutdown(ch->socket, SHUT_RDWR);
    unlock_record(ch);
}

// More output waits for the peer than the hard limit allows: the waiting
// buffers are dropped, nothing more is queued, and the channel is closed from
// an event of its own (the writer may be in the middle of a message).
void output_overflow(ChannelTCP* ch) {
    Channel* c = ch->chan;
    trace(LOG_ALWAYS, "Peer %s does not read its output: %zu bytes unsent, channel %#lx closed",
          c->peer_name != nullptr ? c->peer_name : "", ch->out_unsent, addr_of(c));
    ch->out_errno = ENOBUFS;
    ch->out_unsent -= output_queue_drop_waiting(&ch->out_queue);
    ch->out_unsent -= drop_pending(ch);
    if (ch->overflow_close)
        return;
    ch->overflow_close = 1;
    lock_record(ch);
    post_event(tcp_overflow_close, ch);
}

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
        ch->out_unsent += n;
        if (ch->pending_head != nullptr) {
            // Behind shared bytes still waiting: it waits too, in order.
            auto* p = new PendingOutput{};
            p->obuf = full;
            push_pending(ch, p);
            ch->pending_bytes += n;
        } else {
            output_queue_add_obuf(&ch->out_queue, full);
        }
        if (ch->out_unsent > out_hard_limit())
            output_overflow(ch);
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
        if (ch->out_eom_cnt >= kFlushEomThreshold)
            tcp_flush(ch);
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
    if (ch->out_flush_cnt >= kMaxFlushEvents)
        return;
    if (ch->out_flush_cnt == 0)
        lock_record(ch);
    ch->out_flush_cnt++;
    post_event(tcp_flush_event, ch);
}

void tcp_write_stream(OutputStream* out, int byte) {
    ChannelTCP* ch = tcp_of_out(out);
    VYR_ASSERT(byte >= MARKER_EOS && byte <= 255);
    output_framing_write(&ch->framing, byte);
    if (byte == MARKER_EOM)
        end_of_message(ch);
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
        if (r == SslIoEnd)
            error = EPIPE;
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
    if (events_have_queued() && async_req_post_to_awake(&req))
        return;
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
    if (error == 0 && req->u.sio.rval < 0)
        error = EIO;
    size_t written = error == 0 ? static_cast<size_t>(req->u.sio.rval) : 0;
    if (error != 0 && ch->out_errno == 0)
        ch->out_errno = error;
    output_queue_done(&ch->out_queue, error, written);
    if (error != 0)
        drop_pending(ch);
    if (output_idle(ch))
        ch->out_unsent = 0;
    else
        ch->out_unsent -= written < ch->out_unsent ? written : ch->out_unsent;
    feed_output(ch);
    if (ch->input_paused && ch->out_unsent <= out_soft_limit()) {
        // The reference of the paused handling goes with the event.
        ch->input_paused = 0;
        post_event(handle_channel_msg, ch);
    }
    if (output_idle(ch) && is_disconnected(ch)) {
        shutdown_output(ch);
        if (ch->read_closed)
            cancel_drain_timer(ch);
    }
    unlock_record(ch);
}

// Moves `size` bytes waiting in the splice pipe into the window as the raw
// data of the block whose header was just written, flushing as buffers fill:
// they then leave through the queue like any output. The bytes are in the
// pipe already, so its reads do not wait.
void pipe_to_window(ChannelTCP* ch, size_t size) {
    OutputStream* out = &ch->chan->out;
    while (size > 0) {
        if (out->cur == out->end)
            output_framing_flush(&ch->framing);
        const size_t room = static_cast<size_t>(out->end - out->cur);
        ssize_t r = read(ch->pipefd[0], out->cur, size < room ? size : room);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // The block would come out short: nothing more may follow it.
            int error = r < 0 ? errno : EIO;
            if (ch->out_errno == 0)
                ch->out_errno = error;
            trace(LOG_PROTOCOL, "Error reading the splice pipe: %s", errno_to_str(error));
            return;
        }
        out->cur += r;
        size -= static_cast<size_t>(r);
    }
}

// Sends the window's bytes straight to the socket as far as it takes them
// without waiting; true when all went. Only while nothing is queued, so that
// they are the next bytes of the stream. What is left moves to the start of
// the window.
bool send_window_now(ChannelTCP* ch) {
    OutputStream* out = &ch->chan->out;
    OutputFraming* f = &ch->framing;
    unsigned char* start = ch->obuf->buf;
    unsigned char* p = start;
    while (p < out->cur) {
        ssize_t n = send(ch->socket, p, static_cast<size_t>(out->cur - p), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
    }
    const size_t sent = static_cast<size_t>(p - start);
    if (sent == 0)
        return out->cur == start;
    // The open message (the block's header is in it) began in bytes that
    // are gone now.
    if (f->msg_end <= p) {
        f->msg_end = start;
        f->msg_continued = 1;
    } else {
        f->msg_end -= sent;
    }
    const size_t left = static_cast<size_t>(out->cur - p);
    std::memmove(start, p, left);
    out->cur = start + left;
    return left == 0;
}

// Moves what the socket takes now from the pipe to the socket; the count left.
size_t pipe_to_socket_now(ChannelTCP* ch, size_t size) {
    // A plain socket blocks: for the splice alone it does not, so that a peer
    // that reads slowly never holds the dispatch thread. Only this thread
    // uses the socket while the queue is idle.
    const int flags = fcntl(ch->socket, F_GETFL);
    if (flags < 0 || fcntl(ch->socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return size;
    while (size > 0) {
        ssize_t r = splice(ch->pipefd[0], nullptr, ch->socket, nullptr, size, SPLICE_F_MORE | SPLICE_F_NONBLOCK);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        size -= static_cast<size_t>(r);
    }
    fcntl(ch->socket, F_SETFL, flags);
    return size;
}

// File data as a raw block: spliced from the file into the pipe and, while
// nothing else waits for the socket, from the pipe into the socket; what the
// socket does not take at once goes through the queue. Nothing here waits
// for the peer.
ssize_t tcp_splice_block_stream(OutputStream* out, int fd, size_t size, int64_t* offset) {
    if (size == 0)
        return 0;
    ChannelTCP* ch = tcp_of_out(out);
    char buf[OUTPUT_BUFFER_SIZE];
    if (ch->ssl != nullptr || !out->supports_zero_copy || ch->pipefd[1] < 0)
        return splice_block_by_copy(out, fd, size, offset, buf, sizeof(buf));

    loff_t off = offset != nullptr ? static_cast<loff_t>(*offset) : 0;
    ssize_t n = 0;
    do {
        n = splice(fd, offset != nullptr ? &off : nullptr, ch->pipefd[1], nullptr, size,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return splice_block_by_copy(out, fd, size, offset, buf, sizeof(buf));
    if (n <= 0)
        return n;
    if (offset != nullptr)
        *offset = off;

    lock_record(ch);
    output_framing_write_block_header(&ch->framing, static_cast<size_t>(n));
    size_t left = static_cast<size_t>(n);
    if (output_idle(ch) && !is_disconnected(ch) && ch->out_errno == 0 && send_window_now(ch))
        left = pipe_to_socket_now(ch, left);
    if (left > 0)
        pipe_to_window(ch, left);
    unlock_record(ch);
    return n;
}

// ---- Starting and closing ----

bool has_started(const Channel* c) {
    return c->state == ChannelStateConnected || c->state == ChannelStateRedirectSent ||
           c->state == ChannelStateRedirectReceived;
}

// The start deadline of an accepted channel: one that has not finished its
// SSL handshake and its Hello by then is closed and its socket shut at once
// (a peer that never started is owed no drain).
void tcp_start_expired(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->start_timer);
    ch->start_timer = 0;
    Channel* c = ch->chan;
    if (!is_disconnected(ch) && !has_started(c)) {
        trace(LOG_ALWAYS, "Channel %#lx %s did not start within %llu ms: closed", addr_of(c),
              c->peer_name != nullptr ? c->peer_name : "", static_cast<unsigned long long>(start_limit_us() / 1000));
        send_eof_and_close(c, ETIMEDOUT);
        shutdown(ch->socket, SHUT_RDWR);
    }
    unlock_record(ch);
}

void cancel_start_timer(ChannelTCP* ch) {
    if (!ch->start_timer)
        return;
    if (cancel_event(tcp_start_expired, ch, 0) == 0)
        return;
    ch->start_timer = 0;
    // Never the last reference: the caller holds one of its own.
    ch->lock_cnt--;
}

void start_channel(Channel* c) {
    ChannelTCP* ch = tcp_of(c);
    if (c->incoming) {
        lock_record(ch);
        ch->start_timer = 1;
        post_event_with_delay(tcp_start_expired, ch, start_limit_us());
    }
    notify_channel_created(c);
    if (c->connecting != nullptr) {
        c->connecting(c);
    } else {
        trace(LOG_PROTOCOL, "channel server connecting");
        send_hello_message(c);
    }
    if (!is_disconnected(ch))
        ibuf_trigger_read(&ch->ibuf);
}

// The drain deadline after our close: a peer that does not close, or does not
// read what we still send, must not hold the channel, its socket and workers
// for ever. Shutting both directions ends the pending receive and any blocked
// send; their references then go as if the peer had closed.
void tcp_drain_expired(void* arg) {
    auto* ch = static_cast<ChannelTCP*>(arg);
    VYR_ASSERT(ch->magic == CHANNEL_TCP_MAGIC && ch->drain_timer);
    ch->drain_timer = 0;
    if (ch->read_pending || !output_idle(ch)) {
        trace(LOG_PROTOCOL, "Peer did not close channel %#lx %s: socket shut", addr_of(ch->chan),
              ch->chan->peer_name != nullptr ? ch->chan->peer_name : "");
        shutdown(ch->socket, SHUT_RDWR);
    }
    unlock_record(ch);
}

void cancel_drain_timer(ChannelTCP* ch) {
    if (!ch->drain_timer)
        return;
    if (cancel_event(tcp_drain_expired, ch, 0) == 0)
        return;
    ch->drain_timer = 0;
    // Never the last reference: the caller holds one of its own.
    ch->lock_cnt--;
}

} // namespace

void send_eof_and_close(Channel* c, int error) {
    ChannelTCP* ch = tcp_of(c);
    if (is_disconnected(ch))
        return;
    // Held so that the callbacks below cannot free the record under us.
    lock_record(ch);
    cancel_start_timer(ch);
    ibuf_flush(&ch->ibuf);
    if (ch->ibuf.handling_msg == HandleMsgTriggered && cancel_event(handle_channel_msg, ch, 0) != 0)
        ch->lock_cnt--;
    if (ch->input_paused) {
        ch->input_paused = 0;
        ch->lock_cnt--;
    }
    ch->ibuf.handling_msg = HandleMsgIdle;

    write_stream(&c->out, MARKER_EOS);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
    tcp_flush(ch);
    if (output_idle(ch))
        shutdown_output(ch);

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
        if (c->protocol != nullptr)
            protocol_release(c->protocol);
    }
    c->protocol = nullptr;
    unlock_record(ch);
}

// ---- Channels on connected sockets ----

void ini_channel_tcp() {
    // The channel layer reaches the servers and connections by weak
    // references only, which do not pull their object out of a library;
    // this strong one does, in every program that starts the transport.
    static void (*volatile const keep_connections)(PeerServer*, ChannelConnectCallBack, void*) = channel_tcp_connect;
    (void)keep_connections;
    // Framework start may run more than once in a test program.
    if (ext_reserved)
        return;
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
        if (ssl == nullptr)
            return nullptr;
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
    c->write_shared = tcp_write_shared;
    c->output_room = tcp_output_room;
    ibuf_init(&ch->ibuf, &c->inp);
    ch->ibuf.post_read = tcp_post_read;
    ch->ibuf.wait_read = tcp_wait_read;
    ch->ibuf.trigger_message = tcp_trigger_message;
    // A message longer than the ring is spooled until it is complete, so
    // that a sender pausing in the middle of it holds nobody else.
    ch->ibuf.spool_enabled = 1;
    ch->socket = sock;
    ch->lock_cnt = 1;
    ch->rd_req.done = tcp_channel_read_done;
    ch->rd_req.client_data = ch;
    ch->rd_req.type = AsyncReqRecv;
    ch->rd_req.u.sio.sock = sock;
    ch->rd_req.u.sio.flags = 0;
    ch->rd_watch.fd = sock;
    ch->rd_watch.handler = tcp_read_ready;
    ch->rd_watch.arg = ch;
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
    if (c == nullptr || c->lock != tcp_lock)
        return nullptr;
    return ext_slot(c);
}

uint64_t tcp_congestion_delay_us(int level) {
    if (level <= 0)
        return 0;
    if (level > kMaxCongestionLevel)
        level = kMaxCongestionLevel;
    return static_cast<uint64_t>(level) * kCongestionStepUs;
}

void channel_tcp_set_test_hooks(const ChannelTcpTestHooks* h) { hooks = h != nullptr ? *h : ChannelTcpTestHooks{}; }

const ChannelTcpTestHooks& channel_tcp_hooks() { return hooks; }

int channel_tcp_default_port() { return hooks.default_port != 0 ? hooks.default_port : kDefaultPort; }
