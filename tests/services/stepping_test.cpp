// Stepping: over the wire, the real agent attached to a debuggee whose
// stepped code is laid out by hand steps its thread by instruction, over and
// into calls, by count and out of functions, and leaves a thread whose step
// lost its channel running; in-process, the engine steps the same code by
// source lines of a line table the test makes up, through a stand-in PLT
// entry and over function prologues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "linux/context_linux.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/runctrl.h"
#include "services/runctrl_internal.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_mux.h"
#include "tests/support/symbol_test_reader.h"
#include "tests/services/bp_attrs.h"
#include "tests/services/bp_debuggee.h"
#include "tests/services/target_wire.h"
#include "tests/support/engine.h"
#include "tests/support/pair_channel.h"

namespace {

using target_test::jstr;
using target_test::Message;
using target_test::Wire;

const Message kOk = {""};

// The stepper debuggee and its announced labels.
class Stepper : public bp_test::Debuggee {
public:
    explicit Stepper(const char* how = nullptr) : bp_test::Debuggee(VYR_DEBUGGEE_STEPPER, how) {}
    std::string thread_id() const { return id() + "." + std::to_string(pid()); }
    uint64_t at(const char* label) { return address(label); }
    uint64_t u64(uint64_t addr) const {
        std::vector<uint8_t> b = mem(addr, 8);
        uint64_t v = 0;
        if (b.size() == 8)
            std::memcpy(&v, b.data(), 8);
        return v;
    }
    bool set_u64(uint64_t addr, uint64_t v) const {
        for (int i = 0; i < 8; i++)
            if (!poke(addr + i, static_cast<uint8_t>(v >> (8 * i))))
                return false;
        return true;
    }
};

// One reported suspension of the thread.
struct Stop {
    uint64_t pc = 0;
    std::string reason;
    std::string params;
};

// The agent on an ephemeral port of 127.0.0.1; VYR_TEST_AGENT_LOG names a
// log file for a run by hand.
std::vector<std::string> agent_args() {
    std::vector<std::string> args = {"-S", "-sTCP:127.0.0.1:0"};
    if (const char* log = std::getenv("VYR_TEST_AGENT_LOG")) {
        args.push_back(std::string("-L") + log);
        args.push_back("-levents,context,waitpid");
    }
    return args;
}

class Agent {
public:
    Agent() : agent_(VYR_AGENT_PROGRAM, agent_args()), port_(agent_.port()) {}
    int port() const { return port_; }

private:
    vyr_test::WireAgent agent_;
    int port_;
};

std::string loc(uint64_t a) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(a));
    return buf;
}

