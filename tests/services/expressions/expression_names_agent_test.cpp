// Names, members, elements, casts and sizes in expressions of the real agent
// over TCP on 127.0.0.1, on -g -gdwarf-4 debuggees that have stopped
// themselves, compared with what gdb prints on the same stopped process
// (gdb attaches first, reads and detaches; the program stops itself again;
// then the agent attaches): the bytes of lvalues and the numbers of other
// results, in the top frame and one frame up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"
#include "tests/support/command_output.h"

namespace {

using Message = std::vector<std::string>;

class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

std::string base64_decode(const std::string& quoted) {
    std::string in = quoted;
    if (in.size() >= 2 && in.front() == '"')
        in = in.substr(1, in.size() - 2);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        int d;
        if (ch >= 'A' && ch <= 'Z')
            d = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            d = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            d = ch - '0' + 52;
        else if (ch == '+')
            d = 62;
        else if (ch == '/')
            d = 63;
        else
            break;
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// The bytes as gdb prints an unsigned char array in hexadecimal: "{0x1, 0x0, ...}"
// (with repeats written "0x0 <repeats 7 times>").
std::string gdb_bytes(const std::string& text) {
    std::string out;
    const std::regex re("0x([0-9a-f]+)( <repeats ([0-9]+) times>)?");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        const int n = (*it)[3].matched ? std::stoi((*it)[3]) : 1;
        for (int i = 0; i < n; i++) out += static_cast<char>(std::stoul((*it)[1], nullptr, 16));
    }
    return out;
}

std::string hex(const std::string& bytes) {
    std::ostringstream s;
    for (unsigned char c : bytes) s << std::hex << (c < 16 ? "0" : "") << unsigned(c);
    return s.str();
}

// gdb attached in batch mode prints each expression in frame `frame`; the
// text after "$N = " of each, "" for one that failed.
std::vector<std::string> gdb_print(int pid, const std::vector<std::pair<int, std::string>>& exprs) {
    std::string cmd = "timeout 120 gdb -batch -nx -p " + std::to_string(pid);
    int current = -1;
    for (const auto& [frame, text] : exprs) {
        if (frame != current) {
            cmd += " -ex 'frame " + std::to_string(frame) + "'";
            current = frame;
        }
        cmd += " -ex 'echo @@\\n' -ex \"print " + text + "\"";
    }
    cmd += " -ex 'echo @@\\n' 2>&1";
    const std::string out = vyr_test::command_output(cmd);
    std::vector<std::string> results;
    size_t at = out.find("@@\n");
    while (at != std::string::npos && results.size() < exprs.size()) {
        const size_t next = out.find("@@\n", at + 3);
        const std::string part = out.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3);
        std::smatch m;
        if (std::regex_search(part, m, std::regex("\\$[0-9]+ = ([^\\n]*)")))
            results.push_back(m[1]);
        else
            results.push_back("");
        at = next;
    }
    while (results.size() < exprs.size()) results.push_back("");
    return results;
}

