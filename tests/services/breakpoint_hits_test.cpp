// Breakpoint hits over the wire: the real agent attached to real debuggees
// stops threads at planted breakpoints, counts hits per process, honours
// ignore counts, conditions, temporary breakpoints and stop groups.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/services/bp_debuggee.h"
#include "tests/support/agent_wire.h"

namespace {

using bp_test::Debuggee;
using bp_test::kWaitLimitMs;
using bp_test::now_ms;

// The link-time value of a symbol of an ELF file; 0 when missing.
uint64_t elf_symbol(const char* path, const char* name) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // A file that cannot be opened or sized gives 0 as well, so callers have one value to test.
    if (!fd || fstat(fd.get(), &st) != 0)
        return 0;
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED)
        return 0;
    const auto* base = static_cast<const uint8_t*>(map);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    uint64_t value = 0;
    // The search ends at the first non-zero value, so a symbol whose value is 0 counts as missing.
    for (unsigned i = 0; i < eh->e_shnum && value == 0; i++) {
        // SHT_SYMTAB is the full symbol table. A stripped program has none, and its dynamic
        // symbols (SHT_DYNSYM) are passed over, so the result is then 0.
        if (sh[i].sh_type != SHT_SYMTAB)
            continue;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        // A symbol table's sh_link is the index of the section with its names, and st_name is an
        // offset into that section.
        const char* strs = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
            if (std::strcmp(strs + syms[k].st_name, name) == 0) {
                value = syms[k].st_value;
                break;
            }
        }
    }
    // `value` is a copy, so it outlives the mapping that `syms` and `strs` point into.
    munmap(map, size);
    return value;
}

// The run-time address of `name` in a program, from an announced symbol.
uint64_t runtime_address(const char* path, const char* name, const char* known, uint64_t known_addr) {
    const uint64_t a = elf_symbol(path, name);
    const uint64_t k = elf_symbol(path, known);
    // Without this check a missing symbol would still give a plausible but wrong address; callers
    // assert on 0 instead.
    if (a == 0 || k == 0 || known_addr == 0)
        return 0;
    // The difference between the announced and the link-time address is the load offset, the same
    // for both symbols. With `known` linked at 0x4010 and announced at 0x555555558010 the offset
    // is 0x555555554000, so a `name` linked at 0x1150 runs at 0x555555555150.
    return known_addr - k + a;
}

// The agent listening on 127.0.0.1; killed and reaped when the record goes.
class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

using Message = std::vector<std::string>;

