// sdf_trace_support.cpp - the SDF layer's thread-local trace words for a
// module object whose entry points keep them (sdf_identity_mod.o).
//
// In the library the depth lives with the SDF frame and the name with the
// PSP layer, which copies it into its lock-owner records. libqlx.so does
// not export them, so a module linked beside it keeps its own pair (made
// local to the module): its entry points nest and name themselves as in
// the library, but the library's lock-owner records do not see the name.
#include <cstdint>

__thread uint32_t sdf_trace_depth = 0;
extern "C" {
__thread const char *sdf_trace_fname = nullptr;
}
