// The ELF symbol reader in the test process: IDs written and parsed back as
// exact inverses over a traced C++ debuggee, malformed IDs refused, flag,
// type-class and name rules on synthetic entries, declarations resolved to
// their definitions, walks through damaged links bounded, the search state
// kept around nested reads, and the run-time addresses of symbol-table
// entries of every kind.
#include "services/symbols/symbols_elf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/elf/elf_map.h"
#include "services/runcontrol_service.h"
#include "services/symbols/symbols_elf_internal.h"
#include "tests/services/stack_debuggee.h"
#include "tests/services/symbols/symbols_elf_support.h"
#include "tests/services/symbols/elf_ids.h"

namespace {

// The public functions hand out `Symbol*`, while the fields checked here belong to
// `ElfReaderSymbol`. The cast reads the same record through its real type and makes no copy, so
// writing through the result changes the symbol itself.
ElfReaderSymbol* esym(Symbol* s) { return reinterpret_cast<ElfReaderSymbol*>(s); }

// The index of a symbol in .symtab, from readelf -sW.
unsigned symtab_index(const std::string& path, const std::string& name) {
    // The index comes from readelf rather than from the reader under test, so a wrong index in the
    // reader cannot confirm itself.
    std::istringstream in(elf_ids::run("readelf -sW " + path));
    std::string line;
    bool in_symtab = false;
    while (std::getline(in, line)) {
        // readelf heads a table with its quoted section name. Rows before the `.symtab` heading
        // belong to another table, such as `.dynsym`, where the same name has a different index,
        // so they are skipped. Once set, the flag stays set.
        if (line.find("'.symtab'") != std::string::npos)
            in_symtab = true;
        if (!in_symtab)
            continue;
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, sym;
        // A row reads "12: value size type bind vis ndx name". A row with fewer than eight words
        // fails the extraction and is passed over. `num` still carries its colon, but `stoul`
        // stops at it, so "12:" gives 12.
        if (f >> num >> value >> size >> type >> bind >> vis >> ndx >> sym && sym == name)
            return static_cast<unsigned>(std::stoul(num));
    }
    // Entry 0 of an ELF symbol table is the reserved null symbol, so 0 can mean "not found".
    // Callers assert that the result is not 0 before they build an ID from it.
    return 0;
}

// Gives a test its own traced debuggee, attached and stopped, and the same program opened as an
// ELF file. The path has to be the same for `d_`, `f_` and `elf_open`: offsets and section indexes
// taken from `f_` are used directly on `file_`.
class SymbolsElf : public ::testing::Test {
protected:
    // Runs in a fixed order: the debuggee has to be stopped before the attach, and the process
    // context is looked up after it. A failed ASSERT here keeps the test body from running, so the
    // tests use `thread_`, `process_` and `file_` without null checks.
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        ASSERT_TRUE(d_.wait_stopped());
        thread_ = symbols_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        process_ = context_find_from_pid(d_.pid(), 0);
        ASSERT_NE(process_, nullptr);
        // The tests build the owner part of an ID as "." followed by this text, so the form "P"
        // plus the decimal pid is pinned down first.
        ASSERT_EQ(std::string(process_->id), "P" + std::to_string(d_.pid()));
        ASSERT_EQ(thread_->parent, process_);
        file_ = elf_open(VYR_DEBUGGEE_SYMTYPES);
        ASSERT_NE(file_, nullptr);
    }
    // Returns the part of an ID that names a debug entry. `nth` counts from 0 among the entries
    // with this tag and name. A missing entry is reported by EXPECT, because ASSERT cannot be used
    // in a function that returns a value.
    std::string entry(const std::string& tag, const std::string& name, int nth = 0) {
        const uint64_t off = f_.die(tag, name, nth);
        EXPECT_NE(off, 0u) << tag << " " << name;
        return f_.entry(off);
    }
    // Finds the reader's object for the entry at the offset `f_` gives. The lookup may raise, so
    // it runs under `trap_run`. In that case the failure is recorded and null is returned, which
    // is why several callers assert on the result.
    DwarfObject* object(const std::string& tag, const std::string& name, int nth = 0) {
        DwarfObject* obj = nullptr;
        EXPECT_EQ(trap_run([&] { obj = find_object(&file_->sections[f_.info], f_.die(tag, name, nth)); }), 0);
        return obj;
    }
    // Parses an ID and writes it back. A refused ID comes back as "error ..." text, which can
    // never equal an ID, since those start with "@". A failing comparison therefore prints the
    // reason.
    std::string reparsed(const std::string& id) {
        Symbol* sym = nullptr;
        if (elf_reader_id2symbol(id.c_str(), &sym) < 0)
            return "error " + std::string(errno_to_str(errno));
        return elf_reader_symbol2id(sym);
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_SYMTYPES};
    elf_ids::File f_{VYR_DEBUGGEE_SYMTYPES};
    Context* thread_ = nullptr;
    Context* process_ = nullptr;
    ElfFile* file_ = nullptr;
};

