/*
 * Answers line-number queries from two sorted views of a unit's line table: states, by section and
 * address, and text_index, by file, line and column. A source query walks the mapped regions,
 * finds file entries through a hash and binary-searches text_index; an address query walks unit
 * ranges and binary-searches states. Both merge equal neighbouring rows into one area and report
 * it through call_client. A cache miss while loading a table is passed up so that the transaction
 * can run again, while a unit that is refused is logged once and skipped. Texts in an area are
 * borrowed, not given to the receiver.
 */
#include "services/symbols/linenumbers_elf.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/pathmap.h"
#include "services/symbols/linenumbers_mux.h"

namespace {

// Names longer than this never match, as no table entry is composed longer.
constexpr size_t kMaxPath = 4096;

// The regions of the process, reused by every source-to-code query.
ElfRegionVector map;

// Files and units whose refusal was logged already.
std::set<const void*> refused;

// The set keeps only the address and never follows it, so an entry may outlive its object.
void log_refusal(const void* what, const char* name, int error) {
    if (!refused.insert(what).second)
        return;
    trace(LOG_ALWAYS, "Cannot load DWARF line numbers section: %s: %s", name != nullptr ? name : "?",
          errno_to_str(error));
}

bool is_cache_miss(int error) { return error != 0 && get_error_code(error) == ERR_CACHE_MISS; }

// Index 0 is ELF's undefined section, so it gives null just like an index past the table.
ElfSection* section_of(CompUnit* unit, uint32_t index) {
    ElfFile* f = unit->file;
    if (index == 0 || f == nullptr || index >= f->section_count)
        return nullptr;
    return f->sections + index;
}

bool ends_sequence(const LineState& s) { return (s.flags & LINE_END_SEQUENCE) != 0; }

// Address and section are left out on purpose: rows that differ only in place can be merged into
// one area. The flags are compared, so an end-of-sequence row never merges with an ordinary one.
bool same_row(const LineState& a, const LineState& b) {
    return a.file == b.file && a.line == b.line && a.column == b.column && a.flags == b.flags && a.isa == b.isa &&
           a.op_index == b.op_index && a.discriminator == b.discriminator;
}

// The first row after row i in address order that differs from it (the
// last row when every following row is equal).
uint32_t end_row(CompUnit* unit, uint32_t i) {
    uint32_t j = i + 1;
    while (j + 1 < unit->state_cnt && same_row(unit->states[j], unit->states[i])) j++;
    return j;
}

// Whether the rows merged into row i's area leave its section.
bool crosses_section(CompUnit* unit, uint32_t i, uint32_t end) {
    // The end row is tested too, since its address closes the area and subtracting addresses makes
    // sense only within one section.
    for (uint32_t k = i + 1; k <= end && k < unit->state_cnt; k++)
        if (unit->states[k].section != unit->states[i].section)
            return true;
    return false;
}

// The next source position of a row: the first row after it in source order
// with another line or column, when it is in the same file.
LineState* next_position(CompUnit* unit, const LineState* r) {
    for (uint32_t k = r->text_pos + 1; k < unit->state_cnt; k++) {
        LineState* n = unit->text_index[k];
        if (n->line == r->line && n->column == r->column && n->file == r->file)
            continue;
        return n->file == r->file ? n : nullptr;
    }
    return nullptr;
}

// (line, column) before the next position of row r.
bool before_next(CompUnit* unit, const LineState* r, int line, int column) {
    const LineState* n = next_position(unit, r);
    // Line and column form one ordered key. The casts to uint32_t keep a negative column from
    // sign-extending into the line half.
    const uint64_t want = (uint64_t(uint32_t(line)) << 32) | uint32_t(column);
    const uint64_t next = n != nullptr ? (uint64_t(n->line) << 32) | n->column : (uint64_t(r->line) + 1) << 32;
    return want < next;
}

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return n <= s.size() && s.compare(s.size() - n, n, tail) == 0;
}

