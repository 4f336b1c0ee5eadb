// What the run-control engine shares with the RunControl service and the
// stepping code: the per-context run-control record and the event writers.
// Dispatch thread only.
#pragma once

#include <cstdint>

#include "services/context.h"
#include "services/runctrl.h"

struct Breakpoint;
struct Channel;
struct CodeArea;
struct ErrorReport;
struct VYRBroadcastGroup;

// The run-control record of every context (an extension area). Plain data:
// what it owns is freed by the disposed listener.
struct RunControlExtension {
    int safe_event_stop_pending;    // must report a stop before safe events may run
    int intercepted;                // stopped and reported suspended to clients
    int group_intercept;            // on a run-control group: intercept every member
    int reverse_run;                // on a run-control group: the last resume ran backwards
    int step_mode;                  // resume mode the client asked for; 0 when not stepping
    int step_stops;                 // stops since the step began
    int step_line_cnt;              // counter of the backward line steps
    int step_cnt;                   // repetitions still to do
    int step_into_hidden;           // "StepIntoHidden"
    int stop_group_has_safe_events; // on a stop group, inside the safe-event dispatcher
    int ctx_lock_cnt;               // run_ctrl_ctx_lock holds
    uint64_t step_range_start;
    uint64_t step_range_end;  // exclusive
    uint64_t step_frame_addr; // frame address of the frame the step began in
    uint64_t step_bp_addr;    // return address of the step-out eventpoint
    Breakpoint* step_bp_info; // the step-out eventpoint, or null
    char* step_func_id;       // heap
    char* step_func_id_out;   // heap
    int step_inlined;         // inlined level of the step frame
    int step_frame_recorded;  // the three step-frame fields are valid
    CodeArea* step_code_area; // the source line being stepped (owned), or null
    ErrorReport* step_error;  // why the last step failed (one reference), or null
    const char* step_done;    // static reason text, or null
    Channel* step_channel;    // locked under kRunControlLock while the step lasts
    int step_continue_mode;   // mode the synchronisation passes to context_resume
    int step_in_progress;     // set by safe_context_single_step until the stop
    int cannot_stop;          // a stop request failed or timed out
    uint64_t pc;              // refreshed by get_current_pc
    int pc_error;             // error of the last PC read
    char* state_name;         // heap, or null
    char** bp_ids;            // heap, null-terminated
    unsigned bp_cnt;
    unsigned bp_max;
    int step_prologue; // step over the function prologue before intercepting
    LINK link;         // temporary lists of releases and reports
};
static_assert(context_extension_ok<RunControlExtension>);

inline constexpr char kRunControl[] = "RunControl";
// The channel lock of a step channel.
inline constexpr char kRunControlLock[] = "RunControl";

extern long run_ctrl_ext_offset;
inline RunControlExtension* rc_ext(Context* ctx) { return context_ext<RunControlExtension>(ctx, run_ctrl_ext_offset); }

// Resume modes.
enum : int {
    RM_STEP_OVER_INSTR = 1,
    RM_REVERSE_RESUME = 6,
    RM_UNTIL_ACTIVE_REVERSE = 17,
    RM_SKIP_PROLOGUE = 20,
    RM_MODE_MAX = 20,
};

inline constexpr char REASON_USER_REQUEST[] = "Suspended";
inline constexpr char REASON_STEP[] = "Step";
inline constexpr char REASON_ACTIVE[] = "Active";
inline constexpr char REASON_BREAKPOINT[] = "Breakpoint";

// Start of the engine: keeps the broadcast group, registers the context
// listener and the channel-close listener, reserves the extension area.
void ini_run_ctrl_engine(VYRBroadcastGroup* bcg);

// The reason an intercepted context is shown with.
const char* get_suspend_reason(Context* ctx);
// Refreshes the record's PC and PC error.
void get_current_pc(Context* ctx);
// The resume modes a context accepts, as a bit mask.
unsigned get_can_resume_mask(Context* ctx);

// Event writers of the service.
void send_event_context_added(Context* ctx);
void send_event_context_changed(Context* ctx);
void send_event_context_removed(Context* ctx);
void send_event_context_suspended(Context* ctx);
void send_event_container_suspended(Context* first, LINK* list);
void send_event_context_resumed(Context* ctx);
void send_event_container_resumed(LINK* list);
void send_event_context_exception(Context* ctx);
void send_event_context_state_changed(Context* ctx);
void send_context_proxy_clear(Context* ctx);
