// The GDB server's ports and clients: listening sockets, accepted
// connections, the processes and threads each client sees (numbered per
// client), holding the threads of the attached process, and the end of a
// connection.
#include "main/gdb_rsp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "linux/context_linux.h"
#include "main/gdb_rsp_internal.h"
#include "services/registers_service.h"
#include "services/runctrl.h"

// Servers enter this list in ini_gdb_rsp and leave it in free_server. One whose accept failed
// stays listed until its last client is disposed of, so context events still reach those clients.
std::vector<GdbServer*> link_a2s;

namespace {

bool ini_done = false;

// Pause between runs of start_client, in microseconds, and the run after
// which a client is served whatever its threads do.
constexpr uint64_t kStartRetryDelay = 500000;
// A run that finds a count above this serves at once. Counting from 0, runs that find 1 to 10
// still wait and the one that finds 11 serves: 11 pauses of 0.5 s, about 5.5 s after the first
// run.
constexpr int kStartRetries = 10;
// A client that stops reading must not hold the dispatch thread for long.
constexpr int kSendTimeoutSeconds = 10;

Context* process_of(Context* ctx) { return context_get_group(ctx, CONTEXT_GROUP_PROCESS); }

// ---- ISA families ----

struct IsaName {
    const char* name;
    IsaFamily family;
};

// Names accepted after the colon of the server option. The comparison is case-sensitive, and
// several spellings share a family.
const IsaName server_isa_names[] = {
    {"i386", IsaFamily::I386},       {"i486", IsaFamily::I386},     {"i586", IsaFamily::I386},
    {"i686", IsaFamily::I386},       {"x86", IsaFamily::I386},      {"ia32", IsaFamily::I386},
    {"x86_64", IsaFamily::X86_64},   {"amd64", IsaFamily::X86_64},  {"x64", IsaFamily::X86_64},
    {"arm", IsaFamily::Arm},         {"a32", IsaFamily::Arm},       {"arm64", IsaFamily::AArch64},
    {"aarch64", IsaFamily::AArch64}, {"a64", IsaFamily::AArch64},   {"ppc", IsaFamily::Ppc},
    {"ppc32", IsaFamily::Ppc},       {"power32", IsaFamily::Ppc},   {"powerpc", IsaFamily::Ppc},
    {"ppc64", IsaFamily::Ppc64},     {"power64", IsaFamily::Ppc64}, {"microblaze", IsaFamily::MicroBlaze},
    {"mb", IsaFamily::MicroBlaze},
};

// Names that context_get_isa reports, spelled differently from the option's: a server set to
// "amd64" and a process reporting "X86_64" meet in IsaFamily::X86_64, while a process reporting
// "386" is not shown there. All the ARM instruction set states count as one family.
const IsaName process_isa_names[] = {
    {"386", IsaFamily::I386},    {"X86_64", IsaFamily::X86_64},
    {"ARM", IsaFamily::Arm},     {"Thumb", IsaFamily::Arm},
    {"ThumbEE", IsaFamily::Arm}, {"Jazelle", IsaFamily::Arm},
    {"A64", IsaFamily::AArch64}, {"PPC", IsaFamily::Ppc},
    {"PPC64", IsaFamily::Ppc64}, {"MicroBlaze", IsaFamily::MicroBlaze},
};

template <size_t N> IsaFamily family_of(const IsaName (&table)[N], const char* name) {
    for (const IsaName& row : table)
        if (std::strcmp(row.name, name) == 0)
            return row.family;
    return IsaFamily::None;
}

// Whether the client's server shows the process; writes the process's line
// to standard output each time the process is considered.
bool isa_match(GdbClient* c, Context* process) {
    const IsaFamily want = gdb_server_isa_family(c->server->isa.c_str());
    // None must be turned away here: family_of also gives None for a process ISA it does not know,
    // and the final comparison would then take two unknown names for a match.
    if (want == IsaFamily::None) {
        set_fmt_errno(ERR_OTHER, "Unsupported ISA %s", c->server->isa.c_str());
        return false;
    }
    IsaInfo info;
    std::memset(&info, 0, sizeof(info));
    if (context_get_isa(process, 0, &info) < 0)
        info.def = nullptr;
    std::printf("%s %s\n", gdb_ctx_name(process), info.def != nullptr ? info.def : "???");
    std::fflush(stdout);
    if (info.def == nullptr)
        return false;
    return family_of(process_isa_names, info.def) == want;
}

// The test for what is treated as a thread throughout: contexts that have exited or carry no state
// are passed over.
bool is_live_thread(const Context* ctx) { return !ctx->exited && context_has_state(ctx); }

GdbProcess* find_process_by_ctx(GdbClient* c, Context* process) {
    for (auto& p : c->processes)
        if (p->ctx.get() == process)
            return p.get();
    return nullptr;
}

void append_process(GdbClient* c, Context* process) {
    auto p = std::make_unique<GdbProcess>();
    p->client = c;
    // The counter is raised before use and is not lowered when a process goes, so a number is not
    // given twice to one client. Starting from 0, the first process is 1, which leaves 0 free to
    // mean that nothing is selected.
    p->number = ++c->process_counter;
    p->ctx = ContextRef(process);
    c->processes.push_back(std::move(p));
}

// Frees a thread record, released first while the client holds all.
void free_thread(GdbThread* t) {
    // Only the hold is undone here; the caller removes the record from its vector. The test of
    // locked keeps the run control lock from being given back twice.
    if (t->process->client->all_stopped && t->locked)
        gdb_release_thread(t);
}

// Threads go first because releasing one reads the client through its process. The erase at the
// end destroys the process record itself, so callers must not touch p afterwards.
void free_process(GdbProcess* p) {
    for (auto& t : p->threads) free_thread(t.get());
    p->threads.clear();
    gdb_free_breakpoints(p);
    auto& list = p->client->processes;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].get() == p) {
            list.erase(list.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Callers make sure that no client is left, since each client keeps a plain pointer to its server.
void free_server(GdbServer* s) {
    for (size_t i = 0; i < link_a2s.size(); i++) {
        if (link_a2s[i] == s) {
            link_a2s.erase(link_a2s.begin() + static_cast<long>(i));
            break;
        }
    }
    delete s;
}

// There is no check for a thread that is already listed, so callers must pass each one once. A
// thread whose process this client does not show is ignored.
void add_thread(GdbClient* c, Context* thread) {
    GdbProcess* p = find_process_by_ctx(c, process_of(thread));
    if (p == nullptr)
        return;
    auto t = std::make_unique<GdbThread>();
    t->process = p;
    t->number = ++p->thread_counter;
    t->ctx = ContextRef(thread);
    // The plain pointer is taken before the move, which leaves t empty.
    GdbThread* added = t.get();
    p->threads.push_back(std::move(t));
    // A thread that appears while the client holds everything must be held too, or it would run on
    // while its siblings stand still.
    if (c->all_stopped)
        gdb_hold_thread(added);
}

// Gives back a reference taken before an event was posted. The client may be deleted by this call,
// so it has to be the last use of it.
void client_unref(GdbClient* c) { client_connection_unlock(&c->conn.cc); }

void dispose_client(ClientConnection* cc) {
    // The cast works only while cc is the first member of GdbConnection.
    GdbClient* c = reinterpret_cast<GdbConnection*>(cc)->client;
    while (!c->processes.empty()) free_process(c->processes.front().get());
    GdbServer* s = c->server;
    for (size_t i = 0; i < s->clients.size(); i++) {
        if (s->clients[i] == c) {
            s->clients.erase(s->clients.begin() + static_cast<long>(i));
            break;
        }
    }
    if (c->sock >= 0)
        close(c->sock);
    delete c;
    // The counterpart of the test in accept_done: whichever comes last, the failed accept or the
    // end of the last client, frees the server.
    if (s->terminated && s->clients.empty())
        free_server(s);
}

// ---- starting a client ----

void start_receiving(GdbClient* c) {
    c->recv_req.u.sio.rval = 0;
    gdb_post_recv(c);
}

void start_client(void* arg);

void post_start_again(GdbClient* c) {
    c->start_retries++;
    // The pending event owns a reference, so the client outlives the delay even if it is closed
    // meanwhile; the run then finds closed set and only drops that reference.
    client_connection_lock(&c->conn.cc);
    post_event_with_delay(start_client, c, kStartRetryDelay);
}

// One run of a client's start: attach the first process that has live
// threads, hold them, and serve once all are intercepted or the retries end.
void start_client(void* arg) {
    GdbClient* c = static_cast<GdbClient*>(arg);
    if (c->closed) {
        client_unref(c);
        return;
    }
    if (c->start_retries > kStartRetries) {
        // Out of retries with some thread still not intercepted: the client is served with nothing
        // attached and nothing selected. The processes stay in its list and can be attached later.
        if (c->all_stopped && !gdb_all_intercepted(c)) {
            c->selected_process = 0;
            c->selected_thread = 0;
            for (auto& p : c->processes)
                if (p->attached)
                    gdb_unattach_process(p.get());
        }
        start_receiving(c);
    } else if (c->all_stopped) {
        // Also true when no threads are left, for example when the process exited during the wait,
        // so the client is then served without using up its retries.
        if (gdb_all_intercepted(c))
            start_receiving(c);
        else
            post_start_again(c);
    } else {
        // The first live thread of a process this client shows decides which process is attached;
        // the break keeps it to one. If there is none, all_stopped stays false and the next run
        // searches again.
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* ctx = ctxl2ctxp(l);
            if (!is_live_thread(ctx))
                continue;
            GdbProcess* p = find_process_by_ctx(c, process_of(ctx));
            if (p == nullptr)
                continue;
            if (!p->attached)
                gdb_attach_process(c, p);
            // Must follow the attach. While all_stopped is false add_thread only records the
            // threads, and this call then holds each one once; with the flag set earlier they
            // would be locked twice but released once.
            gdb_hold_all(c);
            break;
        }
        // Suspending is only requested above, so whether the threads have stopped is left to a
        // later run to find out.
        post_start_again(c);
    }
    // Drops the reference of this run's own event; a repeat or a receive posted above has taken
    // its own.
    client_unref(c);
}

// ---- accepting ----

void accept_done(void* arg);

// The request is part of the server record and is used again for each connection, so only one
// accept may be outstanding at a time.
void post_accept(GdbServer* s) {
    s->accept_req.done = accept_done;
    s->accept_req.client_data = s;
    s->accept_req.type = AsyncReqAccept;
    s->accept_req.u.acc.sock = s->sock;
    s->accept_req.u.acc.addr = nullptr;
    s->accept_req.u.acc.addrlen = 0;
    async_req_post(&s->accept_req);
}

// The first accept is posted from the event loop: a daemon forks after the
// options are read, and a worker started before the fork would stay behind
// in the launching process, accepting connections nobody serves.
void post_first_accept(void* arg) { post_accept(static_cast<GdbServer*>(arg)); }

void discover_processes(GdbClient* c) {
    // Processes are found through their live threads. One with three such threads is considered,
    // and printed by isa_match, three times but appended once.
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (!is_live_thread(ctx))
            continue;
        Context* process = process_of(ctx);
        if (process == nullptr || !isa_match(c, process))
            continue;
        if (find_process_by_ctx(c, process) == nullptr)
            append_process(c, process);
    }
}

