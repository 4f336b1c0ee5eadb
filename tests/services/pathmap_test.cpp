// The PathMap service: canonical names and rule matching in-process, rules
// of channels of the test transport (search order, proxied channels), and the
// "get" and "set" commands and the "changed" event over real sockets against
// the real agent.
#include "services/pathmap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "tests/support/agent_wire.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"
#include "tests/support/text_files.h"

using namespace std::string_literals;

namespace {

// ---- attribute lists ----

// One attribute: the name and the JSON text of its value.
struct Attr {
    // The value is raw JSON, so a string needs its quotes, as q() adds them. This is what lets a
    // test give a number, null or broken text.
    std::string name;
    std::string value;
};

// Builds the list in the order given. Its nodes and strings come from the framework's allocator
// because the list is handed over to the function that receives it, which keeps or frees it.
PathMapRuleAttribute* make_attrs(const std::vector<Attr>& attrs) {
    PathMapRuleAttribute* head = nullptr;
    // tail points at the link to be filled next, first head and then the next field of the last
    // node, so the first node needs no special case. Zeroed nodes leave the final link null, and
    // an empty vector gives a null list.
    PathMapRuleAttribute** tail = &head;
    for (const Attr& a : attrs) {
        auto* node = static_cast<PathMapRuleAttribute*>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
        node->name = loc_strdup(a.name.c_str());
        node->value = loc_strdup(a.value.c_str());
        *tail = node;
        tail = &node->next;
    }
    return head;
}

// A JSON string of the text.
std::string q(const std::string& s) {
    // Escapes quotes and backslashes, which is all the test texts need: C:\work becomes "C:\\work"
    // inside its quotes. Control characters would pass unchanged.
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out + "\"";
}

// The rule written as "get" writes it.
std::string rule_text(const PathMapRule* r) {
    // Names are quoted here but values are copied as they are, since they already hold JSON. A
    // rule without attributes gives "{}".
    std::string s = "{";
    for (const PathMapRuleAttribute* a = r->attrs; a != nullptr; a = a->next) {
        if (a != r->attrs)
            s += ",";
        s += q(a->name) + ":" + a->value;
    }
    return s + "}";
}

// Counts the notifications of the listener it is registered with.
struct Counter {
    // The channel passed with each notification, in order; null stands for a change of the agent's
    // own rules. Keeping the pointers lets a test check both how often and for whom.
    std::vector<Channel*> calls;
};
void count_change(Channel* c, void* args) { static_cast<Counter*>(args)->calls.push_back(c); }
// One listener object serves several counters, told apart by the args pointer they are registered
// with. Removing it takes out one registration at a time.
PathMapEventListener counting_listener = {count_change};

// ---- canonical names ----

TEST(PathMapNames, CanonicalForm) {
    test_ini_framework();
    struct Case {
        const char* name;
        const char* canonic;
    };
    // The table fixes these rules: backslashes become slashes, a drive letter becomes upper case,
    // repeated slashes shrink to one except for a leading pair, and a final slash goes unless it
    // belongs to a root. A "." component is dropped and ".." removes the component before it, so
    // "/a/../../b" first loses "/a/.." and keeps the second "..", which has nothing left to
    // remove. A ".." at the very end stays, as in "/a/..".
    const Case cases[] = {
        {"c:\\src\\\\a.c", "C:/src/a.c"},
        {"/a/b/../c/./d.c", "/a/c/d.c"},
        {"dir/", "dir"},
        {"/", "/"},
        {"\\", "/"},
        {"C:/", "C:/"},
        {"c:", "C:"},
        {"//server/share/x", "//server/share/x"},
        {"/a//b///c", "/a/b/c"},
        {"./a.c", "a.c"},
        {"././a.c", "a.c"},
        {"a/./b", "a/b"},
        {"a/.hidden/x", "a/.hidden/x"},
        {"a/../b", "b"},
        {"/a/./../b", "/b"},
        {"/a/../../b", "/../b"},
        {"../../x", "../../x"},
        {"/../x", "/../x"},
        {"//../x", "//../x"},
        {"/a/..b/c", "/a/..b/c"},
        {"/a/..", "/a/.."},
        {"x\\y\\", "x/y"},
        {"ab:c", "ab:c"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(canonic_path_map_file_name(c.name), c.canonic);
    }
}

TEST(PathMapNames, AbsolutePaths) {
    struct Case {
        const char* name;
        bool absolute;
    };
    // Absolute means a leading slash of either kind, or a letter, a colon and then a slash. "c:a"
    // lacks the slash and ":/" lacks the letter.
    const Case cases[] = {
        {"/a", true},   {"\\a", true}, {"c:/a", true}, {"C:\\a", true}, {"c:a", false},
        {"a/b", false}, {"", false},   {"c", false},   {":/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_absolute_path(c.name), c.absolute);
    }
}

// ---- rule matching through the programming interface ----

std::string map_name(const std::vector<std::vector<Attr>>& rules, const char* name, int mode, Context* ctx = nullptr) {
    // Starts and ends with no rules of the agent's own, so the cases of a table cannot influence
    // one another.
    delete_all_path_mappings();
    for (const auto& r : rules) EXPECT_NE(create_path_mapping(make_attrs(r)), nullptr);
    const char* res = apply_path_map(nullptr, ctx, name, mode);
    // Compares pointers, not text: getting the caller's own pointer back is how the service says
    // that no rule changed the name. Otherwise the result is copied before the rules are deleted,
    // so it need not outlive them.
    std::string out = res == name ? "<same>" : res;
    delete_all_path_mappings();
    return out;
}

// A null argument leaves the attribute out, while "" adds it with an empty string; the tests need
// both. Entries in more come last, so a doubled name there would override the first two.
std::vector<Attr> rule(const char* src, const char* dst, std::vector<Attr> more = {}) {
    std::vector<Attr> r;
    if (src != nullptr)
        r.push_back({"Source", q(src)});
    if (dst != nullptr)
        r.push_back({"Destination", q(dst)});
    for (Attr& a : more) r.push_back(std::move(a));
    return r;
}

TEST(PathMapRules, PrefixesAndSeparators) {
    test_ini_framework();
    struct Case {
        const char* what;
        std::vector<std::vector<Attr>> rules;
        const char* name;
        const char* result; // "<same>": the caller's own pointer back
    };
    // A source matches whole components: "/build" takes "/build/x/a.c" but not "/buildx/a.c". What
    // is left of the name keeps its leading slash, and the join leaves a single separator: "/mnt"
    // and "/mnt/" both give "/mnt/a.c". The source is compared in canonical form, whereas the
    // destination is used as written, backslashes included. A mapping that yields the same text,
    // or a name that merely was not canonical, gives the caller's pointer back.
    const Case cases[] = {
        {"below the source", {rule("/build", "/home/u/src")}, "/build/x/a.c", "/home/u/src/x/a.c"},
        {"a longer component", {rule("/build", "/home/u/src")}, "/buildx/a.c", "<same>"},
        {"the source itself", {rule("/build", "/home/u/src")}, "/build", "/home/u/src"},
        {"destination ends with a slash", {rule("/build", "/mnt/")}, "/build/a.c", "/mnt/a.c"},
        {"destination with a slash, longer component", {rule("/build", "/mnt/")}, "/buildx/a.c", "<same>"},
        {"destination with a backslash", {rule("/build", "D:\\w\\")}, "/build/a.c", "D:\\w\\a.c"},
        {"empty destination", {rule("/build", "")}, "/build/x/a.c", "/x/a.c"},
        {"source with a final slash", {rule("/build/", "/s")}, "/build/a.c", "/s/a.c"},
        {"drive and backslashes in the source", {rule("C:\\work", "/w")}, "c:/work/a.c", "/w/a.c"},
        {"backslashes in the name", {rule("/build", "/s")}, "\\build\\a.c", "/s/a.c"},
        {"root source", {rule("/", "/mnt")}, "/a.c", "/mnt/a.c"},
        {"root source, destination with a slash", {rule("/", "/mnt/")}, "/a.c", "/mnt/a.c"},
        {"drive root source", {rule("C:\\", "/c")}, "c:\\x\\a.c", "/c/x/a.c"},
        {"empty source, relative name", {rule("", "/x/")}, "rel.c", "<same>"},
        {"empty source, absolute name", {rule("", "/x")}, "/a.c", "/x/a.c"},
        {"no destination", {rule("/build", nullptr)}, "/build/a.c", "<same>"},
        {"no source", {rule(nullptr, "/s")}, "/build/a.c", "<same>"},
        {"null destination", {rule("/build", nullptr, {{"Destination", "null"}})}, "/build/a.c", "<same>"},
        {"a canonical name that no rule takes", {rule("/other", "/s")}, "/a/./b.c", "<same>"},
        {"the name is made canonical first", {rule("/build", "/s")}, "/build/x/../a.c", "/s/a.c"},
        {"first rule that applies wins",
         {rule("/other", "/o"), rule("/build", "/first"), rule("/build", "/second")},
         "/build/a.c",
         "/first/a.c"},
        {"identity mapping", {rule("/build", "/build")}, "/build/a.c", "<same>"},
        {"Protocol file in any case", {rule("/b", "/s", {{"Protocol", q("FiLe")}})}, "/b/a.c", "/s/a.c"},
        {"Protocol other than file", {rule("/b", "/s", {{"Protocol", q("http")}})}, "/b/a.c", "<same>"},
        {"empty Protocol", {rule("/b", "/s", {{"Protocol", q("")}})}, "/b/a.c", "<same>"},
        {"unknown attributes change nothing", {rule("/b", "/s", {{"X", "[1, {\"a\":2}]"}})}, "/b/a.c", "/s/a.c"},
        {"last of a doubled name counts",
         {{{"Source", q("/x")}, {"Destination", q("/s")}, {"Source", q("/b")}}},
         "/b/a.c",
         "/s/a.c"},
        {"ContextQuery without a context", {rule("/b", "/s", {{"ContextQuery", q("")}})}, "/b/a.c", "<same>"},
        {"Context without a context", {rule("/b", "/s", {{"Context", q("P1")}})}, "/b/a.c", "<same>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is a std::string, so this compares text and not addresses.
        EXPECT_EQ(map_name(c.rules, c.name, PATH_MAP_MODE_COMPARE), c.result);
    }
}

// A fresh directory under /tmp with some files, removed at the end.
class TempFiles {
public:
    TempFiles() {
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array. On failure dir_ stays empty, and the test checks for that before adding files.
        char name[] = "/tmp/vyr-pathmap-XXXXXX";
        if (mkdtemp(name) != nullptr)
            dir_ = name;
    }
    ~TempFiles() {
        // The files go first, because rmdir removes a directory only when it is empty.
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // A copy's destructor would remove the files while the first object still needs them.
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    std::string add(const std::string& name) {
        std::string path = dir_ + "/" + name;
        write_file(path, "x");
        // Recorded so that the destructor can remove it; a file put there by other means would
        // keep the directory from going.
        files_.push_back(path);
        return path;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

TEST(PathMapRules, HostAndExistenceInLocalMode) {
    test_ini_framework();
    TempFiles tmp;
    ASSERT_FALSE(tmp.dir().empty());
    tmp.add("a.c");
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    std::string upper = host;
    // toupper needs a value in the range of unsigned char, hence the inner cast. The outer one
    // makes the narrowing explicit.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const std::string dir = tmp.dir();
    // Lies in the fresh directory but is not created, so a file below it cannot exist.
    const std::string missing = dir + "/nowhere";
    const std::string found = dir + "/a.c";
    struct Case {
        const char* what;
        std::vector<std::vector<Attr>> rules;
        int mode;
        std::string result;
    };
    // In local mode a rule counts only if the file it leads to exists and its Host is empty or
    // this machine's name, in any case; a rule that fails is passed over and the next one tried.
    // In compare mode neither is checked. With the rules for missing and then dir, "/build/a.c"
    // first gives a path under nowhere, which is rejected, and then the real a.c.
    const Case cases[] = {
        {"existing result", {rule("/build", dir.c_str())}, PATH_MAP_MODE_LOCAL, found},
        {"missing result skipped for the next rule",
         {rule("/build", missing.c_str()), rule("/build", dir.c_str())},
         PATH_MAP_MODE_LOCAL,
         found},
        {"only missing results", {rule("/build", missing.c_str())}, PATH_MAP_MODE_LOCAL, "<same>"},
        {"missing result is fine for comparing",
         {rule("/build", missing.c_str())},
         PATH_MAP_MODE_COMPARE,
         missing + "/a.c"},
        {"another machine",
         {rule("/build", dir.c_str(), {{"Host", q("no-such-host.invalid")}})},
         PATH_MAP_MODE_LOCAL,
         "<same>"},
        {"another machine is fine for comparing",
         {rule("/build", dir.c_str(), {{"Host", q("no-such-host.invalid")}})},
         PATH_MAP_MODE_COMPARE,
         found},
        {"this machine in any case", {rule("/build", dir.c_str(), {{"Host", q(upper)}})}, PATH_MAP_MODE_LOCAL, found},
        {"empty host", {rule("/build", dir.c_str(), {{"Host", q("")}})}, PATH_MAP_MODE_LOCAL, found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(map_name(c.rules, "/build/a.c", c.mode), c.result);
    }
}

// Contexts as the context layer would show them; the rules see only the
// access table, so the test passes its own records as opaque contexts.
struct TestContext {
    const char* id;
    const char* name;
    const char* full_name;
    TestContext* group; // the symbols group, or null
};
// The casts work only because the service hands the pointer back to the access table without
// looking inside. Nothing may use such a Context as a real one.
TestContext* as_test(Context* ctx) { return reinterpret_cast<TestContext*>(ctx); }
Context* as_context(TestContext* t) { return reinterpret_cast<Context*>(t); }

// The entries are matched by position: group, ID, name, full name, query. Three of them share one
// signature, so swapping them would still compile.
const PathMapContextAccess test_access = {
    [](Context* ctx) { return as_context(as_test(ctx)->group); },
    [](Context* ctx) { return as_test(ctx)->id; },
    [](Context* ctx) { return as_test(ctx)->name; },
    [](Context* ctx) { return as_test(ctx)->full_name; },
    // The query language belongs to the context layer; here a query names an ID.
    [](Context* ctx, const char* query) { return strcmp(as_test(ctx)->id, query) == 0 ? 1 : 0; },
};

TEST(PathMapRules, ContextsAndQueries) {
    test_ini_framework();
    TestContext process{"P10", "prog", "/prog", nullptr};
    // A process is its own symbols group. It is set after construction, like that of the unnamed
    // context, while the orphan keeps a null group and so matches no Context attribute.
    process.group = &process;
    TestContext thread{"P10.11", "worker", "/prog/worker", &process};
    TestContext unnamed{"P20", nullptr, "/", nullptr};
    unnamed.group = &unnamed;
    TestContext orphan{"P30", "orphan", "/orphan", nullptr};
    // The table is global to the service and stays in force for the whole loop, until the null
    // near the end of the test takes it away.
    path_map_set_context_access(&test_access);
    struct Case {
        const char* what;
        std::vector<Attr> extra;
        TestContext* ctx;
        bool maps;
    };
    // Context is compared with the ID, name or full name of the symbols group, ContextQuery with
    // the context itself, and when both are given both must hold. For the thread P10.11, Context
    // "P10" matches its group, but a query for "P10" fails because the thread's own ID is
    // "P10.11". A null context fails either attribute.
    const Case cases[] = {
        {"Context by the group's ID", {{"Context", q("P10")}}, &thread, true},
        {"Context by the group's name", {{"Context", q("prog")}}, &thread, true},
        {"Context by the group's full name", {{"Context", q("/prog")}}, &process, true},
        {"Context naming the thread, not its group", {{"Context", q("worker")}}, &thread, false},
        {"Context of another process", {{"Context", q("P20")}}, &thread, false},
        {"Context of an unnamed group", {{"Context", q("P20")}}, &unnamed, true},
        {"Context of a context without group", {{"Context", q("P30")}}, &orphan, false},
        {"Context without a context", {{"Context", q("P10")}}, nullptr, false},
        {"Context and a matching query", {{"Context", q("P10")}, {"ContextQuery", q("P10.11")}}, &thread, true},
        {"Context and a query for another", {{"Context", q("P10")}, {"ContextQuery", q("P10")}}, &thread, false},
        {"query alone, matching", {{"ContextQuery", q("P10.11")}}, &thread, true},
        {"query alone, not matching", {{"ContextQuery", q("P99")}}, &thread, false},
        {"query alone without a context", {{"ContextQuery", q("P10.11")}}, nullptr, false},
        {"neither: any context", {}, &thread, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = map_name({rule("/b", "/s", c.extra)}, "/b/a.c", PATH_MAP_MODE_COMPARE,
                                   c.ctx == nullptr ? nullptr : as_context(c.ctx));
        EXPECT_EQ(got, c.maps ? "/s/a.c" : "<same>");
    }
    // Without the context layer no context is known to match.
    path_map_set_context_access(nullptr);
    // This is the rule and the thread that matched in the first case, so the missing access table
    // is the only difference.
    EXPECT_EQ(
        map_name({rule("/b", "/s", {{"Context", q("P10")}})}, "/b/a.c", PATH_MAP_MODE_COMPARE, as_context(&thread)),
        "<same>");
}

// ---- the programming interface ----

TEST(PathMapInterface, RulesChangeAndListenersHear) {
    test_ini_framework();
    Counter first, second;
    add_path_map_event_listener(&counting_listener, &first);
    add_path_map_event_listener(&counting_listener, &second);

    PathMapRule* r = create_path_mapping(make_attrs(rule("/a", "/b", {{"X", "1"}})));
    ASSERT_NE(r, nullptr);
    // The vector holds one null pointer: one notification, with no channel, since the rule belongs
    // to the agent itself.
    EXPECT_EQ(first.calls, std::vector<Channel*>{nullptr});
    EXPECT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(rule_text(r), "{\"Source\":\"/a\",\"Destination\":\"/b\",\"X\":1}");
    // The rule's own list is returned, not a copy, so a caller must not free it.
    EXPECT_EQ(get_path_mapping_attributes(r), r->attrs);
    EXPECT_STREQ(r->src, "/a");
    EXPECT_STREQ(r->dst, "/b");

    // A rule without attributes changes nothing that anyone could see.
    PathMapRule* empty = create_path_mapping(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(first.calls.size(), 1u);
    r = nullptr; // the creation may have moved the first rule

    std::vector<std::string> seen;
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the args pointer.
    iterate_path_map_rules(
        nullptr,
        [](PathMapRule* rr, void* args) { static_cast<std::vector<std::string>*>(args)->push_back(rule_text(rr)); },
        &seen);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "{}");

    struct Step {
        const char* what;
        std::vector<Attr> attrs;
        int rc;
        size_t calls; // notifications so far
        const char* text;
        const char* src;
    };
    // The steps change one rule again and again, each starting from what the one before left, and
    // the counts go on from the 1 of its creation. A new order of the same attributes is stored
    // but not announced. A rejected list leaves the attributes, src and the count untouched. The
    // last step turns Destination from "/b" into null, which counts as a change although the
    // attribute is still listed.
    const Step steps[] = {
        {"same attributes", rule("/a", "/b", {{"X", "1"}}), 0, 1, "{\"Source\":\"/a\",\"Destination\":\"/b\",\"X\":1}",
         "/a"},
        {"one value changed", rule("/c", "/b", {{"X", "1"}}), 0, 2,
         "{\"Source\":\"/c\",\"Destination\":\"/b\",\"X\":1}", "/c"},
        {"order changed only",
         {{"X", "1"}, {"Destination", q("/b")}, {"Source", q("/c")}},
         0,
         2,
         "{\"X\":1,\"Destination\":\"/b\",\"Source\":\"/c\"}",
         "/c"},
        {"attribute removed",
         {{"X", "1"}, {"Destination", q("/b")}},
         0,
         3,
         "{\"X\":1,\"Destination\":\"/b\"}",
         nullptr},
        {"not a string: nothing changes", rule("/d", "/b", {{"Host", "5"}}), -1, 3, "{\"X\":1,\"Destination\":\"/b\"}",
         nullptr},
        {"text after the string: nothing changes",
         {{"Source", "\"/e\" x"}},
         -1,
         3,
         "{\"X\":1,\"Destination\":\"/b\"}",
         nullptr},
        {"null clears", {{"X", "1"}, {"Destination", "null"}}, 0, 4, "{\"X\":1,\"Destination\":null}", nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        PathMapRule* rr = nullptr;
        // Looks the first rule up afresh in every step, since pointers to rules may not be kept
        // across changes. The callback is called for all rules and keeps the first by filling the
        // pointer only while it is null.
        iterate_path_map_rules(
            nullptr,
            [](PathMapRule* x, void* args) {
                auto** p = static_cast<PathMapRule**>(args);
                if (*p == nullptr)
                    *p = x;
            },
            &rr);
        ASSERT_NE(rr, nullptr);
        // Cleared so that an error code left by an earlier step cannot satisfy the check after a
        // failure.
        errno = 0;
        EXPECT_EQ(change_path_mapping_attributes(rr, make_attrs(s.attrs)), s.rc);
        if (s.rc != 0) {
            EXPECT_NE(errno, 0);
        }
        EXPECT_EQ(first.calls.size(), s.calls);
        EXPECT_EQ(rule_text(rr), s.text);
        if (s.src == nullptr)
            EXPECT_EQ(rr->src, nullptr);
        else
            EXPECT_STREQ(rr->src, s.src);
    }
    EXPECT_EQ(first.calls.size(), second.calls.size());

    // Unknown rules are left alone; the list given is freed all the same.
    PathMapRule stranger{};
    EXPECT_EQ(change_path_mapping_attributes(&stranger, make_attrs(rule("/x", "/y"))), 0);
    delete_path_mapping(&stranger);
    EXPECT_EQ(first.calls.size(), 4u);

    // An attribute list with a bad value makes no rule.
    EXPECT_EQ(create_path_mapping(make_attrs({{"Source", "[1]"}})), nullptr);
    // Read directly after the failed call, before another library call can change errno.
    EXPECT_EQ(errno, ERR_PROTOCOL);

    rem_path_map_event_listener(&counting_listener); // the first entry: `first`
    ASSERT_NE(create_path_mapping(make_attrs(rule("/1", "/one"))), nullptr);
    PathMapRule* b = create_path_mapping(make_attrs(rule("/2", "/two")));
    EXPECT_EQ(first.calls.size(), 4u);
    // The count stood at 4 and both creations are announced, while the counter removed above stays
    // at 4.
    EXPECT_EQ(second.calls.size(), 6u);
    // Deleting closes the gap: the rule after it takes its place.
    ASSERT_NE(b, nullptr);
    // The rules lie next to each other in one array, so the rule before b is the one made just
    // ahead of it. After the deletion the same address holds the rule for "/2", and b no longer
    // points at a live rule.
    PathMapRule* third = b - 1;
    delete_path_mapping(third);
    EXPECT_EQ(second.calls.size(), 7u);
    EXPECT_EQ(rule_text(third), "{\"Source\":\"/2\",\"Destination\":\"/two\"}");
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/2/x", PATH_MAP_MODE_COMPARE), "/two/x");
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/1/x", PATH_MAP_MODE_COMPARE), "/1/x");

    delete_all_path_mappings();
    // Three rules go here with a single notification.
    EXPECT_EQ(second.calls.size(), 8u);
    delete_all_path_mappings(); // nothing left: nobody is told
    EXPECT_EQ(second.calls.size(), 8u);
    // Takes out the remaining registration. Without it the service would go on calling with a
    // pointer to a local that no longer exists.
    rem_path_map_event_listener(&counting_listener);
}

// ---- rules of channels, in-process ----

const std::string EOM = "\x03\x01"s;

struct Side {
    Protocol* proto;
    VYRBroadcastGroup* bcg;
};
// Tells a test whether the service has already been set up in this process, without setting it up
// by asking.
bool side_ready = false;
// The agent's arrangement: one Protocol and group, the service kept on them.
const Side& side() {
    // A function-local static is initialised once, on first use, so all tests in the process share
    // one service. Calling side() again is harmless.
    static const Side s = [] {
        Side v{protocol_alloc(), broadcast_group_alloc()};
        ini_path_map_service(v.proto, v.bcg);
        side_ready = true;
        return v;
    }();
    return s;
}

// A channel of the test transport whose far end is the test.
class TestClient {
public:
    TestClient() : rc_(raw_channel_create(side().proto)) {
        // The group is set before the start, so the channel can receive broadcast events from the
        // beginning. The Hello sent by the test completes the handshake, and what the agent sent
        // meanwhile is thrown away, which leaves the later output free of it.
        channel_set_broadcast_group(rc_.c, side().bcg);
        channel_start(rc_.c);
        raw_peer_send(rc_.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        raw_peer_take(rc_.peer);
    }
    ~TestClient() {
        close();
        raw_peer_free(rc_.peer);
    }
    // Closes the channel; its record goes once nobody holds it any more.
    void close() {
        // A test may close the client itself and the destructor calls this again, so the second
        // call does nothing.
        if (closed_)
            return;
        closed_ = true;
        // A malformed command makes the agent close the channel on its own, and it must not be
        // closed twice.
        if (!is_channel_closed(rc_.c))
            channel_close(rc_.c);
        raw_peer_close(rc_.peer);
        pair_run_idle();
    }
    void send(const std::string& framed) {
        // Output still waiting is dropped. Unlike command() this does not wait for a reply, so it
        // suits a message that ends the channel.
        raw_peer_take(rc_.peer);
        raw_peer_send(rc_.peer, framed);
        pair_run_idle();
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    Channel* c() const { return rc_.c; }
    // Sends a command and returns what came back (events and reply, framed).
    std::string command(const std::string& token, const std::string& name, const std::string& arg = "") {
        raw_peer_take(rc_.peer);
        // An empty arg sends no argument at all, as "get" needs, rather than one empty field.
        if (arg.empty())
            raw_peer_send(rc_.peer, pair_frame_message({"C", token, "PathMap", name}));
        else
            raw_peer_send(rc_.peer, pair_frame_message({"C", token, "PathMap", name, arg}));
        // Cuts the framed reply down to its start: "R" and a zero byte make 2, then the token and
        // its zero byte. For token "1" that is 4 bytes, enough to recognise the reply whatever
        // fields follow.
        std::string reply_head = pair_frame_message({"R", token}).substr(0, 2 + token.size() + 1);
        std::string got;
        // Output may arrive in pieces, so it is collected until the reply's start has been seen
        // and the text ends with an end-of-message mark. Events sent before the reply stay in
        // front of it, which lets tests check their order.
        EXPECT_TRUE(pair_run_until([&] {
            got += raw_peer_take(rc_.peer);
            return got.find(reply_head) != std::string::npos && got.size() >= 2 && got.substr(got.size() - 2) == EOM;
        }));
        return got;
    }

private:
    RawChannel rc_;
    bool closed_ = false;
};

const std::string kChanged = pair_frame_message({"E", "PathMap", "changed"});

TEST(PathMapChannels, MostRecentMapIsSearchedFirst) {
    test_ini_framework();
    side();
    TestClient a, b;
    EXPECT_EQ(a.command("1", "set", "[{\"Source\":\"/src\",\"Destination\":\"/a\"}]"),
              kChanged + pair_frame_message({"R", "1", ""}));
    EXPECT_EQ(b.command("1", "set", "[{\"Source\":\"/src\",\"Destination\":\"/b\"}]"),
              kChanged + pair_frame_message({"R", "1", ""}));
    // The agent's own rules come last, so they are searched first.
    ASSERT_NE(create_path_mapping(make_attrs(rule("/src", "/own"))), nullptr);
    struct Case {
        Channel* c;
        const char* result;
    };
    // With a channel, only that channel's rules are used. With null, the rules of all are
    // searched, the latest map first, which here is the agent's own.
    const Case cases[] = {{nullptr, "/own/x.c"}, {a.c(), "/a/x.c"}, {b.c(), "/b/x.c"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.result);
        EXPECT_STREQ(apply_path_map(k.c, nullptr, "/src/x.c", PATH_MAP_MODE_COMPARE), k.result);
    }
    delete_all_path_mappings();
    // With the agent's own rules gone, b's are the most recent, as b sent its set after a.
    EXPECT_STREQ(apply_path_map(nullptr, nullptr, "/src/x.c", PATH_MAP_MODE_COMPARE), "/b/x.c");
    // A channel without rules maps nothing, whatever other channels have.
    TestClient none;
    const char* name = "/src/x.c";
    // Compares addresses: the caller's pointer comes back, so no rule was applied.
    EXPECT_EQ(apply_path_map(none.c(), nullptr, name, PATH_MAP_MODE_COMPARE), name);
    // The listing uses the same order as the search, b's rules before a's, no matter which client
    // asks.
    EXPECT_EQ(a.command("2", "get"), pair_frame_message({"R", "2", "",
                                                         "[{\"Source\":\"/src\",\"Destination\":\"/b\"},"
                                                         "{\"Source\":\"/src\",\"Destination\":\"/a\"}]"}));
}

TEST(PathMapChannels, ProxiedChannelKeepsItsRulesUntilItCloses) {
    test_ini_framework();
    side();
    Counter counter;
    add_path_map_event_listener(&counting_listener, &counter);
    TestClient other;
    auto host = std::make_unique<TestClient>();
    // Kept for the comparisons at the end. By then the channel is closed, and its address alone is
    // used.
    Channel* hc = host->c();
    host->command("1", "set", "[{\"Source\":\"/p\",\"Destination\":\"/q\"}]");
    ASSERT_EQ(counter.calls.size(), 1u);

    // Handed to a proxy: reported closed while in HelloReceived.
    hc->state = ChannelStateHelloReceived;
    // The state is set by hand to imitate the handover. The close listener runs, yet the count
    // stays at 1 and the rule still maps, so the rules survived the report.
    notify_channel_closed(hc);
    EXPECT_EQ(counter.calls.size(), 1u);
    EXPECT_STREQ(apply_path_map(hc, nullptr, "/p/a", PATH_MAP_MODE_COMPARE), "/q/a");

    // It closes before it is reported open again: no close listener hears of
    // it, yet its rules go the next time anyone looks, and it can be freed.
    hc->state = ChannelStateConnected;
    // Counted before the close. The number stays the same afterwards because the rules still hold
    // a reference, and it drops by one once the next command has cleared them away.
    int alive = pair_channels_alive();
    host->close();
    EXPECT_EQ(pair_channels_alive(), alive) << "the rules hold the channel";
    // The request of the other client is what makes the service notice the closed channel, so the
    // event comes ahead of the reply, which already shows no rules.
    EXPECT_EQ(other.command("2", "get"), kChanged + pair_frame_message({"R", "2", "", "[]"}));
    // One call for the set and one for the removal, both naming the channel that owned the rules.
    EXPECT_EQ(counter.calls, std::vector<Channel*>({hc, hc}));
    EXPECT_TRUE(pair_run_until([&] { return pair_channels_alive() == alive - 1; }));
    host.reset();
    rem_path_map_event_listener(&counting_listener);
}

// The rules of a channel as a close listener that runs before the service's sees them.
std::vector<std::string> rules_at_close;
void record_rules_at_close(Channel* c) {
    // Emptied first, so the vector shows the rules at the latest close and not a sum over several.
    rules_at_close.clear();
    iterate_path_map_rules(
        c, [](PathMapRule* r, void*) { rules_at_close.push_back(rule_text(r)); }, nullptr);
}

TEST(PathMapChannels, FailedSetChangesNothing) {
    test_ini_framework();
    if (side_ready)
        GTEST_SKIP() << "needs a process of its own (the listener must come before the service's)";
    // Must come before side(), which registers the service's own close listener. Registered later,
    // this one would run after the rules were gone and could not see them.
    add_channel_close_listener(record_rules_at_close);
    side();
    Counter counter;
    add_path_map_event_listener(&counting_listener, &counter);
    struct Case {
        const char* what;
        std::string arg;
    };
    // In each case a first rule reads correctly before the error turns up. A set that changed
    // rules while reading would leave "/new" behind or lose "/c", and the comparison below would
    // show it.
    const Case cases[] = {
        {"second rule bad", "[{\"Source\":\"/new\",\"Destination\":\"/n\"},{\"Source\":1}]"},
        {"more rules, the last bad", "[{\"Source\":\"/new\"},{\"X\":1},{\"Context\":true}]"},
        {"fewer rules, then a syntax error", "[{\"Source\":\"/a\"}"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        counter.calls.clear();
        // A fresh client for each case, since the bad command closes its channel.
        TestClient a;
        a.command("1", "set", "[{\"Source\":\"/a\",\"Destination\":\"/b\"},{\"Source\":\"/c\"}]");
        ASSERT_EQ(counter.calls.size(), 1u);
        a.send(pair_frame_message({"C", "2", "PathMap", "set", k.arg}));
        EXPECT_TRUE(is_channel_closed(a.c()));
        // The listener saw both old rules complete and in order, so the failed set had left no
        // trace by the time the channel closed.
        EXPECT_EQ(rules_at_close,
                  std::vector<std::string>({"{\"Source\":\"/a\",\"Destination\":\"/b\"}", "{\"Source\":\"/c\"}"}));
        // The only news is that the closed channel's rules went.
        EXPECT_EQ(counter.calls, std::vector<Channel*>({a.c(), a.c()}));
    }
    rem_path_map_event_listener(&counting_listener);
}

// ---- over the wire, against the real agent ----

// The agent listening on 127.0.0.1; killed and reaped when the record goes.
class Agent : public vyr_test::WireAgent {
public:
    // Port 0 lets the system choose a free port, which agent.port() then reports, so tests running
    // side by side do not collide.
    Agent() : WireAgent(VYR_AGENT_PROGRAM, {"-S", "-s", "TCP:127.0.0.1:0"}) {}
};

// A message as these tests compare it: its fields, each ended by a zero byte.
std::string msg(const std::vector<std::string>& fields) {
    // Because each field ends with a zero byte, an empty field differs from a missing one: {"R",
    // "0", ""} gives five bytes and {"R", "0"} gives four.
    std::string s;
    for (const std::string& f : fields) s += f + '\0';
    return s;
}

const std::string kChangedBody = msg({"E", "PathMap", "changed"});

// A client of the agent that counts the "changed" events it meets.
class PathMapClient {
public:
    // A failure at any step returns early and leaves ok false, so a test must check ok before it
    // uses the client.
    explicit PathMapClient(int port) : wire_(vyr_test::WireClient::tcp(port)) {
        if (!wire_.connected())
            return;
        // The first message read is taken to be the agent's Hello and is kept for the check of the
        // services it lists.
        std::optional<std::string> hello = next();
        if (!hello)
            return;
        services = *hello;
        wire_.send_message({"E", "Locator", "Hello", "[]"});
        // Once this is answered the agent has our Hello: events reach us.
        wire_.send_message({"C", "0", "Locator", "sync"});
        std::optional<std::string> r = reply("0");
        ok = r && *r == msg({"R", "0", ""});
    }

    bool send_message(const std::vector<std::string>& fields) { return wire_.send_message(fields); }
    // Sends a PathMap command and returns its reply; "changed" events met on
    // the way are counted.
    std::optional<std::string> command(const std::string& token, const std::string& name,
                                       std::optional<std::string> arg = std::nullopt) {
        // Tells no argument from an empty one: without a value the message ends after the
        // command's name.
        if (arg)
            wire_.send_message({"C", token, "PathMap", name, *arg});
        else
            wire_.send_message({"C", token, "PathMap", name});
        return reply(token);
    }
    // The reply with that token; events before it are counted or dropped.
    std::optional<std::string> reply(const std::string& token) {
        std::vector<std::string> fields;
        // The predicate sees every message read and counts as it goes, so "changed" is up to date
        // for all that came before the reply.
        if (!wire_.read_until(
                [&](const std::vector<std::string>& f) {
                    count(f);
                    return vyr_test::WireClient::is_message(f, "R", token);
                },
                &fields))
            return std::nullopt;
        return msg(fields);
    }
    // Reads until the next "changed" event; false when the stream ends first.
    bool wait_changed() {
        std::vector<std::string> fields;
        // count() both adds to the total and ends the wait. An event already read while waiting
        // for a reply does not satisfy this call; a further one must come.
        return wire_.read_until([&](const std::vector<std::string>& f) { return count(f); }, &fields);
    }
    // True when the agent ends the stream before any further reply.
    bool closed_by_agent() {
        std::vector<std::string> fields;
        // Events that come before the end are skipped and not added to changed, so that total
        // should not be relied on after this call.
        return !wire_.read_until([](const std::vector<std::string>& f) { return !f.empty() && f[0] == "R"; }, &fields);
    }
    void close_now() { wire_.close_now(); }

    bool ok = false;
    int changed = 0;      // "changed" events seen
    std::string services; // the agent's Hello

private:
    // The next message body, or nullopt when the stream ends.
    std::optional<std::string> next() {
        std::vector<std::string> fields;
        if (!wire_.read_message(&fields))
            return std::nullopt;
        return msg(fields);
    }
    // Counts a "changed" event; whether it was one.
    bool count(const std::vector<std::string>& f) {
        // Compares the complete message, so an event with an extra field would not be counted.
        if (msg(f) != kChangedBody)
            return false;
        changed++;
        return true;
    }

    vyr_test::WireClient wire_;
};

std::string ok_reply(const std::string& token) { return msg({"R", token, ""}); }
// Extends the plain success reply, whose empty third field means no error, by the list of rules.
std::string get_reply(const std::string& token, const std::string& rules) { return msg({"R", token, "", rules}); }

TEST(PathMapAgent, SetAndGetWithChangedEventsToEveryClient) {
    Agent agent;
    ASSERT_GT(agent.port(), 0);
    // Both are declared after the agent, so they are closed before it ends.
    PathMapClient a(agent.port()), b(agent.port());
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_NE(a.services.find("\"PathMap\""), std::string::npos) << a.services;

    // Values are echoed as sent, blanks inside them and unknown names included.
    const std::string two_rules = "[{\"Source\" : \"/build\",\"Destination\":\"/home/u/src\",\"ID\":[1, {\"k\" : 2}]},"
                                  "{\"Source\":\"C:\\\\work\",\"Destination\":\"/w\",\"Host\":null}]";
    // Blanks between a name and its colon are lost, since the agent writes the names itself, while
    // the value of ID comes back with its own blanks.
    const std::string two_back = "[{\"Source\":\"/build\",\"Destination\":\"/home/u/src\",\"ID\":[1, {\"k\" : 2}]},"
                                 "{\"Source\":\"C:\\\\work\",\"Destination\":\"/w\",\"Host\":null}]";
    const std::string b_rules = "[{\"Source\":\"/b\",\"Destination\":\"/bb\"}]";
    // The steps build on one another and the counts are running totals. They reach 2 when b adds
    // its rule, 3 when a drops its second one and 4 when a's list becomes empty; the two further
    // empty sets leave them at 4.
    struct Step {
        const char* what;
        PathMapClient* who;
        const char* command;
        std::optional<std::string> arg;
        std::string reply;
        int a_changed; // events a has seen so far
        int b_changed; // events b has seen so far
    };
    // Each step ends with both clients synchronised by a "get", so every
    // event the step caused has reached them before the counts are compared.
    const Step steps[] = {
        {"empty at start", &a, "get", std::nullopt, get_reply("t", "[]"), 0, 0},
        {"set two rules", &a, "set", two_rules, ok_reply("t"), 1, 1},
        {"the other client sees them", &b, "get", std::nullopt, get_reply("t", two_back), 1, 1},
        {"identical set: no event", &a, "set", two_rules, ok_reply("t"), 1, 1},
        {"the other client adds its own, listed first", &b, "set", b_rules, ok_reply("t"), 2, 2},
        {"rules of all channels", &a, "get", std::nullopt,
         get_reply("t", "[{\"Source\":\"/b\",\"Destination\":\"/bb\"}," + two_back.substr(1)), 2, 2},
        {"fewer rules drop the rest", &a, "set",
         "[{\"Source\" : \"/build\",\"Destination\":\"/home/u/src\",\"ID\":[1, {\"k\" : 2}]}]", ok_reply("t"), 3, 3},
        {"one rule left", &b, "get", std::nullopt,
         get_reply("t", "[{\"Source\":\"/b\",\"Destination\":\"/bb\"},"
                        "{\"Source\":\"/build\",\"Destination\":\"/home/u/src\",\"ID\":[1, {\"k\" : 2}]}]"),
         3, 3},
        {"an empty set removes the channel's rules", &a, "set", "[]", ok_reply("t"), 4, 4},
        {"empty again: no event", &a, "set", "[]", ok_reply("t"), 4, 4},
        {"null is no rules", &a, "set", "null", ok_reply("t"), 4, 4},
        {"only the other's rules", &a, "get", std::nullopt, get_reply("t", b_rules), 4, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        std::optional<std::string> r = s.who->command("t", s.command, s.arg);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, s.reply);
        // Messages on one connection arrive in order, so the reply to this "get" follows any event
        // the step sent to that client. An unwanted extra event is thus counted as well.
        for (PathMapClient* w : {&a, &b}) ASSERT_TRUE(w->command("sync", "get").has_value());
        EXPECT_EQ(a.changed, s.a_changed);
        EXPECT_EQ(b.changed, s.b_changed);
    }
}

TEST(PathMapAgent, MalformedSetClosesOnlyThatChannelAndChangesNothing) {
    Agent agent;
    ASSERT_GT(agent.port(), 0);
    PathMapClient b(agent.port());
    ASSERT_TRUE(b.ok);
    const std::string kept = "[{\"Source\":\"/a\",\"Destination\":\"/b\"}]";
    struct Case {
        const char* what;
        std::string arg;
    };
    // The cases cover wrong types for known attributes, wrong shapes of the list and broken
    // syntax. The first has its error in the second rule, after a complete good one.
    const Case cases[] = {
        {"a number for Source, in the second rule",
         "[{\"Source\":\"/x\",\"Destination\":\"/y\"},{\"Source\":5,\"Destination\":\"/y\"}]"},
        {"an object for Destination", "[{\"Source\":\"/x\",\"Destination\":{}}]"},
        {"an array for Host", "[{\"Source\":\"/x\",\"Host\":[\"h\"]}]"},
        {"a rule that is not an object", "[{\"Source\":\"/x\"},3]"},
        {"not an array", "{\"Source\":\"/x\"}"},
        {"a syntax error", "[{\"Source\":\"/x\";\"Destination\":\"/y\"}]"},
        {"unterminated", "[{\"Source\":\"/x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends its channel, so the next needs a client of its own. Client b stays
        // connected throughout and shows that the agent and its other channels go on.
        PathMapClient a(agent.port());
        ASSERT_TRUE(a.ok);
        std::optional<std::string> r = a.command("1", "set", kept);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, ok_reply("1"));
        // This "get" makes b read the event of a's set first, so before already includes it and
        // the wait below can only be met by the removal.
        ASSERT_TRUE(b.command("s", "get").has_value());
        int before = b.changed;

        // The bad command ends the channel.
        a.send_message({"C", "2", "PathMap", "set", c.arg});
        // True only if no reply comes before the end of the stream, so the bad command is not
        // answered with an error.
        EXPECT_TRUE(a.closed_by_agent());
        // The closed channel's rules go, with one event, and the agent serves on.
        ASSERT_TRUE(b.wait_changed());
        r = b.command("s", "get");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, get_reply("s", "[]"));
        // A second event sent with the first would have been read on the way to the reply, so this
        // checks for exactly one.
        EXPECT_EQ(b.changed, before + 1);
    }
}

TEST(PathMapAgent, ClosedClientsRulesGoWithOneEvent) {
    Agent agent;
    ASSERT_GT(agent.port(), 0);
    PathMapClient b(agent.port());
    ASSERT_TRUE(b.ok);
    {
        PathMapClient a(agent.port());
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(a.command("1", "set", "[{\"Source\":\"/a\",\"Destination\":\"/b\"}]").has_value());
        // Has b read the event of the set, so that it is counted here and cannot be mistaken for
        // the one caused by the close.
        ASSERT_TRUE(b.command("s", "get").has_value());
        EXPECT_EQ(b.changed, 1);
        a.close_now();
    }
    // The event comes when the agent has read the end of a's stream.
    ASSERT_TRUE(b.wait_changed());
    std::optional<std::string> r = b.command("s", "get");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, get_reply("s", "[]"));
    // One event for the set and one for the removal. The "get" before this has read anything the
    // agent sent in between.
    EXPECT_EQ(b.changed, 2);
}

} // namespace
