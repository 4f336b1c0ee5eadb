// The Expressions service of the real agent over TCP on 127.0.0.1, on a
// -g -gdwarf-4 debuggee that has stopped itself: literals and operators
// evaluated over the wire with their classes, sizes and bytes, error codes
// and texts, context objects and their member order, thread, process and
// frame parents, IDs and their disposal, values in target memory, and one
// queue for all channels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/services/expressions/expression_wire_support.h"
#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"

namespace {

using Wire = vyr_test::WireClient;

using Message = std::vector<std::string>;
using expr_wire::format_of;
using expr_wire::has_code;
using expr_wire::id_of;
using expr_wire::member;

class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += digits[(n >> k) & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += digits[(n >> 6) & 63];
        out += '=';
    }
    return "\"" + out + "\"";
}

// The bytes of a little-endian number of `size` bytes.
std::string le(uint64_t n, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; i++) s += static_cast<char>(n >> (8 * i));
    return s;
}

std::string double_bytes(double x) { return std::string(reinterpret_cast<const char*>(&x), 8); }

class ExpressionsAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d_.wait_stopped());
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_.pid(), thread_, &children));
    }
    Message create(const std::string& parent, const std::string& text) {
        return w_.command("Expressions", "create",
                          {vyr_test::quoted(parent), vyr_test::quoted("C"), vyr_test::json_str(text)});
    }
    Message evaluate(const std::string& id) { return w_.command("Expressions", "evaluate", {vyr_test::quoted(id)}); }
    Message get_context(const std::string& id) {
        return w_.command("Expressions", "getContext", {vyr_test::quoted(id)});
    }
    Message dispose(const std::string& id) { return w_.command("Expressions", "dispose", {vyr_test::quoted(id)}); }

    // What the Symbols service calls a type: its name, or for an array type
    // the element type's name and the length, as in "char[4]".
    std::string type_name(const std::string& type_id) {
        Message r = w_.command("Symbols", "getContext", {vyr_test::quoted(type_id)});
        if (r.size() != 2 || !r[0].empty())
            return "?";
        const std::string name = member(r[1], "Name");
        if (!name.empty())
            return name;
        const size_t at = r[1].find("\"Length\":");
        const std::string base = member(r[1], "BaseTypeID");
        if (at == std::string::npos || base.empty())
            return "?";
        return type_name(base) + "[" + std::to_string(std::stoull(r[1].substr(at + 9))) + "]";
    }
    // An object with its "Type" member checked against `type` (nullptr: no
    // "Type" at all) and then taken out, so that the rest compares exactly.
    std::string without_type(const std::string& object, const char* type) {
        const std::string id = member(object, "Type");
        EXPECT_EQ(id.empty() ? "?" : type_name(id), type ? type : "?") << object;
        if (id.empty())
            return object;
        const std::string key = ",\"Type\":\"" + id + "\"";
        std::string out = object;
        out.erase(out.find(key), key.size());
        return out;
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    Agent agent_;
    Wire w_;
    std::string process_;
    std::string thread_;
};

