// Planted breakpoint instructions in-process: the run-control engine, the
// breakpoint engine, the memory maps and the Linux back end run in the test
// process, which traces real debuggees and resumes them through run control.
#include "services/breakpoint_planting.h"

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
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "linux/context_linux.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/memorymap.h"
#include "services/runcontrol_service.h"
#include "services/runctrl.h"
#include "tests/services/bp_attrs.h"
#include "tests/services/bp_debuggee.h"
#include "tests/support/engine.h"
#include "tests/support/test_framework.h"

namespace {

using bp_test::attr;
using bp_test::Debuggee;
using bp_test::hex;
using bp_test::kWaitLimitMs;
using bp_test::now_ms;
using bp_test::run_until;
using bp_test::status;
using bp_test::wait_status;

void start_engine() { vyr_test::start_engine_once({.run_control = true, .memory_map = true, .env_log = true}); }

using vyr_test::attach_done;
using vyr_test::AttachResult;
using vyr_test::live_threads;

bool all_stopped(Context* process) {
    std::vector<Context*> t = live_threads(process);
    if (t.empty())
        return false;
    for (Context* c : t)
        if (!c->stopped)
            return false;
    return true;
}

// Attaches and waits until every thread has stopped; the reference keeps the record.
ContextRef attach(Debuggee& d, int mode = 0) {
    AttachResult r;
    EXPECT_NE(d.address("go"), 0u);
    EXPECT_EQ(context_attach(d.pid(), attach_done, &r, mode), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    if (r.ctx == nullptr)
        return ContextRef();
    ContextRef ref(r.ctx);
    // Resumes are taken from an intercepted (suspended) process only.
    EXPECT_TRUE(run_until([&] {
        if (!all_stopped(r.ctx))
            return false;
        for (Context* t : live_threads(r.ctx))
            if (!is_intercepted(t))
                return false;
        return true;
    }));
    return ref;
}

Breakpoint* add_at(const char* id, uint64_t address) {
    return create_breakpoint(
        attr("ID", std::string("\"") + id + "\"", attr("Enabled", "true", attr("Location", hex(address)))));
}

std::string instance(const std::string& ctx_id, uint64_t address) {
    return "{\"LocationContext\":\"" + ctx_id + "\",\"HitCount\":0,\"Address\":" + std::to_string(address) +
           ",\"Size\":1,\"BreakpointType\":\"Software\"}";
}

class Planting : public ::testing::Test {
protected:
    void SetUp() override { start_engine(); }
    // The program is ended through run control while the event loop runs:
    // a traced process stops at its exit until the back end lets it go on.
    void TearDown() override {
        if (!dbg)
            return;
        // Asked again while any process lives on: a stop that comes between
        // (a child's exit reported to its parent) may hold one back.
        run_until([] {
            bool done = true;
            for (LINK* l = context_root.next; l != &context_root; l = l->next) {
                Context* c = ctxl2ctxp(l);
                if (c->exited)
                    continue;
                done = false;
                if (c->parent == nullptr && !c->exiting)
                    terminate_debug_context(c);
            }
            return done;
        });
        dbg.reset();
    }
    Debuggee& start(const char* path, const char* arg = nullptr, bool fixed = false) {
        dbg.emplace(path, arg, fixed);
        return *dbg;
    }

    std::optional<Debuggee> dbg;
};

TEST_F(Planting, ReadsSeeTheSavedBytesAndWritesChangeWhatIsRestored) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t pattern = d.address("pattern");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Context* t = live_threads(p.get())[0];
    const uint64_t at = pattern + 3; // holds 3 * 7 + 3
    Breakpoint* bp = add_at("rw", at);
    ASSERT_TRUE(wait_status(bp, instance(p->id, at)));
    ASSERT_EQ(d.mem(at - 1, 3), (std::vector<uint8_t>{17, 0xcc, 31}));

    struct Case {
        const char* name;
        Context* ctx;
        uint64_t addr;
        size_t size;
    };
    const Case reads[] = {
        {"the byte from the process", p.get(), at, 1},
        {"the byte from the thread", t, at, 1},
        {"a range over it", p.get(), at - 2, 5},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(c.size);
        ASSERT_EQ(context_read_mem(c.ctx, c.addr, buf.data(), c.size), 0);
        for (size_t i = 0; i < c.size; i++) EXPECT_EQ(buf[i], static_cast<uint8_t>((c.addr - pattern + i) * 7 + 3));
    }

    // A write over the planted byte keeps the break instruction and becomes
    // what removal restores.
    uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(context_write_mem(p.get(), at - 1, data, sizeof(data)), 0);
    EXPECT_EQ(d.mem(at - 1, 3), (std::vector<uint8_t>{1, 0xcc, 3}));
    uint8_t back[3] = {};
    ASSERT_EQ(context_read_mem(p.get(), at - 1, back, sizeof(back)), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(is_breakpoint_address(t, at), 1);
    EXPECT_EQ(is_breakpoint_address(t, at + 1), 0);

    delete_breakpoint(bp);
    ASSERT_TRUE(run_until([&] { return d.mem(at, 1) == std::vector<uint8_t>{2}; }));
    EXPECT_EQ(is_breakpoint_address(t, at), 0);
}

// Planting and removal rewrite whole words: what else the word holds (another
// planted instruction, the program's own bytes) must come through as it was,
// and a planted byte that the program has overwritten since stays as the
// program left it.
TEST_F(Planting, PlantingAndRemovalLeaveTheRestOfTheWordAlone) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t pattern = d.address("pattern");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    auto orig = [&](uint64_t a) { return static_cast<uint8_t>((a - pattern) * 7 + 3); };
    const uint64_t word = (pattern + 64) & ~uint64_t{7};
    const uint64_t first = word + 2;
    const uint64_t second = word + 5;
    Breakpoint* a = add_at("w1", first);
    Breakpoint* b = add_at("w2", second);
    ASSERT_TRUE(wait_status(a, instance(p->id, first)));
    ASSERT_TRUE(wait_status(b, instance(p->id, second)));
    std::vector<uint8_t> expect;
    for (uint64_t x = word; x < word + 8; x++) expect.push_back(x == first || x == second ? 0xcc : orig(x));
    ASSERT_EQ(d.mem(word, 8), expect);

    // The first goes: its byte comes back, the second stays planted.
    delete_breakpoint(a);
    expect[first - word] = orig(first);
    ASSERT_TRUE(run_until([&] { return d.mem(word, 8) == expect; }));

    // The program overwrites the second's byte: removal leaves its byte.
    ASSERT_TRUE(d.poke(second, 0x5a));
    delete_breakpoint(b);
    expect[second - word] = 0x5a;
    Context* t = live_threads(p.get())[0];
    ASSERT_TRUE(run_until([&] { return is_breakpoint_address(t, second) == 0; }));
    EXPECT_EQ(d.mem(word, 8), expect);
}

// The processes of the program other than `p`.
std::vector<Context*> other_processes(Context* p) {
    std::vector<Context*> res;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (c != p && c->parent == nullptr && !c->exited)
            res.push_back(c);
    }
    return res;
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

TEST_F(Planting, AForkedChildInheritsThePlantedInstances) {
    Debuggee& d = start(VYR_DEBUGGEE_HOLDER, "fork");
    const uint64_t go = d.address("go");
    ContextRef p = attach(d, CONTEXT_ATTACH_CHILDREN);
    ASSERT_TRUE(p);
    // Planted in the high byte of `go`: the program sees it set and forks.
    Breakpoint* bp = add_at("fk", go + 7);
    ASSERT_TRUE(wait_status(bp, instance(p->id, go + 7)));
    ASSERT_EQ(continue_debug_context(p.get(), nullptr, RM_RESUME, 1, 0, 0), 0);
    std::string child_id;
    ASSERT_TRUE(run_until([&] {
        std::vector<Context*> others = other_processes(p.get());
        if (!others.empty())
            child_id = others[0]->id;
        return !child_id.empty();
    }));
    // The child's instance counts its own hits, from zero; the parent keeps its own.
    ASSERT_TRUE(wait_status(bp, instance(child_id, go + 7)));
    EXPECT_NE(status(bp).find(instance(p->id, go + 7)), std::string::npos);
    // The child's copy of memory holds the break instruction.
    Debuggee::Peer child(id2pid(child_id.c_str(), nullptr));
    EXPECT_EQ(child.mem(go + 7, 1), std::vector<uint8_t>{0xcc});
}

TEST_F(Planting, AfterExecTheBreakpointIsPlantedAgain) {
    // Without address randomisation the new image maps `go` where it was.
    Debuggee& d = start(VYR_DEBUGGEE_HOLDER, "exec", true);
    const uint64_t go = d.address("go");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Breakpoint* bp = add_at("ex", go + 7);
    ASSERT_TRUE(wait_status(bp, instance(p->id, go + 7)));
    ASSERT_EQ(continue_debug_context(p.get(), nullptr, RM_RESUME, 1, 0, 0), 0);
    // The new image has no break instruction until the cycle that the exec
    // starts plants it again.
    ASSERT_TRUE(run_until([&] {
        return cmdline_of(d.pid()).find(std::string("held\0", 5)) != std::string::npos &&
               d.mem(go + 7, 1) == std::vector<uint8_t>{0xcc};
    }));
    EXPECT_NE(status(bp).find(instance(p->id, go + 7)), std::string::npos);
}

TEST_F(Planting, ADetachThatCannotTakeTheBreakInstructionsOutFails) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 60;
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Breakpoint* bp = add_at("dt", at);
    ASSERT_TRUE(wait_status(bp, instance(p->id, at)));
    // While every thread runs, the back end cannot reach the memory.
    ASSERT_EQ(continue_debug_context(p.get(), nullptr, RM_RESUME, 1, 0, 0), 0);
    ASSERT_TRUE(run_until([&] {
        for (Context* t : live_threads(p.get()))
            if (t->stopped)
                return false;
        return true;
    }));
    EXPECT_EQ(context_resume(p.get(), RM_DETACH, 0, 0, 0), -1);
    EXPECT_EQ(p->exiting, 0);
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    EXPECT_NE(status(bp).find(instance(p->id, at)), std::string::npos);
    // Suspended again, the detach takes them out and goes ahead.
    ASSERT_EQ(suspend_debug_context(p.get()), 0);
    ASSERT_TRUE(run_until([&] { return all_stopped(p.get()); }));
    EXPECT_EQ(context_resume(p.get(), RM_DETACH, 0, 0, 0), 0);
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{static_cast<uint8_t>(60 * 7 + 3)});
    // Each thread detaches at its next continue.
    for (Context* t : live_threads(p.get()))
        if (t->stopped)
            context_continue(t);
    ASSERT_TRUE(run_until([&] { return p->exited != 0; }));
    EXPECT_TRUE(d.wait_untraced());
}

