// RunControl over the wire: the real agent on 127.0.0.1 attaches to real
// debuggees (a multi-threaded spinner, a program that raises signals, one that
// forks); the tests read the contexts, their states and the events, and
// suspend, resume, terminate and detach them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/support/agent_wire.h"

namespace {

// Bounds every wait so that a broken agent fails a test instead of hanging
// the suite; nothing here depends on how long anything takes.
constexpr int kGuardMs = 30000;

// Reads the monotonic clock, so a change of the system's date cannot shorten or stretch a deadline
// computed from it. The nanoseconds are cut to whole milliseconds: 5 s and 250900000 ns give 5250.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Tests the condition before the clock, so `pred` runs at least once and a condition that already
// holds returns without a sleep. The limit is looked at between two calls only; a `pred` that
// talks to the agent may take longer.
template <class Pred> bool wait_for(Pred pred) {
    const long long end = now_ms() + kGuardMs;
    while (!pred()) {
        if (now_ms() >= end)
            return false;
        usleep(2000);
    }
    return true;
}

// A debuggee started by the test, killed and reaped when the record goes.
class Debuggee {
public:
    // Starts the program with its output on a pipe. When the pipe or the fork fails, `pid_` stays
    // or becomes -1, and the destructor then has nothing to kill.
    Debuggee(const char* path, std::vector<std::string> args) {
        int out[2];
        // Both pipe ends close themselves on exec, so later children such as the agent do not
        // inherit them. The copy dup2 makes on standard output lacks that flag and stays open in
        // the program.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path));
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path, argv.data());
            // Reached only when execv failed. `_exit` ends the child without running the exit
            // handlers or flushing the stdio buffers it copied from the test process.
            _exit(127);
        }
        // With the parent's write end open, a read would never report the end of the output,
        // because the pipe would still have a writer.
        close(out[1]);
        out_ = Fd(out[0]);
    }
    ~Debuggee() {
        // A process that wait_exit already collected is left alone: its number is free again and
        // may name another process by now.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }
    // Reads output until the text matches; the whole output so far.
    bool read_until(const std::regex& re, std::smatch* m) {
        // Matches against all output since the start and consumes nothing, so a later call can
        // find the same line again. Output that ends without a match gives false. The matches in
        // `m` point into `text_` and hold only until the next read appends to it.
        const long long end = now_ms() + kGuardMs;
        while (!std::regex_search(text_, *m, re)) {
            pollfd p{out_.get(), POLLIN, 0};
            if (now_ms() >= end || poll(&p, 1, static_cast<int>(end - now_ms())) <= 0)
                return false;
            char buf[1024];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0)
                return false;
            text_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    uintptr_t go_address() {
        std::smatch m;
        // The pattern includes the newline, so an address that a read cut in two, such as
        // "go=0x55" of a longer number, does not match until the rest has arrived. Since the
        // output is kept, set_go can ask again after Session has already read the line.
        if (!read_until(std::regex("go=(0x[0-9a-f]+)\n"), &m))
            return 0;
        return static_cast<uintptr_t>(std::strtoull(m[1].str().c_str(), nullptr, 16));
    }
    // Sets `go` in the debuggee's memory (the test is its parent).
    bool set_go() {
        // Writes one `long` of value 1 straight into the other process, without stopping it. An
        // address of 0, meaning the line never came, skips the write, and a failed or partial
        // write returns something other than the full size, so both give false.
        uintptr_t addr = go_address();
        long one = 1;
        iovec local{&one, sizeof(one)};
        iovec remote{reinterpret_cast<void*>(addr), sizeof(one)};
        return addr != 0 && process_vm_writev(pid_, &local, 1, &remote, 1, 0) == sizeof(one);
    }
    // The wait status once the process ended, -1 when it did not.
    int wait_exit() {
        // Polls with WNOHANG because a blocking waitpid could not keep the guard limit. The -1
        // returned on a timeout reads as neither WIFEXITED nor WIFSIGNALED, so the callers' checks
        // fail on it.
        int status = -1;
        const long long end = now_ms() + kGuardMs;
        while (now_ms() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            usleep(2000);
        }
        return -1;
    }

private:
    int pid_ = -1;
    // Set by wait_exit alone, once it holds the status.
    bool reaped_ = false;
    Fd out_;
    // Everything printed so far. It only grows, which lets read_until match old lines again.
    std::string text_;
};

// The agent on an ephemeral port of 127.0.0.1; VYR_TEST_AGENT_LOG names a
// log file for a run by hand.
std::vector<std::string> agent_args() {
    std::vector<std::string> args = {"-S", "-sTCP:127.0.0.1:0"};
    // The log file and the choice of what is logged go in together, and only when the variable is
    // set. Without it the agent runs with the two listening arguments alone.
    if (const char* log = std::getenv("VYR_TEST_AGENT_LOG")) {
        args.push_back(std::string("-L") + log);
        args.push_back("-levents,context,waitpid,children");
    }
    return args;
}

class Agent : public vyr_test::WireAgent {
public:
    Agent() : vyr_test::WireAgent(VYR_AGENT_PROGRAM, agent_args()) {}
};

using Message = std::vector<std::string>;

// A client of the framing; events that arrive while a reply is awaited are kept.
class Wire {
public:
    // The agent speaks first: its greeting is read, whatever it says, before this side sends its
    // own Hello. `services` is the JSON array of services this client claims to offer, which
    // ContextProxyPeersAreToldOfEveryStop uses to make the agent send it commands.
    bool connect_to(int port, const std::string& services = "[]") {
        c_ = vyr_test::WireClient::tcp(port);
        if (!c_.connected())
            return false;
        Message hello;
        return read_message(&hello) && send({"E", "Locator", "Hello", services});
    }
    bool send(const Message& fields) { return c_.send(fields); }
    // The fields of a RunControl (or other) command's reply after the token.
    Message command(const std::string& service, const std::string& name, const Message& args) {
        // Sends one command and reads until the reply with the same token comes. The reply loses
        // its first two fields: {"R", "3", "", "[]"} becomes {"", "[]"}, so field 0 is the error
        // text. A failed send or a closed connection gives an empty message, which differs from
        // `kOk`.
        const std::string token = std::to_string(next_token_++);
        Message msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        Message reply;
        if (!send(msg))
            return reply;
        while (read_message(&reply)) {
            if (reply.size() >= 2 && reply[0] == "R" && reply[1] == token) {
                reply.erase(reply.begin(), reply.begin() + 2);
                return reply;
            }
            // An event may overtake the reply, as contextAdded can during an attach. It is stored
            // for a later wait_event; dropping it would make that wait miss it.
            if (!reply.empty() && reply[0] == "E")
                events_.push_back(reply);
            if (!reply.empty() && reply[0] == "C")
                answer(reply);
        }
        return {};
    }
    Message rc(const std::string& name, const Message& args) { return command("RunControl", name, args); }
    // The first RunControl event (kept or new) that `pred` accepts; the
    // events before it stay kept. Empty when none came.
    Message wait_event(const std::function<bool(const Message&)>& pred) {
        // Looks through the kept events in order of arrival, then reads new ones. The match is
        // taken out, so an event is handed out once, and the others stay for later calls; tests
        // may therefore wait for events in another order than they came. `pred` sees events of any
        // service and has to check field 1 itself if that matters.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (pred(*it)) {
                Message m = *it;
                events_.erase(it);
                return m;
            }
        }
        Message m;
        while (read_message(&m)) {
            if (!m.empty() && m[0] == "C") {
                answer(m);
                continue;
            }
            // A reply that turns up here belongs to no waiting command and is dropped.
            if (m.empty() || m[0] != "E")
                continue;
            if (pred(m))
                return m;
            events_.push_back(m);
        }
        return {};
    }
    // An event is laid out as {"E", service, name, arguments...}. `first_arg` is compared as raw
    // JSON text, so an ID needs its quotes, and contextRemoved needs the whole array, such as
    // ["P12"]. An empty `first_arg` accepts any argument.
    Message wait_event(const std::string& name, const std::string& first_arg = "") {
        return wait_event([&](const Message& m) {
            return m.size() >= 3 && m[1] == "RunControl" && m[2] == name &&
                   (first_arg.empty() || (m.size() > 3 && m[3] == first_arg));
        });
    }
    // Commands from the agent that this client answered.
    const std::vector<Message>& commands_seen() const { return commands_; }

