// ELF symbol tables: entry decoding with the machine adjustments the readers
// rely on, the sorted address index of code sections, GOT slots, PLT entries
// and target words.
#include "services/elf/elf_symbols.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/elf/elf_internal.h"
#include "services/elf/elf_reloc.h"

using namespace vyr_elf;

namespace {

// Type number of ARM Thumb functions in older symbol tables. decode() reports such a symbol as
// STT_FUNC, so readers have a single function type to test.
constexpr uint8_t kSttArmTfunc = 13;

// Stands in until a reader of target memory is installed: it fails with an error, so
// elf_read_memory_word returns -1 instead of calling a null pointer.
int unsupported_read(Context*, uint64_t, void*, unsigned) {
    errno = set_errno(ERR_UNSUPPORTED, "No target memory access");
    return -1;
}

int unsupported_address(Context*, const ElfSymbolInfo*, uint64_t*) {
    errno = set_errno(ERR_UNSUPPORTED, "No run-time symbol addresses");
    return -1;
}

// Shared by the whole program. The members start as failing functions and elf_set_symbol_hooks
// replaces them only with non-null ones, so callers use them without a null test.
ElfSymbolHooks hooks = {unsupported_read, unsupported_address};

size_t sym_record_size(const ElfFile* file) { return file->elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym); }

// The raw fields of one entry. Entries are read at the record size of the
// file class: the table's entry size is not trusted as a divisor or stride,
// so a zero or short sh_entsize can neither divide by zero nor walk past the
// table (symbol_count is the table size over the record size).
struct RawSymbol {
    uint32_t name;
    uint8_t info;
    uint8_t other;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
};

// The index must already be below symbol_count and the section loaded, as nothing is checked here.
// The two file classes order the fields differently: the 64-bit entry has info, other and shndx
// before the value, the 32-bit one after the size.
RawSymbol read_raw(const ElfSection* sec, uint32_t index) {
    const ElfFile* file = sec->file;
    // The index is widened before multiplying, so a large table cannot wrap the offset. Index 3
    // starts at byte 72 of a 64-bit table (24-byte entries) and at byte 48 of a 32-bit one
    // (16-byte entries).
    const uint8_t* p = sec->data + uint64_t(index) * sym_record_size(file);
    RawSymbol r = {};
    if (file->elf64) {
        r.name = elf_u32(file, p);
        r.info = p[4];
        r.other = p[5];
        r.shndx = elf_u16(file, p + 6);
        r.value = elf_u64(file, p + 8);
        r.size = elf_u64(file, p + 16);
    } else {
        r.name = elf_u32(file, p);
        r.value = elf_u32(file, p + 4);
        r.size = elf_u32(file, p + 8);
        r.info = p[12];
        r.other = p[13];
        r.shndx = elf_u16(file, p + 14);
    }
    return r;
}

void load_or_raise(ElfSection* sec) {
    if (elf_load(sec) < 0)
        exception(errno);
}

// Loads a symbol section and checks the index against it.
void check_symbol_index(ElfSection* sec, uint32_t index) {
    // The index is tested first, so a bad one raises without loading the section. Passing this
    // test and the null test below is what allows decode() to read the entry unchecked.
    if (index >= sec->symbol_count)
        str_exception(ERR_INV_FORMAT, "Invalid ELF symbol index");
    load_or_raise(sec);
    if (sec->data == nullptr)
        str_exception(ERR_INV_FORMAT, "Invalid ELF symbol index");
}

// Returns a pointer into the loaded string section, not a copy, so the caller must not free it. A
// bad link, offset or unterminated name raises; null is not returned for them.
const char* string_pool_name(ElfSection* sec, uint32_t offset) {
    ElfFile* file = sec->file;
    if (sec->link == 0 || sec->link >= file->section_count)
        str_exception(ERR_INV_FORMAT, "Invalid symbol section");
    ElfSection* pool = file->sections + sec->link;
    // Besides bounding the name, this proves the pool is not empty, which the read of its last
    // byte below depends on.
    if (offset >= pool->size)
        str_exception(ERR_INV_FORMAT, "Invalid ELF string pool index");
    load_or_raise(pool);
    // A name must end inside its pool; a pool ending in a zero byte
    // terminates every name in it.
    if (pool->data[pool->size - 1] != 0 && memchr(pool->data + offset, 0, pool->size - offset) == nullptr)
        str_exception(ERR_INV_FORMAT, "ELF symbol name is not terminated in its string pool");
    return reinterpret_cast<const char*>(pool->data) + offset;
}

