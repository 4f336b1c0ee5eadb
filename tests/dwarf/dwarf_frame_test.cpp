// Call frame information: the rules at every address row that readelf
// interprets agree for compiled programs and the system libraries; the fixed
// .plt rules; the command programs of rule sets; and hand-made sections with
// the edge cases of the reader.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/dwarf/dwarf_frame.h"
#include "services/elf/elf.h"
#include "services/loc_machine.h"
#include "services/symbols/symbols_mux.h"
#include "tests/dwarf/dwarf_build.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace dwarf_test;

// The object cache of a file (its record type stays opaque here: its header
// and the register layer's cannot share one unit).
DwarfCache* get_dwarf_cache(ElfFile* file);

namespace {

std::string fixture(const std::string& name) { return std::string(VYR_DWARF_FIXTURES) + "/" + name; }

// Returns the command's standard output. The exit status is dropped and a failed popen gives an
// empty string, so a missing tool looks like short output. The callers have to notice that
// themselves, as the row minimums of the readelf comparison do.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    // The byte count from fread decides how much is appended, so output containing zero bytes is
    // kept whole.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// A thread context with register state, as the frame reader needs to name
// registers; no process behind it.
Context* thread_ctx() {
    // The static initialiser runs once per process, so the framework and the contexts are set up a
    // single time however many tests call this. Each test calls it before opening a file.
    static Context* thread = [] {
        test_ini_framework();
        ini_contexts();
        Context* process = create_context("P77");
        Context* t = create_context("P77.77");
        t->parent = process;
        return t;
    }();
    return thread;
}

// Finds the executable section that holds an address, which the frame reader needs beside the
// address itself. The result is null when no section matches, and lookup passes that on unchecked.
ElfSection* code_section_at(ElfFile* file, uint64_t addr) {
    // Entry 0 of an ELF section table is the reserved null section, so the search starts at 1.
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        // Comparing the distance from the start with the size avoids computing address + size,
        // which could wrap. The first comparison must come before the subtraction, or a lower
        // address would turn into a huge unsigned distance. The end address itself is outside.
        if ((s->flags & SHF_EXECINSTR) != 0 && addr >= s->address && addr - s->address < s->size)
            return s;
    }
    return nullptr;
}

ElfSection* section_named(ElfFile* file, const char* name) {
    for (uint32_t i = 1; i < file->section_count; i++)
        if (file->sections[i].name != nullptr && std::strcmp(file->sections[i].name, name) == 0)
            return file->sections + i;
    return nullptr;
}

// The error text of a lookup, "" when it succeeded.
std::string lookup(ElfFile* file, uint64_t addr, ElfSection* section = nullptr) {
    if (section == nullptr)
        section = code_section_at(file, addr);
    // trap_run turns a raised exception into an error code. The results stay behind in globals
    // (dwarf_stack_trace_* and dwarf_frame::frame_regs), so a test must read them before its next
    // lookup. An empty error text does not mean that rules were found: an address that nothing
    // covers also succeeds, and dwarf_stack_trace_fp_has_commands tells the two apart.
    int err = trap_run([&] { get_dwarf_stack_frame_info(thread_ctx(), file, section, addr); });
    return err == 0 ? std::string() : errno_to_str(err);
}

