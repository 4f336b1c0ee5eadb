// The wire side of run control: the commands, the JSON forms of a context and
// of a context state, the events and the ContextQuery properties.
#include "services/runcontrol_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/contextquery.h"
#include "services/runctrl.h"
#include "services/runctrl_internal.h"
#include "services/signames.h"
#include "services/streams/diagnostics.h"

namespace {

// Null until ini_run_ctrl_service stores the group. The functions that broadcast an event test it
// first and return, so an event raised before that is dropped, not queued.
VYRBroadcastGroup* broadcast_group = nullptr;

// Serves both as the name looked for in a peer's service list and as the service the "clear"
// command is addressed to.
inline constexpr char kContextProxy[] = "ContextProxy";

// ---- JSON forms ----

void write_context(OutputStream* out, Context* ctx) {
    // ID is written unconditionally and first, so each later member can bring its own leading
    // comma and optional members need no bookkeeping. A member placed before ID would break that.
    write_stream(out, '{');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, ctx->id);
    if (ctx->parent != nullptr) {
        write_string(out, ",\"ParentID\":");
        json_write_string(out, ctx->parent->id);
    }
    if (ctx->creator != nullptr) {
        write_string(out, ",\"CreatorID\":");
        json_write_string(out, ctx->creator->id);
    }
    // A context without a process group is reported as its own process, so ProcessID is present in
    // every context object.
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    write_string(out, ",\"ProcessID\":");
    json_write_string(out, process != nullptr ? process->id : ctx->id);
    if (ctx->name != nullptr) {
        write_string(out, ",\"Name\":");
        json_write_string(out, ctx->name);
    }
    write_string(out, ",\"CanSuspend\":true");
    // Bit n of the mask stands for resume mode n, the same numbering command_resume uses when it
    // tests 1u << mode. A mask of 0x7 thus offers modes 0, 1 and 2.
    const unsigned mask = get_can_resume_mask(ctx);
    write_string(out, ",\"CanResume\":");
    json_write_ulong(out, mask);
    write_string(out, ",\"CanCount\":");
    // Clears bits 0 and 6, so those two modes are not offered with a repeat count. A mask of 0x47
    // is sent as CanResume 71 and CanCount 6, which leaves modes 1 and 2.
    json_write_ulong(out, mask & ~0x41u);
    // Exactly one of the two members is sent: a context either has a run state of its own or is
    // shown as a container.
    write_string(out, context_has_state(ctx) ? ",\"HasState\":true" : ",\"IsContainer\":true");
    write_string(out, ",\"WordSize\":");
    json_write_ulong(out, context_word_size(ctx));
    // With no access bits the whole member is left out. Otherwise the names come in table order,
    // so the read bits for running and stopped give ["rd-running","rd-stop"].
    if (ctx->register_access != 0) {
        static const struct {
            int bit;
            const char* name;
        } kinds[] = {{REG_ACCESS_RD_RUNNING, "rd-running"},
                     {REG_ACCESS_WR_RUNNING, "wr-running"},
                     {REG_ACCESS_RD_STOP, "rd-stop"},
                     {REG_ACCESS_WR_STOP, "wr-stop"}};
        write_string(out, ",\"RegAccessTypes\":[");
        // Unlike the object's members, the array has no fixed first element, so the comma depends
        // on whether a name has already been written.
        bool first = true;
        for (const auto& k : kinds) {
            if ((ctx->register_access & k.bit) == 0)
                continue;
            if (!first)
                write_stream(out, ',');
            json_write_string(out, k.name);
            first = false;
        }
        write_stream(out, ']');
    }
    // Flags from here on are sent only when true; a client has to read a missing one as false.
    if (context_can_resume(ctx, RM_TERMINATE))
        write_string(out, ",\"CanTerminate\":true");
    if (context_can_resume(ctx, RM_DETACH))
        write_string(out, ",\"CanDetach\":true");
    static const struct {
        int kind;
        const char* name;
    } groups[] = {{CONTEXT_GROUP_INTERCEPT, "RCGroup"},
                  {CONTEXT_GROUP_BREAKPOINT, "BPGroup"},
                  {CONTEXT_GROUP_SYMBOLS, "SymbolsGroup"},
                  {CONTEXT_GROUP_CPU, "CPUGroup"}};
    // A group is identified by the ID of the context that context_get_group returns for it.
    // Contexts that report the same ID under a member belong to the same group; a group that does
    // not exist is skipped.
    for (const auto& g : groups) {
        Context* grp = context_get_group(ctx, g.kind);
        if (grp == nullptr)
            continue;
        write_stream(out, ',');
        json_write_string(out, g.name);
        write_stream(out, ':');
        json_write_string(out, grp->id);
    }
    if (is_test_process(ctx))
        write_string(out, ",\"DiagnosticTestProcess\":true");
    if (ctx->big_endian)
        write_string(out, ",\"BigEndian\":true");
    write_stream(out, '}');
}

