// Signal sets: sorted insertion without duplicates, removal, walking,
// copying and clearing.
#include "services/sigsets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises a set of signal numbers kept as a sorted array that grows on demand. A set starts
// zeroed, is changed through sigset_set and gives its storage back in sigset_clear. This helper
// walks a set the way callers do: n starts at 0, each call moves it to the next larger member, and
// a zero result ends the walk.
std::vector<int> members(const SignalSet& s) {
    std::vector<int> out;
    int n = 0;
    while (sigset_get_next(&s, &n)) out.push_back(n);
    return out;
}

TEST(SignalSets, AddRemoveAndWalk) {
    struct Op {
        // 1 inserts the number and 0 removes it.
        int n;
        int add;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one member added twice", {{5, 1}, {5, 1}}, {5}},
        {"sorted whatever the order", {{17, 1}, {2, 1}, {9, 1}}, {2, 9, 17}},
        {"removing a missing member changes nothing", {{2, 1}, {9, 1}, {4, 0}}, {2, 9}},
        {"removed from the middle", {{2, 1}, {9, 1}, {17, 1}, {9, 0}}, {2, 17}},
        {"removed first and last", {{2, 1}, {9, 1}, {17, 1}, {2, 0}, {17, 0}}, {9}},
        {"removed from an empty set", {{3, 0}}, {}},
        {"grown past its first capacity",
         {{20, 1}, {19, 1}, {18, 1}, {17, 1}, {16, 1}, {15, 1}, {14, 1}, {13, 1}, {12, 1}, {1, 1}},
         {1, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"real-time numbers", {{64, 1}, {34, 1}, {1, 1}}, {1, 34, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalSet s = {};
        for (const Op& op : c.ops) sigset_set(&s, op.n, op.add);
        EXPECT_EQ(members(s), c.expected);
        EXPECT_EQ(s.cnt, static_cast<int>(c.expected.size()));
        EXPECT_EQ(sigset_is_empty(&s) != 0, c.expected.empty());
        // Every number from 0 to 65 is probed, so a member that should be absent is noticed as
        // well as a missing one.
        for (int n = 0; n <= 65; n++) {
            bool in = false;
            for (int m : c.expected) in = in || m == n;
            EXPECT_EQ(sigset_get(&s, n), in ? 1 : 0) << n;
        }
        // Clearing returns the set to its zeroed state, with no storage and no capacity.
        sigset_clear(&s);
        EXPECT_TRUE(sigset_is_empty(&s));
        EXPECT_EQ(s.items, nullptr);
        EXPECT_EQ(s.max, 0);
    }
}

TEST(SignalSets, NextFindsTheSmallestMemberAbove) {
    SignalSet s = {};
    for (int n : {2, 9, 17}) sigset_set(&s, n, 1);
    struct Case {
        int from;
        int found;
        int next;
    };
    // The start need not be a member: 3 leads to 9. With nothing above it, the number is left as
    // it was, so 40 stays 40.
    const Case cases[] = {{0, 1, 2}, {2, 1, 9}, {3, 1, 9}, {9, 1, 17}, {16, 1, 17}, {17, 0, 17}, {40, 0, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        int n = c.from;
        EXPECT_EQ(sigset_get_next(&s, &n), c.found);
        EXPECT_EQ(n, c.next);
    }
    sigset_clear(&s);
}

TEST(SignalSets, CopyHasItsOwnStorage) {
    SignalSet src = {};
    for (int n : {3, 1, 2}) sigset_set(&src, n, 1);
    SignalSet dst = {};
    sigset_copy(&dst, &src);
    EXPECT_EQ(dst.cnt, 3);
    // The copy's capacity is its count, 3, so the insertion of 4 further down has to grow it.
    EXPECT_EQ(dst.max, 3);
    EXPECT_NE(dst.items, src.items);
    // Removing from the source must not show in the copy.
    sigset_set(&src, 2, 0);
    EXPECT_EQ(members(dst), (std::vector<int>{1, 2, 3}));
    sigset_set(&dst, 4, 1); // grows from a capacity equal to the count
    EXPECT_EQ(members(dst), (std::vector<int>{1, 2, 3, 4}));

    SignalSet empty = {};
    SignalSet copy = {};
    sigset_copy(&copy, &empty);
    EXPECT_EQ(copy.cnt, 0);
    EXPECT_EQ(copy.max, 0);
    // Copying an empty set leaves the target without storage.
    EXPECT_EQ(copy.items, nullptr);
    sigset_clear(&src);
    sigset_clear(&dst);
}

} // namespace
