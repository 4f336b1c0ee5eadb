// The line-oriented command interpreter: a reader thread takes lines from a
// script or standard input (or runs one given command) and the dispatch thread
// executes them one at a time, waiting for commands that complete later.
#pragma once

struct OutputStream;
struct Protocol;

// How the interpreter takes its lines.
enum class CmdLineMode : int {
    Script = 0,        // lines from the script file; no prompt
    Interactive = 1,   // lines from standard input with a "> " prompt
    SingleCommand = 2, // connect, run the stored command, exit
};

// A command's handler: takes the argument text (blanks after the name
// skipped) and returns 0 done, 1 pending (done_cmdline_cmd follows later),
// above 1 done with that error code, negative done with the code in errno
// (ERR_OTHER when errno is 0, so that a failure never completes as success).
typedef int (*CmdLineHandler)(const char* args);

// One command of the table.
struct CmdDesc {
    char* cmd;          // command name (heap copy)
    char* help;         // help text (heap copy)
    CmdLineHandler hnd; // its handler
};

// Registers the built-in commands, takes standard input when no script was
// opened, and starts the reader thread (or the single-command runner).
// Channels it opens use `proto`. Once, on the dispatch thread; thread and
// lock failures end the process.
void ini_cmdline_handler(CmdLineMode mode, Protocol* proto);
// Opens the script for reading; a null name or a failed open prints
// "Error: Cannot open script file %s\n" and exits with status 1.
void open_script_file(const char* name);
// Stores copies for single-command mode; a null host or command prints
// "Error: Cannot send single command\n" and exits with status 1.
void set_single_command(int keep_alive, const char* host, const char* command);
// Appends a command (dispatch thread). 0; -EINVAL (errno EINVAL) for a null
// argument; -EEXIST (errno EEXIST) for a name already registered.
int add_cmdline_cmd(const char* name, const char* help, CmdLineHandler hnd);
// Completes the pending command with `error` (0: success).
void done_cmdline_cmd(int error);
// Hold and release the execution of lines (one line arriving meanwhile is
// kept and runs on resume). Calls must alternate, suspend first.
void cmdline_suspend();
void cmdline_resume();
// Writes the argument text of a "vyr" line as the arguments of a command:
// a run of blanks outside strings and brackets ends an argument (each
// argument is followed by a zero byte; trailing blanks add none), blanks
// inside brackets are dropped, strings (with their backslash escapes) are
// copied as they are. An empty text writes nothing.
void cmdline_write_vyr_args(OutputStream* out, const char* text);
