// A symbol reader and a line-number reader for in-process tests, registered
// with the multiplexers in the readers' place. What they answer comes from
// hooks a test sets: names (else the global functions and data objects of
// the ELF symbol tables), addresses, call-frame information (the files'
// own by default), a range that stands for a ".plt" section, and a line
// table. Symbols live in temporary memory like every reader's.
#pragma once

#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/loc_machine.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_mux.h"

namespace vyr_test {

// A symbol of the test reader.
struct TestSymbol {
    Symbol head;
    Context* ctx;     // the context it was found in, or null
    const char* name; // or null
    int sym_class;
    uint64_t size; // bytes of the object or type
    LocationInfo location;
    Symbol** children; // members of a structure type, in declaration order
    int children_cnt;
};

struct TestReaderHooks {
    // Asked before the ELF symbol tables; ERR_SYM_NOT_FOUND lets the tables answer.
    int (*by_name)(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym) = nullptr;
    int (*by_addr)(Context* ctx, int frame, uint64_t addr, Symbol** sym) = nullptr;
    // Null: the call-frame information of the files mapped at the address.
    int (*stack_tracing)(Context* ctx, uint64_t addr, StackTracingInfo** info) = nullptr;
    uint64_t plt_start = 0;
    uint64_t plt_size = 0;
    int (*lines)(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) = nullptr;
};

inline TestReaderHooks& test_reader_hooks() {
    static TestReaderHooks hooks;
    return hooks;
}

namespace test_reader_detail {

inline int not_found() {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}
inline int unsupported() {
    errno = ERR_UNSUPPORTED;
    return -1;
}
inline TestSymbol* of(Symbol* sym) { return reinterpret_cast<TestSymbol*>(sym); }

inline TestSymbol* new_symbol(Context* ctx, const char* name, int sym_class, uint64_t size);
inline Symbol* make_object(Context* ctx, const char* name, int sym_class, uint64_t address, uint64_t size);

// The name as the tables hold it: exact, or followed by a default version.
inline bool same_name(const char* table_name, const char* name) {
    size_t n = std::strlen(name);
    if (std::strncmp(table_name, name, n) != 0)
        return false;
    return table_name[n] == 0 || std::strncmp(table_name + n, "@@", 2) == 0;
}

// A global function or data object named `name` defined in the file; raises
// when a table is malformed.
inline Symbol* find_in_file(Context* ctx, ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* tab = file->sections + i;
        if ((tab->type != SHT_SYMTAB && tab->type != SHT_DYNSYM) || tab->size == 0)
            continue;
        if (tab->link == 0 || tab->link >= file->section_count)
            continue;
        if (elf_load(tab) < 0 || elf_load(file->sections + tab->link) < 0)
            exception(errno);
        for (uint32_t k = 1; k < tab->symbol_count; k++) {
            ElfSymbolInfo info;
            unpack_elf_symbol_info(tab, k, &info);
            if (info.name == nullptr || (info.bind != STB_GLOBAL && info.bind != STB_WEAK))
                continue;
            if ((info.type != STT_OBJECT && info.type != STT_FUNC) || info.section == nullptr)
                continue;
            if (!same_name(info.name, name))
                continue;
            uint64_t address = elf_map_to_run_time_address(ctx, file, info.section, info.value);
            if (errno != 0)
                continue;
            return make_object(ctx, name, info.type == STT_FUNC ? SYM_CLASS_FUNCTION : SYM_CLASS_REFERENCE, address,
                               info.size);
        }
    }
    return nullptr;
}

// The file mapped at `scope` first, then every file of the process.
inline Symbol* find_in_tables(Context* ctx, uint64_t scope, const char* name) {
    ElfFile* first = nullptr;
    if (scope != 0) {
        ElfSection* sec = nullptr;
        elf_map_to_link_time_address(ctx, scope, 0, &first, &sec);
        if (first != nullptr)
            if (Symbol* sym = find_in_file(ctx, first, name))
                return sym;
    }
    struct Listing {
        Context* ctx;
        ~Listing() { elf_list_done(ctx); }
    } listing{ctx};
    for (ElfFile* file = elf_list_first(ctx, 0, ~uint64_t(0)); file != nullptr; file = elf_list_next(ctx)) {
        if (file == first)
            continue;
        if (Symbol* sym = find_in_file(ctx, file, name))
            return sym;
    }
    return nullptr;
}

inline int by_name(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym) {
    if (name == nullptr)
        return not_found();
    if (test_reader_hooks().by_name != nullptr) {
        if (test_reader_hooks().by_name(ctx, frame, ip, name, sym) == 0)
            return 0;
        if (errno != ERR_SYM_NOT_FOUND)
            return -1;
    }
    Symbol* found = nullptr;
    if (trap_run([&] { found = find_in_tables(ctx, ip, name); }) != 0)
        return -1;
    if (found == nullptr)
        return not_found();
    *sym = found;
    return 0;
}
inline int in_scope(Context*, int, uint64_t, Symbol*, const char*, Symbol**) { return not_found(); }
inline int by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym) {
    if (test_reader_hooks().by_addr == nullptr)
        return not_found();
    return test_reader_hooks().by_addr(ctx, frame, addr, sym);
}
inline int next(Symbol**) { return not_found(); }
inline int enumerate(Context*, int, SymbolCallBack, void*) { return 0; }
inline const char* to_id(const Symbol*) { return nullptr; }
inline int from_id(const char*, Symbol**) {
    errno = ERR_INV_CONTEXT;
    return -1;
}
inline int sym_class(Symbol* s, int* c) {
    *c = of(s)->sym_class;
    return 0;
}
inline int name(Symbol* s, const char** n) {
    *n = of(s)->name;
    return 0;
}
inline int size(Symbol* s, uint64_t* n) {
    *n = of(s)->size;
    return 0;
}
inline int children(Symbol* s, Symbol*** c, int* n) {
    *c = of(s)->children;
    *n = of(s)->children_cnt;
    return 0;
}
inline int frame(Symbol* s, Context** ctx, int* f) {
    *ctx = of(s)->ctx;
    *f = STACK_NO_FRAME;
    return 0;
}
inline int location(Symbol* s, LocationInfo** info) {
    if (of(s)->location.value_cmds_cnt == 0) {
        set_errno(ERR_OTHER, "Symbol has no location");
        return -1;
    }
    *info = &of(s)->location;
    return 0;
}
inline uint64_t plt(Context*, uint64_t addr) {
    const TestReaderHooks& h = test_reader_hooks();
    if (h.plt_size != 0 && addr >= h.plt_start && addr - h.plt_start < h.plt_size)
        return h.plt_start;
    return 0;
}
inline int tracing(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    *info = nullptr;
    if (test_reader_hooks().stack_tracing != nullptr)
        return test_reader_hooks().stack_tracing(ctx, addr, info);
    return get_dwarf_stack_tracing_info(ctx, addr, info);
}
inline int file_info(Context*, uint64_t, SymbolFileInfo** info) {
    *info = nullptr;
    errno = 0;
    return 0;
}
inline int valid(Context*, uint64_t) { return 1; }

