// The peer registry: properties, the rules for adding a peer whose ID is
// already listed, removal, iteration, listeners, the log line and the sweep
// that forgets stale peers (driven through the real event loop on a test clock).
#include "framework/peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/config.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// The ID is copied as text because the record behind a PS_EVENT_REMOVED event is gone by the time
// the test looks at it. The pointer is kept for comparing addresses, as the keep-or-replace cases
// do.
struct Event {
    std::string id;
    PeerServerEvent type;
    PeerServer* ps;
};

// Points to the event vector of the running fixture and is null between tests. record_listener
// compares its own argument with it.
std::vector<Event>* recorded = nullptr;

void record_listener(PeerServer* ps, PeerServerEvent type, void* args) {
    auto* log = static_cast<std::vector<Event>*>(args);
    // The argument is the address of a fixture member, so it is compared before anything is read
    // or written through it.
    if (log != recorded)
        return; // a listener of an earlier test in this process
    log->push_back(Event{ps->id != nullptr ? ps->id : "", type, ps});
}

// Builds a record that is not listed yet. Each name and value is a fresh loc_strdup copy that is
// handed over and not freed here. A null ID leaves the peer without one.
PeerServer* make_peer(const char* id, const Props& props, unsigned flags) {
    PeerServer* ps = peer_server_alloc();
    if (id != nullptr)
        peer_server_addprop(ps, loc_strdup(PEER_PROP_ID), loc_strdup(id));
    for (const auto& [name, value] : props)
        peer_server_addprop(ps, loc_strdup(name.c_str()), loc_strdup(value.c_str()));
    // Flags are set before the peer is added because peer_server_add weighs them: a copy without
    // PS_FLAG_LOCAL does not displace a listed local peer.
    ps->flags = flags;
    return ps;
}

Props props_of(const PeerServer* ps) {
    Props p;
    // The first `ind` entries are in use, while `max` is the capacity. The ID is not among them,
    // since peer_server_addprop keeps it in `id`.
    for (unsigned i = 0; i < ps->ind; i++) p.emplace_back(ps->list[i].name, ps->list[i].value);
    return p;
}

int collect_id(PeerServer* ps, void* args) {
    static_cast<std::vector<std::string>*>(args)->push_back(ps->id != nullptr ? ps->id : "");
    // Zero lets the walk go on; another value would end it and become the result of
    // peer_server_iter.
    return 0;
}

// Returns copies, newest peer first, so a caller such as TearDown can remove peers while it loops
// over the result.
std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    peer_server_iter(collect_id, &ids);
    return ids;
}

time_t fake_now = 1000;
unsigned clock_reads = 0;
// Zero means no stop is armed. Otherwise it is the value of clock_reads at which the loop ends, so
// tests set it to clock_reads + 1 to stop at the next read.
unsigned stop_after_reads = 0;

// The test clock; it ends the event loop after the given number of reads, so
// a test can wait for exactly one sweep without any timing of its own.
time_t fake_clock() {
    clock_reads++;
    // With clock_reads at 5 and the stop armed at 6, the next read raises the count to 6 and
    // cancels the loop. Clearing the limit first keeps later reads from cancelling again.
    if (stop_after_reads != 0 && clock_reads >= stop_after_reads) {
        stop_after_reads = 0;
        cancel_event_loop();
    }
    return fake_now;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        recorded = &events;
        peer_server_add_listener(record_listener, &events);
        fake_now = 1000;
        peer_server_set_test_timing(fake_clock, 1000);
    }
    void TearDown() override {
        // Peers go while `recorded` still points to a live vector and the test clock is in place.
        // A peer without an ID shows up here as an empty string that matches no record, so a test
        // that adds one has to sweep it itself.
        for (const std::string& id : listed_ids()) peer_server_remove(id.c_str());
        recorded = nullptr;
        peer_server_set_test_timing(nullptr, 0);
    }
    std::vector<Event> events;
};

