// The Registers service over the wire: the real agent attached to the looper
// debuggee, which stops at a break instruction and then prints the rax value
// the tracer left.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/services/target_wire.h"

namespace {

using namespace target_test;

// Sends Registers commands to an agent over a wire connection and checks the replies and the
// registerChanged events. The fixture starts the debuggee, attaches to it through the Processes
// service and waits for contextSuspended, so a test body begins with the thread stopped. Register
// IDs are built from that thread's ID, and values travel as bytes with the least significant
// first: le64(0x1122) is 22 11 followed by six zero bytes. Tests that need the thread to run or
// print release it through run_to_loop, which writes a variable of the program and resumes it.
std::vector<uint8_t> le64(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// The agent starts with the fixture, while the debuggee and the connection are optionals filled in
// by SetUp, once the agent's port is known to be valid. A fatal failure in SetUp keeps the test
// body from running, so the tests use both optionals without testing them.
class RegistersWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(agent.port(), 0);
        dbg.emplace(VYR_DEBUGGEE_LOOPER);
        go = dbg->value("go");
        ASSERT_NE(go, 0u);
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
        // The attach reply is a lone empty error field and does not mean that the thread has
        // stopped. The stop is announced separately, which is why the event is awaited before any
        // register is touched.
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
        ASSERT_TRUE(w->wait_event("RunControl", "contextSuspended"));
        t = dbg->thread_id();
    }
    Message regs(const std::string& name, const Message& args) { return w->cmd("Registers", name, args); }
    // Builds a quoted ID from the register's index, an optional frame part and the thread ID:
    // rid(5, "@1") gives R5@1. followed by the thread ID. Without a frame part the ID names the
    // register of the thread itself.
    std::string rid(int index, const std::string& frame = "") const {
        return jstr("R" + std::to_string(index) + frame + "." + t);
    }
    // The address of the instruction after the program's break instruction
    // (which follows "xor %eax, %eax"), found in its code; 0 when not found.
    // From there the program prints rax.
    uint64_t after_trap() {
        std::ifstream maps("/proc/" + std::to_string(dbg->pid()) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            // Only an executable mapping of the debuggee's own file is searched, so the same byte
            // sequence in a library cannot be taken for the break instruction.
            if (line.find(" r-xp ") == std::string::npos || line.find("looper") == std::string::npos)
                continue;
            // A maps line begins with "start-end" in hexadecimal. The first conversion stops at
            // the dash and the second begins just after it.
            const uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
            const uint64_t end = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
            std::vector<uint8_t> code = dbg->mem(start, static_cast<size_t>(end - start));
            // The bytes 31 c0 are xor %eax, %eax and cc is int3. The 3 added to the match below
            // skips the whole sequence and lands on the instruction after the break.
            static const uint8_t kSeq[] = {0x31, 0xc0, 0xcc};
            auto it = std::search(code.begin(), code.end(), std::begin(kSeq), std::end(kSeq));
            // The bounds are kept as well as the address: ASetOfRaxIsSeenByTheProgram compares rip
            // with them to tell the program's own code from library code.
            text_start = start;
            text_end = end;
            if (it != code.end())
                return start + static_cast<uint64_t>(it - code.begin()) + 3;
        }
        return 0;
    }
    // Lets the program go past its break instruction (the agent lets one it
    // did not plant pass), and its print of rax, into its endless loop.
    void run_to_loop() {
        // The program waits on this variable, so it is set while the thread is still stopped; the
        // resume alone would not take it to its print.
        ASSERT_EQ(w->cmd("Memory", "set", {jstr(dbg->id()), hex(go), "8", "8", "0", b64(le64(1))}),
                  (Message{"", "null"}));
        ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(t), "0", "1"}), Message{""});
        // The xor before the break instruction cleared rax, hence 0. Reading the line also proves
        // that the program is past its first print, so a later line can only come from a jump
        // back.
        ASSERT_EQ(dbg->line(), "rax=0");
    }

    // The debuggee goes after the agent: a traced program cannot be reaped
    // before its tracer lets go of it.
    std::optional<Debuggee> dbg;
    Agent agent;
    // Declared after the agent and therefore destroyed before it: the connection closes first,
    // then the agent goes, then the debuggee.
    std::optional<Wire> w;
    uint64_t go = 0;
    uint64_t text_start = 0;
    uint64_t text_end = 0;
    std::string t;
};

