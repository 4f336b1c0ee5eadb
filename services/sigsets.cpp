// Signal sets.
#include "services/sigsets.h"

#include <cstring>

#include "framework/myalloc.h"

namespace {

// Index of the first member not below n.
int lower_bound(const SignalSet* set, uint32_t n) {
    // Items before lo are below n and items from hi on are not. In {2, 9, 15}, searching 9 sets hi
    // to 1, then lo to 1, and returns 1. The result equals cnt when every member is smaller, so
    // callers check it before reading.
    int lo = 0;
    int hi = set->cnt;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (set->items[mid] < n) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

} // namespace

int sigset_is_empty(const SignalSet* set) { return set->cnt == 0; }

int sigset_get(const SignalSet* set, int n) {
    // Cast to unsigned, a negative number would become a huge value.
    if (n < 0)
        return 0;
    int i = lower_bound(set, static_cast<uint32_t>(n));
    return i < set->cnt && set->items[i] == static_cast<uint32_t>(n) ? 1 : 0;
}

int sigset_get_next(const SignalSet* set, int* n) {
    // A negative *n starts at 0 and can find member 0, whereas starting from 0 skips it.
    uint32_t from = *n < 0 ? 0 : static_cast<uint32_t>(*n) + 1;
    int i = lower_bound(set, from);
    if (i >= set->cnt)
        return 0;
    *n = static_cast<int>(set->items[i]);
    return 1;
}

void sigset_set(SignalSet* set, int n, int add) {
    if (n < 0)
        return;
    uint32_t v = static_cast<uint32_t>(n);
    int i = lower_bound(set, v);
    bool present = i < set->cnt && set->items[i] == v;
    if (add) {
        if (present)
            return;
        if (set->cnt >= set->max) {
            set->max += 8;
            set->items = static_cast<uint32_t*>(loc_realloc(set->items, sizeof(uint32_t) * set->max));
        }
        // The ranges overlap, hence memmove; shifting the tail up keeps the order the binary
        // search relies on.
        std::memmove(set->items + i + 1, set->items + i, sizeof(uint32_t) * (set->cnt - i));
        set->items[i] = v;
        set->cnt++;
    } else if (present) {
        std::memmove(set->items + i, set->items + i + 1, sizeof(uint32_t) * (set->cnt - i - 1));
        set->cnt--;
    }
}

void sigset_copy(SignalSet* dst, const SignalSet* src) {
    dst->cnt = src->cnt;
    // Capacity is trimmed to the member count, so the next insertion into the copy reallocates.
    dst->max = src->cnt;
    dst->items = nullptr;
    if (src->cnt > 0) {
        dst->items = static_cast<uint32_t*>(loc_alloc(sizeof(uint32_t) * src->cnt));
        std::memcpy(dst->items, src->items, sizeof(uint32_t) * src->cnt);
    }
}

void sigset_clear(SignalSet* set) {
    loc_free(set->items);
    set->items = nullptr;
    set->cnt = 0;
    set->max = 0;
}
