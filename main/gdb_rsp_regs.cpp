// GDB's view of registers: one built-in target description per instruction
// set family, whose reg lines number the registers for 'g', 'p' and 'P' and
// give their sizes; each is tied to one of the agent's registers by DWARF
// number or by name.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "linux/context_linux.h"
#include "main/gdb_rsp_internal.h"
#include "services/cpudefs.h"

namespace {

// The bodies of the descriptions: one element per line; the qXfer reply adds
// the declaration, the DOCTYPE and the target element.

// The parts the two x86 descriptions share: the segment registers, the x87
// registers and the SSE feature's types, and the SSE registers xmm1 to xmm7.
constexpr char x86_segments_x87_sse_types[] = R"xml(  <reg name='cs' bitsize='32' type='int32'/>
  <reg name='ss' bitsize='32' type='int32'/>
  <reg name='ds' bitsize='32' type='int32'/>
  <reg name='es' bitsize='32' type='int32'/>
  <reg name='fs' bitsize='32' type='int32'/>
  <reg name='gs' bitsize='32' type='int32'/>
  <reg name='st0' bitsize='80' type='i387_ext'/>
  <reg name='st1' bitsize='80' type='i387_ext'/>
  <reg name='st2' bitsize='80' type='i387_ext'/>
  <reg name='st3' bitsize='80' type='i387_ext'/>
  <reg name='st4' bitsize='80' type='i387_ext'/>
  <reg name='st5' bitsize='80' type='i387_ext'/>
  <reg name='st6' bitsize='80' type='i387_ext'/>
  <reg name='st7' bitsize='80' type='i387_ext'/>
  <reg name='fctrl' bitsize='32' type='int' group='float' id='65'/>
  <reg name='fstat' bitsize='32' type='int' group='float' id='66'/>
  <reg name='ftag' bitsize='32' type='int' group='float'/>
  <reg name='fiseg' bitsize='32' type='int' group='float'/>
  <reg name='fioff' bitsize='32' type='int' group='float'/>
  <reg name='foseg' bitsize='32' type='int' group='float'/>
  <reg name='fooff' bitsize='32' type='int' group='float'/>
  <reg name='fop' bitsize='32' type='int' group='float'/>
</feature>
<feature name='org.gnu.gdb.i386.sse'>
  <vector id='v4f' type='ieee_single' count='4'/>
  <vector id='v2d' type='ieee_double' count='2'/>
  <vector id='v16i8' type='int8' count='16'/>
  <vector id='v8i16' type='int16' count='8'/>
  <vector id='v4i32' type='int32' count='4'/>
  <vector id='v2i64' type='int64' count='2'/>
  <union id='vec128'>
    <field name='v4_float' type='v4f'/>
    <field name='v2_double' type='v2d'/>
    <field name='v16_int8' type='v16i8'/>
    <field name='v8_int16' type='v8i16'/>
    <field name='v4_int32' type='v4i32'/>
    <field name='v2_int64' type='v2i64'/>
    <field name='uint128' type='uint128'/>
  </union>
  <flags id='i386_mxcsr' size='4'>
    <field name='IE' start='0' end='0'/>
    <field name='DE' start='1' end='1'/>
    <field name='ZE' start='2' end='2'/>
    <field name='OE' start='3' end='3'/>
    <field name='UE' start='4' end='4'/>
    <field name='PE' start='5' end='5'/>
    <field name='DAZ' start='6' end='6'/>
    <field name='IM' start='7' end='7'/>
    <field name='DM' start='8' end='8'/>
    <field name='ZM' start='9' end='9'/>
    <field name='OM' start='10' end='10'/>
    <field name='UM' start='11' end='11'/>
    <field name='PM' start='12' end='12'/>
    <field name='FZ' start='15' end='15'/>
  </flags>
)xml";
// These lines carry no regnum, so they continue from the xmm0 line placed before them: 33 to 39 on
// i386, 41 to 47 on x86-64.
constexpr char x86_xmm1_to_xmm7[] = R"xml(  <reg name='xmm1' bitsize='128' type='vec128'/>
  <reg name='xmm2' bitsize='128' type='vec128'/>
  <reg name='xmm3' bitsize='128' type='vec128'/>
  <reg name='xmm4' bitsize='128' type='vec128'/>
  <reg name='xmm5' bitsize='128' type='vec128'/>
  <reg name='xmm6' bitsize='128' type='vec128'/>
  <reg name='xmm7' bitsize='128' type='vec128'/>
)xml";

// One description from its parts, as one terminated array.
template <size_t... N> constexpr auto join_description(const char (&... parts)[N]) {
    // Each N counts the terminating zero of its literal. Removing one per part and adding one for
    // the result gives the exact size: "ab" and "cd" have 3 + 3 - 2 + 1 = 5 characters. The braces
    // fill the array with zeros, and the last one stays as the terminator.
    std::array<char, (N + ...) - sizeof...(N) + 1> text{};
    // The fold over the comma operator runs from left to right, so pos is where the next part
    // starts. Only N - 1 characters are copied; a zero kept between two parts would end the text
    // there for every reader.
    size_t pos = 0;
    ((std::copy_n(parts, N - 1, text.begin() + pos), pos += N - 1), ...);
    return text;
}