// Whether a file-table entry names the requested (canonical) file.
bool compare_path(Channel* c, Context* ctx, const char* file, const char* comp_dir, const char* dir, const char* name) {
    if (file == nullptr || name == nullptr)
        return false;
    // A relative request can only match as the tail of a full path, so leading steps are dropped:
    // "./../src/a.c" becomes "src/a.c", which matches "/proj/src/a.c".
    for (;;) {
        if (std::strncmp(file, "./", 2) == 0)
            file += 2;
        else if (std::strncmp(file, "../", 3) == 0)
            file += 3;
        else
            break;
    }
    // Each part is taken relative to the one before it unless it is absolute: compilation
    // directory "/proj", directory "src" and name "a.c" give "/proj/src/a.c".
    std::string full;
    if (is_absolute_path(name))
        full = name;
    else if (dir != nullptr && is_absolute_path(dir))
        full = std::string(dir) + "/" + name;
    else if (dir != nullptr && comp_dir != nullptr)
        full = std::string(comp_dir) + "/" + dir + "/" + name;
    else if (dir == nullptr && comp_dir != nullptr)
        full = std::string(comp_dir) + "/" + name;
    else
        full = name;
    if (full.size() >= kMaxPath)
        return false;
    const char* canonic = canonic_path_map_file_name(full.c_str());
    if (ends_with(canonic, file))
        return true;
    // The path map is consulted only when the plain path fails. Getting the same pointer back
    // leaves nothing new to compare.
    const char* mapped = apply_path_map(c, ctx, canonic, PATH_MAP_MODE_COMPARE);
    if (mapped == canonic || mapped == nullptr)
        return false;
    return ends_with(canonic_path_map_file_name(mapped), file);
}

// The run-time address of a row's section and link-time address; errno set when unmapped.
uint64_t map_row(Context* ctx, CompUnit* unit, const LineState& row) {
    return elf_map_to_run_time_address(ctx, unit->file, section_of(unit, row.section), row.addr);
}

// The statement row that the next position begins with: the lowest-addressed
// statement row of its file and line at or after the area's end in the
// area's section; else the next position itself or the first statement
// after it on its line.
LineState* next_statement(CompUnit* unit, const LineState* r, const LineState* end, LineState* n) {
    // Rows of a line are sorted by column, so n may stand in the middle of them. Backing up to the
    // first lets rows with smaller columns take part in the search by address.
    uint32_t first = n->text_pos;
    while (first > 0 && unit->text_index[first - 1]->file == n->file && unit->text_index[first - 1]->line == n->line)
        first--;
    LineState* best = nullptr;
    for (uint32_t k = first; k < unit->state_cnt; k++) {
        LineState* s = unit->text_index[k];
        if (s->file != n->file || s->line != n->line)
            break;
        if ((s->flags & LINE_IS_STMT) == 0 || ends_sequence(*s) || s->section != r->section || s->addr < end->addr)
            continue;
        if (best == nullptr || s->addr < best->addr)
            best = s;
    }
    if (best != nullptr)
        return best;
    if ((n->flags & LINE_IS_STMT) != 0)
        return n;
    // This last resort drops the conditions on section and address; the first later statement row
    // on the line is taken.
    for (uint32_t k = n->text_pos + 1; k < unit->state_cnt; k++) {
        LineState* s = unit->text_index[k];
        if (s->file != n->file || s->line != n->line)
            return nullptr;
        if ((s->flags & LINE_IS_STMT) != 0)
            return s;
    }
    return nullptr;
}

// The run-time address of row `to`, from row `from` mapped at `rt`.
uint64_t relative_address(Context* ctx, CompUnit* unit, const LineState& from, uint64_t rt, const LineState& to) {
    // Unsigned arithmetic makes this right for a lower target as well: from 0x120 mapped at
    // 0x5120, row 0x100 comes out at 0x5100.
    if (to.section == from.section)
        return rt + (to.addr - from.addr);
    // Another section may be loaded at a different offset, so it is mapped on its own. An unmapped
    // row gives 0, which write_code_area leaves out.
    const uint64_t a = map_row(ctx, unit, to);
    return errno != 0 ? 0 : a;
}

