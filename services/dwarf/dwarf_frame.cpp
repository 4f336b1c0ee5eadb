/*
 * Finds how to unwind from one code address by reading call frame information. A lookup tries the
 * frame sections of a separate debug file, then those of the file itself, then fixed rules for
 * ".plt", stopping as soon as there are commands for the frame address. For a frame section it
 * builds a sorted index of FDEs on first use, picks one by binary search, loads the CIE it names,
 * and runs the FDE's instructions until they pass the address. The resulting register rules go to
 * generate_commands. The steps share file-level state (rules, frame_regs, cie_regs, regs_stack)
 * and the reader's current position, so the state must be reset and the section entered before
 * anything is parsed.
 */
#include "services/dwarf/dwarf_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_codes.h"
#include "services/dwarf/dwarf_io.h"

namespace dwarf_frame {
FrameReadState rules;
RegisterRules frame_regs;
} // namespace dwarf_frame

using dwarf_frame::frame_regs;
using dwarf_frame::rules;

namespace {

// The code range of one FDE. Entries whose start address came with no section keep section_index
// 0, and fde_offset points at the length field that begins the entry.
struct FrameIndexEntry {
    uint32_t section_index;
    uint64_t addr;
    uint64_t size;
    uint64_t fde_offset;
};

struct FrameIndex {
    // Set once an entry has a section of its own. The search then matches on section index as well
    // as address; otherwise it uses key 0 throughout.
    bool has_section_index = false;
    std::vector<FrameIndexEntry> entries;
};

// The rules as the current CIE's initial instructions left them. An FDE starts from a copy, and
// the restore instructions take single registers back from here.
RegisterRules cie_regs;
// States saved by CFA_remember_state. It is emptied before a CIE or FDE runs, so a restore cannot
// reach a state saved by another entry.
std::vector<RegisterRules> regs_stack;

constexpr uint32_t kSectionAlloc = 0x2; // SHF_ALLOC
constexpr uint32_t kSectionNoBits = 8;  // SHT_NOBITS

[[noreturn]] void frame_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }

// The frame section holds its index as an untyped pointer, so the delete has to go through the
// real type.
void free_frame_index(void* index) { delete static_cast<FrameIndex*>(index); }

// Leaves the section reader whatever way the search ends.
struct SectionReader {
    SectionReader(ElfSection* section) { dio_EnterSection(nullptr, section, 0); }
    ~SectionReader() { dio_ExitSection(); }
    // A copy would leave the section a second time when destroyed.
    SectionReader(const SectionReader&) = delete;
    SectionReader& operator=(const SectionReader&) = delete;
};

// What a machine assumes of registers that the frame instructions do not mention.
struct Defaults {
    // Smallest size of a rule array once it is touched, so that the defaults of the low registers
    // exist even when only one register is named.
    unsigned min_cnt;
    std::vector<std::pair<unsigned, unsigned>> same_value; // inclusive ranges
    // The register whose caller value is the CFA itself: its default is RULE_VAL_OFFSET with
    // offset 0.
    int val_offset;
    // The register that holds the return address by default. It is applied to whichever column the
    // CIE names as its return address.
    int return_address; // -1 none
};

// Keyed by the machine number of the ELF header; null means that new registers start as
// RULE_UNDEFINED.
const Defaults* machine_defaults(uint16_t machine) {
    static const Defaults i386{8, {{3, 3}, {5, 7}}, 4, -1};
    static const Defaults x86_64{16, {{3, 3}, {6, 6}, {12, 15}}, 7, -1};
    static const Defaults ppc{64, {{14, 31}, {46, 63}}, 1, 108};
    static const Defaults ppc64{64, {{14, 31}, {46, 63}}, 1, 65};
    static const Defaults v850{32, {{0, 0}, {6, 29}}, 3, 31};
    static const Defaults arm{14, {{4, 11}}, 13, 14};
    static const Defaults tricore{50, {{0, 7}, {18, 23}}, 26, 27};
    static const Defaults aarch64{32, {{19, 29}}, 31, 30};
    static const Defaults microblaze{32, {{0, 0}, {2, 2}, {13, 14}, {19, 31}}, 1, 15};
    switch (machine) {
    case 3:
        return &i386;
    case 62:
        return &x86_64;
    case 20:
        return &ppc;
    case 21:
        return &ppc64;
    case 36:
    case 87:
        return &v850;
    case 40:
        return &arm;
    case 44:
        return &tricore;
    case 183:
        return &aarch64;
    case 189:
        return &microblaze;
    default:
        return nullptr;
    }
}

