// A stable sort of records by a 64-bit key, for the large arrays the DWARF
// readers put in order while they build their tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// Sorts `items` by `key_of(item)` (a uint64_t), keeping the order of equal
// keys: one counting pass an 11-bit digit, lowest digit first, over only the
// digits in which some keys differ. `spare` is working room; its contents
// are left undefined.
template <class T, class KeyOf> void radix_sort(std::vector<T>& items, std::vector<T>& spare, KeyOf key_of) {
    constexpr unsigned kDigitBits = 11;
    constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
    uint64_t all_or = 0, all_and = ~uint64_t{0};
    for (const T& it : items) {
        uint64_t key = key_of(it);
        all_or |= key;
        all_and &= key;
    }
    uint64_t differ = all_or ^ all_and;
    if (differ == 0)
        return;
    spare.resize(items.size());
    uint32_t count[kDigitMask + 2];
    for (unsigned shift = 0; shift < 64; shift += kDigitBits) {
        if (((differ >> shift) & kDigitMask) == 0)
            continue;
        std::fill(count, count + kDigitMask + 2, 0);
        for (const T& it : items) count[((key_of(it) >> shift) & kDigitMask) + 1]++;
        for (size_t d = 1; d < kDigitMask + 2; d++) count[d] += count[d - 1];
        for (const T& it : items) spare[count[(key_of(it) >> shift) & kDigitMask]++] = it;
        items.swap(spare);
    }
}
