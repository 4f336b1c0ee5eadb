// Data-cache transactions: scripted clients that wait on caches, fail, exit
// and write replies on real channels of the test transport, driven by the
// real event loop; argument copies are followed through the heap log.
#include "services/cache.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

// The block handed to cache_enter. It is plain data, so a byte copy of it is complete; tests
// compare both fields on later runs to see that the copy kept them.
struct Args {
    int value;
    char text[24];
};

// What a client saw at the start of one run.
struct Seen {
    // The text is held as a std::string, so it outlives the argument block. args is kept only as
    // an address to compare, because the block it names may be freed by the time a test looks at
    // it.
    int id;
    int value;
    std::string text;
    const void* args;
    Channel* channel;
};

using Step = std::function<void(Args*)>;

// Steps often capture locals of the test by reference, so they have to run before the test
// returns. TearDown reports any that are left over.
std::deque<Step> script;      // one entry per run, taken in order
std::vector<Seen> seen;       // one entry per run
// The expected sequences show the meaning: 1 is the start of a first run, 2 the start of a re-run,
// 3 a run that ended without getting past cache_exit (a wait, a failure or a plain return), 4 a
// run that got past it. A transaction that waits once and then exits gives 1, 3, 2, 4.
std::vector<int> steps;       // listener steps; the second listener adds 100
std::vector<unsigned> misses; // cache_miss_count at the end of each scripted step that returns
bool record_second = false;   // the second listener records too
int raise_at_step = 0;        // the first listener raises at this step

// The step is recorded before the raise, so a test still sees the call that failed. With
// raise_at_step at 0 nothing is raised, as the steps start at 1.
void first_listener(int step) {
    steps.push_back(step);
    if (step == raise_at_step)
        exception(EACCES);
}
void second_listener(int step) {
    if (record_second)
        steps.push_back(100 + step);
}

// The one client function behind enter. It records what the run was given, then plays the next
// step of the script, so the first run and the re-runs of a transaction can behave differently.
void scripted_client(Args* a) {
    seen.push_back({cache_transaction_id(), a->value, a->text, a, cache_channel()});
    // front() on an empty deque is undefined, so an unexpected run is reported here. Returning
    // without cache_exit or a wait ends the transaction.
    if (script.empty()) {
        ADD_FAILURE() << "client run with no step left";
        return;
    }
    // The step is taken off the script before it is called, because cache_wait and exception leave
    // it without returning. Popping afterwards would leave the entry in place and the re-run would
    // play the same step again.
    Step step = std::move(script.front());
    script.pop_front();
    step(a);
}

Step wait_on(DataCache* c) {
    return [c](Args*) { cache_wait(c); };
}
Step exit_run() {
    return [](Args*) { cache_exit(); };
}
Step just_return() {
    return [](Args*) {};
}

// The reply a client writes after cache_exit.
void write_reply(Channel* c, const char* token) {
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_stream(&c->out, MARKER_EOM);
}

// Builds the message the heap log is expected to hold for a freed block, such as "loc_free 0x1234"
// for address 0x1234. The block may already be gone, since only its address is used.
std::string free_line(const void* p) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "loc_free %#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Compares whole messages, not parts of them, so address 0x12 is not found in a line about 0x1234.
bool log_has(const std::vector<std::string>& lines, const std::string& msg) {
    for (const std::string& l : lines) {
        if (log_message(l) == msg)
            return true;
    }
    return false;
}

// Starts a transaction from a block on this function's own stack. Text longer than 23 characters
// is cut to leave room for the terminator. After the memset value reads 0x5a5a5a5a and text has no
// terminator, so a run that used this block instead of a copy would fail the comparisons.
void enter(Channel* c, int value, const char* text) {
    Args a{};
    a.value = value;
    std::snprintf(a.text, sizeof(a.text), "%s", text);
    cache_enter<scripted_client>(c, &a);
    // The caller's block is gone for every later run.
    std::memset(&a, 0x5a, sizeof(a));
}

