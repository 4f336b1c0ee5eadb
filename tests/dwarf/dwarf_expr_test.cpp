// The location-expression machine: every operation on its stack, the run's
// bounds, pieces, stack and implicit values, location tables, implicit-pointer
// offsets, extension operations, and registers, memory and entry values over
// a real traced debuggee.
#include "services/dwarf/dwarf_expr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "tests/services/stack_debuggee.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds what one run left behind. The error text and code are filled only when rc is negative. The
// vectors are copies of the machine's arrays, but each piece is copied as a plain struct, so its
// value and reg pointers still lead to memory that Outcome does not own.
struct Outcome {
    int rc = 0;
    std::string error;
    int code = 0;
    std::vector<uint64_t> stack;
    std::vector<LocationPiece> pieces;
    size_t pos = 0;
};

// Handler that run() hands to the machine for operations it does not know itself. The ExprMachine
// fixture clears it before each test, so a handler set by one of its tests does not reach the
// next.
int (*g_client)(uint8_t) = nullptr;

// Builds a fresh machine state around the given bytes, evaluates it and copies the result out.
// With the defaults there is no context, frame or argument, so an expression that needs one of
// them has to fail with an error of its own, which the error tests rely on.
Outcome run(const Bytes& code, Context* ctx = nullptr, StackFrame* frame = nullptr, std::vector<uint64_t> args = {},
            size_t addr_size = 8, bool big_endian = false) {
    // The zeroed allocation matters: fields not set below, such as the stack position, the piece
    // count and the code position, have to start from zero.
    auto* s = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    s->ctx = ctx;
    s->stack_frame = frame;
    // One extra byte keeps the allocation non-empty for an empty expression. The copy is skipped
    // in that case because data() of an empty vector may be null.
    uint8_t* c = static_cast<uint8_t*>(tmp_alloc(code.size() + 1));
    if (!code.empty())
        memcpy(c, code.data(), code.size());
    s->code = c;
    s->code_len = code.size();
    s->addr_size = addr_size;
    s->reg_id_scheme.machine = 62;
    s->reg_id_scheme.elf64 = 1;
    // Register numbers in the code follow the DWARF numbering, not the order of the machine
    // encoding. The live tests show the mapping: 3 is rbx, 5 is rdi and 6 is rbp.
    s->reg_id_scheme.id_type = REGNUM_DWARF;
    // The byte order of the scheme also decides how a stack value is laid out as bytes: 7 becomes
    // 7, 0, 0... when little-endian and ...0, 0, 7 when big-endian.
    s->reg_id_scheme.big_endian = big_endian;
    s->client_op = g_client;
    uint64_t* a = static_cast<uint64_t*>(tmp_alloc(sizeof(uint64_t) * (args.size() + 1)));
    for (size_t i = 0; i < args.size(); i++) a[i] = args[i];
    s->args = a;
    s->args_cnt = static_cast<uint32_t>(args.size());
    Outcome o;
    errno = 0;
    o.rc = evaluate_vm_expression(s);
    if (o.rc < 0) {
        // The failure is reported through errno, so it is read here at once, before other calls
        // can overwrite it.
        o.code = get_error_code(errno);
        o.error = errno_to_str(errno);
    }
    // Copied after a failure too, so a test can check how far a failed run got;
    // ExtensionOperations does so with pos.
    o.stack.assign(s->stk, s->stk + s->stk_pos);
    o.pieces.assign(s->pieces, s->pieces + s->pieces_cnt);
    o.pos = s->code_pos;
    return o;
}

// Encodes seven bits at a time, lowest first, and sets the top bit on each byte that has a
// successor. For 0x105 the low bits give 5 and 2 remains, so the result is 0x85, 0x02. The test
// sits at the end of the loop so that 0 still gives one byte.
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

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

class ExprMachine : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        g_client = nullptr;
    }
};

// Equals -1 seen as an unsigned 64-bit value, so kAllOnes - 1 stands for -2 and kAllOnes - 3 for
// -4 in the tables below.
constexpr uint64_t kAllOnes = ~uint64_t{0};