// Line order is the numbering: eax is 0, eip 8 and eflags 9, and the shared part goes on with cs
// at 10. Moving a line renumbers the registers after it, up to the next regnum. The core feature
// is left open here and is closed inside the shared part.
constexpr char i386_core[] = R"xml(<architecture>i386</architecture>
<feature name='org.gnu.gdb.i386.core'>
  <reg name='eax' bitsize='32' type='int32'/>
  <reg name='ecx' bitsize='32' type='int32'/>
  <reg name='edx' bitsize='32' type='int32'/>
  <reg name='ebx' bitsize='32' type='int32'/>
  <reg name='esp' bitsize='32' type='data_ptr'/>
  <reg name='ebp' bitsize='32' type='data_ptr'/>
  <reg name='esi' bitsize='32' type='int32'/>
  <reg name='edi' bitsize='32' type='int32'/>
  <reg name='eip' bitsize='32' type='code_ptr'/>
  <reg name='eflags' bitsize='32' type='int32'/>
)xml";
// Kept apart from xmm1 to xmm7 because its regnum differs between the two x86 descriptions. 32 is
// also what counting gives: 10 core registers, 6 segment registers, 8 x87 stack registers and 8
// x87 control registers come before it.
constexpr char i386_xmm0[] = R"xml(  <reg name='xmm0' bitsize='128' type='vec128' regnum='32'/>
)xml";
// Closes the SSE feature that the shared part opened. mxcsr becomes number 40, right after xmm7,
// and uses the i386_mxcsr flags type declared in the shared part.
constexpr char i386_tail[] = R"xml(  <reg name='mxcsr' bitsize='32' type='i386_mxcsr' group='vector'/>
</feature>
)xml";
// The parts must keep this order, since feature elements begin in one part and end in another and
// since numbers follow the position of the lines. A 'g' reply for this description covers 308
// bytes of registers.
constexpr auto desc_i386 =
    join_description(i386_core, x86_segments_x87_sse_types, i386_xmm0, x86_xmm1_to_xmm7, i386_tail);

// The general registers come in GDB's order, rax, rbx, rcx, rdx, which is not their DWARF order.
// They have no id, so find_register ties them to the agent's registers by name. rip is 16 and
// eflags 17, and the shared part starts at 18. The flags and field lines are not reg lines and
// take no numbers.
constexpr char x86_64_core[] = R"xml(<architecture>i386:x86-64</architecture>
<feature name='org.gnu.gdb.i386.core'>
  <flags id='i386_eflags' size='4'>
    <field name='CF' start='0' end='0'/>
    <field name='' start='1' end='1'/>
    <field name='PF' start='2' end='2'/>
    <field name='AF' start='4' end='4'/>
    <field name='ZF' start='6' end='6'/>
    <field name='SF' start='7' end='7'/>
    <field name='TF' start='8' end='8'/>
    <field name='IF' start='9' end='9'/>
    <field name='DF' start='10' end='10'/>
    <field name='OF' start='11' end='11'/>
    <field name='NT' start='14' end='14'/>
    <field name='RF' start='16' end='16'/>
    <field name='VM' start='17' end='17'/>
    <field name='AC' start='18' end='18'/>
    <field name='VIF' start='19' end='19'/>
    <field name='VIP' start='20' end='20'/>
    <field name='ID' start='21' end='21'/>
  </flags>
  <reg name='rax' bitsize='64' type='int64'/>
  <reg name='rbx' bitsize='64' type='int64'/>
  <reg name='rcx' bitsize='64' type='int64'/>
  <reg name='rdx' bitsize='64' type='int64'/>
  <reg name='rsi' bitsize='64' type='int64'/>
  <reg name='rdi' bitsize='64' type='int64'/>
  <reg name='rbp' bitsize='64' type='data_ptr'/>
  <reg name='rsp' bitsize='64' type='data_ptr'/>
  <reg name='r8' bitsize='64' type='int64'/>
  <reg name='r9' bitsize='64' type='int64'/>
  <reg name='r10' bitsize='64' type='int64'/>
  <reg name='r11' bitsize='64' type='int64'/>
  <reg name='r12' bitsize='64' type='int64'/>
  <reg name='r13' bitsize='64' type='int64'/>
  <reg name='r14' bitsize='64' type='int64'/>
  <reg name='r15' bitsize='64' type='int64'/>
  <reg name='rip' bitsize='64' type='code_ptr'/>
  <reg name='eflags' bitsize='32' type='i386_eflags'/>
)xml";
// Counting gives 40 as well: 18 core registers, then 6 segment, 8 x87 stack and 8 x87 control
// registers. The regnum therefore confirms the position instead of opening a gap.
constexpr char x86_64_xmm0[] = R"xml(  <reg name='xmm0' bitsize='128' type='vec128' regnum='40'/>
)xml";
// Goes on after xmm7, which is 47: xmm8 to xmm15 are 48 to 55, mxcsr 56, fs_base 57 and gs_base
// 58. The first closing tag ends the SSE feature from the shared part.
constexpr char x86_64_tail[] = R"xml(  <reg name='xmm8' bitsize='128' type='vec128'/>
  <reg name='xmm9' bitsize='128' type='vec128'/>
  <reg name='xmm10' bitsize='128' type='vec128'/>
  <reg name='xmm11' bitsize='128' type='vec128'/>
  <reg name='xmm12' bitsize='128' type='vec128'/>
  <reg name='xmm13' bitsize='128' type='vec128'/>
  <reg name='xmm14' bitsize='128' type='vec128'/>
  <reg name='xmm15' bitsize='128' type='vec128'/>
  <reg name='mxcsr' bitsize='32' type='i386_mxcsr' group='vector'/>
