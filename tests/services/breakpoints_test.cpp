// The Breakpoints service over the wire: two clients of the real agent share
// one breakpoint store while the agent plants the breakpoints in real
// debuggees, whose memory the test reads through /proc/<pid>/mem.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "tests/services/bp_debuggee.h"

using namespace std::string_literals;

namespace {

using bp_test::Debuggee;
using bp_test::kWaitLimitMs;
using bp_test::now_ms;

// The agent listening on 127.0.0.1; killed and reaped when the record goes.
class Agent {
public:
    // Port 0 lets the kernel pick a free port, so several agents can run side by side; the number
    // is then learned from the first line the agent prints. Each early return leaves port_ at 0,
    // which SetUp turns into a failure.
    Agent() {
        int out[2];
        // Both pipe ends close at exec. The copy that dup2 makes on standard output does not
        // inherit the flag, so it is the one end the agent keeps.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(VYR_AGENT_PROGRAM, VYR_AGENT_PROGRAM, "-S", "-s", "TCP:127.0.0.1:0", nullptr);
            // Reached only when exec failed. _exit skips the exit handlers and stdio buffers that
            // fork copied from the test process.
            _exit(127);
        }
        // The parent must drop its write end: while it is open, the death of the agent would not
        // show up as end of file on the read end.
        close(out[1]);
        Fd rd(out[0]);
        std::string line;
        // Reads one byte at a time so that nothing past the first newline is taken from the pipe.
        // The wait limit counts anew for each byte, not for the line as a whole.
        while (line.find('\n') == std::string::npos) {
            pollfd p{rd.get(), POLLIN, 0};
            char ch;
            if (poll(&p, 1, kWaitLimitMs) <= 0 || read(rd.get(), &ch, 1) != 1)
                return;
            line += ch;
        }
        size_t at = line.find("\"Port\":\"");
        // The searched text is 8 characters long, so at + 8 is the first digit; atoi stops at the
        // closing quote.
        if (at != std::string::npos)
            port_ = atoi(line.c_str() + at + 8);
    }
    ~Agent() {
        // pid_ is -1 when no pipe was made or fork failed, and kill(-1) would signal every process
        // the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Waits until the agent is really gone; the fixture relies on this, since the debuggee
            // is ended next and must no longer be traced by then.
            waitpid(pid_, nullptr, 0);
        }
    }
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Each field, the last one too, is ended by a zero byte: msg({"E", "x"}) gives the four bytes E 0
// x 0. An empty field is therefore just its zero.
std::string msg(std::initializer_list<std::string> fields) {
    std::string s;
    for (const std::string& f : fields) s += f + '\0';
    return s;
}

// One message split at its zero separators.
std::vector<std::string> fields_of(const std::string& body) {
    // Empty fields are kept, since an empty error field is what tells success: the body "R", 0,
    // "5", 0, 0 splits into "R", "5" and "".
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != 0)
            continue;
        out.push_back(body.substr(start, i - start));
        start = i + 1;
    }
    // Text after the last zero counts as a field as well; a body that ends with a zero gets no
    // extra empty one.
    if (start < body.size())
        out.push_back(body.substr(start));
    return out;
}

// An event of the Breakpoints service: its name and arguments.
struct Event {
    std::string name;
    std::vector<std::string> args;
};

