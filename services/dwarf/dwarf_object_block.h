// The storage of the DWARF object cache's records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/dwarf/dwarf.h"

// Storage of objects: 128 records per block, never freed one by one. Small
// sections take their blocks from the heap, each placed at the first address
// of its allocation that the records' alignment allows. Large sections carve
// their blocks, one after the other, from chunks of many blocks that are
// mapped with all their pages at once, and that come zero-filled from the
// system: they are not cleared again. The chunks of a freed cache are kept
// for the next large one (up to a bound), which clears each block it takes;
// the system may take their pages back meanwhile. Dispatch thread only, as
// the cache.
struct DwarfObjectBlock {
    DwarfObjectBlock* next;
    void* allocation;        // the heap allocation of a block on its own; null in a chunk
    DwarfObjectBlock* chunk; // the first block of the chunk the block lies in, or null
    uint32_t chunk_used;     // the chunk held records before: blocks are cleared when taken
    DwarfObject objects[128];

    static constexpr uint32_t kChunkBlocks = 64;
    // Chunks kept for reuse once their cache is freed.
    static constexpr size_t kKeptChunks = 128;
    static size_t chunk_size() { return sizeof(DwarfObjectBlock) * kChunkBlocks; }

    // A new zero-filled block after `newest`, the newest block of the
    // cache; `large`: for a large section.
    static DwarfObjectBlock* create(DwarfObjectBlock* newest, bool large);
    // Frees the blocks of a list, newest first.
    static void destroy_all(DwarfObjectBlock* list);
    // Chunks kept for reuse.
    static size_t kept_chunks();
};
