// A debuggee program started by a breakpoint test, its announced addresses,
// and its memory read and written through /proc past any agent hook.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/fd.h"

namespace bp_test {

// Guard limit of every wait: a missing event fails the test instead of hanging it.
inline constexpr int kWaitLimitMs = 30000;

inline long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes of a process's memory, empty when they cannot be read.
inline std::vector<uint8_t> read_mem(int pid, uint64_t addr, size_t size) {
    std::vector<uint8_t> buf(size);
    Fd fd(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || pread(fd.get(), buf.data(), size, static_cast<off_t>(addr)) != static_cast<ssize_t>(size)) return {};
    return buf;
}

// A debuggee started by the test; killed and reaped when the record goes.
class Debuggee {
public:
    // `fixed`: without address randomisation, so that an exec of the same
    // program maps it at the same addresses again.
    explicit Debuggee(const char* path, const char* arg = nullptr, bool fixed = false) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (fixed) personality(ADDR_NO_RANDOMIZE);
            execl(path, path, arg, nullptr);
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    ~Debuggee() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // The agent (a sibling) may trace it: wait until it is gone.
        const long long end = now_ms() + kWaitLimitMs;
        while (now_ms() < end) {
            pid_t r = waitpid(pid_, nullptr, __WALL | WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) break;
            usleep(1000);
        }
    }
    Debuggee(const Debuggee&) = delete;
    Debuggee& operator=(const Debuggee&) = delete;
    int pid() const { return pid_; }
    std::string id() const { return "P" + std::to_string(pid_); }

    // Reads the announced "name=0x..." lines until `name` was seen; 0 when missing.
    uint64_t address(const std::string& name) {
        while (values_.find(name) == values_.end()) {
            std::string line = read_line();
            if (line.empty()) return 0;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            values_[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 16);
        }
        return values_[name];
    }

    // Another process of the program (a forked child): only its memory.
    class Peer {
    public:
        explicit Peer(int pid) : pid_(pid) {}
        std::vector<uint8_t> mem(uint64_t addr, size_t size) const { return read_mem(pid_, addr, size); }

    private:
        int pid_;
    };

    // Bytes of its memory as the kernel holds them, past any agent hook.
    std::vector<uint8_t> mem(uint64_t addr, size_t size) const { return read_mem(pid_, addr, size); }
    // Waits, up to the guard limit, until no tracer holds the program.
    bool wait_untraced() const {
        const long long end = now_ms() + kWaitLimitMs;
        while (now_ms() < end) {
            FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "re");
            if (f == nullptr) return false;
            char line[256];
            int tracer = -1;
            while (std::fgets(line, sizeof(line), f) != nullptr) {
                if (std::strncmp(line, "TracerPid:", 10) == 0) tracer = std::atoi(line + 10);
            }
            std::fclose(f);
            if (tracer == 0) return true;
            usleep(1000);
        }
        return false;
    }
    bool poke(uint64_t addr, uint8_t value) const {
        Fd fd(open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
        return fd && pwrite(fd.get(), &value, 1, static_cast<off_t>(addr)) == 1;
    }

private:
    std::string read_line() {
        const long long end = now_ms() + kWaitLimitMs;
        for (;;) {
            size_t nl = text_.find('\n');
            if (nl != std::string::npos) {
                std::string line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                return line;
            }
            if (!out_ || now_ms() >= end) return "";
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) continue;
            char buf[512];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0) {
                out_.reset();
                continue;
            }
            text_.append(buf, static_cast<size_t>(n));
        }
    }

    int pid_ = -1;
    Fd out_;
    std::string text_;
    std::map<std::string, uint64_t> values_;
};

} // namespace bp_test
