// The ELF/DWARF symbol reader's lookups: by name (the scope chain at the
// code address, the files mapped there, the built-in names, every other
// file, the built-in types), in one scope, and by address (the unit, the
// ELF symbol tables, the PLT). Matches are collected on find_symbol_list,
// ordered best first and handed out one at a time. Dispatch thread only.
// One file: every search fills the same match list and reads the same
// search state (context, frame, code address, the current file).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/elf/elf_map.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

bool name_matches(const char* have, const char* name) {
    return have != nullptr && have[0] == name[0] && cmp_symbol_names(have, name) == 0;
}

ElfSection* file_section(ElfFile* file, uint32_t index) {
    if (file == nullptr || index == 0 || index >= file->section_count)
        return nullptr;
    return file->sections + index;
}

void push(ElfReaderSymbol* sym, uint32_t level) {
    elf_mark_definition(sym);
    sym->level = level;
    sym->next = find_symbol_list;
    find_symbol_list = sym;
}

// The record of the object's definition, found in a scope.
void push_definition(DwarfObject* obj, uint32_t level) {
    ElfReaderSymbol* sym = nullptr;
    object2symbol(nullptr, find_definition(obj), &sym);
    push(sym, level);
}

void add_obj_to_find_symbol_buf(DwarfObject* obj, uint32_t level) {
    ElfReaderSymbol* sym = nullptr;
    object2symbol(nullptr, obj, &sym);
    push(sym, level);
}

bool list_has_definition_or_type() {
    for (ElfReaderSymbol* s = find_symbol_list; s != nullptr; s = s->next)
        if (s->is_definition || s->symbol_class == SYM_CLASS_TYPE)
            return true;
    return false;
}

DwarfObject* ref_prop(DwarfObject* obj, uint16_t attr) {
    DwarfObject* res = get_object_ref_prop(obj, attr);
    if (res == nullptr)
        exception(errno);
    return res;
}

// The scope a named child belongs to: an entry at unit level that is the
// concrete copy or the out-of-line definition of another belongs where that
// other one is declared.
DwarfObject* effective_parent(DwarfObject* child) {
    DwarfObject* parent = get_dwarf_parent(child);
    DwarfObject* obj = child;
    if (parent != nullptr && parent->tag == 0x11) {
        if ((obj->flags & OBJ_ABSTRACT_ORIGIN) != 0)
            obj = ref_prop(obj, 0x31);
        if ((obj->flags & OBJ_SPECIFICATION) != 0)
            obj = ref_prop(obj, 0x47);
        parent = get_dwarf_parent(obj);
    }
    if (parent == nullptr && is_pseudo_tag(obj->tag))
        parent = obj->unit->object;
    return parent;
}

int find_in_object_tree(DwarfObject* obj, uint32_t level, const ScopeAddress* scope, const char* name, int nest);

// The members of the class a member function's object pointer points to,
// bound to the frame through that parameter.
void find_through_this(DwarfObject* param, uint32_t level, const char* name, int nest) {
    if (param->type == nullptr)
        return;
    DwarfObject* ptr = get_original_type(param->type);
    if (ptr == nullptr || (ptr->tag != 0x0f && ptr->tag != TAG_mod_pointer) || ptr->type == nullptr)
        return;
    ElfReaderSymbol* saved = find_symbol_list;
    find_symbol_list = nullptr;
    const int err = trap_run([&] {
        DwarfObject* cls = get_original_type(ptr->type);
        if (cls == nullptr)
            return;
        find_in_object_tree(cls, level, nullptr, name, nest + 1);
        elf_sort_find_symbol_buf();
    });
    ElfReaderSymbol* found = find_symbol_list;
    find_symbol_list = saved;
    if (err != 0)
        return;
    // The sorted list runs best first; pushing it in reverse keeps that order.
    std::vector<ElfReaderSymbol*> matches;
    for (ElfReaderSymbol* s = found; s != nullptr; s = s->next) matches.push_back(s);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        ElfReaderSymbol* s = *it;
        if (s->object != nullptr && s->object->tag != 0x2e) {
            s->owner = sym_ctx;
            s->frame = sym_frame;
            s->this_object = param;
        }
        push(s, s->level);
    }
}

// Searches one object's scope, descending first into the nested scopes that
// hold the code address when one is given; 1 when the scope holds it.
int find_in_object_tree(DwarfObject* obj, uint32_t level, const ScopeAddress* scope, const char* name, int nest) {
    // Extensions, imports and base classes can form cycles in damaged data.
    if (nest > kElfMaxChainSteps)
        return 0;
    if (scope != nullptr) {
        bool inner = false;
        for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
            if (!elf_is_scope_tag(c->tag))
                continue;
            if (find_in_object_tree(c, level + 1, scope, name, nest) == 1)
                inner = true;
        }
        if (!inner && obj != scope->unit->object && !dwarf_check_in_range(obj, scope->section, scope->lt_addr))
            return 0;
    }
    DwarfObject* this_param = nullptr;
    bool has_object_pointer = false;
    uint64_t object_pointer = 0;
    const bool want_this = scope != nullptr && obj->tag == 0x2e;
    if (want_this)
        has_object_pointer = get_num_prop(obj, 0x64, &object_pointer) != 0;
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        if (c->tag == 0x4109)
            continue;
        if (want_this && this_param == nullptr && c->tag == 0x05) {
            if (has_object_pointer
                    ? c->id == object_pointer
                    : (c->flags & OBJ_ARTIFICIAL) != 0 && c->name != nullptr && std::strcmp(c->name, "this") == 0)
                this_param = c;
        }
        if (!name_matches(c->name, name))
            continue;
        if (effective_parent(c) != obj)
            continue;
        push_definition(c, level);
    }
    if (this_param != nullptr)
        find_through_this(this_param, level, name, nest);
    if ((obj->flags & OBJ_EXTENSION) != 0) {
        DwarfObject* ext = ref_prop(obj, 0x54);
        find_in_object_tree(ext, level, nullptr, name, nest + 1);
    }
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        switch (c->tag) {
        case 0x08:
            if (name_matches(c->name, name))
                push_definition(ref_prop(c, 0x18), level);
            break;
        case 0x04:
            find_in_object_tree(c, level, nullptr, name, nest + 1);
            break;
        case 0x1c:
            if (c->type != nullptr)
                find_in_object_tree(c->type, level, nullptr, name, nest + 1);
            break;
        case 0x3a: {
            find_in_object_tree(c, level, nullptr, name, nest + 1);
            DwarfObject* target = ref_prop(c, 0x18);
            if ((target->flags & OBJ_IN_SEARCH) != 0)
                break;
            target->flags |= OBJ_IN_SEARCH;
            const int err = trap_run([&] { find_in_object_tree(target, level, nullptr, name, nest + 1); });
            target->flags &= ~OBJ_IN_SEARCH;
            if (err != 0)
                exception(err);
            break;
        }
        default:
            break;
        }
    }
    return 1;
}

