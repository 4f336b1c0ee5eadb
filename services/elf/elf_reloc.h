// Relocation of values read from debug sections. In relocatable files the
// addresses and offsets stored in a debug section are completed by the
// relocation records that apply to it; the readers pass every such value
// through here. In every file the section the value refers to is reported.
// Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/elf/elf.h"

struct Context;

// drl_relocate_in_context without a context and without the run-time flag.
void drl_relocate(ElfSection* section, uint64_t offset, void* value, size_t size, ElfSection** target);

// Relocates in place the `size`-byte value read at `offset` of `section`
// (already in host byte order; the result is written in host byte order at
// the buffer's start). `target` receives the section of the relocation's
// symbol, `run_time` 1 when the value became a run-time address; both are
// cleared first and may be null. Raises 0x20013 on malformed records, or the
// errno of a failed load or symbol address.
void drl_relocate_in_context(Context* ctx, ElfSection* section, uint64_t offset, void* value, size_t size,
                             ElfSection** target, int* run_time);
