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

#include "bench/support/cpu_usage.h"
#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

// Hits counted per benchmark iteration.
constexpr uint64_t kHits = 2000;

uint64_t peek(int pid, uint64_t addr) {
    uint64_t v = 0;
    iovec local{&v, sizeof(v)};
    iovec remote{reinterpret_cast<void*>(addr), sizeof(v)};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof(v))
        return 0;
    return v;
}

bool poke(int pid, uint64_t addr, uint64_t v) {
    iovec local{&v, sizeof(v)};
    iovec remote{reinterpret_cast<void*>(addr), sizeof(v)};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == sizeof(v);
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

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

// Waits until the loop passed `n` more times; false when it stalls.
bool wait_counter(int pid, uint64_t counter, uint64_t from, uint64_t n) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (peek(pid, counter) - from >= n)
            return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > kGuardMs / 1000)
            return false;
        timespec ts{0, 200000};
        nanosleep(&ts, nullptr);
    }
}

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

void report_cpu(benchmark::State& state, double cpu_ns, double wall_ns, uint64_t ops) {
    if (ops == 0 || cpu_ns < 0)
        return;
    state.counters["cpu_us_per_op"] = cpu_ns / 1e3 / static_cast<double>(ops);
    state.counters["wall_us_per_op"] = wall_ns / 1e3 / static_cast<double>(ops);
}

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
    std::string stream;
    for (;;) {
        std::vector<std::string> m = read_message(r);
        if (m.empty()) {
            state.SkipWithError("no reply to open");
            return;
        }
        if (m.size() >= 4 && m[0] == "R" && m[1] == "o") {
            stream = m[3];
            break;
        }
    }
    send_all(fd, message({"C", "c", "Streams", "connect", stream}));
    if (!await(r, "c", nullptr)) {
        state.SkipWithError("cannot connect to the stream");
        return;
    }
    const std::string bp = "{\"ID\":\"d\",\"Enabled\":true,\"Location\":\"" + hex(printer.here) +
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
    timespec t0{};
    timespec t1{};
    const double cpu0 = process_cpu_ns(agent.agent_pid());
    const uint64_t from = check.lines;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        if (!read_lines(check.lines + kHits)) {
            state.SkipWithError("reading the stream failed");
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double cpu = cpu0 < 0 ? -1 : process_cpu_ns(agent.agent_pid()) - cpu0;
    const uint64_t hits = check.lines - from;
    if (!check.ok || peek(pid, printer.counter) + 1 < check.lines) {
        state.SkipWithError("the lines did not count the hits one by one");
        return;
    }
    agent_ns_per_hit = elapsed_ns(t0, t1) / static_cast<double>(hits);
    agent_cpu_ns_per_hit = cpu < 0 ? 0 : cpu / static_cast<double>(hits);
    report_cpu(state, cpu, elapsed_ns(t0, t1), hits);
    state.SetItemsProcessed(static_cast<int64_t>(hits));
}

// A program with standard input from `in` (or /dev/null), standard output
// to /dev/null and standard error to a pipe that expect() reads; killed and
// reaped at the end.
class Quiet {
public:
    Quiet(const std::vector<std::string>& argv, int in) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            dup2(in >= 0 ? in : null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(err[1]);
        err_ = Fd(err[0]);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    ~Quiet() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }
    std::string expect(const std::regex& re) {
        std::smatch m;
        while (!std::regex_search(text_, m, re)) {
            pollfd p{err_.get(), POLLIN, 0};
            if (poll(&p, 1, kGuardMs) <= 0)
                return "";
            char buf[1024];
            ssize_t n = ::read(err_.get(), buf, sizeof(buf));
            if (n <= 0)
                return "";
            text_.append(buf, static_cast<size_t>(n));
        }
        return m[1];
    }

private:
    int pid_ = -1;
    Fd err_;
    std::string text_;
};

bool has_program(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void BM_GdbserverDPrintf(benchmark::State& state) {
    const std::string gdbserver = gdbserver_path();
    if (gdbserver.empty() || !has_program("gdb")) {
        state.SkipWithError("gdb or gdbserver is not installed: skipped");
        return;
    }
    Printer printer;
    if (!printer.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const int pid = printer.child.pid();
    Quiet server({gdbserver, "--attach", "127.0.0.1:0", std::to_string(pid)}, -1);
    const std::string port = server.expect(std::regex("Listening on port ([0-9]+)"));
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
    Quiet gdb({"gdb", "-nx", "-q", "-ex", "set remotetimeout 10", "-ex", "set sysroot /", "-ex",
               "target remote 127.0.0.1:" + port, "-ex", "set dprintf-style agent", "-ex",
               "dprintf *" + hex(printer.here) + ",\"n=%lu\\n\", n", "-ex", "set var go=1", "-ex", "continue",
               VYR_DEBUGGEE_PRINTER},
              gdb_in.get());
    gdb_in = Fd();
    if (!wait_counter(pid, printer.counter, 0, 100)) {
        state.SkipWithError("the loop did not start under gdb");
        return;
    }
    timespec t0{};
    timespec t1{};
    const double cpu0 = process_cpu_ns(server.pid());
    const uint64_t from = peek(pid, printer.counter);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        if (!wait_counter(pid, printer.counter, peek(pid, printer.counter), kHits)) {
            state.SkipWithError("the loop stalled");
            return;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double cpu = cpu0 < 0 ? -1 : process_cpu_ns(server.pid()) - cpu0;
    const uint64_t hits = peek(pid, printer.counter) - from;
    if (hits == 0) {
        state.SkipWithError("no hits");
        return;
    }
    const double gdb_ns = elapsed_ns(t0, t1) / static_cast<double>(hits);
    if (agent_ns_per_hit > 0)
        state.counters["agent_vs_gdbserver"] = agent_ns_per_hit / gdb_ns;
    if (agent_cpu_ns_per_hit > 0 && cpu > 0)
        state.counters["agent_cpu_vs_gdbserver"] = agent_cpu_ns_per_hit / (cpu / static_cast<double>(hits));
    report_cpu(state, cpu, elapsed_ns(t0, t1), hits);
    state.SetItemsProcessed(static_cast<int64_t>(hits));
}

BENCHMARK(BM_AgentDPrintf)->UseRealTime();
BENCHMARK(BM_GdbserverDPrintf)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
