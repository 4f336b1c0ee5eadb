// Memory-map regions of ELF files: the regions of a process's maps matched
// to their files, regions that name only a file (or a kernel module) laid out
// from the file's segments or sections, the file behind a region, files found
// by device and inode, and listings of the distinct files over a range.
#include <elf.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "services/context_backend.h"
#include "services/elf/elf.h"
#include "services/elf/elf_internal.h"
#include "services/elf/elf_map.h"
#include "services/memorymap.h"

using namespace vyr_elf;

ElfRegionVector elf_map = {};

namespace {

// Top of the stack of open listings. The query functions work on this one and ignore their context
// argument.
ElfListState* elf_list_state = nullptr;

// Returns a zeroed slot at the end of the vector. The pointer holds only until the next call,
// which may move the array.
MemoryRegion* add_region(ElfRegionVector* v) {
    if (v->region_cnt >= v->region_max) {
        v->region_max += 8;
        v->regions = static_cast<MemoryRegion*>(loc_realloc(v->regions, sizeof(MemoryRegion) * v->region_max));
    }
    MemoryRegion* r = v->regions + v->region_cnt++;
    memset(r, 0, sizeof(*r));
    return r;
}

// A value counts as absent when it is 0 and its given bit is clear.
bool has_addr(const MemoryRegion& r) { return r.addr != 0 || (r.valid & MM_VALID_ADDR) != 0; }
bool has_size(const MemoryRegion& r) { return r.size != 0 || (r.valid & MM_VALID_SIZE) != 0; }
bool has_offs(const MemoryRegion& r) { return r.file_offs != 0 || (r.valid & MM_VALID_FILE_OFFS) != 0; }
bool has_file_size(const MemoryRegion& r) { return r.file_size != 0 || (r.valid & MM_VALID_FILE_SIZE) != 0; }

// Both ranges are inclusive, so a region reaching the top of the address space does not wrap:
// 0xfffffffffffff000 with size 0x1000 ends at 0xffffffffffffffff. Size must not be 0, and the
// callers test that first. A region at 0x1000 of size 0x1000 ends at 0x1fff and misses a range
// starting at 0x2000.
bool overlaps(uint64_t addr, uint64_t size, uint64_t first, uint64_t last) {
    return addr <= last && addr + size - 1 >= first;
}

const char* find_attribute(const MemoryRegion& r, const char* name) {
    for (const MemoryRegionAttribute* a = r.attrs; a != nullptr; a = a->next)
        if (a->name != nullptr && strcmp(a->name, name) == 0)
            return a->value;
    return nullptr;
}

uint32_t segment_flags(const ElfProgramHeader& p) {
    uint32_t flags = 0;
    if (p.flags & PF_R)
        flags |= MM_FLAG_READ;
    if (p.flags & PF_W)
        flags |= MM_FLAG_WRITE;
    if (p.flags & PF_X)
        flags |= MM_FLAG_EXECUTE;
    return flags;
}

// The name is borrowed from the file record, so it must not be freed through the region, and the
// region must not be used after the record is disposed of.
void from_file(MemoryRegion* r, ElfFile* file) {
    r->dev = file->dev;
    r->ino = file->ino;
    r->file_name = file->name;
}

// The cached file of a region by device and inode, else by name; may carry
// a sticky error. Null when the region names no file.
ElfFile* find_region_file(const MemoryRegion& r) {
    if (r.dev != 0) {
        uint64_t ino = r.ino;
        if (ino == 0) {
            if (r.file_name == nullptr)
                return nullptr;
            // A map entry with a device but no inode can come from a file system that reports 0;
            // the cache identifies such files by the synthetic number.
            ino = elf_ino(r.file_name);
        }
        if (ino != 0) {
            for (ElfFile** link = &files; *link != nullptr; link = &(*link)->next) {
                ElfFile* f = *link;
                // A record whose file has since changed on disk is no longer what this device and
                // inode stand for, so the search passes it and may end in a lookup by name.
                if (f->dev == r.dev && f->ino == ino && !f->changed_on_disk) {
                    // Moving the record relinks the list being walked, so the loop must not go on
                    // after this.
                    elf_touch(f, link);
                    return f;
                }
            }
        }
    }
    if (r.file_name == nullptr)
        return nullptr;
    return create_elf_cache(r.file_name);
}

// A device or inode of 0 in the region matches anything. The check matters after a lookup by name,
// where the path may by now lead to a different file from the one mapped.
bool region_fits_file(const MemoryRegion& r, const ElfFile* file) {
    return (r.dev == 0 || r.dev == file->dev) && (r.ino == 0 || r.ino == file->ino);
}

ElfFile* open_region_file(const MemoryRegion& r, int* error) {
    ElfFile* file = find_region_file(r);
    if (file == nullptr)
        return nullptr;
    if (file->error != nullptr) {
        int code = set_error_report_errno(file->error);
        // The first error is kept. A format error is not reported, since processes also map files
        // that are not ELF at all. A file that does not fit the region gives null with no error.
        if (error != nullptr && *error == 0 && get_error_code(code) != ERR_INV_FORMAT)
            *error = code;
        return nullptr;
    }
    return region_fits_file(r, file) ? file : nullptr;
}

// Kernel-module layout of the "KernelModule" attribute.
struct KernelModuleLayout {
    // Init and core are base addresses, 0 when that part is absent. The text and read-only sizes
    // are both measured from the base of their part.
    uint64_t init, core, init_size, core_size, init_text_size, core_text_size, init_ro_size, core_ro_size;
};

void read_layout_member(InputStream* inp, const char* name, void* arg) {
    auto* k = static_cast<KernelModuleLayout*>(arg);
    struct Member {
        const char* name;
        uint64_t KernelModuleLayout::*field;
    };
    static const Member members[] = {
        {"Init", &KernelModuleLayout::init},
        {"Core", &KernelModuleLayout::core},
        {"InitSize", &KernelModuleLayout::init_size},
        {"CoreSize", &KernelModuleLayout::core_size},
        {"InitTextSize", &KernelModuleLayout::init_text_size},
        {"CoreTextSize", &KernelModuleLayout::core_text_size},
        {"InitROSize", &KernelModuleLayout::init_ro_size},
        {"CoreROSize", &KernelModuleLayout::core_ro_size},
    };
    for (const Member& m : members) {
        if (strcmp(name, m.name) == 0) {
            k->*m.field = json_read_uint64(inp);
            return;
        }
    }
    // An unknown member's value must still be consumed, or the parser would go on from the middle
    // of it.
    json_skip_object(inp);
}

// Four passes of (flags required, flags excluded) over SHF_WRITE 1, SHF_ALLOC
// 2, SHF_EXECINSTR 4: code, read-only data, writable data, the rest.
const uint32_t masks[4][2] = {
    {SHF_ALLOC | SHF_EXECINSTR, 0}, {SHF_ALLOC, SHF_WRITE}, {SHF_ALLOC | SHF_WRITE, 0}, {SHF_ALLOC, 0}};

// Assigns addresses to the sections of one part, init or core, in the order of the passes. A
// non-zero start marks a section as placed. That keeps a text section, which also meets the
// conditions of the second pass, from being placed again.
void place_part(ElfFile* file, std::vector<uint64_t>& start, uint64_t base, uint64_t text_size, uint64_t ro_size,
                bool init) {
    uint64_t cursor = base;
    for (int pass = 0; pass < 4; pass++) {
        for (uint32_t i = 0; i < file->section_count; i++) {
            const ElfSection& s = file->sections[i];
            if (start[i] != 0 || s.name == nullptr)
                continue;
            if ((s.flags & masks[pass][0]) != masks[pass][0] || (s.flags & masks[pass][1]) != 0)
                continue;
            if (strcmp(s.name, ".data..percpu") == 0 || strcmp(s.name, ".modinfo") == 0)
                continue;
            // The name prefix picks the part: ".init.text" belongs to init, ".text" to core.
            if ((strncmp(s.name, ".init", 5) == 0) != init)
                continue;
            // Rounds up to the alignment, which must be a power of two: with cursor 0x1005 and
            // alignment 16, 0x1005 | 0xf is 0x100f, and adding 1 gives 0x1010.
            if (s.alignment > 1 && (cursor & (s.alignment - 1)) != 0)
                cursor = (cursor | (s.alignment - 1)) + 1;
            start[i] = cursor;
            cursor += s.size;
        }
        // The next group starts at the boundary given by the kernel, not where the last section
        // happened to end. With base 0x1000, text size 0x2000 and read-only size 0x2800, read-only
        // data starts at 0x3000 and writable data at 0x3800.
        if (pass == 0)
            cursor = base + text_size;
        else if (pass == 1)
            cursor = base + ro_size;
    }
}

void layout_kernel_module(ElfFile* file, const char* json, uint64_t first, uint64_t last, ElfRegionVector* map) {
    KernelModuleLayout k = {};
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, json, strlen(json));
    // Members missing from the attribute stay 0. The text is parsed before the section check, so a
    // malformed attribute raises even for a file without sections.
    json_read_struct(inp, read_layout_member, &k);
    if (file->sections == nullptr)
        return;
    std::vector<uint64_t> start(file->section_count, 0);
    // A base of 0 cannot be laid out, because a start of 0 means "not placed".
    if (k.core != 0)
        place_part(file, start, k.core, k.core_text_size, k.core_ro_size, false);
    if (k.init != 0)
        place_part(file, start, k.init, k.init_text_size, k.init_ro_size, true);
    for (uint32_t i = 0; i < file->section_count; i++) {
        const ElfSection& s = file->sections[i];
        if (start[i] == 0 || s.size == 0 || !overlaps(start[i], s.size, first, last))
            continue;
        MemoryRegion* r = add_region(map);
        r->addr = start[i];
        r->size = s.size;
        r->sect_name = const_cast<char*>(s.name);
        from_file(r, file);
        r->flags = MM_FLAG_READ;
        if (s.flags & SHF_WRITE)
            r->flags |= MM_FLAG_WRITE;
        if (s.flags & SHF_EXECINSTR)
            r->flags |= MM_FLAG_EXECUTE;
        // The file offset and file size are left at 0 and not marked as given, as only addresses
        // are known for these sections.
        r->valid = MM_VALID_ADDR | MM_VALID_SIZE;
    }
}

