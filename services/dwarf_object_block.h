// The storage of the DWARF object cache's records.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "framework/myalloc.h"
#include "services/dwarf.h"

// Storage of objects: 128 records per block, never freed one by one. The
// heap aligns less than the records need, so a heap block is placed at the
// first suitable address of its allocation, which it keeps for the free.
// Large sections take their blocks from mappings of many blocks: the pages
// come zero-filled from the system, so the records are not cleared a second
// time before they are written, and all pages of a mapping are put in at
// once (its blocks are filled one after the other) instead of a fault each.
struct DwarfObjectBlock {
    DwarfObjectBlock* next;
    void* allocation;        // the heap allocation, or the mapping the block lies in
    uint32_t mapping_blocks; // blocks the mapping holds; 0 for a heap block
    DwarfObject objects[128];

    static constexpr uint32_t kMappingBlocks = 64;
    static size_t mapping_size() { return sizeof(DwarfObjectBlock) * kMappingBlocks; }

    // A new zero-filled block; `large`: for a large section.
    static DwarfObjectBlock* create(DwarfObjectBlock* newest, bool large) {
        if (newest != nullptr && newest->mapping_blocks != 0 &&
            newest + 1 < static_cast<DwarfObjectBlock*>(newest->allocation) + newest->mapping_blocks) {
            DwarfObjectBlock* block = newest + 1;
            block->allocation = newest->allocation;
            block->mapping_blocks = newest->mapping_blocks;
            return block;
        }
        if (large) {
            void* m = mmap(nullptr, mapping_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (m != MAP_FAILED) {
                auto* block = static_cast<DwarfObjectBlock*>(m);
                block->allocation = m;
                block->mapping_blocks = kMappingBlocks;
                return block;
            }
        }
        void* p = loc_alloc_zero(sizeof(DwarfObjectBlock) + alignof(DwarfObjectBlock) - 1);
        uintptr_t at = (reinterpret_cast<uintptr_t>(p) + alignof(DwarfObjectBlock) - 1) & ~(alignof(DwarfObjectBlock) - 1);
        auto* block = reinterpret_cast<DwarfObjectBlock*>(at);
        block->allocation = p;
        return block;
    }

    // Frees the blocks of a list, newest first: the blocks of a mapping
    // follow each other there, and the one at its start comes last.
    static void destroy_all(DwarfObjectBlock* list) {
        while (list != nullptr) {
            DwarfObjectBlock* block = list;
            list = block->next;
            if (block->mapping_blocks == 0)
                loc_free(block->allocation);
            else if (block == block->allocation)
                munmap(block, mapping_size());
        }
    }
};
