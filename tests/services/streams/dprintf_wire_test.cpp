// The DPrintf service over the wire against the real agent: one "DPrintf"
// stream per channel, read by clients through Streams; "$printf" in
// evaluated expressions and in breakpoint conditions of the printer
// debuggee, printing once per evaluation into the evaluating channel's
// stream only; and unread output that keeps the debuggee stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/bp_debuggee.h"
#include "tests/services/streams/streams_wire.h"

using namespace streams_test;
using target_test::unb64;

namespace {

// One "read" reply: the bytes, or why it is not a plain successful read.
struct ReadReply {
    bool valid = false;
    std::string data;
    std::string error;
    bool eos = false;
};

ReadReply parse_read(const std::optional<Message>& m) {
    ReadReply r;
    if (!m || m->size() != 4)
        return r;
    const Message& f = *m;
    if (f[0] != "null") {
        auto bytes = unb64(f[0]);
        if (!bytes)
            return r;
        r.data.assign(bytes->begin(), bytes->end());
    }
    r.error = f[1];
    r.eos = f[3] == "true";
    r.valid = f[2] == "0";
    return r;
}

class DPrintfWire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(agent.port(), 0); }

    // "open" with `props`: the stream ID, or "" when the reply is not one.
    static std::string open(Client& c, const std::string& props = "{}") {
        auto r = c.cmd("DPrintf", "open", {props});
        if (!r || r->size() != 2 || !(*r)[0].empty())
            return "";
        return unq((*r)[1]);
    }
    static std::string error_of(Client& c, const std::string& service, const std::string& name, const Message& args) {
        auto r = c.cmd(service, name, args);
        if (!r || r->size() != 1)
            return "<bad reply>";
        return (*r)[0];
    }
    static std::string send_read(Client& c, const std::string& id, size_t size) {
        return c.send("Streams", "read", {q(id), std::to_string(size)});
    }
    static ReadReply read(Client& c, const std::string& id, size_t size) {
        return parse_read(c.reply(send_read(c, id, size)));
    }
    // Reads until `n` bytes came; what came, or what went wrong.
    static std::string read_bytes(Client& c, const std::string& id, size_t n) {
        std::string got;
        while (got.size() < n) {
            ReadReply r = read(c, id, n - got.size());
            if (!r.valid || !r.error.empty() || r.eos)
                return got + "<bad read: " + r.error + ">";
            got += r.data;
        }
        return got;
    }

    target_test::Agent agent;
};

TEST_F(DPrintfWire, OneStreamPerChannelAndCloseAlwaysSucceeds) {
    Client a(agent.port());
    Client b(agent.port());
    ASSERT_TRUE(a.ok && b.ok);
    // Closing a channel that never opened succeeds, also twice.
    EXPECT_EQ(error_of(b, "DPrintf", "close", {}), "");
    EXPECT_EQ(error_of(b, "DPrintf", "close", {}), "");

    const std::string id = open(a);
    ASSERT_TRUE(std::regex_match(id, std::regex("VS[0-9]+"))) << id;
    // The members of the properties are read and ignored; null is allowed.
    EXPECT_EQ(open(a, "null"), id);
    EXPECT_EQ(open(a, "{\"a\":[1,{\"b\":\"}\"}],\"c\":null}"), id);
    const std::string other = open(b);
    EXPECT_TRUE(std::regex_match(other, std::regex("VS[0-9]+"))) << other;
    EXPECT_NE(other, id);

    // "close" deletes the stream: it is no longer found, and the next open
    // makes another one.
    EXPECT_EQ(error_of(a, "DPrintf", "close", {}), "");
    EXPECT_EQ(error_code(error_of(a, "Streams", "connect", {q(id)})), kCodeInvContext);
    const std::string again = open(a);
    EXPECT_TRUE(std::regex_match(again, std::regex("VS[0-9]+"))) << again;
    EXPECT_NE(again, id);
    EXPECT_EQ(error_of(b, "Streams", "connect", {q(other)}), "");
}

// The stream is announced to subscribers of "DPrintf" without a context,
// clients only read it, and it holds 4096 bytes.
TEST_F(DPrintfWire, TheStreamIsReadByClients) {
    Client a(agent.port());
    Client sub(agent.port());
    ASSERT_TRUE(a.ok && sub.ok);
    ASSERT_EQ(error_of(sub, "Streams", "subscribe", {q("DPrintf")}), "");
    const std::string id = open(a);
    ASSERT_NE(id, "");
    auto created = sub.event("Streams", "created");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(*created, (Message{"Streams", "created", q("DPrintf"), q(id), "null"}));
    // The subscriber was connected; clients cannot write.
    auto w = sub.cmd("Streams", "write", {q(id), "1", "\"QQ==\""});
    ASSERT_TRUE(w && w->size() == 1);
    EXPECT_EQ(error_code((*w)[0]), kCodeUnsupported);
    // Nothing was printed: a read waits.
    const std::string token = send_read(sub, id, 100);
    EXPECT_FALSE(sub.answered(token));
    // The channel's close deletes the stream; the connected reader is told
    // by its read being answered when the reader disconnects.
    EXPECT_EQ(error_of(a, "DPrintf", "close", {}), "");
    EXPECT_EQ(error_of(sub, "Streams", "disconnect", {q(id)}), "");
    ReadReply r = parse_read(sub.reply(token));
    EXPECT_EQ(error_code(r.error), kCodeCanceled);
}

} // namespace
