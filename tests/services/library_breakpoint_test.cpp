// A library opened while the program runs, over the wire: the real agent,
// attached before the load, reports the new module in the memory map, and a
// breakpoint set on the library's function before the library exists is
// planted once the loader has mapped it, and stops the thread there.
#include <gtest/gtest.h>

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

// The program runs without address randomisation, so that every run maps
// the library at the same address: a first run, without the agent, tells
// where the function will be before the run under test has loaded it.
constexpr bool kFixedLayout = true;

TEST(LibraryBreakpoint, PlantedWhenTheLoaderMapsTheLibraryAndHit) {
    uint64_t lib_work = 0;
    {
        bp_test::Debuggee probe(VYR_DEBUGGEE_DLOPENER, VYR_DEBUGGEE_LIBDLMOD, kFixedLayout);
        ASSERT_TRUE(probe.poke(probe.address("go"), 1));
        lib_work = probe.address("lib_work");
        ASSERT_NE(lib_work, 0u);
    }

    // The debuggee goes after the agent: a traced program killed while the
    // agent holds it could not be reaped before the agent lets go.
    bp_test::Debuggee dbg(VYR_DEBUGGEE_DLOPENER, VYR_DEBUGGEE_LIBDLMOD, kFixedLayout);
    const uint64_t go = dbg.address("go");
    ASSERT_NE(go, 0u);
    target_test::Agent agent;
    ASSERT_GT(agent.port(), 0);
    target_test::Wire w(agent.port());
    ASSERT_TRUE(w.ok);
    const std::string process = dbg.id();
    const std::string thread = process + "." + std::to_string(dbg.pid());
    ASSERT_EQ(w.cmd("Processes", "attach", {jstr(process)}), kOk);
    ASSERT_TRUE(wait_suspended(w, thread));

    // Nothing is mapped at the function yet, and the memory map has no library.
    EXPECT_TRUE(dbg.mem(lib_work, 1).empty());
    Message map = w.cmd("MemoryMap", "get", {jstr(process)});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0], "");
    EXPECT_EQ(map[1].find("libdlmod.so"), std::string::npos) << map[1];

    // The breakpoint cannot be planted before the load: its instance tells why.
    ASSERT_EQ(w.cmd("Breakpoints", "add",
                    {"{\"ID\":\"lib\",\"Enabled\":true,\"Location\":\"" + bp_wire::location(lib_work) + "\"}"}),
              kOk);
    const std::string before = bp_wire::wait_status(w, "lib", "\"Instances\"");
    EXPECT_NE(before.find("\"Error\""), std::string::npos) << before;

    ASSERT_TRUE(dbg.poke(go, 1));
    ASSERT_EQ(w.cmd("RunControl", "resume", {jstr(thread), "0", "1"}), kOk);

    // The loader's notifications stop the thread only inside the agent: the
    // first stop a client sees is the breakpoint in the new library. The
    // memory map tells its clients of the change on the way.
    bool map_changed = false;
    std::optional<Message> stop = wait_suspended(w, thread, [&](const Message& e) {
        if (e == Message{"MemoryMap", "changed", jstr(process)})
            map_changed = true;
    });
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)[3], std::to_string(lib_work));
    EXPECT_EQ((*stop)[4], "\"Breakpoint\"");
    EXPECT_NE((*stop)[5].find("\"BPs\":[\"lib\"]"), std::string::npos) << (*stop)[5];
    EXPECT_TRUE(map_changed);

    // The program announced the same address in this run, and the break
    // instruction is in its memory as the kernel holds it.
    EXPECT_EQ(dbg.address("lib_work"), lib_work);
    const uint64_t lib_calls = dbg.address("lib_calls");
    ASSERT_NE(lib_calls, 0u);
    EXPECT_EQ(dbg.mem(lib_work, 1), std::vector<uint8_t>{0xcc});
    EXPECT_EQ(dbg.mem(lib_calls, 8), std::vector<uint8_t>(8, 0));
    Message status = w.cmd("Breakpoints", "getStatus", {jstr("lib")});
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1], "{\"Instances\":[{\"LocationContext\":\"" + process + "\",\"HitCount\":1,\"Address\":" +
                             std::to_string(lib_work) + ",\"Size\":1,\"BreakpointType\":\"Software\"}]}");

    // The memory map now lists the library.
    map = w.cmd("MemoryMap", "get", {jstr(process)});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_NE(map[1].find("libdlmod.so"), std::string::npos) << map[1];
}

} // namespace
