// The breakpoint engine: the store of breakpoints and eventpoints, the
// location evaluation and the replant cycle that batch every change per
// breakpoint group, and the parts of the hit handling the back end calls
// before it resumes a thread. The service's commands and events are in
// breakpoints_service.cpp.
// One file: the store, the evaluation and the replant cycle share the
// generation counters, the posted evaluations and the hash tables.
#include "services/breakpoints.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/expressions/expression_grammar.h"
#include "services/breakpoints_internal.h"
#include "services/cache.h"
#include "services/context_backend.h"
#include "services/contextquery.h"
#include "services/cpudefs.h"
#include "services/memorymap.h"
#include "services/pathmap.h"
#include "services/runctrl.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace vyr_bp {

// Bucket count of id2bp, used as a modulus by id2bp_hash; every bucket needs its own list_init at
// start-up, which ini_breakpoints_engine does by walking the array.
constexpr unsigned kIdHashSize = 1023;
constexpr unsigned kInpHashSize = 127;
// Value of bp_posted_cnt that stands for "evaluate the whole store". It must stay above 8, the
// number of slots post_request fills, because replant_breakpoints_cache_client recognises it with
// a test for more than 8.
constexpr int kAllBreakpoints = 9;

// Holds every record, whether a client's breakpoint or an eventpoint, from alloc_breakpoint until
// free_breakpoint. id2bp holds just the records add_breakpoint has entered under an ID, so a
// search by ID does not find an eventpoint.
LINK breakpoints;
LINK id2bp[kIdHashSize];
// Client references by channel, so that a closing channel or a changed path map finds its
// breakpoints without a walk of the store. References of the programming interface have a null
// channel and land in bucket 0.
LINK inp2br[kInpHashSize];
VYRBroadcastGroup* broadcast_group = nullptr;
// Negative until ini_breakpoints_engine has run. Entry points that a back end may call without the
// service test it first, since bp_ext cannot find an extension without it.
long ext_offset = -1;

struct ListenerEntry {
    BreakpointsEventListener* listener;
    void* args;
};
std::vector<ListenerEntry> listeners;

// Requests waiting for the next cycle. A request is on this list at most once, however often it is
// posted; event_replant_breakpoints moves it to evaluations_active.
LINK evaluations_posted;
// The three counters describe the cycle. generation_posted grows with every posted event,
// generation_active is its value when the running cycle started, and generation_done is the last
// cycle completed. Posted equal to done means idle, with no run control lock held on behalf of a
// cycle.
unsigned generation_posted = 0;
unsigned generation_active = 0;
unsigned generation_done = 0;
// Evaluations of the running cycle that have not finished yet. While it is above zero no new cycle
// may start, and the evaluation that brings it to zero completes the cycle for all of them.
int cache_enter_cnt = 0;
// Side result of check_context_ids_location, which returns just 0 or 1: an errno value set when
// the context query does not parse. evaluate_bp_location clears it before use and turns it into an
// error report.
int bp_location_error = 0;

inline Breakpoint* link_id2bp(LINK* l) { return VYR_CONTAINER_OF(l, Breakpoint, link_id); }
inline BreakpointClientRef* link_inp2ref(LINK* l) { return VYR_CONTAINER_OF(l, BreakpointClientRef, link_inp); }
inline BreakpointClientRef* link_bp2ref(LINK* l) { return VYR_CONTAINER_OF(l, BreakpointClientRef, link_bp); }
inline BreakpointEvaluationRequest* link_posted2req(LINK* l) {
    return VYR_CONTAINER_OF(l, BreakpointEvaluationRequest, link_posted);
}
inline BreakpointEvaluationRequest* link_active2req(LINK* l) {
    return VYR_CONTAINER_OF(l, BreakpointEvaluationRequest, link_active);
}

// Sums the bytes and folds the high half back in. Short IDs with the same letters collide: "AB"
// and "BA" both give 65 + 66 = 131, so find_breakpoint still has to compare the text.
unsigned id2bp_hash(const char* id) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p != 0; p++) h = h + *p + (h >> 16);
    return h % kIdHashSize;
}

unsigned inp2br_hash(Channel* c) { return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)) >> 4) % kInpHashSize; }

// ---- attributes ----

// Drops the node's hold on its value text.
void release_attribute_value(BreakpointAttribute* a) {
    // The text has one of two owners: the shared block once share_attribute_value has run, or the
    // node itself. Freeing value while shared is set would pull the text from under other holders
    // of the block.
    if (a->shared != nullptr)
        shared_bytes_unref(a->shared);
    else
        loc_free(a->value);
    a->shared = nullptr;
    a->value = nullptr;
}

void free_attribute(BreakpointAttribute* a) {
    loc_free(a->name);
    release_attribute_value(a);
    loc_free(a);
}

// The old text is released before the new one is copied, so value must not point into this node's
// own text. Just the node changes: fields already parsed from it keep their values, except a Text
// field, which reads the node when it is used.
void set_attribute_value(BreakpointAttribute* a, const char* value) {
    release_attribute_value(a);
    a->value = loc_strdup(value);
}

// The first call hands the node's text to a shared block, without its terminating zero in the
// length; later calls return the same block. No reference is added here for the caller, so the
// result is good while the node keeps its value unless the caller takes a reference of its own.
SharedBytes* share_attribute_value(BreakpointAttribute* a) {
    if (a->shared == nullptr)
        a->shared = shared_bytes_take(a->value, std::strlen(a->value));
    return a->shared;
}

void free_attribute_list(BreakpointAttribute* a) {
    while (a != nullptr) {
        BreakpointAttribute* next = a->next;
        free_attribute(a);
        a = next;
    }
}

BreakpointAttribute* new_attribute(const char* name, const char* value) {
    auto* a = static_cast<BreakpointAttribute*>(loc_alloc_zero(sizeof(BreakpointAttribute)));
    a->name = loc_strdup(name);
    a->value = loc_strdup(value);
    return a;
}

// Text: a JSON string whose node in the attribute list stands for it; the
// field points at the node and the text is decoded where it is used.
enum class Kind { Id, String, Text, Boolean, Int, Uint, StringArray };

struct FieldInfo {
    const char* name;
    Kind kind;
    size_t offset;
};

// Ties an attribute name to a member of Breakpoint. The kind must match the member's C type,
// because reset_field and read_field cast the offset blindly: int for Boolean and Int, unsigned
// for Uint, char* for String, char** for StringArray, BreakpointAttribute* for Text.
// free_breakpoint walks this table too, so a string member listed here is freed with the record.
const FieldInfo kFields[] = {
    {"ID", Kind::Id, offsetof(Breakpoint, id)},
    {"Enabled", Kind::Boolean, offsetof(Breakpoint, enabled)},
    {"BreakpointType", Kind::String, offsetof(Breakpoint, type)},
    {"Location", Kind::Text, offsetof(Breakpoint, location_attr)},
    {"AccessMode", Kind::Int, offsetof(Breakpoint, access_mode)},
    {"Size", Kind::Int, offsetof(Breakpoint, size)},
    {"Condition", Kind::String, offsetof(Breakpoint, condition)},
    {"ContextIds", Kind::StringArray, offsetof(Breakpoint, context_ids)},
    {"ContextNames", Kind::StringArray, offsetof(Breakpoint, context_names)},
    {"ContextQuery", Kind::String, offsetof(Breakpoint, context_query)},
    {"StopGroup", Kind::StringArray, offsetof(Breakpoint, stop_group)},
    {"Temporary", Kind::Boolean, offsetof(Breakpoint, temporary)},
    {"SkipPrologue", Kind::Boolean, offsetof(Breakpoint, skip_prologue)},
    {"LineOffset", Kind::Int, offsetof(Breakpoint, line_offs)},
    {"File", Kind::String, offsetof(Breakpoint, file)},
    {"Line", Kind::Int, offsetof(Breakpoint, line)},
    {"Column", Kind::Int, offsetof(Breakpoint, column)},
    {"IgnoreCount", Kind::Uint, offsetof(Breakpoint, ignore_count)},
};

