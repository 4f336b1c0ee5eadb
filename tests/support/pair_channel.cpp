// The test transport: channel operations over an in-memory wire or a UNIX
// socketpair, shaped like the socket transport (reads into the input buffer,
// a flush per dispatch step through the output queue, an orderly close that
// sends the end of stream and drains the peer) but without worker threads:
// every read and write is an event of the dispatch thread.
#include "tests/support/pair_channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/inputbuf.h"
#include "framework/myalloc.h"
#include "framework/outputbuf.h"
#include "framework/protocol.h"
#include "framework/shutdown.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace pair_channel_detail {

// One end of the wire: a channel's, or the test's end of a raw channel.
struct PairEnd {
    Channel* chan = nullptr;   // null for the test's end
    PairEnd* peer = nullptr;   // the other end; null once it is gone
    int fd = -1;               // socketpair end, -1 for the in-memory wire
    std::string inbox;         // in memory: bytes that arrived from the peer
    size_t inbox_pos = 0;      // of them, bytes already read
    bool peer_shut = false;    // in memory: the peer sends nothing more
    bool shut = false;         // this end shut its sending side
    int lock_cnt = 0;          // references
    bool read_pending = false; // a read was posted and has not completed
    unsigned char* read_buf = nullptr;
    size_t read_size = 0;
    bool read_posted = false;     // the read event is queued
    bool write_posted = false;    // the write event is queued
    bool write_blocked = false;   // the socket was full: retried when the peer reads
    bool handle_posted = false;   // the message handling event is queued
    size_t max_read = 0;          // 0: reads take as many bytes as fit
    int flush_cnt = 0;            // flush events queued
    int eom_cnt = 0;              // messages ended in the current buffer
    int out_errno = 0;            // the first output error
    OutputBuffer* obuf = nullptr; // the buffer being filled
    InputBuf ibuf;
    OutputQueue outq;
    OutputFraming framing{};
};

} // namespace pair_channel_detail

using pair_channel_detail::PairEnd;

struct RawPeer {
    PairEnd end; // the test's end; end.peer is the channel's
};