// The first match wins: preserved ranges, then the CFA-valued register, then the return address
// column. On x86_64 register 12 gives RULE_SAME_VALUE, 7 gives RULE_VAL_OFFSET and 0 stays
// undefined. The last test reads rules.return_address_register, so the CIE header must be parsed
// before registers are created.
RegisterRule default_rule(const Defaults* d, unsigned reg) {
    RegisterRule r{};
    if (d == nullptr)
        return r;
    for (auto [lo, hi] : d->same_value) {
        if (reg >= lo && reg <= hi) {
            r.rule = RULE_SAME_VALUE;
            return r;
        }
    }
    if (static_cast<int>(reg) == d->val_offset) {
        r.rule = RULE_VAL_OFFSET;
        return r;
    }
    if (d->return_address >= 0 && reg == rules.return_address_register) {
        r.rule = RULE_REGISTER;
        r.offset = d->return_address;
    }
    return r;
}

// Empties the register array rather than filling it; get_reg creates the defaults again on demand,
// using the return address column in force by then.
void clear_rules(RegisterRules* set) {
    set->cfa_rule = 0;
    set->cfa_offset = 0;
    set->cfa_register = 0;
    set->cfa_expression = nullptr;
    set->regs.clear();
}

// A register operand as the rule array may hold it: numbers beyond the bound
// become -1, which names no register.
int32_t register_operand(uint64_t reg) { return reg > kFrameMaxRegister ? -1 : static_cast<int32_t>(reg); }

// The reader reports the width of offsets along with the length: 8 bytes marks the 64-bit format,
// which also decides how wide the id field after it is.
uint64_t read_length(bool* dwarf64) {
    int offset_size = 4;
    const uint64_t length = dio_ReadInitialLength(&offset_size);
    *dwarf64 = offset_size == 8;
    return length;
}

// An id of 0 marks a CIE in ".eh_frame", while ".debug_frame" uses all ones in the width of the
// entry. There 0 is a valid CIE offset, so the two tests cannot be merged.
bool is_cie_id(uint64_t id, bool dwarf64) {
    if (rules.eh_frame)
        return id == 0;
    return dwarf64 ? id == ~uint64_t(0) : id == 0xffffffffu;
}

uint64_t read_fixed_pointer(int size, ElfSection** section) {
    ElfSection* target = nullptr;
    uint64_t v = dio_ReadAddressX(&target, size);
    if (section != nullptr)
        *section = target;
    return v;
}

// Fetches the pointer stored at a link-time address, for encodings with the 0x80 bit. It takes the
// bytes straight from the data of the section that covers them, so the position in the frame
// section does not move. The result is 0 when no section with file contents covers the whole
// pointer.
uint64_t read_indirect(uint64_t addr) {
    ElfFile* file = rules.section->file;
    const unsigned size = rules.address_size;
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if ((s->flags & kSectionAlloc) == 0 || s->type == kSectionNoBits)
            continue;
        // Written with subtractions so that an address near the top of the range cannot wrap. For
        // an 8-byte pointer and a section of 0x10 bytes at 0x1000, the last accepted address is
        // 0x1008.
        if (addr < s->address || s->size < size || addr - s->address > s->size - size)
            continue;
        if (elf_load(s) < 0)
            exception(errno);
        const uint8_t* p = s->data + (addr - s->address);
        uint64_t v = 0;
        for (unsigned k = 0; k < size; k++) {
            // The value is assembled in the file's byte order, whatever the host's. For a 4-byte
            // big-endian pointer the first byte is shifted by 24, for a little-endian one by 0.
            const unsigned shift = file->big_endian ? (size - 1 - k) * 8 : k * 8;
            v |= uint64_t(p[k]) << shift;
        }
        return v;
    }
    return 0;
}

