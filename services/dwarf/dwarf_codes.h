// The DWARF codes the readers know, each named once: entry tags, attributes,
// forms, location-expression operations, call-frame instructions and
// line-program opcodes, as X-macro tables (name, value). DWARF 1 codes that
// the readers still accept carry their DWARF 1 names; GNU and MIPS vendor
// codes keep their vendor prefix. Each table expands to an enum here; a
// reader that needs the names as text expands the table itself.
#pragma once

#include <cstdint>

// The tables keep their own layout, several codes a line.
// clang-format off
// Debugging entry tags (DWARF 2 to 5, with the DWARF 1 tags 0x06, 0x07,
// 0x0c and 0x14 that later versions reserve).
#define DWARF_TAG_MAP(XX)                                                                                              \
    XX(TAG_array_type, 0x01) XX(TAG_class_type, 0x02) XX(TAG_entry_point, 0x03) XX(TAG_enumeration_type, 0x04)         \
    XX(TAG_formal_parameter, 0x05) XX(TAG_global_subroutine, 0x06) XX(TAG_global_variable, 0x07)                       \
    XX(TAG_imported_declaration, 0x08) XX(TAG_label, 0x0a) XX(TAG_lexical_block, 0x0b) XX(TAG_local_variable, 0x0c)    \
    XX(TAG_member, 0x0d) XX(TAG_pointer_type, 0x0f) XX(TAG_reference_type, 0x10) XX(TAG_compile_unit, 0x11)            \
    XX(TAG_string_type, 0x12) XX(TAG_structure_type, 0x13) XX(TAG_subroutine, 0x14) XX(TAG_subroutine_type, 0x15)      \
    XX(TAG_typedef, 0x16) XX(TAG_union_type, 0x17) XX(TAG_unspecified_parameters, 0x18) XX(TAG_variant, 0x19)          \
    XX(TAG_common_block, 0x1a) XX(TAG_common_inclusion, 0x1b) XX(TAG_inheritance, 0x1c)                                \
    XX(TAG_inlined_subroutine, 0x1d) XX(TAG_module, 0x1e) XX(TAG_ptr_to_member_type, 0x1f) XX(TAG_set_type, 0x20)      \
    XX(TAG_subrange_type, 0x21) XX(TAG_with_stmt, 0x22) XX(TAG_access_declaration, 0x23) XX(TAG_base_type, 0x24)       \
    XX(TAG_catch_block, 0x25) XX(TAG_const_type, 0x26) XX(TAG_constant, 0x27) XX(TAG_enumerator, 0x28)                 \
    XX(TAG_file_type, 0x29) XX(TAG_friend, 0x2a) XX(TAG_namelist, 0x2b) XX(TAG_namelist_item, 0x2c)                    \
    XX(TAG_packed_type, 0x2d) XX(TAG_subprogram, 0x2e) XX(TAG_template_type_param, 0x2f)                               \
    XX(TAG_template_value_param, 0x30) XX(TAG_thrown_type, 0x31) XX(TAG_try_block, 0x32) XX(TAG_variant_part, 0x33)    \
    XX(TAG_variable, 0x34) XX(TAG_volatile_type, 0x35) XX(TAG_dwarf_procedure, 0x36) XX(TAG_restrict_type, 0x37)       \
    XX(TAG_interface_type, 0x38) XX(TAG_namespace, 0x39) XX(TAG_imported_module, 0x3a) XX(TAG_unspecified_type, 0x3b)  \
    XX(TAG_partial_unit, 0x3c) XX(TAG_imported_unit, 0x3d) XX(TAG_condition, 0x3f) XX(TAG_shared_type, 0x40)           \
    XX(TAG_type_unit, 0x41) XX(TAG_rvalue_reference_type, 0x42) XX(TAG_template_alias, 0x43)                           \
    XX(TAG_atomic_type, 0x47) XX(TAG_call_site, 0x48) XX(TAG_call_site_parameter, 0x49) XX(TAG_skeleton_unit, 0x4a)    \
    XX(TAG_GNU_call_site, 0x4109) XX(TAG_GNU_call_site_parameter, 0x410a)

