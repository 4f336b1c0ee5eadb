// Planted breakpoint instructions: the places in target memory where the
// breakpoint engine has written a break instruction (or the context layer
// has planted a breakpoint by other means), the memory hooks that keep those
// bytes out of every read and every write, and the hooks that follow a
// process through fork, exec, detach and code unmapping. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct Context;

// Access-type bits of TargetBreakpoint and of the "AccessMode" attribute.
enum : uint32_t {
    CTX_BP_ACCESS_DATA_READ = 0x01,
    CTX_BP_ACCESS_DATA_WRITE = 0x02,
    CTX_BP_ACCESS_INSTRUCTION = 0x04,
    CTX_BP_ACCESS_VIRTUAL = 0x10,
    CTX_BP_ACCESS_SOFTWARE = 0x20,
    CTX_BP_ACCESS_NO_ADDRESS = 0x40,
};

// What the context layer plants with context_plant_breakpoint.
struct TargetBreakpoint {
    Context* ctx; // the memory space (a breakpoint group)
    uint64_t address;
    uint64_t length;
    uint32_t access_types; // CTX_BP_ACCESS_* bits
    int id;                // debug-register slot, filled by the context layer
};

// Memory hooks of context_read_mem and context_write_mem: a read gets the
// saved bytes in place of planted ones; a write over a planted byte keeps the
// break instruction in the target and remembers the value as the byte to
// restore. 0, or -1 with errno when an address cannot be canonicalised.
int check_breakpoints_on_memory_read(Context* ctx, uint64_t address, void* buf, size_t size);
int check_breakpoints_on_memory_write(Context* ctx, uint64_t address, void* buf, size_t size);
// The child's memory already holds the parent's break instructions: they
// become the child's planted instances.
void clone_breakpoints_on_process_fork(Context* parent, Context* child);
// The new program image holds no break instructions: nothing is planted.
void invalidate_breakpoints_on_process_exec(Context* ctx);
// Removes every instruction of the memory space (before a detach or at
// exit). 0, or -1 with errno of the first removal that failed; what could
// not be removed stays planted and known.
int unplant_breakpoints(Context* ctx);
// The code in the range is gone: its instructions are no longer planted.
void event_code_unmapped(Context* ctx, uint64_t address, uint64_t size);