// Builds the area on the stack and lends it to the callback, which must copy what it keeps.
// Callers guarantee that r and end lie in one section and that r is mapped at rt.
void call_client(Context* ctx, CompUnit* unit, LineState* r, LineState* end, LineState* n, uint64_t rt,
                 CodeAreaCallBack callback, void* args) {
    CodeArea area{};
    area.directory = const_cast<char*>(unit->comp_dir);
    // A row whose file number is past the table still gives an area, but one without a file name.
    if (r->file < unit->file_cnt) {
        LineFile* entry = unit->files + r->file;
        area.file_mtime = entry->mtime;
        area.file_size = entry->size;
        if (r->file_name != nullptr) {
            area.file = r->file_name;
        } else if (entry->name == nullptr || is_absolute_path(entry->name) || entry->dir == nullptr) {
            area.file = const_cast<char*>(entry->name);
        } else if (is_absolute_path(entry->dir)) {
            // The entry's own absolute directory replaces the compilation directory, as the name
            // is relative to it.
            area.directory = const_cast<char*>(entry->dir);
            area.file = const_cast<char*>(entry->name);
        } else {
            std::string full = std::string(entry->dir) + "/" + entry->name;
            if (full.size() >= kMaxPath)
                full.resize(kMaxPath - 1);
            // The joined name is kept on the row because the area only borrows it and a local
            // string would be gone before the reply is written. Later queries find it there and
            // skip the join.
            r->file_name = loc_strdup(full.c_str());
            area.file = r->file_name;
        }
    }
    area.start_address = rt;
    area.start_line = static_cast<int>(r->line);
    area.start_column = r->column;
    area.end_address = rt + (end->addr - r->addr);
    if (n != nullptr) {
        area.end_line = static_cast<int>(n->line);
        area.end_column = n->column;
        area.next_address = relative_address(ctx, unit, *r, rt, *n);
        if (LineState* s = next_statement(unit, r, end, n))
            area.next_stmt_address = relative_address(ctx, unit, *r, rt, *s);
    } else {
        // With no next position in the file the area ends at the start of the following line, the
        // same limit that before_next uses.
        area.end_line = static_cast<int>(r->line) + 1;
    }
    area.isa = r->isa;
    area.is_statement = (r->flags & LINE_IS_STMT) != 0;
    area.basic_block = (r->flags & LINE_BASIC_BLOCK) != 0;
    area.prologue_end = (r->flags & LINE_PROLOGUE_END) != 0;
    area.epilogue_begin = (r->flags & LINE_EPILOGUE_BEGIN) != 0;
    area.op_index = r->op_index;
    area.discriminator = r->discriminator;
    callback(&area, args);
}

// Loads a unit's line table; false (logged once) when the readers refuse it.
bool load_unit(CompUnit* unit) {
    if (unit->lines_loaded)
        return true;
    // The trap turns a raised error into a value, so one unreadable unit does not end the whole
    // query.
    const int error = trap_run([&] { load_line_numbers(unit); });
    if (error == 0)
        return true;
    // A miss means that the data is not there yet, not that the unit is bad. It is raised again
    // before logging, so the unit is not marked as refused.
    if (is_cache_miss(error))
        exception(error);
    log_refusal(unit, unit->file != nullptr ? unit->file->name : nullptr, error);
    return false;
}

