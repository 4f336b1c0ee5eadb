// The channel proxy: joins a client's channel (the host) and a channel to
// another peer (the target) so that every message passes from one to the
// other, with command tokens marked so that forwarded commands never collide
// with the proxy's own. Traffic can be logged per message through filter hooks.
#pragma once

struct Channel;

// Called with the host and target channels when a proxy pair is (re)connected.
typedef void (*ChannelRedirectionListener)(Channel* host, Channel* target);
// Asked before a message is logged, with the channel it came from, the other
// channel and the fields already read; non-zero keeps it out of the log.
typedef int (*ProxyLogFilterListener)(Channel* src, Channel* dst, int argc, const char* const* argv);
// Asked when no ProxyLogFilterListener is set: 1 keeps the message out of the
// log, 2 logs only the first `*limit` bytes after the fields, anything else logs all.
typedef int (*ProxyLogFilterListener2)(Channel* src, Channel* dst, int argc, const char* const* argv, unsigned* limit);

// Joins `host` (in RedirectReceived) and `target` (a new channel in StartWait,
// or an open one in RedirectReceived). Both channels are held with the lock
// name "Proxy lock" until both have closed; the pair then frees itself.
void proxy_create(Channel* host, Channel* target);
// The host or target channel of the pair `c` belongs to, or null when `c` is not proxied.
Channel* proxy_get_host_channel(Channel* c);
Channel* proxy_get_target_channel(Channel* c);
// At most 16 listeners; a further one is a programming error and is refused
// (never stored) in both builds.
void add_channel_redirection_listener(ChannelRedirectionListener listener);
// Set a hook (null clears it) and return the previous one.
ProxyLogFilterListener set_proxy_log_filter_listener(ProxyLogFilterListener listener);
ProxyLogFilterListener2 set_proxy_log_filter_listener2(ProxyLogFilterListener2 listener);