// Null for a name the engine does not know. Such an attribute still stays in the breakpoint's list
// and counts as a change, it just sets no field.
const FieldInfo* find_field(const char* name) {
    for (const FieldInfo& f : kFields) {
        if (std::strcmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

// One call frees the array together with its strings, so the array has to come as a single block,
// and a string taken out of it does not outlive it.
void free_string_array(char** a) { loc_free(a); }

// Returns the field to its default.
void reset_field(Breakpoint* bp, const FieldInfo* f) {
    char* p = reinterpret_cast<char*>(bp) + f->offset;
    switch (f->kind) {
    case Kind::Id:
        bp->id[0] = 0;
        break;
    case Kind::String: {
        char** s = reinterpret_cast<char**>(p);
        loc_free(*s);
        *s = nullptr;
        break;
    }
    // The field borrows the node, which belongs to the attribute list, so there is nothing to free
    // here. The pointer has to be cleared whenever that node goes away.
    case Kind::Text:
        *reinterpret_cast<BreakpointAttribute**>(p) = nullptr;
        break;
    case Kind::StringArray: {
        char*** s = reinterpret_cast<char***>(p);
        free_string_array(*s);
        *s = nullptr;
        break;
    }
    case Kind::Boolean:
    case Kind::Int:
        *reinterpret_cast<int*>(p) = 0;
        break;
    case Kind::Uint:
        *reinterpret_cast<unsigned*>(p) = 0;
        break;
    }
    // Zero is a legal line offset, so a separate flag tells "not given" from "given as 0". Callers
    // that reset the field just to read a new value set the flag again afterwards.
    if (std::strcmp(f->name, "LineOffset") == 0)
        bp->line_offs_given = 0;
}

// Reads the value text of `a` into the field; raises when it is not exactly
// one JSON value of the field's type.
void read_field(Breakpoint* bp, const FieldInfo* f, BreakpointAttribute* a) {
    char* p = reinterpret_cast<char*>(bp) + f->offset;
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, a->value, std::strlen(a->value));
    switch (f->kind) {
    case Kind::Id:
        json_read_string(inp, bp->id, sizeof(bp->id));
        break;
    case Kind::String: {
        // A JSON string only: null or another type is a wrong value.
        if (json_peek(inp) != '"')
            exception(ERR_JSON_SYNTAX);
        *reinterpret_cast<char**>(p) = json_read_alloc_string(inp);
        break;
    }
    case Kind::Text: {
        if (json_peek(inp) != '"')
            exception(ERR_JSON_SYNTAX);
        // Checked, not kept.
        json_read_string(inp, nullptr, 0);
        *reinterpret_cast<BreakpointAttribute**>(p) = a;
        break;
    }
    case Kind::StringArray: {
        if (json_peek(inp) != '[')
            exception(ERR_JSON_SYNTAX);
        int cnt = 0;
        *reinterpret_cast<char***>(p) = json_read_alloc_string_array(inp, &cnt);
        break;
    }
    case Kind::Boolean: {
        int ch = json_peek(inp);
        if (ch != 't' && ch != 'f')
            exception(ERR_JSON_SYNTAX);
        *reinterpret_cast<int*>(p) = json_read_boolean(inp);
        break;
    }
    case Kind::Int:
    case Kind::Uint: {
        // The first character decides the type before the number is read, so that null, a string
        // or an object is refused.
        int ch = json_peek(inp);
        if (ch != '-' && (ch < '0' || ch > '9'))
            exception(ERR_JSON_SYNTAX);
        // Read into a long and checked before narrowing. The Uint bound relies on a long wider
        // than unsigned: 4294967295 passes and 4294967296 is refused, as is -1.
        long v = json_read_long(inp);
        // A number the field cannot hold would come out as another number
        // (a "Size" of 2^32 + 4 as 4): refused like any other bad value.
        if (f->kind == Kind::Int ? v < INT_MIN || v > INT_MAX : v < 0 || v > static_cast<long>(UINT_MAX))
            exception(ERR_JSON_SYNTAX);
        if (f->kind == Kind::Int)
            *reinterpret_cast<int*>(p) = static_cast<int>(v);
        else
            *reinterpret_cast<unsigned*>(p) = static_cast<unsigned>(v);
        break;
    }
    }
    // Rejects text after the value, such as 4,5 where 4 was read. The field is already written at
    // this point and may own a new string, so a caller that catches the error has to reset the
    // field.
    if (json_peek(inp) != MARKER_EOS)
        exception(ERR_JSON_SYNTAX);
}

// Applies a new attribute list; returns how many attributes were added,
// changed or removed. The list is taken over.
int set_breakpoint_attributes(Breakpoint* bp, BreakpointAttribute* new_attrs) {
    // Matches the new list against the old by name; whatever is left of the old list at the end
    // was removed. From {Enabled: true, Line: 10, File: "a.c"} to {Enabled: true, Line: 12},
    // Enabled is kept, Line counts as changed and File as removed, so the result is 2. The list
    // replaces the old one, it is not merged into it.
    int diff = 0;
    bp->bad_attr = nullptr;
    BreakpointAttribute* old = bp->attrs;
    bp->attrs = nullptr;
    BreakpointAttribute** tail = &bp->attrs;
    while (new_attrs != nullptr) {
        BreakpointAttribute* na = new_attrs;
        new_attrs = na->next;
        na->next = nullptr;
        // Walks by the address of the link rather than by node, so that a match can be unlinked in
        // the same way at the head of the old list as in its middle.
        BreakpointAttribute** p = &old;
        while (*p != nullptr && std::strcmp((*p)->name, na->name) != 0) p = &(*p)->next;
        BreakpointAttribute* oa = *p;
        if (oa != nullptr) {
            *p = oa->next;
            oa->next = nullptr;
            // The JSON texts are compared, not the decoded values, so the same string written with
            // other escapes counts as a change. On equality the old node is the one kept, because
            // location_attr may point at it and its text may be shared.
            if (std::strcmp(oa->value, na->value) == 0) {
                free_attribute(na);
                *tail = oa;
                tail = &oa->next;
                continue;
            }
            free_attribute(oa);
        }
        *tail = na;
        tail = &na->next;
        diff++;
        const FieldInfo* f = find_field(na->name);
        if (f == nullptr)
            continue;
        // Must come before the read: read_field overwrites the member's pointer, and a previous
        // string or array would be lost.
        reset_field(bp, f);
        if (std::strcmp(f->name, "LineOffset") == 0)
            bp->line_offs_given = 1;
        // A bad value raises inside read_field. It is caught per attribute so that the rest of the
        // list still applies; the field goes back to its default and the first offender is
        // remembered in bad_attr, from which event_replant_breakpoints builds the error that keeps
        // the breakpoint from being planted.
        int error = trap_run([&] { read_field(bp, f, na); });
        if (error != 0) {
            reset_field(bp, f);
            if (std::strcmp(f->name, "LineOffset") == 0)
                bp->line_offs_given = 1;
            if (bp->bad_attr == nullptr)
                bp->bad_attr = na;
        }
    }
    // These names are missing from the new list, so their fields return to defaults before the
    // nodes go. For Location this clears the pointer to the node about to be freed.
    while (old != nullptr) {
        BreakpointAttribute* next = old->next;
        if (const FieldInfo* f = find_field(old->name))
            reset_field(bp, f);
        free_attribute(old);
        old = next;
        diff++;
    }
    return diff;
}

// "Invalid value of '<name>'": the name is a parameter of the message, so
// that no character of a client's text is read as formatting.
ErrorReport* invalid_value_report(const char* name) {
    ErrorReport* rep = create_error_report();
    rep->code = ERR_OTHER - 0x20000;
    rep->format = loc_strdup("Invalid value of ''{0}''");
    ByteArrayOutputStream buf;
    // The parameter is passed as JSON text, so the name goes through json_write_string, quotes and
    // escapes included. The zero byte written last makes the buffer a C string, whose ownership
    // moves to the report.
    OutputStream* out = create_byte_array_output_stream(&buf);
    json_write_string(out, name);
    write_stream(out, 0);
    char* text = nullptr;
    get_byte_array_output_stream_data(&buf, &text, nullptr);
    rep->params = static_cast<char**>(loc_alloc(sizeof(char*)));
    rep->params[0] = text;
    rep->param_cnt = 1;
    rep->param_max = 1;
    return rep;
}

// ---- events to the programming interface's listeners ----
// The wire events are the service's (breakpoints_service.cpp); these add the
// listeners' calls.

// Calls one slot of every listener table that fills it.
void notify_listeners(void (*BreakpointsEventListener::*slot)(Breakpoint*, void*), Breakpoint* bp) {
    // A listener may add or remove listeners: the count is read again each time.
    for (size_t i = 0; i < listeners.size(); i++) {
        // Copied out of the vector, because a callback that adds a listener may make the vector
        // reallocate and leave a reference into it dangling.
        ListenerEntry e = listeners[i];
        if (e.listener->*slot != nullptr)
            (e.listener->*slot)(bp, e.args);
    }
}

void broadcast_context_added(Breakpoint* bp) {
    send_event_context_added(&broadcast_group->out, bp);
    notify_listeners(&BreakpointsEventListener::breakpoint_created, bp);
}

void broadcast_context_changed(Breakpoint* bp) {
    send_event_context_changed(&broadcast_group->out, bp);
    notify_listeners(&BreakpointsEventListener::breakpoint_changed, bp);
}

// The record must still be whole here, since both the wire event and the listeners read it;
// notify_breakpoint_status frees it right afterwards.
void broadcast_context_removed(Breakpoint* bp) {
    send_event_context_removed(&broadcast_group->out, bp);
    notify_listeners(&BreakpointsEventListener::breakpoint_deleted, bp);
}

// Neither client references nor instruction references are undone here, so both must be gone
// already, as notify_breakpoint_status ensures.
void free_breakpoint(Breakpoint* bp) {
    // A counter sits on two lists, the breakpoint's and the context's. It has to leave both, or
    // event_context_disposed would later walk into freed memory.
    while (!list_is_empty(&bp->link_hit_count)) {
        BreakpointHitCounter* c = VYR_CONTAINER_OF(bp->link_hit_count.next, BreakpointHitCounter, link_bp);
        list_remove(&c->link_bp);
        list_remove(&c->link_ctx);
        loc_free(c);
    }
    list_remove(&bp->link_all);
    // A record that was not entered in id2bp still has the null link left by the zero fill of
    // alloc_breakpoint, and list_remove must not be called on it.
    if (bp->link_id.next != nullptr)
        list_remove(&bp->link_id);
    if (bp->ctx != nullptr)
        context_unlock(bp->ctx);
    release_error_report(bp->error);
    // Frees the strings and arrays the fields own and drops the borrowed Location pointer. The
    // attribute nodes themselves go with the list in the next step.
    for (const FieldInfo& f : kFields) reset_field(bp, &f);
    free_attribute_list(bp->attrs);
    loc_free(bp);
}

// The record is visible in the store at once but has no client yet. Callers must give it one
// before a cycle ends, because notify_all_breakpoint_status frees records with neither clients nor
// instructions. link_id is left zero as the mark of a record outside id2bp.
Breakpoint* alloc_breakpoint() {
    auto* bp = static_cast<Breakpoint*>(loc_alloc_zero(sizeof(Breakpoint)));
    list_add_last(&bp->link_all, &breakpoints);
    list_init(&bp->link_clients);
    list_init(&bp->link_hit_count);
    return bp;
}

Breakpoint* find_breakpoint(const char* id) {
    const unsigned h = id2bp_hash(id);
    for (LINK* l = id2bp[h].next; l != &id2bp[h]; l = l->next) {
        Breakpoint* bp = link_id2bp(l);
        if (std::strcmp(bp->id, id) == 0)
            return bp;
    }
    return nullptr;
}

BreakpointClientRef* find_client_ref(Breakpoint* bp, Channel* c) {
    for (LINK* l = bp->link_clients.next; l != &bp->link_clients; l = l->next) {
        BreakpointClientRef* r = link_bp2ref(l);
        if (r->channel == c)
            return r;
    }
    return nullptr;
}

// ---- the replant cycle ----

void replant_breakpoint(Breakpoint* bp);
void post_location_evaluation_request(Context* ctx, Breakpoint* bp);
void event_replant_breakpoints(void* arg);

// One request per breakpoint group, made on first use and kept in the group's extension until
// event_context_disposed. Both links start as empty lists, since the tests for posted and active
// ask whether the link is empty.
BreakpointEvaluationRequest* get_request(Context* group) {
    BreakpointsExtension* ext = bp_ext(group);
    if (ext->req == nullptr) {
        auto* req = static_cast<BreakpointEvaluationRequest*>(loc_alloc_zero(sizeof(BreakpointEvaluationRequest)));
        req->ctx = group;
        list_init(&req->link_posted);
        list_init(&req->link_active);
        ext->req = req;
    }
    return ext->req;
}

bool is_request_posted(BreakpointEvaluationRequest* req) { return !list_is_empty(&req->link_posted); }

// Queues the request and schedules a cycle. The context lock taken here is dropped when
// replant_breakpoints_cache_client takes the request off the active list.
void post_request_only(BreakpointEvaluationRequest* req) {
    if (is_request_posted(req))
        return;
    context_lock(req->ctx);
    list_add_last(&req->link_posted, &evaluations_posted);
    // The first post after an idle period takes the run control lock for the whole cycle;
    // done_replant gives it back. Later posts find the counters different and do not lock again.
    if (generation_posted == generation_done)
        run_ctrl_lock();
    generation_posted++;
    // The event carries its number so that a burst collapses into one cycle: if posts 5, 6 and 7
    // are made before the first event runs, events 5 and 6 find generation_posted at 7 and return,
    // and event 7 does the work of all three.
    post_event(event_replant_breakpoints, reinterpret_cast<void*>(static_cast<uintptr_t>(generation_posted)));
}

// Collects up to 8 breakpoints and then falls back to all of them. Repeats are not filtered: a
// breakpoint without filters posted for 9 threads of one group fills 8 slots, and the ninth call
// sets the count to 9. From there the count cannot go down until the cycle starts. A null
// breakpoint asks for all directly.
void post_request(BreakpointEvaluationRequest* req, Breakpoint* bp) {
    if (bp != nullptr && req->bp_posted_cnt < 8)
        req->bp_posted[req->bp_posted_cnt++] = bp;
    else
        req->bp_posted_cnt = kAllBreakpoints;
    post_request_only(req);
}

bool name_in(char** names, const char* name) {
    if (names == nullptr || name == nullptr)
        return false;
    for (char** n = names; *n != nullptr; n++) {
        if (std::strcmp(*n, name) == 0)
            return true;
    }
    return false;
}

// Tells whether the breakpoint applies to the group. The filters given must all pass, but each may
// be met by a different context of the group: one thread can match ContextNames and another
// ContextQuery. An absent filter passes, while a list that is present and holds no entries does
// not.
int check_context_ids_location(Breakpoint* bp, Context* group) {
    if (bp->ctx != nullptr && context_get_group(bp->ctx, CONTEXT_GROUP_BREAKPOINT) != group)
        return 0;
    if (bp->context_ids != nullptr) {
        bool ok = false;
        for (char** id = bp->context_ids; *id != nullptr && !ok; id++) {
            Context* ctx = id2ctx(*id);
            if (ctx != nullptr && context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT) == group)
                ok = true;
        }
        if (!ok)
            return 0;
    }
    if (bp->context_names != nullptr) {
        bool ok = false;
        for (LINK* l = context_root.next; l != &context_root && !ok; l = l->next) {
            Context* ctx = ctxl2ctxp(l);
            if (!ctx->exited && context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT) == group &&
                name_in(bp->context_names, ctx->name))
                ok = true;
        }
        if (!ok)
            return 0;
    }
    if (bp->context_query != nullptr) {
        // run_context_query is given no query, it works on the one parsed last. The parse
        // therefore has to come directly before the loop that uses it.
        if (parse_context_query(bp->context_query) < 0) {
            bp_location_error = errno;
            return 0;
        }
        bool ok = false;
        for (LINK* l = context_root.next; l != &context_root && !ok; l = l->next) {
            Context* ctx = ctxl2ctxp(l);
            if (!ctx->exited && context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT) == group && run_context_query(ctx))
                ok = true;
        }
        if (!ok)
            return 0;
    }
    return 1;
}