private:
    // Records the command first and then replies with an empty error field, which means success.
    // Both reading loops call it, so a command from the agent gets its answer whatever the test is
    // waiting for.
    void answer(const Message& m) {
        commands_.push_back(m);
        if (m.size() >= 2)
            send({"R", m[1], ""});
    }
    bool read_message(Message* fields) { return c_.read_message(fields); }
    vyr_test::WireClient c_;
    int next_token_ = 1;
    // Events read but not yet claimed, oldest first. Both command and wait_event add to it.
    std::deque<Message> events_;
    std::vector<Message> commands_;
};

// Adds quotes without escaping, which is enough for IDs and the query texts used here; a text
// holding a quote or backslash would give broken JSON.
std::string jstr(const std::string& s) { return "\"" + s + "\""; }

// A reply with an empty error and no result fields, as command returns it after removing the type
// and the token.
const Message kOk = {""};

// The thread numbers in the order the directory gives them, "." and ".." left out. A process that
// is gone gives an empty list.
std::vector<std::string> task_ids(int pid) {
    std::vector<std::string> ids;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            ids.push_back(e->d_name);
    closedir(d);
    return ids;
}

// 0 means no tracer. A process that no longer exists gives -1, so a wait for 0 is not satisfied by
// one that died.
int tracer_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10);
    return -1;
}

