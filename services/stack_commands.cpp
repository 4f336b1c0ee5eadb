// Frame rules into programs of the location-command machine.
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf_map.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"

using dwarf_frame::frame_regs;
using dwarf_frame::rules;

// Turns the frame rules held in frame_regs and rules into small stack-machine programs: one
// computes the frame address, the others each recover a register of the calling frame. Every
// program is assembled in one shared scratch list and then copied into output sequences that live
// in globals and are reused by later lookups. get_dwarf_stack_tracing_info maps the address, has
// the rules read and hands out those globals, so a result lasts only until the next lookup.
// reset_stack_trace_outputs must have run before generate_commands, which stores into the sequence
// created there. Errors are raised as exceptions and caught at that entry point.
StackTracingCommandSequence* dwarf_stack_trace_fp = nullptr;
StackTracingCommandSequence** dwarf_stack_trace_regs = nullptr;
int dwarf_stack_trace_regs_cnt = 0;
// Start and size of the code range the programs hold for, as link-time addresses; the lookup
// converts the start to run time.
uint64_t dwarf_stack_trace_addr = 0;
uint64_t dwarf_stack_trace_size = 0;

namespace {

// Scratch program that the add functions append to. It must be cleared before each new program, or
// the commands of the previous one would run first.
std::vector<StackTracingCommand> trace_cmds;
// Allocated slots of dwarf_stack_trace_regs. This can exceed the published count, because
// sequences outlive a reset.
int trace_regs_max = 0;
// Room of each sequence, by slot; the frame-address sequence's apart.
int fp_max = 0;
// Runs parallel to dwarf_stack_trace_regs, so both have to grow together.
std::vector<int> regs_max;

[[noreturn]] void invalid_frame() { str_exception(ERR_INV_DWARF, "Invalid .debug_frame"); }

RegisterIdScheme scheme() {
    RegisterIdScheme s{};
    s.machine = rules.machine;
    s.abi = rules.os_abi;
    s.elf64 = rules.elf64;
    s.big_endian = rules.big_endian;
    s.id_type = rules.id_type;
    return s;
}

RegisterDefinition* reg_by_id(int64_t id) {
    // RULE_REGISTER passes a signed rule offset; a negative one must not turn into a large
    // unsigned register number.
    if (id < 0)
        return nullptr;
    const RegisterIdScheme s = scheme();
    return get_reg_by_id(rules.ctx, static_cast<unsigned>(id), &s);
}

void add(int cmd) {
    StackTracingCommand c{};
    c.cmd = cmd;
    trace_cmds.push_back(c);
}

void add_num(int64_t num) {
    StackTracingCommand c{};
    c.cmd = SFT_CMD_NUMBER;
    c.num = num;
    trace_cmds.push_back(c);
}

void add_reg(RegisterDefinition* reg, int cmd = SFT_CMD_REGISTER) {
    StackTracingCommand c{};
    c.cmd = cmd;
    c.reg = reg;
    trace_cmds.push_back(c);
}

void add_read(int64_t size) {
    StackTracingCommand c{};
    c.cmd = SFT_CMD_RD_MEM;
    c.num = size;
    c.big_endian = rules.big_endian;
    trace_cmds.push_back(c);
}

// Copies the program into a sequence of room `*max`, grown to fit.
void store(StackTracingCommandSequence* seq, int* max, RegisterDefinition* reg) {
    const int n = static_cast<int>(trace_cmds.size());
    if (n > *max) {
        seq->cmds = static_cast<StackTracingCommand*>(loc_realloc(seq->cmds, sizeof(StackTracingCommand) * n));
        *max = n;
    }
    if (n > 0)
        std::memcpy(seq->cmds, trace_cmds.data(), sizeof(StackTracingCommand) * n);
    // Set even when the program is empty: a count of 0 is how the frame-address sequence says that
    // no frame could be computed.
    seq->cmds_cnt = n;
    seq->reg = reg;
}

StackTracingCommandSequence* new_sequence(int room) {
    auto* seq = static_cast<StackTracingCommandSequence*>(loc_alloc_zero(sizeof(StackTracingCommandSequence)));
    seq->cmds = static_cast<StackTracingCommand*>(loc_alloc_zero(sizeof(StackTracingCommand) * room));
    return seq;
}

void store_register_sequence(RegisterDefinition* reg) {
    if (dwarf_stack_trace_regs_cnt >= trace_regs_max) {
        const int grown = trace_regs_max + 16;
        dwarf_stack_trace_regs = static_cast<StackTracingCommandSequence**>(
            loc_realloc(dwarf_stack_trace_regs, sizeof(StackTracingCommandSequence*) * grown));
        // New slots must be null, because the test below uses null to tell a slot never used from
        // one whose sequence can be reused.
        for (int i = trace_regs_max; i < grown; i++) dwarf_stack_trace_regs[i] = nullptr;
        regs_max.resize(grown, 0);
        trace_regs_max = grown;
    }
    const int slot = dwarf_stack_trace_regs_cnt++;
    if (dwarf_stack_trace_regs[slot] == nullptr) {
        dwarf_stack_trace_regs[slot] = new_sequence(1);
        regs_max[slot] = 1;
    }
    store(dwarf_stack_trace_regs[slot], &regs_max[slot], reg);
}

void add_dwarf_expression_commands(const uint8_t* expression, int32_t length) {
    ElfSection* section = rules.section;
    // The expression has to lie wholly inside the section. The length is compared with the bytes
    // left rather than added to the position, which could overflow: in a section of 100 bytes,
    // position 90 with length 20 fails because 20 exceeds 10.
    if (section == nullptr || section->data == nullptr || expression < section->data || length < 0 ||
        static_cast<uint64_t>(expression - section->data) > section->size ||
        static_cast<uint64_t>(length) > section->size - static_cast<uint64_t>(expression - section->data))
        invalid_frame();
    // The expression is read through the shared DWARF reader, so its position is kept and put back
    // after the last operation.
    const uint64_t saved = dio_GetPos();
    const uint64_t start = static_cast<uint64_t>(expression - section->data);
    const uint64_t end = start + static_cast<uint64_t>(length);
    dio_SetPos(start);
    while (dio_GetPos() < end) {
        const uint8_t op = dio_ReadU1();
        if (op >= OP_lit0 && op <= OP_lit31) {
            add_num(op - OP_lit0);
            continue;
        }
        if ((op >= OP_reg0 && op <= OP_reg31) || op == OP_regx || (op >= OP_breg0 && op <= OP_breg31) ||
            op == OP_bregx) {
            uint64_t id = 0;
            if (op == OP_regx || op == OP_bregx) {
                id = dio_ReadU8LEB128();
            } else {
                id = op < OP_breg0 ? op - OP_reg0 : op - OP_breg0;
            }
            const bool based = op >= OP_breg0;
            const int64_t offset = based ? dio_ReadS8LEB128() : 0;
            // The limit is checked on the full 64-bit number, before reg_by_id narrows it to
            // unsigned.
            RegisterDefinition* reg = id > kFrameMaxRegister ? nullptr : reg_by_id(static_cast<int64_t>(id));
            if (reg == nullptr)
                str_exception(errno != 0 ? errno : ERR_OTHER, "Cannot read DWARF frame info");
            add_reg(reg);
            // A zero offset adds no commands. A based register 7 with offset 8 becomes three:
            // register 7, number 8, add.
            if (offset != 0) {
                add_num(offset);
                add(SFT_CMD_ADD);
            }
            continue;
        }
        switch (op) {
        case OP_addr: {
            ElfSection* target = nullptr;
            const uint64_t addr = dio_ReadAddressX(&target, rules.address_size);
            // The mapping reports failure through errno, so a stale value has to be cleared first.
            // The program then holds an absolute run-time address, valid only for this context.
            errno = 0;
            const uint64_t run_time = elf_map_to_run_time_address(rules.ctx, section->file, target, addr);
            if (errno != 0)
                str_exception(errno, "Cannot get object run-time address");
            add_num(static_cast<int64_t>(run_time));
            break;
        }
        case OP_deref:
            add_read(rules.address_size);
            break;
        case OP_const1u:
            add_num(dio_ReadU1());
            break;
        case OP_const1s:
            // The narrow signed cast extends the sign: byte 0xFF gives -1 here but 255 for
            // OP_const1u. The 2- and 4-byte forms work alike.
            add_num(static_cast<int8_t>(dio_ReadU1()));
            break;
        case OP_const2u:
            add_num(dio_ReadU2());
            break;
        case OP_const2s:
            add_num(static_cast<int16_t>(dio_ReadU2()));
            break;
        case OP_const4u:
            add_num(dio_ReadU4());
            break;
        case OP_const4s:
            add_num(static_cast<int32_t>(dio_ReadU4()));
            break;
        // One case serves both, since a full 64-bit value has the same bits whether signed or not.
        case OP_const8u:
        case OP_const8s:
            add_num(static_cast<int64_t>(dio_ReadU8()));
            break;
        case OP_constu:
            add_num(static_cast<int64_t>(dio_ReadU8LEB128()));
            break;
        case OP_consts:
            add_num(dio_ReadS8LEB128());
            break;
        case OP_and:
            add(SFT_CMD_AND);
            break;
        case OP_minus:
            add(SFT_CMD_SUB);
            break;
        case OP_or:
            add(SFT_CMD_OR);
            break;
        case OP_plus:
            add(SFT_CMD_ADD);
            break;
        case OP_plus_uconst:
            add_num(static_cast<int64_t>(dio_ReadU8LEB128()));
            add(SFT_CMD_ADD);
            break;
        case OP_shl:
            add(SFT_CMD_SHL);
            break;
        case OP_ge:
            add(SFT_CMD_GE);
            break;
        case OP_gt:
            add(SFT_CMD_GT);
            break;
        case OP_le:
            add(SFT_CMD_LE);
            break;
        case OP_lt:
            add(SFT_CMD_LT);
            break;
        case OP_deref_size:
            add_read(dio_ReadU1());
            break;
        case OP_nop:
            break;
        // The operand length of an unknown operation is unknown too, so the rest of the expression
        // cannot be read and the whole translation is given up.
        default:
            trace(LOG_ALWAYS, "Unsupported DWARF expression op 0x%02x", op);
            str_exception(ERR_UNSUPPORTED, "Unsupported DWARF expression op");
        }
    }
    dio_SetPos(saved);
}

// Builds the program that yields the caller's value of `dst`. `src` is the register that still
// holds it under RULE_SAME_VALUE; it differs from `dst` for the return address, where `dst` is the
// program counter.
void generate_register_commands(const RegisterRule& rule, RegisterDefinition* dst, RegisterDefinition* src) {
    if (dst == nullptr)
        return;
    trace_cmds.clear();
    switch (rule.rule) {
    // The value was saved in memory at the frame address plus the offset. For offset -8 and an
    // 8-byte register the program is: frame address, -8, add, read 8 bytes.
    case RULE_OFFSET:
        add(SFT_CMD_FP);
        if (rule.offset != 0) {
            add_num(rule.offset);
            add(SFT_CMD_ADD);
        }
        add_read(static_cast<int64_t>(dst->size));
        break;
    // Here the computed address is itself the register's value, so no memory read follows.
    case RULE_VAL_OFFSET:
        add(SFT_CMD_FP);
        if (rule.offset != 0) {
            add_num(rule.offset);
            add(SFT_CMD_ADD);
        }
        break;
    case RULE_SAME_VALUE:
        if (src == nullptr)
            return;
        add_reg(src);
        break;
    case RULE_REGISTER: {
        RegisterDefinition* from = reg_by_id(rule.offset);
        if (from != nullptr)
            add_reg(from);
        break;
    }
    // DWARF evaluates register expressions with the frame address already on the stack, so it is
    // pushed first. For expression rules the offset field carries the expression's length in
    // bytes.
    case RULE_EXPRESSION:
        add(SFT_CMD_FP);
        add_dwarf_expression_commands(rule.expression, rule.offset);
        add_read(static_cast<int64_t>(dst->size));
        break;
    case RULE_VAL_EXPRESSION:
        add(SFT_CMD_FP);
        add_dwarf_expression_commands(rule.expression, rule.offset);
        break;
    default:
        invalid_frame();
    }
    // The correction works on the value the rule's commands leave on the stack, so it has to come
    // after them: a recovered 0x1000 becomes 0x1008.
    if (rules.machine == 189 && dst->dwarf_id == 32 && rules.return_address_register == 15) {
        add_num(8);
        add(SFT_CMD_ADD);
    }
    // Clears bit 0 of the recovered value, so 0x8001 becomes 0x8000; on ARM that bit selects the
    // Thumb instruction set and is not part of the address.
    if (rules.machine == 40 && dst->dwarf_id == 15) {
        add_num(static_cast<int64_t>(0xFFFFFFFEull));
        add(SFT_CMD_AND);
    }
    if (!trace_cmds.empty())
        store_register_sequence(dst);
}

} // namespace

