// The Linux back end in-process: the test is the tracer. It attaches to real
// debuggees, drives them through the context layer on the dispatch thread
// (the test's main thread) and checks what the listeners were told.
#include "linux/context_linux.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "linux/context_linux_internal.h"
#include "services/runctrl.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/sigsets.h"
#include "tests/linux/debuggee.h"
#include "tests/support/test_framework.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

using vyr_test::Debuggee;
using vyr_test::run_until;

// What the listeners were told, as "<event> <id>" lines.
struct Recorder {
    // Kept in arrival order, so a test can check which line came first. Tests clear it at the
    // point from which their counts should start.
    std::vector<std::string> events;
    // Compares whole lines, so the count for "exited P12" does not include "exited P12.12", the
    // line of a thread in that process.
    int count(const std::string& line) const {
        return static_cast<int>(std::count(events.begin(), events.end(), line));
    }
};

// Global because the listener callbacks are lambdas without captures and so have no other way to
// reach it. The listener stays registered from one test to the next, so this object has to outlive
// each test.
Recorder recorder;

// Copies the id into the line, so the entry stays readable after the context itself is gone.
void rec(const char* what, Context* ctx) { recorder.events.push_back(std::string(what) + " " + ctx->id); }

// The entries are positional and must follow the order of the struct's callbacks: created, exited,
// stopped, started, changed. The last slot is left null.
ContextEventListener recorder_listener = {
    [](Context* c, void*) { rec("created", c); }, [](Context* c, void*) { rec("exited", c); },
    [](Context* c, void*) { rec("stopped", c); }, [](Context* c, void*) { rec("started", c); },
    [](Context* c, void*) { rec("changed", c); }, nullptr,
};

// Every test of the fixture comes through here, but the back end and the listener are set up once
// per test program. The listener is added inside the same block so that each event is recorded a
// single time.
void start_back_end() {
    static std::once_flag once;
    std::call_once(once, [] {
        test_ini_framework();
        // VYR_TEST_LOG=<modes> shows the back end's log on standard error.
        if (const char* modes = std::getenv("VYR_TEST_LOG")) {
            open_log_file("-");
            parse_trace_mode(modes, &log_mode);
        }
        // Runs after the log has been opened, so whatever the start of the back end logs can be
        // seen as well.
        ini_contexts();
        add_context_event_listener(&recorder_listener, nullptr);
    });
}

// Filled in by attach_done through its data pointer. It lives on the caller's stack, so the caller
// runs the loop until `done` before it looks at the other fields or returns.
struct AttachResult {
    bool done = false;
    // Starts as a value that is not success, so a callback that was never called cannot pass for
    // an attach with error 0.
    int error = -1;
    Context* ctx = nullptr;
};

// Stores the context as a bare pointer without taking a reference. Callers wrap it in a ContextRef
// before they run the loop again.
void attach_done(int error, Context* ctx, void* data) {
    auto* r = static_cast<AttachResult*>(data);
    r->done = true;
    r->error = error;
    r->ctx = ctx;
}

// The list is circular and its head is the process's own `children` link, so the walk ends when it
// is back at the head. Threads marked as exited are included if they are still linked.
std::vector<Context*> threads_of(Context* process) {
    std::vector<Context*> res;
    for (LINK* l = process->children.next; l != &process->children; l = l->next) res.push_back(cldl2ctxp(l));
    return res;
}

// Returns a snapshot, so callers can resume or stop threads while they iterate without walking a
// list that may change under them.
std::vector<Context*> live_threads(Context* process) {
    std::vector<Context*> res;
    for (Context* t : threads_of(process))
        if (!t->exited)
            res.push_back(t);
    return res;
}

// The exact count matters: without it, a process whose threads are not contexts yet would pass,
// since a loop over no threads finds none running.
bool all_stopped(Context* process, size_t n) {
    std::vector<Context*> t = live_threads(process);
    if (t.size() != n)
        return false;
    for (Context* c : t)
        if (!c->stopped)
            return false;
    return true;
}

// Lists the kernel's own view of the threads, to be compared with the contexts. A process that
// does not exist gives an empty list, not an error.
std::vector<int> task_ids(int pid) {
    std::vector<int> res;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return res;
    // Entries of the task directory that start with a digit are thread ids; this leaves out "."
    // and "..".
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            res.push_back(std::atoi(e->d_name));
    closedir(d);
    // Directory order is not guaranteed, and callers compare the result with sorted vectors.
    std::sort(res.begin(), res.end());
    return res;
}

// Gives the pid of the tracer, 0 for an untraced thread, or -1 when the status file cannot be read
// or has no such line. The number is taken after the 10 characters of "TracerPid:", and atoi skips
// the tab in between.
int tracer_of(int tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10);
    return -1;
}

// Also used on a process context in main_thread below, the same field holds the process id.
int tid_of(Context* thread) { return linux_ext(thread)->pid; }