// Asks for an evaluation in the context's breakpoint group; a null bp means all breakpoints. It
// also notices when the context has changed groups since the last call, because the group it left
// may need its instructions taken out.
void post_location_evaluation_request(Context* ctx, Breakpoint* bp) {
    Context* group = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    BreakpointsExtension* ext = bp_ext(ctx);
    bool left_group = false;
    // last_group is the group recorded by the previous call. If no other live context belongs to
    // it any more, it is marked empty and posted for all breakpoints, so that its references are
    // cleared and none are made again.
    if (ext->last_group != nullptr && ext->last_group != group && !ext->last_group->exited) {
        Context* old = ext->last_group;
        left_group = true;
        bool still_used = false;
        for (LINK* l = context_root.next; l != &context_root && !still_used; l = l->next) {
            Context* x = ctxl2ctxp(l);
            if (x != ctx && !x->exited && context_get_group(x, CONTEXT_GROUP_BREAKPOINT) == old)
                still_used = true;
        }
        if (!still_used) {
            post_request(get_request(old), nullptr);
            bp_ext(old)->empty = 1;
        }
    }
    ext->last_group = group;
    if (group == nullptr)
        return;
    BreakpointsExtension* gext = bp_ext(group);
    // Saves a cycle, and with it a stop of run control, when the group has no instructions,
    // nothing is posted for it and no enabled breakpoint could apply. The shortcut is not taken
    // for a named breakpoint or when the context has just left another group.
    if (bp == nullptr && !left_group && gext->instruction_cnt == 0 &&
        (gext->req == nullptr || !is_request_posted(gext->req))) {
        bool any = false;
        for (LINK* l = breakpoints.next; l != &breakpoints && !any; l = l->next) {
            Breakpoint* b = link_all2bp(l);
            if (!b->enabled || b->client_cnt == 0)
                continue;
            // A breakpoint with a context query counts as applicable without running the query. At
            // worst this costs one cycle that plants nothing.
            if (b->context_query != nullptr || check_context_ids_location(b, group))
                any = true;
        }
        // The checks above may have left a query error behind, which belongs to no evaluation.
        bp_location_error = 0;
        if (!any)
            return;
    }
    post_request(get_request(group), bp);
    gext->empty = 0;
}

