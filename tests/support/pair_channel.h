// A test transport: two channels joined by an in-memory wire (or a UNIX
// socketpair), built on the framework's channel layer, input buffer, framing
// writer and output queue, and driven by the event loop like a real transport.
// Also a channel whose far end is the test itself, which sends and receives
// raw (already framed) bytes. Dispatch thread only; call test_ini_framework() first.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

struct Channel;
struct InputBuf;
struct OutputQueue;
struct Protocol;

struct PairChannels {
    Channel* a; // uses the first protocol
    Channel* b; // uses the second
};

// Two connected channels in StartWait, each holding one reference (the
// reading side's, dropped after the channel closed and its peer closed too)
// and one reference on its protocol (released when it closes unless the owner
// sets a `disconnected` callback). Set callbacks, then channel_start both.
// Either protocol may be the same object.
PairChannels pair_channels_create(Protocol* pa, Protocol* pb);
// The same over a non-blocking UNIX socketpair; bytes really pass the kernel.
PairChannels pair_channels_create_socketpair(Protocol* pa, Protocol* pb);

// The test's end of a raw channel.
struct RawPeer;

struct RawChannel {
    Channel* c;    // StartWait, as above
    RawPeer* peer; // owned by the test: raw_peer_free it after the channel is gone (or at the end)
};

RawChannel raw_channel_create(Protocol* p);
// Bytes that arrive at the channel as if its peer had sent them (framing and all).
void raw_peer_send(RawPeer* peer, const void* bytes, size_t size);
void raw_peer_send(RawPeer* peer, const std::string& bytes);
// The peer closes its sending side: once the bytes sent before are read, the
// channel reads 0 bytes.
void raw_peer_close(RawPeer* peer);
// Every raw byte the channel has sent and the test has not taken yet.
std::string raw_peer_take(RawPeer* peer);
// True once the channel shut its sending side.
bool raw_peer_is_shut(const RawPeer* peer);
void raw_peer_free(RawPeer* peer);

// Each read of the channel takes at most `max` bytes from the wire (0: as many
// as fit), so messages can be made to arrive in pieces.
void pair_channel_set_max_read(Channel* c, size_t max);
// The channel's input buffer and output queue, for inspection.
InputBuf* pair_channel_ibuf(Channel* c);
OutputQueue* pair_channel_out_queue(Channel* c);
// References held on the channel.
int pair_channel_ref_count(Channel* c);
// Channels of this transport not yet freed.
int pair_channels_alive();

// Framed bytes (text mode) of one message: every field followed by a zero
// byte, then the end of message (3,1); a byte 3 inside a field becomes 3,0.
std::string pair_frame_message(std::initializer_list<std::string> fields);

// Runs the event loop until `done` returns true, checking after the events
// queued meanwhile have run. Returns false when it did not happen within a
// generous bound (a hung test fails instead of hanging). Not from inside an event.
bool pair_run_until(const std::function<bool()>& done);
// Runs the event loop until this transport has had nothing to do for `turns`
// drains of the event queue in a row (events of other modules posted in
// between run too). Not from inside an event.
void pair_run_idle(unsigned turns = 3);
