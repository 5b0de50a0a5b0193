// dev_pagemap.h - "/proc/self/pagemap" of a simulated machine.
//
// The descriptor is a real open of this process's pagemap (so lseek and
// close behave as usual); reads are answered by the server, which knows the
// physical frames of the machine's page files. Entries: bit 63 present,
// bits 0-54 the 4 KiB frame number; other memory reads as 0 (not present).
#ifndef QLX_PLATFORM_DEV_PAGEMAP_H
#define QLX_PLATFORM_DEV_PAGEMAP_H

#include <sys/types.h>

#include <cstddef>

namespace qlx::plat {

int PagemapOpen(int flags);          // descriptor or -1 with errno
bool PagemapIs(int fd);              // opened by PagemapOpen and still open
void PagemapForget(int fd);          // before close
ssize_t PagemapRead(int fd, void *buf, size_t len);  // whole 8-byte entries

}  // namespace qlx::plat

#endif
