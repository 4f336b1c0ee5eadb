// The DWARF object cache: the debug-information entries of one ELF file as a
// tree of objects found by ID (section address plus entry offset), built on
// first use and freed with the file. Large sections defer the children of
// functions and aggregates; they are read when first asked for. Dispatch
// thread only.
#pragma once

#include <cstdint>

#include "services/cpudefs.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"

struct CompUnit;
struct DwarfObject;

// One source file of a unit's line program.
struct LineFile {
    const char* name;
    const char* dir;
    uint32_t mtime;
    uint32_t size;
    uint32_t name_hash;
    LineFile* next_in_hash;
    CompUnit* unit;
    uint32_t use_cnt;
};
using LineFileInfo = LineFile;

// One row of a unit's line table.
struct LineState {
    uint64_t addr;
    char* file_name; // cached full file name (heap), or null
    uint32_t section;
    uint32_t text_pos;
    uint32_t file;
    uint32_t line;
    uint16_t column;
    uint8_t flags;
    uint8_t isa;
    uint8_t op_index;
    uint8_t discriminator;
};
using LineNumbersState = LineState;

// One compilation, partial or type unit.
struct CompUnit {
    DwarfObject* object;
    ElfFile* file;
    ElfSection* text_section;
    uint16_t language;
    DioUnitDescriptor desc;
    RegisterIdScheme reg_id_scheme;
    ElfSection* line_section;
    uint64_t line_offset;
    const char* comp_dir;
    LineFile* files;
    uint32_t file_cnt;
    uint32_t file_max;
    const char** dirs;
    uint32_t dir_cnt;
    uint32_t dir_max;
    LineState* states;
    uint32_t state_cnt;
    uint32_t state_max;
    LineState** text_index;
    uint8_t lines_loaded;
    CompUnit* base_types;
    CompUnit* type_unit_next;
    uint64_t pseudo_id_base;
};

// One debug-information entry, or a pseudo object made by the loader.
// What the walks over every object of a file read (the hash links, sibling
// chains, tags, flags, names and the links between entries) comes first and
// fills the record's first cache line, which the record's alignment keeps
// whole: a walk fetches one line an object, not two or three.
struct alignas(64) DwarfObject {
    uint64_t id;
    DwarfObject* hash_next;
    DwarfObject* sibling;
    DwarfObject* type;
    DwarfObject* parent;
    DwarfObject* definition;
    uint16_t tag;
    uint32_t flags;
    const char* name;
    DwarfObject* children;
    CompUnit* unit;
    union {
        ElfSection* code_section;
        uint16_t fund_type;
    };
    uint64_t low_pc;
    uint64_t high_pc;
    uint64_t bound_hi;
    uint64_t bound_hi_size;
    // What a reader's walk learned of the entry's subtree, for the next walk
    // (0: nothing yet). It sits in the record's padding.
    uint8_t walk_mark;
};
static_assert(sizeof(DwarfObject) == 128);

enum : uint32_t {
    OBJ_DECLARATION = 0x1,
    OBJ_EXTERNAL = 0x2,
    OBJ_ARTIFICIAL = 0x4,
    OBJ_SPECIFICATION = 0x8,
    OBJ_ABSTRACT_ORIGIN = 0x10,
    OBJ_EXTENSION = 0x20,
    OBJ_PRIVATE = 0x40,
    OBJ_PROTECTED = 0x80,
    OBJ_PUBLIC = 0x100,
    OBJ_CHILDREN_LOADED = 0x200,
    OBJ_RANGES = 0x400,
    OBJ_ARANGES = 0x800,
    OBJ_IN_SEARCH = 0x1000,
    OBJ_REFS_PENDING = 0x2000,
    OBJ_PUB_NAME = 0x4000,
    OBJ_LOW_PC = 0x8000,
    OBJ_NEED_FRAME = 0x10000,
    OBJ_MIPS_LINKAGE_NAME = 0x20000,
    OBJ_LINKAGE_NAME = 0x40000,
    OBJ_V1_LINKAGE_NAME = 0x80000,
    OBJ_OPTIONAL = 0x100000,
    OBJ_LOCATION = 0x200000,
    OBJ_DATA_LOCATION = 0x400000,
    OBJ_CONST_VALUE = 0x800000,
};

