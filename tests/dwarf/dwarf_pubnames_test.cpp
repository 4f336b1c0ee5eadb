// The public-names table: every entry of readelf's ".debug_pubnames" and
// ".debug_pubtypes" dumps is in it (or an equal object is), duplicates of
// one type across units are kept once and types of different namespaces
// apart, and broken public-names sections leave only the unit walk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_pubnames.h"
#include "services/elf/elf.h"
#include "tests/dwarf/dwarf_build.h"
#include "tests/dwarf/dwarf_test_util.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

namespace {

ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    return nullptr;
}

// The objects of the table with the name, in chain order.
std::vector<DwarfObject*> lookup(DwarfCache* cache, const char* name) {
    std::vector<DwarfObject*> out;
    PubNamesTable* t = &cache->pub_names;
    for (uint32_t i = t->hash[calc_symbol_name_hash(name) % t->hash_size]; i != 0; i = t->entries[i].next)
        if (strcmp(t->entries[i].object->name, name) == 0)
            out.push_back(t->entries[i].object);
    return out;
}

std::string scope_of(const DwarfObject* o) {
    std::string s;
    for (const DwarfObject* p = o->parent; p != nullptr && p->tag == 0x39; p = p->parent)
        s = std::string(p->name != nullptr ? p->name : "") + "::" + s;
    return s;
}

struct PubEntry {
    uint64_t unit, offset;
    std::string name;
};

std::vector<PubEntry> readelf_entries(const std::string& path) {
    std::vector<PubEntry> out;
    for (const char* what : {"pubnames", "pubtypes"}) {
        std::istringstream in(run(std::string("readelf --debug-dump=") + what + " '" + path + "' 2>/dev/null"));
        std::string line;
        uint64_t unit = 0;
        while (std::getline(in, line)) {
            size_t at = line.find("Offset into .debug_info section:");
            if (at != std::string::npos) {
                unit = strtoull(line.c_str() + at + 32, nullptr, 0);
                continue;
            }
            std::istringstream f(line);
            std::string off, name;
            if (!(f >> off) || off.find_first_not_of("0123456789abcdef") != std::string::npos)
                continue;
            std::getline(f, name);
            name.erase(0, name.find_first_not_of(" \t"));
            out.push_back({unit, strtoull(off.c_str(), nullptr, 16), name});
        }
    }
    return out;
}

TEST(DwarfPubNames, TableHoldsReadelfEntries) {
    test_ini_framework();
    std::string path = fixture("points");
    ElfFile* file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    DwarfCache* cache = nullptr;
    ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0);
    ElfSection* info = section_named(file, ".debug_info");
    EXPECT_EQ(cache->pub_names.hash_size, info->size / 151 + 16);
    std::vector<PubEntry> entries = readelf_entries(path);
    ASSERT_GT(entries.size(), 20u);
    for (const PubEntry& e : entries) {
        SCOPED_TRACE(e.name);
        DwarfObject* o = find_object(info, info->address + e.unit + e.offset);
        ASSERT_NE(o, nullptr);
        ASSERT_NE(o->name, nullptr);
        // readelf qualifies names; the object's own name is the last part.
        std::string last = e.name.substr(e.name.rfind(':') == std::string::npos ? 0 : e.name.rfind(':') + 1);
        EXPECT_EQ(last, o->name);
        EXPECT_NE(o->flags & OBJ_PUB_NAME, 0u);
        bool found = false;
        for (DwarfObject* t : lookup(cache, o->name))
            found = found || t == o || (t->tag == o->tag && scope_of(t) == scope_of(o));
        EXPECT_TRUE(found);
    }
    struct Case {
        const char* name;
        uint16_t tag;
        std::vector<std::string> scopes; // one per object in the table
    };
    const Case cases[] = {
        {"point", 0x13, {"", "a::", "b::"}}, // file scope once, one per namespace
        {"int", 0x24, {""}},                 // a base type of many units once
        {"local_counter", 0x34, {""}},       // equal statics of two units
        {"shared_counter", 0x34, {""}},
        {"use_b", 0x2e, {"", ""}}, // functions are never merged: declaration and definition
        {"holder", 0x13, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> scopes;
        for (DwarfObject* t : lookup(cache, c.name)) {
            EXPECT_EQ(t->tag, c.tag);
            scopes.push_back(scope_of(t));
        }
        std::sort(scopes.begin(), scopes.end());
        EXPECT_EQ(scopes, c.scopes);
    }
}

