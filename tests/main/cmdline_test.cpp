// The command-line interpreter in-process: the argument splitting of "vyr",
// the command table, and scripts and single commands run end to end in a
// child process whose standard output goes to a file the test reads back.
#include "main/cmdline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"
#include "tests/support/text_files.h"

namespace {

using ::testing::ExitedWithCode;

std::string vyr_args(const std::string& text) {
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    cmdline_write_vyr_args(out, text.c_str());
    char* data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    loc_free(data);
    return s;
}

// Zero bytes written as "|" so that failures read well.
std::string show(std::string s) {
    for (char& ch : s) {
        if (ch == 0)
            ch = '|';
    }
    return s;
}

TEST(CmdLineVyrArgs, SplitsAtTopLevelBlanks) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"no argument text", "", ""},
        {"string with a blank, number, empty object", "\"a b\" 1 {}",
         "\"a b\"\0"
         "1\0"
         "{}\0"s},
        {"blanks inside brackets are dropped", "[1, 2]", "[1,2]\0"s},
        {"nested brackets and a string inside", "{\"a\": [1, 2], \"b\": \"c d\"}", "{\"a\":[1,2],\"b\":\"c d\"}\0"s},
        {"a run of blanks ends one argument", "1    2",
         "1\0"
         "2\0"s},
        {"tab separates like a blank", "1\t2",
         "1\0"
         "2\0"s},
        {"trailing blanks add no argument", "1  ", "1\0"s},
        {"escaped quote stays inside the string", "\"x\\\" y\" 2",
         "\"x\\\" y\"\0"
         "2\0"s},
        {"escaped backslash ends before the quote", "\"x\\\\\" 2",
         "\"x\\\\\"\0"
         "2\0"s},
        {"brackets inside a string do not nest", "\"[\" 1",
         "\"[\"\0"
         "1\0"s},
        {"unbalanced closing bracket at top level", "] 1",
         "]\0"
         "1\0"s},
        {"unterminated string runs to the end", "\"ab c", "\"ab c\0"s},
        {"blanks after an open bracket stay dropped", "[ 1 ,2 ] 3",
         "[1,2]\0"
         "3\0"s},
        {"null and true", "null true",
         "null\0"
         "true\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(vyr_args(c.text)), show(c.bytes));
    }
}

TEST(CmdLineVyrArgs, FramingBytesGoThroughTheStream) {
    // Byte 3 is the framing's escape: the stream's own write must see it, so
    // the channel can escape it, rather than it being copied into the window.
    EXPECT_EQ(vyr_args("\"\x03\" 1"), std::string("\"\x03\"\0"
                                                  "1\0",
                                                  6));
}

int handler_ok(const char*) { return 0; }

TEST(CmdLineTable, AddChecksArgumentsAndDuplicates) {
    test_ini_framework();
    ASSERT_EQ(add_cmdline_cmd("first", "help", handler_ok), 0);
    struct Case {
        const char* name;
        const char* cmd;
        const char* help;
        CmdLineHandler hnd;
        int result;
    };
    const Case cases[] = {
        {"null name", nullptr, "h", handler_ok, -EINVAL},
        {"null help", "x", nullptr, handler_ok, -EINVAL},
        {"null handler", "x", "h", nullptr, -EINVAL},
        {"name already registered", "first", "other help", handler_ok, -EEXIST},
        {"new name", "second", "h", handler_ok, 0},
        {"prefix of a registered name is a new name", "fir", "h", handler_ok, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(add_cmdline_cmd(c.cmd, c.help, c.hnd), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, -c.result);
        }
    }
}

// ---- Scripts run in a child process ----

const char kListing[] = "Available commands:\n"
                        "  exit       - quit the program\n"
                        "  vyr        - send VYR command\n"
                        "  peers      - show list of known peers\n"
                        "  peerinfo   - show info about a peer\n"
                        "  connect    - connect a peer\n"
                        "  redirect   - redirect connection to another peer\n"
                        "  services   - display list of services for the current connection\n";

// Files of one test, named after it so that a death test's child, which runs
// the test body again, finds the same ones. The parent removes them when the
// test ends; a child never gets there, as the interpreter ends it.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles() {
        for (const std::string& p : paths_) remove(p.c_str());
    }
    std::string path(const std::string& name) {
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        paths_.push_back(::testing::TempDir() + "vyr_cmdline_" + t->test_suite_name() + "_" + t->name() + "_" + name);
        return paths_.back();
    }

