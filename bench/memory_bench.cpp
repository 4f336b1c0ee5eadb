// Reading 1 MiB of a stopped debuggee over TCP loopback: the agent's
// "Memory get" (binary data raw, as a client that names ZeroCopy in its
// Hello gets it) beside gdbserver and lldb-server reading the same range with
// the largest memory packets they offer ("m" hex for gdbserver, binary "x"
// for lldb-server). Each peer gets a debuggee of its own; a peer that is not
// installed is skipped with a message.
//
// The agent is found through VYR_AGENT_PATH, else at ../main/agent from this
// program; the looper debuggee at ../debuggees/looper. Run it inside a
// private network namespace, as every program that opens sockets.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/fd.h"

namespace {

constexpr size_t kReadSize = 1 << 20;
constexpr int kWaitMs = 30000;

std::string build_dir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    std::string s(self);
    s.erase(s.rfind('/')); // the bench directory
    s.erase(s.rfind('/'));
    return s;
}

std::string agent_path() {
    if (const char* env = std::getenv("VYR_AGENT_PATH"))
        return env;
    return build_dir() + "/main/agent";
}

// Finds a program on PATH (and the usual LLVM directories); empty when absent.
std::string find_program(const std::vector<std::string>& names) {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= p.size();) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        dirs.push_back(p.substr(start, end - start));
        start = end + 1;
    }
    for (int v = 20; v >= 11; v--) dirs.push_back("/usr/lib/llvm-" + std::to_string(v) + "/bin");
    for (const std::string& n : names)
        for (const std::string& d : dirs)
            if (access((d + "/" + n).c_str(), X_OK) == 0)
                return d + "/" + n;
    return "";
}

// A child program with its standard output (and optionally error) on a pipe;
// killed and reaped when the record goes.
class Child {
public:
    Child(const std::string& path, const std::vector<std::string>& args, bool with_stderr = false) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (with_stderr)
                dup2(out[1], STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    ~Child() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }
    // The next line of output, empty at the end or after the wait limit.
    std::string line() {
        std::string l;
        for (;;) {
            pollfd p{out_.get(), POLLIN, 0};
            char ch;
            if (poll(&p, 1, kWaitMs) <= 0 || read(out_.get(), &ch, 1) != 1)
                return l;
            if (ch == '\n')
                return l;
            l += ch;
        }
    }
    // Lines until one holds `text`; the line, or empty.
    std::string line_with(const std::string& text) {
        for (;;) {
            std::string l = line();
            if (l.empty() || l.find(text) != std::string::npos)
                return l;
        }
    }

private:
    pid_t pid_ = -1;
    Fd out_;
};

// The looper debuggee and the address of its 1 MiB pattern.
struct Looper {
    Child child{build_dir() + "/debuggees/looper", {}};
    uint64_t pattern = 0;
    Looper() {
        std::string l = child.line_with("pattern=");
        if (!l.empty())
            pattern = std::strtoull(l.c_str() + l.find('=') + 1, nullptr, 16);
    }
};