// Attaches with `mode` and waits until the process and `threads` stopped
// threads are contexts. The reference keeps the process record after it exited.
ContextRef attach_all(int pid, size_t threads, int mode = 0) {
    // The helper returns a value, so it has to use EXPECT rather than ASSERT. A failed attach is
    // handed back as an empty reference, which is why callers check get() for null before going
    // on.
    AttachResult r;
    EXPECT_EQ(context_attach(pid, attach_done, &r, mode), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    if (r.ctx == nullptr)
        return ContextRef();
    // The reference is taken before the loop runs again, so the record cannot disappear while the
    // threads are still being waited for.
    ContextRef ref(r.ctx);
    EXPECT_TRUE(run_until([&] { return all_stopped(r.ctx, threads); }));
    return ref;
}

// On Linux the first thread has the same number as its process, so one pid names two contexts. The
// second argument tells them apart: 1 asks for the thread, 0 for the process.
Context* main_thread(Context* process) { return context_find_from_pid(linux_ext(process)->pid, 1); }

// Runs the loop, resuming every stop of the process's threads (there is no
// run control here to do it), until `done` holds.
bool run_free(Context* process, const std::function<bool()>& done) {
    // The threads are listed again on each pass, so one that appears later is resumed too. `done`
    // is asked after the resumes, and the result of context_continue is ignored because the
    // condition alone decides the outcome.
    return run_until([&] {
        for (Context* t : live_threads(process))
            if (t->stopped)
                context_continue(t);
        return done();
    });
}

// Mostly used to set the debuggee's `go` variable, which releases it from its waiting loop. A long
// is 8 bytes on x86-64, one whole word.
bool write_long(Context* ctx, uint64_t addr, long value) {
    return context_write_mem(ctx, addr, &value, sizeof(value)) == 0;
}

// The expected content of the debuggee's pattern area at offset i, modulo 256: offset 0 gives 3, 7
// gives 52, 36 gives 255 and 37 wraps to 6. Neighbouring bytes differ, so data read from a shifted
// address does not match.
uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

// The tests share one back end and one recorder. Clearing the recorder here keeps the lines of an
// earlier test out of the counts of the next.
class LinuxBackEnd : public ::testing::Test {
protected:
    void SetUp() override {
        start_back_end();
        recorder.events.clear();
    }
};

// Compares the contexts with the kernel's task list for several thread counts. The process context
// has no registers of its own, while each thread has them and borrows the memory space of the
// process.
TEST_F(LinuxBackEnd, AttachMakesTheProcessAndEveryThreadContexts) {
    struct Case {
        const char* name;
        int threads;
    };
    const Case cases[] = {{"five threads", 5}, {"one thread", 1}, {"many threads", 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument is the total number of threads, main thread included, which is why the same
        // number is expected from the attach.
        Debuggee d(VYR_DEBUGGEE_SPINNER, {std::to_string(c.threads)});
        ASSERT_NE(d.address("go"), 0u);
        ContextRef pref = attach_all(d.pid(), static_cast<size_t>(c.threads));
        Context* p = pref.get();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p->id), "P" + std::to_string(d.pid()));
        EXPECT_FALSE(context_has_state(p));
        EXPECT_EQ(p->memory_space, p);
        EXPECT_EQ(p->memory_access, MEM_ACCESS_INSTRUCTION | MEM_ACCESS_DATA | MEM_ACCESS_USER);
        // Lookup by pid and lookup by id string must both lead to the same object, not to a copy
        // or to the main thread with the same number.
        EXPECT_EQ(context_find_from_pid(d.pid(), 0), p);
        EXPECT_EQ(id2ctx(p->id), p);
        std::vector<int> tids;
        for (Context* t : live_threads(p)) {
            tids.push_back(tid_of(t));
            EXPECT_EQ(std::string(t->id), "P" + std::to_string(d.pid()) + "." + std::to_string(tid_of(t)));
            EXPECT_TRUE(context_has_state(t));
            EXPECT_EQ(t->memory_space, p);
            EXPECT_EQ(t->pending_intercept, 1);
            // The fork, clone, exec and exit stops in later tests depend on the ptrace options
            // having been set on each thread during the attach.
            EXPECT_EQ(linux_ext(t)->ptrace_options, 0x7e);
            EXPECT_EQ(std::string(context_suspend_reason(t)), "Suspended");
            EXPECT_EQ(id2ctx(t->id), t);
        }
        std::sort(tids.begin(), tids.end());
        // Comparing sorted lists catches both a task without a context and a context without a
        // task.
        EXPECT_EQ(tids, task_ids(d.pid()));
        // The process is announced before its threads.
        ASSERT_FALSE(recorder.events.empty());
        EXPECT_EQ(recorder.events.front(), std::string("created ") + p->id);
        // The next case looks at the front entry again, so the lines of this one must be gone.
        recorder.events.clear();
    }
}

// Attaches to the debuggee and waits until every task of it is a stopped
// thread context traced by this process, at least `min_tasks` of them. What
// the last look saw is the verdict: the task list may change again after it
// (an ending thread's entry leaves /proc when it is reaped).
void attach_and_expect_every_task_stopped(const Debuggee& d, size_t min_tasks) {
    // A failed ASSERT leaves just this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    AttachResult r;
    ASSERT_EQ(context_attach(d.pid(), attach_done, &r, 0), 0);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    ASSERT_EQ(r.error, 0);
    ContextRef pref(r.ctx);
    Context* p = pref.get();
    // Declared outside the lambda so that the assertions below judge, and print, exactly what the
    // last look saw.
    std::vector<int> tasks, stopped;
    bool settled = false;
    // The result of run_until is not used: the assertions that follow decide. Once settled,
    // further calls return early and leave both lists as they were.
    run_until([&] {
        if (settled)
            return true;
        tasks = task_ids(d.pid());
        stopped.clear();
        for (Context* t : live_threads(p))
            if (t->stopped)
                stopped.push_back(tid_of(t));
        std::sort(stopped.begin(), stopped.end());
        // Both lists are sorted, so equality means the same set of threads. The minimum keeps two
        // empty lists from counting as a match, as would happen if the process had ended.
        settled = tasks.size() >= min_tasks && tasks == stopped;
        return settled;
    });
    ASSERT_GE(tasks.size(), min_tasks);
    ASSERT_EQ(tasks, stopped);
    // Being a stopped context is the back end's belief; the kernel's status file confirms that
    // this process really is the tracer.
    for (int tid : task_ids(d.pid())) {
        EXPECT_EQ(tracer_of(tid), getpid()) << tid;
    }
}

// Threads that are created while the attach runs (by threads not yet
// stopped, which do not report clones yet) become contexts too: in the end
// every task of the process is a stopped thread context.
TEST_F(LinuxBackEnd, AttachCatchesThreadsCreatedDuringTheAttach) {
    Debuggee d(VYR_DEBUGGEE_SPINNER, {"8", "hop"});
    ASSERT_NE(d.address("go"), 0u);
    // The set of threads keeps changing here, so the test asks for at least one task and relies on
    // the comparison of the two lists for the rest.
    ASSERT_NO_FATAL_FAILURE(attach_and_expect_every_task_stopped(d, 1));
}

// One thread that keeps replacing itself: a scan of the tasks may find only
// the one that is ending, or skip its successor, and a successor that no
// scan sees is never traced, nor are the ones it starts. Attached afresh
// each round, since the window is small. In the end the main thread and the
// hopping one (with the successor it may just have started) are stopped.
TEST_F(LinuxBackEnd, AttachCatchesAThreadThatKeepsReplacingItself) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        Debuggee d(VYR_DEBUGGEE_SPINNER, {"2", "hop"});
        ASSERT_NE(d.address("go"), 0u);
        ASSERT_NO_FATAL_FAILURE(attach_and_expect_every_task_stopped(d, 2));
    }
}