</feature>
<feature name='org.gnu.gdb.i386.segments'>
  <reg name='fs_base' bitsize='64' type='int'/>
  <reg name='gs_base' bitsize='64' type='int'/>
</feature>
)xml";
// Same sequence as for i386, with the 64-bit core in front and the longer tail. A 'g' reply for
// this description covers 552 bytes of registers.
constexpr auto desc_x86_64 =
    join_description(x86_64_core, x86_segments_x87_sse_types, x86_64_xmm0, x86_xmm1_to_xmm7, x86_64_tail);

// r0 to r10 are tied to the agent's registers by name; r11 to cpsr carry an id and are tied by
// DWARF number, whatever the agent calls them. After pc at 15 the regnum moves cpsr to 25. Numbers
// 16 to 24 do not exist: they take no room in a 'g' reply, and 'p' answers E01 for them. d0 to d31
// then follow as 26 to 57 and fpscr as 58.
const char desc_arm[] = R"xml(<architecture>arm</architecture>
<feature name='org.gnu.gdb.arm.core'>
  <reg name='r0' bitsize='32' type='uint32'/>
  <reg name='r1' bitsize='32' type='uint32'/>
  <reg name='r2' bitsize='32' type='uint32'/>
  <reg name='r3' bitsize='32' type='uint32'/>
  <reg name='r4' bitsize='32' type='uint32'/>
  <reg name='r5' bitsize='32' type='uint32'/>
  <reg name='r6' bitsize='32' type='uint32'/>
  <reg name='r7' bitsize='32' type='uint32'/>
  <reg name='r8' bitsize='32' type='uint32'/>
  <reg name='r9' bitsize='32' type='uint32'/>
  <reg name='r10' bitsize='32' type='uint32'/>
  <reg name='r11' bitsize='32' type='uint32' id='11'/>
  <reg name='r12' bitsize='32' type='uint32' id='12'/>
  <reg name='sp' bitsize='32' type='data_ptr' id='13'/>
  <reg name='lr' bitsize='32' id='14'/>
  <reg name='pc' bitsize='32' type='code_ptr' id='15'/>
  <reg name='cpsr' bitsize='32' regnum='25' id='128'/>
</feature>
<feature name='org.gnu.gdb.arm.vfp'>
  <reg name='d0' bitsize='64' type='ieee_double'/>
  <reg name='d1' bitsize='64' type='ieee_double'/>
  <reg name='d2' bitsize='64' type='ieee_double'/>
  <reg name='d3' bitsize='64' type='ieee_double'/>
  <reg name='d4' bitsize='64' type='ieee_double'/>
  <reg name='d5' bitsize='64' type='ieee_double'/>
  <reg name='d6' bitsize='64' type='ieee_double'/>
  <reg name='d7' bitsize='64' type='ieee_double'/>
  <reg name='d8' bitsize='64' type='ieee_double'/>
  <reg name='d9' bitsize='64' type='ieee_double'/>
  <reg name='d10' bitsize='64' type='ieee_double'/>
  <reg name='d11' bitsize='64' type='ieee_double'/>
  <reg name='d12' bitsize='64' type='ieee_double'/>
  <reg name='d13' bitsize='64' type='ieee_double'/>
  <reg name='d14' bitsize='64' type='ieee_double'/>
  <reg name='d15' bitsize='64' type='ieee_double'/>
  <reg name='d16' bitsize='64' type='ieee_double'/>
  <reg name='d17' bitsize='64' type='ieee_double'/>
  <reg name='d18' bitsize='64' type='ieee_double'/>
  <reg name='d19' bitsize='64' type='ieee_double'/>
  <reg name='d20' bitsize='64' type='ieee_double'/>
  <reg name='d21' bitsize='64' type='ieee_double'/>
  <reg name='d22' bitsize='64' type='ieee_double'/>
  <reg name='d23' bitsize='64' type='ieee_double'/>
  <reg name='d24' bitsize='64' type='ieee_double'/>
  <reg name='d25' bitsize='64' type='ieee_double'/>
  <reg name='d26' bitsize='64' type='ieee_double'/>
  <reg name='d27' bitsize='64' type='ieee_double'/>
  <reg name='d28' bitsize='64' type='ieee_double'/>
  <reg name='d29' bitsize='64' type='ieee_double'/>
  <reg name='d30' bitsize='64' type='ieee_double'/>
  <reg name='d31' bitsize='64' type='ieee_double'/>
  <reg name='fpscr' bitsize='32' type='int' group='float'/>
</feature>
)xml";

