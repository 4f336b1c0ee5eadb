// The agent program: reads its options, starts the framework and every
// service, listens on the server URL, announces itself and runs the event loop
// until SIGINT or SIGTERM, the idle timer or the command line ends it; before
// it exits it lets every debugged process go, running and untraced.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/channel_ssl.h"
#include "framework/errors.h"
#include "framework/events.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/trace.h"
#include "main/cmdline.h"
#include "main/framework.h"
#include "main/gdb_rsp.h"
#include "main/services.h"
#include "main/test.h"
#include "services/context.h"
#include "services/discovery.h"
#include "services/runctrl.h"

namespace {

// The command line holds its input while run control keeps contexts stopped.
void cmdline_run_ctrl_locked(void*) { cmdline_suspend(); }
void cmdline_run_ctrl_unlocked(void*) { cmdline_resume(); }
RunControlLockListener cmdline_lock_listener = {cmdline_run_ctrl_locked, cmdline_run_ctrl_unlocked};

// What the options asked for, kept until start-up has used it.
struct AgentOptions {
    bool daemon = false;                  // -d
    bool interactive = false;             // -i
    bool print_server_properties = false; // -S
    const char* log_name = nullptr;       // -L: file, "-" for standard error, null for no log
    const char* log_level = nullptr;      // -l: parsed again once every service has added its modes
    const char* url = "TCP:";             // -s
};

// The line "@" stands for one line per log mode.
const char* const help_text[] = {
    "Usage: agent [OPTION]...",
    "Start Vyrlink agent.",
    "  -d               run in daemon mode (output is sent to system logger)",
    "  -i               run in interactive mode",
    "  -L<file>         enable logging, use -L- to send log to stderr",
    "  -l<level>        set log level, the level is comma separated list of:",
    "@",
    "  -s<url>          set agent listening port and protocol, default is TCP:",
    "  -S               print server properties in Json format to stdout",
    "  -g<port>         start GDB Remote Serial Protocol server at the specified TCP port",
    "  -I<idle-seconds> exit if there are no connections for the specified time",
    "  -c               generate SSL certificate and exit",
    nullptr,
};

const char* progname = "agent";
uint32_t idle_timeout = 0; // seconds without connections before the agent stops; 0: never
uint32_t idle_count = 0;   // one-second ticks seen without any connection
sigset_t stop_signals;     // SIGINT and SIGTERM: blocked everywhere, taken by the signal thread

void show_help() {
    for (const char* const* line = help_text; *line != nullptr; line++) {
        if (std::strcmp(*line, "@") != 0) {
            std::fprintf(stderr, "%s\n", *line);
            continue;
        }
        for (const trace_mode* row = trace_mode_table; row->mode != 0; row++)
            std::fprintf(stderr, "      %-12s %s (%#x)\n", row->name, row->description,
                         static_cast<unsigned>(row->mode));
    }
}

// The test process ends without the exit handlers: it runs traced by the
// agent, and the sanitizer build's leak check cannot work under ptrace.
[[noreturn]] void run_as_test_process() {
    test_proc();
    _exit(0);
}

// Makes the agent's SSL key and certificate and ends the program. A failure,
// already printed, ends it with status 1 so that scripts see it.
[[noreturn]] void generate_certificate() { std::exit(generate_ssl_certificate() == 0 ? 0 : 1); }

bool takes_argument(char letter) {
    return letter == 'L' || letter == 'l' || letter == 's' || letter == 'g' || letter == 'I';
}

void apply_argument(char letter, const char* arg, AgentOptions& opts) {
    switch (letter) {
    case 'L':
        opts.log_name = arg;
        break;
    case 'l':
        // Applied at once so that start-up itself is logged; checked only by
        // the second parse, after the services added their modes.
        opts.log_level = arg;
        parse_trace_mode(arg, &log_mode);
        break;
    case 's':
        opts.url = arg;
        break;
    case 'g':
        if (ini_gdb_rsp(arg) < 0) {
            std::fprintf(stderr, "Cannot create GDB server: %s\n", errno_to_str(errno));
            std::exit(1);
        }
        break;
    case 'I':
        idle_timeout = static_cast<uint32_t>(std::strtol(arg, nullptr, 0));
        break;
    }
}

// Reads the option words from argv[1] on, acting on each in order; the first
// word that does not start with '-' ends them. Errors, -h and -c end the process.
void read_options(int argc, char** argv, AgentOptions& opts) {
    int ind = 1;
    while (ind < argc && argv[ind][0] == '-') {
        const char* word = argv[ind++];
        for (const char* s = word + 1; *s != '\0'; s++) {
            const char letter = *s;
            if (takes_argument(letter)) {
                const char* arg = s + 1;
                if (*arg == '\0') {
                    if (ind >= argc) {
                        std::fprintf(stderr, "%s: error: no argument given to option '%c'\n", progname, letter);
                        std::exit(1);
                    }
                    arg = argv[ind++];
                }
                apply_argument(letter, arg, opts);
                break;
            }
            switch (letter) {
            case 'd':
                opts.daemon = true;
                break;
            case 'i':
                opts.interactive = true;
                break;
            case 'S':
                opts.print_server_properties = true;
                break;
            case 'c':
                generate_certificate();
            case 'h':
                show_help();
                std::exit(0);
            default:
                std::fprintf(stderr, "%s: error: illegal option '%c'\n", progname, letter);
                show_help();
                std::exit(1);
            }
        }
    }
}

// A leading option word whose second character is 't' asks for the test process.
bool is_test_process_request(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        if (argv[i][1] == 't')
            return true;
    }
    return false;
}

