// UDP discovery on port 1534: announces the registry's discoverable peers to
// the networks of this machine, enters what others announce, and keeps the
// master/slave bookkeeping that lets several processes on one host take part.
#pragma once

// Makes the discovery socket (the master's port 1534, else a free port),
// registers the registry listener, arms the 15 s refresh, lists the interfaces
// and asks everyone for their peers while announcing ours. 0, or the error
// code (a resolver code, or a message code "Socket %s error") with nothing started.
int discovery_start_udp();
// Once only: sends PEERS_REMOVED for the local peers and stops; the socket is
// closed when its pending receive returns. Returns 0.
int discovery_stop_udp();
