// The Terminals service: a launch picks the shell and its environment and
// starts it with process start on a new pseudo-terminal; the record lives
// until the shell exits, which "exit" and the launching channel's close
// only ask for with a signal.
#include "services/terminals.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/process_start.h"

namespace {

inline constexpr char kTerminals[] = "Terminals";

// Allocated zeroed by command_launch and released with loc_free in terminal_exited, so no
// constructor or destructor runs: the fields have to stay plain data, which is why the two names
// are char arrays and not std::string.
struct TerminalSession {
    LINK link;              // in `terms_list`, newest first
    VYRBroadcastGroup* bcg; // the launching channel's group (one reference held), or null
    StartedProcess* prs;    // the shell
    char pty_type[256];     // as the client asked, may be empty
    char encoding[256];     // may be empty
    int exit_requested;     // the ending signal was sent
    Channel* channel;       // the launching channel, held while the record lives
};

// The empty list is a head linked to itself, so walks end when they come back to `&terms_list` and
// never meet a null link.
LINK terms_list = {&terms_list, &terms_list};

// Valid for the link of a record only; the list head is not inside a TerminalSession, so loops
// test for it first.
TerminalSession* link2term(LINK* l) { return VYR_CONTAINER_OF(l, TerminalSession, link); }

// Returns a static buffer that the next call overwrites: write the ID out before asking for
// another. Process 1234 gives "T1234".
const char* tid2id(int pid) {
    static char buf[64];
    std::snprintf(buf, sizeof(buf), "T%d", pid);
    return buf;
}

// "T" and a non-zero decimal number naming a listed terminal's shell.
TerminalSession* find_terminal(const char* id) {
    // An empty string fails on its first character, so `id[1]` is read only when it exists.
    if (id[0] != 'T' || id[1] == 0)
        return nullptr;
    long long n = 0;
    for (const char* p = id + 1; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return nullptr;
        n = n * 10 + (*p - '0');
        // Checked after each digit, so n is at most 2147483647 before the next multiplication and
        // the long long cannot overflow, however long the ID is. "T2147483648" is refused at its
        // last digit.
        if (n > INT32_MAX)
            return nullptr;
    }
    if (n == 0)
        return nullptr;
    // Records leave the list in terminal_exited, so the ID of a shell whose exit was handled finds
    // nothing.
    for (LINK* l = terms_list.next; l != &terms_list; l = l->next) {
        TerminalSession* t = link2term(l);
        if (get_process_pid(t->prs) == n)
            return t;
    }
    return nullptr;
}

void write_event_head(OutputStream* out, const char* name) { protocol_begin_event(out, kTerminals, name); }

// Writes the comma, the name and the colon; the caller must write the value next.
void write_member(OutputStream* out, const char* name, bool first) {
    if (!first)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// The terminal object that both "launch" and "getContext" reply with. Members without a value are
// left out rather than sent empty.
void write_context(OutputStream* out, TerminalSession* t) {
    const int pid = get_process_pid(t->prs);
    write_stream(out, '{');
    write_member(out, "ProcessID", true);
    json_write_string(out, pid2id(pid, 0));
    if (t->pty_type[0] != 0) {
        write_member(out, "PtyType", false);
        json_write_string(out, t->pty_type);
    }
    if (t->encoding[0] != 0) {
        write_member(out, "Encoding", false);
        json_write_string(out, t->encoding);
    }
    unsigned width = 0;
    unsigned height = 0;
    // The size is asked for at each call and not kept in the record, so a "setWinSize" made in
    // between shows here.
    get_process_tty_win_size(t->prs, &width, &height);
    write_member(out, "Width", false);
    json_write_ulong(out, width);
    write_member(out, "Height", false);
    json_write_ulong(out, height);
    static const char* const names[] = {"StdInID", "StdOutID", "StdErrID"};
    for (int i = 0; i < 3; i++) {
        const char* id = get_process_stream_id(t->prs, i);
        if (id == nullptr)
            continue;
        write_member(out, names[i], false);
        json_write_string(out, id);
    }
    write_member(out, "ID", false);
    json_write_string(out, tid2id(pid));
    write_stream(out, '}');
}

// SIGHUP asks a shell that is up (it printed something) to end; one that
// has printed nothing may not handle it yet.
int end_shell(TerminalSession* t) {
    const int sig = get_process_out_state(t->prs) ? SIGHUP : SIGKILL;
    // Set before the signal is sent and kept even if kill fails; it makes channel_close_listener
    // pass over this shell. The record itself stays listed until terminal_exited runs.
    t->exit_requested = 1;
    return kill(get_process_pid(t->prs), sig) < 0 ? errno : 0;
}

// The exit callback given to start_process, and the one place where a listed record ends. The
// event goes first, as it needs the group and the process; then the record is unlinked, the
// references taken in command_launch are dropped, and the memory is freed last.
void terminal_exited(void* args) {
    auto* t = static_cast<TerminalSession*>(args);
    const int pid = get_process_pid(t->prs);
    // Widens the code with its sign: -1 is sent as 18446744073709551615, not as 4294967295.
    const uint64_t code =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(get_process_exit_code(t->prs))));
    // An error raised while writing the event is caught here, so that the cleanup below still
    // runs; otherwise the record would stay listed and keep its channel and group held.
    int error = trap_run([&] {
        if (t->bcg == nullptr)
            return;
        OutputStream* out = &t->bcg->out;
        write_event_head(out, "exited");
        json_write_string(out, tid2id(pid));
        write_stream(out, 0);
        json_write_uint64(out, code);
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    });
    if (error != 0)
        trace(LOG_ALWAYS, "Exception sending terminal exited event: %d %s", error, errno_to_str(error));
    list_remove(&t->link);
    if (t->bcg != nullptr)
        broadcast_group_unlock(t->bcg);
    channel_unlock_with_msg(t->channel, kTerminals);
    loc_free(t);
}

