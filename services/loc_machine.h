// The location-command machine: short programs of numbered commands that say
// where a value lives (symbols, expressions, call-frame rules), run on a stack
// of unsigned 64-bit values for a context and a stack frame, and the packing of
// the resulting location pieces into value bytes and back. Errors leave through
// the exception trap of the caller. Dispatch thread only; reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/cpudefs.h"

struct Context;
struct StackFrame;
struct LocationExpressionState;

// Command numbers.
enum : int {
    SFT_CMD_NUMBER = 1,   // push num
    SFT_CMD_REGISTER = 2, // push the register's value in the frame
    SFT_CMD_FP = 3,       // push the frame address
    SFT_CMD_RD_MEM = 4,   // top = size bytes at address top
    SFT_CMD_ADD = 5,
    SFT_CMD_SUB = 6,
    SFT_CMD_MUL = 7,
    SFT_CMD_DIV = 8,
    SFT_CMD_AND = 9,
    SFT_CMD_OR = 10,
    SFT_CMD_XOR = 11,
    SFT_CMD_NOT = 12,
    SFT_CMD_GE = 13,
    SFT_CMD_GT = 14,
    SFT_CMD_LE = 15,
    SFT_CMD_LT = 16,
    SFT_CMD_SHL = 17,
    SFT_CMD_SHR = 18,
    SFT_CMD_ARG = 19,         // push argument num
    SFT_CMD_LOCATION = 20,    // run a DWARF expression through fn
    SFT_CMD_FCALL = 21,       // stop here; the caller looks at stop_cmd
    SFT_CMD_WR_REG = 22,      // write top into the register, pop
    SFT_CMD_WR_MEM = 23,      // write top to address second, pop both
    SFT_CMD_PIECE = 24,       // append a location piece
    SFT_CMD_RD_PIECES = 25,   // pieces into one value (or as 4 without pieces)
    SFT_CMD_SET_ARG = 27,     // argument num = top, pop
    SFT_CMD_RD_REG_LINK = 28, // a context-save link register turned into an address
};

struct StackTracingCommand {
    int cmd;                                   // command number
    int64_t num;                               // number (1), size in bytes (4, 23, 25), argument index (19, 27)
    RegisterDefinition* reg;                   // register (2, 22, 28; 24 for a register piece)
    int (*fn)(LocationExpressionState* state); // expression runner (20)
    int big_endian;                            // byte order of memory values (4, 23, 25)
    uint8_t* value;                            // implicit value bytes (24)
    uint32_t bit_offs;                         // piece bit offset (24)
    uint32_t bit_size;                         // piece size in bits (24)
    uint8_t* code;                             // DWARF expression (20)
    size_t code_size;                          // its length (20)
    RegisterIdScheme reg_id_scheme;            // register numbering of the expression (20)
    size_t addr_size;                          // address size of the expression (20)
};

// Commands that compute one value: a register restored in a caller, or the
// caller's frame address.
struct StackTracingCommandSequence {
    RegisterDefinition* reg; // the register the rule restores, null for the frame address
    int cmds_cnt;
    StackTracingCommand* cmds;
};

// One part of a value: a register, implicit value bytes, or memory.
struct LocationPiece {
    int optimized_away;
    uint64_t addr;           // memory address of a memory piece
    RegisterDefinition* reg; // register of a register piece, or null
    uint8_t* value;          // implicit value bytes, or null
    uint64_t size;           // bytes; 0 when given in bits
    uint32_t bit_offs;       // first bit within the piece's bytes
    uint32_t bit_size;       // bits; 0 when given in bytes
    int implicit_pointer;
};

// The machine's state, zero-filled in temporary memory for each run.
struct LocationExpressionState {
    Context* ctx;            // whose memory is read and written
    StackFrame* stack_frame; // whose registers are used; may be null
    uint64_t* args;          // arguments of the program
    uint32_t args_cnt;
    uint8_t* code; // DWARF expression run by command 20, else null
    size_t code_pos;
    size_t code_len;
    RegisterIdScheme reg_id_scheme;
    size_t addr_size;
    int (*client_op)(uint8_t op);  // extension operation of the expression machine, or null
    StackTracingCommand* stop_cmd; // the command 21 met, or null
    LocationPiece* pieces;
    uint32_t pieces_cnt;
    uint32_t pieces_max; // grows by 4
    uint32_t stk_pos;    // values on the stack
    uint32_t stk_max;    // capacity; grows by 4
    uint64_t* stk;
};

// Runs the commands; raises on any error. The state lives in temporary memory.
LocationExpressionState* evaluate_location_expression(Context* ctx, StackFrame* frame, StackTracingCommand* cmds,
                                                      unsigned cmd_cnt, uint64_t* args, unsigned args_cnt);

// Assembles the bytes of a value from its pieces into temporary memory; raises on error.
void read_location_pieces(Context* ctx, StackFrame* frame, LocationPiece* pieces, unsigned pieces_cnt, int big_endian,
                          void** value, size_t* size);

// Stores the bytes of a value into its pieces; raises on error.
void write_location_pieces(Context* ctx, StackFrame* frame, LocationPiece* pieces, unsigned pieces_cnt, int big_endian,
                           void* data, size_t size);

// Raises "Invalid location expression".
[[noreturn]] void location_expression_error();
