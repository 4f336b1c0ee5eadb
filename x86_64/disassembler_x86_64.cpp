// One instruction at a time: legacy prefixes, REX, the one-byte and 0F tables,
// ModRM/SIB operands and immediates, each decode with state of its own.
#include "x86_64/disassembler_x86_64.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "services/disassembly/disassembly_symbols.h"

namespace {

// Legacy prefixes seen, as flags.
enum : unsigned {
    PREFIX_ES = 0x001,
    PREFIX_CS = 0x002,
    PREFIX_SS = 0x004,
    PREFIX_DS = 0x008,
    PREFIX_FS = 0x010,
    PREFIX_GS = 0x020,
    PREFIX_DATA = 0x040, // 66: operand size
    PREFIX_ADDR = 0x080, // 67: address size
    PREFIX_LOCK = 0x100,
    PREFIX_REPNZ = 0x200,
    PREFIX_REPZ = 0x400,
};

// REX bits.
enum : uint8_t {
    // A REX byte has the form 0100WRXB, so 0x41 sets only REX_B. W selects 64-bit operands; R, X
    // and B each add 8 to a register number taken from ModRM, SIB or the opcode.
    REX_B = 0x1,
    REX_X = 0x2,
    REX_R = 0x4,
    REX_W = 0x8,
};

// Indexed by bits 3 to 5 of an opcode below 0x40, or by the ModRM reg field for 80, 81 and 83. The
// trailing space separates mnemonic and operands.
const char* const kArith[8] = {"add ", "or ", "adc ", "sbb ", "and ", "sub ", "xor ", "cmp "};
// Indexed by the ModRM reg field. Slot 6 is null, which makes shift_op fail, so that form is
// listed as data.
const char* const kShift[8] = {"rol ", "ror ", "rcl ", "rcr ", "shl ", "shr ", nullptr, "sar "};
// The last two names keep every 3-bit index inside the table; the architecture has only six
// segment registers.
const char* const kSegReg[8] = {"es", "cs", "ss", "ds", "fs", "gs", "s6", "s7"};
// Indexed by the low four opcode bits: 0x74 gives 4, "e", so the jump reads "je".
const char* const kCond[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "pe", "po", "l", "ge", "le", "g"};
// Numbers 4 to 7 mean the high bytes only without a REX prefix. With any REX, even a plain 0x40,
// they mean the low bytes in kReg8Rex.
const char* const kReg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const kReg8Rex[8] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
const char* const kReg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const kReg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const kReg64[8] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};

// Shared by the decoder's text, the formatting buffer and result_text, so a finished text fits the
// result when it is copied.
constexpr size_t kTextMax = 128;

// The state of one decode; it lives for one call only.
class Decoder {
public:
    // The code and options pointers are borrowed and must stay valid while the decoder is used.
    Decoder(const uint8_t* code, uint64_t addr, uint64_t size, bool x64, const DisassemblyOptions* opts)
        : code_(code), size_(size), addr_(addr), x64_(x64), opts_(opts) {}

    // Decodes the instruction; false when it is not one the tables know or
    // it runs past the bytes given.
    bool decode();
    const char* text() const { return text_; }
    uint64_t length() const { return pos_; }

private:
    // The next byte; past the end a 0 is read and the overrun remembered.
    uint8_t get() {
        // Reading on with zeros lets the operand code run without a check after each byte; decode
        // looks at overrun_ at the end and rejects the whole instruction.
        if (pos_ >= size_) {
            overrun_ = true;
            pos_++;
            return 0;
        }
        return code_[pos_++];
    }
    uint32_t get_le(unsigned n) {
        uint32_t v = 0;
        // Low byte first: 78 56 34 12 gives 0x12345678. The cast to unsigned comes before the
        // shift, so a top byte of 0x80 or more does not reach a sign bit.
        for (unsigned i = 0; i < n; i++) v |= static_cast<uint32_t>(get()) << (8 * i);
        return v;
    }
    uint64_t get_le64() {
        // The low half needs a statement of its own: the operands of | may be evaluated in either
        // order, and both calls advance pos_.
        const uint64_t lo = get_le(4);
        return lo | static_cast<uint64_t>(get_le(4)) << 32;
    }

