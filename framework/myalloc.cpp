// Heap wrappers that end the process on exhaustion, and the temporary pool:
// a bump allocator of the dispatch thread recycled as a whole by a collection
// event, sized by the peak need of recent cycles.
#include "framework/myalloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "framework/config.h"
#include "framework/events.h"
#include "framework/trace.h"

namespace {

constexpr size_t kPoolReserve = 16;        // leading bytes of a pool: the LINK used when it is retired
constexpr size_t kSizeWord = 8;            // the requested size stored before each block
constexpr size_t kPoolMin = 131040;        // added to a request that needs a new pool; floor of the pool size
constexpr size_t kPoolMax = 2096640;       // ceiling of growth (16 times the floor)
constexpr size_t kPoolGrowLimit = 2096639; // a pool above this no longer grows
constexpr size_t kAvrDecay = 31;           // bytes per cycle by which the tracked need decays

static_assert(sizeof(LINK) <= kPoolReserve, "a retired pool keeps its list link in the reserve");

// Dispatch thread only.
char* tmp_pool = nullptr;
size_t tmp_pool_pos = 0;
size_t tmp_pool_max = 0;
size_t tmp_pool_avr = 0;
LINK tmp_alloc_list = {&tmp_alloc_list, &tmp_alloc_list};
size_t tmp_alloc_size = 0;
int tmp_gc_posted = 0;

// Addresses are traced as numbers only; taking the number first also keeps a
// freed or fresh block from being handed to the formatter as a pointer.
unsigned long as_ulong(uintptr_t addr) { return static_cast<unsigned long>(addr); }

[[noreturn]] void out_of_memory(const char* what) {
    perror(what);
    exit(1);
}

// Recycles the pool once per cycle and adapts its size to the need.
void tmp_gc(void*) {
    tmp_gc_posted = 0;
    size_t used = tmp_pool_pos + tmp_alloc_size;
    if (used >= tmp_pool_avr)
        tmp_pool_avr = used;
    else if (tmp_pool_avr > kPoolMin)
        tmp_pool_avr -= kAvrDecay;

    if (tmp_pool_max < tmp_pool_avr && tmp_pool_max <= kPoolGrowLimit) {
        if (tmp_pool_max < kPoolMin)
            tmp_pool_max = kPoolMin;
        while (tmp_pool_max < tmp_pool_avr && tmp_pool_max < kPoolMax) tmp_pool_max *= 2;
        if (tmp_pool_max > kPoolMax)
            tmp_pool_max = kPoolMax;
        tmp_pool = static_cast<char*>(loc_realloc(tmp_pool, tmp_pool_max));
    } else if (tmp_pool_max > 4 * tmp_pool_avr && tmp_pool_max > kPoolMin) {
        tmp_pool_max /= 2;
        tmp_pool = static_cast<char*>(loc_realloc(tmp_pool, tmp_pool_max));
    }

    tmp_pool_pos = kPoolReserve;
    while (!list_is_empty(&tmp_alloc_list)) {
        LINK* retired = tmp_alloc_list.next;
        list_remove(retired);
        loc_free(retired);
    }
    tmp_alloc_size = 0;
}

// True when `size` more bytes, with a block's header and alignment, fit the
// current pool. Written so that no sum can wrap.
bool tmp_pool_fits(size_t size) {
    if (tmp_pool == nullptr || tmp_pool_pos + kPoolReserve > tmp_pool_max)
        return false;
    return size <= tmp_pool_max - tmp_pool_pos - kPoolReserve;
}

void tmp_new_pool(size_t size) {
    if (tmp_pool != nullptr) {
        list_add_last(reinterpret_cast<LINK*>(tmp_pool), &tmp_alloc_list);
        tmp_alloc_size += tmp_pool_pos;
    }
    // A request this large can never be met; it fails as the heap would.
    if (size > SIZE_MAX - kPoolMin) {
        errno = ENOMEM;
        out_of_memory("malloc");
    }
    tmp_pool_max = size + kPoolMin;
    tmp_pool = static_cast<char*>(loc_alloc(tmp_pool_max));
    tmp_pool_pos = kPoolReserve;
}

uint64_t tmp_block_size(const char* block) {
    uint64_t size;
    memcpy(&size, block - kSizeWord, sizeof(size));
    return size;
}

void tmp_set_block_size(char* block, uint64_t size) { memcpy(block - kSizeWord, &size, sizeof(size)); }

// String copies into memory of `alloc`: the heap or the temporary pool.
char* strdup_in(void* (*alloc)(size_t), const char* s) {
    size_t len = strlen(s);
    char* p = static_cast<char*>(alloc(len + 1));
    memcpy(p, s, len + 1);
    return p;
}

char* strdup2_in(void* (*alloc)(size_t), const char* s1, const char* s2) {
    size_t len1 = strlen(s1);
    size_t len2 = strlen(s2);
    char* p = static_cast<char*>(alloc(len1 + len2 + 1));
    memcpy(p, s1, len1);
    memcpy(p + len1, s2, len2 + 1);
    return p;
}

} // namespace

