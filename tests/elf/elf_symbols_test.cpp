// ELF symbol tables against the binutils oracles: every decoded entry against
// `readelf -sW`, address lookups against a model built from `nm -n`, PLT
// entries against objdump's "name@plt" labels and GOT slots against
// `readelf -r`; then the address index, the PLT layouts, target words and
// damaged tables on small built images.
#include "services/elf/elf_symbols.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cinttypes>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace elf_test;

namespace {

// Debian-style multiarch path of the C library. The tests that use it have no fallback to another
// location.
const char kLibc[] = "/lib/x86_64-linux-gnu/libc.so.6";

// Runs the command through the shell and returns what it writes to stdout. Stderr is not captured
// and the exit status is dropped, so a missing tool looks like empty output. The oracle tests
// therefore check that their parsed results are not empty before trusting a comparison. Paths are
// pasted in unquoted and must hold no spaces or shell characters.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Splits on runs of whitespace. An empty column leaves no word behind and shifts the later ones,
// so callers test the word count before they index.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Returns the first section of that name as a pointer into the file's own section array, or null.
// The search starts at 1 because ELF reserves section 0 as the null section.
ElfSection* section_named(ElfFile* file, const std::string& name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && name == file->sections[i].name)
            return file->sections + i;
    return nullptr;
}

// Lets a null name be compared and printed as an empty string. A null and an empty name then look
// the same, so tests that care about the difference compare the pointer itself.
std::string str(const char* s) { return s != nullptr ? s : ""; }

// The message of an error code, without the text of the code appended to it.
std::string message(int error) {
    // Cuts at the first period followed by a space. A period inside a section name, as in "Section
    // .dynstr has no data", has a letter after it and does not cut. With no ". " at all, find
    // returns npos and the whole text is kept.
    std::string text = errno_to_str(error);
    return text.substr(0, text.find(". "));
}

// A name as the oracles print it, without the version they append.
std::string unversioned(const std::string& name) { return name.substr(0, name.find('@')); }

std::vector<std::string> fixture_files() {
    return {fixture("prog_nopie"),
            fixture("prog_pie"),
            fixture("prog_static"),
            fixture("prog.o"),
            fixture("libprog.so"),
            fixture("app.dbg"),
            kLibc};
}

// GoogleTest builds a new fixture object for each test, so test_ini_queue runs before each one and
// `dir` is constructed and destroyed along with it.
class ElfSymbols : public ::testing::Test {
protected:
    void SetUp() override { test_ini_queue(); }
    TempDir dir;
};

// --- readelf -sW -------------------------------------------------------------

struct ReadelfSymbol {
    // The numbers are parsed, but the other columns stay as readelf spells them. The tests
    // translate decoded values into that spelling, so a mismatch prints in readelf's own terms.
    uint64_t value, size;
    std::string type, bind, vis, ndx, name;
};

// Keys each table by its section name. A symbol's position in the vector is its index in the
// table, because readelf prints the entries in order from 0; the comparison with the decoder
// depends on that.
std::map<std::string, std::vector<ReadelfSymbol>> readelf_symbols(const std::string& path) {
    std::map<std::string, std::vector<ReadelfSymbol>> tables;
    std::istringstream in(run("readelf -sW " + path));
    std::string line, table;
    while (std::getline(in, line)) {
        if (line.rfind("Symbol table '", 0) == 0) {
            // The prefix "Symbol table '" is 14 characters long, so the name starts at 14. For
            // '.dynsym' the closing quote is at 21 and the length comes to 21 - 14 = 7.
            table = line.substr(14, line.find('\'', 14) - 14);
            continue;
        }
        std::vector<std::string> w = words(line);
        // Symbol lines start with a number and a colon. The column heading starts with "Num:",
        // which also ends in a colon and so has to be excluded by its text. The size test comes
        // before w[0] is touched, since a blank line has no words.
        if (table.empty() || w.size() < 7 || w[0].back() != ':' || w[0] == "Num:")
            continue;
        ReadelfSymbol s;
        s.value = strtoull(w[1].c_str(), nullptr, 16);
        // Base 0 takes both decimal and 0x-prefixed text, since readelf switches to hexadecimal
        // for large sizes. The value column is hexadecimal without a prefix and needs base 16
        // spelled out.
        s.size = strtoull(w[2].c_str(), nullptr, 0);
        s.type = w[3];
        s.bind = w[4];
        s.vis = w[5];
        s.ndx = w[6];
        // A nameless symbol gives seven words. Words after the eighth, such as the version number
        // in parentheses that readelf may add, are dropped.
        s.name = w.size() > 7 ? w[7] : "";
        tables[table].push_back(s);
    }
    return tables;
}

// Gives the type in readelf's spelling. A value missing from the map becomes "?" and its number,
// which matches nothing readelf prints and so fails the comparison with the number visible.
std::string type_name(uint8_t type) {
    static const std::map<int, std::string> names = {{0, "NOTYPE"}, {1, "OBJECT"}, {2, "FUNC"}, {3, "SECTION"},
                                                     {4, "FILE"},   {5, "COMMON"}, {6, "TLS"},  {10, "IFUNC"}};
    auto it = names.find(type);
    return it != names.end() ? it->second : "?" + std::to_string(type);
}

// Same scheme as type_name, with a map of its own: binding and type are separate halves of the
// info byte, so 10 means UNIQUE here and IFUNC there.
std::string bind_name(uint8_t bind) {
    static const std::map<int, std::string> names = {{0, "LOCAL"}, {1, "GLOBAL"}, {2, "WEAK"}, {10, "UNIQUE"}};
    auto it = names.find(bind);
    return it != names.end() ? it->second : "?" + std::to_string(bind);
}

// Reserved indices get readelf's abbreviations, and real sections print as decimal numbers. Any
// other reserved index also falls through to decimal.
std::string ndx_name(uint32_t ndx) {
    if (ndx == 0)
        return "UND";
    if (ndx == 0xfff1)
        return "ABS";
    if (ndx == 0xfff2)
        return "COM";
    return std::to_string(ndx);
}

