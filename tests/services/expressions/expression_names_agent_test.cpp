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

#include "tests/services/expressions/expression_wire_support.h"
#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"
#include "tests/support/command_output.h"

namespace {

using Message = std::vector<std::string>;
using expr_wire::id_of;

// Fixes the agent program in a default constructor, so that the fixture can hold the agent as a
// plain member.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

// Decodes the value member of an evaluate reply. Each character adds six bits, and a byte is taken
// out as soon as eight are waiting. For "YWI=" the digits are 24, 22 and 8: after two of them 12
// bits wait and the upper eight give 97, 'a'; after the third, ten bits wait and give 98, 'b'. The
// padding sign ends the loop.
std::string base64_decode(const std::string& quoted) {
    std::string in = quoted;
    // The size test keeps a lone quote from counting as both the opening and the closing one.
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
        // Older bits may run off the top of acc. At most 12 bits are still needed at this point,
        // so nothing of use is lost.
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
    // Group 1 is the byte without its 0x, group 3 the repeat count. The count is decimal, the byte
    // hexadecimal.
    const std::regex re("0x([0-9a-f]+)( <repeats ([0-9]+) times>)?");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        // An element without a repeat note counts once, so "{0x1, 0x0 <repeats 7 times>}" becomes
        // eight bytes.
        const int n = (*it)[3].matched ? std::stoi((*it)[3]) : 1;
        for (int i = 0; i < n; i++) out += static_cast<char>(std::stoul((*it)[1], nullptr, 16));
    }
    return out;
}

// Makes byte strings readable in a failed check. The loop variable is unsigned because a negative
// char would print as ffffffff instead of ff, and the padding zero keeps every byte at two digits.
std::string hex(const std::string& bytes) {
    std::ostringstream s;
    for (unsigned char c : bytes) s << std::hex << (c < 16 ? "0" : "") << unsigned(c);
    return s.str();
}

// gdb attached in batch mode prints each expression in frame `frame`; the
// text after "$N = " of each, "" for one that failed.
std::vector<std::string> gdb_print(int pid, const std::vector<std::pair<int, std::string>>& exprs) {
    // -nx skips gdb's init files, whose settings could change how values print. -batch makes gdb
    // quit after the last command, which lets go of the process, and the timeout keeps a hanging
    // gdb from blocking the test.
    std::string cmd = "timeout 120 gdb -batch -nx -p " + std::to_string(pid);
    // No frame has this number, so the first expression always selects its own frame.
    int current = -1;
    for (const auto& [frame, text] : exprs) {
        // gdb keeps the selected frame between prints, so a frame command is needed only when the
        // number changes.
        if (frame != current) {
            cmd += " -ex 'frame " + std::to_string(frame) + "'";
            current = frame;
        }
        // Inside double quotes the shell would expand $ (registers) and ` and \\.
        std::string quoted;
        // A register such as $rsp is passed as \$rsp, and the shell strips the backslash again.
        // Without it the shell would put its own variable there, most likely nothing.
        for (char ch : text) {
            if (ch == '$' || ch == '"' || ch == '`' || ch == '\\')
                quoted += '\\';
            quoted += ch;
        }
        // A marker line goes before every print, so the output can be cut into one part per
        // expression even when a print fails and writes only an error. The single quotes leave the
        // \n to gdb's echo, which turns it into a line end.
        cmd += " -ex 'echo @@\\n' -ex \"print " + quoted + "\"";
    }
    // The last marker closes the part of the last expression. Error output is merged in as well,
    // and a part holding only an error has no "$N = " and so becomes an empty result.
    cmd += " -ex 'echo @@\\n' 2>&1";
    const std::string out = vyr_test::command_output(cmd);
    std::vector<std::string> results;
    size_t at = out.find("@@\n");
    // Result i is what lies between marker i and marker i + 1. The size test stops at the closing
    // marker, which starts no part of its own.
    while (at != std::string::npos && results.size() < exprs.size()) {
        const size_t next = out.find("@@\n", at + 3);
        const std::string part = out.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3);
        std::smatch m;
        // Takes the rest of the one line after the equals sign: "$3 = 7" gives "7". The number is
        // left open because it grows with each value printed.
        if (std::regex_search(part, m, std::regex("\\$[0-9]+ = ([^\\n]*)")))
            results.push_back(m[1]);
        else
            results.push_back("");
        at = next;
    }
    while (results.size() < exprs.size()) results.push_back("");
    // The list is as long as exprs even if gdb never started, so callers can index it without
    // checking.
    return results;
}

