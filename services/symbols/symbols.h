// The Symbols service: finds symbols by name, by address or in a scope,
// lists a frame's local symbols, describes a symbol, gives its location and
// a code address's unwinding information as location commands, and tells
// which symbol file covers an address. A thin layer over the symbol
// multiplexer; every command runs as a data-cache transaction.
#pragma once

struct OutputStream;
struct Context;
struct Protocol;
struct StackTracingCommand;

// First call: registers the symbol readers; every call registers the
// commands with the protocol.
void ini_symbols_service(Protocol* proto);

// Writes location commands as one flat JSON array (null for a null array);
// register IDs are formed with `ctx` ("R%d.%s"; null when ctx is null).
void write_location_commands(OutputStream* out, Context* ctx, const StackTracingCommand* cmds, unsigned cnt);