    // Text beyond 127 characters is dropped.
    void add(const char* s) {
        while (*s != 0 && len_ < kTextMax - 1) text_[len_++] = *s++;
        // len_ is at most 127 here, so the terminator stays inside the array and the text is
        // complete after each append.
        text_[len_] = 0;
    }
    [[gnu::format(printf, 2, 3)]] void addf(const char* fmt, ...) {
        // As large as the whole text; vsnprintf cuts longer output and still terminates it.
        char buf[kTextMax];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        add(buf);
    }
    void add_hex(uint64_t v) { addf("0x%llx", static_cast<unsigned long long>(v)); }

    bool prefixes();
    bool one_byte(uint8_t op);
    bool two_byte();

    void add_reg(unsigned n, unsigned size);
    void add_seg_reg(unsigned n) { add(kSegReg[n & 7]); }
    void add_a_op(unsigned k) { add(kArith[k & 7]); }
    bool shift_op(unsigned k) {
        // Checked before anything is appended; the caller must give up on false.
        if (kShift[k & 7] == nullptr)
            return false;
        add(kShift[k & 7]);
        return true;
    }
    void add_ttt(unsigned cc) { add(kCond[cc & 15]); }
    // The r/m operand of a ModRM byte at `size` bytes (0: a memory operand
    // without size keyword); false for a register where memory is needed.
    bool add_modrm(uint8_t modrm, unsigned size, bool memory_only = false);
    void add_address(uint8_t modrm);
    void add_imm8() { add_hex(get()); }
    void add_imm16() { add_hex(get_le(2)); }
    void add_imm32() { add_hex(get_le(4)); }
    // An immediate of the operand size where the tables say 32 bits: 2 bytes
    // under the operand-size prefix, else 4.
    void add_imm_op() {
        if (op_size_ == 2)
            add_imm16();
        else
            add_imm32();
    }
    void add_disp32(bool after_reg) {
        // The plus sign joins the displacement to a printed register, as in "[rip+0x10]"; a bare
        // address is "[0x10]".
        if (after_reg)
            add("+");
        add_hex(get_le(4));
    }
    void add_moffs() {
        add("[");
        // The width of this address follows the address size, not the operand size: 8 bytes in
        // 64-bit mode, 4 under the 67 prefix or in 32-bit mode.
        add_hex(addr_size_ == 8 ? get_le64() : get_le(4));
        add("]");
    }
    void add_rel(unsigned width);
    void add_addr(uint64_t target);

    // Register numbers extended by the REX bits.
    unsigned reg_of(uint8_t modrm) const { return ((modrm >> 3) & 7) | ((rex_ & REX_R) ? 8 : 0); }
    unsigned low_reg(uint8_t op) const { return (op & 7) | ((rex_ & REX_B) ? 8 : 0); }
    // The width of push, pop and near branches through memory: 8 bytes in
    // 64-bit mode (2 under 66 for push and pop), else the operand size.
    unsigned stack_size(bool branch) const {
        if (!x64_)
            return op_size_;
        // REX.W outranks 66 here, as it does for op_size_ in decode.
        if (!branch && (prefixes_ & PREFIX_DATA) && !(rex_ & REX_W))
            return 2;
        return 8;
    }

