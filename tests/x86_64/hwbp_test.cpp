// Hardware breakpoints in-process: the run-control engine, the breakpoint
// engine and the Linux back end run in the test process, which traces the
// watcher debuggee and plants watchpoints and code breakpoints in its debug
// registers. Until breakpoint hits are reported by the engine, the test's own
// stop listener keeps a thread that a debug register stopped suspended.
#include "x86_64/context_hwbp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "linux/context_linux.h"
#include "services/breakpoint_planting.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/runcontrol_service.h"
#include "services/runctrl.h"
#include "tests/services/bp_attrs.h"
#include "tests/services/bp_debuggee.h"
#include "tests/support/engine.h"
#include "tests/support/test_framework.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

using bp_test::attr;
using bp_test::Debuggee;
using bp_test::hex;
using bp_test::kWaitLimitMs;
using bp_test::now_ms;
using bp_test::run_until;
using bp_test::status;
using bp_test::wait_status;

// A stop caused by a debug register, as the stop listener saw it.
struct HwStop {
    Context* thread;
    uint64_t pc;
    std::vector<TargetBreakpoint> hits; // copies: the records may go
};
std::vector<HwStop> hw_stops;

void on_stopped(Context* ctx, void*) {
    if (ctx->hit_hw_breakpoints == nullptr)
        return;
    HwStop s{ctx, 0, {}};
    get_PC(ctx, &s.pc);
    for (TargetBreakpoint** h = ctx->hit_hw_breakpoints; *h != nullptr; h++) s.hits.push_back(**h);
    hw_stops.push_back(s);
    ctx->pending_intercept = 1;
}

ContextEventListener stop_listener = {nullptr, nullptr, on_stopped, nullptr, nullptr, nullptr};

void start_engine() {
    vyr_test::start_engine_once({.run_control = true, .env_log = true},
                                [] { add_context_event_listener(&stop_listener, nullptr); });
}

using vyr_test::attach_done;
using vyr_test::AttachResult;
using vyr_test::live_threads;

bool all_intercepted(Context* process) {
    std::vector<Context*> t = live_threads(process);
    if (t.empty())
        return false;
    for (Context* c : t)
        if (!c->stopped || !is_intercepted(c))
            return false;
    return true;
}

// Attaches and waits until every thread is suspended.
ContextRef attach(Debuggee& d) {
    AttachResult r;
    EXPECT_NE(d.address("go"), 0u);
    EXPECT_EQ(context_attach(d.pid(), attach_done, &r, 0), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    if (r.ctx == nullptr)
        return ContextRef();
    ContextRef ref(r.ctx);
    EXPECT_TRUE(run_until([&] { return all_intercepted(r.ctx); }));
    return ref;
}

// A watchpoint of `size` bytes at `address` with the access mode (1 read, 2 write, 3 access).
Breakpoint* add_watch(const char* id, uint64_t address, int mode, int size) {
    return create_breakpoint(
        attr("ID", std::string("\"") + id + "\"",
             attr("Enabled", "true",
                  attr("Location", hex(address),
                       attr("AccessMode", std::to_string(mode), attr("Size", std::to_string(size)))))));
}

Breakpoint* add_hw_code(const char* id, uint64_t address) {
    return create_breakpoint(
        attr("ID", std::string("\"") + id + "\"",
             attr("Enabled", "true", attr("Location", hex(address), attr("BreakpointType", "\"Hardware\"")))));
}

std::string hw_instance(const std::string& ctx_id, uint64_t address, int size, int hits = 0) {
    return "{\"LocationContext\":\"" + ctx_id + "\",\"HitCount\":" + std::to_string(hits) +
           ",\"Address\":" + std::to_string(address) + ",\"Size\":" + std::to_string(size) +
           ",\"BreakpointType\":\"Hardware\"}";
}

uint64_t read_dr(Context* thread, const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        if (std::strcmp(r->name, name) != 0)
            continue;
        uint64_t v = 0;
        EXPECT_EQ(context_read_reg(thread, r, 0, 8, &v), 0);
        return v;
    }
    ADD_FAILURE() << "no register " << name;
    return 0;
}