// PC, reason and parameters, each followed by the zero separator.
void write_context_state(OutputStream* out, Context* ctx) {
    RunControlExtension* ext = rc_ext(ctx);
    // A context that is not intercepted still yields three fields, so a reader can parse both
    // forms alike: 0, null and an object that is empty unless a state name is set. The fields
    // after the return describe a stop and would mean nothing here.
    if (!ext->intercepted) {
        write_stringz(out, "0");
        write_stringz(out, "null");
        write_stream(out, '{');
        if (ext->state_name != nullptr) {
            write_string(out, "\"StateName\":");
            json_write_string(out, ext->state_name);
        }
        write_stream(out, '}');
        write_stream(out, 0);
        return;
    }
    // The value is taken from the extension as it stands; nothing here fetches it. A failure to
    // get the PC shows up further down as PCError, so a reader must check that member before
    // relying on this number.
    json_write_uint64(out, ext->pc);
    write_stream(out, 0);
    json_write_string(out, get_suspend_reason(ctx));
    write_stream(out, 0);
    write_stream(out, '{');
    bool comma = false;
    // Every member of this object is optional, so the lambda tracks whether a comma is due.
    // Members must be started through it, or the separators go wrong.
    auto member = [&](const char* name) {
        if (comma)
            write_stream(out, ',');
        json_write_string(out, name);
        write_stream(out, ':');
        comma = true;
    };
    // The signal is left out when the stop belongs to a step, finished or failed, even if
    // ctx->signal is still set. Name and description are looked up separately, and either may be
    // missing for a number the tables don't know.
    if (ctx->signal != 0 && ext->step_error == nullptr && ext->step_done == nullptr) {
        member("Signal");
        json_write_long(out, ctx->signal);
        if (const char* name = signal_name(ctx->signal)) {
            member("SignalName");
            json_write_string(out, name);
        }
        if (const char* desc = signal_description(ctx->signal)) {
            member("SignalDescription");
            json_write_string(out, desc);
        }
    }
    // Lists the IDs of the breakpoints recorded for this stop, in the order they are stored. With
    // a count of zero the member is omitted instead of being sent as an empty array.
    if (ext->bp_cnt > 0) {
        member("BPs");
        write_stream(out, '[');
        for (unsigned i = 0; i < ext->bp_cnt; i++) {
            if (i > 0)
                write_stream(out, ',');
            json_write_string(out, ext->bp_ids[i]);
        }
        write_stream(out, ']');
    }
    if (ext->pc_error != 0) {
        member("PCError");
        write_error_object(out, ext->pc_error);
    }
    if (ext->step_error != nullptr) {
        member("StepError");
        // step_error is an error report, while write_error_object takes an error number as it does
        // for pc_error; set_error_report_errno turns the one into the other.
        write_error_object(out, set_error_report_errno(ext->step_error));
    }
    if (ctx->stopped_at_call_return) {
        member("FuncCall");
        write_string(out, "true");
    }
    write_stream(out, '}');
    write_stream(out, 0);
}

// ---- events ----

void send_context_array_event(const char* name, Context* ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, name);
    // The event's argument is an array even though it holds a single context. contextAdded and
    // contextChanged share this form and differ only in name.
    write_stream(out, '[');
    write_context(out, ctx);
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_event(out);
}

