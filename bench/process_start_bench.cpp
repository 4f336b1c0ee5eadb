// Starting /bin/true through Processes "start" on a real agent, timed to
// the start's reply and to the program's "exited" event, beside a plain
// fork, exec and waitpid of the same program in the same run. Each runs at
// the default descriptor limit and at 1048576 (argument 0 is the default;
// without the right to raise the hard limit, at the hard limit instead):
// the child closes what it inherited, so the limit must not make it slower.
// Besides wall time each reports CPU time per start: the agent's (all its
// threads) for the agent, this program's and its children's for the plain one.
//
// The agent is found through VYR_AGENT_PATH, else next to this program's
// build directory (../main/agent). Run it in a private network namespace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/peer_wire.h"

namespace {

using namespace vyr_bench;

// Sets the descriptor limit for this process and what it starts; 0 gives
// back the limit the program started with. False when it cannot be had.
bool set_fd_limit(long limit) {
    static const rlimit initial = [] {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        return rl;
    }();
    rlimit rl = initial;
    if (limit != 0)
        rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0)
        return true;
    // Without the right to raise the hard limit, the hard limit itself.
    rl.rlim_cur = initial.rlim_max;
    rl.rlim_max = initial.rlim_max;
    return limit != 0 && setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// The descriptor limit in force, for the report.
double fd_limit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<double>(rl.rlim_cur);
}

// CPU seconds of every thread of a process so far (utime + stime of its stat).
double process_cpu(pid_t pid) {
    Fd fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr)
        return -1;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    int field = 2;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (const char* s = p + 1; *s != 0; s++) {
        if (*s != ' ')
            continue;
        field++;
        if (field == 14)
            utime = std::strtoull(s + 1, nullptr, 10);
        if (field == 15)
            stime = std::strtoull(s + 1, nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu() {
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return secs(self.ru_utime) + secs(self.ru_stime) + secs(children.ru_utime) + secs(children.ru_stime);
}

const std::string kStart =
    message({"C", "s", "Processes", "start", "null", "\"/bin/true\"", "[\"true\"]", "null", "false"});

// Reads until the start's reply (when `reply`) and the "exited" event (when
// `exited`) have come; false on a failed start or a lost connection.
bool await_start(Reader& r, bool reply, bool exited) {
    bool got_reply = !reply;
    bool got_exit = !exited;
    while (!got_reply || !got_exit) {
        std::vector<std::string> m = read_message(r);
        if (m.empty())
            return false;
        if (m.size() >= 3 && m[0] == "R" && m[1] == "s") {
            if (!m[2].empty())
                return false;
            got_reply = true;
        } else if (m.size() >= 3 && m[0] == "E" && m[1] == "Processes" && m[2] == "exited") {
            got_exit = true;
        }
    }
    return true;
}

// `to_exit`: time to the exited event, else to the reply (the exit is then
// awaited with the clock stopped, so the next start finds the agent idle).
void agent_start(benchmark::State& state, bool to_exit) {
    if (!set_fd_limit(state.range(0))) {
        state.SkipWithError("cannot set the descriptor limit");
        return;
    }
    AgentServer agent;
    Fd fd(agent.port() == 0 ? Fd() : connect_loopback(agent.port()));
    if (fd.get() < 0) {
        state.SkipWithError("no agent");
        return;
    }
    Reader r(fd.get());
    read_message(r);
    send_all(fd.get(), message({"E", "Locator", "Hello", "[]"}));
    const double cpu0 = process_cpu(agent.pid());
    for (auto _ : state) {
        send_all(fd.get(), kStart);
        if (!await_start(r, true, to_exit)) {
            state.SkipWithError("start failed");
            break;
        }
        if (!to_exit) {
            state.PauseTiming();
            await_start(r, false, true);
            state.ResumeTiming();
        }
    }
    const double cpu = process_cpu(agent.pid()) - cpu0;
    if (state.iterations() > 0)
        state.counters["agent_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
    state.counters["fd_limit"] = fd_limit();
}

void BM_ProcessesStartToReply(benchmark::State& state) { agent_start(state, false); }
void BM_ProcessesStartToExited(benchmark::State& state) { agent_start(state, true); }

void BM_PlainForkExecWaitpid(benchmark::State& state) {
    if (!set_fd_limit(state.range(0))) {
        state.SkipWithError("cannot set the descriptor limit");
        return;
    }
    const double cpu0 = self_cpu();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("fork failed");
            break;
        }
    }
    const double cpu = self_cpu() - cpu0;
    if (state.iterations() > 0)
        state.counters["cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
    state.counters["fd_limit"] = fd_limit();
}

} // namespace

BENCHMARK(BM_PlainForkExecWaitpid)->Arg(0)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessesStartToReply)->Arg(0)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessesStartToExited)->Arg(0)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
