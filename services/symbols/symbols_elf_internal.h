// What the files of the ELF/DWARF symbol reader share: its symbol record,
// the module state every operation sets before it reads DWARF data, the
// helpers that make and navigate records, and the reader's slot functions,
// each defined in the file of its concern (records and IDs, classes and
// types, lookups, sizes and locations). Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "services/dwarf/dwarf.h"
#include "services/elf/elf.h"
#include "services/elf/elf_symbols.h"
#include "services/symbols/symbols_mux.h"

struct Context;

// The reader's symbol handle; the head is the multiplexer's Symbol.
struct ElfReaderSymbol {
    const SymbolReader* reader; // always elf_reader_symbol_reader
    uint32_t magic;             // kSymbolMagic
    DwarfObject* object;        // the entry the symbol denotes, or null
    DwarfObject* this_object;   // the object-pointer parameter a member was found through, or null
    DwarfObject* var_object;    // the variable giving the symbol its context, or null
    ElfSection* sym_section;    // ELF symbol-table section (or ".plt") of the entry, or null
    uint8_t symbol_class;       // SYM_CLASS_*
    uint8_t address_valid;      // `address` holds the symbol's address
    uint8_t is_definition;      // has storage or code (set by finds)
    int8_t score;               // declaration score, for the find order
    uint8_t from_dynsym;        // the entry comes from a SHT_DYNSYM section
    uint8_t is_weak;            // overridden by another definition of the name
    uint8_t is_asm_function;    // a label that is an assembly function's entry
    uint64_t address;           // run-time address when address_valid
    uint64_t asm_size;          // the assembly function's ELF symbol size
    Context* owner;             // the context whose map (and run state, when frame-bound) it depends on
    int32_t frame;              // STACK_NO_FRAME, STACK_TOP_FRAME or a frame number
    uint32_t entry_index;       // symbol index, PLT entry number, or pseudo row
    uint32_t selector;          // PLT entry size, array dimension, or pseudo type class
    uint32_t pseudo_size;       // pseudo or index type size; PLT header size
    uint64_t length;            // elements of a synthesized array type (0: pointer)
    ElfReaderSymbol* base;      // base of a synthesized type, type of a pseudo constant
    ElfReaderSymbol* next;      // link in the find list
    uint32_t level;             // search level of a find
    uint32_t position;          // position in the find list while sorted
};
static_assert(std::is_trivially_copyable_v<ElfReaderSymbol> && std::is_trivially_destructible_v<ElfReaderSymbol>);

extern SymbolReader elf_reader_symbol_reader;

// Rows of the built-in type names and constants, each table ended by a row
// with a null name.
struct TypePseudoSymbol {
    const char* name;
    uint32_t size;
    uint32_t type_class;
};
struct ConstantPseudoSymbol {
    const char* name;
    const char* type;
    int64_t value;
};
extern const TypePseudoSymbol type_pseudo_symbols[]; // row 0 unused: rows count from 1
extern const ConstantPseudoSymbol constant_pseudo_symbols[];
// Rows in the tables (without the end row; the type table's unused row 0 included).
uint32_t type_pseudo_symbol_count();
uint32_t constant_pseudo_symbol_count();

// The module state: context, frame and code address of the operation in
// progress, and the results of the last find.
extern Context* sym_ctx;
extern int sym_frame;
extern uint64_t sym_ip;
extern ElfReaderSymbol* find_symbol_list;

// Walks through links the debug information chains (types, definitions,
// enclosing scopes) stop after this many steps: damaged data must not hang
// the dispatch thread.
inline constexpr int kElfMaxChainSteps = 64;
// Raises ERR_INV_DWARF once `steps` passes kElfMaxChainSteps.
void elf_check_chain_step(int* steps);

