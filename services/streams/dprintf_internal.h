// What the DPrintf service's files share: the output buffer of one client
// and the formatter that fills it from a printf format and expression values.
#pragma once

#include <cstdint>

struct Context;
struct ExpressionValue;

// Text formatted for one client in the transaction run in progress.
struct DPrintfBuffer {
    char* data;        // heap block, or null before the first byte
    uint32_t used;     // bytes of `data` in use
    uint32_t capacity; // its size; grows, never shrinks
};

// Appends the text of `format` with the values of `args` to `buf`, the
// conversions as the C library formats them, each with the C type its
// directive reads. Raises the error of a value that does not convert
// (what was appended before stays), ERR_BUFFER_OVERFLOW past 4 GiB of
// buffered text. Strings behind pointers are read from the memory of `ctx`
// (its process when it has none); a null `ctx` reads none.
void dprintf_format(DPrintfBuffer* buf, Context* ctx, const char* format, ExpressionValue* args, unsigned args_cnt);

// Frees the buffer's block; the buffer is left empty.
void dprintf_buffer_free(DPrintfBuffer* buf);
