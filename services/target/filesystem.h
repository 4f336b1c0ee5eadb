// The "FileSystem" service: clients open, read, write and close the target's
// files by handle, list directories, read and change attributes, and manage
// files and directories by path. Blocking calls run as asynchronous requests,
// one at a time per handle in arrival order.
#pragma once

struct Protocol;

// Registers the service's commands with `proto`; the first call also starts
// the handle table and the channel close listener that drops a closed
// channel's handles.
void ini_file_system_service(Protocol* proto);
