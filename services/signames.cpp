// Signal names.
#include "services/signames.h"

#include <csignal>
#include <cstdio>
#include <vector>

#include "framework/myalloc.h"

namespace {

struct SignalRow {
    int number;
    const char* name;
    const char* description;
};

const SignalRow fixed_rows[] = {
    {1, "SIGHUP", "Hangup"},
    {2, "SIGINT", "Interrupt"},
    {3, "SIGQUIT", "Quit and dump core"},
    {4, "SIGILL", "Illegal instruction"},
    {5, "SIGTRAP", "Trace/breakpoint trap"},
    {6, "SIGABRT", "Process aborted"},
    {7, "SIGBUS", "Bus error"},
    {8, "SIGFPE", "Floating point exception"},
    {9, "SIGKILL", "Request to kill"},
    {10, "SIGUSR1", "User-defined signal 1"},
    {11, "SIGSEGV", "Segmentation violation"},
    {12, "SIGUSR2", "User-defined signal 2"},
    {13, "SIGPIPE", "Write to pipe with no one reading"},
    {14, "SIGALRM", "Signal raised by alarm"},
    {15, "SIGTERM", "Request to terminate"},
    {16, "SIGSTKFLT", "Stack fault"},
    {17, "SIGCHLD", "Child process terminated or stopped"},
    {18, "SIGCONT", "Continue if stopped"},
    {19, "SIGSTOP", "Stop executing temporarily"},
    {20, "SIGTSTP", "Terminal stop signal"},
    {21, "SIGTTIN", "Background process attempting to read from tty"},
    {22, "SIGTTOU", "Background process attempting to write to tty"},
    {23, "SIGURG", "Urgent data available on socket"},
    {24, "SIGXCPU", "CPU time limit exceeded"},
    {25, "SIGXFSZ", "File size limit exceeded"},
    {26, "SIGVTALRM", "Virtual time timer expired"},
    {27, "SIGPROF", "Profiling timer expired"},
    {28, "SIGWINCH", "Window resize signal"},
    {29, "SIGIO", "Asynchronous I/O event"},
    {30, "SIGPWR", "Power failure"},
    {31, "SIGSYS", "Bad syscall"},
};

// Rows by number; the real-time rows live on the heap for the whole run.
std::vector<const SignalRow*>& index() {
    static std::vector<const SignalRow*> rows;
    if (rows.empty()) {
        int rtmin = SIGRTMIN;
        int rtmax = SIGRTMAX;
        int cnt = rtmax + 1 > 32 ? rtmax + 1 : 32;
        rows.assign(static_cast<size_t>(cnt), nullptr);
        for (const SignalRow& r : fixed_rows) rows[static_cast<size_t>(r.number)] = &r;
        for (int n = rtmin; n <= rtmax; n++) {
            char name[32];
            char desc[32];
            std::snprintf(name, sizeof(name), "SIGRTMIN+%d", n - rtmin);
            std::snprintf(desc, sizeof(desc), "Real-time Signal %d", n);
            SignalRow* row = static_cast<SignalRow*>(loc_alloc(sizeof(SignalRow)));
            row->number = n;
            row->name = loc_strdup(name);
            row->description = loc_strdup(desc);
            rows[static_cast<size_t>(n)] = row;
        }
    }
    return rows;
}

const SignalRow* row(int n) {
    auto& rows = index();
    if (n < 0 || static_cast<size_t>(n) >= rows.size()) return nullptr;
    return rows[static_cast<size_t>(n)];
}

} // namespace

int signal_cnt() { return static_cast<int>(index().size()); }

const char* signal_name(int n) {
    const SignalRow* r = row(n);
    return r != nullptr ? r->name : nullptr;
}

const char* signal_description(int n) {
    const SignalRow* r = row(n);
    return r != nullptr ? r->description : nullptr;
}

int signal_code(int n) { return n; }

int get_signal_from_code(int code) { return code; }