// Lets a 0 count as a real value, such as the file offset 0 of a first segment or the file size 0
// of a bss segment.
const uint32_t kAllGiven = MM_VALID_ADDR | MM_VALID_SIZE | MM_VALID_FILE_OFFS | MM_VALID_FILE_SIZE;

// Adds one region per loadable segment that touches the range. The bias is added modulo 2^64, so a
// file loaded below its link address works too. With own_flags false the segment's protection is
// ignored and all three access rights are set.
void add_segments(ElfFile* file, uint64_t bias, bool own_flags, uint64_t first, uint64_t last, ElfRegionVector* map) {
    for (uint32_t i = 0; i < file->pheader_count; i++) {
        const ElfProgramHeader& p = file->pheaders[i];
        if (p.type != PT_LOAD || p.memory_size == 0 || !overlaps(p.address + bias, p.memory_size, first, last))
            continue;
        MemoryRegion* r = add_region(map);
        r->addr = p.address + bias;
        r->size = p.memory_size;
        r->file_offs = p.offset;
        r->file_size = p.file_size;
        r->bss = p.file_size == 0;
        r->flags = own_flags ? segment_flags(p) : MM_FLAG_READ | MM_FLAG_WRITE | MM_FLAG_EXECUTE;
        r->valid = kAllGiven;
        from_file(r, file);
    }
}

