// What the benchmarks against real debug peers share: where the agent and
// gdbserver are, a started agent or program (killed and reaped when its record goes),
// the plain ping-pong server that round trips are measured against, the
// agent's framing on a socket, and the Remote Serial Protocol packets of
// a small gdbserver client.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "framework/fd.h"

namespace vyr_bench {

inline constexpr int kGuardMs = 30000;

inline std::string agent_path() {
    if (const char* env = std::getenv("VYR_AGENT_PATH"))
        return env;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "agent";
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/main/agent";
}

// The first executable `name` in the PATH; "" when there is none.
inline std::string program_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

inline std::string gdbserver_path() {
    if (const char* env = std::getenv("VYR_GDBSERVER_PATH"))
        return env;
    return program_path("gdbserver");
}

inline std::string gdb_path() { return program_path("gdb"); }

// Where a child's standard input comes from and where its standard stream
// other than the read one goes.
struct ChildStreams {
    enum class In { inherit, null, fd, pipe };
    enum class Other { inherit, null, pipe };
    In in = In::inherit;
    int in_fd = -1; // with In::fd
    Other other = Other::inherit;
};

// A child program with one output pipe (stdout or stderr; with Other::pipe
// both), killed and reaped at the end. argv[0] without a slash is looked up
// in the PATH.
class Child {
public:
    Child(const std::vector<std::string>& argv, int which_fd, ChildStreams streams = {}) {
        int out[2];
        int in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (streams.in == ChildStreams::In::pipe && pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own: gdbserver interrupts an attached program
            // by signalling the process group named by its pid.
            setpgid(0, 0);
            const int other_fd = which_fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;
            const bool want_null = streams.in == ChildStreams::In::null || streams.other == ChildStreams::Other::null;
            const int null = want_null ? open("/dev/null", O_RDWR) : -1;
            if (streams.in == ChildStreams::In::null)
                dup2(null, STDIN_FILENO);
            else if (streams.in == ChildStreams::In::fd)
                dup2(streams.in_fd, STDIN_FILENO);
            else if (streams.in == ChildStreams::In::pipe)
                dup2(in[0], STDIN_FILENO);
            if (streams.other == ChildStreams::Other::null)
                dup2(null, other_fd);
            else if (streams.other == ChildStreams::Other::pipe)
                dup2(out[1], other_fd);
            dup2(out[1], which_fd);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
        if (in[0] >= 0) {
            close(in[0]);
            in_ = Fd(in[1]);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }
    // The first group of `re` in the output, "" when it did not come.
    std::string expect(const std::regex& re) {
        std::smatch m;
        while (!std::regex_search(text_, m, re)) {
            if (!fill())
                return "";
        }
        return m[1];
    }
    // Reads output line by line, each line read used up, until one matches
    // `re`; false when none comes.
    bool expect_line(const std::regex& re) {
        for (;;) {
            size_t nl = text_.find('\n');
            while (nl != std::string::npos) {
                const std::string line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                if (std::regex_search(line, re))
                    return true;
                nl = text_.find('\n');
            }
            if (!fill())
                return false;
        }
    }
    // Writes `line` and a newline to the input pipe (In::pipe).
    bool send_line(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(in_.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    // Appends what the output pipe has next; false when it ends or stays silent.
    bool fill() {
        pollfd p{out_.get(), POLLIN, 0};
        if (poll(&p, 1, kGuardMs) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_.get(), buf, sizeof(buf));
        if (n <= 0)
            return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int pid_ = -1;
    Fd out_;
    Fd in_;
    std::string text_;
};

// gdbserver attached to `pid` on a loopback port of its choosing; port() is
// "" when it did not say it listens.
class GdbserverProcess {
public:
    explicit GdbserverProcess(pid_t pid, ChildStreams streams = {})
        : server_({gdbserver_path(), "--attach", "127.0.0.1:0", std::to_string(pid)}, STDERR_FILENO, streams),
          port_(server_.expect(std::regex("Listening on port ([0-9]+)"))) {}
    const std::string& port() const { return port_; }
    pid_t pid() const { return server_.pid(); }

private:
    Child server_;
    std::string port_;
};

inline Fd connect_loopback(int port) {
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

inline bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool send_all(int fd, const std::string& data) { return send_all(fd, data.data(), data.size()); }

inline bool recv_exact(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// An agent on a port of the system's choosing; stopped with SIGTERM and
// reaped when the record goes.
class AgentServer {
public:
    AgentServer() {
        std::string path = agent_path();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(path.c_str(), path.c_str(), "-S", "-s", "TCP:127.0.0.1:0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        Fd rd(out[0]);
        std::string text;
        char buf[1024];
        while (text.find('\n') == std::string::npos) {
            ssize_t n = read(rd.get(), buf, sizeof(buf));
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        size_t pos = text.find("\"Port\":\"");
        if (pos != std::string::npos)
            port_ = std::atoi(text.c_str() + pos + 8);
    }
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;
    ~AgentServer() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The plain baseline of the round-trip benchmarks: one thread serving every
// connection from one epoll loop, as the agent serves all its channels from
// one dispatch thread, and in a process of its own, like the agent, so that
// switching between a client and the server costs the same address-space
// change on both sides. Every `request_size` bytes received on a connection
// are answered with `reply`.
class PingPongServer {
public:
    PingPongServer(size_t request_size, std::string reply) {
        Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener.get(), 64) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        // The server ends when the benchmark closes its end of this pipe,
        // which it does however it ends.
        int life[2];
        if (pipe2(life, O_CLOEXEC) != 0)
            return;
        Fd life_rd(life[0]);
        life_ = Fd(life[1]);
        pid_ = fork();
        if (pid_ == 0) {
            // Only the two descriptors it serves stay open in the server:
            // copies of the benchmark's connections would keep them from
            // ending when the benchmark closes them.
            int l = fcntl(listener.get(), F_DUPFD, 10);
            int r = fcntl(life_rd.get(), F_DUPFD, 10);
            if (l < 0 || r < 0 || dup2(l, 3) != 3 || dup2(r, 4) != 4)
                _exit(1);
            close_range(5, ~0u, 0);
            _exit(run(3, 4, request_size, reply) ? 0 : 1);
        }
        if (pid_ > 0)
            port_ = ntohs(addr.sin_port);
    }
    PingPongServer(const PingPongServer&) = delete;
    PingPongServer& operator=(const PingPongServer&) = delete;
    ~PingPongServer() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    // The child's loop until the benchmark goes; false when it could not be set up.
    static bool run(int listener, int life, size_t request_size, const std::string& reply) {
        Fd epoll(epoll_create1(EPOLL_CLOEXEC));
        auto watch = [&epoll](int fd) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            return epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
        };
        if (epoll.get() < 0 || !watch(listener) || !watch(life))
            return false;
        // Bytes of the current request received so far, per connection.
        std::map<int, size_t> received;
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(epoll.get(), events, 64, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            for (int i = 0; i < n; i++) {
                int fd = events[i].data.fd;
                if (fd == life)
                    return true;
                if (fd == listener) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0)
                        continue;
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    if (watch(c))
                        received[c] = 0;
                    else
                        close(c);
                    continue;
                }
                char buf[4096];
                ssize_t len = recv(fd, buf, sizeof(buf), 0);
                if (len < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (len <= 0) {
                    received.erase(fd);
                    close(fd);
                    continue;
                }
                size_t& got = received[fd];
                got += static_cast<size_t>(len);
                for (; got >= request_size; got -= request_size) send_all(fd, reply);
            }
        }
    }

    Fd life_; // the benchmark's end of the pipe that keeps the server going
    pid_t pid_ = -1;
    int port_ = 0;
};

// Buffered reads of a socket.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    int byte() {
        if (pos_ == len_) {
            pollfd p{fd_, POLLIN, 0};
            int ready = 0;
            do {
                ready = poll(&p, 1, kGuardMs);
            } while (ready < 0 && errno == EINTR);
            if (ready <= 0)
                return -1;
            ssize_t n = 0;
            do {
                n = recv(fd_, buf_, sizeof(buf_), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return -1;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

private:
    int fd_;
    char buf_[8192];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// ---- the agent ----

// The next whole message received on `fd` without its end-of-message
// marker, bytes after it kept in `pending` for the next call; for peers that
// escape everything (a client that offers no "ZeroCopy"). False when the
// connection ends or fails first.
inline bool next_frame(int fd, std::string* pending, std::string* msg) {
    for (;;) {
        size_t end = pending->find("\x03\x01");
        if (end != std::string::npos) {
            msg->assign(*pending, 0, end);
            pending->erase(0, end + 2);
            return true;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending->append(buf, static_cast<size_t>(n));
    }
}

inline std::string message(const std::vector<std::string>& fields) {
    std::string wire;
    for (const std::string& f : fields) {
        wire += f;
        wire += '\0';
    }
    wire += "\x03\x01";
    return wire;
}

// The fields of the next message; empty when the connection failed.
inline std::vector<std::string> read_message(Reader& r) {
    std::vector<std::string> fields;
    std::string field;
    for (;;) {
        int ch = r.byte();
        if (ch < 0)
            return {};
        if (ch == 3) {
            int code = r.byte();
            if (code == 0) {
                field += '\x03';
                continue;
            }
            if (!field.empty())
                fields.push_back(field);
            return fields;
        }
        if (ch == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field += static_cast<char>(ch);
        }
    }
}

// Reads until the reply with the token (none when empty) and the named
// RunControl event (none when null) have come.
inline bool await(Reader& r, const std::string& token, const char* event) {
    bool reply = token.empty();
    bool seen = event == nullptr;
    while (!reply || !seen) {
        std::vector<std::string> m = read_message(r);
        if (m.empty())
            return false;
        if (m.size() >= 3 && m[0] == "R" && m[1] == token) {
            if (!m[2].empty())
                return false;
            reply = true;
        } else if (event != nullptr && m.size() >= 3 && m[0] == "E" && m[1] == "RunControl" && m[2] == event) {
            seen = true;
        }
    }
    return true;
}

// The fields of the reply with the token, messages before it skipped; empty
// when the connection failed.
inline std::vector<std::string> reply_of(Reader& r, const std::string& token) {
    for (;;) {
        std::vector<std::string> m = read_message(r);
        if (m.empty() || (m.size() >= 2 && m[0] == "R" && m[1] == token))
            return m;
    }
}

inline std::string rsp_packet(const std::string& body) {
    unsigned sum = 0;
    for (char ch : body) sum += static_cast<unsigned char>(ch);
    char tail[4];
    std::snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
    return "$" + body + tail;
}

// The body of the next packet; acks and other stray bytes before it are skipped.
inline std::string rsp_read(Reader& r, bool* ok) {
    int ch;
    do {
        ch = r.byte();
    } while (ch >= 0 && ch != '$');
    std::string body;
    while ((ch = r.byte()) >= 0 && ch != '#') body += static_cast<char>(ch);
    if (ch < 0 || r.byte() < 0 || r.byte() < 0)
        *ok = false;
    return body;
}

// Sends a packet and reads the answer (with acknowledgements while they are on).
inline std::string rsp_call(int fd, Reader& r, const std::string& body, bool acks, bool* ok) {
    if (!send_all(fd, rsp_packet(body)))
        *ok = false;
    std::string reply = rsp_read(r, ok);
    if (std::getenv("VYR_RSP_TRACE"))
        std::fprintf(stderr, "-> %s\n<- %s\n", body.c_str(), reply.c_str());
    if (acks)
        send_all(fd, "+");
    return reply;
}

// A stop reply: "S" or "T" packets.

inline bool is_stop(const std::string& reply) { return !reply.empty() && (reply[0] == 'S' || reply[0] == 'T'); }

inline double elapsed_ns(const timespec& t0, const timespec& t1) {
    return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
}

// An agent of its own with one client that said Hello and attached `pid`;
// ok() once the attach's first stop has arrived. thread() is the main
// thread's context ID as a JSON string.
class AgentSession {
public:
    explicit AgentSession(pid_t pid)
        : fd_(agent_.port() == 0 ? Fd() : connect_loopback(agent_.port())), r_(fd_.get()),
          thread_("\"P" + std::to_string(pid) + "." + std::to_string(pid) + "\"") {
        if (fd_.get() < 0)
            return;
        read_message(r_);
        send_all(fd_.get(), message({"E", "Locator", "Hello", "[]"}));
        send_all(fd_.get(), message({"C", "a", "Processes", "attach", "\"P" + std::to_string(pid) + "\""}));
        ok_ = await(r_, "a", "contextSuspended");
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_.get(); }
    Reader& reader() { return r_; }
    const std::string& thread() const { return thread_; }
    pid_t agent_pid() const { return agent_.pid(); }

private:
    AgentServer agent_;
    Fd fd_;
    Reader r_;
    std::string thread_;
    bool ok_ = false;
};

// gdbserver attached to `pid` with its handshake done (no-ack mode when it
// offers it); ok() once the first stop reply came. Check gdbserver_path()
// first: this record expects it to be installed.
class GdbserverSession {
public:
    explicit GdbserverSession(pid_t pid) : server_(pid), fd_(connect_port(server_.port())), r_(fd_.get()) {
        if (fd_.get() < 0)
            return;
        bool ok = true;
        rsp_call(fd_.get(), r_, "qSupported:multiprocess+;swbreak+;hwbreak+;vContSupported+", true, &ok);
        acks_ = rsp_call(fd_.get(), r_, "QStartNoAckMode", true, &ok) != "OK";
        ok_ = is_stop(rsp_call(fd_.get(), r_, "?", acks_, &ok)) && ok;
    }
    bool ok() const { return ok_; }
    bool reachable() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    Reader& reader() { return r_; }
    bool acks() const { return acks_; }
    std::string call(const std::string& body, bool* ok) { return rsp_call(fd_.get(), r_, body, acks_, ok); }
    pid_t server_pid() const { return server_.pid(); }

private:
    static Fd connect_port(const std::string& port) {
        return port.empty() ? Fd() : connect_loopback(std::atoi(port.c_str()));
    }
    GdbserverProcess server_;
    Fd fd_;
    Reader r_;
    bool acks_ = true;
    bool ok_ = false;
};
} // namespace vyr_bench
