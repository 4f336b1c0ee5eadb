// What the target-access tests share: the real agent on 127.0.0.1, a
// blocking client that speaks the message framing in text mode and keeps
// every event, a debuggee that announces its addresses, and Base64.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/fd.h"

namespace target_test {

// Guard limit of every wait: a missing message fails the test instead of hanging it.
inline constexpr int kWaitLimitMs = 30000;

inline long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads one line from a descriptor within the guard limit; empty at the end.
inline std::string read_line(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        char ch;
        if (poll(&p, 1, kWaitLimitMs) <= 0 || read(fd, &ch, 1) != 1) return line;
        if (ch == '\n') return line;
        line += ch;
    }
}

// A program started with its standard output on a pipe; killed and reaped
// when the record goes.
class Process {
public:
    Process(const char* path, const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    ~Process() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // A traced program is reaped by its tracer's end: wait until it is gone.
        const long long end = now_ms() + kWaitLimitMs;
        while (now_ms() < end) {
            pid_t r = waitpid(pid_, nullptr, __WALL | WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) break;
            usleep(1000);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    int pid() const { return pid_; }
    std::string line() { return read_line(out_.get()); }

private:
    pid_t pid_ = -1;
    Fd out_;
};

// A debuggee: the "name=0x..." lines it prints are its addresses.
class Debuggee : public Process {
public:
    explicit Debuggee(const char* path) : Process(path, {}) {}
    std::string id() const { return "P" + std::to_string(pid()); }
    std::string thread_id() const { return id() + "." + std::to_string(pid()); }
    // Reads lines until `name` was announced; 0 when it never is.
    uint64_t value(const std::string& name) {
        while (values_.find(name) == values_.end()) {
            std::string l = line();
            if (l.empty()) return 0;
            size_t eq = l.find('=');
            if (eq != std::string::npos) values_[l.substr(0, eq)] = std::strtoull(l.c_str() + eq + 1, nullptr, 16);
        }
        return values_[name];
    }
    // Bytes of its memory as the kernel holds them.
    std::vector<uint8_t> mem(uint64_t addr, size_t size) const {
        std::vector<uint8_t> buf(size);
        Fd f(open(("/proc/" + std::to_string(pid()) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        ssize_t n = pread(f.get(), buf.data(), size, static_cast<off_t>(addr));
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }

private:
    std::map<std::string, uint64_t> values_;
};

// The agent listening on an ephemeral port of 127.0.0.1.
class Agent : public Process {
public:
    Agent() : Process(VYR_AGENT_PROGRAM, {"-S", "-s", "TCP:127.0.0.1:0"}) {
        std::string l = line();
        size_t at = l.find("\"Port\":\"");
        if (at != std::string::npos) port_ = atoi(l.c_str() + at + 8);
    }
    int port() const { return port_; }

private:
    int port_ = 0;
};

// One message split at its zero separators.
using Message = std::vector<std::string>;

inline Message fields_of(const std::string& body) {
    Message out;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != 0) continue;
        out.push_back(body.substr(start, i - start));
        start = i + 1;
    }
    if (start < body.size()) out.push_back(body.substr(start));
    return out;
}

class Wire {
public:
    explicit Wire(int port) {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval tv{kWaitLimitMs / 1000, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        if (!next()) return;
        send_body(std::string("E\0Locator\0Hello\0[]\0", 19));
        ok = call("Locator", "sync", {}).has_value();
    }

    void send_body(const std::string& body) {
        std::string wire;
        for (char ch : body) {
            wire.push_back(ch);
            if (ch == 3) wire.push_back(0);
        }
        wire += "\3\1";
        for (size_t done = 0; done < wire.size();) {
            ssize_t n = send(fd_.get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // The fields of the reply after the token.
    std::optional<Message> call(const std::string& service, const std::string& name, const Message& args) {
        const std::string token = std::to_string(++token_);
        std::string body = "C";
        body += '\0' + token + '\0' + service + '\0' + name + '\0';
        for (const std::string& a : args) body += a + '\0';
        send_body(body);
        for (;;) {
            std::optional<std::string> m = next();
            if (!m) return std::nullopt;
            Message f = fields_of(*m);
            if (f.size() >= 2 && f[0] == "R" && f[1] == token) return Message(f.begin() + 2, f.end());
        }
    }
    // The same, an empty message when the reply never came.
    Message cmd(const std::string& service, const std::string& name, const Message& args) {
        return call(service, name, args).value_or(Message{});
    }

    // Waits for an event (fields after "E") that `match` accepts; it and
    // the events before it are taken off.
    std::optional<Message> wait_event(const std::function<bool(const Message&)>& match) {
        for (;;) {
            for (size_t i = 0; i < events.size(); i++) {
                if (!match(events[i])) continue;
                Message e = events[i];
                events.erase(events.begin(), events.begin() + static_cast<long>(i) + 1);
                return e;
            }
            if (!next()) return std::nullopt;
        }
    }
    std::optional<Message> wait_event(const std::string& service, const std::string& name) {
        return wait_event([&](const Message& e) { return e.size() >= 2 && e[0] == service && e[1] == name; });
    }
    // Every event sent before now has arrived: the agent answers in order.
    void sync() { call("Locator", "sync", {}); }
    size_t count(const std::string& service, const std::string& name) const {
        size_t n = 0;
        for (const Message& e : events) n += e.size() >= 2 && e[0] == service && e[1] == name;
        return n;
    }
    void close_now() { fd_.reset(); }

    bool ok = false;
    std::vector<Message> events;

private:
    std::optional<std::string> next() {
        std::string body;
        for (;;) {
            int ch = byte();
            if (ch < 0) return std::nullopt;
            if (ch != 3) {
                body.push_back(static_cast<char>(ch));
                continue;
            }
            int code = byte();
            if (code == 0) {
                body.push_back(3);
            } else if (code == 1) {
                Message f = fields_of(body);
                if (f.size() >= 3 && f[0] == "E") events.emplace_back(f.begin() + 1, f.end());
                return body;
            } else {
                return std::nullopt;
            }
        }
    }
    int byte() {
        if (pos_ == len_) {
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n <= 0) return -1;
            len_ = static_cast<size_t>(n);
            pos_ = 0;
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    Fd fd_;
    char buf_[65536];
    size_t len_ = 0;
    size_t pos_ = 0;
    unsigned token_ = 0;
};

inline std::string jstr(const std::string& s) { return "\"" + s + "\""; }

inline const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A JSON string holding the Base64 text of the bytes.
inline std::string b64(const std::vector<uint8_t>& data) {
    std::string s = "\"";
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= data[i + 2];
        s += kB64[(v >> 18) & 63];
        s += kB64[(v >> 12) & 63];
        s += i + 1 < data.size() ? kB64[(v >> 6) & 63] : '=';
        s += i + 2 < data.size() ? kB64[v & 63] : '=';
    }
    return s + "\"";
}

// The bytes of a JSON string of Base64 text; nullopt for anything else.
inline std::optional<std::vector<uint8_t>> unb64(const std::string& json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 1; i + 1 < json.size(); i++) {
        const char ch = json[i];
        if (ch == '=') break;
        const char* p = std::strchr(kB64, ch);
        if (p == nullptr || ch == 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

inline std::string hex(uint64_t v) { return std::to_string(v); }

} // namespace target_test
