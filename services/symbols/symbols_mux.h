// The symbol interface of the agent: the table of operations every symbol
// reader implements, the records readers fill, and the multiplexer that picks
// the reader serving a context and address, merges searches by name over all
// readers and hands further matches out one at a time. Every user of symbols
// asks the multiplexer, never a reader. Dispatch thread only, inside
// data-cache transactions.
#pragma once

#include <cstdint>

#include "services/cpudefs.h"
#include "services/symbols/linenumbers_mux.h"

struct Context;
struct StackTracingCommand;
struct StackTracingCommandSequence;
struct SymbolReader;

// The head of every symbol handle. A reader makes its handles in temporary
// memory with this head first and its own data after it; a handle is valid
// until the current dispatch event ends and is never freed by its users.
struct Symbol {
    const SymbolReader* reader; // the reader that made the handle
    uint32_t magic;             // kSymbolMagic
};

inline constexpr uint32_t kSymbolMagic = 0x34875234;

// Symbol classes ("Class").
enum : int {
    SYM_CLASS_UNKNOWN = 0,
    SYM_CLASS_VALUE = 1,     // a constant or enumerator
    SYM_CLASS_REFERENCE = 2, // an object with a location
    SYM_CLASS_FUNCTION = 3,
    SYM_CLASS_TYPE = 4,
    SYM_CLASS_COMP_UNIT = 5,
    SYM_CLASS_BLOCK = 6,
    SYM_CLASS_NAMESPACE = 7,
    SYM_CLASS_VARIANT_PART = 8,
    SYM_CLASS_VARIANT = 9,
};

// Type classes ("TypeClass").
enum : int {
    TYPE_CLASS_UNKNOWN = 0,
    TYPE_CLASS_CARDINAL = 1,
    TYPE_CLASS_INTEGER = 2,
    TYPE_CLASS_REAL = 3,
    TYPE_CLASS_POINTER = 4,
    TYPE_CLASS_ARRAY = 5,
    TYPE_CLASS_COMPOSITE = 6,
    TYPE_CLASS_ENUMERATION = 7,
    TYPE_CLASS_FUNCTION = 8,
    TYPE_CLASS_MEMBER_PTR = 9,
    TYPE_CLASS_COMPLEX = 10,
};

// Update policies: properties depend on the owner's memory map only, or on
// its run state too (a frame-bound symbol).
enum : int {
    UPDATE_ON_MEMORY_MAP_CHANGES = 0,
    UPDATE_ON_EXE_STATE_CHANGES = 1,
};

// One discriminant value (x == y) or range x..y of a variant.
struct DiscriminantRange {
    int64_t x;
    int64_t y;
};

// How to reach a symbol's value.
struct LocationInfo {
    uint64_t code_addr;              // code range in which the location holds
    uint64_t code_size;              // 0: no range known
    int big_endian;                  // byte order of the value in the target
    unsigned args_cnt;               // 1: relative to the owner's address (argument 0)
    StackTracingCommand* value_cmds; // commands computing the pieces or the address
    unsigned value_cmds_cnt;
    unsigned value_cmds_max;
    DiscriminantRange* discr_lst; // discriminant values selecting a variant
    unsigned discr_cnt;
};

// An inlined call enclosing a code address.
struct InlinedFunctionInfo {
    char* func_id; // multiplexed ID of the inlined function, or null
    CodeArea area; // the call site (file and line) and the inlined code's addresses
};

// Unwinding information for a code range.
struct StackTracingInfo {
    uint64_t addr;                      // start of the range
    uint64_t size;                      // 0: unknown
    StackTracingCommandSequence* fp;    // the caller's frame address, or null
    StackTracingCommandSequence** regs; // registers restored in the caller
    int reg_cnt;
    InlinedFunctionInfo** subs; // enclosing inlined calls, outermost first
    int sub_cnt;
};

