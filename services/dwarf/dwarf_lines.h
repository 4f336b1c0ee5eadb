// Line-number programs: the rows, files and include directories of one
// compilation unit, decoded once from ".debug_line" (DWARF 2 to 4) or the
// DWARF 1 ".line" table, kept in address order and in source order, and the
// unit's files linked into the cache-wide file-name hash. Dispatch thread
// only; uses the section reader, so not reentrant.
#pragma once

#include <cstdint>

#include "services/dwarf/dwarf.h"

enum : uint8_t {
    LINE_IS_STMT = 0x01,
    LINE_BASIC_BLOCK = 0x02,
    LINE_PROLOGUE_END = 0x04,
    LINE_EPILOGUE_BEGIN = 0x08,
    LINE_END_SEQUENCE = 0x10,
};

inline constexpr uint32_t kLineFileHashSize = 251;

// Loads the unit's line program unless it is loaded; raises on bad line data
// after undoing the partial load, so that a later call tries again.
void load_line_numbers(CompUnit* unit);
// The hash of the base name of a file under which the cache's file_hash
// keeps it; 0 for a null or empty name or one that ends in "/".
uint32_t calc_file_name_hash(const char* name);
void add_file(CompUnit* unit, const LineFile* file);
void add_state(CompUnit* unit, const LineState* state);
// qsort-style orders of the rows: by address, and by source position.
int state_address_comparator(const void* x, const void* y);
int state_text_pos_comparator(const void* x, const void* y);
