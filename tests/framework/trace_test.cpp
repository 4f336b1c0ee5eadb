// Tests of the process log: mode table, mode lists, line filtering, the line
// prefix and the log destinations.
#include "framework/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

// log_mode as the program starts, before any test changes it.
const uint32_t initial_log_mode = log_mode;

// Restores the mode table after a test that adds rows, for runs of the whole
// binary in one process.
class TraceModeTableTest : public ::testing::Test {
protected:
    // The copy is taken before the test body, and TearDown puts it back even when an assertion has
    // ended the test early. Without that, added rows would change which bits and rows the next
    // test finds free.
    void SetUp() override { memcpy(saved_, trace_mode_table, sizeof(saved_)); }
    void TearDown() override { memcpy(trace_mode_table, saved_, sizeof(saved_)); }

private:
    // One element for each row of the table: 40 that can be filled and the terminating one at
    // index 40. The size of this array also sets how much both memcpy calls move.
    trace_mode saved_[41];
};

// 0x7C is 0x4 + 0x8 + 0x10 + 0x20 + 0x40. The test reads the saved copy because other tests in the
// same process assign log_mode.
TEST(Trace, InitialModeIsWaitpidEventsChildrenProtocolContext) { EXPECT_EQ(initial_log_mode, 0x7Cu); }

TEST(Trace, BuiltInRowsKeepTheirOrder) {
    struct Row {
        int mode;
        const char* name;
    } const rows[] = {
        {0x1, "alloc"},      {0x2, "eventcore"}, {0x4, "waitpid"},   {0x8, "events"},
        {0x20, "protocol"},  {0x40, "context"},  {0x10, "children"}, {0x80, "discovery"},
        {0x100, "asyncreq"}, {0x200, "proxy"},   {0x400, "vyrlog"},  {0x800, "elf"},
        {0x1000, "lua"},     {0x2000, "stack"},  {0x4000, "plugin"}, {0x8000, "shutdown"},
    };
    // Rows are compared by index, so the order matters as well as the content. It is not the order
    // of the bits: "children" with 0x10 stands after "context" with 0x40.
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(trace_mode_table[i].mode, rows[i].mode);
        EXPECT_STREQ(trace_mode_table[i].name, rows[i].name);
        EXPECT_NE(trace_mode_table[i].description, nullptr);
    }
    EXPECT_STREQ(trace_mode_table[2].description, "waitpid() events");
    EXPECT_STREQ(trace_mode_table[15].description, "shutdown of subsystems");
    // The remaining rows, 16 to 40, must be unused, which is what the tests that add rows count
    // on.
    for (size_t i = std::size(rows); i <= 40; i++) EXPECT_EQ(trace_mode_table[i].mode, 0) << "row " << i;
}

// Runs mode lists through the parser and checks the mask on failure too, because the parts that
// were understood are kept. "protocol,bogus" fails but still yields 0x20, and
// "shutdown,children,alloc" gives 0x8000 + 0x10 + 0x1 = 0x8011.
TEST(Trace, ParseTraceMode) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t mask;
    } const cases[] = {
        {"protocol,eventcore", true, 0x22},
        {"0x3,elf", true, 0x803},
        {"12", true, 12},
        {"010", true, 8}, // a leading 0 is octal
        {"", true, 0},
        {"shutdown,children,alloc", true, 0x8011},
        {"protocol,bogus", false, 0x20},
        {"bogus,elf", false, 0x800}, // a bad name does not end the parse
        {"5x", false, 5},
        {"5x,elf", false, 5}, // a number glued to text does
        {"0x", false, 0},
        {",", false, 0},
        {"protocol,", false, 0x20},
        {",protocol", false, 0x20},
        {"Protocol", false, 0}, // names are case-sensitive
        {"proto", false, 0},    // and must match as a whole
        {"protocols", false, 0},
        {"-1", false, 0},
        {" protocol", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value full of set bits shows that the parser assigns the mask and does not
        // merely add to it, even for an empty or a bad list.
        uint32_t mask = 0xdeadbeef;
        int res = parse_trace_mode(c.text, &mask);
        EXPECT_EQ(res == 0, c.ok);
        EXPECT_EQ(mask, c.mask);
    }
}

TEST_F(TraceModeTableTest, AddWithBitZeroTakesLowestFreeBit) {
    // The built-in rows use the bits 0x1 to 0x8000, so 0x10000 is the first free one and the next
    // call gets 0x20000.
    EXPECT_EQ(add_trace_mode(0, "extra", "an extra mode"), 0x10000);
    EXPECT_EQ(add_trace_mode(0, "extra2", "another one"), 0x20000);
    uint32_t mask = 0;
    EXPECT_EQ(parse_trace_mode("extra2,extra,elf", &mask), 0);
    // Added names are found by the parser like built-in ones: 0x20000 + 0x10000 + 0x800 for "elf".
    EXPECT_EQ(mask, 0x30800u);
}

