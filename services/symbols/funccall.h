// Location-command programs for calls of target functions: for one call (a
// function symbol and the types of the actual arguments) the commands that
// place the arguments by the processor's calling convention (32-bit x86 and
// x86-64 System V), push the return address, move the stack pointer, mark the
// point of the call and fetch the result. Dispatch thread only.
#pragma once

struct FunctionCallInfo;

// Fills the output fields of `info` (commands, registers to save, stack
// pointer, red zone, stack-argument bytes) from its input fields (scheme,
// context, function symbol, argument types). 0, or -1 with errno: ERR_OTHER
// with "Invalid function symbol", "Unsupported ABI code", "Don't know stack
// pointer register", "Don't know instruction pointer register", "Don't know
// function return value register", "Unsupported argument type" or
// "Unsupported return type"; or the error of a failed symbol query. The
// commands live in temporary memory; on failure the output fields are not valid.
int get_function_call_location_expression(FunctionCallInfo* info);
