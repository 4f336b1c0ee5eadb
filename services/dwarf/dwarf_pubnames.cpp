// The public-names table.

#include "services/dwarf/dwarf_pubnames.h"

#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_internal.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"

namespace {

constexpr uint32_t kPubFlagMask = 0xfe85ff;

bool same_name(const char* a, const char* b) {
    // Names of the string table are shared by every entry that has them.
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return strcmp(a, b) == 0;
}

// Hashes of the names met while a table is built, by the address of the
// name: the same declarations come back in every unit, with their names at
// the same place of the string table, and long template names cost more to
// hash than to find here. Direct-mapped; a slot holds the last name that
// fell into it.
struct NameHashMemo {
    struct Slot {
        const char* name;
        uint32_t hash;
    };
    // A slot for about every 128 bytes of the section, a power of two
    // between 2^10 and 2^18: the distinct names grow with the section.
    explicit NameHashMemo(uint64_t section_size) {
        uint32_t n = 1u << 10;
        while (n < (1u << 18) && n < section_size / 128) n <<= 1;
        slots.reserve(n);
        loc_populate(slots.data(), sizeof(Slot) * n);
        slots.resize(n);
        mask = n - 1;
    }
    std::vector<Slot> slots;
    uint32_t mask = 0;

    Slot& slot(const char* name) {
        uintptr_t p = reinterpret_cast<uintptr_t>(name);
        return slots[(p ^ (p >> 16)) & mask];
    }
    void prefetch(const char* name) { __builtin_prefetch(&slot(name)); }
    uint32_t hash(const char* name) {
        Slot& s = slot(name);
        if (s.name != name) {
            s.name = name;
            s.hash = calc_symbol_name_hash(name);
        }
        return s.hash;
    }
};

// The memo of the build in progress, or null outside a build.
NameHashMemo* sMemo = nullptr;

uint32_t name_hash(const char* name) { return sMemo != nullptr ? sMemo->hash(name) : calc_symbol_name_hash(name); }

bool same_leaf(const DwarfObject* e, const DwarfObject* n) {
    if (!same_name(e->name, n->name))
        return false;
    return e->tag != TAG_base_type || e->fund_type == n->fund_type;
}

bool equal_entries(const DwarfObject* e, const DwarfObject* n) {
    if (e->tag != n->tag || (e->flags & kPubFlagMask) != (n->flags & kPubFlagMask))
        return false;
    if (e->parent == n->parent)
        return same_leaf(e, n);
    const DwarfObject* pe = e->parent;
    const DwarfObject* pn = n->parent;
    // Scopes nest no deeper than the entry trees, which the reader bounds.
    for (;;) {
        if (pe == nullptr || pn == nullptr)
            return false;
        if (pe->tag != pn->tag)
            return false;
        if (pe->tag != TAG_namespace)
            return same_leaf(e, n);
        if (!same_name(pe->name, pn->name))
            return false;
        pe = pe->parent;
        pn = pn->parent;
        if (pe == pn)
            return same_leaf(e, n);
    }
}

bool dedup_tag(uint16_t tag) {
    switch (tag) {
    case TAG_class_type:
    case TAG_enumeration_type:
    case TAG_structure_type:
    case TAG_typedef:
    case TAG_union_type:
    case TAG_base_type:
    case TAG_enumerator:
    case TAG_variable:
    case TAG_interface_type:
        return true;
    default:
        return false;
    }
}

void reset_table(PubNamesTable* t) {
    memset(t->hash, 0, sizeof(uint32_t) * t->hash_size);
    t->entry_cnt = 1;
}

bool is_pub_section(const ElfSection* s) {
    return s->name != nullptr && s->size != 0 && s->type != 8 /* SHT_NOBITS */ &&
           (strcmp(s->name, ".debug_pubnames") == 0 || strcmp(s->name, ".debug_pubtypes") == 0);
}

void read_pub_section(DwarfCache* cache, ElfSection* pub, ElfSection* main_section) {
    dio_EnterSection(nullptr, pub, 0);
    while (dio_GetPos() < pub->size) {
        DioSetHeader set;
        if (!dio_ReadSetHeader(pub->size, &set))
            continue;
        const uint64_t next = set.next;
        const int offset_size = set.offset_size;
        ElfSection* unit_section = set.unit_section;
        uint64_t unit_offset = set.unit_offset;
        ElfSection* unused = nullptr;
        uint64_t unit_length = dio_ReadAddressX(&unused, offset_size);
        if (unit_section == nullptr)
            unit_section = main_section;
        uint64_t rel = unit_offset - unit_section->address;
        if (rel > unit_section->size || unit_length > unit_section->size - rel)
            str_fmt_exception(ERR_INV_DWARF, "Invalid unit size in %s section", pub->name);
        DwarfCache* owner = unit_section->file->dwarf_cache;
        for (;;) {
            uint64_t obj_offset = dio_ReadAddressX(&unused, offset_size);
            if (obj_offset == 0)
                break;
            if (obj_offset >= unit_length)
                str_fmt_exception(ERR_INV_DWARF, "Invalid object offset in %s section", pub->name);
            const char* name = dio_ReadString();
            if (name == nullptr || owner == nullptr)
                continue;
            DwarfObject* obj = vyr_dwarf::find_object_in_hash(owner, unit_section, unit_offset + obj_offset);
            if (obj == nullptr || obj->tag == 0 || obj->name == nullptr || strcmp(obj->name, name) != 0 ||
                (obj->flags & OBJ_PUB_NAME) != 0)
                continue;
            add_pub_name(&cache->pub_names, obj);
        }
        dio_SetPos(next);
    }
    dio_ExitSection();
}

} // namespace

