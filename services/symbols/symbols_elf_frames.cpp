// The ELF/DWARF symbol reader's answers about code positions: the local
// symbols of a frame, the unwinding information of an address narrowed to
// the range no scope boundary crosses with the inlined calls that enclose
// it, the symbol file and instruction set at an address, the ".plt" test and
// which addresses the reader serves. Dispatch thread only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/elf/elf_map.h"
#include "services/stacktrace.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

// ---- enumeration ----

struct EnumerationRecord {
    SymbolCallBack callback;
    void* args;
    // Rewritten by report() before each callback. The record itself travels through
    // elf_save_symbols_state as its single argument.
    Symbol* sym;
};

// Adapts the three-part callback to the single-pointer signature that elf_save_symbols_state
// accepts, by unpacking the record.
void local_vars_call_back(void* arg) {
    auto* rec = static_cast<EnumerationRecord*>(arg);
    rec->callback(rec->args, rec->sym);
}

// Makes a symbol from the entry's definition, not from the entry met in the walk, and passes it to
// the client.
void report(DwarfObject* obj, EnumerationRecord* rec) {
    ElfReaderSymbol* sym = nullptr;
    object2symbol(nullptr, find_definition(obj), &sym);
    rec->sym = reinterpret_cast<Symbol*>(sym);
    // The client may look up other symbols from its callback, so the call runs with the search
    // state kept. A failure there is raised again and ends the whole enumeration.
    if (elf_save_symbols_state(local_vars_call_back, rec) < 0)
        exception(errno);
}

// Walks the scope tree and reports the variables of each scope whose code holds the address. Depth
// 0 is the compilation unit, whose own variables are left out. For a function with blocks
// 0x10-0x20 and 0x20-0x30 and address 0x18, the function's and the first block's entries are
// reported.
void enumerate_local_vars(DwarfObject* obj, int depth, const ScopeAddress* scope, EnumerationRecord* rec) {
    const bool here = depth > 0 && dwarf_check_in_range(obj, scope->section, scope->lt_addr);
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        const uint16_t tag = c->tag;
        if (elf_is_scope_tag(tag)) {
            // Inlined calls are not entered, so their variables don't appear among the caller's.
            // They are listed when the walk starts at the inlined call itself, as it does for a
            // frame whose func_id names one.
            if (tag != 0x1d)
                enumerate_local_vars(c, depth + 1, scope, rec);
        } else if (here && (tag == 0x05 || tag == 0x0c || tag == 0x18 || tag == 0x34)) {
            report(c, rec);
        }
    }
}

// ---- stack tracing ----

StackTracingInfo buf;
// Capacity of buf.subs in entries. It must go back to 0 whenever buf is cleared, or record_inlined
// would write through a null array.
int buf_sub_max = 0;

// Run-time addresses; the end is exclusive.
struct CodeRange {
    uint64_t start;
    uint64_t end;
};

// Appends one inlined call to buf.subs: its symbol ID, its code range and the source position of
// the call. search_scopes records a scope before entering it, so an enclosing call precedes the
// calls nested in it.
void record_inlined(DwarfObject* obj, CompUnit* unit, uint64_t start, uint64_t end) {
    auto* info = static_cast<InlinedFunctionInfo*>(tmp_alloc_zero(sizeof(InlinedFunctionInfo)));
    ElfReaderSymbol* sym = nullptr;
    object2symbol(nullptr, obj, &sym);
    const char* id = symbols_mux_symbol2id(reinterpret_cast<Symbol*>(sym));
    // Without an ID the record is still added, with func_id left null by the zeroed allocation.
    if (id != nullptr)
        info->func_id = tmp_strdup(id);
    CodeArea& area = info->area;
    area.start_address = start;
    area.end_address = end;
    uint64_t file_no = 0;
    if (get_num_prop(obj, 0x58, &file_no)) {
        // The unit's file table must be loaded before file_cnt and files are read below.
        load_line_numbers(unit);
        area.directory = const_cast<char*>(unit->comp_dir);
        if (file_no < unit->file_cnt) {
            const LineFile& f = unit->files[file_no];
            area.file_mtime = f.mtime;
            area.file_size = f.size;
            const char* name = f.name;
            // Three cases. A name that is absolute or has no directory is used as it is; an
            // absolute directory replaces the compilation directory; a relative one is joined to
            // the name, so "src" and "a.c" give "src/a.c" under the compilation directory.
            if (name == nullptr || name[0] == '/' || f.dir == nullptr || f.dir[0] == 0) {
                area.file = const_cast<char*>(name);
            } else if (f.dir[0] == '/') {
                area.directory = const_cast<char*>(f.dir);
                area.file = const_cast<char*>(name);
            } else {
                char path[4096];
                std::snprintf(path, sizeof(path), "%s/%s", f.dir, name);
                area.file = tmp_strdup(path);
            }
        } else {
            // A file number beyond the table falls back to the unit's own name.
            area.file = const_cast<char*>(unit->object->name);
        }
    }
    uint64_t line = 0;
    if (get_num_prop(obj, 0x59, &line)) {
        area.start_line = static_cast<int>(line);
        area.end_line = static_cast<int>(line + 1);
    }
    // Grows by 16 entries at a time; the first call starts from a null array and capacity 0.
    if (buf.sub_cnt >= buf_sub_max) {
        buf_sub_max += 16;
        buf.subs = static_cast<InlinedFunctionInfo**>(
            tmp_realloc(buf.subs, sizeof(InlinedFunctionInfo*) * static_cast<size_t>(buf_sub_max)));
    }
    buf.subs[buf.sub_cnt++] = info;
}

