// Signal sets: small sorted sets of signal numbers, kept in every context and
// in the start options of processes. A zero-filled set is empty and valid, so
// sets can live in zero-filled records; their storage is freed explicitly
// with sigset_clear. Dispatch thread.
#pragma once

#include <cstdint>

struct SignalSet {
    int cnt;         // number of members
    int max;         // capacity of items
    uint32_t* items; // members in ascending order without duplicates (heap), or null
};

// Non-zero when the set has no member.
int sigset_is_empty(const SignalSet* set);
// 1 when n is a member, else 0.
int sigset_get(const SignalSet* set, int n);
// Finds the smallest member above *n: stores it in *n and returns 1, or
// returns 0 when there is none. Starting from 0 walks the set from its first member.
int sigset_get_next(const SignalSet* set, int* n);
// With a non-zero `add`, inserts n unless present; with 0, removes n if present.
void sigset_set(SignalSet* set, int n, int add);
// Makes `dst` a copy of `src` with fresh storage. The previous storage of
// `dst` is not freed: `dst` must be empty (zero-filled or cleared).
void sigset_copy(SignalSet* dst, const SignalSet* src);
// Frees the members and leaves the set empty.
void sigset_clear(SignalSet* set);
