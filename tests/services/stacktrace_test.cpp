// The StackTrace service: frames of a real debuggee stopped three calls deep,
// walked in the test process (frame API, registers of outer frames, loop
// detection, inlined level, running threads) and by the real agent over TCP
// on 127.0.0.1, compared with what gdb says of the same stop.
#include "services/stacktrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"
#include "tests/support/symbol_test_reader.h"
#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"
#include "x86_64/cpudefs_mdep.h"

using namespace std::string_literals;

namespace {

using stack_test::Debuggee;
using stack_test::kGuardMs;
using stack_test::now_ms;

// Checks stack walking from two sides. One test attaches a separate agent to a program stopped
// three calls deep and compares its frames with gdb's. The others trace the program from the test
// process, where they call the frame API directly and also send framed commands over a raw
// channel. Walked frames stay in a cache of the thread until a context change empties it, so a
// test that switches the unwinding rules sends that event first. The rules come from a hook of the
// test symbol reader, set before a walk and put back to null after it.
RegisterDefinition* reg_named(const char* name) {
    // The register table ends with an entry whose name is null.
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

using stack_test::frame_id;
using stack_test::GdbFrame;
using stack_test::member;
using stack_test::objects;
using stack_test::string_array;

// gdb attaches in batch mode to the stopped program, describes the four
// innermost frames and detaches; the program stops itself again.
std::vector<GdbFrame> gdb_frames(int pid) {
    std::vector<GdbFrame> frames;
    // Only the frames are kept, without their levels. The caller checks that there are four and
    // then uses the position as the frame number.
    for (const auto& [level, frame] : stack_test::gdb_frames(pid, 4)) frames.push_back(frame);
    return frames;
}

// The agent, killed and reaped when the record goes.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

using Wire = vyr_test::WireClient;
using vyr_test::quoted;

TEST(StackTraceAgent, FramesOfAThreadThreeCallsDeepMatchGdb) {
    Debuggee d(VYR_DEBUGGEE_STACKER);
    ASSERT_NE(d.address("go"), 0u);
    ASSERT_TRUE(d.wait_stopped());
    // gdb has to finish before the agent starts, because Linux allows a thread only one tracer at
    // a time. The second wait lets the program stop itself again after gdb's detach.
    const std::vector<GdbFrame> gdb = gdb_frames(d.pid());
    ASSERT_EQ(gdb.size(), 4u) << "gdb did not describe the frames";
    ASSERT_TRUE(d.wait_stopped());

    Agent agent;
    Wire w;
    const std::string process = "P" + std::to_string(d.pid());
    const std::string thread = process + "." + std::to_string(d.pid());
    std::string children;
    ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent, w, d.pid(), thread, &children));
    const std::vector<std::string> ids = string_array(children);
    ASSERT_GE(ids.size(), 4u) << children;
    const int count = static_cast<int>(ids.size());
    // Children are listed from the outermost frame to the top one: with 6 frames the list runs
    // from FP5 down to FP0.
    for (int k = 0; k < count; k++) EXPECT_EQ(ids[static_cast<size_t>(k)], frame_id(count - 1 - k, thread));

