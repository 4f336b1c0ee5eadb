// Operating-system helpers: process set-up, daemon mode with output relaying,
// user and system names, identifiers, and the number text of JSON.
#include "framework/mdep.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "framework/errors.h"
#include "framework/myalloc.h"

pthread_attr_t pthread_create_attr;

static int running_as_daemon = 0;

namespace {

// Threads of the system only run blocking calls and short loops, so a small
// stack is plenty (never below what the C library needs).
constexpr size_t kThreadStackSize = 0x8000;

[[noreturn]] void mdep_fail(const char* what) {
    perror(what);
    exit(1);
}

// Writes the whole buffer; 0, or -1 with errno.
int write_all(int fd, const char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// The daemon's end of the pipe that tells the launcher start-up is complete;
// -1 outside a daemon and once told.
int started_fd = -1;

// The launching process of a daemon: copies the daemon's output and errors to
// its own until the daemon has closed both pipes, then exits. The daemon
// writes one byte on `start_fd` once it has started; a daemon that ended
// before that failed, and so does the launcher.
[[noreturn]] void relay_daemon_output(int out_fd, int err_fd, int start_fd) {
    struct Relay {
        int from; // read end of a pipe, -1 once dropped
        int to;   // our own descriptor the data goes to, -1 for the start pipe
    } relays[3] = {{out_fd, STDOUT_FILENO}, {err_fd, STDERR_FILENO}, {start_fd, -1}};
    bool started = false;

    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        int max_fd = -1;
        for (const Relay& r : relays) {
            if (r.from < 0)
                continue;
            FD_SET(r.from, &readable);
            max_fd = std::max(max_fd, r.from);
        }
        // Output closed after the start message means a normal start; a
        // failing daemon's last words are relayed until its start pipe closes.
        if (relays[0].from < 0 && relays[1].from < 0 && (started || relays[2].from < 0))
            break;
        if (select(max_fd + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            mdep_fail("select");
        }
        for (Relay& r : relays) {
            if (r.from < 0 || !FD_ISSET(r.from, &readable))
                continue;
            char buf[1000];
            ssize_t n = read(r.from, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    perror("read");
                close(r.from);
                r.from = -1;
                continue;
            }
            if (r.to < 0) {
                started = true;
                continue;
            }
            if (write_all(r.to, buf, static_cast<size_t>(n)) < 0)
                perror("write");
        }
    }
    // The program's work goes on in the daemon, which holds the same state: the
    // launcher must not run exit handlers or flush stdio buffers a second time.
    _exit(started ? 0 : 1);
}

// Closes every descriptor from `first` to `last`.
void close_fd_range(unsigned first, unsigned last) {
    if (first > last)
        return;
    if (syscall(SYS_close_range, first, last, 0U) == 0)
        return;
    for (unsigned fd = first; fd <= last; fd++) close(static_cast<int>(fd));
}

// Descriptors that become_daemon leaves open besides its start pipe.
int kept_fds[32];
size_t kept_fd_cnt = 0;

// Closes every descriptor from 3 up to the open-file limit but `keep` and
// the kept descriptors.
void close_extra_fds(int keep) {
    struct rlimit lim;
    rlim_t max = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        max = lim.rlim_cur;
    if (max <= 3)
        return;
    unsigned last = static_cast<unsigned>(max - 1);
    // No heap here: this runs in a child forked from a threaded process.
    unsigned keep_list[sizeof(kept_fds) / sizeof(kept_fds[0]) + 1];
    size_t keep_cnt = 0;
    if (keep >= 3 && static_cast<rlim_t>(keep) <= last)
        keep_list[keep_cnt++] = static_cast<unsigned>(keep);
    for (size_t i = 0; i < kept_fd_cnt; i++)
        if (kept_fds[i] >= 3 && static_cast<rlim_t>(kept_fds[i]) <= last)
            keep_list[keep_cnt++] = static_cast<unsigned>(kept_fds[i]);
    std::sort(keep_list, keep_list + keep_cnt);
    unsigned first = 3;
    for (size_t i = 0; i < keep_cnt; i++) {
        const unsigned fd = keep_list[i];
        if (fd > first)
            close_fd_range(first, fd - 1);
        if (fd + 1 > first)
            first = fd + 1;
    }
    close_fd_range(first, last);
}

// Appends decimal digits of v at p; returns the new end.
char* put_uint(char* p, uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void ini_mdep() {
    setlocale(LC_ALL, "");
    signal(SIGPIPE, SIG_IGN);
    check_error(pthread_attr_init(&pthread_create_attr));
    size_t stack = std::max<size_t>(kThreadStackSize, static_cast<size_t>(PTHREAD_STACK_MIN));
    check_error(pthread_attr_setstacksize(&pthread_create_attr, stack));
}

int is_daemon() { return running_as_daemon; }

void keep_fd_in_daemon(int fd) {
    if (kept_fd_cnt < sizeof(kept_fds) / sizeof(kept_fds[0]))
        kept_fds[kept_fd_cnt++] = fd;
}

void become_daemon() {
    fflush(stdout);
    fflush(stderr);
    int out_pipe[2];
    int err_pipe[2];
    int start_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        mdep_fail("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        mdep_fail("pipe");
    if (pipe2(start_pipe, O_CLOEXEC) < 0)
        mdep_fail("pipe");

    pid_t pid = fork();
    if (pid < 0)
        mdep_fail("fork");
    if (pid > 0) {
        close(out_pipe[1]);
        close(err_pipe[1]);
        close(start_pipe[1]);
        relay_daemon_output(out_pipe[0], err_pipe[0], start_pipe[0]);
    }

    // Not close-on-exec: it may itself become standard input.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0)
        mdep_fail("open /dev/null");
    // dup2 clears close-on-exec on the standard descriptors it makes; every
    // other descriptor, the pipes and null_fd included, goes with the rest,
    // but the start pipe's write end, kept close-on-exec so that no program
    // run later holds the launcher.
    if (null_fd != STDIN_FILENO)
        dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    started_fd = start_pipe[1];
    close_extra_fds(started_fd);

    pid = fork();
    if (pid < 0)
        mdep_fail("fork");
    if (pid > 0)
        _exit(0);

    if (setsid() < 0)
        mdep_fail("setsid");
    running_as_daemon = 1;
}

void close_out_and_err() {
    fflush(stdout);
    fflush(stderr);
    if (started_fd >= 0) {
        const char started = 1;
        while (write(started_fd, &started, 1) < 0 && errno == EINTR) {
        }
        close(started_fd);
        started_fd = -1;
    }
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        mdep_fail("open /dev/null");
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

const char* get_os_name() {
    static char buf[256];
    struct utsname info;
    memset(&info, 0, sizeof(info));
    uname(&info);
    snprintf(buf, sizeof(buf), "%s %s", info.sysname, info.release);
    return buf;
}

const char* get_user_name() {
    static char* name = nullptr;
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        const char* login = getlogin();
        if (login == nullptr) {
            struct passwd* pw = getpwuid(getuid());
            if (pw != nullptr)
                login = pw->pw_name;
        }
        if (login != nullptr)
            name = loc_strdup(login);
    }
    return name;
}

const char* get_user_home() {
    static char* home = nullptr;
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        struct passwd* pw = getpwuid(getuid());
        if (pw != nullptr && pw->pw_dir != nullptr)
            home = loc_strdup(pw->pw_dir);
    }
    return home;
}

int tkill(pid_t tid, int sig) { return static_cast<int>(syscall(SYS_tkill, tid, sig)); }

void swap_bytes(void* buf, size_t size) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    std::reverse(p, p + size);
}

#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 38)
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = std::min(len, size - 1);
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    // Without a terminator within the bound dst_len is size, and nothing is
    // appended: strlcpy with size 0 only measures.
    size_t dst_len = strnlen(dst, size);
    return dst_len + strlcpy(dst + dst_len, src, size - dst_len);
}
#endif

const char* create_uuid() {
    static char buf[40];
    static bool seeded = false;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        check_error(errno);
    if (!seeded) {
        srand(static_cast<unsigned>(now.tv_sec ^ now.tv_nsec));
        seeded = true;
    }
    unsigned r1 = static_cast<unsigned>(rand());
    unsigned r2 = static_cast<unsigned>(rand());
    unsigned r3 = static_cast<unsigned>(rand());
    unsigned r4 = static_cast<unsigned>(rand());
    unsigned r5 = static_cast<unsigned>(rand());
    snprintf(buf, sizeof(buf), "%08x-%04x-4%03x-8%03x-%04x%04x%04x", static_cast<unsigned>(now.tv_sec),
             static_cast<unsigned>(now.tv_nsec >> 13) & 0xffff, r5 & 0xfff, r4 & 0xfff, r3 & 0xffff, r2 & 0xffff,
             r1 & 0xffff);
    return buf;
}

double str_to_double(const char* buf, char** end) {
    const char* p = buf;
    while (is_blank(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    // At most 18 significant digits fit the 64-bit mantissa exactly.
    uint64_t mantissa = 0;
    int digits = 0;
    long long exp10 = 0;
    for (; is_digit(*p); p++) {
        if (digits < 18) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            if (mantissa != 0)
                digits++;
        } else {
            exp10++;
        }
    }
    if (*p == '.') {
        for (p++; is_digit(*p); p++) {
            if (digits >= 18)
                continue;
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            if (mantissa != 0)
                digits++;
            exp10--;
        }
    }
    if (*p == 'E' || *p == 'e') {
        p++;
        bool exp_negative = false;
        if (*p == '+' || *p == '-')
            exp_negative = *p++ == '-';
        long long explicit_exp = 0;
        for (; is_digit(*p); p++) {
            // Far beyond any double's range already; keeps the sum from overflowing.
            if (explicit_exp < 100000)
                explicit_exp = explicit_exp * 10 + (*p - '0');
        }
        exp10 += exp_negative ? -explicit_exp : explicit_exp;
    }
    if (end != nullptr)
        *end = const_cast<char*>(p);

    double value = 0;
    if (mantissa != 0) {
        // The decimal value is exactly mantissa * 10^exp10; from_chars rounds it
        // correctly, which repeated multiplication by powers of ten would not.
        char text[48];
        char* q = put_uint(text, mantissa);
        *q++ = 'e';
        q = std::to_chars(q, text + sizeof(text), exp10).ptr;
        auto res = std::from_chars(text, q, value, std::chars_format::scientific);
        if (res.ec == std::errc::result_out_of_range) {
            value = digits + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
    }
    return negative ? -value : value;
}

const char* double_to_str(double n) {
    char* res = static_cast<char*>(tmp_alloc(32));
    if (std::isnan(n)) {
        strcpy(res, std::signbit(n) ? "-NaN" : "+NaN");
        return res;
    }
    if (std::isinf(n)) {
        strcpy(res, n < 0 ? "-Infinity" : "+Infinity");
        return res;
    }
    if (n == 0) {
        strcpy(res, std::signbit(n) ? "-0" : "0");
        return res;
    }
    // The shortest scientific text that reads back exactly ("d.ddde+XX"),
    // rewritten as integer digits and a decimal exponent.
    char sci[40];
    char* sci_end = std::to_chars(sci, sci + sizeof(sci), n, std::chars_format::scientific).ptr;
    *sci_end = 0;
    char* q = res;
    const char* p = sci;
    if (*p == '-')
        *q++ = *p++;
    int fraction_digits = 0;
    bool in_fraction = false;
    for (; *p != 'e'; p++) {
        if (*p == '.') {
            in_fraction = true;
            continue;
        }
        *q++ = *p;
        if (in_fraction)
            fraction_digits++;
    }
    int exp10 = atoi(p + 1) - fraction_digits;
    if (exp10 != 0) {
        *q++ = 'E';
        q = std::to_chars(q, res + 31, exp10).ptr;
    }
    *q = 0;
    return res;
}