// Writes the IDs of a circular list as one JSON array with its zero separator. The argument is the
// list head, which is not an element itself, so an empty list gives []. The list must be threaded
// through RunControlExtension::link.
void write_id_list(OutputStream* out, LINK* list) {
    write_stream(out, '[');
    for (LINK* l = list->next; l != list; l = l->next) {
        if (l != list->next)
            write_stream(out, ',');
        // Goes back in two steps: from the link to the extension around it, then from the
        // extension to the context that holds it at run_ctrl_ext_offset. With an offset of 0x200,
        // an extension at 0x5200 belongs to the context at 0x5000.
        Context* c = reinterpret_cast<Context*>(
            reinterpret_cast<char*>(VYR_CONTAINER_OF(l, RunControlExtension, link)) - run_ctrl_ext_offset);
        json_write_string(out, c->id);
    }
    write_stream(out, ']');
    write_stream(out, 0);
}

// On an error nothing is read from the channel. Otherwise the reply is consumed up to and
// including its end marker, or until the stream ends.
void context_proxy_reply(Channel* c, void*, int error) {
    if (error != 0)
        return;
    // The reply carries nothing this side needs.
    for (int ch = read_stream(&c->inp); ch != MARKER_EOM && ch != MARKER_EOS;) ch = read_stream(&c->inp);
}

} // namespace

void send_event_context_added(Context* ctx) { send_context_array_event("contextAdded", ctx); }
void send_event_context_changed(Context* ctx) { send_context_array_event("contextChanged", ctx); }

// Carries just the ID, again inside an array. The context must still be valid during the call,
// because its ID is read here.
void send_event_context_removed(Context* ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "contextRemoved");
    write_stream(out, '[');
    json_write_string(out, ctx->id);
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_event(out);
}

// Sends the ID followed by the three fields of write_context_state. The PC is not refreshed on the
// way, so the extension must already describe the stop when this is called.
void send_event_context_suspended(Context* ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "contextSuspended");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    write_context_state(out, ctx);
    protocol_end_event(out);
}

// The state sent is that of the first context alone; the contexts in the list are named by ID
// without their own states. The fields are ID, PC, reason, parameters and the ID list, in that
// order.
void send_event_container_suspended(Context* first, LINK* list) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "containerSuspended");
    json_write_string(out, first->id);
    write_stream(out, 0);
    write_context_state(out, first);
    write_id_list(out, list);
    protocol_end_event(out);
}

void send_event_context_resumed(Context* ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "contextResumed");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    protocol_end_event(out);
}

// There is no leading context ID here, unlike in containerSuspended: the list is the sole
// argument.
void send_event_container_resumed(LINK* list) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "containerResumed");
    write_id_list(out, list);
    protocol_end_event(out);
}

void send_event_context_exception(Context* ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "contextException");
    char buf[128];
    const char* text = nullptr;
    // The text comes from the first source that has one: the context's own exception text, then a
    // positive signal number, then the general suspend reason.
    if (ctx->exception_text != nullptr) {
        text = ctx->exception_text;
    } else if (ctx->signal > 0) {
        const char* desc = signal_description(ctx->signal);
        if (desc == nullptr)
            desc = signal_name(ctx->signal);
        // A signal 11 described as "Segmentation fault" becomes "Signal 11: Segmentation fault";
        // without description or name it is just "Signal 11". Longer text is cut to fit buf, which
        // has to outlive this block because text points into it until the JSON is written.
        if (desc != nullptr)
            std::snprintf(buf, sizeof(buf), "Signal %d: %s", ctx->signal, desc);
        else
            std::snprintf(buf, sizeof(buf), "Signal %d", ctx->signal);
        text = buf;
    } else {
        text = context_suspend_reason(ctx);
    }
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    json_write_string(out, text);
    write_stream(out, 0);
    protocol_end_event(out);
}

// Tells that the state changed but not what it is now; the event holds nothing except the ID.
void send_event_context_state_changed(Context* ctx) {
    if (broadcast_group == nullptr)
        return;
    OutputStream* out = &broadcast_group->out;
    protocol_begin_event(out, kRunControl, "contextStateChanged");
    json_write_string(out, ctx->id);
    write_stream(out, 0);
    protocol_end_event(out);
}

