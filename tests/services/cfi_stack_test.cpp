// Unwinding through the C library with its call-frame information, by the
// real agent over TCP on 127.0.0.1: a debuggee asleep in nanosleep shows the
// caller frames gdb shows, with the same frame addresses, code addresses and
// return addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"

namespace {

using stack_test::Debuggee;
using stack_test::kGuardMs;
using stack_test::now_ms;

using stack_test::frame_id;
using stack_test::gdb_frames;
using stack_test::GdbFrame;
using stack_test::member;
using stack_test::objects;
using stack_test::string_array;

// The agent, killed and reaped when the record goes.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

using Wire = vyr_test::WireClient;
using vyr_test::quoted;

// Whether the program is inside nanosleep or clock_nanosleep.
bool asleep(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
    // A sleep interrupted by a tracer goes on as restart_syscall.
    return nr == 35 || nr == 230 || nr == 219;
}

TEST(CfiStackAgent, CallersOfNanosleepMatchGdb) {
    Debuggee d(VYR_DEBUGGEE_SLEEPER);
    ASSERT_NE(d.address("naps"), 0u);
    ASSERT_TRUE(stack_test::wait_for([&] { return asleep(d.pid()); }));
    const std::map<int, GdbFrame> gdb = gdb_frames(d.pid(), 12);
    // nanosleep's own frames, nap, outer, main and the start-up code.
    ASSERT_GE(gdb.size(), 5u) << "gdb did not describe the frames";
    ASSERT_TRUE(stack_test::wait_for([&] { return asleep(d.pid()); }));

    Agent agent;
    Wire w;
    const std::string process = "P" + std::to_string(d.pid());
    const std::string thread = process + "." + std::to_string(d.pid());
    std::string children;
    ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent, w, d.pid(), thread, &children));
    const std::vector<std::string> ids = string_array(children);
    ASSERT_GE(ids.size(), gdb.size()) << children;

    std::vector<std::string> reply;
    std::string list;
    for (const auto& [level, g] : gdb) list += (list.empty() ? "" : ",") + quoted(frame_id(level, thread));
    reply = w.command("StackTrace", "getContext", {"[" + list + "]"});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1], "");
    const std::vector<std::string> objs = objects(reply[0]);
    ASSERT_EQ(objs.size(), gdb.size()) << reply[0];
    size_t i = 0;
    for (const auto& [level, g] : gdb) {
        SCOPED_TRACE("frame " + std::to_string(level));
        const std::string& o = objs[i++];
        uint64_t v = 0;
        ASSERT_TRUE(member(o, "IP", &v)) << o;
        EXPECT_EQ(v, g.ip);
        ASSERT_TRUE(member(o, "FP", &v)) << o;
        EXPECT_EQ(v, g.cfa);
        ASSERT_TRUE(member(o, "RP", &v)) << o;
        EXPECT_EQ(v, g.rp);
        // Found with call-frame information, not crawled.
        EXPECT_NE(o.find("\"Walk\":true"), std::string::npos) << o;
    }
}

} // namespace