class ExpressionNames : public ::testing::Test {
protected:
    void start(const char* program) {
        d_ = std::make_unique<stack_test::Debuggee>(program);
        ASSERT_TRUE(d_->wait_stopped());
        process_ = "P" + std::to_string(d_->pid());
        thread_ = process_ + "." + std::to_string(d_->pid());
    }
    void attach() {
        ASSERT_TRUE(d_->wait_stopped());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_->pid(), thread_, &children));
    }
    std::string parent_of(int frame) { return frame == 0 ? thread_ : "FP" + std::to_string(frame) + "." + thread_; }
    Message create(const std::string& parent, const std::string& text) {
        return w_.command("Expressions", "create",
                          {vyr_test::quoted(parent), vyr_test::quoted("C"), vyr_test::json_str(text)});
    }
    Message evaluate(const std::string& id) { return w_.command("Expressions", "evaluate", {vyr_test::quoted(id)}); }
    static std::string id_of(const Message& r) {
        if (r.size() != 2 || !r[0].empty())
            return "";
        const size_t at = r[1].find("\"ID\":\"");
        if (at == std::string::npos)
            return "";
        return r[1].substr(at + 6, r[1].find('"', at + 6) - at - 6);
    }
    static uint64_t size_of(const std::string& object) {
        const size_t at = object.find("\"Size\":");
        return at == std::string::npos ? ~uint64_t(0) : std::stoull(object.substr(at + 7));
    }
    // Create and evaluate: the context object, the value bytes, the error, the properties.
    struct Evaluated {
        std::string created;
        std::string bytes;
        std::string error;
        std::string props;
    };
    Evaluated eval(int frame, const std::string& text) {
        Evaluated e;
        Message r = create(parent_of(frame), text);
        const std::string id = id_of(r);
        if (id.empty()) {
            e.error = r.empty() ? "?" : r[0];
            return e;
        }
        e.created = r[1];
        r = evaluate(id);
        if (r.size() != 3) {
            e.error = "?";
            return e;
        }
        e.bytes = r[0] == "null" ? "" : base64_decode(r[0]);
        e.error = r[1];
        e.props = r[2];
        w_.command("Expressions", "dispose", {vyr_test::quoted(id)});
        return e;
    }

    // Compares lvalues by their bytes (and create's "Size" with gdb's
    // sizeof), other results by gdb's decimal print of them.
    enum Kind { Bytes, Number, Real };
    struct Case {
        int frame;
        const char* text;
        Kind kind;
    };
    void compare(const std::vector<Case>& cases) {
        // gdb takes no expression as an array bound of a type: the sizes first.
        std::vector<std::pair<int, std::string>> sizes_exprs;
        for (const Case& c : cases)
            if (c.kind == Bytes)
                sizes_exprs.push_back({c.frame, std::string("sizeof(") + c.text + ")"});
        const std::vector<std::string> sizes = gdb_print(d_->pid(), sizes_exprs);
        ASSERT_TRUE(d_->wait_stopped());
        std::vector<std::pair<int, std::string>> gdb_exprs;
        size_t n = 0;
        for (const Case& c : cases) {
            if (c.kind == Bytes) {
                gdb_exprs.push_back({c.frame, sizes[n]});
                gdb_exprs.push_back(
                    {c.frame, std::string("/x *(unsigned char (*)[") + sizes[n] + "])&(" + c.text + ")"});
                n++;
            } else {
                gdb_exprs.push_back({c.frame, std::string(c.kind == Number ? "/d " : "") + c.text});
            }
        }
        const std::vector<std::string> gdb = gdb_print(d_->pid(), gdb_exprs);
        ASSERT_NO_FATAL_FAILURE(attach());
        size_t k = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " in frame " + std::to_string(c.frame));
            const Evaluated e = eval(c.frame, c.text);
            EXPECT_EQ(e.error, "");
            if (c.kind == Bytes) {
                const std::string& size = gdb[k++];
                const std::string bytes = gdb_bytes(gdb[k++]);
                ASSERT_NE(size, "") << "gdb cannot print it";
                EXPECT_EQ(std::to_string(size_of(e.created)), size) << e.created;
                EXPECT_EQ(hex(e.bytes), hex(bytes));
                EXPECT_NE(e.props.find("\"Address\":"), std::string::npos) << e.props;
            } else {
                const std::string& want = gdb[k++];
                ASSERT_NE(want, "") << "gdb cannot print it";
                EXPECT_EQ(number_of(e), want) << e.props;
            }
        }
    }
    // The value as gdb prints it: a real with the digits gdb gives its size,
    // else with /d, which reads every integer of the value's size as signed.
    static std::string number_of(const Evaluated& e) {
        const std::string& b = e.bytes;
        const bool is_signed = true;
        if (e.props.find("\"Class\":3") != std::string::npos) {
            char buf[64] = "?";
            if (b.size() == 4) {
                float f;
                std::memcpy(&f, b.data(), 4);
                std::snprintf(buf, sizeof buf, "%.9g", f);
            } else if (b.size() == 8) {
                double d;
                std::memcpy(&d, b.data(), 8);
                std::snprintf(buf, sizeof buf, "%.17g", d);
            }
            return buf;
        }
        if (b.empty() || b.size() > 8)
            return "?" + hex(b);
        uint64_t n = 0;
        std::memcpy(&n, b.data(), b.size());
        if (is_signed && b.size() < 8 && (n >> (b.size() * 8 - 1)) & 1)
            n |= ~uint64_t(0) << (b.size() * 8);
        return is_signed ? std::to_string(static_cast<int64_t>(n)) : std::to_string(n);
    }

    std::unique_ptr<stack_test::Debuggee> d_;
    Agent agent_;
    vyr_test::WireClient w_;
    std::string process_;
    std::string thread_;
};

