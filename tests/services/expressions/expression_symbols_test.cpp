// How names become values when the symbol readers are a fake one with a few
// symbols: the choice among several symbols of one name by the distance of
// their flags, the alternatives kept, the order in which members are found
// (named ones first, then nameless ones, variant parts), walks of cyclic
// type chains that stop, and bit-field registers mapped onto their storage
// register.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/cpudefs.h"
#include "services/expressions/expressions_internal.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/expressions/expression_eval_support.h"

namespace {

struct Sym {
    Symbol head;
    const char* name; // null: nameless
    int sym_class;
    uint32_t flags;
    int type_class;
    Sym* type; // null: none; itself for a type without a further type
    std::vector<Sym*> children;
    Sym* base = nullptr; // element type of an array
    uint64_t size = 4;
    int64_t lower = 0;
    uint32_t bit_stride = 0;
};

struct Fake {
    SymbolReader table{};
    bool on = false;
    std::vector<Sym*> symbols; // what the name lookups search, in order
    std::vector<Sym*> matches; // of the last lookup
    size_t next = 0;
};

Fake& fake() {
    static Fake f;
    return f;
}

Sym* of(Symbol* s) { return reinterpret_cast<Sym*>(s); }

int not_found() {
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

int find(Context*, int, uint64_t, const char* name, Symbol** sym) {
    Fake& f = fake();
    f.matches.clear();
    f.next = 0;
    if (!f.on)
        return not_found();
    for (Sym* s : f.symbols)
        if (s->name != nullptr && std::strcmp(s->name, name) == 0)
            f.matches.push_back(s);
    if (f.matches.empty())
        return not_found();
    *sym = &f.matches[0]->head;
    f.next = 1;
    return 0;
}
int find_next(Symbol** sym) {
    Fake& f = fake();
    if (f.next >= f.matches.size())
        return not_found();
    *sym = &f.matches[f.next++]->head;
    return 0;
}
const char* to_id(const Symbol* s) { return reinterpret_cast<const Sym*>(s)->name; }
int sym_class(Symbol* s, int* c) {
    *c = of(s)->sym_class;
    return 0;
}
int sym_type(Symbol* s, Symbol** t) {
    *t = of(s)->type != nullptr ? &of(s)->type->head : nullptr;
    return 0;
}
int type_class(Symbol* s, int* c) {
    *c = of(s)->type_class;
    return 0;
}
int sym_name(Symbol* s, const char** n) {
    *n = of(s)->name;
    return 0;
}
int sym_flags(Symbol* s, uint32_t* f) {
    *f = of(s)->flags;
    return 0;
}
int sym_size(Symbol* s, uint64_t* size) {
    *size = of(s)->size;
    return 0;
}
int sym_props(Symbol* s, SymbolProperties* props) {
    props->bit_stride = of(s)->bit_stride;
    return 0;
}
int sym_base(Symbol* s, Symbol** base) {
    *base = of(s)->base != nullptr ? &of(s)->base->head : nullptr;
    return 0;
}
int sym_lower(Symbol* s, int64_t* lower) {
    *lower = of(s)->lower;
    return 0;
}
int sym_children(Symbol* s, Symbol*** children, int* count) {
    Sym* x = of(s);
    auto** list = static_cast<Symbol**>(tmp_alloc_zero(sizeof(Symbol*) * (x->children.size() + 1)));
    for (size_t i = 0; i < x->children.size(); i++) list[i] = &x->children[i]->head;
    *children = list;
    *count = static_cast<int>(x->children.size());
    return 0;
}

void install() {
    Fake& f = fake();
    if (f.table.find_symbol_by_name == nullptr) {
        f.table.find_symbol_by_name = find;
        f.table.find_next_symbol = find_next;
        f.table.symbol2id = to_id;
        f.table.get_symbol_class = sym_class;
        f.table.get_symbol_type = sym_type;
        f.table.get_symbol_type_class = type_class;
        f.table.get_symbol_name = sym_name;
        f.table.get_symbol_flags = sym_flags;
        f.table.get_symbol_size = sym_size;
        f.table.get_symbol_props = sym_props;
        f.table.get_symbol_children = sym_children;
        f.table.get_symbol_base_type = sym_base;
        f.table.get_symbol_lower_bound = sym_lower;
        add_symbols_reader(&f.table);
    }
    f.on = true;
}

// Symbols live as long as the test.
struct Table {
    std::vector<std::unique_ptr<Sym>> owned;
    Sym* add(const char* name, int cls, uint32_t flags, int tc, Sym* type = nullptr) {
        auto s = std::make_unique<Sym>();
        s->head.reader = &fake().table;
        s->head.magic = kSymbolMagic;
        s->name = name;
        s->sym_class = cls;
        s->flags = flags;
        s->type_class = tc;
        s->type = type;
        owned.push_back(std::move(s));
        return owned.back().get();
    }
    // A type that is its own type, as the readers give base types.
    Sym* type(const char* name, uint32_t flags, int tc) {
        Sym* t = add(name, SYM_CLASS_TYPE, flags, tc);
        t->type = t;
        return t;
    }
};

// Runs `f` as an evaluation would: errors come back as their text and code.
struct Outcome {
    int err = 0;
    std::string text;
};
template <class F> Outcome run(F f) {
    test_ini_queue();
    set_expression_settings(expr_test::settings_context(), -1, 0);
    Outcome o;
    o.err = trap_run(f);
    if (o.err != 0)
        o.text = errno_to_str(o.err);
    return o;
}

TEST(ExpressionSymbols, TheNearestFlagsWin) {
    struct Case {
        uint32_t preferred;
        std::vector<std::pair<int, uint32_t>> symbols; // class and combined flags, in the readers' order
        int chosen;
    };
    const uint32_t type = 0xF0000000;
    const Case cases[] = {
        // A variable and a structure of one name: the plain name is the variable...
        {0, {{SYM_CLASS_REFERENCE, 0}, {SYM_CLASS_TYPE, type | 0x800000}}, 0},
        {0, {{SYM_CLASS_TYPE, type | 0x800000}, {SYM_CLASS_REFERENCE, 0}}, 1},
        // ...and after "struct" the structure.
        {type | 0x800000, {{SYM_CLASS_REFERENCE, 0}, {SYM_CLASS_TYPE, type | 0x800000}}, 1},
        // With data symbols present a symbol that differs in the union,
        // class, enumeration or structure bits is never taken.
        {type, {{SYM_CLASS_REFERENCE, 0}, {SYM_CLASS_TYPE, type | 0x80}}, 0},
        // Without data symbols it is, when it is nearer.
        {type, {{SYM_CLASS_FUNCTION, 0x4 | 0x20}, {SYM_CLASS_TYPE, type | 0x80}}, 1},
        // Equal distances: the earlier one.
        {0, {{SYM_CLASS_REFERENCE, 0x4}, {SYM_CLASS_REFERENCE, 0x20}}, 0},
        {0x4, {{SYM_CLASS_REFERENCE, 0x20}, {SYM_CLASS_REFERENCE, 0x4}, {SYM_CLASS_REFERENCE, 0x4}}, 1},
        // Bits outside 0xF0C001A4 do not count.
        {0, {{SYM_CLASS_REFERENCE, 0x1000}, {SYM_CLASS_REFERENCE, 0x2000}}, 0},
        {0x4, {{SYM_CLASS_FUNCTION, 0x1000 | 0x2000 | 0x8}, {SYM_CLASS_FUNCTION, 0x4}}, 1},
        // The choice only moves to a strictly nearer one.
        {type | 0x4, {{SYM_CLASS_TYPE, type}, {SYM_CLASS_TYPE, type | 0x4 | 0x20}, {SYM_CLASS_TYPE, type | 0x4}}, 2},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        std::vector<uint32_t> flags;
        std::vector<int> classes;
        for (const auto& [cls, f] : c.symbols) {
            classes.push_back(cls);
            flags.push_back(f);
        }
        EXPECT_EQ(expr::choose_symbol(c.preferred, flags.data(), classes.data(), flags.size()), c.chosen);
    }
}

TEST(ExpressionSymbols, AVariableAndAStructureOfOneName) {
    install();
    Table t;
    Sym* int_type = t.type("int", 0, TYPE_CLASS_INTEGER);
    Sym* var = t.add("thing", SYM_CLASS_REFERENCE, 0, TYPE_CLASS_INTEGER, int_type);
    Sym* st = t.type("thing", 0x800000, TYPE_CLASS_COMPOSITE);
    fake().symbols = {st, var, int_type};
    ExpressionValue v{};
    int result = -2;
    Outcome o = run([&] { result = expr::identifier(EXPR_MODE_TYPES, nullptr, "thing", 0, &v); });
    ASSERT_EQ(o.err, 0) << o.text;
    EXPECT_EQ(result, SYM_CLASS_REFERENCE);
    EXPECT_EQ(v.symbol, &var->head);
    ASSERT_NE(v.alternatives, nullptr);
    EXPECT_EQ(v.alternatives[0], &st->head);
    EXPECT_EQ(v.alternatives[1], &var->head);
    EXPECT_EQ(v.alternatives[2], nullptr);
    o = run([&] { result = expr::identifier(EXPR_MODE_TYPES, nullptr, "thing", 0xF0800000u, &v); });
    ASSERT_EQ(o.err, 0) << o.text;
    EXPECT_EQ(result, SYM_CLASS_TYPE);
    EXPECT_EQ(v.type, &st->head);
    ASSERT_NE(v.alternatives, nullptr);
    EXPECT_EQ(v.alternatives[1], &var->head);
    // One symbol has no alternatives; an unknown name is -1 with the lookup's error.
    o = run([&] { result = expr::identifier(EXPR_MODE_TYPES, nullptr, "int", 0xF0000000u, &v); });
    ASSERT_EQ(o.err, 0) << o.text;
    EXPECT_EQ(result, SYM_CLASS_TYPE);
    EXPECT_EQ(v.alternatives, nullptr);
    o = run([&] {
        result = expr::identifier(EXPR_MODE_TYPES, nullptr, "nothing", 0, &v);
        EXPECT_EQ(get_error_code(errno), ERR_SYM_NOT_FOUND);
    });
    ASSERT_EQ(o.err, 0) << o.text;
    EXPECT_EQ(result, -1);
    fake().on = false;
}

TEST(ExpressionSymbols, NamedMembersComeBeforeNamelessOnes) {
    install();
    Table t;
    Sym* int_type = t.type("int", 0, TYPE_CLASS_INTEGER);
    // struct { union { int dup; int only_inside; }; int dup; variant part { int in_variant; } }
    Sym* u = t.type("u", 0x80, TYPE_CLASS_COMPOSITE);
    Sym* u_dup = t.add("dup", SYM_CLASS_REFERENCE, 0, TYPE_CLASS_INTEGER, int_type);
    Sym* inside = t.add("only_inside", SYM_CLASS_REFERENCE, 0, TYPE_CLASS_INTEGER, int_type);
    u->children = {u_dup, inside};
    Sym* anon = t.add(nullptr, SYM_CLASS_REFERENCE, 0, TYPE_CLASS_COMPOSITE, u);
    Sym* dup = t.add("dup", SYM_CLASS_REFERENCE, 0, TYPE_CLASS_INTEGER, int_type);
    Sym* variant_part = t.add(nullptr, SYM_CLASS_VARIANT_PART, 0, TYPE_CLASS_UNKNOWN);
    Sym* variant = t.add(nullptr, SYM_CLASS_VARIANT, 0, TYPE_CLASS_UNKNOWN);
    Sym* in_variant = t.add("in_variant", SYM_CLASS_REFERENCE, 0, TYPE_CLASS_INTEGER, int_type);
    variant->children = {in_variant};
    variant_part->children = {variant};
    Sym* s = t.type("s", 0x800000, TYPE_CLASS_COMPOSITE);
    s->children = {anon, dup, variant_part};
    struct Case {
        const char* name;
        const char* id;
        Sym* found;
    };
    // IDs are the multiplexed ones clients see.
    const std::string inside_id = symbol2id(&inside->head);
    const Case cases[] = {
        {"dup", nullptr, dup},
        {"only_inside", nullptr, inside},
        {"in_variant", nullptr, in_variant},
        {nullptr, inside_id.c_str(), inside},
        {"none", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : c.id);
        Symbol* out = nullptr;
        LocationExpressionState* loc = nullptr;
        bool hit = false;
        Outcome o =
            run([&] { hit = expr::find_field(EXPR_MODE_TYPES, &s->head, 0, c.name, c.id, &out, &loc, nullptr); });
        ASSERT_EQ(o.err, 0) << o.text;
        EXPECT_EQ(hit, c.found != nullptr);
        EXPECT_EQ(out, c.found != nullptr ? &c.found->head : nullptr);
    }
}

TEST(ExpressionSymbols, CyclesInDebugInformationEndTheWalk) {
    install();
    Table t;
    // Two typedefs that name each other, and a structure whose nameless member is itself.
    Sym* a = t.add("cyc_a", SYM_CLASS_TYPE, 0, TYPE_CLASS_INTEGER);
    Sym* b = t.add("cyc_b", SYM_CLASS_TYPE, 0, TYPE_CLASS_INTEGER, a);
    a->type = b;
    Sym* self = t.type("self", 0x800000, TYPE_CLASS_COMPOSITE);
    Sym* member = t.add(nullptr, SYM_CLASS_REFERENCE, 0, TYPE_CLASS_COMPOSITE, self);
    self->children = {member};
    Sym* var = t.add("cyc_var", SYM_CLASS_REFERENCE, 0, TYPE_CLASS_INTEGER, a);
    fake().symbols = {var, a};
    ExpressionValue v{};
    Outcome o = run([&] { expr::get_all_symbol_flags(&a->head); });
    EXPECT_EQ(get_error_code(o.err), ERR_INV_DWARF) << o.text;
    EXPECT_NE(o.text.find("Cannot get symbol type"), std::string::npos) << o.text;
    o = run([&] { expr::identifier(EXPR_MODE_TYPES, nullptr, "cyc_a", 0, &v); });
    EXPECT_EQ(get_error_code(o.err), ERR_INV_DWARF) << o.text;
    o = run([&] {
        v = ExpressionValue{};
        v.type = &a->head;
        v.type_class = TYPE_CLASS_INTEGER;
        expr::set_value_props(&v);
    });
    EXPECT_EQ(get_error_code(o.err), ERR_INV_DWARF) << o.text;
    Symbol* out = nullptr;
    LocationExpressionState* loc = nullptr;
    o = run([&] { expr::find_field(EXPR_MODE_TYPES, &self->head, 0, "x", nullptr, &out, &loc, nullptr); });
    EXPECT_EQ(get_error_code(o.err), ERR_INV_DWARF) << o.text;
    EXPECT_NE(o.text.find("Cannot retrieve field list"), std::string::npos) << o.text;
    fake().on = false;
}

TEST(ExpressionSymbols, BitFieldRegistersMapOntoTheirStorage) {
    // A 4-byte register, an 8-bit field of it at bits 8..15, and a 2-bit
    // field of that field at its bits 3 and 5.
    RegisterDefinition storage{};
    storage.name = "st";
    storage.size = 4;
    static int byte_bits[] = {8, 9, 10, 11, 12, 13, 14, 15, -1};
    RegisterDefinition field{};
    field.name = "byte1";
    field.bits = byte_bits;
    field.parent = &storage;
    static int sub_bits[] = {3, 5, -1};
    RegisterDefinition sub{};
    sub.name = "two";
    sub.bits = sub_bits;
    sub.parent = &field;
    ExpressionValue v{};
    // Mode 1 reads nothing: the value has the storage register's size.
    Outcome o = run([&] { expr::reg2value(EXPR_MODE_TYPES, expr_test::settings_context(), -1, &sub, &v); });
    ASSERT_EQ(o.err, 0) << o.text;
    EXPECT_EQ(v.size, 4u);
    EXPECT_EQ(v.register_def, &sub);
    EXPECT_EQ(v.type_class, TYPE_CLASS_CARDINAL);
    ASSERT_NE(v.location, nullptr);
    ASSERT_EQ(v.location->pieces_cnt, 2u);
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(v.location->pieces[i].reg, &storage);
        EXPECT_EQ(v.location->pieces[i].bit_size, 1u);
    }
    EXPECT_EQ(v.location->pieces[0].bit_offs, 11u);
    EXPECT_EQ(v.location->pieces[1].bit_offs, 13u);
    // A storage register whose bit order differs from its byte order counts
    // bits from the other end of each byte.
    storage.left_to_right = 1;
    o = run([&] { expr::reg2value(EXPR_MODE_TYPES, expr_test::settings_context(), -1, &sub, &v); });
    ASSERT_EQ(o.err, 0) << o.text;
    EXPECT_EQ(v.location->pieces[0].bit_offs, 11u ^ 7u);
    storage.left_to_right = 0;
    // A bit number beyond the parent's list is refused, not read.
    static int bad_bits[] = {9, -1};
    sub.bits = bad_bits;
    o = run([&] { expr::reg2value(EXPR_MODE_TYPES, expr_test::settings_context(), -1, &sub, &v); });
    EXPECT_EQ(get_error_code(o.err), ERR_INV_DWARF) << o.text;
    // A context without registers has no frames.
    o = run([&] { expr::reg2value(EXPR_MODE_EVALUATE, expr_test::settings_context(), 0, &storage, &v); });
    EXPECT_EQ(get_error_code(o.err), ERR_INV_CONTEXT) << o.text;
    EXPECT_NE(o.text.find("Invalid stack frame ID"), std::string::npos) << o.text;
}

} // namespace

