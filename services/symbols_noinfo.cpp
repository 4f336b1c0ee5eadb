/*
 * Finds global functions and data objects by name in the ELF symbol tables of a process's mapped
 * files and hands them out as Symbol records in temporary memory. A lookup asks the installed
 * source first, if there is one; only its not-found answer leads on to the tables, where the file
 * mapped at the scope address goes before the others. Errors raised while tables are read are
 * caught in find_symbol_by_name and become a -1 result. Sources build a structure type first and
 * then add members to it. The source pointer is the only state kept between calls.
 */
#include "services/symbols_noinfo.h"

#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/loc_machine.h"

namespace {

SymbolNameSource name_source = nullptr;

// Ends a file listing however the search leaves it.
class ListingGuard {
  public:
    explicit ListingGuard(Context* ctx) : ctx_(ctx) {}
    ListingGuard(const ListingGuard&) = delete;
    ListingGuard& operator=(const ListingGuard&) = delete;
    ~ListingGuard() { elf_list_done(ctx_); }

  private:
    Context* ctx_;
};

// The name as the tables hold it: exact, or followed by a default version.
bool same_name(const char* table_name, const char* name) {
    size_t n = std::strlen(name);
    if (std::strncmp(table_name, name, n) != 0)
        return false;
    return table_name[n] == 0 || std::strncmp(table_name + n, "@@", 2) == 0;
}

// The record is zeroed, so a new symbol has no address, no children and no location commands until
// the caller fills them in. The name is duplicated and need not outlive the call.
Symbol* new_symbol(const char* name) {
    auto* sym = static_cast<Symbol*>(tmp_alloc_zero(sizeof(Symbol)));
    sym->name = name != nullptr ? tmp_strdup(name) : nullptr;
    return sym;
}

// The symbol a value lives at: one command pushing its address.
void set_address_location(Symbol* sym) {
    auto* cmd = static_cast<StackTracingCommand*>(tmp_alloc_zero(sizeof(StackTracingCommand)));
    cmd->cmd = SFT_CMD_NUMBER;
    cmd->num = static_cast<int64_t>(sym->address);
    sym->location.value_cmds = cmd;
    sym->location.value_cmds_cnt = 1;
}

// A global function or data object named `name` defined in the file; raises
// when a table is malformed.
Symbol* find_in_file(Context* ctx, ElfFile* file, const char* name) {
    // Index 0 is the reserved null section in ELF, and entry 0 of a symbol table is the reserved
    // undefined symbol, so both loops start at 1. The first match in section order wins.
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* tab = file->sections + i;
        if ((tab->type != SHT_SYMTAB && tab->type != SHT_DYNSYM) || tab->size == 0)
            continue;
        // The link field of a symbol table is the section index of its string table. It is checked
        // before it is used as an array index.
        if (tab->link == 0 || tab->link >= file->section_count)
            continue;
        // Names lie in the linked string table, so both sections are loaded before entries are
        // unpacked.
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
            Symbol* sym = new_symbol(name);
            sym->sym_class = info.type == STT_FUNC ? SYM_CLASS_FUNCTION : SYM_CLASS_VALUE;
            sym->size = info.size;
            sym->has_address = 1;
            sym->address = address;
            set_address_location(sym);
            return sym;
        }
    }
    return nullptr;
}

// A definition in the scope's file wins over one of the same name elsewhere. With scope 0, or when
// no file is mapped there, `first` stays null and the listing alone decides.
Symbol* find_in_tables(Context* ctx, uint64_t scope, const char* name) {
    ElfFile* first = nullptr;
    if (scope != 0) {
        ElfSection* sec = nullptr;
        elf_map_to_link_time_address(ctx, scope, 0, &first, &sec);
        if (first != nullptr)
            if (Symbol* sym = find_in_file(ctx, first, name))
                return sym;
    }
    ListingGuard guard(ctx);
    for (ElfFile* file = elf_list_first(ctx, 0, ~uint64_t(0)); file != nullptr; file = elf_list_next(ctx)) {
        // Already searched above without a match.
        if (file == first)
            continue;
        if (Symbol* sym = find_in_file(ctx, file, name))
            return sym;
    }
    return nullptr;
}

} // namespace