bool dwarf_stack_trace_fp_has_commands() {
    return dwarf_stack_trace_fp != nullptr && dwarf_stack_trace_fp->cmds_cnt > 0;
}

// Counts go to zero but the storage stays for the next lookup. The frame-address sequence is
// created here on first use.
void reset_stack_trace_outputs() {
    if (dwarf_stack_trace_fp == nullptr) {
        dwarf_stack_trace_fp = new_sequence(1);
        fp_max = 1;
    }
    dwarf_stack_trace_fp->cmds_cnt = 0;
    dwarf_stack_trace_fp->reg = nullptr;
    dwarf_stack_trace_regs_cnt = 0;
    dwarf_stack_trace_addr = 0;
    dwarf_stack_trace_size = 0;
}

void generate_commands() {
    dwarf_stack_trace_regs_cnt = 0;
    RegisterRule* ra = dwarf_frame::get_reg(&frame_regs, rules.return_address_register);
    // The return address is handled first and aimed at the program counter, so its program, if
    // there is one, takes slot 0.
    if (ra != nullptr && ra->rule != RULE_UNDEFINED) {
        const RegisterRule rule = *ra;
        generate_register_commands(rule, get_PC_definition(rules.ctx),
                                   reg_by_id(static_cast<int64_t>(rules.return_address_register)));
    }
    for (size_t i = 0; i < frame_regs.regs.size(); i++) {
        const RegisterRule rule = frame_regs.regs[i];
        // An undefined rule means the caller's value cannot be recovered, so the register gets no
        // program.
        if (rule.rule == RULE_UNDEFINED)
            continue;
        RegisterDefinition* def = reg_by_id(static_cast<int64_t>(i));
        generate_register_commands(rule, def, def);
    }
    trace_cmds.clear();
    switch (frame_regs.cfa_rule) {
    case 1: {
        RegisterDefinition* reg = reg_by_id(frame_regs.cfa_register);
        // Leaves the scratch list empty, so a frame address without commands is stored and the
        // lookup reports no information instead of an error.
        if (reg == nullptr)
            break;
        add_reg(reg, rules.machine == 44 && reg->dwarf_id == 41 ? SFT_CMD_RD_REG_LINK : SFT_CMD_REGISTER);
        if (frame_regs.cfa_offset != 0) {
            add_num(frame_regs.cfa_offset);
            add(SFT_CMD_ADD);
        }
        break;
    }
    // Unlike a register expression, this one starts without the frame address on the stack,
    // because it is what defines that address.
    case 4:
        add_dwarf_expression_commands(frame_regs.cfa_expression, frame_regs.cfa_offset);
        break;
    default:
        invalid_frame();
    }
    store(dwarf_stack_trace_fp, &fp_max, nullptr);
}

