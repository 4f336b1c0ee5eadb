// The DWARF object cache: building, finding objects by ID, parents, DWZ
// objects and the resolution of references between entries. The entry
// loader (dwarf_loader.cpp) fills the objects; the deferred subtrees and
// their reads are in dwarf_deferred.cpp.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_deferred.h"
#include "services/dwarf/dwarf_internal.h"
#include "services/dwarf/dwarf_object_block.h"
#include "services/dwarf/dwarf_offset_map.h"
#include "services/dwarf/radix_sort.h"

namespace vyr_dwarf {

DwarfCache* sCache = nullptr;
ElfSection* sDebugSection = nullptr;
CompUnit* sCompUnit = nullptr;
DioUnitDescriptor sUnitDesc;
DwarfObject* sParentObject = nullptr;
DwarfObject* sPrevSibling = nullptr;
std::vector<ObjRef> sObjRefs;
unsigned sDepth = 0;
KnownEntry sKnown = {};

namespace {

bool sCloseListenerOK = false;
DwarfCacheBuilders sBuilders = {};

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }

[[noreturn]] void raise_with_errno(const char* msg) {
    int code = errno != 0 ? errno : ERR_INV_DWARF;
    str_exception(code, msg);
}

// A bucket for every kBytesPerBucket bytes of the section: neighbouring
// entries share a bucket or take neighbouring ones, so that the lookups
// while a unit is read stay in the unit's slice of the table, and a chain
// mostly holds objects that were made together.
constexpr uint32_t kBytesPerBucket = 53;

uint32_t hash_of(uint64_t id, uint32_t size) { return static_cast<uint32_t>(id) / kBytesPerBucket % size; }

// False only when no object with the ID was ever put in the hash. IDs
// outside the section (pseudo IDs among them) have no bit and always walk.
bool maybe_seen(const DwarfSectionObjects* so, const ElfSection* section, uint64_t id) {
    if (so->obj_seen == nullptr || id < section->address)
        return true;
    uint64_t offset = id - section->address;
    if (offset > section->size)
        return true;
    return (so->obj_seen[offset / 64] >> (offset % 64) & 1) != 0;
}

// New objects are linked into their buckets kUnlinked objects later: each
// bucket is fetched meanwhile, while more entries are read, instead of
// stalling the read at once. Every lookup sees the objects still waiting,
// and they are linked oldest first, so that a bucket keeps its newest
// object first.
constexpr unsigned kUnlinked = 8;
struct Unlinked {
    uint64_t id;
    DwarfObject* obj;
    DwarfObject** bucket;
    const DwarfSectionObjects* so;
};
Unlinked sUnlinked[kUnlinked];
unsigned sUnlinkedNext = 0; // the oldest waiting object once all slots are used
unsigned sUnlinkedCnt = 0;

void link_object(const Unlinked& u) {
    u.obj->hash_next = *u.bucket;
    *u.bucket = u.obj;
}

void link_unlinked() {
    unsigned first = (sUnlinkedNext + kUnlinked - sUnlinkedCnt) % kUnlinked;
    for (unsigned i = 0; i < sUnlinkedCnt; i++) link_object(sUnlinked[(first + i) % kUnlinked]);
    sUnlinkedCnt = 0;
    sUnlinkedNext = 0;
}

void add_unlinked(const Unlinked& u) {
    if (sUnlinkedCnt == kUnlinked)
        link_object(sUnlinked[sUnlinkedNext]);
    else
        sUnlinkedCnt++;
    sUnlinked[sUnlinkedNext] = u;
    sUnlinkedNext = (sUnlinkedNext + 1) % kUnlinked;
}

DwarfObject* walk_bucket(const DwarfSectionObjects* so, uint64_t id) {
    for (unsigned i = 0; i < sUnlinkedCnt; i++) {
        const Unlinked& u = sUnlinked[i];
        if (u.id == id && u.so == so)
            return u.obj;
    }
    for (DwarfObject* obj = so->obj_hash[hash_of(id, so->obj_hash_size)]; obj != nullptr; obj = obj->hash_next) {
        if (obj->id == id)
            return obj;
    }
    return nullptr;
}

bool is_debug_section(const ElfSection* s, const char* name) {
    return s->size != 0 && s->name != nullptr && s->type != 8 /* SHT_NOBITS */ && strcmp(s->name, name) == 0;
}

// The entry loader keeps a name as a pointer and only notes that an entry
// has a linkage name; while the cache reads entries, those strings are not
// measured. The attributes the loader acts on are told to the reader once.
unsigned sLoaderStringsDepth = 0;

struct LoaderStrings {
    LoaderStrings() {
        static const uint16_t kAttrs[] = {AT_name, AT_linkage_name, AT_MIPS_linkage_name};
        static const bool told = [] {
            dio_SetEntryAttributes(read_object_info, kLoaderAttributes, kLoaderAttributeCount);
            return true;
        }();
        (void)told;
        if (sLoaderStringsDepth++ == 0)
            dio_SetUnmeasuredStrings(kAttrs, 3);
    }
    ~LoaderStrings() {
        if (--sLoaderStringsDepth == 0)
            dio_SetUnmeasuredStrings(nullptr, 0);
    }
};

void apply_reference(DwarfObject* r, DwarfObject* d) {
    if (r->name == nullptr)
        r->name = d->name;
    if (r->type == nullptr ||
        (r->type->tag == TAG_fund_type && r->unit != nullptr && r->type->id == ~r->unit->pseudo_id_base))
        r->type = d->type;
    // The public-names mark says which object is in the table; it is not a
    // property the referring entry shares.
    r->flags |= d->flags & ~(OBJ_DECLARATION | OBJ_SPECIFICATION | OBJ_CHILDREN_LOADED | OBJ_PUB_NAME);
    if (r->flags & OBJ_SPECIFICATION) {
        d->definition = r;
        if ((r->flags & (OBJ_LOCATION | OBJ_LOW_PC | OBJ_RANGES)) == 0)
            r->flags |= d->flags & OBJ_DECLARATION;
    }
    if (r->flags & OBJ_ABSTRACT_ORIGIN) {
        bool var = r->tag == TAG_variable && (r->flags & OBJ_EXTERNAL);
        bool param = r->tag == TAG_formal_parameter && r->parent != nullptr && r->parent->tag == TAG_subprogram;
        if (var || r->tag == TAG_subprogram || param)
            d->definition = r;
    }
    if (r->flags & OBJ_EXTERNAL) {
        DwarfObject* p = d;
        while (p->parent != nullptr && (p->parent->tag == TAG_structure_type || p->parent->tag == TAG_class_type))
            p = p->parent;
        p->flags |= OBJ_EXTERNAL;
    }
    r->flags &= ~OBJ_REFS_PENDING;
}

void resolve_references() {
    if (sCache->lazy_children)
        read_referenced(0);
    // The objects are read some references ahead: the section's units were
    // all read since, and left the processor's caches.
    constexpr size_t kAhead = 16;
    for (int pass = 0; pass < 9; pass++) {
        bool waited = false;
        for (size_t i = 0; i < sObjRefs.size(); i++) {
            if (i + kAhead < sObjRefs.size() && sObjRefs[i + kAhead].from != nullptr) {
                __builtin_prefetch(sObjRefs[i + kAhead].from);
                __builtin_prefetch(sObjRefs[i + kAhead].to);
            }
            ObjRef& ref = sObjRefs[i];
            if (ref.from == nullptr)
                continue;
            if (ref.to != ref.from && (ref.to->flags & OBJ_REFS_PENDING) != 0) {
                waited = true;
                continue;
            }
            if (ref.to == ref.from) {
                waited = true;
                continue;
            }
            apply_reference(ref.from, ref.to);
            ref.from = nullptr;
        }
        if (!waited)
            break;
    }
    sObjRefs.clear();
}

void add_bad_unit(DwarfSectionObjects* so, uint64_t offset, uint64_t size, int error) {
    if (so->bad_unit_cnt == so->bad_unit_max) {
        so->bad_unit_max = so->bad_unit_max == 0 ? 4 : so->bad_unit_max * 2;
        so->bad_units = static_cast<DwarfBadUnit*>(loc_realloc(so->bad_units, sizeof(DwarfBadUnit) * so->bad_unit_max));
    }
    DwarfBadUnit* b = so->bad_units + so->bad_unit_cnt++;
    b->unit_offset = offset;
    b->unit_size = size;
    b->error = get_error_report(error);
}

void drop_unit(CompUnit* unit) {
    DwarfCache* cache = sCache;
    if (cache->type_units == nullptr)
        return;
    CompUnit** p = cache->type_units + unit->desc.type_signature % cache->type_units_size;
    for (; *p != nullptr; p = &(*p)->type_unit_next) {
        if (*p == unit) {
            *p = unit->type_unit_next;
            break;
        }
    }
}

// Undoes what a unit that failed part way left behind: its objects leave
// the hash and go back to the unread state (records that other units point
// to stay valid), its unit record is kept aside, its pending references are
// dropped and the chain of units ends before it.
void roll_back_unit(DwarfSectionObjects* so, uint64_t start, uint64_t end, DwarfObject* prev_unit, size_t refs_mark) {
    link_unlinked();
    uint64_t base = sDebugSection->address;
    DwarfObject* unit_obj = find_object_in_hash(sCache, sDebugSection, base + start);
    CompUnit* unit = unit_obj != nullptr ? unit_obj->unit : nullptr;
    // The objects of the unit's extent are those whose offsets have their
    // bit set: only their buckets are walked, so that giving up a unit costs
    // what the unit holds, not the whole hash (a file of many broken units
    // would take quadratic time).
    uint64_t limit = std::min<uint64_t>(end, sDebugSection->size + 1);
    for (uint64_t offset = start; offset < limit;) {
        uint64_t word = so->obj_seen[offset / 64] >> (offset % 64);
        if (word == 0) {
            offset = (offset / 64 + 1) * 64;
            continue;
        }
        offset += static_cast<uint64_t>(__builtin_ctzll(word));
        if (offset >= limit)
            break;
        uint64_t id = base + offset;
        for (DwarfObject** link = so->obj_hash + hash_of(id, so->obj_hash_size); *link != nullptr;
             link = &(*link)->hash_next) {
            DwarfObject* obj = *link;
            if (obj->id == id) {
                *link = obj->hash_next;
                memset(obj, 0, sizeof(*obj));
                obj->id = id;
                break;
            }
        }
        offset++;
    }
    if (unit != nullptr && unit->object == unit_obj)
        drop_unit(unit);
    if (prev_unit != nullptr)
        prev_unit->sibling = nullptr;
    else
        so->units = nullptr;
    sPrevSibling = prev_unit;
    sParentObject = nullptr;
    sCompUnit = nullptr;
    sDepth = 0;
    if (sObjRefs.size() > refs_mark)
        sObjRefs.resize(refs_mark);
    if (find_deferred(sCache, sDebugSection) != nullptr)
        deferred_of(sCache, sDebugSection).drop(start, end);
}

// After a unit is read, the entries its references name in deferred
// subtrees are read at once, while the unit's part of the section is still
// in the processor's caches, instead of with the references of the whole
// section. The first error stops these reads; it is the section's error.
void read_unit_references(size_t refs_mark, int* error) {
    if (*error != 0 || !sCache->lazy_children)
        return;
    ElfSection* section = sDebugSection;
    uint64_t pos = dio_GetPos();
    DwarfDeferred& deferred = deferred_of(sCache, section);
    LoadState saved;
    dio_ExitSection();
    deferred.reading = DwarfDeferred::Reading::other;
    *error = trap_run([&] { read_referenced(refs_mark); });
    deferred.reading = DwarfDeferred::Reading::section;
    dio_EnterSection(nullptr, section, pos);
}

// Reads every unit of the section being loaded with `callback`. A unit that
// cannot be read is logged, kept with its error and stepped over; only a
// unit whose extent is unknown ends the section. With `refs_error`, each
// unit read is followed by the reads its references need.
void read_units(DwarfSectionObjects* so, DioEntryCallback callback, int* refs_error) {
    ElfSection* section = sDebugSection;
    // Units an earlier pass over the section gave up are stepped over; they
    // were noted in offset order, as this pass meets them.
    uint32_t known_bad = so->bad_unit_cnt;
    uint32_t next_bad = 0;
    while (dio_GetPos() < section->size) {
        uint64_t start = dio_GetPos();
        while (next_bad < known_bad && so->bad_units[next_bad].unit_offset < start) next_bad++;
        if (next_bad < known_bad && so->bad_units[next_bad].unit_offset == start) {
            const DwarfBadUnit* bad = so->bad_units + next_bad;
            if (bad->unit_size == 0)
                break;
            dio_SetPos(start + bad->unit_size);
            continue;
        }
        size_t refs_mark = sObjRefs.size();
        DwarfObject* prev_unit = sPrevSibling;
        sParentObject = nullptr;
        sDepth = 0;
        int error = trap_run([&] {
            PendingNamesCheck names;
            dio_ReadUnit(&sUnitDesc, callback);
        });
        if (error == 0) {
            if (refs_error != nullptr)
                read_unit_references(refs_mark, refs_error);
            continue;
        }
        uint64_t size = sUnitDesc.unit_offset == start ? sUnitDesc.unit_size : 0;
        if (size > section->size - start)
            size = 0;
        trace(LOG_ELF, "Cannot read DWARF unit at 0x%llx of %s in %s: %s", static_cast<unsigned long long>(start),
              section->name, section->file->name, errno_to_str(error));
        add_bad_unit(so, start, size, error);
        roll_back_unit(so, start, size != 0 ? start + size : section->size, prev_unit, refs_mark);
        if (size == 0)
            break;
        dio_SetPos(start + size);
    }
    sCompUnit = nullptr;
}

// Sections from this size on reserve room for their deferred subtrees and
// pending references.
constexpr uint64_t kLazyReserveSize = 1 << 20;

void load_debug_section(ElfSection* section) {
    DwarfCache* cache = sCache;
    DwarfSectionObjects* so = section_objects(cache, section);
    sObjRefs.clear();
    so->obj_hash_size = static_cast<uint32_t>(std::max<uint64_t>(section->size / kBytesPerBucket + 1, 251));
    so->obj_hash = static_cast<DwarfObject**>(loc_alloc_zero(sizeof(DwarfObject*) * so->obj_hash_size));
    so->obj_seen = static_cast<uint64_t*>(loc_alloc_zero(sizeof(uint64_t) * (section->size / 64 + 1)));
    // An object lands in nearly every page of the two.
    loc_populate(so->obj_hash, sizeof(DwarfObject*) * so->obj_hash_size);
    loc_populate(so->obj_seen, sizeof(uint64_t) * (section->size / 64 + 1));
    sDebugSection = section;
    sCompUnit = nullptr;
    sParentObject = nullptr;
    sPrevSibling = nullptr;
    sDepth = 0;
    reset_loader();
    int error;
    int refs_error = 0;
    {
        SectionExit exit;
        dio_EnterSection(nullptr, section, 0);
        // Subtrees deferred from here on come in offset order. A large
        // section defers one about every fifty bytes: room for them is
        // reserved, so that the records are not copied as they grow (the
        // pages of the room are only taken as records fill them).
        DwarfDeferred& deferred = deferred_of(cache, section);
        deferred.reading = DwarfDeferred::Reading::section;
        // References are about as many, and all wait until the section is
        // read.
        if (section->size > kLazyReserveSize) {
            deferred.top.reserve(deferred.top.size() + section->size / 48);
            sObjRefs.reserve(section->size / 48);
        }
        error = trap_run([&] {
            if (strcmp(section->name, ".debug_types") == 0) {
                read_units(so, read_type_unit_header, nullptr);
                dio_SetPos(0);
                sPrevSibling = nullptr;
                so->units = nullptr;
            }
            read_units(so, read_object_info, &refs_error);
        });
        deferred.reading = DwarfDeferred::Reading::other;
    }
    // In offset order for lookups: the passes noted them in order each.
    std::stable_sort(so->bad_units, so->bad_units + so->bad_unit_cnt,
                     [](const DwarfBadUnit& a, const DwarfBadUnit& b) { return a.unit_offset < b.unit_offset; });
    uint32_t count = 0;
    for (DwarfObject* u = so->units; u != nullptr; u = u->sibling) count++;
    if (count != 0) {
        so->unit_index = static_cast<CompUnit**>(loc_alloc(sizeof(CompUnit*) * count));
        uint32_t n = 0;
        for (DwarfObject* u = so->units; u != nullptr; u = u->sibling) {
            if (u->unit != nullptr && u->unit->object == u)
                so->unit_index[n++] = u->unit;
        }
        std::sort(so->unit_index, so->unit_index + n,
                  [](const CompUnit* a, const CompUnit* b) { return a->desc.unit_offset < b->desc.unit_offset; });
        so->unit_cnt = n;
    }
    if (error == 0)
        error = refs_error;
    if (error != 0)
        exception(error);
    resolve_references();
}

void load_sections() {
    DwarfCache* cache = sCache;
    ElfFile* file = cache->file;
    uint64_t types_size = 0;
    for (uint32_t i = 1; i < file->section_count; i++) {
        if (is_debug_section(file->sections + i, ".debug_types"))
            types_size += file->sections[i].size;
    }
    if (types_size != 0) {
        cache->type_units_size = static_cast<uint32_t>(std::max<uint64_t>(types_size / 101, 239));
        cache->type_units = static_cast<CompUnit**>(loc_alloc_zero(sizeof(CompUnit*) * cache->type_units_size));
    }
    ElfSection* main_section = nullptr;
    ElfSection* first_v1 = nullptr;
    for (const char* name : {".debug_types", ".debug_info", ".debug"}) {
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            if (!is_debug_section(s, name))
                continue;
            load_debug_section(s);
            if (main_section == nullptr && strcmp(name, ".debug_info") == 0)
                main_section = s;
            if (first_v1 == nullptr && strcmp(name, ".debug") == 0)
                first_v1 = s;
        }
    }
    if (main_section == nullptr)
        main_section = first_v1;
    DwarfFrameSection** frame_tail = &cache->frame_sections;
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (is_debug_section(s, ".line"))
            cache->line_v1_section = s;
        else if (is_debug_section(s, ".debug_line"))
            cache->line_section = s;
        else if (is_debug_section(s, ".debug_loc"))
            cache->loc_section = s;
        else if (is_debug_section(s, ".debug_ranges"))
            cache->ranges_section = s;
    }
    for (const char* name : {".debug_frame", ".eh_frame"}) {
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            if (!is_debug_section(s, name))
                continue;
            auto* f = static_cast<DwarfFrameSection*>(loc_alloc_zero(sizeof(DwarfFrameSection)));
            f->section = s;
            *frame_tail = f;
            frame_tail = &f->next;
        }
    }
    if (main_section != nullptr) {
        if (sBuilders.load_pub_names != nullptr)
            sBuilders.load_pub_names(cache, main_section);
        if (sBuilders.load_addr_ranges != nullptr)
            sBuilders.load_addr_ranges(cache, main_section);
    }
    // Every entry the cache needs at once has become an object; the rest is
    // read on demand, a little at a time. Until then the pages of the
    // debug-information sections need not stay resident.
    for (uint32_t i = 1; i < file->section_count; i++) {
        if (cache->sections[i].obj_hash != nullptr)
            elf_release_pages(file->sections + i);
    }
}