    const uint8_t* code_;
    uint64_t size_;
    // Bytes consumed so far. After a successful decode this is the instruction length, and add_rel
    // uses it as the offset of the next instruction.
    uint64_t pos_ = 0;
    uint64_t addr_;
    bool x64_;
    const DisassemblyOptions* opts_;
    // Once set it stays set for the rest of the decode.
    bool overrun_ = false;
    unsigned prefixes_ = 0;
    uint8_t rex_ = 0;
    // Both sizes are in bytes and are settled by decode before the opcode is read; the operand
    // helpers depend on that.
    unsigned op_size_ = 4;
    unsigned addr_size_ = 4;
    char text_[kTextMax] = {};
    size_t len_ = 0;
};

void Decoder::add_reg(unsigned n, unsigned size) {
    // Keeps the number within the 16 registers. Those from 8 up have regular names and are
    // formatted; the lower eight come from the tables, so n is below 8 in the second switch.
    n &= 15;
    if (n >= 8) {
        switch (size) {
        case 1:
            addf("r%ul", n);
            return;
        case 2:
            addf("r%uw", n);
            return;
        case 4:
            addf("r%ud", n);
            return;
        default:
            addf("r%u", n);
            return;
        }
    }
    switch (size) {
    case 1:
        // Tests the whole REX byte, not one bit, because its mere presence changes the meaning of
        // 4 to 7.
        add(rex_ != 0 ? kReg8Rex[n] : kReg8[n]);
        return;
    case 2:
        add(kReg16[n]);
        return;
    case 4:
        add(kReg32[n]);
        return;
    default:
        add(kReg64[n]);
        return;
    }
}

// Reads the SIB byte and displacement that follow ModRM and prints the inside of the brackets. For
// 44 24 08 in 64-bit mode, mod is 1 and rm is 4, the SIB byte 24 gives base 4 and no index, and
// the result is "rsp+0x8".
void Decoder::add_address(uint8_t modrm) {
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    bool reg_printed = false;
    bool disp32 = false;
    // Tested on the three raw bits, before REX.B is added: r12 shares them with rsp and needs a
    // SIB byte as well.
    if (rm == 4) {
        const uint8_t sib = get();
        const unsigned scale = sib >> 6;
        const unsigned index = ((sib >> 3) & 7) | ((rex_ & REX_X) ? 8 : 0);
        const unsigned base = (sib & 7) | ((rex_ & REX_B) ? 8 : 0);
        // With mod 0, base 5 means no base register but a 32-bit displacement. REX.B is masked
        // out, so r13 is treated like rbp.
        if ((base & 7) == 5 && mod == 0) {
            disp32 = true;
        } else {
            add_reg(base, addr_size_);
            reg_printed = true;
        }
        // Index 4 means no index. The test includes the REX.X bit, so 12 passes and r12 can be an
        // index.
        if (index != 4) {
            if (reg_printed)
                add("+");
            add_reg(index, addr_size_);
            reg_printed = true;
            static const char* const kScale[4] = {"", "*2", "*4", "*8"};
            add(kScale[scale]);
        }
    } else if (rm == 5 && mod == 0) {
        // In 64-bit mode the displacement is relative to the next instruction.
        if (x64_) {
            add("rip");
            reg_printed = true;
        }
        disp32 = true;
    } else {
        // rm 5 with mod 0 was taken above, so rbp or r13 as a base comes here only with a
        // displacement, possibly zero.
        add_reg(rm | ((rex_ & REX_B) ? 8 : 0), addr_size_);
        reg_printed = true;
    }
    if (mod == 1) {
        const int8_t d = static_cast<int8_t>(get());
        // The byte is widened to int before it is negated, so 0x80 prints as -0x80 without
        // overflow.
        if (d < 0)
            addf("-0x%x", static_cast<unsigned>(-static_cast<int>(d)));
        else
            addf("+0x%x", static_cast<unsigned>(d));
    } else if (mod == 2) {
        add("+");
        add_hex(get_le(4));
    } else if (disp32) {
        add_disp32(reg_printed);
    }
}