// One state letter per task. A task that ends between the listing and the read adds no letter, so
// callers also check the length.
std::string task_states(int pid) {
    std::string states;
    for (const std::string& tid : task_ids(pid)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state follows the program name, which stands in parentheses and may itself hold
        // spaces or a ")". Searching for the last ")" copes with that: in "12 (a) b) R 1" the
        // letter two places after it is R.
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size())
            states += text[paren + 2];
    }
    return states;
}

// IDs out of a JSON array of strings.
std::vector<std::string> ids_of(const std::string& array) {
    std::vector<std::string> ids;
    const std::regex re("\"([^\"]*)\"");
    // Takes every quoted text, so it suits arrays of plain strings; an array of objects would
    // yield the keys as well. "[]" gives an empty list.
    for (std::sregex_iterator it(array.begin(), array.end(), re), end; it != end; ++it) ids.push_back((*it)[1]);
    return ids;
}

// An agent attached to a debuggee, with every thread reported suspended.
struct Session {
    // The order of these members matters. The debuggee runs before the agent starts, and members
    // are destroyed in reverse, so the agent ends first and the debuggee is killed and waited for
    // last.
    Debuggee debuggee;
    Agent agent;
    Wire wire;
    std::string process;
    std::vector<std::string> threads; // in the order they were added

    // Waits for the program's address line, attaches, collects the process and then its threads,
    // and returns once each thread found was reported stopped. The checks are EXPECT because
    // ASSERT cannot return from a constructor; `threads` can thus end up short, which is why the
    // tests begin by asserting its size.
    Session(const char* path, std::vector<std::string> args, size_t thread_cnt) : debuggee(path, std::move(args)) {
        EXPECT_NE(debuggee.go_address(), 0u);
        process = "P" + std::to_string(debuggee.pid());
        const int port = agent.port();
        EXPECT_NE(port, 0);
        EXPECT_TRUE(wire.connect_to(port));
        EXPECT_EQ(wire.command("Processes", "attach", {jstr(process)}), kOk);
        Message added = wire.wait_event("contextAdded");
        EXPECT_NE(added.size(), 3u);
        // rfind with position 0 gives 0 only when the text starts with the prefix. The 1u makes
        // the check fail, without reading past the end, when the event has no argument.
        EXPECT_EQ(added.size() > 3 ? added[3].rfind("[{\"ID\":\"" + process + "\",", 0) : 1u, 0u);
        while (threads.size() < thread_cnt) {
            Message m = wire.wait_event("contextAdded");
            // No further event came, so the loop has to stop here instead of asking again.
            if (m.size() < 4)
                break;
            std::smatch id;
            if (std::regex_search(m[3], id, std::regex("^\\[\\{\"ID\":\"(" + process + "\\.[0-9]+)\"")))
                threads.push_back(id[1]);
        }
        wait_suspended(threads, "\"Suspended\"");
    }