TEST_F(ElfSymbols, EverySymbolMatchesReadelf) {
    // Indexed by the low two bits of the symbol's `other` byte, which hold the ELF visibility from
    // 0 to 3. The order of the names must follow those values.
    static const char* const kVis[] = {"DEFAULT", "INTERNAL", "HIDDEN", "PROTECTED"};
    unsigned compared = 0;
    for (const std::string& path : fixture_files()) {
        SCOPED_TRACE(path);
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        auto tables = readelf_symbols(path);
        ASSERT_FALSE(tables.empty());
        for (auto& [table, expected] : tables) {
            SCOPED_TRACE(table);
            ElfSection* sec = section_named(file, table);
            ASSERT_NE(sec, nullptr);
            // Both counts include the null symbol at index 0, which readelf lists too. The loop
            // below indexes both sides with one counter, so a difference has to end the test here.
            ASSERT_EQ(sec->symbol_count, expected.size());
            for (uint32_t i = 0; i < expected.size(); i++) {
                const ReadelfSymbol& want = expected[i];
                ElfSymbolInfo got;
                // The decoder reports failure by raising a trap instead of returning a status.
                // trap_run turns it into an error code, with 0 for success, so one bad entry gives
                // a readable failure.
                int error = trap_run([&] { unpack_elf_symbol_info(sec, i, &got); });
                ASSERT_EQ(error, 0) << i << ": " << errno_to_str(error);
                std::string where = "symbol " + std::to_string(i) + " " + want.name;
                EXPECT_EQ(got.sym_section, sec) << where;
                EXPECT_EQ(got.symbol_index, i) << where;
                EXPECT_EQ(got.value, want.value) << where;
                EXPECT_EQ(got.size, want.size) << where;
                EXPECT_EQ(type_name(got.type), want.type) << where;
                EXPECT_EQ(bind_name(got.bind), want.bind) << where;
                EXPECT_EQ(kVis[got.other & 3], want.vis) << where;
                EXPECT_EQ(ndx_name(got.section_index), want.ndx) << where;
                // Only an index that names a real section may resolve to a pointer. Index 0
                // (undefined) and reserved values such as 0xfff1, which lie beyond the section
                // count, must leave it null.
                if (got.section_index != 0 && got.section_index < file->section_count)
                    EXPECT_EQ(got.section, file->sections + got.section_index) << where;
                else
                    EXPECT_EQ(got.section, nullptr) << where;
                std::string name = str(got.name);
                // readelf appends the version of dynamic symbols and names
                // every section symbol after its section.
                bool same = name == want.name || (sec->type == SHT_DYNSYM && name == unversioned(want.name)) ||
                            (got.name == nullptr && got.type == STT_SECTION && got.section != nullptr &&
                             str(got.section->name) == want.name);
                EXPECT_TRUE(same) << where << ": got \"" << name << "\"";
                compared++;
            }
        }
    }
    // Puts the amount of work done in the log, where a fixture that suddenly contributes few
    // symbols would show.
    printf("compared %u symbols with readelf\n", compared);
}

// Walks the dynamic table and looks each defined, named symbol up again through the name hash,
// following the chains by hand instead of calling a lookup function.
TEST_F(ElfSymbols, EveryDefinedLibcNameIsFoundThroughTheHash) {
    ElfFile* file = elf_open(kLibc);
    ASSERT_NE(file, nullptr) << error_text();
    ElfSection* dynsym = section_named(file, ".dynsym");
    ASSERT_NE(dynsym, nullptr);
    // The hash has one bucket for each symbol. The bucket number below is taken modulo this size,
    // so a size of 0 must be ruled out first; the null symbol alone makes the count nonzero in a
    // valid table.
    ASSERT_EQ(dynsym->name_hash_size, dynsym->symbol_count);
    unsigned found = 0;
    // Index 0 is the null symbol, and the hash chains use 0 as their end mark, so it cannot be
    // found through them.
    for (uint32_t i = 1; i < dynsym->symbol_count; i++) {
        ElfSymbolInfo sym;
        unpack_elf_symbol_info(dynsym, i, &sym);
        // Undefined and nameless symbols and source-file entries are outside this check; the test
        // makes no claim about whether the hash holds them.
        if (sym.name == nullptr || sym.section_index == 0 || sym.type == STT_FILE)
            continue;
        bool hit = false;
        uint32_t b = calc_symbol_name_hash(sym.name) % dynsym->name_hash_size;
        // name_hash holds the first symbol index of a bucket and name_hash_next, indexed by
        // symbol, the one after it. The walk ends at 0 or at the first match.
        for (int32_t j = dynsym->name_hash[b]; j != 0 && !hit; j = dynsym->name_hash_next[j]) {
            ElfSymbolInfo other;
            unpack_elf_symbol_info(dynsym, static_cast<uint32_t>(j), &other);
            // A match by name is enough; the index found may differ. Libraries can define one name
            // several times under different versions, and those entries share a bucket.
            hit = cmp_symbol_names(other.name, sym.name) == 0;
        }
        EXPECT_TRUE(hit) << sym.name;
        found++;
    }
    // A floor that keeps the test from passing when nearly all symbols were skipped by the filter
    // above.
    EXPECT_GT(found, 2000u);
}

// --- nm -n ---------------------------------------------------------------------