void free_unit(CompUnit* unit) {
    for (uint32_t i = 0; i < unit->state_cnt; i++) loc_free(unit->states[i].file_name);
    loc_free(unit->files);
    loc_free(unit->dirs);
    loc_free(unit->states);
    loc_free(unit->text_index);
    loc_free(unit);
}

void close_listener(ElfFile* file) { free_dwarf_cache(file); }

} // namespace

DwarfObject* find_object_in_hash(DwarfCache* cache, ElfSection* section, uint64_t id) {
    if (cache == nullptr)
        return nullptr;
    DwarfSectionObjects* so = section_objects(cache, section);
    if (so->obj_hash == nullptr)
        return nullptr;
    if (!maybe_seen(so, section, id))
        return nullptr;
    return walk_bucket(so, id);
}

DwarfObject* add_object_info(uint64_t id) {
    DwarfCache* cache = sCache;
    ElfSection* section = sDebugSection;
    DwarfSectionObjects* so = section_objects(cache, section);
    if (sKnown.obj != nullptr && sKnown.obj->id == id && sKnown.so == so)
        return sKnown.obj;
    uint32_t h = hash_of(id, so->obj_hash_size);
    if (maybe_seen(so, section, id)) {
        if (DwarfObject* obj = walk_bucket(so, id))
            return obj;
    }
    uint64_t offset = id - section->address;
    bool in_section = id >= section->address && offset <= section->size;
    if (!in_section && !is_pseudo_id(id))
        dwarf_error("Invalid entry reference");
    if (in_section)
        so->obj_seen[offset / 64] |= uint64_t{1} << (offset % 64);
    if (cache->obj_block_used == 128) {
        DwarfObjectBlock* block = DwarfObjectBlock::create(cache->obj_blocks, section->size > kLazyReserveSize);
        block->next = cache->obj_blocks;
        cache->obj_blocks = block;
        cache->obj_block_used = 0;
    }
    DwarfObject* obj = cache->obj_blocks->objects + cache->obj_block_used++;
    obj->id = id;
    DwarfObject** bucket = so->obj_hash + h;
    __builtin_prefetch(bucket, 1);
    add_unlinked({id, obj, bucket, so});
    return obj;
}

