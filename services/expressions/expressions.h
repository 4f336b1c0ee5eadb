// The Expressions service: clients create expressions in the scope of a
// thread, a frame or a process, read their static properties and evaluate
// them. Commands that touch expressions run one at a time in arrival order,
// each as a data-cache transaction. Dispatch thread only.
#pragma once

struct Protocol;

// Registers the commands; the first call also sets up the queue, the ID
// table and the channel-close listener.
void ini_expressions_service(Protocol* proto);
