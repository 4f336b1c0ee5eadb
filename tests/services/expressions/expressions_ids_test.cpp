// Expression IDs: the strict parser of "EXPR" IDs, the counter that wraps
// before its numbers turn negative, and the symbol-based IDs with their
// doubled dots, made and split again.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services/expressions/expressions_ids.h"

namespace {

// Only the digits after an upper-case "EXPR" may vary: a sign, a space, a trailing character or no
// digits at all makes the ID invalid. 4294967295 is the largest number a uint32_t holds, so one
// more must be refused, not wrapped to 0.
TEST(ExpressionIds, ExprIdsAreDecimalDigitsOnly) {
    struct Case {
        const char* id;
        bool ok;
        uint32_t number;
    };
    const Case cases[] = {
        {"EXPR0", true, 0},
        {"EXPR17", true, 17},
        {"EXPR007", true, 7}, // parses; the lookup by full text still tells it from EXPR7
        {"EXPR4294967295", true, 4294967295u},
        {"EXPR4294967296", false, 0},
        {"EXPR99999999999999999999999", false, 0},
        {"EXPR-1", false, 0},
        {"EXPR+1", false, 0},
        {"EXPR", false, 0},
        {"EXPR1 ", false, 0},
        {"EXPR1x", false, 0},
        {"EXPR 1", false, 0},
        {"expr1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Starts at a number no case expects, so a parser that returns true without storing a
        // result fails the check below.
        uint32_t n = 12345;
        EXPECT_EQ(expressions_parse_expr_id(c.id, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.number);
        }
    }
}

TEST(ExpressionIds, CounterWrapsToZeroAndSkipsIdsInUse) {
    std::set<std::string> used = {"EXPR1", "EXPR2"};
    auto in_use = [&](const std::string& id) { return used.count(id) != 0; };
    uint32_t cnt = 0;
    // 0 is free and is given out; the next call starts at 1, passes over 1 and 2, gives 3 and
    // leaves the counter at 4.
    EXPECT_EQ(expressions_next_expr_id(&cnt, in_use), "EXPR0");
    EXPECT_EQ(expressions_next_expr_id(&cnt, in_use), "EXPR3");
    EXPECT_EQ(cnt, 4u);
    cnt = kExprIdMax - 1;
    EXPECT_EQ(expressions_next_expr_id(&cnt, in_use), "EXPR2147483646");
    EXPECT_EQ(expressions_next_expr_id(&cnt, in_use), "EXPR2147483647");
    EXPECT_EQ(cnt, 0u);
    // The counter stands at 0 and 0, 1 and 2 are now taken. EXPR3 comes out a second time because
    // only the set decides what is in use, and it was never added there.
    used.insert("EXPR0");
    EXPECT_EQ(expressions_next_expr_id(&cnt, in_use), "EXPR3");
    // Every number given out reads back.
    uint32_t n = 0;
    cnt = kExprIdMax;
    const std::string last = expressions_next_expr_id(&cnt, in_use);
    EXPECT_TRUE(expressions_parse_expr_id(last.c_str(), &n)) << last;
    EXPECT_EQ(n, kExprIdMax);
}

TEST(ExpressionIds, SymbolIdsDoubleTheParentsDots) {
    struct Case {
        const char* parent;
        const char* symbol;
        const char* id;
    };
    // For "a." the dot doubles and the separator follows: "S" + "a.." + "." + "@M0.b". Reading
    // back, each pair of dots is one dot of the parent and the first unpaired dot ends it; dots in
    // the symbol stay single.
    const Case cases[] = {
        {"FP0.P1.2", "@M0.@S1A.2B", "SFP0..P1..2.@M0.@S1A.2B"},
        {"P77", "@M0.x", "SP77.@M0.x"},
        {"", "@M0.x", "S.@M0.x"},
        {"a.", "@M0.b", "Sa...@M0.b"},
        {"..", "@M0.x", "S.....@M0.x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(expressions_make_symbol_id(c.parent, c.symbol), c.id);
        // A non-empty start shows that an empty parent is really stored.
        std::string parent = "?";
        std::string symbol = "?";
        ASSERT_TRUE(expressions_parse_symbol_id(c.id, &parent, &symbol));
        EXPECT_EQ(parent, c.parent);
        EXPECT_EQ(symbol, c.symbol);
    }
    std::string parent;
    std::string symbol;
    // "SP1.." fails because its two dots are one doubled dot, which leaves no separator.
    for (const char* bad : {"", "S", "SP1", "SP1..", "XP1.@M0.x", "EXPR1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(expressions_parse_symbol_id(bad, &parent, &symbol));
    }
    // The parent is cut at 255 characters, both ways.
    const std::string long_parent(300, 'p');
    const std::string id = expressions_make_symbol_id(long_parent, "@M0.x");
    EXPECT_EQ(id, "S" + std::string(255, 'p') + ".@M0.x");
    // Built by hand, since an ID from expressions_make_symbol_id is already cut and would not
    // exercise the parser's own limit.
    ASSERT_TRUE(expressions_parse_symbol_id(("S" + long_parent + ".@M0.x").c_str(), &parent, &symbol));
    EXPECT_EQ(parent, std::string(255, 'p'));
    EXPECT_EQ(symbol, "@M0.x");
}

} // namespace