TEST_F(RegistersWire, AThreadListsItsTopLevelRegisters) {
    std::string want = "[";
    for (int i :
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 43, 60}) {
        // Registers 0 to 26 and the entries 43 and 60 sit directly under the thread. Nested ones,
        // such as the eflags bits under 17, must not show up here, and the exact comparison
        // catches both extra and reordered entries.
        if (want.size() > 1)
            want += ",";
        want += rid(i);
    }
    want += "]";
    struct Case {
        const char* what;
        std::string id;
        Message expected;
    };
    // A parent lists its direct children in table order: 67 to 83 for eflags, 61 to 66 for the
    // debug group. A context without registers and an unknown ID both give an empty list with no
    // error.
    const Case cases[] = {
        {"the thread", jstr(t), {"", want}},
        {"the bits of eflags",
         rid(17),
         {"", "[" + rid(67) + "," + rid(68) + "," + rid(69) + "," + rid(70) + "," + rid(71) + "," + rid(72) + "," +
                  rid(73) + "," + rid(74) + "," + rid(75) + "," + rid(76) + "," + rid(77) + "," + rid(78) + "," +
                  rid(79) + "," + rid(80) + "," + rid(81) + "," + rid(82) + "," + rid(83) + "]"}},
        {"the debug group",
         rid(60),
         {"", "[" + rid(61) + "," + rid(62) + "," + rid(63) + "," + rid(64) + "," + rid(65) + "," + rid(66) + "]"}},
        {"the process has no registers", jstr(dbg->id()), {"", "[]"}},
        {"an ID that names nothing", "\"nothing\"", {"", "[]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(regs("getChildren", {c.id}), c.expected);
    }
    // The top frame's registers, named with the frame.
    Message r = regs("getChildren", {jstr("FP0." + t)});
    ASSERT_EQ(r.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test. Each child ID
    // carries @0 because the parent was a frame and not the thread.
    EXPECT_EQ(r[1].rfind("[" + rid(0, "@0") + "," + rid(1, "@0") + ",", 0), 0u) << r[1];
}

TEST_F(RegistersWire, RegisterObjectsDescribeTheTable) {
    const std::string p = jstr(dbg->id());
    const std::string head = ",\"ProcessID\":" + p + ",\"Name\":";
    struct Case {
        const char* what;
        int index;
        std::string expected;
    };
    // Objects are compared as whole strings, so the order of properties counts and a property that
    // does not apply must be absent: dr0 has no Writeable. Parents form a chain, here 112 under
    // 110 under 44, and f1 is the second 4-byte field, hence offset 4.
    const Case cases[] = {
        {"rip", 16,
         "{\"ID\":" + rid(16) + ",\"ParentID\":" + jstr(t) + head +
             "\"rip\",\"Size\":8,\"DwarfID\":16,\"EhFrameID\":16,\"Readable\":true,\"Writeable\":true,\"Role\":"
             "\"PC\"}"},
        {"eflags", 17,
         "{\"ID\":" + rid(17) + ",\"ParentID\":" + jstr(t) + head +
             "\"eflags\",\"Size\":4,\"DwarfID\":49,\"EhFrameID\":49,\"Readable\":true,\"Writeable\":true}"},
        {"a flag bit", 76,
         "{\"ID\":" + rid(76) + ",\"ParentID\":" + rid(17) + head +
             "\"iopl\",\"Readable\":true,\"Writeable\":true,\"Bits\":[12,13],\"Description\":\"I/O Privilege Level\"}"},
        {"the 32-bit view of xmm0", 110, "{\"ID\":" + rid(110) + ",\"ParentID\":" + rid(44) + head + "\"w32\"}"},
        {"a 32-bit field of xmm0", 112,
         "{\"ID\":" + rid(112) + ",\"ParentID\":" + rid(110) + head +
             "\"f1\",\"Size\":4,\"Float\":true,\"Readable\":true,\"Writeable\":true,\"Offset\":4}"},
        {"dr0", 61, "{\"ID\":" + rid(61) + ",\"ParentID\":" + rid(60) + head + "\"dr0\",\"Size\":8,\"Readable\":true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(regs("getContext", {rid(c.index)}), (Message{"", c.expected}));
    }
    struct ErrorCase {
        const char* what;
        std::string id;
        const char* error;
    };
    // Three ways for an ID to fail: an index past the end of the table, no thread part at all, and
    // a process where a thread is needed.
    const ErrorCase errors[] = {
        {"an index beyond the table", rid(628), "Invalid context"},
        {"malformed", "\"R1\"", "Invalid context"},
        {"a process", jstr("R1." + dbg->id()), "Invalid context"},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.what);
        Message r = regs("getContext", {c.id});
        ASSERT_EQ(r.size(), 2u);
        // The error field is a longer report, so only the message inside it is looked for. The
        // data field is still sent, as null.
        EXPECT_NE(r[0].find(c.error), std::string::npos) << r[0];
        EXPECT_EQ(r[1], "null");
    }
}

// The thread is stopped in its loop and sent back to the instruction after
// its break instruction, with a new rax: it prints the rax it finds.
TEST_F(RegistersWire, ASetOfRaxIsSeenByTheProgram) {
    // Must run before the loop below, since it also fills in text_start and text_end.
    const uint64_t at = after_trap();
    ASSERT_NE(at, 0u);
    run_to_loop();
    // Stopped in the program's own code, not inside a library call, which
    // the jump would leave with its stack half built.
    for (int tries = 0;; tries++) {
        // Each round resumes the thread and stops it somewhere else. The limit ends the test if
        // the thread is never caught in its own code.
        ASSERT_LT(tries, 1000);
        ASSERT_EQ(w->cmd("RunControl", "suspend", {jstr(t)}), Message{""});
        ASSERT_TRUE(w->wait_event("RunControl", "contextSuspended"));
        std::optional<std::vector<uint8_t>> pc = unb64(regs("get", {rid(16)}).back());
        ASSERT_TRUE(pc && pc->size() == 8);
        uint64_t v = 0;
        // Rebuilds the number from the highest byte down, the reverse of le64.
        for (int i = 7; i >= 0; i--) v = v << 8 | (*pc)[static_cast<size_t>(i)];
        if (v >= text_start && v < text_end)
            break;
        ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(t), "0", "1"}), Message{""});
    }
    // A second connection, opened before the write, shows that a change is announced to every
    // client and not just to the one that made it.
    Wire other(agent.port());
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(regs("set", {rid(0), b64(le64(0x1122334455667788))}), Message{""});
    for (Wire* cl : {&*w, &other}) {
        std::optional<Message> e = cl->wait_event("Registers", "registerChanged");
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, (Message{"Registers", "registerChanged", rid(0)}));
    }
    EXPECT_EQ(regs("get", {rid(0)}), (Message{"", b64(le64(0x1122334455667788))}));
    // A shorter value writes its bytes from offset 0.
    EXPECT_EQ(regs("set", {rid(0), b64({0x99})}), Message{""});
    // Only the lowest byte was replaced: 0x88 became 0x99, so ...7788 reads back as ...7799.
    EXPECT_EQ(regs("get", {rid(0)}), (Message{"", b64(le64(0x1122334455667799))}));
    // Register 16 is rip. Moving it past the break instruction, and past the xor before it, lets
    // the program print rax without clearing it first.
    EXPECT_EQ(regs("set", {rid(16), b64(le64(at))}), Message{""});
    ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(t), "0", "1"}), Message{""});
    EXPECT_EQ(dbg->line(), "rax=1122334455667799");
}

