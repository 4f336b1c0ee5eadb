// The client program: reads its options, starts the framework, peer discovery
// and its protocol object, and runs the command-line interpreter (interactive,
// script or single command) on top of the event loop. It offers no services.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/events.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "main/cmdline.h"
#include "main/framework.h"
#include "services/discovery.h"

namespace {

// What the command line asked for.
struct ClientOptions {
    const char* log_name = "-";      // -L: log file, "-" for standard error
    const char* log_level = nullptr; // -l: log mode list, null when absent
    const char* script = nullptr;    // -S: script file
    const char* command = nullptr;   // -c: the single command
    const char* host = "localhost";  // -h: the peer of the single command
    int keep_alive = 0;              // -d: keep running after the single command
};

const char* progname = "client";

[[noreturn]] void option_error_letter(const char* fmt, int letter) {
    fprintf(stderr, fmt, progname, letter);
    exit(1);
}

// Options are letters after "-", several per word; a value is the rest of the
// word or, when that is empty, the next word. The first word that does not
// start with "-" ends the options; it and the words after it are ignored.
void parse_options(int argc, char** argv, ClientOptions& opts) {
    for (int ind = 1; ind < argc; ind++) {
        const char* s = argv[ind];
        if (*s != '-')
            break;
        s++;
        while (*s != 0) {
            char letter = *s++;
            switch (letter) {
            case 'd':
                opts.keep_alive = 1;
                continue;
            case 'L':
            case 'l':
            case 'S':
            case 'c':
            case 'h':
                break;
            default:
                option_error_letter("%s: error: illegal option '%c'\n", letter);
            }
            const char* value = s;
            if (*value == 0) {
                if (ind + 1 >= argc)
                    option_error_letter("%s: error: no argument given to option '%c'\n", letter);
                value = argv[++ind];
            }
            switch (letter) {
            case 'L':
                opts.log_name = value;
                break;
            case 'l': {
                opts.log_level = value;
                // Applied at once so that the start-up is logged; a bad list
                // is reported once the interpreter is up.
                uint32_t mask = 0;
                parse_trace_mode(value, &mask);
                log_mode = mask;
                break;
            }
            case 'S':
                opts.script = value;
                break;
            case 'c':
                opts.command = value;
                break;
            case 'h':
                opts.host = value;
                break;
            }
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    log_mode = 0;
    ini_framework();
    if (argc > 0 && argv[0] != nullptr)
        progname = argv[0];

    ClientOptions opts;
    parse_options(argc, argv, opts);
    if (opts.script != nullptr && opts.command != nullptr) {
        fprintf(stderr, "%s: error: illegal option -S and -c are mutually exclusive\n", progname);
        exit(1);
    }

    open_log_file(opts.log_name);
    discovery_start();
    Protocol* proto = protocol_alloc();

    CmdLineMode mode = CmdLineMode::Interactive;
    if (opts.script != nullptr) {
        open_script_file(opts.script);
        mode = CmdLineMode::Script;
    } else if (opts.command != nullptr) {
        set_single_command(opts.keep_alive, opts.host, opts.command);
        mode = CmdLineMode::SingleCommand;
    }
    ini_cmdline_handler(mode, proto);

    if (opts.log_level != nullptr) {
        uint32_t mask = 0;
        if (parse_trace_mode(opts.log_level, &mask) != 0) {
            fprintf(stderr, "Cannot parse log level: %s\n", opts.log_level);
            exit(1);
        }
        log_mode = mask;
    }

    run_event_loop();
    return 0;
}
