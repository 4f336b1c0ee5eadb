// The x86-64 register table and the register layer over it: every register
// in its wire order with its layout and numbers, lookups by DWARF and i386
// numbers, register values in frames, and the wire IDs of registers and
// frames, parsed against live thread contexts of a real debuggee.
#include "x86_64/cpudefs_mdep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "tests/linux/debuggee.h"
#include "tests/support/test_framework.h"

namespace {

using vyr_test::Debuggee;
using vyr_test::run_until;

// The flag covers ini_contexts; test_ini_framework keeps a flag of its own, so a run of all tests
// in one process repeats neither.
void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        test_ini_framework();
        ini_contexts();
    });
}

// Names repeat in the table: "rip" stands at 16 and again under "fpu" at 39, and each vector
// register has an "f0". The first match wins, so reg("rip") is the program counter. The scan ends
// at the entry with a null name.
RegisterDefinition* reg(const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

// A thread context of a stopped debuggee, for lookups that need a context with state.
struct LiveThread {
    Debuggee debuggee{VYR_DEBUGGEE_SPINNER, {"1"}};
    ContextRef process;
    // Stays null when the constructor gives up early, so tests assert on it before anything else.
    Context* thread = nullptr;

    LiveThread() {
        if (debuggee.address("go") == 0)
            return;
        struct Done {
            bool done = false;
            Context* ctx = nullptr;
        } d;
        // The lambda captures nothing and reaches `d` through the data pointer. A context still
        // null after the wait means that the attach gave none.
        context_attach(
            debuggee.pid(),
            [](int, Context* ctx, void* data) {
                static_cast<Done*>(data)->done = true;
                static_cast<Done*>(data)->ctx = ctx;
            },
            &d, 0);
        run_until([&] { return d.done; });
        if (d.ctx == nullptr)
            return;
        process = ContextRef(d.ctx);
        thread = context_find_from_pid(debuggee.pid(), 1);
        // A null `thread` makes the condition false and is never dereferenced.
        run_until([&] { return thread != nullptr && thread->stopped; });
    }
};

class CpuDefs : public ::testing::Test {
protected:
    void SetUp() override { start(); }
};

// The index of a register is also the number in its wire ID (rip at 16 is "R16"), so the table is
// checked by position and not by name.
TEST_F(CpuDefs, BaseRegistersInWireOrder) {
    struct Case {
        int index;
        const char* name;
        size_t offset;
        size_t size;
        int dwarf;
        const char* parent;
        bool fp;
        bool no_read;
        bool no_write;
    };
    // The offsets show blocks: general registers from 0, debug registers from 848, floating point
    // state from 912. Slots of 16 bytes put st7 at 944 + 7 * 16 = 1056, though it holds only 10
    // bytes, and xmm15 at 1072 + 15 * 16 = 1312. "fpu", "xmm" and "debug" are groups of size 0
    // that can be neither read nor written; the debug registers listed can be read only. A number
    // of -1 means no DWARF number.
    const Case cases[] = {
        {0, "rax", 80, 8, 0, nullptr, false, false, false},
        {1, "rdx", 96, 8, 1, nullptr, false, false, false},
        {2, "rcx", 88, 8, 2, nullptr, false, false, false},
        {3, "rbx", 40, 8, 3, nullptr, false, false, false},
        {4, "rsi", 104, 8, 4, nullptr, false, false, false},
        {5, "rdi", 112, 8, 5, nullptr, false, false, false},
        {6, "rbp", 32, 8, 6, nullptr, false, false, false},
        {7, "rsp", 152, 8, 7, nullptr, false, false, false},
        {8, "r8", 72, 8, 8, nullptr, false, false, false},
        {12, "r12", 24, 8, 12, nullptr, false, false, false},
        {15, "r15", 0, 8, 15, nullptr, false, false, false},
        {16, "rip", 128, 8, 16, nullptr, false, false, false},
        {17, "eflags", 144, 4, 49, nullptr, false, false, false},
        {18, "es", 192, 2, 50, nullptr, false, false, false},
        {19, "cs", 136, 2, 51, nullptr, false, false, false},
        {23, "gs", 208, 2, 55, nullptr, false, false, false},
        {24, "fs_base", 168, 8, 58, nullptr, false, false, false},
        {25, "gs_base", 176, 8, 59, nullptr, false, false, false},
        {26, "fpu", 0, 0, -1, nullptr, false, true, true},
        {27, "st0", 944, 10, 33, "fpu", true, false, false},
        {34, "st7", 1056, 10, 40, "fpu", true, false, false},
        {35, "cwd", 912, 2, 65, "fpu", false, false, false},
        {36, "swd", 914, 2, 66, "fpu", false, false, false},
        {37, "ftw", 916, 2, -1, "fpu", false, false, false},
        {39, "rip", 920, 8, -1, "fpu", false, false, false},
        {41, "mxcsr", 936, 4, 64, "fpu", false, false, false},
        {42, "mxcr_mask", 940, 4, -1, "fpu", false, false, false},
        {43, "xmm", 0, 0, -1, nullptr, false, true, true},
        {44, "xmm0", 1072, 16, 17, "xmm", true, false, false},
        {59, "xmm15", 1312, 16, 32, "xmm", true, false, false},
        {60, "debug", 0, 0, -1, nullptr, false, true, true},
        {61, "dr0", 848, 8, -1, "debug", false, false, true},
        {65, "dr6", 896, 8, -1, "debug", false, false, true},
        {66, "dr7", 904, 8, -1, "debug", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegisterDefinition& r = regs_index[c.index];
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.dwarf_id, c.dwarf);
        EXPECT_EQ(r.eh_frame_id, c.dwarf);
        if (c.parent == nullptr) {
            EXPECT_EQ(r.parent, nullptr);
        } else {
            ASSERT_NE(r.parent, nullptr);
            EXPECT_STREQ(r.parent->name, c.parent);
        }
        EXPECT_EQ(r.fp_value != 0, c.fp);
        EXPECT_EQ(r.no_read != 0, c.no_read);
        EXPECT_EQ(r.no_write != 0, c.no_write);
        EXPECT_EQ(r.role, nullptr);
        EXPECT_EQ(r.big_endian, 0);
    }
}

TEST_F(CpuDefs, EflagsFieldsAndVectorViews) {
    // 628 = 67 base entries + 17 flags (67 to 83) + 16 vector registers with 34 view entries each.
    // The 34 are four views and their elements: 1 + 16 bytes, 1 + 8 words, 1 + 4 of 4 bytes and 1
    // + 2 of 8 bytes. The null name after the last entry ends scans such as reg().
    EXPECT_EQ(regs_cnt, 628u);
    EXPECT_EQ(regs_index[628].name, nullptr);
    struct Field {
        int index;
        const char* name;
        std::vector<int> bits;
        const char* description;
    };
    const Field fields[] = {
        {67, "cf", {0}, "Carry Flag"},   {69, "af", {4}, "Auxilary Carry Flag"},
        {72, "tf", {8}, "Trap Flag"},    {76, "iopl", {12, 13}, "I/O Privilege Level"},
        {78, "rf", {16}, "Resume Flag"}, {83, "id", {21}, "ID Flag"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        const RegisterDefinition& r = regs_index[f.index];
        EXPECT_STREQ(r.name, f.name);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.dwarf_id, -1);
        EXPECT_EQ(r.parent, reg("eflags"));
        EXPECT_STREQ(r.description, f.description);
        std::vector<int> bits;
        // A bit list ends at a negative number; a null list counts as empty and then differs from
        // the expected bits.
        for (const int* b = r.bits; b != nullptr && *b >= 0; b++) bits.push_back(*b);
        EXPECT_EQ(bits, f.bits);
    }
    struct View {
        int index;
        const char* name;
        const char* parent;
        size_t offset;
        size_t size;
    };
    // An element lies at the offset of its vector register plus its number times its size: f7 of
    // w16 in xmm0 is at 1072 + 7 * 2 = 1086. The views of xmm1 start 34 entries after those of
    // xmm0, at 84 + 34 = 118.
    const View views[] = {
        {84, "w8", "xmm0", 0, 0},    {85, "f0", "w8", 1072, 1},   {100, "f15", "w8", 1087, 1},
        {101, "w16", "xmm0", 0, 0},  {109, "f7", "w16", 1086, 2}, {110, "w32", "xmm0", 0, 0},
        {111, "f0", "w32", 1072, 4}, {115, "w64", "xmm0", 0, 0},  {117, "f1", "w64", 1080, 8},
        {118, "w8", "xmm1", 0, 0},   {627, "f1", "w64", 1320, 8},
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.index);
        const RegisterDefinition& r = regs_index[v.index];
        EXPECT_STREQ(r.name, v.name);
        ASSERT_NE(r.parent, nullptr);
        EXPECT_STREQ(r.parent->name, v.parent);
        EXPECT_EQ(r.offset, v.offset);
        EXPECT_EQ(r.size, v.size);
        EXPECT_EQ(r.dwarf_id, -1);
        // Size 0 tells a view from its elements: the view only groups them, and just the elements
        // can be accessed and carry the floating point flag.
        const bool is_view = v.size == 0;
        EXPECT_EQ(r.no_read != 0, is_view);
        EXPECT_EQ(r.no_write != 0, is_view);
        EXPECT_EQ(r.fp_value != 0, !is_view);
    }
    EXPECT_STREQ(regs_index[627].parent->parent->name, "xmm15");
}

