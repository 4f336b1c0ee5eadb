// Turns one call of a target function into location commands by the calling
// convention of the function's unit: 32-bit x86 passes every argument on the
// stack, x86-64 passes the first six integer-class arguments in registers
// (System V) and the rest on the stack. The evaluator runs the commands up to
// the stop command, makes the call, and runs the rest for the result.
#include "services/symbols/funccall.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/symbols/symbols_elf_internal.h"
#include "services/symbols/symbols_mux.h"

namespace {

constexpr uint16_t kMachine386 = 3;
constexpr uint16_t kMachineX8664 = 62;
// DWARF numbers of rdi, rsi, rdx, rcx, r8, r9.
constexpr unsigned reg_arg_ids[] = {5, 4, 1, 2, 8, 9};
constexpr unsigned kX8664RedZone = 128;
// The longest scalar one register or one memory write of the commands carries.
constexpr uint64_t kMaxScalarSize = 8;

// The call being built; rebuilt by every call.
FunctionCallInfo* info;
StackTracingCommand* trace_cmds;
unsigned trace_cmds_cnt;
unsigned trace_cmds_max;
Symbol* func_type;
Symbol** func_args;
int func_args_cnt;
Symbol* func_return_type;
uint64_t func_return_size;
int func_return_type_class;
int* arg_class_formal;
int* arg_class_actual;
uint64_t* arg_size_formal;
uint64_t* arg_size_actual;

int fail(const char* msg) {
    errno = set_errno(ERR_OTHER, msg);
    return -1;
}

bool is_scalar(int type_class) {
    switch (type_class) {
    case TYPE_CLASS_CARDINAL:
    case TYPE_CLASS_INTEGER:
    case TYPE_CLASS_POINTER:
    case TYPE_CLASS_ARRAY:
    case TYPE_CLASS_ENUMERATION:
        return true;
    default:
        return false;
    }
}

// An argument one 8-byte word carries: both classes scalar and, for a value
// passed by its bytes (not an array passed by address), no more than 8 bytes.
bool is_passable(unsigned i) {
    if (!is_scalar(arg_class_formal[i]) || !is_scalar(arg_class_actual[i]))
        return false;
    if (arg_size_formal[i] > kMaxScalarSize)
        return false;
    return arg_class_actual[i] == TYPE_CLASS_ARRAY || arg_size_actual[i] <= kMaxScalarSize;
}

StackTracingCommand* add_command(int cmd) {
    if (trace_cmds_cnt == trace_cmds_max) {
        trace_cmds_max += 16;
        trace_cmds =
            static_cast<StackTracingCommand*>(tmp_realloc(trace_cmds, trace_cmds_max * sizeof(StackTracingCommand)));
    }
    StackTracingCommand* c = &trace_cmds[trace_cmds_cnt++];
    std::memset(c, 0, sizeof(*c));
    c->cmd = cmd;
    return c;
}

void add_number(int64_t n) { add_command(SFT_CMD_NUMBER)->num = n; }
void add_register(RegisterDefinition* reg) { add_command(SFT_CMD_REGISTER)->reg = reg; }
void add_write_register(RegisterDefinition* reg) { add_command(SFT_CMD_WR_REG)->reg = reg; }
void add_argument(unsigned i) { add_command(SFT_CMD_ARG)->num = 2 + static_cast<int64_t>(i); }
void add_write_memory(uint64_t size) {
    StackTracingCommand* c = add_command(SFT_CMD_WR_MEM);
    c->num = static_cast<int64_t>(size);
    c->big_endian = info->scheme.big_endian;
}

// The function's type, parameters and result (steps that query symbols).
int read_function_type() {
    int symbol_class = 0;
    if (get_symbol_class(info->func, &symbol_class) < 0)
        return -1;
    if (symbol_class == SYM_CLASS_FUNCTION) {
        if (get_symbol_type(info->func, &func_type) < 0)
            return -1;
    } else if (symbol_class == SYM_CLASS_TYPE) {
        func_type = info->func;
    } else {
        return fail("Invalid function symbol");
    }
    if (func_type == nullptr)
        return fail("Invalid function symbol");
    if (get_symbol_children(func_type, &func_args, &func_args_cnt) < 0)
        return -1;
    if (get_symbol_base_type(func_type, &func_return_type) < 0)
        return -1;
    func_return_size = 0;
    func_return_type_class = TYPE_CLASS_UNKNOWN;
    if (func_return_type != nullptr) {
        if (get_symbol_size(func_return_type, &func_return_size) < 0)
            return -1;
        if (get_symbol_type_class(func_return_type, &func_return_type_class) < 0)
            return -1;
    }
    return 0;
}

// The formal parameters end at the "..." of a variadic function, which the
// ELF reader lists as a synthesized type over the DWARF entry of the
// unspecified parameters.
bool is_unspecified_parameters(Symbol* sym) {
    if (sym == nullptr || sym->reader != &elf_reader_symbol_reader)
        return false;
    const ElfReaderSymbol* e = reinterpret_cast<const ElfReaderSymbol*>(sym);
    return e->object == nullptr && e->symbol_class == SYM_CLASS_TYPE && e->base != nullptr &&
           e->base->object != nullptr && e->base->object->tag == TAG_unspecified_parameters;
}

void count_formal_parameters() {
    for (int i = 0; i < func_args_cnt; i++) {
        if (is_unspecified_parameters(func_args[i])) {
            func_args_cnt = i;
            return;
        }
    }
}

int read_argument_classes() {
    const unsigned n = info->args_cnt;
    arg_class_formal = static_cast<int*>(tmp_alloc_zero(sizeof(int) * (n + 1)));
    arg_class_actual = static_cast<int*>(tmp_alloc_zero(sizeof(int) * (n + 1)));
    arg_size_formal = static_cast<uint64_t*>(tmp_alloc_zero(sizeof(uint64_t) * (n + 1)));
    arg_size_actual = static_cast<uint64_t*>(tmp_alloc_zero(sizeof(uint64_t) * (n + 1)));
    const uint64_t word = info->scheme.elf64 ? 8 : 4;
    for (unsigned i = 0; i < n; i++) {
        arg_class_formal[i] = TYPE_CLASS_INTEGER;
        arg_class_actual[i] = TYPE_CLASS_INTEGER;
        arg_size_formal[i] = word;
        arg_size_actual[i] = word;
        Symbol* actual = info->args != nullptr ? info->args[i] : nullptr;
        if (actual != nullptr) {
            if (get_symbol_type_class(actual, &arg_class_actual[i]) < 0)
                return -1;
            if (get_symbol_size(actual, &arg_size_actual[i]) < 0)
                return -1;
        }
        if (static_cast<int>(i) < func_args_cnt) {
            if (get_symbol_type_class(func_args[i], &arg_class_formal[i]) < 0)
                return -1;
            if (get_symbol_size(func_args[i], &arg_size_formal[i]) < 0)
                return -1;
        }
    }
    return 0;
}

// Registers belong to threads; a function's owner is its process, whose
// threads share one register table.
Context* register_context(Context* ctx) {
    if (ctx == nullptr || context_has_state(ctx))
        return ctx;
    for (LINK* l = ctx->children.next; l != nullptr && l != &ctx->children; l = l->next) {
        Context* thread = cldl2ctxp(l);
        if (!thread->exited && context_has_state(thread))
            return thread;
    }
    return ctx;
}

} // namespace