    std::vector<std::string> four;
    for (int n = 0; n < 4; n++) four.push_back(quoted(frame_id(n, thread)));
    std::vector<std::string> reply =
        w.command("StackTrace", "getContext", {"[" + four[0] + "," + four[1] + "," + four[2] + "," + four[3] + "]"});
    ASSERT_EQ(reply.size(), 2u);
    // getContext replies with its data first and the error second, the other way round from
    // getChildren and getChildrenRange.
    EXPECT_EQ(reply[1], "");
    const std::vector<std::string> objs = objects(reply[0]);
    ASSERT_EQ(objs.size(), 4u) << reply[0];
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const std::string& o = objs[static_cast<size_t>(n)];
        const GdbFrame& g = gdb[static_cast<size_t>(n)];
        uint64_t v = 0;
        EXPECT_NE(o.find("\"ID\":" + four[static_cast<size_t>(n)] + ",\"ParentID\":" + quoted(thread) +
                         ",\"ProcessID\":" + quoted(process) + ",\"Index\":" + std::to_string(n)),
                  std::string::npos)
            << o;
        ASSERT_TRUE(member(o, "IP", &v)) << o;
        EXPECT_EQ(v, g.ip);
        ASSERT_TRUE(member(o, "RP", &v)) << o;
        EXPECT_EQ(v, g.rp);
        ASSERT_TRUE(member(o, "FP", &v)) << o;
        // The agent's FP is the canonical frame address that gdb reports, not the value of rbp.
        EXPECT_EQ(v, g.cfa);
        ASSERT_TRUE(member(o, "Level", &v)) << o;
        // Level counts from the bottom, against Index: of 6 frames, frame 0 has level 5 and the
        // outermost has level 0.
        EXPECT_EQ(v, static_cast<uint64_t>(count - n - 1));
        EXPECT_EQ(o.find("\"TopFrame\":true") != std::string::npos, n == 0) << o;
        // The program's call-frame information found every caller.
        EXPECT_NE(o.find("\"Walk\":true"), std::string::npos) << o;
    }

    // A frame past the bottom stops the processing.
    reply = w.command("StackTrace", "getContext",
                      {"[" + four[0] + "," + quoted(frame_id(count, thread)) + "," + four[1] + "]"});
    ASSERT_EQ(reply.size(), 2u);
    const std::vector<std::string> partial = objects(reply[0]);
    // The reply keeps one entry for each requested ID. Index count is one past the last frame, and
    // the valid FP1 after it is null too because processing stopped there.
    ASSERT_EQ(partial.size(), 3u) << reply[0];
    EXPECT_NE(partial[0], "null");
    EXPECT_EQ(partial[1], "null");
    EXPECT_EQ(partial[2], "null");
    EXPECT_NE(reply[1].find("\"Format\":\"Invalid context\""), std::string::npos) << reply[1];

    // Ranges are listed top first.
    reply = w.command("StackTrace", "getChildrenRange", {quoted(thread), "1", "2"});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "");
    // Both ends of a range are included, so 1 to 2 gives two frames.
    EXPECT_EQ(string_array(reply[1]), (std::vector<std::string>{frame_id(1, thread), frame_id(2, thread)}));

    // Ends at the limits of the number range give the real frames, with no
    // sum of the client's numbers overflowing on the way.
    std::vector<std::string> all;
    for (int n = 0; n < count; n++) all.push_back(frame_id(n, thread));
    struct Range {
        const char* start;
        const char* end;
        std::vector<std::string> frames;
    };
    // A start below 0 counts as 0 and an end past the bottom as the last frame. A start above the
    // end, or past the bottom, gives an empty list without an error.
    const Range ranges[] = {
        {"0", "9223372036854775807", all},
        {"1", "9223372036854775807", std::vector<std::string>(all.begin() + 1, all.end())},
        {"-9223372036854775808", "1", {frame_id(0, thread), frame_id(1, thread)}},
        {"-9223372036854775808", "9223372036854775807", all},
        {"2", "-9223372036854775808", {}},
        {"9223372036854775807", "9223372036854775807", {}},
        {"0", "999", all},
        {"0", "1000", all},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::string(r.start) + ".." + r.end);
        reply = w.command("StackTrace", "getChildrenRange", {quoted(thread), r.start, r.end});
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply[0], "");
        EXPECT_EQ(string_array(reply[1]), r.frames);
    }

    // A process has no stack; an unknown context neither.
    for (const std::string& id : {process, "P1.2"s}) {
        SCOPED_TRACE(id);
        reply = w.command("StackTrace", "getChildren", {quoted(id)});
        // Neither case is an error: the error field is empty and the list is null.
        EXPECT_EQ(reply, (std::vector<std::string>{"", "null"}));
    }
}

// ---- in the test process ----

