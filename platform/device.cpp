// The device-node half of the platform seam: pass-through on the real
// machine, forwarded to the simulated machine's server with QLX_SIM_ROOT.
#include "platform/device.h"

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dev_ioctl.h"
#include "platform/dev_numa_maps.h"
#include "platform/dev_pagemap.h"
#include "platform/dev_region_table.h"
#include "platform/path.h"
#include "platform/sim_client.h"
#include "platform/sim_root.h"

using qlx::sim::SimRep;
using qlx::sim::SimReq;

namespace {

// Turns a negative errno value into the libc convention: fail(-EBADF) sets errno to EBADF and
// returns -1.
int fail(int neg_errno) {
  errno = -neg_errno;
  return -1;
}

// node_path finds the system path of descriptor |fd| when it names a file
// inside the machine root ("/dev/vfio/3"); false otherwise.
bool node_path(int fd, char *out, size_t outlen) {
  const char *sim = qlx_plat_sim_root();
  if (sim == nullptr || qlx_plat_sim_refused()) return false;
  char root[4096];
  if (realpath(sim, root) == nullptr) return false;  // links name the resolved path
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  size_t rl = std::strlen(root);
  // With root /tmp/m, the target /tmp/m/dev/vfio/3 yields /dev/vfio/3, while /tmp/m2/dev/vfio/3 is
  // rejected by the slash test.
  if (std::strncmp(target, root, rl) != 0 || target[rl] != '/') return false;
  // A path that does not fit counts as no node, so a cut-off name is never reported.
  int w = std::snprintf(out, outlen, "%s", target + rl);
  return w > 0 && static_cast<size_t>(w) < outlen;
}

// Opens the node's file under the machine root and passes that descriptor to the server, which can
// still refuse the open. The two /proc/self files describe the calling process and have their own
// implementations.
int sim_open(const char *path, int flags) {
  if (std::strcmp(path, "/proc/self/pagemap") == 0) return qlx::plat::PagemapOpen(flags);
  if (std::strcmp(path, "/proc/self/numa_maps") == 0) return qlx::plat::NumaMapsOpen(qlx_plat_sim_root());
  char real[4096];
  int rc = qlx_plat_path(path, real, sizeof real);
  if (rc < 0) return fail(rc);
  int fd = open(real, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  if ((flags & O_CLOEXEC) == 0) fcntl(fd, F_SETFD, 0);
  SimReq req{};
  req.op = qlx::sim::kOpOpen;
  req.flags = flags;
  std::snprintf(req.path, sizeof req.path, "%s", path);
  SimRep rep{};
  rc = qlx::plat::SimCall(&req, nullptr, &fd, 1, &rep, nullptr, nullptr, nullptr);
  if (rc == 0 && rep.rc < 0) {
    close(fd);
    return fail(rep.rc);
  }
  // Without a server the node is a plain file of the root.
  return fd;
}

// Packs the argument as IoctlShape describes it, sends it with the node's descriptor and returns
// the server's result. Output is written straight back into the caller's argument. For kString
// requests the result is a new descriptor that the caller owns.
int sim_ioctl(int fd, unsigned long request, void *arg) {
  using qlx::plat::ArgKind;
  qlx::plat::ArgShape shape = qlx::plat::IoctlShape(request);
  SimReq req{};
  req.op = qlx::sim::kOpIoctl;
  req.a = request;
  req.b = reinterpret_cast<uintptr_t>(arg);
  int fds[qlx::sim::kMaxFds];
  int nfds = 0;
  // The node always takes slot 0, and descriptors found in the argument follow it.
  fds[nfds++] = fd;
  const void *in = nullptr;
  void *out = nullptr;
  std::vector<char> name;
  switch (shape.kind) {
    case ArgKind::kValue:
      break;
    case ArgKind::kBuffer:
      if (arg == nullptr) return fail(-EFAULT);
      in = arg;
      req.inlen = static_cast<uint32_t>(shape.in);
      out = arg;
      req.outmax = static_cast<uint32_t>(shape.out);
      break;
    case ArgKind::kArgsz: {
      if (arg == nullptr) return fail(-EFAULT);
      uint32_t argsz;
      std::memcpy(&argsz, arg, sizeof argsz);
      // The caller's own size field sets how many bytes travel in both directions, so it is read
      // first, refused below 8 and capped at the payload limit.
      if (argsz < 8) return fail(-EINVAL);
      if (argsz > qlx::sim::kMaxPayload) argsz = qlx::sim::kMaxPayload;
      in = arg;
      out = arg;
      req.inlen = req.outmax = argsz;
      break;
    }
    case ArgKind::kFdPtr: {
      if (arg == nullptr) return fail(-EFAULT);
      int other;
      std::memcpy(&other, arg, sizeof other);
      if (other < 0) return fail(-EBADF);
      fds[nfds++] = other;
      break;
    }
    case ArgKind::kString: {
      if (arg == nullptr) return fail(-EFAULT);
      size_t n = strnlen(static_cast<const char *>(arg), 4096);
      in = arg;
      req.inlen = static_cast<uint32_t>(n + 1 > 4096 ? 4096 : n + 1);
      name.assign(static_cast<const char *>(arg), static_cast<const char *>(arg) + n);
      // The terminator is added before data() is taken, since growing the vector may move its
      // storage. A 12-character name is sent as 13 bytes.
      name.push_back('\0');
      in = name.data();
      break;
    }
    case ArgKind::kSetIrqs: {
      if (arg == nullptr) return fail(-EFAULT);
      vfio_irq_set hdr;
      std::memcpy(&hdr, arg, sizeof hdr);
      if (hdr.argsz < sizeof hdr || hdr.argsz > qlx::sim::kMaxPayload) return fail(-EINVAL);
      in = arg;
      req.inlen = hdr.argsz;
      if (hdr.flags & VFIO_IRQ_SET_DATA_EVENTFD) {
        // One descriptor slot already belongs to the node, hence the limit of kMaxFds - 1. The
        // table must also lie inside argsz: three eventfds need the 20-byte header plus 12 bytes,
        // so argsz must be at least 32.
        if (hdr.count > qlx::sim::kMaxFds - 1 ||
            sizeof hdr + hdr.count * sizeof(int32_t) > hdr.argsz)
          return fail(-EINVAL);
        const char *data = static_cast<const char *>(arg) + sizeof hdr;
        for (uint32_t i = 0; i < hdr.count; ++i) {
          int32_t efd;
          std::memcpy(&efd, data + i * sizeof efd, sizeof efd);
          // A negative entry has no descriptor to send, but the server still sees its value in the
          // payload.
          if (efd >= 0) fds[nfds++] = efd;
        }
      }
      break;
    }
  }
  SimRep rep{};
  int rfds[1];
  int nr = 1;
  int rc = qlx::plat::SimCall(&req, in, fds, nfds, &rep, out, rfds, &nr);
  // With no server to answer, the caller gets ENOTTY, the usual error for a file that does not
  // support the request.
  if (rc < 0) return fail(rc == -ENOTCONN || rc == -ENOENT || rc == -ECONNREFUSED ? -ENOTTY : rc);
  if (rep.rc < 0) {
    for (int i = 0; i < nr; ++i) close(rfds[i]);
    return fail(rep.rc);
  }
  // Only this kind hands the received descriptor to the caller; for the others it is closed, so
  // that it does not leak.
  if (shape.kind == ArgKind::kString) {
    if (nr < 1) return fail(-EIO);
    return rfds[0];
  }
  for (int i = 0; i < nr; ++i) close(rfds[i]);
  return rep.rc;
}

// Asks the server what to map at this offset. The answer is the node's own file, another
// descriptor at an offset the server picks, or a device region, which is also registered together
// with its control page so that register addresses can be traced back to their device.
void *sim_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
  SimReq req{};
  req.op = qlx::sim::kOpMmap;
  req.a = static_cast<uint64_t>(offset);
  req.b = len;
  SimRep rep{};
  int rfds[2];
  int nr = 2;
  int rc = qlx::plat::SimCall(&req, nullptr, &fd, 1, &rep, nullptr, rfds, &nr);
  if (rc < 0 || rep.v[0] == qlx::sim::kMapPlain) {
    // Descriptors are closed only after a completed call. If the call itself failed, the node's
    // own file is mapped instead.
    for (int i = 0; rc == 0 && i < nr; ++i) close(rfds[i]);
    if (rc == 0 && rep.rc < 0) {
      errno = -rep.rc;
      return MAP_FAILED;
    }
    return mmap(addr, len, prot, flags, fd, offset);
  }
  // Keeps errno, because one caller runs it right after an mmap that may have failed.
  auto close_all = [&] {
    int saved = errno;
    for (int i = 0; i < nr; ++i) close(rfds[i]);
    errno = saved;
  };
  if (rep.rc < 0 || nr < 1) {
    close_all();
    errno = rep.rc < 0 ? -rep.rc : EIO;
    return MAP_FAILED;
  }
  void *p = mmap(addr, len, prot, flags, rfds[0], static_cast<off_t>(rep.v[1]));
  if (p == MAP_FAILED || rep.v[0] != qlx::sim::kMapRegion) {
    close_all();
    return p;
  }
  void *ctl = nullptr;
  // The control page is optional: if it is not offered or cannot be mapped, the region is
  // registered with a null one.
  if (nr >= 2 && rep.v[4] > 0) {
    ctl = mmap(nullptr, rep.v[4], PROT_READ | PROT_WRITE, MAP_SHARED, rfds[1], 0);
    if (ctl == MAP_FAILED) ctl = nullptr;
  }
  // Mappings outlive the descriptors they were made from, so these can be closed now.
  close_all();
  qlx_sim_region r{static_cast<uint8_t *>(p), len, static_cast<int>(rep.v[3]),
                   static_cast<uint32_t>(rep.v[2]), ctl};
  // When the table is full both mappings are undone, so no region stays mapped without a record.
  if (!qlx::plat::RegisterSimRegion(r, ctl, ctl ? rep.v[4] : 0)) {
    if (ctl) munmap(ctl, rep.v[4]);
    munmap(p, len);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return p;
}

}  // namespace

extern "C" int qlx_plat_dev_open(const char *path, int flags) {
  if (path == nullptr) return fail(-EFAULT);
  if (qlx_plat_sim_root() == nullptr) return open(path, flags);
  return sim_open(path, flags);
}

extern "C" int qlx_plat_dev_close(int fd) {
  if (qlx_plat_sim_root() == nullptr) return close(fd);
  // Must precede the close, after which another thread may be given the same number.
  qlx::plat::PagemapForget(fd);
  char path[256];
  // The path is read through the descriptor's /proc link, which is gone once it is closed.
  bool node = node_path(fd, path, sizeof path);
  int rc = close(fd);
  if (rc == 0 && node) {
    // Tell the server after the close, so it sees whether any other process
    // still holds this open file description.
    SimReq req{};
    req.op = qlx::sim::kOpClosed;
    std::snprintf(req.path, sizeof req.path, "%s", path);
    SimRep rep{};
    int saved = errno;
    (void)qlx::plat::SimCall(&req, nullptr, nullptr, 0, &rep, nullptr, nullptr, nullptr);
    errno = saved;
  }
  return rc;
}

extern "C" int qlx_plat_dev_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (qlx_plat_sim_root() == nullptr) return ioctl(fd, request, arg);
  if (fd < 0) return fail(-EBADF);
  return sim_ioctl(fd, request, arg);
}