// The id is the agent's DWARF number and is independent of GDB's number: pc is register 32 by
// position but is looked up with id 33. cpsr follows as 33, and v0 to v31 are 34 to 65, with fpsr
// and fpcr after them. The vector and union types have to be declared before the v registers that
// use them; each v register is 16 bytes, however GDB chooses to display it.
const char desc_aarch64[] = R"xml(<architecture>aarch64</architecture>
<feature name='org.gnu.gdb.aarch64.core'>
  <reg name='x0' bitsize='64' id='0'/>
  <reg name='x1' bitsize='64' id='1'/>
  <reg name='x2' bitsize='64' id='2'/>
  <reg name='x3' bitsize='64' id='3'/>
  <reg name='x4' bitsize='64' id='4'/>
  <reg name='x5' bitsize='64' id='5'/>
  <reg name='x6' bitsize='64' id='6'/>
  <reg name='x7' bitsize='64' id='7'/>
  <reg name='x8' bitsize='64' id='8'/>
  <reg name='x9' bitsize='64' id='9'/>
  <reg name='x10' bitsize='64' id='10'/>
  <reg name='x11' bitsize='64' id='11'/>
  <reg name='x12' bitsize='64' id='12'/>
  <reg name='x13' bitsize='64' id='13'/>
  <reg name='x14' bitsize='64' id='14'/>
  <reg name='x15' bitsize='64' id='15'/>
  <reg name='x16' bitsize='64' id='16'/>
  <reg name='x17' bitsize='64' id='17'/>
  <reg name='x18' bitsize='64' id='18'/>
  <reg name='x19' bitsize='64' id='19'/>
  <reg name='x20' bitsize='64' id='20'/>
  <reg name='x21' bitsize='64' id='21'/>
  <reg name='x22' bitsize='64' id='22'/>
  <reg name='x23' bitsize='64' id='23'/>
  <reg name='x24' bitsize='64' id='24'/>
  <reg name='x25' bitsize='64' id='25'/>
  <reg name='x26' bitsize='64' id='26'/>
  <reg name='x27' bitsize='64' id='27'/>
  <reg name='x28' bitsize='64' id='28'/>
  <reg name='x29' bitsize='64' id='29'/>
  <reg name='x30' bitsize='64' id='30'/>
  <reg name='sp' bitsize='64' type='data_ptr' id='31'/>
  <reg name='pc' bitsize='64' type='code_ptr' id='33'/>
  <flags id='cpsr_flags' size='4'>
    <field name='SP' start='0' end='0'/>
    <field name='' start='1' end='1'/>
    <field name='EL' start='2' end='3'/>
    <field name='nRW' start='4' end='4'/>
    <field name='' start='5' end='5'/>
    <field name='F' start='6' end='6'/>
    <field name='I' start='7' end='7'/>
    <field name='A' start='8' end='8'/>
    <field name='D' start='9' end='9'/>
    <field name='IL' start='20' end='20'/>
    <field name='SS' start='21' end='21'/>
    <field name='V' start='28' end='28'/>
    <field name='C' start='29' end='29'/>
    <field name='Z' start='30' end='30'/>
    <field name='N' start='31' end='31'/>
  </flags>
  <reg name='cpsr' bitsize='32' type='cpsr_flags'/>
</feature>
<feature name='org.gnu.gdb.aarch64.fpu'>
  <vector id='v2d' type='ieee_double' count='2'/>
  <vector id='v2u' type='uint64' count='2'/>
  <vector id='v2i' type='int64' count='2'/>
  <vector id='v4f' type='ieee_single' count='4'/>
  <vector id='v4u' type='uint32' count='4'/>
  <vector id='v4i' type='int32' count='4'/>
  <vector id='v8u' type='uint16' count='8'/>
  <vector id='v8i' type='int16' count='8'/>
  <vector id='v16u' type='uint8' count='16'/>
  <vector id='v16i' type='int8' count='16'/>
  <vector id='v1u' type='uint128' count='1'/>
  <vector id='v1i' type='int128' count='1'/>
  <union id='vnd'>
    <field name='f' type='v2d'/>
    <field name='u' type='v2u'/>
    <field name='s' type='v2i'/>
  </union>
  <union id='vns'>
    <field name='f' type='v4f'/>
    <field name='u' type='v4u'/>
    <field name='s' type='v4i'/>
  </union>
  <union id='vnh'>
    <field name='u' type='v8u'/>
    <field name='s' type='v8i'/>
  </union>
  <union id='vnb'>
    <field name='u' type='v16u'/>
    <field name='s' type='v16i'/>
  </union>
  <union id='vnq'>
    <field name='u' type='v1u'/>
    <field name='s' type='v1i'/>
  </union>
  <union id='aarch64v'>
    <field name='d' type='vnd'/>
    <field name='s' type='vns'/>
    <field name='h' type='vnh'/>
    <field name='b' type='vnb'/>
    <field name='q' type='vnq'/>
  </union>
  <reg name='v0' bitsize='128' type='aarch64v' regnum='34'/>
  <reg name='v1' bitsize='128' type='aarch64v'/>
  <reg name='v2' bitsize='128' type='aarch64v'/>
  <reg name='v3' bitsize='128' type='aarch64v'/>
  <reg name='v4' bitsize='128' type='aarch64v'/>
  <reg name='v5' bitsize='128' type='aarch64v'/>
  <reg name='v6' bitsize='128' type='aarch64v'/>
  <reg name='v7' bitsize='128' type='aarch64v'/>
  <reg name='v8' bitsize='128' type='aarch64v'/>
  <reg name='v9' bitsize='128' type='aarch64v'/>
  <reg name='v10' bitsize='128' type='aarch64v'/>
  <reg name='v11' bitsize='128' type='aarch64v'/>
  <reg name='v12' bitsize='128' type='aarch64v'/>
  <reg name='v13' bitsize='128' type='aarch64v'/>
  <reg name='v14' bitsize='128' type='aarch64v'/>
  <reg name='v15' bitsize='128' type='aarch64v'/>
  <reg name='v16' bitsize='128' type='aarch64v'/>
  <reg name='v17' bitsize='128' type='aarch64v'/>
  <reg name='v18' bitsize='128' type='aarch64v'/>
  <reg name='v19' bitsize='128' type='aarch64v'/>
  <reg name='v20' bitsize='128' type='aarch64v'/>
  <reg name='v21' bitsize='128' type='aarch64v'/>
  <reg name='v22' bitsize='128' type='aarch64v'/>
  <reg name='v23' bitsize='128' type='aarch64v'/>
  <reg name='v24' bitsize='128' type='aarch64v'/>
  <reg name='v25' bitsize='128' type='aarch64v'/>
  <reg name='v26' bitsize='128' type='aarch64v'/>
  <reg name='v27' bitsize='128' type='aarch64v'/>
  <reg name='v28' bitsize='128' type='aarch64v'/>
  <reg name='v29' bitsize='128' type='aarch64v'/>
  <reg name='v30' bitsize='128' type='aarch64v'/>
  <reg name='v31' bitsize='128' type='aarch64v'/>
  <reg name='fpsr' bitsize='32'/>
  <reg name='fpcr' bitsize='32'/>