namespace {

// Leads from a channel and from the framework records an end embeds back to
// the end (the ends are not standard layout, so no offsetof).
std::unordered_map<const void*, PairEnd*> ends;
int alive = 0;
int pending_events = 0; // events of this transport queued

PairEnd* end_of(const void* key) {
    auto it = ends.find(key);
    if (it == ends.end()) {
        std::fprintf(stderr, "pair channel: %p is not a record of this transport\n", key);
        std::abort();
    }
    return it->second;
}

Channel* chan_of_inp(InputStream* s) { return VYR_CONTAINER_OF(s, Channel, inp); }
Channel* chan_of_out(OutputStream* s) { return VYR_CONTAINER_OF(s, Channel, out); }

PairEnd* end_of_ibuf(InputBuf* ib) { return end_of(ib); }

void pe_lock(Channel* c);
void pe_unlock(Channel* c);
void read_event(void* arg);
void write_event(void* arg);
void flush_event(void* arg);
void flush_step(PairEnd* e);
void handle_event(void* arg);
void do_write(PairEnd* e);

void post(EventCallBack fn, PairEnd* e) {
    pending_events++;
    post_event(fn, e);
}

void unpost(EventCallBack fn, PairEnd* e) {
    if (cancel_event(fn, e, 0))
        pending_events--;
}

// ---- The wire ----

void wake_reader(PairEnd* e) {
    if (e == nullptr || e->chan == nullptr)
        return;
    if (!e->read_pending || e->read_posted)
        return;
    e->read_posted = true;
    post(read_event, e);
}

void wake_writer(PairEnd* e) {
    if (e == nullptr || !e->write_blocked)
        return;
    e->write_blocked = false;
    e->write_posted = true;
    post(write_event, e);
}

ssize_t wire_send(PairEnd* e, const unsigned char* data, size_t size) {
    if (e->fd >= 0) {
        ssize_t n = send(e->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            wake_reader(e->peer);
        return n;
    }
    if (e->peer == nullptr)
        return static_cast<ssize_t>(size);
    e->peer->inbox.append(reinterpret_cast<const char*>(data), size);
    wake_reader(e->peer);
    return static_cast<ssize_t>(size);
}

ssize_t wire_recv(PairEnd* e, unsigned char* buf, size_t size) {
    if (e->max_read != 0 && size > e->max_read)
        size = e->max_read;
    if (e->fd >= 0) {
        ssize_t n = recv(e->fd, buf, size, MSG_DONTWAIT);
        if (n > 0)
            wake_writer(e->peer);
        return n;
    }
    size_t avail = e->inbox.size() - e->inbox_pos;
    if (avail > 0) {
        size_t n = avail < size ? avail : size;
        std::memcpy(buf, e->inbox.data() + e->inbox_pos, n);
        e->inbox_pos += n;
        if (e->inbox_pos == e->inbox.size()) {
            e->inbox.clear();
            e->inbox_pos = 0;
        }
        return static_cast<ssize_t>(n);
    }
    if (e->peer_shut || e->peer == nullptr)
        return 0;
    errno = EAGAIN;
    return -1;
}

void wire_shutdown(PairEnd* e) {
    if (e->shut)
        return;
    e->shut = true;
    if (e->fd >= 0) {
        shutdown(e->fd, SHUT_WR);
    } else if (e->peer != nullptr) {
        e->peer->peer_shut = true;
    }
    wake_reader(e->peer);
}

// ---- Reading ----

int pe_read(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur++;
    return ibuf_get_more(&end_of(chan_of_inp(s))->ibuf, 0);
}

int pe_peek(InputStream* s) {
    if (s->cur < s->end)
        return *s->cur;
    return ibuf_get_more(&end_of(chan_of_inp(s))->ibuf, 1);
}

void pe_post_read(InputBuf* ib, unsigned char* where, size_t size) {
    PairEnd* e = end_of_ibuf(ib);
    if (e->read_pending)
        return;
    e->read_pending = true;
    e->read_buf = where;
    e->read_size = size;
    e->read_posted = true;
    post(read_event, e);
}

// Completes the pending read if the wire has bytes (or its end) for it.
bool try_read(PairEnd* e) {
    Channel* c = e->chan;
    ssize_t n = wire_recv(e, e->read_buf, e->read_size);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    e->read_pending = false;
    if (n < 0) {
        int err = errno;
        if (c->state != ChannelStateDisconnected)
            trace(LOG_ALWAYS, "Can't read from socket: %s", errno_to_str(err));
        n = 0;
    }
    if (c->state != ChannelStateDisconnected) {
        ibuf_read_done(&e->ibuf, static_cast<size_t>(n));
    } else if (n > 0) {
        // Closed here: what the peer still sends is dropped until it closes too.
        pe_post_read(&e->ibuf, e->ibuf.buf, e->ibuf.buf_size);
    } else {
        pe_unlock(c);
    }
    return true;
}

void read_event(void* arg) {
    PairEnd* e = static_cast<PairEnd*>(arg);
    pending_events--;
    e->read_posted = false;
    try_read(e);
}

// Runs the peer's next step of output now; false when it has none.
bool pump_peer(PairEnd* e) {
    PairEnd* p = e->peer;
    if (p == nullptr || p->chan == nullptr)
        return false;
    if (p->write_posted) {
        unpost(write_event, p);
        p->write_posted = false;
        do_write(p);
        return true;
    }
    if (p->write_blocked) {
        p->write_blocked = false;
        do_write(p);
        return true;
    }
    if (p->flush_cnt > 0) {
        unpost(flush_event, p);
        flush_step(p);
        return true;
    }
    return false;
}

// A long message is read while it arrives: the read completes on the spot,
// running the peer's output when the wire is empty (both ends share this thread).
void pe_wait_read(InputBuf* ib) {
    PairEnd* e = end_of_ibuf(ib);
    if (!e->read_pending)
        return;
    if (e->read_posted) {
        unpost(read_event, e);
        e->read_posted = false;
    }
    while (!try_read(e)) {
        if (!pump_peer(e)) {
            std::fprintf(stderr, "pair channel: a long message waits for bytes that cannot arrive\n");
            std::abort();
        }
    }
}

void pe_trigger_message(InputBuf* ib) {
    PairEnd* e = end_of_ibuf(ib);
    if (ib->handling_msg != HandleMsgIdle)
        return;
    ib->handling_msg = HandleMsgTriggered;
    e->handle_posted = true;
    post(handle_event, e);
}

void handle_event(void* arg) {
    PairEnd* e = static_cast<PairEnd*>(arg);
    pending_events--;
    e->handle_posted = false;
    Channel* c = e->chan;
    int r = ibuf_start_message(&e->ibuf);
    if (r == 0)
        return;
    if (r < 0) {
        if (c->state != ChannelStateDisconnected) {
            trace(LOG_PROTOCOL, "Socket is shutdown by remote peer, channel %#lx %s",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)), c->peer_name);
            c->close(c, 0);
        }
        return;
    }
    pe_lock(c);
    int err = trap_run([&] {
        if (c->receive != nullptr)
            c->receive(c);
        else
            handle_protocol_message(c);
    });
    if (err != 0) {
        trace(LOG_ALWAYS, "Exception in message handler: %s", errno_to_str(err));
        c->close(c, err);
    }
    pe_unlock(c);
}

