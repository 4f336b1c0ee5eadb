// Tests of the platform helpers: number text, identifiers, bounded copies,
// byte order, thread signals, process set-up and daemon mode.
#include "framework/mdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/trace.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

uint64_t bits_of(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof(b));
    return b;
}

double double_of(uint64_t b) {
    double d;
    memcpy(&d, &b, sizeof(d));
    return d;
}

// ---- double_to_str and str_to_double ----

TEST(DoubleToStr, WritesShortestDigitsAndExponent) {
    test_ini_framework();
    struct Case {
        double value;
        const char* text;
    } const cases[] = {
        {1.5, "15E-1"},
        {100, "1E2"},
        {0.1, "1E-1"},
        {3.14, "314E-2"},
        {0.3, "3E-1"},
        {-0.000025, "-25E-6"},
        {0.5, "5E-1"},
        {1, "1"},
        {-7, "-7"},
        {123456, "123456"},
        {1e21, "1E21"},
        {0.1 + 0.2, "30000000000000004E-17"},
        {9007199254740993.0, "9007199254740992"}, // 2^53 + 1 is not a double
        {1e23, "1E23"},
        {DBL_MAX, "17976931348623157E292"},
        {-DBL_MAX, "-17976931348623157E292"},
        {DBL_MIN, "22250738585072014E-324"},
        {std::numeric_limits<double>::denorm_min(), "5E-324"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::infinity(), "+Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "+NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "-NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(double_to_str(c.value), c.text);
    }
}

// The parts of a number text in the style written: sign, digits without a
// leading zero (but "0"), and "E" with an optional "-" and digits. Any text
// of this shape is also a JSON number.
struct NumberText {
    bool negative = false;
    std::string digits;
    long exp10 = 0;
};

bool split_number_text(const char* text, NumberText* res) {
    const char* p = text;
    if (*p == '-') {
        res->negative = true;
        p++;
    }
    const char* digits = p;
    while (*p >= '0' && *p <= '9') p++;
    res->digits.assign(digits, p);
    if (res->digits.empty() || (res->digits[0] == '0' && res->digits.size() > 1))
        return false;
    if (*p == 0)
        return true;
    if (*p++ != 'E')
        return false;
    bool exp_negative = *p == '-';
    if (exp_negative)
        p++;
    const char* exp = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == exp || *p != 0 || *exp == '0')
        return false;
    res->exp10 = std::stol(std::string(exp, p)) * (exp_negative ? -1 : 1);
    return true;
}

// Checks one finite value: the text has the shape above, reads back to the
// same bits with both readers, and no text with one digit less reads back to it.
void check_round_trip(double value) {
    const char* text = double_to_str(value);
    SCOPED_TRACE(testing::Message() << text << " from bits 0x" << std::hex << bits_of(value));
    NumberText parts;
    ASSERT_TRUE(split_number_text(text, &parts));
    char* end = nullptr;
    EXPECT_EQ(bits_of(str_to_double(text, &end)), bits_of(value));
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(bits_of(strtod(text, nullptr)), bits_of(value));

    const std::string& digits = parts.digits;
    ASSERT_LE(digits.size(), 17u);
    if (value != 0) {
        EXPECT_NE(digits.back(), '0');
    }
    if (digits.size() < 2)
        return;
    uint64_t shorter = std::stoull(digits.substr(0, digits.size() - 1));
    for (uint64_t candidate : {shorter, shorter + 1}) {
        std::string t = (parts.negative ? "-" : "") + std::to_string(candidate) + "E" + std::to_string(parts.exp10 + 1);
        EXPECT_NE(bits_of(strtod(t.c_str(), nullptr)), bits_of(value)) << "shorter text " << t << " reads back";
    }
}