void find_in_dwarf(const char* name) {
    ScopeAddress scope{};
    if (!elf_scope_address(sym_ctx, sym_ip, &scope))
        return;
    DwarfObject* unit_obj = scope.unit->object;
    find_in_object_tree(unit_obj, 2, &scope, name, 0);
    if (scope.unit->base_types != nullptr)
        find_in_object_tree(scope.unit->base_types->object, 2, nullptr, name, 0);
    if (name_matches(unit_obj->name, name))
        add_obj_to_find_symbol_buf(unit_obj, 1);
}

void find_by_name_in_pub_names(DwarfCache* cache, const char* name) {
    const uint32_t hash = calc_symbol_name_hash(name);
    int steps = 0;
    while (cache != nullptr) {
        const PubNamesTable& t = cache->pub_names;
        if (t.hash_size != 0 && t.hash != nullptr) {
            for (uint32_t i = t.hash[hash % t.hash_size]; i != 0 && i < t.entry_cnt; i = t.entries[i].next) {
                const PubName& e = t.entries[i];
                if (e.name_hash != hash || !name_matches(e.object->name, name))
                    continue;
                if (e.object->parent != nullptr && e.object->parent->tag == 0x39)
                    continue;
                add_obj_to_find_symbol_buf(e.object, 1);
            }
        }
        ElfFile* alt = cache->file != nullptr ? cache->file->dwz_file : nullptr;
        if (alt == nullptr || ++steps > kElfMaxChainSteps)
            break;
        cache = get_dwarf_cache(alt);
    }
}

void find_by_name_in_sym_table(ElfFile* file, const char* name, bool globals_only) {
    const uint32_t hash = calc_symbol_name_hash(name);
    for (uint32_t n = 1; n < file->section_count; n++) {
        ElfSection* sec = file->sections + n;
        if (sec->name_hash_size == 0 || sec->name_hash == nullptr)
            continue;
        for (int32_t i = sec->name_hash[hash % sec->name_hash_size]; i > 0; i = sec->name_hash_next[i]) {
            ElfSymbolInfo info{};
            unpack_elf_symbol_info(sec, static_cast<uint32_t>(i), &info);
            if (!name_matches(info.name, name))
                continue;
            if (globals_only && info.bind != 1 && info.bind != 2)
                continue;
            // Without a process there is no address to find DWARF entries at.
            if (sym_ctx != nullptr && info.section_index != 0xfff1) {
                uint64_t addr = 0;
                if (elf_symbol_address(sym_ctx, &info, &addr) == 0) {
                    UnitAddressRange* range = elf_find_unit_refusing(sym_ctx, addr, addr, nullptr);
                    if (range != nullptr) {
                        for (DwarfObject* c = get_dwarf_children(range->unit->object); c != nullptr; c = c->sibling) {
                            const uint16_t tag = c->tag;
                            if (tag != 0x06 && tag != 0x07 && tag != 0x14 && tag != 0x2e && tag != 0x34)
                                continue;
                            if (!name_matches(c->name, name))
                                continue;
                            if (globals_only && (c->flags & OBJ_EXTERNAL) == 0)
                                continue;
                            add_obj_to_find_symbol_buf(c, 0);
                        }
                    }
                }
            }
            ElfReaderSymbol* sym = nullptr;
            elf_vyr_symbol(sym_ctx, &info, reinterpret_cast<Symbol**>(&sym));
            push(sym, 0);
        }
    }
}

// The DWARF cache of the file's debug information, or null when the
// readers refuse it (its symbol tables are searched all the same).
DwarfCache* usable_dwarf_cache(ElfFile* file) {
    DwarfCache* cache = nullptr;
    bool refused = false;
    const int err = trap_run([&] {
        ElfFile* dwarf_file = get_dwarf_file(file);
        // A file whose debug information failed to load keeps its error;
        // every search by name passes such files (a program's libraries
        // without debug information), so the refusal is answered here
        // rather than raised anew each time. (Report codes are framework
        // numbers, the code less 0x20000.)
        const DwarfCache* loaded = dwarf_file != nullptr ? dwarf_file->dwarf_cache : nullptr;
        if (loaded != nullptr && loaded->error != nullptr && loaded->error->code + 0x20000 != ERR_CACHE_MISS) {
            refused = true;
            return;
        }
        cache = get_dwarf_cache(dwarf_file);
    });
    if (refused)
        return nullptr;
    if (err != 0) {
        if (get_error_code(err) == ERR_CACHE_MISS)
            exception(err);
        return nullptr;
    }
    return cache;
}