class Stepping : public ::testing::Test {
protected:
    // Attaches, lets the program run to a breakpoint at `label`.
    void start(const char* how, const char* label) {
        dbg.emplace(how);
        ASSERT_NE(dbg->at("go"), 0u);
        ASSERT_NE(dbg->at("orphan_spin"), 0u);
        ASSERT_GT(agent.port(), 0);
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
        thread = dbg->thread_id();
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), kOk);
        ASSERT_TRUE(next_stop().has_value());
        ASSERT_TRUE(dbg->set_u64(dbg->at("go"), 1));
        add_bp("bp", dbg->at(label));
        resume(0, 1);
        std::optional<Stop> s = next_stop();
        ASSERT_TRUE(s.has_value());
        ASSERT_EQ(s->reason, "Breakpoint");
        ASSERT_EQ(s->pc, dbg->at(label));
    }
    void add_bp(const std::string& id, uint64_t addr) {
        ASSERT_EQ(w->cmd("Breakpoints", "add",
                         {"{\"ID\":\"" + id + "\",\"Enabled\":true,\"Location\":\"" + loc(addr) + "\"}"}),
                  kOk);
        ASSERT_TRUE(w->wait_event([&](const Message& e) {
            return e.size() >= 3 && e[1] == "status" && e[2] == jstr(id) &&
                   e.back().find("\"BreakpointType\":\"Software\"") != std::string::npos;
        }));
    }
    void resume(int mode, int count) {
        ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(thread), std::to_string(mode), std::to_string(count)}), kOk);
    }
    // The thread's next suspension.
    std::optional<Stop> next_stop() {
        std::optional<Message> e = w->wait_event([&](const Message& m) {
            return m.size() >= 6 && m[0] == "RunControl" &&
                   ((m[1] == "contextSuspended" && m[2] == jstr(thread)) ||
                    (m[1] == "containerSuspended" && m.size() >= 7 && m[6].find(jstr(thread)) != std::string::npos));
        });
        if (!e)
            return std::nullopt;
        Stop s;
        s.pc = std::strtoull((*e)[3].c_str(), nullptr, 10);
        s.reason = (*e)[4];
        if (s.reason.size() >= 2 && s.reason.front() == '"')
            s.reason = s.reason.substr(1, s.reason.size() - 2);
        s.params = (*e)[5];
        return s;
    }
    // Steps and waits for the end of the step.
    Stop step(int mode, int count = 1) {
        resume(mode, count);
        return next_stop().value_or(Stop{});
    }

    // The debuggee goes after the agent, which holds it traced.
    std::optional<Stepper> dbg;
    Agent agent;
    std::optional<Wire> w;
    std::string thread;
};

TEST_F(Stepping, InstructionStepFromAPlantedBreakpointAdvancesOneInstruction) {
    start(nullptr, "body_nop");
    Stop s = step(2);
    EXPECT_EQ(s.reason, "Step");
    EXPECT_EQ(s.pc, dbg->at("body_call"));
    EXPECT_EQ(s.params.find("\"Signal\""), std::string::npos) << s.params;
    // The breakpoint it started on is planted again and hit on the next pass.
    EXPECT_EQ(dbg->mem(dbg->at("body_nop"), 1), std::vector<uint8_t>{0xcc});
    const uint64_t calls = dbg->u64(dbg->at("leaf_calls"));
    resume(0, 1);
    std::optional<Stop> again = next_stop();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->reason, "Breakpoint");
    EXPECT_EQ(again->pc, dbg->at("body_nop"));
    EXPECT_EQ(dbg->u64(dbg->at("leaf_calls")), calls + 1);
}

