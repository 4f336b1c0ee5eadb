// The proxy symbol reader's idle cleanup in the test process, with the tick
// fired by the test instead of the clock: how many entries one tick examines,
// a tick that defers because the cache was used, entries that transactions
// wait on, disarming, and arming on the first use of a channel's cache. Also a
// channel that closes while a getContext is outstanding, over a raw channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "services/cache.h"
#include "services/symbols/symbols_proxy.h"
#include "services/symbols/symbols_proxy_internal.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

using namespace symbols_proxy;

namespace {

// The ticks the reader asked for; the test fires them.
struct Post {
    EventCallBack handler;
    uint64_t delay;
};
std::vector<Post> posts;

void record_post(EventCallBack handler, void*, uint64_t delay) { posts.push_back({handler, delay}); }

size_t length(const LINK* list) {
    size_t n = 0;
    for (const LINK* l = list->next; l != list; l = l->next) n++;
    return n;
}

void dispose_all(LINK* list) {
    while (!list_is_empty(list)) dispose_entry(node_entry(list->next));
}

class SymbolsProxyCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        list_init(&bucket_);
        posts.clear();
        symbols_cleanup_post = record_post;
        symbols_cleanup_posted = true;
        symbols_cleanup_delayed = false;
    }
    void TearDown() override {
        dispose_all(&flush_rc);
        dispose_all(&flush_mm);
        pair_run_idle();
        symbols_cleanup_post = post_event_with_delay;
    }

    // Entries with no context and no request, appended to a flush list.
    std::vector<Entry*> add(LINK* list, size_t n) {
        std::vector<Entry*> out;
        for (size_t i = 0; i < n; i++) {
            auto* e = new FindSymCache();
            insert_entry(e, kFindMagic, &bucket_, list, nullptr);
            out.push_back(e);
        }
        return out;
    }

    // Fires the tick the reader posted last.
    void tick() {
        ASSERT_FALSE(posts.empty());
        Post p = posts.back();
        posts.clear();
        EXPECT_EQ(p.delay, kCleanupDelay);
        p.handler(nullptr);
    }

    LINK bucket_{};
};

TEST_F(SymbolsProxyCleanup, OneIdleTickExaminesOneEntryOrHalfTheExcess) {
    struct Case {
        size_t count;
        size_t examined;
    };
    const Case cases[] = {
        {1, 1}, {2, 1}, {1024, 1}, {1025, 1}, {1026, 2}, {1500, 239}, {3000, 989},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        add(&flush_mm, c.count);
        symbols_cleanup_event(nullptr);
        EXPECT_EQ(length(&flush_mm), c.count - c.examined);
        if (c.count > c.examined) {
            // Entries are left: the tick comes again in a second.
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(posts[0].handler, symbols_cleanup_event);
            EXPECT_EQ(posts[0].delay, kCleanupDelay);
            EXPECT_TRUE(symbols_cleanup_posted);
        } else {
            EXPECT_TRUE(posts.empty());
            EXPECT_FALSE(symbols_cleanup_posted);
        }
        dispose_all(&flush_mm);
        posts.clear();
        symbols_cleanup_posted = true;
    }
}

TEST_F(SymbolsProxyCleanup, BothListsAreCleanedInOneTickAndTheOldestGoFirst) {
    std::vector<Entry*> rc = add(&flush_rc, 1500);
    std::vector<Entry*> mm = add(&flush_mm, 3);
    symbols_cleanup_event(nullptr);
    EXPECT_EQ(length(&flush_rc), 1500u - 239u);
    EXPECT_EQ(length(&flush_mm), 2u);
    // What is left is the newer end, in its order.
    EXPECT_EQ(node_entry(flush_rc.next), rc[239]);
    EXPECT_EQ(node_entry(flush_mm.next), mm[1]);
}

TEST_F(SymbolsProxyCleanup, ATickAfterTheCacheWasUsedOnlyDefers) {
    add(&flush_mm, 5);
    symbols_cleanup_delayed = true;
    symbols_cleanup_event(nullptr);
    EXPECT_EQ(length(&flush_mm), 5u);
    EXPECT_FALSE(symbols_cleanup_delayed);
    EXPECT_TRUE(symbols_cleanup_posted);
    tick();
    EXPECT_EQ(length(&flush_mm), 4u);
}

TEST_F(SymbolsProxyCleanup, TheTickDisarmsWhenBothListsAreEmpty) {
    add(&flush_rc, 1);
    add(&flush_mm, 2);
    symbols_cleanup_event(nullptr);
    EXPECT_TRUE(symbols_cleanup_posted);
    tick();
    EXPECT_EQ(length(&flush_rc), 0u);
    EXPECT_EQ(length(&flush_mm), 0u);
    EXPECT_FALSE(symbols_cleanup_posted);
    EXPECT_TRUE(posts.empty());
}

