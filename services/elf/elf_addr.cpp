// Link-time addresses of ELF files to run-time addresses of a process and
// back, through the file-backed regions of the process's memory maps.
//
// Two things make the plain segment arithmetic ambiguous, and both are
// settled here:
// - A separate debug-info file carries the program headers of its stripped
//   file, but with rewritten file offsets (objcopy sets most to 0). Its
//   segments are therefore never matched to a region by offset: the segments
//   of the file actually mapped are used, paired with the debug file's by
//   their position in the program header table.
// - In small programs one file page can back two regions (the end of the
//   read-only data and the start of the RELRO data share a page), so a
//   segment can seem to be served by a region that in fact maps another
//   segment of the same page. The file's load bias, taken from the region
//   that maps its first segment, tells the right region.
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"
#include "services/elf/elf_internal.h"
#include "services/elf/elf_map.h"

using namespace vyr_elf;

namespace {

// A segment as seen through a region: the program header of the mapped file
// (offsets, sizes, flags), the link-time address it has in the file being
// translated, and the bytes the mapped file backs.
struct SegmentView {
    const ElfProgramHeader* header;
    uint64_t link;
    uint64_t file_size;
};

struct RegionSegments {
    ElfFile* mapped = nullptr; // file whose program headers are used
    std::vector<SegmentView> segments;
    int bss_count = 0;
};

ElfFile* quiet_region_file(MemoryRegion* r) { return elf_open_memory_region_file(r, nullptr); }

// The link-time address in `file` of the segment at `index` of `mapped`:
// the debug file's segment at the same position when the tables agree.
uint64_t link_base(const ElfFile* file, const ElfFile* mapped, uint32_t index) {
    const ElfProgramHeader& p = mapped->pheaders[index];
    if (file != mapped && file->pheader_count == mapped->pheader_count && file->pheaders[index].type == p.type)
        return file->pheaders[index].address;
    return p.address;
}

int count_bss(const RegionSegments& rs) {
    int n = 0;
    for (const SegmentView& v : rs.segments)
        if (v.header->type == PT_LOAD && v.file_size < v.header->memory_size)
            n++;
    return n;
}

// The segments of `file` as `region` maps them.
RegionSegments segments_of(MemoryRegion* region, ElfFile* file) {
    RegionSegments rs;
    ElfFile* mapped = file;
    bool backed = true;
    if (file->is_debug_info_file) {
        ElfFile* g = quiet_region_file(region);
        if (g != nullptr && g != file && get_dwarf_file(g) == file)
            mapped = g;
        else
            backed = false;
    }
    rs.mapped = mapped;
    for (uint32_t i = 0; i < mapped->pheader_count; i++) {
        const ElfProgramHeader& p = mapped->pheaders[i];
        rs.segments.push_back({&p, link_base(file, mapped, i), backed ? p.file_size : 0});
    }
    if (!backed) {
        rs.bss_count = count_bss(rs);
    } else {
        if (mapped->bss_segment_count == 0)
            mapped->bss_segment_count = count_bss(rs);
        rs.bss_count = mapped->bss_segment_count;
    }
    return rs;
}

bool serves(const SegmentView& v, const MemoryRegion& r, int bss_count) {
    const ElfProgramHeader& s = *v.header;
    if (s.type != PT_LOAD || r.sect_name != nullptr)
        return false;
    if (r.flags != 0) {
        if ((s.flags & PF_R) && !(r.flags & MM_FLAG_READ))
            return false;
        if ((s.flags & PF_W) && !(r.flags & MM_FLAG_WRITE))
            return false;
        if ((s.flags & PF_X) && !(r.flags & MM_FLAG_EXECUTE))
            return false;
    }
    if (r.file_size != 0)
        return s.offset < r.file_offs + r.file_size && r.file_offs < s.offset + v.file_size;
    if (r.bss)
        return v.file_size < s.memory_size && (bss_count < 2 || s.file_size + s.offset == r.file_offs);
    return s.offset < r.file_offs + r.size && r.file_offs < s.offset + v.file_size;
}

bool same_name(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// Whether a region of the map shows `file` (or the file whose debug-info
// file it is).
bool region_shows(MemoryRegion* r, ElfFile* file) {
    if (r->dev != 0) {
        uint64_t ino = r->ino;
        if (ino == 0 && r->file_name != nullptr)
            ino = elf_ino(r->file_name);
        if (ino != 0 && r->dev == file->dev && ino == file->ino)
            return true;
    } else if (r->file_name != nullptr && elf_has_name(file, r->file_name)) {
        return true;
    }
    if (file->is_debug_info_file) {
        ElfFile* g = quiet_region_file(r);
        return g != nullptr && g != file && get_dwarf_file(g) == file;
    }
    return false;
}

// The load bias of `file` in the regions of `map`: run-time minus link-time
// address of its first loadable segment (lowest offset), when exactly one
// bias shows; none when the file is not mapped by segment or is mapped at
// more than one place.
std::optional<uint64_t> load_bias(const ElfRegionVector& map, ElfFile* file) {
    std::optional<uint64_t> bias;
    for (unsigned i = 0; i < map.region_cnt; i++) {
        MemoryRegion* r = map.regions + i;
        if (r->sect_name != nullptr || r->size == 0 || !region_shows(r, file))
            continue;
        RegionSegments rs = segments_of(r, file);
        const SegmentView* first = nullptr;
        for (const SegmentView& v : rs.segments)
            if (v.header->type == PT_LOAD && (first == nullptr || v.header->offset < first->header->offset))
                first = &v;
        if (first == nullptr || !serves(*first, *r, rs.bss_count))
            continue;
        uint64_t extent = r->file_size != 0 ? r->file_size : r->size;
        uint64_t offset = first->header->offset;
        if (offset < r->file_offs || offset - r->file_offs >= extent)
            continue;
        uint64_t b = r->addr + (offset - r->file_offs) - first->link;
        if (bias && *bias != b)
            return std::nullopt;
        bias = b;
    }
    return bias;
}

// The load bias of `file` over the whole map of the process, read into a
// vector of its own so that the caller's regions in elf_map stay.
std::optional<uint64_t> process_load_bias(Context* ctx, ElfFile* file) {
    ElfRegionVector all = {};
    std::optional<uint64_t> bias;
    int saved = errno;
    if (elf_get_map(ctx, 0, ~static_cast<uint64_t>(0), &all) == 0)
        bias = load_bias(all, file);
    loc_free(all.regions);
    errno = saved;
    return bias;
}

// Whether the file pages of a segment hold another loadable segment too:
// only then can a region serving it map the other one instead.
bool shares_page(const ElfFile* mapped, const ElfProgramHeader& s) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t lo = s.offset & ~(page - 1);
    uint64_t hi = (s.offset + s.file_size + page - 1) & ~(page - 1);
    for (uint32_t i = 0; i < mapped->pheader_count; i++) {
        const ElfProgramHeader& t = mapped->pheaders[i];
        if (&t == &s || t.type != PT_LOAD || t.file_size == 0)
            continue;
        uint64_t tlo = t.offset & ~(page - 1);
        uint64_t thi = (t.offset + t.file_size + page - 1) & ~(page - 1);
        if (tlo < hi && lo < thi)
            return true;
    }
    return false;
}

ElfSection* allocated_section_at(ElfFile* file, uint64_t addr) {
    for (uint32_t i = 1; file->sections != nullptr && i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if ((s->flags & SHF_ALLOC) && s->address <= addr && addr - s->address < s->size)
            return s;
    }
    return nullptr;
}

} // namespace

