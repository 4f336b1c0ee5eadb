// The x86 disassembler: exact texts and sizes of a table of encodings in both
// modes, the symbol annotation of branch targets, reads that never pass the
// bytes given, and a comparison with objdump over the debuggee built at -O0
// and -O2: wherever the decoder knows the instruction at one of objdump's
// instruction starts, the sizes and mnemonics agree.
#include "x86_64/disassembler_x86_64.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "tests/support/command_output.h"
#include "tests/support/symbol_test_reader.h"
#include "tests/support/test_framework.h"

namespace {

// `text` is the full expected text and `size` the bytes consumed. Where the decoder gives ".byte",
// the size is 1 however many bytes were passed, so a caller can step on to the next byte.
struct Case {
    int x64;
    std::vector<uint8_t> bytes;
    const char* text;
    uint64_t size;
};

std::string hex_bytes(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof(buf), "%02x ", v);
        s += buf;
    }
    return s;
}

// Passes null options, so no symbol is looked up; `addr` shows only in the texts of branches,
// whose targets are computed from it.
void expect_cases(const std::vector<Case>& cases, uint64_t addr = 0x1000) {
    for (const Case& c : cases) {
        SCOPED_TRACE((c.x64 ? "64-bit " : "32-bit ") + hex_bytes(c.bytes));
        DisassembledInstruction* di = disassemble_x86(c.bytes.data(), addr, c.bytes.size(), c.x64, nullptr);
        ASSERT_NE(di, nullptr);
        EXPECT_STREQ(di->text, c.text);
        EXPECT_EQ(di->size, c.size);
    }
}

TEST(X86Disassembler, EdgeCasesGiveTheirExactTexts) {
    // In the first entry, 0x4c selects ecx and a SIB byte, 0x8d in it means base ebp plus ecx * 4,
    // and 0x08 is the displacement. 8-bit displacements print signed (0xf8 as -0x8), 32-bit ones
    // unsigned (+0xfffffff8), and an immediate prints as encoded, so 0xf0 stays 0xf0. A REX prefix
    // changes byte registers: number 4 is ah without one, and 0x40 makes number 6 sil. 0xe8 with
    // three of its four displacement bytes ends as one byte of data.
    expect_cases({
        {0, {0x8b, 0x4c, 0x8d, 0x08}, "mov ecx,dword[ebp+ecx*4+0x8]", 4},
        {0, {0x8b, 0x04, 0x24}, "mov eax,dword[esp]", 3},
        {0, {0x8b, 0x05, 0x00, 0x10, 0x00, 0x00}, "mov eax,dword[0x1000]", 6},
        {0, {0x8b, 0x45, 0xf8}, "mov eax,dword[ebp-0x8]", 3},
        {0, {0x8b, 0x85, 0xf8, 0xff, 0xff, 0xff}, "mov eax,dword[ebp+0xfffffff8]", 6},
        {0, {0x8b, 0x01}, "mov eax,dword[ecx]", 2},
        {1, {0x48, 0x89, 0xe5}, "mov rbp,rsp", 3},
        {1, {0x49, 0x89, 0xc0}, "mov r8,rax", 3},
        {1, {0x40, 0x88, 0xf0}, "mov al,sil", 3},
        {1, {0x88, 0xe0}, "mov al,ah", 2},
        {1, {0x48, 0x98}, "cdqe", 2},
        {1, {0xf3, 0x90}, "repz nop", 2},
        {1, {0xf0, 0xf3, 0x90}, "lock repz nop", 3},
        {1, {0x83, 0xc0, 0xf0}, "add eax,0xf0", 3},
        {1, {0x80, 0xc1, 0x11}, "add cl,0x11", 3},
        {1, {0xd0, 0xe0}, "shl al,1", 2},
        {1, {0xd4, 0x0a}, "aam", 2},
        {1, {0xd5, 0x08}, "aad 0x8", 2},
        {1, {0xe8, 0x00, 0x00, 0x00}, ".byte 0xe8", 1},
        {1, {0x0f, 0x0b}, ".byte 0x0f", 1},
        {1, {0xf6, 0xd8}, ".byte 0xf6", 1},
        {1, {0x66, 0x0f, 0x38, 0xf0, 0xc8}, ".byte 0x66", 1},
        {0, {0x0f, 0xb7, 0x45, 0x08}, "movzx eax,word[ebp+0x8]", 4},
        {1, {0x66, 0x0f, 0x38, 0xf6, 0xc8}, "adcx ecx,eax", 5},
        {1, {0xca, 0x08, 0x00}, "ret 0x8", 3},
        {1, {0xcb}, "ret", 1},
        {1, {0xc3}, "ret", 1},
        {1, {0x68, 0xf0, 0xff, 0xff, 0xff}, "push 0xfffffff0", 5},
    });
}

