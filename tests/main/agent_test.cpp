// The agent program from outside: its options, messages and exit statuses,
// the listening server it announces, its idle and signal shutdown and daemon
// mode, all on the real binary over loopback and UNIX sockets; and the pool
// of asynchronous-request workers as a daemon finds it after the fork.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_ssl.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "tests/support/agent_wire.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

const char kAgent[] = VYR_AGENT_PROGRAM;

// Bounds every wait of these tests so that a broken agent fails a test
// instead of hanging the suite; no test relies on how long anything takes.
constexpr int kWaitLimitMs = 30000;

// Milliseconds of the monotonic clock.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

using vyr_test::TempDir;

std::string read_text_file(const std::string& path) {
    std::string text;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// The parent process ID and state letter from /proc/<pid>/stat; false when
// the process is gone, which may happen at any moment.
bool process_stat(pid_t pid, pid_t* ppid, char* state) {
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return false;
    int parent = 0;
    char st = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &st, &parent) != 2)
        return false;
    *ppid = parent;
    *state = st;
    return true;
}

// Living (not zombie) children of this process.
std::vector<pid_t> living_children() {
    std::vector<pid_t> res;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return res;
    while (dirent* e = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        pid_t ppid = 0;
        char state = 0;
        if (pid > 0 && process_stat(pid, &ppid, &state) && ppid == getpid() && state != 'Z' && state != 'X')
            res.push_back(pid);
    }
    closedir(dir);
    return res;
}

// Waits for the process to end; its wait status, or -1 when it did not end
// within the limit (it is then still running).
int wait_for_exit(pid_t pid) {
    const long long end = now_ms() + kWaitLimitMs;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (now_ms() >= end)
            return -1;
        sleep_ms(10);
    }
}

// True when /proc shows the signal blocked in the process's main thread:
// from then on the agent takes it as a request to stop.
bool signal_is_blocked(pid_t pid, int sig) {
    std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    size_t pos = status.find("SigBlk:");
    if (pos == std::string::npos)
        return false;
    unsigned long long mask = std::strtoull(status.c_str() + pos + 7, nullptr, 16);
    return (mask >> (sig - 1) & 1) != 0;
}

// A started agent: its standard output and error are read here. The agent
// is killed and reaped when the record goes, whatever the test did.
class AgentProcess {
public:
    // With `etc_vyr`, the agent runs in a mount namespace of its own in which
    // that directory is bound over /etc/vyr, so it has an SSL identity and
    // trusted certificates of its own.
    explicit AgentProcess(const std::vector<std::string>& args, const std::string& etc_vyr = "") {
        const char* config_dir = etc_vyr.empty() ? nullptr : etc_vyr.c_str();
        int in[2];
        int out[2];
        int err[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        Fd in_read(in[0]);
        in_ = Fd(in[1]);
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kAgent));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_read.get(), STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (config_dir != nullptr) {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    _exit(126);
                mkdir("/etc/vyr", 0755);
                if (mount(config_dir, "/etc/vyr", nullptr, MS_BIND, nullptr) != 0)
                    _exit(126);
            }
            execv(kAgent, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = Fd(out[0]);
        err_ = Fd(err[0]);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // Writes to the agent's standard input, a pipe held open until the
    // record goes or close_input is called.
    bool write_input(const std::string& text) {
        return write(in_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void close_input() { in_.reset(); }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

    // Reads both outputs until standard output holds a whole line that
    // holds `prefix`; the line from `prefix` on without its newline, or ""
    // when the output ended or the limit passed first. (An interpreter's
    // prompt may come before it on the same line.)
    std::string wait_for_line(const std::string& prefix) {
        const long long end = now_ms() + kWaitLimitMs;
        for (;;) {
            size_t start = 0;
            for (;;) {
                size_t nl = out_text_.find('\n', start);
                if (nl == std::string::npos)
                    break;
                size_t at = out_text_.find(prefix, start);
                if (at < nl)
                    return out_text_.substr(at, nl - at);
                start = nl + 1;
            }
            if (out_.get() < 0 || now_ms() >= end)
                return "";
            pump(static_cast<int>(end - now_ms()));
        }
    }

    // Reads both outputs to their end, then reaps the agent; its wait status,
    // or -1 when it did not end within the limit.
    int wait_exit() {
        const long long end = now_ms() + kWaitLimitMs;
        while ((out_.get() >= 0 || err_.get() >= 0) && now_ms() < end) pump(static_cast<int>(end - now_ms()));
        if (pid_ <= 0)
            return -1;
        int status = wait_for_exit(pid_);
        if (status != -1)
            pid_ = -1;
        return status;
    }

    // Waits until the agent blocks SIGINT and SIGTERM, so that they stop it
    // instead of killing it.
    bool wait_until_stoppable() {
        const long long end = now_ms() + kWaitLimitMs;
        while (now_ms() < end) {
            if (signal_is_blocked(pid_, SIGTERM) && signal_is_blocked(pid_, SIGINT))
                return true;
            sleep_ms(5);
        }
        return false;
    }

private:
    void pump(int timeout_ms) {
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0)
            return;
        Fd* fd[2] = {&out_, &err_};
        std::string* text[2] = {&out_text_, &err_text_};
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0)
                text[i]->append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fd[i]->reset();
        }
    }

    pid_t pid_ = -1;
    Fd in_;
    Fd out_;
    Fd err_;
    std::string out_text_;
    std::string err_text_;
};

