// Process start: the child is set up between fork and exec with
// async-signal-safe calls only (everything it needs is made before the
// fork), reports a failure through a close-on-exec error pipe, and its
// standard streams are pumped to and from virtual streams by asynchronous
// reads and writes that complete on the dispatch thread.
#include "services/process_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/protocol.h"
#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "services/streams/streamsservice.h"
#include "services/waitpid.h"

extern char** environ;

namespace {

inline constexpr size_t kPipeBufSize = 1024;
inline constexpr size_t kStreamBufSize = 4096;
// The pause after each read of output that was added in full.
inline constexpr uint64_t kOutputReadDelayUs = 10000;
// The size of a new terminal.
inline constexpr unsigned short kDefaultColumns = 80;
inline constexpr unsigned short kDefaultRows = 24;

} // namespace

struct ProcessInput {
    int fd;                     // pipe write end or terminal master; -1 once closed
    char id[32];                // the stream ID
    StartedProcess* prs;        // null once the program exited
    AsyncReqInfo req;           // the one write
    bool req_posted;            // the write is pending
    char buf[kPipeBufSize];     // bytes taken from the stream
    size_t buf_pos;             // next byte to write
    size_t buf_len;             // end of the bytes taken
    int eos;                    // the stream's end was taken
    VirtualByteStream* vstream; // clients write into it
};

struct ProcessOutput {
    int fd;                     // pipe read end or a duplicate of the terminal master
    char id[32];                // the stream ID
    StartedProcess* prs;        // null once the program exited
    AsyncReqInfo req;           // the one read
    bool req_posted;            // the read, or the pause before it, is pending
    char buf[kPipeBufSize];     // bytes of the last read
    size_t buf_pos;             // bytes of them already added to the stream
    size_t buf_len;             // bytes of the last read
    bool eos;                   // the last read met the end
    bool eos_added;             // the end went into the stream
    VirtualByteStream* vstream; // clients read from it
};

struct StartedProcess {
    LINK link; // in `prs_list`, newest first
    int pid;
    int tty;                // terminal master, -1 with pipes
    int got_output;         // a read of output or error returned data
    VYRBroadcastGroup* bcg; // the starting channel's group (one reference held), or null
    ProcessInput* inp;
    ProcessOutput* out;
    ProcessOutput* err; // null with a terminal
    char name[256];     // the executable as given
    char service[256];  // type of the streams
    int64_t exit_code;  // status, or the negated signal number
    ProcessExitCallBack exit_cb;
    void* exit_args;
    unsigned tty_width;  // columns
    unsigned tty_height; // rows
};