TEST_F(CpuDefs, LookupsByNumberNeedAThread) {
    LiveThread live;
    ASSERT_NE(live.thread, nullptr);
    Context* t = live.thread;
    struct Case {
        const char* name;
        uint16_t machine;
        uint8_t type;
        unsigned number;
        const char* expect; // null: "Invalid register ID"
    };
    // The same number means different registers by machine: 4 is esp in the i386 rows but rsi for
    // x86-64, and i386 numbers resolve to the 64-bit entries of the one table. 48 lies among used
    // numbers without a register, 1000 lies past them. Numbering type 3 is tried with 0, which
    // would be rax in DWARF numbering, so the type causes the failure.
    const Case cases[] = {
        {"DWARF 49 is eflags", 62, REGNUM_DWARF, 49, "eflags"},
        {"DWARF 48 is nothing", 62, REGNUM_DWARF, 48, nullptr},
        {"EH frame 16 is rip", 62, REGNUM_EH_FRAME, 16, "rip"},
        {"DWARF 17 is xmm0", 62, REGNUM_DWARF, 17, "xmm0"},
        {"beyond the map", 62, REGNUM_DWARF, 1000, nullptr},
        {"unknown numbering", 62, 3, 0, nullptr},
        {"i386 esp", 3, REGNUM_DWARF, 4, "rsp"},
        {"i386 ecx", 3, REGNUM_DWARF, 1, "rcx"},
        {"i386 eip", 3, REGNUM_EH_FRAME, 8, "rip"},
        {"i386 eflags", 3, REGNUM_DWARF, 9, "eflags"},
        {"i386 10", 3, REGNUM_DWARF, 10, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterIdScheme scheme = {};
        scheme.machine = c.machine;
        scheme.id_type = c.type;
        errno = 0;
        RegisterDefinition* r = get_reg_by_id(t, c.number, &scheme);
        if (c.expect == nullptr) {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(errno_to_str(errno), "Invalid register ID");
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r->name, c.expect);
        }
    }
    // Number 0 is rax on a thread, so the null result here is due to the process context.
    RegisterIdScheme dwarf = {62, 0, 0, 1, 0, REGNUM_DWARF};
    EXPECT_EQ(get_reg_by_id(live.process.get(), 0, &dwarf), nullptr);
    EXPECT_EQ(get_reg_definitions(live.process.get()), nullptr);
    EXPECT_EQ(get_reg_definitions(t), regs_index);
    EXPECT_EQ(get_PC_definition(t), reg("rip"));
    EXPECT_EQ(get_PC_definition(live.process.get()), nullptr);
}