bool Decoder::add_modrm(uint8_t modrm, unsigned size, bool memory_only) {
    // mod 3 names a register directly; the other three values are memory forms. The caller has
    // already consumed the ModRM byte, and any immediate must be read after this call, since SIB
    // and displacement bytes come before it.
    if ((modrm >> 6) == 3) {
        if (memory_only)
            return false;
        add_reg((modrm & 7) | ((rex_ & REX_B) ? 8 : 0), size);
        return true;
    }
    switch (size) {
    case 1:
        add("byte");
        break;
    case 2:
        add("word");
        break;
    case 4:
        add("dword");
        break;
    case 8:
        add("qword");
        break;
    // Size 0 from lea comes here: only an address is computed, so no width is printed.
    default:
        break;
    }
    add("[");
    add_address(modrm);
    add("]");
    return true;
}

void Decoder::add_rel(unsigned width) {
    // Both widths are sign-extended to 64 bits, so a backward branch gives a negative value.
    const int64_t disp = width == 1 ? static_cast<int8_t>(get()) : static_cast<int32_t>(get_le(4));
    if (disp < 0)
        addf("-0x%llx", static_cast<unsigned long long>(-static_cast<uint64_t>(disp)));
    else
        addf("+0x%llx", static_cast<unsigned long long>(disp));
    // The displacement counts from the end of the instruction, so pos_ must already be past it.
    // For eb fe at 0x1000, pos_ is 2 and the displacement -2, which gives 0x1000 again. Unsigned
    // arithmetic makes the subtraction wrap as intended.
    add_addr(addr_ + pos_ + static_cast<uint64_t>(disp));
}

// Pads the text to column 16 so that the address notes of short branches line up; longer text gets
// no padding.
void Decoder::add_addr(uint64_t target) {
    while (len_ < 16) add(" ");
    // A cut-off instruction becomes data: no need to name its target.
    if (overrun_)
        return;
    add("; addr=");
    add_hex(target);
    if (opts_ == nullptr || opts_->ctx == nullptr)
        return;
    // From here on a failed lookup just leaves the bare address; it does not make the decode fail.
    DisassemblySymbol sym;
    if (disassembly_find_symbol(opts_->ctx, target, &sym) < 0)
        return;
    // A symbol above the target is refused because the offset is unsigned and target - sym.address
    // would wrap.
    if (sym.name == nullptr || !sym.has_address || sym.address > target)
        return;
    add(": ");
    add(sym.name);
    // A target exactly at the symbol is shown by name alone, without "+ 0x0".
    if (target > sym.address) {
        add(" + ");
        add_hex(target - sym.address);
    }
}

bool Decoder::prefixes() {
    // The bound guards the direct read of code_. If the input holds nothing but prefixes, the loop
    // stops at its end and decode's next get() reports the overrun.
    while (pos_ < size_) {
        switch (code_[pos_]) {
        case 0x26:
            prefixes_ |= PREFIX_ES;
            break;
        case 0x2e:
            prefixes_ |= PREFIX_CS;
            break;
        case 0x36:
            prefixes_ |= PREFIX_SS;
            break;
        case 0x3e:
            prefixes_ |= PREFIX_DS;
            break;
        case 0x64:
            prefixes_ |= PREFIX_FS;
            break;
        case 0x65:
            prefixes_ |= PREFIX_GS;
            break;
        case 0x66:
            prefixes_ |= PREFIX_DATA;
            break;
        case 0x67:
            prefixes_ |= PREFIX_ADDR;
            break;
        case 0xf0:
            // Lock and the repeat prefixes become text at once, ahead of the mnemonic. The others
            // only set flags.
            prefixes_ |= PREFIX_LOCK;
            add("lock ");
            break;
        case 0xf2:
            prefixes_ |= PREFIX_REPNZ;
            add("repnz ");
            break;
        case 0xf3:
            prefixes_ |= PREFIX_REPZ;
            add("repz ");
            break;
        default:
            return true;
        }
        pos_++;
    }
    return true;
}