// The symbol file covering an address.
struct SymbolFileInfo {
    uint64_t addr; // the memory-map region the file covers
    uint64_t size;
    const char* file_name; // or null
    int file_error;        // why reading the file failed, 0 none
    int dyn_loader;        // the file is the system's dynamic loader
};

// Extra type properties; 0 means not given.
struct SymbolProperties {
    int32_t binary_scale;
    int32_t decimal_scale;
    uint32_t bit_stride;
    uint32_t local_entry_offset;
};

// What calling a function in the target needs.
struct FunctionCallInfo {
    RegisterIdScheme scheme; // register numbering of the function's unit
    Context* ctx;
    Symbol* func;
    Symbol** args; // argument types, entries may be null
    unsigned args_cnt;
    StackTracingCommand* cmds; // place the arguments, call, fetch the result
    unsigned cmds_cnt;
    RegisterDefinition** saveregs; // registers to save around the call
    unsigned saveregs_cnt;
    RegisterDefinition* stack_pointer;
    unsigned red_zone_size;   // bytes below the stack pointer to keep clear
    unsigned stack_args_size; // bytes of the arguments the commands write below the stack pointer
};

// Called by enumeration once per symbol; the result is not used.
typedef void (*SymbolCallBack)(void* args, Symbol* sym);

// One reader's operations, in slot order. Each returns 0, or -1 with errno,
// unless its comment says otherwise.
struct SymbolReader {
    int (*find_symbol_by_name)(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym);
    int (*find_symbol_in_scope)(Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name, Symbol** sym);
    int (*find_symbol_by_addr)(Context* ctx, int frame, uint64_t addr, Symbol** sym);
    int (*find_next_symbol)(Symbol** sym);
    int (*enumerate_symbols)(Context* ctx, int frame, SymbolCallBack callback, void* args);
    const char* (*symbol2id)(const Symbol* sym); // owned by the reader, or null
    int (*id2symbol)(const char* id, Symbol** sym);
    int (*get_symbol_class)(Symbol* sym, int* symbol_class);
    int (*get_symbol_type)(Symbol* sym, Symbol** type);
    int (*get_symbol_type_class)(Symbol* sym, int* type_class);
    int (*get_symbol_update_policy)(Symbol* sym, char** id, int* policy);
    int (*get_symbol_name)(Symbol* sym, const char** name);
    int (*get_symbol_size)(Symbol* sym, uint64_t* size);
    int (*get_symbol_base_type)(Symbol* sym, Symbol** base_type);
    int (*get_symbol_index_type)(Symbol* sym, Symbol** index_type);
    int (*get_symbol_container)(Symbol* sym, Symbol** container);
    int (*get_symbol_length)(Symbol* sym, uint64_t* length);
    int (*get_symbol_lower_bound)(Symbol* sym, int64_t* value);
    int (*get_symbol_children)(Symbol* sym, Symbol*** children, int* count);
    int (*get_symbol_flags)(Symbol* sym, uint32_t* flags);
    int (*get_symbol_props)(Symbol* sym, SymbolProperties* props);
    int (*get_symbol_frame)(Symbol* sym, Context** ctx, int* frame);
    int (*get_array_symbol)(Symbol* sym, uint64_t length, Symbol** ptr);
    uint64_t (*is_plt_section)(Context* ctx, uint64_t addr); // 0: none; no error result
    int (*get_location_info)(Symbol* sym, LocationInfo** info);
    int (*get_funccall_info)(Symbol* func, Symbol** args, unsigned args_cnt, FunctionCallInfo** info);
    int (*get_stack_tracing_info)(Context* ctx, uint64_t addr, StackTracingInfo** info);
    int (*get_symbol_file_info)(Context* ctx, uint64_t addr, SymbolFileInfo** info);
    int (*get_context_isa)(Context* ctx, uint64_t addr, const char** isa, uint64_t* range_addr, uint64_t* range_size);
    int (*reader_is_valid)(Context* ctx, uint64_t addr); // non-zero: serves the address; no error result
    int index;                                           // written by add_symbols_reader
};

