// The fallback unwinder against the code and stack of a real stopped
// debuggee: the thread's registers are pointed at chosen instructions of the
// looper's work function (at -O0: push rbp; mov rbp, rsp; ... pop rbp; ret),
// and the caller frame is checked against the debuggee's own stack words.
#include "x86_64/cpudefs_mdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "tests/linux/debuggee.h"
#include "tests/support/test_framework.h"

namespace {

using vyr_test::Debuggee;
using vyr_test::run_until;

RegisterDefinition* reg(const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

class StackCrawl : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] {
            test_ini_framework();
            ini_contexts();
        });
        work_ = debuggee_.address("work");
        pattern_ = debuggee_.address("pattern");
        ASSERT_NE(debuggee_.address("go"), 0u);
        struct Done {
            bool done = false;
            Context* ctx = nullptr;
        } d;
        ASSERT_EQ(context_attach(
                      debuggee_.pid(),
                      [](int, Context* ctx, void* data) {
                          static_cast<Done*>(data)->done = true;
                          static_cast<Done*>(data)->ctx = ctx;
                      },
                      &d, 0),
                  0);
        ASSERT_TRUE(run_until([&] { return d.done; }));
        ASSERT_NE(d.ctx, nullptr);
        process_ = ContextRef(d.ctx);
        thread_ = context_find_from_pid(debuggee_.pid(), 1);
        ASSERT_TRUE(run_until([&] { return thread_ != nullptr && thread_->stopped; }));
    }

    uint64_t word(uint64_t addr) {
        uint64_t v = 0;
        EXPECT_EQ(context_read_mem(thread_, addr, &v, 8), 0);
        return v;
    }
    uint64_t live(const char* name) {
        uint64_t v = 0;
        EXPECT_EQ(context_read_reg(thread_, reg(name), 0, 8, &v), 0);
        return v;
    }
    // The offset of the first `ret` of work, after its "pop rbp".
    uint64_t ret_offset() {
        uint8_t code[128];
        EXPECT_EQ(context_read_mem(thread_, work_, code, sizeof(code)), 0);
        for (size_t i = 1; i < sizeof(code); i++)
            if (code[i - 1] == 0x5d && code[i] == 0xc3) return i;
        return 0;
    }

    Debuggee debuggee_{VYR_DEBUGGEE_LOOPER};
    uint64_t work_ = 0;
    uint64_t pattern_ = 0;
    ContextRef process_;
    Context* thread_ = nullptr;
};

TEST_F(StackCrawl, TopFramesFromTheCodeAtThePc) {
    uint8_t entry[4];
    ASSERT_EQ(context_read_mem(thread_, work_, entry, sizeof(entry)), 0);
    ASSERT_EQ(entry[0], 0x55) << "work must start with push rbp";
    const uint64_t ret = ret_offset();
    ASSERT_NE(ret, 0u);
    const uint64_t sp = live("rsp");
    const uint64_t bp = live("rbp");
    struct Case {
        const char* name;
        uint64_t pc_offset;
        uint64_t cfa_offset; // from SP
    };
    const Case cases[] = {
        {"at push rbp", 0, 8},
        {"after push rbp", 1, 16},
        {"on ret", ret, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set_PC(thread_, work_ + c.pc_offset), 0);
        StackFrame top = {};
        top.is_top_frame = 1;
        top.ctx = thread_;
        StackFrame down = {};
        down.frame = 1;
        down.ctx = thread_;
        ASSERT_EQ(crawl_stack_frame(&top, &down), 0);
        EXPECT_EQ(top.fp, sp + c.cfa_offset);
        ASSERT_NE(down.regs, nullptr);
        uint64_t v = 0;
        ASSERT_EQ(read_reg_value(&down, reg("rip"), &v), 0);
        EXPECT_EQ(v, word(sp + c.cfa_offset - 8));
        ASSERT_EQ(read_reg_value(&down, reg("rsp"), &v), 0);
        EXPECT_EQ(v, sp + c.cfa_offset);
        if (bp != 0) {
            ASSERT_EQ(read_reg_value(&down, reg("rbp"), &v), 0);
            EXPECT_EQ(v, bp);
        }
        // Registers the code keeps are the caller's too.
        ASSERT_EQ(read_reg_value(&down, reg("rbx"), &v), 0);
        EXPECT_EQ(v, live("rbx"));
        loc_free(down.regs);
    }
}

TEST_F(StackCrawl, OlderFramesFollowTheRbpChain) {
    struct Case {
        const char* name;
        uint64_t bp;
        bool caller;
    };
    // The pattern holds bytes i * 7 + 3, so its words serve as a fake saved
    // rbp (below the frame's, hence dropped) and a return address.
    const Case cases[] = {{"rbp 0 is the bottom", 0, false}, {"rbp into memory", pattern_ + 64, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackFrame frame = {};
        frame.frame = 1;
        frame.ctx = thread_;
        ASSERT_EQ(write_reg_value(&frame, reg("rip"), work_ + 4), 0);
        ASSERT_EQ(write_reg_value(&frame, reg("rbp"), c.bp), 0);
        StackFrame down = {};
        down.frame = 2;
        down.ctx = thread_;
        ASSERT_EQ(crawl_stack_frame(&frame, &down), 0);
        if (!c.caller) {
            EXPECT_EQ(down.regs, nullptr);
        } else {
            EXPECT_EQ(frame.fp, c.bp + 16);
            ASSERT_NE(down.regs, nullptr);
            uint64_t v = 0;
            ASSERT_EQ(read_reg_value(&down, reg("rip"), &v), 0);
            EXPECT_EQ(v, word(c.bp + 8));
            ASSERT_EQ(read_reg_value(&down, reg("rsp"), &v), 0);
            EXPECT_EQ(v, c.bp + 16);
            const uint64_t saved_bp = word(c.bp);
            if (saved_bp < c.bp) {
                EXPECT_EQ(read_reg_value(&down, reg("rbp"), &v), -1);
            } else {
                ASSERT_EQ(read_reg_value(&down, reg("rbp"), &v), 0);
                EXPECT_EQ(v, saved_bp);
            }
        }
        loc_free(frame.regs);
        loc_free(down.regs);
    }
}

} // namespace
