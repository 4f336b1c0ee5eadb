// The MemoryMap service as it behaves while that service is not built:
// nobody listens to memory-map changes yet, the target map of a process is
// read from the system on first need and kept until a change is announced,
// the client map is empty, and one override hook per process may replace
// either map. Replaced when the service lands.
#pragma once

struct Context;
struct MemoryRegionArray;

void memory_map_event_module_loaded(Context* ctx);
void memory_map_event_module_unloaded(Context* ctx);
void memory_map_event_mapping_changed(Context* ctx);

// Replaces what memory_map_get returns for a process; 0, or -1 with errno.
typedef int (*MemoryMapOverride)(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map);

// The client and target maps of a process, owned here and valid until the
// next change of the process's map; 0, or -1 with errno.
int memory_map_get(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map);
int memory_map_get_original(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map);
// Installs the override hook of a process, or clears it with null; 0, or -1
// with errno when another hook is installed.
int memory_map_override(Context* ctx, MemoryMapOverride hook);