// The run-time ranges of a scope's code: its range list, or its low and
// high pc, in the scope address's section.
std::vector<CodeRange> scope_ranges(DwarfObject* obj, const ScopeAddress* scope) {
    std::vector<CodeRange> out;
    // Distance from link-time to run-time addresses, taken from the one address known in both
    // forms: 0x401234 at run time and 0x1234 at link time give 0x400000. Unsigned wrap-around
    // keeps it right when the difference is negative.
    const uint64_t delta = scope->rt_addr - scope->lt_addr;
    if ((obj->flags & OBJ_RANGES) != 0) {
        DwarfCache* cache = get_dwarf_cache(scope->unit->file);
        ElfSection* ranges = cache != nullptr ? cache->ranges_section : nullptr;
        uint64_t offset = 0;
        if (ranges == nullptr || !get_num_prop(obj, 0x55, &offset))
            return out;
        // List entries are offsets from this base, which starts as the unit's low pc and changes
        // when the list holds a base entry.
        uint64_t base = scope->unit->object->low_pc;
        // Largest address of the unit's address size, the mark of a base entry: 0xffffffff for 4
        // bytes. Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
        const uint64_t all_bits = scope->unit->desc.address_size >= 8
                                      ? ~uint64_t(0)
                                      : (uint64_t(1) << (8 * scope->unit->desc.address_size)) - 1;
        dio_EnterSection(&scope->unit->desc, ranges, offset);
        // The trap lets dio_ExitSection run even when a read raises; the error is raised again
        // after it.
        const int err = trap_run([&] {
            // A list that never ends stops at the end of the section (the reader raises there).
            for (;;) {
                ElfSection* s1 = nullptr;
                ElfSection* s2 = nullptr;
                const uint64_t start = dio_ReadAddress(&s1);
                const uint64_t end = dio_ReadAddress(&s2);
                // A pair of zeros ends the list.
                if (start == 0 && end == 0)
                    break;
                // A base entry describes no code; its second value becomes the base of the entries
                // after it.
                if (start == all_bits) {
                    base = end;
                    continue;
                }
                if (s1 == nullptr)
                    s1 = scope->unit->text_section;
                if (s2 == nullptr)
                    s2 = scope->unit->text_section;
                // Delta holds only for the scope's own section, so ranges in other sections are
                // dropped, as are empty ones.
                if (s1 != scope->section || s2 != scope->section || start >= end)
                    continue;
                // With base 0x1000 and delta 0x400000, the entry 0x20-0x40 becomes
                // 0x401020-0x401040.
                out.push_back({start + base + delta, end + base + delta});
            }
        });
        dio_ExitSection();
        if (err != 0)
            exception(err);
        return out;
    }
    if ((obj->flags & OBJ_LOW_PC) != 0 && obj->high_pc > obj->low_pc && obj->code_section == scope->section)
        out.push_back({obj->low_pc + delta, obj->high_pc + delta});
    return out;
}

