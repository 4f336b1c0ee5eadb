/*
 * Answers queries for call-frame information and symbols through replaceable source functions,
 * answers PLT queries from one stored address range, and writes code areas as JSON. With no source
 * set, frame information comes from the DWARF reader, while a symbol lookup fails with
 * ERR_SYM_NOT_FOUND. The sources and the range are file-wide state shared by all contexts, so a
 * setter changes the answers for each of them.
 */
#include "services/stacktrace_noinfo.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "framework/errors.h"
#include "framework/json.h"
#include "framework/streams.h"
#include "services/dwarf/dwarf_frame.h"

namespace {

StackTracingInfoSource tracing_source = nullptr;
SymbolAddressSource address_source = nullptr;
uint64_t plt_start = 0;
uint64_t plt_size = 0;


bool same_text(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

void write_member(OutputStream* out, const char* name, bool* first) {
    if (!*first) write_stream(out, ',');
    *first = false;
    json_write_string(out, name);
    write_stream(out, ':');
}

} // namespace

int get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    *info = nullptr;
    if (tracing_source != nullptr) return tracing_source(ctx, addr, info);
    return get_dwarf_stack_tracing_info(ctx, addr, info);
}

void noinfo_set_stack_tracing_source(StackTracingInfoSource source) { tracing_source = source; }

uint64_t is_plt_section(Context*, uint64_t addr) {
    // Subtracting after the lower bound check avoids the overflow that start + size could have
    // near the top of the address space. With start 0x1000 and size 0x20, 0x101f is inside and
    // 0x1020 is not.
    if (plt_size != 0 && addr >= plt_start && addr - plt_start < plt_size) return plt_start;
    return 0;
}

void noinfo_set_plt_section(uint64_t start, uint64_t size) {
    plt_start = start;
    plt_size = size;
}

int find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym) {
    *sym = nullptr;
    if (address_source != nullptr) return address_source(ctx, frame, addr, sym);
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

void noinfo_set_symbol_address_source(SymbolAddressSource source) { address_source = source; }

void write_code_area(OutputStream* out, const CodeArea* area, const CodeArea* prev) {
    bool first = true;
    write_stream(out, '{');
    // A null name is left out too, even when the previous area had one.
    if (area->directory != nullptr && (prev == nullptr || !same_text(area->directory, prev->directory))) {
        write_member(out, "Dir", &first);
        json_write_string(out, area->directory);
    }
    if (area->file != nullptr && (prev == nullptr || !same_text(area->file, prev->file))) {
        write_member(out, "File", &first);
        json_write_string(out, area->file);
    }
    write_member(out, "SLine", &first);
    json_write_long(out, area->start_line);
    // Columns and end positions are written only when positive, whereas the start line and both
    // addresses appear in every object.
    if (area->start_column > 0) {
        write_member(out, "SCol", &first);
        json_write_long(out, area->start_column);
    }
    if (area->end_line > 0) {
        write_member(out, "ELine", &first);
        json_write_long(out, area->end_line);
    }
    if (area->end_column > 0) {
        write_member(out, "ECol", &first);
        json_write_long(out, area->end_column);
    }
    write_member(out, "SAddr", &first);
    json_write_uint64(out, area->start_address);
    write_member(out, "EAddr", &first);
    json_write_uint64(out, area->end_address);
    write_stream(out, '}');
}