// The rows of one unit at (line, column) of file entry `f`, mapped in `region`.
void search_unit(Context* ctx, MemoryRegion* region, CompUnit* unit, uint32_t f, int line, int column,
                 CodeAreaCallBack callback, void* args) {
    const uint64_t want = (uint64_t(uint32_t(line)) << 32) | uint32_t(column);
    uint32_t lo = 0;
    uint32_t hi = unit->state_cnt;
    int64_t found = -1;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const LineState* r = unit->text_index[mid];
        const uint64_t at = (uint64_t(r->line) << 32) | r->column;
        if (r->file > f || (r->file == f && at > want)) {
            hi = mid;
        } else if (r->file < f) {
            lo = mid + 1;
        } else if (before_next(unit, r, line, column)) {
            found = mid;
            break;
        } else {
            lo = mid + 1;
        }
    }
    if (found < 0)
        return;
    uint32_t k = static_cast<uint32_t>(found);
    // The binary search may land anywhere among rows sharing one position, as one line can have
    // code in several places. Backing up to the first lets the loop below start from the beginning
    // of that run.
    const LineState* run = unit->text_index[k];
    while (k > 0 && unit->text_index[k - 1]->file == run->file && unit->text_index[k - 1]->line == run->line &&
           unit->text_index[k - 1]->column == run->column)
        k--;
    for (uint32_t first = k; k < unit->state_cnt; k++) {
        LineState* r = unit->text_index[k];
        if (k != first && (r->file > f || r->line > uint32_t(line) || r->column > uint32_t(column)))
            break;
        // One file can be mapped in several regions. Only rows that fall in this region are taken,
        // the others being told by errno, so each region reports its own copy of the code.
        const uint64_t rt =
            elf_run_time_address_in_region(ctx, region, unit->file, section_of(unit, r->section), r->addr);
        if (errno != 0)
            continue;
        // text_index points into states, so the difference is the row's place in address order,
        // which end_row and crosses_section work on.
        const uint32_t i = static_cast<uint32_t>(r - unit->states);
        // An end-of-sequence row only closes the code before it, and the last row has nothing to
        // end its area.
        if (ends_sequence(*r) || i + 1 >= unit->state_cnt)
            continue;
        const uint32_t e = end_row(unit, i);
        if (crosses_section(unit, i, e))
            continue;
        if (!before_next(unit, r, line, column))
            continue;
        call_client(ctx, unit, r, unit->states + e, next_position(unit, r), rt, callback, args);
    }
}

// Loads every unit's line table of a file once; false when the file has no
// usable line information.
bool load_file_lines(DwarfCache* cache) {
    // The flag is set after the loop, so a cache miss raised from load_unit leaves it clear. The
    // repeated run then passes quickly over the units already loaded and goes on with the rest.
    if (!cache->all_lines_loaded) {
        for (uint32_t i = 0; i < cache->all_unit_cnt; i++) {
            CompUnit* unit = cache->all_units[i];
            if (unit != nullptr)
                load_unit(unit);
        }
        cache->all_lines_loaded = 1;
    }
    // Callers take a hash modulo file_hash_size, so a size of zero must not get through.
    return cache->file_hash != nullptr && cache->file_hash_size > 0;
}

