// Helpers of the DWARF reader tests: fixture paths, the DWARF names that
// llvm-dwarfdump prints, a dump of what the object cache and the section
// reader see of a file, and the same read from llvm-dwarfdump's output.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_io.h"
#include "services/elf/elf.h"

namespace dwarf_test {

inline std::string fixture(const std::string& name) { return std::string(VYR_DWARF_FIXTURES) + "/" + name; }
inline std::string elf_fixture(const std::string& name) { return std::string(VYR_ELF_FIXTURES) + "/" + name; }

// Runs the command through popen and returns all that it wrote to standard output. The result is
// an empty string both when popen fails and when the command prints nothing, so callers can't tell
// the two apart.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    // The output is taken in chunks of up to 64 KiB; the loop appends by length, so a short last
    // chunk adds just the bytes that were read.
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Pairs a numeric code with the spelling that llvm-dwarfdump uses for it, so that both dumps can
// be compared as plain strings.
struct Name {
    unsigned code;
    const char* name;
};

// name_of searches this table from the front and takes the first match, so the order of rows is
// free but a code must not be listed twice. A tag without a row still gets a usable name, made
// from its number.
inline const Name kTags[] = {
    {0x01, "DW_TAG_array_type"},
    {0x02, "DW_TAG_class_type"},
    {0x03, "DW_TAG_entry_point"},
    {0x04, "DW_TAG_enumeration_type"},
    {0x05, "DW_TAG_formal_parameter"},
    {0x08, "DW_TAG_imported_declaration"},
    {0x0a, "DW_TAG_label"},
    {0x0b, "DW_TAG_lexical_block"},
    {0x0d, "DW_TAG_member"},
    {0x0f, "DW_TAG_pointer_type"},
    {0x10, "DW_TAG_reference_type"},
    {0x11, "DW_TAG_compile_unit"},
    {0x12, "DW_TAG_string_type"},
    {0x13, "DW_TAG_structure_type"},
    {0x15, "DW_TAG_subroutine_type"},
    {0x16, "DW_TAG_typedef"},
    {0x17, "DW_TAG_union_type"},
    {0x18, "DW_TAG_unspecified_parameters"},
    {0x19, "DW_TAG_variant"},
    {0x1a, "DW_TAG_common_block"},
    {0x1b, "DW_TAG_common_inclusion"},
    {0x1c, "DW_TAG_inheritance"},
    {0x1d, "DW_TAG_inlined_subroutine"},
    {0x1e, "DW_TAG_module"},
    {0x1f, "DW_TAG_ptr_to_member_type"},
    {0x20, "DW_TAG_set_type"},
    {0x21, "DW_TAG_subrange_type"},
    {0x22, "DW_TAG_with_stmt"},
    {0x23, "DW_TAG_access_declaration"},
    {0x24, "DW_TAG_base_type"},
    {0x25, "DW_TAG_catch_block"},
    {0x26, "DW_TAG_const_type"},
    {0x27, "DW_TAG_constant"},
    {0x28, "DW_TAG_enumerator"},
    {0x29, "DW_TAG_file_type"},
    {0x2a, "DW_TAG_friend"},
    {0x2b, "DW_TAG_namelist"},
    {0x2c, "DW_TAG_namelist_item"},
    {0x2d, "DW_TAG_packed_type"},
    {0x2e, "DW_TAG_subprogram"},
    {0x2f, "DW_TAG_template_type_parameter"},
    {0x30, "DW_TAG_template_value_parameter"},
    {0x31, "DW_TAG_thrown_type"},
    {0x32, "DW_TAG_try_block"},
    {0x33, "DW_TAG_variant_part"},
    {0x34, "DW_TAG_variable"},
    {0x35, "DW_TAG_volatile_type"},
    {0x36, "DW_TAG_dwarf_procedure"},
    {0x37, "DW_TAG_restrict_type"},
    {0x38, "DW_TAG_interface_type"},
    {0x39, "DW_TAG_namespace"},
    {0x3a, "DW_TAG_imported_module"},
    {0x3b, "DW_TAG_unspecified_type"},
    {0x3c, "DW_TAG_partial_unit"},
    {0x3d, "DW_TAG_imported_unit"},
    {0x3f, "DW_TAG_condition"},
    {0x40, "DW_TAG_shared_type"},
    {0x41, "DW_TAG_type_unit"},
    {0x42, "DW_TAG_rvalue_reference_type"},
    {0x43, "DW_TAG_template_alias"},
    {0x4106, "DW_TAG_GNU_template_template_param"},
    {0x4107, "DW_TAG_GNU_template_parameter_pack"},
    {0x4108, "DW_TAG_GNU_formal_parameter_pack"},
    {0x4109, "DW_TAG_GNU_call_site"},
    {0x410a, "DW_TAG_GNU_call_site_parameter"},
};

// DW_AT_linkage_name (0x6e) and DW_AT_MIPS_linkage_name (0x2007) are separate rows: the dumps
// compare the attribute code that is in the file, not its meaning.
inline const Name kAttrs[] = {
    {0x01, "DW_AT_sibling"},
    {0x02, "DW_AT_location"},
    {0x03, "DW_AT_name"},
    {0x09, "DW_AT_ordering"},
    {0x0b, "DW_AT_byte_size"},
    {0x0c, "DW_AT_bit_offset"},
    {0x0d, "DW_AT_bit_size"},
    {0x10, "DW_AT_stmt_list"},
    {0x11, "DW_AT_low_pc"},
    {0x12, "DW_AT_high_pc"},
    {0x13, "DW_AT_language"},
    {0x15, "DW_AT_discr"},
    {0x16, "DW_AT_discr_value"},
    {0x17, "DW_AT_visibility"},
    {0x18, "DW_AT_import"},
    {0x19, "DW_AT_string_length"},
    {0x1a, "DW_AT_common_reference"},
    {0x1b, "DW_AT_comp_dir"},
    {0x1c, "DW_AT_const_value"},
    {0x1d, "DW_AT_containing_type"},
    {0x1e, "DW_AT_default_value"},
    {0x20, "DW_AT_inline"},
    {0x21, "DW_AT_is_optional"},
    {0x22, "DW_AT_lower_bound"},
    {0x25, "DW_AT_producer"},
    {0x27, "DW_AT_prototyped"},
    {0x2a, "DW_AT_return_addr"},
    {0x2c, "DW_AT_start_scope"},
    {0x2e, "DW_AT_bit_stride"},
    {0x2f, "DW_AT_upper_bound"},
    {0x31, "DW_AT_abstract_origin"},
    {0x32, "DW_AT_accessibility"},
    {0x33, "DW_AT_address_class"},
    {0x34, "DW_AT_artificial"},
    {0x35, "DW_AT_base_types"},
    {0x36, "DW_AT_calling_convention"},
    {0x37, "DW_AT_count"},
    {0x38, "DW_AT_data_member_location"},
    {0x39, "DW_AT_decl_column"},
    {0x3a, "DW_AT_decl_file"},
    {0x3b, "DW_AT_decl_line"},
    {0x3c, "DW_AT_declaration"},
    {0x3d, "DW_AT_discr_list"},
    {0x3e, "DW_AT_encoding"},
    {0x3f, "DW_AT_external"},
    {0x40, "DW_AT_frame_base"},
    {0x41, "DW_AT_friend"},
    {0x42, "DW_AT_identifier_case"},
    {0x43, "DW_AT_macro_info"},
    {0x44, "DW_AT_namelist_item"},
    {0x45, "DW_AT_priority"},
    {0x46, "DW_AT_segment"},
    {0x47, "DW_AT_specification"},
    {0x48, "DW_AT_static_link"},
    {0x49, "DW_AT_type"},
    {0x4a, "DW_AT_use_location"},
    {0x4b, "DW_AT_variable_parameter"},
    {0x4c, "DW_AT_virtuality"},
    {0x4d, "DW_AT_vtable_elem_location"},
    {0x4e, "DW_AT_allocated"},
    {0x4f, "DW_AT_associated"},
    {0x50, "DW_AT_data_location"},
    {0x51, "DW_AT_byte_stride"},
    {0x52, "DW_AT_entry_pc"},
    {0x53, "DW_AT_use_UTF8"},
    {0x54, "DW_AT_extension"},
    {0x55, "DW_AT_ranges"},
    {0x56, "DW_AT_trampoline"},
    {0x57, "DW_AT_call_column"},
    {0x58, "DW_AT_call_file"},
    {0x59, "DW_AT_call_line"},
    {0x5a, "DW_AT_description"},
    {0x5b, "DW_AT_binary_scale"},
    {0x5c, "DW_AT_decimal_scale"},
    {0x5d, "DW_AT_small"},
    {0x5e, "DW_AT_decimal_sign"},
    {0x5f, "DW_AT_digit_count"},
    {0x60, "DW_AT_picture_string"},
    {0x61, "DW_AT_mutable"},
    {0x62, "DW_AT_threads_scaled"},
    {0x63, "DW_AT_explicit"},
    {0x64, "DW_AT_object_pointer"},
    {0x65, "DW_AT_endianity"},
    {0x66, "DW_AT_elemental"},
    {0x67, "DW_AT_pure"},
    {0x68, "DW_AT_recursive"},
    {0x69, "DW_AT_signature"},
    {0x6a, "DW_AT_main_subprogram"},
    {0x6b, "DW_AT_data_bit_offset"},
    {0x6c, "DW_AT_const_expr"},
    {0x6d, "DW_AT_enum_class"},
    {0x6e, "DW_AT_linkage_name"},
    {0x87, "DW_AT_noreturn"},
    {0x88, "DW_AT_alignment"},
    {0x8a, "DW_AT_deleted"},
    {0x8b, "DW_AT_defaulted"},
    {0x2007, "DW_AT_MIPS_linkage_name"},
    {0x2107, "DW_AT_GNU_vector"},
    {0x210f, "DW_AT_GNU_odr_signature"},
    {0x2110, "DW_AT_GNU_template_name"},
    {0x2111, "DW_AT_GNU_call_site_value"},
    {0x2112, "DW_AT_GNU_call_site_data_value"},
    {0x2113, "DW_AT_GNU_call_site_target"},
    {0x2114, "DW_AT_GNU_call_site_target_clobbered"},
    {0x2115, "DW_AT_GNU_tail_call"},
    {0x2116, "DW_AT_GNU_all_tail_call_sites"},
    {0x2117, "DW_AT_GNU_all_call_sites"},
    {0x2118, "DW_AT_GNU_all_source_call_sites"},
    {0x2119, "DW_AT_GNU_macros"},
    {0x211a, "DW_AT_GNU_deleted"},
    {0x2130, "DW_AT_GNU_dwo_name"},
    {0x2131, "DW_AT_GNU_dwo_id"},
    {0x2132, "DW_AT_GNU_ranges_base"},
    {0x2133, "DW_AT_GNU_addr_base"},
    {0x2134, "DW_AT_GNU_pubnames"},
    {0x2135, "DW_AT_GNU_pubtypes"},
    {0x2136, "DW_AT_GNU_discriminator"},
    {0x2137, "DW_AT_GNU_locviews"},
    {0x2138, "DW_AT_GNU_entry_view"},
};

// The last two rows are the GNU forms that refer to an alternate debug file as written by dwz;
// their values get the "alt" shapes in collect and llvm_value.
inline const Name kForms[] = {
    {0x01, "DW_FORM_addr"},       {0x03, "DW_FORM_block2"},        {0x04, "DW_FORM_block4"},
    {0x05, "DW_FORM_data2"},      {0x06, "DW_FORM_data4"},         {0x07, "DW_FORM_data8"},
    {0x08, "DW_FORM_string"},     {0x09, "DW_FORM_block"},         {0x0a, "DW_FORM_block1"},
    {0x0b, "DW_FORM_data1"},      {0x0c, "DW_FORM_flag"},          {0x0d, "DW_FORM_sdata"},
    {0x0e, "DW_FORM_strp"},       {0x0f, "DW_FORM_udata"},         {0x10, "DW_FORM_ref_addr"},
    {0x11, "DW_FORM_ref1"},       {0x12, "DW_FORM_ref2"},          {0x13, "DW_FORM_ref4"},
    {0x14, "DW_FORM_ref8"},       {0x15, "DW_FORM_ref_udata"},     {0x16, "DW_FORM_indirect"},
    {0x17, "DW_FORM_sec_offset"}, {0x18, "DW_FORM_exprloc"},       {0x19, "DW_FORM_flag_present"},
    {0x20, "DW_FORM_ref_sig8"},   {0x1f20, "DW_FORM_GNU_ref_alt"}, {0x1f21, "DW_FORM_GNU_strp_alt"},
};

// The name of a code, or `prefix` and the code in hexadecimal for one the
// table does not know.
template <size_t N> std::string name_of(const Name (&table)[N], const char* prefix, unsigned code) {
    for (const Name& n : table) {
        if (n.code == code)
            return n.name;
    }
    // The longest prefix passed here, "DW_FORM_", takes 8 characters and a 32-bit code at most 10
    // with its 0x, so 64 bytes suffice. Code 0x3ffe with prefix "DW_AT_" gives "DW_AT_0x3ffe".
    char buf[64];
    snprintf(buf, sizeof buf, "%s0x%x", prefix, code);
    return buf;
}

// One attribute as both sides print it: name, form and a value in one of a
// few comparable shapes ("" when the value is printed symbolically).
struct Attr {
    std::string name;
    std::string form;
    // Strings keep their quotes, references look like {0x2d}, signed data is decimal and other
    // numbers are hexadecimal without leading zeros. llvm_value may also put "?" here, which
    // blank_symbolic later removes.
    std::string value;
    bool operator==(const Attr&) const = default;
};

// One debugging entry, flattened so that a dump is a plain vector in section order. Both producers
// fill the same fields, and the defaulted comparison makes two entries equal only if every field
// and every attribute, in order, agrees.
struct Entry {
    std::string section;
    // Counted from the start of the section, not an address, because llvm-dwarfdump prints section
    // offsets.
    uint64_t offset = 0;
    std::string tag;
    bool children = false;
    // Tells a root entry apart from a child; `parent` means something only when this is set.
    bool has_parent = false;
    uint64_t parent = 0;
    std::vector<Attr> attrs;
    bool operator==(const Entry&) const = default;
};

inline std::string hex(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// Gives an entry as text for failure messages: a head line such as ".debug_info 0xb
// DW_TAG_compile_unit *", where the star means that it has children, then one indented line for
// each attribute.
inline std::string to_text(const Entry& e) {
    std::string s = e.section + " " + hex(e.offset) + " " + e.tag + (e.children ? " *" : "") +
                    (e.has_parent ? " parent " + hex(e.parent) : "") + "\n";
    for (const Attr& a : e.attrs) s += "  " + a.name + " [" + a.form + "] " + a.value + "\n";
    return s;
}

// --- What the cache and the reader see -------------------------------------

namespace detail {
// collect gets only a tag, an attribute and a form, so the entry to fill and the section being
// read reach it through these two globals. read_entry sets them before each read, and `current`
// then points to its local variable, so they are of use only during that call.
inline Entry* current = nullptr;
inline ElfSection* section = nullptr;

// Callback for dio_ReadEntry: turns the attribute just read into an Attr and appends it to
// `current`. The value comes from the reader's globals dio_gFormData and dio_gFormDataAddr, so it
// has to be copied out before the next attribute is read.
inline void collect(uint16_t tag, uint16_t attr, uint16_t form) {
    (void)tag;
    // Attribute 0 marks a call about the entry itself. A nonzero form then decides the children
    // flag, form 0 changes nothing, and neither adds an Attr.
    if (attr == 0) {
        if (form != 0)
            current->children = form == 3;
        return;
    }
    Attr a;
    a.name = name_of(kAttrs, "DW_AT_", attr);
    a.form = name_of(kForms, "DW_FORM_", form);
    switch (form) {
    case FORM_STRING:
    case FORM_STRP:
        a.value = "\"" + std::string(reinterpret_cast<const char*>(dio_gFormDataAddr)) + "\"";
        break;
    case FORM_GNU_STRP_ALT: {
        // The string lies in the alternate file's string table, so its distance from the start of
        // that table is compared, which is the offset llvm-dwarfdump prints. The alternate file
        // and its reader cache must be loaded by now.
        const DioFileCache* c = section->file->dwz_file->dwarf_io_cache;
        a.value = "alt:" + hex(static_cast<uint64_t>(dio_gFormDataAddr - c->strings));
        break;
    }
    case FORM_REF_ADDR:
    case FORM_REF1:
    case FORM_REF2:
    case FORM_REF4:
    case FORM_REF8:
    case FORM_REF_UDATA:
        // The reader gives a reference as an address within the section's range. With the section
        // at 0x1000, a value of 0x102d becomes {0x2d}.
        a.value = "{" + hex(dio_gFormData - section->address) + "}";
        break;
    case FORM_GNU_REF_ALT:
        a.value = "alt{" + hex(dio_gFormData - section->address) + "}";
        break;
    case FORM_SDATA:
        // Signed data is shown in decimal, so a value with all 64 bits set reads "-1"; llvm_value
        // brings its side to the same shape.
        a.value = std::to_string(static_cast<int64_t>(dio_gFormData));
        break;
    case FORM_FLAG_PRESENT:
        a.value = "true";
        break;
    case FORM_BLOCK:
    case FORM_BLOCK1:
    case FORM_BLOCK2:
    case FORM_BLOCK4:
    case FORM_EXPRLOC:
        // The bytes of blocks and expressions are not compared. llvm_value returns an empty value
        // for these forms too, which leaves the name and the form to be checked.
        a.value = "";
        break;
    default:
        // Addresses, constants, flags, section offsets and type signatures all end up here as
        // plain hexadecimal numbers.
        a.value = hex(dio_gFormData);
        break;
    }
    current->attrs.push_back(a);
}
} // namespace detail

// The entry of an object, its attributes read again through the section reader.
inline Entry read_entry(DwarfObject* obj, ElfSection* s) {
    Entry e;
    e.section = s->name;
    // An object's id is an address like the section's own, so the difference is the entry's offset
    // in the section.
    e.offset = obj->id - s->address;
    e.tag = name_of(kTags, "DW_TAG_", obj->tag);
    if (obj->parent != nullptr) {
        e.has_parent = true;
        e.parent = obj->parent->id - s->address;
    }
    // Both globals have to be set before dio_ReadEntry runs, since collect writes through them.
    detail::current = &e;
    detail::section = s;
    // trap_run turns an error raised by the reader into a return code, so a damaged entry fails an
    // expectation instead of ending the dump. Attributes collected before the error stay in the
    // entry.
    int error = trap_run([&] {
        dio_EnterSection(&obj->unit->desc, s, e.offset);
        dio_ReadEntry(detail::collect, 0);
    });
    // Stands outside the trapped block so that the section is left also when the read was cut
    // short.
    dio_ExitSection();
    EXPECT_EQ(error, 0) << errno_to_str(error);
    return e;
}

// Visits the tree in pre-order, a parent before its children and siblings from left to right. This
// is the order in which entries lie in the section, so the result lines up with llvm-dwarfdump's
// by index.
inline void walk(DwarfObject* obj, ElfSection* s, std::vector<Entry>& out) {
    // Objects with a tag of 0x2000 or more add no entry of their own, but their children are still
    // walked: tag 0x2e is recorded, 0x4109 is not.
    if (obj->tag < 0x2000)
        out.push_back(read_entry(obj, s));
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling) walk(c, s, out);
}

// Every entry of the file's ".debug_info" and ".debug_types" sections in
// section order, as the cache's trees give them.
inline std::vector<Entry> dump_cache(ElfFile* file) {
    std::vector<Entry> out;
    DwarfCache* cache = get_dwarf_cache(file);
    // The names form the outer loop, so entries of .debug_info come before those of .debug_types
    // whatever the order of the sections in the file.
    for (const char* name : {".debug_info", ".debug_types"}) {
        // Section 0 is the reserved null section of ELF. The same index serves the file's section
        // table and the cache's, so the two must stay parallel.
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            // The search goes on after a match, because an object file may hold several sections
            // of the same name, for example one .debug_types for each type.
            if (s->name == nullptr || strcmp(s->name, name) != 0)
                continue;
            for (DwarfObject* u = cache->sections[i].units; u != nullptr; u = u->sibling) walk(u, s, out);
        }
    }
    return out;
}