// One unit with two variables of one name, one external; and public-names
// sections as given.
std::string pub_image(const std::string& pubnames) {
    Bytes b = cu_entry();
    b.uleb(4).str("int").u8(5).u8(4);
    b.uleb(20).str("v").u32(0).u8(0); // type patched below, not external
    b.uleb(21).str("v");
    b.uleb(0);
    Bytes a;
    std::string s = standard_abbrevs();
    s.pop_back();
    a.raw(s);
    abbrev(a, 20, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x3f, 0x0b}});
    abbrev(a, 21, 0x34, false, {{0x03, 0x08}, {0x3f, 0x19}});
    a.uleb(0);
    elf_test::ElfImage img;
    img.sections.push_back(elf_test::text_section());
    auto add = [&](const char* name, const std::string& data) {
        elf_test::BuildSection sec;
        sec.name = name;
        sec.data = data;
        img.sections.push_back(sec);
    };
    add(".debug_abbrev", a.b);
    std::string info = unit(b.b);
    // The type reference of the first "v" names the base type.
    size_t ref = info.find(std::string("v\0", 2)) + 2;
    uint32_t int_at = 11 + static_cast<uint32_t>(cu_entry().size());
    for (int i = 0; i < 4; i++) info[ref + i] = static_cast<char>(int_at >> (8 * i));
    add(".debug_info", info);
    if (!pubnames.empty())
        add(".debug_pubnames", pubnames);
    return img.build();
}

std::string pub_set(uint16_t version, uint32_t unit_length, std::vector<std::pair<uint32_t, std::string>> names) {
    Bytes body;
    body.u16(version).u32(0).u32(unit_length);
    for (auto& n : names) body.u32(n.first).str(n.second);
    body.u32(0);
    Bytes set;
    set.u32(static_cast<uint32_t>(body.size())).raw(body.b);
    return set.b;
}

TEST(DwarfPubNames, BrokenAndSkippedSections) {
    test_ini_framework();
    struct Case {
        const char* what;
        std::string pubnames;
        unsigned v_count;
    };
    uint32_t int_at = 11 + static_cast<uint32_t>(cu_entry().size());
    const Case cases[] = {
        {"no public-names section", "", 2},
        {"a set of version 3 is skipped", pub_set(3, 0x7fffffff, {{int_at, "int"}}), 2},
        {"a unit past the end of .debug_info", pub_set(2, 0x7fffffff, {{int_at, "int"}}), 2},
        // "int" is taken from the section before the error: it must come back.
        {"an object offset past its unit", pub_set(2, 0x20, {{int_at, "int"}, {0x40, "v"}}), 2},
        {"a name that differs from the object's is skipped", pub_set(2, 0x40, {{int_at, "long"}}), 2},
    };
    elf_test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / ("pub" + std::to_string(n++));
        elf_test::write_bytes(path, pub_image(c.pubnames));
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        DwarfCache* cache = nullptr;
        ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0) << errno_to_str(errno);
        // Variables of one name whose flags differ are both kept.
        std::vector<DwarfObject*> v = lookup(cache, "v");
        ASSERT_EQ(v.size(), c.v_count);
        EXPECT_NE(v[0]->flags & OBJ_EXTERNAL, v[1]->flags & OBJ_EXTERNAL);
        // The unit walk refills what a broken section took away.
        EXPECT_EQ(lookup(cache, "int").size(), 1u);
        EXPECT_EQ(lookup(cache, "u.c").size(), 1u);
        EXPECT_EQ(cache->pub_names.entry_cnt, 5u);
    }
}

} // namespace
