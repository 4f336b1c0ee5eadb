// The Streams service over the wire against the real agent, with
// Diagnostics test-stream pairs as the streams' owners: a client in text
// mode (no "ZeroCopy", so binary data travels as Base64) subscribes,
// connects, reads, writes and ends streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/services/streams/streams_wire.h"

using namespace streams_test;
using target_test::b64;
using target_test::unb64;

namespace {

struct Pair {
    std::string in;  // clients write
    std::string out; // clients read
};

class StreamsWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(agent.port(), 0); }

    Pair create_pair(Client& c, long in_size, long out_size) {
        auto r = c.cmd("Diagnostics", "createTestStreams", {std::to_string(in_size), std::to_string(out_size)});
        EXPECT_TRUE(r && r->size() == 3 && (*r)[0].empty()) << (r ? (*r)[0] : "no reply");
        if (!r || r->size() != 3)
            return {};
        return {unq((*r)[1]), unq((*r)[2])};
    }

    static std::string send_write(Client& c, const std::string& id, const std::string& data) {
        return c.send("Streams", "write", {q(id), std::to_string(data.size()), b64(bytes_of(data))});
    }

    // Reads until the end; every read gives at most `max` bytes. The text
    // read, or what went wrong.
    static std::string read_to_end(Client& c, const std::string& id, size_t max, size_t* reads = nullptr) {
        std::string got;
        for (int i = 0; i < 100000; i++) {
            ReadReply r = read(c, id, 1000);
            if (!r.valid)
                return got + "<bad read reply>";
            if (!r.error.empty())
                return got + "<error " + r.error + ">";
            if (r.lost != 0)
                return got + "<lost>";
            if (r.data.size() > max)
                return got + "<read of " + std::to_string(r.data.size()) + " bytes>";
            got += r.data;
            if (reads != nullptr)
                ++*reads;
            if (r.eos)
                return got;
        }
        return got + "<no end>";
    }

    target_test::Agent agent;
};

TEST_F(StreamsWire, HelloListsStreamsAndDiagnostics) {
    vyr_test::WireClient c = vyr_test::WireClient::tcp(agent.port());
    std::vector<std::string> hello;
    ASSERT_TRUE(c.handshake(&hello));
    ASSERT_EQ(hello.size(), 4u);
    EXPECT_NE(hello[3].find("\"Streams\""), std::string::npos) << hello[3];
    EXPECT_NE(hello[3].find("\"Diagnostics\""), std::string::npos) << hello[3];
}

// "created" reaches every subscribed channel, input first, then output,
// with a null context, before the reply; the subscriber is connected and
// reads without "connect"; a channel without subscription hears nothing.
TEST_F(StreamsWire, SubscribedChannelsGetCreatedAndAreConnected) {
    Client a(agent.port());
    Client b(agent.port());
    Client other(agent.port());
    ASSERT_TRUE(a.ok && b.ok && other.ok);
    ASSERT_EQ(error_of(a, "Streams", "subscribe", {q("Diagnostics")}), "");
    ASSERT_EQ(error_of(b, "Streams", "subscribe", {q("Diagnostics")}), "");
    ASSERT_EQ(error_of(other, "Streams", "subscribe", {q("Processes")}), "");

    Pair p = create_pair(a, 10, 10);
    ASSERT_EQ(a.events.size(), 2u) << "both events come before the reply";
    for (Client* c : {&a, &b}) {
        auto e1 = c->event("Streams", "created");
        auto e2 = c->event("Streams", "created");
        ASSERT_TRUE(e1 && e2);
        EXPECT_EQ(*e1, (Message{"Streams", "created", q("Diagnostics"), q(p.in), "null"}));
        EXPECT_EQ(*e2, (Message{"Streams", "created", q("Diagnostics"), q(p.out), "null"}));
    }
    other.sync();
    EXPECT_EQ(other.count_events("Streams", "created"), 0u);

    // b reads without connecting; a's connection is made too.
    std::string w = send_write(a, p.in, "hello");
    ReadReply r = read(b, p.out, 100);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.data, "hello");
    EXPECT_EQ(read(a, p.out, 100).data, "hello");
    EXPECT_EQ(a.reply(w), (Message{""}));
    // Already connected: connect succeeds and keeps one connection.
    EXPECT_EQ(error_of(b, "Streams", "connect", {q(p.out)}), "");
    EXPECT_EQ(error_of(b, "Streams", "disconnect", {q(p.out)}), "");
    std::string again = error_of(b, "Streams", "disconnect", {q(p.out)});
    EXPECT_EQ(error_code(again), kCodeOther);
    EXPECT_EQ(error_format(again), "No such stream: " + p.out);

    // After unsubscribe, new streams are neither announced nor connected.
    ASSERT_EQ(error_of(b, "Streams", "unsubscribe", {q("Diagnostics")}), "");
    b.events.clear();
    create_pair(a, 5, 5);
    b.sync();
    EXPECT_EQ(b.count_events("Streams", "created"), 0u);
}

