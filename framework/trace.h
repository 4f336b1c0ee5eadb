// The process log: a file, standard error, or the system logger in a daemon.
// What is written is chosen by a bit mask of named log modes; mode 0 is always written.
#pragma once

#include <cstdint>
#include <cstdio>

#define LOG_ALWAYS 0x0
#define LOG_ALLOC 0x1
#define LOG_EVENTCORE 0x2
#define LOG_WAITPID 0x4
#define LOG_EVENTS 0x8
#define LOG_CHILD 0x10
#define LOG_PROTOCOL 0x20
#define LOG_CONTEXT 0x40
#define LOG_DISCOVERY 0x80
#define LOG_ASYNCREQ 0x100
#define LOG_PROXY 0x200
#define LOG_VYRLOG 0x400
#define LOG_ELF 0x800
#define LOG_LUA 0x1000
#define LOG_STACK 0x2000
#define LOG_PLUGIN 0x4000
#define LOG_SHUTDOWN 0x8000

// One row of the mode table; mode 0 marks a free row.
struct trace_mode {
    int mode;
    const char* name;
    const char* description;
};

// 40 usable rows and a terminating empty row.
extern struct trace_mode trace_mode_table[];

extern FILE* log_file;    // null: no log at all
extern uint32_t log_mode; // enabled modes

// Creates the log lock; called by framework start.
void ini_trace();
// null: no log; "-": standard error (the system logger in a daemon); else a file
// opened for appending, created if missing. A file that cannot be opened ends the
// process with status 1. A file opened by an earlier call is closed.
void open_log_file(const char* name);
// Writes one line when a log is open and mode is 0 or enabled; returns 1 when written. Keeps errno.
[[gnu::format(printf, 2, 3)]] int print_trace(int mode, const char* fmt, ...);
// Parses a comma-separated list of mode names (exact, case-sensitive) and
// numbers (decimal, 0x hexadecimal, leading 0 octal) into *mode; an empty text
// gives 0. Returns 0 on success; -1 with errno EINVAL when an item is not
// recognised (an empty one included) or a number runs into other text, which
// also ends the parse; *mode then holds the bits of the items recognised.
int parse_trace_mode(const char* text, uint32_t* mode);
// Adds a row; bit 0 takes the lowest free bit. Returns the bit used, 0 when none is left.
int add_trace_mode(int mode, const char* name, const char* description);

// Builds the argument list only when the line would be written.
#define trace(mode, ...)                                                                                               \
    do {                                                                                                               \
        if (log_file != nullptr && ((mode) == 0 || ((mode)&log_mode) != 0))                                            \
            print_trace((mode), __VA_ARGS__);                                                                          \
    } while (0)
