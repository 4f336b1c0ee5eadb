// Names in expressions answered by the identifier callbacks (the Linux back
// end's loader words among them): a value a callback places in target memory
// is read from there when the caller asks for the value, operators apply to
// it, and an error a callback raises is returned.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/expressions/expression_grammar.h"
#include "services/context.h"
#include "tests/services/bp_debuggee.h"
#include "tests/support/engine.h"

namespace {

using bp_test::run_until;

int raising_callback(Context*, int, char* name, ExpressionValue*) {
    if (std::strcmp(name, "$raises") != 0)
        return 0;
    str_exception(ERR_OTHER, "Raised by the callback");
}

TEST(ExpressionIdentifiers, NamesAreAnsweredByTheCallbacks) {
    vyr_test::start_engine_once({.memory_map = true}, [] { add_identifier_callback(raising_callback); });
    // The program waits for `go`, which is never set: its loader has run.
    bp_test::Debuggee d(VYR_DEBUGGEE_DLOPENER, VYR_DEBUGGEE_LIBDLMOD);
    const uint64_t r_debug = d.address("r_debug");
    const uint64_t r_brk = d.address("r_brk");
    ASSERT_NE(r_debug, 0u);
    ASSERT_NE(r_brk, 0u);
    vyr_test::AttachResult r;
    ASSERT_EQ(context_attach(d.pid(), vyr_test::attach_done, &r, 0), 0);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    ASSERT_EQ(r.error, 0);
    ContextRef process(r.ctx);
    ASSERT_TRUE(run_until([&] {
        for (Context* t : vyr_test::live_threads(r.ctx))
            if (!t->stopped)
                return false;
        return true;
    }));

    struct Case {
        const char* text;
        int load;
        const char* error; // a part of the message; null: evaluated
        int in_target;
        uint64_t value; // the value, or its address when in target memory
    };
    const Case cases[] = {
        {"$loader_brk", 1, nullptr, 0, r_brk},
        {" $loader_state ", 1, nullptr, 0, 0}, // RT_CONSISTENT between loads
        {"$loader_brk", 0, nullptr, 1, r_debug + 16},
        {"$loader_state", 0, nullptr, 1, r_debug + 24},
        {"$raises", 1, "Raised by the callback", 0, 0},
        {"$unknown", 1, "At col 8: Undefined identifier '$unknown'. Invalid expression", 0, 0},
        {"$loader_brk + 1", 1, "At col 15: Unknown pointer base type size", 0, 0},
        {"$loader_state == 0", 1, nullptr, 0, 1},
        {"$loader_brk != 0 && $loader_state", 1, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExpressionValue v;
        int rc = 0;
        // Nothing reaches a trap of the caller's: errors come back as -1.
        ASSERT_EQ(trap_run([&] { rc = evaluate_expression(process.get(), -1, 0, c.text, c.load, &v); }), 0);
        if (c.error != nullptr) {
            ASSERT_EQ(rc, -1);
            EXPECT_NE(std::string(errno_to_str(errno)).find(c.error), std::string::npos) << errno_to_str(errno);
            continue;
        }
        ASSERT_EQ(rc, 0) << errno_to_str(errno);
        EXPECT_EQ(v.in_target, c.in_target);
        uint64_t address = 0;
        if (c.in_target) {
            EXPECT_EQ(v.size, 8u);
            EXPECT_EQ(v.address, c.value);
        } else {
            ASSERT_NE(v.bytes, nullptr);
            ASSERT_EQ(value_to_address(&v, &address), 0);
            EXPECT_EQ(address, c.value);
        }
    }
}

} // namespace
