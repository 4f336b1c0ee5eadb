/* The other unit of symtypes: the definitions the first unit declares, and
   a structure and a variable of the same names in another namespace. */
struct Widget {
    int w;
};
Widget the_widget;

namespace a {
namespace c {
struct Gadget {
    int g;
};
Gadget the_gadget;
int nsval = 5;
} // namespace c
namespace b {
int nsval = 4;
} // namespace b
} // namespace a

int shared_value = 3;

/* A class local to a function: the code of its method lies outside the
   function's own range, and its debug information inside the function's. */
int local_shapes(int n) {
    struct Corner {
        int v;
        int doubled() const { return v * 2; }
    };
    Corner c{n};
    return c.doubled();
}