// The symbols nm lists in `code`, by address: what an address lookup must
// find is the highest of them at or below the address, up to the section end.
std::map<uint64_t, std::set<std::string>> nm_model(const std::string& path, bool dynamic, ElfSection* code) {
    // Maps an address to a set of names because aliases share addresses. A lookup may return any
    // one of them.
    std::map<uint64_t, std::set<std::string>> model;
    // With -D nm reads the dynamic table, which is what a stripped library still has; otherwise it
    // reads the full one.
    std::istringstream in(run(std::string("nm -n ") + (dynamic ? "-D " : "") + path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = words(line);
        // Keeps code symbols (T, t) and weak ones (W, w). An undefined symbol has no address and
        // gives two words instead of three. Indirect functions carry the letter i and drop out
        // here, in line with the address index, which leaves them out as well.
        if (w.size() != 3 || w[1].size() != 1 || strchr("TtWw", w[1][0]) == nullptr)
            continue;
        uint64_t address = strtoull(w[0].c_str(), nullptr, 16);
        // Checking the lower bound first keeps the unsigned subtraction from wrapping, and
        // comparing the difference with the size avoids an overflow in address + size. The end of
        // the section is exclusive.
        if (address >= code->address && address - code->address < code->size)
            model[address].insert(unversioned(w[2]));
    }
    // nm leaves section symbols out; the index has them.
    auto tables = readelf_symbols(path);
    for (auto& [table, symbols] : tables) {
        // Takes section symbols from the same table nm was asked to read: .dynsym for the dynamic
        // case, any other table otherwise.
        if (dynamic != (table == ".dynsym"))
            continue;
        for (const ReadelfSymbol& s : symbols)
            if (s.type == "SECTION" && s.ndx == std::to_string(code->index))
                model[s.value].insert(s.name);
    }
    return model;
}

// Compares 10000 lookups per file with the model. The outcome depends on the highest symbol at or
// below the address, and symbol sizes play no part in it.
TEST_F(ElfSymbols, RandomAddressLookupsMatchNm) {
    struct Case {
        std::string path;
        bool dynamic;
    };
    // libc is checked through its dynamic symbols and the two fixtures through their full tables.
    // The flag has to fit the tables the file really has, or the model comes out empty.
    const Case cases[] = {{kLibc, true}, {fixture("prog_static"), false}, {fixture("prog_pie"), false}};
    // The fixed seed repeats the same sequence with the same library and files, so a failing
    // address can be reproduced.
    std::mt19937_64 random(20261221);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ElfFile* file = elf_open(c.path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        ElfSection* text = section_named(file, ".text");
        ASSERT_NE(text, nullptr);
        auto model = nm_model(c.path, c.dynamic, text);
        ASSERT_GT(model.size(), 5u);
        // The range reaches 64 bytes beyond the section on each side, so addresses that must find
        // nothing are drawn too.
        std::uniform_int_distribution<uint64_t> pick(text->address - 64, text->address + text->size + 64);
        unsigned covered = 0;
        for (int i = 0; i < 10000; i++) {
            uint64_t x = pick(random);
            // Every tenth address is a symbol's own start.
            if (i % 10 == 0) {
                // Random addresses seldom hit a symbol's first byte, which is where an "at or
                // below" search goes wrong by one. Picking a key of the model tests that boundary
                // on purpose.
                auto it = model.begin();
                std::advance(it, static_cast<long>(random() % model.size()));
                x = it->first;
            }
            ElfSymbolInfo got;
            int error = trap_run([&] { elf_find_symbol_by_address(text, x, &got); });
            ASSERT_EQ(error, 0) << errno_to_str(error);
            // upper_bound gives the first symbol above x, so the step back further down lands on
            // the one at or below it. With symbols at 0x1000 and 0x1040 and x = 0x1040, it returns
            // the end and the step back gives 0x1040.
            auto it = model.upper_bound(x);
            // Nothing may be found outside the section, nor inside it before the first symbol. The
            // last case is also the one in which stepping `it` back would be invalid.
            bool none = x < text->address || x - text->address >= text->size || it == model.begin();
            char where[64];
            snprintf(where, sizeof where, "address %#" PRIx64, x);
            if (none) {
                EXPECT_EQ(got.sym_section, nullptr) << where << " found " << str(got.name);
                continue;
            }
            --it;
            ASSERT_NE(got.sym_section, nullptr) << where;
            EXPECT_EQ(got.value, it->first) << where << " found " << str(got.name);
            // Any alias at that address is accepted, since nm's output does not say which one the
            // index prefers.
            EXPECT_EQ(it->second.count(str(got.name)), 1u) << where << " found " << str(got.name);
            covered++;
        }
        // More than half of the lookups must have reached a symbol; otherwise the run would mostly
        // have tested the empty answer.
        EXPECT_GT(covered, 5000u);
    }
}

// --- objdump name@plt and readelf -r ---------------------------------------------

TEST_F(ElfSymbols, PltEntriesMatchObjdump) {
    const std::string paths[] = {fixture("prog_nopie"), fixture("prog_pie"), fixture("libprog.so"), kLibc};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        ElfSection* plt = section_named(file, ".plt");
        ASSERT_NE(plt, nullptr);
        // The header is the space before the first entry and `entry` the distance between entries.
        // Both are used below to turn a label's address into an entry number.
        unsigned header = 0, entry = 0;
        ASSERT_EQ(elf_get_plt_entry_size(file, &header, &entry), 0);
        // Each entry pushes the index of its .rela.plt record for the lazy
        // binder. Programs and ordinary libraries keep the records in entry
        // order; libc moves its IRELATIVE records to the end, so there the
        // entry number the readers pass is the pushed index.
        std::istringstream in(run("objdump -d -j .plt " + path));
        std::string line, name;
        uint64_t label = 0;
        unsigned entries = 0;
        // Pairs two kinds of line: a label line sets `name` and `label`, and the next push of an
        // immediate uses them and clears the name. Instructions without a pending label are passed
        // over.
        while (std::getline(in, line)) {
            size_t lt = line.find(" <");
            // The colon is part of the pattern so that only label lines such as "0000000000001030
            // <puts@plt>:" match. A call or jump that mentions <puts@plt> has no colon after it.
            size_t at = line.rfind("@plt>:");
            if (lt != std::string::npos && at != std::string::npos && at > lt) {
                label = strtoull(line.c_str(), nullptr, 16);
                name = line.substr(lt + 2, at - lt - 2);
                continue;
            }
            size_t push = line.find("push   $0x");
            if (name.empty() || push == std::string::npos)
                continue;
            // The offset 8 skips "push   $" and leaves the 0x prefix, which strtoull accepts in
            // base 16.
            uint32_t pushed = static_cast<uint32_t>(strtoull(line.c_str() + push + 8, nullptr, 16));
            ASSERT_GE(label, plt->address + header) << name;
            // Example: with .plt at 0x1020, a header of 16 and entries of 16, the label 0x1040
            // gives (0x20 - 16) / 16 = entry 1. The assertion above keeps the subtraction from
            // wrapping.
            uint32_t n = static_cast<uint32_t>((label - plt->address - header) / entry);
            if (path != kLibc) {
                EXPECT_EQ(pushed, n) << name;
            }
            ElfSymbolInfo sym;
            // Starts at a value no case expects from an ordinary entry, so an addend the lookup
            // failed to write is noticed.
            int64_t addend = -1;
            ASSERT_EQ(elf_find_plt_dynsym(plt, path != kLibc ? n : pushed, &sym, &addend), 0) << error_text();
            if (name.rfind("*ABS*+", 0) == 0) {
                // An IRELATIVE record: no symbol name, the resolver in the addend.
                EXPECT_EQ(sym.name, nullptr) << name;
                // "*ABS*+" is six characters, and what follows is the resolver's address in
                // hexadecimal.
                EXPECT_EQ(addend, static_cast<int64_t>(strtoull(name.c_str() + 6, nullptr, 16))) << name;
            } else {
                EXPECT_EQ(str(sym.name), unversioned(name));
                EXPECT_EQ(addend, 0) << name;
            }
            // Uses up the label, so a later push in unlabelled code is not counted against the
            // same entry.
            name.clear();
            entries++;
        }
        EXPECT_GT(entries, 0u);
        // One past the last record: no symbol, no error.
        ElfSymbolInfo past;
        int64_t addend = 7;
        ElfSection* rela_plt = section_named(file, ".rela.plt");
        ASSERT_NE(rela_plt, nullptr);
        // The size divided by the entry size is the number of records, and therefore the first
        // index that is out of range.
        EXPECT_EQ(
            elf_find_plt_dynsym(plt, static_cast<uint32_t>(rela_plt->size / rela_plt->entry_size), &past, &addend), 0);
        EXPECT_EQ(past.sym_section, nullptr);
    }
}

