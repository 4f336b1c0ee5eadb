// The "SysMonitor" service: the processes and threads of the machine as /proc
// shows them, with their state, owner, times, memory figures, command lines
// and environments. Every command reads /proc afresh and answers at once.
#pragma once

struct Protocol;

// Registers the service's commands with `proto`.
void ini_sys_mon_service(Protocol* proto);
