// Planted breakpoint instructions in-process: the breakpoint engine and the
// Linux back end run in the test process, which traces real debuggees and
// drives them with the back end's own calls (no run control is started).
#include "services/breakpoint_planting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "linux/context_linux.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "tests/services/bp_debuggee.h"
#include "tests/support/test_framework.h"

namespace {

using bp_test::Debuggee;
using bp_test::kWaitLimitMs;
using bp_test::now_ms;

struct LoopWait {
    std::function<bool()> done;
    long long end;
};

void loop_check(void* arg) {
    auto* w = static_cast<LoopWait*>(arg);
    if (w->done() || now_ms() >= w->end) {
        cancel_event_loop();
        return;
    }
    post_event_with_delay(loop_check, w, 1000);
}

// Runs the event loop until `done` holds or the guard limit passes.
bool run_until(const std::function<bool()>& done) {
    if (done()) return true;
    LoopWait w{done, now_ms() + kWaitLimitMs};
    post_event(loop_check, &w);
    run_event_loop();
    cancel_event(loop_check, &w, 0);
    return done();
}

void start_engine() {
    static std::once_flag once;
    std::call_once(once, [] {
        test_ini_framework();
        ini_breakpoints_service(protocol_alloc(), broadcast_group_alloc());
        ini_contexts();
    });
}

struct AttachResult {
    bool done = false;
    int error = -1;
    Context* ctx = nullptr;
};

void attach_done(int error, Context* ctx, void* data) {
    auto* r = static_cast<AttachResult*>(data);
    r->done = true;
    r->error = error;
    r->ctx = ctx;
}

std::vector<Context*> live_threads(Context* process) {
    std::vector<Context*> res;
    for (LINK* l = process->children.next; l != &process->children; l = l->next) {
        Context* t = cldl2ctxp(l);
        if (!t->exited) res.push_back(t);
    }
    return res;
}

bool all_stopped(Context* process) {
    std::vector<Context*> t = live_threads(process);
    if (t.empty()) return false;
    for (Context* c : t)
        if (!c->stopped) return false;
    return true;
}

// Attaches and waits until every thread has stopped; the reference keeps the record.
ContextRef attach(Debuggee& d, int mode = 0) {
    AttachResult r;
    EXPECT_NE(d.address("go"), 0u);
    EXPECT_EQ(context_attach(d.pid(), attach_done, &r, mode), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    if (r.ctx == nullptr) return ContextRef();
    ContextRef ref(r.ctx);
    EXPECT_TRUE(run_until([&] { return all_stopped(r.ctx); }));
    return ref;
}

BreakpointAttribute* attr(const char* name, const std::string& value, BreakpointAttribute* next = nullptr) {
    auto* a = static_cast<BreakpointAttribute*>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = loc_strdup(value.c_str());
    a->next = next;
    return a;
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "\"0x%llx\"", static_cast<unsigned long long>(v));
    return buf;
}

Breakpoint* add_at(const char* id, uint64_t address) {
    return create_breakpoint(attr("ID", std::string("\"") + id + "\"", attr("Enabled", "true", attr("Location", hex(address)))));
}

std::string status(Breakpoint* bp) {
    char* s = get_breakpoint_status(bp);
    std::string res = s;
    loc_free(s);
    return res;
}

// The status once it holds `text` (after the replant cycle that makes it).
bool wait_status(Breakpoint* bp, const std::string& text) {
    return run_until([&] { return status(bp).find(text) != std::string::npos; });
}

std::string instance(const std::string& ctx_id, uint64_t address) {
    return "{\"LocationContext\":\"" + ctx_id + "\",\"HitCount\":0,\"Address\":" + std::to_string(address) +
           ",\"Size\":1,\"BreakpointType\":\"Software\"}";
}

class Planting : public ::testing::Test {
protected:
    void SetUp() override { start_engine(); }
};

TEST_F(Planting, ReadsSeeTheSavedBytesAndWritesChangeWhatIsRestored) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t pattern = d.address("pattern");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Context* t = live_threads(p.get())[0];
    const uint64_t at = pattern + 3;  // holds 3 * 7 + 3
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

TEST_F(Planting, AForkedChildInheritsThePlantedInstances) {
    Debuggee d(VYR_DEBUGGEE_FORKER);
    const uint64_t go = d.address("go");
    ContextRef p = attach(d, CONTEXT_ATTACH_CHILDREN);
    ASSERT_TRUE(p);
    // Planted in the high byte of `go`: the program sees it set and forks.
    Breakpoint* bp = add_at("fk", go + 7);
    ASSERT_TRUE(wait_status(bp, instance(p->id, go + 7)));
    for (Context* t : live_threads(p.get())) ASSERT_EQ(context_continue(t), 0);
    // The parent stops at the fork event and the child at its first stop;
    // nothing resumes them here.
    Context* child = nullptr;
    ASSERT_TRUE(run_until([&] {
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* c = ctxl2ctxp(l);
            if (c != p.get() && c->parent == nullptr && !c->exited) child = c;
        }
        return child != nullptr && all_stopped(child);
    }));
    const std::string child_id = child->id;
    const int child_pid = id2pid(child_id.c_str(), nullptr);
    ASSERT_TRUE(wait_status(bp, instance(child_id, go + 7)));
    EXPECT_NE(status(bp).find(instance(p->id, go + 7)), std::string::npos);
    // The child's copy of memory holds the break instruction, hidden from reads.
    std::vector<uint8_t> raw(1);
    Fd fd(open(("/proc/" + std::to_string(child_pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pread(fd.get(), raw.data(), 1, static_cast<off_t>(go + 7)), 1);
    EXPECT_EQ(raw[0], 0xcc);
    uint8_t seen = 0xff;
    ASSERT_EQ(context_read_mem(child, go + 7, &seen, 1), 0);
    EXPECT_EQ(seen, 0);
    kill(child_pid, SIGKILL);
}

TEST_F(Planting, AfterExecTheBreakpointIsPlantedAgain) {
    Debuggee d(VYR_DEBUGGEE_EXECER, true);
    const uint64_t go = d.address("go");
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Breakpoint* bp = add_at("ex", go + 7);
    ASSERT_TRUE(wait_status(bp, instance(p->id, go + 7)));
    for (Context* t : live_threads(p.get())) ASSERT_EQ(context_continue(t), 0);
    // The thread stops at the exec event: the new image has no break
    // instruction until the cycle that the change starts plants it again.
    ASSERT_TRUE(run_until([&] {
        std::vector<Context*> t = live_threads(p.get());
        return t.size() == 1 && t[0]->stopped && d.mem(go + 7, 1) == std::vector<uint8_t>{0xcc};
    }));
    EXPECT_NE(status(bp).find(instance(p->id, go + 7)), std::string::npos);
    EXPECT_EQ(is_breakpoint_address(live_threads(p.get())[0], go + 7), 1);
    // It is the new image: the program runs with the argument "done" now.
    FILE* f = std::fopen(("/proc/" + std::to_string(d.pid()) + "/cmdline").c_str(), "re");
    ASSERT_NE(f, nullptr);
    char cmdline[256] = {};
    size_t n = std::fread(cmdline, 1, sizeof(cmdline) - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(cmdline + std::strlen(cmdline) + 1, n - std::strlen(cmdline) - 1), std::string("done\0", 5));
}

TEST_F(Planting, ADetachThatCannotTakeTheBreakInstructionsOutFails) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 60;
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    Breakpoint* bp = add_at("dt", at);
    ASSERT_TRUE(wait_status(bp, instance(p->id, at)));
    // While every thread runs, the back end cannot reach the memory.
    for (Context* t : live_threads(p.get())) ASSERT_EQ(context_continue(t), 0);
    EXPECT_EQ(context_resume(p.get(), RM_DETACH, 0, 0, 0), -1);
    EXPECT_EQ(p->exiting, 0);
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    EXPECT_NE(status(bp).find(instance(p->id, at)), std::string::npos);
    // Stopped again, the detach takes them out and goes ahead.
    for (Context* t : live_threads(p.get())) ASSERT_EQ(context_stop(t), 0);
    ASSERT_TRUE(run_until([&] { return all_stopped(p.get()); }));
    EXPECT_EQ(context_resume(p.get(), RM_DETACH, 0, 0, 0), 0);
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{static_cast<uint8_t>(60 * 7 + 3)});
    for (Context* t : live_threads(p.get()))
        if (t->stopped) context_continue(t);
    ASSERT_TRUE(run_until([&] { return p->exited != 0; }));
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
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 110;
    const uint8_t original = static_cast<uint8_t>(110 * 7 + 3);
    ContextRef p = attach(d);
    ASSERT_TRUE(p);
    add_breakpoint_event_listener(&hearing, nullptr);

    // An eventpoint is planted like any breakpoint but never told to listeners.
    char location[32];
    std::snprintf(location, sizeof(location), "%#llx", static_cast<unsigned long long>(at));
    Breakpoint* ep = create_eventpoint(location, nullptr, [](Context*, void*) {}, nullptr);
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

} // namespace