std::vector<std::string> heard;

void hear(const char* what, Breakpoint* bp) {
    BreakpointAttribute* a = get_breakpoint_attributes(bp);
    while (a != nullptr && std::strcmp(a->name, "ID") != 0) a = a->next;
    heard.push_back(std::string(what) + " " + (a != nullptr ? a->value : "?"));
}

BreakpointsEventListener hearing = {
    [](Breakpoint* bp, void*) { hear("created", bp); },
    [](Breakpoint* bp, void*) { hear("changed", bp); },
    [](Breakpoint* bp, void*) { hear("deleted", bp); },
    [](Breakpoint* bp, void*) { hear("status", bp); },
};

TEST_F(Planting, EventpointsAndTheProgrammingInterface) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 110;
    const uint8_t original = static_cast<uint8_t>(110 * 7 + 3);
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    add_breakpoint_event_listener(&hearing, nullptr);

    // An eventpoint is planted like any breakpoint but never told to listeners.
    char location[32];
    std::snprintf(location, sizeof(location), "%#llx", static_cast<unsigned long long>(at));
    Breakpoint* ep = create_eventpoint(
        location, nullptr, [](Context*, void*) {}, nullptr);
    ASSERT_TRUE(run_until([&] { return d.mem(at, 1) == std::vector<uint8_t>{0xcc}; }));
    EXPECT_NE(status(ep).find(instance(p->id, at)), std::string::npos);
    int seen = 0;
    iterate_breakpoints([](Breakpoint*, void* n) { ++*static_cast<int*>(n); }, &seen);
    EXPECT_GE(seen, 1);
    destroy_eventpoint(ep);
    ASSERT_TRUE(run_until([&] { return d.mem(at, 1) == std::vector<uint8_t>{original}; }));
    EXPECT_TRUE(heard.empty());

    Breakpoint* bp = add_at("api", at);
    ASSERT_TRUE(wait_status(bp, instance(p->id, at)));
    ASSERT_TRUE(run_until([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"created \"api\"", "status \"api\""}));
    // Without "Enabled" it is disabled and taken out.
    heard.clear();
    change_breakpoint_attributes(bp, attr("ID", "\"api\"", attr("Location", hex(at))));
    ASSERT_TRUE(run_until([&] { return d.mem(at, 1) == std::vector<uint8_t>{original} && heard.size() >= 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"changed \"api\"", "status \"api\""}));
    heard.clear();
    delete_breakpoint(bp);
    ASSERT_TRUE(run_until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, (std::vector<std::string>{"deleted \"api\""}));
    rem_breakpoint_event_listener(&hearing);
}

