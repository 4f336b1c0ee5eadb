// Virtual streams in-process: a test-only owner with tiny rings and clients
// on channels of the test transport, whose commands and replies are the
// real framed bytes. Covers wrap-around, loss after dropping, coalesced and
// silenced notifications, deletion while clients drain, the posted free, and
// a random mix of commands from two channels (clean under the sanitizers).
#include "services/streams/streamsservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "tests/services/streams/streams_wire.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

using namespace streams_test;
using target_test::b64;
using target_test::unb64;

namespace {

Protocol* streams_protocol() {
    static Protocol* proto = [] {
        test_ini_framework();
        Protocol* p = protocol_alloc();
        ini_streams_service(p);
        return p;
    }();
    return proto;
}

std::string frame(const Message& fields) {
    std::string s;
    for (const std::string& f : fields) {
        for (char ch : f) {
            s += ch;
            if (ch == STREAM_ESC)
                s += '\0';
        }
        s += '\0';
    }
    return s + "\3\1";
}

// One client channel; its replies are kept by token, every one of them, so
// that a second reply to one command shows.
class Peer {
public:
    Peer() : rc_(raw_channel_create(streams_protocol())) {
        channel_start(rc_.c);
        raw_peer_send(rc_.peer, frame({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        raw_peer_take(rc_.peer);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // The test's end is freed once every channel is gone (free_closed_peers).
    ~Peer() {
        close();
        closed_peers().push_back(rc_.peer);
    }
    static std::vector<RawPeer*>& closed_peers() {
        static std::vector<RawPeer*> peers;
        return peers;
    }
    static void free_closed_peers() {
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        for (RawPeer* p : closed_peers()) raw_peer_free(p);
        closed_peers().clear();
    }

    Channel* channel() const { return rc_.c; }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        if (!is_channel_closed(rc_.c))
            channel_close(rc_.c);
        raw_peer_close(rc_.peer);
        pair_run_idle();
    }
    bool closed() const { return closed_; }

    std::string send(const std::string& name, const Message& args) {
        const std::string token = std::to_string(++token_);
        Message msg = {"C", token, "Streams", name};
        msg.insert(msg.end(), args.begin(), args.end());
        raw_peer_send(rc_.peer, frame(msg));
        sent_.push_back(token);
        return token;
    }

    // The reply once it came (the loop runs until then).
    std::optional<Message> reply(const std::string& token) {
        pair_run_until([&] {
            take();
            return replies_.count(token) != 0;
        });
        auto it = replies_.find(token);
        if (it == replies_.end())
            return std::nullopt;
        return it->second.front();
    }
    std::optional<Message> cmd(const std::string& name, const Message& args) { return reply(send(name, args)); }
    std::string error_of(const std::string& name, const Message& args) {
        auto r = cmd(name, args);
        return r && r->size() == 1 ? (*r)[0] : "<bad reply>";
    }
    void pump() {
        pair_run_idle();
        take();
    }
    bool answered(const std::string& token) {
        pair_run_idle();
        take();
        return replies_.count(token) != 0;
    }

    // Every command sent got exactly one reply.
    void expect_every_command_answered_once() {
        pair_run_idle();
        take();
        for (const std::string& t : sent_) {
            auto it = replies_.find(t);
            EXPECT_TRUE(it != replies_.end()) << "no reply to " << t;
            if (it != replies_.end()) {
                EXPECT_EQ(it->second.size(), 1u) << "replies to " << t;
            }
        }
    }
    size_t pending() {
        take();
        size_t n = 0;
        for (const std::string& t : sent_) n += replies_.count(t) == 0;
        return n;
    }

    std::vector<Message> events;

private:
    // Splits what the channel sent into messages (text mode: 3,0 is a 3).
    void take() {
        in_ += raw_peer_take(rc_.peer);
        Message fields;
        std::string field;
        size_t used = 0;
        for (size_t i = 0; i < in_.size(); i++) {
            const char ch = in_[i];
            if (ch == STREAM_ESC) {
                if (i + 1 >= in_.size())
                    break;
                const char code = in_[++i];
                if (code == 0) {
                    field += ch;
                    continue;
                }
                if (code == 1) {
                    if (!field.empty())
                        fields.push_back(field);
                    keep(fields);
                    fields.clear();
                    field.clear();
                    used = i + 1;
                }
                continue;
            }
            if (ch == 0) {
                fields.push_back(field);
                field.clear();
                continue;
            }
            field += ch;
        }
        in_.erase(0, used);
    }
    void keep(const Message& f) {
        if (f.size() >= 2 && f[0] == "R")
            replies_[f[1]].push_back(Message(f.begin() + 2, f.end()));
        else if (f.size() >= 3 && f[0] == "E")
            events.emplace_back(f.begin() + 1, f.end());
    }

    RawChannel rc_;
    bool closed_ = false;
    std::string in_;
    std::map<std::string, std::vector<Message>> replies_;
    std::vector<std::string> sent_;
    unsigned token_ = 0;
};

// A test-only owner: it records its notifications.
struct Owner {
    VirtualByteStream* s = nullptr;
    std::string id;
    std::vector<int> events;

    Owner(size_t size, unsigned access, const char* type = "Test") {
        EXPECT_EQ(virtual_stream_create(type, "P1", size, access, callback, this, &s), 0);
        char buf[32];
        virtual_stream_get_id(s, buf, sizeof(buf));
        id = buf;
    }
    static void callback(VirtualByteStream* s, int event, void* arg) {
        auto* o = static_cast<Owner*>(arg);
        EXPECT_EQ(s, o->s);
        o->events.push_back(event);
    }
    size_t add(const std::string& data, int eos = 0) {
        size_t added = 0;
        EXPECT_EQ(virtual_stream_add_data(s, data.data(), data.size(), &added, eos), 0);
        return added;
    }
    // The same where the end may have been added already.
    void add_any(const std::string& data, int eos) {
        size_t added = 0;
        if (virtual_stream_add_data(s, data.data(), data.size(), &added, eos) < 0) {
            EXPECT_EQ(errno, ERR_EOF);
        }
    }
    std::string get(size_t size, int* eos = nullptr) {
        std::string buf(size, '\0');
        size_t got = 0;
        int end = 0;
        virtual_stream_get_data(s, buf.data(), size, &got, &end);
        if (eos != nullptr)
            *eos = end;
        return buf.substr(0, got);
    }
};

struct Read {
    bool ok = false;
    bool null_data = true;
    std::string data;
    std::string error;
    uint64_t lost = 0;
    bool eos = false;
};

Read read_of(const std::optional<Message>& m) {
    Read r;
    if (!m || m->size() != 4)
        return r;
    r.null_data = (*m)[0] == "null";
    if (!r.null_data) {
        auto b = unb64((*m)[0]);
        if (!b)
            return r;
        r.data.assign(b->begin(), b->end());
    }
    r.error = (*m)[1];
    r.lost = std::stoull((*m)[2]);
    r.eos = (*m)[3] == "true";
    r.ok = true;
    return r;
}

Read read(Peer& p, const std::string& id, size_t size) { return read_of(p.cmd("read", {q(id), std::to_string(size)})); }

std::string write_cmd(Peer& p, const std::string& id, const std::string& data) {
    return p.send("write", {q(id), std::to_string(data.size()), b64(bytes_of(data))});
}

class StreamsUnit : public ::testing::Test {
protected:
    void SetUp() override { streams_protocol(); }
    void TearDown() override { Peer::free_closed_peers(); }
};

// N bytes fit, N+1 do not; data goes round the ring of N+1 slots many
// times and comes out in order.
TEST_F(StreamsUnit, RingWrapsAroundForClientReads) {
    for (size_t n : {3u, 4u}) {
        SCOPED_TRACE(n);
        Peer p;
        Owner o(n, VS_ENABLE_REMOTE_READ);
        ASSERT_EQ(p.error_of("connect", {q(o.id)}), "");
        EXPECT_EQ(o.add(std::string(n + 1, 'a')), n) << "adding N+1 into an empty stream adds N";
        EXPECT_EQ(virtual_stream_data_size(o.s), n);
        EXPECT_EQ(read(p, o.id, 100).data, std::string(n, 'a'));
        EXPECT_TRUE(virtual_stream_is_empty(o.s));
        std::string sent;
        std::string got;
        unsigned seq = 0;
        for (int round = 0; round < 40; round++) {
            const size_t k = 1 + round % n;
            std::string d;
            for (size_t i = 0; i < k; i++) d += static_cast<char>('A' + seq++ % 26);
            const size_t room = n - virtual_stream_data_size(o.s);
            EXPECT_EQ(o.add(d), std::min(k, room));
            sent += d.substr(0, std::min(k, room));
            const size_t want = 1 + (round * 7) % (n + 1);
            Read r = read(p, o.id, want);
            ASSERT_TRUE(r.ok && r.error.empty());
            EXPECT_EQ(r.lost, 0u);
            EXPECT_LE(r.data.size(), want);
            got += r.data;
            // What no connection still needs is let go at once.
            EXPECT_EQ(virtual_stream_data_size(o.s), sent.size() - got.size());
        }
        while (got.size() < sent.size()) got += read(p, o.id, n).data;
        EXPECT_EQ(got, sent);
        virtual_stream_delete(o.s);
    }
}

// The owner's side of a stream clients write: the ring wraps while the
// owner takes the bytes in pieces.
TEST_F(StreamsUnit, RingWrapsAroundForOwnerReads) {
    for (size_t n : {3u, 4u}) {
        SCOPED_TRACE(n);
        Peer p;
        Owner o(n, VS_ENABLE_REMOTE_WRITE);
        ASSERT_EQ(p.error_of("connect", {q(o.id)}), "");
        std::string sent;
        std::string got;
        for (int round = 0; round < 30; round++) {
            std::string d = pattern(1 + round % 5, static_cast<unsigned>(round));
            sent += d;
            std::string w = write_cmd(p, o.id, d);
            while (!p.answered(w)) got += o.get(1 + round % 2);
            EXPECT_EQ(p.reply(w), (Message{""}));
        }
        got += o.get(100);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(p.error_of("eos", {q(o.id)}), "");
        int eos = 0;
        EXPECT_EQ(o.get(10, &eos), "");
        EXPECT_EQ(eos, 1);
        virtual_stream_delete(o.s);
    }
}

// Dropped bytes count as lost for a connection that had not read them.
TEST_F(StreamsUnit, DropDataShowsAsLost) {
    Peer p;
    Owner o(4, VS_ENABLE_REMOTE_READ);
    ASSERT_EQ(p.error_of("connect", {q(o.id)}), "");
    EXPECT_EQ(o.add("abcd"), 4u);
    virtual_stream_drop_data(o.s, 2);
    EXPECT_EQ(virtual_stream_data_size(o.s), 2u);
    Read r = read(p, o.id, 10);
    EXPECT_EQ(r.data, "cd");
    EXPECT_EQ(r.lost, 2u);
    EXPECT_EQ(o.add("ef"), 2u);
    virtual_stream_drop_data(o.s, 5);
    EXPECT_TRUE(virtual_stream_is_empty(o.s));
    r = read(p, o.id, 10);
    EXPECT_TRUE(r.ok && r.null_data && !r.eos);
    EXPECT_EQ(r.lost, 2u);
    // Loss and data in one reply, then the end.
    EXPECT_EQ(o.add("ghij"), 4u);
    virtual_stream_drop_data(o.s, 1);
    EXPECT_EQ(o.add("k", 1), 1u);
    r = read(p, o.id, 10);
    EXPECT_EQ(r.data, "hijk");
    EXPECT_EQ(r.lost, 1u);
    EXPECT_TRUE(r.eos);
    virtual_stream_delete(o.s);
}

// A client that connects while another keeps data buffered starts at the
// oldest byte held; data added with no client at all is dropped, and a
// client connecting later starts at the next byte added.
TEST_F(StreamsUnit, NewConnectionStartsAtOldestByteHeld) {
    Peer a;
    Peer b;
    Owner o(4, VS_ENABLE_REMOTE_READ);
    EXPECT_EQ(o.add("lost"), 4u);
    EXPECT_TRUE(virtual_stream_is_empty(o.s));
    ASSERT_EQ(a.error_of("connect", {q(o.id)}), "");
    EXPECT_EQ(o.add("abc"), 3u);
    EXPECT_EQ(read(a, o.id, 1).data, "a");
    ASSERT_EQ(b.error_of("connect", {q(o.id)}), "");
    Read r = read(b, o.id, 10);
    EXPECT_EQ(r.data, "bc");
    EXPECT_EQ(r.lost, 0u);
    virtual_stream_delete(o.s);
}

// At most one notification of each kind is queued; none runs inside a
// call of the module, and none for a deleted stream.
TEST_F(StreamsUnit, NotificationsAreCoalescedAndPosted) {
    Owner reader(3, VS_ENABLE_REMOTE_READ);
    // No client: every add drops the data and makes room.
    reader.add("ab");
    reader.add("cd");
    reader.add("ef");
    EXPECT_TRUE(reader.events.empty()) << "notifications are posted, not called";
    pair_run_idle();
    EXPECT_EQ(reader.events, (std::vector<int>{VS_EVENT_SPACE_AVAILABLE}));

    Owner writer(3, VS_ENABLE_REMOTE_WRITE);
    writer.add("x");
    writer.add("y");
    EXPECT_EQ(writer.get(1), "x");
    EXPECT_TRUE(writer.events.empty());
    pair_run_idle();
    // Data (twice added) and room (once taken), one of each.
    ASSERT_EQ(writer.events.size(), 2u);
    EXPECT_EQ(std::count(writer.events.begin(), writer.events.end(), VS_EVENT_DATA_AVAILABLE), 1);
    EXPECT_EQ(std::count(writer.events.begin(), writer.events.end(), VS_EVENT_SPACE_AVAILABLE), 1);

    // Queued, then the stream deleted: silenced.
    reader.events.clear();
    reader.add("gh");
    virtual_stream_delete(reader.s);
    pair_run_idle();
    EXPECT_TRUE(reader.events.empty());

    // The end silences them too: no room after the end, no data after the
    // owner was given the end.
    writer.events.clear();
    writer.add("z", 1);
    int eos = 0;
    EXPECT_EQ(writer.get(10, &eos), "yz");
    EXPECT_EQ(eos, 1);
    size_t added = 0;
    EXPECT_EQ(virtual_stream_add_data(writer.s, "w", 1, &added, 0), -1);
    EXPECT_EQ(errno, ERR_EOF);
    pair_run_idle();
    EXPECT_TRUE(writer.events.empty());
    virtual_stream_delete(writer.s);
}

// A deleted stream is found by no one, and its owner hears nothing more,
// while its connected clients read what is buffered; it is freed in a
// posted event once the last of them has gone.
TEST_F(StreamsUnit, DeletedStreamDrainsThenIsFreedLater) {
    Peer a;
    Peer b;
    Owner o(4, VS_ENABLE_REMOTE_READ);
    ASSERT_EQ(a.error_of("connect", {q(o.id)}), "");
    ASSERT_EQ(b.error_of("connect", {q(o.id)}), "");
    EXPECT_EQ(o.add("abcd", 1), 4u);
    virtual_stream_delete(o.s);
    errno = 0;
    EXPECT_EQ(virtual_stream_find(o.id.c_str()), nullptr);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    Peer late;
    EXPECT_EQ(error_code(late.error_of("connect", {q(o.id)})), kCodeInvContext);

    EXPECT_EQ(read(a, o.id, 2).data, "ab");
    Read r = read(a, o.id, 10);
    EXPECT_EQ(r.data, "cd");
    EXPECT_TRUE(r.eos);
    ASSERT_EQ(a.error_of("disconnect", {q(o.id)}), "");
    // b still holds it: the bytes it has not read are there.
    EXPECT_EQ(virtual_stream_data_size(o.s), 4u);
    r = read(b, o.id, 10);
    EXPECT_EQ(r.data, "abcd");
    EXPECT_TRUE(r.eos);
    EXPECT_TRUE(o.events.empty());
    b.close();

    // With no client the owner's delete frees nothing at once: the record
    // stays readable until the posted free runs.
    Owner alone(3, VS_ENABLE_REMOTE_WRITE);
    alone.add("q");
    virtual_stream_delete(alone.s);
    EXPECT_EQ(virtual_stream_data_size(alone.s), 1u);
    pair_run_idle();
    EXPECT_TRUE(alone.events.empty());
}

// Disconnect and channel close answer pending requests as cancelled, and
// "disposed" goes only to the channel whose connection went.
TEST_F(StreamsUnit, RemovedConnectionCancelsItsRequests) {
    Peer a;
    Peer b;
    Owner out(3, VS_ENABLE_REMOTE_READ);
    Owner in(3, VS_ENABLE_REMOTE_WRITE);
    for (Peer* p : {&a, &b}) {
        ASSERT_EQ(p->error_of("connect", {q(out.id)}), "");
        ASSERT_EQ(p->error_of("connect", {q(in.id)}), "");
    }
    std::string r1 = a.send("read", {q(out.id), "5"});
    std::string w1 = write_cmd(a, in.id, "abcdefgh");
    std::string w2 = write_cmd(a, in.id, "ij");
    std::string e1 = a.send("eos", {q(in.id)});
    EXPECT_FALSE(a.answered(r1));
    EXPECT_FALSE(a.answered(w1));
    a.events.clear();
    b.events.clear();
    ASSERT_EQ(a.error_of("disconnect", {q(out.id)}), "");
    ASSERT_EQ(a.error_of("disconnect", {q(in.id)}), "");
    Read r = read_of(a.reply(r1));
    EXPECT_TRUE(r.ok && r.null_data && r.eos && r.lost == 0);
    EXPECT_EQ(error_code(r.error), kCodeCanceled);
    for (const std::string& t : {w1, w2, e1}) {
        auto m = a.reply(t);
        ASSERT_TRUE(m && m->size() == 1);
        EXPECT_EQ(error_code((*m)[0]), kCodeCanceled);
    }
    EXPECT_EQ(a.events, (std::vector<Message>{{"Streams", "disposed", q("Test"), q(out.id)},
                                              {"Streams", "disposed", q("Test"), q(in.id)}}));
    b.pump();
    EXPECT_TRUE(b.events.empty());
    a.expect_every_command_answered_once();
    // The bytes that fitted stay for the owner.
    EXPECT_EQ(in.get(10), "abc");
    virtual_stream_delete(out.s);
    virtual_stream_delete(in.s);
}

// A random mix of commands from two channels (and channels closing and
// coming back) against owners that write, read, drop and delete; every
// command is answered exactly once, and nothing breaks.
TEST_F(StreamsUnit, RandomCommandsFromTwoChannels) {
    std::mt19937 gen(4646);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
    std::vector<std::unique_ptr<Owner>> owners;
    auto new_owner = [&] {
        const unsigned access = 1 + pick(3);
        owners.push_back(std::make_unique<Owner>(3 + pick(2), access, pick(2) == 0 ? "A" : "B"));
    };
    for (int i = 0; i < 4; i++) new_owner();
    std::vector<std::unique_ptr<Peer>> peers;
    peers.push_back(std::make_unique<Peer>());
    peers.push_back(std::make_unique<Peer>());
    std::vector<std::unique_ptr<Peer>> gone;

    auto any_id = [&] {
        if (pick(10) == 0)
            return std::string(pick(2) == 0 ? "VS999" : "bad");
        return owners[pick(static_cast<unsigned>(owners.size()))]->id;
    };
    for (int step = 0; step < 3000; step++) {
        Peer& p = *peers[pick(2)];
        const std::string id = any_id();
        switch (pick(12)) {
        case 0:
            p.send("connect", {q(id)});
            break;
        case 1:
            p.send("disconnect", {q(id)});
            break;
        case 2:
        case 3:
            p.send("read", {q(id), std::to_string(pick(6))});
            break;
        case 4:
        case 5:
            write_cmd(p, id, pattern(pick(9), static_cast<unsigned>(step)));
            break;
        case 6:
            p.send("eos", {q(id)});
            break;
        case 7:
            p.send(pick(2) == 0 ? "subscribe" : "unsubscribe", {q(pick(2) == 0 ? "A" : "B")});
            break;
        case 8: {
            Owner& o = *owners[pick(static_cast<unsigned>(owners.size()))];
            if (o.s == nullptr)
                break;
            if (pick(2) == 0)
                o.add_any(pattern(pick(5), static_cast<unsigned>(step)), pick(8) == 0);
            else
                o.get(pick(5));
            break;
        }
        case 9: {
            Owner& o = *owners[pick(static_cast<unsigned>(owners.size()))];
            if (o.s == nullptr)
                break;
            if (pick(3) == 0) {
                virtual_stream_delete(o.s);
                o.s = nullptr;
                new_owner();
            } else {
                virtual_stream_drop_data(o.s, pick(4));
            }
            break;
        }
        case 10:
            if (pick(40) == 0) {
                const unsigned k = pick(2);
                peers[k]->close();
                gone.push_back(std::move(peers[k]));
                peers[k] = std::make_unique<Peer>();
            }
            break;
        default:
            pair_run_idle(1);
            break;
        }
        if (step % 50 == 0)
            pair_run_idle();
    }
    pair_run_idle();
    size_t pending = 0;
    for (auto& p : peers) pending += p->pending();
    size_t notified = 0;
    for (auto& o : owners) notified += o->events.size();
    // The mix reaches the interesting states: requests wait, owners hear.
    EXPECT_GT(pending, 0u);
    EXPECT_GT(notified, 0u);
    // Everything pending is answered once the connections go.
    for (auto& p : peers) {
        for (auto& o : owners) p->send("disconnect", {q(o->id)});
        pair_run_idle();
        EXPECT_EQ(p->pending(), 0u);
        p->expect_every_command_answered_once();
    }
    for (auto& o : owners)
        if (o->s != nullptr)
            virtual_stream_delete(o->s);
    peers.clear();
    gone.clear();
    pair_run_idle();
}

} // namespace
