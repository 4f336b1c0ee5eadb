// Names of expressions turned into values: the identifier callbacks, the
// registers of the evaluation's context and its parents, "$thread", program
// symbols (with the choice among several of one name) and the test process's
// own symbols; values of symbols and registers, type-level redirections,
// members of composite types, and the scales and bit stride of a type chain.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expressions_internal.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/streams/diagnostics.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

namespace {

// Turns names, symbols and registers into expression values. identifier tries its sources in a
// fixed order, collects the matching symbols, lets choose_symbol pick one and has sym2value
// describe it. Data is described by running its location expression: take_location stores either a
// target address or a set of pieces, while find_field hands such a result back to its caller.
// Symbol and register lookups depend on the evaluation's context, frame and address, which must be
// set beforehand. Failures are raised, and a cache miss keeps its own code so that the evaluation
// can run again.
std::vector<ExpressionIdentifierCallback> identifier_callbacks;

} // namespace

// Nothing is checked or replaced: a callback added twice is asked twice, and an earlier one that
// accepts a name hides it from later ones.
void add_identifier_callback(ExpressionIdentifierCallback callback) { identifier_callbacks.push_back(callback); }

namespace expr {

void sym_error(const char* msg) {
    // Reads errno, so it has to be called straight after the operation that failed, before
    // anything else can change it.
    const int err = errno;
    // A miss restarts the transaction: it must keep its own code.
    if (get_error_code(err) == ERR_CACHE_MISS)
        exception(err);
    // A failure that left errno at 0 is still raised as an error, under ERR_OTHER. The message
    // goes through "%s" so that a percent sign in it is harmless.
    error(err != 0 ? err : ERR_OTHER, "%s", msg);
}

void walk_step(int* steps, const char* msg) {
    // Guards walks over symbol and register data that might loop or never end. The count is raised
    // before the test, so exactly kMaxWalkSteps steps are allowed and the next one raises.
    if (++*steps > kMaxWalkSteps)
        error(ERR_INV_DWARF, "%s", msg);
}

namespace {

int count_bits(uint32_t n) { return __builtin_popcount(n); }

StackFrame* evaluation_frame() {
    // Without a frame the location expression is run with a null frame; any other frame number,
    // the top frame included, must resolve or the evaluation ends here.
    if (expression_frame == STACK_NO_FRAME)
        return nullptr;
    StackFrame* frame = nullptr;
    if (get_frame_info(expression_context, expression_frame, &frame) < 0)
        sym_error("Cannot get stack frame info");
    return frame;
}

LocationExpressionState* run_location(LocationInfo* info, uint64_t* args, unsigned args_cnt) {
    StackFrame* frame = evaluation_frame();
    return evaluate_location_expression(expression_context, frame, info->value_cmds, info->value_cmds_cnt, args,
                                        args_cnt);
}

// A location result goes into the value: one value on the stack is an
// address in target memory, anything else the pieces.
void take_location(ExpressionValue* v, LocationExpressionState* state) {
    // Exactly one stack entry and no pieces means the entry is an address. Every other result
    // keeps the whole state, because the value has to be gathered from registers or fragments.
    if (state->stk_pos == 1 && state->pieces_cnt == 0) {
        v->address = state->stk[0];
        v->in_target = 1;
        v->location = nullptr;
        return;
    }
    v->location = state;
    v->in_target = 0;
    if (state->pieces_cnt == 1) {
        const LocationPiece& p = state->pieces[0];
        // The value counts as the register itself only if one piece covers all of it: an 8-byte
        // variable in an 8-byte register qualifies, a 4-byte one in the same register does not,
        // nor does a bit piece.
        if (!p.implicit_pointer && p.reg != nullptr && p.reg->size == p.size && p.bit_size == 0)
            v->register_def = p.reg;
    }
}

void evaluate_value_location(ExpressionValue* v, LocationInfo* info) {
    LocationExpressionState* state = run_location(info, nullptr, 0);
    take_location(v, state);
    // take_location does not set the byte order, so it is taken from the location information
    // here.
    v->big_endian = info->big_endian;
}

} // namespace

uint32_t get_all_symbol_flags(Symbol* sym) {
    uint32_t flags = 0;
    int steps = 0;
    for (;;) {
        uint32_t f = 0;
        int sym_class = 0;
        Symbol* type = nullptr;
        if (get_symbol_flags(sym, &f) < 0)
            sym_error("Cannot get symbol flags");
        // A symbol that is not a type returns with just its own flags. For a type the flags of the
        // whole chain are merged, so a property of an underlying type is visible through its
        // aliases.
        flags |= f;
        if (get_symbol_class(sym, &sym_class) < 0)
            sym_error("Cannot get symbol class");
        if (sym_class != SYM_CLASS_TYPE)
            return flags;
        // Marks types with four bits that are also in choose_symbol's mask. If the preferred flags
        // have none of them, a type starts four further away than a non-type symbol without them.
        flags |= 0xF0000000u;
        if (get_symbol_type(sym, &type) < 0)
            sym_error("Cannot get symbol type");
        if (type == nullptr || type == sym)
            return flags;
        walk_step(&steps, "Cannot get symbol type");
        sym = type;
    }
}

namespace {

// One step along a type chain: false at its end (no type, or the type is
// its own); a chain longer than the walk limit raises.
bool next_in_type_chain(Symbol** type, int* steps) {
    Symbol* next = nullptr;
    // The caller's pointer moves only when there is a next type; at the end it still names the
    // last one.
    if (get_symbol_type(*type, &next) < 0)
        sym_error("Cannot retrieve symbol type");
    if (next == nullptr || next == *type)
        return false;
    walk_step(steps, "Cannot retrieve symbol type");
    *type = next;
    return true;
}

} // namespace

void set_value_props(ExpressionValue* v) {
    // Cleared before the early returns, so a value whose class or type carries no such property
    // does not keep an old scale or stride.
    v->binary_scale = 0;
    v->decimal_scale = 0;
    v->bit_stride = 0;
    if (v->type == nullptr)
        return;
    const int tc = v->type_class;
    if (tc != TYPE_CLASS_ARRAY && tc != TYPE_CLASS_CARDINAL && tc != TYPE_CLASS_INTEGER)
        return;
    Symbol* type = v->type;
    int steps = 0;
    // The nearest type in the chain that has the property wins, so an alias can override the type
    // beneath it. If one type has both scales, the binary one is taken and the decimal one stays
    // 0.
    for (;;) {
        SymbolProperties props{};
        if (get_symbol_props(type, &props) < 0)
            sym_error("Cannot get symbol properties");
        if (tc == TYPE_CLASS_ARRAY) {
            if (props.bit_stride != 0) {
                v->bit_stride = props.bit_stride;
                return;
            }
        } else if (props.binary_scale != 0) {
            v->binary_scale = props.binary_scale;
            return;
        } else if (props.decimal_scale != 0) {
            v->decimal_scale = props.decimal_scale;
            return;
        }
        if (!next_in_type_chain(&type, &steps))
            return;
    }
}

// Lets a type say that its data lies elsewhere: the location expression of a flagged type is run
// on the value's current address, and its result replaces that address. The walk then goes on from
// the new place, so several redirections in one chain build on each other.
void check_hidden_redirection(ExpressionValue* v) {
    if (!v->in_target || v->type == nullptr)
        return;
    Symbol* type = v->type;
    int steps = 0;
    for (;;) {
        uint32_t flags = 0;
        if (get_symbol_flags(type, &flags) < 0)
            sym_error("Cannot retrieve symbol flags");
        if (flags & 0x8000000u) {
            LocationInfo* info = nullptr;
            if (get_location_info(type, &info) < 0) {
                // A flagged type without a data location ends the walk and leaves the value as it
                // stands; it is not an error.
                if (get_error_code(errno) == ERR_SYM_NOT_FOUND)
                    return;
                sym_error("Cannot get symbol data location information");
            }
            uint64_t arg = v->address;
            LocationExpressionState* state = run_location(info, &arg, 1);
            take_location(v, state);
            v->big_endian = info->big_endian;
            // The size must be fetched while the symbol is still attached: it is dropped next, and
            // size_fixup can do nothing for a value without a symbol.
            if (v->symbol != nullptr && v->size == 0) {
                uint64_t size = 0;
                if (get_symbol_size(v->symbol, &size) < 0)
                    sym_error("Cannot retrieve symbol size");
                v->size = size;
            }
            v->symbol = nullptr;
            // A value now held in pieces has no address to pass to a further redirection.
            if (!v->in_target)
                return;
        }
        if (!next_in_type_chain(&type, &steps))
            return;
    }
}

// Returns the symbol's class. For data symbols the size is normally left at 0 and size_fixup fills
// it in later, so a caller that needs the size must not read it directly from here.
int sym2value(int mode, Symbol* sym, ExpressionValue* v) {
    init_value(v);
    int sym_class = 0;
    if (get_symbol_class(sym, &sym_class) < 0)
        sym_error("Cannot retrieve symbol class");
    if (get_symbol_type(sym, &v->type) < 0)
        sym_error("Cannot retrieve symbol type");
    if (get_symbol_type_class(sym, &v->type_class) < 0)
        sym_error("Cannot retrieve symbol type class");
    switch (sym_class) {
    case SYM_CLASS_FUNCTION: {
        // A function's value is its own address, typed as a pointer to the function type; an array
        // type of length 0 serves as that pointer type. Outside mode 0 the address is not looked
        // up and stays 0.
        v->type_class = TYPE_CLASS_POINTER;
        if (v->type != nullptr) {
            Symbol* ptr = nullptr;
            if (get_array_symbol(v->type, 0, &ptr) < 0)
                sym_error("Cannot get pointer type");
            v->type = ptr;
        }
        uint64_t addr = 0;
        if (mode == EXPR_MODE_EVALUATE && get_symbol_address(sym, &addr) < 0)
            sym_error("Cannot retrieve symbol address");
        // Held across set_ctx_word_value and put back after it, so that the value ends up with the
        // pointer type and class whatever that call stores there.
        Symbol* type = v->type;
        set_ctx_word_value(v, addr);
        v->type = type;
        v->type_class = TYPE_CLASS_POINTER;
        v->is_function = 1;
        break;
    }
    case SYM_CLASS_VALUE:
    case SYM_CLASS_REFERENCE:
    case SYM_CLASS_COMP_UNIT:
        // Only a mode 0 run evaluates the location. The other modes mark the value as lying in the
        // target, at address 0, which is enough for type rules that need an l-value.
        if (mode == EXPR_MODE_EVALUATE) {
            LocationInfo* info = nullptr;
            if (get_location_info(sym, &info) < 0)
                sym_error("Cannot get symbol location information");
            evaluate_value_location(v, info);
        } else {
            v->in_target = 1;
        }
        // Only SYM_CLASS_VALUE symbols count as constant; the operators combine this flag to tell
        // whether a whole result is constant.
        v->is_constant = sym_class == SYM_CLASS_VALUE;
        set_value_props(v);
        break;
    default: {
        // For the remaining classes the symbol serves as its own type. A location is optional
        // here, so a failed lookup is ignored unless it is a cache miss, which has to restart the
        // run.
        v->type = sym;
        if (mode == EXPR_MODE_EVALUATE) {
            LocationInfo* info = nullptr;
            if (get_location_info(sym, &info) == 0) {
                evaluate_value_location(v, info);
            } else if (get_error_code(errno) == ERR_CACHE_MISS) {
                exception(errno);
            }
        }
        break;
    }
    }
    // Attached before the redirection check, which uses it to learn the size and may then detach
    // it.
    v->symbol = sym;
    if (sym_class == SYM_CLASS_REFERENCE && mode == EXPR_MODE_EVALUATE)
        check_hidden_redirection(v);
    return sym_class;
}

void reg2value(int mode, Context* ctx, int frame, RegisterDefinition* def, ExpressionValue* v) {
    init_value(v);
    v->size = def->size;
    v->big_endian = def->big_endian;
    // Zero bytes are provided at once, so a types run returns a complete value without reading the
    // target. The extra byte keeps the allocation non-empty for a register of size 0.
    v->bytes = static_cast<uint8_t*>(tmp_alloc_zero(def->size + 1));
    v->register_def = def;
    v->type_class = def->fp_value ? TYPE_CLASS_REAL : TYPE_CLASS_CARDINAL;
    auto* loc = static_cast<LocationExpressionState*>(tmp_alloc_zero(sizeof(LocationExpressionState)));
    loc->ctx = ctx;
    v->location = loc;
    RegisterDefinition* storage = def;
    unsigned nbits = 0;
    // A definition with a size, or without a bit list, is one whole-register piece. A definition
    // of size 0 with a bit list is a field of its parent and becomes one piece per bit; the list
    // ends at a negative number.
    if (def->size != 0 || def->bits == nullptr) {
        loc->pieces = static_cast<LocationPiece*>(tmp_alloc_zero(sizeof(LocationPiece)));
        loc->pieces_cnt = loc->pieces_max = 1;
        loc->pieces[0].reg = def;
        loc->pieces[0].size = def->size;
    } else {
        while (def->bits[nbits] >= 0) nbits++;
        std::vector<int> bits(def->bits, def->bits + nbits);
        // A field's bit numbers index its parent's bit list when the parent is a field too, so
        // they are translated upwards until a real register is reached. Bits {1, 2} of a parent
        // with bits {4, 5, 6} become {5, 6}.
        storage = def->parent;
        int steps = 0;
        while (storage != nullptr && storage->bits != nullptr) {
            walk_step(&steps, "Invalid register bit field");
            unsigned count = 0;
            while (storage->bits[count] >= 0) count++;
            for (int& b : bits) {
                // An index outside the parent's list would read past its end, so it is rejected
                // before it is used.
                if (b < 0 || static_cast<unsigned>(b) >= count)
                    error(ERR_INV_DWARF, "Invalid register bit field");
                b = storage->bits[b];
            }
            storage = storage->parent;
        }
        if (storage == nullptr)
            error(ERR_INV_DWARF, "Invalid register bit field");
        loc->pieces = static_cast<LocationPiece*>(tmp_alloc_zero(sizeof(LocationPiece) * (nbits + 1)));
        loc->pieces_cnt = loc->pieces_max = nbits;
        for (unsigned i = 0; i < nbits; i++) {
            loc->pieces[i].reg = storage;
            loc->pieces[i].bit_size = 1;
            // Bits count from the other end when the register's bit order and byte order differ.
            const bool flip = (storage->big_endian != 0) != (storage->left_to_right != 0);
            // The exclusive or with 7 mirrors a bit inside its byte and leaves the byte number
            // alone: bit 2 becomes 5, and bit 10 becomes 13.
            loc->pieces[i].bit_offs = static_cast<uint32_t>(bits[i]) ^ (flip ? 7u : 0u);
        }
        v->size = storage->size;
        v->bytes = static_cast<uint8_t*>(tmp_alloc_zero(storage->size + 1));
    }
    if (storage->size == 0 || mode != EXPR_MODE_EVALUATE)
        return;
    if (ctx->exited)
        exception(ERR_ALREADY_EXITED);
    uint8_t* buf = static_cast<uint8_t*>(tmp_alloc_zero(storage->size + 1));
    const unsigned size = static_cast<unsigned>(storage->size);
    if (context_has_state(ctx)) {
        // Registers of a running thread change underneath the reader, so they are refused unless
        // the context says they can be read while it runs.
        if (!ctx->stopped && (ctx->register_access & REG_ACCESS_RD_RUNNING) == 0)
            error(ERR_IS_RUNNING, "Cannot read CPU register");
        // The top frame uses the live registers. For an older frame the contents come from the
        // frame's own record of its registers, and that frame is noted in the location.
        if (frame == STACK_NO_FRAME || frame == STACK_TOP_FRAME) {
            if (context_read_reg(ctx, storage, 0, size, buf) < 0)
                exception(errno);
        } else {
            StackFrame* info = nullptr;
            if (get_frame_info(ctx, frame, &info) < 0 || read_reg_bytes(info, storage, 0, size, buf) < 0)
                exception(errno);
            loc->stack_frame = info;
        }
    } else if (frame == STACK_NO_FRAME) {
        if (context_read_reg(ctx, storage, 0, size, buf) < 0)
            exception(errno);
    } else {
        error(ERR_INV_CONTEXT, "Invalid stack frame ID");
    }
    if (nbits == 0) {
        v->bytes = buf;
        return;
    }
    // The bits of the field are packed together from the first position on. With little-endian
    // numbering, field bits at offsets 3 and 5 of a byte holding 0x28 are both set and give 0x03;
    // ten bits need two bytes.
    const uint64_t out_size = (nbits + 7) / 8;
    auto* out = static_cast<uint8_t*>(tmp_alloc_zero(out_size + 1));
    for (unsigned i = 0; i < nbits; i++) {
        const uint32_t off = loc->pieces[i].bit_offs;
        // A bit that lies beyond the stored register is left as 0 instead of being read outside
        // the buffer.
        if (off / 8 >= size)
            continue;
        const unsigned shift = v->big_endian ? 7 - off % 8 : off % 8;
        if (buf[off / 8] & (1u << shift))
            out[i / 8] |= static_cast<uint8_t>(1u << (v->big_endian ? 7 - i % 8 : i % 8));
    }
    v->size = out_size;
    v->bytes = out;
}

// The two arguments are passed to the location expression in this order. The state is returned as
// it came out, so a caller that needs a plain address must check for one stack entry and no
// pieces.
LocationExpressionState* evaluate_symbol_location(Symbol* sym, uint64_t a0, uint64_t a1) {
    LocationInfo* info = nullptr;
    if (get_location_info(sym, &info) < 0)
        sym_error("Cannot get symbol location information");
    uint64_t args[2] = {a0, a1};
    return run_location(info, args, 2);
}

namespace {

bool find_field_in(int mode, Symbol* type, uint64_t base, const char* name, const char* id, Symbol** out,
                   LocationExpressionState** loc, int* big_endian, int depth) {
    // The recursion passes through variants and nameless members; the limit stops it on type data
    // that contains itself.
    if (depth > kMaxWalkSteps)
        error(ERR_INV_DWARF, "Cannot retrieve field list");
    Symbol** children = nullptr;
    int count = 0;
    if (get_symbol_children(type, &children, &count) < 0)
        sym_error("Cannot retrieve field list");
    if (count <= 0 || children == nullptr)
        return false;
    std::vector<Symbol*> nameless;
    Symbol* field = nullptr;
    for (int i = 0; i < count && field == nullptr; i++) {
        Symbol* child = children[i];
        int child_class = 0;
        const char* child_name = nullptr;
        if (get_symbol_class(child, &child_class) < 0)
            sym_error("Cannot retrieve field symbol class");
        if (get_symbol_name(child, &child_name) < 0)
            sym_error("Cannot retrieve field name");
        // Set aside and searched only after all direct children, so a direct member hides one of
        // the same name inside a nameless member.
        if (child_name == nullptr && child_class == SYM_CLASS_REFERENCE)
            nameless.push_back(child);
        // A child matches by name or by symbol id; either may be null, and then only the other is
        // compared.
        if (name != nullptr && child_name != nullptr && std::strcmp(child_name, name) == 0) {
            field = child;
            break;
        }
        if (id != nullptr) {
            const char* child_id = symbol2id(child);
            if (child_id != nullptr && std::strcmp(child_id, id) == 0) {
                field = child;
                break;
            }
        }
        if (child_class == SYM_CLASS_VARIANT_PART || child_class == SYM_CLASS_VARIANT) {
            // Variants add no offset of their own, so their members are looked up with the same
            // base. This happens in child order, so a match inside a variant is returned before
            // later siblings are seen.
            if (find_field_in(mode, child, base, name, id, out, loc, big_endian, depth + 1))
                return true;
        }
    }
    if (field != nullptr) {
        // The location is worked out only in mode 0. In the other modes loc and big_endian are
        // left untouched, and the caller gets just the symbol.
        if (mode == EXPR_MODE_EVALUATE) {
            LocationInfo* info = nullptr;
            if (get_location_info(field, &info) < 0)
                sym_error("Cannot get symbol location information");
            uint64_t args[2] = {base, 0};
            *loc = run_location(info, args, 2);
            if (big_endian != nullptr)
                *big_endian = info->big_endian;
        }
        *out = field;
        return true;
    }
    for (Symbol* member : nameless) {
        Symbol* member_type = nullptr;
        if (get_symbol_type(member, &member_type) < 0)
            sym_error("Cannot retrieve symbol type");
        if (member_type == nullptr)
            continue;
        // The members of a nameless member are relative to that member, not to the outer object.
        // With the object at 0x1000 and the nameless member 8 bytes in, the search goes on from
        // 0x1008.
        uint64_t member_base = base;
        if (mode == EXPR_MODE_EVALUATE) {
            LocationExpressionState* state = evaluate_symbol_location(member, base, 0);
            if (state->stk_pos != 1 || state->pieces_cnt != 0)
                error(ERR_INV_EXPRESSION, "Cannot evaluate symbol address");
            member_base = state->stk[0];
        }
        if (find_field_in(mode, member_type, member_base, name, id, out, loc, big_endian, depth + 1))
            return true;
    }
    return false;
}

} // namespace

bool find_field(int mode, Symbol* type, uint64_t base, const char* name, const char* id, Symbol** out,
                LocationExpressionState** loc, int* big_endian) {
    return find_field_in(mode, type, base, name, id, out, loc, big_endian, 0);
}

namespace {

// The symbol a scope value stands for.
Symbol* scope_symbol(ExpressionValue* scope) {
    if (scope->type == nullptr)
        return scope->symbol;
    if (scope->symbol == nullptr)
        return scope->type;
    int sym_class = 0;
    if (get_symbol_class(scope->symbol, &sym_class) < 0)
        sym_error("Cannot retrieve symbol class");
    // A function is searched itself, which gives access to the names inside it, while a variable
    // stands for its type, whose members are wanted.
    return sym_class == SYM_CLASS_FUNCTION ? scope->symbol : scope->type;
}

// The register named `name` in the context or one of its parents.
bool register_value(int mode, const char* name, ExpressionValue* v) {
    int steps = 0;
    for (Context* ctx = expression_context; ctx != nullptr; ctx = ctx->parent) {
        walk_step(&steps, "Invalid context parent");
        RegisterDefinition* defs = get_reg_definitions(ctx);
        if (defs == nullptr)
            continue;
        for (RegisterDefinition* def = defs; def->name != nullptr; def++) {
            if (std::strcmp(def->name, name) != 0)
                continue;
            // The frame number belongs to the evaluation's own context, so a parent's register is
            // read without one. The walk starts at that context, and the nearest definition of a
            // name wins.
            reg2value(mode, ctx, ctx == expression_context ? expression_frame : STACK_NO_FRAME, def, v);
            return true;
        }
    }
    return false;
}

int test_symbol(const char* name, ExpressionValue* v) {
    uint64_t addr = 0;
    int sym_class = 0;
    if (find_test_symbol(expression_context, name, &addr, &sym_class) < 0)
        return -1;
    // A function becomes its address as a value, anything else an object in target memory at that
    // address. No type or size is known for either, so the type stays null.
    if (sym_class == SYM_CLASS_FUNCTION) {
        set_ctx_word_value(v, addr);
        v->type_class = TYPE_CLASS_POINTER;
        v->is_function = 1;
        return SYM_CLASS_FUNCTION;
    }
    v->address = addr;
    v->in_target = 1;
    return SYM_CLASS_REFERENCE;
}

} // namespace

int choose_symbol(uint32_t preferred, const uint32_t* flags, const int* classes, size_t count) {
    bool has_data = false;
    for (size_t i = 0; i < count; i++)
        if (classes[i] == SYM_CLASS_VALUE || classes[i] == SYM_CLASS_REFERENCE)
            has_data = true;
    // The list must not be empty, as the first entry is the starting choice. Fewer differing bits
    // win, and a tie keeps the earlier symbol: with preferred 0, flags {0x4, 0x0} choose index 1,
    // and {0x4, 0x20} choose index 0.
    size_t chosen = 0;
    int best = count_bits((preferred ^ flags[0]) & 0xF0C001A4u);
    for (size_t i = 1; i < count; i++) {
        const uint32_t d = preferred ^ flags[i];
        // Once any candidate is data, a later entry that differs from the preferred flags in one
        // of these four bits is passed over however close it is otherwise. The first entry is not
        // subject to this.
        if (has_data && (d & 0x00C00180u) != 0)
            continue;
        const int distance = count_bits(d & 0xF0C001A4u);
        if (distance < best) {
            best = distance;
            chosen = i;
        }
    }
    return static_cast<int>(chosen);
}

// Returns the class of the symbol found, 0 for a register, or -1 with errno when the name is
// unknown; other failures are raised. With a scope, only the symbol search in that scope is made
// before the test symbols: callbacks, registers and "$thread" are skipped.
int identifier(int mode, ExpressionValue* scope, const char* name, uint32_t flags, ExpressionValue* v) {
    init_value(v);
    Symbol* sym = nullptr;
    int rc;
    if (scope != nullptr) {
        Symbol* s = scope_symbol(scope);
        rc = find_symbol_in_scope(expression_context, expression_frame, expression_addr, s, name, &sym);
    } else {
        // Callbacks take a writable string, so they get a copy. The copy and the value are
        // restored before each one, so what a declining callback changed does not reach the next.
        std::vector<char> text(name, name + std::strlen(name) + 1);
        for (ExpressionIdentifierCallback cb : identifier_callbacks) {
            init_value(v);
            std::memcpy(text.data(), name, text.size());
            if (cb(expression_context, expression_frame, text.data(), v)) {
                if (v->context == nullptr)
                    v->context = expression_context;
                return SYM_CLASS_VALUE;
            }
        }
        // The last declining callback may have filled v. A context is required only from here on,
        // so callbacks can still resolve names without one.
        init_value(v);
        if (expression_context == nullptr)
            exception(ERR_INV_CONTEXT);
        // Registers are tried before "$thread", so a register named "thread" would be found first.
        // A `$` name that matches neither goes on to the symbol search.
        if (name[0] == '$' && register_value(mode, name + 1, v))
            return 0;
        if (std::strcmp(name, "$thread") == 0) {
            const char* id = expression_context->id;
            set_value(v, id, std::strlen(id) + 1, 0);
            v->type_class = TYPE_CLASS_ARRAY;
            v->is_constant = 1;
            return SYM_CLASS_VALUE;
        }
        rc = find_symbol_by_name(expression_context, expression_frame, expression_addr, name, &sym);
    }
    if (rc < 0) {
        // test_symbol can change errno, so the code of the first search is kept and put back if
        // that fails too; the caller then sees the original reason.
        const int err = errno;
        if (get_error_code(err) != ERR_SYM_NOT_FOUND)
            sym_error("Cannot read symbol data");
        const int r = test_symbol(name, v);
        if (r < 0)
            errno = err;
        return r;
    }
    std::vector<Symbol*> list{sym};
    while (find_next_symbol(&sym) == 0) list.push_back(sym);
    // Any failure ends the list, but a cache miss means it may be incomplete. Choosing from it
    // could give a different symbol than the repeated run would, so the miss is raised.
    if (get_error_code(errno) == ERR_CACHE_MISS)
        exception(errno);
    if (list.size() == 1) {
        get_all_symbol_flags(list[0]);
        return sym2value(mode, list[0], v);
    }
    std::vector<uint32_t> all_flags(list.size());
    std::vector<int> classes(list.size());
    for (size_t i = 0; i < list.size(); i++) {
        if (get_symbol_class(list[i], &classes[i]) < 0)
            sym_error("Cannot retrieve symbol class");
        all_flags[i] = get_all_symbol_flags(list[i]);
    }
    const int chosen = choose_symbol(flags, all_flags.data(), classes.data(), list.size());
    const int r = sym2value(mode, list[static_cast<size_t>(chosen)], v);
    // Attached after sym2value, which clears the whole value. The list contains every candidate,
    // the chosen one included, and the spare zeroed slot ends it with a null.
    auto** alt = static_cast<Symbol**>(tmp_alloc_zero(sizeof(Symbol*) * (list.size() + 1)));
    for (size_t i = 0; i < list.size(); i++) alt[i] = list[i];
    v->alternatives = alt;
    return r;
}

} // namespace expr
