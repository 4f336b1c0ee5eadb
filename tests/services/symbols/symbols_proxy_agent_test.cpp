// The proxy symbol reader of the real agent: the test client's Hello lists
// "Symbols", so the agent forwards what its own readers do not answer to the
// client as Symbols commands on the same channel, and the client plays that
// peer. Each answer is cached per channel, the agent's replies are rebuilt
// from it, and what a peer sends is checked before the agent runs it. The
// same for line numbers when the Hello lists "LineNumbers".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/agent_wire.h"

namespace {

using Wire = vyr_test::WireClient;
std::string q(const std::string& s) { return vyr_test::quoted(s); }

class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

// A command the agent sent to the peer.
struct Request {
    std::string token;
    std::string name;
    std::vector<std::string> args;
};

// The peer's answer to a request: the fields after the token ({"N"} for a
// "not recognized" reply; {} to leave it unanswered).
using Answer = std::function<std::vector<std::string>(const Request&)>;

// A client whose Hello lists the given services, answering the agent's
// Symbols commands itself.
class Peer {
public:
    bool connect(int port, const std::string& services) {
        w = Wire::tcp(port);
        std::vector<std::string> hello;
        if (!w.connected() || !w.read_message(&hello))
            return false;
        return w.send({"E", "Locator", "Hello", services});
    }

    // Sends a command and serves the agent's requests until its reply came.
    std::vector<std::string> ask(const std::string& service, const std::string& name,
                                 const std::vector<std::string>& args, const Answer& answer) {
        const std::string token = "t" + std::to_string(next_++);
        std::vector<std::string> msg = {"C", token, service, name};
        msg.insert(msg.end(), args.begin(), args.end());
        if (!w.send(msg))
            return {};
        return serve_until(token, answer);
    }

    std::vector<std::string> serve_until(const std::string& token, const Answer& answer) {
        std::vector<std::string> f;
        while (w.read_message(&f)) {
            if (f.size() >= 2 && f[0] == "R" && f[1] == token)
                return {f.begin() + 2, f.end()};
            serve(f, answer);
        }
        return {};
    }

    // Answers the agent's requests on another thread while the test waits
    // for something else the agent does only once it has its answers (a
    // breakpoint replanted while the program is held); every other message
    // is kept in `seen`. The peer is the test's again once the record goes.
    class Background {
    public:
        Background(Peer& p, Answer answer)
            : peer_(p), thread_([this, answer] {
                  std::vector<std::string> f;
                  while (!stop_.load()) {
                      if (!peer_.w.readable(20))
                          continue;
                      if (!peer_.w.read_message(&f))
                          return;
                      if (!peer_.serve(f, answer))
                          peer_.seen.push_back(f);
                  }
              }) {}
        ~Background() {
            stop_.store(true);
            thread_.join();
        }
        Background(const Background&) = delete;
        Background& operator=(const Background&) = delete;

    private:
        Peer& peer_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    // The requests with these arguments.
    size_t about(const std::vector<std::string>& args) const {
        size_t n = 0;
        for (const Request& r : requests) n += r.args == args ? 1 : 0;
        return n;
    }

    // The requests of one command name.
    std::vector<Request> named(const std::string& name) const {
        std::vector<Request> out;
        for (const Request& r : requests)
            if (r.name == name)
                out.push_back(r);
        return out;
    }