// A transaction that waits on an entry until it is told the answer came.
Entry* waited = nullptr;
bool answered = false;
int waiter_runs = 0;

void waiting_client(void*) {
    waiter_runs++;
    if (!answered)
        cache_wait(&waited->cache);
    cache_exit();
}

TEST_F(SymbolsProxyCleanup, AnEntryATransactionWaitsOnSurvivesEveryTick) {
    std::vector<Entry*> list = add(&flush_mm, 1500);
    waited = list[100];
    answered = false;
    waiter_runs = 0;
    cache_enter(waiting_client, nullptr, nullptr, 0);
    ASSERT_EQ(waited->cache.wait_list_cnt, 1u);

    // Examined with the 238 others of the first tick, it alone stays.
    symbols_cleanup_event(nullptr);
    EXPECT_EQ(length(&flush_mm), 1500u - 239u + 1u);
    EXPECT_FALSE(waited->disposed);
    // Now at the head: every later tick examines only it.
    for (int i = 0; i < 300 && length(&flush_mm) > 1024; i++) tick();
    for (int i = 0; i < 5; i++) tick();
    EXPECT_EQ(node_entry(flush_mm.next), waited);
    EXPECT_FALSE(waited->disposed);

    // The answer came and the waiter ran again: the next tick drops it.
    answered = true;
    cache_notify(&waited->cache);
    EXPECT_EQ(waiter_runs, 2);
    EXPECT_EQ(waited->cache.wait_list_cnt, 0u);
    const size_t before = length(&flush_mm);
    tick();
    EXPECT_EQ(length(&flush_mm), before - 1);
    EXPECT_NE(node_entry(flush_mm.next), waited);
}

// ---- over a raw channel whose peer lists "Symbols" ----

Protocol* proxy_protocol() {
    static Protocol* proto = [] {
        test_ini_framework();
        Protocol* p = protocol_alloc();
        proxy_reader_ini_symbols_lib();
        return p;
    }();
    return proto;
}

bool class_done = false;
int class_error = 0;
int class_runs = 0;

// Asks the class of the peer's symbol "X1".
void class_client(void*) {
    class_runs++;
    Symbol* sym = nullptr;
    int cls = 0;
    int err = 0;
    if (proxy_reader_symbol_reader.id2symbol("X1", &sym) < 0 ||
        proxy_reader_symbol_reader.get_symbol_class(sym, &cls) < 0)
        err = errno;
    cache_exit();
    class_done = true;
    class_error = err;
}

// Makes the handle of another ID: a use of the cache, no request.
void touch_client(void*) {
    Symbol* sym = nullptr;
    proxy_reader_symbol_reader.id2symbol("X2", &sym);
    cache_exit();
}

TEST_F(SymbolsProxyCleanup, ClosingWithAGetContextOutstandingFailsTheWaitersAndDropsTheCache) {
    proxy_protocol();
    symbols_cleanup_posted = false;
    RawChannel ch = raw_channel_create(proxy_protocol());
    channel_start(ch.c);
    raw_peer_send(ch.peer, pair_frame_message({"E", "Locator", "Hello", "[\"Symbols\"]"}));
    pair_run_idle();
    raw_peer_take(ch.peer);

    cache_enter(class_client, ch.c, nullptr, 0);
    pair_run_idle();
    const std::string sent = raw_peer_take(ch.peer);
    EXPECT_NE(sent.find(std::string("Symbols") + '\0' + "getContext" + '\0' + "\"X1\"" + '\0'), std::string::npos)
        << sent;
    EXPECT_FALSE(class_done);
    EXPECT_EQ(class_runs, 1);
    // The first use of the channel's cache armed the tick; a second use marks it used.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].handler, symbols_cleanup_event);
    EXPECT_EQ(posts[0].delay, kCleanupDelay);
    EXPECT_TRUE(symbols_cleanup_posted);
    EXPECT_FALSE(symbols_cleanup_delayed);
    cache_enter(touch_client, ch.c, nullptr, 0);
    EXPECT_TRUE(symbols_cleanup_delayed);
    EXPECT_EQ(posts.size(), 1u);
    ASSERT_EQ(root.size(), 1u);

    // The peer goes with the request outstanding.
    raw_peer_close(ch.peer);
    ASSERT_TRUE(pair_run_until([] { return class_done && pair_channels_alive() == 0; }));
    pair_run_idle();
    EXPECT_EQ(class_runs, 2);
    // Run again, the waiter finds its channel closed.
    EXPECT_EQ(get_error_code(class_error), ERR_CHANNEL_CLOSED);
    EXPECT_TRUE(root.empty());
    // Its entries left the flush lists with the cache.
    EXPECT_TRUE(list_is_empty(&flush_rc));
    EXPECT_TRUE(list_is_empty(&flush_mm));
    raw_peer_free(ch.peer);
}

} // namespace
