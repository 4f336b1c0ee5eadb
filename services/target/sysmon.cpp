// The "SysMonitor" service. Every command reads /proc afresh on the dispatch
// thread. The files of a process are reached through a descriptor of its /proc
// directory (readlinkat, openat, fstatat) rather than by changing the working
// directory, which belongs to the whole agent and to the programs it starts.
#include "services/target/sysmon.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/protocol.h"
#include "framework/channel.h"
#include "framework/streams.h"
#include "services/context.h"

namespace {

inline constexpr char kSysMonitor[] = "SysMonitor";

constexpr size_t kIdSize = 256;    // context ID buffer, terminator included
constexpr size_t kBufSize = 1024;  // read buffer of the stat file and string arrays
constexpr size_t kLinkSize = 4096; // link text buffer, terminator included

// Every reply starts here and carries the error field next.

// A reply with an error (or none) and the value null.
void write_null_reply(OutputStream* out, const char* token, int err) {
    protocol_begin_reply(out, token, err);
    json_write_string(out, nullptr);
    write_stream(out, 0);
    protocol_end_reply(out);
}

// Reads the one context ID argument and the end of the message.
void read_id_arg(InputStream* inp, char* id) {
    json_read_string(inp, id, kIdSize);
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);
}

// The fields of a stat line, 3 to 41 in the proc(5) numbering; those the
// scan does not reach stay 0.
struct ProcStat {
    int pid = 0;
    std::string comm;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
    unsigned long flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
    long cutime = 0, cstime = 0, priority = 0, nice = 0, num_threads = 0, itrealvalue = 0;
    unsigned long starttime = 0, vsize = 0;
    long rss = 0;
    unsigned long rsslim = 0, startcode = 0, endcode = 0, startstack = 0, kstkesp = 0, kstkeip = 0;
    unsigned long signal = 0, blocked = 0, sigignore = 0, sigcatch = 0, wchan = 0, nswap = 0, cnswap = 0;
    int exit_signal = 0, processor = 0;
    unsigned long rt_priority = 0, policy = 0;
};

// Parses a stat line: the number, the command name up to the last ")" of the
// text (which may itself hold ")" and spaces), then the scanned fields.
ProcStat parse_stat_line(const char* buf) {
    ProcStat s;
    const char* p = buf;
    char* end = nullptr;
    s.pid = static_cast<int>(std::strtol(p, &end, 10));
    p = end;
    while (*p == ' ') p++;
    if (*p == '(')
        p++;
    const char* close = std::strrchr(p, ')');
    if (close != nullptr) {
        s.comm.assign(p, static_cast<size_t>(close - p));
        p = close + 1;
        while (*p == ' ') p++;
    }
    std::sscanf(p,
                "%c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lu %lu %ld %lu %lu %lu %lu "
                "%lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %lu %lu",
                &s.state, &s.ppid, &s.pgrp, &s.session, &s.tty_nr, &s.tpgid, &s.flags, &s.minflt, &s.cminflt, &s.majflt,
                &s.cmajflt, &s.utime, &s.stime, &s.cutime, &s.cstime, &s.priority, &s.nice, &s.num_threads,
                &s.itrealvalue, &s.starttime, &s.vsize, &s.rss, &s.rsslim, &s.startcode, &s.endcode, &s.startstack,
                &s.kstkesp, &s.kstkeip, &s.signal, &s.blocked, &s.sigignore, &s.sigcatch, &s.wchan, &s.nswap, &s.cnswap,
                &s.exit_signal, &s.processor, &s.rt_priority, &s.policy);
    return s;
}

// Members of a context object, each after a comma but the first.
class ObjectWriter {
public:
    explicit ObjectWriter(OutputStream* out) : out_(out) { write_stream(out_, '{'); }
    void end() { write_stream(out_, '}'); }
    OutputStream* member(const char* name) {
        if (!first_)
            write_stream(out_, ',');
        first_ = false;
        json_write_string(out_, name);
        write_stream(out_, ':');
        return out_;
    }
    void str(const char* name, const char* v) { json_write_string(member(name), v); }
    void i64(const char* name, int64_t v) { json_write_int64(member(name), v); }
    void u64(const char* name, uint64_t v) { json_write_uint64(member(name), v); }

private:
    OutputStream* out_;
    bool first_ = true;
};

