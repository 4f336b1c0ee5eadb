// The DWARF section reader: one cursor over one debug section at a time, in
// module statics, reading integers in the file's byte order, LEB128 numbers,
// relocated addresses and offsets, strings, unit headers, abbreviation tables
// and debug-information entries with their attributes. Every failure of the
// cursor is raised through the trap chain; only the LEB128 decoder of other
// buffers returns its error. Dispatch thread only; not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/dwarf/dwarf_codes.h"
#include "services/elf/elf.h"

// One abbreviation declaration. `attrs` holds `attr_cnt` values: attribute
// and form codes alternating, in declaration order.
struct DioAbbreviation {
    uint32_t code; // abbreviation code
    uint16_t tag;
    uint8_t children;  // 0 or 1
    uint32_t attr_cnt; // twice the number of attributes
    uint16_t* attrs;   // in the same allocation as the record
    // How entries read without an attribute filter by the callback named to
    // dio_SetEntryAttributes treat each attribute, one byte an attribute in
    // the same allocation; made again when that set changes (`plan_key`).
    uint8_t* plan;
    uint32_t plan_key;
    // The same for entries read with the attribute filter 0x01, which step
    // over an entry for its sibling; made again when the unit's sizes of
    // addresses and offsets differ (`sibling_plan_key`).
    uint8_t* sibling_plan;
    uint32_t sibling_plan_key;
};

// One abbreviation table of ".debug_abbrev". Tables keep their declarations
// sorted by code, so that a table costs what it declares whatever the codes
// are; `size` counts the declarations.
struct DioAbbrevTable {
    uint64_t offset;           // offset of the table in the section
    uint32_t size;             // declarations in `entries`
    DioAbbreviation** entries; // sorted by code
    DioAbbrevTable* next;      // next table in the same bucket
};

// One unit header; the object cache keeps a copy in each unit.
struct DioUnitDescriptor {
    ElfSection* section;
    uint16_t version; // 1 for a DWARF 1 ".debug" section
    uint8_t is_64bit; // offsets of 8 bytes
    uint8_t address_size;
    uint64_t unit_offset;   // offset of the unit header in its section
    uint64_t unit_size;     // whole unit including its length field; 0 while unknown
    uint64_t abbrev_offset; // relative to the start of ".debug_abbrev"
    uint64_t type_signature;
    uint64_t type_offset;           // of the type entry, relative to the unit
    DioAbbreviation** abbrev_table; // the unit's declarations sorted by code
    uint32_t abbrev_table_size;     // declarations in `abbrev_table`
    uint32_t header_size;           // bytes of the header; no entry starts inside it
};

enum { kDioAbbrevHashSize = 127 };

// Per-file record of the reader, kept in ElfFile::dwarf_io_cache.
struct DioFileCache {
    const uint8_t* strings; // loaded ".debug_str", null until loaded
    uint64_t strings_addr;  // its link-time address
    uint32_t strings_size;
    uint8_t strings_terminated;   // the table ends with a zero: every string in it ends
    DioAbbrevTable** abbrev_hash; // kDioAbbrevHashSize buckets, null until loaded
    uint64_t abbrev_addr;         // link-time address of ".debug_abbrev"
};

// Results of the last attribute read.
extern uint64_t dio_gEntryPos;
// Whether the last entry read declares children (DWARF 2 to 4).
extern bool dio_gEntryHasChildren;
extern uint64_t dio_gFormData;
extern uint64_t dio_gFormDataSize;
extern const uint8_t* dio_gFormDataAddr;
extern ElfSection* dio_gFormSection;

// The relocation of a value read at `offset` of `section` (`buf` holds the
// value as read, in host byte order, `size` bytes); the relocated value is
// written back, and `*target` (when not null) names the section the value
// refers to. Until one is installed no value is relocated.
typedef void (*DioRelocator)(ElfSection* section, uint64_t offset, void* buf, size_t size, ElfSection** target);
void dio_set_relocator(DioRelocator relocator);

typedef void (*DioEntryCallback)(uint16_t tag, uint16_t attr, uint16_t form);

// Deepest nesting of entries any reader follows; deeper trees are refused.
inline constexpr unsigned kDioMaxDepth = 256;

void dio_EnterSection(DioUnitDescriptor* unit, ElfSection* section, uint64_t offset);
void dio_ExitSection();
uint64_t dio_GetPos();
const uint8_t* dio_GetDataPtr();
void dio_Skip(int64_t count);
void dio_SetPos(uint64_t offset);
void dio_Read(void* buffer, uint64_t count);

