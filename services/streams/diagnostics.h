// The Diagnostics service: echoes strings, numbers and errors back unchanged
// and makes pairs of virtual streams that loop what clients write back to
// what they read, so a client can check an agent and its channel end to end.
#pragma once

struct Protocol;

// Registers the commands of "Diagnostics"; needs ini_streams_service first.
void ini_diagnostics_service(Protocol* proto);
