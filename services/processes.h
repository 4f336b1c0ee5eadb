// The Processes service under the names "Processes" and "ProcessesV1": for
// now the commands that make and end debug contexts of running processes,
// "attach" and "detach".
#pragma once

struct Protocol;

// Registers the commands under both service names.
void ini_processes_service(Protocol* proto);
