// The Memory service over the wire: the real agent attached to the looper
// debuggee, whose 1 MiB pattern (byte i holds i * 7 + 3) ends at an
// unmapped page; what the agent writes is checked through /proc/<pid>/mem.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/services/target_wire.h"

namespace {

using namespace target_test;

// Drives the agent's Memory commands over a socket and checks each result twice: the reply or
// event text, and the bytes really held by the debuggee. The fixture starts an agent and a
// debuggee, attaches the one to the other and hands each test an open connection. Tests then send
// get, set, fill and the context queries, and compare memory with the formula here, which gives
// the expected byte for any offset without a stored copy. Writes go into a debuggee that belongs
// to one test, but cases inside a test share its memory, so they use separate areas or restore
// what they changed.
uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// Takes an offset into the pattern, not an address, so callers subtract the pattern's start first.
// Values wrap at 256: offset 36 gives 255 and offset 37 gives 6.
std::vector<uint8_t> pattern_bytes(uint64_t from, size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++) v[i] = pattern_byte(from + i);
    return v;
}

class MemoryWire : public ::testing::Test {
protected:
    // The ASSERT macros leave only this function, but gtest then skips the test body, so tests can
    // use dbg and w without checking them.
    void SetUp() override {
        ASSERT_GT(agent.port(), 0);
        dbg.emplace(VYR_DEBUGGEE_LOOPER);
        pattern = dbg->value("pattern");
        hole = dbg->value("hole");
        ASSERT_NE(dbg->value("go"), 0u);
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
        // A reply with a single empty field means success: the field carries the error text.
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
    }
    Message mem(const std::string& name, const Message& args) { return w->cmd("Memory", name, args); }
    // "get" of size bytes at addr: the reply fields.
    Message get(uint64_t addr, long size, const std::string& id = "") {
        // An empty id stands for the attached process; tests pass another id only to provoke a
        // refusal. The size is signed so that a negative one can be sent.
        return mem("get", {jstr(id.empty() ? dbg->id() : id), hex(addr), "1", std::to_string(size), "0"});
    }

    // The debuggee goes after the agent: a traced program cannot be reaped
    // before its tracer lets go of it.
    std::optional<Debuggee> dbg;
    // Members are destroyed in reverse order, so the connection closes first, then the agent goes,
    // then the debuggee. Keeping dbg optional lets it be declared ahead of the agent yet started
    // later, in SetUp.
    Agent agent;
    std::optional<Wire> w;
    uint64_t pattern = 0;
    // First unmapped address, equal to pattern plus 1 MiB. Tests rely on this when they turn a
    // distance before the hole into a pattern offset.
    uint64_t hole = 0;
};