extern "C" void *qlx_plat_dev_mmap(void *addr, size_t len, int prot, int flags, int fd,
                                   off_t offset) {
  // Mappings without a descriptor, such as anonymous memory, do not concern the server.
  if (qlx_plat_sim_root() == nullptr || fd < 0) return mmap(addr, len, prot, flags, fd, offset);
  return sim_mmap(addr, len, prot, flags, fd, offset);
}

extern "C" int qlx_plat_dev_munmap(void *addr, size_t len) {
  if (qlx_plat_sim_root() != nullptr) {
    void *ctl = nullptr;
    size_t ctl_len = 0;
    // The record goes before the memory does, so new lookups stop finding the region before its
    // addresses become invalid. It is found only by its exact base address.
    if (qlx::plat::UnregisterSimRegion(addr, &ctl, &ctl_len) && ctl) munmap(ctl, ctl_len);
  }
  return munmap(addr, len);
}

extern "C" ssize_t qlx_plat_dev_pread(int fd, void *buf, size_t len, off_t offset) {
  if (qlx_plat_sim_root() == nullptr) return pread(fd, buf, len, offset);
  // Longer requests are shortened to one payload, so callers must be ready for a short count.
  if (len > qlx::sim::kMaxPayload) len = qlx::sim::kMaxPayload;
  SimReq req{};
  req.op = qlx::sim::kOpPread;
  req.a = static_cast<uint64_t>(offset);
  req.b = len;
  req.outmax = static_cast<uint32_t>(len);
  SimRep rep{};
  int rc = qlx::plat::SimCall(&req, nullptr, &fd, 1, &rep, buf, nullptr, nullptr);
  // If the server cannot be reached, the node is read as a plain file of the root.
  if (rc < 0) return pread(fd, buf, len, offset);
  if (rep.rc < 0) return fail(rep.rc);
  return rep.outlen;
}