// Decodes one encoded pointer: bits 4 to 6 choose the base, the low four bits the stored format,
// and bit 7 one more indirection. Encoding 0x1b is therefore a signed 4-byte value relative to its
// own place. A null section leaves out the place, text and data bases. Callers must handle 0xff,
// which means no pointer, before calling.
uint64_t read_frame_data_pointer(uint8_t encoding, ElfSection** section, uint64_t base) {
    uint64_t v = 0;
    // Taken before the value is read, because a place-relative pointer counts from its own first
    // byte.
    const uint64_t pos = dio_GetPos();
    switch ((encoding >> 4) & 7) {
    case 0:
        break;
    case 1:
        if (section != nullptr)
            v = rules.section->address + pos;
        break;
    case 2:
        if (section != nullptr && rules.text_section != nullptr)
            v = rules.text_section->address;
        break;
    case 3:
        if (section != nullptr)
            v = rules.section->address;
        break;
    case 4:
        v = base;
        break;
    case 5: {
        const uint64_t a = rules.address_size;
        // Rounds the position up to a multiple of the address size: with 8-byte addresses, 13
        // becomes 16.
        if (a != 0 && pos % a != 0)
            dio_SetPos(pos + a - pos % a);
        break;
    }
    default:
        frame_error("Unknown encoding of .eh_frame section pointers");
    }
    switch (encoding & 0xf) {
    case 0:
        v += read_fixed_pointer(rules.address_size, section);
        break;
    case 1:
        v += dio_ReadU8LEB128();
        break;
    case 2:
        v += read_fixed_pointer(2, section);
        break;
    case 3:
        v += read_fixed_pointer(4, section);
        break;
    case 4:
        v += read_fixed_pointer(8, section);
        break;
    case 9:
        v += static_cast<uint64_t>(dio_ReadS8LEB128());
        break;
    case 10:
        v += static_cast<uint64_t>(int64_t(static_cast<int16_t>(read_fixed_pointer(2, section))));
        break;
    case 11:
        v += static_cast<uint64_t>(int64_t(static_cast<int32_t>(read_fixed_pointer(4, section))));
        break;
    case 12:
        v += read_fixed_pointer(8, section);
        break;
    default:
        frame_error("Unknown encoding of .eh_frame section pointers");
    }
    // The sum is made in 64 bits, so a 32-bit file needs the carry cut off: 0xfffff000 plus 0x2000
    // must give 0x1000. This comes before the indirection, which looks the address up.
    if (!rules.elf64 && rules.address_size == 4)
        v &= 0xffffffffu;
    if (encoding & 0x80)
        v = read_indirect(v);
    return v;
}

void copy_rule(RegisterRule* dst, const RegisterRule& src) {
    if (dst != nullptr)
        *dst = src;
}

// A register beyond the bound is dropped silently. Callers have read its operands by then, so the
// instruction stream stays in step.
void set_rule(uint64_t reg, uint32_t kind, int32_t offset, const uint8_t* expression = nullptr) {
    RegisterRule* r = dwarf_frame::get_reg(&frame_regs, reg);
    if (r == nullptr)
        return;
    r->rule = kind;
    r->offset = offset;
    r->expression = expression;
}

// Offsets are stored divided by the CIE's data alignment: operand 2 with alignment -8 means -16.
int32_t factored(int64_t n) { return static_cast<int32_t>(n * rules.data_alignment); }

// Returns where the expression starts and moves past it. Rules keep this pointer and the length,
// not a copy of the bytes.
const uint8_t* skip_expression(uint64_t length) {
    const uint8_t* p = dio_GetDataPtr();
    if (length > rules.section->size - dio_GetPos())
        frame_error("Invalid .debug_frame");
    dio_Skip(static_cast<int64_t>(length));
    return p;
}

