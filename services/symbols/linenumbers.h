// The LineNumbers service (mapToSource, mapToMemory) over the line-number
// multiplexer, and the JSON form of a code area in both directions, which
// the StackTrace and Symbols services and the proxy readers share.
#pragma once

struct CodeArea;
struct InputStream;
struct OutputStream;
struct Protocol;

// Writes the area as one JSON object. "File" and "Dir" are left out when
// they are the same stored text (the same pointer) as the previous area's;
// "NStmtAddr" is left out on a channel whose peer lists "RunControl" but not
// "SymbolsProxyV2" (the running transaction's channel; none: written).
void write_code_area(OutputStream* out, const CodeArea* area, const CodeArea* prev);
// Reads the JSON form into a cleared area; "File" and "Dir" are heap texts
// the caller frees. 0 for null, 1 for an object; raises on bad input.
int read_code_area(InputStream* inp, CodeArea* area);

// The service's callback: appends a copy of the area to the result array;
// raises ERR_BUFFER_OVERFLOW when it already holds kCodeAreaMax areas.
void add_code_area(CodeArea* area, void* args);
inline constexpr int kCodeAreaMax = 4096;

// First call: sets up the line-number readers; every call registers the
// commands with the protocol.
void ini_line_numbers_service(Protocol* proto);
