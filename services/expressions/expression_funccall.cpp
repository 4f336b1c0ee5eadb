// Injected calls of target functions. A call lives in a state found again by
// its transaction and text position, so every re-run of the same evaluation
// meets the same call: the first run saves the registers, places the
// arguments by the reader's call program and resumes the thread in the
// function; the return eventpoint fetches the result, restores the registers
// and suspends the thread; the interception ends the call and re-runs the
// evaluation, which takes the result.
#include "services/expressions/expression_funccall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <vector>

#include "framework/errors.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/breakpoints.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/cpudefs.h"
#include "services/expressions/expressions_internal.h"
#include "services/loc_machine.h"
#include "services/registers_service.h"
#include "services/runctrl.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace {

constexpr uint16_t kMachineX8664 = 62;

struct FuncCallState {
    int transaction;         // cache transaction of the evaluation that made the call
    int text_position;       // lexer position after the call's "("
    int call_started;        // the thread was sent into the function
    int call_ended;          // the thread was intercepted after the start
    int evaluation_ended;    // the evaluation that made the call has finished
    int call_returned;       // the thread reached the return address
    Context* thread;         // a reference is held while the state lives
    uint64_t return_address; // the thread's PC when the call was made
    uint64_t function_address;
    uint64_t call_sp;              // stack pointer at the function's entry
    RegisterDefinition* sp_def;    // the stack pointer of the call
    DataCache wait_cache;          // the evaluation waits on it while the call runs
    Breakpoint* return_eventpoint; // at return_address, or null
    ErrorReport* error_report;     // why the call failed, or null
    std::vector<ExpressionValue> arguments;
    std::vector<uint8_t> return_bytes;
    uint64_t return_size;
    int return_big_endian;
    std::vector<StackTracingCommand> result_commands;
    std::vector<RegisterDefinition*> saved_registers;
    std::vector<uint8_t> saved_register_bytes;
    int syscall_saved;     // saved_syscall holds the restart the call cancelled
    int64_t saved_syscall; // the thread's pending system-call restart
};

// New states go to the front.
std::list<FuncCallState> func_call_state;

[[noreturn]] void funccall_error(const char* message) {
    const int code = set_errno(ERR_OTHER, message);
    str_exception(code, "Cannot inject a function call");
}

std::list<FuncCallState>::iterator find_state(const FuncCallState* st) {
    for (auto it = func_call_state.begin(); it != func_call_state.end(); ++it) {
        if (&*it == st)
            return it;
    }
    return func_call_state.end();
}

void free_state(FuncCallState* st) {
    auto it = find_state(st);
    if (it == func_call_state.end())
        return;
    if (st->return_eventpoint != nullptr)
        destroy_eventpoint(st->return_eventpoint);
    context_unlock(st->thread);
    release_error_report(st->error_report);
    cache_dispose(&st->wait_cache);
    func_call_state.erase(it);
}

void set_state_error(FuncCallState* st, int code) {
    release_error_report(st->error_report);
    st->error_report = get_error_report(code);
}

// Writes the saved registers back and announces each; raises on the first
// failure. The pending system-call restart comes back with them.
void restore_registers(FuncCallState* st) {
    const uint8_t* p = st->saved_register_bytes.data();
    for (RegisterDefinition* def : st->saved_registers) {
        if (context_write_reg(st->thread, def, 0, static_cast<unsigned>(def->size), p) < 0)
            exception(errno);
        p += def->size;
        send_event_register_changed(register2id(st->thread, STACK_NO_FRAME, def));
    }
    if (st->syscall_saved && context_set_syscall_restart(st->thread, st->saved_syscall) < 0)
        exception(errno);
    st->saved_registers.clear();
    st->saved_register_bytes.clear();
    st->syscall_saved = 0;
}

