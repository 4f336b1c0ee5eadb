// The Terminals service: login shells on pseudo-terminals of the target,
// reached through virtual streams, named "T<pid>", resized, queried and
// ended by clients.
#pragma once

struct Protocol;

// Registers the commands of "Terminals" and its channel close listener.
void ini_terminals_service(Protocol* proto);
