// The Memory service: the memory spaces of the debug contexts, and reading,
// writing and filling target memory in chunks of at most 16384 bytes, with
// partial failures reported as address ranges. Dispatch thread only.
#pragma once

#include <cstdint>

struct Context;
struct Protocol;
struct VYRBroadcastGroup;

// Registers the context listener and the commands of "Memory".
void ini_memory_service(Protocol* proto, VYRBroadcastGroup* bcg);

// Tells every client that [addr, addr + size) of the context's memory changed.
void send_event_memory_changed(Context* ctx, uint64_t addr, unsigned long size);