TEST(X86Disassembler, BranchTargetsArePaddedAndAnnotated) {
    // The target is the address plus the instruction size plus the displacement: 0x100 + 2 + 0x10
    // = 0x112 for je, and 0x100 + 2 - 2 = 0x100 for the jump to itself. The text before the
    // semicolon is filled up to 16 columns: "call +0x0" has 9 characters and gets 7 spaces. For
    // 0xe3 the mode picks the name, jecxz or jrcxz.
    expect_cases(
        {
            {1, {0xe8, 0x00, 0x00, 0x00, 0x00}, "call +0x0       ; addr=0x105", 5},
            {1, {0xeb, 0xfe}, "jmp -0x2        ; addr=0x100", 2},
            {1, {0x74, 0x10}, "je +0x10        ; addr=0x112", 2},
            {1, {0x0f, 0x8a, 0x00, 0x01, 0x00, 0x00}, "jpe +0x100      ; addr=0x206", 6},
            {0, {0xe3, 0x02}, "jecxz +0x2      ; addr=0x104", 2},
            {1, {0xe3, 0x02}, "jrcxz +0x2      ; addr=0x104", 2},
            // 16 characters or more: the semicolon follows at once.
            {1, {0xf0, 0xf3, 0xe8, 0x00, 0x00, 0x00, 0x00}, "lock repz call +0x0; addr=0x107", 7},
        },
        0x100);
}

