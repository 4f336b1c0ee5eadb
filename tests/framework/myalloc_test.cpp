// Tests of the heap wrappers and of temporary memory: block sizes, string
// copies, populated pages, exhaustion, trace lines, lifetimes up to the
// collection event, tmp_realloc and the adaptive pool size.
#include "framework/myalloc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/config.h"
#include "framework/events.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

// The log lock and the event queue are all temporary memory needs; nothing
// else runs, so the first temporary allocation of a case meets a fresh pool.
class MyallocTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_queue(); }
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A size the heap can never grant; volatile so that no call sees a constant.
volatile size_t huge_size = SIZE_MAX - 4096;
// Keeps the block whose resize fails reachable, so the leak check at exit stays quiet.
void* kept_block = nullptr;

TEST_F(MyallocTest, SizeZeroGivesDistinctOneByteBlocks) {
    struct Case {
        const char* name;
        void* (*make)();
    };
    const Case cases[] = {
        {"loc_alloc", [] { return loc_alloc(0); }},
        {"loc_alloc_zero", [] { return loc_alloc_zero(0); }},
        {"loc_realloc of null", [] { return loc_realloc(nullptr, 0); }},
        {"loc_realloc of a block", [] { return loc_realloc(loc_alloc(32), 0); }},
    };
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = c.make();
        ASSERT_NE(p, nullptr);
        *static_cast<volatile char*>(p) = 'x'; // the byte is ours (the sanitizer checks)
        for (void* q : blocks) EXPECT_NE(p, q);
        blocks.push_back(p);
    }
    for (void* p : blocks) loc_free(p);
    loc_free(nullptr);
}

TEST_F(MyallocTest, ZeroFillAndRealloc) {
    auto* z = static_cast<unsigned char*>(loc_alloc_zero(256));
    for (int i = 0; i < 256; i++) EXPECT_EQ(z[i], 0) << i;
    memset(z, 0x5a, 256);
    z = static_cast<unsigned char*>(loc_realloc(z, 4096));
    for (int i = 0; i < 256; i++) EXPECT_EQ(z[i], 0x5a) << i;
    z[4095] = 1;
    loc_free(z);
}

TEST_F(MyallocTest, PopulatingKeepsWhatBlocksHoldAndPutsTheirPagesIn) {
    // A written block, its pages and the partial pages at both ends: the
    // contents stay, whatever the alignment and size (empty included).
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* b = static_cast<unsigned char*>(loc_alloc(5 * page + 123));
    for (size_t i = 0; i < 5 * page + 123; i++) b[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t from : {size_t{0}, size_t{1}, page - 1, page}) {
        for (size_t size : {size_t{0}, size_t{1}, page, 3 * page + 5, 5 * page + 123 - from}) {
            loc_populate(b + from, size);
            for (size_t i = 0; i < 5 * page + 123; i++)
                ASSERT_EQ(b[i], static_cast<unsigned char>(i * 7 + 1)) << from << " " << size << " at " << i;
        }
    }
    loc_free(b);
    // Fresh pages, never touched, are in memory afterwards and read as zero
    // (where the system knows the request; elsewhere it is a no-op).
    const size_t n = 8 * page;
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    loc_populate(m, n);
    std::vector<unsigned char> in(8);
    ASSERT_EQ(mincore(m, n, in.data()), 0);
    if (madvise(m, page, MADV_POPULATE_WRITE) == 0) {
        for (size_t i = 0; i < 8; i++) EXPECT_TRUE(in[i] & 1) << "page " << i;
    }
    for (size_t i = 0; i < n; i++) ASSERT_EQ(static_cast<unsigned char*>(m)[i], 0) << i;
    munmap(m, n);
}

// An exact-size copy without a terminator, so a read past `n` is caught.
char* unterminated(const char* s) {
    size_t n = strlen(s);
    char* p = static_cast<char*>(malloc(n == 0 ? 1 : n));
    memcpy(p, s, n);
    return p;
}

