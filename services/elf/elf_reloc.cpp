// Relocation of values read from debug sections: the record for a value's
// offset is found by binary search within runs of ordered records, and the
// value computed with the relocation rules of the file's machine.
#include "services/elf/elf_reloc.h"

#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf_internal.h"
#include "services/elf/elf_symbols.h"

using namespace vyr_elf;

namespace {

constexpr uint16_t kShnAbs = 0xfff1;
constexpr uint16_t kShnCommon = 0xfff2;
constexpr uint16_t kEmMicroblaze = 189;

// What one relocation works on. A record of the call rather than module
// statics, so that nothing of one relocation survives into the next.
struct Relocation {
    Context* ctx;
    ElfSection* section;   // the section holding the value
    ElfSection* relocs;    // its relocation section
    ElfSection* symbols;   // the symbol table of the relocation section
    uint8_t* data_buf;     // the caller's value
    size_t data_size;      // its size in bytes
    uint64_t reloc_offset; // the value's offset in `section`
    uint32_t reloc_type;
    int64_t reloc_addend;
    uint32_t sym_index;
    uint64_t sym_value;
    ElfSection** destination_section;
    int* run_time_addr;
};

[[noreturn]] void invalid_record() { str_exception(ERR_INV_FORMAT, "Invalid relocation record"); }

size_t record_size(const ElfSection* relocs) {
    const ElfFile* file = relocs->file;
    if (file->elf64)
        return relocs->type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
    return relocs->type == SHT_RELA ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
}

uint64_t record_offset(const ElfSection* relocs, uint64_t n) {
    const uint8_t* p = relocs->data + n * relocs->entry_size;
    return relocs->file->elf64 ? elf_u64(relocs->file, p) : elf_u32(relocs->file, p);
}

// Cuts the records into runs of non-decreasing offsets, once per section.
void build_runs(ElfSection* relocs, uint64_t count) {
    if (count > UINT32_MAX - 8)
        str_exception(ERR_INV_FORMAT, "Invalid sh_entsize");
    uint32_t capacity = 2;
    uint32_t* runs = static_cast<uint32_t*>(loc_alloc(sizeof(uint32_t) * capacity));
    uint32_t run_count = 0;
    uint64_t prev = 0;
    for (uint64_t n = 0; n < count; n++) {
        uint64_t offset = record_offset(relocs, n);
        if (n == 0 || offset < prev) {
            if (run_count + 1 >= capacity) {
                capacity = run_count + 6;
                runs = static_cast<uint32_t*>(loc_realloc(runs, sizeof(uint32_t) * capacity));
            }
            runs[run_count++] = static_cast<uint32_t>(n);
        }
        prev = offset;
    }
    runs[run_count] = static_cast<uint32_t>(count);
    relocs->reloc_runs = runs;
    relocs->reloc_run_count = run_count;
    if (run_count > 1)
        trace(LOG_ELF, "ELF relocations are not ordered; the performances may be degraded.");
}

// The record for the value's offset, or false.
bool find_record(const Relocation& r, uint64_t* found) {
    const ElfSection* relocs = r.relocs;
    // Records of executables and shared objects hold addresses, those of
    // relocatable files section offsets.
    uint64_t key = r.reloc_offset;
    if (r.section->file->type != ET_REL)
        key += r.section->address;
    for (uint32_t k = 0; k < relocs->reloc_run_count; k++) {
        uint64_t lo = relocs->reloc_runs[k];
        uint64_t hi = relocs->reloc_runs[k + 1];
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (record_offset(relocs, mid) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < relocs->reloc_runs[k + 1] && record_offset(relocs, lo) == key) {
            *found = lo;
            return true;
        }
    }
    return false;
}

void decode_record(Relocation& r, uint64_t n) {
    const ElfSection* relocs = r.relocs;
    const ElfFile* file = relocs->file;
    const uint8_t* p = relocs->data + n * relocs->entry_size;
    if (file->elf64) {
        uint64_t info = elf_u64(file, p + 8);
        r.reloc_type = static_cast<uint32_t>(info);
        r.sym_index = static_cast<uint32_t>(info >> 32);
        r.reloc_addend = relocs->type == SHT_RELA ? static_cast<int64_t>(elf_u64(file, p + 16)) : 0;
    } else {
        uint32_t info = elf_u32(file, p + 4);
        r.reloc_type = info & 0xff;
        r.sym_index = info >> 8;
        r.reloc_addend = relocs->type == SHT_RELA ? static_cast<int32_t>(elf_u32(file, p + 8)) : 0;
    }
}

void symbol_value(Relocation& r) {
    r.sym_value = 0;
    if (r.sym_index == 0)
        return;
    ElfSymbolInfo sym;
    unpack_elf_symbol_info(r.symbols, r.sym_index, &sym);
    if (sym.section_index == kShnAbs) {
        r.sym_value = sym.value;
        return;
    }
    if (sym.section_index == kShnCommon) {
        if (r.ctx == nullptr)
            str_exception(ERR_INV_FORMAT, "Common relocation record unsupported");
        uint64_t address = 0;
        if (elf_symbol_hooks().symbol_address(r.ctx, &sym, &address) < 0)
            exception(errno);
        r.sym_value = address;
        if (r.run_time_addr != nullptr)
            *r.run_time_addr = 1;
        return;
    }
    if (sym.section_index == 0 || sym.section == nullptr)
        invalid_record();
    r.sym_value = sym.value;
    if (r.symbols->file->type != ET_EXEC)
        r.sym_value += sym.section->address;
    if (r.destination_section != nullptr)
        *r.destination_section = sym.section;
}

// The implicit addend of a SHT_REL record, read from the section's data in
// the file's byte order. It must lie inside the loaded data.
void read_implicit_addend(Relocation& r, unsigned width) {
    if (r.relocs->type != SHT_REL)
        return;
    ElfSection* sec = r.section;
    if (elf_load(sec) < 0)
        exception(errno);
    if (sec->data == nullptr || r.reloc_offset > sec->size || sec->size - r.reloc_offset < width)
        invalid_record();
    const uint8_t* p = sec->data + r.reloc_offset;
    const ElfFile* file = sec->file;
    switch (width) {
    case 2:
        r.reloc_addend = elf_u16(file, p);
        break;
    case 4:
        r.reloc_addend = elf_u32(file, p);
        break;
    case 8:
        r.reloc_addend = static_cast<int64_t>(elf_u64(file, p));
        break;
    }
}

void write_result(Relocation& r, unsigned width, uint64_t value) {
    if (r.data_size < width)
        invalid_record();
    switch (width) {
    case 2: {
        uint16_t v = static_cast<uint16_t>(value);
        memcpy(r.data_buf, &v, sizeof(v));
        break;
    }
    case 4: {
        uint32_t v = static_cast<uint32_t>(value);
        memcpy(r.data_buf, &v, sizeof(v));
        break;
    }
    case 8:
        memcpy(r.data_buf, &value, sizeof(value));
        break;
    }
}

// One relocation type of a machine: the implicit addend's width, the
// result's width and whether it is relative to the place. A result width of
// 0 writes nothing once the value has at least `min_size` bytes and clears
// the target section.
struct RelocRule {
    uint32_t type;
    unsigned addend_width;
    unsigned result_width;
    bool pc_relative;
    unsigned min_size;
};

void apply(Relocation& r, const RelocRule* rules, size_t count, bool addend_first, unsigned addend_first_width) {
    if (r.reloc_type == 0) {
        if (r.section->file->machine == kEmMicroblaze)
            read_implicit_addend(r, 4);
        if (r.destination_section != nullptr)
            *r.destination_section = nullptr;
        return;
    }
    if (addend_first)
        read_implicit_addend(r, addend_first_width);
    const RelocRule* rule = nullptr;
    for (size_t i = 0; i < count && rule == nullptr; i++) {
        if (rules[i].type == r.reloc_type)
            rule = rules + i;
    }
    if (rule == nullptr)
        str_exception(ERR_INV_FORMAT, "Unsupported relocation type");
    if (!addend_first)
        read_implicit_addend(r, rule->addend_width);
    if (rule->result_width == 0) {
        if (r.data_size < rule->min_size)
            invalid_record();
        if (r.destination_section != nullptr)
            *r.destination_section = nullptr;
        return;
    }
    uint64_t value = r.sym_value + static_cast<uint64_t>(r.reloc_addend);
    if (rule->pc_relative)
        value -= r.section->address + r.reloc_offset;
    write_result(r, rule->result_width, value);
}

template <size_t N> void apply(Relocation& r, const RelocRule (&rules)[N]) { apply(r, rules, N, false, 0); }

void elf_relocate_i386(Relocation& r) {
    static const RelocRule rules[] = {{R_386_32, 4, 4, false, 0}, {R_386_PC32, 4, 4, true, 0}};
    apply(r, rules);
}

void elf_relocate_x86_64(Relocation& r) {
    static const RelocRule rules[] = {
        {R_X86_64_64, 8, 8, false, 0}, {R_X86_64_PC32, 4, 4, true, 0}, {R_X86_64_32, 4, 4, false, 0}};
    apply(r, rules);
}

void elf_relocate_arm(Relocation& r) {
    static const RelocRule rules[] = {
        {R_ARM_ABS32, 4, 4, false, 0}, {R_ARM_REL32, 4, 4, true, 0}, {4, 4, 4, true, 0}, {R_ARM_ABS16, 2, 2, false, 0}};
    apply(r, rules);
}

void elf_relocate_a64(Relocation& r) {
    static const RelocRule rules[] = {{R_AARCH64_ABS64, 8, 8, false, 0}, {R_AARCH64_ABS32, 4, 4, false, 0},
                                      {R_AARCH64_ABS16, 2, 2, false, 0}, {R_AARCH64_PREL64, 8, 8, true, 0},
                                      {R_AARCH64_PREL32, 4, 4, true, 0}, {R_AARCH64_PREL16, 2, 2, true, 0}};
    apply(r, rules);
}

void elf_relocate_powerpc(Relocation& r) {
    static const RelocRule rules[] = {
        {R_PPC_ADDR32, 4, 4, false, 0}, {R_PPC_UADDR32, 4, 4, false, 0}, {R_PPC_REL32, 4, 4, true, 0}};
    apply(r, rules);
}

void elf_relocate_ppc64(Relocation& r) {
    // Every type reads an 8-byte implicit addend, the 32-bit ones too.
    static const RelocRule rules[] = {
        {R_PPC64_ADDR32, 8, 4, false, 0}, {R_PPC64_UADDR32, 8, 4, false, 0}, {R_PPC64_ADDR64, 8, 8, false, 0}};
    apply(r, rules, sizeof(rules) / sizeof(rules[0]), true, 8);
}

void elf_relocate_microblaze(Relocation& r) {
    static const RelocRule rules[] = {
        {1, 4, 4, false, 0}, {2, 4, 4, true, 0}, {9, 4, 0, false, 8}, {30, 4, 0, false, 4}};
    apply(r, rules);
}

struct ElfRelocateFunc {
    uint16_t machine;
    void (*func)(Relocation& r);
};

const ElfRelocateFunc elf_relocate_funcs[] = {
    {EM_386, elf_relocate_i386},
    {EM_X86_64, elf_relocate_x86_64},
    {EM_ARM, elf_relocate_arm},
    {EM_AARCH64, elf_relocate_a64},
    {EM_PPC, elf_relocate_powerpc},
    {EM_PPC64, elf_relocate_ppc64},
    {kEmMicroblaze, elf_relocate_microblaze},
    {0, nullptr},
};

} // namespace

