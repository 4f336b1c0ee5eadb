// The process log: one line per call, prefixed with the UTC time of day, or a
// message to the system logger when a daemon logs to "-".
#include "framework/trace.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

#include "framework/mdep.h"

#define TRACE_MODE_ROWS 40

// Rows beyond the built-in ones start free; the extra row always stays free and
// ends the table for readers that walk it up to the first free row.
struct trace_mode trace_mode_table[TRACE_MODE_ROWS + 1] = {
    {LOG_ALLOC, "alloc", "memory allocation and deallocation"},
    {LOG_EVENTCORE, "eventcore", "main event queue"},
    {LOG_WAITPID, "waitpid", "waitpid() events"},
    {LOG_EVENTS, "events", "low-level debugger events"},
    {LOG_PROTOCOL, "protocol", "communication protocol"},
    {LOG_CONTEXT, "context", "debug context actions"},
    {LOG_CHILD, "children", "debug context children"},
    {LOG_DISCOVERY, "discovery", "discovery"},
    {LOG_ASYNCREQ, "asyncreq", "async I/O"},
    {LOG_PROXY, "proxy", "proxy state"},
    {LOG_VYRLOG, "vyrlog", "proxy traffic"},
    {LOG_ELF, "elf", "ELF reader"},
    {LOG_LUA, "lua", "LUA interpreter"},
    {LOG_STACK, "stack", "stack trace service"},
    {LOG_PLUGIN, "plugin", "plugins"},
    {LOG_SHUTDOWN, "shutdown", "shutdown of subsystems"},
};

FILE* log_file = nullptr;
uint32_t log_mode = LOG_WAITPID | LOG_EVENTS | LOG_CHILD | LOG_PROTOCOL | LOG_CONTEXT;

// Non-zero when lines go to the system logger instead of log_file.
static int use_syslog = 0;
// Keeps the prefix, the message and the newline of one line together. Statically
// initialised as well, so a line logged before ini_trace is still safe.
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

[[noreturn]] void trace_fail(const char* what, int error) {
    errno = error;
    perror(what);
    exit(1);
}

// Holds the log mutex for one line; a lock failure ends the process.
class LineLock {
public:
    LineLock() {
        int error = pthread_mutex_lock(&mutex);
        if (error != 0)
            trace_fail("pthread_mutex_lock", error);
    }
    ~LineLock() {
        int error = pthread_mutex_unlock(&mutex);
        if (error != 0)
            trace_fail("pthread_mutex_unlock", error);
    }
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;
};

// Restores errno when a line has been written, whatever the stream calls did to it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    int saved() const { return saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

bool trace_mode_name_equals(const trace_mode& row, const char* item, size_t len) {
    return row.name != nullptr && strlen(row.name) == len && strncmp(row.name, item, len) == 0;
}

} // namespace

// A fork must not copy the lock while another thread is writing a line, or the
// child's first log line would wait for ever.
static void trace_fork_prepare() { pthread_mutex_lock(&mutex); }
static void trace_fork_release() { pthread_mutex_unlock(&mutex); }

void ini_trace() {
    int error = pthread_mutex_init(&mutex, nullptr);
    if (error != 0)
        trace_fail("pthread_mutex_init", error);
    static bool fork_handlers_set = false;
    if (!fork_handlers_set) {
        // Registered twice, the prepare step would take the lock twice.
        pthread_atfork(trace_fork_prepare, trace_fork_release, trace_fork_release);
        fork_handlers_set = true;
    }
}

void open_log_file(const char* name) {
    FILE* old = log_file;
    use_syslog = 0;
    if (name == nullptr) {
        log_file = nullptr;
    } else if (strcmp(name, "-") == 0) {
        log_file = stderr;
        if (is_daemon()) {
            openlog("vyr-agent", LOG_PID, LOG_DAEMON);
            use_syslog = 1;
        }
    } else {
        // Close-on-exec, so that programs the agent starts do not inherit the log.
        FILE* file = fopen(name, "ae");
        if (file == nullptr) {
            fprintf(stderr, "VYR: error: cannot create log file %s\n", name);
            exit(1);
        }
        log_file = file;
    }
    // A log file opened by an earlier call is ours to close; standard error is not.
    if (old != nullptr && old != stderr && old != log_file)
        fclose(old);
}

int print_trace(int mode, const char* fmt, ...) {
    if (log_file == nullptr)
        return 0;
    if (mode != 0 && (static_cast<uint32_t>(mode) & log_mode) == 0)
        return 0;

    ErrnoKeeper keep;
    va_list ap;
    va_start(ap, fmt);
    if (use_syslog) {
        errno = keep.saved(); // a "%m" in the format names the caller's error
        vsyslog(LOG_INFO | LOG_DAEMON, fmt, ap);
        va_end(ap);
        return 1;
    }

    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        trace_fail("clock_gettime", errno);
    // The time of day in UTC straight from the epoch seconds: no time zone, no locale.
    long long day_sec = static_cast<long long>(now.tv_sec) % 86400;
    if (day_sec < 0)
        day_sec += 86400;
    {
        LineLock lock;
        fprintf(log_file, "VYR %02d:%02d:%02d.%03d: ", static_cast<int>(day_sec / 3600),
                static_cast<int>(day_sec / 60 % 60), static_cast<int>(day_sec % 60),
                static_cast<int>(now.tv_nsec / 1000000));
        errno = keep.saved();
        vfprintf(log_file, fmt, ap);
        fputc('\n', log_file);
        fflush(log_file);
    }
    va_end(ap);
    return 1;
}

int parse_trace_mode(const char* text, uint32_t* mode) {
    uint32_t mask = 0;
    int failed = 0;
    const char* p = text;
    while (*p != 0) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            char* end = nullptr;
            mask |= static_cast<uint32_t>(strtoul(p, &end, 0));
            p = end;
            if (*p != ',' && *p != 0) {
                // A number glued to other text ends the parse.
                failed = 1;
                break;
            }
        } else {
            const char* end = strchr(p, ',');
            size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
            const trace_mode* row = trace_mode_table;
            while (row->mode != 0 && !trace_mode_name_equals(*row, p, len)) row++;
            if (row->mode != 0) {
                mask |= static_cast<uint32_t>(row->mode);
            } else {
                failed = 1;
            }
            p += len;
        }
        if (*p == 0)
            break;
        p++;
        // A comma always opens a further item, so a trailing comma leaves an empty one.
        if (*p == 0)
            failed = 1;
    }
    *mode = mask;
    if (!failed)
        return 0;
    errno = EINVAL;
    return -1;
}

int add_trace_mode(int mode, const char* name, const char* description) {
    uint32_t used = 0;
    for (int i = 0; i < TRACE_MODE_ROWS; i++) {
        trace_mode& row = trace_mode_table[i];
        if (row.mode != 0) {
            used |= static_cast<uint32_t>(row.mode);
            continue;
        }
        uint32_t bit = static_cast<uint32_t>(mode);
        if (bit == 0) {
            if (used == UINT32_MAX)
                return 0;
            bit = ~used & (used + 1); // lowest bit not set in used
        }
        row.mode = static_cast<int>(bit);
        row.name = name;
        row.description = description;
        return row.mode;
    }
    return 0;
}