    Wire w;
    std::vector<Request> requests;
    std::vector<std::vector<std::string>> seen;

private:
    // Answers one request of the agent's; false when `f` is none.
    bool serve(const std::vector<std::string>& f, const Answer& answer) {
        if (f.size() < 4 || f[0] != "C" || (f[2] != "Symbols" && f[2] != "LineNumbers"))
            return false;
        Request r{f[1], f[3], {f.begin() + 4, f.end()}};
        // The agent looks "main" up for its eventpoint in every process it
        // debugs, once per channel: not a question of the test's.
        if (r.name == "findByName" && !r.args.empty() && r.args.back() == "\"main\"") {
            w.send({"R", r.token, "", "[]"});
            return true;
        }
        requests.push_back(r);
        std::vector<std::string> a = answer(r);
        if (a.empty())
            return true;
        if (a == std::vector<std::string>{"N"})
            w.send({"N", r.token});
        else {
            std::vector<std::string> reply = {"R", r.token};
            reply.insert(reply.end(), a.begin(), a.end());
            w.send(reply);
        }
        return true;
    }

private:
    int next_ = 1;
};

// The link-time address of a symbol of the debuggee, from nm.
uint64_t nm_address(const std::string& name) {
    std::string out;
    FILE* p = popen(("nm " + std::string(VYR_DEBUGGEE_STACKER)).c_str(), "r");
    if (p == nullptr)
        return 0;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, kind, sym;
        if (f >> addr >> kind >> sym && sym == name)
            return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

// Sets a byte of a debuggee's memory past the agent (as root, through its
// memory file).
bool poke(int pid, uint64_t addr, uint8_t value) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = pwrite(fd, &value, 1, static_cast<off_t>(addr)) == 1;
    close(fd);
    return ok;
}

// Reads messages until the RunControl event that removes a context whose ID
// holds `id`; `also` sees every message on the way.
template <class Also> bool wait_removed(vyr_test::WireClient& w, const std::string& id, Also&& also) {
    std::vector<std::string> e;
    return w.read_until(
        [&](const std::vector<std::string>& f) {
            also(f);
            return f.size() >= 4 && f[0] == "E" && f[1] == "RunControl" && f[2] == "contextRemoved" &&
                   f[3].find(id) != std::string::npos;
        },
        &e);
}
bool wait_removed(vyr_test::WireClient& w, const std::string& id) {
    return wait_removed(w, id, [](const std::vector<std::string>&) {});
}

const std::string kPeerError22 = "{\"Code\":22,\"Format\":\"peer does not know it\"}";

class SymbolsProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d_.wait_stopped());
        process_ = "P" + std::to_string(d_.pid());
        thread_ = process_ + "." + std::to_string(d_.pid());
        std::string children;
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, attach_, d_.pid(), thread_, &children));
        ASSERT_TRUE(peer_.connect(agent_.port(), "[\"Symbols\"]"));
    }

    // A peer that knows one variable X1 of type T1 at 4096, and the given
    // location commands for it.
    Answer variable(const std::string& owner, const std::string& value_cmds) {
        return [owner, value_cmds](const Request& r) -> std::vector<std::string> {
            if (r.name == "getContext")
                return {"", "{\"ID\":" + r.args[0] + ",\"OwnerID\":" + q(owner) +
                                ",\"Class\":2,\"TypeClass\":2,\"TypeID\":\"T1\",\"Size\":4,\"UpdatePolicy\":0,"
                                "\"UpperBound\":9,\"Name\":\"x1\"}"};
            if (r.name == "getLocationInfo")
                return {"", "{\"ArgCnt\":0,\"ValueCmds\":" + value_cmds + ",\"CodeAddr\":0,\"CodeSize\":0}"};
            if (r.name == "getChildren")
                return {"", "\"\""};
            return {"N"};
        };
    }

    std::vector<std::string> get_context(const std::string& id, const Answer& a) {
        return peer_.ask("Symbols", "getContext", {q(id)}, a);
    }

    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    Agent agent_;
    Wire attach_;
    Peer peer_;
    std::string process_;
    std::string thread_;
};

TEST_F(SymbolsProxy, FindByNameAsksThePeerOnceAndPrefixesItsIds) {
    const Answer two = [](const Request&) { return std::vector<std::string>{"", "[\"X1\",\"X2\"]"}; };
    std::vector<std::string> r = peer_.ask("Symbols", "findByName", {q(process_), "0", q("peer_only")}, two);
    EXPECT_EQ(r, (std::vector<std::string>{"", "[\"@M1.X1\",\"@M1.X2\"]"}));
    ASSERT_EQ(peer_.requests.size(), 1u);
    EXPECT_EQ(peer_.requests[0].name, "findByName");
    EXPECT_EQ(peer_.requests[0].args, (std::vector<std::string>{q(process_), "0", q("peer_only")}));
    // The answer is cached.
    r = peer_.ask("Symbols", "findByName", {q(process_), "0", q("peer_only")}, two);
    EXPECT_EQ(r, (std::vector<std::string>{"", "[\"@M1.X1\",\"@M1.X2\"]"}));
    EXPECT_EQ(peer_.requests.size(), 1u);
}

