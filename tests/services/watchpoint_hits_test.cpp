// Watchpoints over the wire: the real agent attached to the watcher program
// plants data watchpoints set through the Breakpoints service in the debug
// registers, and a thread that makes the watched access is reported stopped
// at the watchpoint, with its ID, and counted in its status. Which accesses
// fire which slots is shown in-process; this is what a client sees of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/services/bp_debuggee.h"
#include "tests/services/bp_wire.h"

namespace {

using bp_wire::wait_suspended;
using target_test::jstr;
using target_test::Message;

const Message kOk = {""};

// The agent attached to the watcher program, whose one thread starts suspended.
class WatchpointHits : public ::testing::Test {
protected:
    void SetUp() override {
        dbg.emplace(VYR_DEBUGGEE_WATCHER);
        go = dbg->address("go");
        written = dbg->address("written");
        readonly_value = dbg->address("readonly_value");
        ASSERT_NE(go, 0u);
        ASSERT_NE(written, 0u);
        ASSERT_NE(readonly_value, 0u);
        ASSERT_NO_FATAL_FAILURE(bp_wire::attach_suspended(agent, w, *dbg, go, &process, &thread));
    }
    // A 4-byte watchpoint of the access mode (1 read, 2 write) at `address`,
    // once the debug registers hold it.
    void watch(const std::string& id, uint64_t address, int mode) {
        ASSERT_EQ(w->cmd("Breakpoints", "add",
                         {"{\"ID\":\"" + id + "\",\"Enabled\":true,\"Location\":\"" + bp_wire::location(address) +
                          "\",\"AccessMode\":" + std::to_string(mode) + ",\"Size\":4}"}),
                  kOk);
        ASSERT_NE(bp_wire::wait_status(*w, id, "\"BreakpointType\":\"Hardware\""), "");
    }
    void resume() { ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(thread), "0", "1"}), kOk); }
    // The thread's next stop must be one for the watchpoint `id` alone.
    void expect_watchpoint_stop(const std::string& id) {
        std::optional<Message> m = wait_suspended(*w, thread);
        ASSERT_TRUE(m);
        EXPECT_NE((*m)[3], "0");
        EXPECT_EQ((*m)[4], "\"Breakpoint\"");
        EXPECT_NE((*m)[5].find("\"Signal\":5"), std::string::npos) << (*m)[5];
        EXPECT_NE((*m)[5].find("\"BPs\":[\"" + id + "\"]"), std::string::npos) << (*m)[5];
    }
    // The breakpoint's one instance as getStatus gives it.
    std::string status(const std::string& id) {
        Message st = w->cmd("Breakpoints", "getStatus", {jstr(id)});
        return st.size() == 2 && st[0].empty() ? st[1] : "";
    }
    std::string instance(uint64_t address, unsigned hits) {
        return "{\"Instances\":[{\"LocationContext\":\"" + process + "\",\"HitCount\":" + std::to_string(hits) +
               ",\"Address\":" + std::to_string(address) + ",\"Size\":4,\"BreakpointType\":\"Hardware\"}]}";
    }
    uint32_t read_u32(uint64_t address) const {
        std::vector<uint8_t> b = dbg->mem(address, 4);
        uint32_t v = 0;
        if (b.size() == 4)
            std::memcpy(&v, b.data(), 4);
        return v;
    }

    // The debuggee goes after the agent: a traced program killed while the
    // agent holds it could not be reaped before the agent lets go.
    std::optional<bp_test::Debuggee> dbg;
    target_test::Agent agent;
    std::optional<target_test::Wire> w;
    std::string process, thread;
    uint64_t go = 0, written = 0, readonly_value = 0;
};

TEST_F(WatchpointHits, AWriteWatchpointStopsTheThreadAfterEveryWrite) {
    watch("w", written, 2);
    resume();
    expect_watchpoint_stop("w");
    // The stop comes after the store: the loop's first value is in memory.
    EXPECT_EQ(read_u32(written), 1u);
    EXPECT_EQ(status("w"), instance(written, 1));
    // The next write, one loop later, stops it again.
    resume();
    expect_watchpoint_stop("w");
    EXPECT_EQ(read_u32(written), 2u);
    EXPECT_EQ(status("w"), instance(written, 2));
}

TEST_F(WatchpointHits, AReadWatchpointFiresOnReadsAndNotOnWrites) {
    // Two read watchpoints take all four debug registers: one on the value
    // the loop only reads, one on the value it only writes.
    watch("r", readonly_value, 1);
    watch("nr", written, 1);
    for (uint32_t loop = 1; loop <= 3; loop++) {
        SCOPED_TRACE(loop);
        resume();
        expect_watchpoint_stop("r");
        // Each loop writes `written` before it reads: the writes went by unreported.
        EXPECT_EQ(read_u32(written), loop);
        EXPECT_EQ(status("r"), instance(readonly_value, loop));
    }
    EXPECT_EQ(status("nr"), instance(written, 0));
}

TEST_F(WatchpointHits, SetWhileTheThreadRunsAndRemovedAgain) {
    resume();
    const long long end = bp_test::now_ms() + bp_test::kWaitLimitMs;
    while (read_u32(written) < 100 && bp_test::now_ms() < end) usleep(1000);
    ASSERT_GE(read_u32(written), 100u);
    // The registers reach the running thread: its next write stops it.
    watch("w", written, 2);
    expect_watchpoint_stop("w");
    const uint32_t at = read_u32(written);
    EXPECT_EQ(status("w"), instance(written, 1));
    // Removed while the thread is stopped, it no longer fires.
    ASSERT_EQ(w->cmd("Breakpoints", "remove", {"[\"w\"]"}), kOk);
    ASSERT_TRUE(w->wait_event("Breakpoints", "contextRemoved"));
    resume();
    const long long end2 = bp_test::now_ms() + bp_test::kWaitLimitMs;
    while (read_u32(written) < at + 100 && bp_test::now_ms() < end2) usleep(1000);
    EXPECT_GE(read_u32(written), at + 100);
    w->sync();
    EXPECT_EQ(w->count("RunControl", "contextSuspended"), 0u);
}

} // namespace
