// Calls of target functions from expressions, over the wire with the real
// agent attached to a -gdwarf-4 debuggee: results equal gdb's `print` of the
// same calls in the same program, each call made once per evaluation, the
// registers the same before and after, the "FuncCall" stop, calls that
// cannot be made correctly refused, and calls that end elsewhere (a
// breakpoint in the callee, a suspend, an exit, an unwritable stack).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/services/expressions/expression_wire_support.h"
#include "tests/services/target_wire.h"
#include "tests/support/agent_wire.h"

namespace {

using target_test::jstr;
using Message = std::vector<std::string>;
using expr_wire::format_of;

// The values gdb prints for the expressions, in order ("$1 = 3" gives "3"),
// stopped at the start of main of the same program.
std::vector<std::string> gdb_prints(const char* program, const std::vector<std::string>& exprs) {
    std::string cmd = "gdb -nx -batch -ex 'set debuginfod enabled off' -ex 'break main' -ex run";
    for (const std::string& e : exprs) cmd += " -ex 'print " + e + "'";
    cmd += " " + std::string(program) + " 2>&1 </dev/null";
    std::vector<std::string> out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.size() > 1 && s[0] == '$') {
            const size_t eq = s.find(" = ");
            if (eq != std::string::npos)
                out.push_back(s.substr(eq + 3));
        }
    }
    pclose(f);
    return out;
}

std::vector<uint8_t> le64(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

class FuncCallAgent : public ::testing::Test {
protected:
    void SetUp() override {
        go_ = d_.value("go");
        rounds_ = d_.value("rounds");
        touched_ = d_.value("touched");
        bumped_ = d_.value("bumped");
        pause_here_ = d_.value("pause_here");
        ASSERT_NE(pause_here_, 0u);
        process_ = d_.id();
        thread_ = d_.thread_id();
        ASSERT_TRUE(w_.connect_to(agent_.port()));
        ASSERT_EQ(w_.command("Processes", "attach", {jstr(process_)}), Message{""});
        ASSERT_TRUE(wait_suspended());
    }

    bool wait_suspended() {
        Message f;
        return w_.read_until(
            [&](const Message& m) {
                return m.size() >= 4 && m[0] == "E" && m[1] == "RunControl" && m[2] == "contextSuspended" &&
                       m[3] == jstr(thread_);
            },
            &f);
    }
    std::string create(const std::string& parent, const std::string& text, std::string* object = nullptr) {
        Message r = w_.command("Expressions", "create", {jstr(parent), jstr("C"), vyr_test::json_str(text)});
        if (r.size() != 2)
            return "";
        if (!r[0].empty())
            return "error " + format_of(r[0]);
        if (object != nullptr)
            *object = r[1];
        const size_t at = r[1].find("\"ID\":\"");
        return r[1].substr(at + 6, r[1].find('"', at + 6) - at - 6);
    }
    // The value of an evaluation as a signed number, or "error <text>".
    std::string value_of(const Message& r) {
        if (r.size() != 3)
            return "no reply";
        if (!r[1].empty())
            return "error " + format_of(r[1]);
        std::optional<std::vector<uint8_t>> bytes = target_test::unb64(r[0]);
        if (!bytes || bytes->empty() || bytes->size() > 8)
            return "bytes " + r[0];
        uint64_t n = 0;
        for (size_t i = bytes->size(); i-- > 0;) n = (n << 8) | (*bytes)[i];
        const unsigned bits = static_cast<unsigned>(bytes->size() * 8);
        if (bits < 64 && (n >> (bits - 1)) != 0)
            n |= ~uint64_t{0} << bits;
        return std::to_string(static_cast<int64_t>(n));
    }
    std::string evaluate(const std::string& text) {
        const std::string id = create(thread_, text);
        if (id.rfind("error ", 0) == 0 || id.empty())
            return "create " + id;
        std::string v = value_of(w_.command("Expressions", "evaluate", {jstr(id)}));
        w_.command("Expressions", "dispose", {jstr(id)});
        return v;
    }
    // Every top-level register of the thread as the Registers service reads it.
    std::vector<std::string> registers() {
        std::vector<std::string> out;
        Message r = w_.command("Registers", "getChildren", {jstr(thread_)});
        if (r.size() != 2)
            return out;
        const std::string& list = r[1];
        for (size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1)) {
            const std::string id = list.substr(at + 1, list.find('"', at + 1) - at - 1);
            Message v = w_.command("Registers", "get", {jstr(id)});
            std::string line = id;
            for (const std::string& f : v) line += " " + f;
            out.push_back(line);
        }
        return out;
    }
    std::string state() {
        Message r = w_.command("RunControl", "getState", {jstr(thread_)});
        std::string s;
        for (const std::string& f : r) s += f + " ";
        return s;
    }
    uint64_t read_word(uint64_t addr) {
        std::vector<uint8_t> b = d_.mem(addr, 8);
        uint64_t n = 0;
        for (size_t i = b.size(); i-- > 0;) n = (n << 8) | b[i];
        return n;
    }
    void set_word(uint64_t addr, uint64_t v) {
        ASSERT_EQ(w_.command("Memory", "set",
                             {jstr(process_), std::to_string(addr), "8", "8", "0", target_test::b64(le64(v))}),
                  (Message{"", "null"}));
    }
    // Resumes the thread and waits until it is suspended again.
    void resume_to_stop() {
        ASSERT_EQ(w_.command("RunControl", "resume", {jstr(thread_), "0", "1"}), Message{""});
        ASSERT_TRUE(wait_suspended());
    }
    void add_breakpoint(const std::string& id, uint64_t address) {
        char loc[32];
        std::snprintf(loc, sizeof(loc), "0x%llx", static_cast<unsigned long long>(address));
        ASSERT_EQ(w_.command("Breakpoints", "add",
                             {"{\"ID\":\"" + id + "\",\"Enabled\":true,\"Location\":\"" + std::string(loc) + "\"}"}),
                  Message{""});
    }

    // The debuggee goes after the agent: a traced program cannot be reaped
    // before its tracer lets go of it.
    target_test::Debuggee d_{VYR_DEBUGGEE_CALLER};
    vyr_test::WireAgent agent_{VYR_AGENT_PROGRAM};
    vyr_test::WireClient w_;
    uint64_t go_ = 0;
    uint64_t rounds_ = 0;
    uint64_t touched_ = 0;
    uint64_t bumped_ = 0;
    uint64_t pause_here_ = 0;
    std::string process_;
    std::string thread_;
};

