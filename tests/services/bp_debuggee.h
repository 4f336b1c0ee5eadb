// A debuggee program started by a breakpoint test, its announced addresses,
// and its memory read and written through /proc past any agent hook.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/linux/debuggee.h"

namespace bp_test {

// Guard limit of every wait: a missing event fails the test instead of hanging it.
inline constexpr int kWaitLimitMs = 30000;

using vyr_test::now_ms;

// Runs the event loop until `done` holds or the guard limit passes.
inline bool run_until(const std::function<bool()>& done) { return vyr_test::run_until(done, kWaitLimitMs); }

// Bytes of a process's memory, empty when they cannot be read.
inline std::vector<uint8_t> read_mem(int pid, uint64_t addr, size_t size) {
    std::vector<uint8_t> buf(size);
    Fd fd(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || pread(fd.get(), buf.data(), size, static_cast<off_t>(addr)) != static_cast<ssize_t>(size))
        return {};
    return buf;
}

// A debuggee started by the test; killed and reaped when the record goes.
class Debuggee : public vyr_test::Debuggee {
public:
    explicit Debuggee(const char* path, const char* arg = nullptr, bool fixed = false)
        : vyr_test::Debuggee(path, arg != nullptr ? std::vector<std::string>{arg} : std::vector<std::string>{}, fixed) {
    }
    std::string id() const { return "P" + std::to_string(pid()); }

    // Another process of the program (a forked child): only its memory.
    class Peer {
    public:
        explicit Peer(int pid) : pid_(pid) {}
        std::vector<uint8_t> mem(uint64_t addr, size_t size) const { return read_mem(pid_, addr, size); }

    private:
        int pid_;
    };

    // Bytes of its memory as the kernel holds them, past any agent hook.
    std::vector<uint8_t> mem(uint64_t addr, size_t size) const { return read_mem(pid(), addr, size); }
    // Waits, up to the guard limit, until no tracer holds the program.
    bool wait_untraced() const {
        const long long end = now_ms() + kWaitLimitMs;
        while (now_ms() < end) {
            FILE* f = std::fopen(("/proc/" + std::to_string(pid()) + "/status").c_str(), "re");
            if (f == nullptr)
                return false;
            char line[256];
            int tracer = -1;
            while (std::fgets(line, sizeof(line), f) != nullptr) {
                if (std::strncmp(line, "TracerPid:", 10) == 0)
                    tracer = std::atoi(line + 10);
            }
            std::fclose(f);
            if (tracer == 0)
                return true;
            usleep(1000);
        }
        return false;
    }
    bool poke(uint64_t addr, uint8_t value) const {
        Fd fd(open(("/proc/" + std::to_string(pid()) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
        return fd && pwrite(fd.get(), &value, 1, static_cast<off_t>(addr)) == 1;
    }
};

} // namespace bp_test