namespace {

// add_pub_name with the name's hash already known.
void add_hashed(PubNamesTable* t, DwarfObject* obj, uint32_t hash) {
    obj->flags |= OBJ_PUB_NAME;
    uint32_t h = hash % t->hash_size;
    if (dedup_tag(obj->tag)) {
        // Entries of other names are passed by their hash alone.
        for (uint32_t i = t->hash[h]; i != 0; i = t->entries[i].next)
            if (t->entries[i].name_hash == hash && equal_entries(t->entries[i].object, obj))
                return;
    }
    if (t->entry_cnt >= t->entry_max) {
        uint32_t n = t->entry_max + t->entry_max / 2 + 1;
        t->entries = static_cast<PubName*>(loc_realloc(t->entries, sizeof(PubName) * n));
        t->entry_max = n;
    }
    PubName* e = t->entries + t->entry_cnt;
    e->object = obj;
    e->name_hash = hash;
    e->next = t->hash[h];
    t->hash[h] = t->entry_cnt++;
}

bool wanted_member(const DwarfObject* c) {
    return (c->flags & OBJ_PUB_NAME) == 0 && c->definition == nullptr && c->name != nullptr;
}

} // namespace

void add_pub_name(PubNamesTable* t, DwarfObject* obj) { add_hashed(t, obj, name_hash(obj->name)); }

void add_namespace(PubNamesTable* t, DwarfObject* scope) {
    // Members are taken in batches: the names, buckets and first entries of
    // a batch are fetched together before its members are added in order,
    // so that their cache misses overlap instead of coming one by one.
    constexpr int kBatch = 16;
    constexpr uintptr_t kAhead = 8;
    DwarfObject* batch[kBatch];
    bool taken[kBatch];
    uint32_t hash[kBatch];
    uint32_t bucket[kBatch];
    DwarfObject* c = get_dwarf_children(scope);
    while (c != nullptr) {
        int n = 0;
        for (DwarfObject* p = c; p != nullptr && n < kBatch; p = p->sibling) {
            // Siblings are mostly made one after the other, so the objects
            // a few records on are fetched while the chain is followed (the
            // first line of each holds all that is read here).
            uintptr_t ahead = reinterpret_cast<uintptr_t>(p) + kAhead * sizeof(DwarfObject);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead));
            batch[n++] = p;
        }
        for (int i = 0; i < n; i++) {
            taken[i] = wanted_member(batch[i]);
            if (batch[i]->name != nullptr) {
                __builtin_prefetch(batch[i]->name);
                // The memo of a member taken is read next.
                if (sMemo != nullptr && taken[i])
                    sMemo->prefetch(batch[i]->name);
            }
        }
        // Only the buckets of members taken are fetched; any other member
        // gets its bucket when it is added.
        for (int i = 0; i < n; i++) {
            if (taken[i]) {
                hash[i] = name_hash(batch[i]->name);
                bucket[i] = hash[i] % t->hash_size;
                __builtin_prefetch(t->hash + bucket[i]);
            }
        }
        for (int i = 0; i < n; i++) {
            uint32_t first = taken[i] ? t->hash[bucket[i]] : 0;
            if (first != 0)
                __builtin_prefetch(t->entries + first);
        }
        // The first entry's object is compared only when it has the name.
        for (int i = 0; i < n; i++) {
            uint32_t first = taken[i] ? t->hash[bucket[i]] : 0;
            if (first != 0 && t->entries[first].name_hash == hash[i])
                __builtin_prefetch(t->entries[first].object);
        }
        for (int i = 0; i < n; i++) {
            c = batch[i];
            if (wanted_member(c))
                add_hashed(t, c, taken[i] ? hash[i] : name_hash(c->name));
            if (c->tag == TAG_enumeration_type) {
                for (DwarfObject* e = get_dwarf_children(c); e != nullptr; e = e->sibling)
                    if ((e->flags & OBJ_PUB_NAME) == 0 && e->name != nullptr)
                        add_pub_name(t, e);
            } else if (c->tag == TAG_namespace) {
                add_namespace(t, c);
            }
        }
        c = batch[n - 1]->sibling;
    }
}

void load_pub_names(DwarfCache* cache, ElfSection* main_section) {
    ElfFile* file = cache->file;
    PubNamesTable* t = &cache->pub_names;
    t->hash_size = static_cast<uint32_t>(main_section->size / 151 + 16);
    t->hash = static_cast<uint32_t*>(loc_alloc_zero(sizeof(uint32_t) * t->hash_size));
    t->entry_max = t->hash_size;
    t->entries = static_cast<PubName*>(loc_alloc_zero(sizeof(PubName) * t->entry_max));
    t->entry_cnt = 1;
    NameHashMemo memo(main_section->size);
    struct MemoScope {
        explicit MemoScope(NameHashMemo* m) { sMemo = m; }
        ~MemoScope() { sMemo = nullptr; }
    } memo_scope(&memo);
    int error = trap_run([&] {
        for (uint32_t i = 1; i < file->section_count; i++)
            if (is_pub_section(file->sections + i))
                read_pub_section(cache, file->sections + i, main_section);
    });
    if (error != 0) {
        dio_ExitSection();
        trace(LOG_ELF, "Ignoring broken public names sections: %s.", errno_to_str(error));
        // Objects taken from the broken sections keep their mark only while
        // they are in the table; the unit walk must be able to add them again.
        for (uint32_t i = 1; i < t->entry_cnt; i++) t->entries[i].object->flags &= ~OBJ_PUB_NAME;
        reset_table(t);
    }
    for (uint32_t i = 1; i < file->section_count; i++) {
        for (DwarfObject* u = cache->sections[i].units; u != nullptr; u = u->sibling) {
            add_namespace(t, u);
            if (u->name != nullptr && (u->flags & OBJ_PUB_NAME) == 0)
                add_pub_name(t, u);
        }
    }
}
