// State shared by the DWARF object cache and its entry loader while a load
// runs: they call each other and are one module split in two files.
#pragma once

#include <cstdint>
#include <vector>

#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"

namespace vyr_dwarf {

// One pending reference: `from` (may be null) takes what it needs of `to`
// once both are read.
struct ObjRef {
    DwarfObject* from;
    DwarfObject* to;
    uint32_t section; // index of the section being read when it was met
    // `to` was unread then; an object once read stays read (a unit given up
    // drops its references with its objects), so only these may wait.
    uint32_t unread;
};

extern DwarfCache* sCache;
extern ElfSection* sDebugSection;
extern CompUnit* sCompUnit;
extern DioUnitDescriptor sUnitDesc;
extern DwarfObject* sParentObject;
extern DwarfObject* sPrevSibling;
extern std::vector<ObjRef> sObjRefs;
// Nesting of the entry being read below its unit; bounded by kDioMaxDepth.
extern unsigned sDepth;

inline bool is_pseudo_id(uint64_t id) { return id >= ~sCache->pseudo_id_base; }

// The object of the entry about to be read, when its reader already holds
// it: the loader's lookup of the entry's own ID then takes no walk.
struct KnownEntry {
    const DwarfSectionObjects* so;
    DwarfObject* obj;
};
extern KnownEntry sKnown;

inline DwarfSectionObjects* section_objects(DwarfCache* cache, ElfSection* section) {
    return cache->sections + section->index;
}

// Saves the loading statics around a nested read and restores them after.
struct LoadState {
    DwarfCache* cache = sCache;
    ElfSection* section = sDebugSection;
    CompUnit* unit = sCompUnit;
    DioUnitDescriptor desc = sUnitDesc;
    DwarfObject* parent = sParentObject;
    DwarfObject* prev = sPrevSibling;
    unsigned depth = sDepth;
    ~LoadState() {
        sCache = cache;
        sDebugSection = section;
        sCompUnit = unit;
        sUnitDesc = desc;
        sParentObject = parent;
        sPrevSibling = prev;
        sDepth = depth;
    }
};

struct SectionExit {
    ~SectionExit() { dio_ExitSection(); }
};

DwarfObject* add_object_info(uint64_t id);
// The object with the ID in the hash of the section, or null.
DwarfObject* find_object_in_hash(DwarfCache* cache, ElfSection* section, uint64_t id);
CompUnit* find_unit_by_id(DwarfCache* cache, ElfSection* section, uint64_t id);
CompUnit* create_comp_unit(DwarfObject* obj);
void add_obj_ref(DwarfObject* from, DwarfObject* to);
// A deferred subtree: the object whose children wait, and the end of its entry tree.
void note_deferred(DwarfObject* obj, uint64_t sibling_offset);

// The entry callbacks.
void read_object_info(uint16_t tag, uint16_t attr, uint16_t form);
void read_type_unit_header(uint16_t tag, uint16_t attr, uint16_t form);
// Clears the per-entry state of the loader before a new load starts.
void reset_loader();
// Finishes what the loader left to do on the objects it read: every reader
// of entries calls it before it returns, also when the read raised.
void check_pending_names();
struct PendingNamesCheck {
    PendingNamesCheck() = default;
    PendingNamesCheck(const PendingNamesCheck&) = delete;
    PendingNamesCheck& operator=(const PendingNamesCheck&) = delete;
    ~PendingNamesCheck() { check_pending_names(); }
};
// The attributes below 0x100 the entry loader acts on.
extern const uint16_t kLoaderAttributes[];
extern const unsigned kLoaderAttributeCount;

} // namespace vyr_dwarf
