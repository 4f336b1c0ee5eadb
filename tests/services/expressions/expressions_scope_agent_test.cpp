// The Expressions service of the real agent over TCP on 127.0.0.1 on a
// -g -gdwarf-4 debuggee stopped at a breakpoint: the locals of a frame as
// symbol-based expressions, compared with what gdb lists and prints on the
// same process; expressions in the scope of a code address; assignments to
// memory, bit fields and registers with the events they send; IDs that are
// not the service's own; values too large to send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/services/expressions/expression_wire_support.h"
#include "tests/services/target_wire.h"
#include "tests/support/command_output.h"

namespace {

using target_test::b64;
using target_test::jstr;
using target_test::Message;
using target_test::unb64;
using Bytes = std::vector<uint8_t>;
using expr_wire::has_code;
using expr_wire::id_of;
using expr_wire::member;

// The line of the first statement of leaf in exprscope.c.
constexpr int kLeafLine = 44;

// A numeric member of an object, or -1 when there is none.
long long number(const std::string& object, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(object, m, std::regex("\"" + name + "\":(-?[0-9]+)")))
        return -1;
    return std::stoll(m[1]);
}

// The strings of a JSON array of strings.
std::vector<std::string> strings(const std::string& json) {
    std::vector<std::string> out;
    const std::regex re("\"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// gdb attached in batch mode to the stopped program runs the commands and
// detaches; the program stops itself again at once.
std::string gdb(int pid, const std::vector<std::string>& commands) {
    std::string cmd = "timeout 60 gdb -batch -nx -p " + std::to_string(pid) +
                      " -ex 'set print repeats unlimited' -ex 'set print elements unlimited'";
    for (const std::string& c : commands) cmd += " -ex '" + c + "'";
    return vyr_test::command_output(cmd + " 2>/dev/null");
}

// The names of the "name = value" lines of gdb's "info args" and "info locals".
std::set<std::string> gdb_names(const std::string& text) {
    std::set<std::string> names;
    const std::regex re("\n([A-Za-z_][A-Za-z_0-9]*) = ");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// What the IDs of a parent's children start with: "S", the parent with its
// dots doubled, ".".
std::string symbol_prefix(const std::string& parent) {
    std::string prefix = "S";
    for (char ch : parent) {
        prefix += ch;
        if (ch == '.')
            prefix += '.';
    }
    return prefix + ".";
}

class ExpressionsScope : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_stopped());
        thread_ = d_.thread_id();
        process_ = d_.id();
        go_ = d_.value("go");
        counter_ = d_.value("counter");
        shapes_ = d_.value("shapes");
        scoped_ = d_.value("scoped");
        done_ = d_.value("done");
        ASSERT_NE(done_, 0u);
    }

    bool wait_stopped() {
        for (int i = 0; i < 30000; i++) {
            std::string stat = vyr_test::command_output("cat /proc/" + std::to_string(d_.pid()) + "/stat");
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 't')
                return true;
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
                return true;
            usleep(1000);
        }
        return false;
    }

    // Attaches the agent, plants a breakpoint at the first line of leaf,
    // lets the program out of its wait and waits for the stop there.
    void stop_at_leaf() {
        ASSERT_TRUE(w_.ok);
        ASSERT_EQ(w_.cmd("Processes", "attach", {jstr(process_)}), Message{""});
        ASSERT_TRUE(w_.wait_event([&](const Message& e) {
            return e.size() >= 3 && e[0] == "RunControl" && e[1] == "contextSuspended" && e[2] == jstr(thread_);
        }));
        ASSERT_EQ(w_.cmd("Breakpoints", "add",
                         {"{\"ID\":\"leaf\",\"Enabled\":true,\"File\":\"exprscope.c\",\"Line\":" +
                          std::to_string(kLeafLine) + "}"}),
                  Message{""});
        ASSERT_TRUE(poke(go_, Bytes{1}));
        ASSERT_EQ(w_.cmd("RunControl", "resume", {jstr(thread_), "0", "1"}), Message{""});
        std::optional<Message> e = w_.wait_event([&](const Message& m) {
            return m.size() >= 5 && m[0] == "RunControl" && m[1] == "contextSuspended" && m[2] == jstr(thread_);
        });
        ASSERT_TRUE(e);
        ASSERT_EQ((*e)[4], "\"Breakpoint\"");
    }

    bool poke(uint64_t addr, const Bytes& bytes) {
        Fd fd(open(("/proc/" + std::to_string(d_.pid()) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
        return fd && pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(addr)) ==
                         static_cast<ssize_t>(bytes.size());
    }

    Message create(const std::string& parent, const std::string& text) {
        return w_.cmd("Expressions", "create", {jstr(parent), jstr("C"), vyr_test::json_str(text)});
    }
    Message create_in_scope(const std::string& scope, const std::string& text) {
        return w_.cmd("Expressions", "createInScope", {scope, vyr_test::json_str(text)});
    }
    Message evaluate(const std::string& id) { return w_.cmd("Expressions", "evaluate", {jstr(id)}); }
    Message get_context(const std::string& id) { return w_.cmd("Expressions", "getContext", {jstr(id)}); }
    Message get_children(const std::string& id) { return w_.cmd("Expressions", "getChildren", {jstr(id)}); }
    Message assign(const std::string& id, const Bytes& bytes) {
        return w_.cmd("Expressions", "assign", {jstr(id), b64(bytes)});
    }
    Message dispose(const std::string& id) { return w_.cmd("Expressions", "dispose", {jstr(id)}); }

    // The value bytes of an evaluate reply that succeeded.
    static std::optional<Bytes> value_of(const Message& r) {
        if (r.size() != 3 || !r[1].empty())
            return std::nullopt;
        return unb64(r[0]);
    }

    std::string frame_id(int n) const { return "FP" + std::to_string(n) + "." + thread_; }

    // The debuggee goes after the agent, which holds it traced.
    target_test::Debuggee d_{VYR_DEBUGGEE_EXPRSCOPE};
    target_test::Agent agent_;
    target_test::Wire w_{agent_.port()};
    std::string thread_;
    std::string process_;
    uint64_t go_ = 0;
    uint64_t counter_ = 0;
    uint64_t shapes_ = 0;
    uint64_t scoped_ = 0;
    uint64_t done_ = 0;
};

TEST_F(ExpressionsScope, ChildrenOfAnOuterFrameAreWhatGdbListsAndPrints) {
    // Before the agent holds it, gdb lists middle's parameters and locals
    // (frame 1 below inner) and reads the bytes of each.
    const std::string listed =
        gdb(d_.pid(), {"frame 1", "info args", "info locals",
                       "python f = gdb.selected_frame(); [print(\"VAR\", s.name, bytes(gdb.selected_inferior()."
                       "read_memory(s.value(f).address, s.type.sizeof)).hex()) for s in f.block() if s.is_argument or "
                       "s.is_variable]"});
    const std::set<std::string> names = gdb_names(listed);
    ASSERT_EQ(names, (std::set<std::string>{"count", "letter", "scale", "middle_local", "here", "row", "flag"}))
        << listed;
    std::map<std::string, Bytes> gdb_values;
    const std::regex re("VAR ([A-Za-z_0-9]+) ([0-9a-f]*)");
    for (std::sregex_iterator it(listed.begin(), listed.end(), re), end; it != end; ++it) {
        const std::string hex = (*it)[2];
        Bytes bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        gdb_values[(*it)[1]] = bytes;
    }
    ASSERT_EQ(gdb_values.size(), names.size()) << listed;

    ASSERT_NO_FATAL_FAILURE(stop_at_leaf());
    // leaf, inner, middle: middle is frame 2 now.
    const std::string parent = frame_id(2);
    Message r = get_children(parent);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::vector<std::string> ids = strings(r[1]);
    const std::string prefix = symbol_prefix(parent);
    std::set<std::string> agent_names;
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(id.rfind(prefix, 0), 0u);
        const std::string sym = id.substr(prefix.size());
        Message s = w_.cmd("Symbols", "getContext", {jstr(sym)});
        ASSERT_EQ(s.size(), 2u);
        const std::string name = member(s[1], "Name");
        agent_names.insert(name);
        SCOPED_TRACE(name);
        Message c = get_context(id);
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0], "");
        const std::string& obj = c[1];
        EXPECT_EQ(obj.rfind("{\"ID\":" + jstr(id) + ",\"ParentID\":" + jstr(parent) + ",\"SymbolID\":" + jstr(sym) +
                                ",\"Expression\":" + jstr("${" + sym + "}") + ",\"CanAssign\":true,\"Class\":",
                            0),
                  0u)
            << obj;
        EXPECT_NE(member(obj, "Type"), "") << obj;
        EXPECT_EQ(number(obj, "Size"), static_cast<long long>(gdb_values[name].size())) << obj;
        Message e = evaluate(id);
        std::optional<Bytes> v = value_of(e);
        ASSERT_TRUE(v) << (e.size() > 1 ? e[1] : "");
        EXPECT_EQ(*v, gdb_values[name]);
    }
    EXPECT_EQ(agent_names, names);

    // A thread stands for its top frame: leaf's parameter.
    r = get_children(thread_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::vector<std::string> top = strings(r[1]);
    ASSERT_EQ(top.size(), 1u) << r[1];
    EXPECT_EQ(top[0].rfind(symbol_prefix(frame_id(0)), 0), 0u) << top[0];
    EXPECT_EQ(value_of(evaluate(top[0])), (Bytes{0, 0, 0, 0}));

    // A process, unknown and malformed IDs have no children and no error.
    for (const std::string& id : {process_, std::string("P999999"), std::string(""), std::string("FPx.P1"),
                                  std::string("EXPR0"), std::string("S..")}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(get_children(id), (Message{"", "[]"}));
    }
}