void write_stat_members(ObjectWriter& w, const ProcStat& s) {
    w.i64("PID", s.pid);
    w.str("File", s.comm.c_str());
    const char state[2] = {s.state, 0};
    w.str("State", state);
    if (s.ppid > 0)
        w.i64("PPID", s.ppid);
    w.i64("PGRP", s.pgrp);
    w.i64("Session", s.session);
    if (s.tty_nr > 0)
        w.i64("TTY", s.tty_nr);
    if (s.tpgid > 0)
        w.i64("TGID", s.tpgid);
    w.u64("Flags", s.flags);
    w.u64("MinFlt", s.minflt);
    w.u64("CMinFlt", s.cminflt);
    w.u64("MajFlt", s.majflt);
    w.u64("CMajFlt", s.cmajflt);
    w.u64("UTime", static_cast<uint64_t>(s.utime) * 10);
    w.u64("STime", static_cast<uint64_t>(s.stime) * 10);
    w.u64("CUTime", static_cast<uint64_t>(s.cutime) * 10);
    w.u64("CSTime", static_cast<uint64_t>(s.cstime) * 10);
    w.i64("Priority", s.priority - 15);
    if (s.nice != 0)
        w.i64("Nice", s.nice);
    if (s.itrealvalue != 0)
        w.i64("ITRealValue", static_cast<int64_t>(s.itrealvalue) * 10);
    w.u64("StartTime", static_cast<uint64_t>(s.starttime) * 10);
    w.u64("VSize", s.vsize);
    w.u64("PSize", static_cast<uint64_t>(getpagesize()));
    w.i64("RSS", s.rss);
    w.u64("RLimit", s.rsslim);
    if (s.startcode != 0)
        w.u64("CodeStart", s.startcode);
    if (s.endcode != 0)
        w.u64("CodeEnd", s.endcode);
    if (s.startstack != 0)
        w.u64("StackStart", s.startstack);
    w.u64("Signals", s.signal);
    w.u64("SigBlock", s.blocked);
    w.u64("SigIgnore", s.sigignore);
    w.u64("SigCatch", s.sigcatch);
    if (s.wchan != 0)
        w.u64("WChan", s.wchan);
    w.u64("NSwap", s.nswap);
    w.u64("CNSwap", s.cnswap);
    w.i64("ExitSignal", s.exit_signal);
    w.i64("Processor", s.processor);
    w.u64("RTPriority", s.rt_priority);
    w.u64("Policy", s.policy);
}