// Runs one instruction.
void exec_stack_frame_instruction(uint64_t base) {
    const uint8_t op = dio_ReadU1();
    // The top two bits select three compact instructions that carry a 6-bit operand in the same
    // byte. Byte 0x86 is CFA_offset for register 6. When both bits are zero the whole byte is the
    // opcode.
    switch (op & 0xc0) {
    case CFA_advance_loc:
        rules.location += (op & 0x3f) * rules.code_alignment;
        return;
    case CFA_offset:
        set_rule(op & 0x3f, RULE_OFFSET, factored(static_cast<int64_t>(dio_ReadU8LEB128())));
        return;
    case CFA_restore: {
        const unsigned reg = op & 0x3f;
        // The CIE's rule can be dereferenced unchecked: a 6-bit register number is at most 63,
        // well below the bound at which get_reg returns null.
        copy_rule(dwarf_frame::get_reg(&frame_regs, reg), *dwarf_frame::get_reg(&cie_regs, reg));
        return;
    }
    default:
        break;
    }
    switch (op) {
    case CFA_nop:
        break;
    case CFA_set_loc:
        rules.location = rules.addr_encoding == 0xff ? 0 : read_frame_data_pointer(rules.addr_encoding, nullptr, base);
        break;
    case CFA_advance_loc1:
        rules.location += dio_ReadU1() * rules.code_alignment;
        break;
    case CFA_advance_loc2:
        rules.location += dio_ReadU2() * rules.code_alignment;
        break;
    case CFA_advance_loc4:
        rules.location += dio_ReadU4() * rules.code_alignment;
        break;
    case CFA_offset_extended: {
        // The register is read into a local first because C++ does not fix the order in which
        // arguments are evaluated, and both operands come from the same stream. The other
        // two-operand instructions do the same.
        const uint64_t reg = dio_ReadU8LEB128();
        set_rule(reg, RULE_OFFSET, factored(static_cast<int64_t>(dio_ReadU8LEB128())));
        break;
    }
    case CFA_restore_extended: {
        const uint64_t reg = dio_ReadU8LEB128();
        RegisterRule* from = dwarf_frame::get_reg(&cie_regs, reg);
        if (from != nullptr)
            copy_rule(dwarf_frame::get_reg(&frame_regs, reg), *from);
        break;
    }
    case CFA_undefined:
        set_rule(dio_ReadU8LEB128(), RULE_UNDEFINED, 0);
        break;
    case CFA_same_value:
        set_rule(dio_ReadU8LEB128(), RULE_SAME_VALUE, 0);
        break;
    case CFA_register: {
        const uint64_t reg = dio_ReadU8LEB128();
        set_rule(reg, RULE_REGISTER, register_operand(dio_ReadU8LEB128()));
        break;
    }
    case CFA_remember_state:
        // The copy takes in the CFA rule as well as the registers, so CFA_restore_state brings
        // both back.
        regs_stack.push_back(frame_regs);
        break;
    case CFA_restore_state:
        if (regs_stack.empty())
            frame_error("Invalid DW_CFA_restore_state instruction");
        frame_regs = std::move(regs_stack.back());
        regs_stack.pop_back();
        break;
    case CFA_def_cfa:
        frame_regs.cfa_rule = 1;
        frame_regs.cfa_register = register_operand(dio_ReadU8LEB128());
        frame_regs.cfa_offset = static_cast<int32_t>(dio_ReadU8LEB128());
        break;
    case CFA_def_cfa_register:
        // Only the register changes; cfa_offset carries over from the earlier definition.
        frame_regs.cfa_rule = 1;
        frame_regs.cfa_register = register_operand(dio_ReadU8LEB128());
        break;
    case CFA_def_cfa_offset:
        frame_regs.cfa_rule = 1;
        frame_regs.cfa_offset = static_cast<int32_t>(dio_ReadU8LEB128());
        break;
    case CFA_def_cfa_expression: {
        const uint64_t length = dio_ReadU8LEB128();
        frame_regs.cfa_rule = 4;
        // For an expression rule this field holds the length of the expression in bytes, not an
        // offset.
        frame_regs.cfa_offset = static_cast<int32_t>(length);
        frame_regs.cfa_expression = skip_expression(length);
        break;
    }
    case CFA_expression:
    case CFA_val_expression: {
        const uint64_t reg = dio_ReadU8LEB128();
        const uint64_t length = dio_ReadU8LEB128();
        // Skipped before the rule is set, so the bytes are consumed even if the register number is
        // then rejected.
        const uint8_t* expr = skip_expression(length);
        set_rule(reg, op == CFA_expression ? RULE_EXPRESSION : RULE_VAL_EXPRESSION, static_cast<int32_t>(length), expr);
        break;
    }
    case CFA_offset_extended_sf: {
        const uint64_t reg = dio_ReadU8LEB128();
        set_rule(reg, RULE_OFFSET, factored(dio_ReadS8LEB128()));
        break;
    }
    case CFA_def_cfa_sf:
        frame_regs.cfa_rule = 1;
        frame_regs.cfa_register = register_operand(dio_ReadU8LEB128());
        // Factored, unlike the offset of CFA_def_cfa: operand -2 with data alignment -8 gives 16.
        frame_regs.cfa_offset = factored(dio_ReadS8LEB128());
        break;
    case CFA_def_cfa_offset_sf:
        frame_regs.cfa_rule = 1;
        frame_regs.cfa_offset = factored(dio_ReadS8LEB128());
        break;
    case CFA_val_offset: {
        const uint64_t reg = dio_ReadU8LEB128();
        set_rule(reg, RULE_VAL_OFFSET, factored(static_cast<int64_t>(dio_ReadU8LEB128())));
        break;
    }
    case CFA_val_offset_sf: {
        const uint64_t reg = dio_ReadU8LEB128();
        set_rule(reg, RULE_VAL_OFFSET, factored(dio_ReadS8LEB128()));
        break;
    }
    case CFA_GNU_window_save:
        // Registers 8 to 15 are found in 24 to 31, and 16 to 31 in consecutive slots from the CFA
        // upwards. Register 17 is thus at offset 8 on machine 43 and at offset 4 elsewhere.
        for (unsigned reg = 8; reg < 16; reg++) set_rule(reg, RULE_REGISTER, static_cast<int32_t>(reg + 16));
        for (unsigned reg = 16; reg < 32; reg++)
            set_rule(reg, RULE_OFFSET, static_cast<int32_t>((reg - 16) * (rules.machine == 43 ? 8 : 4)));
        break;
    case CFA_GNU_args_size:
        // The value is not used, but it has to be read to reach the next instruction.
        dio_ReadU8LEB128();
        break;
    case CFA_GNU_negative_offset_extended: {
        const uint64_t reg = dio_ReadU8LEB128();
        set_rule(reg, RULE_OFFSET, factored(-dio_ReadS8LEB128()));
        break;
    }
    default:
        // An unknown opcode has operands of unknown length, so nothing after it could be decoded.
        frame_error("Unsupported instruction in Call Frame Information");
    }
}