// Socket options of an accepted connection; 0, or -1 with errno.
int set_client_options(int sock) {
    const int one = 1;
    // Without this the kernel may delay small packets to merge them, which slows a protocol made
    // of short requests and replies.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
        return -1;
    timeval tv{kSendTimeoutSeconds, 0};
    return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void accept_done(void* arg) {
    AsyncReqInfo* req = static_cast<AsyncReqInfo*>(arg);
    GdbServer* s = static_cast<GdbServer*>(req->client_data);
    // Any accept error ends the listening for good. Clients already connected go on, and the
    // server record then lives until the last of them is disposed of.
    if (req->error != 0) {
        trace(LOG_ALWAYS, "GDB Server terminated: %s", errno_to_str(req->error));
        close(s->sock);
        s->sock = -1;
        s->terminated = true;
        if (s->clients.empty())
            free_server(s);
        return;
    }
    GdbClient* c = new GdbClient();
    c->server = s;
    // The result has to be read before post_accept below hands the same request out again.
    c->sock = req->u.acc.rval;
    c->conn.client = c;
    c->conn.cc.dispose = dispose_client;
    c->recv_req.done = gdb_recv_done;
    c->recv_req.client_data = c;
    c->recv_req.type = AsyncReqRecv;
    c->recv_req.u.sio.sock = c->sock;
    c->recv_req.u.sio.bufp = c->recv_buf;
    c->recv_req.u.sio.bufsz = sizeof(c->recv_buf);
    c->recv_req.u.sio.flags = 0;
    s->clients.push_back(c);
    discover_processes(c);
    notify_client_connected(&c->conn.cc);
    // Posted before the new socket's options are set, so that a failure there costs this one
    // connection and not the server.
    post_accept(s);
    if (set_client_options(c->sock) < 0) {
        trace(LOG_ALWAYS, "GDB Server setsockopt failed: %s", errno_to_str(errno));
        gdb_close_client(c);
        return;
    }
    // This reference belongs to the posted start_client event, which drops it at the end of its
    // run.
    client_connection_lock(&c->conn.cc);
    post_event(start_client, c);
}

// ---- listeners ----

void event_context_created(Context* ctx, void* client_data) {
    (void)client_data;
    // Contexts without state are skipped; a process is picked up when its first thread with state
    // is reported.
    if (!context_has_state(ctx))
        return;
    Context* process = process_of(ctx);
    for (GdbServer* s : link_a2s) {
        for (GdbClient* c : s->clients) {
            if (c->closed || process == nullptr || !isa_match(c, process))
                continue;
            GdbProcess* p = find_process_by_ctx(c, process);
            // A new process is only listed, not attached, and its thread is not recorded:
            // gdb_attach_process collects the threads later. For a process already attached the
            // new thread has to be added here.
            if (p == nullptr)
                append_process(c, process);
            else if (p->attached)
                add_thread(c, ctx);
        }
    }
}

void event_context_exited(Context* ctx, void* client_data) {
    (void)client_data;
    for (GdbServer* s : link_a2s) {
        for (GdbClient* c : s->clients) {
            for (size_t i = 0; i < c->processes.size(); i++) {
                GdbProcess* p = c->processes[i].get();
                if (p->ctx.get() == ctx) {
                    // The reply needs the process record, so it goes out before the record is
                    // freed.
                    if (c->waiting)
                        gdb_process_exit_reply(c, p);
                    free_process(p);
                    // free_process has just changed the list being walked, so the loop over it
                    // must end here. Other clients may show the same process and are still
                    // visited.
                    break;
                }
                bool found = false;
                for (size_t j = 0; j < p->threads.size(); j++) {
                    GdbThread* t = p->threads[j].get();
                    if (t->ctx.get() != ctx)
                        continue;
                    free_thread(t);
                    p->threads.erase(p->threads.begin() + static_cast<long>(j));
                    found = true;
                    break;
                }
                if (found)
                    break;
            }
        }
    }
}

ContextEventListener context_listener = {
    event_context_created, event_context_exited, nullptr, nullptr, nullptr, nullptr};
RegistersEventListener registers_listener = {nullptr, event_register_definitions_changed};
RunControlEventListener run_ctrl_listener = {event_context_intercepted, nullptr};

// Binds and listens on the first resolved address that takes it; the socket,
// or -1 with errno.
int open_listener(const char* port) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // With no host name given, this flag makes getaddrinfo return the wildcard address, so the
    // server listens on every IPv4 interface.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int gai = getaddrinfo(nullptr, port, &hints, &list);
    if (gai != 0) {
        // getaddrinfo reports its own set of codes rather than errno values, hence the conversion.
        errno = set_gai_errno(gai);
        return -1;
    }
    int error = 0;
    int sock = -1;
    for (addrinfo* ai = list; ai != nullptr && sock < 0; ai = ai->ai_next) {
        Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        // SO_REUSEADDR lets a restarted server bind its port while old connections still linger in
        // TIME_WAIT.
        const int one = 1;
        if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
            bind(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0 || listen(fd.get(), 4) < 0) {
            // Saved at once, because closing the failed socket at the end of this pass can
            // overwrite errno.
            error = errno;
            continue;
        }
        sock = fd.release();
    }
    freeaddrinfo(list);
    // Set after freeaddrinfo, which might change errno. The fallback covers a list that gave no
    // error of its own.
    if (sock < 0)
        errno = error != 0 ? error : EADDRNOTAVAIL;
    return sock;
}

} // namespace