TEST_F(SymbolsProxy, FindByNameErrorsAreCachedAndReported) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        const char* code;
        const char* text; // expected in the error object, or null
    };
    const Case cases[] = {
        {"err22", {kPeerError22, "null"}, "\"Code\":22", nullptr},
        {"unknown_cmd", {"N"}, "\"Code\":25", "Symbol 'unknown_cmd' not found."},
        {"err14", {"{\"Code\":14,\"Format\":\"running\"}", "null"}, "\"Code\":14", "Symbol 'err14' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = peer_.requests.size();
        const Answer a = [&](const Request&) { return c.answer; };
        for (int round = 0; round < 2; round++) {
            std::vector<std::string> r = peer_.ask("Symbols", "findByName", {q(process_), "0", q(c.name)}, a);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_NE(r[0].find(c.code), std::string::npos) << r[0];
            if (c.text != nullptr) {
                EXPECT_NE(r[0].find(c.text), std::string::npos) << r[0];
            }
            EXPECT_EQ(r[1], "null");
            EXPECT_EQ(peer_.requests.size(), before + 1) << "asked again in round " << round;
        }
    }
}

TEST_F(SymbolsProxy, TheAgentsOwnMatchesComeFirstAndOnlyNotFoundLetsThemStand) {
    // Functions of the debuggee: the agent's own reader finds each, and the
    // peer is asked as well.
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        const char* error; // the reply's error code, or null for IDs
        const char* tail;  // how the list of IDs ends, or null for the agent's alone
    };
    const Case cases[] = {
        {"inner", {"", "[\"X1\",\"X2\"]"}, nullptr, ",\"@M1.X1\",\"@M1.X2\"]"},
        // Not found at the peer: the agent's matches alone.
        {"middle", {kPeerError22, "null"}, nullptr, nullptr},
        // Any other error ends the search, whatever was found before.
        {"outer", {"{\"Code\":14,\"Format\":\"running\"}", "null"}, "\"Code\":14", nullptr},
    };
    size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = [&](const Request&) { return c.answer; };
        std::vector<std::string> r = peer_.ask("Symbols", "findByName", {q(process_), "0", q(c.name)}, a);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(peer_.named("findByName").size(), ++asked);
        if (c.error != nullptr) {
            EXPECT_NE(r[0].find(c.error), std::string::npos) << r[0];
            EXPECT_EQ(r[1], "null");
            continue;
        }
        EXPECT_EQ(r[0], "");
        const std::string& ids = r[1];
        EXPECT_TRUE(ids.rfind("[\"@M0.@S", 0) == 0 || ids.rfind("\"@M0.@S", 0) == 0) << ids;
        if (c.tail == nullptr) {
            EXPECT_EQ(ids.find("@M1."), std::string::npos) << ids;
            continue;
        }
        const std::string tail = c.tail;
        ASSERT_GE(ids.size(), tail.size());
        EXPECT_EQ(ids.substr(ids.size() - tail.size()), tail) << ids;
        EXPECT_EQ(ids.find("@M1."), ids.size() - tail.size() + 2) << ids;
    }
}

TEST_F(SymbolsProxy, IdenticalQueriesWhilePendingSendOneRequest) {
    ASSERT_TRUE(peer_.w.send({"C", "a", "Symbols", "findByName", q(process_), "0", q("twice")}));
    ASSERT_TRUE(peer_.w.send({"C", "b", "Symbols", "findByName", q(process_), "0", q("twice")}));
    const Answer one = [](const Request&) { return std::vector<std::string>{"", "[\"Y\"]"}; };
    EXPECT_EQ(peer_.serve_until("a", one), (std::vector<std::string>{"", "\"@M1.Y\""}));
    EXPECT_EQ(peer_.serve_until("b", one), (std::vector<std::string>{"", "\"@M1.Y\""}));
    EXPECT_EQ(peer_.requests.size(), 1u);
}