// Holds the debuggee, the agent and the client for one test. start() comes first, then any gdb
// runs, then attach(), then eval(). The order matters because Linux lets only one tracer attach to
// a process at a time: gdb must have let go before the agent attaches. Helpers that use ASSERT
// return early on failure without ending the test, so callers wrap them in
// ASSERT_NO_FATAL_FAILURE.
class ExpressionNames : public ::testing::Test {
protected:
    void start(const char* program) {
        d_ = std::make_unique<stack_test::Debuggee>(program);
        ASSERT_TRUE(d_->wait_stopped());
        // The IDs the agent uses: process 1234 is "P1234", and its main thread, whose thread ID on
        // Linux equals the process ID, is "P1234.1234".
        process_ = "P" + std::to_string(d_->pid());
        thread_ = process_ + "." + std::to_string(d_->pid());
    }
    void attach() {
        // Waits again because the process may have run on since start(): gdb's detach resumes it
        // until it next stops itself.
        ASSERT_TRUE(d_->wait_stopped());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_->pid(), thread_, &children));
    }
    // Frame 0 is addressed by the thread itself; frame 1 of thread P1234.1234 is "FP1.P1234.1234".
    std::string parent_of(int frame) { return frame == 0 ? thread_ : "FP" + std::to_string(frame) + "." + thread_; }
    // The text is passed through json_str because expressions may hold quotes and backslashes
    // themselves, as "\"abc\"[1]" does.
    Message create(const std::string& parent, const std::string& text) {
        return w_.command("Expressions", "create",
                          {vyr_test::quoted(parent), vyr_test::quoted("C"), vyr_test::json_str(text)});
    }
    Message evaluate(const std::string& id) { return w_.command("Expressions", "evaluate", {vyr_test::quoted(id)}); }
    static uint64_t size_of(const std::string& object) {
        // The key is seven characters long, and stoull stops at the first character after the
        // digits. A missing key gives the largest number, which matches no expected size.
        const size_t at = object.find("\"Size\":");
        return at == std::string::npos ? ~uint64_t(0) : std::stoull(object.substr(at + 7));
    }
    // Create and evaluate: the context object, the value bytes, the error, the properties.
    struct Evaluated {
        std::string created;
        std::string bytes;
        // Filled from whichever step failed, create or evaluate, so a test can expect an error
        // without saying which of them finds it.
        std::string error;
        std::string props;
    };
    // Runs one expression through create, evaluate and dispose, and gathers both replies. If
    // create fails, the later steps are skipped and only the error is filled in.
    Evaluated eval(int frame, const std::string& text) {
        Evaluated e;
        Message r = create(parent_of(frame), text);
        const std::string id = id_of(r);
        // A reply without an ID means create refused the text; its first member is then the error.
        if (id.empty()) {
            e.error = r.empty() ? "?" : r[0];
            return e;
        }
        e.created = r[1];
        r = evaluate(id);
        // A complete reply has the value, the error and the properties. The "?" stands for a reply
        // of another shape and is never an expected error, so the caller's check fails.
        if (r.size() != 3) {
            e.error = "?";
            return e;
        }
        // A null value becomes empty bytes and is not decoded.
        e.bytes = r[0] == "null" ? "" : base64_decode(r[0]);
        e.error = r[1];
        e.props = r[2];
        // Each call creates a new expression in the agent, so it is released here; otherwise the
        // long tables would pile them up.
        w_.command("Expressions", "dispose", {vyr_test::quoted(id)});
        return e;
    }

    // Compares lvalues by their bytes (and create's "Size" with gdb's
    // sizeof), other results by gdb's decimal print of them.
    enum Kind { Bytes, Number, Real };
    // A Bytes text must be something & can be applied to, because compare() takes its address in
    // gdb.
    struct Case {
        int frame;
        const char* text;
        Kind kind;
    };
    // Runs gdb twice and then the agent, all on the same process. The first run gets the sizes,
    // the second the values, and only then does the agent attach, after which gdb can no longer be
    // used.
    void compare(const std::vector<Case>& cases) {
        // gdb takes no expression as an array bound of a type: the sizes first.
        std::vector<std::pair<int, std::string>> sizes_exprs;
        for (const Case& c : cases)
            if (c.kind == Bytes)
                sizes_exprs.push_back({c.frame, std::string("sizeof(") + c.text + ")"});
        const std::vector<std::string> sizes = gdb_print(d_->pid(), sizes_exprs);
        // The first gdb has detached and the program ran on, so the second must wait for the next
        // stop.
        ASSERT_TRUE(d_->wait_stopped());
        std::vector<std::pair<int, std::string>> gdb_exprs;
        size_t n = 0;
        for (const Case& c : cases) {
            // A Bytes row asks gdb two things, any other row one. For gcounter with size 4 they
            // are "4" and "/x *(unsigned char (*)[4])&(gcounter)". Printing the size again puts it
            // next to its bytes, so one index can walk the whole list below.
            if (c.kind == Bytes) {
                gdb_exprs.push_back({c.frame, sizes[n]});
                gdb_exprs.push_back(
                    {c.frame, std::string("/x *(unsigned char (*)[") + sizes[n] + "])&(" + c.text + ")"});
                n++;
            } else {
                // /d forces a plain decimal, so pointers, characters and enumeration constants
                // come out as numbers. Reals are printed without it, since /d would not keep their
                // fraction.
                gdb_exprs.push_back({c.frame, std::string(c.kind == Number ? "/d " : "") + c.text});
            }
        }
        const std::vector<std::string> gdb = gdb_print(d_->pid(), gdb_exprs);
        ASSERT_NO_FATAL_FAILURE(attach());
        // Moves through gdb's answers in the order they were asked: two steps for a Bytes row, one
        // for the others. A change to the pushes above needs the same change here, or every later
        // row is compared with the wrong answer.
        size_t k = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " in frame " + std::to_string(c.frame));
            const Evaluated e = eval(c.frame, c.text);
            EXPECT_EQ(e.error, "");
            if (c.kind == Bytes) {
                // Size first, then bytes, as they were pushed. The two increments stand in
                // separate statements, which fixes their order.
                const std::string& size = gdb[k++];
                const std::string bytes = gdb_bytes(gdb[k++]);
                ASSERT_NE(size, "") << "gdb cannot print it";
                // This size comes from create, before any value is read, so it checks the type
                // worked out for the expression apart from the bytes.
                EXPECT_EQ(std::to_string(size_of(e.created)), size) << e.created;
                EXPECT_EQ(hex(e.bytes), hex(bytes));
                // A variable in memory must be reported with its address as well as its bytes.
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
        // Class 3 marks a real, as the "(float)1" row of the edge cases shows. The buffer starts
        // as "?", so a real of a size other than 4 or 8 cannot match.
        if (e.props.find("\"Class\":3") != std::string::npos) {
            char buf[64] = "?";
            if (b.size() == 4) {
                float f;
                std::memcpy(&f, b.data(), 4);
                // Nine significant digits are enough to tell any two floats apart, and 17 do the
                // same for doubles below; fewer could hide a difference in the last bits.
                std::snprintf(buf, sizeof buf, "%.9g", f);
            } else if (b.size() == 8) {
                double d;
                std::memcpy(&d, b.data(), 8);
                std::snprintf(buf, sizeof buf, "%.17g", d);
            }
            return buf;
        }
        // Such bytes are no integer that fits n. The question mark guarantees a mismatch, and the
        // hex shows what came back.
        if (b.empty() || b.size() > 8)
            return "?" + hex(b);
        uint64_t n = 0;
        // The value is little-endian, so its bytes land in the low end of n and the rest stays
        // zero.
        std::memcpy(&n, b.data(), b.size());
        // Extends the sign: the single byte 0xfb has bit 7 set, so all higher bits are filled and
        // the result is -5. Eight-byte values are left out because shifting by 64 is undefined and
        // there is nothing to extend.
        if (b.size() < 8 && (n >> (b.size() * 8 - 1)) & 1)
            n |= ~uint64_t(0) << (b.size() * 8);
        return std::to_string(static_cast<int64_t>(n));
    }

    // Created in start() and not in the constructor, because each test names its own program.
    // Members are destroyed in reverse order, so the client goes first, then the agent, and the
    // debuggee last.
    std::unique_ptr<stack_test::Debuggee> d_;
    Agent agent_;
    vyr_test::WireClient w_;
    std::string process_;
    std::string thread_;
};