CompUnit* find_unit_by_id(DwarfCache* cache, ElfSection* section, uint64_t id) {
    if (sCompUnit != nullptr && sCompUnit->desc.section == section) {
        uint64_t start = sCompUnit->desc.unit_offset + section->address;
        if (id >= start && id - start < sCompUnit->desc.unit_size)
            return sCompUnit;
    }
    DwarfSectionObjects* so = section_objects(cache, section);
    uint32_t lo = 0, hi = so->unit_cnt;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        CompUnit* u = so->unit_index[mid];
        uint64_t start = u->desc.unit_offset + section->address;
        if (id < start)
            hi = mid;
        else if (id - start >= u->desc.unit_size)
            lo = mid + 1;
        else
            return u;
    }
    return nullptr;
}

CompUnit* create_comp_unit(DwarfObject* obj) {
    DwarfCache* cache = sCache;
    ElfFile* file = cache->file;
    auto* unit = static_cast<CompUnit*>(loc_alloc_zero(sizeof(CompUnit)));
    unit->file = file;
    unit->pseudo_id_base = cache->pseudo_id_base;
    cache->pseudo_id_base += 2;
    unit->reg_id_scheme.machine = file->machine;
    unit->reg_id_scheme.abi = file->os_abi;
    unit->reg_id_scheme.elf64 = file->elf64;
    unit->reg_id_scheme.big_endian = file->big_endian;
    unit->reg_id_scheme.fp_abi = 0;
    unit->reg_id_scheme.id_type = REGNUM_DWARF;
    unit->object = obj;
    unit->desc.section = sDebugSection;
    obj->unit = unit;
    if (cache->all_unit_cnt == cache->all_unit_max) {
        cache->all_unit_max = cache->all_unit_max == 0 ? 16 : cache->all_unit_max * 2;
        cache->all_units =
            static_cast<CompUnit**>(loc_realloc(cache->all_units, sizeof(CompUnit*) * cache->all_unit_max));
    }
    cache->all_units[cache->all_unit_cnt++] = unit;
    return unit;
}