const std::vector<std::string> kCalls = {
    "add(1, 2)",
    "add(-5, 2)",
    "lmul(100000, 300000)",
    "lmul(-3, 7)",
    "sum7(1, 2, 3, 4, 5, 6, 7)",
    "sum9(1, 2, 3, 4, 5, 6, 7, 8, 9)",
    "slen(\"hello\")",
    "slen(greeting)",
    "first(values)",
    "third(values)",
    "first(&values[1])",
    "add(small, 1)",
    "vsum(3, 10L, 20L, 30L)",
    "char_arg(65, 5)",
    "add(1, 2) + add(3, 4)",
    "add(add(1, 2), add(3, 4))",
    "frame_mod16()",
};

TEST_F(FuncCallAgent, ResultsEqualGdbAndRegistersComeBack) {
    const std::vector<std::string> expected = gdb_prints(VYR_DEBUGGEE_CALLER, kCalls);
    ASSERT_EQ(expected.size(), kCalls.size());
    const std::vector<std::string> before = registers();
    ASSERT_FALSE(before.empty());
    for (size_t i = 0; i < kCalls.size(); i++) {
        SCOPED_TRACE(kCalls[i]);
        EXPECT_EQ(evaluate(kCalls[i]), expected[i]);
        EXPECT_EQ(registers(), before);
    }
    // The thread stopped where the call returned, and says so.
    EXPECT_NE(state().find("\"FuncCall\":true"), std::string::npos) << state();
}

TEST_F(FuncCallAgent, EachCallIsMadeOncePerEvaluation) {
    // Three calls, each ending in a re-run of the whole text.
    EXPECT_EQ(evaluate("add(bump(), bump() * 10) + bump() * 100"), "321");
    EXPECT_EQ(read_word(touched_), 3u);
    // Creating makes no call, but knows there is one.
    std::string object;
    const std::string id = create(thread_, "bump()", &object);
    EXPECT_NE(object.find("\"HasFuncCall\":true"), std::string::npos) << object;
    EXPECT_EQ(read_word(touched_), 3u);
    EXPECT_EQ(value_of(w_.command("Expressions", "evaluate", {jstr(id)})), "4");
    EXPECT_EQ(value_of(w_.command("Expressions", "evaluate", {jstr(id)})), "5");
    EXPECT_EQ(read_word(touched_), 5u);
    // A call in the untaken branch is only read.
    EXPECT_EQ(evaluate("1 ? 7 : bump()"), "7");
    EXPECT_EQ(evaluate("0 && bump()"), "0");
    EXPECT_EQ(read_word(touched_), 5u);
    // A function without a result gives no bytes.
    EXPECT_EQ(evaluate("touch()"), "bytes \"\"");
    EXPECT_EQ(read_word(touched_), 6u);
}

TEST_F(FuncCallAgent, AProcessCannotCall) {
    EXPECT_EQ(create(process_, "add(1, 2)"), "error Cannot inject a function call. Context is not a thread");
}

