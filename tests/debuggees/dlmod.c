/* The library the dlopener program opens at run time. */
volatile unsigned long lib_calls;

unsigned long lib_work(unsigned long i) {
    lib_calls++;
    return i * 5 + 2;
}
