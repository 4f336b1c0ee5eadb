// What the readers in the fuzz archive call in modules that are left out of
// it: the fuzz targets open no memory-map listings, so there are none to free.
#include "services/elf/elf_map.h"

void elf_list_free_all() {}
