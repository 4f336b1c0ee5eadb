// Exception traps: nesting, raising again, messages, the normal end of a
// block, foreign C++ exceptions and uncaught codes.
#include "framework/trap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

#include "framework/errors.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"

namespace {

// Initialises the framework before each test. Most tests use trap_run, which gives 0 when its
// block ends normally and otherwise the code that was raised in it.
class TrapTest : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

// Raises `error` with no trap set: the process ends with `status` only when
// the chain is really empty (a stale trap would make the raise throw, and the
// uncaught C++ exception would abort instead).
void expect_chain_empty_after(void (*prepare)()) {
    // In this style the child starts the test binary again instead of going on from a plain fork.
    // What prepare does to the chain happens in the child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            prepare();
            exception(ERR_EOF);
        },
        ::testing::ExitedWithCode(ERR_EOF & 0xff), "");
}

TEST_F(TrapTest, InnerTrapCatchesAndRaisingAgainReachesOuter) {
    struct Case {
        const char* name;
        int (*make)();
    } cases[] = {
        {"framework code", [] { return ERR_EOF; }},
        {"system error", [] { return ENOENT; }},
        {"message code", [] { return set_errno(ERR_INV_DWARF, "Bad entry"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop and not stored in the table, because the third case obtains its
        // code from set_errno at run time.
        int error = c.make();
        int inner = -1;
        int after_inner = 0;
        int outer = trap_run([&] {
            // The code is caught here, the outer block goes on after it, and the same code is then
            // raised once more. A message code must keep its value on the way.
            inner = trap_run([&] { exception(error); });
            after_inner = 1;
            exception(inner);
        });
        EXPECT_EQ(inner, error);
        EXPECT_EQ(after_inner, 1);
        EXPECT_EQ(outer, error);
        EXPECT_EQ(errno, error);
    }
}

TEST_F(TrapTest, ExceptionSkipsToTheInnermostTrapOnly) {
    int reached = 0;
    int outer = trap_run([&] {
        int inner = trap_run([&] {
            // This trap has already ended when the exception is raised, so it must not catch it.
            // The code goes to the trap around it, and the outer block ends normally with 0.
            trap_run([&] { reached = 1; });
            exception(ERR_INV_NUMBER);
        });
        EXPECT_EQ(inner, ERR_INV_NUMBER);
        reached = 2;
    });
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(reached, 2);
}

TEST_F(TrapTest, RaisedMessages) {
    // The texts show how a message is joined to its cause: ". " is put between them, but "Bad %s
    // at %d." already ends in a full stop and gets no second one. ERR_OTHER adds no cause at all.
    // The case with 3000 characters checks that a long text is not cut.
    struct Case {
        const char* name;
        void (*raise)();
        std::string text;
        int underlying;
    } cases[] = {
        {"str_exception", [] { str_exception(ERR_JSON_SYNTAX, "Bad argument"); }, "Bad argument. JSON syntax error",
         ERR_JSON_SYNTAX},
        {"str_exception unspecified", [] { str_exception(ERR_OTHER, "Just this"); }, "Just this", ERR_OTHER},
        {"str_fmt_exception", [] { str_fmt_exception(ERR_JSON_SYNTAX, "Bad %s at %d.", "token", 7); },
         "Bad token at 7. JSON syntax error", ERR_JSON_SYNTAX},
        {"str_fmt_exception long", [] { str_fmt_exception(ERR_INV_DWARF, "<%s>", std::string(3000, 'z').c_str()); },
         "<" + std::string(3000, 'z') + ">. Error reading DWARF data", ERR_INV_DWARF},
        {"str_fmt_exception wrapping", [] { str_fmt_exception(set_errno(ENOENT, "Cannot open"), "Cannot load"); },
         std::string("Cannot load. Cannot open. ") + strerror(ENOENT), ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        int error = trap_run([&] {
            // Each message is caught and raised again, so the text and the underlying code are
            // checked after a second passage.
            code = trap_run(c.raise);
            exception(code);
        });
        EXPECT_EQ(error, code);
        EXPECT_EQ(errno_to_str(error), c.text);
        // Looks through the messages to the first cause. In the wrapping case two messages lie on
        // top of each other, and the result is still ENOENT.
        EXPECT_EQ(get_error_code(error), c.underlying);
    }
}

TEST_F(TrapTest, NormalBlockLeavesTheChainAsItWas) {
    expect_chain_empty_after([] {
        // A wrong result ends the child with 100 before the helper raises its own exception, so
        // the failure is seen as an unexpected status.
        if (trap_run([] {}) != 0)
            _exit(100);
    });
}

TEST_F(TrapTest, CaughtExceptionLeavesTheChainEmpty) {
    expect_chain_empty_after([] {
        if (trap_run([] { exception(ERR_OTHER); }) != ERR_OTHER)
            _exit(100);
    });
}

TEST_F(TrapTest, ForeignExceptionPopsTheTrap) {
    expect_chain_empty_after([] {
        try {
            // Two traps are nested here and the catch lies outside both, so the foreign exception
            // has to take both off the chain on its way.
            trap_run([] { trap_run([] { throw std::runtime_error("foreign"); }); });
        } catch (const std::runtime_error&) {
        }
    });
}

TEST_F(TrapTest, ForeignExceptionInsideAnOuterTrap) {
    int outer = trap_run([] {
        // The foreign exception is caught inside the outer block, which shows that just the inner
        // trap is removed and the outer one still works.
        try {
            trap_run([] { throw std::runtime_error("foreign"); });
        } catch (const std::runtime_error&) {
        }
        // The inner trap is gone: this reaches the outer one.
        exception(ERR_INV_ADDRESS);
    });
    EXPECT_EQ(outer, ERR_INV_ADDRESS);
}

TEST_F(TrapTest, SkippedFramesReleaseTheirResources) {
    // Counts live objects so that a skipped destructor shows up. The count goes 1 for a, 2 for b,
    // back to 1 when the inner block is left, 2 for c, and 0 once the outer block is left.
    struct Counted {
        int* live;
        explicit Counted(int* l) : live(l) { ++*live; }
        ~Counted() { --*live; }
    };
    int live = 0;
    int error = trap_run([&] {
        Counted a(&live);
        trap_run([&] {
            Counted b(&live);
            str_exception(ERR_EOF, "inner");
        });
        Counted c(&live);
        exception(ERR_EOF);
    });
    EXPECT_EQ(error, ERR_EOF);
    EXPECT_EQ(live, 0);
}

TEST_F(TrapTest, UncaughtCodeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The third code, 0x20100, has the low byte 0, which a parent would take for success; status 1
    // is expected in its place. Its text is looked up with strerror.
    struct Case {
        int error;
        int status;
        const char* text;
    } cases[] = {
        {ERR_EOF, ERR_EOF & 0xff, "End of file"},
        {ENOENT, ENOENT, "No such file or directory"},
        // Only the low 8 bits reach the parent; all-zero bits must not read as success.
        {0x20100, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::string text = c.text != nullptr ? c.text : strerror(c.error);
        // The expected output is a regular expression, so the full stop after the text is escaped
        // to match only itself.
        std::string line = "Unhandled exception " + std::to_string(c.error) + ": " + text + "\\.\n";
        EXPECT_EXIT(
            {
                log_file = stderr;
                exception(c.error);
            },
            ::testing::ExitedWithCode(c.status), line);
    }
}

TEST_F(TrapTest, UncaughtMessageCodeIsLoggedWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log_file = stderr;
            str_exception(ERR_EOF, "Truncated file");
        },
        [](int status) {
            // The status is the low byte of whichever message code the ring gave out.
            return WIFEXITED(status) && WEXITSTATUS(status) >= (ERR_MESSAGE_MIN & 0xff) &&
                   WEXITSTATUS(status) <= (ERR_MESSAGE_MAX & 0xff);
        },
        "Unhandled exception 131[0-9]+: Truncated file\\. End of file\\.\n");
}

#if VYR_ENABLE_ASSERTS
TEST_F(TrapTest, ProgrammingErrorsStopTheClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A raised 0 would look to the caller like a block that ended normally, so it is stopped at
    // the raise.
    EXPECT_DEATH(trap_run([] { exception(0); }), "Assertion failed");
    // Traps must be cleared in the reverse order of setting. Here the outer one is cleared while
    // the inner one is still on top of it.
    EXPECT_DEATH(
        {
            Trap outer;
            Trap inner;
            set_trap_a(&outer);
            set_trap_a(&inner);
            clear_trap(&outer);
        },
        "Assertion failed");
}
#else
// Without assertions a raised 0 is turned into ERR_OTHER, so trap_run still reports a failure
// instead of its value for a normal end.
TEST_F(TrapTest, RaisingZeroIsNoSuccessInTheAgent) {
    int error = trap_run([] { exception(0); });
    EXPECT_EQ(error, ERR_OTHER);
}
#endif

} // namespace