    // Waits until every thread was reported suspended with that reason;
    // the state parameters of each.
    std::vector<std::string> wait_suspended(const std::vector<std::string>& ids, const std::string& reason) {
        // Works down a list of threads still to stop. One event may cover several of them, so
        // `params` has one entry per event, which can be fewer than the number of threads.
        std::vector<std::string> params;
        std::vector<std::string> left = ids;
        while (!left.empty()) {
            // Accepts a stop of any context, not just the awaited ones, so that an unexpected stop
            // is noticed below instead of staying in the queue.
            Message m = wire.wait_event([](const Message& e) {
                return e.size() >= 3 && e[1] == "RunControl" &&
                       (e[2] == "contextSuspended" || e[2] == "containerSuspended");
            });
            EXPECT_GE(m.size(), 7u);
            if (m.size() < 7)
                return params;
            EXPECT_EQ(m[5], reason);
            // A container event lists all its threads in field 7. A single one names its thread in
            // field 3, whose quotes are cut off: "P12.13" in quotes becomes P12.13.
            std::vector<std::string> got = m[2] == "containerSuspended" && m.size() > 7
                                               ? ids_of(m[7])
                                               : std::vector<std::string>{m[3].substr(1, m[3].size() - 2)};
            for (const std::string& id : got) {
                auto it = std::find(left.begin(), left.end(), id);
                // A thread that was not awaited, or was reported twice, fails the test, but the
                // loop goes on with the rest.
                EXPECT_NE(it, left.end()) << id;
                if (it != left.end())
                    left.erase(it);
            }
            params.push_back(m[6]);
        }
        return params;
    }
};

// Compared as exact text, so the order of the keys counts too.
const char kSigstopParams[] =
    "{\"Signal\":19,\"SignalName\":\"SIGSTOP\",\"SignalDescription\":\"Stop executing temporarily\"}";