void funcccall_breakpoint(Context* thread, void* args) {
    auto* st = static_cast<FuncCallState*>(args);
    if (find_state(st) == func_call_state.end())
        return;
    // A hit while the function still runs deeper in the stack (it passed the
    // return address itself) is not the return.
    uint64_t sp = 0;
    StackFrame* top = nullptr;
    if (st->sp_def != nullptr && !st->saved_registers.empty() && get_frame_info(thread, STACK_TOP_FRAME, &top) == 0 &&
        read_reg_value(top, st->sp_def, &sp) == 0 && sp <= st->call_sp)
        return;
    thread->stopped_at_call_return = 1;
    const int err = trap_run([&] {
        if (!st->call_ended && !st->result_commands.empty()) {
            std::vector<StackTracingCommand> cmds;
            cmds.swap(st->result_commands);
            StackFrame* frame = nullptr;
            if (get_frame_info(thread, STACK_TOP_FRAME, &frame) < 0)
                exception(errno);
            LocationExpressionState* les = evaluate_location_expression(thread, frame, cmds.data(),
                                                                        static_cast<unsigned>(cmds.size()), nullptr, 0);
            if (les->pieces_cnt > 0) {
                void* value = nullptr;
                size_t size = 0;
                read_location_pieces(thread, frame, les->pieces, les->pieces_cnt, st->return_big_endian, &value, &size);
                st->return_size = size;
                st->return_bytes.assign(static_cast<uint8_t*>(value), static_cast<uint8_t*>(value) + size);
            } else if (les->stk_pos > 0) {
                const uint64_t x = les->stk[les->stk_pos - 1];
                st->return_size = sizeof(x);
                st->return_bytes.resize(sizeof(x));
                std::memcpy(st->return_bytes.data(), &x, sizeof(x));
            }
        }
        restore_registers(st);
    });
    if (err != 0)
        set_state_error(st, err);
    if (!st->call_ended) {
        st->call_returned = 1;
        suspend_debug_context(thread);
        return;
    }
    // The thread is back where the user left it: it stops there rather than
    // run on from a place it was not resumed at.
    suspend_debug_context(thread);
    if (!st->evaluation_ended)
        return;
    if (st->error_report != nullptr && log_file != nullptr) {
        const int code = set_error_report_errno(st->error_report);
        trace(LOG_ALWAYS, "Cannot restore state: %s", errno_to_str(code));
    }
    free_state(st);
}

// A failure after the registers were saved and before the thread ran: the
// thread gets its registers back, the state goes, the error is raised.
[[noreturn]] void abandon_call(FuncCallState* st, int err) {
    trap_run([&] { restore_registers(st); });
    cache_output_sent();
    free_state(st);
    exception(err);
}

// Mode 0, first run of a call: save, place, resume, wait.
void start_call(FuncCallState* st, Symbol* func) {
    Context* thread = st->thread;
    RegisterDefinition* pc_def = get_PC_definition(thread);
    StackFrame* top = nullptr;
    if (pc_def == nullptr || get_frame_info(thread, STACK_TOP_FRAME, &top) < 0)
        exception(errno);
    if (read_reg_value(top, pc_def, &st->return_address) < 0)
        exception(errno);
    for (const FuncCallState& other : func_call_state) {
        if (&other != st && other.thread == thread && other.return_address == st->return_address &&
            other.call_started && !other.call_returned)
            funccall_error("Recursive invocation");
    }

    const unsigned n = static_cast<unsigned>(st->arguments.size());
    std::vector<Symbol*> types(n + 1, nullptr);
    for (unsigned i = 0; i < n; i++) types[i] = st->arguments[i].type;
    FunctionCallInfo* info = nullptr;
    if (get_funccall_info(func, types.data(), n, &info) < 0)
        exception(errno);

    std::vector<RegisterDefinition*> regs(info->saveregs, info->saveregs + info->saveregs_cnt);
    std::vector<uint8_t> bytes;
    for (RegisterDefinition* def : regs) {
        const size_t at = bytes.size();
        bytes.resize(at + def->size);
        if (context_read_reg(thread, def, 0, static_cast<unsigned>(def->size), bytes.data() + at) < 0)
            exception(errno);
    }
    int64_t restart = -1;
    const bool has_restart = context_get_syscall_restart(thread, &restart) == 0;
    st->saved_registers = std::move(regs);
    st->saved_register_bytes = std::move(bytes);
    st->syscall_saved = has_restart ? 1 : 0;
    st->saved_syscall = restart;

    const int err = trap_run([&] {
        // A thread stopped in a system call would restart it on resume, which
        // moves the PC back before the function's entry.
        if (has_restart && restart >= 0 && context_set_syscall_restart(thread, -1) < 0)
            exception(errno);
        std::vector<uint64_t> words(n + 2, 0);
        words[0] = st->function_address;
        words[1] = st->return_address;
        uint64_t addr = 0;
        if (read_reg_value(top, info->stack_pointer, &addr) < 0)
            exception(errno);
        addr -= info->red_zone_size;
        for (unsigned i = 0; i < n; i++) {
            ExpressionValue* a = &st->arguments[i];
            switch (a->type_class) {
            case TYPE_CLASS_CARDINAL:
            case TYPE_CLASS_INTEGER:
            case TYPE_CLASS_POINTER:
            case TYPE_CLASS_ENUMERATION:
                words[2 + i] = to_uns(EXPR_MODE_EVALUATE, a);
                continue;
            default:
                break;
            }
            if (a->in_target) {
                words[2 + i] = a->address;
                continue;
            }
            load_value(a);
            addr -= a->size;
            addr &= ~static_cast<uint64_t>(7);
            if (context_write_mem(thread, addr, a->bytes, static_cast<size_t>(a->size)) < 0)
                exception(errno);
            words[2 + i] = addr;
        }
        // System V: the entry stack pointer plus the return address is a
        // multiple of 16, with the stack arguments just above the return address.
        addr = ((addr - info->stack_args_size) & ~static_cast<uint64_t>(15)) + info->stack_args_size;
        if (write_reg_value(top, info->stack_pointer, addr) < 0)
            exception(errno);
        st->call_started = 1;
        LocationExpressionState* les =
            evaluate_location_expression(thread, top, info->cmds, info->cmds_cnt, words.data(), n + 2);
        st->return_big_endian = info->scheme.big_endian;
        if (les->stop_cmd == nullptr) {
            st->call_returned = 1;
            st->call_ended = 1;
            return;
        }
        if (les->stop_cmd->cmd != SFT_CMD_FCALL || les->stk_pos != 0)
            funccall_error("Invalid SFT instruction");
        if (read_reg_value(top, info->stack_pointer, &st->call_sp) < 0)
            exception(errno);
        st->sp_def = info->stack_pointer;
        if (info->scheme.machine == kMachineX8664) {
            // al bounds the vector registers a variadic callee saves; none
            // carries an argument.
            RegisterDefinition* rax = get_reg_by_id(thread, 0, &info->scheme);
            if (rax == nullptr || write_reg_value(top, rax, 0) < 0)
                exception(errno);
        }
        char location[32];
        std::snprintf(location, sizeof(location), "%#lx", static_cast<unsigned long>(st->return_address));
        st->return_eventpoint = create_eventpoint(location, thread, funcccall_breakpoint, st);
        if (write_reg_value(top, pc_def, st->function_address) < 0)
            exception(errno);
        thread->stopped_at_breakpoint = 0;
        const StackTracingCommand* end = info->cmds + info->cmds_cnt;
        const StackTracingCommand* after = les->stop_cmd + 1;
        st->result_commands.assign(after, end);
        if (continue_debug_context(thread, cache_channel(), RM_RESUME, 1, 0, 0) < 0)
            exception(errno);
    });
    if (err != 0)
        abandon_call(st, err);
    if (st->call_ended)
        return;
    // The resume announced the thread running on the transaction's channel.
    cache_output_sent();
    cache_wait(&st->wait_cache);
}