// Posts every group the breakpoint may affect: first those it applies to now, then those where it
// already has instructions, so that old places are cleared after an attribute change. With no
// clients left just the second part runs. An eventpoint bound to a context returns early, as that
// context does not change.
void replant_breakpoint(Breakpoint* bp) {
    if (bp->client_cnt > 0) {
        bool all = false;
        if (bp->ctx != nullptr) {
            post_location_evaluation_request(bp->ctx, bp);
            return;
        }
        // One filter is enough to choose candidates here, because check_context_ids_location
        // applies all of them later; the chosen set may be too large without harm. A query that
        // does not parse ends in the last branch and posts every live context.
        if (bp->context_ids != nullptr) {
            for (char** id = bp->context_ids; *id != nullptr; id++) {
                Context* ctx = id2ctx(*id);
                if (ctx != nullptr && !ctx->exited)
                    post_location_evaluation_request(ctx, bp);
            }
        } else if (bp->context_names != nullptr) {
            for (char** n = bp->context_names; *n != nullptr; n++) {
                for (LINK* l = context_root.next; l != &context_root; l = l->next) {
                    Context* ctx = ctxl2ctxp(l);
                    if (!ctx->exited && ctx->name != nullptr && std::strcmp(ctx->name, *n) == 0)
                        post_location_evaluation_request(ctx, bp);
                }
            }
        } else if (bp->context_query != nullptr && parse_context_query(bp->context_query) == 0) {
            for (LINK* l = context_root.next; l != &context_root; l = l->next) {
                Context* ctx = ctxl2ctxp(l);
                if (!ctx->exited && run_context_query(ctx))
                    post_location_evaluation_request(ctx, bp);
            }
        } else {
            all = true;
            for (LINK* l = context_root.next; l != &context_root; l = l->next) {
                Context* ctx = ctxl2ctxp(l);
                if (!ctx->exited)
                    post_location_evaluation_request(ctx, bp);
            }
        }
        if (all)
            return;
    }
    if (bp->instruction_cnt == 0)
        return;
    // An instruction may carry references of several breakpoints, so each one is compared.
    // Contexts that have exited or are no longer known by ID are passed over.
    for (LINK* l = instructions.next; l != &instructions; l = l->next) {
        BreakpointInstruction* bi = link_all2bi(l);
        for (unsigned i = 0; i < bi->ref_cnt; i++) {
            BreakpointInstructionRef* ref = &bi->refs[i];
            if (ref->bp != bp || ref->ctx->exited || id2ctx(ref->ctx->id) == nullptr)
                continue;
            post_location_evaluation_request(ref->ctx, bp);
        }
    }
}

namespace {

// A value made from a symbol may not carry its size yet: a conversion needs it.
int fix_value_size(ExpressionValue* v) {
    if (v->symbol == nullptr || v->size != 0)
        return 0;
    uint64_t size = 0;
    if (get_symbol_size(v->symbol, &size) < 0)
        return -1;
    v->size = size;
    return 0;
}

// How far past its address the code of `sym` starts when entered through a
// local call (the local entry offset of its ABI). 0, or -1 with errno.
int symbol_entry_offset(Symbol* sym, uint64_t* offset) {
    SymbolProperties props{};
    if (get_symbol_props(sym, &props) < 0)
        return -1;
    *offset = props.local_entry_offset;
    return 0;
}

// The size a data breakpoint watches when "Size" is not given: the size of
// what a pointer value points to, else the target word. 0, or -1 with errno.
int data_access_size(Context* group, ExpressionValue* v, uint64_t* size) {
    *size = context_word_size(group);
    if (v->type == nullptr)
        return 0;
    // For a pointer to an 8-byte structure the result is 8; for an integer, or a value without a
    // type, it stays the word size. If the base type cannot be had, just a cache miss counts as
    // failure, and other errors fall back to the word.
    int type_class = 0;
    if (get_symbol_type_class(v->type, &type_class) < 0)
        return -1;
    if (type_class != TYPE_CLASS_POINTER)
        return 0;
    Symbol* base = nullptr;
    if (get_symbol_base_type(v->type, &base) < 0 || base == nullptr)
        return get_error_code(errno) == ERR_CACHE_MISS ? -1 : 0;
    uint64_t n = 0;
    if (get_symbol_size(base, &n) < 0)
        return -1;
    // A pointer to void or to a function watches the word it points to.
    if (n > 0)
        *size = n;
    return 0;
}

// The further functions of an ambiguous name (static functions of one name
// in several units): each at its own entry, each address once. Only a value
// that is itself a function's address stands for its namesakes; the symbols
// that are not functions give no code address.
void plant_alternatives(Context* group, Breakpoint* bp, const ExpressionValue& v, uint64_t addr, uint64_t size) {
    if (v.alternatives == nullptr || !v.is_function)
        return;
    // Starts with the address the caller has planted, offset included, so that an alias of it is
    // not planted twice. With addr 0x1000 and namesakes at 0x1000, 0x2000 and 0x2000, one more
    // instruction is linked, at 0x2000. A namesake whose address cannot be read is left out
    // without an error.
    std::vector<uint64_t> done{addr};
    for (Symbol** s = v.alternatives; *s != nullptr; s++) {
        int sym_class = 0;
        uint64_t at = 0;
        uint64_t offset = 0;
        if (get_symbol_class(*s, &sym_class) < 0 || sym_class != SYM_CLASS_FUNCTION)
            continue;
        if (get_symbol_address(*s, &at) < 0 || symbol_entry_offset(*s, &offset) < 0)
            continue;
        at += offset;
        bool seen = false;
        for (uint64_t d : done) seen = seen || d == at;
        if (seen)
            continue;
        done.push_back(at);
        link_breakpoint_instruction(bp, group, at, size, group, 1, at, nullptr);
    }
}

} // namespace

