// The public-names table of a DWARF cache: named global objects hashed by
// name, filled while the cache is built from ".debug_pubnames" and
// ".debug_pubtypes" and from the top level, enumerations and namespaces of
// every unit, without equal duplicates. Dispatch thread only.
#pragma once

#include "services/dwarf/dwarf.h"

void add_pub_name(PubNamesTable* table, DwarfObject* obj);
void add_namespace(PubNamesTable* table, DwarfObject* scope);
// Builds the table of the cache being built (a step of the cache build).
void load_pub_names(DwarfCache* cache, ElfSection* main_section);
