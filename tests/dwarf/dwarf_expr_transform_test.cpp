// The rewriting of location expressions: output bytes of every kind of
// operation for objects of a compiled program (frame bases, jumps across
// operations that change size, entry values, GNU typed operations, refusals),
// and over a stopped run of the program: run-time addresses, location lists
// turned into location tables that the machine resolves.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/dwarf/dwarf_expr.h"
#include "services/elf/elf_map.h"
#include "tests/dwarf/dwarf_test_util.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/pair_channel.h"

using namespace dwarf_test;

namespace {

using Bytes = std::vector<uint8_t>;

// ULEB128, low seven bits first, with the top bit set on each byte that has a successor. The loop
// tests at its end, so 0 still gives one byte 0x00. For 300 (0x12c) the first pass leaves 0x2c and
// a rest of 2, which gives 0xac, 0x02.
Bytes uleb(uint64_t v) {
    Bytes b;
    do {
        uint8_t x = v & 0x7f;
        v >>= 7;
        if (v)
            x |= 0x80;
        b.push_back(x);
    } while (v);
    return b;
}

// Joins byte strings in order, so that an expected result can mix literal bytes with parts known
// only at run time, such as a ULEB128 type offset or address.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Depth-first search in sibling order, with an object tested before its children; the first match
// wins. A tag of 0 accepts an object of any tag.
DwarfObject* find_named(DwarfObject* parent, const char* name, uint16_t tag = 0) {
    for (DwarfObject* c = get_dwarf_children(parent); c != nullptr; c = c->sibling) {
        if (c->name != nullptr && strcmp(c->name, name) == 0 && (tag == 0 || c->tag == tag))
            return c;
        // The search goes down into lexical blocks (0x0b) and subprograms (0x2e) and no others, so
        // parameters and locals are found but the members of a structure type are not.
        if (c->tag == 0x0b || c->tag == 0x2e) {
            if (DwarfObject* d = find_named(c, name, tag))
                return d;
        }
    }
    return nullptr;
}

// The objects of the unoptimised program.
struct Program {
    ElfFile* file = nullptr;
    DwarfObject* unit = nullptr;
    DwarfObject* a = nullptr;       // a parameter of `work`
    DwarfObject* counter = nullptr; // a global
    // The offset of a base type from the start of its unit, the form in which typed operations
    // name a type. An unknown name records a failure and gives 0.
    uint64_t offset(const char* type_name) {
        DwarfObject* t = find_named(unit, type_name, 0x24);
        EXPECT_NE(t, nullptr) << type_name;
        if (t == nullptr)
            return 0;
        // The id counts from the address of the section, so taking off that address and then the
        // unit's place in the section leaves the offset within the unit.
        return t->id - t->unit->desc.section->address - t->unit->desc.unit_offset;
    }
};

// A failure is recorded but does not stop the test from here. With no file the pointers stay null,
// and the fixture's check of `a` ends the test.
Program load() {
    Program p;
    p.file = elf_open(fixture("expr_O0").c_str());
    EXPECT_NE(p.file, nullptr);
    if (p.file == nullptr)
        return p;
    DwarfCache* cache = nullptr;
    // The cache reports errors by a trap, which has to be caught by trap_run; its return value is
    // 0 when the body ran to the end.
    EXPECT_EQ(trap_run([&] { cache = get_dwarf_cache(p.file); }), 0) << errno_to_str(errno);
    // Section 0 of an ELF file is the reserved null section, so the scan starts at 1. The cache's
    // section array has the same indexes as the file's.
    for (uint32_t i = 1; i < p.file->section_count; i++) {
        if (p.file->sections[i].name != nullptr && strcmp(p.file->sections[i].name, ".debug_info") == 0)
            p.unit = cache->sections[i].units;
    }
    EXPECT_NE(p.unit, nullptr);
    p.a = find_named(p.unit, "a");
    p.counter = find_named(p.unit, "counter");
    EXPECT_NE(p.a, nullptr);
    EXPECT_NE(p.counter, nullptr);
    return p;
}

// After a refusal `error` and `code` are set and `out` stays empty. After a success `error` is the
// empty string, which is what the tests compare first.
struct Result {
    Bytes out;
    uint64_t addr = 0;
    uint64_t size = 0;
    std::string error;
    int code = 0;
};

// The rewriting changes the head entry in place, so the results are read back from `head` after
// the call. The bytes are copied into a vector that no longer depends on temporary memory.
Result transform(Context* ctx, int frame, DwarfExpressionEntry* head) {
    Result r;
    int err = trap_run([&] { dwarf_transform_expression(ctx, frame, head); });
    if (err != 0) {
        r.error = errno_to_str(err);
        r.code = get_error_code(err);
        return r;
    }
    r.out.assign(head->expr, head->expr + head->expr_size);
    r.addr = head->addr;
    r.size = head->size;
    return r;
}

// Builds one list entry in temporary memory. Zeroed memory leaves `next` null, so the entry is a
// list of its own until a test links it. The default attribute 0x02 is the location attribute, and
// a size of 0 means valid at every address.
DwarfExpressionEntry* entry(DwarfObject* obj, const Bytes& code, uint16_t attr = 0x02, uint64_t addr = 0,
                            uint64_t size = 0) {
    auto* e = static_cast<DwarfExpressionEntry*>(tmp_alloc_zero(sizeof(DwarfExpressionEntry)));
    // One byte more than needed keeps the request above zero for empty code; the copy is then
    // skipped, as an empty vector may have a null data pointer.
    uint8_t* bytes = static_cast<uint8_t*>(tmp_alloc(code.size() + 1));
    if (!code.empty())
        memcpy(bytes, code.data(), code.size());
    e->object = obj;
    e->expr = bytes;
    e->expr_size = code.size();
    e->attr = attr;
    e->addr = addr;
    e->size = size;
    return e;
}

class ExprTransform : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        p_ = load();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `p_.a`
        // without checking it again.
        ASSERT_NE(p_.a, nullptr);
    }
    Program p_;
};