void search_file(ElfFile* file, const char* name) {
    DwarfCache* cache = usable_dwarf_cache(file);
    if (cache != nullptr)
        find_by_name_in_pub_names(cache, name);
    find_by_name_in_sym_table(file, name, false);
}

// Searches every file mapped over [first, last] except `skip`; the last file
// visited, or null.
ElfFile* search_files(uint64_t first, uint64_t last, ElfFile* skip, const char* name) {
    ElfFile* visited = nullptr;
    ElfFile* file = elf_list_first(sym_ctx, first, last);
    const int err = trap_run([&] {
        while (file != nullptr) {
            if (file != skip) {
                visited = file;
                search_file(file, name);
            }
            file = elf_list_next(sym_ctx);
        }
        if (errno != 0)
            exception(errno);
    });
    elf_list_done(sym_ctx);
    // Without a memory-map service no file is mapped anywhere.
    if (err != 0 && get_error_code(err) != ERR_UNSUPPORTED)
        exception(err);
    return visited;
}

struct AliasRow {
    const char* name;
    const char* alias;
};
const AliasRow base_types_aliases[] = {
    {"int", "signed int"},
    {"signed", "int"},
    {"signed int", "int"},
    {"unsigned", "unsigned int"},
    {"short", "short int"},
    {"signed short", "short int"},
    {"signed short int", "short int"},
    {"unsigned short", "unsigned short int"},
    {"long", "long int"},
    {"signed long", "long int"},
    {"signed long int", "long int"},
    {"unsigned long", "unsigned long int"},
    {"unsigned long", "long unsigned int"},
    {"long long", "long long int"},
    {"signed long long", "long long int"},
    {"signed long long int", "long long int"},
    {"unsigned long long", "unsigned long long int"},
    {"unsigned long long", "long long unsigned int"},
    {nullptr, nullptr},
};

// Tries the alias as written, then in the other orders of its words:
// compilers differ in the order they write a base type's specifiers in.
bool find_alias(const char* alias) {
    find_in_dwarf(alias);
    if (find_symbol_list != nullptr)
        return true;
    std::vector<std::string> words;
    for (const char* p = alias; *p != 0;) {
        const char* e = std::strchr(p, ' ');
        if (e == nullptr)
            e = p + std::strlen(p);
        words.emplace_back(p, e);
        p = *e != 0 ? e + 1 : e;
    }
    std::sort(words.begin(), words.end());
    do {
        std::string text;
        for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
        if (text == alias)
            continue;
        find_in_dwarf(text.c_str());
        if (find_symbol_list != nullptr)
            return true;
    } while (std::next_permutation(words.begin(), words.end()));
    return false;
}

// Whether the name is two or more of C's integer type specifiers.
bool is_specifier_list(const char* name) {
    static const char* const words[] = {"signed", "unsigned", "short", "long", "int", "char"};
    int count = 0;
    for (const char* p = name; *p != 0;) {
        const char* e = std::strchr(p, ' ');
        const size_t len = e != nullptr ? static_cast<size_t>(e - p) : std::strlen(p);
        bool known = false;
        for (const char* w : words) known = known || (std::strlen(w) == len && std::strncmp(w, p, len) == 0);
        if (!known)
            return false;
        count++;
        p += len;
        if (*p == ' ')
            p++;
    }
    return count >= 2;
}

void find_builtin_names(ElfFile* ip_file, const char* name) {
    if (std::strcmp(name, "char") == 0) {
        const uint16_t m = ip_file != nullptr ? ip_file->machine : 0;
        find_in_dwarf(m == 40 || m == 20 || m == 21 || m == 183 ? "unsigned char" : "signed char");
    } else {
        bool row = false;
        for (const AliasRow* r = base_types_aliases; r->name != nullptr; r++) {
            if (std::strcmp(r->name, name) != 0)
                continue;
            row = true;
            if (find_alias(r->alias))
                break;
        }
        // A base type written with its specifiers in another order than the
        // compiler's ("unsigned short int" for "short unsigned int").
        if (!row && is_specifier_list(name))
            find_alias(name);
    }
    if (find_symbol_list != nullptr)
        return;
    const uint32_t rows = constant_pseudo_symbol_count();
    for (uint32_t i = 0; i < rows; i++) {
        if (std::strcmp(constant_pseudo_symbols[i].name, name) != 0)
            continue;
        trap_run([&] { find_in_dwarf(constant_pseudo_symbols[i].type); });
    }
    if (ip_file != nullptr) {
        for (uint32_t i = 0; i < rows; i++) {
            if (std::strcmp(constant_pseudo_symbols[i].name, name) != 0)
                continue;
            trap_run([&] {
                DwarfCache* cache = usable_dwarf_cache(ip_file);
                if (cache != nullptr)
                    find_by_name_in_pub_names(cache, constant_pseudo_symbols[i].type);
            });
        }
    }
    if (find_symbol_list == nullptr)
        return;
    elf_sort_find_symbol_buf();
    ElfReaderSymbol* type = find_symbol_list;
    find_symbol_list = nullptr;
    const char* type_name = type->object != nullptr ? type->object->name : nullptr;
    if (type_name == nullptr)
        return;
    for (uint32_t i = 0; i < rows; i++) {
        const ConstantPseudoSymbol& row = constant_pseudo_symbols[i];
        if (std::strcmp(row.name, name) != 0 || std::strcmp(row.type, type_name) != 0)
            continue;
        ElfReaderSymbol* sym = elf_alloc_symbol();
        sym->symbol_class = SYM_CLASS_VALUE;
        sym->owner = context_get_group(sym_ctx, CONTEXT_GROUP_SYMBOLS);
        sym->base = type;
        sym->entry_index = i;
        sym->level = 0;
        sym->next = find_symbol_list;
        find_symbol_list = sym;
        break;
    }
}

