// The location-command machine: every command on its stack, the run's end
// rules, pieces packed into value bytes and back, over saved frame registers
// and implicit values here, and over the memory of a real traced debuggee.
#include "services/loc_machine.h"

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

// The count is signed, so a negative literal stands for a large unsigned stack value: num(-1)
// pushes 64 one bits, and the upper half of the range, such as kMin, needs a cast.
StackTracingCommand num(int64_t n) {
    StackTracingCommand c{};
    c.cmd = SFT_CMD_NUMBER;
    c.num = n;
    return c;
}

// The second argument lands in the same num field a literal uses. Depending on the command it is
// an argument index or a byte count. Everything else stays zero, so callers that need a register,
// a callback, a piece or a byte order set those fields on the returned copy.
StackTracingCommand op(int cmd, int64_t n = 0) {
    StackTracingCommand c{};
    c.cmd = cmd;
    c.num = n;
    return c;
}

// Walks the register table up to the entry whose name is null. The result points into the table
// itself, so tests can compare register pointers directly, and an unknown name gives null.
RegisterDefinition* reg_named(const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

// A frame below the top whose saved registers the test fills.
struct SavedFrame {
    SavedFrame() {
        frame.frame = 1;
        frame.fp = 0x7000;
        // The zeroed block also holds the mask, and zero mask bytes mean the register's value is
        // not known. A register is therefore unreadable in this frame until set() is called for
        // it.
        frame.regs = static_cast<FrameRegisters*>(loc_alloc_zero(sizeof(FrameRegisters)));
    }
    ~SavedFrame() { loc_free(frame.regs); }
    // Stores the value and marks its bytes as known; both steps are needed for a read to succeed.
    // The copy takes r->size bytes out of an 8-byte variable, so use it just for registers of at
    // most eight bytes.
    void set(const char* name, uint64_t v) {
        RegisterDefinition* r = reg_named(name);
        std::memcpy(frame.regs->data + r->offset, &v, r->size);
        std::memset(frame.regs->mask + r->offset, 0xff, r->size);
    }
    StackFrame frame{};
};

// Runs a program; the error text or the values left.
struct Outcome {
    std::string error;
    std::vector<uint64_t> stack;
    // Kept so that tests can look at the pieces and arguments after the run. It stays null when
    // the run ends in an error.
    LocationExpressionState* state = nullptr;
};

// Evaluation reports errors by trapping, so it runs inside trap_run, which turns the trap into an
// error code. The leftover stack is copied from the bottom up to stk_pos, so the last vector
// element is the top of the stack.
Outcome run(std::vector<StackTracingCommand> cmds, StackFrame* frame = nullptr, uint64_t* args = nullptr,
            unsigned args_cnt = 0, Context* ctx = nullptr) {
    Outcome o;
    int err = trap_run([&] {
        o.state =
            evaluate_location_expression(ctx, frame, cmds.data(), static_cast<unsigned>(cmds.size()), args, args_cnt);
    });
    // After a trap the assignment to o.state has not happened, so the stack must not be read
    // through it.
    if (err != 0) {
        o.error = errno_to_str(err);
        return o;
    }
    o.stack.assign(o.state->stk, o.state->stk + o.state->stk_pos);
    return o;
}

const char kInvalid[] = "Invalid location expression";
// Just the top bit set: the value where signed and unsigned division or right shift give different
// results.
const uint64_t kMin = 0x8000000000000000ull;

TEST(LocMachine, CommandsOnTheStack) {
    stack_test::ini();
    SavedFrame f;
    f.set("rbx", 0x1234);
    // The three link-register inputs separate the two fields of the result. In 0x30005 the part
    // from bit 16 up is 3 and goes to bit 28, while the low part is 5 and goes to bit 6, giving
    // 0x30000140. r13 checks the upper field alone and r14 the lower one.
    f.set("r12", 0x30005);
    f.set("r13", 0x10000);
    f.set("r14", 1);
    struct Case {
        const char* name;
        std::vector<StackTracingCommand> cmds;
        std::vector<uint64_t> stack; // when no error
        const char* error;           // null: no error
    };
    // Arithmetic is unsigned and modulo 2^64: 3 - 5 leaves 2^64 - 2, and kMin divided by 2^64 - 1
    // is 0. Shift counts use their low six bits, so 65 shifts by 1 and 127 by 63. When a run ends
    // with exactly two values they are added, which is how the frame address 0x7000 followed by 16
    // becomes 0x7010; three values are left alone.
    const Case cases[] = {
        {"number", {num(7)}, {7}, nullptr},
        {"sub", {num(5), num(3), op(SFT_CMD_SUB)}, {2}, nullptr},
        {"sub wraps", {num(3), num(5), op(SFT_CMD_SUB)}, {~uint64_t{1}}, nullptr},
        {"add", {num(5), num(3), op(SFT_CMD_ADD)}, {8}, nullptr},
        {"mul wraps", {num(int64_t(kMin)), num(2), op(SFT_CMD_MUL)}, {0}, nullptr},
        {"div", {num(17), num(5), op(SFT_CMD_DIV)}, {3}, nullptr},
        {"div by zero", {num(8), num(0), op(SFT_CMD_DIV)}, {}, "Division by zero in location expression"},
        {"min by minus one is unsigned", {num(int64_t(kMin)), num(-1), op(SFT_CMD_DIV)}, {0}, nullptr},
        {"and", {num(0xf0f), num(0x0ff), op(SFT_CMD_AND)}, {0x00f}, nullptr},
        {"or", {num(0xf00), num(0x00f), op(SFT_CMD_OR)}, {0xf0f}, nullptr},
        {"xor", {num(0xff), num(0x0f), op(SFT_CMD_XOR)}, {0xf0}, nullptr},
        {"not", {num(0), op(SFT_CMD_NOT)}, {~uint64_t{0}}, nullptr},
        {"ge", {num(3), num(3), op(SFT_CMD_GE)}, {1}, nullptr},
        {"gt unsigned", {num(-1), num(1), op(SFT_CMD_GT)}, {1}, nullptr},
        {"le", {num(4), num(3), op(SFT_CMD_LE)}, {0}, nullptr},
        {"lt", {num(2), num(3), op(SFT_CMD_LT)}, {1}, nullptr},
        {"shl masked", {num(1), num(65), op(SFT_CMD_SHL)}, {2}, nullptr},
        {"shl 63", {num(1), num(63), op(SFT_CMD_SHL)}, {kMin}, nullptr},
        {"shr logical masked", {num(int64_t(kMin)), num(127), op(SFT_CMD_SHR)}, {1}, nullptr},
        {"two values are summed", {num(2), num(3)}, {5}, nullptr},
        {"three values stay", {num(1), num(2), num(3)}, {1, 2, 3}, nullptr},
        {"register",
         {[] {
             StackTracingCommand c = op(SFT_CMD_REGISTER);
             c.reg = reg_named("rbx");
             return c;
         }()},
         {0x1234},
         nullptr},
        {"link register",
         {[] {
             StackTracingCommand c = op(SFT_CMD_RD_REG_LINK);
             c.reg = reg_named("r12");
             return c;
         }()},
         {(uint64_t{3} << 28) | (5u << 6)},
         nullptr},
        {"link register bits 16 to 19",
         {[] {
             StackTracingCommand c = op(SFT_CMD_RD_REG_LINK);
             c.reg = reg_named("r13");
             return c;
         }()},
         {uint64_t{1} << 28},
         nullptr},
        {"link register low bits",
         {[] {
             StackTracingCommand c = op(SFT_CMD_RD_REG_LINK);
             c.reg = reg_named("r14");
             return c;
         }()},
         {64},
         nullptr},
        {"unknown register",
         {[] {
             // Nothing sets rcx in this frame, so its mask bytes are still zero and the read must
             // fail rather than return the zero data.
             StackTracingCommand c = op(SFT_CMD_REGISTER);
             c.reg = reg_named("rcx");
             return c;
         }()},
         {},
         "Value of register rcx is unknown in the selected frame"},
        {"register too large",
         {[] {
             // An xmm register is 16 bytes wide and cannot fit one 8-byte stack slot. The size is
             // refused although this register was not set either.
             StackTracingCommand c = op(SFT_CMD_REGISTER);
             c.reg = reg_named("xmm0");
             return c;
         }()},
         {},
         "Invalid data size"},
        {"frame address", {op(SFT_CMD_FP), num(16)}, {0x7010}, nullptr},
        {"not on empty stack", {op(SFT_CMD_NOT)}, {}, kInvalid},
        {"add needs two", {num(1), op(SFT_CMD_ADD)}, {}, kInvalid},
        {"write memory needs two", {num(1), op(SFT_CMD_WR_MEM, 8)}, {}, kInvalid},
        {"command 0", {op(0)}, {}, kInvalid},
        {"command 26", {num(1), op(26)}, {}, kInvalid},
        {"command 29", {op(29)}, {}, kInvalid},
        {"stop ends the run", {num(1), op(SFT_CMD_FCALL), op(SFT_CMD_NOT)}, {1}, nullptr},
        {"wide read not last", {num(0x1000), op(SFT_CMD_RD_MEM, 16), num(1)}, {}, "Invalid data size"},
        {"wide read over two values", {num(1), num(0x1000), op(SFT_CMD_RD_MEM, 16)}, {}, "Invalid data size"},
        {"wide write", {num(1), num(2), op(SFT_CMD_WR_MEM, 16)}, {}, "Invalid data size"},
    };
    // No context is passed, so the memory commands in the table are just ones that must be
    // refused. For a failing case the error text alone is compared, because there is no state to
    // take a stack from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.cmds, &f.frame);
        if (c.error != nullptr) {
            EXPECT_EQ(o.error, c.error);
        } else {
            EXPECT_EQ(o.error, "");
            EXPECT_EQ(o.stack, c.stack);
        }
    }
}

