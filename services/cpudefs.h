// Machine-independent register layer: register definitions and their lookup
// by DWARF or EH-frame number, stack frames with the registers an unwinder
// saved, register access in any frame, the program counter, and the wire IDs
// of frames ("FP%d.%s") and registers ("R%d.%s", "R%d@%d.%s").
#pragma once

#include <cstddef>
#include <cstdint>

struct Context;
struct CodeArea;

// One named value of a register (for example a mode of a control field).
struct NamedRegisterValue {
    uint8_t* value;          // value bytes, the register's size
    const char* name;        // name, or null
    const char* description; // description, or null
};

// One register of a thread, or a group of registers.
struct RegisterDefinition {
    const char* name;            // register name; null ends a table
    size_t offset;               // byte offset in the thread's register buffer and in FrameRegisters
    size_t size;                 // bytes; 0 for a group or a bit field
    int16_t dwarf_id;            // DWARF number, -1 none
    int16_t eh_frame_id;         // EH-frame number, -1 none
    uint8_t big_endian;          // value bytes most significant first
    uint8_t fp_value;            // floating-point value
    uint8_t no_read;             // cannot be read
    uint8_t no_write;            // cannot be written
    uint8_t read_once;           // reading has an effect: read at most once
    uint8_t write_once;          // may be written once only
    uint8_t side_effects;        // access changes other state
    uint8_t volatile_value;      // changes without being written
    uint8_t left_to_right;       // bits are numbered from the left
    int first_bit;               // number of the first bit
    int* bits;                   // bit numbers inside the parent, ended by a negative number, or null
    RegisterDefinition* parent;  // enclosing register or group, or null
    NamedRegisterValue** values; // null-terminated named values, or null
    uint64_t memory_address;     // address when the register is mapped to memory, else 0
    const char* memory_context;  // context ID of that memory, or null
    const char* role;            // role text, or null
    const char* description;     // description, or null
};

// How a unit numbers its registers.
enum : uint8_t {
    REGNUM_DWARF = 1,    // DWARF register numbers
    REGNUM_EH_FRAME = 2, // EH-frame register numbers
};

struct RegisterIdScheme {
    uint16_t machine;   // ELF machine
    uint8_t abi;        // ABI
    uint8_t fp_abi;     // floating-point ABI
    uint8_t elf64;      // 64-bit ELF file
    uint8_t big_endian; // big-endian file
    uint8_t id_type;    // REGNUM_DWARF or REGNUM_EH_FRAME
};

// Size of a thread's register buffer and of each half of FrameRegisters.
inline constexpr size_t kRegisterBufferSize = 1424;

// The registers of one frame as the unwinder found them: values laid out like
// a thread's register buffer, then one validity byte per value byte (0xff known).
struct FrameRegisters {
    uint8_t data[kRegisterBufferSize];
    uint8_t mask[kRegisterBufferSize];
};
static_assert(sizeof(FrameRegisters) == 2848);

// One frame of a thread's stack.
struct StackFrame {
    int frame;            // frame number, 0 is the top
    int is_top_frame;     // the frame's registers are the thread's own
    int is_walked;        // the caller of this frame has been looked for
    int has_reg_data;     // registers of the frame are known
    int inlined;          // inlined call level
    CodeArea* area;       // call-site code area of an inlined call (owned), or null
    char* func_id;        // symbol ID of the inlined function (owned), or null
    Context* ctx;         // the thread
    uint64_t fp;          // frame address (CFA)
    FrameRegisters* regs; // saved registers (owned), or null
};

// Frame number that callers pass for the top frame, and that parsed IDs give
// when they name no frame.
inline constexpr int STACK_TOP_FRAME = -2;
inline constexpr int STACK_BOTTOM_FRAME = -3;
inline constexpr int STACK_NO_FRAME = -1;

// The register table of a thread, ended by a definition with a null name;
// null for a context without state.
RegisterDefinition* get_reg_definitions(Context* ctx);