// The order follows the encoding: legacy prefixes, REX, then the opcode, with both sizes fixed in
// between because the operand code needs them. On false the text may be half written and is not to
// be used.
bool Decoder::decode() {
    prefixes();
    if (x64_ && pos_ < size_) {
        const uint8_t b = code_[pos_];
        // What follows a VEX prefix is not decoded: the listing shows the
        // prefix byte as data rather than misreading the rest.
        if ((b == 0xc5 && pos_ + 1 < size_) || (b == 0xc4 && pos_ + 2 < size_))
            return false;
        // REX counts only directly before the opcode, so it is looked for after the legacy
        // prefixes and only one is taken.
        if ((b & 0xf0) == 0x40) {
            rex_ = b;
            pos_++;
        }
    }
    // REX.W wins over the 66 prefix: with both present the operand size is 8, not 2.
    if (rex_ & REX_W)
        op_size_ = 8;
    else if (prefixes_ & PREFIX_DATA)
        op_size_ = 2;
    addr_size_ = x64_ ? 8 : 4;
    if (prefixes_ & PREFIX_ADDR) {
        // 16-bit addressing of 32-bit code is not decoded.
        if (!x64_)
            return false;
        addr_size_ = 4;
    }
    const uint8_t op = get();
    if (overrun_)
        return false;
    // The opcode may have decoded from padding zeros, so the overrun is checked again after the
    // operands.
    return one_byte(op) && !overrun_;
}