// ---- Writing ----

void pe_flush(OutputFraming* f) {
    Channel* c = chan_of_out(f->out);
    PairEnd* e = end_of(c);
    size_t n = static_cast<size_t>(c->out.cur - e->obuf->buf);
    if (n > 0 && c->state != ChannelStateDisconnected && e->out_errno == 0) {
        e->obuf->buf_len = n;
        output_queue_add_obuf(&e->outq, e->obuf);
        e->obuf = output_queue_alloc_obuf();
    }
    c->out.cur = e->obuf->buf;
    c->out.end = e->obuf->buf + OUTPUT_BUFFER_SIZE;
    e->eom_cnt = 0;
}

void end_of_message(PairEnd* e) {
    e->eom_cnt++;
    if (e->flush_cnt >= 2)
        return;
    if (e->flush_cnt == 0)
        pe_lock(e->chan);
    e->flush_cnt++;
    pending_events++;
    post_event_with_delay(flush_event, e, 0);
}

// Messages written in one dispatch step leave in one buffer.
void flush_step(PairEnd* e) {
    e->flush_cnt--;
    if (e->flush_cnt > 0) {
        if (e->eom_cnt >= 4)
            output_framing_flush(&e->framing);
        return;
    }
    output_framing_flush(&e->framing);
    pe_unlock(e->chan);
}

void flush_event(void* arg) {
    pending_events--;
    flush_step(static_cast<PairEnd*>(arg));
}

void pe_write(OutputStream* out, int byte) {
    PairEnd* e = end_of(chan_of_out(out));
    output_framing_write(&e->framing, byte);
    if (byte == MARKER_EOM)
        end_of_message(e);
}

void pe_write_block(OutputStream* out, const char* bytes, size_t size) {
    output_framing_write_block(&end_of(chan_of_out(out))->framing, bytes, size);
}

// File data goes through the buffers as a block, like on a channel without "ZeroCopy".
ssize_t pe_splice_block(OutputStream* out, int fd, size_t size, int64_t* offset) {
    char buf[OUTPUT_BUFFER_SIZE];
    return splice_block_by_copy(out, fd, size, offset, buf, sizeof(buf));
}

void pe_post_write(OutputBuffer* bf) {
    PairEnd* e = end_of(bf->queue);
    pe_lock(e->chan);
    e->write_posted = true;
    post(write_event, e);
}

void do_write(PairEnd* e) {
    Channel* c = e->chan;
    OutputQueue* q = &e->outq;
    if (list_is_empty(&q->queue)) {
        pe_unlock(c);
        return;
    }
    OutputBuffer* bf = VYR_CONTAINER_OF(q->queue.next, OutputBuffer, link);
    ssize_t n = wire_send(e, bf->buf + bf->buf_pos, bf->buf_len - bf->buf_pos);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Keeps its reference; the peer's next read retries it.
        e->write_blocked = true;
        return;
    }
    int err = n < 0 ? errno : 0;
    if (err != 0 && e->out_errno == 0)
        e->out_errno = err;
    output_queue_done(q, err, n < 0 ? 0 : static_cast<size_t>(n));
    if (list_is_empty(&q->queue) && c->state == ChannelStateDisconnected)
        wire_shutdown(e);
    pe_unlock(c);
}

void write_event(void* arg) {
    PairEnd* e = static_cast<PairEnd*>(arg);
    pending_events--;
    e->write_posted = false;
    do_write(e);
}

// ---- Channel operations ----

void pe_start_comm(Channel* c) {
    PairEnd* e = end_of(c);
    notify_channel_created(c);
    if (c->connecting != nullptr) {
        c->connecting(c);
    } else {
        trace(LOG_PROTOCOL, "channel server connecting");
        send_hello_message(c);
    }
    ibuf_trigger_read(&e->ibuf);
}