TEST_F(ExpressionsAgent, LiteralsAndOperators) {
    struct Case {
        const char* text;
        const char* created;              // "Class" and "Size" members of the context object after create
        const char* type;                 // the program's type the value gets, or nullptr for none
        std::string bytes;                // the evaluated value
        const char* props;                // without "Type"
        const char* value_type = nullptr; // when the evaluated value's type differs from `type`
    };
    const double inf = INFINITY;
    // The debuggee is C: it has "int", "unsigned int", "long int", "char" and
    // "long unsigned int", but neither "wchar_t", "float", "double" nor "bool",
    // so a comparison gives an "int".
    const Case cases[] = {
        {"127", "\"Class\":2,\"Size\":4", "int", le(127, 4), "{\"Class\":2}"},
        {"128", "\"Class\":2,\"Size\":4", "int", le(128, 4), "{\"Class\":2}"},
        {"255U", "\"Class\":1,\"Size\":4", "unsigned int", le(255, 4), "{\"Class\":1}"},
        {"0x80000000", "\"Class\":1,\"Size\":4", "unsigned int", le(0x80000000, 4), "{\"Class\":1}"},
        {"4294967296", "\"Class\":2,\"Size\":8", "long int", le(4294967296, 8), "{\"Class\":2}"},
        {"'\\x041'", "\"Class\":2,\"Size\":1", "char", "A", "{\"Class\":2}"},
        {"L'a'", "\"Class\":1,\"Size\":2", nullptr, le(97, 2), "{\"Class\":1}"},
        {"\"a\\\"b\"", "\"Class\":5,\"Size\":4", "char[4]", std::string("a\"b\0", 4), "{\"Class\":5}"},
        {"L\"ab\"", "\"Class\":5,\"Size\":12", nullptr, std::string("a\0\0\0b\0\0\0\0\0\0\0", 12), "{\"Class\":5}"},
        {"1.5f", "\"Class\":3,\"Size\":4", nullptr, std::string("\x00\x00\xc0\x3f", 4), "{\"Class\":3}"},
        {"1 + 2 * 3", "\"Class\":2,\"Size\":8", nullptr, le(7, 8), "{\"Class\":2}"},
        {"0x10 + 2U", "\"Class\":1,\"Size\":8", nullptr, le(0x12, 8), "{\"Class\":1}"},
        {"0 || 5", "\"Class\":2,\"Size\":4", "int", le(5, 4), "{\"Class\":2}"},
        // Create works in mode 1, where every condition is 0: || and ?: take
        // their right side, && its left one.
        {"3 || 1/0", "\"Class\":2,\"Size\":8", nullptr, le(3, 4), "{\"Class\":2}", "int"},
        {"2 && 0x700", "\"Class\":2,\"Size\":4", "int", le(0x700, 4), "{\"Class\":2}"},
        {"2 && 0x700U", "\"Class\":2,\"Size\":4", "int", le(0x700, 4), "{\"Class\":1}", "unsigned int"},
        {"1 << 65", "\"Class\":2,\"Size\":8", nullptr, le(2, 8), "{\"Class\":2}"},
        {"8U << -1", "\"Class\":1,\"Size\":8", nullptr, le(4, 8), "{\"Class\":1}"},
        {"-16 >> 2", "\"Class\":2,\"Size\":8", nullptr, le(uint64_t(-4), 8), "{\"Class\":2}"},
        {"\"ab\" + \"cd\"", "\"Class\":5,\"Size\":0", nullptr, std::string("abcd\0", 5), "{\"Class\":5}"},
        {"\"ab\" == \"ab\"", "\"Class\":2,\"Size\":4", "int", le(1, 4), "{\"Class\":2}"},
        {"\"a\" < \"b\"", "\"Class\":2,\"Size\":4", "int", le(1, 4), "{\"Class\":2}"},
        {"!0", "\"Class\":2,\"Size\":4", "int", le(1, 4), "{\"Class\":2}"},
        // Negating a cardinal leaves it as it is.
        {"-1U", "\"Class\":1,\"Size\":4", "unsigned int", le(1, 4), "{\"Class\":1}"},
        {"5.0/0", "\"Class\":3,\"Size\":8", nullptr, double_bytes(inf), "{\"Class\":3}"},
        // 9223372036854775808 fits only "long unsigned int": the quotient is
        // an unsigned one.
        {"-9223372036854775808 / -1", "\"Class\":1,\"Size\":8", nullptr, le(0, 8), "{\"Class\":1}"},
        {"-9223372036854775808 % -1", "\"Class\":1,\"Size\":8", nullptr, le(0x8000000000000000, 8), "{\"Class\":1}"},
        {"(-9223372036854775807 - 1) / -1", "\"Class\":2,\"Size\":8", nullptr, le(0x8000000000000000, 8),
         "{\"Class\":2}"},
        {"(-9223372036854775807 - 1) % -1", "\"Class\":2,\"Size\":8", nullptr, le(0, 8), "{\"Class\":2}"},
        {"1 ? 2 : 1/0", "\"Class\":2,\"Size\":8", nullptr, le(2, 4), "{\"Class\":2}", "int"},
        {"1, 2, 300", "\"Class\":2,\"Size\":4", "int", le(300, 4), "{\"Class\":2}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Message r = create(thread_, c.text);
        const std::string id = id_of(r);
        ASSERT_NE(id, "") << (r.empty() ? "" : r[0]);
        EXPECT_EQ(without_type(r[1], c.type), "{\"ID\":\"" + id + "\",\"ParentID\":\"" + thread_ +
                                                  "\",\"Expression\":" + vyr_test::json_str(c.text) + "," + c.created +
                                                  "}");
        Message e = evaluate(id);
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[0], base64(c.bytes));
        EXPECT_EQ(e[1], "");
        EXPECT_EQ(without_type(e[2], c.value_type ? c.value_type : c.type), c.props);
        EXPECT_EQ(dispose(id), Message{""});
    }
    // The agent is alive after INT64_MIN / -1 and a division by zero.
    EXPECT_EQ(w_.command("Locator", "getPeers", {}).size(), 2u);
}

