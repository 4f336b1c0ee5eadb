// The radix sort against std::stable_sort: keys that differ in low, middle,
// high or scattered digits only, all equal, many ties, and small arrays;
// the order of equal keys must be kept.
#include "services/dwarf/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Item {
    uint64_t key;
    uint32_t pos; // where the item stood before the sort
};

TEST(RadixSort, OrdersAsTheStableSortDoes) {
    struct Case {
        const char* name;
        size_t n;
        uint64_t mask; // the bits a key may have
        uint64_t base; // bits every key has
    };
    const Case cases[] = {
        {"empty", 0, ~uint64_t{0}, 0},
        {"one", 1, ~uint64_t{0}, 0},
        {"all equal", 500, 0, 0x1234567890abcdefu},
        {"low digit only", 3000, 0x7ff, 0},
        {"many ties", 5000, 0x7, 0},
        {"high bits only", 3000, 0xfff0000000000000u, 0x5555},
        {"scattered bits", 4000, 0x8000000100000801u, 0x10},
        {"full width", 6000, ~uint64_t{0}, 0},
    };
    std::mt19937_64 rng(42);
    for (const Case& c : cases) {
        std::vector<Item> items;
        for (size_t i = 0; i < c.n; i++) items.push_back({(rng() & c.mask) | c.base, static_cast<uint32_t>(i)});
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
        std::vector<Item> spare(7); // room left over from earlier use
        radix_sort(items, spare, [](const Item& it) { return it.key; });
        ASSERT_EQ(items.size(), expected.size()) << c.name;
        for (size_t i = 0; i < items.size(); i++) {
            ASSERT_EQ(items[i].key, expected[i].key) << c.name << " at " << i;
            ASSERT_EQ(items[i].pos, expected[i].pos) << c.name << " at " << i;
        }
    }
}

} // namespace
