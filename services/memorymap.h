// The MemoryMap service: for every process the target map read from the
// system and the client map assembled from the regions clients send, the
// "get" and "set" commands, the "changed" event, and the notifications that
// tell in-agent readers when a process's map changed. Dispatch thread only.
#pragma once

#include <cstdint>

struct Context;
struct MemoryRegionArray;
struct Protocol;
struct VYRBroadcastGroup;

// Told of map changes; null slots are skipped, tables are called in
// registration order.
struct MemoryMapEventListener {
    void (*module_loaded)(Context* ctx, void* client_data);
    void (*code_section_ummapped)(Context* ctx, uint64_t addr, uint64_t size, void* client_data);
    void (*module_unloaded)(Context* ctx, void* client_data);
    void (*mapping_changed)(Context* ctx, void* client_data);
};

// May replace either map of a process; 0, or -1 with errno.
typedef int (*MemoryMapOverride)(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map);

// Registers the listeners and the commands of "MemoryMap" and reserves the
// service's context extension.
void ini_memory_map_service(Protocol* proto, VYRBroadcastGroup* bcg);

// The two maps of a process, owned by the service and valid until the next
// invalidation or client-map update; through the override hook when one is
// set. 0, or -1 with errno (the error of the last read of the target map).
int memory_map_get(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map);
// The same without the hook.
int memory_map_get_original(Context* ctx, MemoryRegionArray** client_map, MemoryRegionArray** target_map);
// Installs (or with null clears) the hook of a context; a second hook fails.
int memory_map_override(Context* ctx, MemoryMapOverride hook);

// Each drops the target map of a process (telling clients when it had been
// read) and calls the listeners' matching operation.
void memory_map_event_module_loaded(Context* ctx);
void memory_map_event_code_section_ummapped(Context* ctx, uint64_t addr, uint64_t size);
void memory_map_event_module_unloaded(Context* ctx);
void memory_map_event_mapping_changed(Context* ctx);

void add_memory_map_event_listener(MemoryMapEventListener* listener, void* client_data);
