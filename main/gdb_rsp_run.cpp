// Stop replies: what GDB is told when it asks why the target stopped, and
// the replies owed to it that go out once every thread of the client is
// intercepted or a process exits.
#include <cerrno>

#include "framework/errors.h"
#include "framework/trace.h"
#include "main/gdb_rsp_internal.h"
#include "services/runctrl.h"

namespace {

void stop_reply_payload(GdbClient* c, const void* arg) {
    (void)arg;
    add_res_stop_reason(c);
}

void exit_reply_payload(GdbClient* c, const void* arg) {
    add_res_str(c, "W00;process:");
    add_res_hex(c, static_cast<const GdbProcess*>(arg)->number);
}

bool is_thread_of(GdbClient* c, Context* ctx, GdbProcess** process, GdbThread** thread) {
    for (auto& p : c->processes) {
        for (auto& t : p->threads) {
            if (t->ctx.get() != ctx) continue;
            *process = p.get();
            *thread = t.get();
            return true;
        }
    }
    return false;
}

} // namespace

void add_res_stop_reason(GdbClient* c) {
    GdbThread* t = gdb_selected_thread(c);
    if (t == nullptr) {
        add_res_str(c, "W00");
        return;
    }
    // Breakpoint hits are not recorded yet, so every stop is signal 0.
    add_res_str(c, "T00thread:");
    if (c->multiprocess) {
        add_res_ch(c, 'p');
        add_res_hex(c, t->process->number);
        add_res_ch(c, '.');
    }
    add_res_hex(c, t->number);
    add_res_ch(c, ';');
}

void handle_stop_query(GdbClient* c) {
    GdbThread* t = gdb_selected_thread(c);
    if (t == nullptr || is_intercepted(t->ctx.get())) {
        add_res_stop_reason(c);
        return;
    }
    if (suspend_debug_context(t->ctx.get()) < 0)
        trace(LOG_ALWAYS, "GDB Server: cannot suspend context %s: %s", gdb_ctx_name(t->ctx.get()),
              errno_to_str(errno));
    c->waiting = true;
}

void gdb_send_async(GdbClient* c, void (*payload)(GdbClient* c, const void* arg), const void* arg) {
    c->reply.clear();
    c->window_offset = 0;
    c->window_length = 0;
    c->reply.push_back('$');
    payload(c, arg);
    if (send_res(c) < 0) trace(LOG_ALWAYS, "GDB Server send error: %s", errno_to_str(errno));
}

void event_context_intercepted(Context* ctx, void* client_data) {
    (void)client_data;
    for (GdbServer* s : link_a2s) {
        for (GdbClient* c : s->clients) {
            if (!c->waiting || c->closed) continue;
            GdbProcess* p = nullptr;
            GdbThread* t = nullptr;
            if (!c->all_stopped && is_thread_of(c, ctx, &p, &t)) {
                c->selected_process = p->number;
                c->selected_thread = t->number;
                gdb_hold_all(c);
            }
            if (c->all_stopped && gdb_all_intercepted(c)) {
                c->waiting = false;
                gdb_send_async(c, stop_reply_payload, nullptr);
            }
        }
    }
}

void gdb_process_exit_reply(GdbClient* c, GdbProcess* p) {
    if (!c->all_stopped) gdb_hold_all(c);
    // The exiting process's own threads are already gone from the check's
    // point of view once they exited; the rest must be stopped.
    for (auto& q : c->processes) {
        if (q.get() == p) continue;
        for (auto& t : q->threads)
            if (!is_intercepted(t->ctx.get())) return;
    }
    c->waiting = false;
    gdb_send_async(c, exit_reply_payload, p);
}
