// The Locator service: publishes the peer registry over the message protocol
// ("sync", "redirect", "getPeers", "getAgentID") and announces discoverable
// peers to a broadcast group as they are added, changed, refreshed or removed.
#pragma once

struct Protocol;
struct VYRBroadcastGroup;

// Registers the Locator commands on `proto` and a registry listener that
// writes the Locator events to `bcg`'s output; both are kept by pointer for
// the life of the process. Dispatch thread, once.
void ini_locator_service(Protocol* proto, VYRBroadcastGroup* bcg);
