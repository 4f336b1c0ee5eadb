// Breakpoint hits over TCP loopback: a thread of a loop that calls a
// function stops at a breakpoint on the function, the client sees the
// contextSuspended event and resumes it, round trip after round trip; beside
// it, in the same run, gdbserver attached to the same program with a "Z0"
// breakpoint, resumed from each stop as gdb does it: "z0", a step, "Z0", then
// a continue until the next stop reply. Both check that the loop really ran
// between two stops. A second pair counts hits of a breakpoint whose
// condition is false ("0" for the agent, an agent-expression "0" that
// gdbserver evaluates in place), which never stop:
// the time per false hit. The gdbserver benchmarks report the agent's time
// per hit over gdbserver's as "agent_vs_gdbserver". gdbserver is skipped with
// a message when it is not installed. Each side also reports its server's
// CPU time per hit beside its wall time ("cpu_us_per_op", "wall_us_per_op",
// counted by the scheduler over all the server's threads) and the gdbserver
// benchmarks the ratio of the two CPU times ("agent_cpu_vs_gdbserver").
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory (../main/agent); gdbserver through VYR_GDBSERVER_PATH, else
// the PATH. Run it inside a private network namespace.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <elf.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/support/cpu_report.h"
#include "bench/support/cpu_usage.h"
#include "bench/support/debuggee.h"
#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

// `pattern`, the address of its first occurrence in the symbol's bytes
// instead (0 when it is not there).
uint64_t elf_symbol(const char* path, const char* name, const std::string& pattern = "") {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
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
    for (unsigned i = 0; i < eh->e_shnum && value == 0; i++) {
        if (sh[i].sh_type != SHT_SYMTAB)
            continue;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
        const char* strs = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
            if (std::strcmp(strs + syms[k].st_name, name) != 0)
                continue;
            value = syms[k].st_value;
            if (!pattern.empty()) {
                const Elf64_Shdr& sec = sh[syms[k].st_shndx];
                const char* code = reinterpret_cast<const char*>(base + sec.sh_offset + (value - sec.sh_addr));
                const size_t at = std::string(code, syms[k].st_size).find(pattern);
                value = at == std::string::npos ? 0 : value + at;
            }
            break;
        }
    }
    munmap(map, size);
    return value;
}

