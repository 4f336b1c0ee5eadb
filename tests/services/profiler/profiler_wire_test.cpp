// The Profiler service and the stack-trace sampler over the wire against the
// real agent, attached to a program that spins in one known function: the
// records name that function (bounds from nm -S), its caller above it, and
// every read clears what it returned.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/bp_wire.h"
#include "tests/services/target_wire.h"
#include "tests/support/command_output.h"

namespace {

using target_test::jstr;
using target_test::Message;

const Message kOk = {""};

struct Range {
    uint64_t start = 0;
    uint64_t size = 0;
    bool holds(uint64_t a) const { return a >= start && a < start + size; }
};

// A function's link-time value and size as nm -S gives them.
Range nm_range(const std::string& file, const std::string& name) {
    std::istringstream in(vyr_test::command_output("nm -S " + file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string value, size, type, sym;
        if (!(f >> value >> size >> type >> sym) || sym != name)
            continue;
        return {std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return {};
}

struct Record {
    uint64_t count;
    std::vector<uint64_t> frames; // the program counter, then the return addresses
};

// The records of one "StackTraces" value; nullopt when it is malformed.
std::optional<std::vector<Record>> records_of(const std::string& value) {
    std::smatch m;
    if (!std::regex_search(value, m, std::regex("\"Data\":(\"[^\"]*\")")))
        return std::vector<Record>{};
    if (value.find("\"AddrSize\":8") == std::string::npos)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> data = target_test::unb64(m[1].str());
    if (!data || data->size() % 8 != 0)
        return std::nullopt;
    std::vector<uint64_t> words(data->size() / 8);
    std::memcpy(words.data(), data->data(), data->size());
    std::vector<Record> out;
    for (size_t i = 0; i < words.size();) {
        if (i + 2 > words.size())
            return std::nullopt;
        Record r{words[i], {}};
        const uint64_t f = words[i + 1];
        if (f == 0 || i + 2 + f > words.size())
            return std::nullopt;
        r.frames.assign(words.begin() + static_cast<long>(i) + 2, words.begin() + static_cast<long>(i + 2 + f));
        out.push_back(r);
        i += 2 + f;
    }
    return out;
}

class ProfilerWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(agent.port(), 0);
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
    }

    void start() {
        dbg.emplace(VYR_DEBUGGEE_PROFILED);
        const uint64_t here = dbg->address("spin_here");
        const uint64_t caller = dbg->address("spin_caller");
        ASSERT_NE(here, 0u);
        ASSERT_NE(caller, 0u);
        spin_here = nm_range(VYR_DEBUGGEE_PROFILED, "spin_here");
        spin_caller = nm_range(VYR_DEBUGGEE_PROFILED, "spin_caller");
        ASSERT_NE(spin_here.size, 0u);
        ASSERT_NE(spin_caller.size, 0u);
        const uint64_t bias = here - spin_here.start;
        ASSERT_EQ(caller - spin_caller.start, bias);
        spin_here.start += bias;
        spin_caller.start += bias;
        process = dbg->id();
        thread = dbg->thread_id();
    }
    void attach() {
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(process)}), kOk);
        ASSERT_TRUE(bp_wire::wait_suspended(*w, thread));
    }
    void resume() { ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(thread), "0", "1"}), kOk); }
    Message configure(target_test::Wire& on, const std::string& id, const std::string& cfg) {
        return on.cmd("Profiler", "configure", {jstr(id), cfg});
    }
    // The reply of read: error field and the array.
    Message read(target_test::Wire& on) { return on.cmd("Profiler", "read", {jstr(thread)}); }
    // Reads until the records of one value hold at least `samples` samples;
    // every read clears, so the records of all reads are gathered.
    std::vector<Record> gather(target_test::Wire& on, uint64_t samples) {
        std::vector<Record> all;
        uint64_t seen = 0;
        const long long end = vyr_test::wire_now_ms() + vyr_test::kWireGuardMs;
        while (seen < samples && vyr_test::wire_now_ms() < end) {
            Message r = read(on);
            if (r.size() != 2 || !r[0].empty()) {
                ADD_FAILURE() << "read failed";
                break;
            }
            std::optional<std::vector<Record>> recs = records_of(r[1]);
            if (!recs) {
                ADD_FAILURE() << "malformed data " << r[1];
                break;
            }
            for (const Record& rec : *recs) seen += rec.count;
            all.insert(all.end(), recs->begin(), recs->end());
            usleep(20000);
        }
        return all;
    }

    // The debuggee goes after the agent: a traced program killed while the
    // agent still traces it is reaped by the agent first.
    std::optional<target_test::Debuggee> dbg;
    target_test::Agent agent;
    std::optional<target_test::Wire> w;
    Range spin_here, spin_caller;
    std::string process, thread;
};

TEST_F(ProfilerWire, CapabilitiesNameStackTraces) {
    start();
    attach();
    EXPECT_EQ(w->cmd("Profiler", "getCapabilities", {jstr(thread)}), (Message{"", "{\"StackTraces\":{}}"}));
    EXPECT_EQ(w->cmd("Profiler", "getCapabilities", {jstr(process)}), (Message{"", "{\"StackTraces\":{}}"}));
    Message r = w->cmd("Profiler", "getCapabilities", {jstr("P999999999")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":"), std::string::npos);
    EXPECT_EQ(r[1], "{}");
    r = w->cmd("Profiler", "read", {jstr("P999999999")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0], "");
    EXPECT_EQ(r[1], "null");
}

