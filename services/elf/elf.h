// The ELF file cache: one record per ELF file on disk, shared by every reader
// of the agent. Files are checked when opened, their section and program
// headers read once, section contents loaded on demand (large ones mapped),
// separate debug-info and DWZ files found by name, and idle files aged out by
// a one-second tick. Everything runs on the dispatch thread.
#pragma once

#include <cstdint>

struct ErrorReport;
struct DioFileCache;
struct DwarfCache;
struct ElfFile;

// One entry of the symbol address index of a code section.
struct ElfSymbolAddress {
    struct ElfSection* sym_section; // symbol table the entry comes from
    uint32_t symbol_index;          // index of the symbol in that table
    uint64_t address;               // link-time address the symbol enters at
};

// One section header of a file; element of ElfFile::sections.
struct ElfSection {
    ElfFile* file;                   // owning file
    uint32_t index;                  // section index
    uint32_t name_offset;            // sh_name
    const char* name;                // into the file's section_names, or null
    const uint8_t* data;             // contents once loaded (mapped or read), else null
    uint32_t type;                   // sh_type
    uint32_t flags;                  // low 32 bits of sh_flags
    uint32_t alignment;              // sh_addralign
    uint64_t offset;                 // sh_offset
    uint64_t size;                   // sh_size
    uint64_t address;                // sh_addr, link-time address
    uint32_t link;                   // sh_link
    uint32_t info;                   // sh_info
    uint32_t entry_size;             // sh_entsize
    void* mmap_address;              // whole mapping (page-aligned) when mapped, else null
    uint64_t mmap_size;              // its length, else 0
    ElfSection* reloc_section;       // relocation section applying to this one, found on load
    uint32_t symbol_count;           // entries of a SHT_SYMTAB or SHT_DYNSYM section, else 0
    ElfSymbolAddress* address_index; // symbol address index of a code section
    uint32_t address_index_count;
    uint32_t address_index_capacity;
    uint32_t name_hash_size;  // buckets of the symbol-name hash (= symbol_count), 0: none
    int32_t* name_hash;       // buckets: symbol index, 0 ends a chain
    int32_t* name_hash_next;  // chain link per symbol index, 0 ends a chain
    uint32_t reloc_run_count; // ordered runs of a relocation section
    uint32_t* reloc_runs;     // first record of each run plus an end entry
};

// One program header; element of ElfFile::pheaders.
struct ElfProgramHeader {
    uint32_t type;             // p_type
    uint64_t offset;           // p_offset
    uint64_t address;          // p_vaddr
    uint64_t physical_address; // p_paddr
    uint64_t file_size;        // p_filesz
    uint64_t memory_size;      // p_memsz
    uint32_t flags;            // p_flags: execute 1, write 2, read 4
    uint32_t alignment;        // low 32 bits of p_align
};

// One opened file of the cache. The cache owns everything it points to.
struct ElfFile {
    ElfFile* next;           // next file of the cache list
    char* name;              // canonical path when it differs from the path asked for, else that path
    uint64_t dev;            // st_dev
    uint64_t ino;            // st_ino, or the synthetic number when the file system reports 0
    int64_t mtime;           // modification time, whole seconds
    int64_t size;            // file size in bytes
    int32_t changed_on_disk; // the file on disk is no longer this record's file
    ErrorReport* error;      // sticky error of opening or parsing, null when usable
    int32_t lock_count;      // users that forbid disposal
    int32_t fd;              // read-only descriptor, -1 when not open
    char** aliases;          // further paths the file was asked for under
    uint32_t alias_count;
    uint32_t alias_capacity;
    uint8_t big_endian;           // EI_DATA 2
    uint8_t byte_swap;            // file byte order differs from the host's
    uint8_t elf64;                // EI_CLASS 2
    uint16_t type;                // e_type
    uint16_t machine;             // e_machine
    uint32_t flags;               // e_flags
    uint8_t os_abi;               // e_ident[EI_OSABI]
    uint64_t entry_address;       // e_entry
    uint32_t section_count;       // e_shnum
    ElfSection* sections;         // the section headers, index 0 included
    char* section_names;          // the section-name string pool, read whole (zero-terminated copy)
    uint32_t pheader_count;       // e_phnum
    ElfProgramHeader* pheaders;   // the program headers
    int32_t bss_segment_count;    // loadable segments with file size below memory size; 0 until counted
    DioFileCache* dwarf_io_cache; // the DWARF reader's per-file record, freed by its close listener
    DwarfCache* dwarf_cache;      // the DWARF object cache, freed by its close listener
    uint32_t age;                 // cleanup ticks since last use or last seen mapped
    int32_t in_listing;           // already returned by the current file listing
    int32_t is_debug_info_file;   // the file is itself a debug-info file
    char* debug_info_file_name;   // separate debug-info file found for this file, or null
    char* dwz_file_name;          // the DWZ (alternate debug-info) file, or null
    ElfFile* dwz_file;            // the opened DWZ file while the DWARF cache holds it locked
    int32_t gott_symbols;         // "__GOTT_BASE__" or "__GOTT_INDEX__" is defined globally
    uint32_t opd_section;         // PPC64: index of ".opd", else 0
    // Nanosecond part of the modification time. Whole seconds cannot tell a
    // file rewritten in place within one second from the cached one, so every
    // "did it change" check compares this and the size as well.
    int64_t mtime_nsec;
};