// One address range of a unit (filled by the address-range builder).
struct UnitAddressRange {
    CompUnit* unit;
    uint32_t section;
    uint64_t addr;
    uint64_t size;
};

// The public-names table (filled by the public-names builder).
struct PubName {
    uint32_t next;
    uint32_t name_hash; // of the object's name, so that a chain is walked without reading its objects
    DwarfObject* object;
};
struct PubNamesTable {
    uint32_t hash_size;
    uint32_t* hash;
    PubName* entries;
    uint32_t entry_cnt;
    uint32_t entry_max;
};

// One frame-information section; its index belongs to the frame reader.
struct DwarfFrameSection {
    DwarfFrameSection* next;
    ElfSection* section;
    void* index;
    void (*free_index)(void* index);
};

// A unit that could not be read: its place in the section and why. The
// other units of the file stay readable.
struct DwarfBadUnit {
    uint64_t unit_offset;
    uint64_t unit_size; // 0 when the unit could not be measured (the rest of the section is lost)
    ErrorReport* error;
};

// Objects and units of one debug-information section.
struct DwarfSectionObjects {
    DwarfObject* units;
    DwarfObject** obj_hash;
    uint32_t obj_hash_size;
    CompUnit** unit_index;
    uint32_t unit_cnt;
    DwarfBadUnit* bad_units; // in offset order once the section is read
    uint32_t bad_unit_cnt;
    uint32_t bad_unit_max;
    // One bit per offset of the section, set when an object with that ID
    // was put in the hash: a clear bit spares the walk along the bucket for
    // an entry that has no object yet, the common case of a first read.
    uint64_t* obj_seen;
};

struct DwarfObjectBlock;

struct DwarfCache {
    uint32_t magic;
    ElfFile* file;
    ErrorReport* error;
    ElfSection* line_v1_section;
    ElfSection* line_section;
    ElfSection* loc_section;
    ElfSection* ranges_section;
    DwarfSectionObjects* sections;
    DwarfObjectBlock* obj_blocks;
    uint32_t obj_block_used;
    uint64_t pseudo_id_base;
    UnitAddressRange* addr_ranges;
    uint32_t addr_ranges_cnt;
    uint32_t addr_ranges_max_cnt;
    uint64_t addr_ranges_max_size;
    int32_t addr_ranges_have_sections;
    // For each range of the sorted table, the highest last address of it and
    // of the ranges before it; valid while it has as many elements as the
    // table (null otherwise): the first range that can hold an address is
    // found by bisection however far the ranges reach.
    uint64_t* addr_ranges_reach;
    uint32_t addr_ranges_reach_cnt;
    PubNamesTable pub_names;
    DwarfFrameSection* frame_sections;
    uint32_t file_hash_size;
    LineFile** file_hash;
    int32_t all_lines_loaded;
    uint32_t type_units_size;
    CompUnit** type_units;
    int32_t lazy_children;
    // Every unit record of the cache, also those of units given up while
    // loading (objects that other units point to may still name them).
    CompUnit** all_units;
    uint32_t all_unit_cnt;
    uint32_t all_unit_max;
};

inline constexpr uint32_t kDwarfCacheMagic = 0x34625490;

// The last steps of a build, supplied by the public-names and address-range
// builders; a null member skips its step. Both take the main section.
struct DwarfCacheBuilders {
    void (*load_pub_names)(DwarfCache* cache, ElfSection* main_section);
    void (*load_addr_ranges)(DwarfCache* cache, ElfSection* main_section);
    // Frees what those two left in the cache.
    void (*free_tables)(DwarfCache* cache);
};
void dwarf_set_cache_builders(const DwarfCacheBuilders* builders);

DwarfCache* get_dwarf_cache(ElfFile* file);
DwarfObject* find_object(ElfSection* section, uint64_t id);
DwarfObject* get_dwarf_children(DwarfObject* obj);
DwarfObject* get_dwarf_parent(DwarfObject* obj);
CompUnit* find_comp_unit(ElfSection* section, uint64_t id);
DwarfObject* find_alt_object_info(uint64_t id);
void free_dwarf_cache(ElfFile* file);