// Data written in several writes into pairs of several sizes comes back in
// order, then the end; the writes are answered in order, with success.
// Reads queued before the data comes are answered one per move of the
// pair, so none gives more than 111 bytes (nor more than the output holds).
TEST_F(StreamsWire, WrittenDataComesBackInOrderThenTheEnd) {
    struct Case {
        long in_size;
        long out_size;
        std::vector<size_t> writes;
    };
    const Case cases[] = {
        {10, 10, {300, 1, 45}}, {500, 1000, {1000, 2, 333}}, {3, 200, {7, 0, 260}}, {200, 111, {250}}, {1, 1, {20}},
    };
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.in_size) + "/" + std::to_string(k.out_size));
        Pair p = create_pair(c, k.in_size, k.out_size);
        ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.in)}), "");
        ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
        std::vector<std::string> data;
        size_t total = 0;
        for (size_t i = 0; i < k.writes.size(); i++) {
            data.push_back(pattern(k.writes[i], static_cast<unsigned>(i)));
            total += k.writes[i];
        }
        // One read per byte at worst, and one for the end.
        std::vector<std::string> reads;
        for (size_t i = 0; i < total + 2; i++) reads.push_back(send_read(c, p.out, 1000));
        ASSERT_FALSE(c.answered(reads[0]));
        std::vector<std::string> tokens;
        for (const std::string& d : data) tokens.push_back(send_write(c, p.in, d));
        tokens.push_back(c.send("Streams", "eos", {q(p.in)}));

        const size_t max = std::min<size_t>(111, static_cast<size_t>(k.out_size));
        std::string got;
        size_t i = 0;
        for (; i < reads.size(); i++) {
            ReadReply r = parse_read(c.reply(reads[i]));
            ASSERT_TRUE(r.valid && r.error.empty() && r.lost == 0) << i;
            EXPECT_LE(r.data.size(), max) << i;
            got += r.data;
            if (r.eos)
                break;
            EXPECT_FALSE(r.null_data) << "a queued read is answered only with data or the end";
        }
        std::string all;
        for (const std::string& d : data) all += d;
        EXPECT_EQ(got, all);
        // The reads still queued when the end came get no data and the end.
        for (i++; i < reads.size(); i++) {
            ReadReply r = parse_read(c.reply(reads[i]));
            EXPECT_TRUE(r.valid && r.null_data && r.eos && r.error.empty()) << i;
        }
        for (const std::string& t : tokens) EXPECT_EQ(c.reply(t), (Message{""})) << t;
        std::vector<std::string> order;
        for (const std::string& t : c.reply_order())
            if (std::find(tokens.begin(), tokens.end(), t) != tokens.end())
                order.push_back(t);
        EXPECT_EQ(order, tokens) << "writes are answered in order";
        // After the end everything read: a read answers at once with the end.
        ReadReply r = read(c, p.out, 10);
        EXPECT_TRUE(r.valid && r.null_data && r.eos && r.lost == 0 && r.error.empty());
    }
}

// A write that does not fit is answered only as the owner drains, and a
// write behind it waits even though the input has room by then.
TEST_F(StreamsWire, WriteThatDoesNotFitWaitsForTheOwner) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Pair p = create_pair(c, 10, 10);
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.in)}), "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
    const std::string big = pattern(50);
    std::string w1 = send_write(c, p.in, big);
    EXPECT_FALSE(c.answered(w1));
    std::string w2 = send_write(c, p.in, "x");
    EXPECT_FALSE(c.answered(w1));
    EXPECT_FALSE(c.answered(w2)) << "a later write waits behind the queued one";

    std::string got;
    while (got.size() < 51) {
        ReadReply r = read(c, p.out, 7);
        ASSERT_TRUE(r.valid && r.error.empty());
        ASSERT_LE(r.data.size(), 7u);
        got += r.data;
    }
    EXPECT_EQ(got, big + "x");
    EXPECT_EQ(c.reply(w1), (Message{""}));
    EXPECT_EQ(c.reply(w2), (Message{""}));
    auto first = std::find(c.reply_order().begin(), c.reply_order().end(), w1);
    auto second = std::find(c.reply_order().begin(), c.reply_order().end(), w2);
    EXPECT_LT(first, second);
}