// Decodes an entry whose index has been checked and whose section is loaded.
void decode(ElfSection* sec, uint32_t index, ElfSymbolInfo* info) {
    ElfFile* file = sec->file;
    RawSymbol r = read_raw(sec, index);
    *info = {};
    info->sym_section = sec;
    info->symbol_index = index;
    // The raw index is kept even when no section matches it. Absolute and common symbols normally
    // have a null section, and drl_relocate tells them apart by this number.
    info->section_index = r.shndx;
    if (r.shndx != 0 && r.shndx < file->section_count)
        info->section = file->sections + r.shndx;
    // The info byte packs two fields: 0x12 gives bind 1 (global) and type 2 (function).
    info->bind = r.info >> 4;
    info->type = r.info & 15;
    info->value = r.value;
    info->size = r.size;
    info->other = r.other;
    // Section symbols usually carry no name of their own. They borrow the section's name, but only
    // when the value equals the section's address, so that the symbol really marks its start.
    if (r.name != 0)
        info->name = string_pool_name(sec, r.name);
    else if (info->type == STT_SECTION && info->section != nullptr && info->section->address == r.value)
        info->name = info->section->name;
    // Bit 0 of an ARM function's value marks Thumb code and is not part of the address: 0x8001
    // becomes 0x8000. fill_address_index masks raw entries the same way, and the two must stay in
    // step.
    if (file->machine == EM_ARM && (info->type == kSttArmTfunc || info->type == STT_FUNC)) {
        info->type = STT_FUNC;
        info->value &= ~uint64_t(1);
    }
    // With bit 1 of the flags clear the file uses function descriptors, so an untyped symbol in
    // the OPD section names a function as well. Its value stays the address of the descriptor;
    // opd_code_address finds the code.
    if (file->machine == EM_PPC64 && (file->flags & 2) == 0 && (info->type == STT_NOTYPE || info->type == STT_FUNC) &&
        file->opd_section != 0 && r.shndx == file->opd_section)
        info->type = STT_FUNC;
}

// PPC64 ELFv1: the code address in the function descriptor a symbol names,
// or false when the descriptor does not lie inside the OPD section.
bool opd_code_address(ElfFile* file, uint64_t value, uint64_t* address) {
    ElfSection* opd = file->sections + file->opd_section;
    load_or_raise(opd);
    // The subtractions are ordered so that none can wrap: the value is known to be at or above the
    // section's start before its offset is formed, and the offset is within the size before the
    // remaining 8 bytes are tested.
    if (opd->data == nullptr || value < opd->address || value - opd->address > opd->size ||
        opd->size - (value - opd->address) < 8)
        return false;
    uint64_t offset = value - opd->address;
    uint64_t word = elf_u64(file, opd->data + offset);
    // elf_u64 has already brought the word into host order, as drl_relocate requires. The word
    // changes only in relocatable files; in others it is left as read, though a malformed record
    // still raises.
    drl_relocate(opd, offset, &word, sizeof(word), nullptr);
    *address = word;
    return true;
}