TEST_F(Stepping, InstructionStepsOverAndIntoACall) {
    start(nullptr, "body_call");
    struct Case {
        const char* what;
        int mode;
        const char* lands;
        uint64_t calls_more;
    };
    const Case cases[] = {
        {"into", 2, "leaf", 0},
        {"over", 1, "body_after", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t calls = dbg->u64(dbg->at("leaf_calls"));
        Stop s = step(c.mode);
        EXPECT_EQ(s.reason, "Step");
        EXPECT_EQ(s.pc, dbg->at(c.lands));
        EXPECT_EQ(dbg->u64(dbg->at("leaf_calls")), calls + c.calls_more);
        // Back at the breakpoint for the next case; the step-out eventpoint is gone.
        resume(0, 1);
        std::optional<Stop> bp = next_stop();
        ASSERT_TRUE(bp.has_value());
        ASSERT_EQ(bp->pc, dbg->at("body_call"));
        EXPECT_NE(dbg->mem(dbg->at("body_after"), 1), std::vector<uint8_t>{0xcc});
    }
}

TEST_F(Stepping, CountRepeatsTheStepAndStopsOnce) {
    start(nullptr, "body_nop");
    struct Case {
        int mode;
        const char* lands;
        uint64_t offset;
    };
    // nop, call leaf, push %rbp: into the callee; nop, call (over it), nop.
    const Case cases[] = {{2, "leaf", 1}, {1, "body_after", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The first suspension is the end of the third step, and no other follows.
        Stop s = step(c.mode, 3);
        EXPECT_EQ(s.reason, "Step");
        EXPECT_EQ(s.pc, dbg->at(c.lands) + c.offset);
        w->sync();
        EXPECT_EQ(w->count("RunControl", "contextSuspended"), 0u);
        resume(0, 1);
        ASSERT_EQ(next_stop().value_or(Stop{}).pc, dbg->at("body_nop"));
    }
}

TEST_F(Stepping, StepOutReturnsToTheCaller) {
    start(nullptr, "leaf");
    struct Case {
        const char* what;
        int into_steps;
    };
    // At the callee's entry (no frame of its own yet) and inside its frame.
    const Case cases[] = {{"at the entry", 0}, {"inside the frame", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.into_steps > 0) {
            ASSERT_EQ(step(2, c.into_steps).pc, dbg->at("leaf_body"));
        }
        const uint64_t calls = dbg->u64(dbg->at("leaf_calls"));
        Stop s = step(5);
        EXPECT_EQ(s.reason, "Step");
        EXPECT_EQ(s.pc, dbg->at("body_after"));
        EXPECT_EQ(dbg->u64(dbg->at("leaf_calls")), calls + 1);
        resume(0, 1);
        ASSERT_EQ(next_stop().value_or(Stop{}).pc, dbg->at("leaf"));
    }
}

TEST_F(Stepping, StepOutOfTheOutermostFrameFails) {
    start("orphan", "orphan_spin");
    Stop s = step(5);
    EXPECT_NE(s.reason.find("Cannot step out"), std::string::npos) << s.reason;
    EXPECT_NE(s.params.find("\"StepError\":{"), std::string::npos) << s.params;
    EXPECT_EQ(s.pc, dbg->at("orphan_spin"));
    // The thread is suspended and can step again.
    Stop again = step(2);
    EXPECT_EQ(again.reason, "Step");
    EXPECT_NE(again.pc, dbg->at("orphan_spin"));
}

TEST_F(Stepping, StepWhoseChannelClosesLetsTheThreadRunOnUnreported) {
    start(nullptr, "body_wait_call");
    Wire watcher(agent.port());
    ASSERT_TRUE(watcher.ok);
    ASSERT_EQ(w->cmd("Breakpoints", "remove", {"[\"bp\"]"}), kOk);
    const uint64_t ret = dbg->at("body_after_wait");
    ASSERT_TRUE(dbg->set_u64(dbg->at("hold"), 1));
    resume(1, 1);
    // The step entered the waiter and runs to the eventpoint at its return address.
    ASSERT_TRUE(vyr_test::wait_for([&] { return dbg->mem(ret, 1) == std::vector<uint8_t>{0xcc}; }));
    w->close_now();
    ASSERT_TRUE(vyr_test::wait_for([&] { return dbg->mem(ret, 1) != std::vector<uint8_t>{0xcc}; }));
    const uint64_t calls = dbg->u64(dbg->at("leaf_calls"));
    ASSERT_TRUE(dbg->set_u64(dbg->at("hold"), 0));
    EXPECT_TRUE(vyr_test::wait_for([&] { return dbg->u64(dbg->at("leaf_calls")) >= calls + 100; }));
    watcher.sync();
    EXPECT_EQ(watcher.count("RunControl", "contextSuspended"), 0u);
    EXPECT_EQ(watcher.count("RunControl", "containerSuspended"), 0u);
    Message state = watcher.cmd("RunControl", "getState", {jstr(thread)});
    ASSERT_GE(state.size(), 2u);
    EXPECT_EQ(state[1], "false");
}

} // namespace

// ---- Line stepping in-process, over a line table of the test's own ----

namespace {

// The source lines and functions the stepper's `lines` code is laid out as.
struct TableLine {
    const char* from;
    const char* to;
    int line;
};
const TableLine kLines[] = {
    {"lines", "lines_l11", 10},         {"lines_l11", "lines_l12", 11},   {"lines_l12", "lines_l13", 12},
    {"lines_l13", "lines_l14", 13},     {"lines_l14", "lines_l15", 14},   {"lines_l15", "lines_end", 15},
    {"target", "target_l31", 30},       {"target_l31", "target_end", 31}, {"guarded", "guarded_l41", 40},
    {"guarded_l41", "guarded_end", 41},
};
struct TableFunction {
    const char* name;
    const char* from;
    const char* to;
};
const TableFunction kFunctions[] = {
    {"lines", "lines", "lines_end"}, {"target", "target", "target_end"}, {"guarded", "guarded", "guarded_end"}};

struct Row {
    uint64_t from, to;
    int line;
};
struct Function {
    const char* name;
    uint64_t from, to;
};
std::vector<Row> table_rows;
std::vector<Function> table_functions;

int table_lines(Context*, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) {
    for (const Row& r : table_rows) {
        if (r.to <= start || r.from >= end)
            continue;
        char dir[] = "/src";
        char file[] = "lines.c";
        CodeArea area{};
        area.directory = dir;
        area.file = file;
        area.start_address = r.from;
        area.end_address = r.to;
        area.next_address = r.to;
        area.start_line = r.line;
        area.end_line = r.line + 1;
        callback(&area, args);
    }
    return 0;
}

int table_symbol(Context* ctx, int, uint64_t addr, Symbol** sym) {
    for (const Function& f : table_functions) {
        if (addr < f.from || addr >= f.to)
            continue;
        *sym = vyr_test::test_make_object(ctx, f.name, SYM_CLASS_FUNCTION, f.from, f.to - f.from);
        return 0;
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

using vyr_test::run_until;

class LineStepping : public ::testing::Test {
protected:
    void SetUp() override {
        vyr_test::start_engine_once({.run_control = true, .memory_map = true, .stack_trace = true, .env_log = true});
        dbg.emplace("lines");
        // Every label is read before the attach stops the program's output.
        ASSERT_NE(dbg->at("go"), 0u);
        for (const TableLine& l : kLines) {
            table_rows.push_back({dbg->at(l.from), dbg->at(l.to), l.line});
            ASSERT_LT(table_rows.back().from, table_rows.back().to) << l.line;
        }
        for (const TableFunction& f : kFunctions) table_functions.push_back({f.name, dbg->at(f.from), dbg->at(f.to)});
        vyr_test::register_test_reader();
        vyr_test::TestReaderHooks& hooks = vyr_test::test_reader_hooks();
        hooks.lines = table_lines;
        hooks.by_addr = table_symbol;
        hooks.plt_start = dbg->at("plt_section");
        hooks.plt_size = dbg->at("plt_section_end") - dbg->at("plt_section");
        vyr_test::AttachResult r;
        ASSERT_EQ(context_attach(dbg->pid(), vyr_test::attach_done, &r, 0), 0);
        ASSERT_TRUE(run_until([&] { return r.done; }));
        ASSERT_EQ(r.error, 0);
        process = ContextRef(r.ctx);
        ASSERT_TRUE(run_until([&] {
            std::vector<Context*> t = vyr_test::live_threads(r.ctx);
            return t.size() == 1 && is_intercepted(t[0]);
        }));
        thread = vyr_test::live_threads(r.ctx)[0];
        ASSERT_TRUE(dbg->set_u64(dbg->at("go"), 1));
    }
    void TearDown() override {
        if (!process)
            return;
        Context* p = process.get();
        terminate_debug_context(p);
        run_until([&] { return p->exited != 0; });
    }

    uint64_t pc() {
        get_current_pc(thread);
        return rc_ext(thread)->pc;
    }
    bool run_to_intercept() {
        return run_until([&] { return is_intercepted(thread) != 0; });
    }
    // Runs the thread to a breakpoint at the label, then takes the breakpoint out.
    void run_to(const char* label) {
        const uint64_t at = dbg->at(label);
        const std::string id = "\"to" + std::to_string(++bp_cnt) + "\"";
        Breakpoint* bp = create_breakpoint(
            bp_test::attr("ID", id, bp_test::attr("Enabled", "true", bp_test::attr("Location", bp_test::hex(at)))));
        ASSERT_TRUE(bp_test::wait_status(bp, "\"BreakpointType\":\"Software\""));
        ASSERT_EQ(continue_debug_context(thread, nullptr, 0, 1, 0, 0), 0);
        ASSERT_TRUE(run_to_intercept());
        ASSERT_EQ(pc(), at);
        delete_breakpoint(bp);
        ASSERT_TRUE(run_until([&] { return dbg->mem(at, 1) != std::vector<uint8_t>{0xcc}; }));
    }
    // A breakpoint at the label whose stop first steps over the prologue.
    void add_skip_breakpoint(const char* label) {
        Breakpoint* bp =
            create_breakpoint(bp_test::attr("ID", "\"skip\"",
                                            bp_test::attr("Enabled", "true",
                                                          bp_test::attr("Location", bp_test::hex(dbg->at(label)),
                                                                        bp_test::attr("SkipPrologue", "true")))));
        ASSERT_TRUE(bp_test::wait_status(bp, "\"BreakpointType\":\"Software\""));
    }
    void expect_breakpoint_stop() {
        EXPECT_STREQ(get_suspend_reason(thread), "Breakpoint");
        char** ids = get_context_breakpoint_ids(thread);
        ASSERT_NE(ids, nullptr);
        EXPECT_STREQ(ids[0], "skip");
    }

    std::optional<Stepper> dbg;
    ContextRef process;
    Context* thread = nullptr;
    int bp_cnt = 0;
};

TEST_F(LineStepping, StepsOverAndIntoLines) {
    struct Case {
        const char* what;
        const char* from;
        int mode;
        const char* lands;
        uint64_t calls_more;
    };
    const Case cases[] = {
        {"over a line without calls", "lines_l11", 3, "lines_l12", 0},
        {"over a line that calls a function", "lines_l12", 3, "lines_l13", 1},
        {"into a call of code without line information", "lines_l12", 4, "leaf", 0},
        {"over a call through the PLT", "lines_l13", 3, "lines_l14", 0},
        {"into a call through the PLT, past the callee's entry line", "lines_l13", 4, "target_l31", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_to(c.from);
        const uint64_t calls = dbg->u64(dbg->at("leaf_calls"));
        ASSERT_EQ(continue_debug_context(thread, nullptr, c.mode, 1, 0, 0), 0);
        ASSERT_TRUE(run_to_intercept());
        EXPECT_EQ(pc(), dbg->at(c.lands));
        EXPECT_STREQ(get_suspend_reason(thread), "Step");
        EXPECT_EQ(dbg->u64(dbg->at("leaf_calls")), calls + c.calls_more);
    }
}

TEST_F(LineStepping, BreakpointWithPrologueSkipStopsAfterTheEntryLine) {
    add_skip_breakpoint("target");
    ASSERT_EQ(continue_debug_context(thread, nullptr, 0, 1, 0, 0), 0);
    ASSERT_TRUE(run_to_intercept());
    EXPECT_EQ(pc(), dbg->at("target_l31"));
    expect_breakpoint_stop();
}

// Two connected channels of an unrelated client: a prologue skip takes the
// last open one for its own. Closed and released when the record goes.
class UnrelatedClient {
public:
    UnrelatedClient() : pa_(protocol_alloc()), pb_(protocol_alloc()), pair(pair_channels_create(pa_, pb_)) {
        channel_start(pair.a);
        channel_start(pair.b);
    }
    UnrelatedClient(const UnrelatedClient&) = delete;
    UnrelatedClient& operator=(const UnrelatedClient&) = delete;
    ~UnrelatedClient() {
        // Either end closing takes the other with it, and both are freed.
        if (pair_channels_alive() == 2)
            channel_close(pair.b);
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        protocol_release(pa_);
        protocol_release(pb_);
    }
    bool connected() {
        return pair_run_until(
            [&] { return pair.a->state == ChannelStateConnected && pair.b->state == ChannelStateConnected; });
    }

private:
    Protocol* pa_;
    Protocol* pb_;

public:
    PairChannels pair;
};

TEST_F(LineStepping, PrologueSkipWhoseChannelClosesStillStopsForItsBreakpoint) {
    UnrelatedClient client;
    ASSERT_TRUE(client.connected());
    const PairChannels& pair = client.pair;
    // The entry line of `guarded` calls the waiter, which holds the skip
    // running towards its step-out eventpoint.
    ASSERT_TRUE(dbg->set_u64(dbg->at("hold"), 1));
    add_skip_breakpoint("guarded");
    const uint64_t ret = dbg->at("guarded_ret");
    ASSERT_EQ(continue_debug_context(thread, nullptr, 0, 1, 0, 0), 0);
    ASSERT_TRUE(run_until([&] { return dbg->mem(ret, 1) == std::vector<uint8_t>{0xcc}; }));
    EXPECT_EQ(rc_ext(thread)->step_channel, pair.b);
    const uint64_t calls = dbg->u64(dbg->at("leaf_calls"));
    channel_close(pair.b);
    ASSERT_TRUE(dbg->set_u64(dbg->at("hold"), 0));
    ASSERT_TRUE(run_to_intercept());
    // Stopped in the call it was hit in, not on a later pass of the loop.
    const uint64_t at = pc();
    EXPECT_TRUE((at >= dbg->at("waiter") && at < dbg->at("waiter_end")) ||
                (at > dbg->at("guarded") && at <= dbg->at("guarded_l41")))
        << at;
    EXPECT_EQ(dbg->u64(dbg->at("leaf_calls")), calls);
    expect_breakpoint_stop();
}

// Closes the channel of a prologue skip at its first stop, before the
// synchronisation has looked at the thread again.
struct SkipWatch {
    Stepper* dbg = nullptr;
    Channel* closed = nullptr;
    uint64_t calls = 0;
};
SkipWatch skip_watch;

void skip_stopped(Context* ctx, void*) {
    if (skip_watch.dbg == nullptr || skip_watch.closed != nullptr || get_stepping_mode(ctx) != 20)
        return;
    skip_watch.closed = rc_ext(ctx)->step_channel;
    skip_watch.calls = skip_watch.dbg->u64(skip_watch.dbg->at("leaf_calls"));
    if (skip_watch.closed != nullptr)
        channel_close(skip_watch.closed);
}

ContextEventListener skip_listener = {nullptr, nullptr, skip_stopped, nullptr, nullptr, nullptr};

TEST_F(LineStepping, PrologueSkipWhoseChannelClosesAtAStopStillStopsForItsBreakpoint) {
    UnrelatedClient client;
    ASSERT_TRUE(client.connected());
    const PairChannels& pair = client.pair;
    static std::once_flag once;
    std::call_once(once, [] { add_context_event_listener(&skip_listener, nullptr); });
    skip_watch = SkipWatch{&*dbg, nullptr, 0};
    add_skip_breakpoint("target");
    ASSERT_EQ(continue_debug_context(thread, nullptr, 0, 1, 0, 0), 0);
    ASSERT_TRUE(run_to_intercept());
    EXPECT_EQ(skip_watch.closed, pair.b);
    // Stopped in the prologue of the call it was hit in, not on a later pass.
    EXPECT_EQ(pc(), dbg->at("target") + 1);
    EXPECT_EQ(dbg->u64(dbg->at("leaf_calls")), skip_watch.calls);
    expect_breakpoint_stop();
    skip_watch.dbg = nullptr;
}

} // namespace