// A client of the framing; every event is kept until a wait takes it.
class Wire : public vyr_test::WireClient {
public:
    // Sends one command and reads until its own reply comes. The result starts after the "R" and
    // the token; it has no elements when sending or reading fails.
    Message command(const std::string& service, const std::string& name, const Message& args) {
        const std::string token = std::to_string(next_token_++);
        Message msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        Message reply;
        if (!send(msg))
            return reply;
        while (read_message(&reply)) {
            // The token ties the reply to this command, so a reply to another one is dropped
            // rather than returned.
            if (reply.size() >= 2 && reply[0] == "R" && reply[1] == token) {
                reply.erase(reply.begin(), reply.begin() + 2);
                return reply;
            }
            // Events that arrive ahead of the reply, such as a status sent while the command runs,
            // are kept here; otherwise a later wait would miss them.
            if (!reply.empty() && reply[0] == "E")
                events_.push_back(reply);
        }
        return {};
    }
    Message rc(const std::string& name, const Message& args) { return command("RunControl", name, args); }
    Message bp(const std::string& name, const Message& args) { return command("Breakpoints", name, args); }
    // The first event (kept or new) that `pred` accepts; empty when none came.
    Message wait_event(const std::function<bool(const Message&)>& pred) {
        // Kept events are tried first, oldest first. The accepted one is erased, so one event
        // cannot satisfy two waits; the others stay for later waits.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (pred(*it)) {
                Message m = *it;
                events_.erase(it);
                return m;
            }
        }
        Message m;
        while (read_message(&m)) {
            if (m.empty() || m[0] != "E")
                continue;
            if (pred(m))
                return m;
            // Refused events go to the back, which keeps the queue in order of arrival.
            events_.push_back(m);
        }
        return {};
    }
    Message wait_event(const std::string& service, const std::string& name, const std::string& text = "") {
        return wait_event([&](const Message& m) {
            if (m.size() < 3 || m[1] != service || m[2] != name)
                return false;
            for (size_t i = 3; i < m.size(); i++)
                if (m[i].find(text) != std::string::npos)
                    return true;
            // Reached when no argument holds `text`, or when the event has no arguments; an empty
            // `text` accepts the latter too.
            return text.empty();
        });
    }
    // The next suspension of the thread: its reason and state parameters.
    Message wait_suspended(const std::string& id) {
        // Accepts both forms of suspension: the thread's own event, or a container's event that
        // lists the thread in e[7]. Either way callers find the reason in [5] and the state
        // parameters in [6]. The quotes around the ID keep P7.12 from matching P7.123.
        return wait_event([&](const Message& e) {
            if (e.size() < 7 || e[1] != "RunControl")
                return false;
            if (e[2] == "contextSuspended")
                return e[3] == "\"" + id + "\"";
            return e[2] == "containerSuspended" && e.size() > 7 && e[7].find("\"" + id + "\"") != std::string::npos;
        });
    }
    // Counts events already read and not taken by a wait; it does not read from the connection.
    size_t kept(const std::string& service, const std::string& name) const {
        size_t n = 0;
        for (const Message& m : events_) n += m.size() >= 3 && m[1] == service && m[2] == name;
        return n;
    }

private:
    int next_token_ = 1;
    // Oldest first; filled by command() and wait_event(), emptied by the waits.
    std::deque<Message> events_;
};

// Nothing is escaped, so `s` must hold no quotes or backslashes.
std::string jstr(const std::string& s) { return "\"" + s + "\""; }

// What command() leaves of a successful reply without results: one string. A command that got no
// reply gives a message of no strings, which compares unequal.
const Message kOk = {""};

uint64_t read_u64(const Debuggee& d, uint64_t addr) {
    // mem() returns an empty vector when the read fails, and the result is then 0.
    std::vector<uint8_t> b = d.mem(addr, 8);
    uint64_t v = 0;
    if (b.size() == 8)
        std::memcpy(&v, b.data(), 8);
    return v;
}

// The breakpoint's instance status once it shows `text`.
std::string wait_status(Wire& w, const std::string& id, const std::string& text) {
    // Takes the matching event out of the queue. Status events of the same breakpoint without
    // `text` stay kept, so a later wait for another text can still find them.
    Message m = w.wait_event([&](const Message& e) {
        return e.size() >= 5 && e[1] == "Breakpoints" && e[2] == "status" && e[3] == jstr(id) &&
               e[4].find(text) != std::string::npos;
    });
    return m.size() >= 5 ? m[4] : "";
}

