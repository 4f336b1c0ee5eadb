// Expressions against gdb through gdbserver, side by side in one run, each
// on a program of its own (exprscope: a loop calling `leaf(n)` `rounds`
// times, then `done()`):
//  (a) false conditional breakpoint hits: a breakpoint on the first line of
//      leaf with the condition "n == -1" on its parameter, which never
//      holds, and one on done that stops each round. The agent evaluates the
//      condition itself; gdb 13 drives gdbserver with `set breakpoint
//      condition-evaluation target`, so that gdbserver evaluates it in place.
//      Hits per second, and the server's CPU time per hit.
//  (b) evaluation round trips of "shapes[1].pts[2].y" on the stopped thread:
//      Expressions "evaluate" of a created expression against gdb's
//      `int(gdb.parse_and_eval(...))` (the value fetched) through gdbserver.
// The gdbserver benchmarks report the agent's rate over gdb's as
// "agent_vs_gdb" and both sides their server's CPU time per operation
// ("server_cpu_us_per_op", counted by the scheduler over all its threads)
// beside the wall time ("wall_us_per_op"); gdb's own CPU time per operation
// is "gdb_cpu_us_per_op". gdb and gdbserver are found on the PATH
// (VYR_GDBSERVER_PATH for gdbserver); without them the gdb benchmarks are
// skipped with a message. The agent is found through VYR_AGENT_PATH, else
// next to this program's build directory. Run it inside a private network
// namespace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "bench/support/cpu_report.h"
#include "bench/support/cpu_usage.h"
#include "bench/support/debuggee.h"
#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

// Hits of the false condition per round, and rounds measured.
constexpr long kRoundHits = 2000;
constexpr int kRounds = 10;
// Evaluations measured.
constexpr int kEvaluations = 5000;
// The lines of the first statements of leaf and done in exprscope.c.
constexpr int kLeafLine = 44;
constexpr int kDoneLine = 49;
const char kExpression[] = "shapes[1].pts[2].y";
const char kCondition[] = "n == -1";

enum Op { kConditionHit, kEvaluate, kOpCount };

// The agent's operations per second, by Op, for the ratios.
double agent_rate[kOpCount] = {};

// The test program, its addresses read from what it announces.
struct Program {
    Program() : child({VYR_DEBUGGEE_EXPRSCOPE}, STDOUT_FILENO), go(address("go")), rounds(address("rounds")) {}
    uint64_t address(const char* name) {
        return std::strtoull(child.expect(std::regex(std::string(name) + "=(0x[0-9a-f]+)")).c_str(), nullptr, 16);
    }
    bool poke(uint64_t addr, int64_t value) const {
        return vyr_bench::poke(child.pid(), addr, static_cast<uint64_t>(value));
    }
    Child child;
    uint64_t go;
    uint64_t rounds;
};

std::string jstr(const std::string& s) { return "\"" + s + "\""; }

void report(benchmark::State& state, Op op, double ops, double wall_ns, double server_cpu_ns) {
    state.SetIterationTime(wall_ns / 1e9);
    state.counters["ops_per_s"] = ops * 1e9 / wall_ns;
    state.counters["wall_us_per_op"] = wall_ns / ops / 1e3;
    state.counters["server_cpu_us_per_op"] = server_cpu_ns / ops / 1e3;
    state.SetItemsProcessed(static_cast<int64_t>(ops));
    const double rate = ops * 1e9 / wall_ns;
    if (agent_rate[op] == 0)
        agent_rate[op] = rate;
    else
        state.counters["agent_vs_gdb"] = agent_rate[op] / rate;
}

// The agent: a command and its reply (and, when named, a RunControl event).
bool agent_call(AgentSession& s, const std::string& token, const std::vector<std::string>& fields,
                const char* event = nullptr) {
    std::vector<std::string> msg = {"C", token};
    msg.insert(msg.end(), fields.begin(), fields.end());
    return send_all(s.fd(), message(msg)) && await(s.reader(), token, event);
}

std::string leaf_breakpoint() {
    return "{\"ID\":\"leaf\",\"Enabled\":true,\"File\":\"exprscope.c\",\"Line\":" + std::to_string(kLeafLine) +
           ",\"Condition\":" + jstr(kCondition) + "}";
}