TEST(LocMachine, RegistersAndFrameAddressNeedAFrame) {
    stack_test::ini();
    StackTracingCommand reg = op(SFT_CMD_REGISTER);
    reg.reg = reg_named("rbx");
    EXPECT_EQ(run({reg}).error, "Invalid stack frame. Invalid context");
    EXPECT_EQ(run({op(SFT_CMD_FP)}).error, "Invalid stack frame. Invalid context");
    SavedFrame f;
    // The frame is valid here and op() leaves reg null, so the failure comes from the missing
    // register and not from the frame.
    StackTracingCommand none = op(SFT_CMD_REGISTER);
    EXPECT_EQ(run({none}, &f.frame).error, "Invalid register. Invalid context");
}

TEST(LocMachine, ArgumentsAreReadAndWritten) {
    stack_test::ini();
    uint64_t args[2] = {10, 20};
    EXPECT_EQ(run({op(SFT_CMD_ARG, 1)}, nullptr, args, 2).stack, std::vector<uint64_t>{20});
    // Indexes start at zero, so an index equal to the count is already out of range.
    EXPECT_EQ(run({op(SFT_CMD_ARG, 2)}, nullptr, args, 2).error, kInvalid);
    // Within range the caller's array is written.
    EXPECT_EQ(run({num(5), op(SFT_CMD_SET_ARG, 0), op(SFT_CMD_ARG, 0)}, nullptr, args, 2).stack,
              std::vector<uint64_t>{5});
    EXPECT_EQ(args[0], 5u);
    // Beyond it a copy serves the rest of the run; the caller's array stays.
    Outcome o = run({num(9), op(SFT_CMD_SET_ARG, 3), op(SFT_CMD_ARG, 3), op(SFT_CMD_ARG, 1), op(SFT_CMD_ARG, 2)},
                    nullptr, args, 2);
    // Storing at index 3 grows the copy to 3 + 1 = 4 entries. Index 1 keeps the caller's 20, and
    // index 2, which nobody wrote, reads as zero. Three values remain, so the final summing does
    // not apply.
    EXPECT_EQ(o.stack, (std::vector<uint64_t>{9, 20, 0}));
    EXPECT_EQ(o.state->args_cnt, 4u);
    EXPECT_NE(o.state->args, args);
    EXPECT_EQ(args[1], 20u);
    // The value to store comes from the stack, which is empty here.
    EXPECT_EQ(run({op(SFT_CMD_SET_ARG, 0)}, nullptr, args, 2).error, kInvalid);
}

