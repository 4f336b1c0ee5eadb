// Error codes travel in errno: system error numbers, the fixed framework codes
// from 0x20001, and message codes that name a slot of a ring of recent messages.
#pragma once

#include <cstdint>

#include "framework/config.h"

#define ERR_OTHER 0x20001
#define ERR_JSON_SYNTAX 0x20002
#define ERR_PROTOCOL 0x20003
#define ERR_BUFFER_OVERFLOW 0x20004
#define ERR_CHANNEL_CLOSED 0x20005
#define ERR_COMMAND_CANCELLED 0x20006
#define ERR_UNKNOWN_PEER 0x20007
#define ERR_BASE64 0x20008
#define ERR_EOF 0x20009
#define ERR_ALREADY_STOPPED 0x2000a
#define ERR_ALREADY_EXITED 0x2000b
#define ERR_ALREADY_RUNNING 0x2000c
#define ERR_ALREADY_ATTACHED 0x2000d
#define ERR_IS_RUNNING 0x2000e
#define ERR_INV_DATA_SIZE 0x2000f
#define ERR_INV_CONTEXT 0x20010
#define ERR_INV_ADDRESS 0x20011
#define ERR_INV_EXPRESSION 0x20012
#define ERR_INV_FORMAT 0x20013
#define ERR_INV_NUMBER 0x20014
#define ERR_INV_DWARF 0x20015
#define ERR_SYM_NOT_FOUND 0x20016
#define ERR_UNSUPPORTED 0x20017
#define ERR_INV_DATA_TYPE 0x20018
#define ERR_INV_COMMAND 0x20019
#define ERR_INV_TRANSPORT 0x2001a
#define ERR_CACHE_MISS 0x2001b
#define ERR_NOT_ACTIVE 0x2001c
#define ERR_INV_CONT_OBJ 0x2001d

#define ERR_MESSAGE_MIN 0x20064
#define ERR_MESSAGE_MAX 0x200c7

// One property of a report: name and raw JSON text of the value.
struct ErrorReportItem {
    char* name;
    char* value;
    ErrorReportItem* next;
};

// A structured error as it travels on the wire.
struct ErrorReport {
    int code;                 // framework number (code minus 0x20000); 1 for system errors
    char* format;             // message text, or a format with placeholders from a peer
    char** params;            // raw JSON text of each parameter
    int param_cnt;
    int param_max;
    uint64_t time_stamp;      // wall-clock milliseconds since the epoch, 0 when unknown
    ErrorReportItem* props;   // newest first
};

// Sets errno to `code`, or, with a message, to a new message code whose text
// joins the message and the code's text. Returns the new errno.
int set_errno(int code, const char* msg);
[[gnu::format(printf, 2, 3)]] int set_fmt_errno(int code, const char* fmt, ...);
// errno becomes a message code carrying the resolver (getaddrinfo) error; 0 gives 0.
int set_gai_errno(int gai_code);
// errno becomes a message code holding a reference to the report (0 for null).
int set_error_report_errno(ErrorReport* report);

// Text of any code (dispatch thread for message codes).
const char* errno_to_str(int code);
// The plain code behind a message code; other codes unchanged.
int get_error_code(int code);
// A report for the code (null for 0); release it with release_error_report.
ErrorReport* get_error_report(int code);
// An empty report holding one reference.
ErrorReport* create_error_report();
void release_error_report(ErrorReport* report);
// 1 when the two reports say the same, else 0.
int compare_error_reports(ErrorReport* x, ErrorReport* y);

// Adds a property in front of the report's list; the value is raw JSON text.
void add_report_prop(ErrorReport* report, const char* name, const char* json_value);
void add_report_prop_int(ErrorReport* report, const char* name, unsigned long value);
void add_report_prop_str(ErrorReport* report, const char* name, const char* value);

// The message of a report: the format with its parameters substituted. The
// text lives in a shared buffer until the next formatting.
const char* format_error_report_message(const char* format, char** params, int param_cnt);

// The fatal check: nothing for 0; otherwise the failure is logged and printed
// and the process exits with status 1.
// The client build names the source position of the failing call.
void check_error_debug(const char* file, int line, int error);
#if defined(VYR_CLIENT)
#define check_error(error) check_error_debug(__FILE__, __LINE__, (error))
#else
void check_error(int error);
#endif