void add_obj_ref(DwarfObject* from, DwarfObject* to) {
    if (from != nullptr) {
        from->flags |= OBJ_REFS_PENDING;
    } else if (to->tag != 0) {
        return;
    }
    if (sObjRefs.capacity() == 0)
        sObjRefs.reserve(256);
    else if (sObjRefs.size() == sObjRefs.capacity())
        sObjRefs.reserve(sObjRefs.capacity() * 3);
    sObjRefs.push_back(ObjRef{from, to, sDebugSection->index, to->tag == 0});
}

void note_deferred(DwarfObject* obj, uint64_t sibling_offset) {
    uint64_t offset = obj->id - sDebugSection->address;
    deferred_of(sCache, sDebugSection).note(offset, sibling_offset);
}

} // namespace vyr_dwarf

using namespace vyr_dwarf;

void dwarf_set_cache_builders(const DwarfCacheBuilders* builders) { sBuilders = *builders; }

DwarfCache* get_dwarf_cache(ElfFile* file) {
    DwarfCache* cache = file->dwarf_cache;
    if (cache != nullptr) {
        if (cache->error != nullptr)
            exception(set_error_report_errno(cache->error));
        return cache;
    }
    if (!sCloseListenerOK) {
        elf_add_close_listener(close_listener);
        sCloseListenerOK = true;
    }
    if (file->dwz_file_name != nullptr && file->dwz_file == nullptr) {
        ElfFile* dwz = elf_open(file->dwz_file_name);
        if (dwz == nullptr)
            raise_with_errno("Cannot open DWZ file");
        if (dwz != file) {
            file->dwz_file = dwz;
            dwz->lock_count++;
        }
    }
    if (file->dwz_file != nullptr)
        get_dwarf_cache(file->dwz_file);

    cache = static_cast<DwarfCache*>(loc_alloc_zero(sizeof(DwarfCache)));
    cache->magic = kDwarfCacheMagic;
    cache->file = file;
    cache->obj_block_used = 128;
    cache->sections = static_cast<DwarfSectionObjects*>(
        loc_alloc_zero(sizeof(DwarfSectionObjects) * std::max<uint32_t>(file->section_count, 1)));
    file->dwarf_cache = cache;

    LoadState saved;
    LoaderStrings strings;
    sCache = cache;
    int error = trap_run([&] {
        dio_LoadAbbrevTable(file);
        load_sections();
    });
    // The pending references of a build run to hundreds of thousands in a
    // large file; later reads need few.
    std::vector<ObjRef>().swap(sObjRefs);
    if (error != 0) {
        trace(LOG_ELF, "Cannot read DWARF data of %s: %s", file->name, errno_to_str(error));
        cache->error = get_error_report(error);
        exception(error);
    }
    return cache;
}