bool exited_with(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The value of a string member of the one-level JSON object of the
// Server-Properties line; "" when absent.
std::string json_member(const std::string& json, const std::string& name) {
    std::smatch m;
    std::regex re("\"" + name + "\":\"([^\"]*)\"");
    if (!std::regex_search(json, m, re))
        return "";
    return m[1].str();
}

using vyr_test::WireClient;

// A listening TCP socket on 127.0.0.1 with a port picked by the system.
Fd listen_on_loopback(int* port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return Fd();
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

const char kHelp[] = "Usage: agent [OPTION]...\n"
                     "Start Vyrlink agent.\n"
                     "  -d               run in daemon mode (output is sent to system logger)\n"
                     "  -i               run in interactive mode\n"
                     "  -L<file>         enable logging, use -L- to send log to stderr\n"
                     "  -l<level>        set log level, the level is comma separated list of:\n"
                     "      alloc        memory allocation and deallocation (0x1)\n"
                     "      eventcore    main event queue (0x2)\n"
                     "      waitpid      waitpid() events (0x4)\n"
                     "      events       low-level debugger events (0x8)\n"
                     "      protocol     communication protocol (0x20)\n"
                     "      context      debug context actions (0x40)\n"
                     "      children     debug context children (0x10)\n"
                     "      discovery    discovery (0x80)\n"
                     "      asyncreq     async I/O (0x100)\n"
                     "      proxy        proxy state (0x200)\n"
                     "      vyrlog       proxy traffic (0x400)\n"
                     "      elf          ELF reader (0x800)\n"
                     "      lua          LUA interpreter (0x1000)\n"
                     "      stack        stack trace service (0x2000)\n"
                     "      plugin       plugins (0x4000)\n"
                     "      shutdown     shutdown of subsystems (0x8000)\n"
                     "  -s<url>          set agent listening port and protocol, default is TCP:\n"
                     "  -S               print server properties in Json format to stdout\n"
                     "  -g<port>         start GDB Remote Serial Protocol server at the specified TCP port\n"
                     "  -I<idle-seconds> exit if there are no connections for the specified time\n"
                     "  -c               generate SSL certificate and exit\n";

const char kLoopbackUrl[] = "TCP:127.0.0.1:0";

// ---- options that end the agent before it serves ----

TEST(AgentOptions, EndBeforeServingWithTheirMessageAndStatus) {
    test_ini_framework();
    const std::string prog = kAgent;
    const std::string illegal = prog + ": error: illegal option ";
    const std::string missing = prog + ": error: no argument given to option ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"help", {"-h"}, 0, kHelp},
        {"help acts before a later bad letter", {"-h", "-x"}, 0, kHelp},
        {"help grouped after a flag", {"-Sh"}, 0, kHelp},
        {"illegal letter", {"-x"}, 1, illegal + "'x'\n" + kHelp},
        {"illegal letter after a flag in one word", {"-Sx"}, 1, illegal + "'x'\n" + kHelp},
        {"illegal letter before help", {"-x", "-h"}, 1, illegal + "'x'\n" + kHelp},
        {"a double dash is the letter '-'", {"--"}, 1, illegal + "'-'\n" + kHelp},
        {"-t inside a word is no option", {"-dt"}, 1, illegal + "'t'\n" + kHelp},
        {"-L at the end", {"-L"}, 1, missing + "'L'\n"},
        {"-s at the end after a flag", {"-S", "-s"}, 1, missing + "'s'\n"},
        {"-I at the end", {"-I"}, 1, missing + "'I'\n"},
        {"-l at the end", {"-l"}, 1, missing + "'l'\n"},
        {"-g at the end", {"-g"}, 1, missing + "'g'\n"},
        {"malformed server URL",
         {"-s", "TCP:127.0.0.1:0;novalue"},
         1,
         "Cannot create listening port: Invalid server URL\n"},
        {"server URL with an empty property name",
         {"-sTCP:127.0.0.1:0;=x"},
         1,
         "Cannot create listening port: Invalid server URL\n"},
        {"unknown transport",
         {"-s", "BOGUS:127.0.0.1:0"},
         1,
         std::string("Cannot create listening port: ") + errno_to_str(ERR_INV_TRANSPORT) + "\n"},
        {"a later -s replaces a good one",
         {"-s", kLoopbackUrl, "-s", "BOGUS:"},
         1,
         std::string("Cannot create listening port: ") + errno_to_str(ERR_INV_TRANSPORT) + "\n"},
        {"unknown log mode",
         {"-s", kLoopbackUrl, "-l", "protocol,nosuchmode"},
         1,
         "Cannot parse log level: protocol,nosuchmode\n"},
        {"an argument may start with a dash", {"-s", kLoopbackUrl, "-l", "-x"}, 1, "Cannot parse log level: -x\n"},
        {"GDB server on a port served with another ISA",
         {"-g", "2345", "-g2345:arm"},
         1,
         "Cannot create GDB server: Port is used by '2345:amd64' server\n"},
        {"GDB server, argument in the word, a port that does not resolve",
         {"-S", "-gno-such-port:x86_64"},
         1,
         std::string("Cannot create GDB server: ") + gai_strerror(EAI_SERVICE) + "\n"},
        // The test program runs to its end and the process ends quietly.
        {"test process", {"-t"}, 0, ""},
        {"test process asked by a later word", {"-S", "-tx"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent(c.args);
        ASSERT_GT(agent.pid(), 0);
        int status = agent.wait_exit();
        EXPECT_TRUE(exited_with(status, c.status)) << "status " << status;
        EXPECT_EQ(agent.err(), c.err);
        EXPECT_EQ(agent.out(), "");
    }
}

TEST(AgentOptions, BusyExplicitPortFailsWithTheBindError) {
    int port = 0;
    Fd taken = listen_on_loopback(&port);
    ASSERT_GE(taken.get(), 0);
    AgentProcess agent({"-S", "-s", "TCP:127.0.0.1:" + std::to_string(port)});
    int status = agent.wait_exit();
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_EQ(agent.err().rfind("Cannot create listening port: ", 0), 0u) << agent.err();
    EXPECT_NE(agent.err().find("Socket bind error"), std::string::npos) << agent.err();
    EXPECT_EQ(agent.out(), "");
}

// ---- a serving agent ----

// Starts an agent that prints its server properties and returns the line.
std::string start_and_read_properties(AgentProcess& agent) {
    std::string line = agent.wait_for_line("Server-Properties: ");
    return line.empty() ? line : line.substr(std::strlen("Server-Properties: "));
}

TEST(AgentServer, PrintsItsPropertiesAndAnswersOverTcp) {
    AgentProcess agent({"-S", "-s", kLoopbackUrl});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    EXPECT_EQ(props.front(), '{');
    EXPECT_EQ(props.back(), '}');
    EXPECT_EQ(json_member(props, "TransportName"), "TCP");
    EXPECT_EQ(json_member(props, "Host"), "127.0.0.1");
    int port = std::atoi(json_member(props, "Port").c_str());
    ASSERT_GT(port, 0) << props;
    // The service manager is the agent's one protocol, the first one made.
    std::string manager = json_member(props, "ServiceManagerID");
    ASSERT_GT(manager.size(), 2u) << props;
    EXPECT_EQ(manager.substr(manager.size() - 2), "-0");
    EXPECT_NE(props.find("\"ServiceManagerID\":\"" + manager + "\"}"), std::string::npos)
        << "added last, after the URL's properties: " << props;

    WireClient client = WireClient::tcp(port);
    ASSERT_TRUE(client.connected());
    std::vector<std::string> hello;
    ASSERT_TRUE(client.handshake(&hello));
    ASSERT_EQ(hello.size(), 4u);
    EXPECT_EQ(hello[0], "E");
    EXPECT_EQ(hello[1], "Locator");
    EXPECT_EQ(hello[2], "Hello");
    EXPECT_NE(hello[3].find("\"Locator\""), std::string::npos) << hello[3];
    std::string id = client.get_agent_id("7");
    EXPECT_EQ(id + "-0", manager);
}

// The bytes of a literal, zero bytes included.
template <size_t N> std::string wire_bytes(const char (&text)[N]) { return std::string(text, N - 1); }

// Whatever one peer sends, only its own channel closes: the agent keeps
// serving the others and never crashes.
TEST(AgentServer, MalformedInputClosesOnlyThatChannel) {
    AgentProcess agent({"-S", "-s", kLoopbackUrl});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    int port = std::atoi(json_member(props, "Port").c_str());
    WireClient good = WireClient::tcp(port);
    std::vector<std::string> hello;
    ASSERT_TRUE(good.handshake(&hello));

    std::string random_bytes;
    uint32_t seed = 12345;
    for (int i = 0; i < 4096; i++) {
        seed = seed * 1103515245u + 12345u;
        random_bytes += static_cast<char>(seed >> 24);
    }
    const std::string kHello = wire_bytes("E\0Locator\0Hello\0[]\0\x03\x01");
    struct Case {
        const char* name;
        std::string wire;
    };
    const Case cases[] = {
        {"random bytes", random_bytes},
        {"a kind of two characters", kHello + wire_bytes("CC\0"
                                                         "1\0Locator\0getAgentID\0\x03\x01")},
        {"an empty kind", kHello + wire_bytes("\0"
                                              "1\0\x03\x01")},
        {"an invalid escape", kHello + wire_bytes("C\0"
                                                  "1\0\x03\x07")},
        {"a Hello whose services are no array", wire_bytes("E\0Locator\0Hello\0{}\0\x03\x01")},
        {"a reply to no command", kHello + wire_bytes("R\0"
                                                      "99\0\0\x03\x01")},
        {"a bad flow-control level", kHello + wire_bytes("F\0x\0\x03\x01")},
        {"a command cut by the end of message", kHello + wire_bytes("C\0"
                                                                    "1\0Locator\x03\x01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient bad = WireClient::tcp(port);
        ASSERT_TRUE(bad.connected());
        std::vector<std::string> agent_hello;
        ASSERT_TRUE(bad.read_message(&agent_hello));
        ASSERT_TRUE(bad.send_raw(c.wire));
        EXPECT_TRUE(bad.wait_closed());
        EXPECT_FALSE(good.get_agent_id("1").empty()) << "the other channel must be served";
    }
    kill(agent.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(), 0));
}

// A command that arrives before the peer's Hello is not taken: the agent
// answers "N" and the channel stays usable.
TEST(AgentServer, CommandBeforeHelloIsAnsweredNotRecognised) {
    AgentProcess agent({"-S", "-s", kLoopbackUrl});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    WireClient client = WireClient::tcp(std::atoi(json_member(props, "Port").c_str()));
    std::vector<std::string> msg;
    ASSERT_TRUE(client.read_message(&msg));
    EXPECT_EQ(msg, (std::vector<std::string>{"E", "Locator", "Hello", msg.size() == 4 ? msg[3] : ""}));
    ASSERT_TRUE(client.send_message({"C", "5", "Locator", "getAgentID"}));
    ASSERT_TRUE(client.read_message(&msg));
    EXPECT_EQ(msg, (std::vector<std::string>{"N", "5"}));
    ASSERT_TRUE(client.send_message({"E", "Locator", "Hello", "[]"}));
    EXPECT_FALSE(client.get_agent_id("6").empty());
    kill(agent.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(), 0));
}

// Many clients connected at the same time are all served.
TEST(AgentServer, TwoHundredClientsAtOnceAreAllServed) {
    AgentProcess agent({"-S", "-s", kLoopbackUrl});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    int port = std::atoi(json_member(props, "Port").c_str());
    std::vector<WireClient> clients;
    for (int i = 0; i < 200; i++) {
        clients.push_back(WireClient::tcp(port));
        ASSERT_TRUE(clients.back().connected()) << i;
        // Our Hello goes out at once, as a peer's must, so that every
        // connection has bytes for the agent even before it was accepted.
        ASSERT_TRUE(clients.back().send_message({"E", "Locator", "Hello", "[]"})) << i;
    }
    std::string first_id;
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> hello;
        ASSERT_TRUE(clients[i].read_message(&hello));
        std::string id = clients[i].get_agent_id(std::to_string(i + 1));
        ASSERT_FALSE(id.empty());
        if (first_id.empty())
            first_id = id;
        EXPECT_EQ(id, first_id);
    }
    kill(agent.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(), 0));
}

TEST(AgentServer, ListensOnAUnixSocket) {
    TempDir dir("vyr-agent-test");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/agent.sock";
    AgentProcess agent({"-S", "-s", "UNIX:" + path});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    EXPECT_EQ(json_member(props, "TransportName"), "UNIX");
    EXPECT_EQ(json_member(props, "Host"), path);
    WireClient client = WireClient::unix_socket(path);
    ASSERT_TRUE(client.connected());
    std::vector<std::string> hello;
    ASSERT_TRUE(client.handshake(&hello));
    EXPECT_FALSE(client.get_agent_id("1").empty());
    kill(agent.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(), 0));
}

