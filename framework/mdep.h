// Operating-system helpers used across the system: process set-up, daemon
// mode, host and user names, identifiers, byte order, bounded string copies
// and the locale-independent number text used by JSON.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

// Attributes every thread of the system is created with (32 KiB stack, or the
// C library's minimum when that is larger).
extern pthread_attr_t pthread_create_attr;

// First step of framework start: locale, SIGPIPE ignored, thread attributes.
// Runs before any other thread exists.
void ini_mdep();
// Non-zero in the daemon after become_daemon.
int is_daemon();
// Detaches into a daemon (call once). The launching process relays the
// daemon's standard output and error until the daemon closes both, then exits
// with status 0 when the daemon has called close_out_and_err (start-up done),
// or with status 1 when the daemon ended first (start-up failed).
// become_daemon returns only in the daemon, which runs in a new session with
// standard input on /dev/null and no descriptor above 2 left open but one
// close-on-exec pipe to the launcher, closed by close_out_and_err.
// Only the calling thread carries on in the daemon: every other thread of the
// process stays behind in the launching process. A caller that started threads
// before (the agent's signal thread) starts them again after this returns; the
// signal mask is kept, so signals blocked for a sigwait thread stay blocked.
// Failures print the system's message and exit with status 1.
void become_daemon();
// Keeps a descriptor open across become_daemon, which closes every other one
// above 2: a listening socket made while the options are read (the GDB
// server's) must serve in the daemon. Up to 32 descriptors; more are ignored.
void keep_fd_in_daemon(int fd);
// Points standard output and standard error at /dev/null (after flushing
// them). In a daemon it also tells the launching process that start-up is
// complete, which lets it exit with status 0.
void close_out_and_err();

// "<system name> <release>", e.g. "Linux 6.1.0"; static buffer.
const char* get_os_name();
// The login name, else the name of the user ID's password entry; null when
// neither exists. Looked up once; the text stays valid.
const char* get_user_name();
// The home directory of the user ID's password entry, or null; looked up once.
const char* get_user_home();
// Sends the signal to one thread. 0, or -1 with errno (ESRCH, EINVAL, EPERM).
int tkill(pid_t tid, int sig);
// Reverses the byte order of the buffer in place.
void swap_bytes(void* buf, size_t size);

// The BSD bounded copies, for C libraries that lack them: strlcpy copies at
// most size - 1 characters and terminates when size is non-zero; strlcat
// appends with the same bound to the whole buffer. Both return the length of
// the text they tried to make (source length; initial destination length,
// bounded by size, plus source length), so a result >= size means truncation.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 38)
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
#else
#include <cstring>
#endif

// A random identifier in UUID version 4 shape (36 characters); static buffer
// overwritten by the next call. Dispatch thread.
const char* create_uuid();

// The double of a decimal text, independent of the locale: blanks, one sign,
// digits (18 significant ones are kept, later integer digits scale the value,
// later fraction digits are ignored), a fraction, an exponent "E"/"e" with an
// optional sign and digits. The result is correctly rounded; a value too large
// is an infinity, one too small a zero. *end (when end is not null) gets the
// position after the text read.
double str_to_double(const char* buf, char** end);
// The shortest text that reads back to exactly the same double: an optional
// "-", digits and, when the decimal exponent is not 0, "E" and the exponent
// (15E-1 for 1.5, 1E2 for 100); "0", "-0", "+NaN", "-NaN", "+Infinity",
// "-Infinity". Temporary memory (dispatch thread).
const char* double_to_str(double n);
