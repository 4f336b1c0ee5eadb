// Address ranges of compilation units.

#include "services/dwarf/dwarf_ranges.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_pubnames.h"

namespace {

DwarfCache* sRangesCache = nullptr; // the cache whose table is being built

// The ranges the builder has added for the unit it walks. ".debug_aranges",
// the unit's own ranges and its functions mostly list the same code, and
// equal ranges of one unit and section merge into one whatever their
// number: a range given again is not added, so that the table to sort is a
// third of the size.
class UnitRangeSet {
public:
    const CompUnit* unit = nullptr;

    // Empties the set for the unit; what earlier units left in the slots
    // counts as empty from then on, so that a file of many small units
    // costs no clearing of slots one of them needed.
    void reset(const CompUnit* u) {
        unit = u;
        used_ = 0;
        if (++generation_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
    }

    // False when the range is in the set already.
    bool insert(uint32_t section, uint64_t addr, uint64_t size) {
        if (2 * (used_ + 1) > slots_.size())
            grow();
        if (!place(Slot{addr, size, section, generation_}))
            return false;
        used_++;
        return true;
    }

private:
    struct Slot {
        uint64_t addr = 0;
        uint64_t size = 0;
        uint32_t section = 0;
        uint32_t generation = 0; // in the set when it is the set's own
    };
    std::vector<Slot> slots_;
    size_t used_ = 0;
    uint32_t generation_ = 1;

    bool place(const Slot& s) {
        uint64_t h = (s.addr * 0x9e3779b97f4a7c15ull) ^ (s.size * 0xc2b2ae3d27d4eb4full) ^ s.section;
        size_t mask = slots_.size() - 1;
        for (size_t i = (h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
            Slot& t = slots_[i];
            if (t.generation != generation_) {
                t = s;
                return true;
            }
            if (t.addr == s.addr && t.size == s.size && t.section == s.section)
                return false;
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : 2 * old.size(), Slot{});
        for (const Slot& s : old) {
            if (s.generation == generation_)
                place(s);
        }
    }
};

UnitRangeSet* sUnitRanges = nullptr; // while the builder walks a unit

using u128 = unsigned __int128;

// The end of a range; 2^64 for one that reaches the top of the address space.
u128 range_end(const UnitAddressRange& r) { return static_cast<u128>(r.addr) + r.size; }

CompUnit* unit_at_offset(DwarfCache* cache, ElfSection* section, uint64_t offset) {
    DwarfSectionObjects* so = cache->sections + section->index;
    uint32_t lo = 0, hi = so->unit_cnt;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        CompUnit* u = so->unit_index[mid];
        if (offset < u->desc.unit_offset)
            hi = mid;
        else if (offset - u->desc.unit_offset >= u->desc.unit_size)
            lo = mid + 1;
        else
            return u;
    }
    return nullptr;
}

// Whether the offset lies in a unit the cache gave up; its other units stay
// usable, so its address ranges are simply not known.
bool in_bad_unit(DwarfCache* cache, ElfSection* section, uint64_t offset) {
    DwarfSectionObjects* so = cache->sections + section->index;
    // Units do not overlap and the list is in offset order: only the last
    // one starting at or before the offset can hold it.
    const DwarfBadUnit* end = so->bad_units + so->bad_unit_cnt;
    const DwarfBadUnit* begin = so->bad_units;
    const DwarfBadUnit* it =
        std::upper_bound(begin, end, offset, [](uint64_t x, const DwarfBadUnit& b) { return x < b.unit_offset; });
    if (it == begin)
        return false;
    const DwarfBadUnit& b = *std::prev(it);
    return b.unit_size == 0 || offset - b.unit_offset < b.unit_size;
}

bool is_named(const ElfSection* s, const char* name) {
    return s->name != nullptr && strcmp(s->name, name) == 0 && s->size != 0;
}

void read_aranges(DwarfCache* cache, ElfSection* aranges, ElfSection* main_section) {
    dio_EnterSection(nullptr, aranges, 0);
    CompUnit* current = nullptr;
    while (dio_GetPos() < aranges->size) {
        DioSetHeader set;
        if (!dio_ReadSetHeader(aranges->size, &set))
            continue;
        const uint64_t next = set.next;
        ElfSection* unit_section = set.unit_section;
        uint64_t unit_offset = set.unit_offset;
        uint8_t address_size = dio_ReadU1();
        uint8_t segment_size = dio_ReadU1();
        if (segment_size != 0)
            str_exception(ERR_INV_DWARF, "segment descriptors are not supported");
        if (address_size != 2 && address_size != 4 && address_size != 8)
            str_exception(ERR_INV_DWARF, "Invalid data size");
        if (unit_section == nullptr)
            unit_section = main_section;
        uint64_t rel = unit_offset - unit_section->address;
        if (current == nullptr || current->desc.section != unit_section || rel < current->desc.unit_offset ||
            rel - current->desc.unit_offset >= current->desc.unit_size)
            current = unit_section->file == cache->file ? unit_at_offset(cache, unit_section, rel) : nullptr;
        if (current == nullptr && unit_section->file == cache->file && in_bad_unit(cache, unit_section, rel)) {
            dio_SetPos(next);
            continue;
        }
        if (current == nullptr)
            str_exception(ERR_INV_DWARF, "invalid .debug_aranges section");
        current->object->flags |= OBJ_ARANGES;
        while (dio_GetPos() % (2u * address_size) != 0) dio_Skip(1);
        while (dio_GetPos() + 2u * address_size <= next) {
            ElfSection* s = nullptr;
            ElfSection* unused = nullptr;
            uint64_t addr = dio_ReadAddressX(&s, address_size);
            uint64_t size = dio_ReadAddressX(&unused, address_size);
            if (addr == 0 && size == 0 && next - dio_GetPos() < 2u * address_size)
                break;
            if (size != 0)
                add_addr_range(s, current, addr, size);
        }
        dio_SetPos(next);
    }
    dio_ExitSection();
}

void add_line_ranges(CompUnit* unit) {
    trap_run([&] {
        load_line_numbers(unit);
        for (uint32_t i = 0; i + 1 < unit->state_cnt; i++) {
            const LineState& a = unit->states[i];
            const LineState& b = unit->states[i + 1];
            if (a.section != b.section || a.addr == b.addr || (a.flags & LINE_END_SEQUENCE) != 0)
                continue;
            add_addr_range(unit->text_section, unit, a.addr, b.addr - a.addr);
        }
    });
}

void merge_ranges(DwarfCache* cache) {
    UnitAddressRange* r = cache->addr_ranges;
    uint32_t cnt = cache->addr_ranges_cnt;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        if (i + 1 < cnt) {
            UnitAddressRange& a = r[i];
            UnitAddressRange& b = r[i + 1];
            u128 end_a = range_end(a);
            if (a.section == b.section && a.unit == b.unit && end_a >= b.addr) {
                u128 end = std::max(end_a, range_end(b));
                b.size = static_cast<uint64_t>(end - a.addr); // 2^64 - addr wraps to the two's complement
                b.addr = a.addr;
                if (b.size > cache->addr_ranges_max_size)
                    cache->addr_ranges_max_size = b.size;
                continue;
            }
        }
        r[kept++] = r[i];
    }
    cache->addr_ranges_cnt = kept;
}

void build_tables(DwarfCache* cache, ElfSection* main_section) { load_addr_ranges(cache, main_section); }

// The last address a range covers, for a range that is not empty.
uint64_t range_last(const UnitAddressRange& r) { return r.addr + (r.size - 1); }

// Tables with an empty range are looked up by the scan alone.
void index_reach(DwarfCache* cache) {
    loc_free(cache->addr_ranges_reach);
    cache->addr_ranges_reach = nullptr;
    cache->addr_ranges_reach_cnt = 0;
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) {
        if (cache->addr_ranges[i].size == 0)
            return;
    }
    cache->addr_ranges_reach = static_cast<uint64_t*>(loc_alloc(sizeof(uint64_t) * cache->addr_ranges_cnt));
    uint64_t reach = 0;
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) {
        reach = std::max(reach, range_last(cache->addr_ranges[i]));
        cache->addr_ranges_reach[i] = reach;
    }
    cache->addr_ranges_reach_cnt = cache->addr_ranges_cnt;
}

} // namespace

