// Object blocks: heap blocks for small sections, blocks carved from chunks
// for large ones, a mixed list freed in one go (the sanitizer build's leak
// check sees a heap block left behind), and chunks taken again, cleared, by
// the next cache.
#include "services/dwarf/dwarf_object_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

struct Blocks {
    DwarfObjectBlock* list = nullptr;
    std::vector<DwarfObjectBlock*> all;
    void add(bool large) {
        DwarfObjectBlock* b = DwarfObjectBlock::create(list, large);
        b->next = list;
        list = b;
        all.push_back(b);
    }
};

void expect_zero_and_aligned(const Blocks& bs) {
    static const DwarfObject zero = {};
    for (size_t i = 0; i < bs.all.size(); i++) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(bs.all[i]->objects) % 64, 0u) << i;
        for (const DwarfObject& o : bs.all[i]->objects) ASSERT_EQ(memcmp(&o, &zero, sizeof o), 0) << "block " << i;
    }
}

TEST(DwarfObjectBlock, BlocksAreZeroAlignedApartAndChunksServeTheNextCache) {
    static_assert(alignof(DwarfObject) == 64 && sizeof(DwarfObject) % 64 == 0);
    const size_t kept_before = DwarfObjectBlock::kept_chunks();
    const int large = 2 * DwarfObjectBlock::kChunkBlocks + 10;

    // Small sections first, then a large one across three chunks, then
    // small ones again: those go on in the chunk that has room.
    Blocks first;
    for (int i = 0; i < 3; i++) first.add(false);
    for (int i = 0; i < large; i++) first.add(true);
    for (int i = 0; i < 2; i++) first.add(false);
    expect_zero_and_aligned(first);
    std::map<DwarfObjectBlock*, unsigned> chunks; // blocks in each
    for (size_t i = 0; i < first.all.size(); i++) {
        DwarfObjectBlock* b = first.all[i];
        if (i < 3) {
            EXPECT_EQ(b->chunk, nullptr);
            continue;
        }
        ASSERT_NE(b->chunk, nullptr) << i;
        chunks[b->chunk]++;
        // A chunk's blocks follow each other from its start.
        if (b != b->chunk) {
            EXPECT_EQ(b, first.all[i - 1] + 1) << i;
        }
    }
    ASSERT_EQ(chunks.size(), 3u);
    unsigned full = 0;
    for (const auto& [chunk, n] : chunks) {
        EXPECT_LE(n, DwarfObjectBlock::kChunkBlocks);
        full += n == DwarfObjectBlock::kChunkBlocks;
    }
    EXPECT_EQ(full, 2u);

    // Every record of every block can be written without touching another.
    for (size_t i = 0; i < first.all.size(); i++)
        for (DwarfObject& o : first.all[i]->objects) memset(&o, static_cast<int>(i % 255 + 1), sizeof o);
    for (size_t i = 0; i < first.all.size(); i++)
        for (const DwarfObject& o : first.all[i]->objects)
            ASSERT_EQ(reinterpret_cast<const unsigned char*>(&o)[sizeof o - 1], i % 255 + 1) << i;
    DwarfObjectBlock::destroy_all(first.list);
    EXPECT_EQ(DwarfObjectBlock::kept_chunks(), kept_before + 3);

    // The next large cache takes the written chunks again, cleared.
    Blocks second;
    for (int i = 0; i < large; i++) second.add(true);
    expect_zero_and_aligned(second);
    std::set<DwarfObjectBlock*> reused;
    for (DwarfObjectBlock* b : second.all)
        if (chunks.count(b->chunk) != 0)
            reused.insert(b->chunk);
    EXPECT_EQ(reused.size(), 3u);
    EXPECT_EQ(DwarfObjectBlock::kept_chunks(), kept_before);
    DwarfObjectBlock::destroy_all(second.list);
}

} // namespace