uint64_t elf_run_time_address_in_region(Context*, MemoryRegion* r, ElfFile* file, ElfSection* section, uint64_t addr) {
    errno = 0;
    if (r->sect_name != nullptr) {
        if (section != nullptr) {
            if (same_name(section->name, r->sect_name))
                return addr + r->addr - section->address;
        } else if (file->type == ET_EXEC || file->type == ET_DYN) {
            for (uint32_t i = 1; file->sections != nullptr && i < file->section_count; i++) {
                const ElfSection& s = file->sections[i];
                if (s.address <= addr && addr - s.address < s.size && same_name(s.name, r->sect_name))
                    return addr + r->addr - s.address;
            }
        }
    } else if (r->size != 0) {
        RegionSegments rs = segments_of(r, file);
        for (const SegmentView& v : rs.segments) {
            if (!serves(v, *r, rs.bss_count) || addr < v.link || addr - v.link >= v.header->memory_size)
                continue;
            uint64_t res = r->addr + (v.header->offset - r->file_offs) + (addr - v.link);
            if (res >= r->addr && res - r->addr <= r->size - 1)
                return res;
        }
    }
    errno = ERR_INV_ADDRESS;
    return 0;
}

uint64_t elf_map_to_run_time_address(Context* ctx, ElfFile* file, ElfSection* section, uint64_t addr) {
    if (elf_get_map(ctx, 0, ~static_cast<uint64_t>(0), &elf_map) < 0)
        return 0;
    std::vector<uint64_t> found;
    for (unsigned i = 0; i < elf_map.region_cnt; i++) {
        MemoryRegion* r = elf_map.regions + i;
        if (!region_shows(r, file))
            continue;
        uint64_t res = elf_run_time_address_in_region(ctx, r, file, section, addr);
        if (errno == 0)
            found.push_back(res);
    }
    if (found.size() > 1) {
        // One page backing two regions: keep the place that fits the bias
        // of the rest of the file.
        if (std::optional<uint64_t> bias = load_bias(elf_map, file)) {
            std::vector<uint64_t> fit;
            for (uint64_t res : found)
                if (res - addr == *bias)
                    fit.push_back(res);
            if (fit.size() == 1)
                found = fit;
        }
    }
    if (found.size() == 1) {
        errno = 0;
        return found[0];
    }
    if (file->type == ET_EXEC) {
        errno = 0;
        return addr;
    }
    errno = set_errno(ERR_INV_ADDRESS, "Invalid memory map, cannot compute run-time address");
    return 0;
}

