// The line-number interface: the record of one mapped source range, the
// table every line-number reader implements, and the multiplexer that asks
// every registered reader in turn (so areas may come from the agent's own
// tables and from the peer). Dispatch thread only, inside data-cache
// transactions.
#pragma once

#include <cstdint>

struct Context;

// A source range with the address range of its code. The texts belong to
// the reader and stay valid for the current event.
struct CodeArea {
    char* directory;     // compilation directory or the file's directory, or null
    char* file;          // absolute, or relative to the directory, or null
    uint32_t file_mtime; // from the line table's file entry; not sent
    uint32_t file_size;  // likewise
    uint64_t start_address;
    int start_line;
    int start_column;
    uint64_t end_address; // exclusive: the next row's address
    int end_line;
    int end_column;
    uint64_t next_address; // the next row of the line table, or 0
    int isa;
    int is_statement; // flags, 0 or 1
    int basic_block;
    int prologue_end;
    int epilogue_begin;
    int op_index;
    int discriminator;
    uint64_t next_stmt_address; // the next row beginning a statement, or 0
};

// Called once per area; the record is valid only during the call.
typedef void (*CodeAreaCallBack)(CodeArea* area, void* args);

// One reader's operations; each returns 0, or -1 with errno.
struct LineNumbersReader {
    // Each code range the source position maps to.
    int (*line_to_address)(Context* ctx, const char* file, int line, int column, CodeAreaCallBack callback, void* args);
    // Each line-table range that overlaps [start, end).
    int (*address_to_line)(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args);
    int index; // written by add_line_numbers_reader
};

// Ask every reader in registration order; the first failure ends the walk
// and is the result (areas delivered before it were given to the callback).
int line_to_address(Context* ctx, const char* file, int line, int column, CodeAreaCallBack callback, void* args);
int address_to_line(Context* ctx, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args);

// Appends a reader and writes its index.
void add_line_numbers_reader(LineNumbersReader* reader);
// Registers the ELF line-number reader, then the proxy line-number reader.
void ini_line_numbers_lib();