// A declared size is only a declaration: data longer or shorter than it,
// also a declared 2^62 for a write that must wait, is taken as it comes.
TEST_F(StreamsWire, DeclaredSizeThatDiffersIsNoError) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Pair p = create_pair(c, 4, 4);
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.in)}), "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
    std::string w1 = c.send("Streams", "write", {q(p.in), "4611686018427387904", b64(bytes_of(pattern(30)))});
    std::string w2 = c.send("Streams", "write", {q(p.in), "4611686018427387904", b64(bytes_of("tail"))});
    std::string w3 = c.send("Streams", "write", {q(p.in), "1", b64(bytes_of("longer than declared"))});
    std::string w4 = c.send("Streams", "write", {q(p.in), "100", "null"});
    std::string e = c.send("Streams", "eos", {q(p.in)});
    EXPECT_EQ(read_to_end(c, p.out, 4), pattern(30) + "tail" + "longer than declared");
    for (const std::string& t : {w1, w2, w3, w4, e}) EXPECT_EQ(c.reply(t), (Message{""})) << t;
}

// Two reads queued on an empty output are answered in order: the first
// when data comes, the second only when more comes; the end answers what
// is still queued with no data and the end.
TEST_F(StreamsWire, QueuedReadsAreAnsweredInOrder) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Pair p = create_pair(c, 10, 10);
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.in)}), "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
    std::string r1 = send_read(c, p.out, 5);
    std::string r2 = send_read(c, p.out, 5);
    EXPECT_FALSE(c.answered(r1));
    EXPECT_EQ(c.reply(send_write(c, p.in, "abc")), (Message{""}));
    ReadReply a = parse_read(c.reply(r1));
    EXPECT_TRUE(a.valid && a.data == "abc" && !a.eos);
    EXPECT_FALSE(c.answered(r2));
    EXPECT_EQ(c.reply(send_write(c, p.in, "defghij")), (Message{""}));
    ReadReply b = parse_read(c.reply(r2));
    EXPECT_TRUE(b.valid && b.data == "defgh" && !b.eos);
    EXPECT_EQ(read(c, p.out, 0).data, "") << "a read of 0 consumes nothing";
    EXPECT_EQ(read(c, p.out, 100).data, "ij");

    std::string r3 = send_read(c, p.out, 5);
    std::string r4 = send_read(c, p.out, 5);
    EXPECT_FALSE(c.answered(r3));
    EXPECT_EQ(error_of(c, "Streams", "eos", {q(p.in)}), "");
    for (const std::string& t : {r3, r4}) {
        ReadReply r = parse_read(c.reply(t));
        EXPECT_TRUE(r.valid && r.null_data && r.eos && r.error.empty() && r.lost == 0) << t;
    }
    EXPECT_LT(std::find(c.reply_order().begin(), c.reply_order().end(), r3),
              std::find(c.reply_order().begin(), c.reply_order().end(), r4));
}

// A pending read is answered as cancelled when its connection goes: by
// "disconnect" ("disposed" first), or by its channel's close while another
// channel reads on.
TEST_F(StreamsWire, PendingReadIsCancelledByDisconnect) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Pair p = create_pair(c, 10, 10);
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
    std::string r = send_read(c, p.out, 5);
    EXPECT_FALSE(c.answered(r));
    c.events.clear();
    EXPECT_EQ(error_of(c, "Streams", "disconnect", {q(p.out)}), "");
    ReadReply rr = parse_read(c.reply(r));
    ASSERT_TRUE(rr.valid);
    EXPECT_TRUE(rr.null_data);
    EXPECT_EQ(error_code(rr.error), kCodeCanceled);
    EXPECT_EQ(rr.lost, 0u);
    EXPECT_TRUE(rr.eos);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0], (Message{"Streams", "disposed", q("Diagnostics"), q(p.out)}));
}

