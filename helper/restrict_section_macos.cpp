// dyld ignores every DYLD_* variable of a program with a __RESTRICT,__restrict
// section. The environment a root launcher passes on is the user's, and
// DYLD_INSERT_LIBRARIES there would load the user's code into the helper
// before main runs. Made here rather than with the linker's -sectcreate, which
// only Apple's linker has; no_dead_strip keeps it through -dead_strip.
__attribute__((used, section("__RESTRICT,__restrict,regular,no_dead_strip"))) static const char restricted = 0;