// Each case fills an unlisted record and compares its ID and its ordered list. Adding Name=A,
// Host=h, Name=B gives Name=B, Host=h: the repeated name takes the new value but keeps its first
// position.
TEST_F(PeerTest, AddpropKeepsOrderReplacesInPlaceAndTakesTheId) {
    struct Case {
        const char* name;
        Props input;    // name/value pairs in the order they are added
        const char* id; // expected ID, null for none
        Props expected; // expected properties in order
    };
    const Case cases[] = {
        {"plain", {{"Name", "A"}, {"Host", "h"}}, nullptr, {{"Name", "A"}, {"Host", "h"}}},
        {"ID is not a property", {{"ID", "x"}, {"Name", "A"}}, "x", {{"Name", "A"}}},
        {"later ID wins", {{"ID", "x"}, {"ID", "y"}}, "y", {}},
        {"repeat replaces in place",
         {{"Name", "A"}, {"Host", "h"}, {"Name", "B"}},
         nullptr,
         {{"Name", "B"}, {"Host", "h"}}},
        {"empty value", {{"Port", ""}}, nullptr, {{"Port", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerServerPtr ps(peer_server_alloc());
        for (const auto& [n, v] : c.input) peer_server_addprop(ps.get(), loc_strdup(n.c_str()), loc_strdup(v.c_str()));
        if (c.id == nullptr) {
            EXPECT_EQ(ps->id, nullptr);
        } else {
            ASSERT_NE(ps->id, nullptr);
            EXPECT_STREQ(ps->id, c.id);
        }
        EXPECT_EQ(props_of(ps.get()), c.expected);
        // Filling in properties does not list a peer; only peer_server_add is expected to set
        // this.
        EXPECT_EQ(ps->listed, 0);
    }
}

TEST_F(PeerTest, PropertyListGrowsPastItsFirstCapacity) {
    PeerServerPtr ps(peer_server_alloc());
    EXPECT_EQ(ps->max, 8u);
    Props expected;
    for (int i = 0; i < 20; i++) {
        std::string n = "p" + std::to_string(i), v = "v" + std::to_string(i);
        peer_server_addprop(ps.get(), loc_strdup(n.c_str()), loc_strdup(v.c_str()));
        expected.emplace_back(n, v);
    }
    // Twenty entries outgrow 8 and then 16, so a capacity that doubles ends at 32. The comparison
    // below shows that the entries survive the moves in order.
    EXPECT_EQ(ps->max, 32u);
    EXPECT_EQ(props_of(ps.get()), expected);
    EXPECT_STREQ(peer_server_getprop(ps.get(), "p19", "none"), "v19");
    // The third argument is what a missing name returns, so "none" comes back for p20, and null is
    // a valid default too.
    EXPECT_STREQ(peer_server_getprop(ps.get(), "p20", "none"), "none");
    EXPECT_EQ(peer_server_getprop(ps.get(), "P1", nullptr), nullptr); // names are case-sensitive
    // Freeing null must be accepted as a call that does nothing.
    peer_server_free(nullptr);
}

// What adding a peer does when its ID is listed already.
TEST_F(PeerTest, AddingAListedIdFollowsTheKeepOrReplaceRules) {
    constexpr unsigned L = PS_FLAG_LOCAL, D = PS_FLAG_DISCOVERABLE;
    struct Case {
        const char* name;
        Props old_props;
        unsigned old_flags;
        Props new_props;
        unsigned new_flags;
        PeerServerEvent event; // the one event expected
        bool old_kept;         // the listed record stays
        unsigned flags_after;
        Props props_after;
    };
    // Properties compare as a set, so another order is still a heart beat and the old record keeps
    // its own order. A value, an addition or a loss that differs replaces the record. The
    // exception is a copy without the local flag: it leaves a local peer's properties and its L |
    // D flags as they were.
    const Case cases[] = {
        {"same properties",
         {{"Host", "h"}, {"Port", "1"}},
         D,
         {{"Host", "h"}, {"Port", "1"}},
         D,
         PS_EVENT_HEART_BEAT,
         true,
         D,
         {{"Host", "h"}, {"Port", "1"}}},
        {"same properties in another order",
         {{"Host", "h"}, {"Port", "1"}},
         D,
         {{"Port", "1"}, {"Host", "h"}},
         D,
         PS_EVENT_HEART_BEAT,
         true,
         D,
         {{"Host", "h"}, {"Port", "1"}}},
        {"same properties, new flags taken",
         {{"Host", "h"}},
         D,
         {{"Host", "h"}},
         D | PS_FLAG_PRIVATE,
         PS_EVENT_HEART_BEAT,
         true,
         D | PS_FLAG_PRIVATE,
         {{"Host", "h"}}},
        {"other value", {{"Host", "h"}}, D, {{"Host", "g"}}, D, PS_EVENT_CHANGED, false, D, {{"Host", "g"}}},
        {"one more property",
         {{"Host", "h"}},
         D,
         {{"Host", "h"}, {"Port", "1"}},
         D,
         PS_EVENT_CHANGED,
         false,
         D,
         {{"Host", "h"}, {"Port", "1"}}},
        {"one property less",
         {{"Host", "h"}, {"Port", "1"}},
         D,
         {{"Host", "h"}},
         D,
         PS_EVENT_CHANGED,
         false,
         D,
         {{"Host", "h"}}},
        {"remote copy of a local peer",
         {{"Host", "h"}},
         L | D,
         {{"Host", "other"}},
         D,
         PS_EVENT_HEART_BEAT,
         true,
         L | D,
         {{"Host", "h"}}},
        {"local peer with new properties",
         {{"Host", "h"}},
         L | D,
         {{"Host", "g"}},
         L | D,
         PS_EVENT_CHANGED,
         false,
         L | D,
         {{"Host", "g"}}},
        {"remote peer becomes local",
         {{"Host", "h"}},
         D,
         {{"Host", "h"}},
         L | D,
         PS_EVENT_HEART_BEAT,
         true,
         L | D,
         {{"Host", "h"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_now = 1000;
        PeerServer* old_ps = peer_server_add(make_peer("P", c.old_props, c.old_flags), 60);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, PS_EVENT_ADDED);
        EXPECT_EQ(old_ps->listed, 1);
        EXPECT_EQ(old_ps->creation_time, 1000);
        EXPECT_EQ(old_ps->expiration_time, 1060);
        events.clear();

        // The second add comes 30 later with another lifetime, so the times tell the outcomes
        // apart. Expiration becomes 1030 + 120 = 1150 in either case, while creation stays 1000
        // for a kept record and is 1030 for a new one.
        fake_now = 1030;
        PeerServer* new_ps = make_peer("P", c.new_props, c.new_flags);
        // The result has to be used from here on, because just one of the two records stays
        // listed. The other is compared below by address alone and not read again.
        PeerServer* listed = peer_server_add(new_ps, 120);
        ASSERT_EQ(events.size(), 1u) << "no removal before a change";
        EXPECT_EQ(events[0].type, c.event);
        EXPECT_EQ(events[0].ps, listed);
        EXPECT_EQ(listed, c.old_kept ? old_ps : new_ps);
        EXPECT_EQ(peer_server_find("P"), listed);
        EXPECT_EQ(listed->listed, 1);
        EXPECT_EQ(listed->flags, c.flags_after);
        EXPECT_EQ(props_of(listed), c.props_after);
        EXPECT_EQ(listed->expiration_time, 1150);
        EXPECT_EQ(listed->creation_time, c.old_kept ? 1000 : 1030);
        EXPECT_EQ(listed_ids(), std::vector<std::string>{"P"});

        // Empties the registry for the next case, whose first add must report PS_EVENT_ADDED as
        // its single event.
        peer_server_remove("P");
        events.clear();
    }
}

TEST_F(PeerTest, RegistryIsNewestFirstAndIterationStopsAtNonZero) {
    for (const char* id : {"A", "B", "C"}) peer_server_add(make_peer(id, {}, 0), 60);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"C", "B", "A"}));

    // A changed peer is listed anew, at the head.
    peer_server_add(make_peer("A", {{"Name", "x"}}, 0), 60);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"A", "C", "B"}));

    struct Case {
        const char* stop_at;
        int expected;
        std::vector<std::string> visited;
    };
    // The registry reads A, C, B at this point. Stopping at B visits all three yet still returns
    // the callback's 7; a name that is not listed gives 0 after a full walk.
    const Case cases[] = {
        {"A", 7, {"A"}},
        {"B", 7, {"A", "C", "B"}},
        {"none", 0, {"A", "C", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_at);
        struct Walk {
            const char* stop_at;
            std::vector<std::string> visited;
        } walk{c.stop_at, {}};
        // The callback is a plain function pointer, so the lambda captures nothing and reaches its
        // state through the argument.
        int r = peer_server_iter(
            [](PeerServer* ps, void* args) {
                auto* w = static_cast<Walk*>(args);
                w->visited.push_back(ps->id);
                return strcmp(ps->id, w->stop_at) == 0 ? 7 : 0;
            },
            &walk);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(walk.visited, c.visited);
    }
}