</feature>
)xml";

// The regnum on pc jumps from 31 to 64, because GDB numbers the floating-point registers 32 to 63,
// which this description leaves out. msr, cr, lr, ctr and xer follow as 65 to 69. No line has an
// id, so each name must match the agent's name for the register exactly. All 38 registers are 32
// bits wide, 152 bytes in a 'g' reply.
const char desc_ppc[] = R"xml(<architecture>powerpc:common</architecture>
<feature name='org.gnu.gdb.power.core'>
  <reg name='r0' bitsize='32' type='uint32'/>
  <reg name='r1' bitsize='32' type='uint32'/>
  <reg name='r2' bitsize='32' type='uint32'/>
  <reg name='r3' bitsize='32' type='uint32'/>
  <reg name='r4' bitsize='32' type='uint32'/>
  <reg name='r5' bitsize='32' type='uint32'/>
  <reg name='r6' bitsize='32' type='uint32'/>
  <reg name='r7' bitsize='32' type='uint32'/>
  <reg name='r8' bitsize='32' type='uint32'/>
  <reg name='r9' bitsize='32' type='uint32'/>
  <reg name='r10' bitsize='32' type='uint32'/>
  <reg name='r11' bitsize='32' type='uint32'/>
  <reg name='r12' bitsize='32' type='uint32'/>
  <reg name='r13' bitsize='32' type='uint32'/>
  <reg name='r14' bitsize='32' type='uint32'/>
  <reg name='r15' bitsize='32' type='uint32'/>
  <reg name='r16' bitsize='32' type='uint32'/>
  <reg name='r17' bitsize='32' type='uint32'/>
  <reg name='r18' bitsize='32' type='uint32'/>
  <reg name='r19' bitsize='32' type='uint32'/>
  <reg name='r20' bitsize='32' type='uint32'/>
  <reg name='r21' bitsize='32' type='uint32'/>
  <reg name='r22' bitsize='32' type='uint32'/>
  <reg name='r23' bitsize='32' type='uint32'/>
  <reg name='r24' bitsize='32' type='uint32'/>
  <reg name='r25' bitsize='32' type='uint32'/>
  <reg name='r26' bitsize='32' type='uint32'/>
  <reg name='r27' bitsize='32' type='uint32'/>
  <reg name='r28' bitsize='32' type='uint32'/>
  <reg name='r29' bitsize='32' type='uint32'/>
  <reg name='r30' bitsize='32' type='uint32'/>
  <reg name='r31' bitsize='32' type='uint32'/>
  <reg name='pc' bitsize='32' type='code_ptr' regnum='64'/>
  <reg name='msr' bitsize='32' type='uint32'/>
  <reg name='cr' bitsize='32' type='uint32'/>
  <reg name='lr' bitsize='32' type='code_ptr'/>
  <reg name='ctr' bitsize='32' type='uint32'/>
  <reg name='xer' bitsize='32' type='uint32'/>
</feature>
)xml";

// Same names and numbers as the 32-bit description, but the registers are 64 bits wide except cr
// and xer, which stay at 32. A 'g' reply therefore covers 296 bytes, not twice the 152 of the
// 32-bit one.
const char desc_ppc64[] = R"xml(<architecture>powerpc:common64</architecture>
<feature name='org.gnu.gdb.power.core'>
  <reg name='r0' bitsize='64' type='uint64'/>
  <reg name='r1' bitsize='64' type='uint64'/>
  <reg name='r2' bitsize='64' type='uint64'/>
  <reg name='r3' bitsize='64' type='uint64'/>
  <reg name='r4' bitsize='64' type='uint64'/>
  <reg name='r5' bitsize='64' type='uint64'/>
  <reg name='r6' bitsize='64' type='uint64'/>
  <reg name='r7' bitsize='64' type='uint64'/>
  <reg name='r8' bitsize='64' type='uint64'/>
  <reg name='r9' bitsize='64' type='uint64'/>
  <reg name='r10' bitsize='64' type='uint64'/>
  <reg name='r11' bitsize='64' type='uint64'/>
  <reg name='r12' bitsize='64' type='uint64'/>
  <reg name='r13' bitsize='64' type='uint64'/>
  <reg name='r14' bitsize='64' type='uint64'/>
  <reg name='r15' bitsize='64' type='uint64'/>
  <reg name='r16' bitsize='64' type='uint64'/>
  <reg name='r17' bitsize='64' type='uint64'/>
  <reg name='r18' bitsize='64' type='uint64'/>
  <reg name='r19' bitsize='64' type='uint64'/>
  <reg name='r20' bitsize='64' type='uint64'/>
  <reg name='r21' bitsize='64' type='uint64'/>
  <reg name='r22' bitsize='64' type='uint64'/>
  <reg name='r23' bitsize='64' type='uint64'/>
  <reg name='r24' bitsize='64' type='uint64'/>
  <reg name='r25' bitsize='64' type='uint64'/>
  <reg name='r26' bitsize='64' type='uint64'/>
  <reg name='r27' bitsize='64' type='uint64'/>
  <reg name='r28' bitsize='64' type='uint64'/>
  <reg name='r29' bitsize='64' type='uint64'/>
  <reg name='r30' bitsize='64' type='uint64'/>
  <reg name='r31' bitsize='64' type='uint64'/>
  <reg name='pc' bitsize='64' type='code_ptr' regnum='64'/>
  <reg name='msr' bitsize='64' type='uint64'/>
  <reg name='cr' bitsize='32' type='uint32'/>
  <reg name='lr' bitsize='64' type='code_ptr'/>
  <reg name='ctr' bitsize='64' type='uint64'/>
  <reg name='xer' bitsize='32' type='uint32'/>
