// What the stack code asks of its neighbours, as they answer while they are
// not built: the symbol readers have no call-frame information, no PLT
// section, no symbol and no code area for any address. Replaced when the
// symbol readers land.
#pragma once

#include <cstdint>

#include "services/memorymap.h"
#include "services/registers_service.h"

struct Context;
struct OutputStream;
struct RegisterDefinition;
struct StackTracingCommand;

// A source range with the address range of its code.
struct CodeArea {
    char* directory;            // or null
    char* file;                 // or null
    uint64_t start_address;
    int start_line;
    int start_column;
    uint64_t end_address;       // exclusive
    int end_line;
    int end_column;
    uint64_t next_address;
    uint64_t next_stmt_address; // 0 when unknown
};

// One rule of call-frame information: commands that compute a value.
struct StackTracingCommandSequence {
    RegisterDefinition* reg;    // the register the rule restores, null for the frame address
    int cmds_cnt;
    StackTracingCommand* cmds;
};

// An inlined call that encloses the code address.
struct StackFrameInlinedSubroutine {
    char* func_id; // ID of the inlined function
    CodeArea area; // where the call sits in the enclosing function
};

// Call-frame information for a code range.
struct StackTracingInfo {
    uint64_t addr;
    uint64_t size;
    StackTracingCommandSequence* fp;     // frame-address commands
    StackTracingCommandSequence** regs;  // caller register rules
    int reg_cnt;
    StackFrameInlinedSubroutine** subs;  // inlined calls, outermost first
    int sub_cnt;
};

// The call-frame information of the file mapped at the address; 0 with
// *info null when none covers it. Tests may put a source of their own in
// the readers' place.
int get_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info);
typedef int (*StackTracingInfoSource)(Context* ctx, uint64_t addr, StackTracingInfo** info);
void noinfo_set_stack_tracing_source(StackTracingInfoSource source);

// The run-time start of the ".plt" section holding the address, or 0. No
// reader knows one; tests may name a range that stands for one.
uint64_t is_plt_section(Context* ctx, uint64_t addr);
void noinfo_set_plt_section(uint64_t start, uint64_t size);

// Opaque symbol handle of the symbol readers.
struct Symbol;
// -1 with ERR_SYM_NOT_FOUND: no reader serves any address, unless a test
// put a source of its own in the readers' place. The symbol queries below
// are answered by the name-lookup stand-in (services/symbols_noinfo.h).
int find_symbol_by_addr(Context* ctx, int frame, uint64_t addr, Symbol** sym);
typedef int (*SymbolAddressSource)(Context* ctx, int frame, uint64_t addr, Symbol** sym);
void noinfo_set_symbol_address_source(SymbolAddressSource source);
int get_symbol_class(const Symbol* sym, int* symbol_class);
int get_symbol_size(const Symbol* sym, uint64_t* size);
int get_symbol_address(const Symbol* sym, uint64_t* address);

// Writes the area as one JSON object; "File" and "Dir" are left out when
// they equal those of the previous area.
void write_code_area(OutputStream* out, const CodeArea* area, const CodeArea* prev);

