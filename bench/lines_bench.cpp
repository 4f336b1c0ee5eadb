// Code addresses to file:line in the generated DWARF benchmark library
// (bench/make-dwarf-lib.sh): 10,000 random code addresses mapped through the
// unit address ranges and the line programs, beside llvm-symbolizer-14 and
// addr2line given the same addresses in the same run. The cold rounds build
// the DWARF cache and load line programs from scratch, as the peers do in
// their processes; the warm rounds look up with everything loaded. Before
// timing, the answers are compared with both peers' (mismatch counters).
// The process rounds run this program as a peer would run: a fresh process
// that opens the library, reads the addresses on its input and prints one
// answer a line; each round also runs llvm-symbolizer, so that the time and
// peak resident set ratios come from the same moments of a shared machine.
//   VYR_DWARF_BENCH_LIB: the library (default build/bench/dwarf-lib/libdwarfbench.so)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_lines.h"
#include "services/dwarf/dwarf_ranges.h"
#include "services/elf/elf.h"

namespace {

constexpr unsigned kAddresses = 10000;

std::string library() {
    const char* env = getenv("VYR_DWARF_BENCH_LIB");
    return env != nullptr ? env : "build/bench/dwarf-lib/libdwarfbench.so";
}

void no_tick(void (*)(void*), void*, uint64_t) {}

ElfFile* open_library() {
    static bool done = false;
    if (!done) {
        done = true;
        ini_trace();
        ini_events_queue();
        ElfEngineHooks hooks = {};
        hooks.post_tick = no_tick;
        elf_set_engine_hooks(&hooks);
        ini_dwarf_tables();
    }
    return elf_open(library().c_str());
}

// The full name of a row's file as the peers print it.
std::string file_name(const CompUnit* unit, const LineFile& f) {
    std::string name = f.name != nullptr ? f.name : "";
    if (name.empty() || name[0] == '/')
        return name;
    std::string dir = f.dir != nullptr ? f.dir : "";
    if (!dir.empty() && dir[0] != '/' && unit->comp_dir != nullptr)
        dir = std::string(unit->comp_dir) + "/" + dir;
    return dir.empty() ? name : dir + "/" + name;
}

// The row that holds a link-time address, or null.
const LineState* row_at(DwarfCache* cache, uint64_t addr, CompUnit** unit_out) {
    UnitAddressRange* r = find_comp_unit_addr_range(cache, nullptr, addr, addr);
    if (r == nullptr)
        return nullptr;
    CompUnit* unit = r->unit;
    load_line_numbers(unit);
    const LineState* end = unit->states + unit->state_cnt;
    const LineState* it = std::upper_bound(static_cast<const LineState*>(unit->states), end, addr,
                                           [](uint64_t a, const LineState& s) { return a < s.addr; });
    if (it == unit->states)
        return nullptr;
    --it;
    if (it->flags & LINE_END_SEQUENCE)
        return nullptr;
    *unit_out = unit;
    return it;
}

// Our answer for each address: "file:line", "??:0" when unknown.
std::vector<std::string> answers(DwarfCache* cache, const std::vector<uint64_t>& addrs) {
    std::vector<std::string> out;
    for (uint64_t a : addrs) {
        CompUnit* unit = nullptr;
        const LineState* s = nullptr;
        trap_run([&] { s = row_at(cache, a, &unit); });
        out.push_back(s == nullptr ? "??:0" : file_name(unit, unit->files[s->file]) + ":" + std::to_string(s->line));
    }
    return out;
}

struct Fixture {
    ElfFile* file = nullptr;
    std::vector<uint64_t> addrs;
    std::string input; // the addresses, one a line, for the peers
};

Fixture& fixture() {
    static Fixture f;
    static bool done = false;
    if (done)
        return f;
    done = true;
    f.file = open_library();
    if (f.file == nullptr)
        return f;
    DwarfCache* cache = nullptr;
    if (trap_run([&] { cache = get_dwarf_cache(f.file); }) != 0 || cache->addr_ranges_cnt == 0) {
        f.file = nullptr;
        return f;
    }
    // Addresses spread over the code by size: a random byte of a random
    // position in the concatenated ranges.
    uint64_t total = 0;
    for (uint32_t i = 0; i < cache->addr_ranges_cnt; i++) total += cache->addr_ranges[i].size;
    std::mt19937_64 rng(10000);
    for (unsigned n = 0; n < kAddresses; n++) {
        uint64_t k = rng() % total;
        uint32_t i = 0;
        while (k >= cache->addr_ranges[i].size) k -= cache->addr_ranges[i++].size;
        f.addrs.push_back(cache->addr_ranges[i].addr + k);
    }
    char buf[32];
    for (uint64_t a : f.addrs) {
        snprintf(buf, sizeof buf, "0x%" PRIx64 "\n", a);
        f.input += buf;
    }
    return f;
}

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "lines_bench";
    buf[n] = 0;
    return buf;
}