</feature>
)xml";

// Numbers run without a gap from r0 at 0 to rtlbhi at 56: rpc is 32, rpvr0 to rpvr11 are 38 to 49.
// The regnum on r0 states what counting from 0 gives anyway. Every register here is tied to the
// agent's by name.
const char desc_microblaze[] = R"xml(<architecture>microblaze</architecture>
<feature name='org.gnu.gdb.microblaze.core'>
  <reg name='r0' bitsize='32' regnum='0'/>
  <reg name='r1' bitsize='32' type='data_ptr'/>
  <reg name='r2' bitsize='32'/>
  <reg name='r3' bitsize='32'/>
  <reg name='r4' bitsize='32'/>
  <reg name='r5' bitsize='32'/>
  <reg name='r6' bitsize='32'/>
  <reg name='r7' bitsize='32'/>
  <reg name='r8' bitsize='32'/>
  <reg name='r9' bitsize='32'/>
  <reg name='r10' bitsize='32'/>
  <reg name='r11' bitsize='32'/>
  <reg name='r12' bitsize='32'/>
  <reg name='r13' bitsize='32'/>
  <reg name='r14' bitsize='32'/>
  <reg name='r15' bitsize='32'/>
  <reg name='r16' bitsize='32'/>
  <reg name='r17' bitsize='32'/>
  <reg name='r18' bitsize='32'/>
  <reg name='r19' bitsize='32'/>
  <reg name='r20' bitsize='32'/>
  <reg name='r21' bitsize='32'/>
  <reg name='r22' bitsize='32'/>
  <reg name='r23' bitsize='32'/>
  <reg name='r24' bitsize='32'/>
  <reg name='r25' bitsize='32'/>
  <reg name='r26' bitsize='32'/>
  <reg name='r27' bitsize='32'/>
  <reg name='r28' bitsize='32'/>
  <reg name='r29' bitsize='32'/>
  <reg name='r30' bitsize='32'/>
  <reg name='r31' bitsize='32'/>
  <reg name='rpc' bitsize='32' type='code_ptr'/>
  <reg name='rmsr' bitsize='32'/>
  <reg name='rear' bitsize='32'/>
  <reg name='resr' bitsize='32'/>
  <reg name='rfsr' bitsize='32'/>
  <reg name='rbtr' bitsize='32'/>
  <reg name='rpvr0' bitsize='32'/>
  <reg name='rpvr1' bitsize='32'/>
  <reg name='rpvr2' bitsize='32'/>
  <reg name='rpvr3' bitsize='32'/>
  <reg name='rpvr4' bitsize='32'/>
  <reg name='rpvr5' bitsize='32'/>
  <reg name='rpvr6' bitsize='32'/>
  <reg name='rpvr7' bitsize='32'/>
  <reg name='rpvr8' bitsize='32'/>
  <reg name='rpvr9' bitsize='32'/>
  <reg name='rpvr10' bitsize='32'/>
  <reg name='rpvr11' bitsize='32'/>
  <reg name='redr' bitsize='32'/>
  <reg name='rpid' bitsize='32'/>
  <reg name='rzpr' bitsize='32'/>
  <reg name='rtlbx' bitsize='32'/>
  <reg name='rtlbsx' bitsize='32'/>
  <reg name='rtlblo' bitsize='32'/>
  <reg name='rtlbhi' bitsize='32'/>
</feature>
)xml";

// Attributes of one reg line.
struct RegAttrs {
    // Taken from regnum when the line has one, otherwise one more than the register before it.
    int number = 0;   // register number
    std::string name; // at most 255 characters
    // Stays 0 when the attribute is missing, and the line then does not count as a register.
    int bitsize = 0;
    // A value of 0 or more makes find_register search by DWARF number alone and ignore the name.
    int id = -1; // DWARF number of the agent's register, -1 none
};

constexpr size_t kMaxRegName = 255;