class TracedStack : public ::testing::Test {
protected:
    void SetUp() override {
        go_ = d_.address("go");
        base_ = d_.address("scratch");
        ASSERT_NE(go_, 0u);
        ASSERT_TRUE(d_.wait_stopped());
        // The reader whose hook supplies the unwinding rules is registered before the attach, so
        // it is in place before any frame is walked.
        vyr_test::register_test_reader();
        thread_ = stack_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        channel_ = raw_channel_create(stack_test::ini());
        channel_start(channel_.c);
        // The peer's Hello completes the handshake. What the service side sent meanwhile is taken
        // and dropped, so that call() sees nothing but replies to its own command.
        raw_peer_send(channel_.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        raw_peer_take(channel_.peer);
    }
    // A test may already have closed the channel, so that is checked first. The peer is freed only
    // when no channel of the pair is alive any more, since until then the channel may still use
    // it.
    void TearDown() override {
        if (!is_channel_closed(channel_.c))
            channel_close(channel_.c);
        raw_peer_close(channel_.peer);
        pair_run_until([] { return pair_channels_alive() == 0; });
        raw_peer_free(channel_.peer);
    }
    // The framed reply to one StackTrace command.
    std::string call(const char* name, std::initializer_list<std::string> args) {
        // A command is a list of fields, each ended by a zero byte, and then the end mark 3, 1.
        // The zeros are added as characters because a zero inside a plain literal would cut the
        // string short.
        std::string wire = "C"s + '\0' + "1" + '\0' + "StackTrace" + '\0' + name + '\0';
        for (const std::string& a : args) wire += a + '\0';
        wire += "\3\1";
        raw_peer_send(channel_.peer, wire);
        std::string got;
        // A reply can arrive in pieces, so they are collected until the text ends with the end
        // mark.
        pair_run_until([&] {
            got += raw_peer_take(channel_.peer);
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\3\1") == 0;
        });
        return got;
    }
    // Builds the exact bytes expected from call(), whose token is 1 each time: R, the token, the
    // given fields and the end mark.
    std::string reply(std::initializer_list<std::string> fields) {
        std::vector<std::string> v = {"R", "1"};
        v.insert(v.end(), fields);
        std::string s;
        for (const std::string& f : v) s += f + '\0';
        return s + "\3\1";
    }

    Debuggee d_{VYR_DEBUGGEE_STACKER};
    uint64_t go_ = 0;
    uint64_t base_ = 0;
    Context* thread_ = nullptr;
    RawChannel channel_{};
};

TEST_F(TracedStack, OuterFramesHoldTheCallersRegisters) {
    StackFrame* top = nullptr;
    ASSERT_EQ(get_frame_info(thread_, STACK_TOP_FRAME, &top), 0);
    EXPECT_EQ(top->frame, 0);
    EXPECT_TRUE(top->is_top_frame);
    StackFrame* f1 = nullptr;
    ASSERT_EQ(get_frame_info(thread_, 1, &f1), 0);
    // Frame 1's rip is the return address of frame 0, its rsp frame 0's frame address.
    uint64_t rp = 0;
    uint64_t sp = 0;
    ASSERT_EQ(read_reg_value(f1, reg_named("rip"), &rp), 0);
    ASSERT_EQ(read_reg_value(f1, reg_named("rsp"), &sp), 0);
    // The top frame is fetched again because its frame address is known only now that its caller
    // has been found.
    ASSERT_EQ(get_frame_info(thread_, STACK_TOP_FRAME, &top), 0);
    uint64_t word = 0;
    // The call instruction pushed the return address just below the frame address, so the word at
    // fp - 8 is where execution goes on in frame 1.
    ASSERT_EQ(context_read_mem(thread_, top->fp - 8, &word, 8), 0);
    EXPECT_EQ(rp, word);
    EXPECT_EQ(sp, top->fp);

    const int bottom = get_bottom_frame(thread_);
    // Three calls deep means at least the frames 0 to 3.
    ASSERT_GE(bottom, 3);
    StackFrame* last = nullptr;
    ASSERT_EQ(get_frame_info(thread_, STACK_BOTTOM_FRAME, &last), 0);
    EXPECT_EQ(last->frame, bottom);
    // "Previous" is the caller, with the higher number, and "next" is the callee. So the bottom
    // frame has no previous one and frame 0 has no next one.
    EXPECT_EQ(get_prev_frame(thread_, STACK_TOP_FRAME), 1);
    EXPECT_EQ(get_prev_frame(thread_, bottom), -1);
    EXPECT_STREQ(errno_to_str(errno), "No previous stack frame");
    EXPECT_EQ(get_next_frame(thread_, STACK_BOTTOM_FRAME), bottom - 1);
    EXPECT_EQ(get_next_frame(thread_, 0), -1);
    EXPECT_STREQ(errno_to_str(errno), "No next stack frame");
    StackFrame* none = nullptr;
    EXPECT_EQ(get_frame_info(thread_, bottom + 1, &none), -1);
    EXPECT_STREQ(errno_to_str(errno), "No such stack frame. Invalid context");
    // The cached lookup does not walk. It succeeds here because the search for the bottom frame
    // has already filled the cache, and the same kind of lookup fails after the change event
    // below.
    EXPECT_EQ(get_cached_frame_info(thread_, bottom, &none), 0);
    EXPECT_EQ(get_top_frame(thread_), 0);
    // A change of the thread empties the cache.
    send_context_changed_event(thread_);
    EXPECT_EQ(get_cached_frame_info(thread_, 1, &none), -1);
    EXPECT_EQ(get_cached_frame_info(thread_, STACK_TOP_FRAME, &none), -1);
    // The uncached call walks the stack again and so recovers from the emptied cache.
    EXPECT_EQ(get_frame_info(thread_, 1, &none), 0);
}

TEST_F(TracedStack, InlinedLevelHidesTopFrames) {
    const std::string id = "\"" + std::string(thread_->id) + "\"";
    // The limit of 1000 is far above the real depth, so the whole stack is walked and frame_cnt is
    // its full size.
    StackTraceCache* st = create_stack_trace(thread_, 1000);
    ASSERT_NE(st, nullptr);
    const int count = st->frame_cnt;
    ASSERT_GE(count, 4);
    // Level 1 hides frame 0, as if the thread were still in the caller of an inlined function.
    set_inlined_frame_level(thread_, 1);
    std::string all = "[";
    // The expected list runs from the outermost frame down to FP1: with 5 frames it is FP4, FP3,
    // FP2, FP1.
    for (int n = count - 1; n >= 1; n--)
        all += "\"FP" + std::to_string(n) + "." + thread_->id + "\"" + (n > 1 ? "," : "");
    all += "]";
    EXPECT_EQ(call("getChildren", {id}), reply({"", all}));
    // Range positions count from the first visible frame, so position 0 is FP1. The IDs themselves
    // are not renumbered.
    EXPECT_EQ(call("getChildrenRange", {id, "0", "0"}), reply({"", "[\"FP1."s + thread_->id + "\"]"}));
    EXPECT_EQ(get_inlined_frame_level(thread_), 1);
}

TEST(StackTraceInProcess, RunningThreadHasNoStack) {
    // This one spins from the start: the attach stops it, and its continue
    // leaves no stop behind.
    Debuggee d(VYR_DEBUGGEE_STACKER, "spin");
    ASSERT_NE(d.address("go"), 0u);
    Context* thread = stack_test::attach_main_thread(d.pid());
    ASSERT_NE(thread, nullptr);
    // A trace is built while the thread is stopped, so the failure below shows that frames cached
    // before the continue are not handed out once it runs.
    ASSERT_NE(create_stack_trace(thread, 2), nullptr);
    ASSERT_EQ(context_continue(thread), 0);
    ASSERT_FALSE(thread->stopped);
    StackFrame* f = nullptr;
    EXPECT_EQ(get_cached_frame_info(thread, 0, &f), -1);
    EXPECT_EQ(get_error_code(errno), ERR_IS_RUNNING);

    RawChannel ch = raw_channel_create(stack_test::ini());
    channel_start(ch.c);
    raw_peer_send(ch.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
    pair_run_idle();
    raw_peer_take(ch.peer);
    auto call = [&](const char* name, const std::string& arg) {
        raw_peer_send(ch.peer, pair_frame_message({"C", "1", "StackTrace", name, arg}));
        std::string got;
        pair_run_until([&] {
            got += raw_peer_take(ch.peer);
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\3\1") == 0;
        });
        return got;
    };
    const std::string id = "\"" + std::string(thread->id) + "\"";
    // The closing brace ends the error report, so the searches below also check that nothing
    // follows the message in it.
    const std::string running = "\"Format\":\"Execution context is running\"}";
    std::string r = call("getChildren", id);
    EXPECT_NE(r.find(running + '\0' + "null" + '\0'), std::string::npos) << r;
    r = call("getContext", "[\"FP0." + std::string(thread->id) + "\"]");
    // The token 1 is written as \x31 because \0 followed by the digit 1 would be read as a single
    // octal escape. The 11 bytes are R, zero, 1, zero, the six of [null] and a zero.
    EXPECT_EQ(r.compare(0, 11, "R\0\x31\0[null]\0"s), 0) << r;
    EXPECT_NE(r.find(running + '\0'), std::string::npos) << r;
    EXPECT_EQ(get_frame_info(thread, 0, &f), -1);
    EXPECT_EQ(get_error_code(errno), ERR_IS_RUNNING);
    // For a stopped thread this gives frame 0. A running one has no frames to number, so the
    // symbolic constant comes back.
    EXPECT_EQ(get_top_frame(thread), STACK_TOP_FRAME);
    channel_close(ch.c);
    raw_peer_close(ch.peer);
    // The same order as in TearDown: both ends are closed, the channel is allowed to die, and then
    // the peer is freed.
    pair_run_until([] { return pair_channels_alive() == 0; });
    raw_peer_free(ch.peer);
}

TEST_F(TracedStack, FramesPastTheWalkLimitAreInvalid) {
    const std::string r = call("getContext", {"[\"FP1000." + std::string(thread_->id) + "\"]"});
    EXPECT_EQ(r.compare(0, 11, "R\0\x31\0[null]\0"s), 0) << r;
    EXPECT_NE(r.find("\"Format\":\"Invalid context\""), std::string::npos) << r;
    // Nothing past the bottom was walked for it.
    StackFrame* f = nullptr;
    // The cache is still empty, so the request was refused on its number alone. A walk would have
    // left at least the top frame behind.
    EXPECT_EQ(get_cached_frame_info(thread_, STACK_TOP_FRAME, &f), -1);
}

// Frame-pointer rules as call-frame information would give them for code
// past a prologue: CFA = rbp + 16, rip = [CFA - 8], rsp = CFA, rbp = [CFA - 16].
StackTracingCommand cmd(int c, int64_t num = 0, const char* reg = nullptr) {
    // Zeroed first, so a command without a register keeps a null one.
    StackTracingCommand x{};
    x.cmd = c;
    x.num = num;
    if (reg != nullptr)
        x.reg = reg_named(reg);
    return x;
}

// The addresses that frame_pointer_rules was asked about, in order. The test clears it before a
// walk and compares it with the frames' PCs afterwards.
std::vector<uint64_t> looked_up;

// Gives the same rules for whatever address is asked and records that address. The tables are
// static because the caller gets a pointer to them, which must stay valid after the return.
int frame_pointer_rules(Context*, uint64_t addr, StackTracingInfo** info) {
    // The frame address is left as a base and an offset, which the machine adds.
    static StackTracingCommand fp_cmds[] = {cmd(SFT_CMD_REGISTER, 0, "rbp"), cmd(SFT_CMD_NUMBER, 16)};
    // The commands work on a stack: push the frame address, push 8, subtract, then read 8 bytes
    // there. With a frame address of 0x7010 the return address is read from 0x7008.
    static StackTracingCommand rip_cmds[] = {cmd(SFT_CMD_FP), cmd(SFT_CMD_NUMBER, 8), cmd(SFT_CMD_SUB),
                                             cmd(SFT_CMD_RD_MEM, 8)};
    static StackTracingCommand rsp_cmds[] = {cmd(SFT_CMD_FP)};
    static StackTracingCommand rbp_cmds[] = {cmd(SFT_CMD_FP), cmd(SFT_CMD_NUMBER, 16), cmd(SFT_CMD_SUB),
                                             cmd(SFT_CMD_RD_MEM, 8)};
    // A sequence without a register computes the frame address. The others name the caller's
    // register that they recover.
    static StackTracingCommandSequence fp = {nullptr, 2, fp_cmds};
    static StackTracingCommandSequence rip = {reg_named("rip"), 4, rip_cmds};
    static StackTracingCommandSequence rsp = {reg_named("rsp"), 1, rsp_cmds};
    static StackTracingCommandSequence rbp = {reg_named("rbp"), 4, rbp_cmds};
    static StackTracingCommandSequence* regs[] = {&rip, &rsp, &rbp};
    static StackTracingInfo rules = {0, 0, &fp, regs, 3, nullptr, 0};
    looked_up.push_back(addr);
    *info = &rules;
    return 0;
}

// No call-frame information for any address: every caller is crawled.
int no_rules(Context*, uint64_t, StackTracingInfo** info) {
    *info = nullptr;
    // Success with no rules is not an error; it makes the walk fall back to the crawl.
    return 0;
}

TEST_F(TracedStack, CallFrameInformationWalksTheFrames) {
    // The crawl's frames first.
    vyr_test::test_reader_hooks().stack_tracing = no_rules;
    struct Seen {
        uint64_t fp;
        uint64_t pc;
    };
    std::vector<Seen> crawled;
    // A frame's frame address is known once its caller has been found.
    StackFrame* past = nullptr;
    // Asking for frame 4 makes the frame addresses of frames 0 to 3 known, the four that are
    // compared.
    ASSERT_EQ(get_frame_info(thread_, 4, &past), 0);
    for (int n = 0; n < 4; n++) {
        StackFrame* f = nullptr;
        ASSERT_EQ(get_frame_info(thread_, n, &f), 0);
        uint64_t pc = 0;
        ASSERT_EQ(read_reg_value(f, reg_named("rip"), &pc), 0);
        EXPECT_FALSE(f->is_walked);
        // The values are copied out because the cached frames do not survive the event sent below.
        crawled.push_back({f->fp, pc});
    }
    // Without this the second walk would be answered from the crawled frames and the new rules
    // would not be asked.
    send_context_changed_event(thread_);
    vyr_test::test_reader_hooks().stack_tracing = frame_pointer_rules;
    looked_up.clear();
    // A frame is walked once its caller has been found.
    StackFrame* last = nullptr;
    ASSERT_EQ(get_frame_info(thread_, 4, &last), 0);
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        StackFrame* f = nullptr;
        ASSERT_EQ(get_frame_info(thread_, n, &f), 0);
        uint64_t pc = 0;
        ASSERT_EQ(read_reg_value(f, reg_named("rip"), &pc), 0);
        // The rules must lead to the same frames as the crawl, and is_walked tells which of the
        // two found them.
        EXPECT_EQ(pc, crawled[static_cast<size_t>(n)].pc);
        EXPECT_TRUE(f->is_walked);
        EXPECT_EQ(f->fp, crawled[static_cast<size_t>(n)].fp);
    }
    // The hook is shared by the tests of this process, so it is put back before the next one. The
    // frames already walked stay cached for the getContext command below.
    vyr_test::test_reader_hooks().stack_tracing = nullptr;
    // The top frame is looked up at its PC, callers of walked frames one byte
    // before their return address, inside the call.
    ASSERT_GE(looked_up.size(), 4u);
    EXPECT_EQ(looked_up[0], crawled[0].pc);
    // For example, a return address of 0x401050 is looked up as 0x40104f, which still lies in the
    // call instruction.
    for (size_t n = 1; n < 4; n++) EXPECT_EQ(looked_up[n], crawled[n].pc - 1);
    const std::string r = call("getContext", {"[\"FP1." + std::string(thread_->id) + "\"]"});
    EXPECT_NE(r.find("\"Walk\":true"), std::string::npos) << r;
}

// The PC at which rules_with_inlined_call reports an inlined call. InlinedCallsGetFramesOfTheirOwn
// sets it from the top frame before it installs the hook.
uint64_t inlined_at = 0;

// The frame-pointer rules, and at one address an inlined call of "F1".
int rules_with_inlined_call(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    static char func_id[] = "F1";
    static char file[] = "stacker.c";
    static InlinedFunctionInfo sub = {func_id,
                                      {nullptr, file, 0, 0, 0x1000, 19, 0, 0x1010, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    static InlinedFunctionInfo* subs[] = {&sub};
    static StackTracingInfo with_call;
    // The plain rules are fetched first, so every other address is answered by them unchanged.
    frame_pointer_rules(ctx, addr, info);
    if (addr != inlined_at)
        return 0;
    // Works on a copy, since the plain rules are shared by all addresses and must not gain the
    // inlined call. The copy is static for the same reason as they are: its address is handed out.
    with_call = **info;
    with_call.subs = subs;
    with_call.sub_cnt = 1;
    *info = &with_call;
    return 0;
}

TEST_F(TracedStack, InlinedCallsGetFramesOfTheirOwn) {
    StackFrame* top = nullptr;
    ASSERT_EQ(get_frame_info(thread_, 0, &top), 0);
    // The real PC has to be read before the event empties the cache, while the top frame is still
    // the physical one.
    ASSERT_EQ(read_reg_value(top, reg_named("rip"), &inlined_at), 0);
    send_context_changed_event(thread_);
    vyr_test::test_reader_hooks().stack_tracing = rules_with_inlined_call;
    StackFrame* f = nullptr;
    // Walks through frame 3 with the hook set. Once it is removed, create_stack_trace finds these
    // frames in the cache.
    ASSERT_EQ(get_frame_info(thread_, 3, &f), 0);
    vyr_test::test_reader_hooks().stack_tracing = nullptr;
    StackTraceCache* st = create_stack_trace(thread_, 3);
    ASSERT_NE(st, nullptr);
    // The inlined call takes index 0 and pushes the physical frame to index 1. Both share one
    // frame address, because an inlined call has no stack frame of its own.
    StackFrame* inl = &st->frames[0];
    StackFrame* real = &st->frames[1];
    EXPECT_EQ(inl->inlined, 1);
    EXPECT_STREQ(inl->func_id, "F1");
    EXPECT_EQ(real->inlined, 0);
    EXPECT_EQ(real->fp, inl->fp);
    EXPECT_TRUE(real->is_walked);
    ASSERT_NE(real->area, nullptr);
    // The area, the place of the inlined call, is attached to the physical frame, since that is
    // the function that contains the call.
    EXPECT_STREQ(real->area->file, "stacker.c");
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_EQ(read_reg_value(real, reg_named("rip"), &a), 0);
    EXPECT_EQ(a, inlined_at);
    // The caller of the inlined call's function is the next frame.
    ASSERT_EQ(read_reg_value(&st->frames[2], reg_named("rip"), &b), 0);
    // Index 2 is the true caller, so its PC has to differ from that of the physical frame.
    EXPECT_NE(b, a);
    const std::string tid = thread_->id;
    const std::string r = call("getContext", {"[\"FP0." + tid + "\",\"FP1." + tid + "\"]"});
    EXPECT_NE(r.find("\"Index\":0,\"TopFrame\":true,\"Walk\":true,\"FP\":" + std::to_string(inl->fp) +
                     ",\"Inlined\":1,\"FuncID\":\"F1\",\"IP\":"),
              std::string::npos)
        << r;
    // The addresses are printed in decimal: 4096 is 0x1000 and 4112 is 0x1010.
    EXPECT_NE(r.find("\"CodeArea\":{\"SAddr\":4096,\"SLine\":19,\"EAddr\":4112,\"ELine\":19,\"File\":\"stacker.c\"}"),
              std::string::npos)
        << r;
}

TEST_F(TracedStack, RepeatedFrameEndsTheTrace) {
    // A body frame whose saved rbp points at itself: its caller has the same
    // frame address and the same registers as it.
    const uint64_t bp = base_ + 0x9000;
    const uint64_t code = base_ + 0x1000;
    const uint8_t nop = 0x90;
    // The PC is about to point here, so the byte is set to a known one that is neither a prologue
    // nor a return instruction.
    ASSERT_EQ(context_write_mem(thread_, code, const_cast<uint8_t*>(&nop), 1), 0);
    // The word at bp is the saved rbp and the one above it the return address. Following them
    // gives rbp = bp and rip = code again, so the caller looks just like the frame it came from.
    uint64_t words[2] = {bp, code};
    ASSERT_EQ(context_write_mem(thread_, bp, words, sizeof(words)), 0);
    // rsp is placed 0x1000 below rbp, as in the body of a function that has room for locals.
    for (auto [name, v] : {std::pair{"rip", code}, {"rbp", bp}, {"rsp", base_ + 0x8000}})
        ASSERT_EQ(context_write_reg(thread_, reg_named(name), 0, 8, &v), 0);
    StackTraceCache* st = create_stack_trace(thread_, 1000);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(st->complete);
    // The frame and its identical caller are kept and the walk ends there, instead of repeating
    // the frame up to the limit of 1000. The trace still counts as complete.
    EXPECT_EQ(st->frame_cnt, 2);
    // The frame address lies above the saved rbp and the return address, 8 bytes each, hence bp +
    // 16 for both frames.
    EXPECT_EQ(st->frames[0].fp, bp + 16);
    EXPECT_EQ(st->frames[1].fp, bp + 16);
}

} // namespace
