// The ELF files a process maps and where: the regions of a process's memory
// maps (client map first, then the target map) matched to their files, with
// regions that name only a file, a file and a section, or a kernel module
// laid out from the file; listings of the distinct files over an address
// range; and the translation of link-time addresses of a file to the
// run-time addresses of the process and back. Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/context.h"
#include "services/dwarf/dwarf.h"
#include "services/elf/elf.h"

// A growing vector of regions (8 at a time). Regions laid out from a file
// point at strings of the ElfFile; regions taken from a map are shallow
// copies whose strings the map owns.
struct ElfRegionVector {
    unsigned region_cnt;
    unsigned region_max;
    MemoryRegion* regions;
};

// One file listing; listings nest, innermost first.
struct ElfListState {
    Context* context;
    ElfRegionVector regions;
    uint32_t position;            // next region to examine
    MemoryRegion* current_region; // region of the file returned last
    ElfListState* next;           // the enclosing listing
};

// The shared vector of every single-shot query below; valid until the next one.
extern ElfRegionVector elf_map;

// The file-backed regions of the context's process over [first, last] into
// `map` (emptied first); 0, or -1 with errno when a memory map cannot be
// read. A "KernelModule" attribute that is not valid JSON raises.
int elf_get_map(Context* ctx, uint64_t first, uint64_t last, ElfRegionVector* map);
// The file behind a region, or null; a reason other than a format error goes
// to *error when error is given and still 0.
ElfFile* elf_open_memory_region_file(MemoryRegion* region, int* error);
// A file of the process by device, inode and (when not 0) modification time;
// null with errno.
ElfFile* elf_open_inode(Context* ctx, uint64_t dev, uint64_t ino, int64_t mtime);

// Every distinct file mapped over [first, last]. Pair each elf_list_first
// with elf_list_done, also when it returns null. Null ends the listing, with
// errno 0 at its end, else the error that stopped it.
ElfFile* elf_list_first(Context* ctx, uint64_t first, uint64_t last);
ElfFile* elf_list_next(Context* ctx);
MemoryRegion* elf_list_region(Context* ctx);
void elf_list_done(Context* ctx);
// Frees every listing still stacked (a listing left open by an exception).
void elf_list_free_all();

// The run-time address of link-time address `addr` of `file` (in `section`
// when given) as mapped by `region`; errno 0, or 0x20011 with result 0.
uint64_t elf_run_time_address_in_region(Context* ctx, MemoryRegion* region, ElfFile* file, ElfSection* section,
                                        uint64_t addr);
// The run-time address of link-time address `addr` of `file` in the
// context's process; errno 0, or 0 with errno set.
uint64_t elf_map_to_run_time_address(Context* ctx, ElfFile* file, ElfSection* section, uint64_t addr);
// The file, section and link-time address of run-time address `addr`; with
// `use_debug_info` the file is the one holding the DWARF data. errno is 0
// unless the memory map cannot be read; *file is null when nothing maps it.
uint64_t elf_map_to_link_time_address(Context* ctx, uint64_t addr, int use_debug_info, ElfFile** file,
                                      ElfSection** section);

// The address range of the compilation unit that covers run-time addresses
// [addr_min, addr_max] of the context's process, with the run-time start of
// that range in *range_rt_addr (when given); null with errno 0 when none, or
// with errno when the memory map cannot be read. Raises on errors of files
// (other than a missing file or one of a client-defined region) and of
// their DWARF data.
UnitAddressRange* elf_find_unit(Context* ctx, uint64_t addr_min, uint64_t addr_max, uint64_t* range_rt_addr);
