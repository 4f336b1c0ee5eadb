// What the benchmarks over the generated DWARF-4 library share: the library's
// path, random code addresses inside its functions, its load address in a
// process, the time and memory figures of a process, a peer program run
// on an input file, and a client connection to the agent.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/peer_wire.h"

namespace vyr_bench {

inline constexpr unsigned kAddresses = 10000;

inline std::string library() {
    const char* env = getenv("VYR_DWARF_BENCH_LIB");
    return env != nullptr ? env : "build/bench/dwarf-lib/libdwarfbench.so";
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Random addresses inside the library's functions (link time), always the same.
inline std::vector<uint64_t> code_addresses() {
    std::vector<std::pair<uint64_t, uint64_t>> functions;
    std::istringstream in(run("nm -S --defined-only " + library()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, size, kind;
        if (!(f >> addr >> size >> kind) || (kind != "T" && kind != "t" && kind != "W"))
            continue;
        const uint64_t s = std::stoull(size, nullptr, 16);
        if (s > 0)
            functions.push_back({std::stoull(addr, nullptr, 16), s});
    }
    std::vector<uint64_t> out;
    if (functions.empty())
        return out;
    std::mt19937_64 rng(1534);
    for (unsigned i = 0; i < kAddresses; i++) {
        const auto& [a, s] = functions[rng() % functions.size()];
        out.push_back(a + rng() % s);
    }
    return out;
}

// The load address of the library in the process (its mapping at offset 0).
inline uint64_t load_base(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    const std::string name = library().substr(library().rfind('/') + 1);
    while (std::getline(maps, line)) {
        if (line.find(name) == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string range, perms, offset;
        f >> range >> perms >> offset;
        if (std::stoull(offset, nullptr, 16) == 0)
            return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    }
    return 0;
}

// CPU time (user + system) of a process so far, in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream f(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    for (int i = 3; i <= 15 && f >> field; i++) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

inline double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A peer run as a child on an input file: its output, wall and CPU seconds and peak RSS.
struct PeerRun {
    std::string output;
    double wall = 0;
    double cpu = 0;
    long rss_kb = 0;
};

inline PeerRun run_peer(const std::vector<std::string>& argv, const std::string& input_path) {
    PeerRun r;
    char out_path[] = "/tmp/vyr-bench-peer-XXXXXX";
    const int out = mkstemp(out_path);
    const double t0 = now_s();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(input_path.c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall = now_s() - t0;
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    r.rss_kb = ru.ru_maxrss;
    std::ifstream f(out_path);
    r.output.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    close(out);
    unlink(out_path);
    return r;
}

// A client connection to the agent.
struct Session {
    int fd;
    Reader* reader;
};

} // namespace vyr_bench
