// Dynamic printf hits per second: the printer debuggee's loop passes a
// breakpoint whose condition prints a line and is false,
// `$printf("n=%lu\n", n), 0`, while the client reads the DPrintf stream
// over TCP loopback; beside it, in the same run, gdb 13 attached through
// gdbserver with `set dprintf-style agent` and `dprintf *here,"n=%lu\n", n`,
// so that gdbserver formats the line at each hit without stopping (its
// output goes to /dev/null). Both never stop the loop; each iteration waits
// for a fixed number of hits. The agent's side checks that it read one line
// per hit with consecutive values. The gdb benchmark reports the agent's
// time per hit over gdbserver's as "agent_vs_gdbserver" and the ratio of the
// servers' CPU time per hit as "agent_cpu_vs_gdbserver"; each side reports
// its server's CPU time per hit beside its wall time ("cpu_us_per_op",
// "wall_us_per_op"). gdb or gdbserver missing skips that side with a message.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory (../main/agent). Run it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Hits counted per benchmark iteration.
constexpr uint64_t kHits = 2000;

// The printer with the addresses it announced.
struct Printer {
    Child child{{VYR_DEBUGGEE_PRINTER}, STDOUT_FILENO};
    uint64_t counter = 0;
    uint64_t here = 0;
    uint64_t go = 0;
    bool start() {
        counter = std::strtoull(child.expect(std::regex("counter=(0x[0-9a-f]+)\n")).c_str(), nullptr, 16);
        here = std::strtoull(child.expect(std::regex("here=(0x[0-9a-f]+)\n")).c_str(), nullptr, 16);
        go = std::strtoull(child.expect(std::regex("go=(0x[0-9a-f]+)\n")).c_str(), nullptr, 16);
        return counter != 0 && here != 0 && go != 0;
    }
};

