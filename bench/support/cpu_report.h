// The counters of the benchmarks that put a server's CPU time per operation
// beside the wall time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace vyr_bench {

// CPU time (as the counter `name`) and wall time ("wall_us_per_op") per
// operation, in microseconds; nothing when there were no operations or the
// CPU time is unknown (negative).
inline void report_cpu(benchmark::State& state, double cpu_ns, double wall_ns, uint64_t ops,
                       const char* name = "cpu_us_per_op") {
    if (ops == 0 || cpu_ns < 0)
        return;
    state.counters[name] = cpu_ns / 1e3 / static_cast<double>(ops);
    state.counters["wall_us_per_op"] = wall_ns / 1e3 / static_cast<double>(ops);
}

} // namespace vyr_bench