// The child asks to be traced between fork and exec, so the attach finds a tracee already there.
// The exec then stops the child with SIGTRAP before the new program has run any code.
TEST_F(LinuxBackEnd, AProgramThatTracesItselfStopsFirstAtItsExec) {
    int out[2];
    // The close-on-exec flag is not copied by dup2: standard output stays open in the new program,
    // while the two original descriptors close at the exec.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Forked on the dispatch thread, as every child that traces itself.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        // _exit is used because the child is a copy of the test program; a normal exit would run
        // its exit handlers and flush its buffered output a second time.
        if (context_attach_self() != 0)
            _exit(126);
        execl(VYR_DEBUGGEE_LOOPER, VYR_DEBUGGEE_LOOPER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Keeping the read end open until the test ends spares the child a SIGPIPE when it writes to
    // its standard output.
    Fd out_fd(out[0]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            Debuggee::reap(pid);
        }
    } reaper{pid};
    AttachResult r;
    ASSERT_EQ(context_attach(pid, attach_done, &r, CONTEXT_ATTACH_SELF), 0);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    ASSERT_EQ(r.error, 0);
    ContextRef pref(r.ctx);
    Context* t = main_thread(pref.get());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->stopped);
    EXPECT_EQ(t->signal, SIGTRAP);
    // The exec's SIGTRAP was its first stop: no SIGSTOP is awaited.
    EXPECT_EQ(linux_ext(t)->sigstop_posted, 0);
    EXPECT_EQ(linux_ext(t)->ptrace_options, 0x7e);
}

TEST_F(LinuxBackEnd, AFailingRegisterWriteBackStopsTheResume) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    RegisterDefinition* dr0 = nullptr;
    // The register table has no count; an entry with a null name ends it.
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, "dr0") == 0)
            dr0 = r;
    ASSERT_NE(dr0, nullptr);
    // The kernel refuses a debug address outside the user address space.
    const uint64_t kernel_address = 0xffffffffff600000ULL;
    // The write itself succeeds because the value is not passed to the kernel yet. The refusal
    // shows up at the resume, when changed registers are written back.
    ASSERT_EQ(context_write_reg(t, dr0, 0, 8, &kernel_address), 0);
    EXPECT_EQ(context_continue(t), -1);
    // A prefix check: rfind with position 0 can match only at the start, so any detail after the
    // register name is allowed.
    EXPECT_EQ(std::string(errno_to_str(errno)).rfind("Cannot write register dr0", 0), 0u) << errno_to_str(errno);
    // The thread must not run with registers other than those the user set, so after a failed
    // write-back it still counts as stopped.
    EXPECT_TRUE(t->stopped);
}

// A detach leaves every thread untraced; the process can be attached again
// at once and its new contexts live on through stops and resumes.
TEST_F(LinuxBackEnd, DetachThenAttachAgain) {
    Debuggee d(VYR_DEBUGGEE_SPINNER, {"3"});
    ASSERT_NE(d.address("go"), 0u);
    // Held through the rest of the test. It lets `exited` be read after the detach, and it means
    // that an old and a new record for the same pid exist side by side later on.
    ContextRef first = attach_all(d.pid(), 3);
    ASSERT_NE(first.get(), nullptr);
    // What the run-control engine does for a detach (this test runs the back
    // end without it): the process is put in detach mode, its threads resume.
    ASSERT_EQ(context_resume(first.get(), RM_DETACH, 0, 0, 0), 0);
    for (Context* t : live_threads(first.get())) ASSERT_EQ(context_continue(t), 0);
    // A detach ends the context, not the program: the record is marked as exited while the process
    // itself goes on running.
    ASSERT_TRUE(run_until([&] { return first->exited != 0; }));
    for (int tid : task_ids(d.pid())) EXPECT_EQ(tracer_of(tid), 0) << tid;

    // No pause before the second attach: leftovers of the first set of contexts must not get in
    // the way of new ones with the same pid and thread ids.
    ContextRef second = attach_all(d.pid(), 3);
    Context* p = second.get();
    ASSERT_NE(p, nullptr);
    // Stops and resumes wake every waiting request.
    for (int round = 0; round < 3; round++) {
        for (Context* t : live_threads(p)) ASSERT_EQ(context_continue(t), 0);
        // The stop requests come right after the resumes, before the loop has run, so the stops
        // are awaited together afterwards.
        for (Context* t : live_threads(p)) ASSERT_EQ(context_stop(t), 0);
        ASSERT_TRUE(run_until([&] { return all_stopped(p, 3); }));
    }
    EXPECT_FALSE(p->exited);
    EXPECT_EQ(live_threads(p).size(), 3u);
    for (int tid : task_ids(d.pid())) EXPECT_EQ(tracer_of(tid), getpid()) << tid;
}

