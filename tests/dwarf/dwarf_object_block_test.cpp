// Object blocks: blocks on their own for small sections, blocks carved from
// shared chunks for large ones, a mixed list freed in one go (the sanitizer
// build's leak check sees a chunk or block left behind).
#include "services/dwarf_object_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

TEST(DwarfObjectBlock, BlocksAreZeroAlignedApartAndFreedWithTheirChunks) {
    static_assert(alignof(DwarfObject) == 64 && sizeof(DwarfObject) % 64 == 0);
    DwarfObjectBlock* list = nullptr;
    std::vector<DwarfObjectBlock*> blocks;
    auto add = [&](bool large) {
        DwarfObjectBlock* b = DwarfObjectBlock::create(list, large);
        b->next = list;
        list = b;
        blocks.push_back(b);
    };
    // Small sections first, then a large one across three chunks, then
    // small ones again: those go on in the chunk that has room.
    for (int i = 0; i < 3; i++)
        add(false);
    const int large = 2 * DwarfObjectBlock::kChunkBlocks + 10;
    for (int i = 0; i < large; i++)
        add(true);
    for (int i = 0; i < 2; i++)
        add(false);

    std::map<void*, unsigned> chunks; // blocks in each
    for (size_t i = 0; i < blocks.size(); i++) {
        DwarfObjectBlock* b = blocks[i];
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b->objects) % 64, 0u) << i;
        static const DwarfObject zero = {};
        for (const DwarfObject& o : b->objects)
            ASSERT_EQ(memcmp(&o, &zero, sizeof o), 0) << "block " << i;
        if (i < 3)
            EXPECT_EQ(b->chunk_blocks, 0u);
        else
            chunks[b->allocation]++;
    }
    ASSERT_EQ(chunks.size(), 3u);
    unsigned full = 0;
    for (const auto& [chunk, n] : chunks) {
        EXPECT_LE(n, DwarfObjectBlock::kChunkBlocks);
        full += n == DwarfObjectBlock::kChunkBlocks;
    }
    EXPECT_EQ(full, 2u);
    // A chunk's blocks follow each other; the two last blocks went on in
    // the last chunk.
    for (size_t i = 4; i < blocks.size(); i++) {
        if (blocks[i]->allocation == blocks[i - 1]->allocation) {
            EXPECT_EQ(blocks[i], blocks[i - 1] + 1) << i;
        }
    }
    EXPECT_EQ(blocks[blocks.size() - 1]->allocation, blocks[blocks.size() - 3]->allocation);

    // Every record of every block can be written without touching another.
    for (size_t i = 0; i < blocks.size(); i++)
        for (DwarfObject& o : blocks[i]->objects)
            o.id = i;
    for (size_t i = 0; i < blocks.size(); i++)
        for (const DwarfObject& o : blocks[i]->objects)
            ASSERT_EQ(o.id, i);
    DwarfObjectBlock::destroy_all(list);
}

} // namespace