// Works channel by channel instead of through the broadcast group, since it sends a command that
// only peers offering the service can take. It therefore does not depend on broadcast_group being
// set.
void send_context_proxy_clear(Context* ctx) {
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        Channel* c = VYR_CONTAINER_OF(l, Channel, chanlink);
        // Skips channels that cannot take a command now, and those without a peer service list,
        // which the search below would otherwise dereference.
        if (is_channel_closed(c) || c->state != ChannelStateConnected || c->peer_service_list == nullptr)
            continue;
        bool offers = false;
        for (int i = 0; i < c->peer_service_cnt && !offers; i++)
            offers = std::strcmp(c->peer_service_list[i], kContextProxy) == 0;
        if (!offers)
            continue;
        // The call begins the command; its argument and the end marker must follow at once on the
        // same channel, with no other message in between.
        protocol_send_command(c, kContextProxy, "clear", context_proxy_reply, nullptr);
        json_write_string(&c->out, ctx->id);
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    }
}

namespace {

// ---- commands ----

void read_id_argument(Channel* c, char* id, size_t size) {
    // Reads the arguments of a command that takes a single ID: the string, its zero separator and
    // the end of the message. Commands with further arguments read theirs in place.
    json_read_string(&c->inp, id, size);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

// The null test has to come first, as the exited flag is read through the pointer. Returns 0 for a
// context that may be used.
int context_error(Context* ctx) {
    if (ctx == nullptr)
        return ERR_INV_CONTEXT;
    if (ctx->exited)
        return ERR_ALREADY_EXITED;
    return 0;
}

void command_get_context(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    Context* ctx = id2ctx(id);
    const int error = context_error(ctx);
    // On an error the data field is still sent, as null, so the reply has the same number of
    // fields either way.
    protocol_begin_reply(&c->out, token, error);
    if (error == 0)
        write_context(&c->out, ctx);
    else
        write_string(&c->out, "null");
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

// Replies without an error in all cases. An empty ID asks for the contexts that have no parent, an
// ID asks for the children of that context, and an unknown ID gives an empty array. Exited
// contexts are left out of both lists.
void command_get_children(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    protocol_begin_reply(&c->out, token, 0);
    OutputStream* out = &c->out;
    write_stream(out, '[');
    bool first = true;
    auto add = [&](Context* ctx) {
        if (!first)
            write_stream(out, ',');
        json_write_string(out, ctx->id);
        first = false;
    };
    if (id[0] == 0) {
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* ctx = ctxl2ctxp(l);
            if (ctx->parent == nullptr && !ctx->exited)
                add(ctx);
        }
    } else if (Context* parent = id2ctx(id)) {
        for (LINK* l = parent->children.next; l != &parent->children; l = l->next) {
            Context* ctx = cldl2ctxp(l);
            if (!ctx->exited)
                add(ctx);
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_reply(out);
}

// Carries a command's arguments into its cache client, which runs without the handler's
// parameters: it gets the token from here and the channel from cache_channel. addr is used by
// getISA alone.
struct CommandArgs {
    char token[256];
    char id[256];
    uint64_t addr;
};

void get_state_client(CommandArgs* args) {
    Context* ctx = id2ctx(args->id);
    int error = context_error(ctx);
    // A container has no state to report, so it is refused here before rc_ext and the PC are
    // touched.
    if (error == 0 && !context_has_state(ctx))
        error = ERR_INV_CONTEXT;
    // The result is ignored on purpose of the reply's form: write_context_state reports the PC and
    // any PC error from the extension after the transaction has ended.
    if (error == 0)
        get_current_pc(ctx);
    cache_exit();
    // The channel may have closed by the time the data is there; the reply is then dropped.
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    protocol_begin_reply(&c->out, args->token, error);
    if (error != 0) {
        // Four fields, matching the success form: the suspended flag and then the three that
        // write_context_state produces.
        write_stringz(&c->out, "false");
        write_stringz(&c->out, "0");
        write_stringz(&c->out, "null");
        write_stringz(&c->out, "null");
    } else {
        json_write_boolean(&c->out, rc_ext(ctx)->intercepted);
        write_stream(&c->out, 0);
        write_context_state(&c->out, ctx);
    }
    protocol_end_reply(&c->out);
}

void command_get_state(const char* token, Channel* c) {
    CommandArgs args{};
    read_id_argument(c, args.id, sizeof(args.id));
    // args was zeroed and the copy stops one byte short of the array, so the token stays
    // terminated even when strncpy fills all 255 bytes.
    std::strncpy(args.token, token, sizeof(args.token) - 1);
    cache_enter<get_state_client>(c, &args);
}

void get_isa_client(CommandArgs* args) {
    Context* ctx = id2ctx(args->id);
    int error = context_error(ctx);
    IsaInfo isa{};
    // errno is saved right at the failing call, before cache_exit and the reply code can overwrite
    // it.
    if (error == 0 && context_get_isa(ctx, args->addr, &isa) < 0)
        error = errno;
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(&c->out, args->token, error);
    if (error != 0) {
        write_string(out, "null");
    } else {
        write_string(out, "{\"Addr\":");
        json_write_uint64(out, isa.addr);
        write_string(out, ",\"Size\":");
        json_write_uint64(out, isa.size);
        write_string(out, ",\"Alignment\":");
        json_write_ulong(out, isa.alignment);
        write_string(out, ",\"MaxInstrSize\":");
        json_write_ulong(out, isa.max_instruction_size);
        // Both ISA names are optional and left out when null; the address, size, alignment and
        // instruction size are sent even when zero.
        if (isa.def != nullptr) {
            write_string(out, ",\"DefISA\":");
            json_write_string(out, isa.def);
        }
        if (isa.isa != nullptr) {
            write_string(out, ",\"ISA\":");
            json_write_string(out, isa.isa);
        }
        write_stream(out, '}');
    }
    write_stream(out, 0);
    protocol_end_reply(out);
}

void command_get_isa(const char* token, Channel* c) {
    CommandArgs args{};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    args.addr = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    std::strncpy(args.token, token, sizeof(args.token) - 1);
    cache_enter<get_isa_client>(c, &args);
}

void suspend_client(CommandArgs* args) {
    Context* ctx = id2ctx(args->id);
    int error = context_error(ctx);
    // Asking to stop a context that is already intercepted is an error, not a silent success, and
    // no stop request is made.
    if (error == 0 && is_intercepted(ctx))
        error = ERR_ALREADY_STOPPED;
    // The stop request may tell every client of a state change: nothing
    // goes out before the transaction has its data.
    cache_exit();
    if (error == 0 && suspend_debug_context(ctx) < 0)
        error = errno;
    // The stop request has already been made at this point, so a closed channel loses the reply
    // but does not undo the suspend.
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    protocol_send_reply(&c->out, args->token, error);
}

void command_suspend(const char* token, Channel* c) {
    CommandArgs args{};
    read_id_argument(c, args.id, sizeof(args.id));
    std::strncpy(args.token, token, sizeof(args.token) - 1);
    cache_enter<suspend_client>(c, &args);
}

// Starts zeroed in command_resume, so a parameter the client leaves out reaches the engine as 0.
struct ResumeParams {
    uint64_t range_start;
    uint64_t range_end;
    int step_into_hidden;
    int unsupported;
};

void resume_params_callback(InputStream* inp, const char* name, void* arg) {
    ResumeParams* p = static_cast<ResumeParams*>(arg);
    if (std::strcmp(name, "RangeStart") == 0) {
        p->range_start = json_read_uint64(inp);
    } else if (std::strcmp(name, "RangeEnd") == 0) {
        p->range_end = json_read_uint64(inp);
    } else if (std::strcmp(name, "StepIntoHidden") == 0) {
        p->step_into_hidden = json_read_boolean(inp);
    } else {
        // The value of an unknown parameter must still be consumed, or the parser would take it
        // for the next member. The flag then makes command_resume refuse the whole request instead
        // of resuming with an option ignored.
        json_skip_object(inp);
        p->unsupported = 1;
    }
}

void command_resume(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    const long mode = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    const long count = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    ResumeParams params{};
    // The parameter object is optional. Peeking leaves the stream where it is, so the end marker
    // is still there for the test below when no object was sent.
    if (peek_stream(&c->inp) != MARKER_EOM) {
        json_read_struct(&c->inp, resume_params_callback, &params);
        json_test_char(&c->inp, 0);
    }
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    Context* ctx = id2ctx(id);
    // Every argument has been read by now, so a refusal leaves no part of the message behind. The
    // order matters: the context must be known to exist before its mask is asked for, and the mode
    // must be in range before it is used as a shift.
    if (params.unsupported)
        error = ERR_UNSUPPORTED;
    else if (ctx == nullptr)
        error = ERR_INV_CONTEXT;
    // A negative mode is refused like one past the last: it would otherwise
    // become a bit position.
    else if (mode < 0 || mode > RM_MODE_MAX)
        error = EINVAL;
    else if ((get_can_resume_mask(ctx) & (1u << mode)) == 0)
        error = EINVAL;
    else {
        // Fits a long into an int without wrapping: any negative count becomes -1, 0 stays 0, and
        // where long has 64 bits 5000000000 becomes 2147483647.
        const int cnt = count < 0 ? -1 : count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count);
        // The hidden-step flag is set only once the resume has succeeded, and only on a context
        // with a state; for a container the option has no effect here.
        if (continue_debug_context(ctx, c, static_cast<int>(mode), cnt, params.range_start, params.range_end) < 0)
            error = errno;
        else if (params.step_into_hidden && context_has_state(ctx))
            rc_ext(ctx)->step_into_hidden = 1;
    }
    protocol_send_reply(&c->out, token, error);
}

void command_terminate(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    Context* ctx = id2ctx(id);
    int error = context_error(ctx);
    // Runs directly in the handler, not in a cache client, so the reply goes to the channel the
    // command came from. An exited context is refused before the engine is called.
    if (error == 0 && terminate_debug_context(ctx) < 0)
        error = errno;
    protocol_send_reply(&c->out, token, error);
}

void command_detach(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    Context* ctx = id2ctx(id);
    int error = context_error(ctx);
    if (error == 0 && detach_debug_context(ctx) < 0)
        error = errno;
    protocol_send_reply(&c->out, token, error);
}

// ---- ContextQuery properties ----

int cmp_has_state(Context* ctx, const char* v) {
    // Any text other than "true" or "1" counts as false, so it matches the contexts without a
    // state.
    const bool want = std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0;
    return want == context_has_state(ctx);
}

int cmp_parent_id(Context* ctx, const char* v) {
    // A context without a parent matches no value, not even an empty one. The creator and process
    // comparators treat a missing context the same way.
    return ctx->parent != nullptr && std::strcmp(ctx->parent->id, v) == 0;
}

int cmp_creator_id(Context* ctx, const char* v) {
    return ctx->creator != nullptr && std::strcmp(ctx->creator->id, v) == 0;
}

int cmp_process_id(Context* ctx, const char* v) {
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    return process != nullptr && std::strcmp(process->id, v) == 0;
}

} // namespace

void ini_run_ctrl_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    // Stored before the engine is started, so that events sent from then on find the group.
    broadcast_group = bcg;
    ini_run_ctrl_engine(bcg);
    add_command_handler(proto, kRunControl, "getContext", command_get_context);
    add_command_handler(proto, kRunControl, "getChildren", command_get_children);
    add_command_handler(proto, kRunControl, "getState", command_get_state);
    add_command_handler(proto, kRunControl, "getISA", command_get_isa);
    add_command_handler(proto, kRunControl, "resume", command_resume);
    add_command_handler(proto, kRunControl, "suspend", command_suspend);
    add_command_handler(proto, kRunControl, "terminate", command_terminate);
    add_command_handler(proto, kRunControl, "detach", command_detach);
    // The property names are those of the members write_context sends, so a client can query by
    // what it sees in a context object.
    add_context_query_comparator("HasState", cmp_has_state);
    add_context_query_comparator("ParentID", cmp_parent_id);
    add_context_query_comparator("CreatorID", cmp_creator_id);
    add_context_query_comparator("ProcessID", cmp_process_id);
}
