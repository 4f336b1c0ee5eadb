// The stream transport behind "TCP", "SSL" and "UNIX": channels on connected
// sockets with framed, queued I/O (plain sockets are read by the dispatch
// thread when its wait finds them ready; sends that would block, and the
// socket waits of SSL connections, go to worker threads), listening servers
// that publish themselves in the peer registry, and outgoing connections.
// IPv4 only.
//
// No peer can stall the dispatch thread, exhaust memory or pin a channel for
// ever: a peer's congestion level puts off the flush of its own channel (at
// most 250 ms) by a timed event instead of a sleep; a message longer than the
// input buffer is spooled to a temporary file until it is complete, so its
// sender pausing holds nobody (only where no spool file can be made is it
// read while it arrives, each wait bounded to 30 s); past 4 MiB of unsent
// output a channel's messages wait for it to drain, past 64 MiB the channel
// is closed; an accepted connection that has not finished its SSL handshake
// and its Hello in 30 s is closed; a peer that neither closes nor reads for
// 30 s after our end of stream has its socket shut, which frees the channel.
#pragma once

#include "framework/channel.h"

struct PeerServer;
// The transport's record behind each socket channel (socket, SSL object, input
// buffer, output queue, requests); private to the transport's sources.
struct ChannelTCP;

// Reserves the channel extension that leads from a Channel to its ChannelTCP.
// Called once by framework start, before any channel exists.
void ini_channel_tcp();

// Makes a channel (StartWait, one reference: the reading side's) on a
// connected socket, with SSL in the accepting (`server`) or connecting role
// when `en_ssl`. TCP sockets get TCP_NODELAY and SO_KEEPALIVE. The caller then
// records the peer's address and name and hands the channel on. Null with
// errno set when an option, the SSL set-up or the splice pipe fails; the
// caller still owns `sock` then. An SSL channel's socket is made
// non-blocking; its SSL set-up fails with "Cannot create SSL context" or
// "Cannot read SSL certificate" (the local key and certificate).
ChannelTCP* create_channel(int sock, bool en_ssl, bool server, bool unix_domain);

// A listening TCP (or, with "TransportName" "SSL", SSL) server on the peer's
// "Host" (none: all addresses) and "Port" (none: 1534, falling back to a free
// port when taken); the real port is written back to "Port". The server owns
// `ps` on success and lists one registry peer per interface, refreshed every
// 15 s. Null with errno set on failure: a resolver code, or a message code
// "Socket %s error" naming the failed step (its get_error_code is the
// system's error). An SSL server's channels are set up as they are accepted.
ChannelServer* channel_tcp_server(PeerServer* ps);
// The same on the UNIX socket whose path is the peer's "Host". A socket file
// already there is removed when no server answers on it; a live server's is
// kept (the bind then fails with EADDRINUSE). Failures are message codes
// "Socket %s error" on ERR_UNKNOWN_PEER without "Host" or E2BIG for a path
// over 107 bytes ("address setup"), or on the failed step's system error.
ChannelServer* channel_unix_server(PeerServer* ps);

// Connects asynchronously to the peer's "Host" and "Port" (defaults: the local
// host, 1534), by SSL when its "TransportName" is "SSL". The callback runs
// exactly once (at once for errors found before connecting: resolver codes,
// ENOENT when no address remains) with a new StartWait channel or an error.
void channel_tcp_connect(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args);
// The same on the UNIX socket at the peer's "Host" (ERR_UNKNOWN_PEER, E2BIG as
// for servers); never SSL.
void channel_unix_connect(PeerServer* ps, ChannelConnectCallBack callback, void* callback_args);

// Refreshes the registry peers of every socket server now instead of at the
// next 15 s tick; nothing when no socket server exists.
void channel_tcp_network_changed();