class Hwbp : public ::testing::Test {
protected:
    void SetUp() override {
        start_engine();
        hw_stops.clear();
    }
    void TearDown() override {
        if (!dbg)
            return;
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* c = ctxl2ctxp(l);
            if (c->parent == nullptr && !c->exited && !c->exiting)
                terminate_debug_context(c);
        }
        run_until([] {
            for (LINK* l = context_root.next; l != &context_root; l = l->next)
                if (!ctxl2ctxp(l)->exited)
                    return false;
            return true;
        });
        dbg.reset();
    }
    Debuggee& start(const char* arg = nullptr, bool fixed = false) {
        dbg.emplace(VYR_DEBUGGEE_WATCHER, arg, fixed);
        return *dbg;
    }
    // Lets the program run into its loop.
    void go(Debuggee& d) { ASSERT_TRUE(d.poke(d.address("go"), 1)); }
    // Resumes the process and waits until a debug register stopped a thread.
    bool resume_to_hw_stop(Context* p) {
        const size_t seen = hw_stops.size();
        if (continue_debug_context(p, nullptr, RM_RESUME, 1, 0, 0) < 0)
            return false;
        // Only the thread that stopped is suspended; the others run on.
        return run_until([&] {
            if (hw_stops.size() <= seen)
                return false;
            Context* t = hw_stops.back().thread;
            return t->stopped && is_intercepted(t);
        });
    }

    std::optional<Debuggee> dbg;
};

TEST(HwbpEncoding, Dr7FieldsOfEachSlot) {
    struct Case {
        const char* name;
        unsigned slot;
        unsigned access;
        unsigned long long length;
        int second;
        unsigned long long bits; // 0: refused
        const char* error;
    };
    const Case cases[] = {
        {"write 4 in DR0", 0, 0x12, 4, 0, 0x1 | 0x100 | (1ull << 16) | (3ull << 18), nullptr},
        {"access 8 in DR3", 3, 0x13, 8, 0, (1ull << 6) | 0x100 | (3ull << 28) | (2ull << 30), nullptr},
        {"write 2 in DR2", 2, 0x12, 2, 0, (1ull << 4) | 0x100 | (1ull << 24) | (1ull << 26), nullptr},
        {"read 1, first slot, DR0", 0, 0x11, 1, 0, 0x1 | 0x100 | (1ull << 16), nullptr},
        {"read 1, second slot, DR1", 1, 0x11, 1, 1, (1ull << 2) | 0x100 | (3ull << 20), nullptr},
        {"instruction in DR1: no exact bit", 1, 0x14, 1, 0, 1ull << 2, nullptr},
        {"physical write", 0, 0x02, 4, 0, 0, "Invalid hardware breakpoint: unsupported access mode"},
        {"software request", 0, 0x34, 1, 0, 0, "Invalid hardware breakpoint: unsupported access mode"},
        {"length 3", 0, 0x12, 3, 0, 0, "Invalid hardware breakpoint: unsupported length"},
        {"length 16", 0, 0x13, 16, 0, 0, "Invalid hardware breakpoint: unsupported length"},
        {"instruction of 4 bytes", 0, 0x14, 4, 0, 0, "Invalid hardware breakpoint: unsupported length"},
    };
    test_ini_framework();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long long bits = 0;
        int rc = cpu_bp_dr7_bits(c.slot, c.access, c.length, c.second, &bits);
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(bits, c.bits);
        } else {
            int err = errno;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(get_error_code(err), ERR_UNSUPPORTED);
            EXPECT_NE(std::string(errno_to_str(err)).find(c.error), std::string::npos) << errno_to_str(err);
        }
    }
}