int addr_ranges_comparator(const void* x, const void* y) {
    auto* a = static_cast<const UnitAddressRange*>(x);
    auto* b = static_cast<const UnitAddressRange*>(y);
    if (a->addr != b->addr)
        return a->addr < b->addr ? -1 : 1;
    if (a->section != b->section)
        return a->section < b->section ? -1 : 1;
    uint64_t ia = a->unit->object->id, ib = b->unit->object->id;
    if (ia != ib)
        return ia < ib ? -1 : 1;
    return 0;
}

void add_addr_range(ElfSection* section, CompUnit* unit, uint64_t addr, uint64_t size) {
    DwarfCache* cache = sRangesCache != nullptr ? sRangesCache : unit->file->dwarf_cache;
    if (addr + size < addr) {
        if (size == 0)
            return;
        size = 0 - addr;
    }
    if (size == 0)
        return;
    if (sUnitRanges != nullptr && sUnitRanges->unit == unit &&
        !sUnitRanges->insert(section != nullptr ? section->index : 0, addr, size))
        return;
    if (size > cache->addr_ranges_max_size)
        cache->addr_ranges_max_size = size;
    if (cache->addr_ranges_cnt >= cache->addr_ranges_max_cnt) {
        uint32_t n = cache->addr_ranges_max_cnt == 0 ? 64 : cache->addr_ranges_max_cnt * 2;
        cache->addr_ranges =
            static_cast<UnitAddressRange*>(loc_realloc(cache->addr_ranges, sizeof(UnitAddressRange) * n));
        cache->addr_ranges_max_cnt = n;
    }
    UnitAddressRange* r = cache->addr_ranges + cache->addr_ranges_cnt++;
    r->unit = unit;
    r->section = section != nullptr ? section->index : 0;
    if (section != nullptr)
        cache->addr_ranges_have_sections = 1;
    r->addr = addr;
    r->size = size;
}

