// What the back end and the machine layer ask of the target system services,
// as they behave while the stack-trace sampler and the Disassembly service
// are not built: no sampler is ever enabled, and disassemblers are kept per
// context name but nothing disassembles. Replaced when those services land.
#pragma once

#include <cstddef>
#include <cstdint>

struct Context;

void profiler_sst_add(Context* ctx);
// 0: no sampler is configured.
int profiler_sst_is_enabled(Context* ctx);
void profiler_sst_sample(Context* ctx, uint64_t pc);

// A disassembler of one ISA: code bytes, their address, size and options;
// the text of one instruction, or null.
typedef const char* (*Disassembler)(const uint8_t* code, uint64_t addr, size_t size, const void* params);

void add_disassembler(Context* ctx, const char* isa, Disassembler disassembler);
// No instruction text is made: null.
const char* disassemble_x86_32(const uint8_t* code, uint64_t addr, size_t size, const void* params);
const char* disassemble_x86_64(const uint8_t* code, uint64_t addr, size_t size, const void* params);
