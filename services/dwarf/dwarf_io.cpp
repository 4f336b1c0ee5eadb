// The DWARF section reader. The cursor lives in module statics: the object
// cache, the property reader and the line and frame readers each enter one
// section, read, and leave it before the next section is entered.
// One file of about 1,100 lines on purpose: every reader here works on that
// one cursor, and the entry and form readers, the hottest code of the DWARF
// reader, are inlined into each other only while they share a file.
#include "services/dwarf/dwarf_io.h"

#include "services/dwarf/dwarf_codes.h"
#include "services/elf/elf_reloc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"

// Decodes DWARF units, entries and attribute values from loaded ELF sections. A unit header fixes
// the address and offset sizes and finds the unit's abbreviation table; the entry reader then
// walks an entry's attribute and form pairs, decodes a value into the dio_gForm globals and calls
// the callback, which must take what it needs before the next attribute overwrites them.
// dio_LoadAbbrevTable has to run before units of versions 2 to 4 are read, and outside an entered
// section, because it takes over the cursor and clears it. String tables load on first use without
// moving the cursor. Bad input ends in an exception, not in a return code.
uint64_t dio_gEntryPos = 0;
bool dio_gEntryHasChildren = false;
// The result of the last attribute read: a number, a byte count, a pointer into section data and
// the section a relocated value refers to. read_attribute clears all four first, so a field its
// form does not set reads as zero or null.
uint64_t dio_gFormData = 0;
uint64_t dio_gFormDataSize = 0;
const uint8_t* dio_gFormDataAddr = nullptr;
ElfSection* dio_gFormSection = nullptr;

