// The DPrintf service over the wire against the real agent: one "DPrintf"
// stream per channel, read by clients through Streams; "$printf" in
// evaluated expressions and in breakpoint conditions of the printer
// debuggee, printing once per evaluation into the evaluating channel's
// stream only; and unread output that keeps the debuggee stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/bp_debuggee.h"
#include "tests/services/streams/streams_wire.h"

using namespace streams_test;
using target_test::unb64;

namespace {

class DPrintfWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(agent.port(), 0); }

    // "open" with `props`: the stream ID, or "" when the reply is not one.
    static std::string open(Client& c, const std::string& props = "{}") {
        auto r = c.cmd("DPrintf", "open", {props});
        if (!r || r->size() != 2 || !(*r)[0].empty())
            return "";
        return unq((*r)[1]);
    }
    // Reads until `n` bytes came; what came, or what went wrong.
    static std::string read_bytes(Client& c, const std::string& id, size_t n) {
        std::string got;
        while (got.size() < n) {
            ReadReply r = read(c, id, n - got.size());
            if (!r.valid || r.lost != 0 || !r.error.empty() || r.eos)
                return got + "<bad read: " + r.error + ">";
            got += r.data;
        }
        return got;
    }

    // The debuggee goes after the agent, which may still hold it.
    std::optional<bp_test::Debuggee> dbg;
    target_test::Agent agent;
};

TEST_F(DPrintfWire, OneStreamPerChannelAndCloseAlwaysSucceeds) {
    Client a(agent.port());
    Client b(agent.port());
    ASSERT_TRUE(a.ok && b.ok);
    // Closing a channel that never opened succeeds, also twice.
    EXPECT_EQ(error_of(b, "DPrintf", "close", {}), "");
    EXPECT_EQ(error_of(b, "DPrintf", "close", {}), "");

    const std::string id = open(a);
    ASSERT_TRUE(std::regex_match(id, std::regex("VS[0-9]+"))) << id;
    // The members of the properties are read and ignored; null is allowed.
    EXPECT_EQ(open(a, "null"), id);
    EXPECT_EQ(open(a, "{\"a\":[1,{\"b\":\"}\"}],\"c\":null}"), id);
    const std::string other = open(b);
    EXPECT_TRUE(std::regex_match(other, std::regex("VS[0-9]+"))) << other;
    EXPECT_NE(other, id);

    // "close" deletes the stream: it is no longer found, and the next open
    // makes another one.
    EXPECT_EQ(error_of(a, "DPrintf", "close", {}), "");
    EXPECT_EQ(error_code(error_of(a, "Streams", "connect", {q(id)})), kCodeInvContext);
    const std::string again = open(a);
    EXPECT_TRUE(std::regex_match(again, std::regex("VS[0-9]+"))) << again;
    EXPECT_NE(again, id);
    EXPECT_EQ(error_of(b, "Streams", "connect", {q(other)}), "");
}

// The stream is announced to subscribers of "DPrintf" without a context,
// clients only read it, and it holds 4096 bytes.
TEST_F(DPrintfWire, TheStreamIsReadByClients) {
    Client a(agent.port());
    Client sub(agent.port());
    ASSERT_TRUE(a.ok && sub.ok);
    ASSERT_EQ(error_of(sub, "Streams", "subscribe", {q("DPrintf")}), "");
    const std::string id = open(a);
    ASSERT_NE(id, "");
    auto created = sub.event("Streams", "created");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(*created, (Message{"Streams", "created", q("DPrintf"), q(id), "null"}));
    // The subscriber was connected; clients cannot write.
    auto w = sub.cmd("Streams", "write", {q(id), "1", "\"QQ==\""});
    ASSERT_TRUE(w && w->size() == 1);
    EXPECT_EQ(error_code((*w)[0]), kCodeUnsupported);
    // Nothing was printed: a read waits.
    const std::string token = send_read(sub, id, 100);
    EXPECT_FALSE(sub.answered(token));
    // The channel's close deletes the stream; the connected reader is told
    // by its read being answered when the reader disconnects.
    EXPECT_EQ(error_of(a, "DPrintf", "close", {}), "");
    EXPECT_EQ(error_of(sub, "Streams", "disconnect", {q(id)}), "");
    ReadReply r = parse_read(sub.reply(token));
    EXPECT_EQ(error_code(r.error), kCodeCanceled);
}

