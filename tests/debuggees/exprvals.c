/* Data of every kind C has, for expressions compared with gdb: nested
   structures, bit fields, an anonymous union, arrays, pointers, enumerations,
   typedefs and a variable named like a structure tag. main calls outer, outer
   calls inner, and inner stops the process with SIGSTOP by a bare system
   call until `go` is set, so the stop lies in inner's own code with outer's
   locals and parameters one frame up. */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

enum color { RED, GREEN = 5, BLUE = -3 };
typedef unsigned short ushort_t;
typedef struct point point_t;

struct point {
    int x;
    int y;
};

struct flags {
    unsigned a : 3;
    int b : 5;
    unsigned c : 1;
    int d : 7;
};

struct shape {
    char tag;
    struct point corner[2];
    union {
        int as_int;
        float as_float;
    };
    struct {
        short depth;
        enum color hue;
    } inner;
    struct flags bits;
    double weight;
    const char* label;
};

struct shape a_shape = {'s', {{1, 2}, {-3, 40}}, {.as_int = 0x41200000}, {-7, BLUE}, {5, -6, 1, 33}, 2.5, "box"};
struct shape* shape_ptr = &a_shape;
int matrix[3][4] = {{0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23}};
int numbers[5] = {5, -4, 3, -2, 1};
int* num_ptr = &numbers[1];
int** num_pp = &num_ptr;
enum color hue = GREEN;
ushort_t small = 65535;
point_t origin = {-100, 200};
unsigned char bytes[4] = {0xde, 0xad, 0xbe, 0xef};
long big = -1234567890123L;
unsigned long ubig = 18446744073709551000UL;
float ratio = 0.75f;
double pi = 3.14159;
char text[] = "hello";
signed char sc = -5;
int gcounter = 7;

/* A variable and a structure of one name. */
struct tagged {
    int field;
    long more;
};
int tagged = 99;
struct tagged tagged_value = {3, 4};

static int file_static = 11;

void __attribute__((noinline)) inner(int depth, struct point p) {
    long pid = getpid();
    int local = depth * 3;
    while (go == 0) {
        long r;
        __asm__ volatile("syscall" : "=a"(r) : "0"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP) : "rcx", "r11", "memory");
    }
    gcounter += local + p.x + file_static;
}

void __attribute__((noinline)) outer(int count, const char* name) {
    int outer_local = count + 40;
    struct point here = {count, -count};
    int row[3] = {count, count * 2, count * 3};
    inner(outer_local, here);
    gcounter += row[1] + (name != 0);
}

int main(void) {
    announce("go", (const void*)&go);
    outer(2, "outer");
    return 0;
}