typedef void (*ElfFileListener)(ElfFile* file);

// The file at `path`, found in the cache or opened; open listeners are called
// with it. Null with errno set when the file carries an error.
ElfFile* elf_open(const char* path);
// Makes the section's contents available in `data`; 0, or -1 with errno.
// Size 0 gives 0 with `data` left null.
int elf_load(ElfSection* section);
// Lets the system drop the resident pages of a loaded section mapped from
// the file, for a reader that is done with it for now: `data` stays valid
// and the pages come back from the file when touched. Sections read into
// memory are left as they are.
void elf_release_pages(ElfSection* section);
void elf_add_open_listener(ElfFileListener listener);
void elf_add_close_listener(ElfFileListener listener);
// Disposes of unlocked files that changed on disk.
void elf_invalidate();
void ini_elf();

// The file that holds the DWARF data of `file`: its separate debug-info file
// when found, else the file itself (null gives null). When the debug-info file
// cannot be opened, errno tells why and `file` is returned.
ElfFile* get_dwarf_file(ElfFile* file);

// Symbol names: the SysV ELF hash that stops at "@@" and skips a blank before
// '(', '[' or '{', and the comparison that follows the same rules.
uint32_t calc_symbol_name_hash(const char* name);
int cmp_symbol_names(const char* a, const char* b);

// What the cache needs of the debug engine. The engine fills these in when it
// starts; until then the cache behaves as if no context existed, runs its
// tick body directly, and maps no path.
struct ElfMapRegion {
    uint64_t dev;          // device of the mapped file, 0 when unknown
    uint64_t ino;          // inode of the mapped file, 0 when unknown
    const char* file_name; // file name of the region, or null
};
struct ElfEngineHooks {
    // Runs `body(arg)` as a data-cache transaction with no channel; the body
    // ends the transaction with `end_transaction`.
    void (*run_transaction)(void (*body)(void* arg), void* arg);
    void (*end_transaction)();
    // Whether any debug context exists at all.
    bool (*contexts_exist)();
    // Number of live processes with memory access (each its own process group).
    unsigned (*process_count)();
    // The regions of the client and target maps of process `index`, valid
    // until the next call; 0, or -1 with errno (ERR_CACHE_MISS when a map is
    // not yet in the data cache).
    int (*process_maps)(unsigned index, const ElfMapRegion** regions, unsigned* count);
    // The path map applied to a host path with no channel and no context;
    // the result stays valid until the current event ends.
    const char* (*apply_path_map)(const char* path);
    // Schedules the cleanup tick.
    void (*post_tick)(void (*tick)(void* arg), void* arg, uint64_t delay_usec);
};
// Replaces the hooks; a null member keeps its default.
void elf_set_engine_hooks(const ElfEngineHooks* hooks);

// The cleanup tick (posted every second while files are cached) and its body.
void elf_cleanup_event(void* arg);
void elf_cleanup_cache_client(void* arg);
