// The Diagnostics service: echoes strings, numbers and errors back unchanged,
// makes pairs of virtual streams that loop what clients write back to what
// they read, and starts the agent's test process under the debugger with the
// addresses of its symbols, so a client can check an agent and its channel
// end to end.
#pragma once

#include <cstdint>

#include "services/context_backend.h"

struct Context;
struct Protocol;

// Starts the agent's own program as the test process, traced by the agent;
// `done` is called as context_attach calls it. 0, or -1 with errno (the
// error of resolving the agent's path, of fork or of the attach).
int run_test_process(ContextAttachCallBack done, void* client_data);
// The test program's symbols in a test process: "vyr_test_array" and
// "vyr_test_char" (class reference), "vyr_test_func0" to "vyr_test_func3"
// (class function), at their addresses in that process. -1 with
// ERR_SYM_NOT_FOUND for any other name or context.
int find_test_symbol(Context* ctx, const char* name, uint64_t* addr, int* sym_class);
// True for a context of a process started by "runTest".
bool is_test_process(Context* ctx);
// Clears the test flag of the context's process and reports the change.
void test_process_done(Context* ctx);

// Registers the commands of "Diagnostics"; needs ini_streams_service first.
void ini_diagnostics_service(Protocol* proto);
