// The storage of the DWARF object cache's records.

#include "services/dwarf/dwarf_object_block.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "framework/myalloc.h"

namespace {

std::vector<DwarfObjectBlock*> sKeptChunks;

DwarfObjectBlock* new_chunk() {
    if (!sKeptChunks.empty()) {
        DwarfObjectBlock* chunk = sKeptChunks.back();
        sKeptChunks.pop_back();
        memset(chunk, 0, sizeof(DwarfObjectBlock));
        chunk->chunk = chunk;
        chunk->chunk_used = 1;
        return chunk;
    }
    void* m = mmap(nullptr, DwarfObjectBlock::chunk_size(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto* chunk = static_cast<DwarfObjectBlock*>(m);
    chunk->chunk = chunk;
    return chunk;
}

} // namespace

DwarfObjectBlock* DwarfObjectBlock::create(DwarfObjectBlock* newest, bool large) {
    if (newest != nullptr && newest->chunk != nullptr && newest + 1 < newest->chunk + kChunkBlocks) {
        DwarfObjectBlock* block = newest + 1;
        if (newest->chunk_used != 0)
            memset(block, 0, sizeof(DwarfObjectBlock));
        block->chunk = newest->chunk;
        block->chunk_used = newest->chunk_used;
        return block;
    }
    if (large) {
        if (DwarfObjectBlock* chunk = new_chunk())
            return chunk;
    }
    void* p = loc_alloc_zero(sizeof(DwarfObjectBlock) + alignof(DwarfObjectBlock) - 1);
    uintptr_t at = (reinterpret_cast<uintptr_t>(p) + alignof(DwarfObjectBlock) - 1) & ~(alignof(DwarfObjectBlock) - 1);
    auto* block = reinterpret_cast<DwarfObjectBlock*>(at);
    block->allocation = p;
    return block;
}

void DwarfObjectBlock::destroy_all(DwarfObjectBlock* list) {
    // The blocks of a chunk follow each other in the list, and the one at
    // its start comes last.
    while (list != nullptr) {
        DwarfObjectBlock* block = list;
        list = block->next;
        if (block->chunk == nullptr) {
            loc_free(block->allocation);
        } else if (block == block->chunk) {
            if (sKeptChunks.size() < kKeptChunks) {
                // The system may take the pages back while the chunk waits,
                // when memory runs short; it is cleared when taken anyway.
                madvise(block, chunk_size(), MADV_FREE);
                sKeptChunks.push_back(block);
            } else {
                munmap(block, chunk_size());
            }
        }
    }
}

size_t DwarfObjectBlock::kept_chunks() { return sKeptChunks.size(); }
