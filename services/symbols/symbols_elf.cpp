// The ELF/DWARF symbol reader's records, module state and IDs: how a symbol
// is made from a debug-information entry (class, owner, frame binding,
// declaration score), the state every operation sets before reading DWARF
// data, and the ID text that names a symbol across events, written and
// parsed as exact inverses.
#include "services/symbols/symbols_elf.h"

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_internal.h"
#include "services/elf/elf_map.h"
#include "services/memorymap.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_elf_internal.h"

// These three are set together by get_sym_context and say for which context, frame and code
// address the current operation works. object2symbol reads the first two to choose a new symbol's
// owner and frame, so they must be set before any symbol is made.
Context* sym_ctx = nullptr;
int sym_frame = STACK_NO_FRAME;
uint64_t sym_ip = 0;
ElfReaderSymbol* find_symbol_list = nullptr;

const TypePseudoSymbol type_pseudo_symbols[] = {
    {"", 0, 0}, // rows count from 1
    {"void", 0, TYPE_CLASS_CARDINAL},
    {"uint8_t", 1, TYPE_CLASS_CARDINAL},
    {"uint16_t", 2, TYPE_CLASS_CARDINAL},
    {"uint32_t", 4, TYPE_CLASS_CARDINAL},
    {"uint64_t", 8, TYPE_CLASS_CARDINAL},
    {"int8_t", 1, TYPE_CLASS_INTEGER},
    {"int16_t", 2, TYPE_CLASS_INTEGER},
    {"int32_t", 4, TYPE_CLASS_INTEGER},
    {"int64_t", 8, TYPE_CLASS_INTEGER},
    {"char16_t", 2, TYPE_CLASS_CARDINAL},
    {"char32_t", 4, TYPE_CLASS_CARDINAL},
    {"float32_t", 4, TYPE_CLASS_REAL},
    {"float64_t", 8, TYPE_CLASS_REAL},
    {nullptr, 0, 0},
};

const ConstantPseudoSymbol constant_pseudo_symbols[] = {
    {"false", "bool", 0}, {"true", "bool", 1}, {"false", "boolean", 0}, {"true", "boolean", 1}, {nullptr, nullptr, 0},
};

// Both counts leave out the closing null row. For types the empty row 0 is still counted, so the
// result is 14 and the usable rows are 1 to 13.
uint32_t type_pseudo_symbol_count() { return sizeof(type_pseudo_symbols) / sizeof(type_pseudo_symbols[0]) - 1; }
uint32_t constant_pseudo_symbol_count() {
    return sizeof(constant_pseudo_symbols) / sizeof(constant_pseudo_symbols[0]) - 1;
}

// Guards loops that follow links between entries, since damaged debug information can link back to
// itself. The caller starts the counter at 0 and must run under a trap, because passing the limit
// throws.
void elf_check_chain_step(int* steps) {
    if (++*steps > kElfMaxChainSteps)
        exception(ERR_INV_DWARF);
}

ElfReaderSymbol* elf_alloc_symbol() {
    auto* sym = static_cast<ElfReaderSymbol*>(tmp_alloc_zero(sizeof(ElfReaderSymbol)));
    sym->reader = &elf_reader_symbol_reader;
    sym->magic = kSymbolMagic;
    // Zeroed memory would read as frame 0, which is a real frame, so "no frame" has to be set
    // explicitly.
    sym->frame = STACK_NO_FRAME;
    return sym;
}