// Narrows buf to the widest range around the address that no scope boundary crosses, and records
// the inlined calls on the way. From 0x100-0x200 with address 0x150, a scope 0x120-0x180 cuts it
// to that scope; inside it, a child 0x130-0x140 moves the start to 0x140 and a child 0x160-0x170
// moves the end to 0x160.
void search_scopes(DwarfObject* obj, const ScopeAddress* scope, uint64_t addr) {
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        if (!elf_is_scope_tag(c->tag))
            continue;
        for (const CodeRange& r : scope_ranges(c, scope)) {
            // Recomputed for each range, because earlier ranges and nested scopes change buf.
            const uint64_t end = buf.addr + buf.size;
            if (addr >= r.start && addr < r.end) {
                const uint64_t s = r.start > buf.addr ? r.start : buf.addr;
                const uint64_t e = r.end < end ? r.end : end;
                buf.addr = s;
                buf.size = e - s;
                // The inlined call is recorded with its full range, not with the part clipped to
                // buf.
                if (c->tag == 0x1d)
                    record_inlined(c, scope->unit, r.start, r.end);
                // Only scopes that hold the address are entered; any other scope counts just by
                // its nearer edge.
                search_scopes(c, scope, addr);
            } else if (r.end <= addr) {
                if (r.end > buf.addr) {
                    // The size shrinks before the start moves, since the difference needs the old
                    // start. The end of the range stays where it was.
                    buf.size -= r.end - buf.addr;
                    buf.addr = r.end;
                }
            } else if (r.start < end) {
                // Reached only by ranges that start above the address, so the size stays above
                // zero.
                buf.size = r.start - buf.addr;
            }
        }
    }
}

// Null for a machine not in the table. Machine 40 is absent because elf_reader_get_context_isa
// handles it through mapping symbols.
const char* isa_name(uint16_t machine) {
    switch (machine) {
    case 1:
        return "M32";
    case 2:
        return "SPARC";
    case 3:
        return "386";
    case 4:
        return "68K";
    case 5:
        return "88K";
    case 7:
        return "860";
    case 8:
        return "MIPS";
    case 20:
        return "PPC";
    case 21:
        return "PPC64";
    case 36:
        return "V800";
    case 42:
        return "SH";
    case 43:
        return "SPARCV9";
    case 44:
        return "TRICORE";
    case 50:
        return "IA_64";
    case 51:
        return "MIPS_X";
    case 52:
        return "COLDFIRE";
    case 62:
        return "X86_64";
    case 87:
        return "V850";
    case 183:
        return "A64";
    case 189:
        return "MicroBlaze";
    default:
        return nullptr;
    }
}

// The dynamic loader's file by its base name: "ld-<anything>.so" as the
// loaders of old named themselves, or "ld-<anything>.so.<digits>" as
// today's (ld-linux-x86-64.so.2).
bool is_dynamic_loader(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != 0; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    const size_t len = std::strlen(base);
    // The shortest accepted name has seven characters, such as "ld-x.so"; "ld-.so" is refused.
    if (len <= 6 || std::strncmp(base, "ld-", 3) != 0)
        return false;
    if (std::strcmp(base + len - 3, ".so") == 0)
        return true;
    size_t i = len;
    while (i > 0 && base[i - 1] >= '0' && base[i - 1] <= '9') i--;
    // Here i is where the trailing digits start. For "ld-linux-x86-64.so.2" the length is 20 and i
    // is 19, so the four characters from 15 are ".so.". Requiring i < len demands a digit, and i
    // >= 4 keeps the comparison inside the name.
    return i < len && i >= 4 && std::strncmp(base + i - 4, ".so.", 4) == 0;
}

} // namespace