TEST_F(ExpressionsScope, CreateInScopeSeesTheStaticsOfTheFunctionAtTheAddress) {
    ASSERT_NO_FATAL_FAILURE(stop_at_leaf());
    const std::string inside = std::to_string(scoped_ + 4);
    const std::string outside = std::to_string(done_ + 4);
    for (const std::string& ctx : {process_, thread_}) {
        SCOPED_TRACE(ctx);
        const std::string scope =
            "{\"ContextID\":" + jstr(ctx) + ",\"Address\":" + inside + ",\"Language\":\"C\",\"Other\":[1,{\"a\":2}]}";
        Message r = create_in_scope(scope, "scoped_calls");
        const std::string id = id_of(r);
        ASSERT_NE(id, "") << (r.empty() ? "" : r[0]);
        EXPECT_EQ(member(r[1], "ParentID"), ctx);
        EXPECT_NE(r[1].find("\"CanAssign\":true,\"Class\":2,"), std::string::npos) << r[1];
        EXPECT_EQ(number(r[1], "Size"), 4);
        // scoped ran once, with one argument: 5 + 1.
        EXPECT_EQ(value_of(evaluate(id)), (Bytes{6, 0, 0, 0}));
        r = create_in_scope(scope, "scoped_tag");
        ASSERT_NE(id_of(r), "");
        EXPECT_EQ(number(r[1], "Class"), 5);
        EXPECT_EQ(number(r[1], "Size"), 6);
        EXPECT_EQ(value_of(evaluate(id_of(r))), (Bytes{'s', 'c', 'o', 'p', 'e', 0}));
        // A parameter has a type there, but no value without a frame.
        r = create_in_scope(scope, "k");
        ASSERT_NE(id_of(r), "");
        EXPECT_EQ(number(r[1], "Class"), 2);
        EXPECT_EQ(number(r[1], "Size"), 4);
        // Without a context there is no scope.
        for (const char* bad : {"null", "{}", "{\"Address\":1}"}) {
            SCOPED_TRACE(bad);
            r = create_in_scope(bad, "1");
            ASSERT_EQ(r.size(), 2u);
            EXPECT_TRUE(has_code(r[0], 16)) << r[0];
            EXPECT_EQ(r[1], "null");
        }
        // Outside the function its names are unknown.
        r = create_in_scope("{\"ContextID\":" + jstr(ctx) + ",\"Address\":" + outside + "}", "scoped_calls");
        ASSERT_EQ(r.size(), 2u);
        EXPECT_TRUE(has_code(r[0], 18)) << r[0];
        EXPECT_EQ(r[1], "null");
    }
}

