// The x86-64 stack crawl over code and stacks the test lays out in the
// scratch area of a real traced debuggee, one case per instruction pattern:
// returns, function entry and the instruction after push rbp, enter, a body
// with the rbp chain, epilogues, jumps (short, near, through a RIP-relative
// slot, to itself), register loads the code makes before the pattern, PLT
// stubs, and frames below the top.
#include "x86_64/stack_crawl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "tests/support/symbol_test_reader.h"
#include "tests/services/stack_debuggee.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

RegisterDefinition* reg_named(const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

// Offsets in the scratch area.
constexpr uint64_t kCode = 0x1000;   // the case's code
constexpr uint64_t kRetAt = 0x1040;  // a ret that jumps reach
constexpr uint64_t kRet2At = 0x1080; // a ret reached through the slot
constexpr uint64_t kSlot = 0x1200;   // slot of jmp [rip+disp32]
constexpr uint64_t kPlt = 0x1400;    // a 64-byte PLT section
constexpr uint64_t kStack = 0x8000;  // SP
constexpr uint64_t kFrame = 0x9000;  // BP
constexpr uint64_t kCallerFrame = 0xa000;

constexpr uint64_t kRa1 = 0x401111;  // [SP]
constexpr uint64_t kRa2 = 0x402222;  // [SP + 8]
constexpr uint64_t kRa3 = 0x403333;  // [SP + 16]
constexpr uint64_t kRaBp = 0x404444; // [BP + 8]

class Crawl : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = d_.address("scratch");
        ASSERT_NE(base_, 0u);
        ASSERT_TRUE(d_.wait_stopped());
        thread_ = stack_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        vyr_test::register_test_reader();
        vyr_test::test_reader_hooks().plt_start = base_ + kPlt;
        vyr_test::test_reader_hooks().plt_size = 64;
        put_word(kStack, kRa1);
        put_word(kStack + 8, kRa2);
        put_word(kStack + 16, kRa3);
        put_word(kFrame, base_ + kCallerFrame);
        put_word(kFrame + 8, kRaBp);
        put(kRetAt, {0xC3});
        put(kRet2At, {0xC3});
        put_word(kSlot, base_ + kRet2At);
        // PLT0: push [rip+x]; jmp [rip+y]. Entry 1: jmp [slot]; push 0; jmp PLT0.
        put(kPlt, {0xFF, 0x35, 0, 0, 0, 0, 0xFF, 0x25, 0, 0, 0, 0, 0x0F, 0x1F, 0x40, 0x00});
        const int32_t to_slot = int32_t(kSlot + 8) - int32_t(kPlt + 16 + 6);
        const int32_t to_plt0 = -int32_t(16 + 16);
        std::vector<uint8_t> entry = {0xFF, 0x25};
        append32(&entry, to_slot);
        entry.insert(entry.end(), {0x68, 0, 0, 0, 0, 0xE9});
        append32(&entry, to_plt0);
        put(kPlt + 16, entry);
        // The lazy slot of entry 1 leads back to its push.
        put_word(kSlot + 8, base_ + kPlt + 16 + 6);
    }
    void TearDown() override { vyr_test::test_reader_hooks() = vyr_test::TestReaderHooks{}; }

    static void append32(std::vector<uint8_t>* v, int32_t x) {
        uint8_t b[4];
        std::memcpy(b, &x, 4);
        v->insert(v->end(), b, b + 4);
    }
    void put(uint64_t off, std::vector<uint8_t> bytes) {
        ASSERT_EQ(context_write_mem(thread_, base_ + off, bytes.data(), bytes.size()), 0);
    }
    void put_word(uint64_t off, uint64_t v) { ASSERT_EQ(context_write_mem(thread_, base_ + off, &v, 8), 0); }
    void set_reg(const char* name, uint64_t v) { ASSERT_EQ(context_write_reg(thread_, reg_named(name), 0, 8, &v), 0); }

    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    uint64_t base_ = 0;
    Context* thread_ = nullptr;
};

struct Expect {
    uint64_t cfa; // offset from base_ of the frame address; 0: no caller found
    uint64_t ra;
    uint64_t sp; // offset of the caller's SP
    uint64_t bp; // offset of the caller's BP from base_, or 0 when not written
    bool rbx;    // the untouched rbx was copied into the caller
    bool rcx;    // so was rcx
};

struct Case {
    const char* name;
    std::vector<uint8_t> code; // at kCode
    uint64_t pc;               // offset of the PC
    Expect e;
};

std::vector<uint8_t> jmp_near_to_ret() {
    std::vector<uint8_t> v = {0xE9};
    const int32_t rel = int32_t(kRetAt - (kCode + 5));
    uint8_t b[4];
    std::memcpy(b, &rel, 4);
    v.insert(v.end(), b, b + 4);
    return v;
}