TEST_F(ExprMachine, StackOperations) {
    // The expected stack is listed from the bottom up, so its last element is the top.
    struct Case {
        const char* name;
        Bytes code;
        std::vector<uint64_t> stack;
    };
    // Branch offsets are signed 16-bit and count from the byte after the operand. In the backward
    // loop the operand ends at offset 7 and 0xfffa is -6, so control returns to offset 1, which
    // pushes 1 and subtracts again. The dup is needed because bra consumes the value it tests.
    // Division is unsigned: -1 / 2 gives kAllOnes / 2, where a signed one would give 0. For shra,
    // 0x70 decodes as -16, and a shift by 2 gives -4.
    const Case cases[] = {
        {"lit5 lit3 minus", {0x35, 0x33, 0x1c}, {2}},
        {"lit3 lit5 minus wraps", {0x33, 0x35, 0x1c}, {kAllOnes - 1}},
        {"lit0 and lit31", {0x30, 0x4f}, {0, 31}},
        {"const1u", {0x08, 0xff}, {0xff}},
        {"const1s", {0x09, 0xff}, {kAllOnes}},
        {"const2u", {0x0a, 0x34, 0x12}, {0x1234}},
        {"const2s", {0x0b, 0x00, 0x80}, {0xffffffffffff8000}},
        {"const4u", {0x0c, 0x78, 0x56, 0x34, 0x12}, {0x12345678}},
        {"const4s", {0x0d, 0xfe, 0xff, 0xff, 0xff}, {kAllOnes - 1}},
        {"const8u", {0x0e, 1, 2, 3, 4, 5, 6, 7, 8}, {0x0807060504030201}},
        {"const8s", {0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {kAllOnes}},
        {"constu", {0x10, 0xe5, 0x8e, 0x26}, {624485}},
        {"consts", {0x11, 0x7f}, {kAllOnes}},
        {"DWARF 1 OP_CONST sign-extends", {0x04, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {kAllOnes - 1}},
        {"dup", {0x31, 0x12}, {1, 1}},
        {"drop", {0x31, 0x32, 0x13}, {1}},
        {"over", {0x31, 0x32, 0x14}, {1, 2, 1}},
        {"pick 2", {0x31, 0x32, 0x33, 0x15, 0x02}, {1, 2, 3, 1}},
        {"pick 0", {0x31, 0x32, 0x15, 0x00}, {1, 2, 2}},
        {"swap", {0x31, 0x32, 0x16}, {2, 1}},
        {"rot", {0x31, 0x32, 0x33, 0x17}, {3, 1, 2}},
        {"abs of -5", {0x11, 0x7b, 0x19}, {5}},
        {"abs of 5", {0x35, 0x19}, {5}},
        {"neg", {0x35, 0x1f}, {0 - uint64_t{5}}},
        {"not", {0x30, 0x20}, {kAllOnes}},
        {"and", {0x3c, 0x3a, 0x1a}, {8}},
        {"or", {0x3c, 0x33, 0x21}, {15}},
        {"xor", {0x3c, 0x3a, 0x27}, {6}},
        {"mul wraps", {0x0e, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x32, 0x1e}, {0}},
        {"div unsigned", {0x11, 0x7f, 0x32, 0x1b}, {kAllOnes / 2}},
        {"mod unsigned", {0x11, 0x7d, 0x35, 0x1d}, {(kAllOnes - 2) % 5}},
        {"plus", {0x32, 0x33, 0x22}, {5}},
        {"DWARF 1 OP_ADD", {0x32, 0x33, 0x07}, {5}},
        {"plus_uconst", {0x32, 0x23, 0x80, 0x01}, {130}},
        {"shl", {0x31, 0x34, 0x24}, {16}},
        {"shl by 64 gives 0", {0x31, 0x08, 64, 0x24}, {0}},
        {"shl by 200 gives 0", {0x31, 0x08, 200, 0x24}, {0}},
        {"shr", {0x08, 0x80, 0x33, 0x25}, {0x10}},
        {"shr by 64 gives 0", {0x11, 0x7f, 0x08, 64, 0x25}, {0}},
        {"shra keeps the sign", {0x11, 0x70, 0x32, 0x26}, {kAllOnes - 3}},
        {"shra above 63 gives sign bits", {0x11, 0x70, 0x08, 100, 0x26}, {kAllOnes}},
        {"shra of positive above 63", {0x3f, 0x08, 100, 0x26}, {0}},
        {"eq", {0x33, 0x33, 0x29}, {1}},
        {"ne", {0x33, 0x33, 0x2e}, {0}},
        {"ge", {0x33, 0x34, 0x2a}, {0}},
        {"gt", {0x34, 0x33, 0x2b}, {1}},
        {"le", {0x33, 0x33, 0x2c}, {1}},
        {"lt", {0x33, 0x34, 0x2d}, {1}},
        {"all ones gt 1 is unsigned", {0x11, 0x7f, 0x31, 0x2b}, {1}},
        {"-1 lt 1 is false unsigned", {0x11, 0x7f, 0x31, 0x2d}, {0}},
        {"nop", {0x96, 0x31}, {1}},
        {"skip 0 goes on", {0x2f, 0x00, 0x00, 0x31}, {1}},
        {"skip over an op", {0x2f, 0x01, 0x00, 0x31, 0x32}, {2}},
        {"skip to the end ends", {0x2f, 0x01, 0x00, 0x31}, {}},
        {"bra taken", {0x31, 0x28, 0x01, 0x00, 0x32, 0x33}, {3}},
        {"bra not taken", {0x30, 0x28, 0x01, 0x00, 0x32, 0x33}, {2, 3}},
        // A counted loop: 3, then decrement while non-zero.
        {"backward bra loop", {0x33, 0x31, 0x1c, 0x12, 0x28, 0xfa, 0xff}, {0}},
        {"push_object_address", {0x97}, {0x1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets the argument 0x1000, but only push_object_address should bring it onto
        // the stack.
        Outcome o = run(c.code, nullptr, nullptr, {0x1000});
        EXPECT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(o.stack, c.stack);
        // A plain result stays on the stack and must not be turned into a memory piece.
        EXPECT_TRUE(o.pieces.empty());
    }
}

// Each case must fail with both the right code and the right text, since different faults share
// ERR_INV_DWARF and could otherwise be mistaken for one another.
TEST_F(ExprMachine, Errors) {
    struct Case {
        const char* name;
        Bytes code;
        int code_expected;
        const char* text;
    };
    // The skip limits are exact: in "one past the end" the operand ends at 3 and adds 2, giving 5
    // for a code of 4 bytes, while a jump to 4 is a normal end. The endless bra returns to its
    // dup, so the stack does not grow and only the limit on the length of the run can stop it. The
    // looping piece cases add a piece on each pass, 65536 bytes wide in the implicit one, and must
    // hit the piece limit first. The size 0x80 0x80 0x80 0x80 0x20 decodes to 2 to the power of
    // 33.
    const Case cases[] = {
        {"empty", {}, ERR_INV_DWARF, "location expression size = 0"},
        {"division by zero", {0x31, 0x30, 0x1b}, ERR_INV_DWARF, "Division by zero in location expression"},
        {"mod by zero", {0x31, 0x30, 0x1d}, ERR_INV_DWARF, "Division by zero in location expression"},
        {"const2u truncated", {0x0a, 0x01}, ERR_INV_DWARF, "Invalid command"},
        {"constu truncated", {0x10, 0x80}, ERR_INV_DWARF, "Invalid command"},
        {"skip one past the end", {0x2f, 0x02, 0x00, 0x31}, ERR_INV_DWARF, "Invalid command"},
        {"skip before the start", {0x2f, 0xf0, 0xff}, ERR_INV_DWARF, "Invalid command"},
        {"plus on one value", {0x31, 0x22}, ERR_INV_DWARF, "Invalid location expression stack"},
        {"drop on empty", {0x13}, ERR_INV_DWARF, "Invalid location expression stack"},
        {"rot on two", {0x31, 0x32, 0x17}, ERR_INV_DWARF, "Invalid location expression stack"},
        {"pick too deep", {0x31, 0x15, 0x01}, ERR_INV_DWARF, "Invalid location expression stack"},
        {"bra on empty", {0x28, 0x00, 0x00}, ERR_INV_DWARF, "Invalid location expression stack"},
        {"deref_size above 8", {0x31, 0x94, 0x09}, ERR_INV_DWARF, "Invalid size of memory read"},
        {"xderef_size above 8", {0x31, 0x31, 0x95, 0x10}, ERR_INV_DWARF, "Invalid size of memory read"},
        {"DW_OP_addr unsupported",
         {0x03, 0, 0, 0, 0, 0, 0, 0, 0},
         ERR_UNSUPPORTED,
         "Unsupported location expression op 0x03"},
        {"fbreg unsupported", {0x91, 0x10}, ERR_UNSUPPORTED, "Unsupported location expression op 0x91"},
        {"zero byte unsupported", {0x00}, ERR_UNSUPPORTED, "Unsupported location expression op 0x00"},
        {"call_frame_cfa without frame", {0x9c}, ERR_INV_ADDRESS, "Stack frame address not available"},
        {"const_type", {0xf4}, ERR_INV_DWARF, "Unsupported type in OP_GNU_const_type"},
        {"regval_type", {0xf5}, ERR_INV_DWARF, "Unsupported type in OP_GNU_regval_type"},
        {"deref_type", {0xf6}, ERR_INV_DWARF, "Unsupported type in OP_GNU_deref_type"},
        {"convert", {0xf7}, ERR_INV_DWARF, "Unsupported type in OP_GNU_convert"},
        {"implicit_value not last",
         {0x9e, 0x01, 0x07, 0x31},
         ERR_INV_DWARF,
         "OP_implicit_value must be last instruction"},
        {"implicit_value too long", {0x9e, 0x05, 0x07}, ERR_INV_DWARF, "Invalid command"},
        {"stack_value not last", {0x31, 0x9f, 0x31}, ERR_INV_DWARF, "OP_stack_value must be last instruction"},
        {"stack_value on empty", {0x9f}, ERR_INV_DWARF, "Invalid location expression stack"},
        {"endless skip is stopped", {0x2f, 0xfd, 0xff}, ERR_INV_DWARF, "Location expression runs too long"},
        {"endless bra is stopped", {0x31, 0x12, 0x28, 0xfc, 0xff}, ERR_INV_DWARF, "Location expression runs too long"},
        {"endless loop over pieces is stopped",
         {0x31, 0x93, 0x9c, 0x30, 0x2f, 0xfa, 0xff},
         ERR_INV_DWARF,
         "Location expression has too many pieces"},
        {"endless loop over wide implicit pieces is stopped",
         {0x9e, 0x01, 0x07, 0x93, 0x80, 0x80, 0x04, 0x2f, 0xf6, 0xff},
         ERR_INV_DWARF,
         "Location expression has too many pieces"},
        {"piece wider than 32 bits of bytes",
         {0x31, 0x93, 0x80, 0x80, 0x80, 0x80, 0x20},
         ERR_INV_DWARF,
         "Invalid size of location piece"},
        {"entry value block past the end", {0xf3, 0x05, 0x50}, ERR_INV_DWARF, "Invalid command"},
        {"entry value without a frame", {0xf3, 0x01, 0x55}, ERR_OTHER, "No previous stack frame"},
        {"implicit offset with nothing", {0xff, 0x00}, ERR_INV_DWARF, "Invalid location expression stack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.code);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.code, c.code_expected);
        // Matches a part of the message only, so text that the error layer puts around it does not
        // matter.
        EXPECT_NE(o.error.find(c.text), std::string::npos) << o.error;
    }
}

// run() passes an array even when args is empty, so it is the count of zero that has to tell the
// machine there is no object address.
TEST_F(ExprMachine, PushObjectAddressNeedsAnArgument) {
    Outcome o = run({0x97});
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.code, ERR_INV_CONT_OBJ);
}

TEST_F(ExprMachine, StackGrowthIsBounded) {
    // Each 0x31 pushes one value and nothing pops, so this goes eight values over the limit. The
    // parentheses matter: braces would build a vector of two bytes.
    Bytes many(kExprMaxStack + 8, 0x31);
    Outcome o = run(many);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.error.find("Location expression stack overflow"), std::string::npos) << o.error;
    // The counterpart to the overflow: a deep stack of 200 values under the limit must still work,
    // so the bound cannot be lowered beneath that.
    Bytes fits(200, 0x31);
    Outcome ok = run(fits);
    EXPECT_EQ(ok.rc, 0) << ok.error;
    EXPECT_EQ(ok.stack.size(), 200u);
}

TEST_F(ExprMachine, PiecesAndValues) {
    // Expected pieces leave the value pointer null, because the address of the bytes is not known
    // in advance; the value field lists the bytes themselves, and an empty one means no bytes are
    // checked.
    struct Case {
        const char* name;
        Bytes code;
        bool big_endian;
        std::vector<LocationPiece> pieces; // compared field by field; value bytes below
        Bytes value;                       // implicit bytes of the first piece
        std::vector<uint64_t> stack;
    };
    auto mem = [](uint64_t addr, uint64_t size) {
        LocationPiece p{};
        p.addr = addr;
        p.size = size;
        return p;
    };
    // A piece whose content is lost still has a size, so that the pieces after it keep their place
    // in the object.
    auto gone = [](uint64_t size) {
        LocationPiece p{};
        p.optimized_away = 1;
        p.size = size;
        return p;
    };
    auto implicit = [](uint64_t size) {
        LocationPiece p{};
        p.size = size;
        return p;
    };
    // In the code 0x9d 0x03 0x05 the size comes first and the offset second. The byte size stays 0
    // because this piece is measured in bits.
    LocationPiece bits{};
    bits.addr = 0x20;
    bits.bit_size = 3;
    bits.bit_offs = 5;
    // A stack value is 8 bytes wide before a piece operation cuts it. In "stack value then piece"
    // the first piece keeps the bytes 7, 0 and uses the value up, so the second finds nothing and
    // counts as optimized away. A 10-byte piece goes the other way and is filled with zeros. The
    // offset on an address is added to it, 0x40 + 4 = 0x44, and the piece has size 0 because
    // nothing gave it one.
    const Case cases[] = {
        {"piece on empty stack is optimized away", {0x93, 0x04}, false, {gone(4)}, {}, {}},
        {"two memory pieces",
         {0x08, 0x10, 0x93, 0x04, 0x08, 0x20, 0x93, 0x02},
         false,
         {mem(0x10, 4), mem(0x20, 2)},
         {},
         {}},
        {"bit piece", {0x08, 0x20, 0x9d, 0x03, 0x05}, false, {bits}, {}, {}},
        {"stack value little-endian", {0x37, 0x9f}, false, {implicit(8)}, {7, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"stack value big-endian", {0x37, 0x9f}, true, {implicit(8)}, {0, 0, 0, 0, 0, 0, 0, 7}, {}},
        {"implicit value", {0x9e, 0x03, 0xaa, 0xbb, 0xcc}, false, {implicit(3)}, {0xaa, 0xbb, 0xcc}, {}},
        {"stack value then piece", {0x37, 0x9f, 0x93, 0x02, 0x93, 0x02}, false, {implicit(2), gone(2)}, {7, 0}, {}},
        {"stack value wider piece is zero-extended",
         {0x37, 0x9f, 0x93, 0x0a},
         false,
         {implicit(10)},
         {7, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {}},
        {"plain value stays on the stack", {0x37}, false, {}, {}, {7}},
        {"implicit pointer offset on an address", {0x08, 0x40, 0xff, 0x04}, false, {mem(0x44, 0)}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.code, nullptr, nullptr, {}, 8, c.big_endian);
        ASSERT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(o.stack, c.stack);
        // Has to stop the test on a mismatch, since the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(o.pieces.size(), c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); i++) {
            const LocationPiece& a = o.pieces[i];
            const LocationPiece& e = c.pieces[i];
            EXPECT_EQ(a.optimized_away, e.optimized_away) << i;
            EXPECT_EQ(a.addr, e.addr) << i;
            EXPECT_EQ(a.size, e.size) << i;
            EXPECT_EQ(a.bit_size, e.bit_size) << i;
            EXPECT_EQ(a.bit_offs, e.bit_offs) << i;
            // None of these expressions names a register, so a register here would mean a stale or
            // misread piece.
            EXPECT_EQ(a.reg, nullptr) << i;
        }
        if (!c.value.empty()) {
            ASSERT_NE(o.pieces[0].value, nullptr);
            EXPECT_EQ(Bytes(o.pieces[0].value, o.pieces[0].value + o.pieces[0].size), c.value);
        }
    }
}

TEST_F(ExprMachine, ImplicitPointerLevels) {
    // An address with an offset carries one level to the piece closed at the end.
    Outcome o = run({0x08, 0x40, 0xff, 0x04});
    ASSERT_EQ(o.rc, 0) << o.error;
    ASSERT_EQ(o.pieces.size(), 1u);
    EXPECT_EQ(o.pieces[0].implicit_pointer, 1);
    // Over pieces: 8 bytes of implicit value, offset 3 leaves 5 bytes, one level up.
    Outcome p = run({0x9e, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0x03});
    ASSERT_EQ(p.rc, 0) << p.error;
    ASSERT_EQ(p.pieces.size(), 1u);
    EXPECT_EQ(p.pieces[0].implicit_pointer, 1);
    // The cut is given in bits: 3 bytes skipped are 24 bits and the 5 bytes left are 40.
    EXPECT_EQ(p.pieces[0].bit_offs, 24u);
    EXPECT_EQ(p.pieces[0].bit_size, 40u);
    // Two 4-byte pieces, offset 4: only the second is left, byte-sized.
    Outcome q = run({0x08, 0x10, 0x93, 0x04, 0x08, 0x20, 0x93, 0x04, 0xff, 0x04});
    ASSERT_EQ(q.rc, 0) << q.error;
    ASSERT_EQ(q.pieces.size(), 1u);
    EXPECT_EQ(q.pieces[0].addr, 0x20u);
    EXPECT_EQ(q.pieces[0].size, 4u);
    // The offset of 4 uses up the first piece exactly, so the second is kept whole and needs no
    // bit range, unlike the case above.
    EXPECT_EQ(q.pieces[0].bit_size, 0u);
    EXPECT_EQ(q.pieces[0].implicit_pointer, 1);
    // An offset past every piece.
    Outcome r = run({0x08, 0x10, 0x93, 0x04, 0xff, 0x04});
    // One piece of 4 bytes with offset 4 leaves nothing to point at, which is an error and not an
    // empty result.
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.error.find("Invalid size of implicit value"), std::string::npos) << r.error;
}

// A location table selected by the value below it: 2-byte lengths little-endian.
Bytes table(uint64_t selector, std::vector<std::pair<std::pair<uint64_t, uint64_t>, Bytes>> entries, bool end = true) {
    // Each entry is a 2-byte length, the start, the size and the code to run, and the length
    // covers everything after itself. The entry {0x100, 0x10} with code 0x31 becomes 04 00 80 02
    // 10 31. Lengths are cut to 16 bits, so an entry or a body has to stay below 65536 bytes.
    Bytes body;
    for (auto& e : entries) {
        Bytes entry = cat({uleb(e.first.first), uleb(e.first.second), e.second});
        body.push_back(static_cast<uint8_t>(entry.size()));
        body.push_back(static_cast<uint8_t>(entry.size() >> 8));
        body.insert(body.end(), entry.begin(), entry.end());
    }
    // An entry length of zero ends the table. Leaving it out lets a test run the search off the
    // end of the body.
    if (end)
        body.insert(body.end(), {0, 0});
    // The selector is pushed with constu first, because the table operation takes it from the
    // stack. The body length in the operand includes the terminator.
    Bytes r = cat({{0x10},
                   uleb(selector),
                   {0xfe, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)},
                   body});
    return r;
}

// The table must consume its selector, run the code of the matching entry on the same stack, and
// then go on after the whole table.
TEST_F(ExprMachine, LocationTables) {
    struct Case {
        const char* name;
        Bytes code;
        std::vector<uint64_t> stack;
        const char* error;
    };
    // The second number is a size and not an end address: the entries cover 0x100 to 0x10f and
    // 0x110 to 0x11f, so 0x105 selects the first and 0x115 the second.
    const auto entries =
        std::vector<std::pair<std::pair<uint64_t, uint64_t>, Bytes>>{{{0x100, 0x10}, {0x31}}, {{0x110, 0x10}, {0x32}}};
    // For 0x115 the second entry pushes 2 and the 0x3a behind the table adds 10; the selector
    // itself is gone. "Size 0 holds everywhere" uses 0x999, far from the start 0, to show that
    // such an entry matches without a range check.
    const Case cases[] = {
        {"first entry", table(0x105, entries), {1}, nullptr},
        {"second entry only, then after the table", cat({table(0x115, entries), {0x3a}}), {2, 10}, nullptr},
        {"outside every entry", table(0x200, entries), {}, "Object is not available at this location in the code"},
        {"size 0 holds everywhere", table(0x999, {{{0, 0}, {0x33}}}), {3}, nullptr},
        {"no terminator", table(0x999, entries, false), {}, "Invalid command"},
        {"table past the code", {0x31, 0xfe, 0x40, 0x00}, {}, "Invalid command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.code);
        if (c.error == nullptr) {
            EXPECT_EQ(o.rc, 0) << o.error;
            EXPECT_EQ(o.stack, c.stack);
        } else {
            EXPECT_EQ(o.rc, -1);
            EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
        }
    }
    // A miss is a normal state of the debuggee, not broken DWARF data, so its code differs from
    // that of the malformed tables.
    EXPECT_EQ(run(table(0x200, entries)).code, ERR_OTHER);
    // Tables inside tables: a bound ends the nesting.
    Bytes nested = {0x31};
    // Each round wraps the code so far as the only entry of a new table. Its bounds are 0 and 0,
    // so it matches and evaluation goes one level down each time, until the nesting passes the
    // limit by two rounds.
    for (unsigned i = 0; i < kExprMaxNesting + 2; i++) nested = table(0, {{{0, 0}, nested}});
    Outcome deep = run(nested);
    EXPECT_EQ(deep.rc, -1);
    EXPECT_NE(deep.error.find("nested too deeply"), std::string::npos) << deep.error;
    Bytes shallow = {0x31};
    // Four levels must still work, and the innermost 1 has to come out as the only value.
    for (unsigned i = 0; i < 4; i++) shallow = table(0, {{{0, 0}, shallow}});
    Outcome ok = run(shallow);
    EXPECT_EQ(ok.rc, 0) << ok.error;
    EXPECT_EQ(ok.stack, std::vector<uint64_t>{1});
}

// Runs a whole second expression from inside the first one. The inner run has its own state and
// leaves 5 on its own stack; returning 0 lets the outer run go on.
int client_push(uint8_t op) {
    // Not reentrant: the machine parked its statics; a nested run is allowed.
    EXPECT_EQ(op, 0xe1);
    auto* s = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    static uint8_t lit[] = {0x35};
    s->code = lit;
    s->code_len = 1;
    s->addr_size = 8;
    if (evaluate_vm_expression(s) < 0)
        return -1;
    return 0;
}

// Sets errno before it returns -1, since that is where the caller of the machine looks for the
// reason.
int client_fail(uint8_t) {
    set_errno(ERR_OTHER, "client says no");
    return -1;
}

TEST_F(ExprMachine, ExtensionOperations) {
    g_client = client_push;
    Outcome o = run({0x31, 0xe1, 0x32});
    EXPECT_EQ(o.rc, 0) << o.error;
    // The 5 of the nested run must not show up here, and the 2 proves that the outer run resumed
    // at the right operation.
    EXPECT_EQ(o.stack, (std::vector<uint64_t>{1, 2}));
    g_client = client_fail;
    Outcome f = run({0x31, 0xe1, 0x32});
    EXPECT_EQ(f.rc, -1);
    EXPECT_NE(f.error.find("client says no"), std::string::npos) << f.error;
    // The position stands just after the failing operation at offset 1, so the 0x32 at offset 2
    // was not run.
    EXPECT_EQ(f.pos, 2u);
}

// Registers, memory and entry values over a stopped debuggee.
class ExprLive : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = d_.address("scratch");
        ASSERT_NE(base_, 0u);
        ASSERT_TRUE(d_.wait_stopped());
        // The comma operator fixes the order: the map services are set up before the thread is
        // attached. The thread must be stopped by then, hence the wait above.
        thread_ = (stack_test::ini_map_services(), stack_test::attach_main_thread(d_.pid()));
        ASSERT_NE(thread_, nullptr);
        // A hand-made frame stands in for one found by a stack walk, so register values are known
        // in advance. Its fp of 0x7000 is what call_frame_cfa has to return.
        saved_.frame = 1;
        saved_.ctx = thread_;
        saved_.fp = 0x7000;
        // The zeroed mask marks every register as unknown until set() gives it a value.
        saved_.regs = static_cast<FrameRegisters*>(tmp_alloc_zero(sizeof(FrameRegisters)));
    }
    // Stores the value and marks its bytes as known in the mask; without the mask a read would
    // fail as unknown. It copies r->size bytes out of v, so it fits registers of up to 8 bytes. A
    // name that is not in the table changes nothing and gives no error.
    void set(const char* name, uint64_t v) {
        for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
            if (strcmp(r->name, name) != 0)
                continue;
            memcpy(saved_.regs->data + r->offset, &v, r->size);
            memset(saved_.regs->mask + r->offset, 0xff, r->size);
        }
    }
    // Writes into the debuggee at an offset from its scratch area. A failed assertion in this
    // helper ends the helper only; the calling test is marked as failed but runs on.
    void put(uint64_t off, const Bytes& b) {
        Bytes copy = b;
        ASSERT_EQ(context_write_mem(thread_, base_ + off, copy.data(), copy.size()), 0);
    }
    // Pushes an address as an 8-byte constant in little-endian order. The usual address operation,
    // 0x03, would not do, as run() gets "unsupported" for it in the Errors test.
    Bytes addr_op(uint64_t a) {
        Bytes b = {0x0e};
        for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(a >> (8 * i)));
        return b;
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    uint64_t base_ = 0;
    Context* thread_ = nullptr;
    StackFrame saved_{};
};

