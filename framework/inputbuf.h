// The receiving half of the stream framing: a ring buffer that takes raw bytes
// from a transport, counts complete messages as they arrive, and decodes the
// escape framing in place for the channel's input stream.
//
// Framing: byte 3 escapes; 3,0 is the data byte 3, 3,1 ends a message, 3,2
// ends the stream, 3,3 starts a binary block (size in 7-bit groups, least
// significant first, then that many raw bytes); any other code, and a block
// size that does not fit in 64 bits, is invalid and ends the stream.
//
// Messages that arrived complete before a clean end of the stream (3,2 or the
// peer closing) are still handled, so that a peer's last command is not lost;
// after an invalid escape nothing buffered is handled.
#pragma once

#include <cstddef>

#include "framework/myalloc.h"

struct InputStream;

// Where the handling of a channel's messages stands.
enum HandleMsgState : int {
    HandleMsgIdle = 0,      // no message is being handled
    HandleMsgTriggered = 1, // handling has been posted
    HandleMsgActive = 2,    // a handler is reading a message
};

// One per stream channel. Standard layout, so a transport finds its record
// from the InputBuf it embeds; owns its ring (freed by the destructor).
struct InputBuf {
    size_t buf_size = 0;           // size of `buf`: 4096 at first, doubling up to 16 MiB
    unsigned char* buf = nullptr;  // the ring (loc_alloc); owned
    unsigned char* inp = nullptr;  // where the next received bytes go
    InputStream* stream = nullptr; // the channel's input; cur/end frame the decoded run in the ring
    int inp_esc = 0;               // the arrival scan's last byte was an escape
    int out_esc = 0;               // the reader's last decoded byte was an escape
    int eof = 0;                   // the end of the stream has been seen
    int long_msg = 0;              // the message being read outgrew the largest ring and is read while it arrives
    int message_count = 0;         // complete messages buffered (end of stream and a long message count one each)
    HandleMsgState handling_msg = HandleMsgIdle; // handling state
    int out_size_mode = 0;                       // reader: 0, or the number (from 1) of the next block-size group
    size_t out_data_size = 0;                    // reader: data bytes of the open block still to read
    int inp_size_mode = 0;                       // arrival scan: the same
    size_t inp_data_size = 0;                    // arrival scan: the same
    int eof_invalid = 0;                         // the stream ended at an invalid escape: nothing buffered is handled

    // Spooling, for transports that allow it (`spool_enabled`): a message
    // that outgrows the largest ring is not read while it arrives (that
    // would hold the reader until the sender finished); the bytes behind the
    // full ring go, in order, to an unlinked temporary file, are scanned as
    // they arrive, and move back into the ring as the reader frees space.
    // The message is handled once it is complete, like any other.
    int spool_enabled = 0;              // transport: spool instead of reading long messages while they arrive
    int spool_fd = -1;                  // the spool file while spooling, else -1; owned
    size_t spool_size = 0;              // bytes written to the spool
    size_t spool_pos = 0;               // of them, bytes moved back into the ring
    int spool_reading = 0;              // a read into `spool_buf` is posted
    unsigned char* spool_buf = nullptr; // where reads go while spooling (loc_alloc); owned

    // Transport operations.
    // Start an asynchronous read of at most `size` bytes into `where`; no effect while one is pending.
    void (*post_read)(InputBuf* ibuf, unsigned char* where, size_t size) = nullptr;
    // Complete the pending read now, on the calling thread (long messages only).
    void (*wait_read)(InputBuf* ibuf) = nullptr;
    // Arrange for the next complete message to be handled.
    void (*trigger_message)(InputBuf* ibuf) = nullptr;

    InputBuf() = default;
    InputBuf(const InputBuf&) = delete;
    InputBuf& operator=(const InputBuf&) = delete;
    ~InputBuf();
};

// Sets up an empty 4096-byte ring (freeing an earlier one) for `stream`:
// `inp` and the stream's window at its start, all modes and counts 0.
void ibuf_init(InputBuf* ibuf, InputStream* stream);
// Posts a read for the free space, if there is any (none after the end of stream).
void ibuf_trigger_read(InputBuf* ibuf);
// The transport's read finished with `len` bytes at `inp`; 0 means the peer
// closed. Scans and counts the new bytes, grows the ring when full, and posts
// the next read or pauses until the reader frees space.
void ibuf_read_done(InputBuf* ibuf, size_t len);
// For the stream's read/peek once its window is used up: the next decoded
// byte, MARKER_EOM at the end of the message (which, unless peeking, ends it),
// MARKER_EOS at the end of the stream. While no message is being handled
// (the channel dropped its input) it gives MARKER_EOS.
int ibuf_get_more(InputBuf* ibuf, int peeking);
// In the Triggered state: 1 when a message can be handled now (Active), 0 when
// none is buffered, -1 when the stream has ended and no complete message that
// arrived before its end is left (all of them, after an invalid escape); Idle
// in the latter two cases.
int ibuf_start_message(InputBuf* ibuf);
// Drops everything received and not yet read.
void ibuf_flush(InputBuf* ibuf);

// Most bytes a spool holds beyond the ring: a message that needs more ends
// the stream as invalid ("Protocol: Message too long").
inline constexpr size_t IBUF_MAX_SPOOL = size_t{1} << 30;
