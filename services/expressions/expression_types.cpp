// Standard types of the evaluator: types looked up by name among the
// program's own symbols at the evaluation's context, frame and address.
#include <cerrno>
#include <string>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/expressions/expression_grammar.h"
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

int qualified_name(int mode, ExpressionValue* scope, uint32_t flags, ExpressionValue* v) {
    ExpressionValue outer;
    for (;;) {
        init_value(v);
        int result = -1;
        if (lex.text_sy == SY_NAME || (scope != nullptr && lex.text_sy == '~')) {
            std::string name;
            if (lex.text_sy == '~') {
                next_sy();
                if (lex.text_sy != SY_NAME)
                    error(ERR_INV_EXPRESSION, "Identifier expected");
                name = "~";
            }
            name += reinterpret_cast<const char*>(lex.text_val.bytes);
            next_sy();
            if (mode != EXPR_MODE_PARSE) {
                const bool more = lex.text_sy == SY_SCOPE;
                result = identifier(more ? EXPR_MODE_TYPES : mode, scope, name.c_str(),
                                    more ? flags | 0xF0000000u : flags, v);
                if (result < 0)
                    error(ERR_INV_EXPRESSION, "Undefined identifier '%s'", name.c_str());
            }
        } else if (lex.text_sy == SY_ID) {
            const std::string id(reinterpret_cast<const char*>(lex.text_val.bytes));
            next_sy();
            if (mode != EXPR_MODE_PARSE) {
                Context* ctx = nullptr;
                int frame = STACK_NO_FRAME;
                RegisterDefinition* def = nullptr;
                Symbol* sym = nullptr;
                if (id2register(id.c_str(), &ctx, &frame, &def) == 0) {
                    reg2value(mode, ctx, frame == STACK_TOP_FRAME ? expression_frame : frame, def, v);
                    result = 0;
                } else if (id2symbol(id.c_str(), &sym) == 0) {
                    result = sym2value(lex.text_sy == SY_SCOPE ? EXPR_MODE_TYPES : mode, sym, v);
                } else {
                    if (get_error_code(errno) == ERR_CACHE_MISS)
                        exception(errno);
                    error(ERR_INV_EXPRESSION, "Symbol not found: %s", id.c_str());
                }
            }
        } else {
            error(ERR_INV_EXPRESSION, "Identifier expected");
        }
        if (lex.text_sy != SY_SCOPE)
            return result;
        next_sy();
        outer = *v;
        scope = &outer;
    }
}

} // namespace expr
