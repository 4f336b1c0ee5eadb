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
