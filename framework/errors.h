// Error codes travel in errno: system error numbers, the fixed framework codes
// from 0x20001, and message codes that name a slot of a ring of recent messages.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "framework/config.h"
#include "framework/ref.h"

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
    char* name;            // heap string
    char* value;           // heap string: raw JSON text
    ErrorReportItem* next; // older property, or null
};

// A structured error as it travels on the wire.
struct ErrorReport {
    int code;               // framework number (code minus 0x20000); 1 for system errors
    char* format;           // message text, or a format with placeholders from a peer
    char** params;          // raw JSON text of each parameter
    int param_cnt;          // parameters in use
    int param_max;          // capacity of `params`
    uint64_t time_stamp;    // wall-clock milliseconds since the epoch, 0 when unknown
    ErrorReportItem* props; // newest first
};

// Every function below that touches the message ring, a report or the shared
// message buffer belongs to the dispatch thread; plain codes work anywhere.

// Sets errno to `code`, or, when both are given, to a new message code whose
// text joins the message and the code's text: the message alone for
// ERR_OTHER, the code's text alone for an empty message, else the message,
// ". " (only " " after a final "." or newline) and the code's text. The new
// code's underlying code (get_error_code) is that of `code`. Returns the new errno.
int set_errno(int code, const char* msg);
// As set_errno with a printf-formatted message; an empty or unformattable
// message gives plain `code`.
[[gnu::format(printf, 2, 3)]] int set_fmt_errno(int code, const char* fmt, ...);
// errno becomes a message code carrying the resolver (getaddrinfo) error; 0 gives 0.
int set_gai_errno(int gai_code);
// errno becomes a message code holding a reference to the report (0 for null).
// The report must come from create_error_report or get_error_report.
int set_error_report_errno(ErrorReport* report);

// Formats a printf message the way set_fmt_errno and str_fmt_exception do:
// 256 bytes first, doubled while the formatter fails up to 4096 bytes, grown
// to the text's length when it does not fit. Returns false (and an empty
// `out`) when the formatter failed for good.
[[gnu::format(printf, 2, 0)]] bool errors_vformat(std::string& out, const char* fmt, va_list ap);

// Text of any code: fixed texts for 0 and the framework codes, the slot's text
// for a message code (off the dispatch thread a fixed warning instead), the
// system's text otherwise ("Error 0x%08x" when it has none). Leaves errno
// unchanged. A text made from a report lives in a shared buffer that the next
// report formatting reuses.
const char* errno_to_str(int code);
// The plain code behind a message code (ERR_OTHER for a resolver error); other codes unchanged.
int get_error_code(int code);
// A report for the code (null for 0); release it with release_error_report.
// A message code's slot keeps its report, so repeated calls share one record.
// A system error gets code 1 and the properties "AltOrg" ("Linux") and
// "AltCode" (the number), listed in that order.
ErrorReport* get_error_report(int code);
// An empty zero-filled report holding one reference.
ErrorReport* create_error_report();
// Returns a reference from get_error_report or create_error_report; null is ignored.
void release_error_report(ErrorReport* report);
// Reports are only ever adopted from those two: Ref<ErrorReport>::adopt.
template <> struct RefTraits<ErrorReport> {
    static void release(ErrorReport* report, const char*) { release_error_report(report); }
};
// 1 when the two reports say the same (code, format, parameters, properties), else 0.
int compare_error_reports(ErrorReport* x, ErrorReport* y);

// Adds a property in front of the report's list; the value is raw JSON text.
void add_report_prop(ErrorReport* report, const char* name, const char* json_value);
// The same with the value written as a JSON unsigned integer or a JSON string.
void add_report_prop_int(ErrorReport* report, const char* name, unsigned long value);
void add_report_prop_str(ErrorReport* report, const char* name, const char* value);

// The message of a report: the format with its parameters substituted.
// '' gives one quote; text between single quotes is copied literally;
// {index[,type[,style]]} inserts parameter `index` (nothing when out of
// range): a JSON string as its characters, a number of type "number" in
// style "percent" (times 100, truncated, then "%"), "integer" (truncated) or
// "%g" form, anything else as its raw JSON text. The text lives in a shared
// buffer until the next formatting.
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