TEST_F(TraceModeTableTest, AddStopsWhenBitsOrRowsRunOut) {
    // Bits 0x10000 to 0x80000000 are the only free ones after the built-in rows.
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        // The last round returns 0x80000000, which is negative as an int, so the comparison is
        // made unsigned.
        EXPECT_EQ(static_cast<uint32_t>(add_trace_mode(0, "bit", "bit")), 0x10000u << i);
    }
    // Only 32 of the 40 usable rows are taken at this point, so the refusal comes from the lack of
    // a bit and not from a full table.
    EXPECT_EQ(add_trace_mode(0, "none", "no bit left"), 0);
    // Explicit bits still fit in the 8 rows left.
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        // The value 0x3 repeats the bits of two built-in rows, and the name is the same in each
        // round. An explicit mode is accepted in spite of both.
        EXPECT_EQ(add_trace_mode(0x3, "again", "explicit"), 0x3);
    }
    // Now 16 + 16 + 8 = 40 rows are filled, and even an explicit bit is refused.
    EXPECT_EQ(add_trace_mode(0x4, "full", "table full"), 0);
    EXPECT_EQ(trace_mode_table[40].mode, 0) << "the terminating row stays free";
    EXPECT_EQ(trace_mode_table[40].name, nullptr);
}

TEST(Trace, PrintTraceFiltersByMode) {
    test_ini_framework();
    struct Case {
        uint32_t log_mode;
        int mode;
        bool written;
    } const cases[] = {
        {0, 0, true},
        {0x7C, 0, true},
        {0x20, 0x20, true},
        {0x7C, 0x20, true},
        {0x7C, 0x2, false},
        {0, 0x20, false},
        {0x8000, 0x8000, true},
        {0x8000, 0x8002, true}, // any shared bit is enough
        {0x80000000, static_cast<int>(0x80000000), true},
    };
    // A line passes when its mode is 0 or shares a bit with log_mode: 0x7C and 0x20 do, 0x7C and
    // 0x2 do not. The return value must agree with what is found in the file.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "log_mode " << c.log_mode << " mode " << c.mode);
        TempLog log;
        open_log_file(log.path());
        log_mode = c.log_mode;
        EXPECT_EQ(print_trace(c.mode, "line %d", 7), c.written ? 1 : 0);
        // The log is detached before its lines are read back.
        open_log_file(nullptr);
        std::vector<std::string> lines = log.lines();
        if (c.written) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(log_message(lines[0]), "line 7");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(Trace, NothingIsWrittenWithoutLog) {
    test_ini_framework();
    open_log_file(nullptr);
    EXPECT_EQ(log_file, nullptr);
    // With all bits set the filter lets everything through, so only the missing log can explain
    // the result 0.
    log_mode = 0xffffffff;
    EXPECT_EQ(print_trace(0, "dropped"), 0);
    EXPECT_EQ(print_trace(LOG_PROTOCOL, "dropped"), 0);
}

TEST(Trace, PrintTraceKeepsErrno) {
    test_ini_framework();
    TempLog log;
    // /dev/full makes the stream write itself fail and set errno.
    const char* const logs[] = {log.path(), nullptr, "/dev/full"};
    for (const char* name : logs) {
        SCOPED_TRACE(name != nullptr ? name : "no log");
        open_log_file(name);
        log_mode = 0;
        // Set anew for each destination, to a code that differs from the one a write to a full
        // device gives.
        errno = EBADMSG;
        print_trace(0, "%s", "with errno");
        EXPECT_EQ(errno, EBADMSG);
    }
    // "%m" names the caller's errno, not one of the prefix writes.
    open_log_file(log.path());
    // Assigned after the log is open, so that nothing done while opening it can replace the value
    // that "%m" has to show.
    errno = ENOENT;
    print_trace(0, "error: %m");
    open_log_file(nullptr);
    std::vector<std::string> lines = log.lines();
    // The first line comes from the round that logged to this same file; the other two
    // destinations left nothing in it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(log_message(lines[1]), std::string("error: ") + strerror(ENOENT));
}

// Milliseconds of the UTC day.
long utc_day_ms(const timespec& t) { return static_cast<long>(t.tv_sec % 86400) * 1000 + t.tv_nsec / 1000000; }

TEST(Trace, PrefixIsUtcTimeOfDayWithMilliseconds) {
    test_ini_framework();
    // A zone far from UTC, so that a line stamped with local time is caught.
    setenv("TZ", "XYZ-7:30", 1);
    tzset();
    TempLog log;
    open_log_file(log.path());
    timespec before, after;
    // The two clock readings enclose the call, so the logged time must lie between them, without
    // any guess at how long the call takes.
    clock_gettime(CLOCK_REALTIME, &before);
    print_trace(0, "hello %s", "world");
    clock_gettime(CLOCK_REALTIME, &after);
    open_log_file(nullptr);

    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(VYR (\d\d):(\d\d):(\d\d)\.(\d\d\d): hello world)")))
        << lines[0];
    // Turns the prefix into milliseconds since midnight: 01:02:03.004 becomes ((1 * 60 + 2) * 60 +
    // 3) * 1000 + 4 = 3723004.
    long logged = ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
    long lo = utc_day_ms(before);
    long hi = utc_day_ms(after);
    if (hi >= lo) {
        EXPECT_GE(logged, lo);
        EXPECT_LE(logged, hi);
    } else { // midnight passed between the two readings
        // With lo = 86399990 and hi = 5, a correct time is either at least lo or at most hi, never
        // between the two.
        EXPECT_TRUE(logged >= lo || logged <= hi);
    }
    EXPECT_LT(std::stol(m[1]), 24);
}

TEST(Trace, LogFileIsAppendedAndCreated) {
    test_ini_framework();
    TempLog log;
    {
        // The inner block closes this stream, so the old line is in the file before the log is
        // opened for appending.
        std::ofstream out(log.path());
        out << "earlier run\n";
    }
    open_log_file(log.path());
    print_trace(0, "first");
    // Opening the same file again keeps what is there.
    open_log_file(log.path());
    print_trace(0, "second");
    open_log_file(nullptr);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Compared whole, because this line was not written by print_trace and has no prefix to
    // remove.
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(log_message(lines[1]), "first");
    EXPECT_EQ(log_message(lines[2]), "second");

    // With the file gone, the next open has to create it; a single line afterwards shows that it
    // began empty.
    unlink(log.path());
    open_log_file(log.path());
    print_trace(0, "fresh");
    open_log_file(nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log_message(log.lines()[0]), "fresh");
}

TEST(Trace, LogFileIsNotInheritedByStartedPrograms) {
    test_ini_framework();
    TempLog log;
    open_log_file(log.path());
    // The flag belongs to the descriptor, so it has to be read while the log is still open.
    int flags = fcntl(fileno(log_file), F_GETFD);
    open_log_file(nullptr);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST(TraceDeathTest, LogFileThatCannotBeOpenedEndsTheProcess) {
    test_ini_framework();
    // The call runs in a child process, which ends with status 1 and leaves the test itself
    // running.
    EXPECT_EXIT(open_log_file("/nonexistent-dir/vyr/log"), testing::ExitedWithCode(1),
                "VYR: error: cannot create log file /nonexistent-dir/vyr/log\n");
}

TEST(Trace, DashLogsToStandardErrorOutsideDaemon) {
    test_ini_framework();
    TempLog capture;
    // Text still buffered belongs to the old standard error and must leave before the descriptor
    // is replaced, or it would land in the capture file.
    fflush(stderr);
    // Keeps a second descriptor for the real standard error, the only way back once dup2 has
    // replaced it.
    int saved = dup(STDERR_FILENO);
    int fd = open(capture.path(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    open_log_file("-");
    // Remembered here because closing the log below resets log_file.
    FILE* used = log_file;
    log_mode = LOG_PROTOCOL;
    print_trace(LOG_PROTOCOL, "to stderr");
    print_trace(LOG_ELF, "filtered");
    open_log_file(nullptr);
    fflush(stderr);
    // Restored before the checks, so that the ASSERT below can return early without leaving
    // standard error redirected.
    dup2(saved, STDERR_FILENO);
    close(saved);

    EXPECT_EQ(used, stderr);
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(VYR \d\d:\d\d:\d\d\.\d\d\d: to stderr)"))) << lines[0];
}

TEST(Trace, LinesFromManyThreadsStayWhole) {
    test_ini_framework();
    TempLog log;
    open_log_file(log.path());
    log_mode = LOG_ASYNCREQ;
    const int kThreads = 4;
    const int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // The thread number is captured by value, since the loop changes it while earlier
            // threads are running. The mode matches log_mode, so the filter drops none of the
            // lines.
            for (int i = 0; i < kLines; i++) print_trace(LOG_ASYNCREQ, "thread %d line %d %s", t, i, "payload");
        });
    }
    // All writers must have finished before the log is closed under them.
    for (std::thread& th : threads) th.join();
    open_log_file(nullptr);

    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Holds, for each thread, the line number expected next. Lines of different threads may mix in
    // any order, but those of one thread must count 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    std::regex shape(R"(VYR \d\d:\d\d:\d\d\.\d\d\d: thread (\d) line (\d+) payload)");
    for (const std::string& line : lines) {
        std::smatch m;
        // The pattern must match the whole line, so two lines run together or a line cut in half
        // would fail here.
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread keep their order";
    }
}

} // namespace