TEST_F(CpuDefs, RegisterAndFrameIds) {
    LiveThread live;
    ASSERT_NE(live.thread, nullptr);
    Context* t = live.thread;
    const std::string tid = t->id;
    const std::string pid = live.process->id;
    // An ID is "R", the table index, an optional "@" with the frame, then "." and the context ID.
    // Frame -2 leaves the "@" part out, and parsing an ID without it gives -2 back.
    EXPECT_EQ(std::string(register2id(t, -2, &regs_index[16])), "R16." + tid);
    EXPECT_EQ(std::string(register2id(t, 2, &regs_index[16])), "R16@2." + tid);
    EXPECT_EQ(std::string(frame2id(t, 3)), "FP3." + tid);
    struct Case {
        std::string id;
        int error; // 0: parses
        int index;
        int frame;
    };
    // 627 is the last entry, so 628 is the first index refused. The other failures each break one
    // part: no context, no index, no frame after "@", a wrong first letter, and a context ID that
    // does not resolve.
    const Case cases[] = {
        {"R16." + tid, 0, 16, -2},
        {"R16@2." + tid, 0, 16, 2},
        {"R627@0." + tid, 0, 627, 0},
        {"R628." + tid, ERR_INV_CONTEXT, 0, 0},
        {"R16", ERR_INV_CONTEXT, 0, 0},
        {"R." + tid, ERR_INV_CONTEXT, 0, 0},
        {"R16@." + tid, ERR_INV_CONTEXT, 0, 0},
        {"X16." + tid, ERR_INV_CONTEXT, 0, 0},
        {"R16.P1", ERR_INV_CONTEXT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Context* ctx = nullptr;
        int frame = 0;
        RegisterDefinition* def = nullptr;
        int r = id2register(c.id.c_str(), &ctx, &frame, &def);
        if (c.error != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(ctx, t);
        EXPECT_EQ(frame, c.frame);
        EXPECT_EQ(def, &regs_index[c.index]);
    }
    // A register ID of a process names no definition.
    Context* ctx = nullptr;
    int frame = 0;
    // Set to a real entry beforehand, so that the null expected below has to be written by the
    // call.
    RegisterDefinition* def = &regs_index[0];
    ASSERT_EQ(id2register(("R3." + pid).c_str(), &ctx, &frame, &def), 0);
    EXPECT_EQ(ctx, live.process.get());
    EXPECT_EQ(def, nullptr);

    struct FrameCase {
        std::string id;
        int frame; // -1: fails with ERR_INV_CONTEXT
    };
    // Unlike a register ID, a frame ID of a process is refused. The last entry lacks the dot
    // between number and context.
    const FrameCase frames[] = {
        {"FP3." + tid, 3}, {"FP0." + tid, 0}, {"FP3." + pid, -1},
        {"FP." + tid, -1}, {"F3." + tid, -1}, {"FP3" + tid, -1},
    };
    for (const FrameCase& c : frames) {
        SCOPED_TRACE(c.id);
        Context* fctx = nullptr;
        // -5 matches no expected frame, so a call that leaves it untouched is noticed.
        int n = -5;
        int r = id2frame(c.id.c_str(), &fctx, &n);
        if (c.frame < 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, ERR_INV_CONTEXT);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(fctx, t);
            EXPECT_EQ(n, c.frame);
        }
    }
}

TEST_F(CpuDefs, RegisterValuesInFrames) {
    LiveThread live;
    ASSERT_NE(live.thread, nullptr);
    StackFrame frame = {};
    // is_top_frame stays 0, so values come from the registers saved in the frame and not from the
    // thread.
    frame.frame = 2;
    frame.ctx = live.thread;
    RegisterDefinition* rax = reg("rax");
    // Nothing saved yet.
    uint64_t v = 0;
    EXPECT_EQ(read_reg_value(&frame, rax, &v), -1);
    EXPECT_EQ(errno, ERR_INV_CONTEXT);
    // A write allocates the saved registers; the bytes read back.
    ASSERT_EQ(write_reg_value(&frame, rax, 0x1122334455667788ULL), 0);
    ASSERT_NE(frame.regs, nullptr);
    ASSERT_EQ(read_reg_value(&frame, rax, &v), 0);
    EXPECT_EQ(v, 0x1122334455667788ULL);
    // Values are stored low byte first at the table's offset, 80 for rax, so the first byte is
    // 0x88.
    EXPECT_EQ(frame.regs->data[80], 0x88);
    // Only 4 bytes of rbx known.
    const uint8_t four[4] = {1, 2, 3, 4};
    // This makes bytes 0 to 3 of rbx known and leaves 4 to 7 unknown. A whole-register read needs
    // all 8 and fails, while bytes 1 and 2 lie in the known part and give 2 and 3.
    ASSERT_EQ(write_reg_bytes(&frame, reg("rbx"), 0, 4, four), 0);
    EXPECT_EQ(read_reg_value(&frame, reg("rbx"), &v), -1);
    EXPECT_STREQ(errno_to_str(errno), "Value of register rbx is unknown in the selected frame");
    uint8_t two[2] = {};
    ASSERT_EQ(read_reg_bytes(&frame, reg("rbx"), 1, 2, two), 0);
    EXPECT_EQ(two[0], 2);
    EXPECT_EQ(read_reg_bytes(&frame, reg("rbx"), 4, 8, two), -1);
    // Registers of more than 8 bytes have no single value.
    EXPECT_EQ(read_reg_value(&frame, reg("st0"), &v), -1);
    EXPECT_EQ(errno, ERR_INV_DATA_SIZE);
    EXPECT_EQ(read_reg_value(&frame, nullptr, &v), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid register. Invalid context");
    EXPECT_EQ(read_reg_value(nullptr, rax, &v), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid stack frame. Invalid context");
    // The block came from the first write into this frame, and the test that owns the frame
    // releases it.
    loc_free(frame.regs);

    // The top frame is the live thread.
    StackFrame top = {};
    top.is_top_frame = 1;
    top.ctx = live.thread;
    uint64_t pc = 0;
    uint64_t rip = 0;
    ASSERT_EQ(get_PC(live.thread, &pc), 0);
    ASSERT_EQ(read_reg_value(&top, reg("rip"), &rip), 0);
    EXPECT_EQ(rip, pc);
    size_t size = 0;
    const uint8_t* bp = get_break_instruction(live.thread, &size);
    // Size first, as the next line reads a byte: 0xcc is int3, the one-byte breakpoint.
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(bp[0], 0xcc);
}

} // namespace