// ---- shared with the packet handlers ----

IsaFamily gdb_server_isa_family(const char* isa) { return family_of(server_isa_names, isa); }

const char* gdb_ctx_name(const Context* ctx) { return ctx->name != nullptr ? ctx->name : ctx->id; }

// True as well for a client with no recorded threads; unattached processes have none and so do not
// count.
bool gdb_all_intercepted(GdbClient* c) {
    for (auto& p : c->processes)
        for (auto& t : p->threads)
            if (!is_intercepted(t->ctx.get()))
                return false;
    return true;
}

void gdb_hold_thread(GdbThread* t) {
    Context* ctx = t->ctx.get();
    // Has to be tested before the suspend request: it marks a thread that was running when it was
    // taken. One that was already stopped is not marked, and gdb_resume_unheld leaves it stopped.
    if (!ctx->exited && !is_intercepted(ctx))
        t->resume_on_release = true;
    run_ctrl_ctx_lock(ctx);
    if (suspend_debug_context(ctx) < 0)
        trace(LOG_ALWAYS, "GDB Server: cannot suspend context %s: %s", gdb_ctx_name(ctx), errno_to_str(errno));
    // Set even when suspending failed, since the lock above was taken and must be given back once.
    t->locked = true;
}

// Gives up the lock but does not set the thread running; that is the task of gdb_resume_unheld.
// Call it only for a thread whose locked flag is set.
void gdb_release_thread(GdbThread* t) {
    run_ctrl_ctx_unlock(t->ctx.get());
    t->locked = false;
}