TEST_F(FuncCallAgent, CallsThatCannotBeMadeCorrectlyAreRefused) {
    const std::vector<std::string> before = registers();
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"half(2)", "error Unsupported argument type"},       {"add(1.5, 2)", "error Unsupported argument type"},
        {"wide_arg(1)", "error Unsupported argument type"},   {"pair_sum(origin)", "error Unsupported argument type"},
        {"make_pair(1, 2)", "error Unsupported return type"}, {"wide_result()", "error Unsupported return type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(evaluate(c.text), c.expected);
    }
    EXPECT_EQ(registers(), before);
    EXPECT_EQ(evaluate("add(1, 2)"), "3");
}

TEST_F(FuncCallAgent, AFailureAfterTheSaveLeavesEveryRegister) {
    // rsp is register 7 of the table; an address nothing is mapped at.
    const std::string rsp = jstr("R7." + thread_);
    Message old = w_.command("Registers", "get", {rsp});
    ASSERT_EQ(old.size(), 2u);
    ASSERT_EQ(w_.command("Registers", "set", {rsp, target_test::b64(le64(0x1000))}), Message{""});
    const std::vector<std::string> before = registers();
    EXPECT_EQ(evaluate("add(1, 2)").rfind("error ", 0), 0u);
    EXPECT_EQ(registers(), before);
    ASSERT_EQ(w_.command("Registers", "set", {rsp, old[1]}), Message{""});
    EXPECT_EQ(evaluate("add(1, 2)"), "3");
}

TEST_F(FuncCallAgent, ABreakpointInTheCalleeInterceptsTheCall) {
    const std::vector<std::string> before = registers();
    add_breakpoint("in_callee", bumped_);
    EXPECT_EQ(evaluate("bumped(1)"), "error Intercepted while executing injected function call");
    // The thread goes on from the callee to the return address, where it
    // gets its registers back and stops.
    resume_to_stop();
    EXPECT_EQ(registers(), before);
    EXPECT_NE(state().find("\"FuncCall\":true"), std::string::npos) << state();
    ASSERT_EQ(w_.command("Breakpoints", "remove", {"[\"in_callee\"]"}), Message{""});
    EXPECT_EQ(evaluate("bumped(1)"), "2");
}

TEST_F(FuncCallAgent, AlignedAtAFunctionEntryAndTheProgramGoesOn) {
    // The thread was attached in a sleep: its calls leave the sleep to be
    // restarted, and the program goes on when it is resumed.
    EXPECT_EQ(evaluate("add(1, 2)"), "3");
    set_word(go_, 1);
    add_breakpoint("entry", pause_here_);
    resume_to_stop();
    Message pc = w_.command("RunControl", "getState", {jstr(thread_)});
    ASSERT_GE(pc.size(), 3u);
    EXPECT_EQ(pc[2], std::to_string(pause_here_));
    // At a function's first instruction the stack pointer is 8 off the
    // System V alignment; the callee's frame is aligned all the same.
    EXPECT_EQ(evaluate("frame_mod16()"), "0");
    const uint64_t seen = read_word(rounds_);
    resume_to_stop();
    EXPECT_EQ(read_word(rounds_), seen + 1);
}

TEST_F(FuncCallAgent, ACalleeThatPassesTheReturnAddressIsNotTakenForItsReturn) {
    set_word(go_, 1);
    add_breakpoint("entry", pause_here_);
    resume_to_stop();
    ASSERT_EQ(w_.command("Breakpoints", "remove", {"[\"entry\"]"}), Message{""});
    const uint64_t seen = read_word(rounds_);
    // Stopped at the entry of pause_here, the return address of the call: the
    // callee runs through it twice, deeper in the stack, before it returns.
    EXPECT_EQ(evaluate("calls_pause()"), std::to_string(seen + 2));
    EXPECT_EQ(read_word(rounds_), seen + 2);
}

TEST_F(FuncCallAgent, ASuspendEndsACallThatNeverReturns) {
    const std::string id = create(thread_, "never_returns()");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(w_.send({"C", "call", "Expressions", "evaluate", jstr(id)}));
    // Once the thread runs in the callee, a suspend ends the call.
    Message f;
    ASSERT_TRUE(w_.read_until(
        [&](const Message& m) {
            return m.size() >= 4 && m[0] == "E" && m[1] == "RunControl" && m[2] == "contextResumed" &&
                   m[3] == jstr(thread_);
        },
        &f));
    ASSERT_TRUE(w_.send({"C", "stop", "RunControl", "suspend", jstr(thread_)}));
    ASSERT_TRUE(w_.read_until("R", "call", &f));
    f.erase(f.begin(), f.begin() + 2);
    EXPECT_EQ(value_of(f), "error Intercepted while executing injected function call");
}

TEST_F(FuncCallAgent, ACalleeThatExitsGivesAnErrorReply) {
    const std::string result = evaluate("die(3)");
    // The thread is gone before the evaluation runs again: its context is.
    EXPECT_EQ(result, "error Invalid context");
    // The queue goes on.
    EXPECT_EQ(create(thread_, "1 + 2"), "error Invalid context");
}

} // namespace