void drl_relocate(ElfSection* section, uint64_t offset, void* value, size_t size, ElfSection** target) {
    drl_relocate_in_context(nullptr, section, offset, value, size, target, nullptr);
}

void drl_relocate_in_context(Context* ctx, ElfSection* section, uint64_t offset, void* value, size_t size,
                             ElfSection** target, int* run_time) {
    if (target != nullptr)
        *target = nullptr;
    if (run_time != nullptr)
        *run_time = 0;
    if (section->reloc_section == nullptr)
        return;
    ElfFile* file = section->file;
    Relocation r = {};
    r.ctx = ctx;
    r.section = section;
    r.relocs = section->reloc_section;
    r.data_buf = static_cast<uint8_t*>(value);
    r.data_size = size;
    r.reloc_offset = offset;
    r.destination_section = target;
    r.run_time_addr = run_time;

    ElfSection* relocs = r.relocs;
    if (relocs->link == 0 || relocs->link >= file->section_count)
        str_exception(ERR_INV_FORMAT, "Invalid symbol section");
    r.symbols = file->sections + relocs->link;
    if (elf_load(relocs) < 0 || elf_load(r.symbols) < 0)
        exception(errno);
    // A zero entry size would divide by zero and a short one read records
    // past the table.
    if (relocs->entry_size == 0 || relocs->size % relocs->entry_size != 0 || relocs->entry_size < record_size(relocs))
        str_exception(ERR_INV_FORMAT, "Invalid sh_entsize");
    // The value itself must lie inside its section: a record for an offset
    // past the end could not be applied to anything read from it.
    if (offset > section->size || section->size - offset < size)
        str_exception(ERR_INV_FORMAT, "Invalid relocation offset");
    uint64_t count = relocs->size / relocs->entry_size;
    if (relocs->reloc_runs == nullptr)
        build_runs(relocs, count);

    uint64_t n = 0;
    if (!find_record(r, &n))
        return;
    decode_record(r, n);
    symbol_value(r);
    if (file->type != ET_REL)
        return;
    for (const ElfRelocateFunc* f = elf_relocate_funcs; f->func != nullptr; f++) {
        if (f->machine == file->machine) {
            f->func(r);
            return;
        }
    }
    str_exception(ERR_INV_FORMAT, "Unsupported ELF machine code");
}