// A blocking client speaking the framing in text mode; Breakpoints events
// are kept in arrival order.
class WireClient {
public:
    // The agent speaks first, so its first message is read before the Hello goes out. The sync
    // round trip then proves that commands are answered; ok stays false if any step before that
    // fails.
    explicit WireClient(int port) {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The limit applies to each recv, so a reply or event that does not come ends a wait with
        // an empty result instead of hanging the test.
        timeval tv{kWaitLimitMs / 1000, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return;
        if (!next())
            return;
        send_body(msg({"E", "Locator", "Hello", "[]"}));
        ok = call("Locator", "sync", {}).has_value();
    }

    // Byte 3 is the escape of the stream: inside a body it travels as 3 0, and 3 1 ends the
    // message. The body a 3 b thus goes out as a 3 0 b 3 1. next() undoes this.
    void send_body(const std::string& body) {
        std::string wire;
        for (char ch : body) {
            wire.push_back(ch);
            if (ch == 3)
                wire.push_back(0);
        }
        wire += "\3\1"s;
        for (size_t done = 0; done < wire.size();) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the agent into an error return; without it SIGPIPE would end the test
            // process. A failed send is not reported here: the caller notices when no reply comes.
            ssize_t n = send(fd_.get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // Sends a command and returns the fields of its reply after the token:
    // the error field, then the results.
    std::optional<std::vector<std::string>> call(const std::string& service, const std::string& name,
                                                 const std::vector<std::string>& args) {
        // Tokens count up from 1 for each client, so a reply can be told from one to an earlier
        // command.
        const std::string token = std::to_string(++token_);
        std::string body = msg({"C", token, service, name});
        for (const std::string& a : args) body += a + '\0';
        send_body(body);
        // Messages that are not the answer are passed over, but next() has already kept the
        // Breakpoints events among them, so a test can still look at events that came before the
        // reply.
        for (;;) {
            std::optional<std::string> m = next();
            if (!m)
                return std::nullopt;
            std::vector<std::string> f = fields_of(*m);
            // The "R" and the token are cut off, so element 0 of the result is what follows them;
            // for the Breakpoints commands that is the error field.
            if (f.size() >= 2 && f[0] == "R" && f[1] == token)
                return std::vector<std::string>(f.begin() + 2, f.end());
            // An "N" with our token means there will be no reply, so the wait ends at once. The
            // caller can tell this from a timeout by the flag.
            if (f.size() >= 2 && f[0] == "N" && f[1] == token) {
                not_recognized = true;
                return std::nullopt;
            }
        }
    }
    std::optional<std::vector<std::string>> bp(const std::string& name, const std::vector<std::string>& args) {
        return call("Breakpoints", name, args);
    }

    // Waits for an event that `match` accepts; it and all before it are taken off.
    std::optional<Event> wait_event(const std::function<bool(const Event&)>& match) {
        for (;;) {
            // Events kept during earlier calls are searched before anything is read. After each
            // new message the list is searched again from its start, so `match` may see the same
            // event more than once and should have no side effects.
            for (size_t i = 0; i < events.size(); i++) {
                if (!match(events[i]))
                    continue;
                Event e = events[i];
                // Dropping the earlier events too means a test has to wait in arrival order: after
                // waiting for a later event, an earlier one can't be found any more. It also keeps
                // an old status from satisfying a later wait.
                events.erase(events.begin(), events.begin() + static_cast<long>(i) + 1);
                return e;
            }
            if (!next())
                return std::nullopt;
        }
    }
    // With an empty `text` the name alone decides, even for an event without arguments. Otherwise
    // one argument holding the text is enough.
    std::optional<Event> wait_event(const std::string& name, const std::string& text = "") {
        return wait_event([&](const Event& e) {
            if (e.name != name)
                return false;
            for (const std::string& a : e.args)
                if (a.find(text) != std::string::npos)
                    return true;
            return text.empty();
        });
    }
    // The status event of a breakpoint whose object holds `text`.
    std::optional<std::string> wait_status(const std::string& id, const std::string& text) {
        // The ID is compared as a whole JSON string with its quotes, so waiting for "w" does not
        // accept an event of "w2". The status object only has to contain the text.
        std::optional<Event> e = wait_event([&](const Event& ev) {
            return ev.name == "status" && ev.args.size() == 2 && ev.args[0] == "\"" + id + "\"" &&
                   ev.args[1].find(text) != std::string::npos;
        });
        if (!e)
            return std::nullopt;
        return e->args[1];
    }
    // Makes sure every event sent before now has arrived: the agent answers in order.
    void sync() { call("Locator", "sync", {}); }
    // Counts only events that have arrived and were not taken off by a wait. To show that an event
    // did not come, call sync() first; otherwise it might still be on its way.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const Event& e : events) n += e.name == name;
        return n;
    }
    // Closes the socket with no farewell, which the agent sees as the end of the channel.
    void close_now() { fd_.reset(); }

    bool ok = false;
    bool not_recognized = false; // the last command was answered "N"
    std::vector<Event> events;

private:
    // The next message; Breakpoints events are also kept.
    std::optional<std::string> next() {
        // Undoes the framing of send_body: 3 0 is a data byte 3, 3 1 ends the message. A 3
        // followed by another code, a closed connection or a timeout gives no message, and the
        // part read so far is lost.
        std::string body;
        for (;;) {
            int ch = byte();
            if (ch < 0)
                return std::nullopt;
            if (ch != 3) {
                body.push_back(static_cast<char>(ch));
                continue;
            }
            int code = byte();
            if (code == 0) {
                body.push_back(3);
            } else if (code == 1) {
                std::vector<std::string> f = fields_of(body);
                // Type, service and event name are the first three fields; what follows them are
                // the arguments, possibly none.
                if (f.size() >= 3 && f[0] == "E" && f[1] == "Breakpoints")
                    events.push_back(Event{f[2], std::vector<std::string>(f.begin() + 3, f.end())});
                return body;
            } else {
                return std::nullopt;
            }
        }
    }
    // Returns 0 to 255, or -1 when the connection is closed, fails or times out. recv is called
    // only once the buffer is used up, so one call may serve several messages.
    int byte() {
        if (pos_ == len_) {
            ssize_t n = recv(fd_.get(), buf_, sizeof(buf_), 0);
            if (n <= 0)
                return -1;
            len_ = static_cast<size_t>(n);
            pos_ = 0;
        }
        // Without the cast a byte of 0x80 or more could come out negative where char is signed,
        // and next() would take it for the end of the stream.
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    Fd fd_;
    char buf_[4096];
    // buf_[pos_] up to buf_[len_ - 1] are the bytes not yet handed out; equal values mean the
    // buffer is empty.
    size_t len_ = 0;
    size_t pos_ = 0;
    unsigned token_ = 0;
};

// Gives the bare text without JSON quotes; bp_object puts the quotes around it.
std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// `more` brings its own leading comma, as in ",\"Size\":4". The tests compare the agent's answers
// with this very text, so the order and spelling of the attributes matter.
std::string bp_object(const std::string& id, const std::string& location, const std::string& more = "") {
    return "{\"ID\":\"" + id + "\",\"Enabled\":true,\"Location\":\"" + location + "\"" + more + "}";
}

// A successful reply without results: one field, the empty error.
const std::vector<std::string> kOk = {""};

// The test's arrangement: the agent, two clients, a debuggee the agent is attached to.
class BreakpointsWire : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before connecting, as 0 means the agent never reported a port. A fatal failure
        // in SetUp keeps the test body from running.
        ASSERT_GT(agent.port(), 0);
        a.emplace(agent.port());
        b.emplace(agent.port());
        ASSERT_TRUE(a->ok);
        ASSERT_TRUE(b->ok);
    }
    // The debuggee goes after the agent: a traced program killed while the
    // agent holds it stopped could not be reaped before the agent lets go.
    Debuggee& start(const char* path) {
        dbg.emplace(path);
        return *dbg;
    }
    // The attach goes over a's channel, but the process then belongs to the agent as a whole:
    // breakpoints that b adds are planted in it too.
    void attach(Debuggee& d) {
        ASSERT_NE(d.address("go"), 0u);
        auto r = a->call("Processes", "attach", {"\"" + d.id() + "\""});
        ASSERT_TRUE(r);
        ASSERT_EQ(*r, kOk);
    }

    // Members are destroyed in reverse order: the clients close, the agent is killed and reaped,
    // and only then does the debuggee go. Moving dbg below agent would turn this round.
    std::optional<Debuggee> dbg;
    Agent agent;
    std::optional<WireClient> a, b;
};

// Follows one breakpoint from add to removal and checks what the service reports against the byte
// that is really in memory: 38 before, 0xcc while planted, 38 again afterwards.
TEST_F(BreakpointsWire, PlantedAtALiteralAddressHiddenFromNoOneButTheKernelAndRemovedAgain) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t pattern = d.address("pattern");
    ASSERT_NE(pattern, 0u);
    attach(d);
    const uint64_t at = pattern + 5; // byte 5 of the pattern holds 5 * 7 + 3
    ASSERT_EQ(d.mem(at, 1), std::vector<uint8_t>{38});
    auto r = a->bp("add", {bp_object("bp1", hex(at))});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    const std::string planted = "\"Address\":" + std::to_string(at) + ",\"Size\":1,\"BreakpointType\":\"Software\"";
    // Both clients must hear of the breakpoint, although only a added it. The added event comes
    // before the status, so the two are awaited in that order.
    for (WireClient* c : {&*a, &*b}) {
        auto added = c->wait_event("contextAdded", "\"bp1\"");
        ASSERT_TRUE(added);
        EXPECT_EQ(added->args[0], "[" + bp_object("bp1", hex(at)) + "]");
        auto st = c->wait_status("bp1", planted);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, "{\"Instances\":[{\"LocationContext\":\"" + d.id() + "\",\"HitCount\":0," + planted.substr(0) +
                           "}]}");
    }
    // 0xcc is the one-byte x86 breakpoint instruction, hence "Size" 1 in the status. The status is
    // sent once the planting is done, so memory can be read now without polling.
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    // getStatus, getProperties and getIDs from the other client.
    r = b->bp("getStatus", {"\"bp1\""});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_NE((*r)[1].find(planted), std::string::npos);
    r = b->bp("getProperties", {"\"bp1\""});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"", bp_object("bp1", hex(at))}));
    r = b->bp("getIDs", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"", "[\"bp1\"]"}));

    r = a->bp("remove", {"[\"bp1\"]"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    // The removed event is sent only after the original byte is back, which lets the test read
    // memory straight after it.
    for (WireClient* c : {&*a, &*b}) ASSERT_TRUE(c->wait_event("contextRemoved", "[\"bp1\"]"));
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{38});
    // Asking for an ID that is gone still gives both fields: the error, and null in place of the
    // status.
    r = b->bp("getStatus", {"\"bp1\""});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_NE((*r)[0].find("Invalid context"), std::string::npos);
    EXPECT_EQ((*r)[1], "null");
}

