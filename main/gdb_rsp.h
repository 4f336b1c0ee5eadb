// The GDB Remote Serial Protocol server: TCP ports that GDB clients connect
// to, each client with its own numbering of the agent's processes and
// threads. It drives the agent's own context layer and run control, never
// the message protocol. Dispatch thread only.
#pragma once

// Starts a GDB server for "port[:isa]" (the ISA name defaults to "amd64" and
// is checked only when a client connects). A second call for a port already
// served with the same ISA name does nothing; with another ISA name it fails
// with ERR_OTHER "Port is used by '%s:%s' server". Fails with the resolver's
// or the system's error when the port does not resolve or cannot be bound and
// listened on. The first call registers the server's context, registers and
// run-control listeners. 0, or -1 with errno.
int ini_gdb_rsp(const char* option);