// The number lies above the largest pid Linux allows, so no process can have it. The failure comes
// back from the call itself, and the callback is not called at all.
TEST_F(LinuxBackEnd, AttachToAMissingProcessFailsAtOnce) {
    AttachResult r;
    EXPECT_EQ(context_attach(0x3ffffff0, attach_done, &r, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(r.done);
}

// Takes one thread through a breakpoint trap, a requested stop and a single step, and checks that
// each leaves its own marks in the context.
TEST_F(LinuxBackEnd, StopContinueAndSingleStepOneInstruction) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    ASSERT_NE(t, nullptr);
    // Out of its sleep and past the int3, into the loop that calls a function.
    ASSERT_TRUE(write_long(p, go, 1));
    ASSERT_EQ(context_continue(t), 0);
    ASSERT_TRUE(run_until([&] { return t->stopped && t->signal == SIGTRAP; }));
    // Counting starts after the int3 stop. The two "stopped" lines checked at the end are
    // therefore the requested stop and the step.
    recorder.events.clear();

    ASSERT_EQ(context_continue(t), 0);
    EXPECT_FALSE(t->stopped);
    EXPECT_EQ(recorder.count(std::string("started ") + t->id), 1);
    ASSERT_EQ(context_stop(t), 0);
    // context_stop merely asks for the stop; it is seen once the loop has handled the event.
    ASSERT_TRUE(run_until([&] { return t->stopped != 0; }));
    EXPECT_EQ(t->signal, SIGSTOP);
    EXPECT_FALSE(t->stopped_by_exception);
    EXPECT_EQ(std::string(context_suspend_reason(t)), "Suspended");

    uint64_t pc = 0;
    ASSERT_EQ(get_PC(t, &pc), 0);
    ASSERT_EQ(context_resume(t, RM_STEP_INTO, 1, 0, 0), 0);
    EXPECT_FALSE(t->stopped);
    ASSERT_TRUE(run_until([&] { return t->stopped != 0; }));
    EXPECT_EQ(t->signal, SIGTRAP);
    // A step and an int3 both end in SIGTRAP, so the signal alone cannot tell them apart. This
    // flag does, and the suspend reason "Step" goes with it.
    EXPECT_EQ(linux_ext(t)->end_of_step, 1);
    EXPECT_EQ(std::string(context_suspend_reason(t)), "Step");
    uint64_t after = 0;
    ASSERT_EQ(get_PC(t, &after), 0);
    EXPECT_NE(after, pc);
    // One instruction: x86-64 instructions are at most 15 bytes, and a jump
    // back or a call lands elsewhere; either way the step stopped once.
    EXPECT_EQ(recorder.count(std::string("stopped ") + t->id), 2);
}

TEST_F(LinuxBackEnd, MemoryReadsAtAnyAddressAndSize) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t pattern = d.address("pattern");
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    struct Case {
        const char* name;
        uint64_t offset;
        size_t size;
    };
    // The cases vary the start, the length and the words touched. For example, offset 6 with size
    // 3 covers bytes 6, 7 and 8, the last of which is in the next 8-byte word, and must give 45,
    // 52 and 59.
    const Case cases[] = {
        {"one byte", 0, 1},
        {"word aligned", 8, 8},
        {"3 bytes at ...6 spans two words", 6, 3},
        {"odd start and end", 13, 29},
        {"odd start, one page", 4097, 4096},
        {"empty", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than asked for, filled with a marker: a read that writes past its size
        // would change it. It also gives the empty read a valid buffer.
        std::vector<uint8_t> buf(c.size + 1, 0xee);
        ASSERT_EQ(context_read_mem(p, pattern + c.offset, buf.data(), c.size), 0);
        for (size_t i = 0; i < c.size; i++) ASSERT_EQ(buf[i], pattern_byte(c.offset + i)) << i;
        EXPECT_EQ(buf[c.size], 0xee);
        MemoryErrorInfo info;
        // After a successful read there is no error to describe, so asking for the details must
        // fail.
        EXPECT_EQ(context_get_mem_error_info(&info), -1);
    }
    // Through the thread as well as through the process.
    uint8_t b[5];
    ASSERT_EQ(context_read_mem(main_thread(p), pattern + 3, b, sizeof(b)), 0);
    // The last of 5 bytes from offset 3 is the byte at offset 7, so 52.
    EXPECT_EQ(b[4], pattern_byte(7));
}

TEST_F(LinuxBackEnd, MemoryReadAcrossAnUnmappedPageGivesTheErrorInfo) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t hole = d.address("hole");
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    // `valid` is the number of good bytes before the fault and `error_size` the extent reported as
    // bad. They need not add up to the request: the second case wants 5 bytes of the hole, yet a
    // whole 8-byte word is reported.
    struct Case {
        const char* name;
        uint64_t address;
        size_t size;
        size_t valid;
        size_t error_size;
    };
    const Case cases[] = {
        {"64 bytes, second word unmapped", hole - 8, 64, 8, 56},
        {"odd start before the hole", hole - 3, 8, 3, 8},
        {"inside the hole", hole + 16, 16, 0, 16},
        {"long read into the hole is probed at most 4096 bytes", hole - 8, 10000, 8, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(c.size);
        ASSERT_EQ(context_read_mem(p, c.address, buf.data(), c.size), -1);
        EXPECT_EQ(errno, EIO);
        MemoryErrorInfo info;
        ASSERT_EQ(context_get_mem_error_info(&info), 0);
        EXPECT_EQ(info.error, EIO);
        EXPECT_EQ(info.size_valid, c.valid);
        EXPECT_EQ(info.size_error, c.error_size);
        // The hole begins 1 MiB after the start of the pattern, so the index is counted back from
        // there. For a read at hole - 8 the first byte has index 1048568, which gives 203.
        for (size_t i = 0; i < c.valid; i++) EXPECT_EQ(buf[i], pattern_byte((1 << 20) - (hole - c.address) + i));
    }
    uint8_t b[16];
    // The range starts 8 bytes below the top of the address space and is 16 bytes long, so its end
    // would wrap round to 0. This gives EFAULT, unlike the EIO of an unmapped page.
    EXPECT_EQ(context_read_mem(p, ~0ULL - 7, b, sizeof(b)), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(LinuxBackEnd, PartialWordWritesMergeIntoTheWord) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t pattern = d.address("pattern");
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    struct Case {
        const char* name;
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    // The cases run in order on one debuggee and their writes stay in place. Their offsets are far
    // enough apart that no case sees the bytes of an earlier one in the window it reads back.
    const Case cases[] = {
        {"one byte", 21, {0xaa}},
        {"across a word boundary", 38, {1, 2, 3, 4}},
        {"two whole words", 64, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in = c.bytes;
        ASSERT_EQ(context_write_mem(p, pattern + c.offset, in.data(), in.size()), 0);
        // The window starts one word before the first word written. Offset 21 rounds down to 16,
        // so bytes 8 to 55 are read: byte 21 must be new and all the others still the pattern.
        // Offsets must be at least 8, or the subtraction would wrap.
        const uint64_t from = (c.offset & ~7ULL) - 8;
        uint8_t around[48];
        ASSERT_EQ(context_read_mem(p, pattern + from, around, sizeof(around)), 0);
        for (uint64_t i = 0; i < sizeof(around); i++) {
            const uint64_t off = from + i;
            if (off >= c.offset && off < c.offset + c.bytes.size())
                EXPECT_EQ(around[i], c.bytes[off - c.offset]) << off;
            else
                EXPECT_EQ(around[i], pattern_byte(off)) << off;
        }
    }
}

TEST_F(LinuxBackEnd, RegisterReadsAndAWriteSeenByTheDebuggee) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    ASSERT_TRUE(write_long(p, go, 1));
    ASSERT_EQ(context_continue(t), 0);
    // The int3 before the rax report.
    ASSERT_TRUE(run_until([&] { return t->stopped && t->signal == SIGTRAP; }));
    EXPECT_FALSE(t->stopped_by_exception);

    // Finds a register by name in the table that ends with a null name, and gives null when there
    // is none.
    auto reg = [](const char* name) {
        for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
            if (std::strcmp(r->name, name) == 0)
                return r;
        return static_cast<RegisterDefinition*>(nullptr);
    };
    // rax starts as 1 because 0 is the expected value; a read that stored nothing would otherwise
    // go unnoticed. The dr7 variables below are preset for the same reason.
    uint64_t rip = 0, pc = 0, rsp = 0, rax = 1;
    ASSERT_EQ(context_read_reg(t, reg("rip"), 0, 8, &rip), 0);
    ASSERT_EQ(get_PC(t, &pc), 0);
    EXPECT_EQ(rip, pc);
    ASSERT_EQ(context_read_reg(t, reg("rsp"), 0, 8, &rsp), 0);
    EXPECT_NE(rsp, 0u);
    ASSERT_EQ(context_read_reg(t, reg("rax"), 0, 8, &rax), 0);
    EXPECT_EQ(rax, 0u);
    uint32_t mxcsr = 0;
    ASSERT_EQ(context_read_reg(t, reg("mxcsr"), 0, 4, &mxcsr), 0);
    // A mask, not the full value, is compared, because the low status bits of this register can be
    // set by ordinary floating-point work.
    EXPECT_EQ(mxcsr & 0x1f80u, 0x1f80u);
    uint64_t dr7 = 1;
    ASSERT_EQ(context_read_reg(t, reg("dr7"), 0, 8, &dr7), 0);
    EXPECT_EQ(dr7, 0u);
    uint8_t dr7_low = 0xff;
    // Offset 1 with size 1 reads just the second byte of the register, so partial reads are
    // covered too.
    ASSERT_EQ(context_read_reg(t, reg("dr7"), 1, 1, &dr7_low), 0);
    EXPECT_EQ(dr7_low, 0);

    const uint64_t value = 0x1234abcd5678ULL;
    ASSERT_EQ(context_write_reg(t, reg("rax"), 0, 8, &value), 0);
    uint64_t back = 0;
    // The new value must be visible before the thread is resumed, so that a debugger shows what
    // the user has just set.
    ASSERT_EQ(context_read_reg(t, reg("rax"), 0, 8, &back), 0);
    EXPECT_EQ(back, value);
    ASSERT_EQ(context_continue(t), 0);
    // The debuggee prints rax itself, which proves that the value reached the real register and
    // not just the context's copy.
    EXPECT_TRUE(run_until([&] { return d.saw("rax=1234abcd5678\n"); }));
}

TEST_F(LinuxBackEnd, MemoryMapMatchesProcMaps) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    MemoryRegionArray map = {};
    ASSERT_EQ(context_get_memory_map(main_thread(p), &map), 0);
    ASSERT_GT(map.region_cnt, 0u);
    // The one thread is stopped, so the kernel's map cannot change between the two reads.
    std::ifstream maps("/proc/" + std::to_string(d.pid()) + "/maps");
    std::string line;
    int file_lines = 0;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0, offs = 0, inode = 0;
        char perm[8] = {};
        char dev[16] = {};
        int n = 0;
        // The %n conversion stores the position where the file name starts and is not counted in
        // the result, hence 6 and not 7.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perm, &offs, dev, &inode, &n),
                  6);
        std::string name = line.substr(static_cast<size_t>(n));
        // Leaves out the lines that need no region of their own: anonymous memory, bracketed names
        // such as [stack], and mappings without any access right.
        if (inode == 0 || name.empty() || name[0] == '[' || std::string(perm).find_first_of("rwx") == std::string::npos)
            continue;
        file_lines++;
        SCOPED_TRACE(line);
        // A region may join several lines, so a line has to lie within a region instead of
        // matching it exactly. The count must be 1, as regions must not overlap either.
        int covering = 0;
        for (unsigned i = 0; i < map.region_cnt; i++) {
            const MemoryRegion& r = map.regions[i];
            if (r.addr <= start && end <= r.addr + r.size) {
                covering++;
                EXPECT_EQ(std::string(r.file_name), name);
                // The offset grows with the address: in a region at 0x400000 with offset 0, a line
                // at 0x401000 must have offset 0x1000.
                EXPECT_EQ(r.file_offs + (start - r.addr), offs);
                EXPECT_EQ(r.valid, MM_VALID_ADDR | MM_VALID_SIZE | MM_VALID_FILE_OFFS | MM_VALID_FILE_SIZE);
            }
        }
        EXPECT_EQ(covering, 1);
    }
    EXPECT_GT(file_lines, 0);
    // Allows one extra region for each file line, since anonymous memory that follows a file
    // mapping can become a BSS region of its own.
    EXPECT_LE(map.region_cnt, static_cast<unsigned>(file_lines) * 2);
    // Clearing comes first because it works on the array that the next call releases.
    context_clear_memory_map(&map);
    loc_free(map.regions);
}