// The agent attached to a debuggee that runs once `go` is set; the threads
// start suspended.
class BreakpointHits : public ::testing::Test {
protected:
    // Brings the program to the point where a test can add breakpoints: started, attached,
    // `thread_cnt` threads known and suspended, `go` set. The ASSERTs end this helper, not the
    // test that called it.
    void start(const char* path, const char* arg, size_t thread_cnt) {
        dbg.emplace(path, arg);
        ASSERT_NE(dbg->address("go"), 0u);
        ASSERT_GT(agent.port(), 0);
        ASSERT_TRUE(w.connect_to(agent.port()));
        process = dbg->id();
        ASSERT_EQ(w.command("Processes", "attach", {jstr(process)}), kOk);
        while (threads.size() < thread_cnt) {
            // The dot after the process ID selects thread contexts, such as P7.7, and leaves out
            // the process context P7 itself.
            Message m = w.wait_event("RunControl", "contextAdded", "\"ID\":\"" + process + ".");
            // An empty message means that no event came; the assertion then ends the loop.
            ASSERT_GE(m.size(), 4u);
            std::smatch id;
            ASSERT_TRUE(std::regex_search(m[3], id, std::regex("^\\[\\{\"ID\":\"(" + process + "\\.[0-9]+)\"")));
            threads.push_back(id[1]);
        }
        // Takes the initial suspensions out of the queue, so that a later wait_suspended() sees a
        // new stop and not these.
        for (const std::string& t : threads) ASSERT_GE(w.wait_suspended(t).size(), 7u);
        // Set while the threads are still held: none of them gets to see the flag before a resume,
        // so a breakpoint added in between catches the very first call.
        ASSERT_TRUE(dbg->poke(dbg->address("go"), 1));
    }
    void start_looper() {
        start(VYR_DEBUGGEE_LOOPER, nullptr, 1);
        calls = dbg->address("calls");
        work = runtime_address(VYR_DEBUGGEE_LOOPER, "work", "calls", calls);
        ASSERT_NE(work, 0u);
    }
    // `more` is pasted in as JSON text after the location, so it must begin with a comma.
    void add(const std::string& id, uint64_t at, const std::string& more = "") {
        char loc[32];
        std::snprintf(loc, sizeof(loc), "0x%llx", static_cast<unsigned long long>(at));
        ASSERT_EQ(w.bp("add", {"{\"ID\":\"" + id + "\",\"Enabled\":true,\"Location\":\"" + loc + "\"" + more + "}"}),
                  kOk);
        // Returns once the breakpoint is reported as planted, so a resume that follows cannot run
        // past the address first.
        ASSERT_NE(wait_status(w, id, "\"BreakpointType\":\"Software\""), "");
    }
    void resume(const std::string& id) { ASSERT_EQ(w.rc("resume", {jstr(id), "0", "1"}), kOk); }
    // The thread's next suspension must be at the breakpoint.
    void expect_breakpoint_stop(const std::string& thread, const std::string& bp_id) {
        Message m = w.wait_suspended(thread);
        ASSERT_GE(m.size(), 7u);
        EXPECT_EQ(m[5], "\"Breakpoint\"");
        // Signal 5 is SIGTRAP, which the planted trap instruction raises.
        EXPECT_NE(m[6].find("\"Signal\":5"), std::string::npos) << m[6];
        // The brackets are part of the match: the stop must name this breakpoint and no other.
        EXPECT_NE(m[6].find("\"BPs\":[\"" + bp_id + "\"]"), std::string::npos) << m[6];
    }

    // The debuggee goes after the agent: a traced program killed while the
    // agent holds it could not be reaped before the agent lets go.
    std::optional<Debuggee> dbg;
    Agent agent;
    // Declared after the agent, so it is destroyed before it.
    Wire w;
    std::string process;
    // In the order in which the agent announced them.
    std::vector<std::string> threads;
    // Address of the program's counter, not its value; read_u64() fetches the count.
    uint64_t calls = 0;
    uint64_t work = 0;
};

TEST_F(BreakpointHits, StopsAtTheFunctionAndCountsEveryHit) {
    start_looper();
    add("bp1", work);
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "bp1");
    // The comma ends the number, so that 1 does not match 10 or 12.
    EXPECT_NE(wait_status(w, "bp1", "\"HitCount\":1,"), "");
    // The stop comes before the first instruction of `work` runs, so the hit count is one ahead of
    // `calls`: 1 and 0 here, 2 and 1 after the next stop.
    EXPECT_EQ(read_u64(*dbg, calls), 0u);
    // The thread steps over the planted instruction, which is planted again.
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "bp1");
    EXPECT_NE(wait_status(w, "bp1", "\"HitCount\":2,"), "");
    EXPECT_EQ(read_u64(*dbg, calls), 1u);
    // 0xcc is the x86 trap instruction int3. The read goes through /proc, so it shows the byte
    // really in memory.
    EXPECT_EQ(dbg->mem(work, 1), std::vector<uint8_t>{0xcc});
}