TEST(AgentServer, DefaultPortTakenFallsBackToAFreePort) {
    // The test has a network namespace of its own, so the default port is
    // free until it is taken here.
    Fd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1534);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    ASSERT_EQ(listen(taken.get(), 4), 0);

    AgentProcess agent({"-S", "-s", "TCP:"});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    int port = std::atoi(json_member(props, "Port").c_str());
    EXPECT_GT(port, 0);
    EXPECT_NE(port, 1534);
    WireClient client = WireClient::tcp(port);
    ASSERT_TRUE(client.connected());
    std::vector<std::string> hello;
    EXPECT_TRUE(client.handshake(&hello));
    kill(agent.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(), 0));
}

TEST(AgentServer, LogsItsPropertiesToTheLogFile) {
    TempDir dir("vyr-agent-test");
    ASSERT_FALSE(dir.path().empty());
    std::string log = dir.path() + "/agent.log";
    AgentProcess agent({"-S", "-L", log, "-s", kLoopbackUrl});
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    kill(agent.pid(), SIGTERM);
    EXPECT_TRUE(exited_with(agent.wait_exit(), 0));
    std::string text = read_text_file(log);
    EXPECT_NE(text.find(": Server-Properties: " + props + "\n"), std::string::npos) << text;
}

// ---- stopping ----

