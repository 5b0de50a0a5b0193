// dev_numa_maps.h - "/proc/self/numa_maps" of a simulated machine.
//
// The answer is this process's real numa_maps with the simulated machine's
// files named by their system paths and, for the hugepage files, the NUMA
// node the machine put each one on (the server's record, brought up to
// date first). The descriptor is a private in-memory file; close it with
// close(2) or qlx_plat_dev_close.
#ifndef QLX_PLATFORM_DEV_NUMA_MAPS_H
#define QLX_PLATFORM_DEV_NUMA_MAPS_H

namespace qlx::plat {

int NumaMapsOpen(const char *root);  // descriptor or -1 with errno

}  // namespace qlx::plat

#endif