// Two channels connected to one output each read all the data; the pair
// waits for the slower one, so their reads go out together.
TEST_F(StreamsWire, TwoChannelsEachReadAllTheData) {
    Client a(agent.port());
    Client b(agent.port());
    ASSERT_TRUE(a.ok && b.ok);
    Pair p = create_pair(a, 16, 16);
    ASSERT_EQ(error_of(a, "Streams", "connect", {q(p.in)}), "");
    ASSERT_EQ(error_of(a, "Streams", "connect", {q(p.out)}), "");
    ASSERT_EQ(error_of(b, "Streams", "connect", {q(p.out)}), "");
    const std::string data = pattern(700, 3);
    std::string w = send_write(a, p.in, data);
    std::string e = a.send("Streams", "eos", {q(p.in)});
    // a starts ahead of b.
    std::string got_a = read(a, p.out, 10).data;
    std::string got_b;
    bool eos_a = false;
    bool eos_b = false;
    for (int i = 0; i < 10000 && !(eos_a && eos_b); i++) {
        std::string ta = eos_a ? "" : send_read(a, p.out, 7);
        std::string tb = eos_b ? "" : send_read(b, p.out, 5);
        if (!ta.empty()) {
            ReadReply r = parse_read(a.reply(ta));
            ASSERT_TRUE(r.valid && r.error.empty() && r.lost == 0);
            got_a += r.data;
            eos_a = r.eos;
        }
        if (!tb.empty()) {
            ReadReply r = parse_read(b.reply(tb));
            ASSERT_TRUE(r.valid && r.error.empty() && r.lost == 0);
            got_b += r.data;
            eos_b = r.eos;
        }
    }
    EXPECT_EQ(got_a, data);
    EXPECT_EQ(got_b, data);
    EXPECT_EQ(a.reply(w), (Message{""}));
    EXPECT_EQ(a.reply(e), (Message{""}));
}

// Closing a channel removes its connections and subscriptions: a channel
// connected to the same output, which the closed one never read, still
// reads all the data (the ring would stay full otherwise).
TEST_F(StreamsWire, ClosingChannelRemovesItsConnectionsAndSubscriptions) {
    Client reader(agent.port());
    Client writer(agent.port());
    ASSERT_TRUE(reader.ok && writer.ok);
    Pair p;
    {
        Client gone(agent.port());
        ASSERT_TRUE(gone.ok);
        ASSERT_EQ(error_of(gone, "Streams", "subscribe", {q("Diagnostics")}), "");
        p = create_pair(writer, 8, 8);
        ASSERT_TRUE(gone.event("Streams", "created"));
        send_read(gone, p.out, 4);
        ASSERT_EQ(error_of(reader, "Streams", "connect", {q(p.out)}), "");
        ASSERT_EQ(error_of(writer, "Streams", "connect", {q(p.in)}), "");
        std::string w = send_write(writer, p.in, "first");
        EXPECT_EQ(read(reader, p.out, 100).data, "first");
        EXPECT_EQ(writer.reply(w), (Message{""}));
        gone.close_now();
    }
    const std::string data = pattern(200, 5);
    std::string w = send_write(writer, p.in, data);
    std::string e = writer.send("Streams", "eos", {q(p.in)});
    EXPECT_EQ(read_to_end(reader, p.out, 8), data);
    EXPECT_EQ(writer.reply(w), (Message{""}));
    EXPECT_EQ(writer.reply(e), (Message{""}));
    // Its subscription went too: a new pair is announced to no one, and a
    // new subscription of the type by another channel is no duplicate.
    EXPECT_EQ(error_of(reader, "Streams", "subscribe", {q("Diagnostics")}), "");
    Pair p2 = create_pair(writer, 8, 8);
    auto ev = reader.event("Streams", "created");
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[3], q(p2.in));
}