// Sorts each map entry by which of its values are absent: nothing but a file, a file with an
// address, a section without a size, or a complete region. The order of the tests matters, as each
// one relies on the earlier shapes having been dealt with.
void search(const MemoryRegionArray* src, uint64_t first, uint64_t last, ElfRegionVector* map) {
    for (unsigned n = 0; n < src->region_cnt; n++) {
        MemoryRegion& m = src->regions[n];
        if (m.file_name == nullptr)
            continue;
        if (!has_addr(m) && !has_size(m) && !has_offs(m) && !has_file_size(m) && m.sect_name == nullptr) {
            // The whole file, placed by itself.
            ElfFile* file = open_region_file(m, nullptr);
            if (file == nullptr)
                continue;
            if (const char* km = find_attribute(m, "KernelModule"))
                layout_kernel_module(file, km, first, last, map);
            else
                add_segments(file, 0, true, first, last, map);
            continue;
        }
        if (!has_size(m) && !has_file_size(m) && m.sect_name == nullptr) {
            // The file placed by the address of its first segment.
            if (has_offs(m))
                continue;
            ElfFile* file = open_region_file(m, nullptr);
            if (file == nullptr)
                continue;
            // The entry's address is where file offset 0 sits. If that segment is linked at
            // 0x10000 and the entry says 0x50000, the bias is 0x40000, and a segment linked at
            // 0x12000 lands at 0x52000. Without a segment at offset 0 the bias stays 0.
            uint64_t bias = 0;
            for (uint32_t i = 0; i < file->pheader_count; i++) {
                if (file->pheaders[i].type == PT_LOAD && file->pheaders[i].offset == 0) {
                    bias = m.addr - file->pheaders[i].address;
                    break;
                }
            }
            add_segments(file, bias, false, first, last, map);
            continue;
        }
        // Below this point the address places the entry itself; the two shapes above had to come
        // first because theirs does not bound what they cover.
        if (m.addr > last)
            continue;
        if (!has_size(m) && m.sect_name != nullptr) {
            // A section at the given address; its size comes from the file.
            ElfFile* file = open_region_file(m, nullptr);
            if (file == nullptr || file->sections == nullptr)
                continue;
            for (uint32_t i = 0; i < file->section_count; i++) {
                const ElfSection& s = file->sections[i];
                if (s.name == nullptr || s.size == 0 || m.addr + s.size - 1 < first || strcmp(s.name, m.sect_name) != 0)
                    continue;
                MemoryRegion* r = add_region(map);
                r->addr = m.addr;
                r->size = s.size;
                r->sect_name = const_cast<char*>(s.name);
                from_file(r, file);
                r->valid = MM_VALID_ADDR | MM_VALID_SIZE;
                r->flags = m.flags != 0 ? m.flags : MM_FLAG_READ | MM_FLAG_WRITE | MM_FLAG_EXECUTE;
            }
            continue;
        }
        // A size of 0 with a section name gets this far only when the map states the size
        // explicitly. Such an entry is kept if its address is in range, while one with neither
        // size nor section name is dropped.
        if ((m.size != 0 && m.addr + m.size - 1 >= first) || (m.size == 0 && m.sect_name != nullptr && m.addr >= first))
            *add_region(map) = m;
    }
}

