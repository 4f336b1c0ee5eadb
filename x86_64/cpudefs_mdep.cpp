/*
 * Builds the x86-64 register table once at start-up and answers lookups against it. The table
 * grows in a fixed order: the base registers, then the single flags of eflags, then the lanes of
 * each xmm register, and the later steps hang their entries under parents that the first one
 * created. Entries are linked by plain pointers into one static array, so none may move after it
 * is handed out. The lookups translate 32-bit register numbers to 64-bit ones and cache the
 * program counter entry. The table is shared by every context; only register values belong to a
 * context.
 */
#include "x86_64/cpudefs_mdep.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "linux/context_linux.h"
#include "services/disassembly/disassembly.h"
#include "x86_64/disassembler_x86_64.h"
#include "services/cpudefs.h"
#include "x86_64/context_hwbp.h"

// Static storage, so unused entries are all zero. The builders rely on this and set only fields
// that differ from zero, and a null name marks the end for code that scans the table without
// regs_cnt.
RegisterDefinition regs_index[kRegsIndexMax];
// Number of entries in use. Zero also means that the table has not been built yet.
size_t regs_cnt = 0;

namespace {

// Offsets into the thread register buffer: struct user first (its general
// registers, then the debug registers at 848), the floating-point area at 912.
constexpr size_t kFpArea = 912;

// Flags of a base entry.
enum : unsigned { kNone = 0, kGroup = 1, kFloat = 2, kNoWrite = 4 };

// One row of the base table. Groups such as "fpu" have size 0 and exist only as parents.
struct BaseReg {
    const char* name;
    size_t offset;
    size_t size;
    int16_t number; // DWARF and EH-frame number alike
    int parent;     // index of the parent in the base table, -1 none
    unsigned flags;
};

// The order is part of the wire protocol: register IDs are indices here.
const BaseReg kBase[] = {
    {"rax", 80, 8, 0, -1, kNone},
    {"rdx", 96, 8, 1, -1, kNone},
    {"rcx", 88, 8, 2, -1, kNone},
    {"rbx", 40, 8, 3, -1, kNone},
    {"rsi", 104, 8, 4, -1, kNone},
    {"rdi", 112, 8, 5, -1, kNone},
    {"rbp", 32, 8, 6, -1, kNone},
    {"rsp", 152, 8, 7, -1, kNone},
    {"r8", 72, 8, 8, -1, kNone},
    {"r9", 64, 8, 9, -1, kNone},
    {"r10", 56, 8, 10, -1, kNone},
    {"r11", 48, 8, 11, -1, kNone},
    {"r12", 24, 8, 12, -1, kNone},
    {"r13", 16, 8, 13, -1, kNone},
    {"r14", 8, 8, 14, -1, kNone},
    {"r15", 0, 8, 15, -1, kNone},
    {"rip", 128, 8, 16, -1, kNone},
    {"eflags", 144, 4, 49, -1, kNone},
    {"es", 192, 2, 50, -1, kNone},
    {"cs", 136, 2, 51, -1, kNone},
    {"ss", 160, 2, 52, -1, kNone},
    {"ds", 184, 2, 53, -1, kNone},
    {"fs", 200, 2, 54, -1, kNone},
    {"gs", 208, 2, 55, -1, kNone},
    {"fs_base", 168, 8, 58, -1, kNone},
    {"gs_base", 176, 8, 59, -1, kNone},
    {"fpu", 0, 0, -1, -1, kGroup},
    {"st0", kFpArea + 32 + 16 * 0, 10, 33, 26, kFloat},
    {"st1", kFpArea + 32 + 16 * 1, 10, 34, 26, kFloat},
    {"st2", kFpArea + 32 + 16 * 2, 10, 35, 26, kFloat},
    {"st3", kFpArea + 32 + 16 * 3, 10, 36, 26, kFloat},
    {"st4", kFpArea + 32 + 16 * 4, 10, 37, 26, kFloat},
    {"st5", kFpArea + 32 + 16 * 5, 10, 38, 26, kFloat},
    {"st6", kFpArea + 32 + 16 * 6, 10, 39, 26, kFloat},
    {"st7", kFpArea + 32 + 16 * 7, 10, 40, 26, kFloat},
    {"cwd", kFpArea + 0, 2, 65, 26, kNone},
    {"swd", kFpArea + 2, 2, 66, 26, kNone},
    {"ftw", kFpArea + 4, 2, -1, 26, kNone},
    {"fop", kFpArea + 6, 2, -1, 26, kNone},
    {"rip", kFpArea + 8, 8, -1, 26, kNone},
    {"rdp", kFpArea + 16, 8, -1, 26, kNone},
    {"mxcsr", kFpArea + 24, 4, 64, 26, kNone},
    {"mxcr_mask", kFpArea + 28, 4, -1, 26, kNone},
    {"xmm", 0, 0, -1, -1, kGroup},
    {"xmm0", kFpArea + 160 + 16 * 0, 16, 17, 43, kFloat},
    {"xmm1", kFpArea + 160 + 16 * 1, 16, 18, 43, kFloat},
    {"xmm2", kFpArea + 160 + 16 * 2, 16, 19, 43, kFloat},
    {"xmm3", kFpArea + 160 + 16 * 3, 16, 20, 43, kFloat},
    {"xmm4", kFpArea + 160 + 16 * 4, 16, 21, 43, kFloat},
    {"xmm5", kFpArea + 160 + 16 * 5, 16, 22, 43, kFloat},
    {"xmm6", kFpArea + 160 + 16 * 6, 16, 23, 43, kFloat},
    {"xmm7", kFpArea + 160 + 16 * 7, 16, 24, 43, kFloat},
    {"xmm8", kFpArea + 160 + 16 * 8, 16, 25, 43, kFloat},
    {"xmm9", kFpArea + 160 + 16 * 9, 16, 26, 43, kFloat},
    {"xmm10", kFpArea + 160 + 16 * 10, 16, 27, 43, kFloat},
    {"xmm11", kFpArea + 160 + 16 * 11, 16, 28, 43, kFloat},
    {"xmm12", kFpArea + 160 + 16 * 12, 16, 29, 43, kFloat},
    {"xmm13", kFpArea + 160 + 16 * 13, 16, 30, 43, kFloat},
    {"xmm14", kFpArea + 160 + 16 * 14, 16, 31, 43, kFloat},
    {"xmm15", kFpArea + 160 + 16 * 15, 16, 32, 43, kFloat},
    {"debug", 0, 0, -1, -1, kGroup},
    {"dr0", 848 + 8 * 0, 8, -1, 60, kNoWrite},
    {"dr1", 848 + 8 * 1, 8, -1, 60, kNoWrite},
    {"dr2", 848 + 8 * 2, 8, -1, 60, kNoWrite},
    {"dr3", 848 + 8 * 3, 8, -1, 60, kNoWrite},
    {"dr6", 896, 8, -1, 60, kNoWrite},
    {"dr7", 904, 8, -1, 60, kNoWrite},
};
// Parents are literal row indices (26 is "fpu", 43 "xmm", 60 "debug"), so inserting or moving a
// row above them means renumbering the parent column as well as this count.
static_assert(sizeof(kBase) / sizeof(kBase[0]) == 67);

// A named part of eflags, given as bit positions. Three ints hold at most two positions plus the
// terminator, as "iopl" with 12, 13, -1 does.
struct FlagBits {
    const char* name;
    int bits[3]; // ended by -1
    const char* description;
};

// These rows stay referenced after start-up, because the register entries point at their bit lists
// and strings instead of copying them.
const FlagBits kEflagsFields[] = {
    {"cf", {0, -1}, "Carry Flag"},
    {"pf", {2, -1}, "Parity Flag"},
    {"af", {4, -1}, "Auxilary Carry Flag"},
    {"zf", {6, -1}, "Zero Flag"},
    {"sf", {7, -1}, "Sign Flag"},
    {"tf", {8, -1}, "Trap Flag"},
    {"if", {9, -1}, "Interrupt Enable Flag"},
    {"df", {10, -1}, "Direction Flag"},
    {"of", {11, -1}, "Overflow Flag"},
    {"iopl", {12, 13, -1}, "I/O Privilege Level"},
    {"nt", {14, -1}, "Nested Task"},
    {"rf", {16, -1}, "Resume Flag"},
    {"vm", {17, -1}, "Virtual 8086 Mode"},
    {"ac", {18, -1}, "Alignment Check"},
    {"vif", {19, -1}, "Virtual Interrupt Flag"},
    {"vip", {20, -1}, "Virtual Interrupt Pending"},
    {"id", {21, -1}, "ID Flag"},
};

// Widths of the vector sub-views, ended by -1.
const int sub_sizes[] = {8, 16, 32, 64, -1};

// i386 DWARF/EH numbers 0-9 mapped to the x86-64 DWARF number of the same role.
const int kI386ToX8664[] = {0, 2, 1, 3, 7, 6, 4, 5, 16, 49};

// Cached lookups of the program counter and the scheme that get_386_reg_by_id hands on.
RegisterDefinition* pc_def = nullptr;
// Filled in by ini_cpudefs_mdep, which must run before the first lookup by ID.
RegisterIdScheme x86_64_scheme = {};

// Hands out the next zeroed entry. The last entry is never given away, so a null name always
// follows the used part of the table.
RegisterDefinition* alloc_reg() {
    // The table never fills up with the x86-64 registers; running out is a bug
    // in the table itself, caught at start-up.
    if (regs_cnt + 1 >= kRegsIndexMax) {
        std::fprintf(stderr, "Register table overflow\n");
        std::abort();
    }
    return &regs_index[regs_cnt++];
}

// Returns the first match, which matters for repeated names: "rip" is both a general register and
// a floating-point field, and the general one comes first.
RegisterDefinition* find_reg(const char* name) {
    for (size_t i = 0; i < regs_cnt; i++) {
        if (std::strcmp(regs_index[i].name, name) == 0)
            return &regs_index[i];
    }
    return nullptr;
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// True for a single vector register, false for the bare group name: "xmm3" qualifies, "xmm" does
// not.
bool is_vector_register(const RegisterDefinition* r) {
    if (!starts_with(r->name, "xmm") && !starts_with(r->name, "ymm") && !starts_with(r->name, "zmm") &&
        !starts_with(r->name, "st/mm"))
        return false;
    return std::strcmp(r->name, "xmm") != 0 && std::strcmp(r->name, "ymm") != 0 && std::strcmp(r->name, "zmm") != 0;
}

// The text is built on the stack, so the table entry needs a heap copy that outlives this call.
char* fmt_name(const char* fmt, int n) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), fmt, n);
    return loc_strdup(buf);
}

