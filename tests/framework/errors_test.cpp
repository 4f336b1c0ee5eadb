// Error codes, the message ring, error reports, report message formatting
// and the fatal check.
#include "framework/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/myalloc.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"

namespace {

// Exercises error codes as fixed texts, as messages kept in slots, as reports with parameters and
// properties, and in the check that ends the process. Plain codes stand for themselves, while
// set_errno and set_error_report_errno can hand out codes that name one of a hundred slots used in
// turn, so such a code is good until its slot comes round again. Reports are shared by reference:
// tests release the ones they create or get, and a slot keeps a reference of its own. The fatal
// tests run check_error in child processes and match their exit status and output.
class ErrorsTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

std::string text_of(int code) {
    const char* text = errno_to_str(code);
    return text != nullptr ? text : "<null>";
}

// The properties of a report as name=value lines, in list order.
std::string props_of(const ErrorReport* report) {
    std::string s;
    for (const ErrorReportItem* item = report->props; item != nullptr; item = item->next) {
        s += item->name;
        s += '=';
        s += item->value;
        s += '\n';
    }
    return s;
}

// Builds a report the way the reader of error objects does.
ErrorReport* make_report(int code, const char* format, const std::vector<const char*>& params) {
    ErrorReport* report = create_error_report();
    report->code = code;
    report->format = format != nullptr ? loc_strdup(format) : nullptr;
    if (!params.empty()) {
        // param_max is the room in the array and param_cnt the filled part; the loop fills it
        // exactly, so both end up equal. Parameters are raw JSON text, so a string parameter
        // brings its own quotes. Without parameters these fields stay as create_error_report left
        // them.
        report->param_max = static_cast<int>(params.size());
        report->params = static_cast<char**>(loc_alloc_zero(sizeof(char*) * params.size()));
        for (const char* p : params) report->params[report->param_cnt++] = loc_strdup(p);
    }
    return report;
}

TEST_F(ErrorsTest, FixedTexts) {
    // The numbers are spelled out so that a moved constant fails here. They matter outside the
    // process too: a framework code travels as its offset from 0x20000, so 0x20010 is sent as 16.
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {0x20001, "Unspecified failure"},
        {0x20002, "JSON syntax error"},
        {0x20003, "Protocol format error"},
        {0x20004, "Buffer overflow"},
        {0x20005, "Channel closed"},
        {0x20006, "Command canceled"},
        {0x20007, "Unknown peer"},
        {0x20008, "Invalid BASE64 string"},
        {0x20009, "End of file"},
        {0x2000a, "Already stopped"},
        {0x2000b, "Already exited"},
        {0x2000c, "Already running"},
        {0x2000d, "Already attached"},
        {0x2000e, "Execution context is running"},
        {0x2000f, "Invalid data size"},
        {0x20010, "Invalid context"},
        {0x20011, "Invalid address"},
        {0x20012, "Invalid expression"},
        {0x20013, "Format is not supported"},
        {0x20014, "Invalid number"},
        {0x20015, "Error reading DWARF data"},
        {0x20016, "Symbol not found"},
        {0x20017, "Unsupported command"},
        {0x20018, "Invalid data type"},
        {0x20019, "Command is not recognized"},
        {0x2001a, "Invalid transport name"},
        {0x2001b, "Invalid data cache state"},
        {0x2001c, "Context is not active"},
        {0x2001d, "Invalid address of containing object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(text_of(c.code), c.text);
        EXPECT_EQ(get_error_code(c.code), c.code);
    }
}

TEST_F(ErrorsTest, SystemTextsAndErrnoKept) {
    // Unassigned codes next to the framework range read as system numbers.
    for (int code : {ENOENT, EACCES, 0x2001e, 0x20063, 0x200c8, 0x30000}) {
        SCOPED_TRACE(code);
        errno = 1234;
        EXPECT_EQ(text_of(code), strerror(code));
        EXPECT_EQ(errno, 1234);
    }
}

TEST_F(ErrorsTest, SetErrnoJoinsMessageAndCodeText) {
    const std::string enoent = strerror(ENOENT);
    // A message that ends without a stop gets ". " before the code's text; one that ends with a
    // stop or a newline gets a single blank. ERR_OTHER adds no text of its own. An empty message
    // still takes a slot, and quotes and {0} in a message stay as written.
    struct Case {
        int code;
        const char* msg;
        std::string text;
        int underlying;
    } cases[] = {
        {ERR_CHANNEL_CLOSED, "Cannot send", "Cannot send. Channel closed", ERR_CHANNEL_CLOSED},
        {ERR_CHANNEL_CLOSED, "Cannot send.", "Cannot send. Channel closed", ERR_CHANNEL_CLOSED},
        {ERR_CHANNEL_CLOSED, "Cannot send\n", "Cannot send\n Channel closed", ERR_CHANNEL_CLOSED},
        {ERR_OTHER, "Just this", "Just this", ERR_OTHER},
        {ERR_OTHER, "Ends here.", "Ends here.", ERR_OTHER},
        {ERR_CHANNEL_CLOSED, "", "Channel closed", ERR_CHANNEL_CLOSED},
        {ENOENT, "Cannot open x", "Cannot open x. " + enoent, ENOENT},
        {ERR_INV_DWARF, "It's {0}", "It's {0}. Error reading DWARF data", ERR_INV_DWARF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        int code = set_errno(c.code, c.msg);
        EXPECT_EQ(errno, code);
        EXPECT_GE(code, ERR_MESSAGE_MIN);
        EXPECT_LE(code, ERR_MESSAGE_MAX);
        EXPECT_EQ(text_of(code), c.text);
        EXPECT_EQ(get_error_code(code), c.underlying);
    }
}

TEST_F(ErrorsTest, SetErrnoWithoutMessageOrCode) {
    struct Case {
        int code;
        const char* msg;
    } cases[] = {{0, "ignored"}, {ENOENT, nullptr}, {ERR_EOF, nullptr}, {0, nullptr}};
    // Code 0 wins over a message, and a null message wraps nothing; in both cases the code comes
    // back plain and replaces the old errno.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        errno = 77;
        EXPECT_EQ(set_errno(c.code, c.msg), c.code);
        EXPECT_EQ(errno, c.code);
    }
}

TEST_F(ErrorsTest, WrappedMessageCodesKeepTheUnderlyingCode) {
    std::string expected = strerror(ENOENT);
    int code = ENOENT;
    for (const char* msg : {"Cannot open file", "Cannot load symbols.", "Cannot step"}) {
        SCOPED_TRACE(msg);
        std::string m = msg;
        expected = m + (m.back() == '.' ? " " : ". ") + expected;
        // Each round wraps the code in hand, so texts nest with the newest in front: after two
        // rounds it reads "Cannot load symbols. Cannot open file. " and then the system text.
        // get_error_code still sees through to ENOENT.
        code = set_errno(code, msg);
        EXPECT_EQ(text_of(code), expected);
        EXPECT_EQ(get_error_code(code), ENOENT);
    }
}

TEST_F(ErrorsTest, RingReusesSlotsAfterHundredMessages) {
    int first = set_errno(ERR_OTHER, "message 0");
    int code = first;
    // Message 0 takes one slot and messages 1 to 99 take the others, so message 100 lands on the
    // first slot again and the old code now gives the new text.
    for (int i = 1; i <= 100; i++) {
        int next = set_errno(ERR_OTHER, ("message " + std::to_string(i)).c_str());
        // Codes go round the slots in turn.
        EXPECT_EQ(next, code == ERR_MESSAGE_MAX ? ERR_MESSAGE_MIN : code + 1);
        code = next;
    }
    EXPECT_EQ(code, first);
    EXPECT_EQ(text_of(first), "message 100");
}

TEST_F(ErrorsTest, WrappingTheCodeOfTheSlotBeingReused) {
    int first = set_errno(ENOENT, "first");
    for (int i = 0; i < 99; i++) set_errno(ERR_OTHER, "filler");
    // The next slot taken is `first`'s own.
    int code = set_errno(first, "outer");
    EXPECT_EQ(code, first);
    // The inner text and code have to be taken from the slot before it is cleared for the new
    // message; otherwise "first" and ENOENT would be lost.
    EXPECT_EQ(text_of(code), std::string("outer. first. ") + strerror(ENOENT));
    EXPECT_EQ(get_error_code(code), ENOENT);
}

TEST_F(ErrorsTest, SetFmtErrno) {
    const std::string long_arg(1000, 'x');
    struct Case {
        const char* name;
        std::string (*make)(int* code);
        std::string text;
        // Whether the code names a slot. An empty formatted text gives the plain code here,
        // whereas set_errno with an empty message still takes a slot.
        bool slot;
    } cases[] = {
        {"formatted",
         [](int* code) {
             *code = set_fmt_errno(ERR_INV_CONTEXT, "No context %s (%d)", "P1", 7);
             return text_of(*code);
         },
         "No context P1 (7). Invalid context", true},
        {"longer than the first buffer",
         [](int* code) {
             *code = set_fmt_errno(ERR_OTHER, "%s!", std::string(1000, 'x').c_str());
             return text_of(*code);
         },
         long_arg + "!", true},
        {"empty text gives the plain code",
         [](int* code) {
             *code = set_fmt_errno(ERR_EOF, "%s", "");
             return text_of(*code);
         },
         "End of file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        EXPECT_EQ(c.make(&code), c.text);
        EXPECT_EQ(errno, code);
        EXPECT_EQ(code >= ERR_MESSAGE_MIN && code <= ERR_MESSAGE_MAX, c.slot);
    }
}

TEST_F(ErrorsTest, ResolverErrors) {
    EXPECT_EQ(set_gai_errno(0), 0);
    EXPECT_EQ(errno, 0);
    for (int gai : {EAI_NONAME, EAI_AGAIN, EAI_SERVICE}) {
        SCOPED_TRACE(gai);
        int code = set_gai_errno(gai);
        EXPECT_EQ(errno, code);
        EXPECT_EQ(text_of(code), gai_strerror(gai));
        EXPECT_EQ(get_error_code(code), ERR_OTHER);
        ErrorReport* report = get_error_report(code);
        ASSERT_NE(report, nullptr);
        // 1 is ERR_OTHER less 0x20000. A system error is also reported as 1 but adds AltOrg and
        // AltCode; a resolver number is no errno value, so this report has no properties.
        EXPECT_EQ(report->code, 1);
        EXPECT_STREQ(report->format, gai_strerror(gai));
        EXPECT_EQ(props_of(report), "");
        release_error_report(report);
        // A message wrapped around it keeps the resolver's text but is no system error.
        int wrapped = set_errno(code, "Cannot resolve host");
        EXPECT_EQ(text_of(wrapped), std::string("Cannot resolve host. ") + gai_strerror(gai));
        EXPECT_EQ(get_error_code(wrapped), ERR_OTHER);
    }
}

TEST_F(ErrorsTest, ReportsOfPlainAndMessageCodes) {
    const std::string enoent = strerror(ENOENT);
    struct Case {
        const char* name;
        int (*make)();
        // Expected report code: the offset from 0x20000 for framework codes, so ERR_SYM_NOT_FOUND
        // (0x20016) gives 22, and 1 for system errors, whose number moves to AltCode. A message
        // changes the format but not this number.
        int code;
        std::string format;
        const char* props;
        int underlying;
    } cases[] = {
        {"system error", [] { return ENOENT; }, 1, enoent, "AltOrg=\"Linux\"\nAltCode=2\n", ENOENT},
        {"framework code", [] { return ERR_INV_CONTEXT; }, 16, "Invalid context", "", ERR_INV_CONTEXT},
        {"message over a system error", [] { return set_errno(ENOENT, "Cannot open"); }, 1, "Cannot open. " + enoent,
         "AltOrg=\"Linux\"\nAltCode=2\n", ENOENT},
        {"message over a framework code", [] { return set_errno(ERR_SYM_NOT_FOUND, "No main"); }, 22,
         "No main. Symbol not found", "", ERR_SYM_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int code = c.make();
        ErrorReport* report = get_error_report(code);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->code, c.code);
        EXPECT_EQ(report->format, c.format);
        EXPECT_EQ(report->param_cnt, 0);
        EXPECT_NE(report->time_stamp, 0u);
        EXPECT_EQ(props_of(report), c.props);
        EXPECT_EQ(get_error_code(code), c.underlying);
        release_error_report(report);
    }
    EXPECT_EQ(get_error_report(0), nullptr);
}

TEST_F(ErrorsTest, MessageSlotSharesOneReport) {
    // If this text were run through the report formatter, it would lose its quotes, as '{0}' does
    // in FormatReportMessage; the check below expects them kept.
    int code = set_errno(ENOENT, "Cannot open 'a{0}'");
    ErrorReport* first = get_error_report(code);
    ErrorReport* second = get_error_report(code);
    EXPECT_EQ(first, second);
    release_error_report(first);
    release_error_report(second);
    // The slot still holds the report, and the text stays the one composed.
    EXPECT_EQ(text_of(code), std::string("Cannot open 'a{0}'. ") + strerror(ENOENT));
    ErrorReport* again = get_error_report(code);
    EXPECT_EQ(again, first);
    release_error_report(again);
}

TEST_F(ErrorsTest, ReportOutlivesItsSlot) {
    int code = set_errno(ERR_INV_ADDRESS, "Bad address");
    ErrorReport* report = get_error_report(code);
    for (int i = 0; i < 100; i++) set_errno(ERR_OTHER, "filler");
    // The slot was reused; the caller's reference keeps the report.
    EXPECT_STREQ(report->format, "Bad address. Invalid address");
    EXPECT_EQ(report->code, 17);
    release_error_report(report);
}

#if VYR_ENABLE_ASSERTS
TEST_F(ErrorsTest, ExtraReleaseStopsTheClient) {
    // The threadsafe style starts the test program again for the child and runs the test from its
    // beginning, instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ErrorReport* report = get_error_report(set_errno(ERR_OTHER, "Once"));
            release_error_report(report);
            release_error_report(report);
        },
        "Assertion failed");
}
#else
TEST_F(ErrorsTest, ExtraReleaseKeepsTheRingsReport) {
    int code = set_errno(ERR_INV_CONTEXT, "Gone");
    ErrorReport* report = get_error_report(code);
    release_error_report(report);
    release_error_report(report);
    // Still held by the slot (a freed report would be a use after free here).
    ErrorReport* again = get_error_report(code);
    EXPECT_EQ(again, report);
    EXPECT_STREQ(again->format, "Gone. Invalid context");
    release_error_report(again);
}
#endif