// Maps a DWARF tag to a symbol class. Tags not listed give the unknown class; 0x0a is one of them,
// and object2symbol may still turn such an entry into a function.
int elf_tag_symbol_class(uint16_t tag) {
    switch (tag) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x0f:
    case 0x10:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x1f:
    case 0x20:
    case 0x21:
    case 0x24:
    case 0x26:
    case 0x29:
    case 0x2d:
    case 0x2f:
    case 0x31:
    case 0x35:
    case 0x37:
    case 0x38:
    case 0x3b:
    case 0x3e:
    case 0x40:
    case 0x42:
    case TAG_fund_type:
    case TAG_mod_pointer:
    case TAG_mod_reference:
        return SYM_CLASS_TYPE;
    case 0x05:
    case 0x07:
    case 0x0c:
    case 0x0d:
    case 0x18:
    case 0x1c:
    case 0x34:
        return SYM_CLASS_REFERENCE;
    case 0x03:
    case 0x06:
    case 0x14:
    case 0x1d:
    case 0x2e:
        return SYM_CLASS_FUNCTION;
    case 0x0b:
    case 0x22:
    case 0x25:
    case 0x32:
        return SYM_CLASS_BLOCK;
    case 0x11:
    case 0x3c:
        return SYM_CLASS_COMP_UNIT;
    case 0x19:
        return SYM_CLASS_VARIANT;
    case 0x27:
    case 0x28:
        return SYM_CLASS_VALUE;
    case 0x33:
        return SYM_CLASS_VARIANT_PART;
    case 0x39:
        return SYM_CLASS_NAMESPACE;
    default:
        return SYM_CLASS_UNKNOWN;
    }
}

bool elf_unit_is_c(const CompUnit* unit) {
    if (unit == nullptr)
        return false;
    // C89 and C, and the C99 and C11 that compilers write for C today.
    const uint16_t lang = unit->language;
    return lang == 0x0001 || lang == 0x0002 || lang == 0x000c || lang == 0x001d;
}

namespace {

bool unit_is_ada(const CompUnit* unit) {
    return unit != nullptr && (unit->language == 0x0003 || unit->language == 0x000d);
}

bool is_composite_tag(uint16_t tag) { return tag == 0x02 || tag == 0x13 || tag == 0x17; }

// Whether a type's chain through qualifiers and typedefs ends at a type
// whose properties never depend on a frame.
bool type_is_frame_free(DwarfObject* obj) {
    int steps = 0;
    DwarfObject* t = obj;
    while (t != nullptr) {
        const uint16_t tag = t->tag;
        if (tag != 0x16 && tag != 0x26 && tag != 0x35 && tag != 0x2d && tag != 0x37 && tag != 0x40)
            break;
        elf_check_chain_step(&steps);
        t = t->type;
    }
    // A chain that ends without a type is not declared frame-free here; is_frame_bound then goes
    // on to its later tests.
    if (t == nullptr)
        return false;
    switch (t->tag) {
    case 0x1f:
    case 0x15:
    case 0x24:
    case 0x04:
    case TAG_fund_type:
        return true;
    case 0x0f:
    case 0x10:
    case 0x42:
    case 0x02:
    case 0x13:
    case 0x17:
        // These types are taken as frame-free only in C units. For other languages the decision is
        // left to the later tests in is_frame_bound.
        return elf_unit_is_c(t->unit);
    default:
        return false;
    }
}

// Whether the symbol's size and place can be had without a frame.
void probe_frame_free(void* arg) {
    // Runs while the symbol still has no frame, so a size or place that needs one fails. Each
    // failure is thrown, for elf_save_symbols_state to turn into -1.
    auto* sym = static_cast<ElfReaderSymbol*>(arg);
    Symbol* s = reinterpret_cast<Symbol*>(sym);
    uint64_t size = 0;
    if (elf_reader_get_symbol_size(s, &size) < 0)
        exception(errno);
    if (sym->symbol_class != SYM_CLASS_REFERENCE)
        return;
    uint64_t where = 0;
    const uint16_t tag = sym->object->tag;
    // Entries with these two tags are placed relative to an owner, so asking for an address would
    // fail whether or not a frame matters. Their offset is tried instead.
    if (tag == 0x0d || tag == 0x1c) {
        if (get_symbol_offset(s, &where) < 0)
            exception(errno);
    } else if (get_symbol_address(s, &where) < 0) {
        exception(errno);
    }
}

// Decides whether a symbol found in a frame must remember that frame. Flags and class settle the
// easy cases; only what is left pays for the probe, which may evaluate location commands.
bool is_frame_bound(ElfReaderSymbol* sym) {
    DwarfObject* obj = sym->object;
    if ((obj->flags & OBJ_NEED_FRAME) != 0)
        return true;
    if (sym->var_object != nullptr && (sym->var_object->flags & OBJ_NEED_FRAME) != 0)
        return true;
    if (sym->is_asm_function)
        return false;
    switch (sym->symbol_class) {
    case SYM_CLASS_VALUE:
        return false;
    case SYM_CLASS_FUNCTION:
    case SYM_CLASS_COMP_UNIT:
    case SYM_CLASS_BLOCK:
    case SYM_CLASS_NAMESPACE:
        return true;
    case SYM_CLASS_TYPE:
        if (type_is_frame_free(obj))
            return false;
        break;
    default:
        break;
    }
    if (unit_is_ada(obj->unit))
        return true;
    // A failed probe, whatever its error, counts as bound to the frame. Keeping a frame that was
    // not needed is the cautious choice, as dropping a needed one would make later queries fail.
    return elf_save_symbols_state(probe_frame_free, sym) < 0;
}

// Ranks an entry, definitions above declarations and external above internal. An external
// definition scores 2, an internal one 0, an external declaration -2 and an internal one -4. An
// abstract origin adds 1, and a composite type or tag 0x04 takes 1 off, so an external structure
// definition gets 2 + 0 - 1 = 1. The range is -5 to 3, which fits the int8_t field.
int declaration_score(const DwarfObject* obj) {
    const bool external = (obj->flags & OBJ_EXTERNAL) != 0;
    const bool declaration = (obj->flags & OBJ_DECLARATION) != 0;
    int a = 0;
    if (!declaration)
        a = external ? 2 : 0;
    else
        a = external ? -2 : -4;
    const int b = (obj->flags & OBJ_ABSTRACT_ORIGIN) != 0 ? 1 : 0;
    const int c = is_composite_tag(obj->tag) || obj->tag == 0x04 ? 1 : 0;
    return a + b - c;
}

} // namespace