TEST(RunControl, AttachReportsContextsStatesAndChildren) {
    Session s(VYR_DEBUGGEE_SPINNER, {"3"}, 3);
    ASSERT_EQ(s.threads.size(), 3u);
    // On Linux the first thread has the number of its process, so process P12 has the thread
    // P12.12. It must also be the first one announced.
    EXPECT_EQ(s.threads[0], s.process + "." + s.process.substr(1));
    Wire& w = s.wire;

    EXPECT_EQ(w.rc("getChildren", {jstr("")}), (Message{"", "[" + jstr(s.process) + "]"}));
    EXPECT_EQ(w.rc("getChildren", {jstr(s.process)}),
              (Message{"", "[" + jstr(s.threads[0]) + "," + jstr(s.threads[1]) + "," + jstr(s.threads[2]) + "]"}));
    // The number is above the highest process number Linux hands out on 64-bit machines (4194304),
    // so no running process can have it. The answer is an empty list, not an error.
    EXPECT_EQ(w.rc("getChildren", {jstr("P1073741800")}), (Message{"", "[]"}));

    const std::string p = jstr(s.process);
    // Not the main thread, whose number equals that of the process and could hide a mix-up of the
    // two.
    const std::string t = jstr(s.threads[1]);
    struct Case {
        const char* what;
        Message reply;
        std::string expected;
    };
    // The commands are sent while the table is built, so all replies are in before the first is
    // checked.
    const Case contexts[] = {
        {"process", w.rc("getContext", {p}),
         "{\"ID\":" + p + ",\"ProcessID\":" + p +
             ",\"CanSuspend\":true,\"CanResume\":1,\"CanCount\":0,\"IsContainer\":true,\"WordSize\":8,"
             "\"CanDetach\":true,\"RCGroup\":" +
             p + ",\"BPGroup\":" + p + ",\"SymbolsGroup\":" + p + ",\"CPUGroup\":\"CPU\"}"},
        {"thread", w.rc("getContext", {t}),
         "{\"ID\":" + t + ",\"ParentID\":" + p + ",\"ProcessID\":" + p +
             ",\"CanSuspend\":true,\"CanResume\":12351,\"CanCount\":12350,\"HasState\":true,\"WordSize\":8,"
             "\"CanTerminate\":true,\"RCGroup\":" +
             t + ",\"BPGroup\":" + p + ",\"SymbolsGroup\":" + p + ",\"CPUGroup\":\"CPU\"}"},
    };
    for (const Case& c : contexts) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.reply.size(), 2u);
        EXPECT_EQ(c.reply[0], "");
        // Threads found at the attach have no creator; those made later name theirs.
        std::string got = std::regex_replace(c.reply[1], std::regex(",\"CreatorID\":\"[^\"]*\""), "");
        EXPECT_EQ(got, c.expected);
    }

    Message state = w.rc("getState", {t});
    ASSERT_EQ(state.size(), 5u);
    EXPECT_EQ(state[0], "");
    EXPECT_EQ(state[1], "true");
    EXPECT_NE(state[2], "0");
    EXPECT_EQ(state[3], "\"Suspended\"");
    EXPECT_EQ(state[4], kSigstopParams);

    struct ErrorCase {
        const char* what;
        Message reply;
        const char* error;
    };
    // The large numbers are the real ones plus 2 to the power 32. For process 12 that is
    // 4294967308, whose low 32 bits are 12 again, so a parser that cut it short would wrongly find
    // the attached process.
    const ErrorCase errors[] = {
        {"getState of a process", w.rc("getState", {p}), "Invalid context"},
        {"getState of no context", w.rc("getState", {jstr("P1073741800.1")}), "Invalid context"},
        {"getContext of no context", w.rc("getContext", {jstr("nothing")}), "Invalid context"},
        // A thread ID under the wrong process names nothing.
        {"thread under another process", w.rc("getContext", {jstr("P999" + s.threads[1].substr(s.process.size()))}),
         "Invalid context"},
        // Numbers past 32 bits do not wrap to the attached process or thread.
        {"process number past 32 bits",
         w.rc("getContext", {jstr("P" + std::to_string(std::stoll(s.process.substr(1)) + 4294967296LL))}),
         "Invalid context"},
        {"thread number past 32 bits",
         w.rc("getContext", {jstr(s.process + "." + std::to_string(std::stoll(s.process.substr(1)) + 4294967296LL))}),
         "Invalid context"},
        {"getState past 32 bits",
         w.rc("getState", {jstr(s.process + "." + std::to_string(std::stoll(s.process.substr(1)) + 4294967296LL))}),
         "Invalid context"},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.reply.empty());
        EXPECT_NE(c.reply[0].find(c.error), std::string::npos) << c.reply[0];
        // The two commands fail in different shapes: getState still returns all five fields, with
        // "false" and empty values, while getContext returns the error and one null. The error
        // text was checked above, so it is taken from the reply itself.
        if (std::string(c.what).rfind("getState", 0) == 0) {
            EXPECT_EQ(c.reply, (Message{c.reply[0], "false", "0", "null", "null"}));
        } else {
            EXPECT_EQ(c.reply, (Message{c.reply[0], "null"}));
        }
    }

    Message isa = w.rc("getISA", {t, "4096"});
    ASSERT_EQ(isa.size(), 2u);
    EXPECT_EQ(isa[0], "");
    EXPECT_NE(isa[1].find("\"MaxInstrSize\":15,\"DefISA\":\"X86_64\""), std::string::npos) << isa[1];

    // Only the threads carry HasState, as the getContext replies above show, so this filter leaves
    // out the process. The second query reaches the same threads through their parent.
    Message q = w.command("ContextQuery", "query", {jstr("HasState=true")});
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(ids_of(q[1]), s.threads);
    q = w.command("ContextQuery", "query", {jstr("ParentID=" + s.process)});
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(ids_of(q[1]), s.threads);
}

