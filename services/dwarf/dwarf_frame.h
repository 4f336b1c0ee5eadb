// Call frame information: the CIEs and FDEs of ".debug_frame" and ".eh_frame"
// indexed per section, the rules in force at a code address computed by
// running the frame instructions, and those rules turned into programs of the
// location-command machine (the caller's frame address and every register
// the caller's frame can restore). Results stay in globals until the next
// lookup. Dispatch thread only; one lookup at a time.
//
// This header includes neither the object cache nor the register layer: the
// frame reader and the command generator live in separate units, each
// including only the half it needs.
#pragma once

#include <cstdint>
#include <vector>

#include "services/elf/elf.h"

struct Context;
struct StackTracingCommandSequence;
struct StackTracingInfo;

enum : uint32_t {
    RULE_UNDEFINED = 0,
    RULE_OFFSET = 1,
    RULE_SAME_VALUE = 2,
    RULE_REGISTER = 3,
    RULE_EXPRESSION = 4,
    RULE_VAL_OFFSET = 5,
    RULE_VAL_EXPRESSION = 6,
};

// One register's rule: `offset` is the offset, the register number or the
// expression length, by kind.
struct RegisterRule {
    uint32_t rule;
    int32_t offset;
    const uint8_t* expression;
};

// A rule set. CFA rule 0 none, 1 register plus offset, 4 expression.
struct RegisterRules {
    int32_t cfa_rule;
    int32_t cfa_offset;
    int32_t cfa_register;
    const uint8_t* cfa_expression;
    std::vector<RegisterRule> regs; // indexed by register number
};

// Register numbers above this name no register of any machine the agent
// knows; a rule for one is dropped (and a CFA or source register beyond it
// is unknown) instead of growing the rule array to the number.
inline constexpr uint64_t kFrameMaxRegister = 4096;

// The reading state of one section search.
struct FrameReadState {
    Context* ctx;
    ElfSection* section;      // the frame section
    ElfSection* text_section; // code section of the address looked up, or null
    uint16_t machine;
    uint8_t os_abi;
    uint8_t elf64;
    uint8_t big_endian;
    uint8_t id_type; // 1 ".debug_frame" numbering, 2 ".eh_frame"
    int eh_frame;
    uint8_t version;
    uint8_t address_size;
    uint8_t segment_size;
    uint64_t code_alignment;
    int64_t data_alignment;
    uint64_t return_address_register;
    const char* augmentation; // null when empty
    uint64_t eh_data;
    uint8_t prh_encoding;  // personality
    uint8_t addr_encoding; // FDE pointers
    uint8_t lsda_encoding;
    uint64_t fde_aug_length;
    const uint8_t* fde_aug_data;
    int64_t cie_pos; // offset of the CIE last read, -1 none
    uint64_t location;
    ElfSection* loc_section; // section of the FDE's start address
};

namespace dwarf_frame {
extern FrameReadState rules;
extern RegisterRules frame_regs;
// The rule of `reg` in `set`, created with the machine's default when new.
// Null for a number beyond kFrameMaxRegister.
RegisterRule* get_reg(RegisterRules* set, uint64_t reg);
// Resets the reading state and the rule sets for a file.
void reset_rules(Context* ctx, ElfFile* file, uint8_t id_type);
} // namespace dwarf_frame

// Results of the last lookup.
extern StackTracingCommandSequence* dwarf_stack_trace_fp;
extern StackTracingCommandSequence** dwarf_stack_trace_regs;
extern int dwarf_stack_trace_regs_cnt;
extern uint64_t dwarf_stack_trace_addr;
extern uint64_t dwarf_stack_trace_size;

// Looks up the rules for link-time address `addr` of `file` (in `section`
// when known) and leaves the commands in the globals above; no commands in
// the frame-address sequence when nothing covers the address. Raises.
void get_dwarf_stack_frame_info(Context* ctx, ElfFile* file, ElfSection* section, uint64_t addr);

// Builds every sequence of the current rule set (`dwarf_frame::rules`,
// `dwarf_frame::frame_regs`).
void generate_commands();
// The fixed rules of a ".plt" section that no frame information covers.
void generate_plt_section_commands(Context* ctx, ElfFile* file, ElfSection* plt, uint64_t addr);
// Whether the frame-address sequence of the last lookup has commands.
bool dwarf_stack_trace_fp_has_commands();
// Empties the output globals (creating the frame-address sequence).
void reset_stack_trace_outputs();

// The unwinding information of run-time address `addr` of the context's
// process from its file's frame information: 0 with a record (valid until
// the next call) or with null when nothing covers it, -1 with errno.
int get_dwarf_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info);
