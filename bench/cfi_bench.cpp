// Call-frame lookups in libc.so.6 once the FDE index of its ".eh_frame"
// exists: the whole lookup (binary search, CIE and FDE read, instructions
// run, commands generated) beside a linear scan of the FDEs that only finds
// the entry covering the address, in the same run. Reports lookups per
// second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "framework/events.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/elf/elf.h"

namespace {

const char kLibc[] = "/lib/x86_64-linux-gnu/libc.so.6";

struct Libc {
    ElfFile* file = nullptr;
    ElfSection* text = nullptr;
    ElfSection* eh_frame = nullptr;
    Context* thread = nullptr;
    std::vector<uint64_t> addresses; // random addresses in .text
};

ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && std::strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    return nullptr;
}

void no_tick(void (*)(void*), void*, uint64_t) {}

const Libc& libc() {
    static Libc l = [] {
        Libc l;
        ini_trace();
        ini_events_queue();
        ini_contexts();
        ElfEngineHooks hooks = {};
        hooks.post_tick = no_tick;
        elf_set_engine_hooks(&hooks);
        l.file = elf_open(kLibc);
        if (l.file == nullptr)
            return l;
        l.text = section_named(l.file, ".text");
        l.eh_frame = section_named(l.file, ".eh_frame");
        if (l.text == nullptr || l.eh_frame == nullptr || elf_load(l.eh_frame) < 0) {
            l.file = nullptr;
            return l;
        }
        // A thread with register state, so that rules become commands.
        Context* process = create_context("P1");
        l.thread = create_context("P1.1");
        l.thread->parent = process;
        std::mt19937_64 random(20261221);
        std::uniform_int_distribution<uint64_t> pick(l.text->address, l.text->address + l.text->size - 1);
        for (int i = 0; i < 10000; i++) l.addresses.push_back(pick(random));
        // The index is built on the first lookup; build it outside the timing.
        if (trap_run([&] { get_dwarf_stack_frame_info(l.thread, l.file, l.text, l.addresses[0]); }) != 0)
            l.file = nullptr;
        return l;
    }();
    return l;
}

bool ready(benchmark::State& state, const Libc& l) {
    if (l.file == nullptr) {
        state.SkipWithError("libc.so.6 or its .eh_frame not readable");
        return false;
    }
    return true;
}

void BM_IndexedLookup(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    size_t i = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        const uint64_t addr = l.addresses[i++ % l.addresses.size()];
        trap_run([&] { get_dwarf_stack_frame_info(l.thread, l.file, l.text, addr); });
        found += dwarf_stack_trace_fp_has_commands() ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// The peer: every entry of the section from the start until the one that
// covers the address, decoding the pc-relative signed 4-byte start and the
// range that gcc's CIEs ("zR", encoding 0x1b) give every FDE of libc.
int32_t s32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void BM_LinearScan(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    const uint8_t* data = l.eh_frame->data;
    const uint64_t size = l.eh_frame->size;
    const uint64_t base = l.eh_frame->address;
    size_t i = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        const uint64_t addr = l.addresses[i++ % l.addresses.size()];
        uint64_t pos = 0;
        while (pos + 8 <= size) {
            const uint32_t length = static_cast<uint32_t>(s32(data + pos));
            if (length == 0 || length == 0xffffffffu || length > size - pos - 4)
                break;
            const uint32_t id = static_cast<uint32_t>(s32(data + pos + 4));
            if (id != 0 && pos + 16 <= size) {
                const uint64_t start = base + pos + 8 + static_cast<int64_t>(s32(data + pos + 8));
                const uint64_t range = static_cast<uint32_t>(s32(data + pos + 12));
                if (addr >= start && addr - start < range) {
                    found++;
                    break;
                }
            }
            pos += 4 + length;
        }
    }
    benchmark::DoNotOptimize(found);
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(BM_IndexedLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearScan)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