TEST_F(MyallocTest, StringCopies) {
    struct Case {
        const char* name;
        const char* a;
        const char* b; // second string of loc_strdup2, or null for loc_strdup
        size_t n;      // limit of loc_strndup
        const char* expected_dup;
        const char* expected_ndup;
    };
    const Case cases[] = {
        {"plain", "hello", nullptr, 3, "hello", "hel"},        {"limit beyond the end", "hi", nullptr, 5, "hi", "hi"},
        {"limit at the end", "abc", nullptr, 3, "abc", "abc"}, {"empty", "", nullptr, 0, "", ""},
        {"limit zero", "abc", nullptr, 0, "abc", ""},          {"concatenation", "foo", "bar", 4, "foobar", "foo"},
        {"concatenation with empty parts", "", "", 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* dup = c.b ? loc_strdup2(c.a, c.b) : loc_strdup(c.a);
        EXPECT_STREQ(dup, c.expected_dup);
        EXPECT_NE(dup, c.a);
        loc_free(dup);

        char* ndup = loc_strndup(c.a, c.n);
        EXPECT_STREQ(ndup, c.expected_ndup);
        ndup[c.n] = 0; // the block has n + 1 bytes whatever the string's length
        loc_free(ndup);

        // Copying stops at n even when the source has no terminator there.
        if (c.n <= strlen(c.a)) {
            char* src = unterminated(c.a);
            char* cut = loc_strndup(src, c.n);
            EXPECT_EQ(std::string(cut), std::string(c.a, c.n));
            loc_free(cut);
            free(src);
        }
    }
}

TEST_F(MyallocTest, ExhaustionEndsTheProcess) {
    // The sanitizer's allocator would report instead of returning null; the
    // child that the death test starts again reads this setting.
    const char* old = getenv("ASAN_OPTIONS");
    std::string options = old ? std::string(old) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "allocator_may_return_null=1").c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*fn)();
        const char* message;
    };
    const Case cases[] = {
        {"loc_alloc", [] { loc_alloc(huge_size); }, "malloc: "},
        {"loc_alloc_zero", [] { loc_alloc_zero(huge_size); }, "malloc: "},
        {"loc_realloc", [] { loc_realloc(kept_block = loc_alloc(8), huge_size); }, "realloc: "},
        {"loc_realloc of null", [] { loc_realloc(nullptr, huge_size); }, "realloc: "},
        // The pool for such a request would wrap around; it fails as the heap does.
        {"tmp_alloc", [] { tmp_alloc(huge_size); }, "malloc: "},
        {"tmp_alloc of the largest size", [] { tmp_alloc(SIZE_MAX); }, "malloc: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.fn(), ::testing::ExitedWithCode(1), c.message);
    }
}

std::string fmt(const char* format, unsigned long a, unsigned long b = 0, unsigned long c = 0) {
    char buf[128];
    snprintf(buf, sizeof(buf), format, a, b, c);
    return buf;
}

TEST_F(MyallocTest, TraceLines) {
    struct Case {
        const char* name;
        uint32_t mode;
        bool written;
    };
    const Case cases[] = {
        {"alloc mode", LOG_ALLOC, true},
        {"alloc among others", LOG_ALLOC | LOG_PROTOCOL, true},
        {"other modes only", LOG_EVENTCORE | LOG_PROTOCOL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log(c.mode);
        ASSERT_TRUE(log.ok());
        void* p = loc_alloc(24);
        void* q = loc_alloc_zero(0);
        void* o = loc_alloc(0);
        uintptr_t old_p = addr(p);
        void* r = loc_realloc(p, 100);
        loc_free(r);
        loc_free(q);
        loc_free(o);
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) lines.push_back(log_message(line));
        if (!c.written) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        const std::vector<std::string> expected = {
            fmt("loc_alloc(24) = %#lx", old_p),  fmt("loc_alloc_zero(1) = %#lx", addr(q)),
            fmt("loc_alloc(1) = %#lx", addr(o)), fmt("loc_realloc(%#lx, 100) = %#lx", old_p, addr(r)),
            fmt("loc_free %#lx", addr(r)),       fmt("loc_free %#lx", addr(q)),
            fmt("loc_free %#lx", addr(o)),
        };
        EXPECT_EQ(lines, expected);
    }
}

// Runs `body` as an event, then the events it queued, until `done` stops the loop.
void run_in_event(void (*body)()) {
    post_event([](void* arg) { reinterpret_cast<void (*)()>(arg)(); }, reinterpret_cast<void*>(body));
    run_event_loop();
}

void done(void*) { cancel_event_loop(); }

void fill(void* p, size_t size, int byte) { memset(p, byte, size); }

bool holds(const void* p, size_t size, int byte) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < size; i++)
        if (b[i] != static_cast<unsigned char>(byte))
            return false;
    return true;
}

struct Block {
    void* p;
    size_t size;
    int byte;
};
std::vector<Block> blocks;

void check_blocks(void*) {
    for (const Block& b : blocks) {
        SCOPED_TRACE(b.size);
        EXPECT_TRUE(holds(b.p, b.size, b.byte));
    }
}