namespace {

// The cursor keeps sDataPos <= sDataLen. The bounds checks subtract the two and rely on that,
// since the difference would wrap otherwise.
ElfSection* sSection = nullptr;
const uint8_t* sData = nullptr;
uint64_t sDataLen = 0;
uint64_t sDataPos = 0;
// Byte order and value sizes of what is being read. They come from the file on entry and are
// replaced by those of a unit once its header is read.
int sBigEndian = 0;
int sAddressSize = 0;
int sRefAddressSize = 0;
DioUnitDescriptor* sUnit = nullptr;

// Staging of the abbreviation loader, reused across files.
std::vector<DioAbbreviation*> AbbrevBuf;
// Holds attribute and form codes in turn, so its size is twice the number of attributes of the
// declaration being loaded.
std::vector<uint16_t> AttrBuf;

// The close listener is registered once for the process, not once per file.
bool sCloseListenerOK = false;

// A LEB128 number of 64 bits needs at most 10 bytes. Longer runs of
// continuation bytes are refused rather than followed to the end of the
// section, and no group is ever shifted past bit 63.
constexpr unsigned kMaxLebBytes = 10;

// Values of relocatable files are relocated as the machine says; other files
// have no relocation sections for their debug sections and pass unchanged.
DioRelocator sRelocator = drl_relocate;

[[noreturn]] void dwarf_error(const char* msg) { str_exception(ERR_INV_DWARF, msg); }

[[noreturn]] void end_of_file() { exception(ERR_EOF); }

// Compares against the bytes left instead of adding count to the position: a huge count from the
// file would wrap the sum and pass.
inline void need(uint64_t count) {
    if (count > sDataLen - sDataPos)
        end_of_file();
}

inline uint16_t swap_bytes(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap_bytes(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap_bytes(uint64_t v) { return __builtin_bswap64(v); }

// Copies with memcpy because values in DWARF data have no alignment. The bytes are swapped only
// when file and host differ: a big-endian file on a little-endian host gives true != false and is
// swapped, while two equal orders give false.
template <class T> T load_as(const uint8_t* p) {
    constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    T v;
    memcpy(&v, p, sizeof v);
    return (sBigEndian != 0) != host_big ? swap_bytes(v) : v;
}

uint64_t get_value(const uint8_t* p, int size) {
    // Whole loads for the sizes values come in, swapped when the file's
    // byte order is not the host's.
    switch (size) {
    case 1:
        return p[0];
    case 2:
        return load_as<uint16_t>(p);
    case 4:
        return load_as<uint32_t>(p);
    case 8:
        return load_as<uint64_t>(p);
    default:
        break;
    }
    // Other sizes are put together byte by byte, most significant first. Bytes 01 02 03 give
    // 0x010203 in a big-endian file and 0x030201 in a little-endian one, where the loop starts
    // from the last byte. Size 0 gives 0.
    uint64_t v = 0;
    if (sBigEndian) {
        for (int i = 0; i < size; i++) v = (v << 8) | p[i];
    } else {
        for (int i = size - 1; i >= 0; i--) v = (v << 8) | p[i];
    }
    return v;
}

uint64_t read_fixed(int size) {
    // Checked before the load, so a failed read leaves the cursor where it was.
    need(static_cast<uint64_t>(size));
    uint64_t v = get_value(sData + sDataPos, size);
    sDataPos += static_cast<uint64_t>(size);
    return v;
}

// Reads one LEB128 number at the cursor.
DioLeb128 read_leb() {
    DioLeb128 n;
    // The decoder tells its two failures apart through errno: too many continuation bytes is bad
    // data, while running out of bytes is the end of the section. The cursor moves only after
    // success.
    if (dio_DecodeLEB128(sData + sDataPos, sDataLen - sDataPos, kMaxLebBytes, &n) != 0) {
        if (errno == EOVERFLOW)
            dwarf_error("Invalid LEB128 number");
        end_of_file();
    }
    sDataPos += n.size;
    return n;
}

// Size of a section offset in the current unit; without a unit the 32-bit format is assumed.
int offset_size() { return sUnit != nullptr && sUnit->is_64bit ? 8 : 4; }

// A value of `size` bytes that relocation may complete: read, pass to the
// relocator with its offset, and return what comes back.
uint64_t read_relocated(ElfSection** section, int size) {
    if (size != 2 && size != 4 && size != 8)
        str_exception(ERR_INV_DWARF, "Invalid data size");
    // The relocator finds its record by the place of the value in the section, so the position is
    // taken before the read moves it.
    uint64_t offset = sDataPos;
    uint64_t v = read_fixed(size);
    ElfSection* target = nullptr;
    // The file's own relocation finds nothing to do in a section without
    // relocation records: most values of a linked file.
    if (sRelocator == drl_relocate && sSection->reloc_section == nullptr) {
        if (section != nullptr)
            *section = nullptr;
        return v;
    }
    // The value is handed over in a variable of exactly its own width, because the relocator gets
    // a bare pointer and a size. Passing the address of the 64-bit v with size 4 would reach the
    // wrong half on a big-endian host.
    switch (size) {
    case 2: {
        uint16_t x = static_cast<uint16_t>(v);
        sRelocator(sSection, offset, &x, 2, &target);
        v = x;
        break;
    }
    case 4: {
        uint32_t x = static_cast<uint32_t>(v);
        sRelocator(sSection, offset, &x, 4, &target);
        v = x;
        break;
    }
    default: {
        uint64_t x = v;
        sRelocator(sSection, offset, &x, 8, &target);
        v = x;
        break;
    }
    }
    if (section != nullptr)
        *section = target;
    return v;
}

void free_abbreviation(DioAbbreviation* a) { loc_free(a); }

DioFileCache* file_cache(ElfFile* file);

void close_listener(ElfFile* file) { dio_CloseELF(file); }

// Returns the file's cache and makes it on first use. It is zeroed, which matters: a null
// abbrev_hash or strings is how the loaders know that nothing is loaded yet. The listener
// registered here has dio_CloseELF free it.
DioFileCache* file_cache(ElfFile* file) {
    if (file->dwarf_io_cache == nullptr) {
        if (!sCloseListenerOK) {
            elf_add_close_listener(close_listener);
            sCloseListenerOK = true;
        }
        file->dwarf_io_cache = static_cast<DioFileCache*>(loc_alloc_zero(sizeof(DioFileCache)));
    }
    return file->dwarf_io_cache;
}

// Attributes whose strings are not measured (dio_SetUnmeasuredStrings).
uint16_t sUnmeasured[4];
unsigned sUnmeasuredCnt = 0;

// The entry callback that acts on some attributes only, and those of them
// below 0x100 (dio_SetEntryAttributes).
DioEntryCallback sEntryCallback = nullptr;
// A set of 256 bits, one for each attribute below 0x100. Attribute 0x49 is 73, so it sits in word
// 73 >> 6 = 1 at bit 73 & 63 = 9.
uint64_t sEntryAttrs[4];

// An attribute the entry reader does nothing with, of a form whose value has
// nothing to check.
bool passed_over(uint16_t attr, uint16_t form) {
    // Attributes from 0x100 up have no bit in the set, so they are read and delivered whether or
    // not the callback asked for them.
    if (attr >= 0x100 || (sEntryAttrs[attr >> 6] >> (attr & 63) & 1) != 0)
        return false;
    // Only plain constants and flags qualify. References, strings and blocks are still read,
    // because reading them is what checks their range or offset.
    switch (form) {
    case FORM_DATA1:
    case FORM_DATA2:
    case FORM_DATA4:
    case FORM_DATA8:
    case FORM_SDATA:
    case FORM_UDATA:
    case FORM_FLAG:
    case FORM_FLAG_PRESENT:
        return true;
    default:
        return false;
    }
}

bool is_unmeasured(uint16_t attr) {
    for (unsigned i = 0; i < sUnmeasuredCnt; i++) {
        if (sUnmeasured[i] == attr)
            return true;
    }
    return false;
}

// Entries are read by the million and the attributes of the entry callback
// change seldom: each abbreviation keeps what they mean for its attributes
// (its plan), made again after a change. Plan bytes:
enum : uint8_t {
    kPlanRead = 0,       // read and call back
    kPlanReadString = 1, // the same; a table string may go unmeasured
    kPlanIndirect = 2,   // the form comes with the entry: decide then
    kPlanSkipLeb = 3,    // step over a LEB128 constant
    kPlanSkip = 4,       // step over kPlanSkip + n bytes (a constant or flag)
};
// Stamp of the current plans. New abbreviations carry 0 and this never is 0, so their first use
// always builds a plan.
uint32_t sPlanKey = 1;

// Chooses the step for one attribute. Only sizes that no unit can change are stored here, so the
// plan holds for whichever unit uses the abbreviation. An unwanted data4 becomes kPlanSkip + 4 =
// 8, which the entry reader turns back into 4 bytes.
uint8_t plan_of(uint16_t attr, uint16_t form) {
    if (form == FORM_INDIRECT)
        return kPlanIndirect;
    if (passed_over(attr, form)) {
        switch (form) {
        case FORM_SDATA:
        case FORM_UDATA:
            return kPlanSkipLeb;
        case FORM_DATA2:
            return kPlanSkip + 2;
        case FORM_DATA4:
            return kPlanSkip + 4;
        case FORM_DATA8:
            return kPlanSkip + 8;
        case FORM_FLAG_PRESENT:
            return kPlanSkip;
        default:
            return kPlanSkip + 1; // data1, flag
        }
    }
    return form == FORM_STRP || form == FORM_GNU_STRP_ALT ? kPlanReadString : kPlanRead;
}

// attr_cnt counts codes, not pairs: three attributes give 6, with index i stepping 0, 2, 4 and the
// plan bytes at 0, 1, 2.
const uint8_t* plan_of(DioAbbreviation* a) {
    if (a->plan_key != sPlanKey) {
        for (uint32_t i = 0; i < a->attr_cnt; i += 2) a->plan[i / 2] = plan_of(a->attrs[i], a->attrs[i + 1]);
        a->plan_key = sPlanKey;
    }
    return a->plan;
}

// Attributes an attribute filter lets through besides the one it names.
bool always_wanted(uint16_t attr) {
    return attr == AT_specification_v1 || attr == AT_abstract_origin || attr == AT_specification ||
           attr == AT_extension;
}

// The size of a form's value when the unit fixes it, else -1.
int fixed_size(uint16_t form) {
    switch (form) {
    case FORM_DATA1:
    case FORM_FLAG:
    case FORM_REF1:
        return 1;
    case FORM_DATA2:
    case FORM_REF2:
        return 2;
    case FORM_DATA4:
    case FORM_REF4:
        return 4;
    case FORM_DATA8:
    case FORM_REF8:
    case FORM_REF_SIG8:
        return 8;
    case FORM_ADDR:
        return sAddressSize;
    case FORM_STRP:
    case FORM_SEC_OFFSET:
    case FORM_GNU_REF_ALT:
    case FORM_GNU_STRP_ALT:
        return offset_size();
    case FORM_REF_ADDR:
        return sRefAddressSize;
    case FORM_FLAG_PRESENT:
        return 0;
    default:
        return -1;
    }
}

// Plan bytes of entries stepped over for their sibling (filter 0x01):
enum : uint8_t {
    kSiblingRead = 0,     // read and hand on
    kSiblingIndirect = 1, // the form comes with the entry: decide then
    kSiblingSkipForm = 2, // step over a value whose size it holds
    kSiblingSkip = 3,     // step over kSiblingSkip + n bytes
};

const uint8_t* sibling_plan_of(DioAbbreviation* a) {
    // The sizes the fixed forms take in the current unit.
    uint32_t key = 1u | static_cast<uint32_t>(sAddressSize) << 8 | static_cast<uint32_t>(offset_size()) << 16 |
                   static_cast<uint32_t>(sRefAddressSize) << 24;
    if (a->sibling_plan_key != key) {
        for (uint32_t i = 0; i < a->attr_cnt; i += 2) {
            uint16_t attr = a->attrs[i];
            uint16_t form = a->attrs[i + 1];
            int size = fixed_size(form);
            uint8_t step = kSiblingSkipForm;
            // The sibling and the linking attributes must reach the callback, so they are tested
            // before size; otherwise a sibling of form ref4 would be counted as 4 bytes to step
            // over.
            if (attr == AT_sibling || always_wanted(attr))
                step = form == FORM_INDIRECT ? kSiblingIndirect : kSiblingRead;
            else if (form == FORM_INDIRECT)
                step = kSiblingIndirect;
            else if (size >= 0)
                step = static_cast<uint8_t>(kSiblingSkip + size);
            a->sibling_plan[i / 2] = step;
        }
        a->sibling_plan_key = key;
    }
    return a->sibling_plan;
}

bool measured(uint16_t attr) { return sUnmeasuredCnt == 0 || !is_unmeasured(attr); }

// A string of the loaded ".debug_str" of `file` at `offset` (a link-time
// address of the table, as strp values are); not measured when `measure` is
// false and the table guarantees its end.
void read_table_string(ElfFile* file, uint64_t offset, const char* msg, bool measure = true) {
    // The table is loaded on first need, in the middle of an entry. This works only because
    // dio_LoadStringTable does not touch the cursor.
    DioFileCache* cache = file->dwarf_io_cache;
    if (cache == nullptr || cache->strings == nullptr) {
        uint64_t addr = 0;
        uint32_t size = 0;
        dio_LoadStringTable(file, &addr, &size);
        cache = file->dwarf_io_cache;
    }
    uint64_t addr = cache->strings_addr;
    uint32_t size = cache->strings_size;
    // The subtraction may wrap when offset lies below the table, so index means something only
    // after the offset >= addr test. With a table at 0x1000 of size 0x40, offset 0x1010 gives
    // index 0x10 and 0x1040 is refused.
    uint64_t index = offset - addr;
    if (offset >= addr && index < size) {
        // A size of 0 tells the callback that the length was not looked up; a measured string
        // counts its terminator and so has at least 1. Skipping the search needs a table that ends
        // in a zero byte, or the string could run past it.
        if (!measure && cache->strings_terminated) {
            dio_gFormDataAddr = cache->strings + index;
            dio_gFormDataSize = 0;
            return;
        }
        // The search stops at the end of the table, so an unterminated tail is reported as an
        // error.
        const void* z = memchr(cache->strings + index, 0, size - index);
        if (z != nullptr) {
            dio_gFormDataAddr = cache->strings + index;
            dio_gFormDataSize = static_cast<const uint8_t*>(z) - dio_gFormDataAddr + 1;
            return;
        }
    }
    dwarf_error(msg);
}

// Unit-relative references become object IDs; a reference must name an
// entry of the unit, never its header or a place past its end.
void unit_reference(uint16_t attr, uint64_t v) {
    if (sUnit != nullptr && sUnit->unit_size != 0) {
        // A sibling reference, attribute 1, may point just past the last entry. In a unit of size
        // 100 with an 11-byte header, values 11 to 99 are accepted for any attribute and 100 for a
        // sibling alone. While the size is still 0, as in version 1 before the unit entry's
        // sibling is read, nothing is checked.
        bool at_end = attr == 1 && v == sUnit->unit_size;
        if ((v >= sUnit->unit_size && !at_end) || v < sUnit->header_size)
            dwarf_error("Invalid REF attribute value");
    }
    uint64_t unit_offset = sUnit != nullptr ? sUnit->unit_offset : 0;
    // The ID is the entry's link-time address in the section: value 0x20 in a unit at 0x100 of a
    // section at address 0 gives 0x120.
    dio_gFormData = v + unit_offset + sSection->address;
    dio_gFormDataSize = static_cast<uint64_t>(sAddressSize);
}

// Leaves a pointer into the section's data, not a copy, and moves past the block. The length comes
// from the file and is checked before the pointer is handed out.
void block(uint64_t length) {
    need(length);
    dio_gFormDataAddr = sData + sDataPos;
    dio_gFormDataSize = length;
    sDataPos += length;
}

// Passes over an attribute value without interpreting it; false for a form
// whose size is unknown (it is then read, and rejected, by dio_ReadAttribute).
bool skip_form(uint16_t form) {
    // Must move the cursor exactly as far as read_attribute does for the same form, or what
    // follows in the entry is decoded from the wrong place. Sizes that depend on the unit use the
    // same statics there and here.
    switch (form) {
    case FORM_ADDR:
        dio_Skip(sAddressSize);
        return true;
    case FORM_REF:
        dio_Skip(4);
        return true;
    case FORM_BLOCK2:
        dio_Skip(static_cast<int64_t>(read_fixed(2)));
        return true;
    case FORM_BLOCK4:
        dio_Skip(static_cast<int64_t>(read_fixed(4)));
        return true;
    case FORM_DATA2:
        dio_Skip(2);
        return true;
    case FORM_DATA4:
        dio_Skip(4);
        return true;
    case FORM_DATA8:
        dio_Skip(8);
        return true;
    case FORM_REF_SIG8:
        dio_Skip(8);
        return true;
    case FORM_STRING: {
        // The search is limited to the bytes left, and the cursor ends one past the terminator.
        const void* z = memchr(sData + sDataPos, 0, sDataLen - sDataPos);
        if (z == nullptr)
            end_of_file();
        sDataPos = static_cast<const uint8_t*>(z) - sData + 1;
        return true;
    }
    case FORM_BLOCK:
    case FORM_EXPRLOC:
        // The length is read first, which moves the cursor, and the skip then counts from the
        // first byte of the block.
        dio_Skip(dio_ReadULEB128());
        return true;
    case FORM_BLOCK1:
        dio_Skip(static_cast<int64_t>(read_fixed(1)));
        return true;
    case FORM_DATA1:
    case FORM_FLAG:
    case FORM_REF1:
        dio_Skip(1);
        return true;
    case FORM_REF2:
        dio_Skip(2);
        return true;
    case FORM_REF4:
        dio_Skip(4);
        return true;
    case FORM_REF8:
        dio_Skip(8);
        return true;
    case FORM_SDATA:
    case FORM_UDATA:
    case FORM_REF_UDATA:
        read_leb();
        return true;
    case FORM_STRP:
    case FORM_SEC_OFFSET:
    case FORM_GNU_REF_ALT:
    case FORM_GNU_STRP_ALT:
        dio_Skip(offset_size());
        return true;
    case FORM_REF_ADDR:
        dio_Skip(sRefAddressSize);
        return true;
    case FORM_FLAG_PRESENT:
        return true;
    default:
        return false;
    }
}

// FORM_REF_ADDR has the size of an address up to version 2 and of a section offset from version 3.
// With 8-byte addresses in the 32-bit format it takes 8 bytes in version 2 and 4 in version 3.
void set_ref_address_size(const DioUnitDescriptor* unit) {
    sAddressSize = unit->address_size;
    if (unit->version <= 2)
        sRefAddressSize = unit->address_size;
    else
        sRefAddressSize = unit->is_64bit ? 8 : 4;
}

// Frees staged declarations a failed table load leaves behind.
struct StagedAbbrevs {
    ~StagedAbbrevs() {
        for (DioAbbreviation* a : AbbrevBuf) free_abbreviation(a);
        AbbrevBuf.clear();
    }
};

// Leaves the cursor exited on every way out of a function.
struct ExitGuard {
    ~ExitGuard() { dio_ExitSection(); }
};

} // namespace

// Null brings back the default relocator. A different one also turns off the shortcut in
// read_relocated, so it sees values of sections without relocation records too.
void dio_set_relocator(DioRelocator relocator) { sRelocator = relocator != nullptr ? relocator : drl_relocate; }

// Loads the section and puts the cursor at offset, which may equal the size: the first read then
// reports the end. A unit passed here must have had its header read, as its address size and
// version are used. Without one, sizes follow the ELF class, and only data outside entries, or a
// unit header, can be read.
void dio_EnterSection(DioUnitDescriptor* unit, ElfSection* section, uint64_t offset) {
    if (elf_load(section) < 0)
        exception(errno);
    if (offset > section->size) {
        if (section->name != nullptr)
            str_fmt_exception(ERR_INV_DWARF, "Invalid offset in '%s' section", section->name);
        exception(ERR_INV_DWARF);
    }
    sSection = section;
    sData = section->data;
    sDataLen = section->size;
    sDataPos = offset;
    sBigEndian = section->file->big_endian;
    if (unit != nullptr) {
        set_ref_address_size(unit);
    } else {
        sAddressSize = section->file->elf64 ? 8 : 4;
        sRefAddressSize = sAddressSize;
    }
    // The position of the previous section's last entry would mean nothing here, so it is reset
    // with the unit.
    sUnit = unit;
    dio_gEntryPos = 0;
}

// A length of 0 makes a later read of any bytes fail in the bounds check instead of using data of
// the section that was left.
void dio_ExitSection() {
    sSection = nullptr;
    sDataPos = 0;
    sDataLen = 0;
    sData = nullptr;
    sUnit = nullptr;
}

uint64_t dio_GetPos() { return sDataPos; }
const uint8_t* dio_GetDataPtr() { return sData + sDataPos; }

// Moves either way within the section; a step before its start or past its end raises the
// end-of-file error. A negative count works through unsigned wraparound: from position 10, adding
// -4 as a 64-bit number gives 6.
void dio_Skip(int64_t count) {
    if (count < 0 ? static_cast<uint64_t>(-count) > sDataPos : static_cast<uint64_t>(count) > sDataLen - sDataPos)
        end_of_file();
    sDataPos += static_cast<uint64_t>(count);
}

void dio_SetPos(uint64_t offset) {
    // The end itself is a valid position, which lets a loop stop on position equal to length.
    if (offset > sDataLen)
        end_of_file();
    sDataPos = offset;
}

// Copies raw bytes without any byte swapping, so numbers in them stay in the file's order.
void dio_Read(void* buffer, uint64_t count) {
    need(count);
    memcpy(buffer, sData + sDataPos, count);
    sDataPos += count;
}

uint8_t dio_ReadU1() {
    need(1);
    return sData[sDataPos++];
}
uint16_t dio_ReadU2() { return static_cast<uint16_t>(read_fixed(2)); }
uint32_t dio_ReadU4() { return static_cast<uint32_t>(read_fixed(4)); }
uint64_t dio_ReadU8() { return read_fixed(8); }

uint64_t dio_ReadInitialLength(int* offset_size) {
    uint64_t length = dio_ReadU4();
    *offset_size = 4;
    // The value 0xffffffff announces the 64-bit format, where the real length follows in 8 bytes.
    // The cursor thus moves 4 or 12 bytes, and the length counts what comes after them.
    if (length == 0xffffffffu) {
        length = dio_ReadU8();
        *offset_size = 8;
    }
    return length;
}

// Reads address pairs until one describes a range and returns true, or returns false at the
// closing pair of zeros. A pair that starts with all ones selects a new base: it is stored in base
// and reading goes on. The range is returned as read; adding the base is left to the caller.
bool dio_ReadAddressListEntry(int address_size, uint64_t* base, DioAddressListEntry* entry) {
    // Size 8 is handled apart because a shift by 64 is undefined. Size 4 gives (1 << 32) - 1 =
    // 0xffffffff.
    const uint64_t all_ones = address_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * address_size)) - 1;
    for (;;) {
        entry->start_section = nullptr;
        entry->end_section = nullptr;
        entry->start = dio_ReadAddressX(&entry->start_section, address_size);
        entry->end = dio_ReadAddressX(&entry->end_section, address_size);
        if (entry->start != all_ones)
            return entry->start != 0 || entry->end != 0;
        *base = entry->end;
    }
}

