// What the benchmarks of the agent's GDB server beside gdbserver share: a
// server's CPU time, a free loopback port, the agent started with its GDB
// server and attached to a program over its own channel, and a no-ack RSP
// connection with the program's thread selected.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace vyr_bench {

// User and system CPU time of a process so far, in microseconds.
inline double cpu_us(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state is 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A port free on loopback just now.
inline int free_port() {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// The agent with its GDB server on a free loopback port. The GDB server
// shows only what the agent debugs, so a program is attached through the
// agent's own channel, which stays open as long as the record.
class GdbAgent {
public:
    GdbAgent()
        : gdb_port_(free_port()),
          agent_({agent_path(), "-S", "-s", "TCP:127.0.0.1:0", "-g" + std::to_string(gdb_port_)}, STDOUT_FILENO),
          port_(agent_.expect(std::regex("\"Port\":\"([0-9]+)\""))) {}
    // Whether the agent announced its channel's port.
    bool started() const { return !port_.empty(); }
    // Attaches the agent to `pid` and waits until it is suspended.
    bool attach(pid_t pid) {
        channel_ = connect_loopback(std::atoi(port_.c_str()));
        Reader r(channel_.get());
        read_message(r);
        send_all(channel_.get(), message({"E", "Locator", "Hello", "[]"}));
        send_all(channel_.get(), message({"C", "a", "Processes", "attach", "\"P" + std::to_string(pid) + "\""}));
        return await(r, "a", "contextSuspended");
    }
    int gdb_port() const { return gdb_port_; }
    pid_t pid() const { return agent_.pid(); }

private:
    int gdb_port_;
    Child agent_;
    std::string port_; // of the agent's channel, empty when it did not start
    Fd channel_;
};

// A no-ack RSP connection with the thread of the program selected.
class Rsp {
public:
    explicit Rsp(int port) : fd_(connect_loopback(port)), r_(fd_.get()) {}
    // Offers `supported` in qSupported, turns acknowledgements off, asks for
    // the stop reason when `ask_stop`, and selects the thread; false when any
    // of it failed.
    bool start(const char* supported, bool ask_stop) {
        if (fd_.get() < 0)
            return false;
        bool ok = true;
        const std::string sup = rsp_call(fd_.get(), r_, std::string("qSupported:") + supported, true, &ok);
        const size_t at = sup.find("PacketSize=");
        packet_size_ = at == std::string::npos ? 0 : std::strtoull(sup.c_str() + at + 11, nullptr, 16);
        acks_ = rsp_call(fd_.get(), r_, "QStartNoAckMode", true, &ok) != "OK";
        if (ask_stop)
            ok = is_stop(rsp_call(fd_.get(), r_, "?", acks_, &ok)) && ok;
        return rsp_call(fd_.get(), r_, "Hg0", acks_, &ok) == "OK" && ok && !acks_;
    }
    std::string call(const std::string& body, bool* ok) { return rsp_call(fd_.get(), r_, body, acks_, ok); }
    // The packet size the server announced, 0 when it announced none.
    size_t packet_size() const { return packet_size_; }

private:
    Fd fd_;
    Reader r_;
    bool acks_ = true;
    size_t packet_size_ = 0;
};

} // namespace vyr_bench