bool find_pseudo_type(const char* name) {
    const uint32_t rows = type_pseudo_symbol_count();
    for (uint32_t i = 1; i < rows; i++) {
        const TypePseudoSymbol& row = type_pseudo_symbols[i];
        if (std::strcmp(row.name, name) != 0)
            continue;
        ElfReaderSymbol* sym = elf_alloc_symbol();
        sym->symbol_class = SYM_CLASS_TYPE;
        sym->owner = context_get_group(sym_ctx, CONTEXT_GROUP_SYMBOLS);
        sym->pseudo_size = row.size;
        sym->selector = row.type_class;
        sym->entry_index = i;
        sym->next = find_symbol_list;
        find_symbol_list = sym;
        return true;
    }
    return false;
}

int fail(int err) {
    find_symbol_list = nullptr;
    errno = err;
    return -1;
}

int hand_out(Symbol** sym) {
    elf_sort_find_symbol_buf();
    return elf_reader_find_next_symbol(sym);
}

// ---- ordering ----

int cmp_unsigned(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int symbol_equ_comparator(const ElfReaderSymbol* x, const ElfReaderSymbol* y) {
    int c = cmp_unsigned(reinterpret_cast<uintptr_t>(x->object), reinterpret_cast<uintptr_t>(y->object));
    if (c == 0)
        c = cmp_unsigned(reinterpret_cast<uintptr_t>(x->this_object), reinterpret_cast<uintptr_t>(y->this_object));
    if (c == 0)
        c = cmp_unsigned(reinterpret_cast<uintptr_t>(x->sym_section), reinterpret_cast<uintptr_t>(y->sym_section));
    if (c == 0)
        c = cmp_unsigned(x->entry_index, y->entry_index);
    return c;
}

// Orders worst first.
int symbol_prt_comparator(const ElfReaderSymbol* x, const ElfReaderSymbol* y) {
    if (x->is_definition != y->is_definition)
        return x->is_definition ? 1 : -1;
    if (x->is_weak != y->is_weak)
        return x->is_weak ? -1 : 1;
    if (x->level != y->level)
        return x->level < y->level ? -1 : 1;
    if ((x->object == nullptr) != (y->object == nullptr))
        return x->object == nullptr ? -1 : 1;
    if (x->score != y->score)
        return x->score < y->score ? -1 : 1;
    if ((x->this_object == nullptr) != (y->this_object == nullptr))
        return x->this_object != nullptr ? -1 : 1;
    if (x->from_dynsym != y->from_dynsym)
        return x->from_dynsym ? -1 : 1;
    if (x->position != y->position)
        return x->position > y->position ? -1 : 1;
    return 0;
}

// Whether `a` is the better of two duplicates.
bool better_duplicate(const ElfReaderSymbol* a, const ElfReaderSymbol* b) {
    if (a->is_definition != b->is_definition)
        return a->is_definition != 0;
    if (a->is_weak != b->is_weak)
        return a->is_weak == 0;
    if (a->level != b->level)
        return a->level > b->level;
    if (a->score != b->score)
        return a->score > b->score;
    if (a->from_dynsym != b->from_dynsym)
        return a->from_dynsym == 0;
    return a->position < b->position;
}

} // namespace

void elf_mark_definition(ElfReaderSymbol* sym) {
    uint8_t def = 0;
    if (sym->address_valid) {
        def = 1;
    } else if (sym->object != nullptr && sym->sym_section == nullptr) {
        // Code reached through DW_AT_ranges alone (a function split in hot
        // and cold parts) is a definition as much as one with a low pc.
        def = sym->object->tag != 0x36 && (sym->object->flags & (OBJ_LOCATION | OBJ_LOW_PC | OBJ_RANGES)) != 0;
    } else if (sym->sym_section != nullptr) {
        if (sym->selector != 0) {
            def = 1;
        } else {
            ElfSymbolInfo info{};
            unpack_elf_symbol_info(sym->sym_section, sym->entry_index, &info);
            def = info.section_index != 0 && info.section_index != 0xfff2;
        }
    }
    sym->is_definition = def;
}

void elf_sort_find_symbol_buf() {
    std::vector<ElfReaderSymbol*> v;
    for (ElfReaderSymbol* s = find_symbol_list; s != nullptr; s = s->next) v.push_back(s);
    if (v.size() < 2)
        return;
    const uint32_t count = static_cast<uint32_t>(v.size());
    for (uint32_t i = 0; i < count; i++) v[i]->position = count - i;
    find_symbol_list = nullptr;
    std::sort(v.begin(), v.end(),
              [](const ElfReaderSymbol* a, const ElfReaderSymbol* b) { return symbol_equ_comparator(a, b) < 0; });
    std::vector<ElfReaderSymbol*> kept;
    for (ElfReaderSymbol* s : v) {
        if (!kept.empty() && symbol_equ_comparator(kept.back(), s) == 0) {
            if (better_duplicate(s, kept.back()))
                kept.back() = s;
            continue;
        }
        kept.push_back(s);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ElfReaderSymbol* a, const ElfReaderSymbol* b) {
        return symbol_prt_comparator(a, b) < 0;
    });
    for (ElfReaderSymbol* s : kept) {
        s->next = find_symbol_list;
        find_symbol_list = s;
    }
}

UnitAddressRange* elf_find_unit_refusing(Context* ctx, uint64_t first, uint64_t last, uint64_t* rt_start) {
    UnitAddressRange* range = nullptr;
    uint64_t rt = 0;
    const int err = trap_run([&] { range = elf_find_unit(ctx, first, last, &rt); });
    if (err != 0) {
        // A file whose debug information the readers refuse has none to give.
        if (get_error_code(err) == ERR_CACHE_MISS)
            exception(err);
        return nullptr;
    }
    if (range != nullptr && rt_start != nullptr)
        *rt_start = rt;
    return range;
}