// Evaluates Location in the group and links an instruction at the result. scope is the code
// address whose names the expression sees: the start of a line's area when File is given too,
// otherwise 0.
void plant_at_address_expression(Context* group, uint64_t scope, Breakpoint* bp) {
    ExpressionValue v;
    std::memset(&v, 0, sizeof(v));
    uint64_t addr = 0;
    uint64_t size = 1;
    uint64_t offset = 0;
    int err = 0;
    // The value is loaded by the conversion, once its size is known.
    const std::string location = breakpoint_location(bp);
    // The order matters: the value needs its size before it can be converted to an address. The
    // first step that fails ends the chain and leaves its errno for the report.
    if (evaluate_expression(group, -1, scope, location.c_str(), 0, &v) < 0 || fix_value_size(&v) < 0 ||
        value_to_address(&v, &addr) < 0 || (v.symbol != nullptr && symbol_entry_offset(v.symbol, &offset) < 0)) {
        err = errno;
    } else if (bp->size > 0) {
        // An explicit "Size" wins over the derived size of a data breakpoint. Anything else, such
        // as a plain code breakpoint with access mode 0, keeps size 1.
        size = static_cast<uint64_t>(bp->size);
    } else if ((bp->access_mode & (CTX_BP_ACCESS_DATA_READ | CTX_BP_ACCESS_DATA_WRITE)) != 0) {
        if (data_access_size(group, &v, &size) < 0)
            err = errno;
    }
    if (err != 0) {
        // A cache miss says that data has not arrived yet, not that the expression is wrong, so no
        // error is recorded against the breakpoint.
        if (get_error_code(err) != ERR_CACHE_MISS)
            link_breakpoint_instruction_no_addr(bp, group, get_error_report(err));
        return;
    }
    // Moves a function's address to its local entry: a function at 0x4000 with an entry offset of
    // 8 is planted at 0x4008. The offset is 0 for a value without a symbol.
    addr += offset;
    link_breakpoint_instruction(bp, group, addr, size, group, 1, addr, nullptr);
    plant_alternatives(group, bp, v, addr, size);
}

// Areas found for the source position of the breakpoint being evaluated.
int bp_line_cnt = 0;

struct LineBreakpoint {
    Breakpoint* bp;
    Context* group;
};

// Plants a File/Line breakpoint at one area of its line: the area's start
// when it holds code of that very line, else the statement after it.
void plant_breakpoint_address_iterator(CodeArea* area, void* args) {
    auto* a = static_cast<LineBreakpoint*>(args);
    bp_line_cnt++;
    // With both File and Location given, the line does not choose the address. Its area supplies
    // the scope in which the Location expression is evaluated.
    if (a->bp->location_attr != nullptr) {
        plant_at_address_expression(a->group, area->start_address, a->bp);
        return;
    }
    uint64_t addr = area->start_address;
    if (area->start_address == area->end_address || area->start_line != a->bp->line) {
        if (area->next_stmt_address != 0)
            addr = area->next_stmt_address;
        else if (area->next_address != 0)
            addr = area->next_address;
    }
    link_breakpoint_instruction(a->bp, a->group, addr, 1, a->group, 1, addr, nullptr);
}

// Links the instructions of one breakpoint in one group, for the client channel set by the caller.
// A breakpoint with an error report is passed over, so a bad attribute value results in nothing
// planted.
void evaluate_bp_location(Breakpoint* bp, Context* group) {
    bp_location_error = 0;
    if (group->exited || group->exiting || bp_ext(group)->empty || !bp->enabled || bp->client_cnt == 0 ||
        bp->error != nullptr)
        return;
    if (check_context_ids_location(bp, group)) {
        if (bp->file != nullptr) {
            bp_line_cnt = 0;
            LineBreakpoint args = {bp, group};
            if (line_to_address(group, bp->file, bp->line, bp->column, plant_breakpoint_address_iterator, &args) < 0)
                bp_location_error = errno;
            else if (bp_line_cnt == 0)
                bp_location_error = set_errno(ERR_OTHER, "Unresolved source line information");
        } else if (bp->location_attr != nullptr) {
            plant_at_address_expression(group, 0, bp);
        } else {
            // With neither File nor Location there is no address to compute. The breakpoint is
            // still linked to the group, without an address and without an error.
            link_breakpoint_instruction_no_addr(bp, group, nullptr);
        }
    }
    // Covers both sources of failure: a context query that does not parse and a source line that
    // does not resolve. Failures of the Location expression have already been linked by
    // plant_at_address_expression.
    if (bp_location_error != 0 && get_error_code(bp_location_error) != ERR_CACHE_MISS)
        link_breakpoint_instruction_no_addr(bp, group, get_error_report(bp_location_error));
}

// Evaluates a breakpoint once per client channel (see the channel rule of
// location evaluation): with the channel as the transaction's default, so
// that expressions and path maps see that client.
void evaluate_for_channels(Breakpoint* bp, Context* group) {
    if (bp->id[0] != 0 && bp->client_cnt == 0)
        return;
    // Set when at least one real channel has a reference. The null channel of the programming
    // interface does not count, so a breakpoint known to it alone goes on to the loop over open
    // channels below.
    bool by_ref = false;
    for (LINK* l = bp->link_clients.next; l != &bp->link_clients; l = l->next) {
        BreakpointClientRef* r = link_bp2ref(l);
        if (r->channel == nullptr)
            continue;
        by_ref = true;
        cache_set_def_channel(r->channel);
        evaluate_bp_location(bp, group);
        cache_set_def_channel(nullptr);
    }
    if (by_ref)
        return;
    // Eventpoints have no client references and arrive here: they are evaluated under every open
    // channel, or once without a channel if none is open, so that they also work when no client is
    // connected.
    bool any_open = false;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        Channel* c = VYR_CONTAINER_OF(l, Channel, chanlink);
        if (is_channel_closed(c))
            continue;
        any_open = true;
        cache_set_def_channel(c);
        evaluate_bp_location(bp, group);
        cache_set_def_channel(nullptr);
    }
    if (!any_open)
        evaluate_bp_location(bp, group);
}

// Ends a cycle, in a fixed order. Instructions are updated before statuses go out, so that the
// statuses describe the new state. generation_done is set before the listeners run, so that a
// request posted by one of them opens a new cycle with its own run control lock. This cycle's lock
// is released last.
void done_replant() {
    update_instructions();
    generation_done = generation_active;
    notify_all_breakpoint_status();
    run_ctrl_unlock();
}

void replant_breakpoints_cache_client(void* args) {
    // cache_enter was given the address of the pointer and its size, so args points at a copy of
    // the request pointer, not at the request.
    BreakpointEvaluationRequest* req = *static_cast<BreakpointEvaluationRequest**>(args);
    for (LINK* l = evaluations_active.next; l != &evaluations_active; l = l->next)
        check_all_stopped(link_active2req(l)->ctx);
    Context* group = req->ctx;
    // A group that is going away or has no contexts left still has its references cleared below,
    // it just gets no new ones.
    const bool dead = group->exiting || group->exited || bp_ext(group)->empty;
    if (req->bp_active_cnt > 8) {
        clear_instruction_refs(group, nullptr);
        if (!dead) {
            for (LINK* l = breakpoints.next; l != &breakpoints; l = l->next)
                evaluate_for_channels(link_all2bp(l), group);
        }
    } else {
        for (int i = 0; i < req->bp_active_cnt; i++) {
            Breakpoint* bp = req->bp_active[i];
            // Clearing first means that evaluating a breakpoint again replaces its references
            // instead of adding to them, also when it fills two slots of the same request.
            clear_instruction_refs(group, bp);
            if (!dead)
                evaluate_for_channels(bp, group);
        }
    }
    evaluate_request_conditions(req);
    cache_exit();
    // Evaluations may finish in any order, and the last one completes the cycle for all groups
    // together. Nothing below may run earlier, because it works on the whole active list.
    if (--cache_enter_cnt > 0)
        return;
    finish_active_hits();
    while (!list_is_empty(&evaluations_active)) {
        BreakpointEvaluationRequest* r = link_active2req(evaluations_active.next);
        list_remove(&r->link_active);
        // Makes the link an empty list again, which is what is_breakpoint_request_busy tests. The
        // unlock that follows pairs with the lock in post_request_only and comes last, as the
        // request belongs to the context's extension.
        list_init(&r->link_active);
        context_unlock(r->ctx);
    }
    // Requests posted during the cycle had their events ignored if these ran while cache_enter_cnt
    // was above zero, so a new event is needed to start them. The run control lock is kept and no
    // statuses are sent until a cycle ends with nothing waiting.
    if (!list_is_empty(&evaluations_posted)) {
        generation_posted++;
        post_event(event_replant_breakpoints, reinterpret_cast<void*>(static_cast<uintptr_t>(generation_posted)));
        return;
    }
    done_replant();
}