int elf_reader_line_to_address(Context* ctx, const char* file, int line, int column, CodeAreaCallBack callback,
                               void* args) {
    if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    }
    if (ctx->exited) {
        errno = ERR_ALREADY_EXITED;
        return -1;
    }
    if (file == nullptr)
        return 0;
    int error = trap_run([&] {
        if (elf_get_map(ctx, 0, ~uint64_t(0), &map) < 0 && errno != 0)
            exception(errno);
    });
    if (error != 0)
        return -1;
    Channel* c = cache_channel();
    // Computed at the first file that has line information and kept for the others, so a process
    // without any never pays for it.
    const char* canonic = nullptr;
    uint32_t hash = 0;
    for (unsigned n = 0; n < map.region_cnt; n++) {
        MemoryRegion* region = &map.regions[n];
        ElfFile* elf = elf_open_memory_region_file(region, nullptr);
        if (elf == nullptr)
            continue;
        DwarfCache* cache = nullptr;
        error = trap_run([&] { cache = get_dwarf_cache(get_dwarf_file(elf)); });
        // Leaves the loop with the error still set, so that it reaches the caller through errno
        // below.
        if (is_cache_miss(error))
            break;
        if (error != 0) {
            error = 0;
            log_refusal(elf, elf->name, error);
            continue;
        }
        bool usable = false;
        error = trap_run([&] { usable = load_file_lines(cache); });
        if (error != 0)
            break;
        if (!usable)
            continue;
        if (canonic == nullptr) {
            canonic = canonic_path_map_file_name(file);
            hash = calc_file_name_hash(canonic);
        }
        // The callback and the address mapping may raise; the trap turns that into the -1 and
        // errno this reader returns.
        error = trap_run([&] {
            for (LineFile* f = cache->file_hash[hash % cache->file_hash_size]; f != nullptr; f = f->next_in_hash) {
                // A bucket also holds names with other hashes, so the full hash is compared before
                // the costly path test. A unit with fewer than two rows cannot form an area.
                if (f->name_hash != hash || f->unit == nullptr || f->unit->state_cnt < 2)
                    continue;
                if (!compare_path(c, ctx, canonic, f->unit->comp_dir, f->dir, f->name))
                    continue;
                // The entry's offset in the unit's file table is the file number that line rows
                // carry.
                search_unit(ctx, region, f->unit, static_cast<uint32_t>(f - f->unit->files), line, column, callback,
                            args);
            }
        });
        if (error != 0) {
            trace(LOG_ALWAYS, "Cannot load DWARF line numbers section: %s", errno_to_str(error));
            break;
        }
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The rows of one unit range over [addr, last] (run time).
void walk_range(Context* ctx, UnitAddressRange* range, uint64_t rt_start, uint64_t addr, uint64_t last,
                CodeAreaCallBack callback, void* args) {
    CompUnit* unit = range->unit;
    if (!load_unit(unit) || unit->state_cnt < 2 || range->size == 0)
        return;
    // The last address is inclusive, so a range that ends at the top of the address space does not
    // wrap to 0. The size was tested above, as zero would break this.
    const uint64_t range_last = range->addr + range->size - 1;
    // Turns the requested run-time span into link-time addresses, cut to the range. For a range at
    // 0x1000 of size 0x100 mapped at 0x401000, a request for 0x401020 to 0x40103f gives low 0x1020
    // and high 0x103f.
    const uint64_t low =
        addr >= rt_start && addr - rt_start < range->size ? range->addr + (addr - rt_start) : range->addr;
    const uint64_t high =
        last >= rt_start && last - rt_start < range->size - 1 ? range->addr + (last - rt_start) : range_last;
    const uint32_t sec = range->section;
    const uint32_t cnt = unit->state_cnt;
    LineState* rows = unit->states;
    // Rows that cannot start an area. The order of the tests matters: end_row may be called only
    // once i + 1 is known to be inside the table.
    auto passed_over = [&](uint32_t i) {
        return ends_sequence(rows[i]) || i + 1 >= cnt || crosses_section(unit, i, end_row(unit, i));
    };
    uint32_t lo = 0;
    uint32_t hi = cnt;
    int64_t found = -1;
    // Looks for a row, not necessarily the first, that starts no later than high and whose area
    // reaches past low. Ends are exclusive, so an area ending exactly at low does not count.
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const LineState& r = rows[mid];
        if (r.section > sec || (r.section == sec && r.addr > high))
            hi = mid;
        else if (r.section < sec)
            lo = mid + 1;
        else if (passed_over(mid) || rows[end_row(unit, mid)].addr <= low)
            lo = mid + 1;
        else {
            found = mid;
            break;
        }
    }
    if (found < 0)
        return;
    // The hit may lie in the middle of the span. Stepping back stops at the first row that starts
    // at or before low, since its area already covers the beginning.
    uint32_t i = static_cast<uint32_t>(found);
    while (i > 0 && rows[i].addr > low && rows[i - 1].section == sec && rows[i - 1].addr <= high) i--;
    while (i < cnt && rows[i].section == sec && rows[i].addr <= high) {
        if (passed_over(i)) {
            i++;
            continue;
        }
        const uint32_t e = end_row(unit, i);
        // Of two rows at one address the earlier covers no code and is not reported. Areas are
        // given whole, not cut to the request: asking for 0x1024 returns all of an area from
        // 0x1020 to 0x1030.
        if (rows[i].addr < rows[e].addr)
            call_client(ctx, unit, rows + i, rows + e, next_position(unit, rows + i),
                        rt_start + (rows[i].addr - range->addr), callback, args);
        // Going on from the end row keeps merged rows from being reported again, and e is greater
        // than i, so the loop advances.
        i = e;
    }
}

