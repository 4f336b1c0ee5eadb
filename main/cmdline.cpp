// The command-line interpreter: a reader thread (or the single-command runner)
// hands lines to the dispatch thread one at a time and waits until each has
// completed, including commands that complete later (connect, remote commands).
#include "main/cmdline.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

// Name of the reference the interpreter holds on every channel it opened,
// from the connection until the channel reports that it closed.
constexpr char kCmdLineLock[] = "CmdLine";

// Longest piece of input taken as one line (fgets keeps room for the zero).
constexpr int kLineMax = 1000;

// The command table in registration order. A plain heap array rather than a
// container: it has no destructor, so an exit from any thread never frees it
// under the dispatch thread, and it stays reachable until freed on purpose.
static_assert(std::is_trivially_copyable_v<CmdDesc>);
CmdDesc* cmds = nullptr;
size_t cmd_cnt = 0;
Channel* chan = nullptr;         // current channel, null when not connected
Channel* connect_wait = nullptr; // channel a connect or redirect waits on to become Connected
Protocol* proto = nullptr;       // the session's protocol, given to every channel opened
FILE* infile = nullptr;          // the script, else standard input
CmdLineMode mode = CmdLineMode::Interactive;
char* single_host = nullptr;    // single-command mode: peer to connect to
char* single_command = nullptr; // single-command mode: the command line
int single_keep_alive = 0;      // single-command mode: keep running after success

// Hand-over between the reader thread and the dispatch thread. The mutex and
// condition guard `cmdline_pending` and `last_error`; lock order: this mutex,
// then the event queue's lock.
pthread_mutex_t cmdline_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cmdline_signal = PTHREAD_COND_INITIALIZER;
bool cmdline_pending = false; // a line is being executed
int last_error = 0;           // plain error code of the last completed command
// Dispatch thread only.
bool cmdline_suspended = false; // execution of lines is held
char* cmdline_string = nullptr; // the line that arrived while suspended

// Holds cmdline_mutex for a scope; lock failures are fatal.
class CmdLineLock {
public:
    CmdLineLock() { check_error(pthread_mutex_lock(&cmdline_mutex)); }
    ~CmdLineLock() { pthread_mutex_unlock(&cmdline_mutex); }
    CmdLineLock(const CmdLineLock&) = delete;
    CmdLineLock& operator=(const CmdLineLock&) = delete;
    void wait() { check_error(pthread_cond_wait(&cmdline_signal, &cmdline_mutex)); }
};

struct PeerServerDeleter {
    void operator()(PeerServer* ps) const { peer_server_free(ps); }
};
using PeerServerPtr = std::unique_ptr<PeerServer, PeerServerDeleter>;

bool is_blank(int ch) { return ch == ' ' || ch == '\t'; }

const char* skip_blanks(const char* s) {
    while (is_blank(*s)) s++;
    return s;
}

// The status the process leaves with for a command's error: the code's low 8
// bits, except that a failure never reads as success when those bits are zero.
int exit_status_of(int error) {
    if (error == 0)
        return 0;
    int status = error & 0xff;
    return status != 0 ? status : 1;
}

void free_cmdline_state() {
    for (size_t i = 0; i < cmd_cnt; i++) {
        loc_free(cmds[i].cmd);
        loc_free(cmds[i].help);
    }
    loc_free(cmds);
    cmds = nullptr;
    cmd_cnt = 0;
    loc_free(single_host);
    loc_free(single_command);
    loc_free(cmdline_string);
    single_host = nullptr;
    single_command = nullptr;
    cmdline_string = nullptr;
}

