// The run-time loader's data in a debugged process: the address of the
// loader's debug structure (r_debug) found through the executable's dynamic
// section or symbol tables, the TLS module ID of a file found by walking the
// loader's link_map chain, and the start of a thread's TLS block for a file
// on x86-64. Dispatch thread only; the process must be readable.
#pragma once

#include <cstdint>

struct Context;
struct ElfFile;

// The address of the loader's debug structure, 0 when none is found (also
// while the loader has not filled in DT_DEBUG yet). The executable it was
// found through goes to *file when given (null when the process maps none).
// Never raises.
uint64_t elf_get_debug_structure_address(Context* ctx, ElfFile** file);

// The TLS module ID (non-zero) the loader gave `file` in the context's
// process; raises.
uint64_t get_module_id(Context* ctx, ElfFile* file);

// The address of the TLS block of `file` in thread `ctx`; raises.
uint64_t get_tls_address(Context* ctx, ElfFile* file);

// The value of dynamic tag `tag` of `file` as the process holds it in
// memory; 0, or -1 with errno (ENOENT when no ".dynamic" section has it).
int get_dynamic_tag(Context* ctx, ElfFile* file, uint64_t tag, uint64_t* value);