// The agent stopped at done after a first round.
bool agent_prepare(AgentSession& s, Program& p) {
    const std::string done =
        "{\"ID\":\"done\",\"Enabled\":true,\"File\":\"exprscope.c\",\"Line\":" + std::to_string(kDoneLine) + "}";
    return s.ok() && agent_call(s, "b2", {"Breakpoints", "add", done}) && p.poke(p.rounds, kRoundHits) &&
           p.poke(p.go, 1) && agent_call(s, "r0", {"RunControl", "resume", s.thread(), "0", "1"}, "contextSuspended");
}

// The false hits are counted by the program itself: the thread never stops.
void BM_AgentFalseConditionHits(benchmark::State& state) {
    Program p;
    const uint64_t leaf_calls = p.address("leaf_calls");
    AgentSession s(p.child.pid());
    if (p.go == 0 || leaf_calls == 0 || !s.ok() || !agent_call(s, "b1", {"Breakpoints", "add", leaf_breakpoint()}) ||
        !p.poke(p.rounds, 1L << 40) || !p.poke(p.go, 1) ||
        !agent_call(s, "r0", {"RunControl", "resume", s.thread(), "0", "1"}, "contextResumed")) {
        state.SkipWithError("the agent or the program did not start");
        return;
    }
    const long hits = static_cast<long>(kRounds) * kRoundHits;
    for (auto _ : state) {
        const uint64_t from = peek(p.child.pid(), leaf_calls);
        Meter meter(s.agent_pid());
        if (!wait_count(p.child.pid(), leaf_calls, from, hits)) {
            state.SkipWithError("the loop stalled");
            return;
        }
        meter.stop();
        const double done = static_cast<double>(peek(p.child.pid(), leaf_calls) - from);
        report(state, kConditionHit, done, meter.wall_ns(), meter.cpu_ns());
    }
}

void BM_AgentEvaluate(benchmark::State& state) {
    Program p;
    AgentSession s(p.child.pid());
    if (p.go == 0 || !agent_prepare(s, p) ||
        !agent_call(s, "c", {"Expressions", "create", s.thread(), jstr("C"), jstr(kExpression)})) {
        state.SkipWithError("the agent or the program did not start");
        return;
    }
    const std::string eval = message({"C", "e", "Expressions", "evaluate", jstr("EXPR0")});
    for (auto _ : state) {
        Meter meter(s.agent_pid());
        for (int i = 0; i < kEvaluations; i++) {
            if (!send_all(s.fd(), eval)) {
                state.SkipWithError("the agent went away");
                return;
            }
            const std::vector<std::string> m = reply_of(s.reader(), "e");
            // The value 60 as Base64, and no error.
            if (m.size() < 4 || m[2] != "\"PAAAAA==\"" || !m[3].empty()) {
                state.SkipWithError("evaluate failed");
                return;
            }
        }
        meter.stop();
        report(state, kEvaluate, kEvaluations, meter.wall_ns(), meter.cpu_ns());
    }
}

// gdb's side, a Python script run by gdb: it connects to gdbserver, plants
// the same breakpoints, and prints one "RESULT op count wall_ns server_ns
// gdb_ns" line per measurement, reading gdbserver's CPU time from /proc.
const char kGdbScript[] = R"PY(
import gdb, os, sys, time
port, server, rounds, hits, evals, leaf, done, cond, expr = ARGS
def server_ns():
    total = 0
    for t in os.listdir("/proc/%d/task" % server):
        with open("/proc/%d/task/%s/schedstat" % (server, t)) as f:
            total += int(f.read().split()[0])
    return total
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set remotetimeout 10")
gdb.execute("set sysroot /")
gdb.execute("target remote 127.0.0.1:%d" % port)
gdb.execute("set breakpoint condition-evaluation target")
gdb.execute("break exprscope.c:%d if %s" % (leaf, cond))
gdb.execute("break exprscope.c:%d" % done)
gdb.execute("set var rounds = %d" % hits)
gdb.execute("set var go = 1")
gdb.execute("handle SIGSTOP nostop noprint nopass")
gdb.execute("continue", to_string=True)
if gdb.selected_frame().name() != "done":
    print("RESULT failed")
    gdb.execute("kill")
    sys.exit(0)
s0, c0, t0 = server_ns(), time.process_time_ns(), time.monotonic_ns()
for i in range(rounds):
    gdb.execute("continue", to_string=True)