// The bytes of a JSON string of Base64 ("null" gives none).
std::string unbase64(const std::string& json) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char ch : json) {
        int v = -1;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Lines read from the stream, checked to count up from 0.
struct LineCheck {
    std::string partial;
    uint64_t lines = 0;
    bool ok = true;
    void add(const std::string& data) {
        partial += data;
        size_t at = 0;
        for (size_t nl; (nl = partial.find('\n', at)) != std::string::npos; at = nl + 1) {
            if (partial.compare(at, nl - at, "n=" + std::to_string(lines)) != 0)
                ok = false;
            lines++;
        }
        partial.erase(0, at);
    }
};

// Time and CPU per hit of the agent, for the ratios of the gdb benchmark.
double agent_ns_per_hit = 0;
double agent_cpu_ns_per_hit = 0;

void BM_AgentDPrintf(benchmark::State& state) {
    Printer printer;
    if (!printer.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const int pid = printer.child.pid();
    AgentSession agent(pid);
    if (!agent.ok()) {
        state.SkipWithError("attach failed");
        return;
    }
    const int fd = agent.fd();
    Reader& r = agent.reader();
    send_all(fd, message({"C", "o", "DPrintf", "open", "{}"}));
    const std::vector<std::string> opened = reply_of(r, "o");
    if (opened.size() < 4) {
        state.SkipWithError("no reply to open");
        return;
    }
    const std::string stream = opened[3];
    send_all(fd, message({"C", "c", "Streams", "connect", stream}));
    if (!await(r, "c", nullptr)) {
        state.SkipWithError("cannot connect to the stream");
        return;
    }
    const std::string bp = "{\"ID\":\"d\",\"Enabled\":true,\"Location\":\"0x" + hex(printer.here) +
                           "\",\"Condition\":\"$printf(\\\"n=%lu\\\\n\\\", n), 0\"}";
    send_all(fd, message({"C", "b", "Breakpoints", "add", bp}));
    if (!await(r, "b", nullptr) || !poke(pid, printer.go, 1)) {
        state.SkipWithError("the breakpoint was refused");
        return;
    }
    send_all(fd, message({"C", "r", "RunControl", "resume", agent.thread(), "0", "1"}));
    const std::string read = message({"C", "d", "Streams", "read", stream, "65536"});
    LineCheck check;
    // One read is always pending; its reply carries what the stream holds.
    auto read_lines = [&](uint64_t until) {
        while (check.lines < until) {
            std::vector<std::string> m = read_message(r);
            if (m.empty())
                return false;
            if (m.size() >= 4 && m[0] == "R" && m[1] == "d") {
                if (!m[3].empty())
                    return false;
                check.add(unbase64(m[2]));
                send_all(fd, read);
            }
        }
        return true;
    };
    send_all(fd, read);
    if (!read_lines(100)) {
        state.SkipWithError("no first lines");
        return;
    }
    const uint64_t from = check.lines;
    Meter meter(agent.agent_pid());
    for (auto _ : state) {
        if (!read_lines(check.lines + kHits)) {
            state.SkipWithError("reading the stream failed");
            return;
        }
    }
    meter.stop();
    const double cpu = meter.cpu_ns();
    const uint64_t hits = check.lines - from;
    if (!check.ok || peek(pid, printer.counter) + 1 < check.lines) {
        state.SkipWithError("the lines did not count the hits one by one");
        return;
    }
    agent_ns_per_hit = meter.wall_ns() / static_cast<double>(hits);
    agent_cpu_ns_per_hit = cpu < 0 ? 0 : cpu / static_cast<double>(hits);
    report_cpu(state, cpu, meter.wall_ns(), hits);
    state.SetItemsProcessed(static_cast<int64_t>(hits));
}

void BM_GdbserverDPrintf(benchmark::State& state) {
    if (gdbserver_path().empty() || gdb_path().empty()) {
        state.SkipWithError("gdb or gdbserver is not installed: skipped");
        return;
    }
    Printer printer;
    if (!printer.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const int pid = printer.child.pid();
    // gdbserver's standard input and output are /dev/null, and gdb's
    // output: what gdbserver prints for the dprintf goes nowhere.
    const ChildStreams quiet{ChildStreams::In::null, -1, ChildStreams::Other::null};
    GdbserverProcess server(pid, quiet);
    const std::string& port = server.port();
    if (port.empty()) {
        state.SkipWithError("gdbserver did not listen");
        return;
    }
    // gdb keeps reading commands from a pipe that stays open: it stays
    // connected while the loop runs.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    Fd keep(in[1]);
    Fd gdb_in(in[0]);
    Child gdb({"gdb", "-nx", "-q", "-ex", "set remotetimeout 10", "-ex", "set sysroot /", "-ex",
               "target remote 127.0.0.1:" + port, "-ex", "set dprintf-style agent", "-ex",
               "dprintf *0x" + hex(printer.here) + ",\"n=%lu\\n\", n", "-ex", "set var go=1", "-ex", "continue",
               VYR_DEBUGGEE_PRINTER},
              STDERR_FILENO, {ChildStreams::In::fd, gdb_in.get(), ChildStreams::Other::null});
    gdb_in = Fd();
    if (!wait_count(pid, printer.counter, 0, 100)) {
        state.SkipWithError("the loop did not start under gdb");
        return;
    }
    const uint64_t from = peek(pid, printer.counter);
    Meter meter(server.pid());
    for (auto _ : state) {
        if (!wait_count(pid, printer.counter, peek(pid, printer.counter), kHits)) {
            state.SkipWithError("the loop stalled");
            return;
        }
    }
    meter.stop();
    const double cpu = meter.cpu_ns();
    const uint64_t hits = peek(pid, printer.counter) - from;
    if (hits == 0) {
        state.SkipWithError("no hits");
        return;
    }
    const double gdb_ns = meter.wall_ns() / static_cast<double>(hits);
    if (agent_ns_per_hit > 0)
        state.counters["agent_vs_gdbserver"] = agent_ns_per_hit / gdb_ns;
    if (agent_cpu_ns_per_hit > 0 && cpu > 0)
        state.counters["agent_cpu_vs_gdbserver"] = agent_cpu_ns_per_hit / (cpu / static_cast<double>(hits));
    report_cpu(state, cpu, meter.wall_ns(), hits);
    state.SetItemsProcessed(static_cast<int64_t>(hits));
}

BENCHMARK(BM_AgentDPrintf)->UseRealTime();
BENCHMARK(BM_GdbserverDPrintf)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