TEST_F(SymbolsProxy, GetContextIsRebuiltFromThePeersAnswers) {
    std::vector<std::string> r = get_context("@M1.X1", variable(process_, "[1,4096]"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::string& o = r[1];
    EXPECT_NE(o.find("\"ID\":\"@M1.X1\""), std::string::npos) << o;
    EXPECT_NE(o.find("\"OwnerID\":" + q(process_)), std::string::npos) << o;
    EXPECT_NE(o.find("\"TypeID\":\"@M1.T1\""), std::string::npos) << o;
    EXPECT_NE(o.find("\"Name\":\"x1\""), std::string::npos) << o;
    EXPECT_NE(o.find("\"Size\":4"), std::string::npos) << o;
    EXPECT_NE(o.find("\"Address\":4096"), std::string::npos) << o;
    EXPECT_NE(o.find("\"Class\":2"), std::string::npos) << o;
    // An unknown member of the answer is not passed on as the peer wrote it.
    EXPECT_EQ(o.find("\"UpperBound\":9"), std::string::npos) << o;
    ASSERT_EQ(peer_.named("getContext").size(), 1u);
    EXPECT_EQ(peer_.named("getContext")[0].args, (std::vector<std::string>{q("X1")}));
    ASSERT_EQ(peer_.named("getLocationInfo").size(), 1u);
    EXPECT_EQ(peer_.named("getLocationInfo")[0].args, (std::vector<std::string>{q("X1")}));
    // Asked again: all from the cache.
    const size_t before = peer_.requests.size();
    EXPECT_EQ(get_context("@M1.X1", variable(process_, "[1,4096]")), r);
    EXPECT_EQ(peer_.requests.size(), before);
}

TEST_F(SymbolsProxy, UnknownOwnerLeavesThePropertiesOut) {
    std::vector<std::string> r = get_context("@M1.X9", variable("P999999", "[1,4096]"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "{\"ID\":\"@M1.X9\",\"Class\":0}");
    EXPECT_TRUE(peer_.named("getLocationInfo").empty());
}

TEST_F(SymbolsProxy, LocationCommandsAreDecodedAndChecked) {
    struct Case {
        const char* id;
        std::string cmds;
        bool address; // the rebuilt object has "Address":4096
    };
    const Case cases[] = {
        {"plain", "[1,4096]", true},
        // A memory piece: the value is null, as the agent's own service writes it.
        {"piece_null_value", "[1,4096,24,0,32,\"\",null]", true},
        {"no_such_register", "[2,\"R999.P1\"]", false},
        {"huge_piece", "[1,4096,24,0,8388608,\"\",null]", false},
        {"wide_read", "[1,4096,4,16,false]", false},
        {"negative_read", "[1,4096,4,-1,false]", false},
        {"stop", "[1,4096,21]", false},
        {"unknown_code", "[1,4096,99]", false},
        {"short_value", "[24,0,64,\"\",\"AAA=\"]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<std::string> r = get_context(std::string("@M1.") + c.id, variable(process_, c.cmds));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].find("\"Address\":4096") != std::string::npos, c.address) << r[1];
        EXPECT_NE(r[1].find("\"Size\":4"), std::string::npos) << r[1];
    }
    // getChildren of a single empty string: no children.
    EXPECT_EQ(peer_.ask("Symbols", "getChildren", {q("@M1.plain")}, variable(process_, "[]")),
              (std::vector<std::string>{"", "[]"}));
}

TEST_F(SymbolsProxy, WritingProgramsOfAPeerNeverRun) {
    const uint64_t scratch = d_.address("scratch");
    ASSERT_NE(scratch, 0u);
    auto read_scratch = [&] {
        uint64_t v = 0;
        iovec local{&v, sizeof(v)};
        iovec remote{reinterpret_cast<void*>(scratch), sizeof(v)};
        EXPECT_EQ(process_vm_readv(d_.pid(), &local, 1, &remote, 1, 0), static_cast<ssize_t>(sizeof(v)));
        return v;
    };
    const uint64_t before = read_scratch();
    const std::string at = std::to_string(scratch);
    const std::string rip = "\"R16." + process_ + "\"";
    const std::string cases[] = {
        "[1," + at + ",1,85,23,8,false," + "1," + at + "]",
        "[1,0,22," + rip + ",1," + at + "]",
        "[1," + at + ",21]",
    };
    int n = 0;
    for (const std::string& cmds : cases) {
        SCOPED_TRACE(cmds);
        std::vector<std::string> r = get_context("@M1.w" + std::to_string(n++), variable(thread_, cmds));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].find("\"Address\""), std::string::npos) << r[1];
    }
    EXPECT_EQ(read_scratch(), before);
    // The thread's registers are as they were: its frames are still there.
    std::vector<std::string> frames = attach_.command("StackTrace", "getChildren", {q(thread_)});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "");
}

