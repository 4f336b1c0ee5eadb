/*
 * Reads the run-time loader's own records out of a debugged process and ends at a thread's TLS
 * block. get_tls_address takes the thread pointer from a register, follows it to the thread's
 * vector of TLS blocks, and indexes that by the ID from get_module_id. That ID comes from the
 * link_map chain, whose head lies in the debug structure that elf_get_debug_structure_address
 * finds through a dynamic tag or a symbol. Target words are decoded in the word size and byte
 * order of an ELF file, never the host's. Failures travel as errno in the low-level readers and as
 * exceptions in the two TLS functions.
 */
#include "services/elf/elf_loader.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"

namespace {

// The value of this tag is the address of a word that holds the debug structure's address, so it
// needs one more read than DT_DEBUG.
constexpr uint64_t kDtMipsRldMap = 0x70000016;
constexpr unsigned kX86_64TcbBaseRegister = 58; // DWARF number of the fs base
// Only the first word of an entry, the block address, is read here; the stride still has to be the
// whole entry.
constexpr uint64_t kDtvEntrySize = 16;
// A loader keeps one link_map per loaded module; a longer chain than this is
// a corrupted (or hostile) list, not a real process.
constexpr size_t kMaxLinkMaps = 1u << 16;

// Ends a file listing on every path out of a search.
class ListingGuard {
public:
    explicit ListingGuard(Context* ctx) : ctx_(ctx) {}
    ListingGuard(const ListingGuard&) = delete;
    ListingGuard& operator=(const ListingGuard&) = delete;
    // elf_list_done pops the innermost listing, so a guard must go out of scope before that of any
    // listing opened earlier. It is also due when elf_list_first returned null.
    ~ListingGuard() { elf_list_done(ctx_); }

private:
    Context* ctx_;
};

// Takes the most significant byte first whatever the order. The little-endian bytes 34 12 with
// size 2 are visited as 12, then 34, and give 0x1234. Size 0 gives 0, and more than 8 bytes would
// push the leading ones out.
uint64_t bytes_value(const uint8_t* p, size_t size, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++) v = (v << 8) | p[big_endian ? i : size - 1 - i];
    return v;
}

// A target word (the file's word size and byte order) of the context's process.
int read_word(Context* ctx, ElfFile* file, uint64_t address, uint64_t* value) {
    uint8_t buf[8] = {};
    const size_t size = file->elf64 ? 8 : 4;
    if (context_read_mem(ctx, address, buf, size) < 0)
        return -1;
    *value = bytes_value(buf, size, file->big_endian);
    return 0;
}

bool has_interpreter(const ElfFile* file) {
    for (uint32_t i = 0; i < file->pheader_count; i++)
        if (file->pheaders[i].type == PT_INTERP)
            return true;
    return false;
}

// Fixed-address executables, and position-independent ones: a PIE is an
// ET_DYN file like a library, told apart by its interpreter or, when static,
// by the DT_DEBUG slot only executables carry.
bool is_executable(Context* ctx, ElfFile* file) {
    if (file->type == ET_EXEC)
        return true;
    if (file->type != ET_DYN)
        return false;
    if (has_interpreter(file))
        return true;
    // The slot's value is ignored: a DT_DEBUG entry that is still 0 marks an executable just as
    // well. A failed lookup, for whatever reason, counts as "not an executable".
    uint64_t value = 0;
    return get_dynamic_tag(ctx, file, DT_DEBUG, &value) == 0;
}

bool is_r_debug_name(const char* name) {
    static const char kName[] = "_r_debug";
    const size_t n = sizeof(kName) - 1;
    if (std::strncmp(name, kName, n) != 0)
        return false;
    // Accepts "_r_debug" and the default-version form "_r_debug@@V", but not "_r_debug@V" or
    // "_r_debug_x". The prefix match guarantees that name[n] exists, and name[n + 1] is read only
    // after an '@'.
    return name[n] == 0 || (name[n] == '@' && name[n + 1] == '@');
}