// Sets frame rules by hand for an address in a procedure linkage table, choosing them by the
// position within it. `addr` must not be below the section start, since the difference is
// unsigned.
void generate_plt_section_commands(Context* ctx, ElfFile* file, ElfSection* plt, uint64_t addr) {
    dwarf_frame::reset_rules(ctx, file, 1);
    const uint64_t d = addr - plt->address;
    switch (file->machine) {
    case 3:
    case 62: {
        const bool wide = file->machine == 62;
        const int32_t slot = wide ? 8 : 4;
        int32_t offset = 0;
        // Counts the stack slots in use at this instruction. The first 16 bytes are the common
        // entry, reached with two slots and holding three after its first push. Later 16-byte
        // entries push one slot, which is in place past byte 10: on x86-64, d = 22 gives 22 % 16 =
        // 6 and offset 8, while d = 27 gives 11 and offset 16.
        if (d == 0) {
            offset = 2 * slot;
        } else if (d <= 15) {
            offset = 3 * slot;
        } else {
            offset = d % 16 > 10 ? 2 * slot : slot;
        }
        frame_regs.cfa_rule = 1;
        // DWARF numbers of the stack pointer: 7 on x86-64, 4 on 32-bit x86. The return-address
        // columns below are 16 and 8.
        frame_regs.cfa_register = wide ? 7 : 4;
        frame_regs.cfa_offset = offset;
        rules.return_address_register = wide ? 16 : 8;
        RegisterRule* ra = dwarf_frame::get_reg(&frame_regs, rules.return_address_register);
        ra->rule = RULE_OFFSET;
        // The return address sits just under the frame address. At d = 16 on x86-64 the frame
        // address is the stack pointer plus 8, so it is read at the stack pointer itself.
        ra->offset = -slot;
        break;
    }
    // On these machines a call leaves the return address in a register, so the stub is described
    // by a stack register and a return register, with no memory slot for either.
    case 20:
    case 21:
    case 40:
    case 183:
    case 189: {
        int32_t cfa = 1;
        uint64_t ra = 0;
        switch (file->machine) {
        case 20:
            ra = 108;
            break;
        case 21:
            ra = 65;
            break;
        case 40:
            cfa = 13;
            ra = 14;
            break;
        case 183:
            cfa = 31;
            ra = 30;
            break;
        default:
            ra = 15;
            break;
        }
        frame_regs.cfa_rule = 1;
        frame_regs.cfa_register = cfa;
        rules.return_address_register = ra;
        dwarf_frame::get_reg(&frame_regs, ra);
        break;
    }
    default:
        return;
    }
    generate_commands();
    if (dwarf_stack_trace_fp_has_commands()) {
        dwarf_stack_trace_addr = addr;
        // The offset chosen above fits this one instruction position, so the result must not be
        // reused for neighbouring addresses.
        dwarf_stack_trace_size = 1;
    }
}

