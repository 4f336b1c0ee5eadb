// The storage of the DWARF object cache's records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/myalloc.h"
#include "services/dwarf.h"

// Storage of objects: 128 records per block, never freed one by one. The
// heap aligns less than the records need, so a block is placed at the first
// suitable address of its allocation, which it keeps for the free. Large
// sections take their blocks from chunks of many blocks, filled one block
// after the other: a chunk gets all its pages at once instead of a fault
// each, and the heap hands a chunk of fresh pages out without clearing it
// again.
struct DwarfObjectBlock {
    DwarfObjectBlock* next;
    void* allocation;      // the heap allocation the block lies in
    uint32_t chunk_blocks; // blocks of the chunk the block lies in; 0 for a block on its own
    DwarfObject objects[128];

    static constexpr uint32_t kChunkBlocks = 64;

    // A new zero-filled block; `large`: for a large section.
    static DwarfObjectBlock* create(DwarfObjectBlock* newest, bool large) {
        if (newest != nullptr && newest->chunk_blocks != 0 && newest + 1 < first_of_chunk(newest) + newest->chunk_blocks) {
            DwarfObjectBlock* block = newest + 1;
            block->allocation = newest->allocation;
            block->chunk_blocks = newest->chunk_blocks;
            return block;
        }
        uint32_t n = large ? kChunkBlocks : 1;
        void* p = loc_alloc_zero(sizeof(DwarfObjectBlock) * n + alignof(DwarfObjectBlock) - 1);
        uintptr_t at = (reinterpret_cast<uintptr_t>(p) + alignof(DwarfObjectBlock) - 1) & ~(alignof(DwarfObjectBlock) - 1);
        auto* block = reinterpret_cast<DwarfObjectBlock*>(at);
        if (large) {
            loc_populate(block, sizeof(DwarfObjectBlock) * n);
            block->chunk_blocks = n;
        }
        block->allocation = p;
        return block;
    }

    // Frees the blocks of a list, newest first: the blocks of a chunk
    // follow each other there, and the one at its start comes last.
    static void destroy_all(DwarfObjectBlock* list) {
        while (list != nullptr) {
            DwarfObjectBlock* block = list;
            list = block->next;
            if (block->chunk_blocks == 0 || block == first_of_chunk(block))
                loc_free(block->allocation);
        }
    }

private:
    static DwarfObjectBlock* first_of_chunk(DwarfObjectBlock* block) {
        uintptr_t at = (reinterpret_cast<uintptr_t>(block->allocation) + alignof(DwarfObjectBlock) - 1) &
                       ~(alignof(DwarfObjectBlock) - 1);
        return reinterpret_cast<DwarfObjectBlock*>(at);
    }
};