// One byte of code, written past its page protection.
bool poke_code(int pid, uint64_t addr, uint8_t v) {
    Fd fd(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
    return fd && pwrite(fd.get(), &v, 1, static_cast<off_t>(addr)) == 1;
}

// The looper with the addresses of `go`, `calls` and `work`.
struct Looper {
    Child child{{VYR_DEBUGGEE_LOOPER}, STDOUT_FILENO};
    uint64_t go = 0;
    uint64_t calls = 0;
    uint64_t work = 0;
    uint64_t own_int3 = 0; // the stop the program makes for other tests
    bool start() {
        calls = std::strtoull(child.expect(std::regex("calls=(0x[0-9a-f]+)\n")).c_str(), nullptr, 16);
        go = std::strtoull(child.expect(std::regex("go=(0x[0-9a-f]+)\n")).c_str(), nullptr, 16);
        const uint64_t w = elf_symbol(VYR_DEBUGGEE_LOOPER, "work");
        const uint64_t c = elf_symbol(VYR_DEBUGGEE_LOOPER, "calls");
        if (calls == 0 || go == 0 || w == 0 || c == 0)
            return false;
        work = calls - c + w;
        const uint64_t i = elf_symbol(VYR_DEBUGGEE_LOOPER, "main", "\x31\xc0\xcc");
        if (i != 0)
            own_int3 = calls - c + i + 2;
        return true;
    }
};

// False hits counted per benchmark iteration.
constexpr uint64_t kFalseHits = 200;

// Time per hit of the agent benchmarks: stopping hits, false conditional hits.
double agent_ns_per_hit[2] = {0, 0};
double agent_cpu_ns_per_hit[2] = {0, 0};

void BM_AgentBreakpointHit(benchmark::State& state) {
    const bool false_condition = state.range(0) != 0;
    Looper looper;
    if (!looper.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const int pid = looper.child.pid();
    AgentSession agent(pid);
    if (!agent.ok() || !poke(pid, looper.go, 1)) {
        state.SkipWithError("attach failed");
        return;
    }
    const int fd = agent.fd();
    Reader& r = agent.reader();
    const std::string& thread = agent.thread();
    std::string bp = "{\"ID\":\"b\",\"Enabled\":true,\"Location\":\"0x" + hex(looper.work) + "\"";
    if (false_condition)
        bp += ",\"Condition\":\"0\"";
    bp += "}";
    send_all(fd, message({"C", "b", "Breakpoints", "add", bp}));
    if (!await(r, "b", nullptr)) {
        state.SkipWithError("the breakpoint was refused");
        return;
    }
    const std::string resume = message({"C", "r", "RunControl", "resume", thread, "0", "1"});
    // The first hit plants nothing new: it only brings the loop to the breakpoint.
    if (!send_all(fd, resume) || !await(r, "r", false_condition ? "contextResumed" : "contextSuspended")) {
        state.SkipWithError("no first hit");
        return;
    }
    const uint64_t calls_before = peek(pid, looper.calls);
    Meter meter(agent.agent_pid());
    uint64_t hits = 0;
    for (auto _ : state) {
        if (false_condition) {
            const uint64_t from = peek(pid, looper.calls);
            if (!wait_count(pid, looper.calls, from, kFalseHits)) {
                state.SkipWithError("the loop stalled");
                return;
            }
            hits += kFalseHits;
        } else {
            if (!send_all(fd, resume) || !await(r, "r", "contextSuspended")) {
                state.SkipWithError("round trip failed");
                return;
            }
            hits++;
        }
    }
    meter.stop();
    const double cpu = meter.cpu_ns();
    // Each stop after the first is one more call of the function.
    if (!false_condition && peek(pid, looper.calls) - calls_before != hits) {
        state.SkipWithError("the loop did not run between two stops");
        return;
    }
    if (hits > 0) {
        agent_ns_per_hit[false_condition ? 1 : 0] = meter.wall_ns() / static_cast<double>(hits);
        agent_cpu_ns_per_hit[false_condition ? 1 : 0] = cpu < 0 ? 0 : cpu / static_cast<double>(hits);
    }
    report_cpu(state, cpu, meter.wall_ns(), hits);
    state.SetItemsProcessed(static_cast<int64_t>(hits));
}

// ---- gdbserver ----

// Expands the run-length encoding of a reply ("x*n": x repeated n - 29 more times).
std::string rsp_expand(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '*' && i + 1 < in.size() && !out.empty()) {
            out.append(static_cast<size_t>(in[i + 1] - 29), out.back());
            i++;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The PC (register 0x10) of a stop reply; 0 when it is not there.
uint64_t stop_pc(const std::string& reply) {
    const std::string t = rsp_expand(reply);
    const size_t at = t.find(";10:");
    if (at == std::string::npos || at + 4 + 16 > t.size())
        return 0;
    uint64_t pc = 0;
    for (int i = 7; i >= 0; i--) pc = pc << 8 | std::strtoul(t.substr(at + 4 + 2 * i, 2).c_str(), nullptr, 16);
    return pc;
}

void BM_GdbserverBreakpointHit(benchmark::State& state) {
    const bool false_condition = state.range(0) != 0;
    const std::string gdbserver = gdbserver_path();
    if (gdbserver.empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Looper looper;
    if (!looper.start()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const int pid = looper.child.pid();
    GdbserverSession server(pid);
    if (!server.ok() || !poke(pid, looper.go, 1)) {
        state.SkipWithError(server.reachable() ? "gdbserver handshake failed" : "cannot reach gdbserver");
        return;
    }
    const int fd = server.fd();
    Reader& r = server.reader();
    const bool acks = server.acks();
    bool ok = true;
    // A false condition as agent-expression bytecode: const8 0, end.
    const std::string z0 = "Z0," + hex(looper.work) + ",1" + (false_condition ? ";X3,220027" : "");
    if (server.call(z0, &ok) != "OK") {
        state.SkipWithError("gdbserver refused the breakpoint");
        return;
    }
    const std::string z0_remove = "z0," + hex(looper.work) + ",1";
    const std::string thread = "p" + hex(static_cast<uint64_t>(pid)) + "." + hex(static_cast<uint64_t>(pid));
    const std::string step = "vCont;s:" + thread;
    const std::string cont_body = "vCont;c:" + thread;
    const std::string cont = rsp_packet(cont_body);
    // gdbserver would leave the PC on the program's own int3, which a
    // debugger moves past: it becomes a nop before the loop starts.
    if (looper.own_int3 == 0 || !poke_code(pid, looper.own_int3, 0x90)) {
        state.SkipWithError("cannot take out the program's own int3");
        return;
    }
    if (false_condition && !send_all(fd, cont))
        ok = false;
    const uint64_t calls_before = peek(pid, looper.calls);
    Meter meter(server.server_pid());
    uint64_t hits = 0;
    for (auto _ : state) {
        if (false_condition) {
            const uint64_t from = peek(pid, looper.calls);
            if (!wait_count(pid, looper.calls, from, kFalseHits)) {
                state.SkipWithError("the loop stalled");
                return;
            }
            hits += kFalseHits;
            continue;
        }
        // A "c" from the breakpoint's own address would only meet the same
        // int3 again: like gdb, the client takes the breakpoint out, steps
        // the thread past it, puts it back and continues, each packet
        // answered before the next.
        if (hits > 0 &&
            (server.call(z0_remove, &ok) != "OK" || !is_stop(server.call(step, &ok)) || server.call(z0, &ok) != "OK"))
            ok = false;
        const std::string reply = ok ? server.call(cont_body, &ok) : std::string();
        if (!ok || !is_stop(reply) || stop_pc(reply) != looper.work) {
            std::fprintf(stderr, "gdbserver answered: %s\n", reply.c_str());
            state.SkipWithError("round trip failed");
            return;
        }
        hits++;
    }
    meter.stop();
    const double cpu = meter.cpu_ns();
    // The first "c" comes from before the loop; each later stop is one more call.
    if (!false_condition && hits > 0 && peek(pid, looper.calls) - calls_before != hits - 1) {
        state.SkipWithError("the loop did not run between two stops");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(hits));
    if (hits > 0) {
        const double gdb_ns = meter.wall_ns() / static_cast<double>(hits);
        const double agent_ns = agent_ns_per_hit[false_condition ? 1 : 0];
        if (agent_ns > 0)
            state.counters["agent_vs_gdbserver"] = agent_ns / gdb_ns;
        const double agent_cpu = agent_cpu_ns_per_hit[false_condition ? 1 : 0];
        if (agent_cpu > 0 && cpu > 0)
            state.counters["agent_cpu_vs_gdbserver"] = agent_cpu / (cpu / static_cast<double>(hits));
    }
    report_cpu(state, cpu, meter.wall_ns(), hits);
    if (false_condition) {
        send_all(fd, "\x03");
        rsp_read(r, &ok);
        if (acks)
            send_all(fd, "+");
    }
    server.call("D", &ok);
}

BENCHMARK(BM_AgentBreakpointHit)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_GdbserverBreakpointHit)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