TEST_F(ExpressionsScope, AssignWritesMemoryAndRegisters) {
    ASSERT_NO_FATAL_FAILURE(stop_at_leaf());
    // A global: the bytes land in the process and memoryChanged tells it.
    Message r = create(thread_, "counter");
    std::string id = id_of(r);
    ASSERT_NE(id, "");
    const Bytes value = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
    EXPECT_EQ(assign(id, value), Message{""});
    EXPECT_EQ(d_.mem(counter_, 8), value);
    std::optional<Message> e = w_.wait_event("Memory", "memoryChanged");
    ASSERT_TRUE(e);
    ASSERT_GE(e->size(), 4u);
    EXPECT_EQ((*e)[3], "[{\"addr\":" + std::to_string(counter_) + ",\"size\":8}]");
    EXPECT_EQ(value_of(evaluate(id)), value);

    // A register: registerChanged, and Registers "get" shows the bytes.
    r = create(thread_, "$rbx");
    id = id_of(r);
    ASSERT_NE(id, "") << (r.empty() ? "" : r[0]);
    const Bytes rbx = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(assign(id, rbx), Message{""});
    e = w_.wait_event("Registers", "registerChanged");
    ASSERT_TRUE(e);
    ASSERT_GE(e->size(), 3u);
    const std::string reg = (*e)[2].substr(1, (*e)[2].size() - 2);
    EXPECT_EQ(reg.rfind("R", 0), 0u) << reg;
    Message g = w_.cmd("Registers", "get", {jstr(reg)});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0], "");
    EXPECT_EQ(unb64(g[1]), rbx);
    EXPECT_EQ(value_of(evaluate(id)), rbx);

    // A computed value has nowhere to go.
    for (const char* text : {"1 + 2", "counter + 1"}) {
        SCOPED_TRACE(text);
        r = create(thread_, text);
        ASSERT_NE(id_of(r), "");
        EXPECT_EQ(r[1].find("CanAssign"), std::string::npos) << r[1];
        Message a = assign(id_of(r), Bytes{1, 2, 3, 4});
        ASSERT_EQ(a.size(), 1u);
        EXPECT_TRUE(has_code(a[0], 18)) << a[0];
    }
    EXPECT_EQ(d_.mem(counter_, 8), value);
}

