// The RunControl service: the debug contexts clients see (processes and
// threads), what each can do, whether each is suspended and why, and the
// commands that suspend, resume, terminate and detach them; the events that
// tell every client of context changes and stops. Dispatch thread only.
#pragma once

struct Protocol;
struct VYRBroadcastGroup;

// Starts the engine and registers the commands and the ContextQuery
// properties "HasState", "ParentID", "CreatorID" and "ProcessID".
void ini_run_ctrl_service(Protocol* proto, VYRBroadcastGroup* bcg);