Fd connect_to(int port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return Fd();
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool send_all(int fd, const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Buffered reads of a socket.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    int byte() {
        if (pos_ == len_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0)
                return -1;
            ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
            if (n <= 0)
                return -1;
            len_ = static_cast<size_t>(n);
            pos_ = 0;
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    // Appends the next `n` bytes to `out` in pieces.
    bool append(std::string& out, size_t n) {
        while (n > 0) {
            if (pos_ == len_) {
                int b = byte();
                if (b < 0)
                    return false;
                out.push_back(static_cast<char>(b));
                n--;
                continue;
            }
            const size_t k = len_ - pos_ < n ? len_ - pos_ : n;
            out.append(buf_.data() + pos_, k);
            pos_ += k;
            n -= k;
        }
        return true;
    }

private:
    int fd_;
    std::vector<char> buf_ = std::vector<char>(1 << 18);
    size_t len_ = 0;
    size_t pos_ = 0;
};

// ---- the agent ----

class AgentClient {
public:
    explicit AgentClient(int port) : fd_(connect_to(port)), rd_(fd_.get()) {}
    bool ok() const { return static_cast<bool>(fd_); }
    void send_msg(const std::vector<std::string>& fields) {
        std::string wire;
        for (const std::string& f : fields) {
            for (char ch : f) {
                wire.push_back(ch);
                if (ch == 3)
                    wire.push_back(0);
            }
            wire.push_back(0);
        }
        wire += "\3\1";
        send_all(fd_.get(), wire);
    }
    // One message body; nullopt when the channel ended.
    std::optional<std::string> next() {
        std::string body;
        for (;;) {
            int ch = rd_.byte();
            if (ch < 0)
                return std::nullopt;
            if (ch != 3) {
                body.push_back(static_cast<char>(ch));
                continue;
            }
            int code = rd_.byte();
            if (code == 0) {
                body.push_back(3);
            } else if (code == 1) {
                return body;
            } else if (code == 3) {
                // A block of raw bytes: its size in 7-bit groups, low first.
                size_t size = 0;
                int shift = 0;
                int g;
                do {
                    g = rd_.byte();
                    if (g < 0)
                        return std::nullopt;
                    size |= static_cast<size_t>(g & 0x7f) << shift;
                    shift += 7;
                } while (g & 0x80);
                if (!rd_.append(body, size))
                    return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
    }
    // The body of the reply to `token`.
    std::optional<std::string> reply(const std::string& token) {
        const std::string head = std::string("R\0", 2) + token + '\0';
        for (;;) {
            std::optional<std::string> m = next();
            if (!m || m->compare(0, head.size(), head) == 0)
                return m;
        }
    }

private:
    Fd fd_;
    Reader rd_;
};

void BM_AgentMemoryGet(benchmark::State& state) {
    Looper looper;
    Child agent(agent_path(), {"-S", "-s", "TCP:127.0.0.1:0"});
    std::string l = agent.line();
    size_t at = l.find("\"Port\":\"");
    if (looper.pattern == 0 || at == std::string::npos) {
        state.SkipWithError("the agent or the debuggee did not start");
        return;
    }
    AgentClient c(atoi(l.c_str() + at + 8));
    if (!c.ok() || !c.next()) {
        state.SkipWithError("cannot reach the agent");
        return;
    }
    c.send_msg({"E", "Locator", "Hello", "[\"ZeroCopy\"]"});
    const std::string id = "P" + std::to_string(looper.child.pid());
    c.send_msg({"C", "1", "Processes", "attach", "\"" + id + "\""});
    if (!c.reply("1")) {
        state.SkipWithError("attach failed");
        return;
    }
    const std::vector<std::string> get = {
        "C", "2", "Memory", "get", "\"" + id + "\"", std::to_string(looper.pattern), "1", std::to_string(kReadSize),
        "0"};
    for (auto _ : state) {
        c.send_msg(get);
        std::optional<std::string> r = c.reply("2");
        // "R", token, "(N)" and the raw bytes, the error, the ranges.
        if (!r || r->size() < kReadSize || r->find("(1048576)") != 4) {
            state.SkipWithError("bad reply to Memory get");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadSize));
}

// ---- the GDB remote protocol ----

class RspClient {
public:
    explicit RspClient(int port) : fd_(connect_to(port)), rd_(fd_.get()) {}
    bool ok() const { return static_cast<bool>(fd_); }
    void send_packet(const std::string& payload) {
        unsigned sum = 0;
        for (char ch : payload) sum += static_cast<unsigned char>(ch);
        char cs[4];
        std::snprintf(cs, sizeof(cs), "%02x", sum & 0xff);
        send_all(fd_.get(), "$" + payload + "#" + cs);
    }
    // The payload of the next packet, acknowledged unless in no-ack mode;
    // binary escapes undone when `binary`.
    std::optional<std::string> packet(bool binary = false) {
        int ch;
        do {
            ch = rd_.byte();
            if (ch < 0)
                return std::nullopt;
        } while (ch != '$');
        std::string out;
        for (;;) {
            ch = rd_.byte();
            if (ch < 0)
                return std::nullopt;
            if (ch == '#')
                break;
            if (binary && ch == '}') {
                ch = rd_.byte() ^ 0x20;
            }
            out.push_back(static_cast<char>(ch));
        }
        rd_.byte();
        rd_.byte();
        if (!no_ack_)
            send_all(fd_.get(), "+");
        return out;
    }
    std::optional<std::string> call(const std::string& payload, bool binary = false) {
        send_packet(payload);
        return packet(binary);
    }
    void set_no_ack() {
        std::optional<std::string> r = call("QStartNoAckMode");
        if (r && *r == "OK")
            no_ack_ = true;
    }

private:
    Fd fd_;
    Reader rd_;
    bool no_ack_ = false;
};

// The PacketSize a stub announces in its qSupported reply, or 0.
size_t packet_size(const std::string& supported) {
    size_t at = supported.find("PacketSize=");
    if (at == std::string::npos)
        return 0;
    return std::strtoull(supported.c_str() + at + 11, nullptr, 16);
}

void read_with_rsp(benchmark::State& state, RspClient& c, uint64_t addr, bool binary) {
    std::optional<std::string> sup = c.call("qSupported");
    c.set_no_ack();
    // The stop reason, as a debugger asks first; it completes the attach.
    c.call("?");
    size_t max = sup ? packet_size(*sup) : 0;
    if (max == 0)
        max = 4096;
    // Room for the reply's framing; hex takes two characters a byte, and
    // binary data may need escapes.
    const size_t chunk = binary ? max - 64 : (max - 8) / 2;
    char cmd[64];
    for (auto _ : state) {
        size_t total = 0;
        for (size_t done = 0; done < kReadSize;) {
            const size_t n = kReadSize - done < chunk ? kReadSize - done : chunk;
            std::snprintf(cmd, sizeof(cmd), "%c%llx,%zx", binary ? 'x' : 'm',
                          static_cast<unsigned long long>(addr + done), n);
            std::optional<std::string> r = c.call(cmd, binary);
            if (!r || r->empty() || (*r)[0] == 'E') {
                state.SkipWithError("memory read failed");
                return;
            }
            // A binary reply may carry fewer bytes than asked for.
            const size_t got = binary ? r->size() : r->size() / 2;
            done += got;
            total += got;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadSize));
    state.SetLabel("asked " + std::to_string(chunk) + " bytes a packet");
}

int listening_port(Child& server, const std::string& text) {
    std::string l = server.line_with(text);
    size_t at = l.find(text);
    if (at == std::string::npos)
        return 0;
    return atoi(l.c_str() + at + text.size());
}

void BM_GdbserverMemoryRead(benchmark::State& state) {
    const std::string gdbserver = find_program({"gdbserver"});
    if (gdbserver.empty()) {
        state.SkipWithError("gdbserver is not installed: skipped");
        return;
    }
    Looper looper;
    Child server(gdbserver, {"--once", "--attach", "127.0.0.1:0", std::to_string(looper.child.pid())}, true);
    const int port = listening_port(server, "Listening on port ");
    RspClient c(port);
    if (port == 0 || !c.ok()) {
        state.SkipWithError("gdbserver did not start");
        return;
    }
    read_with_rsp(state, c, looper.pattern, false);
}

void BM_LldbServerMemoryRead(benchmark::State& state) {
    std::string lldb = find_program({"lldb-server", "lldb-server-14", "lldb-server-15", "lldb-server-16"});
    if (lldb.empty()) {
        state.SkipWithError("lldb-server is not installed: skipped");
        return;
    }
    Looper looper;
    // The stub writes the port it listens on to the pipe it is given.
    int pfd[2];
    if (pipe(pfd) != 0)
        return;
    Child server(lldb, {"gdbserver", "--pipe", std::to_string(pfd[1]), "--attach", std::to_string(looper.child.pid()),
                        "127.0.0.1:0"});
    close(pfd[1]);
    Fd port_pipe(pfd[0]);
    std::string port_text;
    for (;;) {
        pollfd p{port_pipe.get(), POLLIN, 0};
        char ch;
        if (poll(&p, 1, kWaitMs) <= 0 || read(port_pipe.get(), &ch, 1) != 1 || ch == 0 || ch == '\n')
            break;
        port_text += ch;
    }
    RspClient c(atoi(port_text.c_str()));
    if (port_text.empty() || !c.ok()) {
        state.SkipWithError("lldb-server did not start");
        return;
    }
    read_with_rsp(state, c, looper.pattern, true);
}

BENCHMARK(BM_AgentMemoryGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GdbserverMemoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LldbServerMemoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
