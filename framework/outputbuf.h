// The sending half of the stream framing: the writer that encodes bytes and
// markers with the escape framing into the buffer being filled, and a queue of
// fixed-size buffers that a transport writes in order, merging small buffers
// into the tail while the head is being written, with a process-wide pool of
// free buffers.
#pragma once

#include <cstddef>

#include "framework/link.h"

struct OutputQueue;
struct OutputStream;

inline constexpr size_t OUTPUT_BUFFER_SIZE = 4096;

// One buffer of the queue (or the one a transport is filling).
struct OutputBuffer {
    LINK link;                             // in the queue's list
    OutputQueue* queue;                    // the owning queue, set when queued
    unsigned char buf[OUTPUT_BUFFER_SIZE]; // the bytes
    size_t buf_len;                        // bytes in `buf`
    size_t buf_pos;                        // of them, bytes already written
};

// Standard layout, so a transport finds its record from the queue it embeds.
// Owns its queued buffers: the destructor drops them.
struct OutputQueue {
    int error = 0;                                       // first write error; once set nothing more is queued
    LINK queue;                                          // OutputBuffer list; the head is being written
    void (*post_io_request)(OutputBuffer* bf) = nullptr; // transport: start writing `bf` from its buf_pos

    OutputQueue() { list_init(&queue); }
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;
    ~OutputQueue();
};

// Makes the queue empty, with no error (a constructed queue already is).
void output_queue_ini(OutputQueue* q);
// A buffer from the pool (queue, buf_len, buf_pos reset) or a new zeroed one.
// Never null. Dispatch thread.
OutputBuffer* output_queue_alloc_obuf();
// Back to the pool while it holds fewer than 32, else freed.
void output_queue_free_obuf(OutputBuffer* bf);
// Queues a filled buffer, which the queue then owns: merged into the tail when
// the queue holds two or more buffers and the tail has room, else appended
// (and posted when it becomes the head).
void output_queue_add_obuf(OutputQueue* q, OutputBuffer* bf);
// Queues a copy of `size` bytes (nothing once the queue has an error).
void output_queue_add(OutputQueue* q, const void* buf, size_t size);
// The transport's write of the head finished: `error` non-zero records it and
// drops every buffer; otherwise `size` bytes of the head are done, a finished
// head is freed and the next head is posted.
void output_queue_done(OutputQueue* q, int error, size_t size);
// Drops all queued buffers.
void output_queue_clear(OutputQueue* q);
// Drops the buffers waiting behind the head (whose write may be under way);
// the count of their unwritten bytes.
size_t output_queue_drop_waiting(OutputQueue* q);

inline OutputQueue::~OutputQueue() { output_queue_clear(this); }

// ---- Framing writer ----
//
// Text mode: the byte 3 becomes 3,0, end of message 3,1, end of stream 3,2,
// every other byte stands for itself. Zero-copy mode (out->supports_zero_copy,
// set when the peer listed "ZeroCopy"): a byte 0..3 written while more than 32
// bytes are free opens a binary block 3,3,size (size always in two bytes) or
// goes into the open one, and every later byte goes into it raw until a marker
// ends it, or a byte 0..3 finds 32 or fewer bytes free (the block is closed and
// that byte is written as in text mode). A block never spans two buffers; an
// empty block is taken back.

// The writer state of one output stream whose window runs over the buffer
// being filled. Plain data, embedded in the transport's record.
struct OutputFraming {
    OutputStream* out;        // the stream; its window ends where the buffer being filled ends
    unsigned char* bin_block; // the 3,3 header of the binary block open in the window, or null
    unsigned char* msg_end;   // window position just after the last marker (or the start of a fresh window)
    int msg_continued;        // the unfinished message began in a buffer already flushed
    // Transport: queue (or drop) the bytes written to the window, then give
    // `out` a fresh empty window. Called only through output_framing_flush.
    void (*flush)(OutputFraming* f);
};

// Starts the writer on `out`, whose window must already be the empty start of a buffer.
void output_framing_init(OutputFraming* f, OutputStream* out, void (*flush)(OutputFraming* f));
// The stream's `write`: one byte 0..255 or MARKER_EOM / MARKER_EOS, framed;
// flushes first when the window has no room. Any other value is a programming error.
void output_framing_write(OutputFraming* f, int byte);
// The stream's `write_block`: bytes as data, framed, flushing as buffers fill.
void output_framing_write_block(OutputFraming* f, const char* bytes, size_t size);
// Writes the head of a block of `size` raw bytes that the caller sends next
// outside the buffers (3,3 and the size in the shortest 7-bit groups), after
// closing any open block and flushing when the window is too short for it.
void output_framing_write_block_header(OutputFraming* f, size_t size);
// Closes an open binary block (writing its size, or taking an empty one back).
void output_framing_close_block(OutputFraming* f);
// Closes any open block and hands the window's bytes to the transport.
void output_framing_flush(OutputFraming* f);
// True while a message has been begun on the stream and not ended by a marker:
// nothing else (a broadcast event) may be written to the stream then.
bool output_framing_is_message_open(const OutputFraming* f);