void* signal_handler_thread(void* arg) noexcept {
    auto* set = static_cast<sigset_t*>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    exit_event_loop();
    return nullptr;
}

// Started once the process is what it stays: a daemon carries on with the
// forking thread only, so a thread started before would be left behind in
// the launching process. Signals that arrive before are kept pending by the
// mask.
void start_signal_thread() {
    pthread_t thread;
    check_error(pthread_create(&thread, &pthread_create_attr, signal_handler_thread, &stop_signals));
    check_error(pthread_detach(thread));
}

void shutdown_event(void* arg) {
    (void)arg;
    cancel_event_loop();
}

// True when the signal was caused by this process itself: an illegal
// instruction, or abort() in one of its threads.
bool is_own_signal(const siginfo_t* info) {
    if (info->si_code > 0)
        return true;
    return info->si_code == SI_TKILL && info->si_pid == getpid();
}

void signal_handler(int sig, siginfo_t* info, void* context) {
    (void)context;
    if (sig == SIGINT || sig == SIGTERM) {
        exit_event_loop();
        return;
    }
    // Returning from a fault would run the faulting instruction again, and
    // abort() ends the process anyway: those end the default way on any thread.
    if (is_dispatch_thread() || is_own_signal(info)) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    post_event(shutdown_event, nullptr);
}

void install_signal_handler(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = signal_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) < 0)
        check_error(errno);
}

void check_idle_timeout(void* arg) {
    (void)arg;
    if (list_is_empty(&client_connection_root)) {
        idle_count++;
        if (idle_count > idle_timeout) {
            trace(LOG_ALWAYS, "No connections for %d seconds, shutting down", static_cast<int>(idle_timeout));
            cancel_event_loop();
            return;
        }
    }
    post_event_with_delay(check_idle_timeout, nullptr, 1000000);
}

void channel_closed(Channel* c) {
    (void)c;
    idle_count = 0;
}

void print_server_properties() {
    if (list_is_empty(&channel_server_root))
        return;
    const ChannelServer* serv = VYR_CONTAINER_OF(channel_server_root.next, ChannelServer, servlink);
    char* json = channel_peer_to_json(serv->ps);
    std::printf("Server-Properties: %s\n", json);
    std::fflush(stdout);
    trace(LOG_ALWAYS, "Server-Properties: %s", json);
    loc_free(json);
}