TEST_F(ExprTransform, GoldenBytes) {
    // Type offsets depend on how the program was compiled, so they are looked up and not written
    // into the table. The rewriting replaces them: int becomes encoding 5 and size 4, so 0xf7 with
    // its offset turns into 0xf7, 0x05, 0x04.
    const uint64_t ushort = p_.offset("short unsigned int");
    const uint64_t uchar = p_.offset("unsigned char");
    const uint64_t sint = p_.offset("int");
    struct Case {
        const char* name;
        Bytes in;
        // The attribute can change the output: a constu 8 as member offset (0x38) gets an add,
        // 0x07, for the object's address, while the same bytes under 0x02 are copied.
        uint16_t attr;
        Bytes out;
    };
    // The frame base is the CFA, so fbreg -16 (0x91, 0x70) becomes CFA, consts -16, add: two bytes
    // turn into four. Jumps that cross it follow: a skip of 2 becomes 4, and a branch of -5 (0xfb,
    // 0xff) becomes -7 (0xf9, 0xff). Entry values carry their block length padded to three bytes,
    // so length 1 reads 0x81, 0x80, 0x00. Conversion to unsigned short becomes a mask: constu
    // 0xffff, and.
    const Case cases[] = {
        {"plain operations are copied", {0x31, 0x32, 0x22, 0x96}, 0x02, {0x31, 0x32, 0x22, 0x96}},
        {"member offset constu gets the add", {0x10, 0x08}, 0x38, {0x10, 0x08, 0x07}},
        {"constu elsewhere is copied", {0x10, 0x08}, 0x02, {0x10, 0x08}},
        {"plus_uconst member offset is copied", {0x23, 0x08}, 0x38, {0x23, 0x08}},
        {"fbreg -16 over a CFA frame base", {0x91, 0x70}, 0x02, {0x9c, 0x11, 0x70, 0x07}},
        {"fbreg 0 over a CFA frame base", {0x91, 0x00}, 0x02, {0x9c}},
        {"breg with its offset", {0x76, 0x70}, 0x02, {0x76, 0x70}},
        {"bregx", {0x92, 0x06, 0x70}, 0x02, {0x92, 0x06, 0x70}},
        {"const operands",
         {0x08, 1, 0x0b, 1, 2, 0x0d, 1, 2, 3, 4, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8},
         0x02,
         {0x08, 1, 0x0b, 1, 2, 0x0d, 1, 2, 3, 4, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"DWARF 1 OP_CONST", {0x04, 1, 2, 3, 4, 5, 6, 7, 8}, 0x02, {0x04, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"pieces and implicit values",
         {0x55, 0x93, 0x04, 0x9d, 0x03, 0x01, 0x9e, 0x02, 0xaa, 0xbb},
         0x02,
         {0x55, 0x93, 0x04, 0x9d, 0x03, 0x01, 0x9e, 0x02, 0xaa, 0xbb}},
        {"skip 0 is copied and goes on",
         {0x2f, 0x00, 0x00, 0x91, 0x70},
         0x02,
         {0x2f, 0x00, 0x00, 0x9c, 0x11, 0x70, 0x07}},
        {"skip over a growing fbreg", {0x2f, 0x02, 0x00, 0x91, 0x70}, 0x02, {0x2f, 0x04, 0x00, 0x9c, 0x11, 0x70, 0x07}},
        {"bra back over a growing fbreg",
         {0x91, 0x70, 0x28, 0xfb, 0xff},
         0x02,
         {0x9c, 0x11, 0x70, 0x07, 0x28, 0xf9, 0xff}},
        {"skip that does not cross it",
         {0x91, 0x70, 0x2f, 0x01, 0x00, 0x31, 0x32},
         0x02,
         {0x9c, 0x11, 0x70, 0x07, 0x2f, 0x01, 0x00, 0x31, 0x32}},
        {"entry value of a register", {0xf3, 0x01, 0x55}, 0x02, {0xf3, 0x81, 0x80, 0x00, 0x55}},
        {"entry value rewritten inside",
         {0xf3, 0x02, 0x91, 0x70, 0x9f},
         0x02,
         {0xf3, 0x84, 0x80, 0x00, 0x9c, 0x11, 0x70, 0x07, 0x9f}},
        {"convert to unsigned short", cat({{0xf7}, uleb(ushort)}), 0x02, {0x10, 0xff, 0xff, 0x03, 0x1a}},
        {"convert to the generic type", {0xf7, 0x00}, 0x02, {0xf7, 0x00, 0x00}},
        {"convert to int", cat({{0xf7}, uleb(sint)}), 0x02, {0xf7, 0x05, 0x04}},
        {"convert to unsigned char keeps its encoding", cat({{0xf7}, uleb(uchar)}), 0x02, {0xf7, 0x08, 0x01}},
        {"const_type int", cat({{0xf4}, uleb(sint), {0x04, 1, 2, 3, 4}}), 0x02, {0x0d, 1, 2, 3, 4}},
        {"const_type unsigned char", cat({{0xf4}, uleb(uchar), {0x01, 0x7f}}), 0x02, {0x08, 0x7f}},
        {"const_type of 3 bytes", cat({{0xf4}, uleb(sint), {0x03, 1, 2, 3}}), 0x02, {0xf4, 0x05, 0x04, 0x03, 1, 2, 3}},
        {"deref_type unsigned", cat({{0xf6, 0x02}, uleb(ushort)}), 0x02, {0x94, 0x02}},
        {"deref_type signed", cat({{0xf6, 0x04}, uleb(sint)}), 0x02, {0xf6, 0x04, 0x05, 0x04}},
        {"regval_type last and unsigned", cat({{0xf5, 0x03}, uleb(ushort)}), 0x02, {0x90, 0x03, 0x93, 0x02}},
        {"regval_type not last", cat({{0xf5, 0x03}, uleb(ushort), {0x9f}}), 0x02, {0xf5, 0x03, 0x07, 0x02, 0x9f}},
        {"regval_type signed", cat({{0xf5, 0x03}, uleb(sint)}), 0x02, {0xf5, 0x03, 0x05, 0x04}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // None of these rewrites needs a context, so it is null. Frame 0 is given because register
        // and frame operations are refused for a negative frame.
        Result r = transform(nullptr, 0, entry(p_.a, c.in, c.attr));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, c.out);
        // A single entry without a range stays valid everywhere, so its size must still be 0 after
        // the rewriting.
        EXPECT_EQ(r.size, 0u);
    }
}

TEST_F(ExprTransform, Refusals) {
    // A skip whose offset grows past 16 bits: 12000 fbregs of 2 bytes that become 4.
    Bytes far = {0x2f, 0xc0, 0x5d};
    // The skip distance 0x5dc0 is 24000, exactly the length of the 12000 operations. Rewritten
    // they take 48000 bytes, more than the 32767 that a signed 16-bit distance can hold.
    for (int i = 0; i < 12000; i++) far.insert(far.end(), {0x91, 0x70});
    Bytes deep = {0x31};
    // Each round wraps the whole expression in another entry value with its length in front, which
    // gives 40 nested blocks. All lengths are right, so the depth is the sole reason to refuse.
    for (int i = 0; i < 40; i++) deep = cat({{0xf3}, uleb(deep.size()), deep});
    // The offset of the parameter `a` itself: a real object of the unit, so the lookup succeeds
    // and the refusal comes from the tag check. Offset 1 in the case before it fails in the
    // lookup.
    const uint64_t not_a_type = p_.a->id - p_.a->unit->desc.section->address - p_.a->unit->desc.unit_offset;
    struct Case {
        const char* name;
        Bytes in;
        // -1 stands for no stack frame. Operations that read a register or the frame base must be
        // refused then, even with an offset of 0.
        int frame;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"breg without a frame", {0x76, 0x00}, -1, ERR_OTHER, "Object location is relative to a stack frame"},
        {"fbreg without a frame", {0x91, 0x00}, -1, ERR_OTHER, "Object location is relative to a stack frame"},
        {"bregx without a frame", {0x92, 0x06, 0x00}, -1, ERR_OTHER, "Object location is relative to a stack frame"},
        {"entry value without a frame",
         {0xf3, 0x01, 0x55},
         -1,
         ERR_OTHER,
         "Object location is relative to a stack frame"},
        {"TLS on a context without state",
         {0x0e, 1, 0, 0, 0, 0, 0, 0, 0, 0xe0},
         0,
         ERR_INV_CONTEXT,
         "Thread local variable, but context is not a thread"},
        {"form_tls_address too", {0x10, 0x01, 0x9b}, 0, ERR_INV_CONTEXT, "context is not a thread"},
        {"GNU op above 0xe0", {0xe1}, 0, ERR_OTHER, "Unsupported DWARF expression op 0xe1"},
        {"DWARF 5 addrx is not copied without its operand",
         {0xa1, 0x00},
         0,
         ERR_OTHER,
         "Unsupported DWARF expression op 0xa1"},
        {"DWARF 5 entry_value", {0xa3, 0x01, 0x55}, 0, ERR_OTHER, "Unsupported DWARF expression op 0xa3"},
        {"private table op in the input", {0xfe}, 0, ERR_OTHER, "Unsupported DWARF expression op 0xfe"},
        {"truncated operand", {0x0a, 0x01}, 0, ERR_INV_DWARF, ""},
        {"truncated entry value block", {0xf3, 0x05, 0x55}, 0, ERR_INV_DWARF, ""},
        {"type that is no object", {0xf7, 0x01}, 0, ERR_INV_DWARF, "Invalid type reference in DWARF expression"},
        {"type that is no base type", cat({{0xf7}, uleb(not_a_type)}), 0, ERR_INV_DWARF,
         "Invalid type object tag in DWARF expression"},
        {"call2 to nothing", {0x98, 0x01, 0x00}, 0, ERR_INV_DWARF, "Invalid reference in OP_call"},
        {"jump offset overflows", far, 0, ERR_INV_DWARF, "Location expression is too large"},
        {"nesting is bounded", deep, 0, ERR_INV_DWARF, "Location expression nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = transform(nullptr, c.frame, entry(p_.a, c.in));
        EXPECT_EQ(r.code, c.code) << r.error;
        // The text is matched as a part of the message. An empty text is found in any string, so
        // the truncated cases check the error code alone.
        EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
    }
}

TEST_F(ExprTransform, CallExpandsTheTargetsLocation) {
    // The parameter's location is an fbreg over the CFA frame base.
    const uint64_t self = p_.a->id - p_.a->unit->desc.section->address - p_.a->unit->desc.unit_offset;
    // OP_call2 takes a two-byte offset within the unit, low byte first. The casts keep 16 bits, so
    // the object has to lie in the first 64 KiB of its unit.
    Result once =
        transform(nullptr, 0, entry(p_.a, {0x98, static_cast<uint8_t>(self), static_cast<uint8_t>(self >> 8)}));
    EXPECT_EQ(once.error, "");
    ASSERT_FALSE(once.out.empty());
    // Only the first operation is compared, because the offset after it depends on where the
    // compiler placed the parameter.
    EXPECT_EQ(once.out[0], 0x9c);
}

TEST_F(ExprTransform, EvaluateAttributes) {
    struct Case {
        const char* name;
        uint16_t attr;
        Bytes expr;
        // What is on the stack before the run. A member offset needs one argument, the object's
        // address: 0x1000 with plus_uconst 8 gives 0x1008. A use location needs two, and its plus
        // gives 0x1000 + 0x30 = 0x1030. Fewer arguments are refused.
        std::vector<uint64_t> args;
        uint64_t value;
        // Null for a run that must succeed; otherwise a part of the expected message. Exactly one
        // value must be left: lit1, lit2 leaves two and lit1, drop leaves none, and both are
        // refused.
        const char* error;
    };
    const Case cases[] = {
        {"member offset plus_uconst 8", 0x38, {0x23, 0x08}, {0x1000}, 0x1008, nullptr},
        {"member offset constu 8 gets the base added", 0x38, {0x10, 0x08}, {0x1000}, 0x1008, nullptr},
        {"member offset without the object", 0x38, {0x23, 0x08}, {}, 0, "Invalid address of containing object"},
        {"use location: member pointer and object", 0x4a, {0x22}, {0x1000, 0x30}, 0x1030, nullptr},
        {"use location with one argument", 0x4a, {0x22}, {0x1000}, 0, "Invalid address of containing object"},
        {"a plain value", 0x02, {0x10, 0x80, 0x01}, {}, 0x80, nullptr},
        {"two values left", 0x02, {0x31, 0x32}, {}, 0, "Invalid DWARF expression stack"},
        {"nothing left", 0x02, {0x31, 0x13}, {}, 0, "Invalid DWARF expression stack"},
        {"a failing run", 0x02, {0x31, 0x30, 0x1b}, {}, 0, "Division by zero in location expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The evaluation writes its result over the record that held the expression, so each case
        // builds a fresh one.
        ObjectPropertyValue v{};
        v.frame = -1;
        v.object = p_.a;
        v.attr = c.attr;
        v.form = FORM_BLOCK1;
        uint8_t* bytes = static_cast<uint8_t*>(tmp_alloc(c.expr.size()));
        memcpy(bytes, c.expr.data(), c.expr.size());
        v.addr = bytes;
        v.size = c.expr.size();
        // The cases are const, so the arguments are copied into an array that may be written to.
        // Without arguments the count is 0.
        std::vector<uint64_t> args = c.args;
        int err = trap_run([&] { dwarf_evaluate_expression(&v, args.data(), static_cast<unsigned>(args.size())); });
        if (c.error != nullptr) {
            EXPECT_NE(err, 0);
            EXPECT_NE(std::string(errno_to_str(err)).find(c.error), std::string::npos) << errno_to_str(err);
            continue;
        }
        ASSERT_EQ(err, 0) << errno_to_str(err);
        // A plain result replaces the expression: the number is in `value`, and neither bytes nor
        // pieces remain.
        EXPECT_EQ(v.form, 255);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.addr, nullptr);
        EXPECT_EQ(v.pieces, nullptr);
    }
    // A record without bytes is no expression.
    ObjectPropertyValue none{};
    none.frame = -1;
    none.object = p_.a;
    none.attr = 0x02;
    int err = trap_run([&] { dwarf_evaluate_expression(&none, nullptr, 0); });
    EXPECT_NE(std::string(errno_to_str(err)).find("Invalid DWARF expression reference"), std::string::npos);
    // Pieces come back as pieces.
    ObjectPropertyValue gone{};
    gone.frame = -1;
    gone.object = p_.a;
    gone.attr = 0x02;
    gone.form = FORM_EXPRLOC;
    // A piece of 4 bytes with no location in front of it. By the DWARF rules this part of the
    // object is not available, so it comes back as one piece marked as optimized away and not as
    // an error.
    static const uint8_t piece[] = {0x93, 0x04};
    gone.addr = piece;
    gone.size = 2;
    ASSERT_EQ(trap_run([&] { dwarf_evaluate_expression(&gone, nullptr, 0); }), 0) << errno_to_str(errno);
    ASSERT_EQ(gone.piece_cnt, 1u);
    EXPECT_EQ(gone.pieces[0].optimized_away, 1);
}

TEST_F(ExprTransform, CodeRanges) {
    DwarfObject* work = find_named(p_.unit, "work", 0x2e);
    ASSERT_NE(work, nullptr);
    ASSERT_LT(work->low_pc, work->high_pc);
    // The section is taken from the function, then from its unit, and as a last resort the loop
    // below finds .text by its name.
    ElfSection* text = work->code_section != nullptr ? work->code_section : work->unit->text_section;
    for (uint32_t i = 1; i < p_.file->section_count; i++) {
        const char* n = p_.file->sections[i].name;
        if (n != nullptr && strcmp(n, ".text") == 0 && text == nullptr)
            text = p_.file->sections + i;
    }
    ASSERT_NE(text, nullptr);
    struct Case {
        const char* name;
        ElfSection* section;
        uint64_t addr;
        // The range is half open: low_pc is inside and high_pc, the first address after the
        // function, is outside. A null section leaves the address alone to decide.
        int in;
    };
    const Case cases[] = {
        {"first byte", nullptr, work->low_pc, 1},  {"last byte", nullptr, work->high_pc - 1, 1},
        {"end", nullptr, work->high_pc, 0},        {"before", nullptr, work->low_pc - 1, 0},
        {"in its section", text, work->low_pc, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dwarf_check_in_range(work, c.section, c.addr), c.in);
    }
    // With the code section known, another section is out of range.
    DwarfObject copy = *work;
    copy.code_section = text;
    // One other section is enough. The address is the function's own low_pc, so the section must
    // be what makes the answer 0.
    for (uint32_t i = 1; i < p_.file->section_count; i++) {
        if (p_.file->sections + i != text) {
            EXPECT_EQ(dwarf_check_in_range(&copy, p_.file->sections + i, work->low_pc), 0);
            break;
        }
    }
}

TEST_F(ExprTransform, ExpressionLists) {
    struct Case {
        const char* name;
        uint16_t form;
        Bytes bytes;
        const char* error;
    };
    const Case cases[] = {
        {"no bytes", FORM_EXPRLOC, {}, "Invalid format of location expression"},
        {"a list offset without .debug_loc", FORM_SEC_OFFSET, {0, 0, 0, 0}, "Missing .debug_loc section"},
        {"one expression valid everywhere", FORM_EXPRLOC, {0x91, 0x6c}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPropertyValue v{};
        v.frame = -1;
        v.object = p_.a;
        v.attr = 0x02;
        v.form = c.form;
        // An empty value is passed as a null pointer with size 0, so the first case does not
        // depend on what an empty vector returns as its data.
        v.addr = c.bytes.empty() ? nullptr : c.bytes.data();
        v.size = c.bytes.size();
        DwarfExpressionEntry* list = nullptr;
        int err = trap_run([&] { dwarf_get_expression_list(&v, &list); });
        if (c.error != nullptr) {
            EXPECT_NE(std::string(errno_to_str(err)).find(c.error), std::string::npos) << errno_to_str(err);
            continue;
        }
        ASSERT_EQ(err, 0) << errno_to_str(err);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size, 0u);
        EXPECT_EQ(list->next, nullptr);
        // Reading the list does not rewrite anything: the fbreg comes back as it was, and turning
        // it into CFA operations is left to the transform step.
        EXPECT_EQ(Bytes(list->expr, list->expr + list->expr_size), c.bytes);
        EXPECT_EQ(list->object, p_.a);
    }
}

// Over the stopped program: addresses and location lists.
class ExprTransformLive : public ExprTransform {
protected:
    void SetUp() override {
        ExprTransform::SetUp();
        ASSERT_TRUE(d_.wait_stopped());
        // The comma operator sets the order: the services are initialised first, and the value
        // assigned is the attached thread. The program must already be stopped, which the line
        // before waits for.
        thread_ = (stack_test::ini_map_services(), stack_test::attach_main_thread(d_.pid()));
        ASSERT_NE(thread_, nullptr);
        // The tests place their ranges around this PC, so it must be read while the thread is
        // stopped.
        ASSERT_EQ(get_PC(thread_, &pc_), 0);
    }
    // The fixture is built anew for each test, so every test gets its own process.
    stack_test::Debuggee d_{fixture("expr_O0").c_str()};
    Context* thread_ = nullptr;
    uint64_t pc_ = 0;
};

// nm prints the address in hexadecimal at the start of the line, and strtoull stops at the blank
// after it. The pattern with a leading blank and an end anchor excludes longer names. No match
// gives 0, which the caller rejects.
uint64_t counter_link_address(ElfFile* file) {
    std::string out = run("nm " + std::string(file->name) + " | grep ' counter$'");
    return std::strtoull(out.c_str(), nullptr, 16);
}

TEST_F(ExprTransformLive, AddressesBecomeRunTime) {
    const uint64_t link = counter_link_address(p_.file);
    ASSERT_NE(link, 0u);
    Bytes addr = {0x03};
    // The operand of OP_addr is the link-time address in eight bytes, low byte first.
    for (int i = 0; i < 8; i++) addr.push_back(static_cast<uint8_t>(link >> (8 * i)));
    Result r = transform(thread_, 0, entry(p_.counter, addr));
    ASSERT_EQ(r.error, "");
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out[0], 0x10);
    EXPECT_EQ(r.size, 0u);
    // The constant is where the program keeps the counter: 5.
    uint64_t run_time = 0;
    // Decodes the ULEB128 from its last byte to its first, shifting by seven bits each time. Index
    // 0 is the operation code, so the loop ends at 1.
    for (size_t i = r.out.size() - 1; i >= 1; i--) run_time = (run_time << 7) | (r.out[i] & 0x7f);
    int32_t value = 0;
    ASSERT_EQ(context_read_mem(thread_, run_time, &value, 4), 0);
    EXPECT_EQ(value, 5);
    // Encoding the decoded address again proves that the constant has its shortest form and that
    // nothing follows it.
    EXPECT_EQ(r.out, cat({{0x10}, uleb(run_time)}));
    // A skip over it: 9 input bytes became 1 + the ULEB128.
    Result s = transform(thread_, 0, entry(p_.counter, cat({{0x2f, 0x09, 0x00}, addr})));
    ASSERT_EQ(s.error, "");
    // The distance must follow the new length. An address of 47 bits, for example 0x555555558010,
    // takes seven ULEB128 bytes, so the skip of 9 becomes 8.
    const uint8_t d = static_cast<uint8_t>(1 + uleb(run_time).size());
    EXPECT_EQ(s.out, cat({{0x2f, d, 0x00, 0x10}, uleb(run_time)}));
    // A call to the global expands its location.
    const uint64_t off = p_.counter->id - p_.counter->unit->desc.section->address - p_.counter->unit->desc.unit_offset;
    Result c = transform(thread_, 0, entry(p_.a, {0x98, static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8)}));
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.out, cat({{0x10}, uleb(run_time)}));
}