TEST(RunControl, ResumeAndSuspendAThread) {
    Session s(VYR_DEBUGGEE_SPINNER, {"2"}, 2);
    ASSERT_EQ(s.threads.size(), 2u);
    Wire& w = s.wire;
    const std::string t = jstr(s.threads[1]);

    EXPECT_EQ(w.rc("resume", {t, "0", "1"}), kOk);
    EXPECT_EQ(w.wait_event("contextResumed", t).size(), 4u);
    EXPECT_EQ(w.rc("resume", {t, "0", "1"})[0].find("Already running") != std::string::npos, true);
    Message state = w.rc("getState", {t});
    // A running thread has no position or reason and an empty parameter object; the null in that
    // last place belongs to the error replies.
    EXPECT_EQ(state, (Message{"", "false", "0", "null", "{}"}));

    EXPECT_EQ(w.rc("suspend", {t}), kOk);
    // The reply to suspend does not show that the thread has stopped; the event does. Waiting for
    // it makes the second suspend meet a thread that is known to be stopped.
    std::vector<std::string> params = s.wait_suspended({s.threads[1]}, "\"Suspended\"");
    EXPECT_EQ(params, std::vector<std::string>{kSigstopParams});
    Message again = w.rc("suspend", {t});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("Already stopped"), std::string::npos) << again[0];

    // The process resumes every thread; each is a run-control group of its own.
    EXPECT_EQ(w.rc("resume", {jstr(s.process), "0", "1"}), kOk);
    // The order in which the threads resume does not matter, since wait_event keeps the events of
    // the others.
    for (const std::string& id : s.threads) EXPECT_EQ(w.wait_event("contextResumed", jstr(id)).size(), 4u) << id;
    // Suspending the process intercepts every thread.
    EXPECT_EQ(w.rc("suspend", {jstr(s.process)}), kOk);
    s.wait_suspended(s.threads, "\"Suspended\"");
}