// The text of link `name` in directory `dfd`; false with errno when it does not read.
bool read_link_at(int dfd, const char* name, std::string* text) {
    char buf[kLinkSize];
    const ssize_t n = readlinkat(dfd, name, buf, sizeof(buf) - 1);
    if (n < 0)
        return false;
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

// The members read from the files of the /proc directory `dfd`.
void write_proc_members(ObjectWriter& w, int dfd) {
    std::string text;
    if (read_link_at(dfd, "cwd", &text))
        w.str("CWD", text.c_str());
    if (read_link_at(dfd, "root", &text))
        w.str("Root", text.c_str());
    if (read_link_at(dfd, "exe", &text)) {
        w.str("Exe", text.c_str());
        w.i64("ExeType", 0);
    } else if (errno == ENOENT) {
        w.i64("ExeType", 1);
    } else if (errno == EACCES) {
        w.i64("ExeType", 2);
    }
    Fd stat_fd(openat(dfd, "stat", O_RDONLY | O_CLOEXEC));
    if (stat_fd.get() < 0)
        return;
    struct stat st {};
    if (fstat(stat_fd.get(), &st) == 0) {
        w.u64("UID", st.st_uid);
        w.u64("UGID", st.st_gid);
        if (const passwd* pw = getpwuid(st.st_uid))
            w.str("UserName", pw->pw_name);
        if (const group* gr = getgrgid(st.st_gid))
            w.str("GroupName", gr->gr_name);
    }
    char buf[kBufSize] = {};
    ssize_t n;
    do {
        n = read(stat_fd.get(), buf, sizeof(buf) - 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        write_stat_members(w, parse_stat_line(buf));
}

// The error of `lstat` on a /proc directory: ESRCH for a process or thread
// that is gone, ERR_INV_CONTEXT for an entry that is not a directory.
int check_proc_dir(const char* dir) {
    struct stat st {};
    if (fstatat(AT_FDCWD, dir, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return errno == ENOENT ? ESRCH : errno;
    if (!S_ISDIR(st.st_mode))
        return ERR_INV_CONTEXT;
    return 0;
}

void command_get_context(const char* token, Channel* c) {
    char id[kIdSize];
    read_id_arg(&c->inp, id);
    int parent = 0;
    const int pid = id2pid(id, &parent);
    if (pid == 0) {
        write_null_reply(&c->out, token, 0);
        return;
    }
    char dir[kLinkSize];
    if (parent != 0)
        std::snprintf(dir, sizeof(dir), "/proc/%d/task/%d", parent, pid);
    else
        std::snprintf(dir, sizeof(dir), "/proc/%d", pid);
    const int err = check_proc_dir(dir);
    if (err != 0) {
        write_null_reply(&c->out, token, err);
        return;
    }
    const std::string parent_id = parent != 0 ? pid2id(parent, 0) : "";
    protocol_begin_reply(&c->out, token, 0);
    ObjectWriter w(&c->out);
    Fd dfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0)
        write_proc_members(w, dfd.get());
    if (parent != 0)
        w.str("ParentID", parent_id.c_str());
    w.str("ID", id);
    w.end();
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void command_get_children(const char* token, Channel* c) {
    char id[kIdSize];
    read_id_arg(&c->inp, id);
    int parent = 0;
    const int pid = id2pid(id, &parent);
    if (parent != 0) {
        write_null_reply(&c->out, token, 0);
        return;
    }
    char dir[64];
    if (pid == 0)
        std::snprintf(dir, sizeof(dir), "/proc");
    else
        std::snprintf(dir, sizeof(dir), "/proc/%d/task", pid);
    DIR* d = opendir(dir);
    if (d == nullptr) {
        int err = errno;
        if (err == ENOENT && pid != 0) {
            char proc[64];
            std::snprintf(proc, sizeof(proc), "/proc/%d", pid);
            struct stat st {};
            err = stat(proc, &st) < 0 ? ESRCH : 0;
        }
        write_null_reply(&c->out, token, err);
        return;
    }
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token, 0);
    write_stream(out, '[');
    bool first = true;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const int n = std::atoi(e->d_name);
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, pid2id(n, pid));
    }
    closedir(d);
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_reply(out);
}

// Writes the zero-terminated strings of a file as a JSON array, which ends at
// the end of the file or at the first empty string.
void write_string_array(OutputStream* out, int fd) {
    char buf[kBufSize];
    size_t pos = 0;
    size_t len = 0;
    auto next = [&]() -> int {
        if (pos == len) {
            ssize_t n;
            do {
                n = read(fd, buf, sizeof(buf));
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return -1;
            pos = 0;
            len = static_cast<size_t>(n);
        }
        return static_cast<unsigned char>(buf[pos++]);
    };
    write_stream(out, '[');
    bool first = true;
    int ch = next();
    while (ch > 0) {
        if (!first)
            write_stream(out, ',');
        first = false;
        write_stream(out, '"');
        while (ch > 0) {
            json_write_char(out, ch);
            ch = next();
        }
        write_stream(out, '"');
        if (ch == 0)
            ch = next();
    }
    write_stream(out, ']');
}

void write_proc_file(const char* token, Channel* c, const char* file) {
    char id[kIdSize];
    read_id_arg(&c->inp, id);
    int parent = 0;
    const int pid = id2pid(id, &parent);
    if (pid == 0 || parent != 0) {
        write_null_reply(&c->out, token, ERR_INV_CONTEXT);
        return;
    }
    char dir[64];
    std::snprintf(dir, sizeof(dir), "/proc/%d", pid);
    int err = check_proc_dir(dir);
    Fd dfd;
    if (err == 0) {
        dfd = Fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dfd.get() < 0)
            err = errno;
    }
    Fd f;
    if (err == 0) {
        f = Fd(openat(dfd.get(), file, O_RDONLY | O_CLOEXEC));
        if (f.get() < 0)
            err = errno;
    }
    if (err != 0) {
        write_null_reply(&c->out, token, err);
        return;
    }
    protocol_begin_reply(&c->out, token, 0);
    write_string_array(&c->out, f.get());
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void command_get_command_line(const char* token, Channel* c) { write_proc_file(token, c, "cmdline"); }
void command_get_environment(const char* token, Channel* c) { write_proc_file(token, c, "environ"); }

} // namespace

void ini_sys_mon_service(Protocol* proto) {
    add_command_handler(proto, kSysMonitor, "getContext", command_get_context);
    add_command_handler(proto, kSysMonitor, "getChildren", command_get_children);
    add_command_handler(proto, kSysMonitor, "getCommandLine", command_get_command_line);
    add_command_handler(proto, kSysMonitor, "getEnvironment", command_get_environment);
}