// Stands in for a compiled expression working directly on the machine's stack. stk_pos is the next
// free slot, so the callback must make room itself before pushing; writing at stk_max would run
// past the array. Returning 0 means success.
int expression_pushes_code_length(LocationExpressionState* s) {
    if (s->stk_pos >= s->stk_max) {
        s->stk_max += 4;
        s->stk = static_cast<uint64_t*>(tmp_realloc(s->stk, s->stk_max * sizeof(uint64_t)));
    }
    // With three code bytes and an address size of 8 this pushes 11, which shows that both fields
    // reached the callback.
    s->stk[s->stk_pos++] = s->code_len + s->addr_size;
    return 0;
}

// The failure protocol for callbacks: set errno, then return nonzero. The machine turns that errno
// into the error of the whole run.
int expression_fails(LocationExpressionState*) {
    errno = ERR_INV_DWARF;
    return -1;
}

TEST(LocMachine, ExpressionCommandSharesTheStack) {
    stack_test::ini();
    uint8_t code[3] = {1, 2, 3};
    StackTracingCommand c = op(SFT_CMD_LOCATION);
    c.fn = expression_pushes_code_length;
    c.code = code;
    c.code_size = sizeof(code);
    c.addr_size = 8;
    // The callback pushes 11 above the 100 already there, ADD turns 11 and 1 into 12, and the end
    // rule sums 100 and 12 to 112. A callback with a separate stack would not give this result.
    Outcome o = run({num(100), c, num(1), op(SFT_CMD_ADD)});
    EXPECT_EQ(o.stack, (std::vector<uint64_t>{100 + 11 + 1}));
    // The code fields describe the expression while its callback runs and are cleared afterwards,
    // so the state does not keep pointing at the command's bytes.
    EXPECT_EQ(o.state->code, nullptr);
    EXPECT_EQ(o.state->code_len, 0u);
    c.fn = expression_fails;
    Outcome f = run({c});
    EXPECT_EQ(f.error, errno_to_str(ERR_INV_DWARF));
}

