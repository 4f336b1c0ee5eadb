// The Breakpoints service's wire side: the ten commands, the status objects
// and the four events. The store of breakpoints, the location evaluation and
// the replant cycle are the engine's (breakpoints.cpp).
#include "services/breakpoints.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/breakpoints_internal.h"
#include "services/context_backend.h"

using namespace vyr_bp;

namespace {

// Turns client commands into calls on the breakpoint store and writes the store's state back as
// JSON replies and events. Each handler consumes its arguments up to the end-of-message marker
// before it changes the store or begins its reply, so malformed input is met while nothing has
// been altered. Replies and events share the same property and status writers and differ only in
// the stream they are given. Client breakpoints and eventpoints sit in one list, so the code here
// treats an entry without client references as absent.
inline constexpr char kBreakpoints[] = "Breakpoints";

// A value at least this long goes into a broadcast event by reference: the
// event held for slow clients then costs no copy of it.
constexpr size_t kSharedValueMin = BROADCAST_SHARE_MIN;

// Attribute values are already JSON text, so they are written raw, while names are quoted here. An
// empty list gives {}.
void write_breakpoint_properties(OutputStream* out, Breakpoint* bp) {
    const bool broadcast = is_broadcast_group_output(out);
    write_stream(out, '{');
    for (BreakpointAttribute* a = bp->attrs; a != nullptr; a = a->next) {
        if (a != bp->attrs)
            write_stream(out, ',');
        json_write_string(out, a->name);
        write_stream(out, ':');
        // A node that already has shared bytes skips the length scan and goes out by reference
        // again. Sharing changes the node itself, which keeps its reference, so it is done only
        // for the broadcast group and never for a single channel's reply.
        if (broadcast && (a->shared != nullptr || std::strlen(a->value) >= kSharedValueMin))
            broadcast_group_write_shared(out, share_attribute_value(a));
        else
            write_string(out, a->value);
    }
    write_stream(out, '}');
}

// The event has one argument, an array holding a single object, for example
// [{"ID":"b1","Enabled":true}], closed by a zero byte.
void write_properties_event(OutputStream* out, const char* name, Breakpoint* bp) {
    protocol_begin_event(out, kBreakpoints, name);
    write_stream(out, '[');
    write_breakpoint_properties(out, bp);
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_event(out);
}

} // namespace

// ---- events ----

void vyr_bp::write_breakpoint_status(OutputStream* out, Breakpoint* bp) {
    // Instances win over a breakpoint-level error: as long as one instruction reference names the
    // breakpoint, bp->error is not reported here. With neither, the status is an empty object.
    if (bp->instruction_cnt > 0) {
        write_stream(out, '{');
        json_write_string(out, "Instances");
        write_stream(out, ':');
        write_stream(out, '[');
        write_breakpoint_instances(out, bp);
        write_stream(out, ']');
        write_stream(out, '}');
    } else if (bp->error != nullptr) {
        write_stream(out, '{');
        json_write_string(out, "Error");
        write_stream(out, ':');
        // The report is first turned into an errno value, because the text is looked up from that.
        json_write_string(out, errno_to_str(set_error_report_errno(bp->error)));
        write_stream(out, '}');
    } else {
        write_string(out, "{}");
    }
}

void vyr_bp::send_event_context_added(OutputStream* out, Breakpoint* bp) {
    write_properties_event(out, "contextAdded", bp);
}

void vyr_bp::send_event_context_changed(OutputStream* out, Breakpoint* bp) {
    write_properties_event(out, "contextChanged", bp);
}

void vyr_bp::send_event_context_removed(OutputStream* out, Breakpoint* bp) {
    // Only the ID goes out, inside an array, not the property object that the added and changed
    // events carry.
    protocol_begin_event(out, kBreakpoints, "contextRemoved");
    write_stream(out, '[');
    json_write_string(out, bp->id);
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_event(out);
}