// Makes the symbol for one entry from the current module state. Class, var_object and a first
// owner are filled in before the frame test, because is_frame_bound and its probe read them from
// the symbol.
void object2symbol(DwarfObject* var_object, DwarfObject* object, ElfReaderSymbol** res) {
    ElfReaderSymbol* sym = elf_alloc_symbol();
    sym->object = object;
    int cls = elf_tag_symbol_class(object->tag);
    if (object->tag == 0x0a) {
        is_assembly_function(sym);
        if (sym->is_asm_function)
            cls = SYM_CLASS_FUNCTION;
    }
    sym->symbol_class = static_cast<uint8_t>(cls);
    sym->var_object = var_object;
    // An object in its own right supplies its own location, replacing what the caller passed. A
    // member, tag 0x0d, keeps the caller's var_object.
    if (cls == SYM_CLASS_REFERENCE && object->tag != 0x0d)
        sym->var_object = object;
    // By default the owner is the context that stands for the whole symbol group, so a type or
    // function found from two contexts of one group gets the same owner and therefore the same ID.
    Context* group = sym_ctx != nullptr ? context_get_group(sym_ctx, CONTEXT_GROUP_SYMBOLS) : nullptr;
    sym->owner = group != nullptr ? group : sym_ctx;
    // The owner of a symbol that is not frame-bound: the searched context
    // for objects and for the aggregate types of languages with methods.
    const bool own_ctx = cls == SYM_CLASS_REFERENCE ||
                         (cls == SYM_CLASS_TYPE && is_composite_tag(object->tag) && !elf_unit_is_c(object->unit));
    if (own_ctx)
        sym->owner = sym_ctx;
    // A frame means something only together with the context it belongs to, so a frame-bound
    // symbol takes the searched context as owner in place of the group's.
    if (sym_frame != STACK_NO_FRAME && is_frame_bound(sym)) {
        sym->frame = sym_frame;
        sym->owner = sym_ctx;
    }
    sym->score = static_cast<int8_t>(declaration_score(object));
    sym->is_weak = static_cast<uint8_t>(symbol_is_weak(object));
    *res = sym;
}

