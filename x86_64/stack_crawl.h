// The x86-64 fallback unwinder: finds the caller of one stack frame from the
// code at its PC (function entry, prologue, epilogue, jumps and PLT stubs) and
// from the rbp chain, for code without call-frame information.
#pragma once

struct StackFrame;

// Fills the caller frame's PC, SP and BP (and, for a top frame in a known
// state, the registers the code has not touched) and sets the frame's frame
// address. 0 on success, also when no caller is found (then nothing is
// written); -1 with errno when a write into the caller or a needed code read fails.
int crawl_stack_frame(StackFrame* frame, StackFrame* down);
