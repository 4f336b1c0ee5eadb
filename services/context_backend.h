// The back-end contract of the debug engine: what every back end (today the
// Linux one, with the x86-64 machine layer) provides and the services call to
// find contexts, control their execution and reach their memory, registers,
// breakpoints, memory map and ISA. A service includes this header, never a
// back end's own. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct Context;
struct MemoryRegionArray;
struct RegisterDefinition;
struct TargetBreakpoint;

// Called once when an attach completes (error 0 and the process context) or
// fails (an exit code or EINVAL, and the process context about to go).
typedef void (*ContextAttachCallBack)(int error, Context* ctx, void* client_data);

// Resume modes of context_resume.
enum : int {
    RM_RESUME = 0,
    RM_STEP_INTO = 2,
    RM_DETACH = 18,
    RM_TERMINATE = 19,
};

// Group kinds of context_get_group.
enum : int {
    CONTEXT_GROUP_STOP = 1,
    CONTEXT_GROUP_BREAKPOINT = 2,
    CONTEXT_GROUP_INTERCEPT = 3,
    CONTEXT_GROUP_PROCESS = 4,
    CONTEXT_GROUP_CPU = 5,
    CONTEXT_GROUP_SYMBOLS = 6,
};

// Details of the last failed memory access.
struct MemoryErrorInfo {
    int error;         // error code
    size_t size_valid; // bytes accessed before the failure
    size_t size_error; // size of the inaccessible area found after them
};

// The instruction set at an address.
struct IsaInfo {
    uint64_t addr;                 // start of the range the ISA holds over
    uint64_t size;                 // size of that range; 0: no range
    unsigned alignment;            // instruction alignment, 0 none
    unsigned max_instruction_size; // longest instruction in bytes
    const char* isa;               // ISA name, or null
    const char* def;               // the agent's default ISA name
};

// ---- contexts ----

// Attach mode bits of context_attach.
enum : int {
    CONTEXT_ATTACH_SELF = 0x1,     // already traced by the agent: no PTRACE_ATTACH, first stop is the exec SIGTRAP
    CONTEXT_ATTACH_CHILDREN = 0x2, // forked child processes become contexts too
    CONTEXT_ATTACH_NO_STOP = 0x4,  // the first thread of a new process is not intercepted
    CONTEXT_ATTACH_NO_MAIN = 0x8,  // do not suspend at "main"
};

// Starts attaching to a process; 0 when under way (the callback follows),
// -1 with errno when PTRACE_ATTACH failed (the callback is never called).
// `mode` holds the back end's attach mode bits; 0 asks for the defaults.
int context_attach(int pid, ContextAttachCallBack done, void* client_data, int mode);
// The context is a thread (it has run state and registers).
bool context_has_state(const Context* ctx);
// The live thread (thread 1) or process (thread 0) context of an OS pid, or null.
Context* context_find_from_pid(int pid, int thread);
// The live context of a process or thread ID, or null.
Context* id2ctx(const char* id);
// Why a thread stopped: "Step", "Suspended", "Signal %d", "Event: %s". The
// text lives in a buffer overwritten by the next call.
const char* context_suspend_reason(Context* ctx);
// ---- execution control and target access ----

int context_stop(Context* thread);
int context_continue(Context* thread);
int context_resume(Context* ctx, int mode, unsigned count, uint64_t range_start, uint64_t range_end);
int context_can_resume(Context* ctx, int mode);
int context_single_step(Context* thread);

// Target memory of a context. 0, or -1 with errno; a failure leaves its
// details for context_get_mem_error_info.
int context_read_mem(Context* ctx, uint64_t address, void* buf, size_t size);
int context_write_mem(Context* ctx, uint64_t address, void* buf, size_t size);
// The details of the last failed memory access; -1 with errno ("Extended
// memory error info not available") when the last access did not fail.
int context_get_mem_error_info(MemoryErrorInfo* info);

// Bytes [def->offset + offset, + size) of a thread's register buffer through
// its cache; writes are written back when the thread resumes. buf may be null
// for a read that only loads the cache.
int context_read_reg(Context* thread, RegisterDefinition* def, unsigned offset, unsigned size, void* buf);
int context_write_reg(Context* thread, RegisterDefinition* def, unsigned offset, unsigned size, const void* buf);

// The system call a stopped thread would restart when it resumes: the
// kernel's number of the interrupted call, -1 for none. A thread that is made
// to run other code first cancels it with -1 and puts it back with the rest of
// its registers afterwards. 0, or -1 with errno.
int context_get_syscall_restart(Context* thread, int64_t* nr);
int context_set_syscall_restart(Context* thread, int64_t nr);

unsigned context_word_size(Context* ctx);
int context_get_canonical_addr(Context* ctx, uint64_t addr, Context** canonical_ctx, uint64_t* canonical_addr,
                               uint64_t* block_addr, uint64_t* block_size);
Context* context_get_group(Context* ctx, int group);
int context_get_supported_bp_access_types(Context* ctx);
int context_plant_breakpoint(TargetBreakpoint* bp);
int context_unplant_breakpoint(TargetBreakpoint* bp);
// Appends the regions of the process's /proc maps file; -1 with errno only
// when the file cannot be opened.
int context_get_memory_map(Context* ctx, MemoryRegionArray* map);
int context_get_isa(Context* ctx, uint64_t addr, IsaInfo* isa);
