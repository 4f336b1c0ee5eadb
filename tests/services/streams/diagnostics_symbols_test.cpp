// "getSymbol" in-process with a registered test symbol reader: the readers
// answer first (the ELF symbol tables of a traced program), a reader's own
// failure is the reply's error, and only a "Symbol not found" leaves the
// name to the test process's symbols, which a process not started by
// "runTest" does not have.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/runctrl.h"
#include "services/streams/diagnostics.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/target_wire.h"
#include "tests/support/engine.h"
#include "tests/support/pair_channel.h"
#include "tests/support/symbol_test_reader.h"

namespace {

using target_test::fields_of;
using target_test::jstr;
using target_test::Message;

// Stands in for the test reader's lookup by name. The name picks the outcome: "raises" leaves
// through str_exception, "fails" returns -1 with its own error in errno, and any other name
// returns -1 with ERR_SYM_NOT_FOUND.
int failing_by_name(Context*, int, uint64_t, const char* name, Symbol**) {
    if (std::string(name) == "raises")
        str_exception(ERR_OTHER, "The reader raised");
    if (std::string(name) == "fails") {
        errno = set_errno(ERR_OTHER, "The reader failed");
        return -1;
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

// The framework, the service and the engine are set up on the first call only and shared by every
// test in the process; the reader registration is repeated on each call.
Protocol* service_protocol() {
    static Protocol* proto = nullptr;
    if (proto == nullptr) {
        test_ini_framework();
        proto = protocol_alloc();
        // The context extension is reserved before the engine makes contexts.
        ini_diagnostics_service(proto);
        vyr_test::start_engine_once({.run_control = true, .memory_map = true, .stack_trace = true});
    }
    vyr_test::register_test_reader();
    return proto;
}

// Each test gets its own debuggee, attached in-process, and a channel whose peer end the test
// drives as the client.
class DiagnosticsSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        Protocol* proto = service_protocol();
        dbg.emplace(VYR_DEBUGGEE_PROFILED);
        spin_here = dbg->value("spin_here");
        ASSERT_NE(spin_here, 0u);
        vyr_test::AttachResult r;
        ASSERT_EQ(context_attach(dbg->pid(), vyr_test::attach_done, &r, 0), 0);
        // The attach finishes in a callback while the loop runs, so r.error and r.ctx mean
        // something only once r.done is set.
        ASSERT_TRUE(vyr_test::run_until([&] { return r.done; }));
        ASSERT_EQ(r.error, 0);
        process = ContextRef(r.ctx);
        rc = raw_channel_create(proto);
        channel_start(rc.c);
        raw_peer_send(rc.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        // Drops what the agent has sent so far, so that get_symbol starts with its own reply.
        raw_peer_take(rc.peer);
    }
    void TearDown() override {
        // The hooks outlive the fixture; a by_name left set would change the lookups of the next
        // test.
        vyr_test::test_reader_hooks().by_name = nullptr;
        if (rc.c != nullptr) {
            if (!is_channel_closed(rc.c))
                channel_close(rc.c);
            raw_peer_close(rc.peer);
            pair_run_until([] { return pair_channels_alive() == 0; });
            raw_peer_free(rc.peer);
        }
        // Empty when SetUp stopped at a failed assertion before the attach was complete.
        if (!process)
            return;
        Context* p = process.get();
        terminate_debug_context(p);
        vyr_test::run_until([&] { return p->exited != 0; });
    }

    // The error and result fields of the reply.
    Message get_symbol(const std::string& ctx, const std::string& name) {
        const std::string token = std::to_string(++token_);
        raw_peer_send(rc.peer, pair_frame_message({"C", token, "Diagnostics", "getSymbol", jstr(ctx), jstr(name)}));
        std::string got;
        pair_run_until([&] {
            got += raw_peer_take(rc.peer);
            // A message ends with the bytes 3 and 1. The reply may come in pieces, so they are
            // gathered until that ending shows.
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\3\1") == 0;
        });
        Message f = fields_of(got.substr(0, got.size() - 2));
        // A good reply is "R", the token, the error and the result. Anything else gives an empty
        // Message, which fails the callers' comparisons and size checks.
        if (f.size() != 4 || f[0] != "R" || f[1] != token)
            return {};
        return Message(f.begin() + 2, f.end());
    }

    std::optional<target_test::Debuggee> dbg;
    uint64_t spin_here = 0;
    ContextRef process;
    RawChannel rc{};
    unsigned token_ = 0;
};

TEST_F(DiagnosticsSymbols, ReadersAnswerFirst) {
    EXPECT_EQ(get_symbol(dbg->id(), "spin_here"),
              (Message{"", "{\"Abs\":true,\"Value\":" + std::to_string(spin_here) + "}"}));
    // Shows that the address came from the readers, since the test process's symbols do not apply
    // here.
    EXPECT_FALSE(is_test_process(process.get()));
}

TEST_F(DiagnosticsSymbols, AReadersFailureIsTheError) {
    vyr_test::test_reader_hooks().by_name = failing_by_name;
    for (const char* name : {"raises", "fails"}) {
        Message r = get_symbol(dbg->id(), name);
        ASSERT_EQ(r.size(), 2u) << name;
        EXPECT_NE(r[0].find("The reader"), std::string::npos) << r[0];
        EXPECT_EQ(r[1], "null");
    }
    // Not found by the readers, and not a test process: "Symbol not found".
    Message r = get_symbol(dbg->id(), "vyr_test_char");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
}

TEST_F(DiagnosticsSymbols, FindTestSymbolRefusesOtherProcesses) {
    // Starts nonzero so that the check for 0 below proves the failing call cleared it.
    uint64_t addr = 1;
    int sym_class = 0;
    EXPECT_EQ(find_test_symbol(process.get(), "vyr_test_char", &addr, &sym_class), -1);
    EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(find_test_symbol(nullptr, "vyr_test_char", &addr, &sym_class), -1);
}

} // namespace