bool Decoder::one_byte(uint8_t op) {
    const unsigned os = op_size_;
    // Opcodes 00 to 3f hold eight operations with six operand forms each. For 29 d8, 0x29 >> 3 is
    // 5, "sub", and form 1 is r/m,reg; ModRM d8 gives "sub eax,ebx". Low bits 6 and 7 are other
    // instructions or prefixes and fall through.
    if (op < 0x40 && (op & 7) < 6) {
        const unsigned k = op >> 3;
        add_a_op(k);
        switch (op & 7) {
        case 0: {
            const uint8_t m = get();
            add_modrm(m, 1);
            add(",");
            add_reg(reg_of(m), 1);
            return true;
        }
        case 1: {
            const uint8_t m = get();
            add_modrm(m, os);
            add(",");
            add_reg(reg_of(m), os);
            return true;
        }
        // Forms 2 and 3 reverse the direction: the register is the destination, so it is printed
        // first although add_modrm reads the remaining bytes afterwards.
        case 2: {
            const uint8_t m = get();
            add_reg(reg_of(m), 1);
            add(",");
            add_modrm(m, 1);
            return true;
        }
        case 3: {
            const uint8_t m = get();
            add_reg(reg_of(m), os);
            add(",");
            add_modrm(m, os);
            return true;
        }
        case 4:
            add("al,");
            add_imm8();
            return true;
        // Form 5 uses the accumulator, register 0, at operand size. Even with REX.W the immediate
        // has only 4 bytes.
        default:
            add_reg(0, os);
            add(",");
            add_imm_op();
            return true;
        }
    }
    if (op >= 0x70 && op <= 0x7f) {
        add("j");
        add_ttt(op);
        add(" ");
        add_rel(1);
        return true;
    }
    if (op >= 0x40 && op <= 0x4f) {
        // In 64-bit mode these bytes are REX prefixes, taken above.
        if (x64_)
            return false;
        add(op < 0x48 ? "inc " : "dec ");
        add_reg(op & 7, os);
        return true;
    }
    if (op >= 0x50 && op <= 0x5f) {
        add(op < 0x58 ? "push " : "pop ");
        // REX.B reaches the upper registers: 41 54 gives 4 | 8, "push r12".
        add_reg(low_reg(op), stack_size(false));
        return true;
    }
    if (op >= 0xb0 && op <= 0xb7) {
        add("mov ");
        add_reg(low_reg(op), 1);
        add(",");
        add_imm8();
        return true;
    }
    if (op >= 0xb8 && op <= 0xbf) {
        add("mov ");
        add_reg(low_reg(op), os);
        add(",");
        // With REX.W this move carries a full 8-byte immediate, unlike the other operand-size
        // immediates, which stop at 4.
        if (os == 8)
            add_hex(get_le64());
        else
            add_imm_op();
        return true;
    }
    switch (op) {
    case 0x06:
        add("push es");
        return true;
    case 0x07:
        add("pop es");
        return true;
    case 0x0e:
        add("push cs");
        return true;
    case 0x0f:
        return two_byte();
    case 0x16:
        add("push ss");
        return true;
    case 0x17:
        add("pop ss");
        return true;
    case 0x1e:
        add("push ds");
        return true;
    case 0x1f:
        add("pop ds");
        return true;
    case 0x37:
        add("aaa");
        return true;
    case 0x3f:
        add("aas");
        return true;
    case 0x68:
        add("push ");
        add_imm_op();
        return true;
    case 0x6a:
        add("push ");
        add_imm8();
        return true;
    case 0x80:
    case 0x81:
    case 0x83: {
        const uint8_t m = get();
        // The reg field selects the operation, not a register; add_a_op masks off the mod bits. 48
        // 83 ec 08 has reg 5 and rm 4 and becomes "sub rsp,0x8".
        add_a_op(m >> 3);
        const unsigned size = op == 0x80 ? 1 : os;
        add_modrm(m, size);
        add(",");
        if (op == 0x81)
            add_imm_op();
        else
            add_imm8();
        return true;
    }
    case 0x84:
    case 0x85:
    case 0x88:
    case 0x89: {
        // The low opcode bit separates the byte form from the operand-size form.
        const unsigned size = (op & 1) ? os : 1;
        const uint8_t m = get();
        add(op < 0x88 ? "test " : "mov ");
        add_modrm(m, size);
        add(",");
        add_reg(reg_of(m), size);
        return true;
    }
    case 0x8a:
    case 0x8b: {
        const unsigned size = (op & 1) ? os : 1;
        const uint8_t m = get();
        add("mov ");
        // 48 8b 45 f8 has mod 1, reg 0, rm 5 and displacement -8, and prints as "mov
        // rax,qword[rbp-0x8]".
        add_reg(reg_of(m), size);
        add(",");
        add_modrm(m, size);
        return true;
    }
    case 0x8c: {
        const uint8_t m = get();
        add("mov ");
        add_modrm(m, os);
        add(",");
        // The reg field is a segment register number here, so the REX.R extension of reg_of is not
        // applied.
        add_seg_reg(m >> 3);
        return true;
    }
    case 0x8e: {
        const uint8_t m = get();
        add("mov ");
        add_seg_reg(m >> 3);
        add(",");
        add_modrm(m, os);
        return true;
    }
    case 0x8d: {
        const uint8_t m = get();
        add("lea ");
        add_reg(reg_of(m), os);
        add(",");
        // lea has no register form, so mod 3 makes the decode fail.
        return add_modrm(m, 0, true);
    }
    case 0x8f: {
        const uint8_t m = get();
        if (((m >> 3) & 7) != 0)
            return false;
        add("pop ");
        add_modrm(m, stack_size(false));
        return true;
    }
    case 0x90:
        // With REX.B this is an exchange with r8, which is not decoded.
        if (rex_ & REX_B)
            return false;
        add("nop");
        return true;
    case 0x98:
        // One opcode, three names: the operand size decides which widening is meant.
        add(os == 8 ? "cdqe" : os == 2 ? "cbw" : "cwde");
        return true;
    case 0x99:
        add(os == 8 ? "cqo" : os == 2 ? "cwd" : "cdq");
        return true;
    case 0x9a: {
        // The offset is stored before the selector but printed after it, so both are read first.
        const uint32_t offset = get_le(4);
        const uint32_t selector = get_le(2);
        add("call ");
        add_hex(selector);
        add(":");
        add_hex(offset);
        return true;
    }
    case 0xa0:
        add("mov al,");
        add_moffs();
        return true;
    case 0xa1:
        add("mov ");
        add_reg(0, os);
        add(",");
        add_moffs();
        return true;
    case 0xa2:
        add("mov ");
        add_moffs();
        add(",al");
        return true;
    case 0xa3:
        add("mov ");
        add_moffs();
        add(",");
        add_reg(0, os);
        return true;
    case 0xa8:
        add("test al,");
        add_imm8();
        return true;
    case 0xa9:
        add("test ");
        add_reg(0, os);
        add(",");
        add_imm_op();
        return true;
    case 0xc0:
    case 0xc1:
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
        const uint8_t m = get();
        // c1 e0 04 has reg field 4 and rm 0, which gives "shl eax,0x4".
        if (!shift_op(m >> 3))
            return false;
        add_modrm(m, (op & 1) ? os : 1);
        // c0 and c1 carry a count byte, d0 and d1 shift by one, d2 and d3 by cl.
        if (op <= 0xc1) {
            add(",");
            add_imm8();
        } else {
            add(op <= 0xd1 ? ",1" : ",cl");
        }
        return true;
    }
    case 0xc2:
    case 0xca:
        add("ret ");
        add_imm16();
        return true;
    case 0xc3:
    case 0xcb:
        add("ret");
        return true;
    case 0xc6:
    case 0xc7: {
        const uint8_t m = get();
        // Only reg field 0 is decoded as this move; the other values are listed as data.
        if (((m >> 3) & 7) != 0)
            return false;
        add("mov ");
        add_modrm(m, op == 0xc6 ? 1 : os);
        add(",");
        if (op == 0xc6)
            add_imm8();
        else
            add_imm_op();
        return true;
    }
    case 0xc8:
        add("enter ");
        add_imm16();
        add(",");
        add_imm8();
        return true;
    case 0xc9:
        add("leave");
        return true;
    case 0xd4:
    case 0xd5: {
        const uint8_t b = get();
        add(op == 0xd4 ? "aam" : "aad");
        // Base ten is the usual operand and is left out of the text; other bases are printed.
        if (b != 0x0a)
            addf(" 0x%x", b);
        return true;
    }
    case 0xe3:
        add(x64_ ? "jrcxz " : "jecxz ");
        add_rel(1);
        return true;
    case 0xe8:
        add("call ");
        add_rel(4);
        return true;
    case 0xe9:
        add("jmp ");
        add_rel(4);
        return true;
    case 0xeb:
        add("jmp ");
        add_rel(1);
        return true;
    case 0xf6:
    case 0xf7: {
        const uint8_t m = get();
        // Reg field 0 is the only member of this group decoded here, and the one printed with an
        // immediate. The others are listed as data.
        if (((m >> 3) & 7) != 0)
            return false;
        add("test ");
        add_modrm(m, op == 0xf6 ? 1 : os);
        add(",");
        if (op == 0xf6)
            add_imm8();
        else
            add_imm_op();
        return true;
    }
    case 0xfe: {
        const uint8_t m = get();
        const unsigned k = (m >> 3) & 7;
        if (k > 1)
            return false;
        add(k == 0 ? "inc " : "dec ");
        add_modrm(m, 1);
        return true;
    }
    case 0xff: {
        const uint8_t m = get();
        // The reg field picks the instruction. Calls, jumps and pushes take their width from
        // stack_size, so in 64-bit mode they print qword without a REX.W; 3, 5 and 7 are not
        // decoded.
        switch ((m >> 3) & 7) {
        case 0:
            add("inc ");
            add_modrm(m, os);
            return true;
        case 1:
            add("dec ");
            add_modrm(m, os);
            return true;
        case 2:
            add("call ");
            add_modrm(m, stack_size(true));
            return true;
        case 4:
            add("jmp ");
            add_modrm(m, stack_size(true));
            return true;
        case 6:
            add("push ");
            add_modrm(m, stack_size(false));
            return true;
        default:
            return false;
        }
    }
    default:
        return false;
    }
}

