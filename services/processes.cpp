// The Processes services: /proc listings and context objects, signals and
// signal masks, attach and detach, and program start through process start.
#include "services/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/process_start.h"
#include "services/runctrl.h"
#include "services/signames.h"
#include "services/sigsets.h"
#include "services/waitpid.h"

// Answers the process commands of a remote client in one pattern: a handler reads its whole
// message, looks up or acts on a process, then writes a reply that starts with the token and an
// error. Process data comes from /proc, while contexts exist only for what the agent has attached.
// Attaching ends later, so its reply waits in a heap request that holds the channel until a
// callback writes it. A start gathers its options, forks through start_process and either replies
// at once or goes on into that same deferred attach.
extern char** environ;

namespace {

inline constexpr char kProcesses[] = "Processes";
inline constexpr char kProcessesV1[] = "ProcessesV1";
// Indexed by the protocol version, 0 or 1, that ini_processes_service registers and command_start
// gets back as its client data.
const char* const PROCESSES[] = {kProcesses, kProcessesV1};

// The pending reply of an "attach", or of a "start" with attach (which also
// carries the signal sets for the new contexts): the channel is held until
// it is written.
struct ProcessAttachRequest {
    // Locked before context_attach and unlocked by the callback, or by the command itself when
    // context_attach fails at once. Both use the same kProcesses label, whichever service the
    // command came through.
    Channel* channel;
    char token[256];
    // Copies owned by the request. A plain "attach" leaves them zeroed and attach_done does not
    // look at them.
    SignalSet sig_dont_stop;
    int set_dont_stop;
    SignalSet sig_dont_pass;
    int set_dont_pass;
};

void write_error_reply(Channel* c, const char* token, int error) { protocol_send_reply(&c->out, token, error); }

// Reads the one context ID argument and the end of the message.
void read_id_argument(Channel* c, char* id, size_t size) {
    // A zero byte ends each argument and MARKER_EOM the message. Handlers take in all of it before
    // they write a reply.
    json_read_string(&c->inp, id, size);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

// ---- Context objects ----

// The first line of a /proc file of the pid, up to `size` - 1 bytes; "" when
// it cannot be read. /proc/<pid>/cmdline ends its first line with a zero.
std::string read_proc_line(int pid, const char* name, size_t size) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
    // Close-on-exec keeps this descriptor out of the programs that the agent starts.
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "";
    std::string buf(size - 1, '\0');
    ssize_t n = -1;
    do {
        n = read(fd.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    // Zero bytes is a normal result here: the cmdline of a kernel thread is empty, which
    // process_name relies on to fall back to the status file.
    if (n <= 0)
        return "";
    buf.resize(static_cast<size_t>(n));
    // The length 2 is needed because the literal starts with a zero byte and would otherwise make
    // an empty search set. A cmdline of "/bin/ls", zero, "-l", zero thus gives "/bin/ls".
    size_t end = buf.find_first_of(std::string("\0\n", 2));
    return end == std::string::npos ? buf : buf.substr(0, end);
}

// The name of a process: its first argument, or the "[name]" of its status
// (kernel threads have no arguments), or its ID.
std::string process_name(int pid) {
    std::string name = read_proc_line(pid, "cmdline", 256);
    if (!name.empty())
        return name;
    std::string status = read_proc_line(pid, "status", 256);
    size_t colon = status.find(':');
    // For "Name:\tkthreadd" the colon is at 4, the search from 5 skips the tab, and the result is
    // "[kthreadd]".
    if (colon != std::string::npos && status.compare(0, colon, "Name") == 0) {
        size_t start = status.find_first_not_of(" \t", colon + 1);
        return "[" + (start == std::string::npos ? std::string() : status.substr(start)) + "]";
    }
    return pid2id(pid, 0);
}

// Writes the JSON object that describes a process in the replies of "getContext" and "start". The
// process need not be attached: "Attached" appears only when a context exists, and the stream IDs
// only for a program that find_process knows as started here.
void write_context(OutputStream* out, int pid) {
    write_stream(out, '{');
    json_write_string(out, "Name");
    write_stream(out, ':');
    json_write_string(out, process_name(pid).c_str());
    write_stream(out, ',');
    json_write_string(out, "CanTerminate");
    write_stream(out, ':');
    json_write_boolean(out, 1);
    if (context_find_from_pid(pid, 0) != nullptr) {
        write_stream(out, ',');
        json_write_string(out, "Attached");
        write_stream(out, ':');
        json_write_boolean(out, 1);
    }
    if (StartedProcess* prs = find_process(pid)) {
        static const char* const names[] = {"StdInID", "StdOutID", "StdErrID"};
        for (int i = 0; i < 3; i++) {
            const char* id = get_process_stream_id(prs, i);
            // A stream may be absent, in which case its key is left out instead of being written
            // as null.
            if (id == nullptr)
                continue;
            write_stream(out, ',');
            json_write_string(out, names[i]);
            write_stream(out, ':');
            json_write_string(out, id);
        }
    }
    write_stream(out, ',');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, pid2id(pid, 0));
    write_stream(out, '}');
}

// ---- Signal sets ----

// A set of members below 64 is one number with bit n for signal n; any
// higher member makes it an array of the members.
void write_sigset(OutputStream* out, const SignalSet* set) {
    // The first pass builds the number and finds out whether it is enough; the array needs a
    // second pass from -1. Members 2 and 9 give 4 + 512 = 516, members 2 and 64 give [2,64], and
    // an empty set gives 0.
    int n = -1;
    uint64_t bits = 0;
    bool small = true;
    while (sigset_get_next(set, &n)) {
        if (n >= 64)
            small = false;
        else
            bits |= uint64_t{1} << n;
    }
    if (small) {
        json_write_uint64(out, bits);
        return;
    }
    write_stream(out, '[');
    n = -1;
    bool first = true;
    while (sigset_get_next(set, &n)) {
        if (!first)
            write_stream(out, ',');
        json_write_long(out, n);
        first = false;
    }
    write_stream(out, ']');
}

// Element reader for the array form. The number is consumed before its range is checked, so a
// value that does not fit an int is dropped without upsetting the rest of the array.
void read_sigset_bit(InputStream* inp, void* arg) {
    const long n = json_read_long(inp);
    if (n >= 0 && n <= INT32_MAX)
        sigset_set(static_cast<SignalSet*>(arg), static_cast<int>(n), 1);
}

// Reads a set into an empty `set`; 1 when one was given, 0 for null.
int read_sigset(InputStream* inp, SignalSet* set) {
    // Null and an empty set are different answers: null returns 0 and lets the caller apply
    // defaults, while 0 or [] returns 1 with no members. The first character alone picks the form,
    // and 516 sets signals 2 and 9.
    const int ch = json_peek(inp);
    if (ch == 'n') {
        json_skip_object(inp);
        return 0;
    }
    if (ch == '[') {
        json_read_array(inp, read_sigset_bit, set);
        return 1;
    }
    const uint64_t bits = json_read_uint64(inp);
    for (int i = 0; i < 64; i++)
        if ((bits >> i) & 1)
            sigset_set(set, i, 1);
    return 1;
}

// Used when the client gave no set of its own. Adds to the set, so apply_sigsets clears it first.
void set_default_dont_stop(SignalSet* set) {
    sigset_set(set, SIGCHLD, 1);
    sigset_set(set, SIGPIPE, 1);
    sigset_set(set, SIGWINCH, 1);
}

// Gives a context the signal sets of a start or of "setSignalMask".
void apply_sigsets(Context* ctx, const SignalSet* dont_stop, int set_dont_stop, const SignalSet* dont_pass,
                   int set_dont_pass) {
    // Both old sets go first, so this replaces and never merges. Without a given set,
    // signals_dont_stop gets the three defaults and signals_dont_pass stays empty.
    sigset_clear(&ctx->signals_dont_stop);
    sigset_clear(&ctx->signals_dont_pass);
    if (set_dont_stop)
        sigset_copy(&ctx->signals_dont_stop, dont_stop);
    else
        set_default_dont_stop(&ctx->signals_dont_stop);
    if (set_dont_pass)
        sigset_copy(&ctx->signals_dont_pass, dont_pass);
}

// The process ID of a "P<n>" text, 0 for anything else (thread IDs included).
int process_id_of(const char* id) {
    int parent = 0;
    const int pid = id2pid(id, &parent);
    return parent == 0 ? pid : 0;
}

// Completion of "attach", with the error or 0. The client may have disconnected meanwhile, so the
// reply is skipped on a closed channel, but the unlock and the free happen either way. The reply
// comes before the unlock because the lock is what keeps the channel usable.
void attach_done(int error, Context*, void* client_data) {
    ProcessAttachRequest* req = static_cast<ProcessAttachRequest*>(client_data);
    if (!is_channel_closed(req->channel))
        protocol_send_reply(&req->channel->out, req->token, error);
    channel_unlock_with_msg(req->channel, kProcesses);
    loc_free(req);
}

// Replies itself only when the attach cannot begin; otherwise attach_done does it later. Thread
// IDs are refused, as is a process that already has a context.
void command_attach(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    int parent = 0;
    const int pid = id2pid(id, &parent);
    int error = 0;
    if (pid == 0 || parent != 0) {
        error = ERR_INV_CONTEXT;
    } else if (context_find_from_pid(pid, 0) != nullptr) {
        error = ERR_ALREADY_ATTACHED;
    } else {
        ProcessAttachRequest* req = static_cast<ProcessAttachRequest*>(loc_alloc_zero(sizeof(ProcessAttachRequest)));
        req->channel = c;
        // The request was zeroed, so copying at most 255 characters leaves the token terminated.
        std::strncpy(req->token, token, sizeof(req->token) - 1);
        channel_lock_with_msg(c, kProcesses);
        // From a 0 return on, the request belongs to attach_done and must not be touched here. Any
        // other return is taken to mean that the callback will not run, so lock and memory are
        // given back below.
        if (context_attach(pid, attach_done, req, 0) == 0)
            return;
        // Saved first, since the unlock and the free could change errno.
        error = errno;
        channel_unlock_with_msg(c, kProcesses);
        loc_free(req);
    }
    protocol_send_reply(&c->out, token, error);
}

void command_detach(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    int error = 0;
    Context* ctx = id2ctx(id);
    if (ctx == nullptr)
        error = ERR_INV_CONTEXT;
    else if (ctx->exited)
        error = ERR_ALREADY_EXITED;
    else if (detach_debug_context(ctx) < 0)
        error = errno;
    protocol_send_reply(&c->out, token, error);
}

// Works for any process with a /proc directory, attached or not. An ID that is no process ID, a
// thread's included, gives null without an error; a process that is gone gives the errno of lstat.
void command_get_context(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    int parent = 0;
    const int pid = id2pid(id, &parent);
    int error = 0;
    bool found = false;
    if (pid != 0 && parent == 0) {
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d", pid);
        struct stat st;
        if (lstat(path, &st) < 0)
            error = errno;
        else if (!S_ISDIR(st.st_mode))
            error = ERR_INV_CONTEXT;
        else
            found = true;
    }
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    if (found)
        write_context(&c->out, pid);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_children(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    const int attached_only = json_read_boolean(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    std::vector<int> pids;
    int error = 0;
    // Only the empty ID, the root, has children here. Any other ID skips the scan and is answered
    // with null and no error.
    if (id[0] == 0) {
        DIR* dir = opendir("/proc");
        if (dir == nullptr) {
            error = errno;
        } else {
            while (dirent* e = readdir(dir)) {
                // Process directories are named by their number, so this passes over ".", "..",
                // "self" and the other entries of /proc.
                if (e->d_name[0] < '1' || e->d_name[0] > '9')
                    continue;
                const int pid = std::atoi(e->d_name);
                if (attached_only && context_find_from_pid(pid, 0) == nullptr)
                    continue;
                pids.push_back(pid);
            }
            closedir(dir);
        }
    }
    // The list was collected beforehand because the error goes out ahead of the data, and a
    // failing opendir must be known by then.
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    if (id[0] != 0 || error != 0) {
        write_string(&c->out, "null");
    } else {
        write_stream(&c->out, '[');
        for (size_t i = 0; i < pids.size(); i++) {
            if (i > 0)
                write_stream(&c->out, ',');
            json_write_string(&c->out, pid2id(pids[i], 0));
        }
        write_stream(&c->out, ']');
    }
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_terminate(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    // Only a real process: kill of 0 would signal the agent's own group.
    const int pid = process_id_of(id);
    int error = 0;
    if (pid <= 0)
        error = ERR_INV_CONTEXT;
    else if (kill(pid, SIGTERM) < 0)
        error = errno;
    write_error_reply(c, token, error);
}

// Sends a signal to a process or to a single thread. For process 12 it calls kill(12, sig); for
// thread 15 of process 12 it calls tgkill with 12 and 15. Signal 0 is let through: the kernel then
// sends nothing and only checks that the target exists and may be signalled.
void command_signal(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    const long sig = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    int parent = 0;
    const int pid = id2pid(id, &parent);
    int error = 0;
    // The upper limit protects the casts to int below, which could turn a large number into some
    // other signal. A bad ID takes precedence over a bad signal number.
    if (pid <= 0 || parent < 0 || sig < 0 || sig > INT32_MAX) {
        error = pid <= 0 || parent < 0 ? ERR_INV_CONTEXT : EINVAL;
    } else if (parent != 0) {
        // The thread of that process only.
        if (syscall(SYS_tgkill, parent, pid, static_cast<int>(sig)) < 0)
            error = errno;
    } else if (kill(pid, static_cast<int>(sig)) < 0) {
        error = errno;
    }
    write_error_reply(c, token, error);
}

void command_get_signal_list(const char* token, Channel* c) {
    char id[256];
    // The ID has to be read to get through the message, but the list is the same for every
    // process.
    read_id_argument(c, id, sizeof(id));
    OutputStream* out = &c->out;
    protocol_begin_reply(&c->out, token);
    write_errno(out, 0);
    write_stream(out, '[');
    bool first = true;
    for (int n = 0; n < signal_cnt(); n++) {
        const char* name = signal_name(n);
        const char* desc = signal_description(n);
        // Numbers with neither name nor description are left out, so a client must go by "Index"
        // and not by the position in the array. This is also why the comma depends on `first` and
        // not on `n`.
        if (name == nullptr && desc == nullptr)
            continue;
        if (!first)
            write_stream(out, ',');
        first = false;
        write_stream(out, '{');
        json_write_string(out, "Index");
        write_stream(out, ':');
        json_write_long(out, n);
        if (name != nullptr) {
            write_stream(out, ',');
            json_write_string(out, "Name");
            write_stream(out, ':');
            json_write_string(out, name);
        }
        if (desc != nullptr) {
            write_stream(out, ',');
            json_write_string(out, "Description");
            write_stream(out, ':');
            json_write_string(out, desc);
        }
        write_stream(out, ',');
        json_write_string(out, "Code");
        write_stream(out, ':');
        json_write_ulong(out, static_cast<unsigned>(signal_code(n)));
        write_stream(out, '}');
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Returns the environment of the agent itself, which a program started without one of its own
// receives. The command has no arguments.
void command_get_environment(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, 0);
    write_stream(&c->out, '[');
    for (char** e = environ; *e != nullptr; e++) {
        if (e != environ)
            write_stream(&c->out, ',');
        json_write_string(&c->out, *e);
    }
    write_stream(&c->out, ']');
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// The arguments of a "start", freed with it.
struct StartArgs {
    // Zeroed, so both signal sets are empty and every option is off until the message says
    // otherwise. Its pointers refer to the strings below or to locals of command_start; it frees
    // none of them.
    ProcessStartOptions opts{};
    char* dir = nullptr;
    char* exe = nullptr;
    char** args = nullptr;
    char** envp = nullptr;
    StartArgs() = default;
    // A copy would free the same strings and sets twice.
    StartArgs(const StartArgs&) = delete;
    StartArgs& operator=(const StartArgs&) = delete;
    ~StartArgs() {
        loc_free(dir);
        loc_free(exe);
        loc_free(args);
        loc_free(envp);
        sigset_clear(&opts.sig_dont_stop);
        sigset_clear(&opts.sig_dont_pass);
    }
};

// Handles one key of the options object. The attach_mode bits 4 and 8 are inverted: they are set
// when "StopAtEntry" or "StopAtMain" is false, so leaving a key out equals true. With
// "AttachChildren" true and "StopAtMain" false the mode is 2 + 8 = 10.
void read_start_param(InputStream* inp, const char* name, void* arg) {
    ProcessStartOptions* o = static_cast<ProcessStartOptions*>(arg);
    if (std::strcmp(name, "Attach") == 0) {
        o->attach = json_read_boolean(inp);
    } else if (std::strcmp(name, "AttachChildren") == 0) {
        if (json_read_boolean(inp))
            o->attach_mode |= 2;
    } else if (std::strcmp(name, "StopAtEntry") == 0) {
        if (!json_read_boolean(inp))
            o->attach_mode |= 4;
    } else if (std::strcmp(name, "StopAtMain") == 0) {
        if (!json_read_boolean(inp))
            o->attach_mode |= 8;
    } else if (std::strcmp(name, "UseTerminal") == 0) {
        o->use_terminal = json_read_boolean(inp);
    } else if (std::strcmp(name, "SigDontStop") == 0) {
        // read_sigset only adds members, so a key given twice would otherwise merge both sets.
        sigset_clear(&o->sig_dont_stop);
        o->set_dont_stop = read_sigset(inp, &o->sig_dont_stop);
    } else if (std::strcmp(name, "SigDontPass") == 0) {
        sigset_clear(&o->sig_dont_pass);
        o->set_dont_pass = read_sigset(inp, &o->sig_dont_pass);
    } else {
        // The value of an unknown key must still be consumed for the next key to be found.
        json_skip_object(inp);
    }
}

void read_start_args(Channel* c, int version, StartArgs* a) {
    InputStream* inp = &c->inp;
    a->dir = json_read_alloc_string(inp);
    json_test_char(inp, 0);
    a->exe = json_read_alloc_string(inp);
    json_test_char(inp, 0);
    a->args = json_read_alloc_string_array(inp, nullptr);
    json_test_char(inp, 0);
    a->envp = json_read_alloc_string_array(inp, nullptr);
    json_test_char(inp, 0);
    // Version 0 has a plain boolean for attach here. Version 1 takes an options object, or null
    // for all defaults, and still accepts the boolean.
    const int ch = json_peek(inp);
    if (version > 0 && ch == '{')
        json_read_struct(inp, read_start_param, &a->opts);
    else if (version > 0 && ch == 'n')
        json_skip_object(inp);
    else
        a->opts.attach = json_read_boolean(inp);
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);
}

// Completion of a "start" with attach. The signal sets are applied even if the client has gone,
// since the context exists regardless; only the reply depends on the channel. Releases the lock,
// both set copies and the request.
void start_done(int error, Context* ctx, void* client_data) {
    auto* req = static_cast<ProcessAttachRequest*>(client_data);
    if (ctx != nullptr) {
        // The children list is a ring that ends at its own head. The children already present get
        // the same sets as the process itself.
        for (LINK* l = ctx->children.next; l != &ctx->children; l = l->next)
            apply_sigsets(cldl2ctxp(l), &req->sig_dont_stop, req->set_dont_stop, &req->sig_dont_pass,
                          req->set_dont_pass);
        apply_sigsets(ctx, &req->sig_dont_stop, req->set_dont_stop, &req->sig_dont_pass, req->set_dont_pass);
    }
    Channel* c = req->channel;
    if (!is_channel_closed(c)) {
        protocol_begin_reply(&c->out, req->token);
        write_errno(&c->out, error);
        if (ctx != nullptr)
            write_context(&c->out, id2pid(ctx->id, nullptr));
        else
            write_string(&c->out, "null");
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    }
    channel_unlock_with_msg(c, kProcesses);
    sigset_clear(&req->sig_dont_stop);
    sigset_clear(&req->sig_dont_pass);
    loc_free(req);
}

void command_start(const char* token, Channel* c, void* client_data) {
    const int version = static_cast<int>(reinterpret_cast<intptr_t>(client_data));
    StartArgs a;
    read_start_args(c, version, &a);
    ProcessStartOptions& o = a.opts;
    // An empty directory counts as none, so the program starts in the agent's.
    o.dir = a.dir != nullptr && a.dir[0] != 0 ? a.dir : nullptr;
    o.exe = a.exe != nullptr ? a.exe : "";
    // Without an argument vector the program still gets its own file name as element 0. The array
    // is local, which is enough because it is used only during start_process.
    char* no_args[] = {a.exe != nullptr ? a.exe : const_cast<char*>(""), nullptr};
    o.args = a.args != nullptr ? a.args : no_args;
    o.envp = a.envp;
    o.service = PROCESSES[version];

    int selfattach = 0;
    StartedProcess* prs = nullptr;
    int error = start_process(c, &o, &selfattach, &prs) < 0 ? errno : 0;
    // A record can exist even after a failed start, so the pid alone does not mean success; the
    // tests below look at the error too.
    const int pid = prs != nullptr ? get_process_pid(prs) : 0;
    if (error == 0 && o.attach) {
        auto* req = static_cast<ProcessAttachRequest*>(loc_alloc_zero(sizeof(ProcessAttachRequest)));
        req->channel = c;
        strlcpy(req->token, token, sizeof(req->token));
        // Real copies are needed: the originals are cleared with `a` when this function returns,
        // long before start_done runs.
        sigset_copy(&req->sig_dont_stop, &o.sig_dont_stop);
        req->set_dont_stop = o.set_dont_stop;
        sigset_copy(&req->sig_dont_pass, &o.sig_dont_pass);
        req->set_dont_pass = o.set_dont_pass;
        channel_lock_with_msg(c, kProcesses);
        // Bit 1 tells that the child already made itself traced. A mode of 10 from the options
        // becomes 11 then.
        if (context_attach(pid, start_done, req, o.attach_mode | (selfattach ? 1 : 0)) == 0)
            return;
        error = errno;
        channel_unlock_with_msg(c, kProcesses);
        sigset_clear(&req->sig_dont_stop);
        sigset_clear(&req->sig_dont_pass);
        loc_free(req);
        // The child made itself traced and waits for a debugger that will
        // not come: end it, and let its exit be reported.
        kill(pid, SIGKILL);
        add_waitpid_process(pid);
    }
    // Reached by a start without attach and by every failure; a pending attach has returned above
    // and replies in start_done.
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    if (error == 0 && pid != 0)
        write_context(&c->out, pid);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_signal_mask(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    Context* ctx = id2ctx(id);
    protocol_begin_reply(&c->out, token);
    // The reply has three sets after the error in a fixed order: don't stop, don't pass, pending.
    // For an unknown context each is null, so the number of fields stays the same.
    write_errno(&c->out, ctx == nullptr ? ERR_INV_CONTEXT : 0);
    for (int i = 0; i < 3; i++) {
        if (ctx == nullptr)
            write_string(&c->out, "null");
        else if (i == 0)
            write_sigset(&c->out, &ctx->signals_dont_stop);
        else if (i == 1)
            write_sigset(&c->out, &ctx->signals_dont_pass);
        else
            write_sigset(&c->out, &ctx->signals_pending);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

// Both sets, freed with the command.
struct SigsetPair {
    SignalSet dont_stop{};
    SignalSet dont_pass{};
    SigsetPair() = default;
    SigsetPair(const SigsetPair&) = delete;
    SigsetPair& operator=(const SigsetPair&) = delete;
    ~SigsetPair() {
        sigset_clear(&dont_stop);
        sigset_clear(&dont_pass);
    }
};

// Replaces both sets of one context. Null for the first set brings back the default signals, null
// for the second empties it, as apply_sigsets does for a start.
void command_set_signal_mask(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    SigsetPair sets;
    const int set_dont_stop = read_sigset(&c->inp, &sets.dont_stop);
    json_test_char(&c->inp, 0);
    const int set_dont_pass = read_sigset(&c->inp, &sets.dont_pass);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    Context* ctx = id2ctx(id);
    if (ctx != nullptr)
        apply_sigsets(ctx, &sets.dont_stop, set_dont_stop, &sets.dont_pass, set_dont_pass);
    write_error_reply(c, token, ctx == nullptr ? ERR_INV_CONTEXT : 0);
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
    const int pid = process_id_of(id);
    // Only programs started by this agent have a record with a terminal size to set.
    StartedProcess* prs = pid > 0 ? find_process(pid) : nullptr;
    int error = 0;
    int changed = 0;
    // The sizes are checked while still unsigned long, before the casts, because a terminal size
    // has 16-bit fields: 65535 passes and 65536 gives EINVAL. Setting the size already stored
    // succeeds, and `changed` is not reported to the client.
    if (prs == nullptr)
        error = ERR_INV_CONTEXT;
    else if (width > UINT16_MAX || height > UINT16_MAX)
        error = EINVAL;
    else if (set_process_tty_win_size(prs, static_cast<unsigned>(width), static_cast<unsigned>(height), &changed) < 0)
        error = errno;
    write_error_reply(c, token, error);
}

} // namespace

void ini_processes_service(Protocol* proto) {
    // May run once only, and so may this function. It comes before the handlers so that the exit
    // listener is in place when the first "start" arrives.
    ini_process_start();
    for (int version = 0; version < 2; version++) {
        const char* service = PROCESSES[version];
        add_command_handler(proto, service, "getContext", command_get_context);
        add_command_handler(proto, service, "getChildren", command_get_children);
        add_command_handler(proto, service, "terminate", command_terminate);
        add_command_handler(proto, service, "signal", command_signal);
        add_command_handler(proto, service, "getSignalList", command_get_signal_list);
        add_command_handler(proto, service, "getEnvironment", command_get_environment);
        // Both services share their handlers; only "start" needs the version, to choose the form
        // of its last argument and the type of the streams.
        add_command_handler2(proto, service, "start", command_start, reinterpret_cast<void*>(intptr_t{version}));
        add_command_handler(proto, service, "attach", command_attach);
        add_command_handler(proto, service, "detach", command_detach);
        add_command_handler(proto, service, "getSignalMask", command_get_signal_mask);
        add_command_handler(proto, service, "setSignalMask", command_set_signal_mask);
    }
    add_command_handler(proto, kProcessesV1, "setWinSize", command_set_win_size);
}