TEST(LocMachine, PiecesFromCommands) {
    stack_test::ini();
    uint8_t bytes[2] = {0xab, 0xcd};
    StackTracingCommand value = op(SFT_CMD_PIECE);
    value.value = bytes;
    // A whole number of bytes starting at bit 0 is turned into a byte size: 16 bits become size 2
    // with bit_size 0.
    value.bit_size = 16;
    StackTracingCommand bits = op(SFT_CMD_PIECE);
    bits.reg = reg_named("rax");
    // Five bits at offset 3 do not make whole bytes, so this piece keeps its bit offset and bit
    // size, and its byte size stays 0.
    bits.bit_offs = 3;
    bits.bit_size = 5;
    // With neither a value nor a register, the piece lies in memory and takes its address from the
    // stack. That is why 0x5000 is pushed just before it and why the stack ends up empty.
    StackTracingCommand memory = op(SFT_CMD_PIECE);
    memory.bit_size = 32;
    Outcome o = run({value, bits, num(0x5000), memory});
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.stack.empty());
    ASSERT_EQ(o.state->pieces_cnt, 3u);
    const LocationPiece* p = o.state->pieces;
    EXPECT_EQ(p[0].value, bytes);
    EXPECT_EQ(p[0].size, 2u);
    EXPECT_EQ(p[0].bit_size, 0u);
    EXPECT_EQ(p[1].reg, reg_named("rax"));
    EXPECT_EQ(p[1].size, 0u);
    EXPECT_EQ(p[1].bit_offs, 3u);
    EXPECT_EQ(p[1].bit_size, 5u);
    EXPECT_EQ(p[2].addr, 0x5000u);
    EXPECT_EQ(p[2].size, 4u);
    // The same piece with nothing pushed has no address to take.
    EXPECT_EQ(run({memory}).error, kInvalid);

    // A 16-byte read as the only command after an address is a memory piece.
    Outcome wide = run({num(0x6000), op(SFT_CMD_RD_MEM, 16)});
    ASSERT_EQ(wide.error, "");
    EXPECT_TRUE(wide.stack.empty());
    ASSERT_EQ(wide.state->pieces_cnt, 1u);
    EXPECT_EQ(wide.state->pieces[0].addr, 0x6000u);
    EXPECT_EQ(wide.state->pieces[0].size, 16u);

    // Pieces read back as one value.
    StackTracingCommand lo = op(SFT_CMD_PIECE);
    uint8_t one[1] = {0x34};
    lo.value = one;
    lo.bit_size = 8;
    StackTracingCommand hi = lo;
    uint8_t two[1] = {0x12};
    hi.value = two;
    // The first piece supplies the low-order byte: 0x34 + (0x12 << 8) = 0x1234.
    EXPECT_EQ(run({lo, hi, op(SFT_CMD_RD_PIECES, 2)}).stack, std::vector<uint64_t>{0x1234});
}