// Removal puts the saved byte back only while 0xcc is still there. The pattern holds 9 * 7 + 3 =
// 66 here, so finding 0x5a shows that the program's own write was neither restored over nor
// replaced.
TEST_F(BreakpointsWire, AByteTheProgramOverwroteIsNotRestored) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 9;
    attach(d);
    ASSERT_TRUE(a->bp("add", {bp_object("w", hex(at))}));
    ASSERT_TRUE(a->wait_status("w", "\"Software\""));
    ASSERT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    ASSERT_TRUE(d.poke(at, 0x5a));
    ASSERT_TRUE(a->bp("remove", {"[\"w\"]"}));
    ASSERT_TRUE(a->wait_event("contextRemoved", "\"w\""));
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0x5a});
}

TEST_F(BreakpointsWire, TwoClientsShareOneBreakpoint) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 16;
    attach(d);
    const std::string obj = bp_object("s", hex(at));
    ASSERT_TRUE(a->bp("add", {obj}));
    // Waiting for the status also takes off the contextAdded before it, so the counts below start
    // from zero.
    for (WireClient* c : {&*a, &*b}) ASSERT_TRUE(c->wait_status("s", "\"Software\""));
    // An identical add from the other client is silent.
    auto r = b->bp("add", {obj});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    // A missing event can only be shown after a round trip: whatever the agent sent before its
    // answer has arrived by then.
    a->sync();
    b->sync();
    EXPECT_EQ(a->count("contextAdded") + a->count("contextChanged"), 0u);
    EXPECT_EQ(b->count("contextAdded") + b->count("contextChanged"), 0u);

    struct Case {
        const char* who;
        const char* command;
        const char* args;
        const char* changed; // what contextChanged carries, null: no event
        uint8_t byte;        // the target byte afterwards
        bool status;         // the instance list changes: a status event follows
    };
    // The rows build on one another: the second disables what is already disabled and must cause
    // no event, and the third plants again. The original byte is 16 * 7 + 3 = 115.
    const Case cases[] = {
        {"b", "disable", "[\"s\"]", "\"Enabled\":false", 16 * 7 + 3, true},
        {"a", "disable", "[\"s\"]", nullptr, 16 * 7 + 3, false},
        {"a", "enable", "[\"s\"]", "\"Enabled\":true", 0xcc, true},
        {"b", "change", nullptr, "\"ClientData\":7", 0xcc, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + c.command);
        WireClient* from = c.who[0] == 'a' ? &*a : &*b;
        // "change" takes the whole breakpoint object, the other commands a list of IDs; a null
        // args stands for the former.
        std::string arg = c.args != nullptr ? c.args : bp_object("s", hex(at), ",\"ClientData\":7");
        r = from->bp(c.command, {arg});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, kOk);
        // A change reaches both clients, whichever of them asked for it.
        for (WireClient* w : {&*a, &*b}) {
            if (c.changed != nullptr) {
                auto e = w->wait_event("contextChanged", c.changed);
                EXPECT_TRUE(e);
            } else {
                w->sync();
                EXPECT_EQ(w->count("contextChanged"), 0u);
            }
        }
        // The status event of the cycle that follows tells when the target changed.
        if (c.status) {
            ASSERT_TRUE(a->wait_event("status", "\"s\""));
        }
        EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{c.byte});
    }

    // The breakpoint only a references goes with a's channel; the shared one stays.
    ASSERT_TRUE(a->bp("add", {bp_object("only_a", hex(at + 1))}));
    // The extra breakpoint must be in memory before a leaves, or the check of the restored byte
    // below would prove nothing.
    ASSERT_TRUE(b->wait_status("only_a", "\"Software\""));
    a->close_now();
    ASSERT_TRUE(b->wait_event("contextRemoved", "[\"only_a\"]"));
    EXPECT_EQ(d.mem(at + 1, 1), std::vector<uint8_t>{17 * 7 + 3});
    r = b->bp("getIDs", {});
    ASSERT_TRUE(r);
    // "s" was added by a, yet it outlives a's channel because b's identical add made b hold it as
    // well.
    EXPECT_EQ(*r, (std::vector<std::string>{"", "[\"s\"]"}));
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
}