// Loads a CIE into the shared state and runs its initial instructions, leaving their result in
// both cie_regs and frame_regs. The position is put back at the end, so a caller halfway through
// an FDE can go on reading. fde_pos serves only the error message.
void read_frame_cie(uint64_t fde_pos, uint64_t cie_pos) {
    const uint64_t saved = dio_GetPos();
    const uint64_t section_size = rules.section->size;
    if (cie_pos >= section_size)
        str_fmt_exception(ERR_INV_DWARF, "Invalid CIE pointer %#lx in FDE at %#lx", static_cast<unsigned long>(cie_pos),
                          static_cast<unsigned long>(fde_pos));
    // Callers compare this with the CIE their FDE names, so neighbouring FDEs that share a CIE
    // parse it once.
    rules.cie_pos = static_cast<int64_t>(cie_pos);
    dio_SetPos(cie_pos);
    bool dwarf64 = false;
    const uint64_t length = read_length(&dwarf64);
    const uint64_t body = dio_GetPos();
    // Compared by subtraction because body + length could wrap for a huge length.
    if (length > section_size - body)
        str_fmt_exception(ERR_INV_DWARF, "Invalid length %#lx in FDE at %#lx", static_cast<unsigned long>(length),
                          static_cast<unsigned long>(cie_pos));
    const uint64_t cie_end = body + length;
    dio_Skip(dwarf64 ? 8 : 4);
    rules.version = dio_ReadU1();
    if (rules.version != 1 && rules.version != 3 && rules.version != 4)
        str_fmt_exception(ERR_INV_DWARF, "Unsupported version of Call Frame Information: %d", rules.version);
    rules.augmentation = dio_ReadString();
    rules.eh_data = 0;
    // This augmentation puts one extra pointer before the alignment factors; left unread, it would
    // shift the fields that follow. Its width comes from the file class, since address_size is
    // only set for this CIE further down.
    if (rules.augmentation != nullptr && std::strcmp(rules.augmentation, "eh") == 0)
        rules.eh_data = read_fixed_pointer(rules.elf64 ? 8 : 4, nullptr);
    if (rules.version >= 4) {
        rules.address_size = dio_ReadU1();
        rules.segment_size = dio_ReadU1();
        if (rules.segment_size != 0)
            frame_error("Unsupported Call Frame Information: segment size != 0");
    } else {
        rules.address_size = rules.elf64 ? 8 : 4;
        rules.segment_size = 0;
    }
    rules.code_alignment = dio_ReadU8LEB128();
    rules.data_alignment = dio_ReadS8LEB128();
    rules.return_address_register = dio_ReadU8LEB128();
    rules.prh_encoding = 0;
    rules.addr_encoding = 0;
    rules.lsda_encoding = 0;
    // With 'z' the augmentation data carries its own length, and the letters after it tell what
    // the data holds, in order. Unknown letters consume nothing, and the jump to aug_end passes
    // over whatever they left unread.
    if (rules.augmentation != nullptr && rules.augmentation[0] == 'z') {
        const uint64_t aug_length = dio_ReadU8LEB128();
        const uint64_t aug_end = dio_GetPos() + aug_length;
        for (const char* p = rules.augmentation + 1; *p != 0 && dio_GetPos() < aug_end; p++) {
            switch (*p) {
            case 'P': {
                rules.prh_encoding = dio_ReadU1();
                if (rules.prh_encoding == 0xff)
                    break;
                const uint64_t at = dio_GetPos();
                ElfSection* personality_section = nullptr;
                // The personality address is thrown away; it is decoded only to step over it. If
                // decoding raises, the position is set as if a plain address had been there, so
                // that later letters can still be read.
                if (trap_run([&] { read_frame_data_pointer(rules.prh_encoding, &personality_section, 0); }) != 0)
                    dio_SetPos(at + rules.address_size);
                break;
            }
            case 'R':
                rules.addr_encoding = dio_ReadU1();
                break;
            case 'L':
                rules.lsda_encoding = dio_ReadU1();
                break;
            default:
                break;
            }
        }
        if (aug_end > cie_end)
            frame_error("Invalid .debug_frame");
        dio_SetPos(aug_end);
    }
    // Cleared only now, when the return address column is known, because default rules depend on
    // it. With cie_regs empty, a restore inside the CIE itself yields the machine's defaults.
    clear_rules(&cie_regs);
    clear_rules(&frame_regs);
    regs_stack.clear();
    while (dio_GetPos() < cie_end) exec_stack_frame_instruction(0);
    // This snapshot is what FDEs start from and what CFA_restore returns to.
    cie_regs = frame_regs;
    dio_SetPos(saved);
}