TEST_F(PeerTest, RemoveReportsAndForgetsThePeer) {
    peer_server_add(make_peer("A", {{"Name", "a"}}, 0), 60);
    PeerServer* b = peer_server_add(make_peer("B", {}, 0), 60);
    events.clear();

    // Removing an unknown ID reports nothing and leaves the registry alone.
    peer_server_remove("nobody");
    EXPECT_TRUE(events.empty());

    // The peer's own ID text: it must not be read after the peer is freed.
    peer_server_remove(b->id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "B");
    EXPECT_EQ(events[0].type, PS_EVENT_REMOVED);
    EXPECT_EQ(peer_server_find("B"), nullptr);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"A"});
    EXPECT_EQ(peer_server_find(nullptr), nullptr);
}

// Two peers with equal properties but no ID are both added as new: a missing ID does not count as
// equal to another missing ID.
TEST_F(PeerTest, PeersWithoutIdNeverMatch) {
    PeerServer* x = peer_server_add(make_peer(nullptr, {{"Name", "x"}}, 0), 60);
    PeerServer* y = peer_server_add(make_peer(nullptr, {{"Name", "x"}}, 0), 60);
    EXPECT_NE(x, y);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PS_EVENT_ADDED);
    EXPECT_EQ(events[1].type, PS_EVENT_ADDED);
    EXPECT_EQ(peer_server_find(nullptr), nullptr);
    // Only the sweep can forget them.
    fake_now = 2000;
    // Both peers expired at 1060 and the clock stands at 2000, so the one sweep before the loop
    // stops takes them both.
    stop_after_reads = clock_reads + 1;
    run_event_loop();
    EXPECT_TRUE(listed_ids().empty());
}