extern "C" ssize_t qlx_plat_dev_pwrite(int fd, const void *buf, size_t len, off_t offset) {
  if (qlx_plat_sim_root() == nullptr) return pwrite(fd, buf, len, offset);
  if (len > qlx::sim::kMaxPayload) len = qlx::sim::kMaxPayload;
  SimReq req{};
  req.op = qlx::sim::kOpPwrite;
  req.a = static_cast<uint64_t>(offset);
  req.inlen = static_cast<uint32_t>(len);
  SimRep rep{};
  int rc = qlx::plat::SimCall(&req, buf, &fd, 1, &rep, nullptr, nullptr, nullptr);
  if (rc < 0) return pwrite(fd, buf, len, offset);
  if (rep.rc < 0) return fail(rep.rc);
  // Here the server's result is itself the byte count, unlike pread, which reports the length of
  // the returned data.
  return rep.rc;
}

extern "C" off_t qlx_plat_dev_lseek(int fd, off_t offset, int whence) {
  // Needs no forwarding: pagemap descriptors are real ones, and PagemapRead takes its position
  // from this same file offset.
  return lseek(fd, offset, whence);
}

extern "C" ssize_t qlx_plat_dev_read(int fd, void *buf, size_t len) {
  // Only pagemap descriptors are answered by the server; other reads go to the opened file itself.
  if (qlx_plat_sim_root() != nullptr && qlx::plat::PagemapIs(fd))
    return qlx::plat::PagemapRead(fd, buf, len);
  return read(fd, buf, len);
}