// The parser takes an open FILE, so prepared text can stand in for /proc and no debuggee or back
// end is needed.
TEST(LinuxMaps, LinesBecomeRegions) {
    // `size` is the extent in memory and `file_size` the part backed by the file; they differ once
    // anonymous memory has been joined on. In `flags`, the cases show read as 1, write as 2 and
    // execute as 4, so "r-x" gives 5.
    struct Region {
        uint64_t addr, size, file_size, file_offs;
        uint32_t flags;
        int bss;
        const char* file;
    };
    struct Case {
        const char* name;
        const char* text;
        std::vector<Region> regions;
    };
    const char* text_line = "00400000-00401000 r-xp 00000000 08:01 42 /bin/prog\n";
    // In the first case the data line is 0x1000 long and the anonymous line after it 0x2000, so
    // one region of size 0x3000 with file size 0x1000 results. In the second the anonymous line
    // follows text, which is not writable, so it becomes a separate region with file size 0 and
    // offset 0 + 0x1000, where the text ends in the file.
    const Case cases[] = {
        {"text, data and its anonymous continuation",
         "00400000-00401000 r-xp 00000000 08:01 42 /bin/prog\n"
         "00401000-00402000 rw-p 00001000 08:01 42 /bin/prog\n"
         "00402000-00404000 rw-p 00000000 00:00 0 \n",
         {{0x400000, 0x1000, 0x1000, 0, 5, 0, "/bin/prog"}, {0x401000, 0x3000, 0x1000, 0x1000, 3, 0, "/bin/prog"}}},
        {"an anonymous line after text is its BSS",
         "00400000-00401000 r-xp 00000000 08:01 42 /bin/prog\n"
         "00401000-00402000 rw-p 00000000 00:00 0\n",
         {{0x400000, 0x1000, 0x1000, 0, 5, 0, "/bin/prog"}, {0x401000, 0x1000, 0, 0x1000, 3, 1, "/bin/prog"}}},
        {"contiguous read-only pieces of one file join",
         "00400000-00401000 r--p 00000000 08:01 42 /bin/prog\n"
         "00401000-00403000 r--p 00001000 08:01 42 /bin/prog\n",
         {{0x400000, 0x3000, 0x3000, 0, 1, 0, "/bin/prog"}}},
        {"heap continues data, stack and inaccessible lines are skipped",
         "00400000-00401000 rw-p 00000000 08:01 42 /bin/prog\n"
         "00401000-00402000 rw-p 00000000 00:00 0 [heap]\n"
         "7ff000000000-7ff000001000 ---p 00000000 08:01 42 /bin/prog\n"
         "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n",
         {{0x400000, 0x2000, 0x1000, 0, 3, 0, "/bin/prog"}}},
        {"an anonymous line with a gap is skipped",
         "00400000-00401000 r-xp 00000000 08:01 42 /bin/prog\n"
         "00402000-00403000 rw-p 00000000 00:00 0\n",
         {{0x400000, 0x1000, 0x1000, 0, 5, 0, "/bin/prog"}}},
        {"a line that does not parse ends the file",
         "garbage\n00400000-00401000 r-xp 00000000 08:01 42 /bin/prog\n",
         {}},
    };
    (void)text_line;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened for reading only, so the text is not modified despite the cast.
        FILE* f = fmemopen(const_cast<char*>(c.text), std::strlen(c.text), "r");
        ASSERT_NE(f, nullptr);
        MemoryRegionArray map = {};
        linux_read_maps(f, &map);
        std::fclose(f);
        // Has to end the test on a mismatch, because the loop below indexes the regions by the
        // expected count.
        ASSERT_EQ(map.region_cnt, c.regions.size());
        for (size_t i = 0; i < c.regions.size(); i++) {
            const MemoryRegion& r = map.regions[i];
            const Region& e = c.regions[i];
            EXPECT_EQ(r.addr, e.addr) << i;
            EXPECT_EQ(r.size, e.size) << i;
            EXPECT_EQ(r.file_size, e.file_size) << i;
            EXPECT_EQ(r.file_offs, e.file_offs) << i;
            EXPECT_EQ(r.flags, e.flags) << i;
            EXPECT_EQ(r.bss, e.bss) << i;
            // Device "08:01" is major 8 and minor 1, so 8 * 256 + 1 = 0x801. A BSS region must
            // show the device, inode and name of the file line before it, although its own line
            // has none of them.
            EXPECT_EQ(r.dev, 0x801u) << i;
            EXPECT_EQ(r.ino, 42u) << i;
            ASSERT_NE(r.file_name, nullptr);
            EXPECT_EQ(std::string(r.file_name), e.file) << i;
        }
        context_clear_memory_map(&map);
        loc_free(map.regions);
    }
}