// The run-time address of the file's global "_r_debug"; false (errno set)
// when the file has none. Malformed tables raise.
bool find_r_debug_symbol(Context* ctx, ElfFile* file, uint64_t* address) {
    errno = ENOENT;
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* tab = file->sections + i;
        if ((tab->type != SHT_SYMTAB && tab->type != SHT_DYNSYM) || tab->size == 0)
            continue;
        // The link field of a symbol table is the index of its string table, which must be in
        // range before it is used to address a section below.
        if (tab->link == 0 || tab->link >= file->section_count) {
            errno = EINVAL;
            return false;
        }
        if (elf_load(tab) < 0 || elf_load(file->sections + tab->link) < 0)
            return false;
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (uint32_t k = 1; k < tab->symbol_count; k++) {
            ElfSymbolInfo sym;
            unpack_elf_symbol_info(tab, k, &sym);
            if (sym.bind != STB_GLOBAL || sym.name == nullptr || !is_r_debug_name(sym.name))
                continue;
            // An undefined entry (a reference to the loader's copy) has no
            // address in this file, whatever its type says.
            if (sym.section_index == SHN_UNDEF)
                continue;
            // Reserved indexes such as SHN_ABS do not number a section, so the bound is tested
            // before the flags are looked up. An untyped symbol counts only when its section
            // occupies memory at run time.
            const bool in_section = sym.section_index < file->section_count;
            bool usable = sym.type == STT_OBJECT || sym.type == STT_FUNC;
            if (sym.type == STT_NOTYPE && in_section && (file->sections[sym.section_index].flags & SHF_ALLOC) != 0)
                usable = true;
            if (!usable)
                continue;
            // Success is told by errno, not by the result. A symbol whose address is not mapped is
            // passed over and the search goes on.
            uint64_t run = elf_map_to_run_time_address(ctx, file, sym.section, sym.value);
            if (errno == 0) {
                *address = run;
                return true;
            }
        }
    }
    // The calls in the loop change errno, so the "not found" code has to be set again here.
    errno = ENOENT;
    return false;
}

// The value of a structure member of at most 8 bytes; raises.
uint64_t read_field(Context* ctx, Symbol* member, uint64_t address) {
    LocationInfo* info = nullptr;
    if (get_location_info(member, &info) < 0)
        exception(errno);
    if (info->args_cnt != 1)
        str_exception(ERR_OTHER, "Wrong object kind");
    LocationExpressionState* state =
        evaluate_location_expression(ctx, nullptr, info->value_cmds, info->value_cmds_cnt, &address, 1);
    void* value = nullptr;
    size_t size = 0;
    uint8_t buf[8] = {};
    if (state->pieces_cnt > 0) {
        read_location_pieces(ctx, nullptr, state->pieces, state->pieces_cnt, info->big_endian, &value, &size);
    } else {
        if (state->stk_pos != 1)
            str_exception(ERR_OTHER, "Invalid location expression");
        uint64_t sym_size = 0;
        if (get_symbol_size(member, &sym_size) < 0)
            exception(errno);
        size = static_cast<size_t>(sym_size);
        // Tested before the read, because the size comes from the debug information and buf holds
        // just 8 bytes.
        if (size > sizeof(buf))
            str_exception(ERR_INV_DATA_SIZE, "Loader data field is longer than 8 bytes");
        if (size > 0 && context_read_mem(ctx, state->stk[0], buf, size) < 0)
            exception(errno);
        value = buf;
    }
    // Covers the pieces branch, where the size is known only after the read.
    if (size > sizeof(buf))
        str_exception(ERR_INV_DATA_SIZE, "Loader data field is longer than 8 bytes");
    return bytes_value(static_cast<const uint8_t*>(value), size, info->big_endian != 0);
}

} // namespace

