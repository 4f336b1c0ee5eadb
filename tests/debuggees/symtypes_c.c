/* The C unit of symtypes: a structure whose scalars are stored big-endian
   in a little-endian program, and a plain structure. */
struct __attribute__((scalar_storage_order("big-endian"))) BigPair {
    int hi;
    int lo;
};
struct BigPair big_pair = {1, 2};

struct CPoint {
    int cx;
};
struct CPoint c_point;

/* A label that is also the entry of a function defined in assembly. */
int asm_entry_user(int v) {
    if (v > 100) goto asm_entry;
    v++;
asm_entry:
    __asm__ volatile(".globl asm_entry\n.type asm_entry,@function\nasm_entry:\n");
    return v;
}

/* Overridden by the definition in symtypes_d.c. */
__attribute__((weak)) int weakling(void) { return 1; }

/* Layout: bit fields after a plain member, an enumeration with a constant
   5, and a one-dimensional array. */
struct Flags {
    int head;
    unsigned low : 3;
    unsigned mid : 5;
};
struct Flags flags_var = {1, 2, 3};
enum Shade { SHADE_NONE, SHADE_FIVE = 5 };
enum Shade shade_var = SHADE_FIVE;
int ten[10];
/* A variadic function. */
int count_args(int n, ...) { return n; }

/* Storage the assembler defines: this unit's debug information has only its
   declaration, of a structure it never completes. */
struct Opaque;
extern struct Opaque asm_blob;
__asm__(".pushsection .data\n.globl asm_blob\n.type asm_blob,@object\n.size asm_blob,24\n.p2align 3\n"
        "asm_blob:\n.zero 24\n.popsection\n");
struct Opaque* asm_blob_ref = &asm_blob;