TEST_F(PeerTest, ListenersRunInRegistrationOrderAfterTheLogLine) {
    // A static can be used by the lambdas without a capture. The listeners stay registered, so it
    // is set back to null before `seen` goes away, and they then do nothing.
    static std::vector<std::string>* order = nullptr;
    std::vector<std::string> seen;
    order = &seen;
    auto first = [](PeerServer*, PeerServerEvent type, void*) {
        if (order != nullptr)
            order->push_back("first " + std::to_string(type));
    };
    auto second = [](PeerServer*, PeerServerEvent type, void*) {
        if (order != nullptr)
            order->push_back("second " + std::to_string(type));
    };
    peer_server_add_listener(first, nullptr);
    peer_server_add_listener(second, nullptr);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The log file and mode are globals. They are put back before the results are checked, so
    // failing expectations are not written into the captured log.
    FILE* saved_file = log_file;
    uint32_t saved_mode = log_mode;
    log_file = f;
    log_mode = LOG_DISCOVERY;
    // The same empty property set is added twice and then removed, which gives added, heart beat
    // and removed: types 0, 2 and 3 for both listeners and in the log.
    peer_server_add(make_peer("TCP:127.0.0.1:1534", {}, 0), 60);
    peer_server_add(make_peer("TCP:127.0.0.1:1534", {}, 0), 60);
    peer_server_remove("TCP:127.0.0.1:1534");
    log_file = saved_file;
    log_mode = saved_mode;
    order = nullptr;

    EXPECT_EQ(seen, (std::vector<std::string>{"first 0", "second 0", "first 2", "second 2", "first 3", "second 3"}));
    std::string text;
    rewind(f);
    char line[512];
    while (fgets(line, sizeof(line), f) != nullptr) {
        // Drops whatever prefix the logger puts before the message. The match starts at the colon,
        // and skipping two characters lands on "Peer".
        const char* body = strstr(line, ": Peer");
        if (body != nullptr)
            text += body + 2;
    }
    fclose(f);
    EXPECT_EQ(text, "Peer server change, id=TCP:127.0.0.1:1534, type=0\n"
                    "Peer server change, id=TCP:127.0.0.1:1534, type=2\n"
                    "Peer server change, id=TCP:127.0.0.1:1534, type=3\n");
}

// One sweep at the test clock's time; the clock ends the loop when read.
void run_one_sweep(time_t at) {
    fake_now = at;
    stop_after_reads = clock_reads + 1;
    run_event_loop();
}