bool elf_scope_address(Context* ctx, uint64_t addr, ScopeAddress* scope) {
    *scope = ScopeAddress{};
    if (ctx == nullptr)
        return false;
    uint64_t rt = 0;
    UnitAddressRange* range = elf_find_unit_refusing(ctx, addr, addr, &rt);
    if (range == nullptr || range->unit == nullptr || range->unit->object == nullptr)
        return false;
    scope->unit = range->unit;
    scope->file = range->unit->file;
    scope->section = file_section(scope->file, range->section);
    scope->rt_addr = addr;
    scope->lt_addr = addr + range->addr - rt;
    return true;
}

int elf_vyr_symbol(Context* ctx, const ElfSymbolInfo* info, Symbol** res) {
    ElfReaderSymbol* sym = elf_alloc_symbol();
    sym->owner = ctx != nullptr ? context_get_group(ctx, CONTEXT_GROUP_SYMBOLS) : nullptr;
    sym->sym_section = info->sym_section;
    sym->entry_index = info->symbol_index;
    sym->from_dynsym = info->sym_section != nullptr && info->sym_section->type == 11;
    int cls = SYM_CLASS_VALUE;
    switch (info->type) {
    case 1:
        cls = SYM_CLASS_REFERENCE;
        break;
    case 2:
    case 10:
        cls = SYM_CLASS_FUNCTION;
        break;
    case 0:
        if (info->section != nullptr && (info->section->flags & 0x2) != 0)
            cls = (info->section->flags & 0x4) != 0 ? SYM_CLASS_FUNCTION : SYM_CLASS_REFERENCE;
        break;
    default:
        break;
    }
    sym->symbol_class = static_cast<uint8_t>(cls);
    *res = reinterpret_cast<Symbol*>(sym);
    return 0;
}

int elf_reader_find_next_symbol(Symbol** sym) {
    *sym = nullptr;
    ElfReaderSymbol* head = find_symbol_list;
    if (head == nullptr) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    find_symbol_list = head->next;
    head->next = nullptr;
    *sym = reinterpret_cast<Symbol*>(head);
    return 0;
}