// Appends without ordering; fill_address_index sorts once at the end. The entry refers to the
// symbol by table and index, so names and sizes are decoded only when a lookup returns it.
void index_add(ElfSection* code, ElfSection* sym_sec, uint32_t index, uint64_t address) {
    if (code->address_index_count == code->address_index_capacity) {
        uint32_t capacity = code->address_index_capacity;
        // The first allocation is a guess from the table's size and later ones grow by half: a
        // table of 100 symbols starts with 66 slots, then 99. The added 16 keeps the guess large
        // enough for growth by half to gain slots.
        if (capacity == 0)
            capacity = std::min<uint32_t>(sym_sec->symbol_count / 2 + 16, 65536);
        else
            capacity = capacity > UINT32_MAX / 3 * 2 ? UINT32_MAX : capacity * 3 / 2;
        code->address_index =
            static_cast<ElfSymbolAddress*>(loc_realloc(code->address_index, sizeof(ElfSymbolAddress) * capacity));
        code->address_index_capacity = capacity;
    }
    code->address_index[code->address_index_count++] = {sym_sec, index, address};
}

// The address must be the first key because elf_find_symbol_by_address does a binary search on it.
// The other keys make the order of symbols sharing an address repeatable, which stepping by
// position relies on.
bool section_symbol_comparator(const ElfSymbolAddress& a, const ElfSymbolAddress& b) {
    if (a.address != b.address)
        return a.address < b.address;
    if (a.symbol_index != b.symbol_index)
        return a.symbol_index < b.symbol_index;
    // Equal indexes come from different tables: keep the order fixed.
    return a.sym_section->index < b.sym_section->index;
}

// Gathers the symbols of one code section from every symbol table of the file, then sorts them. A
// table that cannot be loaded raises and ends the build; PartialIndex then clears what was
// gathered.
void fill_address_index(ElfSection* code) {
    ElfFile* file = code->file;
    // Symbol values in relocatable files are offsets in their section, while lookups use
    // addresses. With the section at 0x1000, a value of 0x20 is indexed as 0x1020; in other files
    // the value is already an address.
    uint64_t bias = file->type == ET_REL ? code->address : 0;
    for (uint32_t s = 1; s < file->section_count; s++) {
        ElfSection* sym_sec = file->sections + s;
        if (sym_sec->symbol_count == 0)
            continue;
        load_or_raise(sym_sec);
        if (sym_sec->data == nullptr)
            continue;
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (uint32_t i = 1; i < sym_sec->symbol_count; i++) {
            // PPC64 needs the decoded type, section and name to handle descriptors. Other machines
            // take the raw path below, which reads no names, so a damaged name there cannot fail
            // the build.
            if (file->machine == EM_PPC64) {
                ElfSymbolInfo sym;
                decode(sym_sec, i, &sym);
                // ABI values 0 and 1 share the descriptor handling; this is the same condition as
                // the test of bit 1 in decode().
                if ((file->flags & 3) <= 1) {
                    if ((sym.type == STT_NOTYPE || sym.type == STT_FUNC) && file->opd_section != 0 &&
                        sym.section_index == file->opd_section) {
                        uint64_t address = 0;
                        // A symbol whose descriptor lies outside the OPD section is left out, and
                        // the build goes on.
                        if (opd_code_address(file, sym.value, &address))
                            index_add(code, sym_sec, i, address + bias);
                        continue;
                    }
                    if (sym.section != code || sym.type == STT_GNU_IFUNC)
                        continue;
                    // Under this ABI a name with a leading dot is the code entry of a function
                    // whose plain name labels the descriptor. Indexing both would list the
                    // function twice at one address.
                    if (sym.type == STT_FUNC && sym.name != nullptr && sym.name[0] == '.')
                        continue;
                } else if (sym.section != code || sym.type == STT_GNU_IFUNC) {
                    continue;
                }
                index_add(code, sym_sec, i, sym.value + bias);
                continue;
            }
            RawSymbol r = read_raw(sym_sec, i);
            if (r.shndx != code->index)
                continue;
            // The type is masked out of the info byte by hand because this path does not go
            // through decode().
            uint8_t type = r.info & 15;
            if (type == STT_GNU_IFUNC)
                continue;
            uint64_t value = r.value;
            if (file->machine == EM_ARM && (type == kSttArmTfunc || type == STT_FUNC))
                value &= ~uint64_t(1);
            index_add(code, sym_sec, i, value + bias);
        }
    }
    if (code->address_index == nullptr) {
        // An empty index is built too, so that a section without symbols is
        // not scanned again on every lookup.
        code->address_index = static_cast<ElfSymbolAddress*>(loc_alloc(sizeof(ElfSymbolAddress)));
        code->address_index_capacity = 1;
    }
    std::sort(code->address_index, code->address_index + code->address_index_count, section_symbol_comparator);
}

