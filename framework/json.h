// Streaming JSON: writers put values straight on an OutputStream (no tree, no
// blanks); pull readers take typed values from an InputStream and raise an
// error code through the trap chain on malformed input. Binary values travel
// as "(N)" plus a raw block on zero-copy streams, else as a Base64 string.
#pragma once

#include <cstddef>
#include <cstdint>

struct InputStream;
struct OutputStream;

// Called once per object member, positioned at its value, which it must read completely.
typedef void (*JsonStructCallBack)(InputStream* inp, const char* name, void* arg);
// Called once per array element, which it must read completely.
typedef void (*JsonArrayCallBack)(InputStream* inp, void* arg);

// State of one binary value read in pieces.
struct JsonReadBinaryState {
    InputStream* inp;
    int encoding;      // 0 raw block, 1 Base64 text
    size_t size_start; // announced size of a raw block
    size_t size_done;  // bytes handed out so far
    size_t rem;        // decoded bytes held back (at most 3)
    char buf[3];       // the held-back bytes
};

// State of one binary value written in pieces.
struct JsonWriteBinaryState {
    OutputStream* out;
    int encoding;      // 0 raw block, 1 Base64 text
    size_t size_start; // total size announced at the start
    size_t size_done;  // bytes passed so far
    size_t rem;        // bytes held back to complete a Base64 group (at most 2)
    char buf[3];       // the held-back bytes
};

// ---- Writers ----

void json_write_ulong(OutputStream* out, unsigned long n);
void json_write_long(OutputStream* out, long n);
void json_write_uint64(OutputStream* out, uint64_t n);
void json_write_int64(OutputStream* out, int64_t n);
// The shortest exact text of a finite value; "null" for NaN and infinities.
void json_write_double(OutputStream* out, double n);
void json_write_boolean(OutputStream* out, int b);
// A quoted, escaped string; "null" for a null pointer.
void json_write_string(OutputStream* out, const char* str);
// A string of exactly `len` bytes (zero bytes inside are escaped); "null" for a null pointer.
void json_write_string_len(OutputStream* out, const char* str, size_t len);
// One byte of string content, escaped when needed (no quotes).
void json_write_char(OutputStream* out, int ch);

// A binary value of `size` bytes; "null" for a null pointer.
void json_write_binary(OutputStream* out, const void* data, size_t size);
// The same in pieces; exactly `size` bytes must be passed before the end.
void json_write_binary_start(JsonWriteBinaryState* state, OutputStream* out, size_t size);
void json_write_binary_data(JsonWriteBinaryState* state, const void* data, size_t len);
void json_write_binary_end(JsonWriteBinaryState* state);
// A binary value of `size` bytes taken from a file descriptor (at *offset,
// advanced, or the current file position). A failing read or splice raises
// the system error; a premature end of file raises ERR_EOF.
void json_splice_binary(OutputStream* out, int fd, size_t size);
void json_splice_binary_offset(OutputStream* out, int fd, size_t size, int64_t* offset);

// ---- Readers ----
// Each skips leading blanks. Errors raised: ERR_JSON_SYNTAX (bad character,
// escape, literal or number), ERR_PROTOCOL (a string, object or array expected
// and something else found), ERR_BUFFER_OVERFLOW, ERR_BASE64.

// Optional "-" then digits; the value is taken modulo 2^64 ("-" negates, also
// for the unsigned reads). A magnitude beyond 64 bits raises ERR_JSON_SYNTAX.
// The first non-digit is left unread.
long json_read_long(InputStream* inp);
unsigned long json_read_ulong(InputStream* inp);
int64_t json_read_int64(InputStream* inp);
uint64_t json_read_uint64(InputStream* inp);
// A number text of at most 255 characters, read in full with str_to_double.
double json_read_double(InputStream* inp);
// true or false: 1 or 0.
int json_read_boolean(InputStream* inp);
// A string or null: returns the full decoded length (-1 for null); `buf`
// gets at most size - 1 bytes and always a terminating zero.
int json_read_string(InputStream* inp, char* buf, size_t size);
// A string as a heap copy (loc_free it), or null for null.
char* json_read_alloc_string(InputStream* inp);
// An object or null: 0 for null, else 1 after calling `call_back` per member
// (names longer than 255 bytes are cut).
int json_read_struct(InputStream* inp, JsonStructCallBack call_back, void* arg);
// An array or null: 0 for null, else 1 after calling `call_back` per element.
int json_read_array(InputStream* inp, JsonArrayCallBack call_back, void* arg);
// An array of strings (null elements become empty strings) as one heap block:
// a null-terminated pointer array followed by the strings; loc_free it. Null
// (count 0) for null. `cnt` may be null.
char** json_read_alloc_string_array(InputStream* inp, int* cnt);
// A binary value as a heap copy and its size (loc_free it); null and 0 for null.
char* json_read_alloc_binary(InputStream* inp, size_t* size);
// A binary value in pieces: data returns the count of bytes stored in `buf`,
// 0 at the end of the value; end checks that the value was read completely.
void json_read_binary_start(JsonReadBinaryState* state, InputStream* inp);
size_t json_read_binary_data(JsonReadBinaryState* state, void* buf, size_t len);
void json_read_binary_end(JsonReadBinaryState* state);
// Any value, as a heap copy of its text exactly as read (loc_free it).
char* json_read_object(InputStream* inp);
// Skips any value.
void json_skip_object(InputStream* inp);
// Raises ERR_JSON_SYNTAX ("Expected %s, got %s") unless the next character is
// `ch`; blanks are skipped first for 0, ",", ":", "[", "]", "{" and "}".
// `ch` may be MARKER_EOM.
void json_test_char(InputStream* inp, int ch);
// Skips blanks and returns the next value without consuming it.
int json_peek(InputStream* inp);
