// Context queries: the syntax and its errors, matching over contexts made
// here through the context layer, comparators and the "*" fallback, the
// service's commands on an in-process channel, and the service of the real
// agent over TCP on 127.0.0.1.
#include "services/contextquery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "services/context.h"
#include "tests/support/agent_wire.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

using namespace std::string_literals;

namespace {

// Each text is compared whole, in process with errno_to_str and over TCP as the "Format" member of
// the error report, so a changed letter in a parser message fails both tests.
const char kSeveralValues[] =
    "Invalid context query syntax: can't assign several values to a property at the same time";
const char kMissingName[] = "Invalid context query syntax: missing context name, property or wildcard";
const char kBadWildcard[] = "Invalid context query syntax: * and ** are the only valid wildcards";
const char kBadSymbol[] =
    "Invalid context query syntax: unquoted strings must only contain alphanumerical characters or '_'";
const char kBadEscape[] = "Invalid context query syntax: \" and \\ are the only characters that can be escaped";
const char kNoClosingQuote[] = "Invalid context query syntax: missing closing quote character";
const char kMissingValue[] = "Invalid context query syntax: missing value";
const char kBadNumber[] = "Invalid context query syntax: expecting [0-9] or ',' or '/' after number";
const char kMissingProperty[] = "Invalid context query syntax: missing property";

// One table serves two tests: the parser is called directly with every row, while the agent is
// sent just the rows that have an error.
struct SyntaxCase {
    const char* query;
    const char* error; // null: parses
};

// Where the empty part stands decides the error. In ",a" and "a/,b" a path level starts with
// nothing, which is a missing name; in "a," and "a,,b" the gap follows a comma, which is a missing
// property. Likewise "a==b" lacks a value, while "pid=1=2" has one and then a second.
const SyntaxCase kSyntaxCases[] = {
    {"", nullptr},
    {"/P100", nullptr},
    {"P100/*", nullptr},
    {"/**", nullptr},
    {"**/x", nullptr},
    {"pid=100/tid=101", nullptr},
    {"\"a b\"", nullptr},
    {"\"a\\\"b\\\\\"", nullptr},
    {"a,b=c,d=\"x y\"", nullptr},
    {"\"a\"b", nullptr},
    {"x=_1", nullptr},
    {"x=1,y=22/z", nullptr},
    {"pid=1=2", kSeveralValues},
    {"pid=a=2", kSeveralValues},
    {"a/", kMissingName},
    {"/", kMissingName},
    {"=a", kMissingName},
    {",a", kMissingName},
    {"//a", kMissingName},
    {"a//b", kMissingName},
    {"a/,b", kMissingName},
    {"**x", kBadWildcard},
    {"*x", kBadWildcard},
    {"a/*,b", kBadWildcard},
    {"a b", kBadSymbol},
    {"a-b", kBadSymbol},
    {"x=a.b", kBadSymbol},
    {"\"a\\b\"", kBadEscape},
    {"\"abc", kNoClosingQuote},
    {"\"abc\\", kNoClosingQuote},
    {"a=", kMissingValue},
    {"a=,b", kMissingValue},
    {"a=/b", kMissingValue},
    {"a==b", kMissingValue},
    {"pid=12x", kBadNumber},
    {"pid=1\"2\"", kBadNumber},
    {"a,", kMissingProperty},
    {"a,,b", kMissingProperty},
    {"a,/b", kMissingProperty},
    {"a,=b", kMissingProperty},
};

TEST(ContextQuerySyntax, ParsesOrNamesTheError) {
    test_ini_framework();
    for (const SyntaxCase& c : kSyntaxCases) {
        SCOPED_TRACE(c.query);
        // Cleared so that the message of a failed success row does not show the error left by an
        // earlier row.
        errno = 0;
        int r = parse_context_query(c.query);
        if (c.error == nullptr) {
            EXPECT_EQ(r, 0) << errno_to_str(errno);
        } else {
            // Saved at once, because the calls and checks that follow may change errno.
            int err = errno;
            EXPECT_EQ(r, -1);
            EXPECT_EQ(get_error_code(err), ERR_OTHER);
            EXPECT_STREQ(errno_to_str(err), c.error);
        }
    }
    // A null query is accepted just as the empty one is.
    EXPECT_EQ(parse_context_query(nullptr), 0);
}

// ---- matching over contexts made here ----

Context* make_context(const char* id, Context* parent, const char* name) {
    Context* ctx = create_context(id);
    // A process is its own memory space and a thread takes its parent's; cmp_pid relies on this to
    // get from a thread to its process.
    ctx->memory_space = parent != nullptr ? parent : ctx;
    if (parent != nullptr) {
        ctx->parent = parent;
        // The child keeps a pointer to its parent, so it holds a reference on it.
        context_lock(parent);
        list_add_last(&ctx->sibling_link, &parent->children);
    }
    // Without a name the field stays unset, and a bare name in a query can then match only through
    // the ID, as "/P100" does.
    if (name != nullptr)
        ctx->name = loc_strdup(name);
    // Nothing here gives this reference back, so the contexts stay on the root list for the rest
    // of the run.
    context_lock(ctx);
    // Adding at the end keeps creation order, which the expected lists of IDs depend on.
    list_add_last(&ctx->list_link, &context_root);
    return ctx;
}

// Properties as the back end would give them, read from the IDs here.
int cmp_pid(Context* ctx, const char* value) {
    // Going through the memory space makes a thread match the pid of its process: pid=100 finds
    // P100, P100.101 and P100.102.
    Context* process = ctx->memory_space;
    return process != nullptr && id2pid(process->id, nullptr) == std::atoi(value);
}
int cmp_tid(Context* ctx, const char* value) {
    // The parent check keeps processes out. Without it tid=100 would match P100, since id2pid
    // gives 100 for that ID.
    return ctx->parent != nullptr && id2pid(ctx->id, nullptr) == std::atoi(value);
}

// Two processes with threads; one thread has exited.
struct Tree {
    Tree() {
        Context* p100 = make_context("P100", nullptr, nullptr);
        make_context("P100.101", p100, "main");
        make_context("P100.102", p100, "a b");
        Context* gone = make_context("P100.103", p100, "gone");
        // The thread stays on the root list, so only the exited flag can keep it out of the
        // results.
        gone->exited = 1;
        Context* p200 = make_context("P200", nullptr, "a/b");
        make_context("P200.201", p200, "P100");
    }
};

Protocol* service_protocol() {
    // The lambda runs on the first call only. A second run would add a second set of contexts and
    // comparators, and every expected list would be wrong.
    static Protocol* proto = [] {
        test_ini_framework();
        Protocol* p = protocol_alloc();
        ini_context_query_service(p);
        // The order of these two calls shows in the getAttrNames reply, which lists "tid" before
        // "pid".
        add_context_query_comparator("pid", cmp_pid);
        add_context_query_comparator("tid", cmp_tid);
        static Tree tree;
        return p;
    }();
    return proto;
}

// Parses once and then asks each live context in root list order. The parsed query is state held
// by the service, so no other parse may come between the two steps.
std::vector<std::string> matching(const char* query) {
    std::vector<std::string> ids;
    if (parse_context_query(query) != 0) {
        // The error takes the place of the IDs, so a table row can expect a syntax error in the
        // same way as a list of matches.
        ids.push_back(std::string("error: ") + errno_to_str(errno));
        return ids;
    }
    // The list is circular with context_root as its head, so the walk ends when it is back there.
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (!ctx->exited && run_context_query(ctx))
            ids.push_back(ctx->id);
    }
    return ids;
}