// The printer debuggee attached by channel `c`, stopped before its loop.
class DPrintfTarget : public DPrintfWire {
protected:
    void SetUp() override {
        DPrintfWire::SetUp();
        dbg.emplace(VYR_DEBUGGEE_PRINTER);
        counter = dbg->address("counter");
        here = dbg->address("here");
        go = dbg->address("go");
        ASSERT_NE(counter, 0u);
        ASSERT_NE(here, 0u);
        ASSERT_NE(go, 0u);
        process = dbg->id();
        thread = process + "." + std::to_string(dbg->pid());
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(error_of(c, "Processes", "attach", {q(process)}), "");
        ASSERT_TRUE(wait_suspended(c));
    }
    bool wait_suspended(Client& cl) {
        for (;;) {
            auto e = cl.event("RunControl", "contextSuspended");
            if (!e)
                return false;
            if (e->size() >= 3 && (*e)[2] == q(thread))
                return true;
        }
    }
    // An expression of the thread: its ID, or the error of "create".
    static std::string create(Client& cl, const std::string& parent, const std::string& text, std::string* error) {
        auto r = cl.cmd("Expressions", "create", {q(parent), q("C"), vyr_test::json_str(text)});
        if (!r || r->size() != 2)
            return "";
        *error = (*r)[0];
        std::smatch m;
        if (!std::regex_search((*r)[1], m, std::regex("\"ID\":\"([^\"]+)\"")))
            return "";
        return m[1].str();
    }
    // Evaluates `text` in the thread: the error field, "" for success.
    std::string evaluate(Client& cl, const std::string& text) {
        std::string error;
        const std::string id = create(cl, thread, text, &error);
        if (id.empty())
            return error.empty() ? "<no create reply>" : error;
        auto r = cl.cmd("Expressions", "evaluate", {q(id)});
        cl.cmd("Expressions", "dispose", {q(id)});
        if (!r || r->size() != 3)
            return "<bad evaluate reply>";
        return (*r)[1];
    }
    uint64_t counter_value() const {
        std::vector<uint8_t> b = dbg->mem(counter, 8);
        uint64_t v = UINT64_MAX;
        if (b.size() == 8)
            std::memcpy(&v, b.data(), 8);
        return v;
    }
    // Waits, up to the guard limit, until the counter reaches `n`.
    bool wait_counter(uint64_t n) const {
        const long long end = bp_test::now_ms() + bp_test::kWaitLimitMs;
        while (counter_value() < n && bp_test::now_ms() < end) usleep(1000);
        return counter_value() >= n;
    }
    // Lets the loop start and plants a breakpoint at "here" for `cl`.
    void add_breakpoint(Client& cl, const std::string& id, const std::string& condition) {
        ASSERT_TRUE(dbg->poke(go, 1));
        char loc[32];
        std::snprintf(loc, sizeof(loc), "0x%llx", static_cast<unsigned long long>(here));
        ASSERT_EQ(error_of(cl, "Breakpoints", "add",
                           {"{\"ID\":\"" + id + "\",\"Enabled\":true,\"Location\":\"" + loc +
                            "\",\"Condition\":" + vyr_test::json_str(condition) + "}"}),
                  "");
    }
    void resume() { ASSERT_EQ(error_of(c, "RunControl", "resume", {q(thread), "0", "1"}), ""); }

    Client c{agent.port()};
    std::string process;
    std::string thread;
    uint64_t counter = 0;
    uint64_t here = 0;
    uint64_t go = 0;
};