// The definition for a register number of `scheme`; null with errno when the
// number names no register of a thread ("Invalid register ID").
RegisterDefinition* get_reg_by_id(Context* ctx, unsigned id, const RegisterIdScheme* scheme);

// Bytes [def->offset + offset, + size) of a register in a frame: the live
// thread for the top frame, the saved registers for others. 0, or -1 with
// errno (ERR_INV_CONTEXT, ERR_INV_DATA_SIZE, "Value of register %s is unknown
// in the selected frame").
int read_reg_bytes(StackFrame* frame, RegisterDefinition* def, unsigned offset, unsigned size, uint8_t* buf);
int write_reg_bytes(StackFrame* frame, RegisterDefinition* def, unsigned offset, unsigned size, const uint8_t* buf);

// A register of at most 8 bytes as an unsigned number in its byte order.
int read_reg_value(StackFrame* frame, RegisterDefinition* def, uint64_t* value);
int write_reg_value(StackFrame* frame, RegisterDefinition* def, uint64_t value);

// The program counter of a stopped thread; written back when it resumes.
int get_PC(Context* ctx, uint64_t* value);
int set_PC(Context* ctx, uint64_t value);
uint64_t get_regs_PC(Context* ctx);
void set_regs_PC(Context* ctx, uint64_t value);

// "FP%d.%s" in temporary memory.
const char* frame2id(Context* ctx, int frame);
// Parses a frame ID of a thread; -1 with ERR_INV_CONTEXT when it is none.
int id2frame(const char* id, Context** ctx, int* frame);

// "R%d.%s" for a frame below 0, else "R%d@%d.%s", in temporary memory.
const char* register2id(Context* ctx, int frame, RegisterDefinition* def);
// Parses a register ID; the frame is STACK_TOP_FRAME when the ID has none.
// -1 with ERR_INV_CONTEXT (malformed, unknown context, index out of range)
// or ERR_ALREADY_EXITED.
int id2register(const char* id, Context** ctx, int* frame, RegisterDefinition** def);
// Splits a register ID without resolving its context; `rest` points at the context ID.
int id2reg_num(const char* id, const char** rest, int* frame, unsigned* index);

// The software breakpoint instruction of the machine.
const uint8_t* get_break_instruction(Context* ctx, size_t* size);

// Single steps need no help from the machine layer here: mode 0 means the
// back end uses the kernel's single step.
int cpu_enable_stepping_mode(Context* ctx, uint32_t* mode);
int cpu_disable_stepping_mode(Context* ctx);

// Registers the machine's disassemblers with the CPU context.
void ini_cpu_disassembler(Context* cpu);

// Builds the register table of the machine; once, at start-up.
void ini_cpudefs();

// ---- provided by the machine layer ----
// The services reach the machine only through these; x86_64/ implements them.

// The machine's register table, ended by an entry whose name is null; a
// register's index here is its number in register IDs.
extern RegisterDefinition regs_index[];
// Entries in use in regs_index.
extern size_t regs_cnt;

// Builds regs_index: the base registers, the bit fields of eflags, then the
// sub-views of the vector registers. Once, at start-up.
void ini_cpudefs_mdep();

// The program counter definition (rip) of a thread; null for a context without state.
RegisterDefinition* get_PC_definition(Context* ctx);

// The register of the same role as an i386 DWARF or EH-frame number; null
// with errno ("Invalid register ID") for a number without one.
RegisterDefinition* get_386_reg_by_id(Context* ctx, unsigned id_type, unsigned id);

// Registers the "386" and "X86_64" disassemblers with a context.
void add_cpudefs_disassembler(Context* cpu);

// The fallback unwinder for code without call-frame information: fills the
// caller frame's PC, SP and BP (and, for a top frame in a known state, the
// registers the code has not touched) and sets the frame's frame address. 0
// on success, also when no caller is found (then nothing is written); -1
// with errno when a write into the caller or a needed code read fails.
int crawl_stack_frame(StackFrame* frame, StackFrame* down);
