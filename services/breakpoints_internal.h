// Records shared by the breakpoint store and replant cycle (breakpoints.cpp),
// the service's commands and events (breakpoints_service.cpp) and the planted
// instructions (breakpoint_planting.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/link.h"
#include "services/breakpoint_planting.h"
#include "services/breakpoints.h"
#include "services/context.h"

struct ErrorReport;
struct BreakpointInstruction;
struct BreakpointEvaluationRequest;

// A client's reference to a breakpoint, one per (channel, breakpoint).
struct BreakpointClientRef {
    LINK link_inp;    // in the inp2br bucket of the channel
    LINK link_bp;     // in the breakpoint's client references
    Channel* channel; // null for a reference made through the programming interface
    Breakpoint* bp;
};

// A client breakpoint or an eventpoint; zero-filled heap record.
struct Breakpoint {
    Context* ctx;      // eventpoints only: the one context (locked), or null
    LINK link_all;     // in `breakpoints`
    LINK link_id;      // in an id2bp bucket (client breakpoints)
    LINK link_clients; // BreakpointClientRef::link_bp records
    char id[256];      // "ID"; empty for eventpoints
    int enabled;
    int client_cnt;
    int instruction_cnt;           // instruction references naming this breakpoint
    ErrorReport* error;            // breakpoint-level error
    BreakpointAttribute* bad_attr; // first attribute of the last update whose value did not parse
    char* type;
    // "Location": its node in `attrs` (not owned) while the value is a JSON
    // string, else null. The text is decoded where it is evaluated
    // (breakpoint_location), so that a long one is not held twice.
    BreakpointAttribute* location_attr;
    char* condition;
    char* context_query;
    char** context_ids;
    char** context_names;
    char** stop_group;
    char* file;
    int temporary;
    int skip_prologue;
    int access_mode;
    int size;
    int line;
    int line_offs;
    int line_offs_given;
    int column;
    unsigned ignore_count;
    BreakpointAttribute* attrs;
    EventPointCallBack event_callback;
    void* event_callback_args;
    int attrs_changed;
    int status_changed;
    LINK link_hit_count; // BreakpointHitCounter::link_bp records
};

inline Breakpoint* link_all2bp(LINK* l) { return VYR_CONTAINER_OF(l, Breakpoint, link_all); }

// One hit counter per (breakpoint, breakpoint group).
struct BreakpointHitCounter {
    LINK link_bp;
    LINK link_ctx;
    Context* ctx;
    uint32_t count;
};

struct BreakpointInstructionRef {
    Breakpoint* bp;
    Context* ctx;  // breakpoint group the location was evaluated for (locked once per reference)
    uint64_t addr; // instance address in that context; 0 without address
    int cnt;       // evaluations of this cycle that linked the pair; 0: stale
    int no_code;   // the line-offset check found no matching line here
};

struct BreakpointInstruction {
    LINK link_all;       // in `instructions`
    LINK link_adr;       // in an addr2instr bucket
    LINK link_lst;       // planting list of the instruction update
    TargetBreakpoint cb; // memory space (locked), address, length, access types
    uint8_t saved_code[16];
    uint8_t planted_code[16];
    uint64_t saved_size; // 0 when the context layer planted it
    ErrorReport* planting_error;
    ErrorReport* address_error;
    ErrorReport* condition_error;
    int stepping_over_bp;
    BreakpointInstructionRef* refs;
    unsigned ref_size;
    unsigned ref_cnt;
    uint8_t no_addr;
    uint8_t virtual_addr;
    uint8_t hardware;
    uint8_t valid;
    uint8_t planted;
    uint8_t dirty;
    uint8_t unsupported;
    uint8_t replaced;
    char* isa;           // ISA name at the address (heap) or null
    char* def_isa;       // default ISA name (heap) or null
    uint8_t* break_inst; // the ISA's break instruction (heap) or null
    size_t break_inst_size;
    Context* ph_ctx;  // canonical memory space
    uint64_t ph_addr; // canonical address
};

inline BreakpointInstruction* link_all2bi(LINK* l) { return VYR_CONTAINER_OF(l, BreakpointInstruction, link_all); }

// A stop of a thread at a breakpoint instance, kept until it is decided.
struct BreakpointHit {
    Context* ctx; // the thread that stopped (locked while the hit is pending)
    Breakpoint* bp;
    BreakpointInstruction* bi;
    int condition_ok;
    int triggered;
    int evaluated; // decided at the stop, or its condition ran in a cycle
};

// The pending work of one breakpoint group; zero-filled, one per group.
struct BreakpointEvaluationRequest {
    Context* ctx; // the breakpoint group (locked while posted or active)
    LINK link_posted;
    LINK link_active;
    Breakpoint* bp_posted[8];
    int bp_posted_cnt; // 9: every breakpoint
    Breakpoint* bp_active[8];
    int bp_active_cnt;
    BreakpointHit* hits; // stops awaiting condition evaluation
    unsigned hit_cnt;
    unsigned hit_max;
};

// The Breakpoints service's extension of every context.
struct BreakpointsExtension {
    int skip_attempts;
    BreakpointInstruction* skipped;
    BreakpointEvaluationRequest* req;
    Context* last_group;
    int empty;           // group emptied
    int instruction_cnt; // BreakpointInstructionRefs whose context is this one
    LINK link_hit_count; // BreakpointHitCounter::link_ctx records
};
static_assert(context_extension_ok<BreakpointsExtension>);