// Equal text after parsing and writing shows that the parser kept every part of these IDs and that
// the writer puts them back in the same order and form. Field checks follow, since a round trip
// alone would not notice a value stored in the wrong field.
TEST_F(SymbolsElf, IdsParseBackToTheSameText) {
    const std::string p = "." + std::string(process_->id);
    // A file is named by three hexadecimal numbers, its device, inode and modification time,
    // rather than by its path.
    const std::string file = elf_ids::hex(f_.dev) + "." + elf_ids::hex(f_.ino) + "." + elf_ids::hex(f_.mtime);
    const unsigned symtab = elf_ids::section_index(f_.path, ".symtab");
    const unsigned counter_index = symtab_index(f_.path, "counter");
    ASSERT_NE(symtab, 0u);
    ASSERT_NE(counter_index, 0u);
    const std::string point = "@S4%" + entry("DW_TAG_structure_type", "Point") + "+2" + p;
    // In the part after "+", 2 stands for no frame and 3 for frame 0. The part after "=" is the
    // entry index. An ID starting with "@P" has no owner part of its own: after its numbers comes
    // the whole ID of its base, which ends with the owner. The checks below pick cases by
    // position, so new ones belong at the end.
    const std::string cases[] = {
        // A variable: its var object is itself.
        "@S2%" + entry("DW_TAG_variable", "counter") + "&+2" + p,
        // A member reached from another variable.
        "@S2%" + entry("DW_TAG_member", "x") + "*" + entry("DW_TAG_variable", "origin") + "+2" + p,
        // A symbol-table entry without debug information.
        "@S2%" + file + ".0.0-" + elf_ids::hex(symtab) + "+2=" + elf_ids::hex(counter_index) + p,
        // The pseudo type int32_t.
        "@S4+2=8!2/4" + p,
        // An array of 10 over a structure.
        "@P4+2.0.A." + point,
        // A variable bound to frame 0 of the thread.
        "@S2%" + entry("DW_TAG_variable", "ready") + "&+3." + thread_->id,
        // An assembly function's address and size, and a member pointer's owner.
        "@S3%" + entry("DW_TAG_subprogram", "twice") + "$1000#20+2" + p,
    };
    for (const std::string& id : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(reparsed(id), id);
    }
    // The fields each part sets.
    Symbol* sym = nullptr;
    // This symbol was written with "0.0" where a debug entry's section and offset would be. It
    // therefore has no `object` and is identified by its symbol table section and its index there.
    ASSERT_EQ(elf_reader_id2symbol(cases[2].c_str(), &sym), 0);
    EXPECT_EQ(esym(sym)->object, nullptr);
    ASSERT_NE(esym(sym)->sym_section, nullptr);
    EXPECT_EQ(esym(sym)->sym_section->index, symtab);
    EXPECT_EQ(esym(sym)->entry_index, counter_index);
    EXPECT_EQ(esym(sym)->frame, STACK_NO_FRAME);
    const char* name = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_name(sym, &name), 0);
    EXPECT_STREQ(name, "counter");
    uint32_t flags = 0;
    ASSERT_EQ(elf_reader_get_symbol_flags(sym, &flags), 0);
    EXPECT_EQ(flags, 0x8000u);
    // Starts at a value that is no expected class, so a call that succeeded without writing its
    // result would be noticed.
    int tc = -1;
    ASSERT_EQ(elf_reader_get_symbol_type_class(sym, &tc), 0);
    EXPECT_EQ(tc, TYPE_CLASS_UNKNOWN);
    // A function's entry is of the function class; it has no type.
    const unsigned twice_index = symtab_index(f_.path, "_Z5twicel");
    // The symbol table holds the mangled C++ name `_Z5twicel`, that is `twice(long)`, whereas the
    // debug entry of the same function is looked up above as "twice".
    ASSERT_NE(twice_index, 0u);
    Symbol* func = nullptr;
    const std::string twice = "@S3%" + file + ".0.0-" + elf_ids::hex(symtab) + "+2=" + elf_ids::hex(twice_index) + p;
    ASSERT_EQ(elf_reader_id2symbol(twice.c_str(), &func), 0);
    ASSERT_EQ(elf_reader_get_symbol_type_class(func, &tc), 0);
    EXPECT_EQ(tc, TYPE_CLASS_FUNCTION);
    ASSERT_EQ(elf_reader_get_symbol_name(func, &name), 0);
    EXPECT_STREQ(name, "_Z5twicel");
    // A non-null start value proves that the call itself wrote the null. With a null start, a call
    // that left the result alone would pass as well.
    Symbol* type = reinterpret_cast<Symbol*>(1);
    ASSERT_EQ(elf_reader_get_symbol_type(func, &type), 0);
    EXPECT_EQ(type, nullptr);
    ASSERT_EQ(elf_reader_id2symbol(cases[4].c_str(), &sym), 0);
    // The length is written in hexadecimal, so the "A" in the ID comes back as 10.
    EXPECT_EQ(esym(sym)->length, 10u);
    ASSERT_NE(esym(sym)->base, nullptr);
    EXPECT_STREQ(esym(sym)->base->object->name, "Point");
    // The array's ID names no owner before its base, so the array takes the owner of the structure
    // it was made over.
    EXPECT_EQ(esym(sym)->owner, esym(sym)->base->owner);
    ASSERT_EQ(elf_reader_id2symbol(cases[1].c_str(), &sym), 0);
    // The entry after "*" is the variable through which the member is reached. It lands in
    // `var_object`, while the member `x` is the symbol's own entry.
    EXPECT_STREQ(esym(sym)->var_object->name, "origin");
    EXPECT_EQ(esym(sym)->owner, process_);
}

