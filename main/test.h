// The agent's test process: a fixed program in the agent's own image whose
// globals, functions, threads and locals give debugger tests a known target.
// The agent runs it when started with "-t" (by the Diagnostics "runTest").
#pragma once

extern "C" {

// Counters the test functions raise.
extern char vyr_test_char;
extern short vyr_test_short;
extern long vyr_test_long;
// Raised by each of vyr_test_func_int, _long and _double.
extern int vyr_test_func_call_cnt;
// A 4096-byte zeroed buffer.
extern char* vyr_test_array;
// "abc".
extern const char* vyr_test_str;
// Element [i][j] is 5i + j once test_proc has started.
extern char vyr_test_array_field[3][5];

int vyr_test_func0(int arg);
int vyr_test_func1(void);
int vyr_test_func2(void);
void vyr_test_func3(void);
// Targets for calls injected by the expression evaluator: a + b.
int vyr_test_func_int(int a, int b);
long vyr_test_func_long(long a, long b);
double vyr_test_func_double(double a, double b);

// The test program: fills its data, runs four threads that call the test
// functions until told to stop, calls them from the main thread, joins the
// threads and returns.
void test_proc(void);
}
