// sdf_trace_name_support.cpp - the outermost SDF entry point's name for a
// module object that carries the SDF frame (sdf_device_mod.o,
// sdf_key_mod.o; the frame itself holds the nesting depth).
//
// In the library the name lives with the PSP layer, which copies it into
// its lock-owner records; libqlx.so does not export it (a thread-local in
// a relocation would bind the library's own references outside it), so a
// module keeps its own copy, local to the module: its entry points nest
// and name themselves as in the library, but the library's lock-owner
// records do not see the name.
extern "C" {
__thread const char *sdf_trace_fname = nullptr;
}
