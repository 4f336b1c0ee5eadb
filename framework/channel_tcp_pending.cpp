// Output of a socket channel that waits behind shared bytes (a large
// broadcast event held once for all its receivers): the list of what waits,
// and the framing of the shared bytes into the channel's queue as it drains.
#include "framework/channel_tcp_internal.h"

#include "framework/outputbuf.h"
#include "framework/streams.h"

namespace {

// Bytes framed into the queue ahead of the pending output.
constexpr size_t kFeedWindow = 256 * 1024;

} // namespace

bool output_idle(const ChannelTCP* ch) { return list_is_empty(&ch->out_queue.queue) && ch->pending_head == nullptr; }

void push_pending(ChannelTCP* ch, PendingOutput* p) {
    p->next = nullptr;
    if (ch->pending_tail != nullptr)
        ch->pending_tail->next = p;
    else
        ch->pending_head = p;
    ch->pending_tail = p;
}

static void pop_pending(ChannelTCP* ch) {
    PendingOutput* p = ch->pending_head;
    ch->pending_head = p->next;
    if (ch->pending_head == nullptr)
        ch->pending_tail = nullptr;
    if (p->bytes != nullptr)
        shared_bytes_unref(p->bytes);
    if (p->obuf != nullptr)
        output_queue_free_obuf(p->obuf);
    delete p;
}

// Drops the pending output; the count of its bytes.
size_t drop_pending(ChannelTCP* ch) {
    size_t n = ch->pending_bytes;
    while (ch->pending_head != nullptr) pop_pending(ch);
    ch->pending_bytes = 0;
    return n;
}

// Moves pending output into the queue while the queue holds less than the window.
void feed_output(ChannelTCP* ch) {
    while (ch->pending_head != nullptr && ch->out_unsent - ch->pending_bytes < kFeedWindow) {
        PendingOutput* p = ch->pending_head;
        if (p->obuf != nullptr) {
            OutputBuffer* bf = p->obuf;
            p->obuf = nullptr;
            ch->pending_bytes -= bf->buf_len;
            pop_pending(ch);
            output_queue_add_obuf(&ch->out_queue, bf);
            continue;
        }
        // Framed as text: every byte stands for itself, the escape byte as 3,0.
        const SharedBytes* b = p->bytes;
        OutputBuffer* bf = output_queue_alloc_obuf();
        size_t len = 0;
        size_t from = p->pos;
        while (p->pos < b->size && len + 2 <= OUTPUT_BUFFER_SIZE) {
            unsigned char ch3 = b->data[p->pos++];
            bf->buf[len++] = ch3;
            if (ch3 == STREAM_ESC)
                bf->buf[len++] = 0;
        }
        bf->buf_len = len;
        size_t raw = p->pos - from;
        ch->pending_bytes -= raw;
        ch->out_unsent += len - raw;
        if (p->pos == b->size)
            pop_pending(ch);
        output_queue_add_obuf(&ch->out_queue, bf);
    }
}
