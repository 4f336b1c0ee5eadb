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
#include "services/dwarf.h"
#include "services/dwarf_io.h"
#include "services/elf.h"

namespace dwarf_test {

inline std::string fixture(const std::string& name) { return std::string(VYR_DWARF_FIXTURES) + "/" + name; }
inline std::string elf_fixture(const std::string& name) { return std::string(VYR_ELF_FIXTURES) + "/" + name; }

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

struct Name {
    unsigned code;
    const char* name;
};

inline const Name kTags[] = {
    {0x01, "array_type"}, {0x02, "class_type"}, {0x03, "entry_point"}, {0x04, "enumeration_type"},
    {0x05, "formal_parameter"}, {0x08, "imported_declaration"}, {0x0a, "label"}, {0x0b, "lexical_block"},
    {0x0d, "member"}, {0x0f, "pointer_type"}, {0x10, "reference_type"}, {0x11, "compile_unit"},
    {0x12, "string_type"}, {0x13, "structure_type"}, {0x15, "subroutine_type"}, {0x16, "typedef"},
    {0x17, "union_type"}, {0x18, "unspecified_parameters"}, {0x19, "variant"}, {0x1a, "common_block"},
    {0x1b, "common_inclusion"}, {0x1c, "inheritance"}, {0x1d, "inlined_subroutine"}, {0x1e, "module"},
    {0x1f, "ptr_to_member_type"}, {0x20, "set_type"}, {0x21, "subrange_type"}, {0x22, "with_stmt"},
    {0x23, "access_declaration"}, {0x24, "base_type"}, {0x25, "catch_block"}, {0x26, "const_type"},
    {0x27, "constant"}, {0x28, "enumerator"}, {0x29, "file_type"}, {0x2a, "friend"}, {0x2b, "namelist"},
    {0x2c, "namelist_item"}, {0x2d, "packed_type"}, {0x2e, "subprogram"}, {0x2f, "template_type_parameter"},
    {0x30, "template_value_parameter"}, {0x31, "thrown_type"}, {0x32, "try_block"}, {0x33, "variant_part"},
    {0x34, "variable"}, {0x35, "volatile_type"}, {0x36, "dwarf_procedure"}, {0x37, "restrict_type"},
    {0x38, "interface_type"}, {0x39, "namespace"}, {0x3a, "imported_module"}, {0x3b, "unspecified_type"},
    {0x3c, "partial_unit"}, {0x3d, "imported_unit"}, {0x3f, "condition"}, {0x40, "shared_type"},
    {0x41, "type_unit"}, {0x42, "rvalue_reference_type"}, {0x43, "template_alias"},
    {0x4106, "GNU_template_template_param"}, {0x4107, "GNU_template_parameter_pack"},
    {0x4108, "GNU_formal_parameter_pack"}, {0x4109, "GNU_call_site"}, {0x410a, "GNU_call_site_parameter"},
};

inline const Name kAttrs[] = {
    {0x01, "sibling"}, {0x02, "location"}, {0x03, "name"}, {0x09, "ordering"}, {0x0b, "byte_size"},
    {0x0c, "bit_offset"}, {0x0d, "bit_size"}, {0x10, "stmt_list"}, {0x11, "low_pc"}, {0x12, "high_pc"},
    {0x13, "language"}, {0x15, "discr"}, {0x16, "discr_value"}, {0x17, "visibility"}, {0x18, "import"},
    {0x19, "string_length"}, {0x1a, "common_reference"}, {0x1b, "comp_dir"}, {0x1c, "const_value"},
    {0x1d, "containing_type"}, {0x1e, "default_value"}, {0x20, "inline"}, {0x21, "is_optional"},
    {0x22, "lower_bound"}, {0x25, "producer"}, {0x27, "prototyped"}, {0x2a, "return_addr"},
    {0x2c, "start_scope"}, {0x2e, "bit_stride"}, {0x2f, "upper_bound"}, {0x31, "abstract_origin"},
    {0x32, "accessibility"}, {0x33, "address_class"}, {0x34, "artificial"}, {0x35, "base_types"},
    {0x36, "calling_convention"}, {0x37, "count"}, {0x38, "data_member_location"}, {0x39, "decl_column"},
    {0x3a, "decl_file"}, {0x3b, "decl_line"}, {0x3c, "declaration"}, {0x3d, "discr_list"}, {0x3e, "encoding"},
    {0x3f, "external"}, {0x40, "frame_base"}, {0x41, "friend"}, {0x42, "identifier_case"},
    {0x43, "macro_info"}, {0x44, "namelist_item"}, {0x45, "priority"}, {0x46, "segment"},
    {0x47, "specification"}, {0x48, "static_link"}, {0x49, "type"}, {0x4a, "use_location"},
    {0x4b, "variable_parameter"}, {0x4c, "virtuality"}, {0x4d, "vtable_elem_location"}, {0x4e, "allocated"},
    {0x4f, "associated"}, {0x50, "data_location"}, {0x51, "byte_stride"}, {0x52, "entry_pc"},
    {0x53, "use_UTF8"}, {0x54, "extension"}, {0x55, "ranges"}, {0x56, "trampoline"}, {0x57, "call_column"},
    {0x58, "call_file"}, {0x59, "call_line"}, {0x5a, "description"}, {0x5b, "binary_scale"},
    {0x5c, "decimal_scale"}, {0x5d, "small"}, {0x5e, "decimal_sign"}, {0x5f, "digit_count"},
    {0x60, "picture_string"}, {0x61, "mutable"}, {0x62, "threads_scaled"}, {0x63, "explicit"},
    {0x64, "object_pointer"}, {0x65, "endianity"}, {0x66, "elemental"}, {0x67, "pure"}, {0x68, "recursive"},
    {0x69, "signature"}, {0x6a, "main_subprogram"}, {0x6b, "data_bit_offset"}, {0x6c, "const_expr"},
    {0x6d, "enum_class"}, {0x6e, "linkage_name"}, {0x87, "noreturn"}, {0x88, "alignment"},
    {0x8a, "deleted"}, {0x8b, "defaulted"},
    {0x2007, "MIPS_linkage_name"}, {0x2107, "GNU_vector"}, {0x210f, "GNU_odr_signature"},
    {0x2110, "GNU_template_name"}, {0x2111, "GNU_call_site_value"}, {0x2112, "GNU_call_site_data_value"},
    {0x2113, "GNU_call_site_target"}, {0x2114, "GNU_call_site_target_clobbered"}, {0x2115, "GNU_tail_call"},
    {0x2116, "GNU_all_tail_call_sites"}, {0x2117, "GNU_all_call_sites"}, {0x2118, "GNU_all_source_call_sites"},
    {0x2119, "GNU_macros"}, {0x211a, "GNU_deleted"}, {0x2130, "GNU_dwo_name"}, {0x2131, "GNU_dwo_id"},
    {0x2132, "GNU_ranges_base"}, {0x2133, "GNU_addr_base"}, {0x2134, "GNU_pubnames"},
    {0x2135, "GNU_pubtypes"}, {0x2136, "GNU_discriminator"}, {0x2137, "GNU_locviews"},
    {0x2138, "GNU_entry_view"},
};

inline const Name kForms[] = {
    {0x01, "addr"}, {0x03, "block2"}, {0x04, "block4"}, {0x05, "data2"}, {0x06, "data4"}, {0x07, "data8"},
    {0x08, "string"}, {0x09, "block"}, {0x0a, "block1"}, {0x0b, "data1"}, {0x0c, "flag"}, {0x0d, "sdata"},
    {0x0e, "strp"}, {0x0f, "udata"}, {0x10, "ref_addr"}, {0x11, "ref1"}, {0x12, "ref2"}, {0x13, "ref4"},
    {0x14, "ref8"}, {0x15, "ref_udata"}, {0x16, "indirect"}, {0x17, "sec_offset"}, {0x18, "exprloc"},
    {0x19, "flag_present"}, {0x20, "ref_sig8"}, {0x1f20, "GNU_ref_alt"}, {0x1f21, "GNU_strp_alt"},
};

template <size_t N> std::string name_of(const Name (&table)[N], const char* prefix, unsigned code) {
    for (const Name& n : table) {
        if (n.code == code)
            return std::string(prefix) + n.name;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%s0x%x", prefix, code);
    return buf;
}

// One attribute as both sides print it: name, form and a value in one of a
// few comparable shapes ("" when the value is printed symbolically).
struct Attr {
    std::string name;
    std::string form;
    std::string value;
    bool operator==(const Attr&) const = default;
};

struct Entry {
    std::string section;
    uint64_t offset = 0;
    std::string tag;
    bool children = false;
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

inline std::string to_text(const Entry& e) {
    std::string s = e.section + " " + hex(e.offset) + " " + e.tag + (e.children ? " *" : "") +
                    (e.has_parent ? " parent " + hex(e.parent) : "") + "\n";
    for (const Attr& a : e.attrs)
        s += "  " + a.name + " [" + a.form + "] " + a.value + "\n";
    return s;
}

// --- What the cache and the reader see -------------------------------------

namespace detail {
inline Entry* current = nullptr;
inline ElfSection* section = nullptr;

inline void collect(uint16_t tag, uint16_t attr, uint16_t form) {
    (void)tag;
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
    case FORM_STRP: a.value = "\"" + std::string(reinterpret_cast<const char*>(dio_gFormDataAddr)) + "\""; break;
    case FORM_GNU_STRP_ALT: {
        const DioFileCache* c = section->file->dwz_file->dwarf_io_cache;
        a.value = "alt:" + hex(static_cast<uint64_t>(dio_gFormDataAddr - c->strings));
        break;
    }
    case FORM_REF_ADDR:
    case FORM_REF1:
    case FORM_REF2:
    case FORM_REF4:
    case FORM_REF8:
    case FORM_REF_UDATA: a.value = "{" + hex(dio_gFormData - section->address) + "}"; break;
    case FORM_GNU_REF_ALT: a.value = "alt{" + hex(dio_gFormData - section->address) + "}"; break;
    case FORM_SDATA: a.value = std::to_string(static_cast<int64_t>(dio_gFormData)); break;
    case FORM_FLAG_PRESENT: a.value = "true"; break;
    case FORM_BLOCK:
    case FORM_BLOCK1:
    case FORM_BLOCK2:
    case FORM_BLOCK4:
    case FORM_EXPRLOC: a.value = ""; break;
    default: a.value = hex(dio_gFormData); break;
    }
    current->attrs.push_back(a);
}
} // namespace detail

// The entry of an object, its attributes read again through the section reader.
inline Entry read_entry(DwarfObject* obj, ElfSection* s) {
    Entry e;
    e.section = s->name;
    e.offset = obj->id - s->address;
    e.tag = name_of(kTags, "DW_TAG_", obj->tag);
    if (obj->parent != nullptr) {
        e.has_parent = true;
        e.parent = obj->parent->id - s->address;
    }
    detail::current = &e;
    detail::section = s;
    int error = trap_run([&] {
        dio_EnterSection(&obj->unit->desc, s, e.offset);
        dio_ReadEntry(detail::collect, 0);
    });
    dio_ExitSection();
    EXPECT_EQ(error, 0) << errno_to_str(error);
    return e;
}

inline void walk(DwarfObject* obj, ElfSection* s, std::vector<Entry>& out) {
    if (obj->tag < 0x2000)
        out.push_back(read_entry(obj, s));
    for (DwarfObject* c = get_dwarf_children(obj); c != nullptr; c = c->sibling)
        walk(c, s, out);
}

// Every entry of the file's ".debug_info" and ".debug_types" sections in
// section order, as the cache's trees give them.
inline std::vector<Entry> dump_cache(ElfFile* file) {
    std::vector<Entry> out;
    DwarfCache* cache = get_dwarf_cache(file);
    for (const char* name : {".debug_info", ".debug_types"}) {
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* s = file->sections + i;
            if (s->name == nullptr || strcmp(s->name, name) != 0)
                continue;
            for (DwarfObject* u = cache->sections[i].units; u != nullptr; u = u->sibling)
                walk(u, s, out);
        }
    }
    return out;
}

// --- What llvm-dwarfdump sees ---------------------------------------------

inline bool starts_with(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

inline std::string llvm_value(const std::string& form, const std::string& text) {
    // text is what follows the form, from the opening parenthesis.
    size_t open = text.find('(');
    if (open == std::string::npos)
        return "";
    std::string v = text.substr(open + 1);
    if (form == "DW_FORM_string" || form == "DW_FORM_strp") {
        size_t q = v.find('"');
        size_t e = v.rfind('"');
        return q != std::string::npos && e > q ? v.substr(q, e - q + 1) : "";
    }
    if (form == "DW_FORM_GNU_strp_alt") {
        size_t at = v.find("offset: ");
        return at == std::string::npos ? "" : "alt:" + hex(strtoull(v.c_str() + at + 8, nullptr, 16));
    }
    if (form == "DW_FORM_GNU_ref_alt") {
        size_t at = v.find("<alt ");
        return at == std::string::npos ? "" : "alt{" + hex(strtoull(v.c_str() + at + 5, nullptr, 16)) + "}";
    }
    if (starts_with(form, "DW_FORM_ref") && form != "DW_FORM_ref_sig8") {
        size_t at = v.find('{');
        if (at != std::string::npos)
            return "{" + hex(strtoull(v.c_str() + at + 1, nullptr, 16)) + "}";
        return "{" + hex(strtoull(v.c_str(), nullptr, 16)) + "}";
    }
    if (form == "DW_FORM_flag_present")
        return "true";
    if (starts_with(form, "DW_FORM_block") || form == "DW_FORM_exprloc")
        return "";
    if (form == "DW_FORM_sdata") {
        if (starts_with(v, "0x"))
            return std::to_string(static_cast<int64_t>(strtoull(v.c_str(), nullptr, 16)));
        if (!v.empty() && (isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-'))
            return std::to_string(strtoll(v.c_str(), nullptr, 10));
        return "?";
    }
    if (starts_with(v, "0x"))
        return hex(strtoull(v.c_str(), nullptr, 16));
    if (!v.empty() && isdigit(static_cast<unsigned char>(v[0])))
        return hex(strtoull(v.c_str(), nullptr, 10));
    return "?"; // printed symbolically
}

inline std::vector<Entry> dump_llvm(const std::string& path) {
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
            if (colon == std::string::npos || tag == std::string::npos || tag > colon + 40)
                continue;
            Entry e;
            e.section = section;
            e.offset = strtoull(line.c_str(), nullptr, 16);
            size_t tag_end = line.find(' ', tag);
            e.tag = line.substr(tag, tag_end - tag);
            size_t abbrev_end = line.find(']', tag_end);
            std::string rest = abbrev_end == std::string::npos ? "" : line.substr(abbrev_end + 1);
            e.children = rest.find('*') != std::string::npos;
            size_t paren = rest.find("(0x");
            if (paren != std::string::npos) {
                e.has_parent = true;
                e.parent = strtoull(rest.c_str() + paren + 1, nullptr, 16);
            }
            entries.push_back(e);
            continue;
        }
        size_t at = line.find("DW_AT_");
        if (at == std::string::npos || entries.empty())
            continue;
        bool indent_only = true;
        for (size_t i = 0; i < at; i++)
            indent_only = indent_only && line[i] == ' ';
        size_t fb = line.find(" [DW_FORM_", at);
        if (!indent_only || fb == std::string::npos)
            continue;
        size_t fe = line.find(']', fb);
        Attr a;
        a.name = line.substr(at, fb - at);
        a.form = line.substr(fb + 2, fe - fb - 2);
        a.value = llvm_value(a.form, line.substr(fe + 1));
        entries.back().attrs.push_back(a);
    }
    return entries;
}

// Values printed symbolically by llvm-dwarfdump are not compared.
inline void blank_symbolic(std::vector<Entry>& ours, std::vector<Entry>& theirs) {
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
