// The Expressions service: clients create expressions in the scope of a
// thread, a frame, a process or a code address, read their static
// properties, evaluate them, assign new bytes to them, and list the local
// variables of a frame as symbol-based expressions that every command
// rebuilds from their IDs. Commands that touch expressions run one at a time
// in arrival order, each as a data-cache transaction; getContext and
// getChildren run at once. Expressions go with the channel that made them.
// Dispatch thread only.
#pragma once

struct Protocol;

// Registers the commands; the first call also sets up the queue, the ID
// table and the channel-close listener.
void ini_expressions_service(Protocol* proto);
