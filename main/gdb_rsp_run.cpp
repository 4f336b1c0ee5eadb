// Run control for GDB clients: resuming and stepping threads for vCont,
// attaching with vAttach, breakpoints and watchpoints from Z and z as
// eventpoints whose hits are recorded per thread, the stop replies owed to
// GDB that go out once every thread of the client is intercepted, and the
// exit replies of processes.
#include <csignal>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "main/gdb_rsp_bpattr.h"
#include "main/gdb_rsp_internal.h"
#include "services/breakpoints.h"
#include "services/breakpoints_internal.h"
#include "services/runctrl.h"
#include "services/waitpid.h"

namespace {

// Resume modes of continue_debug_context used here.
constexpr int kModeResume = 0;
constexpr int kModeStepInstruction = 2;
constexpr int kModeStepRange = 13;

// The breakpoint records alive now: an eventpoint stays planted until the
// replant cycle after its destruction, so a hit may still name a record
// that is gone.
std::set<const GdbBreakpoint*> live_breakpoints;

// Exit statuses of traced processes by pid, taken from the wait results
// before the back end reports the exit; consumed by the exit reply.
struct ExitStatus {
    int code;
    int signal;
};
std::map<int, ExitStatus> exit_statuses;
// Statuses nobody consumed (processes no client shows) must not pile up.
constexpr size_t kMaxExitStatuses = 256;

void waitpid_listener(int pid, int exited, int exit_code, int signal, int, int, void*) {
    if (!exited)
        return;
    if (exit_statuses.size() >= kMaxExitStatuses)
        exit_statuses.clear();
    exit_statuses[pid] = ExitStatus{exit_code, signal};
}

void thread_id(GdbClient* c, GdbThread* t) {
    add_res_str(c, "thread:");
    if (c->multiprocess) {
        add_res_ch(c, 'p');
        add_res_hex(c, t->process->number);
        add_res_ch(c, '.');
    }
    add_res_hex(c, t->number);
    add_res_ch(c, ';');
}

// The stop was an exception signal the user should see: GDB's number, or 0.
int exception_signal(GdbThread* t) {
    Context* ctx = t->ctx.get();
    if (!ctx->stopped_by_exception || ctx->signal <= 0)
        return 0;
    return gdb_signal_from_linux(ctx->signal);
}

void stop_reply_payload(GdbClient* c, const void* arg) {
    (void)arg;
    add_res_stop_reason(c);
}

struct ExitReply {
    unsigned number;
    bool signalled;
    int value;
};

void exit_reply_payload(GdbClient* c, const void* arg) {
    const ExitReply* r = static_cast<const ExitReply*>(arg);
    add_res_ch(c, r->signalled ? 'X' : 'W');
    add_res_hex8(c, static_cast<unsigned>(r->value));
    add_res_str(c, ";process:");
    add_res_hex(c, r->number);
}

bool is_thread_of(GdbClient* c, Context* ctx, GdbProcess** process, GdbThread** thread) {
    for (auto& p : c->processes) {
        for (auto& t : p->threads) {
            if (t->ctx.get() != ctx)
                continue;
            *process = p.get();
            *thread = t.get();
            return true;
        }
    }
    return false;
}

void select_thread(GdbClient* c, GdbThread* t) {
    c->selected_process = t->process->number;
    c->selected_thread = t->number;
}

// Threads stopped together are reported in context-list order, so the first
// one intercepted need not be the one that stopped for a reason: the reply
// names the first thread that hit, else the first that got a signal, else
// the first that ended a step it was asked for, else the first intercepted.
void select_reporting_thread(GdbClient* c) {
    for (auto& p : c->processes)
        for (auto& t : p->threads)
            if (!t->hits.empty())
                return select_thread(c, t.get());
    for (auto& p : c->processes)
        for (auto& t : p->threads)
            if (exception_signal(t.get()) != 0)
                return select_thread(c, t.get());
    GdbThread* sel = gdb_selected_thread(c);
    if (sel != nullptr && sel->step_requested)
        return;
    for (auto& p : c->processes)
        for (auto& t : p->threads)
            if (t->step_requested && t->ctx->signal == SIGTRAP)
                return select_thread(c, t.get());
}

void close_later(void* arg) {
    GdbClient* c = static_cast<GdbClient*>(arg);
    if (!c->closed)
        gdb_close_client(c);
    client_connection_unlock(&c->conn.cc);
}

// ---- vAttach ----

void handle_attach(GdbClient* c, GdbCursor cur) {
    if (cur.peek() != ';') {
        add_res_str(c, "E01");
        return;
    }
    cur.p++;
    GdbProcess* p = gdb_find_process(c, get_cmd_uint(cur));
    if (p == nullptr) {
        add_res_str(c, "E01");
        return;
    }
    if (!p->attached)
        gdb_attach_process(c, p);
    if (p->threads.empty()) {
        add_res_str(c, "N");
        return;
    }
    c->selected_process = p->number;
    c->selected_thread = p->threads.front()->number;
    if (!c->all_stopped)
        gdb_hold_all(c);
    if (gdb_all_intercepted(c)) {
        add_res_stop_reason(c);
        return;
    }
    c->waiting = true;
}

// ---- vCont ----

struct Action {
    char letter = 0;
    int signal = 0;
    uint64_t range_start = 0;
    uint64_t range_end = 0;
};

// Resumes a thread context as an action says; results are not examined.
void apply_to_thread(GdbThread* t, const Action& a) {
    Context* ctx = t->ctx.get();
    sigset_clear(&ctx->signals_pending);
    t->step_requested = false;
    if (a.letter != 't')
        t->resume_on_release = true;
    const int linux_sig = gdb_signal_to_linux(a.signal);
    switch (a.letter) {
    case 'C':
        if (linux_sig > 0)
            sigset_set(&ctx->signals_pending, linux_sig, 1);
        continue_debug_context(ctx, nullptr, kModeResume, 1, 0, 0);
        break;
    case 'c':
        continue_debug_context(ctx, nullptr, kModeResume, 1, 0, 0);
        break;
    case 'S':
        if (linux_sig > 0)
            sigset_set(&ctx->signals_pending, linux_sig, 1);
        t->step_requested = true;
        continue_debug_context(ctx, nullptr, kModeStepInstruction, 1, 0, 0);
        break;
    case 's':
        t->step_requested = true;
        continue_debug_context(ctx, nullptr, kModeStepInstruction, 1, 0, 0);
        break;
    case 'r':
        t->step_requested = true;
        continue_debug_context(ctx, nullptr, kModeStepRange, 1, a.range_start, a.range_end);
        break;
    case 't':
        suspend_debug_context(ctx);
        break;
    default:
        break;
    }
}

void handle_cont(GdbClient* c, GdbCursor cur) {
    // The protocol applies to each thread the leftmost action that names it.
    std::set<GdbThread*> acted;
    while (cur.peek() == ';') {
        cur.p++;
        if (cur.at_end())
            break;
        Action a;
        a.letter = *cur.p++;
        if (a.letter == 'C' || a.letter == 'S') {
            a.signal = gdb_get_hex_byte(cur);
        } else if (a.letter == 'r') {
            a.range_start = gdb_get_hex(cur, 16);
            if (cur.peek() == ',') {
                cur.p++;
                a.range_end = gdb_get_hex(cur, 16);
            }
        }
        if (cur.peek() == ':') {
            cur.p++;
            int pid = 0;
            int tid = 0;
            get_cmd_ptid(c, cur, &pid, &tid);
            c->selected_process = static_cast<unsigned>(pid);
            c->selected_thread = static_cast<unsigned>(tid);
        }
        if (c->selected_thread == static_cast<unsigned>(-1)) {
            GdbProcess* p = gdb_find_process(c, c->selected_process);
            if (p == nullptr)
                continue;
            if (a.letter == 'c') {
                // Continuing the whole process would also take the threads
                // an earlier action stepped: those keep their own action.
                bool any_acted = false;
                for (auto& t : p->threads) any_acted = any_acted || acted.count(t.get()) != 0;
                if (!any_acted) {
                    for (auto& t : p->threads) {
                        sigset_clear(&t->ctx->signals_pending);
                        t->step_requested = false;
                        t->resume_on_release = true;
                    }
                    continue_debug_context(p->ctx.get(), nullptr, kModeResume, 1, 0, 0);
                } else {
                    for (auto& t : p->threads)
                        if (acted.insert(t.get()).second)
                            apply_to_thread(t.get(), a);
                }
            } else if (a.letter == 't') {
                suspend_debug_context(p->ctx.get());
            }
            continue;
        }
        GdbThread* t = gdb_selected_thread(c);
        if (t == nullptr || !acted.insert(t).second)
            continue;
        apply_to_thread(t, a);
    }
    if (c->processes.empty()) {
        add_res_str(c, "N");
        return;
    }
    if (c->all_stopped) {
        for (auto& p : c->processes) {
            for (auto& t : p->threads) {
                if (t->locked)
                    gdb_release_thread(t.get());
                t->hits.clear();
            }
        }
        c->all_stopped = false;
    }
    c->waiting = true;
}

// ---- Z and z ----

struct BreakpointArgs {
    uint32_t type;
    uint64_t address;
    uint32_t kind;
};

// Type, address and kind; false when a ',' is missing.
bool parse_breakpoint(GdbCursor& cur, BreakpointArgs* a) {
    a->type = get_cmd_uint(cur);
    if (cur.peek() != ',')
        return false;
    cur.p++;
    a->address = gdb_get_hex(cur, 16);
    if (cur.peek() != ',')
        return false;
    cur.p++;
    a->kind = get_cmd_uint(cur);
    return true;
}

void breakpoint_cb(Context* ctx, void* args) {
    const GdbBreakpoint* bp = static_cast<const GdbBreakpoint*>(args);
    if (live_breakpoints.count(bp) == 0)
        return;
    for (auto& t : bp->process->threads) {
        if (t->ctx.get() != ctx)
            continue;
        if (t->hits.capacity() == t->hits.size())
            t->hits.reserve(t->hits.size() + 8);
        t->hits.push_back(GdbHit{bp->type, bp->address});
        ctx->pending_intercept = 1;
    }
}

void remove_breakpoint(GdbProcess* p, GdbBreakpoint* bp) {
    live_breakpoints.erase(bp);
    if (bp->eventpoint != nullptr)
        destroy_eventpoint(bp->eventpoint);
    for (size_t i = 0; i < p->breakpoints.size(); i++) {
        if (p->breakpoints[i].get() == bp) {
            p->breakpoints.erase(p->breakpoints.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Waiting for the replant cycle that plants a new breakpoint.
struct PlantCheck {
    GdbClient* client;
    unsigned seq;
    GdbBreakpoint* bp;
};

// Between checks while a replant cycle is still under way (it waits for
// stops or data), in microseconds.
constexpr uint64_t kPlantCheckDelay = 1000;

void plant_checked(void* arg) {
    PlantCheck* pc = static_cast<PlantCheck*>(arg);
    GdbClient* c = pc->client;
    if (!c->closed && c->reply_held && c->held_reply_seq == pc->seq && live_breakpoints.count(pc->bp) != 0) {
        if (is_replant_pending()) {
            post_event_with_delay(plant_checked, pc, kPlantCheckDelay);
            return;
        }
        bool failed = pc->bp->eventpoint == nullptr;
        if (!failed) {
            char* status = get_breakpoint_status(pc->bp->eventpoint);
            failed = status == nullptr || std::strstr(status, "\"Error\"") != nullptr ||
                     std::strstr(status, "\"Instances\"") == nullptr;
            loc_free(status);
        }
        // A breakpoint that could not be planted is not kept: GDB takes
        // the E01 to mean that nothing was inserted.
        if (failed)
            remove_breakpoint(pc->bp->process, pc->bp);
        c->reply_held = false;
        gdb_send_async(
            c, [](GdbClient* cl, const void* ok) { add_res_str(cl, ok != nullptr ? "OK" : "E01"); },
            failed ? nullptr : pc);
    }
    client_connection_unlock(&c->conn.cc);
    delete pc;
}

BreakpointAttribute* build_attributes(const GdbAttrList& list) {
    BreakpointAttribute* first = nullptr;
    BreakpointAttribute** next = &first;
    for (const auto& [name, value] : list) {
        auto* a = static_cast<BreakpointAttribute*>(loc_alloc_zero(sizeof(BreakpointAttribute)));
        a->name = loc_strdup(name.c_str());
        a->value = loc_strdup(value.c_str());
        *next = a;
        next = &a->next;
    }
    return first;
}

} // namespace

// ---- stop replies ----

void add_res_stop_reason(GdbClient* c) {
    GdbThread* t = gdb_selected_thread(c);
    if (t == nullptr) {
        add_res_str(c, "W00");
        return;
    }
    const int sig = exception_signal(t);
    if (!t->hits.empty()) {
        add_res_str(c, "T05");
    } else if (sig != 0) {
        add_res_ch(c, 'T');
        add_res_hex8(c, static_cast<unsigned>(sig));
    } else if (t->step_requested && t->ctx->signal == SIGTRAP) {
        // The end of a step GDB asked for; a random stop would make GDB
        // give up the command it steps for.
        add_res_str(c, "T05");
    } else {
        add_res_str(c, "T00");
    }
    thread_id(c, t);
    for (const GdbHit& h : t->hits) {
        switch (h.type) {
        case 0:
            if (c->swbreak)
                add_res_str(c, "swbreak:;");
            break;
        case 1:
            if (c->hwbreak)
                add_res_str(c, "hwbreak:;");
            break;
        case 2:
        case 3:
        case 4:
            if (h.type == 3)
                add_res_ch(c, 'r');
            if (h.type == 4)
                add_res_ch(c, 'a');
            add_res_str(c, "watch:");
            add_res_hex(c, h.address);
            add_res_ch(c, ';');
            break;
        default:
            break;
        }
    }
}

void handle_stop_query(GdbClient* c) {
    GdbThread* t = gdb_selected_thread(c);
    if (t == nullptr || is_intercepted(t->ctx.get())) {
        add_res_stop_reason(c);
        return;
    }
    if (suspend_debug_context(t->ctx.get()) < 0)
        trace(LOG_ALWAYS, "GDB Server: cannot suspend context %s: %s", gdb_ctx_name(t->ctx.get()), errno_to_str(errno));
    c->waiting = true;
}

void gdb_send_async(GdbClient* c, void (*payload)(GdbClient* c, const void* arg), const void* arg) {
    c->reply.clear();
    c->window_offset = 0;
    c->window_length = 0;
    c->reply.push_back('$');
    payload(c, arg);
    if (send_res(c) >= 0)
        return;
    trace(LOG_ALWAYS, "GDB Server send error: %s", errno_to_str(errno));
    // Listeners that send walk the server and client lists: the
    // connection ends from an event of its own.
    client_connection_lock(&c->conn.cc);
    post_event(close_later, c);
}

void event_context_intercepted(Context* ctx, void* client_data) {
    (void)client_data;
    for (GdbServer* s : link_a2s) {
        for (GdbClient* c : s->clients) {
            if (!c->waiting || c->closed)
                continue;
            GdbProcess* p = nullptr;
            GdbThread* t = nullptr;
            if (!c->all_stopped && is_thread_of(c, ctx, &p, &t)) {
                select_thread(c, t);
                gdb_hold_all(c);
            }
            if (c->all_stopped && gdb_all_intercepted(c)) {
                c->waiting = false;
                select_reporting_thread(c);
                gdb_send_async(c, stop_reply_payload, nullptr);
            }
        }
    }
}

void gdb_process_exit_reply(GdbClient* c, GdbProcess* p) {
    if (!c->all_stopped)
        gdb_hold_all(c);
    // The exiting process's own threads are already gone from the check's
    // point of view once they exited; the rest must be stopped.
    for (auto& q : c->processes) {
        if (q.get() == p)
            continue;
        for (auto& t : q->threads)
            if (!is_intercepted(t->ctx.get()))
                return;
    }
    c->waiting = false;
    ExitReply r{p->number, false, 0};
    int parent = 0;
    const int pid = id2pid(p->ctx->id, &parent);
    auto it = exit_statuses.find(pid);
    if (it != exit_statuses.end()) {
        if (it->second.code == 0 && it->second.signal > 0) {
            r.signalled = true;
            r.value = gdb_signal_from_linux(it->second.signal);
        } else if (it->second.code > 0) {
            r.value = it->second.code & 0xff;
        }
    }
    gdb_send_async(c, exit_reply_payload, &r);
}

// ---- packets ----

void handle_v_command(GdbClient* c, GdbCursor cur) {
    const std::string_view word = get_cmd_word(cur);
    if (word == "Attach") {
        handle_attach(c, cur);
    } else if (word == "Cont?") {
        add_res_str(c, "vCont;c;C;s;S;t;r");
    } else if (word == "Cont") {
        handle_cont(c, cur);
    }
    // Every other word, vKill among them: not supported.
}

int handle_Z_command(GdbClient* c, GdbCursor cur) {
    BreakpointArgs a{};
    if (!parse_breakpoint(cur, &a)) {
        add_res_str(c, "E01");
        return 0;
    }
    if (a.type > 4)
        return 0;
    GdbProcess* p = gdb_find_process(c, c->selected_process);
    if (p == nullptr) {
        add_res_str(c, "E01");
        return 0;
    }
    auto owned = std::make_unique<GdbBreakpoint>();
    GdbBreakpoint* bp = owned.get();
    bp->type = a.type;
    bp->kind = a.kind;
    bp->address = a.address;
    bp->process = p;
    p->breakpoints.push_back(std::move(owned));
    live_breakpoints.insert(bp);
    BreakpointAttribute* attrs = build_attributes(gdb_breakpoint_attributes(a.type, a.kind, a.address, p->ctx->id));
    bp->eventpoint = create_eventpoint_ext(attrs, nullptr, breakpoint_cb, bp);
    if (bp->eventpoint == nullptr) {
        remove_breakpoint(p, bp);
        add_res_str(c, "E01");
        return 0;
    }
    // The reply waits for the replant cycle that the creation posted.
    c->reply_held = true;
    c->held_reply_seq++;
    client_connection_lock(&c->conn.cc);
    post_event(plant_checked, new PlantCheck{c, c->held_reply_seq, bp});
    return 0;
}

void handle_z_command(GdbClient* c, GdbCursor cur) {
    BreakpointArgs a{};
    GdbProcess* p = nullptr;
    if (parse_breakpoint(cur, &a))
        p = gdb_find_process(c, c->selected_process);
    if (p != nullptr) {
        for (auto& bp : p->breakpoints) {
            if (bp->type == a.type && bp->address == a.address && bp->kind == a.kind) {
                remove_breakpoint(p, bp.get());
                add_res_str(c, "OK");
                return;
            }
        }
    }
    add_res_str(c, "E01");
}

void gdb_free_breakpoints(GdbProcess* p) {
    for (auto& bp : p->breakpoints) {
        live_breakpoints.erase(bp.get());
        if (bp->eventpoint != nullptr)
            destroy_eventpoint(bp->eventpoint);
    }
    p->breakpoints.clear();
}

void gdb_ini_run_control() { add_waitpid_listener(waitpid_listener, nullptr); }

// ---- signal numbers ----

namespace {

// Linux signal number to GDB's, for 1 to 31; GDB numbers the real-time
// signals apart.
const int linux_to_gdb[32] = {
    0,   1,  2,  3,  4,  5,  6,  10, 8,  9,  30, 11, 31, 13, 14, 15,
    143, 20, 19, 17, 18, 21, 22, 16, 24, 25, 26, 27, 28, 23, 32, 12,
};

} // namespace

int gdb_signal_from_linux(int sig) {
    if (sig > 0 && sig < 32)
        return linux_to_gdb[sig];
    if (sig == 32)
        return 77;
    if (sig >= 33 && sig <= 63)
        return 45 + (sig - 33);
    if (sig == 64)
        return 78;
    return sig == 0 ? 0 : 143;
}

int gdb_signal_to_linux(int sig) {
    if (sig <= 0)
        return 0;
    for (int i = 1; i < 32; i++)
        if (linux_to_gdb[i] == sig && sig != 143)
            return i;
    if (sig == 77)
        return 32;
    if (sig >= 45 && sig <= 75)
        return 33 + (sig - 45);
    if (sig == 78)
        return 64;
    return 0;
}