int elf_reader_find_symbol_by_name(Context* ctx, int frame, uint64_t ip, const char* name, Symbol** sym) {
    *sym = nullptr;
    find_symbol_list = nullptr;
    if (name == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    if (get_sym_context(ctx, frame, ip) < 0 && errno != 0)
        return fail(errno);
    const bool no_scope = sym_frame == STACK_NO_FRAME && sym_ip == 0;
    int err = 0;
    ElfFile* ip_file = nullptr;
    bool done = false;
    if (!no_scope) {
        err = trap_run([&] { find_in_dwarf(name); });
        if (err != 0)
            return fail(err);
        done = list_has_definition_or_type();
        if (!done && sym_ctx != nullptr) {
            err = trap_run([&] { ip_file = search_files(sym_ip, sym_ip, nullptr, name); });
            if (err != 0)
                return fail(err);
        }
        if (!done && find_symbol_list == nullptr) {
            err = trap_run([&] { find_builtin_names(ip_file, name); });
            if (err != 0)
                return fail(err);
        }
    }
    if (!done && !list_has_definition_or_type() && sym_ctx != nullptr) {
        err = trap_run([&] { search_files(0, ~uint64_t(0), ip_file, name); });
        if (err != 0)
            return fail(err);
    }
    if (find_symbol_list == nullptr && !find_pseudo_type(name))
        return fail(ERR_SYM_NOT_FOUND);
    return hand_out(sym);
}

int elf_reader_find_symbol_in_scope(Context* ctx, int frame, uint64_t ip, Symbol* scope, const char* name,
                                    Symbol** sym) {
    *sym = nullptr;
    find_symbol_list = nullptr;
    if (name == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    if (get_sym_context(ctx, frame, ip) < 0 && errno != 0)
        return fail(errno);
    int err = 0;
    if (scope == nullptr) {
        if (sym_frame != STACK_NO_FRAME || sym_ip != 0) {
            err = trap_run([&] {
                ElfFile* file = nullptr;
                ElfSection* section = nullptr;
                const uint64_t lt = elf_map_to_link_time_address(sym_ctx, sym_ip, 1, &file, &section);
                if (file == nullptr)
                    return;
                DwarfCache* cache = usable_dwarf_cache(file);
                UnitAddressRange* range =
                    cache != nullptr ? find_comp_unit_addr_range(cache, section, lt, lt) : nullptr;
                if (range != nullptr && range->unit != nullptr && range->unit->object != nullptr)
                    find_in_object_tree(range->unit->object, 2, nullptr, name, 0);
                find_by_name_in_sym_table(file, name, false);
            });
        }
    } else if (scope->reader == &elf_reader_symbol_reader) {
        DwarfObject* obj = reinterpret_cast<ElfReaderSymbol*>(scope)->object;
        if (obj != nullptr) {
            err = trap_run([&] {
                find_in_object_tree(obj, 2, nullptr, name, 0);
                if (find_symbol_list != nullptr || (obj->tag != 0x2e && obj->tag != 0x06))
                    return;
                for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling)
                    if (c->tag == 0x0b)
                        find_in_object_tree(c, 3, nullptr, name, 0);
            });
        }
    }
    if (err != 0)
        return fail(err);
    if (find_symbol_list == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    return hand_out(sym);
}

namespace {

// Marks of the search by address: every scope the search reaches below a
// scope lies inside the scope's own code range, or not.
constexpr uint8_t kNestedInside = 1;
constexpr uint8_t kNotNested = 2;

ElfSection* scope_code_section(const DwarfObject* obj) {
    return obj->code_section != nullptr ? obj->code_section : obj->unit->text_section;
}

// Whether no address outside the scope's [low pc, high pc) in its code
// section can be held by a scope the search reaches below it. A search for
// such an address then passes the subtree by (it finds a data object only
// below a scope that holds the code address either). Ranges lists, and the
// classes whose methods lie elsewhere, make a subtree searched in full.
bool scope_is_nested(DwarfObject* obj) {
    if (obj->walk_mark != 0)
        return obj->walk_mark == kNestedInside;
    bool inside = (obj->flags & OBJ_RANGES) == 0;
    const bool empty = !(obj->low_pc < obj->high_pc);
    for (DwarfObject* c = inside ? get_dwarf_children(obj) : nullptr; c != nullptr && inside; c = c->sibling) {
        const uint16_t tag = c->tag;
        if (tag == 0x02 || tag == 0x13 || tag == 0x17) {
            inside = false;
        } else if (elf_is_scope_tag(tag)) {
            if ((c->flags & OBJ_RANGES) != 0)
                inside = false;
            else if (c->low_pc < c->high_pc && (empty || c->low_pc < obj->low_pc || c->high_pc > obj->high_pc ||
                                                scope_code_section(c) != scope_code_section(obj)))
                inside = false;
            else
                inside = scope_is_nested(c);
        }
    }
    obj->walk_mark = inside ? kNestedInside : kNotNested;
    return inside;
}

} // namespace

namespace {

int find_by_addr_in_child(DwarfObject* c, bool covers_ip, int depth, const ScopeAddress* addr, const ScopeAddress* ip,
                          ElfReaderSymbol** res) {
    if (elf_is_scope_tag(c->tag)) {
        if (dwarf_check_in_range(c, addr->section, addr->lt_addr)) {
            object2symbol(nullptr, c, res);
            return 1;
        }
        if (scope_is_nested(c) && (ip == nullptr || !dwarf_check_in_range(c, ip->section, ip->lt_addr)))
            return 0;
        return elf_find_by_addr_in_unit(c, depth + 1, addr, ip, res);
    }
    const uint16_t tag = c->tag;
    // The methods of a class local to a function are described inside
    // the class, inside the function, though their code lies outside the
    // function's ranges: a class in a scope is searched as a scope is.
    // (A class at unit level has its methods' definitions at unit level.)
    if (depth > 0 && (tag == 0x02 || tag == 0x13 || tag == 0x17))
        return elf_find_by_addr_in_unit(c, depth + 1, addr, ip, res);
    const bool data = tag == 0x34 || (sym_frame != STACK_NO_FRAME && (tag == 0x05 || tag == 0x0c || tag == 0x18));
    if (!data || !covers_ip || (c->flags & OBJ_LOCATION) == 0)
        return 0;
    uint64_t where = 0;
    if (!get_num_prop(c, 0x02, &where))
        return 0;
    if (where > addr->rt_addr)
        return 0;
    uint64_t size = 0;
    if (!get_num_prop(c, 0x0b, &size)) {
        if (get_error_code(errno) == ERR_SYM_NOT_FOUND)
            return 0;
        exception(errno);
    }
    if (addr->rt_addr < where + size) {
        object2symbol(nullptr, c, res);
        return 1;
    }
    return 0;
}

// The children of a unit that a search by address can stop at, made once
// per unit: a unit holds thousands of functions, and the search would visit
// them all for every address. A scope is filed under the hull of the code
// ranges the search can reach in it (its own, its nested scopes', the
// methods of its local classes): it can hold neither the address nor the
// code address outside that hull. Data objects that can match are always
// looked at; nothing else at unit level is ever a result.
struct HullEntry {
    uint64_t low;
    uint64_t high;
    uint32_t pos;
};
// The entries of a unit's ranges list, ordered by start, for the range
// check of the unit (a unit of many sections lists thousands).
struct ListedRange {
    uint64_t start;
    uint64_t end;
    ElfSection* start_section;
    ElfSection* end_section;
};
struct UnitAddrIndex {
    ElfFile* file;
    bool listed;                        // the unit's range is its ranges list
    std::vector<ListedRange> ranges;    // its entries, ordered by start
    std::vector<uint64_t> range_reach;  // highest end of the entries up to each one
    std::vector<DwarfObject*> children; // the candidates, in the unit's order
    std::vector<uint32_t> always;       // positions looked at for every address
    std::vector<HullEntry> hulls;       // ordered by low
    std::vector<uint64_t> reach;        // highest high of the hulls up to each one
};
std::unordered_map<const DwarfObject*, UnitAddrIndex>* unit_addr_indexes;

void drop_unit_addr_indexes(ElfFile* file) {
    if (unit_addr_indexes == nullptr)
        return;
    for (auto it = unit_addr_indexes->begin(); it != unit_addr_indexes->end();) {
        if (it->second.file == file)
            it = unit_addr_indexes->erase(it);
        else
            ++it;
    }
}

// The entries of the object's ranges list with the base applied, read as
// the range check reads them (up to an entry it cannot read).
std::vector<ListedRange> read_ranges_list(DwarfObject* obj) {
    std::vector<ListedRange> out;
    CompUnit* u = obj->unit;
    DwarfCache* cache = u->file->dwarf_cache;
    if (cache == nullptr || cache->ranges_section == nullptr)
        return out;
    trap_run([&] {
        struct Exit {
            ~Exit() { dio_ExitSection(); }
        } exit;
        dio_EnterSection(&u->desc, cache->ranges_section, obj->high_pc);
        uint64_t base = u->object->low_pc;
        DioAddressListEntry r;
        while (dio_ReadAddressListEntry(u->desc.address_size, &base, &r)) {
            if (base + r.start < base + r.end)
                out.push_back({base + r.start, base + r.end, r.start_section, r.end_section});
        }
    });
    return out;
}

void widen_by_ranges_list(DwarfObject* obj, uint64_t* lo, uint64_t* hi) {
    for (const ListedRange& r : read_ranges_list(obj)) {
        *lo = std::min(*lo, r.start);
        *hi = std::max(*hi, r.end);
    }
}

// dwarf_check_in_range of the unit object, through its index.
bool unit_covers(const UnitAddrIndex& index, DwarfObject* unit, ElfSection* section, uint64_t addr) {
    if (!index.listed)
        return dwarf_check_in_range(unit, section, addr) != 0;
    ElfSection* text = unit->unit->text_section;
    auto it = std::upper_bound(index.ranges.begin(), index.ranges.end(), addr,
                               [](uint64_t a, const ListedRange& r) { return a < r.start; });
    for (size_t i = static_cast<size_t>(it - index.ranges.begin()); i > 0 && index.range_reach[i - 1] > addr; i--) {
        const ListedRange& r = index.ranges[i - 1];
        if (!(r.start <= addr && addr < r.end))
            continue;
        if (section != nullptr && ((r.start_section != nullptr ? r.start_section : text) != section ||
                                   (r.end_section != nullptr ? r.end_section : text) != section))
            continue;
        return true;
    }
    return false;
}

// Widens [lo, hi) by the code ranges the search reaches in the subtree.
void reachable_hull(DwarfObject* obj, uint64_t* lo, uint64_t* hi) {
    if (elf_is_scope_tag(obj->tag)) {
        if ((obj->flags & OBJ_RANGES) != 0) {
            widen_by_ranges_list(obj, lo, hi);
        } else if (obj->low_pc < obj->high_pc) {
            *lo = std::min(*lo, obj->low_pc);
            *hi = std::max(*hi, obj->high_pc);
        }
    }
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) {
        const uint16_t tag = c->tag;
        if (elf_is_scope_tag(tag) || tag == TAG_class_type || tag == TAG_structure_type || tag == TAG_union_type)
            reachable_hull(c, lo, hi);
    }
}

// Whether a data object at unit level can ever be a result: the search
// takes one only with a byte size, and whether the entry has one does not
// depend on the process.
bool data_may_match(DwarfObject* obj) {
    uint64_t size = 0;
    return get_num_prop(obj, 0x0b, &size) || get_error_code(errno) != ERR_SYM_NOT_FOUND;
}

const UnitAddrIndex& unit_addr_index(DwarfObject* unit) {
    if (unit_addr_indexes == nullptr) {
        unit_addr_indexes = new std::unordered_map<const DwarfObject*, UnitAddrIndex>();
        elf_add_close_listener(drop_unit_addr_indexes);
    }
    auto found = unit_addr_indexes->find(unit);
    if (found != unit_addr_indexes->end())
        return found->second;
    UnitAddrIndex index;
    index.file = unit->unit->file;
    index.listed = (unit->flags & OBJ_RANGES) != 0;
    if (index.listed) {
        index.ranges = read_ranges_list(unit);
        std::sort(index.ranges.begin(), index.ranges.end(),
                  [](const ListedRange& a, const ListedRange& b) { return a.start < b.start; });
        uint64_t end = 0;
        for (const ListedRange& r : index.ranges) {
            end = std::max(end, r.end);
            index.range_reach.push_back(end);
        }
    }
    for (DwarfObject* c = get_dwarf_children(unit); c != nullptr; c = c->sibling) {
        const uint16_t tag = c->tag;
        const auto pos = static_cast<uint32_t>(index.children.size());
        if (elf_is_scope_tag(tag)) {
            uint64_t lo = ~uint64_t(0), hi = 0;
            reachable_hull(c, &lo, &hi);
            if (lo < hi) {
                index.children.push_back(c);
                index.hulls.push_back({lo, hi, pos});
            }
        } else if ((tag == 0x34 || tag == 0x05 || tag == 0x0c || tag == 0x18) && (c->flags & OBJ_LOCATION) != 0 &&
                   data_may_match(c)) {
            index.children.push_back(c);
            index.always.push_back(pos);
        }
    }
    std::sort(index.hulls.begin(), index.hulls.end(),
              [](const HullEntry& a, const HullEntry& b) { return a.low < b.low; });
    uint64_t reach = 0;
    for (const HullEntry& h : index.hulls) {
        reach = std::max(reach, h.high);
        index.reach.push_back(reach);
    }
    return unit_addr_indexes->emplace(unit, std::move(index)).first->second;
}

// Adds the positions of the hulls holding `addr`.
void hulls_holding(const UnitAddrIndex& index, uint64_t addr, std::vector<uint32_t>* out) {
    auto it = std::upper_bound(index.hulls.begin(), index.hulls.end(), addr,
                               [](uint64_t a, const HullEntry& h) { return a < h.low; });
    for (size_t i = static_cast<size_t>(it - index.hulls.begin()); i > 0 && index.reach[i - 1] > addr; i--) {
        const HullEntry& h = index.hulls[i - 1];
        if (h.low <= addr && addr < h.high)
            out->push_back(h.pos);
    }
}

} // namespace

int elf_find_by_addr_in_unit(DwarfObject* obj, int depth, const ScopeAddress* addr, const ScopeAddress* ip,
                             ElfReaderSymbol** res) {
    if (depth == 0 && obj->tag == 0x11 && obj->unit != nullptr && obj->unit->object == obj) {
        const UnitAddrIndex& index = unit_addr_index(obj);
        const bool covers_ip = ip != nullptr && unit_covers(index, obj, ip->section, ip->lt_addr);
        std::vector<uint32_t> at = index.always;
        hulls_holding(index, addr->lt_addr, &at);
        if (ip != nullptr && ip->lt_addr != addr->lt_addr)
            hulls_holding(index, ip->lt_addr, &at);
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        // Taken out first: reading may close files, and their indexes with them.
        std::vector<DwarfObject*> candidates;
        candidates.reserve(at.size());
        for (uint32_t pos : at) candidates.push_back(index.children[pos]);
        for (DwarfObject* c : candidates)
            if (find_by_addr_in_child(c, covers_ip, depth, addr, ip, res))
                return 1;
        return 0;
    }
    const bool covers_ip = ip != nullptr && dwarf_check_in_range(obj, ip->section, ip->lt_addr) != 0;
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling)
        if (find_by_addr_in_child(c, covers_ip, depth, addr, ip, res))
            return 1;
    return 0;
}