TEST(AgentStop, SignalsEndTheLoopWithStatusZero) {
    struct Case {
        const char* name;
        int sig;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, {"-S", "-s", kLoopbackUrl}},
        {"SIGINT", SIGINT, {"-S", "-s", kLoopbackUrl}},
        {"SIGTERM with a log", SIGTERM, {"-S", "-L", "/dev/null", "-s", kLoopbackUrl}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent(c.args);
        std::string props = start_and_read_properties(agent);
        ASSERT_FALSE(props.empty()) << agent.err();
        // A connected client must not keep the agent from stopping.
        WireClient client = WireClient::tcp(std::atoi(json_member(props, "Port").c_str()));
        std::vector<std::string> hello;
        ASSERT_TRUE(client.handshake(&hello));
        ASSERT_FALSE(client.get_agent_id("1").empty());
        ASSERT_EQ(kill(agent.pid(), c.sig), 0);
        int status = agent.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
        EXPECT_EQ(agent.err(), "\n");
    }
}

TEST(AgentStop, WordsAfterTheFirstNonOptionAreIgnored) {
    // "foo" ends the options before they are read, so "-t" and "-x" do
    // nothing and the agent serves on the default URL.
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no option at all", {"foo", "-t"}},
        {"after options", {"-s", kLoopbackUrl, "foo", "-x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent(c.args);
        ASSERT_TRUE(agent.wait_until_stoppable());
        ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
        int status = agent.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
        EXPECT_EQ(agent.err(), "\n");
        EXPECT_EQ(agent.out(), "");
    }
}

TEST(AgentStop, IdleAgentStopsByItself) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* logged;
    };
    const Case cases[] = {
        {"-I 2", {"-L-", "-I", "2", "-s", kLoopbackUrl}, "No connections for 2 seconds, shutting down\n"},
        {"hexadecimal, in the word",
         {"-L-", "-I0x1", "-s", kLoopbackUrl},
         "No connections for 1 seconds, shutting down\n"},
        {"a later -I replaces",
         {"-L-", "-I", "100", "-I", "01", "-s", kLoopbackUrl},
         "No connections for 1 seconds, shutting down\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent(c.args);
        int status = agent.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
        EXPECT_NE(agent.err().find(c.logged), std::string::npos) << agent.err();
        EXPECT_EQ(agent.err().back(), '\n');
    }
}