TEST(DoubleToStr, RoundTripsExactly) {
    test_ini_framework();
    const double extremes[] = {
        DBL_MAX,
        -DBL_MAX,
        DBL_MIN,
        std::nextafter(DBL_MIN, 0.0), // largest subnormal
        std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(),
        2 * std::numeric_limits<double>::denorm_min(),
        9007199254740992.0,
        9007199254740994.0,
        18446744073709551616.0,
        1e22,
        1e23,
        5e-324,
        2.2250738585072011e-308,
        0.1,
        1.0 / 3,
        std::nextafter(1.0, 2.0),
        std::nextafter(1.0, 0.0),
        123456789012345678.0,
        -0.0,
        0.0,
    };
    for (double d : extremes) check_round_trip(d);

    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 100000; i++) {
        uint64_t b = rng();
        // Every fourth value gets a subnormal exponent, the rest are uniform bit patterns.
        if (i % 4 == 0)
            b &= 0x800fffffffffffffull;
        double d = double_of(b);
        if (!std::isfinite(d))
            continue;
        check_round_trip(d);
        if (testing::Test::HasFailure())
            break;
    }
}

TEST(StrToDouble, ReadsTheNumberSyntax) {
    test_ini_framework();
    struct Case {
        const char* text;
        double value;
        size_t end; // characters read
    } const cases[] = {
        {"15E-1", 1.5, 5},
        {"1e3", 1000, 3},
        {"-25E-6", -0.000025, 6},
        {"3.14", 3.14, 4},
        {".5", 0.5, 2},
        {"1.", 1, 2},
        {"+2.5x", 2.5, 4},
        {" \t\n2", 2, 4},
        {"1.5f", 1.5, 3},
        {"12,3", 12, 2},
        {"1.5e", 1.5, 4},  // the letter is read even without digits
        {"1.5e+", 1.5, 5}, // and so is the sign
        {"1E+2", 100, 4},
        {"00012", 12, 5},
        {"0.000000000000000000000000012345", 1.2345e-26, 32},
        // 25 significant digits: the first 18 are kept, the 7 dropped ones scale.
        {"1234567890123456789012345", 123456789012345678e7, 25},
        {"1234567890123456789012345.678", 123456789012345678e7, 29},
        // Fraction digits after the 18th are read but ignored.
        {"0.1234567890123456789999", 0.123456789012345678, 24},
        {"17976931348623157E292", DBL_MAX, 21},
        {"4940656458412465442E-342", std::numeric_limits<double>::denorm_min(), 24},
        {"5E-324", std::numeric_limits<double>::denorm_min(), 6},
        {"2E-324", 0, 6},
        {"1e400", std::numeric_limits<double>::infinity(), 5},
        {"-1e400", -std::numeric_limits<double>::infinity(), 6},
        {"1e-400", 0, 6},
        // The 16-digit form of the largest double lies past its rounding limit.
        {"1797693134862316E293", std::numeric_limits<double>::infinity(), 20},
        {"1e99999999999999999999", std::numeric_limits<double>::infinity(), 22},
        {"0e99999", 0, 7},
        {"9007199254740993", 9007199254740992.0, 16}, // ties to even
        {"9007199254740995", 9007199254740996.0, 16},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        double v = str_to_double(c.text, &end);
        EXPECT_EQ(bits_of(v), bits_of(c.value)) << v;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    }
}

TEST(StrToDouble, SignedZeros) {
    struct Case {
        const char* text;
        bool negative;
    } const cases[] = {{"-0", true}, {"0", false}, {"+0", false}, {"-0.000", true}, {"-1e-999", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double v = str_to_double(c.text, nullptr);
        EXPECT_EQ(v, 0.0);
        EXPECT_EQ(std::signbit(v), c.negative);
    }
}

TEST(StrToDouble, RoundsCorrectlyLikeStrtod) {
    // Decimal texts of up to 17 digits across the whole range, the subnormal
    // and overflow edges included; the C library's reader is correctly rounded.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint64_t> mantissa(1, 99999999999999999ull);
    std::uniform_int_distribution<int> exponent(-345, 310);
    for (int i = 0; i < 100000; i++) {
        char text[64];
        uint64_t m = mantissa(rng) / (i % 3 == 0 ? 1 : (rng() % 100000000 + 1));
        snprintf(text, sizeof(text), "%s%" PRIu64 "E%d", i % 2 ? "-" : "", m, exponent(rng));
        SCOPED_TRACE(text);
        EXPECT_EQ(bits_of(str_to_double(text, nullptr)), bits_of(strtod(text, nullptr)));
        if (testing::Test::HasFailure())
            break;
    }
}

// ---- identifiers, strings, bytes, names ----

TEST(CreateUuid, HasVersion4Shape) {
    test_ini_framework();
    std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-8[0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        std::string id = create_uuid();
        SCOPED_TRACE(id);
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, shape));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u) << "identifiers repeat";
}