// Attributes (DWARF 2 to 5, with the DWARF 1 attribute names that later
// versions reserve: a DWARF 1 attribute is its name shifted left by four and
// a form in the low four bits, and the readers switch on the name).
#define DWARF_AT_MAP(XX)                                                                                               \
    XX(AT_sibling, 0x01) XX(AT_location, 0x02) XX(AT_name, 0x03) XX(AT_fund_type, 0x05) XX(AT_mod_fund_type, 0x06)     \
    XX(AT_user_def_type, 0x07) XX(AT_mod_u_d_type, 0x08) XX(AT_ordering, 0x09) XX(AT_subscr_data, 0x0a)                \
    XX(AT_byte_size, 0x0b) XX(AT_bit_offset, 0x0c) XX(AT_bit_size, 0x0d) XX(AT_element_list, 0x0f)                     \
    XX(AT_stmt_list, 0x10) XX(AT_low_pc, 0x11) XX(AT_high_pc, 0x12) XX(AT_language, 0x13) XX(AT_member, 0x14)          \
    XX(AT_discr, 0x15) XX(AT_discr_value, 0x16) XX(AT_visibility, 0x17) XX(AT_import, 0x18)                            \
    XX(AT_string_length, 0x19) XX(AT_common_reference, 0x1a) XX(AT_comp_dir, 0x1b) XX(AT_const_value, 0x1c)            \
    XX(AT_containing_type, 0x1d) XX(AT_default_value, 0x1e) XX(AT_inline, 0x20) XX(AT_is_optional, 0x21)               \
    XX(AT_lower_bound, 0x22) XX(AT_private, 0x24) XX(AT_producer, 0x25) XX(AT_protected, 0x26)                         \
    XX(AT_prototyped, 0x27) XX(AT_public, 0x28) XX(AT_return_addr, 0x2a) XX(AT_specification_v1, 0x2b)                 \
    XX(AT_start_scope, 0x2c) XX(AT_stride_size, 0x2e) XX(AT_upper_bound, 0x2f) XX(AT_abstract_origin, 0x31)            \
    XX(AT_accessibility, 0x32) XX(AT_address_class, 0x33) XX(AT_artificial, 0x34) XX(AT_base_types, 0x35)              \
    XX(AT_calling_convention, 0x36) XX(AT_count, 0x37) XX(AT_data_member_location, 0x38) XX(AT_decl_column, 0x39)      \
    XX(AT_decl_file, 0x3a) XX(AT_decl_line, 0x3b) XX(AT_declaration, 0x3c) XX(AT_discr_list, 0x3d)                     \
    XX(AT_encoding, 0x3e) XX(AT_external, 0x3f) XX(AT_frame_base, 0x40) XX(AT_friend, 0x41)                            \
    XX(AT_identifier_case, 0x42) XX(AT_macro_info, 0x43) XX(AT_namelist_item, 0x44) XX(AT_priority, 0x45)              \
    XX(AT_segment, 0x46) XX(AT_specification, 0x47) XX(AT_static_link, 0x48) XX(AT_type, 0x49)                         \
    XX(AT_use_location, 0x4a) XX(AT_variable_parameter, 0x4b) XX(AT_virtuality, 0x4c)                                  \
    XX(AT_vtable_elem_location, 0x4d) XX(AT_allocated, 0x4e) XX(AT_associated, 0x4f) XX(AT_data_location, 0x50)        \
    XX(AT_byte_stride, 0x51) XX(AT_entry_pc, 0x52) XX(AT_use_UTF8, 0x53) XX(AT_extension, 0x54) XX(AT_ranges, 0x55)    \
    XX(AT_trampoline, 0x56) XX(AT_call_column, 0x57) XX(AT_call_file, 0x58) XX(AT_call_line, 0x59)                     \
    XX(AT_description, 0x5a) XX(AT_signature, 0x69) XX(AT_data_bit_offset, 0x6b) XX(AT_linkage_name, 0x6e)             \
    XX(AT_call_value, 0x7e) XX(AT_call_target, 0x83) XX(AT_MIPS_linkage_name, 0x2007)                                  \
    XX(AT_GNU_call_site_value, 0x2111) XX(AT_GNU_call_site_target, 0x2113) XX(AT_GNU_dwo_name, 0x2130)     \
    XX(AT_GNU_dwo_id, 0x2131)