TEST_F(Hwbp, PlantingWritesTheStoppedThreadAndTheSlotsRunOut) {
    Debuggee& d = start();
    const uint64_t written = d.address("written");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Context* t = live_threads(p.get())[0];
    EXPECT_EQ(cpu_bp_get_capabilities(p.get()), 0x13);
    EXPECT_EQ(cpu_bp_get_capabilities(t), 0);

    // What the registers cannot cover exactly is refused, with no message,
    // so that the engine reports unsupported attributes.
    struct Refusal {
        const char* name;
        uint64_t address;
        uint64_t length;
        uint32_t access;
    };
    const Refusal refusals[] = {
        {"unaligned", written + 1, 4, 0x12},
        {"length 3", written, 3, 0x12},
        {"length 16", written, 16, 0x13},
        {"not virtual", written, 4, 0x02},
        {"instruction of 2 bytes", written, 2, 0x14},
        {"software requested", written, 1, 0x34},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        TargetBreakpoint bp{p.get(), c.address, c.length, c.access, -1};
        EXPECT_EQ(cpu_bp_plant(&bp), -1);
        EXPECT_EQ(errno, ERR_UNSUPPORTED);
    }

    // A 4-byte write watchpoint goes into DR0 of the stopped thread at once.
    TargetBreakpoint w{p.get(), written, 4, 0x12, -1};
    ASSERT_EQ(cpu_bp_plant(&w), 0);
    EXPECT_EQ(w.id, 0);
    EXPECT_EQ(read_dr(t, "dr0"), written);
    EXPECT_EQ(read_dr(t, "dr7") & 0xffffffff, 0x1u | 0x100u | (1u << 16) | (3u << 18));

    // A read watchpoint takes two slots; the fifth slot is not there.
    TargetBreakpoint r{p.get(), written + 4, 4, 0x11, -1};
    ASSERT_EQ(cpu_bp_plant(&r), 0);
    EXPECT_EQ(r.id, 2);
    TargetBreakpoint a{p.get(), written, 8, 0x13, -1};
    ASSERT_EQ(cpu_bp_plant(&a), 0);
    EXPECT_EQ(a.id, 3);
    TargetBreakpoint fifth{p.get(), written, 2, 0x12, -1};
    EXPECT_EQ(cpu_bp_plant(&fifth), -1);
    int err = errno;
    EXPECT_EQ(get_error_code(err), ERR_UNSUPPORTED);
    EXPECT_STREQ(errno_to_str(err), "All hardware breakpoints are already in use");
    // A read watchpoint that finds one slot free takes none.
    ASSERT_EQ(cpu_bp_remove(&a), 0);
    TargetBreakpoint r2{p.get(), written, 1, 0x11, -1};
    EXPECT_EQ(cpu_bp_plant(&r2), -1);
    ASSERT_EQ(cpu_bp_plant(&fifth), 0);
    EXPECT_EQ(fifth.id, 3);

    ASSERT_EQ(cpu_bp_remove(&w), 0);
    ASSERT_EQ(cpu_bp_remove(&r), 0);
    ASSERT_EQ(cpu_bp_remove(&fifth), 0);
    EXPECT_EQ(read_dr(t, "dr7") & 0xffffffff, 0u);
}