void gdb_hold_all(GdbClient* c) {
    for (auto& p : c->processes)
        for (auto& t : p->threads) gdb_hold_thread(t.get());
    c->all_stopped = true;
}

// Unlike gdb_hold_all this takes no locks and leaves all_stopped alone; it only asks each recorded
// thread to stop. A failure is logged and the rest are still asked.
void gdb_suspend_all(GdbClient* c) {
    for (auto& p : c->processes) {
        for (auto& t : p->threads) {
            Context* ctx = t->ctx.get();
            if (suspend_debug_context(ctx) < 0)
                trace(LOG_ALWAYS, "GDB Server: cannot suspend context %s: %s", gdb_ctx_name(ctx), errno_to_str(errno));
        }
    }
}

// The process keeps its place and number in the client's list. Its thread counter is not reset, so
// after threads 1 to 3 a later attach starts at 4.
void gdb_unattach_process(GdbProcess* p) {
    for (auto& t : p->threads) free_thread(t.get());
    p->threads.clear();
    p->attached = false;
}

GdbProcess* gdb_find_process(GdbClient* c, unsigned number) {
    for (auto& p : c->processes)
        if (p->number == number)
            return p.get();
    return nullptr;
}

GdbThread* gdb_find_thread(GdbProcess* p, unsigned number) {
    // Accepting null lets gdb_selected_thread pass on the result of a failed process search
    // unchecked.
    if (p == nullptr)
        return nullptr;
    for (auto& t : p->threads)
        if (t->number == number)
            return t.get();
    return nullptr;
}