// The location is read from its attribute's text where it is evaluated:
// escapes in the text count, and the breakpoint follows the attribute when
// the text changes, and when an update keeps its node while others change.
TEST_F(Planting, TheLocationIsDecodedFromItsAttributeWhereItIsEvaluated) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 110;
    const uint64_t at2 = d.address("pattern") + 120;
    const std::vector<uint8_t> original = {static_cast<uint8_t>(110 * 7 + 3)};
    const std::vector<uint8_t> original2 = {static_cast<uint8_t>(120 * 7 + 3)};
    const std::vector<uint8_t> planted = {0xcc};
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    // "0x..." with its first two characters written as escapes.
    const std::string escaped = "\"\\u0030\\u0078" + hex(at).substr(3);
    Breakpoint* bp = create_breakpoint(attr("ID", "\"dec\"", attr("Enabled", "true", attr("Location", escaped))));
    ASSERT_TRUE(wait_status(bp, instance(p->id, at)));
    EXPECT_EQ(d.mem(at, 1), planted);

    change_breakpoint_attributes(
        bp, attr("ID", "\"dec\"", attr("Enabled", "true", attr("Location", hex(at2), attr("ClientData", "1")))));
    ASSERT_TRUE(run_until([&] { return d.mem(at2, 1) == planted && d.mem(at, 1) == original; }));
    // Disabled, then enabled again: the location's node is kept by both updates.
    change_breakpoint_attributes(bp, attr("ID", "\"dec\"", attr("Location", hex(at2), attr("ClientData", "2"))));
    ASSERT_TRUE(run_until([&] { return d.mem(at2, 1) == original2; }));
    change_breakpoint_attributes(
        bp, attr("ID", "\"dec\"", attr("Location", hex(at2), attr("ClientData", "3", attr("Enabled", "true")))));
    ASSERT_TRUE(wait_status(bp, instance(p->id, at2)));
    EXPECT_EQ(d.mem(at2, 1), planted);
    EXPECT_EQ(d.mem(at, 1), original);
    delete_breakpoint(bp);
    ASSERT_TRUE(run_until([&] { return d.mem(at2, 1) == original2; }));
}

} // namespace