// Reads the entry header at the position; false for a CIE. `end` is the end
// of the entry, `cie_pos` the CIE an FDE names.
bool read_entry_header(uint64_t pos, uint64_t* end, uint64_t* cie_pos) {
    const uint64_t section_size = rules.section->size;
    bool dwarf64 = false;
    const uint64_t length = read_length(&dwarf64);
    const uint64_t body = dio_GetPos();
    if (length > section_size - body)
        str_fmt_exception(ERR_INV_DWARF, "Invalid length %#lx in FDE at %#lx", static_cast<unsigned long>(length),
                          static_cast<unsigned long>(pos));
    *end = body + length;
    // In ".eh_frame" the id is a distance back from the id field itself: a field at 0x1c holding
    // 0x1c names the CIE at 0. In ".debug_frame" it is the section offset of the CIE.
    const uint64_t id_pos = dio_GetPos();
    // The digit in the reader's names counts bytes: 8 for the 64-bit format, 4 otherwise.
    const uint64_t id = dwarf64 ? dio_ReadU8() : dio_ReadU4();
    if (is_cie_id(id, dwarf64))
        return false;
    *cie_pos = rules.eh_frame ? id_pos - id : id;
    return true;
}

// Walks the section once and records the range of each FDE. It needs the section entered and rules
// reset, and it overwrites the CIE state as it goes. The last CIE read stays loaded, so the FDE
// found afterwards may reuse it.
void build_index(DwarfFrameSection* frame) {
    auto index = std::make_unique<FrameIndex>();
    ElfSection* section = frame->section;
    const uint64_t size = section->size;
    uint64_t pos = 0;
    while (pos < size) {
        dio_SetPos(pos);
        bool dwarf64 = false;
        if (size - pos < 4)
            break;
        const uint64_t length = read_length(&dwarf64);
        // A zero length word is stepped over instead of ending the walk, so entries behind it are
        // still indexed.
        if (length == 0 && !dwarf64) {
            pos += 4;
            continue;
        }
        const uint64_t body = dio_GetPos();
        if (length > size - body) {
            // A length that overruns the section may be padding read as an entry, so the walk
            // retries at the next aligned offset: with alignment 8, position 20 moves to 24. At an
            // aligned position the length is taken as an error.
            const uint64_t align = section->alignment;
            if (align > 1 && pos % align != 0) {
                pos += align - pos % align;
                continue;
            }
            str_fmt_exception(ERR_INV_DWARF, "Invalid length %#lx in FDE at %#lx", static_cast<unsigned long>(length),
                              static_cast<unsigned long>(pos));
        }
        const uint64_t end = body + length;
        const uint64_t id_pos = dio_GetPos();
        const uint64_t id = dwarf64 ? dio_ReadU8() : dio_ReadU4();
        if (!is_cie_id(id, dwarf64)) {
            const uint64_t cie_pos = rules.eh_frame ? id_pos - id : id;
            // The CIE must be loaded before the addresses are read, since it says how they are
            // encoded.
            if (static_cast<int64_t>(cie_pos) != rules.cie_pos)
                read_frame_cie(pos, cie_pos);
            FrameIndexEntry e{};
            e.fde_offset = pos;
            // Without encoded addresses the entry keeps size 0, which the search cannot match.
            if (rules.addr_encoding != 0xff) {
                ElfSection* start_section = nullptr;
                e.addr = read_frame_data_pointer(rules.addr_encoding, &start_section, 0);
                // The range is a length, so only the stored format applies; the base and the
                // indirection bit are masked off.
                e.size = read_frame_data_pointer(rules.addr_encoding & 0x0f, nullptr, 0);
                if (start_section != nullptr) {
                    e.section_index = start_section->index;
                    index->has_section_index = true;
                }
            }
            // The first reservation is sized from the section, later ones add 512 entries. A
            // section of 65536 bytes starts with room for 2048 + 512 = 2560.
            if (index->entries.capacity() == index->entries.size())
                index->entries.reserve(index->entries.size() + 512 + (index->entries.empty() ? size / 32 : 0));
            index->entries.push_back(e);
        }
        pos = end;
    }
    // The binary search relies on this order, section first and then address.
    std::sort(index->entries.begin(), index->entries.end(), [](const FrameIndexEntry& a, const FrameIndexEntry& b) {
        if (a.section_index != b.section_index)
            return a.section_index < b.section_index;
        return a.addr < b.addr;
    });
    // Handed over only when complete. If a read raised earlier, frame->index is still null and the
    // next lookup builds it again.
    frame->index = index.release();
    frame->free_index = free_frame_index;
}