s1, c1, t1 = server_ns(), time.process_time_ns(), time.monotonic_ns()
ok = gdb.selected_frame().name() == "done" and int(gdb.parse_and_eval("leaf_calls")) == (rounds + 1) * hits
print("RESULT hits %d %d %d %d %d" % (ok, rounds * hits, t1 - t0, s1 - s0, c1 - c0))
s0, c0, t0 = server_ns(), time.process_time_ns(), time.monotonic_ns()
v = 0
for i in range(evals):
    v = int(gdb.parse_and_eval(expr))
s1, c1, t1 = server_ns(), time.process_time_ns(), time.monotonic_ns()
print("RESULT evals %d %d %d %d %d" % (v == 60, evals, t1 - t0, s1 - s0, c1 - c0))
gdb.execute("kill")
)PY";

struct GdbResult {
    bool ok = false;
    double ops = 0;
    double wall_ns = 0;
    double server_ns = 0;
    double gdb_ns = 0;
};

// Runs gdb's side once; both results, or why it could not.
std::string run_gdb(GdbResult* hits, GdbResult* evals) {
    if (gdbserver_path().empty() || gdb_path().empty())
        return "gdb or gdbserver is not installed: skipped";
    Program p;
    GdbserverProcess server(p.child.pid());
    const std::string& port = server.port();
    if (p.go == 0 || port.empty())
        return "gdbserver did not start";
    // gdb runs a file as Python by its suffix.
    char path[] = "/tmp/vyr-expressions-bench-XXXXXX.py";
    Fd fd(mkstemps(path, 3));
    if (!fd)
        return "no temporary file";
    char args[512];
    std::snprintf(args, sizeof(args), "ARGS = (%s, %d, %d, %ld, %d, %d, %d, \"%s\", \"%s\")\n", port.c_str(),
                  server.pid(), kRounds, kRoundHits, kEvaluations, kLeafLine, kDoneLine, kCondition, kExpression);
    const std::string script = std::string(args) + kGdbScript;
    const bool written = write(fd.get(), script.data(), script.size()) == static_cast<ssize_t>(script.size());
    std::string text;
    if (written) {
        Child gdb({gdb_path(), "-batch", "-nx", "-x", path, VYR_DEBUGGEE_EXPRSCOPE}, STDOUT_FILENO);
        text = gdb.expect(std::regex("(RESULT evals [^\n]*\n|RESULT failed)"));
        text = gdb.expect(std::regex("(RESULT hits [^\n]*)\n")) + "\n" + text;
    }
    unlink(path);
    std::smatch m;
    const std::regex re("RESULT (hits|evals) ([01]) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        GdbResult* r = (*it)[1] == "hits" ? hits : evals;
        r->ok = (*it)[2] == "1";
        r->ops = std::atof((*it)[3].str().c_str());
        r->wall_ns = std::atof((*it)[4].str().c_str());
        r->server_ns = std::atof((*it)[5].str().c_str());
        r->gdb_ns = std::atof((*it)[6].str().c_str());
    }
    return hits->ok && evals->ok ? "" : "gdb's measurement failed: " + text;
}

GdbResult gdb_hits;
GdbResult gdb_evals;
std::string gdb_error;
bool gdb_ran = false;

void gdb_benchmark(benchmark::State& state, Op op) {
    if (!gdb_ran) {
        gdb_ran = true;
        gdb_error = run_gdb(&gdb_hits, &gdb_evals);
    }
    for (auto _ : state) {
        if (!gdb_error.empty()) {
            state.SkipWithError(gdb_error.c_str());
            return;
        }
        const GdbResult& r = op == kConditionHit ? gdb_hits : gdb_evals;
        report(state, op, r.ops, r.wall_ns, r.server_ns);
        state.counters["gdb_cpu_us_per_op"] = r.gdb_ns / r.ops / 1e3;
    }
}

void BM_GdbFalseConditionHits(benchmark::State& state) { gdb_benchmark(state, kConditionHit); }
void BM_GdbEvaluate(benchmark::State& state) { gdb_benchmark(state, kEvaluate); }

BENCHMARK(BM_AgentFalseConditionHits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_GdbFalseConditionHits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AgentEvaluate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_GdbEvaluate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