TEST_F(ExprLive, RegistersAndMemory) {
    set("rbx", 0x1122334455667788);
    set("rbp", 0x5000);
    // The bytes of 0x1122334455667788 in little-endian order, so a 2-byte read gives 0x7788 and a
    // 1-byte read 0x88.
    put(0x100, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
    // As a signed 16-bit number this is -2, which shows whether the 2-byte read extends the sign.
    put(0x108, {0xfe, 0xff});
    struct Case {
        const char* name;
        Bytes code;
        std::vector<uint64_t> stack;
    };
    // Offsets are signed: 0x70 decodes as -16, giving 0x5000 - 16. The xderef cases put 5 beneath
    // the address as the address space; it must be dropped, so that just the value read is left.
    const Case cases[] = {
        {"breg3", {0x73, 0x10}, {0x1122334455667798}},
        {"breg6 negative", {0x76, 0x70}, {0x5000 - 16}},
        {"bregx", {0x92, 0x06, 0x08}, {0x5008}},
        {"DWARF 1 OP_BASEREG", {0x02, 6, 0, 0, 0, 0, 0, 0, 0}, {0x5000}},
        {"call_frame_cfa", {0x9c}, {0x7000}},
        {"deref", cat({addr_op(base_ + 0x100), {0x06}}), {0x1122334455667788}},
        {"deref_size 2", cat({addr_op(base_ + 0x100), {0x94, 0x02}}), {0x7788}},
        {"deref_size 0", cat({addr_op(base_ + 0x100), {0x94, 0x00}}), {0}},
        {"xderef drops the space", cat({{0x35}, addr_op(base_ + 0x100), {0x18}}), {0x1122334455667788}},
        {"xderef_size 1", cat({{0x35}, addr_op(base_ + 0x100), {0x95, 0x01}}), {0x88}},
        {"DWARF 1 OP_DEREF2 sign-extends", cat({addr_op(base_ + 0x108), {0x05}}), {kAllOnes - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.code, thread_, &saved_);
        EXPECT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(o.stack, c.stack);
    }
    // Address 8 is not readable in the debuggee, and a failed memory read must fail the whole run
    // instead of pushing a zero.
    Outcome bad = run(cat({addr_op(8), {0x06}}), thread_, &saved_);
    EXPECT_EQ(bad.rc, -1);
    Outcome unknown = run({0x78, 0x00}, thread_, &saved_); // r8 not saved in this frame
    EXPECT_EQ(unknown.rc, -1);
    EXPECT_NE(unknown.error.find("unknown in the selected frame"), std::string::npos) << unknown.error;
}

// A register location names a register and does not read it. That is why these cases work although
// set() was not called and the frame knows no values.
TEST_F(ExprLive, RegisterLocations) {
    struct Case {
        const char* name;
        Bytes code;
        std::vector<const char*> regs;
        std::vector<uint64_t> sizes;
        const char* error;
    };
    // Without a piece operation the location covers the whole register, 8 bytes here; with one,
    // the piece gives the size. After a register only a piece may follow, so a lit0 behind it is
    // an error. The unknown register number 0xff 0x7f decodes to 16383.
    const Case cases[] = {
        {"reg5 alone", {0x55}, {"rdi"}, {8}, nullptr},
        {"reg5 piece 4 reg6 piece 4", {0x55, 0x93, 0x04, 0x56, 0x93, 0x04}, {"rdi", "rbp"}, {4, 4}, nullptr},
        {"regx 3", {0x90, 0x03}, {"rbx"}, {8}, nullptr},
        {"DWARF 1 OP_REG", {0x01, 3, 0, 0, 0, 0, 0, 0, 0}, {"rbx"}, {8}, nullptr},
        {"reg5 lit0", {0x55, 0x30}, {}, {}, "OP_reg* must be last instruction"},
        {"regx lit0", {0x90, 0x03, 0x30}, {}, {}, "OP_regx must be last instruction"},
        {"OP_REG lit0", {0x01, 3, 0, 0, 0, 0, 0, 0, 0, 0x30}, {}, {}, "OP_reg must be last instruction"},
        {"unknown register", {0x90, 0xff, 0x7f}, {}, {}, "Invalid register ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.code, thread_, &saved_);
        if (c.error != nullptr) {
            EXPECT_EQ(o.rc, -1);
            EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
            continue;
        }
        ASSERT_EQ(o.rc, 0) << o.error;
        ASSERT_EQ(o.pieces.size(), c.regs.size());
        for (size_t i = 0; i < c.regs.size(); i++) {
            ASSERT_NE(o.pieces[i].reg, nullptr);
            EXPECT_STREQ(o.pieces[i].reg->name, c.regs[i]);
            EXPECT_EQ(o.pieces[i].size, c.sizes[i]);
        }
    }
}

TEST_F(ExprLive, EntryValues) {
    // The caller of the top frame: its registers are what the walk found.
    StackFrame* top = nullptr;
    ASSERT_EQ(get_frame_info(thread_, 0, &top), 0);
    StackFrame* caller = nullptr;
    // Frame 1 is the caller of frame 0. Its registers, as restored by the stack walk, are the
    // values that held on entry to the top function.
    ASSERT_EQ(get_frame_info(thread_, 1, &caller), 0) << errno_to_str(errno);
    RegisterDefinition* rbp = nullptr;
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (strcmp(r->name, "rbp") == 0)
            rbp = r;
    // The value differs from run to run, so the expectation is read from the caller's frame and
    // not written into the table.
    uint64_t want = 0;
    ASSERT_EQ(read_reg_value(caller, rbp, &want), 0) << errno_to_str(errno);
    struct Case {
        const char* name;
        Bytes code;
        std::vector<uint64_t> stack;
        const char* error;
    };
    // The block after 0xf3 starts with its length and must leave one value. Inside it 0x56 yields
    // the content of rbp rather than a register piece, and 0x76 0x08 adds 8 to it. Operations
    // behind the block go on with that value: pushing 1 and adding gives want + 1. Two values, or
    // none after a lone nop, are refused.
    const Case cases[] = {
        {"register of the caller", {0xf3, 0x01, 0x56}, {want}, nullptr},
        {"value of the caller", {0xf3, 0x02, 0x76, 0x08}, {want + 8}, nullptr},
        {"then more operations", {0xf3, 0x01, 0x56, 0x31, 0x22}, {want + 1}, nullptr},
        {"two values", {0xf3, 0x02, 0x31, 0x32}, {}, "Invalid OP_entry_value expression"},
        {"no value", {0xf3, 0x01, 0x96}, {}, "Invalid OP_entry_value expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The top frame is passed, not the caller: finding the caller's frame is the machine's own
        // job and part of what is tested.
        Outcome o = run(c.code, thread_, top);
        if (c.error != nullptr) {
            EXPECT_EQ(o.rc, -1);
            EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
        } else {
            EXPECT_EQ(o.rc, 0) << o.error;
            EXPECT_EQ(o.stack, c.stack);
        }
    }
}

} // namespace
