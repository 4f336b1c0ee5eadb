// The DPrintf service: a dynamic printf. Expressions evaluated for a channel
// that opened the service may call the pseudo-function "$printf" with a
// printf format and arguments; the text goes to the channel's "DPrintf"
// virtual stream once the cache transaction that evaluated it completes, so
// a re-run prints nothing twice. Text the stream cannot take is queued, and
// while any is queued the run-control lock keeps debugged contexts stopped.
// Dispatch thread only.
#pragma once

struct Context;
struct ExpressionValue;
struct Protocol;

// Formats `format` with the `args_cnt` values of `args` into the output of
// the current cache transaction's channel, when that channel opened the
// service; else does nothing. Raises the error of a value that does not
// convert. Strings behind pointers are read from `ctx` (null: none read).
void dprintf_expression_ctx(Context* ctx, const char* format, ExpressionValue* args, unsigned args_cnt);

// Registers "open" and "close" of "DPrintf", the transaction and channel
// close listeners and the "$printf" identifier, in that order. Once, before
// the context layer registers its own identifiers.
void ini_dprintf_service(Protocol* proto);