constexpr const char* kLaunchFlag = "--launch";

// The launcher between this program and a peer: a process forked from this
// one starts with this one's resident pages, and a peak taken over its life
// would count them. The small launcher starts the peer and reports the
// peer's own peak (KB) on descriptor 3.
int launch(char** argv) {
    fcntl(3, F_SETFD, FD_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) < 0)
        return 127;
    dprintf(3, "%ld\n", ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs a peer with the addresses on its input; its output lines, and its
// peak resident set in KB.
std::vector<std::string> run_peer(const std::vector<std::string>& peer_argv, const std::string& input, long* max_rss) {
    std::vector<std::string> argv = {self_path(), kLaunchFlag};
    argv.insert(argv.end(), peer_argv.begin(), peer_argv.end());
    int out[2], rss[2];
    if (pipe(out) != 0)
        return {};
    if (pipe(rss) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    std::string tmp = "/tmp/lines-bench-" + std::to_string(getpid());
    { std::ofstream(tmp) << input; }
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen(tmp.c_str(), "r", stdin) == nullptr)
            _exit(127);
        dup2(out[1], 1);
        dup2(rss[1], 3);
        close(out[0]);
        close(rss[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(rss[1]);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(tmp.c_str());
    char num[32] = {};
    ssize_t got = read(rss[0], num, sizeof num - 1);
    close(rss[0]);
    *max_rss = got > 0 ? strtol(num, nullptr, 10) : 0;
    std::vector<std::string> lines;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> symbolizer_argv() {
    return {"llvm-symbolizer-14", "--obj=" + library(), "--no-inlines", "--functions=none", "--output-style=GNU"};
}
std::vector<std::string> addr2line_argv() { return {"addr2line", "-e", library()}; }

// "file:line" of a peer's line, discriminator notes dropped.
std::string peer_answer(const std::string& line) {
    std::string s = line.substr(0, line.find(' '));
    return s;
}

unsigned mismatches(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
    unsigned n = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        if (i >= theirs.size() || peer_answer(theirs[i]) != ours[i]) {
            if (n < 3)
                fprintf(stderr, "  differs: ours %s, peer %s\n", ours[i].c_str(),
                        i < theirs.size() ? theirs[i].c_str() : "(none)");
            n++;
        }
    }
    return n;
}

void BM_LinesCold(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.file == nullptr) {
        state.SkipWithError(("cannot read " + library() + " (run bench/make-dwarf-lib.sh)").c_str());
        return;
    }
    static bool compared = false;
    if (!compared) {
        compared = true;
        std::vector<std::string> ours = answers(get_dwarf_cache(f.file), f.addrs);
        long rss = 0;
        state.counters["mismatch_llvm_symbolizer"] = mismatches(ours, run_peer(symbolizer_argv(), f.input, &rss));
        state.counters["mismatch_addr2line"] = mismatches(ours, run_peer(addr2line_argv(), f.input, &rss));
    }
    free_dwarf_cache(f.file);
    dio_CloseELF(f.file);
    double build_ms = 0, lookup_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        DwarfCache* cache = nullptr;
        if (trap_run([&] { cache = get_dwarf_cache(f.file); }) != 0) {
            state.SkipWithError("cannot build the DWARF cache");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(answers(cache, f.addrs));
        auto t2 = std::chrono::steady_clock::now();
        build_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        lookup_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        state.PauseTiming();
        free_dwarf_cache(f.file);
        dio_CloseELF(f.file);
        state.ResumeTiming();
    }
    // Memory is measured by the process rounds: a round here reuses the
    // heap the round before gave back.
    state.counters["addresses_per_s"] =
        benchmark::Counter(static_cast<double>(kAddresses), benchmark::Counter::kIsIterationInvariantRate);
    // Where a cold round goes: building the cache (entries, public names,
    // address ranges) and the lookups that load line programs.
    state.counters["cache_build_ms"] = build_ms / static_cast<double>(state.iterations());
    state.counters["lookups_ms"] = lookup_ms / static_cast<double>(state.iterations());
}

void BM_LinesWarm(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.file == nullptr) {
        state.SkipWithError(("cannot read " + library()).c_str());
        return;
    }
    DwarfCache* cache = get_dwarf_cache(f.file);
    answers(cache, f.addrs);
    for (auto _ : state) benchmark::DoNotOptimize(answers(cache, f.addrs));
    state.counters["addresses_per_s"] =
        benchmark::Counter(static_cast<double>(kAddresses), benchmark::Counter::kIsIterationInvariantRate);
}

void peer(benchmark::State& state, const std::vector<std::string>& argv) {
    Fixture& f = fixture();
    if (f.file == nullptr) {
        state.SkipWithError(("cannot read " + library()).c_str());
        return;
    }
    long max_rss = 0;
    for (auto _ : state) {
        std::vector<std::string> lines = run_peer(argv, f.input, &max_rss);
        if (lines.size() < kAddresses) {
            state.SkipWithError((argv[0] + " failed").c_str());
            return;
        }
    }
    state.counters["peak_rss_kb"] = static_cast<double>(max_rss);
    state.counters["addresses_per_s"] =
        benchmark::Counter(static_cast<double>(kAddresses), benchmark::Counter::kIsIterationInvariantRate);
}

constexpr const char* kProcessFlag = "--lines-process";

// The process rounds' program: the library opened, the cache built and the
// line programs loaded in a fresh process, one answer a line for the
// addresses on the input.
int lines_process() {
    ElfFile* file = open_library();
    if (file == nullptr)
        return 1;
    DwarfCache* cache = nullptr;
    if (int e = trap_run([&] { cache = get_dwarf_cache(file); }); e != 0) {
        fprintf(stderr, "error: %s\n", errno_to_str(e));
        return 1;
    }
    std::vector<uint64_t> addrs;
    char line[64];
    while (fgets(line, sizeof line, stdin) != nullptr) addrs.push_back(strtoull(line, nullptr, 16));
    std::string out;
    for (const std::string& a : answers(cache, addrs)) {
        out += a;
        out += '\n';
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LinesProcess(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.file == nullptr) {
        state.SkipWithError(("cannot read " + library()).c_str());
        return;
    }
    std::vector<std::string> ours_argv = {self_path(), kProcessFlag};
    std::vector<double> ours_s, theirs_s, ratios;
    std::vector<long> ours_kb, theirs_kb;
    unsigned mismatch = 0;
    bool ours_first = true;
    for (auto _ : state) {
        // The two take turns at going first, and each round's pair of runs
        // gives one ratio: the speed of a shared machine drifts more between
        // rounds than between the two runs of one round.
        std::vector<std::string> ours, theirs;
        auto run_ours = [&] {
            long rss = 0;
            auto t0 = std::chrono::steady_clock::now();
            ours = run_peer(ours_argv, f.input, &rss);
            ours_s.push_back(seconds_since(t0));
            ours_kb.push_back(rss);
        };
        auto run_theirs = [&] {
            state.PauseTiming();
            long rss = 0;
            auto t0 = std::chrono::steady_clock::now();
            theirs = run_peer(symbolizer_argv(), f.input, &rss);
            theirs_s.push_back(seconds_since(t0));
            theirs_kb.push_back(rss);
            state.ResumeTiming();
        };
        if (ours_first) {
            run_ours();
            run_theirs();
        } else {
            run_theirs();
            run_ours();
        }
        ours_first = !ours_first;
        if (ours.size() < kAddresses || theirs.size() < kAddresses) {
            state.SkipWithError("a process round failed");
            return;
        }
        ratios.push_back(ours_s.back() / theirs_s.back());
        state.PauseTiming();
        mismatch = mismatches(ours, theirs);
        state.ResumeTiming();
    }
    auto median = [](auto v) {
        std::sort(v.begin(), v.end());
        return static_cast<double>(v[v.size() / 2]);
    };
    state.counters["mismatch_llvm_symbolizer"] = mismatch;
    state.counters["peak_rss_kb"] = median(ours_kb);
    state.counters["llvm_symbolizer_peak_rss_kb"] = median(theirs_kb);
    state.counters["llvm_symbolizer_ms"] = median(theirs_s) * 1000;
    // Below 1: faster, or smaller, than llvm-symbolizer; the time is the
    // median of the rounds' ratios.
    state.counters["time_vs_llvm_symbolizer"] = median(ratios);
    state.counters["rss_vs_llvm_symbolizer"] = median(ours_kb) / median(theirs_kb);
}

void BM_LlvmSymbolizer(benchmark::State& state) { peer(state, symbolizer_argv()); }
void BM_Addr2line(benchmark::State& state) { peer(state, addr2line_argv()); }

BENCHMARK(BM_LinesCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LinesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinesProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_LlvmSymbolizer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Addr2line)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], kProcessFlag) == 0)
        return lines_process();
    if (argc >= 3 && strcmp(argv[1], kLaunchFlag) == 0)
        return launch(argv + 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