TEST_F(BreakpointHits, ALocationExpressionPlantsAtItsValue) {
    start_looper();
    char loc[64];
    // For `work` at 0x401150 the text is "0x401140 + 0x10"; an agent that took just the first
    // number would plant 16 bytes too low.
    std::snprintf(loc, sizeof(loc), "0x%llx + 0x10", static_cast<unsigned long long>(work - 0x10));
    ASSERT_EQ(w.bp("add", {std::string("{\"ID\":\"sum\",\"Enabled\":true,\"Location\":\"") + loc + "\"}"}), kOk);
    // The status gives addresses in decimal, unlike the hexadecimal location.
    EXPECT_NE(wait_status(w, "sum", "\"Address\":" + std::to_string(work) + ","), "");
    EXPECT_EQ(dbg->mem(work, 1), std::vector<uint8_t>{0xcc});
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "sum");
    // A location that is no address is an instance with the evaluator's error.
    ASSERT_EQ(w.bp("add", {"{\"ID\":\"bad\",\"Enabled\":true,\"Location\":\"0x10 +\"}"}), kOk);
    // "0x10 +" is six characters long, so column 6 is where the operand is missing.
    EXPECT_NE(wait_status(w, "bad", "At col 6: Syntax error. Invalid expression"), "");
}

TEST_F(BreakpointHits, IgnoreCountStopsFirstOnTheHitAfterIt) {
    start_looper();
    add("bp1", work, ",\"IgnoreCount\":2");
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "bp1");
    // Hits 1 and 2 are ignored but counted, and hit 3 stops. Two calls have then finished and the
    // third has not begun, hence `calls` is 2.
    EXPECT_NE(wait_status(w, "bp1", "\"HitCount\":3,"), "");
    EXPECT_EQ(read_u64(*dbg, calls), 2u);
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "bp1");
    // The ignore count is used up, so the very next hit stops.
    EXPECT_NE(wait_status(w, "bp1", "\"HitCount\":4,"), "");
}

TEST_F(BreakpointHits, TemporaryBreakpointIsRemovedAfterItsFirstStop) {
    start_looper();
    // Read before add() plants the trap, to compare with the byte after the removal.
    const std::vector<uint8_t> code = dbg->mem(work, 1);
    add("tmp", work, ",\"Temporary\":true");
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "tmp");
    // The removal is announced by an event; waiting for it first makes the checks of the ID list
    // and the memory valid.
    EXPECT_GE(w.wait_event("Breakpoints", "contextRemoved", "[\"tmp\"]").size(), 4u);
    EXPECT_EQ(w.bp("getIDs", {}), (Message{"", "[]"}));
    EXPECT_EQ(dbg->mem(work, 1), code);
    // It runs on without stopping there again.
    resume(threads[0]);
    const long long end = now_ms() + kWaitLimitMs;
    while (read_u64(*dbg, calls) < 100 && now_ms() < end) usleep(1000);
    // A thread held at `work` again would leave the counter still, so reaching 100 shows that it
    // ran on.
    EXPECT_GE(read_u64(*dbg, calls), 100u);
    EXPECT_EQ(w.kept("RunControl", "contextSuspended"), 0u);
}