DwarfObject* find_object(ElfSection* section, uint64_t id) {
    DwarfCache* cache = get_dwarf_cache(section->file);
    DwarfObject* obj = find_object_in_hash(cache, section, id);
    if (obj != nullptr && obj->tag != 0)
        return obj;
    if (!cache->lazy_children)
        return nullptr;
    LoadState saved;
    LoaderStrings strings;
    sCache = cache;
    sDebugSection = section;
    sCompUnit = nullptr;
    if (find_unit_by_id(cache, section, id) == nullptr)
        return nullptr;
    sObjRefs.clear();
    if (read_deferred_entry(cache, section, id, obj) != 0) {
        sObjRefs.clear();
        return nullptr;
    }
    sCache = cache;
    resolve_references();
    obj = find_object_in_hash(cache, section, id);
    return obj != nullptr && obj->tag != 0 ? obj : nullptr;
}

DwarfObject* get_dwarf_children(DwarfObject* obj) {
    if (obj->flags & OBJ_CHILDREN_LOADED)
        return obj->children;
    if (obj->tag == 0 || obj->unit == nullptr)
        return nullptr;
    LoadState saved;
    LoaderStrings strings;
    sObjRefs.clear();
    int error = trap_run([&] { load_children(obj); });
    if (error != 0) {
        sObjRefs.clear();
        obj->children = nullptr;
        exception(error);
    }
    sCache = obj->unit->file->dwarf_cache;
    resolve_references();
    return obj->children;
}