int find_symbol_by_name(Context* ctx, int frame, uint64_t scope, const char* name, Symbol** sym) {
    *sym = nullptr;
    if (name_source != nullptr) {
        if (name_source(ctx, frame, scope, name, sym) == 0)
            return 0;
        // A source failure other than not-found ends the lookup, so a real error is not hidden by
        // a table match.
        if (errno != ERR_SYM_NOT_FOUND)
            return -1;
    }
    Symbol* found = nullptr;
    if (trap_run([&] { found = find_in_tables(ctx, scope, name); }) != 0)
        return -1;
    if (found == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = found;
    return 0;
}

int get_symbol_name(const Symbol* sym, const char** name) {
    *name = sym->name;
    return 0;
}

int get_symbol_children(const Symbol* sym, Symbol*** children, int* count) {
    *children = sym->children;
    *count = sym->children_cnt;
    return 0;
}

// The result points into the symbol itself and lives as long as it does. A structure type from
// noinfo_make_struct_type has no commands and therefore fails here.
int get_location_info(const Symbol* sym, LocationInfo** info) {
    if (sym->location.value_cmds_cnt == 0) {
        errno = set_errno(ERR_OTHER, "Symbol has no location");
        return -1;
    }
    *info = const_cast<LocationInfo*>(&sym->location);
    return 0;
}

int get_symbol_class(const Symbol* sym, int* symbol_class) {
    *symbol_class = sym->sym_class;
    return 0;
}

int get_symbol_size(const Symbol* sym, uint64_t* size) {
    *size = sym->size;
    return 0;
}

// Structure members fail here: they have only an offset, and their place comes from running the
// location commands.
int get_symbol_address(const Symbol* sym, uint64_t* address) {
    if (!sym->has_address) {
        errno = set_errno(ERR_OTHER, "Symbol is not in memory");
        return -1;
    }
    *address = sym->address;
    return 0;
}

void noinfo_set_symbol_source(SymbolNameSource source) {
    name_source = source;
}

Symbol* noinfo_make_struct_type(const char* name, uint64_t size) {
    Symbol* type = new_symbol(name);
    type->sym_class = SYM_CLASS_TYPE;
    type->size = size;
    return type;
}

Symbol* noinfo_add_member(Symbol* type, const char* name, uint64_t offset, uint64_t size) {
    Symbol* member = new_symbol(name);
    member->sym_class = SYM_CLASS_VALUE;
    member->size = size;
    // The commands push argument 0, push the offset and add the two. With a structure at 0x1000
    // and offset 8 the result is 0x1008.
    auto* cmds = static_cast<StackTracingCommand*>(tmp_alloc_zero(sizeof(StackTracingCommand) * 3));
    cmds[0].cmd = SFT_CMD_ARG;
    cmds[0].num = 0;
    cmds[1].cmd = SFT_CMD_NUMBER;
    cmds[1].num = static_cast<int64_t>(offset);
    cmds[2].cmd = SFT_CMD_ADD;
    member->location.args_cnt = 1;
    member->location.value_cmds = cmds;
    member->location.value_cmds_cnt = 3;
    // The array grows by one with each call: a new one is allocated, the old pointers are copied
    // and the member goes last, which keeps declaration order. A children pointer fetched earlier
    // still shows the shorter array.
    auto** children = static_cast<Symbol**>(tmp_alloc(sizeof(Symbol*) * (type->children_cnt + 1)));
    if (type->children_cnt > 0)
        std::memcpy(children, type->children, sizeof(Symbol*) * type->children_cnt);
    children[type->children_cnt++] = member;
    type->children = children;
    return member;
}

int elf_save_symbols_state(void (*callback)(void* args), void* args) {
    int err = trap_run([&] { callback(args); });
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