// Adds name=value, replacing an entry of that name, or only when there is
// none yet.
void envp_add(std::vector<std::string>& env, const char* name, const char* value, bool replace) {
    const size_t len = std::strlen(name);
    for (std::string& e : env) {
        // The size test makes `e[len]` a real character, and the '=' test keeps a longer name from
        // matching: for "HOME", the entry "HOMEDIR=/x" has 'D' at index 4 and is passed over.
        if (e.size() > len && e.compare(0, len, name) == 0 && e[len] == '=') {
            if (replace)
                e = std::string(name) + "=" + value;
            return;
        }
    }
    env.push_back(std::string(name) + "=" + value);
}

// The shell to start: bash, bash under /usr/local, or sh; -1 with the first
// failure's code and "Cannot start /bin/bash" when none is there.
int choose_shell(std::string* shell) {
    static const char kBash[] = "/bin/bash";
    struct stat st;
    if (stat(kBash, &st) == 0) {
        *shell = kBash;
        return 0;
    }
    // Saved at once because the stat calls below overwrite errno, and the failure reported is the
    // one for /bin/bash.
    const int error = errno;
    // Only a missing file leads to the other shells; another failure, such as EACCES, is reported
    // as it is.
    if (error == ENOENT) {
        char local[64];
        std::snprintf(local, sizeof(local), "/usr/local%s", kBash);
        for (const char* s : {static_cast<const char*>(local), "/bin/sh"}) {
            if (stat(s, &st) == 0) {
                *shell = s;
                return 0;
            }
        }
    }
    set_fmt_errno(error, "Cannot start %s", kBash);
    return -1;
}

// Called by json_read_array for each element. The text is copied into the vector, so the allocated
// string is freed here; a null becomes an empty string.
void read_string_array(InputStream* inp, void* arg) {
    char* s = json_read_alloc_string(inp);
    static_cast<std::vector<std::string>*>(arg)->push_back(s != nullptr ? s : "");
    loc_free(s);
}

