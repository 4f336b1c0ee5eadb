// What the loader-data code asks of the symbol readers, as they answer while
// the readers are not built: names are found in the ELF symbol tables of the
// files mapped in a process (functions and data objects, with their run-time
// address and size), and a source may be put in front of the tables to answer
// names the tables cannot, such as the loader's "link_map" type with its
// members. Symbols live in temporary memory, so a symbol stays valid until
// the current cache transaction ends. Replaced when the readers land.
#pragma once

#include <cstdint>

#include "services/stacktrace_noinfo.h"

struct Context;
struct StackTracingCommand;

// How to reach a symbol's value: the commands run with
// evaluate_location_expression and `args_cnt` arguments (a structure member
// takes one, the address of its structure).
struct LocationInfo {
    unsigned args_cnt;
    StackTracingCommand* value_cmds;
    unsigned value_cmds_cnt;
    int big_endian;
};

// A symbol of this stand-in reader.
struct Symbol {
    const char* name; // or null
    int sym_class;    // 3 a function, 2 a type, 1 a value
    uint64_t size;    // bytes of the object or type
    int has_address;  // `address` is the run-time address of the symbol
    uint64_t address;
    Symbol** children; // members of a structure type, in declaration order
    int children_cnt;
    LocationInfo location;
};

// Symbol classes the stand-in gives.
enum : int {
    SYM_CLASS_VALUE = 1,
    SYM_CLASS_TYPE = 2,
    SYM_CLASS_FUNCTION = 3,
};

// The symbol named `name` as seen from `scope` (a run-time address, 0 for
// none; the file mapped there is searched first). 0, or -1 with errno
// (ERR_SYM_NOT_FOUND when no table defines it globally).
int find_symbol_by_name(Context* ctx, int frame, uint64_t scope, const char* name, Symbol** sym);
int get_symbol_name(const Symbol* sym, const char** name);
int get_symbol_children(const Symbol* sym, Symbol*** children, int* count);
int get_location_info(const Symbol* sym, LocationInfo** info);

// A source asked before the symbol tables; it answers like
// find_symbol_by_name, and ERR_SYM_NOT_FOUND lets the tables answer.
typedef int (*SymbolNameSource)(Context* ctx, int frame, uint64_t scope, const char* name, Symbol** sym);
void noinfo_set_symbol_source(SymbolNameSource source);

// Building blocks of sources, in temporary memory: a structure type, and a
// member `offset` bytes into its structure.
Symbol* noinfo_make_struct_type(const char* name, uint64_t size);
Symbol* noinfo_add_member(Symbol* type, const char* name, uint64_t offset, uint64_t size);

// Runs a reader of debug information with the symbol readers' state kept
// for it (there is none to keep until they land): 0, or -1 with errno when
// the callback raised.
int elf_save_symbols_state(void (*callback)(void* args), void* args);
