// The Breakpoints service: one store for the breakpoints that clients set
// and the eventpoints that agent code creates; the commands that create,
// change, enable, disable and remove breakpoints and read their properties,
// status and the agent's capabilities; the events that tell every client;
// and the replant cycles that turn breakpoint descriptions into planted
// instructions in every breakpoint group they apply to. Dispatch thread only.
#pragma once

#include <cstdint>

struct Channel;
struct Context;
struct Protocol;
struct VYRBroadcastGroup;
struct Breakpoint;
struct SharedBytes;
struct TargetBreakpoint;

// One attribute of a breakpoint: its name and the JSON text of its value as
// the client sent it. Lists are linked through `next`; nodes are zero-filled
// heap records with heap strings, owned by the list's holder. A long value
// that went out in a broadcast event is held by reference count from then
// on, so that the events still queued for slow clients share its bytes:
// `shared` then holds the bytes of `value`, and the node its reference.
struct BreakpointAttribute {
    BreakpointAttribute* next;
    char* name;
    char* value;
    SharedBytes* shared; // null while `value` is a plain heap string
};

// Told of breakpoint changes; each operation may be null. They are called
// only for what is broadcast, never for the copies "set" sends one channel.
struct BreakpointsEventListener {
    void (*breakpoint_created)(Breakpoint* bp, void* args);
    void (*breakpoint_changed)(Breakpoint* bp, void* args);
    void (*breakpoint_deleted)(Breakpoint* bp, void* args);
    void (*breakpoint_status_changed)(Breakpoint* bp, void* args);
};

typedef void (*EventPointCallBack)(Context* ctx, void* args);

// Keeps the broadcast group, registers the listeners, the channel-close
// listener and the ten commands, and reserves the context extension.
void ini_breakpoints_service(Protocol* proto, VYRBroadcastGroup* bcg);

// ---- programming interface ----

// An eventpoint at a location expression, for one context or (null) every
// context; it never reaches clients.
Breakpoint* create_eventpoint(const char* location, Context* ctx, EventPointCallBack callback, void* args);
// The same with any attributes; the list is taken over.
Breakpoint* create_eventpoint_ext(BreakpointAttribute* attrs, Context* ctx, EventPointCallBack callback, void* args);
// Drops the eventpoint; it is freed once its instances are gone.
void destroy_eventpoint(Breakpoint* bp);

void add_breakpoint_event_listener(BreakpointsEventListener* listener, void* args);
void rem_breakpoint_event_listener(BreakpointsEventListener* listener);
void iterate_breakpoints(void (*callback)(Breakpoint* bp, void* args), void* args);
// The stored list, not a copy.
BreakpointAttribute* get_breakpoint_attributes(Breakpoint* bp);
// A breakpoint referenced by no channel; the list is taken over.
Breakpoint* create_breakpoint(BreakpointAttribute* attrs);
void change_breakpoint_attributes(Breakpoint* bp, BreakpointAttribute* attrs);
// The status object as heap JSON text; the caller frees it.
char* get_breakpoint_status(Breakpoint* bp);
void delete_breakpoint(Breakpoint* bp);

// ---- hooks of the back end ----

// Before a thread resumes or steps: 0 go on, 1 a step over the planted
// breakpoint at its PC was started (do not resume now), -1 with errno when
// the PC cannot be read.
int skip_breakpoint(Context* ctx, int single_step);
int is_skipping_breakpoint(Context* ctx);
// 1 when a plain code breakpoint is planted at the address.
int is_breakpoint_address(Context* ctx, uint64_t address);