private:
    std::vector<std::string> paths_;
};

// Child side: framework up, standard output to `out_path`, the interpreter
// started, then `prepare` (dispatch thread, before any line runs) and the loop.
// Only the interpreter ends the child.
Protocol* child_proto = nullptr; // the session protocol of the child

// Ends a child whose interpreter never finishes (a command left pending for
// good) instead of letting it hang until the suite's timeout.
void event_watchdog(void*) {
    fprintf(stderr, "watchdog: the interpreter never ended the process\n");
    _exit(99);
}

// The channel layer's transport table is a container that is destroyed at
// exit, which leaves the copied transport names unreachable; children that
// add a transport end with exit() and would be reported as leaking.
void allow_transport_names_at_exit() {
    const char* old = getenv("ASAN_OPTIONS");
    std::string options = old ? std::string(old) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
}

[[noreturn]] void run_child(const std::string& out_path, void (*setup)(), void (*prepare)(), CmdLineMode mode) {
    test_ini_framework();
    if (freopen(out_path.c_str(), "w", stdout) == nullptr)
        _exit(90);
    child_proto = protocol_alloc();
    if (setup != nullptr)
        setup();
    ini_cmdline_handler(mode, child_proto);
    post_event_with_delay(event_watchdog, nullptr, 30000000);
    if (prepare != nullptr)
        prepare();
    run_event_loop();
    _exit(91);
}

struct ScriptCase {
    const char* name;
    std::string script;
    std::string out;
    std::string err;
    void (*prepare)() = nullptr;
};

// The script the child opens; the death test's child runs the test body
// again, so it is set before each EXPECT_EXIT in both processes.
std::string child_script;

// Runs each script through the interpreter in script mode: the end of the
// script ends the child with status 0 whatever failed on the way.
void (*child_setup)() = nullptr; // run by the child before the script is opened

void run_scripts_with(const std::vector<ScriptCase>& cases, void (*setup)()) {
    child_setup = setup;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFiles files;
    int index = 0;
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script_path = files.path(std::to_string(index) + ".vyr");
        std::string out_path = files.path(std::to_string(index) + ".out");
        index++;
        write_file(script_path, c.script);
        remove(out_path.c_str());
        child_script = script_path;
        EXPECT_EXIT(run_child(
                        out_path,
                        [] {
                            if (child_setup != nullptr)
                                child_setup();
                            open_script_file(child_script.c_str());
                        },
                        c.prepare, CmdLineMode::Script),
                    ExitedWithCode(0), ::testing::Eq(c.err))
            << "(script path " << script_path << ")";
        EXPECT_EQ(read_file(out_path), c.out);
    }
}

void run_scripts(const std::vector<ScriptCase>& cases) { run_scripts_with(cases, nullptr); }

TEST(CmdLineScript, LinesAndTheirOutput) {
    const std::string listing = kListing;
    std::vector<ScriptCase> cases = {
        {"empty script", "", "", ""},
        {"blank lines and comments print nothing", "   \n\t\n# services\n   # peers\n", "", ""},
        {"services when not connected", "services\n", " Not connected to a peer.\n", ""},
        {"leading blanks before the name", "   services\n", " Not connected to a peer.\n", ""},
        {"tab after the name", "services\tignored\n", " Not connected to a peer.\n", ""},
        {"carriage return removed", "services\r\n", " Not connected to a peer.\n", ""},
        {"last line without newline", "services", " Not connected to a peer.\n", ""},
        {"prefix of a command is not that command", "peer\n", "", "Unknown command: peer\n" + listing},
        {"name glued to more letters", "servicesx\n", "", "Unknown command: servicesx\n" + listing},
        {"unknown text shown without leading blanks", "   bogus  arg\n", "", "Unknown command: bogus  arg\n" + listing},
        {"exit ends the script", "exit\nservices\n", "", ""},
        {"empty registry", "peers\n", "Peers:\n", ""},
        {"failed commands do not stop the script",
         "vyr Locator getPeers\npeerinfo nosuch\nconnect h;=x\nconnect h;novalue\nredirect TCP:h:1\nservices\n",
         " Not connected to a peer.\n",
         "Error: Channel not connected, use 'connect' command\n"
         "Error: Cannot find id: nosuch\n"
         "Error: Cannot parse peer identifier: h;=x\n"
         "Error: Cannot parse peer identifier: h;novalue\n"
         "Error: Channel not connected, use 'connect' command\n"},
        // fgets takes 999 bytes at a time: the blanks are one (empty) line and
        // the name after them another.
        {"a long line runs in pieces", std::string(999, ' ') + "services\n", " Not connected to a peer.\n", ""},
        {"a command added later is listed last", "nosuch\n", "",
         "Unknown command: nosuch\n" + listing + "  extra      - an added command\n",
         [] { add_cmdline_cmd("extra", "an added command", handler_ok); }},
    };
    run_scripts(cases);
}