// The error replies and their codes.
TEST_F(StreamsWire, ErrorReplies) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    Pair p = create_pair(c, 10, 10);

    // No connection of this channel, or no such ID at all.
    for (const std::string& id : {p.in, p.out, std::string("VS999999"), std::string("junk"), std::string("VS"),
                                  std::string("VS1x"), std::string("VS99999999999")}) {
        SCOPED_TRACE(id);
        ReadReply r = read(c, id, 10);
        ASSERT_TRUE(r.valid);
        EXPECT_TRUE(r.null_data);
        EXPECT_EQ(error_code(r.error), kCodeOther);
        EXPECT_EQ(error_format(r.error), "No such stream: " + id);
        EXPECT_EQ(r.lost, 0u);
        EXPECT_FALSE(r.eos);
        for (const char* cmd : {"eos", "disconnect"}) {
            std::string err = error_of(c, "Streams", cmd, {q(id)});
            EXPECT_EQ(error_code(err), kCodeOther) << cmd;
            EXPECT_EQ(error_format(err), "No such stream: " + id) << cmd;
        }
        std::string err = error_of(c, "Streams", "write", {q(id), "3", b64(bytes_of("abc"))});
        EXPECT_EQ(error_format(err), "No such stream: " + id);
    }
    for (const std::string& id : {std::string("VS999999"), std::string("junk"), std::string("VS-1")})
        EXPECT_EQ(error_code(error_of(c, "Streams", "connect", {q(id)})), kCodeInvContext) << id;

    // The wrong direction; the write's data is consumed all the same, so
    // the channel goes on.
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.in)}), "");
    ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
    EXPECT_EQ(error_code(read(c, p.in, 10).error), kCodeUnsupported);
    EXPECT_EQ(error_code(error_of(c, "Streams", "write", {q(p.out), "300", b64(bytes_of(pattern(300)))})),
              kCodeUnsupported);
    EXPECT_EQ(error_code(error_of(c, "Streams", "eos", {q(p.out)})), kCodeUnsupported);

    // Subscriptions.
    EXPECT_EQ(error_of(c, "Streams", "subscribe", {q("T")}), "");
    std::string dup = error_of(c, "Streams", "subscribe", {q("T")});
    EXPECT_EQ(error_code(dup), kCodeOther);
    EXPECT_EQ(error_format(dup), "Already subscribed");
    EXPECT_EQ(error_of(c, "Streams", "unsubscribe", {q("T")}), "");
    EXPECT_EQ(error_code(error_of(c, "Streams", "unsubscribe", {q("T")})), kCodeInvContext);

    // The end twice.
    EXPECT_EQ(error_of(c, "Streams", "eos", {q(p.in)}), "");
    EXPECT_EQ(error_code(error_of(c, "Streams", "eos", {q(p.in)})), kCodeEof);
    EXPECT_EQ(error_code(error_of(c, "Streams", "write", {q(p.in), "1", b64(bytes_of("z"))})), kCodeEof);
    ReadReply end = read(c, p.out, 10);
    EXPECT_TRUE(end.valid && end.null_data && end.eos);

    // Diagnostics: sizes that are not positive, streams that are no test streams.
    for (const Message& sizes : {Message{"0", "10"}, Message{"10", "0"}, Message{"-5", "10"}}) {
        auto r = c.cmd("Diagnostics", "createTestStreams", sizes);
        ASSERT_TRUE(r && r->size() == 3);
        EXPECT_EQ(error_code((*r)[0]), kCodeInvNumber);
        EXPECT_EQ((*r)[1], "null");
        EXPECT_EQ((*r)[2], "null");
    }
    EXPECT_EQ(error_code(error_of(c, "Diagnostics", "disposeTestStream", {q("VS999999")})), kCodeInvContext);
    EXPECT_EQ(error_of(c, "Diagnostics", "disposeTestStream", {q(p.in)}), "");
    EXPECT_EQ(error_code(error_of(c, "Diagnostics", "disposeTestStream", {q(p.in)})), kCodeInvContext);
    // A deleted stream is not found for new connections, while the
    // connection made before still works.
    EXPECT_EQ(error_of(c, "Diagnostics", "disposeTestStream", {q(p.out)}), "");
    EXPECT_EQ(error_of(c, "Streams", "disconnect", {q(p.out)}), "");
    EXPECT_EQ(error_code(error_of(c, "Streams", "connect", {q(p.out)})), kCodeInvContext);
    EXPECT_EQ(error_of(c, "Streams", "disconnect", {q(p.in)}), "");
}

// Disposing one stream of a pair, disconnecting it (so it is freed) and
// then writing into the other must leave the pair alone.
TEST_F(StreamsWire, PairStopsOnceOneOfItsStreamsIsDisposed) {
    Client c(agent.port());
    ASSERT_TRUE(c.ok);
    for (int disposed = 0; disposed < 2; disposed++) {
        SCOPED_TRACE(disposed == 0 ? "output disposed" : "input disposed");
        Pair p = create_pair(c, 10, 10);
        ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.in)}), "");
        ASSERT_EQ(error_of(c, "Streams", "connect", {q(p.out)}), "");
        const std::string gone = disposed == 0 ? p.out : p.in;
        const std::string kept = disposed == 0 ? p.in : p.out;
        ASSERT_EQ(error_of(c, "Diagnostics", "disposeTestStream", {q(gone)}), "");
        ASSERT_EQ(error_of(c, "Streams", "disconnect", {q(gone)}), "");
        c.sync();
        if (disposed == 0) {
            // The input takes what fits; nothing moves it on.
            std::string w = send_write(c, p.in, pattern(40));
            EXPECT_FALSE(c.answered(w));
        } else {
            std::string r = send_read(c, p.out, 5);
            EXPECT_FALSE(c.answered(r));
        }
        ASSERT_EQ(error_of(c, "Diagnostics", "disposeTestStream", {q(kept)}), "");
        ASSERT_EQ(error_of(c, "Streams", "disconnect", {q(kept)}), "");
    }
    // The agent lives on.
    auto r = c.cmd("Diagnostics", "echo", {q("alive")});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Message{q("alive")}));
}

} // namespace
