// Peer discovery: the entry points the programs call around their event loop.
#pragma once

// Starts UDP discovery; 0, or the error code when no discovery socket could be
// made (discovery then stays off).
int discovery_start();
// Announces the removal of this process's peers and stops discovery for good;
// returns 0.
int discovery_stop();