BreakpointsExtension* bp_ext(Context* ctx);

// ---- store and cycle (breakpoints.cpp) ----

// A replant cycle is posted or running.
bool is_replant_pending();
// Status events, or deletion of a breakpoint without clients and instances.
void notify_breakpoint_status(Breakpoint* bp);
// Every breakpoint in list order: clear attributes changed, notify status.
void notify_all_breakpoint_status();
// The group's request, made on first use.
BreakpointEvaluationRequest* get_breakpoint_request(Context* group);
// Posts the request for the next cycle without adding breakpoints to evaluate.
void post_breakpoint_request_for_hits(BreakpointEvaluationRequest* req);
bool is_breakpoint_request_busy(BreakpointEvaluationRequest* req);
// Drops every client reference of the breakpoint, as if each client removed it.
void remove_all_client_refs(Breakpoint* bp);
// The decoded "Location" of a breakpoint that has one.
std::string breakpoint_location(const Breakpoint* bp);
extern LINK evaluations_active;

// ---- hits (breakpoint_hits.cpp) ----

// Conditions of the request's hits, inside the group's cycle transaction.
void evaluate_request_conditions(BreakpointEvaluationRequest* req);
// At the end of a cycle: decides the hits of every active request.
void finish_active_hits();
// Frees what a request holds for hits (at context disposal).
void free_request_hits(BreakpointEvaluationRequest* req);

// ---- planted instructions (breakpoint_planting.cpp) ----

extern LINK instructions;
extern int planted_sw_bp_cnt;

void ini_breakpoint_planting();
BreakpointInstruction* link_breakpoint_instruction(Breakpoint* bp, Context* ctx, uint64_t ctx_addr, uint64_t size,
                                                   Context* mem, int va, uint64_t mem_addr, ErrorReport* address_error);
BreakpointInstruction* link_breakpoint_instruction_no_addr(Breakpoint* bp, Context* ctx, ErrorReport* address_error);
void plant_instruction(BreakpointInstruction* bi);
int remove_instruction(BreakpointInstruction* bi);
// The plain code breakpoint at (ctx, address): length 1, instruction access only, not virtual.
BreakpointInstruction* find_instruction(Context* ctx, uint64_t address);
// Sets the count of every reference of `group` (of `bp` only, unless null) to 0.
void clear_instruction_refs(Context* group, Breakpoint* bp);
// The instruction update at the end of a replant cycle.
void update_instructions();
// Writes the "Instances" array members of the status of `bp`.
struct OutputStream;
void write_breakpoint_instances(OutputStream* out, Breakpoint* bp);

// ---- between the engine and the service's wire side ----
namespace vyr_bp {

void free_attribute_list(BreakpointAttribute* a);

// An attribute list that is freed unless released.
class AttrList {
public:
    AttrList() = default;
    AttrList(const AttrList&) = delete;
    AttrList& operator=(const AttrList&) = delete;
    AttrList(AttrList&& o) noexcept : head_(o.head_), tail_(o.head_ == nullptr ? &head_ : o.tail_) {
        o.head_ = nullptr;
        o.tail_ = &o.head_;
    }
    ~AttrList() { free_attribute_list(head_); }
    void append(BreakpointAttribute* a) {
        a->next = nullptr;
        *tail_ = a;
        tail_ = &a->next;
    }
    BreakpointAttribute* head() const { return head_; }
    BreakpointAttribute* release() {
        BreakpointAttribute* h = head_;
        head_ = nullptr;
        tail_ = &head_;
        return h;
    }

private:
    BreakpointAttribute* head_ = nullptr;
    BreakpointAttribute** tail_ = &head_;
};

extern LINK breakpoints;                   // every breakpoint and eventpoint, Breakpoint::link_all
extern VYRBroadcastGroup* broadcast_group; // the service's event group; null before start

// The engine's side (breakpoints.cpp).
void ini_breakpoints_engine(VYRBroadcastGroup* bcg);
BreakpointAttribute* new_attribute(const char* name, const char* value);
// Replaces the value text of the node with a copy of `value`.
void set_attribute_value(BreakpointAttribute* a, const char* value);
// The node's value text as shared bytes (without its terminating zero), made
// on first use; the node keeps its reference.
SharedBytes* share_attribute_value(BreakpointAttribute* a);
// The report of an attribute value that did not parse.
ErrorReport* invalid_value_report(const char* name);
Breakpoint* find_breakpoint(const char* id);
BreakpointClientRef* find_client_ref(Breakpoint* bp, Channel* c);
void remove_client_ref(BreakpointClientRef* r);
void remove_channel_refs(Channel* c);
// Adds or updates the client breakpoint the attributes name, for channel `c`.
Breakpoint* add_breakpoint(Channel* c, AttrList attrs);
void replant_breakpoint(Breakpoint* bp);
// The wire event and the listeners' calls.
void broadcast_context_changed(Breakpoint* bp);

// The wire side (breakpoints_service.cpp): events written to `out`.
void write_breakpoint_status(OutputStream* out, Breakpoint* bp);
void send_event_context_added(OutputStream* out, Breakpoint* bp);
void send_event_context_changed(OutputStream* out, Breakpoint* bp);
void send_event_context_removed(OutputStream* out, Breakpoint* bp);
void send_event_breakpoint_status(OutputStream* out, Breakpoint* bp);

} // namespace vyr_bp
