// Standard types of the evaluator: types looked up by name among the
// program's own symbols at the evaluation's context, frame and address.
#include <cerrno>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/expressions/expressions_internal.h"
#include "services/symbols/symbols_mux.h"

namespace expr {

namespace {

// A missing datum makes the whole evaluation wait; other failures mean "not this one".
void check_miss(int rc) {
    if (rc < 0 && get_error_code(errno) == ERR_CACHE_MISS)
        exception(errno);
}

bool is_std_type(Symbol* sym, int type_class, Symbol** type, uint64_t* size) {
    int sym_class = 0;
    int tc = 0;
    uint64_t sz = 0;
    int rc = get_symbol_class(sym, &sym_class);
    check_miss(rc);
    if (rc < 0 || sym_class != SYM_CLASS_TYPE)
        return false;
    rc = get_symbol_type_class(sym, &tc);
    check_miss(rc);
    if (rc < 0 || (type_class != 0 && tc != type_class))
        return false;
    rc = get_symbol_size(sym, &sz);
    check_miss(rc);
    if (rc < 0 || sz == 0)
        return false;
    *type = sym;
    *size = sz;
    return true;
}

} // namespace

int get_std_type(const char* name, int type_class, Symbol** type, uint64_t* size) {
    // Without a context no reader can have the type: the callers fall back
    // to untyped values.
    if (expression_context == nullptr)
        return 0;
    Symbol* sym = nullptr;
    int rc = find_symbol_by_name(expression_context, expression_frame, expression_addr, name, &sym);
    while (rc == 0) {
        if (is_std_type(sym, type_class, type, size))
            return 1;
        rc = find_next_symbol(&sym);
    }
    check_miss(rc);
    return 0;
}

} // namespace expr