// A table that fails half way must not leave a partial index behind: the next
// lookup would take it for a built one and miss symbols without an error.
class PartialIndex {
public:
    // Guards the index of `code` from construction until keep() is called; the section itself is
    // not owned.
    explicit PartialIndex(ElfSection* code) : code_(code) {}
    ~PartialIndex() {
        if (code_ == nullptr)
            return;
        // Count and capacity are reset with the pointer. index_add allocates only when they are
        // equal, so a stale capacity would make the next build write through a null array.
        loc_free(code_->address_index);
        code_->address_index = nullptr;
        code_->address_index_count = 0;
        code_->address_index_capacity = 0;
    }
    // A copy would free the same array a second time.
    PartialIndex(const PartialIndex&) = delete;
    PartialIndex& operator=(const PartialIndex&) = delete;
    void keep() { code_ = nullptr; }

private:
    ElfSection* code_;
};

void build_address_index(ElfSection* code) {
    PartialIndex partial(code);
    fill_address_index(code);
    // Reached only when the fill has returned normally, so the section keeps just complete, sorted
    // indexes.
    partial.keep();
}

// The position must be below address_index_count. It is stored after unpacking because
// unpack_elf_symbol_info clears the whole record. The value reported is the symbol's own, which
// can differ from the indexed address: a PPC64 descriptor symbol keeps its descriptor address.
void decode_position(ElfSection* code, uint32_t position, ElfSymbolInfo* info) {
    const ElfSymbolAddress& e = code->address_index[position];
    unpack_elf_symbol_info(e.sym_section, e.symbol_index, info);
    info->index_position = position;
}

// Relocation records: layout of the file class and kind.
size_t reloc_record_size(const ElfFile* file, uint32_t type) {
    if (file->elf64)
        return type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
    return type == SHT_RELA ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
}

// Records of a relocation section; a zero entry size or one shorter than the
// record raises instead of dividing by zero or reading past the table.
uint64_t reloc_record_count(const ElfSection* sec) {
    if (sec->entry_size == 0 || sec->entry_size < reloc_record_size(sec->file, sec->type))
        str_exception(ERR_INV_FORMAT, "Invalid sh_entsize");
    // Bytes after the last whole record are ignored: 250 bytes of 24-byte records give 10.
    return sec->size / sec->entry_size;
}

// The fields the GOT and PLT lookups use. The addend stays 0 for SHT_REL sections, whose records
// do not store one.
struct RelocRecord {
    uint64_t offset;
    uint32_t symbol;
    int64_t addend;
};

// The record number must be below reloc_record_count and the section loaded. Records are stepped
// by the section's entry size, which may exceed the record, so any extra bytes are skipped.
RelocRecord read_reloc(const ElfSection* sec, uint64_t n) {
    const ElfFile* file = sec->file;
    const uint8_t* p = sec->data + n * sec->entry_size;
    RelocRecord r = {};
    if (file->elf64) {
        r.offset = elf_u64(file, p);
        // The symbol index is the upper half of the 64-bit info word, but the upper 24 bits of the
        // 32-bit one: 0x500000007 and 0x507 both give symbol 5.
        r.symbol = static_cast<uint32_t>(elf_u64(file, p + 8) >> 32);
        if (sec->type == SHT_RELA)
            r.addend = static_cast<int64_t>(elf_u64(file, p + 16));
    } else {
        r.offset = elf_u32(file, p);
        r.symbol = elf_u32(file, p + 4) >> 8;
        // The cast through a signed 32-bit type extends the sign: 0xfffffffc is read as -4, not as
        // 4294967292.
        if (sec->type == SHT_RELA)
            r.addend = static_cast<int32_t>(elf_u32(file, p + 8));
    }
    return r;
}