// The function symbol of a called value (steps that need no target data).
Symbol* called_function(ExpressionValue* v) {
    Symbol* func = nullptr;
    if (v->is_function) {
        func = v->symbol;
    } else if (v->type != nullptr && v->type_class == TYPE_CLASS_POINTER) {
        if (get_symbol_base_type(v->type, &func) < 0)
            expr::error(errno, "Cannot retrieve symbol base type");
    }
    if (func == nullptr)
        expr::error(ERR_INV_EXPRESSION, "Invalid '()': not a function");
    int type_class = 0;
    if (get_symbol_type_class(func, &type_class) < 0)
        expr::error(errno, "Cannot retrieve symbol type class");
    if (type_class != TYPE_CLASS_FUNCTION)
        expr::error(ERR_INV_EXPRESSION, "Invalid '()': not a function");
    return func;
}

void read_arguments(int mode, FuncCallState* st) {
    st->arguments.clear();
    if (expr::lex.text_sy == ')')
        return;
    for (;;) {
        ExpressionValue a;
        expr::init_value(&a);
        {
            expr::NestingGuard guard;
            expr::conditional_expression(st->call_started ? EXPR_MODE_PARSE : mode, &a);
        }
        st->arguments.push_back(a);
        if (expr::lex.text_sy != ',')
            return;
        expr::next_sy();
    }
}

void context_intercepted(Context* ctx, void*) {
    std::vector<FuncCallState*> ended;
    for (FuncCallState& st : func_call_state) {
        // A call not started yet belongs to an evaluation still running.
        if (st.thread != ctx || !st.call_started || st.call_ended)
            continue;
        st.call_ended = 1;
        if (!st.call_returned && st.error_report == nullptr)
            set_state_error(&st, set_errno(ERR_OTHER, "Intercepted while executing injected function call"));
        ended.push_back(&st);
    }
    // The re-runs come from posted events: a run started here could change
    // the list being walked.
    for (FuncCallState* st : ended) cache_notify_later(&st->wait_cache);
}