// Runs one FDE up to the address and generates the commands. Each early return leaves the outputs
// without commands, so the caller goes on to the next source of frame information.
void read_frame_fde(uint64_t addr, uint64_t fde_pos) {
    dio_SetPos(fde_pos);
    uint64_t end = 0;
    uint64_t cie_pos = 0;
    if (!read_entry_header(fde_pos, &end, &cie_pos))
        return;
    if (static_cast<int64_t>(cie_pos) != rules.cie_pos)
        read_frame_cie(fde_pos, cie_pos);
    uint64_t start = 0;
    uint64_t range = 0;
    if (rules.addr_encoding != 0xff) {
        rules.loc_section = nullptr;
        start = read_frame_data_pointer(rules.addr_encoding, &rules.loc_section, 0);
        range = read_frame_data_pointer(rules.addr_encoding & 0x0f, nullptr, 0);
        // The range is tested again because the index search also accepts entries whose end wraps
        // past the top of the address space. The subtraction is valid only after the first test.
        if (addr < start || addr - start >= range)
            return;
    }
    if (rules.augmentation != nullptr && rules.augmentation[0] == 'z') {
        rules.fde_aug_length = dio_ReadU8LEB128();
        rules.fde_aug_data = dio_GetDataPtr();
        if (rules.fde_aug_length > end - dio_GetPos())
            frame_error("Invalid .debug_frame");
        // The data is stepped over here because the instructions begin right after it.
        dio_Skip(static_cast<int64_t>(rules.fde_aug_length));
    }
    frame_regs = cie_regs;
    rules.location = start;
    regs_stack.clear();
    uint64_t range_start = start;
    uint64_t range_end = start + range;
    // Stops at the first move beyond the address, before the instructions after that move change
    // the rules. With a start of 0x1000 and moves to 0x1001 and 0x1004, address 0x1002 gets the
    // rules set at 0x1001, valid for 3 bytes. If no move passes the address, the range runs to the
    // end of the FDE.
    while (dio_GetPos() < end) {
        const uint64_t before = rules.location;
        exec_stack_frame_instruction(start);
        if (rules.location > addr) {
            range_start = before;
            range_end = rules.location;
            break;
        }
        range_start = rules.location;
    }
    dwarf_stack_trace_addr = range_start;
    dwarf_stack_trace_size = range_end - range_start;
    // On ARM the last four bytes of an FDE's range get no commands: for a start of 0x8000 and a
    // range of 0x20, that is address 0x801c.
    if (rules.machine == 40 && start + range == addr + 4) {
        dwarf_stack_trace_addr = 0;
        dwarf_stack_trace_size = 0;
        return;
    }
    generate_commands();
    // An FDE that yields no register commands counts as no answer. Emptying the outputs also drops
    // the frame-address commands, which found() tests.
    if (dwarf_stack_trace_regs_cnt == 0)
        reset_stack_trace_outputs();
}

ElfSection* section_named(ElfFile* file, const char* name) {
    if (name == nullptr)
        return nullptr;
    // Entry 0 of an ELF section table is the reserved null section.
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (s->name != nullptr && std::strcmp(s->name, name) == 0)
            return s;
    }
    return nullptr;
}