bool dio_ReadSetHeader(uint64_t section_size, DioSetHeader* header) {
    uint64_t length = dio_ReadInitialLength(&header->offset_size);
    header->next = dio_GetPos() + length;
    // A length that wraps the sum or passes the section is cut to the section's end, so a loop
    // that continues at next always stays inside it.
    if (header->next < dio_GetPos() || header->next > section_size)
        header->next = section_size;
    header->version = dio_ReadU2();
    // A set of another version is stepped over whole, leaving the cursor at the following set.
    // False therefore means "go on with the next one", not failure.
    if (header->version != 2) {
        dio_SetPos(header->next);
        return false;
    }
    header->unit_section = nullptr;
    header->unit_offset = dio_ReadAddressX(&header->unit_section, header->offset_size);
    return true;
}

// Collects 7 bits per byte, lowest first, until a byte without the top bit. Bytes 90 03 give 0x10
// + (3 << 7) = 400 with 14 bits and size 2. The length limit is tested before the end of data, so
// a run that reaches both reports EOVERFLOW.
int dio_DecodeLEB128(const uint8_t* p, size_t len, size_t max_size, DioLeb128* out) {
    uint64_t v = 0;
    unsigned shift = 0;
    for (size_t n = 0;; n++) {
        if (n == max_size) {
            errno = EOVERFLOW;
            return -1;
        }
        if (n == len) {
            errno = ENODATA;
            return -1;
        }
        const uint8_t b = p[n];
        // The tenth byte arrives at shift 63 and adds one bit only; bits beyond 64 are dropped.
        if (shift < 64)
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
        shift += 7;
        if ((b & 0x80) == 0) {
            *out = DioLeb128{v, shift, b, n + 1};
            return 0;
        }
    }
}