TEST_F(RegistersWire, ARunningThreadIsNeitherReadNorWritten) {
    run_to_loop();
    struct Case {
        const char* what;
        Message reply;
        size_t fields;
        const char* error;
    };
    // The commands run while this array is being initialised, with the thread in its loop. A
    // failed get still has a data field, so it has two fields; a set reply has just the error.
    const Case cases[] = {
        {"get", regs("get", {rid(0)}), 2, "Cannot read register if not stopped"},
        {"set", regs("set", {rid(0), b64(le64(1))}), 1, "Cannot write register if not stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.reply.size(), c.fields);
        EXPECT_NE(c.reply[0].find(c.error), std::string::npos) << c.reply[0];
    }
}

TEST_F(RegistersWire, ListsOfLocationsAreReadAndWrittenTogether) {
    // rax and the low half of rbx.
    EXPECT_EQ(regs("setm", {"[[" + rid(0) + ",0,8],[" + rid(3) + ",0,4,\"extra\"]]",
                            b64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}),
              Message{""});
    // One event for each register written, in the order of the locations. The 12 data bytes were
    // split 8 and 4, and the extra fourth element of the second location did no harm.
    std::optional<Message> e1 = w->wait_event("Registers", "registerChanged");
    std::optional<Message> e2 = w->wait_event("Registers", "registerChanged");
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ((*e1)[2], rid(0));
    EXPECT_EQ((*e2)[2], rid(3));
    // Bytes 2 to 4 of rax are 3, 4, 5 and the low half of rbx is 9 to 12; the reply joins them
    // with nothing in between.
    Message r = regs("getm", {"[[" + rid(0) + ",2,3],[" + rid(3) + ",0,4]]"});
    EXPECT_EQ(r, (Message{"", b64({3, 4, 5, 9, 10, 11, 12})}));

    struct Case {
        const char* what;
        std::string command;
        Message args;
        const char* error;
    };
    // Sizes are checked as offset plus length, so 4 + 5 = 9 does not fit an 8-byte register.
    // Several setm rows begin with a valid location and fail on a later one or on the data length,
    // and the reads after the loop show that the valid part was not written either.
    const Case cases[] = {
        {"getm beyond the register", "getm", {"[[" + rid(0) + ",4,5]]"}, "Invalid data size"},
        {"setm beyond the register", "setm", {"[[" + rid(3) + ",4,5]]", b64({1, 1, 1, 1, 1})}, "Invalid data size"},
        {"setm with less data than the locations",
         "setm",
         {"[[" + rid(0) + ",0,8],[" + rid(3) + ",0,8]]", b64({1})},
         "Invalid data size"},
        {"setm of a debug register",
         "setm",
         {"[[" + rid(0) + ",0,8],[" + rid(61) + ",0,8]]", b64(le64(7))},
         "cannot be written"},
        {"setm in an older frame", "setm", {"[[" + rid(0, "@1") + ",0,8]]", b64(le64(7))}, "Invalid context"},
        {"set of a debug register", "set", {rid(61), b64(le64(0x1000))}, "Register dr0 cannot be written"},
        {"set of dr7", "set", {rid(66), b64(le64(1))}, "Register dr7 cannot be written"},
        {"set of a group", "set", {rid(60), b64({})}, "Register debug cannot be written"},
        {"set in an older frame", "set", {rid(5, "@1"), b64(le64(1))}, "Invalid context"},
        {"set of more bytes than the register", "set", {rid(17), b64(le64(1))}, "Invalid data size"},
        {"get of an unknown context", "get", {"\"R0.P1073741800.1\""}, "Invalid context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message got = regs(c.command, c.args);
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got[0].find(c.error), std::string::npos) << got[0];
        // A failed getm still carries its data field, as an empty string instead of null.
        if (c.command == "getm") {
            EXPECT_EQ(got, (Message{got[0], "\"\""}));
        }
    }
    // None of the refused commands wrote anything.
    EXPECT_EQ(regs("getm", {"[[" + rid(0) + ",0,8],[" + rid(3) + ",0,4],[" + rid(61) + ",0,8]]"}),
              (Message{"", b64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0})}));
    // The sync lets any event sent for the refused commands arrive before they are counted;
    // without it a late one could be missed.
    w->sync();
    EXPECT_EQ(w->count("Registers", "registerChanged"), 0u);
}

TEST_F(RegistersWire, AChangeNamedInTheTopFrameIsAnnouncedWithoutTheFrame) {
    EXPECT_EQ(regs("set", {rid(5, "@0"), b64(le64(42))}), Message{""});
    std::optional<Message> e = w->wait_event("Registers", "registerChanged");
    ASSERT_TRUE(e);
    // Frame 0 holds the thread's live registers, so the event names register 5 without the @0 that
    // the command used.
    EXPECT_EQ((*e)[2], rid(5));
    EXPECT_EQ(regs("get", {rid(5, "@0")}), (Message{"", b64(le64(42))}));
    // An empty value writes nothing and tells no one.
    EXPECT_EQ(regs("set", {rid(5), "\"\""}), Message{""});
    Message s = regs("search", {jstr(t), "{\"Name\":\"rax\"}"});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[0].find("Unsupported command"), std::string::npos);
    EXPECT_EQ(s[1], "null");
    w->sync();
    // Covers the empty set above: had it been announced, the event would be here after the sync.
    EXPECT_EQ(w->count("Registers", "registerChanged"), 0u);
}

} // namespace
