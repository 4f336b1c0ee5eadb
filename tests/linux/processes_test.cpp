// The Processes service's "attach" and "detach" over the wire: the real agent
// on 127.0.0.1 attaches to a real multi-threaded debuggee, the contexts show
// in ContextQuery, and a detach leaves the program running untraced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/fd.h"
#include "tests/linux/debuggee.h"

namespace {

using vyr_test::Debuggee;
using vyr_test::kGuardMs;
using vyr_test::now_ms;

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
    ~Agent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The listening port from the Server-Properties line, 0 when none came.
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
    // Sends a command and returns the fields of its reply after the token.
    std::vector<std::string> command(const std::string& token, const std::string& service, const std::string& name,
                                     const std::vector<std::string>& args) {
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
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The context IDs the agent has for a process, from ContextQuery.
std::vector<std::string> contexts_of(Wire& w, int pid, int* token) {
    std::vector<std::string> reply = w.command(std::to_string((*token)++), "ContextQuery", "query", {quoted("")});
    std::vector<std::string> ids;
    if (reply.size() < 2) return ids;
    const std::regex re("\"(P" + std::to_string(pid) + "(\\.[0-9]+)?)\"");
    for (std::sregex_iterator it(reply[1].begin(), reply[1].end(), re), end; it != end; ++it) ids.push_back((*it)[1]);
    return ids;
}

int tracer_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10);
    return -1;
}

// The states of every task of a process.
std::string task_states(int pid) {
    std::string states;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return states;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size()) states += text[paren + 2];
    }
    closedir(d);
    return states;
}

template <class Pred> bool wait_for(Pred pred) {
    const long long end = now_ms() + kGuardMs;
    while (!pred()) {
        if (now_ms() >= end) return false;
        usleep(2000);
    }
    return true;
}

TEST(ProcessesService, AttachAndDetachOverTheWire) {
    struct Case {
        const char* service;
    };
    const Case cases[] = {{"Processes"}, {"ProcessesV1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        Debuggee d(VYR_DEBUGGEE_SPINNER, {"5"});
        ASSERT_NE(d.address("go"), 0u);
        // Declared after the debuggee: the agent ends first, so the debuggee
        // is no longer traced when it is killed.
        Agent agent;
        const int port = agent.port();
        ASSERT_NE(port, 0);
        Wire w;
        ASSERT_TRUE(w.connect_to(port));
        int token = 1;
        const std::string id = "P" + std::to_string(d.pid());

        // The reply comes after the first stop: the process context exists then.
        std::vector<std::string> reply = w.command(std::to_string(token++), c.service, "attach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "");
        EXPECT_NE(tracer_of(d.pid()), 0);
        std::vector<std::string> ids;
        ASSERT_TRUE(wait_for([&] {
            ids = contexts_of(w, d.pid(), &token);
            return ids.size() == 6;
        }));
        EXPECT_EQ(ids.front(), id);

        reply = w.command(std::to_string(token++), c.service, "attach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find("Already attached"), std::string::npos) << reply[0];

        reply = w.command(std::to_string(token++), c.service, "detach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "");
        EXPECT_TRUE(wait_for([&] { return tracer_of(d.pid()) == 0; }));
        EXPECT_TRUE(wait_for([&] {
            std::string s = task_states(d.pid());
            return s.size() == 5 && s.find_first_of("tT") == std::string::npos;
        })) << task_states(d.pid());
        EXPECT_TRUE(wait_for([&] { return contexts_of(w, d.pid(), &token).empty(); }));

        reply = w.command(std::to_string(token++), c.service, "detach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find("Invalid context"), std::string::npos) << reply[0];

        // Once detached the process can be attached again.
        reply = w.command(std::to_string(token++), c.service, "attach", {quoted(id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0], "");
        EXPECT_TRUE(wait_for([&] { return contexts_of(w, d.pid(), &token).size() == 6; }));
    }
}

TEST(ProcessesService, AttachErrors) {
    Agent agent;
    const int port = agent.port();
    ASSERT_NE(port, 0);
    Wire w;
    ASSERT_TRUE(w.connect_to(port));
    struct Case {
        const char* name;
        std::string id;
        const char* error;
    };
    const Case cases[] = {
        {"a thread ID", "P1.2", "Invalid context"},
        {"not an ID", "X12", "Invalid context"},
        {"no such process", "P1073741808", "No such process"},
    };
    int token = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reply = w.command(std::to_string(token++), "Processes", "attach", {quoted(c.id)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find(c.error), std::string::npos) << reply[0];
    }
}

} // namespace