// A symbol bound to the top frame can be given a frame number only while its thread is stopped.
// The test sets the frame and the `stopped` flag by hand to reach both cases with one debuggee.
TEST_F(SymbolsElf, TopFrameOfARunningOwnerIsLeftOut) {
    const std::string ready = "@S2%" + entry("DW_TAG_variable", "ready") + "&";
    Symbol* sym = nullptr;
    // The ID is parsed with "+3", which is frame 0, and the frame is then overwritten, because the
    // test needs a record that holds `STACK_TOP_FRAME` itself.
    ASSERT_EQ(elf_reader_id2symbol((ready + "+3." + thread_->id).c_str(), &sym), 0);
    ElfReaderSymbol* s = esym(sym);
    s->frame = STACK_TOP_FRAME;
    // Stopped: the top frame is written as frame 0.
    EXPECT_EQ(std::string(elf_reader_symbol2id(sym)), ready + "+3." + thread_->id);
    // Changes just the flag in the context and does not resume the debuggee. It is set back right
    // after the call, before the comparison, so the later steps see a stopped thread again.
    thread_->stopped = 0;
    const std::string running = elf_reader_symbol2id(sym);
    thread_->stopped = 1;
    // The whole "+" part is missing here, not merely its number: the owner follows directly after
    // "&".
    EXPECT_EQ(running, ready + "." + thread_->id);
    // The owner separator follows the fifth number: it parses back as not frame-bound.
    ASSERT_EQ(elf_reader_id2symbol(running.c_str(), &sym), 0) << errno_to_str(errno);
    EXPECT_EQ(esym(sym)->frame, STACK_NO_FRAME);
    EXPECT_EQ(esym(sym)->owner, thread_);
    // The frame was lost when the ID was written while running, so this text does not round-trip:
    // what was read without a "+" part is written with "+2".
    EXPECT_EQ(std::string(elf_reader_symbol2id(sym)), ready + "+2." + thread_->id);
    // The frame of a top-frame symbol is the number of the top frame while the owner is stopped.
    s = esym(sym);
    s->frame = STACK_TOP_FRAME;
    Context* ctx = nullptr;
    // Starts at 5 so that the 0 expected below must have been written by the call.
    int frame = 5;
    ASSERT_EQ(elf_reader_get_symbol_frame(sym, &ctx, &frame), 0);
    EXPECT_EQ(ctx, thread_);
    EXPECT_EQ(frame, 0);
    thread_->stopped = 0;
    EXPECT_EQ(elf_reader_get_symbol_frame(sym, &ctx, &frame), -1);
    EXPECT_EQ(errno, ERR_IS_RUNNING);
    thread_->stopped = 1;
}

// Follows one variable to its type and builds arrays and a pointer over that type. These symbols
// have no debug entry, so their class, index type and base have to come from the record alone.
TEST_F(SymbolsElf, SynthesizedTypesAndTheirRefusals) {
    const std::string p = "." + std::string(process_->id);
    Symbol* var = nullptr;
    ASSERT_EQ(elf_reader_id2symbol(("@S2%" + entry("DW_TAG_variable", "counter") + "&+2" + p).c_str(), &var), 0);
    Symbol* type = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_type(var, &type), 0);
    // Arrays are made over types only.
    Symbol* arr = nullptr;
    // `var` is a variable, so it is refused even though it has a type. The same call succeeds
    // below with the type symbol taken from it.
    EXPECT_EQ(elf_reader_get_array_symbol(var, 4, &arr), -1);
    EXPECT_STREQ(errno_to_str(errno), "Wrong object kind");
    ASSERT_EQ(elf_reader_get_array_symbol(type, 4, &arr), 0);
    int tc = 0;
    ASSERT_EQ(elf_reader_get_symbol_type_class(arr, &tc), 0);
    EXPECT_EQ(tc, TYPE_CLASS_ARRAY);
    // Its index type is an unsigned integer of the target's word size.
    Symbol* index = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_index_type(arr, &index), 0);
    ASSERT_EQ(elf_reader_get_symbol_type_class(index, &tc), 0);
    EXPECT_EQ(tc, TYPE_CLASS_CARDINAL);
    // 8 bytes is the word size of a 64-bit target, so this check ties the test to such a debuggee.
    EXPECT_EQ(esym(index)->pseudo_size, 8u);
    // The index type has a class and a size but no name. The call still succeeds and reports that
    // with null, so callers have to handle a null name after a return of 0.
    const char* name = "unset";
    ASSERT_EQ(elf_reader_get_symbol_name(index, &name), 0);
    EXPECT_EQ(name, nullptr);
    // Length 0: a pointer.
    Symbol* ptr = nullptr;
    ASSERT_EQ(elf_reader_get_array_symbol(type, 0, &ptr), 0);
    ASSERT_EQ(elf_reader_get_symbol_type_class(ptr, &tc), 0);
    EXPECT_EQ(tc, TYPE_CLASS_POINTER);
    Symbol* base = nullptr;
    ASSERT_EQ(elf_reader_get_symbol_base_type(ptr, &base), 0);
    // Compares pointers: the base given back is the very symbol the pointer was made over, not an
    // equal one.
    EXPECT_EQ(base, type);
    // Calls are prepared for functions and function types only; a
    // synthesized type has no entry to prepare one from.
    FunctionCallInfo* info = nullptr;
    // The two refusals differ on purpose. The variable is rejected for its kind, while the pointer
    // type gets past that check and fails later for want of an entry.
    EXPECT_EQ(elf_reader_get_funccall_info(var, nullptr, 0, &info), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid function symbol");
    EXPECT_EQ(elf_reader_get_funccall_info(ptr, nullptr, 0, &info), -1);
    EXPECT_STREQ(errno_to_str(errno), "Func call injection info not available");
}