// Attribute forms (FORM_REF is DWARF 1's only reference form).
#define DWARF_FORM_MAP(XX)                                                                                             \
    XX(FORM_ADDR, 0x01) XX(FORM_REF, 0x02) XX(FORM_BLOCK2, 0x03) XX(FORM_BLOCK4, 0x04) XX(FORM_DATA2, 0x05)            \
    XX(FORM_DATA4, 0x06) XX(FORM_DATA8, 0x07) XX(FORM_STRING, 0x08) XX(FORM_BLOCK, 0x09) XX(FORM_BLOCK1, 0x0a)         \
    XX(FORM_DATA1, 0x0b) XX(FORM_FLAG, 0x0c) XX(FORM_SDATA, 0x0d) XX(FORM_STRP, 0x0e) XX(FORM_UDATA, 0x0f)             \
    XX(FORM_REF_ADDR, 0x10) XX(FORM_REF1, 0x11) XX(FORM_REF2, 0x12) XX(FORM_REF4, 0x13) XX(FORM_REF8, 0x14)            \
    XX(FORM_REF_UDATA, 0x15) XX(FORM_INDIRECT, 0x16) XX(FORM_SEC_OFFSET, 0x17) XX(FORM_EXPRLOC, 0x18)                  \
    XX(FORM_FLAG_PRESENT, 0x19) XX(FORM_REF_SIG8, 0x20) XX(FORM_GNU_REF_ALT, 0x1f20) XX(FORM_GNU_STRP_ALT, 0x1f21)

// Location-expression operations (DWARF 2 to 5 and GNU), with the DWARF 1
// atoms 0x01, 0x02, 0x04, 0x05 and 0x07 that the expression machine still
// runs. lit, reg and breg are ranges of 32 from their first code.
#define DWARF_OP_MAP(XX)                                                                                               \
    XX(OP_reg, 0x01) XX(OP_basereg, 0x02) XX(OP_addr, 0x03) XX(OP_const, 0x04) XX(OP_deref2, 0x05) XX(OP_deref, 0x06)  \
    XX(OP_add, 0x07) XX(OP_const1u, 0x08) XX(OP_const1s, 0x09) XX(OP_const2u, 0x0a) XX(OP_const2s, 0x0b)               \
    XX(OP_const4u, 0x0c) XX(OP_const4s, 0x0d) XX(OP_const8u, 0x0e) XX(OP_const8s, 0x0f) XX(OP_constu, 0x10)            \
    XX(OP_consts, 0x11) XX(OP_dup, 0x12) XX(OP_drop, 0x13) XX(OP_over, 0x14) XX(OP_pick, 0x15) XX(OP_swap, 0x16)       \
    XX(OP_rot, 0x17) XX(OP_xderef, 0x18) XX(OP_abs, 0x19) XX(OP_and, 0x1a) XX(OP_div, 0x1b) XX(OP_minus, 0x1c)         \
    XX(OP_mod, 0x1d) XX(OP_mul, 0x1e) XX(OP_neg, 0x1f) XX(OP_not, 0x20) XX(OP_or, 0x21) XX(OP_plus, 0x22)              \
    XX(OP_plus_uconst, 0x23) XX(OP_shl, 0x24) XX(OP_shr, 0x25) XX(OP_shra, 0x26) XX(OP_xor, 0x27) XX(OP_bra, 0x28)     \
    XX(OP_eq, 0x29) XX(OP_ge, 0x2a) XX(OP_gt, 0x2b) XX(OP_le, 0x2c) XX(OP_lt, 0x2d) XX(OP_ne, 0x2e) XX(OP_skip, 0x2f)  \
    XX(OP_lit0, 0x30) XX(OP_lit31, 0x4f) XX(OP_reg0, 0x50) XX(OP_reg31, 0x6f) XX(OP_breg0, 0x70) XX(OP_breg31, 0x8f)   \
    XX(OP_regx, 0x90) XX(OP_fbreg, 0x91) XX(OP_bregx, 0x92) XX(OP_piece, 0x93) XX(OP_deref_size, 0x94)                 \
    XX(OP_xderef_size, 0x95) XX(OP_nop, 0x96) XX(OP_push_object_address, 0x97) XX(OP_call2, 0x98) XX(OP_call4, 0x99)   \
    XX(OP_call_ref, 0x9a) XX(OP_form_tls_address, 0x9b) XX(OP_call_frame_cfa, 0x9c) XX(OP_bit_piece, 0x9d)             \
    XX(OP_implicit_value, 0x9e) XX(OP_stack_value, 0x9f) XX(OP_implicit_pointer, 0xa0) XX(OP_addrx, 0xa1)              \
    XX(OP_constx, 0xa2) XX(OP_entry_value, 0xa3) XX(OP_const_type, 0xa4) XX(OP_regval_type, 0xa5)                      \
    XX(OP_deref_type, 0xa6) XX(OP_xderef_type, 0xa7) XX(OP_convert, 0xa8) XX(OP_reinterpret, 0xa9)                     \
    XX(OP_GNU_push_tls_address, 0xe0) XX(OP_GNU_uninit, 0xf0) XX(OP_GNU_encoded_addr, 0xf1)                            \
    XX(OP_GNU_implicit_pointer, 0xf2) XX(OP_GNU_entry_value, 0xf3) XX(OP_GNU_const_type, 0xf4)                         \
    XX(OP_GNU_regval_type, 0xf5) XX(OP_GNU_deref_type, 0xf6) XX(OP_GNU_convert, 0xf7) XX(OP_GNU_reinterpret, 0xf9)     \
    XX(OP_GNU_parameter_ref, 0xfa) XX(OP_GNU_addr_index, 0xfb) XX(OP_GNU_const_index, 0xfc)                            \
    XX(OP_GNU_variable_value, 0xfd)