// Must fill an empty table: a row's parent index is used directly as an index into regs_index,
// which holds only if row 0 lands in entry 0.
void add_base_regs() {
    for (const BaseReg& b : kBase) {
        RegisterDefinition* r = alloc_reg();
        r->name = b.name;
        r->offset = b.offset;
        r->size = b.size;
        r->dwarf_id = b.number;
        r->eh_frame_id = b.number;
        r->parent = b.parent >= 0 ? &regs_index[b.parent] : nullptr;
        if (b.flags & kGroup)
            r->no_read = r->no_write = 1;
        if (b.flags & kFloat)
            r->fp_value = 1;
        if (b.flags & kNoWrite)
            r->no_write = 1;
    }
}

// Needs the base registers in place. The fields keep size and offset 0; their location is given by
// the parent and the bit list.
void add_eflags_fields() {
    RegisterDefinition* eflags = find_reg("eflags");
    if (eflags == nullptr)
        return;
    for (const FlagBits& f : kEflagsFields) {
        RegisterDefinition* r = alloc_reg();
        r->name = f.name;
        // Zero is a real number here, that of rax, so an entry without a number must say -1
        // explicitly.
        r->dwarf_id = r->eh_frame_id = -1;
        r->parent = eflags;
        r->bits = const_cast<int*>(f.bits);
        r->description = f.description;
    }
}

