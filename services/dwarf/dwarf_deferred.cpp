// The reads of deferred subtrees: the children of an object read when first
// asked for, and the entries that references and lookups name inside unread
// subtrees, found by stepping over each subtree's entries once.
#include "services/dwarf/dwarf_deferred.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_internal.h"
#include "services/dwarf/radix_sort.h"

namespace vyr_dwarf {

namespace {

// The deferred subtrees of each section of each cache, kept beside the
// cache records so that those stay plain data.
std::map<const DwarfCache*, std::map<uint32_t, DwarfDeferred>> sDeferred;

// The last section asked for: entries are deferred by the hundred thousand
// while one section is read, and map nodes stay where they are.
struct {
    const DwarfCache* cache;
    uint32_t index;
    DwarfDeferred* deferred;
} sLastDeferred;

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }

void make_unit_current(CompUnit* unit) {
    sCache = unit->file->dwarf_cache;
    sDebugSection = unit->desc.section;
    sCompUnit = unit;
    sUnitDesc = unit->desc;
    sParentObject = nullptr;
    sPrevSibling = nullptr;
}

unsigned depth_of(const DwarfObject* obj) {
    unsigned depth = 0;
    for (const DwarfObject* p = obj->parent; p != nullptr && depth < kDioMaxDepth; p = p->parent) depth++;
    return depth;
}

// The entries of unread deferred subtrees, found by stepping over each
// subtree's entries once, as far as the IDs asked for need: where its
// children start and which of them were read. The entries that references
// name inside one subtree are then read one by one without stepping over the
// subtree again for each. Lives for one resolution. Its records go all at
// once with it: they are carved from an arena, whose first block the next
// index takes again (every unit of a section has a resolution of its own).
class SubtreeIndex {
public:
    // A nested resolution (a supplementary file read on the way) finds the
    // kept block taken and starts its arena empty.
    SubtreeIndex()
        : owns_block_(take_block()), arena_(owns_block_ ? sBlock.get() : nullptr, owns_block_ ? kBlockSize : 0),
          levels_(&arena_) {}
    ~SubtreeIndex() {
        if (owns_block_)
            sBlockTaken = false;
    }
    SubtreeIndex(const SubtreeIndex&) = delete;
    SubtreeIndex& operator=(const SubtreeIndex&) = delete;

    struct Child {
        uint64_t start;
        uint64_t sibling; // 0 when the entry names none
        DwarfObject* obj; // once read
    };
    struct Level {
        explicit Level(std::pmr::memory_resource* arena) : children(arena) {}
        DwarfObject* holder = nullptr;
        uint64_t start = 0;               // of the holder's entry in its section
        uint64_t end = 0;                 // of its entries
        unsigned depth = 0;               // of the holder's children below their unit
        std::pmr::vector<Child> children; // those stepped over so far
        uint64_t next = 0;                // where stepping over goes on; 0 before the first step
        bool complete = false;            // every child is in `children`

        // The child whose entry or subtree holds `offset`, or null when
        // the offset lies before the first child or past the last.
        Child* child_at(uint64_t offset) {
            if (!complete && (next == 0 || next <= offset))
                collect(this, offset);
            auto it = std::upper_bound(children.begin(), children.end(), offset,
                                       [](uint64_t x, const Child& c) { return x < c.start; });
            return it == children.begin() ? nullptr : &*std::prev(it);
        }
    };

    // The level of the subtree whose entry is at `start` in the current
    // unit and whose entries end at `end`.
    Level& level(DwarfObject* holder, uint64_t start, uint64_t end, unsigned depth) {
        auto [it, added] = levels_.try_emplace(holder, &arena_);
        Level& lv = it->second;
        if (added) {
            // Room for the children of most subtrees at once.
            lv.children.reserve(16);
            lv.holder = holder;
            lv.start = start;
            lv.end = end;
            lv.depth = depth;
        }
        return lv;
    }