// For each symbol name with a RELA record, the lookup must return the offset of that record,
// meaning the address the dynamic linker patches.
TEST_F(ElfSymbols, GotEntriesMatchReadelf) {
    const std::string paths[] = {fixture("prog_nopie"), fixture("prog_pie"), fixture("libprog.so"), kLibc};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        // The first record against each name, in section order.
        std::map<std::string, uint64_t> first;
        std::istringstream in(run("readelf -rW " + path));
        std::string line;
        bool rela = false;
        while (std::getline(in, line)) {
            if (line.rfind("Relocation section '", 0) == 0) {
                // Matches .rela.dyn and .rela.plt alike. Tables in the REL format, which have no
                // addend column, are turned off until the next heading.
                rela = line.find("'.rela") != std::string::npos;
                continue;
            }
            std::vector<std::string> w = words(line);
            // A record against a symbol reads offset, info, type, symbol value, name, "+", addend.
            // Records without a symbol, such as relative ones, have fewer words and no name to
            // look up.
            if (!rela || w.size() < 7 || w[5] != "+")
                continue;
            // emplace does not overwrite, so a name with several records keeps the first, which is
            // the one elf_find_got_entry has to return.
            first.emplace(unversioned(w[4]), strtoull(w[0].c_str(), nullptr, 16));
        }
        ASSERT_FALSE(first.empty());
        for (auto& [name, offset] : first) {
            // Preset to 1 so that a result the function never stored cannot pass for an answer.
            uint64_t address = 1;
            ASSERT_EQ(elf_find_got_entry(file, name.c_str(), &address), 0) << error_text();
            EXPECT_EQ(address, offset) << name;
        }
        uint64_t address = 1;
        // An unknown name is no error: the call succeeds and sets the address to 0. Callers have
        // to test the address as well as the return value.
        EXPECT_EQ(elf_find_got_entry(file, "vyr_no_such_symbol", &address), 0);
        EXPECT_EQ(address, 0u);
    }
}

// --- built images -----------------------------------------------------------------

struct Sym {
    // Describes one symbol for a built image. The size defaults to 0, and `name_offset` stays
    // empty unless a test wants a name reference that disagrees with the string pool.
    Sym(std::string n, uint8_t i, uint16_t sh, uint64_t v, uint64_t sz = 0)
        : name(std::move(n)), info(i), shndx(sh), value(v), size(sz) {}
    std::string name;
    uint8_t info;
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
    std::optional<uint32_t> name_offset; // overrides the string table offset
};

// Encodes one record in the image's class and byte order. The two classes order their fields
// differently: 64-bit records hold info and section before value and size, 32-bit ones after. The
// `other` byte stays 0, which means default visibility.
std::string sym_entry(const ElfImage& img, uint32_t name, const Sym& s) {
    std::string e(img.elf64 ? 24 : 16, '\0');
    img.put(e, 0, name, 4);
    if (img.elf64) {
        e[4] = static_cast<char>(s.info);
        img.put(e, 6, s.shndx, 2);
        img.put(e, 8, s.value, 8);
        img.put(e, 16, s.size, 8);
    } else {
        img.put(e, 4, s.value, 4);
        img.put(e, 8, s.size, 4);
        e[12] = static_cast<char>(s.info);
        img.put(e, 14, s.shndx, 2);
    }
    return e;
}

// Appends a symbol table (type `type`, after symbol 0) and its string table
// to the image; returns the symbol table's section index.
uint32_t add_symbols(ElfImage& img, const std::vector<Sym>& syms, uint32_t type = SHT_SYMTAB,
                     const char* name = ".symtab") {
    // Offset 0 of an ELF string table is the empty string, so the pool begins with a NUL. The
    // names "a" and "resolver" would then land at offsets 1 and 3.
    std::string pool(1, '\0');
    // Starts with the all-zero null symbol, so the first element of `syms` becomes symbol 1. The
    // tests count their indices that way.
    std::string table(img.elf64 ? 24 : 16, '\0');
    for (const Sym& s : syms) {
        uint32_t off = 0;
        if (!s.name.empty()) {
            off = static_cast<uint32_t>(pool.size());
            // The terminator has to be added by hand, because appending a std::string copies the
            // characters without one.
            pool += s.name + '\0';
        }
        table += sym_entry(img, s.name_offset.value_or(off), s);
    }
    BuildSection symtab;
    symtab.name = name;
    symtab.type = type;
    symtab.data = table;
    symtab.entry_size = img.elf64 ? 24 : 16;
    // The vector leaves out the null section 0, so element k becomes section k + 1. With .text
    // alone in it, the size is 1, the symbol table becomes section 2 and its strings section 1 + 2
    // = 3.
    symtab.link = static_cast<uint32_t>(img.sections.size() + 2);
    BuildSection strtab;
    strtab.name = type == SHT_DYNSYM ? ".dynstr" : ".strtab";
    strtab.type = SHT_STRTAB;
    strtab.data = pool;
    img.sections.push_back(symtab);
    img.sections.push_back(strtab);
    // Both sections are in the vector by now, so its size is the string table's index and the
    // symbol table is the one before it.
    return static_cast<uint32_t>(img.sections.size() - 1);
}

// Packs the info byte of a symbol: binding in the high four bits, type in the low four. A global
// function is (1 << 4) | 2 = 0x12.
uint8_t info(uint8_t bind, uint8_t type) { return static_cast<uint8_t>((bind << 4) | type); }

