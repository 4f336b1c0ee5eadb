// CPU time of another process for the benchmarks that put CPU per operation
// beside wall time: the run time the scheduler counted for each of its
// threads, in nanoseconds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/fd.h"

namespace vyr_bench {

// Nanoseconds the process's live threads have run; negative when /proc
// cannot tell.
inline double process_cpu_ns(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr)
        return -1;
    double total = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        Fd fd(open((task + "/" + e->d_name + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC));
        char buf[128];
        ssize_t n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof(buf) - 1);
        if (n <= 0)
            continue;
        buf[n] = 0;
        total += std::atof(buf);
    }
    closedir(dir);
    return total;
}

} // namespace vyr_bench