TEST_F(SymbolsProxy, FrameInfoFallsBackAndThenStopsAsking) {
    const Answer a = [](const Request& r) -> std::vector<std::string> {
        if (r.name == "getSymFileInfo")
            return {"", "{\"Addr\":0,\"Size\":65536,\"FileName\":\"/peer/only.so\"}"};
        return {"N"};
    };
    std::vector<std::string> r = peer_.ask("Symbols", "findFrameProps", {q(process_), "4112"}, a);
    EXPECT_EQ(r, (std::vector<std::string>{"", "{}"}));
    ASSERT_EQ(peer_.named("getSymFileInfo").size(), 1u);
    EXPECT_EQ(peer_.named("getSymFileInfo")[0].args, (std::vector<std::string>{q(process_), "4112"}));
    ASSERT_EQ(peer_.named("findFrameProps").size(), 1u);
    EXPECT_EQ(peer_.named("findFrameProps")[0].args, (std::vector<std::string>{q(process_), "4112"}));
    EXPECT_EQ(peer_.named("findFrameInfo").size(), 1u);
    const size_t before = peer_.requests.size();
    EXPECT_EQ(peer_.ask("Symbols", "findFrameProps", {q(process_), "4200"}, a), (std::vector<std::string>{"", "{}"}));
    EXPECT_EQ(peer_.requests.size(), before);
}

TEST_F(SymbolsProxy, FrameInfoOfThePeerIsHandedOn) {
    const Answer a = [](const Request& r) -> std::vector<std::string> {
        if (r.name == "getSymFileInfo")
            return {"", "{\"Addr\":0,\"Size\":65536,\"FileName\":\"/peer/only.so\"}"};
        if (r.name == "findFrameProps")
            return {"", "{\"CodeAddr\":4096,\"CodeSize\":256,\"FP\":[3,1,16,5]}"};
        return {"N"};
    };
    std::vector<std::string> r = peer_.ask("Symbols", "findFrameProps", {q(process_), "4112"}, a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "{\"CodeAddr\":4096,\"CodeSize\":256,\"FP\":[3,1,16,5]}");
    // Another address of the same range: from the cache.
    const size_t before = peer_.requests.size();
    EXPECT_EQ(peer_.ask("Symbols", "findFrameProps", {q(process_), "4300"}, a), r);
    EXPECT_EQ(peer_.requests.size(), before);
}

TEST_F(SymbolsProxy, APeerWithoutSymbolsGetsNoRequest) {
    Peer plain;
    ASSERT_TRUE(plain.connect(agent_.port(), "[]"));
    const Answer never = [](const Request&) { return std::vector<std::string>{"N"}; };
    std::vector<std::string> r = plain.ask("Symbols", "findByName", {q(process_), "0", q("peer_only")}, never);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22"), std::string::npos) << r[0];
    EXPECT_EQ(plain.ask("Symbols", "findFrameProps", {q(process_), "4112"}, never),
              (std::vector<std::string>{"", "{}"}));
    EXPECT_TRUE(plain.requests.empty());
}

TEST_F(SymbolsProxy, ClosingWithARequestOutstandingLeavesOtherChannelsWorking) {
    Peer gone;
    ASSERT_TRUE(gone.connect(agent_.port(), "[\"Symbols\"]"));
    ASSERT_TRUE(gone.w.send({"C", "x", "Symbols", "findByName", q(process_), "0", q("left")}));
    ASSERT_TRUE(gone.w.send({"C", "y", "Symbols", "getContext", q("@M1.Z")}));
    std::vector<std::string> f;
    int seen = 0;
    while (seen < 2 && gone.w.read_message(&f))
        if (f.size() >= 4 && f[0] == "C" && f[2] == "Symbols")
            seen++;
    ASSERT_EQ(seen, 2);
    gone.w.close_now();
    // The other channel keeps its own cache and its own peer.
    const Answer one = [](const Request&) { return std::vector<std::string>{"", "[\"L\"]"}; };
    EXPECT_EQ(peer_.ask("Symbols", "findByName", {q(process_), "0", q("left")}, one),
              (std::vector<std::string>{"", "\"@M1.L\""}));
    EXPECT_EQ(peer_.requests.size(), 1u);
    std::vector<std::string> frames = attach_.command("StackTrace", "getChildren", {q(thread_)});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "");
}

