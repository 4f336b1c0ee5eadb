// Virtual streams: bounded byte streams between an owner inside the agent
// (process start, terminals, diagnostics, dynamic printf) and any number of
// clients, and the "Streams" service through which clients subscribe to a
// stream type, connect by "VS<n>" ID, read, write and end streams.
//
// Everything here runs on the dispatch thread. Owner callbacks and the final
// free of a stream run as posted events, never inside a call of this module.
#pragma once

#include <cstddef>

struct Channel;
struct InputStream;
struct Protocol;

// One stream; opaque to its owner, which holds it from create to delete.
struct VirtualByteStream;

// Access bits of a stream.
inline constexpr unsigned VS_ENABLE_REMOTE_READ = 1;  // clients read, the owner writes
inline constexpr unsigned VS_ENABLE_REMOTE_WRITE = 2; // clients write, the owner reads

// Event codes of the owner callback.
inline constexpr int VS_EVENT_SPACE_AVAILABLE = 1; // the owner may add more data
inline constexpr int VS_EVENT_DATA_AVAILABLE = 2;  // the owner may take data

// The owner's callback: (stream, event code, the argument given at creation).
// Never called for a deleted stream, nor for space once the end was added,
// nor for data once the owner was given the end.
typedef void (*StreamOwnerCallBack)(VirtualByteStream* stream, int event_code, void* args);

// Creates a stream of `type` (cut to 255 characters) holding at most
// `buf_size` bytes, connects every channel subscribed to the type and sends
// it "created" with `context_id` (null allowed). The owner holds the stream
// until virtual_stream_delete. Always 0.
int virtual_stream_create(const char* type, const char* context_id, size_t buf_size, unsigned access,
                          StreamOwnerCallBack callback, void* callback_args, VirtualByteStream** res);

// Writes "VS<n>" into `buf` (cut to fit, always terminated); returns the
// length of the whole ID.
int virtual_stream_get_id(VirtualByteStream* stream, char* buf, size_t buf_size);

// The live (not deleted) stream of an ID, or null with errno ERR_INV_CONTEXT
// when the text is not "VS" and a decimal number or no such stream lives.
VirtualByteStream* virtual_stream_find(const char* id);

// The owner adds up to `size` bytes; `*added` gets the count that fitted.
// With `eos` the end is added too, once every byte fitted. A stream that
// clients read drops the data when no client is connected. -1 with
// ERR_EOF when the end was already added.
int virtual_stream_add_data(VirtualByteStream* stream, const char* bytes, size_t size, size_t* added, int eos);

// The owner takes up to `size` buffered bytes into `buf`; `*eos` tells
// whether the end came with them. On a stream clients write this consumes
// the bytes and moves queued client writes into the ring; on a stream
// clients read it only copies. Always 0.
int virtual_stream_get_data(VirtualByteStream* stream, char* buf, size_t size, size_t* got, int* eos);

// Non-zero when nothing is buffered.
int virtual_stream_is_empty(VirtualByteStream* stream);
// Drops up to `size` of the oldest buffered bytes; no notification.
void virtual_stream_drop_data(VirtualByteStream* stream, size_t size);
// The count of buffered bytes.
size_t virtual_stream_data_size(VirtualByteStream* stream);

// The owner lets the stream go: it is no longer found nor connected and
// its owner is no longer called; connected clients still read what is
// buffered. The record is freed in a posted event once no client holds it.
void virtual_stream_delete(VirtualByteStream* stream);

// Streams of `type` created from now on are connected to the channel and
// announced to it. -1 with ERR_OTHER "Already subscribed" for a second
// subscription of the type.
int virtual_stream_subscribe(Channel* c, const char* type);
// -1 with ERR_INV_CONTEXT when the channel has no subscription of the type.
int virtual_stream_unsubscribe(Channel* c, const char* type);

// The client operations on the channel's connection to the stream `id`.
// On success the module writes the reply ("R", `token`, fields, end of
// message) now or when the request can be answered, or answers it as
// cancelled when the connection goes first. On -1 nothing was written and
// errno is ERR_OTHER "No such stream: <id>" (no connection of the channel
// has that ID) or ERR_UNSUPPORTED (wrong direction).
int virtual_stream_read(Channel* c, const char* token, const char* id, size_t size);
// Reads the write's JSON binary value from `inp` to its end, also when it
// fails. `size` is the size the client declared; the bytes that come count.
int virtual_stream_write(Channel* c, const char* token, const char* id, size_t size, InputStream* inp);
int virtual_stream_eos(Channel* c, const char* token, const char* id);

// Connects the channel to the live stream `id`; an existing connection
// counts as success. -1 with ERR_INV_CONTEXT when no live stream has the ID.
int virtual_stream_connect(Channel* c, const char* token, const char* id);
// Removes the channel's connection ("disposed" goes to the channel, its
// pending requests are answered as cancelled). -1 with ERR_OTHER
// "No such stream: <id>" when it has none.
int virtual_stream_disconnect(Channel* c, const char* token, const char* id);

// Registers the commands of "Streams"; the first call also sets the module up.
void ini_streams_service(Protocol* proto);