// Runs on the dispatch thread, so that the process ends between events and
// never under a handler of another thread.
void event_exit(void* arg) {
    fflush(stdout);
    fflush(stderr);
    free_cmdline_state();
    exit(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

void event_free_state(void*) { free_cmdline_state(); }

void event_cmd_done(void* arg) {
    int error = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    fflush(stdout);
    CmdLineLock lock;
    last_error = error;
    cmdline_pending = false;
    check_error(pthread_cond_signal(&cmdline_signal));
}

// Completes the running command. Every failure stays a failure: a code with
// no plain code behind it becomes ERR_OTHER.
void cmdline_done(int error) {
    int code = error != 0 ? get_error_code(error) : 0;
    if (error != 0 && code == 0)
        code = ERR_OTHER;
    post_event(event_cmd_done, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

// Handler result to completion: 0 done, 1 pending, above 1 that code,
// negative the code in errno (never 0).
void complete_handler_result(int res, int saved_errno) {
    if (res == 1)
        return;
    if (res == 0) {
        cmdline_done(0);
    } else if (res > 1) {
        cmdline_done(res);
    } else {
        cmdline_done(saved_errno != 0 ? saved_errno : ERR_OTHER);
    }
}

void print_unknown_command(const char* line) {
    fprintf(stderr, "Unknown command: %s\n", line);
    fprintf(stderr, "Available commands:\n");
    for (size_t i = 0; i < cmd_cnt; i++) fprintf(stderr, "  %-10s - %s\n", cmds[i].cmd, cmds[i].help);
}

void run_cmd_line(const char* text) {
    const char* line = skip_blanks(text);
    if (*line == 0 || *line == '#') {
        cmdline_done(0);
        return;
    }
    for (size_t i = 0; i < cmd_cnt; i++) {
        const CmdDesc& d = cmds[i];
        size_t n = strlen(d.cmd);
        if (strncmp(line, d.cmd, n) != 0)
            continue;
        if (line[n] != 0 && !is_blank(line[n]))
            continue;
        const char* args = skip_blanks(line + n);
        CmdLineHandler hnd = d.hnd;
        int res = 0;
        int saved_errno = 0;
        int error = trap_run([&] {
            errno = 0;
            res = hnd(args);
            saved_errno = errno;
        });
        if (error != 0) {
            fprintf(stderr, "Unhandled exception: %s\n", errno_to_str(error));
            cmdline_done(error);
            return;
        }
        complete_handler_result(res, saved_errno);
        return;
    }
    print_unknown_command(line);
    cmdline_done(ERR_INV_COMMAND);
}

void event_cmd_line(void* arg) {
    char* line = static_cast<char*>(arg);
    if (cmdline_suspended) {
        VYR_ASSERT(cmdline_string == nullptr);
        loc_free(cmdline_string);
        cmdline_string = line;
        return;
    }
    run_cmd_line(line);
    loc_free(line);
}

// Reader side: posts a copy of the line and marks a command pending.
void post_line(const char* line) {
    CmdLineLock lock;
    post_event(event_cmd_line, loc_strdup(line));
    cmdline_pending = true;
}

void wait_not_pending() {
    CmdLineLock lock;
    while (cmdline_pending) lock.wait();
}

void* cmdline_reader(void*) noexcept {
    char buf[kLineMax];
    for (;;) {
        wait_not_pending();
        if (mode == CmdLineMode::Interactive) {
            fflush(stdout);
            fflush(stderr);
            fputs("> ", stdout);
            fflush(stdout);
        }
        if (fgets(buf, sizeof(buf), infile) == nullptr) {
            post_line("exit");
            return nullptr;
        }
        size_t len = strlen(buf);
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = 0;
        post_line(buf);
    }
}

// Posts a line and waits for its completion; returns its plain error code.
int run_line_and_wait(const char* line) {
    CmdLineLock lock;
    post_event(event_cmd_line, loc_strdup(line));
    cmdline_pending = true;
    while (cmdline_pending) lock.wait();
    return last_error;
}

void* cmdline_runner(void*) noexcept {
    char* connect_line = loc_strdup2("connect ", single_host);
    int error = run_line_and_wait(connect_line);
    loc_free(connect_line);
    if (error == 0)
        error = run_line_and_wait(single_command);
    if (error == 0 && single_keep_alive) {
        post_event(event_free_state, nullptr);
        return nullptr;
    }
    post_event(event_exit, reinterpret_cast<void*>(static_cast<intptr_t>(exit_status_of(error))));
    return nullptr;
}

// ---- Channel callbacks ----

void cmd_channel_connected(Channel* c) {
    if (c != connect_wait)
        return;
    connect_wait = nullptr;
    cmdline_done(0);
}

void cmd_channel_disconnected(Channel* c) {
    if (c == chan)
        chan = nullptr;
    // A connect or redirect still waiting on this channel would wait forever.
    if (c == connect_wait) {
        connect_wait = nullptr;
        cmdline_done(ERR_CHANNEL_CLOSED);
    }
    protocol_release(c->protocol);
    channel_unlock_with_msg(c, kCmdLineLock);
}

void connect_done(void*, int error, Channel* c) {
    if (error != 0) {
        fprintf(stderr, "Error: Cannot connect: %s\n", errno_to_str(error));
        cmdline_done(error);
        return;
    }
    // Keeps `c` readable here even if it closes while starting.
    ChannelRef hold(c, nullptr);
    c->connected = cmd_channel_connected;
    c->disconnected = cmd_channel_disconnected;
    c->protocol = proto;
    protocol_reference(proto);
    channel_lock_with_msg(c, kCmdLineLock);
    chan = c;
    connect_wait = c;
    channel_start(c);
    printf(" Connection established with %s\n", c->peer_name != nullptr ? c->peer_name : "");
    fflush(stdout);
}

void vyr_reply(Channel* c, void*, int error) {
    if (error != 0) {
        fprintf(stderr, "Reply error %d: %s\n", error, errno_to_str(error));
        cmdline_done(error);
        return;
    }
    std::string raw;
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            break;
        raw.push_back(static_cast<char>(ch));
    }
    std::string shown = raw;
    for (char& ch : shown) {
        if (ch == 0)
            ch = ' ';
    }
    fwrite(shown.data(), 1, shown.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    // The reply's first field is its error object: a command that the peer
    // answered with an error has failed, even though the reply itself arrived.
    ByteArrayInputStream bis;
    InputStream* inp = create_byte_array_input_stream(&bis, raw.data(), raw.size());
    int reply_error = 0;
    int raised = trap_run([&] { reply_error = read_errno(inp); });
    cmdline_done(raised != 0 ? raised : reply_error);
}

void redirect_done(Channel* c, void*, int error) {
    if (error != 0) {
        fprintf(stderr, "Reply error %d: %s\n", error, errno_to_str(error));
        cmdline_done(error);
        return;
    }
    if (is_channel_closed(c)) {
        cmdline_done(ERR_CHANNEL_CLOSED);
        return;
    }
    // The channel now waits for the Hello of the peer it leads to.
    connect_wait = c;
}

// ---- Built-in commands ----

int cmd_exit(const char*) {
    fflush(stdout);
    fflush(stderr);
    free_cmdline_state();
    exit(0);
}

int cmd_vyr(const char* args) {
    if (chan == nullptr) {
        fprintf(stderr, "Error: Channel not connected, use 'connect' command\n");
        errno = ERR_CHANNEL_CLOSED;
        return -1;
    }
    const char* p = skip_blanks(args);
    const char* s = p;
    while (*p != 0 && !is_blank(*p)) p++;
    std::string service(s, p);
    p = skip_blanks(p);
    s = p;
    while (*p != 0 && !is_blank(*p)) p++;
    std::string name(s, p);
    if (service.empty() || name.empty()) {
        fprintf(stderr, "Error: Expected at least service and command name arguments\n");
        errno = EINVAL;
        return -1;
    }
    protocol_send_command(chan, service.c_str(), name.c_str(), vyr_reply, nullptr);
    cmdline_write_vyr_args(&chan->out, skip_blanks(p));
    write_stream(&chan->out, MARKER_EOM);
    return 1;
}

int print_peer(PeerServer* ps, void*) {
    printf("  %s", ps->id != nullptr ? ps->id : "");
    const char* name = peer_server_getprop(ps, PEER_PROP_NAME, nullptr);
    if (name != nullptr)
        printf(", %s", name);
    printf("\n");
    return 0;
}

int cmd_peers(const char*) {
    printf("Peers:\n");
    peer_server_iter(print_peer, nullptr);
    fflush(stdout);
    return 0;
}

int cmd_peerinfo(const char* args) {
    PeerServer* ps = peer_server_find(args);
    if (ps == nullptr) {
        fprintf(stderr, "Error: Cannot find id: %s\n", args);
        errno = ERR_UNKNOWN_PEER;
        return -1;
    }
    printf("Peer information: %s\n", args);
    printf("  ID: %s\n", ps->id);
    for (unsigned i = 0; i < ps->ind; i++) printf("  %s: %s\n", ps->list[i].name, ps->list[i].value);
    std::string flags = "  ";
    bool first = true;
    auto add = [&](const char* text) {
        if (!first)
            flags += ", ";
        flags += text;
        first = false;
    };
    if (ps->flags & PS_FLAG_LOCAL)
        add("local");
    if (ps->flags & PS_FLAG_PRIVATE)
        add("private");
    if (ps->flags & PS_FLAG_DISCOVERABLE)
        add("discoverable");
    unsigned rest = ps->flags & ~(PS_FLAG_LOCAL | PS_FLAG_PRIVATE | PS_FLAG_DISCOVERABLE);
    if (rest != 0 || first) {
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%x", rest);
        add(hex);
    }
    printf("%s\n", flags.c_str());
    fflush(stdout);
    return 0;
}

int cmd_connect(const char* args) {
    PeerServerPtr ps(channel_peer_from_url(args));
    if (ps == nullptr) {
        fprintf(stderr, "Error: Cannot parse peer identifier: %s\n", args);
        errno = EINVAL;
        return -1;
    }
    channel_connect(ps.get(), connect_done, nullptr);
    return 1;
}

int cmd_redirect(const char* args) {
    if (chan == nullptr || chan->state != ChannelStateConnected) {
        fprintf(stderr, "Error: Channel not connected, use 'connect' command\n");
        errno = ERR_CHANNEL_CLOSED;
        return -1;
    }
    PeerServerPtr ps(channel_peer_from_url(args));
    if (ps == nullptr) {
        fprintf(stderr, "Error: Cannot parse peer identifier: %s\n", args);
        errno = EINVAL;
        return -1;
    }
    send_redirect_command_by_props(chan, ps.get(), redirect_done, nullptr);
    return 1;
}

int cmd_services(const char*) {
    if (chan == nullptr) {
        printf(" Not connected to a peer.\n");
        fflush(stdout);
        return 0;
    }
    printf(" Remote services = [");
    for (int i = 0; i < chan->peer_service_cnt; i++) printf("%s%s", i > 0 ? ", " : "", chan->peer_service_list[i]);
    printf("]\n");
    fflush(stdout);
    return 0;
}

void start_thread(void* (*entry)(void*) noexcept) {
    pthread_t thread;
    check_error(pthread_create(&thread, &pthread_create_attr, entry, nullptr));
    check_error(pthread_detach(thread));
}

} // namespace

void cmdline_write_vyr_args(OutputStream* out, const char* text) {
    const char* p = text;
    int depth = 0;       // open "[" and "{" outside strings
    bool in_arg = false; // bytes of an argument were written since its separator
    while (*p != 0) {
        char ch = *p++;
        if (ch == '"') {
            write_stream(out, ch);
            in_arg = true;
            while (*p != 0) {
                char sc = *p++;
                write_stream(out, static_cast<unsigned char>(sc));
                if (sc == '\\' && *p != 0) {
                    write_stream(out, static_cast<unsigned char>(*p++));
                } else if (sc == '"') {
                    break;
                }
            }
            continue;
        }
        if (is_blank(ch)) {
            if (depth > 0)
                continue;
            while (is_blank(*p)) p++;
            if (in_arg)
                write_stream(out, 0);
            in_arg = false;
            continue;
        }
        if (ch == '[' || ch == '{')
            depth++;
        if ((ch == ']' || ch == '}') && depth > 0)
            depth--;
        write_stream(out, static_cast<unsigned char>(ch));
        in_arg = true;
    }
    if (in_arg)
        write_stream(out, 0);
}

int add_cmdline_cmd(const char* name, const char* help, CmdLineHandler hnd) {
    VYR_ASSERT(is_dispatch_thread());
    if (name == nullptr || help == nullptr || hnd == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    for (size_t i = 0; i < cmd_cnt; i++) {
        if (strcmp(cmds[i].cmd, name) == 0) {
            errno = EEXIST;
            return -EEXIST;
        }
    }
    cmds = static_cast<CmdDesc*>(loc_realloc(cmds, (cmd_cnt + 1) * sizeof(CmdDesc)));
    cmds[cmd_cnt++] = CmdDesc{loc_strdup(name), loc_strdup(help), hnd};
    return 0;
}

void done_cmdline_cmd(int error) { cmdline_done(error); }

void cmdline_suspend() {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(!cmdline_suspended);
    cmdline_suspended = true;
}

void cmdline_resume() {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(cmdline_suspended);
    cmdline_suspended = false;
    if (cmdline_string == nullptr)
        return;
    char* line = cmdline_string;
    cmdline_string = nullptr;
    post_event(event_cmd_line, line);
}

void open_script_file(const char* name) {
    FILE* f = name != nullptr ? fopen(name, "re") : nullptr;
    if (f == nullptr) {
        fprintf(stderr, "Error: Cannot open script file %s\n", name != nullptr ? name : "<null>");
        exit(1);
    }
    infile = f;
}

void set_single_command(int keep_alive, const char* host, const char* command) {
    if (host == nullptr || command == nullptr) {
        fprintf(stderr, "Error: Cannot send single command\n");
        exit(1);
    }
    loc_free(single_host);
    loc_free(single_command);
    single_host = loc_strdup(host);
    single_command = loc_strdup(command);
    single_keep_alive = keep_alive;
}

void ini_cmdline_handler(CmdLineMode m, Protocol* p) {
    mode = m;
    proto = p;
    add_cmdline_cmd("exit", "quit the program", cmd_exit);
    add_cmdline_cmd("vyr", "send VYR command", cmd_vyr);
    add_cmdline_cmd("peers", "show list of known peers", cmd_peers);
    add_cmdline_cmd("peerinfo", "show info about a peer", cmd_peerinfo);
    add_cmdline_cmd("connect", "connect a peer", cmd_connect);
    add_cmdline_cmd("redirect", "redirect connection to another peer", cmd_redirect);
    add_cmdline_cmd("services", "display list of services for the current connection", cmd_services);
    if (infile == nullptr)
        infile = stdin;
    switch (m) {
    case CmdLineMode::Script:
    case CmdLineMode::Interactive:
        start_thread(cmdline_reader);
        return;
    case CmdLineMode::SingleCommand:
        if (single_host == nullptr || single_command == nullptr) {
            fprintf(stderr, "Error: Cannot send single command\n");
            exit(1);
        }
        start_thread(cmdline_runner);
        return;
    }
}