TEST_F(SymbolsProxy, AThreadsStopAndStartAskOnlyFindsByAddressAgain) {
    const Answer a = [](const Request& r) -> std::vector<std::string> {
        if (r.name == "getSymFileInfo")
            return {"", "{\"Addr\":0,\"Size\":9223372036854775807,\"FileName\":\"/peer/all.so\"}"};
        if (r.name == "findByAddr")
            return {"", "[\"A1\"]"};
        if (r.name == "findByName")
            return {"", "[\"N1\"]"};
        return {"N"};
    };
    // An address no file of the agent's serves: the peer is asked.
    const std::string frame = thread_;
    std::vector<std::string> r = peer_.ask("Symbols", "findByAddr", {q(frame), "4112"}, a);
    EXPECT_EQ(r, (std::vector<std::string>{"", "\"@M1.A1\""}));
    r = peer_.ask("Symbols", "findByName", {q(thread_), "0", q("stays")}, a);
    EXPECT_EQ(r, (std::vector<std::string>{"", "\"@M1.N1\""}));
    ASSERT_EQ(peer_.named("findByAddr").size(), 1u);

    ASSERT_EQ(attach_.command("RunControl", "resume", {q(thread_), "0", "1"}), (std::vector<std::string>{""}));
    ASSERT_EQ(attach_.command("RunControl", "suspend", {q(thread_)}), (std::vector<std::string>{""}));
    std::vector<std::string> e;
    ASSERT_TRUE(attach_.read_until(
        [&](const std::vector<std::string>& f) {
            return f.size() >= 4 && f[0] == "E" && f[2] == "contextSuspended" && f[3] == q(thread_);
        },
        &e));

    r = peer_.ask("Symbols", "findByAddr", {q(frame), "4112"}, a);
    EXPECT_EQ(r, (std::vector<std::string>{"", "\"@M1.A1\""}));
    r = peer_.ask("Symbols", "findByName", {q(thread_), "0", q("stays")}, a);
    EXPECT_EQ(r, (std::vector<std::string>{"", "\"@M1.N1\""}));
    EXPECT_EQ(peer_.named("findByAddr").size(), 2u);
    EXPECT_EQ(peer_.named("findByName").size(), 1u);
    EXPECT_EQ(peer_.named("getSymFileInfo").size(), 1u);
}

TEST_F(SymbolsProxy, AMemoryMapChangeOrExitAsksAgainOnlyForThatProcess) {
    stack_test::Debuggee lib(VYR_DEBUGGEE_DLOPENER, VYR_DEBUGGEE_LIBDLMOD);
    const uint64_t go = lib.address("go");
    ASSERT_NE(go, 0u);
    const std::string lib_process = "P" + std::to_string(lib.pid());
    const std::string lib_thread = lib_process + "." + std::to_string(lib.pid());
    ASSERT_EQ(attach_.command("Processes", "attach", {q(lib_process)}), (std::vector<std::string>{""}));
    ASSERT_EQ(attach_.command("StackTrace", "getChildren", {q(lib_thread)}).size(), 2u);

    const Answer a = [](const Request&) { return std::vector<std::string>{"", "[\"X1\"]"}; };
    auto ask = [&](const std::string& ctx, const std::string& name) {
        return peer_.ask("Symbols", "findByName", {q(ctx), "0", q(name)}, a);
    };
    const std::vector<std::string> found = {"", "\"@M1.X1\""};
    EXPECT_EQ(ask(lib_process, "peer_only"), found);
    EXPECT_EQ(ask(lib_thread, "on_thread"), found);
    EXPECT_EQ(ask(process_, "peer_only"), found);
    EXPECT_EQ(ask(thread_, "on_thread"), found);
    ASSERT_EQ(peer_.requests.size(), 4u);

    // The library opened while the program runs: a memory-map change of that
    // process alone, which drops the answers about it and its threads.
    ASSERT_TRUE(poke(lib.pid(), go, 1));
    ASSERT_EQ(attach_.command("RunControl", "resume", {q(lib_thread), "0", "1"}), (std::vector<std::string>{""}));
    const auto map_changed = [&](const std::vector<std::string>& f) {
        return f.size() >= 4 && f[0] == "E" && f[1] == "MemoryMap" && f[2] == "changed" && f[3] == q(lib_process);
    };
    bool changed = false;
    {
        Peer::Background serving(peer_, a);
        ASSERT_NE(lib.address("lib_work"), 0u);
    }
    for (const std::vector<std::string>& f : peer_.seen) changed = changed || map_changed(f);
    std::vector<std::string> e;
    if (!changed) {
        ASSERT_TRUE(peer_.w.read_until(map_changed, &e));
    }
    EXPECT_EQ(ask(lib_process, "peer_only"), found);
    EXPECT_EQ(ask(lib_thread, "on_thread"), found);
    EXPECT_EQ(ask(process_, "peer_only"), found);
    EXPECT_EQ(ask(thread_, "on_thread"), found);
    ASSERT_EQ(peer_.requests.size(), 6u);
    // The same two questions again.
    EXPECT_EQ(peer_.requests[4].args, peer_.requests[0].args);
    EXPECT_EQ(peer_.requests[5].args, peer_.requests[1].args);

    // The process ends: nothing is asked about it any more, and the answers
    // about the other process stay.
    ASSERT_EQ(attach_.command("RunControl", "terminate", {q(lib_process)}), (std::vector<std::string>{""}));
    ASSERT_TRUE(wait_removed(peer_.w, q(lib_process)));
    std::vector<std::string> r = ask(lib_process, "peer_only");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0], "");
    EXPECT_EQ(ask(process_, "peer_only"), found);
    EXPECT_EQ(ask(thread_, "on_thread"), found);
    EXPECT_EQ(peer_.requests.size(), 6u);
}

