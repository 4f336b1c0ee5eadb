// The ordered offset map against std::map: inserts in rising, falling and
// random order (runs split many times), overwrites, range erasures that
// empty whole runs, and lookups of the greatest key not above an offset.
#include "services/dwarf/dwarf_offset_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

using vyr_dwarf::OffsetMap;

// Every lookup the map answers, compared at keys around each stored key.
void expect_same(const OffsetMap& m, const std::map<uint64_t, uint32_t>& ref) {
    ASSERT_EQ(m.size(), ref.size());
    auto check = [&](uint64_t key) {
        const OffsetMap::Entry* e = m.last_at_or_below(key);
        auto it = ref.upper_bound(key);
        if (it == ref.begin()) {
            EXPECT_EQ(e, nullptr) << "key " << key;
            return;
        }
        --it;
        ASSERT_NE(e, nullptr) << "key " << key;
        EXPECT_EQ(e->key, it->first) << "key " << key;
        EXPECT_EQ(e->value, it->second) << "key " << key;
    };
    check(0);
    check(UINT64_MAX);
    for (const auto& [k, v] : ref) {
        check(k);
        check(k + 1);
        if (k != 0)
            check(k - 1);
    }
}

TEST(DwarfOffsetMap, AgreesWithAnOrderedMap) {
    struct Case {
        const char* name;
        int order; // 0 rising, 1 falling, 2 random
    };
    for (Case c : {Case{"rising", 0}, Case{"falling", 1}, Case{"random", 2}}) {
        SCOPED_TRACE(c.name);
        OffsetMap m;
        std::map<uint64_t, uint32_t> ref;
        std::mt19937_64 rng(7);
        const uint32_t n = 5000;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t key = c.order == 0 ? 10 + 3 * i : c.order == 1 ? 10 + 3 * (n - i) : 10 + rng() % (4 * n);
            m.assign(key, i);
            ref[key] = i;
        }
        expect_same(m, ref);
        // Overwriting keeps one entry a key.
        for (auto& [k, v] : ref) {
            if (k % 2 == 0) {
                v += 1000000;
                m.assign(k, v);
            }
        }
        expect_same(m, ref);
        // An erasure inside a run, one across runs, one of nothing, one of
        // everything below a key.
        for (auto [lo, hi] : {std::pair<uint64_t, uint64_t>{100, 130}, {2000, 9000}, {50, 50}, {0, 1500}}) {
            m.erase(lo, hi);
            ref.erase(ref.lower_bound(lo), ref.lower_bound(hi));
            expect_same(m, ref);
        }
        // Refilled after the erasures, then emptied.
        for (uint64_t k = 0; k < 3000; k += 7) {
            m.assign(k, static_cast<uint32_t>(k));
            ref[k] = static_cast<uint32_t>(k);
        }
        expect_same(m, ref);
        m.erase(0, UINT64_MAX);
        ref.clear();
        expect_same(m, ref);
        m.assign(42, 1);
        ref[42] = 1;
        expect_same(m, ref);
    }
}

} // namespace