TEST_F(BreakpointsWire, SetSendsTheCallerEveryOtherClientsBreakpoints) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 32;
    attach(d);
    ASSERT_TRUE(a->bp("add", {bp_object("x", hex(at))}));
    ASSERT_TRUE(b->wait_status("x", "\"Software\""));
    // Cleared so that the first three events kept from here on are those that the set command
    // itself causes; they are then checked by position.
    b->events.clear();
    auto r = b->bp("set", {"[" + bp_object("y", hex(at + 1)) + "]"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    // Before the reply: x's contextAdded and status for b alone, then y for everyone.
    ASSERT_GE(b->events.size(), 3u);
    // b already knew x from a's add, yet gets its contextAdded and status once more: after a set,
    // the caller has been told of the other clients' breakpoints.
    EXPECT_EQ(b->events[0].name, "contextAdded");
    EXPECT_NE(b->events[0].args[0].find("\"x\""), std::string::npos);
    EXPECT_EQ(b->events[1].name, "status");
    EXPECT_EQ(b->events[1].args[0], "\"x\"");
    EXPECT_EQ(b->events[2].name, "contextAdded");
    EXPECT_NE(b->events[2].args[0].find("\"y\""), std::string::npos);
    // This wait also takes off the contextAdded that a got for x at the start of the test.
    ASSERT_TRUE(a->wait_event("contextAdded", "\"y\""));
    a->sync();
    EXPECT_EQ(a->count("contextAdded"), 0u); // x was not sent to a again
    ASSERT_TRUE(a->wait_status("y", "\"Software\""));
    // An empty set drops b's own.
    r = b->bp("set", {"[]"});
    ASSERT_TRUE(r);
    // Only b held y, so dropping it from b's list removes it for all, and a hears of that too. The
    // byte at pattern + 33 returns to 33 * 7 + 3 = 234.
    ASSERT_TRUE(a->wait_event("contextRemoved", "[\"y\"]"));
    EXPECT_EQ(d.mem(at + 1, 1), std::vector<uint8_t>{33 * 7 + 3});
}

// Two kinds of failure are kept apart. A breakpoint refused outright gives an error in the reply
// and is not stored; one with a value that cannot be used is accepted and stored, and reports the
// error in its status.
TEST_F(BreakpointsWire, RefusedBreakpointsAndStatusErrors) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 40;
    attach(d);
    struct Refused {
        const char* name;
        std::string object;
        const char* error;
    };
    const Refused refused[] = {
        {"no ID", "{\"Enabled\":true}", "Breakpoint must have an ID"},
        {"empty ID", "{\"ID\":\"\",\"Enabled\":true}", "Breakpoint must have an ID"},
        {"binary block", "{\"ID\":\"bin\",\"ClientData\":(3)abc}",
         "\"Invalid value of ''{0}''\",\"Params\":[\"ClientData\"]"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = a->bp("add", {c.object});
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->empty());
        EXPECT_NE((*r)[0].find(c.error), std::string::npos) << (*r)[0];
    }
    auto r = b->bp("getIDs", {});
    ASSERT_TRUE(r);
    // None of the refused objects may leave a trace in the store, and the other client sees the
    // same store.
    EXPECT_EQ(*r, (std::vector<std::string>{"", "[]"}));

    // `status` is the beginning of the expected text, because some error messages go on with
    // wording the test does not fix.
    struct Status {
        const char* id;
        std::string object;
        std::string status;
    };
    // 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32 bits. A bad value gives an
    // error for the breakpoint as a whole; a location that cannot be found gives one inside the
    // instance of the process. "{}" means no instance at all: disabled, or meant for another
    // context.
    const Status cases[] = {
        {"ign", bp_object("ign", hex(at), ",\"IgnoreCount\":\"two\""),
         "{\"Error\":\"Invalid value of 'IgnoreCount'\"}"},
        // Numbers past what the attribute holds are refused, not wrapped.
        {"ignbig", bp_object("ignbig", hex(at), ",\"IgnoreCount\":4294967297"),
         "{\"Error\":\"Invalid value of 'IgnoreCount'\"}"},
        {"ignneg", bp_object("ignneg", hex(at), ",\"IgnoreCount\":-1"),
         "{\"Error\":\"Invalid value of 'IgnoreCount'\"}"},
        {"sizebig", bp_object("sizebig", hex(at), ",\"Size\":4294967297"), "{\"Error\":\"Invalid value of 'Size'\"}"},
        {"hw", bp_object("hw", hex(at), ",\"BreakpointType\":\"Hardware\""),
         "{\"Instances\":[{\"LocationContext\":\"" + d.id() + "\",\"HitCount\":0,\"Address\":" + std::to_string(at) +
             ",\"Size\":1,\"BreakpointType\":\"Hardware\"}]}"},
        {"expr", bp_object("expr", "nosuch + 1"), "{\"Instances\":[{\"LocationContext\":\"" + d.id() + "\",\"Error\":"},
        {"file", "{\"ID\":\"file\",\"Enabled\":true,\"File\":\"looper.c\",\"Line\":10000}",
         "{\"Instances\":[{\"LocationContext\":\"" + d.id() + "\",\"Error\":\"Unresolved source line information\"}]}"},
        {"noloc", "{\"ID\":\"noloc\",\"Enabled\":true}",
         "{\"Instances\":[{\"LocationContext\":\"" + d.id() + "\",\"HitCount\":0,\"Error\":"},
        {"off", "{\"ID\":\"off\",\"Location\":\"" + hex(at) + "\"}", "{}"},
        {"elsewhere", bp_object("elsewhere", hex(at), ",\"ContextIds\":[\"P999999999\"]"), "{}"},
        {"query", bp_object("query", hex(at), ",\"ContextQuery\":\"Name=\""), "{\"Error\":"},
    };
    for (const Status& c : cases) {
        SCOPED_TRACE(c.id);
        r = a->bp("add", {c.object});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, kOk);
        r = b->bp("getProperties", {std::string("\"") + c.id + "\""});
        ASSERT_TRUE(r);
        // The attributes come back exactly as they were sent, bad values included.
        EXPECT_EQ(*r, (std::vector<std::string>{"", c.object}));
    }
    // One cycle has seen them all once its status events arrive; read each status then.
    ASSERT_TRUE(b->wait_status("noloc", "HitCount"));
    for (const Status& c : cases) {
        SCOPED_TRACE(c.id);
        r = b->bp("getStatus", {std::string("\"") + c.id + "\""});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 2u);
        // Compares only as much as the table gives.
        EXPECT_EQ((*r)[1].substr(0, c.status.size()), c.status);
    }
    // The hardware request sits in a debug register: no byte of code changes.
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{static_cast<uint8_t>(40 * 7 + 3)});
    // Instances that only carry an error go too when their breakpoints are removed.
    r = a->bp("remove", {"[\"ign\",\"ignbig\",\"ignneg\",\"sizebig\",\"hw\",\"expr\",\"file\",\"noloc\",\"off\","
                         "\"elsewhere\",\"query\"]"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    std::vector<std::string> removed;
    // One event with one ID is expected for each breakpoint, in no fixed order, so all are
    // collected first and then each is looked for exactly once.
    while (removed.size() < std::size(cases)) {
        auto e = b->wait_event("contextRemoved");
        ASSERT_TRUE(e);
        removed.push_back(e->args[0]);
    }
    for (const Status& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(std::count(removed.begin(), removed.end(), std::string("[\"") + c.id + "\"]"), 1);
    }
    r = b->bp("getIDs", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"", "[]"}));
}