struct PieceRead {
    const char* name;
    std::vector<LocationPiece> pieces;
    int big_endian;
    std::vector<uint8_t> bytes; // when no error
    const char* error;
};

uint8_t k0f[1] = {0x0f};
uint8_t kabc[2] = {0xbc, 0x0a};
uint8_t k1234[2] = {0x12, 0x34};

// Leaves size at 0 so that the length is taken from bit_size. The piece points at the caller's
// bytes, which must outlive it; the arrays above are global for that reason.
LocationPiece value_bits(uint8_t* v, uint32_t bits, uint32_t offs = 0) {
    LocationPiece p{};
    p.value = v;
    p.bit_size = bits;
    p.bit_offs = offs;
    return p;
}

LocationPiece value_bytes(uint8_t* v, uint64_t size) {
    LocationPiece p{};
    p.value = v;
    p.size = size;
    return p;
}

TEST(LocPieces, ReadPacksBitsInOrder) {
    stack_test::ini();
    SavedFrame f;
    f.set("rbx", 0x1122334455667788ull);
    LocationPiece rbx{};
    rbx.reg = reg_named("rbx");
    rbx.size = 8;
    LocationPiece rbx_bits{};
    // Bits 8 to 15 of the register are its second-lowest byte, 0x77 in the value set above.
    rbx_bits.reg = reg_named("rbx");
    rbx_bits.bit_offs = 8;
    rbx_bits.bit_size = 8;
    LocationPiece gone{};
    gone.optimized_away = 1;
    LocationPiece implicit{};
    implicit.implicit_pointer = 1;
    implicit.size = 1;
    LocationPiece unknown{};
    unknown.reg = reg_named("rcx");
    unknown.size = 8;
    // Little-endian packing fills from the low bits: 0xf takes bits 0 to 3 and 0xabc bits 4 to 15,
    // making 0xabcf, stored as cf ab. Big-endian packing counts from the high bits: offset 4 in
    // 0x0f selects f, the first 12 bits of 12 34 are 123, and the result is f1 23.
    const PieceRead cases[] = {
        {"4 and 12 bits little-endian", {value_bits(k0f, 4), value_bits(kabc, 12)}, 0, {0xcf, 0xab}, nullptr},
        {"4 and 12 bits big-endian", {value_bits(k0f, 4, 4), value_bits(k1234, 12)}, 1, {0xf1, 0x23}, nullptr},
        {"bytes", {value_bytes(k1234, 2)}, 0, {0x12, 0x34}, nullptr},
        {"register", {rbx}, 0, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, nullptr},
        {"register big-endian reversed", {rbx}, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, nullptr},
        {"register bits", {rbx_bits}, 0, {0x77}, nullptr},
        {"optimized away", {gone}, 0, {}, "Cannot get symbol value: optimized away"},
        {"implicit pointer", {implicit}, 0, {}, "Cannot get symbol value: implicit pointer"},
        {"unknown register", {unknown}, 0, {}, "Value of register rcx is unknown in the selected frame"},
    };
    for (const PieceRead& c : cases) {
        SCOPED_TRACE(c.name);
        void* value = nullptr;
        size_t size = 0;
        std::vector<LocationPiece> pieces = c.pieces;
        int err = trap_run([&] {
            read_location_pieces(nullptr, &f.frame, pieces.data(), static_cast<unsigned>(pieces.size()), c.big_endian,
                                 &value, &size);
        });
        if (c.error != nullptr) {
            EXPECT_STREQ(errno_to_str(err), c.error);
            continue;
        }
        ASSERT_EQ(err, 0) << errno_to_str(err);
        const uint8_t* b = static_cast<const uint8_t*>(value);
        EXPECT_EQ(std::vector<uint8_t>(b, b + size), c.bytes);
    }
}

