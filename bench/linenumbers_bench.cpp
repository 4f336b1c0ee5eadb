// Code addresses to source lines through the agent's LineNumbers service:
// "mapToSource" [a, a + 1) over TCP loopback for 10,000 random code
// addresses of the generated DWARF-4 library (bench/make-dwarf-lib.sh),
// preloaded into a sleeping debuggee the agent attaches to. The cold pass is
// the first one after the attach (the agent reads the debug information);
// the warm pass repeats the addresses. Beside it, in the same run, the peers
// answer the same addresses from the library file: llvm-symbolizer-14 (one
// process reading all addresses) and gdb in batch mode ("info line *ADDR"
// for each). A third agent pass keeps 64 commands in flight, as a client
// that does not wait for each reply. Before the times, the agent's answers
// are compared with llvm-symbolizer's (file base name and line) and between
// the passes. Reported: wall and CPU time per address of each, the ratios of
// the agent's passes over each peer, and the peak resident set of each.
//   VYR_DWARF_BENCH_LIB: the library (default build/bench/dwarf-lib/libdwarfbench.so)
// Run it inside a private network namespace with loopback up.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/dwarf_lib.h"
#include "bench/support/peer_wire.h"

namespace {

using namespace vyr_bench;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// One pass of mapToSource over every address, `depth` commands in flight
// (1: each reply awaited before the next command); the "file:line" answers.
std::vector<std::string> agent_pass(Session& s, const std::string& process, const std::vector<uint64_t>& at,
                                    size_t depth = 1) {
    std::vector<std::string> answers(at.size(), "??:0");
    const std::regex line_re("\"SLine\":([0-9]+)");
    const std::regex file_re("\"File\":\"([^\"]*)\"");
    size_t sent = 0;
    size_t done = 0;
    while (done < at.size()) {
        while (sent < at.size() && sent - done < depth) {
            send_all(s.fd, message({"C", std::to_string(sent), "LineNumbers", "mapToSource", process,
                                    std::to_string(at[sent]), std::to_string(at[sent] + 1)}));
            sent++;
        }
        std::vector<std::string> m = read_message(*s.reader);
        if (m.empty())
            break;
        if (m.size() < 2 || m[0] != "R")
            continue;
        const size_t i = std::stoul(m[1]);
        done++;
        std::smatch line;
        std::smatch file;
        if (i < answers.size() && m.size() >= 4 && std::regex_search(m[3], line, line_re) &&
            std::regex_search(m[3], file, file_re))
            answers[i] = base_name(file[1]) + ":" + std::string(line[1]);
    }
    return answers;
}

void BM_MapToSource(benchmark::State& state) {
    const std::vector<uint64_t> link = code_addresses();
    if (link.empty()) {
        state.SkipWithError(("no functions in " + library() + "; build the target dwarf_bench_lib").c_str());
        return;
    }
    setenv("LD_PRELOAD", library().c_str(), 1);
    Child sleeper({VYR_DEBUGGEE_SLEEPER}, STDOUT_FILENO);
    unsetenv("LD_PRELOAD");
    if (sleeper.expect(std::regex("naps=(0x[0-9a-f]+)\n")).empty()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const uint64_t base = load_base(sleeper.pid());
    if (base == 0) {
        state.SkipWithError("the library is not mapped in the debuggee");
        return;
    }
    std::vector<uint64_t> at;
    for (uint64_t a : link) at.push_back(base + a);
    char in_path[] = "/tmp/vyr-lines-in-XXXXXX";
    const int in = mkstemp(in_path);
    char gdb_path[] = "/tmp/vyr-lines-gdb-XXXXXX";
    const int gdb_in = mkstemp(gdb_path);
    {
        std::string text;
        std::string gdb;
        char buf[64];
        for (uint64_t a : link) {
            std::snprintf(buf, sizeof(buf), "0x%llx\n", static_cast<unsigned long long>(a));
            text += buf;
            gdb += "info line *" + std::string(buf);
        }
        if (write(in, text.data(), text.size()) < 0 || write(gdb_in, gdb.data(), gdb.size()) < 0) {
            state.SkipWithError("cannot write the address lists");
            return;
        }
        close(in);
        close(gdb_in);
    }
    const std::string process = "\"P" + std::to_string(sleeper.pid()) + "\"";
    for (auto _ : state) {
        AgentServer agent_server;
        Fd fd = agent_server.port() == 0 ? Fd() : connect_loopback(agent_server.port());
        Reader reader(fd.get());
        const pid_t agent = agent_server.pid();
        if (fd.get() < 0 || read_message(reader).empty() ||
            !send_all(fd.get(), message({"E", "Locator", "Hello", "[]"})) ||
            !send_all(fd.get(), message({"C", "a", "Processes", "attach", process})) ||
            !await(reader, "a", "contextSuspended")) {
            state.SkipWithError("the agent did not attach");
            break;
        }
        Session session{fd.get(), &reader};
        double t0 = now_s();
        double c0 = agent > 0 ? cpu_seconds(agent) : 0;
        const std::vector<std::string> cold = agent_pass(session, process, at);
        const double cold_wall = now_s() - t0;
        const double cold_cpu = agent > 0 ? cpu_seconds(agent) - c0 : 0;
        t0 = now_s();
        c0 = agent > 0 ? cpu_seconds(agent) : 0;
        const std::vector<std::string> warm = agent_pass(session, process, at);
        const double warm_wall = now_s() - t0;
        const double warm_cpu = agent > 0 ? cpu_seconds(agent) - c0 : 0;
        t0 = now_s();
        c0 = agent > 0 ? cpu_seconds(agent) : 0;
        const std::vector<std::string> piped = agent_pass(session, process, at, 64);
        const double piped_wall = now_s() - t0;
        const double piped_cpu = agent > 0 ? cpu_seconds(agent) - c0 : 0;
        const long agent_rss = agent > 0 ? peak_rss_kb(agent) : 0;

        const PeerRun sym = run_peer(
            {"llvm-symbolizer-14", "--obj=" + library(), "--no-inlines", "--functions=none", "--output-style=GNU"},
            in_path);
        const PeerRun gdb = run_peer({"gdb", "-batch", "-nx", "-x", gdb_path, library()}, "/dev/null");

        std::istringstream sym_lines(sym.output);
        std::string line;
        unsigned mismatch = 0;
        unsigned known = 0;
        for (size_t i = 0; i < at.size() && std::getline(sym_lines, line); i++) {
            const size_t colon = line.rfind(':');
            std::string theirs = base_name(line.substr(0, colon)) + ":" + line.substr(colon + 1);
            theirs = theirs.substr(0, theirs.find(' '));
            if (theirs == "??:0" || theirs.rfind(":0") == theirs.size() - 2)
                continue;
            known++;
            if (theirs != warm[i])
                mismatch++;
            if (cold[i] != warm[i])
                mismatch++;
            if (piped[i] != warm[i])
                mismatch++;
        }
        const double n = static_cast<double>(at.size());
        state.SetIterationTime(warm_wall);
        state.counters["addresses"] = n;
        state.counters["answered_by_llvm_symbolizer"] = known;
        state.counters["mismatch_llvm_symbolizer"] = mismatch;
        state.counters["agent_cold_us_per_addr"] = cold_wall / n * 1e6;
        state.counters["agent_cold_cpu_us_per_addr"] = cold_cpu / n * 1e6;
        state.counters["agent_warm_us_per_addr"] = warm_wall / n * 1e6;
        state.counters["agent_warm_cpu_us_per_addr"] = warm_cpu / n * 1e6;
        state.counters["agent_pipelined_us_per_addr"] = piped_wall / n * 1e6;
        state.counters["agent_pipelined_cpu_us_per_addr"] = piped_cpu / n * 1e6;
        state.counters["pipelined_vs_llvm_symbolizer"] = piped_wall / sym.wall;
        state.counters["pipelined_vs_gdb"] = piped_wall / gdb.wall;
        state.counters["llvm_symbolizer_us_per_addr"] = sym.wall / n * 1e6;
        state.counters["llvm_symbolizer_cpu_us_per_addr"] = sym.cpu / n * 1e6;
        state.counters["gdb_us_per_addr"] = gdb.wall / n * 1e6;
        state.counters["gdb_cpu_us_per_addr"] = gdb.cpu / n * 1e6;
        state.counters["warm_vs_llvm_symbolizer"] = warm_wall / sym.wall;
        state.counters["warm_vs_gdb"] = warm_wall / gdb.wall;
        state.counters["cold_vs_llvm_symbolizer"] = cold_wall / sym.wall;
        state.counters["cold_vs_gdb"] = cold_wall / gdb.wall;
        state.counters["agent_peak_rss_kb"] = static_cast<double>(agent_rss);
        state.counters["llvm_symbolizer_peak_rss_kb"] = static_cast<double>(sym.rss_kb);
        state.counters["gdb_peak_rss_kb"] = static_cast<double>(gdb.rss_kb);
    }
    unlink(in_path);
    unlink(gdb_path);
}

BENCHMARK(BM_MapToSource)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