bool Decoder::two_byte() {
    const uint8_t op = get();
    const unsigned os = op_size_;
    if (op >= 0x80 && op <= 0x8f) {
        add("j");
        add_ttt(op);
        add(" ");
        // Same conditions as the short jumps at 70 to 7f, but with a 4-byte displacement.
        add_rel(4);
        return true;
    }
    switch (op) {
    case 0x1f: {
        const uint8_t m = get();
        add("nop ");
        // The operand has no effect, but its bytes must be consumed for the length to come out
        // right.
        add_modrm(m, os);
        return true;
    }
    case 0xa0:
        add("push fs");
        return true;
    case 0xa1:
        add("pop fs");
        return true;
    case 0xa8:
        add("push gs");
        return true;
    case 0xa9:
        add("pop gs");
        return true;
    case 0xa4:
    case 0xa5: {
        const uint8_t m = get();
        add("shld ");
        add_modrm(m, os);
        add(",");
        add_reg(reg_of(m), os);
        if (op == 0xa4) {
            add(",");
            add_imm8();
        } else {
            add(",cl");
        }
        return true;
    }
    case 0xb6:
    case 0xb7:
    case 0xbe:
    case 0xbf: {
        const uint8_t m = get();
        add(op < 0xbe ? "movzx " : "movsx ");
        add_reg(reg_of(m), os);
        add(",");
        // The source width comes from the opcode alone, the destination from the operand size: 0f
        // b6 c0 gives "movzx eax,al".
        add_modrm(m, (op & 1) ? 2 : 1);
        return true;
    }
    case 0x38: {
        // adcx: 66 is part of the opcode here, not an operand size.
        if (get() != 0xf6 || !(prefixes_ & PREFIX_DATA))
            return false;
        // op_size_ cannot be used: the mandatory 66 has set it to 2 unless REX.W is present.
        const unsigned size = (rex_ & REX_W) ? 8 : 4;
        const uint8_t m = get();
        add("adcx ");
        add_reg(reg_of(m), size);
        add(",");
        add_modrm(m, size);
        return true;
    }
    default:
        return false;
    }
}