uint64_t dio_SignExtendLEB128(const DioLeb128& n, unsigned width) {
    // Bit 0x40 of the last byte is the sign. The single byte 7f has value 0x7f and 7 bits, and
    // filling the bits above gives -1; 3f stays 63. The width test also keeps the shift below 64:
    // a ten-byte number reports 70 bits and is already full.
    if ((n.last & 0x40) != 0 && n.bits < width)
        return n.value | ~uint64_t{0} << n.bits;
    return n.value;
}

// Keeps the low 32 bits of the number, although longer ones are accepted. Values that can be
// larger need dio_ReadU8LEB128.
uint32_t dio_ReadULEB128() { return static_cast<uint32_t>(read_leb().value); }

int32_t dio_ReadSLEB128() { return static_cast<int32_t>(static_cast<uint32_t>(dio_SignExtendLEB128(read_leb(), 32))); }

uint64_t dio_ReadU8LEB128() { return read_leb().value; }

int64_t dio_ReadS8LEB128() { return static_cast<int64_t>(dio_SignExtendLEB128(read_leb(), 64)); }

uint64_t dio_ReadAddressX(ElfSection** section, int size) { return read_relocated(section, size); }

uint64_t dio_ReadAddress(ElfSection** section) { return read_relocated(section, sAddressSize); }

// Returns null for an empty string, so callers cannot tell its place from the result; the cursor
// still passes the terminator. A string without one before the section's end raises the
// end-of-file error.
const char* dio_ReadString() {
    const uint8_t* p = sData + sDataPos;
    const void* z = memchr(p, 0, sDataLen - sDataPos);
    if (z == nullptr)
        end_of_file();
    sDataPos = static_cast<const uint8_t*>(z) - sData + 1;
    return *p == 0 ? nullptr : reinterpret_cast<const char*>(p);
}

namespace {

void read_attribute(uint16_t attr, uint16_t form, bool measure);

} // namespace

void dio_ReadAttribute(uint16_t attr, uint16_t form) { read_attribute(attr, form, true); }

// Names the attributes a callback acts on, which lets dio_ReadEntry step over others when it is
// called with this same callback. The list is a promise about the callback: a constant or flag
// below 0x100 that is missing from it is not delivered.
void dio_SetEntryAttributes(DioEntryCallback callback, const uint16_t* attrs, unsigned count) {
    uint64_t bits[4] = {};
    for (unsigned i = 0; i < count; i++) {
        if (attrs[i] < 0x100)
            bits[attrs[i] >> 6] |= uint64_t{1} << (attrs[i] & 63);
    }
    // An empty list turns the shortcut off, since dio_ReadEntry uses it for a callback that is not
    // null. That callback then gets every attribute.
    if (count == 0)
        callback = nullptr;
    // Setting the same list again keeps the key, and with it the plans already made.
    if (callback == sEntryCallback && std::equal(std::begin(bits), std::end(bits), std::begin(sEntryAttrs)))
        return;
    sEntryCallback = callback;
    std::copy(std::begin(bits), std::end(bits), std::begin(sEntryAttrs));
    // The new key makes each abbreviation rebuild its plan at its next use. Zero is skipped when
    // the counter wraps, because it marks a plan that was never made.
    if (++sPlanKey == 0)
        sPlanKey = 1;
}