int get_dwarf_stack_tracing_info(Context* ctx, uint64_t addr, StackTracingInfo** info) {
    // One static result serves every call: callers must not free it, and the next successful
    // lookup overwrites it.
    static StackTracingInfo buf;
    *info = nullptr;
    const int error = trap_run([&] {
        ElfFile* file = nullptr;
        ElfSection* section = nullptr;
        errno = 0;
        const uint64_t link_addr = elf_map_to_link_time_address(ctx, addr, 0, &file, &section);
        if (errno != 0)
            exception(errno);
        // An address outside any mapped file is not an error: the function returns 0 and leaves
        // *info null, as it does when no frame program was produced.
        if (file == nullptr)
            return;
        get_dwarf_stack_frame_info(ctx, file, section, link_addr);
        if (!dwarf_stack_trace_fp_has_commands())
            return;
        buf = StackTracingInfo{};
        // Moves the range start to run time by the same shift as the address: with addr 0x7f0010,
        // link address 0x1010 and start 0x1000, the result is 0x7f0000.
        buf.addr = addr + dwarf_stack_trace_addr - link_addr;
        buf.size = dwarf_stack_trace_size;
        buf.fp = dwarf_stack_trace_fp;
        buf.regs = dwarf_stack_trace_regs;
        buf.reg_cnt = dwarf_stack_trace_regs_cnt;
        *info = &buf;
    });
    if (error != 0) {
        *info = nullptr;
        errno = error;
        return -1;
    }
    return 0;
}