void* loc_alloc(size_t size) {
    if (size == 0)
        size = 1;
    void* p = malloc(size);
    if (p == nullptr)
        out_of_memory("malloc");
    trace(LOG_ALLOC, "loc_alloc(%u) = %#lx", static_cast<unsigned>(size), as_ulong(reinterpret_cast<uintptr_t>(p)));
    return p;
}

void* loc_alloc_zero(size_t size) {
    if (size == 0)
        size = 1;
    void* p = calloc(1, size);
    if (p == nullptr)
        out_of_memory("malloc");
    trace(LOG_ALLOC, "loc_alloc_zero(%u) = %#lx", static_cast<unsigned>(size),
          as_ulong(reinterpret_cast<uintptr_t>(p)));
    return p;
}

void* loc_realloc(void* ptr, size_t size) {
    if (size == 0)
        size = 1;
    // Taken as a number before the call; volatile keeps the optimiser from
    // moving the read after realloc, where g++ 12 would see a use after free.
    volatile uintptr_t old_addr = reinterpret_cast<uintptr_t>(ptr);
    void* p = realloc(ptr, size);
    if (p == nullptr)
        out_of_memory("realloc");
    trace(LOG_ALLOC, "loc_realloc(%#lx, %u) = %#lx", as_ulong(old_addr), static_cast<unsigned>(size),
          as_ulong(reinterpret_cast<uintptr_t>(p)));
    return p;
}

void loc_populate(void* ptr, size_t size) {
#ifdef MADV_POPULATE_WRITE
    // The system takes whole pages: a page the block shares with another at
    // either end is left to its fault.
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(ptr) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(ptr) + size) & ~(page - 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)ptr;
    (void)size;
#endif
}

void loc_free(const void* ptr) {
    trace(LOG_ALLOC, "loc_free %#lx", as_ulong(reinterpret_cast<uintptr_t>(ptr)));
    free(const_cast<void*>(ptr));
}

char* loc_strdup(const char* s) { return strdup_in(loc_alloc, s); }

char* loc_strdup2(const char* s1, const char* s2) { return strdup2_in(loc_alloc, s1, s2); }

char* loc_strndup(const char* s, size_t len) {
    size_t n = strnlen(s, len);
    char* p = static_cast<char*>(loc_alloc(len + 1));
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

void* tmp_alloc(size_t size) {
    VYR_ASSERT(is_dispatch_thread());
    if (!tmp_gc_posted) {
        post_event(tmp_gc, nullptr);
        tmp_gc_posted = 1;
    }
    if (!tmp_pool_fits(size))
        tmp_new_pool(size);
    tmp_pool_pos += kSizeWord;
    tmp_pool_pos = (tmp_pool_pos + kSizeWord - 1) & ~(kSizeWord - 1);
    char* block = tmp_pool + tmp_pool_pos;
    tmp_set_block_size(block, size);
    tmp_pool_pos += size;
    return block;
}

void* tmp_alloc_zero(size_t size) {
    void* p = tmp_alloc(size);
    memset(p, 0, size);
    return p;
}

void* tmp_realloc(void* ptr, size_t size) {
    if (ptr == nullptr)
        return tmp_alloc(size);
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(tmp_gc_posted);
    char* block = static_cast<char*>(ptr);
    uint64_t old_size = tmp_block_size(block);
    if (old_size >= size)
        return block;

    auto addr = reinterpret_cast<uintptr_t>(block);
    auto base = reinterpret_cast<uintptr_t>(tmp_pool);
    if (tmp_pool != nullptr && addr > base && addr - base < tmp_pool_max && addr - base + old_size == tmp_pool_pos) {
        size_t offset = addr - base;
        if (size <= tmp_pool_max - offset) {
            tmp_set_block_size(block, size);
            tmp_pool_pos = offset + size;
            return block;
        }
    }
    void* copy = tmp_alloc(size);
    memcpy(copy, block, old_size);
    return copy;
}

char* tmp_strdup(const char* s) { return strdup_in(tmp_alloc, s); }

char* tmp_strdup2(const char* s1, const char* s2) { return strdup2_in(tmp_alloc, s1, s2); }