void event_replant_breakpoints(void* arg) {
    const unsigned number = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    // Just the newest event starts a cycle, and not while one is running. Work left behind by the
    // second condition is picked up at the end of the running cycle.
    if (number != generation_posted || cache_enter_cnt > 0)
        return;
    // Also for a breakpoint that has instances: a bad value given to a
    // planted breakpoint must take it out and show, not leave it planted
    // under the old meaning with no error to see.
    for (LINK* l = breakpoints.next; l != &breakpoints; l = l->next) {
        Breakpoint* bp = link_all2bp(l);
        ErrorReport* rep = nullptr;
        if (bp->bad_attr != nullptr) {
            rep = invalid_value_report(bp->bad_attr->name);
        } else if (bp->context_query != nullptr && parse_context_query(bp->context_query) < 0) {
            rep = get_error_report(errno);
        }
        // Compared by content, so that an error which persists from cycle to cycle does not raise
        // status_changed, and with it a status event, every time. In the other case bp->error
        // takes over the new report, which may be null when the error has gone.
        bool same = (rep == nullptr && bp->error == nullptr) ||
                    (rep != nullptr && bp->error != nullptr && compare_error_reports(rep, bp->error));
        if (same) {
            release_error_report(rep);
        } else {
            release_error_report(bp->error);
            bp->error = rep;
            bp->status_changed = 1;
        }
    }
    // Two passes: first every posted request is counted and moved, then the evaluations are
    // entered. If they were entered one by one, a client that finished at once would bring
    // cache_enter_cnt to zero and end the cycle with requests still waiting.
    generation_active = generation_posted;
    std::vector<BreakpointEvaluationRequest*> active;
    while (!list_is_empty(&evaluations_posted)) {
        BreakpointEvaluationRequest* req = link_posted2req(evaluations_posted.next);
        cache_enter_cnt++;
        // The posted breakpoints are copied to the active set and the posted count is cleared, so
        // that a post made during the evaluation collects its own breakpoints for the next cycle.
        // The context lock passes over with the request.
        std::memcpy(req->bp_active, req->bp_posted, sizeof(req->bp_active));
        req->bp_active_cnt = req->bp_posted_cnt;
        req->bp_posted_cnt = 0;
        list_remove(&req->link_posted);
        list_init(&req->link_posted);
        list_add_last(&req->link_active, &evaluations_active);
        active.push_back(req);
    }
    for (BreakpointEvaluationRequest* req : active)
        cache_enter(replant_breakpoints_cache_client, nullptr, &req, sizeof(req));
}

// ---- client references ----

void remove_client_ref(BreakpointClientRef* r) {
    Breakpoint* bp = r->bp;
    list_remove(&r->link_inp);
    list_remove(&r->link_bp);
    loc_free(r);
    bp->client_cnt--;
    // Needed even when other clients remain, because the location is evaluated per channel and the
    // departed client's view may have contributed instructions.
    replant_breakpoint(bp);
    // While a cycle is pending, requests may hold plain pointers to this record, so its removal is
    // left to notify_all_breakpoint_status. With no cycle pending nobody else would free it, and
    // that is done here.
    if (list_is_empty(&bp->link_clients) && !is_replant_pending())
        notify_breakpoint_status(bp);
}

void remove_channel_refs(Channel* c) {
    const unsigned h = inp2br_hash(c);
    // The next link is read before the reference is freed. Other channels can share the bucket,
    // hence the comparison.
    for (LINK* l = inp2br[h].next; l != &inp2br[h];) {
        BreakpointClientRef* r = link_inp2ref(l);
        l = l->next;
        if (r->channel == c)
            remove_client_ref(r);
    }
}

// Checks the ID of an attribute list before anything changes: the text of a
// non-empty JSON string, else raises "Breakpoint must have an ID".
void read_breakpoint_id(BreakpointAttribute* attrs, char* id, size_t size) {
    BreakpointAttribute* a = attrs;
    while (a != nullptr && std::strcmp(a->name, "ID") != 0) a = a->next;
    if (a == nullptr)
        str_exception(ERR_OTHER, "Breakpoint must have an ID");
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, a->value, std::strlen(a->value));
    if (json_peek(inp) != '"')
        exception(ERR_JSON_SYNTAX);
    json_read_string(inp, id, size);
    if (json_peek(inp) != MARKER_EOS)
        exception(ERR_JSON_SYNTAX);
    // An empty ID would name a breakpoint nobody can address afterwards.
    if (id[0] == 0)
        str_exception(ERR_OTHER, "Breakpoint must have an ID");
}

// Adds or updates the breakpoint named by the list's "ID" for the channel
// (null: the programming interface). The list is taken over; raises, with
// nothing changed, when it has no usable ID.
Breakpoint* add_breakpoint(Channel* c, AttrList attrs) {
    char id[256];
    read_breakpoint_id(attrs.head(), id, sizeof(id));
    Breakpoint* bp = find_breakpoint(id);
    int changed = 0;
    if (bp != nullptr) {
        changed = set_breakpoint_attributes(bp, attrs.release());
        if (changed)
            bp->attrs_changed = 1;
    } else {
        bp = alloc_breakpoint();
        set_breakpoint_attributes(bp, attrs.release());
        // The record is stored under the checked text that find_breakpoint was just asked for, so
        // that a later add with the same ID finds it.
        std::strcpy(bp->id, id);
        list_add_last(&bp->link_id, &id2bp[id2bp_hash(bp->id)]);
    }
    // Taken before the reference is added. It is also true for a known record whose last client
    // has left but which still waits for the end of a cycle: adding it again revives it and is
    // announced as an addition.
    const bool added = list_is_empty(&bp->link_clients);
    bool new_ref = false;
    if (find_client_ref(bp, c) == nullptr) {
        auto* r = static_cast<BreakpointClientRef*>(loc_alloc_zero(sizeof(BreakpointClientRef)));
        r->channel = c;
        r->bp = bp;
        list_add_last(&r->link_inp, &inp2br[inp2br_hash(c)]);
        list_add_last(&r->link_bp, &bp->link_clients);
        bp->client_cnt++;
        new_ref = true;
    }
    // A new client alone is reason enough to replant, even with unchanged attributes, because its
    // path map may resolve the location differently. A channel that adds the same breakpoint twice
    // keeps one reference.
    if (new_ref || changed)
        replant_breakpoint(bp);
    if (added)
        broadcast_context_added(bp);
    else if (changed)
        broadcast_context_changed(bp);
    return bp;
}

// ---- listeners ----

void channel_close_listener(Channel* c) { remove_channel_refs(c); }

void event_context_created(Context* ctx, void*) {
    // bp_ext makes the context's hit-counter list an empty list.
    bp_ext(ctx);
    post_location_evaluation_request(ctx, nullptr);
}

// A null breakpoint asks for all of them. The call also lets the bookkeeping of last_group see the
// context again.
void event_context_exited(Context* ctx, void*) { post_location_evaluation_request(ctx, nullptr); }

