// Helpers shared by the files of the ELF file cache.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "services/elf/elf.h"

namespace vyr_elf {

// The cache list, most recently used first.
extern ElfFile* files;
// The cleanup tick is pending.
extern bool elf_cleanup_posted;

// Find or create by path; always returns a record, possibly carrying an error.
ElfFile* create_elf_cache(const char* path);
// Synthetic inode number of a path whose file system reports 0; 0 when the
// path has no canonical form.
uint64_t elf_ino(const char* path);
// Frees the synthetic inode table.
void elf_free_inodes();
// Reads exactly `size` bytes at `offset`; raises 0x20013 "Unexpected end of
// file" at the end of the file, or the read's errno.
void read_fully(int fd, uint64_t offset, void* buffer, size_t size);
// Releases everything the file owns and the record; the caller unlinks it.
void elf_dispose(ElfFile* file);
void elf_call_open_listeners(ElfFile* file);
// Moves a listed file to the head of the list and marks it used.
void elf_touch(ElfFile* file, ElfFile** link);

const ElfEngineHooks& elf_hooks();
// The path map of the engine (identity until one is set).
const char* elf_path_map(const char* path);

// Whether `st` describes exactly the contents the record was read from
// (modification time to the nanosecond and size).
bool elf_same_version(const ElfFile* file, const struct stat& st);
// Whether the file's name or one of its aliases is exactly `path`.
bool elf_has_name(const ElfFile* file, const char* path);
// stat that accepts only regular files: a debug-info candidate that is a
// FIFO or a device must never be opened.
bool elf_stat_regular(const char* path, struct stat* st);

// Debug-info determination and search of an ordinary file, run while it is
// opened; raises when a note or debug-link section cannot be loaded.
void elf_find_debug_info(ElfFile* file);
// The DWZ file named by the file's ".gnu_debugaltlink", or null; a load
// failure leaves its errno in *error.
char* get_dwz_file_name(ElfFile* file, int* error);

// Builds the symbol-name hash of a symbol section; 0, or -1 with errno.
int create_symbol_names_hash(ElfSection* section);

// Multi-byte fields in the file's byte order.
uint16_t elf_u16(const ElfFile* file, const uint8_t* p);
uint32_t elf_u32(const ElfFile* file, const uint8_t* p);
uint64_t elf_u64(const ElfFile* file, const uint8_t* p);

} // namespace vyr_elf