TEST(CreateUuid, FirstGroupIsTheWallClockSeconds) {
    test_ini_framework();
    // The bounds come from the clock the ID is made from: time() reads a
    // coarser clock that can lag it by a tick.
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    unsigned long first = std::stoul(std::string(create_uuid(), 8), nullptr, 16);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(first, static_cast<unsigned long>(before.tv_sec) & 0xffffffffu);
    EXPECT_LE(first, static_cast<unsigned long>(after.tv_sec) & 0xffffffffu);
}

TEST(Strlcpy, CopiesWithinBound) {
    struct Case {
        const char* src;
        size_t size;
        const char* stored; // null: the buffer is untouched
        size_t result;
    } const cases[] = {
        {"abcdefghij", 4, "abc", 10}, {"abc", 4, "abc", 3}, {"abcd", 4, "abc", 4}, {"", 4, "", 0}, {"abc", 1, "", 3},
        {"abc", 0, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " size " << c.size);
        char buf[8];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(strlcpy(buf, c.src, c.size), c.result);
        if (c.stored == nullptr) {
            EXPECT_EQ(buf[0], 'X');
            continue;
        }
        EXPECT_STREQ(buf, c.stored);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past the bound";
    }
}

TEST(Strlcat, AppendsWithinBound) {
    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        const char* stored;
        size_t result;
    } const cases[] = {
        {"ab", "cdef", 4, "abc", 6}, {"ab", "cd", 8, "abcd", 4},   {"ab", "c", 4, "abc", 3}, {"abc", "de", 4, "abc", 5},
        {"", "xyz", 2, "x", 3},      {"abcd", "xy", 3, "abcd", 5}, // no terminator within the bound: untouched
        {"ab", "cd", 0, "ab", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dst << " + " << c.src << " size " << c.size);
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        strcpy(buf, c.dst);
        EXPECT_EQ(strlcat(buf, c.src, c.size), c.result);
        EXPECT_STREQ(buf, c.stored);
    }
}

TEST(SwapBytes, ReversesInPlace) {
    struct Case {
        std::vector<unsigned char> in;
        std::vector<unsigned char> out;
    } const cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 2}, {2, 1}},
        {{1, 2, 3}, {3, 2, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.size());
        std::vector<unsigned char> buf = c.in;
        swap_bytes(buf.data(), buf.size());
        EXPECT_EQ(buf, c.out);
    }
    uint32_t word = 0x11223344;
    swap_bytes(&word, sizeof(word));
    EXPECT_EQ(word, 0x44332211u);
}

