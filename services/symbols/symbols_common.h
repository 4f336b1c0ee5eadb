// Simple facts about a symbol's location for every symbol reader: its
// address in target memory, the offset of a member in its owner, the
// register holding it, and its value bytes, from the location commands run
// by the location-expression machine. Messages of the helpers' own failures
// carry ERR_OTHER, so the message is the whole error text.
#pragma once

#include <cstdint>

struct Context;
struct LocationExpressionState;
struct RegisterDefinition;
struct Symbol;

// Values above this size are refused rather than allocated: a reader's size
// can come from damaged debug information.
inline constexpr uint64_t kSymbolValueMaxSize = uint64_t(64) << 20;

// Whether the value the pieces of an evaluated location make stays within
// kSymbolValueMaxSize.
bool symbol_pieces_size_is_valid(const LocationExpressionState* state);

// The object's address in target memory; -1 with "Cannot get object address:
// the object ..." (why), "Object does not have memory address", "Object
// location is relative to owner address", or the error of the lookup.
int get_symbol_address(Symbol* sym, uint64_t* address);
// The byte offset of a member within its owner (location: argument, number,
// add); -1 with "Object does not have member offset".
int get_symbol_offset(Symbol* sym, uint64_t* offset);
// The register holding the whole object, with the symbol's context and
// frame; -1 with "Symbol is not located in a register".
int get_symbol_register(Symbol* sym, Context** ctx, int* frame, RegisterDefinition** reg);
// The value bytes (temporary memory) and their byte order; a size above
// kSymbolValueMaxSize fails with ERR_INV_DWARF "Invalid object size".
int get_symbol_value(Symbol* sym, void** value, uint64_t* size, int* big_endian);