// The debuggees are let go before the agent ends: a planted break
// instruction, a debug register or a trap flag left in a process would kill
// it at its next hit, and a process left suspended would never run again.
// Detaching takes them out and resumes every thread; the event loop runs on
// until every process is gone from the agent, or the time limit says a
// process cannot be let go (it is then left to the kernel, which ends the
// tracing when the agent exits).
constexpr unsigned kReleaseTickUs = 10000;
constexpr unsigned kReleaseTicks = 500;
unsigned release_ticks = 0;

bool is_debugged_process(const Context* ctx) {
    return ctx->parent == nullptr && !ctx->exited && id2pid(ctx->id, nullptr) != 0;
}

unsigned debugged_process_count() {
    unsigned n = 0;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) n += is_debugged_process(ctxl2ctxp(l));
    return n;
}

void check_released(void*) {
    if (debugged_process_count() == 0 || ++release_ticks >= kReleaseTicks) {
        if (release_ticks >= kReleaseTicks)
            trace(LOG_ALWAYS, "%u debugged processes could not be detached", debugged_process_count());
        cancel_event_loop();
        return;
    }
    post_event_with_delay(check_released, nullptr, kReleaseTickUs);
}

void start_release(void*) {
    // A detach request is queued per process: the list is taken first, as
    // requests may change it.
    std::vector<Context*> processes;
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (is_debugged_process(ctx))
            processes.push_back(ctx);
    }
    for (Context* ctx : processes) {
        if (detach_debug_context(ctx) < 0)
            trace(LOG_ALWAYS, "Cannot detach %s: %s", ctx->id, errno_to_str(errno));
    }
    check_released(nullptr);
}

void release_debuggees() {
    if (debugged_process_count() == 0)
        return;
    post_event(start_release, nullptr);
    run_event_loop();
}

} // namespace

int main(int argc, char** argv) {
    ini_framework();
    if (is_test_process_request(argc, argv))
        run_as_test_process();

    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    check_error(pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr));
    install_signal_handler(SIGABRT);
    install_signal_handler(SIGILL);
    progname = argv[0];

    add_run_control_lock_listener(&cmdline_lock_listener, nullptr);
    AgentOptions opts;
    Protocol* proto = nullptr;
    VYRBroadcastGroup* bcg = nullptr;
    if (argc > 1 && argv[1][0] == '-') {
        read_options(argc, argv, opts);
        if (opts.daemon) {
            become_daemon();
            // The workers stayed behind with the launching process.
            async_req_after_fork();
        }
        start_signal_thread();
        open_log_file(opts.log_name);
        bcg = broadcast_group_alloc();
        proto = protocol_alloc();
        if (opts.interactive)
            ini_cmdline_handler(CmdLineMode::Interactive, proto);
        ini_services(proto, bcg);
        if (opts.log_level != nullptr && parse_trace_mode(opts.log_level, &log_mode) != 0) {
            std::fprintf(stderr, "Cannot parse log level: %s\n", opts.log_level);
            std::exit(1);
        }
    } else {
        start_signal_thread();
        open_log_file(nullptr);
        bcg = broadcast_group_alloc();
        proto = protocol_alloc();
        ini_services(proto, bcg);
    }

    if (ini_server(opts.url, proto, bcg) < 0) {
        std::fprintf(stderr, "Cannot create listening port: %s\n", errno_to_str(errno));
        std::exit(1);
    }
    discovery_start();
    if (opts.print_server_properties)
        print_server_properties();
    if (opts.daemon)
        close_out_and_err();
    if (idle_timeout != 0) {
        add_channel_close_listener(channel_closed);
        check_idle_timeout(nullptr);
    }

    run_event_loop();
    release_debuggees();
    discovery_stop();
    std::fputc('\n', stderr);
    return 0;
}