// The first step uses "change" on an ID that does not exist yet, which creates the breakpoint. The
// later steps replace its attributes: the bad IgnoreCount takes the instruction out, a good one
// plants it again.
TEST_F(BreakpointsWire, ABadValueTakesAPlantedBreakpointOutUntilFixed) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 70;
    const uint8_t original = static_cast<uint8_t>(70 * 7 + 3);
    attach(d);
    struct Step {
        const char* more;
        const char* status;
        uint8_t byte;
    };
    const Step steps[] = {
        {"", "\"Software\"", 0xcc},
        {",\"IgnoreCount\":\"two\"", "{\"Error\":\"Invalid value of 'IgnoreCount'\"}", original},
        {",\"IgnoreCount\":2", "\"Software\"", 0xcc},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.more);
        auto r = a->bp("change", {bp_object("bad", hex(at), st.more)});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, kOk);
        // Each wait drops the events before its match, so the "Software" of the third step cannot
        // be the one left from the first.
        ASSERT_TRUE(b->wait_status("bad", st.status));
        EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{st.byte});
    }
}

// Three bytes become four digits; bytes missing at the end count as zero bits and their digits
// become '='. The single byte 0x42 gives "Qg==".
std::string base64(const std::vector<uint8_t>& data) {
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            v |= data[i + 2];
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// Characters that are no digits are skipped, so the JSON string can be passed in with its quotes
// and padding. "Qg==" collects 16 and 32 as 12 bits; the upper 8 are 0x42, and the 4 left over are
// dropped.
std::vector<uint8_t> unbase64(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t v = 0;
    int bits = 0;
    for (char ch : text) {
        int d = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
                : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
                : ch >= '0' && ch <= '9' ? ch - '0' + 52
                : ch == '+'              ? 62
                : ch == '/'              ? 63
                                         : -1;
        if (d < 0)
            continue;
        v = (v << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // v still has the bits of earlier bytes above these; the cast to 8 bits cuts them off.
            out.push_back(static_cast<uint8_t>(v >> bits));
        }
    }
    return out;
}

TEST_F(BreakpointsWire, MemoryServiceSeesTheCodeWithoutBreakInstructions) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 80;
    // The pattern's value at index i, cut to a byte: index 80 holds 563 - 512 = 51.
    auto byte = [](int i) { return static_cast<uint8_t>(i * 7 + 3); };
    attach(d);
    ASSERT_TRUE(a->bp("add", {bp_object("m", hex(at))}));
    ASSERT_TRUE(a->wait_status("m", "\"Software\""));
    ASSERT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    const std::string ctx = "\"" + d.id() + "\"";
    // Reads through b, which did not add the breakpoint. Unlike the Breakpoints replies, this one
    // has the data first and the error second.
    auto get = [&](uint64_t addr, int size) -> std::optional<std::vector<uint8_t>> {
        auto r = b->call("Memory", "get", {ctx, std::to_string(addr), "1", std::to_string(size), "0"});
        if (!r || r->size() < 2 || !(*r)[1].empty())
            return std::nullopt;
        return unbase64((*r)[0]);
    };
    // The range starts one byte before the planted one and ends one after it, so the middle value
    // shows that the 0xcc was hidden and the outer two that its neighbours were left alone.
    auto r = get(at - 1, 3);
    // Only an agent that does not know the command leads to a skip; every other failure still
    // fails the assertion below.
    if (!r && b->not_recognized)
        GTEST_SKIP() << "the agent has no Memory service";
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint8_t>{byte(79), byte(80), byte(81)}));
    // A write over the planted byte keeps the break instruction in place.
    auto w = b->call("Memory", "set", {ctx, std::to_string(at), "1", "1", "0", "\"" + base64({0x42}) + "\""});
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->empty());
    EXPECT_EQ((*w)[0], "");
    // Read directly, memory still holds the instruction, while the service returns the written
    // 0x42: the write went into the saved byte, which is also what removal puts back.
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    r = get(at, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<uint8_t>{0x42});
    // Removed, the written value is what remains.
    ASSERT_TRUE(a->bp("remove", {"[\"m\"]"}));
    ASSERT_TRUE(a->wait_event("contextRemoved", "\"m\""));
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{0x42});
}