// Call-frame instructions. advance_loc, offset and restore keep their
// operand in the low six bits; the others are whole bytes.
#define DWARF_CFA_MAP(XX)                                                                                              \
    XX(CFA_nop, 0x00) XX(CFA_set_loc, 0x01) XX(CFA_advance_loc1, 0x02) XX(CFA_advance_loc2, 0x03)                      \
    XX(CFA_advance_loc4, 0x04) XX(CFA_offset_extended, 0x05) XX(CFA_restore_extended, 0x06) XX(CFA_undefined, 0x07)    \
    XX(CFA_same_value, 0x08) XX(CFA_register, 0x09) XX(CFA_remember_state, 0x0a) XX(CFA_restore_state, 0x0b)           \
    XX(CFA_def_cfa, 0x0c) XX(CFA_def_cfa_register, 0x0d) XX(CFA_def_cfa_offset, 0x0e)                                  \
    XX(CFA_def_cfa_expression, 0x0f) XX(CFA_expression, 0x10) XX(CFA_offset_extended_sf, 0x11)                         \
    XX(CFA_def_cfa_sf, 0x12) XX(CFA_def_cfa_offset_sf, 0x13) XX(CFA_val_offset, 0x14) XX(CFA_val_offset_sf, 0x15)      \
    XX(CFA_val_expression, 0x16) XX(CFA_MIPS_advance_loc8, 0x1d) XX(CFA_GNU_window_save, 0x2d)                         \
    XX(CFA_GNU_args_size, 0x2e) XX(CFA_GNU_negative_offset_extended, 0x2f) XX(CFA_advance_loc, 0x40)                   \
    XX(CFA_offset, 0x80) XX(CFA_restore, 0xc0)

// Line-program opcodes: the standard ones, and the extended ones that follow
// a zero byte and a length.
#define DWARF_LNS_MAP(XX)                                                                                              \
    XX(LNS_copy, 1) XX(LNS_advance_pc, 2) XX(LNS_advance_line, 3) XX(LNS_set_file, 4) XX(LNS_set_column, 5)            \
    XX(LNS_negate_stmt, 6) XX(LNS_set_basic_block, 7) XX(LNS_const_add_pc, 8) XX(LNS_fixed_advance_pc, 9)              \
    XX(LNS_set_prologue_end, 10) XX(LNS_set_epilogue_begin, 11) XX(LNS_set_isa, 12)
