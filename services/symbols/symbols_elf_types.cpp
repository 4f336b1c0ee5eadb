// The ELF/DWARF symbol reader's answers about one symbol's identity and
// kind: class, update policy, frame, name, flags, type, type class, base,
// index and container types, synthesized array types; and the navigation
// they share: declarations to definitions, qualifier stripping, attribute
// reads, the comparisons of DWARF definitions with the ELF symbol tables,
// and the run-time address of a symbol-table entry.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_props.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_reloc.h"
#include "services/stacktrace.h"
#include "services/symbols/funccall.h"
#include "services/symbols/symbols_elf.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

constexpr uint16_t kAttrDiscr = 0x15;
constexpr uint16_t kAttrContainingType = 0x1d;
constexpr uint16_t kAttrAbstractOrigin = 0x31;
constexpr uint16_t kAttrSpecification = 0x47;
constexpr uint16_t kAttrEndianity = 0x65;
constexpr uint16_t kAttrLinkageName = 0x6e;
constexpr uint16_t kAttrMipsLinkageName = 0x2007;
constexpr uint16_t kAttrV1LinkageName = 0x50;

// Both types name the same storage, so these casts only change the view. A Symbol handed to the
// slots below has to be one that this reader allocated.
ElfReaderSymbol* esym(Symbol* s) { return reinterpret_cast<ElfReaderSymbol*>(s); }
Symbol* msym(ElfReaderSymbol* s) { return reinterpret_cast<Symbol*>(s); }

// Passes code and message through set_errno and stores its result in errno, so that an error path
// can be a single return of -1.
int fail(int code, const char* msg) {
    errno = set_errno(code, msg);
    return -1;
}
int no_debug_info() { return fail(ERR_OTHER, "Debug info not available"); }
int wrong_kind() { return fail(ERR_OTHER, "Wrong object kind"); }