namespace {

LINK prs_list = {&prs_list, &prs_list};
bool init_done = false;

StartedProcess* link2prs(LINK* l) { return VYR_CONTAINER_OF(l, StartedProcess, link); }

// ---- Standard input ----

void release_input(ProcessInput* inp) {
    virtual_stream_delete(inp->vstream);
    if (inp->fd >= 0)
        close(inp->fd);
    loc_free(inp);
}

void write_process_input_done(void* arg);

void post_input_write(ProcessInput* inp) {
    std::memset(&inp->req, 0, sizeof(inp->req));
    inp->req.done = write_process_input_done;
    inp->req.client_data = inp;
    inp->req.type = AsyncReqWrite;
    inp->req.u.fio.fd = inp->fd;
    inp->req.u.fio.bufp = inp->buf + inp->buf_pos;
    inp->req.u.fio.bufsz = inp->buf_len - inp->buf_pos;
    inp->req_posted = true;
    async_req_post(&inp->req);
}

// Writes what is left, or takes the next data; once the client's end has
// been taken and written, a pipe is closed so that the program sees end of
// file. A terminal stays open: closing it would hang the terminal up.
void input_step(ProcessInput* inp) {
    if (inp->req_posted || inp->fd < 0)
        return;
    if (inp->buf_pos < inp->buf_len) {
        post_input_write(inp);
        return;
    }
    if (!inp->eos) {
        size_t got = 0;
        virtual_stream_get_data(inp->vstream, inp->buf, sizeof(inp->buf), &got, &inp->eos);
        inp->buf_pos = 0;
        inp->buf_len = got;
        if (got > 0) {
            post_input_write(inp);
            return;
        }
    }
    if (inp->eos && inp->prs != nullptr && inp->prs->tty < 0) {
        close(inp->fd);
        inp->fd = -1;
    }
}

void write_process_input_done(void* arg) {
    auto* inp = static_cast<ProcessInput*>(static_cast<AsyncReqInfo*>(arg)->client_data);
    inp->req_posted = false;
    if (inp->prs == nullptr) {
        release_input(inp);
        return;
    }
    if (inp->req.error != 0) {
        trace(LOG_ALWAYS, "Can't write process input stream: %s", errno_to_str(inp->req.error));
        inp->buf_pos = inp->buf_len;
    } else {
        inp->buf_pos += static_cast<size_t>(inp->req.u.fio.rval);
    }
    input_step(inp);
}

void process_input_streams_callback(VirtualByteStream*, int, void* args) {
    input_step(static_cast<ProcessInput*>(args));
}

// ---- Standard output and error ----

void release_output(ProcessOutput* out) {
    if (StartedProcess* prs = out->prs) {
        if (prs->out == out)
            prs->out = nullptr;
        if (prs->err == out)
            prs->err = nullptr;
    }
    virtual_stream_delete(out->vstream);
    close(out->fd);
    loc_free(out);
}

void read_process_output_done(void* arg);

void post_out_read_req(void* arg) {
    auto* out = static_cast<ProcessOutput*>(arg);
    std::memset(&out->req, 0, sizeof(out->req));
    out->req.done = read_process_output_done;
    out->req.client_data = out;
    out->req.type = AsyncReqRead;
    out->req.u.fio.fd = out->fd;
    out->req.u.fio.bufp = out->buf;
    out->req.u.fio.bufsz = sizeof(out->buf);
    out->req_posted = true;
    async_req_post(&out->req);
}

// Adds what the last read brought (and the end after it). Bytes that do not
// fit wait for room; the record goes once the end is in the stream, whose
// connected clients still read what it holds.
void add_output(ProcessOutput* out) {
    size_t added = 0;
    virtual_stream_add_data(out->vstream, out->buf + out->buf_pos, out->buf_len - out->buf_pos, &added,
                            out->eos ? 1 : 0);
    out->buf_pos += added;
    if (out->buf_pos < out->buf_len)
        return;
    if (out->eos) {
        out->eos_added = true;
        release_output(out);
        return;
    }
    out->req_posted = true;
    post_event_with_delay(post_out_read_req, out, kOutputReadDelayUs);
}

void read_process_output_done(void* arg) {
    auto* out = static_cast<ProcessOutput*>(static_cast<AsyncReqInfo*>(arg)->client_data);
    out->req_posted = false;
    out->buf_pos = 0;
    out->buf_len = 0;
    const ssize_t n = out->req.u.fio.rval;
    if (out->req.error == 0 && n > 0) {
        out->buf_len = static_cast<size_t>(n);
        if (out->prs != nullptr)
            out->prs->got_output = 1;
    } else {
        const int error = out->req.error;
        if (error != 0 && error != EIO && out->prs != nullptr)
            trace(LOG_ALWAYS, "Can't read process output stream: %d %s", error, errno_to_str(error));
        out->eos = true;
    }
    add_output(out);
}

void process_output_streams_callback(VirtualByteStream*, int event, void* args) {
    auto* out = static_cast<ProcessOutput*>(args);
    if (event != VS_EVENT_SPACE_AVAILABLE || out->req_posted)
        return;
    if (out->buf_pos < out->buf_len || (out->eos && !out->eos_added))
        add_output(out);
}

// ---- Exit ----

void write_exited_event(StartedProcess* prs, const char* service) {
    OutputStream* out = &prs->bcg->out;
    protocol_begin_event(out, service, "exited");
    char id[32];
    std::snprintf(id, sizeof(id), "P%d", prs->pid);
    json_write_string(out, id);
    write_stream(out, 0);
    json_write_int64(out, prs->exit_code);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void waitpid_listener(int pid, int exited, int exit_code, int signal, int, int, void*) {
    if (!exited)
        return;
    StartedProcess* prs = find_process(pid);
    if (prs == nullptr)
        return;
    prs->exit_code = signal != 0 ? -static_cast<int64_t>(signal) : exit_code;
    if (prs->bcg != nullptr) {
        write_exited_event(prs, "Processes");
        write_exited_event(prs, "ProcessesV1");
        broadcast_group_unlock(prs->bcg);
    }
    list_remove(&prs->link);
    if (ProcessInput* inp = prs->inp) {
        inp->prs = nullptr;
        if (!inp->req_posted)
            release_input(inp);
    }
    if (prs->out != nullptr)
        prs->out->prs = nullptr;
    if (prs->err != nullptr)
        prs->err->prs = nullptr;
    if (prs->exit_cb != nullptr)
        prs->exit_cb(prs->exit_args);
    loc_free(prs);
}

// ---- Start ----

ProcessInput* create_input(StartedProcess* prs, int fd) {
    auto* inp = static_cast<ProcessInput*>(loc_alloc_zero(sizeof(ProcessInput)));
    inp->fd = fd;
    inp->prs = prs;
    char ctx[32];
    std::snprintf(ctx, sizeof(ctx), "P%d", prs->pid);
    virtual_stream_create(prs->service, ctx, kStreamBufSize, VS_ENABLE_REMOTE_WRITE, process_input_streams_callback,
                          inp, &inp->vstream);
    virtual_stream_get_id(inp->vstream, inp->id, sizeof(inp->id));
    return inp;
}

ProcessOutput* create_output(StartedProcess* prs, int fd) {
    auto* out = static_cast<ProcessOutput*>(loc_alloc_zero(sizeof(ProcessOutput)));
    out->fd = fd;
    out->prs = prs;
    char ctx[32];
    std::snprintf(ctx, sizeof(ctx), "P%d", prs->pid);
    virtual_stream_create(prs->service, ctx, kStreamBufSize, VS_ENABLE_REMOTE_READ, process_output_streams_callback,
                          out, &out->vstream);
    virtual_stream_get_id(out->vstream, out->id, sizeof(out->id));
    post_out_read_req(out);
    return out;
}

// What the child needs, made before the fork: the child only calls
// async-signal-safe functions on it.
struct ChildPlan {
    int err_fd;           // write end of the error pipe (close-on-exec)
    int fds[3];           // pipes: the child's ends for 0, 1, 2; -1 with a terminal
    const char* tty_name; // the terminal's slave, or null
    bool attach;
    const char* dir;
    char** envp;
    const char* exe;
    char** args;
};

[[noreturn]] void child_fail(int err_fd) {
    int error = errno;
    ssize_t n = write(err_fd, &error, sizeof(error));
    _exit(n == static_cast<ssize_t>(sizeof(error)) ? 1 : 2);
}

int close_other_fds(int err_fd) {
    if (err_fd > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(err_fd - 1), 0u) < 0)
        return -1;
    return static_cast<int>(syscall(SYS_close_range, static_cast<unsigned>(err_fd + 1), ~0u, 0u));
}

[[noreturn]] void run_child(const ChildPlan& p) {
    if (p.tty_name != nullptr) {
        if (setsid() < 0)
            child_fail(p.err_fd);
        int fd = open(p.tty_name, O_RDWR);
        if (fd < 0)
            child_fail(p.err_fd);
        while (fd <= 2) {
            int fd2 = dup(fd);
            if (fd2 < 0)
                child_fail(p.err_fd);
            close(fd);
            fd = fd2;
        }
        if (ioctl(fd, TIOCSCTTY, 0) < 0)
            child_fail(p.err_fd);
        for (int i = 0; i < 3; i++)
            if (dup2(fd, i) < 0)
                child_fail(p.err_fd);
    } else {
        for (int i = 0; i < 3; i++)
            if (dup2(p.fds[i], i) < 0)
                child_fail(p.err_fd);
    }
    if (close_other_fds(p.err_fd) < 0)
        child_fail(p.err_fd);
    if (p.attach && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
        child_fail(p.err_fd);
    if (p.dir != nullptr && chdir(p.dir) < 0)
        child_fail(p.err_fd);
    // Ignored dispositions survive exec (the agent ignores SIGPIPE), and so
    // would a blocked mask.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) < 0)
        child_fail(p.err_fd);
    // execvp takes the PATH of the environment the program gets.
    if (p.envp != nullptr)
        environ = p.envp;
    execvp(p.exe, p.args);
    child_fail(p.err_fd);
}

// A descriptor above 2, so that the child's dup2 calls cannot overwrite
// one another's sources.
int move_above_stdio(Fd& fd) {
    if (fd.get() > 2)
        return 0;
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return -1;
    fd.reset(moved);
    return 0;
}

struct StartFds {
    Fd err_rd, err_wr;                                       // the error pipe
    Fd master, master_dup, slave;                            // with a terminal
    Fd in_rd, in_wr, out_rd, out_wr, err_out_rd, err_out_wr; // with pipes
};

int make_pipe(Fd& rd, Fd& wr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return -1;
    rd.reset(p[0]);
    wr.reset(p[1]);
    return 0;
}

int open_terminal(StartFds& f, char* name, size_t name_size) {
    f.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!f.master)
        return -1;
    if (grantpt(f.master.get()) < 0 || unlockpt(f.master.get()) < 0)
        return -1;
    int error = ptsname_r(f.master.get(), name, name_size);
    if (error != 0) {
        errno = error;
        return -1;
    }
    f.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!f.slave)
        return -1;
    f.master_dup.reset(fcntl(f.master.get(), F_DUPFD_CLOEXEC, 0));
    if (!f.master_dup)
        return -1;
    // A new terminal has no size; the program sees the default from its start.
    winsize ws{};
    if (ioctl(f.master.get(), TIOCGWINSZ, &ws) < 0 || ws.ws_col == 0 || ws.ws_row == 0) {
        ws.ws_col = kDefaultColumns;
        ws.ws_row = kDefaultRows;
        ioctl(f.master.get(), TIOCSWINSZ, &ws);
    }
    return 0;
}

} // namespace