TEST_F(ElfSymbols, AddressIndexLookupsAndSteps) {
    // .text at 0x401000, 0x100 bytes (section 1).
    ElfImage img;
    BuildSection text = text_section();
    // The length fixes the section end at 0x401100, the first address above .text that must find
    // nothing.
    text.data = std::string(0x100, '\x90');
    img.sections.push_back(text);
    // The table is deliberately out of address order, with "d" last, so the index has to sort it.
    // "resolver" (an indirect function) and "elsewhere" (an absolute symbol) lie above "d" and
    // must not hide it.
    add_symbols(img, {{"a", info(STB_GLOBAL, STT_FUNC), 1, 0x401000, 0x10},
                      {"b", info(STB_GLOBAL, STT_FUNC), 1, 0x401010, 0x10},
                      {"c", info(STB_GLOBAL, STT_FUNC), 1, 0x401010, 0x10},
                      {"resolver", info(STB_GLOBAL, STT_GNU_IFUNC), 1, 0x401080},
                      {"elsewhere", info(STB_GLOBAL, STT_OBJECT), 0xfff1, 0x401090},
                      {"d", info(STB_LOCAL, STT_NOTYPE), 1, 0x401040}});
    write_bytes(dir / "index", img.build());
    ElfFile* file = elf_open((dir / "index").c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSection* code = file->sections + 1;
    struct Case {
        uint64_t address;
        const char* name; // null: no symbol
    };
    // Sizes do not limit a match: "c" ends at 0x401020, yet 0x40103f still finds it, because the
    // next symbol begins at 0x401040. "d" has size 0 and covers the rest of the section.
    const Case cases[] = {
        {0x400fff, nullptr}, {0x401000, "a"},     {0x40100f, "a"},     {0x401010, "c"},
        {0x40103f, "c"},     {0x401040, "d"},     {0x401080, "d"},     {0x401095, "d"},
        {0x4010ff, "d"},     {0x401100, nullptr}, {0x500000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ElfSymbolInfo sym;
        elf_find_symbol_by_address(code, c.address, &sym);
        EXPECT_EQ(str(sym.name), str(c.name));
        EXPECT_EQ(sym.sym_section == nullptr, c.name == nullptr);
    }
    // Equal addresses: the higher index first, stepping back reaches the other.
    ElfSymbolInfo sym;
    elf_find_symbol_by_address(code, 0x401010, &sym);
    EXPECT_EQ(str(sym.name), "c");
    // Positions in the sorted index run a = 0, b = 1, c = 2, d = 3. The step functions move from
    // this position, so it has to be filled in by the lookup.
    EXPECT_EQ(sym.index_position, 2u);
    elf_prev_symbol_by_address(&sym);
    EXPECT_EQ(str(sym.name), "b");
    elf_prev_symbol_by_address(&sym);
    EXPECT_EQ(str(sym.name), "a");
    elf_prev_symbol_by_address(&sym);
    // Stepping off either end of the index clears sym_section, which is the same sign for "no
    // symbol" that a failed lookup gives.
    EXPECT_EQ(sym.sym_section, nullptr);
    elf_find_symbol_by_address(code, 0x401010, &sym);
    elf_next_symbol_by_address(&sym);
    EXPECT_EQ(str(sym.name), "d");
    elf_next_symbol_by_address(&sym);
    EXPECT_EQ(sym.sym_section, nullptr);
    // Six symbols went in and four are indexed.
    EXPECT_EQ(code->address_index_count, 4u);
}

// Checks the decoded value and the indexed address separately, because the two may differ:
// decoding can strip a mode bit, and indexing adds the section address for relocatable files.
TEST_F(ElfSymbols, MachineAdjustments) {
    struct Case {
        const char* what;
        uint16_t machine;
        uint16_t type;
        bool elf64;
        uint8_t sym_type;
        uint64_t value;
        uint64_t lookup;     // address looked up
        uint64_t want_value; // decoded value
        uint8_t want_type;
    };
    // For ARM functions bit 0 marks Thumb code and is cleared: 0x8005 decodes to 0x8004, so a
    // lookup of 0x8006 finds it. Type 13 also comes out as STT_FUNC. Data symbols and other
    // machines keep the odd value.
    const Case cases[] = {
        {"Thumb function at an odd value", EM_ARM, ET_EXEC, false, 13, 0x8001, 0x8000, 0x8000, STT_FUNC},
        {"ARM function at an odd value", EM_ARM, ET_EXEC, false, STT_FUNC, 0x8005, 0x8006, 0x8004, STT_FUNC},
        {"ARM object keeps bit 0", EM_ARM, ET_EXEC, false, STT_OBJECT, 0x8003, 0x8003, 0x8003, STT_OBJECT},
        {"x86-64 odd function", EM_X86_64, ET_EXEC, true, STT_FUNC, 0x8001, 0x8001, 0x8001, STT_FUNC},
        // A relocatable file's values are offsets in their section.
        {"relocatable", EM_X86_64, ET_REL, true, STT_FUNC, 0x10, 0x8010, 0x10, STT_FUNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfImage img;
        img.elf64 = c.elf64;
        img.machine = c.machine;
        img.type = c.type;
        BuildSection text = text_section();
        text.address = 0x8000;
        text.data = std::string(0x40, '\0');
        img.sections.push_back(text);
        uint32_t symtab = add_symbols(img, {{"f", info(STB_GLOBAL, c.sym_type), 1, c.value, 4}});
        // The description doubles as the file name, so descriptions have to be unique and free of
        // slashes.
        std::string path = dir / c.what;
        write_bytes(path, img.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        ElfSymbolInfo sym;
        unpack_elf_symbol_info(file->sections + symtab, 1, &sym);
        EXPECT_EQ(sym.value, c.want_value);
        EXPECT_EQ(sym.type, c.want_type);
        elf_find_symbol_by_address(file->sections + 1, c.lookup, &sym);
        EXPECT_EQ(str(sym.name), "f");
        ASSERT_EQ(file->sections[1].address_index_count, 1u);
        // In a relocatable file the value is an offset, and the index adds the section's address:
        // 0x10 + 0x8000 = 0x8010, while the decoded value stays 0x10.
        uint64_t indexed = c.type == ET_REL ? c.value + 0x8000 : c.want_value;
        if (c.machine == EM_ARM && c.sym_type == STT_OBJECT)
            indexed = c.value;
        EXPECT_EQ(file->sections[1].address_index[0].address, indexed);
    }
}

// Under ELFv1 a function symbol points to a descriptor in .opd, and the code address is the
// descriptor's first word. The index must hold that code address, so lookups in .text find the
// function by its plain name.
TEST_F(ElfSymbols, Ppc64FunctionDescriptors) {
    struct Case {
        const char* what;
        uint32_t flags; // ELFv1 1 with .opd, ELFv2 2 without
        uint64_t address;
        const char* name; // null: no symbol
    };
    // At 0x10000020 the v1 answer is "f", through its descriptor at 0x10000010, although ".f" has
    // that same address. At 0x10000050 the indirect function "i" is ignored and the symbol below
    // it wins.
    const Case cases[] = {
        {"v1 untyped code symbol", 1, 0x10000000, "t"},        {"v1 descriptor's code address", 1, 0x10000010, "f"},
        {"v1 dot symbol left out", 1, 0x10000020, "f"},        {"v1 untyped descriptor symbol", 1, 0x10000030, "g"},
        {"v1 indirect function left out", 1, 0x10000050, "g"}, {"v2 code symbol", 2, 0x10000000, "t"},
        {"v2 dot symbol kept", 2, 0x10000010, ".f"},           {"v2 indirect function left out", 2, 0x10000050, ".f"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfImage img;
        img.machine = EM_PPC64;
        img.big_endian = true;
        img.flags = c.flags;
        BuildSection text = text_section();
        text.address = 0x10000000;
        text.data = std::string(0x100, '\0');
        img.sections.push_back(text);
        std::vector<Sym> syms = {{"t", info(STB_GLOBAL, STT_NOTYPE), 1, 0x10000000},
                                 {".f", info(STB_GLOBAL, STT_FUNC), 1, 0x10000010},
                                 {"i", info(STB_GLOBAL, STT_GNU_IFUNC), 1, 0x10000050}};
        // .opd goes in directly after .text and becomes section 2, the section index the
        // descriptor symbols below carry.
        if (c.flags == 1) {
            // Two descriptors of 24 bytes: code address, TOC, environment.
            BuildSection opd;
            opd.name = ".opd";
            opd.flags = SHF_ALLOC | SHF_WRITE;
            opd.address = 0x10020000;
            img.put(opd.data, 0, 0x10000010, 8);
            img.put(opd.data, 24, 0x10000030, 8);
            // Writing the last word extends the data to 48 bytes, two full descriptors. The tests
            // of the section end below rely on that length.
            img.put(opd.data, 40, 0, 8);
            img.sections.push_back(opd);
            syms.push_back({"f", info(STB_GLOBAL, STT_FUNC), 2, 0x10020000});
            // 0x18 is 24, so this symbol names the second descriptor, whose code address is
            // 0x10000030.
            syms.push_back({"g", info(STB_GLOBAL, STT_NOTYPE), 2, 0x10020018});
            // A descriptor symbol past the end of .opd is left out, never read.
            syms.push_back({"h", info(STB_GLOBAL, STT_FUNC), 2, 0x10020100});
            // Offset 0x2c is 44: the symbol starts inside the 48 bytes of .opd, but an 8-byte code
            // address read there would end at 52. Comparing the start alone with the section size
            // would let it through.
            syms.push_back({"k", info(STB_GLOBAL, STT_FUNC), 2, 0x1002002c});
        }
        uint32_t symtab = add_symbols(img, syms);
        std::string path = dir / std::to_string(n++);
        write_bytes(path, img.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        ElfSymbolInfo sym;
        elf_find_symbol_by_address(file->sections + 1, c.address, &sym);
        EXPECT_EQ(str(sym.name), str(c.name));
        // ELFv1 indexes t, f and g; ELFv2 indexes t and .f, since there the dot name is an
        // ordinary function.
        EXPECT_EQ(file->sections[1].address_index_count, c.flags == 1 ? 3u : 2u);
        if (c.flags == 1) {
            // An untyped symbol in .opd decodes as a function.
            unpack_elf_symbol_info(file->sections + symtab, 5, &sym);
            EXPECT_EQ(str(sym.name), "g");
            EXPECT_EQ(sym.type, STT_FUNC);
        }
    }
}

// Building the index goes through both symbol tables. If the second one fails, nothing of the
// first may remain, or later lookups would quietly work from an incomplete index.
TEST_F(ElfSymbols, AFailedIndexIsNotLeftHalfBuilt) {
    ElfImage img;
    img.sections.push_back(text_section());
    add_symbols(img, {{"f", info(STB_GLOBAL, STT_FUNC), 1, 0x401000}});
    add_symbols(img, {{"g", info(STB_GLOBAL, STT_FUNC), 1, 0x401008}}, SHT_DYNSYM, ".dynsym");
    // The dynamic table reaches past the end of the file: its hash is
    // dropped when the file opens, and the index cannot load it.
    img.sections[3].size = 1u << 20;
    write_bytes(dir / "broken", img.build());
    ElfFile* file = elf_open((dir / "broken").c_str());
    ASSERT_NE(file, nullptr) << error_text();
    ElfSection* code = file->sections + 1;
    // The second round shows that the failure repeats. An index left behind by the first attempt
    // would make the second lookup appear to succeed.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ElfSymbolInfo sym;
        int error = trap_run([&] { elf_find_symbol_by_address(code, 0x401004, &sym); });
        EXPECT_NE(error, 0);
        EXPECT_EQ(sym.sym_section, nullptr);
        EXPECT_EQ(code->address_index, nullptr);
    }
    // Once the table reads, the index is built whole.
    file->sections[4].size = 48;
    file->sections[4].symbol_count = 2;
    ElfSymbolInfo sym;
    int error = trap_run([&] { elf_find_symbol_by_address(code, 0x401004, &sym); });
    EXPECT_EQ(error, 0) << errno_to_str(error);
    EXPECT_EQ(str(sym.name), "f");
    // One symbol from each table. The address 0x401004 still belongs to "f", because "g" starts at
    // 0x401008.
    EXPECT_EQ(code->address_index_count, 2u);
}

// The layout depends on the machine and, for MIPS and PPC, on whether the file defines certain
// global symbols. Each case builds a small file with or without such a symbol.
TEST_F(ElfSymbols, PltLayouts) {
    struct Case {
        uint16_t machine;
        uint32_t flags;
        const char* gott; // a global symbol defined by the file, or null
        int result;
        unsigned header, entry;
    };
    // The name has to match in full: "__GOTT_BASE", without the closing underscores, leaves PPC at
    // the ordinary 72 and 12, while either complete name gives 32 and 32.
    const Case cases[] = {
        {EM_386, 0, nullptr, 0, 16, 16},         {EM_X86_64, 0, nullptr, 0, 16, 16},
        {EM_MIPS, 0, "__GOTT_BASE__", 0, 24, 8}, {EM_MIPS, 0, nullptr, 0, 32, 16},
        {EM_PPC, 0, "__GOTT_BASE__", 0, 32, 32}, {EM_PPC, 0, "__GOTT_INDEX__", 0, 32, 32},
        {EM_PPC, 0, "__GOTT_BASE", 0, 72, 12},   {EM_PPC, 0, nullptr, 0, 72, 12},
        {EM_PPC64, 2, nullptr, 0, 24, 24},       {EM_ARM, 0, nullptr, 0, 20, 12},
        {EM_S390, 0, nullptr, -1, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.machine) + " " + (c.gott ? c.gott : "-"));
        ElfImage img;
        img.machine = c.machine;
        img.flags = c.flags;
        // Class and byte order follow the machine, so the symbol lookup behind the layout choice
        // runs on 32-bit and big-endian tables as well.
        img.elf64 = c.machine == EM_X86_64 || c.machine == EM_PPC64 || c.machine == EM_S390;
        img.big_endian = c.machine == EM_PPC || c.machine == EM_PPC64 || c.machine == EM_MIPS;
        img.sections.push_back(text_section());
        // Without a name the image has no symbol table at all, so the lookup must also cope with a
        // file that has none.
        if (c.gott != nullptr)
            add_symbols(img, {{c.gott, info(STB_GLOBAL, STT_OBJECT), 1, 0x401000}});
        std::string path = dir / std::to_string(n++);
        write_bytes(path, img.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        unsigned header = 0, entry = 0;
        ASSERT_EQ(elf_get_plt_entry_size(file, &header, &entry), c.result);
        // On failure the sizes are not compared; the return value and the message are the result.
        if (c.result < 0) {
            EXPECT_EQ(error_text(), "Unknown PLT entry size");
            continue;
        }
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(entry, c.entry);
    }
}

// Reads this process's own memory, as the engine reads a debuggee's.
int read_own_memory(Context*, uint64_t address, void* buffer, unsigned size) {
    iovec local = {buffer, size};
    iovec remote = {reinterpret_cast<void*>(address), size};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size))
        return -1;
    return 0;
}

TEST_F(ElfSymbols, TargetWordsInTheFileByteOrder) {
    ElfSymbolHooks h = {read_own_memory, nullptr};
    elf_set_symbol_hooks(&h);
    // All eight bytes differ, so a wrong order or a wrong width shows in the result. A 32-bit file
    // must read just the first four: 0x04030201 in little-endian order.
    static const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    struct Case {
        bool elf64, big_endian;
        uint64_t want;
    };
    const Case cases[] = {{true, false, 0x0807060504030201},
                          {true, true, 0x0102030405060708},
                          {false, false, 0x04030201},
                          {false, true, 0x01020304}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        ElfImage img;
        img.elf64 = c.elf64;
        img.big_endian = c.big_endian;
        img.machine = c.elf64 ? EM_X86_64 : EM_386;
        img.sections.push_back(text_section());
        std::string path = dir / std::to_string(n++);
        write_bytes(path, img.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        uint64_t value = 0;
        ASSERT_EQ(elf_read_memory_word(nullptr, file, reinterpret_cast<uintptr_t>(bytes), &value), 0);
        EXPECT_EQ(value, c.want);
        // Cleared first so that an errno left by an earlier call cannot satisfy the check. Address
        // 8 lies in the first page, which is not mapped.
        errno = 0;
        EXPECT_EQ(elf_read_memory_word(nullptr, file, 8, &value), -1);
        EXPECT_NE(errno, 0);
    }
}

// --- damaged tables ---------------------------------------------------------------

TEST_F(ElfSymbols, DamagedTablesFailCleanly) {
    struct Case {
        const char* what;
        // Builds the image as well as damaging it: each case calls `base` and then alters the
        // result.
        std::function<void(ElfImage&)> damage;
        const char* open_error; // null: the file opens
        // What decoding symbol `index` of section `table` then says (null: ok).
        uint32_t table, index;
        const char* decode_error;
    };
    // The layout is the same in all cases: .text is section 1, the symbol table 2 and its strings
    // 3. In the vector that makes elements 1 and 2 the symbol table and the strings.
    auto base = [](ElfImage& img, uint16_t type, uint32_t sym_type, std::vector<Sym> syms) {
        img.type = type;
        img.sections.push_back(text_section());
        add_symbols(img, syms, sym_type, sym_type == SHT_DYNSYM ? ".dynsym" : ".symtab");
    };
    Sym good = {"f", info(STB_GLOBAL, STT_FUNC), 1, 0x401000};
    Sym far = good;
    // The pool of these images is three bytes long, a NUL, "f" and a NUL, so this offset is far
    // outside it.
    far.name_offset = 0x1000;
    // A bad name index or link stops the file from opening in an executable's .symtab and a shared
    // object's .dynsym. The same damage in an executable's .dynsym lets the file open and surfaces
    // when the symbol is decoded.
    const Case cases[] = {
        {"string index past the pool", [&](ElfImage& i) { base(i, ET_EXEC, SHT_SYMTAB, {far}); },
         "Invalid ELF string pool index", 0, 0, nullptr},
        {"string index past the pool in an executable's dynsym",
         [&](ElfImage& i) { base(i, ET_EXEC, SHT_DYNSYM, {far}); }, nullptr, 2, 1, "Invalid ELF string pool index"},
        {"string index past the pool in a shared object's dynsym",
         [&](ElfImage& i) { base(i, ET_DYN, SHT_DYNSYM, {far}); }, "Invalid ELF string pool index", 0, 0, nullptr},
        {"no string table link in an executable's dynsym",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_DYNSYM, {good});
             i.sections[1].link = 0;
         },
         nullptr, 2, 1, "Invalid symbol section"},
        {"no string table link in a shared object's dynsym",
         [&](ElfImage& i) {
             base(i, ET_DYN, SHT_DYNSYM, {good});
             i.sections[1].link = 0;
         },
         "Invalid symbol section", 0, 0, nullptr},
        {"string table link past the sections",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_SYMTAB, {good});
             i.sections[1].link = 99;
         },
         "Invalid symbol section", 0, 0, nullptr},
        {"name not terminated in its pool",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_DYNSYM, {good});
             // The explicit length 4 keeps the leading NUL and leaves out the literal's own
             // terminator. The name at offset 1 then runs to the end of the pool without a NUL.
             i.sections[2].data = std::string("\0fff", 4);
         },
         nullptr, 2, 1, "ELF symbol name is not terminated in its string pool"},
        {"index past the table", [&](ElfImage& i) { base(i, ET_EXEC, SHT_SYMTAB, {good}); }, nullptr, 2, 2,
         "Invalid ELF symbol index"},
        {"entry size 0",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_SYMTAB, {good});
             // Decoding still succeeds here and with entry size 1 below, so the record size must
             // come from the file's class and not from this field.
             i.sections[1].entry_size = 0;
         },
         nullptr, 2, 1, nullptr},
        {"entry size 1",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_SYMTAB, {good});
             i.sections[1].entry_size = 1;
         },
         nullptr, 2, 1, nullptr},
        {"table size not a multiple of the record",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_SYMTAB, {good});
             // Two records take 48 bytes, and the 10 extra make 58. Since 58 / 24 rounds down to
             // 2, index 2 is out of range and the partial record is not decoded.
             i.sections[1].data += std::string(10, '\0');
         },
         nullptr, 2, 2, "Invalid ELF symbol index"},
        {"table past the end of the file",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_SYMTAB, {good});
             // The claimed size goes beyond the data in the file, which is found while opening,
             // before any symbol is asked for.
             i.sections[1].size = 1u << 20;
         },
         "Unexpected end of file", 0, 0, nullptr},
        {"string table without data",
         [&](ElfImage& i) {
             base(i, ET_EXEC, SHT_DYNSYM, {good});
             // A section of type NOBITS has a size but no bytes in the file, so there is no pool
             // to take the name from.
             i.sections[2].type = SHT_NOBITS;
             i.sections[2].nobits_size = 16;
         },
         nullptr, 2, 1, "Section .dynstr has no data in the file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfImage img;
        c.damage(img);
        std::string path = dir / std::to_string(n++);
        write_bytes(path, img.build());
        ElfFile* file = elf_open(path.c_str());
        // When opening is expected to fail there is nothing to decode, and the table and index of
        // the case are unused.
        if (c.open_error != nullptr) {
            ASSERT_EQ(file, nullptr);
            EXPECT_NE(error_text().find(c.open_error), std::string::npos) << error_text();
            continue;
        }
        ASSERT_NE(file, nullptr) << error_text();
        ElfSymbolInfo sym;
        int error = trap_run([&] { unpack_elf_symbol_info(file->sections + c.table, c.index, &sym); });
        if (c.decode_error == nullptr) {
            EXPECT_EQ(error, 0) << errno_to_str(error);
            EXPECT_EQ(str(sym.name), "f");
            EXPECT_EQ(sym.value, 0x401000u);
        } else {
            // The error carries a code and a text. The code must be the general format error, and
            // the text tells which check refused the entry.
            EXPECT_EQ(get_error_code(error), ERR_INV_FORMAT);
            EXPECT_EQ(message(error), c.decode_error);
            EXPECT_EQ(sym.sym_section, nullptr);
            // The address index decodes the same entry and fails the same way.
            if (c.index == 1) {
                int lookup = trap_run([&] { elf_find_symbol_by_address(file->sections + 1, 0x401000, &sym); });
                EXPECT_EQ(message(lookup), c.decode_error);
            }
        }
    }
}