// Works out the code address for a context and frame, then stores all three as the module state.
// The state is written only at the very end, so a failed call leaves the former one whole. With
// STACK_NO_FRAME the given address is used as it is, and a null context is accepted.
int get_sym_context(Context* ctx, int frame, uint64_t addr) {
    uint64_t ip = 0;
    if (frame == STACK_NO_FRAME) {
        ip = addr;
    } else if (ctx == nullptr) {
        errno = ERR_INV_CONTEXT;
        return -1;
    } else if (frame == 0 || frame == STACK_TOP_FRAME) {
        // The top frame's PC is read from the live context, which must therefore be stopped and
        // not exited.
        if (!ctx->stopped) {
            errno = ERR_IS_RUNNING;
            return -1;
        }
        if (ctx->exited) {
            errno = ERR_ALREADY_EXITED;
            return -1;
        }
        if (get_PC(ctx, &ip) < 0)
            return -1;
    } else {
        StackFrame* info = nullptr;
        if (get_frame_info(ctx, frame, &info) < 0)
            return -1;
        if (read_reg_value(info, get_PC_definition(ctx), &ip) < 0)
            return -1;
        // A caller's PC is a return address, behind the call.
        if (ip > 0)
            ip--;
    }
    sym_ctx = ctx;
    sym_frame = frame;
    sym_ip = ip;
    return 0;
}

// Must come before DWARF data is read for an existing symbol. The symbol's own owner and frame
// replace those of the last search; without a frame the code address becomes 0.
int elf_set_symbol_state(const ElfReaderSymbol* sym) { return get_sym_context(sym->owner, sym->frame, 0); }

