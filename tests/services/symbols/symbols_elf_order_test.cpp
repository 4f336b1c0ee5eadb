// The order in which the ELF symbol reader hands out the matches of a find,
// on synthetic records: definitions before declarations, strong before
// weak, one record for an object found twice (the one of the deeper
// level), a symbol-table entry before its dynamic-table twin, and otherwise
// the match collected first.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "framework/errors.h"
#include "services/symbols/symbols_elf_internal.h"

namespace {

struct Rec {
    int object;  // index into the objects, -1 none
    int section; // index into the sections, -1 none
    uint8_t definition;
    uint8_t weak;
    uint32_t level;
    int8_t score;
    uint8_t dynsym;
};

// Pushes the records in order (the first collected first), sorts, and gives
// the order handed out as indexes into `recs`.
std::vector<int> order(const std::vector<Rec>& recs) {
    static DwarfObject objects[4];
    static ElfSection sections[4];
    std::vector<ElfReaderSymbol*> made;
    find_symbol_list = nullptr;
    for (const Rec& r : recs) {
        ElfReaderSymbol* s = elf_alloc_symbol();
        s->object = r.object >= 0 ? &objects[r.object] : nullptr;
        s->sym_section = r.section >= 0 ? &sections[r.section] : nullptr;
        s->is_definition = r.definition;
        s->is_weak = r.weak;
        s->level = r.level;
        s->score = r.score;
        s->from_dynsym = r.dynsym;
        s->next = find_symbol_list;
        find_symbol_list = s;
        made.push_back(s);
    }
    elf_sort_find_symbol_buf();
    std::vector<int> out;
    Symbol* sym = nullptr;
    while (elf_reader_find_next_symbol(&sym) == 0) {
        for (size_t i = 0; i < made.size(); i++)
            if (reinterpret_cast<ElfReaderSymbol*>(sym) == made[i])
                out.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);
    EXPECT_EQ(sym, nullptr);
    return out;
}

TEST(SymbolsElfOrder, BestFirstWithoutDuplicates) {
    struct Case {
        const char* what;
        std::vector<Rec> recs;
        std::vector<int> want;
    };
    const std::vector<Case> cases = {
        {"one match", {{0, -1, 0, 0, 2, 0, 0}}, {0}},
        {"a declaration, then its definition in another unit",
         {{0, -1, 0, 0, 2, 0, 0}, {1, -1, 1, 0, 1, 0, 0}},
         {1, 0}},
        {"a weak definition and a strong one", {{0, -1, 1, 1, 1, 0, 0}, {1, -1, 1, 0, 1, 0, 0}}, {1, 0}},
        {"a local at a deeper level shadows a global", {{1, -1, 1, 0, 0, 0, 0}, {0, -1, 1, 0, 3, 0, 0}}, {1, 0}},
        {"one object found at two levels: the deeper one stays",
         {{0, -1, 1, 0, 2, 0, 0}, {0, -1, 1, 0, 4, 0, 0}, {1, -1, 1, 0, 3, 0, 0}},
         {1, 2}},
        {"a symbol-table entry before its dynamic-table twin",
         {{-1, 0, 1, 0, 0, 0, 1}, {-1, 1, 1, 0, 0, 0, 0}},
         {1, 0}},
        {"a DWARF object before a bare symbol-table entry", {{-1, 0, 1, 0, 0, 0, 0}, {0, -1, 1, 0, 0, 0, 0}}, {1, 0}},
        {"the higher score", {{0, -1, 1, 0, 1, -2, 0}, {1, -1, 1, 0, 1, 2, 0}}, {1, 0}},
        {"else the match collected first",
         {{0, -1, 1, 0, 1, 0, 0}, {1, -1, 1, 0, 1, 0, 0}, {2, -1, 1, 0, 1, 0, 0}},
         {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(order(c.recs), c.want);
    }
}

TEST(SymbolsElfOrder, NoPendingMatchIsNotFound) {
    find_symbol_list = nullptr;
    Symbol* sym = reinterpret_cast<Symbol*>(1);
    EXPECT_EQ(elf_reader_find_next_symbol(&sym), -1);
    EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);
    EXPECT_EQ(sym, nullptr);
}

} // namespace
