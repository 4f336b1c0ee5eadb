// Child waiting with real children: exits, kills, stops (plain, at a ptrace
// event and at a syscall), detaching a request, a pid that is no child, and
// children resumed for one instruction, whose stop is looked for at once.
#include "services/waitpid.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace {

struct Result {
    int pid;
    int exited;
    int code;
    int signal;
    int event;
    int syscall;
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "(" << r.pid << ", " << r.exited << ", " << r.code << ", " << r.signal << ", " << r.event << ", "
              << r.syscall << ")";
}

// Every result of every watched pid, and what to do at each stop.
struct Watch {
    std::vector<Result> results;
    void (*on_stop)(Watch* w, const Result& r) = nullptr;
    int stops = 0;
};

void record(int pid, int exited, int code, int sig, int event, int syscall, void* data) {
    Watch* w = static_cast<Watch*>(data);
    Result r{pid, exited, code, sig, event, syscall};
    w->results.push_back(r);
    if (!exited && w->on_stop != nullptr) {
        w->stops++;
        w->on_stop(w, r);
    }
}

// A forked child that is killed and reaped when the test ends, whatever happened.
class Child {
public:
    explicit Child(void (*body)()) {
        pid_ = fork();
        if (pid_ == 0) {
            body();
            _exit(99);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, __WALL);
        }
    }
    int pid() const { return pid_; }
    void mark_reaped() { reaped_ = true; }

private:
    int pid_ = -1;
    bool reaped_ = false;
};

bool has_exit(const Watch& w) { return !w.results.empty() && w.results.back().exited; }