std::vector<uint8_t> jmp_slot_to_ret() {
    // The slot address counts from the next instruction, 6 bytes on.
    std::vector<uint8_t> v = {0xFF, 0x25};
    const int32_t disp = int32_t(kSlot - (kCode + 6));
    uint8_t b[4];
    std::memcpy(b, &disp, 4);
    v.insert(v.end(), b, b + 4);
    return v;
}

TEST_F(Crawl, TopFramePatterns) {
    const Expect ret = {kStack + 8, kRa1, kStack + 8, kFrame, true, true};
    const Expect entry = ret;
    const Expect after_push = {kStack + 16, kRa2, kStack + 16, kFrame, true, true};
    const Expect body = {kFrame + 16, kRaBp, kFrame + 16, kCallerFrame, false, false};
    const Expect epilogue = {kFrame + 16, kRaBp, kFrame + 16, kCallerFrame, true, true};
    const Case cases[] = {
        {"ret", {0xC3}, kCode, ret},
        {"ret imm16", {0xC2, 0x08, 0x00}, kCode, ret},
        {"entry push rbp; mov rbp, rsp", {0x55, 0x48, 0x89, 0xE5}, kCode, entry},
        {"entry without REX", {0x55, 0x89, 0xE5}, kCode, entry},
        {"entry with 8B EC", {0x55, 0x48, 0x8B, 0xEC}, kCode, entry},
        {"after push rbp", {0x55, 0x48, 0x89, 0xE5}, kCode + 1, after_push},
        {"after push rbp, 8B EC", {0x55, 0x8B, 0xEC}, kCode + 1, after_push},
        {"enter", {0xC8, 0x10, 0x00, 0x00}, kCode, entry},
        {"body", {0x90}, kCode, body},
        {"epilogue pop rbp; ret", {0x5D, 0xC3}, kCode, epilogue},
        {"epilogue mov esp, ebp; pop rbp; ret", {0x8B, 0xE5, 0x5D, 0xC3}, kCode, epilogue},
        {"pop rbp without ret", {0x5D, 0x90}, kCode, body},
        {"jmp rel8 to ret", {0xEB, 0x02, 0x90, 0x90, 0xC3}, kCode, ret},
        {"jmp rel32 to ret", jmp_near_to_ret(), kCode, ret},
        {"jmp [rip+disp32] to ret", jmp_slot_to_ret(), kCode, ret},
        {"jmp to itself", {0xEB, 0xFE}, kCode, body},
        {"mov ebx, eax before entry",
         {0x8B, 0xD8, 0x55, 0x48, 0x89, 0xE5},
         kCode,
         {kStack + 8, kRa1, kStack + 8, kFrame, false, true}},
        {"mov ecx, [rbp-8] before entry",
         {0x8B, 0x4D, 0xF8, 0x55, 0x48, 0x89, 0xE5},
         kCode,
         {kStack + 8, kRa1, kStack + 8, kFrame, true, false}},
        {"mov with SIB, disp8",
         {0x8B, 0x5C, 0x24, 0x08, 0x55, 0x48, 0x89, 0xE5},
         kCode,
         {kStack + 8, kRa1, kStack + 8, kFrame, false, true}},
        {"mov disp32",
         {0x8B, 0x8D, 0, 1, 0, 0, 0x55, 0x48, 0x89, 0xE5},
         kCode,
         {kStack + 8, kRa1, kStack + 8, kFrame, true, false}},
        {"mov with SIB, disp32",
         {0x8B, 0x9C, 0x24, 0, 1, 0, 0, 0x55, 0x48, 0x89, 0xE5},
         kCode,
         {kStack + 8, kRa1, kStack + 8, kFrame, false, true}},
        {"mov with SIB, no disp",
         {0x8B, 0x1C, 0x24, 0x55, 0x48, 0x89, 0xE5},
         kCode,
         {kStack + 8, kRa1, kStack + 8, kFrame, false, true}},
        {"marks cleared by ret", {0x8B, 0xD8, 0xC3}, kCode, ret},
        {"mov rip-relative stops", {0x8B, 0x05, 0, 0, 0, 0, 0xC3}, kCode, body},
        {"mov into rbp stops", {0x8B, 0xEC, 0xC3}, kCode, body},
        {"PLT0", {0x90}, kPlt, {kStack + 16, kRa2, kStack + 16, kFrame, true, true}},
        {"PLT0 after its jump", {0x90}, kPlt + 12, {kStack + 24, kRa3, kStack + 24, kFrame, true, true}},
        {"PLT entry push", {0x90}, kPlt + 16 + 6, {kStack + 8, kRa1, kStack + 8, kFrame, true, true}},
        {"PLT entry final jmp", {0x90}, kPlt + 16 + 11, {kStack + 16, kRa2, kStack + 16, kFrame, true, true}},
        {"PLT entry slot jump to its push", {0x90}, kPlt + 16, {kStack + 8, kRa1, kStack + 8, kFrame, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(kCode, std::vector<uint8_t>(32, 0xCC));
        put(kCode, c.code);
        set_reg("rip", base_ + c.pc);
        set_reg("rsp", base_ + kStack);
        set_reg("rbp", base_ + kFrame);
        set_reg("rbx", 0xB0B);
        set_reg("rcx", 0xC0C);
        StackFrame top{};
        top.is_top_frame = 1;
        top.ctx = thread_;
        StackFrame caller{};
        caller.frame = 1;
        caller.ctx = thread_;
        ASSERT_EQ(crawl_stack_frame(&top, &caller), 0) << errno_to_str(errno);
        EXPECT_EQ(top.fp, base_ + c.e.cfa);
        uint64_t v = 0;
        EXPECT_EQ(read_reg_value(&caller, reg_named("rip"), &v), 0);
        EXPECT_EQ(v, c.e.ra);
        EXPECT_EQ(read_reg_value(&caller, reg_named("rsp"), &v), 0);
        EXPECT_EQ(v, base_ + c.e.sp);
        EXPECT_EQ(read_reg_value(&caller, reg_named("rbp"), &v), 0);
        EXPECT_EQ(v, base_ + c.e.bp);
        EXPECT_EQ(read_reg_value(&caller, reg_named("rbx"), &v) == 0, c.e.rbx);
        if (c.e.rbx) {
            EXPECT_EQ(v, 0xB0Bu);
        }
        EXPECT_EQ(read_reg_value(&caller, reg_named("rcx"), &v) == 0, c.e.rcx);
        loc_free(caller.regs);
    }
}

TEST_F(Crawl, TopFrameWithoutFramePointerOrCode) {
    put(kCode, {0x90});
    set_reg("rip", base_ + kCode);
    set_reg("rsp", base_ + kStack);
    set_reg("rbp", 0);
    StackFrame top{};
    top.is_top_frame = 1;
    top.ctx = thread_;
    StackFrame caller{};
    caller.ctx = thread_;
    // A body with rbp 0 is the bottom: nothing is written.
    EXPECT_EQ(crawl_stack_frame(&top, &caller), 0);
    EXPECT_EQ(caller.regs, nullptr);
    EXPECT_EQ(top.fp, 0u);
    // Code that cannot be read fails.
    set_reg("rip", 8);
    EXPECT_EQ(crawl_stack_frame(&top, &caller), -1);
    EXPECT_EQ(caller.regs, nullptr);
}

TEST_F(Crawl, FramesBelowTheTopFollowTheFramePointer) {
    struct Below {
        const char* name;
        uint64_t bp;        // absolute
        uint64_t saved_bp;  // word at BP
        uint64_t cfa;       // 0: no caller
        uint64_t caller_bp; // 0: not written
    };
    const Below cases[] = {
        {"chain", base_ + kFrame, base_ + kCallerFrame, base_ + kFrame + 16, base_ + kCallerFrame},
        {"caller frame below ours", base_ + kFrame, base_ + kStack, base_ + kFrame + 16, 0},
        {"no frame pointer", 0, 0, 0, 0},
        {"unreadable frame pointer", 8, 0, 0, 0},
    };
    for (const Below& c : cases) {
        SCOPED_TRACE(c.name);
        put_word(kFrame, c.saved_bp);
        StackFrame frame{};
        frame.frame = 1;
        frame.ctx = thread_;
        ASSERT_EQ(write_reg_value(&frame, reg_named("rip"), 0x405555), 0);
        ASSERT_EQ(write_reg_value(&frame, reg_named("rsp"), base_ + kStack), 0);
        ASSERT_EQ(write_reg_value(&frame, reg_named("rbp"), c.bp), 0);
        StackFrame caller{};
        caller.frame = 2;
        caller.ctx = thread_;
        ASSERT_EQ(crawl_stack_frame(&frame, &caller), 0);
        EXPECT_EQ(frame.fp, c.cfa);
        uint64_t v = 0;
        if (c.cfa == 0) {
            EXPECT_EQ(caller.regs, nullptr);
        } else {
            EXPECT_EQ(read_reg_value(&caller, reg_named("rip"), &v), 0);
            EXPECT_EQ(v, kRaBp);
            EXPECT_EQ(read_reg_value(&caller, reg_named("rsp"), &v), 0);
            EXPECT_EQ(v, c.cfa);
            EXPECT_EQ(read_reg_value(&caller, reg_named("rbp"), &v) == 0, c.caller_bp != 0);
            if (c.caller_bp != 0) {
                EXPECT_EQ(v, c.caller_bp);
            }
            // Below the top only the frame registers are known.
            EXPECT_NE(read_reg_value(&caller, reg_named("rbx"), &v), 0);
        }
        loc_free(frame.regs);
        loc_free(caller.regs);
    }
    put_word(kFrame, base_ + kCallerFrame);
}

} // namespace
