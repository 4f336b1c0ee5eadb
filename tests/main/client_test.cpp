// The client program tested from the outside: its options, exit statuses and
// texts against a running agent, and the exact bytes of its commands as a
// test peer on a loopback socket receives them. Every process a test starts
// is killed and reaped when the test ends, also when it fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/text_files.h"

namespace {

// The programs under test: named by the build, else looked up in the build
// tree's main/ folder next to the folder of this test binary.
std::string program_path(const char* built, const char* name) {
    // A null or empty path counts as not given, so the lookup below runs.
    if (built != nullptr && *built != 0)
        return built;
    std::error_code ec;
    // The link /proc/self/exe names the running test binary; a failure goes into `ec` instead of
    // throwing and leaves `self` empty.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path here = self.parent_path();
    // A program beside the test binary wins. Otherwise a test binary in /b/tests gives
    // /b/main/client, and that path is returned without checking that it exists.
    if (std::filesystem::exists(here / name))
        return (here / name).string();
    return (here.parent_path() / "main" / name).string();
}

#ifndef VYR_CLIENT_PROGRAM
#define VYR_CLIENT_PROGRAM ""
#endif
#ifndef VYR_AGENT_PROGRAM
#define VYR_AGENT_PROGRAM ""
#endif
const std::string kClientProgram = program_path(VYR_CLIENT_PROGRAM, "client");
const std::string kAgentProgram = program_path(VYR_AGENT_PROGRAM, "agent");

using namespace std::string_literals;

// Guards against a hang only; no test depends on how fast anything runs.
constexpr int kGuardMs = 60000;

// The command list is compared byte for byte: the tests expect it on standard error right after
// the "Unknown command" line, so a command added to the client needs a line here too.
const char kListing[] = "Available commands:\n"
                        "  exit       - quit the program\n"
                        "  vyr        - send VYR command\n"
                        "  peers      - show list of known peers\n"
                        "  peerinfo   - show info about a peer\n"
                        "  connect    - connect a peer\n"
                        "  redirect   - redirect connection to another peer\n"
                        "  services   - display list of services for the current connection\n";

// A directory of this test process for the files its runs leave; removed
// with everything in it when the process ends.
class TempDirectory {
public:
    TempDirectory() {
        std::string templ = ::testing::TempDir() + "vyr_client_XXXXXX";
        // mkdtemp replaces the six X in place and therefore needs the string's own writable
        // buffer. On failure `path_` stays empty, which makes the destructor skip the removal.
        if (mkdtemp(templ.data()) != nullptr)
            path_ = templ + "/";
    }
    ~TempDirectory() {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The directory is made at the first call and shared by all later ones, so equal names give the
// same file. Callers that need separate files must pass different names, as run_client does with
// its counter.
std::string temp_path(const std::string& name) {
    static TempDirectory dir;
    return dir.path() + name;
}

// A started program: standard input from a file or a pipe, standard output
// to a file or a pipe, standard error to a file. The destructor kills and
// reaps a process that is still there.
class Process {
public:
    struct Launch {
        std::vector<std::string> argv; // argv[0] is what the program sees as its name
        std::string program;           // executable path
        bool stdin_pipe = false;       // else stdin_file, or /dev/null when empty
        std::string stdin_file;
        bool stdout_pipe = false; // else stdout_file
        std::string stdout_file;
        std::string stderr_file;
    };

    // Starts the program with fork and execv. If a pipe cannot be made, the constructor returns
    // with `pid_` still -1 and started() tells the caller.
    explicit Process(const Launch& launch) {
        int in_pipe[2] = {-1, -1};
        int out_pipe[2] = {-1, -1};
        // With close-on-exec neither this child nor one started later keeps a stray pipe end
        // across execv. A leftover write end would stop the reader from ever seeing the end of the
        // stream.
        if (launch.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0)
            return;
        if (launch.stdout_pipe && pipe2(out_pipe, O_CLOEXEC) != 0)
            return;
        // The argument array is built before the fork and points into the strings of `launch`,
        // which must stay alive until execv. The null pointer at the end is what execv takes as
        // the end of the list.
        std::vector<char*> args;
        for (const std::string& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int in = launch.stdin_pipe
                         ? in_pipe[0]
                         : open(launch.stdin_file.empty() ? "/dev/null" : launch.stdin_file.c_str(), O_RDONLY);
            // Truncation matters because several tests reuse one file name for each of their
            // cases; without it the tail of a longer earlier output could remain.
            int out =
                launch.stdout_pipe ? out_pipe[1] : open(launch.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(launch.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Status 120 means a stream could not be opened and 121 below that execv failed, so
            // both show up as exit codes of a process that counts as started. _exit skips the
            // destructors of static objects; a plain exit would let the child remove the shared
            // temporary directory.
            if (in < 0 || out < 0 || err < 0)
                _exit(120);
            // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 stay
            // open in the new program while the originals close.
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(launch.program.c_str(), args.data());
            _exit(121);
        }
        if (launch.stdin_pipe) {
            close(in_pipe[0]);
            in_fd_ = in_pipe[1];
        }
        // The parent must give up its copy of the write end, else read_until would never see the
        // end of the pipe after the child is gone.
        if (launch.stdout_pipe) {
            close(out_pipe[1]);
            out_fd_ = out_pipe[0];
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        close_stdin();
        if (out_fd_ >= 0)
            close(out_fd_);
        // A process already reaped is left alone, since its number may belong to another process
        // by now. After SIGKILL the blocking waitpid collects the remains, so no zombie is left.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Tells only that the fork succeeded; a failed execv shows later as exit status 121.
    bool started() const { return pid_ > 0; }

    // The wait status once the process has ended by itself, or nothing when
    // the guard ran out (the process is then killed).
    std::optional<int> wait_exit() {
        // waitpid has no time limit, so the loop asks poll_exit every 5 ms until the guard time is
        // over. On a timeout nothing is killed here; that happens in the destructor.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        while (std::chrono::steady_clock::now() < until) {
            std::optional<int> st = poll_exit();
            if (st)
                return st;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // The wait status if the process has ended, without waiting.
    std::optional<int> poll_exit() {
        // A process can be reaped only once, so the first status is kept and handed out again.
        // This lets a test and a later destructor both call wait_exit.
        if (reaped_)
            return status_;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        // waitpid gives 0 while the process still runs and -1 on an error; both count as no status
        // yet.
        if (r != pid_)
            return std::nullopt;
        reaped_ = true;
        status_ = st;
        return st;
    }

    void signal(int sig) {
        // After reaping, the process number may be reused, and the signal would hit a stranger.
        if (!reaped_)
            kill(pid_, sig);
    }

    void write_stdin(const std::string& text) {
        // These assertions leave only this function: the test is marked as failed, but its body
        // goes on after the call. A partial write counts as a failure too.
        ASSERT_GE(in_fd_, 0);
        ASSERT_EQ(write(in_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void close_stdin() {
        if (in_fd_ >= 0)
            close(in_fd_);
        // The reset makes a second call harmless, which the destructor relies on when a test has
        // closed the pipe before. Closing gives the program its end of input.
        in_fd_ = -1;
    }

    // Reads the output pipe until `text` appears in what was read since the
    // start; returns everything read (empty when the pipe ended first).
    std::string read_until(const std::string& text) {
        // One deadline covers the whole wait, so output that trickles in without the wanted text
        // cannot prolong it.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
        // The search covers all output so far and not just the newest block, so a text split over
        // two reads is found. A text that already came in an earlier call matches at once, without
        // reading.
        while (out_.find(text) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count());
            // An expired guard gives the same empty result as a pipe that ended, so callers test
            // for "" in both cases.
            if (left <= 0)
                return "";
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return "";
            char buf[1024];
            ssize_t n = read(out_fd_, buf, sizeof(buf));
            if (n <= 0)
                return "";
            out_.append(buf, static_cast<size_t>(n));
        }
        return out_;
    }

private:
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_; // what the output pipe gave so far
};

// Folds the wait status into one number. Real exit codes are 0 to 255; a timeout gives -1000 and
// death by a signal -2000 minus its number, so SIGKILL (9) gives -2009. No expected status can
// match these by accident.
int exit_code(const std::optional<int>& st) {
    if (!st)
        return -1000;
    if (!WIFEXITED(*st))
        return -2000 - (WIFSIGNALED(*st) ? WTERMSIG(*st) : 0);
    return WEXITSTATUS(*st);
}

// One run of the client to its end.
struct ClientRun {
    // Stays -1 when the client could not be started.
    int status = -1;
    std::string out;
    std::string err;
};

ClientRun run_client(const std::vector<std::string>& args, const std::string& stdin_text = "",
                     const char* name = "client") {
    // Gives each run its own files (run0.in, run0.out, run0.err, then run1 and so on), so the
    // output of one run cannot be mistaken for that of another.
    static int runs = 0;
    std::string base = temp_path("run" + std::to_string(runs++));
    Process::Launch launch;
    launch.program = kClientProgram;
    launch.argv.push_back(name);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.stdin_file = base + ".in";
    launch.stdout_file = base + ".out";
    launch.stderr_file = base + ".err";
    // The input file must exist before the launch, because the child opens it for reading only and
    // exits with 120 if it is absent. The client reads the text and then meets the end of input.
    write_file(launch.stdin_file, stdin_text);
    ClientRun r;
    Process p(launch);
    if (!p.started())
        return r;
    // The output files are read only after the wait, when the client has written all it will
    // write.
    r.status = exit_code(p.wait_exit());
    r.out = read_file(launch.stdout_file);
    r.err = read_file(launch.stderr_file);
    return r;
}

// A running agent on a free loopback port, with its Server-Properties read.
class Agent {
public:
    // Starts the agent on port 0, which lets the system choose a free port, and learns the real
    // one from the properties line the agent prints. If that line does not come, `port_` stays
    // empty and ok() is false.
    explicit Agent(bool interactive = false) {
        std::string base = temp_path("agent");
        Process::Launch launch;
        launch.program = kAgentProgram;
        launch.argv = {"agent", "-s", "TCP:127.0.0.1:0", "-S"};
        if (interactive)
            launch.argv.push_back("-i");
        // Only an interactive agent gets an input pipe, so write_stdin works only for that kind;
        // the other reads /dev/null.
        launch.stdin_pipe = interactive;
        launch.stdout_pipe = true;
        launch.stderr_file = base + ".err";
        // Process can be neither copied nor moved, so it is built in place inside the optional.
        proc_.emplace(launch);
        // The closing brace with its newline marks the end of the properties, so the line is
        // complete when this returns.
        std::string out = proc_->read_until("}\n");
        size_t at = out.find("Server-Properties: ");
        if (at == std::string::npos)
            return;
        props_ = out.substr(at, out.find('\n', at) - at);
        port_ = prop("Port");
        agent_id_ = prop("AgentID");
    }
    ~Agent() {
        if (!proc_)
            return;
        // SIGTERM lets the agent end by itself. If it is still there when the guard runs out, the
        // destructor of `proc_` kills it. For an agent that has already been waited for, both
        // calls do nothing more.
        proc_->signal(SIGTERM);
        proc_->wait_exit();
    }

    bool ok() const { return !port_.empty(); }
    const std::string& port() const { return port_; }
    std::string url() const { return "TCP:127.0.0.1:" + port_; }
    const std::string& agent_id() const { return agent_id_; }
    Process& process() { return *proc_; }

private:
    // The value of "name":"value" in the Server-Properties line.
    std::string prop(const std::string& name) const {
        // The key includes the opening quote of the value: for Port it is "Port":" and the result
        // runs up to the next quote. Only string values are found; a number without quotes or an
        // absent name gives an empty string.
        std::string key = "\"" + name + "\":\"";
        size_t at = props_.find(key);
        if (at == std::string::npos)
            return "";
        at += key.size();
        return props_.substr(at, props_.find('"', at) - at);
    }

    std::optional<Process> proc_;
    std::string props_;
    std::string port_;
    std::string agent_id_;
};

// A closed loopback port: bound once, then released.
int unused_port() {
    // The address keeps port 0, so bind picks a free port and getsockname tells which. The socket
    // never listens, and after the close a connection to that port is refused.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// ---- A test peer that speaks the framing by hand ----

// The message as it goes on the wire: byte 3 escaped, end of message appended.
std::string frame(const std::string& msg) {
    // The bytes 61 03 62 become 61 03 00 62 03 01: the 3 gets a zero after it, and the pair 03 01
    // ends the message.
    std::string s;
    for (char ch : msg) {
        s.push_back(ch);
        if (ch == 3)
            s.push_back(0);
    }
    s += "\x03\x01"s;
    return s;
}

// A listener that serves one connection, driven step by step by the test: accept_one first, then
// send and next_message in the order the exchange needs, and hangup to end it. It listens from
// construction on, so a client started afterwards can connect before accept_one is called.
class TestPeer {
public:
    TestPeer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_fd_, 4) != 0)
            return;
        socklen_t len = sizeof(a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TestPeer() {
        if (conn_fd_ >= 0)
            close(conn_fd_);
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    std::string url() const { return "TCP:127.0.0.1:" + std::to_string(port_); }

    bool accept_one() {
        pollfd p{listen_fd_, POLLIN, 0};
        // The poll puts a limit on accept, which would otherwise block forever if the client never
        // connects.
        if (poll(&p, 1, kGuardMs) <= 0)
            return false;
        conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_fd_ >= 0;
    }

    void send(const std::string& bytes) {
        // With MSG_NOSIGNAL a client that has gone causes an error and a failed assertion; without
        // it SIGPIPE would end the whole test process.
        ASSERT_EQ(::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    void hangup() {
        close(conn_fd_);
        // Forgetting the descriptor keeps the destructor from closing it a second time.
        conn_fd_ = -1;
    }

    // The next decoded message, or nothing when the stream ends first.
    std::optional<std::string> next_message() {
        // Undoes the framing byte by byte. After a byte 3 the next byte decides: 0 stands for a
        // literal 3, 1 ends the message, 3 starts a block of raw bytes with its length in front,
        // and anything else gives nothing, as a broken stream does.
        std::string msg;
        for (;;) {
            int ch = next_byte();
            if (ch < 0)
                return std::nullopt;
            if (ch != 3) {
                msg.push_back(static_cast<char>(ch));
                continue;
            }
            int code = next_byte();
            if (code == 0) {
                msg.push_back(3);
            } else if (code == 1) {
                return msg;
            } else if (code == 3) {
                // The length comes in groups of 7 bits, lowest first, and a set top bit says that
                // another byte follows. The bytes 85 01 give 5 + (1 << 7) = 133.
                size_t size = 0;
                int shift = 0;
                int b;
                do {
                    b = next_byte();
                    if (b < 0)
                        return std::nullopt;
                    size |= static_cast<size_t>(b & 0x7f) << shift;
                    shift += 7;
                } while (b & 0x80);
                // Bytes inside the block are taken as they are, so a 3 among them does not start
                // an escape.
                while (size-- > 0) {
                    b = next_byte();
                    if (b < 0)
                        return std::nullopt;
                    msg.push_back(static_cast<char>(b));
                }
            } else {
                return std::nullopt;
            }
        }
    }

private:
    int next_byte() {
        // One recv may bring the end of one message and the start of the next. The unread rest
        // stays in `buf_` between calls, and the socket is asked only when all of it is used up.
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
            pollfd p{conn_fd_, POLLIN, 0};
            if (poll(&p, 1, kGuardMs) <= 0)
                return -1;
            char tmp[4096];
            ssize_t n = recv(conn_fd_, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return -1;
            buf_.assign(tmp, static_cast<size_t>(n));
        }
        // The cast keeps bytes from 0x80 up positive; as a signed char they would be negative and
        // be taken for the end of the stream.
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = 0;
    std::string buf_;
    size_t pos_ = 0;
};

// Splits a message at its zero bytes.
std::vector<std::string> fields(const std::string& msg, size_t count) {
    // Takes up to `count` fields and then adds the rest uncut, zero bytes included. The message
    // C|t|X|y|1|2| (with | for zero) and a count of 4 gives C, t, X, y and the rest 1|2|. A
    // message with fewer zero bytes gives fewer than count + 1 parts, which callers check before
    // indexing.
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() < count && pos <= msg.size()) {
        size_t z = msg.find('\0', pos);
        if (z == std::string::npos)
            break;
        out.push_back(msg.substr(pos, z - pos));
        pos = z + 1;
    }
    out.push_back(pos <= msg.size() ? msg.substr(pos) : "");
    return out;
}

// Turns zero bytes into bars so that the fields can be told apart in failure texts. Comparisons
// pass both sides through it.
std::string show(std::string s) {
    for (char& ch : s) {
        if (ch == 0)
            ch = '|';
    }
    return s;
}

// Four zero-ended fields, the last a JSON array of service names. The tests send it right after
// accepting, where the client is to get connected.
const std::string kPeerHello = frame("E\0Locator\0Hello\0[\"FileSystem\",\"X\"]\0"s);

// The last line of a text (without its newline).
std::string last_line(const std::string& s) {
    // Drops just one newline at the end: "a\nb\n" gives "b", while a text ending in an empty line
    // gives "".
    std::string t = s;
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// ---- Against the agent ----

class ClientAgentTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // port. Each test has its own fixture object and thus its own agent.
    void SetUp() override { ASSERT_TRUE(agent_.ok()) << "the agent did not print its server properties"; }
    Agent agent_;
};

TEST_F(ClientAgentTest, SingleCommands) {
    struct Case {
        const char* name;
        std::string command;
        int status;
        std::string out_last; // last line of standard output
        std::string err;
    };
    // The reply error 0x20019 has the low 8 bits 0x19, which is the exit status 25. An empty
    // `out_last` means that the last line is not checked.
    const Case cases[] = {
        {"peers", "peers", 0, "", ""},
        {"agent ID", "vyr Locator getAgentID", 0, " \"" + agent_.agent_id() + "\" ", ""},
        {"unknown command", "nosuch", 25, "", "Unknown command: nosuch\n"s + kListing},
        {"command the agent does not know", "vyr NoService nocmd", 25, "",
         "Reply error " + std::to_string(0x20019) + ": Command is not recognized\n"},
        {"too few words", "vyr Locator", 22, "", "Error: Expected at least service and command name arguments\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun r = run_client({"-h", agent_.url(), "-c", c.command});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        EXPECT_EQ(r.out.rfind(" Connection established with ", 0), 0u) << r.out;
        if (!c.out_last.empty()) {
            EXPECT_EQ(last_line(r.out), c.out_last);
        }
        if (c.command == "peers") {
            // Other peers may be known through discovery; the list has its heading.
            EXPECT_NE(r.out.find("\nPeers:\n"), std::string::npos) << r.out;
        }
    }
}

TEST_F(ClientAgentTest, ScriptEndsWithStatusZero) {
    std::string script = temp_path("script.vyr");
    // The order of the lines counts: the first "services" runs before "connect" and must report no
    // connection, the second one after it must list services. The last two commands fail, yet the
    // script as a whole ends with 0.
    write_file(script, "services\n"
                       "connect " +
                           agent_.url() +
                           "\n"
                           "services\n"
                           "vyr Locator getAgentID\n"
                           "nosuch\n"
                           "vyr Locator\n");
    ClientRun r = run_client({"-S", script});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(" Not connected to a peer.\n Connection established with ", 0), 0u) << r.out;
    size_t at = r.out.find(" Remote services = [");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string services = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(services.find("Locator"), std::string::npos) << services;
    EXPECT_EQ(services.back(), ']');
    EXPECT_EQ(last_line(r.out), " \"" + agent_.agent_id() + "\" ");
    // Both failures must appear in script order, which also shows that the script went on after
    // the first one.
    EXPECT_EQ(r.err, "Unknown command: nosuch\n"s + kListing +
                         "Error: Expected at least service and command name arguments\n");
}

TEST_F(ClientAgentTest, KeepAliveAfterSingleCommand) {
    std::string base = temp_path("keep");
    Process::Launch launch;
    launch.program = kClientProgram;
    // In "-dc" the letter c takes the next word as its value, so the flag and the command option
    // share one word.
    launch.argv = {"client", "-h", agent_.url(), "-dc", "vyr Locator getAgentID"};
    launch.stdout_pipe = true;
    launch.stderr_file = base + ".err";
    Process p(launch);
    ASSERT_TRUE(p.started());
    // Waiting for the reply first makes sure that the command is done before the test looks
    // whether the client stays.
    std::string out = p.read_until(agent_.agent_id() + "\" \n");
    ASSERT_NE(out, "") << read_file(launch.stderr_file);
    // A client without -d exits right after this output; this one stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(p.poll_exit().has_value());
    p.signal(SIGTERM);
    std::optional<int> st = p.wait_exit();
    ASSERT_TRUE(st.has_value());
    // Death by the signal shows that the client was still running when it was sent and did not
    // leave with an exit status of its own.
    EXPECT_TRUE(WIFSIGNALED(*st)) << "status " << *st;
}

TEST_F(ClientAgentTest, ProtocolLogGoesToTheLogFile) {
    std::string log = temp_path("client.log");
    ClientRun r = run_client({"-L" + log, "-l", "protocol", "-h", agent_.url(), "-c", "vyr Locator getAgentID"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string text = read_file(log);
    EXPECT_NE(text.find("Locator"), std::string::npos) << text;
    EXPECT_NE(text.find("Reply"), std::string::npos) << text;
}

TEST(ClientAgentInteractive, PeerInfoShowsTheServersFlags) {
    // This test needs an agent that reads commands from a pipe, so it starts its own instead of
    // using the fixture.
    Agent agent(true);
    ASSERT_TRUE(agent.ok());
    std::string id = "TCP:127.0.0.1:" + agent.port();
    agent.process().write_stdin("peerinfo " + id + "\n");
    // The flags line is the text waited for; the lines checked below must have come before it,
    // because the result holds all output since the start.
    std::string out = agent.process().read_until("  local, discoverable\n");
    ASSERT_NE(out, "");
    EXPECT_NE(out.find("Peer information: " + id + "\n  ID: " + id + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  Port: " + agent.port() + "\n"), std::string::npos) << out;
    agent.process().write_stdin("exit\n");
    // The agent is reaped here after ending by itself, so the destructor of `agent` gets the kept
    // status and sends no signal.
    EXPECT_EQ(exit_code(agent.process().wait_exit()), 0);
}

// ---- Without a reachable agent ----

TEST(ClientStart, OptionsAndTheirErrors) {
    std::string script = temp_path("empty.vyr");
    write_file(script, "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        int status;
        std::string out;
        std::string err;
    };
    // A letter that takes a value swallows the rest of its word, so "-Sc" names a script "c". In
    // the interactive cases the second prompt is the one that meets the end of input, and after
    // "exit" the following line is not run. Once the first word has no dash, the later "-x" raises
    // no error.
    const Case cases[] = {
        {"-S and -c together",
         {"-S", script, "-c", "peers"},
         "",
         1,
         "",
         "client: error: illegal option -S and -c are mutually exclusive\n"},
        {"-c grouped with -d, then -S",
         {"-dcpeers", "-S", script},
         "",
         1,
         "",
         "client: error: illegal option -S and -c are mutually exclusive\n"},
        {"a letter's value is the rest of its word", {"-Sc"}, "", 1, "", "Error: Cannot open script file c\n"},
        {"illegal letter", {"-x"}, "", 1, "", "client: error: illegal option 'x'\n"},
        {"illegal letter after a flag", {"-dx"}, "", 1, "", "client: error: illegal option 'x'\n"},
        {"-L without a value", {"-L"}, "", 1, "", "client: error: no argument given to option 'L'\n"},
        {"bad log mode list", {"-l", "nosuchmode"}, "", 1, "", "Cannot parse log level: nosuchmode\n"},
        {"missing script",
         {"-S", "/nonexistent/dir/x.vyr"},
         "",
         1,
         "",
         "Error: Cannot open script file /nonexistent/dir/x.vyr\n"},
        {"empty script", {"-S", script}, "", 0, "", ""},
        {"value in the same word", {"-S" + script}, "", 0, "", ""},
        {"interactive: prompt, command, end of input",
         {},
         "services\n",
         0,
         "> "
         " Not connected to a peer.\n"
         "> ",
         ""},
        {"interactive: exit", {}, "exit\nservices\n", 0, "> ", ""},
        {"first word without a dash starts interactive mode",
         {"foo", "-x", "-c", "peers"},
         "services\n",
         0,
         "> "
         " Not connected to a peer.\n"
         "> ",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun r = run_client(c.args, c.stdin_text);
        EXPECT_EQ(r.status, c.status);
        // The suffix makes this a comparison of texts instead of pointers. For this one case
        // standard output is left unchecked.
        if (c.name != "bad log mode list"s) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ClientStart, UnreachableHostExitsWithTheConnectError) {
    std::string url = "TCP:127.0.0.1:" + std::to_string(unused_port());
    ClientRun r = run_client({"-h", url, "-c", "peers"});
    // The exit status is the errno value of the failed connect itself.
    EXPECT_EQ(r.status, ECONNREFUSED);
    EXPECT_EQ(r.err.rfind("Error: Cannot connect: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

// ---- Against the test peer ----

// The client running the one command line `line` against `url`, with its
// standard output and error in files named after `base`.
Process::Launch one_command_launch(const std::string& url, const std::string& line, const std::string& base) {
    // No input file is named, so the client reads from /dev/null. The whole command line is one
    // argument and no shell is involved, so its quotes and blanks reach the client unchanged.
    Process::Launch launch;
    launch.program = kClientProgram;
    launch.argv = {"client", "-h", url, "-c", line};
    launch.stdout_file = base + ".out";
    launch.stderr_file = base + ".err";
    return launch;
}

TEST(ClientWire, VyrArgumentsAsThePeerReceivesThem) {
    struct Case {
        const char* name;
        std::string line;
        std::string service;
        std::string command;
        std::string args; // everything after the command name
    };
    // Each expected argument ends with a zero byte, also the last. The literals are split after \0
    // because a digit right behind it, as in "\01", would be read as part of the same escape.
    const Case cases[] = {
        {"no arguments", "vyr Locator getPeers", "Locator", "getPeers", ""},
        {"string with a blank, number and empty object", "vyr FileSystem open \"a b\" 1 {}", "FileSystem", "open",
         "\"a b\"\0"
         "1\0"
         "{}\0"s},
        {"blanks inside brackets dropped", "vyr X y [1, 2]", "X", "y", "[1,2]\0"s},
        {"runs of blanks and trailing blanks", "vyr   X   y   1    2   ", "X", "y",
         "1\0"
         "2\0"s},
        {"object with nested string", "vyr X y {\"k\": \"v w\", \"n\": [1, {}]}", "X", "y",
         "{\"k\":\"v w\",\"n\":[1,{}]}\0"s},
        {"escape byte in a string", "vyr X y \"\x03\"", "X", "y", "\"\x03\"\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        Process::Launch launch = one_command_launch(peer.url(), c.line, temp_path("wire"));
        Process client(launch);
        ASSERT_TRUE(peer.accept_one());
        peer.send(kPeerHello);
        std::optional<std::string> hello = peer.next_message();
        ASSERT_TRUE(hello.has_value());
        // The 16 bytes are E, Locator and Hello with their zero bytes: 2 + 8 + 6. What follows
        // them is left open.
        EXPECT_EQ(show(hello->substr(0, 16)), show("E\0Locator\0Hello\0"s));
        std::optional<std::string> cmd = peer.next_message();
        ASSERT_TRUE(cmd.has_value());
        // Four fields and the rest make five parts; f[1] is the token the client chose, which the
        // reply must repeat.
        std::vector<std::string> f = fields(*cmd, 4);
        ASSERT_EQ(f.size(), 5u) << show(*cmd);
        EXPECT_EQ(f[0], "C");
        EXPECT_EQ(f[2], c.service);
        EXPECT_EQ(f[3], c.command);
        EXPECT_EQ(show(f[4]), show(c.args));
        // Behind the token come the zero that ends it, an empty error field with its own zero, and
        // then the result.
        peer.send(frame("R\0"s + f[1] + "\0\0\"done\"\0"s));
        EXPECT_EQ(exit_code(client.wait_exit()), 0) << read_file(launch.stderr_file);
        EXPECT_EQ(last_line(read_file(launch.stdout_file)), " \"done\" ");
    }
}

TEST(ClientWire, ReplyErrorsBecomeTheExitStatus) {
    struct Case {
        const char* name;
        std::string reply_after_token; // fields after "R" and the token, or "N" for an N reply
        int status;
        std::string out_last;
    };
    // The exit status is the low 8 bits of the error code: 0x20003 gives 3. A code of 256 would
    // give 0 and look like success, so 1 is expected instead. The success case starts with a zero
    // byte, the empty error field.
    const Case cases[] = {
        {"success", "\0\"ok\"\0"s, 0, " \"ok\" "},
        {"error object", "{\"Code\":7,\"Format\":\"No such peer\"}\0"s, 7, "{\"Code\":7,\"Format\":\"No such peer\"} "},
        {"error code whose low 8 bits are zero", "{\"Code\":256,\"Format\":\"x\"}\0"s, 1,
         "{\"Code\":256,\"Format\":\"x\"} "},
        // A member name must be a string: the reader reports a format error.
        {"malformed error field", "{bad\0"s, 0x20003 & 0xff, "{bad "},
        {"N reply", "N", 25, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        Process::Launch launch = one_command_launch(peer.url(), "vyr X y", temp_path("reply"));
        Process client(launch);
        ASSERT_TRUE(peer.accept_one());
        peer.send(kPeerHello);
        // The first message is the client's own hello; the command with the token comes second.
        ASSERT_TRUE(peer.next_message().has_value());
        std::optional<std::string> cmd = peer.next_message();
        ASSERT_TRUE(cmd.has_value());
        std::string token = fields(*cmd, 4)[1];
        if (c.reply_after_token == "N") {
            // An N reply carries the token and no further field.
            peer.send(frame("N\0"s + token + "\0"s));
        } else {
            peer.send(frame("R\0"s + token + "\0"s + c.reply_after_token));
        }
        EXPECT_EQ(exit_code(client.wait_exit()), c.status) << read_file(launch.stderr_file);
        if (!c.out_last.empty()) {
            EXPECT_EQ(last_line(read_file(launch.stdout_file)), c.out_last);
        }
    }
}

TEST(ClientWire, ChannelClosingEarlyEndsThePendingCommand) {
    struct Case {
        const char* name;
        bool send_hello; // the channel gets connected before the peer hangs up
        std::string err;
    };
    // Both cases end with status 5, the low 8 bits of 0x20005; only the one with a waiting command
    // prints a reply error.
    const Case cases[] = {
        {"closed before the connection completes", false, ""},
        {"closed while a command waits for its reply", true,
         "Reply error " + std::to_string(0x20005) + ": Channel closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        Process::Launch launch = one_command_launch(peer.url(), "vyr X y", temp_path("close"));
        Process client(launch);
        ASSERT_TRUE(peer.accept_one());
        // Reading the messages first fixes the state at the hangup. After the peer's hello the
        // second message is the command, so it is surely waiting for its reply. Without that hello
        // only the client's own hello is read.
        if (c.send_hello) {
            peer.send(kPeerHello);
            ASSERT_TRUE(peer.next_message().has_value());
            ASSERT_TRUE(peer.next_message().has_value());
        } else {
            ASSERT_TRUE(peer.next_message().has_value());
        }
        peer.hangup();
        EXPECT_EQ(exit_code(client.wait_exit()), 0x20005 & 0xff);
        EXPECT_EQ(read_file(launch.stderr_file), c.err);
    }
}

} // namespace