// An attribute left out of a "change" falls back to its default rather than keeping its old value:
// without "Enabled" the breakpoint is disabled. The steps run in order on the same breakpoint.
TEST_F(BreakpointsWire, DroppedAttributesResetTheirFields) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 90;
    const uint8_t original = static_cast<uint8_t>(90 * 7 + 3);
    attach(d);
    const std::string plain = "{\"ID\":\"dr\",\"Location\":\"" + hex(at) + "\"}";
    struct Step {
        const char* name;
        const char* command;
        std::string arg;
        std::string properties; // getProperties afterwards
        uint8_t byte;
    };
    // "enable" changes the stored attributes as well: "Enabled" is put at the end, after
    // "Location", and the expected text depends on that order.
    const Step steps[] = {
        {"added disabled", "add", plain, plain, original},
        {"enable appends Enabled", "enable", "[\"dr\"]",
         "{\"ID\":\"dr\",\"Location\":\"" + hex(at) + "\",\"Enabled\":true}", 0xcc},
        {"dropping Enabled disables", "change", plain, plain, original},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        auto r = a->bp(st.command, {st.arg});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, kOk);
        r = b->bp("getProperties", {"\"dr\""});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (std::vector<std::string>{"", st.properties}));
        // The target changes in the cycle that follows; its status event tells when.
        if (std::strcmp(st.command, "add") != 0) {
            // A breakpoint without instances reports exactly "{}"; that text does not occur in a
            // status with a planted instance, so the wait cannot stop at the earlier one.
            ASSERT_TRUE(b->wait_status("dr", st.byte == 0xcc ? "\"Software\"" : "{}"));
        }
        EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{st.byte});
    }
}

