// Building the DWARF object cache of a generated library with a .debug_info
// of about 27 MB (bench/make-dwarf-lib.sh; 40 C++ units with every declared
// type kept): the usual lazy build, an eager build that reads every entry,
// and, as the peer in the same run, `llvm-dwarfdump-14 --debug-info` of the
// same file. Reports time and memory: the growth of the peak resident set and
// of the heap (with the chunks of object blocks) for the cache, the peak
// resident set of the peer process.
//   VYR_DWARF_BENCH_LIB: the library (default build/bench/dwarf-lib/libdwarfbench.so)
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "framework/events.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "services/dwarf/dwarf_object_block.h"
#include "services/elf/elf.h"

namespace {

std::string library() {
    const char* env = getenv("VYR_DWARF_BENCH_LIB");
    return env != nullptr ? env : "build/bench/dwarf-lib/libdwarfbench.so";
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

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void no_tick(void (*)(void*), void*, uint64_t) {}

ElfFile* open_library(benchmark::State& state) {
    static bool done = false;
    if (!done) {
        done = true;
        ini_trace();
        ini_events_queue();
        ElfEngineHooks hooks = {};
        hooks.post_tick = no_tick;
        elf_set_engine_hooks(&hooks);
    }
    ElfFile* file = elf_open(library().c_str());
    if (file == nullptr)
        state.SkipWithError(("cannot open " + library() + " (run bench/make-dwarf-lib.sh)").c_str());
    return file;
}

uint64_t count_objects(DwarfObject* obj) {
    uint64_t n = 1;
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) n += count_objects(c);
    return n;
}

// Bytes the allocator has handed out, in its arenas and in chunks of their
// own mappings: large blocks move between the two as the allocator's
// mapping threshold moves.
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Bytes of the chunks the cache's object blocks were carved from, which are
// mapped apart from the heap.
size_t object_chunks(const DwarfCache* cache) {
    size_t n = 0;
    for (const DwarfObjectBlock* b = cache->obj_blocks; b != nullptr; b = b->next)
        if (b->chunk == b)
            n += DwarfObjectBlock::chunk_size();
    return n;
}

void build_cache(benchmark::State& state, bool eager, bool walk) {
    ElfFile* file = open_library(state);
    if (file == nullptr)
        return;
    // Section data stays loaded between rounds: the rounds measure reading it.
    for (uint32_t i = 1; i < file->section_count; i++) elf_load(file->sections + i);
    reset_peak();
    long rss = status_kb("VmRSS:");
    size_t heap = heap_in_use();
    size_t heap_after = heap;
    uint64_t objects = 0;
    for (auto _ : state) {
        if (eager)
            file->lock_count++;
        DwarfCache* cache = nullptr;
        int error = trap_run([&] { cache = get_dwarf_cache(file); });
        if (eager)
            file->lock_count--;
        if (error != 0) {
            state.SkipWithError("cannot build the DWARF cache");
            return;
        }
        if (walk) {
            objects = 0;
            for (uint32_t i = 1; i < file->section_count; i++) {
                for (DwarfObject* u = cache->sections[i].units; u != nullptr; u = u->sibling)
                    objects += count_objects(u);
            }
        }
        state.PauseTiming();
        heap_after = heap_in_use() + object_chunks(cache);
        free_dwarf_cache(file);
        dio_CloseELF(file);
        state.ResumeTiming();
    }
    state.counters["heap_kb"] = static_cast<double>(heap_after - heap) / 1024;
    state.counters["peak_rss_delta_kb"] = static_cast<double>(status_kb("VmHWM:") - rss);
    if (walk)
        state.counters["objects"] = static_cast<double>(objects);
}

void BM_DwarfCacheLazy(benchmark::State& state) { build_cache(state, false, false); }
void BM_DwarfCacheEager(benchmark::State& state) { build_cache(state, true, false); }
void BM_DwarfCacheLazyThenEveryEntry(benchmark::State& state) { build_cache(state, false, true); }

// The peer: llvm-dwarfdump reading and printing every entry of the same file.
void BM_LlvmDwarfdumpDebugInfo(benchmark::State& state) {
    long max_rss = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            std::string lib = library();
            execlp("llvm-dwarfdump-14", "llvm-dwarfdump-14", "--debug-info", lib.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage ru = {};
        wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("llvm-dwarfdump-14 failed");
            return;
        }
        max_rss = ru.ru_maxrss;
    }
    state.counters["peak_rss_kb"] = static_cast<double>(max_rss);
}

BENCHMARK(BM_DwarfCacheLazy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DwarfCacheEager)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DwarfCacheLazyThenEveryEntry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LlvmDwarfdumpDebugInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
