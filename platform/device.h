/* device.h - the device-node half of the platform seam.
 *
 * Every operation the library makes on a device node (VFIO container, group
 * and device descriptors, the maker's module nodes "/dev/qlx_share",
 * "/dev/ccp_share", "/dev/qlx_noiommu", "/dev/qlx_mig", the kernel ccp
 * nodes "/dev/ccp%d", PSP nodes, "/dev/mem", "/dev/sev") and on
 * "/proc/self/pagemap" goes through these calls.
 *
 * On the real machine they are the system calls of the same name. With
 * QLX_SIM_ROOT set, paths resolve inside the machine root and the
 * operations are answered by the simulated machine's server: every open is
 * a new open file description of one shared node file (so flock works
 * between opens), descriptors stay real descriptors (fork and SCM_RIGHTS
 * carry them; the server tells open file descriptions apart), and region
 * mmaps map the shared backing memory of the simulated device directly.
 *
 * Results and errno follow the system calls: -1 (MAP_FAILED for mmap) with
 * errno set on failure. All calls are thread-safe and may block while the
 * server answers. Descriptors are owned by the caller; close them with
 * qlx_plat_dev_close, which also tells the simulator about the close. */
#ifndef QLX_PLATFORM_DEVICE_H
#define QLX_PLATFORM_DEVICE_H

#include <stddef.h>
#include <sys/types.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_plat_dev_open: open(2) of the system path |path| (e.g. "/dev/vfio/3").
 * A VFIO group node that is already open answers EBUSY. */
int qlx_plat_dev_open(const char *path, int flags);

/* qlx_plat_dev_close: close(2). */
int qlx_plat_dev_close(int fd);

/* qlx_plat_dev_ioctl: ioctl(2) with one argument (a pointer, or an integer
 * for the requests that take a value). */
int qlx_plat_dev_ioctl(int fd, unsigned long request, ...);

/* qlx_plat_dev_mmap / munmap: mmap(2) of a device descriptor at |offset|
 * (a VFIO region offset, or a module node's page) and its munmap(2). */
void *qlx_plat_dev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int qlx_plat_dev_munmap(void *addr, size_t len);

/* qlx_plat_dev_pread / pwrite: positioned I/O (VFIO configuration space at
 * region 7's offset, sysfs resource files). */
ssize_t qlx_plat_dev_pread(int fd, void *buf, size_t len, off_t offset);
ssize_t qlx_plat_dev_pwrite(int fd, const void *buf, size_t len, off_t offset);

/* qlx_plat_dev_lseek / read: for "/proc/self/pagemap" (8-byte entries, one
 * per 4 KiB page; in simulation the frames are those of the machine's page
 * files, and entries of other memory read as not present). */
off_t qlx_plat_dev_lseek(int fd, off_t offset, int whence);
ssize_t qlx_plat_dev_read(int fd, void *buf, size_t len);

QLX_END_DECLS

#endif
