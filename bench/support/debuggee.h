// What the benchmarks do to a running debuggee from outside, without
// stopping it: a word of its memory read or written, and waiting until a
// counter of its has grown.
#pragma once

#include <sys/uio.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/support/peer_wire.h"

namespace vyr_bench {

// The word at `addr` in `pid`; 0 when it cannot be read.
inline uint64_t peek(int pid, uint64_t addr) {
    uint64_t v = 0;
    iovec local{&v, sizeof(v)};
    iovec remote{reinterpret_cast<void*>(addr), sizeof(v)};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof(v))
        return 0;
    return v;
}

// Writes a word of writable data in `pid`.
inline bool poke(int pid, uint64_t addr, uint64_t v) {
    iovec local{&v, sizeof(v)};
    iovec remote{reinterpret_cast<void*>(addr), sizeof(v)};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == sizeof(v);
}

// Waits, looking every 0.2 ms, until the counter at `addr` in `pid` has
// grown by `n` from `from`; false when it stalls.
inline bool wait_count(int pid, uint64_t addr, uint64_t from, uint64_t n) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (peek(pid, addr) - from >= n)
            return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > kGuardMs / 1000)
            return false;
        timespec ts{0, 200000};
        nanosleep(&ts, nullptr);
    }
}

// Lower-case hexadecimal digits of `v`, without a prefix.
inline std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace vyr_bench