// Expects a process with no recorded threads, as after append_process or gdb_unattach_process;
// otherwise they would be listed twice.
void gdb_attach_process(GdbClient* c, GdbProcess* p) {
    p->attached = true;
    for (LINK* m = context_root.next; m != &context_root; m = m->next) {
        Context* t = ctxl2ctxp(m);
        if (is_live_thread(t) && process_of(t) == p->ctx.get())
            add_thread(c, t);
    }
}

namespace {

// Looks through the clients of all servers, since two ports can show the same process. Closed
// clients and those not holding their threads do not count.
bool held_by_other(GdbClient* c, Context* ctx) {
    for (GdbServer* s : link_a2s) {
        for (GdbClient* o : s->clients) {
            if (o == c || o->closed || !o->all_stopped)
                continue;
            for (auto& p : o->processes)
                for (auto& t : p->threads)
                    if (t->ctx.get() == ctx && t->locked)
                        return true;
        }
    }
    return false;
}

} // namespace

// A null process means all of the client's. The caller's own locks are not checked or released
// here, so they must be given up first, as gdb_close_client does.
void gdb_resume_unheld(GdbClient* c, GdbProcess* only) {
    for (auto& p : c->processes) {
        if (only != nullptr && p.get() != only)
            continue;
        for (auto& t : p->threads) {
            Context* ctx = t->ctx.get();
            // Left alone are threads that were not running when held, have exited, are not stopped
            // now, or are still held by another client.
            if (!t->resume_on_release || ctx->exited || !is_intercepted(ctx) || held_by_other(c, ctx))
                continue;
            continue_debug_context(ctx, nullptr, 0, 1, 0, 0);
        }
    }
}