void read_frame_info_section(Context* ctx, ElfSection* text_section, uint64_t addr, DwarfFrameSection* frame) {
    ElfSection* section = frame->section;
    ElfFile* file = section->file;
    // Section indexes mean something only within one file, so a section of the program is replaced
    // by the one of the same name in the debug file. Without a match the original is kept.
    if (text_section != nullptr && text_section->file != file) {
        ElfSection* same = section_named(file, text_section->name);
        if (same != nullptr)
            text_section = same;
    }
    // Has to come first, since it wipes the fields set below. It also forgets the last CIE, whose
    // offset could equal one in this section.
    dwarf_frame::reset_rules(ctx, file, 0);
    rules.section = section;
    rules.text_section = text_section;
    rules.eh_frame = section->name != nullptr && std::strcmp(section->name, ".eh_frame") == 0;
    rules.id_type = rules.eh_frame ? 2 : 1;
    SectionReader reader(section);
    if (frame->index == nullptr)
        build_index(frame);
    auto* index = static_cast<FrameIndex*>(frame->index);
    // Key 0 matches the entries that carry no section, so the search is then by address alone.
    const uint32_t key_section = index->has_section_index && text_section != nullptr ? text_section->index : 0;
    size_t lo = 0;
    size_t hi = index->entries.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const FrameIndexEntry& e = index->entries[mid];
        // Past this test an entry of the same section starts at or below addr, so addr - e.addr
        // cannot underflow. An entry whose end wraps around is taken as covering everything above
        // its start.
        if (key_section < e.section_index || (key_section == e.section_index && addr < e.addr)) {
            hi = mid;
        } else if (e.section_index == key_section && (e.addr + e.size < e.addr || addr - e.addr < e.size)) {
            read_frame_fde(addr, e.fde_offset);
            return;
        } else {
            lo = mid + 1;
        }
    }
}

bool found() { return dwarf_stack_trace_fp != nullptr && dwarf_stack_trace_fp_has_commands(); }

} // namespace

namespace dwarf_frame {

// Growing the array may move it, so a returned pointer holds only until the next call on the same
// set. On x86_64 the first touch of register 6 creates entries 0 to 15.
RegisterRule* get_reg(RegisterRules* set, uint64_t reg) {
    if (reg > kFrameMaxRegister)
        return nullptr;
    const Defaults* d = machine_defaults(rules.machine);
    size_t need = static_cast<size_t>(reg) + 1;
    if (d != nullptr && need < d->min_cnt)
        need = d->min_cnt;
    if (set->regs.size() < need) {
        if (set->regs.capacity() < need) {
            // Capacity doubles from at least 32: a need of 66 goes 32, 64, 128.
            size_t cap = std::max<size_t>(set->regs.capacity(), 32);
            while (cap < need) cap *= 2;
            set->regs.reserve(cap);
        }
        for (size_t n = set->regs.size(); n < need; n++) set->regs.push_back(default_rule(d, static_cast<unsigned>(n)));
    }
    return &set->regs[static_cast<size_t>(reg)];
}

void reset_rules(Context* ctx, ElfFile* file, uint8_t id_type) {
    rules = FrameReadState{};
    rules.ctx = ctx;
    rules.machine = file->machine;
    rules.os_abi = file->os_abi;
    rules.elf64 = file->elf64;
    rules.big_endian = file->big_endian;
    rules.id_type = id_type;
    rules.address_size = file->elf64 ? 8 : 4;
    // Offset 0 is a valid CIE position, so "none" needs a value of its own to force the first
    // read.
    rules.cie_pos = -1;
    clear_rules(&cie_regs);
    clear_rules(&frame_regs);
    regs_stack.clear();
}

} // namespace dwarf_frame

void get_dwarf_stack_frame_info(Context* ctx, ElfFile* file, ElfSection* section, uint64_t addr) {
    reset_stack_trace_outputs();
    ElfFile* debug_file = get_dwarf_file(file);
    // A debug file whose cache already failed is passed over without raising
    // its kept error again on every lookup.
    const bool debug_failed =
        debug_file != nullptr && debug_file->dwarf_cache != nullptr && debug_file->dwarf_cache->error != nullptr;
    // Skipped when the debug file is the file itself, which is searched below anyway.
    if (debug_file != nullptr && debug_file != file && !debug_failed) {
        // A debug file that cannot be read leaves the file's own frame
        // information, which is usually complete, to answer.
        const int error = trap_run([&] {
            DwarfCache* cache = get_dwarf_cache(debug_file);
            for (DwarfFrameSection* f = cache->frame_sections; f != nullptr && !found(); f = f->next)
                read_frame_info_section(ctx, section, addr, f);
        });
        // The failed search may have left partial results, which found() could mistake for an
        // answer.
        if (error != 0)
            reset_stack_trace_outputs();
    }
    if (!found()) {
        // Outside the trap: an error in the file's own frame information goes to the caller.
        DwarfCache* cache = get_dwarf_cache(file);
        for (DwarfFrameSection* f = cache->frame_sections; f != nullptr && !found(); f = f->next)
            read_frame_info_section(ctx, section, addr, f);
    }
    if (!found() && section != nullptr && section->name != nullptr && std::strcmp(section->name, ".plt") == 0)
        generate_plt_section_commands(ctx, file, section, addr);
}