// A function "main" over [0x100, 0x200) for the annotation.
int main_only(Context* ctx, int, uint64_t addr, Symbol** sym) {
    // Half-open range: 0x100 is in, 0x200 is out.
    if (addr >= 0x100 && addr < 0x200) {
        *sym = vyr_test::test_make_object(ctx, "main", SYM_CLASS_FUNCTION, 0x100, 0x100);
        return 0;
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

TEST(X86Disassembler, TargetsInsideAKnownSymbolNameItAndTheDistance) {
    test_ini_framework();
    vyr_test::register_test_reader();
    // The hook is shared by the whole process and answers address lookups until it is reset at the
    // end.
    vyr_test::test_reader_hooks().by_addr = main_only;
    Context* ctx = create_context("P1");
    context_lock(ctx);
    const DisassemblyOptions opts = {ctx, 0, 0, 0};
    const uint8_t call0[] = {0xe8, 0x00, 0x00, 0x00, 0x00};
    // The target 0x105 lies 5 bytes into main, which starts at 0x100; hence "main + 0x5".
    DisassembledInstruction* di = disassemble_x86_64(call0, 0x100, sizeof(call0), &opts);
    EXPECT_STREQ(di->text, "call +0x0       ; addr=0x105: main + 0x5");
    // The symbol's own address gets no distance.
    const uint8_t back[] = {0xeb, 0xfe};
    di = disassemble_x86_64(back, 0x100, sizeof(back), &opts);
    EXPECT_STREQ(di->text, "jmp -0x2        ; addr=0x100: main");
    // No symbol covers the target: the annotation stops at the address.
    const uint8_t far[] = {0xe9, 0x00, 0x10, 0x00, 0x00};
    // 0x100 + 5 + 0x1000 = 0x1105 is beyond 0x200, so main_only fails, and the text stays complete
    // without a name.
    di = disassemble_x86_64(far, 0x100, sizeof(far), &opts);
    EXPECT_STREQ(di->text, "jmp +0x1000     ; addr=0x1105");
    // Without the reset, later tests in the same process would still find "main".
    vyr_test::test_reader_hooks() = vyr_test::TestReaderHooks{};
    context_unlock(ctx);
}

// Prefix and mode combinations, decided so that lengths follow the instruction
// stream and texts name what the processor does.
TEST(X86Disassembler, OperandSizesAndWidthsFollowThePrefixesAndTheMode) {
    // Prefixes change the length, so a wrong choice would throw off the instructions after it.
    // With 66, c7 takes a 2-byte immediate: prefix, opcode, ModRM and 2 bytes make 5. REX.W
    // cancels that, and 66 48 05 has 3 + 4 = 7 bytes; only B8 to BF take an 8-byte immediate,
    // giving 2 + 8 = 10. REX bits also extend SIB fields: in 43 8b 44 25 00, index 4 and base 5
    // become r12 and r13, whereas index 4 without the bit means no index, as in 8b 04 25.
    expect_cases({
        // 66 selects word operands and 2-byte immediates; REX.W wins over it.
        {1, {0x66, 0x89, 0xc8}, "mov ax,cx", 3},
        {1, {0x66, 0xc7, 0x00, 0x34, 0x12}, "mov word[rax],0x1234", 5},
        {1, {0x66, 0x05, 0x34, 0x12}, "add ax,0x1234", 4},
        {1, {0x66, 0x81, 0xc1, 0x34, 0x12}, "add cx,0x1234", 5},
        {1, {0x66, 0xb8, 0x34, 0x12}, "mov ax,0x1234", 4},
        {1, {0x66, 0x48, 0x89, 0xc8}, "mov rax,rcx", 4},
        {1, {0x66, 0x48, 0x05, 0x01, 0x00, 0x00, 0x00}, "add rax,0x1", 7},
        {1, {0x66, 0x98}, "cbw", 2},
        {1, {0x66, 0x99}, "cwd", 2},
        {1, {0x66, 0x90}, "nop", 2},
        {1, {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}, "nop word[rax+rax+0x0]", 6},
        {1, {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, "nop word[rax+rax+0x0]", 10},
        {1, {0x0f, 0x1f, 0x40, 0x00}, "nop dword[rax+0x0]", 4},
        {1, {0x66, 0x48, 0x0f, 0x38, 0xf6, 0xc8}, "adcx rcx,rax", 6},
        // REX.W B8-BF: an 8-byte immediate.
        {1, {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, "mov rax,0x1122334455667788", 10},
        {1, {0x49, 0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00}, "mov r11,0x7fffffffffff", 10},
        {1, {0xb8, 0x01, 0x00, 0x00, 0x00}, "mov eax,0x1", 5},
        {1, {0x41, 0xb0, 0x05}, "mov r8l,0x5", 3},
        // Stack operations and branches through registers or memory are 8 bytes wide.
        {1, {0x55}, "push rbp", 1},
        {1, {0x41, 0x5f}, "pop r15", 2},
        {1, {0x66, 0x50}, "push ax", 2},
        {1, {0xff, 0xd0}, "call rax", 2},
        {1, {0xff, 0x20}, "jmp qword[rax]", 2},
        {1, {0x41, 0xff, 0xe3}, "jmp r11", 3},
        {1, {0xff, 0x35, 0x02, 0x00, 0x00, 0x00}, "push qword[rip+0x2]", 6},
        {1, {0x8f, 0x00}, "pop qword[rax]", 2},
        {0, {0x55}, "push ebp", 1},
        {0, {0xff, 0xd0}, "call eax", 2},
        {0, {0x40}, "inc eax", 1},
        {0, {0x4f}, "dec edi", 1},
        // mod 0, r/m 5: rip-relative in 64-bit mode; SIB base 5 stays absolute.
        {1, {0x48, 0x8b, 0x05, 0xf0, 0xff, 0xff, 0xff}, "mov rax,qword[rip+0xfffffff0]", 7},
        {1, {0x8b, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}, "mov eax,dword[0x1000]", 7},
        {1, {0x8b, 0x04, 0x8d, 0x00, 0x10, 0x00, 0x00}, "mov eax,dword[rcx*4+0x1000]", 7},
        {1, {0x42, 0x8b, 0x04, 0xa8}, "mov eax,dword[rax+r13*4]", 4},
        {1, {0x43, 0x8b, 0x44, 0x25, 0x00}, "mov eax,dword[r13+r12+0x0]", 5},
        {1, {0x48, 0x8d, 0x3d, 0x10, 0x00, 0x00, 0x00}, "lea rdi,[rip+0x10]", 7},
        {1, {0x67, 0x8b, 0x00}, "mov eax,dword[eax]", 3},
        {1, {0x48, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, "mov rax,[0x807060504030201]", 10},
        {0, {0xa1, 1, 2, 3, 4}, "mov eax,[0x4030201]", 5},
        // After a VEX prefix nothing is decoded.
        {1, {0xc5, 0xf8, 0x77}, ".byte 0xc5", 1},
        {1, {0xc4, 0xe2, 0x79, 0x18, 0xc0}, ".byte 0xc4", 1},
        {1, {0xc5}, ".byte 0xc5", 1},
        {0, {0xc5, 0xf8, 0x77}, ".byte 0xc5", 1},
        // A prefix alone is no instruction.
        {1, {0xf3, 0x0f, 0x1e, 0xfa}, ".byte 0xf3", 1},
        {1, {0xf0, 0x0f, 0xb1, 0x0a}, ".byte 0xf0", 1},
        {1, {0xf2}, ".byte 0xf2", 1},
        {1, {0x66}, ".byte 0x66", 1},
        {1, {0x48}, ".byte 0x48", 1},
        // An exchange with r8 is not a nop.
        {1, {0x41, 0x90}, ".byte 0x41", 1},
        // 16-bit addressing of 32-bit code is not decoded.
        {0, {0x67, 0x8b, 0x06, 0x00, 0x10}, ".byte 0x67", 1},
        {1, {0x8d, 0xc0}, ".byte 0x8d", 1},
    });
}

// Several opcodes are groups in which bits 3 to 5 of the ModRM byte pick the operation. In 48 83
// ec 08, 0xec has 5 there, which is sub, and 4 in the low bits, which is rsp. A group number the
// decoder does not know gives ".byte", as for d1 f0 (6), fe 10 (2) and ff 18 (3).
TEST(X86Disassembler, TablesGiveTheirTexts) {
    // 64-bit mode widens the absolute address of a0 to 8 bytes, size 9, against 4 bytes and size 5
    // for a2 in 32-bit mode. A segment prefix counts in the size but leaves no trace in the text:
    // 64 48 8b 04 25 and four more bytes have size 9 and read as a plain mov.
    expect_cases({
        {1, {0x01, 0xc8}, "add eax,ecx", 2},
        {1, {0x48, 0x29, 0xc8}, "sub rax,rcx", 3},
        {1, {0x4c, 0x31, 0x40, 0x08}, "xor qword[rax+0x8],r8", 4},
        {1, {0x3a, 0x0e}, "cmp cl,byte[rsi]", 2},
        {1, {0x13, 0x0e}, "adc ecx,dword[rsi]", 2},
        {1, {0x1c, 0x7f}, "sbb al,0x7f", 2},
        {1, {0x25, 0xff, 0x00, 0x00, 0x00}, "and eax,0xff", 5},
        {1, {0x48, 0x0d, 0x00, 0x00, 0x00, 0x80}, "or rax,0x80000000", 6},
        {1, {0x06}, "push es", 1},
        {1, {0x1f}, "pop ds", 1},
        {1, {0x37}, "aaa", 1},
        {1, {0x3f}, "aas", 1},
        {1, {0x6a, 0xff}, "push 0xff", 2},
        {1, {0x80, 0x38, 0x80}, "cmp byte[rax],0x80", 3},
        {1, {0x48, 0x83, 0xec, 0x08}, "sub rsp,0x8", 4},
        {1, {0x81, 0x7d, 0xfc, 0x10, 0x27, 0x00, 0x00}, "cmp dword[rbp-0x4],0x2710", 7},
        {1, {0x84, 0xc0}, "test al,al", 2},
        {1, {0x48, 0x85, 0xff}, "test rdi,rdi", 3},
        {1, {0x8a, 0x45, 0xff}, "mov al,byte[rbp-0x1]", 3},
        {1, {0x8c, 0xd8}, "mov eax,ds", 2},
        {1, {0x8e, 0xd8}, "mov ds,eax", 2},
        {1, {0x90}, "nop", 1},
        {1, {0x99}, "cdq", 1},
        {1, {0x48, 0x99}, "cqo", 2},
        {0, {0x98}, "cwde", 1},
        {0, {0x9a, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}, "call 0x8:0x12345678", 7},
        {1, {0xa0, 1, 0, 0, 0, 0, 0, 0, 0}, "mov al,[0x1]", 9},
        {0, {0xa2, 1, 0, 0, 0}, "mov [0x1],al", 5},
        {0, {0xa3, 1, 0, 0, 0}, "mov [0x1],eax", 5},
        {1, {0xa8, 0x01}, "test al,0x1", 2},
        {1, {0xa9, 0x00, 0x01, 0x00, 0x00}, "test eax,0x100", 5},
        {1, {0xb4, 0x01}, "mov ah,0x1", 2},
        {1, {0x40, 0xb4, 0x01}, "mov spl,0x1", 3},
        {1, {0xc0, 0xf8, 0x03}, "sar al,0x3", 3},
        {1, {0x48, 0xc1, 0xe0, 0x05}, "shl rax,0x5", 4},
        {1, {0xc1, 0xc8, 0x07}, "ror eax,0x7", 3},
        {1, {0xd1, 0xd0}, "rcl eax,1", 2},
        {1, {0xd1, 0xd8}, "rcr eax,1", 2},
        {1, {0xd3, 0xe8}, "shr eax,cl", 2},
        {1, {0xd2, 0xc0}, "rol al,cl", 2},
        {1, {0xd1, 0xf0}, ".byte 0xd1", 1},
        {1, {0xc2, 0x10, 0x00}, "ret 0x10", 3},
        {1, {0xc6, 0x45, 0xff, 0x41}, "mov byte[rbp-0x1],0x41", 4},
        {1, {0x48, 0xc7, 0x45, 0xf8, 0xff, 0xff, 0xff, 0xff}, "mov qword[rbp-0x8],0xffffffff", 8},
        {1, {0xc7, 0xc8, 0, 0, 0, 0}, ".byte 0xc7", 1},
        {1, {0xc8, 0x10, 0x00, 0x01}, "enter 0x10,0x1", 4},
        {1, {0xc9}, "leave", 1},
        {1, {0xf6, 0x45, 0x00, 0x01}, "test byte[rbp+0x0],0x1", 4},
        {1, {0xf7, 0xc1, 0x00, 0x00, 0x01, 0x00}, "test ecx,0x10000", 6},
        {1, {0xfe, 0xc0}, "inc al", 2},
        {1, {0xfe, 0x09}, "dec byte[rcx]", 2},
        {1, {0xfe, 0x10}, ".byte 0xfe", 1},
        {1, {0xff, 0xc0}, "inc eax", 2},
        {1, {0x48, 0xff, 0x08}, "dec qword[rax]", 3},
        {1, {0xff, 0x18}, ".byte 0xff", 1},
        {1, {0xff, 0x28}, ".byte 0xff", 1},
        {1, {0xff, 0x38}, ".byte 0xff", 1},
        {1, {0x0f, 0xa0}, "push fs", 2},
        {1, {0x0f, 0xa1}, "pop fs", 2},
        {1, {0x0f, 0xa8}, "push gs", 2},
        {1, {0x0f, 0xa9}, "pop gs", 2},
        {1, {0x0f, 0xa4, 0xc8, 0x04}, "shld eax,ecx,0x4", 4},
        {1, {0x48, 0x0f, 0xa5, 0xc8}, "shld rax,rcx,cl", 4},
        {1, {0x0f, 0xb6, 0xc0}, "movzx eax,al", 3},
        {1, {0x48, 0x0f, 0xbe, 0x07}, "movsx rax,byte[rdi]", 4},
        {1, {0x0f, 0xbf, 0xc1}, "movsx eax,cx", 3},
        {1, {0x44, 0x0f, 0xb7, 0x41, 0x02}, "movzx r8d,word[rcx+0x2]", 5},
        {1, {0x0f, 0x38, 0xf6, 0xc8}, ".byte 0x0f", 1},
        {1, {0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00}, "mov rax,qword[0x28]", 9},
    });
}

TEST(X86Disassembler, OpcodesOutsideTheTablesAreOneByteOfData) {
    // These bytes are answered as data in both modes, valid instructions such as 0xcc and 0xf4
    // among them; a byte added to the decoder's tables has to leave this list.
    const uint8_t kUnknown[] = {0x27, 0x2f, 0x60, 0x61, 0x62, 0x63, 0x69, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
                                0x82, 0x86, 0x87, 0x91, 0x97, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0xa4, 0xa5,
                                0xa6, 0xa7, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xcc, 0xcd, 0xce, 0xcf,
                                0xd6, 0xd7, 0xd8, 0xdf, 0xe0, 0xe1, 0xe2, 0xe4, 0xe7, 0xea, 0xec, 0xef,
                                0xf1, 0xf4, 0xf5, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
    for (int x64 = 0; x64 < 2; x64++) {
        for (uint8_t op : kUnknown) {
            // Plenty of bytes follow the opcode, so ".byte" comes from the opcode itself and not
            // from an instruction cut short.
            const uint8_t code[16] = {op, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0};
            DisassembledInstruction* di = disassemble_x86(code, 0, sizeof(code), x64, nullptr);
            char expect[16];
            std::snprintf(expect, sizeof(expect), ".byte 0x%02x", op);
            EXPECT_STREQ(di->text, expect);
            EXPECT_EQ(di->size, 1u);
        }
    }
}

// Every prefix of every table entry, placed so that the byte after the last
// one given is unmapped: the decoder either fits or gives ".byte".
TEST(X86Disassembler, CutOffInstructionsNeverReadPastTheBytesGiven) {
    const long page = sysconf(_SC_PAGESIZE);
    // Two pages are mapped and the second loses all access, so reading one byte past the first
    // faults at once, with no sanitizer needed.
    auto* mem = static_cast<uint8_t*>(
        mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, static_cast<size_t>(page), PROT_NONE), 0);
    const std::vector<std::vector<uint8_t>> codes = {
        {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
        {0xf0, 0xf3, 0x66, 0x67, 0x48, 0x81, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x66, 0x0f, 0x38, 0xf6, 0x04, 0x24},
        {0x0f, 0x8f, 1, 2, 3, 4},
        {0x9a, 1, 2, 3, 4, 5, 6},
        {0xc8, 1, 2, 3},
        {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
        {0xd4, 0x08},
        {0xc5, 0xf8},
        {0xc4, 0xe2, 0x79},
    };
    for (const std::vector<uint8_t>& code : codes) {
        for (size_t n = 1; n <= code.size(); n++) {
            SCOPED_TRACE(hex_bytes(code) + "cut at " + std::to_string(n));
            // Ends the n bytes exactly at the page border: for n = 3 they start at mem + page - 3.
            uint8_t* at = mem + page - n;
            std::memcpy(at, code.data(), n);
            DisassembledInstruction* di = disassemble_x86(at, 0x1000, n, 1, nullptr);
            ASSERT_NE(di, nullptr);
            EXPECT_LE(di->size, n);
            // Cut anywhere, the result is the first byte as data, even if that is a prefix. The
            // full length is checked only for its size, since the VEX entries stay ".byte" when
            // whole.
            if (n < code.size()) {
                char expect[16];
                std::snprintf(expect, sizeof(expect), ".byte 0x%02x", code[0]);
                EXPECT_STREQ(di->text, expect);
            }
        }
    }
    munmap(mem, 2 * static_cast<size_t>(page));
    // No bytes at all is the one case here that gives null instead of ".byte".
    EXPECT_EQ(disassemble_x86_64(nullptr, 0, 0, nullptr), nullptr);
}

// Random bytes in blocks of exactly the size given (the sanitizer build sees
// any read past them): every result is text of at most 127 characters and a
// size within the bytes.
TEST(X86Disassembler, RandomBytesAlwaysGiveAnInstructionWithinThem) {
    // A fixed seed makes each run try the same bytes, so a failure can be repeated. It has to be
    // nonzero: shifts and xors of zero stay zero.
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // Prefixes, escape bytes and common opcodes, mixed in so that long encodings come up more
    // often than by pure chance.
    static const uint8_t kLead[] = {0x66, 0x67, 0xf0, 0xf2, 0xf3, 0x0f, 0x48, 0x41, 0x4c, 0xc4, 0xc5, 0xff, 0x8b};
    for (int i = 0; i < 100000; i++) {
        // 1 to 15 bytes, 15 being the longest instruction the processor accepts.
        const size_t n = 1 + next() % 15;
        std::vector<uint8_t> code(n);
        for (size_t k = 0; k < n; k++) {
            const uint64_t r = next();
            // The low two bits decide: in one case of four the bits above them choose from kLead,
            // otherwise bits 8 to 15 are the byte.
            code[k] = (r & 3) == 0 ? kLead[(r >> 2) % sizeof(kLead)] : static_cast<uint8_t>(r >> 8);
        }
        DisassembledInstruction* di = disassemble_x86(code.data(), next(), n, static_cast<int>(i & 1), nullptr);
        ASSERT_NE(di, nullptr);
        // At least 1, as a caller stepping by `size` would otherwise stand still.
        ASSERT_GE(di->size, 1u);
        ASSERT_LE(di->size, n) << hex_bytes(code);
        ASSERT_LE(std::strlen(di->text), 127u);
    }
}

TEST(X86Disassembler, LongTextsAreCutAt127Characters) {
    // 40 lock prefixes before a known instruction: 200 characters of text.
    std::vector<uint8_t> code(40, 0xf0);
    code.push_back(0x90);
    DisassembledInstruction* di = disassemble_x86(code.data(), 0, code.size(), 1, nullptr);
    EXPECT_EQ(std::strlen(di->text), 127u);
    // The size counts all 41 bytes although the text was cut, so stepping by it still lands after
    // the nop.
    EXPECT_EQ(di->size, code.size());
}

// ---- Comparison with objdump ----

struct ObjdumpInsn {
    uint64_t addr;
    size_t size;
    std::string text;
};

// Parses the wide listing: address, bytes, text.
std::vector<ObjdumpInsn> objdump_listing(const std::string& file, std::map<uint64_t, uint8_t>* bytes) {
    std::vector<ObjdumpInsn> out;
    // -z keeps runs of zero bytes in the listing, -w puts each instruction on one line, and intel
    // syntax matches the decoder's.
    std::istringstream in(vyr_test::command_output("objdump -d -z -w -M intel " + file));
    std::string line;
    while (std::getline(in, line)) {
        // Instruction lines start with a space and have a colon and a tab after the address;
        // headings and symbol labels fail one of the two tests.
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.empty() || line[0] != ' ')
            continue;
        ObjdumpInsn insn{};
        insn.addr = std::stoull(line.substr(0, colon), nullptr, 16);
        const size_t tab = line.find('\t', colon + 2);
        // The hex field runs to the next tab, or to the end of the line if there is none. Each
        // byte goes into `bytes` under its address, even when the line is then skipped.
        std::istringstream hex(line.substr(colon + 2, tab == std::string::npos ? std::string::npos : tab - colon - 2));
        std::string b;
        while (hex >> b) (*bytes)[insn.addr + insn.size++] = static_cast<uint8_t>(std::stoul(b, nullptr, 16));
        if (tab == std::string::npos)
            continue; // continuation of the bytes
        insn.text = line.substr(tab + 1);
        out.push_back(insn);
    }
    return out;
}

// Prefix words and the mnemonic, with the spellings that differ on purpose
// mapped to one.
std::string mnemonic_of(const std::string& text) {
    // Words that objdump prints and the decoder leaves out, such as segment and size prefixes.
    static const std::set<std::string> kDropped = {"cs", "ds", "es", "fs", "gs", "ss", "data16", "addr32", "notrack"};
    // Both sides go through the map, so either spelling gives the same result. "pause" turns into
    // two words, which equal the decoder's "repz nop" once its prefix and mnemonic are joined.
    static const std::map<std::string, std::string> kAlias = {
        {"rep", "repz"},   {"repe", "repz"}, {"repne", "repnz"}, {"bnd", "repnz"},
        {"movabs", "mov"}, {"jp", "jpe"},    {"jnp", "jpo"},     {"pause", "repz nop"}};
    // objdump's name for 66 90, which the decoder calls "nop".
    if (text.rfind("xchg   ax,ax", 0) == 0)
        return "nop";
    std::istringstream in(text);
    std::string w;
    std::string out;
    while (in >> w) {
        if (w == ";")
            break;
        if (kDropped.count(w) != 0 || w.rfind("rex", 0) == 0)
            continue;
        auto a = kAlias.find(w);
        if (a != kAlias.end())
            w = a->second;
        if (!out.empty())
            out += " ";
        out += w;
        // Prefix words continue the loop; the first other word is the mnemonic and ends it, so
        // operands are never compared. "lock repz call +0x0" gives "lock repz call".
        if (w != "lock" && w != "repz" && w != "repnz")
            break;
    }
    return out;
}

void compare_with_objdump(const char* file) {
    std::map<uint64_t, uint8_t> bytes;
    const std::vector<ObjdumpInsn> insns = objdump_listing(file, &bytes);
    // Stops here with a clear message when objdump gave no listing, instead of at the ratio check
    // below.
    ASSERT_GT(insns.size(), 100u) << "objdump listed nothing of " << file;
    size_t decoded = 0;
    for (const ObjdumpInsn& insn : insns) {
        if (insn.text.find("(bad)") != std::string::npos)
            continue;
        uint8_t code[15];
        size_t n = 0;
        // Collects up to 15 adjacent bytes and runs on into the following instructions, so the
        // decoder has to find the end by itself and is not given objdump's size. A gap in the
        // addresses ends the run.
        for (auto it = bytes.find(insn.addr); it != bytes.end() && n < sizeof(code) && it->first == insn.addr + n; ++it)
            code[n++] = it->second;
        DisassembledInstruction* di = disassemble_x86_64(code, insn.addr, n, nullptr);
        // An instruction outside the decoder's tables is no failure; it only lowers the ratio
        // checked at the end.
        if (std::strncmp(di->text, ".byte", 5) == 0)
            continue;
        decoded++;
        SCOPED_TRACE(std::string(file) + " at " + std::to_string(insn.addr) + ": objdump \"" + insn.text +
                     "\", decoder \"" + di->text + "\"");
        EXPECT_EQ(di->size, insn.size);
        EXPECT_EQ(mnemonic_of(di->text), mnemonic_of(insn.text));
    }
    // Most of what gcc emits is integer code the tables know.
    EXPECT_GT(decoded * 2, insns.size()) << decoded << " of " << insns.size();
    std::printf("%s: %zu of %zu instructions decoded\n", file, decoded, insns.size());
}

TEST(X86Disassembler, AgreesWithObjdumpOnUnoptimisedCode) { compare_with_objdump(VYR_DEBUGGEE_DISASM); }

TEST(X86Disassembler, AgreesWithObjdumpOnOptimisedCode) { compare_with_objdump(VYR_DEBUGGEE_DISASM_O2); }

// A fatal failure leaves only the helper, so the second program is compared even if the first
// yields no listing.
TEST(X86Disassembler, AgreesWithObjdumpOnTheOtherDebuggees) {
    compare_with_objdump(VYR_DEBUGGEE_STACKER);
    compare_with_objdump(VYR_DEBUGGEE_STEPPER);
}

} // namespace