TEST_F(ExpressionsScope, AssignToABitFieldChangesOnlyItsBits) {
    ASSERT_NO_FATAL_FAILURE(stop_at_leaf());
    // A bit field: only its six bits change. shapes[0].flags lies after the
    // id and four points, 36 bytes into the array.
    const uint64_t flags = shapes_ + 36;
    const Bytes before = d_.mem(flags, 4);
    ASSERT_EQ(before.size(), 4u);
    uint32_t old_word = 0;
    std::memcpy(&old_word, before.data(), 4);
    Message r = create(thread_, "shapes[0].flags.mid");
    const std::string id = id_of(r);
    ASSERT_NE(id, "") << (r.empty() ? "" : r[0]);
    EXPECT_EQ(assign(id, Bytes{0x15}), Message{""});
    uint32_t new_word = 0;
    const Bytes after = d_.mem(flags, 4);
    ASSERT_EQ(after.size(), 4u);
    std::memcpy(&new_word, after.data(), 4);
    const uint32_t mask = 0x3fu << 3;
    EXPECT_EQ(new_word & ~mask, old_word & ~mask);
    EXPECT_EQ((new_word & mask) >> 3, 0x15u);
    std::optional<Message> e = w_.wait_event("Memory", "memoryChanged");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[3], "[{\"addr\":" + std::to_string(flags) + ",\"size\":2}]");
    r = create(thread_, "shapes[0].flags.lo == 5 && shapes[0].flags.neg == -7 && shapes[0].flags.hi == 700");
    ASSERT_NE(id_of(r), "");
    EXPECT_EQ(value_of(evaluate(id_of(r))), (Bytes{1, 0, 0, 0}));
}

