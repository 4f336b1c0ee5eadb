// What the GDB server tests share: the real agent with its standard output
// and error on pipes (the GDB server's process lines and its log), and a raw
// RSP connection that checks the exact bytes the server sends.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/fd.h"
#include "tests/support/agent_wire.h"

namespace gdb_test {

using vyr_test::kWireGuardMs;
using vyr_test::wire_now_ms;

// Every test case runs in a network namespace of its own, so a fixed port is free.
inline constexpr int kGdbPort = 2345;

inline std::string port_option(int port = kGdbPort) { return "-g" + std::to_string(port); }

// The agent program with standard output and standard error on pipes that
// a thread of the test drains all the time (a log that nobody reads would
// stop the agent once the pipe is full); killed and reaped when the record goes.
class GdbAgent {
public:
    explicit GdbAgent(const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv{const_cast<char*>(VYR_AGENT_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(VYR_AGENT_PROGRAM, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
    }
    // The usual start: the message protocol on an ephemeral port of
    // 127.0.0.1, the log on standard error, then the given options.
    static std::vector<std::string> args_with(const std::vector<std::string>& more) {
        std::vector<std::string> a = {"-S", "-s", "TCP:127.0.0.1:0", "-L-"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    GdbAgent(const GdbAgent&) = delete;
    GdbAgent& operator=(const GdbAgent&) = delete;
    ~GdbAgent() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The pipes end with the agent (and a daemon it started).
        if (reader_.joinable())
            reader_.join();
    }

    int pid() const { return pid_; }

    // Waits until standard output (error) holds `text`; false after the guard limit.
    bool wait_out(const std::string& text) {
        return wait_for([&] { return out_text_.find(text) != std::string::npos; });
    }
    bool wait_err(const std::string& text) {
        return wait_for([&] { return err_text_.find(text) != std::string::npos; });
    }
    // How often `text` occurs in what standard output held so far.
    size_t count_out(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (size_t at = out_text_.find(text); at != std::string::npos; at = out_text_.find(text, at + 1)) n++;
        return n;
    }
    std::string out_text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_text_;
    }
    std::string err_text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return err_text_;
    }

    // The message-protocol port of the Server-Properties line, 0 when none came.
    int port() {
        std::smatch m;
        const std::regex re("\"Port\":\"([0-9]+)\"");
        std::string port;
        if (!wait_for([&] {
                if (!std::regex_search(out_text_, m, re))
                    return false;
                port = m[1].str();
                return true;
            }))
            return 0;
        return std::atoi(port.c_str());
    }

    // Waits for the program to end and for the rest of its output; the exit
    // status, or -1 when it did not end normally within the guard limit.
    int wait_exit() {
        const long long end = wire_now_ms() + kWireGuardMs;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                wait_for([&] { return drained_; });
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (wire_now_ms() >= end)
                return -1;
            usleep(10000);
        }
    }

private:
    void drain(int out_fd, int err_fd) {
        Fd out(out_fd);
        Fd err(err_fd);
        bool out_open = true;
        bool err_open = true;
        while (out_open || err_open) {
            pollfd p[2] = {{out_open ? out.get() : -1, POLLIN, 0}, {err_open ? err.get() : -1, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            char buf[4096];
            for (int i = 0; i < 2; i++) {
                if (p[i].revents == 0)
                    continue;
                ssize_t n = read(i == 0 ? out.get() : err.get(), buf, sizeof(buf));
                std::lock_guard<std::mutex> lock(mutex_);
                if (n > 0)
                    (i == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
                else
                    (i == 0 ? out_open : err_open) = false;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        drained_ = true;
    }
    // Polls `pred`, called under the lock, until it holds or the guard limit passes.
    template <class Pred> bool wait_for(Pred pred) {
        const long long end = wire_now_ms() + kWireGuardMs;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pred())
                    return true;
                if (drained_)
                    return false;
            }
            if (wire_now_ms() >= end)
                return false;
            usleep(2000);
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::string out_text_;
    std::string err_text_;
    bool drained_ = false;
};

// "$payload#xx" with the checksum of the payload as sent.
inline std::string rsp_frame(const std::string& payload) {
    unsigned sum = 0;
    for (char ch : payload) sum += static_cast<unsigned char>(ch);
    char cs[3];
    std::snprintf(cs, sizeof(cs), "%02x", sum & 0xff);
    return "$" + payload + "#" + cs;
}

// A raw connection to a GDB server on 127.0.0.1.
class RspConn {
public:
    explicit RspConn(int port = kGdbPort) {
        fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            fd_.reset();
        const int one = 1;
        if (fd_)
            setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    bool connected() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    bool send_raw(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_packet(const std::string& payload) { return send_raw(rsp_frame(payload)); }

    // The bytes received until `count` complete packets ("$...#xx") arrived,
    // acknowledgements included; what came when the guard limit passed or the
    // peer closed otherwise.
    std::string read_packets(int count = 1) {
        std::string got;
        int seen = 0;
        bool in_packet = false;
        int tail = -1;
        while (seen < count) {
            int ch = byte();
            if (ch < 0)
                break;
            got.push_back(static_cast<char>(ch));
            if (tail > 0) {
                if (--tail == 0) {
                    seen++;
                    in_packet = false;
                    tail = -1;
                }
            } else if (!in_packet && ch == '$') {
                in_packet = true;
            } else if (in_packet && ch == '#') {
                tail = 2;
            }
        }
        return got;
    }
    // Exactly `n` bytes, or fewer when the guard limit passed or the peer closed.
    std::string read_n(size_t n) {
        std::string got;
        while (got.size() < n) {
            int ch = byte();
            if (ch < 0)
                break;
            got.push_back(static_cast<char>(ch));
        }
        return got;
    }
    // Whether any byte arrives within `ms` (for "nothing was sent").
    bool readable_within(int ms) {
        if (pos_ < len_)
            return true;
        pollfd p{fd_.get(), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // Sends a packet and gives the payload of the reply as sent (escapes
    // kept) after checking the "+" and the checksum; "<bad reply: ...>" when
    // they are wrong.
    std::string call(const std::string& payload) {
        if (!send_packet(payload))
            return "<not sent>";
        std::string r = read_packets(1);
        std::string expect_head = no_ack_ ? "$" : "+$";
        if (r.compare(0, expect_head.size(), expect_head) != 0 || r.size() < expect_head.size() + 3)
            return "<bad reply: " + r + ">";
        std::string body = r.substr(expect_head.size(), r.size() - expect_head.size() - 3);
        if (rsp_frame(body) != r.substr(expect_head.size() - 1))
            return "<bad checksum: " + r + ">";
        return body;
    }
    void set_no_ack() { no_ack_ = call("QStartNoAckMode") == "OK"; }
    // True once the server closed the connection.
    bool wait_closed() {
        for (;;) {
            int ch = byte();
            if (ch == -2)
                return true;
            if (ch == -1)
                return false;
        }
    }

private:
    // The next byte; -2 at the end of the stream, -1 after the guard limit or an error.
    int byte() {
        if (pos_ == len_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, kWireGuardMs) <= 0)
                return -1;
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return -2;
            if (n < 0)
                return -1;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    Fd fd_;
    char buf_[65536];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool no_ack_ = false;
};

// Bytes as lowercase hex pairs.
inline std::string hex_bytes(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

inline std::string hex_num(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// The process that listens on a TCP port of this network namespace, found
// through the socket's inode; 0 when none.
inline int listener_pid(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char want[16];
    std::snprintf(want, sizeof(want), ":%04X", port);
    std::string inode;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout;
        in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (st == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == want)
            break;
        inode.clear();
    }
    if (inode.empty())
        return 0;
    const std::string target = "socket:[" + inode + "]";
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    int found = 0;
    while (dirent* e = readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (fds == nullptr)
            continue;
        while (dirent* f = readdir(fds)) {
            char link[256];
            ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), link, sizeof(link) - 1);
            if (n <= 0)
                continue;
            link[n] = 0;
            if (target == link)
                found = pid;
        }
        closedir(fds);
        if (found != 0)
            break;
    }
    closedir(proc);
    return found;
}

} // namespace gdb_test