// Entries that open a scope of names: units, functions, blocks, modules.
inline bool elf_is_scope_tag(uint16_t tag) {
    switch (tag) {
    case TAG_global_subroutine:
    case TAG_lexical_block:
    case TAG_compile_unit:
    case TAG_subroutine:
    case TAG_inlined_subroutine:
    case TAG_module:
    case TAG_with_stmt:
    case TAG_catch_block:
    case TAG_subprogram:
    case TAG_try_block:
    case TAG_partial_unit:
        return true;
    default:
        return false;
    }
}

ElfReaderSymbol* elf_alloc_symbol();
// A DWARF symbol for the object, reached through the var object; raises on DWARF errors.
void object2symbol(DwarfObject* var_object, DwarfObject* object, ElfReaderSymbol** res);
// Sets the module state for a context and frame; 0, or -1 with errno (state unchanged).
int get_sym_context(Context* ctx, int frame, uint64_t addr);
// get_sym_context from the symbol's owner and frame with address 0.
int elf_set_symbol_state(const ElfReaderSymbol* sym);

// The symbol class of a DWARF tag (a label counts as unknown here).
int elf_tag_symbol_class(uint16_t tag);
// Whether the unit's language is C (DW_LANG_C89, DW_LANG_C, DW_LANG_C99, DW_LANG_C11).
bool elf_unit_is_c(const CompUnit* unit);

// Classes, types, names and flags (symbols_elf_types.cpp).
DwarfObject* find_definition(DwarfObject* obj);
int cmp_object_profiles(DwarfObject* a, DwarfObject* b);
const char* get_linkage_name(DwarfObject* obj);
DwarfObject* get_original_type(DwarfObject* obj);
// 1 with the value, or 0 with errno (ERR_SYM_NOT_FOUND when absent).
int get_num_prop(DwarfObject* obj, uint16_t attr, uint64_t* value);
// The referenced entry, or null with errno.
DwarfObject* get_object_ref_prop(DwarfObject* obj, uint16_t attr);
void is_assembly_function(ElfReaderSymbol* sym);
int symbol_is_weak(DwarfObject* obj);
// The flag bits a DWARF object gives by its object flags and tag; the
// byte-order bits come from `endianity` (DW_AT_endianity, -1 when absent).
uint32_t elf_object_flag_bits(const DwarfObject* obj, int64_t endianity);
// The type class of a DWARF object by its type links; raises on a chain that does not end.
int elf_object_type_class(DwarfObject* obj);

// Layout of values (symbols_elf_props.cpp); they raise unless said otherwise.
// 1 with the value, or 0 with errno (ERR_SYM_NOT_FOUND when absent); an
// attribute relative to its containing object is evaluated again against
// the variable's address.
int get_variable_num_prop(DwarfObject* var, DwarfObject* obj, uint16_t attr, uint64_t* value);
// 1 with the size (the bit size only for objects measured in bits), 0 when
// the object's size cannot be told.
int get_object_size(DwarfObject* var, DwarfObject* obj, uint32_t skip, uint64_t* byte_size, uint64_t* bit_size);
uint64_t get_array_index_length(DwarfObject* var, DwarfObject* index);
uint64_t read_string_length(DwarfObject* str);
// Location commands (symbols_elf_location.cpp); they raise.
struct ObjectPropertyValue;
void add_dwarf_location_command(LocationInfo* info, ObjectPropertyValue* value);
void add_member_location_command(LocationInfo* info, DwarfObject* member);
int add_member_location(LocationInfo* info, DwarfObject* type, DwarfObject* member);
int read_discriminant_values(DwarfObject* variant, DiscriminantRange** values, unsigned* count);