void dio_SetUnmeasuredStrings(const uint16_t* attrs, unsigned count) {
    // At most four attributes are kept and the rest of a longer list are measured as usual. No
    // plan key changes here, because plans only mark that a string may go unmeasured and the list
    // is consulted at each read.
    sUnmeasuredCnt = std::min<unsigned>(count, 4);
    for (unsigned i = 0; i < sUnmeasuredCnt; i++) sUnmeasured[i] = attrs[i];
}

namespace {

void read_attribute(uint16_t attr, uint16_t form, bool measure) {
    dio_gFormSection = nullptr;
    dio_gFormDataAddr = nullptr;
    dio_gFormDataSize = 0;
    dio_gFormData = 0;

    // In a relocatable file these two attributes hold offsets into another section, even when
    // written as plain data. The general data case below does not relocate, so it would return the
    // offset without the start of this file's contribution.
    if ((attr == AT_ranges || attr == AT_stmt_list) && sSection->reloc_section != nullptr) {
        int size;
        switch (form) {
        case FORM_DATA2:
            size = 2;
            break;
        case FORM_DATA4:
            size = 4;
            break;
        case FORM_DATA8:
            size = 8;
            break;
        case FORM_SEC_OFFSET:
            size = offset_size();
            break;
        default:
            dwarf_error("FORM_DATA or FORM_SEC_OFFSET was expected");
        }
        dio_gFormData = read_relocated(&dio_gFormSection, size);
        dio_gFormDataSize = static_cast<uint64_t>(size);
        return;
    }

    switch (form) {
    case FORM_ADDR:
        dio_gFormData = read_relocated(&dio_gFormSection, sAddressSize);
        dio_gFormDataSize = static_cast<uint64_t>(sAddressSize);
        break;
    case FORM_REF:
        dio_gFormData = read_fixed(4);
        dio_gFormDataSize = 4;
        break;
    case FORM_BLOCK2:
        block(read_fixed(2));
        break;
    case FORM_BLOCK4:
        block(read_fixed(4));
        break;
    case FORM_BLOCK1:
        block(read_fixed(1));
        break;
    case FORM_BLOCK:
    case FORM_EXPRLOC:
        block(dio_ReadULEB128());
        break;
    case FORM_DATA2:
    case FORM_DATA4:
    case FORM_DATA8:
    case FORM_REF_SIG8:
    case FORM_DATA1:
    case FORM_FLAG: {
        int size = form == FORM_DATA2 ? 2 : form == FORM_DATA4 ? 4 : form == FORM_DATA1 || form == FORM_FLAG ? 1 : 8;
        // The check comes before the pointer is taken. The pointer shows the raw bytes in file
        // order, for callers that take data as a block, while dio_gFormData holds the number.
        need(static_cast<uint64_t>(size));
        dio_gFormDataAddr = sData + sDataPos;
        dio_gFormData = read_fixed(size);
        dio_gFormDataSize = static_cast<uint64_t>(size);
        break;
    }
    case FORM_SDATA:
        dio_gFormData = static_cast<uint64_t>(dio_ReadS8LEB128());
        dio_gFormDataSize = 8;
        break;
    case FORM_UDATA:
        dio_gFormData = dio_ReadU8LEB128();
        dio_gFormDataSize = 8;
        break;
    case FORM_STRING: {
        // The start is saved because dio_ReadString returns null for an empty string. The size
        // counts the terminator: "ab" gives 3 and an empty string 1.
        const uint8_t* p = sData + sDataPos;
        dio_ReadString();
        dio_gFormDataAddr = p;
        dio_gFormDataSize = sData + sDataPos - p;
        break;
    }
    case FORM_STRP: {
        uint64_t offset = read_relocated(&dio_gFormSection, offset_size());
        read_table_string(sSection->file, offset, "Invalid FORM_STRP attribute", measure);
        break;
    }
    case FORM_GNU_STRP_ALT: {
        uint64_t offset = read_relocated(&dio_gFormSection, offset_size());
        // The offset refers to the string table of the separate dwz file, so the lookup and the
        // cache it fills belong to that file.
        ElfFile* dwz = sSection->file->dwz_file;
        if (dwz == nullptr)
            str_exception(errno != 0 ? errno : ERR_INV_DWARF, "Cannot open DWZ file");
        read_table_string(dwz, offset, "Invalid FORM_STRP_ALT attribute", measure);
        break;
    }
    case FORM_REF_ADDR:
        // The section's address is added so that the result is the same kind of ID that
        // unit-relative references yield.
        dio_gFormData = read_relocated(&dio_gFormSection, sRefAddressSize) + sSection->address;
        dio_gFormDataSize = static_cast<uint64_t>(sRefAddressSize);
        break;
    case FORM_REF1:
        unit_reference(attr, read_fixed(1));
        break;
    case FORM_REF2:
        unit_reference(attr, read_fixed(2));
        break;
    case FORM_REF4:
        unit_reference(attr, read_fixed(4));
        break;
    case FORM_REF8:
        unit_reference(attr, read_fixed(8));
        break;
    case FORM_REF_UDATA:
        unit_reference(attr, dio_ReadULEB128());
        break;
    case FORM_SEC_OFFSET: {
        int size = offset_size();
        need(static_cast<uint64_t>(size));
        dio_gFormDataAddr = sData + sDataPos;
        dio_gFormData = read_relocated(&dio_gFormSection, size);
        dio_gFormDataSize = static_cast<uint64_t>(size);
        break;
    }
    case FORM_FLAG_PRESENT:
        // The presence of the attribute is the value; no bytes are stored in the entry, so the
        // cursor stays.
        dio_gFormData = 1;
        dio_gFormDataAddr = sData + sDataPos;
        dio_gFormDataSize = 0;
        break;
    case FORM_GNU_REF_ALT: {
        int size = offset_size();
        dio_gFormData = read_relocated(&dio_gFormSection, size) + sSection->address;
        dio_gFormDataSize = static_cast<uint64_t>(size);
        break;
    }
    default:
        str_fmt_exception(ERR_INV_DWARF, "Invalid FORM code 0x%04x", form);
    }
}

} // namespace