DwarfObject* get_dwarf_parent(DwarfObject* obj) {
    if (obj->parent != nullptr)
        return obj->parent;
    if (is_unit_tag(obj->tag) || obj->unit == nullptr || obj->unit->object == nullptr)
        return nullptr;
    DwarfObject* cur = get_dwarf_children(obj->unit->object);
    while (cur != nullptr && cur != obj && obj->parent == nullptr) {
        if (cur->id >= obj->id)
            break;
        if (cur->sibling != nullptr && cur->sibling->id <= obj->id)
            cur = cur->sibling;
        else
            cur = get_dwarf_children(cur);
    }
    return obj->parent;
}

CompUnit* find_comp_unit(ElfSection* section, uint64_t id) {
    DwarfCache* cache = section->file->dwarf_cache;
    if (cache == nullptr)
        return nullptr;
    return find_unit_by_id(cache, section, id);
}

DwarfObject* find_alt_object_info(uint64_t id) {
    ElfFile* dwz = sCache->file->dwz_file;
    if (dwz == nullptr)
        raise_with_errno("Cannot open DWZ file");
    DwarfCache* cache = dwz->dwarf_cache;
    if (cache == nullptr || cache->error != nullptr)
        raise_with_errno("Cannot read DWZ file");
    ElfSection* info = nullptr;
    for (uint32_t i = 1; i < dwz->section_count; i++) {
        ElfSection* s = dwz->sections + i;
        if (s->name == nullptr || strcmp(s->name, ".debug_info") != 0)
            continue;
        if (info != nullptr)
            dwarf_error("More then one .debug_info section in DWZ file");
        info = s;
    }
    DwarfObject* obj = info != nullptr ? find_object_in_hash(cache, info, id) : nullptr;
    if (obj == nullptr)
        raise_with_errno("Invalid DWZ file reference");
    return obj;
}