TEST(AgentStop, InteractiveCommandLineRunsOnTheAgent) {
    struct Case {
        const char* name;
        const char* input;
        bool close_input;
    };
    const Case cases[] = {
        {"the exit command", "exit\n", false},
        {"end of the input", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent({"-i", "-S", "-s", kLoopbackUrl});
        ASSERT_FALSE(start_and_read_properties(agent).empty()) << agent.err();
        ASSERT_TRUE(agent.write_input(c.input));
        if (c.close_input)
            agent.close_input();
        int status = agent.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    }
}

// ---- daemon mode ----

// Makes this process the reaper of the daemon and stops every process left
// when the test ends: the daemon, and the launcher's intermediate child.
class DaemonGuard {
public:
    DaemonGuard() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    DaemonGuard(const DaemonGuard&) = delete;
    DaemonGuard& operator=(const DaemonGuard&) = delete;
    ~DaemonGuard() {
        for (pid_t pid : living_children()) kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

    // Wait statuses of every remaining child as it ends; stops early when a
    // child outlives the limit.
    std::vector<int> reap_all() {
        std::vector<int> statuses;
        const long long end = now_ms() + kWaitLimitMs;
        while (now_ms() < end) {
            int status = 0;
            pid_t r = waitpid(-1, &status, WNOHANG);
            if (r > 0) {
                statuses.push_back(status);
                continue;
            }
            if (r < 0 && errno != EINTR)
                break;
            sleep_ms(10);
        }
        return statuses;
    }

    // The daemon: a living child of ours that is not the launcher.
    pid_t find_daemon(pid_t launcher) {
        for (long long end = now_ms() + kWaitLimitMs; now_ms() < end; sleep_ms(10)) {
            for (pid_t pid : living_children()) {
                if (pid != launcher)
                    return pid;
            }
        }
        return -1;
    }
};

TEST(AgentDaemon, ServesAfterDetachingAndStopsOnSigterm) {
    DaemonGuard guard;
    AgentProcess launcher({"-dS", "-s", kLoopbackUrl});
    std::string props = start_and_read_properties(launcher);
    ASSERT_FALSE(props.empty()) << launcher.err();
    // The launcher relays until the daemon closes its output, then ends.
    int status = launcher.wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_EQ(launcher.out(), "Server-Properties: " + props + "\n");
    EXPECT_EQ(launcher.err(), "");

    pid_t daemon = guard.find_daemon(launcher.pid());
    ASSERT_GT(daemon, 0);
    WireClient client = WireClient::tcp(std::atoi(json_member(props, "Port").c_str()));
    ASSERT_TRUE(client.connected());
    std::vector<std::string> hello;
    ASSERT_TRUE(client.handshake(&hello));
    EXPECT_FALSE(client.get_agent_id("1").empty());
    // A second connection needs a new accept on a worker of the daemon.
    WireClient second = WireClient::tcp(std::atoi(json_member(props, "Port").c_str()));
    ASSERT_TRUE(second.handshake(&hello));
    EXPECT_FALSE(second.get_agent_id("2").empty());

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    status = wait_for_exit(daemon);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
}

TEST(AgentDaemon, IdleDaemonStopsByItself) {
    DaemonGuard guard;
    AgentProcess launcher({"-d", "-S", "-I", "1", "-s", kLoopbackUrl});
    ASSERT_FALSE(start_and_read_properties(launcher).empty()) << launcher.err();
    EXPECT_TRUE(exited_with(launcher.wait_exit(), 0));
    // Left to reap: the launcher's intermediate child, which ended at once,
    // and the daemon, which ends when its idle time has passed.
    std::vector<int> statuses = guard.reap_all();
    ASSERT_EQ(statuses.size(), 2u);
    for (int status : statuses) EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
}

// A start-up that fails in the daemon must fail the launching command too,
// with the daemon's error relayed.
TEST(AgentDaemon, FailedStartInDaemonFailsLauncher) {
    DaemonGuard guard;
    AgentProcess launcher({"-d", "-s", "BOGUS:"});
    int status = launcher.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
    EXPECT_EQ(launcher.out(), "");
    EXPECT_EQ(launcher.err(), std::string("Cannot create listening port: ") + errno_to_str(ERR_INV_TRANSPORT) + "\n");
}

// ---- the worker pool in a forked child ----

struct ForkProbe {
    AsyncReqInfo req;
    int done_count;
};

void stop_loop_when_done(void* arg) {
    auto* probe = static_cast<ForkProbe*>(static_cast<AsyncReqInfo*>(arg)->client_data);
    probe->done_count++;
    cancel_event_loop();
}

int quick_call(void* data) {
    (void)data;
    return 0;
}

// Blocks its worker until a byte arrives on the pipe.
int wait_for_byte(void* data) {
    char ch;
    return read(*static_cast<int*>(data), &ch, 1) == 1 ? 0 : -1;
}

void post_user_request(ForkProbe* probe, int (*func)(void*), void* data) {
    std::memset(&probe->req, 0, sizeof(probe->req));
    probe->req.done = stop_loop_when_done;
    probe->req.client_data = probe;
    probe->req.type = AsyncReqUser;
    probe->req.u.user.func = func;
    probe->req.u.user.data = data;
    async_req_post(&probe->req);
}

uint32_t clock_seen;
int clock_checks;

// Stops the loop once the clock has moved the loop's millisecond counter.
void watch_clock(void* arg) {
    (void)arg;
    if (events_timer_ms.load() != clock_seen || ++clock_checks > 1000) {
        cancel_event_loop();
        return;
    }
    post_event_with_delay(watch_clock, nullptr, 5000);
}

TEST(AgentDaemonWorkers, ChildForgetsWorkersLeftInTheParent) {
    test_ini_framework();
    // In the parent: an idle worker, a worker blocked in a call, and the clock.
    ForkProbe quick{};
    post_user_request(&quick, quick_call, nullptr);
    run_event_loop();
    ASSERT_EQ(quick.done_count, 1);
    int block[2];
    ASSERT_EQ(pipe2(block, O_CLOEXEC), 0);
    ForkProbe blocked{};
    post_user_request(&blocked, wait_for_byte, &block[0]);
    // Let the other threads settle into their waits first: the sanitizer's
    // allocator has no fork handlers, so a lock it holds in another thread at
    // the fork stays taken in the child and hangs the child's first allocation.
    usleep(100000);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        // A broken pool would leave the posts below waiting for ever.
        alarm(20);
        async_req_after_fork();
        // The blocked call never completes here: its owner is told so.
        run_event_loop();
        if (blocked.done_count != 1 || blocked.req.error != ECANCELED)
            _exit(2);
        // A new request is served by a worker of this process.
        ForkProbe again{};
        post_user_request(&again, quick_call, nullptr);
        run_event_loop();
        if (again.done_count != 1 || again.req.error != 0)
            _exit(3);
        // The clock runs again.
        clock_seen = events_timer_ms.load();
        watch_clock(nullptr);
        run_event_loop();
        _exit(events_timer_ms.load() != clock_seen ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    int status = wait_for_exit(child);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;

    // The parent's blocked worker finishes normally.
    ASSERT_EQ(write(block[1], "x", 1), 1);
    run_event_loop();
    EXPECT_EQ(blocked.done_count, 1);
    EXPECT_EQ(blocked.req.error, 0);
    close(block[0]);
    close(block[1]);
}

// ---- SSL: the agent's certificate and SSL servers ----
//
// These tests write /etc/vyr, so they run only where /etc is the private
// overlay that tests/support/isolate.sh puts over it. An agent with an SSL
// identity of its own gets a directory bound over /etc/vyr in a mount
// namespace of its own; this test program is the other peer, with the
// identity under its own /etc/vyr.

const std::string kSslDir = "/etc/vyr/ssl";

bool etc_is_private() {
    const char* flag = getenv("VYR_ETC_OVERLAY");
    if (flag == nullptr || std::strcmp(flag, "1") != 0)
        return false;
    std::string mounts = read_text_file("/proc/self/mountinfo");
    std::regex etc_overlay(R"( /etc [^\n]* - overlay [^\n]*vyr-etc-)");
    return std::regex_search(mounts, etc_overlay);
}

#define REQUIRE_PRIVATE_ETC()                                                                                          \
    do {                                                                                                               \
        if (!etc_is_private()) {                                                                                       \
            GTEST_SKIP() << "/etc is not a private overlay here";                                                      \
        }                                                                                                              \
    } while (0)

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

bool write_text_file(const std::string& path, const std::string& text) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return fd.get() >= 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Removes a directory with its files and the files of its subdirectories.
void remove_tree(const std::string& path) {
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            std::string sub = path + "/" + e->d_name;
            if (unlink(sub.c_str()) != 0)
                remove_tree(sub);
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// A configuration directory of one SSL peer, made by `agent -c`.
class SslHome {
public:
    SslHome() {
        char name[] = "/tmp/vyr-ssl-home-XXXXXX";
        if (mkdtemp(name) == nullptr)
            return;
        AgentProcess gen({"-c"}, name);
        int status = gen.wait_exit();
        if (exited_with(status, 0))
            path_ = name;
        else
            remove_tree(name);
    }
    SslHome(const SslHome&) = delete;
    SslHome& operator=(const SslHome&) = delete;
    ~SslHome() {
        if (!path_.empty())
            remove_tree(path_);
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string cert() const { return read_text_file(path_ + "/ssl/local.cert"); }
    // Trusts a peer: its certificate becomes one of the ".cert" files here.
    bool trust(const std::string& name, const std::string& cert) const {
        return write_text_file(path_ + "/ssl/" + name + ".cert", cert);
    }

private:
    std::string path_;
};

TEST(AgentCertificate, MakesAnOwnerOnlyKeyAndCertificateOrSaysWhyNot) {
    REQUIRE_PRIVATE_ETC();
    struct Case {
        const char* name;
        bool config_is_a_file; // "/etc/vyr" is a plain file
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"fresh configuration directory", false, 0, ""},
        {"existing directories and files are reused", false, 0, ""},
        {"configuration path that is a file", true, 1, "Cannot create SSL certificate: Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.config_is_a_file) {
            remove_tree("/etc/vyr");
            ASSERT_TRUE(write_text_file("/etc/vyr", "x"));
        }
        AgentProcess agent({"-c"});
        int status = agent.wait_exit();
        EXPECT_TRUE(exited_with(status, c.status)) << "status " << status;
        EXPECT_EQ(agent.err(), c.err);
        EXPECT_EQ(agent.out(), "");
        if (c.status != 0)
            continue;
        EXPECT_EQ(mode_of("/etc/vyr"), 0755u);
        EXPECT_EQ(mode_of(kSslDir), 0700u);
        EXPECT_EQ(mode_of(kSslDir + "/local.priv"), 0600u);
        EXPECT_EQ(mode_of(kSslDir + "/local.cert"), 0600u);
        EXPECT_EQ(read_text_file(kSslDir + "/local.priv").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
        EXPECT_EQ(read_text_file(kSslDir + "/local.cert").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    }
    unlink("/etc/vyr");
}

// Agent B, with the interpreter, connects to agent A over SSL and asks its
// ID: a peer whose certificate A trusts gets it, a third one is refused.
TEST(AgentSsl, TwoAgentsTrustingEachOtherTalkAndAThirdIsRefused) {
    REQUIRE_PRIVATE_ETC();
    SslHome a;
    SslHome b;
    SslHome c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(a.trust("b", b.cert()));
    ASSERT_TRUE(b.trust("a", a.cert()));
    ASSERT_TRUE(c.trust("a", a.cert()));

    AgentProcess agent_a({"-L-", "-S", "-s", "SSL:127.0.0.1:0"}, a.path());
    std::string props = start_and_read_properties(agent_a);
    ASSERT_FALSE(props.empty()) << agent_a.err();
    const std::string port = json_member(props, "Port");
    const std::string id_a = json_member(props, "AgentID");
    ASSERT_FALSE(id_a.empty()) << props;

    struct Case {
        const char* name;
        const SslHome* home;
        bool trusted;
    };
    const Case cases[] = {
        {"the peer A trusts", &b, true},
        {"a third peer with its own certificate", &c, false},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        AgentProcess peer({"-i", "-s", kLoopbackUrl}, cs.home->path());
        ASSERT_TRUE(peer.write_input("connect SSL:127.0.0.1:" + port + "\nvyr Locator getAgentID\nexit\n"));
        int status = peer.wait_exit();
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
        EXPECT_NE(peer.out().find("Connection established with SSL:127.0.0.1:" + port), std::string::npos)
            << peer.out();
        bool got_id = peer.out().find("\"" + id_a + "\"") != std::string::npos;
        EXPECT_EQ(got_id, cs.trusted) << peer.out() << peer.err();
        // A refused session ends the channel before it opens, so the command
        // finds no connection.
        bool not_connected = peer.err().find("Error: Channel not connected") != std::string::npos;
        EXPECT_EQ(not_connected, !cs.trusted) << peer.err();
    }

    ASSERT_TRUE(agent_a.wait_until_stoppable());
    kill(agent_a.pid(), SIGTERM);
    int status = agent_a.wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    const std::string refusal = ": Authentication failure: invalid certificate\n";
    EXPECT_NE(agent_a.err().find(refusal), std::string::npos) << agent_a.err();
}

// ---- an SSL peer in this process ----

struct LoopWaiter {
    const std::function<bool()>* done;
    long long end;
};

void loop_waiter_tick(void* arg) {
    auto* w = static_cast<LoopWaiter*>(arg);
    if ((*w->done)() || now_ms() >= w->end) {
        cancel_event_loop();
        return;
    }
    post_event_with_delay(loop_waiter_tick, w, 1000);
}

// Runs the event loop until `done` holds; the bound only keeps a broken test
// from hanging.
bool run_loop_until(const std::function<bool()>& done) {
    if (done())
        return true;
    LoopWaiter w{&done, now_ms() + kWaitLimitMs};
    post_event(loop_waiter_tick, &w);
    run_event_loop();
    return done();
}

inline constexpr char kLocator[] = "Locator";
inline constexpr char kGetAgentID[] = "getAgentID";
inline constexpr char kHeldByTest[] = "SSL test";

struct LocFree {
    void operator()(char* p) const { loc_free(p); }
};

// One SSL connection to an agent that asks it "Locator getAgentID".
struct SslClient {
    Protocol* protocol = nullptr;
    Channel* c = nullptr; // held by the test until the end
    int connect_error = -1;
    bool connected = false;
    bool replied = false;
    int reply_error = -1;
    std::string agent_id;

    ~SslClient() {
        if (c != nullptr)
            channel_unlock_with_msg(c, kHeldByTest);
        if (protocol != nullptr)
            protocol_release(protocol);
    }
    bool ended() const { return replied || connect_error > 0 || (c != nullptr && is_channel_closed(c)); }

    static void reply(Channel* c, void* arg, int error) {
        auto* cl = static_cast<SslClient*>(arg);
        cl->replied = true;
        cl->reply_error = error;
        if (error != 0)
            return;
        cl->reply_error = read_errno(&c->inp);
        std::unique_ptr<char, LocFree> id(json_read_alloc_string(&c->inp));
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
        if (id != nullptr)
            cl->agent_id = id.get();
    }
    static void on_connected(Channel* c) {
        auto* cl = static_cast<SslClient*>(c->client_data);
        cl->connected = true;
        protocol_send_command(c, kLocator, kGetAgentID, reply, cl);
        write_stream(&c->out, MARKER_EOM);
    }
    static void connect_done(void* arg, int error, Channel* c) {
        auto* cl = static_cast<SslClient*>(arg);
        cl->connect_error = error;
        if (c == nullptr)
            return;
        cl->c = c;
        channel_lock_with_msg(c, kHeldByTest);
        c->client_data = cl;
        protocol_reference(cl->protocol);
        c->protocol = cl->protocol;
        c->connected = on_connected;
        channel_start(c);
    }
    void connect(int port) {
        protocol = protocol_alloc();
        PeerServer* ps = channel_peer_from_url(("SSL:127.0.0.1:" + std::to_string(port)).c_str());
        ASSERT_NE(ps, nullptr);
        channel_connect(ps, connect_done, this);
        peer_server_free(ps);
    }
    // Closes our side and waits until every channel is gone.
    void close_and_wait() {
        if (c != nullptr && !is_channel_closed(c))
            channel_close(c);
        if (c != nullptr)
            channel_unlock_with_msg(c, kHeldByTest);
        c = nullptr;
        EXPECT_TRUE(run_loop_until([] { return list_is_empty(&channel_root); }));
    }
};

bool log_has(const std::vector<std::string>& lines, const std::string& message) {
    for (const std::string& line : lines) {
        if (log_message(line) == message)
            return true;
    }
    return false;
}

TEST(AgentSsl, PeersTrustingEachOthersCertificatesTalkAndAnUntrustedAgentIsRefused) {
    REQUIRE_PRIVATE_ETC();
    test_ini_framework();
    remove_tree("/etc/vyr");
    ASSERT_EQ(generate_ssl_certificate(), 0); // this program's identity
    const std::string our_cert = read_text_file(kSslDir + "/local.cert");
    SslHome agent_home;
    ASSERT_TRUE(agent_home.ok());
    ASSERT_TRUE(agent_home.trust("test", our_cert));

    struct Case {
        const char* name;
        bool we_trust_the_agent;
    };
    const Case cases[] = {
        {"each trusts the other", true},
        {"the agent's certificate is not ours to trust", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((kSslDir + "/agent.cert").c_str());
        if (c.we_trust_the_agent) {
            ASSERT_TRUE(write_text_file(kSslDir + "/agent.cert", agent_home.cert()));
        }
        AgentProcess agent({"-S", "-s", "SSL:127.0.0.1:0"}, agent_home.path());
        std::string props = start_and_read_properties(agent);
        ASSERT_FALSE(props.empty()) << agent.err();
        EXPECT_EQ(json_member(props, "TransportName"), "SSL");
        int port = std::atoi(json_member(props, "Port").c_str());
        ASSERT_GT(port, 0) << props;

        CapturedLog log(LOG_ALWAYS);
        SslClient client;
        client.connect(port);
        ASSERT_TRUE(run_loop_until([&] { return client.ended(); }));
        ASSERT_EQ(client.connect_error, 0) << errno_to_str(client.connect_error);
        ASSERT_NE(client.c, nullptr);
        EXPECT_EQ(std::string(client.c->peer_name), "SSL:127.0.0.1:" + std::to_string(port));
        if (c.we_trust_the_agent) {
            EXPECT_TRUE(client.connected);
            EXPECT_EQ(client.reply_error, 0);
            EXPECT_EQ(client.agent_id, json_member(props, "AgentID"));
        } else {
            EXPECT_FALSE(client.connected);
            EXPECT_FALSE(client.replied);
        }
        client.close_and_wait();
        EXPECT_EQ(log_has(log.lines(), "Authentication failure: invalid certificate"), !c.we_trust_the_agent);
    }
    remove_tree("/etc/vyr");
}

TEST(AgentSsl, PeerWithACertificateTheAgentDoesNotTrustIsRefused) {
    REQUIRE_PRIVATE_ETC();
    test_ini_framework();
    remove_tree("/etc/vyr");
    ASSERT_EQ(generate_ssl_certificate(), 0); // this program: a third host
    SslHome agent_home;
    SslHome friend_home;
    ASSERT_TRUE(agent_home.ok());
    ASSERT_TRUE(friend_home.ok());
    // The agent trusts its friend, and we trust the agent; nobody trusts us.
    ASSERT_TRUE(agent_home.trust("friend", friend_home.cert()));
    ASSERT_TRUE(write_text_file(kSslDir + "/agent.cert", agent_home.cert()));

    AgentProcess agent({"-L-", "-S", "-s", "SSL:127.0.0.1:0"}, agent_home.path());
    std::string props = start_and_read_properties(agent);
    ASSERT_FALSE(props.empty()) << agent.err();
    int port = std::atoi(json_member(props, "Port").c_str());
    ASSERT_GT(port, 0) << props;

    SslClient client;
    client.connect(port);
    ASSERT_TRUE(run_loop_until([&] { return client.ended(); }));
    EXPECT_FALSE(client.connected);
    EXPECT_FALSE(client.replied);
    client.close_and_wait();

    ASSERT_TRUE(agent.wait_until_stoppable());
    kill(agent.pid(), SIGTERM);
    int status = agent.wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_NE(agent.err().find(": Authentication failure: invalid certificate\n"), std::string::npos) << agent.err();
    remove_tree("/etc/vyr");
}

} // namespace
