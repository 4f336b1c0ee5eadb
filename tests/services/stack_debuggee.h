// Test helpers for the stack code: the agent's register table, StackTrace
// service and Linux back end brought up in the test process, a debuggee
// started by the test and traced by it (killed and reaped when its record
// goes), and its announced addresses.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "framework/protocol.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/stacktrace.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace stack_test {

inline constexpr int kGuardMs = 20000;

inline long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The framework, the StackTrace service on a protocol of its own, and the
// context layer, once per process.
inline Protocol* ini() {
    static Protocol* proto = [] {
        test_ini_framework();
        Protocol* p = protocol_alloc();
        ini_stack_trace_service(p, nullptr);
        ini_contexts();
        return p;
    }();
    return proto;
}

// The state letter of a process from /proc, 0 when it is gone.
inline char process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return 0;
    return text[paren + 2];
}

template <class Pred> bool wait_for(Pred pred) {
    const long long end = now_ms() + kGuardMs;
    while (!pred()) {
        if (now_ms() >= end) return false;
        usleep(2000);
    }
    return true;
}

// A debuggee started by the test, its standard output on a pipe.
class Debuggee {
public:
    explicit Debuggee(const char* path, const char* arg = nullptr) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(path, path, arg, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    Debuggee(const Debuggee&) = delete;
    Debuggee& operator=(const Debuggee&) = delete;
    ~Debuggee() { kill_now(); }

    // Kills the program and reaps it; a traced stop on its way out is let go.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        const long long end = now_ms() + kGuardMs;
        while (now_ms() < end) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, __WALL | WNOHANG);
            if (r == pid_ && WIFSTOPPED(status)) {
                ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
                continue;
            }
            if (r == pid_ || (r < 0 && errno == ECHILD)) break;
            usleep(1000);
        }
        pid_ = -1;
    }

    int pid() const { return pid_; }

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

    // Waits until the program has stopped itself.
    bool wait_stopped() {
        return wait_for([&] { return process_state(pid_) == 'T'; });
    }

private:
    std::string read_line() {
        const long long end = now_ms() + kGuardMs;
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

struct AttachResult {
    bool done;
    int error;
};

inline void attach_done(int error, Context*, void* arg) {
    auto* r = static_cast<AttachResult*>(arg);
    r->done = true;
    r->error = error;
}

// Attaches the test process to the debuggee and waits until its main thread
// has stopped; the thread context, or null.
inline Context* attach_main_thread(int pid) {
    ini();
    AttachResult r{};
    if (context_attach(pid, attach_done, &r, 0) < 0) return nullptr;
    if (!pair_run_until([&] { return r.done; }) || r.error != 0) return nullptr;
    Context* thread = nullptr;
    pair_run_until([&] {
        thread = context_find_from_pid(pid, 1);
        return thread != nullptr && thread->stopped;
    });
    return thread != nullptr && thread->stopped ? thread : nullptr;
}

} // namespace stack_test