// Runs a block that reads DWARF data; 0, or -1 with the raised code.
template <class Block> int guarded(Block&& block) {
    // Only raised errors turn into -1. A block that refuses a request without raising must carry
    // its own result out, as the rc variables in the slots below do, because guarded still returns
    // 0 for it.
    const int err = trap_run(block);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Entries that name a type they qualify or rename.
bool is_qualifier_tag(uint16_t tag) {
    switch (tag) {
    case 0x16:
    case 0x21:
    case 0x26:
    case 0x2d:
    case 0x2f:
    case 0x35:
    case 0x37:
    case 0x40:
        return true;
    default:
        return false;
    }
}

// Entries whose type link is the type of what they denote.
bool is_object_tag(uint16_t tag) {
    // This list differs on purpose from the one elf_object_type_class follows: 0x2e and 0x28 have
    // a type link here, but there they are classed as function and enumeration without following
    // it.
    switch (tag) {
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0c:
    case 0x0d:
    case 0x11:
    case 0x14:
    case 0x18:
    case 0x1c:
    case 0x1d:
    case 0x27:
    case 0x28:
    case 0x2e:
    case 0x34:
        return true;
    default:
        return false;
    }
}

// The type an object denotes: its type link for objects, the named type for
// qualifiers, none for labels and variants, the discriminant's type for a
// variant part without one, the object itself for every other type.
DwarfObject* object_type(DwarfObject* obj) {
    // The loop repeats only when a variant part's discriminant is itself a 0x33 entry; other tags
    // are answered on the first pass. The counter bounds a chain of such references that leads
    // back to itself.
    int steps = 0;
    for (;;) {
        const uint16_t tag = obj->tag;
        if (is_qualifier_tag(tag) || is_object_tag(tag))
            return obj->type;
        if (tag == 0x0a || tag == 0x19)
            return nullptr;
        if (tag != 0x33)
            return obj;
        if (obj->type != nullptr)
            return obj->type;
        // get_object_ref_prop traps its own errors, so an unreadable or missing discriminant comes
        // back as null and ends here as "no type" rather than as a raised error.
        DwarfObject* d = get_object_ref_prop(obj, kAttrDiscr);
        if (d == nullptr)
            return nullptr;
        // The discriminant may be an object or a type. A 0x0d entry answers with its type link,
        // while a 0x24 entry is a type already and is returned itself.
        if (d->tag != 0x33) {
            if (is_object_tag(d->tag))
                return d->type;
            if (d->tag == 0x0a || d->tag == 0x19)
                return nullptr;
            return d;
        }
        elf_check_chain_step(&steps);
        obj = d;
    }
}

DwarfObject* nth_child(DwarfObject* obj, uint32_t n) {
    // Counting starts at zero, and running past the last child gives null. The array code relies
    // on that null to learn that no further dimension exists.
    DwarfObject* c = get_dwarf_children(obj);
    while (c != nullptr && n > 0) {
        c = c->sibling;
        n--;
    }
    return c;
}

// The decoded symbol-table entry of a symbol that is one; raises.
void decode_entry(const ElfReaderSymbol* sym, ElfSymbolInfo* info) {
    unpack_elf_symbol_info(sym->sym_section, sym->entry_index, info);
}

bool is_type_without_object(const ElfReaderSymbol* s) {
    return s->symbol_class == SYM_CLASS_TYPE && s->object == nullptr;
}

ElfReaderSymbol* index_type_symbol(Context* owner, uint32_t size) {
    // Builds a type with neither DWARF object nor base. For such a symbol
    // elf_reader_get_symbol_type_class reads the class straight from selector, which is why the
    // class is stored there; the size travels in pseudo_size.
    ElfReaderSymbol* t = elf_alloc_symbol();
    t->symbol_class = SYM_CLASS_TYPE;
    t->selector = TYPE_CLASS_CARDINAL;
    t->pseudo_size = size;
    // The type belongs to the symbols group of the context, so that it is not tied to one member.
    // The context itself is the fallback when there is no group, and a null owner stays null.
    Context* group = owner != nullptr ? context_get_group(owner, CONTEXT_GROUP_SYMBOLS) : nullptr;
    t->owner = group != nullptr ? group : owner;
    return t;
}

// The type a DWARF symbol's type link resolves to, reached from its var object.
ElfReaderSymbol* type_symbol(const ElfReaderSymbol* sym, DwarfObject* type) {
    // Going through find_definition makes a link to a bare declaration yield the full type when
    // one can be found. These calls can raise, so callers run this inside guarded.
    ElfReaderSymbol* res = nullptr;
    object2symbol(sym->var_object, find_definition(type), &res);
    return res;
}

bool names_equal(const char* a, const char* b) {
    // Two missing names count as equal, and a missing name never equals a present one. Two unnamed
    // types can therefore still match on their remaining properties.
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Returns 1 when two entries describe the same thing: equal tag, equal name, matching type links
// and, for 0x2e entries, matching 0x05 children. The step counter is passed down by pointer, so
// the whole recursion draws on one limit instead of each level starting afresh.
int cmp_profiles(DwarfObject* a, DwarfObject* b, int* steps) {
    if (a == b)
        return 1;
    elf_check_chain_step(steps);
    // Tags 0x16, 0x26 and 0x35 are peeled from both sides before anything is compared. A 0x26
    // entry over some type thus matches that type directly: after one hop both pointers are the
    // same and the answer is 1.
    while (a != nullptr && (a->tag == 0x16 || a->tag == 0x26 || a->tag == 0x35)) {
        elf_check_chain_step(steps);
        a = a->type;
    }
    while (b != nullptr && (b->tag == 0x16 || b->tag == 0x26 || b->tag == 0x35)) {
        elf_check_chain_step(steps);
        b = b->type;
    }
    if (a == b)
        return 1;
    if (a == nullptr || b == nullptr || a->tag != b->tag)
        return 0;
    if (!names_equal(a->name, b->name))
        return 0;
    if (!cmp_profiles(a->type, b->type, steps))
        return 0;
    // For other tags the tag, name and type link decide. Children such as members are not
    // compared, so two composites with the same name count as one profile.
    if (a->tag != 0x2e)
        return 1;
    DwarfObject* pa = get_dwarf_children(a);
    DwarfObject* pb = get_dwarf_children(b);
    // Walks the 0x05 children of both entries in step, skipping children with other tags, and
    // compares their types in order; their names play no part.
    for (;;) {
        while (pa != nullptr && pa->tag != 0x05) pa = pa->sibling;
        while (pb != nullptr && pb->tag != 0x05) pb = pb->sibling;
        // The arguments are not interchangeable. When b runs out first, leftover parameters of a
        // are accepted if its name starts with '~'; when a runs out first the answer is 0 whatever
        // the name. find_definition_candidate passes the declaration as a.
        if (pb == nullptr)
            return (a->name != nullptr && a->name[0] == '~') || pa == nullptr ? 1 : 0;
        if (pa == nullptr)
            return 0;
        if (!cmp_profiles(pa->type, pb->type, steps))
            return 0;
        pa = pa->sibling;
        pb = pb->sibling;
    }
}

// Whether the enclosing namespaces of two objects are the same.
bool same_namespaces(DwarfObject* a, DwarfObject* b) {
    int steps = 0;
    DwarfObject* pa = get_dwarf_parent(a);
    DwarfObject* pb = get_dwarf_parent(b);
    for (;;) {
        // A parent that is missing or not tagged 0x39 ends the walk on its side. Both sides have
        // to end at the same depth: an object inside a namespace against one directly under its
        // unit gives na true and nb false, hence false.
        const bool na = pa != nullptr && pa->tag == 0x39;
        const bool nb = pb != nullptr && pb->tag == 0x39;
        if (na != nb)
            return false;
        if (!na)
            return true;
        if (pa->name != nullptr && pa->name == pb->name)
            return true;
        // An unnamed namespace on either side makes the comparison fail, since there is no name to
        // show that the two are the same.
        if (pa->name == nullptr || pb->name == nullptr || std::strcmp(pa->name, pb->name) != 0)
            return false;
        elf_check_chain_step(&steps);
        pa = get_dwarf_parent(pa);
        pb = get_dwarf_parent(pb);
    }
}

bool is_composite_or_interface(uint16_t tag) { return tag == 0x02 || tag == 0x13 || tag == 0x17 || tag == 0x38; }

// A definition of the declaration from the public names of its file, or null.
DwarfObject* find_definition_candidate(DwarfObject* obj) {
    // Composite and interface entries are looked up without regard to OBJ_EXTERNAL. Other entries
    // need that flag on the declaration here and on the candidate in the loop below.
    const bool any = is_composite_or_interface(obj->tag);
    if (!any && (obj->flags & OBJ_EXTERNAL) == 0)
        return nullptr;
    DwarfCache* cache = get_dwarf_cache(get_dwarf_file(obj->unit->file));
    const PubNamesTable& t = cache->pub_names;
    // An empty table has to be rejected before the loop, because the bucket index is taken modulo
    // hash_size.
    if (t.hash_size == 0 || t.hash == nullptr)
        return nullptr;
    // Read once ahead of the loop, since it may involve attribute reads and does not depend on the
    // candidate.
    const char* link_name = get_linkage_name(obj);
    // Entries of one bucket are chained by index and 0 ends the chain. The bucket mixes different
    // names, so each candidate is tested in full, with flag and first-character tests ahead of the
    // costlier profile and linkage-name comparisons.
    for (uint32_t i = t.hash[calc_symbol_name_hash(obj->name) % t.hash_size]; i != 0; i = t.entries[i].next) {
        DwarfObject* c = t.entries[i].object;
        if (c == obj || c->tag != obj->tag)
            continue;
        // Only a real definition will do: another declaration would leave the caller no further
        // on, and an entry that completes a specification is passed over as well.
        if ((c->flags & (OBJ_DECLARATION | OBJ_SPECIFICATION)) != 0)
            continue;
        if (!any && (c->flags & OBJ_EXTERNAL) == 0)
            continue;
        // obj->name is used without a null test here and in the hash above; find_definition
        // returns early for unnamed objects, and any new caller must do the same.
        if (c->name == nullptr || c->name[0] != obj->name[0] || cmp_symbol_names(c->name, obj->name) != 0)
            continue;
        if (!cmp_object_profiles(obj, c))
            continue;
        if (!names_equal(get_linkage_name(c), link_name))
            continue;
        if (!same_namespaces(obj, c))
            continue;
        return c;
    }
    return nullptr;
}

} // namespace

// ---- shared navigation ----

DwarfObject* find_definition(DwarfObject* obj) {
    // Follows stored definition links first and searches the public names only when they run out
    // at a named declaration. Null gives null, and a declaration without a known definition is
    // returned unchanged, so callers must be ready to get a declaration back.
    int steps = 0;
    while (obj != nullptr) {
        while (obj->definition != nullptr) {
            elf_check_chain_step(&steps);
            obj = obj->definition;
        }
        if (obj->name == nullptr || (obj->flags & OBJ_DECLARATION) == 0)
            return obj;
        DwarfObject* def = find_definition_candidate(obj);
        if (def == nullptr)
            return obj;
        elf_check_chain_step(&steps);
        // Remembering the match lets later calls follow the link instead of searching again. A
        // failed search is not remembered and is repeated on the next call.
        obj->definition = def;
        obj = def;
    }
    return obj;
}

int cmp_object_profiles(DwarfObject* a, DwarfObject* b) {
    int steps = 0;
    return cmp_profiles(a, b, &steps);
}

const char* get_linkage_name(DwarfObject* obj) {
    const struct {
        uint32_t flag;
        uint16_t attr;
    } attrs[] = {{OBJ_MIPS_LINKAGE_NAME, kAttrMipsLinkageName},
                 {OBJ_LINKAGE_NAME, kAttrLinkageName},
                 {OBJ_V1_LINKAGE_NAME, kAttrV1LinkageName}};
    // The table order is the order of preference when an entry carries more than one kind of
    // linkage name. The flag test avoids attempting a read for an attribute the entry was not
    // marked with.
    for (const auto& a : attrs) {
        if ((obj->flags & a.flag) == 0)
            continue;
        const char* text = nullptr;
        // Each read is trapped on its own, so an attribute that cannot be read just passes the
        // turn to the next one and in the end to the plain name, which may be null. A string is
        // accepted only if its terminator lies within the v.size bytes of the value.
        trap_run([&] {
            ObjectPropertyValue v;
            read_dwarf_object_property(sym_ctx, sym_frame, obj, a.attr, &v);
            if ((v.form == FORM_STRING || v.form == FORM_STRP || v.form == FORM_GNU_STRP_ALT) && v.addr != nullptr &&
                std::memchr(v.addr, 0, v.size) != nullptr)
                text = reinterpret_cast<const char*>(v.addr);
        });
        if (text != nullptr)
            return text;
    }
    return obj->name;
}

DwarfObject* get_original_type(DwarfObject* obj) {
    if (obj == nullptr)
        return nullptr;
    DwarfObject* t = obj;
    // Objects first step to the type they denote; anything else starts from itself. For example
    // 0x34 -> 0x26 -> 0x16 -> 0x24 ends at the 0x24 entry: one step here and two in the loop
    // below.
    if (is_object_tag(obj->tag) || obj->tag == 0x0a || obj->tag == 0x19 || obj->tag == 0x33)
        t = object_type(obj);
    int steps = 0;
    // A qualifier with no type link is returned as it is, so the result can still carry a
    // qualifier tag. Null comes back only when the object itself denotes no type.
    while (t != nullptr && is_qualifier_tag(t->tag) && t->type != nullptr) {
        elf_check_chain_step(&steps);
        t = t->type;
    }
    return t;
}

// The result is 1 for success and 0 for failure, unlike the 0 and -1 of the slots. On failure
// *value is untouched and errno tells an absent attribute, ERR_SYM_NOT_FOUND, from one that could
// not be read.
int get_num_prop(DwarfObject* obj, uint16_t attr, uint64_t* value) {
    uint64_t v = 0;
    bool found = false;
    const int err = trap_run([&] {
        ObjectPropertyValue pv;
        found = find_and_evaluate_dwarf_object_property_with_args(sym_ctx, sym_frame, obj, attr, nullptr, 0, &pv);
        if (found)
            v = get_numeric_property_value(&pv);
    });
    if (err != 0) {
        errno = err;
        return 0;
    }
    if (!found) {
        errno = ERR_SYM_NOT_FOUND;
        return 0;
    }
    *value = v;
    return 1;
}

DwarfObject* get_object_ref_prop(DwarfObject* obj, uint16_t attr) {
    DwarfObject* res = nullptr;
    const int err = trap_run([&] {
        ObjectPropertyValue pv;
        read_and_evaluate_dwarf_object_property_with_args(sym_ctx, sym_frame, obj, attr, nullptr, 0, &pv);
        // The value is a position within a debug section: the one the property names, or else the
        // section of the object's own unit.
        ElfSection* section = pv.section != nullptr ? pv.section : obj->unit->desc.section;
        res = find_object(section, pv.value);
        if (res == nullptr)
            str_exception(ERR_INV_DWARF, "Invalid debug info entry reference");
    });
    // The error is trapped here and handed over in errno, so callers already inside a guarded
    // block must raise it again if it should stop them.
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    return res;
}

namespace {

// Calls `visit` for each entry of the unit file's symbol tables named like
// the object, until it answers true.
template <class Visit> void for_each_named_entry(DwarfObject* obj, const char* name, Visit&& visit) {
    ElfFile* file = obj->unit->file;
    // The hash is computed once, and each section reduces it by the size of its own table.
    // Unpacking an entry can raise, so callers wrap the whole walk in trap_run.
    const uint32_t hash = calc_symbol_name_hash(name);
    for (uint32_t s = 1; s < file->section_count; s++) {
        ElfSection* sec = &file->sections[s];
        if (sec->name_hash_size == 0 || sec->name_hash == nullptr)
            continue;
        // Index 0 marks the end of a chain and doubles as the empty bucket, so entry 0 is never
        // visited.
        for (int32_t i = sec->name_hash[hash % sec->name_hash_size]; i > 0; i = sec->name_hash_next[i]) {
            ElfSymbolInfo info;
            unpack_elf_symbol_info(sec, static_cast<uint32_t>(i), &info);
            if (info.name == nullptr || info.name[0] != name[0] || cmp_symbol_names(info.name, name) != 0)
                continue;
            // The decoded entry lives only for this iteration; a visitor has to copy out what it
            // wants to keep. Answering true ends the walk over all sections, not just this chain.
            if (visit(info))
                return;
        }
    }
}

// The object's low pc at run time, or false.
bool run_time_low_pc(DwarfObject* obj, uint64_t* addr) {
    *addr = elf_map_to_run_time_address(sym_ctx, obj->unit->file, obj->code_section, obj->low_pc);
    // The mapping call reports failure through errno alone, so nothing may come between it and
    // this test. *addr is written even when the answer is false.
    return errno == 0;
}

} // namespace

void is_assembly_function(ElfReaderSymbol* sym) {
    // Cleared first so that each early exit, and an error trapped below, leaves the symbol marked
    // as not an assembly function.
    sym->is_asm_function = 0;
    DwarfObject* obj = sym->object;
    if (obj == nullptr || obj->tag != 0x0a || (obj->flags & OBJ_LOW_PC) == 0)
        return;
    trap_run([&] {
        const char* name = get_linkage_name(obj);
        if (name == nullptr)
            return;
        for_each_named_entry(obj, name, [&](const ElfSymbolInfo& info) {
            // A label counts as an assembly function when a table entry of type 2 has its name and
            // also lands on its run-time address. The name alone is not enough, because other
            // entries can share it. The match also supplies the size, which is kept in asm_size.
            if (info.type != 2)
                return false;
            uint64_t addr = 0;
            uint64_t label = 0;
            if (elf_symbol_address(sym_ctx, &info, &addr) < 0 || !run_time_low_pc(obj, &label) || addr != label)
                return false;
            sym->address = addr;
            sym->address_valid = 1;
            sym->is_asm_function = 1;
            sym->asm_size = info.size;
            return true;
        });
    });
}

int symbol_is_weak(DwarfObject* obj) {
    // The answer rests on comparing addresses by name, so only external objects that have both a
    // low pc and a name can be judged; the others are reported as not weak.
    if ((obj->flags & (OBJ_EXTERNAL | OBJ_LOW_PC)) != (OBJ_EXTERNAL | OBJ_LOW_PC) || obj->name == nullptr)
        return 0;
    int weak = 0;
    trap_run([&] {
        for_each_named_entry(obj, obj->name, [&](const ElfSymbolInfo& info) {
            if ((info.bind != 1 && info.bind != 2) || (info.type != 1 && info.type != 2))
                return false;
            uint64_t addr = 0;
            uint64_t low = 0;
            if (elf_symbol_address(sym_ctx, &info, &addr) < 0 || !run_time_low_pc(obj, &low))
                return false;
            // An entry at the object's own address says nothing, so the search goes on. An entry
            // of the same name elsewhere decides it: with the low pc at 0x1000 and an entry at
            // 0x2000 the answer is 1. Entries whose address cannot be worked out are skipped.
            if (addr == low)
                return false;
            weak = 1;
            return true;
        });
    });
    return weak;
}

uint32_t elf_object_flag_bits(const DwarfObject* obj, int64_t endianity) {
    // The result adds three independent parts: bits for object flags, bits for the tag, and a
    // byte-order bit. An artificial object with tag 0x18, for instance, gets 0x20000 | 0x10000 |
    // 0x1 = 0x30001.
    uint32_t f = 0;
    const struct {
        uint32_t obj_flag;
        uint32_t bit;
    } by_flag[] = {{OBJ_OPTIONAL, 0x4000},        {OBJ_EXTERNAL, 0x8000},    {OBJ_ARTIFICIAL, 0x20000},
                   {OBJ_PRIVATE, 0x80000},        {OBJ_PROTECTED, 0x100000}, {OBJ_PUBLIC, 0x200000},
                   {OBJ_DATA_LOCATION, 0x8000000}};
    for (const auto& b : by_flag)
        if ((obj->flags & b.obj_flag) != 0)
            f |= b.bit;
    switch (obj->tag) {
    case 0x05:
        f |= 0x1;
        break;
    case 0x18:
        f |= 0x1 | 0x10000;
        break;
    case 0x16:
        f |= 0x2;
        break;
    case 0x26:
        f |= 0x4;
        break;
    case 0x2d:
        f |= 0x8;
        break;
    case 0x21:
        f |= 0x10;
        break;
    case 0x35:
        f |= 0x20;
        break;
    case 0x37:
        f |= 0x40;
        break;
    case 0x17:
        f |= 0x80;
        break;
    case 0x02:
        f |= 0x100;
        break;
    case 0x38:
        f |= 0x200;
        break;
    case 0x40:
        f |= 0x400;
        break;
    case 0x10:
    case TAG_mod_reference:
        f |= 0x800;
        break;
    case 0x42:
        f |= 0x800 | 0x10000000;
        break;
    case 0x2f:
        f |= 0x40000;
        break;
    case 0x04:
        f |= 0x400000;
        break;
    case 0x13:
        f |= 0x800000;
        break;
    case 0x12:
        f |= 0x1000000;
        break;
    case 0x1c:
        f |= 0x2000000;
        break;
    case 0x24:
        // fund_type is read against a different set of codes depending on the tag: ATE_ values for
        // 0x24 and FT_ values for TAG_fund_type. The two boolean tests cannot be merged.
        if (obj->fund_type == ATE_boolean)
            f |= 0x4000000;
        break;
    case TAG_fund_type:
        if (obj->fund_type == FT_boolean)
            f |= 0x4000000;
        break;
    default:
        break;
    }
    // Any other value leaves both byte-order bits clear, which elf_reader_get_symbol_flags takes
    // as the sign to fall back on the byte order of the file.
    if (endianity == 1)
        f |= 0x1000;
    else if (endianity == 2)
        f |= 0x2000;
    return f;
}

int elf_object_type_class(DwarfObject* obj) {
    int steps = 0;
    while (obj != nullptr) {
        // The listed tags take their class from what they link to. The inner break leaves only the
        // switch and the one after it ends the loop, so just the tags that reach continue go round
        // again. A 0x34 entry over 0x26 over a 0x24 with ATE_signed ends as TYPE_CLASS_INTEGER.
        switch (obj->tag) {
        case 0x05:
        case 0x07:
        case 0x0c:
        case 0x0d:
        case 0x16:
        case 0x18:
        case 0x1c:
        case 0x21:
        case 0x26:
        case 0x27:
        case 0x2d:
        case 0x2f:
        case 0x34:
        case 0x35:
        case 0x37:
        case 0x40:
            elf_check_chain_step(&steps);
            obj = obj->type;
            continue;
        default:
            break;
        }
        break;
    }
    // The chain ran out at an entry without a type link. Callers may still improve on this answer
    // from the symbol table.
    if (obj == nullptr)
        return TYPE_CLASS_UNKNOWN;
    switch (obj->tag) {
    case 0x01:
    case 0x12:
        return TYPE_CLASS_ARRAY;
    case 0x02:
    case 0x13:
    case 0x17:
    case 0x38:
        return TYPE_CLASS_COMPOSITE;
    case 0x03:
    case 0x06:
    case 0x14:
    case 0x15:
    case 0x1d:
    case 0x2e:
        return TYPE_CLASS_FUNCTION;
    case 0x04:
    case 0x28:
        return TYPE_CLASS_ENUMERATION;
    case 0x0f:
    case 0x10:
    case 0x42:
    case TAG_mod_pointer:
    case TAG_mod_reference:
        return TYPE_CLASS_POINTER;
    case 0x1f:
        return TYPE_CLASS_MEMBER_PTR;
    case 0x24:
        switch (obj->fund_type) {
        case ATE_address:
            return TYPE_CLASS_POINTER;
        case ATE_boolean:
            return TYPE_CLASS_ENUMERATION;
        case ATE_complex_float:
            return TYPE_CLASS_COMPLEX;
        case ATE_float:
        case ATE_imaginary_float:
            return TYPE_CLASS_REAL;
        case ATE_signed:
        case ATE_signed_char:
        case ATE_signed_fixed:
            return TYPE_CLASS_INTEGER;
        case ATE_unsigned:
        case ATE_unsigned_char:
        case ATE_unsigned_fixed:
        case ATE_UTF:
            return TYPE_CLASS_CARDINAL;
        default:
            return TYPE_CLASS_UNKNOWN;
        }
    case TAG_fund_type: {
        const uint16_t code = obj->fund_type;
        if (code == FT_unsigned_char || code == FT_unsigned_short || code == FT_unsigned_integer ||
            code == FT_unsigned_long || code == FT_void)
            return TYPE_CLASS_CARDINAL;
        if (code == FT_pointer)
            return TYPE_CLASS_POINTER;
        // These range tests depend on the numeric order of the FT_ constants.
        if (code >= FT_float && code <= FT_ext_prec_float)
            return TYPE_CLASS_REAL;
        if (code == FT_boolean)
            return TYPE_CLASS_ENUMERATION;
        // FT_void and FT_boolean have been answered above, so the open ends of these ranges do not
        // affect them. Whatever is left falls through to INTEGER, which is also where a code newly
        // added between the ranges would end up.
        if (code == 0x00 || (code >= FT_complex && code < FT_void) || code > FT_boolean)
            return TYPE_CLASS_UNKNOWN;
        return TYPE_CLASS_INTEGER;
    }
    default:
        return TYPE_CLASS_UNKNOWN;
    }
}

// ---- slots ----

int elf_reader_get_symbol_class(Symbol* s, int* symbol_class) {
    *symbol_class = esym(s)->symbol_class;
    return 0;
}

int elf_reader_get_symbol_update_policy(Symbol* s, char** id, int* policy) {
    // The id is the owner's own string, not a copy. A symbol bound to a frame can change whenever
    // the context runs, so it gets the stricter policy; the others depend only on the memory map.
    ElfReaderSymbol* sym = esym(s);
    *id = sym->owner != nullptr ? sym->owner->id : nullptr;
    *policy = sym->frame != STACK_NO_FRAME ? UPDATE_ON_EXE_STATE_CHANGES : UPDATE_ON_MEMORY_MAP_CHANGES;
    return 0;
}

int elf_reader_get_symbol_frame(Symbol* s, Context** ctx, int* frame) {
    ElfReaderSymbol* sym = esym(s);
    int f = sym->frame;
    // The symbolic top frame is turned into a real frame number at each call, because it moves as
    // the context runs. Getting the same constant back means there is no such number, and then
    // neither output is written.
    if (f == STACK_TOP_FRAME) {
        f = get_top_frame(sym->owner);
        if (f == STACK_TOP_FRAME)
            return -1;
    }
    *ctx = sym->owner;
    *frame = f;
    return 0;
}

int elf_reader_get_symbol_name(Symbol* s, const char** name) {
    ElfReaderSymbol* sym = esym(s);
    if (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr) {
        *name = nullptr;
        // Index 0 means "not a named pseudo type", so synthesized index types and array or pointer
        // types have no name. That is still a success, with a null name.
        if (sym->base == nullptr && sym->entry_index != 0 && sym->entry_index < type_pseudo_symbol_count())
            *name = type_pseudo_symbols[sym->entry_index].name;
        return 0;
    }
    // Here index 0 is a usable entry of the constants table, in contrast to the pseudo types
    // above, and the base is what identifies the symbol as a constant.
    if (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr) {
        *name = sym->entry_index < constant_pseudo_symbol_count() ? constant_pseudo_symbols[sym->entry_index].name
                                                                  : nullptr;
        return 0;
    }
    if (sym->object != nullptr) {
        *name = sym->object->name;
        return 0;
    }
    if (sym->sym_section != nullptr && sym->selector == 0) {
        ElfSymbolInfo info;
        if (guarded([&] { decode_entry(sym, &info); }) < 0)
            return -1;
        *name = info.name;
        if (info.name != nullptr) {
            // Cuts the version suffix off: "foo@@V1" gives n = 3 and a temporary copy "foo". Names
            // without "@@", including those with a single '@', are passed on uncut.
            if (const char* at = std::strstr(info.name, "@@")) {
                const size_t n = static_cast<size_t>(at - info.name);
                char* cut = static_cast<char*>(tmp_alloc(n + 1));
                std::memcpy(cut, info.name, n);
                cut[n] = 0;
                *name = cut;
            }
        }
        return 0;
    }
    // A non-zero selector marks an entry of the PLT, which has no name of its own and borrows that
    // of the dynamic symbol it leads to.
    if (sym->sym_section != nullptr) {
        ElfSymbolInfo info;
        int64_t addend = 0;
        if (elf_find_plt_dynsym(sym->sym_section, sym->entry_index, &info, &addend) < 0)
            return -1;
        *name = nullptr;
        if (info.name == nullptr)
            return 0;
        char suffix[32] = "";
        if (addend != 0)
            std::snprintf(suffix, sizeof(suffix), "+0x%x", static_cast<unsigned>(addend));
        const size_t n = std::strlen(info.name);
        // Room for the name, "@plt", the suffix and the terminator. For "foo" with addend 0x10 the
        // text is "foo@plt+0x10" and takes 3 + 4 + 5 + 1 = 13 bytes. The final strcpy writes the
        // terminator, even for an empty suffix.
        char* text = static_cast<char*>(tmp_alloc(n + 4 + std::strlen(suffix) + 1));
        std::memcpy(text, info.name, n);
        std::memcpy(text + n, "@plt", 4);
        std::strcpy(text + n + 4, suffix);
        *name = text;
        return 0;
    }
    *name = nullptr;
    return 0;
}

int elf_reader_get_symbol_flags(Symbol* s, uint32_t* flags) {
    ElfReaderSymbol* sym = esym(s);
    uint32_t f = 0;
    // Symbols with a base have no DWARF object to ask. The one bit reported is 0x10000, for a
    // synthesized type whose base is a reference; constants and other synthesized types get 0.
    if (sym->base != nullptr) {
        *flags = is_type_without_object(sym) && sym->base->symbol_class == SYM_CLASS_REFERENCE ? 0x10000 : 0;
        return 0;
    }
    if (is_type_without_object(sym)) {
        *flags = 0;
        return 0;
    }
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    if (sym->sym_section != nullptr && sym->selector == 0) {
        ElfSymbolInfo info;
        if (guarded([&] { decode_entry(sym, &info); }) < 0)
            return -1;
        if (info.bind == 1 || info.bind == 2)
            f |= 0x8000;
    }
    DwarfObject* obj = sym->object;
    if (obj != nullptr) {
        int64_t endianity = -1;
        const uint16_t tag = obj->tag;
        uint64_t v = 0;
        // An absent or unreadable attribute keeps endianity at -1, which sets neither byte-order
        // bit.
        if ((tag == 0x05 || tag == 0x24 || tag == 0x27 || tag == 0x34) && get_num_prop(obj, kAttrEndianity, &v))
            endianity = static_cast<int64_t>(v);
        f |= elf_object_flag_bits(obj, endianity);
        const int c = sym->symbol_class;
        // Data and types without a byte order of their own take that of the file, so exactly one
        // of the two bits is set for them. Functions are left without either.
        if ((f & 0x3000) == 0 && (c == SYM_CLASS_VALUE || c == SYM_CLASS_REFERENCE || c == SYM_CLASS_TYPE))
            f |= obj->unit->file->big_endian ? 0x1000 : 0x2000;
    }
    *flags = f;
    return 0;
}

int elf_reader_get_symbol_type(Symbol* s, Symbol** type) {
    ElfReaderSymbol* sym = esym(s);
    // A synthesized type is its own type. Handing back the same symbol lets a caller ask for the
    // type of a type without a special case.
    if (sym->symbol_class == SYM_CLASS_TYPE && sym->object == nullptr) {
        *type = s;
        return 0;
    }
    if (sym->symbol_class == SYM_CLASS_FUNCTION) {
        if (sym->is_asm_function || sym->object == nullptr) {
            *type = nullptr;
            return 0;
        }
        // Function symbols get a synthesized type whose base is the function itself. The type
        // class and base type slots recognise it by that base, the latter answering with the
        // return type. Assembly functions and functions without an object have no such type.
        ElfReaderSymbol* t = elf_alloc_symbol();
        t->symbol_class = SYM_CLASS_TYPE;
        t->base = sym;
        t->owner = sym->owner;
        t->frame = sym->frame;
        *type = msym(t);
        return 0;
    }
    if (sym->object == nullptr) {
        if (sym->symbol_class == SYM_CLASS_VALUE && sym->base != nullptr) {
            *type = msym(sym->base);
            return 0;
        }
        // The answer is null in any case, but the state is still set so that a symbol that can no
        // longer be used reports its error.
        if (elf_set_symbol_state(sym) < 0)
            return -1;
        *type = nullptr;
        return 0;
    }
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    return guarded([&] {
        // For a qualifier symbol this gives the type it names, not the qualifier itself. The
        // symbol answers for itself only when its object is a type that object_type returns
        // unchanged.
        DwarfObject* t = object_type(sym->object);
        if (t == nullptr)
            *type = nullptr;
        else if (t == sym->object)
            *type = s;
        else
            *type = msym(type_symbol(sym, t));
    });
}

int elf_reader_get_symbol_type_class(Symbol* s, int* type_class) {
    ElfReaderSymbol* sym = esym(s);
    int steps = 0;
    // A constant has the class of the type it is based on, so its bases are followed first. This
    // runs outside any trap, which is why the limit is checked by hand instead of with
    // elf_check_chain_step.
    while (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr) {
        if (++steps > kElfMaxChainSteps)
            return fail(ERR_INV_DWARF, nullptr);
        sym = sym->base;
    }
    if (sym->is_asm_function) {
        *type_class = TYPE_CLASS_FUNCTION;
        return 0;
    }
    if (is_type_without_object(sym)) {
        // Synthesized types are told apart by their fields: without a base, selector holds the
        // class; a function as base makes a function type; otherwise a non-zero length means an
        // array and zero a pointer.
        if (sym->base == nullptr)
            *type_class = static_cast<int>(sym->selector);
        else if (sym->base->symbol_class == SYM_CLASS_FUNCTION)
            *type_class = TYPE_CLASS_FUNCTION;
        else
            *type_class = sym->length != 0 ? TYPE_CLASS_ARRAY : TYPE_CLASS_POINTER;
        return 0;
    }
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    return guarded([&] {
        int tc = sym->object != nullptr ? elf_object_type_class(sym->object) : TYPE_CLASS_UNKNOWN;
        // The symbol table is consulted only if DWARF gives no class. PLT entries are functions,
        // and an entry of type 0 counts as one only when its section has flag 0x4.
        if (tc == TYPE_CLASS_UNKNOWN && sym->sym_section != nullptr) {
            if (sym->selector != 0) {
                tc = TYPE_CLASS_FUNCTION;
            } else {
                ElfSymbolInfo info;
                decode_entry(sym, &info);
                if (info.type == 2 || info.type == 10 ||
                    (info.type == 0 && info.section != nullptr && (info.section->flags & 0x4) != 0))
                    tc = TYPE_CLASS_FUNCTION;
            }
        }
        *type_class = tc;
    });
}

int elf_reader_get_symbol_base_type(Symbol* s, Symbol** base_type) {
    ElfReaderSymbol* sym = esym(s);
    if (is_type_without_object(sym)) {
        ElfReaderSymbol* base = sym->base;
        if (base == nullptr)
            return wrong_kind();
        // A reference serving as base has no known type behind it, so there is nothing to hand
        // back. For an array or pointer over a type, the base symbol itself is the answer.
        if (base->symbol_class == SYM_CLASS_REFERENCE)
            return no_debug_info();
        if (base->symbol_class != SYM_CLASS_FUNCTION) {
            *base_type = msym(base);
            return 0;
        }
        // This is the function type built by elf_reader_get_symbol_type, and its base type is the
        // return type. A function without a type link reports missing debug info, not a type of
        // its own.
        if (base->object == nullptr)
            return no_debug_info();
        if (elf_set_symbol_state(base) < 0)
            return -1;
        if (base->object->type == nullptr)
            return no_debug_info();
        return guarded([&] {
            ElfReaderSymbol* res = nullptr;
            object2symbol(base->var_object, base->object->type, &res);
            *base_type = msym(res);
        });
    }
    if (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr)
        return wrong_kind();
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    DwarfObject* obj = sym->object;
    if (sym->symbol_class == SYM_CLASS_FUNCTION) {
        if (obj == nullptr || obj->type == nullptr)
            return no_debug_info();
        return guarded([&] { *base_type = msym(type_symbol(sym, obj->type)); });
    }
    // rc carries refusals that are not raised: fail has already set errno, but guarded returns 0
    // for them. The final line lets a raised error take precedence.
    int rc = 0;
    const int err = guarded([&] {
        DwarfObject* t = get_original_type(obj);
        if (t == nullptr) {
            rc = no_debug_info();
            return;
        }
        // An array keeps its dimensions as children and selector counts those already peeled off.
        // With two dimensions, selector 0 finds child 1 and gives the same entry with selector 1;
        // then child 2 is missing and the element type follows from the type link below.
        if (t->tag == 0x01 && nth_child(t, sym->selector + 1) != nullptr) {
            ElfReaderSymbol* res = nullptr;
            object2symbol(sym->var_object, t, &res);
            res->selector = sym->selector + 1;
            res->var_object = sym->var_object;
            *base_type = msym(res);
            return;
        }
        if (t->type == nullptr) {
            rc = wrong_kind();
            return;
        }
        ElfReaderSymbol* res = type_symbol(sym, t->type);
        // The variable the type was reached from is carried over, so later questions about the
        // result start from the same object.
        res->var_object = sym->var_object;
        *base_type = msym(res);
    });
    return err < 0 ? err : rc;
}

int elf_reader_get_symbol_index_type(Symbol* s, Symbol** index_type) {
    ElfReaderSymbol* sym = esym(s);
    if (is_type_without_object(sym)) {
        // Only arrays and pointers built over a type have an index type here. A function type has
        // a function as its base and is refused, as is a plain pseudo type without a base.
        if (sym->base == nullptr || sym->base->symbol_class != SYM_CLASS_TYPE)
            return wrong_kind();
        *index_type = msym(index_type_symbol(sym->owner, context_word_size(sym->owner)));
        return 0;
    }
    if (sym->symbol_class == SYM_CLASS_FUNCTION)
        return wrong_kind();
    if (sym->symbol_class == SYM_CLASS_VALUE && sym->object == nullptr && sym->base != nullptr)
        return wrong_kind();
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    int rc = 0;
    const int err = guarded([&] {
        DwarfObject* t = get_original_type(sym->object);
        if (t == nullptr) {
            rc = no_debug_info();
            return;
        }
        if (t->tag == 0x01) {
            // selector names the current dimension, in step with the base type slot: after one
            // base type step on a two-dimensional array it is 1, and the index type comes from the
            // second child.
            DwarfObject* dim = nth_child(t, sym->selector);
            if (dim == nullptr) {
                rc = wrong_kind();
                return;
            }
            ElfReaderSymbol* res = nullptr;
            object2symbol(sym->var_object, dim, &res);
            *index_type = msym(res);
            return;
        }
        // Tag 0x12 has no dimension entry to read, so the index type is made up as an unsigned
        // number of the unit's address size.
        if (t->tag == 0x12) {
            *index_type = msym(index_type_symbol(sym->owner, t->unit->desc.address_size));
            return;
        }
        rc = wrong_kind();
    });
    return err < 0 ? err : rc;
}

int elf_reader_get_symbol_container(Symbol* s, Symbol** container) {
    ElfReaderSymbol* sym = esym(s);
    int steps = 0;
    // Synthesized types have no place in the debug info, so the question goes to what they were
    // built from, possibly through several layers.
    while (is_type_without_object(sym) && sym->base != nullptr) {
        if (++steps > kElfMaxChainSteps)
            return fail(ERR_INV_DWARF, nullptr);
        sym = sym->base;
    }
    if (sym->object == nullptr)
        return no_debug_info();
    if (elf_set_symbol_state(sym) < 0)
        return -1;
    int rc = 0;
    const int err = guarded([&] {
        DwarfObject* obj = sym->object;
        DwarfObject* found = nullptr;
        DwarfObject* orig = sym->symbol_class == SYM_CLASS_TYPE ? get_original_type(obj) : nullptr;
        // A member pointer type is contained by the class it points into, not by the scope it was
        // declared in. Without that attribute there is no sensible answer, so the error is raised.
        if (orig != nullptr && orig->tag == 0x1f) {
            found = get_object_ref_prop(orig, kAttrContainingType);
            if (found == nullptr)
                str_exception(ERR_INV_DWARF, "Invalid AT_containing_type attribute");
        } else {
            DwarfObject* parent = get_dwarf_parent(obj);
            // An entry directly under the unit may be the body of something declared elsewhere. A
            // method defined outside its class refers to the declaration inside it, and the parent
            // of that declaration is the container wanted.
            if (parent != nullptr && is_unit_tag(parent->tag)) {
                DwarfObject* reached = obj;
                // The abstract origin is followed before the specification because the origin can
                // itself be an entry that completes a declaration; the second test therefore looks
                // at the entry reached, not at obj.
                if ((reached->flags & OBJ_ABSTRACT_ORIGIN) != 0) {
                    reached = get_object_ref_prop(reached, kAttrAbstractOrigin);
                    // get_object_ref_prop has trapped the error and left it in errno, so it is
                    // raised again here to make the slot fail instead of using the unit as
                    // container.
                    if (reached == nullptr)
                        exception(errno);
                }
                if ((reached->flags & OBJ_SPECIFICATION) != 0) {
                    reached = get_object_ref_prop(reached, kAttrSpecification);
                    if (reached == nullptr)
                        exception(errno);
                }
                DwarfObject* p = reached != obj ? get_dwarf_parent(reached) : nullptr;
                // Without a reference, or when the entry reached has no parent, the unit remains
                // the container.
                found = p != nullptr ? p : parent;
            } else if (parent != nullptr) {
                found = parent;
            } else if (is_pseudo_tag(obj->tag)) {
                found = obj->unit->object;
            } else if (is_unit_tag(obj->tag)) {
                *container = nullptr;
                return;
            } else {
                rc = wrong_kind();
                return;
            }
        }
        ElfReaderSymbol* res = nullptr;
        object2symbol(nullptr, found, &res);
        *container = msym(res);
    });
    return err < 0 ? err : rc;
}

int elf_reader_get_array_symbol(Symbol* s, uint64_t length, Symbol** ptr) {
    ElfReaderSymbol* sym = esym(s);
    // A value or function cannot be an element type; callers must pass its type instead.
    if (sym->symbol_class != SYM_CLASS_UNKNOWN && sym->symbol_class != SYM_CLASS_TYPE)
        return wrong_kind();
    ElfReaderSymbol* t = elf_alloc_symbol();
    t->symbol_class = SYM_CLASS_TYPE;
    t->owner = sym->owner;
    t->frame = sym->frame;
    // The new type points at the given symbol and does not copy it. Length 0 is accepted and means
    // a pointer, since the type class slot separates the two by length alone.
    t->base = sym;
    t->length = length;
    *ptr = msym(t);
    return 0;
}

int elf_reader_get_funccall_info(Symbol* s, Symbol** args, unsigned args_cnt, FunctionCallInfo** res) {
    ElfReaderSymbol* sym = esym(s);
    // The register numbering scheme is taken from the object's unit, so a function known only from
    // the symbol table cannot be called this way.
    if (sym->object == nullptr)
        return fail(ERR_OTHER, "Func call injection info not available");
    // The block is temporary and starts zeroed, and args is stored as a pointer, so the caller's
    // array has to stay in place while the result is in use. *res is written only once the
    // location expression has been obtained.
    auto* info = static_cast<FunctionCallInfo*>(tmp_alloc_zero(sizeof(FunctionCallInfo)));
    info->scheme = sym->object->unit->reg_id_scheme;
    info->ctx = sym->owner;
    info->func = s;
    info->args = args;
    info->args_cnt = args_cnt;
    if (get_function_call_location_expression(info) < 0)
        return -1;
    *res = info;
    return 0;
}

// ---- run-time addresses of symbol-table entries ----

int elf_symbol_address(Context* ctx, const ElfSymbolInfo* info, uint64_t* address) {
    constexpr uint32_t kShnUndef = 0, kShnAbs = 0xfff1, kShnCommon = 0xfff2;
    // Each failure returns -1 with errno set and leaves *address untouched, so the callers that
    // scan many entries can simply move on to the next.
    if (info->type == 10)
        return fail(ERR_OTHER, "Cannot get address of ELF symbol: indirect symbol");
    if (info->type > 2)
        return fail(ERR_OTHER, "Cannot get address of ELF symbol: wrong symbol type");
    ElfSection* section = info->section;
    // An entry of type 0 is accepted only when its section has flag 0x2 or when it is absolute.
    // Without such a section there is nothing in memory for the value to refer to.
    if (info->type == 0 && (section == nullptr || (section->flags & 0x2) == 0)) {
        if (info->section_index == kShnAbs) {
            *address = info->value;
            return 0;
        }
        return fail(ERR_OTHER, "Cannot get address of ELF symbol: wrong symbol type");
    }
    if (info->section_index == kShnUndef)
        return fail(ERR_OTHER, "Cannot get address of ELF symbol: the symbol is undefined");
    if (info->section_index == kShnCommon)
        return fail(ERR_OTHER, "Cannot get address of ELF symbol: the symbol is a common block");
    // An absolute value is not relative to any section, so it is returned without being mapped.
    if (info->section_index == kShnAbs || section == nullptr) {
        *address = info->value;
        return 0;
    }
    ElfFile* file = section->file;
    uint64_t value = info->value;
    // In files of type 1 the value is an offset into its section, so the section address is added:
    // 0x400 plus 0x10 gives 0x410. In other files the value is already an address.
    if (file->type == 1)
        value += section->address;
    // A symbol marking the end of a section lies one past its last byte, an address the section
    // does not cover. The last byte is mapped instead and 1 added: for address 0x1000 and size
    // 0x200, value 0x1200 is mapped through 0x11ff. An empty section has no last byte and is left
    // out.
    if (section->size != 0 && value == section->address + section->size) {
        const uint64_t rt = elf_map_to_run_time_address(ctx, file, section, value - 1);
        if (errno != 0)
            return -1;
        *address = rt + 1;
        return 0;
    }
    if (file->machine == 21 && (file->flags & 3) <= 1 && (info->type == 0 || info->type == 2) &&
        file->opd_section != 0 && section->index == file->opd_section) {
        // An ELFv1 function symbol names its descriptor; the code is where
        // the descriptor's first word points.
        const int err = guarded([&] {
            if (elf_load(section) < 0)
                exception(errno);
            const uint64_t offs = value - section->address;
            // offs wraps around when value lies below the section, and the first test catches
            // that. The second makes sure that all 8 bytes of the word are inside the section
            // before they are read.
            if (value < section->address || offs + 8 > section->size || section->data == nullptr)
                str_exception(ERR_INV_FORMAT, "Invalid OPD entry");
            uint64_t word = 0;
            std::memcpy(&word, section->data + offs, 8);
            // The word is brought into host order before relocation, as drl_relocate works on it
            // as a number and may change it.
            if (file->byte_swap)
                word = __builtin_bswap64(word);
            ElfSection* target = nullptr;
            drl_relocate(section, offs, &word, 8, &target);
            value = word;
            // Relocation can place the code in another section. The final mapping has to use that
            // section, because value no longer belongs to the descriptor's.
            if (target != nullptr)
                section = target;
        });
        if (err < 0)
            return -1;
    }
    const uint64_t rt = elf_map_to_run_time_address(ctx, file, section, value);
    // As above, errno is the mapping's only sign of failure and must be tested directly after the
    // call.
    if (errno != 0)
        return -1;
    *address = rt;
    return 0;
}