TEST(LocPieces, WriteStoresBitsAndRefusesConstants) {
    stack_test::ini();
    Context* ctx = create_context("P1.1");
    context_lock(ctx);
    SavedFrame f;
    // The frame needs its context for the write, unlike in the read test, where no piece reaches
    // beyond the saved registers.
    f.frame.ctx = ctx;
    f.set("rbx", 0xffffffffffffffffull);
    LocationPiece bits{};
    bits.reg = reg_named("rbx");
    bits.bit_offs = 4;
    bits.bit_size = 8;
    uint8_t data[1] = {0x00};
    int err = trap_run([&] { write_location_pieces(nullptr, &f.frame, &bits, 1, 0, data, 1); });
    ASSERT_EQ(err, 0) << errno_to_str(err);
    uint64_t v = 0;
    ASSERT_EQ(read_reg_value(&f.frame, reg_named("rbx"), &v), 0);
    // Clearing bits 4 to 11 of all ones leaves the low four bits and everything from bit 12 up, so
    // the neighbours in both partly written bytes survive.
    EXPECT_EQ(v, 0xfffffffffffff00full);
    // The register write lands in the frame's saved copy, and this flag, zero until now, records
    // it.
    EXPECT_EQ(f.frame.has_reg_data, 1);

    // Bits beyond the data stay as they were.
    LocationPiece two{};
    two.reg = reg_named("rbx");
    two.size = 2;
    uint8_t short_data[1] = {0x55};
    err = trap_run([&] { write_location_pieces(nullptr, &f.frame, &two, 1, 0, short_data, 1); });
    ASSERT_EQ(err, 0) << errno_to_str(err);
    ASSERT_EQ(read_reg_value(&f.frame, reg_named("rbx"), &v), 0);
    // Builds on the previous result, so the order of the two writes matters. The piece covers two
    // bytes but the data has one: 0x0f becomes 0x55 and the next byte keeps its 0xf0.
    EXPECT_EQ(v, 0xfffffffffffff055ull);

    struct Case {
        const char* name;
        LocationPiece piece;
        const char* error;
    };
    LocationPiece constant = value_bytes(k1234, 2);
    LocationPiece gone{};
    gone.optimized_away = 1;
    LocationPiece implicit{};
    implicit.implicit_pointer = 1;
    const Case cases[] = {
        {"constant", constant, "Cannot write to a constant value"},
        {"optimized away", gone, "Cannot set symbol value: optimized away"},
        {"implicit pointer", implicit, "Cannot set symbol value: implicit pointer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call takes a pointer to a mutable piece, while the table is const.
        LocationPiece p = c.piece;
        err = trap_run([&] { write_location_pieces(nullptr, &f.frame, &p, 1, 0, data, 1); });
        EXPECT_STREQ(errno_to_str(err), c.error);
    }
    context_unlock(ctx);
}

// Memory commands and pieces over a real process.
TEST(LocMachine, MemoryOfATracedProcess) {
    stack_test::Debuggee d(VYR_DEBUGGEE_STACKER);
    const uint64_t scratch = d.address("scratch");
    ASSERT_NE(scratch, 0u);
    ASSERT_TRUE(d.wait_stopped());
    Context* thread = stack_test::attach_main_thread(d.pid());
    ASSERT_NE(thread, nullptr);
    StackFrame top{};
    top.is_top_frame = 1;
    top.ctx = thread;

    // 23 writes in the byte order asked for, 4 reads back.
    StackTracingCommand wr = op(SFT_CMD_WR_MEM, 4);
    wr.big_endian = 1;
    // The address goes on the stack before the value, and the write removes both. Memory then
    // holds 11 22 33 44, which the default little-endian read returns as 0x44332211, the one value
    // left.
    Outcome o = run({num(int64_t(scratch)), num(0x11223344), wr, num(int64_t(scratch)), op(SFT_CMD_RD_MEM, 4)}, &top,
                    nullptr, 0, thread);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.stack, std::vector<uint64_t>{0x44332211});
    uint8_t raw[4] = {};
    // Reads the process directly, so the byte order of the write is checked without relying on the
    // machine's own read command.
    ASSERT_EQ(context_read_mem(thread, scratch, raw, 4), 0);
    EXPECT_EQ(raw[0], 0x11);
    StackTracingCommand rd_be = op(SFT_CMD_RD_MEM, 2);
    rd_be.big_endian = 1;
    EXPECT_EQ(run({num(int64_t(scratch)), rd_be}, &top, nullptr, 0, thread).stack, std::vector<uint64_t>{0x1122});
    // Address 8 lies in the unmapped first page. Just the presence of an error is checked, not its
    // text.
    EXPECT_NE(run({num(8), op(SFT_CMD_RD_MEM, 8)}, &top, nullptr, 0, thread).error, "");

    // A 16-byte memory piece reads and writes its bytes.
    uint8_t pattern[16];
    // The values run from 1 to 106 without repeating, so a swapped or missing byte shows up in the
    // comparison.
    for (int i = 0; i < 16; i++) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    // Evaluation yields a piece describing the 16 bytes. The same piece then serves as the target
    // of the write and the source of the read, at an offset clear of the bytes used above.
    Outcome wide = run({num(int64_t(scratch + 32)), op(SFT_CMD_RD_MEM, 16)}, &top, nullptr, 0, thread);
    ASSERT_EQ(wide.state->pieces_cnt, 1u);
    int err = trap_run([&] { write_location_pieces(thread, &top, wide.state->pieces, 1, 0, pattern, 16); });
    ASSERT_EQ(err, 0) << errno_to_str(err);
    void* value = nullptr;
    size_t size = 0;
    err = trap_run([&] { read_location_pieces(thread, &top, wide.state->pieces, 1, 0, &value, &size); });
    ASSERT_EQ(err, 0) << errno_to_str(err);
    ASSERT_EQ(size, 16u);
    EXPECT_EQ(std::memcmp(value, pattern, 16), 0);
    d.kill_now();
}

} // namespace
