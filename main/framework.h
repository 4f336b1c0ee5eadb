// Framework start, shared by both programs.
#pragma once

// First call of both programs, on the thread that will run the event loop and
// before any other thread exists: platform set-up, the log lock, the event
// queue, the asynchronous request workers and the built-in transports, in that
// order, then the extension hook.
void ini_framework();