// The file's copy of the table tells where the entry is, and process memory supplies the value,
// since the loader fills in entries such as DT_DEBUG at run time. In a 64-bit file entry 3 is at
// offset 48, with its tag in bytes 48-55 and its value in 56-63.
int get_dynamic_tag(Context* ctx, ElfFile* file, uint64_t tag, uint64_t* value) {
    const size_t entry_size = file->elf64 ? 16 : 8;
    const size_t half = entry_size / 2;
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* sec = file->sections + i;
        if (sec->size == 0 || sec->name == nullptr || std::strcmp(sec->name, ".dynamic") != 0)
            continue;
        const uint64_t run = elf_map_to_run_time_address(ctx, file, sec, sec->address);
        if (errno != 0)
            return -1;
        if (elf_load(sec) < 0)
            return -1;
        if (sec->data == nullptr)
            continue;
        // A table without its terminating entry ends with its section.
        for (uint64_t off = 0; off + entry_size <= sec->size; off += entry_size) {
            const uint64_t file_tag = bytes_value(sec->data + off, half, file->big_endian);
            // Tag 0 is DT_NULL, the end of the table.
            if (file_tag == 0)
                break;
            if (file_tag != tag)
                continue;
            uint8_t entry[16];
            if (context_read_mem(ctx, run + off, entry, entry_size) < 0)
                return -1;
            // The tag is checked again in memory: if it differs, the process does not hold this
            // table there and the value beside it means nothing.
            if (bytes_value(entry, half, file->big_endian) != tag)
                continue;
            *value = bytes_value(entry + half, half, file->big_endian);
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

// Tries the MIPS tag, then DT_DEBUG, then the "_r_debug" symbol for each executable in turn. An
// exception ends the search with result still 0, and errno is restored on return.
uint64_t elf_get_debug_structure_address(Context* ctx, ElfFile** file_out) {
    if (file_out != nullptr)
        *file_out = nullptr;
    uint64_t result = 0;
    const int saved = errno;
    trap_run([&] {
        ListingGuard guard(ctx);
        for (ElfFile* file = elf_list_first(ctx, 0, ~uint64_t(0)); file != nullptr; file = elf_list_next(ctx)) {
            if (!is_executable(ctx, file))
                continue;
            // Stored before the lookups, so the caller can get an executable together with a
            // result of 0.
            if (file_out != nullptr)
                *file_out = file;
            uint64_t value = 0;
            if (get_dynamic_tag(ctx, file, kDtMipsRldMap, &value) == 0) {
                uint64_t word = 0;
                if (read_word(ctx, file, value, &word) == 0) {
                    result = word;
                    return;
                }
                continue;
            }
            // A slot that exists but is still 0 ends the search with 0; the symbol is tried only
            // when the tag cannot be read.
            if (get_dynamic_tag(ctx, file, DT_DEBUG, &value) == 0) {
                result = value;
                return;
            }
            if (find_r_debug_symbol(ctx, file, &result))
                return;
        }
    });
    errno = saved;
    return result;
}

uint64_t get_module_id(Context* ctx, ElfFile* file) {
    ElfFile* exe = nullptr;
    const uint64_t debug = elf_get_debug_structure_address(ctx, &exe);
    if (exe == nullptr || debug == 0)
        str_exception(ERR_OTHER, "Cannot find loader debug data");
    const uint64_t word = exe->elf64 ? 8 : 4;
    uint64_t module_id = 0;
    bool chain_ended = false;
    const int error = trap_run([&] {
        uint64_t link_map = 0;
        uint64_t brk = 0;
        // The structure starts with a version number padded to a word, then the head of the
        // link_map chain, then the loader's breakpoint address. For a 64-bit executable these last
        // two are at debug + 8 and debug + 16.
        if (read_word(ctx, exe, debug + word, &link_map) < 0)
            exception(errno);
        if (read_word(ctx, exe, debug + 2 * word, &brk) < 0)
            exception(errno);
        // Only a flag is set here. Raising inside the trap would have the error reported as
        // unreadable loader data.
        if (link_map == 0 || brk == 0) {
            chain_ended = true;
            return;
        }
        Symbol* type = nullptr;
        // The breakpoint address lies in the loader's code, which makes the loader's own debug
        // information the scope for finding the type.
        if (find_symbol_by_name(ctx, STACK_NO_FRAME, brk, "link_map", &type) < 0)
            str_exception(errno, "Cannot find loader symbol: link_map");
        Symbol** members = nullptr;
        int count = 0;
        if (get_symbol_children(type, &members, &count) < 0)
            exception(errno);
        Symbol* map_start = nullptr;
        Symbol* next = nullptr;
        Symbol* tls_modid = nullptr;
        for (int i = 0; i < count; i++) {
            const char* name = nullptr;
            if (get_symbol_name(members[i], &name) < 0)
                exception(errno);
            if (name == nullptr)
                continue;
            if (std::strcmp(name, "l_map_start") == 0)
                map_start = members[i];
            else if (std::strcmp(name, "l_next") == 0)
                next = members[i];
            else if (std::strcmp(name, "l_tls_modid") == 0)
                tls_modid = members[i];
        }
        if (map_start == nullptr || next == nullptr || tls_modid == nullptr)
            str_exception(ERR_OTHER, "Invalid 'link_map' fields");
        // The chain lives in the debuggee's memory: a loop or a runaway list
        // must end the walk instead of hanging the agent.
        std::unordered_set<uint64_t> seen;
        // A "continue" in the body still runs the step that follows l_next, so skipped modules do
        // not stall the walk.
        for (uint64_t lm = link_map;; lm = read_field(ctx, next, lm)) {
            if (lm == 0 || seen.size() >= kMaxLinkMaps || !seen.insert(lm).second) {
                chain_ended = true;
                return;
            }
            // ID 0 means the module has no TLS segment.
            const uint64_t id = read_field(ctx, tls_modid, lm);
            if (id == 0)
                continue;
            ElfFile* mapped = nullptr;
            ElfSection* section = nullptr;
            elf_map_to_link_time_address(ctx, read_field(ctx, map_start, lm), 0, &mapped, &section);
            // The caller may pass either the mapped file or the separate file that holds its DWARF
            // data.
            if (mapped != nullptr && (mapped == file || get_dwarf_file(mapped) == file)) {
                module_id = id;
                return;
            }
        }
    });
    if (error != 0)
        str_exception(error, "Cannot access target ELF loader data");
    if (chain_ended)
        str_exception(ERR_OTHER, "Cannot get TLS module ID");
    return module_id;
}

uint64_t get_tls_address(Context* ctx, ElfFile* file) {
    if (file->machine != EM_X86_64)
        str_fmt_exception(ERR_INV_CONTEXT, "Thread local storage access is not supported yet for machine type %d",
                          file->machine);
    RegisterIdScheme scheme = {};
    scheme.machine = file->machine;
    scheme.abi = file->os_abi;
    scheme.fp_abi = 0;
    scheme.elf64 = file->elf64;
    scheme.big_endian = file->big_endian;
    scheme.id_type = REGNUM_DWARF;
    RegisterDefinition* def = get_reg_by_id(ctx, kX86_64TcbBaseRegister, &scheme);
    if (def == nullptr)
        exception(errno);
    uint8_t buf[8] = {};
    const size_t reg_size = def->size < sizeof(buf) ? def->size : sizeof(buf);
    if (context_read_reg(ctx, def, 0, static_cast<unsigned>(reg_size), buf) < 0)
        str_exception(errno, "Cannot read TCB base register");
    const uint64_t tcb = bytes_value(buf, reg_size, def->big_endian != 0);
    uint64_t dtv = 0;
    if (read_word(ctx, file, tcb + 8, &dtv) < 0)
        str_exception(errno, "Cannot read TCB");
    const uint64_t module_id = get_module_id(ctx, file);
    // The entry before the first holds the number of entries the DTV has. A
    // module opened after the thread's DTV was made can have an ID past its
    // end until the thread uses the module's TLS; what lies there is not an
    // entry at all.
    uint64_t dtv_length = 0;
    // With the DTV at 0x1000 the length is read at 0xff0 and the entry of module 2 at 0x1020. If
    // the length is 4, module 5 is refused before its slot is read.
    if (read_word(ctx, file, dtv - kDtvEntrySize, &dtv_length) < 0)
        str_exception(errno, "Cannot read VDT");
    if (module_id > dtv_length)
        str_exception(ERR_OTHER, "Thread local storage is not allocated yet");
    uint64_t block = 0;
    if (read_word(ctx, file, dtv + module_id * kDtvEntrySize, &block) < 0)
        str_exception(errno, "Cannot read VDT");
    // A block not yet allocated is marked by all bits set, and read_word zero-extends a 4-byte
    // word, so the pattern depends on the word size.
    const uint64_t all_ones = file->elf64 ? ~uint64_t(0) : 0xffffffffu;
    if (block == 0 || block == all_ones)
        str_exception(ERR_OTHER, "Thread local storage is not allocated yet");
    return block;
}