TEST_F(ExpressionNames, CValuesEqualGdb) {
    ASSERT_NO_FATAL_FAILURE(start(VYR_DEBUGGEE_EXPRVALS));
    compare({
        {0, "gcounter", Bytes},
        {0, "a_shape", Bytes},
        {0, "a_shape.corner[1]", Bytes},
        {0, "a_shape.corner[1].y", Bytes},
        {0, "a_shape.as_int", Bytes},
        {0, "a_shape.inner.hue", Bytes},
        {0, "a_shape.inner", Bytes},
        {0, "shape_ptr->weight", Bytes},
        {0, "(*shape_ptr).tag", Bytes},
        {0, "matrix", Bytes},
        {0, "matrix[2]", Bytes},
        {0, "matrix[2][3]", Bytes},
        {0, "numbers[4]", Bytes},
        {0, "*num_ptr", Bytes},
        {0, "num_ptr[2]", Bytes},
        {0, "**num_pp", Bytes},
        {0, "hue", Bytes},
        {0, "small", Bytes},
        {0, "origin", Bytes},
        {0, "bytes", Bytes},
        {0, "text", Bytes},
        {0, "tagged", Bytes},
        {0, "tagged_value", Bytes},
        {0, "file_static", Bytes},
        {0, "depth", Bytes},
        {0, "p", Bytes},
        {0, "p.y", Bytes},
        {0, "local", Bytes},
        {1, "count", Bytes},
        {1, "outer_local", Bytes},
        {1, "here", Bytes},
        {1, "row", Bytes},
        {1, "row[2]", Bytes},
        {0, "a_shape.bits.a", Number},
        {0, "a_shape.bits.b", Number},
        {0, "a_shape.bits.c", Number},
        {0, "a_shape.bits.d", Number},
        {0, "gcounter + 1", Number},
        {0, "big", Number},
        {0, "ubig", Number},
        {0, "sc", Number},
        {0, "-sc", Number},
        {0, "ratio", Real},
        {0, "pi * 2", Real},
        {0, "(int)pi", Number},
        {0, "(char)gcounter", Number},
        {0, "(unsigned char)sc", Number},
        {0, "(long)ratio", Number},
        {0, "(double)gcounter", Real},
        {0, "(float)big", Real},
        {0, "(unsigned long)-1", Number},
        {0, "sizeof(struct shape)", Number},
        {0, "sizeof(point_t)", Number},
        {0, "sizeof a_shape", Number},
        {0, "sizeof(matrix[1])", Number},
        {0, "sizeof(int[3])", Number},
        {0, "sizeof(int *)", Number},
        {0, "sizeof(struct tagged)", Number},
        {0, "sizeof(tagged)", Number},
        {0, "(long)&numbers[3] - (long)&numbers[0]", Number},
        {0, "(long)(num_ptr + 1) - (long)num_ptr", Number},
        {0, "*(num_ptr + 2)", Number},
        {0, "*(numbers + 3)", Number},
        {0, "num_ptr == &numbers[1]", Number},
        {0, "numbers[0] < numbers[1]", Number},
        {0, "a_shape.corner[0].x + a_shape.corner[1].y * matrix[1][2]", Number},
        {0, "*(int *)&a_shape.as_int", Number},
        {0, "((struct point *)&origin)->y", Number},
        {0, "RED", Number},
        {0, "BLUE", Number},
        {0, "a_shape.inner.hue == BLUE", Number},
        {0, "(enum color)5", Number},
        {0, "a_shape.label[1]", Number},
        {0, "*a_shape.label", Number},
        {0, "depth * 2 + p.x", Number},
        {1, "count * outer_local", Number},
        {1, "here.y", Number},
        {1, "*name", Number},
    });
}

TEST_F(ExpressionNames, CppValuesEqualGdb) {
    ASSERT_NO_FATAL_FAILURE(start(VYR_DEBUGGEE_EXPRVALS_CC));
    compare({
        {0, "space::counter", Bytes},
        {0, "space::deeper::value", Bytes},
        {0, "space::item", Bytes},
        {0, "space::item.ready", Bytes},
        {0, "int_box", Bytes},
        {0, "int_box.other", Bytes},
        {0, "nested_box.other.held", Bytes},
        {0, "flag_true", Bytes},
        {0, "target_ref", Bytes},
        {0, "it.id", Bytes},
        {0, "count", Bytes},
        {1, "local", Bytes},
        {1, "mine", Bytes},
        {1, "n", Bytes},
        {0, "flag_true + 1", Number},
        {0, "!flag_false", Number},
        {0, "target_ref + 1", Number},
        {0, "it.id * 2", Number},
        {0, "sizeof(Box<int>)", Number},
        {0, "sizeof(Box<Box<int> >)", Number},
        {0, "sizeof(space::Item)", Number},
        {0, "(long)space::deeper::value", Number},
        {0, "space::item.*member_ptr", Number},
    });
}

} // namespace