void pe_check_pending(Channel* c) {
    PairEnd* e = end_of(c);
    if (e->ibuf.handling_msg == HandleMsgIdle && e->ibuf.message_count > 0)
        pe_trigger_message(&e->ibuf);
}

int pe_message_count(Channel* c) {
    PairEnd* e = end_of(c);
    return e->ibuf.handling_msg == HandleMsgTriggered ? e->ibuf.message_count : 0;
}

bool pe_is_closed(Channel* c) { return c->state == ChannelStateDisconnected; }

void pe_lock(Channel* c) { end_of(c)->lock_cnt++; }

void delete_end(PairEnd* e) {
    Channel* c = e->chan;
    trace(LOG_PROTOCOL, "Deleting channel %#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)));
    channel_clear_broadcast_group(c);
    list_remove(&c->chanlink);
    if (list_is_empty(&channel_root) && list_is_empty(&channel_server_root))
        shutdown_set_stopped(&channel_shutdown);
    output_queue_clear(&e->outq);
    output_queue_free_obuf(e->obuf);
    if (e->peer != nullptr) {
        // A peer that never saw this end close reads the end of its stream.
        e->peer->peer_shut = true;
        wake_reader(e->peer);
        e->peer->peer = nullptr;
    }
    if (e->fd >= 0)
        close(e->fd);
    loc_free(c->peer_name);
    ends.erase(c);
    ends.erase(&e->ibuf);
    ends.erase(&e->outq);
    channel_free(c);
    delete e;
    alive--;
}

void pe_unlock(Channel* c) {
    PairEnd* e = end_of(c);
    if (e->lock_cnt <= 0) {
        std::fprintf(stderr, "pair channel: unbalanced unlock of %s\n", c->peer_name);
        std::abort();
    }
    if (--e->lock_cnt == 0)
        delete_end(e);
}

void pe_close(Channel* c, int error) {
    PairEnd* e = end_of(c);
    if (c->state == ChannelStateDisconnected)
        return;
    ibuf_flush(&e->ibuf);
    if (e->handle_posted) {
        unpost(handle_event, e);
        e->handle_posted = false;
    }
    if (e->ibuf.handling_msg == HandleMsgTriggered)
        e->ibuf.handling_msg = HandleMsgIdle;

    write_stream(&c->out, MARKER_EOS);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
    output_framing_flush(&e->framing);
    if (list_is_empty(&e->outq.queue))
        wire_shutdown(e);

    c->state = ChannelStateDisconnected;
    pe_post_read(&e->ibuf, e->ibuf.buf, e->ibuf.buf_size);

    notify_channel_closed(c);
    if (c->disconnected != nullptr) {
        c->disconnected(c);
    } else {
        trace(LOG_PROTOCOL, "channel %#lx disconnected", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)));
        if (c->protocol != nullptr)
            protocol_release(c->protocol);
    }
    c->protocol = nullptr;
}

PairEnd* new_end(Protocol* p, int fd, bool incoming, const char* name) {
    PairEnd* e = new PairEnd;
    Channel* c = channel_alloc();
    e->chan = c;
    e->fd = fd;
    ends[c] = e;
    ends[&e->ibuf] = e;
    ends[&e->outq] = e;
    alive++;

    c->inp.read = pe_read;
    c->inp.peek = pe_peek;
    c->out.write = pe_write;
    c->out.write_block = pe_write_block;
    c->out.splice_block = pe_splice_block;
    e->obuf = output_queue_alloc_obuf();
    c->out.cur = e->obuf->buf;
    c->out.end = e->obuf->buf + OUTPUT_BUFFER_SIZE;
    output_framing_init(&e->framing, &c->out, pe_flush);
    c->out_framing = &e->framing;

    list_add_last(&c->chanlink, &channel_root);
    shutdown_set_normal(&channel_shutdown);
    c->state = ChannelStateStartWait;
    c->incoming = incoming ? 1 : 0;
    c->start_comm = pe_start_comm;
    c->check_pending = pe_check_pending;
    c->message_count = pe_message_count;
    c->lock = pe_lock;
    c->unlock = pe_unlock;
    c->is_closed = pe_is_closed;
    c->close = pe_close;

    ibuf_init(&e->ibuf, &c->inp);
    e->ibuf.post_read = pe_post_read;
    e->ibuf.wait_read = pe_wait_read;
    e->ibuf.trigger_message = pe_trigger_message;
    e->lock_cnt = 1;
    output_queue_ini(&e->outq);
    e->outq.post_io_request = pe_post_write;

    c->protocol = p;
    if (p != nullptr)
        protocol_reference(p);
    c->peer_name = loc_strdup(name);
    return e;
}