void add_peer(const char* id, std::vector<std::pair<const char*, const char*>> props, unsigned flags) {
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup(PEER_PROP_ID), loc_strdup(id));
    for (auto& p : props) peer_server_addprop(ps, loc_strdup(p.first), loc_strdup(p.second));
    ps->flags = flags;
    peer_server_add(ps, 600);
}

void add_test_peers() {
    add_peer("P5", {{"Name", "Five"}, {"Host", "h5"}}, PS_FLAG_LOCAL | PS_FLAG_DISCOVERABLE);
    add_peer("P8", {{"Host", "h8"}}, 8);
    add_peer("P0", {{"Name", "Zero"}}, 0);
    add_peer("P11", {}, PS_FLAG_LOCAL | PS_FLAG_PRIVATE | 8);
    add_peer("P7", {}, PS_FLAG_LOCAL | PS_FLAG_PRIVATE | PS_FLAG_DISCOVERABLE);
}

TEST(CmdLineScript, PeersAndPeerInfo) {
    std::vector<ScriptCase> cases = {
        // The registry lists the newest peer first.
        {"peers with and without a name", "peers\n", "Peers:\n  P7\n  P11\n  P0, Zero\n  P8\n  P5, Five\n", "",
         add_test_peers},
        {"flags 5", "peerinfo P5\n",
         "Peer information: P5\n  ID: P5\n  Name: Five\n  Host: h5\n  local, discoverable\n", "", add_test_peers},
        {"flags 8 only", "peerinfo P8\n", "Peer information: P8\n  ID: P8\n  Host: h8\n  0x8\n", "", add_test_peers},
        {"no flags", "peerinfo P0\n", "Peer information: P0\n  ID: P0\n  Name: Zero\n  0x0\n", "", add_test_peers},
        {"names and remaining bits", "peerinfo P11\n", "Peer information: P11\n  ID: P11\n  local, private, 0x8\n", "",
         add_test_peers},
        {"all three flags", "peerinfo P7\n", "Peer information: P7\n  ID: P7\n  local, private, discoverable\n", "",
         add_test_peers},
        {"unknown id", "peerinfo P9\npeers\n", "Peers:\n  P7\n  P11\n  P0, Zero\n  P8\n  P5, Five\n",
         "Error: Cannot find id: P9\n", add_test_peers},
    };
    run_scripts(cases);
}

int cmd_print(const char* args) {
    printf("print %s\n", args);
    return 0;
}

int cmd_raise(const char*) { exception(ERR_INV_NUMBER); }

void event_resume(void*) {
    printf("resume\n");
    cmdline_resume();
}

int cmd_hold(const char*) {
    cmdline_suspend();
    // Long enough for the reader to post the next line, which must wait.
    post_event_with_delay(event_resume, nullptr, 100000);
    return 0;
}

TEST(CmdLineScript, HandlersSuspendAndResume) {
    auto add_cmds = [] {
        add_cmdline_cmd("print", "prints its argument", cmd_print);
        add_cmdline_cmd("raise", "raises an error", cmd_raise);
        add_cmdline_cmd("hold", "suspends the interpreter", cmd_hold);
    };
    std::vector<ScriptCase> cases = {
        {"argument text after the blanks", "print   a  b\n", "print a  b\n", "", add_cmds},
        {"an exception is reported and the script goes on", "raise\nprint x\n", "print x\n",
         "Unhandled exception: Invalid number\n", add_cmds},
        {"a line arriving while suspended runs on resume", "hold\nprint after\n", "resume\nprint after\n", "",
         add_cmds},
        {"resume with no held line", "hold\n", "resume\n", "", add_cmds},
    };
    run_scripts(cases);
}

TEST(CmdLineSuspend, UnbalancedCallsAreProgrammingErrors) {
#if VYR_ENABLE_ASSERTS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test_ini_framework();
            cmdline_suspend();
            cmdline_suspend();
        },
        "Assertion failed");
    EXPECT_DEATH(
        {
            test_ini_framework();
            cmdline_resume();
        },
        "Assertion failed");
