// The agent's service registry and its listening server: every service starts
// on the agent's one protocol object in a fixed order, and the server hands
// each accepted channel to that protocol and broadcast group.
#pragma once

struct Channel;
struct ChannelServer;
struct Protocol;
struct VYRBroadcastGroup;

// Starts every service on `proto`; those that send events send them to `bcg`.
// The order is fixed: it decides the order in which listeners are called and
// where the services' extension areas lie. Dispatch thread, once.
void ini_services(Protocol* proto, VYRBroadcastGroup* bcg);

// Creates the listening server for a peer URL, adding "ServiceManagerID" to
// its peer; accepted channels get `proto` and join `bcg`. 0, or -1 with errno:
// a message code with the text "Invalid server URL" for a malformed URL, else
// the transport's error (ERR_INV_TRANSPORT, a bind failure, ...).
int ini_server(const char* url, Protocol* proto, VYRBroadcastGroup* bcg);

// The server's new-connection operation: gives the channel a reference to the
// server's protocol, puts it in the server's broadcast group and starts it
// (which sends our Hello).
void channel_new_connection(ChannelServer* serv, Channel* c);