// Two mappings of one file where the first runs into the file range of the
// next: the first ends at its segment's end, the next starts after it.
void fix_up(ElfRegionVector* map) {
    // Example: the first region has offset 0 and size 0x3000, its segment is 0x2100 long, and the
    // next has offset 0x2000, address 0x5000 and size 0x2000. The first shrinks to 0x2100. The
    // next moves by 0x100 to offset 0x2100 and address 0x5100, and keeps 0x1f00 bytes. Writing the
    // bound as i + 1 keeps an empty vector from wrapping round.
    for (unsigned i = 0; i + 1 < map->region_cnt; i++) {
        MemoryRegion& r = map->regions[i];
        MemoryRegion& next = map->regions[i + 1];
        if (r.file_size != r.size || !(r.file_offs < next.file_offs && next.file_offs < r.file_offs + r.file_size))
            continue;
        if (r.file_name == nullptr || next.file_name == nullptr || strcmp(r.file_name, next.file_name) != 0)
            continue;
        ElfFile* file = elf_open(r.file_name);
        if (file == nullptr)
            continue;
        for (uint32_t j = 0; j < file->pheader_count; j++) {
            const ElfProgramHeader& p = file->pheaders[j];
            // Only a segment that begins exactly at the region's file offset and is shorter than
            // the region can show where the region should end.
            if (p.type != PT_LOAD || p.offset != r.file_offs || p.memory_size >= r.size)
                continue;
            r.size = r.file_size = p.memory_size;
            uint64_t end = p.offset + p.memory_size;
            // A next region wholly inside the segment would be left with no
            // bytes (or wrap round): it keeps its extent.
            if (end > next.file_offs && p.file_size == p.memory_size && end - next.file_offs < next.size &&
                end - next.file_offs <= next.file_size) {
                // Offset, address and both sizes move by the same amount, which keeps the
                // remaining bytes at the addresses they had.
                uint64_t d = end - next.file_offs;
                next.file_offs += d;
                next.addr += d;
                next.size -= d;
                next.file_size -= d;
            }
            break;
        }
    }
}

// Frees the array and the record only; the strings in the regions belong to the maps or the file
// records.
void free_listing(ElfListState* s) {
    loc_free(s->regions.regions);
    loc_free(s);
}

} // namespace