PairChannels make_pair(Protocol* pa, Protocol* pb, int fda, int fdb) {
    PairEnd* a = new_end(pa, fda, false, "PAIR:a");
    PairEnd* b = new_end(pb, fdb, true, "PAIR:b");
    a->peer = b;
    b->peer = a;
    return PairChannels{a->chan, b->chan};
}

// ---- Running the loop ----

constexpr time_t kRunLimitSeconds = 60;

struct RunCtx {
    std::function<bool()> done; // asked once per drain of the queue
    struct timespec deadline;
    bool result;
};

void run_check(void* arg) {
    RunCtx* ctx = static_cast<RunCtx*>(arg);
    if (ctx->done()) {
        ctx->result = true;
        cancel_event_loop();
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (time_cmp(&now, &ctx->deadline) > 0) {
        ctx->result = false;
        cancel_event_loop();
        return;
    }
    // A timer of delay 0 runs once the immediate events queued before it are done.
    post_event_with_delay(run_check, ctx, 0);
}

bool run_loop(std::function<bool()> done) {
    RunCtx ctx{std::move(done), {}, false};
    clock_gettime(CLOCK_MONOTONIC, &ctx.deadline);
    ctx.deadline.tv_sec += kRunLimitSeconds;
    post_event_with_delay(run_check, &ctx, 0);
    run_event_loop();
    return ctx.result;
}

} // namespace

PairChannels pair_channels_create(Protocol* pa, Protocol* pb) { return make_pair(pa, pb, -1, -1); }

PairChannels pair_channels_create_socketpair(Protocol* pa, Protocol* pb) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    return make_pair(pa, pb, fds[0], fds[1]);
}

RawChannel raw_channel_create(Protocol* p) {
    PairEnd* e = new_end(p, -1, true, "RAW");
    RawPeer* peer = new RawPeer;
    peer->end.peer = e;
    e->peer = &peer->end;
    return RawChannel{e->chan, peer};
}

void raw_peer_send(RawPeer* peer, const void* bytes, size_t size) {
    PairEnd* e = peer->end.peer;
    if (e == nullptr)
        return;
    e->inbox.append(static_cast<const char*>(bytes), size);
    wake_reader(e);
}

void raw_peer_send(RawPeer* peer, const std::string& bytes) { raw_peer_send(peer, bytes.data(), bytes.size()); }

void raw_peer_close(RawPeer* peer) { wire_shutdown(&peer->end); }

std::string raw_peer_take(RawPeer* peer) {
    PairEnd* r = &peer->end;
    std::string s = r->inbox.substr(r->inbox_pos);
    r->inbox.clear();
    r->inbox_pos = 0;
    return s;
}

bool raw_peer_is_shut(const RawPeer* peer) { return peer->end.peer_shut; }

void raw_peer_free(RawPeer* peer) {
    if (peer == nullptr)
        return;
    if (peer->end.peer != nullptr)
        peer->end.peer->peer = nullptr;
    delete peer;
}

void pair_channel_set_max_read(Channel* c, size_t max) { end_of(c)->max_read = max; }

InputBuf* pair_channel_ibuf(Channel* c) { return &end_of(c)->ibuf; }

OutputQueue* pair_channel_out_queue(Channel* c) { return &end_of(c)->outq; }

int pair_channel_ref_count(Channel* c) { return end_of(c)->lock_cnt; }

int pair_channels_alive() { return alive; }

std::string pair_frame_message(std::initializer_list<std::string> fields) {
    std::string s;
    for (const std::string& f : fields) {
        for (char ch : f) {
            s += ch;
            if (ch == STREAM_ESC)
                s += '\0';
        }
        s += '\0';
    }
    s += '\3';
    s += '\1';
    return s;
}

bool pair_run_until(const std::function<bool()>& done) {
    if (done())
        return true;
    return run_loop(done);
}

void pair_run_idle(unsigned turns) {
    unsigned quiet = 0;
    run_loop([&] {
        quiet = pending_events == 0 ? quiet + 1 : 0;
        return quiet >= turns;
    });
}