// Adds a two-level tree below each vector register: one "w" node for each width, with its lanes
// "f0", "f1" and so on beneath. A 16-byte register gains 4 nodes and 16 + 8 + 4 + 2 = 30 lanes, 34
// entries in all.
void add_vector_views() {
    // The loop bound grows as views are appended; the views themselves do
    // not qualify, so each vector register is expanded once.
    for (size_t i = 0; i < regs_cnt; i++) {
        // This pointer stays valid while entries are appended below, because the array never
        // reallocates.
        RegisterDefinition* vec = &regs_index[i];
        if (!is_vector_register(vec))
            continue;
        for (const int* w = sub_sizes; *w > 0; w++) {
            RegisterDefinition* view = alloc_reg();
            view->name = fmt_name("w%d", *w);
            view->dwarf_id = view->eh_frame_id = -1;
            // The width node is only a container, like the groups of the base table; values are
            // reached through its lanes.
            view->no_read = view->no_write = 1;
            view->parent = vec;
            const size_t n = vec->size * 8 / static_cast<size_t>(*w);
            for (size_t k = 0; k < n; k++) {
                RegisterDefinition* f = alloc_reg();
                f->name = fmt_name("f%d", static_cast<int>(k));
                f->size = static_cast<size_t>(*w) / 8;
                // Lanes alias the bytes of the register itself. For xmm1 at 1088, lane f2 of w32
                // is at 1088 + 2 * 4 = 1096.
                f->offset = vec->offset + k * f->size;
                f->dwarf_id = f->eh_frame_id = -1;
                f->big_endian = vec->big_endian;
                f->fp_value = vec->fp_value;
                // Access flags come from the vector register and not from the width node, whose
                // no_read and no_write would make the lanes inaccessible.
                f->no_read = vec->no_read;
                f->no_write = vec->no_write;
                f->read_once = vec->read_once;
                f->write_once = vec->write_once;
                f->side_effects = vec->side_effects;
                f->volatile_value = vec->volatile_value;
                f->left_to_right = vec->left_to_right;
                f->first_bit = vec->first_bit;
                f->parent = view;
            }
        }
    }
}

} // namespace