void add_object_addr_ranges(DwarfObject* obj) {
    CompUnit* unit = obj->unit;
    DwarfCache* cache = sRangesCache != nullptr ? sRangesCache : unit->file->dwarf_cache;
    if (obj->flags & OBJ_RANGES) {
        ElfSection* ranges = cache->ranges_section;
        if (ranges == nullptr)
            return;
        dio_EnterSection(&unit->desc, ranges, obj->high_pc);
        int error = trap_run([&] {
            uint64_t base = unit->object->low_pc;
            DioAddressListEntry r;
            while (dio_ReadAddressListEntry(unit->desc.address_size, &base, &r)) {
                if (r.start >= r.end)
                    continue;
                ElfSection* s = r.start_section != nullptr     ? r.start_section
                                : r.end_section != nullptr     ? r.end_section
                                : obj->code_section != nullptr ? obj->code_section
                                                               : unit->text_section;
                add_addr_range(s, unit, base + r.start, r.end - r.start);
            }
        });
        dio_ExitSection();
        if (error != 0)
            exception(error);
        return;
    }
    if (obj->low_pc < obj->high_pc)
        add_addr_range(obj->code_section != nullptr ? obj->code_section : unit->text_section, unit, obj->low_pc,
                       obj->high_pc - obj->low_pc);
}