// Fixture that resets the shared script and records, and owns the protocol, the raw channels and
// their peers. A channel in open must still be allocated when TearDown runs, because it is asked
// there whether it is closed.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        // The listeners are added once per process and stay for later tests. Adding them in every
        // SetUp would record each step several times from the second test on.
        static bool listening = false;
        if (!listening) {
            add_cache_transaction_listener(first_listener);
            add_cache_transaction_listener(second_listener);
            listening = true;
        }
        script.clear();
        seen.clear();
        steps.clear();
        misses.clear();
        record_second = false;
        raise_at_step = 0;
        proto = protocol_alloc();
    }
    // The order matters: channels and peers are closed first, then the event loop runs until no
    // channel is alive, and only then are the peers freed and the protocol released. A transaction
    // that still held a channel lock would show up here as a channel that stays alive.
    void TearDown() override {
        EXPECT_TRUE(script.empty()) << script.size() << " scripted runs did not happen";
        for (Channel* c : open) {
            if (!is_channel_closed(c))
                channel_close(c);
        }
        for (RawPeer* p : peers) raw_peer_close(p);
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        for (RawPeer* p : peers) raw_peer_free(p);
        protocol_release(proto);
    }

    // A started raw channel; the test reads what it sends.
    RawChannel raw() {
        RawChannel rc = raw_channel_create(proto);
        channel_start(rc.c);
        pair_run_idle();
        // What the channel sent when it started is taken and dropped, so a later raw_peer_take can
        // be compared with the replies alone.
        raw_peer_take(rc.peer);
        open.push_back(rc.c);
        peers.push_back(rc.peer);
        return rc;
    }

    Protocol* proto = nullptr;
    std::vector<Channel*> open;
    std::vector<RawPeer*> peers;
};

// ---- Waiting and re-running ----

TEST_F(CacheTest, WaitsOnOneCacheThenOnTwoAndCompletesWithItsArguments) {
    DataCache a{};
    DataCache b{};
    script.push_back(wait_on(&a));
    script.push_back([&](Args*) {
        // The first abort is caught: only the last cache waited on counts.
        EXPECT_EQ(trap_run([&] { cache_wait(&a); }), ERR_CACHE_MISS);
        // The expected count is 1 although the first run also missed, so the count covers the
        // current run only. It is read before the second wait, which does not return.
        misses.push_back(cache_miss_count());
        cache_wait(&b);
    });
    script.push_back(exit_run());

    enter(nullptr, 7, "seven");
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(a.wait_list_cnt, 1u);
    EXPECT_EQ(a.wait_list_max, 8u);
    EXPECT_EQ(b.wait_list_cnt, 0u);
    EXPECT_EQ(a.wait_list[0].args_copied, 1);
    EXPECT_EQ(a.wait_list[0].args_size, sizeof(Args));
    EXPECT_EQ(cache_transaction_id(), 0);

    // A notification is not remembered: the client that waits on this cache later still stays
    // queued until the next one.
    cache_notify(&b); // nobody waits there yet
    EXPECT_EQ(seen.size(), 1u);

    cache_notify(&a);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(a.wait_list_cnt, 0u);
    EXPECT_EQ(b.wait_list_cnt, 1u);
    EXPECT_EQ(misses, std::vector<unsigned>({1}));

    cache_notify(&a); // queued only on the second cache
    EXPECT_EQ(seen.size(), 2u);

    cache_notify(&b);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(b.wait_list_cnt, 0u);
    // The id belongs to the transaction, not to the run, so the three runs share it.
    for (const Seen& s : seen) {
        EXPECT_EQ(s.id, seen[0].id);
        EXPECT_EQ(s.value, 7);
        EXPECT_EQ(s.text, "seven");
        EXPECT_EQ(s.channel, nullptr);
    }
    EXPECT_NE(seen[1].args, seen[0].args); // the copy, not the caller's block
    // The copy is made once, at the first wait, and is passed on when the second run waits again.
    EXPECT_EQ(seen[2].args, seen[1].args);
    // Run one starts and waits (1, 3), run two re-runs and waits (2, 3), run three re-runs and
    // exits (2, 4).
    EXPECT_EQ(steps, std::vector<int>({1, 3, 2, 3, 2, 4}));
    EXPECT_EQ(cache_transaction_id(), 0);
    cache_dispose(&a);
    cache_dispose(&b);
}

