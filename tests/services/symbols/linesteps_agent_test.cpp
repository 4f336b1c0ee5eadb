// Line tables of running programs on the real agent (-g -gdwarf-4
// debuggees, over TCP on 127.0.0.1): a step over a line that calls a
// function ends at the first instruction of the next line, a step into it
// ends in the callee past its prologue where gdb's step ends, and a library opened at run time maps at its run-time
// addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "tests/services/bp_debuggee.h"
#include "tests/services/bp_wire.h"
#include "tests/services/target_wire.h"

namespace {

using target_test::jstr;
using target_test::Message;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Where gdb says a line's code starts (link time).
uint64_t gdb_line_start(int line) {
    const std::string out = run("gdb -batch -nx -ex 'info line liner.c:" + std::to_string(line) + "' " +
                                std::string(VYR_DEBUGGEE_LINER) + " 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("starts at address 0x([0-9a-f]+)")))
        return 0;
    return std::stoull(m[1], nullptr, 16);
}

// Link-time address and size of a function, from nm.
std::pair<uint64_t, uint64_t> nm_function(const std::string& name) {
    std::istringstream in(run("nm -S " + std::string(VYR_DEBUGGEE_LINER)));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, size, kind, sym;
        if (f >> addr >> size >> kind >> sym && sym == name)
            return {std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return {0, 0};
}

class LineSteps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(d_.address("go"), 0u);
        ASSERT_TRUE(w_.ok);
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        ASSERT_EQ(w_.cmd("Processes", "attach", {jstr(process_)}), Message{""});
        // The attach stops the thread first.
        ASSERT_TRUE(bp_wire::wait_suspended(w_, thread_));
        // The executable is mapped where its "go" lies, a page-aligned bias away.
        const auto go = run("nm " + std::string(VYR_DEBUGGEE_LINER) + " | grep ' B go$'");
        bias_ = d_.address("go") - std::stoull(go.substr(0, 16), nullptr, 16);
    }
    // Plants a breakpoint at the line, lets the program run into it and
    // removes it again; the PC of the stop.
    uint64_t stop_at_line(int line) {
        const std::string bp =
            "{\"ID\":\"b\",\"Enabled\":true,\"File\":\"liner.c\",\"Line\":" + std::to_string(line) + "}";
        EXPECT_EQ(w_.cmd("Breakpoints", "add", {bp}), Message{""});
        EXPECT_TRUE(d_.poke(d_.address("go"), 1));
        EXPECT_EQ(w_.cmd("RunControl", "resume", {jstr(thread_), "0", "1"}), Message{""});
        std::optional<Message> e = bp_wire::wait_suspended(w_, thread_);
        EXPECT_TRUE(e);
        EXPECT_EQ(w_.cmd("Breakpoints", "remove", {"[\"b\"]"}), Message{""});
        return e ? std::stoull((*e)[3]) : 0;
    }
    uint64_t step(const char* mode) {
        EXPECT_EQ(w_.cmd("RunControl", "resume", {jstr(thread_), mode, "1"}), Message{""});
        std::optional<Message> e = bp_wire::wait_suspended(w_, thread_);
        EXPECT_TRUE(e);
        return e ? std::stoull((*e)[3]) : 0;
    }

    bp_test::Debuggee d_{VYR_DEBUGGEE_LINER};
    target_test::Agent agent_;
    target_test::Wire w_{agent_.port()};
    std::string process_;
    std::string thread_;
    uint64_t bias_ = 0;
};

TEST_F(LineSteps, OverACallEndsAtTheNextLine) {
    const uint64_t call_line = gdb_line_start(13);
    const uint64_t next_line = gdb_line_start(14);
    ASSERT_NE(call_line, 0u);
    ASSERT_NE(next_line, 0u);
    EXPECT_EQ(stop_at_line(13) - bias_, call_line);
    EXPECT_EQ(step("3") - bias_, next_line);
}

TEST_F(LineSteps, IntoACallEndsInTheCallee) {
    const auto [helper, size] = nm_function("helper");
    ASSERT_NE(helper, 0u);
    EXPECT_EQ(stop_at_line(13) - bias_, gdb_line_start(13));
    const uint64_t pc = step("4") - bias_;
    EXPECT_GE(pc, helper);
    EXPECT_LT(pc, helper + size);
}

TEST_F(LineSteps, IntoACallStopsWhereGdbsStepStops) {
    // gdb runs the program itself, steps into helper from line 13 and tells
    // how far into helper it stopped (past the prologue, on line 9).
    const std::string out = run("gdb -batch -nx -ex 'break main' -ex run -ex 'set var go=1' -ex 'break liner.c:13' "
                                "-ex continue -ex step -ex 'info symbol $pc' " +
                                std::string(VYR_DEBUGGEE_LINER) + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\nhelper \+ ([0-9]+) in section \.text)"))) << out;
    const uint64_t offset = std::stoull(m[1]);
    ASSERT_GT(offset, 0u) << out;
    const uint64_t helper = nm_function("helper").first;
    ASSERT_NE(helper, 0u);
    EXPECT_EQ(stop_at_line(13) - bias_, gdb_line_start(13));
    EXPECT_EQ(step("4") - bias_, helper + offset);
}

TEST(LibraryLines, ALibraryOpenedAtRunTimeMapsAtItsRunTimeAddresses) {
    bp_test::Debuggee d(VYR_DEBUGGEE_DLOPENER, VYR_DEBUGGEE_LIBDLMOD);
    ASSERT_NE(d.address("go"), 0u);
    target_test::Agent agent;
    target_test::Wire w(agent.port());
    ASSERT_TRUE(w.ok);
    const std::string process = "P" + std::to_string(d.pid());
    const std::string thread = process + "." + std::to_string(d.pid());
    ASSERT_EQ(w.cmd("Processes", "attach", {jstr(process)}), Message{""});
    ASSERT_TRUE(bp_wire::wait_suspended(w, thread));
    ASSERT_TRUE(d.poke(d.address("go"), 1));
    ASSERT_EQ(w.cmd("RunControl", "resume", {jstr(thread), "0", "1"}), Message{""});
    const uint64_t lib_work = d.address("lib_work");
    ASSERT_NE(lib_work, 0u);
    Message r =
        w.cmd("LineNumbers", "mapToSource", {jstr(process), std::to_string(lib_work), std::to_string(lib_work + 1)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_NE(r[1].find("{\"SAddr\":" + std::to_string(lib_work) + ",\"SLine\":4,"), std::string::npos) << r[1];
    EXPECT_NE(r[1].find("\"File\":\"dlmod.c\""), std::string::npos) << r[1];
    // The body's first line at column 0 lies before its code: it maps to the
    // function's opening line, at run time.
    r = w.cmd("LineNumbers", "mapToMemory", {jstr(thread), jstr("dlmod.c"), "5", "0"});
    EXPECT_NE(r[1].find(",\"SLine\":4,"), std::string::npos) << r[1];
    ASSERT_EQ(r.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r[1], m, std::regex("\"SAddr\":([0-9]+)"))) << r[1];
    const uint64_t at = std::stoull(m[1]);
    EXPECT_EQ(at, lib_work);
}

} // namespace
