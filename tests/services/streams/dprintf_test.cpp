// DPrintf output and cache transactions in the test process, on a raw
// channel of the test transport: what a transaction formats reaches the
// channel's stream once, when it completes, however often it ran; a run that
// ends without completing prints nothing; a channel without "open" prints
// nowhere.
#include "services/streams/dprintf.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/expressions/expression_values.h"
#include "services/streams/streamsservice.h"
#include "services/symbols/symbols_mux.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace {

// What each run of the transaction does after it formatted its text.
std::deque<std::function<void()>> script;
const char* format_text = "x=%d\n";

struct NoArgs {
    int unused;
};

void printing_client(NoArgs*) {
    ExpressionValue v{};
    v.type_class = TYPE_CLASS_INTEGER;
    set_int_value(&v, 4, 5);
    dprintf_expression_ctx(nullptr, format_text, &v, 1);
    if (script.empty()) {
        ADD_FAILURE() << "run with no step left";
        return;
    }
    auto step = std::move(script.front());
    script.pop_front();
    step();
}

// The services on a protocol of their own, set up once: their listeners
// stay registered for the whole test program.
Protocol* service_protocol() {
    static Protocol* proto = [] {
        Protocol* p = protocol_alloc();
        ini_streams_service(p);
        ini_dprintf_service(p);
        return p;
    }();
    return proto;
}

class DPrintfTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        script.clear();
        format_text = "x=%d\n";
        rc = raw_channel_create(service_protocol());
        channel_start(rc.c);
        raw_peer_send(rc.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        raw_peer_take(rc.peer);
    }
    void TearDown() override {
        EXPECT_TRUE(script.empty());
        if (!is_channel_closed(rc.c))
            channel_close(rc.c);
        raw_peer_close(rc.peer);
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        raw_peer_free(rc.peer);
    }

    // Sends a command and gives back what the channel sent in answer.
    std::string command(std::initializer_list<std::string> fields) {
        raw_peer_send(rc.peer, pair_frame_message(fields));
        pair_run_idle();
        return raw_peer_take(rc.peer);
    }
    // Opens DPrintf and connects to its stream; the stream ID.
    std::string open_and_connect() {
        const std::string reply = command({"C", "1", "DPrintf", "open", "{}"});
        const size_t at = reply.find("\"VS");
        if (at == std::string::npos)
            return "";
        const std::string id = reply.substr(at + 1, reply.find('"', at + 1) - at - 1);
        EXPECT_EQ(reply, pair_frame_message({"R", "1", "", "\"" + id + "\""}));
        EXPECT_EQ(command({"C", "2", "Streams", "connect", "\"" + id + "\""}), pair_frame_message({"R", "2", ""}));
        return id;
    }
    std::string read(const std::string& id) { return command({"C", "3", "Streams", "read", "\"" + id + "\"", "100"}); }
    static std::string data_reply(const std::string& base64) {
        return pair_frame_message({"R", "3", "\"" + base64 + "\"", "", "0", "false"});
    }

    RawChannel rc{};
};

TEST_F(DPrintfTransactions, ARunTwiceRepeatedPrintsOnceAtCompletion) {
    const std::string id = open_and_connect();
    ASSERT_NE(id, "");
    DataCache cache{};
    script.push_back([&] { cache_wait(&cache); });
    script.push_back([&] { cache_wait(&cache); });
    script.push_back([] { cache_exit(); });
    NoArgs args{};
    cache_enter<printing_client>(rc.c, &args);
    // A read waits while the transaction waits.
    EXPECT_EQ(read(id), "");
    cache_notify(&cache);
    pair_run_idle();
    EXPECT_EQ(raw_peer_take(rc.peer), "");
    cache_notify(&cache);
    pair_run_idle();
    // "x=5\n"
    EXPECT_EQ(raw_peer_take(rc.peer), data_reply("eD01Cg=="));
    // Nothing more came: the next read waits.
    EXPECT_EQ(read(id), "");
    cache_dispose(&cache);
}

TEST_F(DPrintfTransactions, ARunThatDoesNotCompletePrintsNothing) {
    const std::string id = open_and_connect();
    ASSERT_NE(id, "");
    script.push_back([] { exception(ERR_INV_EXPRESSION); });
    NoArgs args{};
    cache_enter<printing_client>(rc.c, &args);
    EXPECT_EQ(read(id), "");
    // The next completed transaction prints only its own text.
    format_text = "y=%d\n";
    script.push_back([] { cache_exit(); });
    cache_enter<printing_client>(rc.c, &args);
    pair_run_idle();
    // "y=5\n"
    EXPECT_EQ(raw_peer_take(rc.peer), data_reply("eT01Cg=="));
}

TEST_F(DPrintfTransactions, AChannelWithoutOpenPrintsNowhere) {
    script.push_back([] { cache_exit(); });
    NoArgs args{};
    cache_enter<printing_client>(rc.c, &args);
    pair_run_idle();
    EXPECT_EQ(raw_peer_take(rc.peer), "");
    // "close" without "open" succeeds.
    EXPECT_EQ(command({"C", "4", "DPrintf", "close"}), pair_frame_message({"R", "4", ""}));
}

} // namespace
