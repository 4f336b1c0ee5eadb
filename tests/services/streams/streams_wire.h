// What the stream wire tests share: a client of the real agent that sends
// commands without waiting, so that several can be pending, and keeps the
// replies and events it reads on the way; error fields taken apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/target_wire.h"
#include "tests/support/agent_wire.h"

namespace streams_test {

using target_test::Message;

// The reply fields of a command that has no handler ("N").
inline const std::string kNoHandler = "<no handler>";

class Client {
public:
    explicit Client(int port) { ok = c_.connect_to(port) && cmd("Locator", "sync", {}).has_value(); }

    // Sends a command and returns its token; the reply is taken with reply().
    std::string send(const std::string& service, const std::string& name, const Message& args) {
        const std::string token = "t" + std::to_string(++token_);
        Message msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        c_.send(msg);
        return token;
    }

    // The fields of the reply after the token, once it came; nullopt when the
    // connection ended or the guard limit passed first.
    std::optional<Message> reply(const std::string& token) {
        for (;;) {
            auto it = replies_.find(token);
            if (it != replies_.end()) {
                Message m = it->second;
                replies_.erase(it);
                return m;
            }
            if (!next())
                return std::nullopt;
        }
    }

    std::optional<Message> cmd(const std::string& service, const std::string& name, const Message& args) {
        return reply(send(service, name, args));
    }

    // Whether the reply came already: every message the agent wrote before
    // it answered a sync has been read.
    bool answered(const std::string& token) {
        sync();
        return replies_.count(token) != 0;
    }
    void sync() { reply(send("Locator", "sync", {})); }

    // Order in which replies arrived (tokens).
    const std::vector<std::string>& reply_order() const { return order_; }

    // Events read so far (fields after "E").
    std::vector<Message> events;

    // The next event of the service and name; it and the events before it
    // are taken off.
    std::optional<Message> event(const std::string& service, const std::string& name) {
        for (;;) {
            for (size_t i = 0; i < events.size(); i++) {
                if (events[i].size() < 2 || events[i][0] != service || events[i][1] != name)
                    continue;
                Message e = events[i];
                events.erase(events.begin(), events.begin() + static_cast<long>(i) + 1);
                return e;
            }
            if (!next())
                return std::nullopt;
        }
    }
    size_t count_events(const std::string& service, const std::string& name) const {
        size_t n = 0;
        for (const Message& e : events) n += e.size() >= 2 && e[0] == service && e[1] == name;
        return n;
    }

    bool wait_closed() { return c_.wait_closed(); }
    void close_now() { c_.close_now(); }
    void send_raw_fields(const Message& fields) { c_.send(fields); }

    bool ok = false;

private:
    bool next() {
        Message f;
        if (!c_.read_message(&f))
            return false;
        if (f.size() >= 2 && f[0] == "R") {
            order_.push_back(f[1]);
            replies_[f[1]] = Message(f.begin() + 2, f.end());
        } else if (f.size() >= 2 && f[0] == "N") {
            // No handler for the command: a reply of its own kind.
            order_.push_back(f[1]);
            replies_[f[1]] = Message{kNoHandler};
        } else if (f.size() >= 3 && f[0] == "E") {
            events.emplace_back(f.begin() + 1, f.end());
        }
        return true;
    }

    vyr_test::WireClient c_;
    std::map<std::string, Message> replies_;
    std::vector<std::string> order_;
    unsigned token_ = 0;
};

// The "Code" of an error field (the framework number without 0x20000), -1
// for none; 0 for the empty field of success.
inline int error_code(const std::string& field) {
    if (field.empty())
        return 0;
    std::smatch m;
    if (!std::regex_search(field, m, std::regex("\"Code\":([0-9]+)")))
        return -1;
    return std::stoi(m[1].str());
}

// The "Format" text of an error field, "" when it has none.
inline std::string error_format(const std::string& field) {
    std::smatch m;
    if (!std::regex_search(field, m, std::regex("\"Format\":\"([^\"]*)\"")))
        return "";
    return m[1].str();
}

// Framework codes as they travel (without 0x20000).
inline constexpr int kCodeOther = 0x1;
inline constexpr int kCodeCanceled = 0x6;
inline constexpr int kCodeEof = 0x9;
inline constexpr int kCodeInvContext = 0x10;
inline constexpr int kCodeInvNumber = 0x14;
inline constexpr int kCodeUnsupported = 0x17;

// A JSON string of the ID text.
inline std::string q(const std::string& s) { return "\"" + s + "\""; }
// The ID inside a JSON string field.
inline std::string unq(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// One "read" reply taken apart.
struct ReadReply {
    bool valid = false; // four fields, data Base64 or null, an end flag
    bool null_data = true;
    std::string data;
    std::string error;
    uint64_t lost = 0;
    bool eos = false;
};

inline ReadReply parse_read(const std::optional<Message>& m) {
    ReadReply r;
    if (!m || m->size() != 4)
        return r;
    const Message& f = *m;
    r.null_data = f[0] == "null";
    if (!r.null_data) {
        auto bytes = target_test::unb64(f[0]);
        if (!bytes)
            return r;
        r.data.assign(bytes->begin(), bytes->end());
    }
    r.error = f[1];
    r.lost = std::stoull(f[2]);
    if (f[3] != "true" && f[3] != "false")
        return r;
    r.eos = f[3] == "true";
    r.valid = true;
    return r;
}

// A "read" sent without waiting: its token.
inline std::string send_read(Client& c, const std::string& id, size_t size) {
    return c.send("Streams", "read", {q(id), std::to_string(size)});
}

inline ReadReply read(Client& c, const std::string& id, size_t size) {
    return parse_read(c.reply(send_read(c, id, size)));
}

// The error field of a command whose reply has only that, "<bad reply>" for
// another reply.
inline std::string error_of(Client& c, const std::string& service, const std::string& name, const Message& args) {
    auto r = c.cmd(service, name, args);
    if (!r || r->size() != 1)
        return "<bad reply>";
    return (*r)[0];
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Test data: `n` bytes of a pattern that shows order and offset.
inline std::string pattern(size_t n, unsigned seed = 0) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>((i * 7 + seed * 13 + i / 256) & 0xff));
    return s;
}

} // namespace streams_test
