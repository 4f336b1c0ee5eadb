// The x86-64 fallback unwinder: finds the caller of one stack frame from the
// code at its PC (function entry, prologue, epilogue, jumps and PLT stubs) and
// from the rbp chain, for code without call-frame information. It implements
// crawl_stack_frame of services/cpudefs.h.
#pragma once

#include "services/cpudefs.h"
