// The sending half of the stream framing: a queue of fixed-size buffers that a
// transport writes in order, merging small buffers into the tail while the head
// is being written, with a process-wide pool of free buffers.
#pragma once

#include <cstddef>

#include "framework/link.h"

struct OutputQueue;

inline constexpr size_t OUTPUT_BUFFER_SIZE = 4096;

// One buffer of the queue (or the one a transport is filling).
struct OutputBuffer {
    LINK link;                              // in the queue's list
    OutputQueue* queue;                     // the owning queue, set when queued
    unsigned char buf[OUTPUT_BUFFER_SIZE];  // the bytes
    size_t buf_len;                         // bytes in `buf`
    size_t buf_pos;                         // of them, bytes already written
};

// Standard layout, so a transport finds its record from the queue it embeds.
// Owns its queued buffers: the destructor drops them.
struct OutputQueue {
    int error = 0;                                        // first write error; once set nothing more is queued
    LINK queue;                                           // OutputBuffer list; the head is being written
    void (*post_io_request)(OutputBuffer* bf) = nullptr;  // transport: start writing `bf` from its buf_pos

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

inline OutputQueue::~OutputQueue() { output_queue_clear(this); }