uint64_t elf_map_to_link_time_address(Context* ctx, uint64_t addr, int use_debug_info, ElfFile** file_out,
                                      ElfSection** section_out) {
    *file_out = nullptr;
    if (section_out != nullptr)
        *section_out = nullptr;
    if (elf_get_map(ctx, addr, addr, &elf_map) < 0)
        return 0;
    unsigned matches = 0;
    uint64_t link = 0;
    ElfFile* link_file = nullptr;
    ElfSection* link_section = nullptr;
    ElfSection* fallback = nullptr;
    ElfFile* fallback_file = nullptr;
    for (unsigned i = 0; i < elf_map.region_cnt; i++) {
        MemoryRegion* r = elf_map.regions + i;
        ElfFile* g = quiet_region_file(r);
        if (g == nullptr)
            continue;
        ElfFile* f = use_debug_info ? get_dwarf_file(g) : g;
        if (r->sect_name != nullptr) {
            for (uint32_t j = 1; f->sections != nullptr && j < f->section_count; j++) {
                ElfSection* s = f->sections + j;
                if (!same_name(s->name, r->sect_name))
                    continue;
                matches++;
                link = addr + s->address - r->addr;
                link_file = f;
                link_section = s;
            }
        } else if (r->size != 0) {
            if (fallback == nullptr && g->type == ET_EXEC) {
                fallback = allocated_section_at(f, addr);
                fallback_file = f;
            }
            RegionSegments rs = segments_of(r, g);
            uint64_t e = r->file_offs + addr - r->addr;
            std::optional<std::optional<uint64_t>> bias; // looked up on first need
            for (uint32_t k = 0; k < rs.segments.size(); k++) {
                const SegmentView& v = rs.segments[k];
                const ElfProgramHeader& s = *v.header;
                if (!serves(v, *r, rs.bss_count) || e < s.offset || e - s.offset >= s.memory_size)
                    continue;
                uint64_t base = f != g && f->pheaders != nullptr ? link_base(f, g, k) : s.address;
                if (shares_page(g, s)) {
                    // The region may map the other segment of a shared page.
                    if (!bias)
                        bias = process_load_bias(ctx, g);
                    if (*bias && addr - (s.address + (e - s.offset)) != **bias)
                        continue;
                }
                matches++;
                link = base + (e - s.offset);
                link_file = f;
                link_section = allocated_section_at(f, link);
            }
        }
    }
    errno = 0;
    if (matches == 1) {
        *file_out = link_file;
        if (section_out != nullptr)
            *section_out = link_section;
        return link;
    }
    if (fallback != nullptr) {
        *file_out = fallback_file;
        if (section_out != nullptr)
            *section_out = fallback;
        return addr;
    }
    return 0;
}