// A repeated call returns at once, since a second pass would append duplicates and break the
// parent indices.
void ini_cpudefs_mdep() {
    if (regs_cnt != 0)
        return;
    ini_cpu_bp();
    add_base_regs();
    add_eflags_fields();
    add_vector_views();
    x86_64_scheme.machine = 62; // EM_X86_64
    x86_64_scheme.elf64 = 1;
}

// Null for a context without register state, even when the definition is already cached. One cache
// serves all contexts because the table is common to them.
RegisterDefinition* get_PC_definition(Context* ctx) {
    if (!context_has_state(ctx))
        return nullptr;
    if (pc_def == nullptr) {
        for (size_t i = 0; i < regs_cnt; i++) {
            // Matched by buffer offset because the name "rip" is ambiguous; the floating-point one
            // sits at 912 + 8 = 920.
            if (regs_index[i].offset == 128) {
                pc_def = &regs_index[i];
                break;
            }
        }
    }
    return pc_def;
}

// Resolves a 32-bit register number to the 64-bit register that holds it: 8, the instruction
// pointer, becomes 16, which is rip. Numbers above 9 have no mapping and give null with errno set.
RegisterDefinition* get_386_reg_by_id(Context* ctx, unsigned id_type, unsigned id) {
    if (id >= sizeof(kI386ToX8664) / sizeof(kI386ToX8664[0])) {
        set_errno(ERR_OTHER, "Invalid register ID");
        return nullptr;
    }
    // Works on a copy, so the caller's id_type does not leak into the shared scheme.
    RegisterIdScheme scheme = x86_64_scheme;
    scheme.machine = 62;
    scheme.id_type = static_cast<uint8_t>(id_type);
    return get_reg_by_id(ctx, static_cast<unsigned>(kI386ToX8664[id]), &scheme);
}

// Both decoders are registered on the same CPU context, as an x86-64 processor can also run 32-bit
// code.
void add_cpudefs_disassembler(Context* cpu) {
    add_disassembler(cpu, "386", disassemble_x86_32);
    add_disassembler(cpu, "X86_64", disassemble_x86_64);
}