TEST_F(Hwbp, WatchpointsFireOnTheAccessTheyWatch) {
    Debuggee& d = start();
    const uint64_t written = d.address("written");
    const uint64_t readonly_value = d.address("readonly_value");
    const uint64_t sink = d.address("sink");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    go(d);
    struct Case {
        const char* name;
        uint64_t address;
        int mode;
        int size;
    };
    // x86 has no read-only watch: "read" is built from two slots.
    const Case cases[] = {
        {"4-byte write", written, 2, 4},
        {"4-byte access, written", written, 3, 4},
        {"8-byte write", sink, 2, 8},
        // The slot held an 8-byte watch: an odd address must still be taken.
        {"1-byte write at an odd address", sink + 3, 2, 1},
        {"4-byte read", readonly_value, 1, 4},
        {"4-byte access, read", readonly_value, 3, 4},
        {"1-byte write inside the int", written, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Breakpoint* bp = add_watch("w", c.address, c.mode, c.size);
        ASSERT_TRUE(wait_status(bp, hw_instance(p->id, c.address, c.size))) << status(bp);
        ASSERT_TRUE(resume_to_hw_stop(p.get()));
        const HwStop& s = hw_stops.back();
        ASSERT_EQ(s.hits.size(), 1u);
        EXPECT_EQ(s.hits[0].address, c.address);
        EXPECT_EQ(s.hits[0].length, static_cast<uint64_t>(c.size));
        EXPECT_EQ(s.thread->signal, SIGTRAP);
        delete_breakpoint(bp);
        ASSERT_TRUE(run_until([&] { return (read_dr(s.thread, "dr7") & 0xff) == 0; }));
    }
}

TEST_F(Hwbp, AReadWatchpointDoesNotFireOnWrites) {
    Debuggee& d = start();
    const uint64_t written = d.address("written");
    const uint64_t readonly_value = d.address("readonly_value");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    go(d);
    // The loop writes `written` before each read of `readonly_value`: three
    // stops take at least two writes, and only the reads are reported.
    Breakpoint* on_written = add_watch("rw", written, 1, 4);
    Breakpoint* on_read = add_watch("rr", readonly_value, 1, 4);
    ASSERT_TRUE(wait_status(on_written, hw_instance(p->id, written, 4)));
    ASSERT_TRUE(wait_status(on_read, hw_instance(p->id, readonly_value, 4)));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(resume_to_hw_stop(p.get()));
        ASSERT_EQ(hw_stops.back().hits.size(), 1u);
        EXPECT_EQ(hw_stops.back().hits[0].address, readonly_value);
    }
}

TEST_F(Hwbp, HardwareCodeBreakpointFiresAndIsSteppedOver) {
    Debuggee& d = start();
    const uint64_t tick = d.address("tick");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    go(d);
    Breakpoint* bp = add_hw_code("hc", tick);
    ASSERT_TRUE(wait_status(bp, hw_instance(p->id, tick, 1)));
    // No break instruction is written: the code stays as it was.
    EXPECT_NE(d.mem(tick, 1), std::vector<uint8_t>{0xcc});
    // Each resume steps over the instruction with its slot off, and the next
    // call stops again.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(resume_to_hw_stop(p.get()));
        const HwStop& s = hw_stops.back();
        ASSERT_EQ(s.hits.size(), 1u);
        EXPECT_EQ(s.hits[0].address, tick);
        EXPECT_EQ(s.pc, tick);
    }
}

