// The proxy symbol reader in the test process. Its idle cleanup, with the
// tick fired by the test instead of the clock: how many entries one tick
// examines, a tick that defers because the cache was used, entries that
// transactions wait on, disarming, and arming on the first use of a channel's
// cache. Over a raw channel whose far end the test answers: a channel that
// closes while a getContext is outstanding, and the sizes of frame-bound
// types that a thread's start and stop make stale.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "services/cache.h"
#include "services/symbols/symbols_proxy.h"
#include "services/symbols/symbols_proxy_internal.h"
#include "tests/services/stack_debuggee.h"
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

// ---- stale sizes ----

// The commands the channel sent: the fields of each message.
std::vector<std::vector<std::string>> sent_messages(RawPeer* peer) {
    std::vector<std::vector<std::string>> out;
    const std::string bytes = raw_peer_take(peer);
    size_t at = 0;
    for (size_t end; (end = bytes.find("\3\1", at)) != std::string::npos; at = end + 2) {
        std::vector<std::string> fields;
        const std::string msg = bytes.substr(at, end - at);
        size_t f = 0;
        for (size_t z; (z = msg.find('\0', f)) != std::string::npos; f = z + 1) fields.push_back(msg.substr(f, z - f));
        out.push_back(fields);
    }
    return out;
}

struct SizeQuery {
    char id[16];
};

bool size_done = false;
int size_rc = 0;
int size_error = 0;
uint64_t size_value = 0;

void size_client(SizeQuery* q) {
    Symbol* sym = nullptr;
    uint64_t size = 0;
    int rc = proxy_reader_symbol_reader.id2symbol(q->id, &sym);
    if (rc == 0)
        rc = proxy_reader_symbol_reader.get_symbol_size(sym, &size);
    const int err = rc < 0 ? errno : 0;
    cache_exit();
    size_done = true;
    size_rc = rc;
    size_error = err;
    size_value = size;
}

class SymbolsProxyStale : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_protocol();
        // No cleanup tick runs in between: the entries stay until flushed.
        symbols_cleanup_post = record_post;
        ASSERT_TRUE(d_.wait_stopped());
        thread_ = stack_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        ch_ = raw_channel_create(proxy_protocol());
        channel_start(ch_.c);
        raw_peer_send(ch_.peer, pair_frame_message({"E", "Locator", "Hello", "[\"Symbols\"]"}));
        pair_run_idle();
        raw_peer_take(ch_.peer);
    }
    void TearDown() override {
        if (!is_channel_closed(ch_.c))
            channel_close(ch_.c);
        raw_peer_close(ch_.peer);
        pair_run_until([] { return pair_channels_alive() == 0; });
        raw_peer_free(ch_.peer);
        symbols_cleanup_post = post_event_with_delay;
    }

    // Runs a size query; `answer` gives the body of the peer's reply to each
    // getContext (the requests are counted in `asked_`).
    void size_of(const char* id, const std::function<std::string(const std::string&)>& answer) {
        SizeQuery q{};
        std::snprintf(q.id, sizeof(q.id), "%s", id);
        size_done = false;
        cache_enter<size_client>(ch_.c, &q);
        ASSERT_TRUE(pair_run_until([&] {
            for (const auto& m : sent_messages(ch_.peer)) {
                if (m.size() >= 5 && m[0] == "C" && m[3] == "getContext") {
                    asked_.push_back(m[4]);
                    raw_peer_send(ch_.peer, pair_frame_message({"R", m[1], "", answer(m[4])}));
                }
            }
            return size_done;
        }));
    }

    bool poke_go() {
        const uint64_t go = d_.address("go");
        const long one = 1;
        const int fd = open(("/proc/" + std::to_string(d_.pid()) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = pwrite(fd, &one, sizeof(one), static_cast<off_t>(go)) == static_cast<ssize_t>(sizeof(one));
        close(fd);
        return ok;
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    Context* thread_ = nullptr;
    RawChannel ch_{};
    std::vector<std::string> asked_;
};

TEST_F(SymbolsProxyStale, OnlyArrayCompositeAndUnknownSizesAreFetchedAgainAfterARunStateChange) {
    int fetches = 0;
    const auto answer = [&](int type_class) {
        return [this, type_class, &fetches](const std::string& id) {
            fetches++;
            return "{\"ID\":" + id + ",\"OwnerID\":\"" + std::string(thread_->id) +
                   "\",\"UpdatePolicy\":1,\"Class\":1,\"TypeClass\":" + std::to_string(type_class) +
                   ",\"Size\":" + std::to_string(100 + fetches) + "}";
        };
    };
    struct Case {
        const char* id;
        int type_class;
        bool refetched;
    };
    const Case cases[] = {
        {"unknown", TYPE_CLASS_UNKNOWN, true},     {"array", TYPE_CLASS_ARRAY, true},
        {"composite", TYPE_CLASS_COMPOSITE, true}, {"integer", TYPE_CLASS_INTEGER, false},
        {"pointer", TYPE_CLASS_POINTER, false},
    };
    std::vector<uint64_t> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        size_of(c.id, answer(c.type_class));
        EXPECT_EQ(size_rc, 0);
        first.push_back(size_value);
    }
    ASSERT_EQ(asked_.size(), std::size(cases));

    // The thread runs: its start marks the frame-bound sizes stale.
    ASSERT_TRUE(poke_go());
    ASSERT_EQ(context_resume(thread_, RM_RESUME, 0, 0, 0), 0);
    ASSERT_TRUE(pair_run_until([&] { return !thread_->stopped; }));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        size_of(c.id, answer(c.type_class));
        if (c.refetched) {
            EXPECT_EQ(size_rc, -1);
            EXPECT_EQ(get_error_code(size_error), ERR_IS_RUNNING);
        } else {
            EXPECT_EQ(size_rc, 0);
            EXPECT_EQ(size_value, first[i]);
        }
    }
    EXPECT_EQ(asked_.size(), std::size(cases));

    // Stopped again: a stale size is asked anew, once.
    ASSERT_EQ(context_stop(thread_), 0);
    ASSERT_TRUE(pair_run_until([&] { return thread_->stopped; }));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        const size_t before = asked_.size();
        size_of(c.id, answer(c.type_class));
        EXPECT_EQ(size_rc, 0);
        EXPECT_EQ(asked_.size(), before + (c.refetched ? 1 : 0));
        if (c.refetched) {
            EXPECT_NE(size_value, first[i]);
            EXPECT_EQ(asked_.back(), std::string("\"") + c.id + "\"");
        } else {
            EXPECT_EQ(size_value, first[i]);
        }
        size_of(c.id, answer(c.type_class));
        EXPECT_EQ(asked_.size(), before + (c.refetched ? 1 : 0));
    }
}

} // namespace