UnitAddressRange* elf_find_unit(Context* ctx, uint64_t addr_min, uint64_t addr_max, uint64_t* range_rt_addr) {
    if (elf_get_map(ctx, addr_min, addr_max, &elf_map) < 0)
        return nullptr;
    // The lookups below may read other memory maps through elf_map; work on a copy.
    std::vector<MemoryRegion> regions(elf_map.regions, elf_map.regions + elf_map.region_cnt);
    for (MemoryRegion& region : regions) {
        MemoryRegion* r = &region;
        if (r->size == 0)
            continue;
        int error = 0;
        ElfFile* g = elf_open_memory_region_file(r, &error);
        if (g == nullptr) {
            if (error != 0 && r->id == nullptr && get_error_code(error) != ENOENT)
                exception(error);
            continue;
        }
        ElfFile* f = get_dwarf_file(g);
        uint64_t lo_off = addr_min > r->addr ? addr_min - r->addr : 0;
        uint64_t hi_off = std::min(addr_max, r->addr + r->size - 1) - r->addr;
        if (r->sect_name != nullptr) {
            for (uint32_t j = 1; f->sections != nullptr && j < f->section_count; j++) {
                ElfSection* s = f->sections + j;
                if (!same_name(s->name, r->sect_name))
                    continue;
                UnitAddressRange* range =
                    find_comp_unit_addr_range(get_dwarf_cache(f), s, s->address + lo_off, s->address + hi_off);
                if (range != nullptr) {
                    if (range_rt_addr != nullptr)
                        *range_rt_addr = r->addr + range->addr - s->address;
                    return range;
                }
            }
            continue;
        }
        uint64_t o1 = r->file_offs + lo_off;
        uint64_t o2 = r->file_offs + hi_off;
        RegionSegments rs = segments_of(r, g);
        for (uint32_t k = 0; k < rs.segments.size(); k++) {
            const SegmentView& v = rs.segments[k];
            const ElfProgramHeader& s = *v.header;
            if (s.offset > o2 || !serves(v, *r, rs.bss_count))
                continue;
            uint64_t base = f != g && f->pheaders != nullptr ? link_base(f, g, k) : s.address;
            uint64_t m = s.file_size;
            if (m == 0 || o1 >= s.offset + m)
                continue;
            uint64_t lo = base + (o1 > s.offset ? o1 - s.offset : 0);
            uint64_t hi = std::min(base + (o2 - s.offset), base + m - 1);
            ElfSection* section = nullptr;
            for (uint32_t j = 1; !g->is_debug_info_file && j < g->section_count; j++) {
                ElfSection* c = g->sections + j;
                if (c->type != SHT_NOBITS && o1 >= c->offset && o1 - c->offset < c->size) {
                    section = c;
                    break;
                }
            }
            UnitAddressRange* range = find_comp_unit_addr_range(get_dwarf_cache(f), section, lo, hi);
            if (range != nullptr) {
                if (range_rt_addr != nullptr)
                    *range_rt_addr = s.offset + range->addr + r->addr - r->file_offs - base;
                return range;
            }
        }
    }
    errno = 0;
    return nullptr;
}