using Ids = std::vector<std::string>;

TEST(ContextQueryMatch, PathsNamesPropertiesAndWildcards) {
    service_protocol();
    const Ids all = {"P100", "P100.101", "P100.102", "P200", "P200.201"};
    struct Case {
        const char* query;
        Ids expected;
    };
    const Case cases[] = {
        {"", all},
        {"/P100", {"P100"}},
        // Not absolute: a thread named P100 matches too.
        {"P100", {"P100", "P200.201"}},
        {"P100/*", {"P100.101", "P100.102"}},
        {"/**", all},
        {"**", all},
        {"*", all},
        {"/*", {"P100", "P200"}},
        {"/*/*", {"P100.101", "P100.102", "P200.201"}},
        {"*/*/*", {}},
        {"pid=100/tid=101", {"P100.101"}},
        {"tid=101", {"P100.101"}},
        {"pid=100", {"P100", "P100.101", "P100.102"}},
        {"pid=100,tid=102", {"P100.102"}},
        {"NAME=main", {"P100.101"}},
        {"name=main", {"P100.101"}},
        {"Name=MAIN", {}},
        {"main", {"P100.101"}},
        {"\"a b\"", {"P100.102"}},
        {"/\"a/b\"/*", {"P200.201"}},
        {"ID=P200", {"P200"}},
        {"id=\"P200.201\"", {"P200.201"}},
        {"**/tid=201", {"P200.201"}},
        {"/**/main", {"P100.101"}},
        // "**" may stand for no level: the thread named P100 is its own match.
        {"P100/**", {"P100", "P100.101", "P100.102", "P200.201"}},
        {"/P100/**/main", {"P100.101"}},
        {"gone", {}},
        {"unknown=1", {}},
        {"a b", {std::string("error: ") + kBadSymbol}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(matching(c.query), c.expected);
    }
}

TEST(ContextQueryMatch, SyntaxErrorMatchesThePartsBeforeIt) {
    service_protocol();
    // This relies on the tree being built in a fixed order; the two asserts below stop the test if
    // another context comes first.
    Context* p100 = ctxl2ctxp(context_root.next);
    Context* t101 = ctxl2ctxp(p100->list_link.next);
    ASSERT_STREQ(p100->id, "P100");
    ASSERT_STREQ(t101->id, "P100.101");
    struct Case {
        const char* query;
        Context* ctx;
        int match;
    };
    // "P100/a b" breaks off in its second level, and what was parsed until then is the query
    // "P100". The process therefore matches and its thread does not.
    const Case cases[] = {
        {"P100/a b", p100, 1},
        {"P100/a b", t101, 0},
        {"/P100/tid=101", t101, 1},
        {"/P100/tid=102", t101, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.ctx->id);
        EXPECT_EQ(context_query(c.ctx, c.query), c.match);
    }
}

// The "*" fallback sees the property asked for.
std::vector<std::string> fallback_asked;
int cmp_any(Context*, const char* value) {
    // The name is set only while a comparator runs; the test below expects null before and after
    // the queries.
    fallback_asked.push_back(get_context_query_attr_name());
    return std::strcmp(value, "yes") == 0;
}

TEST(ContextQueryMatch, FallbackComparatorTakesUnknownProperties) {
    service_protocol();
    EXPECT_EQ(get_context_query_attr_name(), nullptr);
    // The value is one that cmp_any refuses too, so this holds even if the fallback is already
    // registered.
    EXPECT_EQ(matching("Color=no"), Ids{});
    add_context_query_comparator("*", cmp_any);
    fallback_asked.clear();
    // Five contexts are live but the fallback is asked only twice, once for each process: the
    // threads are turned down by their level before any comparator runs.
    EXPECT_EQ(matching("/Color=yes"), (Ids{"P100", "P200"}));
    EXPECT_EQ(fallback_asked, (std::vector<std::string>{"Color", "Color"}));
    // Known names never reach the fallback.
    fallback_asked.clear();
    EXPECT_EQ(matching("name=yes"), Ids{});
    EXPECT_TRUE(fallback_asked.empty());
    EXPECT_EQ(get_context_query_attr_name(), nullptr);
}

TEST(ContextQueryMatch, ObjectsOfAnyKindWithTheirOwnParents) {
    service_protocol();
    // The comparators get the object's address as a Context pointer, so the context must stay the
    // first member.
    struct Node {
        Context ctx; // what the comparators read
        Node* up;
    };
    // Zeroed, so top has a null parent, which marks it as the top level.
    static Node top = {};
    static Node leaf = {};
    std::snprintf(top.ctx.id, sizeof(top.ctx.id), "T");
    std::snprintf(leaf.ctx.id, sizeof(leaf.ctx.id), "L");
    leaf.up = &top;
    auto up = [](void* o) -> void* { return static_cast<Node*>(o)->up; };
    // One parse serves both runs below; the query stays in force until the next parse.
    ASSERT_EQ(parse_context_query("/T/L"), 0);
    EXPECT_EQ(run_context_query_ext(&leaf, up), 1);
    EXPECT_EQ(run_context_query_ext(&top, up), 0);
    // The leaf has a parent, so it is not at the top level and the leading "/" rules it out.
    ASSERT_EQ(parse_context_query("/L"), 0);
    EXPECT_EQ(run_context_query_ext(&leaf, up), 0);
}

// ---- the commands on an in-process channel ----

std::string frame(std::initializer_list<std::string> fields) { return pair_frame_message(fields); }

using vyr_test::json_str;

// Holds one connected channel for a test. The constructor completes the exchange of hellos, call()
// sends one command at a time and waits for its reply, and the destructor takes both ends down.
class ServiceChannel {
public:
    ServiceChannel() : rc_(raw_channel_create(service_protocol())) {
        channel_start(rc_.c);
        raw_peer_send(rc_.peer, frame({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        // Drops what the service side has sent so far, so that the first call() reads nothing but
        // its own reply.
        raw_peer_take(rc_.peer);
    }
    ~ServiceChannel() {
        if (!is_channel_closed(rc_.c))
            channel_close(rc_.c);
        raw_peer_close(rc_.peer);
        // The peer is freed only after the channel is gone, and a channel that stays alive fails
        // the test.
        EXPECT_TRUE(pair_run_until([] { return pair_channels_alive() == 0; }));
        raw_peer_free(rc_.peer);
    }
    // The framed reply to one command.
    std::string call(const std::string& token, const char* name, std::initializer_list<std::string> args) {
        // The "C"s literal makes this string concatenation; with a plain literal, adding '\0'
        // would be pointer arithmetic and add nothing. Every field, the last included, ends with a
        // zero byte.
        std::string wire = "C"s + '\0' + token + '\0' + "ContextQuery" + '\0' + name + '\0';
        for (const std::string& a : args) wire += a + '\0';
        wire += "\3\1";
        raw_peer_send(rc_.peer, wire);
        std::string got;
        pair_run_until([&] {
            got += raw_peer_take(rc_.peer);
            // The reply may come in pieces, so they are gathered until the end marker. The size
            // check comes first because size() - 2 would wrap around on a shorter string.
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\3\1") == 0;
        });
        return got;
    }

private:
    RawChannel rc_;
};

TEST(ContextQueryService, QueryListsLiveMatchingContextsInOrder) {
    ServiceChannel ch;
    struct Case {
        std::string arg;
        std::string result;
    };
    // Arguments are JSON, so a query with quotes of its own goes through json_str. Both the empty
    // string and null list all live contexts; P100.103 is absent because it has exited.
    const Case cases[] = {
        {"\"\"", "[\"P100\",\"P100.101\",\"P100.102\",\"P200\",\"P200.201\"]"},
        {"null", "[\"P100\",\"P100.101\",\"P100.102\",\"P200\",\"P200.201\"]"},
        {"\"P100/*\"", "[\"P100.101\",\"P100.102\"]"},
        {json_str("\"a b\""), "[\"P100.102\"]"},
        {"\"nothing\"", "[]"},
    };
    int token = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string t = std::to_string(token++);
        EXPECT_EQ(ch.call(t, "query", {c.arg}), frame({"R", t, "", c.result}));
    }
}

TEST(ContextQueryService, SyntaxErrorIsRepliedWithAnEmptyArray) {
    ServiceChannel ch;
    std::string reply = ch.call("9", "query", {"\"pid=1=2\""});
    std::string head = "R"s + '\0' + "9" + '\0' + "{\"Code\":1,";
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    // The searched piece runs from "Format" to the end marker, so it also proves that "Format"
    // closes the error object and that an empty array, not null, follows it.
    EXPECT_NE(reply.find(",\"Format\":" + json_str(kSeveralValues) + "}"s + '\0' + "[]" + '\0' + "\3\1"),
              std::string::npos)
        << reply;
}

TEST(ContextQueryService, AttributeNamesNewestFirst) {
    ServiceChannel ch;
    // The fallback test may have registered "*" earlier in the same run; the expected list has no
    // such entry.
    EXPECT_EQ(ch.call("3", "getAttrNames", {}), frame({"R", "3", "", "[\"tid\",\"pid\",\"Name\",\"ID\"]"}));
}

// ---- the real agent over TCP ----

const char kAgent[] = VYR_AGENT_PROGRAM;

// The fields of the ContextQuery reply with this token, after the token.
std::vector<std::string> call(vyr_test::WireClient& client, const std::string& token, const char* name,
                              const std::vector<std::string>& args) {
    return client.command(token, "ContextQuery", name, args);
}

TEST(ContextQueryAgent, QueryAndAttributeNamesOverTcp) {
    // The agent, started with its server on 127.0.0.1 and killed when the test ends.
    vyr_test::WireAgent agent(kAgent, {"-S", "-s", "TCP:127.0.0.1:0"});
    // The agent is started with port 0, which lets the system choose a free one, so the real
    // number has to be asked for.
    int port = agent.port();
    ASSERT_GT(port, 0);
    vyr_test::WireClient client = vyr_test::WireClient::tcp(port);
    ASSERT_TRUE(client.connected());
    std::vector<std::string> hello;
    // The agent speaks first. Its hello names the services in the fourth field, and the client
    // answers with its own before sending any command.
    ASSERT_TRUE(client.read_message(&hello));
    ASSERT_EQ(hello.size(), 4u);
    EXPECT_NE(hello[3].find("\"ContextQuery\""), std::string::npos) << hello[3];
    ASSERT_TRUE(client.send_message({"E", "Locator", "Hello", "[]"}));

    // The agent debugs nothing yet: valid queries match nothing.
    for (const char* q : {"\"\"", "\"/**\"", "\"pid=1/tid=1\"", "null"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(call(client, "q", "query", {q}), (std::vector<std::string>{"", "[]"}));
    }

    int token = 0;
    for (const SyntaxCase& c : kSyntaxCases) {
        if (c.error == nullptr)
            continue;
        SCOPED_TRACE(c.query);
        // Tokens run e0, e1 and so on, so each reply can be told from the one before.
        std::string t = "e" + std::to_string(token++);
        std::vector<std::string> reply = call(client, t, "query", {json_str(c.query)});
        ASSERT_EQ(reply.size(), 2u);
        // rfind from position 0 tests only the start of the string; the members between "Code" and
        // "Format" are left unchecked.
        EXPECT_EQ(reply[0].rfind("{\"Code\":1,", 0), 0u) << reply[0];
        EXPECT_NE(reply[0].find(",\"Format\":" + json_str(c.error) + "}"), std::string::npos) << reply[0];
        EXPECT_EQ(reply[1], "[]");
    }

    std::vector<std::string> names = call(client, "n", "getAttrNames", {});
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "");
    // Newest first; the names of this service were registered first of all.
    const std::string tail = "\"Name\",\"ID\"]";
    // Guards the subtraction below. Only the tail is compared because other parts of the agent may
    // register names too, and these come before it.
    ASSERT_GE(names[1].size(), tail.size());
    EXPECT_EQ(names[1].front(), '[');
    EXPECT_EQ(names[1].substr(names[1].size() - tail.size()), tail) << names[1];

    // The channel still serves after the errors.
    EXPECT_EQ(call(client, "z", "query", {"\"x\""}), (std::vector<std::string>{"", "[]"}));
}

} // namespace