// Returns null for an unknown code. The table is sorted by code without duplicates, as the loader
// leaves it, and the search depends on that. With codes 1, 2, 5, code 2 is found in slot 1
// directly; code 5 exceeds the count of 3 and is found by halving.
DioAbbreviation* dio_FindAbbreviation(const DioUnitDescriptor* unit, uint32_t code) {
    DioAbbreviation** t = unit->abbrev_table;
    uint32_t n = unit->abbrev_table_size;
    if (n == 0)
        return nullptr;
    // Codes are dense from 1 in nearly every table: try the direct slot first.
    if (code >= 1 && code <= n && t[code - 1]->code == code)
        return t[code - 1];
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (t[mid]->code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && t[lo]->code == code ? t[lo] : nullptr;
}

// Reads one entry at the cursor; 0 means a null entry, 1 a real one. With filter 0 the callback
// gets attribute 0 with form 3 or 2 first, telling whether the abbreviation has children, then the
// attributes, then attribute 0 with form 0. With a filter it gets only the named attribute and the
// linking ones, without these markers.
int dio_ReadEntry(DioEntryCallback callback, uint16_t attr_filter) {
    dio_gEntryPos = sDataPos;
    uint64_t entry_end = 0;
    uint16_t tag;
    DioAbbreviation* abbrev = nullptr;
    bool v1 = sUnit != nullptr && sUnit->version < 2;
    if (v1) {
        uint32_t length = dio_ReadU4();
        // A version 1 entry shorter than 8 bytes is a null entry. The length counts its own 4
        // bytes: length 6 leaves 2 padding bytes to pass, while 4 or less moves only past the
        // length field.
        if (length < 8) {
            if (length > 4)
                dio_SetPos(dio_gEntryPos + length);
            return 0;
        }
        entry_end = dio_gEntryPos + length;
        if (entry_end > sDataLen)
            end_of_file();
        tag = dio_ReadU2();
    } else {
        uint32_t code = dio_ReadULEB128();
        if (code == 0)
            return 0;
        if (sUnit != nullptr)
            abbrev = dio_FindAbbreviation(sUnit, code);
        if (abbrev == nullptr)
            dwarf_error("Invalid abbreviation code");
        tag = abbrev->tag;
        dio_gEntryHasChildren = abbrev->children != 0;
    }
    bool unit_entry = is_unit_tag(tag);
    if (attr_filter == 0 && callback != nullptr)
        callback(tag, 0, abbrev != nullptr && abbrev->children ? 3 : 2);

    // Reads an attribute and hands it on.
    auto deliver = [&](uint16_t attr, uint16_t form, bool measure) {
        read_attribute(attr, form, measure);
        // A version 1 unit has no length in a header. The unit entry's sibling points just past
        // the unit, so taking away the section address and the unit's offset gives its size. This
        // happens before the callback runs, which can then rely on the size.
        if (unit_entry && attr == 1 && sUnit != nullptr && sUnit->unit_size == 0) {
            dio_ChkRef(form);
            sUnit->unit_size = static_cast<uint32_t>(dio_gFormData - sSection->address - sUnit->unit_offset);
        }
        if (callback != nullptr)
            callback(tag, attr, form);
    };
    // The fast path needs the very callback the plans were made for; another callback may need
    // attributes these plans step over.
    if (!v1 && attr_filter == 0 && callback != nullptr && callback == sEntryCallback) {
        const uint8_t* plan = plan_of(abbrev);
        for (uint32_t index = 0; index < abbrev->attr_cnt; index += 2) {
            uint16_t attr = abbrev->attrs[index];
            uint16_t form = abbrev->attrs[index + 1];
            uint8_t step = plan[index / 2];
            // Tested first because the value is a count above kPlanSkip, not one of the named
            // steps. kPlanSkip itself steps over 0 bytes, for a flag that is merely present.
            if (step >= kPlanSkip) {
                dio_Skip(step - kPlanSkip);
                continue;
            }
            if (step == kPlanSkipLeb) {
                skip_form(form);
                continue;
            }
            bool measure = step != kPlanReadString || measured(attr);
            if (step == kPlanIndirect) {
                uint32_t f = dio_ReadULEB128();
                // Cutting a larger code to 16 bits could turn it into a valid form, as 0x10006
                // into 0x0006. It becomes 0xffff instead, which the readers refuse.
                form = f > 0xffff ? 0xffff : static_cast<uint16_t>(f);
                if (passed_over(attr, form) && skip_form(form))
                    continue;
                measure = measured(attr);
            }
            deliver(attr, form, measure);
        }
    } else if (!v1 && attr_filter == AT_sibling) {
        // Runs of values of fixed size are stepped over at once.
        const uint8_t* plan = sibling_plan_of(abbrev);
        uint64_t skip = 0;
        for (uint32_t index = 0; index < abbrev->attr_cnt; index += 2) {
            uint8_t step = plan[index / 2];
            if (step >= kSiblingSkip) {
                // For data1, data4 and a 4-byte strp in a row this adds up to 9 and costs one
                // bounds check. The sum must be applied before anything reads at the cursor, and
                // once more after the loop for a run that ends the entry.
                skip += step - kSiblingSkip;
                continue;
            }
            if (skip != 0) {
                dio_Skip(static_cast<int64_t>(skip));
                skip = 0;
            }
            uint16_t attr = abbrev->attrs[index];
            uint16_t form = abbrev->attrs[index + 1];
            if (step == kSiblingIndirect) {
                uint32_t f = dio_ReadULEB128();
                form = f > 0xffff ? 0xffff : static_cast<uint16_t>(f);
                if (attr != AT_sibling && !always_wanted(attr) && skip_form(form))
                    continue;
            } else if (step == kSiblingSkipForm && skip_form(form)) {
                continue;
            }
            deliver(attr, form, true);
        }
        if (skip != 0)
            dio_Skip(static_cast<int64_t>(skip));
    } else {
        uint32_t index = 0;
        for (;;) {
            uint16_t attr, form;
            if (v1) {
                if (sDataPos + 2 > entry_end)
                    break;
                uint16_t w = dio_ReadU2();
                // Version 1 packs both codes into one 16-bit word, with the form in the low 4
                // bits: 0x0012 is attribute 1 with form 2.
                attr = static_cast<uint16_t>(w >> 4);
                form = static_cast<uint16_t>(w & 0xf);
            } else {
                if (index >= abbrev->attr_cnt)
                    break;
                attr = abbrev->attrs[index];
                form = abbrev->attrs[index + 1];
                index += 2;
                if (form == FORM_INDIRECT) {
                    uint32_t f = dio_ReadULEB128();
                    form = f > 0xffff ? 0xffff : static_cast<uint16_t>(f);
                }
            }
            bool wanted = attr_filter == 0 || attr == attr_filter || always_wanted(attr);
            // An unknown form makes skip_form return false, so even an unwanted attribute goes on
            // to be read and rejected there; its size is unknown and the rest of the entry could
            // not be found.
            if (!wanted && skip_form(form))
                continue;
            // Filtered reads always measure strings; the unmeasured list applies to full reads
            // only.
            deliver(attr, form, attr_filter != 0 || measured(attr));
        }
    }
    if (v1) {
        // Attributes must not run past the length the entry declared. A single byte left over, too
        // short for another attribute word, is passed by moving to the declared end.
        if (sDataPos > entry_end)
            dwarf_error("Invalid entry length");
        sDataPos = entry_end;
    }
    if (attr_filter == 0) {
        // Without that size dio_ReadUnit has no way to tell where the unit ends.
        if (unit_entry && sUnit != nullptr && sUnit->unit_size == 0)
            dwarf_error("Missing compilation unit sibling attribute");
        if (callback != nullptr)
            callback(tag, 0, 0);
    }
    return 1;
}

// Reads the header at the cursor into unit and makes it the current unit, leaving the cursor at
// the first entry. The descriptor is cleared first, so earlier contents are lost. References and
// entries read afterwards use its sizes, and it must stay alive until the section is left or
// another unit takes its place.
void dio_ReadUnitHeader(DioUnitDescriptor* unit) {
    memset(unit, 0, sizeof(*unit));
    unit->section = sSection;
    unit->unit_offset = sDataPos;
    sUnit = unit;
    // Version 1 data has no unit header and no abbreviations: nothing is read, and unit_size stays
    // 0 until the unit entry supplies it.
    if (sSection->name != nullptr && strcmp(sSection->name, ".debug") == 0) {
        unit->version = 1;
        unit->address_size = 4;
        sAddressSize = 4;
        sRefAddressSize = 4;
        return;
    }
    int offset_size = 4;
    uint64_t length = dio_ReadInitialLength(&offset_size);
    // The header is 4 bytes of length, 2 of version, 4 of abbreviation offset and 1 of address
    // size: 11. The 64-bit format has 12 + 2 + 8 + 1 = 23. A type unit adds an 8-byte signature
    // and an offset of 4 or 8.
    uint32_t header = 11;
    if (offset_size == 8) {
        unit->is_64bit = 1;
        header = 23;
        // Tested before 12 is added, since a length near the top of 64 bits would wrap to a small
        // size and pass the later checks.
        if (length > sDataLen)
            dwarf_error("Invalid unit length");
        // unit_size counts the length field too, so unit_offset + unit_size is where the next unit
        // starts.
        unit->unit_size = length + 12;
    } else {
        unit->unit_size = length + 4;
    }
    bool types = sSection->name != nullptr && strcmp(sSection->name, ".debug_types") == 0;
    if (types)
        header += unit->is_64bit ? 16 : 12;
    unit->header_size = header;
    // A unit must at least hold its header and lie inside its section;
    // anything else cannot be stepped over and is refused here.
    if (unit->unit_size > sDataLen - unit->unit_offset) {
        unit->unit_size = 0;
        end_of_file();
    }
    if (unit->unit_size < header)
        dwarf_error("Invalid unit length");
    unit->version = dio_ReadU2();
    // DWARF 5 moved the header fields; reading such a unit as an older one
    // would give wrong entries, so only versions 2 to 4 are read.
    if (unit->version < 2 || unit->version > 4)
        str_fmt_exception(ERR_INV_DWARF, "Unsupported DWARF version %u", unit->version);
    uint64_t abbrev_offset = read_relocated(nullptr, unit->is_64bit ? 8 : 4);
    DioFileCache* cache = sSection->file->dwarf_io_cache;
    // Tables are filed by their offset within the section, so the section's own address is taken
    // off the relocated value.
    unit->abbrev_offset = abbrev_offset - (cache != nullptr ? cache->abbrev_addr : 0);
    unit->address_size = dio_ReadU1();
    if (types) {
        unit->type_signature = dio_ReadU8();
        unit->type_offset = unit->is_64bit ? dio_ReadU8() : dio_ReadU4();
        // The type must be an entry of this unit: not inside the header and not at or past the
        // end.
        if (unit->type_offset < header || unit->type_offset >= unit->unit_size)
            dwarf_error("Invalid type unit offset");
    }
    DioAbbrevTable* table = nullptr;
    if (cache != nullptr && cache->abbrev_hash != nullptr) {
        // Must use the same bucket formula as dio_LoadAbbrevTable. If the tables were not loaded,
        // table stays null and the unit is refused below.
        table = cache->abbrev_hash[(unit->abbrev_offset / 16) % kDioAbbrevHashSize];
        while (table != nullptr && table->offset != unit->abbrev_offset) table = table->next;
    }
    if (table == nullptr) {
        unit->abbrev_table = nullptr;
        unit->abbrev_table_size = 0;
        dwarf_error("Invalid abbreviation table offset");
    }
    unit->abbrev_table = table->entries;
    unit->abbrev_table_size = table->size;
    // Address sizes are limited to those read_relocated accepts, so a bad one is reported here and
    // not at some later address.
    if (unit->address_size != 2 && unit->address_size != 4 && unit->address_size != 8)
        str_exception(ERR_INV_DWARF, "Invalid data size");
    set_ref_address_size(unit);
}

// Reads a whole unit and passes its entries to callback. The loop goes by position and ignores the
// result of dio_ReadEntry, so null entries between siblings and padding at the end do not stop it.
void dio_ReadUnit(DioUnitDescriptor* unit, DioEntryCallback callback) {
    dio_ReadUnitHeader(unit);
    for (;;) {
        // The size is looked at on each turn because a version 1 unit gets it only while its first
        // entry is read.
        if (unit->unit_size != 0 && sDataPos >= unit->unit_offset + unit->unit_size)
            break;
        if (unit->unit_size == 0 && sDataPos >= sDataLen)
            end_of_file();
        dio_ReadEntry(callback, 0);
    }
    // The last entry must end exactly at the unit's end; one that runs over it means the length
    // and the entries disagree.
    if (sDataPos > unit->unit_offset + unit->unit_size)
        dwarf_error("Invalid unit length");
    sUnit = nullptr;
}

// Reads the file's abbreviation section into tables hashed by offset; later calls return at once.
// It uses the cursor and leaves it exited, so it must not be called between entering a section and
// reading from it.
void dio_LoadAbbrevTable(ElfFile* file) {
    DioFileCache* cache = file_cache(file);
    if (cache->abbrev_hash != nullptr)
        return;
    // Set before anything is read, so a file without the section is not searched again; its units
    // then fail to find their table.
    cache->abbrev_hash = static_cast<DioAbbrevTable**>(loc_alloc_zero(sizeof(DioAbbrevTable*) * kDioAbbrevHashSize));
    ElfSection* section = nullptr;
    // Starts at 1 because entry 0 of an ELF section table is reserved and names no section.
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (s->name == nullptr || strcmp(s->name, ".debug_abbrev") != 0)
            continue;
        if (section != nullptr)
            dwarf_error("More then one .debug_abbrev section in a file");
        section = s;
    }
    if (section == nullptr)
        return;
    cache->abbrev_addr = section->address;
    if (elf_load(section) < 0)
        exception(errno);

    ExitGuard exit_guard;
    StagedAbbrevs staged;
    sSection = section;
    sData = section->data;
    sDataLen = section->size;
    sDataPos = 0;
    sBigEndian = file->big_endian;
    sAddressSize = sRefAddressSize = file->elf64 ? 8 : 4;
    sUnit = nullptr;

    uint64_t table_offset = 0;
    for (;;) {
        uint32_t code = dio_ReadULEB128();
        // Code 0 closes a table. Sorting makes the binary search possible, and equal codes then
        // stand side by side, so comparing neighbours finds any duplicate. Extra zero bytes
        // between or after tables simply make empty tables.
        if (code == 0) {
            std::sort(AbbrevBuf.begin(), AbbrevBuf.end(),
                      [](const DioAbbreviation* a, const DioAbbreviation* b) { return a->code < b->code; });
            for (size_t i = 1; i < AbbrevBuf.size(); i++) {
                if (AbbrevBuf[i]->code == AbbrevBuf[i - 1]->code)
                    dwarf_error("Invalid abbreviation table");
            }
            auto* t = static_cast<DioAbbrevTable*>(loc_alloc_zero(sizeof(DioAbbrevTable)));
            t->offset = table_offset;
            t->size = static_cast<uint32_t>(AbbrevBuf.size());
            if (t->size != 0) {
                t->entries = static_cast<DioAbbreviation**>(loc_alloc(sizeof(DioAbbreviation*) * t->size));
                // The table now owns the declarations. Nothing that can fail stands between this
                // copy and the clear below; otherwise the staging guard would free entries the
                // table still points to.
                memcpy(t->entries, AbbrevBuf.data(), sizeof(DioAbbreviation*) * t->size);
            }
            AbbrevBuf.clear();
            // Tables whose offsets differ only in the low 4 bits share a bucket: 0x120 and 0x12f
            // both give 0x12 before the remainder. The full offset is compared on lookup.
            DioAbbrevTable** bucket = cache->abbrev_hash + (table_offset / 16) % kDioAbbrevHashSize;
            t->next = *bucket;
            *bucket = t;
            if (sDataPos >= sDataLen)
                return;
            // The next table starts right after the closing zero, which is the offset units refer
            // to it by.
            table_offset = sDataPos;
            continue;
        }
        if (code > 0xffffff)
            dwarf_error("Invalid abbreviation table");
        uint16_t tag = static_cast<uint16_t>(dio_ReadULEB128());
        uint8_t children = dio_ReadU1() != 0 ? 1 : 0;
        AttrBuf.clear();
        for (;;) {
            uint32_t attr = dio_ReadULEB128();
            uint32_t form = dio_ReadULEB128();
            // Only a pair of zeros ends the list; a single zero in a pair is kept as a normal
            // code.
            if (attr == 0 && form == 0)
                break;
            if (attr > 0xffff || form > 0xffff)
                dwarf_error("Invalid abbreviation table");
            if (AttrBuf.size() + 2 > AttrBuf.capacity())
                AttrBuf.reserve(AttrBuf.capacity() + 256);
            AttrBuf.push_back(static_cast<uint16_t>(attr));
            AttrBuf.push_back(static_cast<uint16_t>(form));
        }
        size_t n = AttrBuf.size();
        // One block holds the declaration, its n codes and two plans of n / 2 bytes each. Three
        // attributes give n = 6: 12 bytes of codes and 3 + 3 of plans. The 16-bit codes come first
        // to stay aligned, and a single free releases it all.
        auto* a = static_cast<DioAbbreviation*>(loc_alloc(sizeof(DioAbbreviation) + sizeof(uint16_t) * n + n));
        a->code = code;
        a->tag = tag;
        a->children = children;
        a->attr_cnt = static_cast<uint32_t>(n);
        a->attrs = reinterpret_cast<uint16_t*>(a + 1);
        a->plan = reinterpret_cast<uint8_t*>(a->attrs + n);
        // The block is not zeroed, so both keys are cleared by hand; key 0 marks a plan whose
        // bytes are not filled in yet.
        a->plan_key = 0;
        a->sibling_plan = a->plan + n / 2;
        a->sibling_plan_key = 0;
        if (n != 0)
            memcpy(a->attrs, AttrBuf.data(), sizeof(uint16_t) * n);
        AbbrevBuf.push_back(a);
    }
}