void context_exited(Context* ctx, void*) {
    std::vector<FuncCallState*> gone;
    for (FuncCallState& st : func_call_state) {
        if (st.thread == ctx)
            gone.push_back(&st);
    }
    for (FuncCallState* st : gone) {
        if (st->call_started && !st->call_ended) {
            st->call_ended = 1;
            set_state_error(st, set_errno(ERR_ALREADY_EXITED, "Thread exited while executing injected function call"));
            cache_notify_later(&st->wait_cache);
        }
        // No registers to give back to a thread that is gone.
        st->saved_registers.clear();
        st->saved_register_bytes.clear();
        st->syscall_saved = 0;
        if (st->evaluation_ended || !st->call_started || st->call_ended)
            free_state(st);
    }
}

RunControlEventListener run_control_listener = {context_intercepted, nullptr};
ContextEventListener context_listener = {nullptr, context_exited, nullptr, nullptr, nullptr, nullptr};

} // namespace

namespace expr {

void funccall_call(int mode, ExpressionValue* v) {
    if (mode == EXPR_MODE_PARSE) {
        while (lex.text_sy != ')' && lex.text_sy != SY_END) {
            ExpressionValue a;
            init_value(&a);
            conditional_expression(EXPR_MODE_PARSE, &a);
            if (lex.text_sy != ',')
                break;
            next_sy();
        }
        init_value(v);
        return;
    }
    const int transaction = cache_transaction_id();
    const int position = lex.text_pos;
    Context* ctx = expression_context;
    if (!context_has_state(ctx))
        funccall_error("Context is not a thread");
    if (is_safe_event())
        funccall_error("Called from safe event handler");

    FuncCallState* st = nullptr;
    for (FuncCallState& s : func_call_state) {
        if (s.transaction == transaction && s.text_position == position) {
            st = &s;
            break;
        }
    }
    if (st != nullptr && st->call_started && !st->call_ended)
        cache_wait(&st->wait_cache);
    if (st == nullptr) {
        st = &func_call_state.emplace_front();
        st->transaction = transaction;
        st->text_position = position;
        st->thread = ctx;
        context_lock(ctx);
    }

    Symbol* func = called_function(v);
    uint64_t function_address = 0;
    if (v->is_function) {
        if (get_symbol_address(func, &function_address) < 0)
            error(errno, "Cannot retrieve function address");
    } else if (mode == EXPR_MODE_EVALUATE && !st->call_started) {
        function_address = to_uns(mode, v);
    }
    if (!st->call_started)
        st->function_address = function_address;

    read_arguments(mode, st);

    Symbol* type = nullptr;
    int type_class = TYPE_CLASS_UNKNOWN;
    uint64_t size = 0;
    if (get_symbol_base_type(func, &type) < 0)
        error(errno, "Cannot retrieve function return type");
    if (type != nullptr) {
        if (get_symbol_type_class(type, &type_class) < 0)
            error(errno, "Cannot retrieve function return type class");
        if (get_symbol_size(type, &size) < 0)
            error(errno, "Cannot retrieve function return value size");
    }
    v->type = type;
    v->type_class = type_class;
    expression_has_func_call = 1;

    if (mode == EXPR_MODE_TYPES) {
        set_value(v, nullptr, size, 0);
        set_value_props(v);
        return;
    }
    if (!st->call_started)
        start_call(st, func);
    if (st->error_report != nullptr)
        exception(set_error_report_errno(st->error_report));
    // The result register is wider than most results: its first bytes in the
    // target's order are the value.
    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
    const size_t have = std::min(bytes.size(), st->return_bytes.size());
    if (have > 0 && st->return_big_endian)
        std::memcpy(bytes.data() + bytes.size() - have, st->return_bytes.data() + st->return_bytes.size() - have, have);
    else if (have > 0)
        std::memcpy(bytes.data(), st->return_bytes.data(), have);
    set_value(v, bytes.data(), size, st->return_big_endian);
    set_value_props(v);
}

void funccall_evaluation_end() {
    const int transaction = cache_transaction_id();
    std::vector<FuncCallState*> done;
    for (FuncCallState& st : func_call_state) {
        if (st.transaction != transaction)
            continue;
        st.evaluation_ended = 1;
        if (st.saved_registers.empty())
            done.push_back(&st);
    }
    for (FuncCallState* st : done) free_state(st);
}

} // namespace expr

void ini_funccall() {
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    add_run_control_event_listener(&run_control_listener, nullptr);
    add_context_event_listener(&context_listener, nullptr);
}