TEST_F(MemoryWire, GetReturnsTheBytesOfTheProgramInOneBinary) {
    struct Case {
        const char* what;
        uint64_t offset;
        long size;
    };
    const Case cases[] = {
        {"40000 bytes: chunks of 16384, 16384 and 7232", 0, 40000},
        {"three bytes at an address ending in 6", 6, 3},
        {"one chunk exactly", 100, 16384},
        {"the last bytes before the hole", (1 << 20) - 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message r = get(pattern + c.offset, c.size);
        ASSERT_EQ(r.size(), 3u);
        std::optional<std::vector<uint8_t>> data = unb64(r[0]);
        ASSERT_TRUE(data);
        // For the case at offset 6 this expects the bytes 45, 52 and 59.
        EXPECT_EQ(*data, pattern_bytes(c.offset, static_cast<size_t>(c.size)));
        EXPECT_EQ(r[1], "");
        EXPECT_EQ(r[2], "null");
    }
    // A read of nothing succeeds, with an empty string as data and null in place of the range
    // list.
    EXPECT_EQ(get(pattern, 0), (Message{"\"\"", "", "null"}));
}

TEST_F(MemoryWire, AReadAcrossTheUnmappedPageGivesZerosAndTheTwoRanges) {
    struct Case {
        const char* what;
        uint64_t before; // bytes read before the hole
        long size;
        // The first case has 300 - 100 = 200 bytes past the hole and reports them all. The second
        // has 23606 left but reports only 4096, so this figure is not always the rest of the
        // request.
        uint64_t bad; // size of the failed area reported
    };
    const Case cases[] = {
        // The failing area is probed up to the end of the request.
        {"in the first chunk", 100, 300, 200},
        // The second chunk fails 10 bytes in; the rest is sent as zeros unread.
        {"in the second chunk", 16384 + 10, 40000, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t at = hole - c.before;
        Message r = get(at, c.size);
        ASSERT_EQ(r.size(), 3u);
        std::optional<std::vector<uint8_t>> data = unb64(r[0]);
        ASSERT_TRUE(data);
        std::vector<uint8_t> want = pattern_bytes((1 << 20) - c.before, static_cast<size_t>(c.before));
        // The data keeps the requested length even when the read fails: the second case expects
        // 16394 pattern bytes followed by 23606 zeros.
        want.resize(static_cast<size_t>(c.size), 0);
        EXPECT_EQ(*data, want);
        EXPECT_NE(r[1], "");
        const std::string good = "{\"addr\":" + hex(at) + ",\"size\":" + std::to_string(c.before) + ",\"stat\":0}";
        const std::string bad =
            "{\"addr\":" + hex(hole) + ",\"size\":" + std::to_string(c.bad) + ",\"stat\":6,\"msg\":";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It leaves the wording of the message open.
        EXPECT_EQ(r[2].rfind("[" + good + "," + bad, 0), 0u) << r[2];
        EXPECT_EQ(r[2].substr(r[2].size() - 2), "}]");
    }
}

TEST_F(MemoryWire, RefusedCommandsReportTheErrorWithAnEmptyRangeList) {
    struct Case {
        const char* what;
        Message reply;
        Message expected_but_error; // the reply with the error field left empty
        const char* error;
    };
    const std::string p = jstr(dbg->id());
    // The commands run while this array is being built, in the order listed, so all of them have
    // been answered before the loop checks the first reply.
    const Case cases[] = {
        {"get of a negative size", get(pattern, -1), {"\"\"", "", "[]"}, "Invalid data size"},
        {"fill of a negative size",
         mem("fill", {p, hex(pattern), "1", "-5", "0", "[1]"}),
         {"", "[]"},
         "Invalid data size"},
        {"get on an unknown context",
         get(pattern, 8, "P1073741800"),
         {b64(std::vector<uint8_t>(8)), "", "[]"},
         "Invalid context"},
        {"set on an unknown context",
         mem("set", {jstr("P1073741800"), hex(pattern), "1", "2", "0", b64({1, 2})}),
         {"", "[]"},
         "Invalid context"},
        {"fill on an unknown context",
         mem("fill", {jstr("P1073741800"), hex(pattern), "1", "2", "0", "[1]"}),
         {"", "[]"},
         "Invalid context"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.reply.size(), c.expected_but_error.size());
        Message got = c.reply;
        // The error is the last field but one in both layouts: index 1 of the three fields of get,
        // index 0 of the two of set and fill. The size check above keeps the subtraction from
        // wrapping.
        const size_t err_at = got.size() - 2;
        EXPECT_NE(got[err_at].find(c.error), std::string::npos) << got[err_at];
        // Blanking the error once its text is checked lets the remaining fields be compared
        // exactly in one step.
        got[err_at] = "";
        EXPECT_EQ(got, c.expected_but_error);
    }
    // Nothing was written by any of them.
    EXPECT_EQ(dbg->mem(pattern, 8), pattern_bytes(0, 8));
    EXPECT_EQ(w->count("Memory", "memoryChanged"), 0u);
}

TEST_F(MemoryWire, SetWritesAllTheDataAndTellsEveryClient) {
    // A second connection that sends no command, to show that the event is not limited to the
    // client that made the change.
    Wire other(agent.port());
    ASSERT_TRUE(other.ok);
    struct Case {
        const char* what;
        uint64_t offset;
        size_t data_size;
        // Size stated in the command. In the first case it is 4 while 10 bytes are sent, and the
        // data decides: all 10 are written and reported.
        long size_arg;
    };
    const Case cases[] = {
        {"more data than the size argument", 1000, 10, 4},
        {"unaligned, across chunks", 5003, 40000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data(c.data_size);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
        const uint64_t at = pattern + c.offset;
        Message r = mem("set", {jstr(dbg->id()), hex(at), "1", std::to_string(c.size_arg), "0", b64(data)});
        EXPECT_EQ(r, (Message{"", "null"}));
        EXPECT_EQ(dbg->mem(at, data.size()), data);
        // The four bytes after the data must still hold the pattern, which catches a write that
        // runs too far. This needs cases that do not overlap: the first ends at offset 1010, the
        // next starts at 5003.
        EXPECT_EQ(dbg->mem(at + data.size(), 4), pattern_bytes(c.offset + data.size(), 4));
        const std::string args = "[{\"addr\":" + hex(at) + ",\"size\":" + std::to_string(c.data_size) + "}]";
        for (Wire* cl : {&*w, &other}) {
            std::optional<Message> e = cl->wait_event("Memory", "memoryChanged");
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, (Message{"Memory", "memoryChanged", jstr(dbg->id()), args}));
        }
    }
}

TEST_F(MemoryWire, ASetIntoTheHoleWritesWhatItCanAndReportsTheRest) {
    // Only 4 of the 12 bytes fit before the hole. The write is not all or nothing: those 4 stay
    // written and the other 8 are reported as failed.
    const uint64_t at = hole - 4;
    Message r = mem("set", {jstr(dbg->id()), hex(at), "1", "12", "0", b64({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9})});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0], "");
    EXPECT_EQ(r[1].rfind("[{\"addr\":" + hex(at) + ",\"size\":4,\"stat\":0},{\"addr\":" + hex(hole) +
                             ",\"size\":8,\"stat\":10,\"msg\":",
                         0),
              0u)
        << r[1];
    EXPECT_EQ(dbg->mem(at, 4), (std::vector<uint8_t>{9, 9, 9, 9}));
    // The event tells of the data received, whether or not it was written.
    std::optional<Message> e = w->wait_event("Memory", "memoryChanged");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], "[{\"addr\":" + hex(at) + ",\"size\":12}]");
}