// A shared object whose GOT and PLT records are damaged.
TEST_F(ElfSymbols, DamagedRelocationTablesFailCleanly) {
    struct Case {
        const char* what;
        uint64_t entry_size;
        uint32_t symbol;   // symbol index of the only record
        const char* error; // null: found
    };
    const Case cases[] = {
        {"sound", 24, 1, nullptr},
        {"entry size 0", 0, 1, "Invalid sh_entsize"},
        {"entry size below the record", 8, 1, "Invalid sh_entsize"},
        {"symbol index past the table", 24, 9, "Invalid ELF symbol index"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfImage img;
        img.type = ET_DYN;
        img.sections.push_back(text_section());
        // The symbol is undefined, as an imported function is. With the null symbol the table has
        // two entries, which makes index 9 of the last case invalid.
        uint32_t dynsym = add_symbols(img, {{"g", info(STB_GLOBAL, STT_FUNC), 0, 0}}, SHT_DYNSYM, ".dynsym");
        for (const char* name : {".rela.dyn", ".rela.plt"}) {
            BuildSection rela;
            rela.name = name;
            rela.type = SHT_RELA;
            rela.entry_size = c.entry_size;
            rela.link = dynsym;
            // A 64-bit RELA record is three 8-byte fields: the address to patch, the info word and
            // the addend. The data stays 24 bytes long in all cases; just the declared entry size
            // changes.
            img.put(rela.data, 0, 0x404018, 8);
            // The info word has the symbol index in its high 32 bits and the relocation type in
            // the low 32. The cast is needed because shifting a 32-bit value by 32 is undefined.
            img.put(rela.data, 8, (uint64_t(c.symbol) << 32) | R_X86_64_JUMP_SLOT, 8);
            img.put(rela.data, 16, 0, 8);
            img.sections.push_back(rela);
        }
        std::string path = dir / std::to_string(n++);
        write_bytes(path, img.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr) << error_text();
        uint64_t address = 1;
        ElfSymbolInfo sym;
        int64_t addend = 1;
        int got = elf_find_got_entry(file, "g", &address);
        // These two lookups return -1 and set errno instead of raising a trap. The message is
        // taken at once, before the next call can overwrite errno.
        std::string got_error = got < 0 ? message(errno) : "";
        // Section 1 is .text; the image has no .plt. The sound case still finds "g", so the record
        // is located through .rela.plt and not through the name of the section passed in.
        int plt = elf_find_plt_dynsym(file->sections + 1, 0, &sym, &addend);
        std::string plt_error = plt < 0 ? message(errno) : "";
        if (c.error == nullptr) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(address, 0x404018u);
            EXPECT_EQ(plt, 0);
            EXPECT_EQ(str(sym.name), "g");
            continue;
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(got_error, c.error);
        // A PLT section of entry size 0 is no PLT section.
        if (c.entry_size == 0) {
            // The two lookups differ here: the GOT search reports the zero entry size as an error,
            // while the PLT lookup succeeds without a symbol.
            EXPECT_EQ(plt, 0);
        } else {
            EXPECT_EQ(plt, -1);
            EXPECT_EQ(plt_error, c.error);
        }
        // Holds for the failing lookups and for the one that returned 0 without a result, so
        // callers can test this field in both situations.
        EXPECT_EQ(sym.sym_section, nullptr);
    }
}

} // namespace