// Slots, by the file that defines them.
// symbols_elf.cpp
const char* elf_reader_symbol2id(const Symbol* sym);
int elf_reader_id2symbol(const char* id, Symbol** sym);
// symbols_elf_types.cpp
int elf_reader_get_symbol_class(Symbol* sym, int* symbol_class);
int elf_reader_get_symbol_type(Symbol* sym, Symbol** type);
int elf_reader_get_symbol_type_class(Symbol* sym, int* type_class);
int elf_reader_get_symbol_update_policy(Symbol* sym, char** id, int* policy);
int elf_reader_get_symbol_name(Symbol* sym, const char** name);
int elf_reader_get_symbol_base_type(Symbol* sym, Symbol** base_type);
int elf_reader_get_symbol_index_type(Symbol* sym, Symbol** index_type);
int elf_reader_get_symbol_container(Symbol* sym, Symbol** container);
int elf_reader_get_symbol_flags(Symbol* sym, uint32_t* flags);
int elf_reader_get_symbol_frame(Symbol* sym, Context** ctx, int* frame);
int elf_reader_get_array_symbol(Symbol* sym, uint64_t length, Symbol** ptr);
int elf_reader_get_funccall_info(Symbol* func, Symbol** args, unsigned args_cnt, FunctionCallInfo** info);
// symbols_elf_lookup.cpp
int elf_reader_find_symbol_by_name(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym);
int elf_reader_find_symbol_in_scope(Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name,
                                    Symbol** sym);
int elf_reader_find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym);
int elf_reader_find_next_symbol(Symbol** sym);
int elf_reader_enumerate_symbols(Context* ctx, int frame, SymbolCallBack callback, void* args);
uint64_t elf_reader_is_plt_section(Context* ctx, uint64_t addr);
int elf_reader_get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info);
int elf_reader_get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** info);
int elf_reader_get_context_isa(Context* ctx, uint64_t addr, const char** isa, uint64_t* range_addr,
                               uint64_t* range_size);
int elf_reader_is_valid(Context* ctx, uint64_t addr);
// symbols_elf_props.cpp
int elf_reader_get_symbol_size(Symbol* sym, uint64_t* size);
int elf_reader_get_symbol_length(Symbol* sym, uint64_t* length);
int elf_reader_get_symbol_lower_bound(Symbol* sym, int64_t* value);
int elf_reader_get_symbol_children(Symbol* sym, Symbol*** children, int* count);
int elf_reader_get_symbol_props(Symbol* sym, SymbolProperties* props);
int elf_reader_get_location_info(Symbol* sym, LocationInfo** info);

// Lookups (symbols_elf_lookup.cpp).
// Where a scope search looks: the unit's file and code section (null when the
// unit range names none), the link-time and run-time code address, the unit.
struct ScopeAddress {
    ElfFile* file;
    ElfSection* section;
    uint64_t lt_addr;
    uint64_t rt_addr;
    CompUnit* unit;
};
// The unit range at [first, last] as elf_find_unit gives it, but null for a
// file whose debug information the readers refuse; raises a cache miss.
UnitAddressRange* elf_find_unit_refusing(Context* ctx, uint64_t first, uint64_t last, uint64_t* rt_start);
// The scope address of the unit at run-time address `addr`; false (all null) when none.
bool elf_scope_address(Context* ctx, uint64_t addr, ScopeAddress* scope);
// The data object or scope of the object's subtree at `addr`; 1 with it, else 0; raises.
int elf_find_by_addr_in_unit(DwarfObject* obj, int depth, const ScopeAddress* addr, const ScopeAddress* ip,
                             ElfReaderSymbol** res);
// Sets the definition mark of a found record.
void elf_mark_definition(ElfReaderSymbol* sym);
// Orders find_symbol_list best first and drops duplicates.
void elf_sort_find_symbol_buf();
// The record of an ELF symbol-table entry; always 0.
int elf_vyr_symbol(Context* ctx, const ElfSymbolInfo* info, Symbol** sym);
// Pushes on find_symbol_list the records of the entries of the file's ELF
// symbol tables with the name (global and weak ones only, or all); raises.
void elf_find_in_sym_table(ElfFile* file, const char* name, bool globals_only);
// The ELF symbol-table record of a DWARF object by its linkage name: 1 with
// it, else 0 with null. The pending find list is kept.
int map_to_sym_table(DwarfObject* obj, Symbol** sym);