// The signals pending for one thread only, from /proc.
uint64_t thread_pending(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

TEST(Tkill, SignalsOneThread) {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    pid_t self = gettid();
    EXPECT_EQ(tkill(self, SIGUSR1), 0);
    // Pending for this thread, not for the process as a whole.
    EXPECT_NE(thread_pending(self) & (1ull << (SIGUSR1 - 1)), 0u);
    int sig = 0;
    sigwait(&usr1, &sig);
    EXPECT_EQ(sig, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    errno = 0;
    EXPECT_EQ(tkill(self, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Names, OsNameIsSystemAndRelease) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(get_os_name()), std::string(u.sysname) + " " + u.release);
}

TEST(Names, UserNameAndHome) {
    test_ini_framework();
    const char* login = getlogin();
    struct passwd* pw = getpwuid(getuid());
    const char* name = get_user_name();
    if (login != nullptr) {
        EXPECT_STREQ(name, login);
    } else if (pw != nullptr) {
        EXPECT_STREQ(name, pw->pw_name);
    } else {
        EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(get_user_name(), name) << "looked up once";
    const char* home = get_user_home();
    if (pw != nullptr) {
        EXPECT_STREQ(home, pw->pw_dir);
    } else {
        EXPECT_EQ(home, nullptr);
    }
    EXPECT_EQ(get_user_home(), home);
}

// ---- process set-up ----

TEST(IniMdep, IgnoresSigpipeAndSetsThreadStack) {
    test_ini_framework();
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    size_t stack = 0;
    ASSERT_EQ(pthread_attr_getstacksize(&pthread_create_attr, &stack), 0);
    EXPECT_EQ(stack, std::max<size_t>(0x8000, PTHREAD_STACK_MIN));
    // A broken pipe is a write error, not the end of the process.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// What a worker or the signal thread does: formatted logging, number text,
// name resolution of a numeric address.
void* typical_thread_work(void* arg) {
    auto* ok = static_cast<bool*>(arg);
    char buf[256];
    snprintf(buf, sizeof(buf), "%.17g %s %d", 1.0 / 3, "text", 42);
    print_trace(LOG_ALWAYS, "worker %s %f", buf, 2.5);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo("127.0.0.1", "1534", &hints, &res);
    if (res != nullptr)
        freeaddrinfo(res);
    *ok = rc == 0 && str_to_double("125E-3", nullptr) == 0.125;
    return nullptr;
}

TEST(IniMdep, ThreadsWithSharedAttributesRun) {
    test_ini_framework();
    TempLog log;
    ASSERT_TRUE(log.ok());
    open_log_file(log.path());
    bool ok = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &pthread_create_attr, typical_thread_work, &ok), 0);
    pthread_join(thread, nullptr);
    open_log_file(nullptr);
    EXPECT_TRUE(ok);
}

// st_rdev of /dev/null.
dev_t null_device() {
    struct stat st;
    if (stat("/dev/null", &st) != 0)
        return 0;
    return st.st_rdev;
}

bool is_null_device(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_device();
}

TEST(CloseOutAndErrDeathTest, PointsBothAtDevNull) {
    EXPECT_EXIT(
        {
            printf("buffered before the switch\n");
            close_out_and_err();
            bool ok = is_null_device(STDOUT_FILENO) && is_null_device(STDERR_FILENO);
            printf("lost\n");
            fflush(stdout);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---- daemon mode ----

// What a daemon run left: the relayed output, the launcher's status, and
// whether the daemon was still running when the launcher had exited.
struct DaemonRun {
    std::string out;
    std::string err;
    int launcher_status = -1;
    pid_t daemon_pid = -1;
    bool daemon_alive = false;
};

// The text of a /proc file; empty when the process is gone, which may happen
// at any moment while /proc is walked.
std::string read_proc_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The state letter of a process in /proc, 0 when there is no such process.
char process_state(pid_t pid) {
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size())
        return 0;
    return stat[close_paren + 2];
}

// Children of this process, from /proc.
std::vector<pid_t> child_pids() {
    std::vector<pid_t> res;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return res;
    while (struct dirent* e = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string stat = read_proc_file(std::string("/proc/") + e->d_name + "/stat");
        size_t close_paren = stat.rfind(')');
        int ppid = 0;
        if (close_paren != std::string::npos && sscanf(stat.c_str() + close_paren + 1, " %*c %d", &ppid) == 1 &&
            ppid == getpid()) {
            res.push_back(pid);
        }
    }
    closedir(dir);
    return res;
}

// Stops the daemon and reaps every process left: the daemon and the
// intermediate process both end up children of this subreaper, also when the
// daemon never told its process ID.
void kill_and_reap(pid_t daemon_pid) {
    if (daemon_pid > 0)
        kill(daemon_pid, SIGKILL);
    for (;;) {
        for (pid_t pid : child_pids()) kill(pid, SIGKILL);
        if (waitpid(-1, nullptr, 0) > 0)
            continue;
        if (errno != EINTR)
            break;
    }
}

// Forks a launcher whose standard output and error are pipes read here; it
// runs `prepare`, becomes a daemon, and the daemon runs `body` and then waits
// to be killed; its output must start with "pid=<its process ID>\n". `on_out`
// sees the output relayed so far each time more arrives.
// This process is made a subreaper, so the daemon stays a process we can stop.
DaemonRun run_daemon(void (*prepare)(), void (*body)(), const std::function<void(const std::string&)>& on_out = {}) {
    DaemonRun run;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return run;
    fflush(stdout);
    fflush(stderr);
    pid_t launcher = fork();
    if (launcher == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (prepare != nullptr)
            prepare();
        become_daemon();
        body();
        for (;;) pause();
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        // The limit only keeps a broken daemon from hanging the suite.
        int n = poll(fds, 2, 60000);
        if (n <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t len = read(fds[i].fd, buf, sizeof(buf));
            if (len <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(len));
            if (i == 0 && on_out)
                on_out(run.out);
        }
    }
    for (struct pollfd& p : fds) {
        if (p.fd >= 0)
            close(p.fd);
    }
    int status = 0;
    if (open_count > 0)
        kill(launcher, SIGKILL);
    if (waitpid(launcher, &status, 0) == launcher)
        run.launcher_status = status;

    if (run.out.rfind("pid=", 0) == 0)
        run.daemon_pid = atoi(run.out.c_str() + 4);
    if (run.daemon_pid > 0) {
        char state = process_state(run.daemon_pid);
        run.daemon_alive = state != 0 && state != 'Z' && state != 'X';
    }
    kill_and_reap(run.daemon_pid);
    return run;
}

bool launcher_exited_zero(const DaemonRun& run) {
    return WIFEXITED(run.launcher_status) && WEXITSTATUS(run.launcher_status) == 0;
}

// A descriptor the launcher holds before daemonising; the daemon must not.
int extra_fd = -1;
const size_t kBulkSize = 200000;

void open_extra_fd() { extra_fd = open("/dev/null", O_RDONLY); }

void relay_body() {
    printf("pid=%d\n", getpid());
    printf("is_daemon=%d\n", is_daemon());
    printf("session_leader=%d\n", getsid(0) == getpid());
    printf("extra_fd_open=%d\n", extra_fd >= 0 && fcntl(extra_fd, F_GETFD) != -1);
    printf("stdin_null=%d\n", is_null_device(STDIN_FILENO));
    for (size_t i = 0; i < kBulkSize; i++) putchar('a' + static_cast<int>(i % 26));
    putchar('\n');
    fflush(stdout);
    fprintf(stderr, "to standard error\n");
    close_out_and_err();
    printf("after close\n");
    fflush(stdout);
}

TEST(DaemonMode, LauncherRelaysOutputAndExitsWhenDaemonClosesIt) {
    test_ini_framework();
    EXPECT_EQ(is_daemon(), 0);
    DaemonRun run = run_daemon(open_extra_fd, relay_body);
    EXPECT_TRUE(launcher_exited_zero(run)) << "status " << run.launcher_status;
    EXPECT_TRUE(run.daemon_alive) << "the launcher must exit because the output closed, not because the daemon ended";
    std::string bulk;
    for (size_t i = 0; i < kBulkSize; i++) bulk += static_cast<char>('a' + i % 26);
    std::string expected = "pid=" + std::to_string(run.daemon_pid) +
                           "\nis_daemon=1\nsession_leader=1\nextra_fd_open=0\nstdin_null=1\n" + bulk + "\n";
    EXPECT_EQ(run.out.size(), expected.size());
    EXPECT_TRUE(run.out == expected) << run.out.substr(0, 200);
    EXPECT_EQ(run.err, "to standard error\n");
}

// A start-up that fails in the daemon: an error, then exit before
// close_out_and_err.
void failing_start_body() {
    printf("pid=%d\n", getpid());
    fflush(stdout);
    fprintf(stderr, "Cannot start\n");
    _exit(1);
}

TEST(DaemonMode, LauncherFailsWhenDaemonEndsBeforeStarting) {
    test_ini_framework();
    DaemonRun run = run_daemon(nullptr, failing_start_body);
    EXPECT_TRUE(WIFEXITED(run.launcher_status) && WEXITSTATUS(run.launcher_status) != 0)
        << "status " << run.launcher_status;
    EXPECT_EQ(run.out, "pid=" + std::to_string(run.daemon_pid) + "\n");
    EXPECT_EQ(run.err, "Cannot start\n");
}

void block_sigterm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void* sigterm_thread(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    printf("got signal %d\n", sig);
    close_out_and_err();
    return nullptr;
}

void signal_thread_body() {
    printf("pid=%d\n", getpid());
    pthread_t thread;
    int rc = pthread_create(&thread, &pthread_create_attr, sigterm_thread, nullptr);
    printf("%s\n", rc == 0 ? "ready" : "no thread");
    fflush(stdout);
}

// The agent's way: SIGTERM blocked before daemonising, the sigwait thread
// started again in the daemon.
TEST(DaemonMode, SignalThreadStartedInDaemonReceivesSigterm) {
    test_ini_framework();
    bool sent = false;
    DaemonRun run = run_daemon(block_sigterm, signal_thread_body, [&sent](const std::string& out) {
        if (sent || out.rfind("pid=", 0) != 0 || out.find("\nready\n") == std::string::npos)
            return;
        kill(atoi(out.c_str() + 4), SIGTERM);
        sent = true;
    });
    EXPECT_TRUE(sent) << run.out;
    EXPECT_TRUE(launcher_exited_zero(run)) << "status " << run.launcher_status;
    EXPECT_TRUE(run.daemon_alive);
    EXPECT_NE(run.out.find("got signal 15\n"), std::string::npos) << run.out;
}

// A directory mounted over /dev in the daemon's mount namespace, holding
// /dev/null and a /dev/log socket that this process reads.
std::string fake_dev;

void mount_fake_dev() {
    if (unshare(CLONE_NEWNS) != 0)
        _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(77);
    if (mount("/dev/null", (fake_dev + "/null").c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(77);
    if (mount(fake_dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        _exit(77);
}

void syslog_body() {
    printf("pid=%d\n", getpid());
    fflush(stdout);
    log_mode = LOG_PROTOCOL;
    open_log_file("-");
    print_trace(LOG_ALWAYS, "daemon line %d", 42);
    print_trace(LOG_ELF, "filtered line");
    print_trace(LOG_PROTOCOL, "protocol line");
    close_out_and_err();
}

TEST(DaemonMode, DashLogGoesToSystemLoggerWithoutPrefix) {
    test_ini_framework();
    char dir[] = "/tmp/vyr-dev-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fake_dev = dir;
    std::string log_path = fake_dev + "/log";
    std::string null_path = fake_dev + "/null";
    close(open(null_path.c_str(), O_CREAT | O_WRONLY, 0644));
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strlcpy(addr.sun_path, log_path.c_str(), sizeof(addr.sun_path));
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    DaemonRun run = run_daemon(mount_fake_dev, syslog_body);
    std::vector<std::string> messages;
    char buf[2048];
    for (ssize_t n; (n = recv(sock, buf, sizeof(buf), 0)) > 0;) messages.emplace_back(buf, static_cast<size_t>(n));
    close(sock);
    unlink(log_path.c_str());
    unlink(null_path.c_str());
    rmdir(dir);

    if (WIFEXITED(run.launcher_status) && WEXITSTATUS(run.launcher_status) == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_TRUE(launcher_exited_zero(run)) << "status " << run.launcher_status << " " << run.err;
    EXPECT_EQ(run.err, "") << "the log must not go to standard error";
    ASSERT_EQ(messages.size(), 2u);
    const char* const texts[] = {"daemon line 42", "protocol line"};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(messages[i]);
        // Priority info, facility daemon: 3 * 8 + 6.
        std::regex shape("<30>.* vyr-agent\\[" + std::to_string(run.daemon_pid) + "\\]: " + texts[i] + "\n?");
        EXPECT_TRUE(std::regex_match(messages[i], shape));
        EXPECT_EQ(messages[i].find("VYR "), std::string::npos);
    }
}

} // namespace
