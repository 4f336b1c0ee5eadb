// Peer discovery: the programs see one entry point for starting and one for
// stopping; UDP discovery is the only kind there is.
#include "services/discovery.h"

#include "services/discovery_udp.h"

int discovery_start() { return discovery_start_udp(); }

int discovery_stop() { return discovery_stop_udp(); }
