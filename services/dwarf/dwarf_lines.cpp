// Line-number programs of DWARF 1 to 4 units.

#include "services/dwarf/dwarf_lines.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/radix_sort.h"

namespace {

template <class T> void grow(T*& array, uint32_t cnt, uint32_t& max, uint32_t first) {
    if (cnt < max)
        return;
    uint32_t n = max == 0 ? first : max * 2;
    array = static_cast<T*>(loc_realloc(array, sizeof(T) * n));
    max = n;
}

void free_lines(CompUnit* unit) {
    for (uint32_t i = 0; i < unit->state_cnt; i++) loc_free(unit->states[i].file_name);
    loc_free(unit->files);
    loc_free(unit->dirs);
    loc_free(unit->states);
    loc_free(unit->text_index);
    unit->files = nullptr;
    unit->file_cnt = unit->file_max = 0;
    unit->dirs = nullptr;
    unit->dir_cnt = unit->dir_max = 0;
    unit->states = nullptr;
    unit->state_cnt = unit->state_max = 0;
    unit->text_index = nullptr;
}

// One file entry of a header or of DW_LNE_define_file.
void read_file_entry(CompUnit* unit, const char* name) {
    LineFile file = {};
    file.name = name;
    uint32_t dir = dio_ReadULEB128();
    if (dir != 0 && dir <= unit->dir_cnt)
        file.dir = unit->dirs[dir - 1];
    file.mtime = dio_ReadULEB128();
    file.size = dio_ReadULEB128();
    add_file(unit, &file);
}

uint32_t section_index(ElfSection* s) { return s != nullptr ? s->index : 0; }

void read_dwarf1_table(CompUnit* unit, uint64_t length) {
    uint64_t end = unit->line_offset + length;
    ElfSection* s = nullptr;
    uint64_t base = dio_ReadAddress(&s);
    LineState row = {};
    row.section = section_index(s);
    uint32_t prev_line = 0;
    while (dio_GetPos() < end) {
        uint32_t line = dio_ReadU4();
        uint16_t column = dio_ReadU2();
        uint32_t delta = dio_ReadU4();
        row.addr = base + delta;
        row.file = 0;
        row.flags = 0;
        if (line == 0) {
            line = prev_line + 1;
            column = 0;
        }
        row.line = line;
        row.column = column == 0xffff ? 0 : column;
        prev_line = line;
        add_state(unit, &row);
    }
}

void read_program(CompUnit* unit, uint64_t length, bool dwarf64) {
    uint64_t end;
    uint16_t version;
    uint64_t header_length;
    if (dwarf64) {
        version = dio_ReadU2();
        header_length = dio_ReadU8();
        end = unit->line_offset + length + 12;
    } else {
        version = dio_ReadU2();
        header_length = dio_ReadU4();
        end = unit->line_offset + length + 4;
    }
    if (version < 2 || version > 4)
        str_exception(ERR_INV_DWARF, "Invalid line number info version");
    uint64_t header_start = dio_GetPos();
    uint8_t min_insn = dio_ReadU1();
    uint8_t max_ops = version >= 4 ? dio_ReadU1() : 1;
    uint8_t default_is_stmt = dio_ReadU1();
    int8_t line_base = static_cast<int8_t>(dio_ReadU1());
    uint8_t line_range = dio_ReadU1();
    uint8_t opcode_base = dio_ReadU1();
    if (opcode_base > 1)
        dio_Skip(opcode_base - 1);
    for (;;) {
        const char* dir = dio_ReadString();
        if (dir == nullptr)
            break;
        grow(unit->dirs, unit->dir_cnt, unit->dir_max, 16);
        unit->dirs[unit->dir_cnt++] = dir;
    }
    for (;;) {
        const char* name = dio_ReadString();
        if (name == nullptr)
            break;
        read_file_entry(unit, name);
    }
    uint64_t header_end = header_start + header_length;
    uint64_t pos = dio_GetPos();
    if ((pos != header_end && !(dwarf64 && pos + 12 == header_end)) || line_range == 0 || max_ops == 0)
        str_exception(ERR_INV_DWARF, "Invalid line info header");

    // Each special opcode's advances of the line and of the operation
    // index, worked out once rather than divided out for every row.
    int32_t line_advance[256];
    uint32_t op_advance[256];
    for (unsigned op = opcode_base; op < 256; op++) {
        unsigned a = op - opcode_base;
        line_advance[op] = line_base + static_cast<int>(a % line_range);
        op_advance[op] = a / line_range;
    }

    LineState start = {};
    start.file = 1;
    start.line = 1;
    start.flags = default_is_stmt ? LINE_IS_STMT : 0;
    LineState st = start;
    constexpr uint8_t kRowEndClear = LINE_BASIC_BLOCK | LINE_PROLOGUE_END | LINE_EPILOGUE_BEGIN;
    while (dio_GetPos() < end) {
        uint8_t op = dio_ReadU1();
        if (op >= opcode_base) {
            st.line += line_advance[op];
            uint64_t s = st.op_index + op_advance[op];
            if (max_ops == 1) {
                st.addr += static_cast<uint64_t>(min_insn) * s;
            } else {
                st.addr += static_cast<uint64_t>(min_insn) * (s / max_ops);
                st.op_index = static_cast<uint8_t>(s % max_ops);
            }
            add_state(unit, &st);
            st.flags &= ~kRowEndClear;
            st.discriminator = 0;
            continue;
        }
        switch (op) {
        case 0: {
            uint32_t len = dio_ReadULEB128();
            uint64_t sub_start = dio_GetPos();
            // A zero length cannot hold the sub-opcode; taking it would make
            // the sub-opcode byte be read again as an opcode.
            if (len == 0)
                str_exception(ERR_INV_DWARF, "Invalid line info op size");
            uint8_t sub = dio_ReadU1();
            switch (sub) {
            case LNE_end_sequence:
                st.flags |= LINE_END_SEQUENCE;
                add_state(unit, &st);
                st = start;
                break;
            case LNE_set_address: {
                ElfSection* s = nullptr;
                st.addr = dio_ReadAddress(&s);
                st.section = section_index(s);
                break;
            }
            case LNE_define_file: {
                const char* name = dio_ReadString();
                read_file_entry(unit, name);
                break;
            }
            case LNE_set_discriminator:
                st.discriminator = static_cast<uint8_t>(dio_ReadULEB128());
                break;
            default:
                dio_Skip(static_cast<int64_t>(len) - 1);
                break;
            }
            if (dio_GetPos() != sub_start + len)
                str_exception(ERR_INV_DWARF, "Invalid line info op size");
            break;
        }
        case LNS_copy:
            add_state(unit, &st);
            st.flags &= ~kRowEndClear;
            st.discriminator = 0;
            break;
        case LNS_advance_pc:
            st.addr += min_insn * dio_ReadU8LEB128();
            break;
        case LNS_advance_line:
            st.line += dio_ReadSLEB128();
            break;
        case LNS_set_file:
            st.file = dio_ReadULEB128();
            break;
        case LNS_set_column:
            st.column = static_cast<uint16_t>(dio_ReadULEB128());
            break;
        case LNS_negate_stmt:
            st.flags ^= LINE_IS_STMT;
            break;
        case LNS_set_basic_block:
            st.flags |= LINE_BASIC_BLOCK;
            break;
        case LNS_const_add_pc:
            st.addr += static_cast<uint64_t>((255 - opcode_base) / line_range) * min_insn;
            break;
        case LNS_fixed_advance_pc:
            st.addr += dio_ReadU2();
            break;
        case LNS_set_prologue_end:
            st.flags |= LINE_PROLOGUE_END;
            break;
        case LNS_set_epilogue_begin:
            st.flags |= LINE_EPILOGUE_BEGIN;
            break;
        case LNS_set_isa:
            st.isa = static_cast<uint8_t>(dio_ReadULEB128());
            break;
        default:
            str_exception(ERR_INV_DWARF, "Invalid line info op code");
        }
    }
}

bool same_row(const LineState& a, const LineState& b) {
    return a.file == b.file && a.line == b.line && a.column == b.column && a.flags == b.flags && a.isa == b.isa &&
           a.op_index == b.op_index && a.discriminator == b.discriminator;
}

// Appends the rows [from, to) to the `kept` rows at `out`, each unless it
// equals the row kept before it; the new count. `out` may be the rows'
// own array as long as it does not run ahead of them.
uint32_t keep_rows(LineState* out, uint32_t kept, const LineState* from, const LineState* to) {
    for (const LineState* p = from; p < to; p++) {
        if (kept > 0 && same_row(out[kept - 1], *p))
            continue;
        out[kept++] = *p;
    }
    return kept;
}

// Rows come in sequences, each in address order, and sequences seldom
// overlap. When the runs of rows already in order cover separate stretches
// of the order, putting the runs in order is the sort, and gives what the
// stable sort would; false when they do not. When it copies the rows it
// also de-duplicates them, and says so.
bool sort_by_runs(CompUnit* unit, bool* deduplicated) {
    uint32_t n = unit->state_cnt;
    const LineState* rows = unit->states;
    // A run carries the section and address of its first row, which order
    // nearly all runs without a look at the rows.
    struct Run {
        uint64_t addr;
        uint32_t section;
        uint32_t first;
        uint32_t end;
    };
    std::vector<Run> runs;
    uint32_t start = 0;
    // A sequence ends a run: runs that follow one another in the program
    // may still have others between them in address order.
    for (uint32_t i = 1; i <= n; i++) {
        if (i == n || (rows[i - 1].flags & LINE_END_SEQUENCE) != 0 ||
            state_address_comparator(rows + i - 1, rows + i) > 0) {
            runs.push_back({rows[start].addr, rows[start].section, start, i});
            start = i;
            // Rows mostly out of order: the general sort does better.
            if (runs.size() > n / 2 + 1)
                return false;
        }
    }
    if (runs.size() <= 1)
        return true;
    std::sort(runs.begin(), runs.end(), [rows](const Run& a, const Run& b) {
        if (a.section != b.section)
            return a.section < b.section;
        if (a.addr != b.addr)
            return a.addr < b.addr;
        int c = state_address_comparator(rows + a.first, rows + b.first);
        return c != 0 ? c < 0 : a.first < b.first;
    });
    // Each run must end before the next begins; on a tie, the run the
    // program emitted first must come first.
    for (size_t k = 1; k < runs.size(); k++) {
        int c = state_address_comparator(rows + runs[k - 1].end - 1, rows + runs[k].first);
        if (c > 0 || (c == 0 && runs[k - 1].first > runs[k].first))
            return false;
    }
    // The runs are copied in order and de-duplicated on the way.
    auto* sorted = static_cast<LineState*>(loc_alloc(sizeof(LineState) * n));
    loc_populate(sorted, sizeof(LineState) * n);
    uint32_t kept = 0;
    for (const Run& r : runs) kept = keep_rows(sorted, kept, rows + r.first, rows + r.end);
    loc_free(unit->states);
    unit->states = sorted;
    unit->state_cnt = kept;
    unit->state_max = n;
    *deduplicated = true;
    return true;
}

// The source order: by file, line, column, section and address. The rows
// are in order of section and address already, so a stable sort by file,
// line and column alone gives it. Those three, each in the bits its largest
// value needs, make one key of at most 64 bits, and the rows are put in its
// order by a radix sort of (key, row) pairs.
void index_by_text(CompUnit* unit) {
    uint32_t n = unit->state_cnt;
    LineState* rows = unit->states;
    LineState** index = unit->text_index;
    struct Item {
        uint64_t key;
        uint32_t row;
    };
    uint32_t max_column = 0, max_line = 0, max_file = 0;
    for (uint32_t i = 0; i < n; i++) {
        max_column = std::max<uint32_t>(max_column, rows[i].column);
        max_line = std::max(max_line, rows[i].line);
        max_file = std::max(max_file, rows[i].file);
    }
    unsigned column_bits = std::bit_width(max_column), line_bits = std::bit_width(max_line);
    bool fits = column_bits + line_bits + std::bit_width(max_file) <= 64;
    std::vector<Item> items(fits ? n : 0);
    for (uint32_t i = 0; i < n && fits; i++) {
        const LineState& r = rows[i];
        uint64_t key = (static_cast<uint64_t>(r.file) << line_bits | r.line) << column_bits | r.column;
        items[i] = {key, i};
    }
    if (!fits) {
        for (uint32_t i = 0; i < n; i++) index[i] = rows + i;
        std::stable_sort(index, index + n,
                         [](LineState* x, LineState* y) { return state_text_pos_comparator(&x, &y) < 0; });
    } else {
        std::vector<Item> spare;
        radix_sort(items, spare, [](const Item& it) { return it.key; });
        for (uint32_t i = 0; i < n; i++) index[i] = rows + items[i].row;
    }
    for (uint32_t i = 0; i < n; i++) index[i]->text_pos = i;
}

} // namespace