GdbThread* gdb_selected_thread(GdbClient* c) {
    return gdb_find_thread(gdb_find_process(c, c->selected_process), c->selected_thread);
}

void gdb_close_client(GdbClient* c) {
    if (c->closed)
        return;
    // Set before anything else, so that a second call returns at once and events still queued for
    // this client find it closed.
    c->closed = true;
    if (c->all_stopped) {
        for (auto& p : c->processes) {
            for (auto& t : p->threads) {
                if (t->locked)
                    gdb_release_thread(t.get());
                t->hits.clear();
            }
        }
        c->all_stopped = false;
        // The program goes on as GDB tells its user it does.
        gdb_resume_unheld(c, nullptr);
    }
    // A receive may still wait in a worker: shutting the socket down ends
    // it, and the descriptor is closed only with the record, so that its
    // number cannot be given to another file while the worker holds it.
    shutdown(c->sock, SHUT_RDWR);
    notify_client_disconnected(&c->conn.cc);
}

void gdb_terminate_client(GdbClient* c) {
    // Reports the current errno as the cause, so callers must not let another call change it in
    // between.
    trace(LOG_ALWAYS, "GDB Server connection terminated: %s", errno_to_str(errno));
    gdb_close_client(c);
}

void gdb_post_recv(GdbClient* c) {
    // The receive writes into a buffer inside the client record, so the record must stay alive
    // until the request has completed.
    client_connection_lock(&c->conn.cc);
    async_req_post(&c->recv_req);
}

int ini_gdb_rsp(const char* option) {
    char buf[64];
    // The option has the form port or port:isa and is split in this copy: "1234:arm" gives port
    // "1234" and ISA "arm", while "1234" alone gets "amd64".
    strlcpy(buf, option, sizeof(buf));
    const char* isa = "amd64";
    if (char* colon = std::strchr(buf, ':')) {
        *colon = '\0';
        isa = colon + 1;
    }
    if (ini_done) {
        for (GdbServer* s : link_a2s) {
            if (s->port != buf)
                continue;
            // Asking again for the same port and ISA succeeds without opening anything; the same
            // port with another ISA is refused.
            if (s->isa == isa)
                return 0;
            errno = set_fmt_errno(ERR_OTHER, "Port is used by '%s:%s' server", s->port.c_str(), s->isa.c_str());
            return -1;
        }
    }
    const int sock = open_listener(buf);
    if (sock < 0)
        return -1;
    // Done once for all servers, and only after a socket is open, so a failed first call registers
    // nothing and a later one still does.
    if (!ini_done) {
        add_context_event_listener(&context_listener, nullptr);
        add_registers_event_listener(&registers_listener, nullptr);
        add_run_control_event_listener(&run_ctrl_listener, nullptr);
        gdb_ini_run_control();
        ini_done = true;
    }
    keep_fd_in_daemon(sock);
    GdbServer* s = new GdbServer();
    s->port = std::string(buf).substr(0, 31);
    s->isa = std::string(isa).substr(0, 31);
    s->sock = sock;
    link_a2s.push_back(s);
    post_event(post_first_accept, s);
    return 0;
}