// One result shared by all calls and both modes; each successful return points to it, so a caller
// keeps the text by copying it before the next call.
DisassembledInstruction result;
char result_text[kTextMax];

} // namespace

DisassembledInstruction* disassemble_x86(const uint8_t* code, uint64_t addr, uint64_t size, int x64,
                                         const DisassemblyOptions* options) {
    if (size == 0)
        return nullptr;
    Decoder d(code, addr, size, x64 != 0, options);
    if (d.decode()) {
        // The decoder's text dies with it on return, so it is copied out.
        std::memcpy(result_text, d.text(), std::strlen(d.text()) + 1);
        result.size = d.length();
    } else {
        // Whatever the decoder consumed is discarded and one byte reported, so the next call can
        // start at the second byte. A prefix of an unknown instruction thus becomes a line of its
        // own.
        std::snprintf(result_text, sizeof(result_text), ".byte 0x%02x", code[0]);
        result.size = 1;
    }
    result.text = result_text;
    return &result;
}

DisassembledInstruction* disassemble_x86_32(const uint8_t* code, uint64_t addr, uint64_t size,
                                            const DisassemblyOptions* options) {
    return disassemble_x86(code, addr, size, 0, options);
}

DisassembledInstruction* disassemble_x86_64(const uint8_t* code, uint64_t addr, uint64_t size,
                                            const DisassemblyOptions* options) {
    return disassemble_x86(code, addr, size, 1, options);
}