TEST_F(BreakpointHits, ConditionsDecideTheStop) {
    struct Case {
        const char* condition;
        bool stops;
        bool error;
        const char* message; // a part of the ConditionError, or null
    };
    // The conditions are pasted into a JSON string, so the last one is escaped twice: it reaches
    // the agent as "ab" with its quotes. Note that 0.5 is expected to count as false although it
    // is not zero.
    const Case cases[] = {
        {"0", false, false, nullptr},
        {"1", true, false, nullptr},
        {" 0x10 ", true, false, nullptr},
        {"2 > 1 && 0x10", true, false, nullptr},
        {"0.5", false, false, nullptr},
        {"1 == 2 || 0", false, false, nullptr},
        // Not understood: the thread stops and the status tells why.
        {"1 +", true, true, "\"ConditionError\":\"At col 3: Syntax error. Invalid expression\""},
        {"nosuch > 2", true, true, "At col 7: Undefined identifier nosuch. Invalid expression"},
        {"\\\"ab\\\"", true, true, "Operation is not applicable for the value type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        // Declared in the fixture's order, so that the agent goes before the program it traces.
        std::optional<Debuggee> d;
        Agent a;
        Wire ww;
        // Each case its own agent and program: the fixture holds one of each.
        d.emplace(VYR_DEBUGGEE_LOOPER);
        const uint64_t calls_at = d->address("calls");
        const uint64_t work_at = runtime_address(VYR_DEBUGGEE_LOOPER, "work", "calls", calls_at);
        ASSERT_NE(work_at, 0u);
        ASSERT_GT(a.port(), 0);
        ASSERT_TRUE(ww.connect_to(a.port()));
        // A Linux main thread has the process's own ID, so process 123 gives P123.123.
        const std::string thread = d->id() + "." + std::to_string(d->pid());
        ASSERT_EQ(ww.command("Processes", "attach", {jstr(d->id())}), kOk);
        ASSERT_GE(ww.wait_suspended(thread).size(), 7u);
        ASSERT_TRUE(d->poke(d->address("go"), 1));
        char loc[32];
        std::snprintf(loc, sizeof(loc), "0x%llx", static_cast<unsigned long long>(work_at));
        ASSERT_EQ(ww.bp("add", {std::string("{\"ID\":\"c\",\"Enabled\":true,\"Location\":\"") + loc +
                                "\",\"Condition\":\"" + c.condition + "\"}"}),
                  kOk);
        ASSERT_NE(wait_status(ww, "c", "\"BreakpointType\":\"Software\""), "");
        ASSERT_EQ(ww.rc("resume", {jstr(thread), "0", "1"}), kOk);
        if (c.stops) {
            Message m = ww.wait_suspended(thread);
            ASSERT_GE(m.size(), 7u);
            EXPECT_EQ(m[5], "\"Breakpoint\"");
            EXPECT_NE(m[6].find("\"BPs\":[\"c\"]"), std::string::npos) << m[6];
            const std::string st = wait_status(ww, "c", "\"HitCount\":1,");
            EXPECT_NE(st, "");
            // The error must be there for a condition that cannot be evaluated and absent for one
            // that is merely true.
            EXPECT_EQ(st.find("\"ConditionError\"") != std::string::npos, c.error) << st;
            if (c.message != nullptr) {
                EXPECT_NE(st.find(c.message), std::string::npos) << st;
            }
            // The stop is at the first hit, before any call has finished.
            EXPECT_EQ(read_u64(*d, calls_at), 0u);
        } else {
            // Many false hits later the thread is still running.
            const long long end = now_ms() + kWaitLimitMs;
            while (read_u64(*d, calls_at) < 50 && now_ms() < end) usleep(1000);
            // Each of these calls passed the breakpoint, so the condition was decided about 50
            // times without a stop.
            EXPECT_GE(read_u64(*d, calls_at), 50u);
            ASSERT_EQ(ww.rc("suspend", {jstr(thread)}), kOk);
            Message m = ww.wait_suspended(thread);
            ASSERT_GE(m.size(), 7u);
            // The thread stops here because of the suspend command; a breakpoint as the reason
            // would mean that a false condition had stopped it.
            EXPECT_NE(m[5], "\"Breakpoint\"");
            Message st = ww.bp("getStatus", {"\"c\""});
            ASSERT_EQ(st.size(), 2u);
            // Hits whose condition is false leave the count at 0.
            EXPECT_NE(st[1].find("\"HitCount\":0,"), std::string::npos) << st[1];
        }
    }
}

TEST_F(BreakpointHits, AThreadThatCannotStepOffTheBreakpointIsReportedStopped) {
    start_looper();
    // `work` becomes a jump to itself: a single step never leaves it.
    ASSERT_TRUE(dbg->poke(work, 0xeb));
    // The jump is two bytes long and 0xfe is a displacement of -2 from its end, which leads back
    // to `work`. Both bytes must be written before add(), which puts its trap over the first one;
    // written later, they would overwrite the trap.
    ASSERT_TRUE(dbg->poke(work + 1, 0xfe));
    add("bp1", work);
    resume(threads[0]);
    expect_breakpoint_stop(threads[0], "bp1");
    resume(threads[0]);
    Message m = w.wait_suspended(threads[0]);
    ASSERT_GE(m.size(), 7u);
    // The step ends on the address it began at, so the agent reports this reason in place of a
    // further breakpoint hit.
    EXPECT_NE(m[5].find("Cannot step over breakpoint"), std::string::npos) << m[5];
    // The instruction is planted again for the next time.
    EXPECT_EQ(dbg->mem(work, 1), std::vector<uint8_t>{0xcc});
}

TEST_F(BreakpointHits, StopGroupSuspendsOnlyTheListedThreads) {
    start(VYR_DEBUGGEE_SPINNER, "2", 2);
    // This program's announced symbol is `go`, so the load offset is taken from it.
    const uint64_t spin = runtime_address(VYR_DEBUGGEE_SPINNER, "spin", "go", dbg->address("go"));
    ASSERT_NE(spin, 0u);
    // The thread the program starts once `go` is set hits `spin`; only the
    // main thread is in the stop group.
    const std::string main_thread = threads[0];
    // The second ID belongs to no thread of the program; the group must still work for the first
    // one.
    add("sg", spin, ",\"StopGroup\":[\"" + main_thread + "\",\"P1.999999\"]");
    // Resumes the whole process, so both threads run.
    ASSERT_EQ(w.rc("resume", {jstr(process), "0", "1"}), kOk);
    // start() has taken the events of the first two threads, so this one is for the thread created
    // after `go`.
    Message added = w.wait_event("RunControl", "contextAdded", "\"ID\":\"" + process + ".");
    ASSERT_GE(added.size(), 4u);
    Message m = w.wait_suspended(main_thread);
    ASSERT_GE(m.size(), 7u);
    EXPECT_NE(wait_status(w, "sg", "\"HitCount\":1,"), "");
    // The hitting thread and the other spinner run on.
    for (const std::string& t : {threads[1]}) {
        Message state = w.rc("getState", {jstr(t)});
        ASSERT_GE(state.size(), 2u);
        // The second field of the reply tells whether the thread is suspended; "false" means it is
        // running.
        EXPECT_EQ(state[1], "false") << t;
    }
    std::smatch id;
    // The match refers to the text in added[3], so `added` must stay unchanged while `id` is used.
    ASSERT_TRUE(std::regex_search(added[3], id, std::regex("^\\[\\{\"ID\":\"(" + process + "\\.[0-9]+)\"")));
    Message state = w.rc("getState", {jstr(id[1])});
    ASSERT_GE(state.size(), 2u);
    EXPECT_EQ(state[1], "false");
    // The same sum as in runtime_address(), plus 63 * 8 = 504 bytes: the slot with index 63 in an
    // array of 8-byte counters.
    const uint64_t extra = dbg->address("go") - elf_symbol(VYR_DEBUGGEE_SPINNER, "go") +
                           elf_symbol(VYR_DEBUGGEE_SPINNER, "counters") + 63 * 8;
    const long long end = now_ms() + kWaitLimitMs;
    while (read_u64(*dbg, extra) < 1000 && now_ms() < end) usleep(1000);
    // The count goes on rising while the main thread is held, so the stop did not spread beyond
    // the group.
    EXPECT_GE(read_u64(*dbg, extra), 1000u);
}

} // namespace