    // The unread subtree the last search found, to spare the search for the
    // next ID in it: IDs come in section order.
    Level* last = nullptr;

private:
    static constexpr size_t kBlockSize = 1 << 20;
    static inline std::unique_ptr<std::byte[]> sBlock;
    static inline bool sBlockTaken = false;

    static bool take_block() {
        if (sBlockTaken)
            return false;
        if (sBlock == nullptr)
            sBlock = std::make_unique_for_overwrite<std::byte[]>(kBlockSize);
        sBlockTaken = true;
        return true;
    }

    bool owns_block_;
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::unordered_map<const DwarfObject*, Level> levels_;

    static inline uint64_t sSibling = 0;

    static void note_sibling(uint16_t, uint16_t attr, uint16_t form) {
        if (attr != AT_sibling)
            return;
        dio_ChkRef(form);
        sSibling = dio_gFormData - sDebugSection->address;
    }

    // Steps over the entry at the position, attributes only; false at a
    // null entry.
    static bool skim_entry(bool* kids, uint64_t* sibling) {
        uint64_t pos = dio_GetPos();
        sSibling = 0;
        if (!dio_ReadEntry(note_sibling, AT_sibling))
            return false;
        if (sSibling != 0 && sSibling <= pos)
            dwarf_error("Invalid sibling reference");
        *kids = dio_gEntryHasChildren;
        *sibling = sSibling;
        return true;
    }

