// The MemoryMap service's notifications as they behave while that service is
// not built: nobody listens to memory-map changes yet. Replaced when it lands.
#pragma once

struct Context;

void memory_map_event_module_loaded(Context* ctx);
void memory_map_event_module_unloaded(Context* ctx);
void memory_map_event_mapping_changed(Context* ctx);
