// Signal names.
#include "services/signames.h"

#include <csignal>
#include <cstdio>

#include "framework/myalloc.h"

namespace {

// Answers signal-name queries from one table indexed by signal number. The first query builds that
// table from the fixed rows plus a generated row for each real-time signal, and later queries
// share it through a bounds-checked lookup. Names and descriptions are returned as pointers into
// rows that are kept for the whole run, so callers must not free them. The two code conversions do
// not touch the table.
struct SignalRow {
    int number;
    const char* name;
    const char* description;
};

// Each number is used unchecked as an index by build_index, so a row added here must stay below
// the minimum table size of 32.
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

// Rows by number, built once and kept for the whole run (the real-time rows
// and their texts live on the heap).
struct SignalIndex {
    const SignalRow** rows;
    int cnt;
};

SignalIndex build_index() {
    // The C library may choose these bounds at run time, so the real-time rows cannot be part of
    // the constant table.
    int rtmin = SIGRTMIN;
    int rtmax = SIGRTMAX;
    SignalIndex idx;
    // The floor of 32 keeps row 31 in range whatever the real-time bounds are. With an rtmax of 64
    // the table has 65 entries, and the zero fill leaves numbers without a row null.
    idx.cnt = rtmax + 1 > 32 ? rtmax + 1 : 32;
    idx.rows = static_cast<const SignalRow**>(loc_alloc_zero(sizeof(SignalRow*) * static_cast<size_t>(idx.cnt)));
    for (const SignalRow& r : fixed_rows) idx.rows[r.number] = &r;
    for (int n = rtmin; n <= rtmax; n++) {
        char name[32];
        char desc[32];
        // With an rtmin of 34, signal 36 is named "SIGRTMIN+2" but described as "Real-time Signal
        // 36".
        std::snprintf(name, sizeof(name), "SIGRTMIN+%d", n - rtmin);
        std::snprintf(desc, sizeof(desc), "Real-time Signal %d", n);
        SignalRow* row = static_cast<SignalRow*>(loc_alloc(sizeof(SignalRow)));
        row->number = n;
        // Both buffers end with this iteration, so the row needs heap copies.
        row->name = loc_strdup(name);
        row->description = loc_strdup(desc);
        idx.rows[n] = row;
    }
    return idx;
}

const SignalIndex& index() {
    static const SignalIndex idx = build_index();
    return idx;
}

const SignalRow* row(int n) {
    const SignalIndex& idx = index();
    if (n < 0 || n >= idx.cnt)
        return nullptr;
    return idx.rows[n];
}

} // namespace

int signal_cnt() { return index().cnt; }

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