class LinesProxy : public SymbolsProxy {
protected:
    void SetUp() override {
        SymbolsProxy::SetUp();
        ASSERT_TRUE(lines_.connect(agent_.port(), "[\"LineNumbers\"]"));
    }
    Peer lines_;
};

TEST_F(LinesProxy, ThePeersAreasFollowTheAgentsAndAreCached) {
    ASSERT_NE(nm_address("inner"), 0u);
    const uint64_t go = d_.address("scratch") - nm_address("scratch") + nm_address("inner");
    const Answer a = [](const Request&) {
        return std::vector<std::string>{"", "[{\"SAddr\":1,\"SLine\":7,\"EAddr\":2,\"File\":\"peer.c\",\"Dir\":\"/"
                                            "p\"},{\"SAddr\":2,\"SLine\":8,\"EAddr\":3}]"};
    };
    const std::vector<std::string> args = {q(thread_), std::to_string(go), std::to_string(go + 1)};
    std::vector<std::string> r = lines_.ask("LineNumbers", "mapToSource", args, a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::string& list = r[1];
    const size_t own = list.find("\"SAddr\":" + std::to_string(go));
    const size_t peer = list.find("\"SAddr\":1,");
    ASSERT_NE(own, std::string::npos) << list;
    ASSERT_NE(peer, std::string::npos) << list;
    EXPECT_LT(own, peer) << list;
    // The second area of the peer's answer has the file of the first.
    EXPECT_NE(list.find("\"SAddr\":2,\"SLine\":8,\"EAddr\":3"), std::string::npos) << list;
    ASSERT_EQ(lines_.requests.size(), 1u);
    EXPECT_EQ(lines_.requests[0].name, "mapToSource");
    EXPECT_EQ(lines_.requests[0].args,
              (std::vector<std::string>{q(process_), std::to_string(go), std::to_string(go + 1)}));
    EXPECT_EQ(lines_.ask("LineNumbers", "mapToSource", args, a), r);
    EXPECT_EQ(lines_.requests.size(), 1u);
}

TEST_F(LinesProxy, EmptyAnswersAreCachedAndErrorsNameTheRange) {
    const Answer empty = [](const Request&) { return std::vector<std::string>{"", "[]"}; };
    const std::vector<std::string> args = {q(process_), "4096", "4112"};
    EXPECT_EQ(lines_.ask("LineNumbers", "mapToSource", args, empty), (std::vector<std::string>{"", "null"}));
    EXPECT_EQ(lines_.ask("LineNumbers", "mapToSource", args, empty), (std::vector<std::string>{"", "null"}));
    EXPECT_EQ(lines_.requests.size(), 1u);

    const Answer fails = [](const Request&) { return std::vector<std::string>{kPeerError22, "null"}; };
    std::vector<std::string> r = lines_.ask("LineNumbers", "mapToSource", {q(process_), "8192", "8208"}, fails);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22"), std::string::npos) << r[0];
    EXPECT_NE(r[0].find("Text position not found for address 0x2000..0x2010"), std::string::npos) << r[0];

    r = lines_.ask("LineNumbers", "mapToMemory", {q(process_), q("peer.c"), "7", "0"}, fails);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("Text position 'peer.c:7' not found"), std::string::npos) << r[0];
    ASSERT_EQ(lines_.named("mapToMemory").size(), 1u);
    EXPECT_EQ(lines_.named("mapToMemory")[0].args, (std::vector<std::string>{q(process_), q("peer.c"), "7", "0"}));
}