int elf_reader_enumerate_symbols(Context* ctx, int frame, SymbolCallBack callback, void* args) {
    const int err = trap_run([&] {
        StackFrame* info = nullptr;
        if (frame != STACK_NO_FRAME) {
            if (get_frame_info(ctx, frame, &info) < 0)
                exception(errno);
            if (get_sym_context(ctx, frame, 0) < 0)
                exception(errno);
        } else if (get_sym_context(ctx, frame, 0) < 0) {
            exception(errno);
        }
        // No frame and no address means there is nothing to list; that is success without a
        // callback, as is an address without a scope below.
        if (sym_frame == STACK_NO_FRAME && sym_ip == 0)
            return;
        ScopeAddress scope{};
        if (!elf_scope_address(sym_ctx, sym_ip, &scope))
            return;
        EnumerationRecord rec{callback, args, nullptr};
        // A frame that names its function, possibly an inlined one, lists only that function,
        // starting at depth 1 so that its own variables count. Otherwise the whole unit is
        // searched from depth 0.
        if (info != nullptr && info->func_id != nullptr) {
            Symbol* fn = nullptr;
            if (symbols_mux_id2symbol(info->func_id, &fn) < 0)
                exception(errno);
            // The cast below is valid only for symbols made by this reader.
            if (fn->reader != &elf_reader_symbol_reader)
                str_exception(ERR_OTHER, "Invalid stack framme info");
            DwarfObject* obj = reinterpret_cast<ElfReaderSymbol*>(fn)->object;
            if (obj == nullptr)
                str_exception(ERR_OTHER, "Invalid stack framme info");
            enumerate_local_vars(obj, 1, &scope, &rec);
        } else {
            enumerate_local_vars(scope.unit->object, 0, &scope, &rec);
        }
    });
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Answers with a pointer to the shared buf, so a result holds only until the next call. No file or
// no unwinding commands at the address gives success with a null result.
int elf_reader_get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    *info = nullptr;
    StackTracingInfo* res = nullptr;
    const int err = trap_run([&] {
        ElfFile* file = nullptr;
        ElfSection* sec = nullptr;
        const uint64_t lt = elf_map_to_link_time_address(ctx, addr, 0, &file, &sec);
        if (file == nullptr)
            return;
        get_dwarf_stack_frame_info(ctx, file, sec, lt);
        if (!dwarf_stack_trace_fp_has_commands())
            return;
        sym_ctx = ctx;
        sym_frame = STACK_NO_FRAME;
        sym_ip = addr;
        buf = StackTracingInfo{};
        // Moves the link-time start to run time: address 0x401010, link-time 0x1010 and a start of
        // 0x1000 give 0x401000.
        buf.addr = addr + dwarf_stack_trace_addr - lt;
        buf.size = dwarf_stack_trace_size;
        buf.fp = dwarf_stack_trace_fp;
        buf.regs = dwarf_stack_trace_regs;
        buf.reg_cnt = dwarf_stack_trace_regs_cnt;
        buf_sub_max = 0;
        ScopeAddress scope{};
        if (elf_scope_address(ctx, addr, &scope)) {
            // A range of unknown size runs to the end of the address space.
            if (buf.size == 0)
                buf.size = ~uint64_t(0) - buf.addr;
            search_scopes(scope.unit->object, &scope, addr);
            // If no scope boundary cut the end, the size is still unknown and goes back to 0.
            if (dwarf_stack_trace_size == 0 && buf.addr + buf.size == ~uint64_t(0))
                buf.size = 0;
        }
        res = &buf;
    });
    if (err != 0) {
        errno = err;
        return -1;
    }
    *info = res;
    return 0;
}

int elf_reader_get_symbol_file_info(Context* ctx, uint64_t addr, SymbolFileInfo** info) {
    *info = nullptr;
    // Cleared so that a null from elf_list_first can be told apart: errno still 0 means no file
    // there, anything else is an error.
    errno = 0;
    if (ctx == nullptr)
        return 0;
    ElfFile* file = elf_list_first(ctx, addr, addr);
    if (file == nullptr) {
        // Kept over elf_list_done, which must run on this path too and could change errno.
        const int e = errno;
        elf_list_done(ctx);
        errno = e;
        return e != 0 ? -1 : 0;
    }
    auto* res = static_cast<SymbolFileInfo*>(tmp_alloc_zero(sizeof(SymbolFileInfo)));
    MemoryRegion* region = elf_list_region(ctx);
    if (region != nullptr) {
        res->addr = region->addr;
        res->size = region->size;
    }
    ElfFile* dwarf = get_dwarf_file(file);
    res->file_name = dwarf != nullptr ? dwarf->name : file->name;
    // Tested on the mapped file's name, as the name reported above may be that of a separate debug
    // file.
    res->dyn_loader = file->name != nullptr && is_dynamic_loader(file->name);
    elf_list_done(ctx);
    *info = res;
    errno = 0;
    return 0;
}

