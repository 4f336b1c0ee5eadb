// Signal names: number, name and description of every Linux signal, the 31
// classic ones and the real-time signals of the running C library. The table
// is built on the first call of any of these functions. Dispatch thread.
#pragma once

// The highest real-time signal number plus one: numbers below it may have a row.
int signal_cnt();
// The row's name ("SIGHUP", "SIGRTMIN+0", ...) or description, or null for a
// number out of range or without row (0, and those between the classic and
// the real-time signals).
const char* signal_name(int n);
const char* signal_description(int n);
// The protocol code of a host signal and back; the protocol uses the Linux
// numbers, so both are the identity.
int signal_code(int n);
int get_signal_from_code(int code);