TEST_F(CacheTest, ClientThatWaitsAgainOnTheSameCacheRunsAtTheNextNotification) {
    RawChannel rc = raw();
    int base = pair_channel_ref_count(rc.c);
    DataCache a{};
    script.push_back(wait_on(&a));
    script.push_back(wait_on(&a));
    script.push_back([](Args*) {
        cache_exit();
        write_reply(cache_channel(), "t1");
    });

    enter(rc.c, 1, "one");
    EXPECT_EQ(pair_channel_ref_count(rc.c), base + 1);
    cache_notify(&a);
    // The re-run queues itself on the cache that is being notified. Two runs, not three, show that
    // a notification covers only the clients queued when it began; otherwise this one would use up
    // the third step at once.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(a.wait_list_cnt, 1u);
    EXPECT_EQ(pair_channel_ref_count(rc.c), base + 1); // locked once per queued wait
    cache_notify(&a);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].channel, rc.c);

    // Runs that waited wrote nothing; the reply went out once.
    pair_run_idle();
    // The peer is read after the loop went idle, since the reply reaches it only through the event
    // loop. The lock taken for the wait is gone by then too.
    EXPECT_EQ(raw_peer_take(rc.peer), pair_frame_message({"R", "t1"}));
    EXPECT_EQ(pair_channel_ref_count(rc.c), base);
    cache_dispose(&a);
}

TEST_F(CacheTest, CacheExitAfterAWaitQueuesTheClientLikeTheWait) {
    DataCache a{};
    script.push_back([&](Args*) {
        // The trap swallows the abort of the wait, so the client goes on as if nothing were
        // missing. The wait stays pending, and the following cache_exit has to abort the run
        // because of it.
        trap_run([&] { cache_wait(&a); });
        cache_exit();
        ADD_FAILURE() << "cache_exit returned after a wait";
    });
    script.push_back(exit_run());
    enter(nullptr, 2, "two");
    EXPECT_EQ(a.wait_list_cnt, 1u);
    cache_notify(&a);
    EXPECT_EQ(seen.size(), 2u);
    // The first run ends with 3 although it called cache_exit, because that call did not return.
    EXPECT_EQ(steps, std::vector<int>({1, 3, 2, 4}));
    cache_dispose(&a);
}

TEST_F(CacheTest, NotifyLaterTakesTheWaitersAndRerunsThemFromAnEvent) {
    RawChannel rc = raw();
    int base = pair_channel_ref_count(rc.c);
    DataCache a{};
    // The nine waiting steps come first and the nine replies after them, matching the order of the
    // runs: the clients all enter and wait before any is run again. The list holds 8 entries at
    // first and grows to 16 for the ninth.
    for (int i = 0; i < 9; i++) { // one more than the first growth
        script.push_back(wait_on(&a));
    }
    for (int i = 0; i < 9; i++) {
        script.push_back([](Args* args) {
            cache_exit();
            write_reply(cache_channel(), args->text);
        });
    }
    for (int i = 0; i < 9; i++) enter(rc.c, i, ("t" + std::to_string(i)).c_str());
    EXPECT_EQ(a.wait_list_cnt, 9u);
    EXPECT_EQ(a.wait_list_max, 16u);
    EXPECT_EQ(pair_channel_ref_count(rc.c), base + 9);

    cache_notify_later(&a);
    // The whole array is detached from the cache at once, leaving it as empty as a new one. That
    // is why this test has nothing to dispose of at the end.
    EXPECT_EQ(a.wait_list, nullptr);
    EXPECT_EQ(a.wait_list_cnt, 0u);
    EXPECT_EQ(a.wait_list_max, 0u);
    EXPECT_EQ(seen.size(), 9u); // nothing re-ran yet

    // 18 is the nine first runs plus the nine re-runs. The idle run that follows lets the last
    // replies reach the peer.
    ASSERT_TRUE(pair_run_until([] { return seen.size() == 18; }));
    pair_run_idle();
    std::string expected;
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(seen[9 + i].value, i); // in the order they started waiting
        EXPECT_EQ(seen[9 + i].id, seen[i].id);
        // The frames are joined in waiting order, "t0" to "t8", so a reply that is lost, doubled
        // or out of order changes the string.
        expected += pair_frame_message({"R", "t" + std::to_string(i)});
    }
    EXPECT_EQ(raw_peer_take(rc.peer), expected);
    EXPECT_EQ(pair_channel_ref_count(rc.c), base);
}

