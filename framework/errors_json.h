// Error objects on the wire: an ErrorReport written as a JSON object in a
// reply, and a peer's error object read back into a message code whose ring
// slot holds the received report.
#pragma once

struct InputStream;
struct OutputStream;

// The error object of `err` ("null" for 0).
void write_error_object(OutputStream* out, int err);
// An error argument: the error object of a non-zero `err` (nothing for 0),
// then the zero separator.
void write_errno(OutputStream* out, int err);
// For a non-zero `err`, the object {"Service":..,"Code":service_error, then
// the members of the report of `err`}; then the zero separator.
void write_service_error(OutputStream* out, int err, const char* service_name, int service_error);

// Reads an error object or null. Returns 0 (errno 0) for null, an empty
// object, or a "Code" of 0 or none; otherwise a message code that carries the
// received report, also left in errno. Malformed JSON raises.
int read_error_object(InputStream* inp);
// Reads an error argument (empty, null or an object) and its zero separator;
// returns its code as read_error_object does.
int read_errno(InputStream* inp);
// Array element callback: appends the element's raw JSON text to the
// parameters of the ErrorReport passed as `arg`.
void read_errno_param(InputStream* inp, void* arg);