TEST_F(LinuxBackEnd, ForkWithChildrenModeMakesTheChildContexts) {
    Debuggee d(VYR_DEBUGGEE_FORKER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 1, CONTEXT_ATTACH_CHILDREN);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    ASSERT_TRUE(write_long(p, go, 1));
    ASSERT_EQ(context_continue(t), 0);
    ASSERT_TRUE(run_until([&] { return t->stopped != 0; }));
    EXPECT_EQ(linux_ext(t)->ptrace_event, PTRACE_EVENT_FORK);
    EXPECT_EQ(std::string(context_suspend_reason(t)), "Event: fork");
    Context* child = nullptr;
    // The child is found by walking the top-level contexts: one without a parent is a process. It
    // is accepted once its single thread has stopped as well.
    ASSERT_TRUE(run_until([&] {
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* c = ctxl2ctxp(l);
            if (c != p && c->parent == nullptr && !c->exited)
                child = c;
        }
        return child != nullptr && all_stopped(child, 1);
    }));
    // Taken before the child runs on, since its record is still needed to check for its exit.
    ContextRef child_ref(child);
    Context* ct = main_thread(child);
    ASSERT_NE(ct, nullptr);
    // Both new contexts name the thread that called fork as their creator, not its process.
    EXPECT_EQ(child->creator, t);
    EXPECT_EQ(ct->creator, t);
    EXPECT_EQ(ct->pending_intercept, 1);
    EXPECT_EQ(recorder.count(std::string("created ") + child->id), 1);
    EXPECT_EQ(recorder.count(std::string("created ") + ct->id), 1);
    // The ids are copied as strings because no reference is held on the child's thread, whose
    // context may be gone by the time the exit is checked.
    const std::string child_id = child->id;
    const std::string ct_id = ct->id;
    // Only the child's threads are resumed here; the parent stays at its fork stop, so the two
    // exits come in a known order.
    ASSERT_TRUE(run_free(child, [&] { return recorder.count("exited " + child_id) == 1; }));
    EXPECT_EQ(recorder.count("exited " + ct_id), 1);
    // The parent reaps the child, reports it and ends.
    ASSERT_TRUE(run_free(p, [&] { return p->exited != 0; }));
    EXPECT_TRUE(d.saw("status=7"));
    EXPECT_EQ(recorder.count(std::string("exited ") + p->id), 1);
}