// x86-64 DWARF register names as readelf prints them.
int regnum(const std::string& name) {
    // The position in the table is the DWARF number, which differs from the machine encoding: rdx
    // is 1, rcx 2 and rbx 3. Number 16 is the return address column, called rip here.
    static const char* names[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
    for (int i = 0; i < 17; i++)
        if (name == names[i])
            return i;
    // The vector registers follow the return address column, so xmm0 is 17 and xmm3 is 20. Names
    // outside both groups give -1, and the comparison skips their columns.
    if (name.rfind("xmm", 0) == 0 && name.size() > 3)
        return 17 + std::stoi(name.substr(3));
    return -1;
}

// One line of readelf's interpreted table. It holds for addresses from loc up to but not including
// end. The cfa and the rules in cols stay in readelf's spelling, and ra is the number of the
// return address register, which readelf prints under the name "ra" instead of a register name.
struct Row {
    uint64_t loc;
    uint64_t end;
    std::string cfa;
    std::vector<std::pair<std::string, std::string>> cols;
    int ra;
};

// Every row of `readelf --debug-dump=frames-interp`, with the address where
// the next row (or the FDE) ends.
std::vector<Row> readelf_rows(const std::string& path) {
    std::vector<Row> rows;
    std::istringstream in(run("readelf -wF '" + path + "' 2>/dev/null"));
    std::string line;
    // Return address register of each CIE, keyed by the CIE's offset in the section, the number
    // that starts its line and that FDE lines repeat after "cie=".
    std::map<uint64_t, int> cie_ra;
    int ra = 16;
    uint64_t pc_end = 0;
    bool in_fde = false;
    std::vector<std::string> header;
    std::vector<Row> fde;
    // Gives the collected rows their ends and hands them over. With rows at 0x1050 and 0x1056 and
    // an FDE ending at 0x1060, the first ends at 0x1056 and the second at 0x1060. Rows of zero
    // length are dropped, because no address can be looked up in them.
    auto flush = [&] {
        for (size_t i = 0; i < fde.size(); i++) {
            Row& r = fde[i];
            r.end = i + 1 < fde.size() ? fde[i + 1].loc : pc_end;
            if (r.loc < r.end)
                rows.push_back(r);
        }
        fde.clear();
    };
    while (std::getline(in, line)) {
        if (line.find(" FDE ") != std::string::npos || line.find(" CIE ") != std::string::npos) {
            // The previous FDE has to be flushed before pc_end is overwritten below, or its last
            // row would get the end of the next FDE.
            flush();
            // Rows printed under a CIE are initial rules without a real address, so they are
            // ignored until an FDE line sets this again.
            in_fde = false;
            size_t pc = line.find("pc=");
            if (line.find(" CIE ") != std::string::npos) {
                size_t at = line.find(" ra=");
                if (at != std::string::npos)
                    cie_ra[std::stoull(line.substr(0, 8), nullptr, 16)] = std::stoi(line.substr(at + 4));
            } else if (pc != std::string::npos) {
                size_t dots = line.find("..", pc);
                pc_end = std::stoull(line.substr(dots + 2), nullptr, 16);
                size_t cie = line.find("cie=");
                // An FDE that names an unknown CIE falls back to 16, the usual x86-64 column.
                ra = cie_ra.count(std::stoull(line.substr(cie + 4), nullptr, 16))
                         ? cie_ra[std::stoull(line.substr(cie + 4), nullptr, 16)]
                         : 16;
                in_fde = true;
            }
            continue;
        }
        if (!in_fde)
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        // A register rule reads "r3 (rbx)": the number is kept, the name dropped.
        for (std::string s; words >> s;)
            if (s[0] != '(')
                w.push_back(s);
        if (w.size() >= 2 && w[0] == "LOC") {
            // readelf lists only the columns an FDE uses, so the names are taken anew from each
            // LOC line. The leading words LOC and CFA are dropped, which is why word i of a row
            // belongs to header[i - 2].
            header.assign(w.begin() + 2, w.end());
            continue;
        }
        // A row starts with an address of exactly 16 lowercase hex digits. Blank lines and section
        // titles fail this test, so stoull below sees nothing it would throw on.
        if (w.size() < 2 || w[0].size() != 16 || w[0].find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        Row r{};
        r.loc = std::stoull(w[0], nullptr, 16);
        r.cfa = w[1];
        r.ra = ra;
        for (size_t i = 2; i < w.size() && i - 2 < header.size(); i++) r.cols.emplace_back(header[i - 2], w[i]);
        fde.push_back(r);
    }
    flush();
    return rows;
}

// What the reader's rule says in readelf's words; "u" also for the
// machine's default of a register nothing set.
std::string describe(const RegisterRule& r) {
    char buf[32];
    switch (r.rule) {
    case RULE_UNDEFINED:
        return "u";
    case RULE_SAME_VALUE:
        return "s";
    case RULE_OFFSET:
        // The plus flag forces a sign as readelf does: offset -8 becomes "c-8" and offset 16
        // becomes "c+16".
        std::snprintf(buf, sizeof buf, "c%+d", r.offset);
        return buf;
    case RULE_VAL_OFFSET:
        std::snprintf(buf, sizeof buf, "v%+d", r.offset);
        return buf;
    case RULE_EXPRESSION:
        return "exp";
    case RULE_VAL_EXPRESSION:
        return "vexp";
    case RULE_REGISTER:
        // For this rule the offset field carries the number of the register that holds the value,
        // so 6 gives "r6". readelf's register name in parentheses was dropped while its row was
        // parsed.
        return "r" + std::to_string(r.offset);
    default:
        return "?";
    }
}

// Spells the CFA rule left by the last lookup the way readelf does, for example "rsp+16". An
// expression is just "exp", so its content is not compared here; CommandPrograms checks the
// commands made from some of them.
std::string cfa_text() {
    const RegisterRules& f = dwarf_frame::frame_regs;
    if (f.cfa_rule == 4)
        return "exp";
    static const char* names[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
                                  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
    char buf[48];
    // A register number outside the table is printed as "?", which matches no readelf text and so
    // shows up as a mismatch instead of reading past the array.
    std::snprintf(buf, sizeof buf, "%s%+d", f.cfa_register >= 0 && f.cfa_register < 17 ? names[f.cfa_register] : "?",
                  f.cfa_offset);
    return buf;
}

// Compares every row of the file; the number of rows checked.
size_t compare_with_readelf(const std::string& path) {
    ElfFile* file = elf_open(path.c_str());
    EXPECT_NE(file, nullptr) << path << ": " << errno_to_str(errno);
    if (file == nullptr)
        return 0;
    std::vector<Row> rows = readelf_rows(path);
    // Failures are counted so that a systematic disagreement in a large library stops at the
    // eleventh report instead of printing thousands.
    size_t failures = 0;
    for (const Row& row : rows) {
        std::string err = lookup(file, row.loc);
        std::ostringstream where;
        where << path << " at 0x" << std::hex << row.loc;
        if (!err.empty()) {
            ADD_FAILURE() << where.str() << ": " << err;
            if (++failures > 10)
                break;
            continue;
        }
        std::ostringstream mismatch;
        if (!dwarf_stack_trace_fp_has_commands())
            mismatch << " no result;";
        if (dwarf_stack_trace_addr != row.loc)
            mismatch << " range starts at 0x" << std::hex << dwarf_stack_trace_addr << ";";
        // The start must match exactly, but the range may end early: a shorter range merely costs
        // another lookup, while a longer one would apply these rules to addresses where readelf
        // shows different ones.
        if (dwarf_stack_trace_addr + dwarf_stack_trace_size > row.end)
            mismatch << " range ends at 0x" << std::hex << dwarf_stack_trace_addr + dwarf_stack_trace_size
                     << " after 0x" << row.end << ";";
        if (cfa_text() != row.cfa)
            mismatch << " CFA " << cfa_text() << " not " << row.cfa << ";";
        for (const auto& [name, want] : row.cols) {
            // The "ra" column has no register name of its own, so its number comes from the CIE.
            int reg = name == "ra" ? row.ra : regnum(name);
            if (reg < 0)
                continue;
            RegisterRule* r = dwarf_frame::get_reg(&dwarf_frame::frame_regs, static_cast<uint64_t>(reg));
            std::string got = describe(*r);
            // readelf prints "u" for a register without a rule, where the reader fills in a
            // default. For most registers that is "same value". For rsp, number 7, it is the CFA
            // plus 0, because the caller's stack pointer is by definition the CFA. Without this
            // allowance such columns would be reported although both sides agree.
            if (want == "u" &&
                (r->rule == RULE_SAME_VALUE || (reg == 7 && r->rule == RULE_VAL_OFFSET && r->offset == 0)))
                got = "u"; // the machine's default for a register nothing mentions
            if (got != want)
                mismatch << " " << name << " " << got << " not " << want << ";";
        }
        if (!mismatch.str().empty()) {
            ADD_FAILURE() << where.str() << ":" << mismatch.str();
            if (++failures > 10)
                break;
        }
    }
    // This is the number of rows readelf listed, so a readelf that failed or printed nothing
    // yields 0 and the caller's minimum catches it.
    return rows.size();
}

// Asks gcc where the library lives and resolves symbolic links to the real file. gcc echoes the
// bare name when it does not know the library; if that cannot be resolved it is returned as it is,
// and opening it then fails the test visibly.
std::string system_library(const std::string& name) {
    std::string out = run("gcc -print-file-name=" + name);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    char real[4096];
    if (out.empty() || realpath(out.c_str(), real) == nullptr)
        return out;
    return real;
}

TEST(DwarfFrame, RulesAgreeWithReadelfAtEveryRow) {
    thread_ctx();
    struct Case {
        std::string path;
        // Lower bound on the rows compared. Without it a run that parsed no rows would pass with
        // nothing checked.
        size_t min_rows;
    } cases[] = {
        {fixture("frames_eh"), 10},
        {fixture("frames_debug"), 10},
        {fixture("frames_plt"), 10},
        {fixture("prog_v4"), 3},
        {fixture("big"), 3},
        {system_library("libc.so.6"), 1000},
        {system_library("libstdc++.so.6"), 1000},
        {system_library("ld-linux-x86-64.so.2"), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_GE(compare_with_readelf(c.path), c.min_rows);
    }
}

// The frame address of the .plt entries of a program linked without the
// linker's own unwind information: the stub pushes the index after its jump,
// the first entry pushes once more.
TEST(DwarfFrame, PltFixedRules) {
    thread_ctx();
    ElfFile* file = elf_open(fixture("frames_plt").c_str());
    ASSERT_NE(file, nullptr);
    ElfSection* plt = section_named(file, ".plt");
    ASSERT_NE(plt, nullptr);
    // Entries are 16 bytes long. In an ordinary entry the index has been pushed from byte 11 on,
    // so the CFA moves from rsp+8 to rsp+16: delta 26 is byte 10 and gives 8, delta 27 is byte 11
    // and gives 16, and delta 43 is byte 11 of the next entry. The first entry is reached with the
    // index already on the stack, so it starts at 16 and has 24 after its own push.
    struct Case {
        uint64_t delta;
        int32_t offset;
    } cases[] = {{0, 16}, {7, 24}, {15, 24}, {16, 8}, {22, 8}, {26, 8}, {27, 16}, {31, 16}, {32, 8}, {43, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        const uint64_t addr = plt->address + c.delta;
        ASSERT_EQ(lookup(file, addr, plt), "");
        ASSERT_TRUE(dwarf_stack_trace_fp_has_commands());
        // The fixed rule depends on the position inside the entry, so the answer is claimed for
        // this one byte alone.
        EXPECT_EQ(dwarf_stack_trace_addr, addr);
        EXPECT_EQ(dwarf_stack_trace_size, 1u);
        // The commands work on a value stack: push rsp, push the offset, add. For delta 16 that is
        // rsp + 8.
        StackTracingCommandSequence* fp = dwarf_stack_trace_fp;
        ASSERT_EQ(fp->cmds_cnt, 3);
        EXPECT_EQ(fp->cmds[0].cmd, SFT_CMD_REGISTER);
        EXPECT_STREQ(fp->cmds[0].reg->name, "rsp");
        EXPECT_EQ(fp->cmds[1].num, c.offset);
        EXPECT_EQ(fp->cmds[2].cmd, SFT_CMD_ADD);
        // The return address is at CFA - 8.
        bool pc_rule = false;
        for (int i = 0; i < dwarf_stack_trace_regs_cnt; i++) {
            StackTracingCommandSequence* s = dwarf_stack_trace_regs[i];
            if (std::strcmp(s->reg->name, "rip") != 0)
                continue;
            // The program for rip pushes the CFA, adds -8 and reads 8 bytes there. If no program
            // for rip exists, pc_rule stays false and the check below fails.
            pc_rule = s->cmds_cnt == 4 && s->cmds[0].cmd == SFT_CMD_FP && s->cmds[1].num == -8 &&
                      s->cmds[2].cmd == SFT_CMD_ADD && s->cmds[3].cmd == SFT_CMD_RD_MEM && s->cmds[3].num == 8;
        }
        EXPECT_TRUE(pc_rule);
    }
}

// Hand-made frame sections.
struct Cfi {
    Bytes b;
    bool eh = false;
    // A CIE with the given body after the id; returns its offset.
    size_t cie(int version, const std::string& aug, const std::string& rest, uint64_t ra = 16) {
        size_t at = b.b.size();
        Bytes body;
        // The id that marks a CIE differs by section: 0 in .eh_frame, all ones in .debug_frame.
        body.u32(eh ? 0 : 0xffffffff).u8(version);
        body.b += aug;
        body.b += '\0';
        if (version == 4)
            body.u8(8).u8(0);
        // Code alignment 1, data alignment -8 and the return address column. Version 1 stores the
        // column as a plain byte, which equals its ULEB form for numbers below 128, so one call
        // serves every version used here.
        body.uleb(1).sleb(-8).uleb(ra);
        if (!aug.empty() && aug[0] == 'z')
            body.uleb(1).u8(0x00); // absolute pointers
        body.b += rest;
        while ((body.b.size() + 4) % 4 != 0) body.u8(0); // DW_CFA_nop
        // The length leaves out its own 4 bytes, while the padding above counts them, so that the
        // next entry starts aligned. A version 1 CIE without augmentation and with kCieInsns has
        // 14 body bytes, is padded to 16 and takes up 20.
        b.u32(body.b.size());
        b.b += body.b;
        return at;
    }
    size_t fde(size_t cie_at, uint64_t start, uint64_t size, const std::string& insns, bool z = false) {
        size_t at = b.b.size();
        Bytes body;
        if (eh)
            body.u32(at + 4 - cie_at);
        else
            body.u32(cie_at);
        body.u64(start).u64(size);
        // A CIE whose augmentation starts with 'z' makes its FDEs carry an augmentation length,
        // here 0. The flag must agree with the CIE, or the first instruction would be read as that
        // length.
        if (z)
            body.uleb(0);
        body.b += insns;
        while ((body.b.size() + 4) % 4 != 0) body.u8(0);
        b.u32(body.b.size());
        b.b += body.b;
        return at;
    }
};

// Integers are used so that zero bytes survive, which a string literal converted to std::string
// would cut off, and so that values above 0x7f need no casts.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s += static_cast<char>(c);
    return s;
}

// The initial rules of gcc's x86-64 CIE: CFA rsp+8, return address at CFA-8.
const std::string kCieInsns = bytes({0x0c, 0x07, 0x08, 0x90, 0x01});

std::string write_image(elf_test::TempDir& dir, const std::string& name, const std::string& data,
                        const char* section_name = ".debug_frame", uint64_t alignment = 8,
                        uint16_t machine = EM_X86_64) {
    elf_test::ElfImage img;
    img.machine = machine;
    img.sections.push_back(elf_test::text_section());
    elf_test::BuildSection s;
    s.name = section_name;
    s.data = data;
    s.alignment = alignment;
    // .eh_frame is part of the loaded image and gets an address and the ALLOC flag; .debug_frame
    // is left unloaded.
    if (std::strcmp(section_name, ".eh_frame") == 0) {
        s.flags = SHF_ALLOC;
        s.address = 0x402000;
    }
    img.sections.push_back(s);
    std::string path = dir / name;
    elf_test::write_bytes(path, img.build());
    return path;
}

// An empty error with found false means the lookup went through but no rules apply to the address.
struct Lookup {
    std::string error;
    bool found = false;
};

Lookup look(const std::string& path, uint64_t addr) {
    Lookup r;
    ElfFile* file = elf_open(path.c_str());
    EXPECT_NE(file, nullptr) << errno_to_str(errno);
    if (file == nullptr)
        return r;
    r.error = lookup(file, addr);
    r.found = r.error.empty() && dwarf_stack_trace_fp_has_commands();
    return r;
}

TEST(DwarfFrame, ReaderEdgeCases) {
    thread_ctx();
    struct Case {
        const char* name;
        std::function<std::string(Cfi&)> build; // instructions of the FDE at 0x401000, size 16
        uint64_t addr;
        const char* error; // part of the error, "" none
        bool found;
        const char* cfa;    // CFA in readelf's words when found
        uint64_t range_end; // 0: not checked
    } cases[] = {
        {"covered", [](Cfi&) { return kCieInsns; }, 0x401000, "", true, "rsp+8", 0x401010},
        {"end of the range is outside", [](Cfi&) { return std::string(); }, 0x401010, "", false, "", 0},
        {"advance stops before later rules",
         [](Cfi&) {
             // Advance 1, CFA offset 16, advance 4, CFA offset 32. The second row covers 0x401001
             // up to 0x401005, so at 0x401002 the offset is 16 and the later 32 must not have been
             // applied.
             return bytes({0x41, 0x0e, 0x10, 0x44, 0x0e, 0x20});
         },
         0x401002, "", true, "rsp+16", 0x401005},
        {"restore without remember", [](Cfi&) { return bytes({0x0b}); }, 0x401000,
         "Invalid DW_CFA_restore_state instruction", false, "", 0},
        {"remember and restore",
         [](Cfi&) {
             // Remember the state, set the offset to 32, advance 1, restore. From 0x401001 on the
             // CFA is back at the rsp+8 of the CIE.
             return bytes({0x0a, 0x0e, 0x20, 0x41, 0x0b});
         },
         0x401001, "", true, "rsp+8", 0},
        {"unknown instruction", [](Cfi&) { return bytes({0x3f}); }, 0x401000,
         "Unsupported instruction in Call Frame Information", false, "", 0},
        {"huge register number",
         [](Cfi&) {
             // Register 0xffffffff gets an offset rule, and register 16 is said to be held in
             // register 0x0fffffff. Neither number may be used as an index or cause an error, and
             // the CFA of the CIE must survive.
             return bytes({0x05, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x01, 0x09, 0x10, 0xff, 0xff, 0xff, 0x7f});
         },
         0x401000, "", true, "rsp+8", 0},
        {"huge CFA register",
         [](Cfi&) {
             // The ULEB number decodes to 2^57 - 1. A CFA based on a register that does not exist
             // gives no result, but also no error.
             return bytes({0x0d, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
         },
         0x401000, "", false, "", 0},
        {"CFA expression breg7 8 deref",
         [](Cfi&) {
             // A 3-byte expression: push rsp + 8, then read memory there. The CFA is the value
             // loaded.
             return bytes({0x0f, 0x03, 0x77, 0x08, 0x06});
         },
         0x401000, "", true, "exp", 0},
        {"CFA expression with mul",
         [](Cfi&) {
             // A 4-byte expression: rsp + 8, literal 1, multiply. The multiplication has no
             // counterpart in the command programs, so the lookup reports it.
             return bytes({0x0f, 0x04, 0x77, 0x08, 0x31, 0x1e});
         },
         0x401000, "Unsupported DWARF expression op", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elf_test::TempDir dir;
        Cfi cfi;
        size_t cie = cfi.cie(1, "", kCieInsns);
        cfi.fde(cie, 0x401000, 16, c.build(cfi));
        std::string path = write_image(dir, "f", cfi.b.b);
        Lookup r = look(path, c.addr);
        // Where an error is expected, part of its text is enough, and the result globals are not
        // examined because the lookup did not finish.
        if (*c.error != 0) {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            continue;
        }
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.found, c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(cfa_text(), c.cfa);
        if (c.range_end != 0) {
            EXPECT_EQ(dwarf_stack_trace_addr + dwarf_stack_trace_size, c.range_end);
        }
    }
}

TEST(DwarfFrame, CieErrors) {
    thread_ctx();
    struct Case {
        const char* name;
        int version;
        // Kept as a string because just version 4 has this byte. The zero is built with a count,
        // since a "\0" literal would convert to a string of length 0.
        std::string segment; // the version-4 segment size byte
        const char* error;
    } cases[] = {
        {"version 2", 2, "", "Unsupported version of Call Frame Information: 2"},
        {"segment size 4", 4, "\x04", "Unsupported Call Frame Information: segment size != 0"},
        {"version 4", 4, std::string(1, '\0'), ""},
        {"version 3", 3, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elf_test::TempDir dir;
        Cfi cfi;
        // The CIE is written by hand because Cfi::cie fixes the segment size at 0, while one case
        // needs 4.
        Bytes body;
        body.u32(0xffffffff).u8(c.version).u8(0);
        if (c.version == 4)
            body.u8(8).b += c.segment;
        body.uleb(1).sleb(-8).uleb(16);
        body.b += kCieInsns;
        cfi.b.u32(body.b.size());
        cfi.b.b += body.b;
        cfi.fde(0, 0x401000, 16, "");
        Lookup r = look(write_image(dir, "f", cfi.b.b), 0x401004);
        if (*c.error != 0) {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        } else {
            EXPECT_EQ(r.error, "");
            EXPECT_TRUE(r.found);
        }
    }
}

// Zero words that pad an entry up to the section's alignment are passed over.
TEST(DwarfFrame, EhFramePaddingIsSkipped) {
    thread_ctx();
    elf_test::TempDir dir;
    Cfi cfi;
    cfi.eh = true;
    // This CIE takes 24 bytes, and the loop below adds 12 zero bytes, so the FDE starts at 36. A
    // zero length word otherwise ends .eh_frame; a reader that stopped at the padding would miss
    // the FDE and find no rules.
    size_t cie = cfi.cie(1, "zR", kCieInsns);
    while (cfi.b.b.size() % 16 != 4) cfi.b.b += '\0';
    cfi.fde(cie, 0x401000, 16, bytes({0x41, 0x0e, 0x10}), true);
    cfi.b.b += std::string(4, '\0'); // terminator
    Lookup r = look(write_image(dir, "f", cfi.b.b, ".eh_frame", 16), 0x401001);
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(cfa_text(), "rsp+16");
}

// A separate debug file that cannot be read (its frame information is
// damaged, or its DWARF cache failed and keeps the error) leaves the file's
// own .eh_frame to answer, lookup after lookup.
TEST(DwarfFrame, UnreadableDebugFileFallsThroughToEhFrame) {
    thread_ctx();
    struct Case {
        const char* name;
        bool damaged_frames; // else a damaged abbreviation table
        bool cache_error;    // the debug file's cache keeps an error
    } cases[] = {
        {"damaged .debug_frame", true, false},
        {"failed DWARF cache", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elf_test::TempDir dir;
        Cfi own;
        own.eh = true;
        size_t cie = own.cie(1, "zR", kCieInsns);
        own.fde(cie, 0x401000, 16, bytes({0x41, 0x0e, 0x10}), true);
        std::string path = write_image(dir, "prog", own.b.b, ".eh_frame");
        elf_test::ElfImage debug;
        debug.sections.push_back(elf_test::text_section());
        elf_test::BuildSection s;
        if (c.damaged_frames) {
            Cfi bad;
            Bytes body;
            // A complete CIE except for version 2, which the reader refuses as in CieErrors.
            body.u32(0xffffffff).u8(2).u8(0).uleb(1).sleb(-8).uleb(16);
            bad.b.u32(body.b.size());
            bad.b.b += body.b;
            bad.fde(0, 0x401000, 16, "");
            s.name = ".debug_frame";
            s.data = bad.b.b;
        } else {
            // An abbreviation whose attribute list runs off the section.
            s.name = ".debug_abbrev";
            // Abbreviation 1, tag 0x11, with children, then attribute 0x03 with the section ending
            // before its form.
            s.data = bytes({0x01, 0x11, 0x01, 0x03});
            elf_test::BuildSection info;
            info.name = ".debug_info";
            // Just a unit header: version 4, abbreviations at offset 0, address size 8. The length
            // 7 is the 2 + 4 + 1 bytes that follow it.
            info.data = Bytes().u32(7).u16(4).u32(0).u8(8).b;
            debug.sections.push_back(info);
        }
        debug.sections.push_back(s);
        elf_test::write_bytes(dir / "prog.debug", debug.build());
        ElfFile* file = elf_open(path.c_str());
        ASSERT_NE(file, nullptr);
        ElfFile* debug_file = get_dwarf_file(file);
        // get_dwarf_file gives back the program itself when it finds no separate debug file, and
        // then the rest of the test would prove nothing.
        ASSERT_NE(debug_file, file) << "the debug file is not found beside the program";
        // The second round meets the state the first one left, including an error kept by the
        // cache, and has to reach the same answer.
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            EXPECT_EQ(lookup(file, 0x401002), "");
            ASSERT_TRUE(dwarf_stack_trace_fp_has_commands());
            EXPECT_EQ(cfa_text(), "rsp+16");
        }
        // The debug file's cache itself reports its error.
        EXPECT_EQ(trap_run([&] { get_dwarf_cache(debug_file); }) != 0, c.cache_error);
    }
}

// The programs of rule sets.
TEST(DwarfFrame, CommandPrograms) {
    thread_ctx();
    struct Cmd {
        // Command numbers as they appear in the programs below: 1 pushes a number, 2 a register, 3
        // the CFA, 4 reads num bytes of memory, 5 adds, 9 is a bitwise and, 13 is greater or
        // equal, 17 shifts left.
        int cmd;
        int64_t num;
        const char* reg;
    };
    struct Case {
        const char* name;
        std::string insns;
        const char* target; // "fp", or the register whose program is checked
        // Expected commands in postfix order. A zero offset adds nothing, so rbp+0 is a single
        // push. Offsets are scaled by the data alignment: the val offset case has 2 * -8 = -16. In
        // the PLT case a rip ending in 0xb gives (11 >= 11) << 3 = 8 and thus rsp+16, while one
        // ending in 0xa gives rsp+8. A register expression starts with the CFA pushed and ends
        // with a read of 8 bytes.
        std::vector<Cmd> program;
    } cases[] = {
        {"CFA rsp+16", bytes({0x0e, 0x10}), "fp", {{2, 0, "rsp"}, {1, 16, nullptr}, {5, 0, nullptr}}},
        {"return address at CFA-8",
         bytes({0x0e, 0x10}),
         "rip",
         {{3, 0, nullptr}, {1, -8, nullptr}, {5, 0, nullptr}, {4, 8, nullptr}}},
        {"CFA rbp+0", bytes({0x0c, 0x06, 0x00}), "fp", {{2, 0, "rbp"}}},
        {"CFA breg7 8 deref",
         bytes({0x0f, 0x03, 0x77, 0x08, 0x06}),
         "fp",
         {{2, 0, "rsp"}, {1, 8, nullptr}, {5, 0, nullptr}, {4, 8, nullptr}}},
        // The linker's rule for .plt entries: rsp + 8 + ((rip & 15) >= 11) << 3.
        {"PLT expression",
         bytes({0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24, 0x22}),
         "fp",
         {{2, 0, "rsp"},
          {1, 8, nullptr},
          {5, 0, nullptr},
          {2, 0, "rip"},
          {1, 15, nullptr},
          {9, 0, nullptr},
          {1, 11, nullptr},
          {13, 0, nullptr},
          {1, 3, nullptr},
          {17, 0, nullptr},
          {5, 0, nullptr}}},
        {"same value", bytes({0x08, 0x03}), "rbx", {{2, 0, "rbx"}}},
        {"register rule", bytes({0x09, 0x03, 0x06}), "rbx", {{2, 0, "rbp"}}},
        {"val offset", bytes({0x14, 0x0c, 0x02}), "r12", {{3, 0, nullptr}, {1, -16, nullptr}, {5, 0, nullptr}}},
        {"expression",
         bytes({0x10, 0x03, 0x02, 0x31, 0x22}),
         "rbx",
         {{3, 0, nullptr}, {1, 1, nullptr}, {5, 0, nullptr}, {4, 8, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elf_test::TempDir dir;
        Cfi cfi;
        size_t cie = cfi.cie(1, "", kCieInsns);
        cfi.fde(cie, 0x401000, 16, c.insns);
        Lookup r = look(write_image(dir, "f", cfi.b.b), 0x401000);
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.found);
        StackTracingCommandSequence* seq = nullptr;
        if (std::strcmp(c.target, "fp") == 0) {
            seq = dwarf_stack_trace_fp;
        } else {
            for (int i = 0; i < dwarf_stack_trace_regs_cnt; i++)
                if (std::strcmp(dwarf_stack_trace_regs[i]->reg->name, c.target) == 0)
                    seq = dwarf_stack_trace_regs[i];
        }
        ASSERT_NE(seq, nullptr);
        // The lengths must agree before the loop, which indexes both programs with the same i.
        ASSERT_EQ(seq->cmds_cnt, static_cast<int>(c.program.size()));
        for (size_t i = 0; i < c.program.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seq->cmds[i].cmd, c.program[i].cmd);
            // Just these two commands have their num compared; for the others the zero in the
            // table is a filler.
            if (c.program[i].cmd == 1 || c.program[i].cmd == 4) {
                EXPECT_EQ(seq->cmds[i].num, c.program[i].num);
            }
            if (c.program[i].reg != nullptr) {
                ASSERT_NE(seq->cmds[i].reg, nullptr);
                EXPECT_STREQ(seq->cmds[i].reg->name, c.program[i].reg);
            }
        }
    }
}

} // namespace

namespace {

// On ARM the last instruction of a range is where the unwinder may stand
// after a call that never returns; its rules are not trusted.
TEST(DwarfFrame, ArmLastFourBytesOfARangeHaveNoRules) {
    thread_ctx();
    struct Case {
        uint64_t addr;
        // The FDE covers 0x401000 up to 0x401010, so its last four bytes begin at 0x40100c. The
        // address 0x40100b is the last one that still gets rules.
        bool found;
    } cases[] = {{0x401000, true}, {0x40100b, true}, {0x40100c, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        elf_test::TempDir dir;
        Cfi cfi;
        // The CFA is register 13, the ARM stack pointer, plus 0, and the return address column is
        // 14, the link register.
        size_t cie = cfi.cie(1, "", bytes({0x0c, 0x0d, 0x00}), 14);
        cfi.fde(cie, 0x401000, 16, "");
        Lookup r = look(write_image(dir, "f", cfi.b.b, ".debug_frame", 8, EM_ARM), c.addr);
        // Having no rules in the last four bytes is an ordinary empty result, not an error.
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.found, c.found);
    }
}

} // namespace