TEST_F(PeerTest, SweepForgetsPeersWhoseTimeHasCome) {
    peer_server_add(make_peer("A", {}, 0), 60);  // expires at 1060
    peer_server_add(make_peer("B", {}, 0), 120); // expires at 1120
    events.clear();

    struct Case {
        time_t at;
        std::vector<std::string> removed;
        std::vector<std::string> left;
    };
    // The cases share one registry and must run in this order. At 1059 nobody is due, at 1060 A's
    // time is reached and it goes, at 1119 B still has one left, and 1500 is well past its 1120.
    const Case cases[] = {
        {1059, {}, {"B", "A"}},
        {1060, {"A"}, {"B"}}, // at the expiration time itself
        {1119, {}, {"B"}},
        {1500, {"B"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        run_one_sweep(c.at);
        std::vector<std::string> removed;
        for (const Event& e : events) {
            EXPECT_EQ(e.type, PS_EVENT_REMOVED);
            removed.push_back(e.id);
        }
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(listed_ids(), c.left);
        events.clear();
    }

    // With the registry empty no sweep is queued: a stop due after several
    // sweep periods comes first, and the clock is not read meanwhile.
    unsigned reads = clock_reads;
    post_event_with_delay([](void*) { cancel_event_loop(); }, nullptr, 20000);
    run_event_loop();
    EXPECT_EQ(clock_reads, reads);

    // The next addition arms the sweep again.
    fake_now = 3000;
    // A lifetime of 0 makes the peer expire at 3000, the very time of the sweep that follows.
    peer_server_add(make_peer("C", {}, 0), 0);
    run_one_sweep(3000);
    EXPECT_TRUE(listed_ids().empty());
}

TEST_F(PeerTest, HeartBeatPostponesTheSweep) {
    peer_server_add(make_peer("A", {{"Host", "h"}}, 0), 60);
    // This also leaves the test clock at 1050, so the repeated add below counts its 60 from there.
    run_one_sweep(1050);
    peer_server_add(make_peer("A", {{"Host", "h"}}, 0), 60); // now expires at 1110
    run_one_sweep(1100);
    // A outlives its first expiration time of 1060 because the heart beat moved it to 1110.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"A"});
    run_one_sweep(1110);
    EXPECT_TRUE(listed_ids().empty());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].type, PS_EVENT_HEART_BEAT);
    EXPECT_EQ(events[2].type, PS_EVENT_REMOVED);
}

// A listener of the sweep sees a registry without any of the stale peers and
// may change it freely.
TEST_F(PeerTest, SweepListenersMayChangeTheRegistry) {
    // The listener outlasts this test, so the flag is cleared after the sweep to keep it from
    // acting on later removals.
    static bool readd = true;
    peer_server_add_listener(
        [](PeerServer* ps, PeerServerEvent type, void*) {
            if (type != PS_EVENT_REMOVED || !readd)
                return;
            // Checked at each of the two removals: both stale peers are off the list before the
            // first listener call.
            EXPECT_EQ(peer_server_find("A"), nullptr);
            EXPECT_EQ(peer_server_find("B"), nullptr);
            if (strcmp(ps->id, "A") == 0)
                peer_server_add(make_peer("A2", {}, 0), 60);
            if (strcmp(ps->id, "B") == 0)
                peer_server_remove("C");
        },
        nullptr);
    peer_server_add(make_peer("A", {}, 0), 10);
    peer_server_add(make_peer("B", {}, 0), 10);
    peer_server_add(make_peer("C", {}, 0), 100);
    // A and B expired at 1010, while C would last until 1100. C goes because B's listener removes
    // it, and A2, added at 1020, expires at 1080, which leaves A2 alone.
    run_one_sweep(1020);
    readd = false;
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"A2"});
}

// A listed record belongs to the registry. With asserts on, changing or freeing it ends the
// process; with asserts off, both calls are ignored and the record stays as it was.
TEST_F(PeerTest, ListedPeerCannotBeChangedOrFreed) {
    PeerServer* ps = peer_server_add(make_peer("A", {{"Host", "h"}}, 0), 60);
#if VYR_ENABLE_ASSERTS
    // EXPECT_DEATH runs the call in a child process, so the peer here is still intact for the
    // second check and for TearDown.
    EXPECT_DEATH(peer_server_addprop(ps, loc_strdup("Host"), loc_strdup("g")), "listed");
    EXPECT_DEATH(peer_server_free(ps), "listed");
#else
    peer_server_addprop(ps, loc_strdup("Host"), loc_strdup("g"));
    peer_server_addprop(ps, loc_strdup("Port"), loc_strdup("1"));
    peer_server_free(ps);
    EXPECT_EQ(peer_server_find("A"), ps);
    EXPECT_EQ(props_of(ps), (Props{{"Host", "h"}}));
#endif
}

} // namespace
