// Helpers both peer-forwarding readers (symbols and line numbers) share: the
// hash terms of their cache keys, the peer's service list, and the end of a
// reply that could not be read. Dispatch thread only.
#pragma once

#include <cstdint>

struct Channel;
struct Context;
struct InputStream;

// The bytes of a string added as signed 8-bit values into an unsigned 32-bit
// sum; 0 for a null or empty string.
uint32_t proxy_str_sum(const char* s);

// The hash term of a context: its record's address divided by 16.
uint64_t proxy_ctx_term(const Context* ctx);

// Whether the channel's peer listed the service by that exact name in its Hello.
bool proxy_peer_offers(const Channel* c, const char* service);

// Reads and drops the rest of the message, up to its end-of-message marker
// (or the end of the stream).
void proxy_skip_message(InputStream* inp);