// Covers variables, members, elements, casts, sizes, registers and pointer arithmetic in the top
// frame and its caller. Bit fields are Number rows because no address can be taken of them. Frame
// 1 rows name the caller's variables, which would not be found from frame 0, so the frame number
// is part of the case.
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
        {0, "origin.x", Bytes},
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
        // Registers of the top frame and of the caller's.
        {0, "$rsp", Number},
        {0, "$rip", Number},
        {1, "$rip", Number},
        {1, "$rbp", Number},
        {0, "$eflags", Number},
        // gdb reads the same process: addresses compare as they are.
        {0, "num_ptr", Bytes},
        {0, "&numbers[2]", Number},
        {0, "numbers + 1", Number},
        {0, "(char *)num_ptr + 1", Number},
        {0, "(unsigned long)shape_ptr", Number},
        {0, "&a_shape.inner", Number},
        {0, "&matrix[1]", Number},
        {0, "&matrix[1] + 1", Number},
        {0, "(int *)&origin + 1", Number},
        {0, "&p", Number},
        {1, "&here", Number},
        {1, "name", Number},
        {0, "(long)&a_shape.bits", Number},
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

// The same comparison for namespaces, templates, references and pointers to members. target_ref
// stands for the object it refers to, so its size and bytes are the object's, and &target_ref is
// that object's address. Nested template names are written with a space between the closing
// brackets; TemplateNamesAndQualifiedNames shows why.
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
        {0, "&it", Number},
        {0, "&count", Number},
        {0, "&target_ref", Number},
        {0, "&space::item.ready", Number},
        {0, "flag_true == flag_false", Number},
        {0, "flag_true != flag_false", Number},
        {0, "nested_box.held.other * int_box.held", Number},
        {1, "mine.id + local", Number},
        {0, "it.id", Bytes},
        {0, "(char)space::counter", Number},
    });
}

} // namespace