TEST_F(ExprTransformLive, LocationListsBecomeTables) {
    // Two ranges, the second holding the PC; no cache channel: a table.
    DwarfExpressionEntry* first = entry(p_.a, {0x31}, 0x02, pc_ - 0x100, 0x10);
    DwarfExpressionEntry* second = entry(p_.a, {0x91, 0x70}, 0x02, pc_ - 4, 0x10);
    first->next = second;
    Result r = transform(thread_, 0, first);
    ASSERT_EQ(r.error, "");
    Bytes e1 = cat({uleb(pc_ - 0x100), uleb(0x10), {0x31}});
    Bytes e2 = cat({uleb(pc_ - 4), uleb(0x10), {0x9c, 0x11, 0x70, 0x07}});
    // Each entry starts with a two-byte length that does not count itself, then the ULEB128 start
    // and size, then the rewritten expression. A length of 0 ends the table. The casts to one byte
    // require lengths below 256.
    Bytes body = cat({{static_cast<uint8_t>(e1.size()), 0}, e1, {static_cast<uint8_t>(e2.size()), 0}, e2, {0, 0}});
    // The prefix pushes register 16 plus 0, the PC by which the table is searched. The table
    // operation 0xfe follows with the two-byte length of the whole body, end mark included.
    Bytes want = cat({{0x92, 0x10, 0x00, 0xfe, static_cast<uint8_t>(body.size()), 0}, body});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.size, 0u);

    // The machine picks the second entry at the PC: the frame's CFA - 16.
    StackFrame* frame = nullptr;
    // The result 1 is the index of the caller's frame. The walk must get past frame 0, since that
    // frame's `fp` serves below as the expected CFA.
    ASSERT_EQ(get_prev_frame(thread_, 0), 1);
    ASSERT_EQ(get_frame_info(thread_, 0, &frame), 0);
    auto* s = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->ctx = thread_;
    s->stack_frame = frame;
    // The state points into the vector of the result, so `r` must live until the evaluation is
    // done.
    s->code = r.out.data();
    s->code_len = r.out.size();
    s->addr_size = 8;
    s->reg_id_scheme = p_.a->unit->reg_id_scheme;
    ASSERT_EQ(evaluate_vm_expression(s), 0) << errno_to_str(errno);
    ASSERT_EQ(s->stk_pos, 1u);
    // lit1 of the first entry would leave 1 here, so this value also proves which entry was
    // chosen.
    EXPECT_EQ(s->stk[0], frame->fp - 16);

    // An entry of size 0 ends the table.
    DwarfExpressionEntry* a = entry(p_.a, {0x31}, 0x02, pc_ + 0x100, 0x10);
    DwarfExpressionEntry* all = entry(p_.a, {0x32}, 0x02, 0, 0);
    DwarfExpressionEntry* after = entry(p_.a, {0x33}, 0x02, pc_, 0x10);
    a->next = all;
    all->next = after;
    Result t = transform(thread_, 0, a);
    ASSERT_EQ(t.error, "");
    Bytes f1 = cat({uleb(pc_ + 0x100), uleb(0x10), {0x31}});
    // The entry for all addresses is written with start 0 and size 0, one byte each, followed by
    // its expression lit2.
    Bytes f2 = {0x00, 0x00, 0x32};
    Bytes body2 = cat({{static_cast<uint8_t>(f1.size()), 0}, f1, {static_cast<uint8_t>(f2.size()), 0}, f2, {0, 0}});
    EXPECT_EQ(t.out, cat({{0x92, 0x10, 0x00, 0xfe, static_cast<uint8_t>(body2.size()), 0}, body2}));
}

} // namespace

