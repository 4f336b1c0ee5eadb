/* C++ data for expressions compared with gdb: bool, namespaces, templates,
   references and a pointer to a data member. main calls outer, outer calls
   inner, and inner stops the process with SIGSTOP by a bare system call
   until `go` is set. */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common.h"

namespace space {
int counter = 17;
namespace deeper {
long value = -8;
}
struct Item {
    int id;
    bool ready;
    int twice() const { return id * 2; }
};
Item item = {21, true};
} // namespace space

template <class T> struct Box {
    T held;
    T other;
};

Box<int> int_box = {6, 7};
Box<Box<int> > nested_box = {{1, 2}, {3, 4}};
bool flag_true = true;
bool flag_false = false;
int target = 123;
int& target_ref = target;
int space::Item::*member_ptr = &space::Item::id;

void __attribute__((noinline)) inner(const space::Item& it, int& count) {
    long pid = getpid();
    while (go == 0) {
        long r;
        __asm__ volatile("syscall" : "=a"(r) : "0"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP) : "rcx", "r11", "memory");
    }
    count += it.id;
}

void __attribute__((noinline)) outer(int n) {
    int local = n + 1;
    space::Item mine = {n, false};
    inner(mine, local);
    target += local;
}

int main() {
    announce("go", (const void*)&go);
    outer(4);
    return target + int_box.held + nested_box.other.held + (flag_true ? 1 : 0) + space::item.twice();
}