void event_context_changed(Context* ctx, void*) {
    // A change of a process that has memory concerns all its live contexts, which may belong to
    // different breakpoint groups, so each one is posted. A group that is already queued is not
    // queued again.
    if (ctx->memory_access != 0 && context_get_group(ctx, CONTEXT_GROUP_PROCESS) == ctx) {
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* x = ctxl2ctxp(l);
            if (!x->exited && context_get_group(x, CONTEXT_GROUP_PROCESS) == ctx)
                post_location_evaluation_request(x, nullptr);
        }
    } else {
        post_location_evaluation_request(ctx, nullptr);
    }
}

void event_context_disposed(Context* ctx, void*) {
    BreakpointsExtension* ext = bp_ext(ctx);
    // Hits held by the request go before the request itself. The hit counters below are shared
    // with the breakpoints' lists and must leave both before they are freed.
    if (ext->req != nullptr)
        free_request_hits(ext->req);
    loc_free(ext->req);
    ext->req = nullptr;
    while (!list_is_empty(&ext->link_hit_count)) {
        BreakpointHitCounter* c = VYR_CONTAINER_OF(ext->link_hit_count.next, BreakpointHitCounter, link_ctx);
        list_remove(&c->link_bp);
        list_remove(&c->link_ctx);
        loc_free(c);
    }
}

ContextEventListener context_listener = {event_context_created, event_context_exited,  nullptr, nullptr,
                                         event_context_changed, event_context_disposed};

void event_path_map_changed(Channel* c, void*) {
    const unsigned h = inp2br_hash(c);
    for (LINK* l = inp2br[h].next; l != &inp2br[h]; l = l->next) {
        BreakpointClientRef* r = link_inp2ref(l);
        // Path maps affect how source files are found, so a breakpoint without File is not
        // replanted. Of those with File, just the ones this channel refers to are concerned.
        if (r->channel == c && r->bp->file != nullptr)
            replant_breakpoint(r->bp);
    }
}

PathMapEventListener path_map_listener = {event_path_map_changed};

void event_map_changed(Context* ctx, void*) { event_context_changed(ctx, nullptr); }

// Passed on at once rather than through a cycle: the code is already gone, and the record of what
// is planted there has to follow immediately.
void event_code_section_unmapped(Context* ctx, uint64_t addr, uint64_t size, void*) {
    event_code_unmapped(ctx, addr, size);
}

MemoryMapEventListener memory_map_listener = {event_map_changed, event_code_section_unmapped, event_map_changed,
                                              event_map_changed};

// ---- stepping over a planted breakpoint ----

void safe_skip_breakpoint(void* arg);

// Second half of a step over a breakpoint: checks that the thread has moved on, then undoes what
// skip_breakpoint set up and plants the instruction again if nobody else is stepping over it.
void safe_restore_breakpoint(void* arg) {
    Context* ctx = static_cast<Context*>(arg);
    BreakpointsExtension* ext = bp_ext(ctx);
    BreakpointInstruction* bi = ext->skipped;
    if (!ctx->exiting && ctx->stopped && !ctx->stopped_by_exception) {
        uint64_t pc = 0;
        Context* mem = nullptr;
        uint64_t caddr = 0;
        // The addresses are compared in canonical form, because the instruction is recorded by
        // memory space and canonical address while the PC belongs to the thread.
        if (get_PC(ctx, &pc) == 0 && context_get_canonical_addr(ctx, pc, &mem, &caddr, nullptr, nullptr) == 0 &&
            mem == bi->cb.ctx && caddr == bi->cb.address) {
            // skip_breakpoint starts the count at 1, so the thread gets 100 steps in total; the
            // check after the hundredth gives up. A retry returns with the lock, ext->skipped and
            // stepping_over_bp still held, as safe_skip_breakpoint posts this function again.
            if (ext->skip_attempts <= 99) {
                ext->skip_attempts++;
                safe_skip_breakpoint(ctx);
                return;
            }
            trace(LOG_ALWAYS, "Skip breakpoint error: wrong PC %#lx", static_cast<unsigned long>(pc));
            // Re-planting under a thread that cannot leave the address and
            // resuming it would stop it there again and again: it is
            // reported stopped instead, for the client to decide.
            const int err = set_errno(ERR_OTHER, "Cannot step over breakpoint: the thread does not leave its address");
            ctx->signal = 0;
            ctx->stopped_at_breakpoint = 0;
            ctx->hit_hw_breakpoints = nullptr;
            ctx->pending_intercept = 1;
            ctx->stopped_by_exception = 1;
            loc_free(ctx->exception_text);
            ctx->exception_text = loc_strdup(errno_to_str(err));
        }
    }
    ext->skipped = nullptr;
    ext->skip_attempts = 0;
    // Several threads can be stepping over the same instruction. Planting it while one of them is
    // still on it would stop that thread again, so the last one to finish does it, and just if the
    // instruction is still valid and referenced.
    bi->stepping_over_bp--;
    if (bi->stepping_over_bp == 0 && bi->valid && bi->ref_cnt > 0 && !bi->planted && !bi->cb.ctx->exited &&
        !bi->cb.ctx->exiting)
        plant_instruction(bi);
    // Pairs with the lock in skip_breakpoint, and comes last because ctx and its extension are
    // used up to here.
    context_unlock(ctx);
}

void safe_skip_breakpoint(void* arg) {
    Context* ctx = static_cast<Context*>(arg);
    BreakpointInstruction* bi = bp_ext(ctx)->skipped;
    // Posted before anything can fail or return early, so that every path out of this function is
    // followed by the cleanup in safe_restore_breakpoint.
    post_safe_event(ctx, safe_restore_breakpoint, ctx);
    if (ctx->exiting || ctx->exited)
        return;
    int err = 0;
    // The instruction may already be out, removed for another thread that is stepping over it or
    // by an earlier attempt.
    if (bi->planted && remove_instruction(bi) < 0)
        err = errno;
    if (err == 0 && safe_context_single_step(ctx) < 0)
        err = errno;
    if (err == 0)
        return;
    // Turns the failure into a stop with an exception text, so that a client sees the reason.
    // stopped_by_exception also keeps safe_restore_breakpoint from trying again.
    err = set_errno(err, "Cannot step over breakpoint");
    ctx->signal = 0;
    ctx->stopped = 1;
    ctx->stopped_at_breakpoint = 0;
    ctx->hit_hw_breakpoints = nullptr;
    ctx->pending_intercept = 1;
    ctx->stopped_by_exception = 1;
    loc_free(ctx->exception_text);
    ctx->exception_text = loc_strdup(errno_to_str(err));
}

} // namespace vyr_bp

using namespace vyr_bp;

// ---- shared with the planting module ----

BreakpointsExtension* bp_ext(Context* ctx) {
    BreakpointsExtension* ext = context_ext<BreakpointsExtension>(ctx, ext_offset);
    // A zero-filled list head is not yet an empty list.
    if (ext->link_hit_count.next == nullptr)
        list_init(&ext->link_hit_count);
    return ext;
}

// True from the first post until done_replant records the cycle as done. While it is true,
// breakpoint records must not be freed outside the cycle.
bool is_replant_pending() { return generation_posted != generation_done; }

LINK evaluations_active;

BreakpointEvaluationRequest* get_breakpoint_request(Context* group) { return get_request(group); }

// Queues the group without naming a breakpoint. If nothing else is posted for it, the cycle clears
// and links nothing and goes straight to evaluating the request's conditions.
void post_breakpoint_request_for_hits(BreakpointEvaluationRequest* req) { post_request_only(req); }

bool is_breakpoint_request_busy(BreakpointEvaluationRequest* req) {
    return is_request_posted(req) || !list_is_empty(&req->link_active);
}

void remove_all_client_refs(Breakpoint* bp) {
    while (!list_is_empty(&bp->link_clients)) remove_client_ref(link_bp2ref(bp->link_clients.next));
}

std::string breakpoint_location(const Breakpoint* bp) {
    // Needs a breakpoint with a Location. For the JSON text "main", 6 characters with its quotes,
    // the buffer is 7 bytes and the result is cut to the 4 that were decoded.
    const char* text = bp->location_attr->value;
    const size_t n = std::strlen(text);
    // The decoded text is never longer than the JSON text it came from.
    std::string s(n + 1, '\0');
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, text, n);
    json_read_string(inp, s.data(), s.size());
    // As a C string: a decoded zero ends it.
    s.resize(std::strlen(s.c_str()));
    return s;
}