TEST(RunControl, ResumeRefusesBadArguments) {
    Session s(VYR_DEBUGGEE_SPINNER, {"1"}, 1);
    ASSERT_EQ(s.threads.size(), 1u);
    Wire& w = s.wire;
    const std::string t = jstr(s.threads[0]);
    struct Case {
        const char* what;
        Message args;
        const char* error;
    };
    // The arguments are context, mode, count and, optionally, a JSON object of parameters. The
    // cases share one thread, so a refused resume must leave it suspended for the next.
    const Case cases[] = {
        {"count 0", {t, "0", "0"}, "Invalid argument"},
        {"count -3", {t, "0", "-3"}, "Invalid argument"},
        {"negative mode", {t, "-1", "1"}, "Invalid argument"},
        {"mode past the last", {t, "21", "1"}, "Invalid argument"},
        {"reverse resume of a thread", {t, "6", "1"}, "Invalid argument"},
        {"terminate mode", {t, "19", "1"}, "Invalid argument"},
        {"skip prologue mode", {t, "20", "1"}, "Invalid argument"},
        {"unknown parameter", {t, "0", "1", "{\"RangeStart\":1,\"Foo\":1}"}, "Unsupported command"},
        {"unknown context", {jstr("P1073741800.1"), "0", "1"}, "Invalid context"},
        {"step of the process", {jstr(s.process), "2", "1"}, "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message reply = w.rc("resume", c.args);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find(c.error), std::string::npos) << reply[0];
    }
    // Nothing was resumed: the thread is still suspended, and a good resume
    // with known parameters works.
    Message state = w.rc("getState", {t});
    ASSERT_EQ(state.size(), 5u);
    EXPECT_EQ(state[1], "true");
    EXPECT_EQ(w.rc("resume", {t, "0", "1", "{\"StepIntoHidden\":true}"}), kOk);
    EXPECT_EQ(w.wait_event("contextResumed", t).size(), 4u);

    // A thread cannot be detached on its own.
    Message detach = w.rc("detach", {t});
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_NE(detach[0].find("Unsupported command"), std::string::npos) << detach[0];
    // The refused detach must not have released the process.
    EXPECT_NE(tracer_of(s.debuggee.pid()), 0);
}

TEST(RunControl, TerminateRemovesThreadsThenTheProcess) {
    Session s(VYR_DEBUGGEE_SPINNER, {"3"}, 3);
    ASSERT_EQ(s.threads.size(), 3u);
    Wire& w = s.wire;
    // One thread runs, the others are intercepted.
    EXPECT_EQ(w.rc("resume", {jstr(s.threads[2]), "0", "1"}), kOk);
    EXPECT_EQ(w.rc("terminate", {jstr(s.process)}), kOk);
    std::vector<std::string> removed;
    // Four events: three threads and the process. An event that never comes gives an empty
    // message, and the ASSERT then leaves the test instead of looping on.
    while (removed.size() < 4) {
        Message m = w.wait_event("contextRemoved");
        ASSERT_EQ(m.size(), 4u);
        removed.push_back(ids_of(m[3]).at(0));
    }
    // The process has to go last, after its threads. These may go in any order, so both lists are
    // sorted before they are compared.
    EXPECT_EQ(removed.back(), s.process);
    std::vector<std::string> threads(removed.begin(), removed.end() - 1);
    std::sort(threads.begin(), threads.end());
    std::vector<std::string> expected = s.threads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(threads, expected);
    // The test is the parent of the program and collects the exit status itself.
    const int status = s.debuggee.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(w.rc("getChildren", {jstr("")}), (Message{"", "[]"}));
    Message gone = w.rc("terminate", {jstr(s.process)});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].find("Invalid context"), std::string::npos);
}

TEST(RunControl, DetachLeavesTheProgramRunningUntraced) {
    Session s(VYR_DEBUGGEE_SPINNER, {"3"}, 3);
    ASSERT_EQ(s.threads.size(), 3u);
    Wire& w = s.wire;
    const int pid = s.debuggee.pid();
    // With one thread running and two stopped, the detach has to release both kinds.
    EXPECT_EQ(w.rc("resume", {jstr(s.threads[0]), "0", "1"}), kOk);
    EXPECT_EQ(w.rc("detach", {jstr(s.process)}), kOk);
    EXPECT_TRUE(wait_for([&] { return tracer_of(pid) == 0; }));
    // "t" is a stop under a tracer and "T" a stop by a signal. The size check matters as well: a
    // dead process has no letters at all and would otherwise pass.
    EXPECT_TRUE(wait_for([&] {
        std::string st = task_states(pid);
        return st.size() == 3 && st.find_first_of("tT") == std::string::npos;
    })) << task_states(pid);
    Message removed = w.wait_event([&](const Message& m) {
        return m.size() == 4 && m[2] == "contextRemoved" && m[3] == "[" + jstr(s.process) + "]";
    });
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(w.rc("getChildren", {jstr("")}), (Message{"", "[]"}));
    // The program goes on: it takes `go` and starts one more thread.
    EXPECT_TRUE(s.debuggee.set_go());
    // The three threads from the start and the new one make four.
    EXPECT_TRUE(wait_for([&] { return task_ids(pid).size() == 4; }));
}