// "$printf" prints when an expression is evaluated, once, into the stream of
// the evaluating channel; creating the expression prints nothing.
TEST_F(DPrintfTarget, EvaluatePrintsOnce) {
    const std::string id = open(c);
    ASSERT_NE(id, "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(id)}), "");
    std::string error;
    const std::string expr = create(c, thread, "$printf(\"x=%d\\n\", 5)", &error);
    ASSERT_NE(expr, "") << error;
    const std::string pending = send_read(c, id, 1000);
    EXPECT_FALSE(c.answered(pending));
    auto r = c.cmd("Expressions", "evaluate", {q(expr)});
    ASSERT_TRUE(r && r->size() == 3);
    EXPECT_EQ((*r)[1], "");
    ReadReply got = parse_read(c.reply(pending));
    EXPECT_EQ(got.data, "x=5\n");
    // Nothing more until the next evaluation.
    const std::string next = send_read(c, id, 1000);
    EXPECT_FALSE(c.answered(next));
    r = c.cmd("Expressions", "evaluate", {q(expr)});
    ASSERT_TRUE(r && r->size() == 3);
    EXPECT_EQ(parse_read(c.reply(next)).data, "x=5\n");
    // Within a larger expression, and its value is the comma's right side.
    EXPECT_EQ(evaluate(c, "$printf(\"a\"), $printf(\"b%s\", \"c\"), 7"), "");
    EXPECT_EQ(read_bytes(c, id, 3), "abc");
}

// Formats of the C library, variables of the program, and "???" for a null
// pointer, each compared with snprintf of the same text.
TEST_F(DPrintfTarget, FormatsOverTheWire) {
    const std::string id = open(c);
    ASSERT_NE(id, "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(id)}), "");
    struct Case {
        const char* expression;
        std::string expected;
    };
    char buf[512];
    std::vector<Case> cases;
    std::snprintf(buf, sizeof(buf), "[%5d|%-4d|%+d|%05.1f|%e|%g|%o|%#x|%X|%c]", 42, 7, 3, 2.25, 1234.5, 0.0001, 8u,
                  255u, 0xabcu, 'Z');
    cases.push_back({"$printf(\"[%5d|%-4d|%+d|%05.1f|%e|%g|%o|%#x|%X|%c]\", 42, 7, 3, 2.25, 1234.5, 0.0001, 8, 255, "
                     "0xabc, 'Z')",
                     buf});
    std::snprintf(buf, sizeof(buf), "%hhd %hhx %hd %ld %lu %Lf %.3Le", -56, 0x34u, -32768, -5L, 4000000000UL, 2.5L,
                  1e-3L);
    cases.push_back(
        {"$printf(\"%hhd %hhx %hd %ld %lu %Lf %.3Le\", 200, 0x1234, 0x18000, -5L, 4000000000UL, 2.5, 1e-3)", buf});
    std::snprintf(buf, sizeof(buf), "%s|%-8s|%.2s|%s|%s|%6s", "hello", "word", "hello", "lit", "???", "???");
    cases.push_back({"$printf(\"%s|%-8s|%.2s|%s|%s|%6s\", text, word, text, \"lit\", nothing, (char *)8)", buf});
    // "%5%" prints one percent sign and takes the argument 99.
    std::snprintf(buf, sizeof(buf), "%*d|%-*d|%%|", 6, 42, 3, 1);
    cases.push_back({"$printf(\"%*d|%-*d|%%|%5%|%d\", 6, 42, 3, 1, 99, 5)", std::string(buf) + "%|5"});
    cases.push_back({"$printf(\"%d %d %n %p %2$d\", 1)", "1 %d %n %p %2$d"});
    // A string that ends right before an unmapped page prints; one that runs
    // into it is unreadable as a whole.
    cases.push_back({"$printf(\"%s|%s|%.3s\", edge, open_end, open_end)", "tail|???|???"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expression);
        EXPECT_EQ(evaluate(c, k.expression), "");
        EXPECT_EQ(read_bytes(c, id, k.expected.size()), k.expected);
    }
    // Nothing was printed beyond the cases.
    EXPECT_FALSE(c.answered(send_read(c, id, 1000)));
}

TEST_F(DPrintfTarget, ErrorTexts) {
    struct Case {
        const char* expression;
        const char* format;
    };
    const Case cases[] = {
        {"$printf()", "$printf mush have at least one argument. Invalid expression"},
        {"$printf(5)", "$printf first argument must be a string. Invalid expression"},
        {"$printf(text)", "$printf first argument must be a string. Invalid expression"},
        {"$printf", "'(' expected"},
        {"$printf + 1", "'(' expected"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expression);
        const std::string error = evaluate(c, k.expression);
        EXPECT_EQ(error_code(error), 18) << error;
        EXPECT_NE(error_format(error).find(k.format), std::string::npos) << error;
    }
    // A value that does not convert fails the evaluation of a channel that
    // prints; where nothing is printed nothing is converted.
    EXPECT_EQ(evaluate(c, "$printf(\"%d\", \"ab\")"), "");
    ASSERT_NE(open(c), "");
    const std::string error = evaluate(c, "$printf(\"%d\", \"ab\")");
    EXPECT_EQ(error_code(error), 18) << error;
    EXPECT_NE(error_format(error).find("Operation is not applicable for the value type"), std::string::npos) << error;
}

// A breakpoint whose printing condition ends in 0 never stops and prints
// one line per hit, in order, none twice.
TEST_F(DPrintfTarget, BreakpointConditionPrintsEveryHit) {
    const std::string id = open(c);
    ASSERT_NE(id, "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(id)}), "");
    add_breakpoint(c, "dp", "$printf(\"n=%lu\\n\", n), 0");
    resume();
    std::string text;
    size_t lines = 0;
    while (lines < 300) {
        ReadReply r = read(c, id, 4096);
        ASSERT_TRUE(r.valid && r.lost == 0 && r.error.empty()) << r.error;
        text += r.data;
        lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    size_t at = 0;
    for (size_t k = 0; k < lines; k++) {
        const size_t end = text.find('\n', at);
        ASSERT_EQ(text.substr(at, end - at), "n=" + std::to_string(k));
        at = end + 1;
    }
    EXPECT_EQ(c.count_events("RunControl", "contextSuspended"), 0u);
}

// Output beyond the stream's 4096 bytes that the client does not read
// keeps the process at the breakpoint until the client reads; closing the
// client's channel lets it run.
TEST_F(DPrintfTarget, UnreadOutputHoldsTheProcess) {
    Client a(agent.port());
    ASSERT_TRUE(a.ok);
    const std::string id = open(a);
    ASSERT_NE(id, "");
    ASSERT_EQ(error_of(a, "Streams", "connect", {q(id)}), "");
    // 64 bytes a hit: hits 0 to 63 fill the stream, hit 64 waits.
    add_breakpoint(a, "full", "$printf(\"%063lu\\n\", n), 0");
    // Another client's breakpoint at the same place that never prints.
    add_breakpoint(c, "quiet", "0");
    resume();
    ASSERT_TRUE(wait_counter(64));
    for (int i = 0; i < 20; i++) {
        a.sync();
        c.sync();
        EXPECT_EQ(counter_value(), 64u);
    }
    // Reading makes room for the waiting line and the process goes on until
    // the stream is full again.
    std::string text = read_bytes(a, id, 4096);
    ASSERT_TRUE(wait_counter(128));
    for (int i = 0; i < 20; i++) {
        a.sync();
        EXPECT_EQ(counter_value(), 128u);
    }
    text += read_bytes(a, id, 4096);
    ASSERT_TRUE(wait_counter(192));
    char line[80];
    for (unsigned k = 0; k < 128; k++) {
        std::snprintf(line, sizeof(line), "%063u\n", k);
        ASSERT_EQ(text.substr(k * 64, 64), line) << k;
    }
    a.close_now();
    ASSERT_TRUE(wait_counter(1000));
}

// Each channel's output goes to its own stream only; a channel without a
// client prints nowhere.
TEST_F(DPrintfTarget, ChannelsKeepTheirOutput) {
    Client b(agent.port());
    Client none(agent.port());
    ASSERT_TRUE(b.ok && none.ok);
    const std::string ca = open(c);
    const std::string cb = open(b);
    ASSERT_NE(ca, "");
    ASSERT_NE(cb, "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(ca)}), "");
    ASSERT_EQ(error_of(b, "Streams", "connect", {q(cb)}), "");
    // b also reads a's stream.
    ASSERT_EQ(error_of(b, "Streams", "connect", {q(ca)}), "");
    EXPECT_EQ(evaluate(none, "$printf(\"from none\\n\")"), "");
    EXPECT_EQ(evaluate(c, "$printf(\"from a\\n\")"), "");
    EXPECT_EQ(evaluate(b, "$printf(\"from b\\n\")"), "");
    EXPECT_EQ(read_bytes(c, ca, 7), "from a\n");
    EXPECT_EQ(read_bytes(b, cb, 7), "from b\n");
    EXPECT_EQ(read_bytes(b, ca, 7), "from a\n");
    EXPECT_FALSE(c.answered(send_read(c, ca, 100)));
    EXPECT_FALSE(b.answered(send_read(b, cb, 100)));
}

} // namespace