namespace {

// The instruction set an ARM mapping symbol names, or null for any other name.
const char* arm_mapping_isa(const char* name) {
    if (name == nullptr || name[0] != '$')
        return nullptr;
    if (std::strcmp(name, "$a") == 0)
        return "ARM";
    if (std::strcmp(name, "$t") == 0)
        return "Thumb";
    if (std::strcmp(name, "$t.x") == 0)
        return "ThumbEE";
    if (std::strcmp(name, "$d") == 0 || std::strcmp(name, "$d.realdata") == 0)
        return "Data";
    return nullptr;
}

// ARM code says by mapping symbols which instruction set follows them, up to
// the next symbol whose name starts with "$" (or the section's end): true
// with the set and that range at run time, false when no mapping symbol
// precedes the address.
bool arm_mapping_range(ElfFile* file, ElfSection* sec, uint64_t addr, uint64_t lt, const char** isa,
                       uint64_t* range_addr, uint64_t* range_size) {
    ElfSymbolInfo info;
    elf_find_symbol_by_address(sec, lt, &info);
    const char* name = nullptr;
    // Steps back over ordinary symbols to the nearest mapping symbol; a null sym_section means
    // that none is left.
    while (info.sym_section != nullptr && (name = arm_mapping_isa(info.name)) == nullptr)
        elf_prev_symbol_by_address(&info);
    if (info.sym_section == nullptr)
        return false;
    // In a file of type 1, symbol values count from the section's start, so its address is added
    // to compare them with sec->size and link-time addresses.
    const uint64_t rel = file->type == 1 ? sec->address : 0;
    const uint64_t start = info.value + rel;
    // Used when no later "$" symbol closes the range. With "$t" at 0x8000, the next "$" symbol at
    // 0x8040 and a run-time shift of 0x10000, the result is Thumb, 0x18000, size 0x40.
    uint64_t end = sec->address + sec->size;
    for (elf_next_symbol_by_address(&info); info.sym_section != nullptr; elf_next_symbol_by_address(&info)) {
        if (info.name != nullptr && info.name[0] == '$') {
            end = info.value + rel;
            break;
        }
    }
    *isa = name;
    *range_addr = start + (addr - lt);
    *range_size = end - start;
    return true;
}

} // namespace

// The outputs start as no instruction set and a one-byte range at the address. Errors raised
// inside the trap are not reported: the call returns 0 with whatever was set by then.
int elf_reader_get_context_isa(Context* ctx, uint64_t addr, const char** isa, uint64_t* range_addr,
                               uint64_t* range_size) {
    static ElfRegionVector map;
    *isa = nullptr;
    *range_addr = addr;
    *range_size = 1;
    if (ctx == nullptr)
        return 0;
    trap_run([&] {
        ElfFile* file = nullptr;
        ElfSection* sec = nullptr;
        const uint64_t lt = elf_map_to_link_time_address(ctx, addr, 1, &file, &sec);
        if (file == nullptr)
            return;
        if (file->machine == 40 && sec != nullptr &&
            arm_mapping_range(file, sec, addr, lt, isa, range_addr, range_size))
            return;
        // An ARM file without mapping symbols there names no instruction set.
        *isa = file->machine == 40 ? nullptr : isa_name(file->machine);
        // The answer is limited to the 64 KB block around the address, then cut at each region
        // boundary inside it. For 0x12345 and a region 0x11000-0x13000, the block 0x10000-0x20000
        // shrinks to 0x11000 with size 0x2000.
        uint64_t f = addr & ~uint64_t(0xffff);
        uint64_t g = 0x10000;
        if (elf_get_map(ctx, f, addr | 0xffff, &map) < 0)
            return;
        for (unsigned i = 0; i < map.region_cnt; i++) {
            const uint64_t bounds[2] = {map.regions[i].addr, map.regions[i].addr + map.regions[i].size};
            for (uint64_t b : bounds) {
                if (b > addr && b < f + g)
                    g = b - f;
                else if (b > f && b <= addr) {
                    // The size is reduced before f moves, so the end of the range is unchanged.
                    g -= b - f;
                    f = b;
                }
            }
        }
        *range_addr = f;
        *range_size = g;
    });
    return 0;
}

// Returns the run-time start of the ".plt" section holding the address, or 0 if there is none or
// the lookup raises. With the section at 0x1020, link-time address 0x1040 and run-time address
// 0x401040, the result is 0x401020.
uint64_t elf_reader_is_plt_section(Context* ctx, uint64_t addr) {
    uint64_t res = 0;
    if (ctx == nullptr)
        return 0;
    trap_run([&] {
        ElfFile* file = nullptr;
        ElfSection* sec = nullptr;
        const uint64_t lt = elf_map_to_link_time_address(ctx, addr, 0, &file, &sec);
        if (file == nullptr || sec == nullptr || lt == 0)
            return;
        if (sec->name != nullptr && std::strcmp(sec->name, ".plt") == 0)
            res = addr + sec->address - lt;
    });
    return res;
}

// Serves the address when a region mapped there has an ELF file this reader opens.
int elf_reader_is_valid(Context* ctx, uint64_t addr) {
    static ElfRegionVector map;
    if (ctx == nullptr)
        return 0;
    int valid = 0;
    // A raised error or a failed map lookup counts as not served; the caller sees 0, not an error.
    trap_run([&] {
        if (elf_get_map(ctx, addr, addr, &map) < 0)
            return;
        for (unsigned i = 0; i < map.region_cnt; i++) {
            if (elf_open_memory_region_file(&map.regions[i], nullptr) != nullptr) {
                valid = 1;
                return;
            }
        }
    });
    return valid;
}
