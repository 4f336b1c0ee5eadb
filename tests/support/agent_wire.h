// Wire tests against the real agent: an agent process started on a free
// loopback port (killed and reaped when its record goes), and a client that
// speaks the framing itself, so what the test checks are the agent's own bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "framework/fd.h"

namespace vyr_test {

// Guard limit of every wait on the agent: a missing message fails the test
// instead of hanging it.
inline constexpr int kWireGuardMs = 30000;

inline long long wire_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The agent program, started with its standard output on a pipe.
class WireAgent {
public:
    explicit WireAgent(const char* program, const std::vector<std::string>& args = {"-S", "-sTCP:127.0.0.1:0"}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    WireAgent(const WireAgent&) = delete;
    WireAgent& operator=(const WireAgent&) = delete;
    ~WireAgent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    int pid() const { return pid_; }

    // Sends `sig` and reaps the agent: its wait status, or -1 when it did
    // not end within the guard limit (it is then killed when the record goes).
    int stop(int sig) {
        if (pid_ <= 0 || kill(pid_, sig) != 0)
            return -1;
        return wait_end();
    }
    // Reaps the agent once it ends by itself: its wait status, or -1 when it
    // did not end within the guard limit.
    int wait_end() {
        if (pid_ <= 0)
            return -1;
        const long long end = wire_now_ms() + kWireGuardMs;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (r < 0 || wire_now_ms() >= end)
                return -1;
            usleep(2000);
        }
    }

    // The listening port from the Server-Properties line that -S prints, 0
    // when none came within the guard limit.
    int port() {
        const long long end = wire_now_ms() + kWireGuardMs;
        std::smatch m;
        const std::regex re("\"Port\":\"([0-9]+)\"");
        while (!std::regex_search(text_, m, re)) {
            pollfd p{out_.get(), POLLIN, 0};
            if (wire_now_ms() >= end || poll(&p, 1, static_cast<int>(end - wire_now_ms())) <= 0)
                return 0;
            char buf[1024];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0)
                return 0;
            text_.append(buf, static_cast<size_t>(n));
        }
        return std::atoi(m[1].str().c_str());
    }

    // The JSON of the "Server-Properties: " line, when that is the first line
    // the agent printed; "" when it is not or none came within the guard limit.
    std::string properties() {
        const std::string prefix = "Server-Properties: ";
        const long long end = wire_now_ms() + kWireGuardMs;
        for (;;) {
            size_t nl = text_.find('\n');
            if (nl != std::string::npos)
                return text_.rfind(prefix, 0) == 0 ? text_.substr(prefix.size(), nl - prefix.size()) : "";
            pollfd p{out_.get(), POLLIN, 0};
            if (wire_now_ms() >= end || poll(&p, 1, static_cast<int>(end - wire_now_ms())) <= 0)
                return "";
            char buf[1024];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0)
                return "";
            text_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int pid_ = -1;
    Fd out_;
    std::string text_;
};

// A client channel to the agent in text mode (its Hello does not offer
// "ZeroCopy", so the agent escapes everything it sends): messages as lists of fields.
class WireClient {
public:
    WireClient() = default;