namespace {

// The expected bytes of an integer, lowest first: le_bytes(5, 4) is 05 00 00 00. The size may be
// at most 8, since a larger one would shift a 64-bit number by 64 or more. Negative numbers are
// passed as uint64_t(-5).
std::string le_bytes(uint64_t n, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; i++) s += static_cast<char>(n >> (8 * i));
    return s;
}

// Finds the address in the program file from an nm line such as "0000000000004010 D gcounter". The
// space before the name and the line end after it keep "go" from matching inside a longer symbol.
// The name goes into the pattern unescaped, so it must be a plain identifier. 0 means the symbol
// was not found.
uint64_t nm_address(const char* program, const std::string& name) {
    const std::string out = vyr_test::command_output(std::string("nm ") + program);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("([0-9a-f]+) [A-Za-z] " + name + "\\n")))
        return 0;
    return std::stoull(m[1], nullptr, 16);
}

// Reads up to eight bytes as an unsigned little-endian number. Unlike number_of() it does not
// extend the sign, which suits addresses and register contents.
uint64_t number(const std::string& bytes) {
    uint64_t n = 0;
    std::memcpy(&n, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
    return n;
}

// Checks what gdb cannot serve as a reference for: error texts, the types create reports, symbol
// and register IDs, and flags. gdb is not run here, so the agent attaches straight after start().
TEST_F(ExpressionNames, EdgeCasesOfTheCFixture) {
    ASSERT_NO_FATAL_FAILURE(start(VYR_DEBUGGEE_EXPRVALS));
    // The address in the running process; together with the file address from nm it gives the load
    // address further down. It is fetched before the agent attaches.
    const uint64_t go = d_->address("go");
    ASSERT_NE(go, 0u);
    ASSERT_NO_FATAL_FAILURE(attach());
    struct Case {
        const char* text;
        const char* error;   // a part of the error (create's or evaluate's), or null
        std::string bytes;   // the evaluated value when there is no error
        const char* created; // a part of create's object, or null
    };
    // One pointer level beyond the limit; the next string has 64 levels, which is still accepted.
    // These strings must outlive the table, because its rows keep only pointers from c_str().
    const std::string star65 = "(int" + std::string(65, '*') + ")0";
    const std::string star64 = "(int" + std::string(64, '*') + ")0";
    const std::string long_type = "Type expression is too long";
    // The double that "(double)'a'" must give, the code of 'a' being 97. It is a variable so that
    // its bytes can be copied into the table.
    const double a = 97.0;
    const float one = 1.0f;
    // With a program's types, literals get real C sizes: "-1U" is four bytes here but one byte
    // without a program. An array rejects index -1, while a pointer accepts it and reads the
    // element before. The string "abc" has four bytes with its zero, so index 3 is the last valid
    // one and 4 is refused.
    const Case cases[] = {
        {"!num_ptr", "Integral types expected", "", nullptr},
        {"numbers[-1]", "Invalid index", "", nullptr},
        {"num_ptr[-1]", nullptr, le_bytes(5, 4), nullptr},
        {"-1U", nullptr, le_bytes(1, 4), nullptr},
        {"-hue", nullptr, le_bytes(uint64_t(-5), 8), "\"Class\":2,\"Size\":8"},
        {"(gcounter)", nullptr, le_bytes(7, 4), nullptr},
        {"(point_t)", "Syntax error", "", nullptr},
        {"sizeof(struct nosuch)", "Type 'nosuch' not found", "", nullptr},
        {"sizeof *(int *)0", nullptr, le_bytes(4, 8), nullptr},
        {"sizeof gcounter", nullptr, le_bytes(4, 8), nullptr},
        {"(float)1", nullptr, std::string(reinterpret_cast<const char*>(&one), 4), "\"Class\":3,\"Size\":4"},
        {"(double)'a'", nullptr, std::string(reinterpret_cast<const char*>(&a), 8), "\"Class\":3,\"Size\":8"},
        // Types only: array bounds are 0 in create, so the array type is a pointer type there.
        {"(int[1])gcounter", nullptr, le_bytes(7, 4), "\"Class\":4,\"Size\":8"},
        {"((struct tagged *)&tagged_value)->more", nullptr, le_bytes(4, 8), nullptr},
        {"(struct tagged)tagged", "Invalid type cast: illegal destination type", "", nullptr},
        {star64.c_str(), nullptr, le_bytes(0, 8), "\"Class\":4,\"Size\":8"},
        {star65.c_str(), long_type.c_str(), "", nullptr},
        {"*(int *)0", "Cannot read", "", "\"Class\":2,\"Size\":4"},
        {"a_shape.nosuch", "Invalid field name or ID", "", nullptr},
        {"gcounter.x", "Composite type expected", "", nullptr},
        {"gcounter[1]", "Array or pointer expected", "", nullptr},
        {"*gcounter", "Array or pointer type expected", "", nullptr},
        {"numbers[1", "']' expected", "", nullptr},
        {"a_shape.", "Field name expected", "", nullptr},
        {"gcounter(1)", "Invalid '()': not a function", "", nullptr},
        {"&$rax", "Invalid '&': the value has no address", "", nullptr},
        {"$eflags.nosuch", "Unknown register: nosuch", "", nullptr},
        {"$thread", nullptr, thread_ + std::string(1, '\0'), "\"Class\":5"},
        {"&inner == inner", nullptr, le_bytes(1, 4), nullptr},
        // Bytes the agent holds are indexed only within them.
        {"\"abc\"[1]", nullptr, "b", "\"Class\":2,\"Size\":1"},
        {"\"abc\"[4]", "Invalid index", "", nullptr},
        {"\"abc\"[0x4000000000000001]", "Invalid index", "", nullptr},
        // Values larger than 16 MiB are refused, not allocated.
        {"*(char (*)[20000000])&gcounter == \"a\"", "Can't read variable value", "", "\"Size\":"},
        {"sizeof(char[20000000])", nullptr, le_bytes(20000000, 8), nullptr},
        {"\"nosuch.c\"::file_static", "Undefined identifier 'nosuch.c'", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Evaluated e = eval(0, c.text);
        // Checked before the error, because create can succeed where evaluate fails: "*(int *)0"
        // has class and size but cannot be read.
        if (c.created != nullptr) {
            // Each member given, wherever the "Type" member puts it.
            std::string want = c.created;
            // Cuts the wanted text at each comma that is followed by a quote: "Class":2,"Size":8
            // is searched for as "Class":2 and "Size":8 on their own. Searching from at + 1 steps
            // over the comma that starts the current part; otherwise the loop would never move on.
            for (size_t at = 0; at < want.size();) {
                const size_t end = want.find(",\"", at + 1);
                const std::string part = want.substr(at, end == std::string::npos ? std::string::npos : end - at);
                EXPECT_NE(e.created.find(part[0] == ',' ? part.substr(1) : part), std::string::npos) << e.created;
                at = end == std::string::npos ? want.size() : end;
            }
        }
        // An expected error leaves no bytes to compare, so the row ends here. Only a part of the
        // text is matched because the message also carries a column and a code.
        if (c.error != nullptr) {
            EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
            continue;
        }
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(hex(e.bytes), hex(c.bytes));
    }
    // Error codes: too many derivations overflow a buffer, an unknown member is not found.
    EXPECT_NE(eval(0, star65).error.find("\"Code\":4,"), std::string::npos);
    EXPECT_NE(eval(0, "a_shape.nosuch").error.find("\"Code\":22,"), std::string::npos);

    // A global: its symbol and its address, which nm gives relative to the load address.
    const uint64_t base = go - nm_address(VYR_DEBUGGEE_EXPRVALS, "go");
    Evaluated e = eval(0, "gcounter");
    EXPECT_NE(e.props.find("\"Symbol\":\"@M0.@S"), std::string::npos) << e.props;
    EXPECT_NE(e.props.find("\"Address\":" + std::to_string(base + nm_address(VYR_DEBUGGEE_EXPRVALS, "gcounter"))),
              std::string::npos)
        << e.props;
    // The symbol and its type by their IDs.
    const std::string sym_id = expr_wire::member(e.props, "Symbol");
    const std::string type_id = expr_wire::member(e.props, "Type");
    // An empty ID would turn the texts below into "${}", and they would fail for an unrelated
    // reason.
    ASSERT_NE(sym_id, "");
    ASSERT_NE(type_id, "");
    EXPECT_EQ(hex(eval(0, "${" + sym_id + "}").bytes), hex(le_bytes(7, 4)));
    // gcounter is 7, so this is 14, and it is eight bytes wide because arithmetic widens its
    // result.
    EXPECT_EQ(hex(eval(0, "${" + sym_id + "} * 2").bytes), hex(le_bytes(14, 8)));
    EXPECT_EQ(hex(eval(0, "sizeof(${" + type_id + "})").bytes), hex(le_bytes(4, 8)));
    // The type ID works inside a cast: a null int pointer plus 1 moves by one element, which is
    // four bytes.
    EXPECT_EQ(hex(eval(0, "(${" + type_id + "} *)0 + 1").bytes), hex(le_bytes(4, 8)));
    // A type ID is valid in a cast or in sizeof, but by itself it has no value.
    EXPECT_NE(eval(0, "${" + type_id + "}").error.find("Illegal usage of a type in expression"), std::string::npos);
    // A function is its address.
    e = eval(0, "inner");
    // The function's name gives its entry address, found here in the same way as the address of a
    // global.
    EXPECT_EQ(number(e.bytes), base + nm_address(VYR_DEBUGGEE_EXPRVALS, "inner"));
    // A register: its ID.
    e = eval(0, "$rax");
    EXPECT_EQ(e.bytes.size(), 8u);
    EXPECT_NE(e.props.find("\"Register\":\"R"), std::string::npos) << e.props;
    const std::string rax_id = expr_wire::member(e.props, "Register");
    // The ID taken from the properties must lead back to the same register and so to the same
    // bytes.
    EXPECT_EQ(hex(eval(0, "${" + rax_id + "}").bytes), hex(e.bytes));
    // A register ID is no type: sizeof takes the register's size.
    EXPECT_EQ(hex(eval(0, "sizeof(${" + rax_id + "})").bytes), hex(le_bytes(8, 8)));
    const std::string eflags_id = expr_wire::member(eval(0, "$eflags").props, "Register");
    // A register named by its ID still has its fields, so .cf can be taken from it as from
    // $eflags.
    EXPECT_EQ(eval(0, "${" + eflags_id + "}.cf").error, "");
    EXPECT_NE(eval(0, "${nosuch}").error.find("Symbol not found: nosuch"), std::string::npos);

    // Flags of eflags, one byte each, packed from their bits; in create (no
    // reading) they have the size of eflags.
    e = eval(0, "$eflags");
    // Stops here on another size, since each expected flag below is worked out from these four
    // bytes.
    ASSERT_EQ(e.bytes.size(), 4u);
    const uint64_t eflags = number(e.bytes);
    struct Flag {
        const char* text;
        uint64_t value;
    };
    // The expected values are cut out of the register just read. With eflags 0x246, bits 1, 2, 6
    // and 9 are set, so pf, zf and if are 1 while cf and sf are 0. iopl covers bits 12 and 13,
    // hence the mask of 3. A flag can be named directly or as a field of $eflags.
    const Flag flags[] = {
        {"$cf", eflags & 1},           {"$zf", (eflags >> 6) & 1},        {"$if", (eflags >> 9) & 1},
        {"$iopl", (eflags >> 12) & 3}, {"$eflags.sf", (eflags >> 7) & 1}, {"$eflags.pf", (eflags >> 2) & 1},
    };
    EXPECT_EQ((eflags >> 9) & 1, 1u); // interrupts are enabled in user mode
    for (const Flag& f : flags) {
        SCOPED_TRACE(f.text);
        e = eval(0, f.text);
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(hex(e.bytes), hex(le_bytes(f.value, 1)));
        EXPECT_NE(e.created.find("\"Size\":4"), std::string::npos) << e.created;
    }
    // A process has no registers: $rip is then looked up as a symbol.
    Message r = create(process_, "$rip");
    // Create replies with the error first and the context second; eval() reads the same two
    // places.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("Undefined identifier"), std::string::npos) << r[0];
    // An outer frame's registers are that frame's.
    const Evaluated fp = eval(1, "$rsp");
    const Evaluated top = eval(0, "$rsp");
    // The stack grows downwards on x86-64, so the caller's stack pointer is the higher one. Equal
    // values would mean that frame 1 was given the top frame's registers.
    EXPECT_GT(number(fp.bytes), number(top.bytes));
}

// C++ names checked against fixed bytes, without gdb. Comparisons give one byte here, where the C
// fixture gives four for "&inner == inner".
TEST_F(ExpressionNames, TemplateNamesAndQualifiedNames) {
    ASSERT_NO_FATAL_FAILURE(start(VYR_DEBUGGEE_EXPRVALS_CC));
    ASSERT_NO_FATAL_FAILURE(attach());
    struct Case {
        const char* text;
        const char* error;
        std::string bytes;
    };
    // Box<Box<int> > is 16 bytes, twice the 8 of Box<int>. A class name such as space::Item is
    // fine inside a cast but is an error as a value. it.ready and space::item.ready differ, 0 and
    // 1, so mixing up the two objects would show.
    const Case cases[] = {
        {"sizeof(Box<Box<int> >)", nullptr, le_bytes(16, 8)},
        {"sizeof(Box<int>)", nullptr, le_bytes(8, 8)},
        // `>>` is one token: no type name, and no variable of the name.
        {"sizeof(Box<Box<int>>)", "Undefined identifier", ""},
        {"::target", nullptr, le_bytes(123, 4)},
        {"space::deeper::value", nullptr, le_bytes(uint64_t(-8), 8)},
        {"space::nosuch", "Undefined identifier 'nosuch'", ""},
        {"space::Item", "Illegal usage of a type in expression", ""},
        {"(space::Item *)0", nullptr, le_bytes(0, 8)},
        {"it.ready", nullptr, le_bytes(0, 1)},
        {"space::item.ready", nullptr, le_bytes(1, 1)},
        {"target_ref == 123", nullptr, le_bytes(1, 1)},
        {"&target_ref == &target", nullptr, le_bytes(1, 1)},
        // A destructor by its name.
        {"~Tracked == Tracked::~Tracked", nullptr, le_bytes(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Evaluated e = eval(0, c.text);
        // Rows with an error give no bytes, so only the message is checked for them.
        if (c.error != nullptr) {
            EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
            continue;
        }
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(hex(e.bytes), hex(c.bytes));
    }
}

} // namespace

namespace {

// Uses a program whose variable acc lives in a register. Its value can still be read, but the
// properties must name the register in place of an address, and & must be refused.
TEST_F(ExpressionNames, AVariableInARegisterHasNoAddress) {
    ASSERT_NO_FATAL_FAILURE(start(VYR_DEBUGGEE_REGVAR));
    ASSERT_NO_FATAL_FAILURE(attach());
    // The program stops in the C library's kill: main is one of the frames above.
    int frame = -1;
    Evaluated e;
    // Tries frames 1 to 3 and keeps the first that knows acc, since the number of library frames
    // below main can vary. Frame 0 is skipped because it is the library call itself. e keeps the
    // last result, which the checks after the loop use.
    for (int f = 1; f < 4 && frame < 0; f++) {
        e = eval(f, "acc");
        if (e.error.empty())
            frame = f;
    }
    // If no frame knew the name, the error of the last attempt is shown.
    ASSERT_GE(frame, 0) << e.error;
    EXPECT_EQ(e.bytes.size(), 8u);
    EXPECT_NE(e.props.find("\"Register\":\"R"), std::string::npos) << e.props;
    // The address member must be missing altogether, so that a client does not take a register for
    // a place in memory.
    EXPECT_EQ(e.props.find("\"Address\""), std::string::npos) << e.props;
    e = eval(frame, "&acc");
    EXPECT_NE(e.error.find("Invalid '&': the value has no address"), std::string::npos) << e.error;
}

} // namespace
