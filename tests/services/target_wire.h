// What the target-access tests share: the real agent on 127.0.0.1, a
// blocking client that speaks the message framing in text mode and keeps
// every event, a debuggee that announces its addresses, and Base64.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/linux/debuggee.h"
#include "tests/support/agent_wire.h"

namespace target_test {

// A debuggee: the "name=0x..." lines it prints are its addresses.
class Debuggee : public vyr_test::Debuggee {
public:
    explicit Debuggee(const char* path) : vyr_test::Debuggee(path) {}
    std::string id() const { return "P" + std::to_string(pid()); }
    std::string thread_id() const { return id() + "." + std::to_string(pid()); }
    // The next line it printed.
    std::string line() { return read_line(); }
    // Reads lines until `name` was announced; 0 when it never is.
    uint64_t value(const std::string& name) { return address(name); }
    // Bytes of its memory as the kernel holds them.
    std::vector<uint8_t> mem(uint64_t addr, size_t size) const {
        std::vector<uint8_t> buf(size);
        Fd f(open(("/proc/" + std::to_string(pid()) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        ssize_t n = pread(f.get(), buf.data(), size, static_cast<off_t>(addr));
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
};

// The agent listening on an ephemeral port of 127.0.0.1.
class Agent {
public:
    Agent() : agent_(VYR_AGENT_PROGRAM, {"-S", "-s", "TCP:127.0.0.1:0"}), port_(agent_.port()) {}
    int port() const { return port_; }

private:
    vyr_test::WireAgent agent_;
    int port_;
};

// One message split at its zero separators.
using Message = std::vector<std::string>;

inline Message fields_of(const std::string& body) {
    Message out;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != 0)
            continue;
        out.push_back(body.substr(start, i - start));
        start = i + 1;
    }
    if (start < body.size())
        out.push_back(body.substr(start));
    return out;
}

// The shared wire client, keeping every event it reads on the way.
class Wire {
public:
    explicit Wire(int port) : c_(vyr_test::WireClient::tcp(port)) {
        if (!c_.connected() || !next())
            return;
        send_body(std::string("E\0Locator\0Hello\0[]\0", 19));
        ok = call("Locator", "sync", {}).has_value();
    }

    // Sends a message body: its fields, each ended by a zero byte.
    void send_body(const std::string& body) { c_.send(fields_of(body)); }

    // The fields of the reply after the token.
    std::optional<Message> call(const std::string& service, const std::string& name, const Message& args) {
        const std::string token = std::to_string(++token_);
        Message msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        c_.send(msg);
        for (;;) {
            std::optional<Message> f = next();
            if (!f)
                return std::nullopt;
            if (f->size() >= 2 && (*f)[0] == "R" && (*f)[1] == token)
                return Message(f->begin() + 2, f->end());
        }
    }
    // The same, an empty message when the reply never came.
    Message cmd(const std::string& service, const std::string& name, const Message& args) {
        return call(service, name, args).value_or(Message{});
    }

    // Waits for an event (fields after "E") that `match` accepts; it and
    // the events before it are taken off. The agent's heartbeats keep the
    // connection busy, so the wait as a whole has the guard limit.
    std::optional<Message> wait_event(const std::function<bool(const Message&)>& match) {
        const long long end = vyr_test::wire_now_ms() + vyr_test::kWireGuardMs;
        for (;;) {
            for (size_t i = 0; i < events.size(); i++) {
                if (!match(events[i]))
                    continue;
                Message e = events[i];
                events.erase(events.begin(), events.begin() + static_cast<long>(i) + 1);
                return e;
            }
            if (vyr_test::wire_now_ms() >= end || !next())
                return std::nullopt;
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
    void close_now() { c_.close_now(); }

    bool ok = false;
    std::vector<Message> events;

private:
    // The next message; an event is also kept.
    std::optional<Message> next() {
        Message f;
        if (!c_.read_message(&f))
            return std::nullopt;
        if (f.size() >= 3 && f[0] == "E")
            events.emplace_back(f.begin() + 1, f.end());
        return f;
    }

    vyr_test::WireClient c_;
    unsigned token_ = 0;
};

inline std::string jstr(const std::string& s) { return "\"" + s + "\""; }

inline const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A JSON string holding the Base64 text of the bytes.
inline std::string b64(const std::vector<uint8_t>& data) {
    std::string s = "\"";
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            v |= data[i + 2];
        s += kB64[(v >> 18) & 63];
        s += kB64[(v >> 12) & 63];
        s += i + 1 < data.size() ? kB64[(v >> 6) & 63] : '=';
        s += i + 2 < data.size() ? kB64[v & 63] : '=';
    }
    return s + "\"";
}

// The bytes of a JSON string of Base64 text; nullopt for anything else.
inline std::optional<std::vector<uint8_t>> unb64(const std::string& json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        return std::nullopt;
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 1; i + 1 < json.size(); i++) {
        const char ch = json[i];
        if (ch == '=')
            break;
        const char* p = std::strchr(kB64, ch);
        if (p == nullptr || ch == 0)
            return std::nullopt;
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