TEST_F(LinuxBackEnd, ForkWithoutChildrenModeDetachesTheChild) {
    Debuggee d(VYR_DEBUGGEE_FORKER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    ASSERT_TRUE(write_long(p, go, 1));
    ASSERT_EQ(context_continue(t), 0);
    ASSERT_TRUE(run_until([&] { return t->stopped != 0; }));
    EXPECT_EQ(linux_ext(t)->ptrace_event, PTRACE_EVENT_FORK);
    // The child runs untraced and exits; the parent reaps it and ends.
    ASSERT_TRUE(run_free(p, [&] { return p->exited != 0; }));
    EXPECT_TRUE(d.saw("status=7"));
    int processes = 0;
    // Picks out process contexts: a thread's id has a dot, as in "P12.13", and a process's has
    // none. The debuggee must be the only one, which shows that the child never became a context.
    for (const std::string& e : recorder.events)
        if (e.rfind("created P", 0) == 0 && e.find('.') == std::string::npos)
            processes++;
    EXPECT_EQ(processes, 1);
}

TEST_F(LinuxBackEnd, CloneMakesAThreadCreatedByTheCloningThread) {
    Debuggee d(VYR_DEBUGGEE_SPINNER, {"2"});
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 2);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    ASSERT_TRUE(write_long(p, go, 1));
    // Only the main thread is resumed. The second one stays stopped, so the third context must
    // come from the main thread's clone.
    ASSERT_EQ(context_continue(t), 0);
    ASSERT_TRUE(run_until([&] { return live_threads(p).size() == 3 && t->stopped; }));
    EXPECT_EQ(linux_ext(t)->ptrace_event, PTRACE_EVENT_CLONE);
    // New threads are linked at the end of the process's list, so the last one is the newest.
    Context* fresh = live_threads(p).back();
    EXPECT_EQ(fresh->creator, t);
    // A thread made by a thread of its own process is not intercepted.
    EXPECT_EQ(fresh->pending_intercept, 0);
    EXPECT_EQ(recorder.count(std::string("created ") + fresh->id), 1);
    ASSERT_TRUE(run_until([&] { return fresh->stopped != 0; }));
}

