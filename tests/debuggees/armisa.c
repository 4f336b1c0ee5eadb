/* Code in both instruction sets of 32-bit ARM, for the mapping symbols that
   name them: an ARM function, a Thumb function and a literal pool. */
__attribute__((target("arm"), noinline)) int arm_fn(int x) { return x * 3 + 1; }
__attribute__((target("thumb"), noinline)) int thumb_fn(int x) { return x * 5 + 0x12345678; }
__attribute__((target("arm"))) void _start(void) {
    for (;;) thumb_fn(arm_fn(1));
}
/* Data among the code. */
__asm__(".text\n.balign 4\n.globl code_table\n.type code_table, %object\ncode_table:\n.word 1, 2, 3, 4\n.size "
        "code_table, 16\n");