// Returns the address and size of the file's string table, loading it on the first call. It keeps
// a pointer to the section's data instead of a copy.
void dio_LoadStringTable(ElfFile* file, uint64_t* address, uint32_t* size) {
    DioFileCache* cache = file_cache(file);
    if (cache->strings == nullptr) {
        ElfSection* section = nullptr;
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            if (s->name == nullptr || strcmp(s->name, ".debug_str") != 0)
                continue;
            if (section != nullptr)
                dwarf_error("More then one .debug_str section in a file");
            section = s;
        }
        if (section == nullptr)
            dwarf_error("Section .debug_str not found");
        // Offsets into the table are 32-bit sizes here; a larger table
        // would silently lose its tail.
        if (section->size > 0xffffffffu)
            dwarf_error("Invalid .debug_str section size");
        if (elf_load(section) < 0)
            str_exception(errno, "Cannot read .debug_str section");
        if (section->data == nullptr)
            dwarf_error("Section .debug_str not found");
        cache->strings_addr = section->address;
        cache->strings_size = static_cast<uint32_t>(section->size);
        // With a zero as the last byte, a string starting anywhere in the table ends inside it,
        // which is what lets read_table_string leave out the search.
        cache->strings_terminated = section->size != 0 && section->data[section->size - 1] == 0;
        // Set last, because a pointer that is not null means the other fields are valid. After a
        // failure above it is still null and the next call tries again.
        cache->strings = section->data;
    }
    *address = cache->strings_addr;
    *size = cache->strings_size;
}