TEST_F(MyallocTest, TemporaryBlocksLiveUntilTheCollection) {
    run_in_event([] {
        // Queued before the first temporary allocation, so it runs before the collection.
        post_event(check_blocks, nullptr);
        const size_t sizes[] = {0, 1, 7, 8, 9, 100, 4096, 24};
        int byte = 1;
        for (size_t size : sizes) {
            void* p = tmp_alloc(size);
            EXPECT_EQ(addr(p) % 8, 0u) << size;
            fill(p, size, byte);
            blocks.push_back({p, size, byte++});
        }
        char* s = tmp_strdup("temporary");
        char* s2 = tmp_strdup2("tempo", "rary");
        void* z = tmp_alloc_zero(40);
        EXPECT_TRUE(holds(z, 40, 0));
        EXPECT_STREQ(s, "temporary");
        EXPECT_STREQ(s2, "temporary");
        blocks.push_back({z, 40, 0});
        // Nothing written later overwrote an earlier block.
        check_blocks(nullptr);
        post_event(done, nullptr);
    });
    blocks.clear();
}

// A fresh pool of 64 + 131040 bytes cannot take 1 MB: the request gets a pool
// of its own, 1 MB + 131040 bytes. `extra` is what is asked for after it and
// a block of 1000 bytes; the case says whether that still fits.
struct LargeCase {
    size_t extra;
    bool fits;
};
const LargeCase* large_case = nullptr;

void large_request() {
    constexpr size_t kMb = 1 << 20;
    void* a = tmp_alloc(64);
    fill(a, 64, 0xa1);
    char* big = static_cast<char*>(tmp_alloc(kMb));
    fill(big, kMb, 0xb2);
    char* c = static_cast<char*>(tmp_alloc(1000));
    EXPECT_EQ(c, big + kMb + 8);
    char* d = static_cast<char*>(tmp_alloc(large_case->extra));
    EXPECT_EQ(d == c + 1000 + 8, large_case->fits);
    fill(d, large_case->extra, 0xd4);
    if (large_case->fits) {
        // Nothing is left: even one more byte needs a new pool.
        char* e = static_cast<char*>(tmp_alloc(1));
        EXPECT_NE(e, d + large_case->extra + 8);
    }
    // The first pool was retired, not freed.
    EXPECT_TRUE(holds(a, 64, 0xa1));
    EXPECT_TRUE(holds(big, kMb, 0xb2));
    post_event(done, nullptr);
}

// The largest request that still fits: the pool less its 16-byte reserve,
// the blocks so far with their size words, and the 16 bytes a request must leave.
constexpr size_t kRoomAfterLarge = ((1 << 20) + 131040) - (16 + 8 + (1 << 20) + 8 + 1000) - 16;

// Two cases, as each needs a fresh pool and so a process of its own.
TEST_F(MyallocTest, LargeRequestGetsItsOwnPool) {
    static const LargeCase c = {kRoomAfterLarge, true};
    large_case = &c;
    run_in_event(large_request);
}

TEST_F(MyallocTest, LargeRequestPoolHasNoMoreRoom) {
    static const LargeCase c = {kRoomAfterLarge + 1, false};
    large_case = &c;
    run_in_event(large_request);
}

TEST_F(MyallocTest, TmpRealloc) {
    struct Case {
        const char* name;
        size_t size;   // first allocation
        bool not_last; // another block follows it
        size_t new_size;
        bool same_block;
    };
    const Case cases[] = {
        {"last block grows in place", 32, false, 64, true},
        {"last block grows in place by one byte", 33, false, 34, true},
        {"earlier block is copied", 32, true, 64, false},
        {"smaller size keeps the block", 64, true, 16, true},
        {"smaller size keeps the last block", 64, false, 16, true},
        {"equal size keeps the block", 48, true, 48, true},
        {"last block without room in the pool is copied", 32, false, 3 << 20, false},
    };
    static const Case* current;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        run_in_event([] {
            const Case& c = *current;
            void* p = tmp_alloc(c.size);
            fill(p, c.size, 0x3c);
            if (c.not_last)
                fill(tmp_alloc(8), 8, 0x7e);
            void* q = tmp_realloc(p, c.new_size);
            EXPECT_EQ(q == p, c.same_block);
            size_t kept = c.size < c.new_size ? c.size : c.new_size;
            EXPECT_TRUE(holds(q, kept, 0x3c));
            if (c.new_size > c.size)
                fill(static_cast<char*>(q) + c.size, c.new_size - c.size, 0x11);
            // A copy leaves the old block valid until the collection.
            if (q != p) {
                EXPECT_TRUE(holds(p, c.size, 0x3c));
            }
            // The grown block is accounted for: the next block does not overlap it.
            void* next = tmp_alloc(16);
            fill(next, 16, 0x22);
            EXPECT_TRUE(holds(q, kept, 0x3c));
            if (c.new_size > c.size) {
                EXPECT_TRUE(holds(static_cast<char*>(q) + c.size, c.new_size - c.size, 0x11));
            }
            post_event(done, nullptr);
        });
    }
    run_in_event([] {
        void* p = tmp_realloc(nullptr, 40);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(addr(p) % 8, 0u);
        fill(p, 40, 1);
        post_event(done, nullptr);
    });
}