int get_function_call_location_expression(FunctionCallInfo* call) {
    info = call;
    trace_cmds = nullptr;
    trace_cmds_cnt = 0;
    trace_cmds_max = 0;
    func_type = nullptr;
    func_args = nullptr;
    func_args_cnt = 0;
    func_return_type = nullptr;
    if (read_function_type() < 0)
        return -1;
    count_formal_parameters();
    if (read_argument_classes() < 0)
        return -1;
    if (info->scheme.abi != 0)
        return fail("Unsupported ABI code");

    const uint16_t machine = info->scheme.machine;
    Context* regs_ctx = register_context(info->ctx);
    RegisterDefinition* result_reg = nullptr;
    RegisterDefinition* sp = nullptr;
    if (machine == kMachine386 || machine == kMachineX8664) {
        result_reg = get_reg_by_id(regs_ctx, 0, &info->scheme);
        sp = get_reg_by_id(regs_ctx, machine == kMachine386 ? 4 : 7, &info->scheme);
    }
    if (sp == nullptr)
        return fail("Don't know stack pointer register");
    RegisterDefinition* pc = get_PC_definition(regs_ctx);
    if (pc == nullptr)
        return fail("Don't know instruction pointer register");
    if (result_reg == nullptr)
        return fail("Don't know function return value register");
    info->stack_pointer = sp;
    info->red_zone_size = 0;

    const unsigned n = info->args_cnt;
    bool* placed = static_cast<bool*>(tmp_alloc_zero(n + 1));
    if (machine == kMachineX8664) {
        info->red_zone_size = kX8664RedZone;
        unsigned used = 0;
        for (unsigned i = 0; i < n && used < sizeof(reg_arg_ids) / sizeof(reg_arg_ids[0]); i++) {
            if (!is_passable(i))
                continue;
            RegisterDefinition* reg = get_reg_by_id(regs_ctx, reg_arg_ids[used++], &info->scheme);
            if (reg == nullptr)
                return -1;
            add_argument(i);
            add_write_register(reg);
            placed[i] = true;
        }
    }

    // Stack arguments from the last to the first, so that the first ends at
    // the lowest address, just above the return address.
    const uint64_t align = info->scheme.elf64 ? 8 : 4;
    uint64_t offset = 0;
    for (unsigned i = n; i-- > 0;) {
        if (placed[i])
            continue;
        if (!is_passable(i))
            return fail("Unsupported argument type");
        offset += arg_size_formal[i] & 0xffffffffu;
        offset = (offset + align - 1) / align * align;
        add_register(sp);
        add_number(static_cast<int64_t>(offset));
        add_command(SFT_CMD_SUB);
        add_argument(i);
        add_write_memory(arg_size_formal[i]);
    }
    info->stack_args_size = static_cast<unsigned>(offset);

    // A 32-bit program's return address is 4 bytes, whatever the width of the
    // agent's program counter register.
    const uint64_t return_address_size = info->scheme.elf64 ? pc->size : 4;
    const int64_t return_slot = static_cast<int64_t>(offset + return_address_size);
    add_register(sp);
    add_number(return_slot);
    add_command(SFT_CMD_SUB);
    add_register(pc);
    add_write_memory(return_address_size);

    add_register(sp);
    add_number(return_slot);
    add_command(SFT_CMD_SUB);
    add_write_register(sp);

    add_command(SFT_CMD_FCALL);

    if (func_return_size != 0) {
        if (!is_scalar(func_return_type_class) || func_return_size > kMaxScalarSize)
            return fail("Unsupported return type");
        add_register(result_reg);
    }

    RegisterDefinition* defs = get_reg_definitions(regs_ctx);
    unsigned save_cnt = 0;
    for (RegisterDefinition* r = defs; r != nullptr && r->name != nullptr; r++) {
        if (r->dwarf_id >= 0 && r->size != 0)
            save_cnt++;
    }
    info->saveregs = static_cast<RegisterDefinition**>(tmp_alloc_zero(sizeof(RegisterDefinition*) * (save_cnt + 1)));
    info->saveregs_cnt = 0;
    for (RegisterDefinition* r = defs; r != nullptr && r->name != nullptr; r++) {
        if (r->dwarf_id >= 0 && r->size != 0)
            info->saveregs[info->saveregs_cnt++] = r;
    }

    info->cmds = trace_cmds;
    info->cmds_cnt = trace_cmds_cnt;
    return 0;
}
