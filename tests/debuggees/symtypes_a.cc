/* Symbols of many kinds over two C++ units (and a C unit, symtypes_c.c): a global of a typedef type, a
   structure with members, a two-dimensional array, a function, pointers to
   structures declared here and defined (or not) in the other unit, and
   extern declarations of variables the other unit defines, one of them in
   namespaces. It stops itself with SIGSTOP until `go` is set. */
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

volatile long go;

typedef unsigned long counter_t;

struct Point {
    int x;
    int y;
    int sum() const;
};

int Point::sum() const { return x + y; }

counter_t counter = 7;
Point origin = {1, 2};
int grid[3][5];
bool ready = true;
int Point::*member_ptr = &Point::y;

struct Widget;
namespace a {
namespace b {
struct Gadget;
extern int nsval;
} // namespace b
} // namespace a
extern int shared_value;

Widget* widget_ptr;
a::b::Gadget* gadget_ptr;

long __attribute__((noinline)) twice(long v) { return v * 2; }

int main() {
    volatile int local_mark = 42;
    printf("go=%p\n", (void*)&go);
    fflush(stdout);
    while (go == 0) kill(getpid(), SIGSTOP);
    return static_cast<int>(twice(counter)) + shared_value + a::b::nsval + origin.sum() + grid[1][2] + ready +
           (widget_ptr != nullptr) + (gadget_ptr != nullptr) + local_mark;
}
