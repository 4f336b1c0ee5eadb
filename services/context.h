// The platform-independent context layer: the Context record (a process, a
// thread of a process, or the CPU group) with its per-service extension
// areas, context IDs, intrusive reference counting with disposal posted to
// the event loop, the listener tables told of every context change, the full
// name of a context, and the emptying of a memory map. The Linux back end
// creates contexts and drives their state; services read the generic fields
// and keep their own data in extension areas. Dispatch thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/link.h"
#include "framework/ref.h"
#include "services/sigsets.h"

struct TargetBreakpoint;
struct Channel;

// Memory access kinds of Context::memory_access.
enum : int {
    MEM_ACCESS_INSTRUCTION = 0x1,
    MEM_ACCESS_DATA = 0x2,
    MEM_ACCESS_IO = 0x4,
    MEM_ACCESS_USER = 0x8,
    MEM_ACCESS_SUPERVISOR = 0x10,
    MEM_ACCESS_HYPERVISOR = 0x20,
    MEM_ACCESS_VIRTUAL = 0x40,
    MEM_ACCESS_PHYSICAL = 0x80,
    MEM_ACCESS_CACHE = 0x100,
    MEM_ACCESS_TLB = 0x200,
};

// Register access kinds of Context::register_access.
enum : int {
    REG_ACCESS_RD_RUNNING = 0x1,
    REG_ACCESS_WR_RUNNING = 0x2,
    REG_ACCESS_RD_STOP = 0x4,
    REG_ACCESS_WR_STOP = 0x8,
};

// A debug context. The record is followed in the same allocation by the
// extension areas (context_extension). Made by create_context, zero-filled.
struct Context {
    char id[256];                          // the ID, NUL-terminated, at most 255 characters
    char* name;                            // display name (heap) or null; freed at disposal
    LINK sibling_link;                     // link in the parent's `children`
    LINK list_link;                        // link in context_root, or in a back-end waiting list
    LINK children;                         // head of the child contexts (threads of a process)
    Context* parent;                       // the process of a thread, null for a process; holds a reference
    Context* creator;                      // the context that created this one, or null; holds a reference
    Context* memory_space;                 // owner of the memory space: a process itself, a thread its process
    int big_endian;                        // byte order of target data (0 little-endian)
    int memory_access;                     // MEM_ACCESS_* bits
    int register_access;                   // REG_ACCESS_* bits
    int ref_count;                         // references; the last one dropped posts the disposal
    int stopped;                           // the thread is stopped
    int stopped_at_breakpoint;             // the stop is at a planted software breakpoint
    TargetBreakpoint** hit_hw_breakpoints; // null-terminated watchpoints that fired at this stop, or null
    int stopped_by_exception;              // the stop signal is one the user wants to see, or an error stop
    int stopped_at_call_return;            // the stop ends a function call injected by the evaluator
    char* exception_text;                  // text of an exception stop (heap), or null
    int exiting;                           // going away but not yet reported exited
    int exited;                            // reported exited; stays until the last reference is dropped
    int notifying;                         // non-zero while listeners are being called for this context
    int pending_intercept;                 // run control should report it suspended at its next pass
    SignalSet signals_pending;             // received at stops, not yet delivered
    SignalSet signals_dont_stop;           // do not make an exception stop
    SignalSet signals_dont_pass;           // not delivered when the thread resumes
    int signal;                            // signal number of the last stop
};

// The record of a context from its links.
inline Context* ctxl2ctxp(LINK* l) { return VYR_CONTAINER_OF(l, Context, list_link); }
inline Context* cldl2ctxp(LINK* l) { return VYR_CONTAINER_OF(l, Context, sibling_link); }

// Live contexts in creation order, linked through list_link.
extern LINK context_root;

// Told of context changes. Every slot may be null; each gets the context and
// the client data given at registration.
struct ContextEventListener {
    void (*context_created)(Context* ctx, void* client_data);
    void (*context_exited)(Context* ctx, void* client_data);
    void (*context_stopped)(Context* ctx, void* client_data);
    void (*context_started)(Context* ctx, void* client_data);
    void (*context_changed)(Context* ctx, void* client_data);
    void (*context_disposed)(Context* ctx, void* client_data);
};

// A zero-filled record of the fixed size plus every extension area, with
// the ID copied (cut to 255 characters), `children` empty and ref_count 0.
// The caller takes the first reference and links the context.
Context* create_context(const char* id);

// Reserves `size` bytes in every context and returns the area's offset from
// the start of the record; each area starts 8-aligned and is zero in a new
// context. Start-up only: reserving after the first context was created is a
// programming error and ends the process.
long context_extension(int size);

