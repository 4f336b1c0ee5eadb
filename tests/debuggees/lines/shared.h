/* A function every unit of the "lines" debuggee compiles a copy of. */
static int twice(int x) {
    return x * 2;
}