TEST_F(MemoryWire, FillRepeatsThePattern) {
    struct Case {
        const char* what;
        std::string values;
        long size;
        std::vector<uint8_t> expected;
    };
    // Values are cut to their low eight bits: 257 becomes 1 and -1 becomes 255.
    const Case cases[] = {
        {"[1, 2] over 7 bytes", "[1,2]", 7, {1, 2, 1, 2, 1, 2, 1}},
        {"an empty list writes zeros", "[]", 5, {0, 0, 0, 0, 0}},
        {"each value is taken as one byte", "[257,-1]", 3, {1, 255, 1}},
        {"size 0 writes nothing", "[7]", 0, {}},
    };
    uint64_t at = pattern + 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message r = mem("fill", {jstr(dbg->id()), hex(at), "1", std::to_string(c.size), "0", c.values});
        EXPECT_EQ(r, (Message{"", "null"}));
        EXPECT_EQ(dbg->mem(at, c.expected.size()), c.expected);
        // The byte after the filled area is untouched.
        EXPECT_EQ(dbg->mem(at + c.expected.size(), 1), pattern_bytes(at + c.expected.size() - pattern, 1));
        std::optional<Message> e = w->wait_event("Memory", "memoryChanged");
        ASSERT_TRUE(e);
        // The event is expected for the size 0 case too, with a size of 0.
        EXPECT_EQ((*e)[3], "[{\"addr\":" + hex(at) + ",\"size\":" + std::to_string(c.size) + "}]");
        // Moves on to bytes no earlier case touched, since the check after the filled area expects
        // the original pattern there. A new case has to stay below 32 bytes.
        at += 32;
    }
    // A long fill is written in widened pieces: 100000 bytes of 1 2 3.
    Message r = mem("fill", {jstr(dbg->id()), hex(pattern + 3), "1", "100000", "0", "[1,2,3]"});
    EXPECT_EQ(r, (Message{"", "null"}));
    std::vector<uint8_t> got = dbg->mem(pattern + 3, 100000);
    ASSERT_EQ(got.size(), 100000u);
    // The sequence must carry on across the joins between pieces. A piece whose length is no
    // multiple of 3 and that restarted at 1 would show up here, at the first wrong index.
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], i % 3 + 1) << i;
}