// Cycles of temporary use: each cycle is one event, followed by the
// collection that its first allocation queued.
void (*cycle_body)() = nullptr;
int cycles_left = 0;

void cycle(void*) {
    cycle_body();
    if (--cycles_left > 0)
        post_event(cycle, nullptr);
    else
        post_event(done, nullptr);
}

void run_cycles(int n, void (*body)()) {
    cycle_body = body;
    cycles_left = n;
    post_event(cycle, nullptr);
    run_event_loop();
}

// Allocates n blocks of `size` (a multiple of 8) and tells whether all came
// from one pool: then each follows the previous one and its size word.
bool contiguous_result = false;
bool contiguous(int n, size_t size) {
    char* prev = static_cast<char*>(tmp_alloc(size));
    bool one_pool = true;
    for (int i = 1; i < n; i++) {
        char* p = static_cast<char*>(tmp_alloc(size));
        if (p != prev + size + 8)
            one_pool = false;
        prev = p;
    }
    return one_pool;
}

template <int N> void use_blocks() { contiguous_result = contiguous(N, 1000); }
void idle_cycle() { tmp_alloc(8); }

TEST_F(MyallocTest, PoolAdaptsToTheNeed) {
    struct Step {
        const char* name;
        int cycles;
        void (*body)();
        bool one_pool; // result of the last cycle
    };
    const Step steps[] = {
        {"200 KB do not fit the first pool", 1, use_blocks<200>, false},
        {"the pool grew to hold them", 1, use_blocks<200>, true},
        {"600 KB do not fit yet", 1, use_blocks<600>, false},
        {"the pool doubled until they fit", 1, use_blocks<600>, true},
        // The tracked need decays by 31 bytes a cycle. A probe of 600 blocks
        // sets it to exactly 16 + 600 * 1008 = 604816 bytes; the pool of
        // 1056320 bytes halves once the need is below a quarter of it, 264080,
        // which takes (604816 - 264080) / 31 = 10991.5, so 10992 idle cycles.
        {"idle cycles, not yet enough to halve", 10000, idle_cycle, false},
        {"a probe pins the tracked need", 1, use_blocks<600>, true},
        {"10991 idle cycles", 10991, idle_cycle, false},
        {"are one too few", 1, use_blocks<600>, true},
        {"10992 idle cycles", 10992, idle_cycle, false},
        {"halve the pool", 1, use_blocks<600>, false},
        {"many idle cycles", 20000, idle_cycle, false},
        {"after the slow decay the pool halved twice, and still holds 250 KB", 1, use_blocks<250>, true},
        {"but no longer 600 KB", 1, use_blocks<600>, false},
        {"3 MB in one cycle", 1, use_blocks<3000>, false},
        {"growth stops at 2096640 bytes: 2 MB fit", 1, use_blocks<2000>, true},
        {"a little more does not", 1, use_blocks<2090>, false},
        {"not even after a cycle that needed it", 1, use_blocks<2090>, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        contiguous_result = false;
        run_cycles(s.cycles, s.body);
        EXPECT_EQ(contiguous_result, s.one_pool);
    }
}

#if VYR_ENABLE_ASSERTS
void realloc_stale(void*) {
    // The collection has run and nothing was allocated since.
    tmp_realloc(blocks[0].p, 4096);
}

TEST_F(MyallocTest, ProgrammingErrorsStopTheClient) {
    struct Case {
        const char* name;
        void (*fn)();
    };
    const Case cases[] = {
        {"tmp_alloc off the dispatch thread", [] { std::thread([] { tmp_alloc(8); }).join(); }},
        {"tmp_realloc with no collection pending",
         [] {
             run_in_event([] {
                 blocks.push_back({tmp_alloc(16), 16, 0});
                 // Runs after the collection that the allocation queued.
                 post_event(realloc_stale, nullptr);
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.fn(), "Assertion failed");
    }
}
#endif

} // namespace