// Fills the attributes of the line starting at `line` (up to its newline);
// true when the line is a register.
bool read_reg_attributes(const char* line, int def_number, RegAttrs* attrs) {
    *attrs = RegAttrs();
    // Set before parsing, so a regnum attribute on the line can replace it.
    attrs->number = def_number;
    const char* p = line;
    while (*p == ' ') p++;
    // The space after "reg" is part of the test. Lines for features, flags, fields, vectors and
    // unions fail here and use up no register number.
    if (std::strncmp(p, "<reg ", 5) != 0)
        return false;
    // Limits the scan to this line; without it, attributes of the following lines would overwrite
    // those of this one.
    const char* end = std::strchr(p, '\n');
    if (end == nullptr)
        end = p + std::strlen(p);
    // Looks for '=' followed by a quote, then takes the name to its left and the value to its
    // right. The line for x86-64 xmm0 yields the name xmm0, bitsize 128 and number 40, and id
    // stays -1. Attributes such as type and group are read over and dropped, as only GDB needs
    // them.
    for (const char* q = p; q < end; q++) {
        if (*q != '=' || (q[1] != '\'' && q[1] != '"'))
            continue;
        const char quote = q[1];
        const char* value = q + 2;
        const char* close = std::strchr(value, quote);
        const char* value_end = close != nullptr ? close : value + std::strlen(value);
        // Walks back from '=' to the preceding space, so attributes have to be separated by
        // spaces.
        const char* name_start = q;
        while (name_start > line && name_start[-1] != ' ') name_start--;
        const std::string key(name_start, static_cast<size_t>(q - name_start));
        const std::string text(value, static_cast<size_t>(value_end - value));
        if (key == "name")
            attrs->name = text.substr(0, kMaxRegName);
        else if (key == "bitsize")
            attrs->bitsize = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
        else if (key == "regnum")
            attrs->number = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
        else if (key == "id")
            attrs->id = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
        if (close == nullptr)
            break;
        // Continues after the closing quote, so that nothing inside a value is taken for another
        // attribute.
        q = close;
    }
    return !attrs->name.empty() && attrs->bitsize != 0;
}

// Calls `fn` for every register of the description in text order, until it returns false.
template <class Fn> void walk_registers(const char* text, Fn fn) {
    // Counts registers, not lines. After a line with regnum='64' the next register without one is
    // 65, which is the same counting GDB does when it reads the description.
    int def_number = 0;
    for (const char* line = text; *line != '\0';) {
        const char* nl = std::strchr(line, '\n');
        // Text after the last newline is not visited, so the last reg line of a description needs
        // its newline.
        if (nl == nullptr)
            break;
        RegAttrs attrs;
        if (read_reg_attributes(line, def_number, &attrs)) {
            def_number = attrs.number + 1;
            if (!fn(attrs))
                return;
        }
        line = nl + 1;
    }
}

// Calls `fn` for the register of that number; false when the description has none.
template <class Fn> bool with_register(const char* text, int number, Fn fn) {
    bool found = false;
    // The callback returns true to go on and false to stop, so fn runs at most once. If two lines
    // had the same number, the first in the text would win.
    walk_registers(text, [&](const RegAttrs& attrs) {
        if (attrs.number != number)
            return true;
        fn(attrs);
        found = true;
        return false;
    });
    return found;
}

// Multiplies by 33 and adds each character, wrapping at 32 bits; "a" gives 5381 * 33 + 97 =
// 177670. Going through int8_t makes the result the same whether plain char is signed or not.
// find_register masks the value down to a table index.
uint32_t name_hash(const char* name) {
    uint32_t h = 5381;
    for (const char* p = name; *p != '\0'; p++) h = h * 33 + static_cast<uint32_t>(static_cast<int8_t>(*p));
    return h;
}

// Finds the agent's definition for a description line, or null when the thread's context has none.
// With an id it scans the definitions for that DWARF number and does not fall back to the name.
// Without one it uses a hash table of names, built on the first such lookup and kept in the thread
// until event_register_definitions_changed clears it.
RegisterDefinition* find_register(GdbThread* t, const RegAttrs& attrs) {
    RegisterDefinition* defs = get_reg_definitions(t->ctx.get());
    if (defs == nullptr)
        return nullptr;
    if (attrs.id >= 0) {
        for (RegisterDefinition* d = defs; d->name != nullptr; d++)
            if (d->dwarf_id == attrs.id)
                return d;
        return nullptr;
    }
    // An empty table means it has not been built yet.
    if (t->reg_table.empty()) {
        size_t count = 0;
        for (RegisterDefinition* d = defs; d->name != nullptr; d++) count++;
        if (count == 0)
            return nullptr;
        // The size grows by fours, so it is a power of two and size - 1 works as a mask. For 50
        // definitions it must reach 150 and stops at 256, with mask 255. At most a third of the
        // slots are filled, so there is a null slot to end each probe; a full table would make the
        // loops below run forever.
        size_t size = 1;
        while (size < 3 * count) size *= 4;
        t->reg_table.assign(size, nullptr);
        t->reg_mask = static_cast<uint32_t>(size - 1);
        // Collisions move on to the next free slot and wrap at the end. Definitions are entered in
        // list order, so with two equal names the earlier one is found first. The slots point at
        // the context's own definitions and are not copies.
        for (RegisterDefinition* d = defs; d->name != nullptr; d++) {
            uint32_t i = name_hash(d->name) & t->reg_mask;
            while (t->reg_table[i] != nullptr) i = (i + 1) & t->reg_mask;
            t->reg_table[i] = d;
        }
    }
    // Follows the same probe sequence as the insertion. A null slot proves that the name is
    // absent, because entries are not removed one by one.
    for (uint32_t i = name_hash(attrs.name.c_str()) & t->reg_mask; t->reg_table[i] != nullptr;
         i = (i + 1) & t->reg_mask) {
        if (attrs.name == t->reg_table[i]->name)
            return t->reg_table[i];
    }
    return nullptr;
}