#else
    GTEST_SKIP() << "assertions are compiled out in this flavour";
#endif
}

// ---- Single-command mode ----

// A stand-in for "connect" (registered before the built-in one, which then
// stays out of the table), so the runner's exit statuses can be checked
// without a peer.
int fake_connect_status = 0;
int cmd_fake_connect(const char* args) {
    printf("connect %s\n", args);
    return fake_connect_status;
}

int pending_error = 0;
void event_finish(void*) {
    printf("finished\n");
    done_cmdline_cmd(pending_error);
}

int keep_ticks = 0;
void event_keep(void*) {
    // The runner would have ended the process at once without keep-alive.
    if (++keep_ticks < 5) {
        post_event_with_delay(event_keep, nullptr, 20000);
        return;
    }
    fflush(stdout);
    _exit(42);
}

void add_single_cmds() {
    add_cmdline_cmd("connect", "fake", cmd_fake_connect);
    add_cmdline_cmd("ok", "succeeds", [](const char*) { return 0; });
    add_cmdline_cmd("code7", "fails with 7", [](const char*) { return 7; });
    add_cmdline_cmd("enoent", "fails through errno", [](const char*) {
        errno = ENOENT;
        return -1;
    });
    add_cmdline_cmd("silent", "fails without a code", [](const char*) {
        errno = 0;
        return -1;
    });
    add_cmdline_cmd("raise", "raises", cmd_raise);
    add_cmdline_cmd("later", "completes later", [](const char*) {
        post_event(event_finish, nullptr);
        return 1;
    });
    add_cmdline_cmd("stay", "keeps the loop busy", [](const char*) {
        post_event(event_keep, nullptr);
        return 0;
    });
}

struct SingleCase {
    const char* name;
    const char* command;
    int keep_alive;
    int connect_status;
    int later_error;
    int status;
    const char* out;
    const char* err;
};

// Which case the child runs; the death test's child runs the test body again,
// so these are set before each EXPECT_EXIT in both processes.
const SingleCase* single_case = nullptr;

TEST(CmdLineSingle, ExitStatusIsTheCommandsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SingleCase cases[] = {
        {"success", "ok", 0, 0, 0, 0, "connect host\n", ""},
        {"error code result", "code7", 0, 0, 0, 7, "connect host\n", ""},
        {"errno result", "enoent", 0, 0, 0, ENOENT, "connect host\n", ""},
        {"failure without a code is still a failure", "silent", 0, 0, 0, ERR_OTHER & 0xff, "connect host\n", ""},
        {"exception", "raise", 0, 0, 0, ERR_INV_NUMBER & 0xff, "connect host\n",
         "Unhandled exception: Invalid number\n"},
        {"unknown command exits 25", "nosuch x", 0, 0, 0, 25, "connect host\n", nullptr},
        {"completion later", "later", 0, 0, 0, 0, "connect host\nfinished\n", ""},
        {"completion later with an error", "later", 0, 0, ERR_EOF, ERR_EOF & 0xff, "connect host\nfinished\n", ""},
        {"an error whose low bits are zero still fails", "later", 0, 0, 0x20100, 1, "connect host\nfinished\n", ""},
        {"failed connect: the command never runs", "ok", 0, ERR_CHANNEL_CLOSED, 0, ERR_CHANNEL_CLOSED & 0xff,
         "connect host\n", ""},
        {"keep-alive keeps the loop running", "stay", 1, 0, 0, 42, "connect host\n", ""},
    };
    TempFiles files;
    int index = 0;
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.name);
        single_case = &c;
        std::string out_path = files.path(std::to_string(index++) + ".out");
        remove(out_path.c_str());
        auto setup = [] {
            fake_connect_status = single_case->connect_status;
            pending_error = single_case->later_error;
            add_single_cmds();
            set_single_command(single_case->keep_alive, "host", single_case->command);
        };
        if (c.err != nullptr) {
            EXPECT_EXIT(run_child(out_path, setup, nullptr, CmdLineMode::SingleCommand), ExitedWithCode(c.status),
                        ::testing::Eq(std::string(c.err)));
        } else {
            EXPECT_EXIT(run_child(out_path, setup, nullptr, CmdLineMode::SingleCommand), ExitedWithCode(c.status),
                        "^Unknown command: nosuch x\nAvailable commands:\n");
        }
        EXPECT_EQ(read_file(out_path), c.out);
    }
}