TEST_F(LinuxBackEnd, ExecIsReportedAsAChange) {
    Debuggee d(VYR_DEBUGGEE_EXECER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    // The thread's id is read again after it has exited, so its context must be kept alive until
    // then.
    ContextRef tref(t);
    ASSERT_TRUE(write_long(p, go, 1));
    ASSERT_EQ(context_continue(t), 0);
    ASSERT_TRUE(run_until([&] { return t->stopped && linux_ext(t)->ptrace_event == PTRACE_EVENT_EXEC; }));
    EXPECT_EQ(std::string(context_suspend_reason(t)), "Event: exec");
    EXPECT_EQ(recorder.count(std::string("changed ") + t->id), 1);
    // The exec's own SIGTRAP may follow; continue until the program ends with 3.
    ASSERT_TRUE(run_free(p, [&] { return p->exited != 0; }));
    EXPECT_EQ(recorder.count(std::string("exited ") + t->id), 1);
    EXPECT_EQ(recorder.count(std::string("exited ") + p->id), 1);
}

// Runs the signaller to its SIGUSR1 stop.
Context* signaller_at_usr1(Debuggee& d, ContextRef* process) {
    // The process reference goes to the caller, since the returned thread is a bare pointer. A
    // failed attach gives null, and the caller checks which signal caused the stop.
    const uint64_t go = d.address("go");
    EXPECT_NE(go, 0u);
    *process = attach_all(d.pid(), 1);
    Context* p = process->get();
    if (p == nullptr)
        return nullptr;
    Context* t = main_thread(p);
    EXPECT_TRUE(write_long(p, go, 1));
    EXPECT_EQ(context_continue(t), 0);
    EXPECT_TRUE(run_until([&] { return t->stopped != 0; }));
    return t;
}

// Each case goes through two signals. SIGUSR1 is counted by the debuggee's handler, so the printed
// number shows whether it arrived; SIGSEGV ends the program unless it is dropped.
TEST_F(LinuxBackEnd, SignalsAreDeliveredOnceOrDroppedByTheDontPassSet) {
    struct Case {
        const char* name;
        bool dont_pass;
        const char* output;
    };
    const Case cases[] = {{"delivered", false, "usr1=1"}, {"dropped", true, "usr1=0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Debuggee d(VYR_DEBUGGEE_SIGNALLER);
        ContextRef pref;
        Context* t = signaller_at_usr1(d, &pref);
        Context* p = pref.get();
        ASSERT_NE(t, nullptr);
        ContextRef tref(t);
        EXPECT_EQ(t->signal, SIGUSR1);
        EXPECT_EQ(t->stopped_by_exception, 1);
        EXPECT_EQ(t->pending_intercept, 1);
        EXPECT_EQ(std::string(context_suspend_reason(t)), "Signal 10");
        EXPECT_TRUE(sigset_get(&t->signals_pending, SIGUSR1));
        if (c.dont_pass)
            sigset_set(&t->signals_dont_pass, SIGUSR1, 1);
        ASSERT_EQ(context_continue(t), 0);
        // The resume empties the pending set in both cases, whether the signal was delivered or
        // dropped. One left behind would be delivered again at the next resume.
        EXPECT_TRUE(sigset_is_empty(&t->signals_pending));
        ASSERT_TRUE(run_until([&] { return t->stopped != 0; }));
        EXPECT_EQ(t->signal, SIGSEGV);
        EXPECT_TRUE(d.saw(std::string(c.output) + "\n"));
        if (c.dont_pass)
            sigset_set(&t->signals_dont_pass, SIGSEGV, 1);
        ASSERT_TRUE(run_free(p, [&] { return p->exited != 0; }));
        // A dropped SIGSEGV lets the debuggee go on and print its line; a delivered one kills it
        // first.
        EXPECT_EQ(d.saw("survived"), c.dont_pass);
        EXPECT_EQ(recorder.count(std::string("exited ") + t->id), 1);
        recorder.events.clear();
    }
}

TEST_F(LinuxBackEnd, ASignalInTheDontStopSetIsNoExceptionStop) {
    Debuggee d(VYR_DEBUGGEE_SIGNALLER);
    const uint64_t go = d.address("go");
    ASSERT_NE(go, 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    sigset_set(&t->signals_dont_stop, SIGUSR1, 1);
    // The attach left this at 1, so it is reset here; otherwise the check that the signal does not
    // set it would mean nothing.
    t->pending_intercept = 0;
    ASSERT_TRUE(write_long(p, go, 1));
    ASSERT_EQ(context_continue(t), 0);
    ASSERT_TRUE(run_until([&] { return t->stopped != 0; }));
    EXPECT_EQ(t->signal, SIGUSR1);
    EXPECT_EQ(t->stopped_by_exception, 0);
    EXPECT_EQ(t->pending_intercept, 0);
    // The thread still stops and the signal still waits for delivery. Being in the set changes
    // just how the stop is classed.
    EXPECT_TRUE(sigset_get(&t->signals_pending, SIGUSR1));
}

TEST_F(LinuxBackEnd, TerminateKillsTheThread) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    // Keeps the thread's context, whose id is needed after the exit.
    ContextRef tref(t);
    ASSERT_EQ(context_resume(t, RM_TERMINATE, 0, 0, 0), 0);
    EXPECT_EQ(linux_ext(t)->sigkill_posted, 1);
    // The thread may stop once more on its way out, so the loop keeps resuming it until the
    // process is gone.
    ASSERT_TRUE(run_free(p, [&] { return p->exited != 0; }));
    EXPECT_EQ(recorder.count(std::string("exited ") + t->id), 1);
}

// ptrace can read memory only through a stopped thread. The main thread is the obvious choice, so
// it is made unavailable in two ways, and the read has to go through the other thread of the
// process.
TEST_F(LinuxBackEnd, MemoryIsReadThroughAStoppedThreadWhenTheMainThreadCannot) {
    struct Case {
        const char* name;
        bool leader_exits;
    };
    const Case cases[] = {{"main thread running", false}, {"main thread gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Debuggee d(c.leader_exits ? VYR_DEBUGGEE_LEADER_EXITS : VYR_DEBUGGEE_SPINNER, {"2"});
        const uint64_t go = d.address("go");
        ASSERT_NE(go, 0u);
        ContextRef pref = attach_all(d.pid(), 2);
        Context* p = pref.get();
        ASSERT_NE(p, nullptr);
        Context* t = main_thread(p);
        if (c.leader_exits) {
            ASSERT_TRUE(write_long(p, go, 1));
            ASSERT_EQ(context_continue(t), 0);
            ASSERT_TRUE(run_until([&] { return t->stopped && linux_ext(t)->ptrace_event == PTRACE_EVENT_EXIT; }));
            EXPECT_EQ(std::string(context_suspend_reason(t)), "Event: exit");
            EXPECT_EQ(t->exiting, 1);
        }
        // Lets a live main thread run, or lets an exiting one go past its exit stop and end.
        ASSERT_EQ(context_continue(t), 0);
        // The main thread runs (or is gone); the other thread stays stopped.
        long value = -1;
        ASSERT_EQ(context_read_mem(p, go, &value, sizeof(value)), 0);
        // `go` was set to 1 only in the case where the main thread exits; in the other it still
        // holds 0. The preset -1 shows up if nothing was read.
        EXPECT_EQ(value, c.leader_exits ? 1 : 0);
        recorder.events.clear();
    }
}

TEST_F(LinuxBackEnd, ResumeModesGroupsAndCanonicalAddresses) {
    Debuggee d(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(d.address("go"), 0u);
    ContextRef pref = attach_all(d.pid(), 1);
    Context* p = pref.get();
    ASSERT_NE(p, nullptr);
    Context* t = main_thread(p);
    struct Case {
        const char* name;
        bool thread;
        int mode;
        int can;
    };
    // A process can be continued or detached as a whole but not stepped or terminated, while a
    // thread can be stepped but not detached by itself. The two bare mode numbers must be refused.
    const Case cases[] = {
        {"continue a process", false, RM_RESUME, 1},
        {"step a process", false, RM_STEP_INTO, 0},
        {"detach a process", false, RM_DETACH, 1},
        {"terminate a process", false, RM_TERMINATE, 0},
        {"step a thread", true, RM_STEP_INTO, 1},
        {"detach a thread", true, RM_DETACH, 0},
        {"mode 3", true, 3, 0},
        {"mode 1", false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(context_can_resume(c.thread ? t : p, c.mode), c.can);
    }
    EXPECT_EQ(context_resume(t, 3, 0, 0, 0), -1);
    EXPECT_EQ(errno, ERR_UNSUPPORTED);
    EXPECT_EQ(context_word_size(t), 8u);
    Context* canon = nullptr;
    uint64_t addr = 0, block = 0, size = 0;
    // The canonical context for memory is the process, whichever thread was asked. The block is
    // 0x100000 bytes and aligned to its size, so 0x280000 lies in the one from 0x200000 up to
    // 0x300000.
    ASSERT_EQ(context_get_canonical_addr(t, 0x280000, &canon, &addr, &block, &size), 0);
    EXPECT_EQ(canon, p);
    EXPECT_EQ(addr, 0x280000u);
    EXPECT_EQ(block, 0x200000u);
    EXPECT_EQ(size, 0x100000u);
    // A thread is its own intercept group, so stopping one does not by itself imply the others,
    // while the process group leads to the common parent.
    EXPECT_EQ(context_get_group(t, CONTEXT_GROUP_INTERCEPT), t);
    EXPECT_EQ(context_get_group(t, CONTEXT_GROUP_PROCESS), p);
    EXPECT_EQ(context_get_group(t, CONTEXT_GROUP_CPU), context_cpu_group());
    IsaInfo isa;
    ASSERT_EQ(context_get_isa(t, 0x400000, &isa), 0);
    EXPECT_EQ(std::string(isa.def), "X86_64");
    EXPECT_EQ(isa.max_instruction_size, 15u);
    EXPECT_EQ(isa.alignment, 0u);
}

// These readers work on /proc alone, so the debuggee is never attached and runs throughout.
TEST_F(LinuxBackEnd, ProcFileReaders) {
    Debuggee d(VYR_DEBUGGEE_SPINNER, {"3"});
    ASSERT_NE(d.address("go"), 0u);
    std::vector<int> tids = task_ids(d.pid());
    ASSERT_EQ(tids.size(), 3u);
    for (int tid : tids) EXPECT_EQ(get_thread_group_id(tid), d.pid());
    int cnt = 0;
    int* ids = get_thread_ids(d.pid(), &cnt);
    // Copied before sorting, so the array returned by the reader is left as it was.
    std::vector<int> got(ids, ids + cnt);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tids);
    const int state = get_process_state(d.pid());
    // The thread may be running or asleep at the moment of the look, so either state letter is
    // accepted.
    EXPECT_TRUE(state == 'R' || state == 'S') << state;
    EXPECT_EQ(get_process_state(0x3ffffff0), EOF);
    // For an id that does not exist the reader falls back to the id itself, so callers cannot take
    // the result as proof that the thread is there.
    EXPECT_EQ(get_thread_group_id(0x3ffffff0), 0x3ffffff0);
    // `cnt` still holds 3 from the call above, so a reader that left it untouched for a missing
    // process would fail the check.
    get_thread_ids(0x3ffffff0, &cnt);
    EXPECT_EQ(cnt, 0);
    // No thread of it is a context, so the first task is the answer.
    EXPECT_NE(get_child_pid(d.pid()), 0);
}

} // namespace