TEST_F(LinesProxy, AThreadsExitKeepsTheAnswersOfItsProcess) {
    // Threads that keep starting their successors and ending.
    vyr_test::Debuggee hop(VYR_DEBUGGEE_SPINNER, {"2", "hop"});
    ASSERT_NE(hop.address("go"), 0u);
    const std::string process = "P" + std::to_string(hop.pid());
    // The Symbols peer is asked where "main" is whenever the agent plants its
    // eventpoints in the process, which it does while the program is held:
    // served all along.
    Peer::Background serving(peer_, [](const Request&) { return std::vector<std::string>{"N"}; });
    // The same question goes to the LineNumbers peer; not this test's.
    const auto not_ours = [&](const std::vector<std::string>& f) {
        if (f.size() >= 4 && f[0] == "C" && f[2] == "LineNumbers")
            lines_.w.send({"N", f[1]});
    };
    ASSERT_EQ(attach_.command("Processes", "attach", {q(process)}), (std::vector<std::string>{""}));
    // Its threads are held, and resumable, only once the agent has reported
    // them suspended: that waits for the eventpoints of the new process.
    std::vector<std::string> e;
    ASSERT_TRUE(lines_.w.read_until(
        [&](const std::vector<std::string>& f) {
            not_ours(f);
            return f.size() >= 4 && f[0] == "E" && f[1] == "RunControl" &&
                   (f[2] == "contextSuspended" || f[2] == "containerSuspended") &&
                   f[3].find("\"" + process + ".") != std::string::npos;
        },
        &e));
    const Answer a = [](const Request&) {
        return std::vector<std::string>{"", "[{\"SAddr\":4096,\"SLine\":7,\"EAddr\":4112,\"File\":\"peer.c\"}]"};
    };
    const std::vector<std::string> args = {q(process), "4096", "4112"};
    std::vector<std::string> r = lines_.ask("LineNumbers", "mapToSource", args, a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[1].find("\"File\":\"peer.c\""), std::string::npos) << r[1];
    ASSERT_EQ(lines_.about(args), 1u);

    // Each thread that stops (a new one starts stopped) is resumed, until one
    // of the process's threads has ended. Threads reported together are
    // resumed with their process.
    ASSERT_EQ(attach_.command("RunControl", "resume", {q(process), "0", "1"}), (std::vector<std::string>{""}));
    int token = 0;
    ASSERT_TRUE(wait_removed(lines_.w, "\"" + process + ".", [&](const std::vector<std::string>& f) {
        not_ours(f);
        if (f.size() >= 4 && f[0] == "E" && f[1] == "RunControl" && f[2] == "contextSuspended")
            lines_.w.send({"C", "r" + std::to_string(token++), "RunControl", "resume", f[3], "0", "1"});
        if (f.size() >= 4 && f[0] == "E" && f[1] == "RunControl" && f[2] == "containerSuspended")
            lines_.w.send({"C", "r" + std::to_string(token++), "RunControl", "resume", q(process), "0", "1"});
    }));
    EXPECT_EQ(lines_.ask("LineNumbers", "mapToSource", args, a), r);
    EXPECT_EQ(lines_.about(args), 1u);

    // The process's exit drops them: nothing more is asked about it.
    ASSERT_EQ(attach_.command("RunControl", "terminate", {q(process)}), (std::vector<std::string>{""}));
    ASSERT_TRUE(wait_removed(lines_.w, q(process), not_ours));
    r = lines_.ask("LineNumbers", "mapToSource", args, a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0], "");
    EXPECT_EQ(lines_.about(args), 1u);
}

TEST_F(LinesProxy, APeerWithoutLineNumbersGetsNoRequest) {
    const Answer never = [](const Request&) { return std::vector<std::string>{"N"}; };
    // The Symbols peer of the fixture does not list LineNumbers.
    EXPECT_EQ(peer_.ask("LineNumbers", "mapToSource", {q(process_), "4096", "4112"}, never),
              (std::vector<std::string>{"", "null"}));
    EXPECT_TRUE(peer_.requests.empty());
}

} // namespace
