// Stepping over the wire: the real agent attached to a debuggee whose
// stepped code is laid out by hand steps its thread by instruction, over and
// into calls, by count and out of functions, and leaves a thread whose step
// lost its channel running.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/bp_debuggee.h"
#include "tests/services/target_wire.h"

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
        if (b.size() == 8) std::memcpy(&v, b.data(), 8);
        return v;
    }
    bool set_u64(uint64_t addr, uint64_t v) const {
        for (int i = 0; i < 8; i++)
            if (!poke(addr + i, static_cast<uint8_t>(v >> (8 * i)))) return false;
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
        if (!e) return std::nullopt;
        Stop s;
        s.pc = std::strtoull((*e)[3].c_str(), nullptr, 10);
        s.reason = (*e)[4];
        if (s.reason.size() >= 2 && s.reason.front() == '"') s.reason = s.reason.substr(1, s.reason.size() - 2);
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
