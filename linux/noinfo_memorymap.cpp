#include "linux/noinfo_memorymap.h"

void memory_map_event_module_loaded(Context*) {}
void memory_map_event_module_unloaded(Context*) {}
void memory_map_event_mapping_changed(Context*) {}