// Feeds the parser IDs that are wrong in syntax, in range or in what they refer to. A refusal has
// to give `ERR_INV_CONTEXT` and leave the result pointer null.
TEST_F(SymbolsElf, MalformedIdsAreRefused) {
    const std::string p = "." + std::string(process_->id);
    const std::string counter = entry("DW_TAG_variable", "counter");
    const std::string file = elf_ids::hex(f_.dev) + "." + elf_ids::hex(f_.ino) + "." + elf_ids::hex(f_.mtime);
    const uint64_t off = f_.die("DW_TAG_variable", "counter");
    // Several cases sit just past a limit. Sixteen hexadecimal digits fill 64 bits, so 17 are too
    // many; 100000000 is 2 to the power 32, one more than 32 bits hold; `section_count` is one
    // past the last section index; and `off + 2` points inside an entry instead of at its start.
    const std::string cases[] = {
        "@S4",                           // ends after the class
        "@S4+2",                         // no owner
        "@S2%" + counter + "&+2$10" + p, // "+" before "$"
        "@S4+2=a" + p,                   // lower-case hex
        "@S4+2=" + p,                    // a part without its number
        "@S4+2=11111111111111111" + p,   // 17 digits
        "@S4+2!100000000" + p,           // past 32 bits
        "@S4&+2" + p,                    // "&" without "%"
        "@S2-1C+2" + p,                  // a symbol-table index without its file
        "@S2%" + file + "." + elf_ids::hex(file_->section_count) + "." + elf_ids::hex(off) + "+2" + p,
        "@S2%" + file + "." + elf_ids::hex(f_.info) + "." + elf_ids::hex(off + 2) + "+2" + p,
        "@S2%" + file + ".0.0-" + elf_ids::hex(file_->section_count) + "+2=1" + p,
        "@S2%" + file + ".0.0-1+2=1" + p, // not a symbol table
        "@S2%" + counter + "&+2.P999999", // no such owner
        "@S2%" + counter + ".+2" + p,     // a "." after the fifth number
        "@X4+2" + p,
        // A section that holds no entries.
        "@S2%" + file + "." + elf_ids::hex(elf_ids::section_index(f_.path, ".text")) + "." + elf_ids::hex(off) + "+2" +
            p,
        "@P4+2.0.A.@S4", // a bad base
    };
    for (const std::string& id : cases) {
        SCOPED_TRACE(id);
        Symbol* sym = nullptr;
        EXPECT_EQ(elf_reader_id2symbol(id.c_str(), &sym), -1);
        // `errno` may stand for a code together with a message, so the plain code is extracted
        // before it is compared.
        EXPECT_EQ(get_error_code(errno), ERR_INV_CONTEXT) << errno_to_str(errno);
        EXPECT_EQ(sym, nullptr);
    }
    // Nesting deeper than any written ID.
    std::string deep;
    // Each "@P4.0.0." opens another base, so the text nests 100000 levels deep. The innermost ID
    // is the well-formed `int32_t` one from the round-trip test. The parser has to give up with an
    // error rather than follow the nesting to its end and risk running out of stack.
    for (int i = 0; i < 100000; i++) deep += "@P4.0.0.";
    deep += "@S4+2=8!2/4" + p;
    Symbol* nested = nullptr;
    EXPECT_EQ(elf_reader_id2symbol(deep.c_str(), &nested), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    // A file that cannot be found gives the error of the lookup.
    Symbol* sym = nullptr;
    // This ID is well formed, but its inode number is moved by 1000000. Parsing succeeds up to the
    // file lookup, whose own error is passed on, so the test asks just for some error and not for
    // `ERR_INV_CONTEXT`.
    const std::string stale = "@S2%" + elf_ids::hex(f_.dev) + "." + elf_ids::hex(f_.ino + 1000000) + "." +
                              elf_ids::hex(f_.mtime) + "." + elf_ids::hex(f_.info) + "." + elf_ids::hex(off) + "&+2" +
                              p;
    EXPECT_EQ(elf_reader_id2symbol(stale.c_str(), &sym), -1);
    EXPECT_NE(errno, 0);
}

// Synthetic entries: a unit of a little-endian file and objects linked by hand.
struct Synthetic {
    ElfFile file{};
    CompUnit unit{};
    // A deque keeps the addresses of its elements when it grows at the end. The objects point at
    // one another and the tests hold pointers to them, so a vector, which moves its elements,
    // would leave those links dangling.
    std::deque<DwarfObject> objects;
    // The unit points at the `file` member of this same object. A copied `Synthetic` would have a
    // unit that still points into the original.
    Synthetic() { unit.file = &file; }
    // Appends an object and returns a pointer that stays valid as long as the `Synthetic` lives.
    // `code` goes to `fund_type`, which serves both the encoding of a base type and the type code
    // of a DWARF 1 entry; the tag decides how it is read.
    DwarfObject* add(uint16_t tag, DwarfObject* type = nullptr, uint32_t flags = 0, uint16_t code = 0) {
        DwarfObject& o = objects.emplace_back();
        o.tag = tag;
        o.type = type;
        o.flags = flags;
        o.unit = &unit;
        o.fund_type = code;
        return &o;
    }
};

// Compares the complete mask, so a superfluous bit fails a case just as a missing one does. For
// example, a public optional parameter gives 0x1 for the parameter, 0x200000 for public and 0x4000
// for optional.
TEST(SymbolsElfRules, FlagBitsOfEntries) {
    Synthetic s;
    // `endianity` is passed separately from the object: 1 adds 0x1000, 2 adds 0x2000, and the
    // cases with -1 expect neither bit.
    struct Case {
        const char* what;
        DwarfObject* obj;
        int64_t endianity;
        uint32_t flags;
    } cases[] = {
        {"parameter, big-endian", s.add(0x05), 1, 0x1 | 0x1000},
        {"parameter, little-endian", s.add(0x05), 2, 0x1 | 0x2000},
        {"unspecified parameters", s.add(0x18), -1, 0x1 | 0x10000},
        {"typedef", s.add(0x16), -1, 0x2},
        {"boolean base type", s.add(0x24, nullptr, 0, 2), -1, 0x4000000},
        {"signed base type", s.add(0x24, nullptr, 0, 5), -1, 0},
        {"DWARF 1 boolean", s.add(TAG_fund_type, nullptr, 0, 0x15), -1, 0x4000000},
        {"rvalue reference", s.add(0x42), -1, 0x800 | 0x10000000},
        {"DWARF 1 reference", s.add(TAG_mod_reference), -1, 0x800},
        {"external artificial variable", s.add(0x34, nullptr, OBJ_EXTERNAL | OBJ_ARTIFICIAL), -1, 0x8000 | 0x20000},
        {"private member", s.add(0x0d, nullptr, OBJ_PRIVATE), -1, 0x80000},
        {"protected inheritance", s.add(0x1c, nullptr, OBJ_PROTECTED), -1, 0x100000 | 0x2000000},
        {"public optional parameter", s.add(0x05, nullptr, OBJ_PUBLIC | OBJ_OPTIONAL), -1, 0x1 | 0x200000 | 0x4000},
        {"data location", s.add(0x34, nullptr, OBJ_DATA_LOCATION), -1, 0x8000000},
        {"structure", s.add(0x13), -1, 0x800000},
        {"class", s.add(0x02), -1, 0x100},
        {"union", s.add(0x17), -1, 0x80},
        {"enumeration", s.add(0x04), -1, 0x400000},
        {"string", s.add(0x12), -1, 0x1000000},
        {"template type parameter", s.add(0x2f), -1, 0x40000},
        {"qualifiers", s.add(0x26), -1, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(elf_object_flag_bits(c.obj, c.endianity), c.flags);
    }
}

// Classes follow from the tag, from the code in `fund_type`, or from the type an entry links to.
// The same code means different things by tag: 5 is a signed integer in a base type and a signed
// short in a DWARF 1 type.
TEST(SymbolsElfRules, TypeClassesOfEntries) {
    Synthetic s;
    DwarfObject* sint = s.add(0x24, nullptr, 0, 5);
    // Builds the chain variable, typedef, const, signed integer. The class of the variable is
    // found by following `type` three times, to the base type with encoding 5.
    DwarfObject* var = s.add(0x34, s.add(0x16, s.add(0x26, sint)));
    DwarfObject* loop = s.add(0x16);
    // The link can be set only once the object exists, so the typedef that refers to itself is
    // closed in a second step.
    loop->type = loop;
    struct Case {
        const char* what;
        DwarfObject* obj;
        int type_class;
    } cases[] = {
        {"variable of a typedef of a const signed integer", var, TYPE_CLASS_INTEGER},
        {"DWARF 1 unsigned long", s.add(TAG_fund_type, nullptr, 0, 0x0c), TYPE_CLASS_CARDINAL},
        {"DWARF 1 complex", s.add(TAG_fund_type, nullptr, 0, 0x11), TYPE_CLASS_UNKNOWN},
        {"DWARF 1 code past boolean", s.add(TAG_fund_type, nullptr, 0, 0x16), TYPE_CLASS_UNKNOWN},
        {"DWARF 1 signed short", s.add(TAG_fund_type, nullptr, 0, 0x05), TYPE_CLASS_INTEGER},
        {"DWARF 1 pointer modifier", s.add(TAG_mod_pointer), TYPE_CLASS_POINTER},
        {"boolean", s.add(0x24, nullptr, 0, 2), TYPE_CLASS_ENUMERATION},
        {"complex float", s.add(0x24, nullptr, 0, 3), TYPE_CLASS_COMPLEX},
        {"UTF", s.add(0x24, nullptr, 0, 16), TYPE_CLASS_CARDINAL},
        {"unknown encoding", s.add(0x24, nullptr, 0, 0x80), TYPE_CLASS_UNKNOWN},
        {"member pointer", s.add(0x1f), TYPE_CLASS_MEMBER_PTR},
        {"enumerator", s.add(0x28), TYPE_CLASS_ENUMERATION},
        {"subroutine type", s.add(0x15), TYPE_CLASS_FUNCTION},
        {"string", s.add(0x12), TYPE_CLASS_ARRAY},
        {"variable without type", s.add(0x34), TYPE_CLASS_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int tc = -1;
        // The class function reports damaged links by raising, not by a return value, so the call
        // needs `trap_run` around it. Its 0 means that nothing was raised.
        ASSERT_EQ(trap_run([&] { tc = elf_object_type_class(c.obj); }), 0);
        EXPECT_EQ(tc, c.type_class);
    }
    // Links that never end stop with a DWARF error, not a hang.
    EXPECT_EQ(trap_run([&] { elf_object_type_class(loop); }), ERR_INV_DWARF);
    EXPECT_EQ(trap_run([&] { get_original_type(loop); }), ERR_INV_DWARF);
    DwarfObject* d1 = s.add(0x34);
    DwarfObject* d2 = s.add(0x34);
    // The two entries name each other as definition, a cycle of length two. A check that compares
    // an entry just with its own link would not catch it.
    d1->definition = d2;
    d2->definition = d1;
    EXPECT_EQ(trap_run([&] { find_definition(d1); }), ERR_INV_DWARF);
    DwarfObject* p1 = s.add(0x0f);
    DwarfObject* p2 = s.add(0x0f);
    // Two separate self-references: the compared entries stay different objects at every step, so
    // the walk cannot end by arriving at one shared object.
    p1->type = p1;
    p2->type = p2;
    EXPECT_EQ(trap_run([&] { cmp_object_profiles(p1, p2); }), ERR_INV_DWARF);
    // The original type strips qualifiers and typedefs.
    DwarfObject* orig = nullptr;
    ASSERT_EQ(trap_run([&] { orig = get_original_type(var); }), 0);
    // From the variable the walk passes the typedef and the const and stops at the base type. It
    // returns that very object.
    EXPECT_EQ(orig, sint);
}

TEST(SymbolsElfRules, NamesOfRecordsWithoutEntries) {
    // The cases mark the ends of the name tables. Types have names in rows 1 to 13, so 0 and 14
    // give none. For constants, 1 and 2 are true and false, and 4 lies past the end.
    struct Case {
        const char* what;
        int cls;
        uint32_t entry;
        bool with_base;
        const char* name;
    } cases[] = {
        {"pseudo type int32_t", SYM_CLASS_TYPE, 8, false, "int32_t"},
        {"pseudo type void", SYM_CLASS_TYPE, 1, false, "void"},
        {"pseudo type float64_t", SYM_CLASS_TYPE, 13, false, "float64_t"},
        {"row 0", SYM_CLASS_TYPE, 0, false, nullptr},
        {"past the table", SYM_CLASS_TYPE, 14, false, nullptr},
        {"synthesized type", SYM_CLASS_TYPE, 0, true, nullptr},
        {"pseudo constant true", SYM_CLASS_VALUE, 1, true, "true"},
        {"pseudo constant false of boolean", SYM_CLASS_VALUE, 2, true, "false"},
        {"constant past the table", SYM_CLASS_VALUE, 4, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfReaderSymbol* sym = elf_alloc_symbol();
        sym->symbol_class = static_cast<uint8_t>(c.cls);
        sym->entry_index = c.entry;
        // The base is an empty record: here it matters just that one is present, as in a
        // synthesized type or a constant that has a type.
        if (c.with_base)
            sym->base = elf_alloc_symbol();
        const char* name = "unset";
        // A symbol without a name is no error: the call returns 0 and writes null over "unset".
        ASSERT_EQ(elf_reader_get_symbol_name(reinterpret_cast<Symbol*>(sym), &name), 0);
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr);
        else
            EXPECT_STREQ(name, c.name);
    }
}

// Expected names come from readelf's list of the relocations in `.rela.plt`. Their order is that
// of the PLT entries, so the name at position `i` belongs to the entry with index `i`.
TEST_F(SymbolsElf, PltEntriesAreNamedAfterTheirDynamicSymbol) {
    const unsigned plt = elf_ids::section_index(f_.path, ".plt");
    ASSERT_NE(plt, 0u);
    std::istringstream in(elf_ids::run("readelf -rW " + f_.path));
    std::string line;
    std::vector<std::string> names;
    bool in_plt = false;
    while (std::getline(in, line)) {
        if (line.find("'.rela.plt'") != std::string::npos)
            in_plt = true;
        else if (line.find("Relocation section") != std::string::npos)
            in_plt = false;
        std::smatch m;
        if (in_plt && std::regex_search(line, m, std::regex(R"(JUMP_SLOT\s+[0-9a-f]+ (\w+))")))
            names.push_back(m[1]);
    }
    // With an empty list the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(names.empty());
    for (size_t i = 0; i < names.size(); i++) {
        ElfReaderSymbol* sym = elf_alloc_symbol();
        sym->symbol_class = SYM_CLASS_FUNCTION;
        // The section is `.plt` and not a symbol table, so `entry_index` counts PLT entries here.
        // Index 0 is then a real entry, unlike in a symbol table, where it is the null symbol.
        sym->sym_section = &file_->sections[plt];
        sym->entry_index = static_cast<uint32_t>(i);
        sym->selector = 16;
        sym->pseudo_size = 16;
        sym->owner = process_;
        const char* name = nullptr;
        ASSERT_EQ(elf_reader_get_symbol_name(reinterpret_cast<Symbol*>(sym), &name), 0);
        EXPECT_EQ(std::string(name), names[i] + "@plt");
        int tc = 0;
        ASSERT_EQ(elf_reader_get_symbol_type_class(reinterpret_cast<Symbol*>(sym), &tc), 0);
        EXPECT_EQ(tc, TYPE_CLASS_FUNCTION);
    }
}

TEST_F(SymbolsElf, DeclarationsResolveToDefinitionsOfTheirNamespace) {
    // An extern variable declared in the first unit, defined in the second.
    DwarfObject* decl = object("DW_TAG_variable", "shared_value", 0);
    ASSERT_NE(decl, nullptr);
    // If the first entry were not a declaration, the search could simply return it and the test
    // would prove nothing.
    ASSERT_NE(decl->flags & OBJ_DECLARATION, 0u);
    DwarfObject* def = nullptr;
    ASSERT_EQ(trap_run([&] { def = find_definition(decl); }), 0);
    ASSERT_NE(def, nullptr);
    // An object's `id` is compared with the offset of the second entry of that name, the one in
    // the defining unit.
    EXPECT_EQ(def->id, f_.die("DW_TAG_variable", "shared_value", 1));
    // The result is also stored in the declaration, so the link can be followed from the object
    // afterwards.
    EXPECT_EQ(decl->definition, def);
    // a::b::Gadget does not resolve to a::c::Gadget.
    DwarfObject* gadget = object("DW_TAG_structure_type", "Gadget", 0);
    ASSERT_NE(gadget, nullptr);
    ASSERT_EQ(trap_run([&] { def = find_definition(gadget); }), 0);
    // When no matching definition exists, the entry itself comes back rather than null or an
    // error.
    EXPECT_EQ(def, gadget);
    // Profiles: the same declaration matches, two different variables do not.
    EXPECT_EQ(cmp_object_profiles(decl, decl), 1);
    EXPECT_EQ(cmp_object_profiles(object("DW_TAG_variable", "counter"), object("DW_TAG_variable", "origin")), 0);
}

TEST_F(SymbolsElf, LabelAtAnAssemblyFunctionIsThatFunction) {
    // `object2symbol` works within the current search state, so the context has to be set before
    // it is called. Here that is the process, with no frame.
    ASSERT_EQ(get_sym_context(process_, STACK_NO_FRAME, 0), 0);
    DwarfObject* label = object("DW_TAG_label", "asm_entry");
    ASSERT_NE(label, nullptr);
    ElfReaderSymbol* sym = nullptr;
    ASSERT_EQ(trap_run([&] { object2symbol(nullptr, label, &sym); }), 0);
    EXPECT_EQ(sym->symbol_class, SYM_CLASS_FUNCTION);
    EXPECT_EQ(sym->is_asm_function, 1);
    // The address has meaning only when this flag is set, hence the ASSERT before the comparison.
    ASSERT_EQ(sym->address_valid, 1);
    EXPECT_EQ(sym->address,
              elf_map_to_run_time_address(process_, label->unit->file, label->code_section, label->low_pc));
    int tc = 0;
    ASSERT_EQ(elf_reader_get_symbol_type_class(reinterpret_cast<Symbol*>(sym), &tc), 0);
    EXPECT_EQ(tc, TYPE_CLASS_FUNCTION);
    Symbol* type = reinterpret_cast<Symbol*>(1);
    ASSERT_EQ(elf_reader_get_symbol_type(reinterpret_cast<Symbol*>(sym), &type), 0);
    EXPECT_EQ(type, nullptr);
    // Its ID carries the address and the size, and parses back to them.
    const std::string id = elf_reader_symbol2id(reinterpret_cast<Symbol*>(sym));
    // "$" carries the run-time address and "#" the size, which is 0 for this label. The "+2."
    // after them says that no frame is bound and that the owner follows.
    EXPECT_NE(id.find("$" + elf_ids::hex(sym->address) + "#0+2."), std::string::npos) << id;
    EXPECT_EQ(reparsed(id), id);
    // A label that is no function's entry stays of the unknown class.
    label->low_pc++;
    ASSERT_EQ(trap_run([&] { object2symbol(nullptr, label, &sym); }), 0);
    // The change was made to the reader's object itself, not to a copy, so it is undone as soon as
    // the symbol has been made and before the checks.
    label->low_pc--;
    EXPECT_EQ(sym->symbol_class, SYM_CLASS_UNKNOWN);
    EXPECT_EQ(sym->is_asm_function, 0);
}

// The debuggee has two functions named `weakling`, the weak one first and the overriding one
// second. The answer is checked directly and again in the symbol made from the entry.
TEST_F(SymbolsElf, WeakDefinitionOverriddenByAnotherIsWeak) {
    ASSERT_EQ(get_sym_context(process_, STACK_NO_FRAME, 0), 0);
    DwarfObject* weak = object("DW_TAG_subprogram", "weakling", 0);
    DwarfObject* strong = object("DW_TAG_subprogram", "weakling", 1);
    ASSERT_NE(weak, nullptr);
    ASSERT_NE(strong, nullptr);
    EXPECT_EQ(symbol_is_weak(weak), 1);
    EXPECT_EQ(symbol_is_weak(strong), 0);
    ElfReaderSymbol* sym = nullptr;
    ASSERT_EQ(trap_run([&] { object2symbol(nullptr, weak, &sym); }), 0);
    EXPECT_EQ(sym->is_weak, 1);
    // Declarations and objects without code are never weak.
    EXPECT_EQ(symbol_is_weak(object("DW_TAG_variable", "counter")), 0);
}

// Registration has to replace one hook and keep the other. The hooks are copied beforehand so that
// `read_memory` can be compared with its earlier value.
TEST_F(SymbolsElf, RegistrationMakesTheSymbolAddressTheElfHook) {
    const ElfSymbolHooks before = elf_symbol_hooks();
    elf_reader_ini_symbols_lib();
    EXPECT_EQ(elf_symbol_hooks().symbol_address, &elf_symbol_address);
    EXPECT_EQ(elf_symbol_hooks().read_memory, before.read_memory);
}

// Overwrites the four variables of the search state and then leaves by raising. Without
// restoration by the caller, the checks of the next test would see these values. The flag is set
// first, because the function never returns normally.
void raise_inside(void* arg) {
    *static_cast<int*>(arg) = 1;
    sym_ctx = nullptr;
    sym_frame = 5;
    sym_ip = 0x1234;
    find_symbol_list = nullptr;
    str_exception(ERR_INV_DWARF, "inner read failed");
}

TEST_F(SymbolsElf, SearchStateIsKeptAroundNestedReads) {
    ASSERT_EQ(get_sym_context(thread_, 0, 0), 0);
    const uint64_t ip = sym_ip;
    // Its address serves merely as a recognizable value for the list head. Since it lives on this
    // test's stack, the head is reset to null further down, before the marker goes away.
    ElfReaderSymbol marker{};
    find_symbol_list = &marker;
    int ran = 0;
    // The exception does not travel on to the caller: it is turned into -1 with the code in
    // `errno`, after the saved state has been put back.
    EXPECT_EQ(elf_save_symbols_state(raise_inside, &ran), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(sym_ctx, thread_);
    EXPECT_EQ(sym_frame, 0);
    EXPECT_EQ(sym_ip, ip);
    EXPECT_EQ(find_symbol_list, &marker);
    find_symbol_list = nullptr;
    // A running thread's top frame leaves the state as it was.
    thread_->stopped = 0;
    // The refusal has to come before anything is overwritten. The state still holds the thread and
    // frame 0 from the call at the start of the test.
    EXPECT_EQ(get_sym_context(thread_, STACK_TOP_FRAME, 0), -1);
    EXPECT_EQ(errno, ERR_IS_RUNNING);
    thread_->stopped = 1;
    EXPECT_EQ(sym_ctx, thread_);
    EXPECT_EQ(sym_frame, 0);
}

// Refusals and absolute symbols are tried first with entries filled in by hand. Then a symbol in
// `.data` is mapped for real, where the address in the file and the address in the process differ.
TEST_F(SymbolsElf, RunTimeAddressesOfSymbolTableEntries) {
    const unsigned data = elf_ids::section_index(f_.path, ".data");
    ASSERT_NE(data, 0u);
    ElfSection* sec = &file_->sections[data];
    // `in_data` decides whether the entry has a section pointer, separately from the section
    // index. The absolute cases have none and expect their value back unchanged: 0x1234 stays
    // 0x1234, with no load offset added.
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t shndx;
        bool in_data;
        uint64_t value;
        const char* error; // null: success with `value`
    } cases[] = {
        {"undefined", 1, 0, false, 0, "Cannot get address of ELF symbol: the symbol is undefined"},
        {"common", 1, 0xfff2, false, 0, "Cannot get address of ELF symbol: the symbol is a common block"},
        {"indirect", 10, data, true, sec->address, "Cannot get address of ELF symbol: indirect symbol"},
        {"file", 4, 0xfff1, false, 0, "Cannot get address of ELF symbol: wrong symbol type"},
        {"untyped outside an allocated section", 0, 5, false, 0x10,
         "Cannot get address of ELF symbol: wrong symbol type"},
        {"absolute", 0, 0xfff1, false, 0x1234, nullptr},
        {"absolute object", 1, 0xfff1, false, 0x4321, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ElfSymbolInfo info{};
        info.type = c.type;
        info.section_index = c.shndx;
        info.section = c.in_data ? sec : nullptr;
        info.value = c.value;
        uint64_t addr = 0;
        const int rc = elf_symbol_address(process_, &info, &addr);
        if (c.error == nullptr) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(addr, c.value);
        } else {
            ASSERT_EQ(rc, -1);
            // The code is the general `ERR_OTHER` for these refusals, so only the text tells them
            // apart and it is compared in full.
            EXPECT_EQ(get_error_code(errno), ERR_OTHER);
            EXPECT_STREQ(errno_to_str(errno), c.error);
        }
    }
    // In a section and at its end, which no region maps.
    ElfSymbolInfo info{};
    info.type = 1;
    info.section_index = data;
    info.section = sec;
    info.value = sec->address;
    uint64_t start = 0;
    ASSERT_EQ(elf_symbol_address(process_, &info, &start), 0) << errno_to_str(errno);
    EXPECT_EQ(start, elf_map_to_run_time_address(process_, file_, sec, sec->address));
    EXPECT_NE(start, sec->address); // a position-independent program
    // The address one past the last byte is a legal value for a symbol that marks the end of a
    // section. It has to move by the same offset as the start: if a section of 0x10 bytes starts
    // at 0x5010 in the process, its end is 0x5020.
    info.value = sec->address + sec->size;
    uint64_t end = 0;
    ASSERT_EQ(elf_symbol_address(process_, &info, &end), 0) << errno_to_str(errno);
    EXPECT_EQ(end, start + sec->size);
}

} // namespace

namespace {

// Checks which frame and owner `object2symbol` gives an entry, and how it scores it. A symbol may
// be found in a frame and still not be bound to it: binding is kept for entries such as functions
// and parameters, and dropped where size and address need no frame.
TEST_F(SymbolsElf, FrameBindingOwnersAndScores) {
    // The scores can be read against each other. The external `counter` has 2 and the external
    // structure `Point` 1, one less. `CPoint` has -1, one below the base type's 0. The external
    // declaration `shared_value` has -2, four below the defined `counter`.
    struct Case {
        const char* tag;
        const char* name;
        int frame;         // the search's frame
        int want_frame;    // the symbol's
        bool thread_owner; // else the process
        int score;
    } cases[] = {
        // A global found in a frame is owned by the thread but its size
        // and address need no frame.
        {"DW_TAG_variable", "counter", 0, STACK_NO_FRAME, true, 2},
        {"DW_TAG_variable", "counter", STACK_NO_FRAME, STACK_NO_FRAME, true, 2},
        // Functions are bound to the frame they were found in; without one the process owns them.
        {"DW_TAG_subprogram", "twice", 0, 0, true, 2},
        {"DW_TAG_subprogram", "twice", STACK_NO_FRAME, STACK_NO_FRAME, false, 2},
        // A base type never depends on a frame.
        {"DW_TAG_base_type", "long int", 0, STACK_NO_FRAME, false, 0},
        // A structure of a C++ unit is owned by the thread, not bound to the
        // frame when its size needs none. It is external
        // (its method is defined outside it), and a structure scores one less.
        {"DW_TAG_structure_type", "Point", 0, STACK_NO_FRAME, true, 1},
        {"DW_TAG_structure_type", "Point", STACK_NO_FRAME, STACK_NO_FRAME, true, 1},
        {"DW_TAG_structure_type", "Widget", STACK_NO_FRAME, STACK_NO_FRAME, true, -5},
        // A structure of a C unit does not: the process owns it.
        {"DW_TAG_structure_type", "CPoint", 0, STACK_NO_FRAME, false, -1},
        // A parameter's location needs a frame.
        {"DW_TAG_formal_parameter", "v", 0, 0, true, 0},
        // An external declaration.
        {"DW_TAG_variable", "shared_value", STACK_NO_FRAME, STACK_NO_FRAME, true, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in frame " + std::to_string(c.frame));
        // The search starts from the thread in these cases, so a process owner in the result was
        // chosen by `object2symbol` and not simply copied from the context.
        ASSERT_EQ(get_sym_context(thread_, c.frame, 0), 0);
        // Takes the first entry of that name, which for `shared_value` is the declaration and not
        // the definition in the second unit.
        DwarfObject* obj = object(c.tag, c.name);
        ASSERT_NE(obj, nullptr);
        ElfReaderSymbol* sym = nullptr;
        ASSERT_EQ(trap_run([&] { object2symbol(nullptr, obj, &sym); }), 0);
        EXPECT_EQ(sym->frame, c.want_frame);
        EXPECT_EQ(sym->owner, c.thread_owner ? thread_ : process_);
        EXPECT_EQ(sym->score, c.score);
        EXPECT_EQ(sym->is_weak, 0);
        // The search state is the same after the probe.
        EXPECT_EQ(sym_ctx, thread_);
        EXPECT_EQ(sym_frame, c.frame);
    }
}

} // namespace