// Writes one register in hex, with the width the description gives and not the agent's, since GDB
// splits a 'g' reply by the description's sizes. It is shared by 'g' and 'p'.
void add_res_reg_value(GdbClient* c, GdbThread* t, const RegAttrs& attrs) {
    // Rounds bits up to whole bytes: 80 bits give 10, 32 give 4.
    const size_t size = static_cast<size_t>(attrs.bitsize + 7) / 8;
    std::string value(size, '\0');
    RegisterDefinition* def = t != nullptr ? find_register(t, attrs) : nullptr;
    // The definition is checked before its size is used. No more than the smaller of the two sizes
    // is read, so neither the buffer nor the agent's register is overrun; if the agent's register
    // is smaller, the remaining bytes stay zero.
    const bool read =
        def != nullptr &&
        context_read_reg(t->ctx.get(), def, 0, static_cast<unsigned>(std::min(size, def->size)), value.data()) == 0;
    for (size_t i = 0; i < size; i++) {
        if (read) {
            add_res_hex8(c, static_cast<uint8_t>(value[i]));
        } else {
            // "xx" for a byte tells GDB that the value is unavailable. Filling the full width
            // keeps the registers after it at their offsets in a 'g' reply.
            add_res_ch(c, 'x');
            add_res_ch(c, 'x');
        }
    }
}

} // namespace

// Picks the description for an instruction set name. The result is static text that callers must
// not free. For an unsupported name it sets errno and returns null, which the callers turn into
// -1.
const char* get_regs(const char* isa) {
    switch (gdb_server_isa_family(isa)) {
    case IsaFamily::I386:
        return desc_i386.data();
    case IsaFamily::X86_64:
        return desc_x86_64.data();
    case IsaFamily::Arm:
        return desc_arm;
    case IsaFamily::AArch64:
        return desc_aarch64;
    case IsaFamily::Ppc:
        return desc_ppc;
    case IsaFamily::Ppc64:
        return desc_ppc64;
    case IsaFamily::MicroBlaze:
        return desc_microblaze;
    case IsaFamily::None:
        break;
    }
    errno = set_fmt_errno(ERR_OTHER, "Unsupported ISA %s", isa);
    return nullptr;
}

// Sends every register of the description in text order. This matches GDB's ascending order only
// because the regnum values in each description go upwards, which a new description has to keep.
// With no selected thread the reply has the same length and is all x.
int handle_g_command(GdbClient* c) {
    const char* text = get_regs(c->server->isa.c_str());
    if (text == nullptr)
        return -1;
    GdbThread* t = gdb_selected_thread(c);
    walk_registers(text, [&](const RegAttrs& attrs) {
        add_res_reg_value(c, t, attrs);
        return true;
    });
    return 0;
}

// Sends a single register. A number that is not in the description gives E01, while a known
// register that can't be read gives x digits, as in 'g'.
int handle_p_command(GdbClient* c, GdbCursor cur) {
    const char* text = get_regs(c->server->isa.c_str());
    if (text == nullptr)
        return -1;
    const int number = static_cast<int>(get_cmd_uint(cur));
    GdbThread* t = gdb_selected_thread(c);
    if (!with_register(text, number, [&](const RegAttrs& attrs) { add_res_reg_value(c, t, attrs); }))
        add_res_str(c, "E01");
    return 0;
}

// Writes one register from "<number>=<hex bytes>". The answer is OK only if the number is in the
// description, a thread is selected, the agent has the register and the write succeeds; otherwise
// it is E01.
int handle_P_command(GdbClient* c, GdbCursor cur) {
    const char* text = get_regs(c->server->isa.c_str());
    if (text == nullptr)
        return -1;
    const int number = static_cast<int>(get_cmd_uint(cur));
    const bool has_value = cur.peek() == '=';
    if (has_value)
        cur.p++;
    GdbThread* t = gdb_selected_thread(c);
    // Stays false when with_register finds no such number and so does not run the callback.
    bool ok = false;
    with_register(text, number, [&](const RegAttrs& attrs) {
        // How many hex bytes to take from the packet depends on the register's width, so the value
        // is decoded here, after the lookup, and not before it.
        const size_t size = static_cast<size_t>(attrs.bitsize + 7) / 8;
        std::string value(size, '\0');
        if (has_value)
            for (size_t i = 0; i < size; i++) value[i] = static_cast<char>(gdb_get_hex_byte(cur));
        RegisterDefinition* def = t != nullptr ? find_register(t, attrs) : nullptr;
        // When the description's register is wider than the agent's, the extra bytes are dropped;
        // when it is narrower, only its own bytes are written, starting at offset 0.
        ok = def != nullptr && context_write_reg(t->ctx.get(), def, 0, static_cast<unsigned>(std::min(size, def->size)),
                                                 value.data()) == 0;
    });
    add_res_str(c, ok ? "OK" : "E01");
    return 0;
}

// Drops the name tables of all threads of all clients, whichever context changed. They hold
// pointers into the definitions, which may be stale after a change.
void event_register_definitions_changed(void* client_data) {
    (void)client_data;
    for (GdbServer* s : link_a2s)
        for (GdbClient* c : s->clients)
            for (auto& p : c->processes)
                for (auto& t : p->threads) {
                    // Emptying the table is what makes find_register build it again, with a new
                    // mask, at the next lookup by name.
                    t->reg_table.clear();
                    t->reg_mask = 0;
                }
}