// The end of the memory-map region holding the address, or the address when none does.
uint64_t region_end(Context* ctx, uint64_t addr) {
    static ElfRegionVector here;
    uint64_t end = addr;
    // An error while reading the map is dropped on purpose: end then still equals addr, which
    // tells the caller that there is no way forward.
    trap_run([&] {
        if (elf_get_map(ctx, addr, addr, &here) < 0)
            return;
        for (unsigned i = 0; i < here.region_cnt; i++) {
            const MemoryRegion& r = here.regions[i];
            // Subtracting first avoids overflow in the containment test, and a region whose end
            // wraps to 0 fails the last comparison.
            if (r.addr <= addr && addr - r.addr < r.size && r.addr + r.size > end)
                end = r.addr + r.size;
        }
    });
    return end;
}

int elf_reader_address_to_line(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) {
    // The end is exclusive and is made inclusive below, where 0 would wrap to the highest address
    // and turn an empty request into a huge one. A start at or past the end simply skips the loop.
    if (end == 0)
        return 0;
    const uint64_t last = end - 1;
    const int error = trap_run([&] {
        if (ctx == nullptr)
            exception(ERR_INV_CONTEXT);
        if (ctx->exited)
            exception(ERR_ALREADY_EXITED);
        uint64_t addr = start;
        while (addr <= last) {
            uint64_t rt_start = 0;
            UnitAddressRange* range = nullptr;
            // The inner trap lets the walk go on past a refused file; an error raised outside it
            // ends the query through the outer trap.
            const int err = trap_run([&] { range = elf_find_unit(ctx, addr, last, &rt_start); });
            if (is_cache_miss(err))
                exception(err);
            if (err != 0) {
                // A file the readers refuse has no lines; the walk goes on
                // past the region it is mapped in.
                log_refusal(ctx, "unit lookup", err);
                const uint64_t next = region_end(ctx, addr);
                // Without progress the same lookup would fail again forever, so the walk stops.
                if (next <= addr)
                    break;
                addr = next;
                continue;
            }
            // A memory map that cannot be read has no lines to give.
            if (range == nullptr) {
                // The lookup can also report a miss through errno instead of raising it; taking
                // that for "no lines" would give an incomplete answer.
                if (is_cache_miss(errno))
                    exception(errno);
                break;
            }
            walk_range(ctx, range, rt_start, addr, last, callback, args);
            const uint64_t next = rt_start + range->size;
            // An empty or wrapping range still moves the walk on.
            if (range->size == 0 || next <= addr) {
                // At the highest address the increment would wrap to 0 and start the walk over. An
                // end below rt_start means that the range runs over the top, so nothing is left
                // above it.
                if (addr == ~uint64_t(0) || next < rt_start)
                    break;
                addr++;
                continue;
            }
            addr = next;
        }
    });
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Has static storage because the multiplexer keeps a pointer to it; the index given here is
// overwritten at registration.
LineNumbersReader line_numbers_reader = {elf_reader_line_to_address, elf_reader_address_to_line, 0};

} // namespace

void elf_reader_ini_line_numbers_lib() { add_line_numbers_reader(&line_numbers_reader); }
