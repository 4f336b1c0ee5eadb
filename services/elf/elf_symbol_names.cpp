// Symbol names: the name hash and comparison shared by the symbol readers,
// and the per-section symbol-name hash built when a file is opened.
#include <elf.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_internal.h"

namespace {

bool is_open_bracket(char c) { return c == '(' || c == '[' || c == '{'; }

// The parts of a symbol entry the name hash needs.
struct SymbolEntry {
    uint32_t name;
    uint8_t bind;
    uint8_t type;
    uint16_t shndx;
    uint64_t value;
};

SymbolEntry read_entry(const ElfSection* sec, uint32_t index) {
    const ElfFile* file = sec->file;
    SymbolEntry e = {};
    if (file->elf64) {
        const uint8_t* p = sec->data + uint64_t(index) * sizeof(Elf64_Sym);
        e.name = vyr_elf::elf_u32(file, p);
        e.bind = p[4] >> 4;
        e.type = p[4] & 15;
        e.shndx = vyr_elf::elf_u16(file, p + 6);
        e.value = vyr_elf::elf_u64(file, p + 8);
    } else {
        const uint8_t* p = sec->data + uint64_t(index) * sizeof(Elf32_Sym);
        e.name = vyr_elf::elf_u32(file, p);
        e.value = vyr_elf::elf_u32(file, p + 4);
        e.bind = p[12] >> 4;
        e.type = p[12] & 15;
        e.shndx = vyr_elf::elf_u16(file, p + 14);
    }
    return e;
}

// The name of a symbol, or null; raises 0x20013 on a bad string table. A
// name must end inside its string table, so no reader runs past the data.
const char* symbol_name(ElfSection* sec, const SymbolEntry& e) {
    ElfFile* file = sec->file;
    if (e.name == 0) {
        if (e.type == STT_SECTION && e.shndx != 0 && e.shndx < file->section_count &&
            file->sections[e.shndx].address == e.value)
            return file->sections[e.shndx].name;
        return nullptr;
    }
    if (sec->link == 0 || sec->link >= file->section_count)
        str_exception(ERR_INV_FORMAT, "Invalid symbol section");
    ElfSection* strtab = file->sections + sec->link;
    if (e.name >= strtab->size)
        str_exception(ERR_INV_FORMAT, "Invalid ELF string pool index");
    if (elf_load(strtab) < 0)
        exception(errno);
    // A pool ending in a zero byte terminates every name in it; only other
    // pools need the scan.
    if (strtab->data[strtab->size - 1] != 0 && memchr(strtab->data + e.name, 0, strtab->size - e.name) == nullptr)
        str_exception(ERR_INV_FORMAT, "ELF symbol name is not terminated in its string pool");
    return reinterpret_cast<const char*>(strtab->data) + e.name;
}

void drop_hash(ElfSection* sec) {
    loc_free(sec->name_hash);
    loc_free(sec->name_hash_next);
    sec->name_hash = nullptr;
    sec->name_hash_next = nullptr;
    sec->name_hash_size = 0;
}

} // namespace

uint32_t calc_symbol_name_hash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; *p != 0; p++) {
        if (p[0] == '@' && p[1] == '@')
            break;
        if (p[0] == ' ' && is_open_bracket(p[1]))
            continue;
        h = (h << 4) + static_cast<unsigned char>(*p);
        uint32_t g = h & 0xf0000000u;
        if (g != 0) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return h;
}

int cmp_symbol_names(const char* a, const char* b) {
    for (;;) {
        signed char ca = static_cast<signed char>(*a);
        signed char cb = static_cast<signed char>(*b);
        if (ca == cb) {
            if (ca == 0)
                return 0;
            a++;
            b++;
            continue;
        }
        if (ca == ' ' && is_open_bracket(cb)) {
            a++;
            continue;
        }
        if (cb == ' ' && is_open_bracket(ca)) {
            b++;
            continue;
        }
        if (ca == 0 && b[0] == '@' && b[1] == '@')
            return 0;
        if (cb == 0 && a[0] == '@' && a[1] == '@')
            return 0;
        return ca < cb ? -1 : 1;
    }
}

namespace vyr_elf {

int create_symbol_names_hash(ElfSection* sec) {
    ElfFile* file = sec->file;
    int error = trap_run([&] {
        // Loading first bounds the table by the file, so a damaged symbol
        // count cannot make the arrays below larger than the file allows.
        if (elf_load(sec) < 0)
            exception(errno);
        sec->name_hash_size = sec->symbol_count;
        sec->name_hash = static_cast<int32_t*>(loc_alloc_zero(sizeof(int32_t) * sec->symbol_count));
        sec->name_hash_next = static_cast<int32_t*>(loc_alloc_zero(sizeof(int32_t) * sec->symbol_count));
        for (uint32_t i = 0; i < sec->symbol_count; i++) {
            SymbolEntry e = read_entry(sec, i);
            const char* name = symbol_name(sec, e);
            if (name == nullptr)
                continue;
            // The prefix test keeps two string comparisons off every global symbol.
            if (e.bind == STB_GLOBAL && strncmp(name, "__GOTT_", 7) == 0 &&
                (strcmp(name + 7, "BASE__") == 0 || strcmp(name + 7, "INDEX__") == 0))
                file->gott_symbols = 1;
            // Bucket and link value 0 end a chain, so symbol 0 never enters.
            if (i == 0 || e.shndx == 0 || e.type == STT_FILE)
                continue;
            uint32_t b = calc_symbol_name_hash(name) % sec->name_hash_size;
            sec->name_hash_next[i] = sec->name_hash[b];
            sec->name_hash[b] = static_cast<int32_t>(i);
        }
    });
    if (error == 0)
        return 0;
    if (sec->type == SHT_DYNSYM && file->type != ET_DYN && get_error_code(error) == ERR_INV_FORMAT) {
        trace(LOG_ELF, "Ignoring broken symbol section %s: %s.", sec->name ? sec->name : "", errno_to_str(error));
        drop_hash(sec);
        return 0;
    }
    errno = error;
    return -1;
}

} // namespace vyr_elf