// Link 0 means no linked section, and the range test must come before the link is used as an
// index.
bool links_dynsym(const ElfSection* sec) {
    const ElfFile* file = sec->file;
    return sec->link != 0 && sec->link < file->section_count && file->sections[sec->link].type == SHT_DYNSYM;
}

} // namespace

// A null member leaves the current function in place, so the two hooks can be installed by
// separate calls.
void elf_set_symbol_hooks(const ElfSymbolHooks* h) {
    if (h->read_memory != nullptr)
        hooks.read_memory = h->read_memory;
    if (h->symbol_address != nullptr)
        hooks.symbol_address = h->symbol_address;
}

const ElfSymbolHooks& elf_symbol_hooks() { return hooks; }

void unpack_elf_symbol_info(ElfSection* sym_section, uint32_t index, ElfSymbolInfo* info) {
    *info = {};
    check_symbol_index(sym_section, index);
    // Decoded aside, so that a name that fails leaves the record zeroed.
    ElfSymbolInfo sym;
    // The section was loaded by the check above, so decode() may read the entry at once. A bad
    // name still raises from here.
    decode(sym_section, index, &sym);
    *info = sym;
}

void elf_find_symbol_by_address(ElfSection* section, uint64_t address, ElfSymbolInfo* info) {
    *info = {};
    // Leaves the record zeroed, which is how a caller sees that no symbol was found. Failures
    // while building the index or decoding are raised instead.
    if (section == nullptr || address < section->address)
        return;
    // Built on the first lookup and kept in the section. A null pointer means not built yet; an
    // index without symbols is a non-null array with count 0.
    if (section->address_index == nullptr)
        build_address_index(section);
    ElfSymbolAddress* begin = section->address_index;
    ElfSymbolAddress* end = begin + section->address_index_count;
    // The last entry at or below the address: among equal addresses the one
    // with the highest symbol index.
    ElfSymbolAddress* upper =
        std::upper_bound(begin, end, address, [](uint64_t x, const ElfSymbolAddress& e) { return x < e.address; });
    // The address lies before the first symbol, or the index is empty.
    if (upper == begin)
        return;
    // With symbols at 0x100, 0x120 and 0x120, address 0x110 gives position 0 and 0x128 gives
    // position 2. The symbol's size is not compared, so the result may end before the address.
    uint32_t position = static_cast<uint32_t>(upper - begin - 1);
    // Past the last symbol nothing else bounds the address, so it must still lie inside the
    // section; otherwise the last symbol would be reported for any higher address.
    if (upper == end && address - section->address >= section->size)
        return;
    decode_position(section, position, info);
}

void elf_next_symbol_by_address(ElfSymbolInfo* info) {
    // The section and position are copied out first because decoding overwrites the record they
    // come from. The record must come from a lookup by address or an earlier step, as only those
    // set the position. Stepping past the last symbol zeroes it.
    ElfSection* code = info->section;
    uint32_t position = info->index_position + 1;
    if (code == nullptr || code->address_index == nullptr || position >= code->address_index_count) {
        *info = {};
        return;
    }
    decode_position(code, position, info);
}

void elf_prev_symbol_by_address(ElfSymbolInfo* info) {
    ElfSection* code = info->section;
    uint32_t position = info->index_position;
    // Position 0 has no predecessor. A position equal to the count is accepted, since the entry
    // read is the one before it.
    if (code == nullptr || code->address_index == nullptr || position == 0 || position > code->address_index_count) {
        *info = {};
        return;
    }
    decode_position(code, position - 1, info);
}