TEST_F(ExpressionsAgent, ErrorsCarryCodeAndColumn) {
    struct Case {
        const char* text;
        const char* format;
    };
    // Found by create: syntax and literal errors.
    const Case at_create[] = {
        {"1 +", "At col 3: Syntax error. Invalid expression"},
        {"", "Empty expression. Invalid expression"},
        {"1 2", "At col 2: Illegal characters at the end of expression. Invalid expression"},
        {"'\\x41'", "At col 0: Invalid hexadecimal number. Invalid expression"},
        {"'ab'", "At col 0: Missing 'single quote'. Invalid expression"},
        {"${ab", "At col 0: Unexpected end of expression. Invalid expression"},
        {"1 ? 2", "At col 5: Missing ':'. Invalid expression"},
        {"nowhere", "At col 7: Undefined identifier 'nowhere'. Invalid expression"},
        {"!1.5", "At col 4: Integral types expected. Invalid expression"},
        {"5.0 % 2", "At col 7: Invalid type. Invalid expression"}, // found in mode 1 too? no: see below
    };
    for (const Case& c : at_create) {
        SCOPED_TRACE(c.text);
        Message r = create(thread_, c.text);
        if (std::string(c.text) == "5.0 % 2") {
            // Types only: the real remainder is refused when evaluated.
            const std::string id = id_of(r);
            ASSERT_NE(id, "");
            r = evaluate(id);
            ASSERT_EQ(r.size(), 3u);
            EXPECT_EQ(r[0], "null");
            EXPECT_TRUE(has_code(r[1], 18)) << r[1];
            EXPECT_EQ(format_of(r[1]), c.format);
            EXPECT_EQ(r[2], "null");
            continue;
        }
        ASSERT_EQ(r.size(), 2u);
        EXPECT_TRUE(has_code(r[0], 18)) << r[0];
        EXPECT_EQ(format_of(r[0]), c.format);
        EXPECT_EQ(r[1], "null");
    }
    // Found by evaluate.
    Message r = create(thread_, "5 / 0");
    const std::string id = id_of(r);
    ASSERT_NE(id, "");
    r = evaluate(id);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "null");
    EXPECT_TRUE(has_code(r[1], 18)) << r[1];
    EXPECT_EQ(format_of(r[1]), "At col 5: Dividing by zero. Invalid expression");
    EXPECT_EQ(r[2], "null");
}

TEST_F(ExpressionsAgent, ContextsParentsAndDisposal) {
    // IDs count from 0 and are not reused.
    Message r = create(thread_, "1");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(without_type(r[1], "int"),
              "{\"ID\":\"EXPR0\",\"ParentID\":\"" + thread_ + "\",\"Expression\":\"1\",\"Class\":2,\"Size\":4}");
    EXPECT_EQ(get_context("EXPR0"), (Message{"", r[1]}));
    EXPECT_EQ(dispose("EXPR0"), Message{""});
    for (const char* gone : {"EXPR0", "EXPR00", "EXPR", "expr1", "S1"}) {
        SCOPED_TRACE(gone);
        Message d = dispose(gone);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_TRUE(has_code(d[0], 16)) << d[0];
        Message g = get_context(gone);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_TRUE(has_code(g[0], 16)) << g[0];
        EXPECT_EQ(g[1], "null");
        Message e = evaluate(gone);
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[0], "null");
        EXPECT_TRUE(has_code(e[1], 16)) << e[1];
        EXPECT_EQ(e[2], "null");
    }
    // A process, a thread and a frame parent.
    const std::string frame = "FP0." + thread_;
    for (const std::string& parent : {process_, thread_, frame}) {
        SCOPED_TRACE(parent);
        r = create(parent, "0x10 + 0x20");
        const std::string id = id_of(r);
        ASSERT_NE(id, "");
        EXPECT_NE(id, "EXPR0");
        EXPECT_EQ(r[1], "{\"ID\":\"" + id + "\",\"ParentID\":\"" + parent +
                            "\",\"Expression\":\"0x10 + 0x20\",\"Class\":2,\"Size\":8}");
        EXPECT_EQ(evaluate(id), (Message{base64(le(0x30, 8)), "", "{\"Class\":2}"}));
    }
    // Unknown parents.
    for (const char* parent : {"P999999", "FP0.P999999.1", "", "EXPR1"}) {
        SCOPED_TRACE(parent);
        r = create(parent, "1");
        ASSERT_EQ(r.size(), 2u);
        EXPECT_NE(r[0], "");
        EXPECT_EQ(r[1], "null");
    }
}

