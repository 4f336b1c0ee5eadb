// Base64 (standard alphabet, "=" padding) between byte buffers and streams;
// used for binary values in JSON when the stream carries no raw blocks.
#pragma once

#include <cstddef>

struct InputStream;
struct OutputStream;

// Writes the Base64 text of `len` bytes; returns the count of characters
// written, (len + 2) / 3 * 4.
size_t write_base64(OutputStream* out, const char* buf, size_t len);

// Decodes Base64 text from the stream into `buf` while at least 3 bytes of
// room are left (`size` must be at least 3), stopping before the first
// character that cannot start a group (a quote, a marker, ...), or after a
// group with padding. Returns the count of bytes stored. A malformed group
// raises ERR_BASE64 through the trap chain.
size_t read_base64(InputStream* inp, char* buf, size_t size);