void free_dwarf_cache(ElfFile* file) {
    DwarfCache* cache = file->dwarf_cache;
    if (cache == nullptr)
        return;
    link_unlinked();
    cache->magic = 0;
    for (uint32_t i = 0; i < std::max<uint32_t>(file->section_count, 1); i++) {
        DwarfSectionObjects* so = cache->sections + i;
        loc_free(so->obj_hash);
        loc_free(so->obj_seen);
        loc_free(so->unit_index);
        for (uint32_t k = 0; k < so->bad_unit_cnt; k++) release_error_report(so->bad_units[k].error);
        loc_free(so->bad_units);
    }
    for (uint32_t k = 0; k < cache->all_unit_cnt; k++) free_unit(cache->all_units[k]);
    loc_free(cache->all_units);
    DwarfObjectBlock::destroy_all(cache->obj_blocks);
    for (DwarfFrameSection* f = cache->frame_sections; f != nullptr;) {
        DwarfFrameSection* next = f->next;
        if (f->free_index != nullptr && f->index != nullptr)
            f->free_index(f->index);
        loc_free(f);
        f = next;
    }
    if (sBuilders.free_tables != nullptr)
        sBuilders.free_tables(cache);
    loc_free(cache->sections);
    loc_free(cache->addr_ranges);
    loc_free(cache->addr_ranges_reach);
    loc_free(cache->pub_names.hash);
    loc_free(cache->pub_names.entries);
    loc_free(cache->file_hash);
    loc_free(cache->type_units);
    release_error_report(cache->error);
    forget_deferred(cache);
    loc_free(cache);
    file->dwarf_cache = nullptr;
}