TEST_F(ProfilerWire, FrameCnt1CountsProgramCountersInsideTheSpinningFunction) {
    start();
    attach();
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":1}"), kOk);
    resume();
    std::vector<Record> recs = gather(*w, 5);
    ASSERT_FALSE(recs.empty());
    for (const Record& r : recs) {
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_GT(r.count, 0u);
        EXPECT_TRUE(spin_here.holds(r.frames[0])) << std::hex << r.frames[0];
    }
}

TEST_F(ProfilerWire, FrameCnt3GivesTheCallerAsFirstReturnAddress) {
    start();
    attach();
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":3}"), kOk);
    resume();
    std::vector<Record> recs = gather(*w, 3);
    ASSERT_FALSE(recs.empty());
    for (const Record& r : recs) {
        ASSERT_GE(r.frames.size(), 2u);
        ASSERT_LE(r.frames.size(), 3u);
        EXPECT_TRUE(spin_here.holds(r.frames[0])) << std::hex << r.frames[0];
        EXPECT_TRUE(spin_caller.holds(r.frames[1])) << std::hex << r.frames[1];
    }
}

// The largest FrameCnt walks the whole stack, and no further than it goes.
TEST_F(ProfilerWire, LargestFrameCntWalksTheWholeStack) {
    start();
    attach();
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":4294967295}"), kOk);
    resume();
    std::vector<Record> recs = gather(*w, 2);
    ASSERT_FALSE(recs.empty());
    for (const Record& r : recs) {
        // spin_here, spin_caller, main and what called main.
        ASSERT_GE(r.frames.size(), 4u);
        EXPECT_LE(r.frames.size(), 1001u);
        EXPECT_TRUE(spin_caller.holds(r.frames[1])) << std::hex << r.frames[1];
    }
}

// While the thread is suspended nothing is sampled: the first read takes
// what was collected, the second finds nothing.
TEST_F(ProfilerWire, ReadRightAfterReadGivesOnlyTheFormat) {
    start();
    attach();
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":2}"), kOk);
    resume();
    ASSERT_FALSE(gather(*w, 1).empty());
    ASSERT_EQ(w->cmd("RunControl", "suspend", {jstr(thread)}), kOk);
    ASSERT_TRUE(bp_wire::wait_suspended(*w, thread));
    read(*w);
    EXPECT_EQ(read(*w), (Message{"", "[{\"Format\":\"StackTraces\"}]"}));
}

TEST_F(ProfilerWire, EmptyConfigurationLeavesNothing) {
    start();
    attach();
    EXPECT_EQ(configure(*w, thread, "{}"), kOk);
    EXPECT_EQ(read(*w), (Message{"", "[]"}));
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":1}"), kOk);
    EXPECT_EQ(read(*w), (Message{"", "[{\"Format\":\"StackTraces\"}]"}));
    EXPECT_EQ(configure(*w, thread, "null"), kOk);
    EXPECT_EQ(read(*w), (Message{"", "[]"}));
    // A member the service does not read still makes a configuration: the
    // sampler is configured with FrameCnt 0 and keeps no instance.
    ASSERT_EQ(configure(*w, thread, "{\"Other\":[1,2]}"), kOk);
    EXPECT_EQ(read(*w), (Message{"", "[]"}));
}

TEST_F(ProfilerWire, MalformedCountClosesTheChannel) {
    start();
    attach();
    target_test::Wire other(agent.port());
    ASSERT_TRUE(other.ok);
    const char z = '\0';
    other.send_body(std::string("C") + z + "x" + z + "Profiler" + z + "configure" + z + jstr(thread) + z +
                    "{\"FrameCnt\":\"x\"}" + z);
    EXPECT_FALSE(other.call("Locator", "sync", {}));
    EXPECT_EQ(read(*w), (Message{"", "[]"}));
}

// The configuration waits for the thread and applies when it is created.
TEST_F(ProfilerWire, ConfigurationMadeBeforeTheAttachStartsSampling) {
    start();
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":1}"), kOk);
    attach();
    resume();
    std::vector<Record> recs = gather(*w, 3);
    ASSERT_FALSE(recs.empty());
    for (const Record& r : recs) EXPECT_TRUE(spin_here.holds(r.frames[0])) << std::hex << r.frames[0];
}

TEST_F(ProfilerWire, TwoChannelsKeepSeparateData) {
    start();
    attach();
    target_test::Wire other(agent.port());
    ASSERT_TRUE(other.ok);
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":1}"), kOk);
    ASSERT_EQ(configure(other, thread, "{\"FrameCnt\":2}"), kOk);
    resume();
    std::vector<Record> mine = gather(*w, 3);
    std::vector<Record> theirs = gather(other, 3);
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(theirs.empty());
    for (const Record& r : mine) EXPECT_EQ(r.frames.size(), 1u);
    for (const Record& r : theirs) EXPECT_EQ(r.frames.size(), 2u);
    // One channel's empty configuration leaves the other's in place.
    ASSERT_EQ(configure(other, thread, "{}"), kOk);
    EXPECT_EQ(read(other), (Message{"", "[]"}));
    EXPECT_FALSE(gather(*w, 1).empty());
}

// A closing channel takes its configuration along; the thread goes on
// running for the other channel.
TEST_F(ProfilerWire, ChannelCloseEndsItsConfiguration) {
    start();
    attach();
    {
        target_test::Wire other(agent.port());
        ASSERT_TRUE(other.ok);
        ASSERT_EQ(configure(other, thread, "{\"FrameCnt\":4}"), kOk);
        resume();
        EXPECT_FALSE(gather(other, 1).empty());
    }
    ASSERT_EQ(configure(*w, thread, "{\"FrameCnt\":1}"), kOk);
    EXPECT_FALSE(gather(*w, 2).empty());
}

} // namespace