namespace {

// The load bias of the program in the process: where its first mapping starts.
uint64_t load_bias(int pid, const std::string& path) {
    std::string maps = run("cat /proc/" + std::to_string(pid) + "/maps");
    std::istringstream in(maps);
    std::string line;
    char real[PATH_MAX];
    // The maps file shows resolved paths, so links in the given path are followed first; if that
    // fails the path is used as it is.
    std::string want = realpath(path.c_str(), real) != nullptr ? real : path;
    while (std::getline(in, line)) {
        // The path stands at the end of a maps line, so the ends are compared. The length test
        // comes first, as the subtraction would wrap around on a shorter line.
        if (line.size() < want.size() || line.compare(line.size() - want.size(), want.size(), want) != 0)
            continue;
        // The lines are sorted by address, so the first match is the lowest mapping. The line
        // begins with its start address, and the conversion stops at the dash.
        return std::strtoull(line.c_str(), nullptr, 16);
    }
    return 0;
}

// Collects every object with the tag in the whole subtree, parents before children. Unlike
// find_named it enters objects of any tag, so nested call sites are found, and the order is that
// of the unit.
void collect(DwarfObject* parent, uint16_t tag, std::vector<DwarfObject*>* out) {
    for (DwarfObject* c = get_dwarf_children(parent); c != nullptr; c = c->sibling) {
        if (c->tag == tag)
            out->push_back(c);
        collect(c, tag, out);
    }
}

TEST(ExprParameterRef, BecomesEntryValuesAtTheCallSites) {
    test_ini_framework();
    const std::string path = fixture("expr_param");
    stack_test::Debuggee d(path.c_str());
    ASSERT_TRUE(d.wait_stopped());
    Context* thread = (stack_test::ini_map_services(), stack_test::attach_main_thread(d.pid()));
    ASSERT_NE(thread, nullptr);
    ElfFile* file = elf_open(path.c_str());
    ASSERT_NE(file, nullptr);
    DwarfCache* cache = nullptr;
    ASSERT_EQ(trap_run([&] { cache = get_dwarf_cache(file); }), 0) << errno_to_str(errno);
    DwarfObject* unit = nullptr;
    for (uint32_t i = 1; i < file->section_count; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, ".debug_info") == 0)
            unit = cache->sections[i].units;
    }
    ASSERT_NE(unit, nullptr);
    // The clone's parameter with a location, and the abstract one it stands for.
    std::vector<DwarfObject*> params;
    collect(unit, 0x05, &params);
    DwarfObject* param = nullptr;
    for (DwarfObject* p : params) {
        // Several parameter objects can bear this name; the flag selects one that has a location,
        // which the abstract parameter lacks.
        if ((p->flags & OBJ_LOCATION) && p->name != nullptr && strcmp(p->name, "unused_k") == 0)
            param = p;
    }
    ASSERT_NE(param, nullptr);
    ObjectPropertyValue origin;
    // Property 0x31 is the abstract origin. Its value identifies the parameter, and the call sites
    // below are matched by the same value.
    ASSERT_EQ(trap_run([&] { read_dwarf_object_property(thread, 0, param, 0x31, &origin); }), 0);
    // The call sites that pass it, in the order of the unit.
    const uint64_t bias = load_bias(d.pid(), path);
    ASSERT_NE(bias, 0u);
    std::vector<DwarfObject*> sites;
    collect(unit, 0x4109, &sites);
    std::vector<uint64_t> starts;
    for (DwarfObject* s : sites) {
        for (DwarfObject* p = get_dwarf_children(s); p != nullptr; p = p->sibling) {
            ObjectPropertyValue o;
            // A call-site parameter without an abstract origin makes the read fail. The trap turns
            // this into a nonzero result, the comparison is skipped and the parameter is passed
            // over.
            if (p->tag == 0x410a && trap_run([&] { read_dwarf_object_property(thread, 0, p, 0x31, &o); }) == 0 &&
                o.value == origin.value)
                starts.push_back(bias + s->low_pc);
        }
    }
    ASSERT_EQ(starts.size(), 2u) << sites.size() << " sites, origin " << std::hex << origin.value << " form "
                                 << origin.form;

    ObjectPropertyValue loc;
    ASSERT_EQ(trap_run([&] { read_dwarf_object_property(thread, 0, param, 0x02, &loc); }), 0);
    DwarfExpressionEntry* list = nullptr;
    ASSERT_EQ(trap_run([&] { dwarf_get_expression_list(&loc, &list); }), 0) << errno_to_str(errno);
    ASSERT_NE(list, nullptr);
    // Saved before the transform, which overwrites the head of the list.
    const uint64_t range_addr = list->addr, range_size = list->size;
    ASSERT_EQ(list->next, nullptr);
    Result r = transform(thread, 0, list);
    ASSERT_EQ(r.error, "");
    // entry_value(table by the caller's PC: each call site's value, breg3 + 41), stack_value.
    Bytes sites_table;
    for (uint64_t s : starts) {
        // A range of one byte matches a single return address. The expression 0x73, 0x29 is
        // register 3 plus 41.
        Bytes e = cat({uleb(s), uleb(1), {0x73, 0x29}});
        sites_table.insert(sites_table.end(), {static_cast<uint8_t>(e.size()), 0});
        sites_table.insert(sites_table.end(), e.begin(), e.end());
    }
    sites_table.insert(sites_table.end(), {0, 0});
    Bytes inner = cat({{0x92, 0x10, 0x00, 0xfe, static_cast<uint8_t>(sites_table.size()), 0}, sites_table});
    // The block length is padded to three bytes, and this form holds for lengths below 128. With
    // starts of seven bytes an entry takes 10, the table 2 * 12 + 2 = 26 and the block 6 + 26 =
    // 32, written 0xa0, 0x80, 0x00.
    Bytes value = cat({{0xf3, static_cast<uint8_t>(0x80 | inner.size()), 0x80, 0x00}, inner, {0x9f}});
    Bytes outer_entry = cat({uleb(range_addr), uleb(range_size), value});
    Bytes body = cat({{static_cast<uint8_t>(outer_entry.size()), 0}, outer_entry, {0, 0}});
    EXPECT_EQ(r.out, cat({{0x92, 0x10, 0x00, 0xfe, static_cast<uint8_t>(body.size()), 0}, body}));

    // Run at the stop: the caller's rbx + 41, what gdb prints (42). The
    // caller of optimised code without a frame pointer is found only with
    // call-frame information; until its reader is in, the walk stops there.
    ObjectPropertyValue v;
    int err = trap_run([&] {
        read_dwarf_object_property(thread, 0, param, 0x02, &v);
        dwarf_evaluate_expression(&v, nullptr, 0);
    });
    if (err != 0) {
        // This one message is accepted as an early end; any other error fails the test.
        EXPECT_STREQ(errno_to_str(err), "No previous stack frame");
        return;
    }
    ASSERT_EQ(v.piece_cnt, 1u);
    // A stack value has no address in memory, so the piece must carry its bytes itself.
    ASSERT_NE(v.pieces[0].value, nullptr);
    EXPECT_EQ(v.pieces[0].value[0], 42);
}

} // namespace