namespace {

// The ELF symbol-table answer at run-time address `addr`: 1 with a record,
// 0 when the tables give none.
int find_in_elf_tables(uint64_t addr, ElfReaderSymbol** res) {
    ElfFile* file = nullptr;
    ElfSection* sec = nullptr;
    const uint64_t lt = elf_map_to_link_time_address(sym_ctx, addr, 0, &file, &sec);
    if (file == nullptr || sec == nullptr)
        return 0;
    ElfSymbolInfo info{};
    elf_find_symbol_by_address(sec, lt, &info);
    while (info.sym_section != nullptr) {
        if (info.type == 1 || info.type == 2)
            break;
        if (info.type == 0 && (info.name == nullptr || info.name[0] != '$'))
            break;
        elf_prev_symbol_by_address(&info);
    }
    if (info.sym_section != nullptr) {
        uint64_t value = info.value;
        if (file->type == 1)
            value += sec->address;
        if (info.size != 0 && lt >= value + info.size)
            return 0;
        elf_vyr_symbol(sym_ctx, &info, reinterpret_cast<Symbol**>(res));
        return 1;
    }
    if (sec->name == nullptr || std::strcmp(sec->name, ".plt") != 0)
        return 0;
    unsigned header = 0;
    unsigned entry = 0;
    if (elf_get_plt_entry_size(file, &header, &entry) < 0 || entry == 0 || lt < sec->address + header)
        return 0;
    ElfReaderSymbol* sym = elf_alloc_symbol();
    sym->symbol_class = SYM_CLASS_FUNCTION;
    sym->owner = context_get_group(sym_ctx, CONTEXT_GROUP_SYMBOLS);
    sym->sym_section = sec;
    sym->pseudo_size = header;
    sym->selector = entry;
    sym->entry_index = static_cast<uint32_t>((lt - sec->address - header) / entry);
    *res = sym;
    return 1;
}

} // namespace

