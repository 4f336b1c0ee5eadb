/* A program to step through. Its stepped code is laid out by hand, so that
   the tests know every instruction and its length:
   - `body` calls `leaf` and `waiter` between one-byte instructions; `waiter`
     spins while `hold` is set;
   - `lines` is laid out as source lines 10 to 14 for a line table the tests
     make up: its entry line, two nops, a call of `leaf`, a call through
     `plt_entry`, a stand-in PLT entry that jumps to `target` (lines 30 and
     31), and a call of `guarded` (lines 40 and 41), whose entry line calls
     `waiter`;
   - `orphan` spins with no caller frame that any unwinder can find.
   Once `go` is set main calls `body` for ever; with the argument "lines" it
   calls `lines` instead, with "orphan" it jumps to `orphan`. Each label is
   announced as "name=address". */
#include <string.h>

#include "common.h"

volatile long leaf_calls;
volatile long hold;

void body(void);
void lines(void);
void orphan(void);

extern char body_nop[], body_call[], body_after[], body_wait_call[], body_after_wait[];
extern char leaf[], leaf_body[], waiter[];
extern char lines_l11[], lines_l12[], lines_l13[], lines_l14[], lines_l15[], lines_end[];
extern char plt_section[], plt_entry[], plt_section_end[];
extern char target[], target_l31[], target_end[];
extern char guarded[], guarded_ret[], guarded_l41[], guarded_end[];
extern char orphan_spin[];

#define FRAME_ENTER                                                                                        \
    "  .cfi_startproc\n"                                                                                   \
    "  push %rbp\n"                                                                                        \
    "  .cfi_def_cfa_offset 16\n"                                                                           \
    "  .cfi_offset %rbp, -16\n"                                                                            \
    "  mov %rsp, %rbp\n"                                                                                   \
    "  .cfi_def_cfa_register %rbp\n"
#define FRAME_LEAVE                                                                                        \
    "  pop %rbp\n"                                                                                         \
    "  .cfi_def_cfa %rsp, 8\n"                                                                             \
    "  ret\n"                                                                                              \
    "  .cfi_endproc\n"

__asm__(".text\n"
        ".globl body\n.type body, @function\n"
        "body:\n" FRAME_ENTER
        ".globl body_nop\nbody_nop:\n  nop\n"
        ".globl body_call\nbody_call:\n  call leaf\n"
        ".globl body_after\nbody_after:\n  nop\n  nop\n"
        ".globl body_wait_call\nbody_wait_call:\n  call waiter\n"
        ".globl body_after_wait\nbody_after_wait:\n  nop\n" FRAME_LEAVE
        ".size body, .-body\n"

        ".globl leaf\n.type leaf, @function\n"
        "leaf:\n" FRAME_ENTER
        ".globl leaf_body\nleaf_body:\n  lock incq leaf_calls(%rip)\n" FRAME_LEAVE
        ".size leaf, .-leaf\n"

        ".globl waiter\n.type waiter, @function\n"
        "waiter:\n" FRAME_ENTER
        "1:\n  cmpq $0, hold(%rip)\n  jne 1b\n" FRAME_LEAVE
        ".size waiter, .-waiter\n"

        ".globl lines\n.type lines, @function\n"
        "lines:\n" FRAME_ENTER
        ".globl lines_l11\nlines_l11:\n  nop\n  nop\n"
        ".globl lines_l12\nlines_l12:\n  call leaf\n  nop\n"
        ".globl lines_l13\nlines_l13:\n  call plt_entry\n"
        ".globl lines_l14\nlines_l14:\n  nop\n"
        ".globl lines_l15\nlines_l15:\n  call guarded\n" FRAME_LEAVE
        ".globl lines_end\nlines_end:\n"
        ".size lines, .-lines\n"

        /* Laid out like a PLT: a first 16-byte slot, then the entry. */
        ".p2align 4\n"
        ".globl plt_section\nplt_section:\n  .fill 16, 1, 0xcc\n"
        ".globl plt_entry\nplt_entry:\n  jmp target\n  .p2align 4, 0xcc\n"
        ".globl plt_section_end\nplt_section_end:\n"

        ".globl target\n.type target, @function\n"
        "target:\n" FRAME_ENTER
        ".globl target_l31\ntarget_l31:\n  nop\n" FRAME_LEAVE
        ".globl target_end\ntarget_end:\n"
        ".size target, .-target\n"

        ".globl guarded\n.type guarded, @function\n"
        "guarded:\n" FRAME_ENTER
        "  call waiter\n"
        ".globl guarded_ret\nguarded_ret:\n"
        ".globl guarded_l41\nguarded_l41:\n  nop\n" FRAME_LEAVE
        ".globl guarded_end\nguarded_end:\n"
        ".size guarded, .-guarded\n"

        /* No call-frame information and no frame pointer: the unwinder
           finds no caller. */
        ".globl orphan\n.type orphan, @function\n"
        "orphan:\n  nop\n"
        ".globl orphan_spin\norphan_spin:\n  nop\n  jmp orphan_spin\n"
        ".size orphan, .-orphan\n");

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "";
    const struct {
        const char* name;
        const void* addr;
    } labels[] = {
        {"leaf_calls", (const void*)&leaf_calls}, {"hold", (const void*)&hold},
        {"body", (const void*)body},               {"body_nop", body_nop},
        {"body_call", body_call},                  {"body_after", body_after},
        {"body_wait_call", body_wait_call},        {"body_after_wait", body_after_wait},
        {"leaf", leaf},                            {"leaf_body", leaf_body},
        {"waiter", waiter},                        {"lines", (const void*)lines},
        {"lines_l11", lines_l11},                  {"lines_l12", lines_l12},
        {"lines_l13", lines_l13},                  {"lines_l14", lines_l14},
        {"lines_l15", lines_l15},                  {"lines_end", lines_end},                  {"plt_section", plt_section},
        {"plt_entry", plt_entry},                  {"plt_section_end", plt_section_end},
        {"target", target},                        {"target_l31", target_l31},
        {"target_end", target_end},                {"orphan_spin", orphan_spin},
        {"guarded", guarded},                      {"guarded_ret", guarded_ret},
        {"guarded_l41", guarded_l41},              {"guarded_end", guarded_end},
        {"waiter_end", lines},
    };
    for (size_t i = 0; i < sizeof(labels) / sizeof(labels[0]); i++) announce(labels[i].name, labels[i].addr);
    announce("go", (const void*)&go);
    wait_for_go();
    if (strcmp(how, "orphan") == 0) __asm__ volatile("xor %%ebp, %%ebp\n  jmp orphan" ::: "memory");
    if (strcmp(how, "lines") == 0)
        for (;;) lines();
    for (;;) body();
}