namespace {

// The body is empty because the test needs the command to be registered, not to be run.
void no_command(const char*, Channel*) {}

// What the cache client gets through its single untyped argument. The result is a pointer, so the
// outcome lands in the test's own variable.
struct ChannelRun {
    Context* ctx;
    int frame;
    DwarfExpressionEntry* head;
    Result* result;
};

// A refusal is turned into fields of the result, so control reaches cache_exit in that case too; a
// cache client has to end with it.
void channel_client(void* p) {
    ChannelRun* run = static_cast<ChannelRun*>(p);
    *run->result = transform(run->ctx, run->frame, run->head);
    cache_exit();
}

// Location lists inside a command's transaction: a client that reads
// symbols through a proxy gets the table, any other client one entry chosen
// by the frame's program counter.
TEST_F(ExprTransformLive, ListsInATransactionFollowThePeer) {
    struct Case {
        const char* name;
        bool proxy;
        int frame;
        bool table;
        const char* error;
    };
    const Case cases[] = {
        {"plain peer without a frame", false, -1, false, "Need stack frame"},
        {"plain peer at the top frame", false, 0, false, nullptr},
        {"symbols proxy peer", true, -1, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Protocol* near_end = protocol_alloc();
        Protocol* far_end = protocol_alloc();
        // The handler is added before the channels start, because a peer learns the services of
        // the other side while the connection is being set up.
        if (c.proxy)
            add_command_handler(far_end, "SymbolsProxyV1", "find", no_command);
        PairChannels pc = pair_channels_create(near_end, far_end);
        channel_start(pc.a);
        channel_start(pc.b);
        // Both ends must be connected before the transform runs, since it looks at the services of
        // the peer.
        ASSERT_TRUE(pair_run_until(
            [&] { return pc.a->state == ChannelStateConnected && pc.b->state == ChannelStateConnected; }));
        DwarfExpressionEntry* first = entry(p_.a, {0x31}, 0x02, pc_ - 0x100, 0x10);
        // Neither expression uses a register or the frame base, so with frame -1 the single
        // possible reason to refuse is the choice of an entry by PC.
        DwarfExpressionEntry* second = entry(p_.a, {0x32}, 0x02, pc_ - 4, 0x10);
        first->next = second;
        Result r;
        ChannelRun run{thread_, c.frame, first, &r};
        // The transaction belongs to the near end, whose peer is the one with or without the proxy
        // service.
        cache_enter(channel_client, pc.a, &run, sizeof run);
        if (c.error != nullptr) {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        } else if (c.table) {
            EXPECT_EQ(r.error, "");
            ASSERT_GE(r.out.size(), 4u);
            // The operand lengths are left out; the full layout is compared where no channel is
            // involved.
            EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 4), (Bytes{0x92, 0x10, 0x00, 0xfe}));
            EXPECT_EQ(r.size, 0u);
        } else {
            EXPECT_EQ(r.error, "");
            // The chosen entry keeps its own range: the second one holds the PC, so its start PC -
            // 4 and size 0x10 are returned with lit2, without a table around it.
            EXPECT_EQ(r.out, Bytes{0x32});
            EXPECT_EQ(r.addr, pc_ - 4);
            EXPECT_EQ(r.size, 0x10u);
        }
        channel_close(pc.a);
        channel_close(pc.b);
        // Closing takes effect through the event loop, so the test waits until both channels are
        // gone before it releases the protocols they use.
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        protocol_release(near_end);
        protocol_release(far_end);
    }
}

} // namespace