namespace {

// A packed array held by the agent: its elements are `bit_stride` bits each.
Sym* packed_type = nullptr;
uint8_t packed_bytes[3];

int packed_callback(Context*, int, char* name, ExpressionValue* v) {
    if (std::strcmp(name, "$packed") != 0 || packed_type == nullptr)
        return 0;
    set_value(v, packed_bytes, sizeof(packed_bytes), 0);
    v->type = &packed_type->head;
    v->type_class = TYPE_CLASS_ARRAY;
    v->bit_stride = packed_type->bit_stride;
    return 1;
}

TEST(ExpressionSymbols, PackedArraysAndHeldBytesAreIndexedWithinThem) {
    install();
    static bool added = false;
    if (!added) {
        added = true;
        add_identifier_callback(packed_callback);
    }
    Table t;
    Sym* elem = t.type("int3", 0, TYPE_CLASS_INTEGER);
    elem->size = 1;
    Sym* uelem = t.type("uns3", 0, TYPE_CLASS_CARDINAL);
    uelem->size = 1;
    Sym* array = t.type("packed", 0, TYPE_CLASS_ARRAY);
    array->size = 3;
    array->base = elem;
    array->bit_stride = 3;
    array->lower = 1;
    packed_type = array;
    // Elements 1..8 of 3 bits from the least significant bit, signed: 1, 2, 3, -4, -1, 0, -3, -3.
    const unsigned values[] = {1, 2, 3, 4, 7, 0, 5, 5};
    uint32_t bits = 0;
    for (unsigned i = 0; i < 8; i++) bits |= values[i] << (3 * i);
    for (unsigned i = 0; i < 3; i++) packed_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    struct Case {
        const char* text;
        int64_t value; // when no error
        const char* error;
    };
    const Case cases[] = {
        {"$packed[1]", 1, nullptr},
        {"$packed[2]", 2, nullptr},
        {"$packed[4]", -4, nullptr},
        {"$packed[5]", -1, nullptr},
        {"$packed[6]", 0, nullptr},
        {"$packed[8]", -3, nullptr},
        {"$packed[0]", 0, "Invalid index"},
        {"$packed[9]", 0, "Invalid index"},
        {"$packed[0x5555555555555557]", 0, "Invalid index"},
        {"$packed[0x7fffffffffffffff]", 0, "Invalid index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expr_test::Result r = expr_test::eval(EXPR_MODE_EVALUATE, c.text, expr_test::settings_context());
        if (c.error != nullptr) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            continue;
        }
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.v.size, 1u);
        EXPECT_EQ(static_cast<int8_t>(r.v.bytes[0]), c.value);
    }
    // Unsigned elements are not sign-extended.
    array->base = uelem;
    expr_test::Result r = expr_test::eval(EXPR_MODE_EVALUATE, "$packed[5]", expr_test::settings_context());
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.v.bytes[0], 7u);
    // Without a stride the elements are bytes, and the held bytes bound them.
    array->bit_stride = 0;
    r = expr_test::eval(EXPR_MODE_EVALUATE, "$packed[3]", expr_test::settings_context());
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.v.bytes[0], packed_bytes[2]);
    for (const char* text : {"$packed[4]", "$packed[0x8000000000000000]", "$packed[-0x7fffffffffffffff]"}) {
        SCOPED_TRACE(text);
        r = expr_test::eval(EXPR_MODE_EVALUATE, text, expr_test::settings_context());
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.error.find("Invalid index"), std::string::npos) << r.error;
    }
    packed_type = nullptr;
    fake().on = false;
}

} // namespace