uint32_t calc_file_name_hash(const char* name) {
    if (name == nullptr || *name == 0)
        return 0;
    size_t len = strlen(name);
    if (name[len - 1] == '/')
        return 0;
    const char* base = name;
    for (const char* p = name; *p != 0; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    uint32_t h = 0;
    for (const char* p = name + len; p > base;) {
        h = (h << 4) + static_cast<unsigned char>(*--p);
        uint32_t g = h & 0xf0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

void add_file(CompUnit* unit, const LineFile* file) {
    grow(unit->files, unit->file_cnt, unit->file_max, 16);
    LineFile* f = unit->files + unit->file_cnt++;
    *f = *file;
    f->name_hash = calc_file_name_hash(f->name);
    if (f->dir == nullptr)
        f->dir = unit->comp_dir;
    f->next_in_hash = nullptr;
    f->unit = unit;
    f->use_cnt = 0;
}

void add_state(CompUnit* unit, const LineState* state) {
    if (state->file >= unit->file_cnt)
        return;
    LineFile* f = unit->files + state->file;
    if (f->use_cnt == 0) {
        // A file's rows start at its line 1, so that a line-to-address lookup
        // of the top of a file finds the code it begins at.
        grow(unit->states, unit->state_cnt, unit->state_max, 128);
        LineState* first = unit->states + unit->state_cnt++;
        *first = {};
        first->addr = state->addr;
        first->section = state->section;
        first->file = state->file;
        first->line = 1;
        f->use_cnt++;
    }
    grow(unit->states, unit->state_cnt, unit->state_max, 128);
    LineState* s = unit->states + unit->state_cnt++;
    *s = *state;
    s->file_name = nullptr;
    f->use_cnt++;
}

int state_address_comparator(const void* x, const void* y) {
    auto* a = static_cast<const LineState*>(x);
    auto* b = static_cast<const LineState*>(y);
    if (a->section != b->section)
        return a->section < b->section ? -1 : 1;
    if (a->addr != b->addr)
        return a->addr < b->addr ? -1 : 1;
    bool ae = (a->flags & LINE_END_SEQUENCE) != 0;
    bool be = (b->flags & LINE_END_SEQUENCE) != 0;
    if (ae != be)
        return ae ? -1 : 1;
    if (a->file != b->file)
        return a->file < b->file ? -1 : 1;
    if (a->line != b->line)
        return a->line < b->line ? -1 : 1;
    if (a->column != b->column)
        return a->column < b->column ? -1 : 1;
    return 0;
}

int state_text_pos_comparator(const void* x, const void* y) {
    auto* a = *static_cast<LineState* const*>(x);
    auto* b = *static_cast<LineState* const*>(y);
    if (a->file != b->file)
        return a->file < b->file ? -1 : 1;
    if (a->line != b->line)
        return a->line < b->line ? -1 : 1;
    if (a->column != b->column)
        return a->column < b->column ? -1 : 1;
    if (a->section != b->section)
        return a->section < b->section ? -1 : 1;
    if (a->addr != b->addr)
        return a->addr < b->addr ? -1 : 1;
    return 0;
}

void load_line_numbers(CompUnit* unit) {
    DwarfCache* cache = unit->file->dwarf_cache;
    ElfSection* section = unit->line_section;
    if (section == nullptr && cache != nullptr)
        section = unit->desc.version < 2 ? cache->line_v1_section : cache->line_section;
    if (section == nullptr || unit->lines_loaded)
        return;
    if (elf_load(section) < 0)
        exception(errno);
    int error = trap_run([&] {
        dio_EnterSection(&unit->desc, section, unit->line_offset);
        LineFile unit_file = {};
        unit_file.name = unit->object != nullptr ? unit->object->name : nullptr;
        unit_file.dir = unit->comp_dir;
        add_file(unit, &unit_file);
        if (unit->desc.version < 2) {
            read_dwarf1_table(unit, dio_ReadU4());
        } else {
            int offset_size = 4;
            const uint64_t length = dio_ReadInitialLength(&offset_size);
            read_program(unit, length, offset_size == 8);
        }
    });
    dio_ExitSection();
    if (error != 0) {
        free_lines(unit);
        exception(error);
    }
    // Rows of equal keys keep the program's order, so that the row kept by
    // de-duplication is the one the program emitted first.
    bool deduplicated = false;
    if (!sort_by_runs(unit, &deduplicated)) {
        std::stable_sort(unit->states, unit->states + unit->state_cnt,
                         [](const LineState& a, const LineState& b) { return state_address_comparator(&a, &b) < 0; });
    }
    if (!deduplicated)
        unit->state_cnt = keep_rows(unit->states, 0, unit->states, unit->states + unit->state_cnt);
    uint32_t kept = unit->state_cnt;
    // What de-duplication removed, and the rest of the last doubling, is
    // given back: a unit keeps its rows for as long as the file is open.
    if (kept != 0 && kept < unit->state_max) {
        unit->states = static_cast<LineState*>(loc_realloc(unit->states, sizeof(LineState) * kept));
        unit->state_max = kept;
    }
    unit->text_index = static_cast<LineState**>(loc_alloc(sizeof(LineState*) * std::max<uint32_t>(kept, 1)));
    loc_populate(unit->text_index, sizeof(LineState*) * kept);
    index_by_text(unit);
    if (cache != nullptr) {
        if (cache->file_hash == nullptr) {
            cache->file_hash_size = kLineFileHashSize;
            cache->file_hash = static_cast<LineFile**>(loc_alloc_zero(sizeof(LineFile*) * kLineFileHashSize));
        }
        for (uint32_t i = 0; i < unit->file_cnt; i++) {
            LineFile* f = unit->files + i;
            f->unit = unit;
            uint32_t b = f->name_hash % cache->file_hash_size;
            f->next_in_hash = cache->file_hash[b];
            cache->file_hash[b] = f;
        }
    }
    unit->lines_loaded = 1;
}