#define DWARF_LNE_MAP(XX)                                                                                              \
    XX(LNE_end_sequence, 1) XX(LNE_set_address, 2) XX(LNE_define_file, 3) XX(LNE_set_discriminator, 4)

// Base-type encodings, the value of a base type's encoding attribute.
#define DWARF_ATE_MAP(XX)                                                                                              \
    XX(ATE_address, 0x01) XX(ATE_boolean, 0x02) XX(ATE_complex_float, 0x03) XX(ATE_float, 0x04)                        \
    XX(ATE_signed, 0x05) XX(ATE_signed_char, 0x06) XX(ATE_unsigned, 0x07) XX(ATE_unsigned_char, 0x08)                  \
    XX(ATE_imaginary_float, 0x09) XX(ATE_packed_decimal, 0x0a) XX(ATE_numeric_string, 0x0b) XX(ATE_edited, 0x0c)       \
    XX(ATE_signed_fixed, 0x0d) XX(ATE_unsigned_fixed, 0x0e) XX(ATE_decimal_float, 0x0f) XX(ATE_UTF, 0x10)              \
    XX(ATE_UCS, 0x11) XX(ATE_ASCII, 0x12)

// DWARF 1 fundamental types, the type codes of its fund_type attributes.
#define DWARF_FT_MAP(XX)                                                                                               \
    XX(FT_char, 0x01) XX(FT_signed_char, 0x02) XX(FT_unsigned_char, 0x03) XX(FT_short, 0x04)                           \
    XX(FT_signed_short, 0x05) XX(FT_unsigned_short, 0x06) XX(FT_integer, 0x07) XX(FT_signed_integer, 0x08)             \
    XX(FT_unsigned_integer, 0x09) XX(FT_long, 0x0a) XX(FT_signed_long, 0x0b) XX(FT_unsigned_long, 0x0c)                \
    XX(FT_pointer, 0x0d) XX(FT_float, 0x0e) XX(FT_dbl_prec_float, 0x0f) XX(FT_ext_prec_float, 0x10)                    \
    XX(FT_complex, 0x11) XX(FT_dbl_prec_complex, 0x12) XX(FT_void, 0x14) XX(FT_boolean, 0x15)                          \
    XX(FT_ext_prec_complex, 0x16) XX(FT_label, 0x17)

// Pseudo tags: the readers give objects that have no entry of their own
// (DWARF 1 fundamental types, index ranges and modified types) tags from a
// range that no DWARF version assigns.
#define DWARF_PSEUDO_TAG_MAP(XX)                                                                                       \
    XX(TAG_pseudo_first, 0x2000) XX(TAG_fund_type, 0x2000) XX(TAG_index_range, 0x2001) XX(TAG_mod_pointer, 0x2002)     \
    XX(TAG_mod_reference, 0x2003) XX(TAG_pseudo_last, 0x20ff)

// clang-format on
#define DWARF_CODE_ENUMERATOR(name, value) name = value,
enum : uint16_t { DWARF_TAG_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint16_t { DWARF_AT_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint16_t { DWARF_FORM_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint8_t { DWARF_OP_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint8_t { DWARF_CFA_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint8_t { DWARF_LNS_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint8_t { DWARF_LNE_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint8_t { DWARF_ATE_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint16_t { DWARF_FT_MAP(DWARF_CODE_ENUMERATOR) };
enum : uint16_t { DWARF_PSEUDO_TAG_MAP(DWARF_CODE_ENUMERATOR) };
#undef DWARF_CODE_ENUMERATOR

// The tags of objects that the readers make without an entry.
inline bool is_pseudo_tag(uint16_t tag) { return tag >= TAG_pseudo_first && tag <= TAG_pseudo_last; }

// The tags that begin a unit: compilation, partial and type units.
inline bool is_unit_tag(uint16_t tag) {
    return tag == TAG_compile_unit || tag == TAG_partial_unit || tag == TAG_type_unit;
}