int elf_get_map(Context* ctx, uint64_t first, uint64_t last, ElfRegionVector* map) {
    // Only the count is reset; the array is kept and reused by the next query.
    map->region_cnt = 0;
    // The memory maps belong to the process, so a thread context is first turned into its process.
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    MemoryRegionArray* client = nullptr;
    MemoryRegionArray* target = nullptr;
    if (process == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (memory_map_get(process, &client, &target) < 0)
        return -1;
    if (client != nullptr)
        search(client, first, last, map);
    if (target != nullptr)
        search(target, first, last, map);
    // Runs on the joined list, so the last client region and the first target region are compared
    // as neighbours too.
    fix_up(map);
    return 0;
}

ElfFile* elf_open_memory_region_file(MemoryRegion* region, int* error) { return open_region_file(*region, error); }

// Looks in the cache first, and only if that fails goes through the files the process maps,
// opening them as needed.
ElfFile* elf_open_inode(Context* ctx, uint64_t dev, uint64_t ino, int64_t mtime) {
    for (ElfFile** link = &files; *link != nullptr; link = &(*link)->next) {
        ElfFile* f = *link;
        if (f->dev != dev || f->ino != ino)
            continue;
        // A given time selects that exact version, even one since replaced on disk. Without a time
        // only a record still current on disk will do.
        if (mtime != 0 ? f->mtime != mtime : f->changed_on_disk != 0)
            continue;
        elf_touch(f, link);
        if (f->error != nullptr) {
            set_error_report_errno(f->error);
            return nullptr;
        }
        return f;
    }
    if (elf_get_map(ctx, 0, ~static_cast<uint64_t>(0), &elf_map) < 0)
        return nullptr;
    int error = 0;
    for (unsigned i = 0; i < elf_map.region_cnt; i++) {
        ElfFile* file = open_region_file(elf_map.regions[i], &error);
        if (file == nullptr)
            continue;
        if (file->dev == dev && file->ino == ino && file->mtime == mtime)
            return file;
        // The file wanted may be the separate debug file of a mapped one, which no region of the
        // process names.
        ElfFile* debug = get_dwarf_file(file);
        if (debug != nullptr && debug->dev == dev && debug->ino == ino && debug->mtime == mtime)
            return debug;
    }
    // The first error met while opening the mapped files says more than "not found", so it takes
    // precedence.
    errno = error != 0 ? error : ENOENT;
    return nullptr;
}

ElfFile* elf_list_first(Context* ctx, uint64_t first, uint64_t last) {
    auto* s = static_cast<ElfListState*>(loc_alloc_zero(sizeof(ElfListState)));
    s->context = ctx;
    s->next = elf_list_state;
    // Pushed before the map is read, so that elf_list_done has this listing to pop when the read
    // fails. The zeroed record already holds an empty vector and position 0.
    elf_list_state = s;
    if (elf_get_map(ctx, first, last, &s->regions) < 0)
        return nullptr;
    if (s->regions.region_cnt > 0) {
        // The marks sit in the shared file records, not in the listing, so those left by an
        // earlier or enclosing listing have to be cleared.
        for (ElfFile* f = files; f != nullptr; f = f->next) f->in_listing = 0;
    }
    return elf_list_next(ctx);
}

ElfFile* elf_list_next(Context*) {
    ElfListState* s = elf_list_state;
    while (s != nullptr && s->position < s->regions.region_cnt) {
        // The position advances before any test, so a region that fails is not tried again by the
        // next call.
        MemoryRegion* r = s->regions.regions + s->position++;
        ElfFile* file = find_region_file(*r);
        if (file == nullptr)
            continue;
        if (file->error != nullptr) {
            int code = set_error_report_errno(file->error);
            int base = get_error_code(code);
            // A file that is not ELF, a file that is gone, and a region carrying an id are passed
            // over. Another error stops the call with null, and a further call would go on with
            // the region after it.
            if (base == ERR_INV_FORMAT || base == ENOENT || code == 0 || r->id != nullptr)
                continue;
            errno = code;
            return nullptr;
        }
        // A file mapped by several regions, say code and data, is returned only for the first of
        // them, and that one becomes the current region.
        if (!region_fits_file(*r, file) || file->in_listing)
            continue;
        s->current_region = r;
        file->in_listing = 1;
        return file;
    }
    // Clears what the skipped files left in errno, since callers tell a normal end from a failure
    // by it.
    errno = 0;
    return nullptr;
}

MemoryRegion* elf_list_region(Context*) { return elf_list_state != nullptr ? elf_list_state->current_region : nullptr; }

void elf_list_done(Context*) {
    ElfListState* s = elf_list_state;
    if (s == nullptr)
        return;
    elf_list_state = s->next;
    free_listing(s);
    // The inner listing cleared the marks of the enclosing one; mark again
    // what the enclosing listing returned so far, or it would return those
    // files a second time.
    ElfListState* outer = elf_list_state;
    if (outer == nullptr)
        return;
    for (ElfFile* f = files; f != nullptr; f = f->next) f->in_listing = 0;
    // Regions before the position are those the outer listing has examined. Marking goes by file,
    // so their files stay hidden when a later region maps them again. The tests repeat those of
    // elf_list_next, so files it rejected are not marked.
    for (uint32_t i = 0; i < outer->position && i < outer->regions.region_cnt; i++) {
        const MemoryRegion& r = outer->regions.regions[i];
        ElfFile* file = find_region_file(r);
        if (file != nullptr && file->error == nullptr && region_fits_file(r, file))
            file->in_listing = 1;
    }
}

void elf_list_free_all() {
    while (ElfListState* s = elf_list_state) {
        // Unlinked before it is freed. No marks need restoring, because no listing is left to use
        // them.
        elf_list_state = s->next;
        free_listing(s);
    }
}