void ini_process_start() {
    if (init_done)
        return;
    init_done = true;
    add_waitpid_listener(waitpid_listener, nullptr);
}

int start_process(Channel* c, ProcessStartOptions* opts, int* selfattach, StartedProcess** res) {
    ini_process_start();
    *selfattach = 0;
    *res = nullptr;
    StartFds f;
    if (make_pipe(f.err_rd, f.err_wr) < 0)
        return -1;
    *selfattach = 1;

    char tty_name[256] = "";
    ChildPlan plan{};
    plan.attach = opts->attach != 0;
    plan.dir = opts->dir;
    plan.envp = opts->envp;
    plan.exe = opts->exe;
    plan.args = opts->args;
    if (opts->use_terminal) {
        if (open_terminal(f, tty_name, sizeof(tty_name)) < 0)
            return -1;
        plan.tty_name = tty_name;
    } else {
        if (make_pipe(f.in_rd, f.in_wr) < 0 || make_pipe(f.out_rd, f.out_wr) < 0 ||
            make_pipe(f.err_out_rd, f.err_out_wr) < 0)
            return -1;
        if (move_above_stdio(f.in_rd) < 0 || move_above_stdio(f.out_wr) < 0 || move_above_stdio(f.err_out_wr) < 0)
            return -1;
        plan.fds[0] = f.in_rd.get();
        plan.fds[1] = f.out_wr.get();
        plan.fds[2] = f.err_out_wr.get();
    }
    if (move_above_stdio(f.err_wr) < 0)
        return -1;
    plan.err_fd = f.err_wr.get();

    const int pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        run_child(plan);

    auto* prs = static_cast<StartedProcess*>(loc_alloc_zero(sizeof(StartedProcess)));
    prs->pid = pid;
    prs->tty = opts->use_terminal ? f.master.get() : -1;
    // A channel outside every group (a test transport) gets no events.
    prs->bcg = c->bcg;
    if (prs->bcg != nullptr)
        broadcast_group_lock(prs->bcg);
    strlcpy(prs->service, opts->service, sizeof(prs->service));
    strlcpy(prs->name, opts->exe, sizeof(prs->name));
    if (opts->use_terminal) {
        prs->inp = create_input(prs, f.master.release());
        prs->out = create_output(prs, f.master_dup.release());
    } else {
        prs->inp = create_input(prs, f.in_wr.release());
        prs->out = create_output(prs, f.out_rd.release());
        prs->err = create_output(prs, f.err_out_rd.release());
    }
    list_add_first(&prs->link, &prs_list);
    *res = prs;

    f.in_rd.reset();
    f.out_wr.reset();
    f.err_out_wr.reset();
    f.slave.reset();
    f.err_wr.reset();
    int error = 0;
    ssize_t n = -1;
    do {
        n = read(f.err_rd.get(), &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        error = errno;
    else if (n != static_cast<ssize_t>(sizeof(error)))
        error = 0;
    f.err_rd.reset();

    if (!opts->attach || error != 0)
        add_waitpid_process(pid);
    // The caller discards what belongs to a failed start: the exit of its
    // child must not call back into it.
    if (error == 0) {
        prs->exit_cb = opts->exit_cb;
        prs->exit_args = opts->exit_args;
    }
    if (prs->tty >= 0) {
        winsize ws{};
        if (ioctl(prs->tty, TIOCGWINSZ, &ws) < 0 || ws.ws_col == 0 || ws.ws_row == 0) {
            ws.ws_col = kDefaultColumns;
            ws.ws_row = kDefaultRows;
        }
        prs->tty_width = ws.ws_col;
        prs->tty_height = ws.ws_row;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

StartedProcess* find_process(int pid) {
    for (LINK* l = prs_list.next; l != &prs_list; l = l->next) {
        StartedProcess* prs = link2prs(l);
        if (prs->pid == pid)
            return prs;
    }
    return nullptr;
}

const char* get_process_stream_id(StartedProcess* prs, int which) {
    switch (which) {
    case 0:
        return prs->inp != nullptr ? prs->inp->id : nullptr;
    case 1:
        return prs->out != nullptr ? prs->out->id : nullptr;
    case 2:
        return prs->err != nullptr ? prs->err->id : nullptr;
    default:
        return nullptr;
    }
}

int get_process_tty(StartedProcess* prs) { return prs->tty; }
int get_process_pid(StartedProcess* prs) { return prs->pid; }
int get_process_out_state(StartedProcess* prs) { return prs->got_output; }
int64_t get_process_exit_code(StartedProcess* prs) { return prs->exit_code; }

int get_process_tty_win_size(StartedProcess* prs, unsigned* width, unsigned* height) {
    *width = prs->tty_width;
    *height = prs->tty_height;
    return 0;
}

int set_process_tty_win_size(StartedProcess* prs, unsigned width, unsigned height, int* changed) {
    *changed = 0;
    if (prs->tty_width == width && prs->tty_height == height)
        return 0;
    if (prs->tty < 0) {
        set_errno(ERR_OTHER, "Process is not connected to sudo-terminal");
        return -1;
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(height);
    ws.ws_col = static_cast<unsigned short>(width);
    if (ioctl(prs->tty, TIOCSWINSZ, &ws) < 0)
        return -1;
    prs->tty_width = width;
    prs->tty_height = height;
    *changed = 1;
    return 0;
}