// Lets a callback make nested symbol queries, which overwrite the module state, without disturbing
// the operation under way. All four variables are put back on success and on failure alike, and an
// exception comes out as -1 with errno.
int elf_save_symbols_state(void (*callback)(void* args), void* args) {
    Context* ctx = sym_ctx;
    const int frame = sym_frame;
    const uint64_t ip = sym_ip;
    ElfReaderSymbol* list = find_symbol_list;
    const int err = trap_run([&] { callback(args); });
    sym_ctx = ctx;
    sym_frame = frame;
    sym_ip = ip;
    find_symbol_list = list;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

DwarfObject* get_symbol_object(Symbol* sym) {
    // The reader pointer shows which kind of record this is. It must be tested before the cast,
    // because another reader's symbol has a different layout.
    if (sym == nullptr || sym->reader != &elf_reader_symbol_reader)
        return nullptr;
    return reinterpret_cast<ElfReaderSymbol*>(sym)->object;
}

// ---- IDs ----

namespace {

constexpr size_t kIdMax = 256;
// One shared buffer, holding at most 255 characters and the closing zero. id_char writes the zero
// after each character, so the text is complete at any moment.
char tmp_buf[kIdMax];
size_t tmp_len = 0;

void id_char(char c) {
    if (tmp_len < kIdMax - 1)
        tmp_buf[tmp_len++] = c;
    tmp_buf[tmp_len] = 0;
}

void id_text(const char* s) {
    while (*s != 0) id_char(*s++);
}

void id_hex(uint64_t n) {
    char digits[16];
    int cnt = 0;
    // Digits come out lowest first and are then written backwards: 0x1A3 is stored as 3, A, 1 and
    // printed as "1A3". The loop runs at least once, so zero gives "0"; read_hex rejects a number
    // without digits.
    do {
        digits[cnt++] = "0123456789ABCDEF"[n & 0xf];
        n >>= 4;
    } while (n != 0);
    while (cnt > 0) id_char(digits[--cnt]);
}

// The five numbers that name an entry: file identity, section and ID.
struct EntryName {
    uint64_t dev;
    uint64_t ino;
    uint64_t mtime;
    uint32_t section;
    uint64_t id;
};

EntryName name_of(const DwarfObject* obj) {
    EntryName n{};
    const ElfFile* file = obj->unit->file;
    n.dev = file->dev;
    n.ino = file->ino;
    n.mtime = static_cast<uint64_t>(file->mtime);
    n.section = obj->unit->desc.section->index;
    n.id = obj->id;
    return n;
}

// Writes a mark and five numbers. For '%', device 0x803, inode 0x1F, time 5, section 2 and ID 0x2B
// the text is "%803.1F.5.2.2B".
void id_entry(char part, const EntryName& n) {
    id_char(part);
    id_hex(n.dev);
    id_char('.');
    id_hex(n.ino);
    id_char('.');
    id_hex(n.mtime);
    id_char('.');
    id_hex(n.section);
    id_char('.');
    id_hex(n.id);
}

bool same_entry(const EntryName& a, const EntryName& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime == b.mtime && a.section == b.section && a.id == b.id;
}

// The frame as written: the top frame of a stopped owner by its number.
int written_frame(const ElfReaderSymbol* sym) {
    if (sym->frame != STACK_TOP_FRAME)
        return sym->frame;
    return get_top_frame(sym->owner);
}

// Builds the ID in tmp_buf. The order of the parts is a contract with parse_symbol_id and
// parse_pointer_id, which look for each mark once and in this same order; a new part must be added
// at the same place on both sides.
void write_id(const ElfReaderSymbol* sym) {
    const int frame = written_frame(sym);
    if (sym->base != nullptr) {
        // The base's ID belongs at the end of this one but uses the same buffer, so it is built
        // first and copied aside. Class 4, frame 0, index 0 and length 10 around a base give
        // "@P4+3.0.A." followed by the base's ID.
        write_id(sym->base);
        char base_id[kIdMax];
        std::memcpy(base_id, tmp_buf, tmp_len + 1);
        tmp_len = 0;
        tmp_buf[0] = 0;
        id_text("@P");
        id_hex(sym->symbol_class);
        if (frame != STACK_TOP_FRAME) {
            id_char('+');
            // Adding 3 makes frame values down to -3 non-negative, so they print as short numbers:
            // frame 0 is written as 3 and frame -1 as 2.
            id_hex(static_cast<uint32_t>(frame + 3));
        }
        id_char('.');
        id_hex(sym->entry_index);
        id_char('.');
        id_hex(sym->length);
        id_char('.');
        id_text(base_id);
        return;
    }
    tmp_len = 0;
    tmp_buf[0] = 0;
    id_text("@S");
    id_hex(sym->symbol_class);
    bool has_main = false;
    EntryName main{};
    if (sym->sym_section != nullptr || sym->object != nullptr) {
        if (sym->object != nullptr)
            main = name_of(sym->object);
        // The symbol table's file provides the file identity. If there is no object, section and
        // ID stay 0, which resolve_entry reads as "only the file".
        if (sym->sym_section != nullptr) {
            const ElfFile* file = sym->sym_section->file;
            main.dev = file->dev;
            main.ino = file->ino;
            main.mtime = static_cast<uint64_t>(file->mtime);
        }
        has_main = true;
        id_entry('%', main);
    }
    if (sym->this_object != nullptr)
        id_entry('^', name_of(sym->this_object));
    if (sym->var_object != nullptr) {
        const EntryName var = name_of(sym->var_object);
        // The short mark saves repeating five numbers when both entries are the same, as they are
        // for ordinary variables, where object2symbol sets var_object to the object itself.
        if (has_main && sym->object != nullptr && same_entry(var, main))
            id_char('&');
        else
            id_entry('*', var);
    }
    if (sym->address_valid) {
        id_char('$');
        id_hex(sym->address);
    }
    if (sym->is_asm_function) {
        id_char('#');
        id_hex(sym->asm_size);
    }
    if (sym->sym_section != nullptr && sym->sym_section->index != 0) {
        id_char('-');
        id_hex(sym->sym_section->index);
    }
    if (frame != STACK_TOP_FRAME) {
        id_char('+');
        id_hex(static_cast<uint32_t>(frame + 3));
    }
    // This field and the next two are left out when zero. The parser starts from a zeroed symbol,
    // so a missing mark reads back as zero.
    if (sym->entry_index != 0) {
        id_char('=');
        id_hex(sym->entry_index);
    }
    if (sym->selector != 0) {
        id_char('!');
        id_hex(sym->selector);
    }
    if (sym->pseudo_size != 0) {
        id_char('/');
        id_hex(sym->pseudo_size);
    }
    // The owner's ID comes last and runs to the end of the text, so it needs no end mark and may
    // itself contain dots.
    id_char('.');
    if (sym->owner != nullptr)
        id_text(sym->owner->id);
}

// ---- parsing ----

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A number of at least one and at most 16 upper-case digits that fits `bits`.
bool read_hex(const char** p, uint64_t* value, int bits) {
    const char* s = *p;
    uint64_t v = 0;
    int cnt = 0;
    for (int d = hex_digit(*s); d >= 0; d = hex_digit(*++s)) {
        if (++cnt > 16)
            return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    if (cnt == 0)
        return false;
    // A number too wide for its field is refused, not cut: "1FF" for 8 bits leaves 1 after the
    // shift. The test on 64 is needed because shifting a 64-bit value by 64 is undefined.
    if (bits < 64 && (v >> bits) != 0)
        return false;
    *p = s;
    *value = v;
    return true;
}

template <class T> bool read_num(const char** p, T* out) {
    uint64_t v = 0;
    if (!read_hex(p, &v, static_cast<int>(sizeof(T) * 8)))
        return false;
    *out = static_cast<T>(v);
    return true;
}

// Five numbers with a "." between each two.
bool read_entry(const char** p, EntryName* n) {
    if (!read_num(p, &n->dev) || **p != '.')
        return false;
    ++*p;
    if (!read_num(p, &n->ino) || **p != '.')
        return false;
    ++*p;
    if (!read_num(p, &n->mtime) || **p != '.')
        return false;
    ++*p;
    if (!read_num(p, &n->section) || **p != '.')
        return false;
    ++*p;
    return read_num(p, &n->id);
}

int invalid_id() {
    errno = ERR_INV_CONTEXT;
    return -1;
}

// The object whose entry starts at `id` in the section, or null. An ID
// between entries must never be read as one, so an object the hash does not
// hold yet is reached by walking the unit's tree instead of read on demand.
DwarfObject* find_entry_object(ElfSection* section, uint64_t id) {
    DwarfCache* cache = get_dwarf_cache(section->file);
    if (section->index >= section->file->section_count || cache->sections == nullptr)
        return nullptr;
    // The cache's own hash holds every object read so far.
    DwarfObject* known = vyr_dwarf::find_object_in_hash(cache, section, id);
    // An object in the hash whose tag is still 0 is not accepted as found; the walk below decides
    // instead.
    if (known != nullptr && known->tag != 0)
        return known;
    CompUnit* unit = find_comp_unit(section, id);
    if (unit == nullptr || unit->object == nullptr)
        return nullptr;
    if (unit->object->id == id)
        return unit->object;
    DwarfObject* cur = get_dwarf_children(unit->object);
    while (cur != nullptr) {
        if (cur->id == id)
            return cur;
        if (cur->id > id)
            return nullptr;
        // Entries are taken to lie in ascending order. Looking for 0x50 among siblings 0x20, 0x40
        // and 0x60, the walk steps from 0x20 to 0x40, sees that 0x60 is too far, and goes down
        // into the children of 0x40. An ID between entries ends at a larger ID or at an empty
        // child list, and gives null.
        if (cur->sibling != nullptr && cur->sibling->id <= id) {
            cur = cur->sibling;
            continue;
        }
        cur = get_dwarf_children(cur);
    }
    return nullptr;
}

// The part's file and, for a non-zero section, its object.
int resolve_entry(Context* owner, const EntryName& n, ElfFile** file, DwarfObject** obj) {
    *file = elf_open_inode(owner, n.dev, n.ino, static_cast<int64_t>(n.mtime));
    if (*file == nullptr) {
        // Makes sure that a -1 always comes with an error code, even if the open left errno at
        // zero.
        if (errno == 0)
            errno = ERR_INV_CONTEXT;
        return -1;
    }
    *obj = nullptr;
    if (n.section == 0)
        return 0;
    // The section number comes from the ID's text, so it is checked before it is used as an index.
    if (n.section >= (*file)->section_count)
        return invalid_id();
    DwarfObject* found = nullptr;
    const int err = trap_run([&] { found = find_entry_object(&(*file)->sections[n.section], n.id); });
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (found == nullptr || found->unit == nullptr)
        return invalid_id();
    *obj = found;
    return 0;
}

int parse_id(const char* id, ElfReaderSymbol** res, int depth);

// Synthesized types nest in IDs; a client's text must not nest deeper than
// any written ID can, nor recurse without bound.
constexpr int kMaxIdNesting = 64;

int parse_pointer_id(const char* p, ElfReaderSymbol* sym, int depth) {
    if (!read_num(&p, &sym->symbol_class))
        return invalid_id();
    if (*p == '+') {
        p++;
        uint32_t f = 0;
        if (!read_num(&p, &f))
            return invalid_id();
        // The subtraction wraps in unsigned arithmetic and the cast brings back the sign: "+2"
        // gives frame -1, the reverse of the writer's + 3.
        sym->frame = static_cast<int32_t>(f - 3);
    }
    if (*p == '.')
        p++;
    if (!read_num(&p, &sym->entry_index))
        return invalid_id();
    if (*p == '.')
        p++;
    if (!read_num(&p, &sym->length))
        return invalid_id();
    if (*p == '.')
        p++;
    ElfReaderSymbol* base = nullptr;
    if (parse_id(p, &base, depth + 1) < 0)
        return -1;
    sym->base = base;
    // A pointer ID carries no owner of its own; it takes the one at the end of its base's ID.
    sym->owner = base->owner;
    return 0;
}

// Reads the whole text first and resolves it afterwards, because the files can be opened only
// through the owner, whose ID stands last. Each marked part is optional, but a part out of order
// is left unread and fails the test for the "." before the owner.
int parse_symbol_id(const char* p, ElfReaderSymbol* sym) {
    if (!read_num(&p, &sym->symbol_class))
        return invalid_id();
    bool has_main = false, has_this = false, has_var = false;
    EntryName main{}, self{}, var{};
    uint32_t sym_section = 0;
    if (*p == '%') {
        p++;
        if (!read_entry(&p, &main))
            return invalid_id();
        has_main = true;
    }
    if (*p == '^') {
        p++;
        if (!read_entry(&p, &self))
            return invalid_id();
        has_this = true;
    }
    if (*p == '&') {
        // "&" means "same entry as the % part", so it has no meaning without one.
        if (!has_main)
            return invalid_id();
        p++;
        var = main;
        has_var = true;
    } else if (*p == '*') {
        p++;
        if (!read_entry(&p, &var))
            return invalid_id();
        has_var = true;
    }
    if (*p == '$') {
        p++;
        if (!read_num(&p, &sym->address))
            return invalid_id();
        sym->address_valid = 1;
    }
    if (*p == '#') {
        p++;
        if (!read_num(&p, &sym->asm_size))
            return invalid_id();
        sym->is_asm_function = 1;
    }
    if (*p == '-') {
        p++;
        if (!read_num(&p, &sym_section))
            return invalid_id();
    }
    if (*p == '+') {
        p++;
        uint32_t f = 0;
        if (!read_num(&p, &f))
            return invalid_id();
        sym->frame = static_cast<int32_t>(f - 3);
    }
    if (*p == '=') {
        p++;
        if (!read_num(&p, &sym->entry_index))
            return invalid_id();
    }
    if (*p == '!') {
        p++;
        if (!read_num(&p, &sym->selector))
            return invalid_id();
    }
    if (*p == '/') {
        p++;
        if (!read_num(&p, &sym->pseudo_size))
            return invalid_id();
    }
    if (*p != '.')
        return invalid_id();
    // A symbol cannot outlive its context: an unknown or exited owner makes the whole ID invalid.
    Context* owner = id2ctx(p + 1);
    if (owner == nullptr || owner->exited)
        return invalid_id();
    sym->owner = owner;
    ElfFile* main_file = nullptr;
    ElfFile* file = nullptr;
    // The main part's file is kept apart from the other two, since the section index below is
    // checked against that file.
    if (has_main && resolve_entry(owner, main, &main_file, &sym->object) < 0)
        return -1;
    if (has_this && resolve_entry(owner, self, &file, &sym->this_object) < 0)
        return -1;
    if (has_var && resolve_entry(owner, var, &file, &sym->var_object) < 0)
        return -1;
    if (sym_section != 0) {
        // A symbol-table index names a section of the "%" file only, and
        // one whose entries can be decoded: a symbol table, or the PLT of a
        // PLT entry.
        if (main_file == nullptr || sym_section >= main_file->section_count)
            return invalid_id();
        ElfSection* sec = &main_file->sections[sym_section];
        if (sym->selector == 0 && sym->object == nullptr && sec->type != 2 && sec->type != 11)
            return invalid_id();
        sym->sym_section = sec;
        sym->from_dynsym = sec->type == 11;
    }
    return 0;
}

int parse_id(const char* id, ElfReaderSymbol** res, int depth) {
    // The tests run left to right, so an empty text stops at its first character and the second is
    // not read. The outermost ID has depth 0.
    if (id == nullptr || id[0] != '@' || (id[1] != 'P' && id[1] != 'S') || depth > kMaxIdNesting)
        return invalid_id();
    ElfReaderSymbol* sym = elf_alloc_symbol();
    const int rc = id[1] == 'P' ? parse_pointer_id(id + 2, sym, depth) : parse_symbol_id(id + 2, sym);
    if (rc < 0)
        return -1;
    *res = sym;
    return 0;
}

} // namespace

const char* elf_reader_symbol2id(const Symbol* s) {
    write_id(reinterpret_cast<const ElfReaderSymbol*>(s));
    // The text stays in the shared buffer and is good only until the next ID is written; a caller
    // that needs it longer must copy it.
    return tmp_buf;
}

int elf_reader_id2symbol(const char* id, Symbol** s) {
    ElfReaderSymbol* sym = nullptr;
    if (parse_id(id, &sym, 0) < 0)
        return -1;
    *s = reinterpret_cast<Symbol*>(sym);
    return 0;
}

// The initializers are matched to the fields by position, so their order must follow the
// SymbolReader declaration. The table's address also marks this reader's symbols: elf_alloc_symbol
// stores it and get_symbol_object compares against it, so a copy of the table would not be
// recognized.
SymbolReader elf_reader_symbol_reader = {
    elf_reader_find_symbol_by_name,
    elf_reader_find_symbol_in_scope,
    elf_reader_find_symbol_by_addr,
    elf_reader_find_next_symbol,
    elf_reader_enumerate_symbols,
    elf_reader_symbol2id,
    elf_reader_id2symbol,
    elf_reader_get_symbol_class,
    elf_reader_get_symbol_type,
    elf_reader_get_symbol_type_class,
    elf_reader_get_symbol_update_policy,
    elf_reader_get_symbol_name,
    elf_reader_get_symbol_size,
    elf_reader_get_symbol_base_type,
    elf_reader_get_symbol_index_type,
    elf_reader_get_symbol_container,
    elf_reader_get_symbol_length,
    elf_reader_get_symbol_lower_bound,
    elf_reader_get_symbol_children,
    elf_reader_get_symbol_flags,
    elf_reader_get_symbol_props,
    elf_reader_get_symbol_frame,
    elf_reader_get_array_symbol,
    elf_reader_is_plt_section,
    elf_reader_get_location_info,
    elf_reader_get_funccall_info,
    elf_reader_get_stack_tracing_info,
    elf_reader_get_symbol_file_info,
    elf_reader_get_context_isa,
    elf_reader_is_valid,
    0,
};

namespace {

// A loaded module or a changed mapping may have replaced a file on disk:
// the cache drops files that no longer match, so symbols are read afresh.
void event_map_changed(Context*, void*) { elf_invalidate(); }

MemoryMapEventListener map_listener = {event_map_changed, nullptr, nullptr, event_map_changed};

} // namespace

// Connects this reader to the memory map, the multiplexer, the cache and the ELF layer. It has no
// guard against a second call, so running it once is up to the caller.
void elf_reader_ini_symbols_lib() {
    add_memory_map_event_listener(&map_listener, nullptr);
    add_symbols_reader(&elf_reader_symbol_reader);
    // Pending matches live in the memory of the run that found them: they
    // go when the multiplexer's do.
    add_cache_transaction_listener([](int step) {
        // Both endings count: an aborted run leaves pending matches just as stale as a committed
        // one.
        if (step == CACHE_TRANSACTION_ABORT || step == CACHE_TRANSACTION_COMMIT)
            find_symbol_list = nullptr;
    });
    const ElfSymbolHooks hooks = {nullptr, elf_symbol_address};
    elf_set_symbol_hooks(&hooks);
}