TEST(CmdLineSingle, UnparsableHostExitsWithTheConnectError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFiles files;
    std::string out_path = files.path("out");
    auto setup = [] { set_single_command(0, "h;=x", "peers"); };
    auto failed = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; };
    EXPECT_EXIT(run_child(out_path, setup, nullptr, CmdLineMode::SingleCommand), failed,
                ::testing::Eq(std::string("Error: Cannot parse peer identifier: h;=x\n")));
    EXPECT_EQ(read_file(out_path), "");
}

TEST(CmdLineStart, BadScriptOrCommandEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*fn)();
        const char* err;
    };
    const Case cases[] = {
        {"null script name", [] { open_script_file(nullptr); }, "Error: Cannot open script file <null>\n"},
        {"missing script", [] { open_script_file("/nonexistent/dir/script"); },
         "Error: Cannot open script file /nonexistent/dir/script\n"},
        {"null host", [] { set_single_command(0, nullptr, "peers"); }, "Error: Cannot send single command\n"},
        {"null command", [] { set_single_command(0, "localhost", nullptr); }, "Error: Cannot send single command\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                test_ini_framework();
                c.fn();
            },
            ExitedWithCode(1), ::testing::Eq(std::string(c.err)));
    }
}

// ---- Channels: a "RAW" transport whose far end is the test ----

RawChannel raw_chan{};             // the channel the interpreter connected, once it did
std::string raw_wire;              // bytes the channel sent that are not yet split into messages
std::vector<std::string> raw_msgs; // messages the channel sent, decoded

ChannelServer* raw_server(PeerServer*) {
    errno = ERR_UNSUPPORTED;
    return nullptr;
}

void raw_connect(PeerServer*, ChannelConnectCallBack callback, void* args) {
    raw_chan = raw_channel_create(child_proto);
    callback(args, 0, raw_chan.c);
}

void add_raw_transport() { add_channel_transport("RAW", raw_server, raw_connect); }

// Takes what the channel sent and decodes the text-mode framing.
void take_raw_messages() {
    if (raw_chan.peer == nullptr)
        return;
    raw_wire += raw_peer_take(raw_chan.peer);
    std::string msg;
    size_t i = 0;
    size_t used = 0;
    while (i + 1 < raw_wire.size() || (i < raw_wire.size() && raw_wire[i] != 3)) {
        char ch = raw_wire[i];
        if (ch != 3) {
            msg.push_back(ch);
            i++;
            continue;
        }
        if (raw_wire[i + 1] == 1) {
            raw_msgs.push_back(msg);
            msg.clear();
            used = i + 2;
        } else {
            msg.push_back(3);
        }
        i += 2;
    }
    raw_wire.erase(0, used);
}

// Runs the loop until the channel has sent `n` messages; the child fails
// with a status of its own when that never happens.
void wait_raw_messages(size_t n) {
    bool ok = pair_run_until([n] {
        take_raw_messages();
        return raw_msgs.size() >= n;
    });
    if (!ok)
        _exit(80 + static_cast<int>(n));
}

std::string field(const std::string& msg, int index) {
    size_t pos = 0;
    for (int i = 0; i < index; i++) pos = msg.find('\0', pos) + 1;
    return msg.substr(pos, msg.find('\0', pos) - pos);
}

void raw_send(std::initializer_list<std::string> fields) { raw_peer_send(raw_chan.peer, pair_frame_message(fields)); }

void print_sent(const std::string& msg) { printf("sent: %s\n", show(msg).c_str()); }