void vyr_bp::send_event_breakpoint_status(OutputStream* out, Breakpoint* bp) {
    protocol_begin_event(out, kBreakpoints, "status");
    json_write_string(out, bp->id);
    // The ID and the status are two separate arguments, so each needs its own terminating zero.
    write_stream(out, 0);
    write_breakpoint_status(out, bp);
    write_stream(out, 0);
    protocol_end_event(out);
}

namespace {

// ---- commands ----

// A raw binary block (a "(" outside strings) cannot be echoed to clients
// that speak text: their JSON readers would fail and close the channel.
bool has_binary_block(const char* text) {
    // Tracks whether the scan is inside a JSON string. The value ["f(x)",1] passes, because its
    // parenthesis is quoted; the same character outside quotes is reported.
    bool in_string = false;
    for (const char* p = text; *p != 0; p++) {
        if (in_string) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string early. The test of p[1] stops the skip from stepping over the terminating
            // zero.
            if (*p == '\\' && p[1] != 0)
                p++;
            else if (*p == '"')
                in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (*p == '(') {
            return true;
        }
    }
    return false;
}

// One breakpoint as read from the message. It can be moved but not copied, since AttrList owns its
// nodes; the move is what lets a vector of these grow.
struct ReadBreakpoint {
    AttrList attrs;
    int error = 0; // first refusal found while reading
};

void read_breakpoint_member(InputStream* inp, const char* name, void* arg) {
    auto* rb = static_cast<ReadBreakpoint*>(arg);
    char* value = json_read_object(inp);
    auto* a = static_cast<BreakpointAttribute*>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = value;
    // The list owns the node from here on, so the name and value are released with it if the
    // breakpoint is never added.
    rb->attrs.append(a);
    // The refusal is recorded, not raised, so the rest of the message is still read and the client
    // gets an error reply. Only the first refused attribute counts.
    if (rb->error == 0 && has_binary_block(value)) {
        ErrorReport* rep = invalid_value_report(name);
        rb->error = set_error_report_errno(rep);
        release_error_report(rep);
    }
}

void read_breakpoint(InputStream* inp, std::vector<ReadBreakpoint>& out) {
    out.emplace_back();
    if (json_peek(inp) != '{')
        exception(ERR_JSON_SYNTAX);
    // The pointer to the last element stays good during the read, because the vector grows only
    // when the next breakpoint starts.
    json_read_struct(inp, read_breakpoint_member, &out.back());
}

void read_breakpoint_array_element(InputStream* inp, void* arg) {
    read_breakpoint(inp, *static_cast<std::vector<ReadBreakpoint>*>(arg));
}

void end_of_arguments(Channel* c) {
    // A zero closes the last argument and the marker closes the message; both must be consumed
    // before a handler acts.
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

// Adds each breakpoint in order; the first failure ends the run, with the
// breakpoints before it added.
int add_all(Channel* c, std::vector<ReadBreakpoint>& list) {
    for (ReadBreakpoint& rb : list) {
        if (rb.error != 0)
            return rb.error;
        // Ownership of the attributes passes to the store. An error raised while adding is caught
        // and becomes the return value, so the caller can still send its reply.
        int error = trap_run([&] { add_breakpoint(c, std::move(rb.attrs)); });
        if (error != 0)
            return error;
    }
    return 0;
}

void command_set(const char* token, Channel* c) {
    std::vector<ReadBreakpoint> list;
    if (json_peek(&c->inp) != '[')
        exception(ERR_JSON_SYNTAX);
    json_read_array(&c->inp, read_breakpoint_array_element, &list);
    end_of_arguments(c);
    // The channel's old references go first, so "set" replaces its whole set. A later entry that
    // fails does not bring them back.
    remove_channel_refs(c);
    // What still has clients now belongs to others. It is sent to this channel alone, so the
    // client learns of breakpoints it did not set.
    for (LINK* l = breakpoints.next; l != &breakpoints; l = l->next) {
        Breakpoint* bp = link_all2bp(l);
        if (list_is_empty(&bp->link_clients))
            continue;
        send_event_context_added(&c->out, bp);
        send_event_breakpoint_status(&c->out, bp);
    }
    // The additions run while the call's arguments are evaluated, so they are finished before the
    // reply is begun.
    protocol_send_reply(&c->out, token, add_all(c, list));
}

void command_add(const char* token, Channel* c) {
    std::vector<ReadBreakpoint> list;
    read_breakpoint(&c->inp, list);
    end_of_arguments(c);
    protocol_send_reply(&c->out, token, add_all(c, list));
}

void read_id_element(InputStream* inp, void* arg) {
    auto* ids = static_cast<std::vector<std::string>*>(arg);
    char id[256];
    json_read_string(inp, id, sizeof(id));
    ids->emplace_back(id);
}

std::vector<std::string> read_id_array(Channel* c) {
    std::vector<std::string> ids;
    // A null argument counts as an empty list: the command then changes nothing and still replies
    // with success.
    if (json_peek(&c->inp) == 'n') {
        json_skip_object(&c->inp);
    } else {
        json_read_array(&c->inp, read_id_element, &ids);
    }
    end_of_arguments(c);
    return ids;
}

void enable_or_disable(const char* token, Channel* c, int enable) {
    std::vector<std::string> ids = read_id_array(c);
    for (const std::string& id : ids) {
        Breakpoint* bp = find_breakpoint(id.c_str());
        // Unknown IDs, entries without clients and breakpoints already in the wanted state are
        // skipped without an event or an error.
        if (bp == nullptr || list_is_empty(&bp->link_clients) || bp->enabled == enable)
            continue;
        // The state is held twice, as this flag and as the "Enabled" text that clients are sent,
        // and the two must change together.
        bp->enabled = enable;
        const char* text = enable ? "true" : "false";
        // Walks the links rather than the nodes. If no "Enabled" attribute exists, p ends on the
        // final null link, and storing there appends the new node, or makes it the head of an
        // empty list.
        BreakpointAttribute** p = &bp->attrs;
        while (*p != nullptr && std::strcmp((*p)->name, "Enabled") != 0) p = &(*p)->next;
        if (*p != nullptr) {
            set_attribute_value(*p, text);
        } else {
            *p = new_attribute("Enabled", text);
        }
        replant_breakpoint(bp);
        broadcast_context_changed(bp);
    }
    protocol_send_reply(&c->out, token, 0);
}

void command_enable(const char* token, Channel* c) { enable_or_disable(token, c, 1); }
void command_disable(const char* token, Channel* c) { enable_or_disable(token, c, 0); }

void command_remove(const char* token, Channel* c) {
    std::vector<std::string> ids = read_id_array(c);
    for (const std::string& id : ids) {
        Breakpoint* bp = find_breakpoint(id.c_str());
        if (bp == nullptr)
            continue;
        // Only this channel's reference is dropped, so a breakpoint that other clients also hold
        // stays. Each ID is looked up afresh, so a repeated ID finds no reference the second time
        // and is ignored.
        if (BreakpointClientRef* r = find_client_ref(bp, c))
            remove_client_ref(r);
    }
    protocol_send_reply(&c->out, token, 0);
}

void command_get_ids(const char* token, Channel* c) {
    // The command has no arguments, so the end marker is expected at once, without a zero before
    // it.
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token, 0);
    OutputStream* out = &c->out;
    write_stream(out, '[');
    // Entries can be skipped, so the comma depends on what has been written, not on the position
    // in the list.
    bool first = true;
    for (LINK* l = breakpoints.next; l != &breakpoints; l = l->next) {
        Breakpoint* bp = link_all2bp(l);
        if (list_is_empty(&bp->link_clients))
            continue;
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, bp->id);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_reply(out);
}

// The breakpoint of an ID argument that some client references, or null.
Breakpoint* read_referenced_breakpoint(Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    end_of_arguments(c);
    Breakpoint* bp = find_breakpoint(id);
    // A breakpoint that lost its last client can stay in the store until its instances are gone;
    // to clients it no longer exists.
    if (bp == nullptr || list_is_empty(&bp->link_clients))
        return nullptr;
    return bp;
}

void command_get_properties(const char* token, Channel* c) {
    Breakpoint* bp = read_referenced_breakpoint(c);
    // The error reply still carries a second argument, null, so its layout matches that of a
    // successful one.
    protocol_begin_reply(&c->out, token, bp == nullptr ? ERR_INV_CONTEXT : 0);
    if (bp == nullptr)
        write_string(&c->out, "null");
    else
        write_breakpoint_properties(&c->out, bp);
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void command_get_status(const char* token, Channel* c) {
    Breakpoint* bp = read_referenced_breakpoint(c);
    protocol_begin_reply(&c->out, token, bp == nullptr ? ERR_INV_CONTEXT : 0);
    if (bp == nullptr)
        write_string(&c->out, "null");
    else
        write_breakpoint_status(&c->out, bp);
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

void command_get_capabilities(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    end_of_arguments(c);
    // An empty ID asks for capabilities without a context: no lookup is made and "AccessMode" is
    // left out. A non-empty ID that matches no context is an error.
    Context* ctx = id[0] != 0 ? id2ctx(id) : nullptr;
    if (id[0] != 0 && ctx == nullptr) {
        protocol_begin_reply(&c->out, token, ERR_INV_CONTEXT);
        write_string(&c->out, "null");
        write_stream(&c->out, 0);
        protocol_end_reply(&c->out);
        return;
    }
    protocol_begin_reply(&c->out, token, 0);
    OutputStream* out = &c->out;
    // Writes its comma first, which works only because "ID" is already in the object.
    auto member_true = [out](const char* name) {
        write_stream(out, ',');
        json_write_string(out, name);
        write_string(out, ":true");
    };
    write_stream(out, '{');
    json_write_string(out, "ID");
    write_stream(out, ':');
    json_write_string(out, id);
    for (const char* name : {"BreakpointType", "Location", "FileLine", "FileMapping", "IgnoreCount", "Condition"})
        member_true(name);
    if (ctx != nullptr) {
        // Virtual is an internal flag in this mask and is removed, while instruction access is
        // always added. A context that reports only virtual therefore yields instruction access
        // alone.
        int modes = (context_get_supported_bp_access_types(ctx) & ~static_cast<int>(CTX_BP_ACCESS_VIRTUAL)) |
                    static_cast<int>(CTX_BP_ACCESS_INSTRUCTION);
        write_stream(out, ',');
        json_write_string(out, "AccessMode");
        write_stream(out, ':');
        json_write_long(out, modes);
    }
    for (const char* name : {"ContextIds", "ContextNames", "ContextQuery", "StopGroup", "ClientData", "Temporary",
                             "SkipPrologue", "LineOffset"})
        member_true(name);
    write_stream(out, '}');
    write_stream(out, 0);
    protocol_end_reply(out);
}

} // namespace

void ini_breakpoints_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    // The engine is set up first, since the handlers registered below work on its store.
    ini_breakpoints_engine(bcg);
    add_command_handler(proto, kBreakpoints, "set", command_set);
    add_command_handler(proto, kBreakpoints, "add", command_add);
    // "change" shares the handler of "add", because add_breakpoint updates the breakpoint when the
    // ID is already known.
    add_command_handler(proto, kBreakpoints, "change", command_add);
    add_command_handler(proto, kBreakpoints, "enable", command_enable);
    add_command_handler(proto, kBreakpoints, "disable", command_disable);
    add_command_handler(proto, kBreakpoints, "remove", command_remove);
    add_command_handler(proto, kBreakpoints, "getIDs", command_get_ids);
    add_command_handler(proto, kBreakpoints, "getProperties", command_get_properties);
    add_command_handler(proto, kBreakpoints, "getStatus", command_get_status);
    add_command_handler(proto, kBreakpoints, "getCapabilities", command_get_capabilities);
}