TEST_F(ExpressionsScope, IdsGrowAndForeignIdsAreInvalid) {
    ASSERT_NO_FATAL_FAILURE(stop_at_leaf());
    const std::string a = id_of(create(thread_, "counter"));
    ASSERT_EQ(a, "EXPR0");
    EXPECT_EQ(dispose(a), Message{""});
    const std::string b = id_of(create(thread_, "counter"));
    EXPECT_EQ(b, "EXPR1");
    // Disposed twice, symbol-based, malformed: "Invalid context".
    Message r = get_children(frame_id(0));
    ASSERT_EQ(r.size(), 2u);
    const std::vector<std::string> children = strings(r[1]);
    ASSERT_FALSE(children.empty());
    for (const std::string& id :
         {a, children[0], std::string("EXPR-1"), std::string("EXPR4294967296"), std::string("EXPR99999999999999999999"),
          std::string("EXPR1x"), std::string("EXPR01"), std::string("EXPR"), std::string("X1"), std::string("")}) {
        SCOPED_TRACE(id);
        Message d = dispose(id);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_TRUE(has_code(d[0], 16)) << d[0];
        if (id == children[0])
            continue;
        Message g = get_context(id);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_TRUE(has_code(g[0], 16)) << g[0];
        EXPECT_EQ(g[1], "null");
        Message e = evaluate(id);
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[0], "null");
        EXPECT_TRUE(has_code(e[1], 16)) << e[1];
        Message s = assign(id, Bytes{1});
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(has_code(s[0], 16)) << s[0];
    }
    // Symbol-based IDs with a bad symbol or parent.
    for (const std::string& id : {"S" + frame_id(0) + ".@M0.nothing", std::string("SP999999.") + children[0]}) {
        SCOPED_TRACE(id);
        Message g = get_context(id);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_NE(g[0], "");
        EXPECT_EQ(g[1], "null");
    }
    EXPECT_EQ(get_context(b).size(), 2u);
    EXPECT_EQ(get_context(b)[0], "");
}

TEST_F(ExpressionsScope, LargeValuesAndClosedChannels) {
    ASSERT_NO_FATAL_FAILURE(stop_at_leaf());
    Message r = create(thread_, "block64k");
    ASSERT_NE(id_of(r), "");
    Message e = evaluate(id_of(r));
    std::optional<Bytes> v = value_of(e);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 65536u);
    r = create(thread_, "block100k");
    ASSERT_NE(id_of(r), "");
    e = evaluate(id_of(r));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], "null");
    EXPECT_EQ(e[1], "");
    EXPECT_NE(e[2].find("\"Address\":"), std::string::npos) << e[2];

    // What another channel made goes with it; its queued commands still run.
    std::string other_id;
    {
        target_test::Wire other(agent_.port());
        ASSERT_TRUE(other.ok);
        Message m = other.cmd("Expressions", "createInScope",
                              {"{\"ContextID\":" + jstr(process_) + ",\"Address\":" + std::to_string(scoped_) + "}",
                               jstr("scoped_calls")});
        other_id = id_of(m);
        ASSERT_NE(other_id, "");
        EXPECT_EQ(get_context(other_id)[0], "");
        const char zero = 0;
        other.send_body(std::string("C") + zero + "x1" + zero + "Expressions" + zero + "create" + zero + jstr(thread_) +
                        zero + jstr("C") + zero + jstr("1") + zero);
        other.close_now();
    }
    Message g;
    for (int i = 0; i < 1000; i++) {
        g = get_context(other_id);
        if (g.size() == 2 && g[1] == "null")
            break;
        usleep(1000);
    }
    ASSERT_EQ(g.size(), 2u);
    EXPECT_TRUE(has_code(g[0], 16)) << g[0];
    // The queue goes on after the closed channel's command.
    r = create(thread_, "counter");
    EXPECT_NE(id_of(r), "");
    EXPECT_EQ(get_context(other_id)[1], "null");
}

} // namespace