// Scans the SHT_RELA sections linked to a dynamic symbol table for a record whose symbol has this
// name and reports the record's offset, the address of the slot. No match is a success with
// address 0; -1 with errno means a failed load or malformed data.
int elf_find_got_entry(ElfFile* file, const char* name, uint64_t* address) {
    *address = 0;
    // The helpers report errors by raising; the trap turns them into a code for errno, so nothing
    // raised inside leaves this function.
    int error = trap_run([&] {
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* sec = file->sections + i;
            if (sec->type != SHT_RELA || !links_dynsym(sec))
                continue;
            uint64_t count = reloc_record_count(sec);
            load_or_raise(sec);
            ElfSection* dynsym = file->sections + sec->link;
            for (uint64_t n = 0; n < count; n++) {
                RelocRecord r = read_reloc(sec, n);
                ElfSymbolInfo sym;
                unpack_elf_symbol_info(dynsym, r.symbol, &sym);
                if (sym.name != nullptr && strcmp(sym.name, name) == 0) {
                    *address = r.offset;
                    // Leaves only the lambda; the function then returns 0 with the first match.
                    return;
                }
            }
        }
    });
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Maps a PLT entry number, counted from 0 without the header, to the relocation record with the
// same number, whose symbol names the function the entry calls.
int elf_find_plt_dynsym(ElfSection* section, uint32_t entry, ElfSymbolInfo* info, int64_t* addend) {
    *info = {};
    *addend = 0;
    ElfFile* file = section->file;
    int error = trap_run([&] {
        ElfSection* plt = nullptr;
        for (uint32_t i = 1; i < file->section_count && plt == nullptr; i++) {
            ElfSection* sec = file->sections + i;
            // A zero entry size excludes the section here, so it counts as absent;
            // reloc_record_count would raise on it.
            if (sec->name != nullptr && sec->entry_size != 0 && (sec->type == SHT_RELA || sec->type == SHT_REL) &&
                links_dynsym(sec) && (strcmp(sec->name, ".rel.plt") == 0 || strcmp(sec->name, ".rela.plt") == 0))
                plt = sec;
        }
        // A file without such a section, or an entry past its last record, is a success with the
        // record left zeroed.
        if (plt == nullptr || entry >= reloc_record_count(plt))
            return;
        load_or_raise(plt);
        RelocRecord r = read_reloc(plt, entry);
        *addend = r.addend;
        unpack_elf_symbol_info(file->sections + plt->link, r.symbol, info);
    });
    if (error != 0) {
        *info = {};
        errno = error;
        return -1;
    }
    return 0;
}

// Gives the sizes needed to turn a PLT offset into an entry number. On x86 entry 3 starts at 16 +
// 3 * 16 = 64. For other machines it fails and leaves both outputs unset.
int elf_get_plt_entry_size(ElfFile* file, unsigned* header_size, unsigned* entry_size) {
    switch (file->machine) {
    case EM_386:
    case EM_X86_64:
        *header_size = 16;
        *entry_size = 16;
        return 0;
    // gott_symbols is set by create_symbol_names_hash when it meets the __GOTT_ symbols, so that
    // must have run first for the sizes here and for PowerPC to be right.
    case EM_MIPS:
        *header_size = file->gott_symbols ? 24 : 32;
        *entry_size = file->gott_symbols ? 8 : 16;
        return 0;
    case EM_PPC:
        *header_size = file->gott_symbols ? 32 : 72;
        *entry_size = file->gott_symbols ? 32 : 12;
        return 0;
    case EM_PPC64:
        *header_size = 24;
        *entry_size = 24;
        return 0;
    case EM_ARM:
        *header_size = 20;
        *entry_size = 12;
        return 0;
    }
    errno = set_errno(ERR_OTHER, "Unknown PLT entry size");
    return -1;
}

// Reads a word of the file's address size from the target and returns it in host order. If the
// hook fails, `value` is untouched and the hook's errno stands.
int elf_read_memory_word(Context* ctx, ElfFile* file, uint64_t address, uint64_t* value) {
    uint8_t buf[8] = {};
    unsigned size = file->elf64 ? 8 : 4;
    if (hooks.read_memory(ctx, address, buf, size) < 0)
        return -1;
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        // Picks the most significant byte first in either order, so the host's own order does not
        // matter. The 4-byte little-endian word 78 56 34 12 is read from index 3 down to 0 and
        // gives 0x12345678.
        unsigned j = file->big_endian ? i : size - 1 - i;
        v = (v << 8) | buf[j];
    }
    *value = v;
    return 0;
}