void load_addr_ranges(DwarfCache* cache, ElfSection* main_section) {
    ElfFile* file = cache->file;
    DwarfCache* saved = sRangesCache;
    sRangesCache = cache;
    struct Restore {
        DwarfCache* saved;
        ~Restore() { sRangesCache = saved; }
    } restore{saved};
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (!is_named(s, ".debug_aranges"))
            continue;
        int error = trap_run([&] { read_aranges(cache, s, main_section); });
        if (error != 0) {
            dio_ExitSection();
            exception(error);
        }
    }
    // The ranges ".debug_aranges" gave each unit, by unit: a unit's set is
    // one run of the table, or a few.
    struct Run {
        uint32_t first;
        uint32_t end;
    };
    std::unordered_map<const CompUnit*, std::vector<Run>> aranges_of;
    for (uint32_t i = 0; i < cache->addr_ranges_cnt;) {
        uint32_t j = i + 1;
        while (j < cache->addr_ranges_cnt && cache->addr_ranges[j].unit == cache->addr_ranges[i].unit) j++;
        aranges_of[cache->addr_ranges[i].unit].push_back({i, j});
        i = j;
    }
    UnitRangeSet seen;
    struct SetScope {
        explicit SetScope(UnitRangeSet* s) { sUnitRanges = s; }
        ~SetScope() { sUnitRanges = nullptr; }
    } set_scope(&seen);
    for (uint32_t i = 1; i < file->section_count; i++) {
        for (DwarfObject* u = cache->sections[i].units; u != nullptr; u = u->sibling) {
            CompUnit* unit = u->unit;
            if (unit == nullptr || unit->object != u)
                continue;
            seen.reset(unit);
            if (auto it = aranges_of.find(unit); it != aranges_of.end()) {
                for (const Run& run : it->second) {
                    for (uint32_t k = run.first; k < run.end; k++) {
                        const UnitAddressRange& r = cache->addr_ranges[k];
                        seen.insert(r.section, r.addr, r.size);
                    }
                }
            }
            if (u->flags & OBJ_LOW_PC)
                add_object_addr_ranges(u);
            // A type unit shares the line program of the unit it was split
            // from but describes no code; rows taken from it would make code
            // addresses resolve to the type unit.
            if ((u->flags & (OBJ_ARANGES | OBJ_RANGES)) == 0 && u->high_pc == 0 && u->tag != TAG_type_unit)
                add_line_ranges(unit);
            for (DwarfObject* c = u->children; c != nullptr; c = c->sibling)
                if (c->flags & OBJ_LOW_PC)
                    add_object_addr_ranges(c);
        }
    }
    if (cache->addr_ranges_cnt < 2)
        return;
    // Ranges the comparator finds equal have the same start, section and
    // unit and merge into one whatever their order.
    std::sort(cache->addr_ranges, cache->addr_ranges + cache->addr_ranges_cnt,
              [](const UnitAddressRange& a, const UnitAddressRange& b) { return addr_ranges_comparator(&a, &b) < 0; });
    merge_ranges(cache);
    index_reach(cache);
}

UnitAddressRange* find_comp_unit_addr_range(DwarfCache* cache, ElfSection* section, uint64_t low, uint64_t high) {
    if (cache == nullptr || cache->addr_ranges_cnt == 0)
        return nullptr;
    uint32_t filter = 0;
    if (cache->addr_ranges_have_sections && section != nullptr) {
        if (section->file == cache->file) {
            filter = section->index;
        } else if (section->name != nullptr) {
            for (uint32_t i = 1; i < cache->file->section_count; i++) {
                const char* name = cache->file->sections[i].name;
                if (name != nullptr && strcmp(name, section->name) == 0) {
                    filter = i;
                    break;
                }
            }
        }
    }
    UnitAddressRange* r = cache->addr_ranges;
    uint32_t cnt = cache->addr_ranges_cnt;
    if (cache->addr_ranges_reach != nullptr && cache->addr_ranges_reach_cnt == cnt) {
        // Ranges before the first whose reach gets to `low` all end below
        // it; that first one itself does, so without a filter it is the
        // answer when it starts in the span.
        const uint64_t* reach = cache->addr_ranges_reach;
        uint32_t i = static_cast<uint32_t>(std::lower_bound(reach, reach + cnt, low) - reach);
        for (; i < cnt && r[i].addr <= high; i++) {
            if (range_last(r[i]) >= low && (filter == 0 || r[i].section == 0 || r[i].section == filter))
                return r + i;
        }
        return nullptr;
    }
    u128 max = cache->addr_ranges_max_size;
    // Ranges starting at or below low − max_size cannot reach low; the table
    // is sorted by start, so the first candidate is found by bisection.
    uint32_t lo = 0, hi = cnt;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (r[mid].addr + max <= low)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint32_t i = lo; i < cnt && r[i].addr <= high; i++) {
        if (low < range_end(r[i]) && (filter == 0 || r[i].section == 0 || r[i].section == filter))
            return r + i;
    }
    return nullptr;
}

void ini_dwarf_tables() {
    static const DwarfCacheBuilders builders = {load_pub_names, build_tables, nullptr};
    dwarf_set_cache_builders(&builders);
}

namespace {
// The readers of this file and of the public names are needed by every
// cache that is built; installing them when the code is linked in spares
// each program a start-up call.
[[maybe_unused]] const bool sInstalled = (ini_dwarf_tables(), true);
} // namespace