// Extension records hold only plain data: a context is freed without running
// destructors, and a service frees what its record owns in its disposed
// listener.
template <class T>
inline constexpr bool context_extension_ok = std::is_trivially_copyable_v<T>&& std::is_trivially_destructible_v<T> &&
                                             alignof(T) <= 8;

// Typed forms: reserve an area for T, and reach it in a context.
template <class T> long context_extension_of() {
    static_assert(context_extension_ok<T>, "extension records must be plain, zero-valid data");
    return context_extension(static_cast<int>(sizeof(T)));
}
template <class T> T* context_ext(Context* ctx, long offset) {
    static_assert(context_extension_ok<T>, "extension records must be plain, zero-valid data");
    return reinterpret_cast<T*>(reinterpret_cast<char*>(ctx) + offset);
}

// References. Dropping the last one posts the disposal: it never runs
// inside the caller, so a listener may drop a reference to the context it
// is told about.
void context_lock(Context* ctx);
void context_unlock(Context* ctx);

template <> struct RefTraits<Context> {
    static void acquire(Context* ctx, const char*) { context_lock(ctx); }
    static void release(Context* ctx, const char*) { context_unlock(ctx); }
};
using ContextRef = Ref<Context>;

// Registers a listener table; tables are called in registration order, and
// one registered during a notification is called in that same round.
void add_context_event_listener(ContextEventListener* listener, void* client_data);

// Notifications: call the matching slot of every table, with `notifying` set
// during the calls.
void send_context_created_event(Context* ctx);
void send_context_changed_event(Context* ctx);
void send_context_stopped_event(Context* ctx);
// Clears the stop state (stopped, stopped_at_breakpoint, hit_hw_breakpoints,
// stopped_by_exception, stopped_at_call_return, exception_text) first.
void send_context_started_event(Context* ctx);
// Marks the context exited (exiting 0, exited 1, pending_intercept 0), tells
// the listeners, then drops the creation reference.
void send_context_exited_event(Context* ctx);

// "exited", "stopped" or "running".
const char* context_state_name(const Context* ctx);

// The path of names from the top context down: "/" and the name of each
// level ("/" alone for a level without name); a name containing "/" is
// written between double quotes. One buffer, overwritten by the next call.
const char* context_full_name(const Context* ctx);

// "P<pid>" when parent_pid is 0, else "P<parent_pid>.<pid>", in a static
// buffer overwritten by the next call.
char* pid2id(int pid, int parent_pid);
// Parses "P<n>" (returns n, *parent_pid 0) or "P<p>.<n>" (returns n,
// *parent_pid p); anything else returns 0. parent_pid may be null.
int id2pid(const char* id, int* parent_pid);

// The one CPU group context (ID "CPU"): made on the first call, not linked
// into context_root, never disposed, never announced to listeners.
Context* context_cpu_group();

// An extra attribute of a memory region, kept as the client sent it.
struct MemoryRegionAttribute {
    MemoryRegionAttribute* next;
    char* name;  // heap
    char* value; // JSON text (heap)
};

// One region of a memory map; zero-filled is valid.
struct MemoryRegion {
    uint64_t addr;                // start address
    uint64_t size;                // length in bytes
    uint64_t file_offs;           // offset in the file of the first byte
    uint64_t file_size;           // bytes backed by the file, the rest zero-filled
    int bss;                      // a BSS continuation
    uint64_t dev;                 // device of the file (major << 8 | minor), target map only
    uint64_t ino;                 // inode of the file, target map only
    char* file_name;              // heap or null
    char* sect_name;              // heap or null
    uint32_t flags;               // MM_FLAG_* bits
    uint32_t valid;               // MM_VALID_* bits: which of the first four fields were given
    char* query;                  // context query the region applies to (heap) or null
    char* id;                     // heap or null
    MemoryRegionAttribute* attrs; // other attributes, in order
    Channel* channel;             // client-map regions: the channel whose "set" supplied it
};

enum : uint32_t {
    MM_FLAG_READ = 1,
    MM_FLAG_WRITE = 2,
    MM_FLAG_EXECUTE = 4,
};
enum : uint32_t {
    MM_VALID_ADDR = 1,
    MM_VALID_SIZE = 2,
    MM_VALID_FILE_OFFS = 4,
    MM_VALID_FILE_SIZE = 8,
};

// The regions of one process, in order; zero-filled is an empty array.
struct MemoryRegionArray {
    unsigned region_cnt;   // regions in use
    unsigned region_max;   // capacity
    MemoryRegion* regions; // heap array, or null
};

static_assert(context_extension_ok<MemoryRegionArray>);

// Frees every region's strings and attributes, zeroes the slots up to the
// capacity and sets the count to 0; the array keeps its storage for reuse.
void context_clear_memory_map(MemoryRegionArray* map);

// Start of the context layer: the register table, then the Linux back end.
// Lives with the back end, whose start-up it is.
void ini_contexts();
