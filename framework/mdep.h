// Operating-system helpers used across the system: process set-up, daemon
// mode, host and user names, identifiers, byte order, bounded string copies
// and the locale-independent number text used by JSON.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

// Attributes every thread of the system is created with (32 KiB stack).
extern pthread_attr_t pthread_create_attr;

// First step of framework start: locale, SIGPIPE ignored, thread attributes.
void ini_mdep();
int is_daemon();
// Detaches into a daemon; the launching process relays the daemon's standard
// output and error until the daemon closes them, then exits with status 0.
void become_daemon();
void close_out_and_err();

const char* get_os_name();
const char* get_user_name();
const char* get_user_home();
int tkill(pid_t tid, int sig);
void swap_bytes(void* buf, size_t size);
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
// A random identifier in UUID version 4 shape; static buffer overwritten by the next call.
const char* create_uuid();

double str_to_double(const char* buf, char** end);
// Shortest exact decimal text that reads back to the same double; temporary memory.
const char* double_to_str(double n);