inline int line_to_address(Context*, const char*, int, int, CodeAreaCallBack, void*) { return 0; }
inline int address_to_line(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) {
    if (test_reader_hooks().lines == nullptr)
        return 0;
    return test_reader_hooks().lines(ctx, start, end, callback, args);
}

inline SymbolReader symbol_reader = {
    by_name, in_scope, by_addr,  next,    enumerate, to_id,     from_id, sym_class, nullptr, nullptr, nullptr,
    name,    size,     nullptr,  nullptr, nullptr,   nullptr,   nullptr, children,  nullptr, nullptr, frame,
    nullptr, plt,      location, nullptr, tracing,   file_info, nullptr, valid,     0,
};
inline LineNumbersReader line_reader = {line_to_address, address_to_line, 0};

inline TestSymbol* new_symbol(Context* ctx, const char* name, int sym_class, uint64_t size) {
    auto* sym = static_cast<TestSymbol*>(tmp_alloc_zero(sizeof(TestSymbol)));
    sym->head.reader = &symbol_reader;
    sym->head.magic = kSymbolMagic;
    sym->ctx = ctx;
    sym->name = name != nullptr ? tmp_strdup(name) : nullptr;
    sym->sym_class = sym_class;
    sym->size = size;
    return sym;
}

inline Symbol* make_object(Context* ctx, const char* name, int sym_class, uint64_t address, uint64_t size) {
    TestSymbol* sym = new_symbol(ctx, name, sym_class, size);
    auto* cmd = static_cast<StackTracingCommand*>(tmp_alloc_zero(sizeof(StackTracingCommand)));
    cmd->cmd = SFT_CMD_NUMBER;
    cmd->num = static_cast<int64_t>(address);
    sym->location.value_cmds = cmd;
    sym->location.value_cmds_cnt = 1;
    return &sym->head;
}

} // namespace test_reader_detail

// Registers both readers once per process; the hooks start empty.
inline void register_test_reader() {
    static bool done = [] {
        add_symbols_reader(&test_reader_detail::symbol_reader);
        add_line_numbers_reader(&test_reader_detail::line_reader);
        return true;
    }();
    (void)done;
    test_reader_hooks() = TestReaderHooks{};
}

// A function or variable at a run-time address: its location is the address.
inline Symbol* test_make_object(Context* ctx, const char* name, int sym_class, uint64_t address, uint64_t size) {
    return test_reader_detail::make_object(ctx, name, sym_class, address, size);
}

// A structure type, and a member `offset` bytes into it.
inline Symbol* test_make_struct_type(const char* name, uint64_t size) {
    return &test_reader_detail::new_symbol(nullptr, name, SYM_CLASS_TYPE, size)->head;
}

inline Symbol* test_add_member(Symbol* type, const char* name, uint64_t offset, uint64_t size) {
    TestSymbol* t = test_reader_detail::of(type);
    TestSymbol* member = test_reader_detail::new_symbol(nullptr, name, SYM_CLASS_REFERENCE, size);
    auto* cmds = static_cast<StackTracingCommand*>(tmp_alloc_zero(sizeof(StackTracingCommand) * 3));
    cmds[0].cmd = SFT_CMD_ARG;
    cmds[1].cmd = SFT_CMD_NUMBER;
    cmds[1].num = static_cast<int64_t>(offset);
    cmds[2].cmd = SFT_CMD_ADD;
    member->location.args_cnt = 1;
    member->location.value_cmds = cmds;
    member->location.value_cmds_cnt = 3;
    auto** list = static_cast<Symbol**>(tmp_alloc(sizeof(Symbol*) * (t->children_cnt + 1)));
    if (t->children_cnt > 0)
        std::memcpy(list, t->children, sizeof(Symbol*) * t->children_cnt);
    list[t->children_cnt++] = &member->head;
    t->children = list;
    return &member->head;
}

} // namespace vyr_test