TEST_F(BreakpointsWire, Capabilities) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    attach(d);
    // The reply is compared as a whole, so the order counts. "AccessMode" stands between the two
    // parts and appears only when a real context is asked for; the empty ID gets the general
    // answer without it.
    const std::string head = "\"BreakpointType\":true,\"Location\":true,\"FileLine\":true,\"FileMapping\":true,"
                             "\"IgnoreCount\":true,\"Condition\":true,";
    const std::string tail = "\"ContextIds\":true,\"ContextNames\":true,\"ContextQuery\":true,\"StopGroup\":true,"
                             "\"ClientData\":true,\"Temporary\":true,\"SkipPrologue\":true,\"LineOffset\":true}";
    struct Case {
        std::string id;
        std::string error;
        std::string result;
    };
    const Case cases[] = {
        {"", "", "{\"ID\":\"\"," + head + tail},
        {d.id(), "", "{\"ID\":\"" + d.id() + "\"," + head + "\"AccessMode\":7," + tail},
        {"P999999999", "Invalid context", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = a->bp("getCapabilities", {"\"" + c.id + "\""});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 2u);
        if (c.error.empty())
            EXPECT_EQ((*r)[0], "");
        else
            EXPECT_NE((*r)[0].find(c.error), std::string::npos);
        EXPECT_EQ((*r)[1], c.result);
    }
}