// Searches by name over every reader in registration order; the matches
// come out grouped by reader. The first is given here, the others by
// find_next_symbol. ERR_SYM_NOT_FOUND when no reader matches; a reader's
// other error ends the search at once.
int find_symbol_by_name(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym);
// As find_symbol_by_name within a scope (only the scope's reader), or over
// every reader when the scope is null.
int find_symbol_in_scope(Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name, Symbol** sym);
// The symbol covering the address, from the reader chosen for the frame and
// address; ERR_SYM_NOT_FOUND when none is chosen; ERR_IS_RUNNING or
// ERR_ALREADY_EXITED for the top frame of a thread that is not stopped;
// ERR_CACHE_MISS when a reader's validity test waited for data.
int find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym);
// The next pending match of the last find; ERR_SYM_NOT_FOUND at the end.
int find_next_symbol(Symbol** sym);
// Calls the callback for each local symbol of the frame, from the reader
// chosen for it (address 0); nothing when no reader is chosen.
int enumerate_symbols(Context* ctx, int frame, SymbolCallBack callback, void* args);

// The multiplexed ID ("@M", reader digit, ".", the reader's ID cut to 251
// characters) in a static buffer overwritten by the next call, or null.
const char* symbol2id(const Symbol* sym);
// Parses a multiplexed ID; ERR_INV_CONTEXT when malformed or naming no reader.
int id2symbol(const char* id, Symbol** sym);
// The same two, for readers that make or parse multiplexed IDs themselves.
const char* symbols_mux_symbol2id(const Symbol* sym);
int symbols_mux_id2symbol(const char* id, Symbol** sym);

// Forwarded to the reader that made the symbol; results as that reader gives them.
int get_symbol_class(Symbol* sym, int* symbol_class);
int get_symbol_type(Symbol* sym, Symbol** type);
int get_symbol_type_class(Symbol* sym, int* type_class);
int get_symbol_update_policy(Symbol* sym, char** id, int* policy);
int get_symbol_name(Symbol* sym, const char** name);
int get_symbol_size(Symbol* sym, uint64_t* size);
int get_symbol_base_type(Symbol* sym, Symbol** base_type);
int get_symbol_index_type(Symbol* sym, Symbol** index_type);
int get_symbol_container(Symbol* sym, Symbol** container);
int get_symbol_length(Symbol* sym, uint64_t* length);
int get_symbol_lower_bound(Symbol* sym, int64_t* value);
int get_symbol_children(Symbol* sym, Symbol*** children, int* count);
int get_symbol_flags(Symbol* sym, uint32_t* flags);
// The caller clears the record first; the reader sets what it knows.
int get_symbol_props(Symbol* sym, SymbolProperties* props);
int get_symbol_frame(Symbol* sym, Context** ctx, int* frame);
int get_array_symbol(Symbol* sym, uint64_t length, Symbol** ptr);
int get_location_info(Symbol* sym, LocationInfo** info);
int get_funccall_info(Symbol* func, Symbol** args, unsigned args_cnt, FunctionCallInfo** info);

// The run-time start of the ".plt" section holding the address, from the
// reader valid there; 0 when none (errno ERR_CACHE_MISS when a validity test
// waited for data).
uint64_t is_plt_section(Context* ctx, uint64_t addr);
// Unwinding information of the reader valid at the address; 0 with a null
// record when none. The record is the reader's, valid until its next such call.
int get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info);
// The record of the first reader that has one; 0 with null when none has,
// else -1 with the most telling of the readers' errors.
int get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** info);
// The instruction set at the address and the range it holds for, from the
// reader valid there; defaults null, the address and 1.
int get_context_isa(Context* ctx, uint64_t addr, const char** isa, uint64_t* range_addr, uint64_t* range_size);

// Appends a reader (readers are never removed) and ends any search in progress.
void add_symbols_reader(SymbolReader* reader);
// Registers the ELF reader (index 0), then the proxy reader (index 1).
void ini_symbols_lib();
