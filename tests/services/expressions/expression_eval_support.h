// Helpers of the evaluator's unit tests: one evaluation as a record of its
// result or its error text, and a fake symbol reader that knows a few
// standard types by name, for literal typing.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/context.h"
#include "services/expressions/expression_grammar.h"
#include "services/expressions/expression_values.h"
#include "services/symbols/symbols_mux.h"
#include "tests/support/test_framework.h"

namespace expr_test {

struct Result {
    int rc = 0;
    std::string error; // the error text when rc is -1
    int code = 0;      // its plain code
    ExpressionValue v{};
};

inline Result eval(int mode, const std::string& text, Context* ctx = nullptr) {
    test_ini_queue();
    Result r;
    set_expression_settings(ctx, -1, 0);
    r.rc = evaluate_script(mode, text.c_str(), 0, &r.v);
    if (r.rc < 0) {
        const int err = errno;
        r.error = errno_to_str(err);
        r.code = get_error_code(err);
    }
    return r;
}

// The value's bytes as an unsigned number (sizes 1 to 8, host order).
inline uint64_t uns_of(const ExpressionValue& v) {
    uint64_t n = 0;
    if (v.bytes != nullptr && v.size <= 8)
        std::memcpy(&n, v.bytes, static_cast<size_t>(v.size));
    return n;
}

inline double double_of(const ExpressionValue& v) {
    if (v.size == 4) {
        float f;
        std::memcpy(&f, v.bytes, 4);
        return f;
    }
    double d = 0;
    if (v.size == 8)
        std::memcpy(&d, v.bytes, 8);
    return d;
}

// A type of the fake reader.
struct FakeType {
    Symbol head;
    const char* name;
    int sym_class;
    int type_class;
    uint64_t size;
    Symbol* base; // element type of an array
};

struct FakeTypes {
    SymbolReader table{};
    bool on = false; // answers only while set
    std::vector<FakeType> types;
};

inline FakeTypes& fake_types() {
    static FakeTypes f;
    return f;
}

inline FakeType* fake_of(Symbol* s) { return reinterpret_cast<FakeType*>(s); }

inline int fake_find(Context*, int, uint64_t, const char* name, Symbol** sym) {
    FakeTypes& f = fake_types();
    if (f.on) {
        for (FakeType& t : f.types) {
            if (std::strcmp(t.name, name) == 0) {
                *sym = &t.head;
                return 0;
            }
        }
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}
inline int fake_next(Symbol**) {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}
inline const char* fake_to_id(const Symbol* s) { return reinterpret_cast<const FakeType*>(s)->name; }
inline int fake_class(Symbol* s, int* c) {
    *c = fake_of(s)->sym_class;
    return 0;
}
inline int fake_type_class(Symbol* s, int* c) {
    *c = fake_of(s)->type_class;
    return 0;
}
inline int fake_size(Symbol* s, uint64_t* size) {
    *size = fake_of(s)->size;
    return 0;
}
inline int fake_base(Symbol* s, Symbol** base) {
    *base = fake_of(s)->base;
    return 0;
}
inline int fake_flags(Symbol*, uint32_t* flags) {
    *flags = 0;
    return 0;
}
inline int fake_array(Symbol* s, uint64_t length, Symbol** out) {
    auto* t = static_cast<FakeType*>(tmp_alloc_zero(sizeof(FakeType)));
    t->head = fake_of(s)->head;
    t->name = length == 0 ? "pointer" : "array";
    t->sym_class = SYM_CLASS_TYPE;
    t->type_class = length == 0 ? TYPE_CLASS_POINTER : TYPE_CLASS_ARRAY;
    t->size = length == 0 ? 8 : fake_of(s)->size * length;
    t->base = s;
    *out = &t->head;
    return 0;
}

// Registers the reader once with the standard types of an LP64 C program;
// `with_bool` adds "bool" (an enumeration of one byte).
inline void register_fake_types(bool with_bool) {
    FakeTypes& f = fake_types();
    if (f.table.find_symbol_by_name == nullptr) {
        f.table.find_symbol_by_name = fake_find;
        f.table.find_next_symbol = fake_next;
        f.table.symbol2id = fake_to_id;
        f.table.get_symbol_class = fake_class;
        f.table.get_symbol_type_class = fake_type_class;
        f.table.get_symbol_size = fake_size;
        f.table.get_symbol_base_type = fake_base;
        f.table.get_symbol_flags = fake_flags;
        f.table.get_array_symbol = fake_array;
        add_symbols_reader(&f.table);
    }
    struct Row {
        const char* name;
        int type_class;
        uint64_t size;
    };
    const Row rows[] = {
        {"int", TYPE_CLASS_INTEGER, 4},      {"unsigned int", TYPE_CLASS_CARDINAL, 4},
        {"long int", TYPE_CLASS_INTEGER, 8}, {"long unsigned int", TYPE_CLASS_CARDINAL, 8},
        {"char", TYPE_CLASS_INTEGER, 1},     {"wchar_t", TYPE_CLASS_INTEGER, 4},
        {"float", TYPE_CLASS_REAL, 4},       {"double", TYPE_CLASS_REAL, 8},
        {"bool", TYPE_CLASS_ENUMERATION, 1},
    };
    f.types.clear();
    f.types.reserve(sizeof(rows) / sizeof(rows[0]));
    for (const Row& r : rows) {
        if (!with_bool && std::strcmp(r.name, "bool") == 0)
            continue;
        FakeType t{};
        t.head.reader = &f.table;
        t.head.magic = kSymbolMagic;
        t.name = r.name;
        t.sym_class = SYM_CLASS_TYPE;
        t.type_class = r.type_class;
        t.size = r.size;
        f.types.push_back(t);
    }
    f.on = true;
}

// A context record for the evaluation settings (never linked anywhere).
inline Context* settings_context() {
    static Context* ctx = create_context("PEXPR");
    return ctx;
}

} // namespace expr_test