// The process owns the memory; its threads have none of their own.
TEST_F(MemoryWire, ContextsWithMemoryAreListedAndDescribed) {
    // This event stems from the attach in SetUp. Requiring three fields makes the access to index
    // 2 below valid.
    std::optional<Message> added =
        w->wait_event([&](const Message& e) { return e.size() >= 3 && e[0] == "Memory" && e[1] == "contextAdded"; });
    ASSERT_TRUE(added);
    w->sync();
    const std::string p = jstr(dbg->id());
    const std::string t = jstr(dbg->thread_id());
    const std::string process_obj = "{\"ID\":" + p + ",\"ProcessID\":" + p +
                                    ",\"BigEndian\":false,\"AddressSize\":8,"
                                    "\"AccessTypes\":[\"instruction\",\"data\",\"user\"]}";
    struct Case {
        const char* what;
        Message reply;
        Message expected;
    };
    const Case cases[] = {
        {"contextAdded", {(*added)[2]}, {"[" + process_obj + "]"}},
        {"top level", mem("getChildren", {"\"\""}), {"", "[" + p + "]"}},
        {"threads have no memory of their own", mem("getChildren", {p}), {"", "[]"}},
        {"unknown parent", mem("getChildren", {"\"P1073741800\""}), {"", "[]"}},
        {"process", mem("getContext", {p}), {"", process_obj}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message got = c.reply;
        // The process carries the program's name when the back end knows it.
        std::string& obj = got.back();
        // Cuts from the name up to the BigEndian property, so the exact comparison holds with or
        // without a name. Replies that have none, such as the lists of children, pass through
        // unchanged.
        size_t at = obj.find(",\"Name\":");
        if (at != std::string::npos)
            obj.erase(at, obj.find(",\"BigEndian\"", at) - at);
        EXPECT_EQ(got, c.expected);
    }
    // A thread that exists is refused just like an id that does not: an error and a null object.
    for (const std::string& id : {t, std::string("\"P1073741800\"")}) {
        SCOPED_TRACE(id);
        Message r = mem("getContext", {id});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_NE(r[0].find("Invalid context"), std::string::npos);
        EXPECT_EQ(r[1], "null");
    }
}

TEST_F(MemoryWire, AProgramThatRanAndStoppedAgainIsRead) {
    // The eight bytes are the 64-bit value 1 in little-endian order, written while the program is
    // still stopped.
    Message r = mem("set", {jstr(dbg->id()), hex(dbg->value("go")), "8", "8", "0", b64({1, 0, 0, 0, 0, 0, 0, 0})});
    ASSERT_EQ(r, (Message{"", "null"}));
    // The resume names the thread, while the memory commands name the process.
    ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(dbg->thread_id()), "0", "1"}), Message{""});
    // The program stops at its int3 and is reported suspended.
    ASSERT_TRUE(w->wait_event("RunControl", "contextSuspended"));
    Message g = get(pattern, 16);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(unb64(g[0]).value_or(std::vector<uint8_t>{}), pattern_bytes(0, 16));
}

} // namespace

namespace {

// Code pages are mapped read-only; the agent writes them as a debugger must.
TEST_F(MemoryWire, ReadOnlyCodeIsWrittenAndReadBack) {
    std::ifstream maps("/proc/" + std::to_string(dbg->pid()) + "/maps");
    std::string line;
    uint64_t text = 0;
    while (std::getline(maps, line)) {
        // Selects the program's own private code mapping: the permissions rule out its data, and
        // the file name rules out shared libraries.
        if (line.find(" r-xp ") != std::string::npos && line.find("looper") != std::string::npos) {
            // Parsing stops at the dash between the two addresses, which leaves the start of the
            // mapping.
            text = std::strtoull(line.c_str(), nullptr, 16);
            break;
        }
    }
    // Zero means that no line matched; the offsets below would then point at nothing useful.
    ASSERT_NE(text, 0u);
    struct Case {
        const char* what;
        uint64_t offset;
        size_t size;
    };
    const Case cases[] = {
        {"a long unaligned range", 3, 100},
        {"one byte", 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> before = dbg->mem(text + c.offset, c.size);
        std::vector<uint8_t> changed = before;
        // XOR with a non-zero constant alters every byte, so a write that had no effect cannot
        // pass the comparison.
        for (uint8_t& b : changed) b = static_cast<uint8_t>(b ^ 0x5a);
        const std::string id = jstr(dbg->id());
        EXPECT_EQ(mem("set", {id, hex(text + c.offset), "1", std::to_string(c.size), "0", b64(changed)}),
                  (Message{"", "null"}));
        // Read through /proc first, then through the agent, so an agent that merely returned its
        // own idea of the data would be caught.
        EXPECT_EQ(dbg->mem(text + c.offset, c.size), changed);
        Message r = get(text + c.offset, static_cast<long>(c.size));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(unb64(r[0]).value_or(std::vector<uint8_t>{}), changed);
        // Puts the original code back, which also exercises a second write to the same place.
        EXPECT_EQ(mem("set", {id, hex(text + c.offset), "1", std::to_string(c.size), "0", b64(before)}),
                  (Message{"", "null"}));
        EXPECT_EQ(dbg->mem(text + c.offset, c.size), before);
    }
}

} // namespace