// Frees the file's tables and cache; a second call finds null and does nothing. The string table
// is not freed here, as its bytes belong to the section. Unit descriptors of this file keep
// pointers into the freed tables and must not be used to read entries afterwards.
void dio_CloseELF(ElfFile* file) {
    DioFileCache* cache = file->dwarf_io_cache;
    if (cache == nullptr)
        return;
    if (cache->abbrev_hash != nullptr) {
        for (int i = 0; i < kDioAbbrevHashSize; i++) {
            DioAbbrevTable* t = cache->abbrev_hash[i];
            while (t != nullptr) {
                // Taken before the table is freed, since the link is stored inside it.
                DioAbbrevTable* next = t->next;
                for (uint32_t k = 0; k < t->size; k++) free_abbreviation(t->entries[k]);
                loc_free(t->entries);
                loc_free(t);
                t = next;
            }
        }
        loc_free(cache->abbrev_hash);
    }
    loc_free(cache);
    file->dwarf_io_cache = nullptr;
}

// The dio_Chk functions are meant for callbacks, which pass the form they were given before using
// the dio_gForm values. A data1 value counts as a flag too.
void dio_ChkFlag(uint16_t form) {
    if (form != FORM_DATA1 && form != FORM_FLAG && form != FORM_FLAG_PRESENT)
        dwarf_error("FORM_FLAG expected");
}

// FORM_REF_SIG8 and FORM_GNU_REF_ALT are refused: one holds a type signature and the other refers
// to an entry of another file, so neither is an ID in this section.
void dio_ChkRef(uint16_t form) {
    switch (form) {
    case FORM_REF:
    case FORM_REF_ADDR:
    case FORM_REF1:
    case FORM_REF2:
    case FORM_REF4:
    case FORM_REF8:
    case FORM_REF_UDATA:
        return;
    default:
        dwarf_error("FORM_REF expected");
    }
}

void dio_ChkAddr(uint16_t form) {
    if (form != FORM_ADDR)
        dwarf_error("FORM_ADDR expected");
}

// A section offset counts as data because older DWARF versions wrote such offsets as data4 or
// data8. Its number is in dio_gFormData like the others.
void dio_ChkData(uint16_t form) {
    switch (form) {
    case FORM_DATA2:
    case FORM_DATA4:
    case FORM_DATA8:
    case FORM_DATA1:
    case FORM_SDATA:
    case FORM_UDATA:
    case FORM_SEC_OFFSET:
        return;
    default:
        dwarf_error("FORM_DATA expected");
    }
}

// Data forms are accepted beside the blocks because the reader also leaves a pointer to their raw
// bytes. SDATA and UDATA set no pointer and are refused.
void dio_ChkBlock(uint16_t form, const uint8_t** addr, uint64_t* size) {
    switch (form) {
    case FORM_BLOCK2:
    case FORM_BLOCK4:
    case FORM_DATA2:
    case FORM_DATA4:
    case FORM_DATA8:
    case FORM_BLOCK:
    case FORM_BLOCK1:
    case FORM_DATA1:
    case FORM_SEC_OFFSET:
    case FORM_EXPRLOC:
        *addr = dio_gFormDataAddr;
        *size = dio_gFormDataSize;
        return;
    default:
        dwarf_error("FORM_BLOCK expected");
    }
}

// The three forms leave a pointer to the characters in dio_gFormDataAddr, so callers need not know
// whether the string stood in the entry or in a table.
void dio_ChkString(uint16_t form) {
    if (form != FORM_STRING && form != FORM_STRP && form != FORM_GNU_STRP_ALT)
        dwarf_error("FORM_STRING expected");
}