void notify_breakpoint_status(Breakpoint* bp) {
    // With clients, sends the status if it has changed. Without clients the record stays as long
    // as it has instructions, and is then announced as removed and freed, so the caller must not
    // use bp afterwards. Records without an ID go through the same steps but cause no events.
    if (bp->client_cnt > 0) {
        if (bp->status_changed) {
            if (bp->id[0] != 0) {
                send_event_breakpoint_status(&broadcast_group->out, bp);
                notify_listeners(&BreakpointsEventListener::breakpoint_status_changed, bp);
            }
            bp->status_changed = 0;
        }
        return;
    }
    if (bp->instruction_cnt > 0)
        return;
    if (bp->id[0] != 0)
        broadcast_context_removed(bp);
    free_breakpoint(bp);
}

void notify_all_breakpoint_status() {
    for (LINK* l = breakpoints.next; l != &breakpoints;) {
        Breakpoint* bp = link_all2bp(l);
        // Read first, because the current record may be freed below.
        l = l->next;
        bp->attrs_changed = 0;
        notify_breakpoint_status(bp);
    }
}

// ---- public interface ----

void vyr_bp::ini_breakpoints_engine(VYRBroadcastGroup* bcg) {
    // ext_offset is set as the last step. Until then create_eventpoint, skip_breakpoint and
    // is_skipping_breakpoint treat the engine as absent.
    broadcast_group = bcg;
    list_init(&breakpoints);
    list_init(&evaluations_posted);
    list_init(&evaluations_active);
    add_context_event_listener(&context_listener, nullptr);
    add_memory_map_event_listener(&memory_map_listener, nullptr);
    add_path_map_event_listener(&path_map_listener, nullptr);
    ini_breakpoint_planting();
    for (LINK& l : id2bp) list_init(&l);
    for (LINK& l : inp2br) list_init(&l);
    add_channel_close_listener(channel_close_listener);
    ext_offset = context_extension_of<BreakpointsExtension>();
}

Breakpoint* create_eventpoint_ext(BreakpointAttribute* attrs, Context* ctx, EventPointCallBack callback, void* args) {
    // Programs that run the back end without this service (in-process tests)
    // have no store and no context extension: nothing is planted there.
    if (ext_offset < 0)
        return nullptr;
    Breakpoint* bp = alloc_breakpoint();
    // Stands for the owner of the eventpoint, without a client reference behind it.
    // destroy_eventpoint sets it back to zero, and free_breakpoint drops the context lock taken
    // here.
    bp->client_cnt = 1;
    if (ctx != nullptr) {
        bp->ctx = ctx;
        context_lock(ctx);
    }
    bp->event_callback = callback;
    bp->event_callback_args = args;
    set_breakpoint_attributes(bp, attrs);
    replant_breakpoint(bp);
    return bp;
}

Breakpoint* create_eventpoint(const char* location, Context* ctx, EventPointCallBack callback, void* args) {
    if (ext_offset < 0)
        return nullptr;
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    // Location is stored as JSON text, so a plain expression such as main has to become a quoted
    // string first. new_attribute copies the text, which is why it can be freed before the
    // attributes are used.
    json_write_string(out, location);
    write_stream(out, 0);
    char* text = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &text, &size);
    BreakpointAttribute* enabled = new_attribute("Enabled", "true");
    enabled->next = new_attribute("Location", text);
    loc_free(text);
    return create_eventpoint_ext(enabled, ctx, callback, args);
}

void destroy_eventpoint(Breakpoint* bp) {
    // The record stays valid until the end of the next replant cycle, so
    // that its caller may still read it.
    bp->client_cnt = 0;
    // With no client left, this goes directly to the groups where the eventpoint has instructions
    // and asks for their removal there.
    replant_breakpoint(bp);
}

void add_breakpoint_event_listener(BreakpointsEventListener* listener, void* args) {
    listeners.push_back(ListenerEntry{listener, args});
}

void rem_breakpoint_event_listener(BreakpointsEventListener* listener) {
    // Removes one entry per call: a listener that was added twice stays registered once.
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        if (it->listener == listener) {
            listeners.erase(it);
            return;
        }
    }
}

void iterate_breakpoints(void (*callback)(Breakpoint* bp, void* args), void* args) {
    for (LINK* l = breakpoints.next; l != &breakpoints;) {
        Breakpoint* bp = link_all2bp(l);
        // Read before the call, so that the callback may delete the breakpoint it is given.
        l = l->next;
        callback(bp, args);
    }
}

BreakpointAttribute* get_breakpoint_attributes(Breakpoint* bp) { return bp->attrs; }

Breakpoint* create_breakpoint(BreakpointAttribute* attrs) {
    AttrList list;
    while (attrs != nullptr) {
        // Read before append, which takes the node into the new list and may change its link.
        BreakpointAttribute* next = attrs->next;
        list.append(attrs);
        attrs = next;
    }
    return add_breakpoint(nullptr, std::move(list));
}

void change_breakpoint_attributes(Breakpoint* bp, BreakpointAttribute* attrs) {
    // The list is consumed even when nothing differs. In that case there is no replant and no
    // event.
    if (set_breakpoint_attributes(bp, attrs) == 0)
        return;
    bp->attrs_changed = 1;
    replant_breakpoint(bp);
    if (bp->id[0] != 0)
        broadcast_context_changed(bp);
}

char* get_breakpoint_status(Breakpoint* bp) {
    // The returned text is a zero-terminated buffer handed to the caller, to be released with
    // loc_free as create_eventpoint does with its own.
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    write_breakpoint_status(out, bp);
    write_stream(out, 0);
    char* text = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &text, &size);
    return text;
}

void delete_breakpoint(Breakpoint* bp) {
    // Drops just the programming interface's reference, the one with a null channel. The
    // breakpoint lives on while clients still refer to it, and the call does nothing if the
    // interface holds no reference.
    if (BreakpointClientRef* r = find_client_ref(bp, nullptr))
        remove_client_ref(r);
}

// Starts a step over the breakpoint at which the thread is stopped. Returns 1 when the step is
// under way, 0 when there is nothing to step over or a step is already running, and -1 with errno
// when the PC or its address cannot be read.
int skip_breakpoint(Context* ctx, int) {
    if (ext_offset < 0)
        return 0;
    BreakpointsExtension* ext = bp_ext(ctx);
    if (ext->skipped != nullptr)
        return 0;
    if ((!ctx->stopped_at_breakpoint && ctx->hit_hw_breakpoints == nullptr) || ctx->exiting || ctx->exited)
        return 0;
    uint64_t pc = 0;
    if (get_PC(ctx, &pc) < 0)
        return -1;
    Context* mem = nullptr;
    uint64_t caddr = 0;
    if (context_get_canonical_addr(ctx, pc, &mem, &caddr, nullptr, nullptr) < 0)
        return -1;
    BreakpointInstruction* bi = find_instruction(ctx, pc);
    if (bi == nullptr || bi->planting_error != nullptr)
        return 0;
    // Count, pointer and context lock are taken together and given back together by
    // safe_restore_breakpoint. The count keeps the instruction from being planted again by another
    // thread that finishes its own step first.
    bi->stepping_over_bp++;
    ext->skipped = bi;
    ext->skip_attempts = 1;
    context_lock(ctx);
    post_safe_event(ctx, safe_skip_breakpoint, ctx);
    return 1;
}

int is_skipping_breakpoint(Context* ctx) { return ext_offset >= 0 && bp_ext(ctx)->skipped != nullptr; }

int is_breakpoint_address(Context* ctx, uint64_t address) {
    // Quick answer when the count of planted instructions is zero, which spares the lookup.
    if (planted_sw_bp_cnt == 0)
        return 0;
    BreakpointInstruction* bi = find_instruction(ctx, address);
    return bi != nullptr && bi->planted ? 1 : 0;
}
