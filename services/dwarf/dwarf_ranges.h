// Address ranges of compilation units: one sorted table per DWARF cache of
// link-time code ranges, each naming its unit, built from ".debug_aranges",
// the code ranges of unit entries and their top-level children, and, for
// units without ranges of their own, from their line programs. Dispatch
// thread only.
#pragma once

#include <cstdint>

#include "services/dwarf/dwarf.h"

void add_addr_range(ElfSection* section, CompUnit* unit, uint64_t addr, uint64_t size);
void add_object_addr_ranges(DwarfObject* obj);
// Builds the table of the cache being built; raises on a malformed
// ".debug_aranges" section.
void load_addr_ranges(DwarfCache* cache, ElfSection* main_section);
// The first range in address order that overlaps [low, high] (high
// included), within `section` (or a section of the cache's file with its
// name) when the table knows sections; null when none.
UnitAddressRange* find_comp_unit_addr_range(DwarfCache* cache, ElfSection* section, uint64_t low, uint64_t high);
int addr_ranges_comparator(const void* x, const void* y);

// Installs the public-names and address-range steps of cache builds. Done
// once at start-up by whatever links these readers in; harmless to repeat.
void ini_dwarf_tables();
