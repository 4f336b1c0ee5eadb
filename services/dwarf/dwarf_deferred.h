// The deferred subtrees of the DWARF object cache and their reads: which
// entries' children wait unread, and the reads that bring in the entries that
// references and lookups name inside them. Private to the cache's sources
// (dwarf_cache.cpp, dwarf_deferred.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_offset_map.h"

// The deferred subtrees of one section: objects whose children have not been
// read, by entry offset, with the offset where their subtree ends. Subtrees
// are nested or apart, as entries are, and one is noted only while its
// parent's children are read: those met while the section is read from start
// to end, in offset order, are the top level; those met while the children
// of a noted subtree are read are that subtree's own, side by side in offset
// order. Records stay, marked, once their children have been read; subtrees
// noted otherwise (entries read one by one for references) are found through
// an ordered map.
struct DwarfDeferred {
    struct Subtree {
        uint64_t start;
        uint64_t end;
        uint32_t first; // its own subtrees: nested[first, first + count)
        uint32_t count : 31;
        uint32_t loaded : 1; // its children have been read
    };
    // Where a record is: in `top` or in `nested`, at an index.
    struct Ref {
        bool in_nested;
        uint32_t index;
    };
    std::vector<Subtree> top;
    std::vector<Subtree> nested;
    vyr_dwarf::OffsetMap stray; // start to index in `nested`
    // What is being read: the section from start to end, the children of a
    // noted subtree, or something else.
    enum class Reading { other, section, children } reading = Reading::other;
    Ref loading_ref = {};

    Subtree& get(Ref r) { return r.in_nested ? nested[r.index] : top[r.index]; }
    static bool is_loaded(const Subtree& t) { return t.loaded != 0; }

    void note(uint64_t start, uint64_t end) {
        if (reading == Reading::children) {
            Subtree& parent = get(loading_ref);
            bool in_order = parent.count == 0 || nested[parent.first + parent.count - 1].start < start;
            if (in_order && parent.first + parent.count == nested.size()) {
                parent.count++;
                nested.push_back({start, end, 0, 0, 0});
                return;
            }
        } else if (reading == Reading::section && (top.empty() || top.back().start < start)) {
            top.push_back({start, end, 0, 0, 0});
            return;
        }
        stray.assign(start, static_cast<uint32_t>(nested.size()));
        nested.push_back({start, end, 0, 0, 0});
    }

    // The innermost noted subtree below `lo`..`hi` (records of one level)
    // whose extent holds `offset`, its own entry included.
    bool descend(uint32_t lo, uint32_t hi, bool in_nested, uint64_t offset, Ref* best) {
        bool found = false;
        for (;;) {
            const std::vector<Subtree>& v = in_nested ? nested : top;
            auto it = std::upper_bound(v.begin() + lo, v.begin() + hi, offset,
                                       [](uint64_t x, const Subtree& t) { return x < t.start; });
            if (it == v.begin() + lo || offset >= std::prev(it)->end)
                return found;
            const Subtree& t = *std::prev(it);
            *best = {in_nested, static_cast<uint32_t>(std::prev(it) - v.begin())};
            found = true;
            if (offset == t.start || !is_loaded(t) || t.count == 0)
                return true;
            lo = t.first;
            hi = t.first + t.count;
            in_nested = true;
        }
    }

    // The innermost noted subtree whose extent holds `offset`, or false.
    bool innermost(uint64_t offset, Ref* out) {
        Ref best = {};
        bool found = descend(0, static_cast<uint32_t>(top.size()), false, offset, &best);
        if (const vyr_dwarf::OffsetMap::Entry* m = stray.last_at_or_below(offset)) {
            uint32_t i = m->value;
            const Subtree& t = nested[i];
            if (offset < t.end && (!found || t.start > get(best).start)) {
                best = {true, i};
                found = true;
                if (offset != t.start && is_loaded(t) && t.count != 0)
                    descend(t.first, t.first + t.count, true, offset, &best);
            }
        }
        *out = best;
        return found;
    }

    // The subtree noted at `start`.
    bool at(uint64_t start, Ref* out) { return innermost(start, out) && get(*out).start == start; }

    // What is noted while the children of the subtree are read is its own.
    void begin_load(Ref r) {
        Subtree& t = get(r);
        t.first = static_cast<uint32_t>(nested.size());
        t.count = 0;
        reading = Reading::children;
        loading_ref = r;
    }

    // A read that failed leaves the subtree unread; the subtrees it noted
    // stay findable (their entries are not noted again when met again).
    void end_load(bool ok) {
        if (reading == Reading::children) {
            Subtree& t = get(loading_ref);
            if (ok) {
                t.loaded = 1;
            } else {
                for (uint32_t i = t.first; i < t.first + t.count; i++) stray.assign(nested[i].start, i);
                t.count = 0;
            }
        }
        reading = Reading::other;
    }

    // The entry offset and end of the deferred subtree that holds `offset`
    // past its own entry and whose children are not read, if any.
    bool holder(uint64_t offset, uint64_t* start, uint64_t* end) {
        Ref r;
        if (!innermost(offset, &r))
            return false;
        const Subtree& t = get(r);
        if (offset <= t.start || is_loaded(t))
            return false;
        *start = t.start;
        *end = t.end;
        return true;
    }

    // Forgets the top-level subtrees that start in [lo, hi).
    void drop(uint64_t lo, uint64_t hi) {
        auto cmp = [](const Subtree& t, uint64_t v) { return t.start < v; };
        auto a = std::lower_bound(top.begin(), top.end(), lo, cmp);
        auto b = std::lower_bound(top.begin(), top.end(), hi, cmp);
        top.erase(a, b);
        stray.erase(lo, hi);
    }
};

namespace vyr_dwarf {

// The deferred subtrees of a section of a cache, made on first use.
DwarfDeferred& deferred_of(const DwarfCache* cache, const ElfSection* section);
// The deferred subtrees of a section, or null when none was ever noted.
DwarfDeferred* find_deferred(const DwarfCache* cache, const ElfSection* section);
// Drops the records of a cache that goes.
void forget_deferred(const DwarfCache* cache);

// Reads the children of a deferred or not yet loaded object, without
// resolving references. The section is left on every way out.
void load_children(DwarfObject* obj);
// Reads the entries that pending references from the one at `from` on name
// and that wait in deferred subtrees.
void read_referenced(size_t from);
// Reads the entry with the ID from the deferred subtrees of the section, as
// far as it takes; `known`, when not null, is the ID's unread object. 0, or
// the error code the read raised.
int read_deferred_entry(DwarfCache* cache, ElfSection* section, uint64_t id, DwarfObject* known);

} // namespace vyr_dwarf