TEST(RunControl, SignalsAreReportedAsExceptions) {
    Session s(VYR_DEBUGGEE_SIGNALLER, {}, 1);
    ASSERT_EQ(s.threads.size(), 1u);
    Wire& w = s.wire;
    const std::string t = jstr(s.threads[0]);
    EXPECT_EQ(w.rc("resume", {t, "0", "1"}), kOk);
    ASSERT_TRUE(s.debuggee.set_go());

    struct Case {
        const char* exception;
        const char* reason;
        int signal;
    };
    // In the order the program raises them. Each must be resumed before the next can arrive, which
    // the end of the loop does.
    const Case cases[] = {
        {"\"Signal 10: User-defined signal 1\"", "\"Signal 10\"", 10},
        {"\"Signal 11: Segmentation violation\"", "\"Signal 11\"", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Message e = w.wait_event("contextException", t);
        ASSERT_EQ(e.size(), 5u);
        EXPECT_EQ(e[4], c.exception);
        std::vector<std::string> params = s.wait_suspended(s.threads, c.reason);
        ASSERT_EQ(params.size(), 1u);
        // Only the start of the parameters is compared; the rest of the name and the description
        // are left open.
        EXPECT_EQ(params[0].rfind("{\"Signal\":" + std::to_string(c.signal) + ",\"SignalName\":\"SIG", 0), 0u)
            << params[0];
        Message state = w.rc("getState", {t});
        ASSERT_EQ(state.size(), 5u);
        EXPECT_EQ(state[3], c.reason);
        EXPECT_EQ(w.rc("resume", {t, "0", "1"}), kOk);
    }
    // The segmentation violation is delivered on resume and ends the program.
    std::smatch m;
    // Output written before the program died stays in the pipe and can still be read.
    EXPECT_TRUE(s.debuggee.read_until(std::regex("usr1=1\n"), &m));
    const int status = s.debuggee.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(w.wait_event("contextRemoved", "[" + t + "]").size(), 4u);
}

TEST(RunControl, ForkingProgramRunsToItsEnd) {
    Session s(VYR_DEBUGGEE_FORKER, {}, 1);
    ASSERT_EQ(s.threads.size(), 1u);
    Wire& w = s.wire;
    EXPECT_EQ(w.rc("resume", {jstr(s.process), "0", "1"}), kOk);
    ASSERT_TRUE(s.debuggee.set_go());
    // The child's end stops the parent with SIGCHLD, an exception the client
    // sees and resumes; the forked child is not debugged.
    const std::string t = jstr(s.threads[0]);
    // The parent is stopped by the signal and cannot go on to print its line until the resume
    // below.
    Message e = w.wait_event("contextException", t);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[4], "\"Signal 17: Child process terminated or stopped\"");
    EXPECT_EQ(s.wait_suspended(s.threads, "\"Signal 17\"").size(), 1u);
    EXPECT_EQ(w.rc("resume", {t, "0", "1"}), kOk);
    std::smatch m;
    // The child's number differs from run to run, so the pattern takes any; its exit status has to
    // be 7.
    EXPECT_TRUE(s.debuggee.read_until(std::regex("child=[0-9]+ status=7\n"), &m));
    const int status = s.debuggee.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(w.wait_event("contextRemoved", "[" + t + "]").size(), 4u);
    EXPECT_EQ(w.wait_event("contextRemoved", "[" + jstr(s.process) + "]").size(), 4u);
    EXPECT_EQ(w.rc("getChildren", {jstr("")}), (Message{"", "[]"}));
}

TEST(RunControl, ContextProxyPeersAreToldOfEveryStop) {
    Debuggee d(VYR_DEBUGGEE_SPINNER, {"1"});
    ASSERT_NE(d.go_address(), 0u);
    Agent agent;
    const int port = agent.port();
    ASSERT_NE(port, 0);
    Wire proxy;
    ASSERT_TRUE(proxy.connect_to(port, "[\"ContextProxy\"]"));
    const std::string process = "P" + std::to_string(d.pid());
    const std::string thread = process + "." + std::to_string(d.pid());
    EXPECT_EQ(proxy.command("Processes", "attach", {jstr(process)}), kOk);
    // Reading up to this event also answers and records the commands the agent sent before it,
    // which the next lines check.
    proxy.wait_event("contextSuspended", jstr(thread));
    ASSERT_FALSE(proxy.commands_seen().empty());
    // The agent chooses the token, so it is copied from the message; every other field must match
    // exactly.
    EXPECT_EQ(proxy.commands_seen()[0],
              (Message{"C", proxy.commands_seen()[0][1], "ContextProxy", "clear", jstr(thread)}));
}

} // namespace