// --- What llvm-dwarfdump sees ---------------------------------------------

inline bool starts_with(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// Reduces the printed value of one attribute to the shape collect gives for the same form. It
// returns "?" when a number was expected but a symbolic name was printed, and an empty string when
// there is nothing to compare.
inline std::string llvm_value(const std::string& form, const std::string& text) {
    // text is what follows the form, from the opening parenthesis.
    size_t open = text.find('(');
    if (open == std::string::npos)
        return "";
    // The closing parenthesis stays in `v`; strtoull and strtoll stop at it.
    std::string v = text.substr(open + 1);
    if (form == "DW_FORM_string" || form == "DW_FORM_strp") {
        // An offset may be printed ahead of the text, so the value runs from the first quote to
        // the last, both included. Quotes inside the string are kept that way.
        size_t q = v.find('"');
        size_t e = v.rfind('"');
        return q != std::string::npos && e > q ? v.substr(q, e - q + 1) : "";
    }
    if (form == "DW_FORM_GNU_strp_alt") {
        size_t at = v.find("offset: ");
        // 8 is the length of "offset: "; the 5 used for "<alt " below is found likewise.
        return at == std::string::npos ? "" : "alt:" + hex(strtoull(v.c_str() + at + 8, nullptr, 16));
    }
    if (form == "DW_FORM_GNU_ref_alt") {
        size_t at = v.find("<alt ");
        return at == std::string::npos ? "" : "alt{" + hex(strtoull(v.c_str() + at + 5, nullptr, 16)) + "}";
    }
    // DW_FORM_ref_sig8 holds a type signature rather than an offset, so it is left to the plain
    // number case at the end.
    if (starts_with(form, "DW_FORM_ref") && form != "DW_FORM_ref_sig8") {
        size_t at = v.find('{');
        // A reference relative to its unit is printed with the resolved section offset in braces,
        // as in "cu + 0x0059 => {0x00000059}", and that one is wanted, giving {0x59}. Without
        // braces the leading number is the offset itself.
        if (at != std::string::npos)
            return "{" + hex(strtoull(v.c_str() + at + 1, nullptr, 16)) + "}";
        return "{" + hex(strtoull(v.c_str(), nullptr, 16)) + "}";
    }
    if (form == "DW_FORM_flag_present")
        return "true";
    if (starts_with(form, "DW_FORM_block") || form == "DW_FORM_exprloc")
        return "";
    if (form == "DW_FORM_sdata") {
        // Hexadecimal digits are read as unsigned and then reinterpreted, so 0xffffffffffffffff
        // becomes "-1".
        if (starts_with(v, "0x"))
            return std::to_string(static_cast<int64_t>(strtoull(v.c_str(), nullptr, 16)));
        if (!v.empty() && (isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-'))
            return std::to_string(strtoll(v.c_str(), nullptr, 10));
        return "?";
    }
    // Parsing and printing again drops the padding: 0x0000000000401000 becomes 0x401000.
    if (starts_with(v, "0x"))
        return hex(strtoull(v.c_str(), nullptr, 16));
    // Numbers printed in decimal are turned into hexadecimal to match collect, so 16 becomes 0x10.
    if (!v.empty() && isdigit(static_cast<unsigned char>(v[0])))
        return hex(strtoull(v.c_str(), nullptr, 10));
    return "?"; // printed symbolically
}

// Parses the verbose output line by line. A heading sets the section, an entry line starts a new
// Entry, and an attribute line belongs to the entry started last. Other lines are passed over,
// among them the continuation lines of long values.
inline std::vector<Entry> dump_llvm(const std::string& path) {
    // Error output is thrown away, so a tool that is not installed shows up as an empty result.
    // The path is put in single quotes and must not contain one.
    std::string out = run("llvm-dwarfdump-14 --verbose --debug-info --debug-types '" + path + "' 2>/dev/null");
    std::vector<Entry> entries;
    std::string section;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line == ".debug_info contents:") {
            section = ".debug_info";
            continue;
        }
        if (line == ".debug_types contents:") {
            section = ".debug_types";
            continue;
        }
        if (starts_with(line, "0x")) {
            size_t colon = line.find(':');
            size_t tag = line.find("DW_TAG_");
            // Unit headers and the null entries that end a list of children also begin with an
            // offset but name no tag, so they are dropped here. The tag has to start within 40
            // characters of the colon.
            if (colon == std::string::npos || tag == std::string::npos || tag > colon + 40)
                continue;
            Entry e;
            e.section = section;
            e.offset = strtoull(line.c_str(), nullptr, 16);
            size_t tag_end = line.find(' ', tag);
            e.tag = line.substr(tag, tag_end - tag);
            // After the tag comes the abbreviation number in brackets, then a star if the entry
            // has children, then the parent's offset in parentheses, as in "[2] * (0x0000000b)".
            size_t abbrev_end = line.find(']', tag_end);
            std::string rest = abbrev_end == std::string::npos ? "" : line.substr(abbrev_end + 1);
            e.children = rest.find('*') != std::string::npos;
            size_t paren = rest.find("(0x");
            if (paren != std::string::npos) {
                e.has_parent = true;
                // The +1 steps over the parenthesis, so that strtoull starts at "0x".
                e.parent = strtoull(rest.c_str() + paren + 1, nullptr, 16);
            }
            entries.push_back(e);
            continue;
        }
        size_t at = line.find("DW_AT_");
        if (at == std::string::npos || entries.empty())
            continue;
        // Only spaces may stand before the attribute's name, so a "DW_AT_" that turns up inside a
        // printed value does not start a new attribute.
        bool indent_only = true;
        for (size_t i = 0; i < at; i++) indent_only = indent_only && line[i] == ' ';
        size_t fb = line.find(" [DW_FORM_", at);
        if (!indent_only || fb == std::string::npos)
            continue;
        size_t fe = line.find(']', fb);
        Attr a;
        a.name = line.substr(at, fb - at);
        // `fb` is at the space before the bracket, so the form starts two characters on and ends
        // before the closing bracket. The name above likewise ends just before that space.
        a.form = line.substr(fb + 2, fe - fb - 2);
        a.value = llvm_value(a.form, line.substr(fe + 1));
        entries.back().attrs.push_back(a);
    }
    return entries;
}

// Values printed symbolically by llvm-dwarfdump are not compared.
inline void blank_symbolic(std::vector<Entry>& ours, std::vector<Entry>& theirs) {
    // Entries and attributes are paired by index up to the shorter length. Surplus ones stay as
    // they are, so a difference in count still fails the later comparison, and a blanked attribute
    // is still compared by name and form.
    for (size_t i = 0; i < ours.size() && i < theirs.size(); i++) {
        for (size_t k = 0; k < ours[i].attrs.size() && k < theirs[i].attrs.size(); k++) {
            if (theirs[i].attrs[k].value == "?") {
                theirs[i].attrs[k].value = "";
                ours[i].attrs[k].value = "";
            }
        }
    }
}

} // namespace dwarf_test