    // Adds the direct children of the level's entry, up to its end or the
    // null entry that closes them, until one starts past `offset`.
    static void collect(Level* lv, uint64_t offset) {
        SectionExit exit;
        if (lv->next == 0) {
            dio_EnterSection(&sUnitDesc, sDebugSection, lv->start);
            dio_ReadEntry(nullptr, 0xffff);
        } else {
            dio_EnterSection(&sUnitDesc, sDebugSection, lv->next);
        }
        unsigned depth = 0; // below the direct children
        for (;;) {
            uint64_t pos = dio_GetPos();
            if (pos >= lv->end)
                break;
            if (depth == 0 && pos > offset) {
                lv->next = pos;
                return;
            }
            bool kids = false;
            uint64_t sibling = 0;
            if (!skim_entry(&kids, &sibling)) {
                if (depth == 0)
                    break;
                depth--;
                continue;
            }
            if (depth == 0)
                lv->children.push_back({pos, sibling, nullptr});
            if (!kids)
                continue;
            if (sibling != 0) {
                if (sibling > lv->end)
                    dwarf_error("Invalid sibling reference");
                dio_SetPos(sibling);
            } else if (++depth >= kDioMaxDepth) {
                dwarf_error("Debug information entries nested too deeply");
            }
        }
        lv->complete = true;
    }
};

// Reads the entry at `offset`, where a child of the level's subtree starts,
// as a child of the subtree's object, and returns its object (null when a
// null entry stands there); `known`, when not null, is that object. The
// subtree object's own list of children stays as it was: it is complete only
// once all of them are read.
DwarfObject* read_child_entry(const SubtreeIndex::Level& lv, uint64_t offset, DwarfObject* known) {
    SectionExit exit;
    PendingNamesCheck names;
    struct KnownScope {
        explicit KnownScope(DwarfObject* obj) { sKnown = {section_objects(sCache, sDebugSection), obj}; }
        ~KnownScope() { sKnown = {}; }
    } known_scope(known);
    struct KeepChildren {
        DwarfObject* obj;
        DwarfObject* children = obj->children;
        ~KeepChildren() { obj->children = children; }
    } keep{lv.holder};
    dio_EnterSection(&sUnitDesc, sDebugSection, offset);
    sParentObject = lv.holder;
    sPrevSibling = nullptr;
    sDepth = lv.depth;
    if (sDepth >= kDioMaxDepth)
        dwarf_error("Debug information entries nested too deeply");
    // The loader links the object of the entry it read as the next sibling.
    return dio_ReadEntry(read_object_info, 0) ? sPrevSibling : nullptr;
}

// Reads what is needed of the deferred subtrees of the section to read the
// entry with the ID: the child of the innermost unread subtree that holds
// it, then, when that child's own children were deferred, its child that
// holds it, and so on. An ID that is not where an entry starts is never read.
// DWARF 1 subtrees are read whole. The caller has seen that the ID has no
// read object; `known`, when not null, is the ID's unread object.
void read_deferred(DwarfCache* cache, ElfSection* section, uint64_t id, DwarfObject* known, SubtreeIndex& index) {
    if (id < section->address)
        return;
    uint64_t offset = id - section->address;
    DwarfDeferred* deferred = find_deferred(cache, section);
    if (deferred == nullptr)
        return;
    LoadState saved;
    SubtreeIndex::Level* lv = index.last;
    // Inside an unread subtree nothing else is noted but what its own
    // entries read here deferred, which the index follows itself.
    if (lv != nullptr && lv->holder->unit->desc.section == section && offset > lv->start && offset < lv->end) {
        make_unit_current(lv->holder->unit);
    } else {
        uint64_t start = 0, end = 0;
        if (!deferred->holder(offset, &start, &end))
            return;
        DwarfObject* holder = find_object_in_hash(cache, section, section->address + start);
        if (holder == nullptr || holder->tag == 0 || holder->unit == nullptr)
            return;
        if (holder->unit->desc.version < 2) {
            for (;;) {
                load_children(holder);
                DwarfObject* obj = find_object_in_hash(cache, section, id);
                if ((obj != nullptr && obj->tag != 0) || !deferred->holder(offset, &start, &end))
                    return;
                holder = find_object_in_hash(cache, section, section->address + start);
                if (holder == nullptr || holder->tag == 0 || holder->unit == nullptr)
                    return;
            }
        }
        make_unit_current(holder->unit);
        lv = &index.level(holder, start, end, depth_of(holder) + 1);
        index.last = lv;
    }
    for (;;) {
        SubtreeIndex::Child* c = lv->child_at(offset);
        if (c == nullptr)
            return;
        if (c->obj == nullptr) {
            // The ID's own entry is unread; a child that holds it may have
            // been read before.
            DwarfObject* obj =
                c->start == offset ? nullptr : find_object_in_hash(cache, section, section->address + c->start);
            if (obj == nullptr || obj->tag == 0) {
                obj = read_child_entry(*lv, c->start, c->start == offset ? known : nullptr);
                if (obj == nullptr || obj->tag == 0)
                    return;
            }
            c->obj = obj;
        }
        if (c->start == offset)
            return;
        // The ID lies past the child's entry: in its children when they
        // were deferred; otherwise they were read with it, and the ID names
        // no entry.
        if ((c->obj->flags & OBJ_CHILDREN_LOADED) != 0 || c->sibling == 0)
            return;
        lv = &index.level(c->obj, c->start, c->sibling, lv->depth + 1);
    }
}

} // namespace

DwarfDeferred& deferred_of(const DwarfCache* cache, const ElfSection* section) {
    if (sLastDeferred.deferred == nullptr || sLastDeferred.cache != cache || sLastDeferred.index != section->index)
        sLastDeferred = {cache, section->index, &sDeferred[cache][section->index]};
    return *sLastDeferred.deferred;
}

DwarfDeferred* find_deferred(const DwarfCache* cache, const ElfSection* section) {
    auto cit = sDeferred.find(cache);
    if (cit == sDeferred.end())
        return nullptr;
    auto sit = cit->second.find(section->index);
    return sit != cit->second.end() ? &sit->second : nullptr;
}

void forget_deferred(const DwarfCache* cache) {
    sDeferred.erase(cache);
    if (sLastDeferred.cache == cache)
        sLastDeferred = {};
}