uint8_t dio_ReadU1();
uint16_t dio_ReadU2();
uint32_t dio_ReadU4();
uint64_t dio_ReadU8();
// One LEB128 number as decoded: its groups in 64 bits (groups past bit 63
// dropped), the bit count its groups make, its last byte (whose bit 6 is the
// sign of a signed number) and its length in bytes.
struct DioLeb128 {
    uint64_t value;
    unsigned bits;
    uint8_t last;
    size_t size;
};
// Decodes the LEB128 number at the start of the `len` bytes at `p`, reading
// at most `max_size` bytes of it. The one reader here that returns its
// failure, for callers that raise their own error: returns 0, or -1 with
// errno ENODATA when the bytes end inside the number, or EOVERFLOW when it
// runs on past `max_size` bytes (checked first).
int dio_DecodeLEB128(const uint8_t* p, size_t len, size_t max_size, DioLeb128* out);
// The value of a decoded signed number, sign-extended from its bit count
// when that is below `width` (32 or 64).
uint64_t dio_SignExtendLEB128(const DioLeb128& n, unsigned width);

uint32_t dio_ReadULEB128();
int32_t dio_ReadSLEB128();
uint64_t dio_ReadU8LEB128();
int64_t dio_ReadS8LEB128();
uint64_t dio_ReadAddressX(ElfSection** section, int size);
uint64_t dio_ReadAddress(ElfSection** section);
const char* dio_ReadString();
// The initial length of a unit or a set: a 32-bit length, or the escape
// 0xffffffff and a 64-bit length. `offset_size` gets the size (4 or 8) of
// the section offsets that follow.
uint64_t dio_ReadInitialLength(int* offset_size);

// The head of one set of ".debug_pubnames", ".debug_pubtypes" or
// ".debug_aranges": its length, version and unit.
struct DioSetHeader {
    uint64_t next;            // where the following set starts, clipped to the section's end
    uint16_t version;         // the set's version
    int offset_size;          // 4 or 8
    uint64_t unit_offset;     // of the set's unit in ".debug_info"
    ElfSection* unit_section; // the section a relocation put it in, or null
};
// Reads the head of the set at the position. False, with the position at
// the next set, for a version other than 2: the readers step over those.
bool dio_ReadSetHeader(uint64_t section_size, DioSetHeader* header);

// One entry of a DWARF 2 to 4 range list or location list: a pair of
// addresses of `address_size` bytes, relative to the base address. Base
// address selection entries on the way set `*base` and are stepped over.
struct DioAddressListEntry {
    uint64_t start;            // first address, relative to the base
    uint64_t end;              // address past the last, relative to the base
    ElfSection* start_section; // the section a relocation put `start` in, or null
    ElfSection* end_section;   // the same for `end`
};
// Reads the entry at the position; false at the end-of-list entry.
bool dio_ReadAddressListEntry(int address_size, uint64_t* base, DioAddressListEntry* entry);

void dio_ReadAttribute(uint16_t attr, uint16_t form);
int dio_ReadEntry(DioEntryCallback callback, uint16_t attr_filter);
// Entry readers that only note whether an attribute is there (the object
// cache with linkage names) name such attributes here, up to four, or none
// with a count of 0. Until the set changes, entries read without an
// attribute filter check that their ".debug_str" strings lie in the table as
// always, but do not measure them when the table ends with a zero: the
// string is at dio_gFormDataAddr and dio_gFormDataSize stays 0.
void dio_SetUnmeasuredStrings(const uint16_t* attrs, unsigned count);
// An entry callback that acts on some attributes only names those below
// 0x100 here (a count of 0 names no callback). Until the set changes,
// entries of DWARF 2 to 4 read with that callback and without an attribute
// filter step over its other attributes below 0x100 when their form holds a
// constant or a flag, which has nothing to check, without calling back.
void dio_SetEntryAttributes(DioEntryCallback callback, const uint16_t* attrs, unsigned count);
void dio_ReadUnit(DioUnitDescriptor* unit, DioEntryCallback callback);
// Reads only the header of the unit at the position into the descriptor and
// finds its abbreviations, leaving the position at the first entry. Raises
// for a header that cannot be read; `unit_size` is set as soon as the length
// is known, so that a caller can step over the unit.
void dio_ReadUnitHeader(DioUnitDescriptor* unit);
// The declaration of `code` in the unit's table, or null.
DioAbbreviation* dio_FindAbbreviation(const DioUnitDescriptor* unit, uint32_t code);

void dio_LoadAbbrevTable(ElfFile* file);
void dio_LoadStringTable(ElfFile* file, uint64_t* address, uint32_t* size);
void dio_CloseELF(ElfFile* file);

void dio_ChkFlag(uint16_t form);
void dio_ChkRef(uint16_t form);
void dio_ChkAddr(uint16_t form);
void dio_ChkData(uint16_t form);
void dio_ChkBlock(uint16_t form, const uint8_t** addr, uint64_t* size);
void dio_ChkString(uint16_t form);
