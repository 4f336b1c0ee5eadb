// An ordered map from section offsets to 32-bit values for the object
// cache's bookkeeping of deferred subtrees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr_dwarf {

// Offsets with a 32-bit value each, in order, kept in runs of at most twice
// kRun entries: an insertion moves the entries of one run, and no entry is
// allocated on its own. Entries arrive by the ten thousand, mostly but not
// always in order.
class OffsetMap {
public:
    struct Entry {
        uint64_t key;
        uint32_t value;
    };

    void assign(uint64_t key, uint32_t value) {
        if (runs_.empty()) {
            runs_.emplace_back();
            firsts_.push_back(key);
        }
        size_t r = run_of(key);
        std::vector<Entry>& v = runs_[r];
        auto it = std::lower_bound(v.begin(), v.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
        if (it != v.end() && it->key == key) {
            it->value = value;
            return;
        }
        v.insert(it, Entry{key, value});
        firsts_[r] = v.front().key;
        if (v.size() > 2 * kRun) {
            std::vector<Entry> upper(v.begin() + kRun, v.end());
            v.resize(kRun);
            firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(r) + 1, upper.front().key);
            runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(upper));
        }
        size_++;
    }

    // The entry with the greatest key not above `key`, or null.
    const Entry* last_at_or_below(uint64_t key) const {
        if (runs_.empty())
            return nullptr;
        const std::vector<Entry>& v = runs_[run_of(key)];
        auto it = std::upper_bound(v.begin(), v.end(), key, [](uint64_t k, const Entry& e) { return k < e.key; });
        return it == v.begin() ? nullptr : &*std::prev(it);
    }

    // Removes the keys in [lo, hi).
    void erase(uint64_t lo, uint64_t hi) {
        for (size_t r = 0; r < runs_.size();) {
            std::vector<Entry>& v = runs_[r];
            auto a = std::lower_bound(v.begin(), v.end(), lo, [](const Entry& e, uint64_t k) { return e.key < k; });
            auto b = std::lower_bound(a, v.end(), hi, [](const Entry& e, uint64_t k) { return e.key < k; });
            size_ -= static_cast<size_t>(b - a);
            v.erase(a, b);
            if (v.empty()) {
                runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(r));
                firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(r));
                continue;
            }
            firsts_[r] = v.front().key;
            r++;
        }
    }

    size_t size() const { return size_; }

private:
    static constexpr size_t kRun = 256;
    std::vector<std::vector<Entry>> runs_; // none empty
    std::vector<uint64_t> firsts_;         // the first key of each run
    size_t size_ = 0;

    // The last run whose first key is not above `key`; the first run when
    // every run starts above it.
    size_t run_of(uint64_t key) const {
        auto it = std::upper_bound(firsts_.begin(), firsts_.end(), key);
        return it == firsts_.begin() ? 0 : static_cast<size_t>(it - firsts_.begin()) - 1;
    }
};

} // namespace vyr_dwarf