TEST_F(CacheTest, NotifyOfACacheWithoutWaitersDoesNothing) {
    DataCache a{};
    cache_notify(&a);
    cache_notify_later(&a);
    // A null link shows that the cache was not put on the list of caches with waiters.
    EXPECT_EQ(a.link.next, nullptr);
    EXPECT_EQ(a.wait_list, nullptr);
    EXPECT_EQ(a.wait_list_cnt, 0u);
    EXPECT_EQ(a.wait_list_max, 0u);
    pair_run_idle();
    EXPECT_TRUE(seen.empty());
    cache_dispose(&a);
}

// ---- Failures ----

TEST_F(CacheTest, FailureAfterAWaitDropsTheClientLogsAndFreesTheArgumentCopy) {
    struct Case {
        const char* name;
        Step fail;
        int code; // 0: the text is not checked
        const char* text;
    };
    // Each case fails in the second run, when the arguments already live in a heap copy. An
    // exception from outside the trap chain is expected to be reported as ERR_OTHER. An explicit
    // ERR_CACHE_MISS with no wait behind it counts as a failure, not as a reason to queue the
    // client.
    const Case cases[] = {
        {"system error", [](Args*) { exception(ENOENT); }, ENOENT, nullptr},
        {"framework error", [](Args*) { exception(ERR_INV_CONTEXT); }, ERR_INV_CONTEXT, "Invalid context"},
        {"message error", [](Args*) { str_exception(ERR_OTHER, "gone away"); }, 0, "gone away"},
        {"cache miss without a wait", [](Args*) { exception(ERR_CACHE_MISS); }, ERR_CACHE_MISS, nullptr},
        {"exception outside the trap chain", [](Args*) { throw std::runtime_error("x"); }, ERR_OTHER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        steps.clear();
        DataCache a{};
        script.push_back(wait_on(&a));
        script.push_back(c.fail);
        std::vector<std::string> lines;
        {
            CapturedLog log(LOG_ALLOC);
            enter(nullptr, 3, "three");
            cache_notify(&a);
            // The lines are taken while the capture is still in force. It covers both the frees
            // and the report of the unhandled exception.
            lines = log.lines();
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(steps, std::vector<int>({1, 3, 2, 3}));
        EXPECT_EQ(a.wait_list_cnt, 0u);
        // seen[1] holds the address of the copy; seen[0] holds the caller's block on the stack,
        // which is not freed through the heap.
        EXPECT_TRUE(log_has(lines, free_line(seen[1].args))) << "argument copy not freed";
        bool logged = false;
        for (const std::string& l : lines) {
            std::string m = log_message(l);
            const char* prefix = "Unhandled exception in data cache client: ";
            if (m.rfind(prefix, 0) != 0)
                continue;
            logged = true;
            if (c.code != 0) {
                // The code is the text between the prefix and the next space: "...client: 2 No
                // such file" gives "2". Without a space the count is larger than the string and
                // substr takes the rest.
                EXPECT_EQ(m.substr(std::strlen(prefix), m.find(' ', std::strlen(prefix)) - std::strlen(prefix)),
                          std::to_string(c.code));
            }
            if (c.text != nullptr) {
                EXPECT_NE(m.find(c.text), std::string::npos) << m;
            }
        }
        EXPECT_TRUE(logged);
        cache_notify(&a); // the transaction is over
        EXPECT_EQ(seen.size(), 2u);
        cache_dispose(&a);
    }
}

TEST_F(CacheTest, ClientDroppedOnItsFirstRunNeverCopiesItsArguments) {
    script.push_back([](Args*) { exception(EINVAL); });
    CapturedLog log(LOG_ALWAYS);
    enter(nullptr, 4, "four");
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(seen.size(), 1u);
    // The whole message is compared: prefix, code, one space and the text of the code.
    EXPECT_TRUE(log_has(lines, std::string("Unhandled exception in data cache client: ") + std::to_string(EINVAL) +
                                   " " + errno_to_str(EINVAL)));
    EXPECT_EQ(steps, std::vector<int>({1, 3}));
}

// ---- Disposal ----

TEST_F(CacheTest, DisposeWithWaitersUnlinksTheCacheAndReleasesLocksAndCopies) {
    RawChannel rc = raw();
    int base = pair_channel_ref_count(rc.c);
    DataCache before{};
    DataCache after{};
    // A heap cache between two others in the list of caches with waiters, so
    // a stale link would be walked after it is freed.
    DataCache* mid = static_cast<DataCache*>(loc_alloc_zero(sizeof(DataCache)));
    script.push_back(wait_on(&before));
    script.push_back(wait_on(mid));
    script.push_back(wait_on(mid));
    script.push_back(wait_on(mid));
    script.push_back(wait_on(&after));
    enter(rc.c, 10, "before");
    enter(rc.c, 11, "mid1");
    enter(nullptr, 12, "mid2");
    enter(rc.c, 13, "mid3");
    enter(nullptr, 14, "after");
    ASSERT_EQ(mid->wait_list_cnt, 3u);
    // Two of the five waiters have no channel and so take no lock.
    EXPECT_EQ(pair_channel_ref_count(rc.c), base + 3); // "before", "mid1" and "mid3"
    std::vector<const void*> copies;
    // The addresses have to be collected before the disposal, which releases the array they are
    // read from.
    for (uint32_t i = 0; i < mid->wait_list_cnt; i++) copies.push_back(mid->wait_list[i].args);

    std::vector<std::string> lines;
    {
        CapturedLog log(LOG_ALLOC);
        cache_dispose(mid);
        lines = log.lines();
    }
    for (const void* p : copies) EXPECT_TRUE(log_has(lines, free_line(p))) << "argument copy not freed";
    EXPECT_EQ(mid->wait_list, nullptr);
    EXPECT_EQ(mid->wait_list_cnt, 0u);
    EXPECT_EQ(mid->wait_list_max, 0u);
    EXPECT_EQ(mid->link.next, nullptr);
    // Of the three locks only that of "before" is left; "mid1" and "mid3" gave theirs back without
    // being run again.
    EXPECT_EQ(pair_channel_ref_count(rc.c), base + 1);
    loc_free(mid);

    // The neighbours are still listed properly and run when notified.
    script.push_back(exit_run());
    script.push_back(exit_run());
    // Counting from here shows that the two notifications cause exactly two runs, so no client of
    // the disposed cache is run.
    size_t runs = seen.size();
    cache_notify(&before);
    cache_notify(&after);
    ASSERT_EQ(seen.size(), runs + 2);
    EXPECT_EQ(seen[runs].value, 10);
    EXPECT_EQ(seen[runs + 1].value, 14);
    EXPECT_EQ(pair_channel_ref_count(rc.c), base);
    // New waiters still queue on the list.
    script.push_back(wait_on(&before));
    script.push_back(exit_run());
    // The cache was emptied by its notification and now gets a waiter again, which checks that it
    // can rejoin the list after leaving it.
    enter(nullptr, 15, "again");
    cache_notify(&before);
    EXPECT_EQ(seen.back().value, 15);
    cache_dispose(&before);
    cache_dispose(&after);
}

TEST_F(CacheTest, DisposingTheCacheARunWaitsOnEndsTheRunInsteadOfQueuingIt) {
    DataCache* a = static_cast<DataCache*>(loc_alloc_zero(sizeof(DataCache)));
    // The trap keeps the run alive after the wait, so the cache can be disposed of while the run
    // still counts as waiting on it. The raise that follows then has no cache to queue on and ends
    // the transaction as a failure.
    script.push_back([a](Args*) {
        trap_run([a] { cache_wait(a); });
        cache_dispose(a);
        exception(ERR_CACHE_MISS);
    });
    CapturedLog log(LOG_ALWAYS);
    enter(nullptr, 5, "five");
    EXPECT_EQ(a->wait_list_cnt, 0u);
    EXPECT_EQ(a->link.next, nullptr);
    loc_free(a);
    EXPECT_EQ(steps, std::vector<int>({1, 3}));
    EXPECT_TRUE(log_has(log.lines(), "Unhandled exception in data cache client: " + std::to_string(ERR_CACHE_MISS) +
                                         " " + errno_to_str(ERR_CACHE_MISS)));
}

// ---- Channels ----

TEST_F(CacheTest, ChannelClosedWhileWaitingStaysAllocatedUntilTheRerun) {
    Protocol* other = protocol_alloc();
    // These channels are not added to open, because they are freed within the test and TearDown
    // must not look at them. Side b uses the fixture's protocol; side a has its own, released once
    // both channels are gone.
    PairChannels pc = pair_channels_create(other, proto);
    channel_start(pc.a);
    channel_start(pc.b);
    ASSERT_TRUE(
        pair_run_until([&] { return pc.a->state == ChannelStateConnected && pc.b->state == ChannelStateConnected; }));
    DataCache a{};
    bool closed_seen = false;
    script.push_back(wait_on(&a));
    script.push_back([&](Args*) {
        // The result is stored and checked after the notification, and the reply is skipped on a
        // closed channel. The lock of the wait keeps the pointer valid up to this run.
        closed_seen = is_channel_closed(cache_channel());
        cache_exit();
        if (!closed_seen)
            write_reply(cache_channel(), "x");
    });
    enter(pc.b, 6, "six");
    channel_close(pc.b);
    ASSERT_TRUE(pair_run_until([] { return pair_channels_alive() == 1; })); // the waiter keeps its channel
    cache_notify(&a);
    EXPECT_TRUE(closed_seen);
    EXPECT_EQ(seen[1].channel, pc.b);
    // With the re-run over its lock is released, and the last channel can go.
    EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
    protocol_release(other);
    cache_dispose(&a);
}

TEST_F(CacheTest, CacheChannelIsTheClientsOrTheRunsDefault) {
    RawChannel one = raw();
    RawChannel two = raw();
    struct Case {
        const char* name;
        Channel* own;
        Channel* def;
        Channel* expected;
    };
    const Case cases[] = {
        {"no channel, no default", nullptr, nullptr, nullptr},
        {"no channel, a default", nullptr, two.c, two.c},
        {"own channel wins over the default", one.c, two.c, one.c},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataCache a{};
        Channel* got = nullptr;
        // Neither null nor a real channel, so a re-run that did not happen cannot pass for one
        // that saw no channel.
        Channel* at_rerun = reinterpret_cast<Channel*>(1);
        // In the second case the first run gets two.c and the re-run gets null: the default is
        // dropped with the run that set it and is not queued with the client.
        script.push_back([&](Args*) {
            cache_set_def_channel(c.def);
            got = cache_channel();
            cache_wait(&a);
        });
        script.push_back([&](Args*) {
            at_rerun = cache_channel(); // every run starts without a default
            cache_exit();
        });
        enter(c.own, 0, "");
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(cache_channel(), nullptr);
        cache_notify(&a);
        EXPECT_EQ(at_rerun, c.own);
        cache_dispose(&a);
    }
    cache_set_def_channel(one.c); // outside a run: ignored
    EXPECT_EQ(cache_channel(), nullptr);
}

// A run that waits is run again, so output written before cache_exit would be
// sent twice; debug builds stop the program there.
TEST_F(CacheTest, OutputBeforeCacheExitStopsADebugBuild) {
#if !VYR_CACHE_CHECK_OUTPUT
    GTEST_SKIP() << "checked in debug builds only";
#else
    // In this style the child process starts the test binary again and runs only this test,
    // instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        Step step;
    };
    // Static, so the steps can use it without capturing anything.
    static DataCache a{};
    const Case cases[] = {
        {"written, then waited",
         [](Args*) {
             write_reply(cache_channel(), "early");
             cache_wait(&a);
         }},
        {"written, then cache_exit",
         [](Args*) {
             write_reply(cache_channel(), "early");
             cache_exit();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in the child process, so the channel and the script entry it makes do
        // not exist in the parent, and TearDown finds the script empty here.
        EXPECT_DEATH(
            {
                RawChannel rc = raw();
                script.push_back(c.step);
                enter(rc.c, 0, "");
            },
            "wrote to its channel before cache_exit");
    }
#endif
}

// ---- Transactions ----

TEST_F(CacheTest, TransactionIdsFollowStartOrderAndSkipZeroOnWrapAround) {
    // Consecutive in start order.
    script.push_back(exit_run());
    script.push_back(exit_run());
    enter(nullptr, 0, "");
    enter(nullptr, 0, "");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].id, seen[0].id + 1);

    struct Case {
        const char* name;
        int next;
        std::vector<int> ids;
    };
    // The last case leaves the counter just past 2, away from both wraps. Tests that expect the
    // next id to be one higher depend on that.
    const Case cases[] = {
        {"past the largest int", INT_MAX - 1, {INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1}},
        {"past -1, skipping 0", -2, {-2, -1, 1, 2}},
        {"0 is never given", 0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        // Sets the id for the next transaction to start; a value of 0 is passed over, so that case
        // begins with 1. Zero is what cache_transaction_id gives outside a run.
        cache_set_next_transaction_id(c.next);
        for (size_t i = 0; i < c.ids.size(); i++) {
            script.push_back(exit_run());
            enter(nullptr, 0, "");
        }
        std::vector<int> ids;
        for (const Seen& s : seen) ids.push_back(s.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(CacheTest, ListenersAreCalledInOrderAroundEveryRun) {
    record_second = true;
    struct Case {
        const char* name;
        int notifications;
        std::vector<int> expected;
    };
    DataCache a{};
    const Case cases[] = {
        {"exits", 0, {1, 101, 4, 104}},
        {"returns without cache_exit", 0, {1, 101, 3, 103}},
        {"fails", 0, {1, 101, 3, 103}},
        {"waits once, then exits", 1, {1, 101, 3, 103, 2, 102, 4, 104}},
        {"waits twice, then exits", 2, {1, 101, 3, 103, 2, 102, 3, 103, 2, 102, 4, 104}},
    };
    // Matched to cases by index, so both lists must keep the same order and length. The steps are
    // copied into the script for each case.
    std::vector<std::vector<Step>> scripts = {
        {exit_run()},
        {just_return()},
        {[](Args*) { exception(EPERM); }},
        {wait_on(&a), exit_run()},
        {wait_on(&a), wait_on(&a), exit_run()},
    };
    CapturedLog quiet(LOG_ALWAYS);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        steps.clear();
        for (Step& s : scripts[i]) script.push_back(s);
        enter(nullptr, 0, "");
        for (int n = 0; n < c.notifications; n++) cache_notify(&a);
        EXPECT_EQ(steps, c.expected);
    }
    cache_dispose(&a);
}

TEST_F(CacheTest, ListenerThatRaisesIsLoggedAndTheRunGoesOn) {
    record_second = true;
    raise_at_step = CACHE_TRANSACTION_START;
    script.push_back([](Args*) {
        misses.push_back(cache_miss_count());
        cache_exit();
    });
    CapturedLog log(LOG_ALWAYS);
    enter(nullptr, 0, "");
    // 101 follows 1, so the raise does not keep the second listener from being called for the same
    // step, and the client still runs and exits.
    EXPECT_EQ(steps, std::vector<int>({1, 101, 4, 104}));
    EXPECT_EQ(cache_transaction_id(), 0);
    EXPECT_TRUE(log_has(log.lines(), "Unhandled exception in data cache transaction listener: " +
                                         std::to_string(EACCES) + " " + errno_to_str(EACCES)));
    // The module is not left inside a run: the next transaction runs at once.
    script.push_back(exit_run());
    enter(nullptr, 0, "");
    // The size is checked straight after enter, without running the event loop, so a transaction
    // that was put off would fail here.
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(CacheTest, TransactionEnteredInsideAnotherRunsAfterItWithItsOwnId) {
    int outer_id = 0;
    int after_enter = 0;
    size_t runs_inside = 0;
    script.push_back([&](Args*) {
        outer_id = cache_transaction_id();
        // The inner transaction is put off to an event, so its arguments have to be copied on
        // entry, although it has not waited on anything. The current id stays that of the outer
        // run.
        enter(nullptr, 21, "inner"); // its block is gone when it runs
        after_enter = cache_transaction_id();
        runs_inside = seen.size();
        cache_exit();
    });
    script.push_back(exit_run());
    enter(nullptr, 20, "outer");
    EXPECT_EQ(after_enter, outer_id);
    EXPECT_EQ(runs_inside, 1u);
    EXPECT_EQ(seen.size(), 1u);
    ASSERT_TRUE(pair_run_until([] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1].id, outer_id + 1);
    EXPECT_EQ(seen[1].value, 21);
    EXPECT_EQ(seen[1].text, "inner");
    // The runs do not overlap; a nested run would have given 1, 1, 4, 4.
    EXPECT_EQ(steps, std::vector<int>({1, 4, 1, 4}));
}

TEST_F(CacheTest, NotifyInsideARunRerunsTheWaitersAfterIt) {
    RawChannel rc = raw();
    int base = pair_channel_ref_count(rc.c);
    DataCache a{};
    size_t runs_inside = 0;
    int id_after = 0;
    script.push_back(wait_on(&a));
    script.push_back([&](Args*) {
        // The waiters leave the cache during this call but are run later from an event. Only two
        // runs have been seen at this point: the first run of the waiter and this one.
        cache_notify(&a);
        runs_inside = seen.size();
        id_after = cache_transaction_id();
        cache_exit();
    });
    script.push_back(exit_run());
    enter(rc.c, 30, "waiter");
    enter(nullptr, 31, "notifier");
    EXPECT_EQ(runs_inside, 2u);
    EXPECT_EQ(id_after, seen[1].id);
    EXPECT_EQ(a.wait_list_cnt, 0u);
    ASSERT_TRUE(pair_run_until([] { return seen.size() == 3; }));
    EXPECT_EQ(seen[2].value, 30);
    EXPECT_EQ(seen[2].id, seen[0].id);
    // The waiter starts and waits (1, 3), the notifier starts and exits (1, 4), then the waiter is
    // run again and exits (2, 4).
    EXPECT_EQ(steps, std::vector<int>({1, 3, 1, 4, 2, 4}));
    EXPECT_EQ(pair_channel_ref_count(rc.c), base);
    cache_dispose(&a);
}

// A block that owns heap memory, as the fill pattern or the register
// locations of a command do.
struct OwningArgs {
    uint8_t* owned;
    int mode; // 0 wait, 1 reply and free the memory itself, 2 fail
};
// Global because the client is a plain function given as a template argument and cannot capture a
// local cache.
DataCache owning_cache{};
int owning_releases = 0;

// A wait or a failure leaves before anything is freed, so the block still owns its memory. After a
// reply the pointer is cleared, because owning_release is still called on the same block and would
// otherwise free the memory twice.
void owning_client(OwningArgs* args) {
    if (args->mode == 0)
        cache_wait(&owning_cache);
    if (args->mode == 2)
        exception(ERR_INV_CONTEXT);
    cache_exit();
    loc_free(args->owned);
    args->owned = nullptr;
}

void owning_release(OwningArgs* args) {
    owning_releases++;
    loc_free(args->owned);
    args->owned = nullptr;
}

// What an argument block owns is freed once whichever way its transaction
// ends; the leak check of the sanitizer build sees any that is not.
TEST_F(CacheTest, WhatTheArgumentsOwnIsReleasedWhenTheTransactionEnds) {
    struct Case {
        const char* name;
        int mode;
        bool dispose; // dropped by cache_dispose while it waits
        int releases;
    };
    // The release function is called once in each case, also after a reply that already freed the
    // memory. The dropped client is not run again; its copy is released by cache_dispose.
    const Case cases[] = {
        {"replied", 1, false, 1},
        {"failed", 2, false, 1},
        {"dropped while waiting", 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owning_releases = 0;
        OwningArgs args{static_cast<uint8_t*>(loc_alloc(1000)), c.mode};
        cache_enter<owning_client, owning_release>(nullptr, &args);
        if (c.dispose) {
            EXPECT_EQ(owning_cache.wait_list_cnt, 1u);
            EXPECT_EQ(owning_releases, 0);
            cache_dispose(&owning_cache);
        }
        EXPECT_EQ(owning_releases, c.releases);
        EXPECT_EQ(owning_cache.wait_list_cnt, 0u);
    }
    // Waiting, then notified and replying: released once, after the reply.
    owning_releases = 0;
    OwningArgs args{static_cast<uint8_t*>(loc_alloc(1000)), 0};
    cache_enter<owning_client, owning_release>(nullptr, &args);
    // A wait is not an end: ownership has moved to the queued copy, and releasing the caller's
    // block here would leave that copy with a dangling pointer.
    EXPECT_EQ(owning_releases, 0);
    ASSERT_EQ(owning_cache.wait_list_cnt, 1u);
    // The re-run works on the waiting copy: this one replies.
    static_cast<OwningArgs*>(owning_cache.wait_list[0].args)->mode = 1;
    cache_notify(&owning_cache);
    EXPECT_EQ(owning_releases, 1);
    cache_dispose(&owning_cache);
}

} // namespace