TEST_F(ExpressionsAgent, ValuesInTargetMemory) {
    // The back end's loader word: a pointer in the loader's debug structure.
    Message r = create(process_, "$loader_brk");
    const std::string id = id_of(r);
    ASSERT_NE(id, "") << (r.empty() ? "" : r[0]);
    EXPECT_NE(r[1].find("\"CanAssign\":true,\"Class\":4,\"Size\":8}"), std::string::npos) << r[1];
    r = evaluate(id);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], "");
    EXPECT_EQ(r[0].size(), base64(le(0, 8)).size()) << r[0];
    EXPECT_EQ(r[2].rfind("{\"Class\":4,\"Address\":", 0), 0u) << r[2];
    // Operators load it.
    r = create(process_, "$loader_brk != 0 && $loader_state == 0");
    const std::string id2 = id_of(r);
    ASSERT_NE(id2, "");
    // The debuggee is C and has no "bool": a comparison gives an "int".
    r = evaluate(id2);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], base64(le(1, 4)));
    EXPECT_EQ(r[1], "");
    EXPECT_EQ(without_type(r[2], "int"), "{\"Class\":2}");
}

TEST_F(ExpressionsAgent, OneQueueForAllChannels) {
    Wire other;
    ASSERT_TRUE(other.connect_to(agent_.port()));
    Message m = other.command("b0", "Expressions", "create",
                              {vyr_test::quoted(thread_), vyr_test::quoted("C"), vyr_test::quoted("2")});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[1].find("\"ID\":\"EXPR0\""), std::string::npos) << m[1];
    // Commands sent before any reply are answered in arrival order, each
    // seeing what the ones before it did.
    ASSERT_TRUE(w_.send(Message{"C", "a1", "Expressions", "create", vyr_test::quoted(thread_), vyr_test::quoted("C"),
                                vyr_test::quoted("1")}));
    ASSERT_TRUE(other.send(Message{"C", "b1", "Expressions", "evaluate", vyr_test::quoted("EXPR0")}));
    ASSERT_TRUE(w_.send(Message{"C", "a2", "Expressions", "evaluate", vyr_test::quoted("EXPR1")}));
    ASSERT_TRUE(w_.send(Message{"C", "a3", "Expressions", "dispose", vyr_test::quoted("EXPR1")}));
    ASSERT_TRUE(w_.send(Message{"C", "a4", "Expressions", "dispose", vyr_test::quoted("EXPR1")}));
    ASSERT_TRUE(w_.read_until("R", "a1", &m));
    EXPECT_NE(m[3].find("\"ID\":\"EXPR1\""), std::string::npos) << m[3];
    ASSERT_TRUE(w_.read_until("R", "a2", &m));
    EXPECT_EQ(m[2], base64(le(1, 4)));
    ASSERT_TRUE(w_.read_until("R", "a3", &m));
    EXPECT_EQ(m[2], "");
    ASSERT_TRUE(w_.read_until("R", "a4", &m));
    EXPECT_TRUE(has_code(m[2], 16)) << m[2];
    ASSERT_TRUE(other.read_until("R", "b1", &m));
    EXPECT_EQ(m[2], base64(le(2, 4)));
    // Expressions of a closed channel go with it.
    other.close_now();
    Message g;
    for (int i = 0; i < 1000; i++) {
        g = get_context("EXPR0");
        if (g.size() == 2 && g[1] == "null")
            break;
    }
    EXPECT_TRUE(has_code(g[0], 16)) << g[0];
}

} // namespace