    // A connection to 127.0.0.1:port or to a UNIX socket; not connected() on failure.
    static WireClient tcp(int port) {
        WireClient c;
        c.fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            c.fd_.reset();
        return c;
    }
    static WireClient unix_socket(const std::string& path) {
        WireClient c;
        c.fd_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (connect(c.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            c.fd_.reset();
        return c;
    }

    bool connected() const { return fd_.get() >= 0; }
    // Closes the connection from this side.
    void close_now() { fd_.reset(); }

    // Connects to 127.0.0.1:port and exchanges Hello (the client offers no services).
    bool connect_to(int port) {
        *this = tcp(port);
        std::vector<std::string> hello;
        return connected() && handshake(&hello);
    }

    // Both Hellos: the agent's comes first, unasked.
    bool handshake(std::vector<std::string>* agent_hello) {
        if (!read_message(agent_hello))
            return false;
        return send({"E", "Locator", "Hello", "[]"});
    }

    // Sends bytes as they are, framing and all.
    bool send_raw(const std::string& wire) {
        size_t done = 0;
        while (done < wire.size()) {
            ssize_t n = ::send(fd_.get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends one message: each field ended by a zero byte, the escape byte
    // doubled as the framing wants, then the end-of-message marker.
    bool send(const std::vector<std::string>& fields) {
        std::string wire;
        for (const std::string& f : fields) {
            for (char ch : f) {
                wire += ch;
                if (ch == 3)
                    wire += '\0';
            }
            wire += '\0';
        }
        wire += "\x03\x01";
        return send_raw(wire);
    }
    bool send_message(const std::vector<std::string>& fields) { return send(fields); }

    // True once the agent has closed the connection (end of file, or a reset
    // after unread bytes); false when the guard limit passed first.
    bool wait_closed() {
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, kWireGuardMs) <= 0)
                return false;
            char buf[4096];
            ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
    }

    // Whether a message's first byte can be read within `ms` milliseconds.
    bool readable(int ms) {
        if (pos_ < len_)
            return true;
        pollfd p{fd_.get(), POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    // The next message; false on end of stream, a framing error or the guard limit.
    bool read_message(std::vector<std::string>* fields) {
        fields->clear();
        std::string field;
        for (;;) {
            int ch = byte();
            if (ch < 0)
                return false;
            if (ch == 3) {
                int code = byte();
                if (code == 0) {
                    field += '\x03';
                    continue;
                }
                if (code == 1) {
                    if (!field.empty())
                        fields->push_back(field);
                    return true;
                }
                return false;
            }
            if (ch == 0) {
                fields->push_back(field);
                field.clear();
                continue;
            }
            field += static_cast<char>(ch);
        }
    }

    // Sends a command with the given token and returns the fields of its
    // reply after the token; messages before the reply are skipped. Empty
    // when no reply came.
    std::vector<std::string> command(const std::string& token, const std::string& service, const std::string& name,
                                     const std::vector<std::string>& args) {
        std::vector<std::string> msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        std::vector<std::string> reply;
        if (!send(msg))
            return reply;
        while (read_message(&reply)) {
            if (reply.size() >= 2 && reply[0] == "R" && reply[1] == token) {
                reply.erase(reply.begin(), reply.begin() + 2);
                return reply;
            }
        }
        return {};
    }

    // Reads messages until `stop` holds for one (each message read is shown
    // to it, so it may also keep or count what it passes over).
    template <class Stop> bool read_until(Stop stop, std::vector<std::string>* fields) {
        while (read_message(fields)) {
            if (stop(static_cast<const std::vector<std::string>&>(*fields)))
                return true;
        }
        return false;
    }

    // Reads messages until one of the given kind and second field arrives.
    bool read_until(const std::string& kind, const std::string& second, std::vector<std::string>* fields) {
        return read_until([&](const std::vector<std::string>& f) { return is_message(f, kind, second); }, fields);
    }

    // Whether a message is of that kind with that second field (a reply's token, an event's service).
    static bool is_message(const std::vector<std::string>& f, const std::string& kind, const std::string& second) {
        return f.size() >= 2 && f[0] == kind && f[1] == second;
    }

    // The agent ID in the fields of a getAgentID reply after its token (the
    // empty error field, then the ID as a JSON string); "" on failure.
    static std::string agent_id_of(const std::vector<std::string>& reply) {
        if (reply.size() != 2 || !reply[0].empty())
            return "";
        const std::string& id = reply[1];
        if (id.size() < 2 || id.front() != '"' || id.back() != '"')
            return "";
        return id.substr(1, id.size() - 2);
    }

    // Locator getAgentID: the agent ID text, or "" on failure.
    std::string get_agent_id(const std::string& token) {
        return agent_id_of(command(token, "Locator", "getAgentID", {}));
    }

    // The same with the next token of this client's own count.
    std::vector<std::string> command(const std::string& service, const std::string& name,
                                     const std::vector<std::string>& args) {
        return command(std::to_string(token_++), service, name, args);
    }

private:
    int byte() {
        if (pos_ == len_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, kWireGuardMs) <= 0)
                return -1;
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n <= 0)
                return -1;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    Fd fd_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
    int token_ = 1;
};

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A JSON string of printable text: quotes and backslashes escaped.
inline std::string json_str(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out + "\"";
}

} // namespace vyr_test
