// dev_ioctl.h - how a device request's argument travels to the simulator.
#ifndef QLX_PLATFORM_DEV_IOCTL_H
#define QLX_PLATFORM_DEV_IOCTL_H

#include <cstddef>
#include <cstdint>

namespace qlx::plat {

enum class ArgKind {
  kValue,      // the argument is an integer value (or unused)
  kBuffer,     // a buffer of |in| bytes sent and |out| bytes returned
  kArgsz,      // a VFIO record whose first uint32 is its size (argsz)
  kFdPtr,      // a pointer to an int descriptor (sent with SCM_RIGHTS)
  kString,     // a NUL-terminated name; a descriptor comes back
  kSetIrqs,    // vfio_irq_set with eventfds in its data (sent with SCM_RIGHTS)
};

struct ArgShape {
  ArgKind kind;
  size_t in;
  size_t out;
};

// IoctlShape describes |request|'s argument.
ArgShape IoctlShape(unsigned long request);

}  // namespace qlx::plat

#endif
