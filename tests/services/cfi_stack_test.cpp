// Unwinding through the C library with its call-frame information, by the
// real agent over TCP on 127.0.0.1: a debuggee asleep in nanosleep shows the
// caller frames gdb shows, with the same frame addresses, code addresses and
// return addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/services/stack_debuggee.h"

namespace {

using stack_test::Debuggee;
using stack_test::kGuardMs;
using stack_test::now_ms;

// The agent, killed and reaped when the record goes.
class Agent {
public:
    Agent() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(VYR_AGENT_PROGRAM, VYR_AGENT_PROGRAM, "-S", "-sTCP:127.0.0.1:0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = Fd(out[0]);
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() {
        const long long end = now_ms() + kGuardMs;
        std::string text;
        std::smatch m;
        const std::regex re("\"Port\":\"([0-9]+)\"");
        while (!std::regex_search(text, m, re)) {
            pollfd p{out_.get(), POLLIN, 0};
            if (now_ms() >= end || poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) return 0;
            char buf[1024];
            ssize_t n = read(out_.get(), buf, sizeof(buf));
            if (n <= 0) return 0;
            text.append(buf, static_cast<size_t>(n));
        }
        return std::atoi(m[1].str().c_str());
    }

private:
    int pid_ = -1;
    Fd out_;
};

// A client that speaks the framing: messages as lists of fields.
class Wire {
public:
    bool connect_to(int port) {
        fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        std::vector<std::string> hello;
        return read_message(&hello) && send({"E", "Locator", "Hello", "[]"});
    }
    bool send(const std::vector<std::string>& fields) {
        std::string wire;
        for (const std::string& f : fields) {
            for (char ch : f) {
                wire += ch;
                if (ch == 3) wire += '\0';
            }
            wire += '\0';
        }
        wire += "\x03\x01";
        return ::send(fd_.get(), wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
    }
    bool read_message(std::vector<std::string>* fields) {
        fields->clear();
        std::string field;
        for (;;) {
            int ch = byte();
            if (ch < 0) return false;
            if (ch == 3) {
                int code = byte();
                if (code == 0) {
                    field += '\x03';
                    continue;
                }
                if (code == 1) {
                    if (!field.empty()) fields->push_back(field);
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
    // The fields of the reply after the token.
    std::vector<std::string> command(const std::string& service, const std::string& name,
                                     const std::vector<std::string>& args) {
        const std::string token = std::to_string(token_++);
        std::vector<std::string> msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        std::vector<std::string> reply;
        if (!send(msg)) return reply;
        while (read_message(&reply)) {
            if (reply.size() >= 2 && reply[0] == "R" && reply[1] == token) {
                reply.erase(reply.begin(), reply.begin() + 2);
                return reply;
            }
        }
        return {};
    }

private:
    int byte() {
        if (pos_ == len_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, kGuardMs) <= 0) return -1;
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n <= 0) return -1;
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

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string frame_id(int n, const std::string& thread) { return "FP" + std::to_string(n) + "." + thread; }

std::vector<std::string> string_array(const std::string& json) {
    std::vector<std::string> items;
    const std::regex re("\"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) items.push_back((*it)[1]);
    return items;
}

// The objects of a getContext array, null elements as "null".
std::vector<std::string> objects(const std::string& json) {
    std::vector<std::string> items;
    size_t i = 1;
    while (i < json.size() && json[i] != ']') {
        if (json.compare(i, 4, "null") == 0) {
            items.push_back("null");
            i += 4;
        } else {
            size_t end = json.find('}', i);
            if (end == std::string::npos) break;
            items.push_back(json.substr(i, end + 1 - i));
            i = end + 1;
        }
        if (i < json.size() && json[i] == ',') i++;
    }
    return items;
}

bool member(const std::string& obj, const std::string& name, uint64_t* value) {
    std::smatch m;
    if (!std::regex_search(obj, m, std::regex("\"" + name + "\":([0-9]+)"))) return false;
    *value = std::stoull(m[1]);
    return true;
}

// One frame as gdb's "info frame" gives it.
struct GdbFrame {
    uint64_t cfa;
    uint64_t ip;
    uint64_t rp;
};

// gdb attached in batch mode describes every frame it finds, by level; a
// frame without a saved return address (the outermost) is left out.
std::map<int, GdbFrame> gdb_frames(int pid, int levels) {
    std::string cmd = "timeout 60 gdb -batch -nx -p " + std::to_string(pid);
    for (int i = 0; i < levels; i++) cmd += " -ex 'info frame' -ex up";
    cmd += " 2>/dev/null";
    std::string text;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        pclose(f);
    }
    std::map<int, GdbFrame> frames;
    const std::regex re("Stack level ([0-9]+), frame at (0x[0-9a-f]+):\\s*\\n\\s*rip = (0x[0-9a-f]+)[^\\n]*saved rip = "
                        "(0x[0-9a-f]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        frames[std::stoi((*it)[1])] = {std::stoull((*it)[2], nullptr, 16), std::stoull((*it)[3], nullptr, 16),
                                       std::stoull((*it)[4], nullptr, 16)};
    return frames;
}

// Whether the program is inside nanosleep or clock_nanosleep.
bool asleep(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
    // A sleep interrupted by a tracer goes on as restart_syscall.
    return nr == 35 || nr == 230 || nr == 219;
}

TEST(CfiStackAgent, CallersOfNanosleepMatchGdb) {
    Debuggee d(VYR_DEBUGGEE_SLEEPER);
    ASSERT_NE(d.address("naps"), 0u);
    ASSERT_TRUE(stack_test::wait_for([&] { return asleep(d.pid()); }));
    const std::map<int, GdbFrame> gdb = gdb_frames(d.pid(), 12);
    // nanosleep's own frames, nap, outer, main and the start-up code.
    ASSERT_GE(gdb.size(), 5u) << "gdb did not describe the frames";
    ASSERT_TRUE(stack_test::wait_for([&] { return asleep(d.pid()); }));

    Agent agent;
    const int port = agent.port();
    ASSERT_NE(port, 0);
    Wire w;
    ASSERT_TRUE(w.connect_to(port));
    const std::string process = "P" + std::to_string(d.pid());
    const std::string thread = process + "." + std::to_string(d.pid());
    std::vector<std::string> reply = w.command("Processes", "attach", {quoted(process)});
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_EQ(reply[0], "");

    reply = w.command("StackTrace", "getChildren", {quoted(thread)});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "");
    const std::vector<std::string> ids = string_array(reply[1]);
    ASSERT_GE(ids.size(), gdb.size()) << reply[1];

    std::string list;
    for (const auto& [level, g] : gdb) list += (list.empty() ? "" : ",") + quoted(frame_id(level, thread));
    reply = w.command("StackTrace", "getContext", {"[" + list + "]"});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1], "");
    const std::vector<std::string> objs = objects(reply[0]);
    ASSERT_EQ(objs.size(), gdb.size()) << reply[0];
    size_t i = 0;
    for (const auto& [level, g] : gdb) {
        SCOPED_TRACE("frame " + std::to_string(level));
        const std::string& o = objs[i++];
        uint64_t v = 0;
        ASSERT_TRUE(member(o, "IP", &v)) << o;
        EXPECT_EQ(v, g.ip);
        ASSERT_TRUE(member(o, "FP", &v)) << o;
        EXPECT_EQ(v, g.cfa);
        ASSERT_TRUE(member(o, "RP", &v)) << o;
        EXPECT_EQ(v, g.rp);
        // Found with call-frame information, not crawled.
        EXPECT_NE(o.find("\"Walk\":true"), std::string::npos) << o;
    }
}

} // namespace
