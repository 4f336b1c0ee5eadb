/*
 * Gives the services access to registers by definition, by debug-information number and by textual
 * ID, on top of the back end's register cache. Value reads and writes convert between a 64-bit
 * integer and bytes in the register's own order, then go through the byte functions, which choose
 * between the live thread for the top frame and the values saved in the frame record for the
 * others. The PC functions skip frames and go straight to the thread. The ID functions turn frames
 * and registers into strings and back, with a register identified by its position in regs_index,
 * so that table's order must not change while IDs are in use. The number maps are built once and
 * shared by later lookups.
 */
#include "services/cpudefs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/context.h"
#include "services/context_backend.h"

namespace {

// The x86 INT3 instruction, a single byte, so it can replace the start of an instruction of any
// length.
const uint8_t BREAK_INST[] = {0xcc};

// Number-to-definition maps, built from the table on first use.
std::vector<RegisterDefinition*> dwarf_map;
std::vector<RegisterDefinition*> eh_frame_map;
// Set once the maps are complete and never cleared, so numbers changed in regs_index after the
// first lookup are not noticed.
bool maps_built = false;

// The first pass finds the highest number of each kind to size the maps, the second fills them. A
// highest number of 16 gives 17 slots, indexed 0 to 16; numbers no register has stay null.
void build_maps() {
    if (maps_built)
        return;
    int max_dwarf = -1;
    int max_eh = -1;
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        if (r->dwarf_id > max_dwarf)
            max_dwarf = r->dwarf_id;
        if (r->eh_frame_id > max_eh)
            max_eh = r->eh_frame_id;
    }
    // When no register has a number the maximum is still -1 and the map gets size 0, so each
    // lookup fails its range test.
    dwarf_map.assign(static_cast<size_t>(max_dwarf + 1), nullptr);
    eh_frame_map.assign(static_cast<size_t>(max_eh + 1), nullptr);
    // The first register with a number keeps it.
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        if (r->dwarf_id >= 0 && dwarf_map[static_cast<size_t>(r->dwarf_id)] == nullptr)
            dwarf_map[static_cast<size_t>(r->dwarf_id)] = r;
        if (r->eh_frame_id >= 0 && eh_frame_map[static_cast<size_t>(r->eh_frame_id)] == nullptr)
            eh_frame_map[static_cast<size_t>(r->eh_frame_id)] = r;
    }
    maps_built = true;
}

int fail(int code) {
    errno = code;
    return -1;
}

int fail_msg(const char* msg) {
    set_errno(ERR_OTHER, msg);
    return -1;
}

// Builds the value from the most significant byte down. The little-endian bytes 34 12 are taken
// from index 1 first: 0x12, then 0x12 << 8 | 0x34 = 0x1234. Callers keep n at 8 or less; n of 0
// gives 0.
uint64_t assemble(const uint8_t* b, size_t n, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        size_t k = big_endian ? i : n - 1 - i;
        v = (v << 8) | b[k];
    }
    return v;
}