TEST(CmdLineChannel, ConnectServicesAndVyr) {
    std::vector<ScriptCase> cases = {
        {"commands on a connected channel",
         "services\nconnect RAW:\nservices\nvyr X y [1, 2] \"a b\"\nvyr X z\nservices\n",
         " Not connected to a peer.\n"
         " Connection established with RAW\n"
         " Remote services = [FileSystem, X]\n"
         "sent: C|1|X|y|[1,2]|\"a b\"|\n"
         " \"r1\" \n"
         "sent: C|2|X|z|\n"
         "{\"Code\":7,\"Format\":\"No such peer\"} \n"
         " Remote services = [FileSystem, X]\n",
         "",
         [] {
             wait_raw_messages(1); // the interpreter's Hello
             raw_send({"E", "Locator", "Hello", "[\"FileSystem\",\"X\"]"});
             wait_raw_messages(2);
             print_sent(raw_msgs[1]);
             raw_send({"R", field(raw_msgs[1], 1), "", "\"r1\""});
             wait_raw_messages(3);
             print_sent(raw_msgs[2]);
             raw_send({"R", field(raw_msgs[2], 1), "{\"Code\":7,\"Format\":\"No such peer\"}"});
         }},
        {"redirect completes when the new peer's Hello arrives", "connect RAW:\nredirect TCP:10.1.2.3:77\nservices\n",
         " Connection established with RAW\n"
         "sent: Locator redirect\n"
         "host and port sent\n"
         " Remote services = [New, Two]\n",
         "",
         [] {
             wait_raw_messages(1);
             raw_send({"E", "Locator", "Hello", "[\"Locator\"]"});
             wait_raw_messages(2);
             const std::string& m = raw_msgs[1];
             printf("sent: %s %s\n", field(m, 2).c_str(), field(m, 3).c_str());
             if (field(m, 4).find("\"Host\":\"10.1.2.3\",\"Port\":\"77\"") != std::string::npos) {
                 printf("host and port sent\n");
             }
             raw_send({"R", field(m, 1), ""});
             raw_send({"E", "Locator", "Hello", "[\"New\",\"Two\"]"});
         }},
    };
    allow_transport_names_at_exit();
    // The transport is added in the child before any line runs.
    run_scripts_with(cases, add_raw_transport);
}

enum class PeerAction {
    CloseBeforeHello,   // hang up before the channel is connected
    ReplyOk,            // answer the command with a result
    ReplyError,         // answer the command with an error object
    CloseAfterCommand,  // hang up while the command waits for its reply
    CloseAfterRedirect, // accept a redirect, then hang up before the new Hello
};

struct RawSingleCase {
    const char* name;
    const char* command;
    PeerAction action;
    int status;
    const char* err; // a regular expression
};

const RawSingleCase* raw_case = nullptr;

void act_as_peer() {
    wait_raw_messages(1);
    if (raw_case->action == PeerAction::CloseBeforeHello) {
        raw_peer_close(raw_chan.peer);
        return;
    }
    raw_send({"E", "Locator", "Hello", "[\"Locator\"]"});
    wait_raw_messages(2);
    std::string token = field(raw_msgs[1], 1);
    switch (raw_case->action) {
    case PeerAction::CloseBeforeHello:
        break;
    case PeerAction::ReplyOk:
        raw_send({"R", token, "", "\"ok\""});
        break;
    case PeerAction::ReplyError:
        raw_send({"R", token, "{\"Code\":7,\"Format\":\"No such peer\"}"});
        break;
    case PeerAction::CloseAfterCommand:
        raw_peer_close(raw_chan.peer);
        break;
    case PeerAction::CloseAfterRedirect:
        raw_send({"R", token, ""});
        raw_peer_close(raw_chan.peer);
        break;
    }
}

TEST(CmdLineChannel, SingleCommandEndsWithTheChannelsOutcome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    allow_transport_names_at_exit();
    const RawSingleCase cases[] = {
        {"closed before connected", "services", PeerAction::CloseBeforeHello, ERR_CHANNEL_CLOSED & 0xff, "^$"},
        {"vyr answered", "vyr X y", PeerAction::ReplyOk, 0, "^$"},
        {"vyr answered with an error object", "vyr X y", PeerAction::ReplyError, 7, "^$"},
        {"closed while vyr waits", "vyr X y", PeerAction::CloseAfterCommand, ERR_CHANNEL_CLOSED & 0xff,
         "^Reply error 131077: Channel closed\n$"},
        {"redirect refused", "redirect TCP:h:1", PeerAction::ReplyError, 7, "^Reply error -?[0-9]+: No such peer"},
        {"redirected channel closed before the new Hello", "redirect TCP:h:1", PeerAction::CloseAfterRedirect,
         ERR_CHANNEL_CLOSED & 0xff, "^$"},
    };
    TempFiles files;
    int index = 0;
    for (const RawSingleCase& c : cases) {
        SCOPED_TRACE(c.name);
        raw_case = &c;
        std::string out_path = files.path(std::to_string(index++) + ".out");
        auto setup = [] {
            add_raw_transport();
            set_single_command(0, "RAW:", raw_case->command);
        };
        EXPECT_EXIT(run_child(out_path, setup, act_as_peer, CmdLineMode::SingleCommand), ExitedWithCode(c.status),
                    c.err);
    }
}

} // namespace