TEST(Waitpid, ResultsOfRealChildren) {
    test_ini_framework();
    static Watch watch;
    add_waitpid_listener(record, &watch);

    struct Case {
        const char* name;
        void (*body)();
        void (*after_start)(int pid);
        void (*on_stop)(Watch* w, const Result& r);
        std::vector<Result> expected; // pid filled in below
    };
    const Case cases[] = {
        {"exit 3", [] { _exit(3); }, nullptr, nullptr, {{0, 1, 3, 0, 0, 0}}},
        {"exit 0", [] { _exit(0); }, nullptr, nullptr, {{0, 1, 0, 0, 0, 0}}},
        {"killed by 9",
         [] {
             for (;;) pause();
         },
         [](int pid) { kill(pid, SIGKILL); },
         nullptr,
         {{0, 1, 0, 9, 0, 0}}},
        {"killed by SIGTERM",
         [] {
             for (;;) pause();
         },
         [](int pid) { kill(pid, SIGTERM); },
         nullptr,
         {{0, 1, 0, 15, 0, 0}}},
        // Stops are reported for traced children. The stop keeps the
        // request: the later exit still arrives.
        {"stopped by SIGSTOP, then killed",
         [] {
             ptrace(PTRACE_TRACEME, 0, 0, 0);
             raise(SIGSTOP);
             _exit(4);
         },
         nullptr,
         [](Watch*, const Result& r) { kill(r.pid, SIGKILL); },
         {{0, 0, 0, 19, 0, 0}, {0, 1, 0, 9, 0, 0}}},
        {"stopped, continued, exits 5",
         [] {
             ptrace(PTRACE_TRACEME, 0, 0, 0);
             raise(SIGSTOP);
             _exit(5);
         },
         nullptr,
         [](Watch*, const Result& r) { ptrace(PTRACE_CONT, r.pid, 0, 0); },
         {{0, 0, 0, 19, 0, 0}, {0, 1, 5, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watch = Watch{};
        watch.on_stop = c.on_stop;
        Child child(c.body);
        ASSERT_GT(child.pid(), 0);
        add_waitpid_process(child.pid());
        if (c.after_start != nullptr)
            c.after_start(child.pid());
        ASSERT_TRUE(pair_run_until([] { return has_exit(watch); }));
        child.mark_reaped();
        std::vector<Result> expected = c.expected;
        for (Result& r : expected) r.pid = child.pid();
        EXPECT_EQ(watch.results, expected);
    }
}

TEST(Waitpid, PtraceEventAndSyscallStops) {
    test_ini_framework();
    static Watch watch;
    add_waitpid_listener(record, &watch);
    // The child stops itself, then execs; each stop moves it one step on.
    watch.on_stop = [](Watch* w, const Result& r) {
        switch (w->stops) {
        case 1: // the SIGSTOP before exec
            ptrace(PTRACE_SETOPTIONS, r.pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC);
            ptrace(PTRACE_CONT, r.pid, 0, 0);
            break;
        case 2: // the exec event
            ptrace(PTRACE_SYSCALL, r.pid, 0, 0);
            break;
        default: // the first syscall stop
            kill(r.pid, SIGKILL);
            break;
        }
    };
    Child child([] {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        execl("/bin/true", "true", static_cast<char*>(nullptr));
    });
    ASSERT_GT(child.pid(), 0);
    add_waitpid_process(child.pid());
    ASSERT_TRUE(pair_run_until([] { return has_exit(watch); }));
    child.mark_reaped();
    int pid = child.pid();
    const std::vector<Result> expected = {
        {pid, 0, 0, SIGSTOP, 0, 0},
        {pid, 0, 0, SIGTRAP, PTRACE_EVENT_EXEC, 0},
        {pid, 0, 0, SIGTRAP, 0, 1},
        {pid, 1, 0, SIGKILL, 0, 0},
    };
    EXPECT_EQ(watch.results, expected);
}

TEST(Waitpid, ListenersInOrderAndDetachEndsTheRequest) {
    test_ini_framework();
    static std::vector<std::string> calls;
    static bool detach = true;
    // The first one raises at every result: the second is still told.
    add_waitpid_listener(
        [](int, int exited, int, int, int, int, void* d) {
            calls.push_back(std::string(static_cast<const char*>(d)) + (exited ? ":exit" : ":stop"));
            exception(ERR_OTHER);
        },
        const_cast<char*>("first"));
    add_waitpid_listener(
        [](int, int exited, int, int, int, int, void* d) {
            calls.push_back(std::string(static_cast<const char*>(d)) + (exited ? ":exit" : ":stop"));
            if (!exited && detach)
                detach_waitpid_process();
        },
        const_cast<char*>("second"));

    Child child([] {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        _exit(6);
    });
    ASSERT_GT(child.pid(), 0);
    add_waitpid_process(child.pid());
    ASSERT_TRUE(pair_run_until([] { return calls.size() == 2; }));
    const std::vector<std::string> expected = {"first:stop", "second:stop"};
    EXPECT_EQ(calls, expected);
    // Detached: the child's exit is nobody's to report until it is watched again.
    ptrace(PTRACE_CONT, child.pid(), 0, 0);
    pair_run_idle(20);
    EXPECT_EQ(calls, expected);
    add_waitpid_process(child.pid());
    ASSERT_TRUE(pair_run_until([] { return calls.size() == 4; }));
    child.mark_reaped();
    EXPECT_EQ(calls[2], "first:exit");
    EXPECT_EQ(calls[3], "second:exit");
}

// Watching a just-resumed child with add_waitpid_process_resumed: whether its
// next status is found at once or left to a worker, it is reported once, by
// an event, as add_waitpid_process reports it.
TEST(Waitpid, QuicklyWatchedChildReportedOnceByAnEvent) {
    test_ini_framework();
    static Watch watch;
    static bool inside_add = false;
    static bool called_inside = false;
    static void (*resume)(int pid) = nullptr;
    add_waitpid_listener(
        [](int pid, int exited, int code, int sig, int event, int syscall, void* data) {
            if (inside_add)
                called_inside = true;
            record(pid, exited, code, sig, event, syscall, data);
        },
        &watch);

    struct Case {
        const char* name;
        void (*body)();
        void (*resume)(int pid); // at the first stop, before the stepped watch
        void (*after_add)(int pid);
        std::vector<Result> expected; // pid filled in below
    };
    const Case cases[] = {
        // The single step's SIGTRAP, then the kill at that stop.
        {"single step",
         [] {
             ptrace(PTRACE_TRACEME, 0, 0, 0);
             raise(SIGSTOP);
             for (;;) pause();
         },
         [](int pid) { ptrace(PTRACE_SINGLESTEP, pid, 0, 0); },
         nullptr,
         {{0, 0, 0, 19, 0, 0}, {0, 0, 0, 5, 0, 0}, {0, 1, 0, 9, 0, 0}}},
        // No stop comes: the worker's wait reports the later kill.
        {"runs on, killed later",
         [] {
             ptrace(PTRACE_TRACEME, 0, 0, 0);
             raise(SIGSTOP);
             for (;;) pause();
         },
         [](int pid) { ptrace(PTRACE_CONT, pid, 0, 0); },
         [](int pid) { kill(pid, SIGKILL); },
         {{0, 0, 0, 19, 0, 0}, {0, 1, 0, 9, 0, 0}}},
        {"exits at once",
         [] {
             ptrace(PTRACE_TRACEME, 0, 0, 0);
             raise(SIGSTOP);
             _exit(7);
         },
         [](int pid) { ptrace(PTRACE_CONT, pid, 0, 0); },
         nullptr,
         {{0, 0, 0, 19, 0, 0}, {0, 1, 7, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watch = Watch{};
        called_inside = false;
        resume = c.resume;
        static void (*after_add)(int pid);
        after_add = c.after_add;
        // First stop: end that request, resume, watch again the stepped way.
        // Second stop: kill.
        watch.on_stop = [](Watch* w, const Result& r) {
            if (w->stops > 1) {
                kill(r.pid, SIGKILL);
                return;
            }
            detach_waitpid_process();
            resume(r.pid);
            inside_add = true;
            add_waitpid_process_resumed(r.pid);
            inside_add = false;
            if (after_add != nullptr)
                after_add(r.pid);
        };
        Child child(c.body);
        ASSERT_GT(child.pid(), 0);
        add_waitpid_process(child.pid());
        ASSERT_TRUE(pair_run_until([] { return has_exit(watch); }));
        child.mark_reaped();
        // A second wait for the same child would show up as one more end.
        pair_run_idle(20);
        std::vector<Result> expected = c.expected;
        for (Result& r : expected) r.pid = child.pid();
        EXPECT_EQ(watch.results, expected);
        EXPECT_FALSE(called_inside);
    }
}

TEST(Waitpid, NoChildIsAnEndWithUnknownStatus) {
    test_ini_framework();
    static Watch watch;
    add_waitpid_listener(record, &watch);
    // A child already reaped here: waitpid fails with ECHILD.
    pid_t pid = fork();
    if (pid == 0)
        _exit(3);
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // And a pid that was never ours.
    int parent = getppid();

    struct Case {
        const char* name;
        int pid;
    };
    const Case cases[] = {{"reaped child", pid}, {"not a child", parent}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watch = Watch{};
        add_waitpid_process(c.pid);
        ASSERT_TRUE(pair_run_until([] { return has_exit(watch); }));
        ASSERT_EQ(watch.results.size(), 1u);
        // Not exit code 10 (ECHILD's number): the status is unknown.
        EXPECT_EQ(watch.results[0], (Result{c.pid, 1, WAITPID_EXIT_UNKNOWN, 0, 0, 0}));
    }
}

} // namespace
