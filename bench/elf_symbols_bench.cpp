// Symbol lookups in libc.so.6: names through the per-section name hash and
// link-time addresses through the sorted address index of ".text", beside
// std::map models of the same symbols and a plain linear scan of the table,
// in the same run. Reports lookups per second.
#include <benchmark/benchmark.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/trace.h"
#include "services/elf/elf.h"
#include "services/elf/elf_symbols.h"

namespace {

const char kLibc[] = "/lib/x86_64-linux-gnu/libc.so.6";

struct Libc {
    ElfFile* file = nullptr;
    ElfSection* dynsym = nullptr;
    ElfSection* text = nullptr;
    std::vector<std::string> names;  // defined symbols, shuffled
    std::vector<uint64_t> addresses; // random addresses in .text
};

ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    return nullptr;
}

void no_tick(void (*)(void*), void*, uint64_t) {}

const Libc& libc() {
    static Libc l = [] {
        Libc l;
        ini_trace();
        ini_events_queue();
        ElfEngineHooks hooks = {};
        hooks.post_tick = no_tick;
        elf_set_engine_hooks(&hooks);
        l.file = elf_open(kLibc);
        if (l.file == nullptr)
            return l;
        l.dynsym = section_named(l.file, ".dynsym");
        l.text = section_named(l.file, ".text");
        for (uint32_t i = 1; l.dynsym != nullptr && i < l.dynsym->symbol_count; i++) {
            ElfSymbolInfo sym;
            unpack_elf_symbol_info(l.dynsym, i, &sym);
            if (sym.name != nullptr && sym.section_index != 0)
                l.names.push_back(sym.name);
        }
        std::mt19937_64 random(20261221);
        std::shuffle(l.names.begin(), l.names.end(), random);
        std::uniform_int_distribution<uint64_t> pick(l.text->address, l.text->address + l.text->size - 1);
        for (int i = 0; i < 10000; i++) l.addresses.push_back(pick(random));
        // The address index is built on first use; build it outside the timing.
        ElfSymbolInfo sym;
        elf_find_symbol_by_address(l.text, l.text->address, &sym);
        return l;
    }();
    return l;
}

bool ready(benchmark::State& state, const Libc& l) {
    if (l.file == nullptr || l.dynsym == nullptr || l.text == nullptr || l.dynsym->name_hash_size == 0) {
        state.SkipWithError("libc.so.6 not readable");
        return false;
    }
    return true;
}

void rate(benchmark::State& state, size_t per_iteration) {
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(per_iteration * state.iterations()), benchmark::Counter::kIsRate);
}

// Names through the hash chains, as the symbol readers find them.
void BM_NameHash(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    ElfSection* sec = l.dynsym;
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string& name : l.names) {
            uint32_t b = calc_symbol_name_hash(name.c_str()) % sec->name_hash_size;
            for (int32_t i = sec->name_hash[b]; i != 0; i = sec->name_hash_next[i]) {
                ElfSymbolInfo sym;
                unpack_elf_symbol_info(sec, static_cast<uint32_t>(i), &sym);
                if (cmp_symbol_names(sym.name, name.c_str()) == 0) {
                    found++;
                    break;
                }
            }
        }
    }
    benchmark::DoNotOptimize(found);
    rate(state, l.names.size());
}

// Peer: a std::map from name to symbol index built once.
void BM_NameMap(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    std::map<std::string, uint32_t> model;
    for (uint32_t i = 1; i < l.dynsym->symbol_count; i++) {
        ElfSymbolInfo sym;
        unpack_elf_symbol_info(l.dynsym, i, &sym);
        if (sym.name != nullptr && sym.section_index != 0)
            model.emplace(sym.name, i);
    }
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string& name : l.names) found += model.find(name) != model.end();
    }
    benchmark::DoNotOptimize(found);
    rate(state, l.names.size());
}

// Peer: what a reader without the hash does, a scan of the raw table.
void BM_NameLinearScan(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    const ElfSection* sec = l.dynsym;
    const ElfSection* pool = l.file->sections + sec->link;
    const Elf64_Sym* table = reinterpret_cast<const Elf64_Sym*>(sec->data);
    const char* strings = reinterpret_cast<const char*>(pool->data);
    size_t found = 0;
    const size_t count = 200; // a scan per name is slow: a slice of the names
    for (auto _ : state) {
        for (size_t n = 0; n < count; n++) {
            const char* name = l.names[n].c_str();
            for (uint32_t i = 1; i < sec->symbol_count; i++) {
                if (table[i].st_shndx != 0 && strcmp(strings + table[i].st_name, name) == 0) {
                    found++;
                    break;
                }
            }
        }
    }
    benchmark::DoNotOptimize(found);
    rate(state, count);
}

// Addresses through the sorted index of ".text".
void BM_AddressIndex(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    size_t found = 0;
    for (auto _ : state) {
        for (uint64_t x : l.addresses) {
            ElfSymbolInfo sym;
            elf_find_symbol_by_address(l.text, x, &sym);
            found += sym.sym_section != nullptr;
        }
    }
    benchmark::DoNotOptimize(found);
    rate(state, l.addresses.size());
}

// Peer: a std::map from address to symbol index of the same entries.
void BM_AddressMap(benchmark::State& state) {
    const Libc& l = libc();
    if (!ready(state, l))
        return;
    std::map<uint64_t, uint32_t> model;
    for (uint32_t i = 0; i < l.text->address_index_count; i++)
        model[l.text->address_index[i].address] = l.text->address_index[i].symbol_index;
    size_t found = 0;
    for (auto _ : state) {
        for (uint64_t x : l.addresses) {
            auto it = model.upper_bound(x);
            if (it != model.begin()) {
                --it;
                ElfSymbolInfo sym;
                unpack_elf_symbol_info(l.dynsym, it->second, &sym);
                found += sym.sym_section != nullptr;
            }
        }
    }
    benchmark::DoNotOptimize(found);
    rate(state, l.addresses.size());
}

BENCHMARK(BM_NameHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameLinearScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressMap)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