// Reads the whole message before acting on it, so the input is consumed even when no shell can be
// started. Any failure then ends in the same reply: the error and null.
void command_launch(const char* token, Channel* c) {
    char pty_type[256];
    char encoding[256];
    std::vector<std::string> env;
    json_read_string(&c->inp, pty_type, sizeof(pty_type));
    json_test_char(&c->inp, 0);
    json_read_string(&c->inp, encoding, sizeof(encoding));
    json_test_char(&c->inp, 0);
    json_read_array(&c->inp, read_string_array, &env);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    std::string shell;
    int error = choose_shell(&shell) < 0 ? errno : 0;
    TerminalSession* t = nullptr;
    if (error == 0) {
        // The explicit arguments win over the client's list, while the agent's own values below
        // only fill gaps: with "TERM=dumb" and "HOME=/x" in the list and type "xterm", the shell
        // gets TERM=xterm and HOME=/x.
        if (pty_type[0] != 0)
            envp_add(env, "TERM", pty_type, true);
        if (encoding[0] != 0)
            envp_add(env, "LANG", encoding, true);
        envp_add(env, "SHELL", shell.c_str(), true);
        for (const char* name : {"USER", "LOGNAME", "HOME", "PATH"})
            if (const char* value = std::getenv(name))
                envp_add(env, name, value, false);
        // These pointers lead into the strings of `env`, so `env` must not change from here until
        // start_process returns.
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* args[] = {shell.data(), const_cast<char*>("-l"), nullptr};

        // Allocated before the start because start_process needs its address twice: as the
        // argument of the exit callback and as the place for the process handle.
        t = static_cast<TerminalSession*>(loc_alloc_zero(sizeof(TerminalSession)));
        ProcessStartOptions opts{};
        opts.envp = envp.data();
        // Taken from the agent's environment, even when the client's list sets another HOME.
        opts.dir = std::getenv("HOME");
        opts.exe = shell.c_str();
        opts.args = args;
        opts.use_terminal = 1;
        opts.service = kTerminals;
        opts.exit_cb = terminal_exited;
        opts.exit_args = t;
        int selfattach = 0;
        // On failure the record is not yet listed and holds no references, so freeing its memory
        // is enough.
        if (start_process(c, &opts, &selfattach, &t->prs) < 0) {
            error = errno;
            loc_free(t);
            t = nullptr;
        }
    }
    if (t != nullptr) {
        // References are taken only for a shell that did start, and terminal_exited gives them
        // back. It also unlinks the record, so the record must be listed before that callback can
        // run.
        t->bcg = c->bcg;
        if (t->bcg != nullptr)
            broadcast_group_lock(t->bcg);
        t->channel = c;
        channel_lock_with_msg(c, kTerminals);
        strlcpy(t->pty_type, pty_type, sizeof(t->pty_type));
        strlcpy(t->encoding, encoding, sizeof(t->encoding));
        list_add_first(&t->link, &terms_list);
    }
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    if (t != nullptr)
        write_context(&c->out, t);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_context(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    TerminalSession* t = find_terminal(id);
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, t == nullptr ? ERR_INV_CONTEXT : 0);
    if (t != nullptr)
        write_context(&c->out, t);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// The reply tells only whether the signal could be sent; the end of the shell is announced later
// by the "exited" event.
void command_exit(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    TerminalSession* t = find_terminal(id);
    protocol_send_reply(&c->out, token, t == nullptr ? ERR_INV_CONTEXT : end_shell(t));
}

void command_set_win_size(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    const unsigned long width = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    const unsigned long height = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    TerminalSession* t = find_terminal(id);
    int error = 0;
    int changed = 0;
    if (t == nullptr)
        error = ERR_INV_CONTEXT;
    else if (width > UINT16_MAX || height > UINT16_MAX)
        error = EINVAL;
    else if (set_process_tty_win_size(t->prs, static_cast<unsigned>(width), static_cast<unsigned>(height), &changed) <
             0)
        error = errno;
    // `changed` stays 0 when the ID is unknown or the size is out of range, so `t` is not null
    // here. Setting the same size again need not produce an event.
    if (changed && t->bcg != nullptr) {
        unsigned w = 0;
        unsigned h = 0;
        // Reports the size read back from the process, not the numbers requested.
        get_process_tty_win_size(t->prs, &w, &h);
        OutputStream* out = &t->bcg->out;
        write_event_head(out, "winSizeChanged");
        json_write_string(out, tid2id(get_process_pid(t->prs)));
        write_stream(out, 0);
        json_write_ulong(out, w);
        write_stream(out, 0);
        json_write_ulong(out, h);
        write_stream(out, 0);
        write_stream(out, MARKER_EOM);
    }
    protocol_send_reply(&c->out, token, error);
}

// end_shell only sends a signal and leaves the list alone, so walking on through `l->next` is
// valid. Each record keeps its channel locked until its shell has exited, which may be well after
// this call.
void channel_close_listener(Channel* c) {
    for (LINK* l = terms_list.next; l != &terms_list; l = l->next) {
        TerminalSession* t = link2term(l);
        if (t->channel != c || t->exit_requested)
            continue;
        trace(LOG_ALWAYS, "Terminal is left launched: %s", tid2id(get_process_pid(t->prs)));
        end_shell(t);
    }
}

} // namespace

// The close listener is not tied to `proto`; it picks out the terminals of the closing channel by
// itself.
void ini_terminals_service(Protocol* proto) {
    add_channel_close_listener(channel_close_listener);
    add_command_handler(proto, kTerminals, "getContext", command_get_context);
    add_command_handler(proto, kTerminals, "launch", command_launch);
    add_command_handler(proto, kTerminals, "exit", command_exit);
    add_command_handler(proto, kTerminals, "setWinSize", command_set_win_size);
}
