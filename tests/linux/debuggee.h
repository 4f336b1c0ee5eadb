// Test helpers for the Linux back end: a started debuggee that is killed and
// reaped when its record goes, its announced addresses, a wait on a polled
// condition, and an event loop run that stops when a condition holds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/personality.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/fd.h"
#include "tests/support/test_framework.h"

namespace vyr_test {

// Guard limit of every wait: a missing event fails the test instead of hanging it.
inline constexpr int kGuardMs = 20000;

inline long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls `pred` until it holds or the guard limit passes; returns whether it held.
template <class Pred> bool wait_for(Pred pred) {
    const long long end = now_ms() + kGuardMs;
    while (!pred()) {
        if (now_ms() >= end)
            return false;
        usleep(2000);
    }
    return true;
}

// A debuggee started by the test, its standard output on a pipe.
class Debuggee {
public:
    // `fixed`: without address randomisation, so that an exec of the same
    // program maps it at the same addresses again.
    explicit Debuggee(const char* path, const std::vector<std::string>& args = {}, bool fixed = false) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (fixed)
                personality(ADDR_NO_RANDOMIZE);
            execv(path, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    Debuggee(const Debuggee&) = delete;
    Debuggee& operator=(const Debuggee&) = delete;
    ~Debuggee() { kill_now(); }

    // Kills the program and reaps it. A traced thread that was stopped has no
    // waitpid request of the agent's, and its process cannot be reaped before
    // it, so every task is reaped here (the agent's requests may get some first).
    void kill_now() {
        if (pid_ <= 0)
            return;
        std::vector<int> tasks;
        if (DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                    tasks.push_back(std::atoi(e->d_name));
            closedir(dir);
        }
        kill(pid_, SIGKILL);
        for (int tid : tasks)
            if (tid != pid_)
                reap(tid);
        reap(pid_);
        pid_ = -1;
    }

    int pid() const { return pid_; }

    // Waits for a killed task to be reaped, by this call or by anyone else,
    // up to the guard limit. A traced task may stop once more on its way out
    // (at its exit event); the test, its tracer, lets it go on.
    static void reap(int tid) {
        const long long end = now_ms() + kGuardMs;
        while (now_ms() < end) {
            int status = 0;
            pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
            if (r == tid && WIFSTOPPED(status)) {
                ptrace(PTRACE_CONT, tid, nullptr, nullptr);
                continue;
            }
            if (r == tid || (r < 0 && errno == ECHILD))
                return;
            // Its stop may have gone to one of the agent's waitpid requests instead.
            ptrace(PTRACE_CONT, tid, nullptr, nullptr);
            usleep(1000);
        }
    }

    // The next whole line of output without its newline; "" at the end or past the guard.
    std::string read_line() {
        const long long end = now_ms() + kGuardMs;
        for (;;) {
            size_t nl = text_.find('\n');
            if (nl != std::string::npos) {
                std::string line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                return line;
            }
            if (!out_ || now_ms() >= end)
                return "";
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0)
                continue;
            char buf[512];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0) {
                out_.reset();
                continue;
            }
            text_.append(buf, static_cast<size_t>(n));
        }
    }

    // Whether a line holding `text` has been printed by now (without waiting).
    bool saw(const std::string& text) {
        for (;;) {
            pollfd p{out_.get(), POLLIN, 0};
            if (!out_ || poll(&p, 1, 0) <= 0)
                break;
            char buf[512];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0) {
                out_.reset();
                break;
            }
            text_.append(buf, static_cast<size_t>(n));
        }
        return text_.find(text) != std::string::npos;
    }

    // Reads the announced "name=0x..." lines until `name` was seen; its value, 0 when missing.
    uint64_t address(const std::string& name) {
        while (values_.find(name) == values_.end()) {
            std::string line = read_line();
            if (line.empty())
                return 0;
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            values_[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 16);
        }
        return values_[name];
    }

private:
    int pid_ = -1;
    Fd out_;
    std::string text_;
    std::map<std::string, uint64_t> values_;
};

// Runs the event loop (on the calling thread, the dispatch thread) until
// `done` holds or the guard limit passes; returns `done`'s value.
inline bool run_until(const std::function<bool()>& done, int limit_ms = kGuardMs) {
    return test_run_until(done, limit_ms);
}

} // namespace vyr_test