TEST_F(ErrorsTest, ReceivedReports) {
    struct Case {
        const char* name;
        // Number as sent, turned into a code by adding 0x20000: 22 gives 0x20016. By the same sum
        // 100 gives 0x20064, which is a slot's code, -0x20000 gives 0, and 0x7fffffff no longer
        // fits an int. Those three are read as ERR_OTHER but keep their text.
        int code;
        const char* format;
        std::vector<const char*> params;
        std::string text;
        int underlying;
    } cases[] = {
        {"placeholder", 22, "No symbol {0}", {"\"x\""}, "No symbol x", ERR_SYM_NOT_FOUND},
        {"no format", 16, nullptr, {}, "Invalid context", ERR_INV_CONTEXT},
        // Numbers that cannot stand for a plain code fall back to the unspecified failure.
        {"code naming a ring slot", 100, "Remote {0}", {"1"}, "Remote 1", ERR_OTHER},
        {"code reading as success", -0x20000, "Odd", {}, "Odd", ERR_OTHER},
        {"code overflowing", 0x7fffffff, "Huge", {}, "Huge", ERR_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorReport* report = make_report(c.code, c.format, c.params);
        int code = set_error_report_errno(report);
        EXPECT_EQ(errno, code);
        release_error_report(report);
        // The ring's reference keeps the report alive.
        EXPECT_EQ(text_of(code), c.text);
        EXPECT_EQ(get_error_code(code), c.underlying);
        ErrorReport* same = get_error_report(code);
        EXPECT_EQ(same, report);
        release_error_report(same);
    }
    errno = 5;
    EXPECT_EQ(set_error_report_errno(nullptr), 0);
    EXPECT_EQ(errno, 0);
}

TEST_F(ErrorsTest, ReceivedReportWrappedByAMessage) {
    ErrorReport* report = make_report(21, "Bad entry at {0,number,integer}", {"4096"});
    int received = set_error_report_errno(report);
    release_error_report(report);
    // The wrapped text is the report's format with its parameter filled in. The code's fixed text,
    // "Error reading DWARF data", is not added, because the report brings its own; 21 is 0x15, so
    // the underlying code is ERR_INV_DWARF.
    int code = set_errno(received, "Cannot read symbols");
    EXPECT_EQ(text_of(code), "Cannot read symbols. Bad entry at 4096");
    EXPECT_EQ(get_error_code(code), ERR_INV_DWARF);
}

TEST_F(ErrorsTest, ErrnoToStrOfAReportLeavesErrno) {
    ErrorReport* report = make_report(2, "{0} bad", {"\"oops"});
    int code = set_error_report_errno(report);
    release_error_report(report);
    // Set after set_error_report_errno, which stores the new code in errno.
    errno = 42;
    // The malformed parameter is shown raw; its decoding failure does not leak into errno.
    EXPECT_EQ(text_of(code), "\"oops bad");
    EXPECT_EQ(errno, 42);
}

TEST_F(ErrorsTest, MessageTextOffTheDispatchThread) {
    int code = set_errno(ERR_OTHER, "Only here");
    std::string message;
    std::string system;
    std::string framework;
    // Plain codes give their usual texts on this thread too, while a message code gives a fixed
    // explanation. The texts are copied into strings, and join makes them visible to the test
    // before they are compared.
    std::thread worker([&] {
        message = errno_to_str(code);
        system = errno_to_str(ENOENT);
        framework = errno_to_str(ERR_EOF);
    });
    worker.join();
    EXPECT_EQ(message, "Cannot get error message text: errno_to_str() must be called from the main thread");
    EXPECT_EQ(system, strerror(ENOENT));
    EXPECT_EQ(framework, "End of file");
}

TEST_F(ErrorsTest, CompareReports) {
    struct Case {
        const char* name;
        void (*change)(ErrorReport* y);
        int equal;
    } cases[] = {
        {"same content", [](ErrorReport*) {}, 1},
        {"code", [](ErrorReport* y) { y->code = 3; }, 0},
        {"format text", [](ErrorReport* y) { y->format[0] = 'X'; }, 0},
        {"format missing",
         [](ErrorReport* y) {
             loc_free(y->format);
             y->format = nullptr;
         },
         0},
        {"parameter text", [](ErrorReport* y) { y->params[1][0] = '8'; }, 0},
        {"parameter count", [](ErrorReport* y) { y->param_cnt = 1; }, 0},
        {"one property value", [](ErrorReport* y) { y->props->next->value[0] = '7'; }, 0},
        {"one property name", [](ErrorReport* y) { y->props->name[0] = 'b'; }, 0},
        {"extra newer property", [](ErrorReport* y) { add_report_prop(y, "More", "1"); }, 0},
        {"extra older property",
         [](ErrorReport* y) {
             // add_report_prop inserts at the head, so an item at the tail is linked by hand; it
             // uses loc_ allocations like the rest of the report, since it is released along with
             // it.
             ErrorReportItem* last = y->props->next;
             last->next = static_cast<ErrorReportItem*>(loc_alloc_zero(sizeof(ErrorReportItem)));
             last->next->name = loc_strdup("Z");
             last->next->value = loc_strdup("0");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorReport* x = make_report(2, "Format {0} {1}", {"\"a\"", "1"});
        ErrorReport* y = make_report(2, "Format {0} {1}", {"\"a\"", "1"});
        for (ErrorReport* r : {x, y}) {
            // B is added last and so heads the list: in the changes above, props is B and
            // props->next is A.
            add_report_prop(r, "A", "1");
            add_report_prop(r, "B", "\"two\"");
        }
        // One change lowers param_cnt to 1. The old count is put back before the release, so that
        // the release covers both parameters.
        int cnt = y->param_cnt;
        c.change(y);
        EXPECT_EQ(compare_error_reports(x, y), c.equal);
        EXPECT_EQ(compare_error_reports(y, x), c.equal);
        y->param_cnt = cnt;
        release_error_report(x);
        release_error_report(y);
    }
    ErrorReport* x = make_report(1, nullptr, {});
    ErrorReport* y = make_report(1, nullptr, {});
    EXPECT_EQ(compare_error_reports(x, x), 1);
    EXPECT_EQ(compare_error_reports(x, y), 1);
    EXPECT_EQ(compare_error_reports(x, nullptr), 0);
    EXPECT_EQ(compare_error_reports(nullptr, y), 0);
    release_error_report(x);
    release_error_report(y);
}

TEST_F(ErrorsTest, ReportProperties) {
    ErrorReport* report = create_error_report();
    add_report_prop(report, "Raw", "[1,2]");
    add_report_prop_int(report, "Count", 18446744073709551615ul);
    add_report_prop_str(report, "Name", "a \"b\"\n");
    EXPECT_EQ(props_of(report), "Name=\"a \\\"b\\\"\\n\"\nCount=18446744073709551615\nRaw=[1,2]\n");
    release_error_report(report);
}

TEST_F(ErrorsTest, FormatReportMessage) {
    struct Case {
        // Rules for quotes: a single one opens or closes a literal part, where braces are plain
        // text, and a doubled one outside such a part gives one quote. Inside a part the pair
        // closes and reopens it, so 'It''s' becomes Its. An unclosed quote or brace runs to the
        // end of the text.
        const char* format;
        // Raw JSON texts. A string that decodes is shown without quotes; one that does not, such
        // as one with a bad escape, is shown raw, and so is an object. An index with no parameter,
        // such as {5} or a number with twenty digits, gives nothing.
        std::vector<const char*> params;
        // Number styles: percent multiplies by 100, so 0.123 gives 12%; integer drops the fraction
        // towards zero, so -7.9 gives -7. Values that are no number, or too large for an integer
        // such as 1e300, stay raw. An unknown style is treated as a plain number, so 1500000 gives
        // 1.5e+06.
        const char* text;
    } cases[] = {
        {"Plain text", {}, "Plain text"},
        {"'{0}' is literal", {"\"x\""}, "{0} is literal"},
        {"It''s {0}", {"\"x\""}, "It's x"},
        {"'It''s'", {}, "Its"},
        {"'unclosed {0}", {"\"x\""}, "unclosed {0}"},
        {"{0,number,percent}", {"0.5"}, "50%"},
        {"{0,number,percent}", {"0.123"}, "12%"},
        {"{0,number,percent}", {"-0.5"}, "-50%"},
        {"{0,number,integer}", {"7.9"}, "7"},
        {"{0,number,integer}", {"-7.9"}, "-7"},
        {"{0,number}", {"0.25"}, "0.25"},
        {"{0,number,currency}", {"1500000"}, "1.5e+06"},
        {"{0,number,integerzzzzzzzzzzzzzz}!", {"2.5"}, "2.5!"},
        {"{0,number}", {"true"}, "true"},
        {"{0,number,integer}", {"1e300"}, "1e300"},
        {"{0}", {"12"}, "12"},
        {"{0,date,short}", {"\"x\""}, "x"},
        {"{0,number}", {"\"5\""}, "5"},
        {"{0}", {"\"a\\u00e9\\n\""}, "a\xc3\xa9\n"},
        {"{0}", {"\"bad\\q\""}, "\"bad\\q\""},
        {"{0}", {"{\"a\":1}"}, "{\"a\":1}"},
        {"a{1}b", {"\"x\""}, "ab"},
        {"a{5}b", {}, "ab"},
        {"{99999999999999999999}", {"\"x\""}, ""},
        {"{1}{0}{1}", {"\"x\"", "\"y\""}, "yxy"},
        {"tail {0", {"\"x\""}, "tail x"},
        {"Done 100''", {}, "Done 100'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<char*> params;
        for (const char* p : c.params) params.push_back(const_cast<char*>(p));
        EXPECT_STREQ(format_error_report_message(c.format, params.data(), static_cast<int>(params.size())), c.text);
    }
}

TEST_F(ErrorsTest, FormatReportMessageLongTexts) {
    // The shared buffer grows for a long text and shrinks again for a short one.
    for (size_t len : {10ul, 5000ul, 20ul, 3000ul, 0ul}) {
        SCOPED_TRACE(len);
        std::string param = "\"" + std::string(len, 'y') + "\"";
        char* params[] = {param.data()};
        std::string text = format_error_report_message("<{0}>", params, 1);
        EXPECT_EQ(text, "<" + std::string(len, 'y') + ">");
    }
}

// The fatal check, in the output style of the build.
#if defined(VYR_CLIENT)
constexpr bool kClient = true;
#else
constexpr bool kClient = false;
#endif

// The line of the check in fail_with, which the client build names.
constexpr int kCheckLine = __LINE__ + 1;
void fail_with(int error) { check_error(error); }

// fail_with has to stay on the line straight after kCheckLine, which is __LINE__ + 1; a line put
// between them, even a comment, would make the fatal tests of the client build expect the wrong
// place. For zero, both checks simply return, and reaching SUCCEED is the whole test.
TEST_F(ErrorsTest, FatalCheckPassesZero) {
    fail_with(0);
    check_error_debug(__FILE__, __LINE__, 0);
    SUCCEED();
}

TEST_F(ErrorsTest, FatalCheckExitsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int error;
        const char* text;
    } cases[] = {{ENOENT, "No such file or directory"}, {ERR_CHANNEL_CLOSED, "Channel closed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // For ENOENT this is "Fatal error 2: No such file or directory". The client build then
        // adds the place and the exit note on lines of their own; the other build puts the note on
        // the same line, with no newline at the end.
        std::string head = "Fatal error " + std::to_string(c.error) + ": " + c.text;
        std::string at = "\n  At .*errors_test\\.cpp:" + std::to_string(kCheckLine);
        std::string pattern =
            kClient ? "^" + head + at + "\n  Exiting agent\\.\\.\\.\n$" : "^" + head + "  Exiting agent\\.\\.\\.$";
        EXPECT_EXIT(fail_with(c.error), ::testing::ExitedWithCode(1), pattern);
    }
}

TEST_F(ErrorsTest, FatalCheckNamesAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The number is the message code, not 2: slots run from 0x20064 to 0x200c7, which is 131172 to
    // 131271, so it begins with 131.
    EXPECT_EXIT(fail_with(set_errno(ENOENT, "Cannot open /x")), ::testing::ExitedWithCode(1),
                "Fatal error 131[0-9]+: Cannot open /x\\. No such file or directory");
}

TEST_F(ErrorsTest, FatalCheckLogsOnlyOnceToStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* prefix = "VYR [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]: ";
    // The pattern is anchored at both ends and demands the prefix on each line, so a second,
    // unprefixed copy on the same stream fails. In the log the exit note is a line of its own in
    // both builds.
    std::string pattern = std::string("^") + prefix + "Fatal error 2: No such file or directory\n";
    if (kClient)
        pattern += std::string(prefix) + "  At .*errors_test\\.cpp:" + std::to_string(kCheckLine) + "\n";
    pattern += std::string(prefix) + "  Exiting agent\\.\\.\\.\n$";
    EXPECT_EXIT(
        {
            log_file = stderr;
            fail_with(ENOENT);
        },
        ::testing::ExitedWithCode(1), pattern);
}

TEST_F(ErrorsTest, FatalCheckWritesLogAndStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs this body again: it finds the parent's file in
    // the environment, so both look at one file that no parallel run shares.
    const char* env_name = "VYR_ERRORS_TEST_FATAL_LOG";
    if (getenv(env_name) == nullptr) {
        // mkstemp fills in the name in place, so tmpl holds the real path afterwards; the
        // descriptor is closed because the child opens the file by name.
        std::string tmpl = ::testing::TempDir() + "vyr_errors_fatal_XXXXXX";
        int fd = mkstemp(tmpl.data());
        ASSERT_GE(fd, 0);
        close(fd);
        setenv(env_name, tmpl.c_str(), 1);
    }
    std::string path = getenv(env_name);
    std::string raw = kClient ? "^Fatal error 2: No such file or directory\n  At .*\n  Exiting agent\\.\\.\\.\n$"
                              : "^Fatal error 2: No such file or directory  Exiting agent\\.\\.\\.$";
    // The assignment to log_file happens in the child alone. Status 99 differs from the expected
    // 1, so a file that cannot be opened fails the test instead of looking like the fatal exit.
    EXPECT_EXIT(
        {
            log_file = fopen(path.c_str(), "w");
            if (log_file == nullptr)
                _exit(99);
            fail_with(ENOENT);
        },
        ::testing::ExitedWithCode(1), raw);
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Cuts the prefix at the first colon followed by a blank. The colons in the time have no blank
    // after them, so "VYR 10:20:30.123: Fatal error 2: ..." keeps "Fatal error 2: ...".
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(": ") + 2));
    std::vector<std::string> expected = {"Fatal error 2: No such file or directory"};
    if (kClient)
        expected.push_back("  At " + std::string(__FILE__) + ":" + std::to_string(kCheckLine));
    expected.push_back("  Exiting agent...");
    EXPECT_EQ(lines, expected);
    std::remove(path.c_str());
    // Without this, a repeated run in the same process would reuse the name instead of making a
    // fresh file.
    unsetenv(env_name);
}

} // namespace
