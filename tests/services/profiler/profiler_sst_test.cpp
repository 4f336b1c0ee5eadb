// The stack-trace sampler: its histogram (counting, shared stacks, merged
// samples, the record layout and order) on its own, and in-process on a
// traced program the life of a stack sample: taken in a transaction, or
// abandoned with its sampler when FrameCnt goes to 0 while it is pending,
// with the run-control lock given back either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/myalloc.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/profiler/profiler.h"
#include "services/profiler/profiler_sst.h"
#include "services/profiler/profiler_sst_internal.h"
#include "services/runctrl.h"
#include "tests/services/bp_debuggee.h"
#include "tests/services/target_wire.h"
#include "tests/support/engine.h"

namespace {

std::vector<uint64_t> words(const std::vector<uint8_t>& bytes) {
    std::vector<uint64_t> w(bytes.size() / 8);
    std::memcpy(w.data(), bytes.data(), w.size() * 8);
    return w;
}

TEST(SampleTable, ThreeSamplesAtOnePcMakeOneRecord) {
    SampleTable t;
    for (int i = 0; i < 3; i++) t.count(0x401230, nullptr, 0);
    EXPECT_EQ(t.data_size(), 3u);
    EXPECT_EQ(words(t.records(8)), (std::vector<uint64_t>{3, 1, 0x401230}));
}

TEST(SampleTable, EqualStacksAreMergedAndShared) {
    SampleTable t;
    const uint64_t stack[] = {0x401500, 0x401600};
    t.count(0x401230, stack, 2);
    t.count(0x401230, stack, 2);
    EXPECT_EQ(words(t.records(8)), (std::vector<uint64_t>{2, 3, 0x401230, 0x401500, 0x401600}));
    // Another PC with the same callers shares the stored stack.
    t.count(0x401238, stack, 2);
    EXPECT_EQ(t.stack_count(), 1u);
    EXPECT_EQ(t.data_size(), 10u);
    // The same PC with other callers is another record.
    const uint64_t other[] = {0x401500, 0x401700};
    t.count(0x401230, other, 2);
    EXPECT_EQ(t.stack_count(), 2u);
    EXPECT_EQ(t.data_size(), 15u);
    // A stack that is a prefix of another is a stack of its own.
    t.count(0x401230, stack, 1);
    EXPECT_EQ(t.stack_count(), 3u);
}

TEST(SampleTable, StackOfLengthOneGivesFrameCountTwo) {
    SampleTable t;
    const uint64_t stack[] = {0x7f0000001000};
    t.count(0x7f0000000010, stack, 1);
    EXPECT_EQ(words(t.records(8)), (std::vector<uint64_t>{1, 2, 0x7f0000000010, 0x7f0000001000}));
}

// Records come in bucket order (PC >> 4 modulo 511), then in creation order;
// every number least significant byte first.
TEST(SampleTable, RecordsInBucketThenCreationOrder) {
    SampleTable t;
    const uint64_t b5 = 5 << 4;
    const uint64_t b5_again = (5 + 511) << 4; // the same bucket
    const uint64_t b2 = 2 << 4;
    t.count(b5, nullptr, 0);
    t.count(b5_again, nullptr, 0);
    t.count(b2, nullptr, 0);
    t.count(b5, nullptr, 0);
    ASSERT_EQ(SampleTable::pc_bucket(b5), SampleTable::pc_bucket(b5_again));
    EXPECT_EQ(words(t.records(8)), (std::vector<uint64_t>{1, 1, b2, 2, 1, b5, 1, 1, b5_again}));
    const std::vector<uint8_t> bytes = t.records(8);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes[16], 0x20);
    t.clear();
    EXPECT_EQ(t.data_size(), 0u);
    EXPECT_TRUE(t.records(8).empty());
    EXPECT_EQ(t.stack_count(), 0u);
}

TEST(SampleTable, StackBucketSumsShiftedAddresses) {
    const uint64_t stack[] = {0x1000, 0x2010, uint64_t(0x1234) << 36 | 0x30};
    uint32_t h = 0;
    for (uint64_t a : stack) h = (h + static_cast<uint32_t>(a >> 4)) % 511;
    EXPECT_EQ(SampleTable::stack_bucket(stack, 3), h);
    EXPECT_EQ(SampleTable::stack_bucket(stack, 0), 0u);
}

// ---- in-process ----

void start_engine() {
    vyr_test::start_engine_once({.run_control = true, .stack_trace = true}, [] {
        ini_profiler_service(protocol_alloc());
        ini_profiler_sst();
    });
}

// The "StackTraces" value a read writes.
std::string read_value(void* sampler) {
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    profiler_class.read(sampler, out);
    char* data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    loc_free(data);
    return s;
}

class SamplerInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        start_engine();
        dbg.emplace(VYR_DEBUGGEE_PROFILED);
        here = dbg->address("spin_here");
        ASSERT_NE(here, 0u);
        vyr_test::AttachResult r;
        ASSERT_EQ(context_attach(dbg->pid(), vyr_test::attach_done, &r, 0), 0);
        ASSERT_TRUE(bp_test::run_until([&] { return r.done; }));
        ASSERT_EQ(r.error, 0);
        process = ContextRef(r.ctx);
        ASSERT_TRUE(bp_test::run_until([&] {
            std::vector<Context*> t = vyr_test::live_threads(r.ctx);
            return t.size() == 1 && t[0]->stopped && is_run_ctrl_idle();
        }));
        thread = vyr_test::live_threads(r.ctx)[0];
    }
    void TearDown() override {
        if (process)
            terminate_debug_context(process.get());
        bp_test::run_until([&] { return process->exited != 0; });
    }

    std::optional<bp_test::Debuggee> dbg;
    uint64_t here = 0;
    ContextRef process;
    Context* thread = nullptr;
};

TEST_F(SamplerInProcess, StackSampleIsCountedWhenItsTransactionEnds) {
    ProfilerParams p{};
    p.frame_cnt = 3;
    void* s = profiler_class.configure(nullptr, thread, &p);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(profiler_sst_is_enabled(thread));
    uint64_t pc = 0;
    ASSERT_EQ(get_PC(thread, &pc), 0);
    profiler_sst_sample(thread, pc);
    profiler_sst_sample(thread, pc);
    // The lock keeps the thread stopped until both samples are taken.
    EXPECT_FALSE(is_run_ctrl_idle());
    ASSERT_TRUE(bp_test::run_until([] { return is_run_ctrl_idle() != 0; }));
    const std::string v = read_value(s);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(v, m, std::regex("^\\{\"Format\":\"StackTraces\",\"AddrSize\":8,\"Data\":(\"[^\"]*\")\\}$")))
        << v;
    std::optional<std::vector<uint8_t>> data = target_test::unb64(m[1].str());
    ASSERT_TRUE(data);
    std::vector<uint64_t> w = words(*data);
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], w.size() - 2);
    EXPECT_GE(w[1], 2u);
    EXPECT_LE(w[1], 3u);
    EXPECT_EQ(w[2], pc);
    // The read cleared the data.
    EXPECT_EQ(read_value(s), "{\"Format\":\"StackTraces\"}");
    profiler_class.dispose(s);
    EXPECT_FALSE(profiler_sst_is_enabled(thread));
}

// FrameCnt 0 while a stack sample is pending: the sampler goes once the
// sample's event has run, the sample is not counted, and the lock is given
// back once.
TEST_F(SamplerInProcess, SamplePendingWhileFrameCntGoesToZero) {
    ProfilerParams p{};
    p.frame_cnt = 2;
    void* s = profiler_class.configure(nullptr, thread, &p);
    ASSERT_NE(s, nullptr);
    uint64_t pc = 0;
    ASSERT_EQ(get_PC(thread, &pc), 0);
    profiler_sst_sample(thread, pc);
    EXPECT_FALSE(is_run_ctrl_idle());
    p.frame_cnt = 0;
    EXPECT_EQ(profiler_class.configure(s, thread, &p), nullptr);
    EXPECT_FALSE(profiler_sst_is_enabled(thread));
    ASSERT_TRUE(bp_test::run_until([] { return is_run_ctrl_idle() != 0; }));
    // A new sampler starts empty.
    p.frame_cnt = 2;
    void* again = profiler_class.configure(nullptr, thread, &p);
    EXPECT_EQ(read_value(again), "{\"Format\":\"StackTraces\"}");
    profiler_class.dispose(again);
}

// FrameCnt 1 costs no transaction: the PC is counted at once.
TEST_F(SamplerInProcess, FrameCnt1CountsAtTheStop) {
    ProfilerParams p{};
    p.frame_cnt = 1;
    void* s = profiler_class.configure(nullptr, thread, &p);
    for (int i = 0; i < 3; i++) profiler_sst_sample(thread, here + 4);
    EXPECT_TRUE(is_run_ctrl_idle());
    const std::vector<uint8_t> expect_bytes = [&] {
        SampleTable t;
        for (int i = 0; i < 3; i++) t.count(here + 4, nullptr, 0);
        return t.records(8);
    }();
    const std::string v = read_value(s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v, m, std::regex("\"Data\":(\"[^\"]*\")"))) << v;
    EXPECT_EQ(target_test::unb64(m[1].str()), expect_bytes);
    // Reconfiguring clears what was collected.
    profiler_sst_sample(thread, here);
    p.frame_cnt = 4;
    EXPECT_EQ(profiler_class.configure(s, thread, &p), s);
    EXPECT_EQ(read_value(s), "{\"Format\":\"StackTraces\"}");
    profiler_class.dispose(s);
}

} // namespace