// Reads the children of a deferred or not yet loaded object, without
// resolving references. The section is left on every way out.
void load_children(DwarfObject* obj) {
    CompUnit* unit = obj->unit;
    ElfSection* section = unit->desc.section;
    DwarfCache* cache = unit->file->dwarf_cache;
    uint64_t start = obj->id - section->address;
    uint64_t unit_end = unit->desc.unit_offset + unit->desc.unit_size;
    uint64_t end = unit_end;
    DwarfDeferred& deferred = deferred_of(cache, section);
    DwarfDeferred::Ref ref;
    bool noted = deferred.at(start, &ref);
    if (noted) {
        end = deferred.get(ref).end;
    } else if (obj->sibling != nullptr && obj->sibling->id > obj->id &&
               obj->sibling->id - section->address <= unit_end) {
        end = obj->sibling->id - section->address;
    }
    make_unit_current(unit);
    SectionExit exit;
    PendingNamesCheck names;
    struct LoadScope {
        DwarfDeferred& d;
        bool ok = false;
        ~LoadScope() { d.end_load(ok); }
    } scope{deferred};
    if (noted)
        deferred.begin_load(ref);
    dio_EnterSection(&sUnitDesc, section, start);
    dio_ReadEntry(nullptr, 0xffff);
    sParentObject = obj;
    sPrevSibling = nullptr;
    sDepth = depth_of(obj) + 1;
    if (sDepth >= kDioMaxDepth)
        dwarf_error("Debug information entries nested too deeply");
    while (dio_GetPos() < end) {
        if (!dio_ReadEntry(read_object_info, 0))
            break;
    }
    if (dio_GetPos() > end)
        dwarf_error("Invalid sibling reference");
    obj->flags |= OBJ_CHILDREN_LOADED;
    scope.ok = true;
}

// Reads the entries that pending references from the one at `from` on name
// and that wait in deferred subtrees. Entries read here may add references:
// they are taken in rounds, each in section order, so that what one subtree
// holds is read together.
void read_referenced(size_t from) {
    DwarfCache* cache = sCache;
    SubtreeIndex index;
    // Sorted by section index and ID, kept beside the object so that the
    // sort reads no object.
    struct Unread {
        uint32_t section_index;
        uint64_t id;
        ElfSection* section;
        DwarfObject* obj;
    };
    std::vector<Unread> unread, spare;
    unread.reserve(sObjRefs.size() - from);
    constexpr size_t kRadixSortMin = 64;
    constexpr size_t kAhead = 128; // references whose objects are fetched ahead
    for (size_t done = from; done < sObjRefs.size();) {
        unread.clear();
        for (size_t n = sObjRefs.size(); done < n; done++) {
            if (done + kAhead < n && sObjRefs[done + kAhead].unread)
                __builtin_prefetch(sObjRefs[done + kAhead].to);
            const ObjRef& r = sObjRefs[done];
            if (r.unread && r.to->tag == 0)
                unread.push_back({r.section, r.to->id, cache->file->sections + r.section, r.to});
        }
        // Mostly entries of one section: those are put in order by their IDs
        // alone, with a radix sort when they are many.
        bool one_section = std::all_of(unread.begin(), unread.end(), [&](const Unread& u) {
            return u.section_index == unread.front().section_index;
        });
        if (one_section && unread.size() >= kRadixSortMin)
            radix_sort(unread, spare, [](const Unread& u) { return u.id; });
        else
            std::sort(unread.begin(), unread.end(), [](const Unread& a, const Unread& b) {
                return a.section_index != b.section_index ? a.section_index < b.section_index : a.id < b.id;
            });
        // An entry named by many references is read once.
        unread.erase(
            std::unique(unread.begin(), unread.end(), [](const Unread& a, const Unread& b) { return a.obj == b.obj; }),
            unread.end());
        for (size_t i = 0; i < unread.size(); i++) {
            if (i + 4 < unread.size())
                __builtin_prefetch(unread[i + 4].obj);
            const Unread& u = unread[i];
            if (u.obj->tag == 0)
                read_deferred(cache, u.section, u.id, u.obj, index);
        }
    }
}

int read_deferred_entry(DwarfCache* cache, ElfSection* section, uint64_t id, DwarfObject* known) {
    SubtreeIndex index;
    return trap_run([&] { read_deferred(cache, section, id, known, index); });
}

} // namespace vyr_dwarf
