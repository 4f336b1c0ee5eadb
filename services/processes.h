// The Processes service under the names "Processes" and "ProcessesV1": lists
// the target's processes from /proc, attaches, detaches, signals and
// terminates them, reads and sets the debugger's signal masks, reads the
// agent's environment, starts programs with their standard streams on
// virtual streams, and ("ProcessesV1" only) resizes their terminals.
#pragma once

struct Protocol;

// Registers the commands under both service names.
void ini_processes_service(Protocol* proto);
