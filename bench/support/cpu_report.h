// What the benchmarks that put a server's CPU time per operation beside the
// wall time share: both measured over a stretch, and their counters.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "bench/support/cpu_usage.h"
#include "bench/support/peer_wire.h"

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

// Wall time and the CPU time of a process (and of a second one, when
// named) from its construction to stop().
class Meter {
public:
    explicit Meter(pid_t pid, pid_t other = -1)
        : pid_(pid), other_(other), cpu0_(process_cpu_ns(pid)), other0_(other < 0 ? -1 : process_cpu_ns(other)) {
        clock_gettime(CLOCK_MONOTONIC, &t0_);
    }
    void stop() {
        clock_gettime(CLOCK_MONOTONIC, &t1_);
        cpu_ = cpu0_ < 0 ? -1 : process_cpu_ns(pid_) - cpu0_;
        other_cpu_ = other0_ < 0 ? -1 : process_cpu_ns(other_) - other0_;
    }
    double wall_ns() const { return elapsed_ns(t0_, t1_); }
    // Negative when /proc could not tell.
    double cpu_ns() const { return cpu_; }
    double other_cpu_ns() const { return other_cpu_; }

private:
    pid_t pid_;
    pid_t other_;
    double cpu0_;
    double other0_;
    timespec t0_{};
    timespec t1_{};
    double cpu_ = -1;
    double other_cpu_ = -1;
};

} // namespace vyr_bench