TEST_F(BreakpointsWire, NineBreakpointsPlantedTogether) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t base = d.address("pattern") + 100;
    attach(d);
    // Sent in one go, the nine adds reach the agent before its cycle runs.
    std::string wire;
    for (int i = 0; i < 9; i++) {
        // The tokens "n0" to "n8" cannot clash with the plain numbers that call() uses, so these
        // replies, which nobody waits for, would simply be passed over.
        std::string body = msg({"C", "n" + std::to_string(i), "Breakpoints", "add",
                                bp_object("n" + std::to_string(i), hex(base + static_cast<uint64_t>(i)))});
        a->send_body(body);
    }
    for (int i = 0; i < 9; i++) {
        SCOPED_TRACE(i);
        // wait_status drops what came before its match, so this also demands that the status
        // events arrive in the order of the adds.
        ASSERT_TRUE(b->wait_status("n" + std::to_string(i), "\"Software\""));
    }
    // Nine adjacent bytes always reach into at least two 8-byte words, so this covers neighbours
    // planted in the same word as well as the step from one word to the next.
    std::vector<uint8_t> bytes = d.mem(base, 9);
    EXPECT_EQ(bytes, std::vector<uint8_t>(9, 0xcc));
    b->sync();
    EXPECT_EQ(b->count("status"), 0u); // one status event each
}

// The breakpoint is never removed here: the detach alone must restore the byte, 50 * 7 + 3 = 353,
// cut to 97. A 0xcc left behind would hit the program once no tracer is there to handle it.
TEST_F(BreakpointsWire, DetachTakesTheBreakInstructionsOut) {
    Debuggee& d = start(VYR_DEBUGGEE_LOOPER);
    const uint64_t at = d.address("pattern") + 50;
    attach(d);
    ASSERT_TRUE(a->bp("add", {bp_object("dt", hex(at))}));
    ASSERT_TRUE(a->wait_status("dt", "\"Software\""));
    ASSERT_EQ(d.mem(at, 1), std::vector<uint8_t>{0xcc});
    auto r = a->call("Processes", "detach", {"\"" + d.id() + "\""});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    // The detach may complete after its reply, once every thread has stopped.
    ASSERT_TRUE(d.wait_untraced());
    EXPECT_EQ(d.mem(at, 1), std::vector<uint8_t>{static_cast<uint8_t>(50 * 7 + 3)});
}

// A register value as the Registers service sends it: Base64 of little-endian bytes.
uint64_t register_value(const std::string& json) {
    // Only Base64 digits are taken, so quotes and padding in the JSON text are skipped.
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    unsigned acc = 0;
    int bits = 0;
    for (char ch : json) {
        size_t v = digits.find(ch);
        if (v == std::string::npos)
            continue;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    uint64_t value = 0;
    // Goes from the last byte to the first, so the first one ends up lowest: 0x34, 0x12 gives
    // 0x1234.
    for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Checks a write watchpoint by the status and by the registers the thread really has, then uses up
// the debug registers.
TEST_F(BreakpointsWire, WatchpointsTakeTheDebugRegisters) {
    Debuggee& d = start(VYR_DEBUGGEE_WATCHER);
    const uint64_t written = d.address("written");
    const uint64_t slots = d.address("slots");
    ASSERT_NE(written, 0u);
    attach(d);
    const std::string watch = ",\"AccessMode\":2,\"Size\":4";
    auto r = a->bp("add", {bp_object("w", hex(written), watch)});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kOk);
    auto st = a->wait_status("w", "\"BreakpointType\":\"Hardware\"");
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, "{\"Instances\":[{\"LocationContext\":\"" + d.id() + "\",\"HitCount\":0,\"Address\":" +
                       std::to_string(written) + ",\"Size\":4,\"BreakpointType\":\"Hardware\"}]}");
    // The thread's DR0 holds the address and DR7 enables it for 4-byte writes.
    const std::string thread = "." + d.id() + "." + std::to_string(d.pid());
    r = a->call("Registers", "get", {"\"R61" + thread + "\""});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], "");
    EXPECT_EQ(register_value((*r)[1]), written);
    r = a->call("Registers", "get", {"\"R66" + thread + "\""});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    // 0x1 enables breakpoint 0 for the task and 0x100 asks for exact reporting. In bits 16 and 17
    // the value 1 means stop on writes, and 3 in bits 18 and 19 means a length of 4 bytes.
    // Together that is 0xd0101.
    EXPECT_EQ(register_value((*r)[1]) & 0xffffffff, 0x1u | 0x100u | (1u << 16) | (3u << 18));

    // Three more take the other registers; the fifth finds none.
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const std::string id = "s" + std::to_string(i);
        r = a->bp("add", {bp_object(id, hex(slots + 4 * static_cast<unsigned>(i)), watch)});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, kOk);
        const char* expected =
            i < 3 ? "\"BreakpointType\":\"Hardware\"" : "\"Error\":\"All hardware breakpoints are already in use\"";
        EXPECT_TRUE(a->wait_status(id, expected));
    }
    // No code or data byte was changed for any of them.
    EXPECT_EQ(d.mem(written, 4), std::vector<uint8_t>(4, 0));
}

} // namespace