int elf_reader_find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym) {
    *sym = nullptr;
    find_symbol_list = nullptr;
    ElfReaderSymbol* res = nullptr;
    const int err = trap_run([&] {
        if (get_sym_context(ctx, frame, addr) < 0)
            exception(errno);
        ScopeAddress at{};
        ScopeAddress ip{};
        elf_scope_address(sym_ctx, addr, &at);
        if (sym_ip == addr)
            ip = at;
        else
            elf_scope_address(sym_ctx, sym_ip, &ip);
        if (at.unit != nullptr &&
            elf_find_by_addr_in_unit(at.unit->object, 0, &at, ip.unit != nullptr ? &ip : nullptr, &res))
            return;
        if (sym_ctx != nullptr && find_in_elf_tables(addr, &res))
            return;
        if (ip.unit != nullptr) {
            if (at.file == nullptr) {
                at.lt_addr = elf_map_to_link_time_address(sym_ctx, addr, 1, &at.file, &at.section);
                at.rt_addr = addr;
                if (at.file == nullptr)
                    exception(ERR_SYM_NOT_FOUND);
            }
            if (elf_find_by_addr_in_unit(ip.unit->object, 0, &at, &ip, &res))
                return;
        }
        exception(ERR_SYM_NOT_FOUND);
    });
    if (err != 0)
        return fail(err);
    *sym = reinterpret_cast<Symbol*>(res);
    return 0;
}

int map_to_sym_table(DwarfObject* obj, Symbol** sym) {
    *sym = nullptr;
    ElfReaderSymbol* saved = find_symbol_list;
    ElfReaderSymbol* found = nullptr;
    trap_run([&] {
        ElfFile* file = obj->unit->file;
        const size_t len = file->name != nullptr ? std::strlen(file->name) : 0;
        if (file->is_debug_info_file && len > 6 && std::strcmp(file->name + len - 6, ".debug") == 0) {
            std::string path(file->name, len - 6);
            char* canonical = canonicalize_file_name(path.c_str());
            if (canonical != nullptr) {
                ElfFile* f = elf_open(canonical);
                std::free(canonical);
                if (f == nullptr)
                    return;
                file = f;
            }
        }
        const char* linkage = get_linkage_name(obj);
        if (linkage == nullptr)
            return;
        find_symbol_list = nullptr;
        find_by_name_in_sym_table(file, linkage, (obj->flags & OBJ_EXTERNAL) != 0);
        for (ElfReaderSymbol* s = find_symbol_list; s != nullptr; s = s->next) {
            if (s->object != obj) {
                found = s;
                break;
            }
        }
    });
    find_symbol_list = saved;
    if (found == nullptr)
        return 0;
    found->next = nullptr;
    *sym = reinterpret_cast<Symbol*>(found);
    return 1;
}

void elf_find_in_sym_table(ElfFile* file, const char* name, bool globals_only) {
    find_by_name_in_sym_table(file, name, globals_only);
}
