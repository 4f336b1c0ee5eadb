// Opening every ELF library in /usr/lib/x86_64-linux-gnu through the ELF file
// cache (headers checked, section and program headers read, section names,
// symbol-name hashes and debug-info names computed), beside a plain open and
// read of the ELF header and both header tables of the same files in the same
// run. Reports files per second and the growth of the peak resident set.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/fd.h"
#include "framework/trace.h"
#include "services/elf/elf.h"

namespace {

const char kLibDir[] = "/usr/lib/x86_64-linux-gnu";

std::vector<std::string> libraries() {
    static std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        DIR* d = opendir(kLibDir);
        if (d == nullptr)
            return out;
        while (dirent* e = readdir(d)) {
            std::string path = std::string(kLibDir) + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            char magic[4] = {};
            if (fd && read(fd.get(), magic, 4) == 4 && memcmp(magic, ELFMAG, SELFMAG) == 0)
                out.push_back(path);
        }
        closedir(d);
        return out;
    }();
    return paths;
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(strlen(key)));
    }
    return 0;
}

// Resets the peak resident set to the current one, so each benchmark sees
// only its own growth.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void no_tick(void (*)(void*), void*, uint64_t) {}

void ini_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ini_trace();
    ini_events_queue();
    // The benchmark runs the ageing ticks itself to empty the cache between rounds.
    ElfEngineHooks hooks = {};
    hooks.post_tick = no_tick;
    elf_set_engine_hooks(&hooks);
}

void BM_ElfCacheOpen(benchmark::State& state) {
    ini_once();
    const std::vector<std::string> paths = libraries();
    reset_peak();
    long rss = status_kb("VmRSS:");
    size_t failed = 0;
    for (auto _ : state) {
        for (const std::string& p : paths) {
            ElfFile* f = elf_open(p.c_str());
            failed += f == nullptr;
            benchmark::DoNotOptimize(f);
        }
        state.PauseTiming();
        // Without contexts an idle file goes on the fifth tick.
        for (int i = 0; i < 5; i++) elf_cleanup_event(nullptr);
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(paths.size());
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(paths.size() * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_delta_kb"] = static_cast<double>(status_kb("VmHWM:") - rss);
}

// The peer: the least any reader must do to see the same headers.
void BM_PlainHeaderRead(benchmark::State& state) {
    const std::vector<std::string> paths = libraries();
    reset_peak();
    long rss = status_kb("VmRSS:");
    std::vector<char> table;
    for (auto _ : state) {
        for (const std::string& p : paths) {
            Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
            Elf64_Ehdr eh;
            if (!fd || pread(fd.get(), &eh, sizeof eh, 0) != sizeof eh)
                continue;
            table.resize(size_t(eh.e_shnum) * eh.e_shentsize);
            benchmark::DoNotOptimize(pread(fd.get(), table.data(), table.size(), static_cast<off_t>(eh.e_shoff)));
            table.resize(size_t(eh.e_phnum) * eh.e_phentsize);
            benchmark::DoNotOptimize(pread(fd.get(), table.data(), table.size(), static_cast<off_t>(eh.e_phoff)));
        }
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(paths.size() * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_delta_kb"] = static_cast<double>(status_kb("VmHWM:") - rss);
}

BENCHMARK(BM_ElfCacheOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainHeaderRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