// The inverse of assemble, taking the value's lowest byte first. Bits that do not fit are dropped:
// 0x12345 in two bytes becomes 0x2345. n must not exceed 8, as a shift by 64 would be undefined.
void disassemble(uint64_t v, uint8_t* b, size_t n, bool big_endian) {
    for (size_t i = 0; i < n; i++) {
        size_t k = big_endian ? n - 1 - i : i;
        b[k] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Reads decimal digits; false when there are none.
bool read_decimal(const char*& s, long* value) {
    if (*s < '0' || *s > '9')
        return false;
    long v = 0;
    while (*s >= '0' && *s <= '9') {
        // Tested before the multiplication, so the result is at most 100000000 * 10 + 9 =
        // 1000000009, which also fits the int the callers cast it to. A longer number is refused,
        // with the position already moved past some digits.
        if (v > 100000000)
            return false;
        v = v * 10 + (*s++ - '0');
    }
    *value = v;
    return true;
}

// The table ends at the entry with a null name, which is not counted.
size_t reg_count() {
    size_t n = 0;
    while (regs_index[n].name != nullptr) n++;
    return n;
}

} // namespace

// A process context has no registers of its own and gets null; errno is not set here.
RegisterDefinition* get_reg_definitions(Context* ctx) {
    if (!context_has_state(ctx))
        return nullptr;
    return regs_index;
}

RegisterDefinition* get_reg_by_id(Context* ctx, unsigned id, const RegisterIdScheme* scheme) {
    if (scheme != nullptr && scheme->machine == 3)
        return get_386_reg_by_id(ctx, scheme->id_type, id);
    RegisterDefinition* def = nullptr;
    if (context_has_state(ctx) && scheme != nullptr) {
        build_maps();
        const std::vector<RegisterDefinition*>* map = nullptr;
        if (scheme->id_type == REGNUM_DWARF)
            map = &dwarf_map;
        if (scheme->id_type == REGNUM_EH_FRAME)
            map = &eh_frame_map;
        // A number past the end of the map and a gap inside it both leave def null, as do a null
        // scheme, an unknown ID type and a context without registers. They all end in the same
        // error below.
        if (map != nullptr && id < map->size())
            def = (*map)[id];
    }
    if (def == nullptr)
        set_errno(ERR_OTHER, "Invalid register ID");
    return def;
}

int read_reg_bytes(StackFrame* frame, RegisterDefinition* def, unsigned offset, unsigned size, uint8_t* buf) {
    if (frame == nullptr || def == nullptr)
        return fail(ERR_INV_CONTEXT);
    // The top frame has the thread's current registers, so its bytes come from the back end and
    // the frame's saved copy is not consulted.
    if (frame->is_top_frame)
        return context_read_reg(frame->ctx, def, offset, size, buf);
    if (frame->regs == nullptr)
        return fail(ERR_INV_CONTEXT);
    // The same index serves data and mask. It is checked against the buffer size before the loop
    // below uses it.
    const size_t start = def->offset + offset;
    if (start + size > kRegisterBufferSize)
        return fail(ERR_INV_DATA_SIZE);
    for (size_t i = 0; i < size; i++) {
        // A byte counts as known only when its whole mask is 0xff, and a single unknown byte fails
        // the read, so no partly valid value is returned.
        if (frame->regs->mask[start + i] != 0xff) {
            set_fmt_errno(ERR_OTHER, "Value of register %s is unknown in the selected frame", def->name);
            return -1;
        }
    }
    // Comes after the mask test, so a range running past the register reports an unknown value if
    // the bytes beyond it are unknown, and a size error only if they are known.
    if (static_cast<size_t>(offset) + size > def->size)
        return fail(ERR_INV_DATA_SIZE);
    // A null buffer turns the call into a test of whether the bytes are known.
    if (buf != nullptr)
        std::memcpy(buf, frame->regs->data + start, size);
    return 0;
}

// For the top frame this changes the thread's registers. For the others it changes only the frame
// record, and the target is not touched.
int write_reg_bytes(StackFrame* frame, RegisterDefinition* def, unsigned offset, unsigned size, const uint8_t* buf) {
    if (frame == nullptr || def == nullptr)
        return fail(ERR_INV_CONTEXT);
    if (frame->is_top_frame)
        return context_write_reg(frame->ctx, def, offset, size, buf);
    if (frame->regs == nullptr) {
        if (!context_has_state(frame->ctx))
            return fail(ERR_INV_CONTEXT);
        // Zero-filled means every mask byte is 0, so all registers of the frame are unknown except
        // the bytes written below. The frame record holds the block from here on.
        frame->regs = static_cast<FrameRegisters*>(loc_alloc_zero(sizeof(FrameRegisters)));
    }
    const size_t start = def->offset + offset;
    if (static_cast<size_t>(offset) + size > def->size || start + size > kRegisterBufferSize)
        return fail(ERR_INV_DATA_SIZE);
    std::memcpy(frame->regs->data + start, buf, size);
    // Marks exactly the written bytes as known, which is what lets read_reg_bytes return them.
    std::memset(frame->regs->mask + start, 0xff, size);
    return 0;
}

int read_reg_value(StackFrame* frame, RegisterDefinition* def, uint64_t* value) {
    if (def == nullptr) {
        set_errno(ERR_INV_CONTEXT, "Invalid register");
        return -1;
    }
    if (frame == nullptr) {
        set_errno(ERR_INV_CONTEXT, "Invalid stack frame");
        return -1;
    }
    if (def->size > 8)
        return fail(ERR_INV_DATA_SIZE);
    uint8_t buf[8] = {};
    // A register of size 0 is not read at all and yields the value 0.
    if (def->size > 0 && read_reg_bytes(frame, def, 0, static_cast<unsigned>(def->size), buf) < 0)
        return -1;
    // With a null value pointer the call only checks that the register can be read.
    if (value != nullptr)
        *value = assemble(buf, def->size, def->big_endian != 0);
    return 0;
}

int write_reg_value(StackFrame* frame, RegisterDefinition* def, uint64_t value) {
    if (def == nullptr) {
        set_errno(ERR_INV_CONTEXT, "Invalid register");
        return -1;
    }
    if (frame == nullptr) {
        set_errno(ERR_INV_CONTEXT, "Invalid stack frame");
        return -1;
    }
    if (def->size > 8)
        return fail(ERR_INV_DATA_SIZE);
    uint8_t buf[8] = {};
    // The value is cut to the register's size without an error, so callers that care must check
    // the range themselves.
    disassemble(value, buf, def->size, def->big_endian != 0);
    return write_reg_bytes(frame, def, 0, static_cast<unsigned>(def->size), buf);
}

int get_PC(Context* ctx, uint64_t* value) {
    RegisterDefinition* def = get_PC_definition(ctx);
    if (def == nullptr)
        return fail_msg("Cannot read PC: no such register");
    if (def->size > 8)
        return fail_msg("Cannot read PC: register is too large");
    uint8_t buf[8] = {};
    if (context_read_reg(ctx, def, 0, static_cast<unsigned>(def->size), buf) < 0)
        return -1;
    *value = assemble(buf, def->size, def->big_endian != 0);
    return 0;
}

int set_PC(Context* ctx, uint64_t value) {
    RegisterDefinition* def = get_PC_definition(ctx);
    if (def == nullptr)
        return fail_msg("Cannot write PC: no such register");
    if (def->size > 8)
        return fail_msg("Cannot write PC: register is too large");
    uint8_t buf[8] = {};
    disassemble(value, buf, def->size, def->big_endian != 0);
    return context_write_reg(ctx, def, 0, static_cast<unsigned>(def->size), buf);
}

// A failed read also gives 0, so the result cannot be told from a real PC of 0. Use get_PC where
// the difference matters.
uint64_t get_regs_PC(Context* ctx) {
    uint64_t pc = 0;
    if (get_PC(ctx, &pc) < 0)
        return 0;
    return pc;
}

// The result of set_PC is dropped, so a caller that must know whether the write worked has to call
// set_PC itself.
void set_regs_PC(Context* ctx, uint64_t value) { set_PC(ctx, value); }

// IDs are cut to 255 characters, like context IDs.
static const char* cut_id(char* buf) {
    // Needs a buffer of at least 256 bytes. A context ID of 255 characters after "FP3." makes 259,
    // so the last four are lost. The copy is needed because the buffer is a local of the caller.
    buf[255] = 0;
    return tmp_strdup(buf);
}

const char* frame2id(Context* ctx, int frame) {
    char buf[300];
    std::snprintf(buf, sizeof(buf), "FP%d.%s", frame, ctx->id);
    return cut_id(buf);
}

// Reverses frame2id: "FP2.P12.34" gives frame 2 and the context P12.34, since only the dot right
// after the number separates the two. The outputs are written only on success, and the frame
// number is not checked against the thread's stack.
int id2frame(const char* id, Context** ctx, int* frame) {
    if (id == nullptr || id[0] != 'F' || id[1] != 'P')
        return fail(ERR_INV_CONTEXT);
    const char* s = id + 2;
    long n = 0;
    if (!read_decimal(s, &n) || *s != '.')
        return fail(ERR_INV_CONTEXT);
    Context* c = id2ctx(s + 1);
    if (c == nullptr || !context_has_state(c))
        return fail(ERR_INV_CONTEXT);
    *ctx = c;
    *frame = static_cast<int>(n);
    return 0;
}

const char* register2id(Context* ctx, int frame, RegisterDefinition* def) {
    char buf[300];
    const int index = static_cast<int>(def - regs_index);
    if (frame < 0)
        std::snprintf(buf, sizeof(buf), "R%d.%s", index, ctx->id);
    else
        std::snprintf(buf, sizeof(buf), "R%d@%d.%s", index, frame, ctx->id);
    return cut_id(buf);
}

// Checks only the form of the ID, neither the index nor the context. *rest points into id itself
// and is valid only as long as that string.
int id2reg_num(const char* id, const char** rest, int* frame, unsigned* index) {
    if (id == nullptr || id[0] != 'R')
        return fail(ERR_INV_CONTEXT);
    const char* s = id + 1;
    long n = 0;
    if (!read_decimal(s, &n))
        return fail(ERR_INV_CONTEXT);
    // An ID without an "@" part stands for the top frame.
    long f = STACK_TOP_FRAME;
    if (*s == '@') {
        s++;
        if (!read_decimal(s, &f))
            return fail(ERR_INV_CONTEXT);
    }
    if (*s != '.')
        return fail(ERR_INV_CONTEXT);
    *rest = s + 1;
    *frame = static_cast<int>(f);
    *index = static_cast<unsigned>(n);
    return 0;
}

// Can succeed with *def null: a context without registers has no table to index, so callers must
// test *def before using it.
int id2register(const char* id, Context** ctx, int* frame, RegisterDefinition** def) {
    const char* rest = nullptr;
    int f = 0;
    unsigned index = 0;
    if (id2reg_num(id, &rest, &f, &index) < 0)
        return -1;
    Context* c = id2ctx(rest);
    if (c == nullptr)
        return fail(ERR_INV_CONTEXT);
    if (c->exited)
        return fail(ERR_ALREADY_EXITED);
    RegisterDefinition* defs = get_reg_definitions(c);
    // An index past the table is as malformed as any other bad ID.
    if (defs != nullptr && index >= reg_count())
        return fail(ERR_INV_CONTEXT);
    *ctx = c;
    *frame = f;
    *def = defs != nullptr ? defs + index : nullptr;
    return 0;
}

// Returns a static array that the caller must not free. The context is ignored, as the instruction
// is the same for all.
const uint8_t* get_break_instruction(Context*, size_t* size) {
    *size = sizeof(BREAK_INST);
    return BREAK_INST;
}

// Changes nothing in the target and cannot fail; the caller gets mode 0.
int cpu_enable_stepping_mode(Context*, uint32_t* mode) {
    *mode = 0;
    return 0;
}

int cpu_disable_stepping_mode(Context*) { return 0; }

void ini_cpu_disassembler(Context* cpu) { add_cpudefs_disassembler(cpu); }

void ini_cpudefs() { ini_cpudefs_mdep(); }