TEST_F(Hwbp, TheFifthWatchpointGetsTheError) {
    Debuggee& d = start();
    const uint64_t slots = d.address("slots");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    std::vector<Breakpoint*> bps;
    for (int i = 0; i < 4; i++) {
        std::string id = "s" + std::to_string(i);
        bps.push_back(add_watch(id.c_str(), slots + 4 * i, 2, 4));
        ASSERT_TRUE(wait_status(bps.back(), hw_instance(p->id, slots + 4 * i, 4)));
    }
    struct Case {
        const char* name;
        uint64_t address;
        int size;
        const char* error;
    };
    const Case cases[] = {
        {"fifth", slots + 16, 4, "All hardware breakpoints are already in use"},
        {"fifth of 8 bytes", slots + 24, 8, "All hardware breakpoints are already in use"},
        // Never a different range: what the registers cannot cover is refused.
        {"unaligned", slots + 17, 4, "Unsupported set of breakpoint attributes"},
        {"three bytes", slots + 20, 3, "Unsupported set of breakpoint attributes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Breakpoint* bp = add_watch(c.name, c.address, 2, c.size);
        ASSERT_TRUE(wait_status(bp, std::string("\"Error\":\"") + c.error + "\"")) << status(bp);
        delete_breakpoint(bp);
    }
    // A slot given back is taken by the next request.
    delete_breakpoint(bps[1]);
    Breakpoint* again = add_watch("again", slots + 16, 2, 4);
    EXPECT_TRUE(wait_status(again, hw_instance(p->id, slots + 16, 4))) << status(again);
}

TEST_F(Hwbp, NewThreadsGetTheRegisters) {
    Debuggee& d = start("thread");
    const uint64_t written = d.address("written");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Context* main_thread = live_threads(p.get())[0];
    Breakpoint* bp = add_watch("t", written, 2, 4);
    ASSERT_TRUE(wait_status(bp, hw_instance(p->id, written, 4)));
    go(d);
    // Only the thread made after planting writes the watched int.
    ASSERT_TRUE(resume_to_hw_stop(p.get()));
    const HwStop& s = hw_stops.back();
    EXPECT_NE(s.thread, main_thread);
    EXPECT_EQ(s.thread->parent, p.get());
    ASSERT_EQ(s.hits.size(), 1u);
    EXPECT_EQ(s.hits[0].address, written);
}

std::string cmdline_of(int pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
    if (f == nullptr)
        return "";
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    return std::string(buf, n);
}

TEST_F(Hwbp, AWatchpointIsPlantedAgainAfterExec) {
    // Without address randomisation the new image has `written` where it was.
    Debuggee& d = start("exec", true);
    const uint64_t written = d.address("written");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Breakpoint* bp = add_watch("x", written, 2, 4);
    ASSERT_TRUE(wait_status(bp, hw_instance(p->id, written, 4)));
    go(d);
    // The old image never writes `written`: the stop is the new image's loop,
    // whose registers the kernel cleared at exec.
    ASSERT_TRUE(resume_to_hw_stop(p.get()));
    EXPECT_NE(cmdline_of(d.pid()).find(std::string("looping\0", 8)), std::string::npos);
    ASSERT_EQ(hw_stops.back().hits.size(), 1u);
    EXPECT_EQ(hw_stops.back().hits[0].address, written);
    // Planted again in the new image, and the hit there counted.
    EXPECT_NE(status(bp).find(hw_instance(p->id, written, 4, 1)), std::string::npos) << status(bp);
}

TEST_F(Hwbp, ADetachedProgramRunsOnWithoutItsWatchpoints) {
    Debuggee& d = start();
    const uint64_t written = d.address("written");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Breakpoint* bp = add_watch("d", written, 2, 4);
    ASSERT_TRUE(wait_status(bp, hw_instance(p->id, written, 4)));
    go(d);
    ASSERT_TRUE(resume_to_hw_stop(p.get()));
    ASSERT_EQ(suspend_debug_context(p.get()), 0);
    ASSERT_TRUE(run_until([&] { return all_intercepted(p.get()); }));
    ASSERT_EQ(context_resume(p.get(), RM_DETACH, 0, 0, 0), 0);
    for (Context* t : live_threads(p.get()))
        if (t->stopped)
            context_continue(t);
    ASSERT_TRUE(run_until([&] { return p->exited != 0; }));
    ASSERT_TRUE(d.wait_untraced());
    // A watchpoint left enabled would kill the program with SIGTRAP at its
    // next write; it goes on counting instead.
    auto value = [&] {
        std::vector<uint8_t> b = d.mem(written, 4);
        int v = 0;
        if (b.size() == 4)
            std::memcpy(&v, b.data(), 4);
        return v;
    };
    const int at_detach = value();
    const long long end = now_ms() + kWaitLimitMs;
    while (value() < at_detach + 1000 && now_ms() < end) usleep(1000);
    EXPECT_GE(value(), at_detach + 1000);
    EXPECT_EQ(kill(d.pid(), 0), 0);
}

} // namespace
