// Fuzz target for the expression evaluator: random texts evaluated in modes 1
// and 2 (types only, parse only), and in mode 0, with no program behind them:
// the symbol readers know no names and target memory cannot be read. Every
// run must end with 0 or -1, whatever the text, and never exhaust the stack.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/expressions/expression_grammar.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/streams/diagnostics.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"
#include "tests/fuzz/fuzz_init.h"

// The back end and the symbol readers, as the harness stands in for them.
int context_read_mem(Context*, uint64_t, void*, size_t) {
    errno = ERR_INV_ADDRESS;
    return -1;
}
unsigned context_word_size(Context*) { return 8; }
void read_location_pieces(Context*, StackFrame*, LocationPiece*, unsigned, int, void**, size_t*) {
    exception(ERR_UNSUPPORTED);
}
// Calls of target functions need a traced thread, which the harness has not.
namespace expr {
void funccall_call(int, ExpressionValue*) { str_exception(ERR_UNSUPPORTED, "No target to call"); }
void funccall_evaluation_end() {}
} // namespace expr
namespace {
void stop_loop(void*) { cancel_event_loop(); }
int not_found() {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}
} // namespace
int find_symbol_by_name(Context*, int, uint64_t, const char*, Symbol**) { return not_found(); }
int find_next_symbol(Symbol**) { return not_found(); }
int get_symbol_class(Symbol*, int*) { return not_found(); }
int get_symbol_type_class(Symbol*, int*) { return not_found(); }
int get_symbol_size(Symbol*, uint64_t*) { return not_found(); }
int get_symbol_base_type(Symbol*, Symbol**) { return not_found(); }
int get_symbol_flags(Symbol*, uint32_t*) { return not_found(); }
int get_array_symbol(Symbol*, uint64_t, Symbol**) { return not_found(); }
int get_symbol_type(Symbol*, Symbol**) { return not_found(); }
int get_symbol_address(Symbol*, uint64_t*) { return not_found(); }
int get_symbol_name(Symbol*, const char**) { return not_found(); }
int get_symbol_lower_bound(Symbol*, int64_t*) { return not_found(); }
int get_symbol_children(Symbol*, Symbol***, int*) { return not_found(); }
int get_symbol_props(Symbol*, SymbolProperties*) { return not_found(); }
int get_location_info(Symbol*, LocationInfo**) { return not_found(); }
int find_symbol_in_scope(Context*, int, uint64_t, Symbol*, const char*, Symbol**) { return not_found(); }
int find_test_symbol(Context*, const char*, uint64_t*, int*) { return not_found(); }
const char* symbol2id(const Symbol*) { return "S0"; }
int id2symbol(const char*, Symbol**) { return not_found(); }
// No contexts, frames or registers: every lookup of them fails.
bool context_has_state(const Context*) { return false; }
Context* id2ctx(const char*) { return nullptr; }
RegisterDefinition* get_reg_definitions(Context*) { return nullptr; }
int id2register(const char*, Context**, int*, RegisterDefinition**) {
    errno = ERR_INV_CONTEXT;
    return -1;
}
int context_read_reg(Context*, RegisterDefinition*, unsigned, unsigned, void*) {
    errno = ERR_INV_CONTEXT;
    return -1;
}
int read_reg_bytes(StackFrame*, RegisterDefinition*, unsigned, unsigned, uint8_t*) {
    errno = ERR_INV_CONTEXT;
    return -1;
}
int get_frame_info(Context*, int, StackFrame**) {
    errno = ERR_INV_CONTEXT;
    return -1;
}
LocationExpressionState* evaluate_location_expression(Context*, StackFrame*, StackTracingCommand*, unsigned, uint64_t*,
                                                      unsigned) {
    exception(ERR_UNSUPPORTED);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int mode = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The text ends at its first zero, as a C string does.
    set_expression_settings(nullptr, -1, 0);
    ExpressionValue v;
    const int rc = evaluate_script(mode == 0 ? 1 : mode == 1 ? 2 : 0, text.c_str(), 0, &v);
    if (rc != 0 && rc != -1)
        __builtin_trap();
    if (rc == -1 && errno == 0)
        __builtin_trap();
    // Recycle temporary memory as the dispatch loop would.
    post_event(stop_loop, nullptr);
    run_event_loop();
    return 0;
}
