// Signal names: the classic rows, the gap before the real-time signals and
// the real-time rows of the running C library.
#include "services/signames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// Checks the lookups from signal number to name, description and protocol code. The tables have
// two runs of rows, 1 to 31 and SIGRTMIN to SIGRTMAX, with a gap between them where the lookups
// return null. The real-time bounds come from the running C library, so expected values are built
// from them at run time.
TEST(SignalNames, ClassicRealTimeAndMissingRows) {
    const int rtmin = SIGRTMIN;
    const int rtmax = SIGRTMAX;
    const std::string first_rt_desc = "Real-time Signal " + std::to_string(rtmin);
    // The last name depends on the range: with bounds 34 and 64 it is SIGRTMIN+30.
    const std::string last_rt_name = "SIGRTMIN+" + std::to_string(rtmax - rtmin);
    struct Case {
        int n;
        const char* name;
        const char* description;
    };
    // A null name means that both lookups must return null. A null description beside a name
    // leaves the description unchecked.
    const Case cases[] = {
        {1, "SIGHUP", "Hangup"},
        {5, "SIGTRAP", "Trace/breakpoint trap"},
        {9, "SIGKILL", "Request to kill"},
        {13, "SIGPIPE", "Write to pipe with no one reading"},
        {16, "SIGSTKFLT", "Stack fault"},
        {19, "SIGSTOP", "Stop executing temporarily"},
        {21, "SIGTTIN", "Background process attempting to read from tty"},
        {29, "SIGIO", "Asynchronous I/O event"},
        {31, "SIGSYS", "Bad syscall"},
        {rtmin, "SIGRTMIN+0", first_rt_desc.c_str()},
        {rtmax, last_rt_name.c_str(), nullptr},
        {0, nullptr, nullptr},
        {-1, nullptr, nullptr},
        {32, nullptr, nullptr}, // below the C library's lowest real-time signal
        {rtmax + 1, nullptr, nullptr},
        {1000, nullptr, nullptr},
    };
    // The row for 32 expects no name, which holds only if the real-time signals start above it.
    ASSERT_GT(rtmin, 32) << "the C library keeps its own real-time signals";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        if (c.name == nullptr) {
            EXPECT_EQ(signal_name(c.n), nullptr);
            EXPECT_EQ(signal_description(c.n), nullptr);
            continue;
        }
        ASSERT_NE(signal_name(c.n), nullptr);
        EXPECT_STREQ(signal_name(c.n), c.name);
        if (c.description != nullptr) {
            EXPECT_STREQ(signal_description(c.n), c.description);
        }
    }
    // The count is one past the highest number, so it works as a loop bound and has no row itself.
    EXPECT_EQ(signal_cnt(), rtmax + 1);
    EXPECT_EQ(signal_name(signal_cnt()), nullptr);
}

TEST(SignalNames, EveryClassicAndRealTimeNumberHasARow) {
    for (int n = 1; n < signal_cnt(); n++) {
        SCOPED_TRACE(n);
        bool expected = n <= 31 || n >= SIGRTMIN;
        EXPECT_EQ(signal_name(n) != nullptr, expected);
        EXPECT_EQ(signal_description(n) != nullptr, expected);
    }
}

TEST(SignalNames, ProtocolCodesAreTheLinuxNumbers) {
    // Codes equal numbers even for 0, which has no name.
    for (int n : {0, 1, 9, 19, 31, 34, 64}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(signal_code(n), n);
        EXPECT_EQ(get_signal_from_code(n), n);
    }
}

} // namespace
