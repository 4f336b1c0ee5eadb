/* The definition of symtypes that overrides the weak one of symtypes_c.c. */
int weakling(void) { return 2; }
