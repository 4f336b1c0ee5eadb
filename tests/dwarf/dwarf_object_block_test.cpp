// Object blocks: heap blocks for small sections, blocks carved from shared
// mappings for large ones, a mixed list freed in one go.
#include "services/dwarf_object_block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace {

bool mapped(const void* p, size_t size) {
    std::vector<unsigned char> pages((size + 4095) / 4096);
    return mincore(const_cast<void*>(p), size, pages.data()) == 0;
}

TEST(DwarfObjectBlock, BlocksAreZeroAlignedApartAndFreedWithTheirMappings) {
    static_assert(alignof(DwarfObject) == 64 && sizeof(DwarfObject) % 64 == 0);
    DwarfObjectBlock* list = nullptr;
    std::vector<DwarfObjectBlock*> blocks;
    auto add = [&](bool large) {
        DwarfObjectBlock* b = DwarfObjectBlock::create(list, large);
        b->next = list;
        list = b;
        blocks.push_back(b);
    };
    // Small sections first, then a large one across three mappings, then
    // small ones again: those go on in the mapping that has room.
    for (int i = 0; i < 3; i++)
        add(false);
    const int large = 2 * DwarfObjectBlock::kMappingBlocks + 10;
    for (int i = 0; i < large; i++)
        add(true);
    for (int i = 0; i < 2; i++)
        add(false);

    std::set<void*> mappings;
    for (size_t i = 0; i < blocks.size(); i++) {
        DwarfObjectBlock* b = blocks[i];
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b->objects) % 64, 0u) << i;
        static const DwarfObject zero = {};
        for (const DwarfObject& o : b->objects)
            ASSERT_EQ(memcmp(&o, &zero, sizeof o), 0) << "block " << i;
        if (i < 3)
            EXPECT_EQ(b->mapping_blocks, 0u);
        else
            mappings.insert(b->allocation);
    }
    EXPECT_EQ(mappings.size(), 3u);
    // The two last blocks went on in the last mapping, right after the
    // block before them.
    EXPECT_EQ(blocks[blocks.size() - 1], blocks[blocks.size() - 2] + 1);
    EXPECT_EQ(blocks[blocks.size() - 2], blocks[blocks.size() - 3] + 1);

    // Every record of every block can be written without touching another.
    for (size_t i = 0; i < blocks.size(); i++)
        for (DwarfObject& o : blocks[i]->objects)
            o.id = i;
    for (size_t i = 0; i < blocks.size(); i++)
        for (const DwarfObject& o : blocks[i]->objects)
            ASSERT_EQ(o.id, i);

    for (void* m : mappings)
        ASSERT_TRUE(mapped(m, DwarfObjectBlock::mapping_size()));
    DwarfObjectBlock::destroy_all(list);
    for (void* m : mappings) {
        EXPECT_FALSE(mapped(m, DwarfObjectBlock::mapping_size()));
        EXPECT_EQ(errno, ENOMEM);
    }
}

} // namespace
