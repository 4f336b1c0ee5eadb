// Reading 1 MiB of a stopped debuggee's memory through the context layer
// (context_read_mem: one ptrace word per call), beside process_vm_readv of
// the same range, the machine's own limit, in the same run. This program is
// the tracer: it attaches to the looper debuggee from its dispatch thread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/events.h"
#include "linux/context_linux.h"
#include "main/framework.h"
#include "services/context.h"

namespace {

// Measures how fast one fixed range of a stopped child process can be read in two ways. Whichever
// benchmark runs first calls set_up, which forks the child, learns the address of its data from
// its output, attaches, and runs the event loop until the child is reported stopped. The global
// target carries the result, so the second benchmark reuses the same process, and its destructor
// ends the child at exit.
constexpr size_t kReadSize = 1 << 20;

// The debuggee, stopped under this program's trace for the whole run.
struct Target {
    pid_t pid = -1;
    uint64_t pattern = 0;
    Context* process = nullptr;
    bool ready = false;

    ~Target() {
        // A failed fork leaves -1 here, and kill(-1, SIGKILL) would signal every process this user
        // may signal.
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
    }
};

Target target;

// The value of a "name=0x..." line the debuggee prints, 0 when none came.
uint64_t read_announced(int fd, const char* name) {
    std::string text;
    const std::string key = std::string(name) + "=";
    for (;;) {
        size_t at = text.find(key);
        // Waits for the newline too, since a read can end in the middle of the address and a cut
        // number would still parse.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return std::strtoull(text.c_str() + at + key.size(), nullptr, 16);
        pollfd p{fd, POLLIN, 0};
        // The 20 second limit applies to each wait, not to the whole call.
        if (poll(&p, 1, 20000) <= 0)
            return 0;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return 0;
        text.append(buf, static_cast<size_t>(n));
    }
}

void attach_done(int error, Context* ctx, void*) {
    if (error == 0) {
        // The context is kept in target beyond this callback, so it is locked first.
        context_lock(ctx);
        target.process = ctx;
    }
    // Also done on error: set_up then leaves its first loop and finds process still null.
    cancel_event_loop();
}

void check_stopped(void*) {
    Context* t = context_find_from_pid(target.pid, 1);
    if (t != nullptr && t->stopped) {
        target.ready = true;
        cancel_event_loop();
        return;
    }
    // Not stopped yet, so it posts itself again and lets the loop handle other events meanwhile.
    post_event_with_delay(check_stopped, nullptr, 1000);
}

bool set_up() {
    if (target.ready)
        return true;
    static bool tried = false;
    // A failed first attempt is final: later benchmarks are skipped instead of forking another
    // child.
    if (tried)
        return false;
    tried = true;
    ini_framework();
    ini_contexts();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    target.pid = fork();
    if (target.pid == 0) {
        // The duplicate does not inherit O_CLOEXEC, so stdout survives the exec while both
        // original pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        execl(VYR_DEBUGGEE_LOOPER, VYR_DEBUGGEE_LOOPER, static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file at once
    // instead of a full timeout.
    close(out[1]);
    target.pattern = read_announced(out[0], "pattern");
    close(out[0]);
    if (target.pattern == 0)
        return false;
    if (context_attach(target.pid, attach_done, nullptr, 0) != 0)
        return false;
    run_event_loop();
    if (target.process == nullptr)
        return false;
    post_event(check_stopped, nullptr);
    run_event_loop();
    return target.ready;
}

void BM_ContextReadMem(benchmark::State& state) {
    if (!set_up()) {
        state.SkipWithError("cannot attach to the debuggee");
        return;
    }
    std::vector<uint8_t> buf(kReadSize);
    for (auto _ : state) {
        if (context_read_mem(target.process, target.pattern, buf.data(), buf.size()) != 0) {
            state.SkipWithError("context_read_mem failed");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadSize));
}

void BM_ProcessVmReadv(benchmark::State& state) {
    if (!set_up()) {
        state.SkipWithError("cannot attach to the debuggee");
        return;
    }
    std::vector<uint8_t> buf(kReadSize);
    for (auto _ : state) {
        iovec local{buf.data(), buf.size()};
        iovec remote{reinterpret_cast<void*>(target.pattern), buf.size()};
        // The call may transfer fewer bytes than asked, so anything but the full 1048576 counts as
        // failure.
        if (process_vm_readv(target.pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(kReadSize)) {
            state.SkipWithError("process_vm_readv failed");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadSize));
}

} // namespace

BENCHMARK(BM_ContextReadMem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessVmReadv)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
